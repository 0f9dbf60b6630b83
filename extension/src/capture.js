// The extension's logic, shared by the Chromium and the Firefox builds. Every browser API is
// reached through the `api` object handed to createCapture, so the same code runs against
// chrome.*, browser.* or a test's fakes. Nothing lives only in memory: the service worker (or
// event page) may be stopped between any two events, so state is kept in extension storage.

export const HOST_NAME = 'com.zorururazu.brisko';
export const MENU_GRAB = 'corvel-grab-links';
export const MENU_TITLE = 'Download all links with Corvel';
export const MENU_BROWSER = 'corvel-browser-download';
export const MENU_BROWSER_TITLE = 'Download with the browser';
export const MENU_SKIP = 'corvel-skip-next';
export const MENU_LINK = 'corvel-download-link';
export const MENU_LINK_TITLE = 'Download with Corvel';
export const MENU_SKIP_TITLE = 'Skip the next download';
export const HOST_MISSING = 'Start Corvel once so the browser can reach it';

// The host refuses messages above 1 MiB; a page's link list is cut to stay below that.
export const MAX_MESSAGE_BYTES = 1 << 20;
// A mark on an address (Alt-click, "Download with the browser", POST request, the size from the
// answer's headers) lasts this long: the download it belongs to is seen within a few seconds.
export const MARK_TTL_MS = 30000;
// "Skip the next download" stays armed this long, so a forgotten skip does not surprise later.
export const SKIP_TTL_MS = 120000;
// Firefox learns a download's size only after it was created; how long the minimum size waits.
export const SIZE_WAIT_MS = 1500;

export const DEFAULT_OPTIONS = Object.freeze({
  minSizeKB: 0,
  includeExts: [],
  excludeExts: [],
  includeSites: [],
  excludeSites: [],
});

// "zip, .ISO  mp4" → ["zip", "iso", "mp4"]; entries of a site list keep their dots.
export function parseList(text, {stripDots = false} = {}) {
  return String(text ?? '')
    .split(/[\s,;]+/)
    .map((s) => s.trim().toLowerCase())
    .map((s) => (stripDots ? s.replace(/^\.+/, '') : s))
    .filter(Boolean);
}

export function baseName(path) {
  return String(path ?? '').split(/[\\/]/).pop();
}

function fileExtension(name) {
  const base = baseName(name);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
}

// A site entry matches its host and every host below it ("example.com" matches
// "dl.example.com", not "badexample.com").
function siteMatches(host, site) {
  return host === site || host.endsWith('.' + site);
}

function hostOf(url) {
  try {
    return new URL(url).hostname.toLowerCase();
  } catch {
    return '';
  }
}

function isReplayable(url) {
  try {
    const p = new URL(url).protocol;
    return p === 'http:' || p === 'https:';
  } catch {
    return false;
  }
}

// magnet:?xt=... links: the program fetches the torrent's metadata itself.
export function isMagnet(url) {
  return /^magnet:\?/i.test(String(url ?? ''));
}

function isLinkForProgram(url) {
  if (isMagnet(url)) return true;
  try {
    return ['http:', 'https:', 'ftp:'].includes(new URL(url).protocol);
  } catch {
    return false;
  }
}

export const TORRENT_TYPE = 'application/x-bittorrent';

// A .torrent download, by its content type or its name: the program runs the torrent it
// describes rather than keeping the small file.
export function isTorrentFile(d) {
  const type = String(d.mime ?? '').split(';')[0].trim().toLowerCase();
  return type === TORRENT_TYPE || fileExtension(d.filename || pathOf(d.url)) === 'torrent';
}

function pathOf(url) {
  try {
    return new URL(url).pathname;
  } catch {
    return '';
  }
}

const SKIPPED = 'the next download was skipped';

// Why a download stays with the browser, or '' when the program may take it.
//   d: {url, finalUrl, filename, totalBytes, byExtensionId}
//   ctx: {enabled, options, ownId, skipNext, marks: {post, browser}}
export function leaveReason(d, ctx) {
  if (!ctx.enabled) return 'capture is off';
  if (d.byExtensionId && d.byExtensionId !== ctx.ownId) return 'started by another extension';
  if (!isReplayable(d.url) || (d.finalUrl && !isReplayable(d.finalUrl))) return 'not an http(s) link';
  if (ctx.marks?.post) return 'not a GET request';
  if (ctx.marks?.browser) return 'left to the browser';
  const o = {...DEFAULT_OPTIONS, ...ctx.options};
  // The size and type filters are about the files themselves: a .torrent is always small, and
  // stands for the download it describes.
  if (!isTorrentFile(d)) {
    const minBytes = Number(o.minSizeKB) * 1024;
    if (minBytes > 0 && d.totalBytes > 0 && d.totalBytes < minBytes) return 'smaller than the minimum size';
    const ext = fileExtension(d.filename || new URL(d.url).pathname);
    if (o.excludeExts.includes(ext)) return 'file type excluded';
    if (o.includeExts.length && !o.includeExts.includes(ext)) return 'file type not included';
  }
  const host = hostOf(d.url);
  if (o.excludeSites.some((s) => siteMatches(host, s))) return 'site excluded';
  if (o.includeSites.length && !o.includeSites.some((s) => siteMatches(host, s))) return 'site not included';
  // Last: "Skip the next download" is used up only by a download the program would have taken.
  if (ctx.skipNext) return SKIPPED;
  return '';
}

// The request for the host: what the browser would have sent, as headers the program replays.
export function downloadMessage(d, {cookies, userAgent}) {
  const headers = {};
  const cookie = cookieHeader(cookies);
  if (cookie) headers['Cookie'] = cookie;
  if (d.referrer) headers['Referer'] = d.referrer;
  if (userAgent) headers['User-Agent'] = userAgent;
  let filename = baseName(d.filename);
  // A torrent served under a name without its extension ("download.php") keeps its kind.
  if (filename && isTorrentFile(d) && fileExtension(filename) !== 'torrent') filename += '.torrent';
  return {url: d.url, filename, headers};
}

// A magnet link for the program. Nothing of the page goes with it: trackers and peers are
// not the site, and must not get its cookies.
export function magnetMessage(url) {
  return {url, filename: '', headers: {}};
}

// Where a grab message keeps the cookies for one link host: "Cookie@" + the host. "@" cannot
// appear in a header name, so these entries never collide with a header the page sends; the
// program gives each link only its own host's entry, as its "Cookie" header.
export const GRAB_COOKIE_PREFIX = 'Cookie@';

export function cookieHeader(cookies) {
  return cookies.map((c) => `${c.name}=${c.value}`).join('; ');
}

// The distinct http(s) hosts of a link list, each with its first link (the address whose
// cookies are asked for).
export function linkHosts(links) {
  const hosts = new Map();
  for (const link of links) {
    if (!isReplayable(link)) continue;
    const host = hostOf(link);
    if (host && !hosts.has(host)) hosts.set(host, link);
  }
  return hosts;
}

// The page's links for the grabber, cut so that the message stays under the host's limit.
// The page is the links' referrer; cookiesByHost maps a link host to its cookie header text.
export function grabMessage(page, links, {cookiesByHost = new Map(), userAgent = ''} = {}) {
  const msg = {action: 'grab', url: page.url ?? '', title: page.title ?? '', links: [...new Set(links)]};
  const headers = {};
  if (isReplayable(page.url)) headers['Referer'] = page.url;
  if (userAgent) headers['User-Agent'] = userAgent;
  for (const [host, cookie] of cookiesByHost) if (cookie) headers[GRAB_COOKIE_PREFIX + host] = cookie;
  msg.headers = headers;
  const size = (m) => new TextEncoder().encode(JSON.stringify(m)).length;
  while (msg.links.length && size(msg) > MAX_MESSAGE_BYTES - 1024) {
    msg.links.length = Math.floor(msg.links.length * 0.9);
  }
  // Cookies of hosts whose links were cut go too.
  const kept = new Set(msg.links.map(hostOf));
  for (const key of Object.keys(headers)) {
    if (key.startsWith(GRAB_COOKIE_PREFIX) && !kept.has(key.slice(GRAB_COOKIE_PREFIX.length))) delete headers[key];
  }
  return msg;
}

// The size an answer announced, from its headers (webRequest), or -1 when it announced none or
// is a page rather than a file.
export function announcedSize(responseHeaders) {
  const header = (name) => responseHeaders?.find((h) => h.name.toLowerCase() === name)?.value ?? '';
  const type = header('content-type').toLowerCase();
  const disposition = header('content-disposition').toLowerCase();
  if (!disposition.startsWith('attachment') && /^(text\/html|application\/xhtml\+xml)\b/.test(type)) return -1;
  const length = header('content-length');
  return /^\d+$/.test(length) ? Number(length) : -1;
}

// Runs in the page (scripting.executeScript): the page's absolute http(s) and ftp links.
export function collectPageLinks() {
  const links = [];
  for (const a of document.querySelectorAll('a[href]')) {
    if (/^(https?|ftp):\/\//i.test(a.href)) links.push(a.href);
  }
  return links;
}

// flavor: 'chromium' or 'firefox'; ownId: this extension's ID; userAgent: the browser's;
// now: the clock for marks (tests pass their own); sizeWaitMs: see SIZE_WAIT_MS.
export function createCapture({api, flavor, ownId, userAgent = '', now = Date.now, sizeWaitMs = SIZE_WAIT_MS}) {
  const action = api.action ?? api.browserAction;
  const marks = api.storage.session ?? api.storage.local;
  // Sizes from answers' headers are also kept here: Firefox may create the download before the
  // storage write of its answer's size has landed.
  const recentSizes = new Map();

  const fresh = (at, ttl = MARK_TTL_MS) => typeof at === 'number' && now() - at <= ttl;

  async function loadState() {
    const s = await api.storage.local.get({capture: true, options: DEFAULT_OPTIONS, hostMissing: false});
    const m = await marks.get({skipNext: 0});
    return {
      enabled: s.capture !== false,
      options: s.options,
      hostMissing: s.hostMissing === true,
      skipNext: fresh(m.skipNext, SKIP_TTL_MS),
    };
  }

  const markKey = (kind, url) => `mark:${kind}:${url}`;
  async function setMark(kind, url, value = now()) {
    await marks.set({[markKey(kind, url)]: value});
  }
  const addresses = (d) => [...new Set([d.url, d.finalUrl].filter(Boolean))];
  // The live marks of a download's addresses; a "browser" mark is used up by the download it meant.
  async function takeMarks(d) {
    const urls = addresses(d);
    const keys = urls.flatMap((u) => [markKey('post', u), markKey('browser', u)]);
    const got = await marks.get(keys);
    const found = {
      post: urls.some((u) => fresh(got[markKey('post', u)])),
      browser: urls.some((u) => fresh(got[markKey('browser', u)])),
    };
    await marks.remove(urls.map((u) => markKey('browser', u)));
    return found;
  }

  // The download's size: as the browser reports it, else as its answer announced it, else (in
  // Firefox, which reports -1 at first) as the browser learns it within sizeWaitMs.
  async function knownSize(d) {
    if (d.totalBytes > 0) return d.totalBytes;
    for (const url of addresses(d)) {
      const key = markKey('size', url);
      const seen = recentSizes.get(url) ?? (await marks.get(key))[key];
      if (seen && fresh(seen.at)) return seen.bytes;
    }
    const end = Date.now() + sizeWaitMs;
    while (d.id !== undefined) {
      const [item] = await api.downloads.search({id: d.id});
      const bytes = Math.max(item?.totalBytes ?? -1, item?.fileSize ?? -1);
      if (bytes > 0) return bytes;
      if (item?.state !== 'in_progress' || Date.now() >= end) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    return -1;
  }

  function badgeOf(state) {
    if (!state.enabled) return {text: 'off', title: 'Corvel: capture off (click to turn on)'};
    if (state.skipNext) return {text: 'skip', title: 'Corvel: the next download stays in the browser'};
    if (state.hostMissing) return {text: '!', title: HOST_MISSING};
    return {text: '', title: 'Corvel: capturing downloads'};
  }

  async function renderBadge(state) {
    const {text, title} = badgeOf(state ?? (await loadState()));
    await action.setBadgeText({text});
    await action.setTitle({title});
  }

  async function noticeTaken() {
    await action.setBadgeText({text: '\u2713'});
    // Best effort: a worker stopped before this runs leaves the mark until the next change.
    setTimeout(() => renderBadge().catch(() => {}), 4000).unref?.();
  }

  // Whether the browser could start the host last time; shown on the badge and the options page.
  async function noteHost(reachable) {
    const {hostMissing} = await api.storage.local.get({hostMissing: false});
    if (hostMissing === !reachable) return;
    await api.storage.local.set({hostMissing: !reachable});
    await renderBadge();
  }

  async function send(message) {
    let reply;
    try {
      reply = await api.runtime.sendNativeMessage(HOST_NAME, message);
    } catch (e) {
      // No host registered (Corvel never started), or the browser could not run it.
      console.warn('Corvel is not reachable:', e?.message ?? e);
      await noteHost(false);
      return false;
    }
    await noteHost(true);
    if (reply?.ok === true) return true;
    console.warn('Corvel refused the request:', reply?.error ?? reply);
    return false;
  }

  function cookieQuery(url, storeId) {
    const query = {url};
    if (flavor === 'firefox') {
      query.firstPartyDomain = null;
      if (storeId) query.storeId = storeId;
    }
    return query;
  }

  // Offers the download to the program; true once the program answered that it took it.
  async function offer(d) {
    const state = await loadState();
    const found = await takeMarks(d);
    const minBytes = Number(state.options?.minSizeKB ?? 0) * 1024;
    const totalBytes = minBytes > 0 ? await knownSize(d) : d.totalBytes;
    const reason = leaveReason({...d, totalBytes}, {...state, ownId, marks: found});
    if (reason === SKIPPED) {
      await marks.remove('skipNext');
      await renderBadge();
    }
    if (reason) return false;
    const cookies = await api.cookies.getAll(cookieQuery(d.url, d.cookieStoreId));
    return send(downloadMessage(d, {cookies, userAgent}));
  }

  // The program has the download: the browser's own copy goes, from the disk and the list.
  async function dropBrowserCopy(d) {
    const id = d.id;
    try {
      await api.downloads.cancel(id);
    } catch {}
    if (flavor === 'firefox') {
      // A small file may have finished before the program answered.
      const [item] = await api.downloads.search({id});
      if (item?.state === 'complete') await api.downloads.removeFile(id).catch(() => {});
    }
    await api.downloads.erase({id});
    if (flavor === 'firefox') {
      // Firefox's Library lists downloads from the history, where erase leaves them.
      for (const url of addresses(d)) await api.history.deleteUrl({url}).catch(() => {});
    }
    await noticeTaken();
  }

  async function handle(d) {
    try {
      if (await offer(d)) await dropBrowserCopy(d);
    } catch (e) {
      console.warn('Corvel capture failed; the browser keeps the download:', e?.message ?? e);
    }
  }

  // A clicked magnet link: taken like a download, unless capture is off or the skip is armed.
  async function offerMagnet(url) {
    const state = await loadState();
    if (!state.enabled) return false;
    if (state.skipNext) {
      await marks.remove('skipNext');
      await renderBadge();
      return false;
    }
    const taken = await send(magnetMessage(url));
    if (taken) await noticeTaken();
    return taken;
  }

  // "Download with Corvel" on a link: the user's own choice, so neither the switch nor the
  // filters apply. An http(s) link goes with the cookies the browser holds for it and the page
  // as referrer, as a captured download would.
  async function downloadWithProgram(url, pageUrl, tab) {
    if (!isLinkForProgram(url)) return false;
    let message = magnetMessage(url);
    if (!isMagnet(url)) {
      const cookies = isReplayable(url) ? await api.cookies.getAll(cookieQuery(url, tab?.cookieStoreId)) : [];
      message = downloadMessage({url, referrer: isReplayable(pageUrl) ? pageUrl : '', filename: ''}, {cookies, userAgent});
    }
    const taken = await send(message);
    if (taken) await noticeTaken();
    return taken;
  }

  // "Download with the browser": the browser downloads the link and the capture lets it be.
  async function downloadWithBrowser(url, tab) {
    if (!isReplayable(url)) return false;
    await setMark('browser', url);
    const options = {url};
    if (flavor === 'firefox' && tab?.cookieStoreId) options.cookieStoreId = tab.cookieStoreId;
    await api.downloads.download(options);
    return true;
  }

  async function grabLinks(tab) {
    const results = await api.scripting.executeScript({target: {tabId: tab.id}, func: collectPageLinks});
    const links = results?.[0]?.result ?? [];
    // Each link host gets the cookies the browser would send it, and only those.
    const hosts = [...linkHosts(links)];
    const cookies = await Promise.all(hosts.map(([, link]) => api.cookies.getAll(cookieQuery(link, tab.cookieStoreId))));
    const cookiesByHost = new Map(hosts.map(([host], i) => [host, cookieHeader(cookies[i])]));
    const taken = await send(grabMessage(tab, links, {cookiesByHost, userAgent}));
    if (taken) await noticeTaken();
    return taken;
  }

  return {
    loadState,
    renderBadge,

    // Asks the host for its version: true when the browser can reach it.
    async checkHost() {
      return send({action: 'ping'});
    },

    // Chromium: the browser waits for suggest before it names the file. suggest is called
    // exactly once on every path, after the program answered (and the download was cancelled
    // when it took it), so a taken download never reaches its final name.
    onDeterminingFilename(item, suggest) {
      let suggested = false;
      const suggestOnce = () => {
        if (suggested) return;
        suggested = true;
        suggest();
      };
      if (item.byExtensionId && item.byExtensionId !== ownId) {
        suggestOnce();
        return false;
      }
      handle(item).finally(suggestOnce);
      return true;  // suggest comes later
    },

    // Firefox: no naming hook; the download is already running when it is offered.
    onCreated(item) {
      return handle(item);
    },

    async onActionClicked() {
      const {enabled} = await loadState();
      await api.storage.local.set({capture: !enabled});
      await renderBadge();
    },

    // From the content script: an Alt-click on a link (its download stays with the browser), or
    // a clicked magnet link, answered {taken} so that the page hands it to the browser when the
    // program did not take it. Returns true while the answer is still to come.
    onMessage(message, sender, sendResponse) {
      if (sender?.id !== ownId) return false;
      if (typeof message?.altClick === 'string') {
        setMark('browser', message.altClick).catch(() => {});
        return false;
      }
      if (typeof message?.magnet !== 'string' || !isMagnet(message.magnet)) return false;
      offerMagnet(message.magnet)
        .catch((e) => {
          console.warn('Corvel capture failed; the browser keeps the link:', e?.message ?? e);
          return false;
        })
        .then((taken) => sendResponse?.({taken}));
      return true;
    },

    // Only GET downloads can be replayed; remember the pages loaded by other methods.
    onBeforeRequest(details) {
      if (details.method && details.method !== 'GET') setMark('post', details.url).catch(() => {});
    },

    // The size an answer announced, for the minimum size where the browser reports none yet.
    onHeadersReceived(details) {
      const bytes = announcedSize(details.responseHeaders);
      if (bytes < 0) return;
      const seen = {at: now(), bytes};
      for (const [url, s] of recentSizes) if (!fresh(s.at)) recentSizes.delete(url);
      recentSizes.set(details.url, seen);
      setMark('size', details.url, seen).catch(() => {});
    },

    // The options page may switch capture too.
    onStorageChanged(changes, area) {
      if (area === 'local' && (changes.capture || changes.hostMissing)) renderBadge().catch(() => {});
    },

    async onInstalled() {
      await api.contextMenus.removeAll();
      api.contextMenus.create({id: MENU_GRAB, title: MENU_TITLE, contexts: ['page', 'link', 'selection']});
      api.contextMenus.create({id: MENU_LINK, title: MENU_LINK_TITLE, contexts: ['link']});
      api.contextMenus.create({id: MENU_BROWSER, title: MENU_BROWSER_TITLE, contexts: ['link']});
      api.contextMenus.create({id: MENU_SKIP, title: MENU_SKIP_TITLE, contexts: [flavor === 'chromium' ? 'action' : 'browser_action']});
      await send({action: 'ping'});
      await renderBadge();
    },

    async onStartup() {
      await send({action: 'ping'});
      await renderBadge();
    },

    async onMenuClicked(info, tab) {
      switch (info.menuItemId) {
        case MENU_LINK:
          return downloadWithProgram(info.linkUrl, info.pageUrl ?? tab?.url, tab);
        case MENU_BROWSER:
          return downloadWithBrowser(info.linkUrl, tab);
        case MENU_SKIP:
          await marks.set({skipNext: now()});
          await renderBadge();
          // Best effort, as for the taken mark: the badge returns once the skip expired.
          setTimeout(() => renderBadge().catch(() => {}), SKIP_TTL_MS + 1000).unref?.();
          return true;
        case MENU_GRAB:
          return tab?.id ? grabLinks(tab) : false;
      }
      return false;
    },
  };
}
