// A stand-in island for the agent-side page tests: the real store, hook handler, cards, diff card
// and status views, with a recording controller and sound player in place of the page shell.
import { CommandBridge } from '/engine.js';
import { UiStore } from '/shortcuts-store.js';
import { installAgents } from '/island/sessions.js';
import { createStatusViews } from '/island/status.js';

const store = new UiStore('linux');
store.loadIntegrationTasks();
store.mode = 'compact';
const controllerCalls = [];
const sounds = [];

const controller = {
  reveal() {
    controllerCalls.push(['reveal']);
    if (store.mode === 'hidden') store.mode = 'compact';
  },
  alert(view) {
    controllerCalls.push(['alert', view]);
    store.mode = 'expanded';
    store.view = view;
    store.notify();
  },
  setView(view) {
    controllerCalls.push(['setView', view]);
    store.mode = 'expanded';
    store.view = view;
    store.notify();
  },
  notice(text) {
    controllerCalls.push(['notice', text]);
  },
  closeApproval() {
    controllerCalls.push(['closeApproval']);
    store.endApproval();
    store.view = store.defaultView;
    store.notify();
  },
  foldApproval() {
    controllerCalls.push(['foldApproval']);
    store.mode = 'compact';
    store.notify();
  },
  collapse() {
    controllerCalls.push(['collapse']);
    store.mode = 'compact';
    store.notify();
  },
};

const ctx = {
  store,
  controller,
  sounds: { play: (name) => sounds.push(name) },
  commands: CommandBridge,
  onRateLimits: (limits) => controllerCalls.push(['rateLimits', limits]),
  clipboard: (text) => (window.__clipboardFails ? Promise.reject(new Error('denied')) : ((window.__clipboard = text), Promise.resolve())),
};
const agents = installAgents(ctx);
const status = createStatusViews(ctx);

const view = document.getElementById('view');
let drawn = null;
let shownView = null;
store.subscribe(() => {
  const key = `${store.mode}:${store.view}:${store.view === 'approval' || store.view === 'question' ? '' : JSON.stringify([store.focusId, store.settings, store.tasks.map((t) => [t.state, t.steps.length])])}`;
  // Redraw on every notification like the page does, but keep a focused free-text field alive.
  if (drawn === key && document.activeElement?.classList.contains('answer-field')) return;
  drawn = key;
  let node = null;
  if (shownView !== `${store.mode}:${store.view}`) status.leave();
  shownView = `${store.mode}:${store.view}`;
  if (store.mode === 'expanded') {
    if (store.view === 'approval') node = agents.cards.renderApproval();
    else if (store.view === 'question') node = agents.cards.renderQuestion();
    else node = status.render(store.view);
  }
  view.replaceChildren(...(node ? [node] : []));
  view.dataset.view = store.mode === 'expanded' ? store.view : '';
});

window.__island = { store, agents, controllerCalls, sounds, controllerSetView: (view) => controller.setView(view) };
window.__islandReady = true;
