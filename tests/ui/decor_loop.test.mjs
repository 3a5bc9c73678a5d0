// The hub decorations' loop on its own: which canvases it draws on each display frame, at what
// pace, and when it asks for no frames at all. Frames, the clock and the visibility reports are
// driven by the test; the canvases are stand-ins that note every drawing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BACKDROP_PACE_MS, DecorLoop, MOVING_PACE_MS, RESTING_PACE_MS } from '../../ui/hub/decor.js';

globalThis.innerHeight = 800;

function setup({ hidden = false } = {}) {
  const state = { t: 1000, frames: [], timers: new Map(), nextTimer: 1, hidden, report: null };
  const loop = new DecorLoop({
    now: () => state.t,
    frame: (fn) => state.frames.push(fn),
    timer: (fn, ms) => {
      state.timers.set(state.nextTimer, { fn, due: state.t + ms });
      return state.nextTimer++;
    },
    cancelTimer: (id) => state.timers.delete(id),
    hidden: () => state.hidden,
    observe: (report) => {
      state.report = report;
      return { observe() {}, unobserve() {} };
    },
  });
  // Runs count display frames (1/60 s apart): the timers that ended since the last one, then the
  // frames asked for until then.
  const run = (count) => {
    for (let i = 0; i < count && (state.frames.length || state.timers.size); i += 1) {
      state.t += 1000 / 60;
      for (const [id, timer] of [...state.timers]) {
        if (timer.due > state.t) continue;
        state.timers.delete(id);
        timer.fn();
      }
      for (const fn of state.frames.splice(0)) fn();
    }
  };
  return { state, loop, run };
}

function canvas(top = 10, loopRef = null, pace = undefined, { width = 300, height = 100 } = {}) {
  const drawn = [];
  const frames = [];
  const ctx = { setTransform() {}, clearRect() {} };
  return {
    drawn,
    frames,
    el: { isConnected: true, width: 0, height: 0, getBoundingClientRect: () => ({ top, bottom: top + height, left: 0, right: width, width, height }), getContext: () => ctx },
    draw: (c, w, h, dt, t) => {
      drawn.push(dt);
      frames.push([loopRef?.frames, t]);
      return pace;
    },
  };
}

test('each canvas is drawn at its own pace, on one time grid, its step the time since its own last drawing; no other frame is asked for', () => {
  const { loop, run } = setup();
  const figure = canvas(10, loop);
  const backdrop = canvas(10, loop);
  const resting = canvas(10, loop, RESTING_PACE_MS);
  loop.add(figure.el, figure.draw);
  loop.add(backdrop.el, backdrop.draw, BACKDROP_PACE_MS);
  loop.add(resting.el, resting.draw);
  loop.setShown(true);
  run(180);
  const near = (n, want) => Math.abs(n - want) <= 1;
  assert.ok(near(figure.drawn.length, 3000 / MOVING_PACE_MS), `a moving figure at its pace: ${figure.drawn.length}`);
  assert.equal(BACKDROP_PACE_MS, 3 * MOVING_PACE_MS);
  assert.ok(near(backdrop.drawn.length, 3000 / BACKDROP_PACE_MS), `a backdrop a third as often: ${backdrop.drawn.length}`);
  // The figure that asked for its resting pace after its first drawing.
  assert.equal(RESTING_PACE_MS, 2 * MOVING_PACE_MS);
  assert.ok(near(resting.drawn.length, 1 + 3000 / RESTING_PACE_MS), `a resting figure half as often as a moving one: ${resting.drawn.length}`);
  // Between two drawings the loop waits on a timer: every frame it asked for drew the fastest figure.
  assert.equal(loop.frames, figure.drawn.length, 'frames asked for');
  // A slower pace falls on the frames of the fastest: no more frames are drawn than a moving figure's.
  const framesOf = (c) => c.frames.map(([frame]) => frame);
  const figureFrames = new Set(framesOf(figure));
  for (const frame of framesOf(backdrop).slice(1)) assert.ok(figureFrames.has(frame), `backdrop frame ${frame}`);
  for (const frame of framesOf(resting).slice(2)) assert.ok(figureFrames.has(frame), `resting frame ${frame}`);
  for (const c of [figure, backdrop, resting])
    c.drawn.slice(1).forEach((dt, i) => assert.ok(Math.abs(dt - (c.frames[i + 1][1] - c.frames[i][1])) < 1e-9, `step ${dt}`));
});

test('canvases far apart that fall due together are drawn in consecutive display frames, near ones in the same frame', () => {
  // Two bands across a window 800 pixels wide: 20 pixels apart, and at its top and bottom.
  for (const [gap, together] of [[20, true], [580, false]]) {
    const { loop, run } = setup();
    const size = { width: 800, height: 100 };
    const upper = canvas(10, loop, undefined, size);
    const lower = canvas(110 + gap, loop, undefined, size);
    loop.add(upper.el, upper.draw);
    loop.add(lower.el, lower.draw);
    loop.setShown(true);
    run(180);
    const near = (n, want) => Math.abs(n - want) <= 1;
    for (const c of [upper, lower]) assert.ok(near(c.drawn.length, 3000 / MOVING_PACE_MS), `gap ${gap}: drawn at its pace: ${c.drawn.length}`);
    const upperFrames = upper.frames.map(([frame]) => frame);
    const lowerFrames = lower.frames.map(([frame]) => frame);
    if (together) {
      assert.deepEqual(lowerFrames, upperFrames, `gap ${gap}`);
      assert.equal(loop.frames, upper.drawn.length);
    } else {
      // Each drawing of the lower band in the display frame after the upper band's.
      assert.deepEqual(lowerFrames, upperFrames.map((frame) => frame + 1), `gap ${gap}`);
      lower.frames.forEach(([, t], i) => assert.ok(Math.abs(t - upper.frames[i][1] - 1 / 60) < 1e-6, `gap ${gap}: ${t} after ${upper.frames[i][1]}`));
      assert.equal(loop.frames, 2 * upper.drawn.length);
    }
  }
});

test('a canvas off screen is not drawn, and with none on screen no frame is asked for', () => {
  const { state, loop, run } = setup();
  const seen = canvas();
  const away = canvas();
  const below = canvas(5000); // laid out below the window's bottom
  loop.add(seen.el, seen.draw);
  loop.add(away.el, away.draw);
  loop.add(below.el, below.draw);
  loop.setShown(true);
  state.report([{ target: away.el, isIntersecting: false }]);
  run(15);
  assert.equal(seen.drawn.length, 3);
  assert.equal(away.drawn.length, 0);
  assert.equal(below.drawn.length, 0);

  state.report([
    { target: seen.el, isIntersecting: false },
    { target: below.el, isIntersecting: false },
  ]);
  run(1); // a frame already asked for finds nothing to draw and asks for no other
  assert.equal(state.frames.length, 0);
  assert.equal(state.timers.size, 0);
  const framesBefore = loop.frames;

  // Scrolled back into view: the loop starts again, and the canvas's first step is one frame's,
  // not the time it was away.
  state.t += 60_000;
  state.report([{ target: away.el, isIntersecting: true }]);
  assert.equal(state.frames.length, 1);
  run(1);
  assert.equal(loop.frames, framesBefore + 1);
  assert.deepEqual(away.drawn, [1 / 60]);
});

test('a hidden document or hub window asks for no frames; a removed canvas is let go', () => {
  const { state, loop, run } = setup({ hidden: true });
  const one = canvas();
  const remove = loop.add(one.el, one.draw);
  loop.setShown(true);
  assert.equal(state.frames.length, 0);
  state.hidden = false;
  loop.setShown(true);
  run(8);
  assert.equal(one.drawn.length, 2);
  loop.setShown(false);
  run(8);
  assert.equal(one.drawn.length, 2);
  assert.equal(state.frames.length, 0);
  assert.equal(state.timers.size, 0);
  remove();
  loop.setShown(true);
  assert.equal(state.frames.length, 0, 'nothing registered: no frames');
});
