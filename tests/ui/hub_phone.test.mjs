// The hub's phone page in Chromium over a fake shell: presence of the iPhones around 120 s,
// "Disconnect all" only with two phones or more, the QR code kept an image that runs nothing, a
// failed phone link start (its switch back off, where the next click asks to turn it on again), and
// the phone chat models kept at 50.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { T0, openHub } from './support/hub-page.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const hostile = '<svg xmlns="http://www.w3.org/2000/svg" onload="window.top.__ran=1"><script>window.top.__ran=2</script><rect width="10" height="10"/></svg>';

test('phone page: presence, disconnecting, a QR that runs nothing, a failed link, 50 chat models at most', async () => {
  // The phones' last-seen times follow the page's own clock, read as each list is asked for.
  let pageNow = T0;
  let hub;
  const seen = () => [
    { id: 'a', antigo: false, ligadoEm: T0 - 86400000, vistoEm: pageNow - 119000 },
    { id: 'b', antigo: true, ligadoEm: 0, vistoEm: pageNow - 121000 },
  ];
  let phones = null;
  let allowed = Array.from({ length: 50 }, (_, i) => `openai/m${i}`);
  hub = await openHub(browser, {
    start_page: 'phone',
    bridge_status: { state: 'running', pid: 4242, error: null, falls: 2 },
    iphones_read: async () => {
      if (hub) pageNow = await hub.page.evaluate(() => Date.now());
      return { qr: hostile, erro: null, semRede: false, aparelhos: phones ?? seen() };
    },
    iphones_disconnect: ({ id }) => {
      phones = id === null ? [] : (phones ?? seen()).filter((p) => p.id !== id);
      return null;
    },
    phone_link_status: { running: false, error: null, host: null, port: 47800, clients: 0 },
    phone_link_set_enabled: () => {
      throw new Error('Address already in use (port 47800)');
    },
    phone_chat_status: () => ({ enabled: true, models: allowed }),
    phone_chat_set_models: ({ models }) => {
      allowed = models;
      return { models };
    },
    secret_present: ({ key }) => key === 'openai-api-key',
    chat_models: ({ provider }) => (provider === 'openai' ? ['m0', 'new-one'] : []),
  });
  try {
    const page = hub.page;
    await hub.steps(3000);
    await page.waitForSelector('.hub-panel [data-phone="b"]');
    assert.match(await hub.text('[data-section="iphone"]'), /Running · PID 4242/);
    assert.match(await hub.text('[data-section="iphone"]'), /Restarts since Nubix started: 2/);
    assert.equal(await page.$eval('.hub-panel [data-phone="a"] .hub-presence', (e) => e.dataset.present), 'true', 'seen 119 s ago');
    assert.equal(await page.$eval('.hub-panel [data-phone="b"] .hub-presence', (e) => e.dataset.present), 'false', 'seen 121 s ago');
    assert.match(await hub.text('[data-phone="b"]'), /Paired before this version · Last seen/);

    // The QR code is an image; its markup's script and handler never run.
    assert.equal(await page.$eval('.hub-panel [data-role="iphone-qr"]', (img) => img.tagName + ' ' + img.src.startsWith('data:image/svg+xml')), 'IMG true');
    assert.equal(await page.$('.hub-panel svg[onload]'), null);
    assert.equal(await page.evaluate(() => window.__ran ?? null), null);

    // Two phones: "Disconnect all" asks first; after one phone leaves, it is gone.
    await page.click('.hub-panel [data-action="disconnect-all"]');
    assert.match(await hub.text('.hub-confirm'), /The 2 iPhones stop seeing the conversations/);
    phones = seen().slice(0, 1);
    await hub.steps(3000);
    await page.waitForFunction(() => !document.querySelector('.hub-panel [data-phone="b"]'));
    assert.equal(await page.$('.hub-panel [data-action="disconnect-all"]'), null);
    assert.equal(await page.$('.hub-panel .hub-confirm'), null, 'the confirmation leaves with the second phone');
    await page.click('.hub-panel [data-phone="a"] .hub-button');
    await page.click('.hub-panel [data-action="confirm-disconnect"]');
    await page.waitForSelector('.hub-panel .hub-iphones .hub-empty-text');
    assert.deepEqual(await hub.commands('iphones_disconnect'), [{ id: 'a' }]);

    // The phone link cannot start: the switch is off and the error is shown.
    await page.click('.hub-panel [data-setting="phoneLink"]');
    await page.waitForFunction(() => document.querySelector('.hub-panel [data-role="link-error"]').textContent !== '');
    assert.equal(await hub.text('[data-role="link-error"]'), 'Could not turn it on: Address already in use (port 47800)');
    assert.equal(await page.$eval('.hub-panel [data-setting="phoneLink"]', (b) => b.getAttribute('aria-checked')), 'false');
    // The switch shows off, so the next click asks to turn it on again (not off).
    await page.evaluate(() => {
      document.querySelector('.hub-panel [data-role="link-error"]').textContent = '';
    });
    await page.click('.hub-panel [data-setting="phoneLink"]');
    await page.waitForFunction(() => document.querySelector('.hub-panel [data-role="link-error"]').textContent !== '');
    assert.deepEqual(await hub.commands('phone_link_set_enabled'), [{ enabled: true }, { enabled: true }]);
    assert.equal(await page.$eval('.hub-panel [data-setting="phoneLink"]', (b) => b.getAttribute('aria-checked')), 'false');

    // Fifty models allowed: ticking a 51st keeps fifty.
    await page.click('.hub-panel [data-option="chat"] [data-provider="openai"] .hub-button');
    await page.waitForSelector('.hub-panel [data-model="openai/new-one"]');
    // The list is drawn again from the answer, so the box ends unticked: a click, not a check.
    await page.click('.hub-panel [data-model="openai/new-one"]');
    await page.waitForFunction(() => window.__shellCalls.some((c) => c.cmd === 'phone_chat_set_models'));
    const sent = (await hub.commands('phone_chat_set_models')).at(-1).models;
    assert.equal(sent.length, 50);
    assert.ok(!sent.includes('openai/new-one'));
    await page.waitForFunction(() => document.querySelector('.hub-panel [data-model="openai/new-one"]')?.checked === false);
    assert.deepEqual(hub.app.pageErrors.map(String), []);
  } finally {
    await hub.app.close();
  }
});
