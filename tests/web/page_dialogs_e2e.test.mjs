// The page's dialogs end to end: the built corvel program (no display, temporary HOME) serves the
// page through the web front end; link lists come and go through the browser's own file chooser
// and downloads, a folder on the program's disk through the page's own path picker, where
// Chromium types the path. Link lists really written (CR LF) and read, a served page grabbed, an address
// changed, and the settings sheet saving into settings.json (or refusing, leaving it untouched).
// The tests share one program and one page and run in order.
import assert from 'node:assert/strict';
import {existsSync} from 'node:fs';
import {readFile, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {artifactsDir, launchBrowser} from './page/page_harness.mjs';
import {makeContent, startFileServer} from './page/file_server.mjs';
import {openProgramPage, startCorvel} from './page/real_program.mjs';

const SLOW = 24 * 1024; // bytes per second: stays running for minutes
const slowBody = makeContent(8 * 1024 * 1024, 5);
const files = {
  'slow.iso': {body: slowBody, rate: SLOW},
  'mirror.iso': {body: slowBody, rate: SLOW},
  'listed-1.zip': {body: makeContent(4 * 1024 * 1024, 1), rate: SLOW},
  'listed-2.zip': {body: makeContent(4 * 1024 * 1024, 2), rate: SLOW},
};

let fileServer;
let program;
let browser;
let page;
const errors = [];

before(async () => {
  fileServer = await startFileServer(files);
  files['page.html'] = {body: Buffer.from(`<!doctype html><title>Test files</title>
    <a href="listed-1.zip">First archive</a> <a href="/files/listed-2.zip"><span> second </span></a>
    <img src="cover.jpg" alt="cover"> <a href="about.html">About</a>`)};
  program = await startCorvel();
  browser = await launchBrowser();
  page = await openProgramPage(browser, program, errors);
});

after(async () => {
  await page?.close().catch(() => {});
  await browser?.close();
  await program?.cleanup();
  await fileServer?.close();
});

const api = (name, ...args) => page.evaluate(([n, a]) => window.corvel.call(n, ...a), [name, args]);
const waitOpen = (id, open = true) => page.waitForFunction(([i, o]) => document.getElementById(i).open === o, [id, open], {timeout: 30000});
const waitToast = (title) => page.locator('.toast', {hasText: title}).first().waitFor({timeout: 30000});
const toastTexts = () => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.innerText.replace(/\s+/g, ' ').trim()));
const dismissToasts = () => page.evaluate(() => { for (const t of document.querySelectorAll('.toast')) t.remove(); });
const programJob = async (id) => (await api('ListJobs')).find((j) => j.id === id) ?? null;
async function programStatusIs(id, status) {
  for (let i = 0; i < 300; i++) {
    if ((await programJob(id))?.status === status) return;
    await page.waitForTimeout(100);
  }
  assert.fail(`job ${id} never reached "${status}": ${JSON.stringify(await programJob(id))}`);
}
const pillIs = (id, text) => page.waitForFunction(([i, t]) =>
  document.querySelector(`#list .row[data-id="${i}"] .pill-text`)?.textContent === t, [id, text], {timeout: 30000});
const more = async (label) => {
  await page.locator('#more-button').click();
  await page.locator('.menu[data-kind="more"] .menu-item', {hasText: label}).click();
};
// Answers the page's own picker with a typed path ('' cancels it with Escape).
async function pick(typed, {title, prefilled} = {}) {
  await waitOpen('pick-dialog');
  if (title) assert.equal(await page.locator('#pick-title').innerText(), title);
  if (prefilled !== undefined) assert.equal(await page.inputValue('#pick-path'), prefilled);
  if (typed === '') {
    await page.keyboard.press('Escape');
  } else {
    await page.fill('#pick-path', typed);
    await page.press('#pick-path', 'Enter');
  }
  await waitOpen('pick-dialog', false);
}

test('export: the list downloads in the browser, one address per line with CR LF', async () => {
  const ids = [];
  for (const name of ['listed-1.zip', 'listed-2.zip']) {
    const r = await api('AddURLs', [fileServer.url(name)], {dir: '', filename: '', paused: true, autoSort: false, checksum: '', allowDuplicates: false, pendingId: ''});
    assert.equal(r.added, 1);
  }
  for (const j of await api('ListJobs')) ids.push(j.id);

  const [download] = await Promise.all([page.waitForEvent('download'), more('Export all links…')]);
  assert.equal(download.suggestedFilename(), 'corvel-links.txt');
  const target = path.join(program.home, 'links.txt');
  await download.saveAs(target);
  await waitToast('Links exported');
  assert.ok((await toastTexts()).includes('Links exported corvel-links.txt'));
  assert.equal(await readFile(target, 'utf8'), `${fileServer.url('listed-1.zip')}\r\n${fileServer.url('listed-2.zip')}\r\n`);
  assert.equal(await page.locator('#pick-dialog[open]').count(), 0, "no path to type on the program's disk");
  for (const id of ids) await api('Remove', id);
  assert.deepEqual(errors, []);
});

test('import: links from a file picked in the browser open the add dialog; a file without links is said so', async () => {
  await dismissToasts();
  const list = path.join(program.home, 'import.txt');
  await writeFile(list, `${fileServer.url('listed-1.zip')}\r\nnot a link\r\n${fileServer.url('listed-2.zip')}\r\n`);
  await page.keyboard.press('Control+n');
  await waitOpen('add-dialog');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('#add-import').click()]);
  await chooser.setFiles(list);
  await page.waitForFunction(() => document.getElementById('add-count').textContent === '2 links');
  assert.equal(await page.inputValue('#add-links'), `${fileServer.url('listed-1.zip')}\n${fileServer.url('listed-2.zip')}`);

  // Browse: the folder is on the program's disk, so its picker takes a typed path; it opens at the
  // download folder, refuses a relative path and its answer replaces the field.
  await page.locator('#add-browse').click();
  await waitOpen('pick-dialog');
  await page.fill('#pick-path', 'elsewhere');
  await page.press('#pick-path', 'Enter');
  assert.equal(await page.locator('#pick-error').innerText(), 'Type a full path, starting with /.');
  const dir = await artifactsDir();
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await page.screenshot({path: path.join(dir, `page-dialog-picker-${theme}.png`)});
  }
  await page.evaluate(() => { document.documentElement.dataset.theme = 'dark'; });
  await page.keyboard.press('Escape');
  await waitOpen('pick-dialog', false);
  await page.locator('#add-browse').click();
  await pick(path.join(program.home, 'elsewhere'), {title: 'Choose download folder', prefilled: program.downloads});
  await page.waitForFunction((d) => document.getElementById('add-dir').value === d, path.join(program.home, 'elsewhere'));
  await page.keyboard.press('Escape');
  await waitOpen('add-dialog', false);

  const empty = path.join(program.home, 'empty.txt');
  await writeFile(empty, 'nothing to see\r\n');
  const [again] = await Promise.all([page.waitForEvent('filechooser'), more('Import links from file…')]);
  await again.setFiles(empty);
  await waitToast('No links in that file');
  assert.equal(await page.evaluate(() => document.getElementById('add-dialog').open), false);
  assert.deepEqual(errors, []);
});

test('grabber: a page served on loopback lists its links, and the chosen ones reach the add dialog', async () => {
  await page.keyboard.press('Control+g');
  await waitOpen('grab-dialog');
  await page.fill('#grab-url', fileServer.url('page.html'));
  await page.press('#grab-url', 'Enter');
  await page.waitForFunction(() => document.querySelectorAll('.grab-row').length > 0, null, {timeout: 30000});
  assert.equal(await page.locator('#grab-title').innerText(), 'Links on “Test files”');
  assert.deepEqual(await page.locator('.grab-row .grab-name').allInnerTexts(),
    ['listed-1.zip — First archive', 'listed-2.zip — second', 'cover.jpg — cover']);
  assert.equal(await page.locator('#grab-count').innerText(), '2 of 3 selected');
  const dir = await artifactsDir();
  await page.screenshot({path: path.join(dir, 'page-dialog-grabber-e2e.png')});
  await page.locator('#grab-ok').click();
  await waitOpen('add-dialog');
  assert.equal(await page.inputValue('#add-links'), `${fileServer.url('listed-1.zip')}\n${fileServer.url('listed-2.zip')}`);
  await page.keyboard.press('Escape');

  // A page that is not there: the program's text in the error line.
  await page.keyboard.press('Control+g');
  await page.fill('#grab-url', fileServer.url('gone.html'));
  await page.locator('#grab-scan').click();
  await page.waitForFunction(() => !document.getElementById('grab-error').hidden, null, {timeout: 30000});
  assert.match(await page.locator('#grab-error').innerText(), /^page returned 404/);
  await page.keyboard.press('Escape');
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
});

test('change address: refused while running; a paused download takes the new address and resumes', async () => {
  await dismissToasts();
  const id = await api('AddURL', fileServer.url('slow.iso'));
  await pillIs(id, 'Downloading');
  const row = page.locator(`#list .row[data-id="${id}"]`);
  await row.click();
  await page.keyboard.press('F2');
  await waitToast('Pause the download first');
  assert.equal(await page.evaluate(() => document.getElementById('address-dialog').open), false);

  await page.locator('#toolbar [data-act="pause"]').click();
  await programStatusIs(id, 'paused');
  await row.click();
  await page.keyboard.press('F2');
  await waitOpen('address-dialog');
  assert.equal(await page.inputValue('#address-url'), fileServer.url('slow.iso'));
  await page.fill('#address-url', fileServer.url('mirror.iso'));
  await page.press('#address-url', 'Enter');
  await waitOpen('address-dialog', false);
  await waitToast('Address updated');
  const job = await programJob(id);
  assert.equal(job.url, fileServer.url('mirror.iso'));
  await programStatusIs(id, 'downloading');
  await api('Cancel', id);
  assert.deepEqual(errors, []);
});

test('settings: preview and revert, a refused proxy kept in the sheet with nothing saved, a saved change in settings.json', async () => {
  await dismissToasts();
  const settingsFile = path.join(program.stateDir, 'settings.json');
  const before = existsSync(settingsFile) ? await readFile(settingsFile, 'utf8') : null;
  const root = () => page.evaluate(() => document.documentElement.dataset.theme);
  const pane = (name) => page.locator('.settings-tab', {hasText: name}).click();

  await page.keyboard.press('Control+,');
  await waitOpen('settings-dialog');
  await pane('Appearance');
  await page.locator('.segmented .radio', {hasText: 'Light'}).click();
  assert.equal(await root(), 'light');
  await page.keyboard.press('Escape');
  await waitOpen('settings-dialog', false);
  // The saved look comes back on the dialog's close event, just after it closed.
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');

  await page.keyboard.press('Control+,');
  await pane('Connection');
  await page.locator('.segmented .radio', {hasText: 'Manual'}).click();
  await page.locator('.set-row[data-key="proxyURL"] input').fill('ftp://proxy.test:21');
  await page.locator('#settings-save').click();
  await waitToast("Couldn't save settings");
  assert.equal(await page.locator('#settings-error').innerText(), 'proxy must be http, https or socks5, not "ftp"');
  assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), true);
  assert.equal(existsSync(settingsFile) ? await readFile(settingsFile, 'utf8') : null, before, 'nothing was saved');
  assert.equal((await api('GetSettings')).proxyMode, 'system');

  await page.locator('.segmented .radio', {hasText: 'No proxy'}).click();
  await page.locator('.set-row[data-key="maxConcurrent"] input').fill('5');
  await page.locator('.set-row[data-key="speedLimitKB"] input').fill('100.6');
  await page.locator('#settings-save').click();
  await waitOpen('settings-dialog', false);
  await waitToast('Settings saved');
  const saved = JSON.parse(await readFile(settingsFile, 'utf8'));
  assert.deepEqual([saved.proxyMode, saved.maxConcurrent, saved.speedLimitKB], ['none', 5, 101]);
  assert.deepEqual(errors.filter((e) => !e.includes('proxy must be')), []);
});


test('settings: remote control is switched on from the sheet and its secret is stored only as a hash', async () => {
  await dismissToasts();
  const settingsFile = path.join(program.stateDir, 'settings.json');
  const secret = 'correct horse battery staple';
  await page.keyboard.press('Control+,');
  await waitOpen('settings-dialog');
  await page.locator('.settings-tab', {hasText: 'Remote control'}).click();
  await page.locator('.set-row[data-key="rpcEnabled"] input').check();
  await page.locator('.set-row[data-key="rpcPort"] input').fill('80');
  await page.locator('#settings-save').click();
  await waitToast("Couldn't save settings");
  assert.equal(await page.locator('#settings-error').innerText(), 'the remote-control port must be a number from 1024 to 65535, not 80');

  await page.locator('.set-row[data-key="rpcPort"] input').fill('16800');
  await page.locator('.set-row[data-key="rpcSecret"] input').fill(secret);
  await page.locator('#settings-save').click();
  await waitOpen('settings-dialog', false);
  const text = await readFile(settingsFile, 'utf8');
  const saved = JSON.parse(text);
  assert.deepEqual([saved.rpcEnabled, saved.rpcPort], [true, 16800]);
  assert.match(saved.rpcSecret, /^hmac-sha256\$/);
  assert.ok(!text.includes(secret), 'the secret never reaches the file in the clear');
  const shown = await api('GetSettings');
  assert.deepEqual([shown.rpcSecret, shown.rpcSecretSet], ['', true]);
});

test('settings: the folder the Browsers pane names holds the extension beside the built program', async () => {
  await dismissToasts();
  await page.keyboard.press('Control+,');
  await waitOpen('settings-dialog');
  await page.locator('.settings-tab', {hasText: 'Browsers'}).click();
  const folders = await page.locator('.settings-pane:not([hidden]) code').allInnerTexts();
  const chromium = folders.find((f) => f.startsWith('extension/') && !f.endsWith('.json'));
  assert.ok(chromium, folders.join(', '));
  const exeDir = path.dirname(process.env.CORVEL_EXE);
  assert.ok(existsSync(path.join(exeDir, chromium, 'manifest.json')), `${chromium} is not where the build writes the extension`);
  for (const file of folders.filter((f) => f.endsWith('.json'))) assert.ok(existsSync(path.join(exeDir, file)), file);
  await page.keyboard.press('Escape');
  await waitOpen('settings-dialog', false);
});
