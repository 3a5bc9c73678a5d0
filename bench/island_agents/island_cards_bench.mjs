#!/usr/bin/env node
// Island agent-side benchmarks (run by scripts/run-benchmarks through the build's wrapper):
//   hook_to_ack: a permission request delivered to the island page in Chromium until its
//                approval_ack reaches the window shell (median and p95 over 300 requests);
//   diff_2000x500: diffTexts over a 2,000-line old and a 500-line new text (the largest line
//                  table within the limits), median and p95 over 20 runs.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.NUBIX_SOURCE_DIR ??= path.resolve(here, '../..');
const { launchBrowser, openApp } = await import(path.join(process.env.NUBIX_SOURCE_DIR, 'tests/ui/support/browser.mjs'));
const { diffTexts } = await import(path.join(process.env.NUBIX_SOURCE_DIR, 'ui/island/diffs.js'));

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
function report(name, samples, unit = 'ms') {
  const sorted = [...samples].sort((a, b) => a - b);
  console.log(`${name.padEnd(16)} median ${quantile(sorted, 0.5).toFixed(3)} ${unit}   p95 ${quantile(sorted, 0.95).toFixed(3)} ${unit}   n=${samples.length}`);
}

async function hookToAck() {
  const browser = await launchBrowser();
  let waiting = null;
  const app = await openApp(browser, {
    path: '/test/island-agents.html',
    dispatch: async (cmd, args) => {
      if (cmd === 'approval_ack' && waiting && args.requestId === waiting.id) waiting.resolve(process.hrtime.bigint());
      return null;
    },
  });
  await app.page.waitForFunction(() => window.__islandReady === true);
  const samples = [];
  for (let i = 0; i < 330; i++) {
    const id = `bench-${i}`;
    const acked = new Promise((resolve) => (waiting = { id, resolve }));
    const start = process.hrtime.bigint();
    await app.emit('hook', { hook_event_name: 'PermissionRequest', request_id: id, session_id: 's', cwd: '/w', tool_name: 'Bash', tool_input: { command: 'ls' } });
    const end = await acked;
    await app.emit('hook', { hook_event_name: 'PermissionResolved', request_id: id });
    if (i >= 30) samples.push(Number(end - start) / 1e6); // the first ones warm the page up
  }
  await browser.close();
  report('hook_to_ack', samples);
}

function diffBench() {
  const old = Array.from({ length: 2000 }, (_, i) => `const value${i} = compute(${i}, "${'x'.repeat(i % 40)}");`).join('\n');
  const fresh = Array.from({ length: 500 }, (_, i) => (i % 7 ? `const value${i * 4} = compute(${i * 4}, "${'x'.repeat((i * 4) % 40)}");` : `// new line ${i}`)).join('\n');
  const samples = [];
  for (let i = 0; i < 23; i++) {
    const start = process.hrtime.bigint();
    const diff = diffTexts(old, fresh);
    const end = process.hrtime.bigint();
    if (diff.tooLarge) throw new Error('the benchmark diff fell back to the rough diff');
    if (i >= 3) samples.push(Number(end - start) / 1e6);
  }
  report('diff_2000x500', samples);
}

diffBench();
await hookToAck();
