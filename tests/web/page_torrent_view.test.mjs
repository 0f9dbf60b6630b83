// Torrents in the list and the drawer while they run and seed, on the in-memory program: the
// torrent calls (TorrentStats, TorrentDetails, SetTorrentFiles, StopSeeding) are answered by a
// stand-in laid over its transport, so a live swarm's figures can be set exactly. Checked: a row's
// speeds, peers and seeds (kept across job events, which carry none), "Seeding" and Stop seeding,
// the drawer's files (changeable while live), peers, trackers, pieces, uploaded bytes and ratio,
// and the fit of it all at 940 pixels in both themes.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';
import {artifactsDir, openPage} from './page/page_harness.mjs';
import {overflowReport} from './page/layout_probe.mjs';
import {browser, server, usePages} from './page/use_pages.mjs';

usePages();
const KB = 1024;
const MB = 1024 * KB;
const HASH = 'aa11bb22cc33dd44ee55ff6600778899aabbccdd';

// Laid over the in-memory program's transport: the torrent calls answered from window.__torrent.
function torrentStandIn() {
  const transport = window.__corvelTransport;
  const call = transport.call.bind(transport);
  const T = window.__torrent = {stats: {}, details: {}, calls: []};
  const copy = (v) => JSON.parse(JSON.stringify(v ?? null));
  const methods = {
    TorrentStats: () => T.stats,
    TorrentDetails: (id) => { if (!T.details[id]) throw new Error(`${id} is not a torrent`); return T.details[id]; },
    StopSeeding: (id) => {
      if (!T.stats[id]?.seeding) throw new Error('this download is not seeding');
      delete T.stats[id];
      if (T.details[id]) T.details[id] = {...T.details[id], live: false, seeding: false, peerList: []};
      return null;
    },
    SetTorrentFiles: (id, skip) => {
      for (const f of T.details[id].files) f.selected = !skip.includes(f.index);
      return null;
    },
  };
  transport.call = (name, args) => {
    if (!(name in methods)) return call(name, args);
    T.calls.push([name, copy(args)]);
    return new Promise((resolve, reject) => setTimeout(() => {
      try { resolve(copy(methods[name](...args))); } catch (err) { reject(new Error(err.message)); }
    }, 1));
  };
}

const live = {
  live: true, infoHash: HASH, name: 'Night Sky', multiFile: true, pieceLength: 256 * KB, pieces: 40,
  bitfield: 'ffff0f0000', downSpeed: 2 * MB, upSpeed: 512 * KB, peers: 3, seeds: 1, seeding: false, uploaded: 5 * MB,
  files: [
    {index: 0, path: 'Night Sky/raw/frames.tar', size: 8 * MB, done: 4 * MB, selected: true},
    {index: 1, path: 'Night Sky/notes.txt', size: 4 * KB, done: 0, selected: false},
    {index: 2, path: 'Night Sky/stacked.tif', size: 2 * MB, done: 2 * MB, selected: true},
  ],
  trackers: ['http://127.0.0.1:9/announce', 'udp://127.0.0.1:9/announce', 'http://127.0.0.1:10/announce', 'http://127.0.0.1:11/announce'],
  // How each one's announces went, as the session tells it.
  trackerStates: [
    {url: 'http://127.0.0.1:9/announce', state: 'working', message: '', nextAnnounce: Date.now() + 30 * 60 * 1000},
    {url: 'udp://127.0.0.1:9/announce', state: 'error', message: 'Connection refused', nextAnnounce: Date.now() + 90 * 1000},
    {url: 'http://127.0.0.1:10/announce', state: 'updating', message: '', nextAnnounce: 0},
    {url: 'http://127.0.0.1:11/announce', state: 'not contacted yet', message: '', nextAnnounce: 0},
  ],
  peerList: [
    {ip: '127.0.0.2', port: 6881, client: 'Transmission 4.0', downSpeed: 1536 * KB, upSpeed: 256 * KB, progress: 1, seed: true},
    {ip: '::1', port: 51413, client: '', downSpeed: 512 * KB, upSpeed: 0, progress: 0.5, seed: false},
  ],
};
const rowFigures = (d) => ({downSpeed: d.downSpeed, upSpeed: d.upSpeed, peers: d.peers, seeds: d.seeds, seeding: d.seeding, uploaded: d.uploaded});
const seeding = {...live, name: 'Old Maps', bitfield: 'ffffffffff', downSpeed: 0, upSpeed: 64 * KB, peers: 2, seeds: 0,
  seeding: true, uploaded: 30 * MB, peerList: [], files: [{index: 0, path: 'Old Maps.zip', size: 10 * MB, done: 10 * MB, selected: true}]};

async function start({width = 1320, height = 860, importText = ''} = {}) {
  const seed = {tick: 0, importText, jobs: [
    {id: 'bt1', url: `magnet:?xt=urn:btih:${HASH}&dn=Night+Sky`, kind: 'torrent', filename: 'Night Sky', status: 'downloading',
      size: 10 * MB, done: 6 * MB, speed: 2 * MB},
    {id: 'bt2', url: '/home/user/Old Maps.torrent', kind: 'torrent', filename: 'Old Maps.zip', status: 'done', size: 10 * MB,
      done: 10 * MB, finishedAt: Date.now(), torrent: rowFigures(seeding)}, // as ListJobs sends a torrent in the session
    {id: 'web', url: 'https://files.example.test/plain.iso', filename: 'plain.iso', status: 'downloading', size: 10 * MB, done: MB, speed: MB},
  ]};
  const opened = await openPage(browser, server, {drawer: true, width, height, seed});
  const {page} = opened;
  await page.addInitScript(torrentStandIn);
  await page.addInitScript(([a, b, fa, fb]) => {
    window.__torrentSeed = {stats: {bt1: fa, bt2: fb}, details: {bt1: a, bt2: b}};
  }, [live, seeding, rowFigures(live), rowFigures(seeding)]);
  await page.addInitScript(() => Object.assign(window.__torrent, window.__torrentSeed));
  await page.reload();
  await page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Engine ready');
  return opened;
}
const row = (page, id) => page.locator(`#list .row[data-id="${id}"]`);
const note = (page, id) => row(page, id).locator('.note').textContent();
const torrentCalls = (page, name) => page.evaluate((n) => window.__torrent.calls.filter(([m]) => m === n).map(([, a]) => a), name);
async function focus(page, id) {
  await row(page, id).click();
  await page.waitForFunction(() => !document.getElementById('drawer-job').hidden);
}
async function shoot(page, name) {
  const file = path.join(await artifactsDir(), `page-torrent-view-${name}.png`);
  await page.screenshot({path: file});
  console.log(`screenshot: ${file}`);
}

test('a torrent row shows its speeds, peers and seeds, keeps them across job events, and a seeding one says so', async () => {
  const {page, errors} = await start();
  await page.waitForFunction(() => /peers/.test(document.querySelector('#list .row[data-id="bt1"] .note').textContent));
  await page.waitForFunction(() => /seeding/.test(document.querySelector('#list .row[data-id="bt2"] .note').textContent));
  const cases = [
    {id: 'bt1', note: '· 3 peers · 1 seed · ↑ 512.0 KB/s', speed: '2.00 MB/s', pill: 'Downloading', tag: 'BT'},
    {id: 'bt2', note: '· seeding · 2 peers', speed: '64.0 KB/s', pill: 'Seeding', tag: 'BT'},
    {id: 'web', note: '· 1.00 MB of 10.0 MB', speed: '1.00 MB/s', pill: 'Downloading', tag: ''},
  ];
  for (const c of cases) {
    assert.equal(await note(page, c.id), c.note, c.id);
    assert.equal(await row(page, c.id).locator('.pill-text').textContent(), c.pill, c.id);
    assert.equal(await row(page, c.id).locator('.tag').textContent(), c.tag, c.id);
    assert.equal(await row(page, c.id).locator('.c-speed').textContent(), c.speed, c.id);
  }
  // An event of the queue carries no figures: the row keeps the last ones.
  await page.evaluate(() => window.__fake.update('bt1', {done: 7 * 1024 * 1024}));
  await page.waitForFunction(() => document.querySelector('#list .row[data-id="bt1"] .pct').textContent === '70.0%');
  assert.equal(await note(page, 'bt1'), cases[0].note);
  // New figures from the program replace them.
  await page.evaluate(() => { window.__torrent.stats.bt1 = {...window.__torrent.stats.bt1, peers: 1, seeds: 0, upSpeed: 0}; });
  await page.waitForFunction(() => /1 peer · 0 seeds/.test(document.querySelector('#list .row[data-id="bt1"] .note').textContent));
  assert.equal(await note(page, 'bt1'), '· 1 peer · 0 seeds · ↑ —');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the drawer of a seeding torrent: uploaded bytes, ratio, and Stop seeding ends it', async () => {
  const {page, errors} = await start();
  await page.waitForFunction(() => /seeding/.test(document.querySelector('#list .row[data-id="bt2"] .note').textContent));
  await focus(page, 'bt2');
  await page.waitForFunction(() => document.getElementById('dj-uploaded').textContent === '30.0 MB');
  assert.equal(await page.locator('#dj-ratio').textContent(), '3.00');
  assert.equal(await page.locator('#dj-seed-row').isVisible(), true);
  assert.equal(await page.locator('#dj-state').textContent(), 'Seeding');
  assert.equal(await page.locator('#dj-speed').textContent(), '↑ 64.0 KB/s');
  await shoot(page, 'seeding');
  await page.locator('#dj-stop-seeding').click();
  await page.waitForFunction(() => document.getElementById('dj-seed-row').hidden);
  assert.deepEqual(await torrentCalls(page, 'StopSeeding'), [['bt2']]);
  assert.equal(await row(page, 'bt2').locator('.pill-text').textContent(), 'Completed');
  assert.equal(await row(page, 'bt2').locator('.note').isHidden(), true, 'no figures once it stopped');
  assert.equal(await page.locator('#dj-state').textContent(), 'Completed');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the drawer of a running torrent: pieces, files changeable, peers and trackers', async () => {
  const {page, errors} = await start();
  await focus(page, 'bt1');
  await page.waitForFunction(() => document.querySelectorAll('#dj-files .tfile').length === 3);
  assert.equal(await page.locator('#dj-segments').isHidden(), true);
  assert.equal(await page.locator('#dj-pieces-note').textContent(), '40 pieces of 256.0 KB');
  assert.equal(await page.locator('#dj-hash').textContent(), HASH);
  assert.equal(await page.locator('#dj-uploaded').textContent(), '5.00 MB');
  assert.equal(await page.locator('#dj-ratio').textContent(), '0.83', '5 MB up over 6 MB down');
  assert.equal(await page.locator('#dj-files-msg').isHidden(), true);
  assert.equal(await page.locator('#dj-options').isHidden(), true, 'no connections, mirrors or headers for a torrent');
  const files = await page.locator('#dj-files .tfile').evaluateAll((rows) => rows.map((r) => [
    r.querySelector('.tfile-path').textContent, r.querySelector('.tfile-size').textContent,
    r.querySelector('input').checked, r.querySelector('input').disabled]));
  assert.deepEqual(files, [
    ['Night Sky/raw/frames.tar', '8.00 MB · 50%', true, false],
    ['Night Sky/notes.txt', '4.00 KB', false, false],
    ['Night Sky/stacked.tif', '2.00 MB · 100%', true, false],
  ]);
  const peers = await page.locator('#dj-peers .dj-peer').evaluateAll((rows) => rows.map((r) => r.innerText.split('\n')));
  assert.deepEqual(peers, [
    ['127.0.0.2:6881', 'seed', 'Transmission 4.0', '↓ 1.50 MB/s · ↑ 256.0 KB/s'],
    ['[::1]:51413', '50%', 'unknown client', '↓ 512.0 KB/s · ↑ —'],
  ]);
  assert.deepEqual(await page.locator('#dj-trackers .dj-tracker-url').allTextContents(), live.trackers);
  const states = await page.locator('#dj-trackers .dj-tracker-state').allTextContents();
  assert.equal(states.length, 4);
  assert.match(states[0], /^Working · next announce in (29|30)m \d\ds$/);
  assert.match(states[1], /^Error: Connection refused · next announce in 1m \d\ds$/);
  assert.deepEqual(states.slice(2), ['Updating…', 'Not contacted yet']);
  // The pieces map: the first 16 of 40 pieces had, then 4 of the next 8; the rest not.
  const lit = await page.locator('#dj-pieces').evaluate((c) => {
    const ctx = c.getContext('2d');
    const at = (f) => [...ctx.getImageData(Math.floor(c.width * f), 10, 1, 1).data].join(',');
    return {first: at(0.1), last: at(0.95), track: at(0.99)};
  });
  assert.notEqual(lit.first, lit.last, 'had and missing pieces differ');
  assert.equal(lit.last, lit.track);

  // A file's choice goes to the program with every unchecked file; none left checked is refused.
  const cases = [
    {click: 1, want: []},
    {click: 0, want: [0]},
  ];
  for (const c of cases) {
    await page.locator('#dj-files input').nth(c.click).click();
    await page.waitForFunction((n) => window.__torrent.calls.filter(([m]) => m === 'SetTorrentFiles').length === n, cases.indexOf(c) + 1);
    assert.deepEqual((await torrentCalls(page, 'SetTorrentFiles')).at(-1), ['bt1', c.want]);
  }
  await page.waitForFunction(() => document.getElementById('dj-files-note').textContent.startsWith('2 of 3'));
  await page.locator('#dj-files input').nth(1).click();
  await page.waitForFunction(() => document.querySelectorAll('#dj-files input:checked').length === 1);
  await page.locator('#dj-files input').nth(2).click(); // the last one checked
  await page.waitForFunction(() => /Keep at least one file/.test(document.getElementById('toasts').textContent));
  assert.equal(await page.locator('#dj-files input').nth(2).isChecked(), true);
  assert.equal((await torrentCalls(page, 'SetTorrentFiles')).length, 3);
  assert.deepEqual(errors, []);
  await page.close();
});

test('at 940 pixels, dark and light, the torrent drawer and rows fit', async () => {
  const {page, errors} = await start({width: 940, height: 760});
  await focus(page, 'bt1');
  await page.waitForFunction(() => document.querySelectorAll('#dj-peers .dj-peer').length === 2);
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await page.waitForTimeout(50); // one frame for the theme's colours
    assert.deepEqual(await page.evaluate(overflowReport), [], theme);
    await shoot(page, `940-${theme}`);
    await page.locator('#drawer-body').evaluate((e) => { e.scrollTop = e.scrollHeight; });
    await shoot(page, `940-${theme}-end`);
    await page.locator('#drawer-body').evaluate((e) => { e.scrollTop = 0; });
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('a .torrent chosen in Import is not read as a link list (its trackers would be the links)', async () => {
  const importText = 'd8:announce30:http://127.0.0.1:9/announce4:infod6:lengthi5e4:name1:xee';
  const {page, errors} = await start({importText});
  await page.locator('#new-download').click();
  await page.waitForFunction(() => document.getElementById('add-dialog').open);
  await page.locator('#add-import').click();
  await page.waitForFunction(() => /That is a torrent file/.test(document.getElementById('toasts').textContent));
  assert.equal(await page.locator('#add-links').inputValue(), '', 'no tracker address taken as a download');
  assert.deepEqual(errors, []);
  await page.close();
});
