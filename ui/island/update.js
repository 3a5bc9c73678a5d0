// The update offer (`update` view) and the what's-new tour (`whatsNew`): the native updater's state as
// the island shows it, the "Later" memory and the tray hint, and once after an update to a version
// with release notes a short tour. Both open the island only when it is quiet.

import { insideShell, listenEvent } from '../engine.js';
import { FlowBridge, currentLanguage, el, icon, markText, t } from '../load.js';
import { releaseIcon } from './icons.js';
import { localized, releaseFor } from './release-notes.js';
import { WASHES } from './status.js';

export const LATER_KEY = 'bravik.update.later';
export const LAST_VERSION_KEY = 'bravik.whatsNew.lastVersion';
const LATER_MS = 24 * 3600 * 1000;
const HINT_SYNC_MS = 30 * 60 * 1000;
const TOUR_FIRST_MS = 3000;
const TOUR_RETRY_MS = 5000;
const TOUR_RETRIES = 24;
const BUSY_PHASES = new Set(['downloading', 'verifying', 'installing', 'error']);

const TEXTS = {
  askTitle: markText('Get new versions from the island?'),
  askDetail: markText("Nubix checks Nubix's releases on GitHub a few times a day and tells you when one is out. Nothing about you is sent."),
  yes: markText('Yes, tell me'),
  no: markText('No thanks'),
  failed: markText("The update didn't go through"),
  getIt: markText('Get it on GitHub'),
  ok: markText('OK'),
  upToDate: markText('Nubix is up to date'),
  youHave: markText('You have {version}'),
  isOut: markText('Nubix {version} is out'),
  downloading: markText('Downloading from GitHub… {percent} %'),
  verifying: markText('Checking the download…'),
  installing: markText('Installing… Nubix closes and comes back by itself.'),
  updateNow: markText('Update now'),
  whatsNew: markText("What's new"),
  later: markText('Later'),
  tourTitle: markText("You're on Nubix {version}"),
  next: markText('Next'),
};

export const EMPTY_STATUS = Object.freeze({ consent: null, current: '', latest: null, canInstall: false, phase: { kind: 'idle' }, check: 'none', platform: 'windows' });

/** Numeric comparison part by part; missing or non-numeric parts count as 0. */
export function compareVersions(a, b) {
  const parts = (v) => String(v ?? '').split('.').map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i += 1) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  return 0;
}

/** Whether an update waits for the user. */
export function updateWaits(status, { asking = false, later = null, now = Date.now() } = {}) {
  if (asking || status?.consent !== true || !status?.latest?.version) return false;
  if (BUSY_PHASES.has(status.phase?.kind)) return false;
  return !(later && later.version === status.latest.version && now - later.at < LATER_MS);
}

/** The tour's decision: {show, store} from the stored and current versions. */
export function tourDecision({ stored, current, usedBefore, hasEntry }) {
  if (!stored) return { show: Boolean(usedBefore && hasEntry), store: true };
  return { show: compareVersions(current, stored) > 0 && hasEntry, store: true };
}

function readJson(key) {
  try {
    return JSON.parse(globalThis.localStorage.getItem(key));
  } catch {
    return null;
  }
}

export class UpdatePresenter {
  constructor(island) {
    this.island = island;
    this.status = { ...EMPTY_STATUS };
    this.asking = false;
    this.later = readJson(LATER_KEY);
    this.hintOn = false;
  }

  get waits() {
    return updateWaits(this.status, { asking: this.asking, later: this.later, now: Date.now() });
  }

  hint() {
    const { store } = this.island;
    return this.waits && !store.paused && !store.pendingApproval && ['idle', 'sleeping'].includes(store.effectiveState);
  }

  syncTray() {
    const on = this.hint();
    if (on === this.hintOn) return;
    this.hintOn = on;
    this.island.bridge.trayUpdateHint(on);
  }

  setStatus(status) {
    if (!status || typeof status !== 'object') return;
    this.status = { ...EMPTY_STATUS, ...status, phase: { kind: 'idle', ...(status.phase ?? {}) } };
    this.island.store.notify();
    this.syncTray();
  }

  offer(kind) {
    const { store, controller, bridge, hooks, sounds } = this.island;
    if (store.pendingApproval) return;
    if (kind !== 'show' && (store.paused || (store.mode === 'expanded' && store.view !== 'update'))) return;
    if (kind === 'ask') {
      this.asking = true;
      bridge.updateShown('ask');
      controller.alert('update');
    } else if (kind === 'announce' && !this.status.latest) {
      return;
    } else {
      this.asking = false;
      controller.alert('update');
      if (kind === 'announce') {
        bridge.updateShown('announce');
        hooks.emote?.('surprised');
        sounds.play('peek');
      }
    }
    store.notify();
  }

  answerConsent(allowed) {
    this.asking = false;
    this.island.bridge.updateSetConsent(allowed);
    this.syncTray();
    this.island.controller.collapse();
  }

  remindLater() {
    this.later = { version: this.status.latest?.version ?? '', at: Date.now() };
    globalThis.localStorage.setItem(LATER_KEY, JSON.stringify(this.later));
    this.island.bridge.updateLater();
    this.island.controller.collapse();
    this.island.store.notify();
    this.syncTray();
  }

  dismiss() {
    this.island.bridge.updateDismiss();
    this.island.controller.collapse();
  }
}

// ---------------------------------------------------------------------------
// The update view.

function updateScreen(presenter) {
  const { status, asking } = presenter;
  const { bridge } = presenter.island;
  const button = (text, onclick, primary = false) => el('button', { class: `button ${primary ? 'primary' : 'secondary'}`, onclick }, t(text));
  if (asking) {
    return {
      kind: 'ask',
      title: t(TEXTS.askTitle),
      detail: t(TEXTS.askDetail),
      buttons: () => [button(TEXTS.yes, () => presenter.answerConsent(true), true), button(TEXTS.no, () => presenter.answerConsent(false))],
    };
  }
  if (status.phase.kind === 'error') {
    return {
      kind: 'error',
      title: t(TEXTS.failed),
      detail: String(status.phase.message ?? ''),
      buttons: () => [button(TEXTS.getIt, () => bridge.updateOpenPage(), true), button(TEXTS.ok, () => presenter.dismiss())],
    };
  }
  if (!status.latest) {
    return { kind: 'current', title: t(TEXTS.upToDate), detail: t(TEXTS.youHave, { version: status.current }), buttons: () => [button(TEXTS.ok, () => presenter.dismiss(), true)] };
  }
  const title = t(TEXTS.isOut, { version: status.latest.version });
  const phase = status.phase.kind;
  if (phase === 'downloading') {
    const percent = Math.round(Math.min(1, Math.max(0, Number(status.phase.fraction) || 0)) * 100);
    return { kind: 'downloading', title, detail: t(TEXTS.downloading, { percent }), progress: percent, buttons: () => [] };
  }
  if (phase === 'verifying') return { kind: 'verifying', title, detail: t(TEXTS.verifying), buttons: () => [] };
  if (phase === 'installing') return { kind: 'installing', title, detail: t(TEXTS.installing), buttons: () => [] };
  const have = t(TEXTS.youHave, { version: status.current });
  const detail = status.latest.headline ? `${status.latest.headline}  ·  ${have}` : have;
  return {
    kind: status.canInstall ? 'install' : 'page',
    title,
    detail,
    buttons: () =>
      status.canInstall
        ? [
            button(TEXTS.updateNow, () => bridge.updateInstall(), true),
            button(TEXTS.whatsNew, () => bridge.updateOpenPage()),
            button(TEXTS.later, () => presenter.remindLater()),
          ]
        : [button(TEXTS.getIt, () => bridge.updateOpenPage(), true), button(TEXTS.later, () => presenter.remindLater())],
  };
}

// ---------------------------------------------------------------------------
// The what's-new tour.

const SAMPLE_STATS = Object.freeze({ agentSessions: 148, agentTime: 2730, linesAdded: 18_420, approvals: 312, words: 9_870, saved: 95, calls: 6 });

async function usageStats(bridge) {
  const [history, flow, notes] = await Promise.all([bridge.recapHistory(0), FlowBridge.stats(), FlowBridge.notes()]);
  const turns = Array.isArray(history?.turns) ? history.turns : [];
  const decisions = Array.isArray(history?.decisions) ? history.decisions : [];
  const intervals = turns.map((x) => [Number(x.start) || 0, Number(x.end) || 0]).filter(([s, e]) => e > s).sort((a, b) => a[0] - b[0]);
  let seconds = 0;
  let runEnd = -Infinity;
  for (const [s, e] of intervals) {
    if (s >= runEnd) seconds += e - s;
    else if (e > runEnd) seconds += e - runEnd;
    runEnd = Math.max(runEnd, e);
  }
  const all = flow?.all ?? {};
  const noteList = Array.isArray(notes?.notes) ? notes.notes : [];
  return {
    used: turns.length + decisions.length + (Number(all.dictations) || 0) + noteList.length > 0,
    stats: {
      agentSessions: turns.length,
      agentTime: Math.floor(seconds / 60),
      linesAdded: turns.reduce((n, x) => n + (Number(x.linesAdded) || 0), 0),
      approvals: decisions.filter((d) => ['allow', 'always', 'deny'].includes(d.decision)).length,
      words: Number(all.words) || 0,
      saved: Math.floor(Number(all.minutesSaved) || 0),
      calls: noteList.filter((n) => n?.status === 'ready').length,
    },
  };
}

export class WhatsNewTour {
  constructor(island, updates) {
    this.island = island;
    this.updates = updates;
    this.launched = false;
    this.release = null;
    this.stats = null;
    this.step = 1;
    this.version = 0;
  }

  quiet() {
    const { store } = this.island;
    return !store.paused && !store.pendingApproval && (store.mode !== 'expanded' || store.view === 'overview' || store.view === 'empty');
  }

  async launch() {
    if (this.launched) return;
    this.launched = true;
    const { bridge } = this.island;
    if (!insideShell) {
      if (!String(globalThis.location?.href ?? '').includes('whats-new')) return;
      this.prepare(releaseFor('0.5.9'), SAMPLE_STATS, '0.5.9');
      this.retry(0);
      return;
    }
    const current = this.updates.status.current || (await bridge.updateStatus())?.current || '';
    const stored = globalThis.localStorage.getItem(LAST_VERSION_KEY);
    if (!current || current === stored) return;
    const release = releaseFor(current);
    const { used, stats } = await usageStats(bridge);
    const decision = tourDecision({ stored, current, usedBefore: used || this.updates.status.consent !== null, hasEntry: Boolean(release) });
    if (!decision.show) {
      if (decision.store) globalThis.localStorage.setItem(LAST_VERSION_KEY, current);
      return;
    }
    this.prepare(release, stats, current);
    this.retry(0);
  }

  prepare(release, stats, version) {
    this.release = release;
    this.stats = stats;
    this.current = version;
    this.step = 1;
    this.version += 1;
  }

  retry(attempt) {
    setTimeout(
      () => {
        if (this.quiet()) {
          globalThis.localStorage.setItem(LAST_VERSION_KEY, this.current);
          this.island.controller.alert('whatsNew');
          return;
        }
        if (attempt + 1 < TOUR_RETRIES) this.retry(attempt + 1);
      },
      attempt === 0 ? TOUR_FIRST_MS : TOUR_RETRY_MS,
    );
  }
}

function tourCard(tour, redraw) {
  const language = currentLanguage();
  if (tour.step === 1) {
    return el(
      'div',
      { class: 'stack tour-stack' },
      el('div', { class: 'recap-title', text: t(TEXTS.tourTitle, { version: tour.current }) }),
      ...(tour.release?.items ?? []).slice(0, 4).map((entry) => {
        const title = localized(entry.title, language);
        const detail = localized(entry.detail, language);
        return el(
          'div',
          { class: 'tour-item', title: `${title} — ${detail}`, 'data-icon': entry.icon },
          icon(releaseIcon(entry.icon), 20, { stroke: 1.7 }),
          el('span', { class: 'tour-text' }, el('b', { text: title }), ` ${detail}`),
        );
      }),
      el('div', { class: 'actions' }, el('button', { class: 'button primary', onclick: () => { tour.step = 2; redraw(); } }, t(TEXTS.next))),
    );
  }
  return el(
    'div',
    { class: 'stack tour-stack' },
    el('div', { class: 'recap-title', text: t(markText('Your Nubix so far')) }),
    el('div', { class: 'recap-chips' }, ...tourStats(tour.stats)),
    el('div', { class: 'actions' }, el('button', { class: 'button primary', onclick: () => tour.island.controller.collapse() }, t(TEXTS.ok))),
  );
}

function tourStats(stats) {
  const minutes = (n) => (n < 60 ? `${n}m` : n % 60 === 0 ? `${Math.floor(n / 60)}h` : `${Math.floor(n / 60)}h ${n % 60}m`);
  const count = (n) => (n >= 100_000 ? `${Math.floor(n / 1000)}k` : n >= 10_000 ? `${(Math.floor(n / 100) / 10).toFixed(1)}k` : n.toLocaleString('en-US'));
  const rows = [
    ['agentSessions', count, (n) => t(n === 1 ? markText('agent session') : markText('agent sessions'))],
    ['agentTime', minutes, () => t(markText('with your agents'))],
    ['linesAdded', count, () => t(markText('lines written'))],
    ['approvals', count, (n) => t(n === 1 ? markText('approval from the island') : markText('approvals from the island'))],
    ['words', count, () => t(markText('words dictated'))],
    ['saved', minutes, () => t(markText('saved by dictating'))],
    ['calls', count, (n) => t(n === 1 ? markText('call transcribed') : markText('calls transcribed'))],
  ];
  return rows
    .filter(([key]) => (stats?.[key] ?? 0) > 0)
    .map(([key, format, label]) => el('span', { class: 'recap-chip' }, el('b', { text: format(stats[key]) }), ` ${label(stats[key])}`));
}

/** Registers the update and what's-new views and the hooks updateHint and whatsNew. */
export async function install(island) {
  const updates = new UpdatePresenter(island);
  const tour = new WhatsNewTour(island, updates);
  island.updates = updates;
  island.hooks.updateHint = () => updates.hint();
  island.hooks.whatsNew = () => tour.launch().catch((error) => island.log?.(`whats new: ${error?.message ?? error}`));
  listenEvent('update-status', (status) => updates.setStatus(status));
  listenEvent('update-offer', (kind) => updates.offer(typeof kind === 'string' ? kind : kind?.kind));
  Promise.resolve(island.bridge.updateStatus()).then((status) => updates.setStatus(status));
  updates.syncTray();
  setInterval(() => updates.syncTray(), HINT_SYNC_MS);

  const { registerView } = await import('./views.js');
  let shownKind = null;
  registerView('update', {
    render(element) {
      const screen = updateScreen(updates);
      const key = `${screen.kind}|${currentLanguage()}`;
      if (key !== shownKind || !element.firstChild) {
        shownKind = key;
        element.replaceChildren(
          el(
            'div',
            { class: 'card washed recap-card', style: `--wash:${WASHES.green}` },
            el(
              'div',
              { class: 'stack recap-stack' },
              el('div', { class: 'recap-title update-title' }),
              el('div', { class: 'recap-detail update-detail' }),
              el('div', { class: 'update-bar' }, el('i')),
              el('div', { class: 'actions recap-actions' }, ...screen.buttons()),
            ),
          ),
        );
      }
      const title = element.querySelector('.update-title');
      title.textContent = screen.title;
      title.title = screen.title;
      element.querySelector('.update-detail').textContent = screen.detail;
      const bar = element.querySelector('.update-bar');
      bar.hidden = screen.progress === undefined;
      bar.firstChild.style.width = `${screen.progress ?? 0}%`;
    },
  });
  let shownTour = null;
  registerView('whatsNew', {
    render(element) {
      const key = `${tour.version}|${tour.step}|${currentLanguage()}`;
      if (key === shownTour && element.firstChild) return;
      shownTour = key;
      const draw = () => {
        shownTour = `${tour.version}|${tour.step}|${currentLanguage()}`;
        element.replaceChildren(el('div', { class: 'card washed recap-card', style: `--wash:${WASHES.indigo}` }, tourCard(tour, draw)));
      };
      draw();
    },
  });
  return { updates, tour };
}
