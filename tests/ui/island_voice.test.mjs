// The voice assistant's pill command: spoken names resolved against the pills of this platform, the
// main pill and the four-pill limit, and the answer's shape.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { normalizeName, pillConfiguration, resolvePill, runPillCommand, stateSummary } from '../../ui/island/voice.js';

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
