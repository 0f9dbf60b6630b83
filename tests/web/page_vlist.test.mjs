// A long queue in Chromium: only the rows in view are drawn, the list still scrolls, selects,
// sorts, filters and takes the keyboard as one list of every job, and a row keeps its element for
// as long as it is in view.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import path from 'node:path';
import {artifactsDir, openPage} from './page/page_harness.mjs';
import {browser, server, usePages} from './page/use_pages.mjs';
import {drawnIds, listedIds} from './page/list_rows.mjs';

const COUNT = 3000;
const pad = (i) => String(i).padStart(4, '0');
// j0…j2999 named file-0000.zip…, all finished, oldest last.
const longQueue = (now = Date.now()) => Array.from({length: COUNT}, (_, i) => ({
  id: `j${i}`, url: `https://mirror.example.test/pub/file-${pad(i)}.zip`, filename: `file-${pad(i)}.zip`,
  size: 1e6, done: 1e6, status: 'done', addedAt: now - i * 60000,
}));

usePages();

async function openLong(options = {}) {
  const opened = await openPage(browser, server, {seed: {jobs: longQueue(), tick: 0}, ...options});
  await opened.page.waitForFunction((n) => document.getElementById('grid').getAttribute('aria-rowcount') === String(n + 1)
    && document.querySelector('#list .row'), COUNT);
  return opened;
}
const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const scrollTo = async (page, top) => { await page.evaluate((t) => { document.getElementById('list').scrollTop = t; }, top); await frame(page); };
const rowHeight = (page) => page.evaluate(() => document.querySelector('#list .row').getBoundingClientRect().height);
const row = (page, id) => page.locator(`#list .row[data-id="${id}"]`);
// Waits for a job's row to be drawn; on a timeout says what the list drew instead.
async function drawn(page, id) {
  try {
    await row(page, id).waitFor({timeout: 10000});
  } catch {
    const seen = await page.evaluate(() => {
      const list = document.getElementById('list');
      const ids = [...list.querySelectorAll('.row')].map((r) => r.dataset.id);
      return {scrollTop: list.scrollTop, scrollHeight: list.scrollHeight, rows: `${ids[0]}..${ids.at(-1)} (${ids.length})`,
        above: list.style.getPropertyValue('--above'), rowH: getComputedStyle(list).getPropertyValue('--row-h')};
    });
    assert.fail(`row ${id} was not drawn; the list shows ${JSON.stringify(seen)}`);
  }
}
// Where the drawn rows sit: each one's id, aria-rowindex and offset from the list's scrolled top.
const placed = (page) => page.evaluate(() => {
  const list = document.getElementById('list');
  const top = list.getBoundingClientRect().top - list.scrollTop;
  return [...list.querySelectorAll('.row')].map((r) => ({
    id: r.dataset.id, index: Number(r.getAttribute('aria-rowindex')), y: Math.round(r.getBoundingClientRect().top - top),
  }));
});
const activeId = (page) => page.evaluate(() => document.activeElement?.dataset?.id ?? document.activeElement?.id ?? null);
// True when the row is drawn and wholly inside the list's visible box.
const inView = (page, id) => page.evaluate((i) => {
  const r = document.querySelector(`#list .row[data-id="${i}"]`);
  if (!r) return false;
  const a = r.getBoundingClientRect(), b = document.getElementById('list').getBoundingClientRect();
  return a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
}, id);

test('only the rows in view are drawn, each where its position in the whole list puts it', async () => {
  const {page, backend, errors} = await openLong();
  const h = await rowHeight(page);
  const check = async (where, height = h) => {
    const rows = await placed(page);
    assert.ok(rows.length > 5 && rows.length < 60, `${where}: ${rows.length} rows drawn`);
    for (const [k, r] of rows.entries()) {
      const i = r.index - 2;
      assert.equal(r.id, `j${i}`, where);
      assert.equal(r.y, Math.round(i * height), `${where}: ${r.id} sits at the wrong height`);
      if (k) assert.equal(r.index, rows[k - 1].index + 1, `${where}: drawn rows out of order`);
    }
    return rows;
  };
  assert.equal(await page.evaluate(() => document.getElementById('list').scrollHeight), Math.round(COUNT * h));
  assert.equal((await check('top'))[0].id, 'j0');

  await scrollTo(page, 1500 * h);
  const middle = await check('middle');
  assert.ok(middle.some((r) => r.id === 'j1500'));
  assert.equal(await row(page, 'j0').count(), 0);
  const shot = path.join(await artifactsDir(), 'page-vlist-dark-scrolled.png');
  await page.screenshot({path: shot});
  console.log(`screenshot: ${shot}`);

  await scrollTo(page, COUNT * h);
  assert.equal((await check('bottom')).at(-1).id, `j${COUNT - 1}`);

  // Compact rows change the height every position is worked out from.
  const settings = await page.evaluate(() => window.corvel.api.GetSettings());
  await backend.emit('settings:changed', {...settings, dense: true});
  await page.waitForFunction(() => document.documentElement.dataset.dense === 'true');
  await frame(page);
  const dense = await rowHeight(page);
  assert.ok(dense < h);
  assert.equal(await page.evaluate(() => document.getElementById('list').scrollHeight), Math.round(COUNT * dense));
  await scrollTo(page, 700 * dense);
  await check('dense', dense);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a row keeps its element while in view; a job patched out of view shows its news when scrolled to', async () => {
  const {page, backend} = await openLong();
  const h = await rowHeight(page);
  await page.evaluate(() => { document.querySelector('#list .row[data-id="j3"]').dataset.mark = 'kept'; });
  await backend.update('j3', {status: 'paused', done: 4e5});
  await page.waitForFunction(() => document.querySelector('#list .row[data-id="j3"] .pill-text').textContent === 'Paused');
  await scrollTo(page, 2 * h);
  assert.equal(await row(page, 'j3').getAttribute('data-mark'), 'kept', 'the row was replaced');

  await backend.update('j2500', {status: 'error', error: 'gone', errorKind: 'not-found', done: 4e5});
  await frame(page);
  assert.equal(await row(page, 'j2500').count(), 0);
  await scrollTo(page, 2500 * h);
  await drawn(page, 'j2500');
  assert.equal(await row(page, 'j2500').locator('.pill-text').textContent(), 'Not found');
  assert.equal(await row(page, 'j2500').locator('.pct').textContent(), '40.0%');
  // Back at the top the first rows are drawn afresh.
  await scrollTo(page, 0);
  assert.equal(await row(page, 'j3').getAttribute('data-mark'), null);
  assert.equal(await row(page, 'j3').locator('.pill-text').textContent(), 'Paused');
  await page.close();
});

test('keys move the focus through the whole list and scroll it into view', async () => {
  const {page} = await openLong();
  const count = () => page.locator('#sel-count').textContent();
  await row(page, 'j0').click();

  const moves = [
    ['End', `j${COUNT - 1}`],
    ['ArrowUp', `j${COUNT - 2}`],
    ['Home', 'j0'],
    ['ArrowUp', 'j0'],
  ];
  for (const [key, id] of moves) {
    await page.keyboard.press(key);
    assert.equal(await activeId(page), id, key);
    assert.ok(await inView(page, id), `${key}: ${id} not scrolled into view`);
    assert.equal(await count(), '1 selected', key);
  }
  await page.keyboard.press('PageDown');
  const paged = await activeId(page);
  const step = Number(paged.slice(1));
  assert.ok(step > 3, `Page Down moved ${step} rows`);
  assert.ok(await inView(page, paged));
  await page.keyboard.press('PageDown');
  assert.equal(await activeId(page), `j${2 * step}`);
  await page.keyboard.press('PageUp');
  assert.equal(await activeId(page), paged);

  // Shift extends from the anchor across rows that are not drawn.
  await page.keyboard.press('Shift+End');
  assert.equal(await count(), `${COUNT - step} selected`);
  assert.ok(await inView(page, `j${COUNT - 1}`));
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#list .row:not(.selected)')].map((r) => r.dataset.id)), []);

  // The focused row scrolled out of view: the list keeps the keyboard, and the keys go on from it.
  await scrollTo(page, 0);
  await row(page, 'j10').click();
  await scrollTo(page, 2000 * (await rowHeight(page)));
  assert.equal(await activeId(page), 'list');
  await page.keyboard.press('ArrowDown');
  assert.equal(await activeId(page), 'j11');
  assert.ok(await inView(page, 'j11'));
  await scrollTo(page, 2000 * (await rowHeight(page)));
  await page.keyboard.press('Shift+F10');
  await page.locator('.menu.context').waitFor();
  assert.ok(await inView(page, 'j11'), 'the context menu opened for a row out of view');
  await page.keyboard.press('Escape');
  await page.close();
});

test('mouse ranges, Ctrl+A and the context menu reach rows that are not drawn', async () => {
  const {page} = await openLong();
  const h = await rowHeight(page);
  await row(page, 'j1').click();
  await scrollTo(page, 1995 * h);
  await row(page, 'j2000').click({modifiers: ['Shift']});
  assert.equal(await page.locator('#sel-count').textContent(), '2000 selected');
  await row(page, 'j2000').click({button: 'right'});
  await page.locator('.menu.context').waitFor();
  assert.equal(await page.locator('.menu.context .menu-item', {hasText: 'Show in folder'}).isDisabled(), true);
  await page.keyboard.press('Escape');

  await scrollTo(page, 0);
  await row(page, 'j5').click();
  await page.keyboard.press('Control+a');
  assert.equal(await page.locator('#sel-count').textContent(), `${COUNT} selected`);
  await scrollTo(page, 2900 * h);
  assert.ok(await page.evaluate(() => [...document.querySelectorAll('#list .row')].every((r) => r.getAttribute('aria-selected') === 'true')));
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#sel-count').textContent(), 'Nothing selected');
  await page.close();
});

test('sorting, views and search work on the whole list, not on the rows drawn', async () => {
  const {page, backend} = await openLong();
  const name = page.locator('.head-row button[data-sort="name"]');
  await name.click();
  await name.click();
  assert.equal((await drawnIds(page))[0], `j${COUNT - 1}`);
  assert.equal(await page.locator('.grid').getAttribute('aria-rowcount'), String(COUNT + 1));

  await backend.update('j2999', {status: 'paused'});
  await backend.update('j1234', {status: 'paused'});
  await page.locator('.nav-item', {hasText: 'Paused'}).click();
  assert.deepEqual(await listedIds(page), ['j2999', 'j1234']);
  assert.equal(await page.locator('.grid').getAttribute('aria-rowcount'), '3');
  // The counts take in every job, drawn or not.
  const badge = (label) => page.locator('.nav-item', {hasText: label}).locator('.badge').textContent();
  assert.deepEqual([await badge('Paused'), await badge('Completed'), await badge('Compressed'), await badge('Other')],
    ['2', String(COUNT - 2), String(COUNT), '0']);

  await page.locator('.nav-item', {hasText: 'All'}).click();
  await page.locator('#search').fill('file-27');
  const found = await listedIds(page);
  assert.equal(found.length, 100);
  assert.equal(found[0], 'j2799');
  await page.close();
});
