// The greeting played once at start (state bravik): its sound, its timeline and its completion at
// 4.65 s. The mascot's drawing of it is added by the mascot module through draw().

export const GREETING_COMPLETE_MS = 4650;
export const GREETING_AUTO_LEAVE_S = 4.9;
// The fold into the bar is drawn for 0.34 s, and its minis pop in until 0.42 s after it began.
export const GREETING_COLLAPSE_DRAWN_S = 0.42;

export class Greeting {
  constructor({ sounds, onComplete }) {
    this.sounds = sounds;
    this.onComplete = onComplete;
    this.startedAt = null;
    this.collapseAt = null;
    this.timer = null;
    this.completed = false;
    this.showing = false;
    this.draw = () => false;
  }

  start() {
    this.startedAt = globalThis.performance.now();
    this.collapseAt = null;
    this.completed = false;
    this.showing = true;
    this.sounds.play('greeting');
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.complete(), GREETING_COMPLETE_MS);
  }

  complete() {
    if (this.completed) return;
    this.completed = true;
    clearTimeout(this.timer);
    this.timer = null;
    this.onComplete();
  }

  elapsed() {
    return this.startedAt === null ? 0 : (globalThis.performance.now() - this.startedAt) / 1000;
  }

  /** True while the fold into the bar is still being drawn. */
  collapsing() {
    if (this.collapseAt === null || this.startedAt === null) return false;
    const since = this.elapsed() - this.collapseAt;
    return since >= 0 && since < GREETING_COLLAPSE_DRAWN_S;
  }

  hover() {
    if (this.collapseAt !== null && this.collapseAt >= GREETING_AUTO_LEAVE_S) this.collapseAt = null;
  }

  interrupt() {
    if (this.collapseAt === null) this.collapseAt = this.elapsed();
    clearTimeout(this.timer);
    this.timer = null;
    this.sounds.fadeOut('greeting', 0.25);
  }

  leave() {
    if (!this.showing) return;
    this.showing = false;
    clearTimeout(this.timer);
    this.timer = null;
    this.sounds.fadeOut('greeting', 0.2);
  }
}
