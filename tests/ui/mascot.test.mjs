// The mascot renderer's logic under an injected clock and random source (no drawing here; the
// Chromium tests in mascot_page.test.mjs draw).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { MascotEngine } from '../../ui/engine.js';
import { STATE_NAMES } from '../../ui/mascot/tables.js';
import { greetingSparks, seededRandom, sparkAt } from '../../ui/island/greeting-draw.js';
import { mascotPlace } from '../../ui/island/mascot.js';

/** A mascot on a hand-moved clock; step(ms) runs 16 ms frames. */
function rig(options = {}) {
  const clock = { now: 1000 };
  const played = [];
  let seed = 7;
  const random = () => {
    seed = (seed * 16807) % 2147483647;
    return (seed - 1) / 2147483646;
  };
  const mascot = new MascotEngine({ now: () => clock.now, random, sounds: { play: (name) => played.push(name) }, ...options });
  const step = (ms) => {
    for (let left = ms; left > 0; left -= 16) {
      const dt = Math.min(16, left);
      clock.now += dt;
      mascot.update(dt / 1000);
    }
  };
  return { mascot, clock, played, step };
}

describe('slaps', () => {
  test('three slaps within 1.7 s call onDizzy once and empty the count', () => {
    const { mascot, step, played } = rig();
    let dizzy = 0;
    mascot.onDizzy = () => (dizzy += 1);
    mascot.slap();
    step(800);
    mascot.slap();
    step(800);
    mascot.slap();
    assert.equal(dizzy, 1);
    assert.deepEqual(mascot.slapTimes, []);
    assert.deepEqual(played.filter((s) => s === 'slap').length, 3);
    // The two slaps before the third showed the line eyes and played "annoyed" 60 ms later.
    assert.equal(played.filter((s) => s === 'annoyed').length, 2);
  });

  test('slaps 1.8 s apart never make it dizzy', () => {
    const { mascot, step } = rig();
    mascot.onDizzy = () => assert.fail('dizzy');
    for (let i = 0; i < 6; i += 1) {
      mascot.slap();
      step(1800);
    }
    assert.equal(mascot.slapTimes.length, 1);
  });

  test('a slap while dizzy does nothing', () => {
    const { mascot, played, step } = rig();
    mascot.setState('dizzy');
    step(100);
    played.length = 0;
    mascot.onDizzy = () => assert.fail('dizzy again');
    for (let i = 0; i < 3; i += 1) mascot.slap();
    step(200);
    assert.deepEqual(played, []);
    assert.deepEqual(mascot.slapTimes, []);
  });
});

describe('states and badges', () => {
  test('setState to the current state changes nothing unless forced; forcing idle while idle gives no blink', () => {
    const { mascot, step } = rig();
    step(50);
    mascot.setState('working');
    step(500);
    const before = { tweens: mascot.tweens.size, delays: mascot.delays.length, badge: mascot.badgeKey };
    mascot.setState('working');
    assert.deepEqual({ tweens: mascot.tweens.size, delays: mascot.delays.length, badge: mascot.badgeKey }, before);
    mascot.setState('working', true);
    assert.ok(mascot.tweens.has('open'), 'a forced state change blinks');

    const idle = rig();
    idle.step(50);
    idle.mascot.setState('idle', true);
    assert.equal(idle.mascot.tweens.has('open'), false);
    assert.equal(idle.mascot.delays.length, 0);
  });

  test('the arrow badge shows only in idle and sleeping, else the state badge', () => {
    for (const state of STATE_NAMES) {
      const { mascot, step } = rig();
      mascot.setUpdateHint('#3B82F6');
      mascot.setState(state, true);
      step(600);
      const expected = { idle: 'arrow', sleeping: 'arrow', working: 'dots', thinking: 'dots', searching: 'dots', approval: 'bang', question: 'question', error: 'dot', finished: 'dot', ratelimit: 'dot', dizzy: null }[state];
      assert.equal(mascot.badge?.kind ?? null, expected, state);
      if (expected) assert.ok(mascot.badgeS > 0.99, `${state} badge grown`);
    }
  });

  test('a badge change shrinks, then grows the newest badge once', () => {
    const { mascot, step } = rig();
    mascot.setState('working');
    step(40);
    mascot.setState('approval');
    step(40);
    mascot.setState('question');
    step(600);
    assert.equal(mascot.badge.kind, 'question');
    assert.equal(mascot.badgeS, 1);
  });
});

describe('busy', () => {
  test('an idle mascot without outfit comes to rest within a few seconds', () => {
    const { mascot, step } = rig();
    mascot.setState('working');
    step(500);
    mascot.setState('idle');
    mascot.triggerEmote('love');
    let restedAt = null;
    for (let ms = 0; ms < 8000 && restedAt === null; ms += 100) {
      step(100);
      // Blinks come on their own every few seconds; rest means nothing else moves.
      if (!mascot.busy) restedAt = ms;
    }
    assert.notEqual(restedAt, null, 'still busy after 8 s');
  });

  test('stays busy for ever while sleeping, dancing, dizzy, in approval or mini', () => {
    const cases = {
      sleeping: (m) => m.setState('sleeping'),
      dancing: (m) => m.setDancing(true),
      dizzy: (m) => m.setState('dizzy'),
      approval: (m) => m.setState('approval'),
      mini: () => {},
    };
    for (const [name, set] of Object.entries(cases)) {
      const { mascot, step } = rig({ isMini: name === 'mini' });
      set(mascot);
      for (let i = 0; i < 20; i += 1) {
        step(500);
        assert.ok(mascot.busy, `${name} at ${(i + 1) * 0.5} s`);
      }
    }
  });
});

describe('blinks', () => {
  test('blinks come on their own while frames run, but one due during a rest is put off', () => {
    const { mascot, step, clock } = rig();
    let blinks = 0;
    let blinking = false;
    for (let i = 0; i < 1000; i += 1) {
      step(16);
      const now = mascot.tweens.has('open');
      if (now && !blinking) blinks += 1;
      blinking = now;
    }
    assert.ok(blinks >= 2 && blinks <= 9, `${blinks} blinks in 16 s`);
    // The page stopped drawing for 20 s; its first frame does not blink.
    clock.now += 20_000;
    mascot.update(0.05);
    assert.equal(mascot.tweens.has('open'), false);
    assert.equal(mascot.busy, false);
  });
});

describe('mouth slot', () => {
  test('gulp opens the slot to 0.42 and closes it after 460 ms, with cup then happy eyes', () => {
    const { mascot, step, clock } = rig();
    mascot.animateMorph(1);
    step(600);
    assert.equal(mascot.morph, 1);
    mascot.gulp();
    const at = clock.now;
    step(32);
    assert.equal(mascot.slotTarget, 0.42);
    assert.equal(mascot.wantedEye(), 'cup');
    step(200);
    assert.ok(mascot.slotH > 0.3, `open to ${mascot.slotH}`);
    step(460 - (clock.now - at) - 5);
    assert.equal(mascot.slotTarget, 0.42, 'still open just before 460 ms');
    step(30);
    assert.equal(mascot.slotTarget, 0);
    assert.equal(mascot.wantedEye(), 'happy');
    step(900);
    assert.equal(mascot.wantedEye(), 'pill', 'chewing is over');
    assert.ok(mascot.slotH < 0.02, 'closed');
  });

  test('resetMorph stops the morph tween and returns to the mascot', () => {
    const { mascot, step } = rig();
    mascot.animateMorph(1);
    step(200);
    mascot.resetMorph();
    step(400);
    assert.equal(mascot.morph, 0);
  });
});

describe('outfits, emotes and tweens', () => {
  test('an animated outfit change fades the old one out, puts the new one on and squashes', () => {
    const { mascot, step } = rig();
    mascot.setOutfit('crown');
    assert.equal(mascot.outfit, 'crown');
    step(400);
    assert.equal(mascot.outfitPresence, 1);
    assert.ok(mascot.tweens.has('sy'), 'squash after putting it on');
    mascot.setOutfit('beanie');
    step(100);
    assert.equal(mascot.outfit, 'crown', 'the old one is still fading');
    step(120);
    assert.equal(mascot.outfit, 'beanie');
    step(400);
    assert.equal(mascot.outfitPresence, 1);
    mascot.setOutfit('none');
    step(250);
    assert.equal(mascot.outfit, 'none');
    assert.equal(mascot.rigidRoll, false);
    mascot.setOutfit('bow', false);
    assert.equal(mascot.outfitPresence, 1);
    assert.equal(mascot.rigidRoll, true);
  });

  test('emotes show their eyes for their duration; annoyed lasts 0.8 s whatever the duration', () => {
    const { mascot, step } = rig();
    for (const [emote, eyes] of [['love', 'heart'], ['proud', 'star'], ['surprised', 'dot'], ['happy', 'happy']]) {
      mascot.triggerEmote(emote, 1);
      step(100);
      assert.equal(mascot.wantedEye(), eyes, emote);
      step(1000);
      assert.equal(mascot.wantedEye(), 'pill', `${emote} over`);
    }
    mascot.triggerEmote('annoyed', 5);
    step(500);
    assert.equal(mascot.wantedEye(), 'line');
    step(400);
    assert.equal(mascot.wantedEye(), 'pill');
  });

  test('a permanent emote keeps its eyes; wink keeps normal eyes', () => {
    const { mascot, step } = rig();
    mascot.setPermanentEmote('love');
    step(5000);
    assert.equal(mascot.wantedEye(), 'heart');
    mascot.setPermanentEmote('wink');
    assert.equal(mascot.wantedEye(), 'pill');
    mascot.setPermanentEmote(null);
    assert.equal(mascot.wantedEye(), 'pill');
  });

  test('a tween replaces the one running on its parameter and locks it against easing', () => {
    const { mascot, step } = rig();
    let first = 0;
    mascot.anim('tilt', [[0.5, 100, 'lin']], () => (first += 1));
    step(48);
    mascot.anim('tilt', [[-0.3, 100, 'lin'], [-0.3, 100]]);
    step(150);
    assert.equal(mascot.tilt, -0.3, 'held by its second key, not eased to 0');
    step(100);
    assert.equal(first, 0, 'the replaced tween never completes');
  });
});

describe('island mascot tables and the greeting sparks', () => {
  test('places by mode and view', () => {
    const cases = [
      [{ mode: 'hidden' }, { x: 46, y: 16, diameter: 6, visible: false }],
      [{ mode: 'compact', side: 'center' }, { x: 40, y: 16, diameter: 20, visible: true }],
      [{ mode: 'compact', side: 'edge-left' }, { x: 24, y: 30, diameter: 20, visible: true }],
      [{ mode: 'expanded', view: 'confused', viewHeight: 160 }, { x: 76, y: 101, diameter: 66, visible: true }],
      [{ mode: 'expanded', view: 'upload', viewHeight: 200 }, { x: 140, y: 104, diameter: 62, visible: true }],
      [{ mode: 'expanded', view: 'uploading', uploadProgress: 0.5 }, { x: 299, y: 103, diameter: 20, visible: true }],
      [{ mode: 'expanded', view: 'overview', viewHeight: 400, workRows: 2 }, { x: 68, y: 101 + 158, diameter: 58, visible: true }],
      [{ mode: 'expanded', view: 'overview', viewHeight: 500, workRows: 5, upright: true }, { x: 68, y: 101 + 158 + 54, diameter: 58, visible: true }],
    ];
    for (const [input, expected] of cases) assert.deepEqual(mascotPlace(input), expected, JSON.stringify(input));
  });

  test('the generator is the fixed one and the sparks are the same on every start', () => {
    const r = seededRandom(11);
    // (1103515245 × 11 + 12345) mod 2^31
    assert.equal(r() * 2 ** 31, (1103515245 * 11 + 12345) % 2 ** 31);
    const a = greetingSparks();
    const b = greetingSparks();
    assert.equal(a.length, 12);
    assert.deepEqual(a, b);
    assert.deepEqual(a.map((s) => s.at.toFixed(2)), ['0.95', '0.98', '1.01', '1.04', '1.07', '2.60', '2.63', '2.66', '2.69', '2.72', '2.75', '2.78']);
    for (const s of a) {
      const speed = Math.hypot(s.vx, s.vy);
      assert.ok(speed >= 70 && speed <= 130 && s.vy < 0 && s.radius >= 3 && s.radius <= 5.5 && s.life >= 0.9 && s.life <= 1.4);
      const mid = sparkAt(s, s.at + 0.5);
      assert.ok(Math.abs(mid.y - (s.y + s.vy * 0.5 + 20)) < 1e-9, 'falls by 80 t²');
      assert.equal(sparkAt(s, s.at + s.life + 0.01), null);
    }
  });
});
