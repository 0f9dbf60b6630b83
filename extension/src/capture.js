// The extension's logic, shared by the Chromium and the Firefox builds. Every browser API is
// reached through the `api` object handed to createCapture, so the same code runs against
// chrome.*, browser.* or a test's fakes. Nothing lives only in memory: the service worker (or
// event page) may be stopped between any two events, so state is kept in extension storage.

export const HOST_NAME = 'com.zorururazu.brisko';
export const MENU_GRAB = 'corvel-grab-links';
export const MENU_TITLE = 'Download all links with Corvel';

// The host refuses messages above 1 MiB; a page's link list is cut to stay below that.
export const MAX_MESSAGE_BYTES = 1 << 20;
// An Alt-click or a POST request marks its address for this long: the download it starts is
// seen within a few seconds.
export const MARK_TTL_MS = 30000;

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

// Why a download stays with the browser, or '' when the program may take it.
//   d: {url, finalUrl, filename, totalBytes, byExtensionId}
//   ctx: {enabled, options, ownId, marks: {post, alt}}
export function leaveReason(d, ctx) {
  if (!ctx.enabled) return 'capture is off';
  if (d.byExtensionId && d.byExtensionId !== ctx.ownId) return 'started by another extension';
  if (!isReplayable(d.url) || (d.finalUrl && !isReplayable(d.finalUrl))) return 'not an http(s) link';
  if (ctx.marks?.post) return 'not a GET request';
  if (ctx.marks?.alt) return 'Alt was held';
  const o = {...DEFAULT_OPTIONS, ...ctx.options};
  const minBytes = Number(o.minSizeKB) * 1024;
  if (minBytes > 0 && d.totalBytes > 0 && d.totalBytes < minBytes) return 'smaller than the minimum size';
  const ext = fileExtension(d.filename || new URL(d.url).pathname);
  if (o.excludeExts.includes(ext)) return 'file type excluded';
  if (o.includeExts.length && !o.includeExts.includes(ext)) return 'file type not included';
  const host = hostOf(d.url);
  if (o.excludeSites.some((s) => siteMatches(host, s))) return 'site excluded';
  if (o.includeSites.length && !o.includeSites.some((s) => siteMatches(host, s))) return 'site not included';
  return '';
}

// The request for the host: what the browser would have sent, as headers the program replays.
export function downloadMessage(d, {cookies, userAgent}) {
  const headers = {};
  const cookie = cookies.map((c) => `${c.name}=${c.value}`).join('; ');
  if (cookie) headers['Cookie'] = cookie;
  if (d.referrer) headers['Referer'] = d.referrer;
  if (userAgent) headers['User-Agent'] = userAgent;
  return {url: d.url, filename: baseName(d.filename), headers};
}

// The page's links for the grabber, cut so that the message stays under the host's limit.
export function grabMessage(page, links) {
  const msg = {action: 'grab', url: page.url ?? '', title: page.title ?? '', links: [...new Set(links)]};
  const size = (m) => new TextEncoder().encode(JSON.stringify(m)).length;
  while (msg.links.length && size(msg) > MAX_MESSAGE_BYTES - 1024) {
    msg.links.length = Math.floor(msg.links.length * 0.9);
  }
  return msg;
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
// now: the clock (tests pass their own).
export function createCapture({api, flavor, ownId, userAgent, now = Date.now}) {
  const action = api.action ?? api.browserAction;
  const marks = api.storage.session ?? api.storage.local;

  async function loadState() {
    const s = await api.storage.local.get({capture: true, options: DEFAULT_OPTIONS});
    return {enabled: s.capture !== false, options: s.options};
  }

  const markKey = (kind, url) => `mark:${kind}:${url}`;
  async function setMark(kind, url) {
    await marks.set({[markKey(kind, url)]: now()});
  }
  // The live marks of a download's addresses; an Alt mark is used up by the download it meant.
  async function takeMarks(d) {
    const urls = [...new Set([d.url, d.finalUrl].filter(Boolean))];
    const keys = urls.flatMap((u) => [markKey('post', u), markKey('alt', u)]);
    const got = await marks.get(keys);
    const live = (k) => got[k] !== undefined && now() - got[k] <= MARK_TTL_MS;
    const found = {
      post: urls.some((u) => live(markKey('post', u))),
      alt: urls.some((u) => live(markKey('alt', u))),
    };
    await marks.remove(urls.map((u) => markKey('alt', u)));
    return found;
  }

  async function renderBadge(enabled) {
    await action.setBadgeText({text: enabled ? '' : 'off'});
    await action.setTitle({title: enabled ? 'Corvel: capturing downloads' : 'Corvel: capture off (click to turn on)'});
  }

  async function noticeTaken() {
    await action.setBadgeText({text: '\u2713'});
    // Best effort: a worker stopped before this runs leaves the mark until the next change.
    setTimeout(() => loadState().then((s) => renderBadge(s.enabled)).catch(() => {}), 4000);
  }

  async function send(message) {
    try {
      const reply = await api.runtime.sendNativeMessage(HOST_NAME, message);
      if (reply?.ok === true) return true;
      console.warn('Corvel refused the request:', reply?.error ?? reply);
    } catch (e) {
      // No host registered, or the program could not be reached: the browser keeps it.
      console.warn('Corvel is not reachable:', e?.message ?? e);
    }
    return false;
  }

  // Offers the download to the program; true once the program answered that it took it.
  async function offer(d) {
    const state = await loadState();
    const found = await takeMarks(d);
    const reason = leaveReason(d, {...state, ownId, marks: found});
    if (reason) return false;
    const query = {url: d.url};
    if (flavor === 'firefox') {
      query.firstPartyDomain = null;
      if (d.cookieStoreId) query.storeId = d.cookieStoreId;
    }
    const cookies = await api.cookies.getAll(query);
    return send(downloadMessage(d, {cookies, userAgent}));
  }

  // The program has the download: the browser's own copy goes, from the disk and the list.
  async function dropBrowserCopy(id) {
    try {
      await api.downloads.cancel(id);
    } catch {}
    if (flavor === 'firefox') {
      // A small file may have finished before the program answered.
      const [item] = await api.downloads.search({id});
      if (item?.state === 'complete') await api.downloads.removeFile(id).catch(() => {});
    }
    await api.downloads.erase({id});
    await noticeTaken();
  }

  async function handle(d) {
    try {
      if (await offer(d)) await dropBrowserCopy(d.id);
    } catch (e) {
      console.warn('Corvel capture failed; the browser keeps the download:', e?.message ?? e);
    }
  }

  return {
    loadState,
    renderBadge,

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
      await renderBadge(!enabled);
    },

    // A content script saw an Alt-click on a link: its download stays with the browser.
    onMessage(message, sender) {
      if (sender?.id !== ownId || typeof message?.altClick !== 'string') return;
      setMark('alt', message.altClick).catch(() => {});
    },

    // Only GET downloads can be replayed; remember the pages loaded by other methods.
    onBeforeRequest(details) {
      if (details.method && details.method !== 'GET') setMark('post', details.url).catch(() => {});
    },

    // The options page may switch capture too.
    onStorageChanged(changes, area) {
      if (area === 'local' && changes.capture) renderBadge(changes.capture.newValue !== false).catch(() => {});
    },

    async onInstalled() {
      await api.contextMenus.removeAll();
      api.contextMenus.create({id: MENU_GRAB, title: MENU_TITLE, contexts: ['page', 'link', 'selection']});
    },

    async onStartup() {
      const {enabled} = await loadState();
      await renderBadge(enabled);
    },

    async onMenuClicked(info, tab) {
      if (info.menuItemId !== MENU_GRAB || !tab?.id) return false;
      const results = await api.scripting.executeScript({target: {tabId: tab.id}, func: collectPageLinks});
      const links = results?.[0]?.result ?? [];
      const taken = await send(grabMessage(tab, links));
      if (taken) await noticeTaken();
      return taken;
    },
  };
}
