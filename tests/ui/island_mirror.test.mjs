// The phone mirror in Chromium on the page clock: nothing is published while the phone link is
// stopped; once it runs, every record goes out within 250 ms of the next change and only when it
// changed; a question's previews never reach the phone; a service's data goes out as its short
// record; a diff request is answered, and after the
// diff expired (an hour) it answers gone.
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

const published = async (island) => (await island.calls()).filter((c) => c.cmd.startsWith('phone_link_publish') || c.cmd === 'phone_link_send_diff');

describe('phone mirror', () => {
  test('stopped, started, question without previews, diffs and their expiry', async () => {
    const link = { running: false };
    const answers = {
      phone_link_status: () => ({ running: link.running }),
      phone_recap_status: () => ({ enabled: true }),
      recap_history: () => ({ turns: [], decisions: [], prefs: {} }),
      secret_present: true,
    };
    await withIsland(browser, { answers }, async (island) => {
      const { page } = island;
      await island.run(GREETING_ENDS_MS + 500);
      await page.evaluate(() => window.__island.store.notify());
      await island.run(1000);
      assert.deepEqual(await published(island), []);

      link.running = true;
      await island.emit('settings-changed', {});
      await island.run(50);
      await page.evaluate(() => window.__island.store.notify());
      await island.run(260);
      await page.waitForFunction(() => window.__shellCalls.some((c) => c.cmd === 'phone_link_publish'));
      const first = await published(island);
      assert.deepEqual(
        first.map((c) => c.cmd),
        ['phone_link_publish_question', 'phone_link_publish_prefs', 'phone_link_publish_usage', 'phone_link_publish_recap', 'phone_link_publish_services', 'phone_link_publish'],
      );
      assert.deepEqual(first[3].args, { recap: {} });
      const claude = first[5].args.sessions.find((s) => s.pillId === 'integration_claude');
      assert.equal(claude.agent, 'Claude Code');
      assert.equal(first[5].args.approval, null);

      // A question card: published without its previews; nothing else changed, nothing else is sent.
      await island.clearCalls();
      await page.evaluate(() => {
        const { store } = window.__island;
        store.beginApproval({
          requestId: 'r1',
          sessionId: 's1',
          pillId: 'integration_claude',
          tool: 'AskUserQuestion',
          command: 'AskUserQuestion',
          questions: [{ question: 'Which one?', options: [{ label: 'A', description: 'first', preview: 'secret code' }, { label: 'B' }], multiSelect: false }],
        });
        store.notify();
      });
      await island.run(300);
      const sent = await published(island);
      assert.deepEqual(sent.map((c) => c.cmd), ['phone_link_publish_question']);
      assert.deepEqual(sent[0].args.question, {
        requestId: 'r1',
        sessionId: 's1',
        pillId: 'integration_claude',
        questions: [{ question: 'Which one?', options: [{ label: 'A', description: 'first' }, { label: 'B', description: '' }], multiSelect: false }],
      });

      // A service's data arrives: its short record goes out, and only that.
      await island.clearCalls();
      await island.emit('integration', { id: 'integration_github', data: { totalStars: 12, totalRepos: 3 }, error: null, event: null });
      await island.run(300);
      await page.waitForFunction(() => window.__shellCalls.some((c) => c.cmd === 'phone_link_publish_services'));
      const services = await published(island);
      assert.deepEqual(services.map((c) => c.cmd), ['phone_link_publish_services']);
      assert.deepEqual(services[0].args.services, [
        { id: 'integration_github', title: 'GitHub', headline: '12 Total stars', reason: 'Overview', items: [{ label: 'Repositories', detail: '3' }] },
      ]);

      // A diff request, answered; an hour later the diff has expired and answers gone.
      await island.clearCalls();
      const fileId = await page.evaluate(() =>
        window.__island.store.appendSessionDiff('integration_claude', {
          path: '/home/ana/proj/a.js',
          added: 1,
          removed: 1,
          tooLarge: false,
          isNewFile: false,
          hunks: [{ origStart: 3, newStart: 3, lines: [{ kind: 'removed', text: 'x' }, { kind: 'added', text: 'y' }, { kind: 'context', text: 'z' }] }],
        }),
      );
      await island.run(300);
      await page.waitForFunction(() => window.__shellCalls.some((c) => c.cmd === 'phone_link_publish'));
      const files = (await island.commands('phone_link_publish')).at(-1).sessions.find((s) => s.pillId === 'integration_claude').files;
      assert.deepEqual(files, [{ id: fileId, name: 'a.js', added: 1, removed: 1 }]);
      await island.emit('phone-link-getdiff', { conn: 5, pillId: 'integration_claude', fileId });
      await island.emit('phone-link-getdiff', { conn: 'x', pillId: 'integration_claude', fileId });
      await page.clock.fastForward(60 * 60 * 1000 + 1000);
      await island.emit('phone-link-getdiff', { conn: 6, pillId: 'integration_claude', fileId });
      const diffs = await island.commands('phone_link_send_diff');
      assert.deepEqual(diffs, [
        {
          conn: 5,
          diff: { pillId: 'integration_claude', fileId, name: 'a.js', added: 1, removed: 1, tooLarge: false, gone: false, lines: [['@', '@@ 3'], ['-', 'x'], ['+', 'y'], [' ', 'z']] },
        },
        { conn: 6, diff: { pillId: 'integration_claude', fileId, name: '', added: 0, removed: 0, tooLarge: false, lines: [], gone: true } },
      ]);

      // Stopped again: nothing more goes out.
      link.running = false;
      await island.emit('settings-changed', {});
      await page.waitForFunction(() => window.__island.phoneMirror.running === false);
      await island.run(300);
      await island.clearCalls();
      await page.evaluate(() => window.__island.store.appendSessionDiff('integration_claude', { path: '/home/ana/proj/b.js', added: 2, removed: 0, hunks: [] }));
      await island.run(1000);
      assert.deepEqual(await published(island), []);
    });
  });

  test('a link started or stopped without a settings change is followed', async () => {
    // As at launch: the page asked before the link ran, and no setting changes afterwards.
    const link = { running: false };
    const answers = {
      phone_link_status: () => ({ running: link.running }),
      phone_recap_status: () => ({ enabled: false }),
      secret_present: true,
    };
    await withIsland(browser, { answers }, async (island) => {
      const { page } = island;
      await island.run(GREETING_ENDS_MS + 500);
      await page.waitForFunction(() => window.__shellCalls.some((c) => c.cmd === 'phone_link_status'));
      link.running = true;
      await island.emit('phone-link-changed', { running: true });
      await page.waitForFunction(() => window.__island.phoneMirror.running === true);
      await island.run(260);
      await page.waitForFunction(() => window.__shellCalls.some((c) => c.cmd === 'phone_link_publish'));
      assert.ok((await published(island)).some((c) => c.cmd === 'phone_link_publish_prefs'));

      link.running = false;
      await island.emit('phone-link-changed', { running: false });
      await page.waitForFunction(() => window.__island.phoneMirror.running === false);
      await island.clearCalls();
      await page.evaluate(() => window.__island.store.notify());
      await island.run(1000);
      assert.deepEqual(await published(island), []);
    });
  });
});
