// The page's one frame loop. It runs only while something moves and stops otherwise, so a still
// island costs no frames. Display frames while the page is visible, a 16 ms timer while it is not
// (hidden pages get no animation frames). A loop whose last frame is 500 ms old counts as starved
// and is restarted under a new generation; frames of older generations are dropped.

const STARVED_MS = 500;
const HIDDEN_FRAME_MS = 16;
const MAX_STEP_S = 0.05;

const now = () => globalThis.performance?.now?.() ?? Date.now();
const visibility = () => globalThis.document?.visibilityState ?? 'visible';

export class FrameLoop {
  /**
   * frame(dt seconds, now ms) -> true while it wants another frame; idle() when the loop stops;
   * log(text) for the restart line; describe() -> the island's mode for that line.
   */
  constructor({ frame, idle = () => {}, log = () => {}, describe = () => '' }) {
    this.frame = frame;
    this.idle = idle;
    this.log = log;
    this.describe = describe;
    this.running = false;
    this.loop = 0;
    this.lastFrame = 0;
  }

  ensureRunning() {
    const t = now();
    const starved = this.running && t - this.lastFrame >= STARVED_MS;
    if (this.running && !starved) return;
    if (starved) {
      this.log(
        `island: no animation frame for ${Math.round(t - this.lastFrame)} ms (page ${visibility()}, island ${this.describe()}); loop restarted`,
      );
    }
    this.loop += 1;
    this.running = true;
    this.lastFrame = t;
    this.schedule(this.loop);
  }

  /** A visibility change: the frame source changes, so the loop starts over. */
  restart() {
    this.running = false;
    this.ensureRunning();
  }

  schedule(generation) {
    if (visibility() === 'visible' && typeof globalThis.requestAnimationFrame === 'function') {
      globalThis.requestAnimationFrame(() => this.tick(generation));
    } else {
      setTimeout(() => this.tick(generation), HIDDEN_FRAME_MS);
    }
  }

  tick(generation) {
    if (generation !== this.loop || !this.running) return;
    const t = now();
    const dt = Math.min(MAX_STEP_S, Math.max(0, (t - this.lastFrame) / 1000));
    this.lastFrame = t;
    let more = false;
    try {
      more = this.frame(dt, t);
    } catch (error) {
      console.error('[bravik] frame failed', error);
    }
    if (generation !== this.loop) return;
    if (more) this.schedule(generation);
    else {
      this.running = false;
      this.idle();
    }
  }
}
