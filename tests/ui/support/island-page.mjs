// Opens the island page (index.html) in Chromium under a fake clock, with a recording window shell
// that answers boot with the given settings. The clock is paused once the greeting has launched;
// tests move time with run(ms).
//
//   const island = await openIsland(browser, { settings: { openOnHover: true } });
//   await island.run(5250); await island.state(); await island.cursor(360, 10); island.commands('set_collapsed');

import assert from 'node:assert/strict';
import { openApp } from './browser.mjs';

// A permission request of Claude Code to run a shell command, as the hook program sends it.
export const BASH_PERMISSION_REQUEST = {
  hook_event_name: 'PermissionRequest',
  session_id: 's1',
  cwd: '/home/ana/proj',
  request_id: '1-1',
  tool_name: 'Bash',
  tool_input: { command: 'rm -rf build' },
};

export const T0 = Date.parse('2026-03-02T10:00:00Z');

export async function openIsland(browser, options = {}) {
  const { settings = {}, answers = {}, cursorPoll = true } = options;
  const app = await openApp(browser, {
    path: '/index.html',
    dispatch: async (cmd, args) => {
      if (cmd in answers) return typeof answers[cmd] === 'function' ? answers[cmd](args) : answers[cmd];
      if (cmd === 'boot') return { settings, cursorPoll, screen: { x: 0, y: 0, width: 1280, height: 800, scale: 1 } };
      if (cmd === 'custom_sounds') return [];
      return null;
    },
    beforeOpen: async (page) => {
      await page.setViewportSize({ width: 720, height: 520 });
      // Installed well before the start and paused there before the page loads: the clock runs in real
      // time in between, which a loaded machine can stretch past any small gap.
      await page.clock.install({ time: T0 - 3_600_000 });
      await page.clock.pauseAt(T0 + 1000);
      if (options.beforeOpen) await options.beforeOpen(page);
    },
  });
  const { page } = app;
  // The greeting starts when `ready` resolves; from then on only run() moves time.
  await page.evaluate(async () => {
    const { ready } = await import('/island/main.js');
    window.__island = await ready;
    window.__launchedAt = performance.now();
  });
  const island = {
    app,
    page,
    /** Moves the fake clock on by ms, firing timers and animation frames on the way. */
    run: (ms) => page.clock.runFor(ms),
    /** Moves the fake clock on to ms after the greeting launched. */
    async runTo(ms) {
      const at = await page.evaluate(() => performance.now() - window.__launchedAt);
      if (ms > at) await page.clock.runFor(Math.round(ms - at));
    },
    /**
     * Waits, in real time, for what reaches the page from outside the fake clock: the mascot's
     * pictures and every shell answer still on its way (on a loaded machine either can come late
     * and give the page something to draw).
     */
    async settle() {
      await page.evaluate(async () => {
        const { picturesSettled } = await import('/mascot/pictures.js');
        await picturesSettled();
      });
      await island.until(() => window.__shellPending === 0, 'shell answers still outstanding');
    },
    /** Waits, in real time (30 s at most), until `condition(arg)` holds in the page; else fails with `what`. */
    async until(condition, what, arg) {
      const end = Date.now() + 30_000;
      while (!(await page.evaluate(condition, arg))) {
        assert.ok(Date.now() < end, `${what} after 30 s`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    },
    /**
     * Records every sound the page plays from now on in window.__played (read with played()). The
     * sounds load in real time after the first frame, and a sound asked for meanwhile plays once
     * they are in: so this first waits for them, or such a late sound would land in the record.
     */
    async recordSounds() {
      await island.until(() => window.__island.sounds.loaded, 'the sounds not loaded');
      await page.evaluate(() => {
        window.__played = [];
        const sounds = window.__island.sounds;
        const play = sounds.play.bind(sounds);
        sounds.play = (name) => {
          window.__played.push(name);
          play(name);
        };
      });
    },
    played: () => page.evaluate(() => window.__played),
    /** Milliseconds since the greeting launched. */
    sinceLaunch: () => page.evaluate(() => performance.now() - window.__launchedAt),
    state: () => page.evaluate(() => window.__island.machine.state),
    mode: () => page.evaluate(() => window.__island.store.mode),
    view: () => page.evaluate(() => window.__island.store.view),
    cursor: (x, y) => app.emit('cursor', { x, y }),
    emit: (name, payload) => app.emit(name, payload),
    calls: () => app.calls(),
    async commands(name) {
      return (await app.calls()).filter((c) => c.cmd === name).map((c) => c.args);
    },
    async clearCalls() {
      await page.evaluate(() => {
        window.__shellCalls.length = 0;
      });
    },
    close: () => app.close(),
  };
  return island;
}

/** The greeting ends by itself 0.6 s after its 4.65 s animation when the pointer never came. */
/** Opens the island page, runs body on it, checks the page threw nothing, and closes it. */
export async function withIsland(browser, options, body) {
  const island = await openIsland(browser, options);
  try {
    await body(island);
    assert.deepEqual(island.app.pageErrors.map(String), []);
  } finally {
    await island.close();
  }
}

export const GREETING_ENDS_MS = 4650 + 600;
