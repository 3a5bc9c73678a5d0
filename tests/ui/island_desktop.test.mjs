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
