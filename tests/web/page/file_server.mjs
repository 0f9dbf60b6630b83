// A loopback file server for the end-to-end tests: serves named in-memory files with Range support,
// optionally paced (bytes per second) so a download stays running, and optionally without a
// Content-Length (chunked) so its size is unknown until the end.
import {createHash} from 'node:crypto';
import http from 'node:http';

// Deterministic, non-repeating-looking content of `size` bytes.
export function makeContent(size, seed = 1) {
  const buf = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    buf[i] = x & 0xff;
  }
  return buf;
}

export const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');

const CHUNK = 16 * 1024;

// files: { name: { body: Buffer, rate?: bytes per second (0 = as fast as possible), noLength?: bool } }
export async function startFileServer(files) {
  const requests = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname.replace(/^\/files\//, ''));
    const file = files[name];
    requests.push({name, method: req.method, range: req.headers.range ?? null});
    if (!file) { res.writeHead(404).end(); return; }

    const size = file.body.length;
    let start = 0;
    let end = size - 1;
    let status = 200;
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
    if (range && !file.noLength) {
      if (range[1] === '') { start = Math.max(0, size - Number(range[2])); } else {
        start = Number(range[1]);
        if (range[2] !== '') end = Math.min(end, Number(range[2]));
      }
      if (start >= size || start > end) {
        res.writeHead(416, {'content-range': `bytes */${size}`}).end();
        return;
      }
      status = 206;
    }
    const headers = {'content-type': 'application/octet-stream', 'last-modified': 'Tue, 01 Dec 2026 10:00:00 GMT'};
    if (file.noLength) {
      headers['transfer-encoding'] = 'chunked';
    } else {
      headers['accept-ranges'] = 'bytes';
      headers['content-length'] = String(end - start + 1);
      if (status === 206) headers['content-range'] = `bytes ${start}-${end}/${size}`;
    }
    res.writeHead(status, headers);
    if (req.method === 'HEAD') { res.end(); return; }

    let pos = start;
    let closed = false;
    res.on('close', () => { closed = true; });
    const pump = () => {
      if (closed) return;
      const rate = file.rate ?? 0;
      const stop = Math.min(end + 1, pos + (rate > 0 ? Math.min(CHUNK, rate) : 1 << 20));
      const more = res.write(file.body.subarray(pos, stop));
      const sent = stop - pos;
      pos = stop;
      if (pos > end) { res.end(); return; }
      if (rate > 0) setTimeout(pump, Math.round((sent / rate) * 1000));
      else if (more) setImmediate(pump);
      else res.once('drain', pump);
    };
    pump();
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}/files/`;
  return {
    url: (name) => base + encodeURIComponent(name),
    requests,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    }),
  };
}
