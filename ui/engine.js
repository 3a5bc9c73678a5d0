// Shared page layer: how a page reaches the native side (commands, events, file drops)
// and the small animation helpers the island and the mascot share.
// Plain ES module: no DOM is touched at load time, so node can import it for tests.

import { invoke, listen } from './bridge.js';

export const insideShell = Boolean(globalThis.window?.webkit?.messageHandlers?.ipc);

const NOT_INSIDE = 'not running inside Nubix';

// The shell answers its own plugin commands; emission to one window is one of them.
const EMIT_TO_COMMAND = 'plugin:event|emit_to';

export function callSoft(command, args = {}) {
  if (!insideShell) return Promise.resolve(null);
  return invoke(command, args).then(
    (reply) => reply,
    (error) => {
      console.error('[bravik]', command, 'failed', error);
      return null;
    },
  );
}

export function callStrict(command, args = {}) {
  if (!insideShell) return Promise.reject(new Error(NOT_INSIDE));
  return invoke(command, args);
}

// Raw call for tables that want the command's own failure (the accounts panel).
export function callRaw(command, args = {}) {
  return callStrict(command, args);
}

export function emitTo(label, event, payload) {
  if (!insideShell) return Promise.resolve();
  return invoke(EMIT_TO_COMMAND, { target: label, event, payload: payload ?? null }).then(
    () => undefined,
    (error) => console.error('[bravik] emit', event, 'failed', error),
  );
}

export function listenEvent(event, handler) {
  if (!insideShell) return () => {};
  return Promise.resolve(listen(event, (payload) => handler(payload)));
}

// ---------------------------------------------------------------------------
// Command wrappers as data. A key is written as:
//   name        sent as given
//   name?       left out when the caller gives nothing
//   name=null   null when not given (likewise =false, ={})
//   name:int    rounded down to a whole number
//   *           the caller's record is the whole argument record
// Modes: soft (null on failure), strict (rejects), status (strict inside, null outside).

export const SOFT = 'soft';
export const STRICT = 'strict';
export const STATUS = 'status';

const DEFAULTS = { null: () => null, false: () => false, '{}': () => ({}) };

function parseKey(text) {
  if (text === '*') return { name: '*', whole: true };
  let m = /^(\w+)\?$/.exec(text);
  if (m) return { name: m[1], omitWhenAbsent: true };
  m = /^(\w+)=(null|false|\{\})$/.exec(text);
  if (m) return { name: m[1], fallback: DEFAULTS[m[2]] };
  m = /^(\w+):int$/.exec(text);
  if (m) return { name: m[1], wholeNumber: true };
  if (/^\w+$/.test(text)) return { name: text };
  throw new Error(`bad argument key ${text}`);
}

function argumentBuilder(keys) {
  const parsed = keys.map(parseKey);
  return (values) => {
    if (parsed.length === 1 && parsed[0].whole) return { ...(values[0] ?? {}) };
    const args = {};
    parsed.forEach((key, i) => {
      let value = values[i];
      if (value === undefined || value === null) {
        if (key.omitWhenAbsent) return;
        if (key.fallback) value = key.fallback();
      }
      if (key.wholeNumber && typeof value === 'number') value = Math.floor(value);
      args[key.name] = value === undefined ? null : value;
    });
    return args;
  };
}

export function buildBridge(rows, calls) {
  const bridge = {};
  for (const [member, command, keys, mode] of rows) {
    const build = argumentBuilder(keys);
    bridge[member] = (...values) => {
      const args = build(values);
      if (mode === STRICT) return calls.strict(command, args);
      if (mode === STATUS) return calls.inside ? calls.strict(command, args) : Promise.resolve(null);
      return calls.soft(command, args);
    };
  }
  return Object.freeze(bridge);
}

/** Names of the argument keys a row sends (for checks against the dispatcher). */
export function rowKeys(row) {
  return row[2].map((text) => parseKey(text).name);
}

export const commandRows = Object.freeze([
  // Start-up, settings and log
  ['boot', 'boot', [], SOFT],
  ['setSystemLanguages', 'set_system_languages', ['languages'], SOFT],
  ['saveSettings', 'save_settings', ['settings'], SOFT],
  ['startPage', 'start_page', [], SOFT],
  ['openSettingsWindow', 'open_settings_window', ['page?'], SOFT],
  ['log', 'log_line', ['message'], SOFT],
  ['quit', 'quit_app', [], SOFT],
  // Island window
  ['setCollapsed', 'set_collapsed', ['collapsed'], SOFT],
  ['setIslandRect', 'set_island_rect', ['x', 'y', 'width', 'height'], SOFT],
  ['focusWindow', 'focus_window', ['focused'], SOFT],
  ['reposition', 'reposition', [], SOFT],
  ['beginIslandDrag', 'begin_island_drag', [], SOFT],
  ['landIsland', 'land_island', [], SOFT],
  ['fitZoom', 'fit_zoom', ['dpr'], SOFT],
  ['listMonitors', 'list_monitors', [], SOFT],
  // Opening things outside
  ['openUrl', 'open_url', ['url'], SOFT],
  ['openGitLabUrl', 'open_gitlab_url', ['url'], SOFT],
  ['openGitea', 'open_gitea', [], SOFT],
  ['openGiteaUrl', 'open_gitea_url', ['url'], SOFT],
  ['openN8n', 'open_n8n', [], SOFT],
  ['openInVSCode', 'open_in_vscode', ['path'], SOFT],
  ['openFileInVSCode', 'open_file_in_vscode', ['path'], SOFT],
  ['openSession', 'open_session', ['sessionId', 'path'], SOFT],
  ['openClaudeDesktop', 'open_claude_desktop', [], SOFT],
  // Sounds
  ['customSounds', 'custom_sounds', ['names'], SOFT],
  ['customSound', 'custom_sound', ['name'], SOFT],
  ['revealSoundsFolder', 'reveal_sounds_folder', [], SOFT],
  ['reloadSounds', 'reload_sounds', [], SOFT],
  // Hooks, agents and plan usage
  ['hooksStatus', 'hooks_status', [], SOFT],
  ['agentHooksStatus', 'agent_hooks_status', [], SOFT],
  ['hooksAccountsPreview', 'hooks_accounts_preview', ['install', 'removerAntigos'], STRICT],
  ['hooksAccountsApply', 'hooks_accounts_apply', ['install', 'removerAntigos', 'fingerprint'], STRICT],
  ['agentHooksList', 'agent_hooks_list', [], SOFT],
  ['agentHooksPreview', 'agent_hooks_preview', ['agent', 'install'], STRICT],
  ['agentHooksApply', 'agent_hooks_apply', ['agent', 'install', 'fingerprint'], STRICT],
  ['statusLinePreview', 'status_line_preview', ['install'], STRICT],
  ['statusLineApply', 'status_line_apply', ['install', 'fingerprint'], STRICT],
  ['codexPlanUsage', 'codex_plan_usage', [], SOFT],
  // Approvals and questions
  ['approvalDecision', 'approval_decision', ['requestId', 'decision'], SOFT],
  ['approvalAck', 'approval_ack', ['requestId'], SOFT],
  ['approvalAnswer', 'approval_answer', ['requestId', 'answers'], SOFT],
  ['approvalAnswerOrThrow', 'approval_answer', ['requestId', 'answers'], STRICT],
  ['approvalDecline', 'approval_decline', ['requestId'], SOFT],
  // Bridge, editor connector and plugin patch
  ['bridgeStatus', 'bridge_status', [], STATUS],
  ['bridgeRestart', 'bridge_restart', [], STRICT],
  ['iphonesRead', 'iphones_read', [], STRICT],
  ['iphonesDisconnect', 'iphones_disconnect', ['id=null'], STRICT],
  ['workSummary', 'work_summary', [], STRICT],
  ['connectorStatus', 'connector_status', [], STATUS],
  ['connectorInstall', 'connector_install', [], STRICT],
  ['effortlessStatus', 'effortless_status', [], STATUS],
  ['effortlessInstall', 'effortless_install', ['accounts'], STRICT],
  // Phone link
  ['phoneLinkStatus', 'phone_link_status', [], SOFT],
  ['phoneLinkSetEnabled', 'phone_link_set_enabled', ['enabled'], STRICT],
  ['phoneLinkPairing', 'phone_link_pairing', [], STRICT],
  ['phoneLinkNewPairing', 'phone_link_new_pairing', [], STRICT],
  ['phoneDetailsStatus', 'phone_details_status', [], SOFT],
  ['phoneDetailsSetEnabled', 'phone_details_set_enabled', ['enabled'], STRICT],
  ['phoneAnswersStatus', 'phone_answers_status', [], SOFT],
  ['phoneAnswersSetEnabled', 'phone_answers_set_enabled', ['enabled'], STRICT],
  ['phoneDiffsStatus', 'phone_diffs_status', [], SOFT],
  ['phoneDiffsSetEnabled', 'phone_diffs_set_enabled', ['enabled'], STRICT],
  ['phoneLinkSendDiff', 'phone_link_send_diff', ['conn', 'diff'], SOFT],
  ['phoneServicesStatus', 'phone_services_status', [], SOFT],
  ['phoneServicesSet', 'phone_services_set', ['services'], STRICT],
  ['phoneLinkPublishServices', 'phone_link_publish_services', ['services'], SOFT],
  ['phoneRelayStatus', 'phone_relay_status', [], SOFT],
  ['phoneRelaySet', 'phone_relay_set', ['enabled', 'url'], STRICT],
  ['phoneRelaySetAccess', 'phone_relay_set_access', ['access'], STRICT],
  ['phoneUsageStatus', 'phone_usage_status', [], SOFT],
  ['phoneUsageSetEnabled', 'phone_usage_set_enabled', ['enabled'], STRICT],
  ['phoneLinkPublishUsage', 'phone_link_publish_usage', ['usage'], SOFT],
  ['phoneRecapStatus', 'phone_recap_status', [], SOFT],
  ['phoneRecapSetEnabled', 'phone_recap_set_enabled', ['enabled'], STRICT],
  ['phoneLinkPublishRecap', 'phone_link_publish_recap', ['recap={}'], SOFT],
  ['phoneChatStatus', 'phone_chat_status', [], SOFT],
  ['phoneChatSetEnabled', 'phone_chat_set_enabled', ['enabled'], STRICT],
  ['phoneChatSetModels', 'phone_chat_set_models', ['models'], STRICT],
  ['phoneLinkPublish', 'phone_link_publish', ['sessions', 'approval'], SOFT],
  ['phoneLinkPublishQuestion', 'phone_link_publish_question', ['question'], SOFT],
  ['phoneLinkPublishPrefs', 'phone_link_publish_prefs', ['outfit'], SOFT],
  // Chat
  ['chatSend', 'chat_send', ['query', 'context'], STRICT],
  ['chatReset', 'chat_reset', [], SOFT],
  ['chatModels', 'chat_models', ['provider'], STRICT],
  ['localSetKey', 'local_set_key', ['url', 'key'], SOFT],
  ['localConnect', 'local_connect', ['provider', 'url'], STRICT],
  ['ingestFile', 'ingest_file', ['path'], STRICT],
  // Secrets, integrations and pause
  ['secretPresent', 'secret_present', ['key'], SOFT],
  ['secretSet', 'secret_set', ['key', 'value'], STRICT],
  ['secretClear', 'secret_clear', ['key'], STRICT],
  ['refreshIntegration', 'refresh_integration', ['id'], SOFT],
  ['githubRefresh', 'github_refresh', ['section'], SOFT],
  ['setPaused', 'set_paused', ['paused'], SOFT],
  // Global shortcuts
  ['shortcutsStatus', 'shortcuts_status', [], SOFT],
  ['shortcutsSuspend', 'shortcuts_suspend', ['suspended'], SOFT],
  // Weekly recap
  ['recapHistory', 'recap_history', ['since:int'], SOFT],
  ['recapPrefs', 'recap_prefs', [], SOFT],
  ['recapSetEnabled', 'recap_set_enabled', ['enabled'], SOFT],
  ['recapSetHideProjects', 'recap_set_hide_projects', ['hide'], SOFT],
  ['recapMarkShown', 'recap_mark_shown', ['week'], SOFT],
  ['recapClear', 'recap_clear', [], SOFT],
  ['recapSavePng', 'recap_save_png', ['data', 'week'], STRICT],
  ['recapRevealSaved', 'recap_reveal_saved', [], SOFT],
  // Desktop pet
  ['desktopInfo', 'desktop_mochi_info', [], SOFT],
  ['desktopPickUp', 'desktop_mochi_pick_up', ['x', 'y'], SOFT],
  ['desktopCarry', 'desktop_mochi_carry', ['x', 'y'], SOFT],
  ['desktopCarryEnd', 'desktop_mochi_carry_end', ['x', 'y'], SOFT],
  ['desktopDragBegin', 'desktop_mochi_drag_begin', [], SOFT],
  ['desktopDragMove', 'desktop_mochi_drag_move', ['x', 'y'], SOFT],
  ['desktopDragEnd', 'desktop_mochi_drag_end', ['x', 'y'], SOFT],
  ['desktopFlyOut', 'desktop_mochi_fly_out', ['anywhere=false'], SOFT],
  ['desktopFlyHome', 'desktop_mochi_fly_home', ['forget'], SOFT],
  ['desktopSetAsleep', 'desktop_mochi_set_asleep', ['asleep'], SOFT],
  // Spotify
  ['spotifyRefresh', 'spotify_refresh', [], SOFT],
  ['spotifyControl', 'spotify_control', ['action', 'value=null'], SOFT],
  ['spotifyOpen', 'spotify_open', [], SOFT],
  ['spotifyInstalled', 'spotify_installed', [], SOFT],
  // WhatsApp
  ['whatsappIsland', 'whatsapp_island', [], SOFT],
  ['whatsappOpen', 'whatsapp_open', ['chat'], SOFT],
  ['whatsappClose', 'whatsapp_close', ['chat'], SOFT],
  ['whatsappSend', 'whatsapp_send', ['chat', 'text'], SOFT],
  ['whatsappIgnore', 'whatsapp_ignore', ['chat'], SOFT],
  ['whatsappUnignore', 'whatsapp_unignore', ['chat'], SOFT],
  ['whatsappSettings', 'whatsapp_settings', [], SOFT],
  ['whatsappSetOptions', 'whatsapp_set_options', ['enabled', 'muteGroups', 'markReadOnOpen'], STRICT],
  ['whatsappSaveGateway', 'whatsapp_save_gateway', ['*'], STRICT],
  ['whatsappTest', 'whatsapp_test', [], SOFT],
  ['whatsappInstall', 'whatsapp_install', [], SOFT],
  // Updates
  ['updateStatus', 'update_status', [], SOFT],
  ['updateSetConsent', 'update_set_consent', ['allowed'], SOFT],
  ['updateCheck', 'update_check', [], SOFT],
  ['updateShown', 'update_shown', ['kind'], SOFT],
  ['updateShow', 'update_show', [], SOFT],
  ['updateLater', 'update_later', [], SOFT],
  ['trayUpdateHint', 'tray_update_hint', ['on'], SOFT],
  ['updateDismiss', 'update_dismiss', [], SOFT],
  ['updateInstall', 'update_install', [], SOFT],
  ['updateOpenPage', 'update_open_page', [], SOFT],
]);

export const CommandBridge = buildBridge(commandRows, {
  inside: insideShell,
  soft: callSoft,
  strict: callStrict,
});

// ---------------------------------------------------------------------------
// File drops.

const HOST_MESSAGE = 'bravik-file-drop';
const DRAG_EVENT = 'file-drag';

function webviewHost() {
  const host = globalThis.window?.chrome?.webview;
  return host && typeof host.postMessageWithAdditionalObjects === 'function' ? host : null;
}

// Files dragged in from another program show as "Files" where a host object reads them; WebKitGTK
// lists them only as their text/uri-list (the paths stay with the shell, which reports the drop).
function carriesFiles(event, host) {
  const types = event.dataTransfer?.types;
  if (!types) return false;
  const list = Array.from(types);
  return list.includes('Files') || (!host && list.includes('text/uri-list'));
}

function namesLocalFiles(event) {
  const data = event.dataTransfer;
  if (!data) return false;
  if ((data.files?.length ?? 0) > 0) return true;
  return data.getData('text/uri-list').split(/\r?\n/).some((line) => line.trim().toLowerCase().startsWith('file:'));
}

/**
 * Calls back with {type: "enter"|"over"|"leave"|"drop", paths?} for files dragged onto the page.
 * Returns the unsubscribe function at once (the event subscription settles in the background).
 */
export function watchFileDrops(callback) {
  if (!insideShell) return () => {};
  const host = webviewHost();
  let unlisten = null;
  let stopped = false;
  Promise.resolve(listenEvent(DRAG_EVENT, (payload) => callback(payload))).then((off) => {
    if (stopped) off();
    else unlisten = off;
  });
  // Without a host object the shell reports only the drop (with its paths) as a "file-drag" record;
  // the page's own drag events still tell when files come over and leave.
  let depth = 0;
  const onEnter = (event) => {
    if (!carriesFiles(event, host)) return;
    event.preventDefault();
    depth += 1;
    if (depth === 1) callback({ type: 'enter' });
  };
  const onOver = (event) => {
    if (!carriesFiles(event, host)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
    callback({ type: 'over' });
  };
  const onLeave = (event) => {
    if (!carriesFiles(event, host)) return;
    if (depth > 0) {
      depth -= 1;
      if (depth === 0) callback({ type: 'leave' });
    }
  };
  const onDrop = (event) => {
    if (!carriesFiles(event, host)) return;
    // Taken here, so the web view does not go to the dropped file or link.
    event.preventDefault();
    depth = 0;
    if (!host) {
      // The shell reports a drop of files; links alone end the drag with none.
      if (!namesLocalFiles(event)) callback({ type: 'drop', paths: [] });
      return;
    }
    const files = Array.from(event.dataTransfer?.files ?? []);
    if (files.length === 0) {
      callback({ type: 'drop', paths: [] });
      return;
    }
    host.postMessageWithAdditionalObjects(HOST_MESSAGE, files);
  };
  const win = globalThis.window;
  win.addEventListener('dragenter', onEnter);
  win.addEventListener('dragover', onOver);
  win.addEventListener('dragleave', onLeave);
  win.addEventListener('drop', onDrop);
  return () => {
    stopped = true;
    win.removeEventListener('dragenter', onEnter);
    win.removeEventListener('dragover', onOver);
    win.removeEventListener('dragleave', onLeave);
    win.removeEventListener('drop', onDrop);
    unlisten?.();
  };
}

// ---------------------------------------------------------------------------
// Animation utilities.

export const ease = Object.freeze({
  out: (p) => 1 - (1 - p) ** 3,
  inOut: (p) => (p < 0.5 ? 4 * p ** 3 : 1 - (-2 * p + 2) ** 3 / 2),
  back: (p) => 1 + 2.7 * (p - 1) ** 3 + 1.7 * (p - 1) ** 2,
  lin: (p) => p,
  easeIn: (p) => p ** 3,
});

export const lerp = (a, b, t) => a + (b - a) * t;
export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function cubicBezier(x1, y1, x2, y2) {
  const at = (a, b, s) => 3 * a * s * (1 - s) ** 2 + 3 * b * s ** 2 * (1 - s) + s ** 3;
  return (p) => {
    let lo = 0;
    let hi = 1;
    let s = p;
    for (let i = 0; i < 12; i += 1) {
      s = (lo + hi) / 2;
      if (at(x1, x2, s) < p) lo = s;
      else hi = s;
    }
    s = (lo + hi) / 2;
    return at(y1, y2, s);
  };
}

export const easeStandard = cubicBezier(0.45, 0, 0.2, 1);

const MAX_SUB_STEP = 1 / 240;

export class Spring {
  constructor(initial = 0, period = 0.5, damping = 0.72) {
    this.value = initial;
    this.target = initial;
    this.velocity = 0;
    this.configure(period, damping);
  }

  configure(period = 0.5, damping = 0.72) {
    this.omega = (2 * Math.PI) / period;
    this.zeta = damping;
  }

  set(v) {
    this.value = v;
    this.target = v;
    this.velocity = 0;
  }

  get settled() {
    return Math.abs(this.target - this.value) < 0.01 && Math.abs(this.velocity) < 0.05;
  }

  /** Advances by dt seconds in equal sub-steps of at most 1/240 s; returns how many it took. */
  step(dt) {
    if (!(dt > 0)) return 0;
    // A hair of tolerance so that 0.1 s is 24 steps and not 25 from rounding.
    const count = Math.max(1, Math.ceil(dt / MAX_SUB_STEP - 1e-9));
    const h = dt / count;
    for (let i = 0; i < count; i += 1) {
      const acceleration =
        this.omega * this.omega * (this.target - this.value) - 2 * this.zeta * this.omega * this.velocity;
      this.velocity += acceleration * h;
      this.value += this.velocity * h;
    }
    return count;
  }
}

const nowMs = () => globalThis.performance?.now?.() ?? Date.now();

export class AnimatedValue {
  constructor(initial = 0) {
    this.spring = new Spring(initial);
    this.mode = 'idle';
    this.curve = null;
  }

  get value() {
    return this.spring.value;
  }

  get target() {
    return this.spring.target;
  }

  get animating() {
    return this.mode !== 'idle';
  }

  jump(v) {
    this.spring.set(v);
    this.mode = 'idle';
    this.curve = null;
  }

  springTo(target, period = 0.5, damping = 0.72) {
    this.spring.configure(period, damping);
    this.spring.target = target;
    this.mode = 'spring';
  }

  curveTowards(target, duration = 340, start = nowMs()) {
    this.curve = { from: this.spring.value, to: target, start, duration };
    this.spring.target = target;
    this.spring.velocity = 0;
    this.mode = 'curve';
  }

  step(dt, now = nowMs()) {
    if (this.mode === 'spring') {
      this.spring.step(dt);
      if (this.spring.settled) {
        this.spring.value = this.spring.target;
        this.spring.velocity = 0;
        this.mode = 'idle';
      }
    } else if (this.mode === 'curve') {
      const { from, to, start, duration } = this.curve;
      const progress = duration > 0 ? clamp((now - start) / duration, 0, 1) : 1;
      this.spring.value = lerp(from, to, easeStandard(progress));
      if (progress >= 1) {
        this.spring.value = to;
        this.spring.velocity = 0;
        this.mode = 'idle';
        this.curve = null;
      }
    }
    return this.spring.value;
  }
}

export const fallbackFontStack = Object.freeze([
  'Nirmala UI',
  'Microsoft YaHei UI',
  'Microsoft YaHei',
  'Noto Sans',
  'Noto Sans Devanagari',
  'Noto Sans Bengali',
  'Noto Sans Arabic',
  'Noto Sans CJK SC',
  'Noto Sans SC',
  'Droid Sans Fallback',
]);

// ---------------------------------------------------------------------------
// Sounds. One player per page: every sound decoded once, a user's custom file before the built-in
// one, overlapping copies through one master volume, and the audio output suspended when idle.
// WebAudio rather than <audio src>: WebKitGTK cannot play media straight from the app:// scheme.

export const soundNames = Object.freeze([
  'peek', 'open', 'close', 'hover', 'blip', 'slap', 'annoyed', 'dizzy', 'greet', 'work', 'finish', 'error',
  'approval', 'question', 'approve', 'gulp', 'tick', 'send', 'love', 'pop', 'proud', 'wink', 'yawn', 'attach',
  'think', 'search', 'rate', 'sleep', 'greeting',
]);

const MAX_VOLUME = 0.2;
const SUSPEND_AFTER_MS = 1500;
// A sound asked for before the sounds are loaded plays once they are, if it was asked this recently.
const LATE_PLAY_MS = 1000;

export class SoundPlayer {
  constructor({ call = callSoft, fetchAsset = (url) => globalThis.fetch(url) } = {}) {
    this.call = call;
    this.fetchAsset = fetchAsset;
    this.enabled = true;
    this.volume = 0.12;
    this.context = null;
    this.master = null;
    this.buffers = new Map();
    this.customized = new Set();
    this.playing = new Map();
    this.suspendTimer = null;
    this.loading = null;
    this.loaded = false;
    this.asked = new Map(); // name -> when it was asked for, while the sounds load
  }

  preload() {
    if (this.loading) return this.loading;
    const Context = globalThis.AudioContext ?? globalThis.webkitAudioContext;
    if (!Context) {
      this.loading = Promise.resolve().then(() => this.playLate());
      return this.loading;
    }
    this.context = new Context();
    this.master = this.context.createGain();
    this.master.gain.value = this.volume;
    this.master.connect(this.context.destination);
    // A running context keeps the audio pipeline busy even while silent: once the sounds are in,
    // it rests like after idle() unless something plays by then (play() wakes it).
    this.loading = this.loadAll(this.context).then(() => {
      this.playLate();
      if (this.playing.size === 0) this.idle();
    });
    return this.loading;
  }

  // The sounds are in: what was asked for in the last LATE_PLAY_MS plays now, late rather than never.
  playLate() {
    this.loaded = true;
    const asked = this.asked;
    this.asked = new Map();
    const now = globalThis.performance.now();
    for (const [name, at] of asked) if (now - at <= LATE_PLAY_MS) this.play(name);
  }

  async reload() {
    await this.preload();
    if (this.context) await this.loadAll(this.context);
  }

  async loadAll(context) {
    const custom = new Set((await this.call('custom_sounds', { names: [...soundNames] })) ?? []);
    const customized = new Set();
    await Promise.all(
      soundNames.map(async (name) => {
        if (custom.has(name) && (await this.loadCustom(context, name))) {
          customized.add(name);
          return;
        }
        await this.loadBuiltIn(context, name);
      }),
    );
    this.customized = customized;
  }

  async loadCustom(context, name) {
    const bytes = await this.call('custom_sound', { name });
    if (!(bytes instanceof ArrayBuffer) || bytes.byteLength === 0) return false;
    const buffer = await decode(context, bytes);
    if (!buffer) return false;
    this.buffers.set(name, buffer);
    return true;
  }

  async loadBuiltIn(context, name) {
    try {
      const answer = await this.fetchAsset(`/sounds/${name}.wav`);
      if (!answer.ok) return;
      const buffer = await decode(context, await answer.arrayBuffer());
      if (buffer) this.buffers.set(name, buffer);
    } catch {
      // A sound that cannot be loaded stays silent.
    }
  }

  play(name) {
    if (!this.enabled) return;
    if (!this.loaded) {
      this.asked.set(name, globalThis.performance.now());
      return;
    }
    if (!this.context || !this.master) return;
    const buffer = this.buffers.get(name);
    if (!buffer) return;
    this.cancelSuspension();
    if (this.context.state === 'suspended') this.context.resume();
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    const gain = this.context.createGain();
    gain.gain.value = 1;
    source.connect(gain);
    gain.connect(this.master);
    const copy = { source, gain };
    let copies = this.playing.get(name);
    if (!copies) this.playing.set(name, (copies = new Set()));
    copies.add(copy);
    source.onended = () => {
      copies.delete(copy);
      if (copies.size === 0 && this.playing.get(name) === copies) this.playing.delete(name);
      gain.disconnect();
    };
    source.start();
  }

  fadeOut(name, seconds) {
    this.asked.delete(name);
    const copies = this.playing.get(name);
    if (!copies || !this.context) return;
    const now = this.context.currentTime;
    const end = now + Math.max(0, Number(seconds) || 0);
    for (const { source, gain } of copies) {
      const level = gain.gain.value;
      gain.gain.cancelScheduledValues(now);
      gain.gain.setValueAtTime(level, now);
      gain.gain.linearRampToValueAtTime(0, end);
      try {
        source.stop(end);
      } catch {
        // The copy ended already.
      }
    }
  }

  setVolume(v) {
    const n = Number(v);
    this.volume = clamp(Number.isFinite(n) ? n : 0, 0, MAX_VOLUME);
    if (this.master) this.master.gain.value = this.volume;
  }

  setEnabled(on) {
    this.enabled = Boolean(on);
  }

  resume() {
    this.cancelSuspension();
    if (this.context && this.context.state !== 'closed') this.context.resume();
  }

  idle() {
    if (!this.context || this.context.state !== 'running' || this.suspendTimer !== null) return;
    this.suspendTimer = setTimeout(() => {
      this.suspendTimer = null;
      this.context?.suspend();
    }, SUSPEND_AFTER_MS);
  }

  cancelSuspension() {
    if (this.suspendTimer === null) return;
    clearTimeout(this.suspendTimer);
    this.suspendTimer = null;
  }
}

// Plain PCM (8, 16, 24 or 32 bits) and 32-bit float WAV files are read here, straight into an
// AudioBuffer at the file's own rate; anything else (compressed formats, odd layouts, a rate the
// engine refuses) goes to the engine's decoder. WebKitGTK decodes through a media pipeline per file,
// which held the island's start for most of a second over the built-in sounds.
export function decodeWav(context, bytes) {
  if (!(bytes instanceof ArrayBuffer) || bytes.byteLength < 12) return null;
  const view = new DataView(bytes);
  const tag = (at) => String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
  if (tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null;
  let format = null;
  let data = null;
  for (let at = 12; at + 8 <= bytes.byteLength; ) {
    const id = tag(at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 'fmt ' && size >= 16 && body + 16 <= bytes.byteLength) {
      format = {
        code: view.getUint16(body, true),
        channels: view.getUint16(body + 2, true),
        rate: view.getUint32(body + 4, true),
        align: view.getUint16(body + 12, true),
        bits: view.getUint16(body + 14, true),
      };
      // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the plain format code.
      if (format.code === 0xfffe && size >= 40 && body + 26 <= bytes.byteLength) format.code = view.getUint16(body + 24, true);
    } else if (id === 'data') {
      data = { at: body, size: Math.min(size, bytes.byteLength - body) };
      break;
    }
    at = body + size + (size & 1);
  }
  if (!format || !data) return null;
  const { code, channels, rate, bits, align } = format;
  const width = bits / 8;
  const pcm = code === 1 && (bits === 8 || bits === 16 || bits === 24 || bits === 32);
  const float = code === 3 && bits === 32;
  if (!(pcm || float) || channels < 1 || channels > 32 || align !== channels * width) return null;
  const frames = Math.floor(data.size / align);
  if (frames === 0) return null;
  let buffer;
  try {
    buffer = context.createBuffer(channels, frames, rate);
  } catch {
    return null;
  }
  const read = float
    ? (at) => view.getFloat32(at, true)
    : bits === 8
      ? (at) => (view.getUint8(at) - 128) / 128
      : bits === 16
        ? (at) => view.getInt16(at, true) / 32768
        : bits === 24
          ? (at) => ((view.getUint8(at) | (view.getUint8(at + 1) << 8) | (view.getInt8(at + 2) << 16)) / 8388608)
          : (at) => view.getInt32(at, true) / 2147483648;
  for (let c = 0; c < channels; c += 1) {
    const out = buffer.getChannelData(c);
    for (let f = 0, at = data.at + c * width; f < frames; f += 1, at += align) out[f] = read(at);
  }
  return buffer;
}

function decode(context, bytes) {
  const plain = decodeWav(context, bytes);
  if (plain) return Promise.resolve(plain);
  return new Promise((resolve) => {
    try {
      const pending = context.decodeAudioData(bytes, resolve, () => resolve(null));
      if (pending && typeof pending.then === 'function') pending.then(resolve, () => resolve(null));
    } catch {
      resolve(null);
    }
  });
}

export const soundPlayer = new SoundPlayer();

// ---------------------------------------------------------------------------
// The mascot renderer (ui/mascot/) and its drawing helpers.

export { MascotEngine } from './mascot/mascot.js';
export {
  creamColours,
  drawMascotPicture,
  eyeLayout,
  hexToRgb,
  pictureScale,
  picturesLoaded,
  picturesSettled,
  wingAnchor,
} from './mascot/pictures.js';
export { drawPictureEye, drawWing } from './mascot/shapes.js';
export { drawOutfitThumbnail } from './mascot/thumbnail.js';
