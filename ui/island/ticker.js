// The session card's ticker: three 22 px rows (previous, current, incoming step). New steps wait
// in a short queue and roll in one at a time, each over 380 ms; a burst of steps keeps only its
// last four so the ticker never lags far behind the agent.

import { cubicBezier } from '../engine.js';
import { el, icon } from '../load.js';

export const TICKER_ROLL_MS = 380;
export const TICKER_QUEUE = 4;
const ROW = 22;
const DONE_COLOUR = '#6b7079';
const FINAL_COLOUR = '#c9cdd4';
const DONE_SCALE = 11.5 / 13;
const ease = cubicBezier(0.4, 0, 0.2, 1);
const MISSING = '…';

const CHEVRON = 'M9 6l6 6-6 6';
const CHECK = 'M5 12.5l4.5 4.5L19 7.5';

function glyph(path) {
  return icon(path, 12, { stroke: 2.4 });
}

/** The sequence number of a pill's last step: stepSeq, else the last index. */
export const stepSeqOf = (task) => (Number.isInteger(task?.stepSeq) ? task.stepSeq : (task?.steps?.length ?? 0) - 1);

/**
 * The ticker's queue logic without a page: read(task) after every change, start() when a frame
 * may roll, finish() when the roll ended. texts = [previous, current, incoming].
 */
export class TickerQueue {
  constructor() {
    this.pillId = null;
    this.task = null;
    this.seq = null;
    this.queue = [];
    this.texts = [MISSING, MISSING, ''];
    this.rolling = false;
  }

  read(task) {
    const steps = task?.steps ?? [];
    const seq = stepSeqOf(task);
    // A pill put away and made again for a new session counts its steps afresh: its numbers say
    // nothing about the old ones.
    if (this.pillId !== task?.id || this.task !== task || this.seq === null || seq < this.seq) {
      this.pillId = task?.id ?? null;
      this.task = task ?? null;
      this.queue = [];
      this.rolling = false;
      this.texts = [steps.at(-2) ?? MISSING, steps.at(-1) ?? MISSING, ''];
    } else if (seq > this.seq) {
      const fresh = Math.min(seq - this.seq, steps.length);
      this.queue.push(...steps.slice(steps.length - fresh));
      if (this.queue.length > TICKER_QUEUE) this.queue.splice(0, this.queue.length - TICKER_QUEUE);
    }
    this.seq = seq;
  }

  /** Takes the next queued step into the incoming row; false when nothing waits or a roll runs. */
  start() {
    if (this.rolling || this.queue.length === 0) return false;
    this.texts[2] = this.queue.shift();
    this.rolling = true;
    return true;
  }

  finish() {
    this.texts = [this.texts[1], this.texts[2], ''];
    this.rolling = false;
  }
}

/**
 * The ticker element of a session card. actions: {diffStep(step) -> parsed or null,
 * countParts(added, removed), openDiff(id)}.
 */
export class Ticker {
  constructor(actions) {
    this.actions = actions;
    this.queue = new TickerQueue();
    this.progress = 0;
    this.still = false;
    this.rows = [0, 1, 2].map((slot) => {
      const row = el('div', { class: 'row', 'data-slot': String(slot) });
      row.addEventListener('click', () => this.clicked(slot));
      return row;
    });
    this.element = el('div', { class: 'ticker' }, this.rows);
    this.shown = ['', '', ''];
  }

  clicked(slot) {
    const text = this.queue.texts[slot];
    const diff = slot < 2 ? this.actions.diffStep(text) : null;
    if (diff) this.actions.openDiff(diff.id);
  }

  /** Reads the pill after a redraw; still = the pill has its final line. */
  update(task) {
    this.still = Boolean(task?.finalLine);
    this.queue.read(task);
    this.paint();
  }

  get busy() {
    return this.queue.rolling || this.queue.queue.length > 0;
  }

  /** One frame; true while the ticker still moves. */
  tick(dt) {
    if (!this.queue.rolling && !this.queue.start()) return false;
    this.progress = Math.min(1, this.progress + (dt * 1000) / TICKER_ROLL_MS);
    if (this.progress >= 1) {
      this.queue.finish();
      this.progress = 0;
    }
    this.paint();
    return this.busy;
  }

  fillRow(row, text, done) {
    const key = `${done ? 'd' : 'c'}${this.still ? 's' : ''}\n${text}`;
    if (row.dataset.key === key) return;
    row.dataset.key = key;
    const diff = this.actions.diffStep(text);
    const mark = el('span', { class: 'mark' }, glyph(done || this.still ? CHECK : CHEVRON));
    const shimmer = !done && !this.still;
    const step = el('span', { class: `step${shimmer ? ' shimmer' : ''}`, dir: diff ? 'ltr' : 'auto', text: diff ? diff.name : text });
    const counts = diff
      ? el(
          'span',
          { class: 'counts' },
          this.actions.countParts(diff.added, diff.removed).map((part) =>
            el('span', { class: `count ${part.kind === 'added' ? 'plus' : 'minus'}`, text: ` ${part.text}` }),
          ),
        )
      : el('span');
    row.classList.toggle('diff', Boolean(diff));
    row.replaceChildren(mark, step, counts);
  }

  paint() {
    const p = this.queue.rolling ? ease(this.progress) : 0;
    const [previous, current, incoming] = this.rows;
    const { texts } = this.queue;
    this.fillRow(previous, texts[0], true);
    this.fillRow(current, texts[1], p >= 0.5);
    this.fillRow(incoming, texts[2], false);
    const place = (row, top, opacity, done) => {
      row.style.transform = `translateY(${top}px)`;
      row.style.opacity = String(Math.max(0, Math.min(1, opacity)));
      const scale = done ? DONE_SCALE : 1;
      const step = row.children[1];
      if (step) {
        // Scaled from its left edge, a done step keeps its gap to the tick.
        step.style.transform = done ? `scale(${scale})` : '';
        step.style.color = done ? DONE_COLOUR : this.still ? FINAL_COLOUR : '';
      }
      row.children[0]?.style.setProperty('color', done || this.still ? DONE_COLOUR : '');
    };
    place(previous, -ROW * p, 1 - 1.35 * p, true);
    place(current, ROW - ROW * p, 1, p >= 0.5);
    place(incoming, 2 * ROW - ROW * p, p, false);
    // The still rows of a finished session: the current row keeps its lighter text.
    if (this.still && !this.queue.rolling) current.children[1]?.style.setProperty('color', FINAL_COLOUR);
  }
}
