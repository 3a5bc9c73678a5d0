// Dropping a file on the island in Chromium on the page clock: the drag opens the drop zone, leaving
// and coming back does not restart it, the dropped file is swallowed and uploaded (the bar completes
// 3.7 s after the drop, `choose` shows at 4.7 s), the choice's hit areas on the layer act only once it is
// more than half visible and open the chat with the inbox copy, and a refused folder shows its error in the
// note view, then the default view 2.4 s later. Before the drop the mascot locks on a slow pointer and lets
// go of it; after it the file goes into the mouth in slices with its sparkles.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { progressCurve, sequenceTimes } from '../../ui/island/upload.js';
import { launchBrowser } from './support/browser.mjs';
import { GREETING_ENDS_MS, withIsland } from './support/island-page.mjs';

describe('upload sequence figures', () => {
  test('the progress curve and the moments of a 2.4 s upload', () => {
    assert.deepEqual([0, 0.4, 0.85, 1].map((f) => Math.round(progressCurve(f) * 100) / 100), [0, 0.6, 0.92, 1]);
    for (let f = 0; f < 1; f += 0.05) assert.ok(progressCurve(f + 0.05) >= progressCurve(f));
    const times = sequenceTimes(2.4);
    const afterDrop = (t) => Math.round((t - 1.95) * 100) / 100;
    assert.deepEqual([afterDrop(times.progressEnd), afterDrop(times.choiceIn), afterDrop(times.choose)], [3.7, 4.1, 4.7]);
  });
});

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/** A drag event carrying a file, dispatched on the page (the shell itself reports only the drop). */
const pageDrag = (page, type) =>
  page.evaluate((t) => {
    const data = new DataTransfer();
    data.items.add(new File(['x'], 'notes.txt', { type: 'text/plain' }));
    document.body.dispatchEvent(new DragEvent(t, { dataTransfer: data, bubbles: true, cancelable: true }));
  }, type);

// The choice's hit areas on the 640 x 176 layer, clicked at their centres.
const ASK = { x: 114 + 84, y: 113 + 13 };
const CANCEL = { x: 290 + 60, y: 113 + 13 };

/** The layer's canvas origin in the page. */
const layerOrigin = (page) =>
  page.evaluate(() => {
    const rect = document.querySelector('.upload-canvas').getBoundingClientRect();
    return { x: rect.left, y: rect.top };
  });

async function clickLayer(page, point) {
  const origin = await layerOrigin(page);
  await page.mouse.click(origin.x + point.x, origin.y + point.y);
}

describe('file drop', () => {
  test('drag, drop, upload, choice and a refused folder', async () => {
    const answers = {
      ingest_file: ({ path }) => {
        if (path.endsWith('folder')) throw new Error("Error: Folders can't be dropped yet.");
        return { name: 'notes (2).txt', path: '/home/u/.nubix/inbox/notes (2).txt', size: 12 };
      },
    };
    await withIsland(browser, { answers }, async (island) => {
      const { page } = island;
      await island.run(GREETING_ENDS_MS + 500);
      await pageDrag(page, 'dragenter');
      await island.run(100);
      assert.deepEqual([await island.mode(), await island.view()], ['expanded', 'upload']);
      const entry = await page.evaluate(() => window.__island.upload.entry);
      await pageDrag(page, 'dragleave');
      await island.run(300);
      await pageDrag(page, 'dragenter');
      await pageDrag(page, 'dragover');
      await island.run(100);
      assert.equal(await page.evaluate(() => window.__island.upload.entry), entry);

      await island.emit('file-drag', { type: 'drop', paths: ['/home/u/notes.txt'] });
      await island.run(50);
      assert.equal(await island.view(), 'uploading');
      assert.deepEqual(await island.commands('ingest_file'), [{ path: '/home/u/notes.txt' }]);
      assert.equal((await island.commands('chat_reset')).length, 1);
      const logs = (await island.commands('log_line')).map((l) => l.message).filter((m) => m.startsWith('drag'));
      assert.deepEqual(logs, ['drag enter 0 file(s)', 'drag leave 0 file(s)', 'drag enter 0 file(s)', 'drag drop 1 file(s)']);
      await island.run(3640);
      assert.equal(await page.evaluate(() => window.__island.upload.finished), false);
      await island.run(40);
      assert.equal(await page.evaluate(() => window.__island.upload.finished), true);
      // 4.2 s after the drop the choice is fading in, under half visible: its hit areas are not live yet.
      await island.run(480);
      await clickLayer(page, ASK);
      await clickLayer(page, CANCEL);
      assert.equal(await island.view(), 'uploading');
      await island.run(470);
      assert.equal(await island.view(), 'uploading');
      await island.run(40);
      assert.equal(await island.view(), 'choose');
      await island.run(300);
      await island.run(100);
      assert.match(await page.locator('[data-view=choose]').textContent(), /notes \(2\)\.txt is ready\./);
      // The layer still covers the views; the choice is made on it.
      await clickLayer(page, ASK);
      await island.run(300);
      assert.equal(await island.view(), 'prompt');
      assert.deepEqual(await page.evaluate(() => window.__island.store.promptContext), { kind: 'file', name: 'notes (2).txt', path: '/home/u/.nubix/inbox/notes (2).txt' });

      // A folder: the note view with the error, then the default view 2.4 s later.
      await island.emit('file-drag', { type: 'drop', paths: ['/home/u/folder'] });
      await island.run(50);
      assert.equal(await island.view(), 'note');
      assert.match(await page.locator('[data-view=note]').innerText(), /Folders can't be dropped yet\./);
      await island.run(2300);
      assert.equal(await island.view(), 'note');
      await island.run(200);
      assert.equal(await island.view(), await page.evaluate(() => window.__island.store.defaultView));
    });
  });
});

/** Counts of the layer's pure white pixels (the file's page), with their bounds, and of mint ones inside the zone's frame (the sparkles). */
const layerInk = (page) =>
  page.evaluate(() => {
    const canvas = document.querySelector('.upload-canvas');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const ink = { white: 0, mint: 0, box: null };
    for (let y = 0; y < canvas.height; y += 1) {
      for (let x = 0; x < canvas.width; x += 1) {
        const i = (y * canvas.width + x) * 4;
        const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
        const inFrame = x > 28 && x < 612 && y > 58 && y < 150;
        if (r >= 250 && g >= 250 && b >= 250) {
          ink.white += 1;
          const box = (ink.box ??= { left: x, right: x, top: y, bottom: y });
          box.left = Math.min(box.left, x);
          box.right = Math.max(box.right, x);
          box.top = Math.min(box.top, y);
          box.bottom = Math.max(box.bottom, y);
        } else if (inFrame && g > 150 && g > r + 60 && b > r + 30) ink.mint += 1;
      }
    }
    return ink;
  });

describe('the mascot before the drop, and the swallow', () => {
  test('locks on within 60 px of a slow pointer, lets go beyond 90 px; the file is sucked in with its sparkles; cancel; the plain choice', async () => {
    const answers = { ingest_file: ({ path }) => ({ name: 'a.txt', path: `/home/u/.nubix/inbox/${path.split('/').pop()}`, size: 1 }) };
    await withIsland(browser, { answers }, async (island) => {
      const { page } = island;
      await island.run(GREETING_ENDS_MS + 500);
      await pageDrag(page, 'dragenter');
      await island.run(100);
      assert.equal(await island.view(), 'upload');
      const origin = await layerOrigin(page);
      // The pointer in layer pixels; the mascot stands at y 104 and measures to the pointer's y + 14.
      const point = (x, y) => island.cursor(origin.x + x, origin.y + y);
      const follower = () => page.evaluate(() => ({ ...window.__island.upload.follower, pointer: undefined }));
      const aboveBy = (distance) => 104 - 14 - distance;

      await point(300, aboveBy(40));
      await island.run(800);
      let f = await follower();
      assert.equal(f.locked, true);
      assert.ok(Math.abs(f.x - 300) < 2, `mascot at ${f.x}`);
      assert.ok(Math.abs(f.mouth - 0.42) < 0.02, `mouth ${f.mouth}`);
      // Holds on up to 90 px, lets go beyond, and locks again only within 60 px.
      for (const [distance, locked] of [[80, true], [100, false], [80, false], [55, true]]) {
        await point(300, aboveBy(distance));
        await island.run(300);
        assert.equal((await follower()).locked, locked, `at ${distance} px`);
      }
      // A fast pointer close by does not catch it: 20 px each frame is over 1000 px/s.
      await point(300, aboveBy(120));
      await island.run(300);
      for (let i = 0; i < 30; i += 1) {
        await point(280 + (i % 2) * 40, aboveBy(20));
        await island.run(16);
        assert.equal((await follower()).locked, false, `fast move ${i}`);
      }

      // The dragged file follows the pointer 14 px below it.
      await point(420, aboveBy(70));
      await island.run(200);
      const dragged = await layerInk(page);
      assert.ok(dragged.white > 400, `file pixels ${dragged.white}`);
      assert.ok(Math.abs((dragged.box.left + dragged.box.right) / 2 - 420) <= 2 && Math.abs((dragged.box.top + dragged.box.bottom) / 2 - (aboveBy(70) + 14)) <= 2, JSON.stringify(dragged.box));
      assert.equal(dragged.mint, 0);

      // 0.23 s after the drop the file is going into the mouth in slices, the four sparkles flying with it.
      await island.emit('file-drag', { type: 'drop', paths: ['/home/u/a.txt'] });
      await island.run(230);
      const sucking = await layerInk(page);
      assert.ok(sucking.white > 50 && sucking.white < dragged.white, `sucked file pixels ${sucking.white}`);
      assert.ok(sucking.mint > 20, `sparkle pixels ${sucking.mint}`);
      await island.run(400);
      const swallowed = await layerInk(page);
      assert.deepEqual([swallowed.white, swallowed.mint], [0, 0]);
      await island.run(1800);

      // Cancel, once live, forgets the file and shows the default view.
      await island.run(2100);
      assert.equal(await island.view(), 'uploading');
      await clickLayer(page, CANCEL);
      await island.run(100);
      assert.equal(await island.view(), await page.evaluate(() => window.__island.store.defaultView));
      assert.deepEqual(await page.evaluate(() => [window.__island.store.droppedFile, window.__island.store.promptContext, window.__island.upload.active]), [null, null, false]);

      // Without a running sequence `choose` is the plain view, whose buttons do the same.
      await page.evaluate(() => {
        window.__island.store.droppedFile = { name: 'b.txt', path: '/home/u/.nubix/inbox/b.txt' };
        window.__island.controller.setView('choose');
      });
      await island.run(300);
      assert.equal(await page.locator('.upload-layer').evaluate((layer) => getComputedStyle(layer).display), 'none');
      await page.getByRole('button', { name: 'Ask a question', exact: true }).click();
      await island.run(100);
      assert.equal(await island.view(), 'prompt');
      assert.deepEqual(await page.evaluate(() => window.__island.store.promptContext), { kind: 'file', name: 'b.txt', path: '/home/u/.nubix/inbox/b.txt' });
    });
  });
});
