// WebShell refuses everyone but the holder of the start address, and a refused request calls
// nothing: no token, a wrong or reused token, a wrong Host, a foreign Origin, a cross-site form,
// the cookie without the session's key (as another server on this host would replay it).
import assert from 'node:assert/strict';
import http from 'node:http';
import {after, before, test} from 'node:test';
import {launchBrowser, send, startServer} from './harness.mjs';

let server;
let browser;
let page;
let cookie;  // the session, as the browser holds it
let key;  // the session's key, as the page keeps it

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(server.address);
  await page.waitForFunction(() => document.getElementById('count').textContent !== '…');
  [cookie] = await browser.context.cookies();
  key = await page.evaluate(() => localStorage.getItem('corvel-session'));
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// A request as the page would send it, with the parts a test changes.
function request(change = {}) {
  const headers = {
    'Host': server.host, 'Origin': server.origin, 'Content-Type': 'application/json',
    'Cookie': `${cookie.name}=${cookie.value}`, 'X-Corvel-Session': key, ...change.headers,
  };
  for (const [k, v] of Object.entries(headers)) if (v === undefined) delete headers[k];
  return send(server.port, {method: 'POST', path: '/call/Echo', body: '["x"]', ...change, headers});
}

const callCount = async () => JSON.parse((await request({path: '/call/CallCount', body: '[]'})).body).result;

test('the token becomes an HttpOnly SameSite=Strict cookie and leaves the address', async () => {
  assert.equal(page.url(), `${server.origin}/`);
  assert.equal(cookie.name, `corvel-${server.port}`);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.notEqual(cookie.value, server.token);
  // The key came in the address's fragment and left it at once.
  assert.match(key, /^[0-9a-f]{32}$/);
  assert.notEqual(key, cookie.value);
});

test('every answer forbids framing and limits the page to its own origin', async () => {
  for (const path of ['/', '/page.js', '/call/Echo']) {
    const reply = await request(path === '/call/Echo' ? {} : {method: 'GET', path, body: undefined});
    assert.equal(reply.status, 200, path);
    const csp = reply.headers['content-security-policy'];
    assert.match(csp, /(^|; )frame-ancestors 'none'(;|$)/, path);
    assert.match(csp, /(^|; )default-src 'self'(;|$)/, path);
    assert.equal(reply.headers['x-frame-options'], 'DENY', path);
  }
});

test('refused requests call nothing', async () => {
  const wrongToken = server.token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
  const wsHandshake = {
    'Connection': 'Upgrade', 'Upgrade': 'websocket', 'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
  };
  const cases = [
    ['no cookie: the page', {method: 'GET', path: '/', body: undefined, headers: {Cookie: undefined}}, 403],
    ['no cookie: a call', {headers: {Cookie: undefined}}, 403],
    ['wrong token', {method: 'GET', path: `/?token=${wrongToken}`, body: undefined, headers: {Cookie: undefined}}, 403],
    ['the used token again', {method: 'GET', path: `/?token=${server.token}`, body: undefined, headers: {Cookie: undefined}}, 403],
    ['a wrong cookie', {headers: {Cookie: `${cookie.name}=${wrongToken}`}}, 403],
    ['wrong Host (DNS rebinding)', {headers: {Host: `attacker.example:${server.port}`}}, 403],
    ['Host localhost', {headers: {Host: `localhost:${server.port}`}}, 403],
    ['wrong Host: the page', {method: 'GET', path: '/', body: undefined, headers: {Host: 'attacker.example'}}, 403],
    ['foreign Origin', {headers: {Origin: 'http://attacker.example'}}, 403],
    ['Origin of another local port', {headers: {Origin: `http://127.0.0.1:${server.port + 1}`}}, 403],
    ['Origin null', {headers: {Origin: 'null'}}, 403],
    ['no Origin', {headers: {Origin: undefined}}, 403],
    ['form content type', {headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: 'a=b'}, 415],
    ['text/plain', {headers: {'Content-Type': 'text/plain'}}, 415],
    ['a call by GET', {method: 'GET', body: undefined}, 405],
    ['events from a foreign Origin', {method: 'GET', path: '/events', body: undefined,
      headers: {...wsHandshake, 'Content-Type': undefined, 'Origin': 'http://attacker.example'}}, 403],
    ['events with no cookie', {method: 'GET', path: `/events?session=${key}`, body: undefined,
      headers: {...wsHandshake, 'Content-Type': undefined, 'Cookie': undefined}}, 403],
    ['the cookie without the key', {headers: {'X-Corvel-Session': undefined}}, 403],
    ['the cookie with a wrong key', {headers: {'X-Corvel-Session': cookie.value}}, 403],
    ['events without the key', {method: 'GET', path: '/events', body: undefined,
      headers: {...wsHandshake, 'Content-Type': undefined}}, 403],
    ['a body over 2 MiB', {body: JSON.stringify(['x'.repeat(3 << 20)])}, 413],
  ];
  const before = await callCount();
  for (const [name, change, status] of cases) {
    const reply = await request(change);
    assert.equal(reply.status, status, name);
    assert.doesNotMatch(reply.body, /result/, name);
  }
  assert.equal(await callCount(), before);

  // The same requests made right are accepted: the refusals above are the checks at work.
  assert.equal((await request()).body, '{"result":["x"]}');
  const events = await request({method: 'GET', path: `/events?session=${key}`, body: undefined,
    headers: {...wsHandshake, 'Content-Type': undefined}});
  assert.equal(events.status, 101);
  assert.equal(await callCount(), before + 1);
});

test('a cross-site form POST or fetch from a page the browser also has open calls nothing', async () => {
  // Another server on 127.0.0.1 is the same site for cookies, so the browser sends the session:
  // only the Origin and content-type checks stand in the way.
  const target = `${server.origin}/call/Echo`;
  const attacker = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!doctype html><form method="POST" action="${target}" enctype="text/plain">
      <input name='["x", "' value='"]'></form>
      <script>
        fetch(${JSON.stringify(target)}, {method: 'POST', mode: 'no-cors', credentials: 'include',
          headers: {'Content-Type': 'application/json'}, body: '["y"]'}).finally(() => document.forms[0].submit());
      </script>`);
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  try {
    const before = await callCount();
    const attackPage = await browser.context.newPage();
    const formReply = attackPage.waitForResponse((r) => r.url() === target && r.request().resourceType() === 'document');
    await attackPage.goto(`http://127.0.0.1:${attacker.address().port}/`);
    assert.equal((await formReply).status(), 403);
    assert.equal(await callCount(), before);
  } finally {
    attacker.closeAllConnections();  // the browser keeps its connection open
    attacker.close();
  }
});

test('the log names refused requests but never the token or the session', async () => {
  await server.stop();
  const log = server.log();
  assert.match(log, /refused GET \/: wrong or used token/);
  assert.match(log, /refused POST \/call\/Echo: foreign origin/);
  assert.ok(!log.includes(server.token), 'the token appears in the log');
  assert.ok(!log.includes(cookie.value), 'the session appears in the log');
  assert.ok(!log.includes(key), 'the session key appears in the log');
});
