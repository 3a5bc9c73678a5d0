// The island page's script as the program serves it: ui/island/main.js and every module it imports,
// in one file. The page then takes one request for its script instead of one per module (62), which
// the web view answers one after another while the island's first frame waits on them. The string
// catalogues stay separate files, loaded on demand at their own paths.
//
//   node tools/bundle/bundle-island.mjs <ui folder> <out file>
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const [uiDir, outFile] = process.argv.slice(2);
if (!uiDir || !outFile) {
  console.error('usage: bundle-island.mjs <ui folder> <out file>');
  process.exit(2);
}
const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { build } = createRequire(path.join(sourceDir, 'package.json'))('esbuild');

// The catalogues are imported by load.js relative to itself (ui/i18n/); the bundle is served from
// /island/, so there the import names their served path instead, and stays an import.
const CATALOGUE_IMPORT = 'import(`./i18n/${code}.js`)';
const catalogueImports = {
  name: 'catalogues',
  setup(b) {
    b.onLoad({ filter: /[\\/]ui[\\/]load\.js$/ }, async (args) => {
      const text = await readFile(args.path, 'utf8');
      if (!text.includes(CATALOGUE_IMPORT)) return { errors: [{ text: `load.js no longer holds ${CATALOGUE_IMPORT}` }] };
      return { contents: text.replace(CATALOGUE_IMPORT, 'import(`/i18n/${code}.js`)'), loader: 'js' };
    });
  },
};

try {
  await build({
    entryPoints: [path.join(uiDir, 'island/main.js')],
    outfile: outFile,
    bundle: true,
    format: 'esm',
    target: 'es2022',
    charset: 'utf8',
    legalComments: 'none',
    logLevel: 'warning',
    plugins: [catalogueImports],
    external: ['/i18n/*'],
  });
} catch {
  process.exit(1); // esbuild has printed why
}
