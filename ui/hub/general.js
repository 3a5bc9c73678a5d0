// The General page and the dodad renderer that gathers what the dodad pages show.

import { soundNames } from '../engine.js';
import { el, languageList, liveText, pickLanguage, loadAndSetLanguage, systemLanguages, t } from '../load.js';
import { hubButton, hubCard, hubLabel, hubRow, hubSelect, hubSwitch } from './ui.js';

const RELOAD_RECOUNT_MS = 300;
const CLEARED_SHOWN_MS = 2400;
const AUTO_CLOSE_DEFAULT = 15;

/** An auto-close entry as stored: whole seconds 5..120, 15 for an empty or invalid entry. */
export function autoCloseSeconds(text) {
  const value = Number.parseInt(String(text ?? '').trim(), 10);
  if (!Number.isFinite(value)) return AUTO_CLOSE_DEFAULT;
  return Math.min(120, Math.max(5, value));
}

/** The choice shown for the "screen" setting among the monitors' keys. */
export function shownScreen(setting, monitors) {
  const value = String(setting ?? '');
  const keys = (monitors ?? []).map((m) => m.key);
  let shown = keys.find((k) => k === value);
  if (!shown && value.startsWith('at:')) {
    const head = value.split('|')[0];
    shown = keys.find((k) => k.split('|')[0] === head);
  }
  if (!shown && value.includes('|')) {
    const tail = value.slice(value.indexOf('|') + 1);
    shown = keys.find((k) => k.includes('|') && k.slice(k.indexOf('|') + 1) === tail);
  }
  return shown ?? (value || 'primary');
}

const hint = (text) => el('p', { class: 'hub-hint' }, text);

export async function renderGeneral(sections, ctx) {
  const { bridge } = ctx;
  const set = (key, value) => {
    ctx.settings = { ...ctx.settings, [key]: value };
    ctx.save();
  };
  const [monitors, recap, custom] = await Promise.all([bridge.listMonitors(), bridge.recapPrefs(), bridge.customSounds([...soundNames])]);
  const s = ctx.settings;

  // Sound
  const count = el('span', { class: 'hub-count' });
  const showCount = (list) => {
    const n = Array.isArray(list) ? list.length : 0;
    count.textContent = n > 0 ? t('{0} custom', { 0: n }) : '';
  };
  showCount(custom);
  const volume = el('input', { type: 'range', min: '0', max: '0.2', step: '0.005', class: 'hub-slider' });
  volume.value = String(s.soundVolume ?? 0.12);
  volume.addEventListener('change', () => set('soundVolume', Number(volume.value)));
  const general = hubCard(
    hubRow(liveText('Sound'), null, hubSwitch(s.soundEnabled, (on) => set('soundEnabled', on)), volume),
    hubRow(
      null,
      null,
      hubButton(liveText('Open sounds folder'), () => bridge.revealSoundsFolder(), 'plain', true),
      hubButton(
        liveText('Reload sounds'),
        async () => {
          await bridge.reloadSounds();
          setTimeout(async () => showCount(await bridge.customSounds([...soundNames])), RELOAD_RECOUNT_MS);
        },
        'plain',
        true,
      ),
      count,
    ),
    hint(liveText("Drop a file named like one of Nubix's sounds (finish.wav, approval.mp3, greet.m4a…) in the sounds folder to replace it, then Reload.")),
  );

  // Auto-close
  const seconds = el('input', { type: 'number', min: '5', max: '120', step: '1', class: 'hub-number', 'data-setting': 'autoCloseInterval' });
  seconds.value = String(s.autoCloseInterval ?? AUTO_CLOSE_DEFAULT);
  seconds.addEventListener('change', () => {
    const value = autoCloseSeconds(seconds.value);
    seconds.value = String(value);
    set('autoCloseInterval', value);
  });

  // Island lives on
  const screenChoices = [
    ['primary', t('Main display')],
    ['cursor', t('Display under the cursor')],
    ...(Array.isArray(monitors) ? monitors.map((m) => [m.key, m.label]) : []),
  ];
  const screenSelect = hubSelect(screenChoices, shownScreen(s.screen, monitors), (value) => set('screen', value));
  screenSelect.dataset.setting = 'screen';

  // Weekly recap
  const cleared = el('span', { class: 'hub-note' });
  const clear = hubButton(liveText('Clear history'), async () => {
    clear.disabled = true;
    await bridge.recapClear();
    clear.disabled = false;
    cleared.textContent = t('History cleared.');
    setTimeout(() => {
      cleared.textContent = '';
    }, CLEARED_SHOWN_MS);
  }, 'plain', true);

  // Language
  const languages = [['', t('System')], ...languageList.map((l) => [l.code, l.name])];
  const language = hubSelect(languages, s.language ?? '', async (value) => {
    set('language', value);
    await loadAndSetLanguage(pickLanguage(value, systemLanguages()));
  });

  sections.append(
    hubLabel(liveText('General')),
    general,
    hubCard(hubRow(liveText('Open on hover'), liveText('Hovering the island opens it; it folds again shortly after the pointer leaves. Click inside to keep it open.'), hubSwitch(s.openOnHover, (on) => set('openOnHover', on)))),
    hubCard(hubRow(liveText('Show clock in the island'), liveText('The date and the time in the middle of the island when it is compact.'), hubSwitch(s.showClock, (on) => set('showClock', on)))),
    hubCard(hubRow(liveText('Auto-close'), liveText('seconds after you leave the island'), seconds)),
    hubCard(hubRow(liveText('Island lives on'), null, screenSelect)),
    hubCard(hubRow(liveText('Launch at startup'), null, hubSwitch(s.autostart, (on) => set('autostart', on)))),
    hubCard(
      hubRow(liveText('Weekly recap'), liveText('Keep a history of my coding sessions'), hubSwitch(recap ? recap.enabled !== false : true, (on) => bridge.recapSetEnabled(on))),
      hubRow(null, null, clear, cleared),
      hint(liveText('Counts and project names only — never commands, files or prompts. Kept on this computer for 12 weeks.')),
    ),
    hubCard(hubRow(liveText('Language'), null, language)),
    el('p', { class: 'hub-footer' }, liveText('No telemetry. Network requests only go to the services you configure yourself.')),
  );
}

// Keys whose presence the integration and pill sections show.
const INTEGRATION_KEYS = [
  'stripe-api-key', 'github-token', 'gitlab-url', 'gitlab-token', 'gitea-url', 'gitea-token', 'vercel-token',
  'n8n-url', 'n8n-api-key', 'resend-api-key', 'notion-api-key', 'calcom-api-key',
];
const HOOKS_FALLBACK = () => ({
  installed: false,
  planRelayInstalled: false,
  settingsPath: '',
  hookPath: '',
  hookReady: false,
  accounts: [],
  bridgeError: null,
  error: t('Nubix could not read the hooks.'),
});

/** Gathers, one after the other, what the dodad sections read, then draws the current page's. */
export function dodadRenderer({ sections = {} } = {}) {
  return {
    async gather(bridge) {
      const data = {};
      data.hooks = (await bridge.hooksStatus()) ?? HOOKS_FALLBACK();
      data.agentHooks = await bridge.agentHooksList();
      data.bridge = await Promise.resolve(bridge.bridgeStatus()).catch((e) => ({ unread: String(e?.message ?? e).replace(/^Error: /, '') }));
      data.anthropicKey = await bridge.secretPresent('anthropic-api-key');
      data.shortcuts = await bridge.shortcutsStatus();
      data.keys = {};
      for (const name of INTEGRATION_KEYS) data.keys[name] = await bridge.secretPresent(name);
      data.agentHooksStatus = await bridge.agentHooksStatus();
      return data;
    },
    async render(id, box, ctx) {
      const data = await this.gather(ctx.bridge);
      if (id === 'general') return renderGeneral(box, ctx, data);
      const section = sections[id];
      if (section) return section(box, ctx, data);
      return undefined;
    },
  };
}
