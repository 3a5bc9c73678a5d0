// English needs no translations; only this plural record differs from its key.
export default {
  "✓ Connected · {count} models": { "en": { "one": "✓ Connected · {count} model", "other": "✓ Connected · {count} models" } },
};
