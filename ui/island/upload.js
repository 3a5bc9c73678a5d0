// Dropping a file on the island: the drop zone while files are dragged over, and after the drop the
// sequence on the upload layer (swallow, chew, progress bar, choice) while the native side copies the
// file into the inbox; then the choice to ask the chat about it. Also the plain drop view ("Drop").

import { watchFileDrops } from '../engine.js';
import { currentLanguage, el, markText, t } from '../load.js';
import { Follower, LAYER, T, choiceAlpha, drawLayer, hitArea, progressCurve } from './upload-draw.js';

export { progressCurve } from './upload-draw.js';

export const TIMES = Object.freeze({ entry: T.entry, drop: T.drop, chewEnd: T.chewEnd, shrinkEnd: T.shrinkEnd, barIn: T.barIn, progressStart: T.progressStart });
const NOTE_MS = 2400;
const TAGS = [markText('PDF'), markText('Images'), markText('Code'), markText('Docs')];

const TEXTS = {
  dropHere: markText('Drop your files here'),
  uploading: markText('Uploading {name}'),
  ready: markText('{name} is ready.'),
  what: markText('What do you want to do with it?'),
  askAbout: markText('Ask a question about it'),
  ask: markText('Ask a question'),
  cancel: markText('Cancel'),
};

/** The sequence's moments for an upload of `duration` seconds. */
export function sequenceTimes(duration) {
  const progressEnd = TIMES.progressStart + duration;
  return { progressEnd, growStart: progressEnd + 0.25, growEnd: progressEnd + 0.7, choiceIn: progressEnd + 0.4, choose: progressEnd + 1 };
}

/** A path's last component (either separator), or "file". */
export const fileName = (path) => String(path ?? '').split(/[\\/]/).filter(Boolean).pop() || 'file';

const withoutError = (text) => String(text ?? '').replace(/^Error: /, '');
const seconds = () => globalThis.performance.now() / 1000;

export class UploadSequence {
  constructor(island) {
    this.island = island;
    this.active = false;
    this.dropped = null;
    this.entry = 0;
    this.duration = 2.4;
    this.ticks = 0;
    this.finished = false;
    this.follower = new Follower();
    this.pointer = null;
    this.dropPlace = null;
    this.filePlace = null;
    this.textAlpha = 1;
    this.textRight = 0;
    this.drawnAt = null;
    this.settled = false;
    this.canvas = el('canvas', { class: 'upload-canvas', width: LAYER.width, height: LAYER.height });
    this.canvas.addEventListener('click', (event) => this.onClick(event));
    island.controller.dom.upload.append(this.canvas);
  }

  /** Sequence time in seconds. */
  time(now = seconds()) {
    if (this.dropped === null) return Math.min(TIMES.entry + (now - this.entry), TIMES.drop);
    return TIMES.drop + (now - this.dropped);
  }

  start() {
    if (this.active) return;
    this.active = true;
    this.dropped = null;
    this.entry = seconds();
    this.ticks = 0;
    this.finished = false;
    this.settled = false;
    this.dropPlace = null;
    this.filePlace = null;
    this.textAlpha = 1;
    this.drawnAt = null;
    this.follower.reset(this.entry, this.pointer);
  }

  stop() {
    this.active = false;
    this.dropped = null;
    this.settled = false;
    const layer = this.island.controller.dom.upload;
    layer.style.display = 'none';
    layer.style.pointerEvents = 'none';
  }

  /** The pointer at window point (x, y): kept in layer pixels, or null when it is far from the layer. */
  pointerAt(x, y) {
    const { drawn } = this.island.controller;
    const lx = x - (drawn.x + (drawn.width - LAYER.width) / 2);
    const ly = y - drawn.y;
    const near = lx >= -40 && lx <= LAYER.width + 40 && ly >= -40 && ly <= LAYER.height + 40;
    this.pointer = near ? { x: lx, y: ly } : null;
    this.follower.point(this.pointer);
    if (this.active && this.dropped === null) this.island.controller.loop?.ensureRunning?.();
  }

  /** A click on the layer: the choice's two hit areas, live while the choice is more than half visible. */
  onClick(event) {
    if (!this.active || this.dropped === null) return;
    const rect = this.canvas.getBoundingClientRect();
    const x = ((event.clientX - rect.left) * LAYER.width) / rect.width;
    const y = ((event.clientY - rect.top) * LAYER.height) / rect.height;
    if (choiceAlpha(this.time(), sequenceTimes(this.duration)) <= 0.5) return;
    const area = hitArea(x, y);
    if (area === 'ask') this.ask();
    else if (area === 'cancel') this.cancel();
  }

  onDrag(event) {
    const { store, controller, log, hooks } = this.island;
    if (!event || typeof event !== 'object' || store.paused) return;
    const paths = Array.isArray(event.paths) ? event.paths.filter((p) => typeof p === 'string' && p) : [];
    if (event.type !== 'over') log(`drag ${event.type} ${paths.length} file(s)`);
    if (event.type === 'enter' || event.type === 'over') {
      if (store.fileDragOver) return;
      store.fileDragOver = true;
      // Opening the panel first: leaving another view stops a sequence, never this one.
      if (store.mode !== 'expanded' || store.view !== 'upload') controller.alert('upload');
      if (!this.active || this.dropped !== null) {
        this.active = false;
        this.start();
      }
      store.notify();
    } else if (event.type === 'leave') {
      if (!store.fileDragOver) return;
      store.fileDragOver = false;
      store.notify();
    } else if (event.type === 'drop') {
      store.fileDragOver = false;
      if (paths.length === 0) {
        hooks.resetMouth();
        this.stop();
        controller.setView(store.defaultView);
        return;
      }
      this.swallow(paths[0]);
    }
  }

  swallow(path) {
    const { store, controller, bridge, sounds, hooks } = this.island;
    const name = fileName(path);
    store.droppedFile = { name, path };
    store.promptContext = { kind: 'file', name, path };
    store.chatHistory = [];
    bridge.chatReset();
    if (!this.active) this.start();
    const now = seconds();
    this.follower.advance(now);
    this.dropPlace = { x: this.follower.x, y: this.follower.y, mouth: this.follower.mouth };
    const p = this.follower.pointer;
    // Without a known pointer the file comes from just above the mascot's right.
    this.filePlace = p ? { x: p.x, y: p.y + 14 } : { x: this.dropPlace.x + 70, y: 72 };
    this.dropped = now;
    this.duration = Number(store.uploadDuration) > 0 ? Number(store.uploadDuration) : 2.4;
    this.ticks = 0;
    this.finished = false;
    sounds.play('gulp');
    sounds.play('approve');
    hooks.emote?.('happy');
    hooks.resetMouth();
    if (store.mode !== 'expanded') controller.alert('uploading');
    else controller.setView('uploading');
    Promise.resolve(bridge.ingestFile(path)).then(
      (stored) => {
        if (store.droppedFile?.path !== path || !stored) return;
        store.droppedFile = { name: stored.name ?? name, path: stored.path ?? path };
        store.promptContext = { kind: 'file', ...store.droppedFile };
        store.notify();
      },
      (error) => {
        if (store.droppedFile?.path !== path) return;
        this.stop();
        store.noteMessage = withoutError(error?.message ?? error);
        controller.setView('note');
        sounds.play('error');
        setTimeout(() => {
          if (store.view === 'note' && store.mode === 'expanded') controller.setView(store.defaultView);
        }, NOTE_MS);
      },
    );
  }

  /** Plays the ticks and the end of the progress, moves on to `choose`, draws; true while it moves. */
  step() {
    if (!this.active) return false;
    const { store, controller, sounds, hooks } = this.island;
    const st = this.time();
    const times = sequenceTimes(this.duration);
    if (this.dropped !== null) {
      const tenths = Math.min(9, Math.floor(((st - TIMES.progressStart) / this.duration) * 10));
      while (this.ticks < tenths) {
        this.ticks += 1;
        sounds.play('tick');
      }
      store.uploadProgress = progressCurve((st - TIMES.progressStart) / this.duration);
      if (!this.finished && st >= times.progressEnd) {
        this.finished = true;
        sounds.play('approve');
        hooks.emote?.('happy');
      }
      if (st >= times.choose && store.view === 'uploading') {
        controller.setView('choose');
        store.notify();
      }
    }
    // Once the wash has faded and the choice shows, the frame no longer changes.
    const settled = this.dropped !== null && st >= times.growEnd + 0.7 && store.view === 'choose';
    const shown = `${currentLanguage()}|${store.droppedFile?.name}`;
    if (settled && this.settled && shown === this.shown) return false;
    this.settled = settled;
    this.shown = shown;
    this.draw(st);
    return !settled;
  }

  /** The layer needs no more frames: the choice waits, drawn. */
  idle() {
    return this.settled;
  }

  draw(st) {
    const layer = this.island.controller.dom.upload;
    const { store } = this.island;
    const now = seconds();
    layer.style.display = 'block';
    layer.style.pointerEvents = 'auto';
    // The views underneath go in 0.22 s as the layer comes over them.
    layer.style.opacity = String(Math.min(1, Math.max(0, (now - this.entry) / 0.22)));
    const frameDt = this.drawnAt === null ? 0 : Math.max(0, now - this.drawnAt);
    this.drawnAt = now;
    if (this.dropped === null) this.follower.advance(now);
    const times = sequenceTimes(this.duration);
    const f = this.dropped === null ? 0 : (st - TIMES.progressStart) / this.duration;
    const drawnProgress = progressCurve(f);
    // The dot's speed along the bar (px/s), from the curve's slope.
    const dotSpeed = f > 0 && f < 1 ? ((progressCurve(f + 0.01) - progressCurve(f - 0.01)) / 0.02 / this.duration) * 474 : 0;
    const pointer = this.follower.pointer;
    const inZone = this.dropped !== null || (Boolean(store.fileDragOver) && (!pointer || (pointer.x >= 10 && pointer.x <= 630 && pointer.y >= 42 - 14 && pointer.y <= 166)));
    // The drop text dims while the mascot stands under it before the drop.
    const under = this.dropped === null && this.follower.x + 31 > 196 && this.follower.x - 31 < (this.textRight || 460);
    const wanted = under ? 0.25 : 1;
    this.textAlpha += (wanted - this.textAlpha) * (1 - Math.exp(-frameDt / 0.08));
    const scene = {
      now,
      dropped: this.dropped,
      times,
      follower: this.follower,
      dropPlace: this.dropPlace ?? { x: this.follower.x, y: this.follower.y, mouth: this.follower.mouth },
      filePlace: this.filePlace,
      fileShown: Boolean(store.fileDragOver),
      inZone,
      textAlpha: this.textAlpha,
      textRight: this.textRight,
      drawnProgress,
      dotSpeed,
      finished: this.finished,
    };
    const name = store.droppedFile?.name ?? '';
    const texts = {
      dropHere: t(TEXTS.dropHere),
      tags: TAGS.map((tag) => t(tag)),
      uploading: t(TEXTS.uploading, { name }),
      name,
      readyFor: (shown) => t(TEXTS.ready, { name: shown }),
      what: t(TEXTS.what),
      askAbout: t(TEXTS.askAbout),
      cancel: t(TEXTS.cancel),
    };
    drawLayer(this.canvas.getContext('2d'), st, scene, texts);
    if (scene.textRight) this.textRight = scene.textRight;
  }

  ask() {
    const { store, controller } = this.island;
    if (store.droppedFile) store.promptContext = { kind: 'file', ...store.droppedFile };
    controller.setView('prompt');
  }

  cancel() {
    const { store, controller } = this.island;
    store.droppedFile = null;
    store.promptContext = null;
    controller.setView(store.defaultView);
  }
}

function plainDropCard(store) {
  return el(
    'div',
    { class: `card drop-card${store.fileDragOver ? ' over' : ''}` },
    el('div', { class: 'drop-frame' }, el('div', { class: 'recap-title', text: t(TEXTS.dropHere) }), el('div', { class: 'recap-chips' }, ...TAGS.map((tag) => el('span', { class: 'recap-chip', text: t(tag) })))),
  );
}

function chooseCard(sequence, store) {
  return el(
    'div',
    { class: 'card washed recap-card', style: '--wash:rgba(52,211,153,0.5)' },
    el(
      'div',
      { class: 'stack recap-stack' },
      el('div', { class: 'recap-title', text: t(TEXTS.ready, { name: store.droppedFile?.name ?? '' }) }),
      el('div', { class: 'recap-detail', text: t(TEXTS.what) }),
      el(
        'div',
        { class: 'actions recap-actions' },
        el('button', { class: 'button primary', onclick: () => sequence.ask() }, t(TEXTS.ask)),
        el('button', { class: 'button secondary', onclick: () => sequence.cancel() }, t(TEXTS.cancel)),
      ),
    ),
  );
}

/** Registers the drop views, the hooks uploadRunning and stopUpload, and listens to file drags. */
export async function install(island) {
  const sequence = new UploadSequence(island);
  island.upload = sequence;
  island.hooks.uploadRunning = () => sequence.active;
  island.hooks.uploadIdle = () => sequence.idle();
  island.hooks.stopUpload = () => sequence.stop();
  island.hooks.uploadPointer = (x, y) => sequence.pointerAt(x, y);
  // While files are dragged the page gets no mouse moves; the drag's own events tell where it is.
  globalThis.document.addEventListener('dragover', (event) => sequence.pointerAt(event.clientX, event.clientY));
  watchFileDrops((event) => sequence.onDrag(event));
  const { registerView } = await import('./views.js');
  const tick = () => sequence.step();
  let shown = null;
  registerView('upload', {
    render(element) {
      const key = `upload|${island.store.fileDragOver}|${t(TEXTS.dropHere)}`;
      if (key === shown && element.firstChild) return;
      shown = key;
      element.replaceChildren(plainDropCard(island.store));
    },
    tick,
    leave: () => (shown = null),
  });
  registerView('uploading', { tick });
  let chosen = null;
  registerView('choose', {
    render(element) {
      const key = `${island.store.droppedFile?.name}|${t(TEXTS.what)}`;
      if (key === chosen && element.firstChild) return;
      chosen = key;
      element.replaceChildren(chooseCard(sequence, island.store));
    },
    tick,
    leave: () => (chosen = null),
  });
  return sequence;
}
