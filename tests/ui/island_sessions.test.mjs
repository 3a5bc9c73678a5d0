// Two agents' sessions at once on the island page in Chromium, on the page clock: the finished card
// tells the outcome of the session it opened for while the other one works, after its pill is put
// away, and gives way to that session's own card, with its latest step, once a new turn begins.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { GREETING_ENDS_MS, withIsland } from './support/island-page.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const claude = (event) => ({ session_id: 'c1', cwd: '/home/ana/shop', ...event });
const gemini = (event) => ({ session_id: 'g1', cwd: '/home/ana/api', bravik_agent: 'gemini', ...event });
const bash = (command) => ({ hook_event_name: 'PreToolUse', tool_name: 'Bash', tool_input: { command } });

describe('two sessions', () => {
  test("each outcome card shows its own session's latest state", async () => {
    await withIsland(browser, {}, async (island) => {
      const { page } = island;
      const hook = async (event) => {
        await island.emit('hook', event);
        await island.run(50);
      };
      const card = () =>
        page.evaluate(() => ({
          view: window.__island.store.view,
          who: document.querySelector('.view.on .who')?.innerText.replace(/\s+/g, ' ').trim() ?? null,
          line: document.querySelector('.view.on .status-view .title')?.innerText ?? null,
        }));
      await island.run(GREETING_ENDS_MS + 500);

      await hook(claude({ hook_event_name: 'UserPromptSubmit', prompt: 'Fix the cart' }));
      await hook(claude(bash('npm run build')));
      await hook(gemini({ hook_event_name: 'UserPromptSubmit', prompt: 'Add the route' }));
      await hook(gemini(bash('ls routes')));
      await page.evaluate(() => {
        window.__island.store.setFocus('agent_gemini');
        window.__island.controller.alert('overview');
      });
      await island.run(1500);
      assert.match(await page.locator('.view.on .ticker .row[data-slot="1"]').innerText(), /ls routes/);
      await hook(gemini({ hook_event_name: 'Stop', last_assistant_message: 'The route is in.' }));
      await island.run(600);
      assert.deepEqual(await card(), { view: 'finished', who: 'Gemini CLI finished', line: 'The route is in.' });

      // The other session works on and Gemini's pill is put away after its rest: the card stays Gemini's.
      await hook(claude(bash('npm test')));
      await island.run(6000);
      assert.equal(await page.evaluate(() => window.__island.store.task('agent_gemini') ?? null), null);
      assert.deepEqual(await card(), { view: 'finished', who: 'Gemini CLI finished', line: 'The route is in.' });

      // Gemini's next turn: its own session card, at its newest step.
      await island.emit('hook', gemini({ hook_event_name: 'UserPromptSubmit', prompt: 'Now the tests' }));
      await island.emit('hook', gemini(bash('pytest -q')));
      await island.run(2000);
      const now = await page.evaluate(() => ({
        view: window.__island.store.view,
        focus: window.__island.store.focusId,
        name: document.querySelector('.view.on .ticker-name')?.innerText ?? null,
        current: document.querySelector('.view.on .ticker .row[data-slot="1"]')?.innerText ?? null,
      }));
      assert.equal(now.view, 'overview');
      assert.equal(now.focus, 'agent_gemini');
      assert.equal(now.name, 'Gemini CLI');
      assert.match(now.current, /pytest -q/);
    });
  });
});
