// The shell contract, in Chromium against WebShell: calls, errors, events, events kept until the
// page is ready, and 100 concurrent calls while events stream.
import assert from 'node:assert/strict';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {launchBrowser, send, startServer} from './harness.mjs';

let server;
let browser;
let page;
const pageErrors = [];

async function openPage() {
  const p = await browser.context.newPage();
  p.on('console', (m) => {
    // The browser asks for /favicon.ico by itself; the test page has none.
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) pageErrors.push(`${m.text()} ${m.location().url}`);
  });
  p.on('pageerror', (e) => pageErrors.push(String(e)));
  return p;
}

function received(p, name, count) {
  return p.waitForFunction(([n, c]) => window.received.filter((e) => e.name === n).length >= c, [name, count])
    .then(() => p.evaluate((n) => window.received.filter((e) => e.name === n), name));
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  page = await openPage();
  await page.goto(server.address);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the start address leads to the page with its transport loaded first', async () => {
  assert.equal(page.url(), `${server.origin}/`);  // the token left the address bar
  const first = await page.evaluate(() => document.scripts[0].getAttribute('src'));
  assert.equal(first, '/__corvel/transport.js');
});

test('events sent before the page was ready arrive after it, in order', async () => {
  const early = await received(page, 'early', 2);
  assert.deepEqual(early, [{name: 'early', payload: 1}, {name: 'early', payload: {text: 'two'}}]);
});

test('a call round trip with several arguments', async () => {
  const args = ['text é ✓ "q"', 42, -1.5, true, null, {a: [1, {b: 'c'}]}, []];
  assert.deepEqual(await page.evaluate((a) => window.__corvelTransport.call('Echo', a), args), args);
  assert.equal(await page.evaluate(() => window.__corvelTransport.call('Sum', [1, 2, 3.5])), 6.5);
  assert.equal(await page.evaluate(() => window.__corvelTransport.call('ChooseFolder', ['downloads'])),
    '/picked/downloads');
});

test('an error rejects the call with the exact text', async () => {
  const outcome = (name, args) => page.evaluate(async ([n, a]) => {
    try {
      return ['resolved', await window.__corvelTransport.call(n, a)];
    } catch (e) {
      return [e instanceof Error ? 'Error' : typeof e, e.message];
    }
  }, [name, args]);
  const cases = [
    [['Fail', ['no such job: 7 — "quoted"']], ['Error', 'no such job: 7 — "quoted"']],
    [['Sum', [1, 'x']], ['Error', 'not a number: "x"']],
    [['Nope', []], ['Error', 'no such method: "Nope"']],
  ];
  for (const [[name, args], want] of cases) assert.deepEqual(await outcome(name, args), want, name);
});

test('an event with a payload', async () => {
  await page.evaluate(() => window.__corvelTransport.call('Stream', ['job:update', 1]));
  assert.deepEqual(await received(page, 'job:update', 1), [{name: 'job:update', payload: {seq: 0}}]);
});

test("the shell's own operations: the page writes the clipboard, window operations do nothing", async () => {
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: server.origin});
  await page.bringToFront();
  const result = await page.evaluate(async () => {
    const call = window.__corvelTransport.call;
    const answers = [];
    for (const [name, args] of [['shell.setClipboard', ['https://example.com/a.iso']], ['shell.minimise'],
      ['shell.toggleMaximise'], ['shell.beginDrag']]) answers.push(await call(name, args));
    return {answers, clipboard: await navigator.clipboard.readText()};
  });
  assert.deepEqual(result, {answers: [null, null, null, null], clipboard: 'https://example.com/a.iso'});
});

test('100 concurrent calls are answered correctly while events stream', async () => {
  const result = await page.evaluate(async () => {
    const call = window.__corvelTransport.call;
    const order = [];
    const slow = call('Slow', [1500, 'slow']).then((v) => order.push(v));
    const stream = call('Stream', ['tick', 300]);
    const answers = await Promise.all(Array.from({length: 100}, (_, i) => call('Echo', [i, `n${i}`])));
    order.push('fast');
    await Promise.all([slow, stream]);
    return {answers, order};
  });
  result.answers.forEach((answer, i) => assert.deepEqual(answer, [i, `n${i}`]));
  assert.deepEqual(result.order, ['fast', 'slow']);  // a slow handler held up no other call
  const ticks = await received(page, 'tick', 300);
  assert.deepEqual(ticks.map((e) => e.payload.seq), Array.from({length: 300}, (_, i) => i));
});

test('events sent while no page is open arrive at the next page', async () => {
  const [cookie] = await browser.context.cookies();
  // The session's key the page keeps beside the cookie, sent with every call.
  const key = await page.evaluate(() => localStorage.getItem('corvel-session'));
  assert.ok(key, 'the page keeps no session key');
  const closed = () => server.log().split('a page closed the event socket').length - 1;
  const closedBefore = closed();
  await page.close();
  while (closed() === closedBefore) await new Promise((resolve) => setTimeout(resolve, 20));
  const reply = await send(server.port, {
    method: 'POST', path: '/call/Stream', body: '["away",3]',
    headers: {'Host': server.host, 'Origin': server.origin, 'Content-Type': 'application/json',
      'Cookie': `${cookie.name}=${cookie.value}`, 'X-Corvel-Session': key},
  });
  assert.equal(reply.body, '{"result":3}');
  page = await openPage();
  await page.goto(`${server.origin}/`);
  const away = await received(page, 'away', 3);
  assert.deepEqual(away.map((e) => e.payload.seq), [0, 1, 2]);
});

test('the page renders; a screenshot is kept in the build tree', async () => {
  await page.waitForFunction(() => document.getElementById('count').textContent !== '…');
  const file = path.join(process.env.WEBSHELL_ARTIFACTS ?? '.', 'webshell-test-page.png');
  await page.setViewportSize({width: 900, height: 420});
  await page.screenshot({path: file});
  assert.deepEqual(pageErrors, []);  // nothing refused by the page's security policy, no script error
});

test('Quit from the page ends the server', async () => {
  await page.evaluate(() => window.__corvelTransport.call('Quit', []));
  assert.deepEqual(await server.exited, {code: 0, signal: null});
});
