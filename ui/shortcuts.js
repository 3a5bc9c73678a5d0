// The table module the island page and the settings hub share. Its three parts:
// pills, wardrobe, colours and Spotify; the island's store; chat providers, the accounts
// panel, WhatsApp texts and the keyboard tables.

export * from './shortcuts-pills.js';
export * from './shortcuts-store.js';
export * from './shortcuts-chat.js';
