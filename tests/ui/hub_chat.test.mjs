// The hub's Chat page in Chromium over a fake shell: the Claude key through the credential store,
// the local servers' connection, fallback to Anthropic and the address notes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { openHub, readyStatus } from './support/hub-page.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const KEYRING = 'No system keyring answers, so this value is kept only until Nubix quits (no D-Bus)';

test('chat page: keys, local servers, the fallback to Anthropic and the unencrypted-key warning', async () => {
  const secrets = { 'openai-compatible-key': true };
  const hub = await openHub(browser, {
    start_page: 'chat',
    boot: { settings: { chatProvider: 'ollama', ollamaUrl: 'http://127.0.0.1:11434', chatModels: { ollama: 'llama3' } }, version: '1' },
    secret_present: ({ key }) => secrets[key] ?? false,
    secret_set: () => {
      throw new Error(KEYRING);
    },
    secret_clear: ({ key }) => {
      secrets[key] = false;
      return null;
    },
    local_connect: ({ provider, url }) => (provider === 'lmstudio' ? { url: `${url}/v1`, models: ['qwen', 'mistral'] } : { url, models: [] }),
  });
  try {
    const page = hub.page;
    // A Claude key that the keyring cannot keep: the page says so, the presence is unchanged.
    await page.fill('.hub-panel [data-secret="anthropic-api-key"]', 'sk-ant-x');
    await page.click('.hub-panel [data-section="claude"] .hub-button-accent');
    await page.waitForFunction(() => document.querySelector('.hub-panel [data-role="claude-note"]')?.textContent.startsWith('Could not save'));
    assert.equal(await hub.text('[data-role="claude-note"]'), `Could not save: ${KEYRING}`);
    assert.match(await hub.text('[data-section="claude"]'), /No key yet — the chat needs one\./);
    assert.deepEqual(await page.$eval('.hub-panel [data-secret="google-api-key"]', (i) => [i.type, i.autocomplete]), ['password', 'off']);

    // Ollama is the chosen provider: disconnecting it falls back to Anthropic.
    assert.equal(await page.$eval('.hub-panel [data-server="ollama"] [data-action="use"]', (b) => [b.disabled, b.textContent].join()), 'true,In use');
    await page.click('.hub-panel [data-server="ollama"] [data-action="disconnect"]');
    const saved = (await hub.commands('save_settings')).at(-1).settings;
    assert.equal(saved.chatProvider, 'anthropic');
    assert.equal(saved.ollamaUrl, '');

    // LM Studio answers models: its address and a model are saved; a server without models is not.
    await page.click('.hub-panel [data-server="lmstudio"] [data-action="connect"]');
    await page.waitForSelector('.hub-panel [data-server="lmstudio"] [data-action="use"]');
    const connected = (await hub.commands('save_settings')).at(-1).settings;
    assert.equal(connected.lmstudioUrl, 'http://127.0.0.1:1234/v1');
    assert.equal(connected.chatModels.lmstudio, 'qwen');
    await page.click('.hub-panel [data-server="ollama"] [data-action="connect"]');
    await page.waitForFunction(() => /No models yet\. Download one in Ollama first\./.test(document.querySelector('.hub-panel [data-server="ollama"] [data-role="connect-result"]')?.textContent ?? ''));

    // The custom server with a stored key: an http address of another machine warns at once.
    const address = '.hub-panel [data-address="custom"]';
    const note = () => hub.text('[data-server="custom"] [data-role="address-note"]');
    await page.fill(address, 'http://192.168.1.20:8000');
    assert.equal(await note(), 'Warning: the key would be sent unencrypted (http://) to another machine. Use https://, or a server on this computer.');
    await page.fill(address, 'https://models.example.com');
    assert.equal(await note(), 'This address is another machine: what you ask is sent to it.');
    await page.fill(address, 'ftp://x');
    assert.equal(await note(), 'Not a valid http:// or https:// address.');
    await page.fill(address, '');
    assert.equal(await note(), 'Nothing leaves your PC: the server runs on this computer.');
    assert.deepEqual(hub.app.pageErrors.map(String), []);
  } finally {
    await hub.app.close();
  }
});

test('OK Nubix page: the missing Claude key warns; ElevenLabs answers need their key, kept only in the credential store', async () => {
  const hub = await openHub(browser, {
    start_page: 'voice',
    flow_status: { ...readyStatus({ voice: true, voiceOutput: 'elevenlabs' }), hasClaudeKey: false },
    secret_present: () => false,
    secret_set: () => null,
  });
  try {
    const page = hub.page;
    assert.equal(await hub.text('[data-role="voice-warning"]'), 'Nubix answers with Claude: add your Claude key in Dodad → Chat.');
    const field = '.hub-panel [data-secret="elevenlabs-api-key"]';
    assert.deepEqual(await page.$eval(field, (i) => [i.type, i.autocomplete]), ['password', 'off']);
    await page.fill(field, ' el-key ');
    await page.press(field, 'Enter');
    await page.waitForFunction(() => /Key saved in the Secret Service/.test(document.querySelector('.hub-panel [data-role="elevenlabs-key"]').textContent));
    assert.deepEqual(await hub.commands('secret_set'), [{ key: 'elevenlabs-api-key', value: 'el-key' }]);
    await page.click('.hub-panel .hub-segmented [data-value="off"]');
    assert.equal((await hub.commands('flow_set_prefs')).at(-1).prefs.voiceOutput, 'off');
    assert.deepEqual(hub.app.pageErrors.map(String), []);
  } finally {
    await hub.app.close();
  }
});
