// What overflows in the page as shown: every main region whose content is wider (or, for the
// sidebar, taller) than its box, and every text of the chrome that is cut short. Runs in the page.
export function overflowReport() {
  const regions = {
    titlebar: '.titlebar', sidebar: '.sidebar', viewhead: '.viewhead', toolbar: '#toolbar', 'list head': '#head-row',
    statusbar: '.statusbar', drawer: '#drawer-body', main: '#main',
  };
  const out = [];
  const over = (e, axis = 'x') => axis === 'x' ? e.scrollWidth - e.clientWidth : e.scrollHeight - e.clientHeight;
  for (const [name, sel] of Object.entries(regions)) {
    const e = document.querySelector(sel);
    if (!e || !e.checkVisibility()) continue;
    const by = over(e);
    if (by > 1) out.push(`${name} overflows by ${by}px`);
  }
  const sidebar = document.querySelector('.sidebar');
  if (over(sidebar, 'y') > 1 && getComputedStyle(sidebar).overflowY !== 'auto') out.push(`sidebar is cut by ${over(sidebar, 'y')}px at the bottom`);
  // Rows: every drawn row's cells fit the row.
  for (const row of document.querySelectorAll('#list .row')) {
    const by = over(row);
    if (by > 1) { out.push(`row ${row.dataset.id} overflows by ${by}px`); break; }
  }
  // Texts of the chrome that must never be cut (the list's own cells cut long names on purpose).
  const whole = ['#view-title', '#view-subtitle', '.viewhead-actions .btn span', '#toolbar .tool span', '#sel-count',
    '.new-download span', '.new-download kbd', '.nav-label', '.badge', '#conn-text', '.chip span', '#summary', '.brand-name',
    '.hcell .sort', '.gauge-figures span', '.gauge-title', '.dj-title', '.legend span', '.dj-actions .btn span',
    '#list .pill-text'];
  for (const sel of whole) {
    for (const e of document.querySelectorAll(sel)) {
      // A text kept only for assistive technology (clipped to nothing on purpose) is not cut.
      if (!e.checkVisibility() || !e.textContent.trim() || getComputedStyle(e).clipPath !== 'none') continue;
      const box = e.getBoundingClientRect();
      const clip = [...(function* up(n) { for (n = n.parentElement; n; n = n.parentElement) yield n; })(e)]
        .find((p) => getComputedStyle(p).overflowX !== 'visible');
      // Cut across, or cut off at the bottom of a box that does not scroll.
      const clipBox = clip?.getBoundingClientRect();
      const scrolls = clip && ['auto', 'scroll'].includes(getComputedStyle(clip).overflowY);
      const cut = e.scrollWidth > e.clientWidth
        || (clip && (box.right > clipBox.right + 1 || box.left < clipBox.left - 1 || (!scrolls && box.bottom > clipBox.bottom + 1)));
      if (cut) out.push(`${sel} "${e.textContent.trim().slice(0, 40)}" is cut`);
    }
  }
  return out;
}
