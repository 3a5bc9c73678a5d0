// The dictation pill page in Chromium under a fake clock: hot rectangles resting and hovered on each
// edge, the 250 ms leave, a notice's bubble, the note clock past one hour, and speaking without voices.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openApp } from './support/browser.mjs';

const T0 = Date.parse('2026-03-02T10:00:00Z');
const W = 520;
const H = 170;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const pillState = (extra = {}) => ({ phase: 'idle', edge: 'bottom', key: 'right_ctrl', noteStartedAt: null, announcement: null, enabled: true, voice: null, ...extra });

async function withPill(options, body) {
  const { state = pillState(), noVoices = false } = options;
  const app = await openApp(browser, {
    path: '/pill.html',
    label: 'pill',
    dispatch: async (cmd) => {
      if (cmd === 'boot') return { settings: {} };
      if (cmd === 'flow_status') return { platform: 'linux' };
      if (cmd === 'pill_state') return state;
      return null;
    },
    beforeOpen: async (page) => {
      await page.setViewportSize({ width: W, height: H });
      // Installed well before the start and paused there before the page loads: the clock runs in real
      // time in between, which a loaded machine can stretch past any small gap.
      await page.clock.install({ time: T0 - 3_600_000 });
      await page.clock.pauseAt(T0 + 1000);
      if (noVoices)
        await page.addInitScript(() => {
          Object.defineProperty(window, 'speechSynthesis', { value: { getVoices: () => [], addEventListener() {}, speak() {}, cancel() {} } });
        });
    },
  });
  const { page } = app;
  await page.evaluate(async () => {
    const { ready } = await import('/pill/main.js');
    window.__pill = await ready;
  });
  const pill = {
    app,
    page,
    run: (ms) => page.clock.runFor(ms),
    view: () => page.evaluate(() => window.__pill.view),
    lastHot: async () => (await pill.commands('pill_hot')).at(-1)?.rects,
    commands: async (name) => (await app.calls()).filter((c) => c.cmd === name).map((c) => c.args),
    capsule: () => page.evaluate(() => {
      const b = document.querySelector('.pill-capsule').getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2, width: parseFloat(document.querySelector('.pill-capsule').style.width), height: parseFloat(document.querySelector('.pill-capsule').style.height) };
    }),
  };
  try {
    await pill.run(600);
    await body(pill);
    assert.deepEqual(app.pageErrors.map(String), []);
  } finally {
    await app.close();
  }
}

describe('hot rectangles and hover', () => {
  test('resting and hovered rectangles on each edge', async () => {
    const cases = [
      ['bottom', [(W - 96) / 2, H - 26, 96, 26], [(W - 200) / 2, H - 46, 200, 46]],
      ['left', [0, (H - 96) / 2, 26, 96], [0, (H - 200) / 2, 46, 200]],
      ['right', [W - 26, (H - 96) / 2, 26, 96], [W - 46, (H - 200) / 2, 46, 200]],
    ];
    for (const [edge, resting, hovered] of cases) {
      await withPill({ state: pillState({ edge }) }, async (pill) => {
        assert.equal(await pill.view(), 'resting');
        assert.deepEqual(await pill.lastHot(), [resting.map(Math.round)], `${edge} resting`);
        const at = await pill.capsule();
        await pill.page.mouse.move(at.x, at.y);
        await pill.run(600);
        assert.equal(await pill.view(), 'toolbar');
        assert.deepEqual(await pill.commands('pill_hover'), [{ inside: true }]);
        assert.deepEqual(await pill.lastHot(), [hovered.map(Math.round)], `${edge} hovered`);
        const size = await pill.capsule();
        const long = edge === 'bottom' ? size.width : size.height;
        assert.equal(long, 150, 'the toolbar capsule');
      });
    }
  });

  test('leaving for less than 250 ms keeps the toolbar; a longer leave ends the hover', async () => {
    await withPill({}, async (pill) => {
      const at = await pill.capsule();
      await pill.page.mouse.move(at.x, at.y);
      await pill.run(100);
      await pill.page.mouse.move(10, 10);
      await pill.run(200);
      await pill.page.mouse.move(at.x, at.y - 10);
      await pill.run(600);
      assert.equal(await pill.view(), 'toolbar');
      assert.deepEqual(await pill.commands('pill_hover'), [{ inside: true }]);
      await pill.app.emit('pill-pointer', false);
      await pill.run(260);
      assert.equal(await pill.view(), 'resting');
      assert.deepEqual(await pill.commands('pill_hover'), [{ inside: true }, { inside: false }]);
    });
  });

  test('a notice on a resting pill adds its bubble and the bubble rectangle; its buttons send the notice id', async () => {
    const announcement = { id: 7, icon: 'download', tint: '#34d399', text: 'Voice model ready', action: 'Open', actionId: 'openSettings' };
    await withPill({ state: pillState({ announcement }) }, async (pill) => {
      const hot = await pill.lastHot();
      assert.equal(hot.length, 2);
      assert.deepEqual(hot[0], [212, 144, 96, 26]);
      const bubble = await pill.page.evaluate(() => {
        const b = document.querySelector('.pill-bubble').getBoundingClientRect();
        return [b.left, b.top, b.width, b.height];
      });
      assert.deepEqual(hot[1], [Math.round(bubble[0] - 6), Math.round(bubble[1] - 6), Math.round(bubble[2] + 12), Math.round(bubble[3] + 12)]);
      // The pointer on its way to the buttons opens the toolbar: the bubble stays where it was.
      const box = await pill.capsule();
      await pill.page.mouse.move(box.x, box.y);
      await pill.run(600);
      assert.equal(await pill.view(), 'toolbar');
      const moved = await pill.page.evaluate(() => {
        const b = document.querySelector('.pill-bubble').getBoundingClientRect();
        return [b.left, b.top, b.width, b.height];
      });
      assert.deepEqual(moved, bubble);
      await pill.page.click('.pill-notice-action');
      await pill.page.click('.pill-notice-close');
      assert.deepEqual(await pill.commands('pill_action'), [
        { action: 'announcement', id: 7 },
        { action: 'dismiss', id: 7 },
      ]);
    });
  });
});

describe('views', () => {
  test('the note clock passes 59:59 to 1:00:00 and the capsule grows from 136 to 152', async () => {
    const startedAt = T0 + 1600 - (3600 - 2) * 1000;
    await withPill({ state: pillState({ noteStartedAt: startedAt }) }, async (pill) => {
      assert.equal(await pill.view(), 'note');
      // In the note view the clock is redrawn once a second.
      assert.match(await pill.page.textContent('.pill-clock'), /^59:5\d$/);
      assert.equal((await pill.capsule()).width, 136);
      await pill.run(4000);
      assert.match(await pill.page.textContent('.pill-clock'), /^1:00:0\d$/);
      assert.equal((await pill.capsule()).width, 152);
    });
  });

  test('each phase picks its view', async () => {
    await withPill({}, async (pill) => {
      for (const [extra, view] of [
        [{ phase: 'locked' }, 'handsFree'],
        [{ phase: 'listening' }, 'live'],
        [{ phase: 'thinking' }, 'live'],
        [{ phase: 'failed' }, 'message'],
        [{ voice: { phase: 'speaking', heard: 'hi', answer: 'hello' } }, 'voice'],
        [{}, 'resting'],
      ]) {
        await pill.app.emit('pill-state', pillState(extra));
        assert.equal(await pill.view(), view, JSON.stringify(extra));
      }
      await pill.app.emit('pill-state', pillState({ phase: 'failed' }));
      assert.equal(await pill.page.textContent('.pill-message'), 'Microphone unavailable');
    });
  });
});

describe('speaking', () => {
  test('without audio and without voices: voice_say_native, then voice_done', async () => {
    await withPill({ noVoices: true }, async (pill) => {
      await pill.page.evaluate(() => {
        window.__said = window.__pill.say({ id: 'v1', text: 'Hello there', lang: 'en-US', audio: null, gender: 'female' });
      });
      await pill.run(700); // the page waits up to 600 ms for the system's voices
      await pill.page.evaluate(() => window.__said);
      assert.deepEqual(await pill.commands('voice_say_native'), [{ text: 'Hello there', lang: 'en-US' }]);
      assert.deepEqual(await pill.commands('voice_done'), [{ id: 'v1', text: null }]);
    });
  });

  test('audio that cannot play falls back to the native voice and still answers voice_done', async () => {
    await withPill({ noVoices: true }, async (pill) => {
      await pill.page.evaluate(() => {
        window.__said = window.__pill.say({ id: 'v2', text: 'Again', lang: 'de', audio: btoa('not an mp3'), gender: 'male' });
      });
      // The decoder reports the bad sound on its own time, not the page's fake clock: keep the clock
      // moving until the native voice has been asked for and the request has been answered.
      while ((await pill.commands('voice_done')).length === 0) await pill.run(100);
      await pill.page.evaluate(() => window.__said);
      assert.deepEqual(await pill.commands('voice_say_native'), [{ text: 'Again', lang: 'de' }]);
      assert.deepEqual(await pill.commands('voice_done'), [{ id: 'v2', text: null }]);
    });
  });
});
