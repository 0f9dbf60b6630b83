// A stand-in for the native-messaging host: the same steps as `corvel` in host mode (origin
// check, one framed request on stdin, forwarded over the instance socket in
// $XDG_RUNTIME_DIR/brisko.sock, one framed reply on stdout), without starting the program.
// The browser tests register it for the extension's fixed ID and for the Firefox add-on.
import net from 'node:net';
import path from 'node:path';

const ALLOWED_ORIGIN = process.env.CORVEL_STANDIN_ORIGIN;

function frame(value) {
  const body = Buffer.from(JSON.stringify(value));
  const len = Buffer.alloc(4);
  len.writeUInt32LE(body.length);
  return Buffer.concat([len, body]);
}

// Reads one length-prefixed message from a stream.
function readFrame(stream) {
  return new Promise((resolve, reject) => {
    let buf = Buffer.alloc(0);
    const onData = (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (buf.length >= 4 && buf.length >= 4 + buf.readUInt32LE(0)) {
        stream.off('data', onData);
        resolve(JSON.parse(buf.subarray(4, 4 + buf.readUInt32LE(0)).toString('utf8')));
      }
    };
    stream.on('data', onData);
    stream.on('end', () => reject(new Error('input ended')));
    stream.on('error', reject);
  });
}

async function forward(request) {
  const socket = net.createConnection(path.join(process.env.XDG_RUNTIME_DIR, 'brisko.sock'));
  await new Promise((resolve, reject) =>
    socket.once('connect', resolve).once('error', (e) => reject(new Error(`ipc: could not connect to running instance: ${e.message}`))));
  socket.write(frame(request));
  const reply = await readFrame(socket);
  socket.destroy();
  if (reply.ok !== true) throw new Error('Corvel Download Manager rejected the request');
}

// Chromium passes the extension's origin; Firefox passes the manifest's path and the add-on ID.
const origin = process.argv.slice(2).find((a) => a.startsWith('chrome-extension://') || a === ALLOWED_ORIGIN);
if (origin !== ALLOWED_ORIGIN) process.exit(1);
const request = await readFrame(process.stdin);
let reply = {ok: true};
try {
  await forward({
    ...(request.action ? {action: request.action} : {}),
    url: request.url ?? '',
    filename: request.filename ?? '',
    headers: request.headers ?? null,
    ...(request.links?.length ? {links: request.links} : {}),
    ...(request.title ? {title: request.title} : {}),
  });
} catch (e) {
  reply = {error: e.message, ok: false};
}
process.stdout.write(frame(reply), () => process.exit(0));
