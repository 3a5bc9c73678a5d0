// Dropping a file on the island in Chromium on the page clock: the drag opens the drop zone, leaving
// and coming back does not restart it, the dropped file is swallowed and uploaded (the bar completes
// 3.7 s after the drop, `choose` shows at 4.7 s), the choice opens the chat with the inbox copy, and a
// refused folder shows its error in the note view, then the default view 2.4 s later.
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
      if (process.env.SHOT) await page.screenshot({ path: '/tmp/i29-upload.png' });
      assert.equal(await page.evaluate(() => window.__island.upload.finished), false);
      await island.run(40);
      assert.equal(await page.evaluate(() => window.__island.upload.finished), true);
      await island.run(950);
      assert.equal(await island.view(), 'uploading');
      await island.run(40);
      assert.equal(await island.view(), 'choose');
      await island.run(300);
      if (process.env.SHOT) await page.screenshot({ path: '/tmp/i29-choose.png' });
      await island.run(100);
      assert.match(await page.locator('[data-view=choose]').textContent(), /notes \(2\)\.txt is ready\./);
      await page.getByRole('button', { name: 'Ask a question' }).click();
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
