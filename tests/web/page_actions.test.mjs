// Selection and actions in Chromium: the toolbar, the context menu and the keys reach the program's
// methods for the right jobs; mouse and keyboard selection; Ctrl+A in the search field; failures
// reach the user as toasts.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {openPage} from './page/page_harness.mjs';
import {browser, server, usePages} from './page/use_pages.mjs';
import {demoJobs} from './page/demo_jobs.mjs';

usePages();

const row = (page, id) => page.locator(`#list .row[data-id="${id}"]`);
const pill = (page, id) => row(page, id).locator('.pill-text');
const selectedIds = (page) => page.evaluate(() => [...document.querySelectorAll('#list .row.selected')].map((r) => r.dataset.id));
const tool = (page, act) => page.locator(`#toolbar [data-act="${act}"]`);
async function start(seed = {}) {
  const opened = await openPage(browser, server, {seed: {jobs: demoJobs(), tick: 0, ...seed}});
  await opened.page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Engine ready');
  return opened;
}
const contextMenuItem = (page, label) => page.locator('.menu.context .menu-item', {hasText: label});

test('pause and resume from the toolbar, the context menu and Space', async () => {
  const {page, backend, errors} = await start();
  const ways = {
    toolbar: async (action) => tool(page, action).click(),
    menu: async (action) => {
      await row(page, 'd1').click({button: 'right'});
      await contextMenuItem(page, action === 'pause' ? 'Pause' : 'Resume').click();
    },
    space: async () => page.keyboard.press('Space'),
  };
  for (const [way, run] of Object.entries(ways)) {
    await row(page, 'd1').click();
    await run('pause');
    await page.waitForFunction(() => document.querySelector('#list .row[data-id="d1"] .pill-text').textContent === 'Paused');
    assert.equal((await backend.job('d1')).status, 'paused', way);
    await row(page, 'd1').click();
    await run('resume');
    await page.waitForFunction(() => document.querySelector('#list .row[data-id="d1"] .pill-text').textContent === 'Queued');
  }
  assert.equal((await backend.callsOf('Pause')).length, 3);
  assert.equal((await backend.callsOf('Resume')).length, 3);
  assert.deepEqual(errors, []);
  await page.close();
});

test('actions on a mixed selection reach only the jobs they apply to', async () => {
  const {page, backend} = await start();
  await row(page, 'd1').click();
  await row(page, 'd7').click({modifiers: ['Control']});
  await row(page, 'd8').click({modifiers: ['Control']});
  assert.equal(await page.locator('#sel-count').textContent(), '3 selected');
  // One running, one paused, one done: Space pauses the one that can pause.
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelector('#list .row[data-id="d1"] .pill-text').textContent === 'Paused');
  assert.deepEqual(await backend.callsOf('Pause'), [['d1']]);
  // Now none can pause: Space resumes both paused ones.
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelector('#list .row[data-id="d7"] .pill-text').textContent === 'Queued');
  assert.deepEqual((await backend.callsOf('Resume')).map(([id]) => id).sort(), ['d1', 'd7']);
  await page.close();
});

test('the toolbar and the context menu offer what the selection allows', async () => {
  const {page} = await start();
  const enabled = async () => {
    const tools = await page.evaluate(() => [...document.querySelectorAll('#toolbar [data-act]')].filter((b) => !b.disabled).map((b) => b.dataset.act));
    return tools;
  };
  assert.deepEqual(await enabled(), []);
  assert.equal(await page.locator('#sel-count').textContent(), 'Nothing selected');
  const cases = [
    [['d8'], ['restart', 'top', 'up', 'down', 'open', 'folder', 'remove', 'delete']],
    [['d7'], ['resume', 'restart', 'top', 'up', 'down', 'folder', 'remove', 'delete']],
    [['d1'], ['pause', 'restart', 'top', 'up', 'down', 'folder', 'remove', 'delete']],
    [['d1', 'd10'], ['resume', 'pause', 'restart', 'remove', 'delete']],
  ];
  for (const [ids, acts] of cases) {
    await row(page, ids[0]).click();
    for (const id of ids.slice(1)) await row(page, id).click({modifiers: ['Control']});
    assert.deepEqual(await enabled(), acts, ids.join(','));
  }
  // Reordering needs queue order.
  await row(page, 'd8').click();
  await page.locator('.head-row button[data-sort="name"]').click();
  assert.equal(await tool(page, 'top').isDisabled(), true);

  await row(page, 'd6').click({button: 'right'});
  const menu = page.locator('.menu.context');
  const offered = await menu.evaluate((m) => [...m.querySelectorAll('.menu-item')].map((b) => `${b.disabled ? '-' : '+'}${b.querySelector('.menu-label').textContent}`));
  assert.deepEqual(offered, ['-Open', '+Show in folder', '-Resume', '+Pause', '+Restart download', '-Move to top',
    '+Copy link', '+Change address…', '+Export selected links…', '+Remove from list', '+Delete file']);
  // A press outside closes it; a right-click on empty list space opens nothing.
  await page.locator('#view-title').click();
  assert.equal(await menu.count(), 0);
  await page.evaluate(() => document.getElementById('list').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 600, clientY: 700})));
  assert.equal(await menu.count(), 0);
  await page.close();
});

test('remove and delete from the toolbar, the menu and the keys', async () => {
  const {page, backend} = await start();
  // Remove: toolbar, menu, Delete key.
  await row(page, 'd1').click();
  await tool(page, 'remove').click();
  await row(page, 'd1').waitFor({state: 'detached'});
  await row(page, 'd2').click({button: 'right'});
  await contextMenuItem(page, 'Remove from list').click();
  await row(page, 'd2').waitFor({state: 'detached'});
  await row(page, 'd3').click();
  await page.keyboard.press('Delete');
  await row(page, 'd3').waitFor({state: 'detached'});
  // The program hears of each removal once its "Undo" has had its time.
  assert.deepEqual(await backend.callsOf('Remove'), []);
  await page.waitForFunction(() => window.__fake.callsOf('Remove').length === 3, null, {timeout: 15000});
  assert.deepEqual(await backend.callsOf('Remove'), [['d1'], ['d2'], ['d3']]);
  assert.deepEqual(await backend.callsOf('Cancel'), []);

  // Delete asks first; Cancel keeps everything.
  await row(page, 'd4').click();
  await tool(page, 'delete').click();
  const dialog = page.locator('dialog.confirm');
  assert.equal(await dialog.locator('h2').textContent(), 'Delete “build-latest.tar.zst”?');
  assert.equal(await dialog.locator('.confirm-text').textContent(),
    "The file is removed from disk, not just from the list. This can't be undone.");
  await dialog.getByRole('button', {name: 'Cancel'}).click();
  await dialog.waitFor({state: 'detached'});
  assert.equal(await row(page, 'd4').count(), 1);
  // Escape is a no as well, and so is Enter at once: the safe button has the focus.
  for (const key of ['Escape', 'Enter']) {
    await row(page, 'd4').click();
    await page.keyboard.press('Shift+Delete');
    await dialog.waitFor();
    await page.keyboard.press(key);
    await dialog.waitFor({state: 'detached'});
    assert.equal(await row(page, 'd4').count(), 1, key);
  }
  assert.deepEqual(await backend.callsOf('Cancel'), []);

  // Shift+Delete on two jobs, confirmed.
  await row(page, 'd5').click({modifiers: ['Shift']});
  assert.equal(await page.locator('#sel-count').textContent(), '2 selected');
  await page.keyboard.press('Shift+Delete');
  assert.equal(await dialog.locator('h2').textContent(), 'Delete 2 downloads?');
  await dialog.getByRole('button', {name: 'Delete'}).click();
  await page.locator('.toast', {hasText: '2 deleted'}).waitFor();
  assert.deepEqual(await backend.callsOf('Cancel'), [['d4'], ['d5']]);
  assert.equal(await page.locator('#list .row').count(), 7);

  // From the menu, one job.
  await row(page, 'd6').click({button: 'right'});
  await contextMenuItem(page, 'Delete file').click();
  await dialog.getByRole('button', {name: 'Delete'}).click();
  const done = page.locator('.toast').filter({has: page.locator('.toast-title', {hasText: /^Deleted$/})});
  await done.waitFor();
  assert.equal(await done.locator('.toast-body').textContent(), 'census-2020.csv');
  assert.deepEqual(await backend.ids(), ['d7', 'd8', 'd9', 'd10', 'd11', 'd12']);
  await page.close();
});

test('mouse and keyboard selection: ranges from the anchor, toggles, arrows, Ctrl+A and Escape', async () => {
  const {page} = await start();
  await row(page, 'd2').click();
  await row(page, 'd5').click({modifiers: ['Shift']});
  assert.deepEqual(await selectedIds(page), ['d2', 'd3', 'd4', 'd5']);
  await row(page, 'd4').click({modifiers: ['Control']});
  assert.deepEqual(await selectedIds(page), ['d2', 'd3', 'd5']);
  // The toggled row became the anchor.
  await row(page, 'd6').click({modifiers: ['Shift']});
  assert.deepEqual(await selectedIds(page), ['d4', 'd5', 'd6']);

  await row(page, 'd1').click();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await selectedIds(page), ['d3']);
  await page.keyboard.press('Shift+ArrowUp');
  await page.keyboard.press('Shift+ArrowUp');
  assert.deepEqual(await selectedIds(page), ['d1', 'd2', 'd3']);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), 'd1');
  await page.keyboard.press('ArrowUp'); // clamped at the top
  assert.deepEqual(await selectedIds(page), ['d1']);

  // Ctrl+A selects the visible rows only.
  await page.locator('.nav-item', {hasText: 'Completed'}).click();
  await page.locator('#list .row[data-id="d8"]').click();
  await page.keyboard.press('Control+a');
  assert.deepEqual(await selectedIds(page), ['d8', 'd9']);
  await page.keyboard.press('Escape');
  assert.deepEqual(await selectedIds(page), []);
  assert.equal(await page.locator('#sel-count').textContent(), 'Nothing selected');

  // A press on empty list space clears too.
  await row(page, 'd9').click();
  await page.mouse.click(700, 700);
  assert.deepEqual(await selectedIds(page), []);
  await page.close();
});

test('Ctrl+A in the search field selects its text, not the rows', async () => {
  const {page} = await start();
  await page.keyboard.press('Control+f');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
  await page.keyboard.type('example');
  await page.keyboard.press('Control+a');
  assert.deepEqual(await page.locator('#search').evaluate((i) => [i.selectionStart, i.selectionEnd]), [0, 7]);
  assert.deepEqual(await selectedIds(page), []);
  // Typing over the selection replaces the whole text.
  await page.keyboard.type('neon');
  assert.equal(await page.locator('#search').inputValue(), 'neon');
  await page.close();
});

test('Enter and double-click open a finished file and show the folder of anything else', async () => {
  const {page, backend} = await start();
  await row(page, 'd8').click();
  await page.keyboard.press('Enter');
  await row(page, 'd1').click();
  await page.keyboard.press('Enter');
  await row(page, 'd9').dblclick();
  await row(page, 'd10').dblclick();
  await page.waitForFunction(() => window.__fake.callsOf('OpenFolder').length === 2);
  assert.deepEqual(await backend.callsOf('OpenFile'), [['d8'], ['d9']]);
  assert.deepEqual(await backend.callsOf('OpenFolder'), [['d1'], ['d10']]);
  await page.close();
});

test('failed calls and failed downloads reach the user as toasts', async () => {
  const {page, backend} = await start();
  await backend.fail('Pause', 'no such job: d1');
  await row(page, 'd1').click();
  await tool(page, 'pause').click();
  const toast = page.locator('.toast.err', {hasText: "Couldn't do that"});
  await toast.waitFor();
  assert.equal(await toast.locator('.toast-body').textContent(), 'ubuntu-24.04.1-desktop-amd64.iso · no such job: d1');

  // A failed download's toast names its file, and the kind of failure when it is known.
  await backend.update('d2', {status: 'error', error: 'server answered 410 gone', speed: 0});
  const failed = page.locator('.toast.err', {hasText: 'Download failed'});
  await failed.waitFor();
  assert.equal(await failed.locator('.toast-body').textContent(), 'Big.Buck.Bunny.2160p.mkv · server answered 410 gone');
  await failed.getByRole('button', {name: 'Retry'}).click();
  await failed.waitFor({state: 'detached'});
  assert.deepEqual(await backend.callsOf('Resume'), [['d2']]);
  await backend.update('d1', {status: 'error', error: 'server returned 404 Not Found', errorKind: 'not-found', speed: 0});
  const gone = page.locator('.toast.err', {hasText: 'Download failed'}).filter({hasText: 'ubuntu-24.04.1-desktop-amd64.iso'});
  await gone.waitFor();
  assert.equal(await gone.locator('.toast-body').textContent(), 'ubuntu-24.04.1-desktop-amd64.iso · Not found');

  // At most four toasts; the oldest goes first.
  for (let i = 0; i < 6; i++) await backend.update(`d${i + 3}`, {status: 'error', error: `failure ${i}`});
  await page.waitForFunction(() => document.querySelectorAll('.toast:not(.leaving)').length <= 4
    && [...document.querySelectorAll('.toast-body')].some((b) => b.textContent.endsWith('failure 5')));
  const bodies = (await page.locator('.toast .toast-body').allTextContents()).map((b) => b.split(' · ')[1]);
  assert.deepEqual(bodies.slice(-4), ['failure 2', 'failure 3', 'failure 4', 'failure 5']);
  assert.ok(bodies.length <= 4);
  await page.close();
});

test('the title bar: version, window buttons and close through HideWindow', async () => {
  const {page, backend} = await start();
  assert.equal(await page.locator('#version').textContent(), 'v1.1.2');
  await page.locator('#win-min').click();
  await page.locator('#win-max').click();
  await page.locator('#win-close').click();
  await page.waitForFunction(() => window.__fake.callsOf('HideWindow').length === 1);
  assert.equal((await backend.callsOf('shell.minimise')).length, 1);
  assert.equal((await backend.callsOf('shell.toggleMaximise')).length, 1);
  // Header buttons.
  await page.locator('#pause-all').click();
  await page.waitForFunction(() => window.__fake.callsOf('PauseAll').length === 1);
  await page.waitForFunction(() => document.querySelector('#list .row[data-id="d1"] .pill-text').textContent === 'Paused');
  // The summary follows once per frame.
  await page.waitForFunction(() => document.getElementById('summary').textContent === '12 downloads · 2 done');
  await page.close();
});

test('a removal offers "Undo" for a few seconds; undone, the rows come back as they were', async () => {
  const {page, backend, errors} = await start();
  const summary = () => page.locator('#summary').textContent();
  await row(page, 'd7').click();
  await row(page, 'd8').click({modifiers: ['Control']});
  await page.keyboard.press('Delete');
  await row(page, 'd7').waitFor({state: 'detached'});
  assert.equal(await row(page, 'd8').count(), 0);
  assert.equal(await summary(), '10 downloads · 4 active · 1 done');
  assert.equal(await page.locator('#sel-count').textContent(), 'Nothing selected');
  const undo = page.locator('.toast', {hasText: '2 removed from the list'});
  await undo.getByRole('button', {name: 'Undo'}).click();
  await row(page, 'd7').waitFor();
  await row(page, 'd8').waitFor();
  assert.equal(await summary(), '12 downloads · 4 active · 2 done');
  // Events meanwhile still reach the row; a job removed alone names its file.
  await backend.update('d7', {done: 20 * 1024 * 1024});
  await page.waitForFunction(() => document.querySelector('#list .row[data-id="d7"] .note').textContent.includes('20.0 MB'));
  await row(page, 'd9').click();
  await page.keyboard.press('Delete');
  const one = page.locator('.toast').filter({has: page.locator('.toast-title', {hasText: /^Removed from the list$/})});
  assert.equal(await one.locator('.toast-body').textContent(), 'aurora-5k.png · the file is kept');
  // Only the removal that was not undone reaches the program, though it was asked for later.
  await page.waitForFunction(() => window.__fake.callsOf('Remove').length === 1, null, {timeout: 15000});
  assert.deepEqual(await backend.callsOf('Remove'), [['d9']]);
  assert.deepEqual(await backend.ids(), ['d1', 'd2', 'd3', 'd4', 'd5', 'd6', 'd7', 'd8', 'd10', 'd11', 'd12']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('F2 changes the address right after a context menu was closed with Escape', async () => {
  const {page} = await start();
  await row(page, 'd7').click({button: 'right'});
  await page.locator('.menu.context').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.menu.context').count(), 0);
  assert.deepEqual(await selectedIds(page), ['d7'], 'the first Escape only closes the menu');
  await page.keyboard.press('F2');
  await page.waitForFunction(() => document.getElementById('address-dialog').open);
  assert.equal(await page.inputValue('#address-url'), 'https://music.example.fm/albums/night-drive/03-Neon.flac');
  await page.keyboard.press('Escape');
  // A second Escape with no menu open clears the selection, as before.
  await row(page, 'd7').click();
  await page.keyboard.press('Escape');
  assert.deepEqual(await selectedIds(page), []);
  await page.close();
});
