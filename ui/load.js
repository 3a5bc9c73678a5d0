// Translation runtime: language choice, catalogue chunks, t / tPlural, texts that follow a
// language change, the element builder, a few formatting helpers, dictation-key names
// and the dictation command wrappers. No DOM at load time.

import { buildBridge, callSoft, callStrict, insideShell, SOFT, STRICT } from './engine.js';

export const languageList = Object.freeze([
  { code: 'en', name: 'English' },
  { code: 'zh-Hans', name: '简体中文' },
  { code: 'hi', name: 'हिन्दी' },
  { code: 'es', name: 'Español' },
  { code: 'ar', name: 'العربية' },
  { code: 'fr', name: 'Français' },
  { code: 'bn', name: 'বাংলা' },
  { code: 'pt-BR', name: 'Português (Brasil)' },
  { code: 'ru', name: 'Русский' },
  { code: 'id', name: 'Bahasa Indonesia' },
  { code: 'de', name: 'Deutsch' },
  { code: 'tr', name: 'Türkçe' },
]);

const codes = languageList.map((l) => l.code);
const byLowerCode = new Map(codes.map((c) => [c.toLowerCase(), c]));
const TRADITIONAL_CHINESE = ['zh-hant', 'zh-tw', 'zh-hk', 'zh-mo'];

export function pickLanguage(setting, systemLangs = []) {
  if (typeof setting === 'string' && codes.includes(setting)) return setting;
  for (const raw of systemLangs ?? []) {
    if (typeof raw !== 'string') continue;
    const tag = raw.toLowerCase().replaceAll('_', '-');
    const primary = tag.split('-')[0];
    if (!primary) continue;
    if (primary === 'zh') {
      // The native side skips traditional Chinese the same way; both must pick alike.
      if (TRADITIONAL_CHINESE.some((p) => tag.startsWith(p))) continue;
      return 'zh-Hans';
    }
    if (primary === 'pt') return 'pt-BR';
    const code = byLowerCode.get(primary);
    if (code && !code.includes('-')) return code;
  }
  return 'en';
}

export function systemLanguages() {
  const nav = globalThis.navigator;
  if (!nav) return [];
  const list = Array.isArray(nav.languages) ? [...nav.languages] : [];
  if (nav.language && !list.includes(nav.language)) list.push(nav.language);
  return list;
}

// ---------------------------------------------------------------------------
// Runtime state.

const catalogue = Object.create(null); // key -> { code -> translation }
const loaded = new Set();
const inFlight = new Map();
const changeListeners = new Set();
let current = 'en';
let waiting = null;

const importChunk = (code) => import(`./i18n/${code}.js`).then((m) => m.default);
let loadChunk = importChunk;

/** Replaces how a chunk is fetched (tests, development); returns the previous loader. */
export function setChunkLoader(loader) {
  const previous = loadChunk;
  loadChunk = loader;
  return previous;
}

/** Forgets every loaded chunk, the replaced loader included, and returns to English (tests). */
export function resetTranslations() {
  loadChunk = importChunk;
  for (const key of Object.keys(catalogue)) delete catalogue[key];
  loaded.clear();
  inFlight.clear();
  current = 'en';
  waiting = null;
}

export const currentLanguage = () => current;
export const isRightToLeft = (language = current) => language === 'ar';

function loadOne(code) {
  if (loaded.has(code)) return Promise.resolve();
  const running = inFlight.get(code);
  if (running) return running;
  let chunk;
  try {
    chunk = Promise.resolve(loadChunk(code));
  } catch (error) {
    chunk = Promise.reject(error);
  }
  const load = chunk.then(
      (record) => {
        for (const [key, entries] of Object.entries(record ?? {})) {
          catalogue[key] = Object.assign(catalogue[key] ?? Object.create(null), entries);
        }
        loaded.add(code);
        inFlight.delete(code);
      },
      (error) => {
        inFlight.delete(code);
        callSoft('log_line', { message: `i18n: chunk ${code} failed: ${error?.message ?? error}` });
        throw error;
      },
    );
  inFlight.set(code, load);
  return load;
}

export function ensureLanguage(code) {
  return Promise.all([loadOne('en'), loadOne(code)]).then(() => undefined);
}

function applyLanguage(code) {
  waiting = null;
  current = code;
  const root = globalThis.document?.documentElement;
  if (root) {
    root.lang = code;
    root.dataset.dir = isRightToLeft(code) ? 'rtl' : 'ltr';
  }
  for (const listener of [...changeListeners]) {
    try {
      listener(code);
    } catch (error) {
      console.error('[bravik] language listener failed', error);
    }
  }
}

export function setLanguage(code) {
  if (!codes.includes(code)) return false;
  if (code === current) {
    waiting = null;
    return false;
  }
  if (!loaded.has(code) || !loaded.has('en')) {
    waiting = code;
    ensureLanguage(code).then(
      () => {
        if (waiting === code) applyLanguage(code);
      },
      () => console.warn(`i18n: could not load ${code}, staying in ${current}`),
    );
    return false;
  }
  applyLanguage(code);
  return true;
}

export async function loadAndSetLanguage(code) {
  try {
    await ensureLanguage(code);
  } catch {
    console.warn(`i18n: could not load ${code}, staying in ${current}`);
    return false;
  }
  return setLanguage(code);
}

export function onLanguageChange(listener) {
  changeListeners.add(listener);
  return () => changeListeners.delete(listener);
}

// ---------------------------------------------------------------------------
// Translation.

const pluralRules = new Map();

function pluralCategory(code, count) {
  let rules = pluralRules.get(code);
  if (rules === undefined) {
    try {
      rules = new Intl.PluralRules(code);
    } catch {
      rules = null;
    }
    pluralRules.set(code, rules);
  }
  if (rules) {
    try {
      return rules.select(count);
    } catch {
      /* fall through to the plain rule */
    }
  }
  return count === 1 ? 'one' : 'other';
}

function pluralForm(record, code, count) {
  const form = record[pluralCategory(code, count)] ?? record.other ?? Object.values(record)[0];
  return typeof form === 'string' ? form : null;
}

function fill(text, values) {
  if (!values) return text;
  return text.replace(/\{([^{}]+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined ? String(values[name]) : whole,
  );
}

function entryFor(key, code) {
  const entries = catalogue[key];
  return entries ? entries[code] : undefined;
}

export function t(key, values) {
  if (current === 'en') return fill(key, values);
  const entry = entryFor(key, current);
  let text = key;
  if (typeof entry === 'string') text = entry;
  else if (entry && typeof entry === 'object') text = pluralForm(entry, current, Number(values?.count ?? 0)) ?? key;
  return fill(text, values);
}

export function tPlural(singular, pluralKey, count, values) {
  const all = { ...(values ?? {}), count };
  const entry = entryFor(pluralKey, current);
  let text = null;
  if (current !== 'en' && entry && typeof entry === 'object') text = pluralForm(entry, current, count);
  else if (current !== 'en' && typeof entry === 'string') text = entry;
  if (text === null) {
    const english = entryFor(pluralKey, 'en');
    if (english && typeof english === 'object') text = pluralForm(english, 'en', count);
  }
  if (text === null) text = count === 1 ? singular : pluralKey;
  return fill(text, all);
}

export const markText = (text) => text;

export class LiveText {
  constructor(key, values) {
    this.key = key;
    this.values = values;
  }

  toString() {
    return t(this.key, this.values);
  }
}

export const liveText = (key, values) => new LiveText(key, values);

export function liveRecord(keys) {
  const record = {};
  for (const [name, key] of Object.entries(keys)) {
    Object.defineProperty(record, name, { enumerable: true, get: () => t(key) });
  }
  return record;
}

// ---------------------------------------------------------------------------
// Live texts: nodes that are re-translated on a language change unless the page rewrote them.

const registry = [];
let registrations = 0;

function readShown(node, attribute) {
  return attribute === 'text' ? node.textContent : node.getAttribute(attribute);
}

function writeShown(node, attribute, text) {
  if (attribute === 'text') node.textContent = text;
  else node.setAttribute(attribute, text);
}

function register(node, attribute, live, written) {
  const Ref = globalThis.WeakRef;
  registry.push({ ref: Ref ? new Ref(node) : { deref: () => node }, attribute, live, written });
  registrations += 1;
  if (registrations % 500 === 0) {
    for (let i = registry.length - 1; i >= 0; i -= 1) if (!registry[i].ref.deref()) registry.splice(i, 1);
  }
}

/** How many live texts are registered (for checks). */
export const liveTextCount = () => registry.length;

onLanguageChange(() => {
  for (let i = registry.length - 1; i >= 0; i -= 1) {
    const entry = registry[i];
    const node = entry.ref.deref();
    if (!node || readShown(node, entry.attribute) !== entry.written) {
      registry.splice(i, 1);
      continue;
    }
    const text = entry.live.toString();
    if (text !== entry.written) {
      writeShown(node, entry.attribute, text);
      entry.written = text;
    }
  }
});

export function el(tag, attributes, ...children) {
  const node = globalThis.document.createElement(tag);
  for (const [name, value] of Object.entries(attributes ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (value instanceof LiveText) {
      const text = value.toString();
      const attribute = name === 'text' ? 'text' : name;
      writeShown(node, attribute, text);
      register(node, attribute, value, text);
    } else if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name.startsWith('on') && typeof value === 'function') node.addEventListener(name.slice(2).toLowerCase(), value);
    else if (name === 'style') node.setAttribute('style', value);
    else if (value === true) node.setAttribute(name, '');
    else node.setAttribute(name, String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    if (child instanceof LiveText) {
      const text = child.toString();
      const textNode = globalThis.document.createTextNode(text);
      node.appendChild(textNode);
      register(textNode, 'text', child, text);
    } else if (typeof child === 'string' || typeof child === 'number') {
      node.appendChild(globalThis.document.createTextNode(String(child)));
    } else {
      node.appendChild(child);
    }
  }
  return node;
}

export function clearKeepingHeight(element) {
  const shown = element.isConnected && element.getClientRects().length > 0;
  const height = shown ? element.getBoundingClientRect().height : 0;
  element.replaceChildren();
  if (!shown) return;
  const previous = element.style.minHeight;
  element.style.minHeight = `${height}px`;
  const frame = globalThis.requestAnimationFrame ?? ((fn) => setTimeout(fn, 16));
  frame(() => {
    element.style.minHeight = previous;
  });
}

const SVG = 'http://www.w3.org/2000/svg';

export function icon(pathData, size = 14, options = {}) {
  const doc = globalThis.document;
  const svg = doc.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  svg.setAttribute('aria-hidden', 'true');
  const path = doc.createElementNS(SVG, 'path');
  path.setAttribute('d', pathData);
  if (options.stroke) {
    path.setAttribute('fill', 'none');
    path.setAttribute('stroke', options.colour ?? 'currentColor');
    path.setAttribute('stroke-width', String(options.stroke));
    path.setAttribute('stroke-linecap', 'round');
    path.setAttribute('stroke-linejoin', 'round');
  } else {
    path.setAttribute('fill', options.fill ?? 'currentColor');
    if (options.evenOdd) path.setAttribute('fill-rule', 'evenodd');
  }
  svg.appendChild(path);
  return svg;
}

// ---------------------------------------------------------------------------
// Dates and small formats.

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export function weekdayShort(day) {
  const english = WEEKDAYS[((day % 7) + 7) % 7];
  if (current === 'en') return english;
  try {
    // 4 January 1970 was a Sunday.
    const date = new Date(Date.UTC(1970, 0, 4 + day));
    return new Intl.DateTimeFormat(current, { weekday: 'short', timeZone: 'UTC' }).format(date);
  } catch {
    return english;
  }
}

export function monthDay(month, day) {
  const english = `${MONTHS[((month % 12) + 12) % 12]} ${day}`;
  if (current === 'en') return english;
  try {
    const date = new Date(Date.UTC(2024, month, day));
    return new Intl.DateTimeFormat(current, { month: 'short', day: 'numeric', timeZone: 'UTC' }).format(date);
  } catch {
    return english;
  }
}

const PALETTE = ['#3B9EFF', '#34D399', '#A78BFA', '#F7B32B', '#F472B6', '#22D3EE'];

export function paletteColour(index) {
  const i = Number.isFinite(index) && index > 0 ? Math.floor(index) : 0;
  return PALETTE[i % PALETTE.length];
}

const two = (n) => String(n).padStart(2, '0');

export function formatDuration(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// ---------------------------------------------------------------------------
// Dictation keys, as Windows virtual-key codes (the native key watcher speaks them).

const MODIFIER_CODES = { ShiftLeft: 160, ShiftRight: 161, ControlLeft: 162, ControlRight: 163, AltLeft: 164, AltRight: 165, MetaLeft: 91, MetaRight: 92, OSLeft: 91, OSRight: 92 };
const OTHER_CODES = { Pause: 19, ScrollLock: 145, Insert: 45, ContextMenu: 93 };
for (let n = 1; n <= 24; n += 1) OTHER_CODES[`F${n}`] = 111 + n;

const MODIFIERS = new Set([160, 161, 162, 163, 164, 165, 91, 92]);
const ALLOWED = new Set([19, 145, 45, 93]);
for (let vk = 112; vk <= 135; vk += 1) ALLOWED.add(vk);
const NOT_ALONE = new Set([160, 162, 164, 91, 92]);

/** The virtual-key code of a key press: by its physical key when we know it, else its key code. */
export function dictationKeyCode(event) {
  return MODIFIER_CODES[event.code] ?? OTHER_CODES[event.code] ?? event.keyCode;
}

/** Null when the combination may be a dictation key, else the reason (translated). */
export function dictationComboProblem(vks) {
  if (vks.length > 3) return t('Up to 3 keys together.');
  if (vks.some((vk) => !MODIFIERS.has(vk) && !ALLOWED.has(vk))) {
    return t('This key types text or already has a job: pick F1 to F24, Pause, Insert, or Ctrl, Alt, Shift and Win.');
  }
  if (vks.length === 1 && NOT_ALONE.has(vks[0])) {
    return t('Alone, this key is part of everyday shortcuts: hold it with another one.');
  }
  return null;
}

export const dictationComboId = (vks) => `vk:${vks.join('+')}`;

export function parseDictationComboId(id) {
  if (typeof id !== 'string' || !id.startsWith('vk:')) return null;
  const parts = id.slice(3).split('+').map(Number);
  return parts.length && parts.every((n) => Number.isInteger(n) && n > 0) ? parts : null;
}

const SIDE_NAMES = { 160: ['Left {0}', 'Shift'], 161: ['Right {0}', 'Shift'], 162: ['Left {0}', 'Ctrl'], 163: ['Right {0}', 'Ctrl'], 164: ['Left {0}', 'Alt'], 165: ['Right {0}', 'Alt'] };
const PLAIN_NAMES = { 91: 'Win', 92: 'Win', 19: 'Pause', 145: 'Scroll Lock', 45: 'Insert', 93: 'Menu' };

function sideName(vk) {
  const [side, key] = SIDE_NAMES[vk];
  const keyName = key === 'Shift' ? t('Shift') : key === 'Ctrl' ? t('Ctrl') : t('Alt');
  return side === 'Left {0}' ? t('Left {0}', { 0: keyName }) : t('Right {0}', { 0: keyName });
}

export function dictationVkName(vk) {
  if (SIDE_NAMES[vk]) return sideName(vk);
  if (PLAIN_NAMES[vk]) return PLAIN_NAMES[vk];
  if (vk >= 112 && vk <= 135) return `F${vk - 111}`;
  return `#${vk}`;
}

export const dictationComboName = (vks) => vks.map(dictationVkName).join(' + ');

export function dictationKeyId(prefs) {
  const custom = prefs?.customKeys;
  if (Array.isArray(custom) && custom.length > 0) return dictationComboId(custom);
  return prefs?.key;
}

// ---------------------------------------------------------------------------
// Dictation, meeting-note, pill and voice commands.

export const flowRows = Object.freeze([
  ['status', 'flow_status', [], SOFT],
  ['hubShown', 'hub_shown', [], SOFT],
  ['setPrefs', 'flow_set_prefs', ['prefs'], SOFT],
  ['pauseKeys', 'flow_pause_keys', ['seconds'], STRICT],
  ['history', 'flow_history', [], SOFT],
  ['deleteEntry', 'flow_delete', ['id'], SOFT],
  ['clear', 'flow_clear', ['everything'], SOFT],
  ['stats', 'flow_stats', [], SOFT],
  ['words', 'flow_words', [], SOFT],
  ['setWords', 'flow_set_words', ['words'], SOFT],
  ['snippets', 'flow_snippets', [], SOFT],
  ['setSnippets', 'flow_set_snippets', ['snippets'], SOFT],
  ['styles', 'flow_styles', [], SOFT],
  ['setStyles', 'flow_set_styles', ['styles'], SOFT],
  ['runningApps', 'flow_running_apps', [], SOFT],
  ['copy', 'flow_copy', ['text'], SOFT],
  ['pasteAgain', 'flow_paste_again', [], SOFT],
  ['download', 'flow_models_download', [], SOFT],
  ['removeModels', 'flow_models_remove', [], SOFT],
  ['notes', 'notes_state', [], SOFT],
  ['startNote', 'notes_start', [], STRICT],
  ['stopNote', 'notes_stop', [], SOFT],
  ['renameNote', 'notes_rename', ['id', 'title'], SOFT],
  ['renameSpeaker', 'notes_rename_speaker', ['id', 'speaker', 'name'], SOFT],
  ['toggleTodo', 'notes_toggle_todo', ['id', 'todo'], SOFT],
  ['deleteNote', 'notes_delete', ['id'], SOFT],
  ['summarize', 'notes_summarize', ['id'], SOFT],
  ['retryNote', 'notes_retry', ['id'], SOFT],
  ['markdown', 'notes_markdown', ['id'], SOFT],
  ['exportNote', 'notes_export', ['id'], STRICT],
  ['pillState', 'pill_state', [], SOFT],
  ['pillHot', 'pill_hot', ['rects', 'capsule=null'], SOFT],
  ['pillHover', 'pill_hover', ['inside'], SOFT],
  ['pillAction', 'pill_action', ['action', 'id=null'], SOFT],
  ['voiceDone', 'voice_done', ['id', 'text=null'], SOFT],
  ['sayNative', 'voice_say_native', ['text', 'lang'], SOFT],
]);

// voice_done's text is never sent from a page: the row's second key only documents the shape.
const flowBridge = buildBridge(flowRows, { inside: insideShell, soft: callSoft, strict: callStrict });
export const FlowBridge = Object.freeze({ ...flowBridge, voiceDone: (id) => flowBridge.voiceDone(id, null) });
