// Torrents on the page, against the real program: the add dialog looking into a .torrent file
// (typed, opened, dropped) and a magnet link before adding, the unchecked files reaching the
// queue as the job's skip list, the row and drawer of a torrent job (files as chosen, trackers,
// hash, pieces in place of the segment map), and a removal taking the torrent's saved state with
// it. Every torrent is added paused, so the program never starts a torrent session and nothing
// but loopback is touched; the .torrent files are written by this test. The tests share one
// program and one page and run in order.
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {access, mkdir, mkdtemp, rm, writeFile} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {artifactsDir, launchBrowser} from './page/page_harness.mjs';
import {overflowReport} from './page/layout_probe.mjs';
import {openProgramPage, startCorvel} from './page/real_program.mjs';

// Bencoding, enough for a metainfo file: byte strings, whole numbers, lists and dictionaries
// (keys sorted, as the format requires).
function bencode(v) {
  if (Buffer.isBuffer(v)) return Buffer.concat([Buffer.from(`${v.length}:`), v]);
  if (typeof v === 'string') return bencode(Buffer.from(v));
  if (typeof v === 'number') return Buffer.from(`i${v}e`);
  if (Array.isArray(v)) return Buffer.concat([Buffer.from('l'), ...v.map(bencode), Buffer.from('e')]);
  const keys = Object.keys(v).sort();
  return Buffer.concat([Buffer.from('d'), ...keys.flatMap((k) => [bencode(k), bencode(v[k])]), Buffer.from('e')]);
}

// A multi-file torrent of the given files ({path: [..], size}), its pieces hashed over zeros.
function makeTorrent(name, files, {pieceLength = 16384, announce = 'http://127.0.0.1:9/announce'} = {}) {
  const total = files.reduce((n, f) => n + f.size, 0);
  const pieces = [];
  for (let at = 0; at < total; at += pieceLength) {
    pieces.push(createHash('sha1').update(Buffer.alloc(Math.min(pieceLength, total - at))).digest());
  }
  const info = {name, 'piece length': pieceLength, pieces: Buffer.concat(pieces),
    files: files.map((f) => ({length: f.size, path: f.path}))};
  return {
    bytes: bencode({announce, info}),
    hash: createHash('sha1').update(bencode(info)).digest('hex'),
    pieces: pieces.length,
  };
}

const KB = 1024;
const FILES = [
  {path: ['disc', 'image.iso'], size: 300 * KB},
  {path: ['readme.txt'], size: 2 * KB},
  {path: ['extras', 'bonus.mkv'], size: 120 * KB},
];

let program;
let browser;
let page;
let scratch;
let torrentPath;
let torrent;
const errors = [];

before(async () => {
  scratch = await mkdtemp(path.join(tmpdir(), 'corvel-page-torrent-'));
  torrent = makeTorrent('Sample Set', FILES);
  torrentPath = path.join(scratch, 'Sample Set.torrent');
  await writeFile(torrentPath, torrent.bytes);
  program = await startCorvel();
  browser = await launchBrowser();
  page = await openProgramPage(browser, program, errors, {viewport: {width: 1320, height: 860}});
});

after(async () => {
  await page?.close().catch(() => {});
  await browser?.close();
  await program?.cleanup();
  if (scratch) await rm(scratch, {recursive: true, force: true});
});

const programJobs = () => page.evaluate(() => window.corvel.api.ListJobs());
const isOpen = (sel) => page.locator(sel).evaluate((d) => d.open);
async function openAddDialog() {
  await page.locator('#new-download').click();
  await page.waitForFunction(() => document.getElementById('add-dialog').open);
}
async function closeAddDialog() {
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('add-dialog').open);
}
// The add dialog's file rows as shown: path, size text, checked.
const shownFiles = (box = '#add-torrent-files') => page.locator(`${box} .tfile`).evaluateAll((rows) => rows.map((r) => ({
  path: r.querySelector('.tfile-path').textContent, size: r.querySelector('.tfile-size').textContent,
  checked: r.querySelector('input').checked, enabled: !r.querySelector('input').disabled})));
async function shoot(name) {
  await page.evaluate(() => document.getElementById('toasts').replaceChildren());
  const file = path.join(await artifactsDir(), `page-torrent-${name}.png`);
  await page.screenshot({path: file});
  console.log(`screenshot: ${file}`);
}

test('a .torrent in the add dialog lists its files with sizes; the unchecked ones reach the queue as the skip list', async () => {
  await openAddDialog();
  await page.locator('#add-links').fill(torrentPath);
  await page.waitForFunction(() => document.querySelectorAll('#add-torrent-files .tfile').length === 3, null, {timeout: 20000});
  assert.deepEqual(await shownFiles(), [
    {path: 'Sample Set/disc/image.iso', size: '300.0 KB', checked: true, enabled: true},
    {path: 'Sample Set/readme.txt', size: '2.00 KB', checked: true, enabled: true},
    {path: 'Sample Set/extras/bonus.mkv', size: '120.0 KB', checked: true, enabled: true},
  ]);
  assert.equal(await page.locator('#add-torrent-hash').textContent(), torrent.hash);
  assert.equal(await page.locator('#add-single').isHidden(), true, 'no file name or checksum for a torrent');
  assert.match(await page.locator('#add-torrent-note').textContent(), /^3 of 3 files · 422.0 KB$/);

  // None left checked is refused in the page; nothing is added.
  for (const i of [0, 1, 2]) await page.locator('#add-torrent-files input').nth(i).uncheck();
  assert.match(await page.locator('#add-torrent-note').textContent(), /^0 of 3 files/);
  await page.locator('#add-ok').click();
  await page.waitForFunction(() => !document.getElementById('add-error').hidden);
  assert.equal(await page.locator('#add-error').textContent(), 'Choose at least one file of the torrent to download.');
  assert.deepEqual(await programJobs(), []);

  await page.locator('#add-torrent-files input').nth(0).check();
  await page.locator('#add-torrent-files input').nth(2).check();
  await page.locator('#add-paused').check();
  await shoot('add-files');
  await page.locator('#add-ok').click();
  await page.waitForFunction(() => !document.getElementById('add-dialog').open);
  const jobs = await programJobs();
  assert.equal(jobs.length, 1);
  assert.equal(jobs[0].url, torrentPath);
  assert.equal(jobs[0].status, 'paused');
  assert.deepEqual(jobs[0].torrentSkip, [1], 'the unchecked readme');
  assert.equal(jobs[0].kind, 'torrent');
  assert.deepEqual(errors, []);
});

test('a magnet link without metadata shows its name and hash and says when its files are known; bad ones say why', async () => {
  const hash = 'c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00';
  const cases = [
    {link: `magnet:?xt=urn:btih:${hash}&dn=Night+Sky+Photos&tr=http%3A%2F%2F127.0.0.1%3A9%2Fannounce`, name: 'Night Sky Photos', hash, wait: true},
    {link: `magnet:?xt=urn:btih:${hash.toUpperCase()}`, name: hash, hash, wait: true},
    {link: 'magnet:?dn=nothing-to-fetch', error: /./},
    {link: path.join(scratch, 'missing.torrent'), error: /./},
  ];
  for (const c of cases) {
    await openAddDialog();
    await page.locator('#add-links').fill(c.link);
    if (c.error) {
      await page.waitForFunction(() => document.getElementById('add-torrent-note').textContent === ''
        && document.getElementById('add-torrent-hash').textContent !== '', null, {timeout: 20000});
      assert.match(await page.locator('#add-torrent-hash').textContent(), c.error, c.link);
    } else {
      await page.waitForFunction((h) => document.getElementById('add-torrent-hash').textContent === h, c.hash, {timeout: 20000});
      assert.equal(await page.locator('#add-torrent-name').textContent(), c.name, c.link);
      assert.equal(await page.locator('#add-torrent-wait').isVisible(), c.wait, c.link);
      assert.equal(await page.locator('#add-torrent-wait').textContent(), 'The files are known once it starts.');
      assert.deepEqual(await shownFiles(), [], c.link);
    }
    if (c === cases[0]) await shoot('add-magnet');
    await closeAddDialog();
  }
  // Two links are no single torrent: no look into either.
  await openAddDialog();
  await page.locator('#add-links').fill(`${torrentPath}\n${cases[0].link}`);
  assert.equal(await page.locator('#add-torrent').isHidden(), true);
  await closeAddDialog();
  assert.equal((await programJobs()).length, 1, 'looking adds nothing');
  assert.deepEqual(errors, []);
});

test('a dropped .torrent file opens the add dialog with it; other dropped files are not links', async () => {
  const drop = (uri) => page.evaluate((u) => {
    const data = new DataTransfer();
    data.setData('text/uri-list', u);
    document.getElementById('list').dispatchEvent(new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true}));
  }, uri);
  const fileLink = `file://${torrentPath.split('/').map(encodeURIComponent).join('/')}`;
  await drop(fileLink);
  await page.waitForFunction(() => document.getElementById('add-dialog').open);
  assert.equal(await page.locator('#add-links').inputValue(), fileLink);
  await page.waitForFunction(() => document.querySelectorAll('#add-torrent-files .tfile').length === 3, null, {timeout: 20000});
  await closeAddDialog();
  await drop('file:///etc/passwd');
  assert.equal(await isOpen('#add-dialog'), false);
  await page.waitForFunction(() => /No links found/.test(document.getElementById('toasts').textContent));
});

test('the row and the drawer of a paused torrent: its files as chosen, trackers, hash, pieces instead of segments', async () => {
  const [job] = await programJobs();
  const row = page.locator(`.row[data-id="${job.id}"]`);
  assert.equal(await row.locator('.tag').textContent(), 'BT');
  assert.equal(await row.locator('.host').textContent(), 'BitTorrent');
  await row.click();
  if ((await page.evaluate(() => document.documentElement.dataset.drawer)) !== 'open') await page.locator('#drawer-toggle').click();
  await page.waitForFunction(() => document.querySelectorAll('#dj-files .tfile').length === 3, null, {timeout: 20000});
  assert.equal(await page.locator('#dj-segments').isHidden(), true);
  assert.equal(await page.locator('#dj-torrent').isVisible(), true);
  const files = await shownFiles('#dj-files');
  assert.deepEqual(files.map((f) => [f.checked, f.enabled]), [[true, true], [false, true], [true, true]], 'as chosen, changeable while paused');
  assert.equal(await page.locator('#dj-files-msg').isHidden(), true);
  assert.equal(await page.locator('#dj-files-note').textContent(), '2 of 3 · 420.0 KB');
  // The choice of a paused torrent is kept by the program for its next run, and shown as kept.
  const choices = [
    {click: 1, skip: undefined, note: '3 of 3 · 422.0 KB'},
    {click: 0, skip: [0], note: '2 of 3 · 122.0 KB'},
    {click: 0, skip: undefined, note: '3 of 3 · 422.0 KB'},
    {click: 1, skip: [1], note: '2 of 3 · 420.0 KB'},
  ];
  for (const c of choices) {
    await page.locator('#dj-files input').nth(c.click).click();
    await page.waitForFunction((note) => document.getElementById('dj-files-note').textContent === note, c.note, {timeout: 20000});
    const [kept] = await programJobs();
    assert.equal(kept.status, 'paused', 'the choice does not start it');
    assert.deepEqual(kept.torrentSkip, c.skip, c.note);
  }
  assert.doesNotMatch(await page.locator('#toasts').textContent(), /Couldn't change the files/);
  assert.equal(await page.locator('#dj-hash').textContent(), torrent.hash);
  assert.deepEqual(await page.locator('#dj-trackers li').allTextContents(), ['http://127.0.0.1:9/announce']);
  assert.equal(await page.locator('#dj-pieces-note').textContent(), `${torrent.pieces} pieces of 16.0 KB`);
  assert.equal(await page.locator('#dj-seed-row').isHidden(), true);
  assert.equal(await page.locator('#dj-type').textContent(), 'BitTorrent');
  await shoot('drawer');
  assert.deepEqual(errors, []);
});

test('every view fits at 940 pixels in both themes with a torrent in the list', async () => {
  await page.setViewportSize({width: 940, height: 760});
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await page.waitForTimeout(50); // one frame for the theme's colours
    const report = await page.evaluate(overflowReport);
    assert.deepEqual(report, [], `${theme}: nothing overflows`);
    await shoot(`drawer-940-${theme}`);
    await openAddDialog();
    await page.locator('#add-links').fill(torrentPath);
    await page.waitForFunction(() => document.querySelectorAll('#add-torrent-files .tfile').length === 3, null, {timeout: 20000});
    assert.deepEqual(await page.evaluate(overflowReport), [], `${theme}: the add dialog fits`);
    await shoot(`add-940-${theme}`);
    await closeAddDialog();
  }
  await page.setViewportSize({width: 1320, height: 860});
});

test('removing a torrent job deletes what the program kept of its torrent', async () => {
  const [job] = await programJobs();
  const torrents = path.join(program.stateDir, 'torrents');
  await mkdir(path.join(torrents, `${job.id}.metadata`), {recursive: true});
  await writeFile(path.join(torrents, `${job.id}.resume`), 'd4:name6:Sample');
  await page.evaluate((id) => window.corvel.api.Remove(id), job.id);
  const gone = async (p) => access(p).then(() => false, () => true);
  assert.equal(await gone(path.join(torrents, `${job.id}.resume`)), true, 'resume data removed');
  assert.equal(await gone(path.join(torrents, `${job.id}.metadata`)), true, 'metadata removed');
  assert.equal(await gone(torrentPath), false, 'the .torrent itself stays');
  assert.deepEqual(await programJobs(), []);
  assert.deepEqual(errors, []);
});
