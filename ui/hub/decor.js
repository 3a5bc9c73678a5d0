// The hub's decorations: page heroes with their backdrop and troupe, glow cards, empty states and
// the brand mascot. One animation loop draws the registered canvases; it runs only while a
// registered canvas may be on screen, the document is visible and the hub window is shown
// ("hub-visible"). Each drawn frame costs the page a repaint of what changed, and without a GPU
// that repaint and its hand-over to the window, not the drawing, is most of it (a few ms of the
// web process and nubix per frame, and as much again for every 200,000 pixels of the bounds of
// what the frame changed): so frames are few and keep together. Each canvas is
// drawn only as often as it visibly changes, never faster than the display's frames: a figure every
// 150 ms while it moves and half as often while it rests, and not at all while its picture stays
// the same (a figure at rest between two blinks); a backdrop (the largest canvases: its particles
// drift a few pixels in half a second) a third as often as a moving figure. Every
// pace is a multiple of the fastest, so all canvases are drawn in the frames of one grid, at most
// seven a second, and between them the loop waits on a timer instead of taking every display frame.
// A frame's changed area is kept together: canvases far apart that fall due together are drawn in
// consecutive display frames. A canvas scrolled away or on a page not shown costs nothing.
import { MascotEngine, picturesLoaded } from '../engine.js';
import { el } from '../load.js';

// The longest step a drawing takes (a backdrop's pace is 0.45 s); after a pause the step is one frame's.
const MAX_DT = 0.5;
const NEVER_SHOWN_MS = 5000;
// Milliseconds between two drawings of a canvas.
export const MOVING_PACE_MS = 150;
export const RESTING_PACE_MS = 2 * MOVING_PACE_MS;
export const BACKDROP_PACE_MS = 3 * MOVING_PACE_MS;
// A frame comes up to this early against the grid (the display's frames are not exactly even).
const PACE_SLACK_MS = 4;
// A frame repaints the bounds of all it changed; without a GPU a frame costs about as much on its
// own as repainting this many more pixels (device pixels). A canvas that would stretch a frame's
// bounds by more than that (a card at the window's bottom against a hero at its top) is drawn in
// the next display frame, one of its own.
const SPARED_AREA = 200_000;
const areaOf = (r) => Math.max(0, r.right - r.left) * Math.max(0, r.bottom - r.top);
// While no canvas can be drawn yet (none in the page so far), the loop looks again this often.
const LOOK_AGAIN_MS = 1000;
// How long a figure counts as moving after the pointer moved or it was clicked (it follows them).
const STIRRED_MS = 1000;
// A figure's pace: moving while one of its motions runs or it was stirred a moment ago.
const figurePace = (moving) => (moving || decorLoop.now() - decorLoop.stirredAt < STIRRED_MS ? MOVING_PACE_MS : RESTING_PACE_MS);
// Whether a mascot's picture changes on its own from one drawing to the next: anything its engine
// animates, a badge (the working dots pulse) or an emote's eyes (a star turns). Otherwise it is
// drawn again only when it moves or looks elsewhere.
const pictureMoves = (engine) =>
  engine.busy || (engine.badge !== null && engine.badgeS > 0.01) || (engine.eyeOverride !== null && engine.now() < engine.eyeOverrideEnd);
// How long a mascot's picture still counts as changing once that ended: its easing and springs go
// on nearing their targets below what `busy` counts, which can still turn an edge pixel a little.
const SETTLE_MS = 1000;

// Page colour and troupe: [colour, size, start, extra] where extra is an outfit, a state or
// {state, still: true}.
export const troupes = Object.freeze({
  dictation: ['#FB923C', [['#F5F6F8', 66, 0.2], ['#FB923C', 52, 0.65], ['#F472B6', 44, 0.95, 'bow']]],
  notes: ['#3B9EFF', [['#3B9EFF', 58, 0.1, 'roundGlasses'], ['#34D399', 50, 0.5], ['#A78BFA', 46, 0.9]]],
  insights: ['#34D399', [['#F7B32B', 62, 0.3, 'crown'], ['#34D399', 48, 0.75], ['#F5F6F8', 40, 1]]],
  dictionary: ['#A78BFA', [['#A78BFA', 60, 0.2, 'roundGlasses'], ['#F5F6F8', 48, 0.8, 'beanie']]],
  snippets: ['#F7B32B', [['#F7B32B', 56, 0.15, { state: 'working' }], ['#FB923C', 46, 0.6], ['#F5F6F8', 40, 0.95]]],
  styles: ['#F472B6', [['#F472B6', 60, 0.25, 'sunglasses'], ['#F5F6F8', 48, 0.7, 'bow'], ['#22D3EE', 42, 1, 'partyHat']]],
  flowsettings: ['#8E939C', [['#F5F6F8', 56, 0.3], ['#8E939C', 46, 0.95, { state: 'sleeping', still: true }]]],
  general: ['#8E939C', [['#F5F6F8', 60, 0.4, 'scarf'], ['#FB923C', 46, 0.85]]],
  pills: ['#F5A524', ['#F5A524', '#3B9EFF', '#34D399', '#E07950', '#A78BFA'].map((c, i) => [c, 44, [0.05, 0.3, 0.55, 0.8, 1][i]])],
  agents: ['#3B9EFF', [['#3B9EFF', 56, 0.1, { state: 'working', still: true }], ['#E07950', 50, 0.5, { state: 'thinking', still: true }], ['#34D399', 50, 0.9]]],
  accounts: ['#D97757', [['#D97757', 56, 0.15, { state: 'working', still: true }], ['#F5F6F8', 48, 0.55, 'roundGlasses'], ['#34D399', 44, 0.95]]],
  chat: ['#E07950', [['#E07950', 58, 0.3, { state: 'thinking', still: true }], ['#F5F6F8', 48, 0.85]]],
  integrations: ['#7C5CFF', [['#7C5CFF', 54, 0.15], ['#22D3EE', 46, 0.55], ['#F7B32B', 42, 0.95]]],
  phone: ['#3DDC84', [['#3DDC84', 56, 0.25], ['#F5F6F8', 46, 0.8, 'beanie']]],
  voice: ['#F97316', [['#F97316', 60, 0.3], ['#F5F6F8', 48, 0.85, 'roundGlasses']]],
  shortcuts: ['#6366F1', [['#6366F1', 56, 0.2, 'sunglasses'], ['#F5F6F8', 46, 0.8]]],
});

export const troupeFor = (page) => troupes[page] ?? troupes.general;

function hexRgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}
const rgba = (hex, a) => `rgba(${hexRgb(hex).join(',')},${a})`;

/** The loop that draws the registered canvases that are on screen, each at its pace. */
export class DecorLoop {
  constructor({
    now = () => performance.now(),
    frame = (fn) => requestAnimationFrame(fn),
    timer = (fn, ms) => setTimeout(fn, ms),
    cancelTimer = (id) => clearTimeout(id),
    hidden = () => document.hidden,
    observe = typeof IntersectionObserver === 'function' ? (fn) => new IntersectionObserver(fn) : null,
  } = {}) {
    this.now = now;
    this.requestFrame = frame;
    this.setTimer = timer;
    this.cancelTimer = cancelTimer;
    this.isHidden = hidden;
    this.items = new Set();
    this.byCanvas = new Map();
    this.shown = false;
    this.pending = false;
    // The timer that asks for the next frame: {id, due}, or null.
    this.waiting = null;
    this.frames = 0;
    this.drawn = 0;
    this.pointer = { x: -1e4, y: -1e4 };
    this.stirredAt = -Infinity;
    // Tells which canvases intersect the viewport: one off screen is skipped without reading its box.
    this.observer = observe ? observe((entries) => this.sighted(entries)) : null;
  }

  /**
   * draw(ctx, w, h, dt, t, box, fresh) draws one frame of canvas, at most once every paceMs; it may
   * return the pace it wants from then on. The canvas keeps what it showed: draw clears what it
   * paints again, and may leave the canvas as it is when its picture did not change, unless fresh
   * (the canvas is new or was resized, so blank). Returns the unregister function.
   */
  add(canvas, draw, paceMs = MOVING_PACE_MS) {
    const item = { canvas, draw, paceMs, added: this.now(), seen: false, painted: false, last: null, slot: null, onScreen: undefined };
    this.items.add(item);
    this.byCanvas.set(canvas, item);
    this.observer?.observe(canvas);
    this.wake();
    return () => this.remove(item);
  }

  remove(item) {
    this.items.delete(item);
    if (this.byCanvas.get(item.canvas) === item) this.byCanvas.delete(item.canvas);
    this.observer?.unobserve(item.canvas);
  }

  sighted(entries) {
    for (const entry of entries) {
      const item = this.byCanvas.get(entry.target);
      if (item) item.onScreen = entry.isIntersecting;
    }
    this.wake();
  }

  /** The pointer moved or a figure was clicked: the figures follow it at their moving pace. */
  stir() {
    this.stirredAt = this.now();
    this.wake();
  }

  setShown(shown) {
    this.shown = Boolean(shown);
    this.wake();
  }

  running() {
    if (this.items.size === 0 || !this.shown || this.isHidden()) return false;
    for (const item of this.items) if (item.onScreen !== false) return true;
    return false;
  }

  /** Milliseconds until a canvas is due for drawing (0: now). */
  untilDue(now) {
    let due = Infinity;
    for (const item of this.items) {
      if (item.onScreen === false) continue;
      if (!item.canvas.isConnected) {
        // Not in the page yet, or gone: looked at again later (and let go there).
        due = Math.min(due, now + (item.seen ? 0 : LOOK_AGAIN_MS));
        continue;
      }
      if (item.last === null) return 0;
      due = Math.min(due, (item.slot + 1) * item.paceMs - PACE_SLACK_MS);
    }
    return Math.max(0, due - now);
  }

  // Asks for the display frame in which the next canvas falls due: at once, or from a timer that
  // ends when it is due (the frame after it then lies in the canvas's slot of the grid).
  wake() {
    if (!this.running()) {
      if (this.waiting) this.cancelTimer(this.waiting.id);
      this.waiting = null;
      // The next drawing after a pause starts from a frame's step, not from the pause's length.
      for (const item of this.items) item.last = null;
      return;
    }
    if (this.pending) return;
    const now = this.now();
    const wait = this.untilDue(now);
    if (this.waiting) {
      if (this.waiting.due <= now + wait) return;
      this.cancelTimer(this.waiting.id);
      this.waiting = null;
    }
    const ask = () => {
      this.waiting = null;
      if (this.pending || !this.running()) return;
      this.pending = true;
      this.requestFrame(() => this.tick());
    };
    if (wait <= 0) ask();
    else this.waiting = { id: this.setTimer(ask, wait), due: now + wait };
  }

  tick() {
    this.pending = false;
    if (!this.running()) {
      // The next drawing after a pause starts from a frame's step, not from the pause's length.
      for (const item of this.items) item.last = null;
      return;
    }
    const now = this.now();
    this.frames += 1;
    // The part of the page this frame repaints so far, in device pixels.
    let area = null;
    // A Set may lose members while it is walked (a canvas gone from the page is dropped).
    for (const item of this.items) {
      const { canvas } = item;
      if (!canvas.isConnected) {
        if (item.seen || now - item.added > NEVER_SHOWN_MS) this.remove(item);
        continue;
      }
      item.seen = true;
      if (item.onScreen === false) {
        item.last = null;
        continue;
      }
      const slot = Math.floor((now + PACE_SLACK_MS) / item.paceMs);
      if (item.last !== null && slot === item.slot) continue;
      const box = canvas.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || box.bottom < 0 || box.top > innerHeight) {
        item.last = null;
        continue;
      }
      const scale = globalThis.devicePixelRatio || 1;
      const here = { left: box.left * scale, top: box.top * scale, right: box.right * scale, bottom: box.bottom * scale };
      if (area) {
        const joined = { left: Math.min(area.left, here.left), top: Math.min(area.top, here.top), right: Math.max(area.right, here.right), bottom: Math.max(area.bottom, here.bottom) };
        // Far from what this frame repaints already: drawn in the next display frame instead (it
        // stays due).
        if (areaOf(joined) - areaOf(area) - areaOf(here) > SPARED_AREA) continue;
        area = joined;
      } else area = here;
      const dt = item.last === null ? 1 / 60 : Math.min(MAX_DT, Math.max(0, (now - item.last) / 1000));
      item.last = now;
      item.slot = slot;
      const w = Math.round(box.width * scale);
      const h = Math.round(box.height * scale);
      const fresh = !item.painted || canvas.width !== w || canvas.height !== h;
      if (canvas.width !== w || canvas.height !== h) {
        canvas.width = w;
        canvas.height = h;
      }
      item.painted = true;
      const ctx = canvas.getContext('2d');
      ctx.setTransform(scale, 0, 0, scale, 0, 0);
      const pace = item.draw(ctx, box.width, box.height, dt, now / 1000, box, fresh);
      if (pace > 0 && pace !== item.paceMs) {
        item.paceMs = pace;
        item.slot = Math.floor((now + PACE_SLACK_MS) / pace);
      }
      this.drawn += 1;
    }
    this.wake();
  }
}

export const decorLoop = new DecorLoop();

function backdrop(colour, radius, random = Math.random) {
  let particles = null;
  const make = (w, h) => {
    const count = Math.max(24, Math.min(90, Math.round((w * h) / 2600)));
    return Array.from({ length: count }, () => ({
      x: random() * w,
      y: random() * h,
      speed: 4 + random() * 14,
      depth: 0.35 + random() * 0.65,
      white: random() < 0.35,
      phase: random() * Math.PI * 2,
    }));
  };
  // The ground and its glow, kept as a picture while its size and the glow's step stay the same:
  // the slow pulse moves the glow by about one colour level every half second, and a copied
  // picture costs far less than its three gradient fills each drawing.
  let ground = null;
  const paintGround = (g, w, h, pulse) => {
    g.fillStyle = '#020203';
    g.beginPath();
    g.roundRect(0, 0, w, h, radius);
    g.fill();
    const gradient = g.createLinearGradient(0, 0, w, h);
    gradient.addColorStop(0, rgba(colour, 0.1));
    gradient.addColorStop(1, rgba(colour, 0));
    g.fillStyle = gradient;
    g.fill();
    const glow = g.createRadialGradient(w, 0, 0, w, 0, Math.max(w, h) * 0.6);
    glow.addColorStop(0, rgba(colour, 0.22 * pulse));
    glow.addColorStop(1, rgba(colour, 0));
    g.fillStyle = glow;
    g.fill();
  };
  return (ctx, w, h, dt, t, box) => {
    if (!particles) particles = make(w, h);
    ctx.clearRect(0, 0, w, h);
    const pulse = Math.round(32 * (0.85 + 0.15 * (0.5 + 0.5 * Math.sin(t * 0.9)))) / 32;
    const { width, height } = ctx.canvas;
    if (!ground || ground.width !== width || ground.height !== height || ground.pulse !== pulse) {
      ground ??= { picture: ctx.canvas.ownerDocument.createElement('canvas') };
      Object.assign(ground, { width, height, pulse });
      ground.picture.width = width;
      ground.picture.height = height;
      const g = ground.picture.getContext('2d');
      g.setTransform(width / w, 0, 0, height / h, 0, 0);
      paintGround(g, w, h, pulse);
    }
    ctx.drawImage(ground.picture, 0, 0, w, h);
    const px = decorLoop.pointer.x - box.left;
    const py = decorLoop.pointer.y - box.top;
    let whiteNow = null;
    for (const p of particles) {
      p.y -= p.speed * p.depth * dt;
      const dx = p.x - px;
      const dy = p.y - py;
      const d = Math.hypot(dx, dy);
      if (d < 140 && d > 0) {
        p.x += (dx / d) * (140 - d) * dt;
        p.y += (dy / d) * (140 - d) * dt;
      }
      if (p.y < -2) p.y = h + 2;
      if (p.x < -2) p.x = w + 2;
      if (p.x > w + 2) p.x = -2;
      const twinkle = 0.5 + 0.5 * Math.sin(t * 2 + p.phase);
      const bright = d < 200 ? 1 : 0.55;
      // One colour text each for the white and the tinted sparks, their strength as the opacity.
      if (p.white !== whiteNow) {
        whiteNow = p.white;
        ctx.fillStyle = p.white ? '#FFFFFF' : colour;
      }
      ctx.globalAlpha = (p.white ? 0.5 : 0.7) * twinkle * bright * p.depth;
      ctx.fillRect(p.x, p.y, 1.6 * p.depth, 1.6 * p.depth);
    }
    ctx.globalAlpha = 1;
  };
}

const ACTIONS = [
  [0.35, (m) => m.hop(1.6)],
  [0.25, (m, r) => m.engine.triggerEmote(['love', 'happy', 'wink', 'proud', 'surprised'][Math.floor(r() * 5)])],
  [0.15, (m) => m.engine.greet()],
];

function troupeMember([colour, size, start, extra], width, random) {
  const engine = new MascotEngine({ bodyColor: colour, isMini: false, sounds: { play() {}, fadeOut() {} } });
  const still = typeof extra === 'object' && extra?.still;
  if (typeof extra === 'string') engine.setOutfit(extra, false);
  if (typeof extra === 'object' && extra?.state) engine.setState(extra.state, true);
  const member = {
    engine,
    size,
    still,
    x: start * width,
    target: start * width,
    y: 0,
    vy: 0,
    pause: 1 + random() * 2,
    next: 2 + random() * 4,
    facing: 1,
    // What the troupe's canvas shows of it.
    shown: { x: null, y: null, lookX: null, lookY: null, until: 0, pictures: -1 },
    // What its last drawing may have covered of the troupe's canvas.
    reach: null,
    hop(strength = 1) {
      if (member.y === 0) member.vy = -160 * strength;
    },
  };
  return member;
}

// What a member's drawing may cover of the troupe's canvas (device pixels): its body's box with
// room for hands, hats and outfits, its shadow, and, while an emote's particles rise, the canvas
// above it.
function reachOf(m, ground, scale) {
  const left = m.screenX - m.size;
  const top = m.engine.particles.length ? 0 : m.screenY - m.size;
  return { left: Math.floor(left * scale) - 1, top: Math.floor(top * scale) - 1, right: Math.ceil((m.screenX + m.size) * scale) + 1, bottom: Math.ceil(Math.max(ground + 4, m.screenY + 0.75 * m.size) * scale) + 1 };
}

const join = (a, b) => (!a ? b : !b ? a : { left: Math.min(a.left, b.left), top: Math.min(a.top, b.top), right: Math.max(a.right, b.right), bottom: Math.max(a.bottom, b.bottom) });
const meets = (a, b) => a && b && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

function troupeDraw(members, width, random) {
  return (ctx, w, h, dt, t, box, fresh) => {
    const left = Math.max(0, w - width);
    const inside = decorLoop.pointer.x >= box.left && decorLoop.pointer.x <= box.right && decorLoop.pointer.y >= box.top && decorLoop.pointer.y <= box.bottom;
    const ground = h - 10;
    for (const m of members) {
      if (!m.still) {
        if (m.pause > 0) m.pause -= dt;
        else {
          const dx = m.target - m.x;
          if (Math.abs(dx) < 1) {
            m.pause = 1.5 + random() * 3.5;
            m.target = random() * width;
          } else {
            m.facing = Math.sign(dx);
            m.x += Math.sign(dx) * Math.min(Math.abs(dx), 28 * dt);
            if (m.y === 0 && random() < dt * 2) m.vy = -40;
          }
        }
      }
      m.next -= dt;
      if (m.next <= 0) {
        m.next = 4 + random() * 6;
        let roll = random();
        for (const [share, act] of ACTIONS) {
          if (roll < share) {
            act(m, random);
            break;
          }
          roll -= share;
        }
      }
      if (m.y < 0 || m.vy < 0) {
        m.vy += 900 * dt;
        m.y = Math.min(0, m.y + m.vy * dt);
        if (m.y === 0 && m.vy > 0) {
          m.vy = 0;
          m.engine.squash();
        }
      }
      const cx = left + Math.min(width - m.size / 2, Math.max(m.size / 2, m.x));
      if (inside) {
        m.engine.lookX = Math.max(-1, Math.min(1, (decorLoop.pointer.x - box.left - cx) / 300));
        m.engine.lookY = Math.max(-1, Math.min(1, (decorLoop.pointer.y - box.top - ground) / 300));
      } else {
        m.engine.lookX = m.still ? 0 : m.facing * 0.4;
        m.engine.lookY = 0;
      }
      m.screenX = cx;
      m.screenY = ground - m.size / 2 + m.y;
      m.engine.update(dt);
      // Drawn again when it moved, looks elsewhere, or its picture changes or is settling.
      const shown = m.shown;
      if (pictureMoves(m.engine)) shown.until = t * 1000 + SETTLE_MS;
      m.changed = fresh || t * 1000 < shown.until || shown.pictures !== picturesLoaded() || shown.x !== cx || shown.y !== m.y || shown.lookX !== m.engine.lookX || shown.lookY !== m.engine.lookY;
    }
    // Only the part of the canvas that changed members may have painted, before and now, is
    // painted again: what a frame repaints costs by its area.
    const scale = globalThis.devicePixelRatio || 1;
    let area = null;
    for (const m of members) {
      if (!m.changed) continue;
      const reach = reachOf(m, ground, scale);
      area = join(area, join(m.reach, reach));
      m.reach = reach;
    }
    if (area) {
      ctx.save();
      if (!fresh) {
        const x = Math.max(0, area.left);
        const y = Math.max(0, area.top);
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.beginPath();
        ctx.rect(x, y, Math.min(ctx.canvas.width, area.right) - x, Math.min(ctx.canvas.height, area.bottom) - y);
        ctx.clip();
        ctx.clearRect(x, y, Math.min(ctx.canvas.width, area.right) - x, Math.min(ctx.canvas.height, area.bottom) - y);
        ctx.setTransform(scale, 0, 0, scale, 0, 0);
      } else ctx.clearRect(0, 0, w, h);
      for (const m of members) {
        if (!fresh && !meets(m.reach, area)) continue;
        ctx.fillStyle = '#000000';
        ctx.globalAlpha = 0.35 * Math.max(0, 1 + m.y / 60);
        ctx.beginPath();
        ctx.ellipse(m.screenX, ground, m.size * 0.32, 3, 0, 0, Math.PI * 2);
        ctx.fill();
        ctx.globalAlpha = 1;
        ctx.save();
        ctx.translate(m.screenX - m.size / 2, m.screenY - m.size / 2);
        m.engine.draw(ctx, m.size, m.size);
        ctx.restore();
        Object.assign(m.shown, { x: m.screenX, y: m.y, lookX: m.engine.lookX, lookY: m.engine.lookY, pictures: picturesLoaded() });
      }
      ctx.restore();
    }
    let walking = false;
    let moving = false;
    for (const m of members) {
      if ((!m.still && m.pause <= 0) || m.y < 0 || m.vy !== 0) walking = true;
      if (m.engine.tweens.size > 0) moving = true;
    }
    return figurePace(walking || moving);
  };
}

/** A hero header: backdrop, troupe, title, subtitle and action buttons. */
export function hero(page, title, subtitle, actions = [], compact = false, random = Math.random) {
  const [colour, rows] = troupeFor(page);
  const width = compact ? 280 : 340;
  const back = el('canvas', { class: 'hub-hero-backdrop' });
  const stage = el('canvas', { class: 'hub-hero-troupe', style: `width:${width}px` });
  const members = rows.map((row) => troupeMember(row, width, random));
  stage.addEventListener('click', (event) => {
    const box = stage.getBoundingClientRect();
    for (const m of members) {
      if (Math.hypot(event.clientX - box.left - m.screenX, event.clientY - box.top - m.screenY) < 0.4 * m.size) {
        m.engine.slap();
        m.hop(1.2);
        decorLoop.stir();
      }
    }
  });
  decorLoop.add(back, backdrop(colour, 18, random), BACKDROP_PACE_MS);
  decorLoop.add(stage, troupeDraw(members, width, random));
  return el(
    'header',
    { class: `hub-hero${compact ? ' compact' : ''}`, style: `--page-line:${rgba(colour, 0.16)}`, 'data-page': page },
    back,
    stage,
    el('div', { class: 'hub-hero-text' }, el('h1', {}, title), subtitle ? el('p', {}, subtitle) : null, actions.length ? el('div', { class: 'hub-hero-actions' }, ...actions) : null),
  );
}

export function glowCard(colour, ...children) {
  const back = el('canvas', { class: 'hub-glow-backdrop' });
  decorLoop.add(back, backdrop(colour, 14), BACKDROP_PACE_MS);
  return el('section', { class: 'hub-glow-card' }, back, el('div', { class: 'hub-glow-content' }, ...children));
}

function mascotCanvas(colour, size, state) {
  const canvas = el('canvas', { class: 'hub-mascot', style: `width:${size}px;height:${size}px` });
  const engine = new MascotEngine({ bodyColor: colour, sounds: { play() {}, fadeOut() {} } });
  if (state) engine.setState(state, true);
  canvas.addEventListener('click', () => {
    engine.slap();
    decorLoop.stir();
  });
  // Until when the picture changes on its own (settling included), and the pictures it was drawn with.
  let until = 0;
  let pictures = -1;
  decorLoop.add(canvas, (ctx, w, h, dt, t, box, fresh) => {
    engine.update(dt);
    if (pictureMoves(engine)) until = t * 1000 + SETTLE_MS;
    if (fresh || t * 1000 < until || pictures !== picturesLoaded()) {
      pictures = picturesLoaded();
      ctx.clearRect(0, 0, w, h);
      engine.draw(ctx, w, h);
    }
    return figurePace(engine.tweens.size > 0);
  });
  return { canvas, engine };
}

export function emptyState(text, state = 'sleeping', colour = '#F5F6F8') {
  return el('div', { class: 'hub-empty' }, mascotCanvas(colour, 56, state).canvas, el('p', {}, text));
}

/** The sidebar's mascot: it follows the pointer anywhere in the window. */
export function brandMascot() {
  const { canvas, engine } = mascotCanvas('#F5F6F8', 30, null);
  globalThis.addEventListener('pointermove', (event) => {
    decorLoop.pointer = { x: event.clientX, y: event.clientY };
    decorLoop.stir();
    engine.lookX = Math.max(-1, Math.min(1, event.clientX / 300));
    engine.lookY = Math.max(-1, Math.min(1, event.clientY / 300));
  });
  return canvas;
}
