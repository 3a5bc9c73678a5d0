// The desktop pet page's start-up. `ready` resolves to the PetPage once it has told the island it
// is there, or to null without its canvas.
import { PetPage } from './pet.js';

export async function start({ canvas = globalThis.document?.getElementById('pet') } = {}) {
  if (!canvas) return null;
  return new PetPage({ canvas }).start();
}

export const ready = start();
