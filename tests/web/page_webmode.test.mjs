// The page in a browser tab (the web front end): window buttons that do what a tab can, a close
// button that asks before quitting the program and is not there for the headless service, and a
// lost connection that turns the status line red and comes back by itself. On the in-memory
// program, and once against the built corvel program serving the page with no display.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import path from 'node:path';
import {readFile, rm, writeFile} from 'node:fs/promises';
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

// Files in a browser tab, against the real program: Open downloads the finished file from it
// under its own name, Folder shows the path with a copy button, import reads a file picked in
// the browser and export saves the list as a download; the program's own dialogs never come up.
test('the real program in a browser: open, folder, import and export go through the browser', async () => {
  const body = makeContent(300 * 1024, 7);
  const s = await openProgramPage({'Bericht final.bin': {body}});
  try {
    const {page} = s;
    const link = s.fileServer.url('Bericht final.bin');
    await page.evaluate((url) => window.corvel.api.AddURL(url), link);
    await page.waitForFunction(() => [...document.querySelectorAll('#list .pill-text')].some((p) => p.textContent === 'Completed'), null, {timeout: 30000});
    const row = page.locator('#list .row').first();
    await row.click();

    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#toolbar [data-act="open"]').click()]);
    assert.equal(download.suggestedFilename(), 'Bericht final.bin');
    const saved = path.join(await artifactsDir(), 'webmode-open.bin');
    await download.saveAs(saved);
    assert.ok(Buffer.compare(await readFile(saved), body) === 0, 'the downloaded file is the finished one');

    await page.locator('#toolbar [data-act="folder"]').click();
    const folderToast = page.locator('.toast', {hasText: 'Folder'}).last();
    await folderToast.waitFor();
    const dir = await page.evaluate(() => window.corvel.api.ListJobs().then((jobs) => jobs[0].dir));
    assert.equal(await folderToast.locator('.toast-body').textContent(), dir);
    await page.screenshot({path: path.join(await artifactsDir(), 'page-webmode-folder.png')});
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await folderToast.getByRole('button', {name: 'Copy'}).click();
    await page.locator('.toast', {hasText: 'Folder path copied'}).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), dir);

    const [saving] = await Promise.all([page.waitForEvent('download'), (async () => {
      await page.locator('#more-button').click();
      await page.getByText('Export all links…').click();
    })()]);
    assert.equal(saving.suggestedFilename(), 'corvel-links.txt');
    const list = path.join(await artifactsDir(), 'webmode-links.txt');
    await saving.saveAs(list);
    assert.equal(await readFile(list, 'utf8'), `${link}\r\n`);

    const picked = path.join(await artifactsDir(), 'webmode-import.txt');
    await writeFile(picked, 'first https://example.test/a.zip\r\nand ftp://example.test/b.iso\r\n');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), (async () => {
      await page.locator('#more-button').click();
      await page.getByText('Import links from file…').click();
    })()]);
    await chooser.setFiles(picked);
    await page.locator('#add-dialog[open]').waitFor();
    assert.equal(await page.locator('#add-links').inputValue(), 'https://example.test/a.zip\nftp://example.test/b.iso');
    await page.keyboard.press('Escape');

    // A file over the import limit is refused in the page, as the program refuses one.
    const large = path.join(await artifactsDir(), 'webmode-large.txt');
    await writeFile(large, Buffer.alloc(8 * 1024 * 1024 + 1, 0x61));
    const [second] = await Promise.all([page.waitForEvent('filechooser'), (async () => {
      await page.locator('#more-button').click();
      await page.getByText('Import links from file…').click();
    })()]);
    await second.setFiles(large);
    await page.locator('.toast', {hasText: "Couldn't import"}).locator('.toast-body', {hasText: 'file is too large to be a link list'}).waitFor();

    // A file that is gone is said on the page, with the program's reason.
    await rm(path.join(dir, 'Bericht final.bin'));
    await row.click();
    await page.locator('#toolbar [data-act="open"]').click();
    await page.locator('.toast .toast-body', {hasText: 'file is no longer at'}).waitFor();
    assert.deepEqual(s.errors.filter((e) => !/status of 404/.test(e)), []);
  } finally {
    await s.close();
  }
});
