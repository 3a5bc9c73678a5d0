// The greeting's drawing (state bravik): the card, the halo, the mascot's entrance, wave and
// tint, twelve gold sparks from a fixed generator (the same on every start), and the collapse
// into the bar with its four minis.

import { MascotEngine, easeStandard, ease, clamp, lerp } from '../engine.js';
import { drawSparkStar } from '../mascot/shapes.js';
import { GREETING_AUTO_LEAVE_S, GREETING_COMPLETE_MS } from './greeting.js';

export const GREETING_TIMES = Object.freeze({
  show: 0.2, peek: 0.5, drop: 0.75, land: 1.0, lookL: 1.05, lookR: 1.62, front: 2.2, hop: 2.5, wave0: 2.6,
  wave1: 3.4, tuck1: 3.7, badge: 3.72, tint0: 3.85, tint1: 4.15, end: 4.6, autoLeave: GREETING_AUTO_LEAVE_S,
});
const T = GREETING_TIMES;
const COLLAPSE_S = 0.34;
const BODY = 58;
const BLUE = [59 / 255, 158 / 255, 1];
const WARM = [232, 195, 154];
const BLUE_255 = [59, 158, 255];
const BLINKS = [0.64, 1.85, 2.36, 3.85, 4.35];
const MINI_COLOURS = ['#E86A6A', '#3E86E0', '#EFAE5A', '#8C73F2'];
const BAR = { x: 216, y: 16, body: 17 };
const SPARK_GOLD = '#F4D774';

/** A fixed linear congruential generator: seed 11, ×1103515245 + 12345, modulo 2^31. */
export function seededRandom(seed = 11) {
  let s = seed;
  return () => {
    s = (Math.imul(1103515245, s) + 12345) & 0x7fffffff;
    return s / 0x80000000;
  };
}

/** The twelve sparks: launch time, start point, velocity, radius and life. */
export function greetingSparks() {
  const r = seededRandom(11);
  const sparks = [];
  const burst = (count, at, above) => {
    for (let i = 0; i < count; i += 1) {
      const angle = -Math.PI / 2 + (r() - 0.5) * 2.2;
      const speed = 70 + r() * 60;
      sparks.push({
        at: at + i * 0.03,
        x: 320,
        y: 90 - above * BODY,
        vx: Math.cos(angle) * speed,
        vy: Math.sin(angle) * speed,
        radius: 3 + r() * 2.5,
        life: 0.9 + r() * 0.5,
      });
    }
  };
  burst(5, T.land - 0.05, 0.75);
  burst(7, T.wave0, 0.95);
  return sparks;
}
const SPARKS = greetingSparks();

/** Where a spark is at time t (null before its launch or after its life). */
export function sparkAt(spark, t) {
  const age = t - spark.at;
  if (age < 0 || age > spark.life) return null;
  return {
    x: spark.x + spark.vx * age,
    y: spark.y + spark.vy * age + 80 * age * age,
    angle: 3 * age,
    alpha: 1 - age / spark.life,
    radius: spark.radius,
  };
}

const bump = (t, at, span) => (t >= at && t <= at + span ? Math.sin(((t - at) / span) * Math.PI) : 0);
const phase = (t, a, b) => clamp((t - a) / (b - a), 0, 1);

let mascot = null;
let minis = null;
let clockNow = 0;
function greetingMascot() {
  if (!mascot) {
    // Its parameters are set every frame from the timeline; it never updates on its own.
    mascot = new MascotEngine({ now: () => clockNow, random: () => 0.5, sounds: null });
    minis = MINI_COLOURS.map((colour) => {
      const m = new MascotEngine({ now: () => clockNow, random: () => 0.5, sounds: null, isMini: true });
      m.bodyColor = colour;
      return m;
    });
  }
  return mascot;
}

function gazeAt(t) {
  const keys = [[T.lookL, -0.55], [T.lookR, 0.55], [T.front, 0]];
  let value = 0;
  for (const [at, x] of keys) {
    if (t < at) break;
    const from = value;
    value = lerp(from, x, ease.inOut(phase(t, at, at + 0.16)));
  }
  return value;
}

function eyesAt(t) {
  if (t >= T.wave0 - 0.05 && t <= T.wave1 + 0.1) return 'happy';
  if ((t >= T.peek && t < T.drop) || (t >= T.front && t < T.hop)) return 'wide';
  return 'pill';
}

function mascotY(t) {
  if (t < T.show) return -40;
  if (t < T.peek) return lerp(-40, 18, ease.out(phase(t, T.show, T.peek)));
  if (t < T.drop) return 18;
  if (t < T.land) return lerp(18, 90, ease.back(phase(t, T.drop, T.land)));
  return 90 - 0.22 * BODY * bump(t, T.hop, 0.3);
}

/** Draws the greeting at its current time on its canvas; completes it when a frame runs past the end. */
export function drawGreeting(canvas, greeting, machine) {
  const now = globalThis.performance.now();
  clockNow = now;
  const elapsed = greeting.elapsed();
  const t = Math.min(elapsed, T.end + 10);
  // A frame past the completion time completes it too (the timer may come late on a busy page).
  if (elapsed * 1000 >= GREETING_COMPLETE_MS && !greeting.completed && (greeting.collapseAt === null || greeting.collapseAt >= T.autoLeave)) {
    if (machine?.state === 'bravik') greeting.complete();
  }
  const ctx = canvas.getContext('2d');
  const dpr = Math.min(2, globalThis.devicePixelRatio || 1);
  if (canvas.width !== 640 * dpr) {
    canvas.width = 640 * dpr;
    canvas.height = 150 * dpr;
  }
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, 640, 150);
  const c = greeting.collapseAt;
  const k = c === null ? 0 : easeStandard(clamp((t - c) / COLLAPSE_S, 0, 1));
  const since = c === null ? -1 : t - c;

  // The card.
  const cardIn = phase(t, 0.18, 0.45) * (c === null ? 1 : 1 - clamp(since / 0.18, 0, 1));
  if (cardIn > 0) {
    ctx.save();
    ctx.globalAlpha = cardIn;
    ctx.fillStyle = '#141518';
    ctx.beginPath();
    ctx.roundRect(10, 36, 620, 104, 20);
    ctx.fill();
    ctx.restore();
  }

  // Where the mascot is, blended into the bar by the collapse.
  const tintP = phase(t, T.tint0, T.tint1);
  const body = lerp(t < T.show ? 0 : BODY, BAR.body, k);
  const x = lerp(320, BAR.x, k);
  const y = lerp(mascotY(t), BAR.y, k);
  const halo = lerp(phase(t, 0.3, 0.7), 0.6, k);
  const blue = lerp(tintP, 1, k);

  if (halo > 0 && body > 0) {
    const colour = WARM.map((w, i) => Math.round(lerp(w, BLUE_255[i], blue)));
    for (const [scale, alpha] of [[2.6, 0.18], [4.2, 0.07]]) {
      const radius = scale * body * 0.57;
      const g = ctx.createRadialGradient(x, y, 0, x, y, radius);
      g.addColorStop(0, `rgba(${colour.join(',')},${alpha * halo})`);
      g.addColorStop(1, `rgba(${colour.join(',')},0)`);
      ctx.fillStyle = g;
      ctx.fillRect(x - radius, y - radius, 2 * radius, 2 * radius);
    }
  }

  // Sparks.
  const sparkFade = c === null ? 1 : 1 - clamp(since / 0.2, 0, 1);
  if (sparkFade > 0) {
    for (const spark of SPARKS) {
      const at = sparkAt(spark, t);
      if (!at) continue;
      ctx.save();
      ctx.globalAlpha = at.alpha * sparkFade;
      ctx.translate(at.x, at.y);
      ctx.rotate(at.angle);
      drawSparkStar(ctx, at.radius * 2, SPARK_GOLD);
      ctx.restore();
    }
  }

  // The mascot.
  if (body > 0) {
    const m = greetingMascot();
    const gaze = gazeAt(t) * (1 - k);
    m.yaw = gaze;
    m.lookX = gaze;
    m.tilt = 0.12 * gaze;
    const squash = bump(t, 0.93, 0.17) * 0.12 + bump(t, T.hop - 0.05, 0.35) * 0.08;
    m.sy = 1 - squash;
    m.sx = 1 + squash * 0.8;
    let blink = BLINKS.some((b) => t >= b && t <= b + 0.12) ? 0.06 : 1;
    if (c !== null && since >= 0.14 && since <= 0.26) blink = 0.06;
    m.open = blink;
    m.eyeShown = k > 0.5 ? 'pill' : eyesAt(t);
    m.eyeSwap = null;
    m.eyeOverride = null;
    const wingFade = c === null ? 1 : 1 - clamp(since / 0.15, 0, 1);
    const rise = t >= T.wave0 ? ease.back(phase(t, T.wave0, T.wave0 + 0.2)) : 0;
    const tuck = phase(t, T.wave1, T.tuck1);
    m.hands = rise * (1 - ease.inOut(tuck)) * wingFade;
    m.waveStart = t >= T.wave0 && t < T.tuck1 ? now - (t - T.wave0) * 1000 : null;
    m.waveEnd = m.waveStart === null ? null : now + 1;
    m.tint = lerp(0.72 * tintP, 0.6, k);
    m.colour = [...BLUE];
    m.badge = t >= T.badge || k > 0 ? { kind: 'dot', colour: 'rgb(59,158,255)' } : null;
    m.badgeS = lerp(ease.back(phase(t, T.badge, T.badge + 0.28)), 1, k);
    const box = body / 0.6;
    ctx.save();
    ctx.translate(x - box / 2, y - box / 2 - 0.06 * 0.3 * box);
    m.draw(ctx, box, box);
    ctx.restore();
  }

  // The bar's four minis pop in during the collapse.
  if (c !== null && minis) {
    const pop = ease.back(phase(since, 0.24, 0.42));
    if (pop > 0) {
      const box = 13 / 0.6;
      MINI_COLOURS.forEach((_, i) => {
        const mx = 640 / 2 + 144 - 40 - 29 + (i % 2) * 16 + 6.5;
        const my = 16 - 8 + Math.floor(i / 2) * 16 + 0.5;
        ctx.save();
        ctx.translate(mx, my);
        ctx.scale(pop, pop);
        ctx.translate(-box / 2, -box / 2);
        minis[i].draw(ctx, box, box);
        ctx.restore();
      });
    }
  }
  return true;
}
