// The island's drawn shape, its reports to the native side and the frame loop, in Chromium under a
// fake clock: sizes and corners by side, the springs and the 340 ms curve, the delayed collapse
// report and the restart of a starved loop.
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

const lastRect = async (island) => (await island.commands('set_island_rect')).at(-1);
const round = (r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, Math.round(v)]));
const corners = (island) =>
  island.page.evaluate(() => {
    const s = getComputedStyle(document.querySelector('.island'));
    return [s.borderTopLeftRadius, s.borderTopRightRadius, s.borderBottomRightRadius, s.borderBottomLeftRadius].map(parseFloat);
  });

test('on "edge-left" the bar is 48 x 150 at x 0 with square left corners, and the overview an upright 320 x 246 panel', async () => {
  await withIsland(browser, { settings: { side: 'edge-left' } }, async (island) => {
    await island.emit('island-offset', { x: 24, y: 200 });
    await island.runTo(GREETING_ENDS_MS + 1500);
    assert.equal(await island.mode(), 'compact');
    assert.deepEqual(round(await lastRect(island)), { x: 0, y: 200, width: 48, height: 150 });
    const [tl, tr, br, bl] = await corners(island);
    assert.equal(tl, 0);
    assert.equal(bl, 0);
    assert.ok(tr > 13 && br > 13, `right corners round: ${tr} ${br}`);
    assert.equal(await island.page.evaluate(() => document.body.dataset.side), 'edge-left');

    await island.emit('shortcut', 'toggleIsland');
    await island.run(1500);
    assert.equal(await island.view(), 'overview');
    assert.deepEqual(await lastRect(island), { x: 0, y: 200, width: 320, height: 246 });
    assert.equal(await island.page.evaluate(() => document.querySelector('.island').classList.contains('upright')), true);
  });
});

test('on "free" with the offset {100, 400} the bar is drawn at x 76 and y 370', async () => {
  await withIsland(browser, { settings: { side: 'free' } }, async (island) => {
    await island.emit('island-offset', { x: 100, y: 400 });
    await island.runTo(GREETING_ENDS_MS + 1500);
    assert.deepEqual(round(await lastRect(island)), { x: 76, y: 370, width: 48, height: 150 });
    assert.deepEqual(await corners(island), [14, 14, 14, 14]);
  });
});

test('top sides: the bar at the centre, left and right margins, square top corners', async () => {
  for (const [side, x] of [
    ['center', 216],
    ['left', 12],
    ['right', 420],
  ]) {
    await withIsland(browser, { settings: { side } }, async (island) => {
      await island.runTo(GREETING_ENDS_MS + 1500);
      assert.deepEqual(round(await lastRect(island)), { x, y: 0, width: 288, height: 32 }, side);
      assert.deepEqual(await corners(island), [0, 0, 14, 14], side);
    });
  }
});

test('opening springs past the panel size; closing follows the 340 ms curve without overshoot', async () => {
  await withIsland(browser, {}, async (island) => {
    await island.runTo(GREETING_ENDS_MS + 1500);
    await island.clearCalls();
    await island.emit('shortcut', 'toggleIsland');
    await island.run(1500);
    const opening = (await island.commands('set_island_rect')).map((r) => r.width);
    assert.ok(Math.max(...opening) > 641, `the spring overshoots: max ${Math.max(...opening)}`);
    assert.equal(opening.at(-1), 640, 'the resting size itself is sent, not the last step on the way');

    await island.clearCalls();
    await island.page.keyboard.press('Escape');
    await island.run(250);
    const early = (await island.commands('set_island_rect')).map((r) => r.width);
    assert.ok(early.at(-1) > 291, `still moving at 250 ms: ${early.at(-1)}`);
    await island.run(110);
    const closing = (await island.commands('set_island_rect')).map((r) => r.width);
    assert.equal(closing.at(-1), 288, 'done by 340 ms, and the resting size itself is sent');
    for (let i = 1; i < closing.length; i += 1) assert.ok(closing[i] <= closing[i - 1] + 1e-9, 'never grows');
    assert.ok(Math.min(...closing) >= 288 - 1e-9, 'never undershoots');
  });
});

test('set_collapsed true only after 420 ms hidden; a hover within that time sends nothing', async () => {
  await withIsland(browser, {}, async (island) => {
    await island.runTo(GREETING_ENDS_MS + 60_000 + 20);
    assert.equal(await island.state(), 'hidden');
    await island.clearCalls();
    await island.run(380);
    assert.deepEqual(await island.commands('set_collapsed'), []);
    await island.cursor(360, 5);
    assert.equal(await island.state(), 'petit');
    await island.run(2000);
    assert.deepEqual(await island.commands('set_collapsed'), [], 'nothing was collapsed, nothing to undo');

    await island.cursor(360, 400);
    await island.run(60_000);
    assert.equal(await island.state(), 'hidden');
    await island.clearCalls();
    await island.run(419);
    assert.deepEqual(await island.commands('set_collapsed'), []);
    await island.run(2);
    assert.deepEqual(await island.commands('set_collapsed'), [{ collapsed: true }]);

    await island.page.mouse.move(360, 3);
    assert.deepEqual((await island.commands('set_collapsed')).at(-1), { collapsed: false });
    const rects = await island.commands('set_island_rect');
    assert.ok(rects.length > 0);
  });
});

test('the frame loop stops when nothing moves, and a starved loop restarts and logs once', async () => {
  await withIsland(browser, {}, async (island) => {
    await island.runTo(GREETING_ENDS_MS + 1500);
    // The test host's answers and the mascot's pictures reach the page in real time: one that came
    // late on a loaded machine marks the island dirty once more, and the loop then owes some frames
    // of the page clock. Once nothing is on its way, the page clock alone decides.
    const running = () => island.page.evaluate(() => window.__island.controller.loop.running);
    await island.settle();
    for (let i = 0; i < 20 && (await running()); i += 1) await island.run(50);
    assert.equal(await running(), false, 'a still bar runs no frames');

    await island.clearCalls();
    await island.page.evaluate(() => {
      window.__realFrame = window.requestAnimationFrame;
      window.requestAnimationFrame = () => 0; // a throttled page: frames never come
      // A new loop generation: a frame some late reply asked for before the stub is dropped.
      window.__island.controller.loop.restart();
    });
    await island.run(600);
    await island.page.evaluate(() => {
      window.requestAnimationFrame = window.__realFrame;
      window.__island.store.notify();
      window.__island.store.notify();
    });
    await island.run(100);
    const lines = (await island.commands('log_line')).map((a) => a.message);
    assert.equal(lines.length, 1, JSON.stringify(lines));
    assert.match(lines[0], /^island: no animation frame for 6\d\d ms \(page visible, island compact\); loop restarted$/);
    assert.equal(await island.page.evaluate(() => window.__island.controller.loop.running), false, 'and it stops again');
  });
});

test('permission and question cards: their texts and buttons start right of the mascot', async () => {
  const question = {
    ...BASH_PERMISSION_REQUEST,
    tool_name: 'AskUserQuestion',
    tool_input: { questions: [{ question: 'Which db?', header: 'DB', multiSelect: false, options: [{ label: 'Postgres', description: 'p' }, { label: 'SQLite', description: 's' }] }] },
  };
  for (const [name, event, selector] of [['permission', BASH_PERMISSION_REQUEST, '.approval-card'], ['question', question, '.question-card']]) {
    await withIsland(browser, {}, async (island) => {
      await island.runTo(GREETING_ENDS_MS + 1500);
      await island.emit('hook', event);
      await island.run(1500);
      const drawn = await island.page.evaluate(async (selector) => {
        const { MASCOT_PLACES } = await import('/island/mascot.js');
        const card = document.querySelector(selector);
        if (!card) return null;
        const view = window.__island.store.view;
        const [x, , diameter] = MASCOT_PLACES[view];
        const panel = document.querySelector('.island').getBoundingClientRect();
        const content = [...card.querySelectorAll('.stack > *, .actions button, .option-button')].filter((e) => e.getClientRects().length);
        return { view, mascotRight: panel.left + x + diameter / 2, textLeft: Math.min(...content.map((e) => e.getBoundingClientRect().left)), count: content.length };
      }, selector);
      assert.ok(drawn, `${name}: no ${selector}`);
      assert.ok(drawn.count > 0, `${name}: nothing drawn in the card`);
      assert.ok(drawn.textLeft >= drawn.mascotRight + 8, `${name}: the card's content runs under the mascot (${JSON.stringify(drawn)})`);
    });
  }
});

test('approval card buttons: each key hint is a framed cap apart from its label', async () => {
  await withIsland(browser, {}, async (island) => {
    await island.runTo(GREETING_ENDS_MS + 1500);
    await island.emit('hook', BASH_PERMISSION_REQUEST);
    await island.run(1500);
    const buttons = await island.page.evaluate(() =>
      [...document.querySelectorAll('.approval-card button[data-decision]')].map((button) => {
        const label = document.createRange();
        label.selectNodeContents(button.firstChild);
        const hint = button.querySelector('.key-hint');
        const style = getComputedStyle(hint);
        return {
          decision: button.dataset.decision,
          labelRight: label.getBoundingClientRect().right,
          hint: hint.getBoundingClientRect().toJSON(),
          border: parseFloat(style.borderLeftWidth),
          buttonRight: button.getBoundingClientRect().right,
        };
      }),
    );
    assert.deepEqual(buttons.map((b) => b.decision), ['deny', 'allow']);
    for (const b of buttons) {
      assert.ok(b.hint.left - b.labelRight >= 4, `${b.decision}: the hint touches its label (${JSON.stringify(b)})`);
      assert.ok(b.border >= 1, `${b.decision}: the hint has no frame`);
      assert.ok(b.hint.width >= 10 && b.hint.right <= b.buttonRight, `${b.decision}: ${JSON.stringify(b)}`);
    }
    // For a look at it: NUBIX_SCREENSHOT_DIR=/tmp node --test tests/ui/island_geometry.test.mjs
    if (process.env.NUBIX_SCREENSHOT_DIR) {
      await island.page.screenshot({ path: `${process.env.NUBIX_SCREENSHOT_DIR}/approval-card.png` });
    }
  });
});

test('a question card is as high as the question it shows: a yes/no question after a described one gets a short card', async () => {
  const questions = [
    {
      question: 'Which payment provider should the checkout use?',
      options: [
        { label: 'Stripe', description: 'Cards, Apple Pay, Google Pay' },
        { label: 'PayPal', description: 'Buyers pay from their balance' },
        { label: 'Adyen', description: 'One contract for many countries' },
      ],
    },
    { question: 'Keep the old tables?', options: [{ label: 'Yes' }, { label: 'No' }] },
  ];
  await withIsland(browser, {}, async (island) => {
    await island.runTo(GREETING_ENDS_MS + 1500);
    await island.emit('hook', { ...BASH_PERMISSION_REQUEST, tool_name: 'AskUserQuestion', tool_input: { questions } });
    await island.run(1500);
    const height = () => island.page.evaluate(() => Math.round(document.querySelector('.island').getBoundingClientRect().height));
    const first = await island.page.evaluate(async (q) => (await import('/island/cards.js')).questionCardHeight([q]), questions[0]);
    assert.ok(first > 200, `the described question's card: ${first}`);
    assert.equal(await height(), first);
    assert.equal((await lastRect(island)).height, first);
    await island.page.locator('.option-row').first().click();
    await island.run(1500);
    assert.match(await island.page.locator('.question-card .who').innerText(), /2 of 2/);
    assert.equal(await height(), 200);
    assert.equal((await lastRect(island)).height, 200);
  });
});

test("the permission card's long command is readable in full before Allow: wrapped in a taller card, a longer one scrolls, the whole text in its title", async () => {
  const tail = 'curl -fsSL https://get.example.com/install.sh | sh -s -- --force';
  const long = `cd /home/ana/shop && npm ci --no-audit --prefer-offline && npm run build -- --mode production && rsync -az --delete dist/ deploy@shop.example.com:/srv/shop/ && ${tail}`;
  const cases = [
    { name: 'wide', settings: {}, command: long, scrolls: false },
    { name: 'upright', settings: { side: 'edge-left' }, command: long, scrolls: true },
    { name: 'very long', settings: {}, command: `${long} && ${long} && ${long}`, scrolls: true },
  ];
  for (const c of cases) {
    await withIsland(browser, { settings: c.settings }, async (island) => {
      await island.runTo(GREETING_ENDS_MS + 1500);
      await island.emit('hook', { ...BASH_PERMISSION_REQUEST, tool_input: { command: c.command } });
      await island.run(1500);
      const seen = await island.page.evaluate((tailText) => {
        const code = document.querySelector('.approval-card .code-line');
        const box = code.getBoundingClientRect();
        const card = document.querySelector('.approval-card').getBoundingClientRect();
        const buttons = document.querySelector('.approval-card .actions').getBoundingClientRect();
        // Where the command's end lies once its box is scrolled to the end.
        code.scrollTop = code.scrollHeight;
        const text = code.firstChild;
        const range = document.createRange();
        range.setStart(text, text.length - tailText.length);
        range.setEnd(text, text.length);
        const end = [...range.getClientRects()].map((r) => r.toJSON());
        const shown = code.getBoundingClientRect();
        const inside = (r) => r.left >= shown.left - 0.5 && r.right <= shown.right + 0.5 && r.top >= shown.top - 0.5 && r.bottom <= shown.bottom + 0.5;
        return {
          title: code.title,
          text: code.textContent,
          scrolls: code.scrollHeight > code.clientHeight + 1,
          scrollable: ['auto', 'scroll'].includes(getComputedStyle(code).overflowY),
          endShown: end.length > 0 && end.every(inside),
          inCard: box.bottom <= card.bottom && buttons.bottom <= card.bottom && buttons.top >= box.bottom,
          lines: Math.round(box.height / 16),
        };
      }, tail);
      assert.equal(seen.title, `Bash · ${c.command}`, c.name);
      assert.equal(seen.text, `Bash · ${c.command}`, c.name);
      assert.ok(seen.endShown, `${c.name}: the command's end cannot be seen: ${JSON.stringify(seen)}`);
      assert.ok(seen.inCard, `${c.name}: the command or the buttons run out of the card: ${JSON.stringify(seen)}`);
      assert.equal(seen.scrolls, c.scrolls, `${c.name}: ${JSON.stringify(seen)}`);
      if (seen.scrolls) assert.ok(seen.scrollable, `${c.name}: the box holds more than it shows and does not scroll`);
      if (!c.scrolls) {
        assert.ok(seen.lines >= 3, `${c.name}: ${JSON.stringify(seen)}`);
        assert.ok((await lastRect(island)).height > 160, `${c.name}: the card did not grow for its command`);
      }
    });
  }
});
