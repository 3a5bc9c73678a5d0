// Keys inside the open island: the Ctrl commands of islandKeyAction and Escape. A mapped key is
// consumed before the views see it; any key counts as the user's interaction.

import { islandKeyAction, nthId, stepIndex } from '../shortcuts.js';
import { viewSpec } from './views.js';
import { cyclePill } from './reactions.js';

const inTextField = (target) =>
  target instanceof Element && Boolean(target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]'));

function focusPill(island, id) {
  const { store, sounds, controller } = island;
  if (id === null || id === undefined || !store.task(id)) return;
  store.setFocus(id);
  store.cardSelection = null;
  sounds.play('blip');
  controller.setView('overview');
}

export function runKeyAction(island, action) {
  const { store, controller, bridge, sounds, hooks } = island;
  switch (action.action) {
    case 'cycle':
      focusPill(island, cyclePill(island, action.delta));
      break;
    case 'pill':
      focusPill(
        island,
        nthId(
          store.tasks.map((task) => task.id),
          action.index,
        ),
      );
      break;
    case 'list':
      if (store.view === 'overview' && store.cardItemCount > 0) {
        store.cardSelection = stepIndex(store.cardSelection, action.delta, store.cardItemCount);
        store.notify();
      }
      break;
    case 'openSelection':
      if (store.cardSelection !== null && store.cardSelection !== undefined) controller.viewCommand('openSelection');
      break;
    case 'diff':
      controller.viewCommand('diff');
      break;
    case 'newChat':
      if (hooks.chatBusy?.()) break;
      store.chatHistory = [];
      store.droppedFile = null;
      store.promptContext = null;
      bridge.chatReset();
      sounds.play('blip');
      controller.setView('prompt');
      break;
    case 'settings':
      bridge.openSettingsWindow();
      break;
    case 'pin':
      if (!store.pendingApproval) controller.setPinned(!store.isPinned);
      break;
    default:
      break;
  }
}

export function onIslandKey(island, event) {
  const { store, controller, machine } = island;
  machine.userInteracted();
  if (store.mode !== 'expanded') return;
  if (event.key === 'Escape') {
    if (viewSpec(store.view)?.escape?.(island)) return;
    if (inTextField(event.target)) return;
    if (store.pendingApproval) controller.foldApproval();
    else if (!machine.pinned) controller.collapse();
    return;
  }
  const action = islandKeyAction(event, { inTextField: inTextField(event.target), view: store.view });
  if (!action) return;
  event.preventDefault();
  event.stopPropagation();
  runKeyAction(island, action);
}

export function listenIslandKeys(island) {
  globalThis.addEventListener('keydown', (event) => onIslandKey(island, event), true);
}
