// Reading the job list as a user sees it. The list draws only the rows in view, so these helpers
// scroll through it and put each drawn row where its aria-rowindex says it belongs.

// Every id the list shows, in order, drawn or not; the scroll position is put back afterwards.
export const listedIds = (page) => page.evaluate(async () => {
  const list = document.getElementById('list');
  const count = Number(document.getElementById('grid').getAttribute('aria-rowcount')) - 1;
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const ids = new Array(count).fill(null);
  const saved = list.scrollTop;
  list.scrollTop = 0;
  for (;;) {
    await frame();
    for (const row of list.querySelectorAll('.row')) ids[Number(row.getAttribute('aria-rowindex')) - 2] = row.dataset.id;
    if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
    list.scrollTop += Math.max(1, list.clientHeight - 40);
  }
  list.scrollTop = saved;
  await frame();
  return ids;
});

// The ids of the rows drawn at the moment, in DOM order.
export const drawnIds = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#list .row')].map((r) => r.dataset.id));
