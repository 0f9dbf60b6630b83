// Conformance of Corvel's remote control with aria2's JSON-RPC: one client (the aria2 npm
// library, over WebSocket, and over HTTP POST for one case) runs the same calls against the real
// `aria2c --enable-rpc` and against Corvel (no display, RPC enabled in a temporary HOME), and the
// answers' shapes and states are compared: keys present, status words, numbers as strings, error
// codes, HTTP statuses. Downloads come from a small HTTP server on loopback; torrents are made
// here, and one of them is downloaded from a private swarm on 127.0.0.1 (a tracker of the test and
// an aria2c seeder, see torrent_swarm.mjs): every aria2c runs bound to 127.0.0.1 without DHT, local
// discovery or peer exchange, Corvel with --bt-listen=127.0.0.1:0 (no DHT, local discovery, UPnP
// or NAT-PMP). Where the two differ on purpose, it is listed in DIFFERENCES below, and nowhere else.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {createHash} from 'node:crypto';
import {mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {createRequire} from 'node:module';
import {aria2SwarmOptions, bencode, freePort, helloPeer, randomTorrent, socketsBeyondLoopback, startSeeder,
  startTracker} from './torrent_swarm.mjs';

const require = createRequire(import.meta.url);
const Aria2 = require('aria2');

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const CORVEL = process.env.CORVEL_EXE ?? path.join(root, 'build/src/corvel');
const SECRET = 'conformance-secret';

// Every intentional difference between Corvel's answers and aria2's, in one place.
const DIFFERENCES = {
  // A torrent that cannot be read: both fail with code 1, each with its own message.
  torrentParseMessage: /the torrent file cannot be read/,
  // A magnet link: aria2 fetches its metadata as a download of its own, followed ("followedBy",
  // "following") by the torrent's download under a new gid; Corvel's one download does both
  // under one gid, so neither key appears.
  magnetIsOneDownload: true,
  // A torrent that seeds: aria2 says "active" until seeding ends, Corvel "complete" (with
  // "seeder" "true") from the moment its files are, as its queue counts it done.
  seedingIsComplete: true,
  // select-file: aria2 takes a file number the torrent does not have (and downloads none of its
  // files); Corvel refuses it. With a magnet link in addUri aria2 keeps the choice for later,
  // Corvel refuses it; in changeOption Corvel takes it while the torrent runs (aria2 restarts it).
  selectFileInRange: true,
  selectFileWithMagnetRefused: /select-file cannot be given with a magnet link/,
  // A torrent that has stopped: aria2 leaves "seeder" out, Corvel keeps it ("true" once its files
  // are complete, as aria2 says of a running torrent that has every piece).
  seederKeptWhenStopped: true,
  // getPeers' "port" of a peer that connected to us: aria2 "0" (where it listens is not known),
  // Corvel the port its connection comes from.
  incomingPeerPort: true,
  // addTorrent's URIs: aria2 uses them as web seeds, Corvel downloads from peers only.
  webSeedsIgnored: true,
  // aria2 answers every option it has; Corvel those that mean something here (a subset of
  // aria2's names, with aria2's string values).
  optionsAreASubset: true,
  // Corvel always resumes an interrupted download: "continue" is "true" whatever was asked.
  alwaysContinues: true,
  // "out" with folders: Corvel keeps the folders with "dir" and "out" is the file's name, where
  // aria2 keeps "out" as it was given. The file lands in the same place.
  outFoldersGoToDir: true,
  // A waiting or paused download that is removed: aria2 forgets it, Corvel keeps its result
  // (status "removed") in the stopped list like that of a running one.
  keepsRemovedWaitingResults: true,
  // getOption's "max-connection-per-server": aria2 shows the value last given (or its global
  // one), Corvel what gives the download's connection count per server; equal when given alike.
  perServerShowsTheCount: true,
  // header, user-agent and referer of a running download: aria2 restarts it with them, Corvel
  // refuses and says to pause it first.
  headersOnlyWhilePaused: /change only while the download is paused/,
  // getUris of a download that has not started: aria2 marks every URI "waiting", Corvel the
  // link "used" and its mirrors "waiting".
  linkIsUsedFromTheStart: true,
  // A download's own limit on loopback: aria2 ran a quarter over it through a whole download
  // here; only Corvel's rates are held to the limit.
  looserLimit: ['aria2'],
  // header lines in getOption: aria2 in the order given, Corvel in name order.
  headerLinesInNameOrder: true,
  // Without a secret (not run here: aria2 has no such rule) Corvel refuses web pages, answers a
  // GET only with what it reads, and puts downloads only inside its download folder.
};

const until = async (what, check, ms = 60000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};

// Files to download: /small.bin at once, /slow.bin trickled (so it stays active),
// /wire-NAME.bin?mib=N (N MiB, 1 GiB without it) as fast as it is read, with what the wire saw
// kept per NAME, anything else 404.
function startSite() {
  const small = Buffer.alloc(300 * 1024, 7);
  const slowSize = 64 * 1024 * 1024;
  // name → {open: responses sending now, most: the most at once, firstAt: when the first request
  // came, lastClose: when the last response ended (ms)}
  const wire = {};
  const server = http.createServer((req, res) => {
    const address = new URL(req.url, 'http://x'), name = address.pathname;
    const wireName = /^\/wire-(\w+)\.bin$/.exec(name)?.[1];
    const wireSize = Number(address.searchParams.get('mib') ?? 1024) * 1024 * 1024;
    const size = name === '/small.bin' ? small.length : name === '/slow.bin' ? slowSize : wireName ? wireSize : -1;
    if (size < 0) return res.writeHead(404).end('not found');
    let start = 0, end = size - 1;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
    const headers = {'Accept-Ranges': 'bytes', 'Content-Type': 'application/octet-stream'};
    if (range) {
      start = Number(range[1]);
      if (range[2]) end = Math.min(Number(range[2]), size - 1);
      headers['Content-Range'] = `bytes ${start}-${end}/${size}`;
    }
    headers['Content-Length'] = String(end - start + 1);
    res.writeHead(range ? 206 : 200, headers);
    if (req.method === 'HEAD') return res.end();
    if (name === '/small.bin') return res.end(small.subarray(start, end + 1));
    if (wireName) {
      const w = (wire[wireName] ??= {open: 0, most: 0, firstAt: performance.now()});
      const chunk = Buffer.alloc(64 * 1024, 3);
      let at = start, closed = false;
      w.most = Math.max(w.most, ++w.open);
      res.on('close', () => { closed = true; w.open--; w.lastClose = performance.now(); });
      const send = () => {
        while (!closed && at <= end) {
          const n = Math.min(chunk.length, end - at + 1);
          at += n;
          if (!res.write(n === chunk.length ? chunk : chunk.subarray(0, n))) return void res.once('drain', send);
        }
        if (!closed) res.end();
      };
      return send();
    }
    // 8 KiB every 100 ms until the client goes away.
    let at = start;
    const timer = setInterval(() => {
      if (at > end) return clearInterval(timer), res.end();
      const n = Math.min(8192, end - at + 1);
      res.write(Buffer.alloc(n, 1));
      at += n;
    }, 100);
    res.on('close', () => clearInterval(timer));
  });
  server.keepAliveTimeout = 1000;
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    origin: `http://127.0.0.1:${server.address().port}`,
    wire: (name) => wire[name] ?? {open: 0, most: 0},
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  })));
}

// A child process that is ready once its standard error shows `ready`.
function startProcess(name, command, args, options, ready) {
  const child = spawn(command, args, {...options, stdio: ['ignore', 'ignore', 'pipe']});
  let stderr = '';
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({code, signal})));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start: ${stderr}`)), 60000);
    const check = () => {
      if (!ready(stderr)) return;
      clearTimeout(timer);
      resolve({pid: child.pid, exited, stderr: () => stderr, stop: () => (child.kill('SIGTERM'), exited)});
    };
    child.stderr.on('data', (d) => { stderr += d; check(); });
    exited.then((e) => { clearTimeout(timer); reject(new Error(`${name} exited early (${JSON.stringify(e)}): ${stderr}`)); });
    check();
  });
}

// aria2c answers once its port is open.
async function startAria2(dir, port) {
  const btPort = await freePort();
  const proc = await startProcess('aria2c', 'aria2c',
    ['--enable-rpc', `--rpc-listen-port=${port}`, `--rpc-secret=${SECRET}`, `--dir=${dir}`, '--no-conf',
      '--console-log-level=warn', '--summary-interval=0', '--rpc-listen-all=false',
      '--max-connection-per-server=1', '--auto-file-renaming=false', '--rpc-save-upload-metadata=false',
      ...aria2SwarmOptions(btPort)], {}, () => true);
  await until('aria2c to listen', () => new Promise((r) => {
    const s = net.connect(port, '127.0.0.1', () => (s.destroy(), r(true))).on('error', () => r(false));
  }));
  return {...proc, btPort};
}

async function startCorvel(work, port) {
  const home = path.join(work, 'home');
  const state = path.join(home, '.config', 'Brisko');
  const downloads = path.join(work, 'corvel-downloads');
  mkdirSync(state, {recursive: true});
  mkdirSync(downloads);
  mkdirSync(path.join(home, 'run'), {mode: 0o700});
  // A plain secret written by hand: Corvel hashes it when it loads the file.
  writeFileSync(path.join(state, 'settings.json'),
    JSON.stringify({downloadDir: downloads, rpcEnabled: true, rpcPort: port, rpcSecret: SECRET, dht: false}));
  const env = {
    ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'), XDG_RUNTIME_DIR: path.join(home, 'run'),
    DISPLAY: '', WAYLAND_DISPLAY: '',
  };
  return startProcess('corvel', CORVEL, ['--bt-listen=127.0.0.1:0'], {env},
    (err) => err.includes('remote control listening on'));
}

// A folder torrent "pack" of three files (a.txt 20,000 bytes, sub/b.bin 5,000, c.dat 100) in
// pieces of 16 KiB, with two trackers, a comment and a creation date; and its info-hash.
function packTorrent() {
  const files = [[['a.txt'], 20000], [['sub', 'b.bin'], 5000], [['c.dat'], 100]];
  const data = Buffer.concat(files.map(([, n], i) => Buffer.alloc(n, i + 1)));
  const pieceLength = 16384, hashes = [];
  for (let at = 0; at < data.length; at += pieceLength) {
    hashes.push(createHash('sha1').update(data.subarray(at, at + pieceLength)).digest());
  }
  const info = {name: 'pack', 'piece length': pieceLength, pieces: Buffer.concat(hashes),
    files: files.map(([p, length]) => ({path: p, length}))};
  const torrent = bencode({'announce': 'http://127.0.0.1:9/announce', 'comment': 'made here',
    'announce-list': [['http://127.0.0.1:9/announce'], ['http://127.0.0.1:10/a']], 'creation date': 1700000000, info});
  return {torrent, infoHash: createHash('sha1').update(bencode(info)).digest('hex')};
}

// The shape of an answer: the sorted keys of objects, the shape of the first element of lists,
// and the JSON type of everything else.
function shape(v, without = []) {
  if (Array.isArray(v)) return v.length ? [shape(v[0], without)] : [];
  if (v && typeof v === 'object') {
    return Object.fromEntries(Object.keys(v).filter((k) => !without.includes(k)).sort().map((k) => [k, shape(v[k], without)]));
  }
  return typeof v;
}

async function failure(promise) {
  try {
    await promise;
  } catch (e) {
    return {code: e.code, message: e.message};
  }
  assert.fail('the call succeeded');
}

describe('aria2 JSON-RPC conformance: aria2c and Corvel answer alike', () => {
  let work, site;
  const peers = {};  // name → {proc, client, dir, notes: [[event, gid]]}

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), 'corvel-rpc-'));
    site = await startSite();
    const aria2Dir = path.join(work, 'aria2-downloads');
    mkdirSync(aria2Dir);
    for (const [name, start] of [['aria2', (p) => startAria2(aria2Dir, p)], ['corvel', (p) => startCorvel(work, p)]]) {
      const port = await freePort();
      const proc = await start(port);
      const client = new Aria2({host: '127.0.0.1', port, secret: SECRET});
      const notes = [];
      for (const event of ['onDownloadStart', 'onDownloadPause', 'onDownloadStop', 'onDownloadComplete', 'onDownloadError',
        'onBtDownloadComplete']) {
        client.on(event, ([{gid}]) => notes.push([event, gid]));
      }
      peers[name] = {proc, client, port, notes};  // stopped by after() from here on
      await client.open();
    }
  });

  after(async () => {
    for (const p of Object.values(peers)) {
      await p.client.close().catch(() => {});
      await p.proc.stop();
    }
    await site?.close();
    if (work) rmSync(work, {recursive: true, force: true});
  });

  // Runs fn(peer, name) on both and returns {aria2, corvel}.
  const both = async (fn) => ({aria2: await fn(peers.aria2, 'aria2'), corvel: await fn(peers.corvel, 'corvel')});
  const noted = (p, event, gid) => until(`${event} for ${gid}`, () => p.notes.some(([e, g]) => e === event && g === gid), 60000);
  const statusOf = (p, gid) => p.client.call('tellStatus', gid, ['status']).then((s) => s.status);

  test('getVersion, listMethods and listNotifications', async () => {
    const r = await both((p) => p.client.call('getVersion'));
    assert.deepEqual(shape(r.corvel), shape(r.aria2));
    const n = await both((p) => p.client.listNotifications());
    assert.deepEqual(n.corvel, n.aria2);
    const m = await both((p) => p.client.listMethods());
    for (const method of m.corvel) assert.ok(m.aria2.includes(method), `${method} is one of aria2's`);
  });

  test('add paused, list waiting, unpause to completion, with notifications', async () => {
    const url = `${site.origin}/small.bin`;
    const gid = await both((p, name) => p.client.call('addUri', [url], {pause: 'true', out: `small-${name}.bin`}));
    for (const g of Object.values(gid)) assert.match(g, /^[0-9a-f]{16}$/);

    const waiting = await both((p) => p.client.call('tellWaiting', 0, 10));
    assert.deepEqual(shape(waiting.corvel), shape(waiting.aria2));
    const status = await both((p, name) => p.client.call('tellStatus', gid[name]));
    assert.deepEqual(shape(status.corvel), shape(status.aria2));
    for (const s of Object.values(status)) {
      assert.equal(s.status, 'paused');
      for (const k of ['totalLength', 'completedLength', 'downloadSpeed', 'connections']) assert.equal(typeof s[k], 'string');
    }

    await both((p, name) => p.client.call('unpause', gid[name]));
    await both((p, name) => noted(p, 'onDownloadComplete', gid[name]));
    const done = await both((p, name) => p.client.call('tellStatus', gid[name]));
    assert.deepEqual(shape(done.corvel), shape(done.aria2));
    assert.equal(done.corvel.bitfield, done.aria2.bitfield);  // every piece of the same file
    for (const [name, s] of Object.entries(done)) {
      assert.equal(s.status, 'complete', name);
      assert.equal(s.errorCode, '0', name);
      assert.equal(s.completedLength, String(300 * 1024), name);
      assert.ok(s.files[0].path.endsWith(`small-${name}.bin`), `${name}: ${s.files[0].path}`);
    }
    const stopped = await both((p, name) => p.client.call('tellStopped', 0, 100, ['gid', 'status']));
    for (const [name, list] of Object.entries(stopped)) {
      assert.deepEqual(list.find((s) => s.gid === gid[name]), {gid: gid[name], status: 'complete'});
    }
    await both((p, name) => p.client.call('removeDownloadResult', gid[name]));
  });

  test('pause, unpause and remove a running download, with notifications', async () => {
    const url = `${site.origin}/slow.bin`;
    const gid = await both((p) => p.client.call('addUri', [url]));
    await both((p, name) => noted(p, 'onDownloadStart', gid[name]));
    await both((p, name) => until(`${name} active`, async () => (await statusOf(p, gid[name])) === 'active'));
    const active = await both((p) => p.client.call('tellActive', ['gid', 'status', 'connections']));
    assert.deepEqual(shape(active.corvel), shape(active.aria2));

    await both((p, name) => p.client.call('pause', gid[name]));
    await both((p, name) => noted(p, 'onDownloadPause', gid[name]));
    await both((p, name) => until(`${name} paused`, async () => (await statusOf(p, gid[name])) === 'paused'));
    await both((p, name) => p.client.call('unpause', gid[name]));
    await both((p, name) => until(`${name} active again`, async () => (await statusOf(p, gid[name])) === 'active'));

    await both((p, name) => p.client.call('remove', gid[name]));
    await both((p, name) => noted(p, 'onDownloadStop', gid[name]));
    const removed = await both((p, name) => until(`${name} removed`, async () => {
      const s = await p.client.call('tellStatus', gid[name], ['status', 'errorCode']);
      return s.status === 'removed' && s;
    }));
    assert.deepEqual(shape(removed.corvel), shape(removed.aria2));
    assert.equal(removed.corvel.errorCode, removed.aria2.errorCode);
    await both((p) => p.client.call('purgeDownloadResult'));
    const gone = await both((p, name) => failure(p.client.call('tellStatus', gid[name])));
    for (const [name, e] of Object.entries(gone)) assert.deepEqual(e, {code: 1, message: `GID ${gid[name]} is not found`});
  });

  test('a missing file ends in error', async () => {
    const gid = await both((p) => p.client.call('addUri', [`${site.origin}/missing.bin`]));
    await both((p, name) => noted(p, 'onDownloadError', gid[name]));
    const s = await both((p, name) => p.client.call('tellStatus', gid[name], ['status', 'errorCode', 'errorMessage']));
    assert.deepEqual(shape(s.corvel), shape(s.aria2));
    for (const v of Object.values(s)) {
      assert.equal(v.status, 'error');
      assert.ok(v.errorMessage.length > 0);
    }
    assert.equal(s.aria2.errorCode, '3');  // resource not found
    assert.equal(s.corvel.errorCode, s.aria2.errorCode);
    await both((p) => p.client.call('purgeDownloadResult'));
  });

  test('global stat and global options', async () => {
    const stat = await both((p) => p.client.call('getGlobalStat'));
    assert.deepEqual(shape(stat.corvel), shape(stat.aria2));
    for (const v of Object.values(stat.corvel)) assert.match(v, /^\d+$/);
    await both((p) => p.client.call('changeGlobalOption', {'max-concurrent-downloads': '2', 'max-overall-download-limit': '512K'}));
    const opts = await both((p) => p.client.call('getGlobalOption'));
    for (const o of Object.values(opts)) {
      assert.equal(o['max-concurrent-downloads'], '2');
      assert.equal(o['max-overall-download-limit'], String(512 * 1024));
    }
    assert.ok(DIFFERENCES.optionsAreASubset);
    for (const [k, v] of Object.entries(opts.corvel)) {
      assert.ok(k in opts.aria2, k);
      assert.equal(typeof v, 'string', k);
    }
    for (const k of ['dir', 'split', 'max-connection-per-server', 'max-download-limit', 'rpc-listen-port']) {
      assert.ok(k in opts.corvel, k);
    }
    await both((p) => p.client.call('changeGlobalOption', {'max-overall-download-limit': '0'}));
  });

  test('multicall, batch and errors', async () => {
    const r = await both((p) => p.client.multicall([['getGlobalStat'], ['tellStatus', 'ffffffffffffff01'], ['getVersion']]));
    assert.deepEqual(shape(r.corvel), shape(r.aria2));
    assert.deepEqual(r.corvel[1], r.aria2[1]);  // {code: 1, message: "GID … is not found"}

    const errors = await both(async (p) => ({
      unknownGid: await failure(p.client.call('tellStatus', 'ffffffffffffff01')),
      invalidGid: await failure(p.client.call('tellStatus', 'xyz')),
      missing: await failure(p.client.call('tellStatus')),
      wrongType: await failure(p.client.call('addUri', 'http://127.0.0.1/x')),
      noMethod: await failure(p.client.call('nothing')),
    }));
    assert.deepEqual(errors.corvel, errors.aria2);

    // Over HTTP POST, with a wrong secret and with none: "Unauthorized", and nothing is added.
    for (const secret of ['wrong', '']) {
      const answers = await both(async (p) => {
        const http = new Aria2({host: '127.0.0.1', port: p.port, secret});
        return {
          add: await failure(http.call('addUri', [`${site.origin}/small.bin`])),
          stat: await new Aria2({host: '127.0.0.1', port: p.port, secret: SECRET}).call('getGlobalStat'),
        };
      });
      for (const a of Object.values(answers)) {
        assert.deepEqual(a.add, {code: 1, message: 'Unauthorized'});
        assert.equal(a.stat.numWaiting, '0');
        assert.equal(a.stat.numActive, '0');
      }
    }
    const torrent = await both((p) => failure(p.client.call('addTorrent', 'AAAA')));
    assert.equal(torrent.aria2.code, 1);
    assert.equal(torrent.corvel.code, 1);
    assert.match(torrent.corvel.message, DIFFERENCES.torrentParseMessage);
  });

  test('HTTP statuses and JSONP', async () => {
    const post = (p, body) => fetch(`http://127.0.0.1:${p.port}/jsonrpc`, {method: 'POST', body})
      .then(async (r) => ({status: r.status, body: await r.json()}));
    const token = `token:${SECRET}`;
    const cases = {
      result: JSON.stringify({jsonrpc: '2.0', id: '1', method: 'aria2.getGlobalStat', params: [token]}),
      error: JSON.stringify({jsonrpc: '2.0', id: '1', method: 'aria2.tellStatus', params: [token, 'ffffffffffffff01']}),
      unauthorized: JSON.stringify({jsonrpc: '2.0', id: '1', method: 'aria2.getGlobalStat', params: ['token:no']}),
      invalid: JSON.stringify({id: 1}),
      parse: 'not json',
      batch: JSON.stringify([{jsonrpc: '2.0', id: '1', method: 'aria2.tellStatus', params: [token, 'ffffffffffffff01']}]),
    };
    for (const [name, body] of Object.entries(cases)) {
      const r = await both((p) => post(p, body));
      assert.equal(r.corvel.status, r.aria2.status, name);
      assert.deepEqual(shape(r.corvel.body), shape(r.aria2.body), name);
    }
    const params = Buffer.from(JSON.stringify([token])).toString('base64');
    const jsonp = await both((p) => fetch(
      `http://127.0.0.1:${p.port}/jsonrpc?method=aria2.getVersion&id=7&params=${encodeURIComponent(params)}&jsoncallback=cb`)
      .then(async (r) => ({status: r.status, type: r.headers.get('content-type'), body: await r.text()})));
    assert.equal(jsonp.corvel.status, jsonp.aria2.status);
    assert.equal(jsonp.corvel.type, jsonp.aria2.type);
    for (const r of Object.values(jsonp)) assert.match(r.body, /^cb\(\{"id":"7","jsonrpc":"2.0","result":\{.*\}\)$/);
  });

  test('a download\'s own options round-trip through getOption and changeOption; wrong values are refused alike', async () => {
    const uris = [`${site.origin}/small.bin`, `${site.origin}/copy/small.bin`];
    const given = {
      'split': '4', 'max-connection-per-server': '4', 'max-download-limit': '500K',
      'header': ['X-A: 1', 'Cookie: k=v'], 'user-agent': 'agent/1', 'referer': `${site.origin}/page`,
    };
    const keys = ['split', 'max-download-limit', 'header', 'user-agent', 'referer'];
    const pick = (o, ks) => Object.fromEntries(ks.map((k) => [k, o[k]]));
    const gid = await both((p) => p.client.call('addUri', uris, {...given, pause: 'true'}));
    let opt = await both((p, name) => p.client.call('getOption', gid[name]));
    const lines = (o) => ({...o, header: o.header.split('\n').sort().join('\n')});
    assert.ok(DIFFERENCES.headerLinesInNameOrder);
    assert.deepEqual(lines(pick(opt.corvel, [...keys, 'max-connection-per-server'])),
      lines(pick(opt.aria2, [...keys, 'max-connection-per-server'])));
    assert.equal(opt.corvel['max-download-limit'], String(500 * 1024));
    assert.equal(opt.corvel.header, 'Cookie: k=v\nX-A: 1\n');
    const got = await both((p, name) => p.client.call('getUris', gid[name]));
    assert.ok(DIFFERENCES.linkIsUsedFromTheStart);
    // aria2 repeats the list until it has split URIs: the same ones.
    assert.deepEqual(got.corvel.map((u) => u.uri), [...new Set(got.aria2.map((u) => u.uri))]);
    assert.deepEqual(got.corvel.map((u) => u.uri), uris);

    const change = {'max-download-limit': '1M', 'split': '2', 'user-agent': 'agent/2', 'header': 'X-B: 2'};
    const ok = await both((p, name) => p.client.call('changeOption', gid[name], change));
    assert.deepEqual(ok, {aria2: 'OK', corvel: 'OK'});
    opt = await both((p, name) => p.client.call('getOption', gid[name]));
    assert.deepEqual(pick(opt.corvel, keys), pick(opt.aria2, keys));
    assert.deepEqual(pick(opt.corvel, keys), {
      'split': '2', 'max-download-limit': String(1 << 20), 'header': 'X-B: 2\n', 'user-agent': 'agent/2',
      'referer': `${site.origin}/page`,
    });
    assert.ok(DIFFERENCES.perServerShowsTheCount);
    assert.equal(opt.corvel['max-connection-per-server'], '2');

    const refusals = await both(async (p, name) => {
      const out = {};
      for (const [option, value] of [['split', '0'], ['max-connection-per-server', '0'], ['max-download-limit', '-1'],
        ['max-download-limit', '1G'], ['max-download-limit', '1.5M']]) {
        out[`add ${option}=${value}`] = await failure(p.client.call('addUri', uris, {[option]: value, pause: 'true'}));
        out[`change ${option}=${value}`] = await failure(p.client.call('changeOption', gid[name], {[option]: value}));
      }
      return out;
    });
    assert.deepEqual(refusals.corvel, refusals.aria2);
    // Nothing of a refused change was applied.
    opt = await both((p, name) => p.client.call('getOption', gid[name]));
    assert.deepEqual(pick(opt.corvel, keys), pick(opt.aria2, keys));
    assert.equal(opt.corvel.split, '2');

    await both((p, name) => p.client.call('remove', gid[name]));

    // A finished download's options cannot change.
    const done = await both((p, name) => p.client.call('addUri', [uris[0]], {out: `options-${name}.bin`}));
    await both((p, name) => noted(p, 'onDownloadComplete', done[name]));
    const stopped = await both((p, name) => failure(p.client.call('changeOption', done[name], {'max-download-limit': '2M'})));
    for (const [name, e] of Object.entries(stopped)) {
      assert.deepEqual(e, {code: 1, message: `Cannot change option for GID#${done[name]}`}, name);
    }
    await both((p) => p.client.call('purgeDownloadResult'));
  });

  // As AriaNg sets them: a download added with a limit and a connection count, and another
  // whose limit changes while it runs. The server sees the connections, and the first download
  // take as long as its limit makes it (from the first request to the last byte read: loopback's
  // socket buffers, which keep growing by some hundred KiB, make any shorter window on the wire
  // unreliable); the second's new rate is what the client sees (completedLength over time).
  test('a download\'s own limit and connections hold on the wire, and a new limit takes effect while it runs', async () => {
    const within = (rate, want, what) => assert.ok(Math.abs(rate - want) <= want * 0.05,
      `${what}: ${Math.round(rate)} B/s where ${want} B/s was set`);
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    // The rate of a count read every 100 ms for 5 s: the least-squares slope, which the steps of
    // a count published four times a second do not move much.
    const slope = async (read) => {
      const points = [];
      for (const end = performance.now() + 5000; performance.now() < end; await sleep(100)) {
        points.push([performance.now() / 1000, await read()]);
      }
      const mean = (i) => points.reduce((a, p) => a + p[i], 0) / points.length;
      const [mt, mv] = [mean(0), mean(1)];
      const cov = points.reduce((a, [t, v]) => a + (t - mt) * (v - mv), 0);
      return cov / points.reduce((a, [t]) => a + (t - mt) ** 2, 0);
    };
    // min-split-size: aria2 would not split a file into ranges under 20 MiB; Corvel ignores it.
    const own = {'max-download-limit': '2M', 'split': '3', 'max-connection-per-server': '3', 'min-split-size': '1M'};
    const figures = {};
    await Promise.all(Object.entries(peers).map(async ([name, p]) => {
      const f = (figures[name] = {});
      const mib = 32;  // 16 s at the limit, so that starting up weighs little
      const gid = await p.client.call('addUri', [`${site.origin}/wire-${name}.bin?mib=${mib}`], own);
      await noted(p, 'onDownloadComplete', gid);
      await until(`${name}: the last response to end`, () => site.wire(name).open === 0);
      const w = site.wire(name);
      f.whole = mib * 1024 * 1024 / ((w.lastClose - w.firstAt) / 1000);
      f.connections = w.most;

      const running = await p.client.call('addUri', [`${site.origin}/wire-${name}long.bin`], own);
      await until(`${name}: 3 connections again`, () => site.wire(`${name}long`).most === 3);
      assert.equal(await p.client.call('changeOption', running, {'max-download-limit': '1M'}), 'OK');
      await sleep(1000);
      f.changed = await slope(async () => Number((await p.client.call('tellStatus', running, ['completedLength'])).completedLength));
      const opt = await p.client.call('getOption', running);
      f.options = {limit: opt['max-download-limit'], split: opt.split};
      if (name === 'corvel') {
        assert.match((await failure(p.client.call('changeOption', running, {'user-agent': 'x'}))).message,
          DIFFERENCES.headersOnlyWhilePaused);
      }
      await p.client.call('remove', running);
    }));
    console.log('a download\'s own limit (B/s) and connections:', JSON.stringify(figures));
    for (const [name, f] of Object.entries(figures)) {
      if (!DIFFERENCES.looserLimit.includes(name)) {
        within(f.whole, 2 << 20, `${name} at 2M, on the wire`);
        within(f.changed, 1 << 20, `${name} changed to 1M while running, as the client sees it`);
      }
      assert.equal(f.connections, 3, name);
      assert.deepEqual(f.options, {limit: String(1 << 20), split: '3'}, name);
    }
    await both((p) => p.client.call('purgeDownloadResult'));
  });

  test('per-download options, folders in "out", the stopped list in stop order, pausing moves to the front', async () => {
    const small = `${site.origin}/small.bin`;
    const gid = await both((p) => p.client.call('addUri', [small],
      {'pause': 'true', 'out': 'sub/dir/o.bin', 'header': ['X-A: 1', 'X-B: 2'], 'split': 2, 'bogus-option': '1'}));
    const opt = await both((p, name) => p.client.call('getOption', gid[name]));
    for (const [k, v] of Object.entries(opt.corvel)) {
      assert.ok(k in opt.aria2, k);
      assert.equal(typeof v, 'string', k);
    }
    assert.equal(opt.corvel.header, opt.aria2.header);
    assert.ok(DIFFERENCES.outFoldersGoToDir);
    assert.equal(opt.aria2.out, 'sub/dir/o.bin');
    assert.ok(`${opt.corvel.dir}/${opt.corvel.out}`.endsWith('/sub/dir/o.bin'), `${opt.corvel.dir} ${opt.corvel.out}`);
    await both((p, name) => p.client.call('unpause', gid[name]));
    await both((p, name) => noted(p, 'onDownloadComplete', gid[name]));
    const files = await both((p, name) => p.client.call('getFiles', gid[name]));
    for (const [name, f] of Object.entries(files)) assert.ok(f[0].path.endsWith('/sub/dir/o.bin'), `${name}: ${f[0].path}`);

    // A waiting download, then a running one that is paused: it goes in front of the other.
    const waiting = await both((p) => p.client.call('addUri', [small], {pause: 'true'}));
    const running = await both((p) => p.client.call('addUri', [`${site.origin}/slow.bin`]));
    await both((p, name) => until(`${name} active`, async () => (await statusOf(p, running[name])) === 'active'));
    await both((p, name) => p.client.call('pause', running[name]));
    await both((p, name) => until(`${name} paused`, async () => (await statusOf(p, running[name])) === 'paused'));
    const order = await both((p) => p.client.call('tellWaiting', 0, 10, ['gid']));
    for (const [name, list] of Object.entries(order)) {
      assert.deepEqual(list.map((s) => s.gid), [running[name], waiting[name]], name);
    }
    await both((p, name) => p.client.call('remove', waiting[name]));
    await both((p, name) => p.client.call('remove', running[name]));
    // Stopped in this order: the finished one, then one that failed.
    const missing = await both((p) => p.client.call('addUri', [`${site.origin}/missing.bin`]));
    await both((p, name) => noted(p, 'onDownloadError', missing[name]));
    assert.ok(DIFFERENCES.keepsRemovedWaitingResults);
    const stopped = await both((p) => p.client.call('tellStopped', 0, 10, ['gid', 'status']));
    for (const [name, list] of Object.entries(stopped)) {
      const order = list.filter((s) => s.status !== 'removed').map((s) => s.gid);
      assert.deepEqual(order, [gid[name], missing[name]], name);
    }
    await both((p) => p.client.call('purgeDownloadResult'));
  });

  test('a paused torrent and a paused magnet link answer alike', async () => {
    const {torrent, infoHash} = packTorrent();
    assert.ok(DIFFERENCES.webSeedsIgnored);
    const gid = await both((p) => p.client.call('addTorrent', torrent.toString('base64'), [], {pause: 'true', 'select-file': '1,3'}));
    const s = await both((p, name) => p.client.call('tellStatus', gid[name]));
    assert.deepEqual(shape(s.corvel), shape(s.aria2));
    assert.deepEqual(s.corvel.bittorrent, s.aria2.bittorrent);
    assert.equal(s.corvel.bittorrent.mode, 'multi');
    for (const k of ['status', 'totalLength', 'infoHash', 'numPieces', 'pieceLength', 'numSeeders', 'seeder', 'uploadLength',
      'connections']) {
      assert.equal(s.corvel[k], s.aria2[k], k);
    }
    assert.equal(s.corvel.infoHash, infoHash);
    // The same files, each where the download's folder puts it, chosen alike.
    const files = (st) => st.files.map((f) => ({...f, path: path.relative(st.dir, f.path)}));
    assert.deepEqual(files(s.corvel), files(s.aria2));
    assert.deepEqual(s.corvel.files.map((f) => f.selected), ['true', 'false', 'true']);
    const peerLists = await both((p, name) => p.client.call('getPeers', gid[name]));
    assert.deepEqual(peerLists, {aria2: [], corvel: []});

    assert.ok(DIFFERENCES.selectFileInRange);
    const beyond = await both((p) => p.client.call('addTorrent', torrent.toString('base64'), [], {pause: 'true', 'select-file': '9'})
      .then((g) => p.client.call('remove', g).then(() => 'taken'), (e) => e.message));
    assert.deepEqual(beyond, {aria2: 'taken', corvel: "We encountered a problem while processing the option '--select-file'."});

    const magnet = `magnet:?xt=urn:btih:${infoHash}&dn=mag&tr=${encodeURIComponent('http://127.0.0.1:9/announce')}`;
    const m = await both((p) => p.client.call('addUri', [magnet], {pause: 'true'}));
    const ms = await both((p, name) => p.client.call('tellStatus', m[name]));
    assert.deepEqual(shape(ms.corvel), shape(ms.aria2));
    assert.deepEqual(ms.corvel.bittorrent, ms.aria2.bittorrent);  // only the trackers
    assert.deepEqual(ms.corvel.files, ms.aria2.files);            // [METADATA]mag
    for (const k of ['status', 'infoHash', 'numPieces', 'seeder']) assert.equal(ms.corvel[k], ms.aria2[k], k);
    assert.ok(DIFFERENCES.magnetIsOneDownload);
    assert.ok(!('following' in ms.corvel) && !('followedBy' in ms.corvel));
    const refused = await failure(peers.corvel.client.call('addUri', [magnet], {'pause': 'true', 'select-file': '1'}));
    assert.match(refused.message, DIFFERENCES.selectFileWithMagnetRefused);

    for (const g of [gid, m]) await both((p, name) => p.client.call('remove', g[name]));
    await both((p) => p.client.call('purgeDownloadResult'));
  });

  // A private swarm on loopback: the test's tracker and an aria2c seeding a folder torrent at a
  // limited rate, so that the download lasts some seconds. Both clients download it at once (and
  // trade pieces); their answers are compared while it runs and once it is complete.
  test('a torrent from a live swarm answers alike while it runs and once it is complete', async () => {
    const tracker = await startTracker();
    const seedDir = path.join(work, 'seed');
    const made = randomTorrent(seedDir, 'swarm', [[['one.bin'], 1536 * 1024], [['sub', 'two.bin'], 512 * 1024 + 1000]],
      tracker.announce);
    const torrentFile = path.join(work, 'swarm.torrent');
    writeFileSync(torrentFile, made.torrent);
    let seeder;
    try {
      // A peer of the test that connects to each with a peer id of every kind of byte, for a
      // torrent nobody seeds (so that it stays active): both show it in the same words.
      const lone = randomTorrent(path.join(work, 'lone'), 'lone', [[['lone.bin'], 40000]], tracker.announce);
      const helloId = Buffer.concat([Buffer.from('-._~*!%+ aZ09'), Buffer.from([0, 0x7f, 0x80, 0xff, 0x2f, 0x3a, 0x40])]);
      const percentDecoded = (text) =>
        Buffer.from(text.replace(/%([0-9A-F]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1');
      const lg = await both((p) => p.client.call('addTorrent', lone.torrent.toString('base64')));
      const hello = {};
      await Promise.all(Object.entries(peers).map(async ([name, p]) => {
        const port = name === 'aria2' ? p.proc.btPort : await until('corvel to announce itself',
          () => tracker.ports(lone.infoHash).find((n) => n !== peers.aria2.proc.btPort));
        let refused;
        const conn = await until(`${name} to take the peer of the test`,
          () => helloPeer(port, lone.infoHash, helloId).catch((e) => void (refused = e)), 120000)
          .catch((e) => assert.fail(`${e.message}: ${refused?.message}`));
        try {
          const shown = await until(`${name} to list the peer of the test`,
            async () => (await p.client.call('getPeers', lg[name])).find((q) => percentDecoded(q.peerId).equals(helloId)));
          hello[name] = {...shown, from: conn.localPort};
        } finally {
          conn.close();
        }
      }));
      for (const h of Object.values(hello)) assert.equal(h.peerId, '%2D%2E%5F%7E%2A%21%25%2B%20aZ09%00%7F%80%FF%2F%3A%40');
      assert.ok(DIFFERENCES.incomingPeerPort);
      assert.equal(hello.aria2.port, '0');
      assert.equal(hello.corvel.port, String(hello.corvel.from));
      // What the peer of the test is (not how each treats it: choking it is each one's choice).
      const helloKeys = ['peerId', 'ip', 'bitfield', 'peerChoking', 'seeder'];
      const helloSeen = (h) => Object.fromEntries(helloKeys.map((k) => [k, h[k]]));
      assert.deepEqual(helloSeen(hello.corvel), helloSeen(hello.aria2));
      assert.deepEqual(shape(hello.corvel), shape(hello.aria2));
      await both((p, name) => p.client.call('remove', lg[name]));

      seeder = await startSeeder(torrentFile, seedDir, '256K', tracker, made.infoHash);
      // aria2 seeds until seed-time; Corvel by its settings and reports it complete meanwhile.
      const gid = await both((p) => p.client.call('addTorrent', made.torrent.toString('base64'), [],
        {'pause': 'true', 'seed-time': '0'}));
      await both((p, name) => until(`${name} paused`, async () => (await statusOf(p, gid[name])) === 'paused'));
      await Promise.all(Object.entries(peers).map(([name, p]) => p.client.call('unpause', gid[name])));

      // Each on its own (the other may be slower to start), while it runs: some pieces and not
      // all, with the seeder among its peers.
      const running = {};
      await Promise.all(Object.entries(peers).map(async ([name, p]) => {
        running[name] = await until(`${name} downloading from the seeder`, async () => {
          const status = await p.client.call('tellStatus', gid[name]);
          const peerList = await p.client.call('getPeers', gid[name]);
          const done = Number(status.completedLength);
          const fromSeeder = peerList.some((q) => q.seeder === 'true');
          return status.status === 'active' && done > 0 && done < Number(status.totalLength) && fromSeeder &&
            {status, peerList, active: await p.client.call('tellActive', ['gid'])};
        }, 120000);
      }));
      for (const pid of [peers.corvel.proc.pid, peers.aria2.proc.pid, seeder.pid]) {
        assert.deepEqual(socketsBeyondLoopback(pid), [], `sockets of process ${pid}`);
      }
      const r = {aria2: running.aria2.status, corvel: running.corvel.status};
      assert.deepEqual(shape(r.corvel), shape(r.aria2));
      assert.deepEqual(r.corvel.bittorrent, r.aria2.bittorrent);
      for (const k of ['status', 'totalLength', 'infoHash', 'numPieces', 'pieceLength', 'seeder']) {
        assert.equal(r.corvel[k], r.aria2[k], k);
      }
      assert.equal(r.corvel.infoHash, made.infoHash);
      assert.equal(r.corvel.seeder, 'false');
      const hexDigits = Math.ceil(made.numPieces / 8) * 2;
      for (const [name, s] of Object.entries(r)) {
        assert.equal(s.bitfield.length, hexDigits, name);
        assert.ok(Number(s.numSeeders) >= 1, `${name}: ${s.numSeeders} seeders`);
        for (const k of ['uploadLength', 'uploadSpeed', 'numSeeders', 'connections']) assert.match(s[k], /^\d+$/, `${name} ${k}`);
        assert.ok(running[name].active.some((a) => a.gid === gid[name]), `${name}: listed active`);
      }
      const files = (st, keys) => st.files.map((f) => ({...Object.fromEntries(keys.map((k) => [k, f[k]])),
        path: path.relative(st.dir, f.path)}));
      const fileKeys = ['index', 'length', 'selected', 'uris'];
      assert.deepEqual(files(r.corvel, fileKeys), files(r.aria2, fileKeys));
      // Every peer of either, the seeder and the other client, has aria2's keys and types.
      const peerShape = shape(running.aria2.peerList[0]);
      for (const [name, {peerList}] of Object.entries(running)) {
        for (const q of peerList) {
          assert.deepEqual(shape(q), peerShape, `${name}: ${JSON.stringify(q)}`);
          assert.equal(q.ip, '127.0.0.1', name);
          assert.equal(q.bitfield.length, hexDigits, name);
          for (const k of ['amChoking', 'peerChoking', 'seeder']) assert.match(q[k], /^(true|false)$/, `${name} ${k}`);
          for (const k of ['port', 'downloadSpeed', 'uploadSpeed']) assert.match(q[k], /^\d+$/, `${name} ${k}`);
        }
      }

      // Complete: the notifications over the WebSocket, the same bytes, listed as stopped.
      await both((p, name) => noted(p, 'onBtDownloadComplete', gid[name]));
      await both((p, name) => noted(p, 'onDownloadComplete', gid[name]));
      const done = await both((p, name) => until(`${name} complete`, async () => {
        const s = await p.client.call('tellStatus', gid[name]);
        return s.status === 'complete' && s;
      }));
      assert.ok(DIFFERENCES.seederKeptWhenStopped);
      assert.ok(!('seeder' in done.aria2));
      assert.deepEqual(shape(done.corvel, ['seeder']), shape(done.aria2));
      assert.deepEqual(done.corvel.bittorrent, done.aria2.bittorrent);
      for (const k of ['totalLength', 'completedLength', 'infoHash', 'numPieces', 'bitfield', 'errorCode']) {
        assert.equal(done.corvel[k], done.aria2[k], k);
      }
      assert.equal(done.corvel.completedLength, done.corvel.totalLength);
      assert.ok(DIFFERENCES.seedingIsComplete);
      assert.equal(done.corvel.seeder, 'true');
      const allKeys = [...fileKeys, 'completedLength'];
      assert.deepEqual(files(done.corvel, allKeys), files(done.aria2, allKeys));
      for (const [name, s] of Object.entries(done)) {
        for (const f of s.files) {
          const want = made.sha256[path.relative(path.join(s.dir, 'swarm'), f.path)];
          assert.equal(createHash('sha256').update(readFileSync(f.path)).digest('hex'), want, `${name}: ${f.path}`);
        }
      }
      const lists = await both((p) => Promise.all([p.client.call('tellActive', ['gid']), p.client.call('tellStopped', 0, 100, ['gid'])]));
      for (const [name, [active, stopped]] of Object.entries(lists)) {
        assert.ok(!active.some((a) => a.gid === gid[name]), `${name}: no longer active`);
        assert.ok(stopped.some((a) => a.gid === gid[name]), `${name}: listed stopped`);
      }
      await both((p) => p.client.call('purgeDownloadResult'));
    } finally {
      await seeder?.stop();
      await tracker.close();
    }
  });
});
