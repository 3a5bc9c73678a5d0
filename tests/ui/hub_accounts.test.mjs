// The hub's Accounts page in Chromium over a fake accounts panel (the accounts_api proxy answered by
// method and path): Test all, Mark, removal of the default profile, the guide's remembered state and
// typed text kept across a redraw from a panel change.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { openHub } from './support/hub-page.mjs';

let browser;
let hub;
let panel;
after(async () => {
  await hub?.app.close();
  await browser?.close();
});

const account = (id, extra = {}) => ({
  id, name: id, enabled: true, authStatus: 'connected', capacityStatus: 'available', busy: false, emailMasked: `${id[0]}***@mail.test`,
  configLabel: `.claude-${id}`, isChatProfile: false, isDefaultProfile: false, plan: 'max', usage: { fiveHour: null, sevenDay: null }, dirExists: true, ...extra,
});

// One fake panel for the file: its overview, a version that the long poll waits on, the calls made.
function fakePanel() {
  const state = { version: 1, overview: null, calls: [], waiters: [] };
  state.set = (overview) => {
    state.version += 1;
    state.overview = { ...overview, version: state.version };
    for (const resolve of state.waiters.splice(0)) resolve({ changed: true });
  };
  state.answer = ({ method, path, body }) => {
    state.calls.push({ method, path, body: body ?? null });
    if (path === '/api/overview') return state.overview;
    if (path.startsWith('/api/overview/wait')) return new Promise((resolve) => state.waiters.push(resolve));
    if (path.endsWith('/limit')) return { ok: true };
    if (path.endsWith('/test')) return { kind: 'ok' };
    return { ok: true };
  };
  return state;
}

before(async () => {
  browser = await launchBrowser();
  panel = fakePanel();
  panel.set({ counts: { connected: 0 }, claude: { found: true }, accounts: [account('main', { authStatus: 'not_connected', isDefaultProfile: true, configLabel: '.claude' }), account('work', { authStatus: 'invalid' })] });
  hub = await openHub(browser, { start_page: 'accounts', accounts_api: (args) => panel.answer(args) });
});

const click = (selector) => hub.page.click(`.hub-panel ${selector}`);
const note = () => hub.text('[data-role="note"]');

test('"Test all" with nobody connected warns and tests nothing', async () => {
  await click('[data-action="test-all"]');
  assert.equal(await note(), 'No connected account to test. Connect one first.');
  assert.equal(panel.calls.filter((c) => c.path.endsWith('/test')).length, 0);
});

test('the default profile is removed only from the list; another account may take its folder', async () => {
  await click('.hub-account-row[data-id="main"] [data-action="options"]');
  await click('[data-options="main"] [data-action="remove"]');
  assert.equal(await hub.page.$('.hub-panel [data-confirm="remove"] [data-action="remove-files"]'), null);
  assert.match(await hub.text('[data-confirm="remove"]'), /The main folder \(\.claude\) is never deleted/);
  await click('[data-confirm="remove"] [data-action="remove-list"]');
  await hub.page.waitForFunction(() => /left the list/.test(document.querySelector('.hub-panel [data-role="note"]')?.textContent ?? ''));
  assert.deepEqual(panel.calls.filter((c) => c.method === 'DELETE').map((c) => c.path), ['/api/accounts/main']);
  await click('.hub-account-row[data-id="work"] [data-action="options"]');
  await click('[data-options="work"] [data-action="remove"]');
  assert.equal(await hub.text('[data-confirm="remove"] [data-action="remove-files"]'), 'And delete .claude-work');
});

test('Mark without a known 5-hour reset sends null; with one, its local time', async () => {
  const reset = new Date(2026, 2, 2, 14, 5).getTime();
  panel.set({ counts: { connected: 2 }, claude: { found: true }, accounts: [account('alpha'), account('beta', { usage: { fiveHour: { usedPercentage: 80, resetsAt: reset }, sevenDay: null } })] });
  await hub.page.waitForSelector('.hub-panel .hub-account-row[data-id="alpha"]');
  for (const [id, text, sent] of [['alpha', 'alpha skipped until it is tested again.', null], ['beta', 'beta skipped until 14:05.', '14:05']]) {
    await click(`.hub-account-row[data-id="${id}"] [data-action="options"]`);
    await click(`[data-options="${id}"] [data-action="mark"]`);
    await hub.page.waitForFunction((t) => document.querySelector('.hub-panel [data-role="note"]')?.textContent === t, text);
    assert.deepEqual(panel.calls.filter((c) => c.path === `/api/accounts/${id}/limit`).map((c) => c.body), [{ resetTime: sent }]);
  }
});

test('typed text and the cursor survive a panel change; the meters show the readings', async () => {
  await click('.hub-account-row[data-id="alpha"] [data-action="options"]');
  const field = '.hub-panel [data-field="rename-alpha"]';
  await hub.page.fill(field, 'Alpha work');
  await hub.page.evaluate((f) => document.querySelector(f).setSelectionRange(2, 2), field);
  panel.set({ ...panel.overview, counts: { connected: 2 }, accounts: panel.overview.accounts.map((a) => ({ ...a, capacityStatus: a.id === 'beta' ? 'limited' : a.capacityStatus })) });
  await hub.page.waitForFunction(() => /Out of limit/.test(document.querySelector('.hub-panel .hub-account-row[data-id="beta"]').textContent));
  assert.deepEqual(await hub.page.evaluate((f) => {
    const input = document.querySelector(f);
    return [input.value, document.activeElement === input, input.selectionStart];
  }, field), ['Alpha work', true, 2]);
  assert.match(await hub.text('.hub-account-row[data-id="beta"] .hub-meters'), /5 hours80%back 14:05Weeknot reported/);
});

test('a closed guide stays closed the next time the page opens', async () => {
  assert.equal(await hub.page.evaluate(() => document.querySelector('.hub-panel .hub-guide').open), true);
  await click('.hub-guide summary');
  // The details element reports its toggle in a task of its own, after the click.
  await hub.page.waitForFunction(() => localStorage.getItem('nubix.accounts.guide') === 'closed');
  await hub.page.evaluate(() => window.__hub.navigate('general'));
  await hub.page.evaluate(() => window.__hub.navigate('accounts'));
  assert.equal(await hub.page.evaluate(() => document.querySelector('.hub-panel .hub-guide').open), false);
  assert.deepEqual(hub.app.pageErrors.map(String), []);
});

test('a panel that never answered: what happened and what to do in the interface language, the transport second', async () => {
  const refused =
    "The accounts panel is not answering at 127.0.0.1:3847 (Failed to connect to 127.0.0.1 port 3847 after 0 ms: Couldn't connect to server). It starts with the bridge: check the Bridge section.";
  const down = await openHub(browser, {
    boot: { settings: { language: 'de' }, version: '1.2.3' },
    start_page: 'accounts',
    accounts_api: () => {
      throw refused;
    },
    bridge_status: { state: 'off', pid: null, error: null, falls: 0 },
  });
  try {
    await down.page.waitForFunction(() => document.querySelector('.hub-panel [data-role="detail"]') !== null);
    const card = await down.page.evaluate(() => ({
      title: document.querySelector('.hub-panel .hub-card-title')?.textContent,
      advice: document.querySelector('.hub-panel [data-role="advice"]')?.textContent,
      detail: document.querySelector('.hub-panel [data-role="detail"]')?.textContent,
      red: document.querySelectorAll('.hub-panel .hub-error').length,
    }));
    assert.deepEqual(card, {
      title: 'Das Kontenpanel hat nicht geantwortet.',
      advice: 'Die Konten verwaltet die Brücke, und auf diesem Computer ist keine Brücke eingerichtet. Der Rest von Nubix funktioniert ohne sie.',
      detail: "127.0.0.1:3847 · Failed to connect to 127.0.0.1 port 3847 after 0 ms: Couldn't connect to server",
      red: 0,
    });
    assert.deepEqual(down.app.pageErrors.map(String), []);
  } finally {
    await down.app.close();
  }
});
