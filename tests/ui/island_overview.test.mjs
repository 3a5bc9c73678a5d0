// The island's overview in Chromium on the page clock: integration events and alerts, the service
// and pull-request cards, the other pills, the ticker's rolls and the open targets.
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

const SERVICES = ['integration_resend', 'integration_n8n', 'integration_vercel', 'integration_github'];

const options = (extra = {}) => ({
  settings: { activeIntegrations: SERVICES, ...(extra.settings ?? {}) },
  answers: { secret_present: true, agent_hooks_status: { integration_claude: true }, ...(extra.answers ?? {}) },
});

/** After the greeting: the overview pinned open, sounds recorded. */
async function openOverview(island) {
  await island.runTo(GREETING_ENDS_MS);
  await island.page.evaluate(() => {
    const { controller, machine } = window.__island;
    controller.setPinned(true);
    controller.alert('overview');
    machine.pinned = true;
  });
  await island.recordSounds();
  await island.run(600);
  await island.clearCalls();
}

const focus = async (island, id) => {
  await island.page.evaluate((pill) => window.__island.store.setFocus(pill), id);
  await island.run(50);
};
const leftText = (island) => island.page.evaluate(() => document.querySelector('.left-card .left-body').textContent);
const pill = (island, id) =>
  island.page.evaluate((pillId) => {
    const task = window.__island.store.task(pillId);
    return task && { state: task.state, steps: task.steps, badge: task.pillBadge ?? null };
  }, id);

const pr = (n, ci, url = `https://github.com/me/app/pull/${n}`, extra = {}) => ({ id: `me/app#${n}`, title: `Change ${n}`, url, repo: 'me/app', number: n, isDraft: false, ci, review: 'unknown', headSha: null, ...extra });
const githubData = (myPRs, extra = {}) => ({ totalRepos: 4, totalStars: 1234, pulse: { login: 'me', myPRs, toReview: [], mainCI: [{ repo: 'me/app', url: 'https://github.com/me/app', branch: 'main', ci: 'success', headSha: null }], fetchedAt: 1 }, ...extra });

describe('integration events', () => {
  test('an error keeps the last data on the card and shows on the status line only without data', async () => {
    await withIsland(browser, options(), async (island) => {
      await openOverview(island);
      await focus(island, 'integration_resend');
      await island.emit('integration', { id: 'integration_resend', data: { emails: [{ to: ['ana@example.com'], subject: 'Welcome aboard', lastEvent: 'delivered', createdAt: '2026-03-02T09:58:00Z' }] }, error: null, event: null });
      await island.run(50);
      assert.match(await leftText(island), /ana.*Welcome aboard/);
      await island.emit('integration', { id: 'integration_resend', data: null, error: 'HTTP 500', event: null });
      await island.run(50);
      const state = await island.page.evaluate(() => window.__island.store.integrations.integration_resend);
      assert.equal(state.error, 'HTTP 500');
      assert.equal(state.loaded, true);
      assert.equal(state.data.emails.length, 1, 'the last data stays');
      // With an error the card has no usable data: the status line tells the error, in red.
      const line = await island.page.evaluate(() => {
        const status = document.querySelector('.left-card .svc-status');
        return status && { text: status.textContent, colour: getComputedStyle(status).color };
      });
      assert.deepEqual(line, { text: 'HTTP 500', colour: 'rgb(244, 80, 94)' });
      // The next good reading brings the card back.
      await island.emit('integration', { id: 'integration_resend', data: { emails: [{ to: ['bo@example.com'], subject: 'Hi', lastEvent: 'sent', createdAt: '2026-03-02T09:00:00Z' }] }, error: null, event: null });
      await island.run(50);
      assert.match(await leftText(island), /bo.*Hi.*1h/);
    });
  });

  test('a service event marks the pill, badges it, plays, reveals the island and resets it 60 s after the last event', async () => {
    await withIsland(browser, options(), async (island) => {
      await island.runTo(GREETING_ENDS_MS);
      await island.page.evaluate(() => window.__island.machine.forceHidden());
      await island.run(800);
      await island.recordSounds();
      await island.emit('integration', { id: 'integration_n8n', data: {}, error: null, event: { success: false, label: 'Nightly import', detail: 'Node "HTTP" failed' } });
      await island.run(100);
      assert.deepEqual(await pill(island, 'integration_n8n'), { state: 'error', steps: ['Nightly import', 'Node "HTTP" failed'], badge: 'error' });
      assert.ok((await island.played()).includes('error'));
      assert.notEqual(await island.mode(), 'hidden');
      await island.run(40_000);
      await island.emit('integration', { id: 'integration_n8n', data: {}, error: null, event: { success: true, label: 'Nightly import' } });
      await island.run(40_000);
      assert.equal((await pill(island, 'integration_n8n')).state, 'finished', 'the second event restarted the 60 s');
      await island.run(20_100);
      assert.deepEqual(await pill(island, 'integration_n8n'), { state: 'idle', steps: [], badge: null });
    });
  });

  test('the strongest alert decides: ciPassed, reviewRequested and mainFailed give the red badge and "error"', async () => {
    const cases = [
      { alerts: [{ kind: 'ciPassed', prId: 'a#1' }, { kind: 'reviewRequested', prId: 'a#2' }, { kind: 'mainFailed', repo: 'a' }], badge: 'error', sound: 'error' },
      { alerts: [{ kind: 'ciPassed', prId: 'a#1' }, { kind: 'reviewRequested', prId: 'a#2' }], badge: 'finished', sound: 'question' },
      { alerts: [{ kind: 'ciPassed', prId: 'a#1' }], badge: 'finished', sound: 'finish' },
    ];
    await withIsland(browser, options(), async (island) => {
      await openOverview(island);
      for (const { alerts, badge, sound } of cases) {
        await island.page.evaluate(() => {
          window.__island.store.task('integration_github').pillBadge = null;
          window.__played = [];
        });
        await island.emit('github-alerts', alerts);
        await island.run(50);
        assert.equal((await pill(island, 'integration_github')).badge, badge, JSON.stringify(alerts));
        assert.deepEqual(await island.played(), [sound]);
        const drawn = await island.page.evaluate(() => document.querySelector('.right-card .pill[data-id="integration_github"] .badge')?.dataset.badge ?? null);
        assert.equal(drawn, badge, 'the badge change redraws the pill');
      }
      // While the GitHub pill has the focus the sound plays but no badge is set.
      await focus(island, 'integration_github');
      await island.page.evaluate(() => (window.__played = []));
      await island.emit('github-alerts', [{ kind: 'ciFailed', prId: 'a#1' }]);
      await island.run(50);
      assert.equal((await pill(island, 'integration_github')).badge, null);
      assert.deepEqual(await island.played(), ['error']);
    });
  });

  test('paused, events and alerts change nothing', async () => {
    await withIsland(browser, options(), async (island) => {
      await openOverview(island);
      await island.page.evaluate(() => (window.__island.store.paused = true));
      await island.emit('integration', { id: 'integration_n8n', data: { x: 1 }, error: null, event: { success: true, label: 'Run' } });
      await island.emit('github-alerts', [{ kind: 'ciFailed', prId: 'a#1' }]);
      await island.run(50);
      assert.equal(await island.page.evaluate(() => window.__island.store.integrations.integration_n8n?.data ?? null), null);
      assert.equal((await pill(island, 'integration_n8n')).state, 'idle');
      assert.equal((await pill(island, 'integration_github')).badge, null);
    });
  });
});

describe('configured flags', () => {
  test('at start every key pill asks secret_present; hooks, server and none kinds follow their rules', async () => {
    await withIsland(
      browser,
      {
        settings: { activeIntegrations: SERVICES, ollamaUrl: 'http://127.0.0.1:11434', lmstudioUrl: ' ' },
        answers: { secret_present: (args) => args.key === 'github-token', agent_hooks_status: { integration_claude: false, agent_codex: true } },
      },
      async (island) => {
        await island.run(100);
        const asked = (await island.commands('secret_present')).map((a) => a.key).sort();
        assert.deepEqual(asked, [
          'anthropic-api-key', 'calcom-api-key', 'gitea-token', 'github-token', 'gitlab-token', 'google-api-key',
          'n8n-api-key', 'notion-api-key', 'openai-api-key', 'resend-api-key', 'stripe-api-key', 'vercel-token',
        ]);
        const flags = await island.page.evaluate(() =>
          Object.fromEntries(Object.entries(window.__island.store.integrations).map(([id, s]) => [id, s.configured])),
        );
        assert.equal(flags.integration_github, true);
        assert.equal(flags.integration_resend, false);
        assert.equal(flags.integration_claude, false);
        assert.equal(flags.agent_codex, true);
        assert.equal(flags.agent_gemini, false, 'a hooks pill the status leaves out');
        assert.equal(flags.ai_ollama, true);
        assert.equal(flags.ai_lmstudio, false, 'a blank address');
        assert.equal(flags.integration_spotify, true);
      },
    );
  });

  test('the status card tells the pill kind and offers Refresh or Settings…', async () => {
    await withIsland(browser, options({ answers: { secret_present: (args) => args.key !== 'vercel-token' } }), async (island) => {
      await openOverview(island);
      const card = () =>
        island.page.evaluate(() => ({
          line: document.querySelector('.left-card .svc-status')?.textContent,
          buttons: [...document.querySelectorAll('.left-card .status-card button')].map((b) => b.textContent),
        }));
      assert.deepEqual(await card(), { line: 'Hooks installed', buttons: ['Open Visual Studio Code', 'Refresh'] });
      await focus(island, 'integration_vercel');
      assert.deepEqual(await card(), { line: 'Key not configured', buttons: ['Open Vercel', 'Settings…'] });
      await focus(island, 'integration_github');
      assert.deepEqual(await card(), { line: 'Connected · loading…', buttons: ['Open GitHub', 'Refresh'] });
      await island.clearCalls();
      await island.page.click('.left-card .status-card button:nth-of-type(2)');
      await island.page.click('.left-card .status-card button:nth-of-type(1)');
      assert.deepEqual(await island.commands('refresh_integration'), [{ id: 'integration_github' }]);
      assert.deepEqual(await island.commands('open_url'), [{ url: 'https://github.com/pulls' }]);
    });
  });
});

describe('pull-request card', () => {
  test('"My PRs" with one failing of three reads "3 · 1 failing" in red; a section opens its rows', async () => {
    await withIsland(browser, options(), async (island) => {
      await openOverview(island);
      await focus(island, 'integration_github');
      await island.emit('integration', { id: 'integration_github', data: githubData([pr(1, 'failure'), pr(2, 'success'), pr(3, 'pending', 'https://github.com/me/app/pull/3', { isDraft: true })]), error: null, event: null });
      await island.run(50);
      const row = await island.page.evaluate(() => {
        const value = document.querySelector('.left-card .pr-sum .pr-value');
        return { text: value.textContent, colour: getComputedStyle(value).color };
      });
      assert.deepEqual(row, { text: '3 · 1 failing', colour: 'rgb(244, 80, 94)' });
      await island.clearCalls();
      await island.page.click('.left-card .pr-sum');
      await island.run(50);
      assert.deepEqual(await island.commands('github_refresh'), [{ section: 'pulse' }]);
      const rows = await island.page.evaluate(() => [...document.querySelectorAll('.left-card .pr-row')].map((r) => r.textContent));
      assert.deepEqual(rows, ['app#1Change 1', 'app#2Change 2', 'app#3Change 3Draft']);
      assert.equal(await island.page.evaluate(() => window.__island.store.cardItemCount), 3);
      // Ctrl+Down twice selects the second row, Ctrl+O opens it.
      await island.page.keyboard.press('Control+ArrowDown');
      await island.page.keyboard.press('Control+ArrowDown');
      await island.run(50);
      assert.equal(await island.page.evaluate(() => document.querySelector('.left-card .pr-row.selected')?.textContent), 'app#2Change 2');
      await island.page.keyboard.press('Control+o');
      assert.deepEqual(await island.commands('open_url'), [{ url: 'https://github.com/me/app/pull/2' }]);
    });
  });

  test('a GitHub row on another host or scheme opens nothing; a CI row opens the actions page', async () => {
    await withIsland(browser, options(), async (island) => {
      await openOverview(island);
      await focus(island, 'integration_github');
      const prs = [pr(1, 'failure', 'https://github.com.evil.example/me/app/pull/1'), pr(2, 'failure', 'javascript:alert(1)'), pr(3, 'success', 'https://GitHub.com/me/app/pull/3')];
      await island.emit('integration', { id: 'integration_github', data: githubData(prs), error: null, event: null });
      await island.run(50);
      await island.page.click('.left-card .pr-sum');
      await island.run(50);
      await island.clearCalls();
      for (const n of [1, 2, 3]) await island.page.click(`.left-card .pr-row:nth-child(${n})`);
      assert.deepEqual(await island.commands('open_url'), [{ url: 'https://GitHub.com/me/app/pull/3' }]);
      await island.page.click('.left-card .svc-back');
      await island.run(50);
      await island.page.click('.left-card .pr-sum:nth-child(3)');
      await island.run(50);
      await island.clearCalls();
      await island.page.click('.left-card .pr-row');
      assert.deepEqual(await island.commands('open_url'), [{ url: 'https://github.com/me/app/actions' }]);
    });
  });

  test('service texts stay text: markup in a title is shown, never parsed', async () => {
    await withIsland(browser, options(), async (island) => {
      await openOverview(island);
      await focus(island, 'integration_github');
      await island.emit('integration', { id: 'integration_github', data: githubData([pr(1, 'success', undefined, { title: '<img src=x onerror="window.__hit=1">' })]), error: null, event: null });
      await island.run(50);
      await island.page.click('.left-card .pr-sum');
      await island.run(50);
      assert.equal(await island.page.evaluate(() => document.querySelector('.left-card .pr-title').textContent), '<img src=x onerror="window.__hit=1">');
      assert.equal(await island.page.evaluate(() => document.querySelectorAll('.left-card img').length + (window.__hit ?? 0)), 0);
    });
  });
});

describe('other pills', () => {
  test('with six other pills four show, in pill order; a click focuses and plays "blip"', async () => {
    await withIsland(browser, options(), async (island) => {
      await openOverview(island);
      await island.page.evaluate(() => {
        const store = window.__island.store;
        store.upsertExternalAgent('agent_gemini', 'Gemini CLI', '#8AB4F8');
        store.upsertExternalAgent('agent_amp', 'Amp', '#F59E0B');
      });
      await island.run(50);
      const order = await island.page.evaluate(() => window.__island.store.otherTasks.map((t) => t.id));
      assert.equal(order.length, 6);
      const shown = await island.page.evaluate(() => [...document.querySelectorAll('.right-card .pill')].map((p) => p.dataset.id));
      assert.deepEqual(shown, order.slice(0, 4));
      await island.page.click(`.right-card .pill[data-id="${order[2]}"]`);
      await island.run(50);
      assert.equal(await island.page.evaluate(() => window.__island.store.focusId), order[2]);
      assert.deepEqual(await island.played(), ['blip']);
      const after = await island.page.evaluate(() => [...document.querySelectorAll('.right-card .pill')].map((p) => p.dataset.id));
      assert.ok(!after.includes(order[2]), 'the focused pill leaves the row');
    });
  });

  test('the Open arrow follows the table of targets and hides on a detail', async () => {
    const cases = [
      ['integration_claude', 'open_session', { sessionId: null, path: null }],
      ['integration_n8n', 'open_n8n', {}],
      ['integration_vercel', 'open_url', { url: 'https://vercel.com/dashboard' }],
      ['integration_resend', 'open_url', { url: 'https://resend.com/emails' }],
      ['integration_github', 'open_url', { url: 'https://github.com/pulls' }],
    ];
    await withIsland(browser, options(), async (island) => {
      await openOverview(island);
      for (const [id, command, args] of cases) {
        await focus(island, id);
        await island.clearCalls();
        await island.page.click('.left-card .open-target');
        const calls = (await island.calls()).filter((c) => c.cmd !== 'log_line');
        assert.deepEqual(calls.map((c) => [c.cmd, c.args]), [[command, args]], id);
      }
      await island.page.evaluate(() => {
        const store = window.__island.store;
        store.upsertExternalAgent('agent_opencode', 'OpenCode', '#4ADE80');
      });
      await focus(island, 'agent_opencode');
      assert.equal(await island.page.evaluate(() => document.querySelector('.left-card .open-target').hidden), true, 'no target');
    });
  });
});

describe('ticker', () => {
  const step = (island, text) => island.page.evaluate((s) => window.__island.store.appendStep('integration_claude', s), text);
  const rows = (island) =>
    island.page.evaluate(() =>
      [...document.querySelectorAll('.left-card .ticker .row')].map((r) => ({ text: r.children[1]?.textContent ?? '', y: Math.round(new DOMMatrix(getComputedStyle(r).transform).m42) })),
    );

  test('a new step rolls in over 380 ms; a burst keeps only the last four', async () => {
    await withIsland(browser, options(), async (island) => {
      await openOverview(island);
      await island.page.evaluate(() => window.__island.store.updateTask('integration_claude', 'working'));
      await step(island, 'one');
      await step(island, 'two');
      await island.run(50);
      // The first read shows the last two steps at rest.
      assert.deepEqual((await rows(island)).slice(0, 2), [{ text: 'one', y: 0 }, { text: 'two', y: 22 }]);
      await step(island, 'three');
      await island.run(190);
      const mid = await rows(island);
      assert.equal(mid[2].text, 'three');
      assert.ok(mid[2].y < 44 && mid[2].y > 22, `half way: ${JSON.stringify(mid)}`);
      await island.run(250);
      assert.deepEqual((await rows(island)).slice(0, 2), [{ text: 'two', y: 0 }, { text: 'three', y: 22 }]);
      // Six steps at once: only the last four roll, one after another.
      const seen = new Set();
      for (const s of ['a', 'b', 'c', 'd', 'e', 'f']) await step(island, s);
      for (let i = 0; i < 24; i += 1) {
        await island.run(80);
        for (const row of await rows(island)) if (row.text) seen.add(row.text);
      }
      assert.ok(!seen.has('a') && !seen.has('b'), [...seen].join(','));
      assert.deepEqual((await rows(island)).slice(0, 2), [{ text: 'e', y: 0 }, { text: 'f', y: 22 }]);
    });
  });

  test('Ctrl+E opens the latest diff, then closes it; a click on a diff step opens it; the island grows for it', async () => {
    await withIsland(browser, options(), async (island) => {
      await openOverview(island);
      const height = () => island.page.evaluate(() => window.__island.controller.target().height);
      const hook = (event) => island.emit('hook', { session_id: 's1', cwd: '/home/u/proj', ...event });
      await hook({ hook_event_name: 'UserPromptSubmit', prompt: 'write two files' });
      for (const [name, content] of [['a.js', 'x\n'], ['b.js', 'y\nz\n']]) {
        const input = { file_path: `/home/u/proj/${name}`, content };
        await hook({ hook_event_name: 'PreToolUse', tool_name: 'Write', tool_input: input });
        await hook({ hook_event_name: 'PostToolUse', tool_name: 'Write', tool_input: input, tool_response: {} });
      }
      await island.run(900);
      await island.page.keyboard.press('Control+e');
      await island.run(50);
      assert.equal(await island.page.evaluate(() => document.querySelector('.left-card .diff-name')?.textContent), 'b.js');
      assert.equal(await island.page.evaluate(() => document.querySelector('.left-card .open-target').hidden), true);
      assert.equal(await height(), 300, 'room for the diff');
      await island.page.keyboard.press('Control+e');
      await island.run(50);
      assert.equal(await island.page.evaluate(() => document.querySelector('.left-card .diff-card')), null);
      assert.equal(await height(), 160);
      // The previous row is a plain step ("Writes · b.js"): a click there opens nothing.
      await island.page.evaluate(() => (window.__played = []));
      await island.page.click('.left-card .ticker .row[data-slot="0"]');
      await island.run(50);
      assert.equal(await island.page.evaluate(() => document.querySelector('.left-card .diff-card')), null);
      await island.page.click('.left-card .ticker .row[data-slot="1"]');
      await island.run(50);
      assert.equal(await island.page.evaluate(() => document.querySelector('.left-card .diff-name')?.textContent), 'b.js');
      assert.deepEqual(await island.played(), ['blip']);
      assert.equal(await height(), 300);
      await island.page.keyboard.press('Escape');
      await island.run(50);
      assert.equal(await island.page.evaluate(() => document.querySelector('.left-card .diff-card')), null);
      assert.equal(await height(), 160);
      // A diff shown when the focus moves to another pill gives the height back.
      await island.page.keyboard.press('Control+e');
      await island.run(50);
      await island.run(800);
      const drawn = () => island.page.evaluate(() => Math.round(document.querySelector('.island').getBoundingClientRect().height));
      assert.equal(await drawn(), 300);
      await focus(island, 'integration_resend');
      await island.run(800);
      assert.equal(await drawn(), 160);
      assert.equal(await island.mode(), 'expanded', 'Escape closed only the diff');
    });
  });
});

describe('plan usage', () => {
  const planSettings = { settings: { showPlanInDodad: true, planRelayInstalled: true, showCodexPlanInDodad: true } };
  const pills = (island) => island.page.evaluate(() => [...document.querySelectorAll('.hdr .plan-pill')].map((p) => p.textContent));
  const nowS = () => Math.floor(T0 / 1000);

  test('a StatusLine keeps at most 100 %, ignores a reset 500 days ahead, and is stored for the next start', async () => {
    await withIsland(browser, options(planSettings), async (island) => {
      await openOverview(island);
      const at = await island.page.evaluate(() => Date.now());
      await island.emit('hook', {
        hook_event_name: 'StatusLine',
        rate_limits: { five_hour: { used_percentage: 150, resets_at: Math.floor(at / 1000) + 3600 }, seven_day: { used_percentage: 20, resets_at: Math.floor(at / 1000) + 500 * 86400 } },
      });
      await island.run(50);
      assert.deepEqual(await pills(island), ['Claude 100%', 'Codex —']);
      const stored = JSON.parse(await island.page.evaluate(() => localStorage.getItem('bravik.claudePlanUsage')));
      assert.deepEqual(stored, { updatedAt: at, fiveHour: { usedPct: 100, resetsAt: (Math.floor(at / 1000) + 3600) * 1000 } });
      // The plan card: a click on the pill opens it in the left card, a second click closes it.
      await island.page.click('.hdr .plan-pill[data-plan="claude"]');
      await island.run(50);
      assert.match(await leftText(island), /Claude plan.*5 hours.*100%.*in 1 h 0.*Week—/);
      assert.equal(await island.page.evaluate(() => window.__island.hooks.planColour()), '#F4505E');
      await island.page.click('.hdr .plan-pill[data-plan="claude"]');
      await island.run(50);
      assert.doesNotMatch(await leftText(island), /Claude plan/);
    });
  });

  test('after a restart the pill shows the stored figures; a passed five-hour reset counts 0 and shows "Resetting…"', async () => {
    const record = { updatedAt: T0 - 7200_000, fiveHour: { usedPct: 85, resetsAt: T0 + 600_000 }, sevenDay: { usedPct: 40, resetsAt: T0 + 3 * 86400_000 } };
    const beforeOpen = (page) => page.addInitScript((text) => localStorage.setItem('bravik.claudePlanUsage', text), JSON.stringify(record));
    await withIsland(browser, { ...options(planSettings), beforeOpen }, async (island) => {
      await openOverview(island);
      assert.deepEqual((await pills(island))[0], 'Claude 85%');
      await island.page.click('.hdr .plan-pill[data-plan="claude"]');
      await island.run(50);
      assert.match(await leftText(island), /2 h ago/);
      // Past the five-hour reset the larger window is the week's.
      await island.run(660_000);
      assert.deepEqual((await pills(island))[0], 'Claude 40%');
      assert.match(await leftText(island), /5 hours0%↻ Resetting…/);
    });
  });

  test('Codex: a 300 minute window is the five-hour one, 10,080 minutes the weekly one; credits show until their expiry', async () => {
    const answer = {
      rateLimits: {
        planType: 'plus',
        primary: { usedPercent: 12, windowDurationMins: 300, resetsAt: nowS() + 1800 },
        secondary: { usedPercent: 64, windowDurationMins: 10080, resetsAt: nowS() + 4 * 86400 },
      },
      rateLimitResetCredits: { availableCount: 2, credits: [{ status: 'available', expiresAt: nowS() + 20 * 86400 }, { status: 'used', expiresAt: nowS() + 86400 }] },
    };
    await withIsland(browser, options({ ...planSettings, answers: { codex_plan_usage: answer } }), async (island) => {
      await openOverview(island);
      await island.page.click('.hdr .plan-pill[data-plan="codex"]');
      await island.run(50);
      const usage = await island.page.evaluate(() => window.__island.store.codexPlanUsage);
      assert.equal(usage.fiveHour.usedPct, 12);
      assert.equal(usage.sevenDay.usedPct, 64);
      assert.equal(usage.resetCredits, 2);
      assert.deepEqual((await pills(island))[1], 'Codex 64%');
      assert.match(await leftText(island), /Codex planplus · just now5 hours12%.*Week64%.*Resets2 available · until Mar 22/);
    });
  });
});

describe('work card', () => {
  const conversation = (i, extra = {}) => ({ id: `s${i}`, nome: `task ${i}`, tom: 'rodando', cwd: `/home/u/p${i}`, falta: '', cor: '#D97757', desde: T0 - 600_000, ...extra });
  const summary = (running, finished = []) => ({ mostrar: true, titulo: 'Trabalhando', rodando: running, prontas: finished, rodandoTotal: running.length, prontasTotal: finished.length, desde: T0 - 3_723_000 });
  const rows = (island) => island.page.evaluate(() => [...document.querySelectorAll('.work-card .work-row')].map((r) => r.dataset.id));
  const islandHeight = (island) => island.page.evaluate(() => window.__island.controller.target().height);

  test('seven conversations show six rows, running first; the panel grows with the card', async () => {
    const running = [1, 2, 3, 4].map((i) => conversation(i));
    const finished = [5, 6, 7].map((i) => conversation(i, { tom: 'pronta', fim: T0 - 120_000 }));
    await withIsland(browser, options({ answers: { work_summary: summary(running, finished) } }), async (island) => {
      await openOverview(island);
      await island.run(100);
      assert.deepEqual(await rows(island), ['s1', 's2', 's3', 's4', 's5', 's6']);
      assert.equal(await islandHeight(island), 160 + 158);
      const head = await island.page.evaluate(() => document.querySelector('.work-card .work-head').textContent);
      // The stretch began 1 h 2 min 3 s before the page's start.
      assert.match(head, /^Working4 running · 3 done1:02:\d\d of work$/);
    });
  });

  test('one failed read keeps the card, the second in a row hides it; the error is logged once', async () => {
    let calls = 0;
    const answers = {
      work_summary: () => {
        calls += 1;
        if (calls >= 2) throw 'bridge is down';
        return summary([conversation(1)]);
      },
    };
    await withIsland(browser, options({ answers }), async (island) => {
      await openOverview(island);
      await island.run(100);
      assert.deepEqual(await rows(island), ['s1']);
      await island.run(2000);
      assert.deepEqual(await rows(island), ['s1'], 'one failure keeps the card');
      await island.run(2000);
      // The failed answer comes back after the clock stopped: one more frame draws it.
      await island.run(100);
      assert.deepEqual(await rows(island), [], 'the second hides it');
      assert.equal(await islandHeight(island), 160);
      const logs = (await island.commands('log_line')).map((a) => a.message).filter((m) => m.startsWith('work card:'));
      assert.deepEqual(logs, ['work card: bridge is down']);
    });
  });

  test('a false open_session is logged with the name and folder; leaving the overview stops the reads', async () => {
    await withIsland(browser, options({ answers: { work_summary: summary([conversation(1), conversation(2, { cwd: '' })]), open_session: false } }), async (island) => {
      await openOverview(island);
      await island.run(100);
      await island.page.click('.work-card .work-row[data-id="s2"]');
      await island.run(50);
      assert.deepEqual(await island.commands('open_session'), [{ sessionId: 's2', path: null }]);
      const logs = (await island.commands('log_line')).map((a) => a.message);
      assert.ok(logs.includes('work card: could not open "task 2" (no folder)'), JSON.stringify(logs));
      await island.page.evaluate(() => window.__island.controller.setView('prompt'));
      await island.run(100);
      await island.clearCalls();
      await island.run(6000);
      assert.deepEqual(await island.commands('work_summary'), []);
      await island.page.evaluate(() => window.__island.controller.setView('overview'));
      await island.run(50);
      assert.equal((await island.commands('work_summary')).length, 1, 'returning reads at once');
    });
  });

  test('a read that answers as the last one did redraws nothing', async () => {
    for (const answer of [{ mostrar: false }, () => Promise.reject('bridge is down')]) {
      await withIsland(browser, options({ answers: { work_summary: answer } }), async (island) => {
        await openOverview(island);
        for (let i = 0; i < 2; i += 1) await island.run(2000);
        await island.page.evaluate(() => {
          window.__notified = 0;
          window.__island.store.subscribe(() => {
            window.__notified += 1;
          });
        });
        await island.clearCalls();
        for (let i = 0; i < 3; i += 1) await island.run(2000);
        assert.equal((await island.commands('work_summary')).length, 3, 'read every 2 s');
        assert.equal(await island.page.evaluate(() => window.__notified), 0, 'store notifications');
      });
    }
  });
});

describe('Spotify and WhatsApp cards', () => {
  const mediaOptions = (answers = {}) => ({
    settings: { activeIntegrations: ['integration_spotify', 'integration_whatsapp', 'integration_github'] },
    answers: { secret_present: true, ...answers },
  });
  const track = (extra = {}) => ({ id: 'spotify:track:1', title: 'Song', artist: 'Band', album: 'Record', duration: 200, artUrl: null, ...extra });
  const playing = (extra = {}) => ({ running: true, installed: true, track: track(), playing: true, position: 10, positionAt: T0, shuffle: false, repeat: false, volume: 40, ...extra });

  test('an advertisement names the pill and the card "Advertisement" and its seek slider does not react', async () => {
    await withIsland(browser, mediaOptions({ spotify_refresh: playing({ track: track({ id: 'spotify:ad:9', title: 'Buy this' }) }) }), async (island) => {
      await openOverview(island);
      await focus(island, 'integration_spotify');
      await island.run(100);
      assert.equal(await island.page.evaluate(() => window.__island.store.task('integration_spotify').name), 'Advertisement');
      assert.equal(await island.page.evaluate(() => document.querySelector('.now-playing .np-title b').textContent), 'Advertisement');
      const seek = await island.page.$('.now-playing .np-progress .slider');
      const box = await seek.boundingBox();
      await island.clearCalls();
      await island.page.mouse.move(box.x + box.width * 0.8, box.y + box.height / 2);
      await island.page.mouse.down();
      await island.page.mouse.up();
      assert.deepEqual(await island.commands('spotify_control'), []);
      assert.equal(await island.page.evaluate(() => document.querySelector('.now-playing .np-progress .slider').classList.contains('inert')), true);
    });
  });

  test("the Spotify pill's mini dances while music plays and stops with it", async () => {
    await withIsland(browser, mediaOptions({ spotify_refresh: playing() }), async (island) => {
      await openOverview(island);
      await focus(island, 'integration_github');
      await island.run(600);
      const minis = () =>
        island.page.evaluate(() => {
          const { overview, store } = window.__island;
          const look = (id) => {
            const { engine } = overview.miniFor(store.task(id));
            return [engine.isDancing, Number(engine.dancingLevel.toFixed(2))];
          };
          return { spotify: look('integration_spotify'), whatsapp: look('integration_whatsapp') };
        });
      assert.deepEqual(await minis(), { spotify: [true, 1], whatsapp: [false, 0] }, 'the frames go on while it dances');
      await island.emit('spotify', playing({ playing: false }));
      await island.run(800);
      assert.deepEqual(await minis(), { spotify: [false, 0], whatsapp: [false, 0] });
    });
  });

  test('a volume drag sends at most one "volume" per 120 ms and ends on the final value', async () => {
    await withIsland(browser, mediaOptions({ spotify_refresh: playing() }), async (island) => {
      await openOverview(island);
      await focus(island, 'integration_spotify');
      await island.run(100);
      const box = await (await island.page.$('.now-playing .np-volume')).boundingBox();
      await island.page.evaluate(() => {
        // When each "volume" left the page, by the page clock.
        window.__volumes = [];
        const ipc = window.webkit.messageHandlers.ipc;
        const post = ipc.postMessage.bind(ipc);
        ipc.postMessage = (message) => {
          if (message.cmd === 'spotify_control' && message.args?.action === 'volume') window.__volumes.push([performance.now(), message.args.value]);
          return post(message);
        };
        document.addEventListener('pointerup', (event) => {
          window.__release = { x: event.clientX, track: document.querySelector('.now-playing .np-volume').getBoundingClientRect() };
        }, true);
      });
      const y = box.y + box.height / 2;
      await island.page.mouse.move(box.x + 2, y);
      await island.page.mouse.down();
      for (let i = 1; i <= 20; i += 1) {
        await island.page.mouse.move(box.x + (box.width * i) / 20, y);
        await island.run(20);
      }
      await island.page.mouse.move(box.x + box.width * 0.5, y);
      await island.page.mouse.up();
      await island.run(300);
      // The value under the pointer where it was released, as the page saw it: the pointer's
      // position reaches the page in whole pixels, and the track's place follows the clock's
      // labels beside it.
      const final = await island.page.evaluate(() => {
        const { x, track } = window.__release;
        return Math.round(Math.max(0, Math.min(1, (x - track.left) / track.width)) * 100);
      });
      assert.ok(final >= 45 && final <= 55, `released near the middle: ${final}`);
      const volumes = await island.page.evaluate(() => window.__volumes);
      for (let i = 1; i < volumes.length; i += 1) assert.ok(volumes[i][0] - volumes[i - 1][0] >= 119, JSON.stringify(volumes));
      assert.equal(volumes.at(-1)[1], final, 'the final value goes out');
      assert.equal(await island.page.evaluate(() => window.__island.store.spotify.state.volume), final);
    });
  });

  test('a WhatsApp message while its pill has the focus gives no badge but reveals the island', async () => {
    await withIsland(browser, mediaOptions(), async (island) => {
      await island.runTo(GREETING_ENDS_MS);
      await focus(island, 'integration_whatsapp');
      await island.page.evaluate(() => window.__island.machine.forceHidden());
      await island.run(800);
      assert.equal(await island.mode(), 'hidden');
      await island.emit('whatsapp-pill', { kind: 'message', name: 'Ana' });
      await island.run(100);
      assert.deepEqual(await pill(island, 'integration_whatsapp'), { state: 'finished', steps: ['Ana'], badge: null });
      assert.notEqual(await island.mode(), 'hidden');
      // Focused elsewhere, the next message badges the pill.
      await focus(island, 'integration_github');
      await island.emit('whatsapp-pill', { kind: 'message', name: 'Bo' });
      await island.run(50);
      assert.equal((await pill(island, 'integration_whatsapp')).badge, 'finished');
    });
  });

  test('a reply draft keeps the panel open; sending empties it and lets the panel close', async () => {
    const view = {
      on: true,
      link: { state: 'connected' },
      unread: 1,
      conversations: [{ id: '5511@s.whatsapp.net', name: 'Ana Lima', isGroup: false, unread: 1, lastActivity: T0 - 60_000, messages: [{ id: 'm1', fromMe: false, text: 'Lunch? <b>now</b>' }] }],
    };
    await withIsland(browser, { ...mediaOptions({ whatsapp_island: view, whatsapp_send: true }), settings: { activeIntegrations: ['integration_whatsapp'], autoCloseInterval: 10 } }, async (island) => {
      await island.runTo(GREETING_ENDS_MS);
      await focus(island, 'integration_whatsapp');
      await island.page.evaluate(() => window.__island.controller.alert('overview'));
      await island.run(600);
      assert.match(await leftText(island), /WhatsApp1 unreadALAna LimaLunch\? <b>now<\/b>1m1/);
      await island.page.click('.wa-row');
      await island.run(200);
      assert.deepEqual(await island.commands('whatsapp_open'), [{ chat: '5511@s.whatsapp.net' }]);
      await island.page.keyboard.type('on my way');
      await island.cursor(360, 600);
      await island.run(30_000);
      assert.equal(await island.mode(), 'expanded', 'the draft holds the panel open');
      await island.page.keyboard.press('Enter');
      await island.run(100);
      assert.deepEqual(await island.commands('whatsapp_send'), [{ chat: '5511@s.whatsapp.net', text: 'on my way' }]);
      assert.equal(await island.page.evaluate(() => document.querySelector('.wa-field').value), '');
      await island.run(30_000);
      assert.notEqual(await island.mode(), 'expanded', 'without a draft the panel closes again');
    });
  });
});
