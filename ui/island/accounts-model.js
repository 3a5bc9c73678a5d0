// The accounts view's reading of the accounts panel's overview: window percentages and levels,
// which accounts are usable, the order of the other accounts, plan labels, renewal notes and the
// short time texts. No DOM here; the view (accounts.js) draws what these functions decide.

import { t } from '../load.js';

const finite = (value) => typeof value === 'number' && Number.isFinite(value);
const DAY_MS = 86_400_000;

/** A window's percentage: null when unread, 0 once expired, else rounded into 0..100. */
export function windowPercent(window) {
  if (!window || typeof window !== 'object' || !finite(window.usedPercentage)) return null;
  if (window.expired) return 0;
  return Math.max(0, Math.min(100, Math.round(window.usedPercentage)));
}

/** "red" from 90 %, "amber" from 70 %, else "". */
export function level(pct) {
  if (pct === null || pct === undefined) return '';
  if (pct >= 90) return 'red';
  if (pct >= 70) return 'amber';
  return '';
}

export const needsLogin = (account) => account?.authStatus === 'not_connected' || account?.authStatus === 'invalid';
export const isLimited = (account) => account?.capacityStatus === 'limited';
export const isUsable = (account) => Boolean(account?.enabled) && !needsLogin(account) && !isLimited(account);

export const weekPercent = (account) => windowPercent(account?.usage?.sevenDay);
export const sessionPercent = (account) => windowPercent(account?.usage?.fiveHour);

/** An instant (ISO text or ms) in ms, or null. */
export function instant(value) {
  if (finite(value)) return value;
  if (typeof value !== 'string' || value === '') return null;
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? ms : null;
}

/**
 * The short time of an instant: today "HH:MM"; otherwise the short weekday (without its period)
 * and the time, with "DD/MM" between them when the instant is more than 6 days away.
 */
export function timeText(at, nowMs, language) {
  const date = new Date(at);
  const time = new Intl.DateTimeFormat(language, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(date);
  const today = new Date(nowMs);
  if (date.toDateString() === today.toDateString()) return time;
  const weekday = new Intl.DateTimeFormat(language, { weekday: 'short' }).format(date).replace(/\./g, '');
  if (Math.abs(at - nowMs) > 6 * DAY_MS) {
    const day = new Intl.DateTimeFormat(language, { day: '2-digit', month: '2-digit' }).format(date);
    return `${weekday} ${day} ${time}`;
  }
  return `${weekday} ${time}`;
}

/** "plan {0}" around the panel's plan text, which stays as it is when it already reads "plano …". */
export function planLabel(account) {
  const text = account?.planView?.text;
  if (typeof text !== 'string' || text.trim() === '') return '';
  return /^plano/i.test(text) ? text : t('plan {0}', { 0: text });
}

/** "renews {0}" while the window runs and its reset lies ahead, else "". */
export function renewalNote(window, nowMs, language) {
  if (!window || window.expired) return '';
  const at = instant(window.resetsAt);
  if (at === null || at <= nowMs) return '';
  return t('renews {0}', { 0: timeText(at, nowMs, language) });
}

const isToday = (at, nowMs) => new Date(at).toDateString() === new Date(nowMs).toDateString();

/** The note under the now card's five-hour meter. */
export function sessionNote(window, nowMs, language) {
  if (windowPercent(window) === null) return t('not read yet');
  const at = instant(window.resetsAt);
  if (window.expired && at !== null) return t('renewed {0}', { 0: timeText(at, nowMs, language) });
  if (at !== null && at > nowMs) return isToday(at, nowMs) ? t('Renews at {0}', { 0: timeText(at, nowMs, language) }) : t('Renews {0}', { 0: timeText(at, nowMs, language) });
  return t('Free: the 5 h start at the first use');
}

/** The note under the now card's weekly meter. */
export function weekNote(window, nowMs, language) {
  if (windowPercent(window) === null) return t('not read yet');
  const at = instant(window.resetsAt);
  if (window.expired && at !== null) return t('renewed {0}', { 0: timeText(at, nowMs, language) });
  if (at !== null) return t('Renews {0}', { 0: timeText(at, nowMs, language) });
  return '';
}

/** 0 the suggested account, 1 usable, 2 at 90 % or more of the week, 3 limited, 4 needs a login. */
export function sortGroup(account, nextId) {
  if (nextId !== null && nextId !== undefined && account.id === nextId) return 0;
  if (needsLogin(account)) return 4;
  if (isLimited(account)) return 3;
  const week = weekPercent(account);
  if (week !== null && week >= 90) return 2;
  return 1;
}

/** The enabled accounts other than the chat's, in the order the view lists them. */
export function otherAccounts(overview) {
  const accounts = Array.isArray(overview?.accounts) ? overview.accounts.filter((a) => a && typeof a === 'object') : [];
  const chatId = overview?.chat?.chat?.id ?? null;
  const nextId = overview?.chat?.next?.id ?? null;
  const byWeek = (a) => weekPercent(a) ?? Infinity;
  return accounts
    .filter((a) => a.enabled && (chatId === null || a.id !== chatId))
    .map((a) => ({ account: a, group: sortGroup(a, nextId), week: byWeek(a), name: String(a.name ?? '') }))
    .sort((x, y) => x.group - y.group || x.week - y.week || x.name.localeCompare(y.name))
    .map((entry) => entry.account);
}

/** The chat's account as the overview lists it (fresher than chat.chat), or chat.chat itself. */
export function chatAccount(overview) {
  const chat = overview?.chat?.chat;
  if (!chat || typeof chat !== 'object') return null;
  const listed = Array.isArray(overview.accounts) ? overview.accounts.find((a) => a?.id === chat.id) : null;
  return listed ?? chat;
}

/** The reason of the switch hint, or null: "limit", "session" or "week", in that order. */
export function switchCause(chat, next) {
  if (!chat || !next) return null;
  if (isLimited(chat)) return 'limit';
  const session = sessionPercent(chat);
  if (session !== null && session >= 90) return 'session';
  const week = weekPercent(chat);
  if (week !== null && week >= 90) return 'week';
  return null;
}

/** Whole seconds to h:mm:ss. */
export function countdownText(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const pad = (n) => String(n).padStart(2, '0');
  return `${Math.floor(s / 3600)}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}

/** The countdown of the chat's five-hour window: {text, running} or null when hidden. */
export function sessionCountdown(chat, nowMs) {
  const window = chat?.usage?.fiveHour;
  if (!chat || windowPercent(window) === null) return null;
  const at = instant(window.resetsAt);
  if (!window.expired && at !== null && at > nowMs) return { text: countdownText((at - nowMs) / 1000), running: true };
  return { text: '5:00:00', running: false };
}
