// The pill page's start-up. `ready` resolves to the PillPage once its first state is drawn.
import { PillPage } from './pill.js';

export async function start({ root = globalThis.document?.getElementById('root') } = {}) {
  if (!root) return null;
  return new PillPage({ root }).start();
}

export const ready = start();
