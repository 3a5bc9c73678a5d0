// The dictation home page: greeting, the card that gets dictation going, the searchable history
// grouped by day, and the totals.

import { dictationKeyId, el, t } from '../load.js';
import { glowCard } from './decor.js';
import { clockTime, dayKey, dayTitle, errorText, modelControl, pageScope } from './pagekit.js';
import { dictationKeyName, formatCount, formatNumber, hubButton, hubCard, hubLabel, hubRow, hubSwitch } from './ui.js';

const HISTORY_SHOWN = 300;

/** The dictation key's name as the pages show it. */
export function shownKey(status) {
  if (status?.keys === 'wayland') return 'Ctrl+Alt+V';
  return dictationKeyName(dictationKeyId(status?.prefs ?? {}), status?.platform);
}

/** The record button of the dictation and notes pages: starts a note, or shows why it could not. */
export function recordButton(ctx, failure, then) {
  return el('button', {
    class: 'hub-button hub-button-record',
    type: 'button',
    onclick: async () => {
      failure.textContent = '';
      try {
        const id = await ctx.flow.startNote();
        then(id);
      } catch (e) {
        failure.textContent = errorText(e);
      }
    },
  }, el('span', { class: 'hub-red-dot' }), t('Record a call'));
}

/** Entries to show: none while the history is off, else the matches of the search, newest first. */
export function shownEntries(entries, keepDays, search) {
  if (keepDays === 0) return [];
  const needle = String(search ?? '').trim().toLowerCase();
  const matching = needle ? entries.filter((e) => String(e.text ?? '').toLowerCase().includes(needle)) : entries;
  return matching.slice(0, HISTORY_SHOWN);
}

export async function dictationPage(page, ctx) {
  const scope = pageScope(ctx);
  const { flow } = ctx;
  const status = ctx.status;
  const prefs = status.prefs;
  const key = shownKey(status);
  const [history, stats] = await Promise.all([flow.history(), flow.stats()]);
  let entries = Array.isArray(history) ? [...history].sort((a, b) => (b.date ?? 0) - (a.date ?? 0)) : [];
  let totals = stats ?? {};

  const failure = el('p', { class: 'hub-error', 'data-role': 'record-error' });
  const name = typeof status.userName === 'string' && status.userName.trim() ? status.userName.trim() : '';
  const head = ctx.hero('dictation', name ? t('Hello {0}', { 0: name }) : t('Hello'), t("Hold {0} anywhere, speak, let go: it's pasted.", { 0: key }), [recordButton(ctx, failure, () => ctx.navigate('notes'))]);

  const ready = prefs.enabled && status.models?.parakeet?.state === 'ready';
  const start = ready
    ? null
    : glowCard('#FB923C',
        el('h3', { class: 'hub-card-title' }, t('Dictate anywhere on your computer')),
        el('p', { class: 'hub-row-detail' }, t('Hold {0} in any app, speak, let go: your words are pasted where you type.', { 0: key })),
        hubRow(t('Turn on dictation'), null, hubSwitch(prefs.enabled, (on) => {
          ctx.setPrefs((p) => {
            p.enabled = on;
          });
          ctx.redraw();
        })),
        hubRow(t('Parakeet, on your computer'), t('The most accurate, offline, 25 languages. Downloaded once (about {0} MB).', { 0: status.models?.downloadMb ?? 700 }), modelControl(ctx, scope, 'dictation')),
      );

  // History
  const search = el('input', { class: 'hub-field', type: 'search', placeholder: t('Search dictations'), 'data-field': 'search' });
  const list = el('div', { class: 'hub-history', 'data-list': 'history' });
  const drawHistory = () => {
    const shown = shownEntries(entries, prefs.keepDays, search.value);
    if (prefs.keepDays === 0) {
      list.replaceChildren(el('p', { class: 'hub-empty-text' }, t('The history is off. Turn it on in Settings → Privacy.')));
      return;
    }
    if (!shown.length) {
      list.replaceChildren(el('p', { class: 'hub-empty-text' }, search.value.trim() ? t('No dictation matches.') : t('Your dictations will show here. Hold {0} in any app and speak.', { 0: key })));
      return;
    }
    const groups = [];
    for (const entry of shown) {
      const day = dayKey(entry.date);
      if (groups.at(-1)?.day !== day) groups.push({ day, title: dayTitle(entry.date), entries: [] });
      groups.at(-1).entries.push(entry);
    }
    list.replaceChildren(
      ...groups.map((g) =>
        el('div', { class: 'hub-day' }, hubLabel(g.title), hubCard(...g.entries.map((entry) =>
          el('div', { class: 'hub-entry', 'data-id': entry.id },
            el('div', { class: 'hub-entry-head' }, el('span', { class: 'hub-note' }, clockTime(entry.date)), entry.app ? el('span', { class: 'hub-tag' }, entry.app) : null),
            el('div', { class: 'hub-entry-text' }, entry.text),
            el('div', { class: 'hub-entry-actions' },
              hubButton(t('Copy'), () => flow.copy(entry.text), 'plain', true),
              hubButton(t('Delete'), () => {
                entries = entries.filter((x) => x.id !== entry.id);
                flow.deleteEntry(entry.id);
                drawHistory();
              }, 'danger', true)),
          ))),
        ),
      ),
    );
  };
  search.addEventListener('input', drawHistory);

  // Totals
  const totalsBox = el('div', { class: 'hub-totals' });
  const drawTotals = () => {
    const all = totals.all ?? {};
    const figure = (value, label) => el('div', { class: 'hub-figure' }, el('div', { class: 'hub-figure-value' }, value), el('div', { class: 'hub-figure-label' }, label));
    totalsBox.replaceChildren(
      figure(formatCount(Number(all.words) || 0), t('words dictated')),
      figure(formatNumber(Number(all.wordsPerMinute) || 0), t('words/min')),
      figure(formatNumber(Number(totals.streak) || 0), t('days in a row')),
      el('p', { class: 'hub-note' }, t('Unlimited and free')),
    );
  };

  scope.listen('flow-history', async (entry) => {
    if (!entry || typeof entry !== 'object') return;
    entries = [entry, ...entries.filter((e) => e.id !== entry.id)];
    drawHistory();
    totals = (await flow.stats()) ?? totals;
    drawTotals();
  });
  drawHistory();
  drawTotals();

  page.append(
    ...[
    head,
    failure,
    start,
    el('div', { class: 'hub-columns' },
      el('div', { class: 'hub-column-main' }, hubLabel(t('History')), search, list),
      el('div', { class: 'hub-column-side' },
        hubCard(totalsBox),
        glowCard('#3B9EFF',
          el('h3', { class: 'hub-card-title' }, t('The Notetaker')),
          el('p', { class: 'hub-row-detail' }, t('Your calls transcribed person by person, with a summary and the to-dos. No bot in the meeting.')),
          hubButton(t('Open the Notetaker →'), () => ctx.navigate('notes'), 'plain', true),
        )),
    ),
    ].filter(Boolean),
  );
}
