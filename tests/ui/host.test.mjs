// The page-to-host forwarding that page tests use to reach a real dispatcher, against a stand-in host.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openApp } from './support/browser.mjs';
import { forwardHostEvents, startHostDispatcher } from './support/host-dispatcher.mjs';

const standIn = path.join(path.dirname(fileURLToPath(import.meta.url)), 'support/stand-in-host.mjs');
let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('page commands reach the host with the window label; answers, errors and events come back', async () => {
  const host = startHostDispatcher(process.execPath, [standIn]);
  const app = await openApp(browser, { label: 'settings', dispatch: (cmd, args, label) => host.dispatch(cmd, args, label) });
  forwardHostEvents(host, app, 'settings');
  try {
    const result = await app.page.evaluate(async () => {
      const { callStrict, listenEvent } = await import('/engine.js');
      const events = [];
      await listenEvent('settings-changed', (p) => events.push(p));
      const echo = await callStrict('echo', { a: [1, 'b'] });
      const failed = await callStrict('fail', { text: 'invalid args `url` for command `open_url`' }).catch((e) => e.message);
      const [slow, fast] = await Promise.all([callStrict('slow'), callStrict('fast')]);
      await callStrict('emit', { event: 'settings-changed', window: '*', payload: { language: 'fr' } });
      await callStrict('emit', { event: 'settings-changed', window: 'island', payload: { language: 'de' } });
      await new Promise((r) => setTimeout(r, 100));
      return { echo, failed, slow, fast, events };
    });
    assert.deepEqual(result, {
      echo: { window: 'settings', args: { a: [1, 'b'] } },
      failed: 'invalid args `url` for command `open_url`',
      slow: 'slow',
      fast: 'fast',
      events: [{ language: 'fr' }],
    });
  } finally {
    await app.close();
    await host.stop();
  }
});
