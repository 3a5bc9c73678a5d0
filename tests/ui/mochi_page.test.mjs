// The desktop pet page and the pet controller in Chromium under a fake clock: clicks, double and
// right clicks, falling asleep and waking, and the controller's flights around alerts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openApp } from './support/browser.mjs';

const T0 = Date.parse('2026-03-02T10:00:00Z');
const EMIT = 'plugin:event|emit_to';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withPet(mode, body) {
  const app = await openApp(browser, {
    path: '/mochi.html',
    label: 'mochi',
    dispatch: async (cmd) => (cmd === 'desktop_mochi_info' ? { mode, onDesktop: true } : null),
    beforeOpen: async (page) => {
      await page.setViewportSize({ width: 120, height: 120 });
      // Installed well before the start and paused there before the page loads: the clock runs in real
      // time in between, which a loaded machine can stretch past any small gap.
      await page.clock.install({ time: T0 - 3_600_000 });
      await page.clock.pauseAt(T0 + 1000);
    },
  });
  const { page } = app;
  await page.evaluate(async () => {
    const { ready } = await import('/mochi/main.js');
    window.__pet = await ready;
  });
  const pet = {
    app,
    page,
    run: (ms) => page.clock.runFor(ms),
    calls: async (name) => (await app.calls()).filter((c) => c.cmd === name).map((c) => c.args),
    sent: async (event) => (await pet.calls(EMIT)).filter((a) => a.event === event),
    slaps: () => page.evaluate(() => window.__pet.mascot.slapTimes.length),
    asleepCalls: async () => (await pet.calls('desktop_mochi_set_asleep')).map((a) => a.asleep),
  };
  try {
    await body(pet);
    assert.deepEqual(app.pageErrors.map(String), []);
  } finally {
    await app.close();
  }
}

describe('the pet page', () => {
  test('tells the island it is there, then clicks, double clicks and right clicks', async () => {
    await withPet('poll', async (pet) => {
      const ready = await pet.sent('desktop-mochi-ready');
      assert.equal(ready.length, 1);
      assert.equal(ready[0].target, 'island');
      await pet.app.emit('desktop-mochi-state', { state: 'working', outfit: 'none', soundEnabled: false, soundVolume: 0.3, paused: false, dancing: false });
      await pet.app.emit('desktop-visible', true);

      // One click: the slap waits 300 ms for a possible second click.
      await pet.page.mouse.click(60, 60);
      await pet.run(250);
      assert.equal(await pet.slaps(), 0);
      await pet.run(100);
      assert.equal(await pet.slaps(), 1);

      // A double click sends the pet home and slaps nothing.
      await pet.page.mouse.dblclick(60, 60);
      await pet.run(1000);
      assert.equal(await pet.slaps(), 1);
      const home = await pet.sent('desktop-mochi-home');
      assert.equal(home.length, 1);
      assert.equal(home[0].target, 'island');

      // A press in a corner of the window, outside the hit circle, does nothing.
      await pet.page.mouse.click(5, 5);
      await pet.page.mouse.dblclick(5, 5);
      await pet.run(1000);
      assert.equal(await pet.slaps(), 1);
      assert.equal((await pet.sent('desktop-mochi-home')).length, 1);

      // A right click opens the island's wardrobe.
      await pet.page.mouse.click(60, 60, { button: 'right' });
      await pet.page.mouse.click(5, 5, { button: 'right' });
      assert.equal((await pet.sent('desktop-mochi-wardrobe')).length, 1);

      // Three slaps make the pet dizzy, and the island is told.
      for (let i = 0; i < 3; i += 1) {
        await pet.page.mouse.click(60, 60);
        await pet.run(400);
      }
      assert.equal((await pet.sent('desktop-mochi-dizzy')).length, 1);
    });
  });

  test('falls asleep after 120 s without activity and wakes for a near pointer only', async () => {
    await withPet('poll', async (pet) => {
      await pet.app.emit('desktop-mochi-state', { state: 'idle', outfit: 'none' });
      await pet.app.emit('desktop-visible', true);
      await pet.app.emit('desktop-cursor', { x: 260, y: 60 }); // 200 px from the centre
      await pet.run(119_000);
      assert.deepEqual(await pet.asleepCalls(), []);
      await pet.run(2_000);
      assert.deepEqual(await pet.asleepCalls(), [true]);
      assert.equal(await pet.page.evaluate(() => window.__pet.mascot.state), 'sleeping');

      await pet.app.emit('desktop-cursor', { x: 60, y: 260 }); // still 200 px away
      await pet.run(500);
      assert.deepEqual(await pet.asleepCalls(), [true]);
      await pet.app.emit('desktop-cursor', { x: 160, y: 60 }); // 100 px away
      await pet.run(100);
      assert.deepEqual(await pet.asleepCalls(), [true, false]);
      assert.equal(await pet.page.evaluate(() => window.__pet.mascot.state), 'idle');

      // An agent at work keeps it awake; hidden, it never sleeps.
      await pet.app.emit('desktop-mochi-state', { state: 'working', outfit: 'none' });
      await pet.app.emit('desktop-cursor', { x: 400, y: 400 });
      await pet.run(100_000);
      await pet.app.emit('desktop-mochi-state', { state: 'working', outfit: 'none' });
      await pet.run(100_000);
      assert.deepEqual(await pet.asleepCalls(), [true, false]);
      await pet.app.emit('desktop-visible', false);
      await pet.app.emit('desktop-mochi-state', { state: 'idle', outfit: 'none' });
      await pet.run(200_000);
      assert.deepEqual(await pet.asleepCalls(), [true, false]);
    });
  });

  test('outside poll mode any pointer seen in the last 4 s counts as near', async () => {
    await withPet('window', async (pet) => {
      await pet.app.emit('desktop-visible', true);
      await pet.run(118_000);
      await pet.page.mouse.move(110, 110); // far from the hit circle: still a pointer seen
      await pet.run(3_500);
      assert.deepEqual(await pet.asleepCalls(), []);
      await pet.run(1_000);
      assert.deepEqual(await pet.asleepCalls(), [true]);
    });
  });
});

describe('the pet controller', () => {
  // The controller runs in the page, with a port that records what it asks and timers on the page's
  // fake clock.
  async function withController(body) {
    await withPet('poll', async (pet) => {
      await pet.page.evaluate(async () => {
        const { DesktopPetController } = await import('/desktop-logic.js');
        const log = [];
        const port = {
          alert: false,
          flyOutResult: true,
          flyOut: async (anywhere) => (log.push(`flyOut ${anywhere}`), port.flyOutResult),
          flyHome: async (forget) => (log.push(`flyHome ${forget}`), true),
          setAway: (flag) => log.push(`away ${flag}`),
          emote: (name) => log.push(`emote ${name}`),
          play: (name) => log.push(`play ${name}`),
          alertActive: () => port.alert,
          revealIsland: () => log.push('reveal'),
          later: (action, ms) => setTimeout(action, ms),
        };
        window.__c = { controller: new DesktopPetController(port), port, log };
      });
      const c = {
        ...pet,
        run: (ms) => pet.page.clock.runFor(ms),
        eval: (fn, arg) => pet.page.evaluate(fn, arg),
        phase: () => pet.page.evaluate(() => window.__c.controller.phase),
        log: () => pet.page.evaluate(() => window.__c.log.splice(0)),
        alert: async (on) => {
          await pet.page.evaluate((v) => {
            window.__c.port.alert = v;
            window.__c.controller.updateAlert(v);
          }, on);
        },
        launch: () => pet.page.evaluate(() => window.__c.controller.launchFlyIfNeeded()),
        toggle: () => pet.page.evaluate(() => window.__c.controller.flyOutOrHome()),
      };
      await body(c);
    });
  }

  test('an alert brings the pet home after 450 ms and it flies out 600 ms after the alert ends', async () => {
    await withController(async (c) => {
      await c.eval(() => (window.__c.controller.enabled = true));
      await c.launch();
      assert.equal(await c.phase(), 'onDesktop');
      assert.deepEqual(await c.log(), ['away true', 'flyOut false']);

      await c.alert(true);
      assert.equal(await c.phase(), 'retracting');
      assert.deepEqual(await c.log(), ['emote surprised']);
      await c.run(449);
      assert.deepEqual(await c.log(), []);
      await c.run(1);
      assert.equal(await c.phase(), 'atDodadForAlert');
      assert.deepEqual(await c.log(), ['flyHome false', 'away false', 'reveal']);

      await c.alert(false);
      assert.equal(await c.phase(), 'home');
      await c.run(599);
      assert.deepEqual(await c.log(), []);
      await c.run(1);
      assert.equal(await c.phase(), 'onDesktop');
      assert.deepEqual(await c.log(), ['away true', 'flyOut false']);
    });
  });

  test('an alert answered within 450 ms keeps the pet out', async () => {
    await withController(async (c) => {
      await c.eval(() => (window.__c.controller.enabled = true));
      await c.launch();
      await c.log();
      await c.alert(true);
      await c.run(200);
      await c.alert(false);
      assert.equal(await c.phase(), 'alertResolvedDuringRetract');
      await c.run(300);
      assert.equal(await c.phase(), 'onDesktop');
      assert.deepEqual(await c.log(), ['emote surprised']);
    });
  });

  test('a failed flight leaves the pet home and disabled; the toggle flies out anywhere and home for good', async () => {
    await withController(async (c) => {
      await c.eval(() => (window.__c.port.flyOutResult = false));
      await c.toggle();
      assert.equal(await c.phase(), 'home');
      assert.equal(await c.eval(() => window.__c.controller.enabled), false);
      assert.deepEqual(await c.log(), ['away true', 'flyOut true', 'away false']);

      await c.eval(() => (window.__c.port.flyOutResult = true));
      await c.toggle();
      assert.equal(await c.phase(), 'onDesktop');
      await c.log();
      await c.toggle();
      assert.equal(await c.phase(), 'home');
      assert.deepEqual(await c.log(), ['flyHome true', 'play peek', 'away false']);

      // With an alert showing, the pet waits at the island; the alert's end lets it go.
      await c.alert(true);
      await c.eval(() => (window.__c.controller.enabled = true));
      await c.launch();
      assert.equal(await c.phase(), 'atDodadForAlert');
      await c.eval(() => window.__c.controller.installed());
      assert.equal(await c.phase(), 'atDodadForAlert'); // a drop is only taken at home
    });
  });

  test('a drop on the desktop lands the pet; a finished agent makes it happy', async () => {
    await withController(async (c) => {
      await c.eval(() => window.__c.controller.installed());
      assert.equal(await c.phase(), 'onDesktop');
      assert.deepEqual(await c.log(), ['away true', 'emote happy', 'play pop']);
      await c.eval(() => window.__c.controller.updateState('working'));
      await c.eval(() => window.__c.controller.updateState('finished'));
      await c.eval(() => window.__c.controller.updateState('finished'));
      assert.deepEqual(await c.log(), ['emote happy']);
    });
  });
});
