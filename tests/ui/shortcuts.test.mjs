// shortcuts.js without a DOM: pills, wardrobe, colours, Spotify, UiStore, chat providers,
// accounts panel helpers, WhatsApp texts and the keyboard tables.
import { describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import * as s from '../../ui/shortcuts.js';

describe('accelerators', () => {
  const cases = [
    ['ctrl+alt+space', 'Ctrl+Alt+Space'],
    ['CmdOrCtrl+Shift+KeyK', 'Ctrl+Shift+K'],
    ['Alt+ArrowUp', 'Alt+Up'],
    ['CommandOrControl+Digit5', 'Ctrl+5'],
    [' Super + option + F13 ', 'Alt+Super+F13'],
    ['Win+,', 'Super+Comma'],
    ['Ctrl+ ', 'Ctrl+Space'],
    ['control+alt+n', 'Ctrl+Alt+N'],
    ['Ctrl+Return', 'Ctrl+Enter'],
    ['Ctrl+Del', 'Ctrl+Delete'],
    ['Shift+A', null],
    ['Ctrl+', null],
    ['Ctrl+Alt', null],
    ['Ctrl+Esc', null],
    ['Ctrl+Escape', null],
    ['Ctrl++', null],
    ['A+Ctrl', null],
    ['Ctrl+F25', null],
    ['', null],
    ['   ', null],
  ];
  for (const [text, want] of cases) {
    test(`${JSON.stringify(text)} → ${want}`, () => assert.equal(s.normalizeAccelerator(text), want));
  }

  test('display form, duplicates and the registered list', () => {
    assert.equal(s.displayAccelerator('Ctrl+Alt+Right'), 'Ctrl+Alt+→');
    assert.equal(s.displayAccelerator('super+shift+slash'), 'Shift+Win+/');
    assert.equal(s.displayAccelerator(''), '—');
    assert.equal(s.displayAccelerator('Hyper+Q'), 'Hyper+Q');
    assert.deepEqual([...s.duplicateShortcuts([['a', 'Ctrl+Alt+N'], ['b', 'control+alt+n'], ['c', 'Ctrl+Alt+M'], ['d', '']])].sort(), ['a', 'b']);
    const registered = s.registeredShortcuts({ attachFrontWindow: { keys: 'Ctrl+Alt+F', enabled: true }, toggleIsland: { keys: 'Ctrl+Alt+I', enabled: true }, openChat: { keys: '', enabled: true }, muteToggle: { enabled: false } });
    const ids = registered.map(([id]) => id);
    assert.ok(!ids.includes('attachFrontWindow'));
    assert.ok(!ids.includes('openChat'));
    assert.ok(!ids.includes('muteToggle'));
    assert.deepEqual(registered[0], ['toggleIsland', 'Ctrl+Alt+I']);
    assert.deepEqual(ids, ['toggleIsland', 'goToAlert', 'jumpToTerminal', 'nextPill', 'prevPill', 'desktopToggle', 'wardrobeToggle']);
  });

  test('key capture', () => {
    const press = (key, code, mods = {}) => s.captureKeys({ key, code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
    assert.deepEqual(press('Control', 'ControlLeft', { ctrlKey: true }), { kind: 'pending' });
    assert.deepEqual(press('Escape', 'Escape'), { kind: 'cancel' });
    assert.deepEqual(press('Backspace', 'Backspace'), { kind: 'clear' });
    assert.deepEqual(press('Unidentified', 'Lang1', { ctrlKey: true }), { kind: 'unsupported' });
    assert.deepEqual(press('k', 'KeyK'), { kind: 'needsModifier' });
    assert.deepEqual(press('€', 'KeyE', { ctrlKey: true, altKey: true }), { kind: 'typesCharacter', typed: '€', keys: 'Ctrl+Alt+E' });
    assert.deepEqual(press('Dead', 'BracketRight', { ctrlKey: true, altKey: true }), { kind: 'typesCharacter', typed: '´', keys: 'Ctrl+Alt+BracketRight' });
    assert.deepEqual(press('e', 'KeyE', { ctrlKey: true, altKey: true }), { kind: 'keys', keys: 'Ctrl+Alt+E' });
    assert.deepEqual(press('ArrowLeft', 'ArrowLeft', { ctrlKey: true, shiftKey: true }), { kind: 'keys', keys: 'Ctrl+Shift+Left' });
    assert.deepEqual(press('Enter', 'NumpadEnter', { metaKey: true }), { kind: 'keys', keys: 'Super+Enter' });
    assert.deepEqual(press('F7', 'F7', { altKey: true }), { kind: 'keys', keys: 'Alt+F7' });
  });

  test('island Ctrl keys', () => {
    const key = (k, code, extra = {}) => ({ key: k, code, ctrlKey: true, altKey: false, shiftKey: false, metaKey: false, ...extra });
    assert.deepEqual(s.islandKeyAction(key('ArrowRight', 'ArrowRight'), {}), { action: 'cycle', delta: 1 });
    assert.equal(s.islandKeyAction(key('ArrowRight', 'ArrowRight'), { inTextField: true }), null);
    assert.deepEqual(s.islandKeyAction(key('ArrowUp', 'ArrowUp'), {}), { action: 'list', delta: -1 });
    assert.deepEqual(s.islandKeyAction(key('&', 'Digit1'), {}), { action: 'pill', index: 1 });
    assert.deepEqual(s.islandKeyAction(key('k', 'KeyK'), { view: 'prompt' }), { action: 'newChat' });
    assert.equal(s.islandKeyAction(key('k', 'KeyK'), { view: 'overview' }), null);
    assert.deepEqual(s.islandKeyAction(key('e', 'KeyE'), { view: 'overview' }), { action: 'diff' });
    assert.equal(s.islandKeyAction(key('e', 'KeyE'), { view: 'prompt' }), null);
    assert.deepEqual(s.islandKeyAction(key(',', 'Comma'), {}), { action: 'settings' });
    assert.deepEqual(s.islandKeyAction(key('p', 'KeyP'), { inTextField: true }), { action: 'pin' });
    assert.equal(s.islandKeyAction(key('p', 'KeyP', { shiftKey: true }), {}), null);
    assert.equal(s.islandKeyAction(key('o', 'KeyO', { ctrlKey: false }), {}), null);
  });

  test('stepping through lists and pills', () => {
    assert.deepEqual([s.stepIndex(null, 1, 5), s.stepIndex(null, -1, 5), s.stepIndex(4, 1, 5), s.stepIndex(0, -1, 5), s.stepIndex(2, 1, 0)], [0, 4, 4, 0, null]);
    assert.deepEqual([s.cycleId(['a', 'b', 'c'], 'c', 1), s.cycleId(['a', 'b', 'c'], 'a', -1), s.cycleId(['a', 'b'], 'zz', 1), s.cycleId([], 'a', 1)], ['a', 'c', 'b', null]);
    assert.deepEqual([s.nthId(['a', 'b'], 2), s.nthId(['a', 'b'], 3), s.nthId(['a'], 0)], ['b', null, null]);
  });
});

describe('chat providers and server addresses', () => {
  const cases = [
    ['localhost:11434', 'local'],
    ['', 'local'],
    ['  ', 'local'],
    ['http://127.0.0.1:1234/v1', 'local'],
    ['http://[::1]:8080', 'local'],
    ['api.localhost', 'local'],
    ['http://0.0.0.0', 'local'],
    ['http://192.168.1.20:11434', 'remote-http'],
    ['https://llm.example.com', 'remote'],
    ['ftp://example.com', 'invalid'],
    ['http://user:pw@example.com', 'invalid'],
    ['http://user@localhost', 'invalid'],
    ['http://exa mple.com', 'invalid'],
  ];
  for (const [text, want] of cases) test(`${JSON.stringify(text)} is ${want}`, () => assert.equal(s.classifyServerUrl(text), want));

  test('models and visible providers', () => {
    const openai = s.providerById('openai');
    assert.equal(s.pickModel(openai, ['gpt-4o', 'gpt-4o-mini'], null), 'gpt-4o-mini');
    assert.equal(s.pickModel(openai, ['gpt-4o', 'gpt-4o-mini'], 'gpt-4o'), 'gpt-4o');
    assert.equal(s.pickModel(s.providerById('openrouter'), ['x', 'openrouter/auto'], null), 'openrouter/auto');
    assert.equal(s.pickModel(s.providerById('ollama'), ['llama3'], 'gone'), 'llama3');
    assert.equal(s.pickModel(openai, [], 'gpt-4o'), null);
    assert.equal(s.providerById('nope').id, 'anthropic');
    assert.equal(s.chatModel({ chatProvider: 'anthropic', model: '' }), 'claude-opus-5');
    assert.equal(s.chatModel({ chatProvider: 'google', chatModels: { google: 'gemini-x' } }), 'gemini-x');
    assert.deepEqual(s.withChatModel({ chatModels: { a: 1 } }, 'ollama', 'llama3').chatModels, { a: 1, ollama: 'llama3' });
    const visible = s.visibleProviders({ chatProvider: 'lmstudio', ollamaUrl: ' ', lmstudioUrl: '', customUrl: 'http://x' }).map((r) => r.id);
    assert.deepEqual(visible, ['anthropic', 'google', 'openai', 'openrouter', 'lmstudio', 'custom']);
    assert.equal(String(s.providerById('custom').name), 'Custom server');
  });
});

describe('pills', () => {
  const sel = (mainPill, activeIntegrations) => ({ mainPill, activeIntegrations });

  test('toggling: a fifth pill and the main pill are refused; an active one is switched off', () => {
    const four = sel('integration_claude', ['integration_resend', 'integration_n8n', 'integration_vercel', 'integration_github']);
    assert.equal(s.togglePill(four, 'integration_notion', 'linux'), null);
    assert.equal(s.togglePill(four, 'integration_claude', 'linux'), null);
    assert.deepEqual(s.togglePill(four, 'integration_n8n', 'linux'), ['integration_resend', 'integration_vercel', 'integration_github']);
    assert.deepEqual(s.togglePill(sel('integration_claude', []), 'ai_openai', 'linux'), ['ai_openai']);
    assert.equal(s.togglePill(sel('integration_claude', []), 'agent_claude-desktop', 'linux'), null);
    assert.deepEqual(s.togglePill(sel('integration_claude', []), 'agent_claude-desktop', 'windows'), ['agent_claude-desktop']);
    assert.equal(s.togglePill(sel('integration_claude', []), 'integration_music', 'linux'), null);
  });

  test('normalising the selection and choosing the main pill', () => {
    assert.deepEqual(s.normalizePills(sel('ai_openai', ['integration_claude', 'ai_openai', 'ai_openai', 'nope', 'agent_claude-desktop']), 'linux'), sel('integration_claude', ['ai_openai']));
    assert.deepEqual(s.normalizePills(sel('agent_codex', ['agent_codex', 'integration_claude']), 'linux'), sel('agent_codex', ['integration_claude']));
    assert.deepEqual(s.setMainPill(sel('integration_claude', ['agent_cursor', 'integration_n8n']), 'agent_cursor', 'linux'), sel('agent_cursor', ['integration_n8n']));
    assert.equal(s.setMainPill(sel('integration_claude', []), 'ai_openai', 'linux'), null);
    assert.deepEqual(s.workspacePills('linux').map((r) => r.id), ['integration_claude', 'agent_cursor', 'agent_antigravity', 'agent_codex']);
    assert.ok(!s.availablePills('linux').some((r) => r.id === 'agent_claude-desktop' || r.id === 'integration_music'));
    assert.equal(s.agentDisplayName('agent_codex'), 'Codex');
    assert.equal(s.agentDisplayName('agent_amp'), 'Agent');
  });

  test('ordering keeps the main pill first, then unknown pills, then catalogue order', () => {
    const tasks = ['integration_github', 'session-x', 'agent_codex', 'integration_claude', 'session-y', 'ai_openai'].map((id) => ({ id }));
    assert.deepEqual(s.orderPills(tasks, 'agent_codex').map((x) => x.id), ['agent_codex', 'session-x', 'session-y', 'integration_claude', 'ai_openai', 'integration_github']);
  });

  test('colours', () => {
    assert.equal(s.normalizeHex(' abcdef '), '#ABCDEF');
    assert.equal(s.normalizeHex('#12345'), null);
    assert.equal(s.normalizeHex('blue'), null);
    assert.deepEqual(s.cleanPillColors({ a: '#fff000', b: 'red', '': '#000000' }), { a: '#FFF000' });
    assert.deepEqual(s.setPillColor({ x: '#111111' }, 'integration_github', '#f4505e', '#F4505E'), { x: '#111111' });
    assert.deepEqual(s.setPillColor({ integration_github: '#111111' }, 'integration_github', '#f4505e', '#F4505E'), {});
    assert.deepEqual(s.setPillColor({}, 'integration_github', 'aa00ff', '#F4505E'), { integration_github: '#AA00FF' });
    assert.deepEqual(s.setPillColor({ integration_github: '#111111' }, 'integration_github', 'blue', '#F4505E'), {});
    assert.equal(s.pillColor('a', '#000000', { a: '#00ff00' }), '#00FF00');
  });
});

describe('wardrobe seasons', () => {
  const day = (y, m, d) => new Date(y, m - 1, d, 12);
  const cases = [
    [day(2027, 1, 1), 'partyHat'],
    [day(2027, 1, 2), 'partyHat'],
    [day(2027, 1, 3), 'none'],
    [day(2026, 12, 31), 'partyHat'],
    [day(2026, 12, 24), 'santaHat'],
    [day(2026, 12, 27), 'none'],
    [day(2026, 11, 1), 'witchHat'],
    [day(2026, 10, 15), 'witchHat'],
    [day(2027, 3, 26), 'bunnyEars'],
    [day(2027, 3, 29), 'bunnyEars'],
    [day(2027, 3, 30), 'none'],
    [day(2027, 3, 25), 'none'],
    [day(2025, 4, 18), 'bunnyEars'],
    [day(2025, 4, 21), 'bunnyEars'],
    [day(2025, 4, 22), 'none'],
    [day(2026, 6, 21), 'sunglasses'],
    [day(2026, 6, 20), 'none'],
    [day(2026, 8, 31), 'sunglasses'],
    [day(2026, 9, 1), 'none'],
  ];
  for (const [date, want] of cases) {
    test(`${date.toDateString()} → ${want}`, () => assert.equal(s.resolveOutfit('auto', date), want));
  }

  test('choices, labels and the day cache', () => {
    assert.deepEqual(s.easterSunday(2027), { month: 3, day: 28 });
    assert.deepEqual(s.easterSunday(2024), { month: 3, day: 31 });
    assert.equal(s.resolveOutfit('crown', day(2026, 12, 24)), 'crown');
    assert.equal(s.normalizeOutfit('tophat'), 'auto');
    assert.equal(s.wardrobeTitle(null, 'auto', day(2026, 12, 24)), 'Auto · Santa hat');
    assert.equal(s.wardrobeTitle('auto', 'crown', day(2026, 7, 1)), 'Auto · follows the seasons (now: Sunglasses)');
    assert.equal(s.wardrobeTitle('bow', 'auto', day(2026, 7, 1)), 'Bow');
    assert.equal(s.wardrobeTitle(null, 'crown', day(2026, 7, 1)), 'Crown');
    const cache = new s.SeasonCache();
    assert.equal(cache.get(new Date(2026, 11, 24, 23, 59)), 'santaHat');
    assert.equal(cache.get(new Date(2026, 11, 24, 0, 1)), 'santaHat');
    assert.equal(cache.get(new Date(2026, 11, 31, 8)), 'partyHat');
  });
});

describe('Spotify helpers', () => {
  test('position, artwork and levels', () => {
    const state = { playing: true, position: 10, positionAt: 1000, track: { id: 't', artUrl: 'a', duration: 12 } };
    assert.equal(s.spotifyPosition(state, 2500), 11.5);
    assert.equal(s.spotifyPosition(state, 60000), 12);
    assert.equal(s.spotifyPosition({ ...state, playing: false }, 60000), 10);
    const paused = s.withPlaying(state, false, 2000);
    assert.deepEqual([paused.position, paused.positionAt, paused.playing], [11, 2000, false]);
    assert.equal(s.withPlaying(state, true, 2000), state);
    assert.equal(s.spotifyArtwork({ state, artwork: { artUrl: 'a', dataUrl: 'data:x' } }), 'data:x');
    assert.equal(s.spotifyArtwork({ state, artwork: { artUrl: 'old', dataUrl: 'data:x' } }), null);
    assert.deepEqual([0, -5, 20, 34, 66, 67, 100].map(s.volumeLevel), [0, 0, 1, 2, 2, 3, 3]);
    assert.equal(s.isSpotifyAd({ id: 'spotify:ad:1' }), true);
    assert.deepEqual([s.formatTrackTime(NaN), s.formatTrackTime(61), s.formatTrackTime(3661)], ['0:00', '1:01', '1:01:01']);
    assert.equal(s.spotifyPlayingShown(state, ['integration_spotify']), true);
    assert.equal(s.spotifyPlayingShown(state, []), false);
    assert.equal(s.musicBarShown({ playing: true, state: 'working', mode: 'compact' }), true);
    assert.equal(s.musicBarShown({ playing: true, state: 'working', mode: 'expanded', view: 'overview', focusId: 'agent_codex' }), false);
    assert.equal(s.musicBarShown({ playing: true, state: 'approval', mode: 'compact' }), false);
    assert.equal(s.musicAllowed(true, 'finished'), true);
  });
});

describe('UiStore', () => {
  const fresh = () => {
    const store = new s.UiStore('linux');
    store.loadIntegrationTasks();
    return store;
  };

  test('loading the selection makes the pills, in order, focused on the main pill', () => {
    const store = fresh();
    assert.deepEqual(store.tasks.map((x) => x.id), ['integration_claude', 'integration_resend', 'integration_n8n', 'integration_vercel', 'integration_github']);
    assert.equal(store.focusId, 'integration_claude');
    assert.equal(store.defaultView, 'overview');
    store.settings.pillColors = { integration_n8n: '#010203' };
    store.loadIntegrationTasks();
    assert.equal(store.task('integration_n8n').color, '#010203');
  });

  test('steps keep the newest 20 and count every step', () => {
    const store = fresh();
    let notified = 0;
    store.subscribe(() => (notified += 1));
    for (let i = 1; i <= 21; i += 1) store.appendStep('integration_claude', `step ${i}`);
    const pill = store.task('integration_claude');
    assert.equal(pill.steps.length, 20);
    assert.equal(pill.steps[0], 'step 2');
    assert.equal(pill.stepIndex, 19);
    assert.equal(pill.stepSeq, 20);
    assert.equal(notified, 21);
  });

  test('diffs keep the newest 50 per pill and are gone an hour after the last one', () => {
    mock.timers.enable({ apis: ['setTimeout'] });
    try {
      const store = fresh();
      const ids = [];
      for (let i = 0; i < 51; i += 1) ids.push(store.appendSessionDiff('integration_claude', { file: `f${i}` }));
      assert.equal(store.sessionDiffs.integration_claude.length, 50);
      assert.equal(store.findDiff('integration_claude', ids[0]), null);
      assert.equal(store.findDiff('integration_claude', ids[50]).file, 'f50');
      mock.timers.tick(30 * 60 * 1000);
      store.appendSessionDiff('integration_claude', { file: 'late' });
      mock.timers.tick(59 * 60 * 1000);
      assert.equal(store.sessionDiffs.integration_claude.length, 50);
      mock.timers.tick(60 * 1000);
      assert.equal(store.sessionDiffs.integration_claude, undefined);
    } finally {
      mock.timers.reset();
    }
  });

  test('approvals pin, focus the request\'s pill and give the focus back', () => {
    const store = fresh();
    store.setFocus('integration_n8n');
    store.beginApproval({ requestId: '1-1', pillId: 'integration_claude' });
    assert.deepEqual([store.isPinned, store.focusId, store.defaultView], [true, 'integration_claude', 'approval']);
    store.endApproval();
    assert.deepEqual([store.isPinned, store.focusId, store.task('integration_claude').state], [false, 'integration_n8n', 'working']);

    store.beginApproval({ requestId: '1-2', pillId: 'integration_claude', questions: [{}] });
    assert.equal(store.defaultView, 'question');
    store.toggleIntegration('integration_n8n');
    store.endApproval();
    assert.equal(store.focusId, 'integration_claude', 'the remembered pill is gone');
  });

  test('removing, agents and workspace pills', () => {
    const store = fresh();
    store.appendStep('integration_github', 'x');
    store.updateTask('integration_github', 'working');
    store.removeTask('integration_github');
    const kept = store.task('integration_github');
    assert.deepEqual([kept.state, kept.steps, kept.stepSeq], ['idle', [], undefined]);

    store.upsertExternalAgent('agent_amp', 'Amp', '#000000');
    assert.equal(store.tasks[1].id, 'agent_amp');
    assert.equal(store.tasks[1].color, '#F59E0B');
    store.setFocus('agent_amp');
    store.removeTask('agent_amp');
    assert.equal(store.task('agent_amp'), undefined);
    assert.equal(store.focusId, 'integration_claude');

    const codex = store.upsertWorkspacePill('agent_codex', 'Codex · api', '/src/api');
    assert.equal(store.tasks[1], codex);
    assert.equal(codex.sessionCwd, '/src/api');
    assert.equal(store.upsertWorkspacePill('nope', 'x'), null);
  });

  test('toggling integrations applies the limit and moves the focus off a pill switched off', () => {
    const store = fresh();
    assert.equal(store.toggleIntegration('integration_notion'), false);
    store.setFocus('integration_vercel');
    assert.equal(store.toggleIntegration('integration_vercel'), true);
    assert.equal(store.task('integration_vercel'), undefined);
    assert.equal(store.focusId, 'integration_claude');
    assert.equal(store.toggleIntegration('integration_notion'), true);
    assert.equal(store.tasks.at(-1).id, 'integration_notion');
  });
});

describe('accounts panel helpers', () => {
  test('single flight runs one pass at a time and one more when asked meanwhile', async () => {
    let passes = 0;
    let release;
    const flight = s.singleFlight(async () => {
      passes += 1;
      await new Promise((r) => (release = r));
      return passes;
    });
    const first = flight.start();
    const second = flight.start();
    const third = flight.start();
    assert.deepEqual([first.queued, second.queued, third.queued], [false, true, true]);
    assert.equal(second.done, first.done);
    release();
    await new Promise((r) => setTimeout(r, 0));
    release();
    assert.equal(await first.done, 2);
    assert.equal(flight.running, false);
  });

  test('refreshing usage stops after maxMs while the panel still reads', async () => {
    let clock = 0;
    const api = {
      refreshUsage: async () => ({ read: 2, waiting: 1 }),
      usageReading: async () => {
        clock += 400;
        return { running: true, accounts: [{ name: 'a', enabled: true, usageProblem: { at: 5, text: 'limit' } }, { name: 'b', enabled: true, usageProblem: { at: -5000, text: 'old' } }, { name: 'c', enabled: false, usageProblem: { at: 9, text: 'off' } }] };
      },
    };
    const waited = [];
    const result = await s.refreshAllUsage({ api, maxMs: 1000, pauseMs: 1, now: () => clock, onWaiting: (r) => waited.push(r) });
    assert.deepEqual(result, { read: 2, waiting: 1, failed: [{ name: 'a', text: 'limit' }], stillReading: true });
    assert.equal(waited.length, 1);
  });

  test('panel calls go through accounts_api and fail outside the shell', async () => {
    await assert.rejects(s.AccountsPanelApi.remove('a/b', true), { message: 'not running inside Nubix' });
    assert.equal(s.errorText(new Error('boom')), 'boom');
    assert.equal(s.errorText('plain'), 'plain');
    assert.equal(s.errorText(42), '42');
  });
});

describe('WhatsApp view helpers', () => {
  test('initials, previews and times', () => {
    assert.deepEqual(['Ana Maria Souza', 'jean-luc picard', '+55 11', '', '  émile zola'].map(s.initials), ['AM', 'JL', '#', '#', 'ÉZ']);
    assert.equal(s.previewLine({ text: 'hi\nthere' }, false), 'hi there');
    assert.equal(s.previewLine({ media: { kind: 'image' }, text: 'beach', fromMe: true }, false), 'You: Photo · beach');
    assert.equal(s.previewLine({ media: { kind: 'voice', seconds: 75 }, senderName: 'Bo' }, true), 'Bo: Voice message · 1:15');
    assert.equal(s.previewLine({ media: { kind: 'voice', seconds: null }, senderName: 'Bo' }, false), 'Voice message');
    assert.equal(s.previewLine({ media: { kind: 'document', name: 'q3.pdf' }, text: 'numbers' }, false), 'Document · q3.pdf');
    assert.equal(s.previewLine({ media: { kind: 'other' }, text: 'poll' }, false), 'Message · poll');
    assert.equal(s.previewLine({ media: { kind: 'sticker' } }, false), 'Sticker');
    assert.equal(s.relativeTime(0, 59_000), 'now');
    assert.equal(s.relativeTime(0, 61 * 60_000), '1h');
    assert.equal(s.relativeTime(0, 5 * 60_000), '5m');
    assert.equal(s.relativeTime(0, 50 * 3600_000), '2d');
    assert.equal(s.lastMessages({ messages: Array.from({ length: 12 }, (_, i) => i) }).length, 10);
  });

  test('state texts', () => {
    assert.equal(s.linkStateText({ state: 'badUrl' }), 'The gateway URL isn’t valid (http://…)');
    assert.equal(s.linkStateText({ state: 'failed', detail: 'exit 3' }), 'exit 3');
    assert.deepEqual(['connected', 'needsQr', 'off', 'failed'].map((state) => s.linkStateColour({ state })), ['#22C55E', '#F5B83D', '#6B7079', '#F4505E']);
    assert.equal(s.sendErrorText({ code: 'tooLong' }), 'Too long for one message (4,096 characters at most).');
    assert.equal(s.sendErrorText({ code: 'needsQr' }), 'Scan the QR code in Settings');
    assert.equal(s.sendErrorText({ code: 'refused', detail: 'no' }), 'no');
    assert.equal(s.installStepText({ step: 'downloading', megabytes: 12 }), 'Downloading (12 MB)…');
    assert.equal(s.installBusy({ step: 'verifying' }), true);
    assert.equal(s.installFailureText({ step: 'failed', reason: 'other' }), "The download didn't go through. Check your connection and try again.");
    assert.equal(s.installFailureText({ step: 'checking' }), '');
    assert.equal(s.webhookStateText({ state: 'portBusy', port: 47823 }), 'Port 47823 is taken: pick another one. Checking every 20 s meanwhile.');
    assert.equal(s.testResultText({ result: 'connected', who: '+49 170' }), 'Connected as +49 170.');
    assert.equal(s.testResultText({ result: 'badUrl' }), 'The gateway URL isn’t valid (http://…)');
    assert.equal(s.testResultText({ result: 'refused', detail: 'HTTP 403' }), 'HTTP 403');
    assert.equal(s.replyKey({ key: 'Enter', isComposing: true }), null);
    assert.equal(s.replyKey({ key: 'Enter', shiftKey: true }), 'newline');
    assert.equal(s.canSend('  ', false), false);
    assert.equal(s.gatewayConfigured({ prefs: { gateway: 'gowa' }, installed: false, url: '', link: { state: 'off' } }), false);
    assert.equal(s.gatewayConfigured({ prefs: { gateway: 'gowa' }, installed: false, url: '', link: { state: 'needsQr' } }), true);
    assert.equal(s.gatewayConfigured({ prefs: { gateway: 'gowa' }, installed: true, url: '', link: { state: 'off' } }), true);
    assert.equal(s.gatewayConfigured({ prefs: { gateway: 'openwa' } }), true);
  });
});
