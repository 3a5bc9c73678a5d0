// The mascot's two pictures (the body without its beak, and the beak): loading, the recoloured
// and tinted copies with their caches, and drawing the picture at a body size.
// The pictures are requested when this module loads; without the body the mascot is drawn plain.

import { callSoft } from '../engine.js';
import { CREAM, PICTURE } from './tables.js';

const RECOLOUR_CACHE = 16;
const TINT_CACHE = 4;
const HALF = [314, 275];
const DEFAULT_BODY = [245 / 255, 246 / 255, 248 / 255];

const pictures = { body: null, beak: null };

/** A console line that also reaches the program's log when the page runs in the shell. */
function report(level, ...parts) {
  console[level](...parts);
  callSoft('log_line', { message: parts.map((p) => (p instanceof Error ? p.message : String(p))).join(' ') });
}

const loading = [];
// How many of the pictures have loaded: a drawing made before one loaded looks otherwise.
let loaded = 0;

function request(name, what) {
  const Image = globalThis.Image;
  if (!Image) return;
  const image = new Image();
  image.decoding = 'async';
  loading.push(
    new Promise((resolve) => {
      image.onload = () => {
        pictures[name] = image;
        loaded += 1;
        resolve(true);
      };
      image.onerror = () => {
        report('warn', `Nubix: the ${what} picture did not load`);
        resolve(false);
      };
    }),
  );
  image.src = new URL(`/images/mascot-${name}.png`, import.meta.url).href;
}

request('body', 'body (drawing the plain body)');
request('beak', 'beak (Nubix is drawn without it)');

/** True once the body picture has loaded: the mascot is drawn as the picture. */
export const bitmapMode = () => pictures.body !== null;

/** How many of the two pictures have loaded so far. */
export const picturesLoaded = () => loaded;

/** Settles once both pictures have loaded or failed (for tests and benchmarks). */
export const picturesSettled = () => Promise.all(loading);

export function makeCanvas(width, height) {
  if (globalThis.OffscreenCanvas) return new OffscreenCanvas(width, height);
  const canvas = globalThis.document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

export function hexToRgb(hex) {
  const m = /^#([0-9a-fA-F]{6})$/.exec(String(hex ?? '').trim());
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

// Opaque colour texts already made, by their 24-bit value: the renderer asks for the same few
// colours every frame, and each new text is garbage the page's script engine must collect.
const OPAQUE_TEXTS = new Map();
const OPAQUE_TEXTS_MAX = 256;

export function rgbText(rgb, alpha = 1) {
  const r = Math.round(rgb[0] * 255);
  const g = Math.round(rgb[1] * 255);
  const b = Math.round(rgb[2] * 255);
  if (alpha < 1) return `rgba(${r},${g},${b},${alpha})`;
  if (!(r >= 0 && r <= 255 && g >= 0 && g <= 255 && b >= 0 && b <= 255)) return `rgb(${r},${g},${b})`;
  const key = (r << 16) | (g << 8) | b;
  let text = OPAQUE_TEXTS.get(key);
  if (text === undefined) {
    if (OPAQUE_TEXTS.size >= OPAQUE_TEXTS_MAX) OPAQUE_TEXTS.clear();
    text = `rgb(${r},${g},${b})`;
    OPAQUE_TEXTS.set(key, text);
  }
  return text;
}

/** A colour given as "#rrggbb" or as fractions, as fractions (null when neither). */
export function asRgb(colour) {
  if (Array.isArray(colour) && colour.length >= 3) return colour.slice(0, 3).map(Number);
  return typeof colour === 'string' ? hexToRgb(colour) : null;
}

export function isDefaultBody(rgb) {
  return Math.abs(rgb[0] - DEFAULT_BODY[0]) + Math.abs(rgb[1] - DEFAULT_BODY[1]) + Math.abs(rgb[2] - DEFAULT_BODY[2]) <= 0.03;
}

/** The light and dark of a body colour (recolouring, wings): lightened 55 %, darkened to 82 %. */
export function bodyShades(rgb) {
  const light = rgb.map((c) => 255 * c + (255 - 255 * c) * 0.55);
  const dark = rgb.map((c) => 0.82 * 255 * c);
  return { light, dark };
}

export const pictureScale = (rx) => (2 * rx) / PICTURE.width;

export const creamColours = () => (bitmapMode() ? { light: CREAM.light, shade: CREAM.shade } : null);

export const eyeLayout = Object.freeze({ dx: PICTURE.eyeDx / PICTURE.cx, y: (PICTURE.eyeY - PICTURE.cy) / PICTURE.cx });

export const wingAnchor = Object.freeze({ x: PICTURE.wingX, y: PICTURE.wingY });

// --- recolouring

class Lru {
  constructor(size) {
    this.size = size;
    this.map = new Map();
  }
  get(key) {
    if (!this.map.has(key)) return undefined;
    const value = this.map.get(key);
    this.map.delete(key);
    this.map.set(key, value);
    return value;
  }
  set(key, value) {
    this.map.delete(key);
    this.map.set(key, value);
    while (this.map.size > this.size) this.map.delete(this.map.keys().next().value);
  }
  clear() {
    this.map.clear();
  }
}

const recoloured = new Lru(RECOLOUR_CACHE);
const tinted = new Lru(TINT_CACHE);
const failedColours = new Set();

/** Statistics and resets for tests and the benchmark. */
export const pictureCaches = {
  recoloured,
  tinted,
  failedColours,
  clear() {
    recoloured.clear();
    tinted.clear();
    failedColours.clear();
  },
};

/** The body picture in a body colour (a half-size copy), or the cream picture when it cannot be painted. */
export function recolouredBody(rgb) {
  const body = pictures.body;
  if (!body) return null;
  const key = rgb.map((c) => Math.round(Math.min(1, Math.max(0, c)) * 255)).join(',');
  if (failedColours.has(key)) return body;
  const cached = recoloured.get(key);
  if (cached) return cached;
  const canvas = makeCanvas(HALF[0], HALF[1]);
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(body, 0, 0, HALF[0], HALF[1]);
  let data;
  try {
    data = ctx.getImageData(0, 0, HALF[0], HALF[1]);
  } catch (error) {
    report('error', 'Nubix: could not read the picture to paint it', error);
    failedColours.add(key);
    report('error', `Nubix: could not paint the picture rgb(${key}), drawing it cream`);
    return body;
  }
  const { light, dark } = bodyShades(key.split(',').map((c) => Number(c) / 255));
  const px = data.data;
  for (let i = 0; i < px.length; i += 4) {
    if (px[i + 3] === 0) continue;
    const lum = 0.3 * px[i] + 0.59 * px[i + 1] + 0.11 * px[i + 2];
    const v = Math.min(1.4, Math.max(-0.4, (lum - 249.6) / (216.6 - 249.6)));
    px[i] = light[0] + v * (dark[0] - light[0]);
    px[i + 1] = light[1] + v * (dark[1] - light[1]);
    px[i + 2] = light[2] + v * (dark[2] - light[2]);
  }
  ctx.putImageData(data, 0, 0);
  recoloured.set(key, canvas);
  return canvas;
}

/** A copy of a picture with the state colour rising from its bottom (0.72 x tint at the bottom). */
export function tintedPicture(source, sourceKey, rgb, tint) {
  const rounded = rgb.map((c) => Math.round(c * 32) / 32);
  const t = Math.round(tint * 20) / 20;
  const key = `${sourceKey}|${rounded.join(',')}|${t}`;
  const cached = tinted.get(key);
  if (cached) return cached;
  const w = source.width;
  const h = source.height;
  const canvas = makeCanvas(w, h);
  const ctx = canvas.getContext('2d');
  ctx.drawImage(source, 0, 0, w, h);
  ctx.globalCompositeOperation = 'source-atop';
  const gradient = ctx.createLinearGradient(0, h, 0, 0);
  gradient.addColorStop(0, rgbText(rounded, 0.72 * t));
  gradient.addColorStop(1, rgbText(rounded, 0));
  ctx.fillStyle = gradient;
  ctx.fillRect(0, 0, w, h);
  tinted.set(key, canvas);
  return canvas;
}

/**
 * The body picture for a body colour and tint: recoloured when a colour other than the default is
 * given, tinted by the state only when no colour is given at all.
 */
export function bodyPicture(bodyColour, stateRgb = null, tint = 0) {
  const body = pictures.body;
  if (!body) return null;
  const rgb = asRgb(bodyColour);
  if (rgb && !isDefaultBody(rgb)) return recolouredBody(rgb);
  if (!rgb && stateRgb && tint > 0.01) return tintedPicture(body, 'cream', stateRgb, tint);
  return body;
}

export const beakPicture = () => pictures.beak;

/**
 * Draws the picture (and its beak) centred at the origin at the scale 2·rx/627.
 * Returns false when the pictures are not loaded.
 */
export function drawMascotPicture(ctx, rx, bodyColour = null) {
  const picture = bodyPicture(bodyColour);
  if (!picture) return false;
  const k = pictureScale(rx);
  ctx.drawImage(picture, -PICTURE.cx * k, -PICTURE.cy * k, PICTURE.width * k, PICTURE.height * k);
  const beak = pictures.beak;
  if (beak) ctx.drawImage(beak, (PICTURE.beakX - PICTURE.cx) * k, (PICTURE.beakY - PICTURE.cy) * k, PICTURE.beakWidth * k, PICTURE.beakHeight * k);
  return true;
}
