// The island's side of the desktop pet: asks the native side whether there is a pet, runs the
// DesktopPetController with a port over the island, keeps the pet page told of the mascot's state
// and outfit, answers the pet page's messages, and lets the user pull the mascot out of the island
// onto the desktop (pointer.js notices the pull). While the pet is away (`store.mochiOnDesktop`) the
// island draws no mascot (mascot.js).

import { emitTo, listenEvent } from '../engine.js';
import { DesktopPetController, alertActive, petEvents } from '../desktop-logic.js';
import { resolveOutfit } from '../shortcuts.js';

const PET = 'mochi';
const UPLOAD_VIEWS = new Set(['upload', 'uploading', 'choose']);
const DANCING_STATES = new Set(['idle', 'working', 'thinking', 'searching', 'finished']);

/** What the pet page is told: the island's mascot as it should look on the desktop. */
export function petSnapshot(store) {
  const settings = store.settings ?? {};
  const state = store.effectiveState;
  return {
    state,
    outfit: store.wardrobePreview || resolveOutfit(settings.mochiOutfit ?? 'auto'),
    soundEnabled: settings.soundEnabled !== false,
    soundVolume: settings.soundVolume ?? 0.12,
    paused: Boolean(store.paused),
    dancing: Boolean(store.spotifyPlaying) && DANCING_STATES.has(state),
  };
}

/** The controller's port over the island context. */
export function petPort(island, { emit = emitTo } = {}) {
  const { store, bridge, sounds, controller } = island;
  return {
    flyOut: async (anywhere) => (await bridge.desktopFlyOut(anywhere)) === true,
    flyHome: async (forget) => (await bridge.desktopFlyHome(forget)) ?? true,
    setAway: (flag) => {
      store.mochiOnDesktop = Boolean(flag);
      store.notify();
    },
    emote: (emote, seconds = 1.8) => emit(PET, petEvents.emote, { emote, duration: seconds }),
    play: (name) => sounds.play(name),
    alertActive: () => alertActive(store),
    revealIsland: () => {
      if (store.mode === 'hidden') controller.reveal();
    },
    later: (action, ms) => setTimeout(action, ms),
  };
}

export function install(island, { listen = listenEvent, emit = emitTo } = {}) {
  const { store, hooks, controller, bridge } = island;
  const pet = new DesktopPetController(petPort(island, { emit }));
  island.pet = pet;
  let mode = 'off';
  let lastPushed = null;
  // The pull out of the island: the latest pointer position waits for the next animation frame.
  let carrying = false;
  let carryAt = null;
  const frame = (fn) => (globalThis.requestAnimationFrame ?? ((f) => setTimeout(f, 16)))(fn);
  const islandBusy = () =>
    store.mode === 'expanded' && (store.view === 'greeting' || UPLOAD_VIEWS.has(store.view) || hooks.uploadRunning());

  hooks.canPickUpPet = () =>
    mode !== 'off' && !carrying && !store.paused && store.mode !== 'hidden' && !store.mochiOnDesktop &&
    pet.phase === 'home' && !islandBusy();
  hooks.petPickUp = async (x, y) => {
    carrying = true;
    store.mochiOnDesktop = true;
    store.notify();
    const held = (await bridge.desktopPickUp(x, y)) === true;
    if (!held) {
      carrying = false;
      store.mochiOnDesktop = false;
      store.notify();
    }
    return held;
  };
  // Mode "poll": the native side follows the pointer and sees the release itself.
  hooks.petCarry = (x, y) => {
    if (!carrying || mode === 'poll') return;
    const waiting = carryAt !== null;
    carryAt = { x, y };
    if (waiting) return;
    frame(() => {
      const at = carryAt;
      carryAt = null;
      if (carrying && at) bridge.desktopCarry(at.x, at.y);
    });
  };
  hooks.petCarryEnd = (x, y) => {
    if (!carrying || mode === 'poll') return;
    carryAt = null;
    bridge.desktopCarryEnd(x, y);
  };

  function synchronise() {
    pet.updateAlert(alertActive(store));
    pet.updateState(store.effectiveState);
    const text = JSON.stringify(petSnapshot(store));
    if (text === lastPushed) return;
    lastPushed = text;
    emit(PET, petEvents.state, JSON.parse(text));
  }

  hooks.desktopInfo = (info) => {
    if (!info || typeof info.mode !== 'string' || info.mode === 'off') return;
    mode = info.mode;
    island.petMode = mode;
    pet.enabled = info.onDesktop === true;
    listen(petEvents.ready, () => {
      lastPushed = null;
      synchronise();
    });
    listen(petEvents.home, () => pet.flyHome());
    listen(petEvents.wardrobe, () => controller.wardrobeAnywhere());
    listen(petEvents.dizzy, () => hooks.handleDizzy?.());
    listen(petEvents.dropped, (drop) => {
      if (drop?.from === 'island') {
        carrying = false;
        if (drop.home) {
          store.mochiOnDesktop = false;
          store.notify();
        } else pet.installed();
      } else if (drop?.home) pet.flyHome();
    });
    store.subscribe(synchronise);
    hooks.desktopToggle = () => {
      if (carrying) return;
      const away = Boolean(store.mochiOnDesktop);
      if (islandBusy() && !away) return;
      pet.flyOutOrHome();
    };
    synchronise();
  };

  const leftGreeting = hooks.leftGreeting;
  hooks.leftGreeting = () => {
    leftGreeting();
    if (mode !== 'off') pet.launchFlyIfNeeded();
  };
  return pet;
}
