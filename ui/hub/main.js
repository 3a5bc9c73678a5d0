// The settings hub page's start-up: boot (settings copy and version), language, then the frame.
// `ready` resolves to the hub once its first page is shown, or to null without a root element.

import { CommandBridge, listenEvent } from '../engine.js';
import { isRightToLeft, loadAndSetLanguage, onLanguageChange, pickLanguage, systemLanguages } from '../load.js';
import { defaultSettings } from '../shortcuts-pills.js';
import { accountsPage } from './accounts.js';
import { renderAgents } from './agents.js';
import { renderChat } from './chat.js';
import { renderPhone } from './phone.js';
import { renderIntegrations, renderPills } from './pills.js';
import { renderShortcuts } from './shortcuts.js';
import { dodadRenderer } from './general.js';
import { flowSettingsPage } from './flowsettings.js';
import { dictationPage } from './home.js';
import { buildHub } from './hub.js';
import { dictionaryPage, insightsPage, snippetsPage, stylesPage } from './lists.js';
import { notesPage } from './notes.js';
import { voicePage } from './voice.js';

const flowPages = {
  dictation: dictationPage,
  notes: notesPage,
  insights: insightsPage,
  dictionary: dictionaryPage,
  snippets: snippetsPage,
  styles: stylesPage,
  flowsettings: flowSettingsPage,
  accounts: accountsPage,
  voice: voicePage,
};

const dodadSections = {
  agents: renderAgents,
  pills: renderPills,
  integrations: renderIntegrations,
  chat: renderChat,
  phone: renderPhone,
  shortcuts: renderShortcuts,
};

function applyDirection() {
  const doc = globalThis.document;
  doc.documentElement.dir = isRightToLeft() ? 'rtl' : 'ltr';
  doc.title = 'Nubix';
}

export async function start({ root = globalThis.document?.getElementById('root'), bridge = CommandBridge } = {}) {
  if (!root) return null;
  const boot = await bridge.boot();
  const settings = { ...defaultSettings(), ...(boot?.settings && typeof boot.settings === 'object' ? boot.settings : {}) };
  await loadAndSetLanguage(pickLanguage(settings.language, systemLanguages()));
  applyDirection();
  const hub = buildHub(root, { version: boot?.version ?? '', flowPages, dodad: dodadRenderer({ sections: dodadSections }), bridge, settings });
  onLanguageChange(() => {
    applyDirection();
    hub.redraw();
  });
  listenEvent('settings-changed', (record) => {
    if (!record || typeof record !== 'object') return;
    hub.ctx.settings = { ...hub.ctx.settings, ...record };
    loadAndSetLanguage(pickLanguage(hub.ctx.settings.language, systemLanguages()));
  });
  return hub.ready;
}

export const ready = start();
