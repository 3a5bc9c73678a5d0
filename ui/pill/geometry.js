// The pill's views and sizes, as plain functions of its state (node imports them for tests).

export const BAR_COUNT = 9;
export const RESTING = Object.freeze({ long: 44, thick: 8 });
export const OPEN_THICK = 34;
export const HOT_OPEN = Object.freeze({ long: 200, thick: 46 });
export const HOT_RESTING = Object.freeze({ long: 96, thick: 26 });
export const BUBBLE_MARGIN = 6;
const HOUR_MS = 3600 * 1000;

export function defaultPillState() {
  return { phase: 'idle', edge: 'bottom', key: 'right_ctrl', noteStartedAt: null, announcement: null, enabled: false, voice: null };
}

export const isVertical = (edge) => edge === 'left' || edge === 'right';

export function pillShown(state) {
  return Boolean(state.enabled || state.noteStartedAt != null || state.announcement || state.voice || state.phase !== 'idle');
}

export function pillView(state, hovered) {
  const { phase } = state;
  if (phase === 'locked') return 'handsFree';
  if (phase === 'listening' || phase === 'thinking') return 'live';
  if (phase === 'copied' || phase === 'failed' || phase === 'pastedAgain') return 'message';
  if (state.voice) return 'voice';
  if (state.noteStartedAt != null) return 'note';
  if (hovered) return 'toolbar';
  return 'resting';
}

/** The capsule's {width, height}: long along the edge, thick across it. */
export function capsuleSize(view, edge, { noteMs = 0, messageWidth = 0 } = {}) {
  const vertical = isVertical(edge);
  let long;
  let thick = OPEN_THICK;
  if (view === 'resting') ({ long, thick } = RESTING);
  else if (view === 'toolbar') long = 150;
  else if (view === 'note') long = vertical ? 128 : noteMs >= HOUR_MS ? 152 : 136;
  else if (view === 'handsFree') long = 189;
  else if (view === 'message') long = vertical ? 76 : Math.ceil(messageWidth) + 59;
  else long = 118;
  return vertical ? { width: thick, height: long } : { width: long, height: thick };
}

/** The rectangles that catch the pointer: the pill's, plus the bubble's grown by 6 px. */
export function hotRects(resting, edge, page, bubble = null) {
  const { long, thick } = resting ? HOT_RESTING : HOT_OPEN;
  const rects = [];
  if (edge === 'left') rects.push([0, Math.round((page.height - long) / 2), thick, long]);
  else if (edge === 'right') rects.push([page.width - thick, Math.round((page.height - long) / 2), thick, long]);
  else rects.push([Math.round((page.width - long) / 2), page.height - thick, long, thick]);
  if (bubble && bubble.width > 0 && bubble.height > 0) {
    const m = BUBBLE_MARGIN;
    rects.push([Math.round(bubble.left - m), Math.round(bubble.top - m), Math.round(bubble.width + 2 * m), Math.round(bubble.height + 2 * m)]);
  }
  return rects;
}

/** A bar's target level at time t (ms). */
export function barTarget(i, t, { thinking, listening, bands, speaking, playing, voiceListening }) {
  if (thinking) return 0.25 + 0.25 * Math.sin(t / 160 - 0.7 * i);
  if (listening) return bands[i] ?? 0;
  if (speaking) return playing ? 0.2 + 0.35 * Math.abs(Math.sin(t / 110 + 1.3 * i) * Math.sin(t / 270 - 0.6 * i)) : 0.05;
  if (voiceListening) return 0.08 + 0.08 * Math.sin(t / 400 - 0.5 * i);
  return 0;
}

const MALE = /male|man|david|paul|guy|henri|claude|mark|thomas/i;
const FEMALE = /female|woman|zira|hortense|julie|denise|aria|jenny|samantha|amelie|eloise/i;

/** The system voice for a language and gender, or null. */
export function pickVoice(voices, lang, gender) {
  const wanted = String(lang || '').toLowerCase();
  const primary = wanted.split('-')[0];
  const exact = voices.filter((v) => String(v.lang).toLowerCase() === wanted);
  const same = voices.filter((v) => String(v.lang).toLowerCase().split(/[-_]/)[0] === primary);
  const candidates = exact.length ? exact : same;
  if (candidates.length === 0) return null;
  const isFemale = (v) => FEMALE.test(v.name);
  const isMale = (v) => MALE.test(v.name) && !isFemale(v);
  const found = gender === 'male' ? candidates.find(isMale) : candidates.find(isFemale);
  return found ?? candidates[0];
}
