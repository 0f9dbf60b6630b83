// The content script under node: clicks on links in a fake page, with the extension's messaging
// and storage faked. What it must get right: which clicks it takes from the page, what it tells
// the background, and that a magnet link the program did not take still opens as usual.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';
import vm from 'node:vm';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const source = readFileSync(path.join(root, 'extension/src/content.js'), 'utf8');
const MAGNET = 'magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567';

// Loads the script into a fresh page. answer: what the background replies to a magnet message
// (a value, NO_ANSWER, or an Error for a failed send); capture: the stored switch.
const NO_ANSWER = Symbol('no answer');
async function loadPage({answer = {taken: true}, capture = true} = {}) {
  const sent = [];
  const opened = [];
  const storageListeners = [];
  let clickListener;
  class Element {
    constructor(href) {
      this.href = href;
    }
    closest(selector) {
      return selector === 'a[href]' && this.href ? this : null;
    }
  }
  const api = {
    runtime: {
      sendMessage(message) {
        sent.push(JSON.parse(JSON.stringify(message)));  // out of the page's realm
        if (message.magnet === undefined) return Promise.resolve(undefined);
        if (answer === NO_ANSWER) return Promise.resolve(undefined);
        return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
      },
    },
    storage: {
      local: {get: async (defaults) => ({...defaults, ...(capture === undefined ? {} : {capture})})},
      onChanged: {addListener: (f) => storageListeners.push(f)},
    },
  };
  const context = vm.createContext({
    chrome: api,
    Element,
    Promise,
    document: {addEventListener: (type, f, useCapture) => type === 'click' && useCapture && (clickListener = f)},
    window: {location: {assign: (url) => opened.push(url)}},
  });
  vm.runInContext(source, context);
  await new Promise((r) => setTimeout(r, 0));  // the stored switch arrives
  const click = async (href, keys = {}) => {
    const e = {target: new Element(href), isTrusted: true, button: 0, altKey: false, ctrlKey: false, shiftKey: false, metaKey: false, defaultPrevented: false, ...keys};
    e.preventDefault = () => (e.defaultPrevented = true);
    clickListener(e);
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    return e.defaultPrevented;
  };
  const switchCapture = (on) => storageListeners.forEach((f) => f({capture: {newValue: on}}, 'local'));
  return {sent, opened, click, switchCapture};
}

test('clicks on links: what the page keeps, what the background hears, what opens anyway', async () => {
  const cases = [
    {name: 'a magnet link the program takes', href: MAGNET, prevented: true, sent: [{magnet: MAGNET}], opened: []},
    {name: 'a magnet link in capitals', href: 'MAGNET:?xt=urn:btih:1', prevented: true, sent: [{magnet: 'MAGNET:?xt=urn:btih:1'}], opened: []},
    {name: 'a magnet link the program refuses', href: MAGNET, answer: {taken: false}, prevented: true, sent: [{magnet: MAGNET}], opened: [MAGNET]},
    {name: 'a magnet link with no answer', href: MAGNET, answer: NO_ANSWER, prevented: true, sent: [{magnet: MAGNET}], opened: [MAGNET]},
    {name: 'a magnet link with the background gone', href: MAGNET, answer: new Error('Receiving end does not exist'), prevented: true, sent: [{magnet: MAGNET}], opened: [MAGNET]},
    {name: 'a magnet link with capture off', href: MAGNET, capture: false, prevented: false, sent: [], opened: []},
    {name: 'a magnet link with Ctrl held', href: MAGNET, keys: {ctrlKey: true}, prevented: false, sent: [], opened: []},
    {name: 'a magnet link with the middle button', href: MAGNET, keys: {button: 1}, prevented: false, sent: [], opened: []},
    {name: 'a magnet link clicked by the page\'s script', href: MAGNET, keys: {isTrusted: false}, prevented: false, sent: [], opened: []},
    {name: 'a magnet link the page already handled', href: MAGNET, keys: {defaultPrevented: true}, prevented: true, sent: [], opened: []},
    {name: 'a magnet link with Alt held', href: MAGNET, keys: {altKey: true}, prevented: false, sent: [{altClick: MAGNET}], opened: []},
    {name: 'an http link with Alt held', href: 'https://a.example/f.zip', keys: {altKey: true}, prevented: false, sent: [{altClick: 'https://a.example/f.zip'}], opened: []},
    {name: 'a plain http link', href: 'https://a.example/f.zip', prevented: false, sent: [], opened: []},
    {name: 'not a link', href: '', prevented: false, sent: [], opened: []},
  ];
  for (const c of cases) {
    const page = await loadPage({answer: c.answer, capture: c.capture});
    const prevented = await page.click(c.href, c.keys);
    assert.equal(prevented, c.prevented, c.name);
    assert.deepEqual(page.sent, c.sent, c.name);
    assert.deepEqual(page.opened, c.opened, c.name);
  }
});

test('switching capture off and on reaches a page that is already open', async () => {
  const page = await loadPage();
  page.switchCapture(false);
  assert.equal(await page.click(MAGNET), false);
  page.switchCapture(true);
  assert.equal(await page.click(MAGNET), true);
  assert.deepEqual(page.sent, [{magnet: MAGNET}]);
});
