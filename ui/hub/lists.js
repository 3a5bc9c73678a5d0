// The dictation's word pages: statistics, dictionary and replacements, snippets, and the clean-up
// styles per application. Each page reads its list once and sends the whole list on every change.

import { el, t } from '../load.js';
import { emptyState } from './decor.js';
import { hint, newItemId, pageScope } from './pagekit.js';
import { formatCount, formatNumber, hubButton, hubCard, hubLabel, hubRow, hubSelect, hubSwitch, segmented } from './ui.js';

const list = (value) => (Array.isArray(value) ? value : []);
const sameText = (a, b) => String(a).trim().toLowerCase() === String(b).trim().toLowerCase();
const field = (placeholder, attributes = {}) => el('input', { class: 'hub-field', type: 'text', placeholder, ...attributes });
const onEnter = (input, fn) =>
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') fn();
  });

// ---------------------------------------------------------------------------
// Dictionary

/** Words after adding one: unchanged when blank or already listed, ignoring case. */
export function addWord(words, word) {
  const text = String(word ?? '').trim();
  if (!text || words.some((w) => sameText(w, text))) return words;
  return [...words, text];
}

/** Replacements after adding one: both sides needed; the same heard text is replaced. */
export function addReplacement(replacements, from, to, id = newItemId()) {
  const heard = String(from ?? '').trim();
  const written = String(to ?? '').trim();
  if (!heard || !written) return replacements;
  const i = replacements.findIndex((r) => sameText(r.from, heard));
  if (i < 0) return [...replacements, { id, from: heard, to: written }];
  const next = [...replacements];
  next[i] = { ...next[i], from: heard, to: written };
  return next;
}

export async function dictionaryPage(page, ctx) {
  pageScope(ctx);
  const read = await ctx.flow.words();
  let words = list(read?.words).map(String);
  let replacements = list(read?.replacements);
  const send = () => ctx.flow.setWords({ words, replacements });

  const wordInput = field(t('Add a word, e.g. Supabase'), { 'data-field': 'word' });
  const chips = el('div', { class: 'hub-chips' });
  const rows = el('div', { class: 'hub-rows' });
  const heard = field(t('Heard, e.g. cloud code'), { 'data-field': 'heard' });
  const written = field(t('Written, e.g. Claude Code'), { 'data-field': 'written' });

  const drawWords = () => {
    if (!words.length) {
      chips.replaceChildren(el('p', { class: 'hub-empty-text' }, t('No word yet. Add the names, brands and jargon Nubix gets wrong.')));
      return;
    }
    chips.replaceChildren(
      ...words.map((word) =>
        el('span', { class: 'hub-chip', 'data-word': word }, word, el('button', { class: 'hub-chip-x', type: 'button', title: t('Delete'), 'aria-label': t('Delete'), onclick: () => {
          words = words.filter((w) => w !== word);
          send();
          drawWords();
        } }, '×')),
      ),
    );
  };
  const drawRows = () => {
    rows.replaceChildren(
      ...replacements.map((r) =>
        el('div', { class: 'hub-list-row', 'data-id': r.id }, el('span', { class: 'hub-heard' }, r.from), el('span', { class: 'hub-arrow' }, '→'), el('span', { class: 'hub-written' }, r.to),
          hubButton(t('Delete'), () => {
            replacements = replacements.filter((x) => x !== r);
            send();
            drawRows();
          }, 'danger', true)),
      ),
    );
  };
  const add = () => {
    const next = addWord(words, wordInput.value);
    wordInput.value = '';
    if (next === words) return;
    words = next;
    send();
    drawWords();
  };
  const addPair = () => {
    const next = addReplacement(replacements, heard.value, written.value);
    if (next === replacements) return;
    replacements = next;
    heard.value = '';
    written.value = '';
    send();
    drawRows();
  };
  onEnter(wordInput, add);
  onEnter(written, addPair);
  drawWords();
  drawRows();
  page.append(
    ctx.hero('dictionary', t('Dictionary'), t('Names and words Nubix must always spell right.')),
    hubCard(el('div', { class: 'hub-inline' }, wordInput, hubButton(t('Add'), add, 'accent')), chips),
    hubLabel(t('Replacements')),
    hubCard(
      hint(t('When Nubix hears the words on the left, it writes the ones on the right.')),
      el('div', { class: 'hub-inline' }, heard, el('span', { class: 'hub-arrow' }, '→'), written, hubButton(t('Add'), addPair, 'accent')),
      rows,
    ),
  );
}

// ---------------------------------------------------------------------------
// Snippets

export async function snippetsPage(page, ctx) {
  pageScope(ctx);
  let snippets = list(await ctx.flow.snippets());
  let editing = null;
  const send = () => ctx.flow.setSnippets(snippets);
  const title = el('h3', { class: 'hub-card-title' });
  const trigger = field(t('What you say, e.g. my signature'), { 'data-field': 'trigger', class: 'hub-field hub-field-trigger' });
  const text = el('textarea', { class: 'hub-field hub-textarea', placeholder: t('The text Nubix pastes'), 'data-field': 'text', rows: '4' });
  const buttons = el('div', { class: 'hub-inline' });
  const rows = el('div', { class: 'hub-rows' });

  const drawEditor = () => {
    title.textContent = editing ? t('Edit the snippet') : t('New snippet');
    buttons.replaceChildren(...[editing ? hubButton(t('Cancel'), () => edit(null), 'plain') : null, hubButton(t('Save'), save, 'accent')].filter(Boolean));
  };
  const edit = (snippet) => {
    editing = snippet;
    trigger.value = snippet?.trigger ?? '';
    text.value = snippet?.text ?? '';
    drawEditor();
  };
  function save() {
    const said = trigger.value.trim();
    if (!said || !text.value.trim()) return;
    if (editing) snippets = snippets.map((s) => (s.id === editing.id ? { ...s, trigger: said, text: text.value } : s));
    else snippets = [...snippets, { id: newItemId(), trigger: said, text: text.value }];
    send();
    edit(null);
    drawRows();
  }
  const drawRows = () => {
    if (!snippets.length) {
      rows.replaceChildren(emptyState(t('No snippet yet. Your booking link, your signature, your address: say a few words, get the whole text.')));
      return;
    }
    rows.replaceChildren(
      ...snippets.map((s) =>
        el('div', { class: 'hub-list-row', 'data-id': s.id },
          el('div', { class: 'hub-row-text' }, el('div', { class: 'hub-row-title' }, `« ${s.trigger} »`), el('div', { class: 'hub-row-detail hub-snippet-text' }, s.text)),
          hubButton(t('Edit'), () => edit(s), 'plain', true),
          hubButton(t('Delete'), () => {
            snippets = snippets.filter((x) => x.id !== s.id);
            if (editing?.id === s.id) edit(null);
            send();
            drawRows();
          }, 'danger', true)),
      ),
    );
  };
  drawEditor();
  drawRows();
  page.append(
    ctx.hero('snippets', t('Snippets'), t('Say the trigger while dictating: Nubix pastes the whole text in its place.')),
    hubCard(title, hubRow(t('You say'), null, trigger), text, buttons),
    rows,
  );
}

// ---------------------------------------------------------------------------
// Styles

export const styleChoices = () => [
  ['verbatim', t('As said')],
  ['natural', t('Natural')],
  ['polished', t('Polished')],
];

export async function stylesPage(page, ctx) {
  pageScope(ctx);
  const prefs = ctx.status.prefs;
  let styles = list(await ctx.flow.styles());
  const send = () => ctx.flow.setStyles(styles);
  const rows = el('div', { class: `hub-rows${prefs.cleanup ? '' : ' dimmed'}`, 'data-list': 'styles' });
  const adder = el('select', { class: 'hub-select', 'data-field': 'add-app' });

  const fillAdder = (apps) => {
    const listed = new Set(styles.map((s) => s.id));
    const free = list(apps).filter((a) => a && !listed.has(a.id));
    adder.replaceChildren(el('option', { value: '' }, `+ ${t('Add an app')}`), ...(free.length ? free.map((a) => el('option', { value: a.id }, a.name)) : [el('option', { value: '', disabled: true }, t('No other open app'))]));
    adder.value = '';
    adder.apps = free;
  };
  adder.addEventListener('focus', async () => fillAdder(await ctx.flow.runningApps()));
  adder.addEventListener('change', () => {
    const app = (adder.apps ?? []).find((a) => a.id === adder.value);
    if (!app) return;
    styles = [...styles, { id: app.id, name: app.name, style: ctx.status.prefs.defaultStyle ?? 'natural' }];
    send();
    drawRows();
    fillAdder(adder.apps.filter((a) => a.id !== app.id));
  });
  const drawRows = () => {
    rows.replaceChildren(
      ...styles.map((s) =>
        hubRow(s.name, null,
          hubSelect(styleChoices(), s.style, (style) => {
            styles = styles.map((x) => (x.id === s.id ? { ...x, style } : x));
            send();
          }),
          hubButton(t('Delete'), () => {
            styles = styles.filter((x) => x.id !== s.id);
            send();
            drawRows();
          }, 'danger', true)),
      ),
    );
    for (const [i, row] of [...rows.children].entries()) row.dataset.id = styles[i].id;
  };
  fillAdder(await ctx.flow.runningApps());
  drawRows();
  page.append(
    ctx.hero('styles', t('Styles'), t('Claude cleans up what you say, in the style of the app you write in.')),
    hubCard(
      hubRow(t('Clean up with Claude'), t('Removes the “um”, the repeats and the corrections you made while speaking, and fixes the punctuation.'), hubSwitch(prefs.cleanup, (on) => {
        ctx.setPrefs((p) => {
          p.cleanup = on;
        });
        rows.classList.toggle('dimmed', !on);
      })),
      ctx.status.hasClaudeKey ? null : hint(t('The clean-up uses your Claude key. Add it in Dodad → Chat.')),
      hubRow(t('Other apps'), null, hubSelect(styleChoices(), prefs.defaultStyle ?? 'natural', (style) => ctx.setPrefs((p) => {
        p.defaultStyle = style;
      }))),
      hint(t('With the clean-up on, the text (never your voice) goes to Anthropic with your Claude key. Off, everything stays on this computer.')),
    ),
    hubLabel(t('Style per app')),
    hubCard(adder, rows),
  );
}

// ---------------------------------------------------------------------------
// Statistics

/** "{0} h {1}" from an hour on (two-digit minutes), else "{0} min". */
export function timeSaved(minutes) {
  const total = Math.max(0, Math.round(Number(minutes) || 0));
  if (total < 60) return t('{0} min', { 0: total });
  return t('{0} h {1}', { 0: Math.floor(total / 60), 1: String(total % 60).padStart(2, '0') });
}

const dayId = (d) => `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
const normalDayId = (text) => String(text).split('-').map((p) => String(Number(p))).join('-');

/** The last `count` days up to today: {day (of the month), words, height (percent)}. */
export function dailyBars(daily, count, now = Date.now()) {
  const words = new Map();
  for (const pair of list(daily)) {
    const [date, n] = Array.isArray(pair) ? pair : [pair?.date, pair?.words];
    words.set(normalDayId(date), Number(n) || 0);
  }
  const days = [];
  for (let i = count - 1; i >= 0; i -= 1) {
    const d = new Date(now);
    d.setHours(12, 0, 0, 0);
    d.setDate(d.getDate() - i);
    days.push({ day: d.getDate(), words: words.get(dayId(d)) ?? 0 });
  }
  const most = Math.max(0, ...days.map((d) => d.words));
  return days.map((d) => ({ ...d, height: most > 0 && d.words > 0 ? Math.max(3, (d.words / most) * 100) : 0 }));
}

/** The 8 applications with the most words: {name, words, share (whole percent), width}. */
export function topApps(apps) {
  const entries = Object.entries(apps && typeof apps === 'object' ? apps : {}).map(([name, n]) => [name, Number(n) || 0]).filter(([, n]) => n > 0);
  const total = entries.reduce((sum, [, n]) => sum + n, 0);
  return entries
    .sort((a, b) => b[1] - a[1])
    .slice(0, 8)
    .map(([name, words]) => {
      const share = Math.round((words / total) * 100);
      return { name, words, share, width: Math.max(2, share) };
    });
}

export async function insightsPage(page, ctx) {
  pageScope(ctx);
  const stats = (await ctx.flow.stats()) ?? {};
  const body = el('div', { class: 'hub-insights' });
  const draw = (period) => {
    const p = stats[period] ?? {};
    const bars = dailyBars(stats.daily, period === 'week' ? 7 : 30);
    const apps = topApps(stats.apps);
    const figure = (label, value, detail) => el('div', { class: 'hub-figure' }, el('div', { class: 'hub-figure-label' }, label), el('div', { class: 'hub-figure-value' }, value), detail ? el('div', { class: 'hub-row-detail' }, detail) : null);
    body.replaceChildren(
      el('div', { class: 'hub-figures' },
        figure(t('Words dictated'), formatCount(Number(p.words) || 0)),
        figure(t('Time saved'), timeSaved(p.minutesSaved), t('vs typing at 45 words/min')),
        figure(t('Speed'), formatNumber(Number(p.wordsPerMinute) || 0), t('words/min')),
        figure(t('Dictations'), formatNumber(Number(p.dictations) || 0)),
      ),
      hubLabel(t('Words per day')),
      hubCard(
        el('div', { class: 'hub-bars', 'data-days': bars.length }, ...bars.map((b) => el('div', { class: 'hub-bar', title: String(b.words) }, el('div', { class: 'hub-bar-fill', style: `height:${b.height}%` })))),
        el('div', { class: 'hub-bars-axis' }, ...bars.map((b, i) => el('span', {}, period === 'week' || i % 5 === 0 || i === bars.length - 1 ? String(b.day) : ''))),
      ),
      hubLabel(t('Where you dictate')),
      hubCard(
        apps.length
          ? el('div', { class: 'hub-apps' }, ...apps.map((a) => el('div', { class: 'hub-app-share', 'data-app': a.name }, el('span', { class: 'hub-app-name' }, a.name), el('div', { class: 'hub-app-bar' }, el('div', { class: 'hub-app-fill', style: `width:${a.width}%` })), el('span', { class: 'hub-note' }, `${a.share} %`))))
          : el('p', { class: 'hub-empty-text' }, t('Dictate in an app and it shows here.')),
      ),
      el('p', { class: 'hub-footer' }, t('Counted on this computer, never sent anywhere.')),
    );
  };
  draw('month');
  page.append(
    ctx.hero('insights', t('Statistics'), null, [segmented([['week', t('Week')], ['month', t('Month')], ['all', t('All')]], 'month', draw)]),
    body,
  );
}
