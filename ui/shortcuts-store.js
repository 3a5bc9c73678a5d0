// UiStore: the island page's whole state in one observable record. Every change ends with
// notify(), which calls each subscriber; views re-read what they need.

import {
  currentPlatform,
  defaultSettings,
  findPill,
  newIntegrationTask,
  normalizePills,
  orderPills,
  pillCatalogue,
  pillColor,
  spotifyInitialState,
  spotifyPlayingShown,
  togglePill,
} from './shortcuts-pills.js';

export const MAX_STEPS = 20;
export const MAX_DIFFS = 50;
export const DIFF_LIFETIME_MS = 60 * 60 * 1000;

const catalogueIds = new Set(pillCatalogue.map((r) => r.id));

export class UiStore {
  constructor(platform = currentPlatform()) {
    this.mode = 'hidden';
    this.view = 'overview';
    this.tasks = [];
    this.focusId = null;
    this.stateOverride = null;
    this.mouse = { x: 0, y: 0 };
    this.mouseInIsland = { x: 0, y: 0 };
    this.isPinned = false;
    this.paused = false;
    this.uploadProgress = 0;
    this.uploadDuration = 2.4;
    this.fileDragOver = false;
    this.droppedFile = null;
    this.promptContext = null;
    this.noteMessage = null;
    this.searchResult = null;
    this.chatHistory = [];
    this.pendingApproval = null;
    this.typedAnswer = () => '';
    this.focusBeforeApproval = null;
    this.integrations = {};
    this.planUsage = null;
    this.codexPlanUsage = null;
    this.showingPlanDetail = false;
    this.planDetailIsCodex = false;
    this.sessionDiffs = {};
    this.diffTimers = {};
    this.nextDiffId = 0;
    this.cardSelection = null;
    this.cardItemCount = 0;
    this.mochiOnDesktop = false;
    this.wardrobePreview = null;
    this.spotify = { state: spotifyInitialState(), artwork: null };
    this.lastActivity = Date.now();
    this.settings = defaultSettings();
    this.os = platform;
    this.listeners = new Set();
  }

  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  notify() {
    for (const listener of [...this.listeners]) listener(this);
  }

  task(id) {
    return this.tasks.find((task) => task.id === id);
  }

  get focusTask() {
    return this.task(this.focusId) ?? this.tasks[0] ?? null;
  }

  get effectiveState() {
    return this.stateOverride ?? this.focusTask?.state ?? 'idle';
  }

  get otherTasks() {
    const focused = this.focusTask;
    return this.tasks.filter((task) => task !== focused);
  }

  get spotifyPlaying() {
    return spotifyPlayingShown(this.spotify.state, this.settings.activeIntegrations);
  }

  get mainPillId() {
    return normalizePills(this.settings, this.os).mainPill;
  }

  isKept(id) {
    const selection = normalizePills(this.settings, this.os);
    return id === selection.mainPill || selection.activeIntegrations.includes(id);
  }

  setFocus(id) {
    const task = this.task(id);
    if (!task) return;
    this.focusId = id;
    this.showingPlanDetail = false;
    task.pillBadge = null;
    this.notify();
  }

  beginApproval(request) {
    this.pendingApproval = request;
    this.isPinned = true;
    if (this.focusBeforeApproval === null) this.focusBeforeApproval = this.focusId;
    if (this.task(request.pillId)) this.focusId = request.pillId;
    this.notify();
  }

  endApproval() {
    const request = this.pendingApproval;
    const remembered = this.focusBeforeApproval;
    this.pendingApproval = null;
    this.focusBeforeApproval = null;
    this.isPinned = false;
    const task = request ? this.task(request.pillId) : null;
    if (task) {
      task.state = 'working';
      task.pillBadge = null;
    }
    if (request && this.focusId === request.pillId && remembered !== null && this.task(remembered)) {
      this.focusId = remembered;
    }
    this.notify();
  }

  updateTask(id, state) {
    const task = this.task(id);
    if (!task) return;
    task.state = state;
    this.notify();
  }

  setPillBadge(id, badge) {
    const task = this.task(id);
    if (!task) return;
    task.pillBadge = badge;
    this.notify();
  }

  appendStep(id, text) {
    const task = this.task(id);
    if (!task) return;
    if (task.stepSeq === undefined || task.stepSeq === null) task.stepSeq = task.steps.length - 1;
    task.steps.push(text);
    while (task.steps.length > MAX_STEPS) task.steps.shift();
    task.stepIndex = task.steps.length - 1;
    task.stepSeq += 1;
    this.notify();
  }

  appendSessionDiff(pillId, diff) {
    this.nextDiffId += 1;
    const id = this.nextDiffId;
    const list = this.sessionDiffs[pillId] ?? (this.sessionDiffs[pillId] = []);
    list.push({ ...diff, id });
    while (list.length > MAX_DIFFS) list.shift();
    clearTimeout(this.diffTimers[pillId]);
    this.diffTimers[pillId] = setTimeout(() => this.clearSessionDiffs(pillId), DIFF_LIFETIME_MS);
    this.notify();
    return id;
  }

  findDiff(pillId, diffId) {
    return this.sessionDiffs[pillId]?.find((diff) => diff.id === diffId) ?? null;
  }

  dropDiffs(pillId) {
    clearTimeout(this.diffTimers[pillId]);
    delete this.diffTimers[pillId];
    delete this.sessionDiffs[pillId];
  }

  clearSessionDiffs(pillId) {
    this.dropDiffs(pillId);
    this.notify();
  }

  loadIntegrationTasks() {
    const selection = normalizePills(this.settings, this.os);
    this.settings.mainPill = selection.mainPill;
    this.settings.activeIntegrations = selection.activeIntegrations;
    const selected = [selection.mainPill, ...selection.activeIntegrations];
    const colours = this.settings.pillColors;
    for (const id of selected) {
      const pill = findPill(id);
      if (pill && !this.task(id)) this.tasks.push(newIntegrationTask(pill, colours));
    }
    this.tasks = this.tasks.filter(
      (task) =>
        !catalogueIds.has(task.id) || selected.includes(task.id) || task.state !== 'idle' || task.steps.length > 0,
    );
    for (const task of this.tasks) {
      const pill = findPill(task.id);
      if (pill) task.color = pillColor(task.id, pill.color, colours);
    }
    this.tasks = orderPills(this.tasks, selection.mainPill);
    if (!this.task(this.focusId)) this.focusId = this.task(selection.mainPill) ? selection.mainPill : null;
    this.notify();
  }

  removeTask(id) {
    const task = this.task(id);
    if (!task) return;
    if (this.isKept(id)) {
      const pill = findPill(id);
      Object.assign(task, { state: 'idle', steps: [], stepIndex: 0, stepSeq: undefined, pillBadge: null, finalLine: null });
      if (pill) task.name = pill.name;
      this.dropDiffs(id);
    } else {
      this.tasks = this.tasks.filter((x) => x !== task);
      this.dropDiffs(id);
      if (this.focusId === id) {
        const main = this.mainPillId;
        this.focusId = this.task(main) ? main : (this.tasks[0]?.id ?? null);
      }
    }
    this.notify();
  }

  insertAfterMain(pill) {
    const at = this.tasks.findIndex((task) => task.id === this.mainPillId);
    this.tasks.splice(at + 1, 0, pill);
    if (this.focusId === null) this.focusId = pill.id;
  }

  upsertExternalAgent(id, name, colour) {
    if (this.task(id)) return;
    const pill = findPill(id);
    this.insertAfterMain({
      id,
      name,
      color: pill ? pillColor(id, pill.color, this.settings.pillColors) : colour,
      state: 'idle',
      steps: [],
      stepIndex: 0,
      source: 'agent',
      isIntegration: false,
    });
    this.notify();
  }

  upsertWorkspacePill(id, name, cwd) {
    let task = this.task(id);
    if (!task) {
      const pill = findPill(id);
      if (!pill) return null;
      task = newIntegrationTask(pill, this.settings.pillColors);
      this.insertAfterMain(task);
    }
    if (name) task.name = name;
    if (cwd) task.sessionCwd = cwd;
    this.notify();
    return task;
  }

  toggleIntegration(id) {
    const selection = normalizePills(this.settings, this.os);
    const next = togglePill(selection, id, this.os);
    if (next === null) return false;
    const switchedOff = !next.includes(id);
    this.settings.activeIntegrations = next;
    if (switchedOff && this.focusId === id) this.focusId = selection.mainPill;
    this.loadIntegrationTasks();
    return true;
  }

  get defaultView() {
    if (this.pendingApproval?.questions) return 'question';
    if (this.pendingApproval) return 'approval';
    if (this.tasks.length === 0) return 'empty';
    return 'overview';
  }
}

export const uiStore = new UiStore();
