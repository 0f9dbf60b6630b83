// The live job list in Chromium: rows made once and patched in place, sorting that never moves rows
// on ordinary updates, views and search, removed jobs staying removed, unknown sizes, and a listing
// failure that must not look like an empty queue.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {openPage} from './page/page_harness.mjs';
import {browser, server, usePages} from './page/use_pages.mjs';
import {demoJobs} from './page/demo_jobs.mjs';
import {listedIds} from './page/list_rows.mjs';

usePages();

const visibleIds = listedIds;
const row = (page, id) => page.locator(`#list .row[data-id="${id}"]`);
const ready = (page) => page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Engine ready');
// Lets queued frames and short timers of the page run.
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));

test('a new download keeps one row element from its first event to "Completed"', async () => {
  const {page, backend, errors} = await openPage(browser, server, {seed: {tick: 60}});
  await ready(page);
  const id = await backend.add({url: 'https://files.example.test/big/archive.zip', size: 3e6, rate: 2e6});
  const first = await row(page, id).elementHandle();
  await first.evaluate((el) => { el.dataset.seen = 'first'; });
  await page.waitForFunction((i) => document.querySelector(`#list .row[data-id="${i}"] .pill-text`)?.textContent === 'Completed',
    id, {timeout: 20000});
  assert.equal(await first.evaluate((el) => el.isConnected && el.dataset.seen), 'first');
  assert.equal(await page.locator('#list .row').count(), 1);
  assert.equal(await row(page, id).locator('.pct').textContent(), '100%');
  await page.locator('.toast', {hasText: 'Download complete'}).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('an event that changes nothing writes nothing into the row', async () => {
  const jobs = demoJobs();
  const {page, backend} = await openPage(browser, server, {seed: {jobs, tick: 0}});
  await ready(page);
  await settle(page);
  for (const id of ['d1', 'd3', 'd7', 'd8', 'd10']) {
    const job = await backend.job(id);
    // Send the record the row already shows and count the writes it causes.
    const counted = page.evaluate((i) => new Promise((resolve) => {
      const el = document.querySelector(`#list .row[data-id="${i}"]`);
      let n = 0;
      const watch = new MutationObserver((m) => { n += m.length; });
      watch.observe(el, {subtree: true, childList: true, characterData: true, attributes: true});
      setTimeout(() => { watch.disconnect(); resolve(n); }, 300);
    }), id);
    await backend.emit(job.status === 'done' ? 'job:done' : job.status === 'error' ? 'job:error' : 'job:update', job);
    assert.equal(await counted, 0, `${id} was rewritten by an identical event`);
  }
  await page.close();
});

test('sorting by speed holds still under updates, re-sorts for a new job, and three clicks restore queue order', async () => {
  const MB = 1 << 20;
  const jobs = [
    {id: 'a', filename: 'a.iso', size: 100 * MB, done: 1 * MB, speed: 1 * MB, status: 'downloading'},
    {id: 'b', filename: 'b.iso', size: 100 * MB, done: 1 * MB, speed: 3 * MB, status: 'downloading'},
    {id: 'c', filename: 'c.iso', size: 100 * MB, done: 1 * MB, speed: 2 * MB, status: 'downloading'},
    {id: 'd', filename: 'd.iso', size: 100 * MB, status: 'paused'},
  ];
  const {page, backend} = await openPage(browser, server, {seed: {jobs, tick: 0}});
  await ready(page);
  const speed = page.locator('.head-row button[data-sort="speed"]');
  await speed.click();
  assert.deepEqual(await visibleIds(page), ['b', 'c', 'a', 'd']);
  assert.equal(await page.locator('.hcell.c-speed').getAttribute('aria-sort'), 'descending');

  await backend.update('a', {speed: 9 * MB, done: 5 * MB});
  await backend.update('b', {speed: 0.5 * MB});
  await page.waitForFunction(() => document.querySelector('#list .row[data-id="a"] .c-speed').textContent === '9.00 MB/s');
  await settle(page);
  assert.deepEqual(await visibleIds(page), ['b', 'c', 'a', 'd'], 'rows moved on ordinary updates');

  await backend.add({id: 'e', filename: 'e.iso', size: 100 * MB, done: 1 * MB, speed: 5 * MB, status: 'downloading'});
  await page.waitForFunction(() => document.querySelector('#list .row:first-child')?.dataset.id === 'a');
  assert.deepEqual(await visibleIds(page), ['a', 'e', 'c', 'b', 'd']);

  await speed.click();
  assert.deepEqual(await visibleIds(page), ['d', 'b', 'c', 'e', 'a']);
  assert.equal(await page.locator('.hcell.c-speed .arrow').textContent(), '▲');
  await speed.click();
  assert.deepEqual(await visibleIds(page), ['a', 'b', 'c', 'd', 'e']);
  assert.equal(await page.locator('.hcell.c-speed').getAttribute('aria-sort'), 'none');
  await page.close();
});

test('status and category views, their titles, counts and empty states, and search', async () => {
  const {page, backend} = await openPage(browser, server, {seed: {jobs: demoJobs(), tick: 0}});
  await ready(page);
  const nav = (label) => page.locator('.nav-item', {hasText: label});
  const cases = [
    ['Active', 'Active', ['d1', 'd2', 'd3', 'd4', 'd5']],
    ['Queued', 'Queued', ['d6', 'd11', 'd12']],
    ['Paused', 'Paused', ['d7']],
    ['Completed', 'Completed', ['d8', 'd9']],
    ['Failed', 'Failed', ['d10']],
    ['Video', 'Video', ['d2', 'd3']],
    ['Music', 'Music', ['d7']],
    ['Compressed', 'Compressed', ['d4', 'd10']],
    ['Programs', 'Programs', ['d1', 'd5', 'd11']],
    ['Other', 'Other', ['d12']],
    ['All', 'All downloads', ['d1', 'd2', 'd3', 'd4', 'd5', 'd6', 'd7', 'd8', 'd9', 'd10', 'd11', 'd12']],
  ];
  for (const [label, title, ids] of cases) {
    await nav(label).click();
    assert.equal(await page.locator('#view-title').textContent(), title);
    assert.deepEqual(await visibleIds(page), ids, label);
    assert.equal(await nav(label).locator('.badge').textContent(), String(ids.length), `${label} count`);
  }
  assert.equal(await page.locator('#summary').textContent(), '12 downloads · 4 active · 2 done');

  // A job whose name becomes known moves into its category view with that event.
  await nav('Video').click();
  await backend.update('d12', {filename: 'talk.webm'});
  await page.locator('#list .row[data-id="d12"]').waitFor();
  assert.deepEqual(await visibleIds(page), ['d2', 'd3', 'd12']);

  // Search looks at names and addresses within the view.
  const search = page.locator('#search');
  await search.fill('EXAMPLE.NET');
  assert.deepEqual(await visibleIds(page), ['d2']);
  await search.fill('ubuntu');
  assert.deepEqual(await visibleIds(page), []);
  await page.waitForFunction(() => !document.getElementById('empty').hidden);
  assert.equal(await page.locator('#empty-title').textContent(), 'No matches');
  assert.equal(await page.locator('#empty-new').isVisible(), false);
  await nav('All').click();
  assert.deepEqual(await visibleIds(page), ['d1']);
  // Words match on their own, all of them, in any order, over the name and the address together.
  for (const [words, ids] of [
    ['report 2025', ['d8']], ['2025 REPORT', ['d8']], ['  annual   pdf ', ['d8']],
    ['files.example.com report', ['d8']], ['report 2019', []], ['archive example', ['d10']], ['latest tar', ['d4']],
  ]) {
    await search.fill(words);
    assert.deepEqual(await visibleIds(page), ids, `"${words}"`);
  }
  await search.press('Escape');
  assert.equal(await search.inputValue(), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), '');
  assert.equal((await visibleIds(page)).length, 12);

  // Empty views say why they are empty.
  await backend.update('d10', {status: 'queued', error: ''});
  await nav('Failed').click();
  await page.waitForFunction(() => !document.getElementById('empty').hidden);
  assert.equal(await page.locator('#empty-title').textContent(), 'No failures');
  await nav('Images').click();
  assert.deepEqual(await visibleIds(page), ['d9']);
  await page.close();
});

test('events that come while the listing is on its way are newer than it', async () => {
  const MB = 1 << 20;
  const jobs = [{id: 'a', filename: 'a.iso', size: 10 * MB, done: MB, speed: MB, status: 'downloading'}];
  const {page, backend, errors} = await openPage(browser, server, {seed: {jobs, tick: 0, slow: {ListJobs: 400}}});
  await ready(page);  // the listing has been made and is on its way
  await backend.update('a', {status: 'done', done: 10 * MB, speed: 0});
  const added = await backend.add({filename: 'b.iso', size: 10 * MB, status: 'done', done: 10 * MB});
  await page.waitForFunction(() => window.__fake.callsOf('ListJobs').length === 1);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 600)));
  assert.deepEqual(await visibleIds(page), ['a', added]);
  for (const id of ['a', added]) assert.equal(await row(page, id).locator('.pill-text').textContent(), 'Completed', id);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a job removed in the page never comes back through a late event', async () => {
  const {page, backend} = await openPage(browser, server, {seed: {jobs: demoJobs(), tick: 0}});
  await ready(page);
  const late = await backend.job('d2');
  await row(page, 'd2').click();
  await page.keyboard.press('Delete');
  await row(page, 'd2').waitFor({state: 'detached'});
  // Late events while the removal can still be undone, and once the program has removed the job.
  for (const when of ['undoable', 'removed']) {
    if (when === 'removed') await page.waitForFunction(() => window.__fake.callsOf('Remove').length === 1, null, {timeout: 15000});
    await backend.emit('job:update', {...late, done: late.done + 1e6});
    await backend.emit('job:done', {...late, status: 'done', done: late.size});
    await settle(page);
    assert.equal(await row(page, 'd2').count(), 0, when);
    assert.equal(await page.locator('.toast', {hasText: 'Download complete'}).count(), 0, when);
    assert.equal(await page.locator('#summary').textContent(), '11 downloads · 3 active · 2 done', when);
  }
  assert.deepEqual(await backend.callsOf('Remove'), [['d2']]);
  await page.close();
});

test('what a row shows for each kind of job', async () => {
  const {page} = await openPage(browser, server, {seed: {jobs: demoJobs(), tick: 0}});
  await ready(page);
  const cases = [
    // id, bar class, percentage, size, note, pill
    ['d1', 'bar live', '41.6%', '5.80 GB', '· 2.41 GB of 5.80 GB · 8 conns', 'Downloading'],
    ['d4', 'bar live pending', '—', '—', '· 37.5 MB · 1 conn', 'Downloading'],
    ['d3', 'bar live pending', '—', '—', '· 212 of 540 segments', 'Downloading'],
    ['d5', 'bar pending', '0.0%', '312 MB', '', 'Connecting'],
    ['d7', 'bar paused', '43.4%', '41.2 MB', '· 17.9 MB of 41.2 MB', 'Paused'],
    ['d8', 'bar done', '100%', '8.60 MB', '· checksum verified ✓', 'Completed'],
    ['d10', 'bar error', '18.2%', '2.20 GB', '', 'Not found', 'Failed: server answered 404 not found'],
    ['d12', 'bar', '—', '—', '', 'Queued'],
  ];
  for (const [id, bar, pct, size, note, pill, tooltip = pill] of cases) {
    const r = row(page, id);
    assert.equal(await r.locator('.bar').getAttribute('class'), bar, id);
    assert.equal(await r.locator('.pct').textContent(), pct, id);
    assert.equal(await r.locator('.c-size').textContent(), size === '312 MB' ? '312.0 MB' : size, id);
    assert.equal(await r.locator('.note').textContent(), note, id);
    assert.equal(await r.locator('.pill-text').textContent(), pill, id);
    assert.equal(await r.locator('.pill').getAttribute('title'), tooltip, id);
  }
  assert.match(await row(page, 'd11').locator('.pill-text').textContent(), /^Retrying in \d+s$/);
  assert.equal(await row(page, 'd3').locator('.tag').textContent(), 'HLS');
  assert.equal(await row(page, 'd6').locator('.tag').textContent(), 'FTP');
  assert.equal(await row(page, 'd1').locator('.tag').isVisible(), false);
  assert.equal(await row(page, 'd12').locator('.title').textContent(), 'download');
  assert.equal(await row(page, 'd8').locator('.ext').textContent(), 'PDF');
  assert.equal(await row(page, 'd4').locator('.ext').textContent(), 'ZST');
  await page.close();
});

test('a failed listing shows "Backend unreachable" and keeps the rows it had', async () => {
  {
    const {page} = await openPage(browser, server, {seed: {jobs: demoJobs(), tick: 0, failing: {ListJobs: 'connection refused'}}});
    await page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Backend unreachable');
    assert.equal(await page.locator('#conn').getAttribute('data-state'), 'unreachable');
    assert.equal(await page.locator('#list .row').count(), 0);
    await page.close();
  }
  const {page, backend} = await openPage(browser, server, {seed: {jobs: demoJobs(), tick: 0}});
  await ready(page);
  await backend.fail('ListJobs', 'connection refused');
  await page.locator('#clear-completed').click();
  await page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Backend unreachable');
  assert.equal((await visibleIds(page)).length, 12);
  await page.close();
});

test('without the program\'s bindings the page gives up with "Backend unreachable"', async () => {
  const {page} = await openPage(browser, server, {seed: {tick: 0}});
  // The same page with the stubs never binding anything.
  await page.route('**/bindings.js', (route) => route.fulfill({contentType: 'text/javascript', body: '// none'}));
  await page.clock.install();
  await page.reload();
  await page.clock.runFor(16000);
  await page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Backend unreachable');
  await page.close();
});

test('a failed job\'s pill names the kind of failure, or a short cut of its message', async () => {
  const curl = "couldn't connect: failed to connect to 127.0.0.1 port 44005 after 0 ms: Couldn't connect to server (connection refused)";
  const cases = [
    // errorKind, error, pill
    ['not-found', 'server returned 404 Not Found', 'Not found'],
    ['forbidden', 'server returned 403 Forbidden', 'Link refused'],
    ['unreachable', curl, 'Unreachable'],
    ['changed', 'the file changed on the server', 'File changed'],
    ['disk-full', 'write: no space left on device', 'Disk full'],
    ['checksum', 'checksum mismatch: sha256 is 9f86', 'Bad checksum'],
    ['server', 'server returned 503 Service Unavailable', 'Server error'],
    ['', curl, "Couldn't connect"],
    [undefined, 'the stream has a key this program cannot use at all', 'The stream has a…'],
    ['some-new-kind', 'proxy refused: tunnel closed', 'Proxy refused'],
    ['', '', 'Failed'],
  ];
  const jobs = cases.map(([errorKind, error], i) => ({id: `f${i}`, filename: `f${i}.bin`, status: 'error', error, errorKind, size: 100, done: 10}));
  const {page, errors} = await openPage(browser, server, {seed: {jobs, tick: 0}});
  await ready(page);
  for (const [i, [kind, error, pill]] of cases.entries()) {
    const r = row(page, `f${i}`);
    assert.equal(await r.locator('.pill-text').textContent(), pill, `${kind}: ${error}`);
    assert.equal(await r.locator('.pill').getAttribute('title'), error ? `Failed: ${error}` : 'Failed', `${kind}: ${error}`);
    // The name of a kind always fits; a message's first clause may still be cut by a narrow column.
    const cut = await r.locator('.pill-text').evaluate((e) => e.scrollWidth > e.clientWidth);
    if (kind && !kind.includes('new')) assert.equal(cut, false, `the pill "${pill}" is cut`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});
