// The overview: the island's main view. The left card shows the focused pill (a session's ticker,
// a diff, a service's card, the plan card or a media card); the right card the next four pills.
// This module also keeps the pills' integration states: configured flags, "integration" events
// and the GitHub alerts.

import { listenEvent, MascotEngine } from '../engine.js';
import { el, currentLanguage, icon, markText, t } from '../load.js';
import { agentDisplayName, availablePills, findPill } from '../shortcuts.js';
import { renderServiceCard, SERVICE_PAGES, showsDetail } from './service-cards.js';
import { serviceSummaries } from './service-summaries.js';
import { openRowUrl, PROVIDERS } from './pull-requests.js';
import { Ticker } from './ticker.js';
import { registerView } from './views.js';

export const SERVICE_RESET_MS = 60_000;
export const OTHER_PILLS = 4;
const PLAN_REFRESH_MS = 30_000;
const MINI_BOX = 24;

const TEXTS = {
  open: markText('Open'),
};

export const BADGES = Object.freeze({
  approval: { colour: '#F5A524', path: 'M12 6v8M12 18v.5' },
  finished: { colour: '#22C55E', path: 'M6 12.5l4 4L18 8' },
  error: { colour: '#F4505E', path: 'M7 7l10 10M17 7 7 17' },
});

const CLAUDE_CODE = 'integration_claude';
const CLAUDE_DESKTOP = 'agent_claude-desktop';
const SPOTIFY = 'integration_spotify';

/** The pill's integration state after one "integration" update. */
export function nextIntegration(previous, update) {
  const failed = update.error !== null && update.error !== undefined && update.error !== '';
  return {
    data: failed ? (previous?.data ?? null) : (update.data ?? null),
    error: failed ? String(update.error) : null,
    loaded: failed ? Boolean(previous?.loaded) : true,
    configured: previous ? previous.configured : true,
  };
}

/** The strongest alert of a "github-alerts" list: {badge, sound}, or null for none. */
export function alertOutcome(alerts) {
  const kinds = new Set((Array.isArray(alerts) ? alerts : []).map((a) => a?.kind));
  if (kinds.has('ciFailed') || kinds.has('mainFailed')) return { badge: 'error', sound: 'error' };
  if (kinds.has('reviewRequested')) return { badge: 'finished', sound: 'question' };
  if (kinds.has('ciPassed')) return { badge: 'finished', sound: 'finish' };
  return null;
}

/** Whether the pill shows as a session (ticker) rather than as a service card. */
export function isSessionPill(task) {
  if (!task) return false;
  if (task.source === 'agent' && !task.isIntegration) return true;
  const pill = findPill(task.id);
  const category = pill?.category ?? (String(task.id).startsWith('agent_') ? 'agent' : null);
  if (category !== 'workspace' && category !== 'agent') return false;
  return task.state !== 'idle' || (task.steps?.length ?? 0) > 0;
}

/** Opens a plain web address through open_url: only http and https. */
export function openWebUrl(bridge, url) {
  try {
    const parsed = new URL(String(url ?? ''));
    if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return false;
  } catch {
    return false;
  }
  bridge.openUrl(String(url));
  return true;
}

/** What the "Open" arrow does for a pill; null when it has no target. */
export function openTarget(task, bridge) {
  if (!task) return null;
  const id = task.id;
  if (id === CLAUDE_DESKTOP) return () => bridge.openClaudeDesktop();
  if (id === CLAUDE_CODE || task.sessionId) return () => bridge.openSession(task.sessionId ?? null, task.sessionCwd ?? null);
  if (id === 'integration_n8n') return () => bridge.openN8n();
  if (id === 'integration_gitea') return () => bridge.openGitea();
  if (id === 'integration_spotify') return () => bridge.spotifyOpen();
  if (SERVICE_PAGES[id]) return () => bridge.openUrl(SERVICE_PAGES[id]);
  return null;
}

function badgeElement(badge) {
  const look = BADGES[badge];
  if (!look) return null;
  const svg = icon(look.path, 24, { stroke: 3.4, colour: '#0b0c0e' });
  return el('span', { class: 'badge', 'data-badge': badge }, el('span', { style: `background:${look.colour}` }, svg));
}

// ---------------------------------------------------------------------------

export function install(island) {
  const { store, bridge, sounds, controller, hooks } = island;
  const resetTimers = new Map();
  const minis = new Map(); // pill id -> {engine, canvas}
  const ui = {
    element: null,
    work: null,
    left: null,
    right: null,
    openButton: null,
    leftKey: null,
    rightKey: null,
    focusId: null,
    detail: false,
    openDiffId: null,
    sections: {}, // provider id -> last detail section
    pulseAsked: null,
    planTimer: null,
    ticker: null,
    tickerPill: null,
  };
  const integration = (id) => store.integrations[id] ?? null;

  // --- configured flags

  const setConfigured = (id, on) => {
    const previous = integration(id);
    store.integrations[id] = { data: null, error: null, loaded: false, ...previous, configured: Boolean(on) };
  };

  async function applyHooksStatus() {
    const status = await bridge.agentHooksStatus();
    if (!status || typeof status !== 'object') return status;
    for (const [id, on] of Object.entries(status)) if (findPill(id)?.connect?.kind === 'hooks') setConfigured(id, on === true);
    store.notify();
    return status;
  }

  async function readConfigured() {
    const status = (await bridge.agentHooksStatus()) ?? {};
    const settings = store.settings;
    const asks = availablePills(store.os).map(async (pill) => {
      const connect = pill.connect;
      if (connect.kind === 'key') setConfigured(pill.id, (await bridge.secretPresent(connect.secret)) === true);
      else if (connect.kind === 'hooks') {
        const known = typeof status === 'object' && Object.hasOwn(status, pill.id);
        setConfigured(pill.id, known ? status[pill.id] === true : pill.id === CLAUDE_CODE ? Boolean(settings.hooksInstalled) : false);
      } else if (connect.kind === 'server') setConfigured(pill.id, String(settings[connect.field] ?? '').trim() !== '');
      else setConfigured(pill.id, true);
    });
    await Promise.all(asks);
    store.notify();
  }

  // --- events

  function scheduleReset(id) {
    clearTimeout(resetTimers.get(id));
    resetTimers.set(
      id,
      setTimeout(() => {
        resetTimers.delete(id);
        const pill = store.task(id);
        if (!pill || (pill.state !== 'finished' && pill.state !== 'error')) return;
        Object.assign(pill, { state: 'idle', steps: [], stepIndex: 0, stepSeq: undefined, pillBadge: null });
        store.notify();
      }, SERVICE_RESET_MS),
    );
  }

  function onIntegration(update) {
    if (store.paused || !update || typeof update !== 'object' || typeof update.id !== 'string') return;
    store.integrations[update.id] = nextIntegration(integration(update.id), update);
    const event = update.event;
    const pill = store.task(update.id);
    if (event && typeof event === 'object' && pill) {
      const ok = event.success === true;
      const label = String(event.label ?? '');
      pill.state = ok ? 'finished' : 'error';
      pill.steps = event.detail ? [label, String(event.detail)] : [label];
      pill.stepIndex = pill.steps.length - 1;
      pill.stepSeq = undefined;
      if (store.focusId !== pill.id) pill.pillBadge = ok ? 'finished' : 'error';
      sounds.play(ok ? 'finish' : 'error');
      if (store.mode === 'hidden') controller.reveal();
      scheduleReset(pill.id);
    }
    store.notify();
  }

  function onAlerts(alerts) {
    if (store.paused) return;
    const outcome = alertOutcome(alerts);
    if (!outcome) return;
    const pill = store.task('integration_github');
    if (!pill) return;
    if (store.focusId !== pill.id) pill.pillBadge = outcome.badge;
    sounds.play(outcome.sound);
    store.notify();
  }

  // --- left card

  const focusTask = () => store.focusTask;
  const latestDiff = (pillId) => store.sessionDiffs[pillId]?.at(-1) ?? null;

  // The island grows while a diff shows and goes back to its height after.
  function resize(change) {
    const before = controller.target().height;
    change();
    controller.animateGeometry?.(controller.target().height < before);
  }

  function openDiff(id) {
    sounds.play('blip');
    resize(() => {
      ui.openDiffId = id;
    });
    store.notify();
  }

  function closeDiff() {
    resize(() => {
      ui.openDiffId = null;
    });
    store.notify();
  }

  function openSection(task, section) {
    ui.sections[task.id] = section;
    ui.detail = true;
    store.cardSelection = null;
    if (task.id === 'integration_github') bridge.githubRefresh(section === 'activity' ? 'activity' : 'pulse');
    else bridge.refreshIntegration(task.id);
    store.notify();
  }

  function cardContext(task) {
    return {
      store,
      bridge,
      sounds,
      language: currentLanguage(),
      detail: ui.detail,
      section: ui.sections[task.id] ?? 'myPRs',
      selection: store.cardSelection,
      openDetail: () => {
        ui.detail = true;
        store.notify();
      },
      openSection: (section) => openSection(task, section),
      back: () => {
        sounds.play('blip');
        ui.detail = false;
        store.cardSelection = null;
        store.notify();
      },
      openUrl: (url) => openWebUrl(bridge, url),
      openRow: (url) => openRowUrl(task.id, url, bridge),
      openPage: (id) => bridge.openUrl(SERVICE_PAGES[id]),
      refreshHooks: () => applyHooksStatus(),
      openHub: () => bridge.openSettingsWindow(),
      setRows: (count) => {
        store.cardItemCount = count;
        ui.rows = count;
      },
    };
  }

  // The selectable rows of the current card, for Ctrl+O.
  function activateSelection() {
    const task = focusTask();
    if (!task || !PROVIDERS[task.id] || !ui.detail) return false;
    const rows = ui.left?.querySelectorAll('.pr-row');
    const row = rows?.[store.cardSelection];
    if (!row) return false;
    row.click();
    return true;
  }

  function sessionCard(task) {
    if (ui.tickerPill !== task.id || !ui.ticker) {
      ui.ticker = new Ticker({
        diffStep: (step) => island.diffs?.parseDiffStep(step) ?? null,
        countParts: (added, removed) => island.diffs?.countParts(added, removed) ?? [],
        openDiff: (id) => openDiff(id),
      });
      ui.tickerPill = task.id;
    }
    const steps = task.steps?.length ?? 0;
    const tool = agentDisplayName(task.id);
    const position = steps > 1 ? el('span', { class: 'ticker-pos', text: `${Math.min(steps, (task.stepIndex ?? steps - 1) + 1)}/${steps}` }) : null;
    const head = el(
      'div',
      { class: 'ticker-head' },
      el('span', { class: 'sdot', style: `width:7px;height:7px;background:${task.color ?? '#f5f6f8'}` }),
      el('b', { class: 'ticker-name', text: task.name ?? '' }),
      el('span', { class: 'ticker-tool', text: tool }),
      position,
    );
    return el('div', { class: 'session-card' }, head, ui.ticker.element);
  }

  /** The left card's kind and a key that changes whenever its content must be rebuilt. */
  function leftChoice(task) {
    if (!task) return { kind: 'none', key: 'none' };
    const plan = hooks.planCard?.(island);
    if (plan) return { kind: 'plan', key: plan.key, make: plan.make };
    const diff = ui.openDiffId !== null ? store.findDiff(task.id, ui.openDiffId) : null;
    if (ui.openDiffId !== null && !diff) ui.openDiffId = null;
    if (diff) return { kind: 'diff', key: `diff\n${task.id}\n${diff.id}\n${currentLanguage()}`, diff };
    if (isSessionPill(task)) return { kind: 'ticker', key: `ticker\n${task.id}\n${task.name}\n${task.color}\n${task.steps?.length}\n${task.stepIndex}\n${currentLanguage()}` };
    const media = hooks.mediaCard?.(task, island);
    if (media) return { kind: media.kind, key: media.key, make: media.make };
    const state = integration(task.id);
    const key = JSON.stringify([currentLanguage(), task.id, task.color, ui.detail, ui.sections[task.id], store.cardSelection, task.state, task.steps, state, store.settings.model]);
    return { kind: 'card', key: `card\n${key}` };
  }

  function renderLeft() {
    const task = focusTask();
    const diffWasOpen = ui.openDiffId !== null;
    if (task?.id !== ui.focusId) {
      ui.focusId = task?.id ?? null;
      ui.detail = false;
      ui.openDiffId = null;
      store.cardItemCount = 0;
    }
    const choice = leftChoice(task);
    // A diff that went away with the focus or its lifetime gives the island its height back.
    if (diffWasOpen && ui.openDiffId === null) controller.animateGeometry?.(true);
    let content = null;
    if (choice.key !== ui.leftKey) {
      if (choice.make) content = choice.make();
      else if (choice.kind === 'diff')
        content = island.diffs.renderDiffCard(choice.diff, {
          back: () => {
            sounds.play('blip');
            closeDiff();
          },
          open: (path) => bridge.openFileInVSCode(path),
        });
      else if (choice.kind === 'ticker') content = sessionCard(task);
      else if (choice.kind === 'card') content = renderServiceCard(task, integration(task.id), cardContext(task));
      else content = el('div');
    }
    if (choice.kind !== 'card') store.cardItemCount = 0;
    if (content) {
      ui.leftBody.replaceChildren(content);
      ui.leftKey = choice.key;
    }
    if (choice.kind === 'ticker') ui.ticker.update(task);
    ui.left.dataset.kind = choice.kind;
    const detailShows = choice.kind === 'plan' || choice.kind === 'diff' || (choice.kind === 'card' && showsDetail(task, integration(task.id), ui.detail));
    const target = detailShows ? null : openTarget(task, bridge);
    ui.openButton.hidden = !target;
    ui.openTarget = target;
    if (choice.kind === 'card' || choice.kind === 'plan') {
      const selected = ui.left.querySelector('.selected');
      if (selected && ui.scrolledTo !== store.cardSelection) selected.scrollIntoView({ block: 'nearest' });
      ui.scrolledTo = store.cardSelection;
    }
    // The plan card's times refresh every 30 s while it shows.
    if (choice.kind === 'plan' && !ui.planTimer) ui.planTimer = setInterval(() => store.notify(), PLAN_REFRESH_MS);
    if (choice.kind !== 'plan' && ui.planTimer) {
      clearInterval(ui.planTimer);
      ui.planTimer = null;
    }
    // An expanded panel that newly focuses GitHub asks for a fresh pull-request pulse once.
    const pulseKey = task?.id === 'integration_github' && store.mode === 'expanded' ? `${task.id}\n${store.mode}` : null;
    if (pulseKey && pulseKey !== ui.pulseAsked) bridge.githubRefresh('pulse');
    ui.pulseAsked = pulseKey;
  }

  // --- right card

  function miniFor(task) {
    let mini = minis.get(task.id);
    if (!mini) {
      const canvas = el('canvas', { class: 'pill-mini' });
      const engine = new MascotEngine({ isMini: true, sounds });
      mini = { engine, canvas };
      minis.set(task.id, mini);
    }
    return mini;
  }

  function pillElement(task) {
    const mini = miniFor(task);
    const label = task.id === CLAUDE_CODE ? 'Claude Code' : (task.name ?? '');
    const button = el('button', { class: 'pill', type: 'button', 'data-id': task.id, style: `--pill:${task.color ?? '#888888'}` }, mini.canvas, el('span', { class: 'label', text: label }), badgeElement(task.pillBadge));
    button.addEventListener('click', () => {
      sounds.play('blip');
      store.setFocus(task.id);
      store.cardSelection = null;
      if (store.pendingApproval?.pillId === task.id) controller.setView(store.defaultView);
      else store.notify();
    });
    return button;
  }

  function renderRight() {
    const shown = store.otherTasks.slice(0, OTHER_PILLS);
    const spotify = hooks.spotifyPill;
    const music = store.spotify?.state ?? {};
    const key = [...shown.map((task) => `${task.id}:${task.color}:${task.pillBadge ?? ''}:${task.name}`), `${Boolean(music.track)}:${Boolean(music.playing)}`].join('\n');
    if (key === ui.rightKey) return;
    ui.rightKey = key;
    ui.pills.replaceChildren(...shown.map((task) => (task.id === 'integration_spotify' && spotify ? spotify(task, island) : pillElement(task))));
  }

  /** Draws the pill minis; true while one of them dances (the Spotify pill's, while music plays). */
  function drawMinis(dt) {
    if (store.mode !== 'expanded' || store.view !== 'overview') return false;
    let dancing = false;
    const dpr = Math.min(2, globalThis.devicePixelRatio || 1);
    const box = MINI_BOX / 0.6;
    for (const [id, mini] of [...minis]) {
      if (!mini.canvas.isConnected) {
        minis.delete(id);
        continue;
      }
      const task = store.task(id);
      if (!task) continue;
      mini.engine.bodyColor = task.color ?? null;
      mini.engine.setState(task.state ?? 'idle');
      const dances = id === SPOTIFY && store.spotifyPlaying;
      mini.engine.setDancing(dances);
      dancing ||= dances || mini.engine.dancingLevel > 0;
      mini.engine.update(Math.min(0.05, dt));
      const px = Math.ceil(box * dpr);
      if (mini.canvas.width !== px) {
        mini.canvas.width = px;
        mini.canvas.height = px;
      }
      const ctx = mini.canvas.getContext('2d');
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, box, box);
      ctx.save();
      mini.engine.applyDance(ctx, box, box);
      mini.engine.draw(ctx, box, box);
      ctx.restore();
    }
    return dancing;
  }

  // --- the view

  registerView('overview', {
    mount(element) {
      ui.element = element;
      ui.openButton = el('button', { class: 'icon-button open-target', type: 'button', title: t(TEXTS.open), text: '↗' });
      ui.openButton.addEventListener('click', () => ui.openTarget?.());
      ui.leftBody = el('div', { class: 'left-body' });
      ui.left = el('div', { class: 'card left-card' }, ui.leftBody, ui.openButton);
      ui.pills = el('div', { class: 'pills' });
      ui.right = el('div', { class: 'card right-card' }, ui.pills);
      ui.work = el('div', { class: 'work-slot' });
      element.replaceChildren(el('div', { class: 'overview' }, ui.work, el('div', { class: 'overview-cards' }, ui.left, ui.right)));
    },
    render() {
      if (store.mode !== 'expanded') ui.openDiffId = null;
      const work = hooks.workCard?.(island) ?? null;
      ui.work.hidden = !work;
      if (ui.work.firstChild !== work) ui.work.replaceChildren(...(work ? [work] : []));
      ui.right.hidden = Boolean(work) && controller.upright;
      renderLeft();
      renderRight();
    },
    tick(dt) {
      // The minis keep the loop going only while the Spotify pill's dances: a still overview costs no frames.
      const dancing = drawMinis(dt);
      const ticking = ui.left?.dataset.kind === 'ticker' && ui.ticker ? ui.ticker.tick(dt) : false;
      return dancing || ticking;
    },
    command(action) {
      if (action.action === 'openSelection') return activateSelection() || Boolean(hooks.openSelection?.(island));
      const task = focusTask();
      if (!task) return false;
      if (ui.openDiffId !== null) closeDiff();
      else {
        const diff = latestDiff(task.id);
        if (!diff) return false;
        openDiff(diff.id);
      }
      return true;
    },
    escape() {
      if (ui.openDiffId === null) return false;
      closeDiff();
      return true;
    },
    leave() {
      ui.openDiffId = null;
      ui.detail = false;
      clearInterval(ui.planTimer);
      ui.planTimer = null;
    },
  });

  listenEvent('integration', onIntegration);
  listenEvent('github-alerts', onAlerts);
  const homeOpened = hooks.homeOpened;
  hooks.diffOpen = () => {
    const task = focusTask();
    return ui.openDiffId !== null && task?.id === ui.focusId && store.findDiff(task.id, ui.openDiffId) !== null;
  };
  hooks.homeOpened = () => {
    homeOpened();
    applyHooksStatus();
  };
  const changed = hooks.integrationsChanged;
  hooks.integrationsChanged = () => {
    changed?.();
    readConfigured();
  };
  hooks.serviceSummaries = () => serviceSummaries(store);
  island.overview = { readConfigured, applyHooksStatus, openDiff, closeDiff, miniFor, ui };
  readConfigured();
}
