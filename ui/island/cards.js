// Approval and question cards: what the island does with an agent's permission request. It
// decides in the same turn whether it can show the request (the native side hands it back to the
// terminal after 0.8 s without a word), acknowledges or declines it, shows the card, sends the
// user's decision or answers, and closes the card when the request is settled elsewhere.
//
// The rules at the top are pure (node tests import them); createCards holds the one pending card's
// page-side state: its timer, the question progress and the free-text draft.

import { el, markText, t } from '../load.js';
import { lastPlainStep } from './diffs.js';
import { whoLine } from './dom.js';

export const APPROVING_AGENTS = new Set(['codex', 'copilot', 'muse']);
export const CLICK_GUARD_MS = 600;
export const WAIT_MIN_S = 108;
export const WAIT_MAX_S = 578;
export const CARD_GRACE_S = 2;

const str = (value) => (typeof value === 'string' ? value : '');

/** The native side's wait for this request in seconds: nubix_wait_s clamped, 108 when absent. */
export function nativeWaitSeconds(wait) {
  if (typeof wait !== 'number' || !Number.isFinite(wait)) return WAIT_MIN_S;
  return Math.min(WAIT_MAX_S, Math.max(WAIT_MIN_S, wait));
}

/** After how long the card gives up on its own. */
export const cardTimeoutMs = (wait) => (nativeWaitSeconds(wait) + CARD_GRACE_S) * 1000;

const COMMAND_KEYS = ['command', 'file_path', 'path', 'url', 'query', 'pattern', 'prompt'];

/** "Bash · npm test": the tool and its first telling input, whole. */
export function commandText(toolName, toolInput) {
  const tool = str(toolName) || 'Tool';
  const input = toolInput && typeof toolInput === 'object' ? toolInput : {};
  for (const key of COMMAND_KEYS) {
    const value = input[key];
    if (typeof value === 'string' && value.trim() !== '') return `${tool} · ${value.trim()}`;
  }
  return tool;
}

// One question entry, or null when the card cannot ask it.
function questionOf(entry) {
  if (!entry || typeof entry !== 'object') return null;
  const text = entry.question;
  // The hook program marks texts it had to cut with "…": such a question is not the agent's.
  if (typeof text !== 'string' || text.trim() === '' || text.endsWith('…')) return null;
  if (!Array.isArray(entry.options)) return null;
  const options = [];
  for (const option of entry.options) {
    if (!option || typeof option.label !== 'string' || option.label === '') continue;
    const kept = { label: option.label, description: typeof option.description === 'string' ? option.description : '' };
    if (typeof option.preview === 'string' && option.preview.trim() !== '') kept.preview = option.preview;
    options.push(kept);
  }
  if (options.length < 2) return null;
  return { question: text, options, multiSelect: entry.multiSelect === true };
}

/** The questions of Claude Code's AskUserQuestion, or null: then the request gets an approval card. */
export function questionsOf(event, external) {
  if (external || event?.tool_name !== 'AskUserQuestion') return null;
  const list = event.tool_input?.questions;
  if (!Array.isArray(list) || list.length === 0) return null;
  const questions = list.map(questionOf);
  return questions.every(Boolean) ? questions : null;
}

const textLines = (text, charWidth, width) => Math.max(1, Math.ceil((Array.from(text).length * charWidth) / width));

// Room that keeps a grown card's first and last lines as far from its edges as the permission
// card's (about 20 px each).
const EDGE_ROOM = 24;

/**
 * Height of an expanded question card. options: {upright, availableHeight}.
 * Only questions whose options carry descriptions or previews grow the card.
 */
export function questionCardHeight(questions, { upright = false, availableHeight = Infinity } = {}) {
  let height = upright ? 262 : 200;
  for (const q of questions ?? []) {
    const hasPreview = q.options.some((o) => o.preview);
    const hasDescription = q.options.some((o) => o.description);
    if (!hasPreview && !hasDescription) continue;
    const questionWidth = upright ? 310 : hasPreview ? 550 : 470;
    const optionWidth = upright ? 300 : hasPreview ? 206 : 470;
    const head = 76 + EDGE_ROOM + Math.min(4, textLines(q.question, 8, questionWidth)) * 19 + 28 + 21;
    let options = 0;
    let preview = 0;
    for (const o of q.options) {
      options += 22 + textLines(o.label, 7.5, optionWidth) * 18;
      if (o.description) options += Math.min(6, textLines(o.description, 7, optionWidth)) * 17;
      if (o.preview) preview = Math.max(preview, o.preview.split('\n').length * 16 + 18);
    }
    let body = options;
    if (hasPreview) body = upright ? options + 8 + Math.min(130, preview) : Math.max(options, preview);
    height = Math.max(height, head + body);
  }
  return Math.min(height, 520, Math.max(200, availableHeight - 16));
}

/**
 * {width, height} of the pending card's panel, or null without a card. A question card is as high
 * as the question it shows (index, from 0): a short question after a long one gets a short card.
 */
export function cardSize(pending, { upright = false, availableHeight = Infinity, index = 0 } = {}) {
  if (!pending) return null;
  if (!pending.questions) return upright ? { width: 320, height: 192 } : { width: 640, height: 160 };
  const anyPreview = pending.questions.some((q) => q.options.some((o) => o.preview));
  const width = upright ? 440 : anyPreview ? 700 : 640;
  const shown = pending.questions[Math.min(Math.max(0, index), pending.questions.length - 1)];
  return { width, height: questionCardHeight(shown ? [shown] : [], { upright, availableHeight }) };
}

// The permission card shows its whole command: wrapped at any character in code lines of 16 px, the
// card grows by a line for each line beyond what it holds at its own height (one, three upright),
// up to eight lines; a longer command scrolls in its box.
export const COMMAND_LINE_PX = 16;
export const COMMAND_MAX_LINES = 8;
// The command's text width inside its box: the card's text column less the box's padding and border.
export const COMMAND_WIDTH = Object.freeze({ wide: 474, upright: 140 });

/** Code lines of `text` in a box `width` px wide; measure(text) gives a text's width in px. */
export function commandLines(text, measure, width) {
  let lines = 0;
  for (const part of String(text ?? '').split('\n')) lines += Math.max(1, Math.ceil(measure(part) / width));
  return lines;
}

/** Height of the permission card whose command takes `lines` code lines. */
export function approvalCardHeight(lines, { upright = false, availableHeight = Infinity } = {}) {
  const base = upright ? 192 : 160;
  const held = upright ? 3 : 1;
  const height = base + Math.max(0, Math.min(COMMAND_MAX_LINES, lines) - held) * COMMAND_LINE_PX;
  return Math.min(height, Math.max(base, availableHeight - 16));
}

// ---------------------------------------------------------------------------

const TEXTS = {
  timedOut: markText('Time ran out. Answer in the terminal.'),
  copied: markText('Time ran out. Your answer was copied: paste it with Ctrl+V in the terminal.'),
  notCopied: markText('Time ran out and your answer could not be copied: type it again in the terminal.'),
  needsPermission: markText('needs permission'),
  deny: markText('Deny'),
  allow: markText('Allow'),
  isAsking: markText('is asking'),
  isAskingOf: markText('is asking ({index} of {total})'),
  isAskingQuestion: markText('is asking a question'),
  needsAnswer: markText('Claude needs an answer.'),
  answerInTerminalBody: markText('Answer it in your terminal.'),
  other: markText('Other…'),
  next: markText('Next'),
  send: markText('Send'),
  placeholder: markText('Your answer…'),
  cancel: markText('Cancel'),
  answerInTerminal: markText('Answer in terminal'),
  fold: markText('Later — keep it waiting'),
};

const FREE_TEXT_FOCUS_MS = 120;

/**
 * ctx: the island context of createSessions. helpers: {ensure(event, pill), clearFinishTimer(pillId),
 * log(line), show(view, forced)} from the hook handler.
 */
export function createCards(ctx, helpers) {
  const { store, controller, sounds, commands } = ctx;
  const { log } = helpers;
  const clipboard = ctx.clipboard ?? ((text) => globalThis.navigator.clipboard.writeText(text));

  let cardTimer = null;
  let shownAt = 0; // when the current request id appeared on the card
  let ackAt = 0; // when the native wait started
  let waitSeconds = WAIT_MIN_S;
  let lastRequestId = null;
  // Question progress, reset with every new request id.
  let progress = { index: 0, answers: {}, selected: [], freeText: false, draft: '', hovered: null };

  const pending = () => store.pendingApproval;
  const stopCardTimer = () => {
    clearTimeout(cardTimer);
    cardTimer = null;
  };
  const giveKeyboardBack = () => {
    if (!progress.freeText) return;
    progress.freeText = false;
    commands.focusWindow(false);
  };
  const expanded = () => store.mode === 'expanded';

  store.typedAnswer = () => (progress.freeText && pending()?.questions ? progress.draft.trim() : '');

  function closeWithoutReply() {
    stopCardTimer();
    giveKeyboardBack();
    store.endApproval();
    controller.dropPin?.();
    if (store.view === 'approval' || store.view === 'question') {
      if (expanded()) controller.setView(store.defaultView);
      else store.view = store.defaultView;
    }
    store.notify();
  }

  function cancel({ decline = true } = {}) {
    const card = pending();
    stopCardTimer();
    if (decline && card?.requestId) commands.approvalDecline(card.requestId);
    closeWithoutReply();
  }

  function timedOut() {
    if (!pending()) return;
    const typed = store.typedAnswer();
    closeWithoutReply();
    if (!typed) return controller.notice(t(TEXTS.timedOut));
    Promise.resolve()
      .then(() => clipboard(typed))
      .then(
        () => {
          log(`question timed out while typing: ${Array.from(typed).length} characters copied to the clipboard`);
          controller.notice(t(TEXTS.copied));
        },
        (error) => {
          // The answer may be a secret the agent asked for: the log gets its length only.
          log(`question timed out while typing: copy failed (${error?.message ?? error}); the answer was ${Array.from(typed).length} characters`);
          controller.notice(t(TEXTS.notCopied));
        },
      );
  }

  // The native side stopped waiting: whatever the user does now reaches nobody.
  const nativeWaitOver = () => Date.now() - ackAt >= waitSeconds * 1000;

  function onPermissionRequest(event, pill) {
    const requestId = str(event.request_id);
    if (pill.external && !APPROVING_AGENTS.has(pill.agent)) {
      if (requestId) commands.approvalDecline(requestId);
      return;
    }
    const current = pending();
    if (current && current.requestId !== requestId) {
      if (requestId) commands.approvalDecline(requestId);
      return;
    }
    helpers.ensure(event, pill);
    helpers.clearFinishTimer(pill.pillId);
    stopCardTimer();
    const questions = questionsOf(event, pill.external);
    const card = {
      requestId,
      sessionId: str(event.session_id),
      pillId: pill.pillId,
      tool: str(event.tool_name) || 'Tool',
      command: commandText(event.tool_name, event.tool_input),
    };
    if (questions) card.questions = questions;
    if (requestId !== lastRequestId) {
      lastRequestId = requestId;
      shownAt = Date.now();
      giveKeyboardBack();
      progress = { index: 0, answers: {}, selected: [], freeText: false, draft: '', hovered: null };
    }
    store.beginApproval(card);
    if (requestId) commands.approvalAck(requestId);
    ackAt = Date.now();
    waitSeconds = nativeWaitSeconds(event.nubix_wait_s);
    const kind = questions ? 'question' : 'approval';
    const task = store.task(pill.pillId);
    if (task) task.state = kind;
    sounds.play(kind);
    controller.alert(kind);
    const timerFor = requestId;
    cardTimer = setTimeout(() => {
      cardTimer = null;
      if (pending()?.requestId === timerFor) timedOut();
    }, cardTimeoutMs(event.nubix_wait_s));
  }

  function decide(decision) {
    if (pending() && Date.now() - shownAt < CLICK_GUARD_MS) {
      log(`decide ${decision} ignored: click within ${CLICK_GUARD_MS} ms of the card`);
      return false;
    }
    const card = pending();
    log(`decide ${decision} req=${card?.requestId || 'none'}`);
    if (!card) return false;
    if (nativeWaitOver()) {
      timedOut();
      return false;
    }
    sounds.play(decision === 'deny' ? 'blip' : 'approve');
    commands.approvalDecision(card.requestId, decision);
    closeApproval();
    return true;
  }

  function answer(answers) {
    const card = pending();
    if (!card) {
      log(`question: answer dropped, no request waiting (view ${store.view})`);
      return false;
    }
    if (nativeWaitOver()) {
      timedOut();
      return false;
    }
    giveKeyboardBack();
    sounds.play('approve');
    Promise.resolve()
      .then(() => commands.approvalAnswerOrThrow(card.requestId, answers))
      .catch((error) => log(`question: answer for ${card.requestId} failed: ${error?.message ?? error}`));
    closeApproval();
    return true;
  }

  function answerInTerminal() {
    const card = pending();
    giveKeyboardBack();
    sounds.play('blip');
    if (card?.requestId) commands.approvalDecline(card.requestId);
    closeApproval();
  }

  function closeApproval() {
    stopCardTimer();
    if (controller.closeApproval) controller.closeApproval();
    else closeWithoutReply();
  }

  // The causes of a card's end that come from other events.
  function onToolDone(event) {
    const card = pending();
    if (!card || card.sessionId !== str(event.session_id)) return;
    if (card.questions) {
      if (event.tool_name === 'AskUserQuestion') closeWithoutReply();
      return;
    }
    if (card.tool === (str(event.tool_name) || 'Tool') && card.command === commandText(event.tool_name, event.tool_input)) cancel();
  }

  function onResolved(event) {
    const card = pending();
    if (!card) return;
    const id = str(event.request_id);
    if (id) {
      if (card.requestId === id) closeWithoutReply();
    } else if (card.sessionId === str(event.session_id)) cancel();
  }

  function onMovedOn(pillId, sessionId) {
    const card = pending();
    if (card && card.pillId === pillId && card.sessionId === sessionId) cancel();
  }

  function onPhoneDecided(requestId) {
    if (pending() && pending().requestId === requestId) closeWithoutReply();
  }

  // Y allows and N denies while the island has the keyboard on an approval card.
  function cardKey(event) {
    const card = pending();
    if (!card || card.questions || !expanded() || store.view !== 'approval') return false;
    if (event.ctrlKey || event.altKey || event.metaKey) return false;
    const target = event.target;
    if (target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable)) return false;
    const key = str(event.key).toLowerCase();
    if (key !== 'y' && key !== 'n') return false;
    event.preventDefault?.();
    decide(key === 'y' ? 'allow' : 'deny');
    return true;
  }

  // -------------------------------------------------------------------------
  // Drawing.

  const who = (text) => whoLine(store.task(pending()?.pillId) ?? store.focusTask, text);

  const foldButton = () =>
    pending() ? el('button', { class: 'icon-button card-fold', title: t(TEXTS.fold), onclick: () => controller.foldApproval?.() }, '⌄') : null;

  function renderApproval() {
    const card = pending();
    const button = (decision, label, hint, kind) =>
      el('button', { class: `button ${kind}`, 'data-decision': decision, onclick: () => decide(decision) }, t(label), el('span', { class: 'key-hint', text: hint }));
    return el(
      'div',
      { class: 'card washed wash-amber approval-card' },
      foldButton(),
      el(
        'div',
        { class: 'stack' },
        who(t(TEXTS.needsPermission)),
        el('div', { class: 'code-line command', title: card?.command || card?.tool || '', text: card?.command || card?.tool || '…' }),
        el('div', { class: 'actions' }, button('deny', TEXTS.deny, 'N', 'secondary'), button('allow', TEXTS.allow, 'Y', 'primary')),
      ),
    );
  }

  function answerCurrent(value) {
    const card = pending();
    if (!card?.questions) return;
    const question = card.questions[progress.index];
    const before = controller.target?.().height;
    progress.answers[question.question] = value;
    progress.index += 1;
    progress.selected = [];
    progress.draft = '';
    progress.hovered = null;
    if (progress.index >= card.questions.length) return answer({ ...progress.answers });
    if (progress.freeText) {
      progress.freeText = false;
      commands.focusWindow(false);
    }
    // The next question's card takes its own height.
    if (before !== undefined) controller.animateGeometry?.(controller.target().height < before);
    store.notify();
  }

  function sendFreeText(field) {
    const card = pending();
    const text = progress.draft.trim();
    if (!text) {
      log(`question: Send with an empty field (request ${card?.requestId || 'none'})`);
      field?.focus();
      return;
    }
    const question = card.questions[progress.index];
    answerCurrent(question.multiSelect ? [...progress.selected, text] : text);
  }

  function startFreeText() {
    progress.freeText = true;
    commands.focusWindow(true);
    store.notify();
  }

  function cancelFreeText() {
    giveKeyboardBack();
    progress.draft = '';
    store.notify();
  }

  function freeTextRow(question, last) {
    const field = el('input', { class: 'answer-field', type: 'text', dir: 'auto', placeholder: t(TEXTS.placeholder), spellcheck: 'false' });
    field.value = progress.draft;
    field.addEventListener('input', () => {
      progress.draft = field.value;
    });
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        event.stopPropagation();
        sendFreeText(field);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        cancelFreeText();
      }
    });
    setTimeout(() => field.isConnected && field.focus(), FREE_TEXT_FOCUS_MS);
    return el(
      'div',
      { class: 'free-text' },
      field,
      el('button', { class: 'button primary answer-send', onclick: () => sendFreeText(field) }, t(last ? TEXTS.send : TEXTS.next)),
      el('button', { class: 'icon-button answer-cancel', title: t(TEXTS.cancel), onclick: cancelFreeText }, '×'),
    );
  }

  function optionClicked(question, option) {
    if (!question.multiSelect) return answerCurrent(option.label);
    const at = progress.selected.indexOf(option.label);
    if (at >= 0) progress.selected.splice(at, 1);
    else progress.selected.push(option.label);
    store.notify();
  }

  function renderQuestion() {
    const card = pending();
    if (!card?.questions) {
      const task = store.focusTask;
      return el(
        'div',
        { class: 'card washed wash-cyan question-card' },
        el(
          'div',
          { class: 'stack' },
          who(t(TEXTS.isAskingQuestion)),
          el('div', { class: 'title', dir: 'auto', text: lastPlainStep(task?.steps) ?? t(TEXTS.needsAnswer) }),
          el('div', { class: 'subtitle', text: t(TEXTS.answerInTerminalBody) }),
        ),
      );
    }
    const total = card.questions.length;
    const question = card.questions[Math.min(progress.index, total - 1)];
    const last = progress.index >= total - 1;
    const asking = total > 1 ? t(TEXTS.isAskingOf, { index: progress.index + 1, total }) : t(TEXTS.isAsking);
    const hasPreview = question.options.some((o) => o.preview);
    const hasDescription = question.options.some((o) => o.description);
    const lit = (option) => progress.selected.includes(option.label);
    const other = el('button', { class: 'button secondary answer-other', onclick: startFreeText }, t(TEXTS.other));
    const next = question.multiSelect
      ? el(
          'button',
          {
            class: `button primary answer-next${progress.selected.length === 0 ? ' off' : ''}`,
            onclick: () => progress.selected.length > 0 && answerCurrent([...progress.selected]),
          },
          t(last ? TEXTS.send : TEXTS.next),
        )
      : null;
    let body;
    if (hasPreview || hasDescription) {
      const pane = hasPreview ? el('pre', { class: 'preview-pane', dir: 'auto' }) : null;
      const shownPreview = () =>
        progress.hovered ?? question.options.find((o) => lit(o) && o.preview)?.label ?? question.options.find((o) => o.preview)?.label;
      const fillPane = () => {
        if (pane) pane.textContent = question.options.find((o) => o.label === shownPreview())?.preview ?? '';
      };
      const rows = question.options.map((option) => {
        const row = el(
          'button',
          { class: `option-row${lit(option) ? ' chosen' : ''}`, onclick: () => optionClicked(question, option) },
          el('span', { class: 'option-label', dir: 'auto', text: option.label }),
          option.description && !hasPreview ? el('span', { class: 'option-description', dir: 'auto', text: option.description }) : null,
        );
        if (option.preview) {
          row.addEventListener('mouseenter', () => {
            progress.hovered = option.label;
            for (const r of row.parentNode.children) r.classList.toggle('hovered', r === row);
            fillPane();
          });
        }
        return row;
      });
      fillPane();
      const list = el('div', { class: 'option-list' }, rows);
      body = el('div', { class: hasPreview ? 'question-split' : 'question-rows' }, list, pane);
      body = [body, progress.freeText ? freeTextRow(question, last) : el('div', { class: 'actions' }, other, next)];
    } else {
      const buttons = question.options.map((option) =>
        el('button', { class: `button secondary option-button${lit(option) ? ' chosen' : ''}`, dir: 'auto', onclick: () => optionClicked(question, option) }, option.label),
      );
      body = progress.freeText ? freeTextRow(question, last) : el('div', { class: 'actions options' }, buttons, other, next);
    }
    return el(
      'div',
      { class: 'card washed wash-cyan question-card' },
      foldButton(),
      el(
        'div',
        { class: 'stack' },
        who(asking),
        el('div', { class: 'title question-title', dir: 'auto', title: question.question, text: question.question }),
        body,
        el(
          'button',
          {
            class: 'link-button answer-terminal',
            onclick: () => answerInTerminal(),
          },
          t(TEXTS.answerInTerminal),
        ),
      ),
    );
  }

  return {
    onPermissionRequest,
    onToolDone,
    onResolved,
    onMovedOn,
    onPhoneDecided,
    decide,
    answer,
    answerInTerminal,
    closeWithoutReply,
    cancel,
    cardKey,
    renderApproval,
    renderQuestion,
    get progress() {
      return progress;
    },
  };
}

// ---------------------------------------------------------------------------
// The page shell's seam: the approval and question views and the question card's size.
// The view registry is loaded when the page installs the cards, so node can import this module.

function cardView(draw, keyOf) {
  let shown = null;
  // Redraws only when what the card shows changed, so a typed draft keeps its field and focus.
  return (element, island) => {
    const key = keyOf(island);
    if (key === shown && element.firstChild) return;
    shown = key;
    element.replaceChildren(draw());
  };
}

// The command's width in the page's code font, measured once per command and layout.
let measured = { key: null, lines: 1 };
function approvalHeight(island, upright) {
  const card = island.store.pendingApproval;
  if (!card || card.questions) return null;
  const text = card.command || card.tool || '…';
  const key = `${upright}\u0000${text}`;
  if (measured.key !== key) {
    const doc = globalThis.document;
    const ctx = doc?.createElement('canvas').getContext('2d');
    let lines = 1;
    if (ctx) {
      ctx.font = `400 12px ${getComputedStyle(doc.documentElement).getPropertyValue('--mono') || 'monospace'}`;
      const width = upright ? COMMAND_WIDTH.upright : COMMAND_WIDTH.wide;
      // A character less than the box: a line broken between characters leaves part of one unused.
      lines = commandLines(text, (part) => ctx.measureText(part).width, width - ctx.measureText('0').width);
    }
    measured = { key, lines };
  }
  return approvalCardHeight(measured.lines, { upright, availableHeight: island.controller?.screenHeight ?? Infinity });
}

function shownCardKey(island) {
  const card = island.store.pendingApproval;
  const progress = island.agents?.cards.progress;
  const task = island.store.focusTask;
  return JSON.stringify([card?.requestId, card?.command, progress?.index, progress?.freeText, progress?.selected, island.store.focusId, task?.name, task?.color, task?.steps?.length]);
}

/** Registers the approval and question views; needs the agent side (island.agents) installed first. */
export async function install(island) {
  const cards = island.agents?.cards;
  if (!cards) return;
  const questionCardSize = (options) => {
    const card = island.store.pendingApproval;
    return cardSize(card?.questions ? card : null, {
      upright: options?.upright === true,
      availableHeight: island.controller?.screenHeight ?? Infinity,
      index: cards.progress?.index ?? 0,
    });
  };
  if (island.controller?.hooks) {
    island.controller.hooks.questionSize = (_island, options) => questionCardSize(options);
    island.controller.hooks.approvalHeight = (_island, options) => approvalHeight(island, options?.upright === true);
  }
  const { registerView } = await import('./views.js');
  registerView('approval', { render: cardView(() => cards.renderApproval(), shownCardKey) });
  registerView('question', { render: cardView(() => cards.renderQuestion(), shownCardKey), size: (_island, options) => questionCardSize(options) });
}
