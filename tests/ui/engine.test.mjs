// engine.js without a DOM: the wrappers outside the shell and the animation utilities.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  AnimatedValue, CommandBridge, Spring, callSoft, callStrict, clamp, cubicBezier, ease, easeStandard,
  emitTo, fallbackFontStack, insideShell, lerp, listenEvent, watchFileDrops,
} from '../../ui/engine.js';
import { FlowBridge } from '../../ui/load.js';

describe('outside the shell', () => {
  test('every strict wrapper rejects, every soft one resolves null, the three status wrappers resolve null', async () => {
    assert.equal(insideShell, false);
    const strict = ['hooksAccountsPreview', 'secretSet', 'chatSend', 'whatsappSaveGateway', 'recapSavePng', 'approvalAnswerOrThrow'];
    for (const name of strict) {
      await assert.rejects(CommandBridge[name]({}), { message: 'not running inside Nubix' }, name);
    }
    await assert.rejects(FlowBridge.exportNote('n1'), { message: 'not running inside Nubix' });
    await assert.rejects(callStrict('boot'), { message: 'not running inside Nubix' });
    for (const name of ['boot', 'openUrl', 'approvalAck', 'bridgeStatus', 'connectorStatus', 'effortlessStatus']) {
      assert.equal(await CommandBridge[name]('x'), null, name);
    }
    assert.equal(await FlowBridge.voiceDone(3), null);
    assert.equal(await callSoft('boot'), null);
  });

  test('subscriptions and emission do nothing and never throw', async () => {
    const off = listenEvent('hook', () => assert.fail('no events outside the shell'));
    assert.equal(typeof off, 'function');
    off();
    const stop = watchFileDrops(() => assert.fail('no drops outside the shell'));
    stop();
    assert.equal(await emitTo('mochi', 'desktop-mochi-state', { a: 1 }), undefined);
  });
});

describe('easing', () => {
  test('curves start at 0 and end at 1; back overshoots', () => {
    for (const [name, curve] of Object.entries(ease)) {
      assert.ok(Math.abs(curve(0)) < 1e-12, name);
      assert.ok(Math.abs(curve(1) - 1) < 1e-12, name);
    }
    assert.ok([0.6, 0.7, 0.8, 0.9].some((p) => ease.back(p) > 1));
    assert.equal(ease.inOut(0.25), 4 * 0.25 ** 3);
    assert.equal(lerp(10, 20, 0.25), 12.5);
    assert.deepEqual([clamp(-1, 0, 1), clamp(2, 0, 1), clamp(0.5, 0, 1)], [0, 1, 0.5]);
  });

  test('cubicBezier follows the curve: linear control points give p, the standard curve is monotone', () => {
    const linear = cubicBezier(1 / 3, 1 / 3, 2 / 3, 2 / 3);
    for (const p of [0.1, 0.5, 0.9]) assert.ok(Math.abs(linear(p) - p) < 1e-3);
    let last = -1;
    for (let p = 0; p <= 1.0001; p += 0.05) {
      const y = easeStandard(Math.min(p, 1));
      assert.ok(y >= last);
      last = y;
    }
    assert.ok(Math.abs(easeStandard(1) - 1) < 1e-3);
  });
});

describe('Spring and AnimatedValue', () => {
  test('a step is cut into sub-steps of at most 1/240 s', () => {
    const spring = new Spring(0);
    assert.equal(spring.step(0.1), 24);
    assert.equal(spring.step(1 / 240), 1);
    assert.equal(spring.step(1 / 60), 4);
    assert.equal(spring.step(0.0101), 3);
    assert.equal(spring.step(0), 0);
  });

  test('a spring from 0 to 1 ends settled exactly on 1', () => {
    const value = new AnimatedValue(0);
    value.springTo(1);
    assert.equal(value.animating, true);
    let frames = 0;
    while (value.animating && frames < 600) {
      value.step(1 / 60);
      frames += 1;
    }
    assert.equal(value.animating, false);
    assert.equal(value.value, 1);
    assert.equal(value.spring.velocity, 0);
    assert.ok(frames > 10, 'the spring takes its time');
  });

  test('curveTowards reaches the target exactly at its duration', () => {
    const value = new AnimatedValue(2);
    value.curveTowards(12, 340, 1000);
    value.step(0.016, 1170);
    assert.ok(value.value > 2 && value.value < 12);
    assert.equal(value.animating, true);
    value.step(0.016, 1339);
    assert.equal(value.animating, true);
    value.step(0.016, 1340);
    assert.equal(value.value, 12);
    assert.equal(value.animating, false);
    value.jump(5);
    assert.deepEqual([value.value, value.target, value.animating], [5, 5, false]);
  });
});

test('fallback fonts cover every catalogue script, in order', () => {
  assert.equal(fallbackFontStack[0], 'Nirmala UI');
  assert.equal(fallbackFontStack.at(-1), 'Droid Sans Fallback');
  assert.equal(fallbackFontStack.length, 10);
});
