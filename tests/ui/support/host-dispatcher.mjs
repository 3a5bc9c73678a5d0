// Forwards a page's commands to a test host program that runs the real dispatcher, one JSON line
// each way over the program's standard streams:
//   to the host:   {"id": 1, "window": "island", "cmd": "boot", "args": {}}
//   from the host: {"id": 1, "value": ...} or {"id": 1, "error": "text"}, in any order,
//                  and {"event": "settings-changed", "window": "island" | "*", "payload": ...}
// Use it as openApp's dispatch; hand onEvent to forward the host's events to the page.

import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';

// The environment of a program that must read and write only the product folders below home.
export function privateHomeEnv(home) {
  return {
    ...process.env,
    HOME: home,
    USERPROFILE: home,
    APPDATA: path.join(home, 'roaming'),
    LOCALAPPDATA: path.join(home, 'local'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
  };
}

export function startHostDispatcher(program, args = [], { env = process.env } = {}) {
  const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  const eventListeners = new Set();
  let nextId = 0;
  let exited = null;

  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return; // not ours: the host's own diagnostics
    }
    if (typeof message.event === 'string') {
      for (const listener of eventListeners) listener(message.event, message.payload ?? null, message.window ?? '*');
      return;
    }
    const pending = waiting.get(message.id);
    if (!pending) return;
    waiting.delete(message.id);
    if ('error' in message) pending.reject(new Error(String(message.error)));
    else pending.resolve(message.value ?? null);
  });
  child.on('exit', (code, signal) => {
    exited = new Error(`test host ended (${signal ?? code})`);
    for (const pending of waiting.values()) pending.reject(exited);
    waiting.clear();
  });

  return {
    dispatch(cmd, args, window = 'island') {
      if (exited) return Promise.reject(exited);
      nextId += 1;
      const id = nextId;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        child.stdin.write(`${JSON.stringify({ id, window, cmd, args: args ?? {} })}\n`);
      });
    },
    onEvent(listener) {
      eventListeners.add(listener);
      return () => eventListeners.delete(listener);
    },
    async stop() {
      if (exited) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGTERM'), 5000);
      await ended;
      clearTimeout(timer);
    },
  };
}

/** Forwards the host's events to an opened app whose window label matches (or to every app for "*"). */
export function forwardHostEvents(host, app, label = 'island') {
  return host.onEvent((event, payload, window) => {
    if (window === '*' || window === label) app.emit(event, payload).catch(() => {});
  });
}
