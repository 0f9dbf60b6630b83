// The list end to end: the built corvel program (queue and engine) behind the page, downloads from
// a loopback file server throttled so that one download is clearly faster than another. Sorting by
// speed under live updates, the views and the search, against what the program really sends. The
// tests share one program and one page and run in order.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';
import {makeContent} from './page/file_server.mjs';
import {listedIds, pillIs as pillIsIn} from './page/list_rows.mjs';
import {openProgramPage} from './page/program_page.mjs';

const files = {
  'fast.mkv': {body: makeContent(48 * 1024 * 1024, 3), rate: 96 * 1024},
  'slow.zip': {body: makeContent(16 * 1024 * 1024, 4), rate: 6 * 1024},
  'small.pdf': {body: makeContent(64 * 1024, 5), rate: 0},
  'later.mp3': {body: makeContent(8 * 1024 * 1024, 6), rate: 6 * 1024},
};

let fileServer;
let program;
let browser;
let page;
const errors = [];
const ids = {};

let session;
before(async () => {
  session = await openProgramPage(files, errors);
  ({fileServer, program, browser, page} = session);
});

after(() => session?.close());

const add = (name, request = {}) => page.evaluate(async ([url, req]) => {
  if (!Object.keys(req).length) return window.corvel.api.AddURL(url);
  await window.corvel.api.AddURLs([url], req);
  return (await window.corvel.api.ListJobs()).find((j) => j.url === url).id;
}, [fileServer.url(name), request]);
const programJobs = () => page.evaluate(() => window.corvel.api.ListJobs());
const cell = (id, which) => page.evaluate(([i, w]) => document.querySelector(`#list .row[data-id="${i}"] ${w}`)?.textContent ?? null, [id, which]);
const pillIs = (id, text, timeout) => pillIsIn(page, id, text, timeout);
const speedHeader = () => page.locator('.head-row button[data-sort="speed"]');
const named = (list) => list.map((id) => Object.keys(ids).find((k) => ids[k] === id) ?? id);
// Resolves after the page has received `n` more updates of the job.
const updatesOf = (id, n) => page.evaluate(([i, count]) => new Promise((resolve) => {
  let seen = 0;
  window.corvel.on('job:update', (job) => { if (job.id === i && ++seen === count) resolve(); });
}), [id, n]);

test('sorted by speed, live updates never move a row; a new job re-sorts; a third click is queue order', async () => {
  ids.fast = await add('fast.mkv');
  ids.slow = await add('slow.zip');
  ids.small = await add('small.pdf');
  await pillIs(ids.small, 'Completed');
  await pillIs(ids.fast, 'Downloading');
  await pillIs(ids.slow, 'Downloading');
  // Both speeds measured, and the program's own figures far apart.
  for (let i = 0; ; i++) {
    const jobs = await programJobs();
    const speed = (id) => jobs.find((j) => j.id === id).speed;
    if (speed(ids.fast) > 3 * speed(ids.slow) && speed(ids.slow) > 0) break;
    assert.ok(i < 300, `speeds never settled: ${JSON.stringify(jobs.map((j) => [j.filename, j.speed]))}`);
    await page.waitForTimeout(100);
  }
  await updatesOf(ids.slow, 2);

  await speedHeader().click();
  assert.deepEqual(named(await listedIds(page)), ['fast', 'slow', 'small']);
  assert.equal(await page.locator('.hcell.c-speed').getAttribute('aria-sort'), 'descending');
  await speedHeader().click();
  assert.deepEqual(named(await listedIds(page)), ['small', 'slow', 'fast']);
  assert.equal(await page.locator('.hcell.c-speed .arrow').textContent(), '▲');

  // Paused, the fast one's speed key drops below every running job's: sorted live it would jump
  // to the top. It stays where it is while the updates keep coming.
  await page.evaluate((id) => window.corvel.api.Pause(id), ids.fast);
  await pillIs(ids.fast, 'Paused');
  await updatesOf(ids.slow, 3);
  assert.equal(await cell(ids.fast, '.c-speed'), '—');
  assert.deepEqual(named(await listedIds(page)), ['small', 'slow', 'fast'], 'rows moved on ordinary updates');

  // A new job (paused, so it sorts with the paused and finished ones) re-sorts the whole list.
  ids.later = await add('later.mp3', {paused: true});
  await page.locator(`#list .row[data-id="${ids.later}"]`).waitFor();
  await page.waitForFunction((first) => document.querySelector('#list .row')?.dataset.id === first, ids.fast);
  assert.deepEqual(named(await listedIds(page)), ['fast', 'small', 'later', 'slow']);

  await speedHeader().click();
  assert.equal(await page.locator('.hcell.c-speed').getAttribute('aria-sort'), 'none');
  assert.deepEqual(named(await listedIds(page)), named((await programJobs()).map((j) => j.id)));
  assert.deepEqual(named(await listedIds(page)), ['fast', 'slow', 'small', 'later']);
  assert.deepEqual(errors, []);
});

test('status and category views list what the program reports, with counts and empty states', async () => {
  const nav = (label) => page.locator('.nav-item', {hasText: label});
  const cases = [
    // sidebar item, title, jobs listed, empty-state title when none
    ['Active', 'Active', ['slow']],
    ['Queued', 'Queued', [], 'Queue is empty'],
    ['Paused', 'Paused', ['fast', 'later']],
    ['Completed', 'Completed', ['small']],
    ['Failed', 'Failed', [], 'No failures'],
    ['Video', 'Video', ['fast']],
    ['Music', 'Music', ['later']],
    ['Compressed', 'Compressed', ['slow']],
    ['Documents', 'Documents', ['small']],
    ['Programs', 'Programs', [], 'Nothing here'],
    ['All', 'All downloads', ['fast', 'slow', 'small', 'later']],
  ];
  for (const [label, title, listed, empty] of cases) {
    await nav(label).click();
    assert.equal(await page.locator('#view-title').textContent(), title);
    assert.deepEqual(named(await listedIds(page)), listed, label);
    assert.equal(await nav(label).locator('.badge').textContent(), String(listed.length), `${label} count`);
    if (empty) {
      await page.waitForFunction(() => !document.getElementById('empty').hidden);
      assert.equal(await page.locator('#empty-title').textContent(), empty, label);
    }
  }
  assert.equal(await page.locator('#summary').textContent(), '4 downloads · 1 active · 1 done');

  // A job that leaves a status view leaves it with the event that says so.
  await nav('Paused').click();
  await page.evaluate((id) => window.corvel.api.Resume(id), ids.later);
  await page.waitForFunction((id) => !document.querySelector(`#list .row[data-id="${id}"]`), ids.later, {timeout: 30000});
  assert.deepEqual(named(await listedIds(page)), ['fast']);
  await nav('All').click();
});

test('search looks at names and addresses; Escape clears it; Ctrl+A in the field selects its text', async () => {
  const search = page.locator('#search');
  const cases = [
    ['SLOW', ['slow']],
    ['.mp3', ['later']],
    ['127.0.0.1', ['fast', 'slow', 'small', 'later']],
    ['no-such-download', []],
  ];
  for (const [text, listed] of cases) {
    await search.fill(text);
    assert.deepEqual(named(await listedIds(page)), listed, text);
  }
  await page.waitForFunction(() => !document.getElementById('empty').hidden);
  assert.equal(await page.locator('#empty-title').textContent(), 'No matches');
  await search.press('Escape');
  assert.equal(await search.inputValue(), '');
  assert.deepEqual(named(await listedIds(page)), ['fast', 'slow', 'small', 'later']);

  // Ctrl+A belongs to the field while it has the focus, and to the list otherwise.
  await page.locator(`#list .row[data-id="${ids.small}"]`).click();
  await search.fill('small');
  await search.press('Control+a');
  assert.deepEqual(await search.evaluate((f) => [f.selectionStart, f.selectionEnd]), [0, 5]);
  assert.equal(await page.locator('#sel-count').textContent(), '1 selected');
  await search.press('Escape');
  await page.locator(`#list .row[data-id="${ids.fast}"]`).click();
  await page.keyboard.press('Control+a');
  assert.equal(await page.locator('#sel-count').textContent(), '4 selected');
  assert.deepEqual(errors, []);
});
