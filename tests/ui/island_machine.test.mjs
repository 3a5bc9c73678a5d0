// The island page's start-up order and its state machine with every timer, in Chromium under a
// fake clock. The pointer is the native side's "cursor" events; presses are real mouse input.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { GREETING_ENDS_MS, withIsland } from './support/island-page.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Page coordinates: the bar is 288 x 32 at the top centre of the 720 x 520 window.
const ON_BAR = [360, 16];
const AWAY = [360, 400];

async function toPetit(island) {
  await island.runTo(GREETING_ENDS_MS + 50);
  assert.equal(await island.state(), 'petit');
}

test('start-up: fit_zoom, the hidden rectangle, boot, the languages, then reposition; then the greeting', async () => {
  await withIsland(browser, {}, async (island) => {
    const calls = await island.calls();
    const order = ['fit_zoom', 'set_island_rect', 'boot', 'set_system_languages', 'reposition'];
    const firsts = order.map((name) => calls.findIndex((c) => c.cmd === name));
    assert.ok(firsts.every((i) => i >= 0), JSON.stringify(calls.map((c) => c.cmd)));
    assert.deepEqual([...firsts].sort((a, b) => a - b), firsts, `order ${JSON.stringify(calls.map((c) => c.cmd))}`);
    assert.deepEqual(calls[firsts[1]].args, { x: 268, y: 0, width: 184, height: 0 });
    assert.equal(typeof calls[firsts[0]].args.dpr, 'number');
    assert.ok(Array.isArray(calls[firsts[3]].args.languages));
    assert.equal(await island.state(), 'bravik');
    assert.equal(await island.view(), 'greeting');
  });
});

test('the sounds load after the greeting has drawn its first frame; its own sound and the opening one then play', async () => {
  await withIsland(browser, {}, async (island) => {
    assert.deepEqual(await island.commands('custom_sounds'), [], 'nothing asked for before the first frame');
    // What starts playing is noted as it starts: the audio runs in real time, and the opening sound
    // (0.18 s) can be over before a loaded machine gets to look at what still plays.
    await island.page.evaluate(() => {
      const sounds = window.__island.sounds;
      const play = sounds.play.bind(sounds);
      window.__soundsStarted = [];
      sounds.play = (name) => {
        play(name);
        if (sounds.playing.has(name)) window.__soundsStarted.push(name);
      };
    });
    await island.run(50);
    await island.until(() => window.__island.sounds.loaded, 'the sounds not loaded');
    assert.equal((await island.commands('custom_sounds')).length, 1);
    const started = await island.page.evaluate(() => [...window.__soundsStarted].sort());
    assert.deepEqual(started, ['greeting', 'open']);
    assert.equal(await island.state(), 'bravik');
  });
});

describe('greeting', () => {
  test('with no pointer it ends 0.6 s after its 4.65 s animation', async () => {
    await withIsland(browser, {}, async (island) => {
      await island.runTo(GREETING_ENDS_MS - 60);
      assert.equal(await island.state(), 'bravik');
      await island.runTo(GREETING_ENDS_MS + 60);
      assert.equal(await island.state(), 'petit');
      assert.equal(await island.mode(), 'compact');
      assert.equal(await island.view(), 'overview', 'the default view follows the greeting');
    });
  });

  test('the pointer leaving ends it at once', async () => {
    await withIsland(browser, {}, async (island) => {
      await island.runTo(1000);
      await island.cursor(...ON_BAR);
      await island.runTo(2000);
      await island.cursor(...AWAY);
      assert.equal(await island.state(), 'petit');
    });
  });

  test('the pointer entering keeps it until 10 s after entry', async () => {
    await withIsland(browser, {}, async (island) => {
      await island.runTo(3000);
      await island.cursor(...ON_BAR);
      await island.runTo(12_900);
      assert.equal(await island.state(), 'bravik');
      await island.runTo(13_100);
      assert.equal(await island.state(), 'petit');
    });
  });
});

describe('openOnHover off', () => {
  test('hovering the wake strip shows the bar, a click opens home, leaving the bar hides it after 60 s', async () => {
    await withIsland(browser, {}, async (island) => {
      await toPetit(island);
      await island.run(59_900);
      assert.equal(await island.state(), 'petit');
      await island.run(200);
      assert.equal(await island.state(), 'hidden');
      assert.equal(await island.mode(), 'hidden');
      await island.run(500); // the bar has shrunk away (340 ms) and the window is the strip

      await island.page.mouse.move(360, 3);
      assert.equal(await island.state(), 'petit', 'the wake strip wakes the bar');
      await island.cursor(...ON_BAR);
      await island.run(400);
      await island.page.mouse.click(...ON_BAR);
      assert.equal(await island.state(), 'home');
      assert.equal(await island.mode(), 'expanded');

      await island.page.evaluate(() => window.__island.controller.collapse());
      await island.cursor(...AWAY);
      await island.run(59_900);
      assert.equal(await island.state(), 'petit');
      await island.run(200);
      assert.equal(await island.state(), 'hidden');
    });
  });
});

describe('openOnHover on', () => {
  test('hovering opens home at once, leaving folds after 0.6 s; after a key the autoCloseInterval applies', async () => {
    await withIsland(browser, { settings: { openOnHover: true, autoCloseInterval: 15 } }, async (island) => {
      await toPetit(island);
      await island.cursor(...ON_BAR);
      assert.equal(await island.state(), 'home');
      await island.cursor(...AWAY);
      await island.run(550);
      assert.equal(await island.state(), 'home');
      await island.run(100);
      assert.equal(await island.state(), 'petit');

      await island.cursor(...ON_BAR);
      assert.equal(await island.state(), 'home');
      await island.page.keyboard.press('Shift');
      await island.cursor(...AWAY);
      await island.run(14_900);
      assert.equal(await island.state(), 'home');
      await island.run(200);
      assert.equal(await island.state(), 'petit');
    });
  });

  test('a click instead of a key also ends the hover close', async () => {
    await withIsland(browser, { settings: { openOnHover: true, autoCloseInterval: 15 } }, async (island) => {
      await toPetit(island);
      await island.cursor(...ON_BAR);
      await island.page.mouse.click(360, 80);
      await island.cursor(...AWAY);
      await island.run(5000);
      assert.equal(await island.state(), 'home');
    });
  });
});

test('autoCloseInterval: a new value restarts the running timer, a negative or non-finite one is ignored', async () => {
  await withIsland(browser, { settings: { autoCloseInterval: 15 } }, async (island) => {
    await toPetit(island);
    await island.cursor(...ON_BAR);
    await island.page.mouse.click(...ON_BAR);
    assert.equal(await island.state(), 'home');
    await island.cursor(...AWAY);
    await island.run(5000);
    await island.emit('settings-changed', { autoCloseInterval: 4 });
    await island.run(3900);
    assert.equal(await island.state(), 'home', 'restarted with 4 s at the change');
    await island.run(200);
    assert.equal(await island.state(), 'petit');

    for (const bad of [-1, null, 'x']) await island.emit('settings-changed', { autoCloseInterval: bad });
    assert.equal(await island.page.evaluate(() => window.__island.machine.homeToPetitDelay), 4);
  });
});

test('tray "pause" hides and tells the native side; a second reveals the bar with the 60 s timer', async () => {
  await withIsland(browser, {}, async (island) => {
    await toPetit(island);
    await island.clearCalls();
    await island.emit('tray', 'pause');
    assert.equal(await island.state(), 'hidden');
    assert.deepEqual(await island.commands('set_paused'), [{ paused: true }]);

    await island.emit('tray', 'pause');
    assert.equal(await island.state(), 'petit');
    assert.deepEqual(await island.commands('set_paused'), [{ paused: true }, { paused: false }]);
    await island.run(59_900);
    assert.equal(await island.state(), 'petit');
    await island.run(200);
    assert.equal(await island.state(), 'hidden');
  });
});

test('Escape folds a pinned approval into the bar and does nothing on a pinned panel; Ctrl+P pins', async () => {
  await withIsland(browser, {}, async (island) => {
    await toPetit(island);
    await island.emit('shortcut', 'toggleIsland');
    assert.equal(await island.mode(), 'expanded');
    await island.page.keyboard.press('Control+KeyP');
    assert.equal(await island.page.evaluate(() => window.__island.machine.pinned), true);
    await island.page.keyboard.press('Escape');
    assert.equal(await island.mode(), 'expanded', 'a pinned panel stays');
    await island.page.keyboard.press('Control+KeyP');
    await island.page.evaluate(() => {
      const { store, controller } = window.__island;
      store.beginApproval({ requestId: 'r1', pillId: store.tasks[0]?.id });
      controller.alert('approval');
    });
    await island.page.keyboard.press('Escape');
    assert.equal(await island.state(), 'petit');
    assert.equal(await island.page.evaluate(() => window.__island.machine.pinned), true);
    await island.run(120_000);
    assert.equal(await island.state(), 'petit', 'the bar stays up while the card waits');
  });
});

test('Ctrl+Right cycles the pills and Ctrl+2 picks the second, playing "blip" on the overview', async () => {
  await withIsland(browser, { settings: { activeIntegrations: ['integration_github', 'integration_vercel'] } }, async (island) => {
    await toPetit(island);
    await island.emit('shortcut', 'toggleIsland');
    const ids = await island.page.evaluate(() => window.__island.store.tasks.map((t) => t.id));
    assert.ok(ids.length >= 3, JSON.stringify(ids));
    const focus = () => island.page.evaluate(() => window.__island.store.focusTask?.id);
    await island.page.keyboard.press('Control+ArrowRight');
    assert.equal(await focus(), ids[1]);
    await island.page.keyboard.press('Control+ArrowLeft');
    await island.page.keyboard.press('Control+ArrowLeft');
    assert.equal(await focus(), ids[ids.length - 1], 'wraps');
    await island.page.keyboard.press('Control+Digit2');
    assert.equal(await focus(), ids[1]);
    assert.equal(await island.view(), 'overview');
  });
});
