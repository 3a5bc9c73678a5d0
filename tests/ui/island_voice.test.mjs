// The voice assistant's pill command: spoken names resolved against the pills of this platform, the
// main pill and the four-pill limit, and the answer's shape; the services' short records the
// assistant and the phone get.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { normalizeName, pillConfiguration, resolvePill, runPillCommand, stateSummary } from '../../ui/island/voice.js';
import { bookingStart, serviceSummaries } from '../../ui/island/service-summaries.js';

const settings = { mainPill: 'integration_claude', activeIntegrations: ['integration_resend', 'integration_github', 'integration_n8n'] };

describe('voice pill command', () => {
  test('names resolve by exact name or id, then by start, then by part; accents and case do not matter', () => {
    const cases = [
      ['spot', 'Spotify'],
      ['Spotify', 'Spotify'],
      ['CAL.COM', 'Cal.com'],
      ['codex', 'Codex'],
      ['claude-desktop', null], // a Windows-only pill is not available on Linux
      ['Gémini', 'Gemini CLI'],
      ['studio', 'LM Studio'],
      ['the github app', 'GitHub'],
      ['zzz', null],
      ['', null],
    ];
    for (const [name, expected] of cases) assert.equal(resolvePill(name, 'linux')?.name ?? null, expected, name);
    assert.equal(resolvePill('claude desktop', 'windows')?.name, 'Claude Desktop');
    assert.equal(normalizeName('Ça-Va 2!'), 'cava2');
  });

  test('add, remove and set_main with their refusals; list answers the configuration', () => {
    const added = runPillCommand(settings, { action: 'add', names: ['spot', 'zzz'] }, 'linux');
    assert.deepEqual(added.answer.done, ['Spotify']);
    assert.deepEqual(added.answer.failed, ['zzz: unknown pill']);
    assert.deepEqual(added.settings.activeIntegrations, [...settings.activeIntegrations, 'integration_spotify']);
    assert.deepEqual(added.answer.now.shown, ['Resend', 'GitHub', 'n8n', 'Spotify']);

    const full = runPillCommand(added.settings, { action: 'add', names: ['notion', 'github'] }, 'linux');
    assert.deepEqual(full.answer, { done: ['GitHub'], failed: ['Notion: already 4 pills, remove one first'], now: added.answer.now });
    assert.equal(full.settings, null);

    const removed = runPillCommand(settings, { action: 'remove', names: ['claude', 'resend', 'stripe'] }, 'linux');
    assert.deepEqual(removed.answer.done, ['Resend', 'Stripe']);
    assert.deepEqual(removed.answer.failed, ['Claude Code: the main pill cannot be removed']);

    const main = runPillCommand({ ...settings, activeIntegrations: [...settings.activeIntegrations, 'agent_codex'] }, { action: 'set_main', names: ['spotify', 'codex'] }, 'linux');
    assert.deepEqual(main.answer.failed, ['Spotify: cannot be the main pill (only workspace tools can)']);
    assert.equal(main.settings.mainPill, 'agent_codex');
    assert.ok(!main.settings.activeIntegrations.includes('agent_codex'));
    assert.equal(main.mainChanged, true);

    const list = runPillCommand(settings, {}, 'linux');
    assert.deepEqual(list.answer, pillConfiguration(settings, 'linux'));
    assert.equal(list.answer.maxBesidesMain, 4);
    assert.ok(list.answer.available.includes('Spotify') && !list.answer.available.includes('Apple Music'));
  });

  test('the state summary leaves out idle integrations without steps', () => {
    const store = {
      settings,
      tasks: [
        { id: 'integration_claude', name: 'Claude Code', source: 'agent', state: 'working', steps: ['Read a.js', 'Edit b.js'], stepIndex: 0 },
        { id: 'integration_resend', name: 'Resend', source: 'n8n', state: 'idle', steps: [] },
        { id: 'integration_github', name: 'GitHub', source: 'n8n', state: 'finished', steps: ['Synced'] },
      ],
      planUsage: { fiveHour: { usedPct: 40, resetsAt: 1 } },
      codexPlanUsage: null,
      spotify: { state: { running: true, playing: true, track: { title: 'Song', artist: 'Band' } } },
    };
    const summary = stateSummary(store, 'linux');
    assert.deepEqual(summary.sessions, [
      { pill: 'Claude Code', state: 'working', doing: 'Read a.js' },
      { pill: 'GitHub', state: 'finished', doing: 'Synced' },
    ]);
    assert.deepEqual(summary.claudePlan, { fiveHourPercent: 40, weekPercent: null });
    assert.equal(summary.codexPlan, null);
    assert.deepEqual(summary.spotify, { playing: true, title: 'Song', artist: 'Band' });
  });
});

describe('service summaries', () => {
  const NOW = Date.parse('2026-03-02T10:00:00Z');
  const minutesAgo = (n) => new Date(NOW - n * 60000).toISOString();
  const ok = (data) => ({ configured: true, loaded: true, error: null, data });
  const storeWith = (integrations, tasks = []) => ({ integrations, task: (id) => tasks.find((task) => task.id === id) ?? null });

  test('each service gives its headline, reason and at most three items, in the services order', () => {
    const local = new Date(2026, 2, 5, 9, 5); // 05/03 09:05 local time
    const earlier = new Date(2026, 2, 4, 16, 30);
    const store = storeWith({
      integration_calcom: ok({ bookings: [{ title: '', start: local.toISOString() }, { title: 'Standup', start: earlier.toISOString() }] }),
      integration_notion: ok({ pages: [{ title: 'Plan', lastEditedAt: minutesAgo(0) }, { title: '', lastEditedAt: minutesAgo(3 * 60) }] }),
      integration_resend: ok({ emails: [{ lastEvent: 'delivered', createdAt: minutesAgo(2) }, { lastEvent: 'bounced', createdAt: minutesAgo(2 * 24 * 60) }] }),
      integration_vercel: ok({ deployments: [{ projectName: 'web', state: 'ERROR', createdAt: minutesAgo(5) }, { projectName: 'api', state: 'READY', createdAt: minutesAgo(90) }] }),
      integration_github: ok({ totalStars: 1234, totalRepos: 7 }),
      integration_stripe: ok({
        balance: 150000,
        payments: [
          { status: 'succeeded', amount: 1250, created: NOW - 5 * 60000 },
          { status: 'failed', amount: 990, created: NOW - 30 * 1000 },
          { status: 'succeeded', amount: 100, created: NOW },
          { status: 'succeeded', amount: 200, created: NOW },
        ],
      }),
    });
    const records = serviceSummaries(store, NOW);
    assert.deepEqual(records.map((r) => r.id), ['integration_stripe', 'integration_github', 'integration_vercel', 'integration_resend', 'integration_notion', 'integration_calcom']);
    const [stripe, github, vercel, resend, notion, calcom] = records;
    assert.deepEqual(stripe, {
      id: 'integration_stripe',
      title: 'Stripe',
      headline: '1500.00 EUR',
      reason: 'Payments',
      items: [
        { label: 'Payment', detail: '+12.50 · 5m' },
        { label: 'Payment failed', detail: '+9.90 · just now' },
        { label: 'Payment', detail: '+1.00 · just now' },
      ],
    });
    assert.deepEqual([github.headline, github.reason, github.items], ['1.2k Total stars', 'Overview', [{ label: 'Repositories', detail: '7' }]]);
    assert.deepEqual([vercel.headline, vercel.items], ['Failed', [{ label: 'web', detail: 'Failed · 5m' }, { label: 'api', detail: 'Ready · 1h' }]]);
    assert.deepEqual([resend.headline, resend.items], ['2', [{ label: 'Delivered', detail: '2m' }, { label: 'Not delivered', detail: '2d' }]]);
    assert.deepEqual([notion.headline, notion.reason, notion.items], ['2', 'Recent', [{ label: 'Plan', detail: 'just now' }, { label: 'Untitled', detail: '3h' }]]);
    // Bookings by start, in local time.
    assert.deepEqual([calcom.headline, calcom.items], ['04/03 16:30', [{ label: 'Standup', detail: '04/03 16:30' }, { label: 'Meeting', detail: '05/03 09:05' }]]);
    assert.equal(bookingStart('not a time'), '');
  });

  test('empty data, a total, another currency; no record unconfigured, failed or not fetched yet', () => {
    const records = serviceSummaries(
      storeWith({
        integration_stripe: ok({ balance: 500, currency: 'usd', payments: [] }),
        integration_vercel: ok({ deployments: [] }),
        integration_resend: ok({ total: 41, emails: [] }),
        integration_calcom: ok({ bookings: [] }),
        integration_github: { configured: true, loaded: true, error: 'Invalid API key (401)', data: { totalStars: 1 } },
        integration_notion: { configured: false, loaded: true, error: null, data: { pages: [] } },
      }),
      NOW,
    );
    assert.deepEqual(
      records.map((r) => [r.id, r.headline, r.items.length]),
      [
        ['integration_stripe', '5.00 USD', 0],
        ['integration_vercel', '—', 0],
        ['integration_resend', '41', 0],
        ['integration_calcom', 'No calls scheduled', 0],
      ],
    );
    assert.deepEqual(serviceSummaries(storeWith({ integration_notion: { configured: true, loaded: false, error: null, data: null } }), NOW), []);
  });

  test('n8n only when its pill finished or failed, with its first step; the assistant gets service, about', () => {
    const n8n = (state, steps) => serviceSummaries(storeWith({}, [{ id: 'integration_n8n', state, steps }]), NOW);
    assert.deepEqual(n8n('finished', ['Nightly import', 'details']), [
      { id: 'integration_n8n', title: 'n8n', headline: 'Success', reason: 'Workflow', items: [{ label: 'Nightly import', detail: '' }] },
    ]);
    assert.deepEqual(n8n('error', []).map((r) => [r.headline, r.items]), [['Failed', []]]);
    assert.deepEqual(n8n('working', ['Running']), []);
    assert.deepEqual(n8n('idle', []), []);

    const summary = stateSummary({ settings, tasks: [] }, 'linux', n8n('finished', ['Nightly import']));
    assert.deepEqual(summary.services, [{ service: 'n8n', headline: 'Success', about: 'Workflow', items: [{ label: 'Nightly import', detail: '' }] }]);
  });
});
