// The catalogue check against the real catalogues and against planted faults.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { cp, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { checkCatalogues, extractTexts } from './support/catalogue-check.mjs';
import { uiDir } from './support/browser.mjs';

async function withCopy(plant) {
  const dir = await mkdtemp(path.join(tmpdir(), 'nubix-ui-'));
  try {
    await cp(uiDir, dir, { recursive: true });
    await plant(dir);
    return await checkCatalogues(dir);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

describe('catalogue check', () => {
  test('the catalogues cover every text the pages translate', async () => {
    assert.deepEqual(await checkCatalogues(uiDir), []);
  });

  test('a planted untranslated text fails, once per language', async () => {
    const problems = await withCopy((dir) =>
      writeFile(path.join(dir, 'planted.js'), "import { t } from './load.js';\nexport const x = () => t('A planted text nobody translated');\n"),
    );
    assert.equal(problems.length, 11, problems.join('\n'));
    assert.ok(problems.every((p) => p.startsWith('planted.js:2: "A planted text nobody translated" has no ')));
    assert.ok(problems.some((p) => p.endsWith('has no ar translation')));
  });

  test('a lost placeholder, a wrong plural category and a missing key in one language fail', async () => {
    const problems = await withCopy(async (dir) => {
      const de = path.join(dir, 'i18n', 'de.js');
      let src = await readFile(de, 'utf8');
      src = src.replace('"Verbunden als {number}."', '"Verbunden als {nummer}."');
      src = src.replace('"one": "{count} Modell"', '"few": "{count} Modell"');
      src = src.replace(/^ {2}"Crown".*\n/m, '');
      await writeFile(de, src);
    });
    assert.ok(problems.some((p) => p.startsWith('de: placeholders of "Connected as {number}."')), problems.join('\n'));
    assert.ok(problems.some((p) => p.startsWith('de: plural record of "{count} models" has few,other')), problems.join('\n'));
    assert.ok(problems.some((p) => p === 'de: lacks "Crown"'), problems.join('\n'));
    assert.ok(problems.some((p) => p.includes('"Crown" has no de translation')), problems.join('\n'));
  });
});

describe('text extraction', () => {
  test('literals given to t, tPlural (its plural key), liveText and markText', () => {
    const src = [
      "t('One')",
      't("Two {n}", { n })',
      'tPlural(`{count} file`, "{count} files", n)',
      "liveText('It\\'s three')",
      'markText(`Four`)',
      'x.t("not ours")',
      'format("not ours")',
      't(variable)',
      "t('Five' + suffix)",
      't(`Six ${n}`)',
    ].join('\n');
    const { texts, problems } = extractTexts(src, 'x.js');
    assert.deepEqual(texts.map((e) => e.text), ['One', 'Two {n}', '{count} files', "It's three", 'Four']);
    assert.deepEqual(problems, ['x.js:9: t is given a text built from pieces; give it one whole literal']);
  });
});
