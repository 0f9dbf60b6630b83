// Fixtures of the browser tests: the WebShell test server (a child process) and Debian's Chromium
// driven by playwright-core with a fresh profile. A missing browser or module fails the test.
import {spawn} from 'node:child_process';
import {mkdtemp, rm} from 'node:fs/promises';
import http from 'node:http';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';

const CHROMIUM = '/usr/lib/chromium/chromium';

// Starts the test server; resolves once it printed its start address.
export async function startServer() {
  const binary = process.env.WEBSHELL_TEST_SERVER;
  if (!binary) throw new Error('WEBSHELL_TEST_SERVER is not set: run these tests through ctest');
  const child = spawn(binary, [], {stdio: ['ignore', 'pipe', 'pipe']});
  let log = '';
  child.stderr.on('data', (chunk) => (log += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({code, signal})));
  const address = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^start: (\S+)$/m);
      if (m) resolve(m[1]);
    });
    exited.then(({code}) => reject(new Error(`test server exited with ${code} before listening:\n${log}`)));
  });
  const url = new URL(address);
  return {
    address,
    origin: url.origin,
    host: url.host,
    port: Number(url.port),
    token: url.searchParams.get('token'),
    exited,
    log: () => log,
    // Ends the server if a test has not: SIGTERM, then the exit.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

export async function launchBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), 'corvel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, {recursive: true, force: true});
    },
  };
}

// One raw HTTP request to 127.0.0.1 with exactly the given headers (Host included).
export function send(port, {method = 'GET', path: target = '/', headers = {}, body} = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port, method, path: target, headers, setHost: false}, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers, body: text}));
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({status: res.statusCode, headers: res.headers, body: ''});
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}
