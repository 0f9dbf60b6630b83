// A stand-in for the browser's extension APIs (chrome.* in Chromium, browser.* in Firefox):
// events keep their listeners so a test can fire them, and every effect is recorded in `calls`.
export const OWN_ID = 'flhocpiianjoedpkoadaiidcdmbddaah';
export const USER_AGENT = 'Mozilla/5.0 (X11; Linux x86_64) FakeBrowser/1.0';

function event() {
  const listeners = [];
  return {listeners, addListener: (f) => listeners.push(f), fire: (...args) => listeners.map((f) => f(...args))};
}

// chrome.storage semantics of get: null for everything, a key, a list of keys, or defaults.
function storageArea(map, {hang = false} = {}) {
  return {
    async get(keys) {
      if (hang) return new Promise(() => {});
      const all = Object.fromEntries(map);
      if (keys == null) return all;
      if (typeof keys === 'string') keys = [keys];
      if (Array.isArray(keys)) return Object.fromEntries(keys.filter((k) => map.has(k)).map((k) => [k, map.get(k)]));
      return {...keys, ...Object.fromEntries(Object.keys(keys).filter((k) => map.has(k)).map((k) => [k, map.get(k)]))};
    },
    async set(items) {
      for (const [k, v] of Object.entries(items)) map.set(k, structuredClone(v));
    },
    async remove(keys) {
      for (const k of [keys].flat()) map.delete(k);
    },
  };
}

// flavor 'chromium' or 'firefox'. reply: the host's answer, or a function of the message;
// sendError: makes sendNativeMessage fail as with no host; links: what the page script finds;
// downloadState, searchBytes: what downloads.search reports (the state after the answer, the
// size once the browser knows it); cookies: a list, or a function of the query.
export function fakeApi(flavor, {reply = {ok: true}, sendError = '', cookies = [], links = [], downloadState = 'in_progress', searchBytes = -1, hangStorage = false} = {}) {
  const calls = [];
  const record = (name) => async (...args) => {
    calls.push([name, ...args]);
  };
  const local = new Map();
  const session = new Map();
  const badge = {text: '', title: ''};
  const action = {
    onClicked: event(),
    async setBadgeText({text}) {
      badge.text = text;
    },
    async setTitle({title}) {
      badge.title = title;
    },
  };
  const api = {
    calls,
    badge,
    local,
    runtime: {
      id: OWN_ID,
      onMessage: event(),
      onInstalled: event(),
      onStartup: event(),
      async sendNativeMessage(host, message) {
        calls.push(['native', host, message]);
        const error = typeof sendError === 'function' ? sendError(message) : sendError;
        if (error) throw new Error(error);
        return typeof reply === 'function' ? reply(message) : reply;
      },
    },
    downloads: {
      cancel: record('cancel'),
      erase: record('erase'),
      removeFile: record('removeFile'),
      download: record('download'),
      async search({id}) {
        return [{id, state: downloadState, totalBytes: searchBytes}];
      },
    },
    cookies: {
      async getAll(query) {
        calls.push(['cookies', query]);
        return typeof cookies === 'function' ? cookies(query) : cookies;
      },
    },
    storage: {local: storageArea(local, {hang: hangStorage}), session: storageArea(session, {hang: hangStorage}), onChanged: event()},
    contextMenus: {onClicked: event(), removeAll: record('menus.removeAll'), create: (props) => calls.push(['menus.create', props])},
    scripting: {
      async executeScript(details) {
        calls.push(['executeScript', details.target]);
        return [{result: links}];
      },
    },
    webRequest: {onBeforeRequest: event(), onHeadersReceived: event()},
  };
  if (flavor === 'firefox') api.history = {deleteUrl: record('history.deleteUrl')};
  if (flavor === 'chromium') {
    api.downloads.onDeterminingFilename = event();
    api.action = action;
  } else {
    api.downloads.onCreated = event();
    api.browserAction = action;
  }
  return api;
}

// Installs the fake as the global the built background script reads, then loads that script
// afresh (a new module instance per call).
let loads = 0;
export async function loadBackground(dir, flavor, options) {
  const api = fakeApi(flavor, options);
  delete globalThis.chrome;
  delete globalThis.browser;
  globalThis[flavor === 'chromium' ? 'chrome' : 'browser'] = api;
  Object.defineProperty(globalThis, 'navigator', {value: {userAgent: USER_AGENT}, configurable: true, writable: true});
  await import(`${dir}/${flavor}/background.js?load=${++loads}`);
  return api;
}

// Offers one download through the flavor's hook and waits until the extension is done with it.
// Chromium: resolves once suggest was called, then checks that it is not called again.
export async function offerDownload(api, flavor, item) {
  if (flavor === 'firefox') {
    await Promise.all(api.downloads.onCreated.fire(item));
    return {suggests: 0};
  }
  let suggests = 0;
  await new Promise((resolve) => {
    api.downloads.onDeterminingFilename.fire(item, () => {
      suggests++;
      resolve();
    });
  });
  await new Promise((r) => setTimeout(r, 20));
  return {suggests};
}
