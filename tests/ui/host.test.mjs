// The page-to-host forwarding that page tests use, against the real dispatcher in nubix-test-host:
// page commands reach it with their window label, answers, window-guard refusals and argument
// errors come back, and the host's events reach the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openApp, sourceDir } from './support/browser.mjs';
import { forwardHostEvents, startHostDispatcher, privateHomeEnv } from './support/host-dispatcher.mjs';

const program = path.join(process.env.NUBIX_BINARY_DIR ?? path.join(sourceDir, 'build'), 'tests/host/nubix-test-host');
let browser;
let home;
let env;
before(async () => {
  assert.ok(existsSync(program), `${program} is not built`);
  browser = await launchBrowser();
  // The host reads and writes the product folders: a private set for this test.
  home = await mkdtemp(path.join(os.tmpdir(), 'nubix-host-'));
  env = privateHomeEnv(home);
});
after(async () => {
  await browser?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

test('one command line on stdin: one answer line with its id; a refused window gets an error', () => {
  const lines = [
    { id: 1, window: 'settings', cmd: 'agent_hooks_list', args: {} },
    { id: 2, window: 'island', cmd: 'phone_link_set_enabled', args: { enabled: true } },
    { id: 3, window: 'island', cmd: 'no_such_command', args: {} },
  ];
  const run = spawnSync(program, [], { env, input: lines.map((l) => `${JSON.stringify(l)}\n`).join(''), timeout: 60000 });
  assert.equal(run.status, 0, String(run.stderr));
  const answers = String(run.stdout)
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .filter((m) => 'id' in m)
    .sort((a, b) => a.id - b.id);
  assert.deepEqual(answers.map((a) => a.id), [1, 2, 3]);
  assert.equal(answers[0].value.length, 9);
  assert.deepEqual(answers[0].value.map((row) => row.id).slice(0, 1), ['codex']);
  assert.equal(answers[0].value.at(-1).id, 'hermes');
  assert.deepEqual(answers[1], { id: 2, error: 'only the settings window may change what the phone can use' });
  assert.deepEqual(answers[2], { id: 3, error: 'Command no_such_command not found' });
});

test('codex_plan_usage answers null when no Codex tool is found', async () => {
  // PATH and the per-user install folders (under the private home) hold no codex.
  const emptyPath = path.join(home, 'empty-bin');
  const line = { id: 1, window: 'island', cmd: 'codex_plan_usage', args: {} };
  const run = spawnSync(program, [], { env: { ...env, PATH: emptyPath }, input: `${JSON.stringify(line)}\n`, timeout: 60000 });
  assert.equal(run.status, 0, String(run.stderr));
  const answer = String(run.stdout)
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .find((m) => m.id === 1);
  assert.deepEqual(answer, { id: 1, value: null });
});

test('page commands reach the real dispatcher with the window label; answers, errors and events come back', async () => {
  const host = startHostDispatcher(program, [], { env });
  const app = await openApp(browser, { label: 'settings', dispatch: (cmd, args, label) => host.dispatch(cmd, args, label) });
  forwardHostEvents(host, app, 'settings');
  try {
    const result = await app.page.evaluate(async () => {
      const { callStrict, listenEvent } = await import('/engine.js');
      let changed;
      const seen = new Promise((resolve) => (changed = resolve));
      await listenEvent('settings-changed', (p) => changed(p));
      const agents = await callStrict('agent_hooks_list');
      const missing = await callStrict('agent_hooks_preview', { agent: 'gemini' }).catch((e) => e.message);
      const unknown = await callStrict('agent_hooks_preview', { agent: 'Gemini', install: true }).catch((e) => e.message);
      const boot = await callStrict('boot');
      await callStrict('save_settings', { settings: { ...boot.settings, language: 'fr' } });
      const event = await seen;
      return { agents: agents.map((a) => a.id), missing, unknown, language: event.language };
    });
    assert.equal(result.agents.length, 9);
    assert.equal(result.agents[0], 'codex');
    assert.match(result.missing, /install/);
    assert.equal(result.unknown, 'Unknown agent "Gemini".');
    assert.equal(result.language, 'fr');
    assert.match(await readFile(path.join(home, 'roaming/Nubix/settings.json'), 'utf8'), /"language": "fr"/);
  } finally {
    await app.close();
    await host.stop();
  }
});
