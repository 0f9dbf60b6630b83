// The background of both builds: Chromium's service worker and Firefox's event page. Every
// listener is registered synchronously while this script first runs, so an event that wakes
// the worker finds its listener; everything else happens inside the listeners.
import {createCapture} from './capture.js';

const api = globalThis.browser ?? globalThis.chrome;
const flavor = api.downloads.onDeterminingFilename ? 'chromium' : 'firefox';
const capture = createCapture({api, flavor, ownId: api.runtime.id, userAgent: globalThis.navigator?.userAgent ?? ''});

if (flavor === 'chromium') {
  api.downloads.onDeterminingFilename.addListener(capture.onDeterminingFilename);
} else {
  api.downloads.onCreated.addListener(capture.onCreated);
}
(api.action ?? api.browserAction).onClicked.addListener(capture.onActionClicked);
api.runtime.onMessage.addListener(capture.onMessage);
api.runtime.onInstalled.addListener(capture.onInstalled);
api.runtime.onStartup.addListener(capture.onStartup);
api.storage.onChanged.addListener(capture.onStorageChanged);
api.contextMenus.onClicked.addListener(capture.onMenuClicked);
const loads = {urls: ['<all_urls>'], types: ['main_frame', 'sub_frame', 'object', 'other']};
api.webRequest.onBeforeRequest.addListener(capture.onBeforeRequest, loads);
api.webRequest.onHeadersReceived.addListener(capture.onHeadersReceived, loads, ['responseHeaders']);

// Reachable from the worker's console (and the browser tests): corvel.onMenuClicked(...), etc.
globalThis.corvel = capture;
