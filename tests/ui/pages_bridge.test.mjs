// The command and event bridge and file drops in a real browser, under the pages' content-security policy.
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

describe('outside the window shell', () => {
  test('strict wrappers reject, soft ones resolve null, subscriptions are no-ops', async () => {
    const app = await openApp(browser, { shell: false });
    try {
      const result = await app.page.evaluate(async () => {
        const { CommandBridge, callStrict, listenEvent, emitTo, watchFileDrops, insideShell } = await import('/engine.js');
        const { FlowBridge } = await import('/load.js');
        const strict = [];
        for (const call of [() => CommandBridge.secretSet('k', 'v'), () => callStrict('boot'), () => FlowBridge.startNote(), () => CommandBridge.chatSend('hi', null)]) {
          strict.push(await call().then(() => 'resolved', (e) => e.message));
        }
        const soft = [await CommandBridge.boot(), await CommandBridge.openUrl('https://example.com'), await FlowBridge.status()];
        const status = [await CommandBridge.bridgeStatus(), await CommandBridge.connectorStatus(), await CommandBridge.effortlessStatus()];
        const off = listenEvent('x', () => {});
        const stop = watchFileDrops(() => {});
        off();
        stop();
        await emitTo('mochi', 'desktop-mochi-state', {});
        return { insideShell, strict, soft, status, offType: typeof off, stopType: typeof stop };
      });
      assert.equal(result.insideShell, false);
      assert.deepEqual(result.strict, Array(4).fill('not running inside Nubix'));
      assert.deepEqual(result.soft, [null, null, null]);
      assert.deepEqual(result.status, [null, null, null]);
      assert.equal(result.offType, 'function');
      assert.equal(result.stopType, 'function');
      assert.deepEqual(app.pageErrors, []);
    } finally {
      await app.close();
    }
  });
});

describe('inside the fake shell', () => {
  test('commands carry their keys; a failed soft call is null plus one console error; strict errors pass unchanged', async () => {
    const app = await openApp(browser, {
      dispatch: async (cmd) => {
        if (cmd === 'boot') return { version: '0.5.9' };
        throw `${cmd} is not available yet`;
      },
    });
    try {
      const result = await app.page.evaluate(async () => {
        const { CommandBridge } = await import('/engine.js');
        const boot = await CommandBridge.boot();
        const soft = await CommandBridge.approvalAck('42-1');
        const strict = await CommandBridge.secretSet('github-token', 'x').then(() => 'resolved', (e) => e.message);
        const status = await CommandBridge.bridgeStatus().then(() => 'resolved', (e) => e.message);
        return { boot, soft, strict, status };
      });
      assert.deepEqual(result.boot, { version: '0.5.9' });
      assert.equal(result.soft, null);
      assert.equal(result.strict, 'secret_set is not available yet');
      assert.equal(result.status, 'bridge_status is not available yet');
      // The console message reaches the test after the call's answer: wait for it, not for a while.
      for (let tries = 0; tries < 600 && app.consoleErrors.length === 0; tries += 1) await new Promise((r) => setTimeout(r, 50));
      assert.equal(app.consoleErrors.length, 1, JSON.stringify(app.consoleErrors));
      const [prefix, command, word] = app.consoleErrors[0].values;
      assert.deepEqual([prefix, command, word], ['[bravik]', 'approval_ack', 'failed']);
      assert.match(app.consoleErrors[0].text, /approval_ack is not available yet/);
      assert.deepEqual(await app.calls(), [
        { cmd: 'boot', args: {} },
        { cmd: 'approval_ack', args: { requestId: '42-1' } },
        { cmd: 'secret_set', args: { key: 'github-token', value: 'x' } },
        { cmd: 'bridge_status', args: {} },
      ]);
    } finally {
      await app.close();
    }
  });

  test('wrappers fill their documented defaults and send records whole', async () => {
    const app = await openApp(browser);
    try {
      await app.page.evaluate(async () => {
        const { CommandBridge: c, emitTo } = await import('/engine.js');
        const { FlowBridge: f } = await import('/load.js');
        await c.openSettingsWindow();
        await c.openSettingsWindow('agents');
        await c.recapHistory(1712345678.9);
        await c.iphonesDisconnect().catch(() => {});
        await c.desktopFlyOut();
        await c.phoneLinkPublishRecap();
        await c.spotifyControl('next');
        await c.whatsappSaveGateway({ gateway: 'gowa', url: '', port: 47823, autoStart: true, gowaPath: '' }).catch(() => {});
        await f.voiceDone(7);
        await f.pillAction('dismiss');
        await emitTo('mochi', 'desktop-mochi-state', { state: 'idle' });
      });
      assert.deepEqual(await app.calls(), [
        { cmd: 'open_settings_window', args: {} },
        { cmd: 'open_settings_window', args: { page: 'agents' } },
        { cmd: 'recap_history', args: { since: 1712345678 } },
        { cmd: 'iphones_disconnect', args: { id: null } },
        { cmd: 'desktop_mochi_fly_out', args: { anywhere: false } },
        { cmd: 'phone_link_publish_recap', args: { recap: {} } },
        { cmd: 'spotify_control', args: { action: 'next', value: null } },
        { cmd: 'whatsapp_save_gateway', args: { gateway: 'gowa', url: '', port: 47823, autoStart: true, gowaPath: '' } },
        { cmd: 'voice_done', args: { id: 7, text: null } },
        { cmd: 'pill_action', args: { action: 'dismiss', id: null } },
        { cmd: 'plugin:event|emit_to', args: { target: 'mochi', event: 'desktop-mochi-state', payload: { state: 'idle' } } },
      ]);
    } finally {
      await app.close();
    }
  });

  test('events reach listeners with the payload alone until they unsubscribe', async () => {
    const app = await openApp(browser);
    try {
      await app.page.evaluate(async () => {
        const { listenEvent } = await import('/engine.js');
        window.__seen = [];
        window.__off = await listenEvent('settings-changed', (payload) => window.__seen.push(payload));
      });
      await app.emit('settings-changed', { language: 'de' });
      await app.emit('other-event', 1);
      await app.page.evaluate(() => window.__off());
      await app.emit('settings-changed', { language: 'fr' });
      assert.deepEqual(await app.page.evaluate(() => window.__seen), [{ language: 'de' }]);
    } finally {
      await app.close();
    }
  });
});

// Fires a drag event carrying files (or text) at an element, as the browser would.
async function drag(page, type, selector, names = ['a.txt']) {
  await page.evaluate(
    ([t, s, n]) => {
      const data = new DataTransfer();
      if (n) for (const name of n) data.items.add(new File(['x'], name, { type: 'text/plain' }));
      else data.setData('text/plain', 'just text');
      document.querySelector(s).dispatchEvent(new DragEvent(t, { dataTransfer: data, bubbles: true, cancelable: true }));
    },
    [type, selector, names],
  );
}

describe('file drops', () => {
  test('nested drags give one enter and one leave; two files give one drop with both paths', async () => {
    const app = await openApp(browser, { hostObject: true });
    try {
      await app.page.evaluate(async () => {
        const { watchFileDrops } = await import('/engine.js');
        window.__drags = [];
        window.__stop = watchFileDrops((record) => window.__drags.push(record));
      });
      const { page } = app;
      await drag(page, 'dragenter', '#outer');
      await drag(page, 'dragover', '#outer');
      await drag(page, 'dragenter', '#inner');
      await drag(page, 'dragleave', '#outer');
      await drag(page, 'dragover', '#inner');
      await drag(page, 'dragleave', '#inner');
      await drag(page, 'dragenter', '#inner', null);
      await drag(page, 'drop', '#inner', null);
      await drag(page, 'dragenter', '#inner', ['one.png', 'two.pdf']);
      await drag(page, 'drop', '#inner', ['one.png', 'two.pdf']);
      await page.waitForFunction(() => window.__drags.some((d) => d.type === 'drop'));
      const drags = await page.evaluate(() => window.__drags);
      assert.deepEqual(drags.map((d) => d.type), ['enter', 'over', 'over', 'leave', 'enter', 'drop']);
      assert.deepEqual(drags.at(-1), { type: 'drop', paths: ['/home/user/one.png', '/home/user/two.pdf'] });
      assert.deepEqual(await page.evaluate(() => window.__hostMessages), [{ message: 'bravik-file-drop', count: 2 }]);

      await page.evaluate(() => window.__stop());
      await drag(page, 'dragenter', '#inner');
      await app.emit('file-drag', { type: 'drop', paths: ['/x'] });
      assert.equal((await page.evaluate(() => window.__drags)).length, 6);
    } finally {
      await app.close();
    }
  });

  test('without a host object the page counts the drag and the shell\'s "file-drag" drop passes through unchanged', async () => {
    const app = await openApp(browser);
    try {
      await app.page.evaluate(async () => {
        const { watchFileDrops } = await import('/engine.js');
        window.__drags = [];
        watchFileDrops((record) => window.__drags.push(record));
      });
      await drag(app.page, 'dragenter', '#inner');
      await drag(app.page, 'dragleave', '#inner');
      await drag(app.page, 'dragenter', '#inner');
      await drag(app.page, 'drop', '#inner', ['a b.txt']);
      await app.emit('file-drag', { type: 'drop', paths: ['/tmp/a b.txt', '/tmp/c.txt'] });
      assert.deepEqual(await app.page.evaluate(() => window.__drags), [
        { type: 'enter' },
        { type: 'leave' },
        { type: 'enter' },
        { type: 'drop', paths: ['/tmp/a b.txt', '/tmp/c.txt'] },
      ]);
    } finally {
      await app.close();
    }
  });

  // WebKitGTK shows files dragged in from another program as their text/uri-list only.
  test('a drag known only by its text/uri-list is counted without a host object, and its drop is the page\'s', async () => {
    const cases = [
      { host: false, uris: 'file:///tmp/a%20b.txt\r\n', drags: ['enter', 'over', 'leave', 'enter'], taken: true },
      { host: false, uris: '# a comment\r\nhttps://example.com/page\r\n', drags: ['enter', 'over', 'leave', 'enter', 'drop'], taken: true },
      { host: true, uris: 'file:///tmp/a%20b.txt\r\n', drags: [], taken: false },
    ];
    for (const c of cases) {
      const app = await openApp(browser, { hostObject: c.host });
      try {
        await app.page.evaluate(async () => {
          const { watchFileDrops } = await import('/engine.js');
          window.__drags = [];
          watchFileDrops((record) => window.__drags.push(record));
        });
        const taken = [];
        for (const type of ['dragenter', 'dragover', 'dragleave', 'dragenter', 'drop']) taken.push(await dragUris(app.page, type, '#inner', c.uris));
        const drags = await app.page.evaluate(() => window.__drags);
        assert.deepEqual(drags.map((d) => d.type), c.drags, c.uris);
        if (c.drags.at(-1) === 'drop') assert.deepEqual(drags.at(-1), { type: 'drop', paths: [] });
        // The drop is taken (its default would open the file or link in the page's place).
        assert.equal(taken.at(-1), c.taken, c.uris);
      } finally {
        await app.close();
      }
    }
  });
});

// Fires a drag event whose data is only a text/uri-list; true when the page prevented its default.
async function dragUris(page, type, selector, uris) {
  return page.evaluate(
    ([t, s, u]) => {
      const data = new DataTransfer();
      data.setData('text/uri-list', u);
      return !document.querySelector(s).dispatchEvent(new DragEvent(t, { dataTransfer: data, bubbles: true, cancelable: true }));
    },
    [type, selector, uris],
  );
}

