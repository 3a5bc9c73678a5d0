// IslandStateMachine: which of its four states the island is in and every timer that moves it on
// by itself. hidden (only the wake strip), petit (the bar), home (the panel), bravik (the greeting).
// Timer callbacks check the state again when they fire: a timer outliving its state does nothing.

export const STATES = Object.freeze(['hidden', 'petit', 'home', 'bravik']);

const now = () => globalThis.performance?.now?.() ?? Date.now();

export class IslandStateMachine {
  constructor() {
    this.state = 'hidden';
    this.petitToHiddenDelay = 60_000;
    this.homeDelay = 15_000;
    this.hoverCloseDelay = 600;
    this.greetAutoCollapseDelay = 600;
    this.greetHoverCollapseDelay = 10_000;
    this.pinned = false;
    this.openOnHover = false;
    this.byHover = false;
    this.petitHide = null;
    this.homeCollapse = null;
    this.greetCollapse = null;
    this.homeCollapseDueAt = null;
    this.onTransition = () => {};
  }

  get openedByHover() {
    return this.byHover;
  }

  /** Seconds the panel stays open after the pointer left (the setting autoCloseInterval). */
  get homeToPetitDelay() {
    return this.homeDelay / 1000;
  }

  set homeToPetitDelay(seconds) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return;
    const ms = seconds * 1000;
    if (ms === this.homeDelay) return;
    this.homeDelay = ms;
    if (this.state === 'home' && this.homeCollapse !== null) this.scheduleHomeCollapse();
  }

  launch() {
    this.cancelTimers();
    this.transition('bravik');
  }

  mouseEntered() {
    if (this.openOnHover && (this.state === 'hidden' || this.state === 'petit') && !this.pinned) {
      this.cancelTimers();
      this.byHover = true;
      this.transition('home');
      return;
    }
    switch (this.state) {
      case 'hidden':
        this.cancelTimers();
        this.transition('petit');
        break;
      case 'petit':
        this.clearPetitHide();
        break;
      case 'home':
        this.clearHomeCollapse();
        break;
      case 'bravik':
        this.scheduleGreetCollapse(this.greetHoverCollapseDelay);
        break;
      default:
        break;
    }
  }

  mouseLeft() {
    switch (this.state) {
      case 'petit':
        this.schedulePetitHide();
        break;
      case 'home':
        this.scheduleHomeCollapse();
        break;
      case 'bravik':
        this.clearGreetCollapse();
        this.transition('petit');
        break;
      default:
        break;
    }
  }

  click() {
    this.byHover = false;
    if (this.state !== 'petit') return;
    this.cancelTimers();
    this.transition('home');
  }

  greetComplete() {
    if (this.state !== 'bravik' || this.greetCollapse !== null) return;
    this.scheduleGreetCollapse(this.greetAutoCollapseDelay);
  }

  reveal() {
    if (this.state !== 'hidden') return;
    this.cancelTimers();
    this.transition('petit');
    this.schedulePetitHide();
  }

  userInteracted() {
    if (!this.byHover) return;
    this.byHover = false;
    if (this.state === 'home' && this.homeCollapse !== null) this.scheduleHomeCollapse();
  }

  forceHome() {
    this.force('home');
  }

  forcePetit() {
    this.force('petit');
  }

  forceHidden() {
    this.force('hidden');
  }

  force(state) {
    this.byHover = false;
    this.cancelTimers();
    this.transition(state);
  }

  transition(to) {
    const from = this.state;
    this.state = to;
    if (from !== to) this.onTransition(from, to);
  }

  // --- timers

  schedulePetitHide() {
    this.clearPetitHide();
    if (this.pinned) return;
    this.petitHide = setTimeout(() => {
      this.petitHide = null;
      if (this.state === 'petit' && !this.pinned) this.transition('hidden');
    }, this.petitToHiddenDelay);
  }

  scheduleHomeCollapse() {
    this.clearHomeCollapse();
    if (this.pinned) return;
    const delay = this.byHover ? this.hoverCloseDelay : this.homeDelay;
    this.homeCollapseDueAt = now() + delay;
    this.homeCollapse = setTimeout(() => {
      this.homeCollapse = null;
      this.homeCollapseDueAt = null;
      if (this.state !== 'home' || this.pinned) return;
      this.byHover = false;
      this.transition('petit');
    }, delay);
  }

  scheduleGreetCollapse(delay) {
    this.clearGreetCollapse();
    this.greetCollapse = setTimeout(() => {
      this.greetCollapse = null;
      if (this.state === 'bravik') this.transition('petit');
    }, delay);
  }

  clearPetitHide() {
    clearTimeout(this.petitHide);
    this.petitHide = null;
  }

  clearHomeCollapse() {
    clearTimeout(this.homeCollapse);
    this.homeCollapse = null;
    this.homeCollapseDueAt = null;
  }

  clearGreetCollapse() {
    clearTimeout(this.greetCollapse);
    this.greetCollapse = null;
  }

  cancelTimers() {
    this.clearPetitHide();
    this.clearHomeCollapse();
    this.clearGreetCollapse();
  }
}
