// The page under load: 10,000 jobs in the list, 50 of them running with four "job:update" events a
// second each (the fake program of the browser tests, ticking every 250 ms), in Debian's Chromium.
// Reports the time to the first full list, then the page's work per frame, rAF deltas and long tasks
// over a steady window and a scrolling one, and writes them to bench/results/page-YYYYMMDD-HHMMSS.md. A benchmark: it prints figures and asserts nothing.
//
//   node bench/page/run.mjs            # BENCH_PAGE_SECONDS=10, BENCH_PAGE_JOBS=10000, BENCH_PAGE_RUNNING=50
import {mkdir, writeFile} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {execFileSync} from 'node:child_process';
import {fileURLToPath} from 'node:url';
import {launchBrowser, openPage, startStaticServer} from '../../tests/web/page/page_harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const SECONDS = Number(process.env.BENCH_PAGE_SECONDS || 10);
const JOBS = Number(process.env.BENCH_PAGE_JOBS || 10000);
const RUNNING = Number(process.env.BENCH_PAGE_RUNNING || 50);
const TICK_MS = 250; // four events a second per running job

// A long-time user's queue: the running jobs at the front, then mostly finished ones, some paused,
// failed and queued (queued ones stay queued: the fake's slots are all taken by the running jobs).
function seedJobs() {
  const now = Date.now();
  const exts = ['zip', 'iso', 'mp4', 'pdf', 'tar.gz', 'mkv', 'exe', 'mp3'];
  const jobs = [];
  for (let i = 0; i < JOBS; i++) {
    const size = 1e6 * (1 + (i * 7919) % 4000);
    const job = {id: `j${i}`, url: `https://mirror${i % 23}.example.test/pub/file-${i}.${exts[i % exts.length]}`,
      size, done: size, status: 'done', addedAt: now - (JOBS - i) * 60000, finishedAt: now - (JOBS - i) * 50000};
    if (i < RUNNING) Object.assign(job, {status: 'downloading', size: 1e15, done: i * 1e6, conns: 8, rate: 1e6 + i * 1e5});
    else if (i % 10 === 1) Object.assign(job, {status: 'paused', done: size / 3});
    else if (i % 25 === 2) Object.assign(job, {status: 'error', done: size / 5, error: 'the server answered 503 Service Unavailable'});
    else if (i % 50 === 3) Object.assign(job, {status: 'queued', done: 0});
    jobs.push(job);
  }
  return jobs;
}

// Runs in the page before its own scripts. Records when the list first shows every job (the grid
// counts them all and the rows in view are drawn, after the frame that shows it has been painted),
// every long task, and, while recording, per frame: the rAF delta and the page's own work, that is
// the time spent in its event handlers, animation-frame callbacks and scroll handlers plus the style
// and layout they leave (forced and timed after each frame callback and scroll handler, and at each
// frame's start for what the events left).
// Headless Chromium paces frames at 60 Hz whatever the switches, so the rAF delta has a floor of
// 16.7 ms; the work per frame is the figure that says whether a frame fits in 8 ms.
function probe([jobs]) {
  const m = window.__bench = {firstList: null, longTasks: [], deltas: [], work: [], spent: 0};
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
      afterPaint(() => { m.firstList = performance.now(); });
    } else raf(watch);
  };
  raf(watch);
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

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const ms = (v) => (v === undefined || v === null ? '—' : v.toFixed(1));

function machine() {
  const sh = (cmd, args) => { try { return execFileSync(cmd, args, {encoding: 'utf8'}).trim(); } catch { return '?'; } };
  return {
    cpus: `${os.cpus().length} cores (${os.cpus()[0]?.model ?? '?'})`,
    memory: `${Math.round(os.totalmem() / 2 ** 20)} MiB`,
    load: os.loadavg().map((l) => l.toFixed(2)).join(' '),
    kernel: os.release(),
    chromium: sh('/usr/lib/chromium/chromium', ['--version']),
    commit: sh('git', ['-C', root, 'rev-parse', '--short', 'HEAD']) + (sh('git', ['-C', root, 'status', '--porcelain', 'frontend']) ? ' (frontend modified)' : ''),
  };
}

const SCROLL_PX = 168; // three rows a frame: a brisk wheel

async function main() {
  const facts = machine();
  const server = await startStaticServer();
  const browser = await launchBrowser({args: ['--disable-frame-rate-limit', '--disable-gpu-vsync']});
  try {
    const {page: p, errors} = await openWithProbe(browser, server);
    await p.waitForFunction(() => window.__bench.firstList !== null, null, {timeout: 120000, polling: 100});
    const firstList = await p.evaluate(() => window.__bench.firstList);
    const phase = async (scrollBy) => {
      const from = await p.evaluate(() => performance.now());
      await p.evaluate(([s, by]) => window.__bench.record(s * 1000, by), [SECONDS, scrollBy]);
      const {deltas, work} = await p.evaluate(() => window.__bench.take());
      const tasks = (await p.evaluate(() => window.__bench.longTasks)).filter((t) => t.start >= from);
      return summary(deltas, work, tasks);
    };
    const steady = await phase(0);
    const scrolling = await phase(SCROLL_PX);
    const m = await p.evaluate(() => ({longTasks: window.__bench.longTasks, rows: document.querySelectorAll('#list .row').length}));
    const events = await p.evaluate(() => window.__benchEvents ?? null);
    const result = {
      firstList, steady, scrolling, events, errors, rows: m.rows,
      beforeList: m.longTasks.filter((t) => t.start < firstList).map((t) => t.duration),
      afterList: m.longTasks.filter((t) => t.start >= firstList),
    };
    const report = render(facts, result);
    process.stdout.write(report);
    const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
    const file = path.join(root, 'bench/results', `page-${stamp}.md`);
    await mkdir(path.dirname(file), {recursive: true});
    await writeFile(file, report);
    console.log(`\nwritten to ${path.relative(root, file)}`);
  } finally {
    await browser.close();
    await server.close();
  }
}

function summary(deltas, work, tasks) {
  const d = [...deltas].sort((a, b) => a - b);
  const w = [...work].sort((a, b) => a - b);
  return {
    frames: d.length, deltaMedian: quantile(d, 0.5), deltaP99: quantile(d, 0.99),
    workMedian: quantile(w, 0.5), workP99: quantile(w, 0.99), workWorst: w.at(-1),
    longTasks: tasks.length, longest: tasks.length ? Math.max(...tasks.map((t) => t.duration)) : 0,
  };
}

// The probe has to be in place before the page's scripts run, so it goes in as an init script; the
// count of "job:update" events the page receives is taken from the transport.
async function openWithProbe(browser, server) {
  const context = browser.context;
  await context.addInitScript(`(${probe})([${JOBS}]);`);
  await context.addInitScript(() => {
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
      },
    });
  });
  return openPage(browser, server, {seed: {jobs: seedJobs(), tick: TICK_MS, slots: RUNNING}});
}

function render(f, r) {
  const verdict = (ok) => (ok ? 'met' : '**missed**');
  const rows = (name, x) => `| ${name}: page work per frame, median ms (${x.frames} frames) | ${ms(x.workMedian)} | < 8 | ${verdict(x.workMedian < 8)} |
| ${name}: page work per frame, 99th percentile / worst ms | ${ms(x.workP99)} / ${ms(x.workWorst)} | | |
| ${name}: rAF delta, median / 99th percentile ms (60 Hz floor) | ${ms(x.deltaMedian)} / ${ms(x.deltaP99)} | | |
| ${name}: long tasks, count / longest ms | ${x.longTasks} / ${ms(x.longest)} | ≤ 50 | ${verdict(x.longest <= 50)} |`;
  return `# The page under load — ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC

- Machine: ${f.cpus}, ${f.memory} memory, load before the run: ${f.load}; kernel ${f.kernel}
- Browser: ${f.chromium}, headless, \`--disable-frame-rate-limit --disable-gpu-vsync\` (headless Chromium keeps its 60 Hz pacing anyway, so rAF deltas cannot go below about 16.7 ms: the frame figure is the page's own work per frame, see bench/README.md)
- Page: frontend/ at ${f.commit}, behind the browser tests' fake program (tests/web/page/fake_backend.js)
- Load: ${JOBS} jobs listed, ${RUNNING} running, one "job:update" per running job every ${TICK_MS} ms; two windows of ${SECONDS} s after the first full list, the second scrolling the list ${SCROLL_PX} px a frame (${r.events ?? '?'} "job:update" events reached the page in all)

| figure | value | target | |
|---|---:|---:|---|
| first full list of ${JOBS} jobs, ms after navigation start (painted) | ${ms(r.firstList)} | < 500 | ${verdict(r.firstList < 500)} |
${rows('steady', r.steady)}
${rows('scrolling', r.scrolling)}

Long tasks before the first list (ms): ${r.beforeList.length ? r.beforeList.map(ms).join(', ') : 'none'}.
Rows drawn at the end: ${r.rows}. Page errors: ${r.errors.length ? r.errors.join('; ') : 'none'}.
`;
}

main().catch((err) => { console.error(err); process.exitCode = 1; });
