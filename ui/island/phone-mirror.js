// PhoneMirror: the island page is the one publisher of the island's picture to a paired phone. While
// the phone link runs, every change of the store is published 250 ms later, each record only when it
// differs from what was last sent, and a phone's request for a file diff is answered.

import { listenEvent } from '../engine.js';
import { normalizeOutfit } from '../shortcuts-pills.js';
import { baseName, parseDiffStep } from './diffs.js';
import { lastMonday, weekId, weekSummary } from './recap-summary.js';

export const PUBLISH_DELAY_MS = 250;
const LAST = 20;

const lastComponent = (folder) => {
  const name = String(folder ?? '').replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? '';
  return name === '' || name === '.' || name === '..' ? null : name;
};

const stepText = (step) => {
  const diff = parseDiffStep(step);
  return diff ? baseName(diff.path) : String(step ?? '');
};

/** The sessions record: one entry per pill not fed by n8n. */
export function sessionsRecord(store) {
  const out = [];
  for (const task of store.tasks ?? []) {
    if (task.source === 'n8n') continue;
    const steps = Array.isArray(task.steps) ? task.steps : [];
    const entry = {
      pillId: task.id,
      agent: task.name,
      state: task.state,
      statusText: steps.length ? stepText(steps.at(-1)) : '',
      stepIndex: Number.isInteger(task.stepIndex) ? task.stepIndex : Math.max(0, steps.length - 1),
      stepCount: steps.length,
      steps: steps.slice(-LAST).map(stepText),
      color: task.color,
      files: (store.sessionDiffs?.[task.id] ?? []).slice(-LAST).map((diff) => {
        const file = { id: diff.id, name: baseName(diff.path ?? ''), added: diff.added ?? 0, removed: diff.removed ?? 0 };
        if (diff.tooLarge) file.tooLarge = true;
        if (diff.isNewFile) file.isNew = true;
        return file;
      }),
    };
    if (task.finalLine) entry.finalLine = task.finalLine;
    const project = lastComponent(task.sessionCwd);
    if (project) entry.project = project;
    out.push(entry);
  }
  return out;
}

/** The pending approval without its tool name before " · ", or null. */
export function approvalRecord(store) {
  const card = store.pendingApproval;
  if (!card || card.questions || !card.requestId) return null;
  const prefix = `${card.tool} · `;
  const command = String(card.command ?? '');
  return {
    requestId: card.requestId,
    sessionId: card.sessionId ?? null,
    pillId: card.pillId,
    tool: card.tool,
    command: command.startsWith(prefix) ? command.slice(prefix.length) : command === card.tool ? '' : command,
  };
}

/** The pending question without its options' previews, or null. */
export function questionRecord(store) {
  const card = store.pendingApproval;
  if (!card?.questions || !card.requestId) return null;
  return {
    requestId: card.requestId,
    sessionId: card.sessionId ?? null,
    pillId: card.pillId,
    questions: card.questions.map((q) => ({
      question: q.question,
      options: (q.options ?? []).map((o) => ({ label: o.label, description: o.description ?? '' })),
      multiSelect: Boolean(q.multiSelect),
    })),
  };
}

function usagePart(record) {
  if (!record || typeof record !== 'object') return null;
  const out = {};
  for (const key of ['updatedAt', 'fiveHour', 'sevenDay', 'resetCredits', 'planType']) {
    if (record[key] !== undefined && record[key] !== null) out[key] = record[key];
  }
  return out;
}

export const usageRecord = (store) => ({ claude: usagePart(store.planUsage), codex: usagePart(store.codexPlanUsage) });

/** Last week's recap as the phone shows it, or null. */
export function recapRecord(summary, week, { hideProjects = false } = {}) {
  if (!summary) return null;
  const record = {
    week,
    minutes: summary.totalMinutes,
    sessions: summary.sessionCount,
    files: summary.filesChanged,
    linesAdded: summary.linesAdded,
    linesRemoved: summary.linesRemoved,
    commands: summary.commandsRun,
    allowed: summary.permissionsAllowed,
    denied: summary.permissionsDenied,
  };
  if (summary.topAgent) record.topAgent = summary.topAgent;
  if (summary.topProject && !hideProjects) record.topProject = summary.topProject;
  return record;
}

/** A diff as the phone reads it; an unknown (or expired) diff answers gone. */
export function diffRecord(store, pillId, fileId) {
  const diff = store.findDiff?.(pillId, fileId) ?? null;
  if (!diff) return { pillId, fileId, name: '', added: 0, removed: 0, tooLarge: false, lines: [], gone: true };
  const lines = [];
  for (const hunk of diff.hunks ?? []) {
    lines.push(['@', `@@ ${hunk.newStart}`]);
    for (const line of hunk.lines ?? []) lines.push([line.kind === 'added' ? '+' : line.kind === 'removed' ? '-' : ' ', line.text]);
  }
  return { pillId, fileId, name: baseName(diff.path ?? ''), added: diff.added ?? 0, removed: diff.removed ?? 0, tooLarge: Boolean(diff.tooLarge), gone: false, lines };
}

export class PhoneMirror {
  constructor(island, { now = () => new Date() } = {}) {
    this.island = island;
    this.now = now;
    this.running = false;
    this.sent = {};
    this.recapWeek = null;
    this.timer = null;
  }

  get bridge() {
    return this.island.bridge;
  }

  async readStatus() {
    const status = await this.bridge.phoneLinkStatus();
    const running = status?.running === true;
    if (running === this.running) return;
    this.running = running;
    this.sent = {};
    this.recapWeek = null;
    if (running) this.schedule();
    else this.cancel();
  }

  schedule() {
    if (!this.running || this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.publish().catch((error) => this.island.log?.(`phone mirror: ${error?.message ?? error}`));
    }, PUBLISH_DELAY_MS);
  }

  cancel() {
    clearTimeout(this.timer);
    this.timer = null;
  }

  /** Sends `record` under `name` unless it equals what was last sent. */
  changed(name, record) {
    const text = JSON.stringify(record);
    if (this.sent[name] === text) return false;
    this.sent[name] = text;
    return true;
  }

  async publish() {
    if (!this.running) return;
    const { store, hooks } = this.island;
    const { bridge } = this;
    const question = questionRecord(store);
    if (this.changed('question', question)) bridge.phoneLinkPublishQuestion(question);
    const outfit = normalizeOutfit(store.settings?.mochiOutfit);
    if (this.changed('outfit', outfit)) bridge.phoneLinkPublishPrefs(outfit);
    const usage = usageRecord(store);
    if (this.changed('usage', usage)) bridge.phoneLinkPublishUsage(usage);
    await this.publishRecap();
    if (!this.running) return;
    const services = hooks.serviceSummaries?.() ?? [];
    if (this.changed('services', services)) bridge.phoneLinkPublishServices(services);
    const sessions = sessionsRecord(store);
    const approval = approvalRecord(store);
    if (this.changed('sessions', [sessions, approval])) bridge.phoneLinkPublish(sessions, approval);
  }

  async publishRecap() {
    const monday = lastMonday(this.now());
    const week = weekId(monday);
    if (week === this.recapWeek) return;
    this.recapWeek = week;
    const status = await this.bridge.phoneRecapStatus();
    let record = null;
    if (status?.enabled === true) {
      const history = (await this.bridge.recapHistory(Math.floor(monday.getTime() / 1000))) ?? {};
      record = recapRecord(weekSummary(history, monday), week, { hideProjects: history?.prefs?.hideProjects === true });
    }
    if (!this.running) return;
    if (this.changed('recap', record)) this.bridge.phoneLinkPublishRecap(record ?? {});
  }

  sendDiff(request) {
    if (!this.running || !request || !Number.isFinite(request.conn)) return;
    this.bridge.phoneLinkSendDiff(request.conn, diffRecord(this.island.store, request.pillId, request.fileId));
  }
}

/**
 * Starts the mirror: the link's state now, on every settings change and whenever the link starts
 * or stops (the start at launch may come after this page asked), publishing on every change.
 */
export function install(island, options = {}) {
  const mirror = new PhoneMirror(island, options);
  island.phoneMirror = mirror;
  const read = () => mirror.readStatus().catch(() => {});
  island.store.subscribe(() => mirror.schedule());
  listenEvent('settings-changed', () => {
    mirror.recapWeek = null;
    mirror.schedule();
    read();
  });
  listenEvent('phone-link-changed', read);
  listenEvent('phone-link-decided', () => mirror.schedule());
  listenEvent('phone-link-getdiff', (request) => mirror.sendDiff(request));
  read();
  return mirror;
}
