// The desktop pet's shared logic: its event names, constants and geometry helpers (used by the
// island page and the pet page), and DesktopPetController, the state machine the island page runs
// to decide when the pet flies out to the desktop and when it comes home.
// Plain ES module: no DOM is touched, so node can import it for tests.

export const petEvents = Object.freeze({
  state: 'desktop-mochi-state',
  emote: 'desktop-mochi-emote',
  ready: 'desktop-mochi-ready',
  home: 'desktop-mochi-home',
  wardrobe: 'desktop-mochi-wardrobe',
  dizzy: 'desktop-mochi-dizzy',
  dropped: 'desktop-mochi-dropped',
  cursor: 'desktop-cursor',
  visible: 'desktop-visible',
  flight: 'desktop-flight',
});

export const PET_SIZE = 120;
export const SLEEP_AFTER_S = 120;
export const SLEEP_DISTANCE = 150;
export const HIT_RATIO = 0.24;
export const RETRACT_MS = 450;
export const RELAUNCH_MS = 600;
export const CLICK_MS = 300;
export const DRAG_THRESHOLD = 3;
export const POINTER_RECENT_MS = 4000;
export const FRAME_AWAKE_MS = 1000 / 30;
export const FRAME_ASLEEP_MS = 250;
export const DRAW_WIDTH = PET_SIZE * 0.8;

export const defaultSnapshot = Object.freeze({
  state: 'idle',
  outfit: 'none',
  soundEnabled: true,
  soundVolume: 0.12,
  paused: false,
  dancing: false,
});

export const shouldSleep = (idleSeconds, distance) => idleSeconds > SLEEP_AFTER_S && distance >= SLEEP_DISTANCE;

export function inPetHit(point, size = PET_SIZE) {
  return Math.hypot(point.x - size / 2, point.y - size / 2) <= HIT_RATIO * size;
}

export const petCentre = (x, y, size = PET_SIZE) => ({ x: x + size / 2, y: y + size / 2 });

export const petLook = (centre, pointer) => ({
  lookX: Math.tanh((pointer.x - centre.x) / 260),
  lookY: -Math.tanh((pointer.y - centre.y) / 200),
});

export const isAgentActive = (state) => state !== 'idle' && state !== 'sleeping';

export function alertActive(store) {
  if (store?.pendingApproval) return true;
  return (store?.tasks ?? []).some((task) => task?.state === 'question');
}

export function pointerDistance(poll, cursor, sinceSeenMs, size = PET_SIZE) {
  if (poll) return cursor ? Math.hypot(cursor.x - size / 2, cursor.y - size / 2) : Infinity;
  return sinceSeenMs < POINTER_RECENT_MS ? 0 : Infinity;
}

export function layerDragTopLeft(origin, pointer, press, large) {
  const base = large ? { x: 0, y: 0 } : origin;
  return { x: base.x + pointer.x - press.x, y: base.y + pointer.y - press.y };
}

export function windowDragTopLeft(origin, screenPointer, screenPress, ratio) {
  return { x: origin.x + (screenPointer.x - screenPress.x) * ratio, y: origin.y + (screenPointer.y - screenPress.y) * ratio };
}

/**
 * When the pet flies out and home. The port is the island's:
 *   flyOut(anywhere) → Promise<bool>, flyHome(forget) → Promise<bool>, setAway(flag),
 *   emote(name, seconds), play(sound), alertActive() → bool, revealIsland(), later(action, ms).
 * Every step that awaited a flight checks the phase again before it acts: an alert or the user may
 * have changed the situation meanwhile.
 */
export class DesktopPetController {
  constructor(port) {
    this.port = port;
    this.phase = 'home';
    this.enabled = false;
    this.lastState = null;
    this.alertWas = false;
  }

  async launchFlyIfNeeded(anywhere = false) {
    if (!this.enabled || this.phase !== 'home') return;
    if (this.port.alertActive()) {
      this.phase = 'atDodadForAlert';
      return;
    }
    this.phase = 'flyingOut';
    this.port.setAway(true);
    const ok = await this.port.flyOut(anywhere);
    if (this.phase !== 'flyingOut') return;
    if (!ok) {
      this.phase = 'home';
      this.enabled = false;
      this.port.setAway(false);
      return;
    }
    this.landed();
  }

  installed() {
    if (this.phase !== 'home') return;
    this.enabled = true;
    this.port.setAway(true);
    this.port.emote('happy', 0.6);
    this.port.play('pop');
    this.landed();
  }

  async flyHome() {
    if (!['onDesktop', 'retracting', 'alertResolvedDuringRetract'].includes(this.phase)) return;
    this.phase = 'home';
    this.enabled = false;
    await this.port.flyHome(true);
    this.port.play('peek');
    this.port.setAway(false);
  }

  async flyOutOrHome() {
    if (this.phase === 'home') {
      this.enabled = true;
      await this.launchFlyIfNeeded(true);
    } else if (this.phase === 'onDesktop') {
      await this.flyHome();
    }
  }

  updateAlert(active) {
    active = Boolean(active);
    if (active === this.alertWas) return;
    this.alertWas = active;
    if (active) {
      if (this.phase === 'onDesktop') this.beginRetract();
      return;
    }
    if (this.phase === 'atDodadForAlert') {
      this.phase = 'home';
      this.port.later(() => this.launchFlyIfNeeded(), RELAUNCH_MS);
    } else if (this.phase === 'retracting') {
      this.phase = 'alertResolvedDuringRetract';
    }
  }

  updateState(state) {
    const was = this.lastState;
    this.lastState = state;
    if (state === 'finished' && was !== 'finished' && this.phase === 'onDesktop') this.port.emote('happy', 1.2);
  }

  landed() {
    this.phase = 'onDesktop';
    this.alertWas = Boolean(this.port.alertActive());
    if (this.alertWas) this.beginRetract();
  }

  beginRetract() {
    this.port.emote('surprised');
    this.phase = 'retracting';
    this.port.later(() => {
      if (this.phase === 'retracting') this.retractForAlert();
      else if (this.phase === 'alertResolvedDuringRetract') this.phase = 'onDesktop';
    }, RETRACT_MS);
  }

  async retractForAlert() {
    await this.port.flyHome(false);
    this.port.setAway(false);
    if (this.phase === 'alertResolvedDuringRetract') {
      this.phase = 'home';
      await this.launchFlyIfNeeded();
    } else if (this.phase === 'retracting') {
      this.phase = 'atDodadForAlert';
      this.port.revealIsland();
    }
  }
}
