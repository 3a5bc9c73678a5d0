// The island's views by name. A module that draws a view registers it here; a view nobody has
// registered is an empty panel of its table size. The controller mounts a registered view the first
// time it redraws after the registration.
//
// registerView(name, spec), spec members (all optional):
//   mount(element, island)        once, with the view's own element (class "view", data-view=name)
//   render(element, island)       on every redraw while the view is current
//   tick(dt, island) -> boolean   every frame while current; true asks for another frame
//   command(action, island) -> boolean   an in-island key passed on (viewCommand); true when handled
//   escape(island) -> boolean     Escape while current; true when the view used it
//   leave(island)                 the view stopped being current
//   size(island, {upright}) -> {width?, height?} | null   replaces the table size (question cards)

const registry = new Map();
const listeners = new Set();

export function registerView(name, spec) {
  registry.set(name, spec ?? {});
  for (const listener of [...listeners]) listener(name);
}

export const viewSpec = (name) => registry.get(name) ?? null;

export function onViewRegistered(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
