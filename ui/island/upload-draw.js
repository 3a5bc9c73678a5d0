// The upload layer's motion and drawing: the mascot that follows the pointer before the drop (springs
// stepped at a fixed rate, lock-on with a hop, tilt, mouth), its pose along the timeline after the drop
// (squash, swallow, bounce, chew, dot on the bar, growing back), and the frame itself on the 640 x 176
// canvas: card, wash, marching zone, dragged file, sucked slices and sparkles, bar and the choice.

export const LAYER = Object.freeze({ width: 640, height: 176 });
export const BAR = Object.freeze({ from: 46, to: 520, y: 118 });
export const REST = Object.freeze({ x: 140, y: 104, size: 62 });
export const CHOICE_PLACE = Object.freeze({ x: 60, y: 101, size: 62 });
export const HIT_AREAS = Object.freeze({
  ask: Object.freeze({ x: 114, y: 113, width: 168, height: 26 }),
  cancel: Object.freeze({ x: 290, y: 113, width: 120, height: 26 }),
});
export const FOLLOW = Object.freeze({ minX: 60, maxX: 580, lockIn: 60, lockOut: 90, lockSpeed: 180, step: 1 / 240, history: 2 });
export const T = Object.freeze({
  entry: 1.55,
  drop: 1.95,
  suckStart: 2.03,
  suckEnd: 2.33,
  mouthClosed: 2.42,
  bounceEnd: 2.6,
  chewStart: 2.6,
  chewEnd: 2.88,
  shrinkEnd: 3.23,
  barIn: 3.0,
  progressStart: 3.25,
});
const MOUTH = { ajar: 0.2, open: 0.42, max: 0.5 };
const FILE = { width: 34, height: 42, below: 14, slices: 28 };
const DOT = 14;
const GREEN = '#34D399';
const SPARKLE = 'rgb(110,231,183)';
const FILE_WHITE = '#FFFFFF';

export const clamp01 = (x) => Math.min(1, Math.max(0, x));
const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));
const lerp = (a, b, k) => a + (b - a) * k;
export const easeOut = (x) => 1 - (1 - x) ** 2;
export const easeIn = (x) => x * x;
export const easeInOut = (x) => (x < 0.5 ? 2 * x * x : 1 - (-2 * x + 2) ** 2 / 2);
const span = (st, from, to) => clamp01((st - from) / (to - from));

/** The drawn progress at fraction f of the upload time. */
export function progressCurve(f) {
  const x = clamp01(f);
  if (x < 0.4) return 0.6 * easeOut(x / 0.4);
  if (x < 0.85) return 0.6 + 0.32 * easeInOut((x - 0.4) / 0.45);
  return 0.92 + 0.08 * easeIn((x - 0.85) / 0.15);
}

/** One semi-implicit step of a damped spring with the given period and damping ratio. */
function springStep(value, velocity, target, period, damping, dt) {
  const omega = (2 * Math.PI) / period;
  const v = velocity + (omega * omega * (target - value) - 2 * damping * omega * velocity) * dt;
  return [value + v * dt, v];
}

/**
 * The mascot following the pointer before the drop. Positions are in layer pixels; time in seconds of
 * the page clock. advance() simulates in fixed steps up to the given time, at most the last 2 s.
 */
export class Follower {
  constructor() {
    this.reset(0, null);
  }

  reset(now, pointer) {
    this.x = pointer ? clamp(pointer.x, FOLLOW.minX, FOLLOW.maxX) : REST.x;
    this.y = REST.y;
    this.vx = 0;
    this.vy = 0;
    this.tilt = 0;
    this.mouth = MOUTH.ajar;
    this.mouthVelocity = 0;
    this.locked = false;
    this.lockTime = -Infinity;
    this.time = now;
    this.pointer = pointer ? { ...pointer } : null;
    this.previous = this.pointer;
    this.speed = 0;
  }

  /** The pointer in layer pixels, or null when it is away from the layer. */
  point(pointer) {
    this.pointer = pointer ? { ...pointer } : null;
  }

  advance(now) {
    if (now - this.time > FOLLOW.history) this.time = now - FOLLOW.history;
    while (this.time + FOLLOW.step <= now) {
      this.time += FOLLOW.step;
      this.stepOnce(FOLLOW.step);
    }
  }

  stepOnce(dt) {
    const p = this.pointer;
    // The pointer's speed, smoothed: its events come in bursts much coarser than the step.
    const moved = p && this.previous ? Math.hypot(p.x - this.previous.x, p.y - this.previous.y) / dt : 0;
    this.speed += (moved - this.speed) * (1 - Math.exp(-dt / 0.08));
    this.previous = p;
    if (!p) this.locked = false;
    else {
      const distance = Math.hypot(this.x - p.x, this.y - (p.y + FILE.below));
      if (!this.locked && distance < FOLLOW.lockIn && this.speed < FOLLOW.lockSpeed) {
        this.locked = true;
        this.lockTime = this.time;
      } else if (this.locked && distance > FOLLOW.lockOut) this.locked = false;
    }
    const [period, damping] = this.locked ? [0.18, 0.75] : [0.35, 0.7];
    const targetX = p ? clamp(p.x, FOLLOW.minX, FOLLOW.maxX) : this.x;
    [this.x, this.vx] = springStep(this.x, this.vx, targetX, period, damping, dt);
    [this.y, this.vy] = springStep(this.y, this.vy, REST.y, period, damping, dt);
    this.tilt = clamp(this.vx * 0.0015, -0.18, 0.18);
    [this.mouth, this.mouthVelocity] = springStep(this.mouth, this.mouthVelocity, this.locked ? MOUTH.open : MOUTH.ajar, 0.25, 0.6, dt);
  }

  /** The hop on locking: 5 px up and back over 0.15 s. */
  hop() {
    const k = (this.time - this.lockTime) / 0.15;
    return k >= 0 && k < 1 ? -5 * Math.sin(Math.PI * k) : 0;
  }
}

/**
 * The mascot's pose at sequence time st: centre, size, scale, tilt, mouth, eyes ("pill", "cup" or
 * "content"), morph (0 the box, 1 the dot) and how far its face shows.
 */
export function mascotPose(st, s) {
  const { times, follower, dropPlace } = s;
  if (s.dropped === null) {
    return {
      x: follower.x,
      y: follower.y + follower.hop(),
      size: REST.size,
      sx: 1,
      sy: 1,
      tilt: follower.tilt,
      mouth: follower.mouth,
      eyes: follower.locked ? 'cup' : 'pill',
      look: follower.pointer,
      morph: 0,
      face: 1,
    };
  }
  const pose = { x: dropPlace.x, y: dropPlace.y, size: REST.size, sx: 1, sy: 1, tilt: 0, mouth: MOUTH.max, eyes: 'pill', look: s.filePlace, morph: 0, face: 1 };
  if (st < T.suckStart) {
    const k = easeOut(span(st, T.drop, T.suckStart));
    pose.sy = lerp(1, 0.92, k);
    pose.sx = lerp(1, 1.06, k);
    pose.mouth = lerp(dropPlace.mouth, MOUTH.max, k);
  } else if (st < T.suckEnd) {
    const k = span(st, T.suckStart, T.suckEnd);
    pose.sy = lerp(0.92, 1, easeOut(k)) + 0.05 * Math.sin(Math.PI * k);
    pose.sx = lerp(1.06, 1, easeOut(k)) - 0.03 * Math.sin(Math.PI * k);
  } else if (st < T.chewStart) {
    pose.mouth = MOUTH.max * (1 - span(st, T.suckEnd, T.mouthClosed));
    pose.eyes = 'content';
    const k = span(st, T.suckEnd, T.bounceEnd);
    pose.y -= 7 * Math.abs(Math.sin(2 * Math.PI * k)) * (1 - k);
  } else if (st < T.chewEnd) {
    const c = Math.sin((Math.PI * (st - T.chewStart)) / 0.14) ** 2;
    pose.sy = 1 - 0.05 * c;
    pose.sx = 1 + 0.03 * c;
    pose.mouth = 0.05 * c;
    pose.eyes = 'content';
  } else if (st < times.growStart) {
    const k = easeInOut(span(st, T.chewEnd, T.shrinkEnd));
    pose.mouth = 0;
    pose.eyes = 'content';
    pose.morph = k;
    pose.face = 1 - clamp01(k * 1.6);
    pose.size = lerp(REST.size, DOT, k);
    pose.x = lerp(dropPlace.x, BAR.from, k);
    pose.y = lerp(dropPlace.y, BAR.y, k);
    if (st >= T.progressStart) {
      pose.x = BAR.from + (BAR.to - BAR.from) * s.drawnProgress;
      // Stretched along the bar by its speed.
      const stretch = Math.min(1.2, s.dotSpeed / 320);
      pose.sx = 1 + stretch;
      pose.sy = 1 / Math.sqrt(1 + stretch);
      if (st >= times.progressEnd) pose.y = BAR.y - 8 * Math.sin(Math.PI * span(st, times.progressEnd, times.progressEnd + 0.25));
    }
  } else {
    const k = easeInOut(span(st, times.growStart, times.growEnd));
    pose.x = lerp(BAR.to, CHOICE_PLACE.x, k);
    pose.y = lerp(BAR.y, CHOICE_PLACE.y, k);
    pose.size = lerp(DOT, CHOICE_PLACE.size, k);
    pose.morph = 1 - k;
    pose.face = clamp01(k * 1.6 - 0.6);
    pose.mouth = 0;
    pose.look = null;
  }
  return pose;
}

/** The dragged file's page: folded corner, blue stripe and a few grey lines, 34 x 42 px. */
function fileSprite() {
  const canvas = globalThis.document.createElement('canvas');
  canvas.width = FILE.width;
  canvas.height = FILE.height;
  const c = canvas.getContext('2d');
  const fold = 10;
  c.fillStyle = FILE_WHITE;
  c.beginPath();
  c.moveTo(3, 0);
  c.lineTo(FILE.width - fold, 0);
  c.lineTo(FILE.width, fold);
  c.lineTo(FILE.width, FILE.height - 3);
  c.quadraticCurveTo(FILE.width, FILE.height, FILE.width - 3, FILE.height);
  c.lineTo(3, FILE.height);
  c.quadraticCurveTo(0, FILE.height, 0, FILE.height - 3);
  c.lineTo(0, 3);
  c.quadraticCurveTo(0, 0, 3, 0);
  c.fill();
  c.fillStyle = '#C9CDD4';
  c.beginPath();
  c.moveTo(FILE.width - fold, 0);
  c.lineTo(FILE.width - fold, fold);
  c.lineTo(FILE.width, fold);
  c.fill();
  c.fillStyle = '#3B82F6';
  c.fillRect(0, 13, FILE.width, 5);
  c.fillStyle = '#C9CDD4';
  for (const [y, w] of [[24, 22], [29, 18], [34, 20]]) c.fillRect(6, y, w, 2);
  return canvas;
}

/** A superellipse's outline; its exponent goes from a rounded box (4) to a circle (2) with the morph. */
function superellipse(ctx, cx, cy, a, b, morph) {
  const n = lerp(4, 2, morph);
  ctx.beginPath();
  for (let i = 0; i < 64; i += 1) {
    const angle = (i / 64) * Math.PI * 2;
    const cos = Math.cos(angle);
    const sin = Math.sin(angle);
    const x = cx + a * Math.sign(cos) * Math.abs(cos) ** (2 / n);
    const y = cy + b * Math.sign(sin) * Math.abs(sin) ** (2 / n);
    if (i === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  ctx.closePath();
}

function drawMascot(ctx, pose) {
  const w = pose.size * pose.sx;
  const h = pose.size * lerp(0.88, 1, pose.morph) * pose.sy;
  ctx.save();
  ctx.translate(pose.x, pose.y + (pose.size * (1 - pose.sy)) / 2);
  ctx.rotate(pose.tilt);
  ctx.fillStyle = '#D9DCE1';
  superellipse(ctx, 0, 0, w / 2, h / 2, pose.morph);
  ctx.fill();
  if (pose.face > 0) {
    ctx.globalAlpha *= pose.face;
    const ink = '#0B0C0E';
    // The mouth slot: a thin line when closed, up to a quarter of the height when wide open.
    const mouthH = Math.max(2, pose.mouth * h * 0.5);
    const mouthW = w * (0.3 + 0.12 * pose.mouth);
    ctx.fillStyle = ink;
    ctx.beginPath();
    ctx.roundRect(-mouthW / 2, h * 0.16 - mouthH / 2, mouthW, mouthH, Math.min(mouthH, mouthW) / 2);
    ctx.fill();
    // Eyes, looking towards the pointer or the file.
    let lx = 0;
    let ly = 0;
    if (pose.look) {
      const dx = pose.look.x - pose.x;
      const dy = pose.look.y - pose.y;
      const d = Math.hypot(dx, dy) || 1;
      lx = (dx / d) * Math.min(2.5, d / 20);
      ly = (dy / d) * Math.min(1.5, d / 30);
    }
    const eyeY = -h * 0.12 + ly;
    for (const side of [-1, 1]) {
      const ex = side * w * 0.18 + lx;
      if (pose.eyes === 'pill') {
        ctx.fillStyle = ink;
        ctx.beginPath();
        ctx.roundRect(ex - 2.5, eyeY - h * 0.09, 5, h * 0.18, 2.5);
        ctx.fill();
      } else {
        ctx.strokeStyle = ink;
        ctx.lineWidth = 2.4;
        ctx.lineCap = 'round';
        ctx.beginPath();
        // Cups open upwards (eager); content eyes are closed arcs (pleased).
        if (pose.eyes === 'cup') ctx.arc(ex, eyeY - 2, 4, 0.15 * Math.PI, 0.85 * Math.PI);
        else ctx.arc(ex, eyeY + 2, 4, 1.15 * Math.PI, 1.85 * Math.PI);
        ctx.stroke();
      }
    }
  }
  ctx.restore();
}

function drawSparkle(ctx, x, y, r, angle) {
  ctx.save();
  ctx.translate(x, y);
  ctx.rotate(angle);
  ctx.beginPath();
  for (let i = 0; i < 8; i += 1) {
    const radius = i % 2 === 0 ? r : r * 0.32;
    const a = (i / 8) * Math.PI * 2;
    ctx.lineTo(Math.cos(a) * radius, Math.sin(a) * radius);
  }
  ctx.closePath();
  ctx.fill();
  ctx.restore();
}

/** The file drawn in 28 slices narrowing into the mouth, and four sparkles flying in, at fraction u. */
function drawSuck(ctx, sprite, from, mouth, u) {
  const sliceH = FILE.height / FILE.slices;
  const top = from.y - FILE.height / 2;
  for (let i = 0; i < FILE.slices; i += 1) {
    // The slices nearest the mouth go first.
    const order = mouth.y >= from.y ? FILE.slices - 1 - i : i;
    const p = clamp01((u - (order / FILE.slices) * 0.45) / 0.55);
    if (p >= 1) continue;
    const e = easeIn(p);
    const width = FILE.width * (1 - 0.88 * e);
    const height = sliceH * (1 - 0.5 * e) + 0.4;
    const wiggle = Math.sin(i * 0.7 + u * 12) * 3 * e * (1 - e);
    const x = lerp(from.x, mouth.x, e) + wiggle;
    const y = lerp(top + i * sliceH, mouth.y, e);
    ctx.globalAlpha = 1 - 0.4 * e;
    ctx.drawImage(sprite, 0, i * sliceH, FILE.width, sliceH, x - width / 2, y, width, height);
  }
  ctx.globalAlpha = 1;
  ctx.fillStyle = SPARKLE;
  for (let j = 0; j < 4; j += 1) {
    const q = clamp01((u - j * 0.1) / 0.7);
    if (q <= 0 || q >= 1) continue;
    const angle = j * (Math.PI / 2) + Math.PI / 4;
    const start = { x: from.x + Math.cos(angle) * 30, y: from.y + Math.sin(angle) * 26 };
    const e = easeIn(q);
    ctx.globalAlpha = 1 - 0.5 * e;
    drawSparkle(ctx, lerp(start.x, mouth.x, e), lerp(start.y, mouth.y, e), 6 * (1 - 0.6 * e), q * Math.PI);
  }
  ctx.globalAlpha = 1;
}

/** Text in the given font, its size shrunk (down to min) until it fits width. */
function fitFont(ctx, text, weight, size, min, width) {
  let px = size;
  ctx.font = `${weight} ${px}px system-ui, sans-serif`;
  while (px > min && ctx.measureText(text).width > width) {
    px = Math.max(min, px - 0.5);
    ctx.font = `${weight} ${px}px system-ui, sans-serif`;
  }
  return px;
}

/** The text cut with "…" to at most width. */
function cut(ctx, text, width) {
  if (ctx.measureText(text).width <= width) return text;
  let shown = text;
  while (shown.length > 1 && ctx.measureText(`${shown}…`).width > width) shown = shown.slice(0, -1);
  return `${shown}…`;
}

function drawZone(ctx, s, st, zoneAlpha, texts) {
  ctx.globalAlpha = zoneAlpha;
  ctx.setLineDash([6, 5]);
  ctx.lineDashOffset = -(s.now * 20);
  ctx.lineWidth = 1.5;
  ctx.strokeStyle = s.inZone ? 'rgba(52,211,153,0.9)' : 'rgba(255,255,255,0.25)';
  ctx.beginPath();
  ctx.roundRect(22, 52, 596, 104, 16);
  ctx.stroke();
  ctx.setLineDash([]);
  ctx.globalAlpha = zoneAlpha * s.textAlpha;
  ctx.textAlign = 'left';
  ctx.fillStyle = '#F1F2F4';
  fitFont(ctx, texts.dropHere, 600, 13, 9, 400);
  ctx.fillText(texts.dropHere, 196, 94);
  const labels = texts.tags;
  let size = 11;
  const widthAt = (px) => {
    ctx.font = `500 ${px}px system-ui, sans-serif`;
    return labels.reduce((sum, text) => sum + ctx.measureText(text).width + 14 + 6, -6);
  };
  while (size > 8.5 && widthAt(size) > 400) size -= 0.5;
  widthAt(size);
  let x = 196;
  for (const text of labels) {
    const w = ctx.measureText(text).width + 14;
    ctx.fillStyle = 'rgba(255,255,255,0.08)';
    ctx.beginPath();
    ctx.roundRect(x, 104, w, 18, 9);
    ctx.fill();
    ctx.fillStyle = '#B8BCC4';
    ctx.fillText(text, x + 7, 117);
    x += w + 6;
  }
  s.textRight = x;
  ctx.globalAlpha = 1;
}

function drawBar(ctx, s, st, texts) {
  const { times } = s;
  const reveal = easeOut(span(st, T.barIn, T.progressStart));
  const fade = 1 - span(st, times.growStart, times.growEnd);
  const slide = (1 - reveal) * 24;
  ctx.globalAlpha = fade * reveal;
  ctx.fillStyle = 'rgba(255,255,255,0.1)';
  ctx.beginPath();
  ctx.roundRect(BAR.from, BAR.y - 3, (BAR.to - BAR.from) * reveal, 6, 3);
  ctx.fill();
  const flash = s.finished ? 1 - span(st, times.progressEnd, times.progressEnd + 0.4) : 0;
  // The fill follows the dot, and stays full while the dot leaves the bar to grow back.
  const head = st >= T.progressStart ? BAR.from + (BAR.to - BAR.from) * s.drawnProgress : BAR.from;
  const fillColour = `rgb(${Math.round(lerp(31, 110, flash))},${Math.round(lerp(168, 231, flash))},${Math.round(lerp(122, 183, flash))})`;
  ctx.fillStyle = fillColour;
  ctx.beginPath();
  ctx.roundRect(BAR.from, BAR.y - 3, Math.max(0, head - BAR.from), 6, 3);
  ctx.fill();
  // The glow at the head while it moves: longer the faster it goes.
  if (st >= T.progressStart && !s.finished && s.dotSpeed > 1) {
    const length = 8 + Math.min(26, s.dotSpeed / 12);
    ctx.save();
    ctx.filter = 'blur(4px)';
    const g = ctx.createLinearGradient(head - length, 0, head, 0);
    g.addColorStop(0, 'rgba(52,211,153,0)');
    g.addColorStop(1, 'rgba(110,231,183,0.9)');
    ctx.fillStyle = g;
    ctx.fillRect(head - length, BAR.y - 5, length, 10);
    ctx.restore();
  }
  ctx.globalAlpha = fade * reveal;
  ctx.fillStyle = '#E4E6EA';
  ctx.textAlign = 'left';
  ctx.font = '500 12px system-ui, sans-serif';
  ctx.fillText(cut(ctx, texts.uploading, BAR.to - BAR.from - 56), BAR.from - slide, BAR.y - 14);
  if (s.finished) {
    ctx.fillStyle = GREEN;
    ctx.beginPath();
    ctx.arc(BAR.to + 40, BAR.y, 9, 0, Math.PI * 2);
    ctx.fill();
    ctx.strokeStyle = '#0D0E10';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(BAR.to + 35, BAR.y);
    ctx.lineTo(BAR.to + 39, BAR.y + 4);
    ctx.lineTo(BAR.to + 45, BAR.y - 4);
    ctx.stroke();
  } else if (st >= T.progressStart) {
    ctx.textAlign = 'right';
    ctx.fillText(`${Math.round(s.drawnProgress * 100)} %`, BAR.to + 50, BAR.y + 4);
  }
  ctx.globalAlpha = 1;
}

function drawChoice(ctx, alpha, texts) {
  ctx.globalAlpha = alpha;
  ctx.textAlign = 'left';
  ctx.fillStyle = '#F1F2F4';
  ctx.font = '600 13px system-ui, sans-serif';
  // A long name is cut, never the sentence around it.
  let name = texts.name;
  while (name.length > 1 && ctx.measureText(texts.readyFor(name)).width > 480) name = name.slice(0, -1);
  ctx.fillText(texts.readyFor(name === texts.name ? name : `${name}…`), 114, 78);
  ctx.fillStyle = '#8E939C';
  ctx.font = '400 12px system-ui, sans-serif';
  ctx.fillText(texts.what, 114, 97);
  const button = (area, label, primary) => {
    ctx.fillStyle = primary ? '#F1F2F4' : 'rgba(255,255,255,0.1)';
    ctx.beginPath();
    ctx.roundRect(area.x, area.y, area.width, area.height, area.height / 2);
    ctx.fill();
    ctx.fillStyle = primary ? '#0D0E10' : '#F1F2F4';
    ctx.textAlign = 'center';
    fitFont(ctx, label, 600, 12, 8.5, area.width - 16);
    ctx.fillText(label, area.x + area.width / 2, area.y + 17);
  };
  button(HIT_AREAS.ask, texts.askAbout, true);
  button(HIT_AREAS.cancel, texts.cancel, false);
  ctx.globalAlpha = 1;
}

let sprite = null;

/**
 * Draws one frame of the layer. `s` is the sequence's scene: now (s), dropped, times, follower,
 * dropPlace, filePlace, fileShown, inZone, textAlpha, drawnProgress, dotSpeed, finished; `texts` the
 * translated strings. Returns the mascot's pose (the dimmed text needs it).
 */
export function drawLayer(ctx, st, s, texts) {
  sprite ??= fileSprite();
  const { times } = s;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.filter = 'none';
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, LAYER.width, LAYER.height);
  ctx.fillStyle = '#0D0E10';
  ctx.beginPath();
  ctx.roundRect(10, 42, 620, 124, 20);
  ctx.fill();
  const dropped = s.dropped !== null;
  const pose = mascotPose(st, s);
  // The green wash from the card's bottom centre.
  let wash = 0;
  if (st < T.chewEnd) wash = s.inZone ? 0.22 : 0;
  else if (dropped) {
    const flash = s.finished ? 0.25 * (1 - span(st, times.progressEnd, times.progressEnd + 0.4)) : 0;
    wash = Math.max(0.5 * s.drawnProgress, 0) + flash;
    wash *= 1 - span(st, times.growEnd, times.growEnd + 0.6);
  }
  if (wash > 0) {
    const g = ctx.createRadialGradient(320, 166, 0, 320, 166, 280);
    g.addColorStop(0, `rgba(52,211,153,${Math.min(1, wash)})`);
    g.addColorStop(1, 'rgba(52,211,153,0)');
    ctx.save();
    ctx.beginPath();
    ctx.roundRect(10, 42, 620, 124, 20);
    ctx.clip();
    ctx.fillStyle = g;
    ctx.fillRect(10, 42, 620, 124);
    ctx.restore();
  }
  const zone = dropped ? 1 - span(st, T.chewEnd, T.shrinkEnd) : 1;
  if (zone > 0) drawZone(ctx, s, st, zone, texts);
  if (dropped && st >= T.barIn) drawBar(ctx, s, st, texts);
  drawMascot(ctx, pose);
  if (!dropped && s.fileShown && s.follower.pointer) {
    const p = s.follower.pointer;
    ctx.drawImage(sprite, p.x - FILE.width / 2, p.y + FILE.below - FILE.height / 2);
  }
  if (dropped && s.filePlace && st < T.mouthClosed) {
    const mouth = { x: pose.x, y: pose.y + REST.size * 0.88 * 0.16 };
    const u = span(st, T.suckStart, T.mouthClosed);
    if (st < T.suckStart) ctx.drawImage(sprite, s.filePlace.x - FILE.width / 2, s.filePlace.y - FILE.height / 2);
    else drawSuck(ctx, sprite, s.filePlace, mouth, u);
  }
  const choice = dropped ? choiceAlpha(st, times) : 0;
  if (choice > 0) drawChoice(ctx, choice, texts);
  return pose;
}

/** How visible the choice is at sequence time st: it fades in from grow start + 0.15 to grow end. */
export const choiceAlpha = (st, times) => span(st, times.choiceIn, times.growEnd);

/** The hit area ("ask" or "cancel") under layer point (x, y), or null. */
export function hitArea(x, y) {
  for (const [name, a] of Object.entries(HIT_AREAS)) if (x >= a.x && x <= a.x + a.width && y >= a.y && y <= a.y + a.height) return name;
  return null;
}
