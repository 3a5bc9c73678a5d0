// The hub's Active pills and Integrations pages in Chromium over a fake shell: four pills at most
// on either page, the main tool without a switch, the pill states, a colour choice, and the
// integration keys sent only to the credential store.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { openHub } from './support/hub-page.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const four = ['integration_resend', 'integration_n8n', 'integration_vercel', 'integration_github'];

test('a fifth pill cannot be switched on, on the Pills page or the Integrations page; one off makes room', async () => {
  const secrets = { 'github-token': true };
  const hub = await openHub(browser, {
    start_page: 'pills',
    boot: { settings: { activeIntegrations: four, mainPill: 'integration_claude' }, version: '1' },
    agent_hooks_status: { integration_claude: true, agent_cursor: false, agent_codex: true },
    secret_present: ({ key }) => secrets[key] ?? false,
    secret_set: ({ key }) => {
      if (key === 'stripe-api-key') throw new Error('No system keyring answers, so this value is kept only until Nubix quits (no D-Bus)');
      secrets[key] = true;
      return null;
    },
    secret_clear: ({ key }) => {
      secrets[key] = false;
      return null;
    },
  });
  try {
    const page = hub.page;
    const switchOf = (id) => `.hub-panel .hub-switch[data-pill="${id}"]`;
    assert.equal(await hub.text('[data-role="slots"]'), "4/4 slots in use — the main tool doesn't take one.");
    assert.equal(await page.$(switchOf('integration_claude')), null, 'the main tool has no switch');
    assert.match(await hub.text('[data-pill-row="integration_claude"]'), /Main/);
    assert.match(await hub.text('[data-pill-row="agent_cursor"]'), /Hooks not installed/);
    assert.match(await hub.text('[data-pill-row="ai_google"]'), /Key not configured/);
    assert.match(await hub.text('[data-pill-row="ai_ollama"]'), /Not connected/);
    assert.equal(await page.$eval(switchOf('agent_codex'), (b) => b.disabled), true);
    await page.click(switchOf('agent_codex'), { force: true });
    assert.deepEqual(await hub.commands('save_settings'), []);

    await page.evaluate(() => window.__hub.navigate('integrations'));
    assert.match(await hub.text('.hub-sections'), /4\/4 in use/);
    assert.equal(await page.$eval(switchOf('integration_stripe'), (b) => b.disabled), true);
    await page.click(switchOf('integration_n8n'));
    assert.deepEqual((await hub.commands('save_settings')).at(-1).settings.activeIntegrations, ['integration_resend', 'integration_vercel', 'integration_github']);
    await page.click(switchOf('integration_stripe'));
    assert.deepEqual((await hub.commands('save_settings')).at(-1).settings.activeIntegrations, ['integration_resend', 'integration_vercel', 'integration_github', 'integration_stripe']);
    assert.equal(await page.$eval(switchOf('integration_notion'), (b) => b.disabled), true);

    // Keys: a password field without autocomplete; a failed save turns the dot amber, a good one green.
    const field = (name) => `.hub-panel [data-secret="${name}"]`;
    assert.deepEqual(await page.$eval(field('stripe-api-key'), (i) => [i.type, i.autocomplete]), ['password', 'off']);
    assert.deepEqual(await page.$eval(field('gitlab-url'), (i) => i.type), 'text');
    assert.match(await page.$eval(field('github-token'), (i) => i.placeholder), /\(stored\)/);
    await page.fill(field('stripe-api-key'), '  sk_live_x  ');
    await page.press(field('stripe-api-key'), 'Enter');
    await page.waitForSelector('.hub-panel [data-pill-row="integration_stripe"] ~ .hub-integration-field .hub-dot[data-colour="amber"]');
    await page.fill(field('vercel-token'), ' tok ');
    await page.press(field('vercel-token'), 'Enter');
    await page.waitForFunction(() => document.querySelector('.hub-panel [data-secret="vercel-token"]').placeholder.includes('(stored)'));
    assert.deepEqual((await hub.commands('secret_set')).map((a) => [a.key, a.value]), [['stripe-api-key', 'sk_live_x'], ['vercel-token', 'tok']]);

    // Colours: the palette under the dot, the choice saved.
    await page.click('.hub-panel [data-colour-of="integration_github"]');
    await page.click('.hub-palette [data-hex="#38BDF8"]');
    assert.equal(await page.$('.hub-palette'), null);
    assert.deepEqual((await hub.commands('save_settings')).at(-1).settings.pillColors, { integration_github: '#38BDF8' });
    assert.deepEqual(hub.app.pageErrors.map(String), []);
  } finally {
    await hub.app.close();
  }
});

test('shortcuts: recording suspends the global ones; a key that types a character is refused and nothing changes', async () => {
  const hub = await openHub(browser, {
    start_page: 'shortcuts',
    boot: { settings: { shortcuts: { openChat: { keys: 'Ctrl+Alt+A', enabled: true } } }, version: '1' },
    shortcuts_status: { actions: [{ id: 'muteToggle', status: 'inUse' }, { id: 'toggleIsland', status: 'inUse' }], portal: null, command: '/usr/bin/nubix --shortcut', blocked: null },
  });
  try {
    const page = hub.page;
    const tag = (id) => page.$eval(`.hub-panel [data-row="${id}"]`, (row) => row.querySelector('[data-role="tag"]')?.textContent ?? '');
    assert.equal(await tag('openChat'), 'Used twice', 'the same keys as "goToAlert"');
    assert.equal(await tag('goToAlert'), 'Used twice');
    assert.equal(await tag('muteToggle'), 'In use by another app');
    const switched = (id) => page.$eval(`.hub-panel [data-row="${id}"] .hub-switch`, (b) => b.getAttribute('aria-checked'));
    assert.equal(await switched('muteToggle'), 'false', 'a shortcut another app holds does not show on');
    assert.equal(await switched('openChat'), 'true');
    assert.equal(await tag('toggleIsland'), '', 'no tag while the shortcut is off');
    assert.equal(await page.$eval('.hub-panel [data-shortcut="toggleIsland"]', (b) => b.disabled), true);

    // Ctrl+Alt+E where it types "€": refused with its warning, the setting unchanged.
    await page.click('.hub-panel [data-shortcut="muteToggle"]');
    assert.equal(await hub.text('[data-shortcut="muteToggle"]'), 'Press keys…');
    assert.deepEqual(await hub.commands('shortcuts_suspend'), [{ suspended: true }]);
    await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: '€', code: 'KeyE', ctrlKey: true, altKey: true, bubbles: true })));
    assert.equal(await hub.text('[data-role="shortcut-message"]'), "Ctrl+Alt+E types “€” on your keyboard, so it can't be a shortcut. Pick another key.");
    assert.deepEqual(await hub.commands('shortcuts_suspend'), [{ suspended: true }, { suspended: false }]);
    assert.deepEqual(await hub.commands('save_settings'), []);

    // Ctrl+Alt+M is taken: saved enabled, and the shortcuts resume.
    await page.click('.hub-panel [data-shortcut="muteToggle"]');
    await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'm', code: 'KeyM', ctrlKey: true, altKey: true, bubbles: true })));
    assert.deepEqual((await hub.commands('save_settings')).at(-1).settings.shortcuts.muteToggle, { keys: 'Ctrl+Alt+M', enabled: true });
    assert.equal(await hub.text('[data-shortcut="muteToggle"]'), 'Ctrl+Alt+M');
    assert.deepEqual((await hub.commands('shortcuts_suspend')).at(-1), { suspended: false });
    assert.deepEqual(hub.app.pageErrors.map(String), []);
  } finally {
    await hub.app.close();
  }
});

test('WhatsApp: no room for its pill at four; the test saves first and skips after a failed save', async () => {
  let saves = 0;
  const hub = await openHub(browser, {
    start_page: 'integrations',
    boot: { settings: { activeIntegrations: four }, version: '1' },
    whatsapp_settings: { prefs: { enabled: false, gateway: 'gowa', port: 47823, muteGroups: false, markReadOnOpen: false, autoStart: true, gowaPath: '' }, url: 'http://127.0.0.1:3000', hasCredential: false, installed: true, install: null, gowaDir: '/home/u/.local/share/Nubix/gowa', link: { state: 'off' }, me: null, webhook: null, qr: null, ignored: [] },
    whatsapp_save_gateway: () => {
      saves += 1;
      if (saves === 1) throw new Error('the address is not a local one');
      return null;
    },
    whatsapp_test: { result: 'connected', who: '+351 900 000 000' },
  });
  try {
    const page = hub.page;
    await page.waitForSelector('.hub-panel [data-section="whatsapp"] [data-setting="whatsapp"]');
    await page.click('.hub-panel [data-setting="whatsapp"]');
    assert.equal(await hub.text('[data-role="no-room"]'), 'Turn off another pill to make room for WhatsApp (4 at most).');
    // Refused: the switch shows the state that holds, and nothing was turned on.
    assert.equal(await page.getAttribute('.hub-panel [data-setting="whatsapp"]', 'aria-checked'), 'false');
    assert.deepEqual(await hub.commands('whatsapp_set_options'), []);
    assert.ok(!(await hub.commands('save_settings')).some((c) => c.settings.activeIntegrations?.includes('integration_whatsapp')));

    // With a pill turned off there is room: WhatsApp's pill joins and the switch stays on.
    await page.click('.hub-panel [data-pill="integration_github"]');
    await page.click('.hub-panel [data-setting="whatsapp"]');
    assert.equal(await page.getAttribute('.hub-panel [data-setting="whatsapp"]', 'aria-checked'), 'true');
    assert.equal(await page.$('.hub-panel [data-role="no-room"]'), null);
    assert.deepEqual((await hub.commands('whatsapp_set_options')).at(-1), { enabled: true, muteGroups: false, markReadOnOpen: false });
    assert.ok((await hub.commands('save_settings')).at(-1).settings.activeIntegrations.includes('integration_whatsapp'));

    await page.click('.hub-panel [data-action="advanced"]');
    await page.fill('.hub-panel [data-field="whatsapp-port"]', '80');
    await page.click('.hub-panel [data-action="whatsapp-test"]');
    await page.waitForSelector('.hub-panel [data-role="whatsapp-save-error"]');
    assert.equal(await hub.text('[data-role="whatsapp-save-error"]'), 'Could not save: the address is not a local one');
    assert.deepEqual(await hub.commands('whatsapp_test'), [], 'no test after a failed save');
    await page.click('.hub-panel [data-action="whatsapp-test"]');
    await page.waitForSelector('.hub-panel [data-role="whatsapp-test-result"]');
    assert.equal((await hub.commands('whatsapp_test')).length, 1);
    assert.equal(await hub.text('[data-role="whatsapp-test-result"]'), 'Connected as +351 900 000 000.');
    const saved = (await hub.commands('whatsapp_save_gateway')).at(-1);
    assert.deepEqual(saved, { gateway: 'gowa', url: 'http://127.0.0.1:3000', credential: null, port: 47823, autoStart: true, gowaPath: '' });
    assert.deepEqual(hub.app.pageErrors.map(String), []);
  } finally {
    await hub.app.close();
  }
});
