// The accounts view's drawing: the down card, the now card with its ring, meters and countdown,
// the ranked rows of the other accounts, the next account, Codex and the footer. Everything the
// panel sends reaches the page as text. accounts.js owns the state and the actions these call.

import { MascotEngine } from '../engine.js';
import { currentLanguage, el, t, tPlural } from '../load.js';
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
import { panelTrouble } from '../shortcuts.js';

const LIVE_MS = 10 * 60_000;
const RING_R = 21;

const nameOf = (account) => String(account?.name ?? '');

/** The move button's hint text for a switch cause. */
function hintText(cause) {
  if (cause === 'limit') return t('The chat ran out of limit. Switch now.');
  if (cause === 'session') return t('The session is almost over. Switch now.');
  return t('The week is almost at its limit. Switch now.');
}

/**
 * The view's builder over its state, the shared overview reader and the view's actions
 * ({readOne, connect, test, move, openAccountsPage, refreshAll, readOverview}): build() gives the
 * view's children for the current overview.
 */
export function accountsCards({ state, overview, sounds, actions }) {
  const { readOne, connect, test, move, openAccountsPage, refreshAll, readOverview } = actions;
  const data = () => overview.data;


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
    // An empty arc draws nothing (its round caps would leave a dot).
    const parts = [['track', circumference]];
    if (pct) parts.push([`arc ${level(pct)}`, (pct / 100) * circumference]);
    for (const [cls, length] of parts) {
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
      const trouble = panelTrouble(overview.error, state.bridgeState);
      return el(
        'div',
        { class: 'card acc-card acc-down' },
        el('b', { text: t('The accounts panel did not answer.') }),
        el('span', { class: 'acc-advice', text: trouble.advice }),
        el('span', { class: 'acc-error', dir: 'auto', text: trouble.detail }),
        el('button', { class: 'button secondary small', type: 'button', text: t('Try again'), onclick: () => (sounds.play('blip'), readOverview()) }),
      );
    }
    if (!overviewNow) {
      return el('div', { class: 'acc-list skeletons' }, el('div', { class: 'acc-list-title', text: t('Other accounts') }), ...[0, 1, 2, 3].map(() => el('div', { class: 'acc-row skeleton' })));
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

  return { build };
}
