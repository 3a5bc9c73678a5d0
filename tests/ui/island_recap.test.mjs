// The weekly recap: the week's figures in node; in Chromium on the page clock, the Monday 8:00
// check of a quiet island (once a week), the tray's recap of an empty week, and the share picture
// saved as a 1080 x 1920 PNG with and without the project row.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { formatCount, formatMinutes, lastMonday, recapDue, weekId, weekSummary } from '../../ui/island/recap-summary.js';
import { launchBrowser, openApp } from './support/browser.mjs';
import { GREETING_ENDS_MS, withIsland } from './support/island-page.mjs';

const at = (y, m, d, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime() / 1000;
const MONDAY = new Date(2026, 2, 2); // the week of 2026-03-02
const turn = (start, end, extra = {}) => ({ agent: 'integration_claude', project: 'nubix', start, end, filesChanged: 1, linesAdded: 10, linesRemoved: 2, commandsRun: 1, questions: 0, ...extra });

describe('week summary', () => {
  test('overlapping turns count once; sums, tops and busiest day; turns outside the week are left out', () => {
    const history = {
      turns: [
        turn(at(2026, 3, 3, 9), at(2026, 3, 3, 10)),
        turn(at(2026, 3, 3, 9, 30), at(2026, 3, 3, 11), { agent: 'agent_codex', project: 'web', filesChanged: 4 }),
        turn(at(2026, 3, 5, 14), at(2026, 3, 5, 14, 45), { agent: 'agent_codex', project: 'web' }),
        turn(at(2026, 3, 8, 23, 59), at(2026, 3, 8, 23, 59)),
        turn(at(2026, 3, 1, 23), at(2026, 3, 2, 1), { project: 'before' }),
        turn(at(2026, 3, 9, 0), at(2026, 3, 9, 1), { project: 'after' }),
      ],
      decisions: [
        { agent: 'x', date: at(2026, 3, 3, 9), decision: 'allow' },
        { agent: 'x', date: at(2026, 3, 4, 9), decision: 'always' },
        { agent: 'x', date: at(2026, 3, 4, 9), decision: 'deny' },
        { agent: 'x', date: at(2026, 3, 10, 9), decision: 'deny' },
      ],
    };
    const s = weekSummary(history, MONDAY);
    assert.equal(s.weekStart, at(2026, 3, 2));
    assert.equal(s.weekEnd, at(2026, 3, 9) - 1);
    assert.equal(s.totalMinutes, 120 + 45);
    assert.equal(s.sessionCount, 4);
    assert.equal(s.filesChanged, 7);
    assert.equal(s.linesAdded, 40);
    assert.deepEqual([s.permissionsAllowed, s.permissionsDenied], [2, 1]);
    // Two turns each for Claude and Codex, and for nubix and web: the first by id or name wins.
    assert.equal(s.topAgent, 'Codex');
    assert.equal(s.topProject, 'nubix');
    assert.equal(s.busiestDay, 'Tuesday');
    assert.equal(s.longestSessionMinutes, 90);
  });

  test('9:00-10:00 and 9:30-11:00 give 120 minutes; an empty week has no summary; agent names', () => {
    const both = weekSummary({ turns: [turn(at(2026, 3, 2, 9), at(2026, 3, 2, 10)), turn(at(2026, 3, 2, 9, 30), at(2026, 3, 2, 11))] }, MONDAY);
    assert.equal(both.totalMinutes, 120);
    assert.equal(weekSummary({ turns: [turn(at(2026, 3, 9, 9), at(2026, 3, 9, 10))] }, MONDAY), null);
    assert.equal(weekSummary({}, MONDAY), null);
    const names = (agent) => weekSummary({ turns: [turn(at(2026, 3, 2, 9), at(2026, 3, 2, 10), { agent })] }, MONDAY).topAgent;
    assert.deepEqual(['agent_claude-desktop', 'agent_gemini', 'agent_new-thing', 'custom'].map(names), ['Claude Desktop', 'Gemini CLI', 'New-thing', 'Custom']);
  });

  test('weeks, the Monday 8:00 rule and the formats', () => {
    assert.equal(weekId(lastMonday(new Date(2026, 2, 9, 8))), '2026-03-02');
    assert.equal(weekId(lastMonday(new Date(2026, 2, 8, 23))), '2026-02-23');
    assert.deepEqual([new Date(2026, 2, 9, 7, 59), new Date(2026, 2, 9, 8), new Date(2026, 2, 10, 9)].map(recapDue), [false, true, false]);
    assert.deepEqual([0, 59, 60, 61, 150].map(formatMinutes), ['0m', '59m', '1h', '1h 1m', '2h 30m']);
    assert.deepEqual([999, 9999, 10_000, 12_345, 99_999, 100_000, 123_456].map(formatCount), ['999', '9,999', '10.0k', '12.3k', '99.9k', '100k', '123k']);
  });
});

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const local = (y, m, d, h = 0, min = 0, s = 0) => new Date(y, m - 1, d, h, min, s).getTime();

/** A fake recap store: last week's history, the prefs and the Monday marks. */
function recapShell(turns) {
  const state = { prefs: { enabled: true, hideProjects: false, lastShownWeek: '' }, marks: [] };
  return {
    state,
    answers: {
      recap_history: () => ({ turns, decisions: [{ agent: 'integration_claude', date: local(2026, 3, 3, 9) / 1000, decision: 'allow' }], prefs: state.prefs }),
      recap_prefs: () => state.prefs,
      recap_mark_shown: ({ week }) => {
        state.prefs = { ...state.prefs, lastShownWeek: week };
        return null;
      },
      recap_save_png: () => '/home/u/Pictures/Nubix weekly recap 2026-03-02.png',
    },
  };
}

const lastWeekTurns = [
  turn(local(2026, 3, 3, 9) / 1000, local(2026, 3, 3, 10) / 1000),
  turn(local(2026, 3, 3, 9, 30) / 1000, local(2026, 3, 3, 11) / 1000, { project: 'website' }),
  turn(local(2026, 3, 4, 9) / 1000, local(2026, 3, 4, 10) / 1000, { project: 'website' }),
];

/** Width and height of a PNG data URL. */
function pngSize(dataUrl) {
  const bytes = Buffer.from(String(dataUrl).replace(/^data:image\/png;base64,/, ''), 'base64');
  assert.equal(bytes.subarray(1, 4).toString(), 'PNG');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

describe('recap view', () => {
  test('Monday 7:59 shows nothing; 8:00 opens the recap 1.5 s later once that week; the share picture', async () => {
    const shell = recapShell(lastWeekTurns);
    await withIsland(
      browser,
      { answers: shell.answers, beforeOpen: (page) => page.clock.pauseAt(local(2026, 3, 9, 7, 58, 50)) },
      async (island) => {
        await island.run(GREETING_ENDS_MS + 500);
        await island.emit('recap-check');
        await island.run(2000);
        assert.notEqual(await island.view(), 'recap');
        assert.deepEqual(await island.commands('recap_mark_shown'), []);

        await island.page.clock.runFor(local(2026, 3, 9, 8) - (await island.page.evaluate(() => Date.now())));
        await island.emit('recap-check');
        await island.run(1400);
        assert.notEqual(await island.view(), 'recap');
        await island.run(200);
        assert.equal(await island.view(), 'recap');
        assert.deepEqual(await island.commands('recap_mark_shown'), [{ week: '2026-03-09' }]);
        await island.run(600);
        const text = await island.page.locator('[data-view=recap]').innerText();
        for (const part of ['Weekly recap', 'Mar 2 – Mar 8', '3h coding', '3 sessions', 'Top project', 'website', 'Tuesday', '1 allowed, 0 denied']) assert.ok(text.includes(part), `${part} in ${text}`);

        // The share screen: the picture is saved as a 1080 x 1920 PNG, with and without the project row.
        const rows = (hide) =>
          island.page.evaluate(async (hideProjects) => {
            const { imageRows } = await import('/island/recap-image.js');
            const { imageTexts } = await import('/island/recap.js');
            const { weekSummary } = await import('/island/recap-summary.js');
            const history = await window.__island.bridge.recapHistory(0);
            const summary = weekSummary(history, new Date(2026, 2, 2));
            return imageRows(summary, imageTexts(), { hideProjects }).map(([label]) => label);
          }, hide);
        assert.deepEqual(await rows(false), ['Top agent', 'Top project', 'Busiest day', 'Longest session']);
        assert.deepEqual(await rows(true), ['Top agent', 'Busiest day', 'Longest session']);
        await island.page.getByRole('button', { name: 'Share image' }).click();
        await island.page.getByRole('switch').click();
        assert.deepEqual(await island.commands('recap_set_hide_projects'), [{ hide: true }]);
        await island.run(600);
        await island.page.getByRole('button', { name: 'Save image' }).click();
        await island.run(50);
        const [saved] = await island.commands('recap_save_png');
        assert.equal(saved.week, '2026-03-02');
        assert.deepEqual(pngSize(saved.data), [1080, 1920]);
        const status = await island.page.locator('.recap-share-status').innerText();
        assert.ok(status.includes('Saved as Nubix weekly recap 2026-03-02.png') && status.includes('Show in folder'), status);
        await island.page.getByRole('button', { name: 'Copy' }).click();
        await island.run(50);
        assert.match(await island.page.locator('.recap-share-status').innerText(), /Copied — paste it anywhere\.|Copying images isn't available here — use Save image\./);

        // Once that week: a later check on a quiet island shows nothing more.
        await island.page.evaluate(() => window.__island.controller.collapse());
        await island.run(1000);
        await island.emit('recap-check');
        await island.run(2000);
        assert.notEqual(await island.mode(), 'expanded');
        assert.equal((await island.commands('recap_mark_shown')).length, 1);

        // The tray's recap when last week had no turn.
        shell.answers.recap_history = () => ({ turns: [turn(local(2026, 3, 9, 7) / 1000, local(2026, 3, 9, 8) / 1000)] });
        await island.emit('tray', 'recap');
        await island.run(500);
        assert.equal(await island.view(), 'recap');
        assert.match(await island.page.locator('[data-view=recap]').innerText(), /No activity last week/);
      },
    );
  });
});

// Reads the share picture drawn on a blank page: where the mascot's cream body, its dark eyes, its
// pink cheeks and the white wordmark "Nubix" lie in the picture's top part.
function readSharePicture() {
  return (async () => {
    const { picturesSettled } = await import('/mascot/pictures.js');
    await picturesSettled();
    const { drawShareImage } = await import('/island/recap-image.js');
    const summary = {
      weekStart: 0, weekEnd: 0, totalMinutes: 185, sessionCount: 3, filesChanged: 12, commandsRun: 4, linesAdded: 120, linesRemoved: 30,
      permissionsAllowed: 1, permissionsDenied: 0, topAgent: 'Claude Code', topProject: 'shop', busiestDay: 'Tuesday', longestSessionMinutes: 90, questions: 0,
    };
    const label = (text) => text;
    const texts = {
      title: 'Weekly recap', timeCoding: 'TIME CODING', sessions: 'SESSIONS', files: 'FILES', commands: 'COMMANDS', topAgent: 'Top agent',
      topProject: 'Top project', busiestDay: 'Busiest day', longest: 'Longest session', approved: 'Approved', denied: 'Denied', day: label, range: () => 'Mar 2 – Mar 8',
    };
    const canvas = document.createElement('canvas');
    drawShareImage(canvas, summary, { texts });
    const { data } = canvas.getContext('2d').getImageData(0, 0, 1080, 700);
    const px = (x, y) => data.subarray((y * 1080 + x) * 4, (y * 1080 + x) * 4 + 3);
    const cream = ([r, g, b]) => r >= 200 && r - b >= 12 && g - b >= 6;
    const white = ([r, g, b]) => Math.min(r, g, b) >= 150 && Math.max(r, g, b) - Math.min(r, g, b) <= 6;
    const dark = ([r, g, b]) => r + g + b < 160;
    const pink = ([r, g, b]) => r >= 230 && r - g >= 25 && b >= g - 12;
    const found = { body: { top: 700, bottom: -1 }, wordmark: { top: 700, bottom: -1 }, eyes: [0, 0], cheeks: [0, 0] };
    const grow = (box, y) => {
      box.top = Math.min(box.top, y);
      box.bottom = Math.max(box.bottom, y);
    };
    for (let y = 0; y < 700; y += 1) {
      let first = -1;
      let last = -1;
      let whites = 0;
      for (let x = 300; x < 780; x += 1) {
        const c = px(x, y);
        if (cream(c)) {
          if (first < 0) first = x;
          last = x;
          grow(found.body, y);
        }
        if (white(c)) whites += 1;
        if (pink(c)) found.cheeks[x < 540 ? 0 : 1] += 1;
      }
      // A row of letters (the eyes' glints are a few white pixels).
      if (whites >= 20) grow(found.wordmark, y);
      // Dark pixels with the body on both sides: the eyes.
      for (let x = first + 1; first >= 0 && x < last; x += 1) if (dark(px(x, y))) found.eyes[x < 540 ? 0 : 1] += 1;
    }
    return found;
  })();
}

describe('share picture', () => {
  test("the mascot has the island's face (eyes, cheeks) and the wordmark stands below its body", async () => {
    const app = await openApp(browser, { shell: false });
    try {
      const found = await app.page.evaluate(readSharePicture);
      assert.ok(found.body.bottom > found.body.top + 100, `no mascot body: ${JSON.stringify(found)}`);
      for (const side of [0, 1]) {
        assert.ok(found.eyes[side] >= 40, `an eye is missing: ${JSON.stringify(found)}`);
        assert.ok(found.cheeks[side] >= 40, `a cheek is missing: ${JSON.stringify(found)}`);
      }
      // The first row of white letters is the wordmark's top: below the body's last row.
      assert.ok(found.wordmark.top > found.body.bottom, `the wordmark crosses the body: ${JSON.stringify(found)}`);
    } finally {
      await app.close();
    }
  });
});
