// The island page's start-up. Every step that talks to the native side does so in a fixed order:
// fit_zoom, the first set_island_rect, boot, set_system_languages, then reposition.
// `ready` resolves to the page's island context once the greeting has been launched, or to null
// without a root element.
//
// The island context, handed to install(island) of sessions.js, cards.js, diffs.js and status.js
// and to handleHook(payload, island) for every "hook" event:
//   store       the UiStore (change it, then store.notify(); the page redraws on the next frame)
//   machine     the IslandStateMachine (pinned, state, forceHome/forcePetit/forceHidden, ...)
//   controller  the IslandController: alert(view), expand(view), setView(view), collapse(),
//               foldApproval(), closeApproval(), reveal(), revealSilently(), notice(text),
//               clearNotice(), setPinned(on), takeKeyboard(), viewCommand(action, detail)
//   sounds      the page's SoundPlayer (play(name), fadeOut(name, seconds))
//   bridge      CommandBridge of engine.js (also as `commands`); log(text) writes through log_line
//   hooks       optional callbacks the controller calls (questionSize, workRows, uploadRunning,
//               emote, checkRecap, ... see controller.js); views register with views.js

import { CommandBridge, insideShell, listenEvent, soundPlayer } from '../engine.js';
import { loadAndSetLanguage, onLanguageChange, pickLanguage, systemLanguages } from '../load.js';
import { uiStore } from '../shortcuts.js';
import { install as installCards } from './cards.js';
import { install as installChat } from './chat.js';
import { IslandController } from './controller.js';
import { install as installDesktop } from './desktop.js';
import { install as installDiffs } from './diffs.js';
import { listenIslandKeys } from './keys.js';
import { install as installMedia } from './media.js';
import { install as installMascot } from './mascot.js';
import { install as installOverview } from './overview.js';
import { install as installPhoneMirror } from './phone-mirror.js';
import { install as installPlan } from './plan.js';
import { install as installRecap } from './recap.js';
import { IslandPointer } from './pointer.js';
import { listenShellEvents } from './reactions.js';
import { handleHook, install as installSessions } from './sessions.js';
import { IslandStateMachine } from './state-machine.js';
import { install as installAccounts } from './accounts.js';
import { install as installWork } from './work.js';
import { install as installStatus } from './status.js';
import { install as installUpdate } from './update.js';
import { install as installUpload } from './upload.js';
import { install as installVoice } from './voice.js';
import { install as installWardrobe } from './wardrobe.js';

const ZOOM_WAIT_TRIES = 20;
const ZOOM_WAIT_MS = 25;
const WHATS_NEW_AFTER_MS = 8000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function fitZoomAtStart(bridge) {
  const before = globalThis.devicePixelRatio;
  const changed = await bridge.fitZoom(before || 1);
  if (changed !== true) return;
  for (let i = 0; i < ZOOM_WAIT_TRIES && globalThis.devicePixelRatio === before; i += 1) await sleep(ZOOM_WAIT_MS);
}

export async function start({ root = globalThis.document?.getElementById('root'), store = uiStore, sounds = soundPlayer, bridge = CommandBridge } = {}) {
  if (!root) return null;
  // 2. The web view's zoom matches the window's scale before anything is measured.
  await fitZoomAtStart(bridge);
  // 3. The controller; its first geometry report goes out here.
  const machine = new IslandStateMachine();
  const controller = new IslandController({ root, store, machine, sounds, bridge });
  const island = controller.island;
  const pointer = new IslandPointer(controller);
  island.pointer = pointer;
  pointer.wire();
  // 4. The native side's settings.
  const boot = await bridge.boot();
  if (boot?.settings && typeof boot.settings === 'object') store.settings = { ...store.settings, ...boot.settings };
  if (Number.isFinite(boot?.screen?.height)) controller.screenHeight = boot.screen.height;
  // 5. Language.
  onLanguageChange(() => store.notify());
  await loadAndSetLanguage(pickLanguage(store.settings.language, systemLanguages()));
  bridge.setSystemLanguages(systemLanguages());
  // 6. Settings, pills, pointer source.
  controller.applySettings();
  store.loadIntegrationTasks();
  if (!insideShell || boot?.cursorPoll === false) pointer.followPageEvents();
  // 7. The desktop pet's side.
  Promise.resolve(bridge.desktopInfo()).then((info) => island.hooks.desktopInfo?.(info));
  // 8. Window handshakes, then the native side places the window.
  listenEvent('cursor', (p) => p && pointer.onCursor(p.x, p.y));
  listenEvent('island-drag-side', (side) => pointer.onDragSide(side));
  listenEvent('island-landing', (landing) => pointer.onLanding(landing));
  listenEvent('island-offset', (offset) => pointer.onOffset(offset));
  bridge.reposition();
  // 9. Tray, screen, sounds, settings, shortcuts; the page never zooms.
  listenShellEvents(island);
  // 10. Sessions and the views of the other island modules; the in-island keys.
  installSessions(island);
  installCards(island);
  installDiffs(island);
  installStatus(island);
  installOverview(island);
  installPlan(island);
  installAccounts(island);
  installWork(island);
  installMedia(island);
  installMascot(island);
  installWardrobe(island);
  installRecap(island);
  installChat(island);
  installVoice(island);
  installPhoneMirror(island);
  installUpdate(island);
  installUpload(island);
  installDesktop(island);
  listenEvent('hook', (payload) => handleHook(payload, island));
  listenIslandKeys(island);
  // 11. Spotify's state when it is one of the pills.
  if ((store.settings.activeIntegrations ?? []).includes('integration_spotify')) {
    Promise.resolve(bridge.spotifyRefresh()).then((state) => island.hooks.spotifyState?.(state));
  }
  // 12. After the greeting: the weekly recap, then the what's-new tour (also 8 s after start).
  controller.hooks.greetingDone = () => {
    island.hooks.checkRecap?.();
    island.hooks.whatsNew?.();
  };
  controller.hooks.wake = () => island.hooks.checkRecap?.();
  listenEvent('recap-check', () => island.hooks.checkRecap?.());
  setTimeout(() => island.hooks.whatsNew?.(), WHATS_NEW_AFTER_MS);
  // 13. The greeting.
  controller.launch();
  // 1. The sounds load once the greeting's first frame is drawn: making the audio output and
  // reading the sounds would hold that frame back. What the greeting asked for meanwhile (its own
  // sound, the opening one) plays as soon as they are in.
  globalThis.requestAnimationFrame(() => setTimeout(() => sounds.preload(), 0));
  // 14. A plain browser lets audio start only after a click.
  if (!insideShell) globalThis.document.addEventListener('click', () => sounds.resume(), { once: true });
  return island;
}

export const ready = start();
