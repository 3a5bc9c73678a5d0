// The settings hub in Chromium under a fake clock: start page and navigation, the status retry and
// its log lines, the dictation-setting guard, the General page's saves, and the decorations' loop.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { hubOpener, readyStatus } from './support/hub-page.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});
const { withHub } = hubOpener(() => browser);

// Puts in the page how many bytes of a canvas are off by more than a few levels from a whole
// drawing of the same moment on a blank canvas (the same to the eye: the easing nears its targets
// for ever, and may still turn an edge pixel by a level or two).
const installWholeDrawingCheck = (page) =>
  page.evaluate(() => {
    window.__bytesOffFromWhole = (item, draw, w, h, t, box) => {
      const whole = document.createElement('canvas');
      whole.width = item.canvas.width;
      whole.height = item.canvas.height;
      const g = whole.getContext('2d');
      const scale = globalThis.devicePixelRatio || 1;
      g.setTransform(scale, 0, 0, scale, 0, 0);
      draw(g, w, h, 0, t, box, true);
      const a = item.canvas.getContext('2d').getImageData(0, 0, whole.width, whole.height).data;
      const b = g.getImageData(0, 0, whole.width, whole.height).data;
      let differ = 0;
      for (let i = 0; i < a.length; i += 1) if (Math.abs(a[i] - b[i]) > 4) differ += 1;
      return differ;
    };
  });

describe('frame and navigation', () => {
  test('start page: dictation by default, the asked page when it is one of the sixteen', async () => {
    for (const [asked, expected] of [[null, 'dictation'], ['general', 'general'], ['nope', 'dictation'], ['agents', 'agents']]) {
      await withHub({ start_page: asked }, async (hub) => {
        assert.equal(await hub.shown(), expected, `start_page ${asked}`);
        const items = await hub.page.evaluate(() => [...document.querySelectorAll('.hub-nav-item')].map((b) => b.dataset.page));
        assert.equal(items.length, 16);
        assert.equal(await hub.page.evaluate(() => document.querySelector('.hub-nav-item.on').dataset.page), expected);
      });
    }
  });

  test('"hub-page" "settings" shows the dictation settings; an unknown id changes nothing', async () => {
    await withHub({ start_page: 'general' }, async (hub) => {
      await hub.app.emit('hub-page', 'settings');
      await hub.settle();
      assert.equal(await hub.shown(), 'flowsettings');
      await hub.app.emit('hub-page', 'nowhere');
      await hub.settle();
      assert.equal(await hub.shown(), 'flowsettings');
    });
  });

  test('of two quick navigations only the second shows, even when the first renders slower', async () => {
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await withHub({ list_monitors: () => held.then(() => []) }, async (hub) => {
      await hub.page.evaluate(() => {
        window.__first = window.__hub.navigate('general');
        window.__second = window.__hub.navigate('pills');
      });
      assert.equal(await hub.page.evaluate(() => window.__second), true);
      assert.equal(await hub.shown(), 'pills');
      release();
      assert.equal(await hub.page.evaluate(() => window.__first), false, 'the older render is dropped');
      assert.equal(await hub.shown(), 'pills');
      assert.equal(await hub.page.evaluate(() => document.querySelector('.hub-nav-item.on').dataset.page), 'pills');
    });
  });

  test('the version line and the status line for each dictation status', async () => {
    const cases = [
      [{ ...readyStatus(), prefs: { enabled: false } }, 'Dictation is off'],
      [{ ...readyStatus(), models: { parakeet: { state: 'downloading', fraction: 0.3 } } }, 'Downloading the voice model…'],
      [{ ...readyStatus(), models: { parakeet: { state: 'missing' } } }, 'Download the voice model to dictate'],
      [{ ...readyStatus(), keys: 'no-x11' }, "Use the pill's microphone to dictate"],
      [{ ...readyStatus(), keys: 'wayland' }, 'Ready · hold Ctrl+Alt+V'],
      [readyStatus(), 'Ready · hold Right Alt'],
      [readyStatus({ key: 'vk:163+165' }), 'Ready · hold Right Ctrl + Right Alt'],
    ];
    for (const [status, text] of cases) {
      await withHub({ flow_status: status }, async (hub) => {
        assert.equal(await hub.statusText(), text);
        assert.equal(await hub.page.evaluate(() => document.querySelector('.hub-version').textContent), 'Nubix 1.2.3');
      });
    }
  });

  test('a status line that wraps still fits the sidebar at the hub window\'s 720 px, in en, de and ar', async () => {
    const statuses = [readyStatus(), { ...readyStatus(), keys: 'no-x11' }, { ...readyStatus(), models: { parakeet: { state: 'missing' } } }];
    let wrapped = 0;
    for (const language of ['en', 'de', 'ar']) {
      for (const status of statuses) {
        await withHub({ boot: { settings: { language }, version: '1.2.3' }, flow_status: status }, async (hub) => {
          await hub.page.setViewportSize({ width: 1100, height: 720 });
          const [scroll, client, lines, text] = await hub.page.evaluate(() => {
            const bar = document.querySelector('.hub-sidebar');
            const line = document.querySelector('.hub-status-text');
            const range = document.createRange();
            range.selectNodeContents(line);
            const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
            return [bar.scrollHeight, bar.clientHeight, tops.size, line.textContent];
          });
          if (lines >= 2) wrapped += 1;
          assert.equal(scroll, client, `${language} "${text}" (${lines} lines): the sidebar overflows`);
        });
      }
    }
    // Status lines of two lines are what this is about: the cases must hold some.
    assert.ok(wrapped > 0, 'no status line wrapped');
  });
});

describe('dictation status retry', () => {
  test('failing for 10 s and then answering: logged with its time, the line and the page redrawn', async () => {
    // The start read and nineteen retries fail; the twentieth retry, 10 s in, answers.
    let calls = 0;
    await withHub({ flow_status: () => (++calls > 20 ? readyStatus() : null) }, async (hub) => {
      assert.equal(await hub.statusText(), 'Dictation is off');
      // The page clock also runs on by itself: step until the nineteenth retry rather than a fixed 9.5 s.
      while (calls < 20) await hub.steps(500);
      assert.equal(await hub.statusText(), 'Dictation is off');
      await hub.page.evaluate(() => document.querySelector('.hub-panel .hub-page').classList.add('old'));
      await hub.steps(3000);
      const logs = await hub.logs();
      assert.equal(logs[0], 'hub: dictation status not readable at start; trying again');
      assert.match(logs.at(-1), /^hub: dictation status read after (\d+) ms$/);
      const ms = Number(/(\d+) ms/.exec(logs.at(-1))[1]);
      // The twentieth retry is 10 s in; the page clock also runs on by itself between steps, by as much
      // as the machine is slow, so only the lower end is firm.
      assert.ok(ms >= 10000, `read after ${ms} ms`);
      assert.equal(await hub.statusText(), 'Ready · hold Right Alt');
      assert.equal(await hub.page.evaluate(() => document.querySelector('.hub-panel .hub-page.old')), null, 'the page is drawn again');
    });
  });

  test('failing for 31 s ends with the 30 s line', async () => {
    await withHub({ flow_status: null }, async (hub) => {
      await hub.steps(31000);
      assert.deepEqual(await hub.logs(), [
        'hub: dictation status not readable at start; trying again',
        'hub: dictation status still not readable after 30 s; the sidebar may be wrong',
      ]);
      assert.equal((await hub.commands('flow_status')).length, 61);
    });
  });

  test('a dictation setting before the status is read is not sent, logged, and the page redrawn', async () => {
    await withHub({ flow_status: null }, async (hub) => {
      await hub.page.evaluate(() => document.querySelector('.hub-panel .hub-page').classList.add('old'));
      await hub.page.evaluate(() => window.__hub.ctx.setPrefs((p) => (p.enabled = true)));
      await hub.settle();
      assert.deepEqual(await hub.commands('flow_set_prefs'), []);
      assert.ok((await hub.logs()).includes('hub: a dictation setting was not saved: the status is not read yet'));
      assert.equal(await hub.statusText(), 'Dictation is off');
      assert.equal(await hub.page.evaluate(() => document.querySelector('.hub-panel .hub-page.old')), null, 'the page is drawn again');
    });
  });

  test('after the status is read, setPrefs sends the whole prefs record and redraws the line', async () => {
    await withHub({ flow_status: { ...readyStatus(), prefs: { ...readyStatus().prefs, enabled: false } } }, async (hub) => {
      await hub.page.evaluate(() => window.__hub.ctx.setPrefs((p) => (p.enabled = true)));
      const sent = await hub.commands('flow_set_prefs');
      assert.equal(sent.length, 1);
      assert.equal(sent[0].prefs.enabled, true);
      assert.equal(sent[0].prefs.key, 'right_alt');
      assert.equal(await hub.statusText(), 'Ready · hold Right Alt');
    });
  });
});

describe('General page', () => {
  const monitors = [
    { key: 'at:0,0|DP-1|2560x1440', label: 'DP-1 (2560×1440)' },
    { key: 'at:2560,0|HDMI-1|1920x1080', label: 'HDMI-1 (1920×1080)' },
  ];

  test('auto-close: 3 saves 5, empty saves 15, 400 saves 120, 42 saves 42', async () => {
    await withHub({ start_page: 'general', list_monitors: monitors }, async (hub) => {
      for (const [typed, stored] of [['3', 5], ['', 15], ['400', 120], ['42', 42]]) {
        await hub.page.fill('[data-setting="autoCloseInterval"]', typed);
        await hub.page.dispatchEvent('[data-setting="autoCloseInterval"]', 'change');
        const saved = await hub.commands('save_settings');
        assert.equal(saved.at(-1).settings.autoCloseInterval, stored, `typed "${typed}"`);
      }
    });
  });

  test('a monitor that moved is still selected by its name and size', async () => {
    const cases = [
      ['at:2560,0|HDMI-1|1920x1080', 'at:2560,0|HDMI-1|1920x1080'],
      ['at:-1920,0|HDMI-1|1920x1080', 'at:2560,0|HDMI-1|1920x1080'],
      ['cursor', 'cursor'],
      ['', 'primary'],
    ];
    for (const [setting, shown] of cases) {
      await withHub({ start_page: 'general', list_monitors: monitors, boot: { settings: { screen: setting } } }, async (hub) => {
        assert.equal(await hub.page.inputValue('[data-setting="screen"]'), shown, `setting "${setting}"`);
      });
    }
  });

  test('a switch saves the whole settings copy, laid over by "settings-changed"', async () => {
    await withHub({ start_page: 'general', boot: { settings: { autoCloseInterval: 30 } } }, async (hub) => {
      await hub.app.emit('settings-changed', { showClock: true, model: 'x' });
      await hub.page.evaluate(() => document.querySelectorAll('.hub-panel .hub-switch')[1].click());
      const saved = (await hub.commands('save_settings')).at(-1).settings;
      assert.equal(saved.openOnHover, true);
      assert.equal(saved.showClock, true);
      assert.equal(saved.model, 'x');
      assert.equal(saved.autoCloseInterval, 30);
      assert.equal(saved.soundEnabled, true, 'page defaults fill what boot left out');
    });
  });
});

describe('fonts', () => {
  test('the four fonts of the style sheet load from /fonts/', async () => {
    await withHub({}, async (hub) => {
      const loaded = await hub.page.evaluate(async () => {
        const faces = ['400 13px Nunito', '700 13px Nunito', '800 13px Nunito', '600 13px Fredoka'];
        const found = [];
        for (const face of faces) found.push((await document.fonts.load(face)).length);
        return { found, status: [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`).sort() };
      });
      assert.deepEqual(loaded.found, [1, 1, 1, 1]);
      assert.deepEqual(loaded.status, ['Fredoka 600 loaded', 'Nunito 400 loaded', 'Nunito 700 loaded', 'Nunito 800 loaded']);
    });
  });
});

describe('decorations', () => {
  test('nothing is drawn while the hub window is hidden; showing it starts the loop', async () => {
    await withHub({ hub_shown: false }, async (hub) => {
      const frames = () => hub.page.evaluate(async () => (await import('/hub/decor.js')).decorLoop.frames);
      await hub.page.clock.runFor(1000);
      assert.equal(await frames(), 0);
      await hub.app.emit('hub-visible', true);
      await hub.page.clock.runFor(1000);
      const drawn = await frames();
      assert.ok(drawn > 0, 'frames once shown');
      await hub.app.emit('hub-visible', false);
      await hub.page.clock.runFor(100);
      const stopped = await frames();
      await hub.page.clock.runFor(1000);
      assert.equal(await frames(), stopped);
    });
  });

  test('a figure is painted again only when its picture changes; a canvas left alone shows what a full drawing of that moment shows', async () => {
    await withHub({}, async (hub) => {
      await installWholeDrawingCheck(hub.page);
      await hub.page.evaluate(async () => {
        const { decorLoop } = await import('/hub/decor.js');
        const figures = [...decorLoop.items].filter((item) => item.canvas.matches('.hub-mascot, .hub-hero-troupe'));
        window.__decor = { figures: figures.length, mismatches: [], steps: {}, paints: {} };
        for (const item of figures) {
          const name = item.canvas.className;
          const shown = item.canvas.getContext('2d');
          const clear = shown.clearRect.bind(shown);
          shown.clearRect = (...area) => {
            window.__decor.paints[name] = (window.__decor.paints[name] ?? 0) + 1;
            clear(...area);
          };
          const draw = item.draw;
          // After each of the loop's drawings that left the canvas as it was, the same moment drawn
          // whole on a blank canvas.
          item.draw = (ctx, w, h, dt, t, box, fresh) => {
            window.__decor.steps[name] = (window.__decor.steps[name] ?? 0) + 1;
            const paintsBefore = window.__decor.paints[name];
            const pace = draw(ctx, w, h, dt, t, box, fresh);
            if (window.__decor.paints[name] !== paintsBefore) return pace;
            window.__decor.kept = (window.__decor.kept ?? 0) + 1;
            const differ = window.__bytesOffFromWhole(item, draw, w, h, t, box);
            if (differ) window.__decor.mismatches.push(`${name} at ${Math.round(t * 1000)} ms: ${differ} bytes`);
            return pace;
          };
        }
      });
      await hub.app.emit('hub-visible', true);
      for (let ms = 0; ms < 20_000; ms += 500) await hub.page.clock.runFor(500);
      const decor = await hub.page.evaluate(() => window.__decor);
      assert.ok(decor.figures >= 2, `the brand and the troupe: ${decor.figures}`);
      assert.ok(decor.kept > 0, 'drawings that left a canvas alone');
      assert.deepEqual(decor.mismatches, []);
      // The sidebar's mascot rests between blinks, so most of its drawings leave its canvas alone.
      const steps = decor.steps['hub-mascot'];
      const paints = decor.paints['hub-mascot'] ?? 0;
      assert.ok(steps >= 50, `the brand was stepped: ${steps}`);
      assert.ok(paints < steps / 2, `the brand painted ${paints} times in ${steps} drawings`);
      assert.ok(decor.paints['hub-hero-troupe'] > 0, 'the troupe painted');
    });
  });

  test('a troupe repaints only the part its changed members may have covered, before and now, and shows after every drawing what a whole drawing of that moment shows', async () => {
    // The pointer away, and over the hero for the first 10 s (the members look at it); and the
    // settings page's troupe, whose sleeper breathes out a rising "z" every 1.3 s.
    for (const [pointer, page] of [[null, 'dictation'], ['over', 'dictation'], [null, 'flowsettings']]) {
      await withHub({ start_page: page }, async (hub) => {
        await installWholeDrawingCheck(hub.page);
        await hub.page.evaluate(async () => {
          const { decorLoop } = await import('/hub/decor.js');
          const item = [...decorLoop.items].find((one) => one.canvas.matches('.hub-hero-troupe'));
          const shown = item.canvas.getContext('2d');
          window.__troupe = { drawings: 0, painted: 0, whole: 0, mismatches: [] };
          const clear = shown.clearRect.bind(shown);
          shown.clearRect = (x, y, w, h) => {
            window.__troupe.painted += w * h;
            window.__troupe.whole += item.canvas.width * item.canvas.height;
            clear(x, y, w, h);
          };
          const draw = item.draw;
          item.draw = (ctx, w, h, dt, t, box, fresh) => {
            // The page's clock runs on while the test reads pixels: the engines see one moment.
            const moment = performance.now();
            const clock = performance.now;
            performance.now = () => moment;
            const pace = draw(ctx, w, h, dt, t, box, fresh);
            window.__troupe.drawings += 1;
            const differ = window.__bytesOffFromWhole(item, draw, w, h, t, box);
            if (differ) window.__troupe.mismatches.push(`at ${Math.round(t * 1000)} ms: ${differ} bytes`);
            performance.now = clock;
            return pace;
          };
        });
        if (pointer) {
          const at = await hub.page.evaluate(() => {
            const r = document.querySelector('.hub-hero-troupe').getBoundingClientRect();
            return { x: r.left + r.width / 2, y: r.top + 20 };
          });
          await hub.page.mouse.move(at.x, at.y);
        }
        await hub.app.emit('hub-visible', true);
        for (let ms = 0; ms < 20_000; ms += 500) {
          await hub.page.clock.runFor(500);
          if (pointer && ms === 10_000) await hub.page.mouse.move(5, 700);
        }
        const troupe = await hub.page.evaluate(() => window.__troupe);
        assert.deepEqual(troupe.mismatches, [], `${page}, pointer ${pointer}`);
        assert.ok(troupe.drawings >= 60, `drawings: ${troupe.drawings}`);
        // The members fill the bottom of the canvas: its repaints cover less than all of it.
        assert.ok(troupe.painted < 0.9 * troupe.whole, `${page}, pointer ${pointer}: repainted ${troupe.painted} of ${troupe.whole} pixels`);
      });
    }
  });
});
