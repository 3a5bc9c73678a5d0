// The hub's Agents page in Chromium: the accounts preview and its confirmation over a fake shell,
// the plan relay, the connector's event order, and end to end through the real dispatcher
// (nubix-test-host) installing and removing the hooks of a fixture home's two Claude Code accounts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, sourceDir } from './support/browser.mjs';
import { hubOpener, openHub } from './support/hub-page.mjs';
import { forwardHostEvents, startHostDispatcher, privateHomeEnv } from './support/host-dispatcher.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});
const { withHub } = hubOpener(() => browser);

const account = (name, extra = {}) => ({ account: name, settingsPath: `/home/u/${name}/settings.json`, status: 'falta', missingEvents: ['Stop'], duplicateEvents: [], antigos: 0, ours: 0, error: null, ...extra });
const hooks = (accounts, extra = {}) => ({ installed: false, planRelayInstalled: false, settingsPath: '/home/u/.claude/settings.json', hookPath: '/home/u/.local/share/Nubix/bin/nubix-hook', hookReady: true, accounts, error: null, bridgeError: null, ...extra });
const diff = '--- a\n+++ b\n {\n+  "hooks": {}\n }\n';

const agentsAnswers = (extra = {}) => ({ start_page: 'agents', hooks_status: hooks([account('.claude'), account('.claude-2')]), agent_hooks_list: [], ...extra });

const click = (hub, selector) => hub.page.click(`.hub-panel ${selector}`);
const texts = (hub, selector) => hub.page.evaluate((s) => [...document.querySelectorAll(`.hub-panel ${s}`)].map((e) => e.textContent), selector);
const hidden = (hub, account) => hub.page.evaluate((a) => document.querySelector(`.hub-panel .hub-preview-account[data-account="${a}"] .hub-diff-box`)?.hidden ?? null, account);

describe('Claude Code accounts', () => {
  test('two accounts changing start folded; one changing starts open, the unchanged one reads "No change."', async () => {
    const both = { accounts: [{ account: '.claude', preview: { diff, backup: '/b/1' }, error: null }, { account: '.claude-2', preview: { diff, backup: '' }, error: null }], fingerprint: 'fp', bridgeError: null };
    const one = { accounts: [{ account: '.claude', preview: { diff, backup: '/b/1' }, error: null }, { account: '.claude-2', preview: { diff: ' {\n }\n', backup: '' }, error: null }], fingerprint: 'fp', bridgeError: null };
    for (const [preview, folded] of [[both, [true, true]], [one, [false, null]]]) {
      await withHub(agentsAnswers({ hooks_accounts_preview: preview }), async (hub) => {
        await click(hub, '[data-section="claude"] [data-action="install"]');
        await hub.page.waitForSelector('.hub-panel [data-action="confirm"]');
        assert.deepEqual([await hidden(hub, '.claude'), await hidden(hub, '.claude-2')], folded);
        if (preview === one) {
          assert.match(await hub.text('.hub-preview-account[data-account=".claude-2"]'), /No change\./);
          assert.match(await hub.text('.hub-preview-account[data-account=".claude"]'), /Backup → \/b\/1/);
        } else {
          assert.match(await hub.text('.hub-preview-account[data-account=".claude-2"]'), /No settings\.json yet — nothing to back up\./);
          await click(hub, '.hub-preview-account[data-account=".claude"] [data-action="toggle"]');
          assert.equal(await hidden(hub, '.claude'), false);
        }
      });
    }
  });

  test('removing the old hooks previews again; apply sends the same choices and the fingerprint; a failure reads "Could not write"', async () => {
    const status = hooks([account('.claude', { antigos: 2 }), account('.claude-2', { antigos: 1 })]);
    let applies = 0;
    await withHub(agentsAnswers({
      hooks_status: status,
      hooks_accounts_preview: (args) => ({ accounts: [{ account: '.claude', preview: { diff, backup: '' }, error: null }], fingerprint: `fp-${args.removerAntigos}`, bridgeError: null }),
      hooks_accounts_apply: () => {
        applies += 1;
        if (applies === 1) throw new Error('Error: /home/u/.claude/settings.json changed since the preview.');
        return { accounts: [{ account: '.claude', backup: '/b/1\n/b/2', error: null }], bridgeError: null };
      },
    }), async (hub) => {
      await click(hub, '[data-section="claude"] [data-action="install"]');
      await hub.page.waitForSelector('.hub-panel [data-setting="removerAntigos"]');
      assert.match(await hub.text('[data-section="claude"]'), /Also remove the old Vusko hooks \(3\)/);
      await click(hub, '[data-setting="removerAntigos"]');
      await hub.page.waitForFunction(() => document.querySelector('.hub-panel [data-setting="removerAntigos"]')?.getAttribute('aria-checked') === 'true');
      assert.deepEqual(await hub.commands('hooks_accounts_preview'), [{ install: true, removerAntigos: false }, { install: true, removerAntigos: true }]);
      await click(hub, '[data-action="confirm"]');
      await hub.page.waitForSelector('.hub-panel .hub-result .hub-error');
      assert.equal(await hub.text('.hub-result'), 'Could not write: /home/u/.claude/settings.json changed since the preview.');
      assert.equal(await hub.page.evaluate(() => document.querySelector('.hub-panel [data-action="confirm"]').disabled), false);
      await click(hub, '[data-action="confirm"]');
      await hub.page.waitForFunction(() => /Open a new Claude Code session/.test(document.querySelector('.hub-panel [data-section="claude"]').textContent));
      assert.match(await hub.text('[data-section="claude"]'), /Backup → \/b\/1, \/b\/2/);
      assert.deepEqual(await hub.commands('hooks_accounts_apply'), [
        { install: true, removerAntigos: true, fingerprint: 'fp-true' },
        { install: true, removerAntigos: true, fingerprint: 'fp-true' },
      ]);
      const reads = (await hub.commands('hooks_status')).length;
      await hub.steps(3000);
      assert.ok((await hub.commands('hooks_status')).length > reads, 'the status is read again 2.6 s later');
    });
  });

  test('uninstalling never asks to remove the old hooks; the status facts and the hook-program warning', async () => {
    const status = hooks([account('.claude', { status: 'ok', ours: 3, antigos: 1 }), account('.claude-2', { status: 'em_dobro', duplicateEvents: ['Stop', 'Notification'], ours: 1 })], { installed: true, hookReady: false });
    await withHub(agentsAnswers({
      hooks_status: status,
      hooks_accounts_preview: { accounts: [{ account: '.claude', preview: { diff: '-x\n', backup: '' }, error: null }], fingerprint: 'fp', bridgeError: null },
    }), async (hub) => {
      const section = await hub.text('[data-section="claude"]');
      assert.match(section, /Connected · Old Vusko hooks: 1/);
      assert.match(section, /Events that run twice: 2/);
      assert.match(section, /"nubix-hook" is not in place yet/);
      assert.equal(await hub.page.evaluate(() => document.querySelector('.hub-panel [data-section="claude"] [data-action="install"]').title), "The relay isn't installed yet.");
      await click(hub, '[data-section="claude"] [data-action="uninstall"]');
      await hub.page.waitForSelector('.hub-panel [data-action="confirm"]');
      assert.equal(await hub.page.$('.hub-panel [data-setting="removerAntigos"]'), null);
      assert.deepEqual(await hub.commands('hooks_accounts_preview'), [{ install: false, removerAntigos: false }]);
      assert.deepEqual(await texts(hub, '[data-action="confirm"]'), ['Back up and remove']);
    });
  });
});

describe('plan usage and the connector', () => {
  test('"Show in dodad" without the relay opens the preview; cancelling leaves it off and saves nothing', async () => {
    await withHub(agentsAnswers({ status_line_preview: { diff, backup: '/b/s', fingerprint: 'sl' } }), async (hub) => {
      await click(hub, '[data-setting="showPlanInDodad"]');
      await hub.page.waitForSelector('.hub-panel [data-section="plan"] [data-action="confirm"]');
      assert.deepEqual(await hub.commands('status_line_preview'), [{ install: true }]);
      await hub.page.click('.hub-panel [data-section="plan"] .hub-button:not([data-action])');
      assert.equal(await hub.page.evaluate(() => document.querySelector('.hub-panel [data-setting="showPlanInDodad"]').getAttribute('aria-checked')), 'false');
      assert.deepEqual(await hub.commands('save_settings'), []);
    });
  });

  test('a connector event during the build wins over the page\'s own read', async () => {
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    const answers = agentsAnswers({ start_page: 'general', connector_status: () => held.then(() => ({ state: 'missing', installed: null, bundled: '1.0.0', code: 'code', error: null })) });
    await withHub(answers, async (hub) => {
      const shown = hub.page.evaluate(() => window.__hub.navigate('agents'));
      await hub.page.waitForFunction(() => window.__shellCalls.filter((c) => c.cmd === 'connector_status').length >= 1);
      await hub.app.emit('connector-status', { state: 'installed', installed: '1.0.0', bundled: '1.0.0', code: 'code', error: null });
      release();
      await shown;
      await hub.page.waitForSelector('.hub-panel [data-section="vscode"]');
      assert.match(await hub.text('[data-section="vscode"]'), /Installed \(1\.0\.0\)/);
    });
  });
});

// ---------------------------------------------------------------------------
// End to end through the real dispatcher.

const program = path.join(process.env.NUBIX_BINARY_DIR ?? path.join(sourceDir, 'build'), 'tests/host/nubix-test-host');

test('end to end: install and remove the hooks of two Claude Code accounts through preview and apply', async () => {
  assert.ok(existsSync(program), `${program} is not built`);
  const home = await mkdtemp(path.join(os.tmpdir(), 'nubix-agents-'));
  const env = privateHomeEnv(home);
  // Two accounts, one with its own hook that must survive; the hook program in place.
  await mkdir(path.join(home, '.claude'), { recursive: true });
  await mkdir(path.join(home, '.claude-2'), { recursive: true });
  const own = { hooks: { Stop: [{ hooks: [{ type: 'command', command: 'my-own-hook' }] }] } };
  await writeFile(path.join(home, '.claude/settings.json'), JSON.stringify(own, null, 2));
  await mkdir(path.join(home, 'local/Nubix/bin'), { recursive: true });
  await writeFile(path.join(home, 'local/Nubix/bin/nubix-hook'), '#!/bin/sh\n', { mode: 0o755 });

  const host = startHostDispatcher(program, [], { env });
  let hub;
  try {
    hub = await openHub(browser, {}, {
      dispatch: (cmd, args) => (cmd === 'start_page' ? 'agents' : host.dispatch(cmd, args, 'settings')),
    });
    forwardHostEvents(host, hub.app, 'settings');
    const read = (name) => readFile(path.join(home, name, 'settings.json'), 'utf8').then(JSON.parse, () => null);
    const hookCommands = (settings) => JSON.stringify(settings?.hooks ?? {}).match(/nubix-hook/g)?.length ?? 0;

    await hub.page.waitForSelector('.hub-panel [data-section="claude"] [data-action="install"]:not([disabled])');
    await click(hub, '[data-section="claude"] [data-action="install"]');
    await hub.page.waitForSelector('.hub-panel [data-action="confirm"]', { timeout: 30000 });
    assert.deepEqual(await hub.page.evaluate(() => [...document.querySelectorAll('.hub-panel .hub-preview-account')].map((e) => e.dataset.account)), ['.claude', '.claude-2']);
    assert.equal(await hidden(hub, '.claude'), true, 'two accounts change: both diffs start folded');
    assert.equal(await read('.claude-2'), null, 'nothing is written before the confirmation');
    await click(hub, '[data-action="confirm"]');
    await hub.page.waitForFunction(() => /Open a new Claude Code session/.test(document.querySelector('.hub-panel [data-section="claude"]').textContent), null, { timeout: 30000 });
    const first = await read('.claude');
    const second = await read('.claude-2');
    assert.ok(hookCommands(first) > 0 && hookCommands(second) > 0, 'both accounts carry the hooks');
    assert.match(JSON.stringify(first.hooks.Stop), /my-own-hook/);

    // The status read again shows both connected, and the hooks go away the same way.
    await hub.steps(3000);
    await hub.page.waitForSelector('.hub-panel [data-section="claude"] [data-action="uninstall"]', { timeout: 30000 });
    await click(hub, '[data-section="claude"] [data-action="uninstall"]');
    await hub.page.waitForSelector('.hub-panel [data-action="confirm"]', { timeout: 30000 });
    await click(hub, '[data-action="confirm"]');
    await hub.page.waitForFunction(() => /Open a new Claude Code session/.test(document.querySelector('.hub-panel [data-section="claude"]').textContent), null, { timeout: 30000 });
    assert.equal(hookCommands(await read('.claude')), 0);
    assert.equal(hookCommands(await read('.claude-2')), 0);
    assert.match(JSON.stringify((await read('.claude')).hooks.Stop), /my-own-hook/);
    assert.deepEqual(hub.app.pageErrors.map(String), []);
  } finally {
    await hub?.app.close();
    await host.stop();
    await rm(home, { recursive: true, force: true });
  }
});
