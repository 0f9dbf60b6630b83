// The extension's logic under node: both builds (written by extension/build.mjs into a
// temporary folder) run their background script against fake browser APIs.
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {spawnSync} from 'node:child_process';
import {existsSync, mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {OWN_ID, USER_AGENT, loadBackground, offerDownload} from './fake_api.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const {build} = await import(path.join(root, 'extension/build.mjs'));
const out = mkdtempSync(path.join(tmpdir(), 'corvel-ext-'));
build(out);
after(() => rmSync(out, {recursive: true, force: true}));

const {MENU_GRAB, MENU_TITLE, MENU_BROWSER, MENU_BROWSER_TITLE, MENU_SKIP, MENU_SKIP_TITLE, MENU_LINK, MENU_LINK_TITLE, HOST_NAME, HOST_MISSING, MAX_MESSAGE_BYTES} =
  await import(path.join(out, 'chromium/capture.js'));
const {ICON_SIZES, DEFAULT_VERSION, packageName} = await import(path.join(root, 'extension/build.mjs'));

const manifest = (flavor) => JSON.parse(readFileSync(path.join(out, flavor, 'manifest.json'), 'utf8'));
const identityHeader = readFileSync(path.join(root, 'src/host/identity.h'), 'utf8');
const headerConstant = (name) => identityHeader.match(new RegExp(`${name} = "([^"]+)"`))?.[1];

let nextId = 1;
function item(flavor, fields = {}) {
  const base = {
    id: nextId++,
    url: 'https://files.example.com/dl/app.zip',
    referrer: 'https://www.example.com/downloads.html',
    totalBytes: 5 << 20,
    filename: flavor === 'chromium' ? 'app.zip' : '/home/u/Downloads/app.zip',
  };
  return {...base, ...fields};
}

const native = (api) => api.calls.filter((c) => c[0] === 'native' && c[2].action !== 'ping');
const headersEvent = (url, headers) => ({url, type: 'main_frame', responseHeaders: Object.entries(headers).map(([name, value]) => ({name, value}))});
const effects = (api) => api.calls.filter((c) => ['cancel', 'erase', 'removeFile'].includes(c[0])).map((c) => c[0]);

for (const flavor of ['chromium', 'firefox']) {
  describe(`${flavor} build`, () => {
    // Each row: how to prepare the extension, the download, and whether the program gets it.
    const decisions = [
      {name: 'https GET link', taken: true},
      {name: 'http GET link', download: {url: 'http://files.example.com/a.bin', filename: 'a.bin'}, taken: true},
      {name: 'blob: link', download: {url: 'blob:https://www.example.com/5b1c2f', filename: 'x.txt'}, taken: false},
      {name: 'data: link', download: {url: 'data:text/plain,hello', filename: 'x.txt'}, taken: false},
      {name: 'file: link', download: {url: 'file:///etc/hosts', filename: 'hosts'}, taken: false},
      {name: 'http link redirected to data:', download: {finalUrl: 'data:text/plain,x'}, taken: false},
      {
        name: 'POST form download',
        prepare: (api) => api.webRequest.onBeforeRequest.fire({method: 'POST', url: 'https://files.example.com/dl/app.zip', type: 'main_frame'}),
        taken: false,
      },
      {
        name: 'GET page load leaves no mark',
        prepare: (api) => api.webRequest.onBeforeRequest.fire({method: 'GET', url: 'https://files.example.com/dl/app.zip', type: 'main_frame'}),
        taken: true,
      },
      {name: 'started by another extension', download: {byExtensionId: 'abcdefghijklmnopabcdefghijklmnop'}, taken: false},
      {name: 'started by this extension', download: {byExtensionId: OWN_ID}, taken: true},
      {name: 'capture switched off', prepare: (api) => api.local.set('capture', false), taken: false},
      {
        name: 'Alt-click on the link',
        prepare: (api) => api.runtime.onMessage.fire({altClick: 'https://files.example.com/dl/app.zip'}, {id: OWN_ID, tab: {id: 1}}),
        taken: false,
      },
      {
        name: 'Alt-click on another link',
        prepare: (api) => api.runtime.onMessage.fire({altClick: 'https://files.example.com/other.zip'}, {id: OWN_ID}),
        taken: true,
      },
      {
        name: 'Alt-click reported by a foreign sender',
        prepare: (api) => api.runtime.onMessage.fire({altClick: 'https://files.example.com/dl/app.zip'}, {id: 'someone-else'}),
        taken: true,
      },
      {
        name: '"Download with the browser" on the link',
        prepare: (api) => Promise.all(api.contextMenus.onClicked.fire({menuItemId: MENU_BROWSER, linkUrl: 'https://files.example.com/dl/app.zip'}, {id: 3})),
        download: {byExtensionId: OWN_ID},
        taken: false,
      },
      {
        name: '"Download with the browser" on another link',
        prepare: (api) => Promise.all(api.contextMenus.onClicked.fire({menuItemId: MENU_BROWSER, linkUrl: 'https://files.example.com/other.zip'}, {id: 3})),
        taken: true,
      },
      {name: '"Skip the next download"', prepare: (api) => Promise.all(api.contextMenus.onClicked.fire({menuItemId: MENU_SKIP}, {id: 3})), taken: false},
      {name: 'below the minimum size', options: {minSizeKB: 100}, download: {totalBytes: 99 * 1024}, taken: false},
      {name: 'at the minimum size', options: {minSizeKB: 100}, download: {totalBytes: 100 * 1024}, taken: true},
      {name: 'unknown size with a minimum', options: {minSizeKB: 100}, download: {totalBytes: -1}, taken: true},
      // Firefox reports -1 when the download is created: the answer's headers tell the size.
      {
        name: 'size unknown to the browser, small by the answer\'s headers',
        options: {minSizeKB: 100},
        prepare: (api) => api.webRequest.onHeadersReceived.fire(headersEvent('https://files.example.com/dl/app.zip', {'Content-Length': '10240', 'Content-Type': 'application/zip'})),
        download: {totalBytes: -1},
        taken: false,
      },
      {
        name: 'size unknown to the browser, large by the answer\'s headers',
        options: {minSizeKB: 100},
        prepare: (api) => api.webRequest.onHeadersReceived.fire(headersEvent('https://files.example.com/dl/app.zip', {'content-length': '204800'})),
        download: {totalBytes: -1},
        taken: true,
      },
      {
        name: 'a page\'s length is not a download size',
        options: {minSizeKB: 100},
        prepare: (api) => api.webRequest.onHeadersReceived.fire(headersEvent('https://files.example.com/dl/app.zip', {'Content-Length': '100', 'Content-Type': 'text/html; charset=utf-8'})),
        download: {totalBytes: -1},
        taken: true,
      },
      {
        name: 'size unknown at first, small once the browser knows it',
        options: {minSizeKB: 100},
        searchBytes: 10240,
        download: {totalBytes: -1},
        taken: false,
      },
      {name: 'excluded file type', options: {excludeExts: ['zip']}, download: {filename: 'APP.ZIP'}, taken: false},
      {name: 'file type not on the include list', options: {includeExts: ['iso', 'mp4']}, taken: false},
      {name: 'file type on the include list', options: {includeExts: ['iso', 'zip']}, taken: true},
      {name: 'excluded site, subdomain', options: {excludeSites: ['example.com']}, taken: false},
      {name: 'exclusion of a look-alike site', options: {excludeSites: ['ample.com']}, taken: true},
      {name: 'site not on the include list', options: {includeSites: ['other.org']}, taken: false},
      {name: 'site on the include list', options: {includeSites: ['files.example.com']}, taken: true},
      // A .torrent stands for the download it describes: the size and type filters are not for it.
      {name: '.torrent by content type, below the minimum size', options: {minSizeKB: 100},
        download: {url: 'https://t.example.org/get.php?id=7', filename: 'get.php', mime: 'application/x-bittorrent', totalBytes: 20 * 1024}, taken: true},
      {name: '.torrent by name, its type excluded by the lists', options: {includeExts: ['iso'], excludeExts: ['torrent']},
        download: {url: 'https://t.example.org/linux.torrent', filename: 'linux.torrent', totalBytes: 30 * 1024}, taken: true},
      {name: '.torrent by content type with parameters', options: {includeExts: ['iso']},
        download: {filename: 'x', mime: 'Application/X-BitTorrent; charset=binary'}, taken: true},
      {name: '.torrent from an excluded site', options: {excludeSites: ['example.com']}, download: {filename: 'linux.torrent'}, taken: false},
      {name: '.torrent as a blob:', download: {url: 'blob:https://www.example.com/77', filename: 'made.torrent'}, taken: false},
      {name: 'another small file by a similar type', options: {minSizeKB: 100}, download: {mime: 'application/x-bittorrent-like', totalBytes: 1024}, taken: false},
      {name: 'host refuses', reply: {ok: false, error: 'Corvel Download Manager rejected the request'}, taken: false, asked: true},
      {name: 'host answers without ok', reply: {error: 'bad message'}, taken: false, asked: true},
      {name: 'host not reachable', sendError: 'Specified native messaging host not found.', taken: false, asked: true},
    ];

    for (const c of decisions) {
      test(`decision: ${c.name} → ${c.taken ? 'taken' : 'left to the browser'}`, async () => {
        const api = await loadBackground(out, flavor, {reply: c.reply, sendError: c.sendError, searchBytes: c.searchBytes});
        if (c.options) api.local.set('options', c.options);
        await c.prepare?.(api);
        await new Promise((r) => setTimeout(r, 5));  // marks are written asynchronously
        const d = item(flavor, c.download);
        const {suggests} = await offerDownload(api, flavor, d);

        if (flavor === 'chromium') assert.equal(suggests, 1, 'suggest must be called exactly once');
        assert.equal(native(api).length, c.taken || c.asked ? 1 : 0, 'host asked');
        // The browser's copy goes only after the program said it took it.
        assert.deepEqual(effects(api), c.taken ? ['cancel', 'erase'] : []);
        assert.equal(api.badge.text === '\u2713', c.taken, 'the badge shows a taken download');
        if (c.taken) {
          const i = api.calls.findIndex((x) => x[0] === 'native');
          assert.ok(api.calls.findIndex((x) => x[0] === 'cancel') > i, 'cancelled before the answer');
          assert.deepEqual(api.calls.find((x) => x[0] === 'erase')[1], {id: d.id});
          assert.equal(api.badge.text, '\u2713');
        }
      });
    }

    test('the request carries the cookies, the referrer, the user agent and the bare file name', async () => {
      const api = await loadBackground(out, flavor, {cookies: [{name: 'sid', value: 'a1'}, {name: 'lang', value: 'en'}]});
      const d = item(flavor, {cookieStoreId: 'firefox-container-2'});
      await offerDownload(api, flavor, d);
      const [, host, message] = native(api)[0];
      assert.equal(host, HOST_NAME);
      assert.deepEqual(message, {
        url: 'https://files.example.com/dl/app.zip',
        filename: 'app.zip',
        headers: {Cookie: 'sid=a1; lang=en', Referer: 'https://www.example.com/downloads.html', 'User-Agent': USER_AGENT},
      });
      const query = api.calls.find((c) => c[0] === 'cookies')[1];
      assert.deepEqual(
        query,
        flavor === 'firefox'
          ? {url: d.url, firstPartyDomain: null, storeId: 'firefox-container-2'}
          : {url: d.url},
      );
    });

    test('a .torrent served under another name goes with the .torrent extension', async () => {
      const cases = [
        {download: {url: 'https://t.example.org/get.php?id=7', filename: 'get.php', mime: 'application/x-bittorrent'}, filename: 'get.php.torrent'},
        {download: {url: 'https://t.example.org/dl/ubuntu.torrent', filename: 'ubuntu.torrent', mime: 'application/x-bittorrent'}, filename: 'ubuntu.torrent'},
        {download: {url: 'https://t.example.org/dl/Ubuntu.TORRENT', filename: 'Ubuntu.TORRENT'}, filename: 'Ubuntu.TORRENT'},
        {download: {mime: 'application/zip'}, filename: 'app.zip'},
      ];
      for (const c of cases) {
        const api = await loadBackground(out, flavor);
        await offerDownload(api, flavor, item(flavor, c.download));
        assert.equal(native(api)[0][2].filename, c.filename, JSON.stringify(c.download));
      }
    });

    // A clicked magnet link, as the content script reports it; resolves to the answer it gets.
    const clickMagnet = (api, url, sender = {id: OWN_ID, tab: {id: 1}}) =>
      new Promise((resolve) => {
        const [waiting] = api.runtime.onMessage.fire({magnet: url}, sender, resolve);
        if (waiting !== true) resolve('no answer');
      });
    const magnet = 'magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=linux.iso&tr=http%3A%2F%2F127.0.0.1%3A9%2Fannounce';

    test('a clicked magnet link goes to the program alone, without the page\'s cookies', async () => {
      const cases = [
        {name: 'capture on', answer: {taken: true}, sent: true},
        {name: 'the program refuses', reply: {ok: false, error: 'Corvel Download Manager rejected the request'}, answer: {taken: false}, sent: true},
        {name: 'no host', sendError: 'Specified native messaging host not found.', answer: {taken: false}, sent: true},
        {name: 'capture off', prepare: (api) => api.local.set('capture', false), answer: {taken: false}, sent: false},
        {name: 'a skip armed', prepare: (api) => Promise.all(api.contextMenus.onClicked.fire({menuItemId: MENU_SKIP}, {id: 3})), answer: {taken: false}, sent: false, skipUsed: true},
        {name: 'a foreign sender', sender: {id: 'someone-else'}, answer: 'no answer', sent: false},
        {name: 'not a magnet link', url: 'magnetic:?xt=1', answer: 'no answer', sent: false},
      ];
      for (const c of cases) {
        const api = await loadBackground(out, flavor, {reply: c.reply, sendError: c.sendError, cookies: [{name: 'sid', value: 'a1'}]});
        await c.prepare?.(api);
        const answer = await clickMagnet(api, c.url ?? magnet, c.sender);
        assert.deepEqual(answer, c.answer, c.name);
        assert.deepEqual(native(api).map((n) => n[2]), c.sent ? [{url: magnet, filename: '', headers: {}}] : [], c.name);
        assert.equal(api.calls.filter((x) => x[0] === 'cookies').length, 0, c.name);
        assert.equal(api.badge.text === '\u2713', c.answer.taken === true, c.name);
        if (c.skipUsed) {
          assert.equal(api.badge.text, '', 'the skip is used up');
          assert.equal((await clickMagnet(api, magnet)).taken, true, 'the next click is taken');
        }
      }
    });

    test('"Download with Corvel" on a link sends it whatever the switch and the filters say', async () => {
      const page = 'https://www.example.com/list.html';
      const cases = [
        {link: magnet, message: {url: magnet, filename: '', headers: {}}, cookies: false},
        {link: 'https://files.example.com/a.zip', message: {url: 'https://files.example.com/a.zip', filename: '', headers: {Cookie: 'sid=a1', Referer: page, 'User-Agent': USER_AGENT}}, cookies: true},
        {link: 'ftp://ftp.example.net/pub/b.iso', message: {url: 'ftp://ftp.example.net/pub/b.iso', filename: '', headers: {Referer: page, 'User-Agent': USER_AGENT}}, cookies: false},
        {link: 'javascript:alert(1)', message: null},
        {link: 'mailto:a@example.com', message: null},
      ];
      for (const c of cases) {
        const api = await loadBackground(out, flavor, {cookies: [{name: 'sid', value: 'a1'}]});
        api.local.set('capture', false);
        api.local.set('options', {excludeSites: ['example.com'], includeExts: ['mp4']});
        const [taken] = await Promise.all(api.contextMenus.onClicked.fire({menuItemId: MENU_LINK, linkUrl: c.link, pageUrl: page}, {id: 3, url: page}));
        assert.equal(taken, c.message !== null, c.link);
        assert.deepEqual(native(api).map((n) => n[2]), c.message ? [c.message] : [], c.link);
        assert.equal(api.calls.some((x) => x[0] === 'cookies'), c.cookies === true, c.link);
      }
    });

    test('without cookies or referrer those headers are left out', async () => {
      const api = await loadBackground(out, flavor);
      await offerDownload(api, flavor, item(flavor, {referrer: ''}));
      assert.deepEqual(Object.keys(native(api)[0][2].headers), ['User-Agent']);
    });

    test('an Alt mark is used once, and it expires', async (t) => {
      const api = await loadBackground(out, flavor);
      api.runtime.onMessage.fire({altClick: 'https://files.example.com/dl/app.zip'}, {id: OWN_ID});
      await new Promise((r) => setTimeout(r, 5));
      await offerDownload(api, flavor, item(flavor));
      assert.equal(native(api).length, 0);
      await offerDownload(api, flavor, item(flavor));  // the same link clicked again without Alt
      assert.equal(native(api).length, 1);

      const stale = await loadBackground(out, flavor);
      await stale.storage.session.set({'mark:post:https://files.example.com/dl/app.zip': Date.now() - 60000});
      await offerDownload(stale, flavor, item(flavor));
      assert.equal(native(stale).length, 1, 'an old POST mark no longer applies');
    });

    test('the toolbar button switches capture and shows it on the badge', async () => {
      const api = await loadBackground(out, flavor);
      const button = (api.action ?? api.browserAction).onClicked;
      await Promise.all(button.fire({id: 1}));
      assert.equal(api.local.get('capture'), false);
      assert.equal(api.badge.text, 'off');
      await Promise.all(button.fire({id: 1}));
      assert.equal(api.local.get('capture'), true);
      assert.equal(api.badge.text, '');
    });

    test('the page menu sends the page links as "grab"', async () => {
      const links = ['https://a.example/1.zip', 'https://a.example/2.iso', 'https://a.example/1.zip'];
      const api = await loadBackground(out, flavor, {links});
      await Promise.all(api.runtime.onInstalled.fire({reason: 'install'}));
      assert.deepEqual(api.calls.find((c) => c[0] === 'menus.create')[1], {id: MENU_GRAB, title: MENU_TITLE, contexts: ['page', 'link', 'selection']});

      assert.deepEqual(api.calls.filter((c) => c[0] === 'menus.create').map((c) => c[1]), [
        {id: MENU_GRAB, title: MENU_TITLE, contexts: ['page', 'link', 'selection']},
        {id: MENU_LINK, title: MENU_LINK_TITLE, contexts: ['link']},
        {id: MENU_BROWSER, title: MENU_BROWSER_TITLE, contexts: ['link']},
        {id: MENU_SKIP, title: MENU_SKIP_TITLE, contexts: [flavor === 'chromium' ? 'action' : 'browser_action']},
      ]);

      const [taken] = await Promise.all(api.contextMenus.onClicked.fire({menuItemId: MENU_GRAB}, {id: 7, url: 'https://a.example/', title: 'Files'}));
      assert.equal(taken, true);
      assert.deepEqual(api.calls.find((c) => c[0] === 'executeScript')[1], {tabId: 7});
      assert.deepEqual(native(api)[0][2], {
        action: 'grab', url: 'https://a.example/', title: 'Files', links: ['https://a.example/1.zip', 'https://a.example/2.iso'],
        headers: {Referer: 'https://a.example/', 'User-Agent': USER_AGENT},
      });
    });

    test('grabbed links carry the page as referrer and, per link host, only that host\'s cookies', async () => {
      const links = ['https://dl.example.com/a.zip', 'http://cdn.other.org/b.iso', 'https://dl.example.com/c.zip', 'ftp://ftp.example.net/d', 'https://plain.example.org/e'];
      const jar = {'dl.example.com': [{name: 'sid', value: '1'}, {name: 'k', value: 'v'}], 'cdn.other.org': [{name: 'cdn', value: '2'}]};
      const api = await loadBackground(out, flavor, {links, cookies: (q) => jar[new URL(q.url).hostname] ?? []});
      const tab = {id: 7, url: 'https://www.example.com/list', title: 'Files', cookieStoreId: 'firefox-container-3'};
      await Promise.all(api.contextMenus.onClicked.fire({menuItemId: MENU_GRAB}, tab));
      assert.deepEqual(native(api)[0][2].headers, {
        Referer: 'https://www.example.com/list',
        'User-Agent': USER_AGENT,
        'Cookie@dl.example.com': 'sid=1; k=v',
        'Cookie@cdn.other.org': 'cdn=2',
      });
      // One question per http(s) host, with its first link.
      const queries = api.calls.filter((c) => c[0] === 'cookies').map((c) => c[1]);
      const extra = flavor === 'firefox' ? {firstPartyDomain: null, storeId: 'firefox-container-3'} : {};
      assert.deepEqual(queries, ['https://dl.example.com/a.zip', 'http://cdn.other.org/b.iso', 'https://plain.example.org/e'].map((url) => ({url, ...extra})));
    });

    test('"Download with the browser" starts the download in the browser, which keeps it', async () => {
      const api = await loadBackground(out, flavor);
      const url = 'https://files.example.com/dl/app.zip';
      const [started] = await Promise.all(api.contextMenus.onClicked.fire({menuItemId: MENU_BROWSER, linkUrl: url}, {id: 3, cookieStoreId: 'firefox-private'}));
      assert.equal(started, true);
      assert.deepEqual(api.calls.find((c) => c[0] === 'download')[1], flavor === 'firefox' ? {url, cookieStoreId: 'firefox-private'} : {url});
      await offerDownload(api, flavor, item(flavor, {byExtensionId: OWN_ID}));
      assert.equal(native(api).length, 0);
      await offerDownload(api, flavor, item(flavor));  // the same link clicked later
      assert.equal(native(api).length, 1);

      const [refused] = await Promise.all(api.contextMenus.onClicked.fire({menuItemId: MENU_BROWSER, linkUrl: 'javascript:alert(1)'}, {id: 3}));
      assert.equal(refused, false);
      assert.equal(api.calls.filter((c) => c[0] === 'download').length, 1);
    });

    test('"Skip the next download" shows on the badge, skips one download the program would take, and expires', async () => {
      const api = await loadBackground(out, flavor);
      await Promise.all(api.contextMenus.onClicked.fire({menuItemId: MENU_SKIP}, {id: 3}));
      assert.equal(api.badge.text, 'skip');
      await offerDownload(api, flavor, item(flavor, {url: 'blob:https://www.example.com/1'}));  // the browser's anyway
      assert.equal(api.badge.text, 'skip', 'a download the program would not take does not use the skip');
      await offerDownload(api, flavor, item(flavor));
      assert.equal(native(api).length, 0);
      assert.equal(api.badge.text, '');
      await offerDownload(api, flavor, item(flavor));
      assert.equal(native(api).length, 1);

      const later = await loadBackground(out, flavor);
      await later.storage.session.set({skipNext: Date.now() - 10 * 60000});
      await offerDownload(later, flavor, item(flavor));
      assert.equal(native(later).length, 1, 'an old skip no longer applies');
    });

    test('without a registered host the badge says to start Corvel once, until the host answers', async () => {
      let missing = true;
      const api = await loadBackground(out, flavor, {sendError: () => (missing ? 'Specified native messaging host not found.' : '')});
      await Promise.all(api.runtime.onInstalled.fire({reason: 'install'}));
      assert.deepEqual(api.calls.find((c) => c[0] === 'native')[2], {action: 'ping'});
      assert.equal(api.badge.text, '!');
      assert.equal(api.badge.title, HOST_MISSING);
      assert.equal(api.local.get('hostMissing'), true);

      missing = false;  // Corvel started once and registered its host
      await offerDownload(api, flavor, item(flavor));
      assert.equal(api.local.get('hostMissing'), false);
      assert.equal(api.badge.text, '\u2713');
      await Promise.all(api.runtime.onStartup.fire());
      assert.equal(api.badge.text, '');
      assert.equal(api.badge.title, 'Corvel: capturing downloads');
    });

    test('a page with more links than the host accepts sends what fits', async () => {
      const links = Array.from({length: 30000}, (_, i) => `https://cdn.example.com/files/${i}/${'x'.repeat(40)}.bin`);
      const api = await loadBackground(out, flavor, {links});
      await Promise.all(api.contextMenus.onClicked.fire({menuItemId: MENU_GRAB}, {id: 7, url: 'https://a.example/', title: 'T'}));
      const message = native(api)[0][2];
      assert.ok(message.links.length > 1000);
      assert.ok(Buffer.byteLength(JSON.stringify(message)) <= MAX_MESSAGE_BYTES);
      assert.deepEqual(message.links.slice(0, 3), links.slice(0, 3));
    });

    test('listeners are registered while the script first runs, before any storage answers', async () => {
      const api = await loadBackground(out, flavor, {hangStorage: true});
      const hook = flavor === 'chromium' ? api.downloads.onDeterminingFilename : api.downloads.onCreated;
      for (const ev of [hook, (api.action ?? api.browserAction).onClicked, api.runtime.onMessage, api.runtime.onInstalled,
        api.contextMenus.onClicked, api.webRequest.onBeforeRequest, api.webRequest.onHeadersReceived, api.storage.onChanged]) {
        assert.equal(ev.listeners.length, 1);
      }
    });
  });
}

test('Firefox: a taken download leaves the Library too, under both its addresses', async () => {
  const api = await loadBackground(out, 'firefox');
  await offerDownload(api, 'firefox', item('firefox', {finalUrl: 'https://cdn.example.com/app.zip'}));
  assert.deepEqual(api.calls.filter((c) => c[0] === 'history.deleteUrl').map((c) => c[1]),
    [{url: 'https://files.example.com/dl/app.zip'}, {url: 'https://cdn.example.com/app.zip'}]);
  const kept = await loadBackground(out, 'firefox', {reply: {ok: false}});
  await offerDownload(kept, 'firefox', item('firefox'));
  assert.equal(kept.calls.filter((c) => c[0] === 'history.deleteUrl').length, 0, 'a download the browser keeps stays in its history');
  assert.ok(manifest('firefox').permissions.includes('history'));
  assert.ok(!manifest('chromium').permissions.includes('history'));
});

test('Firefox: a download that finished before the answer is removed from the disk too', async () => {
  const api = await loadBackground(out, 'firefox', {downloadState: 'complete'});
  await offerDownload(api, 'firefox', item('firefox'));
  assert.deepEqual(effects(api), ['cancel', 'removeFile', 'erase']);
});

test('Chromium: an answer that never settles cleanly still ends in one suggest', async () => {
  const api = await loadBackground(out, 'chromium', {reply: {ok: true}});
  api.downloads.cancel = async () => {
    throw new Error('Download must be in progress');
  };
  api.downloads.erase = async () => {
    throw new Error('erase failed');
  };
  const {suggests} = await offerDownload(api, 'chromium', item('chromium'));
  assert.equal(suggests, 1);
});

describe('manifests and identities', () => {
  test('Chromium: MV3 service worker, and the key gives the ID the host accepts', () => {
    const m = manifest('chromium');
    assert.equal(m.manifest_version, 3);
    assert.deepEqual(m.background, {service_worker: 'background.js', type: 'module'});
    assert.ok(m.permissions.includes('nativeMessaging') && m.permissions.includes('downloads'));
    // Chromium's ID: the first 128 bits of SHA-256 of the public key, hex digits mapped to a–p.
    const hex = createHash('sha256').update(Buffer.from(m.key, 'base64')).digest('hex').slice(0, 32);
    const id = [...hex].map((h) => String.fromCharCode(97 + parseInt(h, 16))).join('');
    assert.equal(id, headerConstant('kRepoChromeExtensionID'));
  });

  test('Firefox: event page, no service worker, and the add-on ID the host accepts', () => {
    const m = manifest('firefox');
    assert.equal(m.manifest_version, 2);
    assert.equal(m.background.service_worker, undefined);
    assert.deepEqual(m.background.scripts, ['background.js']);
    assert.equal(m.browser_specific_settings.gecko.id, headerConstant('kFirefoxAddonID'));
    assert.equal(m.key, undefined);
  });

  test('both builds carry the program\'s icon in the toolbar sizes, and both packages are written', () => {
    for (const flavor of ['chromium', 'firefox']) {
      const m = manifest(flavor);
      const toolbar = m.action ?? m.browser_action;
      for (const n of ICON_SIZES) {
        assert.equal(m.icons[n], `icons/${n}.png`);
        assert.equal(toolbar.default_icon[n], `icons/${n}.png`);
        const png = readFileSync(path.join(out, flavor, m.icons[n]));
        assert.equal(png.subarray(1, 4).toString(), 'PNG');
        assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [n, n], `${flavor} icon ${n}`);
      }
      assert.equal(m.version, DEFAULT_VERSION);
      // The package holds the build with manifest.json at its root.
      const pkg = path.join(out, packageName(flavor));
      assert.match(pkg, flavor === 'firefox' ? /-1\.1\.2-firefox\.xpi$/ : /-1\.1\.2-chromium\.zip$/);
      const listing = spawnSync('cmake', ['-E', 'tar', 'tf', pkg], {encoding: 'utf8'});
      assert.equal(listing.status, 0, listing.stderr);
      const entries = listing.stdout.split('\n').filter(Boolean).sort();
      assert.deepEqual(entries, ['background.js', 'capture.js', 'content.js', ...ICON_SIZES.map((n) => `icons/${n}.png`), 'manifest.json', 'options.html', 'options.js'].sort());
      assert.equal(readFileSync(pkg).subarray(0, 2).toString(), 'PK');
    }
  });

  test('the version given to the build goes into both manifests and the package names', () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'corvel-ext-version-'));
    try {
      build(dir, {version: '2.0.1'});
      assert.equal(JSON.parse(readFileSync(path.join(dir, 'firefox/manifest.json'), 'utf8')).version, '2.0.1');
      assert.equal(JSON.parse(readFileSync(path.join(dir, 'chromium/manifest.json'), 'utf8')).version, '2.0.1');
      assert.ok(existsSync(path.join(dir, 'corvel-extension-2.0.1-firefox.xpi')));
      assert.ok(existsSync(path.join(dir, 'corvel-extension-2.0.1-chromium.zip')));
    } finally {
      rmSync(dir, {recursive: true, force: true});
    }
  });

  test('the host name is the one the program registers', () => {
    assert.equal(HOST_NAME, headerConstant('kHostName'));
  });
});
