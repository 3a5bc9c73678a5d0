// The island's chat view in Chromium on the page clock: the dropped file goes as context with the
// first question only, Ctrl+K is ignored while an answer is awaited, a streamed answer shows before
// the final one, and answers are Markdown built as nodes: markup stays text, only web links link,
// an unclosed fence keeps the rest as code. The same page answers the voice assistant's pill command.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { GREETING_ENDS_MS, withIsland } from './support/island-page.mjs';
import { TEXT_START } from '../../ui/island/status.js';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const ANSWER = [
  '# Findings',
  'Plain <img src=x onerror="window.__owned=1"> here, **bold _and italic_** and `code`.',
  '- one [a](javascript:window.__owned=2) item',
  '  1. nested [docs](https://example.com/docs)',
  '> quoted',
  '---',
  '```js',
  'const x = 1;',
  '# not a heading',
].join('\n');

describe('chat view', () => {
  test('context with the first question, Ctrl+K while busy, streaming, safe Markdown; voice answers', async () => {
    const pending = [];
    const answers = {
      chat_send: () => new Promise((resolve) => pending.push(resolve)),
      secret_present: () => true,
    };
    const settings = { activeIntegrations: ['integration_resend', 'integration_n8n', 'integration_github'] };
    await withIsland(browser, { answers, settings }, async (island) => {
      const { page } = island;
      await island.run(GREETING_ENDS_MS + 500);
      await page.evaluate(() => {
        const { store, controller } = window.__island;
        store.droppedFile = { name: 'notes.txt', path: '/home/u/.nubix/inbox/notes.txt' };
        store.promptContext = { kind: 'file', ...store.droppedFile };
        controller.alert('prompt');
      });
      await island.run(300);
      assert.equal(await page.locator('.chat-chip').innerText(), 'notes.txt');
      const input = page.locator('.chat-input');
      assert.equal(await input.getAttribute('placeholder'), 'Ask me anything…');

      await input.fill('What is in it?');
      await input.press('Enter');
      // The provider's key is looked up first, in real time.
      await island.until(() => window.__shellCalls.some((c) => c.cmd === 'chat_send'), 'the question not sent');
      await island.run(50);
      assert.deepEqual(await island.commands('chat_send'), [{ query: 'What is in it?', context: { kind: 'file', name: 'notes.txt', path: '/home/u/.nubix/inbox/notes.txt' } }]);
      assert.equal(await page.evaluate(() => window.__island.store.stateOverride), 'thinking');
      assert.equal(await page.locator('.chat-typing').count(), 1);

      // Ctrl+K while the answer is awaited changes nothing.
      await page.keyboard.press('Control+k');
      await island.run(50);
      assert.deepEqual(await island.commands('chat_reset'), []);
      assert.equal(await page.evaluate(() => window.__island.store.chatHistory.length), 1);

      // A streamed part replaces the typing dots; the final answer replaces the stream.
      await island.emit('chat-delta', 'Looking **now**');
      await island.run(50);
      assert.equal(await page.locator('.chat-typing').count(), 0);
      assert.equal(await page.locator('.chat-message.assistant strong').innerText(), 'now');
      pending.shift()({ text: ANSWER });
      await page.waitForFunction(() => window.__island.store.chatHistory.length === 2);
      await island.run(100);

      const reply = page.locator('.chat-message.assistant');
      assert.equal(await reply.count(), 1);
      assert.equal(await reply.locator('img, script, iframe, [onerror]').count(), 0);
      assert.ok((await reply.innerText()).includes('<img src=x onerror="window.__owned=1">'));
      assert.equal(await reply.locator('h1').innerText(), 'Findings');
      assert.equal(await reply.locator('strong em').innerText(), 'and italic');
      assert.equal(await reply.locator('p code').innerText(), 'code');
      const links = reply.locator('a');
      assert.equal(await links.count(), 1);
      assert.equal(await links.getAttribute('href'), 'https://example.com/docs');
      assert.deepEqual(await reply.locator('.md-marker').allInnerTexts(), ['•', '1.']);
      assert.equal(await reply.locator('.md-item').nth(1).evaluate((e) => e.style.paddingLeft), '12px');
      assert.match(await reply.locator('.md-item').first().innerText(), /one a item/);
      assert.equal(await reply.locator('blockquote').innerText(), 'quoted');
      assert.equal(await reply.locator('hr').count(), 1);
      assert.equal(await reply.locator('pre').innerText(), 'const x = 1;\n# not a heading');
      await links.click();
      assert.deepEqual(await island.commands('open_url'), [{ url: 'https://example.com/docs' }]);
      assert.equal(await page.evaluate(() => window.__owned ?? null), null);

      // The second question goes without the file; the chip stays while the file is dropped.
      await input.fill('And then?');
      await input.press('Enter');
      await island.until(() => window.__shellCalls.filter((c) => c.cmd === 'chat_send').length === 2, 'the second question not sent');
      await island.run(50);
      assert.deepEqual((await island.commands('chat_send'))[1], { query: 'And then?', context: null });
      assert.equal(await page.locator('.chat-chip').count(), 1);
      pending.shift()({ text: 'Done.' });
      await page.waitForFunction(() => window.__island.store.chatHistory.length === 4);
      await island.run(50);
      assert.equal(await input.getAttribute('placeholder'), 'Continue…');

      // After the answer Ctrl+K empties the chat.
      await input.focus();
      await page.keyboard.press('Control+k');
      await island.run(50);
      assert.equal((await island.commands('chat_reset')).length, 1);
      assert.equal(await page.locator('.chat-message').count(), 0);

      // The same page answers the voice assistant: a pill change is saved, an unknown name fails.
      await island.emit('voice-ask', { id: 7, kind: 'pills', input: { action: 'add', names: ['spot', 'zzz'] } });
      await island.emit('voice-ask', { id: 8, kind: 'state' });
      await island.run(50);
      const done = await island.commands('voice_done');
      assert.deepEqual(done.map((d) => d.id), [7, 8]);
      const pills = JSON.parse(done[0].text);
      assert.deepEqual([pills.done, pills.failed], [['Spotify'], ['zzz: unknown pill']]);
      assert.ok(pills.now.shown.includes('Spotify'));
      assert.ok((await island.commands('save_settings')).at(-1).settings.activeIntegrations.includes('integration_spotify'));
      assert.ok(JSON.parse(done[1].text).pills.shown.includes('Spotify'));
    });
  });
});

describe('chat without a key', () => {
  test('the question stays in its field and the notice links to the chat settings', async () => {
    const answers = { secret_present: () => false, chat_send: () => ({ text: 'never' }) };
    await withIsland(browser, { answers }, async (island) => {
      const { page } = island;
      await island.run(GREETING_ENDS_MS + 500);
      await page.evaluate(() => window.__island.controller.alert('prompt'));
      await island.run(300);
      const input = page.locator('.chat-input');
      await input.fill('Which model is best?');
      await input.press('Enter');
      await island.until(() => document.querySelector('.chat-notice:not([hidden]) .link-button') !== null, 'no notice');
      assert.equal(await island.view(), 'prompt');
      assert.equal(await input.inputValue(), 'Which model is best?');
      assert.equal(await input.isDisabled(), false);
      assert.deepEqual(await island.commands('chat_send'), []);
      assert.equal(await page.locator('.chat-message').count(), 0);
      assert.equal(await page.locator('.chat-notice').innerText(), 'No API key — add it in Settings. Open Settings');
      await page.locator('.chat-notice .link-button').click();
      assert.deepEqual(await island.commands('open_settings_window'), [{ page: 'chat' }]);
    });
  });

  test('the failure note stays clear of the mascot in every language', async () => {
    const { readFile } = await import('node:fs/promises');
    const { sourceDir } = await import('./support/browser.mjs');
    const text = 'API key missing. Open settings.';
    await withIsland(browser, { settings: { language: 'en' } }, async (island) => {
      const { page } = island;
      await island.run(GREETING_ENDS_MS + 500);
      for (const language of ['en', 'de', 'ar', 'bn', 'es', 'fr', 'hi', 'id', 'pt-BR', 'ru', 'tr', 'zh-Hans']) {
        const native = JSON.parse(await readFile(`${sourceDir}/app/foundation/i18n/${language}.json`, 'utf8'));
        const message = language === 'en' ? text : native.strings[text];
        assert.ok(message, `${language}: no translation`);
        await island.emit('settings-changed', { language });
        await island.until((lang) => document.documentElement.lang === lang, `${language} not applied`, language);
        await page.evaluate((note) => {
          window.__island.store.noteMessage = note;
          window.__island.controller.setView('note');
        }, message);
        await island.run(1000);
        const box = await page.evaluate(() => {
          const rect = (selector) => document.querySelector(selector).getBoundingClientRect();
          const title = document.querySelector('.view-note .title');
          return { title: rect('.view-note .title'), card: rect('.view-note'), clipped: title.scrollWidth > title.clientWidth };
        });
        // The mascot stands at the card's left end in either direction; the text column starts right of it.
        const start = box.title.left - box.card.left;
        assert.ok(start >= TEXT_START.note - 8, `${language}: the text starts under the mascot (${start} px from the card's edge)`);
        assert.ok(box.title.right <= box.card.right && box.title.bottom <= box.card.bottom && !box.clipped, `${language}: the text is cut`);
      }
    });
  });
});
