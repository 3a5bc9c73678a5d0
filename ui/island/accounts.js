// The accounts view (the gauge tab): which Claude account the editor's chat uses, its session and
// weekly usage with a live countdown, the other accounts ranked by how usable they are, the account
// the panel suggests next and Codex's quota. It moves the chat, re-reads usage, connects and tests
// accounts, all through the accounts panel (AccountsPanelApi). While open it keeps a long poll on
// the panel's overview and a one-second timer; leaving the view stops both.

import { callSoft, callStrict } from '../engine.js';
import { currentLanguage, el, t } from '../load.js';
import { AccountsPanelApi, errorText, panelTrouble, refreshAllUsage, singleFlight } from '../shortcuts.js';
import { accountsCards } from './accounts-cards.js';
import { chatAccount, isUsable, sessionCountdown } from './accounts-model.js';
import { registerView } from './views.js';

export const POLL_RETRY_MS = 5000;
export const READ_EVERY_S = 60;
const FIRST_HEIGHT = 480;
const HEIGHT_EXTRA = 52;
const TOAST_MS = 2800;
const TOAST_WARN_MS = 8000;
const TOAST_FADE_MS = 240;
const COUNT_MS = 520;
const FADE_OUT_MS = 160;
const FADE_IN_MS = 300;
const FLIGHT_MS = 700;
const NEXT_MINI = 30;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const reducedMotion = () => Boolean(globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches);
const pageHidden = () => globalThis.document.visibilityState === 'hidden';
const easeOutCubic = (x) => 1 - (1 - x) ** 3;
const nameOf = (account) => String(account?.name ?? '');

export function install(island, { api = AccountsPanelApi } = {}) {
  const { store, controller, hooks, sounds } = island;
  const overview = island.accountsOverview;
  const state = {
    awake: false,
    generation: 0,
    timer: null,
    seconds: 0,
    busy: false,
    reading: null, // id of the account being read
    expanded: null, // id of the row whose note shows
    height: FIRST_HEIGHT,
    toast: null, // {text, warn, sticky}
    toastTimer: null,
    toastFade: null,
    refreshing: false,
    element: null,
    root: null,
    key: null,
    rows: new Map(), // account id -> row element, kept across redraws
    meters: [], // live meters: {shown, target, from, start, number}
    nextId: undefined,
    mini: null, // {engine, canvas}
    hintCause: null,
    opening: false,
    bridgeState: null, // the bridge's status while the panel does not answer: what the user can do
  };

  const refresher = singleFlight(() =>
    refreshAllUsage({
      api,
      onWaiting: (first) => showToast(stillReadingText(first), { sticky: true }),
    }),
  );
  const stillReadingText = (reply) => t('{0} read now. {1} more still reading: they show up here when they arrive.', { 0: Number(reply?.read) || 0, 1: Number(reply?.waiting) || 0 });

  const viewOpen = () => store.mode === 'expanded' && store.view === 'accounts';
  const data = () => overview.data;

  // --- waking and sleeping

  function wake() {
    state.awake = true;
    state.generation += 1;
    state.seconds = 0;
    state.opening = true;
    clearInterval(state.timer);
    state.timer = setInterval(everySecond, 1000);
    const generation = state.generation;
    readOverview().then(() => longPoll(generation));
  }

  function sleepView() {
    if (!state.awake) return;
    state.awake = false;
    state.generation += 1;
    clearInterval(state.timer);
    state.timer = null;
    state.mini?.canvas.remove();
    state.mini = null;
  }

  function everySecond() {
    if (!viewOpen()) {
      sleepView();
      return;
    }
    state.seconds += 1;
    paintCountdown();
    if (state.seconds % READ_EVERY_S === 0 && !state.busy) readOverview();
  }

  async function longPoll(generation) {
    const current = () => state.awake && generation === state.generation;
    while (current()) {
      if (!data()) {
        await sleep(POLL_RETRY_MS);
        if (!current()) return;
        await readOverview();
        continue;
      }
      try {
        const answer = await api.wait(data().version ?? 0);
        if (!current()) return;
        if (answer?.changed) {
          await readOverview();
          if (overview.error) await sleep(POLL_RETRY_MS);
        }
      } catch (error) {
        if (!current()) return;
        overview.error = errorText(error);
        if (!state.busy) redraw();
        await sleep(POLL_RETRY_MS);
      }
    }
  }

  /** Reads the overview at once; the shared reader keeps the last answer when a read fails. */
  async function readOverview() {
    await overview.read(true);
    if (overview.error && !data()) state.bridgeState = await callSoft('bridge_status');
    if (state.awake && !state.busy) redraw();
  }

  // --- toasts

  function showToast(text, { warn = false, sticky = false } = {}) {
    clearTimeout(state.toastTimer);
    clearTimeout(state.toastFade);
    state.toast = { text: String(text ?? ''), warn, sticky, fading: false };
    if (!sticky) {
      state.toastTimer = setTimeout(() => {
        if (state.toast) state.toast.fading = true;
        paintToast();
        state.toastFade = setTimeout(() => {
          state.toast = null;
          paintToast();
        }, TOAST_FADE_MS);
      }, warn ? TOAST_WARN_MS : TOAST_MS);
    }
    paintToast();
  }

  function paintToast() {
    const line = state.root?.querySelector('.acc-toast');
    if (!line) return;
    const toast = state.toast;
    line.textContent = toast?.text ?? '';
    line.classList.toggle('warn', Boolean(toast?.warn));
    line.classList.toggle('fading', Boolean(toast?.fading));
  }

  // --- actions

  function openAccountsPage() {
    sounds.play('blip');
    Promise.resolve()
      .then(() => callStrict('open_settings_window', { page: 'accounts' }))
      .catch((error) => showToast(errorText(error), { warn: true }));
  }

  async function refreshAll() {
    sounds.play('blip');
    const overviewNow = data();
    if (!overviewNow) {
      showToast(overview.error ? panelTrouble(overview.error, state.bridgeState).advice : t('The accounts panel did not answer.'), { warn: true });
      return;
    }
    const accounts = Array.isArray(overviewNow.accounts) ? overviewNow.accounts : [];
    if (!accounts.some((a) => a?.enabled && a.authStatus === 'connected')) {
      showToast(t('No connected account to test. Connect one first.'), { warn: true });
      return;
    }
    const { queued, done } = refresher.start();
    if (queued) {
      showToast(t('Already reading the accounts. One more reading starts right after.'));
      return;
    }
    state.refreshing = true;
    spin(true);
    showToast(t('Reading the accounts…'), { sticky: true });
    try {
      const result = await done;
      if (result.failed?.length) showToast(t('Could not read: {0}', { 0: result.failed.map((f) => `${f.name}: ${f.text}`).join(' · ') }), { warn: true });
      else if (result.stillReading) showToast(stillReadingText(result));
      else showToast(t('Usage updated.'));
    } catch (error) {
      showToast(errorText(error), { warn: true });
    } finally {
      state.refreshing = false;
      spin(false);
    }
    await readOverview();
  }

  function spin(on) {
    state.root?.querySelector('.acc-refresh')?.classList.toggle('spinning', on);
  }

  async function readOne(account) {
    sounds.play('blip');
    state.reading = account.id;
    showToast(t('Reading {0}…', { 0: nameOf(account) }), { sticky: true });
    redraw();
    try {
      const answer = await api.refreshOne(account.id);
      showToast(answer?.message ?? t('Usage updated.'));
    } catch (error) {
      showToast(errorText(error), { warn: true });
    }
    state.reading = null;
    await readOverview();
    redraw();
  }

  async function connect(account) {
    sounds.play('blip');
    try {
      await api.connect(account.id);
      showToast(t('The Claude login opened in its own window. Passwords never pass through Nubix.'));
    } catch (error) {
      showToast(errorText(error), { warn: true });
    }
  }

  async function test(account) {
    sounds.play('blip');
    showToast(t('Testing {0} of {1}: {2}', { 0: 1, 1: 1, 2: nameOf(account) }), { sticky: true });
    try {
      const answer = await api.retest(account.id);
      showToast(answer?.message ?? '', { warn: answer?.ok !== true });
    } catch (error) {
      showToast(errorText(error), { warn: true });
    }
    await readOverview();
  }

  function toggleNote(account) {
    state.expanded = state.expanded === account.id ? null : account.id;
    redraw();
  }

  async function move(account, rowName) {
    sounds.play('blip');
    const before = data();
    if (state.busy || !before || !account) return;
    if (chatAccount(before)?.id === account.id) return;
    if (!isUsable(account)) {
      toggleNote(account);
      return;
    }
    const name = nameOf(account);
    state.busy = true;
    showToast(t('Moving the chat to {0}…', { 0: name }), { sticky: true });
    try {
      await api.switchChat(account.id);
    } catch (error) {
      state.busy = false;
      redraw();
      showToast(errorText(error), { warn: true });
      return;
    }
    await overview.read(true);
    if (overview.error || !data()) {
      state.busy = false;
      redraw();
      showToast(t('Chat moved to {0}', { 0: name }));
      return;
    }
    await flyIntoNowCard(rowName);
    state.busy = false;
    if (chatAccount(data())?.id === account.id) {
      showToast(t('Chat moved to {0}', { 0: name }));
      hooks.emote?.('happy');
    } else showToast(t('The panel accepted the switch, but the chat still shows the old account.'), { warn: true });
  }

  /** The moved account's name flies into the now card while the cards are redrawn under it. */
  async function flyIntoNowCard(rowName) {
    const root = state.root;
    const nowName = root?.querySelector('.acc-now .acc-name');
    if (reducedMotion() || !rowName?.isConnected || !nowName) {
      forceRedraw();
      return;
    }
    const detail = root.querySelectorAll('.acc-now .acc-name, .acc-now .acc-detail');
    for (const node of detail) node.animate([{ opacity: 1 }, { opacity: 0 }], { duration: FADE_OUT_MS, fill: 'forwards' });
    const from = rowName.getBoundingClientRect();
    const to = nowName.getBoundingClientRect();
    const ghost = el('span', { class: 'acc-flight', text: rowName.textContent });
    Object.assign(ghost.style, { left: `${from.left}px`, top: `${from.top}px` });
    globalThis.document.body.append(ghost);
    ghost.animate([{ transform: 'translate(0, 0)' }, { transform: `translate(${to.left - from.left}px, ${to.top - from.top}px) scale(1.15)` }], { duration: FLIGHT_MS, easing: 'cubic-bezier(0.3, 0.9, 0.3, 1)', fill: 'forwards' });
    await sleep(FADE_OUT_MS);
    forceRedraw();
    for (const node of state.root.querySelectorAll('.acc-now .acc-name, .acc-now .acc-detail')) node.style.opacity = '0';
    await sleep(FLIGHT_MS - FADE_OUT_MS);
    ghost.remove();
    for (const node of state.root.querySelectorAll('.acc-now .acc-name, .acc-now .acc-detail')) {
      node.style.opacity = '';
      node.animate([{ opacity: 0 }, { opacity: 1 }], { duration: FADE_IN_MS });
    }
  }

  const cards = accountsCards({ state, overview, sounds, actions: { readOne, connect, test, move, openAccountsPage, refreshAll, readOverview } });

  /** Rows kept by id slide from their old place; new rows fade in unless the list was empty. */
  function animateRows(before) {
    if (reducedMotion() || !state.root) return;
    const wasEmpty = before.size === 0;
    for (const row of state.root.querySelectorAll('.acc-row[data-id]')) {
      const old = before.get(row.dataset.id);
      const rect = row.getBoundingClientRect();
      if (old) {
        const dy = old.top - rect.top;
        if (Math.abs(dy) >= 1) row.animate([{ transform: `translateY(${dy}px)` }, { transform: 'none' }], { duration: 700, easing: 'cubic-bezier(0.2, 0.8, 0.2, 1)' });
      } else if (!wasEmpty) row.animate([{ opacity: 0 }, { opacity: 1 }], { duration: 300, delay: 160, fill: 'backwards' });
    }
  }

  function startMeters(previous) {
    const animate = !reducedMotion() && !pageHidden();
    const started = globalThis.performance.now();
    state.meters = [];
    for (const box of state.root.querySelectorAll('.acc-meter')) {
      const scope = box.closest('[data-id]')?.dataset.id ?? box.closest('.acc-now, .acc-next, .acc-codex')?.className ?? '';
      const id = `${scope}\n${box.dataset.key}`;
      const target = box.dataset.pct === '' ? null : Number(box.dataset.pct);
      const from = previous.get(id);
      const number = box.querySelector('.acc-pct');
      const fill = box.querySelector('.acc-fill');
      const meterState = { id, target, from: from ?? target, start: started, number, fill };
      if (!animate || from === undefined || from === null || target === null || from === target) meterState.from = target;
      const rising = target !== null && (from ?? 0) < target;
      fill.style.transitionDuration = animate ? (rising ? '700ms' : '340ms') : '0ms';
      fill.style.width = `${from ?? 0}%`;
      state.meters.push(meterState);
      paintMeter(meterState, started);
    }
    // The bars move to their new width on the next frame, over their transition.
    globalThis.requestAnimationFrame(() => {
      for (const m of state.meters) m.fill.style.width = `${m.target ?? 0}%`;
    });
  }

  function paintMeter(m, now) {
    if (m.target === null) {
      m.number.textContent = '—';
      return false;
    }
    const x = Math.min(1, (now - m.start) / COUNT_MS);
    const value = m.from === m.target ? m.target : m.from + (m.target - m.from) * easeOutCubic(x);
    m.number.textContent = `${Math.round(value)}%`;
    return x < 1 && m.from !== m.target;
  }

  function shownMeters() {
    const shown = new Map();
    for (const m of state.meters) {
      const text = m.number.textContent;
      shown.set(m.id, /^\d+%$/.test(text) ? Number.parseInt(text, 10) : null);
    }
    return shown;
  }

  function paintCountdown() {
    const clock = state.root?.querySelector('.acc-clock');
    const chat = chatAccount(data());
    const countdown = sessionCountdown(chat, Date.now());
    if (!clock || !countdown) return;
    const before = clock.textContent;
    if (before === countdown.text) return;
    // Changed digits slide in.
    const animate = !reducedMotion() && before.length === countdown.text.length;
    clock.replaceChildren(
      ...[...countdown.text].map((ch, i) => {
        const span = el('span', { text: ch });
        if (animate && before[i] !== ch) span.className = 'acc-digit-in';
        return span;
      }),
    );
  }

  function redraw() {
    state.key = null;
    store.notify();
  }

  function forceRedraw() {
    state.key = null;
    draw(true);
  }

  function draw(force = false) {
    const key = JSON.stringify([currentLanguage(), overview.data, overview.error, state.bridgeState, state.reading, state.expanded, state.refreshing, Math.floor(Date.now() / 60_000)]);
    if (!force && (key === state.key || state.busy)) return;
    state.key = key;
    const before = new Map();
    for (const row of state.root.querySelectorAll('.acc-row[data-id]')) before.set(row.dataset.id, row.getBoundingClientRect());
    const previous = shownMeters();
    const nextBefore = state.nextId;
    state.root.replaceChildren(...cards.build());
    state.root.classList.toggle('opening', state.opening && !reducedMotion());
    state.opening = false;
    paintToast();
    paintCountdown();
    animateRows(before);
    startMeters(previous);
    const next = state.root.querySelector('.acc-next');
    state.nextId = next?.dataset.next;
    if (next && nextBefore !== undefined && nextBefore !== state.nextId && !reducedMotion())
      next.animate([{ opacity: 0 }, { opacity: 1 }], { duration: FADE_IN_MS, delay: FADE_OUT_MS, fill: 'backwards' });
    const cause = state.root.querySelector('.acc-hint')?.textContent ?? null;
    if (cause && cause !== state.hintCause) {
      hooks.emote?.('surprised');
      if (!reducedMotion()) state.root.querySelector('.acc-move')?.animate([{ transform: 'scale(1)' }, { transform: 'scale(1.05)' }, { transform: 'scale(1)' }], { duration: 420 });
    }
    state.hintCause = cause;
    measure();
  }

  /** The view's natural height, from a hidden copy as wide as the view. */
  function measure() {
    const view = state.element;
    const width = view.clientWidth;
    if (!width) return;
    const copy = state.root.cloneNode(true);
    const holder = el('div', { class: 'view accounts-measure', 'aria-hidden': 'true' }, copy);
    Object.assign(holder.style, { position: 'absolute', visibility: 'hidden', inset: 'auto', left: '-10000px', top: '0', width: `${width}px`, height: 'auto' });
    copy.style.height = 'auto';
    view.parentElement.append(holder);
    // offsetHeight: the hidden copy's view class scales it down, which the layout height ignores.
    const height = copy.offsetHeight + HEIGHT_EXTRA;
    holder.remove();
    if (Math.abs(height - state.height) >= 1) {
      state.height = height;
      if (state.awake) controller.animateGeometry(false);
    }
  }

  function drawMini(dt) {
    const mini = state.mini;
    if (!mini?.canvas.isConnected) return false;
    const dpr = Math.min(2, globalThis.devicePixelRatio || 1);
    const box = NEXT_MINI / 0.6;
    const px = Math.ceil(box * dpr);
    if (mini.canvas.width !== px) {
      mini.canvas.width = px;
      mini.canvas.height = px;
    }
    mini.engine.update(Math.min(0.05, dt));
    const ctx = mini.canvas.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, box, box);
    mini.engine.draw(ctx, box, box);
    return false;
  }

  hooks.accountsHeight = () => state.height;

  registerView('accounts', {
    mount(element) {
      state.element = element;
      state.root = el('div', { class: 'accounts' });
      element.replaceChildren(state.root);
    },
    render() {
      if (!viewOpen()) return;
      if (!state.awake) wake();
      draw();
    },
    tick(dt) {
      if (!state.awake) return false;
      drawMini(dt);
      const now = globalThis.performance.now();
      let moving = false;
      for (const m of state.meters) moving = paintMeter(m, now) || moving;
      return moving;
    },
    leave() {
      sleepView();
    },
  });

  island.accounts = { state, wake, sleep: sleepView, refreshAll, move, readOne, connect, test, refresher };
}
