// The page under load: 10,000 jobs in the list, 50 of them running with four "job:update" events a
// second each (the fake program of the browser tests, ticking every 250 ms), in Debian's Chromium.
// Reports the time to the first full list, then frame times (requestAnimationFrame deltas; headless
// Chromium keeps its 60 Hz pacing, see bench/README.md) and long tasks over a window, and writes
// them to bench/results/page-YYYYMMDD-HHMMSS.md. A benchmark: it prints figures and asserts nothing.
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

// Runs in the page before its own scripts: records when #list first holds every job (after the
// frame that shows it has been painted), every long task, and, once started, rAF deltas.
function probe([jobs]) {
  const m = window.__bench = {firstList: null, longTasks: [], deltas: [], recording: false};
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) m.longTasks.push({start: e.startTime, duration: e.duration});
  }).observe({type: 'longtask', buffered: true});
  const afterPaint = (fn) => requestAnimationFrame(() => { const c = new MessageChannel(); c.port1.onmessage = fn; c.port2.postMessage(0); });
  const watch = () => {
    const list = document.getElementById('list');
    if (list && list.childElementCount >= jobs) afterPaint(() => { m.firstList = performance.now(); });
    else requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
  let last = 0;
  m.record = (ms) => new Promise((resolve) => {
    const end = performance.now() + ms;
    const frame = (t) => {
      if (last) m.deltas.push(t - last);
      last = t;
      if (t < end) requestAnimationFrame(frame); else resolve();
    };
    requestAnimationFrame(frame);
  });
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

async function main() {
  const facts = machine();
  const server = await startStaticServer();
  // Without the cap rAF would run as soon as the previous frame is done; headless Chromium 156 keeps it.
  const browser = await launchBrowser({args: ['--disable-frame-rate-limit', '--disable-gpu-vsync']});
  try {
    const {page: p, errors} = await openWithProbe(browser, server);
    await p.waitForFunction(() => window.__bench.firstList !== null, null, {timeout: 120000, polling: 100});
    const firstList = await p.evaluate(() => window.__bench.firstList);
    await p.evaluate((s) => window.__bench.record(s * 1000), SECONDS);
    const m = await p.evaluate(() => ({deltas: window.__bench.deltas, longTasks: window.__bench.longTasks,
      rows: document.getElementById('list').childElementCount}));
    const events = await p.evaluate(() => window.__benchEvents ?? null);
    const after = m.longTasks.filter((t) => t.start >= firstList);
    const sorted = [...m.deltas].sort((a, b) => a - b);
    const result = {
      firstList, frames: sorted.length, median: quantile(sorted, 0.5), p99: quantile(sorted, 0.99), worst: sorted.at(-1),
      longTasks: after.length, longest: after.length ? Math.max(...after.map((t) => t.duration)) : 0,
      beforeList: m.longTasks.filter((t) => t.start < firstList).map((t) => t.duration), rows: m.rows, events,
      errors,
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
          get: () => handler && ((n, p) => { if (n === 'job:update') window.__benchEvents++; return handler(n, p); }),
          set: (h) => { handler = h; },
        });
      },
    });
  });
  return openPage(browser, server, {seed: {jobs: seedJobs(), tick: TICK_MS, slots: RUNNING}});
}

function render(f, r) {
  const verdict = (ok) => (ok ? 'met' : '**missed**');
  return `# The page under load — ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC

- Machine: ${f.cpus}, ${f.memory} memory, load before the run: ${f.load}; kernel ${f.kernel}
- Browser: ${f.chromium}, headless, \`--disable-frame-rate-limit --disable-gpu-vsync\` (asked to lift the 60 Hz pacing, but headless Chromium keeps it: the median cannot go below about 16.7 ms; see bench/README.md)
- Page: frontend/ at ${f.commit}, behind the browser tests' fake program (tests/web/page/fake_backend.js)
- Load: ${JOBS} jobs listed, ${RUNNING} running, one "job:update" per running job every ${TICK_MS} ms; window ${SECONDS} s after the first full list (${r.events ?? '?'} "job:update" events reached the page, including those before the window)

| figure | value | target | |
|---|---:|---:|---|
| first full list of ${JOBS} jobs, ms after navigation start (painted) | ${ms(r.firstList)} | < 500 | ${verdict(r.firstList < 500)} |
| frame time median, ms (${r.frames} frames) | ${ms(r.median)} | < 8 | ${verdict(r.median < 8)} |
| frame time 99th percentile, ms | ${ms(r.p99)} | | |
| frame time worst, ms | ${ms(r.worst)} | | |
| long tasks after the first list: count | ${r.longTasks} | | |
| longest of them, ms | ${ms(r.longest)} | ≤ 50 | ${verdict(r.longest <= 50)} |

Long tasks before the first list (ms): ${r.beforeList.length ? r.beforeList.map(ms).join(', ') : 'none'}.
Rows in #list at the end: ${r.rows}. Page errors: ${r.errors.length ? r.errors.join('; ') : 'none'}.
`;
}

main().catch((err) => { console.error(err); process.exitCode = 1; });
