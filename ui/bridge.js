// The one road between a page and the native side.
//   invoke(cmd, args) -> Promise of the command's answer (a JSON value, or an ArrayBuffer for
//                        bytes); rejects with an Error whose message is the native error text.
//   listen(event, fn) -> a function that stops listening. fn(payload) runs for every event of
//                        that name the native side sends to this window.
// The native side calls window.__nubixEvent(name, payload); pages never call it themselves.

const listeners = new Map();

export function invoke(cmd, args) {
  const ipc = globalThis.webkit?.messageHandlers?.ipc;
  if (!ipc) return Promise.reject(new Error('native bridge unavailable'));
  try {
    return Promise.resolve(ipc.postMessage({ cmd, args: args === undefined ? null : args })).then(unwrap);
  } catch (e) {
    return Promise.reject(e);
  }
}

// The native side wraps every answer: {v: value} or {b: base64 bytes}.
function unwrap(reply) {
  if (reply && typeof reply.b === 'string') {
    const text = atob(reply.b);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  }
  return reply?.v;
}

export function listen(event, fn) {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const entry = (payload) => fn(payload);
  set.add(entry);
  return () => {
    set.delete(entry);
    if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
  };
}

function deliver(name, payload) {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(payload);
    } catch (e) {
      console.error(`listener for ${name} failed`, e);
    }
  }
}

// Node imports the page modules for tests: there is no window to receive events there.
if (typeof window !== 'undefined') {
  Object.defineProperty(window, '__nubixEvent', { value: deliver, writable: false, configurable: false });
}
