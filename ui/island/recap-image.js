// The weekly recap's share picture: a 1080 x 1920 canvas with the mascot, the week's total time,
// its counts and a few rows of facts. The caller turns the canvas into a PNG.

import { MascotEngine } from '../mascot/mascot.js';
import { formatCount, formatMinutes } from './recap-summary.js';

export const IMAGE_WIDTH = 1080;
export const IMAGE_HEIGHT = 1920;
const FOOTER_Y = IMAGE_HEIGHT - 60 - 24;
const FONT = "'Inter', 'Segoe UI', system-ui, sans-serif";
const MONO = "'JetBrains Mono', 'DejaVu Sans Mono', monospace";
const NO_SPACING = /[\u0590-\u08FF\u0900-\u0DFF\u1100-\u11FF\u2E80-\u9FFF\uAC00-\uD7AF\uF900-\uFAFF]/;
const RTL_LETTER = /[\p{Script=Arabic}\p{Script=Hebrew}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}]/u;
const LETTER = /\p{L}/u;

/** A text's own direction, from its first letter ("ltr" for figures and signs alone). */
function directionOf(text) {
  for (const ch of String(text)) {
    if (RTL_LETTER.test(ch)) return 'rtl';
    if (LETTER.test(ch)) return 'ltr';
  }
  return 'ltr';
}

/** Rows of facts shown below the counts: [label, value]. */
export function imageRows(summary, texts, { hideProjects = false } = {}) {
  const rows = [];
  if (summary.topAgent) rows.push([texts.topAgent, summary.topAgent]);
  if (summary.topProject && !hideProjects) rows.push([texts.topProject, summary.topProject]);
  if (summary.busiestDay) rows.push([texts.busiestDay, texts.day(summary.busiestDay)]);
  if (summary.longestSessionMinutes > 1) rows.push([texts.longest, formatMinutes(summary.longestSessionMinutes)]);
  return rows;
}

const hasDecisions = (s) => s.permissionsAllowed + s.permissionsDenied > 0;
const hasLines = (s) => s.linesAdded + s.linesRemoved > 0;

/** Text centred at (x, y), shrunk to fit `width` down to `least` of its size. */
function fitText(ctx, text, x, y, { size, weight = 400, colour, width, least = 0.5, font = FONT, spacing = 0, align = 'center' }) {
  const spaced = spacing > 0 && !NO_SPACING.test(text);
  let px = size;
  const measure = () => {
    ctx.font = `${weight} ${px}px ${font}`;
    ctx.letterSpacing = spaced ? `${spacing}px` : '0px';
    return ctx.measureText(text).width;
  };
  while (measure() > width && px > size * least) px -= 1;
  ctx.fillStyle = colour;
  ctx.textAlign = align;
  ctx.direction = directionOf(text);
  ctx.fillText(text, x, y);
  ctx.letterSpacing = '0px';
}

/** `text` cut with "…" to fit `width` at the current font. */
function cut(ctx, text, width) {
  if (ctx.measureText(text).width <= width) return text;
  let kept = text;
  while (kept.length > 0 && ctx.measureText(`${kept}…`).width > width) kept = kept.slice(0, -1);
  return `${kept}…`;
}

function roundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, r);
  ctx.fill();
}

// The island's mascot at rest, with its face: a fixed clock and no randomness keep it still (eyes
// open, no blink), and a soft blush gives it the cheeks of its happy look.
let still = null;
function shareMascot() {
  if (!still) {
    still = new MascotEngine({ now: () => 0, random: () => 0.5, sounds: null });
    still.blush = 0.6;
  }
  return still;
}

/** The mascot drawn into the size x size box whose top centre is (centreX, top). */
function drawMascot(ctx, centreX, top, size) {
  ctx.save();
  ctx.translate(centreX - size / 2, top);
  shareMascot().draw(ctx, size, size);
  ctx.restore();
}

/**
 * Draws the share picture of `summary` on `canvas` (resized to 1080 x 1920).
 * texts: the labels in the interface language (see imageTexts of recap.js).
 */
export function drawShareImage(canvas, summary, { hideProjects = false, texts }) {
  canvas.width = IMAGE_WIDTH;
  canvas.height = IMAGE_HEIGHT;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#0B0C0E';
  ctx.fillRect(0, 0, IMAGE_WIDTH, IMAGE_HEIGHT);
  const glow = ctx.createRadialGradient(540, 1440, 0, 540, 1440, 900);
  glow.addColorStop(0, 'rgba(99,102,241,0.30)');
  glow.addColorStop(0.65, 'rgba(99,102,241,0)');
  ctx.fillStyle = glow;
  ctx.fillRect(0, 0, IMAGE_WIDTH, IMAGE_HEIGHT);
  ctx.textBaseline = 'alphabetic';
  if (!summary) return canvas;

  const rows = imageRows(summary, texts, { hideProjects });
  const boxRows = rows.length + (hasDecisions(summary) ? 1 : 0);
  let height = 220 + 20 + 62 + 6 + 36 + 14 + 29 + 80 + 110 + 6 + 26 + 56 + 94;
  if (hasLines(summary)) height += 58;
  if (boxRows > 0) height += 56 + 66 * boxRows + 16 * (boxRows - 1);
  let y = Math.max(40, (FOOTER_Y - height) / 2);

  drawMascot(ctx, IMAGE_WIDTH / 2, y - 56.4, 320);
  y += 240;
  fitText(ctx, 'Nubix', 540, y, { size: 52, weight: 900, colour: '#F1F2F4', width: 960 });
  y += 68;
  fitText(ctx, texts.title, 540, y, { size: 30, weight: 500, colour: '#8E939C', width: 960, least: 0.6 });
  y += 50;
  fitText(ctx, texts.range(summary), 540, y, { size: 24, colour: '#818CF8', width: 960 });
  y += 109;
  fitText(ctx, formatMinutes(summary.totalMinutes), 540, y, { size: 100, weight: 900, colour: '#F1F2F4', width: 960, least: 0.4 });
  y += 116;
  fitText(ctx, texts.timeCoding, 540, y, { size: 22, weight: 600, colour: '#8E939C', width: 960, spacing: 3 });
  y += 82;

  const columns = [
    [formatCount(summary.sessionCount), texts.sessions],
    [formatCount(summary.filesChanged), texts.files],
  ];
  if (summary.commandsRun > 0) columns.push([formatCount(summary.commandsRun), texts.commands]);
  const columnWidth = (IMAGE_WIDTH - 80) / columns.length;
  columns.forEach(([value, label], i) => {
    const x = 40 + columnWidth * (i + 0.5);
    fitText(ctx, value, x, y, { size: 64, weight: 900, colour: '#F1F2F4', width: columnWidth - 24 });
    fitText(ctx, label, x, y + 72, { size: 18, weight: 600, colour: '#8E939C', width: columnWidth - 24, spacing: 2 });
    if (i > 0) {
      ctx.fillStyle = 'rgba(255,255,255,0.12)';
      ctx.fillRect(40 + columnWidth * i, y - 50, 1, 80);
    }
  });
  y += 94;

  if (hasLines(summary)) {
    y += 24;
    const added = `+${formatCount(summary.linesAdded)}`;
    const removed = `\u2212${formatCount(summary.linesRemoved)}`;
    ctx.font = `600 28px ${MONO}`;
    ctx.direction = 'ltr';
    const a = ctx.measureText(added).width;
    const r = ctx.measureText(removed).width;
    const left = 540 - (a + 24 + r) / 2;
    ctx.textAlign = 'left';
    ctx.fillStyle = '#4ADE80';
    ctx.fillText(added, left, y);
    ctx.fillStyle = '#F87171';
    ctx.fillText(removed, left + a + 24, y);
    y += 34;
  }

  if (boxRows > 0) {
    y += 56;
    const box = (x, w, label, value) => {
      ctx.fillStyle = 'rgba(255,255,255,0.05)';
      roundRect(ctx, x, y, w, 66, 18);
      ctx.font = `400 24px ${FONT}`;
      ctx.textAlign = 'left';
      ctx.fillStyle = '#8E939C';
      const labelText = cut(ctx, label, w / 2 - 40);
      ctx.direction = directionOf(labelText);
      ctx.fillText(labelText, x + 32, y + 41);
      const labelWidth = ctx.measureText(labelText).width;
      ctx.font = `600 24px ${FONT}`;
      ctx.textAlign = 'right';
      ctx.fillStyle = '#F1F2F4';
      const valueText = cut(ctx, String(value), w - 64 - labelWidth - 24);
      ctx.direction = directionOf(valueText);
      ctx.fillText(valueText, x + w - 32, y + 41);
    };
    for (const [label, value] of rows) {
      box(60, 960, label, value);
      y += 66 + 16;
    }
    if (hasDecisions(summary)) {
      box(60, 472, texts.approved, formatCount(summary.permissionsAllowed));
      box(548, 472, texts.denied, formatCount(summary.permissionsDenied));
    }
  }

  ctx.font = `500 20px ${MONO}`;
  ctx.textAlign = 'center';
  ctx.direction = 'ltr';
  ctx.fillStyle = 'rgba(142,147,156,0.6)';
  ctx.fillText('Nubix', 540, FOOTER_Y);
  return canvas;
}
