// Page tests in headless Chromium: ui/ is served from memory at http://app.test/ with the pages'
// content-security policy, and a recording fake of the window shell stands in for the native side.
//
//   const browser = await launchBrowser();
//   const app = await openApp(browser, { shell: true, dispatch: async (cmd, args, label) => reply });
//   await app.page.evaluate(...); app.calls; app.consoleErrors; await app.emit('settings-changed', {...});
//
// dispatch answers every command: return a value to resolve it, throw (an Error or a text) to reject
// it with an Error carrying that text, as the shell does with a command's error text.

import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.NUBIX_SOURCE_DIR ?? path.resolve(here, '../../..');
export const uiDir = path.join(sourceDir, 'ui');
export const testPagesDir = path.join(sourceDir, 'tests/ui/pages');
// Files the build makes for the pages (the sounds), served after ui/'s own.
export const generatedUiDir = path.join(process.env.NUBIX_BINARY_DIR ?? path.join(sourceDir, 'build'), 'generated/ui');
export const origin = 'http://app.test';

export const contentSecurityPolicy =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'";

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.wav': 'audio/wav',
  '.ttf': 'font/ttf',
};

function loadPlaywright() {
  const require = createRequire(path.join(sourceDir, 'package.json'));
  return require('playwright-core');
}

export async function launchBrowser() {
  const { chromium } = loadPlaywright();
  return chromium.launch({
    executablePath: process.env.NUBIX_CHROMIUM ?? '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
  });
}

async function serve(route) {
  const url = new URL(route.request().url());
  let file;
  if (url.pathname.startsWith('/test/')) file = path.join(testPagesDir, url.pathname.slice('/test/'.length));
  else file = path.join(uiDir, url.pathname === '/' ? 'index.html' : url.pathname.slice(1));
  const root = url.pathname.startsWith('/test/') ? testPagesDir : uiDir;
  if (!path.resolve(file).startsWith(root + path.sep)) return route.fulfill({ status: 404, body: '' });
  let body;
  try {
    body = await readFile(file);
  } catch {
    try {
      if (root !== uiDir) throw new Error('not a page file');
      body = await readFile(path.join(generatedUiDir, url.pathname.slice(1)));
    } catch {
      return route.fulfill({ status: 404, body: 'missing' });
    }
  }
  const ext = path.extname(file);
  const headers = { 'content-type': TYPES[ext] ?? 'application/octet-stream' };
  if (ext === '.html') headers['content-security-policy'] = contentSecurityPolicy;
  return route.fulfill({ status: 200, headers, body });
}

// Runs in the page before any of its scripts: the shell's command channel, answered by the test.
function fakeShell({ label, hostObject }) {
  window.__shellCalls = [];
  window.__shellPending = 0; // calls whose answers are still on their way (they come in real time)
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage(message) {
          window.__shellCalls.push(JSON.parse(JSON.stringify(message)));
          window.__shellPending += 1;
          // Like WebKit's reply: the shell's {v: value} envelope, or an Error carrying the error text.
          return window
            .__nubixShell(label, message)
            .finally(() => {
              window.__shellPending -= 1;
            })
            .then((answer) => ('error' in answer ? Promise.reject(new Error(answer.error)) : { v: answer.value }));
        },
      },
    },
  };
  if (hostObject) {
    // Stand-in for a host object that reads dropped files' paths: it answers the drop web message
    // the way the native side does, with one "file-drag" drop record.
    window.__hostMessages = [];
    window.chrome = {
      webview: {
        postMessageWithAdditionalObjects(message, files) {
          window.__hostMessages.push({ message, count: files.length });
          const paths = Array.from(files, (f) => `/home/user/${f.name}`);
          setTimeout(() => window.__nubixEvent('file-drag', { type: 'drop', paths }), 0);
        },
      },
    };
  }
}

/**
 * Opens a page of ui/ (or of tests/ui/pages/ under /test/).
 * options: shell (default true), label ("island"), dispatch(cmd, args, label), hostObject, path,
 * beforeOpen(page) (runs before the page loads: a fake clock, init scripts).
 */
export async function openApp(browser, options = {}) {
  const { shell = true, label = 'island', hostObject = false, path: pagePath = '/test/blank.html' } = options;
  const dispatch = options.dispatch ?? (async () => null);
  const context = await browser.newContext();
  const page = await context.newPage();
  const consoleErrors = [];
  const consoleLines = [];
  page.on('console', async (message) => {
    const values = [];
    for (const arg of message.args()) values.push(await arg.jsonValue().catch(() => String(arg)));
    const entry = { type: message.type(), text: message.text(), values };
    consoleLines.push(entry);
    if (message.type() === 'error') consoleErrors.push(entry);
  });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.route(`${origin}/**`, serve);
  if (shell) {
    await page.exposeBinding('__nubixShell', async (_source, windowLabel, message) => {
      try {
        return { value: (await dispatch(message.cmd, message.args, windowLabel)) ?? null };
      } catch (error) {
        return { error: error instanceof Error ? error.message : String(error) };
      }
    });
    await page.addInitScript(fakeShell, { label, hostObject });
  }
  if (options.beforeOpen) await options.beforeOpen(page);
  await page.goto(`${origin}${pagePath}`);
  return {
    page,
    context,
    consoleErrors,
    consoleLines,
    pageErrors,
    calls: () => page.evaluate(() => window.__shellCalls ?? []),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__nubixEvent(n, p), [name, payload]),
    close: () => context.close(),
  };
}
