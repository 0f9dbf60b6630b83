// Magnet links and .torrent downloads through the extension in real browsers: the Chromium build
// in Debian's Chromium (playwright-core) and the Firefox build in Debian's firefox-esr
// (puppeteer-core over WebDriver BiDi). Each browser gets a fresh profile, a test page on
// 127.0.0.1, the native-messaging host registered where it looks (the real `corvel` when
// CORVEL_EXE names it, else the stand-in script) and a listener on the instance socket, in a
// private XDG_RUNTIME_DIR, that records what reaches the program.
import assert from 'node:assert/strict';
import {cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import http from 'node:http';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {chromium} from 'playwright-core';
import puppeteer from 'puppeteer-core';

import {CHROMIUM, EXTENSION_ID, FIREFOX, FIREFOX_ADDON_ID, HOST_NAME, chromiumBuild, firefoxBuild, registerHost, startListener, until} from './extension_harness.mjs';

const FIREFOX_ADDON_UUID = '3a0d6f8e-52c1-4b7e-8f0a-6b1d2c3e4f51';
const MAGNET = 'magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=linux.iso&tr=http%3A%2F%2F127.0.0.1%3A9%2Fannounce';
// A small, well-formed torrent file's bytes are not needed: the program decides what it is.
const TORRENT = Buffer.from('d8:announce27:http://127.0.0.1:9/announce4:infod6:lengthi1e4:name1:x12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee');

function startSite() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({method: req.method, url: req.url, headers: req.headers});
    if (req.url === '/') {
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Set-Cookie': 'session=s3cr3t; Path=/'});
      res.end(`<!doctype html><title>Torrents</title>
        <a id="magnet" href="${MAGNET.replace(/&/g, '&amp;')}">magnet</a>
        <a id="named" href="/files/linux.torrent">named</a>
        <a id="typed" href="/get?id=7">typed</a>`);
      return;
    }
    if (req.url === '/files/linux.torrent') {
      res.writeHead(200, {'Content-Type': 'application/octet-stream', 'Content-Length': TORRENT.length});
      res.end(TORRENT);
      return;
    }
    if (req.url.startsWith('/get')) {
      res.writeHead(200, {'Content-Type': 'application/x-bittorrent', 'Content-Length': TORRENT.length,
        'Content-Disposition': 'attachment; filename="ubuntu-24.04.torrent"'});
      res.end(TORRENT);
      return;
    }
    res.writeHead(404).end();
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({origin: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r))})));
}


function browserEnv({home, runtimeDir}, origin) {
  return {...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_RUNTIME_DIR: runtimeDir, CORVEL_STANDIN_ORIGIN: origin};
}

// Each launch gives: ext(fn, arg) runs fn(api, corvel, arg) in the extension's background,
// click(selector) presses an element of the test page, close().
async function launchChromium(env) {
  const profile = path.join(env.work, 'profile');
  registerHost(path.join(profile, 'NativeMessagingHosts'), env.work, {allowed_origins: [`chrome-extension://${EXTENSION_ID}/`]}, process.env.CORVEL_EXE);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    acceptDownloads: true,
    env: browserEnv(env, `chrome-extension://${EXTENSION_ID}/`),
    ignoreDefaultArgs: ['--disable-extensions'],
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run',
      '--disable-sync', '--disable-crash-reporter', `--disable-extensions-except=${chromiumBuild}`, `--load-extension=${chromiumBuild}`],
  });
  const worker = context.serviceWorkers().find((w) => w.url().includes(EXTENSION_ID)) ??
    await context.waitForEvent('serviceworker', {predicate: (w) => w.url().includes(EXTENSION_ID), timeout: 20000});
  const page = await context.newPage();
  // Playwright takes over downloads, which skips the extensions' naming hook: hand them back.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Browser.setDownloadBehavior', {behavior: 'default'});
  await page.goto(env.site.origin + '/');
  return {
    ext: (fn, arg) => worker.evaluate(`(${fn})(chrome, corvel, ${JSON.stringify(arg ?? null)})`),
    click: (selector) => page.click(selector),
    pageUrl: () => page.url(),
    close: () => context.close(),
  };
}

async function launchFirefox(env) {
  const addon = path.join(env.work, 'firefox-addon');
  cpSync(firefoxBuild, addon, {recursive: true});
  const manifestPath = path.join(addon, 'manifest.json');
  const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
  manifest.web_accessible_resources = ['options.html'];
  writeFileSync(manifestPath, JSON.stringify(manifest));
  registerHost(path.join(env.home, '.mozilla/native-messaging-hosts'), env.work, {allowed_extensions: [FIREFOX_ADDON_ID]}, process.env.CORVEL_EXE);
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    protocolTimeout: 60000,
    extraPrefsFirefox: {
      'extensions.webextensions.uuids': JSON.stringify({[FIREFOX_ADDON_ID]: FIREFOX_ADDON_UUID}),
      'browser.download.dir': path.join(env.home, 'Downloads'),
      'browser.download.folderList': 2,
      'browser.download.useDownloadDir': true,
      'browser.download.always_ask_before_handling_new_types': false,
      // No helper application for magnet links: a link the program did not take goes nowhere.
      'network.protocol-handler.external.magnet': false,
    },
    env: browserEnv(env, FIREFOX_ADDON_ID),
  });
  try {
    await browser.installExtension(addon);
    const extPage = await browser.newPage();
    await extPage.goto(env.site.origin + '/');
    await extPage.evaluate((u) => (location.href = u), `moz-extension://${FIREFOX_ADDON_UUID}/options.html`);
    await until('the add-on\'s page', () => extPage.evaluate(() => location.protocol === 'moz-extension:').catch(() => false));
    const page = await browser.newPage();
    await page.goto(env.site.origin + '/');
    return {
      ext: (fn, arg) => extPage.evaluate(`(async () => {
        const corvel = (await browser.runtime.getBackgroundPage()).corvel;
        return (${fn})(browser, corvel, ${JSON.stringify(arg ?? null)});
      })()`),
      click: (selector) => page.click(selector),
      pageUrl: () => page.url(),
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
  describe(`torrents through the extension in ${b.name}`, {skip: b.skip}, () => {
    let env, browser;

    before(async () => {
      const work = mkdtempSync(path.join(tmpdir(), 'corvel-ext-torrent-'));
      const runtimeDir = path.join(work, 'run');
      const home = path.join(work, 'home');
      mkdirSync(runtimeDir, {mode: 0o700});
      mkdirSync(path.join(home, 'Downloads'), {recursive: true});
      env = {work, runtimeDir, home, site: await startSite(), listener: await startListener(runtimeDir)};
      browser = await b.launch(env);
    });

    after(async () => {
      await browser?.close();
      await env?.listener.close();
      await env?.site.close();
      if (env) rmSync(env.work, {recursive: true, force: true});
    });

    const downloads = () => env.listener.requests.filter((r) => r.action === undefined);
    const browserDownloads = () => browser.ext(async (api) => api.downloads.search({}));
    const setStorage = (items) => browser.ext(async (api, corvel, v) => api.storage.local.set(v), items);

    test('a clicked magnet link goes to the program without the page\'s cookies, and the page stays', async () => {
      const before = downloads().length;
      await browser.click('#magnet');
      const request = await until('the program to get the magnet link', () => downloads()[before]);
      assert.deepEqual({url: request.url, filename: request.filename, headers: request.headers}, {url: MAGNET, filename: '', headers: {}});
      assert.equal(browser.pageUrl(), env.site.origin + '/');
    });

    // Tiny files under a minimum size of 100 KiB and a type list without "torrent": a .torrent
    // goes to the program all the same, under a name that says what it is.
    for (const c of [
      {name: 'by its name', link: 'named', path: '/files/linux.torrent', filename: 'linux.torrent'},
      {name: 'by its content type', link: 'typed', path: '/get?id=7', filename: 'ubuntu-24.04.torrent'},
    ]) {
      test(`a .torrent download ${c.name} goes to the program, and the browser keeps nothing`, async () => {
        await setStorage({options: {minSizeKB: 100, includeExts: ['iso'], excludeExts: [], includeSites: [], excludeSites: []}});
        try {
          const before = downloads().length;
          await browser.click(`#${c.link}`);
          const request = await until('the program to get the .torrent', () => downloads()[before]);
          assert.equal(request.url, env.site.origin + c.path);
          assert.equal(request.filename, c.filename);
          assert.equal(request.headers.Cookie, 'session=s3cr3t');
          await until('the browser to drop its copy', async () => !(await browserDownloads()).some((d) => d.url === request.url));
          assert.deepEqual(readdirSync(path.join(env.home, 'Downloads')), []);
        } finally {
          await setStorage({options: {}});
        }
      });
    }

    test('"Download with Corvel" is on the link menu and sends a magnet link', async () => {
      assert.equal(await browser.ext(async (api, corvel) => corvel.onInstalled().then(() => 'created', (e) => String(e))), 'created');
      const before = downloads().length;
      const taken = await browser.ext(async (api, corvel, {url, origin}) => {
        const tab = (await api.tabs.query({})).find((t) => t.url?.startsWith(origin));
        return corvel.onMenuClicked({menuItemId: 'corvel-download-link', linkUrl: url, pageUrl: tab.url}, tab);
      }, {url: MAGNET, origin: env.site.origin});
      assert.equal(taken, true);
      assert.equal(downloads()[before].url, MAGNET);
    });

    // Last: the browser's own handling of the link (asking for an external application) may
    // hold the page.
    test('with capture off a magnet link is not offered', async () => {
      await setStorage({capture: false});
      try {
        // The content script learns of the switch from storage.
        await new Promise((r) => setTimeout(r, 300));
        const before = env.listener.requests.length;
        await browser.click('#magnet');
        await new Promise((r) => setTimeout(r, 1500));
        assert.equal(env.listener.requests.length, before);
      } finally {
        await setStorage({capture: true});
      }
    });
  });
}
