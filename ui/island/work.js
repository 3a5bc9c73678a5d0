// The work card across the top of the overview: the local bridge's summary of the running and
// finished agent conversations, read every 2 s while the overview is open. The bridge's own words
// (Portuguese) stay as they are.

import { el, markText, t } from '../load.js';
import { errorText } from '../shortcuts.js';

export const WORK_POLL_MS = 2000;
export const WORK_MAX_ROWS = 6;
const DEFAULT_COLOUR = '#D97757';
const RING_R = 15;

const TEXTS = {
  finishedOne: markText('{name} finished'),
  finishedMany: markText('{count} conversations finished'),
  working: markText('Working'),
  allDone: markText('All done'),
  counts: markText('{running} running · {done} done'),
  ofWork: markText('of work'),
  openConversation: markText('Open conversation'),
  openInVsCode: markText('Open in VS Code'),
  finished: markText('finished'),
  hours: markText('{count} h'),
  minutes: markText('{count} min'),
  justNow: markText('just now'),
};

const list = (value) => (Array.isArray(value) ? value : []);
const text = (value) => (typeof value === 'string' ? value : '');
const two = (n) => String(n).padStart(2, '0');

/** "1:02:03" or "2:03": hours only when not zero. */
export function clockText(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** The rows the card shows: running first, then finished, six at most. */
export function workRows(summary) {
  const running = list(summary?.rodando).map((row) => ({ ...row, done: false }));
  const finished = list(summary?.prontas).map((row) => ({ ...row, done: true }));
  return [...running, ...finished].slice(0, WORK_MAX_ROWS);
}

const hhmm = (ms) => {
  const d = new Date(Number(ms) || 0);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
};

function sinceEnd(ms, now) {
  const minutes = Math.floor(Math.max(0, now - (Number(ms) || 0)) / 60000);
  if (minutes < 1) return t(TEXTS.justNow);
  if (minutes < 60) return t(TEXTS.minutes, { count: minutes });
  return t(TEXTS.hours, { count: Math.floor(minutes / 60) });
}

export function install(island) {
  const { store, bridge, controller, hooks, sounds } = island;
  const state = { summary: null, failures: 0, lastError: null, request: 0, running: false, timer: null, polling: false, animated: new Set(), shownRows: null, element: null, key: null, tick: null };
  const log = (line) => bridge.log(line);
  const fresh = () => list(store.freshlyFinished);
  const wanted = () => store.mode === 'expanded' && store.view === 'overview';
  const shows = () => wanted() && state.summary?.mostrar === true;

  function sizeChanged() {
    const rows = shows() ? workRows(state.summary).length : null;
    if (rows === state.shownRows) return store.notify();
    const shrink = rows === null || (state.shownRows !== null && rows < state.shownRows);
    state.shownRows = rows;
    controller.animateGeometry(shrink);
    store.notify();
  }

  async function read() {
    if (state.running) return;
    state.running = true;
    const request = ++state.request;
    // An answer like the last one changes nothing on screen: the island is not redrawn for it.
    const before = JSON.stringify(state.summary);
    try {
      const summary = await bridge.workSummary();
      if (request !== state.request) return;
      state.summary = summary && typeof summary === 'object' ? summary : null;
      state.failures = 0;
      state.lastError = null;
    } catch (error) {
      if (request !== state.request) return;
      state.failures += 1;
      const message = errorText(error);
      if (message !== state.lastError) log(`work card: ${message}`);
      state.lastError = message;
      if (state.failures >= 2) state.summary = null;
    } finally {
      state.running = false;
    }
    if (request === state.request && JSON.stringify(state.summary) !== before) sizeChanged();
  }

  function start() {
    state.polling = true;
    read();
    state.timer = setInterval(read, WORK_POLL_MS);
  }

  function stop() {
    state.polling = false;
    clearInterval(state.timer);
    state.timer = null;
    state.summary = null;
    state.failures = 0;
    state.lastError = null;
    state.request += 1;
    state.running = false;
    state.animated.clear();
    state.shownRows = null;
  }

  store.subscribe(() => {
    if (wanted() && !state.polling) start();
    else if (!wanted() && state.polling) stop();
  });

  async function open(row) {
    sounds.play('blip');
    const answer = await bridge.openSession(text(row?.id) || null, text(row?.cwd) || null);
    if (answer === false) log(`work card: could not open "${text(row?.nome)}" (${text(row?.cwd) || 'no folder'})`);
  }

  function timeOf(row, isFresh, now) {
    const waits = text(row.falta) !== '';
    if (waits && (row.done || isFresh)) return [hhmm(row.fim), 'Falta você'];
    if (isFresh) return [hhmm(row.fim), t(TEXTS.finished)];
    if (row.done) return [hhmm(row.fim), sinceEnd(row.fim, now)];
    return [clockText(now - (Number(row.desde) || now)), ''];
  }

  function rowElement(row, now) {
    const isFresh = fresh().includes(row.id);
    const done = row.done || isFresh;
    const waits = text(row.falta) !== '';
    const tone = done ? 'pronta' : text(row.tom) || 'rodando';
    const classes = ['work-row', `tone-${tone}`];
    if (waits || isFresh) classes.push('marked');
    if (isFresh && !state.animated.has(row.id)) {
      classes.push('arrive');
      state.animated.add(row.id);
    }
    const [time, note] = timeOf(row, isFresh, now);
    const link = !row.done && row.ligacao && typeof row.ligacao === 'object' ? row.ligacao : null;
    const button = el(
      'button',
      { class: classes.join(' '), type: 'button', title: waits ? `Falta você: ${text(row.falta)}` : t(TEXTS.openInVsCode), style: `--row:${text(row.cor) || DEFAULT_COLOUR}`, 'data-id': text(row.id) },
      el('span', { class: 'work-name', text: text(row.nome) }),
      link
        ? el('span', { class: `work-link${link.sai ? ' out' : ''}`, title: text(link.texto), style: `--peer:${text(link.cor) || DEFAULT_COLOUR}`, text: text(link.curto) })
        : null,
      el('span', { class: 'work-track' }),
      el('span', { class: 'work-time', 'data-time': '1', text: note ? `${time} ${note}` : time }),
    );
    button.addEventListener('click', () => open(row));
    return button;
  }

  function ring(done, total) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = globalThis.document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 40 40');
    svg.setAttribute('class', 'work-ring');
    const circumference = 2 * Math.PI * RING_R;
    for (const [cls, length] of [['track', circumference], ['arc', total ? (circumference * done) / total : 0]]) {
      const c = globalThis.document.createElementNS(ns, 'circle');
      c.setAttribute('cx', '20');
      c.setAttribute('cy', '20');
      c.setAttribute('r', String(RING_R));
      c.setAttribute('class', cls);
      c.setAttribute('stroke-dasharray', `${length} ${circumference}`);
      svg.append(c);
    }
    return el('span', { class: 'work-ring-box' }, svg, el('span', { class: 'work-face' }));
  }

  function build(now) {
    const summary = state.summary;
    const rows = workRows(summary);
    const freshRows = rows.filter((row) => fresh().includes(row.id));
    if (freshRows.length === 0) state.animated.clear();
    let title;
    if (freshRows.length === 1) title = t(TEXTS.finishedOne, { name: text(freshRows[0].nome) });
    else if (freshRows.length > 1) title = t(TEXTS.finishedMany, { count: freshRows.length });
    else title = summary.titulo === 'Trabalhando' ? t(TEXTS.working) : t(TEXTS.allDone);
    const running = Number(summary.rodandoTotal) || 0;
    const done = Number(summary.prontasTotal) || 0;
    const clock =
      freshRows.length === 1
        ? el('button', { class: 'button secondary small work-open', type: 'button', text: t(TEXTS.openConversation), onclick: () => open(freshRows[0]) })
        : el('span', { class: 'work-clock' }, el('b', { 'data-clock': '1', text: clockText((Number(summary.parouEm) || now) - (Number(summary.desde) || now)) }), ` ${t(TEXTS.ofWork)}`);
    const segments = el(
      'span',
      { class: 'work-segments' },
      rows.map((row) => el('span', { class: `tone-${row.done || fresh().includes(row.id) ? 'pronta' : text(row.tom) || 'rodando'}` })),
    );
    return el(
      'div',
      { class: `card work-card${freshRows.length ? ' fresh' : ''}` },
      el('div', { class: 'work-head' }, ring(done, running + done), el('div', { class: 'work-titles' }, el('b', { text: title }), el('span', { text: t(TEXTS.counts, { running, done }) })), clock),
      segments,
      el('div', { class: 'work-rows' }, rows.map((row) => rowElement(row, now))),
    );
  }

  hooks.workRows = () => (shows() ? workRows(state.summary).length : null);
  hooks.workCardHasRow = (sessionId) => shows() && workRows(state.summary).some((row) => row.id === sessionId);
  hooks.workCard = () => {
    if (!shows()) {
      clearInterval(state.tick);
      state.tick = null;
      state.key = null;
      return null;
    }
    const key = JSON.stringify([state.summary, fresh()]);
    if (key !== state.key || !state.element) {
      state.key = key;
      state.element = build(Date.now());
    }
    // The times move on every second while the card shows.
    state.tick ??= setInterval(() => {
      if (!shows()) return;
      state.key = null;
      store.notify();
    }, 1000);
    return state.element;
  };

  island.work = { read, state };
}
