// What the dictation and meeting-note pages share: a page scope that ends its subscriptions and
// timers when the hub leaves the page, the speech-model control, ids for new list items, dates.
//
//   pageScope(ctx) -> scope   set as the page's onLeave at once (before any await)
//     scope.listen(event, fn), scope.every(ms, fn), scope.onLeave(fn), scope.left
//   modelControl(ctx, scope, page) -> element   follows "speech-models"; shows `page` again once
//     the model becomes ready
//   newItemId()   the current time in hex, "-", and six random hex digits

import { listenEvent } from '../engine.js';
import { currentLanguage, el, markText, t } from '../load.js';
import { hubButton } from './ui.js';

export function pageScope(ctx) {
  const stops = [];
  const scope = {
    left: false,
    listen(event, fn) {
      if (scope.left) return;
      const off = listenEvent(event, (payload) => {
        if (!scope.left) fn(payload);
      });
      stops.push(() => Promise.resolve(off).then((stop) => (typeof stop === 'function' ? stop() : undefined)));
    },
    every(ms, fn) {
      if (scope.left) return;
      const timer = setInterval(fn, ms);
      stops.push(() => clearInterval(timer));
    },
    onLeave(fn) {
      if (scope.left) fn();
      else stops.push(fn);
    },
    leave() {
      if (scope.left) return;
      scope.left = true;
      for (const stop of stops.splice(0)) {
        try {
          stop();
        } catch (e) {
          console.error('[hub] leaving a page', e);
        }
      }
    },
  };
  ctx.onLeave = () => scope.leave();
  return scope;
}

export function newItemId(random = Math.random) {
  const tail = Math.floor(random() * 0x1000000).toString(16).padStart(6, '0');
  return `${Date.now().toString(16)}-${tail}`;
}

const ERROR_SHOWN = 90;

// The page whose model row is the model's home: a failed download shows there, and on the page
// where it was started; other pages that merely offer the model offer it again.
const MODEL_HOME = 'dictation';
let downloadStartedOn = null;

const DOWNLOAD_ADVICE = {
  network: markText('Could not reach the download server. Check the internet connection, then retry.'),
  disk: markText('Could not save the model on this computer. Free some disk space, then retry.'),
  other: markText('The download did not finish. Retry in a moment.'),
};

/** What a failed download means to the user and what to do, from the transfer's or the disk's own error. */
export function downloadAdvice(error) {
  const text = String(error ?? '');
  let kind = 'other';
  if (/resolve|connect|timed? ?out|network|unreachable|ssl|tls|certificate|reset by peer|recv failure|send failure|proxy/i.test(text)) kind = 'network';
  else if (/space|permission|denied|read-only|quota/i.test(text)) kind = 'disk';
  return t(DOWNLOAD_ADVICE[kind]);
}

/** The speech model's control: download, progress, error and retry, installed and removal. */
export function modelControl(ctx, scope, page) {
  const box = el('div', { class: 'hub-model', 'data-model': '' });
  let confirming = false;
  let last = ctx.status?.models?.parakeet?.state ?? 'missing';
  const download = () => {
    downloadStartedOn = page;
    ctx.flow.download();
  };
  const draw = (model) => {
    let state = model?.state ?? 'missing';
    if (state === 'failed' && page !== downloadStartedOn && page !== MODEL_HOME) state = 'missing';
    box.dataset.model = state;
    if (state === 'downloading') {
      const percent = Math.max(0, Math.min(100, Math.round((Number(model.fraction) || 0) * 100)));
      box.replaceChildren(
        el('div', { class: 'hub-progress' }, el('div', { class: 'hub-progress-bar', style: `width:${percent}%` })),
        el('span', { class: 'hub-note' }, `${percent}%`),
      );
      return;
    }
    if (state === 'failed') {
      const text = String(model.error ?? '');
      const cut = text.length > ERROR_SHOWN ? `${text.slice(0, ERROR_SHOWN - 1)}…` : text;
      box.replaceChildren(
        el('div', { class: 'hub-model-failure' }, el('span', { class: 'hub-model-advice' }, downloadAdvice(text)), el('span', { class: 'hub-model-error', title: text, dir: 'auto' }, cut)),
        hubButton(t('Retry'), download, 'plain', true),
      );
      return;
    }
    if (state === 'ready') {
      if (confirming) {
        box.replaceChildren(
          hubButton(t('Remove the models'), () => {
            confirming = false;
            ctx.flow.removeModels();
          }, 'danger', true),
          hubButton(t('Cancel'), () => {
            confirming = false;
            draw(model);
          }, 'plain', true),
        );
        return;
      }
      const installed = el('button', { class: 'hub-model-installed', type: 'button', title: t('Remove the models') }, '✓ ', t('Installed'));
      installed.addEventListener('click', () => {
        confirming = true;
        draw(model);
      });
      box.replaceChildren(installed);
      return;
    }
    box.replaceChildren(hubButton(t('Download'), download, 'accent', true));
  };
  draw(ctx.status?.models?.parakeet);
  scope.listen('speech-models', (models) => {
    const model = models?.parakeet;
    const state = model?.state ?? 'missing';
    const becameReady = state === 'ready' && last !== 'ready';
    last = state;
    if (becameReady) {
      ctx.navigate(page);
      return;
    }
    draw(model);
  });
  return box;
}

const two = (n) => String(n).padStart(2, '0');

/** The local day of a time in ms, as a comparable key. */
export function dayKey(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export const clockTime = (ms) => {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
};

function dateText(ms, options) {
  try {
    return new Intl.DateTimeFormat(currentLanguage(), options).format(new Date(ms));
  } catch {
    return new Intl.DateTimeFormat('en', options).format(new Date(ms));
  }
}

/** "Today", "Yesterday", or the long weekday, day and month. */
export function dayTitle(ms, now = Date.now()) {
  const key = dayKey(ms);
  if (key === dayKey(now)) return t('Today');
  const yesterday = new Date(now);
  yesterday.setDate(yesterday.getDate() - 1);
  if (key === dayKey(yesterday.getTime())) return t('Yesterday');
  return dateText(ms, { weekday: 'long', day: 'numeric', month: 'long' });
}

export const shortDay = (ms) => dateText(ms, { day: 'numeric', month: 'long' });
export const longDateTime = (ms) => dateText(ms, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric', hour: '2-digit', minute: '2-digit' });

/** A question with a confirming and a cancelling button, drawn in place of `anchor`'s content. */
export function askInline(box, question, yes, onYes, restore) {
  box.replaceChildren(
    el('span', { class: 'hub-question' }, question),
    hubButton(yes, () => {
      restore();
      onYes();
    }, 'danger', true),
    hubButton(t('Cancel'), restore, 'plain', true),
  );
}

export const hint = (text) => el('p', { class: 'hub-hint' }, text);
export const errorText = (e) => String(e?.message ?? e ?? '').replace(/^Error: /, '');
