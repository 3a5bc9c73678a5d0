// The island's "hook" handler: every hook event of every agent moves a session pill through its
// states, writes the ticker's step lines, remembers background tasks, compactions and edit diffs,
// plays the sounds and opens the panel when something needs the user. Permission requests go on
// to the card logic (cards.js).
//
// The text helpers at the top are pure (node tests import them); createSessions wires the handler
// to the store, the controller, the sound player and the native commands it is given.

import { listenEvent } from '../engine.js';
import { markText, t } from '../load.js';
import { findPill } from '../shortcuts-pills.js';
import { createCards, commandText } from './cards.js';
import { baseName, diffForTool, diffStep } from './diffs.js';

export const FINISH_REST_MS = 5200;
export const BACKGROUND_TASK_MS = 20 * 60 * 1000;
export const ANNOUNCE_CHECK_MS = 2500;
export const MAIN_PILL = 'integration_claude';

const firstChars = (text, n) => Array.from(text).slice(0, n).join('');
const str = (value) => (typeof value === 'string' ? value : '');

// ---------------------------------------------------------------------------
// Which pill an event belongs to.

const AGENT_VALUE = /^[a-z0-9-]{1,24}$/;

const AGENTS = {
  cursor: ['Cursor', '#C0C4CC'],
  antigravity: ['Antigravity', '#E879F9'],
  codex: ['Codex', '#2DD4BF'],
  gemini: ['Gemini CLI', '#8AB4F8'],
  copilot: ['Copilot CLI', '#818CF8'],
  muse: ['Muse Code', '#38BDF8'],
  opencode: ['OpenCode', '#4ADE80'],
  amp: ['Amp', '#F59E0B'],
  hermes: ['Hermes', '#C084FC'],
  'claude-desktop': ['Claude Desktop', '#D97757'],
};

const UNKNOWN_AGENT_COLOURS = ['#22C55E', '#EAB308', '#60A5FA', '#E879F9'];

/** 32-bit h = h x 31 + code unit, wrapping, from 0. */
export function stringHash(text) {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return h;
}

/** The external agent's id from bravik_agent, or null when the event is Claude Code's. */
export function externalAgent(event) {
  const value = event?.bravik_agent;
  if (typeof value !== 'string' || !AGENT_VALUE.test(value) || value === 'claude') return null;
  return value;
}

/** {name, colour} of an external agent's pill. */
export function agentLook(agent) {
  const known = AGENTS[agent];
  if (known) return { name: known[0], colour: known[1] };
  return { name: agent, colour: UNKNOWN_AGENT_COLOURS[Math.abs(stringHash(agent)) % UNKNOWN_AGENT_COLOURS.length] };
}

/** {pillId, agent (external agent id or null), external}. */
export function pillOf(event) {
  const agent = externalAgent(event);
  if (agent) return { pillId: `agent_${agent}`, agent, external: true };
  if (event?.term_editor === 'cursor') return { pillId: 'agent_cursor', agent: null, external: false };
  return { pillId: MAIN_PILL, agent: null, external: false };
}

// Display names for particular project folders; none are set in this build.
const FOLDER_NAMES = new Map();

const SESSION = markText('Session');

/** The name of a Claude Code or Cursor pill: the session folder's last component. */
export function sessionName(cwd) {
  const name = baseName(cwd);
  if (!name) return t(SESSION);
  return FOLDER_NAMES.get(name) ?? name;
}

// ---------------------------------------------------------------------------
// Step texts.

const VERBS = {
  Bash: markText('Runs'),
  Read: markText('Reads'),
  Write: markText('Writes'),
  Edit: markText('Edits'),
  Glob: markText('Searches'),
  Grep: markText('Searches'),
  WebSearch: markText('Searches the web'),
  WebFetch: markText('Fetches'),
  TodoWrite: markText('Tasks'),
  Task: markText('Agent'),
  LS: markText('Lists'),
  MultiEdit: markText('Edits'),
  NotebookEdit: markText('Notebook'),
  PowerShell: markText('Runs'),
  run_command: markText('Runs'),
  view_file: markText('Reads'),
  write_to_file: markText('Writes'),
  replace_file_content: markText('Edits'),
  read_url_content: markText('Fetches'),
  search_web: markText('Searches the web'),
  ask_question: markText('Needs input'),
};

export const isAskQuestion = (tool) => tool === 'ask_question' || str(tool).endsWith(':ask_question');

export function toolVerb(tool) {
  if (isAskQuestion(tool)) return t(VERBS.ask_question);
  const verb = Object.hasOwn(VERBS, tool) ? VERBS[tool] : null;
  return verb ? t(verb) : str(tool);
}

function toolDetail(tool, input) {
  if (!input || typeof input !== 'object') return '';
  if (str(input.command)) return firstChars(input.command, 40);
  if (str(input.path)) return baseName(input.path);
  if (str(input.file_path)) return baseName(input.file_path);
  if (str(input.query)) return firstChars(input.query, 40);
  if (isAskQuestion(tool) && Array.isArray(input.questions)) {
    const first = input.questions[0];
    const text = str(typeof first === 'string' ? first : first?.question).trim();
    if (text) return firstChars(text, 40);
  }
  return '';
}

/** "Runs · npm test", or the verb alone. */
export function toolStep(tool, input) {
  const verb = toolVerb(tool);
  const detail = toolDetail(tool, input);
  return detail ? `${verb} · ${detail}` : verb;
}

export const promptStep = (event) => firstChars(str(event.prompt) || str(event.message), 60);

// ---------------------------------------------------------------------------
// Patterns.

export const isVideoRender = (command) => /\bhyperframes(?:\.cmd)?(?:@\S*)?\s+render\b/i.test(str(command));

const LONG_RUNNING =
  /\b(?:(?:npm|pnpm|yarn|bun)\s+(?:run\s+)?(?:dev|start|serve|preview|watch)|vite\b(?!\s+build\b)|next\s+(?:dev|start)|nodemon|cloudflared|ngrok|http-server|live-server)\b|(?:^|\s)--watch\b/i;

/** A server or watcher: it never ends, so it is not waited for as a background task. */
export const isLongRunning = (command) => LONG_RUNNING.test(str(command));

const PHONE_MARKS = ['Mensagem enviada agora pelo iPhone (app Nubix):', 'Mensagem enviada agora pelo iPhone (app Bravik):'];
const PHONE_ENDS = ['(Comece a resposta', '</system-reminder>'];
const TASK_NOTIFICATION = '<task-notification>';

/** The message a prompt carries from the phone, or null. */
export function phoneMessage(prompt) {
  const text = str(prompt);
  if (!text.startsWith(TASK_NOTIFICATION)) return null;
  for (const mark of PHONE_MARKS) {
    const at = text.indexOf(mark);
    if (at < 0) continue;
    let rest = text.slice(at + mark.length);
    for (const end of PHONE_ENDS) {
      const cut = rest.indexOf(end);
      if (cut >= 0) rest = rest.slice(0, cut);
    }
    return rest.trim();
  }
  return null;
}

export const isTaskNotification = (prompt) => str(prompt).startsWith(TASK_NOTIFICATION);

const toolUseIdOf = (prompt) => /<tool-use-id>\s*([^<]*?)\s*<\/tool-use-id>/.exec(str(prompt))?.[1] ?? null;

export const isSandboxFolder = (cwd) => str(cwd).toLowerCase().includes('tesselwick-sandbox');

// ---------------------------------------------------------------------------
// The final line of a finished turn.

const FENCE_OPEN = /^\s*(`{3,}|~{3,})/;
const WAITING =
  /^(?:[\s>*_•\-]|⏸️|⏸|\d+[.)])*falta\s+voc[êe][*_ ]*[:：—–-](.*)$/i;
const RULE = /^(?:-{3,}|\*{3,}|_{3,})$/;

function withoutFences(lines) {
  const kept = [];
  let fence = null;
  for (const line of lines) {
    if (fence) {
      const close = /^\s*(`{3,}|~{3,})\s*$/.exec(line);
      if (close && close[1][0] === fence[0] && close[1].length >= fence.length) fence = null;
      continue;
    }
    const open = FENCE_OPEN.exec(line);
    if (open) {
      fence = open[1];
      continue;
    }
    kept.push(line);
  }
  return kept;
}

function waitingOnYou(lines) {
  const remaining = withoutFences(lines).filter((line) => line.trim() !== '');
  const last = remaining.slice(-6);
  for (let i = last.length - 1; i >= 0; i--) {
    const match = WAITING.exec(last[i]);
    if (!match) continue;
    const text = match[1].replace(/^[*_ ]+|[*_ ]+$/g, '');
    if (!text) continue;
    const chars = Array.from(text);
    return chars.length > 240 ? `${chars.slice(0, 239).join('')}…` : text;
  }
  return null;
}

function summary(lines) {
  const blocks = [[]];
  for (const line of lines) {
    const trimmed = line.replace(/^[ \t]+|[ \t]+$/g, '');
    if (trimmed === '' || RULE.test(trimmed) || trimmed.startsWith('|')) blocks.push([]);
    else blocks[blocks.length - 1].push(line);
  }
  const block = blocks.find((b) => b.some((line) => line.trim() !== ''));
  if (!block) return '';
  const text = block
    .map((line) =>
      line
        .replace(/\*\*|__|`/g, '')
        .trim()
        .replace(/^#+\s*/, '')
        .replace(/^(?:[-*•] +|\d+\.\s+)/, '')
        .trim(),
    )
    .filter((line) => line !== '')
    .join(' ');
  return firstChars(text, 200);
}

/** What a finished turn leaves on the pill: the waiting-on-you line, else a one-paragraph summary. */
export function finalLine(text) {
  const lines = str(text).replace(/\r\n/g, '\n').split('\n');
  const waiting = waitingOnYou(lines);
  if (waiting !== null) return `Falta você: ${waiting}`;
  return summary(lines);
}

// ---------------------------------------------------------------------------
// The handler.

const TEXTS = {
  renderingVideo: markText('Rendering video'),
  studio: markText('Studio'),
  videoReady: markText('Video ready'),
  compacting: markText('Compacting the conversation'),
  failed: markText('⚠ failed'),
  subagent: markText('+ subagent'),
  subagentDone: markText('• subagent done'),
  inBackground: markText('in the background'),
  tasksInBackground: markText('tasks in the background'),
  backgroundFinished: markText('Background task finished'),
};

const MOVED_ON = new Set(['Stop', 'StopFailure', 'UserPromptSubmit', 'SessionEnd', 'Interrupt']);
const BUSY_STATES = new Set(['working', 'thinking', 'searching']);

/**
 * ctx: {
 *   store,                       the island's UiStore
 *   controller: {reveal(), alert(view), setView(view), notice(text), closeApproval(), takeKeyboard?()},
 *   sounds: {play(name)},
 *   commands: {approvalAck, approvalDecline, approvalDecision, approvalAnswerOrThrow, focusWindow, log},
 *   log?(line),                  nubix.log through log_line by default
 *   onRateLimits?(rateLimits),   Claude Code's plan usage from the status line
 *   workCardHasRow?(sessionId),  whether the work card shows that session
 *   clipboard?(text),            a Promise; navigator.clipboard by default
 * }
 * Returns {handleHook(event), announceFinished(sessionId, pillId), cards, ...}.
 */
export function createSessions(ctx) {
  const { store, controller, sounds } = ctx;
  const log =
    ctx.log ??
    ((line) => {
      console.log('[bravik]', line);
      ctx.commands.log?.(line);
    });
  const compaction = new Map();
  const backgroundTasks = new Map();
  const finishTimers = new Map();
  store.freshlyFinished ??= [];

  const expanded = () => store.mode === 'expanded';
  const hasFocus = (pillId) => store.focusTask?.id === pillId;
  const revealHidden = () => {
    if (store.mode === 'hidden') controller.reveal();
  };
  // Attention: a forced show opens or switches the panel to the view; otherwise only a hidden
  // island comes up as the bar.
  const show = (view, forced) => {
    if (!forced) return revealHidden();
    if (expanded()) controller.setView(view);
    else controller.alert(view);
  };

  const clearFinishTimer = (pillId) => {
    const timer = finishTimers.get(pillId);
    if (timer === undefined) return;
    clearTimeout(timer);
    finishTimers.delete(pillId);
    const task = store.task(pillId);
    if (task) task.pillBadge = null;
  };

  const startFinishTimer = (pillId, external) => {
    clearTimeout(finishTimers.get(pillId));
    const timer = setTimeout(() => {
      if (finishTimers.get(pillId) !== timer) return;
      finishTimers.delete(pillId);
      const task = store.task(pillId);
      if (!task || task.state !== 'finished') return;
      if (external) store.removeTask(pillId);
      else {
        task.state = 'idle';
        task.pillBadge = null;
        store.notify();
      }
    }, FINISH_REST_MS);
    finishTimers.set(pillId, timer);
  };

  const ensure = (event, pill) => {
    const sessionId = str(event.session_id);
    const cwd = str(event.cwd);
    let task;
    if (pill.external) {
      const look = agentLook(pill.agent);
      store.upsertExternalAgent(pill.pillId, look.name, look.colour);
      task = store.task(pill.pillId);
    } else {
      task = store.upsertWorkspacePill(pill.pillId, sessionName(cwd), cwd);
    }
    if (!task) return null;
    if (cwd) task.sessionCwd = cwd;
    if (sessionId) task.sessionId = sessionId;
    return task;
  };

  const setState = (pillId, state) => {
    const task = store.task(pillId);
    if (task) task.state = state;
  };
  const step = (pillId, text) => store.appendStep(pillId, text);
  const clearFinal = (pillId) => {
    const task = store.task(pillId);
    if (task) task.finalLine = null;
  };

  const sessionKey = (event, pillId) => str(event.session_id) || pillId;
  const liveTasks = (key) => {
    const tasks = backgroundTasks.get(key);
    if (!tasks) return [];
    const now = Date.now();
    for (const [id, entry] of tasks) if (now - entry.since >= BACKGROUND_TASK_MS) tasks.delete(id);
    if (tasks.size === 0) backgroundTasks.delete(key);
    return [...tasks.values()];
  };

  const restoreAfterCompaction = (pillId) => {
    if (!compaction.has(pillId)) return;
    const before = compaction.get(pillId);
    compaction.delete(pillId);
    setState(pillId, BUSY_STATES.has(before) ? 'thinking' : 'idle');
  };

  const forgetFinished = (sessionId) => {
    const list = store.freshlyFinished;
    const at = list.indexOf(sessionId);
    if (at >= 0) list.splice(at, 1);
  };

  const cards = createCards(ctx, { ensure, clearFinishTimer, log, show });

  // The controller's announcement of a finished session: true when it took the panel.
  const announceFinished = (sessionId, pillId) => {
    if (store.pendingApproval) return false;
    if (expanded() && store.view !== 'overview' && store.view !== 'finished') return false;
    const wasClosed = !expanded();
    if (!store.freshlyFinished.includes(sessionId)) store.freshlyFinished.push(sessionId);
    if (expanded()) {
      if (store.view === 'finished') controller.setView('overview');
      else store.notify();
    } else {
      store.setFocus(pillId);
      controller.alert('overview');
    }
    setTimeout(() => {
      if (!store.freshlyFinished.includes(sessionId)) return;
      const onOverview = expanded() && store.view === 'overview';
      if (onOverview && ctx.workCardHasRow?.(sessionId)) return;
      forgetFinished(sessionId);
      if (!onOverview) return store.setPillBadge(pillId, 'finished');
      log(`finished: no row for ${sessionId} on the work card`);
      if (wasClosed && hasFocus(pillId)) controller.setView('finished');
      else store.setPillBadge(pillId, 'finished');
    }, ANNOUNCE_CHECK_MS);
    return true;
  };
  const announce = ctx.announceFinished ?? announceFinished;

  const handlers = {
    SessionStart(event, pill) {
      ensure(event, pill);
      if (compaction.has(pill.pillId)) return restoreAfterCompaction(pill.pillId);
      clearFinal(pill.pillId);
      const platform = str(event.platform);
      if (pill.agent === 'hermes' && platform && platform !== 'cli') {
        step(pill.pillId, platform[0].toUpperCase() + platform.slice(1));
      }
      revealHidden();
      sounds.play('work');
    },
    UserPromptSubmit(event, pill) {
      ensure(event, pill);
      clearFinishTimer(pill.pillId);
      clearFinal(pill.pillId);
      compaction.delete(pill.pillId);
      forgetFinished(str(event.session_id));
      setState(pill.pillId, 'thinking');
      const prompt = str(event.prompt);
      if (isTaskNotification(prompt)) {
        const message = phoneMessage(prompt);
        if (message !== null) step(pill.pillId, `iPhone · ${firstChars(message, 60)}`);
        else {
          step(pill.pillId, t(TEXTS.backgroundFinished));
          const id = toolUseIdOf(prompt);
          if (id) backgroundTasks.get(sessionKey(event, pill.pillId))?.delete(id);
        }
      } else step(pill.pillId, promptStep(event));
      revealHidden();
    },
    PreCompact(event, pill) {
      ensure(event, pill);
      clearFinishTimer(pill.pillId);
      if (!compaction.has(pill.pillId)) compaction.set(pill.pillId, store.task(pill.pillId)?.state ?? 'idle');
      setState(pill.pillId, 'working');
      step(pill.pillId, t(TEXTS.compacting));
      revealHidden();
    },
    PostCompact(event, pill) {
      restoreAfterCompaction(pill.pillId);
    },
    PreToolUse(event, pill) {
      ensure(event, pill);
      clearFinishTimer(pill.pillId);
      clearFinal(pill.pillId);
      compaction.delete(pill.pillId);
      const tool = str(event.tool_name);
      const input = event.tool_input && typeof event.tool_input === 'object' ? event.tool_input : {};
      if (isAskQuestion(tool)) {
        setState(pill.pillId, 'question');
        step(pill.pillId, toolStep(tool, input));
        sounds.play('question');
        return show('overview', true);
      }
      setState(pill.pillId, 'working');
      const command = str(input.command);
      const text = isVideoRender(command) ? t(TEXTS.renderingVideo) : toolStep(tool, input);
      step(pill.pillId, text);
      if (input.run_in_background === true && !isLongRunning(command)) {
        const key = sessionKey(event, pill.pillId);
        const label = firstChars(str(input.description).trim() || text, 50);
        const id = str(event.tool_use_id) || `bg-${Date.now()}`;
        if (!backgroundTasks.has(key)) backgroundTasks.set(key, new Map());
        backgroundTasks.get(key).set(id, { label, since: Date.now() });
      }
      revealHidden();
    },
    PostToolUse(event, pill) {
      clearFinishTimer(pill.pillId);
      cards.onToolDone(event);
      setState(pill.pillId, 'working');
      if (event.bravik_diff_truncated === true || !store.task(pill.pillId)) return;
      const diff = diffForTool(str(event.tool_name), event.tool_input);
      if (!diff) return;
      const id = store.appendSessionDiff(pill.pillId, diff);
      step(pill.pillId, diffStep(diff.path, diff.added, diff.removed, id));
    },
    PostToolUseFailure(event, pill) {
      clearFinishTimer(pill.pillId);
      setState(pill.pillId, 'working');
      step(pill.pillId, t(TEXTS.failed));
    },
    Notification(event, pill) {
      const message = str(event.message);
      if (/rate limit|limite d/i.test(message)) {
        clearFinishTimer(pill.pillId);
        setState(pill.pillId, 'ratelimit');
        sounds.play('rate');
      } else if (message.endsWith('?')) {
        clearFinishTimer(pill.pillId);
        setState(pill.pillId, 'question');
        step(pill.pillId, message);
      }
    },
    Stop(event, pill) {
      const running = liveTasks(sessionKey(event, pill.pillId));
      if (running.length > 0) {
        setState(pill.pillId, 'working');
        const text =
          running.length === 1 ? `${running[0].label} · ${t(TEXTS.inBackground)}` : `${running.length} ${t(TEXTS.tasksInBackground)}`;
        return step(pill.pillId, text);
      }
      setState(pill.pillId, 'finished');
      const line = finalLine(str(event.last_assistant_message) || str(event.message));
      const task = store.task(pill.pillId);
      if (line && task) {
        step(pill.pillId, line);
        task.finalLine = line;
      }
      sounds.play('finish');
      const sessionId = str(event.session_id);
      if (sessionId && !pill.external) {
        if (!announce(sessionId, pill.pillId)) {
          log(`finished: ${sessionId} did not open the island (a card waits, or another tab is open)`);
          store.setPillBadge(pill.pillId, 'finished');
        }
      } else if (hasFocus(pill.pillId) && !store.pendingApproval) show('finished', true);
      else store.setPillBadge(pill.pillId, 'finished');
      if (task) startFinishTimer(pill.pillId, pill.external);
    },
    Interrupt(event, pill) {
      clearFinishTimer(pill.pillId);
      setState(pill.pillId, 'idle');
      const task = store.task(pill.pillId);
      if (task) task.pillBadge = null;
    },
    StopFailure(event, pill) {
      clearFinishTimer(pill.pillId);
      setState(pill.pillId, 'error');
      sounds.play('error');
      if (hasFocus(pill.pillId) && !store.pendingApproval) show('error', true);
      else store.setPillBadge(pill.pillId, 'error');
    },
    SessionEnd(event, pill) {
      clearFinishTimer(pill.pillId);
      backgroundTasks.delete(sessionKey(event, pill.pillId));
      compaction.delete(pill.pillId);
      store.clearSessionDiffs(pill.pillId);
      const task = store.task(pill.pillId);
      if (!task) return;
      task.state = 'idle';
      store.removeTask(pill.pillId);
      const kept = store.task(pill.pillId);
      if (kept) {
        kept.sessionId = undefined;
        kept.sessionCwd = undefined;
      }
    },
    SubagentStart(event, pill) {
      step(pill.pillId, t(TEXTS.subagent));
    },
    SubagentStop(event, pill) {
      step(pill.pillId, t(TEXTS.subagentDone));
    },
    PermissionRequest(event, pill) {
      cards.onPermissionRequest(event, pill);
    },
  };

  const declineIfRequest = (event) => {
    const id = str(event.request_id);
    if (id) ctx.commands.approvalDecline(id);
  };

  function route(event) {
    const name = str(event.hook_event_name);
    if (name === 'StatusLine') {
      if (event.rate_limits && typeof event.rate_limits === 'object') ctx.onRateLimits?.(event.rate_limits);
      return false;
    }
    if (store.paused) {
      declineIfRequest(event);
      return false;
    }
    if (isSandboxFolder(event.cwd)) {
      declineIfRequest(event);
      return false;
    }
    if (name === 'PermissionResolved') {
      cards.onResolved(event);
      return true;
    }
    if (name === 'VideoRendering' || name === 'VideoReady') {
      const main = store.task(MAIN_PILL);
      if (name === 'VideoRendering') {
        if (main) step(MAIN_PILL, `${t(TEXTS.renderingVideo)} · ${firstChars(str(event.video_project), 40) || t(TEXTS.studio)}`);
      } else {
        if (main) step(MAIN_PILL, `${t(TEXTS.videoReady)} · ${firstChars(str(event.video_name), 60)}`);
        sounds.play('finish');
      }
      revealHidden();
      return true;
    }
    const pill = pillOf(event);
    if (MOVED_ON.has(name)) cards.onMovedOn(pill.pillId, str(event.session_id));
    handlers[Object.hasOwn(handlers, name) ? name : '']?.(event, pill);
    return true;
  }

  function handleHook(event) {
    if (!event || typeof event !== 'object') return;
    if (route(event)) store.notify();
  }

  return { handleHook, announceFinished, cards, clearFinishTimer, backgroundTasks, compaction, finishTimers };
}

/**
 * Starts the island's agent side: the "hook" and "phone-link-decided" listeners and the Y/N keys
 * of an approval card. ctx as for createSessions. Returns what createSessions returns.
 */
export function installAgents(ctx) {
  const agents = createSessions(ctx);
  listenEvent('hook', (event) => agents.handleHook(event));
  listenForCards(agents);
  return agents;
}

/** A phone's decision and the card keys reach the approval card. */
function listenForCards(agents) {
  listenEvent('phone-link-decided', (payload) => {
    const id = typeof payload === 'string' ? payload : payload?.requestId;
    if (typeof id === 'string') agents.cards.onPhoneDecided(id);
  });
  globalThis.document?.addEventListener(
    'keydown',
    (event) => {
      if (agents.cards.cardKey(event)) event.stopPropagation();
    },
    true,
  );
}

// ---------------------------------------------------------------------------
// The page shell's seam: install(island) once at start, handleHook(payload, island) per event.

let installed = null;

function contextOf(island) {
  return {
    store: island.store,
    controller: island.controller,
    sounds: island.sounds,
    commands: island.bridge ?? island.commands,
    log: island.log,
    onRateLimits: (limits) => island.hooks?.planUsage?.(limits),
    workCardHasRow: (sessionId) => island.hooks?.workCardHasRow?.(sessionId) === true,
  };
}

/** Starts the agent side on the island page; the cards and diff modules find it as island.agents. */
export function install(island) {
  if (installed) return installed;
  installed = createSessions(contextOf(island));
  island.agents = installed;
  island.controller.announceFinished ??= (sessionId, pillId) => installed.announceFinished(sessionId, pillId);
  listenForCards(installed);
  return installed;
}

export function handleHook(payload, island) {
  (installed ?? install(island)).handleHook(payload);
}
