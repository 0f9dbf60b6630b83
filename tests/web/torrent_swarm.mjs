// A private BitTorrent swarm on loopback for the remote-control tests: bencoding, a torrent of
// random files, a small HTTP tracker, an aria2c seeder, and a look at a process's sockets. Every
// socket here is on 127.0.0.1; aria2c runs without DHT, local discovery or peer exchange.
import {spawn} from 'node:child_process';
import {createHash, randomBytes} from 'node:crypto';
import {mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync} from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

// A port nobody listens on right now.
export const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => {
    const {port} = s.address();
    s.close(() => resolve(port));
  });
});

export function bencode(v) {
  if (typeof v === 'number') return Buffer.from(`i${v}e`);
  if (typeof v === 'string' || Buffer.isBuffer(v)) {
    const b = Buffer.from(v);
    return Buffer.concat([Buffer.from(`${b.length}:`), b]);
  }
  if (Array.isArray(v)) return Buffer.concat([Buffer.from('l'), ...v.map(bencode), Buffer.from('e')]);
  const keys = Object.keys(v).sort();
  return Buffer.concat([Buffer.from('d'), ...keys.flatMap((k) => [bencode(k), bencode(v[k])]), Buffer.from('e')]);
}

// A folder torrent NAME of random files ([[path parts], bytes]) written under DIR/NAME, announced
// to ANNOUNCE; its bytes, info-hash and the SHA-256 of each file by its path in the folder.
export function randomTorrent(dir, name, files, announce, pieceLength = 64 * 1024) {
  const contents = files.map(([, n]) => randomBytes(n));
  const sha256 = {};
  files.forEach(([parts], i) => {
    const file = path.join(dir, name, ...parts);
    mkdirSync(path.dirname(file), {recursive: true});
    writeFileSync(file, contents[i]);
    sha256[parts.join('/')] = createHash('sha256').update(contents[i]).digest('hex');
  });
  const data = Buffer.concat(contents), hashes = [];
  for (let at = 0; at < data.length; at += pieceLength) {
    hashes.push(createHash('sha1').update(data.subarray(at, at + pieceLength)).digest());
  }
  const info = {name, 'piece length': pieceLength, pieces: Buffer.concat(hashes),
    files: files.map(([p, length]) => ({path: p, length}))};
  const torrent = bencode({announce, 'creation date': 1700000000, comment: 'a swarm on loopback', info});
  return {torrent, infoHash: createHash('sha1').update(bencode(info)).digest('hex'), sha256,
    numPieces: hashes.length};
}

// A query string's value as the bytes it percent-encodes (info_hash is binary).
function queryBytes(query, key) {
  for (const pair of query.split('&')) {
    const eq = pair.indexOf('=');
    if (eq < 0 || pair.slice(0, eq) !== key) continue;
    const bytes = [], v = pair.slice(eq + 1);
    for (let i = 0; i < v.length; i++) {
      if (v[i] === '%' && /^[0-9a-fA-F]{2}$/.test(v.slice(i + 1, i + 3))) {
        bytes.push(parseInt(v.slice(i + 1, i + 3), 16));
        i += 2;
      } else {
        bytes.push(v.charCodeAt(i) & 0xff);
      }
    }
    return Buffer.from(bytes);
  }
  return null;
}

// An HTTP tracker on 127.0.0.1: every announce is answered with the compact list of the other
// peers that announced the same info-hash (all on 127.0.0.1) and a short interval.
export function startTracker() {
  const swarms = new Map();  // info-hash (hex) → Set of ports
  const server = http.createServer((req, res) => {
    const query = req.url.split('?')[1] ?? '';
    const hash = queryBytes(query, 'info_hash')?.toString('hex');
    const port = Number(queryBytes(query, 'port')?.toString());
    if (!req.url.startsWith('/announce') || !hash || !(port > 0 && port < 65536)) {
      return res.writeHead(200).end(bencode({'failure reason': 'not an announce'}));
    }
    const ports = swarms.get(hash) ?? new Set();
    swarms.set(hash, ports);
    if (queryBytes(query, 'event')?.toString() === 'stopped') ports.delete(port);
    else ports.add(port);
    const others = [...ports].filter((p) => p !== port)
      .map((p) => Buffer.from([127, 0, 0, 1, p >> 8, p & 0xff]));
    res.writeHead(200, {'Content-Type': 'text/plain'})
      .end(bencode({'interval': 2, 'min interval': 1, 'peers': Buffer.concat(others)}));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    announce: `http://127.0.0.1:${server.address().port}/announce`,
    ports: (infoHash) => [...(swarms.get(infoHash) ?? [])],
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  })));
}

// The options that keep an aria2c in a private swarm on 127.0.0.1, listening for peers on PORT.
export const aria2SwarmOptions = (port) => ['--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false',
  '--enable-peer-exchange=false', '--interface=127.0.0.1', '--disable-ipv6', `--listen-port=${port}`];

// aria2c seeding TORRENT (a file) from DIR after checking it, at most RATE bytes a second up, for
// as long as it runs; resolved once the tracker knows it.
export async function startSeeder(torrentFile, dir, rate, tracker, infoHash) {
  const port = await freePort();
  const child = spawn('aria2c', ['--no-conf', `--dir=${dir}`, '--seed-ratio=0.0', '--check-integrity=true',
    `--max-upload-limit=${rate}`, '--console-log-level=warn', '--summary-interval=0',
    ...aria2SwarmOptions(port), torrentFile], {stdio: ['ignore', 'ignore', 'pipe']});
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({code, signal})));
  const seeder = {port, pid: child.pid, stop: () => (child.exitCode === null && child.kill('SIGTERM'), exited)};
  const end = Date.now() + 60000;
  while (!tracker.ports(infoHash).includes(port)) {
    if (child.exitCode !== null || Date.now() > end) {
      await seeder.stop();
      throw new Error(`the aria2c seeder did not announce itself: ${stderr}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return seeder;
}

// An address of /proc/net/{tcp,udp}[6] ("0100007F" is 127.0.0.1; IPv6 as four 32-bit words):
// loopback, or unspecified where that is allowed (the far end of a listening socket).
function loopbackAddress(hex, unspecifiedAllowed) {
  if (/^0+$/.test(hex)) return unspecifiedAllowed;
  if (hex.length === 8) return hex.slice(6) === '7F';
  if (hex === '00000000000000000000000001000000') return true;  // ::1
  return hex.length === 32 && hex.startsWith('0000000000000000FFFF0000') && hex.slice(30) === '7F';
}

// The TCP and UDP sockets of process PID that are bound or connected beyond 127.0.0.0/8 and ::1,
// one line each as /proc shows them.
export function socketsBeyondLoopback(pid) {
  const proc = `/proc/${pid}`;
  const inodes = new Set();
  for (const fd of readdirSync(`${proc}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`${proc}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {}  // closed meanwhile
  }
  const out = [];
  for (const table of ['tcp', 'tcp6', 'udp', 'udp6']) {
    for (const line of readFileSync(`${proc}/net/${table}`, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || !inodes.has(f[9])) continue;
      const [local, remote] = [f[1].split(':')[0], f[2].split(':')[0]];
      if (!loopbackAddress(local, false) || !loopbackAddress(remote, true)) out.push(`${table}: ${line.trim()}`);
    }
  }
  return out;
}

// A peer of our own that connects to 127.0.0.1:PORT and says hello for INFOHASH as PEERID (20
// bytes), then stays silent; resolved with the connection once the other side said hello too.
export function helloPeer(port, infoHash, peerId) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({port, host: '127.0.0.1'}, () => {
      socket.write(Buffer.concat([Buffer.from([19]), Buffer.from('BitTorrent protocol'), Buffer.alloc(8),
        Buffer.from(infoHash, 'hex'), peerId]));
    });
    let got = 0;
    socket.on('data', (d) => {
      got += d.length;
      if (got >= 68) resolve({localPort: socket.localPort, close: () => socket.destroy()});
    });
    socket.on('error', reject);
    socket.on('close', () => reject(new Error(`127.0.0.1:${port} closed the connection`)));
  });
}
