// The island's chat view (`prompt`): the exchange with the chosen language model, the provider and
// model picker, and the answers rendered from their Markdown (markdown.js). The native side holds the
// conversation; the page sends each question, with the dropped file as context on the first one.

import { listenEvent } from '../engine.js';
import { el, markText, t } from '../load.js';
import { chatModel, pickModel, providerById, visibleProviders, withChatModel } from '../shortcuts-chat.js';
import { renderMarkdown } from './markdown.js';
import { WASHES } from './status.js';

const TEXTS = {
  askAnything: markText('Ask me anything…'),
  continue: markText('Continue…'),
  send: markText('Send'),
  switchModel: markText('Switch provider or model'),
  chooseModel: markText('Choose a model'),
  loading: markText('Loading models…'),
  noKey: markText('No API key — add it in Settings.'),
  openSettings: markText('Open Settings'),
  copy: markText('Copy'),
  copied: markText('Copied'),
};

const withoutError = (text) => String(text ?? '').replace(/^Error: /, '');
let nextMessageId = 1;

/** Copies text: the clipboard when the page has one, else a hidden text field and the copy command. */
async function copyText(text) {
  try {
    if (globalThis.navigator?.clipboard?.writeText) {
      await globalThis.navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // falls back below
  }
  const field = el('textarea', { style: 'position:fixed;opacity:0;pointer-events:none' });
  field.value = text;
  globalThis.document.body.append(field);
  field.select();
  let ok = false;
  try {
    ok = globalThis.document.execCommand('copy');
  } catch {
    ok = false;
  }
  field.remove();
  return ok;
}

export class ChatView {
  constructor(island) {
    this.island = island;
    this.busy = false;
    this.streaming = null;
    this.drawn = -1;
    this.pickerOpen = false;
    this.models = new Map(); // provider id -> [{id, label}]
    this.request = 0;
    this.pickerState = null; // {loading} | {error, settingsLink} | {list}
    this.keyMissing = false; // the last question found the provider without its key: it stays in the field
    this.element = null;
  }

  get store() {
    return this.island.store;
  }

  get bridge() {
    return this.island.bridge;
  }

  markdown(text) {
    return renderMarkdown(text, {
      openUrl: (url) => this.bridge.openUrl(url),
      copy: copyText,
      copyLabel: t(TEXTS.copy),
      copiedLabel: t(TEXTS.copied),
    });
  }

  remeasure() {
    this.store.notify();
  }

  mount(element) {
    this.element = element;
    this.chips = el('div', { class: 'chat-chips' });
    this.log = el('div', { class: 'chat-log' });
    this.notice = el('div', { class: 'chat-notice' });
    this.picker = el('div', { class: 'chat-picker' });
    this.modelButton = el('button', { class: 'chat-model', onclick: () => (this.pickerOpen ? this.closePicker() : this.openPicker()) });
    this.input = el('input', { class: 'chat-input', type: 'text', dir: 'auto', spellcheck: 'false', autocomplete: 'off' });
    this.input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        this.send();
      } else if (event.key === 'Escape' && this.pickerOpen) {
        event.preventDefault();
        this.closePicker();
      }
    });
    this.sendButton = el('button', { class: 'chat-send', onclick: () => this.send() }, '↑');
    element.replaceChildren(
      el(
        'div',
        { class: 'card washed chat-card', style: `--wash:${WASHES.indigo}` },
        this.chips,
        this.log,
        this.notice,
        this.picker,
        el('div', { class: 'chat-model-row' }, this.modelButton),
        el('div', { class: 'chat-bar' }, this.input, this.sendButton),
      ),
    );
  }

  render() {
    if (!this.element) return;
    const { store } = this;
    const file = store.droppedFile;
    const chipKey = file?.name ?? '';
    if (this.chips.dataset.file !== chipKey) {
      this.chips.dataset.file = chipKey;
      this.chips.replaceChildren(...(file ? [el('span', { class: 'chat-chip settle', text: file.name, title: file.path ?? file.name })] : []));
    }
    this.chips.hidden = this.pickerOpen || !file;
    this.log.hidden = this.pickerOpen;
    this.picker.hidden = !this.pickerOpen;
    this.notice.hidden = this.pickerOpen || !this.keyMissing;
    if (this.keyMissing && !this.notice.firstChild) this.notice.replaceChildren(t(TEXTS.noKey), ' ', this.settingsLink());
    const row = providerById(store.settings.chatProvider);
    const model = chatModel(store.settings);
    this.modelButton.replaceChildren(
      el('span', { class: 'chat-dot', style: `background:${row.accent}` }),
      el('span', { class: 'chat-model-name', text: model || t(TEXTS.chooseModel) }),
      el('span', { class: 'chat-chevron', text: '⇅' }),
    );
    this.modelButton.title = t(TEXTS.switchModel);
    this.modelButton.classList.toggle('on', this.pickerOpen);
    this.modelButton.disabled = this.busy;
    this.input.disabled = this.busy;
    this.input.placeholder = t(store.chatHistory.length === 0 ? TEXTS.askAnything : TEXTS.continue);
    this.sendButton.title = t(TEXTS.send);
    this.redrawLog();
  }

  redrawLog(force = false) {
    const count = this.store.chatHistory.length + (this.busy ? 0.5 : 0);
    if (!force && (count === this.drawn || this.streaming)) return;
    this.drawn = count;
    this.log.replaceChildren(
      ...this.store.chatHistory.map((message) =>
        message.role === 'user'
          ? el('div', { class: 'chat-message user' }, el('div', { class: 'chat-bubble', dir: 'auto', text: message.content }))
          : el('div', { class: 'chat-message assistant md', dir: 'auto' }, this.markdown(message.content)),
      ),
    );
    if (this.busy) this.log.append(el('div', { class: 'chat-typing' }, el('i'), el('i'), el('i')));
    this.log.scrollTop = this.log.scrollHeight;
  }

  /** The link to the hub's chat page, where the providers' keys are entered. */
  settingsLink() {
    return el('button', { class: 'link-button', onclick: () => this.bridge.openSettingsWindow('chat') }, t(TEXTS.openSettings));
  }

  showKeyMissing(missing) {
    if (this.keyMissing === missing) return;
    this.keyMissing = missing;
    this.notice.replaceChildren();
    this.render();
    this.remeasure();
  }

  onDelta(text) {
    if (!this.busy || typeof text !== 'string') return;
    if (!this.streaming) {
      this.log.querySelector('.chat-typing')?.remove();
      this.streaming = el('div', { class: 'chat-message assistant md', dir: 'auto' });
      this.log.append(this.streaming);
    }
    this.streaming.replaceChildren(this.markdown(text));
    this.log.scrollTop = this.log.scrollHeight;
  }

  async send() {
    const { store, bridge, island } = this;
    const query = this.input.value.trim();
    if (!query || this.busy) return;
    // Busy already while the key is looked up, so a second Enter cannot send twice.
    this.busy = true;
    const row = providerById(store.settings.chatProvider);
    if (row.secret && (await bridge.secretPresent(row.secret)) !== true) {
      // Nothing can answer: the question stays in its field for after the key is added.
      this.busy = false;
      this.closePicker();
      this.showKeyMissing(true);
      this.render();
      if (store.view === 'prompt') this.input.focus();
      return;
    }
    this.showKeyMissing(false);
    this.closePicker();
    this.input.value = '';
    island.sounds.play('send');
    const first = store.chatHistory.length === 0;
    store.chatHistory = [...store.chatHistory, { id: nextMessageId++, role: 'user', content: query }];
    store.stateOverride = 'thinking';
    this.render();
    store.notify();
    const file = store.droppedFile;
    const context = first && file ? { kind: 'file', name: file.name, path: file.path } : null;
    try {
      const answer = await bridge.chatSend(query, context);
      store.chatHistory = [...store.chatHistory, { id: nextMessageId++, role: 'assistant', content: String(answer?.text ?? '') }];
      store.stateOverride = null;
      island.sounds.play('finish');
    } catch (error) {
      store.stateOverride = null;
      store.noteMessage = withoutError(error?.message ?? error);
      island.controller.setView('note');
      island.sounds.play('error');
    } finally {
      this.busy = false;
      this.streaming = null;
      this.redrawLog(true);
      this.render();
      store.notify();
      if (store.view === 'prompt') this.input.focus();
    }
  }

  // --- the model picker ---

  openPicker() {
    this.pickerOpen = true;
    this.drawPicker();
    this.loadModels();
    this.render();
    this.remeasure();
  }

  closePicker() {
    if (!this.pickerOpen) return;
    this.pickerOpen = false;
    this.request += 1;
    this.render();
    this.remeasure();
  }

  saveSettings(settings) {
    this.store.settings = settings;
    this.bridge.saveSettings(settings);
  }

  async loadModels() {
    const { store, bridge } = this;
    const row = providerById(store.settings.chatProvider);
    const cached = this.models.get(row.id);
    const request = ++this.request;
    if (cached) {
      this.settle(row, cached);
      return;
    }
    if (row.secret && (await bridge.secretPresent(row.secret)) !== true) {
      if (request !== this.request) return;
      this.pickerState = { error: t(TEXTS.noKey), settingsLink: true };
      this.drawPicker();
      return;
    }
    this.pickerState = { loading: true };
    this.drawPicker();
    try {
      const list = await bridge.chatModels(row.id);
      if (request !== this.request) return;
      const models = (Array.isArray(list) ? list : []).filter((m) => m && typeof m.id === 'string');
      if (!row.urlField) this.models.set(row.id, models);
      this.settle(row, models);
    } catch (error) {
      if (request !== this.request) return;
      this.pickerState = { error: withoutError(error?.message ?? error), settingsLink: Boolean(row.secret) };
      this.drawPicker();
    }
  }

  settle(row, models) {
    const current = chatModel(this.store.settings);
    const chosen = pickModel(
      row,
      models.map((m) => m.id),
      current,
    );
    if (chosen && chosen !== current) this.saveSettings(withChatModel(this.store.settings, row.id, chosen));
    this.pickerState = { list: models };
    this.drawPicker();
    this.render();
  }

  drawPicker() {
    const { store, island } = this;
    if (!this.pickerOpen) return;
    const current = providerById(store.settings.chatProvider);
    const chips = el(
      'div',
      { class: 'chat-providers' },
      ...visibleProviders(store.settings).map((row) =>
        el(
          'button',
          {
            class: `chat-provider${row.id === current.id ? ' on' : ''}`,
            onclick: () => {
              if (row.id === current.id) return;
              this.saveSettings({ ...store.settings, chatProvider: row.id });
              this.showKeyMissing(false);
              island.sounds.play('pop');
              this.drawPicker();
              this.loadModels();
              this.render();
            },
          },
          el('span', { class: 'chat-dot', style: `background:${row.accent}` }),
          String(row.name),
        ),
      ),
    );
    const state = this.pickerState ?? {};
    let body;
    if (state.loading) body = el('div', { class: 'chat-picker-note', text: t(TEXTS.loading) });
    else if (state.error !== undefined) {
      body = el(
        'div',
        { class: 'chat-picker-note' },
        state.error,
        state.settingsLink ? this.settingsLink() : null,
      );
    } else {
      const model = chatModel(store.settings);
      body = el(
        'div',
        { class: 'chat-models' },
        ...(state.list ?? []).map((m) =>
          el(
            'button',
            {
              class: `chat-model-item${m.id === model ? ' on' : ''}`,
              title: m.id,
              onclick: () => {
                this.saveSettings(withChatModel(store.settings, current.id, m.id));
                island.sounds.play('blip');
                this.closePicker();
              },
            },
            `${m.id === model ? '✓ ' : ''}${m.label ?? m.id}`,
          ),
        ),
      );
    }
    this.picker.replaceChildren(chips, body);
    this.picker.querySelector('.chat-model-item.on')?.scrollIntoView?.({ block: 'nearest' });
  }
}

/** Registers the `prompt` view and the hook chatBusy; listens to "chat-delta". */
export async function install(island) {
  const chat = new ChatView(island);
  island.hooks.chatBusy = () => chat.busy;
  listenEvent('chat-delta', (text) => chat.onDelta(text));
  const { registerView } = await import('./views.js');
  registerView('prompt', {
    mount: (element) => chat.mount(element),
    render: () => chat.render(),
    escape: () => {
      if (!chat.pickerOpen) return false;
      chat.closePicker();
      return true;
    },
    leave: () => chat.closePicker(),
  });
  return chat;
}
