// What the extension's browser tests share: where the browsers and the builds are, the
// extension's identities, a stand-in for the program on the instance socket, the host's
// registration, and waiting for a condition.
import {spawn} from 'node:child_process';
import {chmodSync, mkdirSync, writeFileSync} from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
export const CHROMIUM = '/usr/lib/chromium/chromium';
export const FIREFOX = '/usr/bin/firefox-esr';
export const EXTENSION_ID = 'flhocpiianjoedpkoadaiidcdmbddaah';
export const FIREFOX_ADDON_ID = 'download-manager@corvel.app';
export const HOST_NAME = 'com.zorururazu.brisko';
export const chromiumBuild = process.env.CORVEL_EXTENSION_DIR ?? path.join(root, 'build/src/extension/chromium');
export const firefoxBuild = path.join(path.dirname(chromiumBuild), 'firefox');

// A stand-in for the desktop program on the instance socket: records each request and answers
// {"ok": state.accept}.
export function startListener(runtimeDir) {
  const requests = [];
  const state = {accept: true};
  const server = net.createServer((sock) => {
    let buf = Buffer.alloc(0);
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (buf.length < 4 || buf.length < 4 + buf.readUInt32LE(0)) return;
      requests.push(JSON.parse(buf.subarray(4, 4 + buf.readUInt32LE(0)).toString('utf8')));
      const body = Buffer.from(JSON.stringify({ok: state.accept}));
      const len = Buffer.alloc(4);
      len.writeUInt32LE(body.length);
      sock.end(Buffer.concat([len, body]));
    });
  });
  // Like the program, hold the instance lock: a desktop program that the real host starts sees
  // a running instance and hands over to it instead of taking the socket.
  const lock = spawn('flock', ['--nonblock', '--no-fork', path.join(runtimeDir, 'brisko.lock'), 'cat'], {stdio: ['pipe', 'ignore', 'inherit']});
  const lockEnded = new Promise((r) => lock.on('exit', r));
  return new Promise((resolve) =>
    server.listen(path.join(runtimeDir, 'brisko.sock'), () =>
      resolve({
        requests,
        state,
        async close() {
          lock.stdin.end();
          await lockEnded;
          await new Promise((r) => server.close(r));
        },
      })));
}

// The host, registered in dir the way the browser finds it: Chromium in
// <profile>/NativeMessagingHosts, Firefox in ~/.mozilla/native-messaging-hosts. hostPath is the
// host executable to register; without one, a stand-in script is.
export function registerHost(dir, work, allowed, hostPath) {
  if (!hostPath) {
    hostPath = path.join(work, 'standin-host.sh');
    writeFileSync(hostPath, `#!/bin/sh\nexec "${process.execPath}" "${path.join(here, 'extension_standin_host.mjs')}" "$@"\n`);
    chmodSync(hostPath, 0o755);
  }
  mkdirSync(dir, {recursive: true});
  writeFileSync(path.join(dir, `${HOST_NAME}.json`), JSON.stringify({
    name: HOST_NAME,
    description: 'Corvel Download Manager download handler',
    path: hostPath,
    type: 'stdio',
    ...allowed,
  }));
}

export const until = async (what, check, ms = 20000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};
