// The add dialog and link intake in Chromium: link extraction and range patterns, the 5,000-link cap,
// the dialog's request and toast, duplicates answered with "Add anyway", failures in the error line,
// the folder picker, Enter and Escape; paste and drop on the window; a browser capture accepted
// (its pending id reaches the program) and declined (the pending id is discarded). Screenshots of
// the dialog in both themes are saved as artefacts.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';
import {artifactsDir, openPage} from './page/page_harness.mjs';
import {browser, server, usePages} from './page/use_pages.mjs';
import {demoJobs} from './page/demo_jobs.mjs';

usePages();

async function start(seed = {}, options = {}) {
  const opened = await openPage(browser, server, {...options, seed: {jobs: [], tick: 0, ...seed}});
  await opened.page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Engine ready');
  return opened;
}
const dialogOpen = (page) => page.evaluate(() => document.getElementById('add-dialog').open);
const waitClosed = (page) => page.waitForFunction(() => !document.getElementById('add-dialog').open);
const waitOpen = (page) => page.waitForFunction(() => document.getElementById('add-dialog').open);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (page, id) => page.evaluate((i) => document.getElementById(i).checkVisibility(), id);
const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.innerText.replace(/\s+/g, ' ').trim()));
const extract = (page, input) => page.evaluate(async (t) => (await import('/app.js')).extractLinks(t), input);

test('links are extracted from text and range patterns expand', async () => {
  const {page} = await start();
  const n = (from, to, width) => Array.from({length: to - from + 1}, (_, i) => String(from + i).padStart(width, '0'));
  const cases = [
    ['two-digit bounds keep their width', 'https://h.test/f[01-03].zip', ['f01', 'f02', 'f03'].map((f) => `https://h.test/${f}.zip`)],
    ['a one-digit first bound is not padded', 'https://h.test/p[8-11]', n(8, 11, 1).map((v) => `https://h.test/p${v}`)],
    ['three-digit bounds', 'https://h.test/[001-120].jpg', n(1, 120, 3).map((v) => `https://h.test/${v}.jpg`)],
    ['digits count down', 'https://h.test/v[3-1]', ['3', '2', '1'].map((v) => `https://h.test/v${v}`)],
    ['letters count down', 'https://h.test/[c-a].bin', ['c', 'b', 'a'].map((v) => `https://h.test/${v}.bin`)],
    ['upper-case letters', 'https://h.test/[X-Z]', ['X', 'Y', 'Z'].map((v) => `https://h.test/${v}`)],
    ['two groups multiply', 'https://h.test/[a-b]/[1-2].txt',
      ['a/1', 'a/2', 'b/1', 'b/2'].map((v) => `https://h.test/${v}.txt`)],
    ['no group or a malformed one: the link itself', 'https://h.test/[1-x] ftp://h.test/[]', ['https://h.test/[1-x]', 'ftp://h.test/[]']],
    ['repeats are dropped, first appearance kept',
      'https://b.test/1 https://a.test/2\nhttps://b.test/1 https://h.test/[1-2] https://h.test/1', ['https://b.test/1', 'https://a.test/2', 'https://h.test/1', 'https://h.test/2']],
    ['scheme case ignored, quotes and angle brackets end a link, other text ignored',
      'see HTTPS://A.test/x, <a href="ftp://b.test/y">b</a> and \'http://c.test/z\' or mailto:x@y.test www.d.test',
      ['HTTPS://A.test/x,', 'ftp://b.test/y', 'http://c.test/z']],
    ['nothing', 'no links here', []],
  ];
  for (const [name, input, want] of cases) assert.deepEqual(await extract(page, input), want, name);

  // The cap: one group or a product of two stops at 5,000 links; long bounds stay exact.
  for (const input of ['https://h.test/[0-9999]', 'https://h.test/[00-99]/[00-99]']) {
    const links = await extract(page, input);
    assert.equal(links.length, 5000, input);
    assert.equal(new Set(links).size, 5000, input);
  }
  const long = await extract(page, 'https://h.test/[12345678901234567890-12345678901234567891]');
  assert.deepEqual(long, ['https://h.test/12345678901234567890', 'https://h.test/12345678901234567891']);
  await page.close();
});

test('the dialog counts links, sends its options to AddURLs and reports the add', async () => {
  const {page, backend, errors} = await start({settings: {downloadDir: '/srv/dl', autoSort: true}});
  await page.keyboard.press('Control+N');
  await waitOpen(page);
  assert.equal(await page.inputValue('#add-links'), '');
  assert.equal(await page.inputValue('#add-dir'), '/srv/dl');
  assert.equal(await page.isChecked('#add-sort'), true);
  assert.equal(await page.isChecked('#add-paused'), false);
  assert.equal(await text(page, 'add-count'), '');

  // Nothing to add: the dialog stays open with the error.
  await page.click('#add-ok');
  assert.equal(await text(page, 'add-error'), 'Paste at least one http://, https:// or ftp:// link.');
  assert.equal(await dialogOpen(page), true);
  assert.deepEqual(await backend.callsOf('AddURLs'), []);

  // One link shows the name and checksum fields; two hide them and relabel the button.
  await page.fill('#add-links', 'https://files.test/a.iso');
  assert.equal(await text(page, 'add-count'), '1 link');
  assert.equal(await text(page, 'add-ok'), 'Download');
  assert.equal(await shown(page, 'add-single'), true);
  await page.fill('#add-links', 'https://files.test/part[1-3].rar');
  assert.equal(await text(page, 'add-count'), '3 links');
  assert.equal(await text(page, 'add-ok'), 'Download 3');
  assert.equal(await shown(page, 'add-single'), false);

  // A single link with a name, a checksum and "paused", confirmed with Enter in the folder field.
  await page.fill('#add-links', 'https://files.test/a.iso');
  await page.fill('#add-name', '  disk.iso ');
  await page.fill('#add-checksum', ' sha256:abc ');
  await page.fill('#add-dir', ' /srv/other ');
  await page.check('#add-paused');
  await page.uncheck('#add-sort');
  await page.focus('#add-dir');
  await page.keyboard.press('Enter');
  await waitClosed(page);
  assert.deepEqual(await backend.callsOf('AddURLs'), [[['https://files.test/a.iso'], {
    dir: '/srv/other', filename: 'disk.iso', paused: true, autoSort: false, checksum: 'sha256:abc', allowDuplicates: false, pendingId: '',
  }]]);
  await page.locator('.toast.ok').waitFor();
  assert.deepEqual(await toastTexts(page), ['Download added Added paused — resume when ready']);

  // Several links drop the name and checksum; the toast counts them. Ctrl+Enter in the links confirms.
  await page.click('#new-download');
  await waitOpen(page);
  assert.equal(await page.inputValue('#add-name'), '', 'each opening starts fresh');
  await page.fill('#add-checksum', 'ffff');
  await page.fill('#add-links', 'x https://files.test/b[1-2].bin y');
  await page.keyboard.press('Control+Enter');
  await waitClosed(page);
  const [links, request] = (await backend.callsOf('AddURLs'))[1];
  assert.deepEqual(links, ['https://files.test/b1.bin', 'https://files.test/b2.bin']);
  assert.equal(request.filename, '');
  assert.equal(request.checksum, '');
  await page.waitForFunction(() => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === '2 downloads added'));

  // One new link, not paused: the toast names its file, not the host it comes from; Enter in the
  // links while they are one line confirms, Shift+Enter starts a second line.
  const addOne = async (links, name, confirm) => {
    await page.evaluate(() => { for (const t of document.querySelectorAll('.toast')) t.remove(); });
    await page.click('#new-download');
    await page.fill('#add-links', links);
    await page.fill('#add-name', name);
    await confirm();
    await waitClosed(page);
    await page.locator('.toast-body').first().waitFor();
    return page.locator('.toast-body').first().textContent();
  };
  const enter = () => page.press('#add-links', 'Enter');
  assert.equal(await addOne('https://mirror.example.test/c.zip', '', enter), 'c.zip');
  assert.equal(await addOne('https://mirror.example.test/dl/My%20Report.pdf?x=1', '', () => page.click('#add-ok')), 'My Report.pdf');
  assert.equal(await addOne('https://mirror.example.test/d.bin', 'named.bin', enter), 'named.bin');
  assert.equal(await addOne('https://only-a-host.example.test/', '', enter), 'only-a-host.example.test');
  await page.click('#new-download');
  await page.fill('#add-links', 'https://files.test/first.iso');
  await page.press('#add-links', 'Shift+Enter');
  await page.keyboard.type('https://files.test/second.iso');
  assert.equal(await page.inputValue('#add-links'), 'https://files.test/first.iso\nhttps://files.test/second.iso');
  await page.press('#add-links', 'Enter');
  assert.equal(await page.inputValue('#add-links'), 'https://files.test/first.iso\nhttps://files.test/second.iso\n', 'Enter in several lines is a new line');
  assert.equal(await dialogOpen(page), true);
  await page.keyboard.press('Escape');
  await waitClosed(page);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the 5,000-link cap holds through the dialog', async () => {
  const {page, backend} = await start();
  await page.click('#new-download');
  await page.fill('#add-links', 'https://h.test/f[1-6000].bin');
  assert.equal(await text(page, 'add-count'), '5000 links');
  assert.equal(await text(page, 'add-ok'), 'Download 5000');
  await page.click('#add-ok');
  await waitClosed(page);
  const [[links]] = await backend.callsOf('AddURLs');
  assert.equal(links.length, 5000);
  assert.equal(links.at(-1), 'https://h.test/f5000.bin');
  assert.equal((await backend.ids()).length, 5000);
  await page.close();
});

test('duplicates: the warning keeps the dialog open and "Add anyway" adds them', async () => {
  const queued = ['https://h.test/a.bin', 'https://h.test/b.bin'];
  const {page, backend} = await start({jobs: queued.map((url, i) => ({id: `q${i}`, url, status: 'paused'}))});
  const cases = [
    ['https://h.test/a.bin', 'This link is already in your downloads.'],
    [queued.join('\n'), 'All 2 links are already in your downloads.'],
  ];
  for (const [input, warning] of cases) {
    await page.click('#new-download');
    await page.fill('#add-links', input);
    await page.click('#add-ok');
    await page.locator('#add-dup').waitFor({state: 'visible'});
    assert.equal(await text(page, 'add-dup-text'), warning);
    assert.equal(await dialogOpen(page), true);
    assert.equal(await page.isEnabled('#add-ok'), true);
    assert.equal((await backend.ids()).length, 2, 'nothing added');
    // An edit of the links hides the warning; Escape leaves everything as it was.
    await page.press('#add-links', 'End');
    await page.keyboard.type(' ');
    assert.equal(await shown(page, 'add-dup'), false);
    await page.keyboard.press('Escape');
    await waitClosed(page);
  }

  await page.click('#new-download');
  await page.fill('#add-links', queued.join('\n'));
  await page.click('#add-ok');
  await page.locator('#add-anyway').click();
  await waitClosed(page);
  const calls = await backend.callsOf('AddURLs');
  assert.equal(calls.at(-1)[1].allowDuplicates, true);
  assert.equal((await backend.ids()).length, 4);
  await page.waitForFunction(() => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === '2 downloads added'));

  // The flag does not outlive the opening; a partly duplicate add says what was skipped.
  await page.click('#new-download');
  await page.fill('#add-links', 'https://h.test/a.bin https://h.test/new.bin');
  await page.click('#add-ok');
  await waitClosed(page);
  assert.equal((await backend.callsOf('AddURLs')).at(-1)[1].allowDuplicates, false);
  await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) =>
    t.querySelector('.toast-title').textContent === 'Download added' && t.querySelector('.toast-body')?.textContent === '1 already in the list — skipped'));
  await page.close();
});

test('a failed add shows its text in the dialog; the folder picker fills the folder', async () => {
  const {page, backend} = await start({settings: {downloadDir: '/srv/dl'}});
  await backend.fail('AddURLs', 'open /srv/dl/a.bin: permission denied');
  await page.click('#new-download');
  await page.fill('#add-links', 'https://h.test/a.bin');
  await page.click('#add-ok');
  await page.locator('#add-error').waitFor({state: 'visible'});
  assert.equal(await text(page, 'add-error'), 'open /srv/dl/a.bin: permission denied');
  assert.equal(await dialogOpen(page), true);
  assert.equal(await page.isEnabled('#add-ok'), true);
  await backend.heal('AddURLs');

  // A cancelled picker changes nothing; a chosen folder replaces the field.
  await page.click('#add-browse');
  await page.waitForFunction(() => window.__fake.callsOf('ChooseFolder').length === 1);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await page.inputValue('#add-dir'), '/srv/dl');
  await backend.answerFolder('/mnt/big disk');
  await page.click('#add-browse');
  await page.waitForFunction(() => document.getElementById('add-dir').value === '/mnt/big disk');

  await page.click('#add-ok');
  await waitClosed(page);
  assert.equal((await backend.callsOf('AddURLs')).at(-1)[1].dir, '/mnt/big disk');
  assert.equal(await shown(page, 'add-error'), false);
  await page.close();
});

test('paste on the list opens the dialog with the links; other pastes are left alone', async () => {
  const {page} = await start({jobs: demoJobs()});
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: server.url});
  const paste = async (clip) => {
    await page.evaluate((t) => navigator.clipboard.writeText(t), clip);
    await page.keyboard.press('Control+V');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  };
  await page.locator('#list .row[data-id="d2"]').click();
  await paste('no links, just words');
  assert.equal(await dialogOpen(page), false);

  await paste('grab https://h.test/x.zip and https://h.test/x.zip again, then ftp://h.test/y[1-2]');
  await waitOpen(page);
  assert.equal(await page.inputValue('#add-links'), 'https://h.test/x.zip\nftp://h.test/y1\nftp://h.test/y2');
  assert.equal(await text(page, 'add-count'), '3 links');
  // Into a field of the open dialog, a paste is ordinary typing.
  await paste(' https://h.test/z');
  assert.match(await page.inputValue('#add-links'), /y2 https:\/\/h\.test\/z$/);
  await page.keyboard.press('Escape');
  await waitClosed(page);

  // Into the search field: no dialog.
  await page.click('#search');
  await paste('https://h.test/q');
  assert.equal(await dialogOpen(page), false);
  assert.equal(await page.inputValue('#search'), 'https://h.test/q');
  await page.close();
});

// A drag carrying `data` (type → text) over the page, as the browser would send it.
function drag(page, type, target, data) {
  return page.evaluate(([t, sel, d]) => {
    const dt = new DataTransfer();
    for (const [k, v] of Object.entries(d)) dt.setData(k, v);
    const ev = new DragEvent(t, {dataTransfer: dt, bubbles: true, cancelable: true});
    document.querySelector(sel).dispatchEvent(ev);
    return ev.defaultPrevented;
  }, [type, target, data]);
}

test('links dropped on the window open the dialog; a drop without links says so', async () => {
  const {page} = await start({jobs: demoJobs()});
  const veil = () => shown(page, 'drop-veil');
  const uri = {'text/uri-list': '# from the browser\r\nhttps://h.test/d1.iso\r\nhttps://h.test/d2.iso', 'text/plain': 'ignored https://h.test/no'};

  // Entering nested elements is counted: the veil stays until the last one is left.
  await drag(page, 'dragenter', '#main', uri);
  assert.equal(await veil(), true);
  assert.equal(await text(page, 'drop-veil'), 'Drop links to download');
  await drag(page, 'dragenter', '#list', uri);
  await drag(page, 'dragleave', '#main', uri);
  assert.equal(await veil(), true);
  await drag(page, 'dragleave', '#list', uri);
  assert.equal(await veil(), false);
  // A drag of something else (a file) does not raise it.
  await drag(page, 'dragenter', '#main', {'Files': ''});
  assert.equal(await veil(), false);

  await drag(page, 'dragenter', '#list', uri);
  assert.equal(await drag(page, 'drop', '#list', uri), true);
  assert.equal(await veil(), false);
  await waitOpen(page);
  assert.equal(await page.inputValue('#add-links'), 'https://h.test/d1.iso\nhttps://h.test/d2.iso');
  // Into the open dialog's links field, a drop is text input and does not refill the dialog.
  await page.fill('#add-links', 'https://h.test/typed');
  assert.equal(await drag(page, 'drop', '#add-links', uri), false);
  assert.equal(await page.inputValue('#add-links'), 'https://h.test/typed');
  await page.keyboard.press('Escape');
  await waitClosed(page);

  // Plain text is used when there is no address list.
  await drag(page, 'drop', '#list', {'text/plain': 'look at http://h.test/p.pdf'});
  await waitOpen(page);
  assert.equal(await page.inputValue('#add-links'), 'http://h.test/p.pdf');
  await page.keyboard.press('Escape');
  await waitClosed(page);

  await drag(page, 'drop', '#list', {'text/plain': 'just some words'});
  await page.locator('.toast.err').waitFor();
  assert.deepEqual(await toastTexts(page), ["No links found Drop a link from your browser's address bar or a page."]);
  assert.equal(await dialogOpen(page), false);
  await page.close();
});

test('a browser capture: confirmed it is added with its pending id, declined it is discarded', async () => {
  const {page, backend} = await start();

  // Accepted: the captured address and name fill the dialog; the add carries the pending id and
  // the job gets the captured headers.
  const id = await backend.capture('https://shop.test/invoice.pdf', 'invoice-42.pdf');
  await waitOpen(page);
  assert.equal(await page.inputValue('#add-links'), 'https://shop.test/invoice.pdf');
  assert.equal(await page.inputValue('#add-name'), 'invoice-42.pdf');
  await page.click('#add-ok');
  await waitClosed(page);
  const [[, request]] = await backend.callsOf('AddURLs');
  assert.equal(request.pendingId, id);
  assert.equal(request.filename, 'invoice-42.pdf');
  const [jobId] = await backend.ids();
  assert.deepEqual((await backend.job(jobId)).headers, {Cookie: 'session=1'});
  assert.deepEqual(await backend.pendingIds(), []);
  assert.deepEqual(await backend.callsOf('DiscardPending'), [], 'a confirmed capture is not discarded');

  // Declined by each way of closing: the pending id is discarded and nothing is added.
  const closeWays = {
    Escape: () => page.keyboard.press('Escape'),
    Cancel: () => page.click('#add-form button[value="cancel"]'),
  };
  for (const [way, close] of Object.entries(closeWays)) {
    const pid = await backend.capture(`https://shop.test/${way}.zip`);
    await waitOpen(page);
    await close();
    await waitClosed(page);
    await page.waitForFunction(() => window.__fake.pendingIds().length === 0);
    assert.deepEqual((await backend.callsOf('DiscardPending')).at(-1), [pid], way);
  }
  assert.equal((await backend.ids()).length, 1);

  // A second capture while the first is shown replaces it and discards the first.
  const first = await backend.capture('https://shop.test/one.zip');
  await waitOpen(page);
  const second = await backend.capture('https://shop.test/two.zip');
  await page.waitForFunction(() => document.getElementById('add-links').value === 'https://shop.test/two.zip');
  await page.waitForFunction((p) => !window.__fake.pendingIds().includes(p), first);
  assert.deepEqual(await backend.pendingIds(), [second],
    `ids: first ${first}, second ${second}; discarded: ${JSON.stringify(await backend.callsOf('DiscardPending'))}`);
  // Duplicates keep the capture: "Add anyway" still carries its id.
  await page.fill('#add-links', 'https://shop.test/invoice.pdf');
  await page.click('#add-ok');
  await page.locator('#add-anyway').click();
  await waitClosed(page);
  assert.equal((await backend.callsOf('AddURLs')).at(-1)[1].pendingId, second);
  assert.deepEqual(await backend.pendingIds(), []);
  assert.equal((await backend.callsOf('DiscardPending')).some(([x]) => x === second), false);
  await page.close();
});

test('a capture that comes while the page is starting is shown once it is ready', async () => {
  // As when the browser's capture is what started the program: announced before the page is up,
  // and handed to it while its start-up still waits for the settings.
  const {page, backend} = await start({
    captures: [{url: 'https://shop.test/early.pdf', filename: 'early.pdf'}],
    slow: {GetSettings: 300},
  });
  await waitOpen(page);
  assert.equal(await page.inputValue('#add-links'), 'https://shop.test/early.pdf');
  assert.equal(await page.inputValue('#add-name'), 'early.pdf');
  assert.equal((await backend.pendingIds()).length, 1, 'still waiting for the answer');
  await page.close();
});

test('screenshots of the add dialog in both themes', async () => {
  const dir = await artifactsDir();
  for (const theme of ['dark', 'light']) {
    const {page, errors} = await start({jobs: demoJobs(), settings: {theme}});
    await page.click('#new-download');
    await page.fill('#add-links', 'https://releases.example.test/distro/disk-[1-3].iso');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 250)));
    await page.screenshot({path: path.join(dir, `page-${theme}-add.png`)});
    await page.fill('#add-links', 'https://releases.example.test/tool.tar.gz');
    await page.fill('#add-name', 'tool-2.4.tar.gz');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    await page.screenshot({path: path.join(dir, `page-${theme}-add-single.png`)});
    await page.fill('#add-links', (await page.evaluate(() => window.__fake.jobs[0].url)));
    await page.click('#add-ok');
    await page.locator('#add-dup').waitFor({state: 'visible'});
    await page.screenshot({path: path.join(dir, `page-${theme}-add-duplicate.png`)});
    await page.keyboard.press('Escape');
    await waitClosed(page);
    await drag(page, 'dragenter', '#main', {'text/uri-list': 'https://h.test/x'});
    await page.screenshot({path: path.join(dir, `page-${theme}-drop.png`)});
    assert.deepEqual(errors, []);
    await page.close();
  }
});
