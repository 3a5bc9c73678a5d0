// Plan usage: how much of the Claude and Codex five-hour and weekly limits is used. The header's
// plan pills, the plan card in the overview's left card, and the readers behind them: Claude's
// status line (kept across restarts in local storage), the accounts panel's overview, and Codex.

import { el, currentLanguage, markText, t } from '../load.js';
import { AccountsPanelApi, errorText } from '../shortcuts.js';

export const PLAN_STORAGE_KEY = 'bravik.claudePlanUsage';
export const OVERVIEW_EVERY_MS = 60_000;
export const CODEX_EVERY_MS = 60_000;
const MAX_AHEAD_S = 400 * 86400;
const FIVE_HOURS_MAX_MIN = 1440;

const TEXTS = {
  claudeTitle: markText('Claude plan usage'),
  codexTitle: markText('Codex plan usage'),
  claudePlan: markText('Claude plan'),
  codexPlan: markText('Codex plan'),
  waiting: markText('Waiting for a response from Claude Code'),
  asking: markText('Asking Codex…'),
  justNow: markText('just now'),
  minAgo: markText('{n} min ago'),
  hAgo: markText('{n} h ago'),
  fiveHours: markText('5 hours'),
  week: markText('Week'),
  accounts: markText('Accounts'),
  freeOf: markText('{free} of {total} free'),
  noAnswer: markText('Panel did not answer'),
  seeAll: markText('See all'),
  resets: markText('Resets'),
  available: markText('{n} available'),
  until: markText('until {date}'),
  resetting: markText('Resetting…'),
  inHours: markText('in {h} h {m}'),
  inMinutes: markText('in {m} min'),
};

const finite = (value) => typeof value === 'number' && Number.isFinite(value);

/** The record of a StatusLine's rate_limits, or null when neither window is usable. */
export function readRateLimits(limits, nowMs = Date.now()) {
  const windowOf = (raw) => {
    if (!raw || typeof raw !== 'object') return null;
    const pct = raw.used_percentage;
    const resets = raw.resets_at;
    if (!finite(pct) || !finite(resets) || pct < 0 || pct > 200) return null;
    if (resets <= 0 || resets > nowMs / 1000 + MAX_AHEAD_S) return null;
    return { usedPct: Math.min(100, pct), resetsAt: resets * 1000 };
  };
  const fiveHour = windowOf(limits?.five_hour);
  const sevenDay = windowOf(limits?.seven_day);
  if (!fiveHour && !sevenDay) return null;
  const record = { updatedAt: nowMs };
  if (fiveHour) record.fiveHour = fiveHour;
  if (sevenDay) record.sevenDay = sevenDay;
  return record;
}

/** The stored Claude record read back, or null when it is not a usable record. */
export function parseStoredPlan(text) {
  let record;
  try {
    record = JSON.parse(text ?? '');
  } catch {
    return null;
  }
  if (!record || typeof record !== 'object' || !finite(record.updatedAt)) return null;
  const valid = (w) => w && typeof w === 'object' && finite(w.usedPct) && w.usedPct >= 0 && w.usedPct <= 100 && finite(w.resetsAt);
  const out = { updatedAt: record.updatedAt };
  if (valid(record.fiveHour)) out.fiveHour = { usedPct: record.fiveHour.usedPct, resetsAt: record.fiveHour.resetsAt };
  if (valid(record.sevenDay)) out.sevenDay = { usedPct: record.sevenDay.usedPct, resetsAt: record.sevenDay.resetsAt };
  return out.fiveHour || out.sevenDay ? out : null;
}

/** The Codex record of a codex_plan_usage answer, or null without a window. */
export function readCodexUsage(answer, nowMs = Date.now()) {
  const limits = answer?.rateLimits;
  if (!limits || typeof limits !== 'object') return null;
  const record = { updatedAt: nowMs };
  for (const raw of [limits.primary, limits.secondary]) {
    if (!raw || !finite(raw.usedPercent) || !finite(raw.resetsAt)) continue;
    const window = { usedPct: Math.max(0, Math.min(100, raw.usedPercent)), resetsAt: raw.resetsAt * 1000 };
    const minutes = raw.windowDurationMins;
    if (Number.isInteger(minutes) && minutes <= FIVE_HOURS_MAX_MIN) record.fiveHour = window;
    else record.sevenDay = window;
  }
  if (!record.fiveHour && !record.sevenDay) return null;
  if (typeof limits.planType === 'string' && limits.planType !== '') record.planType = limits.planType;
  const credits = answer.rateLimitResetCredits;
  if (Number.isInteger(credits?.availableCount)) record.resetCredits = credits.availableCount;
  const expiries = (Array.isArray(credits?.credits) ? credits.credits : [])
    .filter((c) => c?.status === 'available' && finite(c.expiresAt))
    .map((c) => c.expiresAt * 1000);
  if (expiries.length) record.resetCreditExpiresAt = Math.min(...expiries);
  return record;
}

/** The chat account's usage from the accounts overview as a record, or null. */
export function chatUsageRecord(overview, nowMs = Date.now()) {
  const usage = overview?.chat?.chat?.usage;
  if (!usage || typeof usage !== 'object') return null;
  const windowOf = (raw) => {
    if (!raw || !finite(raw.usedPercentage)) return null;
    const pct = Math.max(0, Math.min(100, raw.usedPercentage));
    const at = Date.parse(typeof raw.resetsAt === 'string' ? raw.resetsAt : '');
    if (Number.isFinite(at)) return { usedPct: pct, resetsAt: at };
    return pct === 0 ? { usedPct: 0, resetsAt: 0 } : null;
  };
  const fiveHour = windowOf(usage.fiveHour);
  const sevenDay = windowOf(usage.sevenDay);
  if (!fiveHour && !sevenDay) return null;
  const captured = Date.parse(typeof usage.capturedAt === 'string' ? usage.capturedAt : '');
  const record = { updatedAt: Number.isFinite(captured) ? captured : nowMs };
  if (fiveHour) record.fiveHour = fiveHour;
  if (sevenDay) record.sevenDay = sevenDay;
  return record;
}

const passed = (window, nowMs) => window.resetsAt > 0 && window.resetsAt <= nowMs;
const windowPct = (window, nowMs) => (passed(window, nowMs) ? 0 : window.usedPct);

/** The larger window's percentage, a passed window counting 0; null without windows. */
export function effectivePercent(record, nowMs = Date.now()) {
  const windows = [record?.fiveHour, record?.sevenDay].filter(Boolean);
  if (!windows.length) return null;
  return Math.max(...windows.map((w) => windowPct(w, nowMs)));
}

export function usageColour(pct) {
  if (pct === null || pct === undefined) return '#6B7079';
  if (pct < 50) return '#22C55E';
  if (pct < 80) return '#F59E0B';
  return '#F4505E';
}

const sameWindows = (a, b) => JSON.stringify([a?.fiveHour, a?.sevenDay]) === JSON.stringify([b?.fiveHour, b?.sevenDay]);

/**
 * The accounts panel's overview, shared by the plan card and the accounts view: at most one read
 * at a time, at most once a minute unless forced; a failing read keeps the last answer.
 */
export function createOverviewReader({ api = AccountsPanelApi, log = () => {}, notify = () => {}, now = Date.now } = {}) {
  const reader = {
    data: null,
    error: null,
    lastAt: -Infinity,
    running: null,
    requests: 0,
    applied: 0,
    read(force = false) {
      if (reader.running) return reader.running;
      if (!force && now() - reader.lastAt < OVERVIEW_EVERY_MS) return Promise.resolve(reader.data);
      reader.lastAt = now();
      const request = ++reader.requests;
      reader.running = Promise.resolve()
        .then(() => api.overview())
        .then(
          (answer) => {
            if (request < reader.applied) return;
            reader.applied = request;
            reader.data = answer ?? null;
            reader.error = null;
          },
          (error) => {
            const text = errorText(error);
            if (text !== reader.error) log(`island: accounts panel: ${text}`);
            reader.error = text;
          },
        )
        .finally(() => {
          reader.running = null;
          notify();
        })
        .then(() => reader.data);
      return reader.running;
    },
  };
  return reader;
}

// ---------------------------------------------------------------------------

function ageText(updatedAt, nowMs) {
  const minutes = Math.floor(Math.max(0, nowMs - updatedAt) / 60000);
  if (minutes < 1) return t(TEXTS.justNow);
  if (minutes < 60) return t(TEXTS.minAgo, { n: minutes });
  return t(TEXTS.hAgo, { n: Math.floor(minutes / 60) });
}

function resetText(window, weekly, nowMs, language) {
  if (passed(window, nowMs)) return t(TEXTS.resetting);
  const left = window.resetsAt - nowMs;
  const at = new Date(window.resetsAt);
  if (weekly) {
    const day = new Intl.DateTimeFormat(language, { weekday: 'short' }).format(at);
    return `${day} ${at.getHours()}:${String(at.getMinutes()).padStart(2, '0')}`;
  }
  const minutes = Math.ceil(left / 60000);
  if (minutes >= 60) return t(TEXTS.inHours, { h: Math.floor(minutes / 60), m: minutes % 60 });
  return t(TEXTS.inMinutes, { m: minutes });
}

function windowRow(label, window, weekly, nowMs, language) {
  if (!window) return el('div', { class: 'plan-row' }, el('span', { class: 'plan-label', text: label }), el('span', { class: 'plan-none', text: '—' }));
  const pct = windowPct(window, nowMs);
  const colour = usageColour(pct);
  return el(
    'div',
    { class: 'plan-row' },
    el('span', { class: 'plan-label', text: label }),
    el('span', { class: 'plan-bar' }, el('span', { style: `width:${pct}%;background:${colour}` })),
    el('span', { class: 'plan-pct', text: `${Math.round(pct)}%` }),
    window.resetsAt > 0 ? el('span', { class: 'plan-reset', text: `↻ ${resetText(window, weekly, nowMs, language)}` }) : null,
  );
}

export function install(island) {
  const { store, bridge, controller, hooks } = island;
  const storage = globalThis.localStorage;
  const overview = createOverviewReader({ log: (text) => bridge.log(text), notify: () => store.notify() });
  island.accountsOverview = overview;
  let codexRunning = false;
  let codexShownBefore = false;

  // Start: the last stored Claude figures until new ones come.
  if (!store.planUsage) {
    try {
      store.planUsage = parseStoredPlan(storage?.getItem(PLAN_STORAGE_KEY));
    } catch {
      store.planUsage = null;
    }
  }

  hooks.planUsage = (limits) => {
    const record = readRateLimits(limits);
    if (!record) return;
    const changed = !sameWindows(record, store.planUsage);
    store.planUsage = record;
    if (changed) {
      try {
        storage?.setItem(PLAN_STORAGE_KEY, JSON.stringify(record));
      } catch (error) {
        bridge.log(`island: plan usage not stored: ${errorText(error)}`);
      }
    }
    if (changed || store.mode === 'expanded') store.notify();
  };

  async function readCodex(force = false) {
    if (codexRunning || store.paused) return;
    if (!force && store.codexPlanUsage && Date.now() - store.codexPlanUsage.updatedAt < CODEX_EVERY_MS) return;
    codexRunning = true;
    try {
      const record = readCodexUsage(await bridge.codexPlanUsage());
      if (record) store.codexPlanUsage = record;
    } finally {
      codexRunning = false;
      store.notify();
    }
  }

  const chatRecord = () => chatUsageRecord(overview.data);
  const claudeRecord = () => chatRecord() ?? store.planUsage;
  const recordOf = (codex) => (codex ? store.codexPlanUsage : claudeRecord());
  const claudeAllowed = () => Boolean(store.settings.showPlanInDodad && store.settings.planRelayInstalled);
  const codexAllowed = () => Boolean(store.settings.showCodexPlanInDodad);
  const cardAllowed = () => (store.planDetailIsCodex ? codexAllowed() : claudeAllowed());

  hooks.planColour = () => (store.showingPlanDetail ? usageColour(effectivePercent(recordOf(store.planDetailIsCodex))) : null);

  function toggle(codex) {
    island.sounds.play('blip');
    if (store.showingPlanDetail && store.planDetailIsCodex === codex) store.showingPlanDetail = false;
    else {
      store.showingPlanDetail = true;
      store.planDetailIsCodex = codex;
      if (codex) readCodex(true);
      else overview.read(true);
    }
    store.notify();
  }

  const pills = {
    claude: el('button', { class: 'plan-pill', type: 'button', title: t(TEXTS.claudeTitle), 'data-plan': 'claude', onclick: () => toggle(false) }),
    codex: el('button', { class: 'plan-pill', type: 'button', title: t(TEXTS.codexTitle), 'data-plan': 'codex', onclick: () => toggle(true) }),
  };
  let drawnPills = null;

  function renderPills() {
    const now = Date.now();
    const onOverview = store.view === 'overview';
    const expanded = store.mode === 'expanded';
    const shown = [];
    for (const [name, allowed, label, codex] of [['claude', claudeAllowed(), 'Claude', false], ['codex', codexAllowed(), 'Codex', true]]) {
      if (!onOverview || !allowed) continue;
      const pct = effectivePercent(recordOf(codex), now);
      const colour = usageColour(pct);
      const lit = store.showingPlanDetail && store.planDetailIsCodex === codex;
      const pill = pills[name];
      pill.replaceChildren(el('span', { class: 'sdot', style: `background:${colour}` }), `${label} ${pct === null ? '—' : `${Math.round(pct)}%`}`);
      pill.title = t(codex ? TEXTS.codexTitle : TEXTS.claudeTitle);
      pill.style.color = colour;
      pill.classList.toggle('on', lit);
      shown.push(pill);
    }
    const key = shown.map((p) => p.dataset.plan).join(',');
    if (key !== drawnPills) {
      controller.header.plans.replaceChildren(...shown);
      drawnPills = key;
    }
    if (expanded && shown.includes(pills.claude)) overview.read(false);
    const codexShown = expanded && shown.includes(pills.codex);
    if (codexShown && !codexShownBefore) readCodex(false);
    codexShownBefore = codexShown;
    // The card closes once the island folds or leaves the overview.
    if (store.showingPlanDetail && (!expanded || !onOverview)) store.showingPlanDetail = false;
  }

  const headerRender = controller.header.render.bind(controller.header);
  controller.header.render = () => {
    headerRender();
    renderPills();
  };

  function claudeCard(now, language) {
    const chat = overview.data?.chat?.chat;
    const fromChat = chatRecord();
    const record = fromChat ?? store.planUsage;
    const colour = usageColour(effectivePercent(record, now));
    const name = fromChat && typeof chat?.name === 'string' && chat.name ? chat.name : t(TEXTS.claudePlan);
    const head = el('div', { class: 'svc-head' }, el('span', { class: 'sdot', style: `background:${colour}` }), el('b', { class: 'svc-title', text: name }), el('span', { class: 'svc-sub', text: record ? ageText(record.updatedAt, now) : t(TEXTS.waiting) }));
    const accounts = Array.isArray(overview.data?.accounts) ? overview.data.accounts.filter((a) => a?.enabled && !a.duplicateOf) : null;
    let accountsText = '—';
    let tip = null;
    if (accounts && overview.data) {
      const free = accounts.filter((a) => a.authStatus === 'connected' && a.capacityStatus === 'available').length;
      accountsText = t(TEXTS.freeOf, { free, total: accounts.length });
    } else if (overview.error) {
      accountsText = t(TEXTS.noAnswer);
      tip = overview.error;
    }
    const seeAll = el('button', { class: 'link plan-all', type: 'button', text: t(TEXTS.seeAll), onclick: () => bridge.openSettingsWindow('accounts') });
    return el(
      'div',
      { class: 'svc plan-card' },
      head,
      windowRow(t(TEXTS.fiveHours), record?.fiveHour, false, now, language),
      windowRow(t(TEXTS.week), record?.sevenDay, true, now, language),
      el('div', { class: 'plan-row' }, el('span', { class: 'plan-label', text: t(TEXTS.accounts) }), el('span', { class: 'plan-accounts', title: tip, text: accountsText }), seeAll),
    );
  }

  function codexCard(now, language) {
    const record = store.codexPlanUsage;
    const colour = usageColour(effectivePercent(record, now));
    const sub = record ? [record.planType, ageText(record.updatedAt, now)].filter(Boolean).join(' · ') : t(TEXTS.asking);
    let resets = '—';
    if (record && Number.isInteger(record.resetCredits)) {
      resets = t(TEXTS.available, { n: record.resetCredits });
      if (record.resetCredits > 0 && finite(record.resetCreditExpiresAt)) {
        const date = new Intl.DateTimeFormat(language, { month: 'short', day: 'numeric' }).format(new Date(record.resetCreditExpiresAt));
        resets += ` · ${t(TEXTS.until, { date })}`;
      }
    }
    return el(
      'div',
      { class: 'svc plan-card' },
      el('div', { class: 'svc-head' }, el('span', { class: 'sdot', style: `background:${colour}` }), el('b', { class: 'svc-title', text: t(TEXTS.codexPlan) }), el('span', { class: 'svc-sub', text: sub })),
      record?.fiveHour ? windowRow(t(TEXTS.fiveHours), record.fiveHour, false, now, language) : null,
      windowRow(t(TEXTS.week), record?.sevenDay, true, now, language),
      el('div', { class: 'plan-row' }, el('span', { class: 'plan-label', text: t(TEXTS.resets) }), el('span', { class: 'plan-accounts', text: resets })),
    );
  }

  hooks.planCard = () => {
    if (!store.showingPlanDetail || !cardAllowed()) return null;
    const now = Date.now();
    const language = currentLanguage();
    const codex = store.planDetailIsCodex;
    const key = JSON.stringify([language, codex, recordOf(codex), codex ? null : [overview.data, overview.error], Math.floor(now / 30_000)]);
    return { key: `plan\n${key}`, make: () => (codex ? codexCard(now, language) : claudeCard(now, language)) };
  };

  island.plan = { readCodex, overview, toggle };
}
