// The key picker of the dictation key and the hands-free key: the presets (or the double press),
// the recorded keys, and "Another key…", which pauses the native key watcher and records a
// combination from the window's key presses. Every way out frees the key watcher again.

import { dictationComboName, dictationComboProblem, dictationKeyCode, dictationVkName, el, t } from '../load.js';
import { errorText } from './pagekit.js';
import { dictationKeyName, hubSelect } from './ui.js';

const PAUSE_SECONDS = 30;
const CAPTURE_MS = 20000;

export const presetKeys = Object.freeze({
  right_ctrl: [163],
  right_alt: [165],
  right_shift: [161],
  left_ctrl_super: [162, 91],
});

const list = (value) => (Array.isArray(value) ? value : []);
const overlaps = (a, b) => a.some((vk) => b.includes(vk));
/** The virtual keys the dictation key is held with. */
export const dictationVks = (prefs) => (list(prefs.customKeys).length ? list(prefs.customKeys) : presetKeys[prefs.key] ?? presetKeys.right_ctrl);

/**
 * kind "dictation" or "free". ctx: the hub's page context; scope: the page's scope (its leaving
 * cancels a capture). Changes go through ctx.setPrefs, then the page is drawn again.
 */
export function keyPicker(ctx, scope, kind) {
  const prefs = ctx.status.prefs;
  const platform = ctx.status.platform;
  const custom = list(kind === 'dictation' ? prefs.customKeys : prefs.freeKeys);
  const choices =
    kind === 'dictation'
      ? Object.keys(presetKeys).map((id) => [id, dictationKeyName(id, platform)])
      : [['twice', t('{0}, twice', { 0: dictationKeyName(prefs.key, platform) })]];
  if (custom.length) choices.push(['custom', dictationComboName(custom)]);
  const current = custom.length ? 'custom' : kind === 'dictation' ? prefs.key ?? 'right_ctrl' : 'twice';
  const select = hubSelect(choices, current, (value) => {
    if (value === 'custom') return;
    ctx.setPrefs((p) => {
      if (kind === 'free') {
        p.freeKeys = [];
        return;
      }
      p.key = value;
      p.customKeys = [];
      if (overlaps(presetKeys[value], list(p.freeKeys))) p.freeKeys = [];
    });
    ctx.redraw();
  });
  select.dataset.picker = kind;
  const button = el('button', { class: 'hub-button small', type: 'button', 'data-record': kind }, t('Another key…'));
  const note = el('span', { class: 'hub-note', 'data-role': 'picker-note' });
  const warning = el('p', { class: 'hub-warning', 'data-role': 'picker-warning' });

  let capture = null;

  const free = () =>
    Promise.resolve()
      .then(() => ctx.flow.pauseKeys(0))
      .catch((e) => ctx.log(`hub: the dictation keys could not be freed: ${errorText(e)}`));

  const stop = () => {
    if (!capture) return false;
    const { onDown, onUp, onBlur, timer } = capture;
    capture = null;
    globalThis.removeEventListener('keydown', onDown, true);
    globalThis.removeEventListener('keyup', onUp, true);
    globalThis.removeEventListener('blur', onBlur);
    clearTimeout(timer);
    button.textContent = t('Another key…');
    note.textContent = '';
    return true;
  };
  const cancel = () => {
    if (stop()) free();
  };

  const clash = (vks) => {
    const p = ctx.status.prefs;
    if (kind === 'dictation') return overlaps(vks, list(p.freeKeys)) ? t('This is already the hands-free key: pick another one.') : null;
    return overlaps(vks, dictationVks(p)) ? t('This is already the key you hold to dictate: pick another one.') : null;
  };

  const accept = (vks) => {
    stop();
    free();
    ctx.setPrefs((p) => {
      if (kind === 'dictation') p.customKeys = vks;
      else p.freeKeys = vks;
    });
    ctx.redraw();
  };

  const begin = async () => {
    warning.textContent = '';
    try {
      await ctx.flow.pauseKeys(PAUSE_SECONDS);
    } catch (e) {
      ctx.log(`hub: the dictation keys could not be paused: ${errorText(e)}`);
      warning.textContent = t('Nubix could not get ready to record the key. Try again.');
      return;
    }
    if (scope.left) {
      free();
      return;
    }
    const combo = [];
    const names = new Map();
    const held = new Set();
    const swallow = (event) => {
      event.preventDefault();
      event.stopPropagation();
    };
    const onDown = (event) => {
      swallow(event);
      if (event.key === 'Escape') {
        cancel();
        return;
      }
      const vk = dictationKeyCode(event);
      held.add(vk);
      if (combo.includes(vk)) return;
      combo.push(vk);
      const named = dictationVkName(vk);
      names.set(vk, named.startsWith('#') && event.key?.length === 1 ? event.key.toUpperCase() : named);
      button.textContent = combo.map((k) => names.get(k)).join(' + ');
    };
    const onUp = (event) => {
      swallow(event);
      held.delete(dictationKeyCode(event));
      if (held.size > 0 || combo.length === 0) return;
      const vks = [...combo];
      combo.length = 0;
      const problem = dictationComboProblem(vks) ?? clash(vks);
      if (problem) {
        warning.textContent = problem;
        button.textContent = t('Press the key, or the keys together…');
        return;
      }
      accept(vks);
    };
    const onBlur = () => cancel();
    capture = { onDown, onUp, onBlur, timer: setTimeout(cancel, CAPTURE_MS) };
    globalThis.addEventListener('keydown', onDown, true);
    globalThis.addEventListener('keyup', onUp, true);
    globalThis.addEventListener('blur', onBlur);
    button.textContent = t('Press the key, or the keys together…');
    note.textContent = t('Esc cancels.');
  };

  button.addEventListener('click', () => {
    if (capture) cancel();
    else begin();
  });
  scope.onLeave(cancel);
  return el('div', { class: 'hub-key-picker', 'data-picker': kind }, el('div', { class: 'hub-inline' }, select, button, note), warning);
}
