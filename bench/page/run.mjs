// The page under load, in Debian's Chromium, in two settings:
// - the first full list through the real program: the built corvel (CORVEL_EXE, else build/src/corvel)
//   serves the page through its web front end from a temporary HOME whose queue.json holds 10,000
//   jobs (program_list.mjs); several runs in one browser, each on a freshly started program: the
//   first is the browser's first page since it started, the others are a running browser opening
//   the program's address, which is how the web front end is used;
// - the fake program of the browser tests inside the page, with 10,000 jobs listed and 50 of them
//   running with four "job:update" events a second each (it ticks every 250 ms): the time to its
//   first full list (kept for comparison) on the browser's first page and on a second one, then on
//   that second page the page's work per frame, rAF deltas and long tasks over a steady window and
//   a scrolling one. The real program runs at most ten jobs at once, so the
//   frame windows stay on the fake.
// Writes bench/results/page-YYYYMMDD-HHMMSS.md. A benchmark: it prints figures and asserts nothing.
//
//   node bench/page/run.mjs   # BENCH_PAGE_SECONDS=10, BENCH_PAGE_JOBS=10000, BENCH_PAGE_RUNNING=50,
//                             # BENCH_PAGE_PROGRAM_RUNS=6 (below 2 leaves the real program out)
import {existsSync} from 'node:fs';
import {mkdir, writeFile} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {execFileSync} from 'node:child_process';
import {fileURLToPath} from 'node:url';
import {launchBrowser, openPage, startStaticServer} from '../../tests/web/page/page_harness.mjs';
import {median, ms, probe, quantile, watchTransport} from './probe.mjs';
import {firstListOnProgram, timings} from './program_list.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const SECONDS = Number(process.env.BENCH_PAGE_SECONDS || 10);
const JOBS = Number(process.env.BENCH_PAGE_JOBS || 10000);
const RUNNING = Number(process.env.BENCH_PAGE_RUNNING || 50);
const PROGRAM_RUNS = Number(process.env.BENCH_PAGE_PROGRAM_RUNS ?? 6);
const TICK_MS = 250; // four events a second per running job
const SCROLL_PX = 168; // three rows a frame: a brisk wheel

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

function corvelExe() {
  if (process.env.CORVEL_EXE) return process.env.CORVEL_EXE;
  const built = path.join(root, 'build/src/corvel');
  if (existsSync(built)) {
    process.env.CORVEL_EXE = built;
    return built;
  }
  return null;
}

async function main() {
  const facts = machine();
  const exe = PROGRAM_RUNS > 1 ? corvelExe() : null;
  const program = exe ? await firstListOnProgram({count: JOBS, running: RUNNING, runs: PROGRAM_RUNS}) : null;
  const fake = await onFake();
  const report = render(facts, {exe, program, ...fake});
  process.stdout.write(report);
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
  const file = path.join(root, 'bench/results', `page-${stamp}.md`);
  await mkdir(path.dirname(file), {recursive: true});
  await writeFile(file, report);
  console.log(`\nwritten to ${path.relative(root, file)}`);
}

// The first list and the frame windows on the fake program: a first page in a fresh browser, then
// a second one in the same browser, which takes the frame windows too.
async function onFake() {
  const server = await startStaticServer();
  const browser = await launchBrowser({args: ['--disable-frame-rate-limit', '--disable-gpu-vsync']});
  try {
    const open = await probing(browser);
    const cold = await open(server);
    await cold.shown;
    const coldFirst = await cold.page.evaluate(timings);
    await cold.page.close();

    const {page: p, errors, shown} = await open(server);
    await shown;
    const first = await p.evaluate(timings);
    const phase = async (scrollBy) => {
      const from = await p.evaluate(() => performance.now());
      await p.evaluate(([s, by]) => window.__bench.record(s * 1000, by), [SECONDS, scrollBy]);
      const {deltas, work} = await p.evaluate(() => window.__bench.take());
      const tasks = (await p.evaluate(() => window.__bench.longTasks)).filter((t) => t.start >= from);
      return summary(deltas, work, tasks);
    };
    const steady = await phase(0);
    const scrolling = await phase(SCROLL_PX);
    const rows = await p.evaluate(() => document.querySelectorAll('#list .row').length);
    const events = await p.evaluate(() => window.__benchEvents ?? null);
    return {coldFirst, first, steady, scrolling, events, errors: [...cold.errors, ...errors], rows};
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
// count of "job:update" events the page receives is taken from the transport. Resolves to a
// function that opens one page on the fake program; its `shown` settles once the first full list
// has been painted.
async function probing(browser) {
  const context = browser.context;
  let listed = () => {};
  await context.exposeFunction('__benchListed', () => listed());
  await context.addInitScript(`(${probe})([${JOBS}]);`);
  await context.addInitScript(watchTransport);
  return async (server) => {
    const shown = new Promise((resolve) => { listed = resolve; });
    const opened = await openPage(browser, server, {seed: {jobs: seedJobs(), tick: TICK_MS, slots: RUNNING}});
    return {...opened, shown};
  };
}

// Where the first list's time went: the median of each moment over the runs, ms after navigation
// start.
function split(runs) {
  const at = (key) => median(runs.map((r) => r[key]).filter((v) => v !== undefined && v !== null));
  return [
    ['the page\'s script runs', at('scriptStart')],
    ['GetSettings sent / answered', `${ms(at('settingsSent'))} / ${ms(at('settingsAnswered'))}`],
    ['ListJobs sent', at('listSent')],
    ['ListJobs in the program: request to first byte of the answer', at('listServer')],
    ['ListJobs answer transferred', at('listTransfer')],
    ['ListJobs answered (read and parsed by the transport)', at('listAnswered')],
    ['every job counted and the rows in view drawn', at('listed')],
    ['that frame painted (the figure)', at('firstList')],
  ];
}

function render(f, r) {
  const verdict = (ok) => (ok ? 'met' : '**missed**');
  const rows = (name, x) => `| ${name}: page work per frame, median ms (${x.frames} frames) | ${ms(x.workMedian)} | < 8 | ${verdict(x.workMedian < 8)} |
| ${name}: page work per frame, 99th percentile / worst ms | ${ms(x.workP99)} / ${ms(x.workWorst)} | | |
| ${name}: rAF delta, median / 99th percentile ms (60 Hz floor) | ${ms(x.deltaMedian)} / ${ms(x.deltaP99)} | | |
| ${name}: long tasks, count / longest ms | ${x.longTasks} / ${ms(x.longest)} | ≤ 50 | ${verdict(x.longest <= 50)} |`;
  const cell = (v) => (typeof v === 'number' || v === undefined ? ms(v) : v);
  const warm = r.program?.slice(1) ?? [];
  const programFirst = warm.length ? median(warm.map((x) => x.firstList)) : null;
  const programRow = warm.length
    ? `| **first full list of ${JOBS} jobs through the real program**, ms after navigation start (painted), median of ${warm.length} runs in a running browser | ${ms(programFirst)} | < 500 | ${verdict(programFirst < 500)} |
| the same, each of those runs in order | ${warm.map((x) => ms(x.firstList)).join(', ')} | | |
| the same on the browser's first page since it started | ${ms(r.program[0].firstList)} | | |`
    : `| first full list through the real program | not measured (${PROGRAM_RUNS > 1 ? 'no corvel: set CORVEL_EXE or build build/src/corvel' : 'BENCH_PAGE_PROGRAM_RUNS below 2'}) | < 500 | |`;
  const splitTable = (runs) => split(runs).map(([what, v]) => `| ${what} | ${cell(v)} |`).join('\n');
  const programErrors = r.program ? r.program.flatMap((x) => x.errors) : [];
  return `# The page under load — ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC

- Machine: ${f.cpus}, ${f.memory} memory, load before the run: ${f.load}; kernel ${f.kernel}
- Browser: ${f.chromium}, headless (the fake program's run with \`--disable-frame-rate-limit --disable-gpu-vsync\`: headless Chromium keeps its 60 Hz pacing anyway, so rAF deltas cannot go below about 16.7 ms: the frame figure is the page's own work per frame, see bench/README.md)
- Page: frontend/ at ${f.commit}
- Real program: ${r.exe ? `\`${path.relative(root, r.exe) || r.exe}\` (the page built into it), desktop program with no display serving the page through its web front end; a temporary HOME whose queue.json holds ${JOBS} jobs (the first ${RUNNING} stored as running, so loaded as paused; mostly done, some paused, failed and queued, every address on a slow loopback server, so the queued ones the program starts stay running); the page opened as soon as the program printed its address; ${r.program?.length ?? 0} runs, each with a fresh HOME and program, one browser` : 'not run'}
- Fake program: tests/web/page/fake_backend.js inside the page, seeded by an init script with ${JOBS} job records (the page's own main thread builds and copies them, which the real program does in its own process); ${RUNNING} running, one "job:update" per running job every ${TICK_MS} ms; the browser's first page, then a second page that also takes two windows of ${SECONDS} s after its first full list, the second scrolling the list ${SCROLL_PX} px a frame (${r.events ?? '?'} "job:update" events reached the page in all)

| figure | value | target | |
|---|---:|---:|---|
${programRow}
| first full list of ${JOBS} jobs on the fake program (comparison), ms after navigation start (painted), a running browser's page / the browser's first page | ${ms(r.first.firstList)} / ${ms(r.coldFirst.firstList)} | | |
${rows('steady (fake)', r.steady)}
${rows('scrolling (fake)', r.scrolling)}

Where the first list's time went, ms after navigation start, in a running browser (real program: medians over the runs):

| moment | real program | fake program |
|---|---:|---:|
${split(warm).map(([what, v], i) => `| ${what} | ${cell(v)} | ${cell(split([r.first])[i][1])} |`).join('\n')}

Long tasks before the first list (ms), page by page: real program ${r.program ? r.program.map((x) => `[${x.longTasks.map(ms).join(', ') || 'none'}]`).join(' ') : '—'}; fake program [${r.coldFirst.longTasks.map(ms).join(', ') || 'none'}] [${r.first.longTasks.map(ms).join(', ') || 'none'}].
Rows drawn at the end (fake): ${r.rows}. Page errors: ${[...programErrors, ...r.errors].join('; ') || 'none'}.
`;
}

main().catch((err) => { console.error(err); process.exitCode = 1; });
