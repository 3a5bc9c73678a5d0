// The weekly recap's figures: which week is which, the summary of one week of recorded agent turns
// and permission decisions, and the small formats the recap view and its share image use.
// Pure functions; node imports this module.

const DAY = 86_400;
const WEEKDAY_NAMES = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

const AGENT_NAMES = Object.freeze({
  integration_claude: 'Claude Code',
  agent_cursor: 'Cursor',
  agent_antigravity: 'Antigravity',
  agent_codex: 'Codex',
  agent_gemini: 'Gemini CLI',
  agent_copilot: 'Copilot CLI',
  agent_muse: 'Muse Code',
  agent_opencode: 'OpenCode',
  agent_amp: 'Amp',
  agent_hermes: 'Hermes',
  'agent_claude-desktop': 'Claude Desktop',
});

/** Monday 00:00 local time of the week holding `date`. */
export function mondayOf(date) {
  const monday = new Date(date.getFullYear(), date.getMonth(), date.getDate());
  monday.setDate(monday.getDate() - ((monday.getDay() + 6) % 7));
  return monday;
}

/** Monday 00:00 local time of the week before the one holding `date`. */
export function lastMonday(date) {
  const monday = mondayOf(date);
  return new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() - 7);
}

const two = (n) => String(n).padStart(2, '0');

/** A week's id: its Monday's local date, "YYYY-MM-DD". */
export const weekId = (monday) => `${String(monday.getFullYear()).padStart(4, '0')}-${two(monday.getMonth() + 1)}-${two(monday.getDate())}`;

export function agentDisplayName(id) {
  const text = String(id ?? '');
  if (AGENT_NAMES[text]) return AGENT_NAMES[text];
  const bare = text.startsWith('agent_') ? text.slice('agent_'.length) : text;
  return bare.charAt(0).toUpperCase() + bare.slice(1);
}

const num = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0);

/** The key counted most often; ties go to the one sorting first. */
function mostCommon(counts) {
  let best = null;
  for (const [key, count] of [...counts].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
    if (best === null || count > best[1]) best = [key, count];
  }
  return best?.[0] ?? null;
}

/** Seconds covered by the union of [start, end) intervals. */
function unionSeconds(intervals) {
  const sorted = intervals.filter(([s, e]) => e > s).sort((a, b) => a[0] - b[0]);
  let total = 0;
  let runStart = null;
  let runEnd = null;
  for (const [s, e] of sorted) {
    if (runEnd === null || s > runEnd) {
      if (runEnd !== null) total += runEnd - runStart;
      runStart = s;
      runEnd = e;
    } else if (e > runEnd) runEnd = e;
  }
  if (runEnd !== null) total += runEnd - runStart;
  return total;
}

/**
 * The summary of the week starting at `monday` (a local Date at 00:00), or null when no turn starts
 * in it. history: {turns: [{agent, project, start, end, filesChanged, linesAdded, linesRemoved,
 * commandsRun, questions}], decisions: [{agent, date, decision}]}, times in seconds.
 */
export function weekSummary(history, monday) {
  const weekStart = Math.floor(monday.getTime() / 1000);
  const next = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + 7);
  const weekEnd = Math.floor(next.getTime() / 1000) - 1;
  const inWeek = (seconds) => seconds >= weekStart && seconds <= weekEnd;
  const turns = (Array.isArray(history?.turns) ? history.turns : []).filter((turn) => turn && inWeek(num(turn.start)));
  if (turns.length === 0) return null;
  const decisions = (Array.isArray(history?.decisions) ? history.decisions : []).filter((d) => d && inWeek(num(d.date)));

  const agents = new Map();
  const projects = new Map();
  const days = new Array(7).fill(0);
  let longest = 0;
  const sums = { filesChanged: 0, linesAdded: 0, linesRemoved: 0, commandsRun: 0, questions: 0 };
  for (const turn of turns) {
    for (const key of Object.keys(sums)) sums[key] += Math.max(0, num(turn[key]));
    const agent = String(turn.agent ?? '');
    if (agent) agents.set(agent, (agents.get(agent) ?? 0) + 1);
    const project = String(turn.project ?? '');
    if (project) projects.set(project, (projects.get(project) ?? 0) + 1);
    days[(new Date(num(turn.start) * 1000).getDay() + 6) % 7] += 1;
    longest = Math.max(longest, num(turn.end) - num(turn.start));
  }
  const busiest = days.indexOf(Math.max(...days));
  const topAgent = mostCommon(agents);
  return {
    weekStart,
    weekEnd,
    totalMinutes: Math.floor(unionSeconds(turns.map((turn) => [num(turn.start), num(turn.end)])) / 60),
    sessionCount: turns.length,
    ...sums,
    permissionsAllowed: decisions.filter((d) => d.decision === 'allow' || d.decision === 'always').length,
    permissionsDenied: decisions.filter((d) => d.decision === 'deny').length,
    topAgent: topAgent === null ? null : agentDisplayName(topAgent),
    topProject: mostCommon(projects),
    busiestDay: WEEKDAY_NAMES[busiest],
    longestSessionMinutes: Math.floor(Math.max(0, longest) / 60),
  };
}

/** "{n}m" under an hour, else "{h}h" or "{h}h {m}m". */
export function formatMinutes(minutes) {
  const total = Math.max(0, Math.floor(num(minutes)));
  if (total < 60) return `${total}m`;
  const h = Math.floor(total / 60);
  const m = total % 60;
  return m === 0 ? `${h}h` : `${h}h ${m}m`;
}

/** Counts from 10,000 as thousands with one decimal and "k" (none from 100,000), else with separators. */
export function formatCount(value) {
  const n = Math.max(0, Math.floor(num(value)));
  if (n >= 100_000) return `${Math.floor(n / 1000)}k`;
  if (n >= 10_000) return `${(Math.floor(n / 100) / 10).toFixed(1)}k`;
  return n.toLocaleString('en-US');
}

/** The week's dates as "Mar 2 – Mar 8"; monthDay(month, day) may give the dates in another language. */
export function formatRange(summary, monthDay = (month, day) => `${MONTHS[month]} ${day}`) {
  const short = (seconds) => {
    const date = new Date(seconds * 1000);
    return monthDay(date.getMonth(), date.getDate());
  };
  return `${short(summary.weekStart)} – ${short(summary.weekEnd)}`;
}

/** Monday 8:00 local time or later. */
export const recapDue = (date) => date.getDay() === 1 && date.getHours() >= 8;
