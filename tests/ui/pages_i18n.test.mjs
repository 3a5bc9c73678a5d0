// Translation and the island store in a real browser, under the pages' content-security policy.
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

describe('translation in the page', () => {
  test('Arabic turns the page right-to-left and picks the zero plural; other languages go back to ltr', async () => {
    const app = await openApp(browser);
    try {
      const result = await app.page.evaluate(async () => {
        const load = await import('/load.js');
        const ok = await load.loadAndSetLanguage('ar');
        const rtl = document.documentElement.dataset.dir;
        const lang = document.documentElement.lang;
        const zero = load.tPlural('{count} model', '{count} models', 0);
        const few = load.tPlural('{count} model', '{count} models', 3);
        await load.loadAndSetLanguage('de');
        return { ok, rtl, lang, zero, few, ltr: document.documentElement.dataset.dir };
      });
      assert.deepEqual(result, { ok: true, rtl: 'rtl', lang: 'ar', zero: 'لا توجد نماذج', few: '3 نماذج', ltr: 'ltr' });
    } finally {
      await app.close();
    }
  });

  test('a chunk that fails to load is logged through the native log and leaves the language', async () => {
    const app = await openApp(browser);
    try {
      await app.page.route('**/i18n/tr.js', (route) => route.abort());
      const result = await app.page.evaluate(async () => {
        const load = await import('/load.js');
        const ok = await load.loadAndSetLanguage('tr');
        return { ok, current: load.currentLanguage(), dir: document.documentElement.dataset.dir ?? null };
      });
      assert.deepEqual(result, { ok: false, current: 'en', dir: null });
      const logged = (await app.calls()).filter((c) => c.cmd === 'log_line');
      assert.equal(logged.length, 1);
      assert.match(logged[0].args.message, /^i18n: chunk tr failed: /);
      assert.ok(app.consoleLines.some((l) => l.text === 'i18n: could not load tr, staying in en'));
    } finally {
      await app.close();
    }
  });

  test('the element builder: classes, text, handlers, flags, skipped values and children', async () => {
    const app = await openApp(browser);
    try {
      const result = await app.page.evaluate(async () => {
        const { el, icon, clearKeepingHeight } = await import('/load.js');
        let clicks = 0;
        const node = el('button', { class: 'primary', onClick: () => (clicks += 1), disabled: false, hidden: null, 'data-x': 3, autofocus: true, style: 'color: red' },
          'a', null, false, el('b', { text: 'bold' }), 7, icon('M0 0h24', 16, { stroke: 2 }));
        node.click();
        const box = el('div', { style: 'height: 40px' }, el('p', null, 'x'));
        document.body.append(box);
        clearKeepingHeight(box);
        const kept = box.style.minHeight;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return {
          html: node.outerHTML.replace(/<svg.*<\/svg>/, '<svg/>'),
          svg: [node.querySelector('svg').getAttribute('width'), node.querySelector('path').getAttribute('stroke-width')],
          clicks, kept, after: box.style.minHeight, children: box.childElementCount,
        };
      });
      assert.equal(result.html, '<button class="primary" data-x="3" autofocus="" style="color: red">a<b>bold</b>7<svg/></button>');
      assert.deepEqual(result.svg, ['16', '2']);
      assert.deepEqual([result.clicks, result.kept, result.after, result.children], [1, '40px', '', 0]);
    } finally {
      await app.close();
    }
  });

  test('live texts follow the language unless the page rewrote them', async () => {
    const app = await openApp(browser);
    try {
      const result = await app.page.evaluate(async () => {
        const { el, liveText, loadAndSetLanguage } = await import('/load.js');
        const kept = el('span', { title: liveText('Open the chat') }, liveText('Wardrobe'));
        const rewritten = el('span', null, liveText('Wardrobe'));
        document.body.append(kept, rewritten);
        rewritten.firstChild.textContent = 'My own text';
        await loadAndSetLanguage('fr');
        const french = [kept.textContent, kept.getAttribute('title'), rewritten.textContent];
        await loadAndSetLanguage('en');
        return { french, english: [kept.textContent, rewritten.textContent] };
      });
      assert.deepEqual(result.french, ['Garde-robe', 'Ouvrir le chat', 'My own text']);
      assert.deepEqual(result.english, ['Wardrobe', 'My own text']);
    } finally {
      await app.close();
    }
  });
});

describe('island store in the page', () => {
  test('a pill\'s diffs are gone an hour after the last one arrived', async () => {
    const app = await openApp(browser);
    try {
      await app.page.clock.install();
      await app.page.evaluate(async () => {
        const { UiStore } = await import('/shortcuts.js');
        window.__store = new UiStore('linux');
        window.__store.appendSessionDiff('integration_claude', { file: 'a.ts' });
      });
      await app.page.clock.runFor(59 * 60 * 1000);
      await app.page.evaluate(() => window.__store.appendSessionDiff('integration_claude', { file: 'b.ts' }));
      await app.page.clock.runFor(59 * 60 * 1000);
      assert.equal(await app.page.evaluate(() => window.__store.sessionDiffs.integration_claude?.length), 2);
      await app.page.clock.runFor(2 * 60 * 1000);
      assert.equal(await app.page.evaluate(() => window.__store.sessionDiffs.integration_claude), undefined);
    } finally {
      await app.close();
    }
  });
});
