// The agents' real programs (Claude Code, Codex, Gemini CLI, Copilot CLI, OpenCode, pinned in
// package.json) with the hooks Nubix's own installer writes, each running one turn offline against
// a local stand-in of its model API that asks for one shell command creating a file. The real
// nubix runs on the test's X display and the test answers the island's card with its keys (Y, N):
// allowed, the file is made; denied, it is not and the agent is told; with Nubix away, the agent's
// turn ends without waiting for the hook's time limit. Agents whose requests the island does not
// answer (Gemini CLI, OpenCode) show their session and its steps. Claude Code's full-screen mode
// runs in a tmux terminal, in its auto mode and in its default permission mode; a second request
// while a card is up goes to its terminal; with the hook program removed every agent still runs
// its prompt and its tool. Runs in a network namespace with loopback only
// (tests/agents_real/loopback-only), so no agent can reach anything outside.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeModels } from './fake-models.mjs';
import { privateHomeEnv, startHostDispatcher } from '../ui/support/host-dispatcher.mjs';

const sourceDir = process.env.NUBIX_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binaryDir = process.env.NUBIX_BINARY_DIR ?? path.join(sourceDir, 'build');
const modules = path.join(sourceDir, 'node_modules');
const programs = {
  claude: path.join(modules, '@anthropic-ai/claude-code-linux-x64/claude'),
  codex: path.join(modules, '.bin/codex'),
  gemini: path.join(modules, '.bin/gemini'),
  copilot: path.join(modules, '.bin/copilot'),
  opencode: path.join(modules, 'opencode-linux-x64/bin/opencode'),
};
const versions = JSON.parse(readFileSync(path.join(sourceDir, 'package.json'), 'utf8')).devDependencies;

// The hook's own limit on a permission request is 120 s (the island's 108 s wait and the pipe's
// 110 s); "without hanging" is well inside it, with room for a loaded machine.
const kAwayLimitMs = 60000;
// One agent turn, or one answer from the island, on a loaded machine.
const kTurnLimitMs = 150000;

// Installed packages that are not the pinned versions (node_modules older than package.json): the
// tests are written against the pinned agents' behaviour. Claude Code's platform package goes with
// its main package's pin.
const unpinned = [...Object.keys(programs).map(packageOf), '@anthropic-ai/claude-code-linux-x64'].filter((pkg) => {
  try {
    const pin = versions[pkg] ?? versions[packageOf('claude')];
    return JSON.parse(readFileSync(path.join(modules, pkg, 'package.json'), 'utf8')).version !== pin;
  } catch {
    return false;
  }
});

const skip = !process.env.NUBIX_LOOPBACK_ONLY
  ? 'needs a loopback-only network namespace (run through tests/agents_real/loopback-only)'
  : !process.env.DISPLAY
    ? 'needs an X display'
    : Object.values(programs).some((p) => !existsSync(p))
      ? 'the agents are not installed (npm ci)'
      : unpinned.length
        ? `node_modules does not hold the versions package.json pins (${unpinned.join(', ')}): run scripts/install-deps`
        : false;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, pred, limitMs = kTurnLimitMs, everyMs = 50) {
  const end = Date.now() + limitMs;
  for (;;) {
    const got = await pred();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

let home;
let hostEnv;
let fake;
let nubix;
let logFile;

function logSince(offset) {
  try {
    return readFileSync(logFile, 'utf8').slice(offset);
  } catch {
    return '';
  }
}
const logSize = () => {
  try {
    return readFileSync(logFile, 'utf8').length;
  } catch {
    return 0;
  }
};

// The environment an agent runs in: the test's home, where Nubix's installer wrote the hooks, and
// the runtime folder that holds nubix's pipe (an empty one while Nubix is away).
function agentEnv(extra, { away = false } = {}) {
  const runtime = away ? path.join(home, 'run-away') : hostEnv.XDG_RUNTIME_DIR;
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  return {
    ...hostEnv,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: runtime,
    NO_COLOR: '1',
    ...extra,
  };
}

function runAgent(program, args, { env, cwd }) {
  const started = Date.now();
  // OpenCode takes its project folder from PWD.
  const child = spawn(program, args, { env: { ...env, PWD: cwd }, cwd, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let out = '';
  let done = false;
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const ended = new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      done = true;
      resolve({ code, signal, out, ms: Date.now() - started });
    }),
  );
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {}
  }, kTurnLimitMs + 30000);
  return { ended: ended.finally(() => clearTimeout(timer)), done: () => done, output: () => out };
}

// The island window (nubix's windows are all named "Nubix"; the island is the one that is not the
// hub or a pill).
function islandWindows() {
  let ids = '';
  try {
    ids = execFileSync('xdotool', ['search', '--name', '^Nubix$'], { encoding: 'utf8', env: hostEnv });
  } catch {
    return [];
  }
  return ids.split(/\s+/).filter(Boolean);
}

// Answers the card of the next permission request logged after offset with the island's key, and
// waits for the decision to be logged. The key is pressed again while the card is not up yet.
async function answerCard(offset, key, turn) {
  const id = await until('the permission request to reach nubix', () => {
    const m = /hook PermissionRequest id=(\S+)/.exec(logSince(offset));
    if (m) return m[1];
    if (turn.done()) throw new Error(`the agent's turn ended before asking:\n${turn.output()}`);
    return null;
  });
  const word = key === 'y' ? 'allow' : 'deny';
  await until(
    `the island's ${word}`,
    () => {
      const log = logSince(offset);
      if (log.includes(`decision id=${id} ${word}`)) return true;
      if (new RegExp(`hook id=${id} (not shown|island never|timed out)`).test(log)) throw new Error(`the card was not shown:\n${log}`);
      for (const win of islandWindows()) {
        try {
          execFileSync('xdotool', ['windowfocus', '--sync', win], { env: hostEnv, timeout: 5000, stdio: 'ignore' });
          execFileSync('xdotool', ['key', '--window', win, key], { env: hostEnv, timeout: 5000, stdio: 'ignore' });
        } catch {}
      }
      return false;
    },
    kTurnLimitMs,
    400,
  );
  return id;
}

// Runs one turn of an agent that asks before running the command, answering its card with key
// (null: nobody answers because Nubix is away).
async function approvalTurn(agent, { key, away = false }) {
  const work = mkdtempSync(path.join(home, `work-${agent.name}-`));
  const made = path.join(work, 'made');
  fake.setCommand(`touch ${made}`);
  const offset = logSize();
  const turn = runAgent(agent.program, agent.args(work), { env: agentEnv(agent.env(), { away }), cwd: work });
  if (!away) await answerCard(offset, key, turn);
  const ended = await turn.ended;
  return { ...ended, made: existsSync(made), log: logSince(offset), told: fake.toolResults.map((r) => r.text).join('\n') };
}

const claudeEnv = () => ({
  ANTHROPIC_BASE_URL: fake.url,
  ANTHROPIC_API_KEY: 'test-key',
  DISABLE_TELEMETRY: '1',
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
});

// What Claude Code's first full-screen start asks once (its look, the key from the environment, trust
// in the folder), answered in ~/.claude.json as the user's answers would be.
function answerClaudesFirstQuestions(work) {
  const file = path.join(home, '.claude.json');
  let state = {};
  try {
    state = JSON.parse(readFileSync(file, 'utf8'));
  } catch {}
  state.hasCompletedOnboarding = true;
  state.theme ??= 'dark';
  state.customApiKeyResponses = { approved: ['test-key'], rejected: [] };
  state.projects = { ...state.projects, [work]: { ...state.projects?.[work], hasTrustDialogAccepted: true } };
  writeFileSync(file, JSON.stringify(state));
}

// One prompt to Claude Code in its full-screen mode, in a tmux terminal of the test's own. The
// command it is asked to run makes a file in the work folder, or outside it. With key, the card of
// its permission request is answered on the island; otherwise the turn is over once the command
// ran, or once Claude Code told nubix it waits in the terminal (Notification).
async function screenTurn(args, { outside = false, key = null } = {}) {
  const work = mkdtempSync(path.join(home, 'work-screen-'));
  const made = path.join(outside ? mkdtempSync(path.join(home, 'elsewhere-')) : work, 'made');
  answerClaudesFirstQuestions(work);
  fake.setCommand(`touch ${made}`);
  const offset = logSize();
  // A server of its own for each turn: the last turn's may still be on its way out.
  const socket = path.join(home, `tmux-${path.basename(work)}.sock`);
  const tmux = (...a) => execFileSync('tmux', ['-S', socket, ...a], { encoding: 'utf8', env: agentEnv(claudeEnv()), timeout: 10000 });
  const screen = () => {
    try {
      return tmux('capture-pane', '-p', '-t', 'claude');
    } catch {
      return '';
    }
  };
  tmux('new-session', '-d', '-s', 'claude', '-x', '160', '-y', '50', '-c', work, programs.claude, ...args);
  try {
    // Its first questions are answered in its state file, which a write of Claude Code's own from an
    // earlier run can set aside: then they are answered on the screen as a user would.
    await until(
      'Claude Code to wait for a prompt',
      () => {
        const shown = screen();
        const asks = (question, yes, no) => {
          if (!question.test(shown)) return false;
          tmux('send-keys', '-t', 'claude', yes.test(shown) ? 'Enter' : no);
          return true;
        };
        if (asks(/Trust this folder\?/, /❯\s*Yes, I trust this folder/, 'Down')) return false;
        if (asks(/Do you want to use this API key\?/, /❯\s*Yes/, 'Up')) return false;
        return /^❯\s*$/m.test(shown);
      },
      kTurnLimitMs,
      300,
    );
    tmux('send-keys', '-t', 'claude', '-l', 'Make the file.');
    // (Claude Code writes a no-break space after its prompt sign.)
    await until('the prompt to be typed', () => /^❯\s*Make the file\.$/m.test(screen()));
    tmux('send-keys', '-t', 'claude', 'Enter');
    if (key) await answerCard(offset, key, { done: () => false, output: screen });
    await until('the command to run, or Claude Code to wait in its terminal', () =>
      existsSync(made) || (!key && /hook Notification\b/.test(logSince(offset))) || /hook Stop\b/.test(logSince(offset)),
    );
    if (existsSync(made)) await until('the turn to end', () => /hook Stop\b/.test(logSince(offset)));
    return { made: existsSync(made), screen: screen(), log: logSince(offset) };
  } catch (e) {
    throw new Error(`${e.message}; the terminal shows:\n${screen()}\nnubix logged:\n${logSince(offset)}`);
  } finally {
    try {
      tmux('kill-server');
    } catch {}
  }
}

function installHooks(host, agent) {
  return agent === 'claude'
    ? host.dispatch('hooks_accounts_preview', { install: true, removerAntigos: false }, 'settings').then((p) =>
        host.dispatch('hooks_accounts_apply', { install: true, removerAntigos: false, fingerprint: p.fingerprint }, 'settings'),
      )
    : host.dispatch('agent_hooks_preview', { agent, install: true }, 'settings').then((p) =>
        host.dispatch('agent_hooks_apply', { agent, install: true, fingerprint: p.fingerprint }, 'settings'),
      );
}

describe('the agents with Nubix', { skip }, () => {
  before(async () => {
    home = mkdtempSync(path.join(os.tmpdir(), 'nubix-agents-'));
    hostEnv = { ...privateHomeEnv(home), NO_AT_BRIDGE: '1' };
    mkdirSync(hostEnv.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    logFile = path.join(hostEnv.LOCALAPPDATA, 'Nubix', 'nubix.log');
    fake = await startFakeModels();
    writeAgentConfigs();

    // Started at login, so the hub does not open over the island.
    nubix = spawn(path.join(binaryDir, 'app/nubix'), ['--autostart'], { env: hostEnv, stdio: 'ignore' });
    const hook = path.join(hostEnv.LOCALAPPDATA, 'Nubix', 'bin', 'nubix-hook');
    const pipe = path.join(hostEnv.XDG_RUNTIME_DIR, `bravik-${os.userInfo().uid}`);
    await until('nubix to install its hook program and open its pipe', () => existsSync(hook) && existsSync(pipe) && statSync(pipe).isSocket());

    const host = startHostDispatcher(path.join(binaryDir, 'tests/host/nubix-test-host'), [], { env: hostEnv });
    try {
      for (const agent of ['claude', 'codex', 'copilot', 'gemini', 'opencode']) await installHooks(host, agent);
    } finally {
      await host.stop();
    }
  });

  after(async () => {
    if (nubix && nubix.exitCode === null) {
      const ended = new Promise((r) => nubix.once('exit', r));
      nubix.kill('SIGTERM');
      const timer = setTimeout(() => nubix.kill('SIGKILL'), 10000);
      await ended;
      clearTimeout(timer);
    }
    await fake?.close();
    if (home && !process.env.NUBIX_KEEP_AGENT_HOME) rmSync(home, { recursive: true, force: true });
  });

  const approving = [
    {
      name: 'claude',
      program: programs.claude,
      args: () => ['-p', 'Make the file.', '--output-format', 'text'],
      env: () => claudeEnv(),
    },
    {
      name: 'copilot',
      program: programs.copilot,
      args: () => ['-p', 'Make the file.'],
      env: () => ({
        COPILOT_OFFLINE: 'true',
        COPILOT_PROVIDER_BASE_URL: `${fake.url}/v1`,
        COPILOT_PROVIDER_API_KEY: 'test-key',
        COPILOT_MODEL: 'gpt-4.1',
        COPILOT_AUTO_UPDATE: 'false',
      }),
    },
    {
      name: 'codex',
      program: programs.codex,
      // Codex runs hooks only once the user trusted them (its /hooks review); for one run the flag
      // stands in for that review. Nubix itself never trusts hooks for the user.
      args: () => ['exec', '--skip-git-repo-check', '--dangerously-bypass-hook-trust', 'Make the file.'],
      env: () => ({ FAKE_MODEL_KEY: 'test-key' }),
    },
  ];

  for (const agent of approving) {
    describe(`${agent.name} ${versions[packageOf(agent.name)]}`, () => {
      test('Y on the island allows: the command runs', async () => {
        const turn = await approvalTurn(agent, { key: 'y' });
        assert.ok(turn.made, `the file was not made:\n${turn.out}\n${turn.log}`);
        assert.equal(turn.code, 0, turn.out);
      });

      test('N on the island denies: the command does not run and the agent is told', async () => {
        const turn = await approvalTurn(agent, { key: 'n' });
        assert.equal(turn.made, false, `the file was made:\n${turn.out}`);
        assert.match(turn.told, /Denied from Nubix/, `the agent was told:\n${turn.told}`);
        assert.equal(turn.code, 0, turn.out);
      });

      test('with Nubix away the turn ends without waiting out the hook', async () => {
        const turn = await approvalTurn(agent, { away: true });
        assert.equal(turn.made, false, turn.out);
        assert.ok(turn.ms < kAwayLimitMs, `the turn took ${turn.ms} ms`);
        assert.doesNotMatch(turn.log, /hook PermissionRequest/);
      });
    });
  }

  // The island shows one card at a time: a request that comes while a card is up is declined at
  // once and goes to its agent's terminal, where an agent with no terminal (-p) rejects it.
  test(`claude ${versions[packageOf('claude')]}: a second request while a card is up goes to its terminal at once`, async () => {
    const claude = approving.find((a) => a.name === 'claude');
    const start = () => {
      const work = mkdtempSync(path.join(home, 'work-two-'));
      const offset = logSize();
      const turn = runAgent(claude.program, claude.args(work), { env: agentEnv(claude.env()), cwd: work });
      return { work, offset, turn };
    };
    fake.setCommand('touch made');
    const first = start();
    await until('the first request to reach nubix', () => /hook PermissionRequest id=/.test(logSince(first.offset)));
    const second = start();
    const ended = await second.turn.ended;
    const id = /hook PermissionRequest id=(\S+)/.exec(logSince(second.offset))?.[1];
    assert.match(logSince(second.offset), new RegExp(`hook id=${id} not shown — terminal takes over`), logSince(second.offset));
    assert.equal(first.turn.done(), false, 'the first turn still waits on its card');
    assert.equal(existsSync(path.join(second.work, 'made')), false, ended.out);
    assert.equal(ended.code, 0, ended.out);
    assert.ok(ended.ms < kAwayLimitMs, `the second turn took ${ended.ms} ms`);

    await answerCard(first.offset, 'y', first.turn);
    const firstEnded = await first.turn.ended;
    assert.ok(existsSync(path.join(first.work, 'made')), firstEnded.out);
  });

  const reporting = [
    {
      name: 'gemini',
      program: programs.gemini,
      args: () => ['--skip-trust', '--approval-mode', 'yolo', '-p', 'Make the file.'],
      env: () => ({ GOOGLE_GEMINI_BASE_URL: fake.url, GEMINI_API_KEY: 'test-key' }),
    },
    {
      name: 'opencode',
      program: programs.opencode,
      args: () => ['run', 'Make the file.'],
      env: () => ({
        OPENCODE_DISABLE_MODELS_FETCH: '1',
        OPENCODE_DISABLE_AUTOUPDATE: '1',
        OPENCODE_DISABLE_LSP_DOWNLOAD: '1',
        // With any plugin in its folder OpenCode installs @opencode-ai/plugin there at start; offline
        // npm's two retries hold the start for about 70 s. Without retries it fails at once.
        npm_config_fetch_retries: '0',
      }),
    },
  ];
  for (const agent of reporting) {
    test(`${agent.name} ${versions[packageOf(agent.name)]}: the session and its steps reach the island`, async () => {
      const work = mkdtempSync(path.join(home, `work-${agent.name}-`));
      const made = path.join(work, 'made');
      fake.setCommand(`touch ${made}`);
      const offset = logSize();
      const turn = await runAgent(agent.program, agent.args(work), { env: agentEnv(agent.env()), cwd: work }).ended;
      assert.equal(turn.code, 0, turn.out);
      assert.ok(existsSync(made), turn.out);
      const log = logSince(offset);
      for (const step of ['SessionStart', 'PreToolUse', 'PostToolUse']) assert.match(log, new RegExp(`hook ${step}\\b`), log);
    });
  }

  // Claude Code's full-screen mode, driven through a terminal of tmux's. It starts in "auto mode",
  // which decides on its own which commands run and asks about the rest in the terminal, without
  // the PermissionRequest hook; in the default permission mode every request is a card again.
  describe(`claude ${versions[packageOf('claude')]} full screen`, () => {
    test('auto mode: a command in the work folder runs unasked and shows as steps; one outside it is asked in the terminal only', async () => {
      const inside = await screenTurn([], { outside: false });
      assert.ok(inside.made, `the file was not made:\n${inside.screen}\n${inside.log}`);
      assert.match(inside.screen, /auto mode on/, inside.screen);
      for (const step of ['SessionStart', 'UserPromptSubmit', 'PreToolUse', 'PostToolUse', 'Stop']) assert.match(inside.log, new RegExp(`hook ${step}\\b`), inside.log);
      assert.doesNotMatch(inside.log, /hook PermissionRequest/);

      const outside = await screenTurn([], { outside: true });
      assert.equal(outside.made, false, outside.screen);
      assert.match(outside.log, /hook PreToolUse\b[^]*hook Notification\b/, outside.log);
      assert.doesNotMatch(outside.log, /hook PermissionRequest/);
    });

    test('--permission-mode default: the request is a card, and Y on the island allows', async () => {
      const turn = await screenTurn(['--permission-mode', 'default'], { key: 'y' });
      assert.ok(turn.made, `the file was not made:\n${turn.screen}\n${turn.log}`);
      assert.match(turn.log, /hook PermissionRequest/);
    });
  });

  // Nubix's data folder removed, or Nubix uninstalled without taking its hooks out: the agents still
  // run the hooks, whose program is gone. Each must go on with its prompt and its tool. The agents
  // that ask run in their own "allow every tool" mode here, so the tool runs without Nubix.
  describe('with the hook program gone', () => {
    let hook;
    before(() => {
      hook = path.join(hostEnv.LOCALAPPDATA, 'Nubix', 'bin', 'nubix-hook');
      renameSync(hook, `${hook}.away`);
    });
    after(() => renameSync(`${hook}.away`, hook));

    const unasked = {
      claude: ['-p', 'Make the file.', '--output-format', 'text', '--allowedTools', 'Bash'],
      copilot: ['-p', 'Make the file.', '--allow-all-tools'],
      codex: ['exec', '--skip-git-repo-check', '--dangerously-bypass-hook-trust', '--dangerously-bypass-approvals-and-sandbox', 'Make the file.'],
    };
    for (const agent of [...approving, ...reporting]) {
      test(`${agent.name}: the prompt and its tool run`, async () => {
        const work = mkdtempSync(path.join(home, `work-gone-${agent.name}-`));
        const made = path.join(work, 'made');
        // Codex's command asks for no more than its sandbox allows, which the flag then lifts.
        fake.setCommand(`touch ${made}`, { escalated: agent.name !== 'codex' });
        const args = unasked[agent.name] ?? agent.args(work);
        const turn = await runAgent(agent.program, args, { env: agentEnv(agent.env()), cwd: work }).ended;
        assert.ok(existsSync(made), `the file was not made:\n${turn.out}`);
        assert.equal(turn.code, 0, turn.out);
        assert.doesNotMatch(turn.out, /blocked/i);
      });
    }
  });
});

function packageOf(agent) {
  return {
    claude: '@anthropic-ai/claude-code',
    codex: '@openai/codex',
    gemini: '@google/gemini-cli',
    copilot: '@github/copilot',
    opencode: 'opencode-linux-x64',
  }[agent];
}

// Each agent's own settings pointing it at the stand-in (what a user would write for a private
// model server), with updates, telemetry and look-ups outside turned off.
function writeAgentConfigs() {
  const write = (file, text) => {
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, text);
  };
  mkdirSync(path.join(home, '.claude'), { recursive: true });
  write(
    path.join(home, '.codex', 'config.toml'),
    [
      'model = "gpt-5.5"',
      'model_provider = "fake"',
      '[model_providers.fake]',
      'name = "fake"',
      `base_url = "${fake.url}/v1"`,
      'env_key = "FAKE_MODEL_KEY"',
      'wire_api = "responses"',
      '[features]',
      'plugins = false',
      '[analytics]',
      'enabled = false',
      '',
    ].join('\n'),
  );
  write(
    path.join(home, '.gemini', 'settings.json'),
    JSON.stringify({
      security: { auth: { selectedType: 'gemini-api-key' } },
      general: { disableAutoUpdate: true, disableUpdateNag: true },
      privacy: { usageStatisticsEnabled: false },
      telemetry: { enabled: false },
    }),
  );
  write(
    path.join(home, '.config', 'opencode', 'opencode.json'),
    JSON.stringify({
      provider: {
        fake: { npm: '@ai-sdk/openai-compatible', name: 'Fake', options: { baseURL: `${fake.url}/v1`, apiKey: 'test-key' }, models: { m: { name: 'm' } } },
      },
      model: 'fake/m',
      autoupdate: false,
      share: 'disabled',
    }),
  );
}
