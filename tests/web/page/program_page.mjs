// The usual end-to-end setting: a loopback file server with the given files, the built program in
// a temporary HOME, Chromium, and one page opened at the program's address (reduced motion) once
// the engine is ready. Page errors and console errors are collected into `errors`.
import {launchBrowser} from './page_harness.mjs';
import {startFileServer} from './file_server.mjs';
import {startCorvel} from './real_program.mjs';

export async function openProgramPage(files, errors = []) {
  const s = {errors};
  s.close = async () => {
    await s.page?.close().catch(() => {});
    await s.browser?.close();
    await s.program?.cleanup();
    await s.fileServer?.close();
  };
  s.fileServer = await startFileServer(files);
  s.program = await startCorvel();
  s.browser = await launchBrowser();
  s.page = await s.browser.context.newPage();
  await s.page.emulateMedia({reducedMotion: 'reduce'});
  s.page.on('pageerror', (e) => errors.push(String(e)));
  s.page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) errors.push(m.text());
  });
  await s.page.goto(s.program.url);
  await s.page.waitForFunction(() => document.getElementById('conn-text')?.textContent === 'Engine ready', null, {timeout: 30000});
  return s;
}
