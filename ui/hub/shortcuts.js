// The Shortcuts page: the global shortcuts with their switches, status tags and key caps (a click
// records new keys while the global ones are suspended), and the island's own Ctrl keys.

import { el, t } from '../load.js';
import { captureKeys, displayAccelerator, duplicateShortcuts, globalShortcuts, islandKeys, shortcutBinding } from '../shortcuts-chat.js';
import { hint, pageScope } from './pagekit.js';
import { hubButton, hubCard, hubLabel, hubSwitch, keycap } from './ui.js';

/** The status tag of an enabled shortcut, or '' for none. */
export function shortcutTag(action, twice) {
  if (twice) return t('Used twice');
  switch (action?.status) {
    case 'inUse': return t('In use by another app');
    case 'duplicate': return t('Used twice');
    case 'invalid': return t('Not a valid shortcut');
    case 'typesCharacter': return t('Types “{char}”', { char: action.typed ?? '' });
    case 'unsupported': return t('Not available');
    case 'refused': return t('Not set by your desktop');
    case 'active': return action.trigger ? t('Desktop: {keys}', { keys: action.trigger }) : '';
    default: return '';
  }
}

const NOT_WORKING = new Set(['inUse', 'invalid', 'typesCharacter', 'unsupported', 'refused']);

export async function renderShortcuts(box, ctx, data) {
  const scope = pageScope(ctx);
  const { bridge } = ctx;
  let status = data.shortcuts ?? null;
  let recording = null;
  let message = '';
  const list = el('div', { class: 'hub-shortcuts' });
  const notes = el('div', { class: 'hub-shortcut-notes' });

  const bindings = () => ctx.settings.shortcuts ?? {};
  const save = (id, binding) => {
    ctx.settings = { ...ctx.settings, shortcuts: { ...bindings(), [id]: binding } };
    return ctx.save();
  };
  const stop = () => {
    if (!recording) return;
    recording = null;
    globalThis.removeEventListener('keydown', onKey, true);
    globalThis.removeEventListener('blur', stop);
    bridge.shortcutsSuspend(false);
    draw();
  };
  function onKey(event) {
    event.preventDefault();
    event.stopPropagation();
    const entry = globalShortcuts.find((e) => e.id === recording);
    if (!entry) return stop();
    const outcome = captureKeys(event);
    const binding = shortcutBinding(entry, bindings());
    switch (outcome.kind) {
      case 'pending':
        return undefined;
      case 'keys':
        message = '';
        save(entry.id, { keys: outcome.keys, enabled: true });
        return stop();
      case 'clear':
        message = '';
        save(entry.id, { keys: '', enabled: binding.enabled });
        return stop();
      case 'typesCharacter':
        message = t("{keys} types “{char}” on your keyboard, so it can't be a shortcut. Pick another key.", { keys: displayAccelerator(outcome.keys), char: outcome.typed });
        return stop();
      case 'needsModifier':
        message = t('Hold Ctrl, Alt or the Windows key with it.');
        return draw();
      case 'unsupported':
        message = t("That key can't be used in a shortcut.");
        return draw();
      default:
        message = '';
        return stop();
    }
  }
  const record = (id) => {
    if (recording) stop();
    recording = id;
    message = '';
    bridge.shortcutsSuspend(true);
    globalThis.addEventListener('keydown', onKey, true);
    globalThis.addEventListener('blur', stop);
    draw();
  };
  scope.onLeave(stop);

  function draw() {
    const shown = globalShortcuts.filter((e) => e.registered);
    const pairs = shown.map((e) => [e.id, shortcutBinding(e, bindings())]).filter(([, b]) => b.enabled && b.keys).map(([id, b]) => [id, b.keys]);
    const twice = duplicateShortcuts(pairs);
    const actions = new Map((status?.actions ?? []).map((a) => [a.id, a]));
    list.replaceChildren(...shown.map((entry) => {
      const binding = shortcutBinding(entry, bindings());
      // A shortcut the desktop did not give Nubix does nothing: its switch shows off while the tag
      // says why, and turning it on asks for it again.
      const working = binding.enabled && !NOT_WORKING.has(actions.get(entry.id)?.status);
      const on = hubSwitch(working, (value) => {
        save(entry.id, { keys: binding.keys, enabled: binding.enabled && !working ? true : value });
        draw();
      });
      const tag = binding.enabled ? shortcutTag(actions.get(entry.id), twice.has(entry.id)) : '';
      const cap = el('button', { class: `hub-keycap-button${recording === entry.id ? ' recording' : ''}`, type: 'button', 'data-shortcut': entry.id, onclick: () => record(entry.id) },
        recording === entry.id ? t('Press keys…') : binding.keys ? displayAccelerator(binding.keys) : t('None'));
      cap.disabled = !binding.enabled;
      return el('div', { class: 'hub-row', 'data-row': entry.id }, on, el('div', { class: 'hub-row-text' }, entry.description), tag ? el('span', { class: 'hub-tag', 'data-role': 'tag' }, tag) : null, cap);
    }));
    const lines = [];
    if (message) lines.push(el('p', { class: 'hub-warning', 'data-role': 'shortcut-message' }, message));
    if (status && (status.portal || status.blocked)) {
      if (status.blocked === 'nodisplay') lines.push(hint(t('No display server was found, so global shortcuts are off.')));
      else {
        if (status.blocked) lines.push(hint(t("Your Wayland desktop doesn't let apps listen for keys outside their own windows. Add the shortcuts in your system's keyboard settings instead, with these commands:")));
        else {
          lines.push(hint(status.portal === 'pending' ? t('Asking your desktop to register the shortcuts. It may show its own window to confirm them.') : t('These shortcuts are registered with your desktop. It may ask you to confirm them or to pick other keys; when it says which keys it uses, they show next to each shortcut.')));
          lines.push(hint(t("If one doesn't work, you can also add it in your system's keyboard settings with these commands:")));
        }
        if (status.command) lines.push(el('pre', { class: 'hub-diff' }, ...shown.map((e) => el('div', {}, `${status.command} ${e.id}`))));
      }
    }
    notes.replaceChildren(...lines);
  }

  scope.listen('shortcuts-status', (next) => {
    if (!next || typeof next !== 'object') return;
    status = next;
    if (!recording) draw();
  });
  scope.listen('settings-changed', (record) => {
    if (!record || typeof record !== 'object' || recording) return;
    ctx.settings = { ...ctx.settings, ...record };
    draw();
  });
  draw();
  box.append(
    hubLabel(t('Shortcuts')),
    hint(t('Work from any app. Click a shortcut to change it, then press the new keys — Esc cancels, Backspace removes it.')),
    hubLabel(t('From anywhere')),
    hubCard(list, notes, hubButton(t('Reset to defaults'), () => {
      stop();
      ctx.settings = { ...ctx.settings, shortcuts: {} };
      ctx.save();
      draw();
    }, 'plain', true)),
    hubLabel(t('In the open island')),
    hubCard(...islandKeys.map((k) => el('div', { class: 'hub-row' }, el('div', { class: 'hub-row-text' }, k.description), keycap(k.keys)))),
  );
}
