// Pointer input: where the pointer is (the native side's "cursor" events, or the page's own mouse
// moves when the native side does not poll), the wake strip, presses on the island, the drag of the
// island to another side with its landing handshake, and the mascot pulled out of the island as the
// desktop pet (desktop.js carries it).

import { DRAG_BAND, DRAG_THRESHOLD, POINTER_TOLERANCE } from './geometry.js';

const AWAY = -10000;
const INTERACTIVE = 'button, a, input, textarea, select, label, [contenteditable], [role="button"], .interactive';

export class IslandPointer {
  constructor(controller) {
    this.controller = controller;
    this.press = null;
    this.carrying = false;
    this.ownEvents = false;
  }

  /** Follows the page's own mouse moves (outside the shell, or when the native side does not poll). */
  followPageEvents() {
    if (this.ownEvents) return;
    this.ownEvents = true;
    const doc = globalThis.document;
    doc.addEventListener('mousemove', (event) => this.onCursor(event.clientX, event.clientY));
    doc.documentElement.addEventListener('mouseleave', () => this.onCursor(AWAY, AWAY));
  }

  onCursor(x, y) {
    const c = this.controller;
    const { store, machine } = c;
    store.mouse = { x, y };
    store.mouseInIsland = { x: x - c.drawn.x, y: y - c.drawn.y };
    c.hooks.uploadPointer?.(x, y);
    const inside = c.contains(x, y, POINTER_TOLERANCE);
    if (inside !== c.pointerInside) {
      c.pointerInside = inside;
      if (inside) {
        if (machine.state === 'bravik') c.greeting.hover();
        machine.mouseEntered();
      } else machine.mouseLeft();
    }
    c.hooks.mascotHover?.(x, y);
    c.loop.ensureRunning();
  }

  /** Wires the wake strip, island presses and the page-wide move and release handlers. */
  wire() {
    const c = this.controller;
    const { dom } = c;
    dom.wake.addEventListener('mouseenter', () => {
      c.sounds.resume();
      if (c.store.mode === 'hidden') c.machine.mouseEntered();
    });
    dom.island.addEventListener('mousedown', (event) => this.onPress(event));
    globalThis.addEventListener('mousemove', (event) => this.onMove(event));
    globalThis.addEventListener('mouseup', (event) => this.onRelease(event));
  }

  onPress(event) {
    const c = this.controller;
    c.sounds.resume();
    c.machine.userInteracted();
    const x = event.clientX;
    const y = event.clientY;
    const mode = c.store.mode;
    // A left press on the mascot may become a pick-up of the desktop pet once the pointer moves.
    const pet = event.button === 0 && c.hooks.isBotHit(x, y) && Boolean(c.hooks.canPickUpPet?.());
    // The mascot takes its own presses (slap, wardrobe); on the bar a press on it opens the panel.
    if (c.hooks.isBotHit(x, y) && (mode === 'expanded' || event.button !== 0)) {
      c.hooks.mascotPress?.(event);
      if (pet) this.press = { x, y, opensOnRelease: false, pet };
      return;
    }
    if (event.button !== 0) return;
    if (mode === 'expanded') {
      if (y - c.drawn.y > DRAG_BAND) return;
      if (event.target instanceof Element && event.target.closest(INTERACTIVE)) return;
    }
    this.press = { x, y, opensOnRelease: mode === 'compact', pet };
  }

  onMove(event) {
    if (this.carrying) {
      this.controller.hooks.petCarry?.(event.clientX, event.clientY);
      return;
    }
    const press = this.press;
    if (!press || this.controller.place.dragging) return;
    if (!(event.buttons & 1)) {
      this.press = null;
      return;
    }
    if (Math.hypot(event.clientX - press.x, event.clientY - press.y) > DRAG_THRESHOLD) {
      this.press = null;
      if (press.pet) this.startPetCarry(event.clientX, event.clientY);
      else this.startIslandDrag(press.x);
    }
  }

  startPetCarry(x, y) {
    this.carrying = true;
    Promise.resolve(this.controller.hooks.petPickUp?.(x, y)).then((held) => {
      if (held !== true) this.carrying = false;
    });
  }

  onRelease(event) {
    if (this.carrying) {
      this.carrying = false;
      this.controller.hooks.petCarryEnd?.(event.clientX, event.clientY);
      return;
    }
    const press = this.press;
    this.press = null;
    if (!press || event.button !== 0) return;
    if (press.opensOnRelease) this.controller.machine.click();
  }

  startIslandDrag(x) {
    const c = this.controller;
    const place = c.place;
    place.dragTop = c.drawn.y;
    place.dragging = true;
    place.dragSide = null;
    place.landingSide = null;
    place.dragAnchorX = x;
    if (c.store.mode === 'expanded' && !c.store.pendingApproval) c.machine.forcePetit();
    c.animateGeometry(false);
    c.bridge.beginIslandDrag();
  }

  onDragSide(side) {
    const c = this.controller;
    if (!c.place.dragging || typeof side !== 'string' || side === c.place.dragSide) return;
    c.place.dragSide = side;
    c.animateGeometry(false);
  }

  onLanding(landing) {
    const c = this.controller;
    if (!c.place.dragging || !landing || typeof landing.side !== 'string') return;
    c.place.landingSide = landing.side;
    if (Number.isFinite(landing.x) && Number.isFinite(landing.y)) c.place.offset = { x: landing.x, y: landing.y };
    c.animateGeometry(false);
    c.applyGeometry();
    // The native side finishes the landing once, on whichever of these arrives first.
    const frame = globalThis.requestAnimationFrame ?? ((fn) => setTimeout(fn, 16));
    frame(() => frame(() => c.bridge.landIsland()));
    setTimeout(() => c.bridge.landIsland(), 60);
  }

  onOffset(offset) {
    const c = this.controller;
    if (!offset || !Number.isFinite(offset.x) || !Number.isFinite(offset.y)) return;
    if (offset.x === c.place.offset.x && offset.y === c.place.offset.y) return;
    c.place.offset = { x: offset.x, y: offset.y };
    c.applyGeometry();
    c.loop.ensureRunning();
  }
}
