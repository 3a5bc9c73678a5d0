// The island's pill catalogue, the wardrobe and its seasons, pill colours, Spotify helpers
// and the page-side settings defaults. Pure data and functions; nothing here talks to the native side.

import { formatDuration, liveText, markText, t } from './load.js';

// ---------------------------------------------------------------------------
// Pill catalogue.

const SUBTITLE = {
  Integration: markText('Integration'),
  Agent: markText('Agent'),
  Chat: markText('Chat'),
};

function row(id, name, color, category, subtitle, source, support, connect) {
  return Object.freeze({ id, name, color, category, subtitle: SUBTITLE[subtitle], source, support, connect });
}

const hooks = Object.freeze({ kind: 'hooks' });
const none = Object.freeze({ kind: 'none' });
const key = (secret) => Object.freeze({ kind: 'key', secret });
const server = (field) => Object.freeze({ kind: 'server', field });

export const pillCatalogue = Object.freeze([
  row('integration_claude', 'Claude Code', '#F5F6F8', 'workspace', 'Integration', 'claudeCode', 'yes', hooks),
  row('agent_cursor', 'Cursor', '#C0C4CC', 'workspace', 'Integration', 'agent', 'yes', hooks),
  row('agent_antigravity', 'Antigravity', '#E879F9', 'workspace', 'Integration', 'agent', 'yes', hooks),
  row('agent_codex', 'Codex', '#2DD4BF', 'workspace', 'Integration', 'agent', 'yes', hooks),
  row('agent_gemini', 'Gemini CLI', '#8AB4F8', 'agent', 'Agent', 'agent', 'yes', hooks),
  row('agent_copilot', 'Copilot CLI', '#818CF8', 'agent', 'Agent', 'agent', 'yes', hooks),
  row('agent_muse', 'Muse Code', '#38BDF8', 'agent', 'Agent', 'agent', 'yes', hooks),
  row('agent_opencode', 'OpenCode', '#4ADE80', 'agent', 'Agent', 'agent', 'yes', hooks),
  row('agent_amp', 'Amp', '#F59E0B', 'agent', 'Agent', 'agent', 'yes', hooks),
  row('agent_hermes', 'Hermes', '#C084FC', 'agent', 'Agent', 'agent', 'yes', hooks),
  row('agent_claude-desktop', 'Claude Desktop', '#D97757', 'agent', 'Agent', 'agent', 'windows', none),
  row('ai_anthropic', 'Anthropic', '#E07950', 'ai', 'Chat', 'n8n', 'yes', key('anthropic-api-key')),
  row('ai_google', 'Google AI', '#4285F4', 'ai', 'Chat', 'n8n', 'yes', key('google-api-key')),
  row('ai_openai', 'OpenAI', '#10A37F', 'ai', 'Chat', 'n8n', 'yes', key('openai-api-key')),
  row('ai_ollama', 'Ollama', '#FACC15', 'ai', 'Chat', 'n8n', 'yes', server('ollamaUrl')),
  row('ai_lmstudio', 'LM Studio', '#A3E635', 'ai', 'Chat', 'n8n', 'yes', server('lmstudioUrl')),
  row('integration_resend', 'Resend', '#22C55E', 'service', 'Integration', 'n8n', 'yes', key('resend-api-key')),
  row('integration_n8n', 'n8n', '#F29B38', 'service', 'Integration', 'n8n', 'yes', key('n8n-api-key')),
  row('integration_vercel', 'Vercel', '#7C5CFF', 'service', 'Integration', 'n8n', 'yes', key('vercel-token')),
  row('integration_github', 'GitHub', '#F4505E', 'service', 'Integration', 'n8n', 'yes', key('github-token')),
  row('integration_gitlab', 'GitLab', '#FC6D26', 'service', 'Integration', 'n8n', 'yes', key('gitlab-token')),
  row('integration_gitea', 'Gitea', '#609926', 'service', 'Integration', 'n8n', 'yes', key('gitea-token')),
  row('integration_notion', 'Notion', '#8C8C8C', 'service', 'Integration', 'n8n', 'yes', key('notion-api-key')),
  row('integration_calcom', 'Cal.com', '#C9956A', 'service', 'Integration', 'n8n', 'yes', key('calcom-api-key')),
  row('integration_stripe', 'Stripe', '#0570DE', 'service', 'Integration', 'n8n', 'yes', key('stripe-api-key')),
  row('integration_music', 'Apple Music', '#FA2D48', 'service', 'Integration', 'n8n', 'no', none),
  row('integration_spotify', 'Spotify', '#1DB954', 'service', 'Integration', 'n8n', 'yes', none),
  row('integration_whatsapp', 'WhatsApp', '#25D366', 'service', 'Integration', 'n8n', 'yes', none),
]);

export const pillCategories = Object.freeze([
  { id: 'workspace', title: markText('Where you code') },
  { id: 'agent', title: markText('Agents') },
  { id: 'ai', title: markText('AI for the chat') },
  { id: 'service', title: markText('Services') },
]);

export const maxActivePills = 4;
export const defaultMainPill = 'integration_claude';
export const defaultActiveIntegrations = Object.freeze([
  'integration_resend',
  'integration_n8n',
  'integration_vercel',
  'integration_github',
]);

export function currentPlatform() {
  const agent = globalThis.navigator?.userAgent ?? '';
  return /windows/i.test(agent) ? 'windows' : 'linux';
}

const rowsById = new Map(pillCatalogue.map((r) => [r.id, r]));

export const findPill = (id) => rowsById.get(id);

export function isAvailable(pill, platform = currentPlatform()) {
  if (!pill) return false;
  return pill.support === 'yes' || pill.support === 'soon' || pill.support === platform;
}

export const availablePills = (platform = currentPlatform()) => pillCatalogue.filter((r) => isAvailable(r, platform));

export const isSoon = (id) => findPill(id)?.support === 'soon';

export const workspacePills = (platform = currentPlatform()) =>
  availablePills(platform).filter((r) => r.category === 'workspace' && r.support !== 'soon');

const isWorkspacePill = (id, platform) => workspacePills(platform).some((r) => r.id === id);

const AGENT_NAMES = {
  integration_claude: 'Claude Code',
  agent_cursor: 'Cursor',
  agent_codex: 'Codex',
  agent_hermes: 'Hermes',
  'agent_claude-desktop': 'Claude Desktop',
};

export const agentDisplayName = (id) => AGENT_NAMES[id] ?? t('Agent');

export function normalizePills(settings, platform = currentPlatform()) {
  const mainPill = isWorkspacePill(settings?.mainPill, platform) ? settings.mainPill : defaultMainPill;
  const activeIntegrations = [];
  for (const id of settings?.activeIntegrations ?? []) {
    if (id === mainPill || activeIntegrations.includes(id)) continue;
    if (isAvailable(findPill(id), platform)) activeIntegrations.push(id);
  }
  return { mainPill, activeIntegrations };
}

export function togglePill(selection, id, platform = currentPlatform()) {
  const active = selection?.activeIntegrations ?? [];
  if (id === selection?.mainPill || !isAvailable(findPill(id), platform)) return null;
  if (active.includes(id)) return active.filter((x) => x !== id);
  if (active.length >= maxActivePills) return null;
  return [...active, id];
}

export function setMainPill(selection, id, platform = currentPlatform()) {
  if (!isWorkspacePill(id, platform)) return null;
  return { mainPill: id, activeIntegrations: (selection?.activeIntegrations ?? []).filter((x) => x !== id) };
}

export function orderPills(tasks, mainId) {
  const rank = (task) => {
    if (task.id === mainId) return -2;
    const index = pillCatalogue.findIndex((r) => r.id === task.id);
    return index < 0 ? -1 : index;
  };
  // Array.prototype.sort is stable, so equal ranks keep their order.
  return [...tasks].sort((a, b) => rank(a) - rank(b));
}

export function newIntegrationTask(pill, pillColors, name = pill.name) {
  return {
    id: pill.id,
    name,
    color: pillColor(pill.id, pill.color, pillColors),
    state: 'idle',
    stepIndex: 0,
    steps: [],
    source: pill.source,
    isIntegration: true,
  };
}

// ---------------------------------------------------------------------------
// Wardrobe.

export const outfits = Object.freeze([
  'auto', 'none', 'partyHat', 'beanie', 'crown', 'sunglasses', 'roundGlasses', 'bow', 'scarf',
  'witchHat', 'pumpkin', 'santaHat', 'bunnyEars',
]);

export const outfitLabels = Object.freeze({
  auto: liveText('Auto (seasons)'),
  none: liveText('None'),
  partyHat: liveText('Party hat'),
  beanie: liveText('Beanie'),
  crown: liveText('Crown'),
  sunglasses: liveText('Sunglasses'),
  roundGlasses: liveText('Round glasses'),
  bow: liveText('Bow'),
  scarf: liveText('Scarf'),
  witchHat: liveText('Witch hat'),
  pumpkin: liveText('Pumpkin'),
  santaHat: liveText('Santa hat'),
  bunnyEars: liveText('Bunny ears'),
});

export const wardrobeTexts = Object.freeze({
  title: liveText('Wardrobe'),
  badge: liveText('AUTO'),
});

export const normalizeOutfit = (value) => (outfits.includes(value) ? value : 'auto');

export function easterSunday(year) {
  const a = year % 19;
  const b = Math.floor(year / 100);
  const c = year % 100;
  const d = Math.floor(b / 4);
  const e = b % 4;
  const f = Math.floor((b + 8) / 25);
  const g = Math.floor((b - f + 1) / 3);
  const h = (19 * a + b - d - g + 15) % 30;
  const i = Math.floor(c / 4);
  const k = c % 4;
  const l = (32 + 2 * e + 2 * i - h - k) % 7;
  const m = Math.floor((a + 11 * h + 22 * l) / 451);
  const month = Math.floor((h + l - 7 * m + 114) / 31);
  const day = ((h + l - 7 * m + 114) % 31) + 1;
  return { month, day };
}

const DAY_MS = 86400000;

/** The automatic outfit for a local calendar date. */
export function OutfitSeasons(date) {
  const year = date.getFullYear();
  const month = date.getMonth() + 1;
  const day = date.getDate();
  if ((month === 12 && day === 31) || (month === 1 && day <= 2)) return 'partyHat';
  if (month === 12 && day <= 26) return 'santaHat';
  if (month === 10 || (month === 11 && day === 1)) return 'witchHat';
  const easter = easterSunday(year);
  const offset = Math.round((Date.UTC(year, month - 1, day) - Date.UTC(year, easter.month - 1, easter.day)) / DAY_MS);
  if (offset >= -2 && offset <= 1) return 'bunnyEars';
  if ((month === 6 && day >= 21) || month === 7 || month === 8) return 'sunglasses';
  return 'none';
}

export const resolveOutfit = (choice, date = new Date()) => (choice === 'auto' ? OutfitSeasons(date) : choice);

export class SeasonCache {
  constructor() {
    this.day = null;
    this.outfit = null;
  }

  get(date = new Date()) {
    const dayKey = `${date.getFullYear()}-${date.getMonth() + 1}-${date.getDate()}`;
    if (dayKey !== this.day) {
      this.day = dayKey;
      this.outfit = OutfitSeasons(date);
    }
    return this.outfit;
  }
}

const labelOf = (outfit) => String(outfitLabels[normalizeOutfit(outfit)]);

export function wardrobeTitle(hovered, chosen, date = new Date()) {
  const season = labelOf(OutfitSeasons(date));
  if (hovered) {
    return hovered === 'auto' ? t('Auto · follows the seasons (now: {outfit})', { outfit: season }) : labelOf(hovered);
  }
  return normalizeOutfit(chosen) === 'auto' ? t('Auto · {outfit}', { outfit: season }) : labelOf(chosen);
}

// ---------------------------------------------------------------------------
// Pill colours.

export const pillPalette = Object.freeze([
  '#F5F6F8', '#F4505E', '#F29B38', '#FACC15', '#4ADE80', '#2DD4BF', '#38BDF8', '#818CF8', '#C084FC', '#E879F9',
]);

export function normalizeHex(value) {
  if (typeof value !== 'string') return null;
  const m = /^#?([0-9a-fA-F]{6})$/.exec(value.trim());
  return m ? `#${m[1].toUpperCase()}` : null;
}

export function cleanPillColors(record) {
  const clean = {};
  for (const [id, colour] of Object.entries(record ?? {})) {
    const hex = normalizeHex(colour);
    if (id && hex) clean[id] = hex;
  }
  return clean;
}

export const pillColor = (id, fallback, pillColors) => normalizeHex(pillColors?.[id]) ?? fallback;

export function setPillColor(pillColors, id, colour, fallback) {
  const clean = cleanPillColors(pillColors);
  const hex = normalizeHex(colour);
  if (!hex || hex === normalizeHex(fallback)) delete clean[id];
  else clean[id] = hex;
  return clean;
}

// ---------------------------------------------------------------------------
// Spotify.

export const spotifyInitialState = () => ({
  running: false,
  installed: false,
  track: null,
  playing: false,
  position: 0,
  positionAt: 0,
  shuffle: false,
  repeat: false,
  volume: 50,
});

export function spotifyArtwork(view) {
  const art = view?.artwork;
  const track = view?.state?.track;
  return art && track && art.artUrl === track.artUrl ? art.dataUrl : null;
}

export function spotifyPosition(state, now) {
  let position = state.position ?? 0;
  if (state.playing) position += (now - (state.positionAt ?? 0)) / 1000;
  const duration = state.track?.duration;
  if (typeof duration === 'number' && duration > 0) position = Math.min(position, duration);
  return position;
}

export function withPlaying(state, playing, now) {
  if (Boolean(state.playing) === Boolean(playing)) return state;
  return { ...state, position: spotifyPosition(state, now), positionAt: now, playing };
}

export const isSpotifyAd = (track) => typeof track?.id === 'string' && track.id.startsWith('spotify:ad:');

export const formatTrackTime = (seconds) => formatDuration(Number.isFinite(seconds) ? seconds : 0);

export function volumeLevel(volume) {
  if (!(volume > 0)) return 0;
  if (volume < 34) return 1;
  if (volume < 67) return 2;
  return 3;
}

export const spotifyPlayingShown = (state, activeIds) =>
  Boolean(state?.playing && state.track && activeIds?.includes('integration_spotify'));

const MUSIC_STATES = new Set(['idle', 'working', 'thinking', 'searching', 'finished']);

export const musicAllowed = (music, state) => Boolean(music) && MUSIC_STATES.has(state);

/** view: {playing, state, mode, view, focusId}. */
export function musicBarShown(view) {
  if (!view?.playing || !MUSIC_STATES.has(view.state)) return false;
  if (view.mode === 'compact') return true;
  return view.mode === 'expanded' && view.view === 'overview' && view.focusId === 'integration_spotify';
}

// ---------------------------------------------------------------------------
// Page-side settings defaults (the island's copy before boot answers).

export const defaultSettings = () => ({
  soundEnabled: true,
  soundVolume: 0.12,
  autoCloseInterval: 15,
  openOnHover: false,
  showClock: false,
  absenceInterval: 180,
  activeIntegrations: [...defaultActiveIntegrations],
  mainPill: defaultMainPill,
  screen: 'primary',
  autostart: false,
  hooksInstalled: false,
  model: 'claude-opus-5',
  showPlanInDodad: false,
  planRelayInstalled: false,
  showCodexPlanInDodad: false,
  chatProvider: 'anthropic',
  chatModels: {},
  ollamaUrl: '',
  lmstudioUrl: '',
  customUrl: '',
  shortcuts: {},
  mochiOutfit: 'auto',
  pillColors: {},
  language: '',
});
