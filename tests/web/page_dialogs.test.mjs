// The page's dialogs and menus in Chromium against the in-memory program: the link grabber, change
// address, the more menu and export, the when-done menu and countdown, update notices and the
// forced-update screen, the settings sheet (preview, revert, validation, rounding, failures).
// Screenshots of every dialog in both themes are saved as artefacts.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';
import {artifactsDir, openPage} from './page/page_harness.mjs';
import {browser, server, usePages} from './page/use_pages.mjs';

usePages();

async function start(seed = {}, options = {}) {
  const opened = await openPage(browser, server, {...options, seed: {jobs: [], tick: 0, ...seed}});
  await opened.page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Engine ready');
  return opened;
}
const isOpen = (page, id) => page.evaluate((i) => document.getElementById(i).open, id);
const waitOpen = (page, id, open = true) =>
  page.waitForFunction(([i, o]) => document.getElementById(i).open === o, [id, open]);
const text = (page, selector) => page.locator(selector).innerText();
const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.innerText.replace(/\s+/g, ' ').trim()));
const waitToast = (page, title) => page.locator('.toast', {hasText: title}).first().waitFor();
const callsOf = (backend, m) => backend.callsOf(m);
const chipTexts = (page, extra = '') => page.evaluate((sel) => [...document.querySelectorAll(sel)]
  .map((c) => [...c.children].map((s) => s.textContent).join(' ')), `.grab-chip${extra}`);
const link = (url, category, text = '') => {
  const last = new URL(url).pathname.split('/').pop();
  const ext = /\.([a-z0-9]+)$/i.exec(last)?.[1].toLowerCase() ?? '';
  const name = last || new URL(url).host;
  return {url, name, ext, category, text};
};

async function shoot(page, name) {
  const dir = await artifactsDir();
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await page.waitForTimeout(120);
    await page.screenshot({path: path.join(dir, `page-dialog-${name}-${theme}.png`)});
  }
  await page.evaluate(() => { document.documentElement.dataset.theme = 'dark'; });
}

test('grabber: chips, preselection, filter, select-all and the links handed to the add dialog', async () => {
  const links = [
    link('https://s.test/a/movie.mp4', 'video', 'The movie'),
    link('https://s.test/a/live.m3u8', 'video'),
    link('https://s.test/a/set.zip', 'archive', 'set.zip'),
    link('https://s.test/a/photo.jpg', 'image'),
    link('https://s.test/a/about.html', 'other', 'About us'),
    link('https://s.test/', 'other'),
  ];
  const {page, backend, errors} = await start({jobs: [{url: 'https://s.test/x.bin', status: 'paused'}]});
  await backend.emit('grab:open', {title: 'Media page', links, pendingId: 'p-grab'});
  await waitOpen(page, 'grab-dialog');

  assert.equal(await text(page, '#grab-title'), 'Links on “Media page”');
  assert.equal(await page.locator('#grab-address-row').isVisible(), false);
  // Chips: file links first, then the categories present, each with its count.
  assert.deepEqual(await chipTexts(page), ['All files 4', 'Video 2', 'Compressed 1', 'Images 1', 'Pages & other 2']);
  // Rows: name with differing link text, kind at the right; images are not preselected.
  const rows = page.locator('.grab-row');
  assert.deepEqual(await rows.locator('.grab-name').allInnerTexts(), ['movie.mp4 — The movie', 'live.m3u8', 'set.zip', 'photo.jpg']);
  assert.deepEqual(await rows.locator('.grab-ext').allInnerTexts(), ['MP4', 'HLS', 'ZIP', 'JPG']);
  assert.equal(await rows.first().getAttribute('title'), 'https://s.test/a/movie.mp4');
  assert.equal(await text(page, '#grab-count'), '3 of 4 selected');
  assert.equal(await text(page, '#grab-ok'), 'Download 3');
  await shoot(page, 'grabber');

  // The filter narrows what is visible (address or link text, case ignored); Enter there does not confirm.
  await page.fill('#grab-filter', 'MOVIE');
  assert.equal(await text(page, '#grab-count'), '1 of 1 selected');
  assert.equal(await page.locator('#grab-all').isChecked(), true);
  await page.press('#grab-filter', 'Enter');
  assert.equal(await isOpen(page, 'grab-dialog'), true);
  // Select-all clears only the visible links.
  await page.locator('#grab-all').click();
  assert.equal(await text(page, '#grab-count'), '0 of 1 selected');
  assert.equal(await page.locator('#grab-ok').isDisabled(), true);
  await page.fill('#grab-filter', '');
  assert.equal(await text(page, '#grab-count'), '2 of 4 selected');

  // Pages: nothing preselected there; a selected page link is handed over only while visible.
  await page.locator('.grab-chip', {hasText: 'Pages & other'}).click();
  assert.equal(await text(page, '#grab-count'), '0 of 2 selected');
  await page.locator('.grab-chip', {hasText: 'All files'}).click();
  await page.locator('#grab-ok').click();
  await waitOpen(page, 'grab-dialog', false);
  await waitOpen(page, 'add-dialog');
  assert.equal(await page.inputValue('#add-links'), 'https://s.test/a/live.m3u8\nhttps://s.test/a/set.zip');
  // The links go in with the page's headers, which the program keeps under the grab's id.
  await page.locator('#add-ok').click();
  await waitOpen(page, 'add-dialog', false);
  const [[, request]] = await callsOf(backend, 'AddURLs');
  assert.equal(request.pendingId, 'p-grab');
  assert.deepEqual(await callsOf(backend, 'DiscardPending'), []);
  assert.deepEqual(errors, []);
});

test('grabber: a page of only web pages opens on "Pages & other" with nothing selected; scanning and its failures', async () => {
  const {page, backend, errors} = await start();
  await backend.emit('grab:open', {title: '', links: [link('https://s.test/a.html', 'other'), link('https://s.test/b', 'other')], pendingId: 'p-left'});
  await waitOpen(page, 'grab-dialog');
  assert.equal(await text(page, '#grab-title'), 'Links from the page');
  assert.deepEqual(await chipTexts(page, '.active'), ['Pages & other 2']);
  assert.equal(await text(page, '#grab-count'), '0 of 2 selected');
  await page.keyboard.press('Escape');
  await waitOpen(page, 'grab-dialog', false);
  // Closed without downloading: the program forgets the page's headers.
  await page.waitForFunction(() => window.__fake.callsOf('DiscardPending').length === 1);
  assert.deepEqual(await callsOf(backend, 'DiscardPending'), [['p-left']]);

  // Opened empty (Ctrl+G): the address row is back; Enter in it scans.
  const cases = [
    {name: 'a failure shows its text', fail: 'page returned 404 Not Found', want: 'page returned 404 Not Found'},
    {name: 'no links', grab: {title: 'Empty', links: null}, want: 'No links found on that page.'},
    {name: 'links', grab: {title: 'Files', links: [link('https://s.test/f.pdf', 'document')]}, want: ''},
  ];
  for (const c of cases) {
    if (c.fail) await backend.fail('GrabLinks', c.fail); else await backend.heal('GrabLinks');
    if (c.grab) await page.evaluate((g) => { window.__fake.answers.grab = g; }, c.grab);
    await page.keyboard.press('Control+g');
    await waitOpen(page, 'grab-dialog');
    assert.equal(await page.locator('#grab-address-row').isVisible(), true, c.name);
    await page.fill('#grab-url', '  s.test/page  ');
    await page.press('#grab-url', 'Enter');
    await page.waitForFunction(() => document.getElementById('grab-scan').textContent === 'Scan' && !document.getElementById('grab-scan').disabled);
    assert.equal(await page.locator('#grab-error').isVisible() ? await text(page, '#grab-error') : '', c.want, c.name);
    assert.equal(await isOpen(page, 'grab-dialog'), true, c.name);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual((await callsOf(backend, 'GrabLinks')).map((a) => a[0]), ['s.test/page', 's.test/page', 's.test/page']);
  assert.equal(await text(page, '#grab-title'), 'Links on “Files”');
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
});

test('change address: refused while running, checked, then changed and resumed', async () => {
  const {page, backend, errors} = await start({jobs: [
    {id: 'run', url: 'https://s.test/run.iso', status: 'downloading', size: 100, done: 10},
    {id: 'stop', url: 'https://s.test/old.iso', status: 'paused', size: 100, done: 10},
  ]});
  await page.locator('#list .row[data-id="run"]').click();
  await page.keyboard.press('F2');
  await waitToast(page, 'Pause the download first');
  assert.ok((await toastTexts(page)).includes("Pause the download first The address can only change while it's stopped."));
  assert.equal(await isOpen(page, 'address-dialog'), false);

  await page.locator('#list .row[data-id="stop"]').click();
  await page.keyboard.press('F2');
  await waitOpen(page, 'address-dialog');
  assert.equal(await page.inputValue('#address-url'), 'https://s.test/old.iso');
  assert.equal(await page.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), 'https://s.test/old.iso'.length);
  await shoot(page, 'change-address');
  for (const bad of ['', 'www.s.test/new.iso', 'file:///etc/passwd']) {
    await page.fill('#address-url', bad);
    await page.press('#address-url', 'Enter'); // Enter presses "Save & resume", not Cancel
    assert.equal(await text(page, '#address-error'), 'Enter an http(s) or ftp link.', bad);
  }
  // A failure of the program stays in the dialog.
  await backend.fail('ChangeURL', 'pause the download before changing its address');
  await page.fill('#address-url', '  HTTPS://s.test/new.iso ');
  await page.press('#address-url', 'Enter');
  await page.waitForFunction(() => document.getElementById('address-error').textContent === 'pause the download before changing its address');
  assert.equal(await isOpen(page, 'address-dialog'), true);
  await backend.heal('ChangeURL');
  await page.locator('#address-ok').click();
  await waitOpen(page, 'address-dialog', false);
  await waitToast(page, 'Address updated');
  assert.deepEqual(await callsOf(backend, 'ChangeURL'), [['stop', 'HTTPS://s.test/new.iso'], ['stop', 'HTTPS://s.test/new.iso']]);
  assert.deepEqual(await callsOf(backend, 'Resume'), [['stop']]);
  assert.deepEqual(errors, []);
});

test('more menu: placed under its button, toggled by it, and its actions', async () => {
  const {page, backend, errors} = await start();
  const more = page.locator('#more-button');
  await more.click();
  const menu = page.locator('.menu[data-kind="more"]');
  await menu.waitFor();
  assert.deepEqual((await menu.locator('.menu-label').allInnerTexts()),
    ['Grab links from a web page…', 'Import links from file…', 'Export all links…', 'Open downloads folder', 'Settings']);
  const [b, m] = [await more.boundingBox(), await menu.boundingBox()];
  assert.ok(Math.abs(b.x + b.width - (m.x + m.width)) <= 1 && m.y >= b.y + b.height, `menu at ${JSON.stringify(m)}`);
  await shoot(page, 'more-menu');
  await more.click();
  assert.equal(await menu.count(), 0, 'a second click closes it');

  const choose = async (label) => { await more.click(); await menu.locator('.menu-item', {hasText: label}).click(); };
  await choose('Export all links…');
  await waitToast(page, 'Links exported');
  assert.deepEqual(await callsOf(backend, 'ExportList'), [[[]]]);
  await backend.fail('ExportList', 'permission denied');
  await choose('Export all links…');
  await waitToast(page, 'Export failed');
  assert.ok((await toastTexts(page)).includes('Export failed permission denied'));
  await choose('Open downloads folder');
  await page.waitForFunction(() => window.__fake.callsOf('OpenDownloadsFolder').length === 1);
  await choose('Settings');
  await waitOpen(page, 'settings-dialog');
  assert.equal(await page.locator('.settings-tab.active').innerText(), 'General');
  assert.deepEqual(errors.filter((e) => !e.includes('permission denied')), []);
});

test('delete confirmation: "Cancel" has the focus', async () => {
  const {page, errors} = await start({jobs: [{id: 'a', filename: 'holiday-photos.zip', size: 5e7, done: 5e7, status: 'done'}]});
  await page.locator('#list .row[data-id="a"]').click();
  await page.keyboard.press('Shift+Delete');
  await page.locator('dialog.confirm').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await shoot(page, 'delete-confirm');
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
  await page.close();
});

test('when-done: the menu arms an action, the countdown counts and Escape cancels it', async () => {
  const {page, backend, errors} = await start();
  const open = () => page.evaluate(async () => (await import('/app.js')).dialogs.whenDone(document.getElementById('summary')));
  await open();
  const menu = page.locator('.menu[data-kind="whendone"]');
  assert.equal(await menu.locator('.menu-title').textContent(), 'When all downloads finish');
  assert.deepEqual(await menu.locator('.menu-label').allInnerTexts(), ['Do nothing', 'Sleep', 'Hibernate', 'Shut down']);
  assert.equal(await menu.locator('.menu-item', {hasText: 'Do nothing'}).locator('.menu-hint').textContent(), '✓');
  await menu.locator('.menu-item', {hasText: 'Hibernate'}).click();
  await waitToast(page, 'Corvel will hibernate when all downloads finish');
  assert.deepEqual(await callsOf(backend, 'SetWhenDone'), [['hibernate']]);
  assert.equal(await page.evaluate(async () => (await import('/app.js')).whenDone.chipText()), 'When done: hibernate');
  await open();
  assert.equal(await menu.locator('.menu-item', {hasText: 'Hibernate'}).locator('.menu-hint').textContent(), '✓');
  await open();
  assert.equal(await menu.count(), 0, 'a second press closes the menu');

  await backend.emit('whendone:countdown', {action: 'shutdown', seconds: 30});
  await waitOpen(page, 'countdown-dialog');
  assert.equal(await text(page, '#countdown-text'), 'Your computer will shut down in 30 seconds.');
  await page.waitForFunction(() => Number(document.getElementById('countdown-left').textContent) <= 28);
  // The bar shrinks to (left − 1) / seconds of its width.
  const [left, scale] = await page.evaluate(() => [Number(document.getElementById('countdown-left').textContent),
    document.getElementById('countdown-fill').style.transform]);
  assert.equal(scale, `scaleX(${(left - 1) / 30})`);
  await shoot(page, 'countdown');
  await page.keyboard.press('Escape');
  await waitOpen(page, 'countdown-dialog', false);
  await waitToast(page, 'Cancelled — your computer stays on');
  assert.equal((await callsOf(backend, 'CancelWhenDone')).length, 1);
  assert.equal(await page.evaluate(async () => (await import('/app.js')).whenDone.chipText()), 'When done: nothing');

  // Fired: the chip returns to "nothing" and the dialog stays for the page to show.
  await backend.emit('whendone:countdown', {action: 'sleep', seconds: 30});
  await waitOpen(page, 'countdown-dialog');
  await backend.emit('whendone:fired', 'sleep');
  await page.waitForFunction(async () => (await import('/app.js')).whenDone.action === 'none');
  assert.equal(await isOpen(page, 'countdown-dialog'), true);
  assert.deepEqual(errors, []);
});

test('update notices: available as a toast, never for a forced status', async () => {
  const cases = [
    {name: 'message and address', status: {current: '1.1.2', latest: '1.2.0', url: 'https://get.test/', message: 'Faster resume', outdated: true},
      want: 'Corvel Download Manager 1.2.0 is available Faster resume Download', opens: true},
    {name: 'no message, no address', status: {current: '1.1.2', latest: '1.3.0', outdated: true},
      want: "Corvel Download Manager 1.3.0 is available You're on 1.1.2."},
    {name: 'forced', status: {current: '1.1.2', latest: '2.0.0', force: true, outdated: true}, want: null},
  ];
  for (const c of cases) {
    const {page, backend} = await start();
    await backend.emit('update:available', c.status);
    await page.waitForTimeout(150);
    const toasts = (await toastTexts(page)).filter((t) => t.includes('is available'));
    assert.deepEqual(toasts, c.want ? [c.want] : [], c.name);
    if (c.opens) {
      await page.locator('.toast-action', {hasText: 'Download'}).click();
      await page.waitForFunction(() => window.__fake.callsOf('OpenUpdatePage').length === 1);
    }
    await page.close();
  }
  // An outdated status known at start-up shows the same toast.
  const {page} = await start({update: {current: '1.1.2', latest: '1.2.5', outdated: true}});
  await waitToast(page, 'Corvel Download Manager 1.2.5 is available');
});

test('update required: every dialog closes, the page stops, and the update screen stays up', async () => {
  const {page, backend, errors} = await start({update: {current: '1.1.2', latest: '1.0.0', outdated: false}});
  const pendingId = await backend.capture('https://s.test/captured.zip', 'captured.zip');
  await waitOpen(page, 'add-dialog');
  await backend.emit('update:required', {current: '1.1.2', latest: '2.0.0', force: true, outdated: true, url: 'https://get.test/', message: 'Security fix'});
  await waitOpen(page, 'update-dialog');
  assert.equal(await isOpen(page, 'add-dialog'), false);
  await page.waitForFunction((id) => !window.__fake.pendingIds().includes(id), pendingId);
  assert.equal(await text(page, '#update-text'), 'Corvel Download Manager 2.0.0 is out. Version 1.1.2 can no longer be used — please install the new version.');
  assert.equal(await text(page, '#update-message'), 'Security fix');
  await shoot(page, 'update-required');

  await page.keyboard.press('Escape');
  await page.evaluate(() => document.getElementById('update-dialog').close());
  // It reopens on the dialog's close event, which comes a task later.
  await page.waitForFunction(() => document.getElementById('update-dialog').open, null, {timeout: 5000});
  await page.keyboard.press('Control+n');
  await backend.capture('https://s.test/later.zip');
  await page.waitForTimeout(100);
  assert.equal(await isOpen(page, 'add-dialog'), false, 'no add dialog opens any more');

  await page.locator('#update-now').click();
  await page.waitForFunction(() => window.__fake.callsOf('Quit').length === 1);
  assert.equal((await callsOf(backend, 'OpenUpdatePage')).length, 1);
  assert.deepEqual(errors, []);

  // Without an address there is no "Update now".
  const second = await start({update: {current: '1.1.2', latest: '2.0.0', force: true, outdated: true}});
  await waitOpen(second.page, 'update-dialog');
  assert.equal(await second.page.locator('#update-now').isVisible(), false);
  assert.equal(await second.page.locator('#update-message').isVisible(), false);
  await second.page.locator('#update-exit').click();
  await second.page.waitForFunction(() => window.__fake.callsOf('Quit').length === 1);
});

test('settings sheet: what is saved from the controls', async () => {
  const {page, backend, errors} = await start({settings: {speedLimitKB: 512, lastLimitKB: 777, scheduleOn: true}});
  const saveWith = async (fill) => {
    await page.keyboard.press('Control+,');
    await waitOpen(page, 'settings-dialog');
    await fill();
    await page.locator('#settings-save').click();
    await waitOpen(page, 'settings-dialog', false);
    const calls = await callsOf(backend, 'SaveSettings');
    return calls[calls.length - 1][0];
  };
  const control = (key) => page.locator(`.set-row[data-key="${key}"] input`).first();
  const pane = (name) => page.locator('.settings-tab', {hasText: name}).click();

  for (const [typed, saved] of [['', 0], ['-5', 0], ['100.6', 101], ['64', 64]]) {
    const s = await saveWith(async () => { await pane('Connection'); await control('speedLimitKB').fill(typed); });
    assert.equal(s.speedLimitKB, saved, `speed limit "${typed}"`);
    assert.equal(s.lastLimitKB, 777, 'a field without a control passes through');
  }
  await waitToast(page, 'Settings saved');
  // An unlimited speed shows an empty field.
  await page.keyboard.press('Control+,');
  await pane('Connection');
  assert.equal(await control('speedLimitKB').inputValue(), '64');
  await page.keyboard.press('Escape');

  const s = await saveWith(async () => {
    await pane('Scheduler');
    await control('scheduleStart').fill('');
    await control('scheduleEnd').fill('');
    await pane('Connection');
    await control('segments').fill('20');
    await control('maxConcurrent').fill('5');
    await pane('General');
    await control('downloadDir').fill('  /data/dl  ');
    await page.locator('.set-row[data-key="autoSort"] .switch').click();
  });
  assert.deepEqual([s.scheduleStart, s.scheduleEnd, s.segments, s.maxConcurrent, s.downloadDir, s.autoSort],
    ['02:00', '08:00', 20, 5, '/data/dl', true]);
  assert.deepEqual(errors, []);
});

test('settings sheet: preview and revert, the proxy rule, failures kept in the sheet, the schedule hint', async () => {
  const {page, backend, errors} = await start({settings: {theme: 'dark', accent: 'ember'}});
  const root = (name) => page.evaluate((n) => document.documentElement.getAttribute(n), name);
  const pane = (name) => page.locator('.settings-tab', {hasText: name}).click();
  await page.keyboard.press('Control+,');
  await waitOpen(page, 'settings-dialog');
  for (const tab of ['General', 'Connection', 'Scheduler', 'System', 'Browsers', 'Appearance', 'About']) {
    await pane(tab);
    await shoot(page, `settings-${tab.toLowerCase()}`);
  }
  // Live preview, then Close returns the saved look.
  await pane('Appearance');
  await page.locator('.segmented .radio', {hasText: 'Light'}).click();
  await page.locator('.swatches [title="Rose"]').click();
  await page.locator('.set-row[data-key="dense"] .switch').click();
  assert.deepEqual([await root('data-theme'), await root('data-accent'), await root('data-dense')], ['light', 'rose', 'true']);
  await page.locator('#settings-form button[value="cancel"]').click();
  await waitOpen(page, 'settings-dialog', false);
  // The saved look comes back on the dialog's close event, just after it closed.
  await page.waitForFunction(() => document.documentElement.dataset.accent === 'ember');
  assert.deepEqual([await root('data-theme'), await root('data-accent'), await root('data-dense')], ['dark', 'ember', 'false']);
  assert.equal((await callsOf(backend, 'SaveSettings')).length, 0);

  // Manual proxy with no address never reaches the program.
  await page.keyboard.press('Control+,');
  await pane('Connection');
  assert.equal(await page.locator('.set-row[data-key="proxyURL"]').isVisible(), false);
  await page.locator('.segmented .radio', {hasText: 'Manual'}).click();
  assert.equal(await page.locator('.set-row[data-key="proxyURL"]').isVisible(), true);
  await pane('General');
  await page.locator('#settings-save').click();
  await waitToast(page, 'Enter a proxy address');
  assert.equal(await page.locator('.settings-tab.active').innerText(), 'Connection');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.set-row')?.dataset.key), 'proxyURL');
  assert.equal((await callsOf(backend, 'SaveSettings')).length, 0);

  // A refusal of the program stays in the sheet.
  await backend.fail('SaveSettings', 'proxy address "bad" is not usable');
  await page.locator('.set-row[data-key="proxyURL"] input').fill('bad');
  await page.locator('.set-row[data-key="proxyURL"] input').press('Enter');
  await waitToast(page, "Couldn't save settings");
  assert.equal(await text(page, '#settings-error'), 'proxy address "bad" is not usable');
  assert.equal(await isOpen(page, 'settings-dialog'), true);
  await page.keyboard.press('Escape');

  // The schedule hint follows the switch and the times.
  await page.keyboard.press('Control+,');
  await pane('Scheduler');
  const hint = page.locator('#schedule-hint');
  assert.equal(await hint.isVisible(), false);
  assert.equal(await page.locator('.set-row[data-key="scheduleStart"] input').isDisabled(), true);
  await page.locator('.set-row[data-key="scheduleOn"] .switch').click();
  const now = new Date();
  const hhmm = (d) => `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  const later = new Date(now.getTime() + 2 * 3600e3), earlier = new Date(now.getTime() - 2 * 3600e3);
  await page.locator('.set-row[data-key="scheduleStart"] input').fill(hhmm(later));
  await page.locator('.set-row[data-key="scheduleEnd"] input').fill(hhmm(new Date(later.getTime() + 3600e3)));
  assert.equal(await hint.innerText(), `The window is closed now — queued downloads will wait until ${hhmm(later)}.`);
  await page.locator('.set-row[data-key="scheduleStart"] input').fill(hhmm(earlier));
  assert.equal(await hint.innerText(), 'The window is open now — queued downloads start immediately.');
  assert.deepEqual(errors.filter((e) => !e.includes('not usable')), []);
});

test('settings sheet: Linux words, and the Browsers pane names the extension folder the build writes', async () => {
  const {page, errors} = await start();
  await page.keyboard.press('Control+,');
  await waitOpen(page, 'settings-dialog');
  const paneText = async (name) => {
    await page.locator('.settings-tab', {hasText: name}).click();
    return page.locator('.settings-pane:not([hidden])').innerText();
  };
  const seen = {};
  for (const tab of ['General', 'Connection', 'Scheduler', 'System', 'Browsers', 'Remote control', 'Appearance', 'About']) {
    seen[tab] = await paneText(tab);
    assert.doesNotMatch(seen[tab], /Windows|notification area|Explorer/, `${tab} speaks of Windows`);
  }
  assert.match(seen.General, /A desktop notification when a download finishes or fails\./);
  assert.match(seen.Connection, /System proxy settings/);
  assert.match(seen.System, /Start when I log in/);
  assert.match(seen.Browsers, /extension\/chromium/);
  assert.doesNotMatch(seen.Browsers, /extension\/chrome\b/);
  // The proxy rule's toast names the choices as the sheet shows them.
  await page.locator('.settings-tab', {hasText: 'Connection'}).click();
  await page.locator('.segmented .radio', {hasText: 'Manual'}).click();
  await page.locator('#settings-save').click();
  await waitToast(page, 'Enter a proxy address');
  assert.ok((await toastTexts(page)).some((t) => t.includes('or choose System proxy settings / No proxy')));
  assert.deepEqual(errors, []);
});

test('a copied link is offered in a toast; taken, the added toast names its file', async () => {
  const {page, backend, errors} = await start();
  await backend.emit('clipboard:link', 'https://cdn.example.test/media/Holiday%20Clip.mp4');
  const offer = page.locator('.toast', {hasText: 'Download the copied link?'});
  await offer.getByRole('button', {name: 'Download'}).click();
  await page.waitForFunction(() => window.__fake.callsOf('AddURL').length === 1);
  const added = page.locator('.toast').filter({has: page.locator('.toast-title', {hasText: /^Download added$/})});
  await added.waitFor();
  assert.equal(await added.locator('.toast-body').textContent(), 'Holiday Clip.mp4');
  assert.deepEqual(errors, []);
});
