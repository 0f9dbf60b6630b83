// Both builds of the extension in real browsers: the Chromium build in Debian's Chromium
// (loaded unpacked, driven by playwright-core) and the Firefox build in Debian's firefox-esr
// (installed as a temporary add-on over WebDriver BiDi, driven by puppeteer-core). Each gets a
// test page on 127.0.0.1, a fresh profile, the native-messaging host registered where that
// browser looks for it, and a listener on the instance socket (in a private XDG_RUNTIME_DIR)
// that records what reaches the program. The listener speaks the socket's frames, so the real
// desktop program can take its place; the host is a stand-in script unless CORVEL_EXT_HOST
// names a host executable to register instead (for example build/src/corvel).
import assert from 'node:assert/strict';
import {cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import http from 'node:http';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {chromium} from 'playwright-core';
import puppeteer from 'puppeteer-core';

import {CHROMIUM, EXTENSION_ID, FIREFOX, FIREFOX_ADDON_ID, HOST_NAME, chromiumBuild, firefoxBuild, registerHost, startListener, until} from './extension_harness.mjs';

// Fixed through a preference, so the test can open the add-on's own page.
const FIREFOX_ADDON_UUID = '5f0c3a52-7d41-4e2b-9d8a-0c0e7e1a4b61';
const FILE_BYTES = 256 * 1024;
const SMALL_BYTES = 10 * 1024;

// The test page and its files; every request is recorded.
function startSite() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({method: req.method, url: req.url, headers: req.headers});
    if (req.url === '/') {
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Set-Cookie': 'session=s3cr3t; Path=/'});
      const port = server.address().port;
      res.end(`<!doctype html><title>Files</title>
        <a id="file" href="/files/report.bin">report</a>
        <a id="other" href="/files/other.bin">other</a>
        <a id="small" href="/files/small.bin">small</a>
        <a id="mirror" href="http://localhost:${port}/files/mirror.bin">mirror</a>
        <button id="blob" onclick="const a=document.createElement('a');a.href=window.URL.createObjectURL(new Blob(['made here']));a.download='made.txt';document.body.append(a);a.click();">blob</button>`);
      return;
    }
    if (req.url.startsWith('/files/')) {
      const bytes = req.url.includes('small') ? SMALL_BYTES : FILE_BYTES;
      res.writeHead(200, {
        'Content-Type': 'application/octet-stream',
        'Content-Length': bytes,
        'Content-Disposition': `attachment; filename="${path.basename(req.url)}"`,
      });
      res.end(Buffer.alloc(bytes, 7));
      return;
    }
    res.writeHead(404).end();
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({origin: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r))})));
}

// The pieces every browser gets: a work folder with a private runtime folder and a HOME with a
// Downloads folder, the test site and the listener on the instance socket.
async function setUp() {
  const work = mkdtempSync(path.join(tmpdir(), 'corvel-ext-browser-'));
  const runtimeDir = path.join(work, 'run');
  const home = path.join(work, 'home');
  mkdirSync(runtimeDir, {mode: 0o700});
  mkdirSync(path.join(home, 'Downloads'), {recursive: true});
  return {work, runtimeDir, home, site: await startSite(), listener: await startListener(runtimeDir)};
}


// Each browser offers the same handle to the tests: ext(fn, arg) runs fn(api, corvel, arg) in the
// extension (api is chrome.* or browser.*, corvel the background's capture), click presses an
// element of the test page, userAgent is the page's.

async function launchChromium({work, home, runtimeDir, site}) {
  const profile = path.join(work, 'profile');
  mkdirSync(profile);
  registerHost(path.join(profile, 'NativeMessagingHosts'), work, {allowed_origins: [`chrome-extension://${EXTENSION_ID}/`]}, process.env.CORVEL_EXT_HOST);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    acceptDownloads: true,
    env: {...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_RUNTIME_DIR: runtimeDir, CORVEL_STANDIN_ORIGIN: `chrome-extension://${EXTENSION_ID}/`},
    ignoreDefaultArgs: ['--disable-extensions'],
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync', '--disable-crash-reporter',
      `--disable-extensions-except=${chromiumBuild}`, `--load-extension=${chromiumBuild}`],
  });
  const worker = context.serviceWorkers().find((w) => w.url().includes(EXTENSION_ID)) ??
    await context.waitForEvent('serviceworker', {predicate: (w) => w.url().includes(EXTENSION_ID), timeout: 20000});
  const page = await context.newPage();
  // Playwright takes over downloads, which skips the extensions' naming hook; hand them back
  // to the browser (into the temporary HOME's Downloads).
  const cdp = await context.newCDPSession(page);
  await cdp.send('Browser.setDownloadBehavior', {behavior: 'default'});
  await page.goto(site.origin + '/');
  let options;
  return {
    altClick: true,
    hostManifest: path.join(profile, 'NativeMessagingHosts', `${HOST_NAME}.json`),
    // The options page, opened afresh; resolves to a function that evaluates in it.
    async openOptions() {
      options ??= await context.newPage();
      await options.goto(`chrome-extension://${EXTENSION_ID}/options.html`);
      return (fn) => options.evaluate(fn);
    },
    ext: (fn, arg) => worker.evaluate(`(${fn})(chrome, corvel, ${JSON.stringify(arg ?? null)})`),
    click: (selector, options) => page.click(selector, options),
    userAgent: () => page.evaluate(() => navigator.userAgent),
    close: () => context.close(),
  };
}

async function launchFirefox({work, home, runtimeDir, site}) {
  // A copy of the build whose own page the test page may open: from there the test reaches the
  // add-on's APIs and its background.
  const addon = path.join(work, 'firefox-addon');
  cpSync(firefoxBuild, addon, {recursive: true});
  const manifestPath = path.join(addon, 'manifest.json');
  const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
  manifest.web_accessible_resources = ['options.html'];
  writeFileSync(manifestPath, JSON.stringify(manifest));
  registerHost(path.join(home, '.mozilla/native-messaging-hosts'), work, {allowed_extensions: [FIREFOX_ADDON_ID]}, process.env.CORVEL_EXT_HOST);

  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    protocolTimeout: 60000,
    extraPrefsFirefox: {
      'extensions.webextensions.uuids': JSON.stringify({[FIREFOX_ADDON_ID]: FIREFOX_ADDON_UUID}),
      'browser.download.dir': path.join(home, 'Downloads'),
      'browser.download.folderList': 2,
      'browser.download.useDownloadDir': true,
      'browser.download.always_ask_before_handling_new_types': false,
    },
    env: {...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_RUNTIME_DIR: runtimeDir, CORVEL_STANDIN_ORIGIN: FIREFOX_ADDON_ID},
  });
  try {
    await browser.installExtension(addon);
    const extPage = await browser.newPage();
    await extPage.goto(site.origin + '/');
    await extPage.evaluate((u) => (location.href = u), `moz-extension://${FIREFOX_ADDON_UUID}/options.html`);
    await until('the add-on\'s page', () => extPage.evaluate(() => location.protocol === 'moz-extension:').catch(() => false));
    const page = await browser.newPage();
    await page.goto(site.origin + '/');
    return {
      altClick: false,  // Firefox does nothing on Alt+click
      hostManifest: path.join(home, '.mozilla/native-messaging-hosts', `${HOST_NAME}.json`),
      async openOptions() {
        // Over BiDi the add-on page's navigations are not reported: reload it from inside and
        // wait for the new document.
        await extPage.evaluate(() => {
          window.corvelTestOldPage = true;
          setTimeout(() => location.reload(), 0);
        });
        await until('the add-on\'s page to load again', () =>
          extPage.evaluate(() => !window.corvelTestOldPage && document.readyState === 'complete').catch(() => false));
        return (fn) => extPage.evaluate(fn);
      },
      ext: (fn, arg) => extPage.evaluate(`(async () => {
        const corvel = (await browser.runtime.getBackgroundPage()).corvel;
        return (${fn})(browser, corvel, ${JSON.stringify(arg ?? null)});
      })()`),
      click: (selector) => page.click(selector),
      userAgent: () => page.evaluate(() => navigator.userAgent),
      // Replaces the add-on with the package a user or a store gets.
      async installPackage() {
        const [xpi] = readdirSync(path.dirname(firefoxBuild)).filter((f) => /^corvel-extension-.*-firefox\.xpi$/.test(f));
        assert.ok(xpi, 'the build writes the .xpi');
        await browser.uninstallExtension(FIREFOX_ADDON_ID);
        return browser.installExtension(path.join(path.dirname(firefoxBuild), xpi));
      },
      close: () => browser.close(),
    };
  } catch (e) {
    await browser.close();
    throw e;
  }
}

const browsers = [
  {name: 'Chromium', launch: launchChromium},
  {name: 'Firefox', launch: launchFirefox, skip: !existsSync(FIREFOX) && `${FIREFOX} is not installed (Debian package firefox-esr)`},
];

for (const b of browsers) {
  describe(`extension in ${b.name}`, {skip: b.skip}, () => {
    let env, browser;

    before(async () => {
      env = await setUp();
      browser = await b.launch(env);
    });

    after(async () => {
      await browser?.close();
      await env?.listener.close();
      await env?.site.close();
      if (env) rmSync(env.work, {recursive: true, force: true});
    });

    const browserDownloads = () => browser.ext(async (api) => api.downloads.search({}));
    const eraseDownloads = () => browser.ext(async (api) => api.downloads.erase({}));
    const setOptions = (items) => browser.ext(async (api, corvel, v) => api.storage.local.set(v), items);
    // The extension's menu items, as if clicked on the test page's tab.
    const menu = (menuItemId, info = {}) =>
      browser.ext(async (api, corvel, {menuItemId, info, origin}) => {
        const tab = (await api.tabs.query({})).find((t) => t.url?.startsWith(origin));
        return corvel.onMenuClicked({menuItemId, ...info}, tab);
      }, {menuItemId, info, origin: env.site.origin});
    // The browser's own download of url, once it completed.
    const keptByBrowser = (url) =>
      until(`the browser to download ${url}`, async () =>
        (await browserDownloads()).find((d) => d.url === url && d.state === 'complete'));

    test('a clicked link goes to the program with cookie, referrer and user agent; the browser keeps nothing', async () => {
      const {listener, site} = env;
      const before = listener.requests.filter((r) => r.action !== 'ping').length;
      await browser.click('#file');
      const request = await until('the program to get the request', () => listener.requests.filter((r) => r.action !== 'ping')[before]);
      assert.equal(request.url, `${site.origin}/files/report.bin`);
      assert.equal(request.filename, 'report.bin');
      assert.equal(request.headers.Cookie, 'session=s3cr3t');
      assert.equal(request.headers.Referer, `${site.origin}/`);
      assert.equal(request.headers['User-Agent'], await browser.userAgent());
      assert.equal(request.action, undefined);
      await until('the browser to drop its copy', async () => !(await browserDownloads()).some((d) => d.url === request.url));
      // Firefox's Library lists downloads from the history: the taken one is gone from it too.
      await until('the download to leave the history', () =>
        browser.ext(async (api, corvel, url) => !api.history || (await api.history.search({text: '', startTime: 0})).every((h) => h.url !== url), request.url));
      await new Promise((r) => setTimeout(r, 1000));
      assert.deepEqual(await browserDownloads(), []);
      assert.deepEqual(readdirSync(path.join(env.home, 'Downloads')), []);
    });

    const leftToBrowser = [
      {name: 'the program refuses', setup: () => (env.listener.state.accept = false), undo: () => (env.listener.state.accept = true), asked: true},
      {name: 'capture is off', setup: () => setOptions({capture: false}), undo: () => setOptions({capture: true})},
      {name: 'Alt is held', click: {modifiers: ['Alt']}, only: (br) => br.altClick},
      {name: '"Download with the browser" chosen on the link', start: (url) => menu('corvel-browser-download', {linkUrl: url})},
      {name: '"Skip the next download" chosen before the click', setup: () => menu('corvel-skip-next')},
      // Firefox reports no size when the download starts: the answer's headers tell it.
      {name: 'the file is below the minimum size', link: 'small', setup: () => setOptions({options: {minSizeKB: 100}}), undo: () => setOptions({options: {}})},
    ];
    for (const c of leftToBrowser) {
      test(`with ${c.name}, the browser downloads the file itself`, async (t) => {
        if (c.only && !c.only(browser)) return t.skip(`not in ${b.name}`);
        await c.setup?.();
        try {
          const link = c.link ?? 'other';
          const url = `${env.site.origin}/files/${link}.bin`;
          const offered = () => env.listener.requests.filter((r) => r.url === url).length;
          const before = offered();
          if (c.start) await c.start(url);
          else await browser.click(`#${link}`, c.click);
          await keptByBrowser(url);
          // A small file on loopback may be complete before the extension has offered it.
          if (c.asked) await until('the program to be asked', () => offered() > before);
          await new Promise((r) => setTimeout(r, 1000));
          // The real host asks twice when refused (again after starting the program).
          if (!c.asked) assert.equal(offered(), before);
        } finally {
          await eraseDownloads();
          await c.undo?.();
        }
      });
    }

    test('a blob: download stays with the browser', async () => {
      const before = env.listener.requests.length;
      await browser.click('#blob');
      await until('the blob download', async () => (await browserDownloads()).find((d) => d.url.startsWith('blob:') && d.state === 'complete'));
      assert.equal(env.listener.requests.length, before);
      await eraseDownloads();
    });

    test('while the host is not registered, the badge and the options page say to start Corvel once', async () => {
      const hostText = (inOptions) => inOptions(() => {
        const note = document.getElementById('host');
        return note && !note.hidden ? note.textContent : '';
      });
      const badge = () => browser.ext(async (api) => (api.action ?? api.browserAction).getBadgeText({}));
      const registered = readFileSync(browser.hostManifest);
      rmSync(browser.hostManifest);  // as before the first start of Corvel
      try {
        const inOptions = await browser.openOptions();
        await until('the options page to say so', async () => (await hostText(inOptions)) === 'Start Corvel once so the browser can reach it');
        // The badge is set by the background's own check, which may come after the page's.
        await until('the badge to say so', async () => (await badge()) === '!');
      } finally {
        writeFileSync(browser.hostManifest, registered);
      }
      const inOptions = await browser.openOptions();
      await until('the note to go once the host answers', async () => (await badge()) === '' && (await hostText(inOptions)) === '');
    });

    test('"Download all links with Corvel" sends the page links as "grab", with the page as referrer and each host\'s cookies', async () => {
      const {listener, site} = env;
      const mirror = site.origin.replace('127.0.0.1', 'localhost');
      await browser.ext(async (api, corvel, url) => api.cookies.set({url, name: 'mirror', value: 'm1rr0r'}), mirror + '/');
      // The browser accepts the menu items as the extension creates them at install.
      assert.equal(await browser.ext(async (api, corvel) => corvel.onInstalled().then(() => 'created', (e) => String(e))), 'created');
      const before = listener.requests.length;
      assert.equal(await menu('corvel-grab-links'), true);
      const request = listener.requests.slice(before).find((r) => r.action === 'grab');
      assert.equal(request.action, 'grab');
      assert.equal(request.title, 'Files');
      assert.equal(request.url, `${site.origin}/`);
      assert.deepEqual(request.links, ['report', 'other', 'small'].map((n) => `${site.origin}/files/${n}.bin`).concat(`${mirror}/files/mirror.bin`));
      assert.deepEqual(request.headers, {
        'Referer': `${site.origin}/`,
        'User-Agent': await browser.userAgent(),
        'Cookie@127.0.0.1': 'session=s3cr3t',
        'Cookie@localhost': 'mirror=m1rr0r',
      });
    });

    // Last: it replaces the add-on the other tests use.
    test('the packaged add-on installs and runs', async (t) => {
      if (!browser.installPackage) return t.skip('Chromium installs packages only from a store');
      const pings = () => env.listener.requests.filter((r) => r.action === 'ping').length;
      const before = pings();
      assert.equal(await browser.installPackage(), FIREFOX_ADDON_ID);
      // Installed, it asks the host whether Corvel can be reached.
      await until('the packaged add-on to ping the host', () => pings() > before);
    });
  });
}
