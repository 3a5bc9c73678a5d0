// Line diffs of the agents' file edits: what an Edit, MultiEdit or Write did to a file, as hunks
// with three lines of context, plus the ticker's diff step and the overview's diff card.
// The diff itself is pure (node tests import it); only renderDiffCard touches the DOM.

import { el, markText, t } from '../load.js';

export const DIFF_MAX_BYTES = 204_800;
export const DIFF_MAX_LINES = 4_000;
export const DIFF_MAX_PRODUCT = 1_000_000;
export const DIFF_CONTEXT = 3;

/** The step marker: a private-use character no agent text starts with. */
export const DIFF_STEP_MARK = '\uE001';

/** UTF-8 size of a text without encoding it (edits can be large and come often). */
export function utf8Size(text) {
  let size = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) size += 1;
    else if (c < 0x800) size += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        size += 4;
        i += 1;
      } else size += 3;
    } else size += 3;
  }
  return size;
}

function dropFinalEmpty(lines) {
  if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

/** CRLF becomes LF, the text splits at LF, a final empty line is dropped. */
export function splitLines(text) {
  return dropFinalEmpty(text.replace(/\r\n/g, '\n').split('\n'));
}

const rawLines = (text) => dropFinalEmpty(text.split('\n'));

/** Last path component, either separator, trailing separators ignored. */
export function baseName(path) {
  const trimmed = String(path ?? '').replace(/[\\/]+$/, '');
  const at = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return trimmed.slice(at + 1);
}

// Past the limits a line table would cost too much: count lines that appear on one side only.
function roughDiff(oldText, newText) {
  const oldLines = rawLines(oldText);
  const newLines = rawLines(newText);
  const oldSet = new Set(oldLines);
  const newSet = new Set(newLines);
  const added = newLines.filter((line) => line !== '' && !oldSet.has(line)).length;
  const removed = oldLines.filter((line) => line !== '' && !newSet.has(line)).length;
  return { added, removed, hunks: [], tooLarge: true, isNewFile: false };
}

// Matched (old index, new index) pairs of a longest common subsequence, in order.
function commonLines(a, b) {
  const n = a.length;
  const m = b.length;
  const width = m + 1;
  // Within the limits the longest subsequence is at most 4,000 lines: 16-bit cells suffice.
  const table = new Uint16Array((n + 1) * width);
  for (let i = 1; i <= n; i++) {
    const row = i * width;
    const above = row - width;
    const ai = a[i - 1];
    for (let j = 1; j <= m; j++) {
      if (ai === b[j - 1]) table[row + j] = table[above + j - 1] + 1;
      else {
        const up = table[above + j];
        const left = table[row + j - 1];
        table[row + j] = up >= left ? up : left;
      }
    }
  }
  const matches = [];
  let i = n;
  let j = m;
  while (i > 0 && j > 0) {
    if (a[i - 1] === b[j - 1]) {
      matches.push([i - 1, j - 1]);
      i -= 1;
      j -= 1;
    } else if (table[(i - 1) * width + j] >= table[i * width + j - 1]) i -= 1;
    else j -= 1;
  }
  return matches.reverse();
}

function lineList(a, b, matches) {
  const list = [];
  let o = 0;
  let nw = 0;
  const flush = (oEnd, nEnd) => {
    for (; o < oEnd; o++) list.push({ kind: 'removed', text: a[o], origLine: o + 1, newLine: -1 });
    for (; nw < nEnd; nw++) list.push({ kind: 'added', text: b[nw], origLine: -1, newLine: nw + 1 });
  };
  for (const [oi, ni] of matches) {
    flush(oi, ni);
    list.push({ kind: 'context', text: a[oi], origLine: oi + 1, newLine: ni + 1 });
    o = oi + 1;
    nw = ni + 1;
  }
  flush(a.length, b.length);
  return list;
}

function hunksOf(list) {
  const spans = [];
  for (let k = 0; k < list.length; k++) {
    if (list[k].kind === 'context') continue;
    const start = Math.max(0, k - DIFF_CONTEXT);
    const end = Math.min(list.length - 1, k + DIFF_CONTEXT);
    const last = spans[spans.length - 1];
    if (last && start <= last.end + 1) last.end = Math.max(last.end, end);
    else spans.push({ start, end });
  }
  return spans.map(({ start, end }) => {
    const lines = list.slice(start, end + 1);
    const firstOrig = lines.find((line) => line.origLine > 0)?.origLine ?? 1;
    const firstNew = lines.find((line) => line.newLine > 0)?.newLine ?? 1;
    return { origStart: firstOrig, newStart: firstNew, lines };
  });
}

/** {added, removed, hunks, tooLarge, isNewFile} for the change from oldText to newText. */
export function diffTexts(oldText, newText) {
  if (utf8Size(oldText) + utf8Size(newText) > DIFF_MAX_BYTES) return roughDiff(oldText, newText);
  const a = splitLines(oldText);
  const b = splitLines(newText);
  if (a.length + b.length > DIFF_MAX_LINES || a.length * b.length > DIFF_MAX_PRODUCT) return roughDiff(oldText, newText);
  const list = lineList(a, b, commonLines(a, b));
  let added = 0;
  let removed = 0;
  for (const line of list) {
    if (line.kind === 'added') added += 1;
    else if (line.kind === 'removed') removed += 1;
  }
  return { added, removed, hunks: hunksOf(list), tooLarge: false, isNewFile: false };
}

/** A Write: every line is new, whether or not the file existed before. */
export function newFileDiff(content) {
  if (utf8Size(content) > DIFF_MAX_BYTES) {
    return { added: rawLines(content).length, removed: 0, hunks: [], tooLarge: true, isNewFile: true };
  }
  const lines = splitLines(content);
  if (lines.length > DIFF_MAX_LINES) return { added: lines.length, removed: 0, hunks: [], tooLarge: true, isNewFile: true };
  const hunk = {
    origStart: 0,
    newStart: 1,
    lines: lines.map((text, i) => ({ kind: 'added', text, origLine: -1, newLine: i + 1 })),
  };
  return { added: lines.length, removed: 0, hunks: [hunk], tooLarge: false, isNewFile: true };
}

const isString = (value) => typeof value === 'string';

/**
 * The diff record (without its id) of one PostToolUse, or null when the tool edits nothing
 * or the edit changed no line.
 */
export function diffForTool(toolName, toolInput) {
  const input = toolInput && typeof toolInput === 'object' ? toolInput : null;
  if (!input || !isString(input.file_path)) return null;
  const path = input.file_path;
  if (toolName === 'Edit') {
    if (!isString(input.old_string) || !isString(input.new_string)) return null;
    if (input.old_string === '' && input.new_string === '') return null;
    const diff = diffTexts(input.old_string, input.new_string);
    return diff.added > 0 || diff.removed > 0 ? { path, ...diff } : null;
  }
  if (toolName === 'MultiEdit') {
    if (!Array.isArray(input.edits) || input.edits.length === 0) return null;
    const whole = { path, added: 0, removed: 0, hunks: [], tooLarge: false, isNewFile: false };
    for (const edit of input.edits) {
      if (!edit || !isString(edit.old_string) || !isString(edit.new_string)) continue;
      const part = diffTexts(edit.old_string, edit.new_string);
      whole.added += part.added;
      whole.removed += part.removed;
      whole.hunks.push(...part.hunks);
      whole.tooLarge ||= part.tooLarge;
    }
    return whole.added > 0 || whole.removed > 0 ? whole : null;
  }
  if (toolName === 'Write') {
    if (!isString(input.content) || input.content === '') return null;
    const diff = newFileDiff(input.content);
    return diff.added > 0 ? { path, ...diff } : null;
  }
  return null;
}

/** The ticker line that stands for a stored diff. */
export function diffStep(path, added, removed, id) {
  return `${DIFF_STEP_MARK}${baseName(path)}\t${added}:${removed}:${id}`;
}

const STEP_TAIL = /^(-?\d+):(-?\d+):(-?\d+)$/;

/** {name, added, removed, id} of a diff step, or null for any other step. */
export function parseDiffStep(step) {
  if (typeof step !== 'string' || !step.startsWith(DIFF_STEP_MARK)) return null;
  const tab = step.indexOf('\t');
  if (tab < 0) return null;
  const tail = STEP_TAIL.exec(step.slice(tab + 1));
  if (!tail) return null;
  return { name: step.slice(1, tab), added: Number(tail[1]), removed: Number(tail[2]), id: Number(tail[3]) };
}

export const isDiffStep = (step) => parseDiffStep(step) !== null;

/** The last step of a list that is not a diff step, or null. */
export function lastPlainStep(steps) {
  for (let i = (steps?.length ?? 0) - 1; i >= 0; i--) {
    if (!isDiffStep(steps[i])) return steps[i];
  }
  return null;
}

// ---------------------------------------------------------------------------
// Diff card.

const MINUS = '\u2212';
const SYMBOL = { added: '+', removed: MINUS, context: ' ' };

const TEXTS = {
  back: markText('Back'),
  open: markText('Open in VS Code'),
  tooLarge: markText('Diff too large'),
  none: markText('No changes'),
};

/** Counts as the ticker and the card show them: "+3 −1", each only when not zero. */
export function countParts(added, removed) {
  const parts = [];
  if (added) parts.push({ kind: 'added', text: `+${added}` });
  if (removed) parts.push({ kind: 'removed', text: `${MINUS}${removed}` });
  return parts;
}

/**
 * The overview's left card for one diff. actions: {back(), open(path)}.
 * The card is rebuilt, not updated, when the pill or the diff changes.
 */
export function renderDiffCard(diff, actions) {
  const counts = countParts(diff.added, diff.removed).map((part) => el('span', { class: `diff-count ${part.kind}`, text: part.text }));
  const head = el(
    'div',
    { class: 'diff-head' },
    el('button', { class: 'icon-button diff-back', title: t(TEXTS.back), onclick: () => actions.back() }, '‹'),
    el('b', { class: 'diff-name', text: baseName(diff.path) }),
    ...counts,
    el('button', { class: 'icon-button diff-open', title: t(TEXTS.open), onclick: () => actions.open(diff.path) }, '↗'),
  );
  let body;
  if (diff.tooLarge) body = el('div', { class: 'diff-note', text: t(TEXTS.tooLarge) });
  else if (!diff.hunks.some((hunk) => hunk.lines.length > 0)) body = el('div', { class: 'diff-note', text: t(TEXTS.none) });
  else {
    body = el(
      'div',
      { class: 'diff-lines' },
      diff.hunks.flatMap((hunk) =>
        hunk.lines.map((line) =>
          el('div', { class: `diff-line ${line.kind}` }, el('span', { class: 'diff-symbol', text: SYMBOL[line.kind] }), el('span', { class: 'diff-text', text: line.text })),
        ),
      ),
    );
  }
  return el('div', { class: 'card diff-card' }, head, body);
}

/** The page shell's seam: the overview finds the diff helpers as island.diffs. */
export function install(island) {
  island.diffs = { diffForTool, parseDiffStep, isDiffStep, lastPlainStep, countParts, renderDiffCard };
}
