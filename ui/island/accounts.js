// The accounts view (the gauge tab): which Claude account the editor's chat uses, its session and
// weekly usage with a live countdown, the other accounts ranked by how usable they are, the account
// the panel suggests next and Codex's quota. It moves the chat, re-reads usage, connects and tests
// accounts, all through the accounts panel (AccountsPanelApi). While open it keeps a long poll on
// the panel's overview and a one-second timer; leaving the view stops both.

import { callStrict, MascotEngine } from '../engine.js';
import { currentLanguage, el, t, tPlural } from '../load.js';
import { AccountsPanelApi, errorText, refreshAllUsage, singleFlight } from '../shortcuts.js';
import {
  chatAccount,
  instant,
  isLimited,
  isUsable,
  level,
  needsLogin,
  otherAccounts,
  planLabel,
  renewalNote,
  sessionCountdown,
  sessionNote,
  sessionPercent,
  switchCause,
  timeText,
  weekNote,
  weekPercent,
  windowPercent,
} from './accounts-model.js';
import { registerView } from './views.js';

export const POLL_RETRY_MS = 5000;
export const READ_EVERY_S = 60;
const FIRST_HEIGHT = 480;
const HEIGHT_EXTRA = 52;
const LIVE_MS = 10 * 60_000;
const TOAST_MS = 2800;
const TOAST_WARN_MS = 8000;
const TOAST_FADE_MS = 240;
const COUNT_MS = 520;
const FADE_OUT_MS = 160;
const FADE_IN_MS = 300;
const FLIGHT_MS = 700;
const NEXT_MINI = 30;
const RING_R = 21;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const reducedMotion = () => Boolean(globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches);
const pageHidden = () => globalThis.document.visibilityState === 'hidden';
const easeOutCubic = (x) => 1 - (1 - x) ** 3;
const nameOf = (account) => String(account?.name ?? '');

/** The move button's hint text for a switch cause. */
function hintText(cause) {
  if (cause === 'limit') return t('The chat ran out of limit. Switch now.');
  if (cause === 'session') return t('The session is almost over. Switch now.');
  return t('The week is almost at its limit. Switch now.');
}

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
      showToast(overview.error ?? t('The accounts panel did not answer.'), { warn: true });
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

  // --- drawing

  function meter(label, window, note, { live = false, small = false } = {}) {
    const pct = windowPercent(window);
    const number = el('b', { class: 'acc-pct' });
    const fill = el('span', { class: `acc-fill ${level(pct)}` });
    const box = el(
      'div',
      { class: `acc-meter${small ? ' small' : ''}` },
      el('div', { class: 'acc-meter-head' }, el('span', { class: 'acc-meter-label', text: label }), live ? el('span', { class: 'acc-live', text: t('Live') }) : null, number),
      el('div', { class: 'acc-bar' }, fill),
      note ? el('div', { class: 'acc-note', text: note }) : null,
    );
    box.dataset.key = label;
    box.dataset.pct = pct === null ? '' : String(pct);
    return box;
  }

  function ring(pct) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = globalThis.document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 48 48');
    svg.setAttribute('class', 'acc-ring');
    const circumference = 2 * Math.PI * RING_R;
    for (const [cls, length] of [['track', circumference], [`arc ${level(pct)}`, ((pct ?? 0) / 100) * circumference]]) {
      const c = globalThis.document.createElementNS(ns, 'circle');
      c.setAttribute('cx', '24');
      c.setAttribute('cy', '24');
      c.setAttribute('r', String(RING_R));
      c.setAttribute('class', cls);
      c.setAttribute('stroke-dasharray', `${length} ${circumference}`);
      svg.append(c);
    }
    return svg;
  }

  function chipFor(chat, nowMs, language) {
    if (state.reading === chat.id) return { text: t('Checking…'), kind: 'checking' };
    if (needsLogin(chat)) return { text: t('Needs login'), kind: 'login' };
    if (isLimited(chat)) {
      const at = instant(chat.resetAt);
      return { text: at !== null ? t('Out of limit until {0}', { 0: timeText(at, nowMs, language) }) : t('Out of limit'), kind: 'limited' };
    }
    return { text: t('In the chat now'), kind: 'ok' };
  }

  function nowCard(overviewNow, nowMs, language) {
    const chat = chatAccount(overviewNow);
    if (!chat) {
      return el(
        'div',
        { class: 'card acc-card acc-now empty' },
        el('div', { class: 'acc-now-text' }, el('b', { class: 'acc-name', text: t('The VS Code chat is on none of these accounts.') }), el('span', { class: 'acc-detail', text: t('Click one below to move the chat there.') })),
        ring(null),
      );
    }
    const chip = chipFor(chat, nowMs, language);
    const chipElement = el('button', { class: `acc-chip ${chip.kind}`, type: 'button', text: chip.text });
    if (!needsLogin(chat)) {
      chipElement.title = t('Click to read this account again now.');
      chipElement.addEventListener('click', () => readOne(chat));
    } else chipElement.disabled = true;
    const usage = chat.usage ?? {};
    const captured = instant(usage.capturedAt);
    const live = captured !== null && nowMs - captured < LIVE_MS && nowMs >= captured - 60_000;
    const cause = switchCause(chat, overviewNow.chat?.next);
    const countdown = sessionCountdown(chat, nowMs);
    return el(
      'div',
      { class: 'card acc-card acc-now' },
      el(
        'div',
        { class: 'acc-now-head' },
        el('div', { class: 'acc-now-text' }, el('b', { class: 'acc-name', text: nameOf(chat) }), el('span', { class: 'acc-detail', text: String(chat.emailMasked || chat.configLabel || '') })),
        chipElement,
      ),
      el('div', { class: 'acc-plan', text: planLabel(chat) }),
      el(
        'div',
        { class: 'acc-now-body' },
        el('div', { class: 'acc-ring-box' }, ring(sessionPercent(chat))),
        el(
          'div',
          { class: 'acc-now-meters' },
          meter(t('Session (5 h)'), usage.fiveHour, sessionNote(usage.fiveHour, nowMs, language), { live }),
          meter(t('Week (7 days)'), usage.sevenDay, weekNote(usage.sevenDay, nowMs, language)),
        ),
      ),
      countdown
        ? el('div', { class: 'acc-countdown' }, el('b', { class: 'acc-clock', text: countdown.text }), ` ${countdown.running ? t('until the session renews') : t('of session free')}`)
        : null,
      cause ? el('div', { class: 'acc-hint', text: hintText(cause) }) : null,
    );
  }

  function rowTag(account, nextId, nowMs, language) {
    if (account.id === nextId) return t('up next');
    if (needsLogin(account)) return t('not connected');
    if (isLimited(account)) {
      const at = instant(account.resetAt);
      return at !== null && at > nowMs ? t('back {0}', { 0: timeText(at, nowMs, language) }) : t('Out of limit');
    }
    if (weekPercent(account) === null && sessionPercent(account) === null) return t('not read yet');
    return '';
  }

  function rowNote(account, nowMs, language) {
    if (state.expanded !== account.id || isUsable(account)) return null;
    if (needsLogin(account)) {
      return el(
        'div',
        { class: 'acc-row-note' },
        el('span', { text: t('Needs a Claude login with this account.') }),
        el('button', { class: 'button secondary small', type: 'button', text: t('Connect'), onclick: (e) => (e.stopPropagation(), connect(account)) }),
        el('button', { class: 'button secondary small', type: 'button', text: t('Test'), onclick: (e) => (e.stopPropagation(), test(account)) }),
      );
    }
    const at = instant(account.resetAt);
    const text = at !== null && at > nowMs ? t('No limit until {0}. When it comes back, Nubix suggests it again.', { 0: timeText(at, nowMs, language) }) : t('No limit for now. When it comes back, Nubix suggests it again.');
    return el('div', { class: 'acc-row-note' }, el('span', { text }), el('button', { class: 'button secondary small', type: 'button', text: t('Refresh'), onclick: (e) => (e.stopPropagation(), readOne(account)) }));
  }

  function rowElement(account, nextId, nowMs, language) {
    const login = needsLogin(account);
    const week = weekPercent(account);
    const dot = isLimited(account) ? 'red' : login ? 'grey' : week !== null && week >= 90 ? 'amber' : 'green';
    const usage = account.usage ?? {};
    const name = el('b', { class: 'acc-row-name', text: nameOf(account) });
    const row = el(
      'div',
      { class: 'acc-row', role: 'button', tabindex: '-1', 'data-id': String(account.id) },
      el(
        'div',
        { class: 'acc-row-head' },
        el('span', { class: `acc-dot ${dot}` }),
        name,
        el('span', { class: 'acc-tag', text: rowTag(account, nextId, nowMs, language) }),
        el('span', { class: 'acc-row-plan', text: planLabel(account) }),
      ),
      login
        ? null
        : el(
            'div',
            { class: 'acc-row-meters' },
            meter(t('Session'), usage.fiveHour, renewalNote(usage.fiveHour, nowMs, language), { small: true }),
            meter(t('Week'), usage.sevenDay, renewalNote(usage.sevenDay, nowMs, language), { small: true }),
          ),
      rowNote(account, nowMs, language),
    );
    if (isUsable(account)) row.title = t('Move the chat to {0}', { 0: nameOf(account) });
    row.addEventListener('click', () => move(account, name));
    return row;
  }

  function nextCard(overviewNow, nowMs, language) {
    if (!chatAccount(overviewNow)) return null;
    const chatInfo = overviewNow.chat ?? {};
    const nextRef = chatInfo.next;
    const accounts = Array.isArray(overviewNow.accounts) ? overviewNow.accounts : [];
    const next = nextRef ? (accounts.find((a) => a?.id === nextRef.id) ?? nextRef) : null;
    const canvas = miniCanvas(next ? 'idle' : 'sleeping');
    let body;
    if (next) {
      const usage = next.usage ?? {};
      const week = weekPercent(next);
      const reasons = [];
      if (week !== null) reasons.push(t('{0}% free this week', { 0: 100 - week }));
      const renews = renewalNote(usage.fiveHour, nowMs, language);
      if (renews) reasons.push(renews);
      if (week === null && sessionPercent(next) === null) reasons.push(t('Not tested yet'));
      body = [
        el('div', { class: 'acc-next-head' }, el('b', { class: 'acc-next-name', text: nameOf(next) }), el('span', { class: 'acc-next-why', text: reasons.join(' · ') })),
        el('div', { class: 'acc-row-meters' }, meter(t('Session'), usage.fiveHour, '', { small: true }), meter(t('Week'), usage.sevenDay, '', { small: true })),
        el('button', { class: 'button primary small acc-move', type: 'button', text: t('Move the chat to this one'), onclick: (e) => move(next, e.currentTarget.closest('.acc-next')?.querySelector('.acc-next-name')) }),
      ];
    } else {
      const back = chatInfo.nextReset;
      const at = instant(back?.at);
      const line = back?.name && at !== null ? t('{0} comes back {1}', { 0: String(back.name), 1: timeText(at, nowMs, language) }) : t('Test the accounts to see which still have limit.');
      body = [el('div', { class: 'acc-next-head' }, el('b', { text: t('No other account is free') }), el('span', { class: 'acc-next-why', text: line }))];
    }
    return el('div', { class: 'card acc-card acc-next', 'data-next': next ? String(next.id) : '' }, el('div', { class: 'acc-next-title', text: t('Next account') }), el('div', { class: 'acc-next-main' }, canvas, el('div', { class: 'acc-next-body' }, ...body)));
  }

  function miniCanvas(mood) {
    if (!state.mini) {
      const engine = new MascotEngine({ isMini: true, sounds });
      state.mini = { engine, canvas: el('canvas', { class: 'acc-mini' }) };
    }
    state.mini.engine.setState(mood);
    return state.mini.canvas;
  }

  function codexRow(codex) {
    if (!codex || typeof codex !== 'object' || !codex.installed) return null;
    let word;
    let tone = '';
    if (codex.error) {
      word = t('Could not read it');
      tone = 'red';
    } else if (codex.loggedIn === false) word = t('Not logged in');
    else if (!codex.readAt) word = t('Not read yet');
    else if (codex.ok === false) {
      word = t('Saving its quota');
      tone = 'amber';
    } else {
      const plan = String(codex.plan ?? '');
      word = plan ? plan[0].toUpperCase() + plan.slice(1) : '';
    }
    const tip = [t('Codex · ChatGPT plan'), word, codex.error ? String(codex.error) : null].filter(Boolean).join('\n');
    return el(
      'div',
      { class: 'acc-codex', title: tip },
      el('span', { class: 'acc-codex-name' }, el('span', { class: `acc-dot ${tone || 'green'}` }), 'Codex', el('span', { class: `acc-codex-word ${tone}`, text: word })),
      el('div', { class: 'acc-row-meters' }, meter(t('Session'), codex.fiveHour, '', { small: true }), meter(t('Week'), codex.sevenDay, '', { small: true })),
    );
  }

  function summaryLine(overviewNow) {
    const counts = overviewNow?.counts ?? {};
    const total = Number.isFinite(counts.total) ? counts.total : Array.isArray(overviewNow?.accounts) ? overviewNow.accounts.length : 0;
    const parts = [tPlural('{count} account', '{count} accounts', total)];
    if (Number.isFinite(counts.available)) parts.push(t('{count} available', { count: counts.available }));
    if (Number.isFinite(counts.limited)) parts.push(t('{count} limited', { count: counts.limited }));
    const line = el('div', { class: 'acc-summary' }, el('span', { text: parts.join(' · ') }));
    if (overview.error) line.append(el('span', { class: 'acc-stale', text: t('Showing the last reading: {0}', { 0: overview.error }) }));
    return line;
  }

  function footer(overviewNow) {
    const refresh = el('button', {
      class: `icon-button acc-refresh${state.refreshing ? ' spinning' : ''}`,
      type: 'button',
      title: t('Reads the session and week of each connected account again now, without using the limit. An account Claude marked out of limit gets a quick OK to confirm it.'),
      onclick: () => refreshAll(),
      text: '↻',
    });
    const more = el('button', { class: 'link acc-more', type: 'button', text: t('More options'), title: t('Opens the Accounts page of the Nubix window.'), onclick: () => openAccountsPage() });
    return el('div', { class: 'acc-foot' }, overviewNow ? summaryLine(overviewNow) : el('div', { class: 'acc-summary' }), el('div', { class: 'acc-toast' }), refresh, more);
  }

  function downCard() {
    const overviewNow = data();
    if (overviewNow && !(Array.isArray(overviewNow.accounts) && overviewNow.accounts.length)) {
      return el(
        'div',
        { class: 'card acc-card acc-down' },
        el('b', { text: t('No Claude account on the list yet.') }),
        el('button', { class: 'button primary small', type: 'button', text: t('Add account'), title: t('Opens the Accounts page of the Nubix window.'), onclick: () => openAccountsPage() }),
      );
    }
    if (!overviewNow && overview.error) {
      return el(
        'div',
        { class: 'card acc-card acc-down' },
        el('b', { text: t('The accounts panel did not answer.') }),
        el('span', { class: 'acc-error', text: overview.error }),
        el('button', { class: 'button secondary small', type: 'button', text: t('Try again'), onclick: () => (sounds.play('blip'), readOverview()) }),
      );
    }
    if (!overviewNow) {
      return el('div', { class: 'acc-list' }, el('div', { class: 'acc-list-title', text: t('Other accounts') }), ...[0, 1, 2, 3].map(() => el('div', { class: 'acc-row skeleton' })));
    }
    return null;
  }

  function build() {
    const overviewNow = data();
    const nowMs = Date.now();
    const language = currentLanguage();
    const down = downCard();
    if (down) return [el('div', { class: 'acc-main' }, down), footer(overviewNow)];
    const chat = chatAccount(overviewNow);
    const nextId = overviewNow.chat?.next?.id ?? null;
    const others = otherAccounts(overviewNow);
    const disabled = (overviewNow.accounts ?? []).filter((a) => a && !a.enabled).length;
    const list = el('div', { class: 'acc-list' }, el('div', { class: 'acc-list-title', text: chat ? t('Other accounts') : t('Accounts') }));
    const seen = new Set();
    for (const account of others) {
      const row = rowElement(account, nextId, nowMs, language);
      seen.add(account.id);
      list.append(row);
    }
    if (disabled) list.append(el('button', { class: 'link acc-off', type: 'button', text: t('Turned off ({0})', { 0: disabled }), title: t('Opens the Accounts page of the Nubix window.'), onclick: () => openAccountsPage() }));
    return [
      el('div', { class: 'acc-main' }, el('div', { class: 'acc-col' }, nowCard(overviewNow, nowMs, language), nextCard(overviewNow, nowMs, language)), el('div', { class: 'acc-col' }, list, codexRow(overviewNow.codex))),
      footer(overviewNow),
    ];
  }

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
    const key = JSON.stringify([currentLanguage(), overview.data, overview.error, state.reading, state.expanded, state.refreshing, Math.floor(Date.now() / 60_000)]);
    if (!force && (key === state.key || state.busy)) return;
    state.key = key;
    const before = new Map();
    for (const row of state.root.querySelectorAll('.acc-row[data-id]')) before.set(row.dataset.id, row.getBoundingClientRect());
    const previous = shownMeters();
    const nextBefore = state.nextId;
    state.root.replaceChildren(...build());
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
    const height = Math.ceil(copy.getBoundingClientRect().height) + HEIGHT_EXTRA;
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
