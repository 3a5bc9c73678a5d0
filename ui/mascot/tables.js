// The mascot's fixed tables: its moods, emotes, outfits, particles and colours.
// Colours are fractions of 1 unless written as CSS text.

/** color, tint, eyes, badge, and the behaviour flags of each agent state. */
export const STATES = Object.freeze({
  idle: { color: [0.902, 0.914, 0.933], tint: 0, eyes: 'pill', badge: null },
  working: { color: [0.231, 0.62, 1], tint: 0.72, eyes: 'pill', badge: 'dots' },
  thinking: { color: [0.545, 0.361, 0.965], tint: 0.72, eyes: 'pill', badge: 'dots', look: [0.55, 0.55] },
  searching: { color: [0.388, 0.396, 0.949], tint: 0.72, eyes: 'pill', badge: 'dots', scans: true },
  approval: { color: [0.961, 0.647, 0.141], tint: 0.78, eyes: 'wide', badge: 'bang', bounces: true },
  question: { color: [0.133, 0.827, 0.933], tint: 0.75, eyes: 'pill', badge: 'question', tilt: 0.17 },
  error: { color: [0.957, 0.314, 0.369], tint: 0.78, eyes: 'flat', badge: 'dot' },
  finished: { color: [0.204, 0.831, 0.6], tint: 0.35, eyes: 'happy', badge: 'dot' },
  ratelimit: { color: [0.984, 0.573, 0.235], tint: 0.72, eyes: 'tired', badge: 'dot', sweats: true },
  sleeping: { color: [0.58, 0.635, 0.722], tint: 0.32, eyes: 'closed', badge: null, breathes: true, zs: true },
  dizzy: { color: [0.957, 0.447, 0.714], tint: 0.7, eyes: 'spiral', badge: null },
});

export const STATE_NAMES = Object.freeze(Object.keys(STATES));

/** The eye shape each emote shows. */
export const EMOTE_EYES = Object.freeze({
  love: 'heart',
  surprised: 'dot',
  proud: 'star',
  wink: 'wink',
  yawn: 'tired',
  happy: 'happy',
  annoyed: 'line',
});

export const EMOTE_NAMES = Object.freeze(Object.keys(EMOTE_EYES));

export const EYE_SHAPES = Object.freeze([
  'pill', 'wide', 'dot', 'line', 'flat', 'happy', 'closed', 'spiral', 'heart', 'star', 'tired', 'wink', 'cup',
]);

export const OUTFIT_NAMES = Object.freeze([
  'none', 'partyHat', 'beanie', 'crown', 'sunglasses', 'roundGlasses', 'bow', 'scarf', 'witchHat', 'pumpkin',
  'santaHat', 'bunnyEars',
]);
export const HATS = new Set(['beanie', 'santaHat', 'partyHat', 'crown', 'witchHat']);
export const FACE_WORN = new Set(['sunglasses', 'roundGlasses', 'bow', 'scarf', 'pumpkin']);

export const BADGE_KINDS = Object.freeze(['dots', 'bang', 'question', 'dot', 'arrow']);
export const PARTICLE_KINDS = Object.freeze(['heart', 'star', 'spark', 'sweat', 'z']);

export const HEART = '#FF4D6D';
export const STAR = '#F7B32B';
export const SWEAT = '#7CC7FF';
export const Z_COLOUR = 'rgb(209,219,235)';
export const DIZZY_STAR = '#F4D774';

export const CREAM = Object.freeze({ light: '#FFF8EC', shade: '#E6CDA4' });
export const PLAIN_BODY = Object.freeze({ light: [0.929, 0.929, 0.937], shade: [0.769, 0.773, 0.792] });
export const EYE_COLOUR = 'rgb(26,20,18)';
export const MINI_EYE_COLOUR = 'rgb(16,19,26)';

// The pictures' frame: the body picture's size, its reference centre, where the renderer paints
// the eyes and the wings, and where the beak picture goes.
export const PICTURE = Object.freeze({
  width: 627,
  height: 549,
  cx: 313.5,
  cy: 322,
  eyeDx: 98,
  eyeY: 284,
  beakX: 258,
  beakY: 287,
  beakWidth: 112,
  beakHeight: 108,
  wingX: 252.5,
  wingY: 18,
});
