// The wardrobe's outfit previews: a small mascot wearing the outfit, drawn into a square.

import { MascotEngine } from './mascot.js';

// Measures are given for a 40-unit square and scaled to the square's size.
const UNIT_SQUARE = 40;
const BODY_R = 10;
const BODY_DROP = 6.2;

let still = null;
function stillMascot() {
  // A mascot that never moves on its own: a fixed clock and no randomness.
  if (!still) still = new MascotEngine({ now: () => 0, random: () => 0.5, sounds: null });
  return still;
}

/** Clears the square and draws the preview of outfit ("auto" shows the season's outfit with a label). */
export function drawOutfitThumbnail(ctx, size, outfit, seasonOutfit, label = '') {
  ctx.save();
  ctx.clearRect(0, 0, size, size);
  const s = size / UNIT_SQUARE;
  ctx.scale(s, s);
  const c = UNIT_SQUARE / 2;
  if (outfit === 'none') {
    ctx.strokeStyle = '#454850';
    ctx.lineWidth = 1.6;
    ctx.beginPath();
    ctx.arc(c, c, 5.33, 0, Math.PI * 2);
    ctx.moveTo(c - 3.77, c + 3.77);
    ctx.lineTo(c + 3.77, c - 3.77);
    ctx.stroke();
    ctx.restore();
    return;
  }
  const mascot = stillMascot();
  mascot.setOutfit(outfit === 'auto' ? seasonOutfit || 'none' : outfit, false);
  // The renderer's box for R = 10 is 33.3 wide; its body centre sits 0.06 R below the box's middle.
  const w = BODY_R / 0.3;
  ctx.save();
  ctx.translate(c - w / 2, c + BODY_DROP - w / 2 - 0.06 * BODY_R);
  mascot.draw(ctx, w, w);
  ctx.restore();
  if (outfit === 'auto' && label) {
    const lw = 14;
    const lh = 6.5;
    const x = c - lw / 2;
    const y = UNIT_SQUARE - lh - 1;
    ctx.fillStyle = 'rgba(0,0,0,0.6)';
    ctx.beginPath();
    ctx.roundRect(x, y, lw, lh, 2);
    ctx.fill();
    let font = 4.2;
    ctx.font = `800 ${font}px system-ui, sans-serif`;
    while (font > 2.6 && ctx.measureText(label).width > 12) {
      font = Math.max(2.6, font - 0.2);
      ctx.font = `800 ${font}px system-ui, sans-serif`;
    }
    ctx.fillStyle = '#FFFFFF';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(label, c, y + lh / 2 + 0.2);
  }
  ctx.restore();
}
