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

// Waits until the job's row shows `text` in its status pill. On a timeout the error says what the
// row showed instead and what the program itself reports for the job.
export async function pillIs(page, id, text, timeout = 30000) {
  try {
    await page.waitForFunction(([i, t]) =>
      document.querySelector(`#list .row[data-id="${i}"] .pill-text`)?.textContent === t, [id, text], {timeout});
  } catch (e) {
    const seen = await page.evaluate(async (i) => ({
      pill: document.querySelector(`#list .row[data-id="${i}"] .pill-text`)?.textContent ?? '(no row)',
      program: (await window.corvel.api.ListJobs().catch((err) => [{id: i, listing: String(err)}])).find((j) => j.id === i),
    }), id).catch((err) => ({page: String(err)}));
    throw new Error(`job ${id} never showed "${text}" within ${timeout} ms; now ${JSON.stringify(seen)}`, {cause: e});
  }
}
