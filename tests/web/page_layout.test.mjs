// Every view fits at every size: for each of the thirteen views, at 940 (the window's minimum),
// 1100, 1320 and 1920 pixels wide, with the drawer open and closed, in both densities and both
// themes, no main region is wider than its box and no text of the chrome is cut (see
// page/layout_probe.mjs for what is measured). A 717-pixel-tall window keeps its whole sidebar in
// view. Screenshots of every view at 940 and 1320 in both themes are saved as artefacts.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';
import {artifactsDir, openPage} from './page/page_harness.mjs';
import {browser, server, usePages} from './page/use_pages.mjs';
import {demoJobs} from './page/demo_jobs.mjs';
import {overflowReport} from './page/layout_probe.mjs';

usePages();

const VIEWS = ['all', 'active', 'queued', 'paused', 'done', 'error', 'cat:video', 'cat:audio', 'cat:archive', 'cat:document',
  'cat:program', 'cat:image', 'cat:other'];
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 20)))));

async function start({width, height = 860, drawer = false, settings = {}}) {
  const opened = await openPage(browser, server, {width, height, drawer, seed: {jobs: demoJobs(), tick: 0, settings}});
  const {page} = opened;
  await page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Engine ready');
  await page.waitForFunction(() => document.getElementById('drawer').getBoundingClientRect().width % 312 === 0);
  // A failed job in the drawer shows its longest content: the error and what to do about it.
  await page.locator('#list .row[data-id="d10"]').click();
  return opened;
}

test('every view fits at 940, 1100, 1320 and 1920 pixels, drawer open and closed, both densities and themes', async () => {
  const dir = await artifactsDir();
  const failures = [];
  for (const theme of ['dark', 'light']) {
    for (const dense of [false, true]) {
      for (const width of [940, 1100, 1320, 1920]) {
        for (const drawer of [false, true]) {
          const {page, errors} = await start({width, drawer, settings: {theme, dense}});
          for (const view of VIEWS) {
            await page.locator(`.nav-item[data-view="${view}"]`).click();
            await settle(page);
            for (const problem of await page.evaluate(overflowReport)) {
              failures.push(`${theme} ${dense ? 'dense' : 'normal'} ${width}px drawer ${drawer ? 'open' : 'closed'}, ${view}: ${problem}`);
            }
            if (!dense && !drawer && (width === 940 || width === 1320)) {
              await page.mouse.move(0, 500);
              await page.screenshot({path: path.join(dir, `page-layout-${theme}-${width}-${view.replace(':', '-')}.png`)});
            }
          }
          assert.deepEqual(errors, []);
          await page.close();
        }
      }
    }
  }
  assert.deepEqual(failures, []);
});

test('a 717-pixel-tall window shows the whole sidebar, "Ctrl N" and the gauge included', async () => {
  for (const dense of [false, true]) {
    const {page} = await start({width: 1320, height: 717, settings: {dense}});
    const sidebar = await page.evaluate(() => {
      const s = document.querySelector('.sidebar');
      const inside = (sel) => {
        const b = document.querySelector(sel).getBoundingClientRect(), box = s.getBoundingClientRect();
        return b.top >= box.top && b.bottom <= box.bottom && b.right <= box.right;
      };
      return {scrolls: s.scrollHeight > s.clientHeight, hint: inside('.new-download kbd'), gauge: inside('.gauge-life')};
    });
    assert.deepEqual(sidebar, {scrolls: false, hint: true, gauge: true}, dense ? 'dense' : 'normal');
    assert.deepEqual(await page.evaluate(overflowReport), []);
    await page.close();
  }
});

test('the status bar fits again when its summary grows', async () => {
  const {page, backend} = await openPage(browser, server, {width: 1100, drawer: true, seed: {jobs: [{id: 'one', filename: 'one.bin'}], tick: 0}});
  await page.waitForFunction(() => document.getElementById('summary').textContent === '1 download');
  await settle(page);
  assert.deepEqual(await page.evaluate(overflowReport), []);
  assert.equal(await page.locator('.statusbar').getAttribute('class'), 'statusbar', 'the chips have room for their texts');
  for (let i = 0; i < 120; i++) await backend.add({filename: `more-${i}.bin`, status: i % 3 ? 'done' : 'downloading', size: 100, done: 10});
  await page.waitForFunction(() => document.getElementById('summary').textContent.startsWith('121 downloads'));
  await settle(page);
  assert.deepEqual(await page.evaluate(overflowReport), []);
  await page.close();
});
