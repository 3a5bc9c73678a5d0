// The OK Nubix page: the wake phrase, the spoken answers and what stays on this computer. Its
// settings live with the dictation's (flow prefs); the ElevenLabs key goes only to the credential store.

import { el, t } from '../load.js';
import { errorText, hint, modelControl, pageScope } from './pagekit.js';
import { storeName } from './pills.js';
import { hubButton, hubCard, hubLabel, hubRow, hubSwitch, segmented } from './ui.js';

const ELEVENLABS = 'elevenlabs-api-key';

export async function voicePage(page, ctx) {
  const scope = pageScope(ctx);
  const status = ctx.status;
  const prefs = status.prefs ?? {};
  const store = storeName(status.platform);
  let hasKey = Boolean(await ctx.bridge.secretPresent(ELEVENLABS));
  const setPref = (key, value) => {
    ctx.setPrefs((p) => {
      p[key] = value;
    });
    ctx.redraw();
  };

  const listening = hubCard(
    hubRow(t('Listen for « OK Nubix »'), t('The microphone stays open; only what follows « OK Nubix » goes further.'), hubSwitch(prefs.voice, (on) => setPref('voice', on))),
    hubRow(t('Parakeet, on your computer'), t('Hears « OK Nubix » here, without the internet.'), modelControl(ctx, scope, 'voice')),
  );
  if (prefs.voice) {
    if (!status.hasClaudeKey) listening.append(el('p', { class: 'hub-warning', 'data-role': 'voice-warning' }, t('Nubix answers with Claude: add your Claude key in Dodad → Chat.')));
    else if (status.models?.parakeet?.state !== 'ready') listening.append(el('p', { class: 'hub-warning', 'data-role': 'voice-warning' }, t('Download the voice model so Nubix can hear you.')));
  }

  const answers = hubCard(hubRow(t('Nubix answers out loud'), null, segmented([['system', t('System voice')], ['elevenlabs', 'ElevenLabs'], ['off', t('Text only')]], prefs.voiceOutput ?? 'system', (v) => setPref('voiceOutput', v))));
  if ((prefs.voiceOutput ?? 'system') === 'elevenlabs') {
    answers.append(hubRow(t('Voice'), null, segmented([['female', t('Female')], ['male', t('Male')]], prefs.voiceGender ?? 'female', (v) => setPref('voiceGender', v))));
    const keyBox = el('div', { class: 'hub-inline', 'data-role': 'elevenlabs-key' });
    const drawKey = () => {
      if (hasKey) {
        keyBox.replaceChildren(el('span', { class: 'hub-ok' }, '✓'), el('span', { class: 'hub-note' }, t('Key saved in the {store}.', { store })), hubButton(t('Remove'), async () => {
          try {
            await ctx.bridge.secretClear(ELEVENLABS);
            hasKey = false;
          } catch (e) {
            console.error('[bravik] ElevenLabs key not removed', errorText(e));
          }
          drawKey();
        }, 'danger', true));
        return;
      }
      const input = el('input', { class: 'hub-field', type: 'password', autocomplete: 'off', placeholder: t('ElevenLabs key'), 'data-secret': ELEVENLABS });
      const save = async () => {
        const value = input.value.trim();
        if (!value) return;
        try {
          await ctx.bridge.secretSet(ELEVENLABS, value);
          hasKey = true;
          drawKey();
        } catch (e) {
          input.classList.add('failed');
          input.title = errorText(e);
        }
      };
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') save();
      });
      keyBox.replaceChildren(input, hubButton(t('Save key'), save, 'accent', true));
    };
    drawKey();
    answers.append(hubRow(t('ElevenLabs key'), null), keyBox);
  }

  page.append(
    ctx.hero('voice', 'OK Nubix', t('Say « OK Nubix », then ask anything: add a pill, play music, the weather, an email to prepare.')),
    hubLabel(t('Listening')), listening,
    hubLabel(t('Answers')), answers,
    hubLabel(t('Privacy')),
    hubCard(hint(t('Your voice never leaves this computer: Parakeet turns it into text here. Only the words after « OK Nubix » go to Anthropic with your Claude key, and to ElevenLabs if you picked it for the answers.')),
      hint(t('An email is never sent by Nubix: your mail app opens with it written, and you send it.'))),
  );
}
