// Answers to the voice assistant: it asks the island ("voice-ask" {id, kind, input}) for the pill
// configuration, for changes to it, or for a summary of what the island shows, and gets the answer
// back as JSON text through voice_done.

import { callRaw, insideShell, listenEvent } from '../engine.js';
import {
  availablePills,
  findPill,
  maxActivePills,
  normalizePills,
  setMainPill,
  togglePill,
  workspacePills,
} from '../shortcuts-pills.js';

/** Lower case without accents, letters and digits only. */
export const normalizeName = (text) =>
  String(text ?? '')
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]/gu, '');

const bareId = (id) => normalizeName(String(id).replace(/^(?:integration_|agent_)/, ''));
const usable = (platform) => availablePills(platform).filter((row) => row.support !== 'soon');

/** The available pill a spoken name means: an exact name or id, then a name start, then a part. */
export function resolvePill(name, platform) {
  const wanted = normalizeName(name);
  if (!wanted) return null;
  const rows = usable(platform);
  const key = (row) => normalizeName(row.name);
  return (
    rows.find((row) => key(row) === wanted || bareId(row.id) === wanted) ??
    rows.find((row) => key(row).startsWith(wanted)) ??
    rows.find((row) => key(row).includes(wanted) || wanted.includes(key(row))) ??
    null
  );
}

const pillName = (id) => String(findPill(id)?.name ?? id);

/** The pill configuration as the assistant sees it. */
export function pillConfiguration(settings, platform) {
  const { mainPill, activeIntegrations } = normalizePills(settings, platform);
  return {
    main: pillName(mainPill),
    shown: activeIntegrations.map(pillName),
    maxBesidesMain: maxActivePills,
    available: usable(platform).map((row) => String(row.name)),
  };
}

/**
 * Runs a pill command {action ("list", "set_main", "add", "remove"), names} on the settings.
 * Returns {answer: {done, failed, now} or the configuration for "list", settings: the changed
 * settings or null, mainChanged}.
 */
export function runPillCommand(settings, input, platform) {
  const action = input?.action ?? 'list';
  if (action === 'list') return { answer: pillConfiguration(settings, platform), settings: null, mainChanged: false };
  let selection = normalizePills(settings, platform);
  const before = selection.mainPill;
  const done = [];
  const failed = [];
  const names = Array.isArray(input?.names) ? input.names : [];
  for (const name of names) {
    const row = resolvePill(name, platform);
    if (!row) {
      failed.push(`${name}: unknown pill`);
      continue;
    }
    const label = String(row.name);
    if (action === 'set_main') {
      const next = setMainPill(selection, row.id, platform);
      if (!next) failed.push(`${label}: cannot be the main pill (only workspace tools can)`);
      else {
        selection = next;
        done.push(label);
      }
    } else if (action === 'add' || action === 'remove') {
      const active = selection.activeIntegrations.includes(row.id) || row.id === selection.mainPill;
      if (active === (action === 'add')) {
        done.push(label);
        continue;
      }
      const next = togglePill(selection, row.id, platform);
      if (next === null) {
        failed.push(action === 'add' ? `${label}: already ${maxActivePills} pills, remove one first` : `${label}: the main pill cannot be removed`);
      } else {
        selection = { ...selection, activeIntegrations: next };
        done.push(label);
      }
    } else failed.push(`${action}: unknown action`);
  }
  const changed = selection.mainPill !== before || JSON.stringify(selection.activeIntegrations) !== JSON.stringify(normalizePills(settings, platform).activeIntegrations);
  const next = changed ? { ...settings, mainPill: selection.mainPill, activeIntegrations: selection.activeIntegrations } : null;
  return { answer: { done, failed, now: pillConfiguration(next ?? settings, platform) }, settings: next, mainChanged: selection.mainPill !== before };
}

const planRecord = (record) =>
  record && typeof record === 'object'
    ? { fiveHourPercent: record.fiveHour?.usedPct ?? null, weekPercent: record.sevenDay?.usedPct ?? null }
    : null;

/** What the island shows, for the assistant to talk about. services: the records of serviceSummaries. */
export function stateSummary(store, platform, services = []) {
  const sessions = [];
  for (const task of store.tasks ?? []) {
    const steps = Array.isArray(task.steps) ? task.steps : [];
    if (task.source !== 'agent' && task.state === 'idle' && steps.length === 0) continue;
    const index = Number.isInteger(task.stepIndex) ? task.stepIndex : -1;
    sessions.push({ pill: task.name, state: task.state, doing: steps[index] ?? steps.at(-1) ?? null });
  }
  const track = store.spotify?.state?.track;
  const running = store.spotify?.state?.running === true;
  return {
    pills: pillConfiguration(store.settings, platform),
    sessions,
    claudePlan: planRecord(store.planUsage),
    codexPlan: planRecord(store.codexPlanUsage),
    spotify: running && track ? { playing: Boolean(store.spotify.state.playing), title: track.title ?? track.name ?? '', artist: track.artist ?? '' } : null,
    services: services.map((s) => ({ service: s.title, headline: s.headline, about: s.reason, items: s.items })),
  };
}

/** Answers "voice-ask" inside the window shell. */
export function install(island) {
  if (!insideShell) return;
  const { store } = island;
  listenEvent('voice-ask', (ask) => {
    if (!ask || typeof ask !== 'object') return;
    let text;
    try {
      if (ask.kind === 'pills') {
        const result = runPillCommand(store.settings, ask.input ?? {}, store.os);
        if (result.settings) {
          store.settings = result.settings;
          store.loadIntegrationTasks();
          if (result.mainChanged) store.setFocus(result.settings.mainPill);
          island.bridge.saveSettings(store.settings);
          store.notify();
        }
        text = JSON.stringify(result.answer);
      } else {
        text = JSON.stringify(stateSummary(store, store.os, island.hooks.serviceSummaries?.() ?? []));
      }
    } catch (error) {
      text = `error: ${error?.message ?? error}`;
    }
    callRaw('voice_done', { id: ask.id, text }).catch(() => {});
  });
}
