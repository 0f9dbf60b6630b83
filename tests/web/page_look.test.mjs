// The page's look in Chromium: screenshots of both themes, normal and dense, wide and narrow (saved
// as artefacts to be looked at); text contrast; columns shed by the main column's width with head
// and rows in line; theme "system", accents and dense mode; an accessible, keyboard-reachable grid.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';
import {artifactsDir, openPage} from './page/page_harness.mjs';
import {browser, server, usePages} from './page/use_pages.mjs';
import {demoJobs} from './page/demo_jobs.mjs';

usePages();

async function start(options = {}, seed = {}) {
  const opened = await openPage(browser, server, {...options, seed: {jobs: demoJobs(), tick: 0, ...seed}});
  await opened.page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Engine ready');
  await opened.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
  return opened;
}

test('screenshots: dark and light, normal and dense, 1320 and 940 pixels wide', async () => {
  const dir = await artifactsDir();
  for (const theme of ['dark', 'light']) {
    for (const dense of [false, true]) {
      for (const width of [1320, 940]) {
        const {page, errors} = await start({width, height: 800}, {settings: {theme, dense}});
        await page.locator('#list .row[data-id="d2"]').click();
        await page.locator('#list .row[data-id="d7"]').click({modifiers: ['Control']});
        await page.mouse.move(0, 400);
        const file = path.join(dir, `page-${theme}-${dense ? 'dense' : 'normal'}-${width}.png`);
        await page.screenshot({path: file});
        console.log(`screenshot: ${file}`);
        assert.deepEqual(errors, []);
        await page.close();
      }
    }
  }
  // The context menu and a toast over the list, and the empty state.
  const {page} = await start({width: 1320, height: 800}, {settings: {theme: 'dark'}});
  await page.locator('#list .row[data-id="d10"]').click({button: 'right', position: {x: 300, y: 20}});
  await page.evaluate(() => window.__fake.update('d1', {status: 'done', done: window.__fake.jobs[0].size, speed: 0}));
  await page.locator('.toast').waitFor();
  await page.screenshot({path: path.join(dir, 'page-dark-menu-1320.png')});
  await page.locator('.nav-item', {hasText: 'Failed'}).click();
  await page.evaluate(() => window.__fake.update('d10', {status: 'paused'}));
  await page.locator('#empty').waitFor();
  await page.screenshot({path: path.join(dir, 'page-dark-empty-1320.png')});
  await page.close();
});

// WCAG relative luminance and contrast of the text of each element against what is behind it.
function contrastReport(selectors) {
  const parse = (c) => {
    const srgb = c.match(/color\(srgb ([^)]+)\)/);
    if (srgb) {
      const [r, g, b, a = 1] = srgb[1].split(/[ /]+/).filter(Boolean).map(Number);
      return {r: r * 255, g: g * 255, b: b * 255, a};
    }
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) throw new Error(`unknown colour form: ${c}`);
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return {r, g, b, a};
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  const lum = ({r, g, b}) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const background = (el) => {
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    let bg = {r: 255, g: 255, b: 255, a: 1};
    for (const e of chain) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) bg = over(c, bg);
    }
    return bg;
  };
  const out = [];
  for (const sel of selectors) {
    for (const el of document.querySelectorAll(sel)) {
      if (!el.checkVisibility() || !el.textContent.trim() || el.closest(':disabled')) continue;
      const style = getComputedStyle(el);
      const bg = background(el);
      const fg = over(parse(style.color), bg);
      const opacity = [...(function* up(e) { for (; e; e = e.parentElement) yield Number(getComputedStyle(e).opacity); })(el)].reduce((a, b) => a * b, 1);
      const seen = over({...fg, a: opacity}, bg);
      const [hi, lo] = [lum(seen), lum(bg)].sort((a, b) => b - a);
      out.push({sel, text: el.textContent.trim().slice(0, 30), ratio: (hi + 0.05) / (lo + 0.05)});
    }
  }
  return out;
}

test('text keeps a contrast of 4.5:1 in both themes', async () => {
  const selectors = ['.brand-name', '.version', '#search', '.nav-title', '.nav-label', '.badge', '#view-title', '#view-subtitle',
    '.btn span', '.sel-count', '.tool span', '.sort', '.title', '.host', '.note', '.tag', '.cell.num', '.pct', '.pill-text',
    '#conn-text', '#summary', '.new-download span', '.toast-title', '.toast-body'];
  for (const theme of ['dark', 'light']) {
    for (const accent of ['ember', 'blue', 'violet', 'emerald', 'amber', 'rose']) {
      const {page} = await start({}, {settings: {theme, accent}});
      await page.locator('#list .row[data-id="d1"]').click();
      await page.evaluate(() => window.__fake.update('d10', {status: 'error', error: 'gone'}));
      await page.mouse.move(0, 400);
      const report = await page.evaluate(contrastReport, selectors);
      assert.ok(report.length > 50, 'too few texts measured');
      const poor = report.filter((r) => r.ratio < 4.5).map((r) => `${r.sel} "${r.text}" ${r.ratio.toFixed(2)}`);
      assert.deepEqual(poor, [], `${theme}/${accent}`);
      await page.close();
    }
  }
});

test('columns are shed by the main column\'s width, with the head and rows in line', async () => {
  const all = ['name', 'size', 'progress', 'speed', 'eta', 'added', 'status'];
  const cases = [
    // window width, drawer open, columns shown, toolbar labels shown
    [1320, false, all, true],
    [1320, true, ['name', 'size', 'progress', 'speed', 'status'], false],
    // At 1100 the toolbar's labels would not fit beside the count: its buttons keep their icons.
    [1100, false, ['name', 'size', 'progress', 'speed', 'eta', 'status'], false],
    [940, false, ['name', 'size', 'progress', 'speed', 'status'], false],
    [880, false, ['name', 'progress', 'speed', 'status'], false],
    // The smallest window with the drawer open leaves the speed to the drawer and the gauge.
    [940, true, ['name', 'progress', 'status'], false],
  ];
  for (const [width, drawer, shown, labels] of cases) {
    const {page} = await start({width, drawer});
    await page.waitForFunction(() => document.getElementById('drawer').getBoundingClientRect().width % 312 === 0);
    const layout = await page.evaluate(() => {
      const boxes = (row) => [...row.querySelectorAll('[role=columnheader], [role=gridcell]')]
        .filter((c) => c.checkVisibility()).map((c) => {
          const b = c.getBoundingClientRect();
          return {key: [...c.classList].find((k) => k.startsWith('c-')).slice(2), left: Math.round(b.left), right: Math.round(b.right)};
        });
      return {
        head: boxes(document.getElementById('head-row')),
        rows: [...document.querySelectorAll('#list .row')].map(boxes),
        labels: document.querySelector('#toolbar .tool span').checkVisibility(),
        mainWidth: document.getElementById('main').clientWidth,
        summaryCut: (({scrollWidth, clientWidth}) => scrollWidth > clientWidth)(document.getElementById('summary')),
      };
    });
    const what = `${width}px, drawer ${drawer ? 'open' : 'closed'}, main ${layout.mainWidth}px`;
    assert.deepEqual(layout.head.map((c) => c.key), shown, what);
    for (const r of layout.rows) assert.deepEqual(r, layout.head, `${what}: a row is out of line with the head`);
    assert.equal(layout.labels, labels, `${what}: toolbar labels`);
    assert.equal(layout.summaryCut, false, `${what}: the status bar's summary is cut`);
    await page.close();
  }
});

test('theme, accent and dense follow the settings; "system" follows the desktop while open', async () => {
  const root = (page) => page.evaluate(() => {
    const d = document.documentElement.dataset;
    return [d.theme, d.accent, d.dense];
  });
  const cases = [
    [{theme: 'light', accent: 'violet', dense: true}, ['light', 'violet', 'true']],
    [{theme: 'dark', accent: 'red', dense: false}, ['dark', 'ember', 'false']],
    [{theme: 'dark', accent: '', dense: false}, ['dark', 'ember', 'false']],
  ];
  for (const [settings, want] of cases) {
    const {page} = await start({}, {settings});
    assert.deepEqual(await root(page), want, JSON.stringify(settings));
    const subVisible = await page.locator('#list .row[data-id="d1"] .sub').isVisible();
    assert.equal(subVisible, !settings.dense, 'dense mode hides the sub-line');
    const rowHeight = await page.locator('#list .row[data-id="d1"]').evaluate((r) => r.getBoundingClientRect().height);
    assert.equal(rowHeight, settings.dense ? 44 : 56);
    await page.close();
  }

  const {page} = await start({}, {settings: {theme: 'system'}});
  await page.emulateMedia({colorScheme: 'light'});
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  await page.emulateMedia({colorScheme: 'dark'});
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  assert.equal(await page.locator('#theme-toggle use').getAttribute('href'), '#i-moon');
  // The title-bar toggle saves the other theme.
  await page.locator('#theme-toggle').click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  assert.equal(await page.locator('#theme-toggle use').getAttribute('href'), '#i-sun');
  assert.equal((await page.evaluate(() => window.__fake.callsOf('SaveSettings')))[0][0].theme, 'light');
  await page.close();
});

test('the list is an accessible grid reachable from the keyboard', async () => {
  const {page} = await start();
  const grid = page.getByRole('grid', {name: 'Downloads'});
  assert.equal(await grid.getAttribute('aria-multiselectable'), 'true');
  assert.equal(await grid.getByRole('columnheader').count(), 7);
  assert.equal(await grid.getByRole('row').count(), 13);
  assert.equal(await page.getByRole('row', {selected: true}).count(), 0);

  // Tab from the search field through the chrome to the list, then arrows select.
  await page.locator('#search').focus();
  const stops = [];
  for (let i = 0; i < 60 && !stops.includes('list'); i++) {
    await page.keyboard.press('Tab');
    stops.push(await page.evaluate(() => document.activeElement.id || document.activeElement.className));
  }
  assert.ok(stops.includes('new-download'), stops.join(' '));
  assert.ok(stops.includes('list'), 'the list is not reachable with Tab');
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.equal(ring, 'solid', 'keyboard focus is not visible');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.getByRole('row', {selected: true}).getAttribute('data-id'), 'd1');
  assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'solid');

  // The context-menu key opens the menu on the focused row; arrows walk it; Enter runs an item.
  await page.keyboard.press('Shift+F10');
  const menu = page.getByRole('menu');
  await menu.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Show in folder');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('.menu-label').textContent), 'Restart download');
  await page.keyboard.press('Escape');
  assert.equal(await menu.count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), 'd1');
  await page.keyboard.press('Shift+F10');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__fake.callsOf('OpenFolder').length === 1);
  await page.close();
});
