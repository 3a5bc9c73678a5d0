// load.js without a DOM: language choice, catalogue loading, t / tPlural, dictation keys, formats.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import * as load from '../../ui/load.js';

const {
  pickLanguage, t, tPlural, setLanguage, loadAndSetLanguage, ensureLanguage, currentLanguage, onLanguageChange,
  setChunkLoader, resetTranslations,
} = load;

afterEach(() => resetTranslations());

describe('pickLanguage', () => {
  const cases = [
    ['', ['pt_PT'], 'pt-BR'],
    ['', ['zh-TW', 'fr-CA'], 'fr'],
    ['', ['zh-CN'], 'zh-Hans'],
    ['', ['zh-Hant-TW'], 'en'],
    ['', ['zh-HK', 'zh-mo', 'zh_hant'], 'en'],
    ['', ['zh'], 'zh-Hans'],
    ['de', ['fr-FR', 'ar'], 'de'],
    ['pt-BR', [], 'pt-BR'],
    ['klingon', [], 'en'],
    ['DE', ['tr-TR'], 'tr'],
    ['', ['sw-KE', 'AR-EG'], 'ar'],
    ['', ['bn_IN', 'en'], 'bn'],
    ['', ['', '-x', 'id'], 'id'],
    [undefined, undefined, 'en'],
  ];
  for (const [setting, system, want] of cases) {
    test(`${JSON.stringify(setting)} with ${JSON.stringify(system)} gives ${want}`, () => {
      assert.equal(pickLanguage(setting, system), want);
    });
  }
});

describe('translation', () => {
  test('English is the key itself with its placeholders filled; unknown placeholders stay', () => {
    assert.equal(t('Connected as {number}.', { number: '+49 1' }), 'Connected as +49 1.');
    assert.equal(t('Port {port} is taken', {}), 'Port {port} is taken');
  });

  test('a loaded language translates, fills placeholders, and falls back to English when there is no entry', async () => {
    assert.equal(await loadAndSetLanguage('de'), true);
    assert.equal(currentLanguage(), 'de');
    assert.equal(t('Connected as {number}.', { number: '42' }), 'Verbunden als 42.');
    assert.equal(t('Left {0}', { 0: t('Ctrl') }), 'Strg links');
    assert.equal(t('A text nobody wrote down'), 'A text nobody wrote down');
  });

  test('plural records pick the language\'s own category', async () => {
    await loadAndSetLanguage('ru');
    const forms = [1, 2, 5, 21, 0].map((n) => tPlural('{count} model', '{count} models', n));
    assert.deepEqual(forms, ['1 модель', '2 модели', '5 моделей', '21 модель', '0 моделей']);
    assert.equal(t('{count} accounts', { count: 3 }), '3 аккаунта');
    await loadAndSetLanguage('ar');
    assert.deepEqual([0, 1, 2, 3, 11, 100].map((n) => tPlural('{count} model', '{count} models', n)), [
      'لا توجد نماذج', 'نموذج واحد', 'نموذجان', '3 نماذج', '11 نموذجًا', '100 نموذج',
    ]);
  });

  test('in English the English plural record is used for its key, singular or plural key for the others', async () => {
    await ensureLanguage('en');
    assert.equal(tPlural('✓ Connected · {count} model', '✓ Connected · {count} models', 1), '✓ Connected · 1 model');
    assert.equal(tPlural('✓ Connected · {count} model', '✓ Connected · {count} models', 4), '✓ Connected · 4 models');
    assert.equal(tPlural('{count} repo', '{count} repos', 1), '1 repo');
    assert.equal(tPlural('{count} repo', '{count} repos', 0), '0 repos');
  });

  test('a language without a plural entry uses the English record, else singular or plural key', async () => {
    setChunkLoader(async (code) => (code === 'en' ? { 'X {count}s': { en: { one: 'one X', other: '{count} Xs' } } } : { Hello: { fr: 'Bonjour' } }));
    await loadAndSetLanguage('fr');
    assert.equal(tPlural('X {count}', 'X {count}s', 1), 'one X');
    assert.equal(tPlural('Y {count}', 'Y {count}s', 1), 'Y 1');
    assert.equal(tPlural('Y {count}', 'Y {count}s', 2), 'Y 2s');
    assert.equal(t('Hello'), 'Bonjour');
  });
});

describe('switching languages', () => {
  function controlledLoader() {
    const pending = new Map();
    const requests = [];
    setChunkLoader((code) => {
      requests.push(code);
      return new Promise((resolve, reject) => pending.set(code, { resolve, reject }));
    });
    const settle = async (code, record = {}) => {
      pending.get(code).resolve(record);
      await new Promise((r) => setTimeout(r, 0));
    };
    const fail = async (code) => {
      pending.get(code).reject(new Error('offline'));
      await new Promise((r) => setTimeout(r, 0));
    };
    return { requests, settle, fail };
  }

  test('setting a language twice while its chunk loads loads it once and applies it once', async () => {
    const loader = controlledLoader();
    const changes = [];
    const off = onLanguageChange((code) => changes.push(code));
    assert.equal(setLanguage('fr'), false);
    assert.equal(setLanguage('fr'), false);
    assert.deepEqual(loader.requests, ['en', 'fr']);
    await loader.settle('en');
    await loader.settle('fr');
    assert.deepEqual(changes, ['fr']);
    assert.equal(currentLanguage(), 'fr');
    assert.equal(setLanguage('fr'), false, 'already current');
    off();
  });

  test('another language set meanwhile cancels the first', async () => {
    const loader = controlledLoader();
    const changes = [];
    const off = onLanguageChange((code) => changes.push(code));
    setLanguage('fr');
    setLanguage('de');
    await loader.settle('en');
    await loader.settle('fr');
    assert.deepEqual(changes, []);
    await loader.settle('de');
    assert.deepEqual(changes, ['de']);
    off();
  });

  test('an unknown code is refused; a failed chunk leaves the language and is tried again later', async () => {
    assert.equal(setLanguage('xx'), false);
    const loader = controlledLoader();
    const result = loadAndSetLanguage('tr');
    await loader.settle('en');
    await loader.fail('tr');
    assert.equal(await result, false);
    assert.equal(currentLanguage(), 'en');
    const again = loadAndSetLanguage('tr');
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(loader.requests, ['en', 'tr', 'tr']);
    await loader.settle('tr', { Hello: { tr: 'Merhaba' } });
    assert.equal(await again, true);
    assert.equal(t('Hello'), 'Merhaba');
  });
});

describe('dictation keys', () => {
  const { dictationComboProblem, dictationComboId, dictationComboName, dictationKeyCode, dictationKeyId, parseDictationComboId } = load;
  const ALONE = 'Alone, this key is part of everyday shortcuts: hold it with another one.';
  const TYPES = 'This key types text or already has a job: pick F1 to F24, Pause, Insert, or Ctrl, Alt, Shift and Win.';
  const cases = [
    [[163], null],
    [[162], ALONE],
    [[160], ALONE],
    [[164], ALONE],
    [[91], ALONE],
    [[92], ALONE],
    [[161], null],
    [[165], null],
    [[124, 19], null],
    [[162, 160], null],
    [[65], TYPES],
    [[162, 32], TYPES],
    [[162, 160, 164, 112], 'Up to 3 keys together.'],
  ];
  for (const [keys, want] of cases) {
    test(`${keys.join('+')}: ${want ?? 'accepted'}`, () => assert.equal(dictationComboProblem(keys), want));
  }

  test('combinations are stored as vk: codes and named by their keys', () => {
    assert.equal(dictationComboId([124, 19]), 'vk:124+19');
    assert.deepEqual(parseDictationComboId('vk:124+19'), [124, 19]);
    assert.equal(parseDictationComboId('right_ctrl'), null);
    assert.equal(dictationComboName([163, 124, 19]), 'Right Ctrl + F13 + Pause');
    assert.equal(dictationComboName([160, 91, 145, 45, 93, 200]), 'Left Shift + Win + Scroll Lock + Insert + Menu + #200');
    assert.equal(dictationKeyCode({ code: 'ControlRight', keyCode: 17 }), 163);
    assert.equal(dictationKeyCode({ code: 'F13', keyCode: 124 }), 124);
    assert.equal(dictationKeyCode({ code: 'KeyA', keyCode: 65 }), 65);
    assert.equal(dictationKeyId({ key: 'right_ctrl', customKeys: [] }), 'right_ctrl');
    assert.equal(dictationKeyId({ key: 'right_ctrl', customKeys: [163, 124] }), 'vk:163+124');
  });

  test('key names are translated with the language', async () => {
    await loadAndSetLanguage('fr');
    assert.equal(dictationComboName([160, 163]), 'Maj gauche + Ctrl droite');
  });
});

describe('small formats', () => {
  test('durations, palette colours and short dates', async () => {
    const { formatDuration, paletteColour, weekdayShort, monthDay } = load;
    assert.deepEqual([0, 5, 65, 3599, 3600, 3725, -3, 'x'].map(formatDuration), ['0:00', '0:05', '1:05', '59:59', '1:00:00', '1:02:05', '0:00', '0:00']);
    assert.deepEqual([0, 5, 6, 13, -2].map(paletteColour), ['#3B9EFF', '#22D3EE', '#3B9EFF', '#34D399', '#3B9EFF']);
    assert.deepEqual([weekdayShort(0), weekdayShort(6), monthDay(0, 5), monthDay(11, 31)], ['Sun', 'Sat', 'Jan 5', 'Dec 31']);
    await loadAndSetLanguage('de');
    assert.equal(weekdayShort(1), 'Mo');
    assert.equal(monthDay(2, 9), '9. März');
  });
});
