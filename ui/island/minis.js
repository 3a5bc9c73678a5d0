// The compact bar's mini mascots: one small canvas per other session, each drawn by its own
// renderer in mini mode with the pill's colour and state on every frame the island runs. A mini
// never keeps the frame loop going by itself (it would always move): a still bar costs no frames.

import { el } from '../load.js';
import { MascotEngine } from '../engine.js';

const BODY = 13; // px, the dot the mini replaces
const BOX = BODY / 0.6;

export function installMinis(island) {
  const { controller, sounds } = island;
  const minis = new Map(); // id -> {engine, canvas, task}

  controller.miniGrid.drawMini = (task) => {
    const canvas = el('canvas', { class: 'mini mascot-mini', 'data-id': task.id });
    const engine = new MascotEngine({ isMini: true, sounds });
    engine.bodyColor = task.color ?? null;
    engine.setState(task.state ?? 'idle');
    minis.set(task.id, { engine, canvas, task });
    return canvas;
  };

  island.hooks.minisFrame = (dt) => {
    if (!controller.compactShape) return;
    const dpr = Math.min(2, globalThis.devicePixelRatio || 1);
    const px = Math.ceil(BOX * dpr);
    for (const [id, mini] of [...minis]) {
      if (!mini.canvas.isConnected) {
        minis.delete(id);
        continue;
      }
      const task = island.store.task(id) ?? mini.task;
      mini.engine.bodyColor = task.color ?? null;
      mini.engine.setState(task.state ?? 'idle');
      mini.engine.update(Math.min(0.05, dt));
      const canvas = mini.canvas;
      if (canvas.width !== px) {
        canvas.width = px;
        canvas.height = px;
      }
      const ctx = canvas.getContext('2d');
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, BOX, BOX);
      mini.engine.draw(ctx, BOX, BOX);
    }
  };
}
