// The island page's elements, built once under the root element.

import { el } from '../load.js';
import { VIEW_HEIGHTS } from './geometry.js';

/** The line naming the session a card or status view is about: its colour dot, its name, a text. */
export function whoLine(task, text) {
  return el(
    'div',
    { class: 'who' },
    el('span', { class: 'who-dot', style: `background:${task?.color ?? '#f5f6f8'}` }),
    el('span', { class: 'who-name', text: task?.name ?? '' }),
    el('span', { class: 'who-text', text }),
  );
}

export function buildIslandDom(root, header) {
  const views = new Map();
  for (const name of Object.keys(VIEW_HEIGHTS)) {
    views.set(name, el('section', { class: 'view', 'data-view': name }));
  }
  const parts = {
    wake: el('div', { class: 'wake' }),
    island: null,
    clip: el('div', { class: 'clip' }),
    content: el('div', { class: 'content' }, header.element, el('div', { class: 'views' }, [...views.values()])),
    greeting: el('canvas', { class: 'greet-canvas', width: 640, height: 150 }),
    bot: el('canvas', { class: 'bot' }),
    glow: el('div', { class: 'glow' }),
    minis: el('div', { class: 'minis' }),
    clock: el('div', { class: 'clock' }),
    countdown: el('div', { class: 'countdown' }),
    upload: el('div', { class: 'upload-layer' }),
    views,
  };
  parts.clip.append(parts.content, parts.greeting, parts.upload, parts.minis, parts.clock, parts.countdown);
  parts.island = el('div', { class: 'island' }, parts.glow, parts.clip, parts.bot);
  root.replaceChildren(parts.wake, parts.island);
  return parts;
}
