// The Chat page: the Claude key and model, the other providers' keys, and the local model servers.
// Keys go only to the credential store (secret_set, or local_set_key for a server's key); the page
// keeps nothing but whether each one is present.

import { el, t } from '../load.js';
import { chatProviders, classifyServerUrl, localServerKeySecret, pickModel, providerById, withChatModel } from '../shortcuts-chat.js';
import { dot } from './agents.js';
import { errorText, hint, pageScope } from './pagekit.js';
import { storeName } from './pills.js';
import { hubButton, hubCard, hubLabel, hubRow, hubSelect } from './ui.js';

export const claudeModels = Object.freeze([
  ['claude-opus-5', 'Claude Opus 5'],
  ['claude-sonnet-5', 'Claude Sonnet 5'],
  ['claude-haiku-4-5', 'Claude Haiku 4.5'],
]);

const KEY_FORMS = { 'anthropic-api-key': 'sk-ant-…', 'google-api-key': 'AIza…', 'openai-api-key': 'sk-…', 'openrouter-api-key': 'sk-or-v1-…' };
const KEY_SITES = { google: 'aistudio.google.com', openai: 'platform.openai.com', openrouter: 'openrouter.ai/keys' };
const USUAL = { ollama: 'http://127.0.0.1:11434', lmstudio: 'http://127.0.0.1:1234', custom: '' };
const EXAMPLE = { custom: 'http://192.168.1.20:8000' };

/** The note under a server's address; `hasKey` only matters for the custom server. */
export function addressNote(text, provider, hasKey) {
  const kind = classifyServerUrl(text || USUAL[provider]);
  if (kind === 'local') return { kind, text: t('Nothing leaves your PC: the server runs on this computer.') };
  if (kind === 'remote') return { kind, text: t('This address is another machine: what you ask is sent to it.') };
  if (kind === 'remote-http') {
    if (provider === 'custom' && hasKey) return { kind: 'warning', text: t('Warning: the key would be sent unencrypted (http://) to another machine. Use https://, or a server on this computer.') };
    return { kind, text: t('This address is another machine, over plain http: what you ask travels unencrypted.') };
  }
  return { kind, text: String(text ?? '').trim() ? t('Not a valid http:// or https:// address.') : '' };
}

const password = (placeholder, name) => el('input', { class: 'hub-field', type: 'password', autocomplete: 'off', placeholder, 'data-secret': name });
const storedPlaceholder = (present, form) => (present ? `••••••••••••  ${t('(stored)')}` : form);

export async function renderChat(box, ctx) {
  const scope = pageScope(ctx);
  const { bridge } = ctx;
  const store = storeName(ctx.status?.platform);
  const present = {};
  for (const name of ['anthropic-api-key', 'google-api-key', 'openai-api-key', 'openrouter-api-key', localServerKeySecret]) present[name] = Boolean(await bridge.secretPresent(name));
  const set = (change) => {
    ctx.settings = { ...ctx.settings, ...change };
    return ctx.save();
  };

  // 1. Claude
  const claude = hubCard();
  claude.dataset.section = 'claude';
  const drawClaude = (message = null) => {
    const has = present['anthropic-api-key'];
    const input = password(storedPlaceholder(has, KEY_FORMS['anthropic-api-key']), 'anthropic-api-key');
    const note = el('p', { class: message?.ok === false ? 'hub-error' : 'hub-ok', 'data-role': 'claude-note' }, message?.text ?? '');
    const save = hubButton(t('Save key'), async () => {
      const value = input.value.trim();
      if (!value) return;
      try {
        await bridge.secretSet('anthropic-api-key', value);
        present['anthropic-api-key'] = true;
        drawClaude({ ok: true, text: t('Saved. It never touches disk.') });
      } catch (e) {
        drawClaude({ ok: false, text: t('Could not save: {error}', { error: errorText(e) }) });
      }
    }, 'accent', true);
    const remove = has ? hubButton(t('Remove'), async () => {
      try {
        await bridge.secretClear('anthropic-api-key');
        present['anthropic-api-key'] = false;
        drawClaude({ ok: true, text: t('Key removed.') });
      } catch (e) {
        drawClaude({ ok: false, text: t('Could not remove: {error}', { error: errorText(e) }) });
      }
    }, 'danger', true) : null;
    const models = [...claudeModels];
    const current = ctx.settings.model || 'claude-opus-5';
    if (!models.some(([id]) => id === current)) models.push([current, current]);
    const model = hubSelect(models, current, (id) => set({ model: id }));
    model.dataset.setting = 'model';
    claude.replaceChildren(
      el('h3', { class: 'hub-card-title' }, dot(has ? 'green' : 'red'), ' ', 'Claude'),
      hint(has ? t('Key saved in the {store}.', { store }) : t('No key yet — the chat needs one.')),
      el('div', { class: 'hub-inline' }, el('span', { class: 'hub-field-label' }, t('API key')), input, save, remove),
      note,
      hubRow(t('Model'), null, model),
    );
  };

  // 2. Other providers
  const providers = hubCard();
  providers.dataset.section = 'providers';
  const providerRow = (row) => {
    const line = el('div', { class: 'hub-provider', 'data-provider': row.id });
    const draw = (failed = false) => {
      const has = present[row.secret];
      const input = password(storedPlaceholder(has, KEY_FORMS[row.secret]), row.secret);
      const save = hubButton(t('Save'), async () => {
        const value = input.value.trim();
        if (!value) return;
        try {
          await bridge.secretSet(row.secret, value);
          present[row.secret] = true;
          draw();
        } catch {
          draw(true);
        }
      }, 'plain', true);
      const remove = has ? hubButton(t('Remove'), async () => {
        try {
          await bridge.secretClear(row.secret);
          present[row.secret] = false;
          draw();
        } catch {
          draw(true);
        }
      }, 'danger', true) : null;
      line.replaceChildren(
        el('div', { class: 'hub-inline' }, dot(row.accent), el('strong', { class: 'hub-field-label' }, row.id === 'google' ? 'Google AI' : row.name), input, save, remove, dot(failed ? 'amber' : has ? 'green' : 'red')),
        el('p', { class: 'hub-hint hub-indent' }, t('Key from {site}', { site: KEY_SITES[row.id] })),
      );
    };
    draw();
    return line;
  };
  providers.append(
    el('h3', { class: 'hub-card-title' }, t('Chat providers')),
    hint(t('Chat with Google AI, OpenAI or OpenRouter instead of Claude: add a key here, then click the model name above the chat box to switch provider and model. Keys stay in the system keychain. These providers get no web search and no tools: they can answer, never act on this computer.')),
    ...chatProviders.filter((r) => ['google', 'openai', 'openrouter'].includes(r.id)).map(providerRow),
  );

  // 3. Local servers
  const local = hubCard();
  local.dataset.section = 'local';
  const serverBlock = (row) => {
    const block = el('div', { class: 'hub-server', 'data-server': row.id });
    const name = String(row.name);
    const field = row.urlField;
    const draw = (message = null) => {
      const address = String(ctx.settings[field] ?? '').trim();
      if (address) {
        const inUse = ctx.settings.chatProvider === row.id;
        const use = hubButton(inUse ? t('In use') : t('Use in chat'), () => {
          set({ chatProvider: row.id });
          drawLocal();
        }, 'accent', true);
        use.disabled = inUse;
        use.dataset.action = 'use';
        const disconnect = hubButton(t('Disconnect'), async () => {
          const change = { [field]: '' };
          if (ctx.settings.chatProvider === row.id) change.chatProvider = 'anthropic';
          if (row.id === 'custom') {
            try {
              await bridge.secretClear(localServerKeySecret);
              present[localServerKeySecret] = false;
            } catch (e) {
              console.error('[bravik] custom server key not removed', e);
            }
          }
          await set(change);
          drawLocal();
        }, 'danger', true);
        disconnect.dataset.action = 'disconnect';
        const note = addressNote(address, row.id, row.id === 'custom' && present[localServerKeySecret]);
        block.replaceChildren(
          el('div', { class: 'hub-inline' }, dot(row.accent), el('strong', { class: 'hub-field-label' }, name), el('span', { class: 'hub-path' }, address), dot('green'), use, disconnect),
          el('p', { class: `hub-hint hub-indent note-${note.kind}`, 'data-role': 'address-note' }, note.text),
        );
        return;
      }
      const input = el('input', { class: 'hub-field', type: 'text', placeholder: USUAL[row.id] || EXAMPLE[row.id], 'data-address': row.id });
      const key = row.id === 'custom' ? password(present[localServerKeySecret] ? t('(stored)') : t('API key (optional)'), localServerKeySecret) : null;
      const noteLine = el('p', { class: 'hub-hint hub-indent', 'data-role': 'address-note' });
      const showNote = () => {
        const note = addressNote(input.value, row.id, row.id === 'custom' && (present[localServerKeySecret] || Boolean(key?.value.trim())));
        noteLine.className = `hub-hint hub-indent note-${note.kind}`;
        noteLine.textContent = note.text;
      };
      input.addEventListener('input', showNote);
      key?.addEventListener('input', showNote);
      const result = el('p', { class: message?.ok === false ? 'hub-error' : 'hub-note', 'data-role': 'connect-result' }, message?.text ?? '');
      const connect = hubButton(t('Connect'), async () => {
        connect.disabled = true;
        result.className = 'hub-note';
        result.textContent = t('Connecting…');
        const url = input.value.trim() || USUAL[row.id];
        try {
          if (key && key.value.trim()) {
            await bridge.localSetKey(url, key.value.trim());
            present[localServerKeySecret] = true;
          }
          const answer = await bridge.localConnect(row.id, url);
          const models = Array.isArray(answer?.models) ? answer.models : [];
          if (!models.length) {
            draw({ ok: false, text: t('No models yet. Download one in {name} first.', { name }) });
            return;
          }
          let next = { ...ctx.settings, [field]: answer.url || url };
          const current = next.chatModels?.[row.id];
          if (!current || !models.includes(current)) next = withChatModel(next, row.id, pickModel(providerById(row.id), models, null) ?? models[0]);
          ctx.settings = next;
          await ctx.save();
          drawLocal();
        } catch (e) {
          draw({ ok: false, text: errorText(e) });
        }
      }, 'accent', true);
      connect.dataset.action = 'connect';
      block.replaceChildren(el('div', { class: 'hub-inline' }, dot(row.accent), el('strong', { class: 'hub-field-label' }, name), input, key, connect), noteLine, result);
      showNote();
    };
    draw();
    return block;
  };
  const drawLocal = () => {
    local.replaceChildren(
      el('h3', { class: 'hub-card-title' }, t('Local models')),
      hint(t('Chat with a model you run yourself: Ollama or LM Studio (leave the address empty for the usual one on this computer), or any server that speaks the OpenAI API, such as vLLM or llama.cpp. Once connected, pick it above the chat box.')),
      ...chatProviders.filter((r) => r.urlField).map(serverBlock),
    );
  };

  // The local section follows settings changed elsewhere (the island's chat picks the provider).
  let seen = JSON.stringify([ctx.settings.chatProvider, ctx.settings.ollamaUrl, ctx.settings.lmstudioUrl, ctx.settings.customUrl]);
  scope.listen('settings-changed', (record) => {
    if (!record || typeof record !== 'object') return;
    const s = { ...ctx.settings, ...record };
    const now = JSON.stringify([s.chatProvider, s.ollamaUrl, s.lmstudioUrl, s.customUrl]);
    if (now === seen) return;
    seen = now;
    ctx.settings = s;
    drawLocal();
  });

  drawClaude();
  drawLocal();
  box.append(hubLabel(t('Chat')), claude, providers, local);
}
