// PetPage: the desktop pet's own page. It draws the mascot while the "mochi" window is on screen,
// falls asleep when nothing happens, reacts to clicks, double clicks, right clicks and drags, and
// talks to the island page (events) and to the native side (the desktop_mochi_* commands).

import { CommandBridge, MascotEngine, emitTo, listenEvent, soundPlayer } from '../engine.js';
import {
  CLICK_MS,
  DRAG_THRESHOLD,
  DRAW_WIDTH,
  FRAME_ASLEEP_MS,
  FRAME_AWAKE_MS,
  PET_SIZE,
  defaultSnapshot,
  inPetHit,
  isAgentActive,
  layerDragTopLeft,
  petEvents,
  petLook,
  pointerDistance,
  shouldSleep,
  windowDragTopLeft,
} from '../desktop-logic.js';

const ISLAND = 'island';
const LOOK_RECENT_MS = 1500;
const SMALL_WINDOW = 140;

export class PetPage {
  constructor({ canvas, bridge = CommandBridge, sounds = soundPlayer, listen = listenEvent, emit = emitTo }) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.bridge = bridge;
    this.sounds = sounds;
    this.listen = listen;
    this.emit = emit;
    this.mascot = new MascotEngine({ sounds });
    this.mascot.particleOverhang = 0;
    this.mode = 'off';
    this.snapshot = { ...defaultSnapshot };
    this.visible = false;
    this.asleep = false;
    this.informed = false;
    this.lastActivity = this.now();
    this.cursor = null;
    this.cursorSeen = -Infinity;
    this.frameTimer = null;
    this.frameRequest = null;
    this.lastFrame = this.now();
    this.offset = { x: 0, y: 0 };
    this.press = null;
    this.dragging = false;
    this.origin = null;
    this.topLeft = null;
    this.moveRequest = null;
    this.clickTimer = null;
    this.ratio = 0;
  }

  now() {
    return globalThis.performance.now();
  }

  async start() {
    this.sizeCanvas();
    this.mascot.setState('idle', true);
    this.mascot.onDizzy = () => this.emit(ISLAND, petEvents.dizzy, null);
    this.wirePointer();
    this.sounds.preload?.();
    const info = await this.bridge.desktopInfo();
    if (typeof info?.mode === 'string') this.mode = info.mode;
    await Promise.all([
      this.listen(petEvents.state, (snapshot) => this.onSnapshot(snapshot)),
      this.listen(petEvents.emote, (p) => this.onEmote(p)),
      this.listen(petEvents.cursor, (p) => p && this.notePointer({ x: p.x, y: p.y })),
      this.listen(petEvents.visible, (on) => (on ? this.show() : this.hide())),
      this.listen(petEvents.flight, (kind) => kind === 'out' && this.fadeIn()),
    ]);
    this.emit(ISLAND, petEvents.ready, null);
    return this;
  }

  // --- what the island and the native side say

  onSnapshot(snapshot) {
    if (!snapshot || typeof snapshot !== 'object') return;
    this.snapshot = { ...defaultSnapshot, ...snapshot };
    this.informed = true;
    this.sounds.setEnabled?.(this.snapshot.soundEnabled !== false);
    this.sounds.setVolume?.(this.snapshot.soundVolume);
    if (isAgentActive(this.snapshot.state)) this.lastActivity = this.now();
    if (!this.asleep) this.mascot.setState(this.snapshot.state);
    this.evaluateSleep();
    this.scheduleFrame();
  }

  onEmote(payload) {
    if (!payload?.emote) return;
    this.lastActivity = this.now();
    this.evaluateSleep();
    this.mascot.triggerEmote(payload.emote, Number.isFinite(payload.duration) ? payload.duration : 1.8);
    this.scheduleFrame();
  }

  notePointer(point) {
    this.cursor = point;
    this.cursorSeen = this.now();
    this.evaluateSleep();
  }

  show() {
    if (!this.informed) this.emit(ISLAND, petEvents.ready, null);
    this.visible = true;
    this.lastActivity = this.now();
    this.asleep = false;
    this.mascot.setState(this.snapshot.state, true);
    this.mascot.setOutfit(this.snapshot.outfit, false);
    this.lastFrame = this.now();
    this.scheduleFrame();
  }

  hide() {
    this.visible = false;
    this.cancelClick();
    this.press = null;
    this.dragging = false;
    this.origin = null;
    this.topLeft = null;
    this.setOffset({ x: 0, y: 0 });
    this.stopFrames();
    this.sounds.idle?.();
  }

  fadeIn() {
    const style = this.canvas.style;
    style.transition = 'none';
    style.opacity = '0';
    void this.canvas.offsetWidth; // the transparent start is laid out before the fade
    style.transition = '';
    style.opacity = '1';
  }

  // --- sleep

  evaluateSleep() {
    if (!this.visible) return;
    const now = this.now();
    if (this.snapshot.dancing && !this.snapshot.paused) this.lastActivity = now;
    const distance = pointerDistance(this.mode === 'poll', this.cursor, now - this.cursorSeen);
    const sleep = !this.dragging && (Boolean(this.snapshot.paused) || shouldSleep((now - this.lastActivity) / 1000, distance));
    if (sleep === this.asleep) return;
    this.asleep = sleep;
    this.mascot.setState(sleep ? 'sleeping' : this.snapshot.state);
    this.bridge.desktopSetAsleep(sleep);
    if (sleep) this.sounds.idle?.();
    this.scheduleFrame();
  }

  wake() {
    this.lastActivity = this.now();
    this.evaluateSleep();
  }

  // --- frames

  scheduleFrame() {
    if (!this.visible || this.frameTimer !== null || this.frameRequest !== null) return;
    const due = this.lastFrame + (this.asleep ? FRAME_ASLEEP_MS : FRAME_AWAKE_MS);
    const wait = Math.max(0, due - this.now());
    this.frameTimer = setTimeout(() => {
      this.frameTimer = null;
      if (!this.visible) return;
      if (this.asleep) return this.frame();
      this.frameRequest = requestAnimationFrame(() => {
        this.frameRequest = null;
        if (this.visible) this.frame();
      });
    }, wait);
  }

  stopFrames() {
    clearTimeout(this.frameTimer);
    this.frameTimer = null;
    if (this.frameRequest !== null) cancelAnimationFrame(this.frameRequest);
    this.frameRequest = null;
  }

  frame() {
    const now = this.now();
    const dt = Math.min(0.05, Math.max(0, (now - this.lastFrame) / 1000));
    this.lastFrame = now;
    this.evaluateSleep();
    this.draw(dt, now);
    this.scheduleFrame();
  }

  draw(dt, now) {
    const m = this.mascot;
    m.setOutfit(this.snapshot.outfit);
    if (!this.asleep) {
      const looking = this.cursor && (this.mode === 'poll' || now - this.cursorSeen < LOOK_RECENT_MS);
      const look = looking ? petLook({ x: PET_SIZE / 2, y: PET_SIZE / 2 }, this.cursor) : { lookX: 0, lookY: 0 };
      m.lookX = look.lookX;
      m.lookY = look.lookY;
    }
    m.setDancing(Boolean(this.snapshot.dancing) && !this.asleep);
    m.update(dt);
    this.sizeCanvas();
    const ctx = this.ctx;
    ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
    ctx.clearRect(0, 0, PET_SIZE, PET_SIZE);
    ctx.translate((PET_SIZE - DRAW_WIDTH) / 2, 0);
    m.applyDance(ctx, DRAW_WIDTH, PET_SIZE);
    m.draw(ctx, DRAW_WIDTH, PET_SIZE);
  }

  sizeCanvas() {
    const ratio = Math.min(2, globalThis.devicePixelRatio || 1);
    if (ratio === this.ratio) return;
    this.ratio = ratio;
    this.canvas.width = Math.round(PET_SIZE * ratio);
    this.canvas.height = Math.round(PET_SIZE * ratio);
  }

  setOffset(offset) {
    this.offset = offset;
    this.canvas.style.transform = offset.x || offset.y ? `translate(${offset.x}px, ${offset.y}px)` : '';
  }

  // --- pointer input

  local(event) {
    return { x: event.clientX - this.offset.x, y: event.clientY - this.offset.y };
  }

  wirePointer() {
    const doc = globalThis.document;
    doc.addEventListener('pointerdown', (e) => this.onPress(e));
    doc.addEventListener('pointermove', (e) => this.onMove(e));
    doc.addEventListener('pointerup', (e) => this.onRelease(e));
    doc.addEventListener('dblclick', (e) => {
      if (!inPetHit(this.local(e))) return;
      this.cancelClick();
      this.emit(ISLAND, petEvents.home, null);
    });
    doc.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      if (inPetHit(this.local(e))) this.emit(ISLAND, petEvents.wardrobe, null);
    });
    doc.documentElement.addEventListener('pointerleave', () => {
      if (this.mode !== 'poll' && !this.dragging) this.cursor = null;
    });
    globalThis.addEventListener('resize', () => {
      if (globalThis.innerWidth <= SMALL_WINDOW && !this.dragging) this.setOffset({ x: 0, y: 0 });
    });
  }

  onPress(e) {
    this.sounds.resume?.();
    if (e.button !== 0) return;
    const at = this.local(e);
    if (!inPetHit(at)) return;
    this.press = { page: at, screen: { x: e.screenX, y: e.screenY } };
    e.target?.setPointerCapture?.(e.pointerId);
  }

  onMove(e) {
    const at = this.local(e);
    if (!this.dragging) this.notePointer(at);
    if (!this.press) return;
    if (!this.dragging) {
      if (Math.hypot(at.x - this.press.page.x, at.y - this.press.page.y) <= DRAG_THRESHOLD) return;
      this.beginDrag();
    }
    this.followDrag(e);
  }

  onRelease(e) {
    if (e.button !== 0) return;
    if (this.dragging) {
      this.endDrag(e);
      return;
    }
    if (!this.press) return;
    this.press = null;
    this.cancelClick();
    this.clickTimer = setTimeout(() => {
      this.clickTimer = null;
      this.wake();
      this.mascot.slap();
      this.scheduleFrame();
    }, CLICK_MS);
  }

  cancelClick() {
    clearTimeout(this.clickTimer);
    this.clickTimer = null;
  }

  // --- dragging the pet on the desktop

  async beginDrag() {
    this.dragging = true;
    this.cancelClick();
    this.origin = null;
    this.topLeft = null;
    const at = await this.bridge.desktopDragBegin();
    if (!this.dragging) return;
    if (!Array.isArray(at) || at.length < 2) {
      this.dragging = false;
      this.press = null;
      return;
    }
    this.origin = { x: at[0], y: at[1] };
  }

  followDrag(e) {
    if (!this.origin || !this.press || this.mode === 'poll') return;
    if (this.mode === 'layer') {
      const large = globalThis.innerWidth > SMALL_WINDOW;
      const page = { x: e.clientX, y: e.clientY };
      this.topLeft = layerDragTopLeft(this.origin, page, this.press.page, large);
      this.setOffset(large ? this.topLeft : { x: this.topLeft.x - this.origin.x, y: this.topLeft.y - this.origin.y });
      return;
    }
    const ratio = globalThis.devicePixelRatio || 1;
    this.topLeft = windowDragTopLeft(this.origin, { x: e.screenX, y: e.screenY }, this.press.screen, ratio);
    if (this.moveRequest !== null) return;
    this.moveRequest = requestAnimationFrame(() => {
      this.moveRequest = null;
      if (this.dragging && this.topLeft) this.bridge.desktopDragMove(this.topLeft.x, this.topLeft.y);
    });
  }

  endDrag(e) {
    this.followDrag(e);
    this.dragging = false;
    this.press = null;
    const at = this.topLeft;
    this.origin = null;
    this.topLeft = null;
    if (this.mode !== 'poll' && at) this.bridge.desktopDragEnd(Math.round(at.x), Math.round(at.y));
  }
}
