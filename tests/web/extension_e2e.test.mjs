// End to end with the real pieces: Debian's Chromium with the unpacked extension in a fresh
// profile, the real host (corvel, registered into that profile's NativeMessagingHosts folder)
// and the desktop corvel without a display, all in a temporary HOME: once running before the
// click, once started by the host. Then Debian's Firefox ESR with the add-on, in a HOME where
// corvel registered its host itself. A clicked download link must end as a finished job in the
// program, fetched with the page's cookie and referrer, and the browser must keep nothing; when
// Corvel was not running, the job must be there within 2.5 s of the click.
import assert from 'node:assert/strict';
import {createHash, randomBytes} from 'node:crypto';
import {cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync} from 'node:fs';
import {spawn} from 'node:child_process';
import http from 'node:http';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';
import puppeteer from 'puppeteer-core';
import {savedQueue} from './saved_queue.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const CHROMIUM = '/usr/lib/chromium/chromium';
const FIREFOX = '/usr/bin/firefox-esr';
const FIREFOX_ADDON_ID = 'download-manager@corvel.app';
// Fixed through a preference, so the test can open the add-on's own page.
const FIREFOX_ADDON_UUID = '5f0c3a52-7d41-4e2b-9d8a-0c0e7e1a4b61';
const EXTENSION_ID = 'flhocpiianjoedpkoadaiidcdmbddaah';
const HOST_NAME = 'com.zorururazu.brisko';
const CORVEL = process.env.CORVEL_EXE ?? path.join(root, 'build/src/corvel');
const FILE = randomBytes(3 * 1024 * 1024 + 17);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The test page and its file. The file is only served to requests that carry the page's cookie
// and referrer, so a program that drops them cannot finish the job. Ranges are honoured, for a
// program that fetches in pieces.
function startSite() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({method: req.method, url: req.url, headers: req.headers});
    const origin = `http://127.0.0.1:${server.address().port}`;
    if (req.url === '/') {
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Set-Cookie': 'session=s3cr3t; Path=/'});
      res.end('<!doctype html><title>Files</title><a id="file" href="/files/report.bin">report</a>');
      return;
    }
    if (req.url !== '/files/report.bin') return void res.writeHead(404).end();
    if (req.headers.cookie !== 'session=s3cr3t' || req.headers.referer !== `${origin}/`) return void res.writeHead(403).end();
    const headers = {
      'Content-Type': 'application/octet-stream',
      'Content-Disposition': 'attachment; filename="report.bin"',
      'Accept-Ranges': 'bytes',
    };
    let body = FILE;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
    if (range) {
      const start = Number(range[1]);
      const end = range[2] === '' ? FILE.length - 1 : Math.min(Number(range[2]), FILE.length - 1);
      if (start > end) return void res.writeHead(416, {'Content-Range': `bytes */${FILE.length}`}).end();
      body = FILE.subarray(start, end + 1);
      res.writeHead(206, {...headers, 'Content-Length': body.length, 'Content-Range': `bytes ${start}-${end}/${FILE.length}`});
    } else {
      res.writeHead(200, {...headers, 'Content-Length': body.length});
    }
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({origin: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r))})));
}

const until = async (what, check, ms = 60000, every = 200) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
};

// The desktop program in the temporary HOME; resolves once its window is being served (by then
// the instance socket is listening).
function startProgram(env) {
  const child = spawn(CORVEL, [], {env, stdio: ['ignore', 'ignore', 'pipe']});
  let stderr = '';
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({code, signal})));
  const ready = new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      stderr += d;
      if (stderr.includes('no display found')) resolve();
    });
    exited.then((e) => reject(new Error(`corvel exited early (${JSON.stringify(e)}): ${stderr}`)));
  });
  const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error(`corvel did not start: ${stderr}`)), 60000).unref());
  return Promise.race([ready, timeout]).then(() => ({
    exited,
    stderr: () => stderr,
    async stop() {
      child.kill('SIGTERM');
      return exited;
    },
  }));
}

// The desktop corvel that the host started for this HOME (not a child of the test).
function startedProgram(home) {
  const exe = realpathSync(CORVEL);
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== exe) continue;
      if (!readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) continue;
      return Number(pid);
    } catch {}  // gone meanwhile, or not ours to read
  }
  return 0;
}

for (const running of [true, false]) describe(running ? 'extension with the real host and program' : 'extension with the real host, Corvel not running', () => {
  let work, home, env, site, program, context, worker, page;
  const extensionDir = process.env.CORVEL_EXTENSION_DIR ?? path.join(root, 'build/src/extension/chromium');

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), 'corvel-ext-e2e-'));
    home = path.join(work, 'home');
    const profile = path.join(work, 'profile');
    mkdirSync(path.join(home, 'Downloads'), {recursive: true});
    mkdirSync(path.join(home, 'run'), {mode: 0o700});
    mkdirSync(profile);
    env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_RUNTIME_DIR: path.join(home, 'run'),
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
    };
    const hosts = path.join(profile, 'NativeMessagingHosts');
    mkdirSync(hosts);
    writeFileSync(path.join(hosts, `${HOST_NAME}.json`), JSON.stringify({
      name: HOST_NAME,
      description: 'Corvel Download Manager download handler',
      path: CORVEL,
      type: 'stdio',
      allowed_origins: [`chrome-extension://${EXTENSION_ID}/`],
    }));
    site = await startSite();
    if (running) program = await startProgram(env);
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      acceptDownloads: true,
      env,
      timeout: 120000,
      ignoreDefaultArgs: ['--disable-extensions'],
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--no-first-run', '--disable-sync', '--disable-crash-reporter',
        `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`],
    });
    worker = context.serviceWorkers().find((w) => w.url().includes(EXTENSION_ID)) ??
      await context.waitForEvent('serviceworker', {predicate: (w) => w.url().includes(EXTENSION_ID), timeout: 60000});
    page = await context.newPage();
    // Playwright takes over downloads, which skips the extensions' naming hook; hand them back.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Browser.setDownloadBehavior', {behavior: 'default'});
    await page.goto(site.origin + '/');
  });

  after(async () => {
    await context?.close();
    const started = running ? 0 : startedProgram(home);
    if (started) {
      process.kill(started, 'SIGTERM');
      await until('the started corvel to quit', () => !existsSync(`/proc/${started}`), 30000).catch(() => process.kill(started, 'SIGKILL'));
    }
    const end = await program?.stop();
    await site?.close();
    if (work) rmSync(work, {recursive: true, force: true});
    if (end) assert.deepEqual(end, {code: 0, signal: null}, `corvel did not quit cleanly: ${program.stderr()}`);
  });

  // The program's queue as last saved.
  const jobs = () => savedQueue(path.join(home, '.config/Brisko'));

  test('a clicked link is downloaded by the program with the page\'s cookie and referrer; the browser keeps nothing', async () => {
    const url = `${site.origin}/files/report.bin`;
    const clicked = Date.now();
    await page.click('#file');
    if (!running) {
      await until('the job in corvel', () => jobs().some((j) => j.url === url), 60000, 20);
      const took = Date.now() - clicked;
      assert.ok(took < 2500, `the click became a job after ${took} ms`);
      assert.ok(startedProgram(home), 'the host started corvel');
    }
    const job = await until('the job to finish in corvel', () => {
      const j = jobs().find((j) => j.url === url);
      if (j?.status === 'error') throw new Error(`the job failed: ${JSON.stringify(j)}`);
      return j?.status === 'done' && j;
    }, 180000);
    assert.equal(job.filename, 'report.bin');
    const saved = path.join(job.dir, job.filename);
    assert.ok(saved.startsWith(path.join(home, 'Downloads')), saved);
    assert.equal(sha256(readFileSync(saved)), sha256(FILE));

    // Every fetch of the file was allowed (the browser's first one and the program's), and the
    // program made at least one of its own.
    const fetches = site.requests.filter((r) => r.url === '/files/report.bin');
    assert.ok(fetches.length >= 2, `expected the browser's and the program's requests, saw ${fetches.length}`);
    for (const r of fetches) {
      assert.equal(r.headers.cookie, 'session=s3cr3t');
      assert.equal(r.headers.referer, `${site.origin}/`);
    }

    const browserDownloads = () => worker.evaluate(() => chrome.downloads.search({}));
    await until('the browser to drop its copy', async () => (await browserDownloads()).length === 0);
    // The browser's partial file goes away with its cancelled download.
    await until('only the program\'s file in Downloads', () => {
      const names = readdirSync(path.join(home, 'Downloads'));
      return names.length === 1 && names[0] === 'report.bin';
    });
  });
});

describe('Firefox add-on with the real host, registered by corvel itself', {skip: !existsSync(FIREFOX) && `${FIREFOX} is not installed (Debian package firefox-esr)`}, () => {
  let work, home, env, site, program, browser, extPage, page;
  const firefoxBuild = path.join(path.dirname(process.env.CORVEL_EXTENSION_DIR ?? path.join(root, 'build/src/extension/chromium')), 'firefox');

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), 'corvel-ext-e2e-firefox-'));
    home = path.join(work, 'home');
    mkdirSync(path.join(home, 'Downloads'), {recursive: true});
    // The browser's own downloads go elsewhere, so its file never meets the program's.
    mkdirSync(path.join(home, 'browser-downloads'));
    mkdirSync(path.join(home, 'run'), {mode: 0o700});
    env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_RUNTIME_DIR: path.join(home, 'run'),
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
    };
    site = await startSite();
    // A copy of the build whose own page the test page may open, to reach the add-on's APIs.
    const addon = path.join(work, 'firefox-addon');
    cpSync(firefoxBuild, addon, {recursive: true});
    const manifest = JSON.parse(readFileSync(path.join(addon, 'manifest.json'), 'utf8'));
    manifest.web_accessible_resources = ['options.html'];
    writeFileSync(path.join(addon, 'manifest.json'), JSON.stringify(manifest));

    // Firefox first, as on a machine where it has run: then corvel finds it set up.
    browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: FIREFOX,
      headless: true,
      protocolTimeout: 120000,
      extraPrefsFirefox: {
        'extensions.webextensions.uuids': JSON.stringify({[FIREFOX_ADDON_ID]: FIREFOX_ADDON_UUID}),
        'browser.download.dir': path.join(home, 'browser-downloads'),
        'browser.download.folderList': 2,
        'browser.download.useDownloadDir': true,
        'browser.download.always_ask_before_handling_new_types': false,
      },
      env,
    });
    program = await startProgram(env);
    await browser.installExtension(addon);
    extPage = await browser.newPage();
    await extPage.goto(site.origin + '/');
    await extPage.evaluate((u) => (location.href = u), `moz-extension://${FIREFOX_ADDON_UUID}/options.html`);
    await until('the add-on\'s page', () => extPage.evaluate(() => location.protocol === 'moz-extension:').catch(() => false), 60000, 100);
    page = await browser.newPage();
    await page.goto(site.origin + '/');
  });

  after(async () => {
    await browser?.close();
    const end = await program?.stop();
    await site?.close();
    if (work) rmSync(work, {recursive: true, force: true});
    if (end) assert.deepEqual(end, {code: 0, signal: null}, `corvel did not quit cleanly: ${program.stderr()}`);
  });

  const inAddon = (fn, arg) => extPage.evaluate(`(async () => (${fn})(browser, ${JSON.stringify(arg ?? null)}))()`);
  // The program's queue as last saved.
  const jobs = () => savedQueue(path.join(home, '.config/Brisko'));

  test('corvel registers its host for Firefox only; a clicked link ends as its finished job and leaves nothing in Firefox', async () => {
    assert.ok(existsSync(path.join(home, '.mozilla/native-messaging-hosts', `${HOST_NAME}.json`)), 'registered for Firefox');
    for (const absent of ['google-chrome', 'chromium', 'microsoft-edge', 'BraveSoftware']) {
      assert.ok(!existsSync(path.join(home, '.config', absent)), `nothing written for ${absent}`);
    }

    const url = `${site.origin}/files/report.bin`;
    await page.click('#file');
    const job = await until('the job to finish in corvel', () => {
      const j = jobs().find((j) => j.url === url);
      if (j?.status === 'error') throw new Error(`the job failed: ${JSON.stringify(j)}`);
      return j?.status === 'done' && j;
    }, 180000);
    assert.equal(sha256(readFileSync(path.join(job.dir, job.filename))), sha256(FILE));
    for (const r of site.requests.filter((r) => r.url === '/files/report.bin')) {
      assert.equal(r.headers.cookie, 'session=s3cr3t');
      assert.equal(r.headers.referer, `${site.origin}/`);
    }

    await until('Firefox to drop its copy', async () => (await inAddon(async (api) => api.downloads.search({}))).length === 0);
    await until('the download to leave the Library', () =>
      inAddon(async (api, url) => (await api.history.search({text: '', startTime: 0})).every((h) => h.url !== url), url));
    await until('nothing in the browser\'s folder', () => readdirSync(path.join(home, 'browser-downloads')).length === 0);
  });
});
