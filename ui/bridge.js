// The page side of the window shell: the only code that touches the native channel.
// A command goes out as ipc.postMessage({cmd, args}), whose Promise settles with the
// command's JSON reply or its error text. The shell delivers events by calling
// window.__nubixEvent(name, payload) with the name and payload as arguments.

const handlers = new Map();

function channel() {
  return globalThis.window?.webkit?.messageHandlers?.ipc ?? null;
}

export function invoke(cmd, args = {}) {
  const ipc = channel();
  if (!ipc) return Promise.reject(new Error('not running inside Nubix'));
  try {
    return Promise.resolve(ipc.postMessage({ cmd, args }));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Subscribes fn(payload) to an event, whichever window it was sent to; returns the unsubscribe function.
export function listen(event, fn) {
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  const entry = (payload) => fn(payload);
  set.add(entry);
  return () => {
    set.delete(entry);
    if (set.size === 0 && handlers.get(event) === set) handlers.delete(event);
  };
}

function deliver(name, payload) {
  const set = handlers.get(name);
  if (!set) return;
  for (const entry of [...set]) {
    try {
      entry(payload);
    } catch (error) {
      console.error('[bravik] event', name, 'handler failed', error);
    }
  }
}

if (typeof window !== 'undefined' && typeof window.__nubixEvent !== 'function') {
  Object.defineProperty(window, '__nubixEvent', { value: deliver, writable: false, configurable: false });
}
