// The settings hub's frame: sidebar, navigation, the dictation status line, the hub's copy of the
// settings and the status retry.
//
//   buildHub(container, {version, flowPages, dodad, bridge, flow, settings}) -> hub
//     hub.navigate(id)  shows a page (an id not among the sixteen shows "dictation")
//     hub.current()     the id of the page shown
//     hub.redraw()      draws the current page again
//   flowPages: {id: async (panel, ctx) => void}; dodad: {render(id, sections, ctx)}.
//   ctx, handed to each page renderer: status, navigate, redraw, refresh, setPrefs, hero, settings,
//   save(), bridge, flow, onLeave (a page may set it; it runs when the hub leaves the page).

import { CommandBridge, listenEvent } from '../engine.js';
import { FlowBridge, dictationKeyId, el, liveText, markText, t } from '../load.js';
import { brandMascot, decorLoop, hero } from './decor.js';
import { dictationKeyName, hubIcon } from './ui.js';

export const RETRY_TRIES = 60;
export const RETRY_EVERY_MS = 500;

export const flowPageRows = Object.freeze([
  ['dictation', 'mic', markText('Dictation')],
  ['notes', 'record', markText('Notetaker')],
  ['insights', 'chart', markText('Statistics')],
  ['dictionary', 'book', markText('Dictionary')],
  ['snippets', 'bolt', markText('Snippets')],
  ['styles', 'text', markText('Styles')],
  ['flowsettings', 'sliders', markText('Settings')],
]);

export const dodadPageRows = Object.freeze([
  ['general', 'gear', markText('General'), markText('Nubix, his sounds and how the island behaves.')],
  ['pills', 'grid', markText('Active pills'), markText('The pills shown in the island, their order and their colours.')],
  ['agents', 'terminal', markText('Agents'), markText('Claude Code, Codex and the other agents Nubix follows.')],
  ['accounts', 'people', markText('Accounts'), null],
  ['chat', 'chat', markText('Chat'), markText("The AI of the island's chat, with your own keys.")],
  ['voice', 'wave', 'OK Nubix', null],
  ['integrations', 'puzzle', markText('Integrations'), markText('Stripe, GitHub, Vercel, n8n, Notion and the rest.')],
  ['phone', 'phone', markText('iPhone and Android'), markText('Your agents and their approvals on your phone: the iPhone bridge and the Android link.')],
  ['shortcuts', 'keyboard', markText('Shortcuts'), markText('The keys that open the island and its actions.')],
]);

// Pages that draw themselves entirely; the others get a hero and their sections.
const SELF_DRAWN = new Set(['dictation', 'notes', 'insights', 'dictionary', 'snippets', 'styles', 'flowsettings', 'voice', 'accounts']);
export const pageIds = Object.freeze([...flowPageRows, ...dodadPageRows].map((row) => row[0]));
const isPage = (id) => typeof id === 'string' && pageIds.includes(id);

const platformFromAgent = () => (/windows/i.test(globalThis.navigator?.userAgent ?? '') ? 'windows' : 'linux');

export function defaultStatus() {
  return {
    prefs: {
      enabled: false,
      key: 'right_ctrl',
      edge: 'bottom',
      mic: '',
      keepDays: 30,
      cleanup: false,
      defaultStyle: 'natural',
      summaryEngine: 'claude',
      openAtLaunch: true,
      voice: false,
      voiceOutput: 'system',
      voiceGender: 'female',
    },
    models: { parakeet: { state: 'missing', fraction: 0, error: null }, downloadMb: 700 },
    keys: 'ok',
    hasClaudeKey: false,
    mics: [],
    platform: platformFromAgent(),
    autostarted: false,
  };
}

/** The status line's dot colour and text for a status. */
export function statusLine(status) {
  const prefs = status?.prefs ?? {};
  if (!prefs.enabled) return { colour: '#6b7079', text: t('Dictation is off') };
  const model = status?.models?.parakeet ?? {};
  if (model.state !== 'ready') {
    const downloading = model.state === 'downloading';
    return { colour: '#f7b32b', text: downloading ? t('Downloading the voice model…') : t('Download the voice model to dictate') };
  }
  if (status.keys !== 'ok' && status.keys !== 'wayland') return { colour: '#f7b32b', text: t("Use the pill's microphone to dictate") };
  const key = status.keys === 'wayland' ? 'Ctrl+Alt+V' : dictationKeyName(dictationKeyId(prefs), status.platform);
  return { colour: '#34d399', text: t('Ready · hold {0}', { 0: key }) };
}

export function buildHub(container, options) {
  const { version = '', flowPages = {}, dodad = null, bridge = CommandBridge, flow = FlowBridge, settings = {} } = options;
  const now = () => globalThis.performance.now();
  const log = (text) => bridge.log(text);
  const state = {
    status: defaultStatus(),
    statusRead: false,
    settings,
    current: null,
    renders: 0,
    onLeave: null,
  };
  const items = new Map();
  const panel = el('main', { class: 'hub-panel' });
  const dot = el('span', { class: 'hub-status-dot' });
  const statusText = el('span', { class: 'hub-status-text' });

  const drawStatusLine = () => {
    const { colour, text } = statusLine(state.status);
    dot.style.background = colour;
    statusText.textContent = text;
  };

  const ctx = {
    get status() {
      return state.status;
    },
    get settings() {
      return state.settings;
    },
    set settings(value) {
      state.settings = value;
    },
    bridge,
    flow,
    log,
    navigate: (id) => navigate(id),
    redraw: () => redraw(),
    async refresh() {
      const status = await flow.status();
      if (status) {
        state.status = status;
        state.statusRead = true;
        drawStatusLine();
      }
      return state.status;
    },
    setPrefs(change) {
      if (!state.statusRead) {
        log('hub: a dictation setting was not saved: the status is not read yet');
        redraw();
        return;
      }
      const prefs = structuredClone(state.status.prefs);
      change(prefs);
      state.status = { ...state.status, prefs };
      drawStatusLine();
      flow.setPrefs(prefs);
    },
    hero: (id, title, subtitle, actions = [], compact = false) => hero(id, title, subtitle, actions, compact),
    save() {
      return bridge.saveSettings(state.settings);
    },
    onLeave: null,
  };

  async function render(id) {
    if (SELF_DRAWN.has(id)) {
      const page = el('div', { class: 'hub-page', 'data-page': id });
      const draw = flowPages[id];
      if (draw) await draw(page, ctx);
      else page.append(ctx.hero(id, t(titleOf(id))));
      return page;
    }
    const row = dodadPageRows.find((r) => r[0] === id);
    const sections = el('div', { class: 'hub-sections' });
    const page = el('div', { class: 'hub-page', 'data-page': id }, ctx.hero(id, liveText(row[2]), row[3] ? liveText(row[3]) : null), sections);
    if (dodad) await dodad.render(id, sections, ctx);
    return page;
  }

  async function navigate(wanted) {
    const id = isPage(wanted) ? wanted : 'dictation';
    const leave = ctx.onLeave;
    ctx.onLeave = null;
    if (leave) {
      try {
        leave();
      } catch (e) {
        console.error('[bravik] leaving a page failed', e);
      }
    }
    state.current = id;
    for (const [itemId, item] of items) item.classList.toggle('on', itemId === id);
    state.renders += 1;
    const ticket = state.renders;
    let page;
    try {
      page = await render(id);
    } catch (e) {
      console.error('[bravik] page', id, 'failed', e);
      page = el('div', { class: 'hub-page', 'data-page': id });
    }
    if (ticket !== state.renders) return false;
    panel.replaceChildren(page);
    panel.scrollTop = 0;
    return true;
  }

  const redraw = () => navigate(state.current ?? 'dictation');

  async function retryStatus() {
    log('hub: dictation status not readable at start; trying again');
    const started = now();
    for (let i = 0; i < RETRY_TRIES; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, RETRY_EVERY_MS));
      const status = await flow.status();
      if (!status) continue;
      state.status = status;
      state.statusRead = true;
      drawStatusLine();
      redraw();
      log(`hub: dictation status read after ${Math.round(now() - started)} ms`);
      return;
    }
    log('hub: dictation status still not readable after 30 s; the sidebar may be wrong');
  }

  const sideItem = ([id, iconName, title]) => {
    const item = el('button', { class: 'hub-nav-item', type: 'button', 'data-page': id, onclick: () => navigate(id) }, hubIcon(iconName), el('span', {}, id === 'voice' ? title : liveText(title)));
    items.set(id, item);
    return item;
  };

  async function start() {
    // A page asked for while the frame is still being built is shown first, not lost.
    let askedEarly = null;
    let built = false;
    listenEvent('hub-page', (id) => {
      const wanted = id === 'settings' ? 'flowsettings' : id;
      if (!isPage(wanted)) return;
      if (built) navigate(wanted);
      else askedEarly = wanted;
    });
    globalThis.document.body.classList.add('hub-window');
    listenEvent('hub-visible', (visible) => decorLoop.setShown(visible === true));
    decorLoop.setShown((await flow.hubShown()) === true);
    const asked = await bridge.startPage();
    const status = await flow.status();
    if (status) {
      state.status = status;
      state.statusRead = true;
    }
    const sidebar = el(
      'nav',
      { class: 'hub-sidebar' },
      el('div', { class: 'hub-brand' }, brandMascot(), el('span', {}, 'Nubix')),
      el('div', { class: 'hub-group' }, 'Flow'),
      ...flowPageRows.map(sideItem),
      el('div', { class: 'hub-group' }, liveText('Dodad')),
      ...dodadPageRows.map(sideItem),
      el('div', { class: 'hub-spacer' }),
      el('div', { class: 'hub-status' }, dot, statusText),
      el('div', { class: 'hub-version' }, `Nubix ${version}`),
    );
    container.replaceChildren(sidebar, panel);
    drawStatusLine();
    built = true;
    const shown = navigate(askedEarly ?? (isPage(asked) ? asked : 'dictation'));
    listenEvent('flow-prefs', (prefs) => {
      if (!prefs || typeof prefs !== 'object') return;
      state.status = { ...state.status, prefs };
      state.statusRead = true;
      drawStatusLine();
    });
    listenEvent('speech-models', (models) => {
      if (!models || typeof models !== 'object') return;
      state.status = { ...state.status, models };
      drawStatusLine();
    });
    if (!status) retryStatus();
    await shown;
  }

  const hub = {
    navigate,
    redraw,
    current: () => state.current,
    drawStatusLine,
    ctx,
    ready: null,
  };
  hub.ready = start().then(() => hub);
  return hub;
}

function titleOf(id) {
  return [...flowPageRows, ...dodadPageRows].find((r) => r[0] === id)?.[2] ?? id;
}
