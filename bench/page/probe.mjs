// What the page benchmark puts into the page before the page's own scripts run, shared by the run
// on the fake program and the run on the built corvel program.
//
// `probe` records when the list first shows every job (the grid counts them all and the rows in
// view are drawn, after the frame that shows it has been painted), every long task, and, while
// recording, per frame: the rAF delta and the page's own work, that is the time spent in its event
// handlers, animation-frame callbacks and scroll handlers plus the style and layout they leave
// (forced and timed after each frame callback and scroll handler, and at each frame's start for
// what the events left).
// Headless Chromium paces frames at 60 Hz whatever the switches, so the rAF delta has a floor of
// 16.7 ms; the work per frame is the figure that says whether a frame fits in 8 ms.
export function probe([jobs]) {
  const m = window.__bench = {firstList: null, longTasks: [], deltas: [], work: [], spent: 0, calls: []};
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) m.longTasks.push({start: e.startTime, duration: e.duration});
  }).observe({type: 'longtask', buffered: true});
  const layout = () => document.documentElement.getBoundingClientRect();
  // Event handlers are timed alone: the frame's start takes the style and layout they leave.
  m.timed = (fn, withLayout = true) => function (...args) {
    const start = performance.now();
    try { return fn.apply(this, args); } finally { if (withLayout) layout(); m.spent += performance.now() - start; }
  };
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => raf(m.timed(cb));
  const listen = EventTarget.prototype.addEventListener;
  EventTarget.prototype.addEventListener = function (type, fn, options) {
    return listen.call(this, type, type === 'scroll' && typeof fn === 'function' ? m.timed(fn) : fn, options);
  };
  const afterPaint = (fn) => raf(() => { const c = new MessageChannel(); c.port1.onmessage = fn; c.port2.postMessage(0); });
  const watch = () => {
    const grid = document.getElementById('grid');
    if (grid && Number(grid.getAttribute('aria-rowcount')) === jobs + 1 && document.querySelector('#list .row')) {
      m.listed = performance.now();
      // The benchmark learns of it through a binding rather than by polling, which would run its
      // own scripts in the page while the page is being timed.
      afterPaint(() => { m.firstList = performance.now(); window.__benchListed?.(); });
    } else raf(watch);
  };
  raf(watch);
  // When the page's script starts: the first thing app.js does is look up its elements.
  const byId = Document.prototype.getElementById;
  Document.prototype.getElementById = function (id) {
    if (m.scriptStart === undefined && document.readyState !== 'loading') m.scriptStart = performance.now();
    return byId.call(this, id);
  };
  // Records for `ms`; with `scrollBy` the list scrolls that many pixels a frame, back to the top at
  // its end.
  m.record = (ms, scrollBy = 0) => new Promise((resolve) => {
    const list = document.getElementById('list');
    const end = performance.now() + ms;
    let last = 0;
    const frame = (t) => {
      const start = performance.now();
      layout(); // what the events since the last frame left to do
      m.spent += performance.now() - start;
      if (last) { m.deltas.push(t - last); m.work.push(m.spent); }
      last = t;
      m.spent = 0;
      if (scrollBy) list.scrollTop = list.scrollTop + list.clientHeight >= list.scrollHeight - 1 ? 0 : list.scrollTop + scrollBy;
      if (t < end) raf(frame); else resolve();
    };
    raf(frame);
  });
  m.take = () => { const r = {deltas: m.deltas, work: m.work}; m.deltas = []; m.work = []; return r; };
}

// Wraps the shell's transport as it is installed: counts the "job:update" events that reach the
// page and times every call from the moment the page makes it until its answer is in.
export function watchTransport() {
  window.__benchEvents = 0;
  let t;
  Object.defineProperty(window, '__corvelTransport', {
    configurable: true,
    get: () => t,
    set: (v) => {
      t = v;
      let handler = null;
      Object.defineProperty(v, 'onEvent', {
        configurable: true,
        get: () => handler && window.__bench.timed((n, p) => { if (n === 'job:update') window.__benchEvents++; return handler(n, p); }, false),
        set: (h) => { handler = h; },
      });
      const call = v.call.bind(v);
      v.call = (name, args) => {
        const c = {name, sent: performance.now()};
        window.__bench.calls.push(c);
        const answer = call(name, args);
        answer.then(() => { c.answered = performance.now(); }, () => { c.failed = performance.now(); });
        return answer;
      };
    },
  });
}

export const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
export const median = (values) => quantile([...values].sort((a, b) => a - b), 0.5);
export const ms = (v) => (v === undefined || v === null ? '—' : v.toFixed(1));
