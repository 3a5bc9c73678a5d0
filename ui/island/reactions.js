// The page's answers to the window shell: tray items, global shortcuts, screen and resolution
// changes, reloaded custom sounds and changed settings. Also keeps the page from zooming.

import { listenEvent } from '../engine.js';
import { loadAndSetLanguage, pickLanguage, systemLanguages } from '../load.js';
import { cycleId } from '../shortcuts.js';

const CLAUDE_DESKTOP_PILL = 'agent_claude-desktop';

/** Changes the store's pause and tells the native side, only when the value changes. */
export function setPause(island, paused) {
  const { store, bridge } = island;
  if (store.paused === paused) return;
  store.paused = paused;
  bridge.setPaused(paused);
  store.notify();
}

export const endPause = (island) => setPause(island, false);

export function onTray(island, id) {
  const { controller, store, hooks } = island;
  if (id !== 'pause') endPause(island);
  switch (id) {
    case 'recap':
      hooks.showRecap?.();
      break;
    case 'wardrobe':
      controller.alert('wardrobe');
      break;
    case 'update':
      hooks.showUpdate?.();
      break;
    case 'pause': {
      const paused = !store.paused;
      setPause(island, paused);
      if (paused) island.machine.forceHidden();
      else controller.reveal();
      break;
    }
    default:
      break;
  }
}

function focusPill(island, id) {
  const { store, sounds, controller } = island;
  if (id === null || id === undefined) return;
  store.setFocus(id);
  store.cardSelection = null;
  sounds.play('blip');
  controller.alert('overview');
}

/** Plays a pill cycle without opening anything (in-island keys use setView instead of alert). */
export function cyclePill(island, delta) {
  const { store } = island;
  return cycleId(
    store.tasks.map((task) => task.id),
    store.focusTask?.id ?? null,
    delta,
  );
}

function refuse(island) {
  island.hooks.emote?.('annoyed');
  island.sounds.play('error');
}

export function onShortcut(island, action) {
  const { controller, store, sounds, bridge, hooks } = island;
  switch (action) {
    case 'toggleIsland':
      if (store.mode === 'expanded') controller.collapse();
      else {
        endPause(island);
        controller.alert(store.defaultView);
        controller.takeKeyboard();
      }
      break;
    case 'openChat':
      endPause(island);
      controller.alert('prompt');
      break;
    case 'goToAlert': {
      const request = store.pendingApproval;
      if (request) {
        endPause(island);
        if (store.task(request.pillId)) store.setFocus(request.pillId);
        controller.alert(request.questions ? 'question' : 'approval');
        controller.takeKeyboard();
        break;
      }
      const asking = store.tasks.find((task) => task.state === 'question');
      if (asking) {
        endPause(island);
        store.setFocus(asking.id);
        controller.alert('question');
        controller.takeKeyboard();
        break;
      }
      refuse(island);
      break;
    }
    case 'jumpToTerminal': {
      const task = store.focusTask;
      if (task) {
        if (task.id === CLAUDE_DESKTOP_PILL) bridge.openClaudeDesktop();
        else bridge.openSession(task.sessionId ?? null, task.sessionCwd ?? null);
      }
      if (store.mode === 'expanded') controller.collapse();
      break;
    }
    case 'nextPill':
    case 'prevPill':
      endPause(island);
      focusPill(island, cyclePill(island, action === 'nextPill' ? 1 : -1));
      break;
    case 'muteToggle': {
      const on = controller.toggleSound();
      if (on) sounds.play('tick');
      hooks.emote?.(on ? 'happy' : 'annoyed');
      break;
    }
    case 'desktopToggle':
      if (!hooks.desktopToggle) refuse(island);
      else hooks.desktopToggle();
      break;
    default:
      break;
  }
}

export async function onSettingsChanged(island, payload) {
  const { store, controller } = island;
  if (!payload || typeof payload !== 'object') return;
  const mainBefore = store.mainPillId;
  store.settings = { ...store.settings, ...payload };
  await loadAndSetLanguage(pickLanguage(store.settings.language, systemLanguages()));
  controller.applySettings();
  store.loadIntegrationTasks();
  const main = store.mainPillId;
  if (main !== mainBefore && store.task(main)) store.setFocus(main);
  island.hooks.integrationsChanged?.();
}

async function fitZoom(island) {
  return island.bridge.fitZoom(globalThis.devicePixelRatio || 1);
}

function watchResolution(island) {
  const query = globalThis.matchMedia?.(`(resolution: ${globalThis.devicePixelRatio || 1}dppx)`);
  if (!query) return;
  const changed = () => {
    query.removeEventListener('change', changed);
    fitZoom(island);
    island.controller.loop.ensureRunning();
    watchResolution(island);
  };
  query.addEventListener('change', changed);
}

/** The page never zooms: Ctrl + wheel and Ctrl with +, -, = or 0 are swallowed. */
export function swallowZoom() {
  globalThis.addEventListener('wheel', (event) => event.ctrlKey && event.preventDefault(), { passive: false });
  globalThis.addEventListener(
    'keydown',
    (event) => {
      if (event.ctrlKey && ['+', '-', '=', '0'].includes(event.key)) event.preventDefault();
    },
    true,
  );
}

export function listenShellEvents(island) {
  const { controller, sounds } = island;
  listenEvent('tray', (id) => onTray(island, id));
  listenEvent('screen-changed', async () => {
    await fitZoom(island);
    await island.bridge.reposition();
    controller.loop.ensureRunning();
  });
  watchResolution(island);
  listenEvent('sounds-changed', async () => {
    await sounds.reload();
    sounds.play('pop');
  });
  listenEvent('settings-changed', (payload) => onSettingsChanged(island, payload));
  listenEvent('shortcut', (action) => onShortcut(island, action));
  listenEvent('open-wardrobe', () => {
    endPause(island);
    controller.wardrobeAnywhere();
  });
  swallowZoom();
}
