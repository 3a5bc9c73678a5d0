// The update offer and the what's-new tour: version order, when an update waits (the 24-hour
// "Later"), the tour's decision in node; in Chromium, an update from 0.5.8 to 0.5.9 shows the tour
// once, and an "announce" offer while a card is pending shows nothing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { compareVersions, tourDecision, updateWaits } from '../../ui/island/update.js';
import { RELEASES, localized, releaseFor } from '../../ui/island/release-notes.js';
import { RELEASE_TEXTS } from '../../ui/island/release-notes-i18n.js';
import { languageList } from '../../ui/load.js';
import { launchBrowser } from './support/browser.mjs';
import { GREETING_ENDS_MS, withIsland } from './support/island-page.mjs';

describe('update rules', () => {
  test('versions compare part by part; missing and non-numeric parts are 0', () => {
    const cases = [
      ['0.5.9', '0.5.8', 1],
      ['0.5.10', '0.5.9', 1],
      ['0.6', '0.6.0', 0],
      ['1.x.2', '1.0.2', 0],
      ['0.5.8', '0.5.9', -1],
    ];
    for (const [a, b, expected] of cases) assert.equal(compareVersions(a, b), expected, `${a} vs ${b}`);
  });

  test('an update waits unless asked, refused, busy or put off within 24 hours for that version', () => {
    const status = { consent: true, latest: { version: '0.6.0' }, phase: { kind: 'idle' } };
    const now = 1_000_000_000;
    const later = { version: '0.6.0', at: now - 3600_000 };
    assert.equal(updateWaits(status, { now }), true);
    assert.equal(updateWaits(status, { later, now }), false);
    assert.equal(updateWaits(status, { later, now: later.at + 24 * 3600_000 }), true);
    assert.equal(updateWaits({ ...status, latest: { version: '0.6.1' } }, { later, now }), true);
    assert.equal(updateWaits({ ...status, consent: null }, { now }), false);
    assert.equal(updateWaits({ ...status, phase: { kind: 'downloading' } }, { now }), false);
    assert.equal(updateWaits(status, { asking: true, now }), false);
  });

  test("the tour's decision, and the release notes", () => {
    assert.deepEqual(tourDecision({ stored: null, current: '0.5.9', usedBefore: false, hasEntry: true }), { show: false, store: true });
    assert.deepEqual(tourDecision({ stored: null, current: '0.5.9', usedBefore: true, hasEntry: true }), { show: true, store: true });
    assert.deepEqual(tourDecision({ stored: '0.5.8', current: '0.5.9', usedBefore: false, hasEntry: true }), { show: true, store: true });
    assert.deepEqual(tourDecision({ stored: '0.5.9', current: '0.5.8', usedBefore: true, hasEntry: true }), { show: false, store: true });
    assert.deepEqual(tourDecision({ stored: '0.5.8', current: '0.6.0', usedBefore: true, hasEntry: false }), { show: false, store: true });
    assert.equal(RELEASES.reduce((n, r) => n + r.items.length, 0), 22);
    assert.equal(releaseFor('0.5.9').items[0].title.en, 'Add a VPS from the iPhone');
    assert.equal(releaseFor('0.6.0'), null);
  });

  test('every release note has a title and a detail in all twelve interface languages', () => {
    const items = RELEASES.flatMap((r) => r.items);
    const others = languageList.map((l) => l.code).filter((code) => code !== 'en');
    assert.deepEqual(Object.keys(RELEASE_TEXTS).sort(), [...others].sort());
    for (const code of others) {
      assert.equal(RELEASE_TEXTS[code].length, items.length, code);
      for (const entry of items) {
        for (const text of [localized(entry.title, code), localized(entry.detail, code)]) {
          assert.ok(text && text !== entry.title.en && text !== entry.detail.en, `${code}: ${entry.title.en}`);
        }
      }
    }
    // Matched item by item: the 0.5.1 languages note names the two languages in each.
    const languagesNote = releaseFor('0.5.1').items.find((entry) => entry.icon === 'languages');
    assert.equal(localized(languagesNote.title, 'de'), 'Deutsch und Türkisch');
    assert.equal(localized(languagesNote.title, 'tr'), 'Almanca ve Türkçe');
    assert.equal(localized(languagesNote.title, 'xx'), 'German and Turkish');
  });
});

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const TOUR_WAIT_MS = 8000 + 3000 + 500;

describe('update and tour pages', () => {
  test('0.5.8 to 0.5.9 shows the tour once; announce with a card pending shows nothing', async () => {
    const status = { consent: true, current: '0.5.9', latest: { version: '0.6.0', headline: 'Faster' }, canInstall: false, phase: { kind: 'idle' }, check: 'done', platform: 'linux' };
    const answers = { update_status: () => status, recap_history: () => ({ turns: [], decisions: [] }), flow_stats: () => ({ all: { words: 1200, minutesSaved: 30 } }), notes_state: () => ({ notes: [] }) };
    const beforeOpen = (page) => page.addInitScript(() => localStorage.setItem('bravik.whatsNew.lastVersion', '0.5.8'));
    await withIsland(browser, { answers, beforeOpen }, async (island) => {
      const { page } = island;
      await island.runTo(TOUR_WAIT_MS);
      // The tour waits for the usage answers before it sets its timer: on a loaded machine they come
      // after the clock got here, so keep the clock moving until the tour shows.
      const tourShown = () => page.evaluate(() => window.__island.store.view === 'whatsNew' && window.__island.store.mode === 'expanded');
      for (let step = 0; step < 60 && !(await tourShown()); step += 1) await island.run(500);
      assert.ok(await tourShown(), 'the tour never showed');
      await island.run(400);
      const text = await page.locator('[data-view=whatsNew]').innerText();
      assert.match(text, /You're on Nubix 0\.5\.9/);
      assert.match(text, /Add a VPS from the iPhone/);
      const drawn = await page.locator('[data-view=whatsNew] .tour-item').evaluateAll((items) => items.map((item) => [item.dataset.icon, item.querySelector('svg path')?.getAttribute('d')?.length > 0]));
      assert.deepEqual(drawn, [['phone', true], ['bolt', true], ['bell', true]]);
      assert.equal(await page.evaluate(() => localStorage.getItem('bravik.whatsNew.lastVersion')), '0.5.9');
      await page.getByRole('button', { name: 'Next' }).click();
      await island.run(100);
      assert.match(await page.locator('[data-view=whatsNew]').innerText(), /1,200 words dictated/);
      await page.getByRole('button', { name: 'OK' }).click();
      await island.run(1000);
      // A second launch in the same run does nothing.
      await page.evaluate(() => window.__island.hooks.whatsNew());
      await island.run(9000);
      assert.notEqual(await island.mode(), 'expanded');

      // The tray hint is on: an update waits and the island is idle.
      assert.deepEqual((await island.commands('tray_update_hint')).at(-1), { on: true });

      // "announce" while a card is pending: nothing.
      await page.evaluate(() => window.__island.store.beginApproval({ requestId: 'r1', pillId: 'integration_claude', tool: 'Bash', command: 'Bash · ls' }));
      await island.clearCalls();
      await island.emit('update-offer', 'announce');
      await island.run(300);
      assert.deepEqual(await island.commands('update_shown'), []);
      assert.notEqual(await island.view(), 'update');

      // Without the card, "announce" opens the offer; "Later" puts it off.
      await page.evaluate(() => {
        window.__island.store.endApproval();
        window.__island.controller.collapse();
      });
      await island.run(1000);
      await island.emit('update-offer', 'announce');
      await island.run(400);
      assert.equal(await island.view(), 'update');
      assert.deepEqual(await island.commands('update_shown'), [{ kind: 'announce' }]);
      assert.equal(await page.locator('[data-view=update] .update-title').textContent(), 'Nubix 0.6.0 is out');
      assert.equal(await page.locator('[data-view=update] .update-detail').textContent(), 'Faster  ·  You have 0.5.9');
      await page.getByRole('button', { name: 'Later' }).click();
      await island.run(100);
      assert.equal((await island.commands('update_later')).length, 1);
      assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('bravik.update.later'))).version, '0.6.0');
      assert.deepEqual((await island.commands('tray_update_hint')).at(-1), { on: false });

      // Every release-note icon draws its own non-empty line drawing; an unknown name draws the sparkles.
      const names = ['update', 'languages', 'terminal', 'checklist', 'bell', 'chat', 'mic', 'phone', 'shield', 'sparkles', 'bolt', 'puzzle', 'paint', 'eye', 'keyboard', 'heart', 'clock', 'download', 'bug', 'no-such-icon'];
      const inked = await page.evaluate(async (list) => {
        const { releaseIcon } = await import('/island/icons.js');
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 24;
        const ctx = canvas.getContext('2d');
        return list.map((name) => {
          ctx.clearRect(0, 0, 24, 24);
          ctx.lineWidth = 1.7;
          ctx.stroke(new Path2D(releaseIcon(name)));
          const alpha = ctx.getImageData(0, 0, 24, 24).data.filter((_, i) => i % 4 === 3);
          return { name, count: alpha.filter((a) => a > 0).length, print: alpha.join(',') };
        });
      }, names);
      for (const { name, count } of inked) assert.ok(count > 20, `${name} draws ${count} pixels`);
      const prints = new Map(inked.map(({ name, print }) => [name, print]));
      assert.equal(prints.get('no-such-icon'), prints.get('sparkles'));
      assert.equal(new Set(names.slice(0, -1).map((name) => prints.get(name))).size, names.length - 1);
    });
  });
});
