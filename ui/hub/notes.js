// The Notetaker page: the recorded calls by day, the record/stop button, and the selected call's
// detail (title, speakers, live lines, transcript, summary, key points and to-dos).

import { el, formatDuration, paletteColour, t } from '../load.js';
import { emptyState } from './decor.js';
import { recordButton, shownKey } from './home.js';
import { askInline, clockTime, dayKey, longDateTime, modelControl, pageScope, shortDay } from './pagekit.js';
import { hubButton, hubCard, hubLabel, segmented } from './ui.js';

const COPIED_SHOWN_MS = 1500;

const list = (value) => (Array.isArray(value) ? value : []);
const secondsOf = (ms) => Math.floor(ms / 1000);

/** The note shown: the selected one when it still exists, else the recording one, else the newest. */
export function pickNote(state, selected) {
  const notes = list(state?.notes);
  if (selected && notes.some((n) => n.id === selected)) return selected;
  if (state?.recording && notes.some((n) => n.id === state.recording)) return state.recording;
  const newest = [...notes].sort((a, b) => (b.start ?? 0) - (a.start ?? 0))[0];
  return newest?.id ?? null;
}

/** A note's length in whole minutes, at least 1; a running note counts to now. */
export function noteMinutes(note, now = Date.now()) {
  const end = note.status === 'recording' || !note.end ? now : note.end;
  return Math.max(1, Math.floor((end - (note.start ?? end)) / 60000));
}

/** What the body of a note shows: "live", "writing", "failed", "silent" or "done". */
export function noteBody(note, working) {
  const lines = list(note.lines);
  if (note.status === 'recording') return 'live';
  if (note.status === 'failed') return 'failed';
  if ((note.status === 'processing' || working) && lines.length === 0) return 'writing';
  if (lines.length === 0) return 'silent';
  return 'done';
}

const minuteSecond = (seconds) => {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
};

function speakerOf(note, id) {
  const record = list(note.speakers).find((s) => s.id === id);
  if (record) return { name: record.name, colour: paletteColour(record.color) };
  if (id === 'me') return { name: t('Me'), colour: paletteColour(0) };
  return { name: t('Others'), colour: paletteColour(1) };
}

/** A text that turns into a field when clicked: Enter or leaving commits, Escape cancels. */
function editable(text, className, commit, placeholder) {
  const shown = el('button', { class: `hub-editable ${className}`, type: 'button' }, text);
  shown.addEventListener('click', () => {
    const input = el('input', { class: `hub-field ${className}`, type: 'text', value: text, placeholder });
    let done = false;
    const finish = (save) => {
      if (done) return;
      done = true;
      const value = input.value.trim();
      input.replaceWith(shown);
      if (save && value && value !== text) {
        shown.textContent = value;
        commit(value);
      }
    };
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') finish(true);
      else if (event.key === 'Escape') finish(false);
    });
    input.addEventListener('blur', () => finish(true));
    shown.replaceWith(input);
    input.focus();
    input.select();
  });
  return shown;
}

export async function notesPage(page, ctx) {
  const scope = pageScope(ctx);
  const { flow } = ctx;
  const status = ctx.status;
  let state = (await flow.notes()) ?? {};
  let selected = pickNote(state, null);
  let tab = 'summary';

  const failure = el('p', { class: 'hub-error', 'data-role': 'record-error' });
  const listColumn = el('div', { class: 'hub-notes-list' });
  const detail = el('div', { class: 'hub-note-detail' });
  const select = (id) => {
    selected = id;
    draw();
  };

  const stopButton = () => {
    const note = list(state.notes).find((n) => n.id === state.recording);
    const elapsed = el('span', { 'data-role': 'elapsed' }, formatDuration(secondsOf(Date.now() - (note?.start ?? Date.now()))));
    return el('button', { class: 'hub-button hub-button-stop', type: 'button', 'data-role': 'stop', onclick: () => flow.stopNote() }, '■ ', t('Stop'), ' · ', elapsed);
  };

  const drawList = () => {
    const notes = [...list(state.notes)].sort((a, b) => (b.start ?? 0) - (a.start ?? 0));
    const working = new Set(list(state.working));
    const top = state.recording ? stopButton() : recordButton(ctx, failure, async (id) => {
      state = (await flow.notes()) ?? state;
      selected = pickNote(state, typeof id === 'string' ? id : null);
      draw();
    });
    const groups = [];
    for (const note of notes) {
      const day = dayKey(note.start);
      if (groups.at(-1)?.day !== day) groups.push({ day, title: day === dayKey(Date.now()) ? t('Today') : shortDay(note.start), notes: [] });
      groups.at(-1).notes.push(note);
    }
    const state_ = (note) => {
      if (note.status === 'recording') return el('span', { class: 'hub-note' }, el('span', { class: 'hub-red-dot' }), t('Recording…'));
      if (note.status === 'processing' || working.has(note.id)) return el('span', { class: 'hub-note' }, t('writing…'));
      if (note.status === 'failed') return el('span', { class: 'hub-note hub-failed' }, t('failed'));
      return el('span', { class: 'hub-note' }, `${clockTime(note.start)} · ${t('{0} min', { 0: noteMinutes(note) })}`);
    };
    listColumn.replaceChildren(
      top,
      failure,
      notes.length
        ? el('div', {}, ...groups.map((g) => el('div', { class: 'hub-day' }, hubLabel(g.title), ...g.notes.map((note) =>
            el('button', { class: `hub-note-item${note.id === selected ? ' on' : ''}`, type: 'button', 'data-id': note.id, onclick: () => select(note.id) }, el('span', { class: 'hub-row-title' }, note.title || t('Call')), state_(note)),
          ))))
        : emptyState(t('Your calls will show here. Click Record a call when one starts.')),
      el('p', { class: 'hub-hint' }, t('Everything stays on this computer. Tell the people in the call that you are recording.')),
    );
  };

  const drawSummary = (note, working) => {
    const points = list(note.keyPoints);
    const todos = list(note.todos);
    if (!note.summary && !points.length && !todos.length) {
      if (working) return el('p', { class: 'hub-empty-text' }, t('Writing the summary…'));
      return el('div', {}, el('p', { class: 'hub-empty-text' }, t('No summary yet.')), hubButton(t('Write the summary'), () => flow.summarize(note.id), 'accent', true));
    }
    return el('div', { class: 'hub-summary' },
      note.summary ? el('p', {}, note.summary) : null,
      points.length ? el('div', {}, hubLabel(t('Key points')), el('ul', {}, ...points.map((p) => el('li', {}, String(p))))) : null,
      todos.length ? el('div', {}, hubLabel(t('To do')), ...todos.map((todo) => {
        const box = el('input', { type: 'checkbox', 'data-todo': todo.id });
        box.checked = Boolean(todo.done);
        box.addEventListener('change', () => flow.toggleTodo(note.id, todo.id));
        const meta = [todo.owner, todo.due].filter(Boolean).join(' · ');
        return el('label', { class: `hub-todo${todo.done ? ' done' : ''}` }, box, el('span', {}, el('span', { class: 'hub-todo-text' }, todo.text), meta ? el('span', { class: 'hub-row-detail' }, meta) : null));
      })) : null,
      working ? el('p', { class: 'hub-note' }, t('Writing the summary…')) : hubButton(t('Write the summary again'), () => flow.summarize(note.id), 'plain', true),
    );
  };

  const drawLines = (note) =>
    el('div', { class: 'hub-transcript' }, ...list(note.lines).map((line) => {
      const who = speakerOf(note, line.speaker);
      return el('div', { class: 'hub-line' }, el('span', { class: 'hub-note' }, minuteSecond(line.start)), el('span', { class: 'hub-speaker', style: `color:${who.colour}` }, who.name), el('span', {}, line.text));
    }));

  const drawDetail = () => {
    const note = list(state.notes).find((n) => n.id === selected);
    if (!note) {
      detail.replaceChildren();
      return;
    }
    const working = list(state.working).includes(note.id);
    const actions = el('div', { class: 'hub-inline', 'data-role': 'note-actions' });
    const drawActions = () => {
      const copied = el('span', { class: 'hub-note' });
      actions.replaceChildren(...[
        note.status === 'ready' ? hubButton(t('Copy as Markdown'), async () => {
          const text = await flow.markdown(note.id);
          if (typeof text !== 'string') return;
          await flow.copy(text);
          copied.textContent = t('Copied');
          setTimeout(() => {
            copied.textContent = '';
          }, COPIED_SHOWN_MS);
        }, 'plain', true) : null,
        note.status === 'ready' ? hubButton(t('Export as Markdown…'), () => flow.exportNote(note.id).catch(() => undefined), 'plain', true) : null,
        copied,
        note.status !== 'recording' ? hubButton(t('Delete'), () => askInline(actions, t('Delete this call and its notes?'), t('Delete'), () => flow.deleteNote(note.id), drawActions), 'danger', true) : null,
      ].filter(Boolean));
    };
    drawActions();
    const speakers = el('div', { class: 'hub-chips' }, ...list(note.speakers).map((s) =>
      el('span', { class: 'hub-chip hub-speaker-chip', 'data-speaker': s.id },
        el('span', { class: 'hub-initial', style: `background:${paletteColour(s.color)}` }, String(s.name ?? '?').slice(0, 1).toUpperCase()),
        editable(s.name ?? '', 'hub-speaker-name', (name) => flow.renameSpeaker(note.id, s.id, name), t('Name'))),
    ));
    let body;
    const kind = noteBody(note, working);
    if (kind === 'live') body = el('div', {}, hubLabel(t('Live')), list(note.lines).length ? drawLines(note) : el('p', { class: 'hub-empty-text' }, t('The words show up here as people speak.')));
    else if (kind === 'writing') body = emptyState(t('Nubix is writing the transcript, person by person…'), 'working', '#3B9EFF');
    else if (kind === 'failed') body = el('div', {}, el('p', { class: 'hub-error' }, t('The transcript could not be written.')), note.error ? el('p', { class: 'hub-row-detail' }, note.error) : null, hubButton(t('Retry'), () => flow.retryNote(note.id), 'accent', true));
    else if (kind === 'silent') body = el('p', { class: 'hub-empty-text' }, t('Nobody was heard in this recording.'));
    else {
      const content = el('div', {});
      const show = (which) => {
        tab = which;
        content.replaceChildren(which === 'summary' ? drawSummary(note, working) : drawLines(note));
      };
      show(tab);
      body = el('div', {}, segmented([['summary', t('Summary')], ['transcript', t('Transcript')]], tab, show), content);
    }
    detail.replaceChildren(
      hubCard(
        editable(note.title || t('Call'), 'hub-note-title', (title) => flow.renameNote(note.id, title), t('Call')),
        el('p', { class: 'hub-row-detail' }, [longDateTime(note.start), note.app].filter(Boolean).join(' · ')),
        actions,
        speakers,
      ),
      hubCard(body),
    );
  };

  const draw = () => {
    drawList();
    drawDetail();
  };

  scope.listen('notes-changed', async () => {
    state = (await flow.notes()) ?? state;
    selected = pickNote(state, selected);
    draw();
  });
  scope.every(1000, () => {
    if (!state.recording) return;
    const note = list(state.notes).find((n) => n.id === state.recording);
    const shown = listColumn.querySelector('[data-role="elapsed"]');
    if (note && shown) shown.textContent = formatDuration(secondsOf(Date.now() - note.start));
  });
  draw();

  const modelReady = status.models?.parakeet?.state === 'ready';
  page.append(
    ...[
    ctx.hero('notes', t('Notetaker'), t('Your calls transcribed person by person, with a summary and the to-dos. No bot in the meeting.'), [], true),
    modelReady
      ? null
      : hubCard(
          el('h3', { class: 'hub-card-title' }, t('One download, then offline')),
          el('p', { class: 'hub-row-detail' }, t('Nubix writes your calls on this computer with Parakeet, and tells the voices apart with a second small model. Both are downloaded once (about {0} MB), then everything works offline.', { 0: status.models?.downloadMb ?? 700 })),
          modelControl(ctx, scope, 'notes'),
        ),
    el('div', { class: 'hub-columns' }, el('div', { class: 'hub-column-side' }, listColumn), el('div', { class: 'hub-column-main' }, detail)),
    ].filter(Boolean),
  );
}
