// The Accounts page: the Claude logins the accounts panel manages (each in its own folder), which
// one the VS Code chat uses and which to log into next, their limits, and the actions on them.
// Every call goes through AccountsPanelApi; the page follows the panel by long polling while shown.

import { AccountsPanelApi, errorText as panelErrorText, panelTrouble } from '../shortcuts-chat.js';
import { currentLanguage, el, t } from '../load.js';
import { dot } from './agents.js';
import { pageScope } from './pagekit.js';
import { hubButton, hubCard, hubLabel } from './ui.js';

export const GUIDE_KEY = 'nubix.accounts.guide';
export const RETRY_MS = 5000;

const list = (value) => (Array.isArray(value) ? value : []);
const two = (n) => String(n).padStart(2, '0');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const capital = (text) => (text ? text[0].toUpperCase() + text.slice(1) : text);

export const needsLogin = (a) => a?.authStatus === 'not_connected' || a?.authStatus === 'invalid';

function toDate(value) {
  if (value === null || value === undefined || value === '') return null;
  const d = new Date(typeof value === 'number' && value < 1e12 ? value * 1000 : value);
  return Number.isNaN(d.getTime()) ? null : d;
}

function format(date, options) {
  try {
    return new Intl.DateTimeFormat(currentLanguage(), options).format(date);
  } catch {
    return new Intl.DateTimeFormat('en', options).format(date);
  }
}

/** A reset time as the page shows it: today hh:mm; within 6 days weekday and time; else with the date. */
export function timeText(value, now = Date.now()) {
  const d = toDate(value);
  if (!d) return '';
  const clock = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const today = new Date(now);
  if (d.toDateString() === today.toDateString()) return clock;
  const weekday = format(d, { weekday: 'short' }).replace(/\.$/, '');
  if (Math.abs(d.getTime() - now) <= 6 * 86400000) return `${weekday} ${clock}`;
  return `${weekday} ${two(d.getDate())}/${two(d.getMonth() + 1)} ${clock}`;
}

/** The state dot and text of an account. */
export function accountState(a) {
  if (a?.busy) return { colour: 'amber', text: t('Checking…'), pulse: true };
  if (needsLogin(a)) return { colour: 'grey', text: t('Needs login') };
  if (a?.capacityStatus === 'limited') {
    const at = timeText(a.resetAt);
    return { colour: 'red', text: at ? t('Out of limit until {0}', { 0: at }) : t('Out of limit') };
  }
  if (a?.capacityStatus === 'available') return { colour: 'green', text: t('Available') };
  return { colour: 'amber', text: t('Not tested yet') };
}

/** A test result: passed when its kind is ok or limited. */
export function testOutcome(result) {
  if (!result) return { ok: false, error: t('The panel answered without a test result.') };
  if (result.kind === 'ok' || result.kind === 'limited') return { ok: true };
  return { ok: false, error: String(result.message || result.kind || '') };
}

function meter(name, reading, reported) {
  const row = el('div', { class: 'hub-meter' }, el('span', { class: 'hub-meter-name' }, name));
  const used = Number(reading?.usedPercentage);
  if (!reading || reading.usedPercentage === null || reading.usedPercentage === undefined || !Number.isFinite(used)) {
    row.append(el('span', { class: 'hub-note' }, reported ? t('not reported') : t('not read yet')));
    return row;
  }
  if (reading.expired) {
    row.append(el('span', { class: 'hub-note' }, t('renewed {0}', { 0: timeText(reading.resetsAt) })));
    return row;
  }
  const value = Math.max(0, Math.min(100, used));
  const level = value >= 90 ? 'high' : value >= 70 ? 'mid' : 'low';
  const width = value === 0 ? 0 : Math.max(2, value);
  row.append(
    el('span', { class: `hub-meter-bar ${level}` }, el('span', { class: 'hub-meter-fill', style: `width:${width}%` })),
    el('span', { class: 'hub-meter-value' }, `${Math.round(value)}%`),
    el('span', { class: 'hub-note' }, t('back {0}', { 0: timeText(reading.resetsAt) })),
  );
  return row;
}

const reportsUsage = (a) => Boolean(a?.usage && (a.usage.fiveHour || a.usage.sevenDay));
const meters = (a) => el('div', { class: 'hub-meters' }, meter(t('5 hours'), a?.usage?.fiveHour, reportsUsage(a)), meter(t('Week'), a?.usage?.sevenDay, reportsUsage(a)));
const joinDot = (...parts) => parts.filter(Boolean).join(' · ');

function readGuideOpen() {
  try {
    return globalThis.localStorage.getItem(GUIDE_KEY) !== 'closed';
  } catch {
    return true;
  }
}

export async function accountsPage(page, ctx, { api = AccountsPanelApi } = {}) {
  const scope = pageScope(ctx);
  const s = {
    overview: null,
    readError: null,
    bridgeState: null, // the bridge's status when the panel did not answer: what the user can do
    options: null,
    confirming: null,
    note: null,
    progress: '',
    name: '',
    dir: '',
    rename: {},
    profiles: [],
    profilesError: null,
    offOpen: false,
    guideOpen: readGuideOpen(),
    testing: false,
    adding: false,
  };
  const body = el('div', { class: 'hub-accounts-page' });

  const accounts = () => list(s.overview?.accounts);
  const byId = (id) => accounts().find((a) => a.id === id);
  const nameOf = (a) => a?.name ?? '';

  async function readOverview() {
    try {
      s.overview = await api.overview();
      s.readError = null;
      return true;
    } catch (e) {
      s.readError = panelErrorText(e);
      if (!s.overview) s.bridgeState = await Promise.resolve(ctx.bridge?.bridgeStatus?.()).catch(() => null);
      return false;
    }
  }

  // Every button that calls the panel: busy while it runs, its text an ok note, a failure a warn note.
  async function act(button, call) {
    if (button) {
      button.disabled = true;
      button.classList.add('busy');
    }
    try {
      const text = await call();
      if (text) s.note = { text, kind: 'ok' };
    } catch (e) {
      s.note = { text: panelErrorText(e), kind: 'warn' };
    }
    await readOverview();
    draw();
  }

  // ---- drawing, keeping the focused field and its selection
  function draw() {
    if (scope.left) return;
    const active = globalThis.document.activeElement;
    const field = active && body.contains(active) ? active.dataset.field : null;
    const selection = field ? [active.selectionStart, active.selectionEnd] : null;
    body.replaceChildren(...content());
    if (field) {
      const again = body.querySelector(`[data-field="${field}"]`);
      if (again) {
        again.focus();
        try {
          again.setSelectionRange(...selection);
        } catch {
          // not a text field
        }
      }
    }
  }

  const textField = (key, value, placeholder, onInput, attributes = {}) => {
    const input = el('input', { class: 'hub-field', type: 'text', value, placeholder, 'data-field': key, ...attributes });
    input.value = value;
    input.addEventListener('input', () => onInput(input.value));
    return input;
  };

  function content() {
    const parts = [];
    const addButton = hubButton(t('Add account'), () => toggleAdd(), 'accent', true);
    addButton.dataset.action = 'add';
    const testAll = hubButton(t('Test all'), (e) => runTestAll(e.currentTarget), 'plain', true);
    testAll.dataset.action = 'test-all';
    testAll.title = t('Sends a quick OK from each connected account and brings back how much each has left. Uses a little of each.');
    testAll.disabled = s.testing;
    parts.push(ctx.hero('accounts', t('Accounts'), t('Which Claude account the chat is on, the next one, and how much each has left.'), [addButton, testAll]));
    if (s.progress) parts.push(el('p', { class: 'hub-note', 'data-role': 'progress' }, s.progress));
    if (s.note) parts.push(el('p', { class: s.note.kind === 'ok' ? 'hub-ok' : 'hub-warning', 'data-role': 'note' }, s.note.text));
    if (s.options === 'add') parts.push(addForm());
    parts.push(guide());
    if (!s.overview) {
      if (s.readError) {
        const trouble = panelTrouble(s.readError, s.bridgeState);
        parts.push(hubCard(el('h3', { class: 'hub-card-title' }, t('The accounts panel did not answer.')),
          el('p', { class: 'hub-row-detail', 'data-role': 'advice' }, trouble.advice),
          el('p', { class: 'hub-note', 'data-role': 'detail', dir: 'auto' }, trouble.detail),
          hubButton(t('Try again'), async () => {
            await readOverview();
            draw();
          }, 'plain', true)));
      } else parts.push(el('div', { class: 'hub-skeleton' }, el('div'), el('div'), el('div')));
      return parts;
    }
    if (s.readError) parts.push(el('p', { class: 'hub-warning' }, t('Showing the last reading: {0}', { 0: s.readError })));
    if (s.overview.chat) parts.push(chatCard());
    const enabled = accounts().filter((a) => a.enabled !== false);
    const off = accounts().filter((a) => a.enabled === false);
    parts.push(hubLabel(t('{0} accounts · {1} connected', { 0: enabled.length, 1: s.overview.counts?.connected ?? 0 })));
    parts.push(...enabled.map(accountRow));
    if (off.length) {
      const open = s.offOpen || off.some((a) => a.id === s.options);
      const details = el('details', { class: 'hub-off', open: open ? '' : null }, el('summary', {}, t('Turned off ({0})', { 0: off.length })), ...off.map(accountRow));
      details.addEventListener('toggle', () => {
        s.offOpen = details.open;
      });
      parts.push(details);
    }
    const codex = s.overview.codex;
    if (codex?.installed) parts.push(hubLabel(t('Codex · ChatGPT plan')), codexRow(codex));
    return parts;
  }

  function guide() {
    const details = el('details', { class: 'hub-guide', open: s.guideOpen ? '' : null },
      el('summary', {}, t('How it works')),
      ...[
        [t('One login per folder'), t('Each account is a different Claude login, kept in its own folder (.claude, .claude-2…). They never mix.')],
        [t('Connect'), t("Opens Claude's official login in its own window. Your password never passes through Nubix.")],
        [t('Check or test'), t('Check only reads who is logged in and uses nothing. Test sends a quick OK and brings back how much of the limit is left.')],
        [t('When the chat runs out'), t('Nubix shows which account to log into next: the one with the most left. Log in inside the chat, then press "I switched, check".')],
      ].map(([title, text]) => el('div', { class: 'hub-guide-item' }, el('strong', {}, title), el('p', { class: 'hub-hint' }, text))));
    details.addEventListener('toggle', () => {
      s.guideOpen = details.open;
      try {
        globalThis.localStorage.setItem(GUIDE_KEY, details.open ? 'open' : 'closed');
      } catch {
        console.error('[nubix] accounts guide: could not remember it');
      }
    });
    return details;
  }

  function chatCard() {
    const chat = s.overview.chat;
    const current = chat.chat ?? {};
    const next = chat.next;
    const claudeFound = s.overview.claude?.found !== false;
    const state = accountState(current);
    const left = el('div', { class: 'hub-chat-side' }, el('div', { class: 'hub-note' }, t('In the chat now')),
      el('div', {}, dot(state.colour), ' ', el('strong', {}, current.emailMasked || nameOf(current))),
      el('div', { class: 'hub-note' }, joinDot(nameOf(current), state.text)), meters(current));
    const right = el('div', { class: 'hub-chat-side' }, el('div', { class: 'hub-note' }, t('When it runs out, log in with')));
    if (next) {
      right.append(...[el('div', {}, dot(next.capacityStatus === 'available' ? 'green' : 'amber'), ' ', el('strong', {}, next.emailMasked || nameOf(next))),
        el('div', { class: 'hub-note' }, nameOf(next)), meters(next), next.reason ? el('p', { class: 'hub-hint' }, next.reason) : null].filter(Boolean));
    } else {
      right.append(el('div', {}, t('No other account is free')),
        el('p', { class: 'hub-hint' }, chat.nextReset ? t('{0} comes back {1}', { 0: chat.nextReset.name, 1: timeText(chat.nextReset.at) }) : t('Test the accounts to see which still have limit.')));
    }
    const check = hubButton(t('I switched, check'), (e) => act(e.currentTarget, async () => {
      const before = current.emailMasked;
      const answer = await api.verify(current.id);
      if (needsLogin(answer) || answer?.authStatus === 'not_connected' || answer?.loggedIn === false) throw new Error(t('The chat is not logged in. Log in inside the chat and check again.'));
      const email = answer?.emailMasked ?? answer?.account?.emailMasked;
      if (email && email !== before) return t('Switch confirmed: the chat is on {0} now.', { 0: email });
      return t('The chat is still on {0}. If you just logged in, wait a few seconds and check again.', { 0: email || before || nameOf(current) });
    }), 'plain', true);
    if (!claudeFound) {
      check.disabled = true;
      check.title = t('Claude Code was not found on this computer.');
    }
    const ranOut = hubButton(t('The chat ran out of limit'), (e) => act(e.currentTarget, () => mark(current)), 'plain', true);
    ranOut.disabled = current.capacityStatus === 'limited';
    const buttons = [check, ranOut];
    if (next && next.needsCheck) buttons.push(hubButton(t('Test {0}', { 0: nameOf(next) }), (e) => act(e.currentTarget, () => testOne(next)), 'plain', true));
    return hubCard(
      el('h3', { class: 'hub-card-title' }, t('VS Code chat'), current.configLabel ? el('span', { class: 'hub-tag' }, current.configLabel) : null),
      el('div', { class: 'hub-chat-card' }, left, right),
      el('div', { class: 'hub-inline' }, ...buttons),
    );
  }

  async function testOne(a) {
    const outcome = testOutcome(await api.test(a.id));
    if (!outcome.ok) throw new Error(outcome.error);
    return null;
  }

  async function mark(a) {
    const reset = toDate(a?.usage?.fiveHour?.resetsAt);
    const at = reset ? `${two(reset.getHours())}:${two(reset.getMinutes())}` : null;
    await api.limit(a.id, at);
    return at ? t('{0} skipped until {1}.', { 0: nameOf(a), 1: at }) : t('{0} skipped until it is tested again.', { 0: nameOf(a) });
  }

  function accountRow(a) {
    const state = accountState(a);
    const tags = [];
    if (a.isChatProfile) tags.push(t('Chat'));
    if (s.overview.chat?.next?.id === a.id) tags.push(t('Next account'));
    if (a.plan) tags.push(capital(String(a.plan)));
    const tools = [];
    if (needsLogin(a)) {
      tools.push(hubButton(t('Connect'), (e) => act(e.currentTarget, async () => {
        await api.connect(a.id);
        return t('The Claude login opened in its own window. Passwords never pass through Nubix.');
      }), 'accent', true));
    } else {
      const open = hubButton(t('Open'), (e) => act(e.currentTarget, async () => {
        await api.open(a.id);
        return null;
      }), 'plain', true);
      open.title = t('Opens Claude Code in a terminal with this account.');
      tools.push(open);
    }
    const retest = hubButton(t('Test'), (e) => act(e.currentTarget, async () => {
      const outcome = testOutcome(await api.retest(a.id));
      if (!outcome.ok) throw new Error(outcome.error);
      return null;
    }), 'plain', true);
    retest.title = t('Reads the login, the plan and how much is left again. Uses a little.');
    const more = hubButton('⋯', () => {
      s.options = s.options === a.id ? null : a.id;
      s.confirming = null;
      draw();
    }, 'plain', true);
    more.title = t('More options');
    more.dataset.action = 'options';
    tools.push(retest, more);
    let warningText = null;
    if (a.dirExists === false) warningText = t("This account's folder no longer exists. Open ⋯ to remove it, then add it again.");
    else if (a.duplicateOf) warningText = t('Logged into the same account as {0}. Each folder needs a different account.', { 0: a.duplicateOf.name });
    else if (a.planView?.advice) warningText = a.planView.advice;
    return el('div', { class: 'hub-card hub-account-row', 'data-id': a.id },
      el('div', { class: 'hub-row' },
        el('div', { class: 'hub-row-text' },
          el('div', { class: 'hub-row-title' }, dot(state.colour), ' ', nameOf(a), ...tags.map((tag) => el('span', { class: 'hub-tag' }, tag))),
          el('div', { class: 'hub-row-detail' }, joinDot(a.emailMasked, a.configLabel, state.text)),
          a.planView?.text ? el('div', { class: `hub-plan ${a.planView.level ?? ''}`, title: a.planView.sub ?? null }, a.planView.text) : null),
        el('div', { class: 'hub-row-controls' }, ...tools)),
      needsLogin(a) ? el('p', { class: 'hub-hint' }, t('Connect to see its limits.')) : meters(a),
      warningText ? el('p', { class: 'hub-warning' }, warningText) : null,
      s.options === a.id ? optionsPanel(a) : null);
  }

  function optionsPanel(a) {
    const box = el('div', { class: 'hub-options', 'data-options': a.id });
    const option = (title, text, ...controls) => el('div', { class: 'hub-option' }, el('div', { class: 'hub-row-text' }, el('div', { class: 'hub-row-title' }, title), el('div', { class: 'hub-row-detail' }, text)), el('div', { class: 'hub-row-controls' }, ...controls));
    const renameValue = s.rename[a.id] ?? nameOf(a);
    const rename = textField(`rename-${a.id}`, renameValue, '', (v) => {
      s.rename[a.id] = v;
    });
    const save = hubButton(t('Save'), (e) => saveName(e?.currentTarget), 'plain', true);
    const saveName = (button) => {
      const name = (s.rename[a.id] ?? nameOf(a)).trim();
      if (!name) {
        s.note = { text: t("The name can't be empty."), kind: 'warn' };
        draw();
        return;
      }
      if (name === nameOf(a)) return;
      act(button ?? save, async () => {
        await api.update(a.id, { name });
        delete s.rename[a.id];
        return t('Renamed to {0}.', { 0: name });
      });
    };
    rename.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') saveName(save);
    });
    box.append(option(t('Name'), t('Only how it shows here. The login stays the same.'), rename, save));
    box.append(option(t('Check the login'), t('Reads who is logged in this folder. Uses nothing.'), hubButton(t('Check'), (e) => act(e.currentTarget, async () => {
      const answer = await api.verify(a.id);
      const loggedIn = answer && !needsLogin(answer) && answer.loggedIn !== false;
      return loggedIn ? t('{0} is logged in as {1}.', { 0: nameOf(a), 1: answer.emailMasked || '?' }) : t('{0} is not logged in. Connect it to use it.', { 0: nameOf(a) });
    }), 'plain', true)));
    if (!needsLogin(a)) {
      box.append(option(t('Test'), t('Sends a quick OK to Claude: uses a little, and brings back how much of the limit is left.'), hubButton(t('Test'), (e) => act(e.currentTarget, () => testOne(a)), 'plain', true)));
      if (a.capacityStatus !== 'limited') {
        const markButton = hubButton(t('Mark'), (e) => act(e.currentTarget, () => mark(a)), 'plain', true);
        markButton.dataset.action = 'mark';
        box.append(option(t('Ran out of limit'), t('Nubix stops suggesting it until the 5 hours come back.'), markButton));
      }
      if (s.confirming?.id === a.id && s.confirming.kind === 'logout') {
        box.append(el('div', { class: 'hub-confirm' }, el('strong', {}, t('Log out of {0}?', { 0: nameOf(a) })), el('p', { class: 'hub-hint' }, t('To use it again, you will need to log in to Claude again.')),
          hubButton(t('Log out'), (e) => act(e.currentTarget, async () => {
            s.confirming = null;
            await api.logout(a.id);
            return t('{0} logged out. Connect it again to use it.', { 0: nameOf(a) });
          }), 'danger', true),
          hubButton(t('Cancel'), () => {
            s.confirming = null;
            draw();
          }, 'plain', true)));
      } else {
        box.append(option(t('Log out'), t('Logs this folder out of Claude. The account stays on the list.'), hubButton(t('Log out'), () => {
          s.confirming = { id: a.id, kind: 'logout' };
          draw();
        }, 'danger', true)));
      }
    }
    const on = a.enabled !== false;
    box.append(option(on ? t('Turn off') : t('Turn on'), t('Off, Nubix never suggests it or tests it. Nothing is deleted.'), hubButton(on ? t('Turn off') : t('Turn on'), (e) => act(e.currentTarget, async () => {
      await api.update(a.id, { enabled: !on });
      s.options = null;
      return on ? t('{0} turned off.', { 0: nameOf(a) }) : t('{0} turned on.', { 0: nameOf(a) });
    }), 'plain', true)));
    if (s.confirming?.id === a.id && s.confirming.kind === 'remove') {
      const buttons = [hubButton(t('Only from the list'), (e) => act(e.currentTarget, async () => {
        s.confirming = null;
        s.options = null;
        await api.remove(a.id, false);
        return t('{0} left the list. Its folder stays on this computer.', { 0: nameOf(a) });
      }), 'plain', true)];
      buttons[0].dataset.action = 'remove-list';
      if (!a.isDefaultProfile) {
        const withFiles = hubButton(t('And delete {0}', { 0: a.configLabel ?? '' }), (e) => act(e.currentTarget, async () => {
          s.confirming = null;
          s.options = null;
          const answer = await api.remove(a.id, true);
          if (answer && (answer.filesRemoved === false || answer.deleteError)) {
            throw new Error(t('{0} left the list, but its folder could not be deleted. Close Claude on this account and delete {1} by hand.', { 0: nameOf(a), 1: a.configLabel ?? '' }));
          }
          return t('{0} removed, with its folder.', { 0: nameOf(a) });
        }), 'danger', true);
        withFiles.dataset.action = 'remove-files';
        buttons.push(withFiles);
      }
      buttons.push(hubButton(t('Cancel'), () => {
        s.confirming = null;
        draw();
      }, 'plain', true));
      box.append(el('div', { class: 'hub-confirm', 'data-confirm': 'remove' }, el('strong', {}, t('Remove {0}?', { 0: nameOf(a) })),
        el('p', { class: 'hub-hint' }, a.isDefaultProfile ? t('The main folder (.claude) is never deleted: it only leaves the list.') : t("Deleting the folder also deletes this account's login and settings.")),
        el('div', { class: 'hub-inline' }, ...buttons)));
    } else {
      const remove = hubButton(t('Remove'), () => {
        s.confirming = { id: a.id, kind: 'remove' };
        draw();
      }, 'danger', true);
      remove.dataset.action = 'remove';
      box.append(option(t('Remove'), t('Takes it off the list. You choose whether its folder goes too.'), remove));
    }
    return box;
  }

  function codexRow(c) {
    let state;
    if (c.error) state = { colour: 'red', text: t('Could not read it') };
    else if (c.loggedIn === false) state = { colour: 'grey', text: t('Not logged in') };
    else if (c.ok && c.readAt) state = { colour: 'green', text: t('Can help Claude') };
    else if (c.ok) state = { colour: 'grey', text: t('Not read yet') };
    else state = { colour: 'amber', text: t('Saving its quota') };
    const resets = c.resets && Number(c.resets.count) > 0 ? t('Free resets: {0} · the first expires {1}', { 0: c.resets.count, 1: timeText(c.resets.expiresAt) }) : null;
    const reported = Boolean(c.fiveHour || c.sevenDay);
    return el('div', { class: 'hub-card hub-account-row', 'data-id': 'codex' },
      el('div', { class: 'hub-row-title' }, dot(state.colour), ' ', 'Codex', c.plan ? el('span', { class: 'hub-tag' }, capital(String(c.plan))) : null),
      el('div', { class: 'hub-row-detail' }, c.error || c.motivo || state.text),
      resets ? el('p', { class: 'hub-hint' }, resets) : null,
      el('div', { class: 'hub-meters' }, meter(t('5 hours'), c.fiveHour, reported), meter(t('Week'), c.sevenDay, reported)),
      c.limit ? el('p', { class: 'hub-hint' }, t('Above {0}% in the 5 hours or the week, Claude stops sending work to Codex.', { 0: c.limit })) : null);
  }

  function addForm() {
    const name = textField('add-name', s.name, '', (v) => {
      s.name = v;
    });
    const dir = textField('add-dir', s.dir, '.claude-10', (v) => {
      s.dir = v;
    });
    const add = (connect) => async (e) => {
      if (s.adding) return;
      const n = s.name.trim();
      const d = s.dir.trim();
      if (!n || !d) {
        s.note = { text: t('Fill in the name and the folder.'), kind: 'warn' };
        draw();
        return;
      }
      s.adding = true;
      await act(e.currentTarget, async () => {
        try {
          const answer = await api.add(n, d, connect);
          s.options = null;
          s.name = '';
          s.dir = '';
          if (answer?.connectError) return t('{0} added, but the login did not open: {1}', { 0: n, 1: answer.connectError });
          return connect ? t('{0} added. The Claude login opened in its own window: log in there.', { 0: n }) : t('{0} added. Connect it when you want to use it.', { 0: n });
        } finally {
          s.adding = false;
        }
      });
    };
    const found = s.profiles.length
      ? el('div', { class: 'hub-found' }, el('div', { class: 'hub-label' }, t('Found on this computer')),
        ...s.profiles.map((p) => el('div', { class: 'hub-inline' }, el('strong', {}, p.name ?? p.suggestedName ?? ''), el('span', { class: 'hub-path' }, p.dirName ?? p.dir ?? ''),
          hubButton(t('Import'), (e) => act(e.currentTarget, async () => {
            const folder = p.dirName ?? p.dir;
            await api.importProfiles([folder]);
            s.profiles = s.profiles.filter((x) => x !== p);
            return t('{0} is on the list. Connect it, or check it if it is already logged in.', { 0: p.name ?? p.suggestedName ?? folder });
          }), 'plain', true))))
      : null;
    return hubCard(
      el('h3', { class: 'hub-card-title' }, t('New account')),
      el('div', { class: 'hub-inline' }, el('label', {}, t('Name')), name, el('label', {}, t('Folder')), dir),
      el('p', { class: 'hub-hint' }, t('The folder is created in your user folder. Each account needs its own.')),
      el('div', { class: 'hub-inline' }, hubButton(t('Add and connect'), add(true), 'accent', true), hubButton(t('Add only'), add(false), 'plain', true), hubButton(t('Cancel'), () => {
        s.options = null;
        draw();
      }, 'plain', true)),
      s.profilesError ? el('p', { class: 'hub-error' }, s.profilesError) : null,
      found,
    );
  }

  async function toggleAdd() {
    if (s.options === 'add') {
      s.options = null;
      draw();
      return;
    }
    s.options = 'add';
    draw();
    try {
      const suggestion = await api.suggestion();
      if (!s.name && !s.dir && suggestion) {
        s.name = suggestion.name ?? '';
        s.dir = suggestion.dir ?? suggestion.dirName ?? '';
      }
    } catch (e) {
      s.note = { text: panelErrorText(e), kind: 'warn' };
    }
    try {
      const found = await api.profiles();
      s.profiles = list(found?.profiles ?? found).filter((p) => !p.registered);
      s.profilesError = null;
    } catch (e) {
      s.profilesError = panelErrorText(e);
    }
    draw();
  }

  async function runTestAll(button) {
    const targets = accounts().filter((a) => a.enabled !== false && a.authStatus === 'connected');
    if (!targets.length) {
      s.note = { text: t('No connected account to test. Connect one first.'), kind: 'warn' };
      draw();
      return;
    }
    s.testing = true;
    s.note = null;
    if (button) button.disabled = true;
    const failures = [];
    for (const [i, a] of targets.entries()) {
      if (scope.left) return;
      const now = byId(a.id);
      if (!now || now.authStatus !== 'connected') continue;
      s.progress = t('Testing {0} of {1}: {2}', { 0: i + 1, 1: targets.length, 2: nameOf(a) });
      draw();
      try {
        const outcome = testOutcome(await api.test(a.id));
        if (!outcome.ok) failures.push(`${nameOf(a)}: ${outcome.error}`);
      } catch (e) {
        failures.push(`${nameOf(a)}: ${panelErrorText(e)}`);
      }
      await readOverview();
    }
    s.testing = false;
    s.progress = '';
    s.note = failures.length ? { text: t('Tested. Failed: {0}', { 0: failures.join(' · ') }), kind: 'warn' } : { text: t('All {0} accounts tested.', { 0: targets.length }), kind: 'ok' };
    draw();
  }

  // ---- following the panel while the page is shown
  async function follow() {
    while (!scope.left) {
      if (!s.overview) {
        await sleep(RETRY_MS);
        if (scope.left) return;
        await readOverview();
        draw();
        continue;
      }
      try {
        const answer = await api.wait(s.overview.version);
        if (scope.left) return;
        if (answer?.changed) {
          if (!(await readOverview())) await sleep(RETRY_MS);
          draw();
        }
      } catch (e) {
        if (scope.left) return;
        s.readError = panelErrorText(e);
        draw();
        await sleep(RETRY_MS);
      }
    }
  }

  page.append(body);
  await readOverview();
  draw();
  follow();
}
