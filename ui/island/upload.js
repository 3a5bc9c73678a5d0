// Dropping a file on the island: the drop zone while files are dragged over, and after the drop the
// sequence on the upload layer (swallow, chew, progress bar, choice) while the native side copies the
// file into the inbox; then the choice to ask the chat about it. Also the plain drop view ("Drop").

import { watchFileDrops } from '../engine.js';
import { el, markText, t } from '../load.js';

export const TIMES = Object.freeze({ entry: 1.55, drop: 1.95, chewEnd: 2.88, shrinkEnd: 3.23, barIn: 3.0, progressStart: 3.25 });
const NOTE_MS = 2400;
const LAYER = { width: 640, height: 176 };
const BAR = { from: 46, to: 520, y: 118 };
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

const clamp01 = (x) => Math.min(1, Math.max(0, x));
const easeOut = (x) => 1 - (1 - x) ** 2;
const easeIn = (x) => x * x;
const easeInOut = (x) => (x < 0.5 ? 2 * x * x : 1 - (-2 * x + 2) ** 2 / 2);

/** The drawn progress at fraction f of the upload time. */
export function progressCurve(f) {
  const x = clamp01(f);
  if (x < 0.4) return 0.6 * easeOut(x / 0.4);
  if (x < 0.85) return 0.6 + 0.32 * easeInOut((x - 0.4) / 0.45);
  return 0.92 + 0.08 * easeIn((x - 0.85) / 0.15);
}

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
    this.canvas = el('canvas', { class: 'upload-canvas', width: LAYER.width, height: LAYER.height });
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
  }

  stop() {
    this.active = false;
    this.dropped = null;
    this.island.controller.dom.upload.style.display = 'none';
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
    this.dropped = seconds();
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

  /** Plays the ticks and the end of the progress, moves on to `choose`; true while it runs. */
  step() {
    if (!this.active) return false;
    const { store, controller, sounds, hooks } = this.island;
    const st = this.time();
    if (this.dropped !== null) {
      const times = sequenceTimes(this.duration);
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
        // The plain choice view takes over from the layer's drawing.
        controller.setView('choose');
        this.stop();
        store.notify();
        return true;
      }
    }
    this.draw(st);
    return true;
  }

  draw(st) {
    const layer = this.island.controller.dom.upload;
    layer.style.display = 'block';
    const ctx = this.canvas.getContext('2d');
    const { store } = this.island;
    ctx.clearRect(0, 0, LAYER.width, LAYER.height);
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, LAYER.width, LAYER.height);
    ctx.fillStyle = '#0D0E10';
    ctx.beginPath();
    ctx.roundRect(10, 42, 620, 124, 20);
    ctx.fill();
    const times = sequenceTimes(this.duration);
    const progress = this.dropped === null ? 0 : clamp01((st - TIMES.progressStart) / this.duration);
    // The green wash from the card's bottom centre.
    const wash = st < TIMES.chewEnd ? 0.22 : Math.max(0, 0.5 * progressCurve(progress) * (1 - clamp01((st - times.growEnd) / 0.6)));
    if (wash > 0) {
      const g = ctx.createRadialGradient(320, 166, 0, 320, 166, 260);
      g.addColorStop(0, `rgba(52,211,153,${wash})`);
      g.addColorStop(1, 'rgba(52,211,153,0)');
      ctx.fillStyle = g;
      ctx.fillRect(10, 42, 620, 124);
    }
    // The drop zone, fading out after the chewing.
    const zone = 1 - clamp01((st - TIMES.chewEnd) / (TIMES.shrinkEnd - TIMES.chewEnd));
    if (zone > 0) {
      ctx.globalAlpha = zone;
      ctx.setLineDash([6, 5]);
      ctx.lineDashOffset = -((globalThis.performance.now() / 1000) * 20);
      ctx.lineWidth = 1.5;
      ctx.strokeStyle = store.fileDragOver || this.dropped !== null ? 'rgba(52,211,153,0.9)' : 'rgba(255,255,255,0.25)';
      ctx.beginPath();
      ctx.roundRect(22, 52, 596, 104, 16);
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.fillStyle = '#F1F2F4';
      ctx.font = '600 13px system-ui, sans-serif';
      ctx.textAlign = 'left';
      ctx.fillText(t(TEXTS.dropHere), 196, 94);
      ctx.font = '500 11px system-ui, sans-serif';
      let x = 196;
      for (const tag of TAGS) {
        const text = t(tag);
        const w = ctx.measureText(text).width + 14;
        ctx.fillStyle = 'rgba(255,255,255,0.08)';
        ctx.beginPath();
        ctx.roundRect(x, 104, w, 18, 9);
        ctx.fill();
        ctx.fillStyle = '#B8BCC4';
        ctx.fillText(text, x + 7, 117);
        x += w + 6;
      }
      ctx.globalAlpha = 1;
    }
    // The mascot: a box at its rest place, shrinking to a dot on the bar, then growing at the choice.
    const shrink = clamp01((st - TIMES.chewEnd) / (TIMES.shrinkEnd - TIMES.chewEnd));
    const grow = clamp01((st - times.growStart) / (times.growEnd - times.growStart));
    let mx = 140 + (BAR.from - 140) * shrink;
    let my = 104 + (BAR.y - 104) * shrink;
    let size = 62 + (14 - 62) * shrink;
    if (this.dropped !== null && st >= TIMES.progressStart) {
      mx = BAR.from + (BAR.to - BAR.from) * progressCurve(progress);
      my = BAR.y - (this.finished ? 8 * Math.sin(Math.PI * clamp01((st - times.progressEnd) / 0.25)) : 0);
      size = 14;
    }
    if (grow > 0) {
      mx = BAR.to + (60 - BAR.to) * grow;
      my = BAR.y + (101 - BAR.y) * grow;
      size = 14 + (62 - 14) * grow;
    }
    // The bar, sliding in from 3.0 and fading as the mascot grows back.
    if (this.dropped !== null && st >= TIMES.barIn) {
      const reveal = clamp01((st - TIMES.barIn) / (TIMES.progressStart - TIMES.barIn));
      ctx.globalAlpha = 1 - grow;
      ctx.fillStyle = 'rgba(255,255,255,0.1)';
      ctx.beginPath();
      ctx.roundRect(BAR.from, BAR.y - 3, (BAR.to - BAR.from) * reveal, 6, 3);
      ctx.fill();
      const flash = this.finished ? 1 - clamp01((st - times.progressEnd) / 0.4) : 0;
      ctx.fillStyle = flash > 0 ? `rgb(${31 + (110 - 31) * flash},${168 + (231 - 168) * flash},${122 + (183 - 122) * flash})` : '#1FA87A';
      ctx.beginPath();
      ctx.roundRect(BAR.from, BAR.y - 3, Math.max(0, mx - BAR.from), 6, 3);
      ctx.fill();
      ctx.font = '500 12px system-ui, sans-serif';
      ctx.fillStyle = '#E4E6EA';
      ctx.textAlign = 'left';
      const label = t(TEXTS.uploading, { name: store.droppedFile?.name ?? '' });
      ctx.fillText(label.length > 60 ? `${label.slice(0, 59)}…` : label, BAR.from, BAR.y - 14);
      ctx.textAlign = 'right';
      if (this.finished) {
        ctx.fillStyle = '#34D399';
        ctx.beginPath();
        ctx.arc(BAR.to + 40, BAR.y, 9, 0, Math.PI * 2);
        ctx.fill();
        ctx.strokeStyle = '#0D0E10';
        ctx.lineWidth = 2;
        ctx.beginPath();
        ctx.moveTo(BAR.to + 35, BAR.y);
        ctx.lineTo(BAR.to + 39, BAR.y + 4);
        ctx.lineTo(BAR.to + 45, BAR.y - 4);
        ctx.stroke();
      } else {
        ctx.fillText(`${Math.round(progressCurve(progress) * 100)} %`, BAR.to + 50, BAR.y + 4);
      }
      ctx.globalAlpha = 1;
    }
    ctx.fillStyle = '#D9DCE1';
    ctx.beginPath();
    ctx.roundRect(mx - size / 2, my - size / 2, size, size * (size > 20 ? 0.86 : 1), size * 0.32);
    ctx.fill();
    if (size > 20) {
      ctx.fillStyle = '#0B0C0E';
      for (const dx of [-0.17, 0.17]) ctx.fillRect(mx + dx * size - 2.5, my - size * 0.12, 5, size * 0.16);
    }
    // The choice fading in.
    const choice = clamp01((st - times.choiceIn) / (times.growEnd - times.choiceIn));
    if (this.dropped !== null && choice > 0) {
      ctx.globalAlpha = choice;
      ctx.textAlign = 'left';
      ctx.fillStyle = '#F1F2F4';
      ctx.font = '600 13px system-ui, sans-serif';
      ctx.fillText(t(TEXTS.ready, { name: store.droppedFile?.name ?? '' }), 114, 80);
      ctx.fillStyle = '#8E939C';
      ctx.font = '400 12px system-ui, sans-serif';
      ctx.fillText(t(TEXTS.what), 114, 98);
      ctx.globalAlpha = 1;
    }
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
  island.hooks.stopUpload = () => sequence.stop();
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
