// The overview's service cards: the status card every pill can show, and the data cards of the
// developer services. Service data comes from outside (APIs, webhooks): it reaches the page only as
// text and attribute values, and links open only through the shell's open commands.

import { el, markText, t } from '../load.js';
import { findPill, isSoon } from '../shortcuts.js';
import { renderPullRequestCard } from './pull-requests.js';

export const GREEN = '#22C55E';
export const RED = '#F4505E';
export const AMBER = '#F5A524';
export const GREY = '#6B7079';

/** The services' own web pages, opened by the card's "Open" buttons. */
export const SERVICE_PAGES = Object.freeze({
  integration_resend: 'https://resend.com/emails',
  integration_vercel: 'https://vercel.com/dashboard',
  integration_github: 'https://github.com/pulls',
  integration_stripe: 'https://dashboard.stripe.com/payments',
  integration_notion: 'https://www.notion.so/',
  integration_calcom: 'https://app.cal.com/bookings/upcoming',
  integration_whatsapp: 'https://web.whatsapp.com/',
});

const TEXTS = {
  integration: markText('Integration'),
  soon: markText('Coming soon'),
  hooksOn: markText('Hooks installed'),
  hooksOff: markText('Hooks not installed'),
  ready: markText('Ready · no setup needed'),
  connected: markText('Connected'),
  notConnected: markText('Not connected'),
  keyModel: markText('Key configured · {model}'),
  key: markText('Key configured'),
  noKey: markText('Key not configured'),
  loading: markText('Connected · loading…'),
  openVsCode: markText('Open Visual Studio Code'),
  openClaude: markText('Open Claude'),
  openName: markText('Open {name}'),
  refresh: markText('Refresh'),
  settings: markText('Settings…'),
  justNow: markText('just now'),
  minutes: markText('{n}m'),
  hours: markText('{n}h'),
  days: markText('{n}d'),
  deployments: markText('Deployments'),
  details: markText('Details'),
  deployment: markText('Deployment'),
  ready2: markText('Ready'),
  canceled: markText('Canceled'),
  error: markText('Error'),
  ago: markText('{time} ago'),
  emails: markText('Emails'),
  overview: markText('Overview'),
  totalStars: markText('Total stars'),
  repositories: markText('Repositories'),
  projects: markText('Projects'),
  myPRs: markText('My PRs'),
  toReview: markText('To review'),
  payments: markText('Payments'),
  payment: markText('Payment'),
  recent: markText('Recent'),
  untitled: markText('Untitled'),
  schedule: markText('Schedule'),
  noCalls: markText('No calls scheduled'),
  meeting: markText('Meeting'),
  workflow: markText('Workflow'),
  success: markText('Success'),
  failed: markText('Failed'),
  completed: markText('Completed successfully.'),
  noDetails: markText('No error details available.'),
  back: markText('Back'),
};

const N8N = 'integration_n8n';
const CLAUDE_CODE = 'integration_claude';
const CLAUDE_DESKTOP = 'agent_claude-desktop';
const NAMES_WITH_PAGES = {
  integration_resend: 'Resend',
  integration_vercel: 'Vercel',
  integration_github: 'GitHub',
  integration_stripe: 'Stripe',
  integration_notion: 'Notion',
  integration_calcom: 'Cal.com',
};

const list = (value) => (Array.isArray(value) ? value : []);
const text = (value) => (typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value));
const obj = (value) => (value && typeof value === 'object' && !Array.isArray(value) ? value : {});

/** "just now", "5m", "3h", "2d" for a past time (ISO text or epoch ms). */
export function ageText(time, now = Date.now()) {
  const at = typeof time === 'number' ? time : Date.parse(text(time));
  if (!Number.isFinite(at)) return '';
  const minutes = Math.floor(Math.max(0, now - at) / 60000);
  if (minutes < 1) return t(TEXTS.justNow);
  if (minutes < 60) return t(TEXTS.minutes, { n: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t(TEXTS.hours, { n: hours });
  return t(TEXTS.days, { n: Math.floor(hours / 24) });
}

/** 1,000 and more as "n.nk". */
export const shortCount = (n) => {
  const value = Number(n) || 0;
  return value >= 1000 ? `${(value / 1000).toFixed(1)}k` : String(value);
};

const money = (cents) => ((Number(cents) || 0) / 100).toFixed(2);

/** Whether the pill's integration holds data a data card can show. */
export function hasData(id, integration) {
  if (!integration || integration.error) return false;
  const data = obj(integration.data);
  switch (id) {
    case 'integration_vercel':
      return list(data.deployments).length > 0;
    case 'integration_resend':
      return list(data.emails).length > 0;
    case 'integration_notion':
      return list(data.pages).length > 0;
    case 'integration_github':
      return data.totalRepos !== undefined && data.totalRepos !== null ? true : Boolean(data.pulse);
    case 'integration_gitlab':
      return data.projects !== undefined && data.projects !== null;
    case 'integration_gitea':
      return data.totalRepos !== undefined && data.totalRepos !== null;
    case 'integration_stripe':
    case 'integration_calcom':
      return Boolean(integration.loaded);
    default:
      return false;
  }
}

const PR_PROVIDERS = new Set(['integration_github', 'integration_gitlab', 'integration_gitea']);

/** Which card the focused service pill shows: a name for the card table below. */
export function serviceCardKind(task, integration) {
  const id = task?.id;
  const data = obj(integration?.data);
  if (id === N8N) return task.steps?.length && (task.state === 'finished' || task.state === 'error') ? 'n8n' : 'status';
  if (id === 'integration_vercel' && hasData(id, integration)) return 'vercel';
  if (!hasData(id, integration)) return 'status';
  if (PR_PROVIDERS.has(id) && data.pulse && typeof data.pulse === 'object') return 'pulls';
  const byId = {
    integration_resend: 'resend',
    integration_github: 'github',
    integration_gitlab: 'gitlab',
    integration_gitea: 'gitea',
    integration_stripe: 'stripe',
    integration_notion: 'notion',
    integration_calcom: 'calcom',
  };
  return byId[id] ?? 'status';
}

// ---------------------------------------------------------------------------
// Status card.

/** {text, colour} of the status card's line. */
export function statusLine(task, integration, settings) {
  const pill = findPill(task?.id);
  const kind = pill?.connect?.kind;
  const configured = Boolean(integration?.configured);
  const yes = (on, a, b) => ({ text: on ? t(a) : t(b), colour: on ? GREEN : RED });
  if (isSoon(task?.id)) return { text: t(TEXTS.soon), colour: GREY };
  if (integration?.error) return { text: text(integration.error), colour: RED };
  if (kind === 'hooks') return yes(configured, TEXTS.hooksOn, TEXTS.hooksOff);
  if (kind === 'none') return { text: t(TEXTS.ready), colour: GREEN };
  if (kind === 'server') return yes(configured, TEXTS.connected, TEXTS.notConnected);
  if (pill?.category === 'ai') {
    if (!configured) return { text: t(TEXTS.noKey), colour: RED };
    if (task.id === 'ai_anthropic' && settings?.model) return { text: t(TEXTS.keyModel, { model: text(settings.model) }), colour: GREEN };
    return { text: t(TEXTS.key), colour: GREEN };
  }
  return yes(configured, TEXTS.loading, TEXTS.noKey);
}

const dot = (colour, size = 7) => el('span', { class: 'sdot', style: `width:${size}px;height:${size}px;background:${colour}` });

function cardHead(colour, title, subtitle, ...extra) {
  return el('div', { class: 'svc-head' }, dot(colour), el('b', { class: 'svc-title', text: title }), el('span', { class: 'svc-sub', text: subtitle }), ...extra);
}

/** ctx: {store, bridge, sounds, openPage(id), refreshHooks(), openHub()}. */
export function renderStatusCard(task, integration, ctx) {
  const pill = findPill(task.id);
  const name = task.id === CLAUDE_CODE ? (pill?.name ?? task.name) : task.name;
  const subtitle = pill?.subtitle ? t(pill.subtitle) : t(TEXTS.integration);
  const line = statusLine(task, integration, ctx.store.settings);
  const button = (label, action, primary = false) =>
    el('button', { class: `button ${primary ? 'primary' : 'secondary'} small`, type: 'button', onclick: action, text: label });
  const actions = [];
  if (task.id === CLAUDE_CODE) actions.push(button(t(TEXTS.openVsCode), () => ctx.bridge.openInVSCode(task.sessionCwd ?? null), true));
  else if (task.id === CLAUDE_DESKTOP) actions.push(button(t(TEXTS.openClaude), () => ctx.bridge.openClaudeDesktop(), true));
  else if (task.id === N8N) actions.push(button(t(TEXTS.openName, { name: 'n8n' }), () => ctx.bridge.openN8n(), true));
  else if (NAMES_WITH_PAGES[task.id]) actions.push(button(t(TEXTS.openName, { name: NAMES_WITH_PAGES[task.id] }), () => ctx.openPage(task.id), true));
  const kind = pill?.connect?.kind;
  if (pill && !isSoon(task.id) && kind !== 'none') {
    if (integration?.configured) {
      if (kind === 'hooks') actions.push(button(t(TEXTS.refresh), () => ctx.refreshHooks()));
      else if (pill.category !== 'ai') actions.push(button(t(TEXTS.refresh), () => ctx.bridge.refreshIntegration(task.id)));
    } else actions.push(button(t(TEXTS.settings), () => ctx.openHub()));
  }
  return el(
    'div',
    { class: 'svc status-card' },
    el('div', { class: 'svc-head' }, dot(task.color ?? GREY), el('b', { class: 'svc-title', text: name }), el('span', { class: 'svc-sub', text: subtitle })),
    el('div', { class: 'svc-status', style: `color:${line.colour}` }, dot(line.colour, 5), el('span', { text: line.text })),
    actions.length ? el('div', { class: 'actions' }, actions) : null,
  );
}

// ---------------------------------------------------------------------------
// Data cards.

function rowLine(colour, label, right, extra = {}) {
  return el('div', { class: `svc-row${extra.tinted ? ' tinted' : ''}` }, dot(colour, 6), el('span', { class: 'svc-label', text: label }), extra.middle ?? null, el('span', { class: 'svc-age', text: right }), extra.button ?? null);
}

function vercelCard(data, ui) {
  const rows = list(data.deployments).slice(0, 3).map((d, i) => {
    const deployment = obj(d);
    const colour = deployment.state === 'READY' ? GREEN : RED;
    const button = i === 0 ? el('button', { class: 'link', type: 'button', text: t(TEXTS.details), onclick: () => ui.openDetail() }) : null;
    return rowLine(colour, text(deployment.projectName), ageText(deployment.createdAt), { tinted: i === 0, button });
  });
  return el('div', { class: 'svc' }, cardHead('#7C5CFF', 'Vercel', t(TEXTS.deployments)), el('div', { class: 'svc-rows' }, rows));
}

function vercelDetail(data, ui) {
  const d = obj(list(data.deployments)[0]);
  const badge = d.state === 'READY' ? TEXTS.ready2 : d.state === 'CANCELED' ? TEXTS.canceled : TEXTS.error;
  const url = text(d.url);
  const link = url ? el('button', { class: 'link svc-url', type: 'button', text: url, onclick: () => ui.openUrl(/^https?:\/\//i.test(url) ? url : `https://${url}`) }) : null;
  return el(
    'div',
    { class: 'svc detail' },
    el('div', { class: 'svc-head' }, backButton(ui), dot(d.state === 'READY' ? GREEN : RED), el('b', { class: 'svc-title', text: text(d.projectName) || t(TEXTS.deployment) }), el('span', { class: 'svc-badge', text: t(badge) })),
    el('div', { class: 'svc-line', text: text(d.commitMessage) }),
    el('div', { class: 'svc-line dim', text: [text(d.branch), t(TEXTS.ago, { time: ageText(d.createdAt) })].filter(Boolean).join(' · ') }),
    link,
  );
}

const backButton = (ui) => el('button', { class: 'icon-button svc-back', type: 'button', title: t(TEXTS.back), text: '‹', onclick: () => ui.back() });

function resendCard(data) {
  const total = Number.isFinite(data.total) ? el('span', { class: 'svc-total pulse', text: String(data.total) }) : null;
  const rows = list(data.emails).slice(0, 3).map((e, i) => {
    const email = obj(e);
    const to = list(email.to)[0] ?? email.to;
    const who = text(Array.isArray(to) ? to[0] : to).split('@')[0] || '?';
    const colour = email.lastEvent === 'delivered' ? GREEN : AMBER;
    return rowLine(colour, who, ageText(email.createdAt), { middle: i === 0 ? el('span', { class: 'svc-subject', text: text(email.subject) }) : null });
  });
  return el('div', { class: 'svc' }, cardHead('#22C55E', 'Resend', t(TEXTS.emails), total), el('div', { class: 'svc-rows' }, rows));
}

const figure = (label, value) => el('div', { class: 'svc-figure' }, el('b', { text: String(value ?? 0) }), el('span', { text: label }));

function overviewCard(colour, title, figures) {
  return el('div', { class: 'svc' }, cardHead(colour, title, t(TEXTS.overview)), el('div', { class: 'svc-figures' }, figures));
}

function stripeCard(data) {
  const currency = (text(data.currency) || 'eur').toUpperCase();
  const rows = list(data.payments).map((p) => {
    const payment = obj(p);
    return rowLine(payment.status === 'succeeded' ? GREEN : RED, text(payment.description) || t(TEXTS.payment), ageText(payment.created ?? payment.createdAt), {
      middle: el('span', { class: 'svc-amount', text: `+${money(payment.amount)}` }),
    });
  });
  return el(
    'div',
    { class: 'svc' },
    cardHead('#0570DE', 'Stripe', t(TEXTS.payments), el('span', { class: 'svc-total', text: `${money(data.balance)} ${currency}` })),
    el('div', { class: 'svc-rows scroll' }, rows),
  );
}

function notionCard(data, ui) {
  const rows = list(data.pages).slice(0, 3).map((p) => {
    const page = obj(p);
    const row = el('div', { class: 'svc-row click' }, el('span', { class: 'svc-emoji', text: text(page.emoji) || '📄' }), el('span', { class: 'svc-label', text: text(page.title) || t(TEXTS.untitled) }), el('span', { class: 'svc-age', text: ageText(page.lastEditedAt) }));
    row.addEventListener('click', () => ui.openUrl(text(page.url)));
    return row;
  });
  return el('div', { class: 'svc' }, cardHead('#E8E8E8', 'Notion', t(TEXTS.recent)), el('div', { class: 'svc-rows' }, rows));
}

function calcomCard(data, language) {
  const bookings = list(data.bookings)
    .map(obj)
    .sort((a, b) => Date.parse(text(a.start)) - Date.parse(text(b.start)));
  const day = new Intl.DateTimeFormat(language, { day: '2-digit', month: '2-digit' });
  const time = new Intl.DateTimeFormat(language, { hour: '2-digit', minute: '2-digit' });
  const rows = bookings.slice(0, 3).map((b) => {
    const at = new Date(Date.parse(text(b.start)));
    const when = Number.isFinite(at.getTime()) ? `${day.format(at)} ${time.format(at)}` : '';
    return el('div', { class: 'svc-row' }, el('span', { class: 'svc-when', text: when }), el('span', { class: 'svc-label', text: text(b.title) || t(TEXTS.meeting) }));
  });
  const body = rows.length ? el('div', { class: 'svc-rows' }, rows) : el('div', { class: 'svc-empty', text: t(TEXTS.noCalls) });
  return el('div', { class: 'svc' }, cardHead('#C9956A', 'Cal.com', t(TEXTS.schedule)), body);
}

function n8nCard(task, ui) {
  const ok = task.state === 'finished';
  const colour = ok ? GREEN : RED;
  const button = el('button', { class: 'svc-flow', type: 'button', style: `--tint:${colour}`, onclick: () => ui.openDetail() }, dot(colour), el('span', { text: task.steps[0] || t(TEXTS.workflow) }));
  return el('div', { class: 'svc' }, cardHead('#F29B38', 'n8n', t(TEXTS.workflow)), button);
}

function n8nDetail(task, ui) {
  const ok = task.state === 'finished';
  const second = task.steps[1];
  return el(
    'div',
    { class: 'svc detail' },
    el('div', { class: 'svc-head' }, backButton(ui), dot(ok ? GREEN : RED), el('b', { class: 'svc-title', text: task.steps[0] || t(TEXTS.workflow) }), el('span', { class: 'svc-badge', text: t(ok ? TEXTS.success : TEXTS.failed) })),
    second ? el('pre', { class: 'svc-pre', text: text(second) }) : el('div', { class: 'svc-line dim', text: t(ok ? TEXTS.completed : TEXTS.noDetails) }),
  );
}

/**
 * The focused service pill's card. ui: {detail (flag), openDetail(), back(), openUrl(url),
 * language, store, bridge, ...status card ctx, pulls: pull-request card ctx}.
 */
export function renderServiceCard(task, integration, ui) {
  const kind = serviceCardKind(task, integration);
  const data = obj(integration?.data);
  switch (kind) {
    case 'n8n':
      return ui.detail ? n8nDetail(task, ui) : n8nCard(task, ui);
    case 'vercel':
      return ui.detail ? vercelDetail(data, ui) : vercelCard(data, ui);
    case 'pulls':
      return renderPullRequestCard(task, data, ui);
    case 'resend':
      return resendCard(data);
    case 'github':
      return overviewCard('#F4505E', 'GitHub', [figure(t(TEXTS.totalStars), shortCount(data.totalStars)), figure(t(TEXTS.repositories), data.totalRepos)]);
    case 'gitlab': {
      // The fetcher keeps the merge requests in the pulse, as the other code hosts do.
      const pulse = obj(data.pulse);
      return overviewCard('#FC6D26', 'GitLab', [figure(t(TEXTS.projects), data.projects), figure(t(TEXTS.myPRs), list(pulse.myPRs).length), figure(t(TEXTS.toReview), list(pulse.toReview).length)]);
    }
    case 'gitea':
      return overviewCard('#609926', 'Gitea', [figure(t(TEXTS.totalStars), shortCount(data.totalStars)), figure(t(TEXTS.repositories), data.totalRepos)]);
    case 'stripe':
      return stripeCard(data);
    case 'notion':
      return notionCard(data, ui);
    case 'calcom':
      return calcomCard(data, ui.language);
    default:
      return renderStatusCard(task, integration, ui);
  }
}

/** Whether the card shows a detail page (the "Open" arrow hides then). */
export const showsDetail = (task, integration, detail) => detail && ['n8n', 'vercel', 'pulls'].includes(serviceCardKind(task, integration));
