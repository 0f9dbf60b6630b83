// One static page server and one Chromium for a whole test file on the in-memory program:
// usePages() starts both before the file's tests and closes them after; `server` and `browser`
// are live bindings that hold them meanwhile.
import {after, before} from 'node:test';
import {launchBrowser, startStaticServer} from './page_harness.mjs';

export let server;
export let browser;

export function usePages() {
  before(async () => {
    server = await startStaticServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
}
