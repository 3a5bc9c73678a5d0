// SoundPlayer in Chromium with a stand-in AudioContext that counts its sources and gain nodes and
// records their ramps: volume range, overlapping copies and their fade, the enabled switch, the
// custom-sound fallbacks and the idle suspension. The built-in files are the build's own sounds.
// The page's own WAV reader against the engine's decoder in the real browser.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser, openApp, sourceDir } from './support/browser.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function fakeAudio() {
  const audio = { sources: [], gains: [], contexts: [], engineDecodes: 0 };
  window.__audio = audio;
  class Param {
    constructor(value) {
      this.value = value;
      this.events = [];
    }
    cancelScheduledValues(t) {
      this.events.push(['cancel', t]);
    }
    setValueAtTime(v, t) {
      this.events.push(['set', v, t]);
    }
    linearRampToValueAtTime(v, t) {
      this.events.push(['ramp', v, t]);
    }
  }
  class Node {
    connect(to) {
      this.to = to;
    }
    disconnect() {
      this.disconnected = true;
    }
  }
  class Gain extends Node {
    constructor() {
      super();
      this.gain = new Param(1);
      audio.gains.push(this);
    }
  }
  class Source extends Node {
    constructor() {
      super();
      this.started = false;
      this.stopAt = null;
      audio.sources.push(this);
    }
    start() {
      this.started = true;
    }
    stop(t) {
      this.stopAt = t;
    }
  }
  window.AudioContext = class {
    constructor() {
      this.state = 'running';
      this.currentTime = 2;
      this.destination = {};
      this.resumed = 0;
      audio.contexts.push(this);
    }
    createGain() {
      return new Gain();
    }
    createBufferSource() {
      return new Source();
    }
    createBuffer(channels, frames, sampleRate) {
      const data = Array.from({ length: channels }, () => new Float32Array(frames));
      return { numberOfChannels: channels, length: frames, sampleRate, getChannelData: (c) => data[c] };
    }
    decodeAudioData(bytes) {
      audio.engineDecodes += 1;
      const head = new TextDecoder().decode(new Uint8Array(bytes.slice(0, 4)));
      if (head !== 'RIFF') return Promise.reject(new DOMException('not audio', 'EncodingError'));
      return Promise.resolve({ length: bytes.byteLength });
    }
    resume() {
      this.resumed += 1;
      this.state = 'running';
      return Promise.resolve();
    }
    suspend() {
      this.state = 'suspended';
      return Promise.resolve();
    }
  };
}

async function openPlayer() {
  const app = await openApp(browser, {
    shell: false,
    beforeOpen: async (page) => {
      // Paused an hour on before the page loads: the clock runs in real time until then.
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 3_600_000);
      await page.addInitScript(fakeAudio);
    },
  });
  await app.page.evaluate(async () => {
    window.__SoundPlayer = (await import('/engine.js')).SoundPlayer;
  });
  return app;
}

test('the build made every sound: 31 mono 16-bit 44.1 kHz WAV files within 0.06..1.25 s', async () => {
  const table = (await readFile(path.join(sourceDir, 'tools/sounds/sounds.tsv'), 'utf8'))
    .split('\n')
    .filter((line) => line && !line.startsWith('#'))
    .map((line) => line.split('\t'));
  assert.equal(table.length, 31);
  const binary = process.env.NUBIX_BINARY_DIR ?? path.join(sourceDir, 'build');
  for (const [name, length] of table) {
    const bytes = await readFile(path.join(binary, 'generated/ui/sounds', `${name}.wav`));
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    assert.equal(bytes.toString('ascii', 0, 4), 'RIFF', name);
    assert.equal(view.getUint16(20, true), 1, `${name}: PCM`);
    assert.equal(view.getUint16(22, true), 1, `${name}: mono`);
    assert.equal(view.getUint32(24, true), 44100, `${name}: 44.1 kHz`);
    assert.equal(view.getUint16(34, true), 16, `${name}: 16-bit`);
    const seconds = (bytes.length - 44) / 2 / 44100;
    assert.ok(Math.abs(seconds - Number(length)) < 0.002, `${name}: ${seconds} s`);
    assert.ok(seconds >= 0.06 - 1e-3 && seconds <= 1.25 + 1e-3, name);
  }
  const { soundNames } = await import(path.join(sourceDir, 'ui/engine.js'));
  assert.equal(soundNames.length, 29);
  for (const name of soundNames) assert.ok(table.some(([n]) => n === name), name);
});

test('volume, overlapping copies, fade-out and the enabled switch', async () => {
  const app = await openPlayer();
  try {
    const result = await app.page.evaluate(async () => {
      const { SoundPlayer } = await import('/engine.js');
      const player = new SoundPlayer({ call: async (cmd) => (cmd === 'custom_sounds' ? [] : null) });
      await player.preload();
      const audio = window.__audio;
      const master = audio.gains[0];
      const out = { buffers: player.buffers.size, engineDecodes: audio.engineDecodes };
      player.setVolume(0.5);
      out.high = [player.volume, master.gain.value];
      player.setVolume(-1);
      out.low = [player.volume, master.gain.value];
      player.setVolume(0.12);

      player.play('finish');
      player.play('finish');
      const copies = audio.sources.slice(-2);
      out.overlap = { playing: player.playing.get('finish').size, started: copies.map((s) => s.started), stopped: copies.map((s) => s.stopAt) };
      player.fadeOut('finish', 0.3);
      out.fade = audio.gains.slice(-2).map((g) => g.gain.events.at(-1));
      out.fadeStops = copies.map((s) => s.stopAt);

      player.play('approval');
      const approval = audio.sources.at(-1);
      player.setEnabled(false);
      const before = audio.sources.length;
      player.play('tick');
      out.disabled = { newSources: audio.sources.length - before, approvalStopped: approval.stopAt, stillPlaying: player.playing.get('approval')?.size };
      approval.onended();
      out.ended = { forgotten: !player.playing.has('approval'), gainDisconnected: audio.gains.at(-1).disconnected === true };
      player.play('nonexistent');
      return out;
    });
    assert.equal(result.buffers, 29);
    assert.equal(result.engineDecodes, 0, 'the built-in WAV files are read by the page, not the engine');
    assert.deepEqual(result.high, [0.2, 0.2]);
    assert.deepEqual(result.low, [0, 0]);
    assert.deepEqual(result.overlap, { playing: 2, started: [true, true], stopped: [null, null] });
    assert.deepEqual(result.fade, [
      ['ramp', 0, 2.3],
      ['ramp', 0, 2.3],
    ]);
    assert.deepEqual(result.fadeStops, [2.3, 2.3]);
    assert.deepEqual(result.disabled, { newSources: 0, approvalStopped: null, stillPlaying: 1 });
    assert.deepEqual(result.ended, { forgotten: true, gainDisconnected: true });
    assert.deepEqual(app.pageErrors.map(String), []);
  } finally {
    await app.close();
  }
});

test('a sound asked for while the sounds load plays once they are in, unless it was faded out or asked over a second before', async () => {
  const app = await openPlayer();
  try {
    await app.page.evaluate(() => {
      window.player = new window.__SoundPlayer({ call: async (cmd) => (cmd === 'custom_sounds' ? [] : null) });
      window.player.play('tick');
    });
    await app.page.clock.runFor(1500);
    const result = await app.page.evaluate(async () => {
      const { player } = window;
      player.play('greeting');
      player.play('open');
      player.play('hover');
      player.fadeOut('hover', 0.2);
      player.setEnabled(false);
      player.play('yawn');
      player.setEnabled(true);
      const before = window.__audio.sources.length;
      await player.preload();
      const started = window.__audio.sources.slice(before).filter((s) => s.started);
      const names = started.map((s) => [...player.buffers].find(([, b]) => b === s.buffer)?.[0]);
      player.play('tick');
      return { names: names.sort(), after: window.__audio.sources.length - before - started.length, asked: player.asked.size };
    });
    assert.deepEqual(result.names, ['greeting', 'open']);
    assert.equal(result.after, 1, 'once loaded a sound plays at once');
    assert.equal(result.asked, 0);
    assert.deepEqual(app.pageErrors.map(String), []);
  } finally {
    await app.close();
  }
});

test('custom sounds: a good file replaces the built-in one; an empty or undecodable one keeps it and is not counted', async () => {
  const app = await openPlayer();
  try {
    const result = await app.page.evaluate(async () => {
      const { SoundPlayer } = await import('/engine.js');
      const wav = await (await fetch('/sounds/tick.wav')).arrayBuffer();
      const asked = [];
      const custom = { finish: new ArrayBuffer(0), pop: new TextEncoder().encode('not audio').buffer, tick: wav, error: null };
      const player = new SoundPlayer({
        call: async (cmd, args) => {
          asked.push([cmd, cmd === 'custom_sounds' ? args.names.length : args.name]);
          if (cmd === 'custom_sounds') return Object.keys(custom);
          return custom[args.name]?.slice(0) ?? null;
        },
      });
      await player.preload();
      const fetched = (name) => player.buffers.get(name)?.length;
      return {
        asked: asked.sort(),
        customized: [...player.customized].sort(),
        finish: fetched('finish'),
        pop: fetched('pop'),
        tick: fetched('tick') === (wav.byteLength - 44) / 2,
        error: fetched('error') > 0,
        builtInFinish: ((await (await fetch('/sounds/finish.wav')).arrayBuffer()).byteLength - 44) / 2,
      };
    });
    assert.deepEqual(result.customized, ['tick']);
    assert.equal(result.finish, result.builtInFinish, 'the built-in finish stays');
    assert.ok(result.pop > 0);
    assert.equal(result.tick, true);
    assert.equal(result.error, true, 'a failed custom_sound falls back too');
    assert.deepEqual(result.asked, [
      ['custom_sound', 'error'],
      ['custom_sound', 'finish'],
      ['custom_sound', 'pop'],
      ['custom_sound', 'tick'],
      ['custom_sounds', 29],
    ]);
  } finally {
    await app.close();
  }
});

test('the context suspends 1.5 s after idle; the next play resumes it; a play in between cancels the suspension', async () => {
  const app = await openPlayer();
  try {
    const ctx = () => app.page.evaluate(() => ({ state: window.__audio.contexts[0].state, resumed: window.__audio.contexts[0].resumed }));
    await app.page.evaluate(async () => {
      const { SoundPlayer } = await import('/engine.js');
      window.player = new SoundPlayer({ call: async () => null });
      await window.player.preload();
      window.player.idle();
    });
    await app.page.clock.runFor(1400);
    assert.equal((await ctx()).state, 'running');
    await app.page.evaluate(() => window.player.play('blip'));
    await app.page.clock.runFor(5000);
    assert.equal((await ctx()).state, 'running', 'the play cancelled the pending suspension');

    await app.page.evaluate(() => window.player.idle());
    await app.page.clock.runFor(1501);
    assert.equal((await ctx()).state, 'suspended');
    const sources = await app.page.evaluate(() => {
      window.player.play('peek');
      return window.__audio.sources.length;
    });
    assert.deepEqual(await ctx(), { state: 'running', resumed: 1 });
    assert.equal(sources, 2, 'and the sound is played');
  } finally {
    await app.close();
  }
});

test('a context made to load the sounds rests 1.5 s after they are in, unless a sound plays by then', async () => {
  const app = await openPlayer();
  try {
    const states = () => app.page.evaluate(() => window.__audio.contexts.map((c) => c.state));
    await app.page.evaluate(async () => {
      const { SoundPlayer } = await import('/engine.js');
      window.quiet = new SoundPlayer({ call: async () => null });
      window.busy = new SoundPlayer({ call: async () => null });
      await Promise.all([window.quiet.preload(), window.busy.preload()]);
      window.busy.play('blip');
    });
    await app.page.clock.runFor(1400);
    assert.deepEqual(await states(), ['running', 'running']);
    await app.page.clock.runFor(200);
    assert.deepEqual(await states(), ['suspended', 'running'], 'the play kept the second one awake');
    const resumed = await app.page.evaluate(() => {
      window.quiet.play('peek');
      return window.__audio.contexts[0].resumed;
    });
    assert.equal(resumed, 1);
    assert.deepEqual(await states(), ['running', 'running']);
  } finally {
    await app.close();
  }
});

// WAV files of every layout the page reads itself, made in the page, read by decodeWav and by the
// browser's own decoder at the file's rate: the samples must match. Layouts it leaves to the engine
// give null.
test('decodeWav reads PCM and float WAV files as the engine does and leaves the rest to it', async () => {
  const app = await openApp(browser, { shell: false });
  try {
    const result = await app.page.evaluate(async () => {
      const { decodeWav } = await import('/engine.js');
      const rate = 22050;
      const frames = 301;
      const wave = (c, f) => Math.sin((f + 1) * (c + 1) * 0.05) * 0.9;
      const chunk = (id, body) => {
        const out = new Uint8Array(8 + body.length + (body.length & 1));
        out.set([...id].map((ch) => ch.charCodeAt(0)), 0);
        new DataView(out.buffer).setUint32(4, body.length, true);
        out.set(body, 8);
        return out;
      };
      const join = (...parts) => {
        const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
        let at = 0;
        for (const p of parts) {
          out.set(p, at);
          at += p.length;
        }
        return out;
      };
      const fmt = ({ code, channels, bits, extensible = false, align = channels * (bits / 8) }) => {
        const body = new Uint8Array(extensible ? 40 : 16);
        const v = new DataView(body.buffer);
        v.setUint16(0, extensible ? 0xfffe : code, true);
        v.setUint16(2, channels, true);
        v.setUint32(4, rate, true);
        v.setUint32(8, rate * align, true);
        v.setUint16(12, align, true);
        v.setUint16(14, bits, true);
        if (extensible) {
          v.setUint16(16, 22, true);
          v.setUint16(18, bits, true);
          v.setUint16(24, code, true);
          body.set([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71], 26);
        }
        return chunk('fmt ', body);
      };
      const samples = ({ code, channels, bits }) => {
        const width = bits / 8;
        const body = new Uint8Array(frames * channels * width);
        const v = new DataView(body.buffer);
        for (let f = 0; f < frames; f += 1)
          for (let c = 0; c < channels; c += 1) {
            const x = wave(c, f);
            const at = (f * channels + c) * width;
            if (code === 3) v.setFloat32(at, x, true);
            else if (bits === 8) v.setUint8(at, Math.round(x * 127) + 128);
            else if (bits === 16) v.setInt16(at, Math.round(x * 32767), true);
            else if (bits === 24) {
              const n = Math.round(x * 8388607);
              v.setUint8(at, n & 0xff);
              v.setUint8(at + 1, (n >> 8) & 0xff);
              v.setInt8(at + 2, n >> 16);
            } else v.setInt32(at, Math.round(x * 2147483647), true);
          }
        return body;
      };
      const riff = (...chunks) => {
        const body = join(new TextEncoder().encode('WAVE'), ...chunks);
        return join(chunk('RIFF', body)).buffer.slice(0, 8 + body.length);
      };
      const layouts = {
        'pcm 8-bit mono': { code: 1, channels: 1, bits: 8 },
        'pcm 16-bit stereo': { code: 1, channels: 2, bits: 16 },
        'pcm 24-bit stereo': { code: 1, channels: 2, bits: 24 },
        'pcm 32-bit mono': { code: 1, channels: 1, bits: 32 },
        'float 32-bit stereo': { code: 3, channels: 2, bits: 32 },
        'extensible pcm 16-bit': { code: 1, channels: 2, bits: 16, extensible: true },
      };
      const context = new OfflineAudioContext(1, 1, rate);
      const engine = (bytes) => context.decodeAudioData(bytes.slice(0)).catch(() => null);
      // Engines scale integer samples by 2^(bits-1) or by 2^(bits-1)-1 on the positive side: within
      // one step of the format is the same sample.
      const compare = (a, b, step) => {
        if (!a || !b) return { a: Boolean(a), b: Boolean(b) };
        let diff = 0;
        for (let c = 0; c < a.numberOfChannels; c += 1) {
          const x = a.getChannelData(c);
          const y = b.getChannelData(c);
          for (let f = 0; f < x.length; f += 1) diff = Math.max(diff, Math.abs(x[f] - y[f]));
        }
        return { channels: [a.numberOfChannels, b.numberOfChannels], frames: [a.length, b.length], rate: [a.sampleRate, b.sampleRate], close: diff <= step };
      };
      const out = {};
      for (const [name, layout] of Object.entries(layouts)) {
        // A JUNK chunk of odd size (and its pad byte) before the samples.
        const bytes = riff(fmt(layout), chunk('JUNK', new Uint8Array([1, 2, 3])), chunk('data', samples(layout)));
        const step = layout.code === 3 ? 1e-7 : 1.01 / 2 ** (layout.bits - 1);
        out[name] = compare(decodeWav(context, bytes), await engine(bytes), step);
      }
      const pcm16 = layouts['pcm 16-bit stereo'];
      const whole = riff(fmt(pcm16), chunk('data', samples(pcm16)));
      // A data chunk that says it is longer than the file: the whole frames that are there.
      out.cut = decodeWav(context, whole.slice(0, whole.byteLength - 5))?.length;
      const refused = {
        'not a WAV file': new TextEncoder().encode('ID3 not a wav file at all').buffer,
        'ADPCM': riff(fmt({ code: 2, channels: 1, bits: 4, align: 256 }), chunk('data', new Uint8Array(512))),
        'samples before the format': riff(chunk('data', samples(pcm16)), fmt(pcm16)),
        'block size that does not match': riff(fmt({ ...pcm16, align: 3 }), chunk('data', samples(pcm16))),
        'no samples': riff(fmt(pcm16), chunk('data', new Uint8Array(0))),
        'empty': new ArrayBuffer(0),
      };
      out.refused = Object.fromEntries(Object.entries(refused).map(([k, bytes]) => [k, decodeWav(context, bytes)]));
      return out;
    });
        const same = (channels) => ({ channels: [channels, channels], frames: [301, 301], rate: [22050, 22050], close: true });
    assert.deepEqual(result['pcm 8-bit mono'], same(1));
    assert.deepEqual(result['pcm 16-bit stereo'], same(2));
    assert.deepEqual(result['pcm 24-bit stereo'], same(2));
    assert.deepEqual(result['pcm 32-bit mono'], same(1));
    assert.deepEqual(result['float 32-bit stereo'], same(2));
    assert.deepEqual(result['extensible pcm 16-bit'], same(2));
    assert.equal(result.cut, 299, '301 frames of 4 bytes less 5 bytes');
    assert.deepEqual(result.refused, {
      'not a WAV file': null,
      ADPCM: null,
      'samples before the format': null,
      'block size that does not match': null,
      'no samples': null,
      empty: null,
    });
  } finally {
    await app.close();
  }
});
