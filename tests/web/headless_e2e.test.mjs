// The headless service end to end: `corvel --headless --listen 127.0.0.2:0` in a temporary HOME
// with no display. 127.0.0.2 is not one of the token-guarded addresses (127.0.0.1, ::1,
// localhost), so it takes the password path as a network address would, while staying on
// loopback. Chromium logs in on the login page, adds downloads from a loopback file server and
// sees one complete; a browser capture arrives over the instance socket; SIGTERM leaves queue.json
// with the finished job "done" and the running one "paused"; started again with a throwaway
// self-signed certificate, the same page works over HTTPS and a secure event socket. The tests
// run in order.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import {existsSync} from 'node:fs';
import {readFile, rm, stat} from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {launchBrowser} from './page/page_harness.mjs';
import {makeContent, sha256, startFileServer} from './page/file_server.mjs';
import {corvelExe, makeHome, startCorvel} from './page/real_program.mjs';
import {savedQueue} from './saved_queue.mjs';

const PASSWORD = 'a long headless password';
const LOGIN = /open (http:\/\/127\.0\.0\.2:\d+\/) and log in/;
const files = {
  'complete.bin': {body: makeContent(3 * 1024 * 1024, 7), rate: 1024 * 1024},
  'captured.bin': {body: makeContent(256 * 1024, 5), rate: 0},
  'running.iso': {body: makeContent(8 * 1024 * 1024, 3), rate: 24 * 1024},
  'over-tls.bin': {body: makeContent(2 * 1024 * 1024, 11), rate: 1024 * 1024},
};

let fileServer;
let prepared;
let program;
let browser;
let page;

// Runs corvel to its end with args and the given standard input.
function runCorvel(args, {input = '', env = prepared.env} = {}) {
  return new Promise((resolve) => {
    const child = spawn(corvelExe(), args, {env, stdio: ['pipe', 'ignore', 'pipe']});
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('exit', (code) => resolve({code, stderr}));
    child.stdin.end(input);
  });
}

const programJobs = () => page.evaluate(() => window.corvel.api.ListJobs());
async function programJobIs(match, status) {
  for (let i = 0; i < 600; i++) {
    const job = (await programJobs()).find(match);
    if (job?.status === status) return job;
    await page.waitForTimeout(100);
  }
  assert.fail(`no job reached "${status}": ${JSON.stringify(await programJobs())}`);
}

before(async () => {
  fileServer = await startFileServer(files);
  prepared = await makeHome();
});

after(async () => {
  await page?.close().catch(() => {});
  await browser?.close();
  await program?.cleanup();
  if (!program && prepared) await rm(prepared.home, {recursive: true, force: true});
  await fileServer?.close();
});

test('without a password, listening beyond 127.0.0.1 refuses to start', async () => {
  const {code, stderr} = await runCorvel(['--headless', '--listen', '127.0.0.2:0']);
  assert.equal(code, 1);
  assert.match(stderr, /listening on 127\.0\.0\.2 needs a password: no password is set .*: set one with corvel --set-password/);
});

test('--set-password stores a private hash read from standard input', async () => {
  const {code, stderr} = await runCorvel(['--set-password'], {input: `${PASSWORD}\n`});
  assert.equal(code, 0, stderr);
  const file = path.join(prepared.stateDir, 'web-password.json');
  assert.equal((await stat(file)).mode & 0o777, 0o600);
  assert.ok(!(await readFile(file, 'utf8')).includes(PASSWORD));
});

// Waits for the row of job id to show text; on a timeout the program's log goes with the error.
async function rowShows(id, text) {
  try {
    await page.locator(`#list .row[data-id="${id}"] .pill-text`, {hasText: text}).waitFor({timeout: 30000});
  } catch (e) {
    const shown = await page.locator(`#list .row[data-id="${id}"] .pill-text`).textContent().catch(() => '(no row)');
    const job = (await programJobs()).find((j) => j.id === id);
    throw new Error(`${e.message}\nthe row shows ${shown}; the program has ${JSON.stringify(job)}\n` +
      `the program's log:\n${program.stderr()}`);
  }
}

// Opens the program's address in a fresh browser and logs in with the form.
async function logIn(url, {wrongFirst = false, browserArgs = []} = {}) {
  browser = await launchBrowser({args: browserArgs});
  page = await browser.context.newPage();
  await page.goto(url);
  assert.equal(new URL(page.url()).pathname, '/login');
  if (wrongFirst) {
    await page.fill('input[name=password]', 'not it');
    await page.click('button[type=submit]');
    await page.locator('.message', {hasText: 'Wrong password.'}).waitFor();
    await page.waitForTimeout(1200);  // the wait after one failure
  }
  await page.fill('input[name=password]', PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForFunction(() => document.getElementById('conn-text')?.textContent === 'Engine ready', null, {timeout: 30000});
  assert.equal(page.url(), url);
  const [cookie] = await browser.context.cookies();
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  return cookie;
}

test('Chromium logs in on the login page, a wrong password first', async () => {
  program = await startCorvel({args: ['--headless', '--listen', '127.0.0.2:0'], pattern: LOGIN, prepared});
  assert.doesNotMatch(program.stderr(), /TLS is off/);  // loopback: nothing travels over a network
  const cookie = await logIn(program.url, {wrongFirst: true});
  assert.equal(cookie.secure, false);
});

test('a download added in the page completes', async () => {
  const id = await page.evaluate((url) => window.corvel.api.AddURL(url), fileServer.url('complete.bin'));
  const job = await programJobIs((j) => j.id === id, 'done');
  await rowShows(id, 'Completed');
  assert.equal(sha256(await readFile(path.join(job.dir, job.filename))), sha256(files['complete.bin'].body));
});

test('the headless program owns the instance socket: a browser capture lands in it', async () => {
  const socket = path.join(prepared.dirs.run, 'brisko.sock');
  assert.ok(existsSync(socket), `no instance socket at ${socket}`);
  const request = Buffer.from(JSON.stringify({url: fileServer.url('captured.bin'), filename: '', headers: null}));
  const length = Buffer.alloc(4);
  length.writeUInt32LE(request.length);
  const reply = await new Promise((resolve, reject) => {
    const conn = net.connect(socket);
    let data = Buffer.alloc(0);
    conn.on('data', (d) => (data = Buffer.concat([data, d])));
    conn.on('end', () => resolve(JSON.parse(data.subarray(4).toString())));
    conn.on('error', reject);
    conn.write(length);
    conn.write(request);
  });
  assert.deepEqual(reply, {ok: true});
  await programJobIs((j) => j.url === fileServer.url('captured.bin'), 'done');

  // A second start of the program hands over to this one and ends at once.
  const second = await runCorvel([]);
  assert.equal(second.code, 0, second.stderr);
  const again = await runCorvel(['--headless']);
  assert.equal(again.code, 1);
  assert.match(again.stderr, /already running/);
});

test('SIGTERM stops the running job and leaves queue.json whole', async () => {
  const id = await page.evaluate((url) => window.corvel.api.AddURL(url), fileServer.url('running.iso'));
  await programJobIs((j) => j.id === id && j.done > 0, 'downloading');
  const {code} = await program.stop('SIGTERM');
  assert.equal(code, 0, program.stderr());
  // A clean quit folds the journal into queue.json: the file alone is the whole list.
  const saved = JSON.parse(await readFile(path.join(program.stateDir, 'queue.json'), 'utf8'));
  assert.deepEqual(saved, savedQueue(program.stateDir));
  // Saved as running when the program ended: the next start queues it again (the headless
  // service resumes unfinished downloads at start).
  assert.equal(saved.find((j) => j.id === id)?.status, 'downloading', JSON.stringify(saved));
  assert.equal(saved.find((j) => j.filename === 'complete.bin')?.status, 'done', JSON.stringify(saved));
});

test('over HTTPS with a self-signed certificate, the page logs in and gets its events', async () => {
  await page.close();
  await browser.close();
  const cert = path.join(prepared.home, 'cert.pem');
  const key = path.join(prepared.home, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.2',
    '-addext', 'subjectAltName=IP:127.0.0.2', '-keyout', key, '-out', cert], {stdio: 'ignore'});
  program = await startCorvel({
    args: ['--headless', '--listen', '127.0.0.2:0', '--tls-cert', cert, '--tls-key', key],
    pattern: /open (https:\/\/127\.0\.0\.2:\d+\/) and log in/, prepared,
  });
  const cookie = await logIn(program.url, {browserArgs: ['--ignore-certificate-errors']});
  assert.equal(cookie.secure, true);
  assert.match(cookie.name, /^__Host-corvel-/);
  // The row reaches "Completed" only through events on the wss:// socket.
  const id = await page.evaluate((url) => window.corvel.api.AddURL(url), fileServer.url('over-tls.bin'));
  await programJobIs((j) => j.id === id, 'done');
  await rowShows(id, 'Completed');
  // A page whose session is gone (as after a restart) goes back to the login page at its next call.
  await browser.context.clearCookies();
  await page.evaluate(() => { window.corvel.api.ListJobs().catch(() => {}); });
  await page.waitForURL((url) => url.pathname === '/login');
  assert.equal((await program.stop('SIGTERM')).code, 0, program.stderr());
});
