// The dictation settings page: keys, microphone, recognition, the notetaker's summaries, opening
// at launch and the history's privacy.

import { el, markText, t } from '../load.js';
import { keyPicker } from './keypicker.js';
import { askInline, hint, modelControl, pageScope } from './pagekit.js';
import { dictationKeyName, hubButton, hubCard, hubLabel, hubRow, hubSelect, hubSwitch, keycap } from './ui.js';

const KEEP_CHOICES = [[0, markText("Don't keep")], [7, markText('7 days')], [30, markText('30 days')], [365, markText('1 year')], [-1, markText('Forever')]];

/** The microphone choices: the default (named when known), every input device, and a saved device that is gone. */
export function micChoices(status) {
  const listed = Array.isArray(status.mics) ? status.mics.filter((m) => typeof m?.name === 'string' && m.name) : [];
  const mics = listed.map((m) => m.name);
  const defaultMic = listed.find((m) => m.default === true)?.name;
  const fallback = defaultMic ? `${t('System default')} (${defaultMic})` : t('System default');
  const choices = [['', fallback], ...mics.map((m) => [m, m])];
  const saved = status.prefs?.mic;
  if (saved && !mics.includes(saved)) choices.push([saved, saved]);
  return choices;
}

export async function flowSettingsPage(page, ctx) {
  const scope = pageScope(ctx);
  const status = ctx.status;
  const prefs = status.prefs;
  const windows = status.platform === 'windows';
  const wayland = status.keys === 'wayland';
  const set = (field) => (value) =>
    ctx.setPrefs((p) => {
      p[field] = value;
    });

  // Keys
  let holdControl;
  if (wayland) holdControl = keycap('Ctrl+Alt+V');
  else if (windows) holdControl = keyPicker(ctx, scope, 'dictation');
  else {
    holdControl = hubSelect(['right_ctrl', 'right_alt', 'right_shift', 'left_ctrl_super'].map((id) => [id, dictationKeyName(id, status.platform)]), prefs.key ?? 'right_ctrl', (key) => {
      ctx.setPrefs((p) => {
        p.key = key;
        p.customKeys = [];
      });
      ctx.redraw();
    });
    holdControl.dataset.setting = 'key';
  }
  const freeKeys = Array.isArray(prefs.freeKeys) ? prefs.freeKeys : [];
  const handsFree = windows && !wayland
    ? hubRow(t('Hands-free'), freeKeys.length ? t('Tap once, speak as long as you like, tap again to paste.') : t('Tap twice, speak as long as you like, tap once to paste.'), keyPicker(ctx, scope, 'free'))
    : null;
  const keys = hubCard(
    hubRow(t('Hold a key to dictate anywhere'), null, hubSwitch(prefs.enabled, (on) => {
      set('enabled')(on);
      ctx.redraw();
    })),
    hubRow(t('Hold to dictate'), null, holdControl),
    !wayland && prefs.key === 'right_alt' && !(prefs.customKeys?.length) ? el('p', { class: 'hub-warning' }, t('On a keyboard with AltGr, the right Alt types characters: pick another key.')) : null,
    hubRow(t('Where the pill is'), null, hubSelect([['bottom', t('Bottom')], ['left', t('Left')], ['right', t('Right')]], prefs.edge ?? 'bottom', set('edge'))),
    handsFree,
    hubRow(t('Paste the last dictation again'), t('When the words went to the wrong place.'), hubButton(t('Paste again'), () => ctx.flow.pasteAgain(), 'plain', true)),
    hubRow(t('Cancel a dictation'), null, keycap('Esc')),
    wayland ? el('p', { class: 'hub-warning' }, t('On Wayland, the desktop holds the dictation key for Nubix: Ctrl+Alt+V, or the keys you picked when it asked. The first paste asks once to let Nubix type for you.')) : null,
    !wayland && status.keys !== 'ok' ? el('p', { class: 'hub-warning' }, t("Nubix can't watch the keyboard here: use the pill's microphone to dictate.")) : null,
  );

  // Privacy
  const eraseBox = el('div', { class: 'hub-inline', 'data-role': 'erase' });
  const drawErase = () =>
    eraseBox.replaceChildren(
      hubButton(t('Erase the history'), () => ctx.flow.clear(false), 'plain', true),
      hubButton(t('Erase everything'), () => askInline(eraseBox, t('Erase the history and the statistics?'), t('Erase everything'), () => ctx.flow.clear(true), drawErase), 'danger', true),
    );
  drawErase();
  const keep = hubSelect(KEEP_CHOICES.map(([days, text]) => [String(days), t(text)]), String(prefs.keepDays ?? 30), (value) => set('keepDays')(Number(value)));
  keep.dataset.setting = 'keepDays';

  const mic = hubSelect(micChoices(status), prefs.mic ?? '', set('mic'));
  mic.dataset.setting = 'mic';

  page.append(
    ctx.hero('flowsettings', t('Settings'), null),
    hubLabel(t('Keys')),
    keys,
    hubLabel(t('Microphone')),
    hubCard(hubRow(t('The one Nubix listens to for dictation and calls.'), null, mic)),
    hubLabel(t('Recognition')),
    hubCard(
      hubRow(t('Parakeet, on your computer'), null, modelControl(ctx, scope, 'flowsettings')),
      hint(t('Your voice never leaves this computer: Parakeet turns it into text here, and the recording is dropped as soon as it is pasted.')),
    ),
    hubLabel(t('Notetaker')),
    hubCard(
      hubRow(t('Summaries'), null, hubSelect([['claude', t('Claude (your key)')], ['off', t('No summary')]], prefs.summaryEngine ?? 'claude', set('summaryEngine'))),
      hint(t('With Claude, the transcript (never the audio) goes to Anthropic with your key from Dodad → Chat.')),
      hint(t('Everything stays on this computer. Tell the people in the call that you are recording.')),
    ),
    hubLabel(t('App')),
    hubCard(hubRow(t('Open this window when you open Nubix'), t('Not when Nubix starts with the computer.'), hubSwitch(prefs.openAtLaunch !== false, set('openAtLaunch')))),
    hubLabel(t('Privacy')),
    hubCard(
      hubRow(t('Keep the history'), null, keep),
      eraseBox,
      hint(t("The history, the statistics and your notes stay on this computer, in Nubix's folder. Dictations are never saved as audio; a call's audio is deleted as soon as its transcript is written.")),
    ),
  );
}
