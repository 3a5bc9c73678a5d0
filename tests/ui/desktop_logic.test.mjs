// The desktop pet's shared helpers, in node: sleep rule, hit circle, pointer distance and the drag
// arithmetic of the two window modes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  alertActive,
  inPetHit,
  isAgentActive,
  layerDragTopLeft,
  petCentre,
  petLook,
  pointerDistance,
  shouldSleep,
  windowDragTopLeft,
} from '../../ui/desktop-logic.js';

test('sleep needs more than 120 idle seconds and the pointer at least 150 px away', () => {
  const cases = [
    [121, 200, true],
    [120, 200, false],
    [121, 150, true],
    [121, 149.9, false],
    [500, Infinity, true],
  ];
  for (const [idle, distance, want] of cases) assert.equal(shouldSleep(idle, distance), want, `${idle} s, ${distance} px`);
});

test('the hit circle is 28.8 px around the centre of the box', () => {
  const cases = [
    [{ x: 60, y: 60 }, true],
    [{ x: 60 + 28.8, y: 60 }, true],
    [{ x: 60 + 29, y: 60 }, false],
    [{ x: 5, y: 5 }, false],
  ];
  for (const [point, want] of cases) assert.equal(inPetHit(point), want, JSON.stringify(point));
  assert.equal(inPetHit({ x: 100, y: 100 }, 200), true);
  assert.deepEqual(petCentre(10, 20), { x: 70, y: 80 });
});

test('pointer distance: measured in poll mode, "near" for a recent pointer in the others', () => {
  assert.equal(pointerDistance(true, { x: 260, y: 60 }, 99_999), 200);
  assert.equal(pointerDistance(true, null, 0), Infinity);
  assert.equal(pointerDistance(false, null, 3_999), 0);
  assert.equal(pointerDistance(false, { x: 0, y: 0 }, 4_000), Infinity);
});

test('looks, activity and alerts', () => {
  const look = petLook({ x: 60, y: 60 }, { x: 320, y: -140 });
  assert.equal(look.lookX, Math.tanh(1));
  assert.equal(look.lookY, Math.tanh(1));
  assert.deepEqual(['idle', 'sleeping', 'working', 'finished'].map(isAgentActive), [false, false, true, true]);
  assert.equal(alertActive({ pendingApproval: { id: 1 }, tasks: [] }), true);
  assert.equal(alertActive({ tasks: [{ state: 'working' }, { state: 'question' }] }), true);
  assert.equal(alertActive({ tasks: [{ state: 'working' }] }), false);
});

test('drag arithmetic: layer pages move by page pixels, windows by screen pixels times the ratio', () => {
  const origin = { x: 500, y: 400 };
  assert.deepEqual(layerDragTopLeft(origin, { x: 70, y: 65 }, { x: 60, y: 60 }, false), { x: 510, y: 405 });
  assert.deepEqual(layerDragTopLeft(origin, { x: 570, y: 465 }, { x: 60, y: 60 }, true), { x: 510, y: 405 });
  assert.deepEqual(windowDragTopLeft(origin, { x: 110, y: 90 }, { x: 100, y: 100 }, 2), { x: 520, y: 380 });
});
