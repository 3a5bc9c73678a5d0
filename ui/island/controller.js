// IslandController: turns the state machine's states into display modes and views, keeps the
// drawn shape in step (geometry.js), runs the frame loop and redraws the page after every store
// notification. Other island modules reach the page through `controller.island` (see main.js).

import { el } from '../load.js';
import { Countdown } from './countdown.js';
import { IslandClock } from './clock.js';
import { buildIslandDom } from './dom.js';
import { FrameLoop } from './frame-loop.js';
import {
  GeometryReports,
  IslandShape,
  MODE_ORDER,
  cornerSquareness,
  isEdgeSide,
  islandPosition,
  targetSize,
} from './geometry.js';
import { Greeting } from './greeting.js';
import { IslandHeader } from './header.js';
import { MiniGrid } from './mini-grid.js';
import { onViewRegistered, viewSpec } from './views.js';

const UPLOAD_VIEWS = new Set(['upload', 'uploading', 'choose']);
const NOTICE_MS = 8000;
const COMPACT_SNAP = 12;
const PROMPT_FOCUS_MS = 120;

const now = () => globalThis.performance.now();

export class IslandController {
  constructor({ root, store, machine, sounds, bridge }) {
    this.store = store;
    this.machine = machine;
    this.sounds = sounds;
    this.bridge = bridge;
    // Hooks the other island modules fill in; every one has a harmless default.
    this.hooks = {
      leftGreeting: () => {}, // the desktop pet may fly out
      wake: () => {}, // out of hidden: is the weekly recap due?
      homeOpened: () => {}, // the agent-hook status is read again
      greetingDone: () => {},
      updateHint: () => false, // the opening view is the update offer
      stopUpload: () => {},
      uploadRunning: () => false,
      resetMouth: () => {},
      isBotHit: () => false,
      mascotFrame: () => false, // steps and draws the mascot; true while it still moves
      minisFrame: () => {},
      questionSize: () => null,
      approvalHeight: () => null, // the permission card's height for its command
      workRows: () => null,
      diffOpen: () => false, // the overview's left card shows a file diff
      accountsHeight: () => null,
      recapHeight: () => null,
      chatMessages: () => store.chatHistory?.length ?? 0,
    };
    this.island = {
      store,
      machine,
      controller: this,
      sounds,
      bridge,
      commands: bridge,
      hooks: this.hooks,
      log: (text) => bridge.log(text),
      toggleSound: () => this.toggleSound(),
    };
    this.place = {
      side: 'center',
      landingSide: null,
      dragSide: null,
      offset: { x: 360, y: 0 },
      dragging: false,
      dragAnchorX: 0,
      dragTop: 0,
    };
    this.screenHeight = 1080;
    this.pointerInside = false;
    this.silentReveal = false;
    this.lastView = null;
    this.noticeElement = null;
    this.noticeTimer = null;
    this.countdownTimer = null;
    this.dirty = true;
    this.compactShape = false;
    this.drawn = { x: 0, y: 0, width: 0, height: 0 };

    this.header = new IslandHeader(this.island);
    this.dom = buildIslandDom(root, this.header);
    this.shape = new IslandShape();
    this.reports = new GeometryReports(bridge);
    this.countdown = new Countdown(this.dom.countdown);
    this.clock = new IslandClock(this.dom.clock);
    this.miniGrid = new MiniGrid(this.dom.minis);
    this.greeting = new Greeting({
      sounds,
      onComplete: () => {
        machine.greetComplete();
        this.hooks.greetingDone();
      },
    });
    this.loop = new FrameLoop({
      frame: (dt, t) => this.frame(dt, t),
      idle: () => sounds.idle(),
      log: (text) => bridge.log(text),
      describe: () => store.mode,
    });
    this.mounted = new Set();
    onViewRegistered(() => this.markDirty());

    globalThis.document.addEventListener('visibilitychange', () => {
      bridge.log(`island: page ${globalThis.document.visibilityState} (island ${store.mode})`);
      this.loop.restart();
    });
    machine.onTransition = (from, to) => this.onTransition(from, to);
    store.subscribe(() => this.markDirty());
    // The first geometry report: the hidden island's rectangle.
    this.applyGeometry();
  }

  markDirty() {
    this.dirty = true;
    this.loop.ensureRunning();
  }

  get side() {
    return this.store.settings.side || 'center';
  }

  /** The side whose shape is drawn: while dragging, the side the island would land on. */
  get shapeSide() {
    if (this.place.dragging) return this.place.landingSide || this.place.dragSide || this.side;
    return this.side;
  }

  // --- the machine's transitions

  onTransition(from, to) {
    const { store, machine } = this;
    if (from === 'bravik') this.hooks.leftGreeting();
    if (to === 'hidden') this.setMode('hidden');
    if (to === 'petit') {
      if (from === 'bravik') this.greeting.interrupt();
      if (from === 'hidden' && !this.silentReveal) this.sounds.play('peek');
      this.setMode('compact');
      if (from === 'bravik') store.view = store.defaultView;
      if (!this.pointerInside) machine.mouseLeft();
    }
    if (to === 'home') {
      this.expand(this.openingView());
      if (!this.pointerInside) machine.mouseLeft();
      this.hooks.homeOpened();
    }
    if (to === 'bravik') {
      this.expand('greeting');
      this.greeting.start();
    }
    store.notify();
    if (from === 'hidden') this.hooks.wake();
  }

  openingView() {
    return this.hooks.updateHint() ? 'update' : this.store.defaultView;
  }

  // --- modes and views

  setMode(mode) {
    const { store } = this;
    const previous = store.mode;
    if (mode === previous) return;
    if (mode === 'expanded') this.sounds.play('open');
    if (previous === 'expanded') {
      this.sounds.play('close');
      if (!store.pendingApproval) store.isPinned = false;
      this.bridge.focusWindow(false);
    }
    if (mode !== 'expanded') {
      this.removeNotice();
      store.showingPlanDetail = false;
      this.hooks.resetMouth();
      this.hooks.stopUpload();
    }
    store.mode = mode;
    this.reports.mode(mode, () => store.mode === 'hidden');
    this.animateGeometry(MODE_ORDER[mode] < MODE_ORDER[previous]);
    store.notify();
  }

  leaveSequences(view) {
    if (!UPLOAD_VIEWS.has(view)) this.hooks.stopUpload();
    if (view !== 'overview') this.store.showingPlanDetail = false;
  }

  expand(view) {
    const { store } = this;
    this.leaveSequences(view);
    const before = this.target().height;
    store.view = view;
    if (store.mode !== 'expanded') {
      this.setMode('expanded');
      return;
    }
    this.animateGeometry(this.target().height < before);
    store.notify();
  }

  setView(view) {
    const { store } = this;
    this.leaveSequences(view);
    if (store.mode !== 'expanded') {
      this.machine.forceHome();
      if (store.mode !== 'expanded') this.setMode('expanded');
    }
    const before = this.target().height;
    store.view = view;
    this.animateGeometry(this.target().height < before);
    store.notify();
  }

  alert(view) {
    this.removeNotice();
    this.machine.pinned = this.store.isPinned;
    this.machine.forceHome();
    this.expand(view);
  }

  collapse() {
    if (this.store.pendingApproval) {
      this.foldApproval();
      return;
    }
    this.store.isPinned = false;
    this.machine.pinned = false;
    this.machine.forcePetit();
  }

  foldApproval() {
    if (!this.store.pendingApproval || this.store.mode !== 'expanded') return;
    this.store.isPinned = true;
    this.machine.pinned = true;
    this.machine.forcePetit();
  }

  closeApproval() {
    this.store.endApproval();
    this.machine.pinned = false;
    this.setView(this.store.defaultView);
  }

  reveal() {
    this.machine.reveal();
  }

  revealSilently() {
    this.silentReveal = true;
    try {
      this.machine.reveal();
    } finally {
      this.silentReveal = false;
    }
  }

  notice(text) {
    const { store } = this;
    if (store.paused) return;
    this.removeNotice();
    if (store.mode !== 'expanded') this.alert(store.defaultView);
    this.machine.pinned = true;
    this.machine.cancelTimers();
    const box = el('div', { class: 'notice', role: 'status' }, String(text));
    box.addEventListener('click', () => this.clearNotice());
    this.dom.island.append(box);
    this.noticeElement = box;
    this.noticeTimer = setTimeout(() => this.clearNotice(), NOTICE_MS);
    store.notify();
  }

  removeNotice() {
    clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.noticeElement?.remove();
    this.noticeElement = null;
  }

  clearNotice() {
    const { store } = this;
    this.removeNotice();
    if (store.mode === 'expanded' && !store.pendingApproval && !store.isPinned) this.dropPin();
    store.notify();
  }

  dropPin() {
    this.machine.pinned = false;
    if (!this.pointerInside) this.machine.mouseLeft();
  }

  setPinned(on) {
    this.store.isPinned = on;
    this.machine.pinned = on;
    if (on) this.machine.cancelTimers();
    else if (this.machine.state === 'home' && !this.pointerInside) this.machine.mouseLeft();
    this.store.notify();
  }

  takeKeyboard() {
    this.bridge.focusWindow(true);
  }

  toggleWardrobe() {
    const { store } = this;
    if (store.paused || store.mode === 'hidden') return;
    if (store.mode === 'expanded' && (store.view === 'greeting' || UPLOAD_VIEWS.has(store.view) || this.hooks.uploadRunning()))
      return;
    if (store.view === 'wardrobe' && store.mode === 'expanded') this.setView(store.defaultView);
    else this.setView('wardrobe');
  }

  wardrobeAnywhere() {
    const { store } = this;
    if (store.view === 'wardrobe' && store.mode === 'expanded') this.setView(store.defaultView);
    else if (!store.paused) this.alert('wardrobe');
  }

  viewCommand(action, detail = {}) {
    const spec = viewSpec(this.store.view);
    return Boolean(spec?.command?.({ action, ...detail }, this.island));
  }

  launch() {
    this.machine.launch();
  }

  toggleSound() {
    const settings = this.store.settings;
    settings.soundEnabled = settings.soundEnabled === false;
    this.sounds.setEnabled(settings.soundEnabled);
    this.bridge.saveSettings(settings);
    this.store.notify();
    return settings.soundEnabled;
  }

  // --- settings

  applySettings() {
    const { store, machine } = this;
    const settings = store.settings;
    this.endDrag();
    this.sounds.setEnabled(settings.soundEnabled !== false);
    this.sounds.setVolume(settings.soundVolume ?? 0.12);
    machine.homeToPetitDelay = settings.autoCloseInterval;
    machine.openOnHover = Boolean(settings.openOnHover);
    this.animateGeometry(false);
    store.notify();
    if (!this.clockTimer) this.clockTimer = setInterval(() => this.clock.refresh(), 10_000);
  }

  endDrag() {
    this.place.dragging = false;
    this.place.dragSide = null;
    this.place.landingSide = null;
  }

  // --- geometry

  target() {
    const { store } = this;
    const upright = isEdgeSide(this.shapeSide) && store.mode === 'expanded';
    const question = store.view === 'question' ? this.hooks.questionSize(this.island, { upright }) : null;
    const approvalHeight = store.view === 'approval' ? this.hooks.approvalHeight(this.island, { upright }) : null;
    return targetSize({
      mode: store.mode,
      view: store.view,
      side: this.shapeSide,
      chatMessages: this.hooks.chatMessages(),
      question,
      approvalHeight,
      workRows: store.view === 'overview' ? this.hooks.workRows() : null,
      diffOpen: store.view === 'overview' && this.hooks.diffOpen(),
      accountsHeight: this.hooks.accountsHeight(),
      recapHeight: this.hooks.recapHeight?.() ?? null,
      screenHeight: this.screenHeight,
    });
  }

  animateGeometry(shrink) {
    const target = this.target();
    this.shape.animateTo(target, cornerSquareness(this.shapeSide), shrink);
    this.upright = target.upright;
    this.loop.ensureRunning();
  }

  applyGeometry() {
    const { shape, dom, store } = this;
    const width = Math.max(0, shape.width.value);
    const height = Math.max(0, shape.height.value);
    const { x, y } = islandPosition(width, height, { ...this.place, side: this.side });
    const style = dom.island.style;
    style.width = `${width}px`;
    style.height = `${height}px`;
    style.transform = `translate(${x}px, ${y}px)`;
    const radii = shape.radii().map((r) => `${r}px`).join(' ');
    style.borderRadius = radii;
    dom.clip.style.borderRadius = radii;
    dom.island.classList.toggle('upright', Boolean(this.upright));
    const body = globalThis.document.body;
    if (body.dataset.side !== this.shapeSide) body.dataset.side = this.shapeSide;

    const edgeBar = isEdgeSide(this.shapeSide);
    dom.minis.classList.toggle('edge', edgeBar);
    const target = this.target();
    this.compactShape =
      store.mode === 'compact' && Math.abs(width - target.width) <= COMPACT_SNAP && Math.abs(height - target.height) <= COMPACT_SNAP;
    dom.minis.classList.toggle('on', this.compactShape);
    this.clock.show(this.compactShape && !edgeBar && Boolean(store.settings.showClock));
    dom.greeting.style.left = `${(width - 640) / 2}px`;
    dom.upload.style.left = `${(width - 640) / 2}px`;
    this.drawn = { x, y, width, height };
    this.reports.rect(x, y, width, height, !shape.width.animating && !shape.height.animating);
  }

  /** The drawn island's rectangle grown by the pointer tolerance contains (px, py). */
  contains(px, py, tolerance) {
    const { x, y, width, height } = this.drawn;
    return px >= x - tolerance && px <= x + width + tolerance && py >= y - tolerance && py <= y + height + tolerance;
  }

  // --- frames

  frame(dt, t) {
    const { store } = this;
    this.shape.step(dt, t);
    this.applyGeometry();
    if (this.dirty) {
      this.dirty = false;
      this.syncDom();
    }
    const hidden = store.mode === 'hidden';
    const mascotBusy = this.hooks.mascotFrame(dt, this.island);
    // The greeting's canvas stays while its fold into the bar is drawn.
    const greetingShows = (store.mode === 'expanded' && store.view === 'greeting') || this.greeting.collapsing();
    this.dom.greeting.classList.toggle('on', greetingShows);
    if (greetingShows) this.greeting.draw(this.dom.greeting, this.island);
    this.hooks.minisFrame(dt, this.island);
    const spec = store.mode === 'expanded' ? viewSpec(store.view) : null;
    const viewBusy = Boolean(spec?.tick?.(dt, this.island));
    const uploadBusy = this.hooks.uploadRunning() && !this.hooks.uploadIdle?.();
    const counting = this.updateCountdown(t);
    return (
      this.shape.animating ||
      (!hidden && (mascotBusy || greetingShows || uploadBusy || viewBusy)) ||
      counting
    );
  }

  /** Draws the countdown; true while it shrinks. Wakes the loop when the bar is due to appear. */
  updateCountdown(t) {
    const { store, machine } = this;
    const input = {
      mode: store.mode,
      pinned: machine.pinned,
      dueAt: machine.state === 'home' ? machine.homeCollapseDueAt : null,
      now: t,
      autoCloseInterval: store.settings.autoCloseInterval,
    };
    const counting = this.countdown.update(input);
    clearTimeout(this.countdownTimer);
    this.countdownTimer = null;
    if (!counting && input.mode === 'expanded' && !input.pinned && input.dueAt !== null) {
      const span = Math.min(10, 0.6 * Math.max(0, Number(input.autoCloseInterval) || 0)) * 1000;
      const startsIn = input.dueAt - span - t;
      if (startsIn > 0) this.countdownTimer = setTimeout(() => this.loop.ensureRunning(), startsIn + 1);
    }
    return counting;
  }

  syncDom() {
    const { store, dom } = this;
    const view = store.view;
    const expanded = store.mode === 'expanded';
    const contentOn = expanded && view !== 'greeting';
    dom.content.classList.toggle('on', contentOn);
    dom.content.classList.toggle('inert', !contentOn || this.hooks.uploadRunning());
    dom.greeting.classList.toggle('on', (expanded && view === 'greeting') || this.greeting.collapsing());
    if (this.lastView === 'greeting' && view !== 'greeting') this.greeting.leave();
    if (view !== 'wardrobe') store.wardrobePreview = null;
    this.header.render();
    for (const [name, element] of dom.views) {
      const spec = viewSpec(name);
      if (spec && !this.mounted.has(name)) {
        this.mounted.add(name);
        spec.mount?.(element, this.island);
      }
      element.classList.toggle('on', name === view);
    }
    viewSpec(view)?.render?.(dom.views.get(view), this.island);
    if (view !== this.lastView) {
      const previous = this.lastView;
      this.lastView = view;
      if (previous) viewSpec(previous)?.leave?.(this.island);
      if (view === 'prompt' && expanded) {
        this.takeKeyboard();
        setTimeout(() => dom.views.get('prompt')?.querySelector('textarea, input')?.focus(), PROMPT_FOCUS_MS);
      } else if (previous === 'prompt') this.bridge.focusWindow(false);
    }
    if (store.mode === 'compact') this.miniGrid.update(store.otherTasks);
  }
}
