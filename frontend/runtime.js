// The page's side of the desktop shell, the same under the GTK window and the web front end.
// Everything goes through window.__corvelTransport, which the shell defines before this runs.
//
//   corvel.api.Name(...args)     a bound method of the program (the stubs in bindings.js)
//   corvel.call(name, ...args)   the same by name; a Promise of the JSON result, rejected with an
//                                Error whose message is the program's error text
//   corvel.on(name, fn)          calls fn(payload) for each event `name`; returns the unsubscriber
//   corvel.minimise(), corvel.toggleMaximise(), corvel.setClipboard(text)
//   corvel.inBrowser             true in a browser tab (the web front end): there is no window to
//                                minimise, and "maximise" is the tab's full screen
//   corvel.fileAddress(id)       in a browser tab: where the finished file of job `id` downloads
//                                from; "" in the window
//
// Title bars: an element with the attribute data-corvel-drag moves the window when dragged and
// toggles maximise on a double click; inside it, buttons, links, fields, labels and anything
// marked data-corvel-no-drag keep their own behaviour.
//
// Once the page's scripts and DOMContentLoaded handlers have run, the runtime tells the shell the
// page is ready; events emitted before that are delivered then, in order.
(() => {
  "use strict";
  const transport = window.__corvelTransport;
  if (!transport) throw new Error("corvel runtime: the shell's transport is missing");

  const listeners = new Map(); // event name → Set of functions

  transport.onEvent = (name, payload) => {
    const fns = listeners.get(name);
    if (!fns) return;
    for (const fn of [...fns]) {
      try {
        fn(payload);
      } catch (err) {
        console.error(`corvel: a listener of ${name} failed:`, err);
      }
    }
  };

  const call = (name, ...args) => transport.call(name, args);

  const on = (name, fn) => {
    if (typeof fn !== "function") throw new TypeError("corvel.on needs a function");
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => listeners.get(name)?.delete(fn);
  };

  // A transport says whether it serves a browser tab; the web front end's pages are the ones on
  // http(s), the window's are on its own scheme.
  const inBrowser = "inBrowser" in transport ? !!transport.inBrowser : /^https?:$/.test(location.protocol);
  const toggleFullscreen = () => (document.fullscreenElement
    ? document.exitFullscreen()
    : document.documentElement.requestFullscreen()).then(() => null);

  const corvel = {
    call,
    on,
    inBrowser,
    api: Object.freeze({}),
    // Called once by bindings.js with the program's method names.
    bind(names) {
      const api = {};
      for (const name of names) api[name] = (...args) => call(name, ...args);
      corvel.api = Object.freeze(api);
    },
    minimise: () => (inBrowser ? Promise.resolve(null) : call("shell.minimise")),
    toggleMaximise: () => (inBrowser ? toggleFullscreen() : call("shell.toggleMaximise")),
    setClipboard: (text) => call("shell.setClipboard", String(text)),
    fileAddress: (id) => (typeof transport.fileAddress === "function" ? transport.fileAddress(String(id)) : ""),
  };
  window.corvel = corvel;

  // --- title bars ---
  const keepsItsOwnClicks = (target) =>
    !!target.closest("button, a, input, select, textarea, label, [data-corvel-no-drag]");
  const dragRegion = (target) =>
    target instanceof Element && target.closest("[data-corvel-drag]") && !keepsItsOwnClicks(target);

  // The drag starts on the first move of a held press, not on the press itself, so that a double
  // click (which does not move) still reaches the page.
  let press = null;
  document.addEventListener("mousedown", (e) => {
    press = e.button === 0 && e.detail === 1 && dragRegion(e.target) ? { x: e.screenX, y: e.screenY } : null;
  });
  document.addEventListener("mousemove", (e) => {
    if (!press || !(e.buttons & 1)) return;
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < 3) return;
    press = null;
    call("shell.beginDrag").catch(() => {});
  });
  document.addEventListener("mouseup", () => {
    press = null;
  });
  document.addEventListener("dblclick", (e) => {
    if (e.button === 0 && dragRegion(e.target)) corvel.toggleMaximise().catch(() => {});
  });

  // --- ready ---
  const ready = () => setTimeout(() => call("shell.ready").catch((err) => console.error("corvel:", err)), 0);
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else ready();
})();
