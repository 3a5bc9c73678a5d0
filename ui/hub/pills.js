// The Active pills and Integrations pages: which pills the island shows (four at most besides the
// main tool), their colours, and the integrations' keys, which go only to the credential store.

import { el, t } from '../load.js';
import {
  availablePills, findPill, maxActivePills, normalizePills, pillCategories, pillColor, pillPalette, setMainPill, setPillColor, togglePill, workspacePills,
} from '../shortcuts-pills.js';
import { dot } from './agents.js';
import { errorText, hint, pageScope } from './pagekit.js';
import { whatsappAvailable, whatsappSection } from './whatsapp.js';
import { hubButton, hubCard, hubLabel, hubRow, hubSelect, hubSwitch } from './ui.js';

/** The credential store's name as the key texts show it. */
export const storeName = (platform) => (platform === 'windows' ? 'Windows Credential Manager' : 'Secret Service (GNOME Keyring, KWallet)');

// The integrations' fields: [secret name, label, secret?, example].
export const integrationFields = Object.freeze({
  integration_stripe: [['stripe-api-key', 'Secret key', true, 'sk_live_…']],
  integration_github: [['github-token', 'Token', true, 'ghp_…']],
  integration_gitlab: [['gitlab-url', 'Instance URL', false, 'https://gitlab.example.com'], ['gitlab-token', 'Token', true, 'glpat-…']],
  integration_gitea: [['gitea-url', 'Instance URL', false, 'https://gitea.example.com'], ['gitea-token', 'Token', true, '…']],
  integration_vercel: [['vercel-token', 'Token', true, '…']],
  integration_n8n: [['n8n-url', 'Instance URL', false, 'https://n8n.example.com'], ['n8n-api-key', 'API key', true, 'eyJ…']],
  integration_resend: [['resend-api-key', 'API key', true, 're_…']],
  integration_notion: [['notion-api-key', 'Integration token', true, 'ntn_…']],
  integration_calcom: [['calcom-api-key', 'API key', true, 'cal_live_…']],
  integration_spotify: [],
});
const FIELD_LABELS = { 'Secret key': () => t('Secret key'), Token: () => t('Token'), 'Instance URL': () => t('Instance URL'), 'API key': () => t('API key'), 'Integration token': () => t('Integration token') };
const INTEGRATION_HINTS = {
  integration_github: () => t('Classic token with the repo scope, or fine-grained with read access to Pull requests, Commit statuses and Actions.'),
  integration_gitlab: () => t('Personal access token with read_api and read_user scopes.'),
};

// The pill views of the hub, redrawn together when the selection changes on any page.
const pillViews = new Set();
function redrawPillViews() {
  for (const view of [...pillViews]) {
    if (view.box.isConnected) view.draw();
    else pillViews.delete(view);
  }
}

function selection(ctx) {
  return normalizePills(ctx.settings);
}

function saveSelection(ctx, change) {
  ctx.settings = { ...ctx.settings, ...change };
  redrawPillViews();
  return ctx.save();
}

/** The count line: used of max slots, marked full at max. */
function countLine(ctx) {
  const used = selection(ctx).activeIntegrations.length;
  return el('p', { class: `hub-count${used >= maxActivePills ? ' full' : ''}`, 'data-role': 'slots' },
    t("{used}/{max} slots in use — the main tool doesn't take one.", { used, max: maxActivePills }));
}

function pillSwitch(ctx, id) {
  const { activeIntegrations } = selection(ctx);
  const on = activeIntegrations.includes(id);
  const button = hubSwitch(on, () => {
    const next = togglePill(selection(ctx), id);
    if (!next) {
      redrawPillViews();
      return;
    }
    saveSelection(ctx, { activeIntegrations: next });
  });
  button.dataset.pill = id;
  if (!on && activeIntegrations.length >= maxActivePills) button.disabled = true;
  return button;
}

// ---- colour palette: one open at a time
let openPalette = null;
function closePalette() {
  openPalette?.();
  openPalette = null;
}

function colourDot(ctx, pill) {
  const colour = pillColor(pill.id, pill.color, ctx.settings.pillColors);
  const button = el('button', { class: 'hub-colour-dot', type: 'button', title: t('Color'), 'aria-label': t('Color'), style: `background:${colour}`, 'data-colour-of': pill.id });
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    closePalette();
    const overridden = Boolean(ctx.settings.pillColors?.[pill.id]);
    const choose = (hex) => {
      closePalette();
      saveSelection(ctx, { pillColors: setPillColor(ctx.settings.pillColors, pill.id, hex, pill.color) });
    };
    const palette = el('div', { class: 'hub-palette', role: 'listbox' },
      ...pillPalette.map((hex) => el('button', { type: 'button', class: `hub-swatch${hex === colour ? ' on' : ''}`, style: `background:${hex}`, 'data-hex': hex, onclick: () => choose(hex) })),
      overridden ? hubButton(t('Default'), () => choose(pill.color), 'plain', true) : null);
    const doc = globalThis.document;
    doc.body.append(palette);
    const r = button.getBoundingClientRect();
    const w = palette.offsetWidth;
    const h = palette.offsetHeight;
    const x = Math.max(8, Math.min(r.left, globalThis.innerWidth - w - 8));
    const y = Math.max(8, Math.min(r.bottom + 6, globalThis.innerHeight - h - 8));
    palette.style.left = `${x}px`;
    palette.style.top = `${y}px`;
    const outside = (e) => {
      if (!palette.contains(e.target)) closePalette();
    };
    const key = (e) => {
      if (e.key === 'Escape') closePalette();
    };
    doc.addEventListener('pointerdown', outside, true);
    doc.addEventListener('keydown', key, true);
    globalThis.addEventListener('resize', closePalette);
    openPalette = () => {
      palette.remove();
      doc.removeEventListener('pointerdown', outside, true);
      doc.removeEventListener('keydown', key, true);
      globalThis.removeEventListener('resize', closePalette);
    };
  });
  return button;
}

/** Whether a pill's connection is missing, as its state text, or null. */
function pillState(pill, ctx, data) {
  if (pill.support === 'soon') return t('Coming soon');
  const connect = pill.connect ?? {};
  if (connect.kind === 'hooks' && data.agentHooksStatus && data.agentHooksStatus[pill.id] === false) return t('Hooks not installed');
  if (connect.kind === 'key' && data.keys?.[connect.secret] === false) return t('Key not configured');
  if (connect.kind === 'server' && !String(ctx.settings[connect.field] ?? '').trim()) return t('Not connected');
  return null;
}

export async function renderPills(box, ctx, data) {
  closePalette();
  // The chat providers' keys are read here; the integrations' come with the page data.
  data.keys = { ...data.keys, 'anthropic-api-key': data.anthropicKey };
  for (const name of ['google-api-key', 'openai-api-key']) data.keys[name] = await ctx.bridge.secretPresent(name);
  const view = { box, draw: null };
  view.draw = () => {
    const { mainPill } = selection(ctx);
    const main = hubSelect(workspacePills().map((p) => [p.id, p.name]), mainPill, (id) => {
      const next = setMainPill(selection(ctx), id);
      if (next) saveSelection(ctx, next);
    });
    main.dataset.setting = 'mainPill';
    const groups = pillCategories.filter((c) => c.id !== 'service').map((category) => {
      const pills = availablePills().filter((p) => p.category === category.id);
      if (!pills.length) return null;
      return el('div', { class: 'hub-pill-group' }, hubLabel(t(category.title)), hubCard(...pills.map((pill) => {
        const state = pill.id === mainPill ? null : pillState(pill, ctx, data);
        const controls = pill.id === mainPill ? [el('span', { class: 'hub-tag' }, t('Main'))] : [state ? el('span', { class: 'hub-note' }, state) : null, pill.support === 'soon' ? null : pillSwitch(ctx, pill.id)];
        return el('div', { class: 'hub-row hub-pill-row', 'data-pill-row': pill.id }, colourDot(ctx, pill), el('div', { class: 'hub-row-text' }, pill.name), el('div', { class: 'hub-row-controls' }, ...controls));
      })));
    });
    box.replaceChildren(
      hubLabel(t('Active pills')),
      hint(t('Choose the tools you use. Nubix only shows what you declare here.')),
      countLine(ctx),
      hubCard(hubRow(t('Main tool'), null, main)),
      ...groups.filter(Boolean),
    );
  };
  pillViews.add(view);
  view.draw();
}

export async function renderIntegrations(box, ctx, data) {
  const scope = pageScope(ctx);
  closePalette();
  const store = storeName(ctx.status?.platform);
  const present = { ...data.keys };
  const spotify = findPill('integration_spotify') ? await ctx.bridge.spotifyInstalled() : null;
  const view = { box, draw: null };
  const fieldRow = (name, label, secret, example) => {
    const input = el('input', { class: 'hub-field', type: secret ? 'password' : 'text', autocomplete: 'off', 'data-secret': name });
    const status = el('span', {});
    const show = (colour) => {
      input.placeholder = present[name] ? `${secret ? '••••••••  ' : ''}${t('(stored)')}` : example;
      status.replaceChildren(dot(colour ?? (present[name] ? 'green' : 'red')));
    };
    const save = async () => {
      const value = input.value.trim();
      try {
        if (value) await ctx.bridge.secretSet(name, value);
        else await ctx.bridge.secretClear(name);
        present[name] = Boolean(value);
        input.value = '';
        show();
      } catch (e) {
        show('amber');
        status.title = errorText(e);
      }
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') save();
    });
    show();
    const saveButton = hubButton(t('Save'), save, 'plain', true);
    return el('div', { class: 'hub-inline hub-integration-field' }, el('span', { class: 'hub-field-label' }, FIELD_LABELS[label]()), input, saveButton, status);
  };
  view.draw = () => {
    const { activeIntegrations } = selection(ctx);
    const rows = availablePills().filter((p) => p.category === 'service' && integrationFields[p.id]).map((pill) => {
      const fields = integrationFields[pill.id].map((f) => fieldRow(...f));
      const note = pill.id === 'integration_spotify' && spotify === false ? el('span', { class: 'hub-note' }, t('Not installed')) : null;
      return hubCard(
        el('div', { class: 'hub-row hub-pill-row', 'data-pill-row': pill.id }, pillSwitch(ctx, pill.id), colourDot(ctx, pill), el('div', { class: 'hub-row-text hub-row-title' }, pill.name), note),
        INTEGRATION_HINTS[pill.id] ? hint(INTEGRATION_HINTS[pill.id]()) : null,
        ...fields,
      );
    });
    box.replaceChildren(
      hubLabel(t('Integrations')),
      hint(t('Pick up to {max} pills to show next to Nubix — {used}/{max} in use. Keys are stored in the {store}, never on disk.', { max: maxActivePills, used: activeIntegrations.length, store })),
      ...rows,
    );
  };
  pillViews.add(view);
  view.draw();
  if (whatsappAvailable()) {
    box.after(whatsappSection(ctx, scope, (next) => saveSelection(ctx, { activeIntegrations: next })));
  }
}
