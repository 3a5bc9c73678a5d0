// MascotEngine: one drawn mascot. The page calls update(dt) and then draw(ctx, w, h) once per
// frame while `busy` holds. Nothing runs on its own: short delays (badge change, sparks, greeting
// steps, chewing) are kept in a list that update() works off against the injected clock.
//
//   new MascotEngine({ now, random, sounds, isMini, bodyColor, state })   every option optional
//     now()      milliseconds (default performance.now); random() in [0, 1) (default Math.random)
//     sounds     a player with play(name) (default the page's sound player)

import { ease, soundPlayer } from '../engine.js';
import { drawOutfitLayer, PUMPKIN } from './outfits.js';
import { asRgb, beakPicture, bitmapMode, bodyPicture, isDefaultBody, pictureScale, recolouredBody, rgbText } from './pictures.js';
import { drawBadge, drawEyeShape, drawParticle, drawSparkStar, drawWing, roundRect, wingColours } from './shapes.js';
import { EMOTE_EYES, EYE_COLOUR, MINI_EYE_COLOUR, OUTFIT_NAMES, PICTURE, PLAIN_BODY, STATES } from './tables.js';

const TAU = Math.PI * 2;
const EASED = ['yaw', 'pitch', 'tilt', 'sx', 'sy', 'es'];
const PARTICLE_DELAY = 0.14;
const SLAP_WINDOW_MS = 1700;
const RESTED_MS = 500;
const EASED_TOWARD = ['tilt', 'sy', 'sx', 'es', 'tint'];
const SIDES = [-1, 1];
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const lerp = (a, b, t) => a + (b - a) * t;
const sameRgb = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

export class MascotEngine {
  constructor(options = {}) {
    this.now = options.now ?? (() => globalThis.performance?.now?.() ?? Date.now());
    this.random = options.random ?? Math.random;
    this.sounds = options.sounds ?? soundPlayer;
    const r = this.random;
    const created = this.now();
    this.created = created;
    this.timeOffset = r() * 5;

    // Public animated parameters.
    this.yaw = 0;
    this.pitch = 0;
    this.roll = 0;
    this.tilt = 0;
    this.open = 1;
    this.sx = 1;
    this.sy = 1;
    this.ox = 0;
    this.oy = 0;
    this.tint = 0;
    this.morph = 0;
    this.hands = 0;
    this.blush = 0;
    this.es = 1;
    this.badgeS = 0;
    this.outfitPresence = 0;
    this.physDx = 0;
    this.physDy = 0;
    this.slotH = 0;
    this.dancingLevel = 0;
    this.lookX = 0;
    this.lookY = 0;
    this.hearing = null;
    this.isMini = Boolean(options.isMini);
    this.bodyColor = options.bodyColor ?? null;
    this.updateHint = null;
    // What drawing keeps from frame to frame (the body's colours and picture, scratch records).
    this.look = null;
    this.fit = null;
    this.face = null;
    this.eye = null;
    this.blushStrength = -1;
    this.blushText = '';
    this.particleOverhang = 0;
    this.onDizzy = null;
    this.state = 'idle';
    this.outfit = 'none';
    this.isDancing = false;

    // Internal.
    this.target = { yaw: 0, pitch: 0, tilt: 0, sx: 1, sy: 1, es: 1, tint: 0 };
    this.physV = { x: 0, y: 0 };
    this.slotTarget = 0;
    this.slotV = 0;
    this.colour = [...STATES.idle.color];
    this.colourTarget = [...STATES.idle.color];
    this.nextBlink = created + (1.5 + r() * 2) * 1000;
    this.nextAmbient = created + 1300;
    this.nextGlance = created;
    this.glance = [0, 0];
    this.waveStart = null;
    this.waveEnd = null;
    this.eyeOverride = null;
    this.eyeOverrideEnd = 0;
    this.permanentEye = null;
    this.permanentEmote = null;
    this.nextBehaviour = created + (0.8 + r() * 1.7) * 1000;
    this.slapTimes = [];
    this.tweens = new Map();
    this.delays = [];
    this.particles = [];
    this.badge = null; // {kind, colour}
    this.badgeKey = '';
    this.badgeSeq = 0;
    this.outfitTarget = 'none';
    this.outfitSeq = 0;
    this.greetSeq = 0;
    this.chewingUntil = 0;
    this.eyeShown = STATES.idle.eyes;
    this.eyeSwap = null; // {from, to, start}
    this.prev = { yaw: 0, oy: 0, roll: 0 };
    this.lastNow = created;
    if (options.state && options.state !== 'idle') this.setState(options.state, true);
  }

  // --- time and tweens

  get seconds() {
    return (this.now() - this.created) / 1000 + this.timeOffset;
  }

  after(ms, fn, group = null) {
    this.delays.push({ at: this.now() + ms, fn, group });
  }

  dropDelays(group) {
    this.delays = this.delays.filter((d) => d.group !== group);
  }

  /** Tweens a parameter through keys [target, ms, easing name]; replaces a tween running on it. */
  anim(param, keys, done = null) {
    this.tweens.set(param, { keys, index: 0, from: this[param], start: this.now(), done });
  }

  runTweens(now) {
    if (this.tweens.size === 0) return;
    for (const [param, tween] of [...this.tweens]) {
      for (;;) {
        const [to, ms, curve = 'lin'] = tween.keys[tween.index];
        const p = ms > 0 ? clamp((now - tween.start) / ms, 0, 1) : 1;
        this[param] = tween.from + (to - tween.from) * ease[curve](p);
        if (p < 1) break;
        this[param] = to;
        tween.index += 1;
        tween.from = to;
        tween.start += ms;
        if (tween.index >= tween.keys.length) {
          if (this.tweens.get(param) === tween) this.tweens.delete(param);
          tween.done?.();
          break;
        }
      }
    }
  }

  locked(param) {
    return this.tweens.has(param);
  }

  // --- state, badge and small motions

  setState(state, force = false) {
    const spec = STATES[state];
    if (!spec) return;
    if (state === this.state && !force) return;
    const previous = this.state;
    this.state = state;
    this.colourTarget = [...spec.color];
    if (!this.locked('tint')) this.target.tint = spec.tint;
    if (!this.locked('tilt')) this.target.tilt = spec.tilt ?? 0;
    this.refreshBadge();
    switch (state) {
      case 'finished':
        this.anim('roll', [[TAU, 950, 'inOut']], () => (this.roll = 0));
        this.after(500, () => this.emit('spark', 5));
        break;
      case 'error':
        this.anim('ox', [[0.08, 50, 'out'], [-0.08, 70, 'inOut'], [0.05, 70, 'inOut'], [0, 90, 'out']]);
        break;
      case 'approval':
        this.anim('oy', [[-0.2, 150, 'out'], [0, 300, 'back']]);
        break;
      case 'dizzy':
        this.anim('roll', [[2 * TAU, 1300, 'inOut']], () => (this.roll = 0));
        break;
      case 'ratelimit':
        this.emit('sweat', 1);
        break;
      default:
        if (!(state === 'idle' && previous === 'idle')) this.blink();
    }
  }

  setUpdateHint(colour) {
    const value = colour ?? null;
    if (value === this.updateHint) return;
    this.updateHint = value;
    this.refreshBadge();
  }

  wantedBadge() {
    if (this.updateHint && (this.state === 'idle' || this.state === 'sleeping')) return { kind: 'arrow', colour: this.updateHint };
    const kind = STATES[this.state].badge;
    return kind ? { kind, colour: rgbText(STATES[this.state].color) } : null;
  }

  refreshBadge() {
    const wanted = this.wantedBadge();
    const key = wanted ? `${wanted.kind}|${wanted.colour}` : '';
    if (key === this.badgeKey) return;
    this.badgeKey = key;
    const seq = ++this.badgeSeq;
    this.anim('badgeS', [[0, 90, 'inOut']]);
    this.after(100, () => {
      if (seq !== this.badgeSeq) return;
      this.badge = wanted;
      if (wanted) this.anim('badgeS', [[1, 280, 'back']]);
    });
  }

  blink() {
    if (this.locked('open')) return;
    this.anim('open', [[0.06, 70, 'inOut'], [1, 130, 'out']]);
  }

  squash() {
    this.physV.y += 0.6;
    this.anim('sy', [[0.78, 70, 'out'], [1.1, 130, 'out'], [1, 170, 'inOut']]);
    this.anim('sx', [[1.16, 70, 'out'], [0.95, 130, 'out'], [1, 170, 'inOut']]);
  }

  gulp() {
    this.slotTarget = 0.42;
    this.after(460, () => {
      this.slotTarget = 0;
      this.chewingUntil = this.now() + 800;
    });
    this.anim('sy', [[0.78, 80, 'out'], [1.18, 130, 'out'], [1, 220, 'back']]);
    this.anim('sx', [[1.28, 80, 'out'], [0.92, 130, 'out'], [1, 220, 'back']]);
    this.blink();
  }

  slap() {
    this.interruptGreet();
    if (this.state === 'dizzy') return;
    const now = this.now();
    this.slapTimes = this.slapTimes.filter((at) => now - at <= SLAP_WINDOW_MS);
    this.slapTimes.push(now);
    this.sounds?.play?.('slap');
    this.squash();
    this.physV.y -= 1.2;
    this.physV.x += this.random() < 0.5 ? -0.7 : 0.7;
    if (this.slapTimes.length >= 3) {
      this.slapTimes = [];
      this.onDizzy?.();
      return;
    }
    this.showEyes('line', 800);
    this.after(60, () => this.sounds?.play?.('annoyed'));
  }

  showEyes(shape, ms) {
    this.eyeOverride = shape;
    this.eyeOverrideEnd = this.now() + ms;
  }

  greet() {
    this.dropDelays('greet');
    const now = this.now();
    this.waveStart = now + 450;
    this.waveEnd = now + 1550;
    this.physV.x += 0.2;
    this.showEyes('happy', 2000);
    this.anim('oy', [[-0.06, 220, 'out'], [0, 220, 'back']]);
    const g = 'greet';
    this.after(250, () => {
      this.anim('hands', [[1, 280, 'out']]);
      this.anim('sy', [[0.95, 100, 'out'], [1, 260, 'back']]);
      this.anim('sx', [[1.04, 100, 'out'], [1, 260, 'back']]);
      this.sounds?.play?.('greet');
    }, g);
    this.after(550, () => this.blink(), g);
    this.after(1500, () => this.blink(), g);
    this.after(1550, () => {
      this.waveStart = null;
      this.anim('hands', [[0, 200, 'inOut']]);
    }, g);
    this.after(1750, () => this.showEyes('happy', 300), g);
  }

  get waving() {
    const now = this.now();
    return this.waveStart !== null && now >= this.waveStart && now < this.waveEnd;
  }

  interruptGreet() {
    if (!(this.hands > 0.001 || this.waveStart !== null)) return;
    this.dropDelays('greet');
    this.waveStart = null;
    this.anim('hands', [[0, 150, 'inOut']]);
  }

  triggerEmote(emote, duration = 1.8) {
    const eyes = EMOTE_EYES[emote];
    if (!eyes) return;
    const d = duration * 1000;
    if (emote === 'annoyed') {
      this.showEyes('line', 800);
      this.after(60, () => this.sounds?.play?.('annoyed'));
      return;
    }
    this.showEyes(eyes, d);
    switch (emote) {
      case 'love':
        this.anim('blush', [[1, 300, 'out'], [1, Math.max(0, d - 600)], [0, 300, 'inOut']]);
        this.emit('heart', 4);
        this.anim('oy', [[-0.1, 160, 'out'], [0, 300, 'back']]);
        break;
      case 'surprised':
        this.anim('oy', [[-0.3, 140, 'out'], [0, 380, 'back']]);
        this.anim('es', [[1.25, 120, 'out'], [1, 500, 'inOut']]);
        break;
      case 'proud':
        this.emit('star', 5);
        this.anim('tilt', [[-0.14, 220, 'out'], [-0.14, Math.max(0, d - 500)], [0, 280, 'inOut']]);
        this.anim('blush', [[0.7, 250, 'out'], [0.7, Math.max(0, d - 500)], [0, 300, 'inOut']]);
        break;
      case 'wink':
        this.anim('tilt', [[0.12, 160, 'out'], [0.12, Math.max(0, d - 400)], [0, 240, 'inOut']]);
        break;
      case 'yawn':
        this.anim('sy', [[1.12, 500, 'inOut'], [1, 500, 'inOut']]);
        this.anim('sx', [[0.94, 500, 'inOut'], [1, 500, 'inOut']]);
        this.after(700, () => {
          this.showEyes('closed', Math.max(0, d - 700));
          this.emit('z', 2);
        });
        break;
      case 'happy':
        this.anim('blush', [[0.6, 200, 'out'], [0, 600, 'inOut']]);
        break;
      default:
        break;
    }
  }

  setPermanentEmote(emote) {
    this.permanentEmote = emote && EMOTE_EYES[emote] ? emote : null;
    this.permanentEye = this.permanentEmote && this.permanentEmote !== 'wink' ? EMOTE_EYES[this.permanentEmote] : null;
    this.nextBehaviour = this.now() + (0.8 + this.random() * 1.7) * 1000;
  }

  emit(kind, count = 1) {
    const r = this.random;
    for (let n = 0; n < count; n += 1) {
      const z = kind === 'z';
      this.particles.push({
        kind,
        x: (r() - 0.5) * 0.9 + (z ? 0.55 : 0),
        y: -0.7 - r() * 0.2,
        vx: (r() - 0.5) * 0.35 + (z ? 0.18 : 0),
        vy: -(0.45 + r() * 0.35),
        life: 1.3 + r() * 0.5,
        rot: r() * TAU,
        size: 0.15 + r() * 0.08,
        age: -n * PARTICLE_DELAY,
      });
    }
  }

  animateMorph(target, duration) {
    const ms = duration ?? (target > 0.5 ? 550 : 650);
    this.anim('morph', [[target, ms, 'inOut']]);
  }

  resetMorph() {
    this.tweens.delete('morph');
    this.morph = 0;
  }

  setOutfit(name, animate = true) {
    const outfit = OUTFIT_NAMES.includes(name) ? name : 'none';
    if (outfit === this.outfitTarget) return;
    this.outfitTarget = outfit;
    const seq = ++this.outfitSeq;
    if (!animate) {
      this.tweens.delete('outfitPresence');
      this.outfit = outfit;
      this.outfitPresence = outfit === 'none' ? 0 : 1;
      return;
    }
    const putOn = () => {
      if (seq !== this.outfitSeq) return;
      this.outfit = outfit;
      if (outfit === 'none') return;
      this.outfitPresence = 0;
      this.anim('outfitPresence', [[1, 350, 'out']], () => this.squash());
    };
    if (this.outfit === 'none' || this.outfitPresence <= 0.001) putOn();
    else this.anim('outfitPresence', [[0, 180, 'inOut']], putOn);
  }

  setDancing(on) {
    this.isDancing = Boolean(on);
  }

  // --- queries

  get rigidRoll() {
    return !this.isMini && this.outfit !== 'none' && this.outfitPresence > 0.05;
  }

  get busy() {
    const spec = STATES[this.state];
    if (this.tweens.size || this.particles.length || this.delays.length || this.eyeSwap) return true;
    if (spec.bounces || spec.breathes || spec.scans || spec.sweats || this.state === 'dizzy') return true;
    if (this.isMini || this.isDancing || this.dancingLevel > 0) return true;
    if (this.waveStart !== null || this.now() < this.chewingUntil) return true;
    for (const name of EASED) if (Math.abs(this[name] - this.target[name]) > 0.002) return true;
    if (Math.abs(this.tint - this.target.tint) > 0.002) return true;
    if (Math.abs(this.oy) > 0.002) return true;
    if (this.slotTarget > 0 || this.slotH > 0.001 || Math.abs(this.slotV) > 0.01) return true;
    if (this.colour.some((c, i) => Math.abs(c - this.colourTarget[i]) > 0.003)) return true;
    if (Math.abs(this.physV.x) > 0.01 || Math.abs(this.physV.y) > 0.01) return true;
    if (Math.abs(this.physDx) > 0.01 || Math.abs(this.physDy) > 0.01) return true;
    return false;
  }

  /** The eye shape shown now (before the swap animation). */
  wantedEye() {
    const now = this.now();
    if (this.morph > 0.5) {
      if (now < this.chewingUntil) return 'happy';
      if (this.slotTarget > 0.05 || this.slotV > 0.1) return 'cup';
    }
    if (this.eyeOverride && now < this.eyeOverrideEnd) return this.eyeOverride;
    if (this.permanentEye) return this.permanentEye;
    if (this.dancingLevel > 0.15 && !this.isMini && (this.state === 'idle' || this.state === 'finished')) return 'happy';
    return STATES[this.state].eyes;
  }

  /** The shown eye and its swap factors: {shape, width, height} (one object, filled again each call). */
  eyeNow() {
    const eye = (this.eye ??= { shape: this.eyeShown, width: 1, height: 1 });
    const swap = this.eyeSwap;
    if (!swap) {
      eye.shape = this.eyeShown;
      eye.width = 1;
      eye.height = 1;
      return eye;
    }
    const elapsed = this.now() - swap.start;
    const s = elapsed < 90 ? 1 - 0.92 * ease.inOut(elapsed / 90) : 0.08 + 0.92 * ease.back(clamp((elapsed - 90) / 180, 0, 1));
    eye.shape = elapsed < 90 ? swap.from : swap.to;
    eye.width = 1 - 0.25 * (1 - s);
    eye.height = s;
    return eye;
  }

  // --- update

  update(dt) {
    const now = this.now();
    const t = this.seconds;
    const spec = STATES[this.state];
    const r = this.random;
    // Delays due by now run first, so their tweens start from this frame.
    if (this.delays.length && this.delays.some((d) => d.at <= now)) {
      const due = this.delays.filter((d) => d.at <= now);
      this.delays = this.delays.filter((d) => d.at > now);
      for (const d of due) d.fn();
    }
    // 1. Tweens.
    this.runTweens(now);
    // 2. Look target.
    let lx = this.lookX * 0.62;
    let ly = this.lookY * 0.5;
    if (spec.look) {
      lx = lx * 0.35 + spec.look[0] * 0.55;
      ly = ly * 0.3 + spec.look[1] * 0.5;
    } else if (spec.scans) {
      lx = 0.6 * Math.sin(2.6 * t);
      ly = -0.06;
    } else if (this.state === 'sleeping') {
      lx = 0;
      ly = -0.14;
    } else if (this.state === 'dizzy') {
      lx = 0.25 * Math.sin(9 * t);
    } else if (this.isMini) {
      if (now >= this.nextGlance) {
        this.glance = [(r() * 2 - 1) * 0.88, -0.55 + r() * 1.0];
        this.nextGlance = now + (0.5 + r() * 1.5) * 1000;
      }
      lx = 0.62 * this.glance[0];
      ly = 0.5 * this.glance[1];
    }
    if (this.hearing !== null && this.hearing !== undefined) {
      lx = 0;
      ly = 0.08;
    }
    this.target.yaw = lx;
    this.target.pitch = ly;
    // 3. Tilt target.
    if (!this.locked('tilt')) {
      let tilt = this.hearing !== null && this.hearing !== undefined ? 0.16 : (spec.tilt ?? 0);
      if (this.waving) tilt = -0.06 + 0.07 * Math.sin(TAU * 1.2 * ((now - this.waveStart) / 1000));
      this.target.tilt = tilt;
    }
    // 4. Easing factors and the bounce.
    const h = 1 - 0.0008 ** dt;
    const d = 1 - 0.0025 ** dt;
    if (!this.locked('oy')) this.oy += ((spec.bounces ? -0.07 * Math.abs(Math.sin(5.2 * t)) : 0) - this.oy) * h;
    // 5. Breathing.
    let syT = 1;
    let sxT = 1;
    if (spec.breathes) {
      const c = this.isMini ? 0.07 : 0.035;
      syT = 1 + c * Math.sin(1.8 * t);
      sxT = 1 - 0.57 * c * Math.sin(1.8 * t);
    } else if (this.isMini) {
      syT = 1 + 0.04 * Math.sin(2.2 * t);
      sxT = 1 - 0.02 * Math.sin(2.2 * t);
    }
    if (this.hearing !== null && this.hearing !== undefined) {
      syT += 0.14 * this.hearing;
      sxT -= 0.07 * this.hearing;
    }
    this.target.sy = syT;
    this.target.sx = sxT;
    // 6. A mini mascot's behaviour loop.
    if (this.isMini && (this.hearing === null || this.hearing === undefined) && now >= this.nextBehaviour) this.behave(now);
    // 7. Easing toward the targets.
    if (!this.locked('yaw')) this.yaw += (this.target.yaw - this.yaw) * d;
    if (!this.locked('pitch')) this.pitch += (this.target.pitch - this.pitch) * d;
    for (const name of EASED_TOWARD) if (!this.locked(name)) this[name] += (this.target[name] - this[name]) * h;
    // 8. Colour.
    const cf = 1 - 0.002 ** dt;
    for (let i = 0; i < 3; i += 1) this.colour[i] += (this.colourTarget[i] - this.colour[i]) * cf;
    // 9. Blink. A blink that fell due while the page drew nothing (a still page stops calling
    // update) is put off rather than played at once, so waking the page does not keep it busy.
    if (now >= this.nextBlink && now - this.lastNow > RESTED_MS) this.nextBlink = now + (2.2 + r() * 3.2) * 1000;
    if (now >= this.nextBlink) {
      if (this.state !== 'sleeping' && this.state !== 'dizzy') {
        this.blink();
        if (r() < 0.22) this.after(230, () => this.blink());
      }
      this.nextBlink = now + (2.2 + r() * 3.2) * 1000;
    }
    // 10. An eye override that ran out gives way to the permanent eye.
    if (this.eyeOverride && now >= this.eyeOverrideEnd) this.eyeOverride = null;
    const wanted = this.wantedEye();
    if (this.eyeSwap && now - this.eyeSwap.start >= 270) {
      this.eyeShown = this.eyeSwap.to;
      this.eyeSwap = null;
    }
    const heading = this.eyeSwap ? this.eyeSwap.to : this.eyeShown;
    if (wanted !== heading) this.eyeSwap = { from: this.eyeNow().shape, to: wanted, start: now };
    // 11. Ambient particles.
    if (now >= this.nextAmbient) {
      this.nextAmbient = now + 1300;
      if (spec.zs) this.emit('z', 1);
      if (spec.sweats && !this.isMini && r() < 0.5) this.emit('sweat', 1);
    }
    // 12. Particles age.
    let spent = false;
    for (const p of this.particles) {
      p.age += dt;
      if (p.age >= p.life) spent = true;
    }
    if (spent) this.particles = this.particles.filter((p) => p.age < p.life);
    // 13. Mouth slot spring.
    const w = TAU / 0.25;
    const acc = w * w * (this.slotTarget - this.slotH) - 2 * 0.6 * w * this.slotV;
    this.slotV += acc * dt;
    this.slotH = Math.max(0, this.slotH + this.slotV * dt);
    if (this.slotTarget === 0 && this.slotH === 0 && Math.abs(this.slotV) < 0.01) this.slotV = 0;
    // 14. Dance level.
    const goal = this.isDancing ? 1 : 0;
    const stepSize = this.isDancing ? dt / 0.3 : dt / 0.5;
    this.dancingLevel = goal > this.dancingLevel ? Math.min(goal, this.dancingLevel + stepSize) : Math.max(goal, this.dancingLevel - stepSize);
    // 15. Follow-through.
    if (dt > 0) {
      const c = (this.yaw - this.prev.yaw) / dt;
      const b = (this.oy - this.prev.oy) / dt;
      let m = this.roll - this.prev.roll;
      if (Math.abs(m) > Math.PI) m = 0;
      const rollSpeed = this.rigidRoll ? (m / dt) * 0.18 : 0;
      const gx = clamp(-0.35 * c - 2 * this.tilt + 0.18 * rollSpeed, -1, 1);
      const gy = clamp(0.5 * b, -1, 1);
      this.physV.x += (60 * (gx - this.physDx) - 9 * this.physV.x) * dt;
      this.physV.y += (60 * (gy - this.physDy) - 9 * this.physV.y) * dt;
      this.physDx += this.physV.x * dt;
      this.physDy += this.physV.y * dt;
    }
    // 16. Remember.
    this.prev.yaw = this.yaw;
    this.prev.oy = this.oy;
    this.prev.roll = this.roll;
    this.lastNow = now;
  }

  behave(now) {
    const r = this.random;
    const next = (lo, hi) => now + (lo + r() * (hi - lo)) * 1000;
    switch (this.permanentEmote) {
      case 'happy':
        if (this.locked('oy')) {
          this.nextBehaviour = now + 400;
          return;
        }
        this.anim('oy', [[-0.3, 120, 'out'], [0.03, 200, 'out'], [0, 160, 'back']]);
        this.anim('sy', [[0.82, 80, 'out'], [1.18, 130, 'out'], [0.88, 160, 'inOut'], [1, 200, 'back']]);
        this.anim('sx', [[1.15, 80, 'out'], [0.88, 130, 'out'], [1.06, 160, 'inOut'], [1, 200, 'back']]);
        this.nextBehaviour = next(2.2, 3.4);
        return;
      case 'annoyed':
        if (this.locked('yaw')) {
          this.nextBehaviour = now + 500;
          return;
        }
        this.anim('yaw', [[-0.65, 50, 'out'], [0.65, 90, 'inOut'], [-0.5, 80, 'inOut'], [0.4, 75, 'inOut'], [-0.2, 70, 'inOut'], [0, 140, 'out']]);
        this.nextBehaviour = next(3, 5.5);
        return;
      case 'wink':
        this.showEyes('wink', 550);
        this.anim('tilt', [[0.13, 100, 'out'], [0.13, 320], [0, 200, 'inOut']]);
        this.nextBehaviour = next(2.2, 4.2);
        return;
      case 'love':
        this.emit('heart', 2);
        this.anim('tilt', [[-0.1, 180, 'inOut'], [0.1, 340, 'inOut'], [0, 220, 'inOut']]);
        this.nextBehaviour = next(2.6, 4.1);
        return;
      default:
        this.nextBehaviour = next(3, 5);
    }
  }

  // --- drawing

  /** R, rx, ry and the body centre for a box. */
  frame(w, h) {
    const R = 0.3 * w;
    return {
      R,
      rx: 1.14 * R,
      ry: 0.88 * R,
      cx: w / 2 + this.ox * R,
      cy: h / 2 + this.particleOverhang / 2 + this.oy * R + 0.06 * R,
    };
  }

  applyDance(ctx, w, h) {
    const L = this.dancingLevel;
    if (L <= 0.001) return;
    const { R, cx, cy } = this.frame(w, h);
    const q = (this.seconds * 112) / 60;
    const n = Math.abs(Math.sin(Math.PI * q));
    const a = (1 - n) ** 6;
    const px = cx;
    const py = cy + 0.88 * R;
    ctx.translate(px + 0.08 * R * Math.sin(Math.PI * q) * L, py - 0.2 * R * n * L);
    ctx.rotate(0.1 * Math.sin(Math.PI * q) * L);
    ctx.scale(1 + 0.045 * a * L, 1 - 0.06 * a * L);
    ctx.translate(-px, -py);
  }

  outfitOpacity() {
    if (this.isMini || this.outfit === 'none') return 0;
    return (1 - clamp((this.morph - 0.3) / 0.2, 0, 1)) * Math.min(1, 2.5 * this.outfitPresence);
  }

  draw(ctx, w, h) {
    const f = this.frame(w, h);
    const { R, rx, ry, cx, cy } = f;
    if (!(R > 0)) return;
    const bitmap = bitmapMode();
    const now = this.now();
    const time = now / 1000;
    const bodyRgb = this.bodyLook().rgb;
    ctx.save();
    // 1. A rigid roll turns everything.
    if (this.rigidRoll && Math.abs(this.roll) > 0.001) {
      ctx.translate(cx, cy);
      ctx.rotate(this.roll);
      ctx.translate(-cx, -cy);
    }
    // 2. Procedural hands behind the body.
    if ((!bitmap || this.morph >= 0.5) && !this.isMini && R > 14 && this.hands > 0.01) this.drawHands(ctx, f, bodyRgb);
    // 3. Into the body's frame.
    ctx.translate(cx, cy);
    ctx.rotate(this.tilt);
    ctx.scale(this.sx, this.sy);
    const n = clamp(Math.sin(this.yaw), -1, 1);
    const k = pictureScale(rx);
    const face = (this.face ??= { x: 0, y: 0 });
    face.x = 55 * k * n;
    face.y = -30 * k * clamp(Math.sin(this.pitch), -1, 1);
    if (bitmap) {
      const m = 1 - this.morph;
      ctx.translate(0, 0.9 * ry);
      ctx.translate(18 * k * n * m, 0);
      ctx.rotate(0.07 * n * m);
      ctx.scale(1 - 0.06 * Math.abs(n) * m, 1);
      ctx.translate(0, -0.9 * ry);
      if (this.morph < 0.5) this.drawWings(ctx, k, bodyRgb, now);
    }
    const outfitAlpha = this.outfitOpacity();
    const fit = outfitAlpha >= 0.005 ? this.outfitFit(f, bitmap, k, face) : null;
    // 4. The outfit's back layer.
    if (fit) this.drawOutfit(ctx, 'back', fit, outfitAlpha, w, h);
    // 5. The body.
    const pumpkinAlpha = this.outfit === 'pumpkin' ? outfitAlpha * (1 - this.morph) : 0;
    if (bitmap) this.drawPictureBody(ctx, f, k, face, n, bodyRgb, pumpkinAlpha);
    else this.drawPlainBody(ctx, f, bodyRgb, pumpkinAlpha, 1);
    // 6. Blush.
    this.drawBlush(ctx, f, bitmap, n, face);
    // 7. Eyes.
    this.drawEyes(ctx, f, bitmap, k, n, face, time);
    if (bitmap && this.state === 'dizzy' && !this.isMini && this.morph < 0.5) this.drawDizzyStars(ctx, k, time);
    // 8. Mouth slot.
    if (this.morph > 0.05) this.drawMouth(ctx, R);
    // 9. The outfit's front layer.
    if (fit) this.drawOutfit(ctx, 'front', fit, outfitAlpha, w, h);
    ctx.restore();
    // 10. Badge and particles.
    ctx.save();
    if (this.rigidRoll && Math.abs(this.roll) > 0.001) {
      ctx.translate(cx, cy);
      ctx.rotate(this.roll);
      ctx.translate(-cx, -cy);
    }
    if (this.badge && this.badgeS > 0.01 && this.morph < 0.25) {
      const scale = this.badgeS * (this.isMini ? 1.25 : 1);
      ctx.save();
      ctx.translate(cx - 0.72 * R * this.sx, cy - 0.72 * R * this.sy);
      ctx.scale(scale, scale);
      drawBadge(ctx, this.badge.kind, this.badge.colour, 0.2 * R, time, this.isMini);
      ctx.restore();
    }
    ctx.restore();
    this.drawParticles(ctx, R, cx, cy);
  }

  /**
   * The body colour as fractions, the wings' and hands' colours and the body picture, made again
   * only when bodyColor changes (it is drawn every frame; its texts and arrays would be new garbage
   * each time).
   */
  bodyLook() {
    const colour = this.bodyColor;
    const look = this.look;
    if (look && (look.colour === colour || (Array.isArray(colour) && Array.isArray(look.colour) && sameRgb(colour, look.colour)))) return look;
    const rgb = asRgb(colour);
    this.look = {
      colour: Array.isArray(colour) ? colour.slice() : colour,
      rgb,
      wings: wingColours(rgb && !isDefaultBody(rgb) ? rgb : null),
      fill: rgb ? rgbText(rgb) : rgbText(PLAIN_BODY.shade),
      picture: null, // the body picture for this colour, once the pictures have loaded
    };
    return this.look;
  }

  drawHands(ctx, f, bodyRgb) {
    const { rx, ry, cx, cy } = f;
    const fill = this.bodyLook().fill;
    const s = this.waveStart !== null ? (this.now() - this.waveStart) / 1000 : null;
    const waving = s !== null && s >= 0;
    const easeIn = waving ? 1 - (1 - Math.min(1, s / 0.18)) ** 3 : 0;
    ctx.fillStyle = fill;
    for (const side of SIDES) {
      let x = side * 1.08 * rx * this.sx;
      let y = 0.7 * ry * this.sy;
      let rot = 0;
      if (side > 0 && waving) {
        x = lerp(x, 1.1 * rx * this.sx + 0.12 * ry * Math.cos(13 * s), easeIn);
        y = lerp(y, -0.15 * ry * this.sy - 0.28 * ry * Math.sin(13 * s), easeIn);
        rot = (-0.5 + 0.35 * Math.sin(13 * s)) * easeIn;
      } else if (side < 0 && waving) y += 0.08 * ry * Math.sin(6 * s) * easeIn;
      const c = Math.cos(this.tilt);
      const sn = Math.sin(this.tilt);
      ctx.save();
      ctx.translate(cx + x * c - y * sn, cy + x * sn + y * c);
      ctx.rotate(rot);
      ctx.beginPath();
      ctx.ellipse(0, 0, 0.3 * ry * this.hands, 0.26 * ry * this.hands, 0, 0, TAU);
      ctx.fill();
      ctx.restore();
    }
  }

  drawWings(ctx, k, bodyRgb, now) {
    const spread = this.hands;
    const wave = this.waving ? Math.sin(13 * ((now - this.waveStart) / 1000)) : 0;
    const colours = this.bodyLook().wings;
    drawWing(ctx, PICTURE.wingX * k, PICTURE.wingY * k, 1, spread, this.waveStart !== null, wave, k, colours);
    drawWing(ctx, -PICTURE.wingX * k, PICTURE.wingY * k, -1, 0.32 * spread, false, 0, k, colours);
  }

  bodyPath(ctx, rx, ry, R) {
    const m = this.morph;
    ctx.beginPath();
    for (let i = 0; i < 72; i += 1) {
      const a = (i / 72) * TAU;
      const ca = Math.cos(a);
      const sa = Math.sin(a);
      let x = rx * Math.sign(ca) * Math.abs(ca) ** (2 / 2.7);
      let y = ry * Math.sign(sa) * Math.abs(sa) ** (2 / 2.7);
      if (m >= 0.005) {
        const [qx, qy] = roundedRectRay(ca, sa, R, 0.94 * R, 0.42 * R);
        x = lerp(x, qx, m);
        y = lerp(y, qy, m);
      }
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.closePath();
  }

  drawPlainBody(ctx, f, bodyRgb, pumpkinAlpha, alpha) {
    const { R, rx, ry } = f;
    const m = this.morph;
    ctx.save();
    ctx.globalAlpha *= alpha;
    this.bodyPath(ctx, rx, ry, R);
    ctx.save();
    ctx.clip();
    if (bodyRgb) {
      ctx.fillStyle = rgbText(bodyRgb);
      ctx.fillRect(-2 * R, -2 * R, 4 * R, 4 * R);
    } else {
      const g = ctx.createLinearGradient(0.7 * rx, -0.85 * ry, -0.8 * rx, 0.9 * ry);
      g.addColorStop(0, rgbText(PLAIN_BODY.light));
      g.addColorStop(1, rgbText(PLAIN_BODY.shade));
      ctx.fillStyle = g;
      ctx.fillRect(-2 * R, -2 * R, 4 * R, 4 * R);
    }
    if (pumpkinAlpha > 0.001) {
      ctx.save();
      ctx.globalAlpha *= pumpkinAlpha;
      const g = ctx.createLinearGradient(0.7 * rx, -0.85 * ry, -0.8 * rx, 0.9 * ry);
      g.addColorStop(0, PUMPKIN.light);
      g.addColorStop(1, PUMPKIN.dark);
      ctx.fillStyle = g;
      ctx.fillRect(-2 * R, -2 * R, 4 * R, 4 * R);
      if (R >= 16) {
        ctx.strokeStyle = 'rgba(160,60,0,0.35)';
        ctx.lineWidth = 0.04 * R;
        for (const s of [-0.55, -0.2, 0.2, 0.55]) {
          ctx.beginPath();
          ctx.ellipse(0, 0, Math.abs(s) * rx, ry, 0, s < 0 ? Math.PI / 2 : -Math.PI / 2, s < 0 ? 1.5 * Math.PI : Math.PI / 2);
          ctx.stroke();
        }
      }
      ctx.restore();
    }
    if (!bodyRgb || pumpkinAlpha > 0) {
      const tintA = 0.72 * this.tint * (1 - m);
      if (tintA > 0.001) {
        const g = ctx.createLinearGradient(0, ry, 0, -ry);
        g.addColorStop(0, rgbText(this.colour, tintA));
        g.addColorStop(1, rgbText(this.colour, 0));
        ctx.fillStyle = g;
        ctx.fillRect(-2 * R, -2 * R, 4 * R, 4 * R);
      }
      const rim = ctx.createRadialGradient(0, 0, 0.15 * R, 0, 0, 1.25 * R);
      rim.addColorStop(0, 'rgba(0,0,0,0)');
      rim.addColorStop(0.6, 'rgba(0,0,0,0)');
      rim.addColorStop(1, 'rgba(0,0,0,0.2)');
      ctx.fillStyle = rim;
      ctx.fillRect(-2 * R, -2 * R, 4 * R, 4 * R);
      const hl = ctx.createRadialGradient(0.34 * rx, -0.46 * ry, 0, 0.34 * rx, -0.46 * ry, 0.42 * R);
      hl.addColorStop(0, 'rgba(255,255,255,0.55)');
      hl.addColorStop(1, 'rgba(255,255,255,0)');
      ctx.fillStyle = hl;
      ctx.fillRect(-2 * R, -2 * R, 4 * R, 4 * R);
    }
    ctx.restore();
    ctx.restore();
  }

  drawPictureBody(ctx, f, k, face, n, bodyRgb, pumpkinAlpha) {
    const m = this.morph;
    const tintOn = !bodyRgb && this.tint * (1 - m) > 0.01;
    let picture;
    if (tintOn) picture = bodyPicture(bodyRgb, this.colour, this.tint * (1 - m));
    else {
      const look = this.bodyLook();
      look.picture ??= bodyPicture(bodyRgb);
      picture = look.picture;
    }
    ctx.save();
    ctx.globalAlpha *= 1 - m;
    const x = -PICTURE.cx * k;
    const y = -PICTURE.cy * k;
    ctx.drawImage(picture, x, y, PICTURE.width * k, PICTURE.height * k);
    if (pumpkinAlpha > 0.001) {
      ctx.globalAlpha *= pumpkinAlpha;
      ctx.drawImage(recolouredBody(PUMPKIN.rgb), x, y, PICTURE.width * k, PICTURE.height * k);
      ctx.globalAlpha /= pumpkinAlpha;
    }
    const beak = beakPicture();
    if (beak) {
      const bx = (PICTURE.beakX - PICTURE.cx) * k + face.x;
      const by = (PICTURE.beakY - PICTURE.cy) * k + face.y;
      const bw = PICTURE.beakWidth * k;
      ctx.save();
      ctx.translate(bx + bw / 2, by);
      ctx.scale(1 - 0.15 * Math.abs(n), 1);
      ctx.drawImage(beak, -bw / 2, 0, bw, PICTURE.beakHeight * k);
      ctx.restore();
    }
    ctx.restore();
    if (m >= 0.005) this.drawPlainBody(ctx, f, bodyRgb, 0, m);
  }

  drawBlush(ctx, f, bitmap, n, face) {
    const b = Math.max(this.blush, 0.5 * this.tint) * (1 - this.morph);
    if (b <= 0.01) return;
    const { R, rx, ry } = f;
    ctx.save();
    if (!bitmap) {
      this.bodyPath(ctx, rx, ry, R);
      ctx.clip();
    }
    // The text is made again only when the blush's strength changes (at rest it stays).
    if (this.blushStrength !== b) {
      this.blushStrength = b;
      this.blushText = `rgba(255,120,150,${0.5 * b})`;
    }
    ctx.fillStyle = this.blushText;
    for (const side of SIDES) {
      let x;
      let y = 0.2 * ry;
      let wScale = 1;
      if (bitmap) {
        x = side * 0.55 * rx * (1 - 0.12 * Math.abs(n)) + face.x;
        y += face.y;
        wScale = 1 - 0.35 * Math.max(0, side * n);
      } else x = side * 0.55 * rx + 0.8 * rx * Math.sin(this.yaw);
      ctx.beginPath();
      ctx.ellipse(x, y, 0.17 * R * wScale, 0.1 * R, 0, 0, TAU);
      ctx.fill();
    }
    ctx.restore();
  }

  /** Where the procedural eyes sit, or null for an eye on the far side. */
  plainEye(side, f) {
    const { R, rx, ry } = f;
    const wrap = (a) => Math.atan2(Math.sin(a), Math.cos(a));
    const lon = wrap(0.37 * side + this.yaw);
    const lat = wrap(-0.12 + this.pitch + (this.rigidRoll ? 0 : this.roll));
    const p = Math.cos(lat);
    if (Math.cos(lon) * p <= 0.04) return null;
    const fx = lerp(Math.max(0.18, Math.cos(lon)), 1, 0.7 * this.morph);
    const fy = lerp(Math.max(0.18, p), 1, 0.7 * this.morph);
    const mini = this.isMini ? 1.9 : 1;
    return {
      x: Math.sin(lon) * p * rx,
      y: -Math.sin(lat) * ry + 0.14 * ry * this.morph,
      w: 0.25 * R * this.es * mini * fx,
      h: 0.27 * R * this.es * mini * fy,
    };
  }

  drawEyes(ctx, f, bitmap, k, n, face, time) {
    const eye = this.eyeNow();
    const colour = this.isMini ? MINI_EYE_COLOUR : EYE_COLOUR;
    for (const side of SIDES) {
      if (bitmap && this.morph < 0.5) {
        const turn = Math.max(0, side * n);
        const x = side * PICTURE.eyeDx * k * (1 - 0.12 * Math.abs(n)) + face.x;
        const y = (PICTURE.eyeY - PICTURE.cy) * k + face.y;
        const s = k * this.es * (this.isMini ? 1.6 : 1);
        ctx.save();
        ctx.translate(x, y);
        if (!this.rigidRoll && Math.abs(this.roll) > 0.001) ctx.rotate(this.roll);
        ctx.scale(s * (1 - 0.25 * turn) * eye.width, s * (1 - 0.06 * turn));
        drawEyeShape(ctx, eye.shape, side, 40, 50 * eye.height, this.open, colour, time, true);
        ctx.restore();
        continue;
      }
      const plain = this.plainEye(side, f);
      if (!plain) continue;
      let { x, y, w, h } = plain;
      if (bitmap) {
        // From morph 0.5 on: from the painted eye's size and place toward the procedural ones.
        const q = clamp((this.morph - 0.5) / 0.5, 0, 1);
        x = lerp(side * PICTURE.eyeDx * k, x, q);
        y = lerp((PICTURE.eyeY - PICTURE.cy) * k, y, q);
        w = lerp(40 * k, w, q);
        h = lerp(50 * k * this.es, h, q);
      }
      ctx.save();
      ctx.translate(x, y);
      drawEyeShape(ctx, eye.shape, side, w * eye.width, h * eye.height, this.open, colour, time, false);
      ctx.restore();
    }
  }

  drawDizzyStars(ctx, k, time) {
    for (let i = 0; i < 3; i += 1) {
      const a = 6 * time + (i * TAU) / 3;
      const s = Math.sin(a);
      ctx.save();
      ctx.globalAlpha *= 0.65 + 0.35 * s;
      ctx.translate(150 * Math.cos(a) * k, (30 - 322 + 34 * s) * k);
      drawSparkStar(ctx, (20 + 6 * s) * k * 2);
      ctx.restore();
    }
  }

  drawMouth(ctx, R) {
    const m = this.morph;
    ctx.save();
    ctx.strokeStyle = `rgba(255,255,255,${0.55 * m})`;
    ctx.lineWidth = Math.max(0.5, 0.03 * R);
    ctx.beginPath();
    const y = -R * (0.88 + 0.06 * m);
    ctx.moveTo(-0.6 * R * m, y);
    ctx.lineTo(0.6 * R * m, y);
    ctx.stroke();
    const sh = this.slotH * R * m;
    if (sh > 0.8) {
      const sw = 1.8 * R * m;
      const g = ctx.createLinearGradient(0, -sh / 2, 0, sh / 2);
      g.addColorStop(0, 'rgb(7,8,10)');
      g.addColorStop(1, 'rgb(16,19,26)');
      ctx.fillStyle = g;
      roundRect(ctx, -sw / 2, -sh / 2, sw, sh, Math.min(sh / 2, 0.2 * R));
      ctx.fill();
      if (sh > 4) {
        ctx.strokeStyle = 'rgba(255,255,255,0.12)';
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(-sw / 2 + 3, sh / 2 - 0.5);
        ctx.lineTo(sw / 2 - 3, sh / 2 - 0.5);
        ctx.stroke();
      }
    }
    ctx.restore();
  }

  /** The head frame the outfits are drawn in (one object per engine, filled again each frame). */
  outfitFit(f, bitmap, k, face) {
    const { R, rx, ry } = f;
    const fit = (this.fit ??= {});
    fit.bitmap = bitmap;
    fit.fine = R >= 16;
    fit.ry = ry;
    fit.swing = clamp(this.physDx, -1, 1);
    if (bitmap) {
      fit.u = 0.69 * rx;
      fit.top = (62 - PICTURE.cy) * k + 0.04 * rx + face.y;
      fit.eyeY = (PICTURE.eyeY - PICTURE.cy) * k + face.y;
      fit.eyeDx = PICTURE.eyeDx * k;
      fit.faceX = face.x;
      fit.bodyHalf = 0.9 * rx;
      fit.scarfDrop = 0.62;
      fit.front = 1;
      return fit;
    }
    const lat = -0.12 + this.pitch;
    const tip = -0.3 + 0.4 * this.pitch;
    fit.u = 0.72 * rx;
    fit.top = -0.9 * ry - 0.1 * ry * Math.sin(this.pitch) + this.physDy * 0.05 * ry;
    fit.eyeY = -Math.sin(lat) * ry;
    fit.eyeDx = Math.sin(0.37) * rx * Math.max(0.3, Math.cos(this.yaw));
    fit.faceX = Math.sin(this.yaw) * 0.75 * rx;
    fit.bodyHalf = 0.97 * rx;
    fit.scarfDrop = 0.38;
    fit.front = Math.cos(this.yaw) * Math.cos(tip);
    return fit;
  }

  drawOutfit(ctx, layer, fit, alpha, w, h) {
    const p = this.outfitPresence;
    if (alpha >= 0.999) {
      drawOutfitLayer(ctx, this.outfit, layer, fit, p);
      return;
    }
    // A partly transparent outfit goes through one off-screen canvas so its pieces do not show through each other.
    const layerCanvas = sharedLayer(ctx.canvas?.width ?? w, ctx.canvas?.height ?? h);
    if (!layerCanvas) {
      ctx.save();
      ctx.globalAlpha *= alpha;
      drawOutfitLayer(ctx, this.outfit, layer, fit, p);
      ctx.restore();
      return;
    }
    const off = layerCanvas.getContext('2d');
    off.setTransform(1, 0, 0, 1, 0, 0);
    off.clearRect(0, 0, layerCanvas.width, layerCanvas.height);
    off.setTransform(ctx.getTransform());
    drawOutfitLayer(off, this.outfit, layer, fit, p);
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = alpha;
    ctx.drawImage(layerCanvas, 0, 0);
    ctx.restore();
  }

  drawParticles(ctx, R, cx, cy) {
    for (const p of this.particles) {
      if (p.age < 0) continue;
      const life = p.age / p.life;
      const alpha = life < 0.2 ? life / 0.2 : 1 - (life - 0.2) / 0.8;
      const x = cx + (p.x + p.vx * p.age) * R * 1.3;
      const y = cy + (p.y + p.vy * p.age) * R * 1.3;
      const s = R * p.size * (1 + 0.4 * life);
      ctx.save();
      ctx.globalAlpha *= clamp(alpha, 0, 1);
      ctx.translate(x, y);
      ctx.rotate(p.kind === 'star' ? p.rot + 3 * p.age : p.kind === 'z' || p.kind === 'sweat' ? 0 : p.rot * 0.2);
      drawParticle(ctx, p.kind, s, 5 * p.age);
      ctx.restore();
    }
  }
}

let layer = null;
function sharedLayer(width, height) {
  if (!(width > 0 && height > 0)) return null;
  const make = globalThis.OffscreenCanvas ? (w, h) => new OffscreenCanvas(w, h) : null;
  if (!make) return null;
  if (!layer || layer.width < width || layer.height < height) layer = make(Math.max(width, layer?.width ?? 0), Math.max(height, layer?.height ?? 0));
  return layer;
}

/** Where the ray from the centre along (c, s) meets a rounded rectangle of half sizes hw, hh and corner r. */
function roundedRectRay(c, s, hw, hh, r) {
  const ac = Math.abs(c);
  const as = Math.abs(s);
  let t = Math.min(ac > 1e-9 ? hw / ac : Infinity, as > 1e-9 ? hh / as : Infinity);
  let x = ac * t;
  let y = as * t;
  if (x > hw - r && y > hh - r) {
    // The corner's circle: |(t·ac, t·as) − (hw − r, hh − r)| = r.
    const px = hw - r;
    const py = hh - r;
    const b = ac * px + as * py;
    const disc = b * b - (px * px + py * py - r * r);
    t = b + Math.sqrt(Math.max(0, disc));
    x = ac * t;
    y = as * t;
  }
  return [Math.sign(c) * x, Math.sign(s) * y];
}
