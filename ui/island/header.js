// The expanded panel's header: four tabs on the left; the plan pills, the island-settings gear and
// the mute button on the right.

import { el, icon, liveText } from '../load.js';
import { icons } from './icons.js';

const TABS = [
  { view: 'overview', title: liveText('Overview'), icon: icons.house, lit: ['overview', 'empty'] },
  { view: 'prompt', title: liveText('Ask'), icon: icons.bubble, lit: ['prompt'] },
  { view: 'accounts', title: liveText('Accounts'), icon: icons.gauge, lit: ['accounts'] },
  { view: 'upload', title: liveText('Drop'), icon: icons.plus, lit: ['upload'] },
];

export class IslandHeader {
  constructor(island) {
    this.island = island;
    this.tabs = TABS.map((tab) => {
      const button = el('button', { class: 'tab', type: 'button', title: tab.title, 'data-tab': tab.view });
      button.append(icon(tab.icon, 14, tab.view === 'upload' ? { stroke: 2 } : {}));
      button.addEventListener('click', () => this.open(tab.view));
      return { ...tab, button };
    });
    this.plans = el('div', { class: 'plans' });
    this.gear = el('button', { class: 'hbtn gear', type: 'button', title: liveText('Settings') });
    this.gear.addEventListener('click', () => this.open('settings'));
    this.mute = el('button', { class: 'hbtn mute', type: 'button', title: liveText('Mute') });
    this.mute.addEventListener('click', () => island.toggleSound());
    this.element = el(
      'header',
      { class: 'hdr' },
      el('div', { class: 'tabs' }, this.tabs.map((tab) => tab.button)),
      el('div', { class: 'hright' }, this.plans, this.gear, this.mute),
    );
    this.drawn = { gear: null, mute: null };
  }

  open(view) {
    this.island.sounds.play('blip');
    this.island.controller.setView(view);
  }

  render() {
    const { store } = this.island;
    const view = store.view;
    for (const tab of this.tabs) tab.button.classList.toggle('on', tab.lit.includes(view));
    const onSettings = view === 'settings';
    if (this.drawn.gear !== onSettings) {
      this.gear.replaceChildren(icon(onSettings ? icons.gearFilled : icons.gear, 14, onSettings ? {} : { stroke: 1.6 }));
      this.gear.classList.toggle('on', onSettings);
      this.drawn.gear = onSettings;
    }
    const soundOn = store.settings.soundEnabled !== false;
    if (this.drawn.mute !== soundOn) {
      this.mute.replaceChildren(icon(soundOn ? icons.speakerOn : icons.speakerOff, 14, { stroke: 1.6 }));
      this.drawn.mute = soundOn;
    }
    this.element.classList.toggle('clear', view === 'confused');
  }
}
