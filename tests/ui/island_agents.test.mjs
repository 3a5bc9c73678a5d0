// The island's hook handler and cards in Chromium, one JSON fixture per behaviour
// (tests/ui/fixtures/island/*.json), on the page clock. A fixture is:
//   {title, before?: {mode, paused, focus}, fail?: [command...], steps: [...], expect: {...}}
// steps: {hook: HookEvent} | {wait: ms} | {click: selector} | {key: "y"} | {type: text}
//        | {phoneDecided: id} | {set: {store field: value}} | {clipboardFails: true} | {view: name}
// expect: commands (the whole list of [command, args] other than log_line; args as subsets), logs (texts that must
// each appear in the log lines, in order), noLogs, sounds (exact), pills ({id: subset, or null when
// absent}), store ({mode, view, pending: null or subset}), controller (calls that must appear, in order),
// notices (exact), clipboard, dom ({selector: its text, or null when absent}).
// answers: {command: value} the window shell answers (null otherwise).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser, openApp, sourceDir } from './support/browser.mjs';

const fixtureDir = process.env.NUBIX_ISLAND_FIXTURES ?? path.join(sourceDir, 'tests/ui/fixtures/island');
const fixtures = [];
for (const name of (await readdir(fixtureDir)).filter((n) => n.endsWith('.json')).sort()) {
  fixtures.push({ name, ...JSON.parse(await readFile(path.join(fixtureDir, name), 'utf8')) });
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function assertSubset(actual, expected, where) {
  if (Array.isArray(expected) && expected.some((item) => item && typeof item === 'object')) {
    assert.ok(Array.isArray(actual) && actual.length === expected.length, `${where}: ${JSON.stringify(actual)}`);
    expected.forEach((item, i) => assertSubset(actual[i], item, `${where}[${i}]`));
    return;
  }
  if (expected === null || typeof expected !== 'object' || Array.isArray(expected)) {
    assert.deepEqual(actual, expected, where);
    return;
  }
  assert.ok(actual && typeof actual === 'object', `${where}: expected an object, got ${JSON.stringify(actual)}`);
  for (const [key, value] of Object.entries(expected)) assertSubset(actual[key], value, `${where}.${key}`);
}

function assertInOrder(actual, expected, where) {
  let at = 0;
  for (const want of expected) {
    const found = actual.findIndex((entry, i) => i >= at && (typeof want === 'string' ? entry.includes(want) : JSON.stringify(entry) === JSON.stringify(want)));
    assert.ok(found >= 0, `${where}: ${JSON.stringify(want)} not found (in order) in ${JSON.stringify(actual, null, 1)}`);
    at = found + 1;
  }
}

async function runFixture(fixture) {
  const failing = new Set(fixture.fail ?? []);
  const app = await openApp(browser, {
    path: '/test/island-agents.html',
    dispatch: async (cmd) => {
      if (failing.has(cmd)) throw `${cmd} failed on purpose`;
      return fixture.answers?.[cmd] ?? null;
    },
  });
  try {
    const { page } = app;
    await page.waitForFunction(() => window.__islandReady === true);
    // A paused clock: time moves only by the fixture's waits, whatever the machine's load.
    const now = await page.evaluate(() => Date.now());
    await page.clock.install({ time: now });
    await page.clock.pauseAt(now + 60_000);
    await page.evaluate((setup) => {
      const { store } = window.__island;
      if (setup.mode) store.mode = setup.mode;
      if (setup.paused) store.paused = true;
      if (setup.focus) store.focusId = setup.focus;
      window.__shellCalls.length = 0;
    }, fixture.before ?? {});
    for (const step of fixture.steps) {
      if (step.hook) await app.emit('hook', step.hook);
      else if (step.wait !== undefined) await page.clock.runFor(step.wait);
      else if (step.click) await page.click(step.click);
      else if (step.key) await page.keyboard.press(step.key);
      else if (step.type !== undefined) await page.fill('.answer-field', step.type);
      else if (step.phoneDecided) await app.emit('phone-link-decided', step.phoneDecided);
      else if (step.clipboardFails) await page.evaluate(() => (window.__clipboardFails = true));
      else if (step.view) await page.evaluate((view) => window.__island.controllerSetView(view), step.view);
      else if (step.set) await page.evaluate((fields) => Object.assign(window.__island.store, fields), step.set);
      else throw new Error(`unknown step ${JSON.stringify(step)}`);
    }
    // Let promise chains (clipboard, strict commands) settle.
    for (let i = 0; i < 3; i++) {
      await page.clock.runFor(1);
      await page.evaluate(() => Promise.resolve());
    }
    const seen = await page.evaluate(() => {
      const { store, controllerCalls, sounds } = window.__island;
      const pills = {};
      for (const task of store.tasks) {
        pills[task.id] = { name: task.name, state: task.state, steps: task.steps, pillBadge: task.pillBadge ?? null, finalLine: task.finalLine ?? null, sessionId: task.sessionId ?? null };
      }
      return {
        calls: window.__shellCalls,
        pills,
        sounds,
        controller: controllerCalls,
        store: { mode: store.mode, view: store.view, pending: store.pendingApproval, focus: store.focusId, isPinned: store.isPinned },
        clipboard: window.__clipboard ?? null,
        diffs: store.sessionDiffs,
      };
    });
    const logs = seen.calls.filter((c) => c.cmd === 'log_line').map((c) => c.args.message);
    const commands = seen.calls.filter((c) => c.cmd !== 'log_line').map((c) => [c.cmd, c.args]);
    const expect = fixture.expect;
    if (expect.commands) assertSubset(commands, expect.commands, 'commands');
    if (expect.logs) assertInOrder(logs, expect.logs, 'logs');
    for (const text of expect.noLogs ?? []) assert.ok(!logs.some((line) => line.includes(text)), `log line ${text} should not appear: ${logs}`);
    if (expect.sounds) assert.deepEqual(seen.sounds, expect.sounds, 'sounds');
    for (const [id, want] of Object.entries(expect.pills ?? {})) {
      if (want === null) assert.ok(!(id in seen.pills), `pill ${id} should not exist`);
      else assertSubset(seen.pills[id], want, `pill ${id}`);
    }
    if (expect.store) assertSubset(seen.store, expect.store, 'store');
    if (expect.controller) assertInOrder(seen.controller, expect.controller, 'controller');
    if (expect.notices) assert.deepEqual(seen.controller.filter((c) => c[0] === 'notice').map((c) => c[1]), expect.notices, 'notices');
    if (expect.clipboard !== undefined) assert.equal(seen.clipboard, expect.clipboard, 'clipboard');
    if (expect.diffs) assertSubset(seen.diffs, expect.diffs, 'diffs');
    for (const [selector, text] of Object.entries(expect.dom ?? {})) {
      const found = await page.evaluate((sel) => document.querySelector(sel)?.textContent ?? null, selector);
      assert.equal(found, text, `dom ${selector}`);
    }
    assert.deepEqual(app.pageErrors.map(String), [], 'page errors');
  } finally {
    await app.close();
  }
}

describe('island hook handler and cards', { concurrency: 4 }, () => {
  for (const fixture of fixtures) {
    test(`${fixture.name}: ${fixture.title}`, () => runFixture(fixture));
  }
});
