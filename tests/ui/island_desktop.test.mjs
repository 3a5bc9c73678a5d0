// The island's side of the desktop pet in Chromium under a fake clock: the pet flies out after the
// greeting when it was left on the desktop, the pet page is kept told, a permission card brings
// it home and its answer sends it out again, and the desktop shortcut without a pet is refused.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { GREETING_ENDS_MS, withIsland, BASH_PERMISSION_REQUEST } from './support/island-page.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const EMIT = 'plugin:event|emit_to';
const toPet = async (island, event) => (await island.commands(EMIT)).filter((a) => a.target === 'mochi' && a.event === event).map((a) => a.payload);
const away = (island) => island.page.evaluate(() => window.__island.store.mochiOnDesktop);

test('a pet left on the desktop flies out after the greeting and home for a permission card', async () => {
  const answers = {
    desktop_mochi_info: { mode: 'poll', onDesktop: true },
    desktop_mochi_fly_out: true,
    desktop_mochi_fly_home: true,
  };
  await withIsland(browser, { answers }, async (island) => {
    assert.deepEqual(await island.commands('desktop_mochi_fly_out'), []);
    await island.runTo(GREETING_ENDS_MS + 1500);
    assert.deepEqual(await island.commands('desktop_mochi_fly_out'), [{ anywhere: false }]);
    assert.equal(await away(island), true);
    assert.equal(await island.page.evaluate(() => window.__island.pet.phase), 'onDesktop');
    assert.equal(await island.page.evaluate(() => getComputedStyle(window.__island.controller.dom.bot).visibility), 'hidden');

    // The pet page is told the mascot's state once per change, and again when it asks.
    const pushed = await toPet(island, 'desktop-mochi-state');
    assert.ok(pushed.length >= 1);
    assert.deepEqual(Object.keys(pushed.at(-1)), ['state', 'outfit', 'soundEnabled', 'soundVolume', 'paused', 'dancing']);
    await island.clearCalls();
    await island.emit('desktop-mochi-ready', null);
    assert.equal((await toPet(island, 'desktop-mochi-state')).length, 1);

    // A permission card: surprised, home after 450 ms for a while (the spot is kept).
    await island.emit('hook', BASH_PERMISSION_REQUEST);
    await island.run(100);
    assert.deepEqual(await toPet(island, 'desktop-mochi-emote'), [{ emote: 'surprised', duration: 1.8 }]);
    assert.deepEqual(await island.commands('desktop_mochi_fly_home'), []);
    await island.run(400);
    assert.deepEqual(await island.commands('desktop_mochi_fly_home'), [{ forget: false }]);
    assert.equal(await away(island), false);

    // Answered: out again 600 ms later.
    await island.emit('hook', { hook_event_name: 'PermissionResolved', session_id: 's1', request_id: '1-1' });
    await island.run(100);
    const before = (await island.commands('desktop_mochi_fly_out')).length;
    await island.run(700);
    assert.equal((await island.commands('desktop_mochi_fly_out')).length, before + 1);
    assert.equal(await away(island), true);

    // A double click on the pet sends it home for good; the dizzy pet's news reaches the island.
    await island.emit('desktop-mochi-home', null);
    await island.run(50);
    assert.deepEqual((await island.commands('desktop_mochi_fly_home')).at(-1), { forget: true });
    assert.equal(await away(island), false);
  });
});

test('without a desktop pet nothing flies and the shortcut is refused', async () => {
  await withIsland(browser, { answers: { desktop_mochi_info: { mode: 'off', onDesktop: true } } }, async (island) => {
    await island.runTo(GREETING_ENDS_MS + 1500);
    assert.equal(await island.page.evaluate(() => typeof window.__island.hooks.desktopToggle), 'undefined');
    assert.deepEqual(await island.commands('desktop_mochi_fly_out'), []);
    assert.deepEqual(await toPet(island, 'desktop-mochi-state'), []);
  });
});

// The mascot's centre on the bar, found through the island's own hit test.
const mascotOnBar = (island) =>
  island.page.evaluate(() => {
    const xs = [];
    for (let x = 0; x < 720; x += 1) if (window.__island.hooks.isBotHit(x, 16)) xs.push(x);
    return xs.length ? [Math.round((xs[0] + xs.at(-1)) / 2), 16] : null;
  });

async function pull(island, from, to) {
  await island.page.mouse.move(...from);
  await island.page.mouse.down();
  await island.page.mouse.move(from[0] + 2, from[1] + 1); // within the 3 px a press may wobble
  await island.page.mouse.move(...to);
  await island.run(20);
}

test('in mode "poll" a pull picks the pet up once and sends no carry; a refused pick-up keeps the mascot', async () => {
  const answered = [false, true];
  const answers = { desktop_mochi_info: { mode: 'poll', onDesktop: false }, desktop_mochi_pick_up: () => answered.shift() };
  await withIsland(browser, { answers }, async (island) => {
    await island.runTo(GREETING_ENDS_MS + 1500);
    const at = await mascotOnBar(island);
    assert.ok(at, 'the mascot sits on the bar');
    await pull(island, at, [at[0] + 8, at[1] + 60]);
    assert.deepEqual(await island.commands('desktop_mochi_pick_up'), [{ x: at[0] + 8, y: at[1] + 60 }]);
    assert.equal(await away(island), false);
    await island.page.mouse.up();
    await island.run(400);
    assert.equal(await island.page.evaluate(() => getComputedStyle(window.__island.controller.dom.bot).visibility), 'visible');
    assert.deepEqual(await island.commands('begin_island_drag'), []);

    await island.clearCalls();
    await pull(island, at, [at[0] - 30, at[1] + 200]);
    assert.equal((await island.commands('desktop_mochi_pick_up')).length, 1);
    assert.equal(await away(island), true);
    await island.page.mouse.move(at[0] - 40, at[1] + 300);
    await island.page.mouse.up();
    await island.run(20);
    assert.deepEqual(await island.commands('desktop_mochi_carry'), []);
    assert.deepEqual(await island.commands('desktop_mochi_carry_end'), []);
    // The native side dropped it on the desktop: the pet lives there now.
    await island.emit('desktop-mochi-dropped', { from: 'island', home: false });
    await island.run(20);
    assert.equal(await island.page.evaluate(() => window.__island.pet.phase), 'onDesktop');
    assert.equal(await away(island), true);
  });
});

test('in mode "window" the carry follows at most once per frame and a drop on the island brings it home', async () => {
  const answers = { desktop_mochi_info: { mode: 'window', onDesktop: false }, desktop_mochi_pick_up: true };
  await withIsland(browser, { answers }, async (island) => {
    await island.runTo(GREETING_ENDS_MS + 1500);
    const at = await mascotOnBar(island);
    await pull(island, at, [at[0], at[1] + 40]);
    await island.clearCalls();
    for (const dy of [50, 60, 70]) await island.page.mouse.move(at[0] + 5, at[1] + dy);
    await island.run(20);
    assert.deepEqual(await island.commands('desktop_mochi_carry'), [{ x: at[0] + 5, y: at[1] + 70 }]);
    await island.page.mouse.up();
    assert.deepEqual(await island.commands('desktop_mochi_carry_end'), [{ x: at[0] + 5, y: at[1] + 70 }]);
    await island.emit('desktop-mochi-dropped', { from: 'island', home: true });
    await island.run(20);
    assert.equal(await away(island), false);
    assert.equal(await island.page.evaluate(() => window.__island.pet.phase), 'home');
  });
});
