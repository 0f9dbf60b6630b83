// A download's own options from the page, against the real program: the add dialog's folded
// "Options" part (connections, speed limit, request headers, mirrors) checked in the page and
// carried to the queue and onto the wire, the drawer showing and changing them (the limit and the
// connection count of a running download, headers and mirrors while it is paused, secrets masked),
// and the settings sheet's resume-at-start switch and torrent settings. The built corvel serves the
// page through its web front end in a temporary HOME; downloads come from a loopback server of this
// file that records each request's headers. The tests share one program and one page and run in order.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import {readFile} from 'node:fs/promises';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {artifactsDir, launchBrowser} from './page/page_harness.mjs';
import {makeContent} from './page/file_server.mjs';
import {pillIs as pillIsIn} from './page/list_rows.mjs';
import {openProgramPage, startCorvel} from './page/real_program.mjs';

const KB = 1024;
const MB = 1024 * KB;

// Named files with Range support, as fast as loopback goes (a download's own limit is then the only
// pace); every request is recorded with its headers.
async function startRecordingServer(files, host = '127.0.0.1') {
  const requests = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname.replace(/^\/files\//, ''));
    requests.push({name, method: req.method, headers: req.headers});
    const body = files[name];
    if (!body) { res.writeHead(404).end(); return; }
    let start = 0;
    let end = body.length - 1;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
    if (range) {
      start = Number(range[1]);
      if (range[2] !== '') end = Math.min(end, Number(range[2]));
      if (start > end) { res.writeHead(416, {'content-range': `bytes */${body.length}`}).end(); return; }
    }
    res.writeHead(range ? 206 : 200, {
      'content-type': 'application/octet-stream', 'accept-ranges': 'bytes', 'content-length': String(end - start + 1),
      'last-modified': 'Tue, 01 Dec 2026 10:00:00 GMT', ...(range ? {'content-range': `bytes ${start}-${end}/${body.length}`} : {}),
    });
    if (req.method === 'HEAD') { res.end(); return; }
    res.end(body.subarray(start, end + 1));
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve) => server.listen(0, host, resolve));
  const base = `http://${host}:${server.address().port}/files/`;
  return {
    url: (name) => base + encodeURIComponent(name),
    requests,
    close: () => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(resolve); }),
  };
}

const big = makeContent(64 * MB, 5); // at the limits below, a download of it runs for minutes
const files = {'own.iso': big, 'own-mirror.iso': big, 'plain.bin': makeContent(64 * KB, 9), 'captured.bin': makeContent(64 * KB, 3),
  'beside.bin': makeContent(64 * KB, 4)};

let server;
let other; // another host: a browser's cookies for the first never reach it
let program;
let browser;
let page;
const errors = [];

before(async () => {
  server = await startRecordingServer(files);
  other = await startRecordingServer(files, '127.0.0.2');
  program = await startCorvel();
  browser = await launchBrowser();
  page = await openProgramPage(browser, program, errors, {viewport: {width: 1320, height: 860}});
});

after(async () => {
  await page?.close().catch(() => {});
  await browser?.close();
  await program?.cleanup();
  await server?.close();
  await other?.close();
});

// A browser capture as the extension's host hands it over: one framed request on the instance socket.
function capture(request) {
  const body = Buffer.from(JSON.stringify(request));
  const length = Buffer.alloc(4);
  length.writeUInt32LE(body.length);
  return new Promise((resolve, reject) => {
    const conn = net.connect(path.join(program.runDir, 'brisko.sock'));
    let data = Buffer.alloc(0);
    conn.on('data', (d) => (data = Buffer.concat([data, d])));
    conn.on('end', () => resolve(JSON.parse(data.subarray(4).toString())));
    conn.on('error', reject);
    conn.end(Buffer.concat([length, body]));
  });
}

const programJobs = () => page.evaluate(() => window.corvel.api.ListJobs());
const programJob = async (id) => (await programJobs()).find((j) => j.id === id) ?? null;
async function until(what, fn, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) assert.fail(`${what} within ${timeoutMs} ms`);
    await page.waitForTimeout(100);
  }
}
const text = (sel) => page.locator(sel).textContent();
const addError = () => page.locator('#add-error').textContent();
const isOpen = (sel) => page.locator(sel).evaluate((d) => d.open);
async function openAddDialog() {
  await page.locator('#new-download').click();
  await page.waitForFunction(() => document.getElementById('add-dialog').open);
}
async function closeAddDialog() {
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('add-dialog').open);
}
// The bytes a job has on disk as the program reports them, and when.
async function sample(id) { return {done: (await programJob(id)).done, at: Date.now()}; }
// Its speed over a window of at least `ms`, measured from the program's own counts.
async function rateOver(id, ms) {
  const a = await sample(id);
  await page.waitForTimeout(ms);
  const b = await sample(id);
  return ((b.done - a.done) * 1000) / (b.at - a.at);
}
async function shoot(name) {
  await page.evaluate(() => document.getElementById('toasts').replaceChildren()); // toasts would cover the drawer
  const file = path.join(await artifactsDir(), `page-options-${name}.png`);
  await page.screenshot({path: file});
  console.log(`screenshot: ${file}`);
}

test('the Options part starts folded, stays as the user left it, and names a bad value before anything is added', async () => {
  await openAddDialog();
  assert.equal(await isOpen('#add-options'), false, 'folded at first');
  await page.locator('#add-links').fill(server.url('plain.bin'));
  const cases = [
    {field: '#add-conns', value: '33', error: /^Connections must be a whole number from 1 to 32/},
    {field: '#add-conns', value: 'two', error: /^Connections must be a whole number from 1 to 32/},
    {field: '#add-conns', value: '2.5', error: /^Connections must be a whole number from 1 to 32/},
    {field: '#add-limit', value: '-5', error: /^Speed limit must be a positive number/},
    {field: '#add-limit', value: '1e40', error: /^Speed limit is too large/},
    {field: '#add-headers', value: 'User-Agent Corvel', error: /^Header “User-Agent Corvel” must read Name: value/},
    {field: '#add-headers', value: 'Referer:', error: /^Header “Referer” has no value/},
    {field: '#add-headers', value: 'Bad Name: x', error: /^Header “Bad Name: x” must read Name: value/},
    {field: '#add-mirrors', value: 'mirror.example/file.iso', error: /^Mirror “mirror.example\/file.iso” is not an http, https or ftp link/},
    {field: '#add-mirrors', value: 'file:///etc/passwd', error: /^Mirror “file:\/\/\/etc\/passwd” is not an http, https or ftp link/},
  ];
  for (const c of cases) {
    // Each case starts folded: a bad value unfolds the part and takes the cursor to its field.
    if (await isOpen('#add-options')) await page.locator('#add-options summary').click();
    await page.locator(c.field).evaluate((e, v) => { e.value = v; }, c.value);
    await page.locator('#add-ok').click();
    await page.waitForFunction(() => !document.getElementById('add-error').hidden);
    assert.match(await addError(), c.error, `${c.field} = ${c.value}`);
    assert.equal(await isOpen('#add-options'), true, `${c.field} = ${c.value}: unfolded`);
    assert.equal(await page.evaluate(() => document.activeElement.id), c.field.slice(1), `${c.field} = ${c.value}: focused`);
    assert.equal(await isOpen('#add-dialog'), true);
    await page.locator(c.field).fill('');
  }
  assert.deepEqual(await programJobs(), [], 'nothing was added');

  // The program's own refusal is shown as it is.
  await page.locator('#add-checksum').fill('md5:not-hex');
  await page.locator('#add-ok').click();
  await page.waitForFunction(() => !document.getElementById('add-error').hidden);
  assert.match(await addError(), /^a md5 digest is 32 hexadecimal characters/);
  assert.deepEqual(await programJobs(), []);

  // Open stays open at the next opening, folded stays folded.
  await closeAddDialog();
  await openAddDialog();
  assert.equal(await isOpen('#add-options'), true, 'left open');
  assert.equal(await page.locator('#add-conns').inputValue(), '', 'an opening starts with empty values');
  await page.locator('#add-options summary').click();
  await closeAddDialog();
  await openAddDialog();
  assert.equal(await isOpen('#add-options'), false, 'left folded');
  await closeAddDialog();
  assert.deepEqual(errors, []);
});

let ownId;
test('values typed in the Options part reach the queue and the server, and the drawer shows them with secrets masked', async () => {
  await openAddDialog();
  await page.locator('#add-links').fill(server.url('own.iso'));
  await page.locator('#add-options summary').click();
  await page.locator('#add-conns').fill('2');
  await page.locator('#add-limit').fill('96');
  await page.locator('#add-limit-unit').selectOption({label: 'KB/s'});
  await page.locator('#add-headers').fill('User-Agent: CorvelOptions/1\nReferer: http://127.0.0.1/page\nCookie: sid=secret-one; theme=dark\nX-Extra: yes');
  await page.locator('#add-mirrors').fill(server.url('own-mirror.iso'));
  assert.equal(await text('#add-options-note'), '2 connections · 96.0 KB/s · 4 headers · 1 mirror');
  await shoot('add-open');
  await page.locator('#add-ok').click();
  await page.waitForFunction(() => !document.getElementById('add-dialog').open);

  const [job] = await until('the job is listed', async () => (await programJobs()).length === 1 && programJobs());
  ownId = job.id;
  assert.equal(job.connections, 2);
  assert.equal(job.speedLimit, 96 * KB);
  assert.deepEqual(job.mirrors, [server.url('own-mirror.iso')]);
  assert.deepEqual(job.headers['User-Agent'], ['CorvelOptions/1']);
  assert.deepEqual(job.headers.Cookie, ['sid=secret-one; theme=dark']);

  // On the wire: the typed headers on the link's requests, the mirror asked too.
  const seen = await until('a request with the typed headers', () =>
    server.requests.find((r) => r.name === 'own.iso' && r.headers['user-agent'] === 'CorvelOptions/1'));
  assert.equal(seen.headers.referer, 'http://127.0.0.1/page');
  assert.equal(seen.headers.cookie, 'sid=secret-one; theme=dark');
  assert.equal(seen.headers['x-extra'], 'yes');
  await until('the mirror is asked', () => server.requests.some((r) => r.name === 'own-mirror.iso'));
  await pillIsIn(page, ownId, 'Downloading', 30000);
  const rate = await rateOver(ownId, 4000);
  console.log(`added at 96 KB/s: ${Math.round(rate)} B/s`);
  assert.ok(rate < 96 * KB * 1.5, `its own limit paces it: ${Math.round(rate)} B/s`);

  // The drawer: its own values, the cookie's value nowhere on the page.
  await page.locator(`#list .row[data-id="${ownId}"]`).click();
  await page.waitForFunction(() => !document.getElementById('drawer-job').hidden);
  assert.equal(await text('#dj-own-conns'), '2');
  assert.equal(await text('#dj-own-limit'), '96.0 KB/s');
  assert.equal(await text('#dj-own-mirrors'), server.url('own-mirror.iso'));
  const headerLines = await page.locator('#dj-own-headers .dj-line').allTextContents();
  assert.deepEqual(headerLines.sort(), ['Cookie: sid=••••••; theme=••••••', 'Referer: http://127.0.0.1/page',
    'User-Agent: CorvelOptions/1', 'X-Extra: yes']);
  assert.equal(await page.evaluate(() => document.body.innerText.includes('secret-one')), false);
  await page.locator('#drawer-body').evaluate((e) => e.scrollTo(0, e.scrollHeight));
  await shoot('drawer');
  assert.deepEqual(errors, []);
});

test('the drawer changes a running download\'s limit and connections at once, its headers and mirrors only while paused', async () => {
  await page.locator('#dj-options-edit').click();
  await page.waitForFunction(() => !document.getElementById('dj-options-form').hidden);
  assert.equal(await page.locator('#dj-opt-headers').isDisabled(), true, 'headers wait for a pause');
  assert.equal(await page.locator('#dj-opt-mirrors').isDisabled(), true, 'mirrors wait for a pause');
  assert.equal(await page.locator('#dj-opt-note').isVisible(), true);
  assert.equal(await page.locator('#dj-opt-limit').inputValue(), '96');

  // Bad values are named in the form and change nothing.
  for (const [field, value, error] of [
    ['#dj-opt-conns', '0', /^Connections must be a whole number from 1 to 32/],
    ['#dj-opt-conns', '40', /^Connections must be a whole number from 1 to 32/],
    ['#dj-opt-limit', 'fast', /^Speed limit must be a positive number/],
  ]) {
    await page.locator(field).fill(value);
    await page.locator('#dj-opt-apply').click();
    await page.waitForFunction(() => !document.getElementById('dj-opt-error').hidden);
    assert.match(await text('#dj-opt-error'), error, `${field} = ${value}`);
    await page.locator('#dj-opt-conns').fill('2');
    await page.locator('#dj-opt-limit').fill('96');
  }
  assert.equal((await programJob(ownId)).speedLimit, 96 * KB, 'nothing changed');

  await page.locator('#dj-opt-conns').fill('1');
  await page.locator('#dj-opt-limit').fill('32');
  await shoot('drawer-form');
  await page.locator('#dj-opt-apply').click();
  await page.waitForFunction(() => document.getElementById('dj-options-form').hidden);
  let job = await programJob(ownId);
  assert.equal(job.status, 'downloading', 'it kept running');
  assert.equal(job.speedLimit, 32 * KB);
  assert.equal(job.connections, 1);
  assert.deepEqual(job.headers['User-Agent'], ['CorvelOptions/1'], 'headers untouched while running');
  assert.equal(await text('#dj-own-limit'), '32.0 KB/s');
  assert.equal(await text('#dj-own-conns'), '1');
  await page.waitForTimeout(1500); // what was under way at the old pace drains
  // Well under the old 96 KB/s: the program's counts come four times a second, so a short window
  // reads a little high.
  const rate = await rateOver(ownId, 4000);
  console.log(`changed to 32 KB/s while running: ${Math.round(rate)} B/s`);
  assert.ok(rate < 32 * KB * 1.5, `the new limit holds at once: ${Math.round(rate)} B/s`);

  // Paused: headers and mirrors open up; a masked cookie left as shown keeps its value.
  await page.locator('#dj-primary').click();
  await until('the job pauses', async () => (await programJob(ownId)).status === 'paused');
  await page.locator('#dj-options-edit').click();
  await page.waitForFunction(() => !document.getElementById('dj-opt-headers').disabled);
  assert.equal(await page.locator('#dj-opt-note').isVisible(), false);
  const shown = await page.locator('#dj-opt-headers').inputValue();
  assert.ok(shown.includes('Cookie: sid=••••••; theme=••••••') && !shown.includes('secret-one'), shown);
  await page.locator('#dj-opt-headers').fill(shown.replace('CorvelOptions/1', 'CorvelOptions/2').replace(/^X-Extra:.*$/m, ''));
  await page.locator('#dj-opt-mirrors').fill('');
  await page.locator('#dj-opt-limit').fill('');
  await page.locator('#dj-opt-apply').click();
  await page.waitForFunction(() => document.getElementById('dj-options-form').hidden);
  job = await programJob(ownId);
  assert.deepEqual(job.headers, {'User-Agent': ['CorvelOptions/2'], Referer: ['http://127.0.0.1/page'], Cookie: ['sid=secret-one; theme=dark']});
  assert.equal(job.mirrors, undefined, 'mirrors removed');
  assert.equal(job.speedLimit, undefined, 'no own limit');
  assert.equal(await text('#dj-own-limit'), 'None');
  assert.equal(await text('#dj-own-mirrors'), 'None');

  // Resumed, the new headers go out, the cookie with them.
  const before = server.requests.length;
  await page.locator('#dj-primary').click();
  const again = await until('a request with the changed headers', () =>
    server.requests.slice(before).find((r) => r.name === 'own.iso' && r.headers['user-agent'] === 'CorvelOptions/2'));
  assert.equal(again.headers.cookie, 'sid=secret-one; theme=dark');
  assert.equal(again.headers['x-extra'], undefined);
  // Deleted as the user does it, so no late event of its cancelled run brings its row back.
  await page.locator('#toolbar [data-act="delete"]').click();
  await page.locator('dialog.confirm button[value="ok"]').click();
  await until('the job is gone', async () => !(await programJob(ownId)) && !(await page.locator(`#list .row[data-id="${ownId}"]`).count()));
  assert.deepEqual(errors, []);
});

test('a captured download\'s headers: the browser\'s cookie only to its own host, the dialog\'s headers to every link and over the browser\'s, secrets masked in the drawer', async () => {
  await page.evaluate(() => window.corvel.api.SaveSettings({askOnCapture: true}));
  assert.deepEqual(await capture({url: server.url('captured.bin'), filename: '', headers: {Cookie: 'sid=browser-secret', 'User-Agent': 'Browser/1', Referer: 'http://127.0.0.1/from'}}), {ok: true});
  await page.waitForFunction(() => document.getElementById('add-dialog').open);
  assert.equal(await page.locator('#add-links').inputValue(), server.url('captured.bin'));
  await page.locator('#add-links').fill(`${server.url('captured.bin')}\n${other.url('beside.bin')}`);
  if (!(await isOpen('#add-options'))) await page.locator('#add-options summary').click();
  await page.locator('#add-headers').fill('user-agent: Typed/1\nX-Typed: yes');
  await page.locator('#add-ok').click();
  await page.waitForFunction(() => !document.getElementById('add-dialog').open);

  const onCaptured = await until('the captured link is fetched', () =>
    server.requests.find((r) => r.name === 'captured.bin' && r.method === 'GET'));
  assert.equal(onCaptured.headers.cookie, 'sid=browser-secret');
  assert.equal(onCaptured.headers.referer, 'http://127.0.0.1/from');
  assert.equal(onCaptured.headers['user-agent'], 'Typed/1', 'the typed header wins over the browser\'s');
  assert.equal(onCaptured.headers['x-typed'], 'yes');
  const beside = await until('the other host\'s link is fetched', () => other.requests.find((r) => r.name === 'beside.bin' && r.method === 'GET'));
  assert.equal(beside.headers.cookie, undefined, 'no cookie for another host');
  assert.equal(beside.headers.referer, undefined);
  assert.equal(beside.headers['user-agent'], 'Typed/1');
  assert.equal(beside.headers['x-typed'], 'yes');

  const job = await until('the captured job is listed', async () => (await programJobs()).find((j) => j.url === server.url('captured.bin')));
  await page.locator(`#list .row[data-id="${job.id}"]`).click();
  await until('its headers in the drawer', async () =>
    (await page.locator('#dj-own-headers .dj-line').allTextContents()).includes('Cookie: sid=••••••'));
  assert.equal(await page.evaluate(() => document.body.innerText.includes('browser-secret')), false);
  await page.evaluate(() => window.corvel.api.SaveSettings({askOnCapture: false}));
  assert.deepEqual(errors, []);
});

test('the program refuses option arguments of the wrong form, naming the argument', async () => {
  const [{id}] = await programJobs();
  const cases = [
    ['ChangeOptions', [id], /^ChangeOptions: expected 2 arguments, got 1$/],
    ['ChangeOptions', [id, 'fast'], /^ChangeOptions: argument 2 must be an object of options$/],
    ['ChangeOptions', [id, {connections: '2'}], /^ChangeOptions: argument 2: "connections" must be a whole number$/],
    ['ChangeOptions', [id, {speedLimit: 1.5}], /^ChangeOptions: argument 2: "speedLimit" must be a whole number$/],
    ['ChangeOptions', [id, {headers: ['Cookie: x']}], /^ChangeOptions: argument 2: "headers" must be an object/],
    ['ChangeOptions', [id, {headers: {Cookie: 1}}], /^ChangeOptions: argument 2: header "Cookie" must have a text value$/],
    ['ChangeOptions', [id, {mirrors: 'http://127.0.0.1/x'}], /^ChangeOptions: argument 2: "mirrors" must be a list of links$/],
    ['ChangeOptions', [id, {connections: 33}], /^connections must be from 1 to 32/],
    ['ChangeOptions', [id, {connections: 2 ** 40}], /^connections must be from 1 to 32/],
    ['ChangeOptions', ['no-such-job', {connections: 2}], /^no such job/],
    ['AddURLs', [[server.url('plain.bin')], {headers: 'Cookie: x'}], /^AddURLs: argument 2: "headers" must be an object/],
    ['AddURLs', [[server.url('plain.bin')], {headers: {'X-Bad': 'a\r\nInjected: yes'}}], /^header "X-Bad" holds a line break/],
  ];
  const ownValues = async () => (await programJobs()).map(({id: i, connections, speedLimit, headers, mirrors}) => ({i, connections, speedLimit, headers, mirrors}));
  const before = await ownValues();
  for (const [method, args, want] of cases) {
    const got = await page.evaluate(([m, a]) => window.corvel.api[m](...a).then(() => 'no error', (e) => e.message), [method, args]);
    assert.match(got, want, `${method} ${JSON.stringify(args)}`);
  }
  assert.deepEqual(await ownValues(), before, 'nothing changed');
  assert.deepEqual(errors, []);
});

test('the settings sheet saves resume at start and the torrent settings, the seed ratio as a ratio', async () => {
  await page.locator('#settings-button').click();
  await page.waitForFunction(() => document.getElementById('settings-dialog').open);
  const row = (key) => page.locator(`#settings-panes .set-row[data-key="${key}"]`);
  await page.locator('.settings-tab[data-pane="system"]').click();
  assert.equal(await row('resumeAtStart').locator('input').isChecked(), false, 'off by default in the desktop program');
  await row('resumeAtStart').locator('.switch').click();
  await page.locator('.settings-tab[data-pane="torrents"]').click();
  assert.equal(await row('seedRatioPercent').locator('input').inputValue(), '1.0');
  await shoot('settings-torrents');
  await row('seedRatioPercent').locator('input').fill('1.5');
  await row('seedMinutes').locator('input').fill('30');
  await row('uploadLimitKB').locator('input').fill('128');
  await row('maxPeers').locator('input').fill('80');
  await row('torrentPort').locator('input').fill('');
  await row('encryption').locator('label', {hasText: 'Required'}).click();
  await row('dht').locator('.switch').click();
  await row('peerExchange').locator('.switch').click();
  await page.locator('#settings-save').click();
  await page.waitForFunction(() => !document.getElementById('settings-dialog').open);
  const saved = JSON.parse(await readFile(path.join(program.stateDir, 'settings.json'), 'utf8'));
  const keys = ['resumeAtStart', 'seedRatioPercent', 'seedMinutes', 'uploadLimitKB', 'maxPeers', 'torrentPort', 'encryption', 'dht', 'peerExchange'];
  assert.deepEqual(Object.fromEntries(keys.map((k) => [k, saved[k]])), {
    resumeAtStart: true, seedRatioPercent: 150, seedMinutes: 30, uploadLimitKB: 128, maxPeers: 80, torrentPort: 6881,
    encryption: 'required', dht: false, peerExchange: false,
  });
  await page.locator('#settings-button').click();
  await page.locator('.settings-tab[data-pane="torrents"]').click();
  assert.equal(await row('seedRatioPercent').locator('input').inputValue(), '1.5');
  assert.equal(await row('torrentPort').locator('input').inputValue(), '6881');
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
});

test('screenshots at 940 pixels, dark and light: the Options part, the drawer and its form, the Torrents pane', async () => {
  await page.setViewportSize({width: 940, height: 860});
  // Added paused, so its headers and mirrors can be set at once.
  await page.evaluate((url) => window.corvel.api.AddURLs([url], {paused: true, allowDuplicates: true}), server.url('own.iso'));
  const id = (await programJobs()).find((j) => j.status === 'paused').id;
  await page.evaluate(([i, url]) => window.corvel.api.ChangeOptions(i, {
    connections: 4, speedLimit: 512 * 1024, mirrors: [url],
    headers: {'User-Agent': 'Mozilla/5.0 (X11; Linux x86_64) Corvel', Cookie: 'sid=secret-two; lang=en', Authorization: 'Bearer secret-three'},
  }), [id, server.url('own-mirror.iso')]);
  await page.locator(`#list .row[data-id="${id}"]`).click();
  for (const theme of ['dark', 'light']) {
    if (await page.evaluate(() => document.documentElement.dataset.theme) !== theme) await page.locator('#theme-toggle').click();
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await until('the drawer shows the options', async () => (await text('#dj-own-limit')) === '512.0 KB/s');
    assert.deepEqual(await page.locator('#dj-own-headers .dj-line').allTextContents(),
      ['Authorization: Bearer ••••••', 'Cookie: sid=••••••; lang=••••••', 'User-Agent: Mozilla/5.0 (X11; Linux x86_64) Corvel']);
    await page.locator('#drawer-body').evaluate((e) => e.scrollTo(0, e.scrollHeight));
    await shoot(`drawer-940-${theme}`);
    await page.locator('#dj-options-edit').click();
    await page.locator('#drawer-body').evaluate((e) => e.scrollTo(0, e.scrollHeight));
    await shoot(`drawer-form-940-${theme}`);
    await page.locator('#dj-opt-cancel').click();
    await openAddDialog();
    await page.locator('#add-links').fill('https://downloads.example.com/tools/Setup-Studio-2.4.exe');
    if (!(await isOpen('#add-options'))) await page.locator('#add-options summary').click();
    await page.locator('#add-headers').fill('Referer: https://downloads.example.com/tools\nCookie: sid=1');
    await shoot(`add-940-${theme}`);
    await closeAddDialog();
    await page.locator('#settings-button').click();
    await page.locator('.settings-tab[data-pane="torrents"]').click();
    await shoot(`settings-torrents-940-${theme}`);
    await page.locator('#settings-panes').evaluate((e) => e.scrollTo(0, e.scrollHeight));
    await shoot(`settings-torrents-end-940-${theme}`);
    await page.locator('.settings-tab[data-pane="system"]').click();
    await shoot(`settings-system-940-${theme}`);
    await page.keyboard.press('Escape');
  }
  assert.equal(await page.evaluate(() => document.body.innerText.includes('secret-')), false);
  assert.deepEqual(errors, []);
});
