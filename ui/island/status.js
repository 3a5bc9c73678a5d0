// The island's small status views (nothing running, finished, error, confused, note) and the
// compact island settings. Each view is drawn afresh from the store on every redraw.

import { el, icon, markText, t } from '../load.js';
import { lastPlainStep } from './diffs.js';
import { whoLine } from './dom.js';
import { releaseIcons } from './icons.js';
import { stepSeqOf } from './ticker.js';

export const STATUS_VIEWS = Object.freeze(['empty', 'finished', 'error', 'confused', 'note', 'settings']);

export const WASHES = Object.freeze({
  red: 'rgba(244,80,94,0.55)',
  green: 'rgba(52,211,153,0.5)',
  pink: 'rgba(244,114,182,0.55)',
  amber: 'rgba(245,165,36,0.42)',
  cyan: 'rgba(34,211,238,0.38)',
  indigo: 'rgba(99,102,241,0.5)',
  soft: 'rgba(255,255,255,0.08)',
});

/** Where each view's text column starts (px from the left). */
export const TEXT_START = Object.freeze({ empty: 118, note: 98, confused: 128, finished: 116, error: 116, settings: 84 });
export const UPRIGHT_TEXT_START = 106;

export const AUTO_CLOSE_CHOICES = Object.freeze([10, 15, 30]);
export const VOLUME_MAX = 0.2;
export const VOLUME_STEP = 0.005;

const N8N_PILL = 'integration_n8n';
const CLAUDE_DESKTOP_PILL = 'agent_claude-desktop';

const TEXTS = {
  nothing: markText('Nothing running right now.'),
  dropOrAsk: markText('Drop a file or window, or ask me anything.'),
  askClaude: markText('Ask Claude'),
  finished: markText('finished'),
  claudeFinished: markText('Claude Code finished'),
  sessionFinished: markText('Session finished'),
  openTerminal: markText('Open terminal'),
  openClaude: markText('Open Claude'),
  ok: markText('OK'),
  agent: markText('Agent'),
  workflowStopped: markText('Workflow stopped.'),
  sessionStopped: markText('Session stopped on an error.'),
  noDetail: markText('No detail available.'),
  openN8n: markText('Open in n8n'),
  tooManyHits: markText('Too many hits at once.'),
  backSoon: markText('Give me a sec — back to work in three seconds.'),
  sound: markText('Sound'),
  autoClose: markText('Auto-close · {seconds}s'),
  settingsLink: markText('Settings…'),
};

/** The line a finished or failed session shows: its final line, else its last plain step. */
export function outcomeLine(task, fallback) {
  return task?.finalLine || lastPlainStep(task?.steps) || fallback;
}

const isAgentPill = (task) => task?.source === 'agent';

// The state a session is in while the outcome view opened for it still tells the truth; idle is its
// rest afterwards. Any other state means a new turn began.
const OUTCOME_STATE = Object.freeze({ finished: 'finished', error: 'error' });

/**
 * ctx: {store, controller: {setView(view), collapse()}, commands, sounds?, applySettings?()}.
 * Returns {render(view) -> element or null}.
 */
export function createStatusViews(ctx) {
  const { store, controller, commands } = ctx;
  // Whether the n8n address secret exists, asked once per error view of the n8n pill.
  let n8nAddress = { asked: false, present: false };
  // The session an outcome view opened for: {view, id, task}. The view keeps telling that session's
  // outcome when the focus moves on or the finished pill is put away, and gives way to the overview
  // once that session starts a new turn.
  let subject = null;

  // A copy: a pill put away is emptied or dropped, the view still shows what it was.
  const copy = (task) => (task ? { ...task, steps: [...(task.steps ?? [])] } : null);

  // Where the session stood when the view opened: only a change from there is a new turn.
  const mark = (task) => ({ object: task, state: task?.state, seq: stepSeqOf(task) });

  function outcomeTask(view) {
    if (subject?.view !== view) {
      const task = store.focusTask;
      subject = { view, id: task?.id ?? null, task: copy(task), at: mark(task) };
    }
    const live = subject.id === null ? null : store.task(subject.id);
    const { at } = subject;
    if (live?.state === OUTCOME_STATE[view]) {
      subject.task = copy(live);
      subject.at = mark(live);
    } else if (live && live.state !== 'idle' && (live !== at.object || live.state !== at.state || stepSeqOf(live) !== at.seq)) {
      movedOn(view, live.id);
    }
    return subject.task;
  }

  function movedOn(view, id) {
    queueMicrotask(() => {
      if (store.view !== view || store.mode !== 'expanded' || subject?.id !== id) return;
      subject = null;
      store.setFocus(id);
      controller.setView('overview');
    });
  }

  const who = (task, text) => whoLine(task, text);

  const card = (name, wash, ...children) =>
    el('div', { class: `card status-view view-${name}${wash ? ` washed wash-${wash}` : ''}` }, el('div', { class: 'stack' }, ...children));

  function openTerminal(task) {
    if (task?.id === CLAUDE_DESKTOP_PILL) return commands.openClaudeDesktop();
    return commands.openSession(task?.sessionId ?? null, task?.sessionCwd ?? null);
  }

  function saveSettings() {
    ctx.applySettings?.();
    commands.saveSettings(store.settings);
    store.notify();
  }

  function empty() {
    return card(
      'empty',
      null,
      el('div', { class: 'title', text: t(TEXTS.nothing) }),
      el('div', { class: 'subtitle', text: t(TEXTS.dropOrAsk) }),
      el('div', { class: 'actions' }, el('button', { class: 'button primary', onclick: () => controller.setView('prompt') }, t(TEXTS.askClaude))),
    );
  }

  function finished() {
    const task = outcomeTask('finished');
    const isDesktop = task?.id === CLAUDE_DESKTOP_PILL;
    return card(
      'finished',
      'green',
      isAgentPill(task) ? who(task, t(TEXTS.finished)) : who(task, t(TEXTS.claudeFinished)),
      el('div', { class: 'title one-line', dir: 'auto', text: outcomeLine(task, t(TEXTS.sessionFinished)) }),
      el(
        'div',
        { class: 'actions' },
        el('button', { class: 'button secondary status-open', onclick: () => openTerminal(task) }, t(isDesktop ? TEXTS.openClaude : TEXTS.openTerminal)),
        el('button', { class: 'button primary status-ok', onclick: () => controller.collapse() }, t(TEXTS.ok)),
      ),
    );
  }

  function error() {
    const task = outcomeTask('error');
    const isN8n = task?.id === N8N_PILL;
    const whoText = isN8n ? 'n8n' : isAgentPill(task) ? t(TEXTS.agent) : 'Claude Code';
    let primary = null;
    if (isN8n) {
      if (!n8nAddress.asked) {
        n8nAddress = { asked: true, present: false };
        Promise.resolve(commands.secretPresent('n8n-url')).then((present) => {
          if (present === true && subject?.id === N8N_PILL) {
            n8nAddress.present = true;
            store.notify();
          }
        });
      }
      if (n8nAddress.present) {
        primary = el('button', { class: 'button primary status-open', onclick: () => (commands.openN8n(), controller.collapse()) }, t(TEXTS.openN8n));
      }
    } else {
      const label = task?.id === CLAUDE_DESKTOP_PILL ? TEXTS.openClaude : TEXTS.openTerminal;
      primary = el('button', { class: 'button primary status-open', onclick: () => (openTerminal(task), controller.collapse()) }, t(label));
    }
    return card(
      'error',
      'red',
      who(task, whoText),
      el('div', { class: 'title', text: t(isN8n ? TEXTS.workflowStopped : TEXTS.sessionStopped) }),
      el('div', { class: 'detail', dir: 'auto', text: outcomeLine(task, t(TEXTS.noDetail)) }),
      el('div', { class: 'actions' }, primary, el('button', { class: 'button secondary status-ok', onclick: () => controller.collapse() }, t(TEXTS.ok))),
    );
  }

  function confused() {
    return card('confused', 'pink', el('div', { class: 'title', text: t(TEXTS.tooManyHits) }), el('div', { class: 'subtitle', text: t(TEXTS.backSoon) }));
  }

  function note() {
    return card('note', null, el('div', { class: 'title', text: store.noteMessage ?? '' }));
  }

  function settings() {
    const s = store.settings;
    const soundOn = s.soundEnabled !== false;
    const toggle = el('button', {
      class: `switch${soundOn ? ' on' : ''}`,
      role: 'switch',
      'aria-checked': soundOn ? 'true' : 'false',
      onclick: () => {
        s.soundEnabled = !soundOn;
        saveSettings();
      },
    });
    const slider = el('input', {
      class: `volume${soundOn ? '' : ' off'}`,
      type: 'range',
      min: '0',
      max: String(VOLUME_MAX),
      step: String(VOLUME_STEP),
    });
    slider.value = String(s.soundVolume ?? 0.1);
    slider.addEventListener('change', () => {
      s.soundVolume = Number(slider.value);
      saveSettings();
    });
    const seconds = Math.round(Number(s.autoCloseInterval) || 0);
    const segments = AUTO_CLOSE_CHOICES.map((value) =>
      el(
        'button',
        {
          class: `segment${seconds === value ? ' on' : ''}`,
          onclick: () => {
            s.autoCloseInterval = value;
            saveSettings();
          },
        },
        `${value}s`,
      ),
    );
    const badge = (on, label) => el('span', { class: 'status-badge' }, el('span', { class: 'badge-dot', style: `background:${on ? '#22C55E' : '#F4505E'}` }), label);
    return card(
      'settings',
      null,
      el('div', { class: 'settings-row' }, toggle, el('span', { text: t(TEXTS.sound) }), slider),
      el('div', { class: 'settings-row' }, el('span', { class: 'timer-icon' }, icon(releaseIcons.clock, 13, { stroke: 2 })), el('span', { text: t(TEXTS.autoClose, { seconds }) }), segments),
      el(
        'div',
        { class: 'settings-row' },
        badge(s.hooksInstalled === true, 'Claude Code'),
        badge(false, 'API'),
        el('button', { class: 'link-button', onclick: () => commands.openSettingsWindow() }, t(TEXTS.settingsLink)),
      ),
    );
  }

  const views = { empty, finished, error, confused, note, settings };

  return {
    /** The view stopped showing: the next outcome view is about the session focused then. */
    leave() {
      subject = null;
    },
    render(view) {
      if (view !== 'error') n8nAddress = { asked: false, present: false };
      if (!Object.hasOwn(OUTCOME_STATE, view)) subject = null;
      return views[view]?.() ?? null;
    },
  };
}

// ---------------------------------------------------------------------------
// The page shell's seam: each status view registered with the page's view registry.

function statusKey(island, view) {
  const { store } = island;
  // Every session's state and latest step: an outcome view follows its own session, not the focus.
  const tasks = store.tasks.map((task) => [task.id, task.state, task.name, task.color, task.finalLine, stepSeqOf(task)]);
  return JSON.stringify([view, store.focusId, tasks, store.noteMessage, store.settings]);
}

/** Registers the status views; the registry is loaded here so node can import this module. */
export async function install(island) {
  const views = createStatusViews({
    store: island.store,
    controller: island.controller,
    commands: island.bridge ?? island.commands,
    applySettings: () => island.controller?.applySettings?.(),
  });
  const { registerView } = await import('./views.js');
  for (const view of STATUS_VIEWS) {
    let shown = null;
    registerView(view, {
      leave() {
        shown = null;
        views.leave();
      },
      render(element) {
        const key = statusKey(island, view);
        if (key === shown && element.firstChild) return;
        shown = key;
        element.replaceChildren(...[views.render(view)].filter(Boolean));
      },
    });
  }
}
