// The Chromium build of the extension in Debian's Chromium: a test page on 127.0.0.1, the
// extension loaded unpacked into a fresh profile, the native-messaging host registered in that
// profile, and a listener on the instance socket (in a private XDG_RUNTIME_DIR) that records
// what reaches the program. The listener speaks the socket's frames, so the real desktop
// program can take its place; the host is a stand-in script unless CORVEL_EXT_HOST names a
// host executable to register instead (for example build/src/corvel).
import assert from 'node:assert/strict';
import {chmodSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync} from 'node:fs';
import {spawn} from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const CHROMIUM = '/usr/lib/chromium/chromium';
const EXTENSION_ID = 'flhocpiianjoedpkoadaiidcdmbddaah';
const HOST_NAME = 'com.zorururazu.brisko';
const FILE_BYTES = 256 * 1024;

// The test page and its files; every request is recorded.
function startSite() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({method: req.method, url: req.url, headers: req.headers});
    if (req.url === '/') {
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Set-Cookie': 'session=s3cr3t; Path=/'});
      res.end(`<!doctype html><title>Files</title>
        <a id="file" href="/files/report.bin">report</a>
        <a id="other" href="/files/other.bin">other</a>
        <button id="blob" onclick="const a=document.createElement('a');a.href=window.URL.createObjectURL(new Blob(['made here']));a.download='made.txt';document.body.append(a);a.click();">blob</button>`);
      return;
    }
    if (req.url.startsWith('/files/')) {
      res.writeHead(200, {
        'Content-Type': 'application/octet-stream',
        'Content-Length': FILE_BYTES,
        'Content-Disposition': `attachment; filename="${path.basename(req.url)}"`,
      });
      res.end(Buffer.alloc(FILE_BYTES, 7));
      return;
    }
    res.writeHead(404).end();
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({origin: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r))})));
}

// A stand-in for the desktop program on the instance socket: records each request and answers
// {"ok": accept}.
function startListener(runtimeDir) {
  const requests = [];
  const state = {accept: true};
  const server = net.createServer((sock) => {
    let buf = Buffer.alloc(0);
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (buf.length < 4 || buf.length < 4 + buf.readUInt32LE(0)) return;
      requests.push(JSON.parse(buf.subarray(4, 4 + buf.readUInt32LE(0)).toString('utf8')));
      const body = Buffer.from(JSON.stringify({ok: state.accept}));
      const len = Buffer.alloc(4);
      len.writeUInt32LE(body.length);
      sock.end(Buffer.concat([len, body]));
    });
  });
  // Like the program, hold the instance lock: a desktop program that the real host starts sees
  // a running instance and hands over to it instead of taking the socket.
  const lock = spawn('flock', ['--nonblock', '--no-fork', path.join(runtimeDir, 'brisko.lock'), 'cat'], {stdio: ['pipe', 'ignore', 'inherit']});
  const lockEnded = new Promise((r) => lock.on('exit', r));
  return new Promise((resolve) =>
    server.listen(path.join(runtimeDir, 'brisko.sock'), () =>
      resolve({
        requests,
        state,
        async close() {
          lock.stdin.end();
          await lockEnded;
          await new Promise((r) => server.close(r));
        },
      })));
}

// The host, registered the way Chromium finds it for a profile: <profile>/NativeMessagingHosts.
function registerHost(profile, work) {
  let hostPath = process.env.CORVEL_EXT_HOST;
  if (!hostPath) {
    hostPath = path.join(work, 'standin-host.sh');
    writeFileSync(hostPath, `#!/bin/sh\nexec "${process.execPath}" "${path.join(here, 'extension_standin_host.mjs')}" "$@"\n`);
    chmodSync(hostPath, 0o755);
  }
  const dir = path.join(profile, 'NativeMessagingHosts');
  mkdirSync(dir, {recursive: true});
  writeFileSync(path.join(dir, `${HOST_NAME}.json`), JSON.stringify({
    name: HOST_NAME,
    description: 'Corvel Download Manager download handler',
    path: hostPath,
    type: 'stdio',
    allowed_origins: [`chrome-extension://${EXTENSION_ID}/`],
  }));
}

const until = async (what, check, ms = 20000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};

describe('extension in Chromium', () => {
  let work, profile, site, listener, context, worker, page;
  const extensionDir = process.env.CORVEL_EXTENSION_DIR ?? path.join(root, 'build/src/extension/chromium');

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), 'corvel-ext-browser-'));
    profile = path.join(work, 'profile');
    const runtimeDir = path.join(work, 'run');
    mkdirSync(runtimeDir, {mode: 0o700});
    mkdirSync(profile);
    mkdirSync(path.join(work, 'home/Downloads'), {recursive: true});
    registerHost(profile, work);
    site = await startSite();
    listener = await startListener(runtimeDir);
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      acceptDownloads: true,
      env: {...process.env, HOME: path.join(work, 'home'), XDG_CONFIG_HOME: path.join(work, 'home/.config'), XDG_RUNTIME_DIR: runtimeDir, CORVEL_STANDIN_ORIGIN: `chrome-extension://${EXTENSION_ID}/`},
      ignoreDefaultArgs: ['--disable-extensions'],
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--no-first-run', '--disable-sync', '--disable-crash-reporter',
        `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`],
    });
    worker = context.serviceWorkers().find((w) => w.url().includes(EXTENSION_ID)) ??
      await context.waitForEvent('serviceworker', {predicate: (w) => w.url().includes(EXTENSION_ID), timeout: 20000});
    page = await context.newPage();
    // Playwright takes over downloads, which skips the extensions' naming hook; hand them back
    // to the browser (into the temporary HOME's Downloads).
    const cdp = await context.newCDPSession(page);
    await cdp.send('Browser.setDownloadBehavior', {behavior: 'default'});
    await page.goto(site.origin + '/');
  });

  after(async () => {
    await context?.close();
    await listener?.close();
    await site?.close();
    if (work) rmSync(work, {recursive: true, force: true});
  });

  const browserDownloads = () => worker.evaluate(() => chrome.downloads.search({}));
  const setCapture = (on) => worker.evaluate((v) => chrome.storage.local.set({capture: v}), on);
  // The browser's own download of url, once it completed.
  const keptByBrowser = (url) =>
    until(`the browser to download ${url}`, async () =>
      (await browserDownloads()).find((d) => d.url === url && d.state === 'complete'));

  test('a clicked link goes to the program with cookie, referrer and user agent; the browser keeps nothing', async () => {
    const before = listener.requests.length;
    await page.click('#file');
    const request = await until('the program to get the request', () => listener.requests[before]);
    assert.equal(request.url, `${site.origin}/files/report.bin`);
    assert.equal(request.filename, 'report.bin');
    assert.equal(request.headers.Cookie, 'session=s3cr3t');
    assert.equal(request.headers.Referer, `${site.origin}/`);
    assert.equal(request.headers['User-Agent'], await page.evaluate(() => navigator.userAgent));
    assert.equal(request.action, undefined);
    await until('the browser to drop its copy', async () => !(await browserDownloads()).some((d) => d.url === request.url));
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(await browserDownloads(), []);
    assert.deepEqual(readdirSync(path.join(work, 'home/Downloads')), []);
  });

  const leftToBrowser = [
    {name: 'the program refuses', setup: () => (listener.state.accept = false), undo: () => (listener.state.accept = true), asked: true},
    {name: 'capture is off', setup: () => setCapture(false), undo: () => setCapture(true)},
    {name: 'Alt is held', click: {modifiers: ['Alt']}},
  ];
  for (const c of leftToBrowser) {
    test(`with ${c.name}, the browser downloads the file itself`, async () => {
      await c.setup?.();
      try {
        const url = `${site.origin}/files/other.bin`;
        const offered = () => listener.requests.filter((r) => r.url === url).length;
        const before = offered();
        await page.click('#other', c.click);
        await keptByBrowser(url);
        // The real host asks twice when refused (again after starting the program).
        if (c.asked) assert.ok(offered() > before);
        else assert.equal(offered(), before);
      } finally {
        await worker.evaluate(() => chrome.downloads.erase({}));
        await c.undo?.();
      }
    });
  }

  test('a blob: download stays with the browser', async () => {
    const before = listener.requests.length;
    await page.click('#blob');
    await until('the blob download', async () => (await browserDownloads()).find((d) => d.url.startsWith('blob:') && d.state === 'complete'));
    assert.equal(listener.requests.length, before);
    await worker.evaluate(() => chrome.downloads.erase({}));
  });

  test('"Download all links with Corvel" sends the page links as "grab"', async () => {
    const before = listener.requests.length;
    const taken = await worker.evaluate(async (origin) => {
      const [tab] = await chrome.tabs.query({url: origin + '/*'});
      return corvel.onMenuClicked({menuItemId: 'corvel-grab-links'}, tab);
    }, site.origin);
    assert.equal(taken, true);
    const request = listener.requests[before];
    assert.equal(request.action, 'grab');
    assert.equal(request.title, 'Files');
    assert.equal(request.url, `${site.origin}/`);
    assert.deepEqual(request.links, [`${site.origin}/files/report.bin`, `${site.origin}/files/other.bin`]);
  });
});
