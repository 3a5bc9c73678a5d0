// The island's large mascot: its place and size per mode and view, its glow, what the renderer is
// told every frame, hover and love, slaps and the dizzy spell, and presses on it. Also wires the
// greeting's drawing and the compact bar's mini mascots.

import { MascotEngine, Spring } from '../engine.js';
import { resolveOutfit } from '../shortcuts.js';
import { drawGreeting } from './greeting-draw.js';
import { isEdgeSide } from './geometry.js';
import { installMinis } from './minis.js';

const HEADER = 42;
const LOVE_AFTER_MS = 1900;
const LOVE_GAP_S = 6;
const HOVER_MOVE = 40;
const DIZZY_MS = 3300;
const UPDATE_BLUE = '#3B82F6';
const SPOTIFY_PILL = 'integration_spotify';
const DANCING_STATES = new Set(['idle', 'working', 'thinking', 'searching', 'finished']);

/** Expanded places: [x, y or 'c' (centred below the header), diameter]. */
export const MASCOT_PLACES = Object.freeze({
  overview: [68, 'c', 58],
  empty: [70, 'c', 62],
  approval: [62, 'c', 56],
  question: [62, 'c', 56],
  error: [62, 'c', 58],
  finished: [62, 'c', 58],
  recap: [62, 'c', 58],
  update: [62, 'c', 58],
  whatsNew: [62, 'c', 58],
  confused: [76, 'c', 66],
  upload: [140, 104, 62],
  choose: [60, 101, 52],
  prompt: [52, 'c', 44],
  note: [60, 'c', 50],
  settings: [54, 'c', 46],
  wardrobe: [68, 'c', 58],
  greeting: [320, 90, 0],
  accounts: [49, 78, 26],
});

export const GLOWS = Object.freeze({
  working: ['#3B9EFF', 0.65],
  thinking: ['#A78BFA', 0.65],
  searching: ['#6366F1', 0.65],
  approval: ['#F5A524', 0.65],
  error: ['#F4505E', 0.65],
  finished: ['#34D399', 0.65],
  ratelimit: ['#F59E0B', 0.65],
  idle: ['#FFFFFF', 0.15],
  sleeping: ['#FFFFFF', 0.15],
  dizzy: ['#FFFFFF', 0],
});
const OTHER_GLOW = ['#FFFFFF', 0.65];

/**
 * The mascot's place {x, y, diameter, visible} for the island's mode and view.
 * viewHeight: the island's height; workRows: rows of the work card (null without it); upright: the
 * panel stands on an edge side; uploadProgress 0…1.
 */
export function mascotPlace({ mode, view, side, viewHeight, workRows = null, upright = false, uploadProgress = 0 }) {
  if (mode === 'hidden') return { x: 46, y: 16, diameter: 6, visible: false };
  if (mode !== 'expanded') {
    if (isEdgeSide(side)) return { x: 24, y: 30, diameter: 20, visible: true };
    return { x: 40, y: 16, diameter: 20, visible: true };
  }
  if (view === 'uploading') return { x: 36 + 526 * uploadProgress, y: 103, diameter: 20, visible: true };
  const [x, y, diameter] = MASCOT_PLACES[view] ?? MASCOT_PLACES.overview;
  let height = viewHeight;
  let down = 0;
  if (view === 'overview' && (workRows !== null || upright)) {
    height = 160;
    if (workRows !== null) down = 158 + (upright ? 27 * Math.max(0, workRows - 3) : 0);
  }
  const cy = y === 'c' ? height / 2 + HEADER / 2 : y;
  return { x, y: cy + down, diameter, visible: true };
}

export function install(island) {
  const { controller, store, sounds, hooks, machine } = island;
  const dom = controller.dom;
  const engine = new MascotEngine({ sounds });
  const springs = { x: new Spring(46), y: new Spring(16), size: new Spring(10) };
  const hover = { botHovering: false, point: null, timer: null, lastLoveTime: -Infinity };
  let dizzyTimer = null;
  let viewBeforeDizzy = null;
  let canvasVisible = null;
  const canvas = dom.bot;
  const ctx = canvas.getContext('2d');

  const seconds = () => globalThis.performance.now() / 1000;
  const expanded = () => store.mode === 'expanded';
  const petOut = () => Boolean(store.mochiOnDesktop);
  const uploading = () => Boolean(hooks.uploadRunning());
  /** The mascot's centre in the window. */
  const centre = () => ({ x: controller.drawn.x + springs.x.value, y: controller.drawn.y + springs.y.value });

  function place() {
    const target = controller.target();
    const workRows = store.view === 'overview' ? hooks.workRows() : null;
    return mascotPlace({
      mode: store.mode,
      view: store.view,
      side: controller.shapeSide,
      viewHeight: target.height,
      workRows: Number.isFinite(workRows) ? workRows : null,
      upright: Boolean(target.upright),
      uploadProgress: store.uploadProgress ?? 0,
    });
  }

  function bodyColour() {
    if (store.showingPlanDetail) {
      const plan = hooks.planColour?.();
      if (plan) return plan;
    }
    if (hooks.updateHint()) return UPDATE_BLUE;
    const task = store.focusTask;
    if (task?.isIntegration && task.color) return task.color;
    return null;
  }

  function wantedOutfit() {
    const focus = store.focusTask;
    const mainFocused = !focus || focus.id === store.mainPillId;
    if ((expanded() && store.view === 'wardrobe') || mainFocused || !expanded()) {
      if (store.wardrobePreview) return store.wardrobePreview;
      return resolveOutfit(store.settings.mochiOutfit ?? 'auto');
    }
    return 'none';
  }

  function dancing() {
    if (!store.spotifyPlaying || !DANCING_STATES.has(store.effectiveState)) return false;
    if (store.mode === 'compact') return true;
    return expanded() && store.view === 'overview' && store.focusTask?.id === SPOTIFY_PILL;
  }

  function updateBotTargets() {
    const p = place();
    springs.x.target = p.x;
    springs.y.target = p.y;
    springs.size.target = p.diameter / 0.6;
    engine.setState(store.effectiveState);
    engine.setUpdateHint(hooks.updateHint() ? UPDATE_BLUE : null);
    engine.bodyColor = bodyColour();
    const c = centre();
    const mouse = store.mouse ?? { x: -10000, y: -10000 };
    engine.lookX = Math.tanh((mouse.x - c.x) / 260);
    engine.lookY = -Math.tanh((mouse.y - c.y) / 200);
    if (engine.morph > 0.3) engine.slotTarget = store.fileDragOver ? 0.2 : 0;
    else if (engine.morph < 0.05) {
      engine.slotTarget = 0;
      engine.slotH = 0;
      engine.slotV = 0;
    }
    engine.setOutfit(wantedOutfit(), !(expanded() && store.view === 'wardrobe'));
    engine.setDancing(dancing());
    return p;
  }

  function drawGlow(diameter) {
    const on = expanded() && store.view !== 'uploading' && store.view !== 'greeting' && !uploading() && !petOut();
    const [colour, opacity] = GLOWS[engine.state] ?? OTHER_GLOW;
    const size = 2.2 * diameter;
    const style = dom.glow.style;
    style.width = `${size}px`;
    style.height = `${size}px`;
    style.left = `${springs.x.value - size / 2}px`;
    style.top = `${springs.y.value - size / 2}px`;
    style.background = `radial-gradient(circle, ${colour} 0%, transparent 62%)`;
    style.opacity = on ? String(opacity) : '0';
  }

  function drawBot(p) {
    const size = Math.max(1, springs.size.value);
    const greeting = (expanded() && store.view === 'greeting') || controller.greeting.collapsing();
    const visible = p.visible && !greeting && !uploading() && !petOut();
    if (visible !== canvasVisible) {
      canvasVisible = visible;
      canvas.style.visibility = visible ? 'visible' : 'hidden';
    }
    drawGlow(size * 0.6);
    if (!visible) return;
    const dpr = Math.min(2, globalThis.devicePixelRatio || 1);
    const w = size + 48;
    const h = size + 40;
    const pw = Math.ceil(w * dpr);
    const ph = Math.ceil(h * dpr);
    if (canvas.width !== pw || canvas.height !== ph) {
      canvas.width = pw;
      canvas.height = ph;
    }
    const style = canvas.style;
    style.width = `${w}px`;
    style.height = `${h}px`;
    style.left = `${springs.x.value - w / 2}px`;
    style.top = `${springs.y.value - h / 2 - 20}px`;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    engine.particleOverhang = 40;
    ctx.translate(24, 0);
    engine.applyDance(ctx, size, h);
    engine.draw(ctx, size, h);
  }

  function isBotHit(x, y) {
    if (petOut() || store.mode === 'hidden') return false;
    const c = centre();
    return Math.hypot(x - c.x, y - c.y) <= springs.size.value / 2;
  }

  // --- hover and love

  function cancelLove() {
    clearTimeout(hover.timer);
    hover.timer = null;
    engine.target.es = 1;
  }

  function startLoveTimer() {
    clearTimeout(hover.timer);
    hover.timer = setTimeout(() => {
      hover.timer = null;
      if (!hover.botHovering || store.stateOverride || seconds() - hover.lastLoveTime < LOVE_GAP_S) return;
      hover.lastLoveTime = seconds();
      engine.triggerEmote('love');
      sounds.play('love');
      controller.loop.ensureRunning();
    }, LOVE_AFTER_MS);
  }

  function mascotHover(x, y) {
    const counts = expanded() && !store.stateOverride;
    const hit = counts && isBotHit(x, y);
    if (hit && !hover.botHovering) {
      hover.botHovering = true;
      if (seconds() - hover.lastLoveTime < LOVE_GAP_S) return;
      hover.point = { x, y };
      engine.blink();
      engine.target.es = 1.08;
      sounds.play('hover');
      startLoveTimer();
      controller.loop.ensureRunning();
    } else if (hit && hover.point && hover.timer && Math.hypot(x - hover.point.x, y - hover.point.y) > HOVER_MOVE) {
      hover.point = { x, y };
      startLoveTimer();
    } else if (!hit && hover.botHovering) {
      hover.botHovering = false;
      hover.point = null;
      cancelLove();
      controller.loop.ensureRunning();
    }
  }

  // --- slaps and the dizzy spell

  function handleDizzy() {
    viewBeforeDizzy = expanded() ? store.view : store.defaultView;
    store.stateOverride = 'dizzy';
    engine.setState('dizzy');
    sounds.play('dizzy');
    controller.alert('confused');
    clearTimeout(dizzyTimer);
    dizzyTimer = setTimeout(() => {
      dizzyTimer = null;
      store.stateOverride = null;
      engine.setState(store.effectiveState);
      if (store.view === 'confused') controller.setView(viewBeforeDizzy === 'confused' || !viewBeforeDizzy ? store.defaultView : viewBeforeDizzy);
      engine.triggerEmote('happy');
      store.notify();
    }, DIZZY_MS);
  }
  engine.onDizzy = handleDizzy;

  /** A press on the mascot (the pointer module asks isBotHit first). True when it was used. */
  function mascotPress(event) {
    if (event.button === 2) {
      cancelLove();
      controller.toggleWardrobe();
      return true;
    }
    if (event.button !== 0 || !expanded()) return false;
    cancelLove();
    engine.slap();
    controller.loop.ensureRunning();
    return true;
  }

  dom.island.addEventListener('contextmenu', (event) => {
    if (isBotHit(event.clientX, event.clientY)) event.preventDefault();
  });

  Object.assign(hooks, {
    isBotHit,
    mascotHover,
    mascotPress,
    handleDizzy,
    emote: (name) => {
      engine.triggerEmote(name);
      controller.loop.ensureRunning();
    },
    resetMouth: () => {
      engine.resetMorph();
      engine.slotTarget = 0;
    },
    mascotFrame: (dt) => {
      const p = updateBotTargets();
      springs.x.step(dt);
      springs.y.step(dt);
      springs.size.step(dt);
      // The greeting draws its own fold into the bar: the mascot takes over at the bar's place.
      if (controller.greeting.collapsing()) for (const [key, value] of [['x', p.x], ['y', p.y], ['size', p.diameter / 0.6]]) springs[key].set(value);
      engine.update(Math.min(0.05, dt));
      drawBot(p);
      const moving = !springs.x.settled || !springs.y.settled || !springs.size.settled;
      // The bar's minis are drawn on every frame that runs but ask for none: a still bar costs no frames.
      return store.mode !== 'hidden' && (engine.busy || moving);
    },
  });
  const leftGreeting = hooks.leftGreeting;
  hooks.leftGreeting = () => {
    engine.setState(store.effectiveState, true);
    leftGreeting();
  };

  controller.greeting.draw = (canvasElement) => drawGreeting(canvasElement, controller.greeting, machine);
  installMinis(island);
  island.mascot = engine;
  return engine;
}
