// The two pills with live controls: Spotify (now playing, playback control) and WhatsApp (recent
// conversations and replies). Their left cards on the overview, the Spotify pill in the pill row,
// and what their window events do to the pills. Message and track texts are shown as text only.

import { listenEvent } from '../engine.js';
import { el, currentLanguage, icon, markText, t } from '../load.js';
import {
  canSend,
  findPill,
  formatTrackTime,
  initials,
  isSpotifyAd,
  lastMessages,
  linkStateColour,
  linkStateText,
  mediaSummary,
  previewLine,
  relativeTime,
  replyKey,
  sendErrorText,
  spotifyArtwork,
  spotifyPosition,
  volumeLevel,
  whatsappInitialView,
  withPlaying,
} from '../shortcuts.js';

export const SPOTIFY_PILL = 'integration_spotify';
export const WHATSAPP_PILL = 'integration_whatsapp';
export const VOLUME_EVERY_MS = 120;
const PROGRESS_MS = 500;
const HAPPY_GAP_MS = 4000;
const RESET_MS = 60_000;
const FOCUS_MS = 120;
const GREEN = '#1DB954';

const TEXTS = {
  advertisement: markText('Advertisement'),
  openSpotifyAlbum: markText('{0} — open Spotify'),
  openSpotify: markText('Open Spotify'),
  getSpotify: markText('Get Spotify'),
  notPlaying: markText('Not playing'),
  notInstalled: markText('Spotify not installed'),
  shuffleOn: markText('Shuffle on'),
  shuffleOff: markText('Shuffle off'),
  previous: markText('Previous'),
  play: markText('Play'),
  pause: markText('Pause'),
  next: markText('Next'),
  repeatOn: markText('Repeat on'),
  repeatOff: markText('Repeat off'),
  volume: markText('Volume {0}%'),
  unread: markText('{0} unread'),
  noMessages: markText('No new messages'),
  settings: markText('Settings…'),
  ignore: markText('Ignore this chat'),
  back: markText('Back'),
  reply: markText('Reply…  (Shift+Enter: new line)'),
  send: markText('Send'),
};

const ICONS = {
  play: 'M8 5v14l11-7z',
  pause: 'M7 5h4v14H7zM13 5h4v14h-4z',
  next: 'M6 6l9 6-9 6zM16 6h2v12h-2z',
  previous: 'M18 6l-9 6 9 6zM6 6h2v12H6z',
  shuffle: 'M4 7h3l10 10h3M4 17h3l10-10h3',
  repeat: 'M5 11V9a2 2 0 0 1 2-2h11l-2-2M19 13v2a2 2 0 0 1-2 2H6l2 2',
  note: 'M9 17V5l10-2v12M9 17a3 3 0 1 1-3-3 3 3 0 0 1 3 3zM19 15a3 3 0 1 1-3-3 3 3 0 0 1 3 3z',
  speaker: ['M4 9h4l5-4v14l-5-4H4z', 'M4 9h4l5-4v14l-5-4H4zM16 10a3 3 0 0 1 0 4', 'M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6', 'M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6M18.5 6.5a7.5 7.5 0 0 1 0 11'],
  stack: 'M4 8l8-4 8 4-8 4zM4 12l8 4 8-4M4 16l8 4 8-4',
};

function glyph(path, size = 14, stroke = false) {
  return icon(path, size, stroke ? { stroke: 2 } : {});
}

/** Calls send(value) at most once per `every` ms; the last value always goes out. */
export function throttled(send, every, now = () => globalThis.performance.now()) {
  let last = -Infinity;
  let timer = null;
  let pending;
  const flush = () => {
    timer = null;
    last = now();
    send(pending);
  };
  return (value) => {
    pending = value;
    if (timer) return;
    const wait = last + every - now();
    if (wait <= 0) flush();
    else timer = setTimeout(flush, wait);
  };
}

/**
 * A slider: track, fill and knob. onMove(fraction) while dragging, onCommit(fraction) on release.
 * inert sliders take no input.
 */
function slider({ fraction, inert, onMove, onCommit, title }) {
  const fill = el('span', { class: 'slider-fill' });
  const knob = el('span', { class: 'slider-knob' });
  const track = el('span', { class: `slider${inert ? ' inert' : ''}`, title }, fill, knob);
  const place = (f) => {
    const clamped = Math.max(0, Math.min(1, f));
    fill.style.width = `${clamped * 100}%`;
    knob.style.left = `max(0px, min(calc(100% - 9px), calc(${clamped * 100}% - 4.5px)))`;
  };
  place(fraction);
  if (inert) return { element: track, place };
  const at = (event) => {
    const box = track.getBoundingClientRect();
    return box.width > 0 ? Math.max(0, Math.min(1, (event.clientX - box.left) / box.width)) : 0;
  };
  let dragging = false;
  track.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    dragging = true;
    track.classList.add('active');
    track.setPointerCapture?.(event.pointerId);
    place(at(event));
    onMove(at(event));
  });
  track.addEventListener('pointermove', (event) => {
    if (!dragging) return;
    place(at(event));
    onMove(at(event));
  });
  const end = (event) => {
    if (!dragging) return;
    dragging = false;
    track.classList.remove('active');
    onCommit(at(event));
  };
  track.addEventListener('pointerup', end);
  track.addEventListener('pointercancel', end);
  return { element: track, place, get dragging() {
    return dragging;
  } };
}

export function install(island) {
  const { store, bridge, controller, hooks, sounds, machine } = island;
  const wa = { view: whatsappInitialView(), open: null, ignoreRow: null, draft: '', resetTimer: null, lastHappy: -Infinity, holding: false };
  store.whatsapp = wa.view;
  const sp = { refreshAsked: null, progressTimer: null, seekPreview: null, card: null };
  const spotify = () => store.spotify.state;
  const running = () => Boolean(spotify()?.running);

  // --- Spotify

  function applySpotify(state) {
    if (!state || typeof state !== 'object') return;
    const wasPlaying = store.spotifyPlaying;
    store.spotify = { ...store.spotify, state: { ...spotify(), ...state } };
    const pill = store.task(SPOTIFY_PILL);
    const track = store.spotify.state.track;
    if (pill) pill.name = isSpotifyAd(track) ? t(TEXTS.advertisement) : track?.title || findPill(SPOTIFY_PILL).name;
    if (!wasPlaying && store.spotifyPlaying && store.mode === 'hidden' && !store.paused) controller.revealSilently();
    store.notify();
  }

  const setState = (changes) => {
    store.spotify = { ...store.spotify, state: { ...spotify(), ...changes } };
    store.notify();
  };

  const sendVolume = throttled((value) => bridge.spotifyControl('volume', value), VOLUME_EVERY_MS);

  const control = {
    playPause() {
      if (!running()) return;
      store.spotify = { ...store.spotify, state: withPlaying(spotify(), !spotify().playing, Date.now()) };
      store.notify();
      bridge.spotifyControl('playPause');
    },
    seek(seconds) {
      const track = spotify().track;
      if (!running() || !track || isSpotifyAd(track) || !(track.duration > 0)) return;
      const target = Math.max(0, Math.min(track.duration - 1, Math.round(seconds)));
      setState({ position: target, positionAt: Date.now() });
      bridge.spotifyControl('seek', target);
    },
    shuffle() {
      if (!running()) return;
      const on = !spotify().shuffle;
      setState({ shuffle: on });
      bridge.spotifyControl('shuffle', on ? 1 : 0);
    },
    repeat() {
      if (!running()) return;
      const on = !spotify().repeat;
      setState({ repeat: on });
      bridge.spotifyControl('repeat', on ? 1 : 0);
    },
    volume(value) {
      if (!running()) return;
      const volume = Math.round(Math.max(0, Math.min(100, value)));
      store.spotify = { ...store.spotify, state: { ...spotify(), volume } };
      sendVolume(volume);
    },
    next() {
      if (running()) bridge.spotifyControl('next');
    },
    previous() {
      if (running()) bridge.spotifyControl('previous');
    },
  };
  island.spotifyControl = control;

  function nowPlayingCard() {
    const state = spotify();
    const track = state.track;
    if (!track) {
      const ok = state.installed || state.running;
      return el(
        'div',
        { class: 'svc status-card' },
        el('div', { class: 'svc-head' }, el('span', { class: 'sdot', style: `background:${GREEN}` }), el('b', { class: 'svc-title', text: 'Spotify' }), el('span', { class: 'svc-sub', text: t(findPill(SPOTIFY_PILL).subtitle) })),
        el('div', { class: 'svc-status', style: `color:${ok ? '#22C55E' : '#F4505E'}` }, el('span', { class: 'sdot', style: `background:${ok ? '#22C55E' : '#F4505E'}` }), el('span', { text: t(ok ? TEXTS.notPlaying : TEXTS.notInstalled) })),
        el('div', { class: 'actions' }, el('button', { class: 'button primary small', type: 'button', text: t(ok ? TEXTS.openSpotify : TEXTS.getSpotify), onclick: () => bridge.spotifyOpen() })),
      );
    }
    const ad = isSpotifyAd(track);
    const art = spotifyArtwork(store.spotify);
    const cover = el('button', { class: 'np-art', type: 'button', title: track.album ? t(TEXTS.openSpotifyAlbum, { 0: track.album }) : t(TEXTS.openSpotify), onclick: () => bridge.spotifyOpen() }, art ? el('img', { src: art, alt: '' }) : glyph(ICONS.note, 20, true));
    const sub = [track.artist, track.album].filter((x) => typeof x === 'string' && x).join(' · ');
    const duration = Number(track.duration) || 0;
    const elapsed = el('span', { class: 'np-time' });
    const remaining = el('span', { class: 'np-time' });
    const seek = slider({
      fraction: 0,
      inert: ad || !(duration > 0),
      onMove: (f) => {
        sp.seekPreview = f * duration;
        paintProgress();
      },
      onCommit: (f) => {
        sp.seekPreview = null;
        control.seek(f * duration);
      },
    });
    function paintProgress() {
      const position = sp.seekPreview ?? spotifyPosition(spotify(), Date.now());
      elapsed.textContent = formatTrackTime(position);
      remaining.textContent = `-${formatTrackTime(Math.max(0, duration - position))}`;
      if (!seek.dragging) seek.place(duration > 0 ? position / duration : 0);
    }
    sp.paintProgress = paintProgress;
    paintProgress();
    const button = (name, title, action, on = false) => el('button', { class: `np-btn${on ? ' on' : ''}`, type: 'button', title, 'data-action': name, onclick: action }, glyph(ICONS[name], 14, name === 'shuffle' || name === 'repeat'));
    const volume = state.volume ?? 50;
    const volumeSlider = slider({ fraction: volume / 100, inert: false, title: t(TEXTS.volume, { 0: volume }), onMove: (f) => control.volume(f * 100), onCommit: (f) => control.volume(f * 100) });
    volumeSlider.element.classList.add('np-volume');
    return el(
      'div',
      { class: 'now-playing' },
      cover,
      el(
        'div',
        { class: 'np-body' },
        el('div', { class: 'np-title' }, el('span', { class: 'sdot', style: `background:${GREEN}` }), el('b', { class: 'song', text: ad ? t(TEXTS.advertisement) : String(track.title ?? '') })),
        sub ? el('div', { class: 'np-sub song', text: sub }) : null,
        el('div', { class: 'np-progress' }, elapsed, seek.element, remaining),
        el(
          'div',
          { class: 'np-controls' },
          button('shuffle', t(state.shuffle ? TEXTS.shuffleOn : TEXTS.shuffleOff), () => control.shuffle(), state.shuffle),
          button('previous', t(TEXTS.previous), () => control.previous()),
          button(state.playing ? 'pause' : 'play', t(state.playing ? TEXTS.pause : TEXTS.play), () => control.playPause()),
          button('next', t(TEXTS.next), () => control.next()),
          button('repeat', t(state.repeat ? TEXTS.repeatOn : TEXTS.repeatOff), () => control.repeat(), state.repeat),
          el('span', { class: 'np-speaker' }, glyph(ICONS.speaker[volumeLevel(volume)], 14, true)),
          volumeSlider.element,
        ),
      ),
    );
  }

  function spotifyProgressTimer(on) {
    if (on && !sp.progressTimer) sp.progressTimer = setInterval(() => sp.paintProgress?.(), PROGRESS_MS);
    if (!on && sp.progressTimer) {
      clearInterval(sp.progressTimer);
      sp.progressTimer = null;
    }
  }

  // The Spotify pill in the pill row: a dancing mini while music plays, controls on hover.
  hooks.spotifyPill = (task) => {
    const { canvas } = island.overview.miniFor(task);
    const pill = el('button', { class: 'pill spotify-pill', type: 'button', 'data-id': task.id, style: `--pill:${task.color}` }, canvas, el('span', { class: 'label', text: task.name ?? '' }));
    if (spotify().track) {
      const small = (name, action) => {
        const b = el('span', { class: 'pill-ctl', role: 'button', 'data-action': name }, glyph(ICONS[name], 10));
        b.addEventListener('click', (event) => {
          event.stopPropagation();
          action();
        });
        return b;
      };
      pill.append(el('span', { class: 'pill-ctls' }, small(spotify().playing ? 'pause' : 'play', () => control.playPause()), small('next', () => control.next())));
    }
    pill.addEventListener('click', () => {
      sounds.play('blip');
      store.setFocus(task.id);
    });
    return pill;
  };

  hooks.spotifyState = (state) => applySpotify(state);
  listenEvent('spotify', (state) => applySpotify(state));
  listenEvent('spotify-artwork', (artwork) => {
    if (!artwork || typeof artwork !== 'object') return;
    store.spotify = { ...store.spotify, artwork };
    store.notify();
  });

  // --- WhatsApp

  const waPill = () => store.task(WHATSAPP_PILL);

  function holdOpen(on) {
    if (on === wa.holding) return;
    wa.holding = on;
    if (on) {
      machine.pinned = true;
      machine.cancelTimers();
    } else if (!store.isPinned && !store.pendingApproval) controller.dropPin();
  }

  function applyWhatsapp(view) {
    if (!view || typeof view !== 'object') return;
    const wasDown = Boolean(wa.view.down);
    wa.view = { ...whatsappInitialView(), ...view };
    store.whatsapp = wa.view;
    const pill = waPill();
    if (pill && wa.view.down && !wasDown) pill.pillBadge = 'error';
    if (pill && !wa.view.down && wasDown && pill.pillBadge === 'error') pill.pillBadge = null;
    if (wa.open && !(wa.view.conversations ?? []).some((c) => c.id === wa.open)) closeConversation();
    store.notify();
  }

  function onPillEvent(payload) {
    const pill = waPill();
    if (!pill || !payload || typeof payload !== 'object') return;
    if (payload.kind === 'message') {
      if (store.paused) return;
      pill.state = 'finished';
      pill.steps = [String(payload.name ?? '')];
      pill.stepSeq = undefined;
      if (store.focusId !== pill.id) pill.pillBadge = 'finished';
      const now = Date.now();
      if (now - wa.lastHappy >= HAPPY_GAP_MS) {
        wa.lastHappy = now;
        hooks.emote?.('happy');
        sounds.play('pop');
      }
      controller.reveal();
      clearTimeout(wa.resetTimer);
      wa.resetTimer = setTimeout(() => {
        const current = waPill();
        if (!current || current.state !== 'finished') return;
        Object.assign(current, { state: 'idle', steps: [], stepSeq: undefined });
        if (current.pillBadge === 'finished') current.pillBadge = null;
        store.notify();
      }, RESET_MS);
    } else if (payload.kind === 'read') {
      if (pill.pillBadge === 'finished') pill.pillBadge = null;
    } else if (payload.kind === 'reset') {
      clearTimeout(wa.resetTimer);
      Object.assign(pill, { state: 'idle', steps: [], stepSeq: undefined, pillBadge: null });
    }
    store.notify();
  }

  function openConversation(id) {
    sounds.play('blip');
    wa.open = id;
    wa.draft = '';
    bridge.whatsappOpen(id);
    controller.takeKeyboard();
    setTimeout(() => wa.field?.focus(), FOCUS_MS);
    store.notify();
  }

  function closeConversation() {
    if (!wa.open) return;
    bridge.whatsappClose(wa.open);
    wa.open = null;
    wa.draft = '';
    holdOpen(false);
    bridge.focusWindow(false);
    store.notify();
  }

  async function send() {
    const chat = wa.open;
    const text = wa.draft;
    if (!chat || !canSend(text, wa.view.sending)) return;
    const sent = await bridge.whatsappSend(chat, text);
    if (sent === true && wa.open === chat && wa.draft === text) {
      wa.draft = '';
      if (wa.field) wa.field.value = '';
      holdOpen(false);
    }
    wa.field?.focus();
    store.notify();
  }

  const avatar = (conversation) => {
    const letters = initials(conversation.name);
    if (conversation.isGroup && letters === '#') return el('span', { class: 'wa-avatar' }, glyph(ICONS.stack, 14, true));
    return el('span', { class: 'wa-avatar', text: letters });
  };

  function listCard() {
    const view = wa.view;
    const head = el('div', { class: 'svc-head' }, el('span', { class: 'sdot', style: 'background:#25D366' }), el('b', { class: 'svc-title', text: 'WhatsApp' }), view.unread > 0 ? el('span', { class: 'svc-sub', text: t(TEXTS.unread, { 0: view.unread }) }) : null);
    if (view.link?.state !== 'connected') {
      const colour = linkStateColour(view.link);
      return el(
        'div',
        { class: 'svc status-card' },
        head,
        el('div', { class: 'svc-status', style: `color:${colour}` }, el('span', { class: 'sdot', style: `background:${colour}` }), el('span', { text: linkStateText(view.link) })),
        el('div', { class: 'actions' }, el('button', { class: 'button secondary small', type: 'button', text: t(TEXTS.settings), onclick: () => bridge.openSettingsWindow() })),
      );
    }
    const conversations = Array.isArray(view.conversations) ? view.conversations : [];
    if (!conversations.length) return el('div', { class: 'svc' }, head, el('div', { class: 'svc-empty', text: t(TEXTS.noMessages) }));
    const now = Date.now();
    const rows = conversations.map((c) => {
      const last = (c.messages ?? []).at(-1);
      const detail =
        wa.ignoreRow === c.id
          ? el('button', { class: 'link wa-ignore', type: 'button', text: t(TEXTS.ignore), onclick: (event) => (event.stopPropagation(), bridge.whatsappIgnore(c.id)) })
          : el('span', { class: 'wa-preview preview', text: last ? previewLine(last, c.isGroup) : '' });
      const row = el(
        'div',
        { class: 'wa-row', 'data-chat': c.id },
        avatar(c),
        el('span', { class: 'wa-name', text: String(c.name ?? '') }),
        detail,
        el('span', { class: 'svc-age', text: Number.isFinite(c.lastActivity) ? relativeTime(c.lastActivity, now) : '' }),
        c.unread > 0 ? el('span', { class: 'wa-unread', text: c.unread > 99 ? '99+' : String(c.unread) }) : null,
      );
      row.addEventListener('click', () => openConversation(c.id));
      row.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        wa.ignoreRow = c.id;
        store.notify();
      });
      return row;
    });
    return el('div', { class: 'svc' }, head, el('div', { class: 'svc-rows scroll' }, rows));
  }

  function conversationCard(conversation) {
    const bubbles = lastMessages(conversation).map((m) => {
      const { label, value } = mediaSummary(m);
      return el(
        'div',
        { class: `bubble${m.fromMe ? ' mine' : ''}` },
        conversation.isGroup && !m.fromMe && m.senderName ? el('div', { class: 'wa-sender', text: String(m.senderName) }) : null,
        label ? el('div', { class: 'wa-media', text: t(label) }) : null,
        value ? el('div', { class: 'wa-text', text: String(value) }) : null,
      );
    });
    const list = el('div', { class: 'wa-messages' }, bubbles);
    const field = el('textarea', { class: 'wa-field reply', rows: '1', spellcheck: 'true', placeholder: t(TEXTS.reply) });
    field.value = wa.draft;
    const sendButton = el('button', { class: 'button primary small wa-send', type: 'button', text: t(TEXTS.send), onclick: () => send() });
    const refresh = () => {
      sendButton.disabled = !canSend(wa.draft, wa.view.sending);
    };
    field.addEventListener('input', () => {
      wa.draft = field.value;
      holdOpen(wa.draft !== '');
      refresh();
    });
    field.addEventListener('keydown', (event) => {
      const action = replyKey(event);
      if (action === 'send') {
        event.preventDefault();
        send();
      } else if (action === 'back') {
        event.preventDefault();
        event.stopPropagation();
        closeConversation();
      }
    });
    refresh();
    wa.field = field;
    const link = wa.view.link?.state !== 'connected' ? linkStateText(wa.view.link) : wa.view.sendError ? sendErrorText(wa.view.sendError) : '';
    const card = el(
      'div',
      { class: 'svc wa-chat' },
      el('div', { class: 'svc-head' }, el('button', { class: 'icon-button svc-back', type: 'button', title: t(TEXTS.back), text: '‹', onclick: () => (sounds.play('blip'), closeConversation()) }), avatar(conversation), el('b', { class: 'svc-title', title: String(conversation.id ?? '').split('@')[0], text: String(conversation.name ?? '') })),
      list,
      el('div', { class: 'wa-reply' }, field, sendButton),
      link ? el('div', { class: 'wa-note', text: link }) : null,
    );
    queueMicrotask(() => {
      list.scrollTop = list.scrollHeight;
    });
    return card;
  }

  // --- the left cards

  hooks.mediaCard = (task) => {
    const overviewOpen = store.mode === 'expanded' && store.view === 'overview';
    if (task.id === SPOTIFY_PILL) {
      const askKey = overviewOpen ? SPOTIFY_PILL : null;
      if (askKey && sp.refreshAsked !== askKey) Promise.resolve(bridge.spotifyRefresh()).then((state) => applySpotify(state));
      sp.refreshAsked = askKey;
      spotifyProgressTimer(overviewOpen && Boolean(spotify().playing));
      const state = spotify();
      const key = JSON.stringify([currentLanguage(), state.track, state.playing, state.position, state.positionAt, state.shuffle, state.repeat, state.volume, state.running, state.installed, store.spotify.artwork?.artUrl, task.name]);
      return { kind: 'spotify', key: `spotify\n${key}`, make: nowPlayingCard };
    }
    sp.refreshAsked = null;
    spotifyProgressTimer(false);
    if (task.id === WHATSAPP_PILL) {
      if (!overviewOpen && wa.open) closeConversation();
      const conversation = wa.open ? (wa.view.conversations ?? []).find((c) => c.id === wa.open) : null;
      if (conversation) {
        const key = JSON.stringify([currentLanguage(), conversation.id, lastMessages(conversation), wa.view.link, wa.view.sendError, wa.view.sending]);
        return { kind: 'whatsapp', key: `wa-chat\n${key}`, make: () => conversationCard(conversation) };
      }
      const minute = Math.floor(Date.now() / 60000);
      const summary = (wa.view.conversations ?? []).map((c) => [c.id, c.name, c.unread, c.lastActivity, (c.messages ?? []).at(-1)]);
      const key = JSON.stringify([currentLanguage(), wa.view.link, wa.view.unread, wa.ignoreRow, minute, summary]);
      return { kind: 'whatsapp', key: `wa-list\n${key}`, make: listCard };
    }
    return null;
  };

  // A conversation closes when the WhatsApp pill loses the focus or WhatsApp is turned off.
  store.subscribe(() => {
    const away = store.focusTask?.id !== WHATSAPP_PILL || store.view !== 'overview' || store.mode !== 'expanded';
    if (wa.open && (away || !waPill())) closeConversation();
  });

  listenEvent('whatsapp', (view) => applyWhatsapp(view));
  listenEvent('whatsapp-pill', (payload) => onPillEvent(payload));
  if (waPill()) Promise.resolve(bridge.whatsappIsland()).then((view) => applyWhatsapp(view));
  island.whatsapp = { state: wa, closeConversation };
}
