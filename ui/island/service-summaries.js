// Short records of the developer services' cards, for the paired phone and for the voice
// assistant's state summary: {id, title, headline, reason, items: [{label, detail}]}.

import { markText, t } from '../load.js';
import { ageText, shortCount } from './service-cards.js';

const TEXTS = {
  payments: markText('Payments'),
  payment: markText('Payment'),
  paymentFailed: markText('Payment failed'),
  totalStars: markText('Total stars'),
  overview: markText('Overview'),
  repositories: markText('Repositories'),
  deployments: markText('Deployments'),
  ready: markText('Ready'),
  failed: markText('Failed'),
  emails: markText('Emails'),
  delivered: markText('Delivered'),
  notDelivered: markText('Not delivered'),
  recent: markText('Recent'),
  untitled: markText('Untitled'),
  schedule: markText('Schedule'),
  noCalls: markText('No calls scheduled'),
  meeting: markText('Meeting'),
  workflow: markText('Workflow'),
  success: markText('Success'),
};

const MAX_ITEMS = 3;
const list = (value) => (Array.isArray(value) ? value : []);
const obj = (value) => (value && typeof value === 'object' && !Array.isArray(value) ? value : {});
const text = (value) => (typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value));
const money = (cents) => ((Number(cents) || 0) / 100).toFixed(2);
const two = (n) => String(n).padStart(2, '0');

/** A booking's start as "DD/MM HH:MM" in local time, or "" when it is not a time. */
export function bookingStart(start) {
  const at = new Date(Date.parse(text(start)));
  if (!Number.isFinite(at.getTime())) return '';
  return `${two(at.getDate())}/${two(at.getMonth() + 1)} ${two(at.getHours())}:${two(at.getMinutes())}`;
}

const joined = (...parts) => parts.filter(Boolean).join(' · ');

// One builder per service, in the order the records are sent. Each gets the service's data.
const SERVICES = [
  {
    id: 'integration_stripe',
    title: 'Stripe',
    build: (data, now) => ({
      headline: `${money(data.balance)} ${(text(data.currency) || 'eur').toUpperCase()}`,
      reason: t(TEXTS.payments),
      items: list(data.payments).map((p) => {
        const payment = obj(p);
        return {
          label: t(payment.status === 'succeeded' ? TEXTS.payment : TEXTS.paymentFailed),
          detail: joined(`+${money(payment.amount)}`, ageText(payment.created ?? payment.createdAt, now)),
        };
      }),
    }),
  },
  {
    id: 'integration_github',
    title: 'GitHub',
    build: (data) => ({
      headline: `${shortCount(data.totalStars)} ${t(TEXTS.totalStars)}`,
      reason: t(TEXTS.overview),
      items: [{ label: t(TEXTS.repositories), detail: String(Number(data.totalRepos) || 0) }],
    }),
  },
  {
    id: 'integration_vercel',
    title: 'Vercel',
    build: (data, now) => {
      const deployments = list(data.deployments).map(obj);
      const state = (d) => t(d.state === 'READY' ? TEXTS.ready : TEXTS.failed);
      return {
        headline: deployments.length ? state(deployments[0]) : '—',
        reason: t(TEXTS.deployments),
        items: deployments.map((d) => ({ label: text(d.projectName), detail: joined(state(d), ageText(d.createdAt, now)) })),
      };
    },
  },
  {
    id: 'integration_resend',
    title: 'Resend',
    build: (data, now) => {
      const emails = list(data.emails).map(obj);
      return {
        headline: String(Number.isFinite(data.total) ? data.total : emails.length),
        reason: t(TEXTS.emails),
        items: emails.map((e) => ({ label: t(e.lastEvent === 'delivered' ? TEXTS.delivered : TEXTS.notDelivered), detail: ageText(e.createdAt, now) })),
      };
    },
  },
  {
    id: 'integration_notion',
    title: 'Notion',
    build: (data, now) => {
      const pages = list(data.pages).map(obj);
      return {
        headline: String(pages.length),
        reason: t(TEXTS.recent),
        items: pages.map((p) => ({ label: text(p.title) || t(TEXTS.untitled), detail: ageText(p.lastEditedAt, now) })),
      };
    },
  },
  {
    id: 'integration_calcom',
    title: 'Cal.com',
    build: (data) => {
      const bookings = list(data.bookings)
        .map(obj)
        .sort((a, b) => Date.parse(text(a.start)) - Date.parse(text(b.start)));
      return {
        headline: bookings.length ? bookingStart(bookings[0].start) : t(TEXTS.noCalls),
        reason: t(TEXTS.schedule),
        items: bookings.map((b) => ({ label: text(b.title) || t(TEXTS.meeting), detail: bookingStart(b.start) })),
      };
    },
  },
];

const N8N = 'integration_n8n';

/**
 * The services' records: each configured service with data whose last fetch did not fail, then n8n when its
 * pill has finished or failed. store: {integrations, task(id)}; now: epoch ms for the ages.
 */
export function serviceSummaries(store, now = Date.now()) {
  const records = [];
  for (const service of SERVICES) {
    const integration = store.integrations?.[service.id];
    if (!integration?.configured || integration.error || !integration.loaded) continue;
    const { headline, reason, items } = service.build(obj(integration.data), now);
    records.push({ id: service.id, title: service.title, headline, reason, items: items.slice(0, MAX_ITEMS) });
  }
  const n8n = store.task?.(N8N);
  if (n8n && (n8n.state === 'finished' || n8n.state === 'error')) {
    const first = list(n8n.steps)[0];
    records.push({
      id: N8N,
      title: 'n8n',
      headline: t(n8n.state === 'finished' ? TEXTS.success : TEXTS.failed),
      reason: t(TEXTS.workflow),
      items: first ? [{ label: text(first), detail: '' }] : [],
    });
  }
  return records;
}
