// The details drawer, the throughput gauge and the status chips against the real program: the built
// corvel (queue and engine) serving the page through the web front end in a temporary HOME, with
// downloads from a loopback file server. The tests share one program and one page and run in order.
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {readFile} from 'node:fs/promises';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {artifactsDir} from './page/page_harness.mjs';
import {makeContent} from './page/file_server.mjs';
import {pillIs as pillIsIn} from './page/list_rows.mjs';
import {openProgramPage} from './page/program_page.mjs';

const KB = 1024;
const MB = 1024 * KB;
const SLOW = 24 * KB; // bytes per second per connection: such a download runs for minutes
const files = {
  // 3.5 MiB from a server with ranges: the engine splits it into three ranges.
  'three.iso': {body: makeContent(3.5 * MB, 3), rate: 96 * KB},
  'no-length.dat': {body: makeContent(4 * MB, 5), rate: SLOW, noLength: true},
  'hash.bin': {body: makeContent(300 * KB, 11)},
};
const PACE_FILES = Array.from({length: 10}, (_, i) => `pace-${i + 1}.bin`);
for (const name of PACE_FILES) files[name] = {body: makeContent(8 * MB, name.length + 20), rate: SLOW};

let fileServer;
let program;
let browser;
let page;
const errors = [];

let session;
before(async () => {
  session = await openProgramPage(files, errors);
  ({fileServer, program, browser, page} = session);
  // A fresh profile has no stored drawer state: the drawer starts open.
  assert.equal(await page.evaluate(() => document.documentElement.dataset.drawer), 'open');
});

after(() => session?.close());

const row = (id) => page.locator(`#list .row[data-id="${id}"]`);
const text = (id) => page.locator(`#${id}`).textContent();
const add = (name) => page.evaluate((url) => window.corvel.api.AddURL(url), fileServer.url(name));
const programJob = (id) => page.evaluate(async (i) => (await window.corvel.api.ListJobs()).find((j) => j.id === i) ?? null, id);
const pillIs = (id, text, timeout) => pillIsIn(page, id, text, timeout);
const textIs = (id, t, timeout = 10000) => page.waitForFunction(([i, s]) =>
  document.getElementById(i)?.textContent === s, [id, t], {timeout});
async function programJobWhere(id, ok, what) {
  for (let i = 0; i < 300; i++) {
    const job = await programJob(id);
    if (job && ok(job)) return job;
    await page.waitForTimeout(100);
  }
  assert.fail(`job ${id} never ${what}: ${JSON.stringify(await programJob(id))}`);
}
const readSettings = async () => JSON.parse(await readFile(path.join(program.stateDir, 'settings.json'), 'utf8'));

// The segment map's middle pixel row, each pixel classed as the track, the faint colour, white or
// other, with the colours resolved through a canvas as the map paints them.
function segmapRow() {
  return page.evaluate(() => {
    const probe = document.createElement('canvas').getContext('2d', {willReadFrequently: true});
    const styles = getComputedStyle(document.documentElement);
    const rgba = (css) => {
      probe.clearRect(0, 0, 1, 1);
      probe.fillStyle = css;
      probe.fillRect(0, 0, 1, 1);
      return [...probe.getImageData(0, 0, 1, 1).data];
    };
    const track = rgba(styles.getPropertyValue('--track'));
    const faint = rgba(styles.getPropertyValue('--faint'));
    const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 3);
    const canvas = document.getElementById('dj-segmap');
    const data = canvas.getContext('2d').getImageData(0, canvas.height >> 1, canvas.width, 1).data;
    const classes = [];
    for (let x = 0; x < canvas.width; x++) {
      const px = [...data.slice(x * 4, x * 4 + 4)];
      classes.push(near(px, track) ? 't' : near(px, faint) ? 'f' : px[0] > 240 && px[1] > 240 && px[2] > 240 && px[3] === 255 ? 'w' : 'o');
    }
    return {width: canvas.width, classes: classes.join('')};
  });
}
const classAt = (map, size, offset) => map.classes[Math.min(map.width - 1, Math.floor((offset / size) * map.width))];

test('a paused job with three spans: on-disk parts in the faint colour, three gaps, no position marks', async () => {
  const id = await add('three.iso');
  await row(id).click();
  await programJobWhere(id, (j) => j.status === 'downloading' && j.segs?.length === 3 && j.done >= MB, 'ran three ranges past 1 MiB');

  // While downloading: one line per connection and the white position marks.
  await page.waitForFunction(() => document.querySelectorAll('#dj-conns .conn-row').length === 3);
  assert.deepEqual(await page.locator('#dj-conns .conn-id').allTextContents(), ['#1', '#2', '#3']);
  assert.equal(await text('dj-seg-note'), '3 connections');
  assert.match((await segmapRow()).classes, /w/);

  assert.equal(await page.locator('#dj-primary').textContent(), 'Pause');
  await page.locator('#dj-primary').click();
  await pillIs(id, 'Paused');
  const job = await programJobWhere(id, (j) => j.status === 'paused', 'paused');
  assert.equal(job.segs?.length, 3, JSON.stringify(job.segs));
  await page.waitForFunction(() => document.getElementById('dj-conns').hidden);
  assert.equal(await text('dj-seg-note'), 'idle');
  assert.equal(await text('dj-state'), 'Paused');
  assert.equal(await page.locator('#dj-primary').textContent(), 'Resume');
  assert.equal(await text('dj-pct'), `${Math.floor((job.done / job.size) * 100)}%`);

  const map = await segmapRow();
  assert.doesNotMatch(map.classes, /w/, 'no position marks while paused');
  assert.equal(map.classes.match(/t+/g)?.length, 3, `three gaps: ${map.classes}`);
  // Each range's fetched part is on disk in the faint colour; the rest of it is a gap.
  let start = 0;
  for (const s of job.segs) {
    assert.equal(classAt(map, job.size, (start + s.cur) / 2), 'f', `on disk before ${s.cur}`);
    assert.equal(classAt(map, job.size, (s.cur + s.end) / 2), 't', `gap ${s.cur}-${s.end}`);
    start = s.end + 1;
  }
  assert.deepEqual(errors, []);
});

test('a download of unknown size shows "—", "Unknown" and a bare segment map', async () => {
  const id = await add('no-length.dat');
  await row(id).click();
  await pillIs(id, 'Downloading');
  await programJobWhere(id, (j) => j.done > 0, 'fetched a byte');
  await page.waitForFunction(() => document.getElementById('dj-downloaded').textContent !== '0 B');
  assert.equal(await text('dj-pct'), '—');
  assert.equal(await text('dj-size'), 'Unknown');
  assert.equal(await text('dj-state'), 'Downloading');
  const map = await segmapRow();
  assert.match(map.classes, /^t+$/, 'only the track');
  await page.evaluate((i) => window.corvel.api.Pause(i), id);
  await pillIs(id, 'Paused');
});

test('the checksum of a finished file through HashFile, hidden once another job is focused', async () => {
  const id = await add('hash.bin');
  await pillIs(id, 'Completed', 60000);
  await row(id).click();
  await page.locator('#dj-integrity').waitFor();
  const body = files['hash.bin'].body;
  for (const algo of ['sha256', 'md5', 'sha512', 'sha1']) {
    await page.locator('#dj-algo').selectOption(algo);
    await page.locator('#dj-compute').click();
    await textIs('dj-digest', createHash(algo).update(body).digest('hex'));
    assert.equal(await text('dj-compute'), 'Compute');
    assert.equal(await page.locator('#dj-compute').isEnabled(), true);
  }
  await page.locator('#dj-copy-digest').click();
  await page.locator('.toast', {hasText: 'Checksum copied'}).waitFor();

  // Another job focused, then this one again: the result is gone.
  const other = (await page.evaluate(() => window.corvel.api.ListJobs())).find((j) => j.id !== id).id;
  await row(other).click();
  await page.waitForFunction(() => document.getElementById('dj-digest-box').hidden);
  await row(other).click();
  await row(id).click();
  assert.equal(await page.locator('#dj-digest-box').isHidden(), true);
  // An unfinished job cannot be hashed.
  await row(other).click();
  assert.equal(await page.locator('#dj-compute').isDisabled(), true);
  assert.equal(await page.locator('.toast.err').count(), 0);
});

// Counts the chart's redraws over a few seconds: its own 500 ms clock, whatever the events.
async function chartTicksPerSecond(seconds = 5) {
  return page.evaluate(async (s) => {
    let ticks = 0;
    const observer = new MutationObserver((records) => { ticks += records.length; });
    observer.observe(document.getElementById('gauge-line'), {attributes: true, attributeFilter: ['d']});
    const t0 = performance.now();
    await new Promise((r) => setTimeout(r, s * 1000));
    observer.disconnect();
    return ticks / ((performance.now() - t0) / 1000);
  }, seconds);
}

test('the chart keeps its pace with one and with ten downloads', async () => {
  // Leave only new downloads running, ten at a time.
  await page.evaluate(() => window.corvel.api.PauseAll());
  const settings = await page.evaluate(() => window.corvel.api.GetSettings());
  await page.evaluate((s) => window.corvel.api.SaveSettings(s), {...settings, maxConcurrent: 10});

  const first = await add(PACE_FILES[0]);
  await pillIs(first, 'Downloading');
  await textIs('gauge-running', '1');
  await textIs('gauge-tag', 'Live');
  const one = await chartTicksPerSecond();

  for (const name of PACE_FILES.slice(1)) await add(name);
  await textIs('gauge-running', '10', 60000);
  const ten = await chartTicksPerSecond();

  // Two a second; a loaded machine may lose some, but events (about 40 a second) never drive it.
  for (const [n, rate] of [[1, one], [10, ten]]) assert.ok(rate > 0.8 && rate < 2.6, `${n} downloads: ${rate.toFixed(2)} redraws a second`);
  assert.notEqual(await text('gauge-num'), '0');
  assert.equal(await text('gauge-eta') === '—', false);
});

test('the speed-limit menu changes the limit, as settings.json shows', async () => {
  const chip = page.locator('#chip-limit');
  const menu = page.locator('.menu.limit-menu');
  const choose = async (label) => {
    await chip.click();
    await menu.locator('.menu-item', {hasText: label}).click();
  };
  assert.equal(await chip.textContent(), 'Unlimited');

  await chip.click();
  assert.equal(await menu.locator('.menu-title').textContent(), 'Speed limit');
  assert.deepEqual(await menu.locator('.menu-label').allTextContents(),
    ['Unlimited', '256 KB/s', '512 KB/s', '1 MB/s', '2 MB/s', '5 MB/s', '10 MB/s', 'Custom…']);
  assert.equal(await menu.locator('[aria-checked="true"] .menu-label').textContent(), 'Unlimited');
  await chip.click(); // the chip closes its own menu
  await menu.waitFor({state: 'detached'});

  await choose('1 MB/s');
  await textIs('chip-limit-text', 'Limit 1.00 MB/s');
  await page.locator('.toast', {hasText: 'Speed limited to 1.00 MB/s'}).waitFor();
  assert.match(await chip.getAttribute('class'), /\bwarn\b/);
  let saved = await readSettings();
  assert.equal(saved.speedLimitKB, 1024);
  assert.equal(saved.lastLimitKB, 1024);
  await chip.click();
  assert.equal(await menu.locator('[aria-checked="true"] .menu-label').textContent(), '1 MB/s');
  await chip.click();

  await choose('Unlimited');
  await textIs('chip-limit-text', 'Unlimited');
  await page.locator('.toast', {hasText: 'Speed limit off'}).waitFor();
  saved = await readSettings();
  assert.equal(saved.speedLimitKB, 0);
  assert.equal(saved.lastLimitKB, 1024, 'the last limit is kept for the tray toggle');
  assert.equal(await page.locator('.toast.err').count(), 0);
});

test('screenshots of the drawer, dark and light, 1320 pixels wide', async () => {
  const jobs = await page.evaluate(() => window.corvel.api.ListJobs());
  const shots = {paused: jobs.find((j) => j.filename === 'three.iso').id, running: jobs.find((j) => j.status === 'downloading').id};
  for (const t of await page.locator('.toast').all()) await t.click().catch(() => {});
  await page.waitForFunction(() => !document.querySelector('.toast'));
  const dir = await artifactsDir();
  for (let i = 0; i < 2; i++) {
    const theme = await page.evaluate(() => document.documentElement.dataset.theme);
    for (const [which, id] of Object.entries(shots)) {
      await row(id).click();
      await page.mouse.move(700, 500);
      await page.waitForTimeout(300);
      const file = path.join(dir, `page-drawer-${theme}-${which}-1320.png`);
      await page.screenshot({path: file});
      console.log(`screenshot: ${file}`);
    }
    await page.locator('#theme-toggle').click();
    await page.waitForFunction((t) => document.documentElement.dataset.theme !== t, theme);
  }
  assert.deepEqual(errors, []);
});
