// The phone page: the iPhone bridge with its paired iPhones and pairing QR code, and the Android
// phone link with its pairing code and what the paired phone may see and do. QR codes arrive as
// vector markup from the native side and are shown only as images, never inserted as markup.

import { listenEvent } from '../engine.js';
import { currentLanguage, el, t } from '../load.js';
import { chatProviders } from '../shortcuts-chat.js';
import { dot } from './agents.js';
import { errorText, hint, pageScope } from './pagekit.js';
import { hubButton, hubCard, hubLabel, hubRow, hubSwitch } from './ui.js';

export const PRESENT_MS = 120000;
export const IPHONES_EVERY_MS = 3000;
export const CLIENTS_EVERY_MS = 5000;
export const MAX_PHONE_MODELS = 50;

const BRIDGE_STATES = {
  off: ['#8b8b93', () => t('Off: no bridge folder.')],
  starting: ['#FFB04A', () => t('Starting…')],
  running: ['#7BD88F', () => t('Running')],
  adopted: ['#7BD88F', () => t('Running, started outside Nubix')],
  waiting: ['#FFB04A', () => t('Stopped. Starting again in a moment…')],
  blocked: ['#FF8270', () => t("Can't start")],
};

export const phoneServices = Object.freeze([
  ['integration_stripe', 'Stripe'], ['integration_github', 'GitHub'], ['integration_vercel', 'Vercel'], ['integration_n8n', 'n8n'],
  ['integration_resend', 'Resend'], ['integration_notion', 'Notion'], ['integration_calcom', 'Cal.com'],
]);

/** Whether a phone last seen at `seen` (ms, 0 when never) counts as present at `now`. */
export const isPresent = (seen, now = Date.now()) => Number(seen) > 0 && now - Number(seen) < PRESENT_MS;

/** The allowed chat models after ticking or unticking one: moved to the end when ticked, 50 at most. */
export function toggledModels(models, entry, on) {
  const next = models.filter((m) => m !== entry);
  if (on) next.push(entry);
  return next.slice(0, MAX_PHONE_MODELS);
}

/** A QR code's vector markup as an image address; the markup never becomes part of the page. */
export const qrImage = (markup) => `data:image/svg+xml;charset=utf-8,${encodeURIComponent(String(markup ?? ''))}`;

// Park–Miller generator (multiplier 16807 modulo 2^31 − 1), seed 7: the section's bars, made once.
let bars = null;
export function decorBars(count = 24) {
  if (bars) return bars;
  let seed = 7;
  const next = () => {
    seed = (seed * 16807) % 2147483647;
    return seed / 2147483647;
  };
  bars = Array.from({ length: count }, () => ({ x: next() * 100, width: 4 + next() * 10, height: 20 + next() * 60, opacity: 0.04 + next() * 0.08 }));
  return bars;
}

function dateText(ms, options) {
  try {
    return new Intl.DateTimeFormat(currentLanguage(), options).format(new Date(ms));
  } catch {
    return new Intl.DateTimeFormat('en', options).format(new Date(ms));
  }
}

// The bridge's status follows one subscription for the hub's lifetime.
const bridgeFollow = { subscribed: false, draws: new Set() };
async function followBridge(bridge) {
  if (bridgeFollow.subscribed) return;
  bridgeFollow.subscribed = true;
  try {
    await listenEvent('bridge-status', (status) => {
      if (!status || typeof status !== 'object') return;
      for (const draw of [...bridgeFollow.draws]) draw(status);
    });
  } catch {
    bridgeFollow.subscribed = false;
    console.error("[bravik] bridge-status: the iPhone line won't follow the bridge");
    return;
  }
  try {
    const status = await bridge.bridgeStatus();
    if (status) for (const draw of [...bridgeFollow.draws]) draw(status);
  } catch {
    console.error('[bravik] bridge_status: the iPhone line waits for the next change');
  }
}

function iphoneSection(ctx, scope, first) {
  const { bridge } = ctx;
  const card = el('section', { class: 'hub-card hub-iphone', 'data-section': 'iphone' });
  const backdrop = el('div', { class: 'hub-iphone-bars' }, ...decorBars().map((b) => el('span', { style: `left:${b.x.toFixed(2)}%;width:${b.width.toFixed(1)}px;height:${b.height.toFixed(1)}%;opacity:${b.opacity.toFixed(3)}` })));
  const body = el('div', { class: 'hub-iphone-body' });
  card.append(backdrop, body);
  let status = first;
  let restarting = false;
  let restartError = null;
  const phones = el('div', { class: 'hub-iphones' });
  let polling = false;

  const draw = (next) => {
    if (next) status = next;
    if (!card.isConnected && next) return;
    const known = status && !status.unread;
    const [colour, text] = BRIDGE_STATES[status?.state] ?? ['#8b8b93', () => ''];
    const parts = [el('h3', { class: 'hub-card-title' }, dot(known ? colour : '#FF8270'), ' ', 'iPhone'),
      hint(t('The bridge lets the Nubix app on your iPhone see your Claude Code sessions and answer them. Nubix starts it and starts it again if it stops.'))];
    if (!known) {
      parts.push(el('p', { class: 'hub-error' }, t("Nubix could not read the bridge's state: {error}", { error: status?.unread ?? '' })));
      body.replaceChildren(...parts);
      return;
    }
    const controls = [];
    if (status.state !== 'off') {
      const restart = hubButton(restarting ? t('Restarting…') : t('Restart the bridge'), async () => {
        restarting = true;
        restartError = null;
        draw();
        try {
          await bridge.bridgeRestart();
        } catch (e) {
          restartError = errorText(e);
        }
        restarting = false;
        draw();
      }, 'plain', true);
      restart.disabled = restarting;
      controls.push(restart);
    }
    parts.push(hubRow(t('Bridge'), el('span', {}, text(), status.pid ? ` · PID ${status.pid}` : ''), ...controls));
    if (restartError) parts.push(el('p', { class: 'hub-error' }, restartError));
    if (status.state === 'blocked' && status.error) parts.push(el('p', { class: 'hub-error' }, status.error));
    if (Number(status.falls) > 0) parts.push(hint(t('Restarts since Nubix started: {count}', { count: status.falls })));
    if (status.state === 'running' || status.state === 'adopted') {
      parts.push(phones);
      startPhones();
    }
    body.replaceChildren(...parts);
  };

  // ---- the iPhones part
  let shownQr = null;
  let qrBox = null;
  let busy = false;
  let notice = null;
  let confirming = null;
  let last = null;
  const drawPhones = () => {
    const answer = last;
    const list = Array.isArray(answer?.aparelhos) ? answer.aparelhos : [];
    const parts = [hint(t('Every phone that scans this QR code sees this PC\'s Claude conversations. You can link more than one: each phone scans its own QR code.'))];
    if (answer?.qr) {
      if (shownQr !== answer.qr || !qrBox) {
        shownQr = answer.qr;
        qrBox = el('img', { class: 'hub-qr', alt: '', src: qrImage(answer.qr), 'data-role': 'iphone-qr' });
      }
      parts.push(el('div', { class: 'hub-pairing' }, qrBox, el('div', {},
        el('p', {}, t('Scan this QR code with the Nubix app on the iPhone. The code changes by itself every 10 minutes.')),
        el('strong', {}, t('To link a phone')),
        ...[t('1. On the phone, install Nubix.'), t('2. Put the phone on the same Wi-Fi as this PC.'), t('3. In Nubix, tap Scan QR code and point it at this screen.')].map((step) => {
          const m = /^(\d+)\.\s*(.*)$/.exec(step);
          return el('p', { class: 'hub-step' }, m ? el('span', { class: 'hub-step-badge' }, m[1]) : null, m ? m[2] : step);
        }),
        hint(t('Once linked, the phone also works away from home. A linked phone can invite another one: in Nubix, Settings, Phones on this PC.')))));
    }
    parts.push(el('div', { class: 'hub-warning-box' }, el('strong', {}, t("Linking someone else's phone?")), el('p', {}, t('They see every conversation on this PC, and they can send messages and approve what Claude asks. Link only people you trust. To cut their access, click Disconnect below.'))));
    if (notice) parts.push(el('p', { class: 'hub-error', 'data-role': 'iphones-notice' }, notice));
    if (answer?.semRede) parts.push(el('p', { class: 'hub-warning' }, t('This PC is on no network. Connect it to Wi-Fi or a cable.')));
    if (answer?.erro) parts.push(el('p', { class: 'hub-error' }, t('Nubix could not draw the QR code: {error}', { error: answer.erro })));
    const head = [hubLabel(t('iPhones on this PC'))];
    if (list.length >= 2) {
      const all = hubButton(t('Disconnect all'), () => {
        confirming = 'all';
        drawPhones();
      }, 'danger', true);
      all.dataset.action = 'disconnect-all';
      all.disabled = busy;
      head.push(all);
    } else if (confirming === 'all') confirming = null;
    parts.push(el('div', { class: 'hub-inline' }, ...head));
    if (confirming === 'all') {
      parts.push(confirmBox(t('The {count} iPhones stop seeing the conversations. To come back, each one scans the QR code.', { count: list.length }), t('Disconnect the {count}', { count: list.length }), null));
    }
    if (!list.length) parts.push(el('p', { class: 'hub-empty-text' }, t('No iPhone on this PC yet.')));
    for (const phone of list) {
      const facts = [phone.antigo ? t('Paired before this version') : t('Paired on {date}', { date: dateText(phone.ligadoEm, { day: 'numeric', month: 'long', year: 'numeric' }) })];
      if (Number(phone.vistoEm) > 0) facts.push(t('Last seen {date}', { date: dateText(phone.vistoEm, { dateStyle: 'short', timeStyle: 'short' }) }));
      const disconnect = hubButton(t('Disconnect'), () => {
        confirming = phone.id;
        drawPhones();
      }, 'danger', true);
      disconnect.disabled = busy;
      parts.push(el('div', { class: 'hub-phone', 'data-phone': phone.id },
        el('span', { class: 'hub-phone-icon' }, '📱'), el('strong', {}, 'iPhone'),
        el('span', { class: 'hub-presence', 'data-present': String(isPresent(phone.vistoEm)) }, dot(isPresent(phone.vistoEm) ? 'green' : 'grey')),
        el('span', { class: 'hub-note' }, facts.join(' · ')), disconnect));
      if (confirming === phone.id) parts.push(confirmBox(t('This iPhone stops seeing the conversations. To come back, it scans the QR code.'), t('Disconnect'), phone.id));
    }
    phones.replaceChildren(...parts);
  };
  const confirmBox = (question, yes, id) => {
    const go = hubButton(yes, async () => {
      busy = true;
      confirming = null;
      notice = null;
      drawPhones();
      try {
        await bridge.iphonesDisconnect(id);
      } catch (e) {
        notice = t('Nubix could not disconnect: {error}', { error: errorText(e) });
      }
      busy = false;
      await readPhones();
    }, 'danger', true);
    go.dataset.action = 'confirm-disconnect';
    return el('div', { class: 'hub-confirm' }, el('p', {}, question), go, hubButton(t('Cancel'), () => {
      confirming = null;
      drawPhones();
    }, 'plain', true));
  };
  async function readPhones() {
    try {
      last = await bridge.iphonesRead();
      if (!busy) notice = null;
    } catch (e) {
      const text = errorText(e);
      console.error('[bravik] iphones_read:', text);
      notice = t('Nubix could not read the iPhones: {error}', { error: text });
    }
    drawPhones();
  }
  function startPhones() {
    if (polling) return;
    polling = true;
    readPhones();
    const timer = setInterval(() => {
      if (scope.left || !phones.isConnected) {
        clearInterval(timer);
        polling = false;
        return;
      }
      readPhones();
    }, IPHONES_EVERY_MS);
    scope.onLeave(() => clearInterval(timer));
  }

  bridgeFollow.draws.add(draw);
  scope.onLeave(() => bridgeFollow.draws.delete(draw));
  draw();
  return card;
}

// ---------------------------------------------------------------------------
// Android

const OPTIONS = [
  ['Details', () => t('Show session details on the phone'), () => t('Sends the last steps (as shown on the island, so they can include commands), the final line, the project\'s folder name and the colour. Never a path.')],
  ['Answers', () => t("Let the phone answer Claude Code's questions"), () => t("The phone shows each question with its options. Every answer is confirmed with the phone's fingerprint or screen lock.")],
  ['Diffs', () => t('Show the files an agent changed on the phone'), () => t('The phone lists the files each agent changed and, when you tap one, shows what changed in it (200 lines at most, long lines cut). File names and lines go only to your paired phone, over the pinned encrypted link, and only when it asks.')],
  ['Usage', () => t('Show my plan usage on the phone'), () => t('The phone shows how much of your Claude and Codex plans is used and when they reset: the same percentages as the pills here, nothing else.')],
  ['Recap', () => t('Show my weekly recap on the phone'), () => t("The phone shows last week's recap: time coding, sessions, files, lines, commands, permissions and the agent you used most. Counts only. The project's name is added only if you also show session details.")],
];

function androidSection(ctx, scope) {
  const { bridge } = ctx;
  const card = hubCard();
  card.dataset.section = 'android';
  const linkError = el('p', { class: 'hub-error', 'data-role': 'link-error' });
  const running = el('div', { class: 'hub-link-running' });
  let status = null;
  const linkSwitch = hubSwitch(Boolean(ctx.settings.phoneLink), async (on) => {
    linkError.textContent = '';
    try {
      status = await bridge.phoneLinkSetEnabled(on);
      ctx.settings = { ...ctx.settings, phoneLink: on };
      if (status?.error) throw new Error(status.error);
    } catch (e) {
      linkSwitch.setAttribute('aria-checked', 'false');
      linkError.textContent = t('Could not turn it on: {error}', { error: errorText(e) });
      status = { ...(status ?? {}), running: false };
    }
    drawRunning();
  });
  linkSwitch.dataset.setting = 'phoneLink';
  const pairing = el('div', { class: 'hub-link-pairing' });
  const clients = el('p', { class: 'hub-note', 'data-role': 'clients' });
  const showPairing = (answer) => {
    const link = el('input', { class: 'hub-field', type: 'text', readonly: true, value: answer?.link ?? '', 'data-role': 'pairing-link' });
    link.value = answer?.link ?? '';
    link.addEventListener('focus', () => link.select());
    const copied = el('p', { class: 'hub-hint' });
    const copy = hubButton(t('Copy link'), async () => {
      try {
        await globalThis.navigator.clipboard.writeText(link.value);
      } catch (e) {
        console.error('[bravik] clipboard', e);
      }
      copy.textContent = t('Copied');
      setTimeout(() => {
        copy.textContent = t('Copy link');
      }, 1500);
      copied.textContent = t('The link you copied contains the pairing code: anyone who gets it can pair a phone with this computer. If it ends up somewhere it should not, press Pair again to make a new code; the old one stops working.');
    }, 'plain', true);
    const again = hubButton(t('Pair again'), async () => {
      try {
        showPairing(await bridge.phoneLinkNewPairing());
      } catch (e) {
        pairing.replaceChildren(el('p', { class: 'hub-error' }, t('Could not turn it on: {error}', { error: errorText(e) })));
      }
    }, 'plain', true);
    pairing.replaceChildren(
      hint(t('In Nubix for Android, scan this code with the camera or paste the link.')),
      answer?.qrSvg ? el('img', { class: 'hub-qr', alt: '', src: qrImage(answer.qrSvg), 'data-role': 'android-qr' }) : null,
      el('div', { class: 'hub-inline' }, link, copy),
      copied,
      answer?.relay ? hint(t('This code also carries the access key and the end-to-end key for the relay {host}. Pair again makes a new key and a new room.', { host: answer.relay })) : null,
      el('div', { class: 'hub-inline' }, again, el('span', { class: 'hub-hint' }, t('The phone that was paired is disconnected and needs the new code.'))),
    );
  };
  const drawRunning = () => {
    if (!status?.running) {
      running.replaceChildren();
      return;
    }
    const address = status.host ? `${status.host}:${status.port}` : `:${status.port}`;
    clients.textContent = t('Phones connected: {count}', { count: Number(status.clients) || 0 });
    running.replaceChildren(
      hubButton(t('Show pairing code'), async () => {
        try {
          showPairing(await bridge.phoneLinkPairing());
        } catch (e) {
          pairing.replaceChildren(el('p', { class: 'hub-error' }, t('Could not turn it on: {error}', { error: errorText(e) })));
        }
      }, 'plain', true),
      pairing,
      clients,
      hint(t('The phone connects to {address}', { address })),
      hint(t('If Windows asks about the firewall, allow Nubix on private networks. The phone and this computer must be on the same Wi-Fi.')),
      hint(t('Your phone finds this computer again by itself when the network changes. It is announced on your local network only while this switch is on. Some hotspots and guest networks block this.')),
    );
  };

  // Options: each switch read from its status; a failed change turns it off with the error under it.
  const options = OPTIONS.map(([name, title, text]) => {
    const error = el('p', { class: 'hub-error' });
    const box = el('div', { class: 'hub-option-box', 'data-option': name.toLowerCase() });
    const sw = hubSwitch(false, async (on) => {
      error.textContent = '';
      try {
        await bridge[`phone${name}SetEnabled`](on);
      } catch (e) {
        sw.setAttribute('aria-checked', 'false');
        error.textContent = errorText(e);
      }
    });
    box.append(hubRow(title(), text(), sw), error);
    Promise.resolve(bridge[`phone${name}Status`]()).then((answer) => sw.setAttribute('aria-checked', String(Boolean(answer?.enabled))));
    return box;
  });

  const services = el('div', { class: 'hub-option-box', 'data-option': 'services' });
  const servicesError = el('p', { class: 'hub-error' });
  let chosen = [];
  const drawServices = () => {
    services.replaceChildren(hubRow(t('Show these services on the phone'), t('Each tick lets your paired phone see that service\'s card: a headline and up to three short lines, read-only. Nothing is shown until you tick it. No addresses, subjects, links or keys are ever sent.')),
      el('div', { class: 'hub-checks' }, ...phoneServices.map(([id, name]) => {
        const box = el('input', { type: 'checkbox', 'data-service': id });
        box.checked = chosen.includes(id);
        box.addEventListener('change', async () => {
          servicesError.textContent = '';
          const next = box.checked ? [...chosen.filter((x) => x !== id), id] : chosen.filter((x) => x !== id);
          try {
            const answer = await bridge.phoneServicesSet(next);
            chosen = Array.isArray(answer?.services) ? answer.services : next;
          } catch (e) {
            box.checked = !box.checked;
            servicesError.textContent = errorText(e);
          }
        });
        return el('label', { class: 'hub-check' }, box, name);
      })), servicesError);
  };
  Promise.resolve(bridge.phoneServicesStatus()).then((answer) => {
    chosen = Array.isArray(answer?.services) ? answer.services : [];
    drawServices();
  });
  drawServices();

  const chat = el('div', { class: 'hub-option-box', 'data-option': 'chat' });
  const chatState = { enabled: false, models: [] };
  const chatError = el('p', { class: 'hub-error' });
  const chatSwitch = hubSwitch(false, async (on) => {
    chatError.textContent = '';
    try {
      const answer = await bridge.phoneChatSetEnabled(on);
      chatState.enabled = answer?.enabled ?? on;
      if (Array.isArray(answer?.models)) chatState.models = answer.models;
    } catch (e) {
      chatSwitch.setAttribute('aria-checked', 'false');
      chatState.enabled = false;
      chatError.textContent = errorText(e);
    }
    drawChat();
  });
  const models = el('div', { class: 'hub-phone-models' });
  const drawChat = async () => {
    chatSwitch.setAttribute('aria-checked', String(chatState.enabled));
    if (!chatState.enabled) {
      models.replaceChildren();
      return;
    }
    const ready = [];
    for (const row of chatProviders) {
      if (row.secret ? await bridge.secretPresent(row.secret) : String(ctx.settings[row.urlField] ?? '').trim()) ready.push(row);
    }
    const blocks = ready.map((row) => {
      const list = el('div', { class: 'hub-checks' });
      const choose = hubButton(t('Choose models'), async () => {
        list.replaceChildren(el('span', { class: 'hub-note' }, t('Loading models…')));
        let offered = [];
        try {
          offered = await bridge.chatModels(row.id);
        } catch (e) {
          list.replaceChildren(el('span', { class: 'hub-error' }, errorText(e)));
          return;
        }
        const prefix = `${row.id}/`;
        const ids = [...new Set([...(Array.isArray(offered) ? offered : []).map((m) => (typeof m === 'string' ? m : m?.id)).filter(Boolean),
          ...chatState.models.filter((m) => m.startsWith(prefix)).map((m) => m.slice(prefix.length))])];
        const drawList = () => list.replaceChildren(...ids.map((id) => {
          const entry = `${prefix}${id}`;
          const box = el('input', { type: 'checkbox', 'data-model': entry });
          box.checked = chatState.models.includes(entry);
          box.addEventListener('change', async () => {
            try {
              const answer = await bridge.phoneChatSetModels(toggledModels(chatState.models, entry, box.checked));
              if (Array.isArray(answer?.models)) chatState.models = answer.models;
            } catch (e) {
              chatError.textContent = errorText(e);
            }
            drawList();
            nothing.hidden = chatState.models.length > 0;
          });
          return el('label', { class: 'hub-check' }, box, id);
        }));
        drawList();
      }, 'plain', true);
      return el('div', { class: 'hub-provider', 'data-provider': row.id }, el('div', { class: 'hub-inline' }, dot(row.accent), el('strong', {}, String(row.name)), choose), list);
    });
    const nothing = el('p', { class: 'hub-warning' }, t('Nothing is allowed yet: the phone cannot chat until you tick a model.'));
    nothing.hidden = chatState.models.length > 0;
    models.replaceChildren(hubLabel(t('Models the phone may use')),
      ...(blocks.length ? blocks : [el('p', { class: 'hub-hint' }, t('No provider is ready: add an API key or connect a local model first.'))]), nothing);
  };
  chat.append(hubRow(t('Let the phone chat with my AI providers'), t('Chat uses the API keys saved on this computer. The phone never sees them, and each message may cost money.'), chatSwitch), chatError, models);
  Promise.resolve(bridge.phoneChatStatus()).then((answer) => {
    chatState.enabled = Boolean(answer?.enabled);
    chatState.models = Array.isArray(answer?.models) ? answer.models : [];
    drawChat();
  });

  card.append(
    el('h3', { class: 'hub-card-title' }, t('Android phone')),
    hint(t('Send your agents\' sessions to Nubix for Android and answer permission requests from the phone. Off by default; it only listens on your local network.')),
    hint(t('Allow on the phone asks for the fingerprint or the screen lock. Deny does not.')),
    hubRow(t('Phone link'), null, linkSwitch), linkError, running,
    ...options, services, chat,
  );
  const readStatus = async () => {
    const answer = await bridge.phoneLinkStatus();
    if (!answer) return;
    status = answer;
    if (answer.error) {
      linkSwitch.setAttribute('aria-checked', 'false');
      linkError.textContent = t('Could not turn it on: {error}', { error: answer.error });
    }
    drawRunning();
  };
  readStatus();
  scope.every(CLIENTS_EVERY_MS, () => {
    if (!card.isConnected || globalThis.document.hidden || !status?.running) return;
    readStatus();
  });
  return card;
}

export async function renderPhone(box, ctx, data) {
  const scope = pageScope(ctx);
  const parts = [];
  if (data.bridge) parts.push(iphoneSection(ctx, scope, data.bridge));
  parts.push(androidSection(ctx, scope));
  box.append(hubLabel(t('iPhone and Android')), ...parts);
  followBridge(ctx.bridge);
}
