// Chat providers and their server addresses, the accounts-panel client, the WhatsApp view texts,
// the global shortcuts with their accelerator grammar and key capture, and the island's Ctrl keys.

import { callStrict } from './engine.js';
import { liveText, markText, t } from './load.js';

// ---------------------------------------------------------------------------
// Chat providers.

export const chatProviders = Object.freeze([
  { id: 'anthropic', name: 'Anthropic', accent: '#E07950', secret: 'anthropic-api-key', urlField: null, defaultModel: 'claude-opus-5', prefer: 'opus' },
  { id: 'google', name: 'Google', accent: '#4285F4', secret: 'google-api-key', urlField: null, defaultModel: 'gemini-2.0-flash', prefer: 'flash' },
  { id: 'openai', name: 'OpenAI', accent: '#10A37F', secret: 'openai-api-key', urlField: null, defaultModel: 'gpt-4o', prefer: 'mini' },
  { id: 'openrouter', name: 'OpenRouter', accent: '#6467F2', secret: 'openrouter-api-key', urlField: null, defaultModel: 'openrouter/auto', prefer: null },
  { id: 'ollama', name: 'Ollama', accent: '#FACC15', secret: null, urlField: 'ollamaUrl', defaultModel: null, prefer: null },
  { id: 'lmstudio', name: 'LM Studio', accent: '#A3E635', secret: null, urlField: 'lmstudioUrl', defaultModel: null, prefer: null },
  { id: 'custom', name: liveText('Custom server'), accent: '#C0C4CC', secret: null, urlField: 'customUrl', defaultModel: null, prefer: null },
].map((row) => Object.freeze(row)));

/** Secret name of the key a local or custom server may need (set with local_set_key only). */
export const localServerKeySecret = 'openai-compatible-key';

export const providerById = (id) => chatProviders.find((row) => row.id === id) ?? chatProviders[0];

export function chatModel(settings) {
  const row = providerById(settings?.chatProvider);
  if (row.id === 'anthropic') return settings?.model || row.defaultModel;
  return settings?.chatModels?.[row.id] || row.defaultModel;
}

export function withChatModel(settings, provider, model) {
  if (provider === 'anthropic') return { ...settings, model };
  return { ...settings, chatModels: { ...(settings?.chatModels ?? {}), [provider]: model } };
}

export function visibleProviders(settings) {
  return chatProviders.filter(
    (row) => !row.urlField || (settings?.[row.urlField] ?? '').trim() !== '' || settings?.chatProvider === row.id,
  );
}

export function pickModel(row, models, current) {
  if (!Array.isArray(models) || models.length === 0) return null;
  if (current && models.includes(current)) return current;
  if (row?.prefer) {
    const preferred = models.find((m) => m.includes(row.prefer));
    if (preferred) return preferred;
  }
  if (row?.defaultModel && models.includes(row.defaultModel)) return row.defaultModel;
  return models[0];
}

const LOOPBACK_NAMES = new Set(['localhost', '0.0.0.0', '::1', '::', '::ffff:127.0.0.1', '::ffff:7f00:1']);

export function isLoopbackHost(host) {
  const name = String(host ?? '').replace(/^\[/, '').replace(/\]$/, '').toLowerCase();
  if (LOOPBACK_NAMES.has(name) || name.endsWith('.localhost')) return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(name);
}

export function classifyServerUrl(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return 'local';
  let url;
  try {
    url = new URL(trimmed.includes('://') ? trimmed : `http://${trimmed}`);
  } catch {
    return 'invalid';
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return 'invalid';
  if (!url.hostname || url.username || url.password) return 'invalid';
  if (isLoopbackHost(url.hostname)) return 'local';
  return url.protocol === 'https:' ? 'remote' : 'remote-http';
}

// ---------------------------------------------------------------------------
// Accounts panel, reached through the native accounts_api command.

function panel(method, path, body = null) {
  return callStrict('accounts_api', { method, path, body });
}

const enc = encodeURIComponent;

export const AccountsPanelApi = Object.freeze({
  overview: () => panel('GET', '/api/overview'),
  wait: (since) => panel('GET', `/api/overview/wait?since=${enc(since)}`),
  verify: (id) => panel('POST', `/api/accounts/${enc(id)}/verify`),
  switchChat: (id) => panel('POST', '/api/chat/switch', { accountId: id, reason: 'manual' }),
  limit: (id, resetTime) => panel('POST', `/api/accounts/${enc(id)}/limit`, { resetTime }),
  connect: (id) => panel('POST', `/api/accounts/${enc(id)}/connect`),
  test: (id) => panel('POST', `/api/accounts/${enc(id)}/test`),
  retest: (id) => panel('POST', `/api/accounts/${enc(id)}/retest`),
  refreshUsage: () => panel('POST', '/api/usage/refresh', { confirmHeld: true }),
  usageReading: () => panel('GET', '/api/usage/reading'),
  refreshOne: (id) => panel('POST', `/api/accounts/${enc(id)}/usage`),
  open: (id) => panel('POST', `/api/accounts/${enc(id)}/open`),
  logout: (id) => panel('POST', `/api/accounts/${enc(id)}/logout`),
  update: (id, changes) => panel('PATCH', `/api/accounts/${enc(id)}`, changes),
  remove: (id, deleteFiles) => panel('DELETE', `/api/accounts/${enc(id)}${deleteFiles ? '?deleteFiles=1' : ''}`),
  suggestion: () => panel('GET', '/api/accounts/suggestion'),
  add: (name, dir, connect) => panel('POST', '/api/accounts', { name, dir, connect }),
  profiles: () => panel('GET', '/api/profiles/discover'),
  importProfiles: (dirNames) => panel('POST', '/api/profiles/import', { dirNames }),
});

/** Runs task one pass at a time; a start during a pass asks for one more pass after it. */
export function singleFlight(task) {
  const state = { running: false, again: false, done: null };
  const run = async () => {
    let result;
    let failure;
    let failed;
    do {
      state.again = false;
      try {
        result = await task();
        failed = false;
      } catch (error) {
        failure = error;
        failed = true;
      }
    } while (state.again);
    if (failed) throw failure;
    return result;
  };
  return {
    get running() {
      return state.running;
    },
    start() {
      if (state.running) {
        state.again = true;
        return { queued: true, done: state.done };
      }
      state.running = true;
      state.done = run().finally(() => {
        state.running = false;
      });
      return { queued: false, done: state.done };
    },
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function refreshAllUsage({ onWaiting, maxMs = 10 * 60 * 1000, pauseMs = 2000, api = AccountsPanelApi, now = Date.now } = {}) {
  const started = now();
  const since = started - 1000;
  const first = await api.refreshUsage();
  const waiting = first?.waiting ?? 0;
  let reading;
  let last = first;
  if (waiting > 0) reading = true;
  else {
    last = await api.usageReading();
    reading = Boolean(last?.running);
  }
  if (reading) onWaiting?.(first);
  while (reading && now() - started < maxMs) {
    await sleep(pauseMs);
    last = await api.usageReading();
    reading = Boolean(last?.running);
  }
  const accounts = last?.accounts ?? first?.accounts ?? [];
  const failed = accounts
    .filter((a) => a?.enabled && a.usageProblem && !(Number(a.usageProblem.at) < since))
    .map((a) => ({ name: a.name, text: a.usageProblem.text }));
  return { read: first?.read, waiting, failed, stillReading: reading };
}

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

const PANEL_ADVICE = {
  off: markText('The accounts are kept by the bridge, and no bridge is set up on this computer. The rest of Nubix works without it.'),
  starting: markText('The bridge is starting. The accounts show up here in a moment.'),
  blocked: markText("The bridge can't start. Its state is on the iPhone and Android page."),
  running: markText('The bridge is running, but its accounts panel did not answer. Try again in a moment.'),
  unknown: markText('Try again in a moment.'),
};
const PANEL_STATES = { off: 'off', starting: 'starting', waiting: 'starting', blocked: 'blocked', running: 'running', adopted: 'running' };

/**
 * What a user reads when the accounts panel did not answer, in the interface language: what
 * happened and what to do, from the bridge's state (the bridge_status answer, or null when it could
 * not be read), and the technical detail second: the panel's address with the transport's own
 * words when the error names them, else the error as it came.
 */
export function panelTrouble(error, bridge) {
  const text = errorText(error ?? '');
  const kind = PANEL_STATES[bridge?.state] ?? 'unknown';
  const address = /(127\.0\.0\.1:\d+)[^(（]*[(（](.+)[)）]/su.exec(text);
  return { kind, advice: t(PANEL_ADVICE[kind]), detail: address ? `${address[1]} · ${address[2]}` : text };
}

// ---------------------------------------------------------------------------
// WhatsApp view.

export const whatsappPillId = 'integration_whatsapp';
export const whatsappColour = '#25D366';
export const gatewayDefaults = Object.freeze({ gowa: 'http://127.0.0.1:3000', openwa: 'http://127.0.0.1:2785', webhookPort: 47823 });

export const whatsappInitialView = () => ({
  on: false,
  link: { state: 'off' },
  conversations: [],
  unread: 0,
  sending: false,
  sendError: null,
  down: false,
});

export function initials(name) {
  const parts = String(name ?? '')
    .split(/[\s-]+/)
    .filter((part) => /^\p{L}/u.test(part))
    .slice(0, 2);
  if (parts.length === 0) return '#';
  return parts.map((part) => [...part][0].toUpperCase()).join('');
}

const minutesSeconds = (seconds) => {
  const total = Math.max(0, Math.floor(seconds));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
};

/** message.media is {kind, seconds?, name?}: kind none, image, video, audio, voice, document, sticker, location, contact, other. */
export function mediaSummary(message) {
  const text = message?.text ?? '';
  const media = message?.media ?? { kind: 'none' };
  switch (media.kind ?? 'none') {
    case 'none':
      return { label: null, value: text };
    case 'image':
      return { label: markText('Photo'), value: text };
    case 'video':
      return { label: markText('Video'), value: text };
    case 'audio':
    case 'voice':
      return { label: markText('Voice message'), value: Number.isFinite(media.seconds) ? minutesSeconds(media.seconds) : '' };
    case 'document':
      return { label: markText('Document'), value: media.name || text };
    case 'sticker':
      return { label: markText('Sticker'), value: '' };
    case 'location':
      return { label: markText('Location'), value: '' };
    case 'contact':
      return { label: markText('Contact'), value: '' };
    default:
      return { label: markText('Message'), value: text };
  }
}

export function previewLine(message, inGroup) {
  const { label, value } = mediaSummary(message);
  const shownLabel = label ? t(label) : '';
  let line;
  if (shownLabel && value) line = `${shownLabel} · ${value}`;
  else line = shownLabel || value || '';
  line = line.replace(/\r?\n/g, ' ');
  if (message?.fromMe) return `${t('You')}: ${line}`;
  if (inGroup && message?.senderName) return `${message.senderName}: ${line}`;
  return line;
}

export function relativeTime(time, now = Date.now()) {
  const seconds = Math.max(0, (now - time) / 1000);
  if (seconds < 60) return t('now');
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h`;
  return `${Math.floor(seconds / 86400)}d`;
}

const LINK_TEXTS = {
  off: markText('Turned off in Settings'),
  badUrl: markText('The gateway URL isn’t valid (http://…)'),
  connecting: markText('Connecting to the gateway…'),
  needsQr: markText('Scan the QR code in Settings'),
  connected: markText('Connected'),
  unreachable: markText('The gateway doesn’t answer: is it running?'),
  unauthorized: markText('The gateway refuses the credentials'),
};

export function linkStateText(link) {
  const state = link?.state;
  if (state === 'failed') return link?.detail ?? '';
  return LINK_TEXTS[state] ? t(LINK_TEXTS[state]) : (link?.detail ?? '');
}

export function linkStateColour(link) {
  switch (link?.state) {
    case 'connected':
      return '#22C55E';
    case 'connecting':
    case 'needsQr':
      return '#F5B83D';
    case 'off':
      return '#6B7079';
    default:
      return '#F4505E';
  }
}

/** error is {code, detail?}: tooLong, tooFast, unreachable, unauthorized, needsQr or refused. */
export function sendErrorText(error) {
  switch (error?.code) {
    case 'tooLong':
      return t('Too long for one message (4,096 characters at most).');
    case 'tooFast':
      return t('A few replies a minute at most: wait a moment.');
    case 'unreachable':
    case 'unauthorized':
    case 'needsQr':
      return t(LINK_TEXTS[error.code]);
    default:
      return error?.detail ?? '';
  }
}

export const lastMessages = (conversation, n = 10) => (conversation?.messages ?? []).slice(-n);

export function replyKey(event) {
  if (event.key === 'Escape') return 'back';
  if (event.key === 'Enter' && !event.isComposing) return event.shiftKey ? 'newline' : 'send';
  return null;
}

export const canSend = (text, sending) => !sending && String(text ?? '').trim() !== '';

const INSTALL_STEPS = new Set(['checking', 'downloading', 'verifying', 'installing']);

export function installStepText(install) {
  switch (install?.step) {
    case 'checking':
      return t('Looking for the latest GOWA…');
    case 'downloading':
      return t('Downloading ({megabytes} MB)…', { megabytes: install.megabytes ?? 0 });
    case 'verifying':
      return t('Checking the download…');
    case 'installing':
      return t('Installing and starting…');
    default:
      return '';
  }
}

export const installBusy = (install) => INSTALL_STEPS.has(install?.step);

export function installFailureText(install) {
  if (install?.step !== 'failed') return '';
  switch (install.reason) {
    case 'noBuild':
      return t('No GOWA build for this computer was found on GitHub. Try again later, or set your own gateway under Advanced.');
    case 'noChecksum':
      return t("GOWA's release has no checksum to check the download against: nothing was installed.");
    case 'badChecksum':
      return t("The download doesn't match the file GOWA published: it was deleted, nothing was installed.");
    case 'unzipFailed':
      return t("The download couldn't be unzipped. Try again.");
    default:
      return t("The download didn't go through. Check your connection and try again.");
  }
}

export function webhookStateText(webhook) {
  switch (webhook?.state) {
    case 'registered':
      return t('Live: new messages arrive at once.');
    case 'portBusy':
      return t('Port {port} is taken: pick another one. Checking every 20 s meanwhile.', { port: webhook.port });
    case 'refused':
      return t('The gateway refused Nubix’s address ({detail}). Checking every 20 s instead.', { detail: webhook.detail ?? '' });
    default:
      return t('Checking for new messages every 20 s.');
  }
}

/** result is whatsapp_test's answer: {result, who?, detail?}. */
export function testResultText(result) {
  switch (result?.result) {
    case 'connected':
      return t('Connected as {number}.', { number: result.who ?? '' });
    case 'needsQr':
      return t('The gateway answers. Scan the QR code below with your phone.');
    case 'connecting':
      return t('The gateway answers and is connecting to WhatsApp…');
    case 'badUrl':
    case 'unreachable':
    case 'unauthorized':
      return t(LINK_TEXTS[result.result]);
    default:
      return result?.detail ?? '';
  }
}

/** view is the WhatsApp settings view: {prefs: {gateway}, url, installed, link}. */
export function gatewayConfigured(view) {
  if (view?.prefs?.gateway !== 'gowa' || view?.installed || (view?.url ?? '').trim() !== '') return true;
  const state = view?.link?.state;
  return state === 'connected' || state === 'needsQr';
}

// ---------------------------------------------------------------------------
// Global shortcuts and accelerators.

function shortcut(id, keys, on, registered, description) {
  return Object.freeze({ id, keys, on, registered, description });
}

export const globalShortcuts = Object.freeze([
  shortcut('toggleIsland', 'Ctrl+Alt+N', false, true, liveText('Open or close the island')),
  shortcut('openChat', 'Ctrl+Alt+Space', true, true, liveText('Open the chat')),
  shortcut('goToAlert', 'Ctrl+Alt+A', true, true, liveText('Go to the waiting permission or question')),
  shortcut('jumpToTerminal', 'Ctrl+Alt+T', true, true, liveText('Open the terminal')),
  shortcut('attachFrontWindow', 'Ctrl+Alt+F', true, false, liveText('Attach the front window to the chat')),
  shortcut('nextPill', 'Ctrl+Alt+Right', true, true, liveText('Next pill')),
  shortcut('prevPill', 'Ctrl+Alt+Left', true, true, liveText('Previous pill')),
  shortcut('muteToggle', 'Ctrl+Alt+S', true, true, liveText('Mute or unmute Nubix')),
  shortcut('desktopToggle', 'Ctrl+Alt+D', true, true, liveText('Send Nubix to the desktop')),
  shortcut('wardrobeToggle', 'Ctrl+Alt+G', true, true, liveText('Open the wardrobe')),
]);

export const islandKeys = Object.freeze([
  { keys: 'Ctrl+→ / Ctrl+←', description: liveText('Next or previous pill') },
  { keys: 'Ctrl+1 – Ctrl+9', description: liveText('Go to pill 1 to 9') },
  { keys: 'Ctrl+↓ / Ctrl+↑', description: liveText('Navigate list items') },
  { keys: 'Ctrl+O', description: liveText('Open selected item') },
  { keys: 'Ctrl+E', description: liveText('Open / close current diff') },
  { keys: 'Ctrl+Enter', description: liveText('Send the message') },
  { keys: 'Ctrl+K', description: liveText('Start a new chat') },
  { keys: 'Ctrl+,', description: liveText('Open Settings') },
  { keys: 'Ctrl+P', description: liveText('Keep the island open') },
  { keys: 'Esc', description: liveText('Close the island') },
]);

export function shortcutBinding(entry, bindings) {
  const own = bindings?.[entry.id];
  return {
    keys: typeof own?.keys === 'string' ? own.keys : entry.keys,
    enabled: typeof own?.enabled === 'boolean' ? own.enabled : entry.on,
  };
}

const MODIFIER_WORDS = {
  CTRL: 'ctrl', CONTROL: 'ctrl', COMMANDORCONTROL: 'ctrl', CMDORCTRL: 'ctrl',
  ALT: 'alt', OPTION: 'alt',
  SHIFT: 'shift',
  SUPER: 'meta', META: 'meta', WIN: 'meta', CMD: 'meta', COMMAND: 'meta',
};

const PUNCTUATION = {
  ',': 'Comma', '.': 'Period', '/': 'Slash', ';': 'Semicolon', "'": 'Quote', '`': 'Backquote',
  '[': 'BracketLeft', ']': 'BracketRight', '\\': 'Backslash', '-': 'Minus', '=': 'Equal',
};
const PUNCTUATION_CHAR = Object.fromEntries(Object.entries(PUNCTUATION).map(([c, name]) => [name, c]));

const KEY_ALIASES = { ARROWUP: 'Up', ARROWDOWN: 'Down', ARROWLEFT: 'Left', ARROWRIGHT: 'Right', RETURN: 'Enter', ESC: 'Escape', DEL: 'Delete' };

const NAMED_KEYS = ['Space', 'Enter', 'Tab', 'Backspace', 'Delete', 'Insert', 'Home', 'End', 'PageUp', 'PageDown', 'Up', 'Down', 'Left', 'Right', ...Object.values(PUNCTUATION)];
for (let n = 1; n <= 24; n += 1) NAMED_KEYS.push(`F${n}`);
const namedByUpper = new Map(NAMED_KEYS.map((name) => [name.toUpperCase(), name]));

function keyName(word) {
  if (word === ' ') return 'Space';
  if (PUNCTUATION[word]) return PUNCTUATION[word];
  const upper = word.toUpperCase();
  if (KEY_ALIASES[upper]) return KEY_ALIASES[upper];
  let m = /^KEY([A-Z])$/.exec(upper);
  if (m) return m[1];
  m = /^DIGIT([0-9])$/.exec(upper);
  if (m) return m[1];
  if (/^[A-Z0-9]$/.test(upper)) return upper;
  return namedByUpper.get(upper) ?? null;
}

export function parseAccelerator(text) {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const raw = text.split('+');
  if (raw.some((part) => part.length === 0)) return null;
  const parsed = { ctrl: false, alt: false, shift: false, meta: false, key: null };
  for (let i = 0; i < raw.length - 1; i += 1) {
    const modifier = MODIFIER_WORDS[raw[i].trim().toUpperCase()];
    if (!modifier) return null;
    parsed[modifier] = true;
  }
  const last = raw[raw.length - 1];
  const word = last.trim() === '' ? ' ' : last.trim();
  if (MODIFIER_WORDS[word.toUpperCase()]) return null;
  const name = keyName(word);
  if (!name || name === 'Escape') return null;
  parsed.key = name;
  if (!parsed.ctrl && !parsed.alt && !parsed.meta) return null;
  return parsed;
}

export function canonicalAccelerator(parsed) {
  const parts = [];
  if (parsed.ctrl) parts.push('Ctrl');
  if (parsed.alt) parts.push('Alt');
  if (parsed.shift) parts.push('Shift');
  if (parsed.meta) parts.push('Super');
  parts.push(parsed.key);
  return parts.join('+');
}

export function normalizeAccelerator(text) {
  const parsed = parseAccelerator(text);
  return parsed ? canonicalAccelerator(parsed) : null;
}

const ARROWS = { Up: '↑', Down: '↓', Left: '←', Right: '→' };

export function displayAccelerator(text) {
  if (!text) return '—';
  const parsed = parseAccelerator(text);
  if (!parsed) return text;
  const parts = [];
  if (parsed.ctrl) parts.push('Ctrl');
  if (parsed.alt) parts.push('Alt');
  if (parsed.shift) parts.push('Shift');
  if (parsed.meta) parts.push('Win');
  parts.push(ARROWS[parsed.key] ?? PUNCTUATION_CHAR[parsed.key] ?? parsed.key);
  return parts.join('+');
}

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta', 'AltGraph', 'OS', 'Super', 'Hyper']);
const CODE_NAMES = new Set(['Space', 'Enter', 'Tab', 'Backspace', 'Delete', 'Insert', 'Home', 'End', 'PageUp', 'PageDown', ...Object.values(PUNCTUATION)]);
for (let n = 1; n <= 24; n += 1) CODE_NAMES.add(`F${n}`);

function pressedKeyName(event) {
  if (/^[a-z]$/i.test(event.key ?? '')) return event.key.toUpperCase();
  const code = event.code ?? '';
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^Arrow(Up|Down|Left|Right)$/.exec(code);
  if (m) return m[1];
  if (CODE_NAMES.has(code)) return code;
  if (code === 'NumpadEnter') return 'Enter';
  return null;
}

/** The outcome of one key press in a shortcut field: {kind, keys?, typed?}. */
export function captureKeys(event) {
  const anyModifier = event.ctrlKey || event.altKey || event.shiftKey || event.metaKey;
  if (MODIFIER_KEYS.has(event.key)) return { kind: 'pending' };
  if (event.key === 'Escape' && !anyModifier) return { kind: 'cancel' };
  if ((event.key === 'Backspace' || event.key === 'Delete') && !anyModifier) return { kind: 'clear' };
  const name = pressedKeyName(event);
  if (!name) return { kind: 'unsupported' };
  if (!event.ctrlKey && !event.altKey && !event.metaKey) return { kind: 'needsModifier' };
  const keys = canonicalAccelerator({ ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey, meta: event.metaKey, key: name });
  if (event.ctrlKey && event.altKey && !event.metaKey) {
    const typed = event.key === 'Dead' ? '´' : event.key;
    const isCharacter = typeof typed === 'string' && [...typed].length === 1 && !/[\p{L}\p{N} ]/u.test(typed);
    if (event.key === 'Dead' || isCharacter) return { kind: 'typesCharacter', typed, keys };
  }
  return { kind: 'keys', keys };
}

export function duplicateShortcuts(pairs) {
  const seen = new Map();
  const duplicates = new Set();
  for (const [id, keys] of pairs) {
    const normal = normalizeAccelerator(keys);
    if (!normal) continue;
    if (seen.has(normal)) {
      duplicates.add(id);
      duplicates.add(seen.get(normal));
    } else seen.set(normal, id);
  }
  return duplicates;
}

export function registeredShortcuts(bindings) {
  const list = [];
  for (const entry of globalShortcuts) {
    if (!entry.registered) continue;
    const binding = shortcutBinding(entry, bindings);
    if (binding.enabled && binding.keys) list.push([entry.id, binding.keys]);
  }
  return list;
}

export function islandKeyAction(event, context = {}) {
  if (!event.ctrlKey || event.altKey || event.shiftKey || event.metaKey) return null;
  const typing = Boolean(context.inTextField);
  const code = event.code ?? '';
  switch (event.key) {
    case 'ArrowRight':
      return typing ? null : { action: 'cycle', delta: 1 };
    case 'ArrowLeft':
      return typing ? null : { action: 'cycle', delta: -1 };
    case 'ArrowDown':
      return typing ? null : { action: 'list', delta: 1 };
    case 'ArrowUp':
      return typing ? null : { action: 'list', delta: -1 };
    default:
      break;
  }
  const digit = /^Digit([1-9])$/.exec(code);
  if (digit) return { action: 'pill', index: Number(digit[1]) };
  const letter = /^Key([A-Z])$/.exec(code)?.[1] ?? (/^[a-z]$/i.test(event.key ?? '') ? event.key.toUpperCase() : null);
  if (letter === 'K') return context.view === 'prompt' ? { action: 'newChat' } : null;
  if (letter === 'P') return { action: 'pin' };
  if (letter === 'O') return { action: 'openSelection' };
  if (letter === 'E') return context.view === 'overview' ? { action: 'diff' } : null;
  if (code === 'Comma' || event.key === ',') return { action: 'settings' };
  return null;
}

export function stepIndex(current, delta, count) {
  if (!(count > 0)) return null;
  if (current === null || current === undefined) return delta > 0 ? 0 : count - 1;
  return Math.min(count - 1, Math.max(0, current + delta));
}

export function cycleId(ids, current, delta) {
  if (!ids?.length) return null;
  const at = ids.indexOf(current);
  const from = at < 0 ? 0 : at;
  const n = ids.length;
  return ids[(((from + delta) % n) + n) % n];
}

export const nthId = (ids, n) => (n >= 1 && n <= (ids?.length ?? 0) ? ids[n - 1] : null);
