// Fixtures of the page's browser tests: a loopback static server for frontend/ (with the shell's
// runtime and a stand-in for the generated binding stubs), Debian's Chromium through playwright-core,
// and the in-memory program of fake_backend.js behind the page's transport.
//
// Only this file knows about the fake program: tests drive it through `Backend`, so moving them onto
// the real program means giving Backend a second implementation, not changing the tests.
import {mkdtemp, readFile, readdir, rm, mkdir} from 'node:fs/promises';
import {existsSync} from 'node:fs';
import http from 'node:http';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const frontend = path.join(root, 'frontend');
const CHROMIUM = '/usr/lib/chromium/chromium';
const TYPES = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml'};

// The runtime is the shell's; it lives beside the page once both are in the tree.
function runtimePath() {
  const file = process.env.CORVEL_PAGE_RUNTIME || path.join(frontend, 'runtime.js');
  if (!existsSync(file)) throw new Error(`the page runtime is missing: ${file} (set CORVEL_PAGE_RUNTIME)`);
  return file;
}

export async function startStaticServer() {
  // The page's own files by name (its modules among them), as the program serves them.
  const pageFiles = Object.fromEntries((await readdir(frontend)).map((name) => [`/${name}`, path.join(frontend, name)]));
  const files = {
    ...pageFiles,
    '/': path.join(frontend, 'index.html'),
    '/runtime.js': runtimePath(),
    '/bindings.js': path.join(here, 'bindings.js'),
  };
  const server = http.createServer(async (req, res) => {
    const name = new URL(req.url, 'http://x').pathname;
    const file = Object.hasOwn(files, name) ? files[name] : undefined;
    if (!file) { res.writeHead(404).end(); return; }
    try {
      const body = await readFile(file);
      res.writeHead(200, {'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store'});
      res.end(body);
    } catch {
      res.writeHead(500).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// `args` adds Chromium switches (the page benchmark lifts the frame-rate cap with them).
export async function launchBrowser({args = []} = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), 'corvel-page-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: {width: 1320, height: 820},
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync', '--disable-crash-reporter', ...args],
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, {recursive: true, force: true});
    },
  };
}

// The program behind one page, as the tests see it.
class Backend {
  constructor(page) { this.page = page; }
  // Adds a job at the end of the queue and announces it; resolves to its id.
  add(job) { return this.page.evaluate((j) => window.__fake.add(j), job); }
  // Changes a job and announces the change.
  update(id, patch) { return this.page.evaluate(([i, p]) => window.__fake.update(i, p), [id, patch]); }
  // Sends an event as the program would, listed job or not.
  emit(name, payload) { return this.page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]); }
  fail(method, text) { return this.page.evaluate(([m, t]) => { window.__fake.failing[m] = t; }, [method, text]); }
  heal(method) { return this.page.evaluate((m) => { delete window.__fake.failing[m]; }, method); }
  // The arguments of every call of a method so far.
  callsOf(method) { return this.page.evaluate((m) => window.__fake.callsOf(m), method); }
  // A browser download held for confirmation ("capture:confirm"); resolves to its pending id.
  capture(url, filename = '') { return this.page.evaluate(([u, f]) => window.__fake.capture(u, f), [url, filename]); }
  pendingIds() { return this.page.evaluate(() => window.__fake.pendingIds()); }
  // What the folder picker answers ("" is a cancelled picker).
  answerFolder(dir) { return this.page.evaluate((d) => { window.__fake.answers.folder = d; }, dir); }
  job(id) { return this.page.evaluate((i) => window.__fake.jobs.find((j) => j.id === i) ?? null, id); }
  ids() { return this.page.evaluate(() => window.__fake.jobs.map((j) => j.id)); }
}

// Opens the page on a program seeded with { jobs, settings, tick, slots, failing } (see
// fake_backend.js); tick 0 stops its clock so nothing changes unless a test says so. The drawer
// starts closed unless `drawer` is true. Page errors are collected in `errors`.
export async function openPage(browser, server, {seed = {}, width = 1320, height = 820, drawer = false, reducedMotion = true} = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({width, height});
  await page.emulateMedia({reducedMotion: reducedMotion ? 'reduce' : 'no-preference'});
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) errors.push(m.text());
  });
  await page.addInitScript(([s, open]) => {
    window.__fakeSeed = s;
    try { localStorage.setItem('brisko.drawer', open ? '1' : '0'); } catch { /* no storage */ }
  }, [seed, drawer]);
  await page.addInitScript({path: path.join(here, 'fake_backend.js')});
  await page.goto(server.url);
  return {page, backend: new Backend(page), errors};
}

// Where screenshots go: the build tree's artifacts folder under CTest, else a temporary folder.
export async function artifactsDir() {
  const dir = process.env.CORVEL_BINARY_DIR
    ? path.join(process.env.CORVEL_BINARY_DIR, 'artifacts')
    : path.join(tmpdir(), 'corvel-page-artifacts');
  await mkdir(dir, {recursive: true});
  return dir;
}
