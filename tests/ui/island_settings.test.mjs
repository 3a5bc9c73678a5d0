// The island's settings view (the header's gear) in Chromium: each row's pieces stand apart, the
// status badges show their dots, and the timer icon is drawn, not a character a desktop without
// an emoji font shows as a box. In English and in Arabic (the rows then run right to left).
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

describe('island settings', () => {
  test('rows with their pieces apart, badge dots and a drawn timer icon, in both directions', async () => {
    await withIsland(browser, { settings: { language: 'en', hooksInstalled: true } }, async (island) => {
      const { page } = island;
      await island.run(GREETING_ENDS_MS + 500);
      for (const language of ['en', 'ar']) {
        await island.emit('settings-changed', { language, hooksInstalled: true });
        await island.until((lang) => document.documentElement.lang === lang, `${language} not applied`, language);
        await page.evaluate(() => window.__island.controller.setView('settings'));
        await island.run(1000);
        const found = await page.evaluate(() => {
          const rows = [...document.querySelectorAll('.view-settings .settings-row')];
          const boxes = rows.map((row) => [...row.children].map((child) => child.getBoundingClientRect()));
          const dots = [...document.querySelectorAll('.view-settings .badge-dot')].map((dot) => {
            const box = dot.getBoundingClientRect();
            return { width: box.width, height: box.height, colour: getComputedStyle(dot).backgroundColor };
          });
          const timer = document.querySelector('.view-settings .timer-icon');
          return { boxes, dots, timerText: timer?.textContent ?? null, timerPath: timer?.querySelector('svg path')?.getAttribute('d') ?? null };
        });
        assert.equal(found.boxes.length, 3, `${language}: three rows`);
        for (const [r, row] of found.boxes.entries()) {
          const ordered = [...row].sort((a, b) => a.left - b.left);
          for (let i = 1; i < ordered.length; i++)
            assert.ok(ordered[i].left - ordered[i - 1].right >= 4, `${language}: row ${r + 1}, pieces ${i} and ${i + 1} touch (${JSON.stringify(ordered.map((b) => [b.left, b.right]))})`);
        }
        assert.deepEqual(
          found.dots.map((d) => [d.width >= 6 && d.height >= 6, d.colour]),
          [
            [true, 'rgb(34, 197, 94)'],
            [true, 'rgb(244, 80, 94)'],
          ],
          `${language}: badge dots ${JSON.stringify(found.dots)}`,
        );
        assert.ok(found.timerText === '' && /^M[\d.]/.test(found.timerPath ?? ''), `${language}: the timer icon is ${JSON.stringify(found.timerText)}, drawn as ${found.timerPath}`);
      }
    });
  });
});
