// The hub's small widgets. Every builder returns a detached element; change callbacks get the new
// value. Texts given to them are already translated (or LiveText).

import { currentLanguage, dictationComboName, el, icon, parseDictationComboId, t } from '../load.js';

// 24 × 24 path shapes, drawn with a 1.8 px stroke.
const ICONS = Object.freeze({
  mic: 'M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3zM5 11a7 7 0 0 0 14 0M12 18v3',
  record: 'M12 4a8 8 0 1 0 0 16a8 8 0 1 0 0-16zM12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z',
  chart: 'M4 20h16M7 16v-5M12 16V7M17 16v-8',
  book: 'M5 4h10a3 3 0 0 1 3 3v13H8a3 3 0 0 1-3-3zM5 17a3 3 0 0 1 3-3h10',
  bolt: 'M13 3L5 14h6l-1 7l8-11h-6z',
  text: 'M5 6h14M5 12h14M5 18h9',
  sliders: 'M4 7h10M18 7h2M4 17h4M12 17h8M14 5v4M8 15v4',
  gear: 'M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6zM12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1',
  grid: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z',
  terminal: 'M4 5h16v14H4zM7 10l3 2l-3 2M12 15h5',
  chat: 'M4 5h16v11H9l-5 4z',
  puzzle: 'M9 4h4v3a2 2 0 1 0 4 0V4h3v6h-3a2 2 0 1 0 0 4h3v6H4v-6h3a2 2 0 1 0 0-4H4V4z',
  phone: 'M8 2h8a2 2 0 0 1 2 2v16a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zM11 18h2',
  wave: 'M3 12h2M7 8v8M11 5v14M15 8v8M19 11v2',
  keyboard: 'M3 6h18v12H3zM7 10h1M11 10h1M15 10h1M7 14h10',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13',
  x: 'M6 6l12 12M18 6L6 18',
  plus: 'M12 5v14M5 12h14',
  pencil: 'M4 20l4-1L19 8l-3-3L5 16zM14 7l3 3',
  download: 'M12 4v11M7 10l5 5l5-5M5 20h14',
  check: 'M5 12l5 5L19 7',
  dots: 'M6 12h.01M12 12h.01M18 12h.01',
  lock: 'M6 11h12v9H6zM8 11V8a4 4 0 0 1 8 0v3',
  window: 'M3 5h18v14H3zM3 9h18',
  arrow: 'M5 12h14M13 6l6 6l-6 6',
  people: 'M9 11a3 3 0 1 0 0-6a3 3 0 1 0 0 6zM3 20a6 6 0 0 1 12 0M16 11a3 3 0 1 0 0-6M18 20a5 5 0 0 0-3-4.6',
});

export const hubIconNames = Object.freeze(Object.keys(ICONS));

export function hubIcon(name) {
  return icon(ICONS[name] ?? ICONS.dots, 24, { stroke: 1.8 });
}

export function iconButton(name, title, action) {
  return el('button', { class: 'hub-icon-button', type: 'button', title, 'aria-label': title, onclick: action }, hubIcon(name));
}

export const hubLabel = (text) => el('div', { class: 'hub-label' }, text);
export const hubCard = (...children) => el('section', { class: 'hub-card' }, ...children);
export const hubDivider = () => el('div', { class: 'hub-divider' });

export function hubRow(title, detail, ...controls) {
  return el(
    'div',
    { class: 'hub-row' },
    el('div', { class: 'hub-row-text' }, el('div', { class: 'hub-row-title' }, title), detail ? el('div', { class: 'hub-row-detail' }, detail) : null),
    el('div', { class: 'hub-row-controls' }, ...controls),
  );
}

export const keycap = (text) => el('span', { class: 'hub-keycap' }, text);

export function hubButton(text, action, kind = 'plain', small = false) {
  return el('button', { class: `hub-button hub-button-${kind}${small ? ' small' : ''}`, type: 'button', onclick: action }, text);
}

/** A path's text that wraps only after a "/", never inside a folder's or a file's name. */
export function pathParts(path) {
  return String(path ?? '')
    .split(/(?<=\/)/)
    .flatMap((part, i) => (i ? [el('wbr'), part] : [part]));
}

export function hubSwitch(on, change) {
  const button = el('button', { class: 'hub-switch', type: 'button', role: 'switch', 'aria-checked': String(Boolean(on)) });
  // A click flips what the switch shows: pages set it back when a change fails, or from a status.
  button.addEventListener('click', () => {
    const value = button.getAttribute('aria-checked') !== 'true';
    button.setAttribute('aria-checked', String(value));
    change(value);
  });
  return button;
}

export function segmented(choices, current, change) {
  const box = el('div', { class: 'hub-segmented', role: 'radiogroup' });
  const draw = (selected) => {
    box.replaceChildren(
      ...choices.map(([value, label]) =>
        el(
          'button',
          {
            type: 'button',
            role: 'radio',
            class: value === selected ? 'on' : null,
            'aria-checked': String(value === selected),
            'data-value': value,
            onclick: () => {
              if (value === selected) return;
              draw(value);
              change(value);
            },
          },
          label,
        ),
      ),
    );
  };
  draw(current);
  return box;
}

export function hubSelect(choices, current, change) {
  const select = el('select', { class: 'hub-select' });
  for (const [value, label] of choices) {
    const option = el('option', { value }, label);
    if (value === current) option.selected = true;
    select.appendChild(option);
  }
  select.addEventListener('change', () => change(select.value));
  return select;
}

export function dictationKeyName(key, platform) {
  const text = String(key ?? '');
  if (text.startsWith('vk:')) return dictationComboText(text);
  if (text === 'right_alt') return t('Right {0}', { 0: 'Alt' });
  if (text === 'right_shift') return t('Right {0}', { 0: 'Shift' });
  if (text === 'left_ctrl_super') return platform === 'windows' ? 'Ctrl + Win' : 'Ctrl + Super';
  if (text === 'wayland') return 'Ctrl+Alt+V';
  return t('Right {0}', { 0: 'Ctrl' });
}

// "vk:" ids name their keys through load.js; a malformed id falls back to the default key.
function dictationComboText(id) {
  const vks = parseDictationComboId(id);
  return vks ? dictationComboName(vks) : t('Right {0}', { 0: 'Ctrl' });
}

export function dictationKeycap(key, platform, twice = false) {
  const name = dictationKeyName(key, platform);
  return keycap(twice ? t('{0}, twice', { 0: name }) : name);
}

export function formatNumber(value, decimals = 0) {
  return new Intl.NumberFormat(currentLanguage(), { minimumFractionDigits: decimals, maximumFractionDigits: decimals }).format(value);
}

export function formatCount(value) {
  if (value < 10000) return formatNumber(value);
  const thousands = value / 1000;
  return `${formatNumber(thousands, thousands < 100 ? 1 : 0)} k`;
}
