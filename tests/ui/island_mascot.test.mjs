// The island's mascot in Chromium under a fake clock: hover and love, slaps into the confused
// view, the greeting kept while the pointer is in, the greeting's sparks, the wardrobe.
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


/** Opens a view after the greeting and waits for the mascot to settle; returns its centre in the window. */
async function openView(island, view) {
  await island.runTo(GREETING_ENDS_MS);
  await island.page.evaluate((v) => {
    const { controller, machine } = window.__island;
    controller.setPinned(true);
    controller.alert(v);
    machine.pinned = true;
  }, view);
  await island.run(1500);
  return mascotCentre(island);
}

const mascotCentre = (island) =>
  island.page.evaluate(() => {
    const canvas = document.querySelector('.island .bot');
    const box = canvas.getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2 + 20 };
  });

describe('hover and love', () => {
  test('two hovers within 6 s play "hover" once and never show love twice', async () => {
    await withIsland(browser, {}, async (island) => {
      const at = await openView(island, 'overview');
      await island.recordSounds();
      await island.cursor(at.x, at.y);
      await island.run(2000); // the love timer (1.9 s) fires
      assert.equal(await island.page.evaluate(() => window.__island.mascot.wantedEye()), 'heart', 'the love emote shows');
      await island.cursor(at.x + 200, at.y);
      await island.run(500);
      await island.cursor(at.x, at.y);
      await island.run(2500);
      assert.deepEqual((await island.played()).filter((s) => s === 'hover' || s === 'love'), ['hover', 'love']);
      // More than 6 s after the love, a new hover counts again.
      await island.cursor(at.x + 200, at.y);
      await island.run(4000);
      await island.cursor(at.x, at.y);
      await island.run(2000);
      assert.deepEqual((await island.played()).filter((s) => s === 'hover' || s === 'love'), ['hover', 'love', 'hover', 'love']);
    });
  });

  test('leaving before 1.9 s cancels the love', async () => {
    await withIsland(browser, {}, async (island) => {
      const at = await openView(island, 'overview');
      await island.recordSounds();
      await island.cursor(at.x, at.y);
      await island.run(1000);
      await island.cursor(at.x + 200, at.y);
      await island.run(3000);
      assert.deepEqual((await island.played()).filter((s) => s === 'hover' || s === 'love'), ['hover']);
    });
  });
});

describe('slaps', () => {
  test('three slaps open confused for 3.3 s, then the view that was open', async () => {
    await withIsland(browser, {}, async (island) => {
      const at = await openView(island, 'settings');
      await island.recordSounds();
      for (let i = 0; i < 3; i += 1) {
        await island.page.mouse.click(at.x, at.y);
        await island.run(300);
      }
      assert.equal(await island.view(), 'confused');
      const texts = await island.page.evaluate(() => document.querySelector('[data-view="confused"]').textContent);
      assert.match(texts, /Too many hits at once\./);
      assert.match(texts, /Give me a sec — back to work in three seconds\./);
      assert.equal(await island.page.evaluate(() => window.__island.store.stateOverride), 'dizzy');
      assert.ok((await island.played()).includes('dizzy'));
      await island.run(3300 - 300 - 100);
      assert.equal(await island.view(), 'confused');
      await island.run(200);
      assert.equal(await island.view(), 'settings');
      assert.equal(await island.page.evaluate(() => window.__island.store.stateOverride), null);
    });
  });

  test('a right press on the mascot toggles the wardrobe', async () => {
    await withIsland(browser, {}, async (island) => {
      const at = await openView(island, 'overview');
      await island.page.mouse.click(at.x, at.y, { button: 'right' });
      await island.run(100);
      assert.equal(await island.view(), 'wardrobe');
    });
  });
});

describe('greeting', () => {
  test('entering during the greeting keeps it until 10 s after entry', async () => {
    await withIsland(browser, {}, async (island) => {
      await island.runTo(1000);
      await island.cursor(360, 70);
      await island.run(9800);
      assert.equal(await island.state(), 'bravik');
      await island.run(400);
      assert.equal(await island.state(), 'petit');
    });
  });

  test('the sparks land at the same places on every start', async () => {
    const shots = [];
    for (let run = 0; run < 2; run += 1) {
      await withIsland(browser, {}, async (island) => {
        const frames = [];
        for (const ms of [1250, 2950]) {
          await island.runTo(ms);
          frames.push(
            await island.page.evaluate(() => {
              // Drawn now, at exactly this time since the start (the frames' own times vary).
              const canvas = document.querySelector('.greet-canvas');
              window.__island.controller.greeting.draw(canvas);
              const ctx = canvas.getContext('2d');
              const px = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
              // Gold spark pixels (#F4D774) in the top band above the card.
              const gold = [];
              for (let y = 0; y < 34; y += 1)
                for (let x = 0; x < canvas.width; x += 1) {
                  const i = (y * canvas.width + x) * 4;
                  if (px[i + 3] > 120 && px[i] > 200 && px[i + 1] > 170 && px[i + 2] < 160) gold.push(x + y * 10000);
                }
              return gold;
            }),
          );
        }
        shots.push(frames);
      });
    }
    assert.ok(shots[0][0].length > 10 && shots[0][1].length > 10, 'sparks show');
    assert.deepEqual(shots[1], shots[0]);
  });
});

describe('wardrobe', () => {
  test('a click saves mochiOutfit and plays "pop"; the mascot wears it', async () => {
    await withIsland(browser, {}, async (island) => {
      await openView(island, 'wardrobe');
      await island.recordSounds();
      await island.clearCalls();
      const crown = await island.page.locator('[data-outfit="crown"]').boundingBox();
      await island.page.mouse.move(crown.x + 14, crown.y + 14);
      await island.run(100);
      assert.equal(await island.page.evaluate(() => window.__island.store.wardrobePreview), 'crown');
      assert.equal(await island.page.evaluate(() => document.querySelector('.wardrobe-note').textContent), 'Crown');
      await island.page.mouse.click(crown.x + 14, crown.y + 14);
      await island.run(100);
      const saves = await island.commands('save_settings');
      assert.equal(saves.length, 1);
      assert.equal(saves[0].settings.mochiOutfit, 'crown');
      assert.ok((await island.played()).includes('pop'));
      assert.equal(await island.page.evaluate(() => window.__island.mascot.outfit), 'crown');
      assert.equal(await island.page.evaluate(() => document.querySelector('[data-outfit="crown"]').classList.contains('on')), true);
      // The same choice again saves nothing.
      await island.page.mouse.click(crown.x + 14, crown.y + 14);
      await island.run(100);
      assert.equal((await island.commands('save_settings')).length, 1);
    });
  });
});
