// The stand-in of the native bridge, injected before any page script with the same API as the
// program's (`label`, `invoke`, `listen`, `isVisible`, `startDragging`). It answers `invoke`
// from the test's table, logs every call, emits events on request and can hold a registration
// back. Runs in the page; `setup` is the test's JSON.
(setup) => {
  const calls = [];
  const listeners = new Map(); // event → Set of callbacks in place
  const held = new Map(); // event → functions that complete a held registration
  const pending = new Map(); // command → resolvers of held answers, oldest first
  const table = setup.commands ?? {};
  const settle = (entry, resolve, reject) => {
    if (entry && Object.hasOwn(entry, "error")) reject(entry.error);
    else resolve(entry ? entry.value ?? null : null);
  };
  const control = {
    calls,
    // Answers the oldest held call of `command`.
    answer(command, entry) {
      const queue = pending.get(command) ?? [];
      const next = queue.shift();
      if (!next) throw new Error(`no held call of ${command}`);
      settle(entry, next.resolve, next.reject);
    },
    // Changes how later calls of `command` are answered.
    setAnswer(command, entry) {
      table[command] = entry;
    },
    heldCalls: (command) => (pending.get(command) ?? []).length,
    emit(event, payload) {
      for (const callback of [...(listeners.get(event) ?? [])]) callback({ event, payload });
    },
    register(event) {
      const queue = held.get(event) ?? [];
      held.set(event, []);
      for (const complete of queue) complete();
      return queue.length;
    },
    listenerCount: (event) => (listeners.get(event) ?? new Set()).size,
  };
  const api = Object.freeze({
    label: setup.label,
    invoke(command, args) {
      calls.push({ command, args: args ?? null });
      const entry = table[command];
      return new Promise((resolve, reject) => {
        if (entry === undefined) reject(`unknown command ${command}`);
        else if (entry && entry.hold) {
          if (!pending.has(command)) pending.set(command, []);
          pending.get(command).push({ resolve, reject });
        } else if (entry && entry.delayMs) setTimeout(() => settle(entry, resolve, reject), entry.delayMs);
        else settle(entry, resolve, reject);
      });
    },
    listen(event, callback) {
      calls.push({ listen: event });
      const add = () => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(callback);
        return () => listeners.get(event).delete(callback);
      };
      const hold = setup.holdRegistration ?? [];
      if (!hold.includes(event)) return add();
      return new Promise((resolve) => {
        if (!held.has(event)) held.set(event, []);
        held.get(event).push(() => resolve(add()));
      });
    },
    isVisible: () => Promise.resolve(setup.visible ?? false),
    startDragging: () => {
      calls.push({ service: "startDragging" });
      return Promise.resolve(null);
    },
  });
  Object.defineProperty(window, "velmor", { value: api, writable: false, configurable: false });
  Object.defineProperty(window, "__standIn", { value: control, writable: false, configurable: false });
};
