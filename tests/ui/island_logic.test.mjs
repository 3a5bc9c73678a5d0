// The island's pure session, card and diff rules, as tables.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  agentLook,
  finalLine,
  isLongRunning,
  isSandboxFolder,
  isVideoRender,
  phoneMessage,
  pillOf,
  sessionName,
  stringHash,
  toolStep,
} from '../../ui/island/sessions.js';
import { cardSize, cardTimeoutMs, commandText, questionCardHeight, questionsOf } from '../../ui/island/cards.js';
import { baseName, diffForTool, diffStep, diffTexts, isDiffStep, newFileDiff, parseDiffStep, splitLines } from '../../ui/island/diffs.js';

const numbered = (n, change = {}) => Array.from({ length: n }, (_, i) => change[i + 1] ?? `line ${i + 1}`).join('\n') + '\n';

describe('final line of a finished turn', () => {
  const cases = [
    ['waiting-on-you line in bold', 'Feito.\n\n**Falta você:** revisar o PR', 'Falta você: revisar o PR'],
    ['bullet, quote and em dash', 'x\n> • falta voce — aprovar o deploy', 'Falta você: aprovar o deploy'],
    ['numbered mark, upper case, full-width colon', 'a\n2. FALTA VOCÊ：testar', 'Falta você: testar'],
    ['pause sign and underscores', '⏸️ _Falta você_: olhar o log_', 'Falta você: olhar o log'],
    ['inside a code fence it does not count', 'Resumo curto.\n\n```\nFalta você: nada\n```', 'Resumo curto.'],
    [
      'only the last six lines are searched',
      'Falta você: velho\n1\n2\n3\n4\n5\n6',
      'Falta você: velho 1 2 3 4 5 6',
    ],
    ['summary: first block, markdown stripped', '## **Done**\n- fixed `parse()`\n1.  added tests\n\nSecond block', 'Done fixed parse() added tests'],
    ['summary: a rule line ends the block', 'First part\n---\nSecond', 'First part'],
    ['summary: a table line ends the block', '\n\n| a | b |\nAfter', 'After'],
    ['empty text', '', ''],
  ];
  for (const [name, text, expected] of cases) {
    test(name, () => assert.equal(finalLine(text), expected));
  }

  test('a long waiting line is cut to 239 characters and an ellipsis; the summary to 200', () => {
    const long = 'x'.repeat(300);
    assert.equal(finalLine(`Falta você: ${long}`), `Falta você: ${'x'.repeat(239)}…`);
    assert.equal(finalLine(long), 'x'.repeat(200));
  });

  test('six lines back from the end still counts, fences skipped first', () => {
    const text = ['Falta você: revisar', '```', 'a', 'b', 'c', 'd', 'e', 'f', '```', '1', '2', '3', '4', '5'].join('\n');
    assert.equal(finalLine(text), 'Falta você: revisar');
  });
});

describe('pill of an event', () => {
  const cases = [
    [{ bravik_agent: 'codex' }, 'agent_codex', true],
    [{ bravik_agent: 'claude' }, 'integration_claude', false],
    [{ bravik_agent: 'Codex' }, 'integration_claude', false],
    [{ bravik_agent: 'a'.repeat(25) }, 'integration_claude', false],
    [{ bravik_agent: 'a'.repeat(24) }, `agent_${'a'.repeat(24)}`, true],
    [{ term_editor: 'cursor' }, 'agent_cursor', false],
    [{ bravik_agent: 'gemini', term_editor: 'cursor' }, 'agent_gemini', true],
    [{}, 'integration_claude', false],
  ];
  for (const [event, pillId, external] of cases) {
    test(JSON.stringify(event), () => {
      const pill = pillOf(event);
      assert.equal(pill.pillId, pillId);
      assert.equal(pill.external, external);
    });
  }

  test('names and colours: the table, else the value with a hashed colour', () => {
    assert.deepEqual(agentLook('gemini'), { name: 'Gemini CLI', colour: '#8AB4F8' });
    assert.equal(stringHash('ab'), 97 * 31 + 98);
    assert.equal(stringHash('x'.repeat(20)) | 0, stringHash('x'.repeat(20)));
    const colours = ['#22C55E', '#EAB308', '#60A5FA', '#E879F9'];
    assert.equal(agentLook('zed').colour, colours[Math.abs(stringHash('zed')) % 4]);
    assert.equal(agentLook('zed').name, 'zed');
  });

  test('session names', () => {
    assert.equal(sessionName('C:\\work\\nubix\\'), 'nubix');
    assert.equal(sessionName('/home/u/proj//'), 'proj');
    assert.equal(sessionName(''), 'Session');
  });
});

describe('step texts and patterns', () => {
  test('tool steps', () => {
    assert.equal(toolStep('Bash', { command: 'npm test -- --grep something-quite-long-here' }), 'Runs · npm test -- --grep something-quite-long-');
    assert.equal(toolStep('Read', { file_path: 'C:\\src\\main.cpp' }), 'Reads · main.cpp');
    assert.equal(toolStep('view_file', { path: '/a/b.txt', file_path: '/c/d.txt' }), 'Reads · b.txt');
    assert.equal(toolStep('WebSearch', { query: 'lcs' }), 'Searches the web · lcs');
    assert.equal(toolStep('mcp:ask_question', { questions: [{ question: '  Which one?  ' }] }), 'Needs input · Which one?');
    assert.equal(toolStep('FancyTool', {}), 'FancyTool');
    assert.equal(toolStep('TodoWrite', null), 'Tasks');
  });

  test('long-running commands', () => {
    for (const yes of ['npm run dev', 'pnpm dev', 'yarn start', 'bun run preview', 'vite', 'npx vite --port 3000', 'next dev', 'nodemon x.js', 'ngrok http 80', 'tsc --watch', 'live-server'])
      assert.ok(isLongRunning(yes), yes);
    for (const no of ['npm test', 'vite build', 'npm run build', 'next build', 'cargo watcher', 'make'])
      assert.ok(!isLongRunning(no), no);
  });

  test('video renders, phone messages, sandbox folders', () => {
    assert.ok(isVideoRender('npx hyperframes@1.2 render out'));
    assert.ok(isVideoRender('HyperFrames.cmd  Render'));
    assert.ok(!isVideoRender('hyperframes preview'));
    const prompt = '<task-notification>x Mensagem enviada agora pelo iPhone (app Nubix):  oi, tudo bem? (Comece a resposta com y)';
    assert.equal(phoneMessage(prompt), 'oi, tudo bem?');
    assert.equal(phoneMessage('<task-notification>Mensagem enviada agora pelo iPhone (app Bravik): a</system-reminder>b'), 'a');
    assert.equal(phoneMessage('Mensagem enviada agora pelo iPhone (app Nubix): a'), null);
    assert.ok(isSandboxFolder('/home/u/Tesselwick-Sandbox/p'));
    assert.ok(!isSandboxFolder('/home/u/tesselwick/sandbox'));
  });
});

describe('cards', () => {
  test('command text: the first non-blank input, whole and trimmed', () => {
    assert.equal(commandText('Bash', { command: '  ls -la  ', file_path: '/x' }), 'Bash · ls -la');
    assert.equal(commandText('WebFetch', { command: ' ', url: 'https://a' }), 'WebFetch · https://a');
    assert.equal(commandText('', {}), 'Tool');
    assert.equal(commandText('Glob', { pattern: '**/*.js' }), 'Glob · **/*.js');
  });

  test('card time-out: the native wait clamped plus 2 s', () => {
    assert.deepEqual([578, 30, undefined, 200, 9999, 'x'].map(cardTimeoutMs), [580000, 110000, 110000, 202000, 580000, 110000]);
  });

  test('questions: all entries must be askable, else an approval card', () => {
    const ok = { question: 'Pick?', options: [{ label: 'A', description: 3 }, { label: 'B', preview: '  ' }], multiSelect: 'yes' };
    const event = (questions, extra = {}) => ({ tool_name: 'AskUserQuestion', tool_input: { questions }, ...extra });
    assert.deepEqual(questionsOf(event([ok]), false), [
      { question: 'Pick?', options: [{ label: 'A', description: '' }, { label: 'B', description: '' }], multiSelect: false },
    ]);
    assert.equal(questionsOf(event([ok, { question: 'One?', options: [{ label: 'only' }] }]), false), null);
    assert.equal(questionsOf(event([{ ...ok, question: 'Cut by the hook…' }]), false), null);
    assert.equal(questionsOf(event([ok]), true), null);
    assert.equal(questionsOf({ tool_name: 'Bash', tool_input: { questions: [ok] } }, false), null);
    assert.equal(questionsOf(event('not a list'), false), null);
  });

  test('question card heights', () => {
    const buttons = [{ question: 'Q?', options: [{ label: 'a', description: '' }, { label: 'b', description: '' }] }];
    assert.equal(questionCardHeight(buttons), 200);
    assert.equal(questionCardHeight(buttons, { upright: true }), 262);
    // Descriptions: head 76+24+19+28+21 = 168 (24 px keep the lines off the edges); two options of one label line and one description line.
    const described = [{ question: 'Q?', options: [{ label: 'a', description: 'd' }, { label: 'b', description: 'e' }] }];
    assert.equal(questionCardHeight(described), 168 + 2 * (22 + 18 + 17));
    // Previews: the body is the larger of the options and the tallest preview.
    const preview = Array.from({ length: 12 }, (_, i) => `line ${i}`).join('\n');
    const previewed = [{ question: 'Q?', options: [{ label: 'a', description: '', preview }, { label: 'b', description: '' }] }];
    assert.equal(questionCardHeight(previewed), 168 + 12 * 16 + 18);
    assert.equal(questionCardHeight(previewed, { upright: true }), Math.max(262, 168 + 80 + 8 + 130));
    assert.equal(questionCardHeight(previewed, { availableHeight: 300 }), 284);
    assert.equal(questionCardHeight(previewed, { availableHeight: 100 }), 200);
    const huge = [{ question: 'Q'.repeat(900), options: Array.from({ length: 9 }, (_, i) => ({ label: `o${i}`, description: 'd'.repeat(500) })) }];
    assert.equal(questionCardHeight(huge), 520);
    assert.deepEqual(cardSize({ requestId: '1' }, { upright: true }), { width: 320, height: 192 });
    assert.equal(cardSize({ questions: previewed }).width, 700);
    assert.equal(cardSize({ questions: previewed }, { upright: true }).width, 440);
  });
});

describe('edit diffs', () => {
  test('one line changed in 100 gives one hunk of 8 lines from 47/47 and its step', () => {
    const diff = diffForTool('Edit', { file_path: '/src/app/main.js', old_string: numbered(100), new_string: numbered(100, { 50: 'changed' }) });
    assert.equal(diff.added, 1);
    assert.equal(diff.removed, 1);
    assert.equal(diff.hunks.length, 1);
    const [hunk] = diff.hunks;
    assert.equal(hunk.lines.length, 8);
    assert.equal(hunk.origStart, 47);
    assert.equal(hunk.newStart, 47);
    assert.deepEqual(
      hunk.lines.map((l) => [l.kind, l.origLine, l.newLine]),
      [
        ['context', 47, 47],
        ['context', 48, 48],
        ['context', 49, 49],
        ['removed', 50, -1],
        ['added', -1, 50],
        ['context', 51, 51],
        ['context', 52, 52],
        ['context', 53, 53],
      ],
    );
    assert.equal(hunk.lines[4].text, 'changed');
    const step = diffStep(diff.path, diff.added, diff.removed, 7);
    assert.equal(step, '\uE001main.js\t1:1:7');
    assert.deepEqual(parseDiffStep(step), { name: 'main.js', added: 1, removed: 1, id: 7 });
  });

  test('changes 5 lines apart merge; 8 apart split', () => {
    const merged = diffTexts(numbered(40), numbered(40, { 10: 'x', 15: 'y' }));
    assert.equal(merged.hunks.length, 1);
    assert.equal(merged.hunks[0].lines.length, 3 + 2 + 4 + 2 + 3);
    const split = diffTexts(numbered(40), numbered(40, { 10: 'x', 18: 'y' }));
    assert.equal(split.hunks.length, 2);
    assert.deepEqual(split.hunks.map((h) => [h.origStart, h.newStart]), [[7, 7], [15, 15]]);
  });

  test('insertions, deletions and the side without lines', () => {
    const inserted = diffTexts('a\nb\n', 'a\nnew\nb\n');
    assert.deepEqual(inserted.hunks[0].lines.map((l) => l.kind), ['context', 'added', 'context']);
    const fromNothing = diffTexts('', 'x\ny');
    assert.deepEqual([fromNothing.added, fromNothing.removed, fromNothing.hunks[0].origStart, fromNothing.hunks[0].newStart], [2, 0, 1, 1]);
    assert.deepEqual(splitLines('a\r\nb\r\n'), ['a', 'b']);
    assert.deepEqual(splitLines(''), []);
  });

  test('150 KB + 100 KB is a rough diff marked too large', () => {
    const old = Array.from({ length: 3000 }, (_, i) => `old line ${i} ${'o'.repeat(40)}`).join('\n');
    const fresh = Array.from({ length: 2000 }, (_, i) => (i % 2 ? `old line ${i} ${'o'.repeat(40)}` : `new line ${i} ${'n'.repeat(40)}`)).join('\n');
    assert.ok(old.length >= 150_000 && fresh.length >= 100_000);
    const diff = diffForTool('Edit', { file_path: 'big.txt', old_string: old, new_string: fresh });
    assert.equal(diff.tooLarge, true);
    assert.deepEqual(diff.hunks, []);
    assert.equal(diff.added, 1000);
    assert.equal(diff.removed, 2000);
  });

  test('the line-count and product limits also give the rough diff', () => {
    assert.equal(diffTexts(numbered(2001), numbered(2000)).tooLarge, true);
    assert.equal(diffTexts(numbered(1001), numbered(1000)).tooLarge, true); // 1,001,000 cells
    assert.equal(diffTexts(numbered(1000), numbered(1000, { 1: 'x' })).tooLarge, false);
  });

  test('which tools give a diff', () => {
    assert.equal(diffForTool('Write', { file_path: 'a', content: '' }), null);
    assert.equal(diffForTool('Edit', { file_path: 'a', old_string: 'same', new_string: 'same' }), null);
    assert.equal(diffForTool('Edit', { file_path: 'a', old_string: '', new_string: '' }), null);
    assert.equal(diffForTool('Edit', { old_string: 'a', new_string: 'b' }), null);
    assert.equal(diffForTool('Read', { file_path: 'a', content: 'x' }), null);
    const written = diffForTool('Write', { file_path: 'C:\\p\\new.md', content: '# T\r\nbody\n' });
    assert.deepEqual([written.added, written.isNewFile, written.hunks[0].origStart, written.hunks[0].newStart], [2, true, 0, 1]);
    const multi = diffForTool('MultiEdit', {
      file_path: 'm.js',
      edits: [{ old_string: 'a', new_string: 'b' }, { old_string: 1 }, { old_string: 'c\nd', new_string: 'c' }],
    });
    assert.deepEqual([multi.added, multi.removed, multi.hunks.length], [1, 2, 2]);
    assert.equal(diffForTool('MultiEdit', { file_path: 'm.js', edits: [] }), null);
  });

  test('new-file limits', () => {
    const big = newFileDiff('y'.repeat(100) + '\n'.repeat(1) + 'z'.repeat(204_800));
    assert.deepEqual([big.added, big.tooLarge, big.hunks.length], [2, true, 0]);
    const long = newFileDiff('l\n'.repeat(4001));
    assert.deepEqual([long.added, long.tooLarge], [4001, true]);
  });

  test('diff steps and base names', () => {
    assert.ok(isDiffStep('\uE001a.js\t-1:0:3'));
    for (const no of ['a.js\t1:1:1', '\uE001a.js 1:1:1', '\uE001a.js\t1:1', '\uE001a.js\t1:1:1:1', '\uE001a.js\t1:x:1']) assert.ok(!isDiffStep(no), no);
    assert.equal(baseName('C:\\a\\b\\'), 'b');
    assert.equal(baseName('x'), 'x');
  });
});
