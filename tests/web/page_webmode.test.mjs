// The page in a browser tab (the web front end): window buttons that do what a tab can, a close
// button that asks before quitting the program and is not there for the headless service, and a
// lost connection that turns the status line red and comes back by itself. On the in-memory
// program, and once against the built corvel program serving the page with no display.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import path from 'node:path';
import {artifactsDir, openPage} from './page/page_harness.mjs';
import {browser, server, usePages} from './page/use_pages.mjs';
import {demoJobs} from './page/demo_jobs.mjs';
import {makeContent} from './page/file_server.mjs';
import {openProgramPage} from './page/program_page.mjs';

usePages();

async function start(seed = {}) {
  const opened = await openPage(browser, server, {seed: {jobs: demoJobs(), tick: 0, ...seed}});
  await opened.page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Engine ready');
  return opened;
}
const shown = (page, id) => page.locator(`#${id}`).isVisible();
const conn = (page) => page.evaluate(() => [document.getElementById('conn').dataset.state, document.getElementById('conn-text').textContent]);
const confirmDialog = (page) => page.locator('dialog.confirm');

test('in a browser tab: no minimise, maximise is full screen, and close asks before quitting', async () => {
  const {page, backend, errors} = await start({inBrowser: true});
  assert.equal(await shown(page, 'win-min'), false);
  assert.equal(await page.locator('#win-max').getAttribute('title'), 'Full screen');
  await page.locator('#win-max').click();
  await page.waitForFunction(() => document.fullscreenElement === document.documentElement);
  await page.locator('#win-max').click();
  await page.waitForFunction(() => document.fullscreenElement === null);
  // The title bar's double click is the same full screen, never the program's window.
  await page.locator('.brand-name').dblclick();
  await page.waitForFunction(() => document.fullscreenElement === document.documentElement);
  await page.evaluate(() => document.exitFullscreen());
  assert.deepEqual([(await backend.callsOf('shell.minimise')).length, (await backend.callsOf('shell.toggleMaximise')).length], [0, 0]);

  // Close names what is running; Cancel keeps everything, Quit ends the program and says so.
  await page.locator('#win-close').click();
  await confirmDialog(page).waitFor();
  assert.equal(await confirmDialog(page).locator('h2').textContent(), 'Quit Corvel?');
  assert.equal(await confirmDialog(page).locator('.confirm-text').textContent(),
    '5 downloads are running: ubuntu-24.04.1-desktop-amd64.iso, Big.Buck.Bunny.2160p.mkv, lecture-07.mp4 and 2 more. '
    + 'They pause and pick up again when Corvel next starts. This tab cannot start Corvel again.');
  await confirmDialog(page).getByRole('button', {name: 'Cancel'}).click();
  await confirmDialog(page).waitFor({state: 'detached'});
  assert.deepEqual(await backend.callsOf('Quit'), []);
  await page.locator('#win-close').click();
  await confirmDialog(page).waitFor();
  await page.screenshot({path: path.join(await artifactsDir(), 'page-webmode-quit.png')});
  await confirmDialog(page).getByRole('button', {name: 'Quit'}).click();
  await page.waitForFunction(() => window.__fake.callsOf('Quit').length === 1);
  assert.deepEqual(await backend.callsOf('HideWindow'), []);
  await page.waitForFunction(() => document.getElementById('conn').dataset.state === 'quit');
  assert.deepEqual(await conn(page), ['quit', 'Corvel has quit — start it again to continue']);
  assert.deepEqual(errors, []);
  await page.close();

  // With nothing running the question says so.
  const idle = await start({inBrowser: true, jobs: [{id: 'p', filename: 'held.iso', status: 'paused'}]});
  await idle.page.locator('#win-close').click();
  assert.equal(await confirmDialog(idle.page).locator('.confirm-text').textContent(),
    'Nothing is downloading. This tab cannot start Corvel again.');
  await idle.page.close();
});

test('the headless service has no close button; the window keeps its three', async () => {
  const headless = await start({inBrowser: true, headless: true});
  await headless.page.waitForFunction(() => document.getElementById('win-close').hidden);
  assert.deepEqual(await Promise.all(['win-min', 'win-max', 'win-close'].map((id) => shown(headless.page, id))), [false, true, false]);
  await headless.page.close();

  const desk = await start();
  assert.deepEqual(await Promise.all(['win-min', 'win-max', 'win-close'].map((id) => shown(desk.page, id))), [true, true, true]);
  await desk.page.locator('#win-close').click();
  await desk.page.waitForFunction(() => window.__fake.callsOf('HideWindow').length === 1);
  assert.equal(await confirmDialog(desk.page).count(), 0);
  await desk.page.close();
});

test('a lost connection turns the status line red and comes back by itself, with what it missed', async () => {
  const {page, backend, errors} = await start({inBrowser: true});
  await page.evaluate(() => { window.__fake.offline = true; });
  // The check every few seconds notices without any action of the user.
  await page.waitForFunction(() => document.getElementById('conn').dataset.state === 'lost', null, {timeout: 10000});
  assert.deepEqual(await conn(page), ['lost', 'Not connected — retrying']);
  await page.screenshot({path: path.join(await artifactsDir(), 'page-webmode-lost.png')});
  const dot = await page.locator('#conn .dot').evaluate((d) => getComputedStyle(d).backgroundColor);
  const red = await page.evaluate(() => {
    const probe = document.createElement('i');
    probe.style.background = 'var(--err)';
    document.body.append(probe);
    const c = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return c;
  });
  assert.equal(dot, red);
  // Meanwhile the program moved on: a job finished and one was added.
  await page.evaluate(() => {
    Object.assign(window.__fake.jobs.find((j) => j.id === 'd7'), {status: 'done', done: 41.2 * 1024 * 1024});
    window.__fake.jobs.push({...window.__fake.jobs[0], id: 'late', filename: 'while-away.zip', status: 'queued'});
  });
  const listings = (await backend.callsOf('ListJobs')).length;
  await page.evaluate(() => { window.__fake.offline = false; });
  await page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Engine ready', null, {timeout: 10000});
  await page.waitForFunction((n) => window.__fake.callsOf('ListJobs').length > n, listings);
  await page.locator('#list .row[data-id="late"]').waitFor();
  assert.equal(await page.locator('#list .row[data-id="d7"] .pill-text').textContent(), 'Completed');

  // A user's call that cannot reach the program says so at once.
  await page.evaluate(() => { window.__fake.offline = true; });
  await page.locator('#list .row[data-id="d1"]').click();
  await page.locator('#toolbar [data-act="pause"]').click();
  await page.waitForFunction(() => document.getElementById('conn').dataset.state === 'lost', null, {timeout: 1000});
  await page.evaluate(() => { window.__fake.offline = false; });
  await page.waitForFunction(() => document.getElementById('conn').dataset.state === 'ready', null, {timeout: 10000});
  assert.deepEqual(errors, []);
  await page.close();
});

test('the real program in a browser: close asks with the running download named, and Quit ends it', async () => {
  const files = {'running.iso': {body: makeContent(8 * 1024 * 1024, 3), rate: 24 * 1024}};
  const s = await openProgramPage(files);
  try {
    const {page} = s;
    assert.equal(await shown(page, 'win-min'), false);
    await page.evaluate((url) => window.corvel.api.AddURL(url), s.fileServer.url('running.iso'));
    await page.waitForFunction(() => [...document.querySelectorAll('#list .pill-text')].some((p) => p.textContent === 'Downloading'), null, {timeout: 30000});
    await page.locator('#win-close').click();
    await confirmDialog(page).waitFor();
    assert.match(await confirmDialog(page).locator('.confirm-text').textContent(), /^1 download is running: running\.iso\. /);
    await confirmDialog(page).getByRole('button', {name: 'Quit'}).click();
    const exit = await s.program.exited;
    assert.deepEqual(exit, {code: 0, signal: null});
    await page.waitForFunction(() => document.getElementById('conn').dataset.state === 'quit');
    assert.deepEqual(s.errors.filter((e) => !/Failed to fetch|ERR_CONNECTION_REFUSED|WebSocket/.test(e)), []);
  } finally {
    await s.close();
  }
});

test('the real program gone: the page in the browser says "Not connected — retrying"', async () => {
  const s = await openProgramPage({});
  try {
    await s.program.stop('SIGKILL');
    await s.page.waitForFunction(() => document.getElementById('conn').dataset.state === 'lost', null, {timeout: 15000});
    assert.equal(await s.page.locator('#conn-text').textContent(), 'Not connected — retrying');
  } finally {
    await s.close();
  }
});
