// The 2 px bar at the bottom of the open panel that shows how long until it folds by itself.

const MAX_WIDTH = 160;
const LAST_SPAN_S = 10;

/** Width in px of the countdown bar. */
export function countdownWidth({ mode, pinned, dueAt, now, autoCloseInterval }) {
  if (mode !== 'expanded' || pinned || dueAt === null || dueAt === undefined) return 0;
  const span = Math.min(LAST_SPAN_S, 0.6 * Math.max(0, Number(autoCloseInterval) || 0)) * 1000;
  const left = dueAt - now;
  if (!(span > 0) || left > span || left <= 0) return 0;
  return (left / span) * MAX_WIDTH;
}

export class Countdown {
  constructor(element) {
    this.element = element;
    this.width = -1;
  }

  /** Draws the bar; true while it is shrinking (the frame loop keeps running for it). */
  update(input) {
    const width = countdownWidth(input);
    const rounded = Math.round(width * 10) / 10;
    if (rounded !== this.width) {
      this.element.style.width = `${rounded}px`;
      this.width = rounded;
    }
    return width > 0;
  }
}
