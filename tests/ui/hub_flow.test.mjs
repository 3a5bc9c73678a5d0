// The hub's dictation and meeting-note pages in Chromium: what each user action sends, what a
// refused value shows, the key picker's ways out, and the pages' timers and subscriptions.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, sourceDir } from './support/browser.mjs';
import { T0, hubOpener, openHub, readyStatus } from './support/hub-page.mjs';
import { forwardHostEvents, privateHomeEnv, startHostDispatcher } from './support/host-dispatcher.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});
const { withHub } = hubOpener(() => browser);

const HOUR = 3600000;
const click = (hub, selector) => hub.page.click(`.hub-panel ${selector}`);
const clickText = (hub, text) => hub.page.click(`.hub-panel button:text-is("${text}")`);
const panelText = (hub) => hub.page.evaluate(() => document.querySelector('.hub-panel').innerText);

describe('dictation page', () => {
  const entries = [
    { id: 'a', date: T0 - HOUR, text: 'Ship the release notes', app: 'Slack' },
    { id: 'b', date: T0 - 26 * HOUR, text: 'Call the bank tomorrow', app: '' },
  ];

  test('the history: grouped by day, searched, off when keepDays is 0 even with entries', async () => {
    await withHub({ flow_history: entries }, async (hub) => {
      assert.doesNotMatch(await panelText(hub), /null|undefined/, 'a part left out draws nothing');
      assert.deepEqual(await hub.page.$$eval('.hub-history .hub-entry', (n) => n.map((e) => e.dataset.id)), ['a', 'b']);
      assert.deepEqual(await hub.page.$$eval('.hub-history .hub-label', (n) => n.map((e) => e.textContent)), ['Today', 'Yesterday']);
      await hub.page.fill('[data-field="search"]', 'BANK');
      assert.deepEqual(await hub.page.$$eval('.hub-history .hub-entry', (n) => n.map((e) => e.dataset.id)), ['b']);
      await hub.page.fill('[data-field="search"]', 'nothing like it');
      assert.equal(await hub.text('.hub-history'), 'No dictation matches.');
      await hub.page.fill('[data-field="search"]', '');
    });
    await withHub({ flow_history: entries, flow_status: readyStatus({ keepDays: 0 }) }, async (hub) => {
      assert.equal(await hub.text('.hub-history'), 'The history is off. Turn it on in Settings → Privacy.');
    });
    await withHub({ flow_history: [] }, async (hub) => {
      assert.equal(await hub.text('.hub-history'), 'Your dictations will show here. Hold Right Alt in any app and speak.');
    });
  });

  test('copy and delete send their calls; "flow-history" puts the entry first and reads the totals again', async () => {
    let words = 10;
    await withHub({ flow_history: entries, flow_stats: () => ({ all: { words: (words += 5), wordsPerMinute: 120 }, streak: 3 }) }, async (hub) => {
      await hub.page.click('.hub-entry[data-id="a"] button:text-is("Copy")');
      assert.deepEqual(await hub.commands('flow_copy'), [{ text: 'Ship the release notes' }]);
      await hub.page.click('.hub-entry[data-id="b"] button:text-is("Delete")');
      assert.deepEqual(await hub.commands('flow_delete'), [{ id: 'b' }]);
      assert.deepEqual(await hub.page.$$eval('.hub-entry', (n) => n.map((e) => e.dataset.id)), ['a']);
      await hub.app.emit('flow-history', { id: 'c', date: T0, text: 'New one', app: 'Code' });
      await hub.page.waitForFunction(() => document.querySelector('.hub-totals .hub-figure-value').textContent === '20');
      assert.deepEqual(await hub.page.$$eval('.hub-entry', (n) => n.map((e) => e.dataset.id)), ['c', 'a']);
      await hub.app.emit('flow-history', { id: 'a', date: T0 + 1000, text: 'Ship the notes', app: 'Slack' });
      await hub.page.waitForFunction(() => document.querySelector('.hub-totals .hub-figure-value').textContent === '25');
      assert.deepEqual(await hub.page.$$eval('.hub-entry', (n) => n.map((e) => e.dataset.id)), ['a', 'c']);
    });
  });

  test('record a call: a refusal shows its text under the hero; an answer opens the notes page', async () => {
    await withHub({ notes_start: () => { throw new Error('No microphone found'); } }, async (hub) => {
      await clickText(hub, 'Record a call');
      await hub.page.waitForFunction(() => document.querySelector('[data-role="record-error"]').textContent !== '');
      assert.equal(await hub.text('[data-role="record-error"]'), 'No microphone found');
      assert.equal(await hub.shown(), 'dictation');
    });
    await withHub({ notes_start: 'n1' }, async (hub) => {
      await clickText(hub, 'Record a call');
      await hub.page.waitForFunction(() => document.querySelector('.hub-panel .hub-page').dataset.page === 'notes');
    });
  });

  test('the start card: the switch saves enabled; the model control downloads and follows "speech-models"', async () => {
    const off = { ...readyStatus({ enabled: false }), models: { parakeet: { state: 'missing' }, downloadMb: 650 } };
    await withHub({ flow_status: off }, async (hub) => {
      assert.match(await panelText(hub), /Downloaded once \(about 650 MB\)/);
      await click(hub, '.hub-glow-card .hub-switch');
      assert.equal((await hub.commands('flow_set_prefs')).at(-1).prefs.enabled, true);
      await clickText(hub, 'Download');
      assert.equal((await hub.commands('flow_models_download')).length, 1);
      await hub.app.emit('speech-models', { parakeet: { state: 'downloading', fraction: 0.426 }, downloadMb: 650 });
      assert.equal(await hub.text('[data-model="downloading"] .hub-note'), '43%');
      const long = 'x'.repeat(200);
      await hub.app.emit('speech-models', { parakeet: { state: 'failed', error: long }, downloadMb: 650 });
      const shown = await hub.text('.hub-model-error');
      assert.ok(shown.endsWith('…') && shown.length < 100, shown);
      await hub.page.evaluate(() => document.querySelector('.hub-panel .hub-page').classList.add('old'));
      await hub.app.emit('speech-models', { parakeet: { state: 'ready' }, downloadMb: 650 });
      await hub.page.waitForFunction(() => !document.querySelector('.hub-panel .hub-page.old'));
      assert.equal(await hub.shown(), 'dictation');
    });
  });
});

describe('a failed model download', () => {
  test('says what happened and what to do where it was started and on the dictation page, not on the others', async () => {
    const missing = { ...readyStatus({ enabled: false }), models: { parakeet: { state: 'missing' }, downloadMb: 700 } };
    const answers = { boot: { settings: { language: 'de' }, version: '1.2.3' }, start_page: 'notes', flow_status: missing };
    await withHub(answers, async (hub) => {
      await hub.page.waitForFunction(() => document.querySelector('.hub-panel [data-model="missing"] button') !== null);
      await click(hub, '[data-model="missing"] button');
      assert.equal((await hub.commands('flow_models_download')).length, 1);
      await hub.app.emit('speech-models', { parakeet: { state: 'failed', error: 'Could not resolve host: huggingface.co' }, downloadMb: 700 });
      const failure = () =>
        hub.page.evaluate(() => ({
          advice: document.querySelector('.hub-panel .hub-model-advice')?.textContent ?? null,
          detail: document.querySelector('.hub-panel .hub-model-error')?.textContent ?? null,
        }));
      const shown = { advice: 'Der Download-Server war nicht erreichbar. Prüfe die Internetverbindung und versuche es dann erneut.', detail: 'Could not resolve host: huggingface.co' };
      assert.deepEqual(await failure(), shown, 'where the download was started');
      for (const [page, expected] of [['flowsettings', null], ['voice', null], ['dictation', shown]]) {
        await hub.page.evaluate((id) => window.__hub.navigate(id), page);
        await hub.page.waitForFunction((id) => document.querySelector('.hub-panel .hub-page')?.dataset.page === id && document.querySelector('.hub-panel [data-model]'), page);
        assert.deepEqual(await failure(), expected ?? { advice: null, detail: null }, page);
      }
    });
  });
});

describe('dictionary, snippets and styles', () => {
  test('"supabase" is not added beside "Supabase"; a replacement for "Cloud Code" replaces the one for "cloud code"', async () => {
    const words = { words: ['Supabase'], replacements: [{ id: 'r1', from: 'cloud code', to: 'Claude Code' }] };
    await withHub({ start_page: 'dictionary', flow_words: words }, async (hub) => {
      await hub.page.fill('[data-field="word"]', 'supabase');
      await hub.page.press('[data-field="word"]', 'Enter');
      assert.deepEqual(await hub.commands('flow_set_words'), []);
      await hub.page.fill('[data-field="word"]', 'Nubix');
      await clickText(hub, 'Add');
      assert.deepEqual((await hub.commands('flow_set_words')).at(-1).words, { words: ['Supabase', 'Nubix'], replacements: words.replacements });

      await hub.page.fill('[data-field="heard"]', 'Cloud Code');
      await hub.page.click('.hub-panel .hub-card:has([data-field="heard"]) button:text-is("Add")');
      assert.equal((await hub.commands('flow_set_words')).length, 1, 'nothing is sent without the written text');
      await hub.page.fill('[data-field="written"]', 'Claude Code!');
      await hub.page.press('[data-field="written"]', 'Enter');
      const sent = (await hub.commands('flow_set_words')).at(-1).words;
      assert.deepEqual(sent.replacements, [{ id: 'r1', from: 'Cloud Code', to: 'Claude Code!' }]);
      await hub.page.click('.hub-list-row[data-id="r1"] button:text-is("Delete")');
      assert.deepEqual((await hub.commands('flow_set_words')).at(-1).words.replacements, []);
    });
  });

  test('snippets: a blank text is not saved, an edit keeps its id, delete sends the rest', async () => {
    const snippets = [{ id: 's1', trigger: 'my signature', text: 'Ana\nNubix' }];
    await withHub({ start_page: 'snippets', flow_snippets: snippets }, async (hub) => {
      assert.doesNotMatch(await panelText(hub), /null|undefined/, 'a part left out draws nothing');
      await hub.page.fill('[data-field="trigger"]', 'my address');
      await hub.page.fill('[data-field="text"]', '   ');
      await clickText(hub, 'Save');
      assert.deepEqual(await hub.commands('flow_set_snippets'), []);
      await hub.page.fill('[data-field="text"]', '1 Main Street');
      await clickText(hub, 'Save');
      const added = (await hub.commands('flow_set_snippets')).at(-1).snippets;
      assert.equal(added.length, 2);
      assert.match(added[1].id, /^[0-9a-f]+-[0-9a-f]{6}$/);
      assert.equal(added[1].trigger, 'my address');

      await hub.page.click('.hub-list-row[data-id="s1"] button:text-is("Edit")');
      assert.equal(await hub.text('.hub-card-title'), 'Edit the snippet');
      await hub.page.fill('[data-field="text"]', 'Ana B.');
      await clickText(hub, 'Save');
      const edited = (await hub.commands('flow_set_snippets')).at(-1).snippets;
      assert.deepEqual(edited[0], { id: 's1', trigger: 'my signature', text: 'Ana B.' });
      assert.equal(await hub.text('.hub-card-title'), 'New snippet');
      await hub.page.click('.hub-list-row[data-id="s1"] button:text-is("Delete")');
      assert.deepEqual((await hub.commands('flow_set_snippets')).at(-1).snippets.map((s) => s.id), [added[1].id]);
    });
  });

  test('styles: a running app is added with the default style; the rows dim while the clean-up is off', async () => {
    const apps = [{ id: 'code', name: 'Code' }, { id: 'slack', name: 'Slack' }];
    await withHub({ start_page: 'styles', flow_styles: [{ id: 'code', name: 'Code', style: 'verbatim' }], flow_running_apps: apps, flow_status: readyStatus({ cleanup: false, defaultStyle: 'polished' }) }, async (hub) => {
      assert.match(await panelText(hub), /The clean-up uses your Claude key/);
      assert.equal(await hub.page.$eval('[data-list="styles"]', (n) => n.classList.contains('dimmed')), true);
      assert.deepEqual(await hub.page.$$eval('[data-field="add-app"] option', (n) => n.map((o) => o.textContent)), ['+ Add an app', 'Slack']);
      await hub.page.selectOption('[data-field="add-app"]', 'slack');
      assert.deepEqual((await hub.commands('flow_set_styles')).at(-1).styles.at(-1), { id: 'slack', name: 'Slack', style: 'polished' });
      assert.deepEqual(await hub.page.$$eval('[data-field="add-app"] option', (n) => n.map((o) => o.textContent)), ['+ Add an app', 'No other open app']);
      await hub.page.selectOption('.hub-row[data-id="code"] select', 'natural');
      assert.equal((await hub.commands('flow_set_styles')).at(-1).styles[0].style, 'natural');
      await click(hub, '.hub-switch');
      assert.equal((await hub.commands('flow_set_prefs')).at(-1).prefs.cleanup, true);
      assert.equal(await hub.page.$eval('[data-list="styles"]', (n) => n.classList.contains('dimmed')), false);
    });
  });
});

describe('statistics', () => {
  test('figures, bars of the last 7 or 30 days scaled to the largest, and the apps by share', async () => {
    const stats = {
      week: { words: 1200, dictations: 9, wordsPerMinute: 130, minutesSaved: 45 },
      month: { words: 23456, dictations: 80, wordsPerMinute: 128, minutesSaved: 125 },
      all: { words: 23456, dictations: 80, wordsPerMinute: 128, minutesSaved: 125 },
      daily: [['2026-3-2', 1000], ['2026-03-01', 10], ['2026-2-20', 400]],
      apps: { Slack: 900, Code: 99, Mail: 1 },
    };
    await withHub({ start_page: 'insights', flow_stats: stats }, async (hub) => {
      const figures = () => hub.page.$$eval('.hub-insights .hub-figure-value', (n) => n.map((e) => e.textContent));
      assert.deepEqual(await figures(), ['23.5 k', '2 h 05', '128', '80']);
      const heights = () => hub.page.$$eval('.hub-bar-fill', (n) => n.map((e) => e.style.height));
      const month = await heights();
      assert.equal(month.length, 30);
      assert.equal(month.at(-1), '100%');
      assert.equal(month.at(-2), '3%', 'a small non-zero day shows at least 3 %');
      assert.equal(month.at(-11), '40%');
      const axis = await hub.page.$$eval('.hub-bars-axis span', (n) => n.map((e) => e.textContent));
      assert.equal(axis[0], '1');
      assert.equal(axis[1], '');
      assert.equal(axis.at(-1), '2');
      assert.deepEqual(await hub.page.$$eval('.hub-app-share', (n) => n.map((e) => [e.dataset.app, e.querySelector('.hub-note').textContent, e.querySelector('.hub-app-fill').style.width])), [
        ['Slack', '90 %', '90%'], ['Code', '10 %', '10%'], ['Mail', '0 %', '2%'],
      ]);
      await hub.page.click('.hub-segmented button[data-value="week"]');
      assert.deepEqual(await figures(), ['1,200', '45 min', '130', '9']);
      assert.equal((await heights()).length, 7);
      assert.deepEqual(await hub.page.$$eval('.hub-bars-axis span', (n) => n.map((e) => e.textContent)), ['24', '25', '26', '27', '28', '1', '2']);
    });
    await withHub({ start_page: 'insights', flow_stats: null }, async (hub) => {
      assert.match(await panelText(hub), /Dictate in an app and it shows here\./);
    });
  });
});

describe('dictation settings', () => {
  test('linux: a plain key choice, the AltGr warning, the keep-days and microphone choices save', async () => {
    const status = { ...readyStatus({ mic: 'Old USB mic' }), mics: [{ name: 'Built-in', default: true }, { name: 'Desk', default: false }] };
    await withHub({ start_page: 'flowsettings', flow_status: status }, async (hub) => {
      assert.match(await panelText(hub), /On a keyboard with AltGr/);
      assert.equal(await hub.page.$('[data-record]'), null, 'no recorder off Windows');
      await hub.page.selectOption('[data-setting="key"]', 'left_ctrl_super');
      assert.equal((await hub.commands('flow_set_prefs')).at(-1).prefs.key, 'left_ctrl_super');
      await hub.page.waitForFunction(() => !document.querySelector('.hub-panel').innerText.includes('AltGr'));
      assert.equal(await hub.statusText(), 'Ready · hold Ctrl + Super');
      await hub.page.selectOption('[data-setting="keepDays"]', '-1');
      assert.equal((await hub.commands('flow_set_prefs')).at(-1).prefs.keepDays, -1);
      assert.deepEqual(await hub.page.$$eval('[data-setting="mic"] option', (n) => n.map((o) => o.textContent)), ['System default (Built-in)', 'Built-in', 'Desk', 'Old USB mic']);
      assert.equal(await hub.page.inputValue('[data-setting="mic"]'), 'Old USB mic');
    });
  });

  test('wayland and a key watcher that cannot run show their texts', async () => {
    await withHub({ start_page: 'flowsettings', flow_status: { ...readyStatus(), keys: 'wayland' } }, async (hub) => {
      const text = await panelText(hub);
      assert.match(text, /On Wayland, the desktop holds the dictation key/);
      assert.equal(await hub.page.$('[data-setting="key"]'), null);
    });
    await withHub({ start_page: 'flowsettings', flow_status: { ...readyStatus(), keys: 'no-display' } }, async (hub) => {
      assert.match(await panelText(hub), /Nubix can't watch the keyboard here/);
    });
  });

  test('erasing: the history at once; everything only after the question', async () => {
    await withHub({ start_page: 'flowsettings' }, async (hub) => {
      await clickText(hub, 'Erase the history');
      assert.deepEqual(await hub.commands('flow_clear'), [{ everything: false }]);
      await clickText(hub, 'Erase everything');
      assert.equal(await hub.text('.hub-question'), 'Erase the history and the statistics?');
      await clickText(hub, 'Cancel');
      assert.equal(await hub.page.$('.hub-question'), null);
      await clickText(hub, 'Erase everything');
      await hub.page.click('[data-role="erase"] button:text-is("Erase everything")');
      assert.deepEqual(await hub.commands('flow_clear'), [{ everything: false }, { everything: true }]);
      await clickText(hub, 'Paste again');
      assert.equal((await hub.commands('flow_paste_again')).length, 1);
    });
  });
});

describe('key picker', () => {
  const windows = (prefs = {}) => ({ ...readyStatus({ key: 'right_ctrl', ...prefs }), platform: 'windows' });
  const pauses = async (hub) => (await hub.commands('flow_pause_keys')).map((a) => a.seconds);
  const record = async (hub, kind = 'dictation') => {
    await hub.page.click(`[data-record="${kind}"]`);
    await hub.page.waitForFunction((k) => document.querySelector(`.hub-key-picker[data-picker="${k}"] [data-role="picker-note"]`).textContent === 'Esc cancels.', kind);
  };

  test('every way out of a recording frees the keys', async () => {
    const ways = [
      ['Escape', (hub) => hub.page.keyboard.press('Escape')],
      ['the button again', (hub) => hub.page.click('[data-record="dictation"]')],
      ['the 20 s limit', (hub) => hub.page.clock.runFor(20000)],
      ['the window losing focus', (hub) => hub.page.evaluate(() => window.dispatchEvent(new Event('blur')))],
      ['leaving the page', (hub) => hub.page.click('.hub-nav-item[data-page="general"]')],
    ];
    for (const [way, leave] of ways) {
      await withHub({ start_page: 'flowsettings', flow_status: windows() }, async (hub) => {
        await record(hub);
        assert.deepEqual(await pauses(hub), [30]);
        await leave(hub);
        await hub.page.waitForFunction(() => window.__shellCalls.filter((c) => c.cmd === 'flow_pause_keys').length === 2);
        assert.deepEqual(await pauses(hub), [30, 0], way);
        assert.deepEqual(await hub.commands('flow_set_prefs'), [], way);
      });
    }
  });

  test('a combination is refused with its reason and listening goes on; an accepted one is saved and frees the keys', async () => {
    await withHub({ start_page: 'flowsettings', flow_status: windows({ freeKeys: [123] }) }, async (hub) => {
      await record(hub);
      await hub.page.keyboard.press('ControlLeft');
      assert.equal(await hub.text('[data-role="picker-warning"]'), 'Alone, this key is part of everyday shortcuts: hold it with another one.');
      await hub.page.keyboard.press('F12');
      assert.equal(await hub.text('[data-role="picker-warning"]'), 'This is already the hands-free key: pick another one.');
      assert.deepEqual(await pauses(hub), [30], 'still listening');
      await hub.page.keyboard.down('ControlRight');
      await hub.page.keyboard.down('F9');
      assert.equal(await hub.text('[data-record="dictation"]'), 'Right Ctrl + F9');
      await hub.page.keyboard.up('F9');
      await hub.page.keyboard.up('ControlRight');
      await hub.page.waitForFunction(() => window.__shellCalls.some((c) => c.cmd === 'flow_set_prefs'));
      assert.deepEqual((await hub.commands('flow_set_prefs')).at(-1).prefs.customKeys, [163, 120]);
      assert.deepEqual(await pauses(hub), [30, 0]);
      assert.equal(await hub.statusText(), 'Ready · hold Right Ctrl + F9');
    });
  });

  test('the hands-free key may not share the dictation key; choosing the double press clears it', async () => {
    await withHub({ start_page: 'flowsettings', flow_status: windows({ customKeys: [163, 120], freeKeys: [123] }) }, async (hub) => {
      assert.match(await panelText(hub), /Tap once, speak as long as you like, tap again to paste\./);
      await record(hub, 'free');
      await hub.page.keyboard.press('F9');
      assert.equal(await hub.text('.hub-key-picker[data-picker="free"] [data-role="picker-warning"]'), 'This is already the key you hold to dictate: pick another one.');
      await hub.page.keyboard.press('Escape');
      await hub.page.selectOption('select[data-picker="free"]', 'twice');
      assert.deepEqual((await hub.commands('flow_set_prefs')).at(-1).prefs.freeKeys, []);
      await hub.page.selectOption('select[data-picker="dictation"]', 'right_shift');
      const prefs = (await hub.commands('flow_set_prefs')).at(-1).prefs;
      assert.equal(prefs.key, 'right_shift');
      assert.deepEqual(prefs.customKeys, []);
    });
  });

  test('a preset that shares a key with the hands-free keys clears them', async () => {
    await withHub({ start_page: 'flowsettings', flow_status: windows({ freeKeys: [162, 91] }) }, async (hub) => {
      await hub.page.selectOption('select[data-picker="dictation"]', 'left_ctrl_super');
      const prefs = (await hub.commands('flow_set_prefs')).at(-1).prefs;
      assert.deepEqual([prefs.key, prefs.freeKeys], ['left_ctrl_super', []]);
    });
  });

  test('a refused pause is logged and shown; nothing is captured', async () => {
    await withHub({ start_page: 'flowsettings', flow_status: windows(), flow_pause_keys: () => { throw new Error('watcher gone'); } }, async (hub) => {
      await hub.page.click('[data-record="dictation"]');
      await hub.page.waitForFunction(() => document.querySelector('[data-role="picker-warning"]').textContent !== '');
      assert.equal(await hub.text('[data-role="picker-warning"]'), 'Nubix could not get ready to record the key. Try again.');
      assert.ok((await hub.logs()).includes('hub: the dictation keys could not be paused: watcher gone'));
      assert.equal(await hub.text('[data-role="picker-note"]'), '');
    });
  });

  test('leaving the page while the pause is asked frees the keys at once', async () => {
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await withHub({ start_page: 'flowsettings', flow_status: windows(), flow_pause_keys: (args) => (args.seconds === 30 ? held : null) }, async (hub) => {
      await hub.page.click('[data-record="dictation"]');
      await hub.page.click('.hub-nav-item[data-page="general"]');
      release(true);
      await hub.page.waitForFunction(() => window.__shellCalls.filter((c) => c.cmd === 'flow_pause_keys').length === 2);
      assert.deepEqual(await pauses(hub), [30, 0]);
    });
  });
});

describe('notes page', () => {
  const note = (id, fields) => ({ id, title: `Call ${id}`, start: T0 - HOUR, end: T0 - HOUR / 2, app: 'Zoom', status: 'ready', speakers: [], lines: [], summary: '', keyPoints: [], todos: [], error: null, ...fields });

  test('recording: the stop button counts every second, and the timer stops when the page is left', async () => {
    const paused = T0 + 60000;
    const state = { notes: [note('r', { status: 'recording', start: paused - (59 * 60 + 55) * 1000, end: null })], recording: 'r', working: [] };
    await withHub({ start_page: 'general', notes_state: state }, async (hub) => {
      await hub.page.evaluate(() => {
        window.__intervals = { made: [], cleared: [] };
        const make = window.setInterval;
        const clear = window.clearInterval;
        window.setInterval = (fn, ms, ...rest) => {
          const id = make(fn, ms, ...rest);
          if (ms === 1000) window.__intervals.made.push(id);
          return id;
        };
        window.clearInterval = (id) => {
          window.__intervals.cleared.push(id);
          return clear(id);
        };
      });
      await hub.page.click('.hub-nav-item[data-page="notes"]');
      await hub.page.waitForSelector('[data-role="elapsed"]');
      await hub.page.clock.pauseAt(paused);
      await hub.page.clock.runFor(1000);
      const elapsed = () => hub.text('[data-role="elapsed"]');
      assert.equal(await elapsed(), '59:56');
      await hub.page.clock.runFor(4000);
      assert.equal(await elapsed(), '1:00:00');
      assert.match(await hub.text('.hub-note-item[data-id="r"]'), /Recording…/);
      await click(hub, '[data-role="stop"]');
      assert.equal((await hub.commands('notes_stop')).length, 1);
      await hub.page.click('.hub-nav-item[data-page="general"]');
      await hub.page.waitForFunction(() => document.querySelector('.hub-panel .hub-page').dataset.page === 'general');
      const { made, cleared } = await hub.page.evaluate(() => window.__intervals);
      assert.equal(made.length, 1);
      assert.ok(cleared.includes(made[0]), 'the one-second timer is stopped');
    });
  });

  test('a note being processed that has lines shows them; one without lines shows the writing text', async () => {
    const lines = [{ speaker: 'me', start: 65, text: 'Hello there' }, { speaker: 's2', start: 70, text: 'Hi' }, { speaker: 'x', start: 75, text: 'Yo' }];
    const state = { notes: [note('p', { status: 'processing', lines, speakers: [{ id: 's2', name: 'Bea', color: 3 }] }), note('q', { status: 'processing', start: T0 - 2 * HOUR })], recording: null, working: ['p', 'q'] };
    await withHub({ start_page: 'notes', notes_state: state }, async (hub) => {
      assert.doesNotMatch(await panelText(hub), /null|undefined/, 'a part left out draws nothing');
      assert.equal(await hub.page.$$eval('.hub-note-item', (n) => n.map((e) => e.dataset.id).join()), 'p,q');
      await hub.page.click('.hub-panel .hub-segmented button[data-value="transcript"]');
      assert.deepEqual(await hub.page.$$eval('.hub-line', (n) => n.map((e) => [...e.children].map((c) => c.textContent).join(' '))), ['1:05 Me Hello there', '1:10 Bea Hi', '1:15 Others Yo']);
      assert.deepEqual(await hub.page.$$eval('.hub-speaker', (n) => n.map((e) => e.style.color)), ['rgb(59, 158, 255)', 'rgb(247, 179, 43)', 'rgb(52, 211, 153)']);
      await hub.page.click('.hub-note-item[data-id="q"]');
      assert.match(await panelText(hub), /Nubix is writing the transcript, person by person…/);
    });
  });

  test('the detail: rename on Enter, Escape cancels; summary actions, to-dos, copy and delete', async () => {
    const ready = note('d', { lines: [{ speaker: 'me', start: 1, text: 'x' }], summary: 'We agreed.', keyPoints: ['Ship Friday'], todos: [{ id: 't1', text: 'Write notes', owner: 'Ana', due: 'Fri', done: false }] });
    let state = { notes: [ready], recording: null, working: [] };
    await withHub({ start_page: 'notes', notes_state: () => state, notes_markdown: '# Call d' }, async (hub) => {
      await click(hub, '.hub-note-title');
      await hub.page.fill('input.hub-note-title', 'Weekly sync');
      await hub.page.press('input.hub-note-title', 'Enter');
      assert.deepEqual(await hub.commands('notes_rename'), [{ id: 'd', title: 'Weekly sync' }]);
      await click(hub, '.hub-note-title');
      await hub.page.fill('input.hub-note-title', 'Other');
      await hub.page.press('input.hub-note-title', 'Escape');
      assert.equal((await hub.commands('notes_rename')).length, 1);
      assert.match(await hub.text('.hub-todo'), /Ana · Fri/);
      await click(hub, '[data-todo="t1"]');
      assert.deepEqual(await hub.commands('notes_toggle_todo'), [{ id: 'd', todo: 't1' }]);
      await clickText(hub, 'Write the summary again');
      assert.deepEqual(await hub.commands('notes_summarize'), [{ id: 'd' }]);
      await clickText(hub, 'Copy as Markdown');
      await hub.page.waitForFunction(() => document.querySelector('.hub-panel').innerText.includes('Copied'));
      assert.deepEqual(await hub.commands('flow_copy'), [{ text: '# Call d' }]);
      await hub.page.clock.runFor(1600);
      assert.doesNotMatch(await panelText(hub), /Copied/);
      await clickText(hub, 'Delete');
      assert.match(await panelText(hub), /Delete this call and its notes\?/);
      await hub.page.click('[data-role="note-actions"] button:text-is("Delete")');
      assert.deepEqual(await hub.commands('notes_delete'), [{ id: 'd' }]);
      state = { notes: [], recording: null, working: [] };
      await hub.app.emit('notes-changed', null);
      await hub.page.waitForFunction(() => document.querySelector('.hub-panel').innerText.includes('Your calls will show here.'));
    });
  });

  test('record a call: a refusal shows its text; the new note is selected', async () => {
    await withHub({ start_page: 'notes', notes_start: () => { throw new Error('Already recording'); } }, async (hub) => {
      await clickText(hub, 'Record a call');
      await hub.page.waitForFunction(() => document.querySelector('[data-role="record-error"]').textContent === 'Already recording');
    });
    let state = { notes: [note('old', {})], recording: null, working: [] };
    await withHub({ start_page: 'notes', notes_state: () => state, notes_start: () => {
      state = { notes: [note('old', {}), note('new', { status: 'recording', start: T0 - HOUR * 2, end: null })], recording: 'new', working: [] };
      return 'new';
    } }, async (hub) => {
      await clickText(hub, 'Record a call');
      await hub.page.waitForFunction(() => document.querySelector('.hub-note-item.on')?.dataset.id === 'new');
      assert.match(await panelText(hub), /The words show up here as people speak\./);
    });
  });
});

// ---------------------------------------------------------------------------
// End to end through the real dispatcher (nubix-test-host) on a fresh home.

const program = path.join(process.env.NUBIX_BINARY_DIR ?? path.join(sourceDir, 'build'), 'tests/host/nubix-test-host');

test('end to end: the hub reads the dictation status at start and a saved setting reaches prefs.json', async () => {
  assert.ok(existsSync(program), `${program} is not built`);
  const home = await mkdtemp(path.join(os.tmpdir(), 'nubix-flow-'));
  const host = startHostDispatcher(program, [], { env: privateHomeEnv(home) });
  let hub;
  try {
    hub = await openHub(browser, {}, {
      dispatch: (cmd, args) => (cmd === 'start_page' ? 'flowsettings' : host.dispatch(cmd, args, 'settings')),
    });
    forwardHostEvents(host, hub.app, 'settings');
    await hub.page.waitForSelector('.hub-panel [data-setting="keepDays"]');
    assert.deepEqual(await hub.page.$$eval('[data-setting="mic"] option', (n) => n.map((o) => o.value)), [''], 'no sound server: the default only');
    await hub.page.selectOption('[data-setting="keepDays"]', '7');
    const file = path.join(home, 'local/Nubix/Flow/prefs.json');
    let prefs = null;
    for (let tries = 0; tries < 200 && prefs?.keepDays !== 7; tries += 1) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      prefs = await readFile(file, 'utf8').then(JSON.parse, () => null);
    }
    assert.equal(prefs?.keepDays, 7);
    assert.equal(Object.keys(prefs).length, 14);
    const logs = await hub.logs();
    assert.ok(!logs.some((line) => line.includes('dictation status not readable')), logs.join('\n'));
    assert.deepEqual(hub.app.pageErrors.map(String), []);
  } finally {
    await hub?.app.close();
    await host.stop();
    await rm(home, { recursive: true, force: true });
  }
});
