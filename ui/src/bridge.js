// The one door to the native side. The program injects `window.velmor` into every page before
// any script runs: `label`, `invoke(command, args)`, `listen(event, callback)` (answers the
// function that stops listening, or a promise of it), `isVisible()` and `startDragging()`.
// Nothing else in the front end touches it.

const native = () => (typeof window === "undefined" ? undefined : window.velmor);

// The label of the window this page runs in; known without a call.
export function windowLabel() {
  return native()?.label ?? "";
}

// Calls a native command; resolves to its answer or rejects with its failure value (a code text
// or a sentence).
export function invokeCommand(command, args) {
  const bridge = native();
  if (!bridge) return Promise.reject(new Error("no native bridge"));
  try {
    return Promise.resolve(args === undefined ? bridge.invoke(command) : bridge.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// For commands whose answer the view does not need: the next snapshot shows the outcome.
export function fireAndForget(command, args) {
  invokeCommand(command, args).catch((error) => console.error(`${command} failed`, error));
}

// Listens to one event; answers at once a function that stops listening. The registration may
// complete later: a caller that has already stopped by then is unregistered at once, and
// `onRegistered` runs only for a listener that is really in place.
function subscribe(event, deliver, onRegistered) {
  let cancelled = false;
  let unlisten = null;
  const bridge = native();
  if (!bridge) return () => {};
  let registration;
  try {
    registration = bridge.listen(event, (message) => {
      if (!cancelled) deliver(message?.payload);
    });
  } catch (error) {
    registration = Promise.reject(error);
  }
  Promise.resolve(registration).then(
    (undo) => {
      if (cancelled) {
        if (typeof undo === "function") undo();
        return;
      }
      unlisten = typeof undo === "function" ? undo : null;
      if (onRegistered) onRegistered();
    },
    (error) => console.error(`listening to ${event} failed`, error),
  );
  return () => {
    if (cancelled) return;
    cancelled = true;
    const undo = unlisten;
    unlisten = null;
    if (undo) undo();
  };
}

export const subscribeSnapshot = (callback, onRegistered) => subscribe("snapshot", callback, onRegistered);
export const onFirstRunLevels = (callback) => subscribe("first-run-levels", callback);
export const onWindowVisibility = (label, callback) =>
  subscribe("window-visibility", (payload) => {
    if (payload && payload.label === label) callback(payload.visible);
  });
export const onAppearance = (callback) => subscribe("appearance", (payload) => callback(payload?.appearance));
export const onSignInNotice = (callback) => subscribe("sign-in-notice", (payload) => callback(payload?.kind));
export const onProcessing = (callback) => subscribe("processing", callback);

// Whether this page's own window is shown.
export function isWindowVisible() {
  const bridge = native();
  if (!bridge) return Promise.reject(new Error("no native bridge"));
  return Promise.resolve(bridge.isVisible());
}

// Closes this page's own window as its title bar's close button does: the program only hides it.
export function closeWindow() {
  if (typeof window !== "undefined") window.close();
}

// A system move-drag of this page's own window (the badge is moved by its body).
export function startWindowDrag() {
  const bridge = native();
  if (!bridge) return Promise.reject(new Error("no native bridge"));
  return Promise.resolve(bridge.startDragging());
}
