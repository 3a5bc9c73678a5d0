// The island's accounts view in Chromium on the page clock, against a fake accounts panel: the long
// poll and the one-second timer live only while the view is open, the order of the other accounts,
// the now card's countdown and switch hint, a failed read, moving the chat, and Refresh run once
// more (not twice) when asked again while it reads.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { GREETING_ENDS_MS, T0, withIsland } from './support/island-page.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const NOW = T0 + 1000; // the page clock when the island page has started

const usage = (five, week, extra = {}) => ({
  fiveHour: five === null ? null : { usedPercentage: five, resetsAt: new Date(NOW + 3_723_000).toISOString(), expired: false },
  sevenDay: week === null ? null : { usedPercentage: week, resetsAt: new Date(NOW + 3 * 86_400_000).toISOString(), expired: false },
  capturedAt: new Date(NOW - 60_000).toISOString(),
  ...extra,
});
const account = (id, extra = {}) => ({ id, name: id.toUpperCase(), enabled: true, authStatus: 'connected', capacityStatus: 'available', usage: usage(10, 30), planView: { text: 'Max 5x' }, ...extra });

/** Chat on A; B usable, C at 92 % of its week, D limited, E without login, F suggested next, G off. */
function overview(version = 1, chatId = 'a', extra = {}) {
  const accounts = [
    account('a', { usage: usage(95, 40), emailMasked: 'a***@example.com' }),
    account('e', { authStatus: 'not_connected', usage: null }),
    account('d', { capacityStatus: 'limited', resetAt: new Date(NOW + 2 * 3_600_000).toISOString() }),
    account('c', { usage: usage(5, 92) }),
    account('b', { usage: usage(20, 30) }),
    account('f', { usage: usage(0, 50) }),
    account('g', { enabled: false }),
  ];
  const byId = (id) => accounts.find((a) => a.id === id);
  return {
    version,
    counts: { total: 7, available: 4, limited: 1 },
    accounts,
    chat: { chat: byId(chatId), next: byId('f'), nextReset: null },
    codex: { installed: true, loggedIn: true, ok: true, readAt: NOW, plan: 'plus', fiveHour: { usedPercentage: 12 }, sevenDay: { usedPercentage: 80 } },
    ...extra,
  };
}

/** A fake accounts panel whose long poll waits until the test answers it. */
function fakePanel() {
  const panel = {
    overview: overview(),
    failWith: null,
    waits: [],
    refreshes: [],
    switchTo: null, // the chat's account after a switch
    calls: [],
    answer(args) {
      const { method, path } = args;
      panel.calls.push(`${method} ${path}`);
      if (method === 'GET' && path === '/api/overview') {
        if (panel.failWith) throw panel.failWith;
        return panel.overview;
      }
      if (path.startsWith('/api/overview/wait')) return new Promise((resolve) => panel.waits.push(resolve));
      if (path === '/api/chat/switch') {
        if (panel.switchTo) panel.overview = overview(panel.overview.version + 1, panel.switchTo);
        return { ok: true };
      }
      if (path === '/api/usage/refresh') return new Promise((resolve) => panel.refreshes.push(() => resolve({ read: 5, waiting: 0 })));
      if (path === '/api/usage/reading') return { running: false, accounts: [] };
      return {};
    },
    count: (call) => panel.calls.filter((c) => c === call).length,
    /** Answers every waiting long poll. */
    release(changed) {
      for (const resolve of panel.waits.splice(0)) resolve({ changed });
    },
  };
  return panel;
}

const options = (panel) => ({ answers: { accounts_api: (args) => panel.answer(args), secret_present: false } });

/**
 * Opens the accounts view and waits until its first read is over: the long poll waits at the panel,
 * or the view says the panel did not answer. The panel's answers take real time.
 */
async function openAccounts(island, panel) {
  await island.runTo(GREETING_ENDS_MS);
  await island.page.evaluate(() => {
    const { controller, machine } = window.__island;
    controller.setPinned(true);
    machine.pinned = true;
    controller.alert('accounts');
  });
  await island.run(400);
  await until(island, async () => panel.waits.length > 0 || (await text(island, '.acc-down > *')).length > 0);
}

/**
 * Moves the page clock on in small steps until cond holds. The fake panel answers in real time, so
 * each step also waits a little real time: on a loaded machine the page clock never runs ahead of
 * an answer that is on its way (at most 60 s of real time).
 */
async function until(island, cond) {
  const end = Date.now() + 60_000;
  while (!(await cond()) && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 40));
    await island.run(50);
  }
  assert.ok(await cond());
}

const text = (island, selector) => island.page.evaluate((s) => [...document.querySelectorAll(s)].map((n) => n.textContent), selector);
const toast = (island) => island.page.evaluate(() => {
  const line = document.querySelector('.acc-toast');
  return { text: line.textContent, warn: line.classList.contains('warn') };
});

describe('accounts view', () => {
  test('the long poll and the one-second timer run only while the view is open; reopening reads at once', async () => {
    const panel = fakePanel();
    await withIsland(browser, options(panel), async (island) => {
      await openAccounts(island, panel);
      assert.equal(panel.count('GET /api/overview'), 1);
      assert.deepEqual(panel.calls.filter((c) => c.includes('wait')), ['GET /api/overview/wait?since=1']);
      // A change the panel reports is read, and the poll goes on from the new version.
      panel.overview = overview(2);
      panel.release(true);
      await until(island, () => panel.count('GET /api/overview/wait?since=2') === 1);
      assert.equal(panel.count('GET /api/overview'), 2);
      // Every 60th second the overview is read again.
      await island.run(60_000);
      assert.equal(panel.count('GET /api/overview'), 3);

      await island.page.evaluate(() => window.__island.controller.setView('overview'));
      await island.run(50);
      assert.deepEqual(await island.page.evaluate(() => ({ awake: window.__island.accounts.state.awake, timer: window.__island.accounts.state.timer })), { awake: false, timer: null });
      const calls = panel.calls.length;
      panel.release(true);
      await island.run(125_000);
      assert.deepEqual(panel.calls.slice(calls), [], 'neither the old poll nor the timer reads once the view is left');

      await island.page.evaluate(() => window.__island.controller.setView('accounts'));
      await until(island, () => panel.calls.length >= calls + 2);
      assert.deepEqual(panel.calls.slice(calls), ['GET /api/overview', 'GET /api/overview/wait?since=2']);
    });
  });

  test('the now card counts down to the session renewal and hints a switch; the other accounts are ranked', async () => {
    const panel = fakePanel();
    await withIsland(browser, options(panel), async (island) => {
      await openAccounts(island, panel);
      const now = await island.page.evaluate(() => {
        const card = document.querySelector('.acc-now');
        return {
          name: card.querySelector('.acc-name').textContent,
          detail: card.querySelector('.acc-detail').textContent,
          chip: card.querySelector('.acc-chip').textContent,
          plan: card.querySelector('.acc-plan').textContent,
          hint: card.querySelector('.acc-hint')?.textContent,
        };
      });
      assert.deepEqual(now, { name: 'A', detail: 'a***@example.com', chip: 'In the chat now', plan: 'plan Max 5x', hint: 'The session is almost over. Switch now.' });
      const clock = () => island.page.evaluate(() => document.querySelector('.acc-countdown').textContent);
      const first = await clock();
      assert.match(first, /^1:0\d:\d\d until the session renews$/);
      await island.run(1000);
      assert.notEqual(await clock(), first, 'the countdown moves every second');
      assert.match(await clock(), /^1:0\d:\d\d until the session renews$/);

      // The next account first, then the usable ones, 92 % of the week, the limited one, the one without login.
      assert.deepEqual(await text(island, '.acc-row .acc-row-name'), ['F', 'B', 'C', 'D', 'E']);
      assert.deepEqual(await text(island, '.acc-row .acc-tag'), ['up next', '', '', `back ${await island.page.evaluate(() => new Intl.DateTimeFormat('en', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(Date.now() + 2 * 3_600_000 - 1000))}`, 'not connected']);
      const dots = await island.page.evaluate(() => [...document.querySelectorAll('.acc-row .acc-dot')].map((d) => d.className.replace('acc-dot ', '')));
      assert.deepEqual(dots, ['green', 'green', 'amber', 'red', 'grey']);
      assert.deepEqual(await text(island, '.acc-off'), ['Turned off (1)']);
      assert.deepEqual(await text(island, '.acc-next .acc-next-name'), ['F']);
      assert.match((await text(island, '.acc-next .acc-next-why'))[0], /^50% free this week · renews \d\d:\d\d$/);
      assert.deepEqual(await text(island, '.acc-codex .acc-codex-word'), ['Plus']);
      assert.deepEqual(await text(island, '.acc-summary'), ['7 accounts · 4 available · 1 limited']);
      // The island takes the measured height of the view.
      const heights = await island.page.evaluate(() => ({ measured: window.__island.accounts.state.height, target: window.__island.controller.target().height }));
      assert.ok(heights.measured > 200 && heights.target === Math.min(heights.measured, 520), JSON.stringify(heights));
    });
  });

  test('a failed read keeps the last overview with "Showing the last reading"; without any, the panel "did not answer"', async () => {
    const panel = fakePanel();
    await withIsland(browser, options(panel), async (island) => {
      await openAccounts(island, panel);
      panel.failWith = 'HTTP 502';
      panel.release(true);
      await until(island, async () => (await text(island, '.acc-stale')).length === 1);
      assert.deepEqual(await text(island, '.acc-row .acc-row-name'), ['F', 'B', 'C', 'D', 'E'], 'the last reading stays');
      assert.deepEqual(await text(island, '.acc-stale'), ['Showing the last reading: HTTP 502']);
      assert.ok((await island.commands('log_line')).some((c) => c.message === 'island: accounts panel: HTTP 502'));
      // A good read clears the warning.
      panel.failWith = null;
      await until(island, () => panel.waits.length > 0);
      panel.release(true);
      await until(island, async () => (await text(island, '.acc-stale')).length === 0);
    });
    // Without any reading: what happened and what to do, from the bridge's state and in the
    // interface language; the transport's words only after it, without the proxy's sentence around them.
    const refused =
      "The accounts panel is not answering at 127.0.0.1:3847 (Failed to connect to 127.0.0.1 port 3847 after 0 ms: Couldn't connect to server). It starts with the bridge: check the Bridge section.";
    const detail = "127.0.0.1:3847 · Failed to connect to 127.0.0.1 port 3847 after 0 ms: Couldn't connect to server";
    for (const [language, bridge, shown] of [
      ['en', { state: 'off' }, ['The accounts panel did not answer.', 'The accounts are kept by the bridge, and no bridge is set up on this computer. The rest of Nubix works without it.', detail, 'Try again']],
      ['de', { state: 'off' }, ['Das Kontenpanel hat nicht geantwortet.', 'Die Konten verwaltet die Brücke, und auf diesem Computer ist keine Brücke eingerichtet. Der Rest von Nubix funktioniert ohne sie.', detail, 'Erneut versuchen']],
      ['en', { state: 'running' }, ['The accounts panel did not answer.', 'The bridge is running, but its accounts panel did not answer. Try again in a moment.', detail, 'Try again']],
      ['en', null, ['The accounts panel did not answer.', 'Try again in a moment.', 'connection refused', 'Try again']],
    ]) {
      const panelDown = fakePanel();
      panelDown.failWith = bridge ? refused : 'connection refused';
      const answers = { ...options(panelDown).answers, bridge_status: bridge };
      await withIsland(browser, { answers, settings: { language } }, async (island) => {
        await openAccounts(island, panelDown);
        // The bridge's state comes after the failed read.
        await until(island, async () => (await text(island, '.acc-down .acc-advice'))[0] === shown[1]);
        assert.deepEqual(await text(island, '.acc-down > *'), shown, `${language} ${bridge?.state}`);
      });
    }
    const down = fakePanel();
    down.failWith = 'connection refused';
    await withIsland(browser, options(down), async (island) => {
      await openAccounts(island, down);
      // Without an overview the poll waits 5 s, then reads again.
      const reads = down.count('GET /api/overview');
      down.failWith = null;
      await until(island, () => down.count('GET /api/overview') === reads + 1);
      await until(island, async () => (await text(island, '.acc-now .acc-name')).length === 1);
      assert.deepEqual(await text(island, '.acc-now .acc-name'), ['A']);
    });
  });

  test('moving the chat: an unusable row only opens its note; a move the chat does not follow ends with the warning', async () => {
    const panel = fakePanel();
    await withIsland(browser, options(panel), async (island) => {
      await openAccounts(island, panel);
      // The rows come from the fake panel's answers, in real time.
      await until(island, async () => (await island.page.locator('.acc-row[data-id="d"]').count()) > 0);
      await island.page.click('.acc-row[data-id="d"]');
      await island.run(50);
      assert.equal(panel.count('POST /api/chat/switch'), 0);
      assert.match((await text(island, '.acc-row[data-id="d"] .acc-row-note'))[0], /^No limit until \d\d:\d\d\. When it comes back, Nubix suggests it again\.Refresh$/);

      // The panel accepts the switch but the chat stays on A.
      await island.page.click('.acc-row[data-id="b"]');
      assert.deepEqual(await toast(island), { text: 'Moving the chat to B…', warn: false });
      await until(island, async () => (await toast(island)).warn);
      assert.equal(panel.count('POST /api/chat/switch'), 1);
      assert.deepEqual(await toast(island), { text: 'The panel accepted the switch, but the chat still shows the old account.', warn: true });

      // This time the chat follows: B is in the chat, A among the others.
      panel.switchTo = 'b';
      await island.page.click('.acc-row[data-id="b"]');
      await until(island, async () => (await toast(island)).text === 'Chat moved to B');
      assert.deepEqual(await text(island, '.acc-now .acc-name'), ['B']);
      assert.ok((await text(island, '.acc-row .acc-row-name')).includes('A'));
      // A non-sticky toast goes after 2.8 s.
      await island.run(3100);
      assert.deepEqual(await toast(island), { text: '', warn: false });
    });
  });

  test('Refresh asked again while it reads runs once more afterwards, not twice', async () => {
    const panel = fakePanel();
    await withIsland(browser, options(panel), async (island) => {
      await openAccounts(island, panel);
      await island.page.$eval('.acc-refresh', (b) => b.click());
      await island.run(50);
      assert.deepEqual(await toast(island), { text: 'Reading the accounts…', warn: false });
      assert.equal(await island.page.evaluate(() => document.querySelector('.acc-refresh').classList.contains('spinning')), true);
      await island.page.$eval('.acc-refresh', (b) => b.click());
      await island.page.$eval('.acc-refresh', (b) => b.click());
      await island.run(50);
      assert.deepEqual(await toast(island), { text: 'Already reading the accounts. One more reading starts right after.', warn: false });
      panel.refreshes.shift()();
      await until(island, () => panel.refreshes.length === 1);
      panel.refreshes.shift()();
      await until(island, async () => (await toast(island)).text === 'Usage updated.');
      await island.run(500);
      assert.equal(panel.count('POST /api/usage/refresh'), 2);
      assert.equal(await island.page.evaluate(() => document.querySelector('.acc-refresh').classList.contains('spinning')), false);
    });
  });
});
