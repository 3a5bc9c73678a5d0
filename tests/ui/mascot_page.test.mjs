// The mascot renderer drawing in Chromium: both looks, every state, emote, outfit and badge; the
// pictures themselves; recolouring and its cache; what a mini mascot leaves out.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openApp } from './support/browser.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/** Opens a blank page with the engine loaded and its pictures settled (or refused). */
async function enginePage({ refuse = [] } = {}) {
  const app = await openApp(browser, {
    shell: false,
    beforeOpen: async (page) => {
      for (const name of refuse) await page.route(`**/images/mascot-${name}.png`, (route) => route.fulfill({ status: 404, body: '' }));
    },
  });
  await app.page.evaluate(async () => {
    window.__engine = await import('/engine.js');
    await window.__engine.picturesSettled();
  });
  return app;
}

// Draws every state, emote, outfit, badge and particle kind, each into its own canvas, and
// returns the names of those that drew nothing.
function drawEverything() {
  const m = window.__engine;
  const states = ['idle', 'working', 'thinking', 'searching', 'approval', 'question', 'error', 'finished', 'ratelimit', 'sleeping', 'dizzy'];
  const emotes = ['love', 'surprised', 'proud', 'wink', 'yawn', 'happy', 'annoyed'];
  const outfits = ['partyHat', 'beanie', 'crown', 'sunglasses', 'roundGlasses', 'bow', 'scarf', 'witchHat', 'pumpkin', 'santaHat', 'bunnyEars'];
  const cases = [];
  for (const s of states) cases.push([`state ${s}`, (e) => e.setState(s)]);
  for (const s of states) cases.push([`mini ${s}`, (e) => e.setState(s), { isMini: true, bodyColor: '#3E86E0' }]);
  for (const em of emotes) cases.push([`emote ${em}`, (e) => e.triggerEmote(em)]);
  for (const o of outfits) {
    cases.push([`outfit ${o}`, (e) => e.setOutfit(o)]);
    cases.push([`outfit ${o} turned`, (e) => (e.setOutfit(o, false), (e.lookX = 1), (e.lookY = 0.6))]);
    cases.push([`outfit ${o} coloured`, (e) => (e.setOutfit(o, false), (e.bodyColor = '#8C73F2'))]);
  }
  cases.push(['update badge', (e) => e.setUpdateHint('#3B82F6')]);
  cases.push(['greeting wave', (e) => e.greet()]);
  cases.push(['mouth slot', (e) => (e.animateMorph(1), e.gulp())]);
  cases.push(['dancing', (e) => e.setDancing(true)]);
  cases.push(['hearing', (e) => (e.hearing = 0.6)]);
  for (const kind of ['heart', 'star', 'spark', 'sweat', 'z']) cases.push([`particles ${kind}`, (e) => e.emit(kind, 3)]);
  const empty = [];
  for (const [name, set, options = {}] of cases) {
    let now = 1000;
    const e = new m.MascotEngine({ now: () => now, random: () => 0.37, sounds: null, ...options });
    if (options.bodyColor) e.bodyColor = options.bodyColor;
    set(e);
    const canvas = document.createElement('canvas');
    canvas.width = 120;
    canvas.height = 140;
    const ctx = canvas.getContext('2d');
    let drawn = 0;
    for (let i = 0; i < 40; i += 1) {
      now += 16;
      e.update(0.016);
      ctx.clearRect(0, 0, 120, 140);
      ctx.save();
      e.applyDance(ctx, 100, 140);
      e.draw(ctx, 100, 140);
      ctx.restore();
    }
    const px = ctx.getImageData(0, 0, 120, 140).data;
    for (let i = 3; i < px.length; i += 4) if (px[i] > 0) drawn += 1;
    if (drawn < 500) empty.push(`${name} (${drawn})`);
  }
  // The wardrobe's previews, each outfit and the auto one.
  for (const o of ['auto', 'none', ...outfits]) {
    const canvas = document.createElement('canvas');
    canvas.width = 56;
    canvas.height = 56;
    const ctx = canvas.getContext('2d');
    m.drawOutfitThumbnail(ctx, 56, o, 'santaHat', 'AUTO');
    const px = ctx.getImageData(0, 0, 56, 56).data;
    let drawn = 0;
    for (let i = 3; i < px.length; i += 4) if (px[i] > 0) drawn += 1;
    if (drawn < 30) empty.push(`thumbnail ${o}`);
  }
  return { empty, bitmap: m.creamColours() !== null, cases: cases.length };
}

describe('drawing', () => {
  test('the picture look: every state, emote, outfit and badge draws without an exception', async () => {
    const app = await enginePage();
    const result = await app.page.evaluate(drawEverything);
    assert.equal(result.bitmap, true, 'the pictures loaded');
    assert.deepEqual(result.empty, []);
    assert.deepEqual(app.pageErrors.map(String), []);
    assert.deepEqual(app.consoleLines.filter((l) => l.text.startsWith('Nubix:')).map((l) => l.text), []);
    await app.close();
  });

  test('with the body picture refused the console says so and everything draws plain', async () => {
    const app = await enginePage({ refuse: ['body'] });
    const result = await app.page.evaluate(drawEverything);
    assert.equal(result.bitmap, false);
    assert.deepEqual(result.empty, []);
    assert.deepEqual(app.pageErrors.map(String), []);
    assert.ok(app.consoleLines.some((l) => l.text === 'Nubix: the body (drawing the plain body) picture did not load'));
    assert.equal(await app.page.evaluate(() => window.__engine.drawMascotPicture(document.createElement('canvas').getContext('2d'), 30)), false);
    await app.close();
  });

  test('without the beak the picture look stays and the console says so', async () => {
    const app = await enginePage({ refuse: ['beak'] });
    const result = await app.page.evaluate(drawEverything);
    assert.equal(result.bitmap, true);
    assert.deepEqual(result.empty, []);
    assert.ok(app.consoleLines.some((l) => l.text === 'Nubix: the beak (Nubix is drawn without it) picture did not load'));
    await app.close();
  });

  test('a mini mascot never shows an outfit or a badge glyph', async () => {
    const app = await enginePage();
    const result = await app.page.evaluate(() => {
      const m = window.__engine;
      const shot = (options, set) => {
        const e = new m.MascotEngine({ now: () => 5000, random: () => 0.5, sounds: null, ...options });
        e.bodyColor = '#1E2A3A';
        set(e);
        e.update(0);
        // The badge comes 100 ms after the change and grows over 280 ms.
        for (const at of [5600, 6200]) {
          e.now = () => at;
          e.update(0.6);
        }
        const canvas = document.createElement('canvas');
        canvas.width = 100;
        canvas.height = 100;
        const ctx = canvas.getContext('2d');
        e.draw(ctx, 100, 100);
        return ctx.getImageData(0, 0, 100, 100).data;
      };
      const same = (a, b) => a.every((v, i) => v === b[i]);
      // Pure white inside the badge's disc (0.72 R up and left of the body centre).
      const glyph = (px) => {
        const R = 30;
        const cx = 50 - 0.72 * R;
        const cy = 50 + 0.06 * R - 0.72 * R;
        let white = 0;
        for (let y = Math.floor(cy - 8); y <= cy + 8; y += 1)
          for (let x = Math.floor(cx - 8); x <= cx + 8; x += 1) {
            const i = (y * 100 + x) * 4;
            if (px[i] > 245 && px[i + 1] > 245 && px[i + 2] > 245 && px[i + 3] > 200) white += 1;
          }
        return white;
      };
      return {
        miniOutfitIgnored: same(shot({ isMini: true }, (e) => e.setOutfit('crown', false)), shot({ isMini: true }, () => {})),
        fullOutfitShown: !same(shot({}, (e) => e.setOutfit('crown', false)), shot({}, () => {})),
        fullGlyph: glyph(shot({}, (e) => e.setState('approval'))),
        miniGlyph: glyph(shot({ isMini: true }, (e) => e.setState('approval'))),
        miniQuestionGlyph: glyph(shot({ isMini: true }, (e) => e.setState('question'))),
      };
    });
    assert.equal(result.miniOutfitIgnored, true);
    assert.equal(result.fullOutfitShown, true);
    assert.ok(result.fullGlyph > 3, `the "!" shows on a full mascot (${result.fullGlyph})`);
    assert.equal(result.miniGlyph, 0);
    assert.equal(result.miniQuestionGlyph, 0);
    await app.close();
  });
});

describe('pictures', () => {
  test('the pictures have their sizes, transparent corners and a cream body', async () => {
    const app = await enginePage();
    const result = await app.page.evaluate(async () => {
      const load = (name) =>
        new Promise((resolve, reject) => {
          const image = new Image();
          image.onload = () => resolve(image);
          image.onerror = reject;
          image.src = `/images/mascot-${name}.png`;
        });
      const measure = (image) => {
        const canvas = document.createElement('canvas');
        canvas.width = image.naturalWidth;
        canvas.height = image.naturalHeight;
        const ctx = canvas.getContext('2d');
        ctx.drawImage(image, 0, 0);
        const { width: w, height: h } = canvas;
        const px = ctx.getImageData(0, 0, w, h).data;
        const alphaAt = (x, y) => px[(y * w + x) * 4 + 3];
        let sum = 0;
        let n = 0;
        for (let i = 0; i < px.length; i += 4) {
          if (px[i + 3] < 200) continue;
          sum += 0.3 * px[i] + 0.59 * px[i + 1] + 0.11 * px[i + 2];
          n += 1;
        }
        return { w, h, corners: [alphaAt(0, 0), alphaAt(w - 1, 0), alphaAt(0, h - 1), alphaAt(w - 1, h - 1)], luminance: sum / n };
      };
      return { body: measure(await load('body')), beak: measure(await load('beak')) };
    });
    assert.deepEqual([result.body.w, result.body.h], [627, 549]);
    assert.deepEqual([result.beak.w, result.beak.h], [112, 108]);
    assert.deepEqual(result.body.corners, [0, 0, 0, 0]);
    assert.deepEqual(result.beak.corners, [0, 0, 0, 0]);
    assert.ok(result.body.luminance >= 205 && result.body.luminance <= 250, `body luminance ${result.body.luminance}`);
    await app.close();
  });

  test('recolouring paints the body in the colour, keeps the default cream and caches 16 colours', async () => {
    const app = await enginePage();
    const result = await app.page.evaluate(() => {
      const m = window.__engine;
      const centre = (colour) => {
        const canvas = document.createElement('canvas');
        canvas.width = 200;
        canvas.height = 200;
        const ctx = canvas.getContext('2d');
        ctx.translate(100, 100);
        m.drawMascotPicture(ctx, 90, colour);
        // A point on the belly, away from the beak.
        return Array.from(ctx.getImageData(100, 150, 1, 1).data);
      };
      return { red: centre('#F4505E'), cream: centre(null), nearDefault: centre('#F5F6F8') };
    });
    const [r, g, b] = result.red;
    assert.ok(r > g + 40 && r > b + 30, `red body ${result.red}`);
    assert.deepEqual(result.nearDefault, result.cream, 'the default colour keeps the cream picture');
    const [cr, cg, cb] = result.cream;
    assert.ok(cr > 230 && cg > 210 && cb > 180 && cr >= cb, `cream ${result.cream}`);
    const caches = await app.page.evaluate(async () => {
      const { pictureCaches, recolouredBody } = await import('/mascot/pictures.js');
      pictureCaches.clear();
      const first = recolouredBody([0.2, 0.4, 0.6]);
      const again = recolouredBody([0.2, 0.4, 0.6]);
      for (let i = 0; i < 16; i += 1) recolouredBody([i / 20, 0.5, 0.5]);
      const afterMany = recolouredBody([0.2, 0.4, 0.6]);
      return { cachedHit: first === again, dropped: afterMany !== first, size: pictureCaches.recoloured.map.size };
    });
    assert.deepEqual(caches, { cachedHit: true, dropped: true, size: 16 });
    await app.close();
  });

  test('a mascot drawn again reuses its colours and gradients, and a new colour is drawn as a fresh mascot draws it', async () => {
    const app = await enginePage();
    const result = await app.page.evaluate(() => {
      const m = window.__engine;
      const make = (bodyColor) => {
        const engine = new m.MascotEngine({ now: () => 5000, random: () => 0.5, bodyColor, sounds: { play() {} } });
        engine.setOutfit('beanie', false);
        engine.update(0.016);
        return engine;
      };
      // A context that counts the gradients made and the pictures drawn through it.
      const recorded = () => {
        const canvas = document.createElement('canvas');
        canvas.width = 120;
        canvas.height = 120;
        const ctx = canvas.getContext('2d');
        const seen = { gradients: [], pictures: [] };
        const made = ctx.createLinearGradient.bind(ctx);
        ctx.createLinearGradient = (...args) => {
          const gradient = made(...args);
          const stops = [];
          const add = gradient.addColorStop.bind(gradient);
          gradient.addColorStop = (at, colour) => (stops.push(colour), add(at, colour));
          seen.gradients.push(stops);
          return gradient;
        };
        const drawImage = ctx.drawImage.bind(ctx);
        ctx.drawImage = (picture, ...rest) => (seen.pictures.push(picture), drawImage(picture, ...rest));
        const draw = (engine) => {
          seen.gradients = [];
          seen.pictures = [];
          ctx.setTransform(1, 0, 0, 1, 0, 0);
          ctx.clearRect(0, 0, 120, 120);
          engine.draw(ctx, 120, 120);
          return { gradients: seen.gradients, pictures: [...seen.pictures], pixels: Array.from(ctx.getImageData(0, 0, 120, 120).data) };
        };
        return draw;
      };
      const draw = recorded();
      const engine = make('#FB923C');
      const first = draw(engine);
      const again = draw(engine);
      engine.bodyColor = '#3B9EFF';
      const blue = draw(engine);
      const freshBlue = recorded()(make('#3B9EFF'));
      const rgb = [0.2, 0.6, 0.3];
      engine.bodyColor = rgb;
      const green = draw(engine);
      rgb[0] = 0.9;
      const changedInPlace = draw(engine);
      const freshChanged = recorded()(make([0.9, 0.6, 0.3]));
      const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
      return {
        firstGradients: first.gradients.length,
        againGradients: again.gradients.length,
        againSamePicture: again.pictures[0] === first.pictures[0],
        againSamePixels: same(again.pixels, first.pixels),
        blueNewPicture: blue.pictures[0] !== first.pictures[0],
        blueAsFresh: same(blue.pixels, freshBlue.pixels),
        blueWingStops: blue.gradients.map((stops) => stops.join(' ')),
        greenAsNoFresh: same(green.pixels, changedInPlace.pixels),
        changedAsFresh: same(changedInPlace.pixels, freshChanged.pixels),
      };
    });
    assert.ok(result.firstGradients >= 2, `the wing and the beanie make gradients (${result.firstGradients})`);
    assert.equal(result.againGradients, 0, 'the same mascot at rest makes no new gradient');
    assert.ok(result.againSamePicture && result.againSamePixels, 'and draws the same picture and pixels');
    assert.ok(result.blueNewPicture, 'a new body colour takes its own picture');
    assert.ok(result.blueWingStops.length >= 1, 'and its own wing gradient');
    assert.ok(result.blueAsFresh, 'drawn exactly as a new mascot of that colour');
    assert.ok(!result.greenAsNoFresh, 'a colour changed inside its array is seen');
    assert.ok(result.changedAsFresh, 'and drawn as a new mascot of the changed colour');
    await app.close();
  });
});
