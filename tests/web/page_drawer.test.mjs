// The details drawer, the throughput gauge and the status chips on the in-memory program: what the
// drawer shows for each kind of job, the parts grid of stream downloads, the segment map's colours,
// the remembered open state, the gauge's texts and chart, and the chips' texts.
import assert from 'node:assert/strict';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {test} from 'node:test';
import {openPage} from './page/page_harness.mjs';
import {browser, server, usePages} from './page/use_pages.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MB = 1024 * 1024;
usePages();

async function start(seed, options = {}) {
  const opened = await openPage(browser, server, {drawer: true, ...options, seed: {tick: 0, ...seed}});
  await opened.page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Engine ready');
  return opened;
}
// Focuses a job and waits for the drawer to show it.
async function focus(page, id) {
  await page.locator(`#list .row[data-id="${id}"]`).click();
  await page.waitForFunction(() => !document.getElementById('drawer-job').hidden);
}
const texts = (page, ids) => page.evaluate((list) => Object.fromEntries(list.map((i) => {
  const e = document.getElementById(i);
  return [i, e.closest('[hidden]') ? null : e.textContent];
})), ids);

test('the drawer shows each kind of job', async () => {
  const now = Date.now();
  const cases = [
    {name: 'unknown size, downloading',
      job: {url: 'http://h.test/a.bin', status: 'downloading', size: -1, done: 5 * MB, speed: 2 * MB, conns: 1, resumable: false},
      want: {'dj-pct': '—', 'dj-state': 'Downloading', 'dj-size': 'Unknown', 'dj-downloaded': '5.00 MB', 'dj-speed': '2.00 MB/s',
        'dj-remaining': '—', 'dj-seg-note': '1 connection', 'dj-resume': 'Not supported by this server', 'dj-type': 'HTTP',
        'dj-primary': 'Pause'}},
    {name: 'done with a verified checksum',
      job: {url: 'https://h.test/b.iso', dir: '/srv/down/', filename: 'b.iso', status: 'done', size: 10 * MB, done: 10 * MB,
        checksum: 'sha256:ab', verified: 'ok', finishedAt: now},
      want: {'dj-pct': '100%', 'dj-state': 'Completed', 'dj-remaining': 'Done', 'dj-downloaded': '10.0 MB', 'dj-seg-note': 'complete',
        'dj-path': '/srv/down/b.iso', 'dj-type': 'HTTPS', 'dj-verify-note': 'checksum verified ✓', 'dj-primary': 'Open file',
        'dj-resume': 'Supported — pause is lossless'}},
    {name: 'paused, fraction rounded down',
      job: {url: 'ftp://h.test/c.zip', kind: 'ftp', status: 'paused', size: 1000, done: 999, dir: '/srv/down', filename: ''},
      want: {'dj-pct': '99%', 'dj-state': 'Paused', 'dj-speed': '—', 'dj-remaining': '—', 'dj-seg-note': 'idle',
        'dj-path': '/srv/down', 'dj-type': 'FTP', 'dj-primary': 'Resume', 'dj-error': null}},
    {name: 'failed',
      job: {url: 'https://h.test/d.zip', status: 'error', size: 100, done: 0, error: 'server answered 404 not found', checksum: 'md5:00'},
      want: {'dj-pct': '0%', 'dj-state': 'Failed', 'dj-downloaded': '0 B', 'dj-error-label': 'Error',
        'dj-error': 'server answered 404 not found', 'dj-primary': 'Retry', 'dj-verify-note': 'will verify'}},
    {name: 'waiting to retry',
      job: {url: 'https://h.test/e.apk', status: 'queued', size: 100, done: 20, retryAt: now + 60000, retries: 2, error: 'connection reset'},
      want: {'dj-state': 'Retrying', 'dj-error-label': 'Last error', 'dj-error': 'connection reset — automatic retry 2 of 5',
        'dj-resume': 'Checking…', 'dj-primary': 'Pause'}},
    {name: 'stream',
      job: {url: 'https://h.test/live/master.m3u8', kind: 'hls', status: 'downloading', size: -1, done: MB, partsDone: 3, partsTotal: 40},
      want: {'dj-seg-note': '3 / 40 segments', 'dj-type': 'Video stream (HLS)', 'dj-segmap': null, 'dj-conns': null}},
  ];
  const {page, errors} = await start({jobs: cases.map((c, i) => ({id: `j${i}`, ...c.job}))});
  for (const [i, c] of cases.entries()) {
    await focus(page, `j${i}`);
    const got = await texts(page, Object.keys(c.want));
    assert.deepEqual(got, c.want, c.name);
  }
  // The ring: hidden at 0, drawn as far as the fraction, failure colour for a failed job.
  await focus(page, 'j3');
  assert.match(await page.locator('#dj-ring').getAttribute('class'), /\bempty\b/);
  assert.match(await page.locator('#dj-ring').getAttribute('class'), /\berr\b/);
  await focus(page, 'j2');
  const offset = Number(await page.locator('#dj-ring').getAttribute('stroke-dashoffset'));
  assert.ok(Math.abs(offset - 2 * Math.PI * 52 * 0.001) < 0.01, String(offset));
  // Only paused, failed and queued jobs can change their address.
  assert.equal(await page.locator('#dj-edit').isEnabled(), true);
  await focus(page, 'j0');
  assert.equal(await page.locator('#dj-edit').isDisabled(), true);
  assert.equal(await page.locator('#dj-integrity').isHidden(), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test('stream jobs: at most 240 cells, lit in proportion, re-created only when their number changes', async () => {
  const cases = [
    {total: 1000, done: 500, status: 'downloading', cells: 240, lit: 120},
    {total: 1000, done: 996, status: 'done', cells: 240, lit: 240},
    {total: 100, done: 37, status: 'downloading', cells: 100, lit: 37},
    {total: 0, done: 0, status: 'downloading', cells: null},
  ];
  const {page, backend, errors} = await start({jobs: cases.map((c, i) =>
    ({id: `s${i}`, url: `https://h.test/${i}/index.m3u8`, kind: 'hls', size: -1, status: c.status, partsDone: c.done, partsTotal: c.total}))});
  const grid = () => page.evaluate(() => {
    const g = document.getElementById('dj-parts');
    return g.hidden ? null : {cells: g.children.length, lit: g.querySelectorAll('.part.on').length};
  });
  for (const [i, c] of cases.entries()) {
    await focus(page, `s${i}`);
    assert.deepEqual(await grid(), c.cells === null ? null : {cells: c.cells, lit: c.lit}, JSON.stringify(c));
  }
  await focus(page, 's0');
  await page.evaluate(() => { window.__firstCell = document.querySelector('#dj-parts .part'); });
  await backend.update('s0', {partsDone: 750});
  await page.waitForFunction(() => document.querySelectorAll('#dj-parts .part.on').length === 180);
  assert.equal(await page.evaluate(() => document.querySelector('#dj-parts .part') === window.__firstCell), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the segment map: done, known size without spans, and live spans with their position marks', async () => {
  const size = 1000 * MB;
  const {page} = await start({jobs: [
    {id: 'done', url: 'https://h.test/done.bin', status: 'done', size, done: size},
    {id: 'early', url: 'https://h.test/early.bin', status: 'verifying', size, done: size / 4},
    {id: 'live', url: 'https://h.test/live.bin', status: 'downloading', size, done: size / 2, conns: 2, speed: MB,
      segs: [{cur: size * 0.25, end: size / 2 - 1}, {cur: size * 0.75, end: size - 1}]},
  ]});
  // Class of the pixel at a fraction of the width: ok, faint, track, white or other.
  const at = (fractions) => page.evaluate((fs) => {
    const probe = document.createElement('canvas').getContext('2d', {willReadFrequently: true});
    const styles = getComputedStyle(document.documentElement);
    const colour = (css) => { probe.clearRect(0, 0, 1, 1); probe.fillStyle = css; probe.fillRect(0, 0, 1, 1); return [...probe.getImageData(0, 0, 1, 1).data]; };
    const named = Object.fromEntries(['ok', 'faint', 'track'].map((n) => [n, colour(styles.getPropertyValue(`--${n}`))]));
    const canvas = document.getElementById('dj-segmap');
    const data = canvas.getContext('2d').getImageData(0, canvas.height >> 1, canvas.width, 1).data;
    return fs.map((f) => {
      const x = Math.min(canvas.width - 1, Math.round(f * canvas.width));
      const px = [...data.slice(x * 4, x * 4 + 4)];
      const name = Object.keys(named).find((n) => named[n].every((v, i) => Math.abs(v - px[i]) <= 3));
      return name || (px.slice(0, 3).every((v) => v > 240) && px[3] === 255 ? 'white' : 'other');
    });
  }, fractions);
  await focus(page, 'done');
  assert.deepEqual(await at([0.01, 0.5, 0.99]), ['ok', 'ok', 'ok']);
  await focus(page, 'early');
  assert.deepEqual(await at([0.1, 0.3, 0.9]), ['faint', 'track', 'track']);
  await focus(page, 'live');
  const marks = await page.evaluate(() => {
    const canvas = document.getElementById('dj-segmap');
    const data = canvas.getContext('2d').getImageData(0, canvas.height >> 1, canvas.width, 1).data;
    const xs = [];
    for (let x = 0; x < canvas.width; x++) if (data[x * 4] > 240 && data[x * 4 + 1] > 240 && data[x * 4 + 2] > 240 && data[x * 4 + 3] === 255) xs.push(x / canvas.width);
    return xs;
  });
  // Two-pixel marks at a quarter and three quarters, nothing else white.
  assert.ok(marks.length >= 2 && marks.every((f) => Math.abs(f - 0.25) < 0.01 || Math.abs(f - 0.75) < 0.01), JSON.stringify(marks));
  assert.deepEqual(await at([0.1, 0.35, 0.6, 0.85]), ['other', 'track', 'other', 'track']);
  // Each connection's bar is the part of its range on disk: both are half way through theirs.
  assert.deepEqual(await page.locator('#dj-conns .conn-left').allTextContents(), ['50%', '50%']);
  await page.close();
});

test('connection bars show how far each range has come, its numbers on hover; the legend follows the map', async () => {
  const size = 800 * MB;
  const cases = [
    // spans (MiB; cur given, start inferred unless set), bars, first tooltip
    [[{cur: 70, end: 100}, {cur: 170, end: 200}], ['70%', '70%'],
      'Bytes 0–104,857,599: 70.0 MB of 100.0 MB on disk, 30.0 MB to go'],
    // Listed out of order, one connection finished before the second: its range counts into the next.
    [[{cur: 390, end: 400}, {cur: 10, end: 100}], ['96%', '10%'], null],
    // After a take-over the thief's range starts where the program says.
    [[{cur: 40, end: 50, start: 0}, {cur: 60, end: 100, start: 50}], ['80%', '20%'], null],
  ];
  const jobs = cases.map(([spans], i) => ({id: `c${i}`, url: `https://h.test/c${i}.bin`, status: 'downloading', size, done: size / 4,
    conns: spans.length, speed: MB, segs: spans.map((s) => ({cur: s.cur * MB, end: s.end * MB - 1, ...(s.start !== undefined ? {start: s.start * MB} : {})}))}));
  jobs.push({id: 'fin', url: 'https://h.test/fin.bin', status: 'done', size, done: size},
    {id: 'held', url: 'https://h.test/held.bin', status: 'paused', size, done: size / 2, segs: [{cur: 400 * MB, end: size - 1}]});
  const {page, errors} = await start({jobs});
  for (const [i, [, bars, title]] of cases.entries()) {
    await focus(page, `c${i}`);
    await page.waitForFunction((n) => document.querySelectorAll('#dj-conns .conn-row').length === n, bars.length);
    assert.deepEqual(await page.locator('#dj-conns .conn-left').allTextContents(), bars, `case ${i}`);
    const widths = await page.locator('#dj-conns .conn-bar i').evaluateAll((fs) => fs.map((f) => f.style.width));
    assert.deepEqual(widths.map((w) => `${Math.floor(parseFloat(w))}%`), bars, `case ${i} widths`);
    if (title) assert.equal(await page.locator('#dj-conns .conn-row').first().getAttribute('title'), title);
  }
  const legend = async (id) => {
    await focus(page, id);
    return page.evaluate(() => {
      const l = document.getElementById('dj-legend');
      const probe = document.createElement('i');
      document.body.append(probe);
      const colour = (v) => { probe.style.background = `var(${v})`; return getComputedStyle(probe).backgroundColor; };
      const disk = getComputedStyle(l.querySelector('.sw.disk'));
      const out = {shown: [...l.children].filter((c) => c.checkVisibility()).map((c) => c.textContent),
        disk: disk.backgroundImage !== 'none' ? 'accent' : disk.backgroundColor === colour('--ok') ? 'ok' : disk.backgroundColor === colour('--faint') ? 'faint' : disk.backgroundColor};
      probe.remove();
      return out;
    });
  };
  assert.deepEqual(await legend('c0'), {shown: ['On disk', 'Remaining', 'Active connection'], disk: 'accent'});
  assert.deepEqual(await legend('fin'), {shown: ['On disk'], disk: 'ok'});
  assert.deepEqual(await legend('held'), {shown: ['On disk', 'Remaining'], disk: 'faint'});
  assert.deepEqual(errors, []);
  await page.close();
});

// A page on the fake program whose stored drawer state is given ("throw": storage refuses access).
async function openWithStorage(stored) {
  const page = await browser.context.newPage();
  await page.addInitScript((s) => {
    window.__fakeSeed = {tick: 0};
    if (s === 'throw') Object.defineProperty(window, 'localStorage', {get() { throw new DOMException('denied', 'SecurityError'); }});
    else if (s === null) localStorage.removeItem('brisko.drawer');
    else if (s !== undefined) localStorage.setItem('brisko.drawer', s);
  }, stored);
  await page.addInitScript({path: path.join(here, 'page/fake_backend.js')});
  await page.goto(server.url);
  await page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Engine ready');
  return page;
}

test('the drawer is closed at load only when "0" is stored, and Ctrl+I is remembered', async () => {
  for (const [stored, want] of [['0', 'closed'], ['1', 'open'], [null, 'open'], ['throw', 'open']]) {
    const page = await openWithStorage(stored);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.drawer), want, `stored ${stored}`);
    assert.equal(await page.locator('#drawer-toggle').getAttribute('aria-pressed'), String(want === 'open'));
    await page.close();
  }
  const page = await openWithStorage('1');
  await page.keyboard.press('Control+i');
  assert.equal(await page.evaluate(() => localStorage.getItem('brisko.drawer')), '0');
  await page.close();
  const again = await openWithStorage(undefined); // the next start reads what was stored
  assert.equal(await again.evaluate(() => document.documentElement.dataset.drawer), 'closed');
  await again.keyboard.press('Control+i');
  await again.waitForFunction(() => !document.getElementById('drawer-empty').hidden);
  assert.equal(await again.locator('#drawer-empty').textContent(),
    'Select a download to see its connections, segment map and file details.');
  await again.close();
});

test('hashing failures give a toast and restore the button', async () => {
  const {page, backend} = await start({jobs: [{id: 'h', url: 'https://h.test/h.bin', status: 'done', size: 10, done: 10}]});
  await backend.fail('HashFile', "download isn't finished yet");
  await focus(page, 'h');
  await page.locator('#dj-compute').click();
  const t = page.locator('.toast.err', {hasText: "Couldn't hash the file"});
  await t.waitFor();
  assert.equal(await t.locator('.toast-body').textContent(), "download isn't finished yet");
  assert.equal(await page.locator('#dj-compute').textContent(), 'Compute');
  assert.equal(await page.locator('#dj-compute').isEnabled(), true);
  assert.equal(await page.locator('#dj-digest-box').isHidden(), true);
  await page.close();
});

test('the gauge: state tag, total speed, counts, queue ETA and lifetime totals', async () => {
  const {page, backend, errors} = await start({jobs: [
    {id: 'a', url: 'https://h.test/a', status: 'downloading', size: 100 * MB, done: 40 * MB, speed: 1.5 * MB},
    {id: 'b', url: 'https://h.test/b', status: 'downloading', size: 100 * MB, done: 90 * MB, speed: 0.5 * MB},
    {id: 'c', url: 'https://h.test/c', status: 'queued', size: 50 * MB, done: 0},
    {id: 'd', url: 'https://h.test/d', status: 'paused', size: 50 * MB, done: 0},
  ]});
  const gauge = () => texts(page, ['gauge-tag', 'gauge-num', 'gauge-unit', 'gauge-running', 'gauge-waiting', 'gauge-eta']);
  await page.waitForFunction(() => document.getElementById('gauge-running').textContent === '2');
  // 60 + 10 + 50 MB left at 2 MB/s.
  assert.deepEqual(await gauge(), {'gauge-tag': 'Live', 'gauge-num': '2.00', 'gauge-unit': 'MB/s', 'gauge-running': '2',
    'gauge-waiting': '1', 'gauge-eta': '1m 00s'});
  await page.waitForFunction(() => document.getElementById('gauge-life').textContent !== '');
  assert.equal(await page.locator('#gauge-life').textContent(), '12 files · 2.98 GB lifetime');

  await backend.update('a', {status: 'paused', speed: 0});
  await backend.update('b', {status: 'paused', speed: 0});
  await page.waitForFunction(() => document.getElementById('gauge-running').textContent === '0');
  assert.deepEqual(await gauge(), {'gauge-tag': 'Idle', 'gauge-num': '0', 'gauge-unit': 'B/s', 'gauge-running': '0',
    'gauge-waiting': '1', 'gauge-eta': '—'});
  // A schedule window that is closed now holds the waiting job.
  await page.evaluate(() => {
    const t = new Date(Date.now() + 2 * 3600e3);
    const hm = (d) => `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
    const s = {...window.__fake.settings, scheduleOn: true, scheduleStart: hm(t), scheduleEnd: hm(new Date(t.getTime() + 3600e3))};
    window.__fake.emit('settings:changed', s);
  });
  await page.waitForFunction(() => document.getElementById('chip-schedule-text').textContent.endsWith('waiting'));
  await backend.update('c', {size: 60 * MB}); // any change refreshes the counts
  await page.waitForFunction(() => document.getElementById('gauge-tag').textContent === 'Scheduled');

  // A completed job refreshes the lifetime line; a failed refresh leaves it as it was.
  await page.evaluate(() => {
    const call = window.__corvelTransport.call;
    window.__corvelTransport.call = (name, args) => (name === 'GetStats' ? Promise.resolve({files: 1234, bytes: 0}) : call(name, args));
  });
  await backend.update('c', {status: 'done', done: 60 * MB});
  await page.waitForFunction(() => document.getElementById('gauge-life').textContent === '1,234 files · 0 B lifetime');
  await page.evaluate(() => {
    const call = window.__corvelTransport.call;
    window.__corvelTransport.call = (name, args) => (name === 'GetStats' ? Promise.resolve({files: 0, bytes: 0}) : call(name, args));
  });
  await backend.update('d', {status: 'done', done: 50 * MB});
  await page.waitForFunction(() => document.getElementById('gauge-life').textContent === 'No completed downloads yet');
  await backend.fail('GetStats', 'broken');
  await backend.update('a', {status: 'done', done: 100 * MB});
  await page.waitForTimeout(200);
  assert.equal(await page.locator('#gauge-life').textContent(), 'No completed downloads yet');
  assert.deepEqual(errors, []);
  await page.close();
});

test('with nothing moving the chart is a flat line at the bottom', async () => {
  const {page} = await start({jobs: []});
  await page.waitForFunction(() => document.getElementById('gauge-line').getAttribute('d'), null, {timeout: 5000});
  const points = await page.evaluate(() => document.getElementById('gauge-line').getAttribute('d').split(/[ML]/).filter(Boolean)
    .map((p) => p.trim().split(/\s+/).map(Number)));
  assert.equal(points.length, 90);
  assert.deepEqual([points[0][0], points[89][0]], [0, 200]);
  assert.ok(points.every(([, y]) => y === 52), JSON.stringify(points.slice(0, 3)));
  await page.close();
});

test('the chips: scheduler window and speed limit', async () => {
  const {page, backend} = await start({jobs: [], settings: {speedLimitKB: 512}});
  const chips = () => texts(page, ['chip-schedule-text', 'chip-limit-text']);
  assert.deepEqual(await chips(), {'chip-schedule-text': 'Scheduler off', 'chip-limit-text': 'Limit 512.0 KB/s'});
  assert.match(await page.locator('#chip-limit').getAttribute('class'), /\bwarn\b/);
  const windows = await page.evaluate(() => {
    const hm = (ms) => { const d = new Date(Date.now() + ms); return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`; };
    return {open: [hm(-3600e3), hm(3600e3)], closed: [hm(3600e3), hm(7200e3)]};
  });
  for (const [which, [start, end]] of Object.entries(windows)) {
    await backend.emit('settings:changed', {...(await page.evaluate(() => window.__fake.settings)),
      scheduleOn: true, scheduleStart: start, scheduleEnd: end, speedLimitKB: 0});
    const word = which === 'open' ? 'open' : 'waiting';
    await page.waitForFunction((t) => document.getElementById('chip-schedule-text').textContent === t, `${start}–${end} · ${word}`);
    assert.equal(/\bwarn\b/.test(await page.locator('#chip-schedule').getAttribute('class')), which === 'closed');
    assert.equal(await page.locator('#chip-limit-text').textContent(), 'Unlimited');
  }
  await page.close();
});

test('a failed job: the whole text, one suggested action, and its button does it', async () => {
  const cases = [
    // errorKind, button, the program's method it calls (null: the change-address dialog opens)
    ['not-found', 'Change address', null],
    ['forbidden', 'Change address', null],
    ['unreachable', 'Retry', 'Resume'],
    ['changed', 'Restart', 'Restart'],
    ['disk-full', 'Retry', 'Resume'],
    ['checksum', 'Restart', 'Restart'],
    ['server', 'Retry', 'Resume'],
    ['', 'Retry', 'Resume'],
  ];
  const long = "couldn't connect: failed to connect to 127.0.0.1 port 44005 after 0 ms: Couldn't connect to server (connection refused)";
  const jobs = cases.map(([errorKind], i) => ({id: `e${i}`, filename: `e${i}.iso`, status: 'error', error: long, errorKind, size: 10 * MB, done: MB}));
  const {page, backend, errors} = await start({jobs});
  for (const [i, [kind, button, method]] of cases.entries()) {
    await focus(page, `e${i}`);
    await page.waitForFunction((n) => document.getElementById('dj-name').textContent === n, `e${i}.iso`);
    const shown = await texts(page, ['dj-error', 'dj-advice', 'dj-advice-act']);
    assert.equal(shown['dj-error'], long, kind);
    assert.ok(shown['dj-advice'].length > 20, `${kind}: no advice`);
    assert.equal(shown['dj-advice-act'], button, kind);
    const before = method ? (await backend.callsOf(method)).length : 0;
    await page.locator('#dj-advice-act').click();
    if (method) {
      await page.waitForFunction(([m, n]) => window.__fake.callsOf(m).length === n, [method, before + 1]);
      assert.deepEqual((await backend.callsOf(method)).at(-1), [`e${i}`], kind);
    } else {
      await page.waitForFunction(() => document.getElementById('address-dialog').open);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('address-dialog').open);
    }
    await backend.update(`e${i}`, {status: 'error'}); // a retry or restart made it queued: failed again
  }
  // Nothing to do for a job that has not failed.
  await backend.update('e0', {status: 'paused', error: ''});
  await focus(page, 'e0');
  assert.equal(await page.locator('#dj-advice-row').isVisible(), false);
  assert.deepEqual(errors, []);
  await page.close();
});
