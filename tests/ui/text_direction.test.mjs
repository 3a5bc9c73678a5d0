// Text in its own direction on Arabic pages, in Chromium: what an agent or the user wrote and the
// figures read by their own letters (an English question ends with its "?", typed text starts with
// its "/"), while commands, paths and folder names stay left to right. Checked by the computed
// direction and by where the first or last character is drawn.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { hubOpener } from './support/hub-page.mjs';
import { BASH_PERMISSION_REQUEST, GREETING_ENDS_MS, withIsland } from './support/island-page.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});
const { withHub } = hubOpener(() => browser);

/**
 * In the page: for the first element matching selector, its computed direction and whether the
 * character at `at` (negative: from the end) is drawn at the element's left or right end.
 */
function drawn([selector, at]) {
  const element = document.querySelector(selector);
  if (!element) return null;
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  const nodes = [];
  while (walker.nextNode()) if (walker.currentNode.textContent.trim()) nodes.push(walker.currentNode);
  const rects = [];
  for (const node of nodes)
    for (let i = 0; i < node.length; i += 1) {
      if (!node.textContent[i].trim()) continue;
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const r = range.getBoundingClientRect();
      if (r.width > 0) rects.push({ char: node.textContent[i], left: r.left, right: r.right, top: Math.round(r.top) });
    }
  const target = rects.at(at);
  const line = rects.filter((r) => r.top === target.top);
  const side = target.left <= Math.min(...line.map((r) => r.left)) + 0.5 ? 'left' : target.right >= Math.max(...line.map((r) => r.right)) - 0.5 ? 'right' : 'inside';
  return { direction: getComputedStyle(element).direction, char: target.char, side };
}

const at = (island, selector, index) => island.page.evaluate(drawn, [selector, index]);

test('island in Arabic: an English question, typed text and figures read by their own letters; a command stays left to right', async () => {
  const questions = [
    { question: 'Which payment provider should the checkout use?', options: [{ label: 'Stripe' }, { label: 'PayPal' }] },
    { question: 'هل نحتفظ بالجداول القديمة؟', options: [{ label: 'نعم' }, { label: 'لا' }] },
  ];
  const week = (d, h) => new Date(2026, 1, 23 + d, h).getTime() / 1000;
  const turns = [0, 1, 2].map((d) => ({ agent: 'integration_claude', project: 'shop', start: week(d, 9), end: week(d, 11), filesChanged: 3, linesAdded: 4267, linesRemoved: 1264, commandsRun: 2, questions: 0 }));
  const answers = { recap_history: () => ({ turns, decisions: [] }), recap_prefs: () => ({ enabled: true, hideProjects: false, lastShownWeek: '' }) };
  await withIsland(browser, { settings: { language: 'ar' }, answers }, async (island) => {
    await island.runTo(GREETING_ENDS_MS + 1500);
    await island.emit('hook', { ...BASH_PERMISSION_REQUEST, tool_name: 'AskUserQuestion', tool_input: { questions } });
    await island.run(1500);
    assert.deepEqual(await at(island, '.question-title', -1), { direction: 'ltr', char: '?', side: 'right' });
    assert.equal((await at(island, '.option-button', 0)).direction, 'ltr');

    // Typed under "Other…": the field follows what is typed.
    await island.page.locator('.answer-other').click();
    await island.run(200);
    await island.page.locator('.answer-field').fill('/Keep them, archive to old');
    assert.equal(await island.page.evaluate(() => getComputedStyle(document.querySelector('.answer-field')).direction), 'ltr');
    await island.page.locator('.answer-field').press('Enter');
    await island.run(1500);
    // The next question is Arabic: right to left, its question mark at its left end.
    assert.deepEqual(await at(island, '.question-title', -1), { direction: 'rtl', char: '؟', side: 'left' });
    await island.page.locator('.option-button').first().click();
    await island.run(1500);

    // A command reads left to right, its first character at the left.
    await island.emit('hook', { ...BASH_PERMISSION_REQUEST, request_id: '1-2', tool_input: { command: '/usr/bin/env rm -rf build.' } });
    await island.run(1500);
    assert.deepEqual(await at(island, '.approval-card .code-line', 0), { direction: 'ltr', char: 'B', side: 'left' });
    await island.page.locator('[data-decision="deny"]').click();
    await island.run(1500);

    // The recap's lines: "+12.8k / −3,790" from left to right.
    await island.emit('tray', 'recap');
    await island.run(1500);
    assert.equal(await island.view(), 'recap');
    const lines = await island.page.evaluate(() => {
      const b = [...document.querySelectorAll('.recap-chip b')].find((e) => e.textContent.includes('/'));
      if (b) b.id = 'lines-figures';
      return b?.textContent;
    });
    assert.equal(lines, '+12.8k / \u22123,792');
    assert.deepEqual(await at(island, '#lines-figures', 0), { direction: 'ltr', char: '+', side: 'left' });

    // The overview's step: an Arabic step reads right to left and stays beside its mark.
    await island.emit('hook', { ...BASH_PERMISSION_REQUEST, hook_event_name: 'PreToolUse', tool_input: { command: 'npm test' } });
    await island.page.evaluate(() => window.__island.controller.setView('overview'));
    await island.run(1500);
    const step = await island.page.evaluate(() => {
      const row = [...document.querySelectorAll('.ticker .row')].find((r) => r.querySelector('.step')?.textContent.includes('npm test'));
      if (!row) return null;
      const text = document.createRange();
      text.selectNodeContents(row.querySelector('.step'));
      const mark = row.querySelector('.mark').getBoundingClientRect();
      const drawn = text.getBoundingClientRect();
      return { direction: getComputedStyle(row.querySelector('.step')).direction, gap: Math.round(Math.max(drawn.left - mark.right, mark.left - drawn.right)) };
    });
    assert.ok(step && step.direction === 'rtl' && step.gap <= 10, `the step stands apart from its mark: ${JSON.stringify(step)}`);
  });
});

test('hub in Arabic: paths and folder names read left to right; English errors keep their path first and their full stop at their end', async () => {
  const account = (name, extra = {}) => ({ account: name, settingsPath: `/home/u/${name}/settings.json`, status: 'falta', missingEvents: ['Stop'], duplicateEvents: [], antigos: 0, ours: 0, error: null, ...extra });
  const broken = account('.claude-2', { status: 'erro', error: '/home/u/.claude-2/settings.json is not valid JSON.' });
  const answers = {
    boot: { settings: { language: 'ar' }, version: '1.2.3' },
    start_page: 'agents',
    hooks_status: { installed: false, planRelayInstalled: false, settingsPath: '/home/u/.claude/settings.json', hookPath: '/home/u/.local/share/Nubix/bin/nubix-hook', hookReady: true, accounts: [account('.claude'), broken], error: null, bridgeError: null },
    agent_hooks_list: [],
    accounts_api: () => {
      throw new Error('The accounts panel is not answering at 127.0.0.1:3847.');
    },
  };
  await withHub(answers, async (hub) => {
    await hub.page.waitForSelector('.hub-panel .hub-path');
    assert.deepEqual(await at(hub, '.hub-panel .hub-path', 0), { direction: 'ltr', char: '/', side: 'left' });
    assert.deepEqual(await at(hub, '.hub-panel .hub-account-name', 0), { direction: 'ltr', char: '.', side: 'left' });
    // An English error read from a file: its path first, its full stop last.
    for (const [index, char, side] of [[0, '/', 'left'], [-1, '.', 'right']]) {
      const error = await at(hub, '.hub-panel .hub-error', index);
      assert.deepEqual({ char: error.char, side: error.side }, { char, side }, JSON.stringify(error));
    }

    // The accounts panel's own words under the page's advice.
    await hub.page.evaluate(() => window.__hub.navigate('accounts'));
    await hub.page.waitForSelector('.hub-panel [data-role="detail"]');
    const detail = await at(hub, '.hub-panel [data-role="detail"]', -1);
    assert.deepEqual({ char: detail.char, side: detail.side }, { char: '.', side: 'right' }, JSON.stringify(detail));

    // Key combinations read as typed: an arrow at its end stays at its end.
    await hub.page.evaluate(() => window.__hub.navigate('shortcuts'));
    await hub.page.waitForSelector('.hub-panel [data-shortcut="nextPill"]');
    for (const [selector, char] of [['.hub-panel [data-shortcut="nextPill"]', '→'], ['.hub-panel .hub-keycap', '←']]) {
      const keys = await at(hub, selector, -1);
      assert.deepEqual({ char: keys.char, side: keys.side }, { char, side: 'right' }, `${selector}: ${JSON.stringify(keys)}`);
    }
  });
});
