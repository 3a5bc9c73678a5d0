// The wardrobe view: one button per outfit, drawn by the renderer's outfit preview for today's
// season. Hovering previews an outfit on the mascot; clicking chooses it (saved as mochiOutfit).

import { drawOutfitThumbnail } from '../engine.js';
import { currentLanguage, el } from '../load.js';
import { SeasonCache, normalizeOutfit, outfitLabels, outfits, resolveOutfit, wardrobeTexts, wardrobeTitle } from '../shortcuts.js';

const BUTTON = 28;

export function install(island) {
  const { store, sounds, bridge, hooks } = island;
  const season = new SeasonCache();
  const buttons = new Map(); // outfit -> {button, canvas}
  let hovered = null;
  let note = null;
  let title = null;
  let drawnKey = { season: null, language: null, dpr: null };

  const chosen = () => normalizeOutfit(store.settings.mochiOutfit ?? 'auto');

  function drawPreviews(onlyAuto) {
    const dpr = Math.min(2, globalThis.devicePixelRatio || 1);
    const size = Math.round(BUTTON * dpr);
    const seasonOutfit = season.get();
    for (const [outfit, { canvas }] of buttons) {
      if (onlyAuto && outfit !== 'auto') continue;
      if (canvas.width !== size) {
        canvas.width = size;
        canvas.height = size;
      }
      const ctx = canvas.getContext('2d');
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      drawOutfitThumbnail(ctx, size, outfit, seasonOutfit, String(wardrobeTexts.badge));
    }
  }

  function refresh() {
    if (!note) return;
    title.textContent = String(wardrobeTexts.title);
    note.textContent = wardrobeTitle(hovered, chosen());
    for (const [outfit, { button }] of buttons) {
      button.classList.toggle('on', outfit === chosen());
      button.title = String(outfitLabels[outfit]);
    }
    const key = { season: season.get(), language: currentLanguage(), dpr: globalThis.devicePixelRatio || 1 };
    if (key.language !== drawnKey.language || key.dpr !== drawnKey.dpr) drawPreviews(false);
    else if (key.season !== drawnKey.season) drawPreviews(true);
    drawnKey = key;
  }

  function preview(outfit) {
    hovered = outfit;
    store.wardrobePreview = outfit ? resolveOutfit(outfit) : null;
    store.notify();
  }

  function choose(outfit) {
    if (outfit === chosen()) return;
    store.settings.mochiOutfit = outfit;
    bridge.saveSettings(store.settings);
    sounds.play('pop');
    hooks.emote?.('proud');
    store.notify();
  }

  import('./views.js').then(({ registerView }) =>
    registerView('wardrobe', {
      mount(element) {
        title = el('div', { class: 'title' });
        note = el('div', { class: 'wardrobe-note' });
        const grid = el('div', { class: 'wardrobe-grid' });
        for (const outfit of outfits) {
          const canvas = el('canvas', { width: BUTTON, height: BUTTON });
          const button = el('button', { class: 'wardrobe-item', 'data-outfit': outfit, 'aria-label': String(outfitLabels[outfit]) }, canvas);
          button.addEventListener('mouseenter', () => preview(outfit));
          button.addEventListener('mouseleave', () => preview(null));
          button.addEventListener('click', () => choose(outfit));
          buttons.set(outfit, { button, canvas });
          grid.append(button);
        }
        element.replaceChildren(el('div', { class: 'card wardrobe' }, el('div', { class: 'stack' }, title, note), grid));
        drawnKey = { season: null, language: null, dpr: null };
      },
      render() {
        refresh();
      },
      leave() {
        hovered = null;
        store.wardrobePreview = null;
      },
    }),
  );
}
