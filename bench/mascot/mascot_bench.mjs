#!/usr/bin/env node
// Mascot page-side benchmarks in Chromium (run by scripts/run-benchmarks through the build's wrapper):
//   mascot_picture / mascot_plain: one update + draw of one mascot (state working, a crown) in each look;
//   island_frame_4_minis: one island frame in the compact bar with four mini mascots;
//   recolour_first / recolour_cached: the body picture in a new colour, and again from the cache.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.NUBIX_SOURCE_DIR ??= path.resolve(here, '../..');
const support = path.join(process.env.NUBIX_SOURCE_DIR, 'tests/ui/support');
const { launchBrowser, openApp } = await import(path.join(support, 'browser.mjs'));
const { openIsland, GREETING_ENDS_MS } = await import(path.join(support, 'island-page.mjs'));

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
function report(name, samples, unit = 'ms') {
  const sorted = [...samples].sort((a, b) => a - b);
  console.log(`${name.padEnd(22)} median ${quantile(sorted, 0.5).toFixed(3)} ${unit}   p95 ${quantile(sorted, 0.95).toFixed(3)} ${unit}   n=${samples.length}`);
}

async function onePage(browser, refuseBody) {
  const app = await openApp(browser, {
    shell: false,
    beforeOpen: async (page) => {
      if (refuseBody) await page.route('**/images/mascot-body.png', (route) => route.fulfill({ status: 404, body: '' }));
    },
  });
  const samples = await app.page.evaluate(async () => {
    const m = await import('/engine.js');
    await m.picturesSettled();
    const canvas = document.createElement('canvas');
    canvas.width = 140;
    canvas.height = 140;
    document.body.append(canvas);
    const ctx = canvas.getContext('2d');
    const e = new m.MascotEngine({ sounds: null });
    e.setState('working');
    e.setOutfit('crown', false);
    const out = [];
    for (let i = 0; i < 1100; i += 1) {
      const start = performance.now();
      e.update(1 / 60);
      ctx.clearRect(0, 0, 140, 140);
      e.draw(ctx, 100, 140);
      ctx.getImageData(0, 0, 1, 1); // wait for the drawing to be done
      if (i >= 100) out.push(performance.now() - start);
    }
    return out;
  });
  await app.close();
  return samples;
}

async function recolour(browser) {
  const app = await openApp(browser, { shell: false });
  const result = await app.page.evaluate(async () => {
    const m = await import('/engine.js');
    await m.picturesSettled();
    const { pictureCaches, recolouredBody } = await import('/mascot/pictures.js');
    const first = [];
    const cached = [];
    for (let i = 0; i < 40; i += 1) {
      pictureCaches.clear();
      const colour = [0.2 + i / 100, 0.5, 0.7];
      let start = performance.now();
      recolouredBody(colour);
      first.push(performance.now() - start);
      start = performance.now();
      recolouredBody(colour);
      cached.push(performance.now() - start);
    }
    return { first, cached };
  });
  await app.close();
  return result;
}

async function islandFrame(browser) {
  const island = await openIsland(browser, {
    settings: { activeIntegrations: ['integration_n8n', 'integration_vercel', 'integration_github', 'integration_stripe', 'integration_notion'] },
  });
  await island.runTo(GREETING_ENDS_MS + 1500);
  const samples = [];
  for (let round = 0; round < 12; round += 1) {
    const start = process.hrtime.bigint();
    const frames = await island.page.evaluate(() => {
      const { controller } = window.__island;
      const minis = document.querySelectorAll('.minis canvas').length;
      for (let i = 0; i < 200; i += 1) controller.frame(1 / 60, performance.now());
      document.querySelector('.minis canvas')?.getContext('2d').getImageData(0, 0, 1, 1);
      return minis;
    });
    if (frames !== 4) throw new Error(`the bar shows ${frames} minis, not 4`);
    if (round >= 2) samples.push(Number(process.hrtime.bigint() - start) / 1e6 / 200);
  }
  await island.close();
  return samples;
}

const browser = await launchBrowser();
try {
  report('mascot_picture', await onePage(browser, false));
  report('mascot_plain', await onePage(browser, true));
  report('island_frame_4_minis', await islandFrame(browser));
  const { first, cached } = await recolour(browser);
  report('recolour_first', first);
  report('recolour_cached', cached);
} finally {
  await browser.close();
}
