// The Agents page: the Claude Code hooks of every account, the VS Code connector, the Effortless
// patch, the other agents' hooks and the plan-usage relay. Nothing is written to another program's
// file without the native side's preview shown first and the user's confirmation, which sends the
// preview's fingerprint back unchanged.

import { listenEvent } from '../engine.js';
import { el, markText, t } from '../load.js';
import { errorText, hint } from './pagekit.js';
import { hubButton, hubCard, hubRow, hubSwitch, pathParts } from './ui.js';

export const REREAD_AFTER_MS = 2600;

export const dotColours = Object.freeze({ green: '#22c55e', red: '#f4505e', amber: '#f5a524', grey: '#8b8b93' });
const ACCOUNT_DOT = { ok: 'green', falta: 'red', em_dobro: 'amber', erro: 'red' };
const CONNECTOR_DOT = { installed: 'green', error: 'red', outdated: 'amber', missing: 'amber', checking: 'grey', noCode: 'grey', noBundle: 'grey' };
const EFFORTLESS_TEXT = {
  unpatched: markText("Without Nubix's patch"),
  disabled: markText('Installed, turned off'),
  missing: markText('Not installed'),
  error: markText("Can't read"),
};

export function dot(colour, title) {
  return el('span', { class: 'hub-dot', style: `background:${dotColours[colour] ?? colour}`, 'data-colour': colour, title: title || null });
}

const list = (value) => (Array.isArray(value) ? value : []);

/** Counts of the added and removed lines of a diff. */
export function diffCounts(diff) {
  let added = 0;
  let removed = 0;
  for (const line of String(diff ?? '').split('\n')) {
    if (line.startsWith('+')) added += 1;
    else if (line.startsWith('-')) removed += 1;
  }
  return { added, removed };
}

export function diffView(diff) {
  const lines = String(diff ?? '').split('\n');
  if (lines.at(-1) === '') lines.pop();
  return el('pre', { class: 'hub-diff' }, ...lines.map((line) => {
    const kind = line.startsWith('+') ? 'add' : line.startsWith('-') ? 'remove' : 'context';
    return el('div', { class: `hub-diff-line ${kind}` }, line || ' ');
  }));
}

/** The folder holding the accounts, from the main account's settings path. */
export function homeOfSettings(path) {
  return String(path ?? '').replace(/[\\/]settings\.json$/, '').replace(/[\\/]\.claude$/, '');
}

const backupLine = (path, none) => el('p', { class: 'hub-note hub-backup' }, path ? t('Backup → {path}', { path }) : none);
const warning = (text) => el('p', { class: 'hub-warning' }, text);
const failure = (text) => el('p', { class: 'hub-error' }, text);
const okNote = (text) => el('p', { class: 'hub-ok' }, text);
const later = (fn) => setTimeout(fn, REREAD_AFTER_MS);

// ---------------------------------------------------------------------------
// Claude Code

function claudeSection(ctx, data) {
  const { bridge } = ctx;
  const card = hubCard();
  card.dataset.section = 'claude';
  let status = data.hooks;

  const drawStatus = () => {
    const accounts = list(status.accounts);
    const installed = Boolean(status.installed);
    const rows = [];
    if (status.error) rows.push(failure(status.error));
    else if (!accounts.length) {
      rows.push(warning(t('No Claude Code account in {home} (.claude). Open Claude Code once, then try again.', { home: homeOfSettings(status.settingsPath) })));
    }
    if (status.bridgeError) rows.push(warning(status.bridgeError));
    for (const a of accounts) {
      const facts = [];
      let title = null;
      if (a.status === 'ok') facts.push(el('span', {}, t('Connected')));
      if (a.status === 'falta') facts.push(el('span', { title: list(a.missingEvents).join(', ') }, t('Events missing: {count}', { count: list(a.missingEvents).length })));
      if (a.status === 'em_dobro') facts.push(el('span', { title: list(a.duplicateEvents).join(', ') }, t('Events that run twice: {count}', { count: list(a.duplicateEvents).length })));
      if (Number(a.antigos) > 0) facts.push(el('span', {}, t('Old Vusko hooks: {count}', { count: a.antigos })));
      title = a.settingsPath;
      const joined = [];
      facts.forEach((f, i) => joined.push(...(i ? [' · ', f] : [f])));
      rows.push(el('div', { class: 'hub-account', 'data-account': a.account },
        dot(ACCOUNT_DOT[a.status] ?? 'red', title),
        el('span', { class: 'hub-account-name' }, a.account),
        el('span', { class: 'hub-note' }, ...joined)));
      if (a.status === 'erro' && a.error) rows.push(failure(a.error));
    }
    if (!status.hookReady) {
      rows.push(warning(t('The file "nubix-hook" is not in place yet. Restart Nubix; if that does not help, build the hook program again.')));
    }
    const main = hubButton(installed ? t('Reinstall hooks…') : t('Install in every account…'), () => previewAccounts(true, false), 'accent', true);
    main.dataset.action = 'install';
    if (!status.hookReady) {
      main.disabled = true;
      main.title = t("The relay isn't installed yet.");
    }
    const buttons = [main];
    if (accounts.some((a) => Number(a.ours) > 0)) {
      const remove = hubButton(t('Uninstall hooks…'), () => previewAccounts(false, false), 'danger', true);
      remove.dataset.action = 'uninstall';
      buttons.push(remove);
    }
    card.replaceChildren(
      el('h3', { class: 'hub-card-title' }, dot(installed ? 'green' : 'red'), ' ', 'Claude Code'),
      hint(installed
        ? t('Nubix is hooked into your Claude Code sessions. Tool calls, questions and permission requests show up in the island, and you can answer them there.')
        : t('Install the hooks to see your Claude Code sessions in the island and approve permissions without leaving what you are doing.')),
      hubRow(t('Relay'), el('span', { class: 'hub-path' }, ...pathParts(status.hookPath)), dot(status.hookReady ? 'green' : 'red')),
      el('div', { class: 'hub-accounts' }, ...rows),
      el('div', { class: 'hub-inline' }, ...buttons),
    );
  };

  const reread = async () => {
    status = (await bridge.hooksStatus()) ?? status;
    drawStatus();
  };

  async function previewAccounts(install, removeOld) {
    const oldHooks = list(status.accounts).reduce((sum, a) => sum + (Number(a.antigos) || 0), 0);
    card.querySelectorAll('button').forEach((b) => {
      b.disabled = true;
    });
    let preview;
    try {
      preview = await bridge.hooksAccountsPreview(install, install && removeOld);
    } catch (e) {
      card.replaceChildren(failure(errorText(e)), hubButton(t('Back'), drawStatus, 'plain', true));
      return;
    }
    const rows = list(preview?.accounts);
    const changing = rows.filter((r) => r.preview && (diffCounts(r.preview.diff).added || diffCounts(r.preview.diff).removed));
    const everyPreviewed = rows.every((r) => r.preview);
    const parts = [
      hint(install ? t('This is exactly what will change in each account. Your own hooks are left untouched.') : t("This removes Nubix's entries only. Your own hooks are left untouched.")),
    ];
    if (install && oldHooks > 0) {
      const removeSwitch = hubSwitch(removeOld, (on) => previewAccounts(true, on));
      removeSwitch.dataset.setting = 'removerAntigos';
      parts.push(hubRow(t('Also remove the old Vusko hooks ({count})', { count: oldHooks }), null, removeSwitch));
    }
    if (preview?.bridgeError) parts.push(warning(preview.bridgeError));
    for (const row of rows) {
      const box = el('div', { class: 'hub-preview-account', 'data-account': row.account }, el('div', { class: 'hub-account-name' }, row.account));
      if (!row.preview) {
        box.append(failure(row.error ? t('Could not write: {error}', { error: row.error }) : ''));
      } else {
        const { added, removed } = diffCounts(row.preview.diff);
        if (!added && !removed) box.append(el('p', { class: 'hub-note' }, t('No change.')));
        else {
          const body = el('div', { class: 'hub-diff-box' }, diffView(row.preview.diff), backupLine(row.preview.backup, t('No settings.json yet — nothing to back up.')));
          let open = changing.length === 1;
          const toggle = hubButton('', () => {
            open = !open;
            show();
          }, 'plain', true);
          toggle.dataset.action = 'toggle';
          const show = () => {
            body.hidden = !open;
            toggle.textContent = open ? t('Hide changes') : t('Show changes');
          };
          show();
          box.append(el('div', { class: 'hub-inline' }, el('span', { class: 'hub-added' }, `+${added}`), el('span', { class: 'hub-removed' }, `−${removed}`), toggle), body);
        }
      }
      parts.push(box);
    }
    const result = el('div', { class: 'hub-result' });
    if (!changing.length) {
      if (everyPreviewed) parts.push(el('p', { class: 'hub-note' }, t('Nothing to change in any account.')));
      parts.push(hubButton(t('Back'), drawStatus, 'plain', true));
    } else {
      const confirm = hubButton(install ? t('Back up and write') : t('Back up and remove'), async () => {
        confirm.disabled = true;
        cancel.disabled = true;
        let applied;
        try {
          applied = await bridge.hooksAccountsApply(install, install && removeOld, preview.fingerprint);
        } catch (e) {
          result.replaceChildren(failure(t('Could not write: {error}', { error: errorText(e) })));
          confirm.disabled = false;
          cancel.disabled = false;
          return;
        }
        showApplied(applied);
      }, 'accent', true);
      confirm.dataset.action = 'confirm';
      const cancel = hubButton(t('Cancel'), drawStatus, 'plain', true);
      parts.push(result, el('div', { class: 'hub-inline' }, confirm, cancel));
    }
    card.replaceChildren(el('h3', { class: 'hub-card-title' }, 'Claude Code'), ...parts);
  }

  function showApplied(applied) {
    const rows = list(applied?.accounts);
    const parts = rows.map((r) => el('div', { class: 'hub-preview-account', 'data-account': r.account },
      el('span', { class: 'hub-account-name' }, r.account), ' ',
      r.error ? el('span', { class: 'hub-error' }, r.error)
        : el('span', { class: 'hub-note' }, r.backup ? t('Backup → {path}', { path: String(r.backup).split('\n').filter(Boolean).join(', ') }) : t('Done.'))));
    if (applied?.bridgeError) parts.push(warning(applied.bridgeError));
    if (rows.some((r) => r.error)) {
      parts.push(warning(t('Some accounts were not written. The others are done.')), hubButton(t('Back'), reread, 'plain', true));
    } else {
      parts.push(okNote(t('Done. Open a new Claude Code session to pick the hooks up.')));
      later(() => {
        if (card.isConnected) reread();
      });
    }
    card.replaceChildren(el('h3', { class: 'hub-card-title' }, 'Claude Code'), ...parts);
  }

  drawStatus();
  return card;
}

// ---------------------------------------------------------------------------
// VS Code connector

export function connectorText(status) {
  switch (status?.state) {
    case 'checking': return t('Checking…');
    case 'installed': return t('Installed ({version})', { version: status.installed ?? '' });
    case 'outdated': return t('{installed} installed; this Nubix brings {bundled}', { installed: status.installed ?? '', bundled: status.bundled ?? '' });
    case 'missing': return t('Not installed in VS Code');
    case 'noCode': return t('VS Code was not found. Install it, or put the code command on PATH.');
    case 'noBundle': return t('This Nubix does not bring the connector.');
    default: return t("Can't check");
  }
}

// The connector's status follows one subscription for the hub's lifetime; each drawn section
// registers its redraw here.
const connector = { latest: null, events: 0, subscribed: false, sections: new Set() };

function connectorEvent(status) {
  connector.latest = status;
  connector.events += 1;
  for (const section of [...connector.sections]) {
    if (section.card.isConnected) section.draw(status);
    else if (section.shown) connector.sections.delete(section);
  }
}

async function followConnector(bridge) {
  if (connector.subscribed) return;
  connector.subscribed = true;
  try {
    await listenEvent('connector-status', (status) => {
      if (status && typeof status === 'object') connectorEvent(status);
    });
  } catch {
    connector.subscribed = false;
    console.error("[bravik] connector-status: the VS Code line won't follow the connector");
    return;
  }
  const before = connector.events;
  try {
    const status = await bridge.connectorStatus();
    if (status && connector.events === before) connectorEvent(status);
  } catch {
    console.error('[bravik] connector_status: the VS Code line waits for the next change');
  }
}

function connectorSection(ctx, first) {
  const { bridge } = ctx;
  const card = hubCard();
  card.dataset.section = 'vscode';
  let status = first;
  let busy = false;
  let outcome = null;
  const section = { card, shown: false, draw: null };
  const draw = (next) => {
    if (next) status = next;
    const state = status?.state;
    const parts = [
      el('h3', { class: 'hub-card-title' }, dot(CONNECTOR_DOT[state] ?? 'grey'), ' ', 'VS Code'),
      hint(t("The connector is Nubix's VS Code extension. With it, the iPhone opens Claude tabs, types messages into stopped sessions and switches accounts. Nubix installs it and keeps it up to date.")),
    ];
    const canInstall = state === 'missing' || (state === 'error' && status.bundled && status.code);
    let button = null;
    if (canInstall || state === 'outdated') {
      button = hubButton(busy ? t('Installing…') : state === 'outdated' ? t('Update the connector') : t('Install the connector'), install, 'accent', true);
      button.disabled = busy;
      button.dataset.action = 'connector';
    }
    parts.push(hubRow(t('Connector'), connectorText(status), ...(button ? [button] : [])));
    if (outcome) parts.push(outcome.ok ? okNote(outcome.text) : failure(outcome.text));
    if (state === 'error' && status.error && status.error !== outcome?.text) parts.push(failure(status.error));
    card.replaceChildren(...parts);
  };
  async function install() {
    busy = true;
    outcome = null;
    draw();
    try {
      await bridge.connectorInstall();
      outcome = { ok: true, text: t('Done. Reload the VS Code windows: Ctrl+Shift+P, then “Developer: Reload Window”.') };
    } catch (e) {
      outcome = { ok: false, text: errorText(e) };
    }
    busy = false;
    draw();
  }
  section.draw = draw;
  connector.sections.add(section);
  draw();
  queueMicrotask(() => {
    section.shown = true;
  });
  return card;
}

// ---------------------------------------------------------------------------
// Effortless

const effortlessUnfinished = new Set();

function effortlessSection(ctx, first) {
  const { bridge } = ctx;
  const card = hubCard();
  card.dataset.section = 'effortless';
  let rows = list(first);
  let busy = false;
  let outcome = null;
  const draw = () => {
    const patched = rows.filter((r) => r.state === 'patched').length;
    const colour = rows.length && patched === rows.length ? 'green' : rows.some((r) => r.state === 'error') ? 'red' : 'amber';
    const todo = rows.filter((r) => ['unpatched', 'disabled', 'missing'].includes(r.state) || (r.state === 'error' && effortlessUnfinished.has(r.account)));
    const button = todo.length ? hubButton(busy ? t('Setting up… This can take a few minutes.') : t('Set up Effortless ({count})', { count: todo.length }), () => setUp(todo.map((r) => r.account)), 'accent', true) : null;
    if (button) button.disabled = busy;
    card.replaceChildren(
      el('h3', { class: 'hub-card-title' }, dot(colour), ' ', 'Effortless'),
      hint(t("Effortless is the Claude Code plugin that picks the model and the effort of each prompt. With Nubix's patch, the iPhone turns its Auto on, picks the effort and compacts each session.")),
      hubRow(t('Accounts'), t('Ready in {ready} of {total}', { ready: patched, total: rows.length }), ...(button ? [button] : [])),
      ...rows.filter((r) => r.state !== 'patched').map((r) => el('div', { class: 'hub-account' },
        dot(r.state === 'error' ? 'red' : 'amber'), el('span', { class: 'hub-account-name' }, r.account), el('span', { class: 'hub-note' }, t(EFFORTLESS_TEXT[r.state] ?? "Can't read")),
        r.error ? el('span', { class: 'hub-error' }, r.error) : null)),
      ...(outcome ? [outcome.ok ? okNote(outcome.text) : failure(outcome.text)] : []),
    );
  };
  async function setUp(accounts) {
    busy = true;
    outcome = null;
    draw();
    try {
      const answer = await bridge.effortlessInstall(accounts);
      if (Array.isArray(answer)) rows = answer;
      else rows = list(await bridge.effortlessStatus().catch(() => rows));
      const left = accounts.filter((a) => rows.find((r) => r.account === a)?.state !== 'patched');
      effortlessUnfinished.clear();
      for (const a of left) effortlessUnfinished.add(a);
      outcome = left.length ? { ok: false, text: t('Some accounts could not be set up. The others are done.') } : { ok: true, text: t('Done. Run /reload-plugins in the open sessions.') };
    } catch (e) {
      outcome = { ok: false, text: errorText(e) };
    }
    busy = false;
    draw();
  }
  draw();
  return card;
}

// ---------------------------------------------------------------------------
// Other agents

function agentsSection(ctx, data) {
  const { bridge } = ctx;
  const card = hubCard();
  card.dataset.section = 'agents';
  let agents = list(data.agentHooks);
  const rowsBox = el('div', { class: 'hub-agents' });

  const drawAgent = (agent, box) => {
    const main = hubButton(agent.installed ? t('Reinstall…') : t('Install…'), () => preview(agent, box, true), 'plain', true);
    main.dataset.action = 'install';
    if (!agent.hookReady) {
      main.disabled = true;
      main.title = t("The relay isn't installed yet. Restart Nubix.");
    }
    const buttons = [main];
    if (agent.installed) {
      const remove = hubButton(t('Uninstall…'), () => preview(agent, box, false), 'danger', true);
      remove.dataset.action = 'uninstall';
      buttons.push(remove);
    }
    box.replaceChildren(hubRow(
      el('span', {}, dot(agent.installed ? 'green' : 'grey'), ' ', agent.name),
      el('span', {}, agent.approvals ? t('Sessions, and Allow / Deny from the island') : t('Sessions — approvals stay in the agent'), el('br'), el('span', { class: 'hub-path' }, ...pathParts(agent.path))),
      ...buttons,
    ));
  };

  async function preview(agent, box, install) {
    const back = () => drawAgent(agent, box);
    let answer;
    try {
      answer = await bridge.agentHooksPreview(agent.id, install);
    } catch (e) {
      box.replaceChildren(failure(errorText(e)), hubButton(t('Back'), back, 'plain', true));
      return;
    }
    const result = el('div', { class: 'hub-result' });
    const confirm = hubButton(install ? t('Back up and write') : t('Back up and remove'), async () => {
      confirm.disabled = true;
      let applied;
      try {
        applied = await bridge.agentHooksApply(agent.id, install, answer.fingerprint);
      } catch (e) {
        result.replaceChildren(failure(t('Could not write: {error}', { error: errorText(e) })));
        confirm.disabled = false;
        return;
      }
      const backups = String((applied && typeof applied === 'object' ? applied.backups : applied) ?? '').split('\n').filter(Boolean);
      const note = install ? (applied?.note ?? agent.note ?? '') : '';
      box.replaceChildren(okNote(backups.length ? t('Done. Previous version saved as {paths}.', { paths: backups.join(', ') }) : t('Done.')), note ? hint(note) : '');
      later(async () => {
        if (!box.isConnected) return;
        agents = list(await bridge.agentHooksList()) ;
        const fresh = agents.find((a) => a.id === agent.id);
        if (fresh) drawAgent(fresh, box);
      });
    }, 'accent', true);
    confirm.dataset.action = 'confirm';
    box.replaceChildren(
      hint(install ? t('This is exactly what changes for {name}. Nothing else is touched.', { name: agent.name }) : t("This removes Nubix's entries only. Everything else stays.")),
      diffView(answer?.diff),
      backupLine(answer?.backup, t('No existing file — nothing to back up.')),
      result,
      el('div', { class: 'hub-inline' }, confirm, hubButton(t('Cancel'), back, 'plain', true)),
    );
  }

  card.append(
    el('h3', { class: 'hub-card-title' }, t('Agents')),
    hint(t("Show other coding agents in the island. Nubix adds its entries to each agent's own config: you see the exact change and where the backup goes before anything is written, and uninstalling removes only what Nubix added.")),
    rowsBox,
  );
  if (!agents.length) rowsBox.append(warning(t('Nubix could not list the agents.')));
  for (const agent of agents) {
    const box = el('div', { class: 'hub-agent', 'data-agent': agent.id });
    drawAgent(agent, box);
    rowsBox.append(box);
  }
  return card;
}

// ---------------------------------------------------------------------------
// Plan usage

function planSection(ctx, data) {
  const { bridge } = ctx;
  const card = hubCard();
  card.dataset.section = 'plan';
  let status = data.hooks;
  const set = (change) => {
    ctx.settings = { ...ctx.settings, ...change };
    return ctx.save();
  };

  const draw = () => {
    const relay = Boolean(status.planRelayInstalled);
    const show = hubSwitch(Boolean(ctx.settings.showPlanInDodad), (on) => {
      if (!on) return set({ showPlanInDodad: false });
      if (relay) return set({ showPlanInDodad: true });
      return preview(true, true);
    });
    show.dataset.setting = 'showPlanInDodad';
    const relayButton = hubButton(relay ? t('Uninstall relay…') : t('Install relay…'), () => preview(!relay, false), relay ? 'danger' : 'plain', true);
    relayButton.dataset.action = 'relay';
    const codex = hubSwitch(Boolean(ctx.settings.showCodexPlanInDodad), (on) => set({ showCodexPlanInDodad: on }));
    codex.dataset.setting = 'showCodexPlanInDodad';
    card.replaceChildren(
      el('h3', { class: 'hub-card-title' }, t('Plan usage')),
      hint(t("Shows your Claude plan usage (5-hour and weekly limits) in the island's header. Nubix adds a status line relay in ~/.claude/settings.json. If you already have a status line, it keeps working as before. Pro and Max plans only.")),
      hint(t('The numbers come from the Claude Code command-line tool. The Claude desktop app does not report them, so the gauge stays empty if you only use the desktop app.')),
      hubRow(t('Show in dodad'), null, show),
      hubRow(t('Relay'), el('span', {}, dot(relay ? 'green' : 'red'), ' ', relay ? t('installed') : t('not installed')), relayButton),
      hubDividerLike(),
      hint(t("Shows your Codex plan usage (weekly limit and free resets left) in the island's header. Nubix asks the Codex CLI (codex app-server) when the pill shows; nothing is installed. Codex must be signed in with ChatGPT.")),
      hubRow(t('Show Codex plan in the dodad'), null, codex),
    );
  };

  const reread = async () => {
    status = (await bridge.hooksStatus()) ?? status;
    const installed = Boolean(status.planRelayInstalled);
    const change = { planRelayInstalled: installed };
    if (!installed) change.showPlanInDodad = false;
    await set(change);
    draw();
  };

  async function preview(install, forDodad) {
    let answer;
    try {
      answer = await bridge.statusLinePreview(install);
    } catch (e) {
      card.replaceChildren(failure(errorText(e)), hubButton(t('Back'), draw, 'plain', true));
      return;
    }
    const result = el('div', { class: 'hub-result' });
    const confirm = hubButton(install ? t('Back up and write') : t('Back up and remove'), async () => {
      confirm.disabled = true;
      let backup;
      try {
        backup = await bridge.statusLineApply(install, answer.fingerprint);
      } catch (e) {
        result.replaceChildren(failure(t('Could not write: {error}', { error: errorText(e) })));
        confirm.disabled = false;
        return;
      }
      if (forDodad) {
        status = { ...status, planRelayInstalled: true };
        await set({ planRelayInstalled: true, showPlanInDodad: true });
      }
      card.replaceChildren(okNote(backup
        ? t('Done. Previous settings saved as {backup}. The numbers appear after the next reply of a Claude Code session.', { backup })
        : t('Done. The numbers appear after the next reply of a Claude Code session.')));
      later(() => {
        if (card.isConnected) reread();
      });
    }, 'accent', true);
    confirm.dataset.action = 'confirm';
    card.replaceChildren(
      el('h3', { class: 'hub-card-title' }, t('Plan usage')),
      hint(install ? t('This is exactly what will change: only the status line. If you already have one it keeps working, Nubix\'s relay runs it for you.') : t('This puts your previous status line back, or removes the entry if there was none.')),
      diffView(answer?.diff),
      backupLine(answer?.backup, t('No settings.json yet — nothing to back up.')),
      result,
      el('div', { class: 'hub-inline' }, confirm, hubButton(t('Cancel'), draw, 'plain', true)),
    );
  }

  draw();
  return card;
}

const hubDividerLike = () => el('div', { class: 'hub-divider' });

// ---------------------------------------------------------------------------

export async function renderAgents(sections, ctx, data) {
  const { bridge } = ctx;
  const following = followConnector(bridge);
  // The page's own read of the connector; an event that comes while the page is built wins.
  const eventsBefore = connector.events;
  let connectorFirst = null;
  let connectorRead = false;
  try {
    connectorFirst = await bridge.connectorStatus();
    connectorRead = connectorFirst !== null;
  } catch {
    connectorRead = false;
  }
  let effortless = null;
  let effortlessError = null;
  try {
    effortless = await bridge.effortlessStatus();
  } catch (e) {
    effortlessError = errorText(e);
  }
  if (connector.latest && (connector.events !== eventsBefore || !connectorRead)) {
    connectorFirst = connector.latest;
    connectorRead = true;
  }
  const parts = [claudeSection(ctx, data)];
  if (connectorRead && connectorFirst?.state !== 'noBundle') parts.push(connectorSection(ctx, connectorFirst));
  if (effortlessError) {
    parts.push(hubCard(el('h3', { class: 'hub-card-title' }, dot('red'), ' ', 'Effortless'), failure(t('Nubix could not read Effortless: {error}', { error: effortlessError }))));
  } else if (list(effortless).length) parts.push(effortlessSection(ctx, effortless));
  parts.push(agentsSection(ctx, data), planSection(ctx, data));
  sections.append(...parts);
  following.catch(() => {});
}
