// The compact bar's 2 x 2 grid of up to four other sessions. The minis are redrawn only when the
// set of ids changes; drawMini may be replaced by the module that draws the sessions' little mascots.

import { el } from '../load.js';

export const MAX_MINIS = 4;

export class MiniGrid {
  constructor(element) {
    this.element = element;
    this.ids = '';
    this.drawMini = (task) => el('span', { class: 'mini', 'data-id': task.id, style: `--mini:${task.color ?? '#888'}` });
  }

  /** tasks: the non-focused pills in pill order. */
  update(tasks) {
    const shown = tasks.slice(0, MAX_MINIS);
    const ids = shown.map((task) => task.id).join('\n');
    if (ids === this.ids) return;
    this.ids = ids;
    this.element.replaceChildren(...shown.map((task) => this.drawMini(task)));
  }
}
