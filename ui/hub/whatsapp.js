// The WhatsApp section of the Integrations page: the switch that adds the WhatsApp pill, the gateway
// install and link, the options, the ignored chats and the advanced gateway settings.

import { el, t } from '../load.js';
import {
  gatewayConfigured, gatewayDefaults, installBusy, installFailureText, installStepText, linkStateColour, linkStateText, testResultText, webhookStateText, whatsappPillId,
} from '../shortcuts-chat.js';
import { findPill, isAvailable, maxActivePills, normalizePills } from '../shortcuts-pills.js';
import { dot } from './agents.js';
import { errorText, hint } from './pagekit.js';
import { hubButton, hubCard, hubRow, hubSwitch, segmented } from './ui.js';

/** The webhook port to save: a typed port from 1024 to 65535, else the saved one, else the default. */
export function webhookPort(typed, saved) {
  const n = Number(String(typed ?? '').trim());
  if (Number.isInteger(n) && n >= 1024 && n <= 65535) return n;
  return Number.isInteger(saved) ? saved : gatewayDefaults.webhookPort;
}

export function whatsappSection(ctx, scope, onPills) {
  const { bridge } = ctx;
  const card = hubCard();
  card.dataset.section = 'whatsapp';
  let view = null;
  let noRoom = false;
  let advanced = false;
  let filled = false;
  let wasInstalling = false;
  let testText = '';
  let saveError = '';
  const form = { gateway: 'gowa', url: '', credential: '', port: '', autoStart: true, gowaPath: '' };
  const fill = () => {
    const prefs = view?.prefs ?? {};
    form.gateway = prefs.gateway ?? 'gowa';
    form.url = view?.url ?? '';
    form.credential = '';
    form.port = String(prefs.port ?? gatewayDefaults.webhookPort);
    form.autoStart = prefs.autoStart !== false;
    form.gowaPath = prefs.gowaPath ?? '';
  };
  const options = (change = {}) => {
    const prefs = { ...(view?.prefs ?? {}), ...change };
    return bridge.whatsappSetOptions(Boolean(prefs.enabled), Boolean(prefs.muteGroups), Boolean(prefs.markReadOnOpen)).catch(() => null);
  };

  async function saveGateway(credential = form.credential === '' ? null : form.credential) {
    saveError = '';
    try {
      await bridge.whatsappSaveGateway({ gateway: form.gateway, url: form.url.trim(), credential, port: webhookPort(form.port, view?.prefs?.port), autoStart: form.autoStart, gowaPath: form.gowaPath.trim() });
      return true;
    } catch (e) {
      saveError = t('Could not save: {error}', { error: errorText(e) });
      return false;
    } finally {
      draw();
    }
  }

  function draw() {
    const prefs = view?.prefs ?? {};
    const enabled = Boolean(prefs.enabled);
    const toggle = hubSwitch(enabled, async (on) => {
      const { activeIntegrations } = normalizePills(ctx.settings);
      let next = activeIntegrations.filter((id) => id !== whatsappPillId);
      noRoom = false;
      if (on) {
        if (activeIntegrations.includes(whatsappPillId)) next = activeIntegrations;
        else if (activeIntegrations.length < maxActivePills) next = [...activeIntegrations, whatsappPillId];
        else noRoom = true;
      }
      // Without room for its pill nothing is turned on: the switch goes back off beside the reason.
      if (noRoom) return draw();
      options({ enabled: on });
      view = { ...(view ?? {}), prefs: { ...prefs, enabled: on } };
      onPills(next);
      draw();
    });
    toggle.dataset.setting = 'whatsapp';
    const parts = [
      el('h3', { class: 'hub-card-title' }, dot('green'), ' ', t('WhatsApp (experimental)')),
      el('p', { class: 'hub-warning' }, t('Unofficial integration: it goes through a gateway you run on this computer. Use it on your own account only. WhatsApp may restrict accounts that abuse it.')),
      hubRow(t('Show my WhatsApp messages'), null, toggle),
    ];
    if (noRoom) parts.push(el('p', { class: 'hub-error', 'data-role': 'no-room' }, t('Turn off another pill to make room for WhatsApp ({max} at most).', { max: maxActivePills })));
    if (enabled && view) {
      if ((prefs.gateway ?? 'gowa') === 'gowa') {
        if (installBusy(view.install)) parts.push(el('p', { class: 'hub-note' }, installStepText(view.install)));
        else if (view.installed) {
          parts.push(el('div', { class: 'hub-inline' }, el('span', { class: 'hub-ok' }, '✓'),
            el('span', {}, prefs.gowaVersion ? t('Gateway GOWA {version} installed, started by Nubix', { version: prefs.gowaVersion }) : t('Your GOWA gateway is set up')),
            hubButton(t('Update'), () => bridge.whatsappInstall(), 'plain', true)));
        } else {
          parts.push(el('div', { class: 'hub-inline' }, hubButton(t('Install WhatsApp'), () => bridge.whatsappInstall(), 'accent', true)),
            hint(t('Nubix downloads GOWA, the open-source gateway, from its GitHub page (about 15 MB, once), checks it and starts it. Then scan the QR code with your phone. No command line needed.')));
        }
        const failed = installFailureText(view.install);
        if (failed) parts.push(el('p', { class: 'hub-error' }, failed));
      }
      if (gatewayConfigured(view)) {
        const link = view.link ?? {};
        parts.push(el('div', { class: 'hub-inline' }, dot(linkStateColour(link)), el('span', {}, link.state === 'connected' && view.me ? t('Connected as {number}', { number: view.me }) : linkStateText(link))));
        if (link.state === 'connected') parts.push(hint(webhookStateText(view.webhook)));
        if (link.state === 'qr' || link.state === 'needsQr') {
          parts.push(view.qr ? el('img', { class: 'hub-qr', alt: '', src: view.qr, 'data-role': 'whatsapp-qr' }) : el('p', { class: 'hub-note' }, '…'),
            hint(t('On your phone: WhatsApp › Settings › Linked devices › Link a device, then scan this code.')));
        }
      }
      parts.push(
        hubRow(t('Mute groups (unless I’m mentioned)'), null, hubSwitch(prefs.muteGroups, (on) => {
          view.prefs = { ...view.prefs, muteGroups: on };
          options();
        })),
        hubRow(t('Mark as read when I open a conversation'), t('Off: marked read only when you reply. Never when a message just arrives.'), hubSwitch(prefs.markReadOnOpen, (on) => {
          view.prefs = { ...view.prefs, markReadOnOpen: on };
          options();
        })),
      );
      const ignore = el('input', { class: 'hub-field', type: 'text', placeholder: t('Phone number or chat id to ignore') });
      const add = () => {
        const chat = ignore.value.trim();
        if (!chat) return;
        ignore.value = '';
        bridge.whatsappIgnore(chat);
      };
      ignore.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') add();
      });
      parts.push(el('div', { class: 'hub-label' }, t('Ignored chats')),
        ...(view.ignored ?? []).map((c) => el('div', { class: 'hub-inline' }, el('span', {}, c.name || c.id), hubButton(t('Remove'), () => bridge.whatsappUnignore(c.id), 'plain', true))),
        el('div', { class: 'hub-inline' }, ignore, hubButton(t('Add'), add, 'plain', true)),
        hint(t('Nubix only talks to the gateway on this computer. Messages stay in memory, are never logged or saved, and are forgotten when Nubix quits. No photo or media is ever downloaded.')));
      const more = hubButton(t('Advanced: your own gateway'), () => {
        advanced = !advanced;
        if (advanced && !filled) {
          fill();
          filled = true;
        }
        draw();
      }, 'plain', true);
      more.dataset.action = 'advanced';
      parts.push(more);
      if (advanced) parts.push(advancedBox());
    }
    card.replaceChildren(...parts);
  }

  function advancedBox() {
    const field = (key, attributes) => {
      const input = el('input', { class: 'hub-field', type: 'text', 'data-field': `whatsapp-${key}`, ...attributes });
      input.value = form[key];
      input.addEventListener('input', () => {
        form[key] = input.value;
      });
      return input;
    };
    const gateway = segmented([['gowa', 'GOWA'], ['openwa', 'OpenWA']], form.gateway, (g) => {
      const other = g === 'gowa' ? gatewayDefaults.openwa : gatewayDefaults.gowa;
      if (form.url.trim() === other) form.url = '';
      form.gateway = g;
      draw();
    });
    const stored = Boolean(view?.hasCredential);
    const credential = field('credential', { type: 'password', autocomplete: 'off', placeholder: stored ? t('(stored)') : form.gateway === 'gowa' ? t('Basic auth  (user:password, if set)') : 'owa_…' });
    const rows = [
      hubRow(t('Gateway'), null, gateway),
      el('div', { class: 'hub-inline' }, field('url', { placeholder: gatewayDefaults[form.gateway] })),
      el('div', { class: 'hub-inline' }, credential, stored ? hubButton(t('Remove'), () => saveGateway(''), 'plain', true) : null),
    ];
    if (form.gateway === 'gowa') {
      rows.push(hubRow(t('Start GOWA automatically'), null, hubSwitch(form.autoStart, (on) => {
        form.autoStart = on;
        draw();
      })));
      if (form.autoStart) {
        rows.push(el('div', { class: 'hub-inline' }, field('gowaPath', { placeholder: t('Path to the GOWA binary (whatsapp)') })),
          hint(t('Nubix runs it on this computer only (127.0.0.1, the URL’s port), without downloading media, and stops it when Nubix quits. Its WhatsApp session stays in {path}.', { path: view?.gowaDir ?? '' })));
      }
    }
    const test = hubButton(t('Test connection'), async () => {
      testText = '';
      if (!(await saveGateway())) return;
      testText = '…';
      draw();
      const result = await bridge.whatsappTest();
      testText = testResultText(result);
      draw();
    }, 'plain', true);
    test.dataset.action = 'whatsapp-test';
    const save = hubButton(t('Save WhatsApp'), () => saveGateway(), 'accent', true);
    save.dataset.action = 'whatsapp-save';
    rows.push(hubRow(t('Nubix’s webhook port'), null, field('port', { type: 'number', min: '1024', max: '65535', class: 'hub-number' })),
      el('div', { class: 'hub-inline' }, save, test),
      saveError ? el('p', { class: 'hub-error', 'data-role': 'whatsapp-save-error' }, saveError) : null,
      testText ? el('p', { class: 'hub-note', 'data-role': 'whatsapp-test-result' }, testText) : null);
    return el('div', { class: 'hub-options' }, ...rows.filter(Boolean));
  }

  const take = (next) => {
    if (!next || typeof next !== 'object') return;
    const installing = installBusy(next.install);
    view = next;
    if (wasInstalling && !installing) fill();
    wasInstalling = installing;
    draw();
  };
  scope.listen('whatsapp-settings', take);
  Promise.resolve(bridge.whatsappSettings()).then(take);
  draw();
  return card;
}

export const whatsappAvailable = () => isAvailable(findPill(whatsappPillId));
