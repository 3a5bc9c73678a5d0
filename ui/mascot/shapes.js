// The mascot's small drawn pieces: eye shapes, badges, particles and wings. Each draws centred on
// the context's origin; the caller translates and scales.

import { DIZZY_STAR, EYE_COLOUR, HEART, STAR, SWEAT, Z_COLOUR } from './tables.js';
import { bodyShades, rgbText } from './pictures.js';

const TAU = Math.PI * 2;

function roundRect(ctx, x, y, w, h, r) {
  const rr = Math.max(0, Math.min(r, w / 2, h / 2));
  ctx.beginPath();
  ctx.moveTo(x + rr, y);
  ctx.arcTo(x + w, y, x + w, y + h, rr);
  ctx.arcTo(x + w, y + h, x, y + h, rr);
  ctx.arcTo(x, y + h, x, y, rr);
  ctx.arcTo(x, y, x + w, y, rr);
  ctx.closePath();
}
export { roundRect };

export function heartPath(ctx, size) {
  const s = size / 2;
  ctx.beginPath();
  ctx.moveTo(0, s * 0.9);
  ctx.bezierCurveTo(-s * 1.3, -s * 0.05, -s * 0.75, -s * 1.05, 0, -s * 0.45);
  ctx.bezierCurveTo(s * 0.75, -s * 1.05, s * 1.3, -s * 0.05, 0, s * 0.9);
  ctx.closePath();
}

export function starPath(ctx, size, points = 5, inner = 0.45) {
  const r = size / 2;
  ctx.beginPath();
  for (let i = 0; i < points * 2; i += 1) {
    const a = -Math.PI / 2 + (i * Math.PI) / points;
    const rad = i % 2 === 0 ? r : r * inner;
    if (i === 0) ctx.moveTo(Math.cos(a) * rad, Math.sin(a) * rad);
    else ctx.lineTo(Math.cos(a) * rad, Math.sin(a) * rad);
  }
  ctx.closePath();
}

function arcStroke(ctx, w, h, up, colour) {
  ctx.strokeStyle = colour;
  ctx.lineWidth = Math.max(1, 0.28 * w);
  ctx.lineCap = 'round';
  ctx.beginPath();
  const dy = up ? -0.28 * h : 0.28 * h;
  ctx.moveTo(-0.5 * w, -dy * 0.35);
  ctx.quadraticCurveTo(0, dy * 1.4, 0.5 * w, -dy * 0.35);
  ctx.stroke();
}

/**
 * One eye of the given shape in a w x h box at the origin. side: -1 left, +1 right. open: the
 * eyelid opening (pill and wide). painted adds the picture look's catch light.
 */
export function drawEyeShape(ctx, shape, side, w, h, open, colour, time, painted = false) {
  if (w <= 0 || h <= 0) return;
  ctx.save();
  ctx.fillStyle = colour;
  switch (shape) {
    case 'wink':
      ctx.restore();
      drawEyeShape(ctx, side < 0 ? 'pill' : 'happy', side, w, h, open, colour, time, painted);
      return;
    case 'wide':
    case 'pill': {
      const ww = shape === 'wide' ? w * 1.16 : w;
      const hh = Math.max(ww * 0.22, (shape === 'wide' ? h * 1.12 : h) * Math.max(0.06, open));
      roundRect(ctx, -ww / 2, -hh / 2, ww, hh, ww / 2);
      ctx.fill();
      if (painted && open > 0.5) {
        ctx.fillStyle = 'rgba(255,255,255,0.9)';
        ctx.beginPath();
        ctx.arc(ww * 0.12, -hh * 0.2, ww * 0.17, 0, TAU);
        ctx.fill();
      }
      break;
    }
    case 'dot':
      ctx.beginPath();
      ctx.arc(0, 0, 0.34 * w, 0, TAU);
      ctx.fill();
      break;
    case 'line':
      ctx.rotate(-side * 0.38);
      roundRect(ctx, -0.55 * w, -0.14 * w, 1.1 * w, 0.28 * w, 0.14 * w);
      ctx.fill();
      break;
    case 'flat':
      roundRect(ctx, -0.55 * w, -0.15 * w, 1.1 * w, 0.3 * w, 0.15 * w);
      ctx.fill();
      break;
    case 'happy':
      arcStroke(ctx, w, h, true, colour);
      break;
    case 'closed':
      arcStroke(ctx, w, h, false, colour);
      break;
    case 'spiral': {
      ctx.rotate(9 * time * side);
      ctx.strokeStyle = colour;
      ctx.lineWidth = Math.max(1, 0.13 * w);
      ctx.lineCap = 'round';
      ctx.beginPath();
      for (let i = 0; i <= 40; i += 1) {
        const a = (i / 40) * 3.2 * Math.PI;
        const r = (i / 40) * 0.55 * w;
        if (i === 0) ctx.moveTo(0, 0);
        else ctx.lineTo(Math.cos(a) * r, Math.sin(a) * r);
      }
      ctx.stroke();
      break;
    }
    case 'heart':
      ctx.fillStyle = HEART;
      heartPath(ctx, 1.25 * w);
      ctx.fill();
      break;
    case 'star':
      ctx.rotate(1.5 * time);
      ctx.fillStyle = STAR;
      starPath(ctx, 1.35 * w);
      ctx.fill();
      break;
    case 'tired':
      ctx.beginPath();
      ctx.ellipse(0, 0, w / 2, h * 0.42, 0, 0, Math.PI);
      ctx.closePath();
      ctx.fill();
      ctx.strokeStyle = colour;
      ctx.lineWidth = Math.max(1, 0.14 * w);
      ctx.lineCap = 'round';
      ctx.beginPath();
      ctx.moveTo(-0.6 * w, -0.04 * h);
      ctx.lineTo(0.6 * w, -0.04 * h);
      ctx.stroke();
      break;
    case 'cup':
      ctx.beginPath();
      ctx.moveTo(-0.5 * w, -0.18 * h);
      ctx.lineTo(0.5 * w, -0.18 * h);
      ctx.quadraticCurveTo(0.5 * w, 0.42 * h, 0, 0.42 * h);
      ctx.quadraticCurveTo(-0.5 * w, 0.42 * h, -0.5 * w, -0.18 * h);
      ctx.fill();
      break;
    default:
      roundRect(ctx, -w / 2, -h / 2, w, h, w / 2);
      ctx.fill();
  }
  ctx.restore();
}

/** A painted eye of the picture look, in picture pixels (40 x 50) at the origin. */
export function drawPictureEye(ctx, shape, side, open = 1, colour = EYE_COLOUR, time = 0) {
  drawEyeShape(ctx, shape, side, 40, 50, open, colour, time, true);
}

/**
 * A wing at (x, y): a leaf 158·(0.55 + 0.45·spread) long and 94 thick in picture pixels times
 * scale, angled from hanging (1.1 rad) toward raised (−0.95) or out (0.35) with the spread.
 * colours: {light, dark} as CSS colours.
 */
export function drawWing(ctx, x, y, side, spread, raised, wave, scale, colours) {
  const length = 158 * (0.55 + 0.45 * spread) * scale;
  const thick = 94 * scale;
  const angle = 1.1 + ((raised ? -0.95 : 0.35) - 1.1) * spread + 0.42 * wave * spread;
  ctx.save();
  ctx.translate(x, y);
  ctx.scale(side, 1);
  ctx.rotate(angle);
  ctx.fillStyle = verticalGradient(ctx, -thick / 2, thick / 2, colours.fill ?? [colours.light, colours.dark]);
  ctx.beginPath();
  ctx.moveTo(-0.1 * length, 0);
  ctx.bezierCurveTo(0.2 * length, -0.62 * thick, 0.8 * length, -0.42 * thick, length, 0);
  ctx.bezierCurveTo(0.8 * length, 0.46 * thick, 0.2 * length, 0.6 * thick, -0.1 * length, 0);
  ctx.closePath();
  ctx.fill();
  ctx.strokeStyle = colours.edge ?? 'rgba(150,110,60,0.28)';
  ctx.lineWidth = Math.max(0.5, 4 * scale);
  ctx.stroke();
  ctx.restore();
}

// A vertical gradient through `colours` (evenly spaced) from y0 to y1. A piece's gradient depends
// only on its colours and its two ends, which stay put while the mascot keeps its size, so the last
// few are kept with the colours array instead of made every frame.
const GRADIENTS = new WeakMap();
const GRADIENTS_MAX = 8;
export function verticalGradient(ctx, y0, y1, colours) {
  let kept = GRADIENTS.get(colours);
  if (!kept) {
    kept = new Map();
    GRADIENTS.set(colours, kept);
  }
  const found = kept.get(y0);
  if (found && found.y1 === y1) return found.gradient;
  const g = ctx.createLinearGradient(0, y0, 0, y1);
  colours.forEach((c, i) => g.addColorStop(colours.length === 1 ? 0 : i / (colours.length - 1), c));
  if (!found && kept.size >= GRADIENTS_MAX) kept.clear();
  kept.set(y0, { y1, gradient: g });
  return g;
}

const CREAM_WINGS = Object.freeze({ light: '#FFF8EC', dark: '#E6CDA4', edge: 'rgba(190,150,95,0.45)', fill: Object.freeze(['#FFF8EC', '#E6CDA4']) });

/** Wing colours for a body colour (fractions) or the cream ones; fill is [light, dark]. */
export function wingColours(rgb) {
  if (!rgb) return CREAM_WINGS;
  const { light, dark } = bodyShades(rgb);
  const colours = {
    light: rgbText(light.map((c) => c / 255)),
    dark: rgbText(dark.map((c) => c / 255)),
    edge: rgbText(dark.map((c) => (c * 0.8) / 255), 0.5),
  };
  colours.fill = [colours.light, colours.dark];
  return colours;
}

/** A badge of radius r at the origin. mini: no glyph. */
export function drawBadge(ctx, kind, colour, r, time, mini) {
  ctx.save();
  if (kind === 'dots') {
    if (mini) {
      const pulse = 0.75 + 0.25 * Math.sin(time * 2.4 * TAU);
      ctx.fillStyle = colour;
      ctx.beginPath();
      ctx.arc(0, 0, r * 0.75 * pulse, 0, TAU);
      ctx.fill();
    } else {
      const w = r * 2.6;
      const h = r * 1.3;
      ctx.fillStyle = '#0B0C0F';
      roundRect(ctx, -w / 2 - r * 0.18, -h / 2 - r * 0.18, w + r * 0.36, h + r * 0.36, h);
      ctx.fill();
      ctx.fillStyle = colour;
      roundRect(ctx, -w / 2, -h / 2, w, h, h / 2);
      ctx.fill();
      const alpha = ctx.globalAlpha;
      for (let i = 0; i < 3; i += 1) {
        const phase = (time * 2.4 - i / 3) % 1;
        const lift = Math.max(0, Math.sin(phase * TAU));
        // White at the dot's strength as the opacity: no new colour text every frame.
        ctx.fillStyle = '#FFFFFF';
        ctx.globalAlpha = alpha * (0.55 + 0.45 * lift);
        ctx.beginPath();
        ctx.arc((i - 1) * w * 0.28, -lift * h * 0.12, r * 0.2 * (1 + 0.25 * lift), 0, TAU);
        ctx.fill();
      }
      ctx.globalAlpha = alpha;
    }
    ctx.restore();
    return;
  }
  const small = kind === 'dot' ? 0.6 : 1;
  if (kind !== 'arrow') {
    ctx.fillStyle = '#0B0C0F';
    ctx.beginPath();
    ctx.arc(0, 0, r * small * 1.18, 0, TAU);
    ctx.fill();
  }
  ctx.fillStyle = colour;
  ctx.beginPath();
  ctx.arc(0, 0, r * small, 0, TAU);
  ctx.fill();
  if (!mini && (kind === 'bang' || kind === 'question')) {
    ctx.fillStyle = '#FFFFFF';
    ctx.font = `900 ${Math.round(r * 1.45)}px system-ui, sans-serif`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(kind === 'bang' ? '!' : '?', 0, r * 0.08);
  }
  if (kind === 'arrow') {
    ctx.strokeStyle = '#FFFFFF';
    ctx.lineWidth = Math.max(1, r * 0.26);
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    ctx.moveTo(0, r * 0.5);
    ctx.lineTo(0, -r * 0.45);
    ctx.moveTo(-r * 0.4, -r * 0.05);
    ctx.lineTo(0, -r * 0.48);
    ctx.lineTo(r * 0.4, -r * 0.05);
    ctx.stroke();
  }
  ctx.restore();
}

/** One particle of size s at the origin, with its rotation and opacity already applied. */
export function drawParticle(ctx, kind, s, wobble) {
  switch (kind) {
    case 'heart':
      ctx.rotate(0.3 * Math.sin(wobble));
      ctx.fillStyle = HEART;
      heartPath(ctx, s);
      ctx.fill();
      break;
    case 'star':
      ctx.fillStyle = STAR;
      starPath(ctx, s);
      ctx.fill();
      break;
    case 'spark':
      ctx.fillStyle = '#FFFFFF';
      starPath(ctx, s, 4, 0.18);
      ctx.fill();
      break;
    case 'sweat':
      ctx.fillStyle = SWEAT;
      ctx.beginPath();
      ctx.moveTo(0, -s / 2);
      ctx.quadraticCurveTo(s * 0.42, s * 0.05, 0, s / 2);
      ctx.quadraticCurveTo(-s * 0.42, s * 0.05, 0, -s / 2);
      ctx.fill();
      break;
    case 'z':
      ctx.fillStyle = Z_COLOUR;
      ctx.font = `700 ${Math.max(1, Math.round(s * 1.2))}px system-ui, sans-serif`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText('z', 0, 0);
      break;
    default:
      break;
  }
}

/** The gold four-point star of the dizzy halo and the greeting's sparks. */
export function drawSparkStar(ctx, size, colour = DIZZY_STAR) {
  ctx.fillStyle = colour;
  starPath(ctx, size, 4, 0.32);
  ctx.fill();
}
