// Path data of the island's icons on a 24-unit grid (drawn with icon() of load.js).
export const icons = Object.freeze({
  house: 'M4 11 12 4l8 7v8a1 1 0 0 1-1 1h-4v-6h-6v6H5a1 1 0 0 1-1-1z',
  bubble: 'M5 5h14a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2h-8l-5 4v-4H5a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2z',
  plus: 'M12 5v14M5 12h14',
  gauge: 'M4 17a8 8 0 1 1 16 0M12 17l4-5',
  gear:
    'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM19.4 13.5l1.6 1.2-2 3.4-1.9-.7a7 7 0 0 1-1.7 1l-.3 2h-4l-.3-2a7 7 0 0 1-1.7-1l-1.9.7-2-3.4 1.6-1.2a7 7 0 0 1 0-3L3.2 9.3l2-3.4 1.9.7a7 7 0 0 1 1.7-1l.3-2h4l.3 2a7 7 0 0 1 1.7 1l1.9-.7 2 3.4-1.6 1.2a7 7 0 0 1 0 3z',
  gearFilled:
    'M13.7 2.5l.4 2.1a7.5 7.5 0 0 1 1.8 1l2-.8 1.8 3-1.7 1.4a7.5 7.5 0 0 1 0 2.1l1.7 1.4-1.8 3-2-.8a7.5 7.5 0 0 1-1.8 1l-.4 2.1h-3.4l-.4-2.1a7.5 7.5 0 0 1-1.8-1l-2 .8-1.8-3 1.7-1.4a7.5 7.5 0 0 1 0-2.1L4.3 7.8l1.8-3 2 .8a7.5 7.5 0 0 1 1.8-1l.4-2.1zM12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z',
  speakerOn: 'M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6M18.5 6.5a7.5 7.5 0 0 1 0 11',
  speakerOff: 'M4 9h4l5-4v14l-5-4H4zM16 9l5 6M21 9l-5 6',
});

// The release notes' icons: line drawings on the same 24-unit grid, stroked (icon(path, size, { stroke })).
export const releaseIcons = Object.freeze({
  update: 'M20 12a8 8 0 1 1-2.4-5.7M19.5 3.5v4h-4M12 8v8M9 11l3-3 3 3',
  languages: 'M4 6h9M8.5 4v2M11 6c-1 4-3.5 7-6.5 8.5M6.5 9.5c1.2 2 2.8 3.3 4.5 4M12 20l4-9 4 9M13.3 17h5.4',
  terminal: 'M5 4h14a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2zM7 9l3 3-3 3M12 15h5',
  checklist: 'M4 6.5l1.5 1.5L8 5.5M4 12.5 5.5 14 8 11.5M4 18.5 5.5 20 8 17.5M11 7h9M11 13h9M11 19h9',
  bell: 'M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15zM10 20.5a2 2 0 0 0 4 0',
  chat: 'M5 5h14a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2h-8l-5 4v-4H5a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2zM8 10h8M8 13h5',
  mic: 'M12 3a3 3 0 0 1 3 3v5a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM6 11a6 6 0 0 0 12 0M12 17v4M9 21h6',
  phone: 'M8 2.5h8a2 2 0 0 1 2 2v15a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2v-15a2 2 0 0 1 2-2zM11 18.5h2',
  shield: 'M12 3 5 6v5c0 4.5 3 8.3 7 10 4-1.7 7-5.5 7-10V6zM9 12l2 2 4-4',
  sparkles: 'M10 3l1.6 4.9L16.5 9.5l-4.9 1.6L10 16l-1.6-4.9L3.5 9.5l4.9-1.6zM18 14l.8 2.2 2.2.8-2.2.8L18 20l-.8-2.2-2.2-.8 2.2-.8zM18 3v4M16 5h4',
  bolt: 'M13 2 4.5 13.5H11L10 22l8.5-11.5H13z',
  puzzle:
    'M4 8h3.5a2 2 0 1 1 4 0H15v3.5a2 2 0 1 1 0 4V19H11.5a2 2 0 1 0-4 0H4v-3.5a2 2 0 1 0 0-4z',
  paint: 'M12 3a9 9 0 0 0 0 18c1.2 0 2-.8 2-1.8 0-1.3-1.2-1.7-1.2-2.7 0-.9.7-1.5 1.6-1.5H17a4 4 0 0 0 4-4c0-4.4-4-8-9-8zM7.5 11.5h.01M10 7.5h.01M15 7.5h.01',
  eye: 'M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12zM12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z',
  keyboard: 'M4 6h16a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2zM6 10h.01M10 10h.01M14 10h.01M18 10h.01M8 14h8',
  heart: 'M12 20s-8-4.8-8-10.5A4.5 4.5 0 0 1 12 7a4.5 4.5 0 0 1 8 2.5C20 15.2 12 20 12 20z',
  clock: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 7v5l3.5 2',
  download: 'M12 3v12M7 10l5 5 5-5M4 17v2a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-2',
  bug:
    'M9 7.5V6a3 3 0 0 1 6 0v1.5M8 8h8a1 1 0 0 1 1 1v4a5 5 0 0 1-10 0V9a1 1 0 0 1 1-1zM12 8v10M3.5 9 7 10.5M20.5 9 17 10.5M3 14h4M17 14h4M4 19.5l3.5-2.5M20 19.5 16.5 17',
});

/** The path of a release note's icon; an unknown name draws the sparkles. */
export const releaseIcon = (name) => (Object.hasOwn(releaseIcons, name) ? releaseIcons[name] : releaseIcons.sparkles);
