// The weekly recap: on Monday morning a quiet island shows last week's figures once, the tray's
// "recap" item shows them at any time, and the share screen saves or copies a tall picture of them.
// The figures come from recap-summary.js; the picture from recap-image.js.

import { insideShell } from '../engine.js';
import { el, markText, monthDay, t } from '../load.js';
import { drawShareImage } from './recap-image.js';
import { formatCount, formatMinutes, formatRange, lastMonday, mondayOf, recapDue, weekId, weekSummary } from './recap-summary.js';
import { EXPANDED_WIDTH } from './geometry.js';
import { WASHES } from './status.js';

// Around the card's texts: the header (34 px), the content's padding (18 px) and 8 px above and below them.
const RECAP_CHROME = 34 + 18 + 16;
const CONTENT_SIDES = 20;

export { weekSummary } from './recap-summary.js';

const CHECK_DELAY_MS = 1500;
const QUIET_VIEWS = new Set(['overview', 'empty', 'settings', 'greeting']);
const DEFAULT_PREFS = Object.freeze({ enabled: true, hideProjects: false, lastShownWeek: '' });

const TEXTS = {
  title: markText('Weekly recap'),
  coding: markText('coding'),
  session: markText('session'),
  sessions: markText('sessions'),
  file: markText('file'),
  files: markText('files'),
  lines: markText('lines'),
  commands: markText('commands'),
  topAgent: markText('Top agent'),
  topProject: markText('Top project'),
  busiestDay: markText('Busiest day'),
  longest: markText('Longest session'),
  permissions: markText('Permissions'),
  allowedDenied: markText('{allowed} allowed, {denied} denied'),
  questions: markText('Questions'),
  share: markText('Share image'),
  ok: markText('OK'),
  none: markText('No activity last week'),
  noneDetail: markText('Nubix counts your agent sessions as they happen — check back next Monday.'),
  shareTitle: markText('Share your week'),
  hideProjects: markText('Hide project names'),
  save: markText('Save image'),
  copy: markText('Copy'),
  back: markText('Back'),
  saving: markText('Saving…'),
  savedAs: markText('Saved as {name}'),
  reveal: markText('Show in folder'),
  copied: markText('Copied — paste it anywhere.'),
  noCopy: markText("Copying images isn't available here — use Save image."),
  days: {
    Monday: markText('Monday'),
    Tuesday: markText('Tuesday'),
    Wednesday: markText('Wednesday'),
    Thursday: markText('Thursday'),
    Friday: markText('Friday'),
    Saturday: markText('Saturday'),
    Sunday: markText('Sunday'),
  },
};

const withoutError = (text) => String(text ?? '').replace(/^Error: /, '');
const baseName = (path) => String(path ?? '').split(/[\\/]/).pop();

/** The week the page shows outside the window shell: a few turns a week before `now`. */
function sampleHistory(now) {
  const monday = lastMonday(now).getTime() / 1000;
  const turn = (day, hour, minutes, agent, project, files, added, removed, commands) => ({
    agent,
    project,
    start: monday + day * 86_400 + hour * 3600,
    end: monday + day * 86_400 + hour * 3600 + minutes * 60,
    filesChanged: files,
    linesAdded: added,
    linesRemoved: removed,
    commandsRun: commands,
    questions: 1,
  });
  return {
    turns: [
      turn(0, 9, 95, 'integration_claude', 'nubix', 12, 840, 210, 31),
      turn(1, 14, 50, 'agent_codex', 'website', 4, 120, 40, 9),
      turn(2, 10, 130, 'integration_claude', 'nubix', 18, 1420, 380, 44),
      turn(2, 16, 40, 'integration_claude', 'nubix', 3, 60, 12, 5),
      turn(4, 11, 70, 'agent_cursor', 'website', 7, 300, 90, 12),
    ],
    decisions: [
      { agent: 'integration_claude', date: monday + 3600 * 10, decision: 'allow' },
      { agent: 'integration_claude', date: monday + 86_400 * 2 + 3600 * 11, decision: 'always' },
      { agent: 'agent_codex', date: monday + 86_400 + 3600 * 15, decision: 'deny' },
    ],
    prefs: {},
  };
}

/** The recap's presenter: loading, the Monday check, opening. */
export class RecapPresenter {
  constructor(island, { now = () => new Date() } = {}) {
    this.island = island;
    this.now = now;
    this.prefs = { ...DEFAULT_PREFS };
    this.summary = null;
    this.week = '';
    this.version = 0;
    this.checking = false;
  }

  get bridge() {
    return this.island.bridge;
  }

  quiet() {
    const { store } = this.island;
    if (store.paused || store.pendingApproval) return false;
    return store.mode !== 'expanded' || QUIET_VIEWS.has(store.view);
  }

  async history(since) {
    if (!insideShell) return sampleHistory(this.now());
    return (await this.bridge.recapHistory(since)) ?? {};
  }

  async load() {
    const monday = lastMonday(this.now());
    const history = await this.history(Math.floor(monday.getTime() / 1000));
    this.prefs = { ...DEFAULT_PREFS, ...(history?.prefs && typeof history.prefs === 'object' ? history.prefs : {}) };
    this.summary = weekSummary(history, monday);
    this.week = weekId(monday);
    this.version += 1;
    this.island.store.notify();
  }

  async open() {
    await this.load();
    this.island.controller.alert('recap');
  }

  async check() {
    if (this.checking || !recapDue(this.now()) || !this.quiet()) return;
    this.checking = true;
    const started = globalThis.performance.now();
    try {
      const thisWeek = weekId(mondayOf(this.now()));
      const prefs = { ...DEFAULT_PREFS, ...((await this.bridge.recapPrefs()) ?? {}) };
      if (prefs.enabled === false || prefs.lastShownWeek === thisWeek || this.prefs.lastShownWeek === thisWeek) return;
      const shown = this.prefs.lastShownWeek;
      await this.load();
      if (shown === thisWeek) this.prefs.lastShownWeek = shown;
      if (!this.summary) return;
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, started + CHECK_DELAY_MS - globalThis.performance.now())));
      if (!this.quiet() || this.prefs.lastShownWeek === thisWeek) return;
      this.island.controller.alert('recap');
      this.bridge.recapMarkShown(thisWeek);
      this.prefs.lastShownWeek = thisWeek;
    } finally {
      this.checking = false;
    }
  }
}

// ---------------------------------------------------------------------------
// The view.

// Figures read left to right in every language ("+12.8k / −3,790"); names and texts by their own letters.
function chip(value, label) {
  return el('span', { class: 'recap-chip' }, el('b', { dir: 'ltr', text: value }), ` ${label}`);
}

function fact(label, value) {
  return el('span', { class: 'recap-fact' }, el('span', { class: 'recap-fact-label', text: label }), ' ', el('b', { dir: 'auto', text: value }));
}

function summaryCard(presenter, openShare) {
  const { summary: s } = presenter;
  const { controller } = presenter.island;
  const ok = el('button', { class: 'button secondary', onclick: () => controller.collapse() }, t(TEXTS.ok));
  if (!s) {
    return el(
      'div',
      { class: 'stack recap-stack' },
      el('div', { class: 'recap-title', text: t(TEXTS.none) }),
      el('div', { class: 'recap-detail', text: t(TEXTS.noneDetail) }),
      el('div', { class: 'actions' }, ok),
    );
  }
  const chips = [
    chip(formatMinutes(s.totalMinutes), t(TEXTS.coding)),
    chip(formatCount(s.sessionCount), t(s.sessionCount === 1 ? TEXTS.session : TEXTS.sessions)),
    chip(formatCount(s.filesChanged), t(s.filesChanged === 1 ? TEXTS.file : TEXTS.files)),
  ];
  if (s.linesAdded + s.linesRemoved > 0) chips.push(chip(`+${formatCount(s.linesAdded)} / \u2212${formatCount(s.linesRemoved)}`, t(TEXTS.lines)));
  if (s.commandsRun > 0) chips.push(chip(formatCount(s.commandsRun), t(TEXTS.commands)));
  const tops = [];
  if (s.topAgent) tops.push(fact(t(TEXTS.topAgent), s.topAgent));
  if (s.topProject) tops.push(fact(t(TEXTS.topProject), s.topProject));
  if (s.busiestDay) tops.push(fact(t(TEXTS.busiestDay), t(TEXTS.days[s.busiestDay])));
  const more = [];
  if (s.longestSessionMinutes > 1) more.push(fact(t(TEXTS.longest), formatMinutes(s.longestSessionMinutes)));
  if (s.permissionsAllowed + s.permissionsDenied > 0)
    more.push(fact(t(TEXTS.permissions), t(TEXTS.allowedDenied, { allowed: s.permissionsAllowed, denied: s.permissionsDenied })));
  if (s.questions > 0) more.push(fact(t(TEXTS.questions), formatCount(s.questions)));
  return el(
    'div',
    { class: 'stack recap-stack' },
    el('div', { class: 'recap-head' }, el('span', { class: 'recap-title', text: t(TEXTS.title) }), el('span', { class: 'recap-range', text: formatRange(s, monthDay) })),
    el('div', { class: 'recap-chips' }, ...chips),
    tops.length ? el('div', { class: 'recap-facts' }, ...tops) : null,
    more.length ? el('div', { class: 'recap-facts' }, ...more) : null,
    el('div', { class: 'actions recap-actions' }, el('button', { class: 'button primary', onclick: openShare }, t(TEXTS.share)), ok),
  );
}

/** The image's texts in the interface language. */
export function imageTexts() {
  return {
    title: t(TEXTS.title),
    timeCoding: t(markText('TIME CODING')),
    sessions: t(markText('SESSIONS')),
    files: t(markText('FILES')),
    commands: t(markText('COMMANDS')),
    topAgent: t(TEXTS.topAgent),
    topProject: t(TEXTS.topProject),
    busiestDay: t(TEXTS.busiestDay),
    longest: t(TEXTS.longest),
    approved: t(markText('Approved')),
    denied: t(markText('Denied')),
    day: (name) => t(TEXTS.days[name] ?? name),
    range: (summary) => formatRange(summary, monthDay),
  };
}

function renderShareImage(presenter) {
  const canvas = el('canvas', { width: 1080, height: 1920 });
  drawShareImage(canvas, presenter.summary, { hideProjects: presenter.prefs.hideProjects === true, texts: imageTexts() });
  return canvas;
}

function shareCard(presenter, share, back) {
  const { bridge, controller } = presenter.island;
  const canvas = renderShareImage(presenter);
  const thumb = el('img', { class: 'recap-thumb', src: canvas.toDataURL('image/png'), width: 64, height: 114, alt: '' });
  const status = el('div', { class: 'recap-share-status' });
  const showStatus = (...children) => status.replaceChildren(...children);
  const save = el('button', { class: 'button primary' }, t(TEXTS.save));
  save.onclick = async () => {
    save.disabled = true;
    showStatus(t(TEXTS.saving));
    try {
      const path = await bridge.recapSavePng(canvas.toDataURL('image/png'), presenter.week);
      showStatus(
        t(TEXTS.savedAs, { name: baseName(path) }),
        ' ',
        el('button', { class: 'link-button', onclick: () => bridge.recapRevealSaved() }, t(TEXTS.reveal)),
      );
    } catch (error) {
      showStatus(withoutError(error?.message ?? error));
    } finally {
      save.disabled = false;
    }
  };
  const copy = el('button', { class: 'button secondary' }, t(TEXTS.copy));
  copy.onclick = async () => {
    const clip = globalThis.navigator?.clipboard;
    if (typeof clip?.write !== 'function' || typeof globalThis.ClipboardItem !== 'function') {
      showStatus(t(TEXTS.noCopy));
      return;
    }
    controller.takeKeyboard();
    try {
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
      await clip.write([new globalThis.ClipboardItem({ 'image/png': blob })]);
      showStatus(t(TEXTS.copied));
    } catch {
      showStatus(t(TEXTS.noCopy));
    } finally {
      bridge.focusWindow(false);
    }
  };
  const hide = presenter.prefs.hideProjects === true;
  const toggle = el('button', {
    class: `switch recap-hide${hide ? ' on' : ''}`,
    role: 'switch',
    'aria-checked': String(hide),
    onclick: () => {
      presenter.prefs.hideProjects = !hide;
      bridge.recapSetHideProjects(!hide);
      share.redraw();
    },
  });
  return el(
    'div',
    { class: 'recap-share' },
    thumb,
    el(
      'div',
      { class: 'stack recap-stack' },
      el('div', { class: 'recap-title', text: t(TEXTS.shareTitle) }),
      el('label', { class: 'recap-switch-row' }, toggle, el('span', { text: t(TEXTS.hideProjects) })),
      el('div', { class: 'actions recap-actions' }, save, copy, el('button', { class: 'button secondary', onclick: back }, t(TEXTS.back))),
      status,
    ),
  );
}

/** Registers the recap view and the hooks checkRecap and showRecap. */
export async function install(island, options = {}) {
  const presenter = new RecapPresenter(island, options);
  island.hooks.checkRecap = () => presenter.check().catch((error) => island.log?.(`recap: check failed: ${error?.message ?? error}`));
  island.hooks.showRecap = () => presenter.open().catch((error) => island.log?.(`recap: open failed: ${error?.message ?? error}`));
  const { registerView } = await import('./views.js');
  let sharing = false;
  let shown = null;
  let element = null;
  const draw = () => {
    if (!element) return;
    const card = el('div', { class: 'card washed recap-card', style: `--wash:${WASHES.indigo}` });
    const share = { redraw: draw };
    if (sharing) card.append(shareCard(presenter, share, () => { sharing = false; draw(); }));
    else card.append(summaryCard(presenter, () => { sharing = true; draw(); }));
    element.replaceChildren(card);
    measure(card);
  };
  // The card's natural height, from a hidden copy as wide as the open island's views: the island
  // may still be growing from the bar while the view draws.
  let height = null;
  island.hooks.recapHeight = () => height;
  const measure = (card) => {
    const holder = el('div', { class: 'view recap-measure', 'aria-hidden': 'true' }, card.cloneNode(true));
    Object.assign(holder.style, { position: 'absolute', visibility: 'hidden', inset: 'auto', left: '-10000px', top: '0', width: `${EXPANDED_WIDTH - CONTENT_SIDES}px`, height: 'auto' });
    element.parentElement?.append(holder);
    const stack = holder.querySelector('.recap-stack, .recap-share');
    const needed = stack ? Math.ceil(stack.offsetHeight) + RECAP_CHROME : null;
    holder.remove();
    if (needed === height) return;
    height = needed;
    if (island.store.view === 'recap' && island.store.mode === 'expanded') island.controller.animateGeometry?.(false);
  };
  registerView('recap', {
    render(target) {
      element = target;
      const key = `${presenter.version}|${t(TEXTS.title)}`;
      if (key === shown && target.firstChild) return;
      shown = key;
      sharing = false;
      draw();
    },
    leave() {
      sharing = false;
      shown = null;
    },
  });
  return presenter;
}
