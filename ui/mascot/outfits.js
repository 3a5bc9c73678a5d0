// The outfits, in the two looks. Every outfit draws into a head frame `fit` built by the renderer:
//   u       the head's half-width in pixels (the unit of every outfit measure)
//   top     y of the top of the head; eyeY, eyeDx the eyes' height and half-distance
//   faceX   horizontal shift of the face (head turn); swing the follow-through (−1…1)
//   bodyHalf, scarfDrop  the body's half-width and the scarf's height below the eyes
//   front   the depth of the front of the head (negative: turned away)
//   bitmap  the picture look (its own colours); fine false on tiny bodies (no details)
// An outfit has a back layer (behind the body) and a front layer.

import { FACE_WORN, HATS } from './tables.js';
import { heartPath, roundRect, starPath, verticalGradient as vertical } from './shapes.js';
import { ease } from '../engine.js';

const TAU = Math.PI * 2;

const PALETTES = {
  beanie: {
    plain: { knit: ['#7DB6FF', '#2F6FE0'], brim: ['#3C7BEA', '#2257C4'], pom: '#FFFFFF' },
    bitmap: { knit: ['#A9DCC0', '#7CC4A0'], brim: ['#7CC4A0', '#4E9C7A'], pom: '#FFF3DC' },
  },
  santaHat: {
    plain: { cloth: ['#FF6B6B', '#E53935', '#B71C1C'], fur: '#FFFFFF' },
    bitmap: { cloth: ['#FF8080', '#F2504F', '#CF3440'], fur: '#FFFFFF' },
  },
  partyHat: {
    plain: { cone: ['#FF9BD0', '#F15BAE', '#C2187A'], dots: '#FFFFFF', trim: '#FFD84D', pom: ['#FFE27A', '#F2B705'] },
    bitmap: { cone: ['#FFF1D6', '#FFE3B8', '#F2CF9A'], dots: '#FF8F80', trim: '#FF8F80', pom: ['#F5D572', '#E9C14E'] },
  },
  crown: {
    plain: { gold: ['#FFE58A', '#FBBF24', '#D08A0B'], gems: ['#EF4444', '#3B82F6', '#22C55E', '#A855F7'] },
    bitmap: { gold: ['#FBE38C', '#E3BF4E', '#B88A22'], gems: ['#FF8A9A', '#8FD3FF', '#FF8A9A', '#8FD3FF'] },
  },
  witchHat: {
    plain: { cone: ['#7C3AED', '#4C1D95', '#2E1065'], brim: ['#5B21B6', '#3B0764'], band: '#F97316', buckle: ['#FCD34D', '#C2410C'] },
    bitmap: { cone: ['#9A58A8', '#73378A', '#4E2160'], brim: ['#73378A', '#4E2160'], band: '#D4AF37', buckle: ['#F2D77A', '#A9861F'] },
  },
  sunglasses: {
    plain: { lens: 'rgba(17,19,23,0.82)', frame: '#0B0C0F' },
    bitmap: { lens: 'rgba(255,150,175,0.78)', frame: '#F07A92', temple: '#E0607A' },
  },
  roundGlasses: {
    plain: { frame: ['#9A5A1A', '#7A4510'], glass: 'rgba(190,225,255,0.35)' },
    bitmap: { frame: ['#F2D77A', '#D4AF37', '#A9861F'], glass: 'rgba(255,255,255,0.22)' },
  },
  bow: {
    plain: { bow: ['#FF8CC6', '#DB2777'], ribbon: ['#FF8CC6', '#DB2777'] },
    bitmap: { bow: ['#E2C6FA', '#A776DB'], ribbon: ['#C59BEA', '#9B6BCF'] },
  },
  scarf: {
    plain: { cloth: ['#F87171', '#B91C1C'], stripe: '#FFFFFF' },
    bitmap: { cloth: ['#EDB04F', '#C98A2E'], stripe: '#FFF1D6' },
  },
  pumpkin: {
    plain: { body: ['#FFA94D', '#E8590C'], stem: ['#65A30D', '#3F6212'], leaf: '#65A30D' },
    bitmap: { body: ['#FFA94D', '#E8590C'], stem: ['#7A9A3A', '#4F6B1E'], leaf: '#7CB342' },
  },
  bunnyEars: {
    plain: { ear: ['#F9F0F0', '#EADADA'], inner: 'rgba(252,165,165,0.7)' },
    bitmap: { ear: ['#FFF8EC', '#E8D3B2'], inner: '#FFC2CF' },
  },
};

/** The pumpkin's body colours, for the renderer's body fill and the picture's orange copy. */
export const PUMPKIN = Object.freeze({ light: '#FFA94D', dark: '#E8590C', rgb: [1, 0.663, 0.302] });

const palette = (name, fit) => PALETTES[name][fit.bitmap ? 'bitmap' : 'plain'];

// --- hats (drawn in a frame whose origin is the top centre of the head)

function beanie(ctx, fit) {
  const { u } = fit;
  const p = palette('beanie', fit);
  ctx.fillStyle = vertical(ctx, -0.55 * u, 0.2 * u, p.knit);
  ctx.beginPath();
  ctx.moveTo(-0.86 * u, 0.24 * u);
  ctx.bezierCurveTo(-0.86 * u, -0.5 * u, 0.86 * u, -0.5 * u, 0.86 * u, 0.24 * u);
  ctx.closePath();
  ctx.fill();
  if (fit.fine) {
    ctx.strokeStyle = 'rgba(0,0,0,0.12)';
    ctx.lineWidth = 0.025 * u;
    for (let i = -3; i <= 3; i += 1) {
      ctx.beginPath();
      ctx.moveTo(i * 0.2 * u, 0.18 * u);
      ctx.quadraticCurveTo(i * 0.16 * u, -0.1 * u, i * 0.1 * u, -0.3 * u);
      ctx.stroke();
    }
  }
  ctx.fillStyle = vertical(ctx, 0.12 * u, 0.4 * u, p.brim);
  roundRect(ctx, -0.92 * u, 0.12 * u, 1.84 * u, 0.28 * u, 0.12 * u);
  ctx.fill();
  if (fit.fine) {
    ctx.strokeStyle = 'rgba(0,0,0,0.14)';
    ctx.lineWidth = 0.02 * u;
    for (let i = -8; i <= 8; i += 1) {
      ctx.beginPath();
      ctx.moveTo(i * 0.1 * u, 0.15 * u);
      ctx.lineTo(i * 0.1 * u, 0.37 * u);
      ctx.stroke();
    }
  }
  ctx.fillStyle = p.pom;
  ctx.beginPath();
  ctx.arc(fit.swing * 0.05 * u, -0.42 * u, 0.17 * u, 0, TAU);
  ctx.fill();
}

function santaHat(ctx, fit) {
  const { u, swing } = fit;
  const p = palette('santaHat', fit);
  const tipX = 0.75 * u + swing * 0.25 * u;
  const tipY = -0.35 * u + Math.abs(swing) * 0.1 * u;
  ctx.fillStyle = vertical(ctx, -0.8 * u, 0.2 * u, p.cloth);
  ctx.beginPath();
  ctx.moveTo(-0.8 * u, 0.2 * u);
  ctx.bezierCurveTo(-0.7 * u, -0.75 * u, 0.2 * u, -0.95 * u, tipX, tipY);
  ctx.bezierCurveTo(0.4 * u, -0.45 * u, 0.75 * u, -0.2 * u, 0.8 * u, 0.2 * u);
  ctx.closePath();
  ctx.fill();
  ctx.fillStyle = p.fur;
  roundRect(ctx, -0.9 * u, 0.08 * u, 1.8 * u, 0.3 * u, 0.15 * u);
  ctx.fill();
  ctx.beginPath();
  ctx.arc(tipX, tipY, 0.15 * u, 0, TAU);
  ctx.fill();
  if (fit.fine) {
    ctx.fillStyle = 'rgba(0,0,0,0.06)';
    for (let i = -4; i <= 4; i += 1) {
      ctx.beginPath();
      ctx.arc(i * 0.2 * u, 0.28 * u, 0.05 * u, 0, TAU);
      ctx.fill();
    }
  }
}

function partyHat(ctx, fit) {
  const { u, swing } = fit;
  const p = palette('partyHat', fit);
  const tipX = swing * 0.12 * u;
  const tipY = -1.0 * u;
  ctx.fillStyle = vertical(ctx, tipY, 0.15 * u, p.cone);
  ctx.beginPath();
  ctx.moveTo(-0.45 * u, 0.15 * u);
  ctx.lineTo(tipX, tipY);
  ctx.lineTo(0.45 * u, 0.15 * u);
  ctx.quadraticCurveTo(0, 0.3 * u, -0.45 * u, 0.15 * u);
  ctx.fill();
  if (fit.fine) {
    ctx.fillStyle = p.dots;
    for (const [dx, dy] of [[-0.15, -0.1], [0.16, -0.25], [-0.04, -0.5], [0.05, 0.02]]) {
      ctx.beginPath();
      ctx.arc(dx * u + tipX * (1 - (dy + 1)), dy * u, 0.05 * u, 0, TAU);
      ctx.fill();
    }
  }
  ctx.strokeStyle = p.trim;
  ctx.lineWidth = 0.08 * u;
  ctx.lineCap = 'round';
  ctx.beginPath();
  ctx.moveTo(-0.46 * u, 0.15 * u);
  ctx.quadraticCurveTo(0, 0.3 * u, 0.46 * u, 0.15 * u);
  ctx.stroke();
  ctx.fillStyle = vertical(ctx, tipY - 0.14 * u, tipY + 0.14 * u, p.pom);
  ctx.beginPath();
  ctx.arc(tipX, tipY, 0.13 * u, 0, TAU);
  ctx.fill();
}

function crown(ctx, fit, back) {
  const { u } = fit;
  const p = palette('crown', fit);
  const w = 0.72 * u;
  if (back) {
    if (fit.bitmap) return;
    ctx.fillStyle = p.gold[2];
    roundRect(ctx, -w * 0.92, -0.18 * u, 1.84 * w, 0.16 * u, 0.05 * u);
    ctx.fill();
    return;
  }
  ctx.fillStyle = vertical(ctx, -0.5 * u, 0.2 * u, p.gold);
  ctx.beginPath();
  ctx.moveTo(-w, 0.2 * u);
  const points = 8;
  for (let i = 0; i <= points; i += 1) {
    const x = -w + (2 * w * i) / points;
    ctx.lineTo(x, i % 2 === 0 ? -0.45 * u : -0.12 * u);
  }
  ctx.lineTo(w, 0.2 * u);
  ctx.closePath();
  ctx.fill();
  ctx.fillStyle = p.gold[0];
  for (let i = 0; i <= points; i += 2) {
    ctx.beginPath();
    ctx.arc(-w + (2 * w * i) / points, -0.47 * u, 0.07 * u, 0, TAU);
    ctx.fill();
  }
  ctx.fillStyle = p.gold[2];
  ctx.fillRect(-w, 0.08 * u, 2 * w, 0.12 * u);
  if (fit.fine) {
    p.gems.forEach((gem, i) => {
      ctx.fillStyle = gem;
      ctx.beginPath();
      ctx.arc(-w * 0.66 + i * w * 0.44, -0.04 * u, 0.065 * u, 0, TAU);
      ctx.fill();
    });
  }
}

function witchHat(ctx, fit, back) {
  const { u, swing } = fit;
  const p = palette('witchHat', fit);
  if (back) {
    if (fit.bitmap) return;
    ctx.fillStyle = p.brim[1];
    ctx.beginPath();
    ctx.ellipse(0, 0.14 * u, 1.3 * u, 0.26 * u, 0, Math.PI, TAU);
    ctx.fill();
    return;
  }
  ctx.fillStyle = vertical(ctx, 0.0, 0.35 * u, p.brim);
  ctx.beginPath();
  ctx.ellipse(0, 0.16 * u, 1.3 * u, 0.24 * u, 0, fit.bitmap ? 0 : 0, fit.bitmap ? TAU : Math.PI);
  ctx.fill();
  const bend = 0.35 * u + swing * 0.15 * u;
  ctx.fillStyle = vertical(ctx, -1.1 * u, 0.15 * u, p.cone);
  ctx.beginPath();
  ctx.moveTo(-0.6 * u, 0.15 * u);
  ctx.quadraticCurveTo(-0.3 * u, -0.6 * u, -0.05 * u, -0.95 * u);
  ctx.quadraticCurveTo(bend * 0.6, -1.15 * u, bend, -0.9 * u);
  ctx.quadraticCurveTo(0.15 * u, -0.8 * u, 0.22 * u, -0.55 * u);
  ctx.quadraticCurveTo(0.45 * u, -0.2 * u, 0.6 * u, 0.15 * u);
  ctx.closePath();
  ctx.fill();
  ctx.fillStyle = p.band;
  ctx.fillRect(-0.56 * u, -0.04 * u, 1.12 * u, 0.14 * u);
  if (fit.fine) {
    ctx.strokeStyle = p.buckle[0];
    ctx.lineWidth = 0.04 * u;
    ctx.strokeRect(-0.1 * u, -0.06 * u, 0.2 * u, 0.18 * u);
    ctx.fillStyle = p.buckle[1];
    ctx.fillRect(-0.03 * u, -0.02 * u, 0.06 * u, 0.1 * u);
  }
}

// --- face-worn (drawn in the face frame: origin between the eyes)

function sunglasses(ctx, fit) {
  const { u, eyeDx } = fit;
  const p = palette('sunglasses', fit);
  const r = 0.3 * u;
  ctx.lineJoin = 'round';
  for (const side of [-1, 1]) {
    ctx.save();
    ctx.translate(side * eyeDx, 0);
    if (fit.bitmap) {
      heartPath(ctx, 2.3 * r);
      ctx.fillStyle = p.lens;
      ctx.fill();
      ctx.strokeStyle = p.frame;
      ctx.lineWidth = 0.06 * u;
      ctx.stroke();
    } else {
      roundRect(ctx, -r * 1.05, -r * 0.75, 2.1 * r, 1.5 * r, 0.55 * r);
      ctx.fillStyle = p.lens;
      ctx.fill();
      ctx.strokeStyle = p.frame;
      ctx.lineWidth = 0.06 * u;
      ctx.stroke();
      if (fit.fine) {
        ctx.strokeStyle = 'rgba(255,255,255,0.35)';
        ctx.lineWidth = 0.03 * u;
        ctx.beginPath();
        ctx.moveTo(-r * 0.6, -r * 0.3);
        ctx.lineTo(-r * 0.2, -r * 0.55);
        ctx.stroke();
      }
    }
    ctx.restore();
  }
  ctx.strokeStyle = p.temple ?? p.frame;
  ctx.lineWidth = 0.06 * u;
  ctx.beginPath();
  ctx.moveTo(-eyeDx + r, -0.1 * r);
  ctx.quadraticCurveTo(0, -0.45 * r, eyeDx - r, -0.1 * r);
  ctx.moveTo(-eyeDx - r, -0.1 * r);
  ctx.lineTo(-eyeDx - 1.6 * r, -0.25 * r);
  ctx.moveTo(eyeDx + r, -0.1 * r);
  ctx.lineTo(eyeDx + 1.6 * r, -0.25 * r);
  ctx.stroke();
}

function roundGlasses(ctx, fit) {
  const { u, eyeDx } = fit;
  const p = palette('roundGlasses', fit);
  const r = 0.27 * u;
  for (const side of [-1, 1]) {
    ctx.fillStyle = p.glass;
    ctx.beginPath();
    ctx.arc(side * eyeDx, 0, r, 0, TAU);
    ctx.fill();
    ctx.strokeStyle = p.frame[0];
    ctx.lineWidth = 0.055 * u;
    ctx.stroke();
  }
  ctx.strokeStyle = p.frame[p.frame.length - 1];
  ctx.lineWidth = 0.05 * u;
  ctx.beginPath();
  ctx.moveTo(-eyeDx + r, -0.1 * r);
  ctx.quadraticCurveTo(0, -0.5 * r, eyeDx - r, -0.1 * r);
  ctx.moveTo(-eyeDx - r, 0);
  ctx.lineTo(-eyeDx - 1.5 * r, -0.2 * r);
  ctx.moveTo(eyeDx + r, 0);
  ctx.lineTo(eyeDx + 1.5 * r, -0.2 * r);
  ctx.stroke();
}

function bow(ctx, fit, grow) {
  const { u } = fit;
  const p = palette('bow', fit);
  ctx.save();
  ctx.translate(0.55 * u, -0.62 * u);
  ctx.rotate(0.35);
  ctx.scale(grow, grow);
  const wing = (side) => {
    ctx.fillStyle = vertical(ctx, -0.25 * u, 0.25 * u, p.bow);
    ctx.beginPath();
    ctx.moveTo(0, 0);
    ctx.bezierCurveTo(side * 0.2 * u, -0.32 * u, side * 0.45 * u, -0.25 * u, side * 0.42 * u, 0);
    ctx.bezierCurveTo(side * 0.45 * u, 0.25 * u, side * 0.2 * u, 0.32 * u, 0, 0);
    ctx.fill();
  };
  if (fit.bitmap) {
    ctx.fillStyle = p.ribbon[0];
    for (const side of [-1, 1]) {
      ctx.beginPath();
      ctx.moveTo(0, 0);
      ctx.lineTo(side * 0.18 * u, 0.38 * u);
      ctx.lineTo(side * 0.06 * u, 0.34 * u);
      ctx.closePath();
      ctx.fill();
    }
  }
  wing(-1);
  wing(1);
  ctx.fillStyle = p.bow[1];
  ctx.beginPath();
  ctx.arc(0, 0, 0.09 * u, 0, TAU);
  ctx.fill();
  ctx.restore();
}

function scarf(ctx, fit) {
  const { u } = fit;
  const p = palette('scarf', fit);
  const y = fit.scarfDrop * u;
  const half = fit.bodyHalf;
  ctx.fillStyle = vertical(ctx, y - 0.15 * u, y + 0.2 * u, p.cloth);
  ctx.beginPath();
  ctx.moveTo(-half, y - 0.12 * u);
  ctx.quadraticCurveTo(0, y + 0.08 * u, half, y - 0.12 * u);
  ctx.lineTo(half * 0.98, y + 0.1 * u);
  ctx.quadraticCurveTo(0, y + 0.32 * u, -half * 0.98, y + 0.1 * u);
  ctx.closePath();
  ctx.fill();
  const ends = fit.bitmap ? [0.32, 0.52] : [0.4];
  for (const x of ends) {
    ctx.fillStyle = vertical(ctx, y, y + 0.6 * u, p.cloth);
    ctx.beginPath();
    ctx.moveTo(x * u - 0.1 * u, y + 0.1 * u);
    ctx.lineTo(x * u + 0.12 * u, y + 0.1 * u);
    ctx.lineTo(x * u + 0.1 * u + fit.swing * 0.05 * u, y + 0.6 * u);
    ctx.lineTo(x * u - 0.12 * u + fit.swing * 0.05 * u, y + 0.58 * u);
    ctx.closePath();
    ctx.fill();
    if (fit.fine) {
      ctx.strokeStyle = p.stripe;
      ctx.lineWidth = 0.035 * u;
      ctx.beginPath();
      ctx.moveTo(x * u - 0.11 * u, y + 0.32 * u);
      ctx.lineTo(x * u + 0.11 * u, y + 0.33 * u);
      if (!fit.bitmap) {
        for (let i = 0; i < 4; i += 1) {
          const fx = x * u - 0.1 * u + i * 0.066 * u + fit.swing * 0.05 * u;
          ctx.moveTo(fx, y + 0.59 * u);
          ctx.lineTo(fx, y + 0.68 * u);
        }
      }
      ctx.stroke();
    }
  }
  if (fit.fine) {
    ctx.strokeStyle = p.stripe;
    ctx.lineWidth = 0.04 * u;
    for (const x of [-0.9, -0.45, 0, 0.45, 0.9]) {
      ctx.beginPath();
      ctx.moveTo(x * half, y - 0.07 * u + Math.abs(x) * 0.0);
      ctx.lineTo(x * half + 0.04 * u, y + 0.17 * u);
      ctx.stroke();
    }
  }
}

function pumpkinTop(ctx, fit) {
  const { u } = fit;
  const p = palette('pumpkin', fit);
  ctx.fillStyle = vertical(ctx, -0.3 * u, 0.05 * u, p.stem);
  roundRect(ctx, -0.07 * u, -0.28 * u, 0.14 * u, 0.34 * u, 0.05 * u);
  ctx.fill();
  const leaves = fit.bitmap ? [1, -1] : [1];
  for (const side of leaves) {
    ctx.fillStyle = p.leaf;
    ctx.beginPath();
    ctx.moveTo(0, -0.08 * u);
    ctx.quadraticCurveTo(side * 0.2 * u, -0.32 * u, side * 0.42 * u, -0.16 * u);
    ctx.quadraticCurveTo(side * 0.22 * u, 0.0, 0, -0.08 * u);
    ctx.fill();
  }
}

function bunnyEars(ctx, fit) {
  const { u, swing } = fit;
  const p = palette('bunnyEars', fit);
  for (const side of [-1, 1]) {
    ctx.save();
    ctx.translate(side * 0.34 * u, 0.1 * u);
    ctx.rotate(side * 0.18 + swing * 0.12);
    const folded = fit.bitmap && side > 0;
    const len = folded ? 0.6 * u : 0.9 * u;
    ctx.fillStyle = vertical(ctx, -len, 0, p.ear);
    ctx.beginPath();
    ctx.ellipse(0, -len / 2, 0.17 * u, len / 2, 0, 0, TAU);
    ctx.fill();
    ctx.fillStyle = p.inner;
    ctx.beginPath();
    ctx.ellipse(0, -len / 2 + 0.04 * u, 0.09 * u, len / 2 - 0.1 * u, 0, 0, TAU);
    ctx.fill();
    if (folded) {
      ctx.fillStyle = p.ear[1];
      ctx.beginPath();
      ctx.ellipse(0.16 * u, -len + 0.05 * u, 0.16 * u, 0.1 * u, 0.6, 0, TAU);
      ctx.fill();
    }
    ctx.restore();
  }
}

const back = (p) => ease.back(Math.min(1, Math.max(0, p)));

/** Draws the outfit's layer ('back' or 'front') into the head frame fit, with presence p. */
export function drawOutfitLayer(ctx, name, layer, fit, p) {
  if (!name || name === 'none') return;
  const { ry } = fit;
  ctx.save();
  ctx.translate(fit.faceX, 0);
  if (HATS.has(name)) {
    const drop = (1 - back(p)) * ry;
    const s = 0.85 + 0.15 * back(p);
    ctx.translate(fit.swing * 0.04 * fit.u, fit.top - drop);
    ctx.rotate(fit.swing * 0.08);
    ctx.scale(s, s);
    if (layer === 'back') {
      if (name === 'crown') crown(ctx, fit, true);
      if (name === 'witchHat') witchHat(ctx, fit, true);
    } else if (name === 'beanie') beanie(ctx, fit);
    else if (name === 'santaHat') santaHat(ctx, fit);
    else if (name === 'partyHat') partyHat(ctx, fit);
    else if (name === 'crown') crown(ctx, fit, false);
    else if (name === 'witchHat') witchHat(ctx, fit, false);
  } else if (name === 'bunnyEars') {
    if (layer === 'back') {
      ctx.translate(0, fit.top + (1 - back(p)) * 0.3 * ry);
      bunnyEars(ctx, fit);
    }
  } else if (FACE_WORN.has(name)) {
    const wanted = fit.front < 0 ? 'back' : 'front';
    if (layer === wanted) {
      if (name === 'sunglasses' || name === 'roundGlasses') {
        ctx.translate(0, fit.eyeY - 0.25 * ry * (1 - p));
        if (name === 'sunglasses') sunglasses(ctx, fit);
        else roundGlasses(ctx, fit);
      } else if (name === 'scarf') {
        ctx.translate(0, fit.eyeY - 0.3 * ry * (1 - p));
        scarf(ctx, fit);
      } else if (name === 'bow') {
        ctx.translate(0, fit.eyeY);
        bow(ctx, fit, back(p));
      } else if (name === 'pumpkin') {
        ctx.translate(0, fit.top);
        pumpkinTop(ctx, fit);
      }
    }
  }
  ctx.restore();
}

export { starPath };
