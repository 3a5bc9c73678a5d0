// The dictation pill page: draws the state the native side sends, reports the rectangles that catch
// the pointer and the hover, sends the user's button presses, and speaks the voice assistant's answers.
//
//   const pill = new PillPage({root, bridge, flow}); await pill.start();
//   pill.state, pill.view, pill.hovered; pill.draw(); pill.say(request) -> Promise (voice_done sent)

import { CommandBridge, MascotEngine, listenEvent } from '../engine.js';
import { FlowBridge, currentLanguage, el, formatDuration, loadAndSetLanguage, onLanguageChange, pickLanguage, systemLanguages, t } from '../load.js';
import { dictationKeyName, hubIcon } from '../hub/ui.js';
import { BAR_COUNT, barTarget, capsuleSize, defaultPillState, hotRects, isVertical, pickVoice, pillShown, pillView } from './geometry.js';

const MAX_DT = 0.05;
const LEAVE_MS = 250;
const NEAR_PX = 14;
const HOT_AGAIN_MS = [60, 420];
const EVERY_MS = 5000;
const WATCHDOG_MS = 500;
const WATCHDOG_LOG_MS = 10000;
const HEARING_TAIL_MS = 800;
const VOICES_WAIT_MS = 600;
const SIZE_AGAIN_MS = 120;

const NOTICE_ICONS = { mic: 'mic', lock: 'lock', clipboard: 'copy', download: 'download', check: 'check', error: 'x' };

const messageText = (phase) =>
  phase === 'copied' ? t('Copied · press Ctrl+V to paste') : phase === 'failed' ? t('Microphone unavailable') : t('Last dictation pasted');

export class PillPage {
  constructor({ root, bridge = CommandBridge, flow = FlowBridge, now = () => performance.now(), doc = globalThis.document } = {}) {
    this.root = root;
    this.bridge = bridge;
    this.flow = flow;
    this.now = now;
    this.doc = doc;
    this.state = defaultPillState();
    this.shown = false;
    this.hovered = false;
    this.hoverTitle = null;
    this.leaveTimer = null;
    this.platform = 'linux';
    this.bands = new Array(BAR_COUNT).fill(0);
    this.levels = new Array(BAR_COUNT).fill(0);
    this.speaking = false;
    this.playing = false;
    this.hearingUntil = 0;
    this.contentKey = null;
    this.frame = null;
    this.framePendingSince = null;
    this.lastFrame = null;
    this.lastWatchdogLog = -Infinity;
    this.lastGeometry = null;
    this.capsule = el('div', { class: 'pill-capsule' });
    this.bubble = el('div', { class: 'pill-bubble', hidden: true });
    this.mascot = new MascotEngine({ isMini: true, bodyColor: '#F5F6F8', sounds: { play() {}, fadeOut() {} } });
    this.mascotCanvas = el('canvas', { class: 'pill-mascot' });
    this.bars = [];
    this.clock = null;
  }

  get view() {
    return pillView(this.state, this.hovered);
  }

  log(text) {
    this.bridge.log(text);
  }

  visibility() {
    return this.doc.visibilityState ?? 'visible';
  }

  async start() {
    this.root.replaceChildren(this.capsule, this.bubble);
    // The capsule's spring between sizes has ended: at rest the window is cut to it.
    this.capsule.addEventListener('transitionend', (event) => {
      if (event.target === this.capsule && (event.propertyName === 'width' || event.propertyName === 'height')) this.reportHot();
    });
    let stateEvent = false;
    listenEvent('pill-state', (state) => {
      stateEvent = true;
      this.setState(state);
    });
    listenEvent('pill-bands', (bands) => {
      if (Array.isArray(bands)) this.bands = bands.slice(0, BAR_COUNT).map(Number);
      this.runLoop();
    });
    listenEvent('pill-visible', (visible) => {
      this.shown = visible === true;
      if (!this.shown) this.endHover();
      this.draw();
    });
    listenEvent('pill-pointer', (inside) => {
      if (inside === false) this.pointerLeft();
      // At rest the window shows only the dash, and the page hears the pointer only on it: the
      // native side tells when it came into the resting hot rectangle around the dash.
      else if (inside === true && this.view === 'resting') this.pointerEntered();
    });
    listenEvent('voice-say', (request) => this.say(request));
    listenEvent('settings-changed', (settings) => {
      if (settings && typeof settings === 'object') loadAndSetLanguage(pickLanguage(settings.language, systemLanguages()));
    });
    onLanguageChange(() => {
      this.contentKey = null;
      this.draw();
    });
    this.doc.addEventListener('visibilitychange', () => {
      this.log(`pill: page ${this.visibility()} (${this.state.phase})`);
      this.runLoop();
    });
    this.doc.addEventListener('pointermove', (e) => this.pointerAt(e.clientX, e.clientY));
    this.doc.addEventListener('pointerleave', () => this.pointerLeft());
    this.log(`pill: page ${this.visibility()} at start`);
    setInterval(() => this.everyFewSeconds(), EVERY_MS);
    const boot = await this.bridge.boot();
    if (!boot) {
      this.log('pill: boot read failed at start');
      this.log('pill: language did not load at start');
    } else {
      await loadAndSetLanguage(pickLanguage(boot.settings?.language, systemLanguages()));
    }
    const status = await this.flow.status();
    if (status?.platform) this.platform = status.platform;
    else this.log('pill: status read failed at start');
    const state = await this.flow.pillState();
    if (!state) this.log("pill: could not read the pill's state at start");
    else if (!stateEvent) this.state = { ...defaultPillState(), ...state };
    this.shown = pillShown(this.state);
    this.draw();
    return this;
  }

  setState(state) {
    if (!state || typeof state !== 'object') return;
    this.state = { ...defaultPillState(), ...state };
    this.shown = pillShown(this.state);
    if (this.state.phase === 'listening') this.bands = new Array(BAR_COUNT).fill(0);
    this.draw();
  }

  // ---- drawing

  noteMs() {
    return this.state.noteStartedAt == null ? 0 : Math.max(0, Date.now() - this.state.noteStartedAt);
  }

  messageWidth() {
    const canvas = this.doc.createElement('canvas').getContext('2d');
    canvas.font = `12px ${getComputedStyle(this.doc.body).fontFamily}`;
    return canvas.measureText(messageText(this.state.phase)).width;
  }

  size() {
    const view = this.view;
    return capsuleSize(view, this.state.edge, { noteMs: this.noteMs(), messageWidth: view === 'message' ? this.messageWidth() : 0 });
  }

  button(iconName, title, action, extra = '') {
    const b = el('button', { class: `pill-button ${extra}`, type: 'button', 'data-action': action, 'aria-label': title }, hubIcon(iconName));
    b.addEventListener('click', () => this.flow.pillAction(action, null));
    b.addEventListener('pointerenter', () => {
      this.hoverTitle = title;
      this.drawBubble();
    });
    b.addEventListener('pointerleave', () => {
      this.hoverTitle = null;
      this.drawBubble();
    });
    return b;
  }

  barBox() {
    this.bars = Array.from({ length: BAR_COUNT }, () => el('span', { class: 'pill-bar' }));
    return el('span', { class: 'pill-bars' }, ...this.bars);
  }

  mascotSlot() {
    return el('span', { class: 'pill-mascot-slot' }, this.mascotCanvas);
  }

  content(view) {
    const vertical = isVertical(this.state.edge);
    const key = dictationKeyName(this.state.key, this.platform);
    this.bars = [];
    this.clock = null;
    if (view === 'toolbar')
      return [
        this.mascotSlot(),
        this.button('mic', t('Dictate · {0}', { 0: key }), 'dictate'),
        this.button('record', t('Record a call'), 'note'),
        this.button('window', t('Open Nubix'), 'hub'),
      ];
    if (view === 'handsFree')
      return [this.button('x', t('Cancel'), 'cancel', 'small'), this.mascotSlot(), this.barBox(), this.button('check', t('Paste · or press {0}', { 0: key }), 'finish', 'small filled')];
    if (view === 'message') {
      if (vertical) return [this.mascotSlot(), hubIcon(this.state.phase === 'failed' ? 'mic' : 'copy')];
      return [this.mascotSlot(), el('span', { class: 'pill-message' }, messageText(this.state.phase))];
    }
    if (view === 'note') {
      this.clock = el('span', { class: 'pill-clock' }, formatDuration(this.noteMs() / 1000));
      return [this.mascotSlot(), el('span', { class: 'pill-rec' }), this.clock, this.button('x', t('Stop'), 'stopNote', 'small')];
    }
    if (view === 'resting') return [];
    return [this.mascotSlot(), this.barBox()];
  }

  draw() {
    const view = this.view;
    const { edge, phase, key, noteStartedAt } = this.state;
    this.doc.body.dataset.edge = edge;
    this.root.dataset.shown = String(this.shown);
    const contentKey = JSON.stringify([view, edge, phase, key, noteStartedAt, this.platform, this.state.voice?.phase ?? null, currentLanguage()]);
    if (contentKey !== this.contentKey) {
      this.contentKey = contentKey;
      this.capsule.replaceChildren(...this.content(view));
    }
    this.capsule.dataset.view = view;
    this.capsule.classList.toggle('open', view !== 'resting');
    this.capsule.classList.toggle('hands-free', view === 'handsFree');
    this.mascot.setState(phase === 'thinking' || this.state.voice?.phase === 'thinking' ? 'thinking' : 'idle');
    this.drawBubble();
    this.applySize();
    this.runLoop();
    // At once too: a capsule growing out of its rest needs the window's whole cut before it grows.
    this.reportHot();
    for (const ms of HOT_AGAIN_MS) setTimeout(() => this.reportHot(), ms);
  }

  applySize() {
    const apply = () => {
      const { width, height } = this.size();
      this.capsule.style.width = `${width}px`;
      this.capsule.style.height = `${height}px`;
    };
    requestAnimationFrame(apply);
    setTimeout(apply, SIZE_AGAIN_MS);
  }

  drawBubble() {
    const { announcement: notice, voice } = this.state;
    let children = null;
    if (notice) {
      const mark = hubIcon(NOTICE_ICONS[notice.icon] ?? 'check');
      mark.style.color = notice.tint ?? '';
      children = [
        mark,
        el('span', { class: 'pill-notice-text' }, notice.text ?? ''),
        notice.action ? el('button', { class: 'pill-notice-action', type: 'button', onclick: () => this.flow.pillAction('announcement', notice.id) }, notice.action) : null,
        el('button', { class: 'pill-notice-close', type: 'button', title: t('Close'), 'aria-label': t('Close'), onclick: () => this.flow.pillAction('dismiss', notice.id) }, hubIcon('x')),
      ];
    } else if (voice && (voice.heard || voice.answer || voice.phase === 'listening')) {
      children = [
        voice.heard ? el('div', { class: 'pill-heard' }, voice.heard) : null,
        voice.answer ? el('div', { class: 'pill-answer' }, voice.answer) : null,
        !voice.heard && !voice.answer ? el('div', { class: 'pill-heard' }, t('Listening…')) : null,
      ];
    } else if (this.hoverTitle) {
      children = [el('span', {}, this.hoverTitle)];
    } else if (isVertical(this.state.edge) && this.view === 'message') {
      children = [el('span', {}, messageText(this.state.phase))];
    }
    this.bubble.hidden = !children;
    this.bubble.replaceChildren(...(children ?? []));
  }

  // ---- pointer

  bubbleBox() {
    if (this.bubble.hidden) return null;
    const box = this.bubble.getBoundingClientRect();
    return box.width > 0 ? box : null;
  }

  reportHot() {
    const page = { width: innerWidth, height: innerHeight };
    const bubble = this.bubbleBox();
    const rects = hotRects(this.view === 'resting', this.state.edge, page, bubble);
    this.lastHot = rects;
    this.flow.pillHot(rects, bubble ? null : this.restingCapsule());
  }

  /**
   * The capsule's box once it rests at its resting size, else null. The window is then cut to it:
   * with a compositor the window keeps what the page drew before, and the sizes the capsule sprang
   * through on its way back stayed around the dash.
   */
  restingCapsule() {
    if (!this.shown || this.view !== 'resting') return null;
    const box = this.capsule.getBoundingClientRect();
    const { width, height } = this.size();
    const border = (box.width - this.capsule.clientWidth) / 2;
    if (Math.abs(box.width - width - 2 * border) > 0.5 || Math.abs(box.height - height - 2 * border) > 0.5) return null;
    const left = Math.floor(box.left);
    const top = Math.floor(box.top);
    return [left, top, Math.ceil(box.right) - left, Math.ceil(box.bottom) - top];
  }

  pointerAt(x, y) {
    const box = this.capsule.getBoundingClientRect();
    const inside = (b, m = 0) => b && x >= b.left - m && x <= b.right + m && y >= b.top - m && y <= b.bottom + m;
    if (inside(box, NEAR_PX) || inside(this.bubbleBox())) this.pointerEntered();
    else if (this.hovered) this.pointerLeft();
  }

  pointerEntered() {
    clearTimeout(this.leaveTimer);
    this.leaveTimer = null;
    if (this.hovered) return;
    this.hovered = true;
    this.flow.pillHover(true);
    this.draw();
  }

  pointerLeft() {
    if (!this.hovered || this.leaveTimer) return;
    this.leaveTimer = setTimeout(() => this.endHover(), LEAVE_MS);
  }

  endHover() {
    clearTimeout(this.leaveTimer);
    this.leaveTimer = null;
    if (!this.hovered) return;
    this.hovered = false;
    this.hoverTitle = null;
    this.flow.pillHover(false);
    this.draw();
  }

  // ---- frame loop

  loopWanted() {
    return this.shown && this.view !== 'resting';
  }

  runLoop() {
    const now = this.now();
    if (this.frame !== null) {
      if (this.framePendingSince === null || now - this.framePendingSince < WATCHDOG_MS) return;
      const ms = Math.round(now - this.framePendingSince);
      this.cancelFrame();
      if (now - this.lastWatchdogLog >= WATCHDOG_LOG_MS) {
        this.lastWatchdogLog = now;
        this.log(`pill: no animation frame for ${ms} ms (page ${this.visibility()}); loop restarted`);
      }
    }
    if (!this.loopWanted()) return;
    this.schedule(0);
  }

  cancelFrame() {
    if (this.frame?.raf) cancelAnimationFrame(this.frame.id);
    else if (this.frame) clearTimeout(this.frame.id);
    this.frame = null;
    this.framePendingSince = null;
  }

  schedule(delayMs) {
    this.framePendingSince = this.now();
    const run = () => {
      this.frame = null;
      this.framePendingSince = null;
      this.tick();
    };
    if (delayMs > 0) this.frame = { raf: false, id: setTimeout(run, delayMs) };
    else if (this.visibility() === 'hidden') this.frame = { raf: false, id: setTimeout(run, 16) };
    else this.frame = { raf: true, id: requestAnimationFrame(run) };
  }

  tick() {
    if (!this.loopWanted()) {
      this.lastFrame = null;
      return;
    }
    const now = this.now();
    const dt = this.lastFrame === null ? 1 / 60 : Math.min(MAX_DT, (now - this.lastFrame) / 1000);
    this.lastFrame = now;
    const { phase, voice } = this.state;
    const listening = phase === 'listening' || phase === 'locked';
    const vertical = isVertical(this.state.edge);
    const flags = {
      thinking: phase === 'thinking' || voice?.phase === 'thinking',
      listening,
      bands: this.bands,
      speaking: voice?.phase === 'speaking' || this.speaking,
      playing: this.playing,
      voiceListening: voice?.phase === 'listening',
    };
    for (let i = 0; i < BAR_COUNT; i += 1) {
      this.levels[i] += (barTarget(i, now, flags) - this.levels[i]) * Math.min(1, 14 * dt);
      const length = `${3.4 + 16 * Math.max(0, this.levels[i])}px`;
      const bar = this.bars[i];
      if (bar) bar.style[vertical ? 'width' : 'height'] = length;
    }
    if (listening) {
      this.mascot.hearing = Math.max(...this.levels);
      this.hearingUntil = now + HEARING_TAIL_MS;
    } else this.mascot.hearing = null;
    const noteView = this.view === 'note';
    const resting = noteView && !this.hovered && now >= this.hearingUntil;
    if (this.clock) {
      this.clock.textContent = formatDuration(this.noteMs() / 1000);
      const { width, height } = this.size();
      this.capsule.style.width = `${width}px`;
      this.capsule.style.height = `${height}px`;
    }
    if (!resting) this.drawMascot(dt, now);
    this.schedule(resting ? 1000 : 0);
  }

  drawMascot(dt, now) {
    const canvas = this.mascotCanvas;
    if (!canvas.isConnected) return;
    const ratio = Math.min(2, globalThis.devicePixelRatio || 1);
    const w = 36.67;
    if (canvas.width !== Math.round(w * ratio)) {
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(w * ratio);
    }
    this.mascot.lookX = 0.6 * Math.sin(now / 900);
    this.mascot.lookY = 0.3 * Math.cos(now / 1300);
    this.mascot.update(dt);
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, w);
    this.mascot.draw(ctx, w, w);
  }

  everyFewSeconds() {
    const box = this.capsule.getBoundingClientRect();
    const capsule = box.width ? `${Math.round(box.left)},${Math.round(box.top)} ${Math.round(box.width)}x${Math.round(box.height)}` : 'none';
    const line = `pill: dpr ${globalThis.devicePixelRatio} view ${innerWidth}x${innerHeight} capsule ${capsule} opacity ${getComputedStyle(this.capsule).opacity} (${this.visibility()}, ${this.shown ? 'shown' : 'not shown'})`;
    if (line !== this.lastGeometry) {
      this.lastGeometry = line;
      this.log(line);
    }
    this.reportHot();
  }

  // ---- speaking

  async say(request) {
    const id = request?.id ?? null;
    this.speaking = true;
    this.runLoop();
    try {
      const played = request?.audio ? await this.playMp3(request.audio) : false;
      if (!played) await this.speakSystem(String(request?.text ?? ''), request?.lang || currentLanguage(), request?.gender);
    } catch (e) {
      console.error('[bravik] voice-say failed', e);
    } finally {
      this.speaking = false;
      this.playing = false;
      this.flow.voiceDone(id);
    }
  }

  // The page's scheme is not one the media stack fetches from: the sound goes through a blob URL.
  playMp3(base64) {
    return new Promise((resolve) => {
      let url = null;
      let started = false;
      const done = (result) => {
        this.playing = false;
        if (url) URL.revokeObjectURL(url);
        resolve(result);
      };
      try {
        const text = atob(base64);
        const bytes = new Uint8Array(text.length);
        for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
        url = URL.createObjectURL(new Blob([bytes], { type: 'audio/mpeg' }));
        const audio = new Audio(url);
        audio.addEventListener('playing', () => {
          started = true;
          this.playing = true;
        });
        audio.addEventListener('ended', () => done(true));
        audio.addEventListener('error', () => done(started));
        audio.play().catch(() => done(started));
      } catch {
        done(false);
      }
    });
  }

  async speakSystem(text, lang, gender) {
    const synth = globalThis.speechSynthesis;
    let voices = synth?.getVoices?.() ?? [];
    if (synth && voices.length === 0) {
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, VOICES_WAIT_MS);
        synth.addEventListener?.('voiceschanged', () => {
          clearTimeout(timer);
          resolve();
        }, { once: true });
      });
      voices = synth.getVoices();
    }
    if (!synth || voices.length === 0) {
      await this.flow.sayNative(text, lang);
      return;
    }
    const voice = pickVoice(voices, lang, gender) ?? pickVoice(voices, currentLanguage(), gender);
    await new Promise((resolve) => {
      const utterance = new SpeechSynthesisUtterance(text);
      utterance.lang = lang;
      if (voice) utterance.voice = voice;
      utterance.onstart = () => {
        this.playing = true;
      };
      utterance.onend = resolve;
      utterance.onerror = resolve;
      synth.cancel();
      synth.speak(utterance);
    });
  }
}
