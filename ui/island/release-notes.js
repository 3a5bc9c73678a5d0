// The releases the what's-new tour knows, newest first: {version, items: [{icon, title, detail}]},
// title and detail by interface language ("en" is the fallback).

import { RELEASE_TEXTS } from './release-notes-i18n.js';

const item = (icon, title, detail) => ({ icon, title: { en: title }, detail: { en: detail } });

export const RELEASES = Object.freeze([
  {
    version: '0.5.9',
    items: [
      item('phone', 'Add a VPS from the iPhone', 'Pair a server from your phone and watch its agents here.'),
      item('bolt', 'Scripts and Codex run faster', 'Hooks answer sooner and Codex sessions start quicker.'),
      item('bell', 'See when Nubix needs you', 'A clear sign when an agent waits for your answer.'),
    ],
  },
  { version: '0.5.8', items: [item('chat', 'Your own answer is sent', 'Type your own reply to a question card and it goes out as written.')] },
  {
    version: '0.5.7',
    items: [
      item('clock', 'More time to answer', 'Question cards wait longer before they give up.'),
      item('bell', 'A word when time runs out', 'The island tells you when a card closed unanswered.'),
    ],
  },
  {
    version: '0.5.6',
    items: [
      item('shield', 'The right account at the limit', 'When one account hits its limit the chat moves to the next.'),
      item('checklist', 'Switching skips half logins', 'Accounts without a finished login are left out.'),
      item('phone', 'Manage accounts from the iPhone', 'See and switch your accounts from the phone.'),
    ],
  },
  {
    version: '0.5.5',
    items: [
      item('bell', 'Answers that always go out', 'Your approvals reach the agent even when it is slow to ask.'),
      item('bug', 'Old artifacts stay quiet', 'Leftovers of finished sessions no longer wake the island.'),
    ],
  },
  {
    version: '0.5.3',
    items: [
      item('chat', 'WhatsApp in the island', 'Read and answer WhatsApp messages without leaving your editor.'),
      item('download', 'Set up in one click', 'Agent hooks install themselves from the settings.'),
      item('shield', 'Nothing leaves your computer', 'Your sessions and recaps stay on this machine.'),
    ],
  },
  {
    version: '0.5.2',
    items: [
      item('update', 'Nubix turns blue for updates', 'The mascot turns blue when a new version waits.'),
      item('sparkles', 'What’s new, right here', 'A short tour after each update.'),
      item('puzzle', 'GitLab and Gitea', 'Merge requests and pull requests from both, next to GitHub.'),
      item('phone', 'Weekly recap on Android', 'Last week’s recap on your Android phone too.'),
    ],
  },
  {
    version: '0.5.1',
    items: [
      item('update', 'New version in the island', 'Updates are offered right in the island.'),
      item('languages', 'German and Turkish', 'Two more interface languages.'),
      item('clock', 'A clock in the island', 'The time beside the mascot when you want it.'),
      item('bolt', 'Lighter on Linux', 'Less work for the processor while nothing happens.'),
    ],
  },
]);

// The other languages' texts, listed item by item in the same order.
for (const [language, texts] of Object.entries(RELEASE_TEXTS)) {
  RELEASES.flatMap((release) => release.items).forEach((entry, index) => {
    const [title, detail] = texts[index] ?? [];
    if (title) entry.title[language] = title;
    if (detail) entry.detail[language] = detail;
  });
}

/** The release of `version` when it has items. */
export const releaseFor = (version) => RELEASES.find((r) => r.version === version && r.items.length > 0) ?? null;

/** An item's text in `language`, else English. */
export const localized = (record, language) => record?.[language] ?? record?.en ?? '';
