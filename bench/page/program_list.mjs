// The first full list through the real program: the built corvel (CORVEL_EXE), with no display,
// serves the page through its web front end from a temporary HOME whose queue.json already holds
// the jobs, and Chromium opens the program's address with the benchmark's probe in place.
//
// The queue file is written in the program's stored form (a two-space-indented list of job
// records, keys in the record's order, no final line feed). Every address is on a loopback file
// server that sends slowly, so the queued jobs the program starts stay running while the page
// loads, and nothing goes beyond 127.0.0.1.
import {mkdir, rm, writeFile} from 'node:fs/promises';
import {launchBrowser} from '../../tests/web/page/page_harness.mjs';
import {startFileServer} from '../../tests/web/page/file_server.mjs';
import {makeHome, startCorvel} from '../../tests/web/page/real_program.mjs';
import {probe, watchTransport} from './probe.mjs';

const EXTS = ['zip', 'iso', 'mp4', 'pdf', 'tar.gz', 'mkv', 'exe', 'mp3'];
const SLOW_SIZE = 64 << 20;
const SLOW_RATE = 256 << 10; // bytes per second per connection

// A long-time user's queue, as the fake program's run seeds it: mostly finished, some paused,
// failed and queued. The first `running` were running when the program last stopped, so they load
// as "paused" (the program pauses interrupted jobs). `url(name)` gives each file's address; `dir`
// is the download folder.
export function queueRecords(count, running, url, dir, now = Date.now()) {
  const jobs = [];
  for (let i = 0; i < count; i++) {
    const name = `file-${i}.${EXTS[i % EXTS.length]}`;
    const size = 1e6 * (1 + (i * 7919) % 4000);
    let status = 'done', done = size, error = '';
    if (i < running) [status, done] = ['downloading', i * 1e6];
    else if (i % 10 === 1) [status, done] = ['paused', Math.floor(size / 3)];
    else if (i % 25 === 2) [status, done, error] = ['error', Math.floor(size / 5), 'the server answered 503 Service Unavailable'];
    else if (i % 50 === 3) [status, done] = ['queued', 0];
    // Keys in the stored record's order; optional ones only when set, as the program writes them.
    const job = {id: `j${i}`, url: url(name), headers: null, dir, filename: status === 'queued' ? '' : name,
      size: status === 'queued' ? 0 : size, done, speed: 0, status};
    if (error) job.error = error;
    job.addedAt = now - (count - i) * 60000;
    if (status === 'done') job.finishedAt = now - (count - i) * 50000;
    job.conns = 0;
    job.resumable = true;
    jobs.push(job);
  }
  return jobs;
}

// Opens the page on a freshly started program whose queue holds `count` jobs, and resolves once
// the full list has been painted; `runs` times, each with a fresh HOME and program.
export async function firstListOnProgram({count, running, runs}) {
  const body = Buffer.alloc(SLOW_SIZE);
  const files = new Proxy({}, {get: (_, name) => (typeof name === 'string' ? {body, rate: SLOW_RATE} : undefined)});
  const fileServer = await startFileServer(files);
  const browser = await launchBrowser();
  const results = [];
  try {
    for (let run = 0; run < runs; run++) {
      const prepared = await makeHome();
      const jobs = queueRecords(count, running, fileServer.url, prepared.dirs.downloads);
      await mkdir(prepared.stateDir, {recursive: true});
      await writeFile(`${prepared.stateDir}/queue.json`, JSON.stringify(jobs, null, 2));
      const program = await startCorvel({prepared}).catch(async (err) => {
        await rm(prepared.home, {recursive: true, force: true});
        throw err;
      });
      const page = await browser.context.newPage();
      try {
        const errors = [];
        page.on('pageerror', (e) => errors.push(String(e)));
        let listed;
        const shown = new Promise((resolve) => { listed = resolve; });
        await page.exposeFunction('__benchListed', () => listed());
        await page.addInitScript(`(${probe})([${count}]);`);
        await page.addInitScript(watchTransport);
        await page.goto(program.url, {waitUntil: 'commit'});
        await withTimeout(shown, 120000, 'the page never showed the full list');
        results.push({...await page.evaluate(timings), errors});
      } finally {
        await page.close().catch(() => {});
        await program.cleanup();
      }
    }
  } finally {
    await browser.close();
    await fileServer.close();
  }
  return results;
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(what)), ms); })])
    .finally(() => clearTimeout(timer));
}

// Where the time before the first list went, from the page's side (run in the page).
export function timings() {
  const m = window.__bench;
  const list = m.calls.find((c) => c.name === 'ListJobs');
  const settings = m.calls.find((c) => c.name === 'GetSettings');
  const wire = performance.getEntriesByType('resource').find((e) => e.name.includes('/call/ListJobs'));
  const nav = performance.getEntriesByType('navigation')[0];
  return {
    firstList: m.firstList,
    listed: m.listed,
    scriptStart: m.scriptStart,
    domContentLoaded: nav?.domContentLoadedEventEnd,
    settingsSent: settings?.sent,
    settingsAnswered: settings?.answered,
    listSent: list?.sent,
    listAnswered: list?.answered,
    // The program's side of ListJobs: from the request sent to the first byte of the answer, then
    // the answer's transfer.
    listServer: wire ? wire.responseStart - wire.requestStart : undefined,
    listTransfer: wire ? wire.responseEnd - wire.responseStart : undefined,
    listBytes: wire?.encodedBodySize,
    longTasks: m.longTasks.filter((t) => t.start < m.firstList).map((t) => t.duration),
  };
}
