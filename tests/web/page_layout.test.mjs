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

// The failed job the drawer shows carries its own options, long ones, so their rows are measured too.
function jobsWithOwnOptions() {
  const jobs = demoJobs();
  Object.assign(jobs.find((j) => j.id === 'd10'), {
    connections: 12, speedLimit: 1536 * 1024,
    mirrors: ['https://mirror-eu.old.example.com/archive/backups/2019/backup-2019.zip', 'ftp://ftp.old.example.com/pub/backup-2019.zip'],
    headers: {'User-Agent': ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36'],
      Referer: ['https://old.example.com/archive/index.html?sort=date&page=3'], Cookie: ['session=0123456789abcdef0123456789abcdef; consent=yes; theme=dark'],
      Authorization: ['Bearer eyJhbGciOiJIUzI1NiJ9.payload.signature']},
  });
  // A seeding torrent: its row carries the torrent's figures (peers, upload speed) beside the rest.
  jobs.push({id: 'bt1', url: 'magnet:?xt=urn:btih:aa11bb22cc33dd44ee55ff6600778899aabbccdd&dn=Astronomy+Picture+Archive+2026',
    kind: 'torrent', filename: 'Astronomy Picture Archive 2026', status: 'done', size: 4.2 * 1024 ** 3, done: 4.2 * 1024 ** 3,
    finishedAt: Date.now(), torrent: {downSpeed: 0, upSpeed: 1.5 * 1024 * 1024, peers: 128, seeds: 12, seeding: true, uploaded: 9 * 1024 ** 3}});
  return jobs;
}

async function start({width, height = 860, drawer = false, settings = {}}) {
  const opened = await openPage(browser, server, {width, height, drawer, seed: {jobs: jobsWithOwnOptions(), tick: 0, settings}});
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

// What overflows in the add dialog as shown: the dialog wider than its box or than the window,
// taller than the window, or a field of the Options part cut at the dialog's edge.
function addDialogReport() {
  const out = [];
  const d = document.getElementById('add-dialog');
  const box = d.getBoundingClientRect();
  if (d.scrollWidth > d.clientWidth + 1) out.push(`add dialog overflows by ${d.scrollWidth - d.clientWidth}px`);
  if (box.left < 0 || box.right > innerWidth || box.top < 0 || box.bottom > innerHeight) out.push('add dialog leaves the window');
  for (const e of d.querySelectorAll('#add-options input, #add-options select, #add-options textarea, #add-options .field-label, #add-ok')) {
    const b = e.getBoundingClientRect();
    if (b.right > box.right + 1 || b.left < box.left - 1) out.push(`#${e.id || e.className} is cut`);
  }
  for (const e of d.querySelectorAll('#add-options .field-label, .options-title')) {
    if (e.scrollWidth > e.clientWidth + 1) out.push(`"${e.textContent.trim().slice(0, 30)}" is cut`);
  }
  return out;
}

test('the add dialog with its Options part open, and the drawer with its options form, fit at every size', async () => {
  const dir = await artifactsDir();
  const failures = [];
  for (const theme of ['dark', 'light']) {
    for (const [width, height] of [[940, 717], [940, 860], [1320, 717], [1920, 1080]]) {
      const {page, errors} = await start({width, height, drawer: true, settings: {theme}});
      const where = `${theme} ${width}×${height}`;
      // The drawer's options as rows, then as the form.
      await page.locator('#drawer-body').evaluate((e) => e.scrollTo(0, e.scrollHeight));
      await settle(page);
      for (const problem of await page.evaluate(overflowReport)) failures.push(`${where}, options shown: ${problem}`);
      await page.locator('#dj-options-edit').click();
      await page.locator('#drawer-body').evaluate((e) => e.scrollTo(0, e.scrollHeight));
      await settle(page);
      for (const problem of await page.evaluate(overflowReport)) failures.push(`${where}, options form: ${problem}`);
      if (width === 940 && height === 860) await page.screenshot({path: path.join(dir, `page-layout-${theme}-940-drawer-options.png`)});
      await page.locator('#dj-opt-cancel').click();
      // The add dialog, its Options part open and filled with long values.
      await page.keyboard.press('Control+n');
      await page.locator('#add-options summary').click();
      await page.locator('#add-links').fill('https://downloads.example.com/tools/a-very-long-name-of-an-installer-Setup-Studio-2.4.1-x86_64.exe');
      await page.locator('#add-conns').fill('16');
      await page.locator('#add-limit').fill('1.5');
      await page.locator('#add-limit-unit').selectOption({label: 'MB/s'});
      await page.locator('#add-headers').fill('User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0\nReferer: https://downloads.example.com/tools\nCookie: session=0123456789abcdef');
      await page.locator('#add-mirrors').fill('https://mirror-eu.example.com/tools/a-very-long-name-of-an-installer-Setup-Studio-2.4.1-x86_64.exe');
      await settle(page);
      for (const problem of await page.evaluate(addDialogReport)) failures.push(`${where}, add dialog: ${problem}`);
      if (width === 940) await page.screenshot({path: path.join(dir, `page-layout-${theme}-940x${height}-add-options.png`)});
      assert.deepEqual(errors, []);
      await page.close();
    }
  }
  assert.deepEqual(failures, []);
});
