// The settings hub opened in Chromium under a fake clock, over a fake shell whose answers a test
// gives per command (a value, or a function of the arguments that may throw to refuse).
import assert from 'node:assert/strict';
import { openApp } from './browser.mjs';

export const T0 = Date.parse('2026-03-02T10:00:00Z');

export const readyStatus = (prefs = {}) => ({
  prefs: { enabled: true, key: 'right_alt', edge: 'bottom', mic: '', keepDays: 30, ...prefs },
  models: { parakeet: { state: 'ready', fraction: 1, error: null }, downloadMb: 700 },
  keys: 'ok',
  hasClaudeKey: false,
  mics: [],
  platform: 'linux',
  autostarted: false,
});

/**
 * Opens settings.html; answers maps a command to a value or to a function of its arguments.
 * options.dispatch, when given, answers every command instead (a forwarder to a real host).
 */
export async function openHub(browser, answers = {}, options = {}) {
  const app = await openApp(browser, {
    path: '/settings.html',
    label: 'settings',
    dispatch: options.dispatch ?? (async (cmd, args) => {
      if (cmd in answers) return typeof answers[cmd] === 'function' ? answers[cmd](args) : answers[cmd];
      if (cmd === 'boot') return { settings: {}, version: '1.2.3' };
      if (cmd === 'flow_status') return readyStatus();
      if (cmd === 'custom_sounds') return [];
      return null;
    }),
    beforeOpen: async (page) => {
      await page.setViewportSize({ width: 1000, height: 700 });
      await page.clock.install({ time: T0 });
    },
  });
  await app.page.evaluate(async () => {
    const { ready } = await import('/hub/main.js');
    window.__hub = await ready;
  });
  const hub = {
    app,
    page: app.page,
    shown: () => app.page.evaluate(() => document.querySelector('.hub-panel .hub-page')?.dataset.page ?? null),
    statusText: () => app.page.evaluate(() => document.querySelector('.hub-status-text').textContent),
    logs: async () => (await app.calls()).filter((c) => c.cmd === 'log_line').map((c) => c.args.message),
    commands: async (name) => (await app.calls()).filter((c) => c.cmd === name).map((c) => c.args),
    settle: () => app.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0))),
    /** The text of the page panel, or of the first element matching `selector` in it. */
    text: (selector = '') => app.page.evaluate((s) => document.querySelector(`.hub-panel ${s}`)?.textContent ?? null, selector),
    /** Moves the clock on in 500 ms steps, letting each command's answer come back in between. */
    async steps(ms) {
      for (let done = 0; done < ms; done += 500) {
        await app.page.clock.runFor(Math.min(500, ms - done));
        await app.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      }
    },
  };
  return hub;
}

/** withHub(answers, body): opens the hub, runs body(hub), checks no page error was thrown, closes. */
export function hubOpener(browser) {
  return {
    async withHub(answers, body) {
      const hub = await openHub(browser(), answers);
      try {
        await body(hub);
        assert.deepEqual(hub.app.pageErrors.map(String), []);
      } finally {
        await hub.app.close();
      }
    },
  };
}
