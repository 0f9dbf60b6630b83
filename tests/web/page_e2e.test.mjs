// The page end to end: the built corvel program (queue and engine) serving the page through the web
// front end, with no display, in a temporary HOME; Debian's Chromium opens the printed address and
// downloads come from a loopback file server. The tests share one program and one page (the address
// works once) and run in order; the last one ends the program with SIGTERM.
import assert from 'node:assert/strict';
import {readdir, readFile} from 'node:fs/promises';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {artifactsDir} from './page/page_harness.mjs';
import {makeContent, sha256} from './page/file_server.mjs';
import {pillIs as pillIsIn} from './page/list_rows.mjs';
import {openProgramPage} from './page/program_page.mjs';
import {savedQueue} from './saved_queue.mjs';

const SLOW = 24 * 1024; // bytes per second: a slow download stays running for minutes
const files = {
  'complete.bin': {body: makeContent(3 * 1024 * 1024, 7), rate: 1024 * 1024},
  'no-length.dat': {body: makeContent(8 * 1024 * 1024, 9), rate: SLOW, noLength: true},
};
for (const name of ['pause.iso', 'late.iso', 'sigterm.iso', 'remove-1.zip', 'remove-2.zip', 'remove-3.zip',
  'delete-1.zip', 'delete-2.zip', 'delete-3.zip']) {
  files[name] = {body: makeContent(8 * 1024 * 1024, name.length), rate: SLOW};
}

let fileServer;
let program;
let browser;
let page;
const errors = [];

let session;
before(async () => {
  session = await openProgramPage(files, errors);
  ({fileServer, program, browser, page} = session);
});

after(() => session?.close());

const row = (id) => page.locator(`#list .row[data-id="${id}"]`);
const tool = (act) => page.locator(`#toolbar [data-act="${act}"]`);
const menuItem = (label) => page.locator('.menu.context .menu-item', {hasText: label});
const confirmDialog = () => page.locator('dialog.confirm');
const add = (name) => page.evaluate((url) => window.corvel.api.AddURL(url), fileServer.url(name));
// The program's own view of the queue, not the page's.
const programJob = (id) => page.evaluate(async (i) => (await window.corvel.api.ListJobs()).find((j) => j.id === i) ?? null, id);
const pillIs = (id, text, timeout) => pillIsIn(page, id, text, timeout);
async function programStatusIs(id, status) {
  for (let i = 0; i < 200; i++) {
    if ((await programJob(id))?.status === status) return;
    await page.waitForTimeout(100);
  }
  assert.fail(`job ${id} never reached "${status}" in the program: ${JSON.stringify(await programJob(id))}`);
}
// Adds a slow download and waits until the page shows it running.
async function addRunning(name) {
  const id = await add(name);
  await pillIs(id, 'Downloading');
  return id;
}
async function filesNamed(prefix) {
  return (await readdir(program.downloads)).filter((f) => f.startsWith(prefix));
}
// Polls the download folder until files named prefix… are there (or gone).
async function waitFilesNamed(prefix, present) {
  for (let i = 0; i < 100; i++) {
    if (((await filesNamed(prefix)).length > 0) === present) return;
    await page.waitForTimeout(100);
  }
  assert.equal((await filesNamed(prefix)).length > 0, present, `files of ${prefix}: ${await filesNamed(prefix)}`);
}

test('a download reaches "Completed" in the same row, and the file on disk is right', async () => {
  // Watch the list for the row being replaced, and the row's status texts as they change.
  await page.evaluate(() => {
    window.__replaced = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.removedNodes) if (n.dataset?.id) window.__replaced.push(n.dataset.id);
    }).observe(document.getElementById('list'), {childList: true});
  });
  const id = await add('complete.bin');
  await row(id).waitFor();
  await page.evaluate((i) => {
    const el = document.querySelector(`#list .row[data-id="${i}"]`);
    window.__row = el;
    window.__seen = new Set([el.querySelector('.pill-text').textContent]);
    new MutationObserver(() => window.__seen.add(el.querySelector('.pill-text').textContent))
      .observe(el, {subtree: true, childList: true, characterData: true});
  }, id);
  await pillIs(id, 'Completed', 60000);

  assert.equal(await page.evaluate((i) => document.querySelector(`#list .row[data-id="${i}"]`) === window.__row
    && window.__row.isConnected, id), true, 'the row element was replaced');
  assert.deepEqual(await page.evaluate(() => window.__replaced), []);
  assert.ok((await page.evaluate(() => [...window.__seen])).includes('Downloading'), 'never shown downloading');
  assert.equal(await row(id).locator('.pct').textContent(), '100%');
  assert.match(await row(id).locator('.c-size').textContent(), /^3(\.\d+)? MB$/);
  await page.locator('.toast', {hasText: 'Download complete'}).waitFor();

  const job = await programJob(id);
  assert.equal(job.status, 'done');
  const onDisk = await readFile(path.join(job.dir, job.filename));
  assert.equal(path.dirname(path.join(job.dir, job.filename)), program.downloads);
  assert.equal(sha256(onDisk), sha256(files['complete.bin'].body));
  assert.deepEqual(errors, []);
});

test('pause and resume a running download from the toolbar, the context menu and Space', async () => {
  const id = await addRunning('pause.iso');
  const ways = {
    toolbar: (action) => tool(action).click(),
    menu: async (action) => {
      await row(id).click({button: 'right'});
      await menuItem(action === 'pause' ? 'Pause' : 'Resume').click();
    },
    space: () => page.keyboard.press('Space'),
  };
  for (const [way, run] of Object.entries(ways)) {
    await row(id).click();
    await run('pause');
    await pillIs(id, 'Paused');
    await programStatusIs(id, 'paused');
    await row(id).click();
    await run('resume');
    await pillIs(id, 'Downloading');
    await programStatusIs(id, 'downloading');
    assert.equal(await page.locator('.toast.err').count(), 0, way);
  }
  // Left paused: it keeps a download slot free for the tests after it.
  await row(id).click();
  await tool('pause').click();
  await programStatusIs(id, 'paused');
});

test('remove and delete running downloads from the toolbar, the context menu and the keys', async () => {
  const ways = {
    toolbar: (action) => tool(action).click(),
    menu: async (action, id) => {
      await row(id).click({button: 'right'});
      await menuItem(action === 'remove' ? 'Remove from list' : 'Delete file').click();
    },
    keys: (action) => page.keyboard.press(action === 'remove' ? 'Delete' : 'Shift+Delete'),
  };
  const names = Object.keys(ways);
  // A removal reaches the program once its "Undo" has had its time, so the three run side by side.
  const removed = [];
  for (const [i, way] of names.entries()) {
    const name = `remove-${i + 1}.zip`;
    const id = await addRunning(name);
    await row(id).click();
    await ways[way]('remove', id);
    await row(id).waitFor({state: 'detached'});
    removed.push([way, id]);
  }
  for (const [way, id] of removed) {
    for (let i = 0; i < 300 && await programJob(id); i++) await page.waitForTimeout(100);
    assert.equal(await programJob(id), null, `${way}: still in the program's queue`);
  }
  for (const [i, way] of names.entries()) {
    const name = `delete-${i + 1}.zip`;
    const id = await addRunning(name);
    await waitFilesNamed(name, true);
    await row(id).click();
    await ways[way]('delete', id);
    await confirmDialog().getByRole('button', {name: 'Delete'}).click();
    await row(id).waitFor({state: 'detached'});
    assert.equal(await programJob(id), null, `${way}: still in the program's queue`);
    await waitFilesNamed(name, false);
  }
  assert.equal(await page.locator('.toast.err').count(), 0);
});

test("a removed job's late event never brings its row back", async () => {
  const id = await addRunning('late.iso');
  // Keep the last update the program sent for it, to deliver again after the removal.
  await page.evaluate((i) => {
    window.__added = [];
    window.corvel.on('job:update', (job) => { if (job.id === i) window.__last = job; });
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.dataset?.id) window.__added.push(n.dataset.id);
    }).observe(document.getElementById('list'), {childList: true});
  }, id);
  await page.waitForFunction(() => window.__last);
  await row(id).click();
  await page.keyboard.press('Delete');
  await row(id).waitFor({state: 'detached'});
  // Whatever the engine still had in flight, and the same update delivered late by the shell.
  await page.waitForTimeout(1500);
  await page.evaluate(() => {
    for (const name of ['job:update', 'job:error', 'job:done']) window.__corvelTransport.onEvent(name, window.__last);
  });
  await page.waitForTimeout(300);
  assert.equal(await row(id).count(), 0);
  assert.deepEqual(await page.evaluate((i) => window.__added.filter((x) => x === i), id), []);
});

test('a download of unknown size shows the indeterminate bar and "—"', async () => {
  const id = await addRunning('no-length.dat');
  await page.waitForFunction((i) => /\d/.test(document.querySelector(`#list .row[data-id="${i}"] .note`)?.textContent ?? ''), id);
  const r = row(id);
  assert.equal(await r.locator('.bar').getAttribute('class'), 'bar live pending');
  assert.equal(await r.locator('.pct').textContent(), '—');
  assert.equal(await r.locator('.c-size').textContent(), '—');
  assert.equal((await programJob(id)).size <= 0, true);
});

test('a link the server does not have: "Not found" on the pill, the file named in the toast, the drawer says what to do', async () => {
  const id = await add('missing-report.pdf');
  await pillIs(id, 'Not found', 60000);
  const job = await programJob(id);
  assert.equal(job.errorKind, 'not-found');
  assert.equal(await row(id).locator('.pill').getAttribute('title'), `Failed: ${job.error}`);
  const failed = page.locator('.toast.err', {hasText: 'Download failed'}).filter({hasText: 'missing-report.pdf'});
  await failed.waitFor();
  assert.equal(await failed.locator('.toast-body').textContent(), 'missing-report.pdf · Not found');
  await row(id).click();
  if (await page.evaluate(() => document.documentElement.dataset.drawer !== 'open')) await page.keyboard.press('Control+I');
  await page.waitForFunction(() => document.getElementById('dj-name').textContent === 'missing-report.pdf');
  assert.equal(await page.locator('#dj-error').textContent(), job.error);
  assert.equal(await page.locator('#dj-advice-act').textContent(), 'Change address');
  await page.locator('#dj-advice-act').click();
  await page.waitForFunction(() => document.getElementById('address-dialog').open);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('address-dialog').open);
  await page.evaluate(() => { for (const t of document.querySelectorAll('.toast')) t.remove(); });
});

test('screenshots of the real page, dark and light', async () => {
  const dir = await artifactsDir();
  for (let i = 0; i < 2; i++) {
    const theme = await page.evaluate(() => document.documentElement.dataset.theme);
    const file = path.join(dir, `page-e2e-${theme}-1320.png`);
    await page.screenshot({path: file});
    console.log(`screenshot: ${file}`);
    await page.locator('#theme-toggle').click();
    await page.waitForFunction((t) => document.documentElement.dataset.theme !== t, theme);
  }
  assert.deepEqual(errors, []);
});

test('SIGTERM leaves the running job saved as interrupted, with the bytes fetched', async () => {
  const id = await addRunning('sigterm.iso');
  for (let i = 0; i < 100 && !((await programJob(id)).done > 0); i++) await page.waitForTimeout(100);
  const fetched = (await programJob(id)).done;
  assert.ok(fetched > 0, 'nothing fetched yet');
  const {code} = await program.stop('SIGTERM');
  assert.equal(code, 0, program.stderr());
  // Saved as running when the program ended: the next start pauses it, or queues it again when
  // unfinished downloads are resumed at start.
  const saved = savedQueue(program.stateDir);
  const job = saved.find((j) => j.id === id);
  assert.equal(job?.status, 'downloading', JSON.stringify(job));
  assert.ok(job.done >= fetched, `the bytes already fetched are kept: ${job.done} of ${fetched}`);
});
