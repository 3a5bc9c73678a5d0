// Checks the pages' string catalogues against the texts the page scripts translate:
// every literal given to t, tPlural (its plural key), liveText and markText needs an entry in
// each of the eleven catalogues, and every translation keeps the key's placeholders.
// Usage: node catalogue-check.mjs [ui folder]  (exit 1 and one line per problem when something is off)

import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

export const targetLanguages = ['zh-Hans', 'hi', 'es', 'ar', 'fr', 'bn', 'pt-BR', 'ru', 'id', 'de', 'tr'];

const CALL = /(?<![\w$.])(tPlural|liveText|markText|t)\s*\(/g;

function skipSpace(src, i) {
  for (;;) {
    while (i < src.length && /\s/.test(src[i])) i += 1;
    if (src.startsWith('//', i)) i = src.indexOf('\n', i) < 0 ? src.length : src.indexOf('\n', i);
    else if (src.startsWith('/*', i)) i = src.indexOf('*/', i) + 2;
    else return i;
  }
}

const SIMPLE_ESCAPES = { n: '\n', t: '\t', r: '\r', b: '\b', f: '\f', v: '\v', 0: '\0' };

/** Reads a string literal at src[i]; returns {text, end} or null when there is none. */
function readLiteral(src, i) {
  const quote = src[i];
  if (quote !== "'" && quote !== '"' && quote !== '`') return null;
  let text = '';
  let j = i + 1;
  while (j < src.length && src[j] !== quote) {
    if (quote === '`' && src.startsWith('${', j)) return null;
    if (src[j] === '\\') {
      const c = src[j + 1];
      if (c === 'u' && src[j + 2] === '{') {
        const close = src.indexOf('}', j);
        text += String.fromCodePoint(parseInt(src.slice(j + 3, close), 16));
        j = close + 1;
      } else if (c === 'u') {
        text += String.fromCharCode(parseInt(src.slice(j + 2, j + 6), 16));
        j += 6;
      } else if (c === 'x') {
        text += String.fromCharCode(parseInt(src.slice(j + 2, j + 4), 16));
        j += 4;
      } else if (c === '\n') {
        j += 2;
      } else {
        text += SIMPLE_ESCAPES[c] ?? c;
        j += 2;
      }
    } else {
      text += src[j];
      j += 1;
    }
  }
  return { text, end: j + 1 };
}

const lineOf = (src, index) => src.slice(0, index).split('\n').length;

/** The texts a script hands to the translation functions: [{fn, text, line}] and problems. */
export function extractTexts(src, file = '<source>') {
  const texts = [];
  const problems = [];
  for (const match of src.matchAll(CALL)) {
    const fn = match[1];
    let i = skipSpace(src, match.index + match[0].length);
    let literal = readLiteral(src, i);
    if (fn === 'tPlural') {
      if (!literal) continue;
      i = skipSpace(src, literal.end);
      if (src[i] !== ',') continue;
      literal = readLiteral(src, skipSpace(src, i + 1));
      if (!literal) continue;
    }
    if (!literal) continue; // a variable: its texts are marked where they are written
    const after = skipSpace(src, literal.end);
    const line = lineOf(src, match.index);
    if (src[after] !== ',' && src[after] !== ')') {
      problems.push(`${file}:${line}: ${fn} is given a text built from pieces; give it one whole literal`);
      continue;
    }
    texts.push({ fn, text: literal.text, line, file });
  }
  return { texts, problems };
}

export const placeholders = (text) => [...new Set(text.match(/\{[^{}]+\}/g) ?? [])].sort();
const sameSet = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

async function scripts(dir, base = dir) {
  const found = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (path.relative(base, full) === 'i18n' || entry.name === 'node_modules') continue;
      found.push(...(await scripts(full, base)));
    } else if (/\.m?js$/.test(entry.name)) {
      found.push(full);
    }
  }
  return found.sort();
}

async function loadChunk(uiDir, code) {
  const file = path.join(uiDir, 'i18n', `${code}.js`);
  const module = await import(`${pathToFileURL(file).href}?check=${Date.now()}`);
  return module.default;
}

function checkTranslation(key, code, value, problems) {
  const want = placeholders(key);
  if (typeof value === 'string') {
    if (value.trim() === '') problems.push(`${code}: empty translation for ${JSON.stringify(key)}`);
    else if (!sameSet(placeholders(value), want)) {
      problems.push(`${code}: placeholders of ${JSON.stringify(key)} are ${want.join(' ') || 'none'}, the translation has ${placeholders(value).join(' ') || 'none'}`);
    }
    return;
  }
  if (!value || typeof value !== 'object') {
    problems.push(`${code}: ${JSON.stringify(key)} is neither a text nor a plural record`);
    return;
  }
  const categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
  const have = Object.keys(value);
  if (!sameSet([...have].sort(), [...categories].sort())) {
    problems.push(`${code}: plural record of ${JSON.stringify(key)} has ${have.join(',')}, the language uses ${categories.join(',')}`);
  }
  for (const [category, form] of Object.entries(value)) {
    const got = placeholders(String(form));
    // A form for exactly one number (Arabic zero, one, two) may spell the number out.
    const exactNumber = code === 'ar' && ['zero', 'one', 'two'].includes(category);
    const ok = exactNumber ? got.every((p) => want.includes(p)) : sameSet(got, want);
    if (typeof form !== 'string' || form.trim() === '' || !ok) {
      problems.push(`${code}: the "${category}" form of ${JSON.stringify(key)} does not keep the placeholders ${want.join(' ')}`);
    }
  }
}

/** Every problem found, one line each; an empty list means the catalogues cover the pages. */
export async function checkCatalogues(uiDir) {
  const problems = [];
  const used = new Map();
  for (const file of await scripts(uiDir)) {
    const rel = path.relative(uiDir, file);
    const found = extractTexts(await readFile(file, 'utf8'), rel);
    problems.push(...found.problems);
    for (const entry of found.texts) if (!used.has(entry.text)) used.set(entry.text, entry);
  }

  const chunks = {};
  for (const code of ['en', ...targetLanguages]) {
    try {
      chunks[code] = await loadChunk(uiDir, code);
    } catch (error) {
      problems.push(`${code}: catalogue does not load: ${error.message}`);
      chunks[code] = {};
    }
  }

  for (const [key, entry] of used) {
    for (const code of targetLanguages) {
      if (chunks[code][key]?.[code] === undefined) {
        problems.push(`${entry.file}:${entry.line}: ${JSON.stringify(key)} has no ${code} translation`);
      }
    }
  }

  const reference = Object.keys(chunks['zh-Hans']).sort();
  for (const code of targetLanguages) {
    const chunk = chunks[code];
    for (const [key, entries] of Object.entries(chunk)) {
      const others = Object.keys(entries).filter((c) => c !== code);
      if (others.length) problems.push(`${code}: ${JSON.stringify(key)} carries entries of ${others.join(',')}`);
      if (entries[code] === undefined) problems.push(`${code}: ${JSON.stringify(key)} has no entry of its own`);
      else checkTranslation(key, code, entries[code], problems);
    }
    const keys = Object.keys(chunk).sort();
    for (const key of reference) if (!keys.includes(key)) problems.push(`${code}: lacks ${JSON.stringify(key)}`);
    for (const key of keys) if (!reference.includes(key)) problems.push(`zh-Hans: lacks ${JSON.stringify(key)}`);
  }
  for (const [key, entries] of Object.entries(chunks.en)) {
    if (!entries?.en || typeof entries.en !== 'object') problems.push(`en: ${JSON.stringify(key)} should be a plural record`);
    else checkTranslation(key, 'en', entries.en, problems);
  }
  return problems;
}

/** The texts the pages translate, in first-use order (to write new catalogue entries from). */
export async function usedTexts(uiDir) {
  const list = new Map();
  for (const file of await scripts(uiDir)) {
    for (const entry of extractTexts(await readFile(file, 'utf8'), path.relative(uiDir, file)).texts) {
      if (!list.has(entry.text)) list.set(entry.text, entry);
    }
  }
  return [...list.values()];
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const uiDir = path.resolve(process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), '../../../ui'));
  const problems = await checkCatalogues(uiDir);
  for (const line of problems) console.error(line);
  if (problems.length) {
    console.error(`${problems.length} catalogue problem(s)`);
    process.exit(1);
  }
  console.log('catalogues cover every translated text');
}
