// The code hosts' pull-request card (GitHub, GitLab, Gitea): three summary rows, each opening a
// list of pull requests or default-branch CI, and the contribution grid of the last 23 weeks.
// Every text of the data is set as text; rows open their addresses through the host's own command.

import { el, icon, markText, t, tPlural } from '../load.js';

const TEXTS = {
  myPRs: markText('My PRs'),
  toReview: markText('To review'),
  mainCI: markText('Default branch CI'),
  failing: markText('failing'),
  running: markText('running'),
  passing: markText('passing'),
  allGreen: markText('all green'),
  noRepos: markText('no repos'),
  unknown: markText('unknown'),
  nFailing: markText('{count} failing'),
  overview: markText('Overview'),
  activity: markText('Activity'),
  loading: markText('Loading…'),
  nothing: markText('Nothing here'),
  draft: markText('Draft'),
  back: markText('Back'),
  pastYear: markText('{total} past year'),
  noContributions: markText('No contributions'),
};

export const CI = Object.freeze({
  failure: { colour: '#F4505E', word: TEXTS.failing },
  pending: { colour: '#F5A524', word: TEXTS.running },
  success: { colour: '#22C55E', word: TEXTS.passing },
  unknown: { colour: '#6B7079', word: null },
});
const ciOf = (state) => CI[state] ?? CI.unknown;
const LEVELS = ['rgba(255,255,255,0.06)', '#0E4429', '#006D32', '#26A641', '#39D353'];
const REVIEW_BLUE = '#8AB4F8';
const GREY = '#6B7079';

export const PROVIDERS = Object.freeze({
  integration_github: { title: 'GitHub', colour: '#F4505E' },
  integration_gitlab: { title: 'GitLab', colour: '#FC6D26' },
  integration_gitea: { title: 'Gitea', colour: '#609926' },
});

const list = (value) => (Array.isArray(value) ? value : []);
const text = (value) => (typeof value === 'string' ? value : '');

/** {colour, value} of the "My PRs" row: the count, then " · n failing" or " · running". */
export function myPRsSummary(items) {
  const prs = list(items);
  const failing = prs.filter((p) => p?.ci === 'failure').length;
  const running = prs.some((p) => p?.ci === 'pending');
  const colour = failing ? CI.failure.colour : running ? CI.pending.colour : prs.some((p) => p?.ci === 'success') ? CI.success.colour : GREY;
  let value = String(prs.length);
  if (failing) value += ` · ${failing} ${t(TEXTS.failing)}`;
  else if (running) value += ` · ${t(TEXTS.running)}`;
  return { colour, value, failing };
}

/** {colour, value, failing} of the "Default branch CI" row. */
export function mainCiSummary(items) {
  const repos = list(items);
  const failing = repos.filter((r) => r?.ci === 'failure').length;
  if (failing) return { colour: CI.failure.colour, value: t(TEXTS.nFailing, { count: failing }), failing: true };
  if (repos.some((r) => r?.ci === 'pending')) return { colour: CI.pending.colour, value: t(TEXTS.running), failing: false };
  if (repos.length === 0) return { colour: GREY, value: t(TEXTS.noRepos), failing: false };
  if (repos.every((r) => r?.ci === 'success')) return { colour: CI.success.colour, value: t(TEXTS.allGreen), failing: false };
  return { colour: GREY, value: t(TEXTS.unknown), failing: false };
}

/** A GitHub address may open only over http(s) on github.com. */
export function isGitHubAddress(url) {
  try {
    const parsed = new URL(text(url));
    return (parsed.protocol === 'https:' || parsed.protocol === 'http:') && parsed.hostname.toLowerCase() === 'github.com';
  } catch {
    return false;
  }
}

/** The actions page of a repository address. */
export const actionsUrl = (url) => (text(url).endsWith('/') ? `${url}actions` : `${url}/actions`);

/** Opens one detail row's address through the provider's command; GitHub only on its own host. */
export function openRowUrl(providerId, url, bridge) {
  const address = text(url);
  if (!address) return false;
  if (providerId === 'integration_gitlab') return bridge.openGitLabUrl(address), true;
  if (providerId === 'integration_gitea') return bridge.openGiteaUrl(address), true;
  if (!isGitHubAddress(address)) return false;
  bridge.openUrl(address);
  return true;
}

const groupedNumber = (n) => new Intl.NumberFormat('en-US').format(Number(n) || 0);

const SECTION_LISTS = { myPRs: 'myPRs', toReview: 'toReview', mainCI: 'mainCI' };

/** The rows a detail section lists, as {url, make(selected)} records (the card's selectable rows). */
export function sectionRows(providerId, section, pulse) {
  const items = list(pulse?.[SECTION_LISTS[section]]);
  if (section === 'mainCI') {
    return items.map((item) => ({
      url: providerId === 'integration_github' ? actionsUrl(text(item?.url)) : text(item?.url),
      make: () => {
        const ci = ciOf(item?.ci);
        return el(
          'div',
          { class: 'pr-row ci' },
          el('span', { class: 'sdot', style: `background:${ci.colour}` }),
          el('span', { class: 'pr-repo', text: text(item?.repo) }),
          el('span', { class: 'pr-branch', text: text(item?.branch) }),
          ci.word ? el('span', { class: 'pr-ci', style: `color:${ci.colour}`, text: t(ci.word) }) : null,
        );
      },
    }));
  }
  return items.map((item) => ({
    url: text(item?.url),
    make: () =>
      el(
        'div',
        { class: 'pr-row' },
        section === 'myPRs' ? el('span', { class: 'sdot', style: `background:${ciOf(item?.ci).colour}` }) : null,
        el('span', { class: 'pr-repo', text: `${text(item?.repo).split('/').at(-1)}#${Number(item?.number) || 0}` }),
        el('span', { class: 'pr-title', text: text(item?.title) }),
        item?.isDraft === true ? el('span', { class: 'pr-draft', text: t(TEXTS.draft) }) : null,
      ),
  }));
}

function summaryRow(label, value, colour, onclick, glyph = null) {
  return el('button', { class: 'pr-sum', type: 'button', onclick }, glyph, el('span', { class: 'pr-label', text: label }), el('span', { class: 'pr-value', style: `color:${colour}`, text: value }));
}

const OCTAGON = 'M8 3h8l5 5v8l-5 5H8l-5-5V8zM9.5 9.5l5 5M14.5 9.5l-5 5';
const SEAL = 'M12 3l2.5 2 3-.5 1 3 2.5 2-1.5 2.5.5 3-3 1-1.5 2.5-3-1-3 1L6.5 18l-3-1 .5-3L2.5 11.5 5 9.5l1-3 3 .5z';

function glyph(path, colour) {
  return icon(path, 11, { stroke: 2, colour });
}

const lastDays = (activity, n) => list(activity?.weeks).flat().slice(-n);

function activityDetail(task, data, ui) {
  const activity = data.activity;
  const head = el('div', { class: 'svc-head' }, el('button', { class: 'icon-button svc-back', type: 'button', title: t(TEXTS.back), text: '‹', onclick: () => ui.back() }), el('b', { class: 'svc-title', text: t(TEXTS.activity) }));
  if (!activity || typeof activity !== 'object') return el('div', { class: 'svc detail' }, head, el('div', { class: 'svc-empty', text: t(TEXTS.loading) }));
  const repos = Number.isFinite(data.totalRepos) ? data.totalRepos : null;
  let summary = t(TEXTS.pastYear, { total: groupedNumber(activity.total) });
  if (repos !== null) summary += ` · ${tPlural('{count} repo', '{count} repos', repos)}`;
  const right = el('button', { class: 'link pr-year', type: 'button', text: summary });
  right.addEventListener('click', () => {
    const profile = text(data.profileUrl);
    if (profile) return ui.openRow(profile);
    const login = text(data.pulse?.login);
    if (login) ui.bridge.openUrl(`https://github.com/${encodeURIComponent(login)}`);
  });
  head.append(right);
  const dayFormat = new Intl.DateTimeFormat(ui.language, { month: 'short', day: 'numeric', timeZone: 'UTC' });
  let pinned = null;
  const describe = (day) => {
    if (!day) return summary;
    const count = Number(day.count) || 0;
    const when = dayFormat.format(new Date(`${text(day.date)}T00:00:00Z`));
    const amount = count === 0 ? t(TEXTS.noContributions) : tPlural('{count} contribution', '{count} contributions', count);
    return `${when} · ${amount}`;
  };
  const weeks = list(activity.weeks).slice(-23);
  const grid = el(
    'div',
    { class: 'pr-grid' },
    weeks.map((week) =>
      el(
        'div',
        { class: 'pr-week' },
        list(week).map((day) => {
          const cell = el('span', { class: 'pr-cell', style: `grid-row:${(Number(day?.weekday) % 7) + 1};background:${LEVELS[day?.level] ?? LEVELS[0]}` });
          cell.addEventListener('mouseenter', () => (right.textContent = describe(day)));
          cell.addEventListener('mouseleave', () => (right.textContent = describe(pinned)));
          cell.addEventListener('click', () => {
            pinned = pinned === day ? null : day;
            right.textContent = describe(pinned);
          });
          return cell;
        }),
      ),
    ),
  );
  return el('div', { class: 'svc detail' }, head, grid);
}

/**
 * ui: {detail, section (the open detail's section or null), openSection(name), back(), openRow(url),
 * selection, setRows(count), bridge, language}.
 */
export function renderPullRequestCard(task, data, ui) {
  const provider = PROVIDERS[task.id] ?? PROVIDERS.integration_github;
  const pulse = data.pulse ?? {};
  if (ui.detail && ui.section === 'activity') {
    ui.setRows(0);
    return activityDetail(task, data, ui);
  }
  if (ui.detail && ui.section) {
    const names = { myPRs: TEXTS.myPRs, toReview: TEXTS.toReview, mainCI: TEXTS.mainCI };
    const rows = sectionRows(task.id, ui.section, pulse);
    ui.setRows(rows.length);
    const body = rows.length
      ? el(
          'div',
          { class: `pr-list${rows.length > 3 ? ' fade' : ''}` },
          rows.map((row, i) => {
            const element = row.make();
            element.classList.add('click');
            if (ui.selection === i) element.classList.add('selected');
            element.addEventListener('click', () => ui.openRow(row.url));
            return element;
          }),
        )
      : el('div', { class: 'svc-empty', text: t(TEXTS.nothing) });
    return el(
      'div',
      { class: 'svc detail' },
      el('div', { class: 'svc-head' }, el('button', { class: 'icon-button svc-back', type: 'button', title: t(TEXTS.back), text: '‹', onclick: () => ui.back() }), el('b', { class: 'svc-title', text: t(names[ui.section]) })),
      body,
    );
  }
  ui.setRows(0);
  const stars = data.totalStars !== undefined || data.activity;
  const right = stars
    ? el(
        'button',
        { class: 'pr-stars', type: 'button', onclick: () => ui.openSection('activity') },
        el('span', { text: `★ ${Number(data.totalStars) || 0}` }),
        el('span', { class: 'pr-strip' }, lastDays(data.activity, 7).map((day) => el('span', { class: 'pr-cell', style: `background:${LEVELS[day?.level] ?? LEVELS[0]}` }))),
      )
    : el('span', { class: 'svc-sub', text: t(TEXTS.overview) });
  const mine = myPRsSummary(pulse.myPRs);
  const review = list(pulse.toReview).length;
  const main = mainCiSummary(pulse.mainCI);
  return el(
    'div',
    { class: 'svc pulls' },
    el('div', { class: 'svc-head' }, el('span', { class: 'sdot', style: `background:${provider.colour}` }), el('b', { class: 'svc-title', text: provider.title }), right),
    el(
      'div',
      { class: 'pr-sums' },
      summaryRow(t(TEXTS.myPRs), mine.value, mine.colour, () => ui.openSection('myPRs')),
      summaryRow(t(TEXTS.toReview), String(review), review ? REVIEW_BLUE : GREY, () => ui.openSection('toReview')),
      summaryRow(t(TEXTS.mainCI), main.value, main.colour, () => ui.openSection('mainCI'), glyph(main.failing ? OCTAGON : SEAL, main.colour)),
    ),
  );
}
