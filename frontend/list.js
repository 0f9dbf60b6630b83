// The job list: its views, columns and head, the virtual rows (only the rows in view are drawn;
// each job's row is patched cell by cell, never rebuilt), filtering and sorting, the columns shed by
// the main column's width and the header, toolbar and status bar fitted to it, and the counts,
// summary, empty state and document title.

import { $, el, icon, setIcon, setText, setClass, setAttr, setHidden, perFrame } from "./dom.js";
import { api, state } from "./state.js";
import { STATUS_LABEL, CATEGORY_EXTENSIONS, fmtBytes, fmtSpeed, fmtETA, fmtAgo, extOf, categoryOf, nameOf, hostOf, bucketOf, retryPending, schedulerHolds, plural, failureOf, isTorrentJob, isSeeding, rowNote } from "./jobs.js";
import { markRow, refreshToolbar } from "./selection.js";
import { drawer, gauge } from "./drawer.js";

const VIEWS = [
  ["all", "All downloads", "Every download in one place", "All", "i-all"],
  ["active", "Active", "Downloading right now", "Active", "i-active"],
  ["queued", "Queued", "Waiting for a free slot — drag priority with Move up / down", "Queued", "i-queued"],
  ["paused", "Paused", "Stopped by you — resume picks up exactly where it left off", "Paused", "i-paused"],
  ["done", "Completed", "Finished downloads, ready to open", "Completed", "i-done"],
  ["error", "Failed", "Something went wrong — Resume retries from the last byte", "Failed", "i-error"],
  ["cat:video", "Video", "Movies and clips", "Video", "i-video"],
  ["cat:audio", "Music", "Songs, podcasts and audio", "Music", "i-audio"],
  ["cat:archive", "Compressed", "ZIP, RAR, 7z and other archives", "Compressed", "i-archive"],
  ["cat:document", "Documents", "PDFs, office files and text", "Documents", "i-document"],
  ["cat:program", "Programs", "Installers, disk images and apps", "Programs", "i-program"],
  ["cat:image", "Images", "Pictures and graphics", "Images", "i-image"],
  ["cat:other", "Other", "Everything else", "Other", "i-other"],
].map(([key, title, subtitle, label, icon]) => ({ key, title, subtitle, label, icon }));
const VIEW = Object.fromEntries(VIEWS.map((v) => [v.key, v]));

const EMPTY = {
  all: ["No downloads yet", "Paste a link with <b>Ctrl V</b>, drop one on the window, or start a download in your browser — Corvel catches it."],
  active: ["Nothing downloading", "Downloads appear here while they are in flight."],
  queued: ["Queue is empty", "Downloads wait here when every slot is busy or the scheduler window is closed."],
  paused: ["Nothing paused", "Select a running download and press <b>Space</b> to park it."],
  done: ["Nothing finished yet", "Completed downloads collect here until you clear them."],
  error: ["No failures", "Timeouts and dropped connections are retried automatically — only real failures land here."],
  search: ["No matches", "Nothing in this view matches your search."],
  category: ["Nothing here", "Downloads of this type will show up here."],
};


// Columns in display order; `sortDir` is the direction of a first click.
const COLUMNS = [
  { key: "name", label: "Name", sortDir: 1 },
  { key: "size", label: "Size", sortDir: -1, num: true },
  { key: "progress", label: "Progress", sortDir: -1 },
  { key: "speed", label: "Speed", sortDir: -1, num: true },
  { key: "eta", label: "ETA", sortDir: -1, num: true },
  { key: "added", label: "Added", sortDir: -1, num: true },
  { key: "status", label: "Status", sortDir: 1 },
];

// Column sets by the main column's width: the widest set whose limit the width exceeds. The status
// column keeps room for its longest pill ("Retrying in 42s", "Downloading") in every set.
const LAYOUTS = [
  { above: 940, hide: [], cols: "minmax(180px,1fr) 80px minmax(130px,210px) 86px 70px 78px 128px" },
  { above: 800, hide: ["added"], cols: "minmax(150px,1fr) 76px minmax(110px,180px) 84px 66px 128px" },
  { above: 680, hide: ["added", "eta"], cols: "minmax(140px,1fr) 74px minmax(90px,150px) 82px 128px", gap: 10, compact: true },
  { above: 560, hide: ["added", "eta", "size"], cols: "minmax(120px,1fr) minmax(80px,130px) 80px 128px", gap: 10, compact: true, narrow: true },
  // The smallest window with the drawer open: the speed is in the drawer and the gauge.
  { above: -1, hide: ["added", "eta", "size", "speed"], cols: "minmax(100px,1fr) minmax(70px,110px) 128px", gap: 10, compact: true, narrow: true },
];

const STATUS_SORT_ORDER = ["downloading", "probing", "queued", "paused", "error", "done"];

function statusText(job, now = Date.now()) {
  if (job.status === "error") return failureOf(job).label;
  if (retryPending(job, now)) return `Retrying in ${Math.ceil((job.retryAt - now) / 1000)}s`;
  if (job.status === "queued" && schedulerHolds(state.settings)) return "Scheduled";
  if (isSeeding(job)) return "Seeding";
  if (job.status === "downloading" && job.statusText) return job.statusText; // "getting metadata"
  return STATUS_LABEL[job.status] || job.status || "Queued";
}

function sortValue(job, key) {
  const running = job.status === "downloading";
  switch (key) {
    case "name": return nameOf(job).toLowerCase();
    case "size": return job.size > 0 ? job.size : 0;
    case "progress": return job.status === "done" ? 2 : job.size > 0 ? job.done / job.size : 0;
    case "speed": return running ? job.speed || 0 : -1;
    case "eta": return running && job.size > 0 && job.speed > 0 ? (job.size - job.done) / job.speed : Infinity;
    case "added": return job.addedAt || 0;
    case "status": return STATUS_SORT_ORDER.indexOf(job.status);
    default: return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Building the static parts

export const list = $("list");
const headCells = new Map();

export function buildHead() {
  const row = $("head-row");
  for (const col of COLUMNS) {
    const cell = el("div", `hcell c-${col.key}${col.num ? " num" : ""}`);
    cell.setAttribute("role", "columnheader");
    cell.setAttribute("aria-sort", "none");
    const button = el("button", "sort", col.label);
    button.dataset.sort = col.key;
    button.title = `Sort by ${col.label.toLowerCase()}`;
    const arrow = el("span", "arrow");
    arrow.setAttribute("aria-hidden", "true");
    button.append(arrow);
    button.addEventListener("click", () => headerClick(col));
    cell.append(button);
    row.append(cell);
    headCells.set(col.key, { cell, arrow });
  }
}

const navItems = new Map(); // view key → { item, badge }
export function buildNav() {
  for (const v of VIEWS) {
    const li = el("li");
    const button = el("button", "nav-item");
    button.dataset.view = v.key;
    const glyph = icon(v.icon, "icon nav-icon");
    if (v.key.startsWith("cat:")) glyph.style.color = `var(--c-${v.key.slice(4)})`;
    const badge = el("span", "badge", "0");
    button.append(glyph, el("span", "nav-label", v.label), badge);
    button.addEventListener("click", () => setView(v.key));
    li.append(button);
    (v.key.startsWith("cat:") ? $("nav-categories") : $("nav-library")).append(li);
    navItems.set(v.key, { item: button, badge });
  }
}

// ---------------------------------------------------------------------------------------------
// Rows

// The list draws only the rows in view, plus a few either side, so a queue of ten thousand costs
// what a screenful costs. `order` holds every job in display order (creation order until sorted),
// `shown` those that pass the filter, in the same order; row elements exist for a window of
// `shown` only, and a job's row stays the same element for as long as it is in view. Two spacers
// (the list's ::before and ::after) stand in for the rows above and below the window, so the list
// scrolls as the whole list.
const OVERSCAN = 6;
export const vlist = {
  order: [],
  shown: [],
  index: new Map(), // id → position in shown
  passes: new Set(), // ids that pass the filter
  dirty: false, // shown and index must be rebuilt from order
  fresh: new Set(), // ids first seen since the last drawing: their rows fade in
  seq: new Map(), // id → creation sequence; sorting ties keep it
  rowH: 0, // --row-h in pixels, 0 until read
};

// Display name and category, worked out once per record, and the lower-cased texts a search or a
// sort by name looks at, only once one does: a full list of thousands needs no more than the
// categories for its counts.
const infoOf = new WeakMap();
function jobInfo(job) {
  let info = infoOf.get(job);
  if (!info) {
    const name = nameOf(job);
    info = { name, cat: categoryOf(name), lname: null, lurl: null };
    infoOf.set(job, info);
  }
  return info;
}
function searchInfo(job) {
  const info = jobInfo(job);
  if (info.lname === null) {
    info.lname = info.name.toLowerCase();
    info.lurl = (job.url || "").toLowerCase();
  }
  return info;
}

// A full refresh replaces queueOrder wholesale; its lookup set follows whichever array is current.
let queueSet = { of: null, ids: new Set() };
function inQueueOrder(id) {
  if (queueSet.of !== state.queueOrder) queueSet = { of: state.queueOrder, ids: new Set(state.queueOrder) };
  return queueSet.ids.has(id);
}

export function shownIds() {
  if (vlist.dirty) {
    vlist.dirty = false;
    vlist.shown = vlist.order.filter((id) => vlist.passes.has(id));
    vlist.index = new Map();
    vlist.shown.forEach((id, i) => vlist.index.set(id, i));
  }
  return vlist.shown;
}

export function rowHeight() {
  if (!vlist.rowH) vlist.rowH = parseFloat(getComputedStyle(list).getPropertyValue("--row-h")) || 56;
  return vlist.rowH;
}

// Focus inside a row that leaves the DOM would fall to the page; the list keeps it instead.
function dropRow(id, r) {
  const hadFocus = r.el.contains(document.activeElement);
  r.el.remove();
  state.rows.delete(id);
  if (hadFocus) list.focus({ preventScroll: true });
}

// Brings the DOM in line with the scroll position: rows leaving the window go, rows entering it
// are made and painted from the cache, and a row already shown moves only when out of place.
function renderList() {
  const ids = shownIds();
  const n = ids.length;
  // An empty list has no geometry to read: reading it would force a layout of the whole page,
  // which at start-up holds back the first calls to the program.
  const h = n ? rowHeight() : 0;
  let first = 0, last = 0;
  if (n) {
    // While the empty state stands in for the list, the grid's height is the list's to be.
    const view = list.clientHeight || $("grid").clientHeight;
    const top = Math.min(list.scrollTop, Math.max(0, n * h - view));
    first = Math.max(0, Math.floor(top / h) - OVERSCAN);
    last = Math.min(n, Math.ceil((top + view) / h) + OVERSCAN);
  }

  // Rows leave first, and nothing reads the layout until the spacers match again: a layout of the
  // list shortened by the rows gone would pull the scroll position back.
  const keep = new Set(ids.slice(first, last));
  let lostFocus = false;
  for (const [id, r] of state.rows) {
    if (keep.has(id)) continue;
    lostFocus ||= r.el.contains(document.activeElement);
    r.el.remove();
    state.rows.delete(id);
  }
  const above = `${first * h}px`, below = `${(n - last) * h}px`;
  if (list.style.getPropertyValue("--above") !== above) list.style.setProperty("--above", above);
  if (list.style.getPropertyValue("--below") !== below) list.style.setProperty("--below", below);

  let at = list.firstElementChild;
  for (let i = first; i < last; i++) {
    const id = ids[i];
    let r = state.rows.get(id);
    if (!r) {
      const job = state.jobCache.get(id);
      r = createRow(job, vlist.fresh.has(id));
      state.rows.set(id, r);
      paintRow(r, job);
      markRow(id, r);
    }
    if (r.el === at) at = at.nextElementSibling;
    else list.insertBefore(r.el, at);
    setAttr(r.el, "aria-rowindex", String(i + 2)); // the head row is 1
  }
  vlist.fresh.clear();
  setAttr($("grid"), "aria-rowcount", String(n + 1));

  const focused = state.rows.get(state.focusId);
  const tab = focused ? -1 : 0;
  if (list.tabIndex !== tab) list.tabIndex = tab;
  if (focused && (lostFocus || document.activeElement === list)) focused.el.focus({ preventScroll: true });
  else if (lostFocus) list.focus({ preventScroll: true });
}
const scheduleRender = perFrame(renderList);

// Scrolls the list just enough to show the row at this position of `shown`, and draws it.
export function revealIndex(i) {
  const h = rowHeight();
  const view = list.clientHeight;
  if (i * h < list.scrollTop) list.scrollTop = i * h;
  else if ((i + 1) * h > list.scrollTop + view) list.scrollTop = (i + 1) * h - view;
  renderList();
}

export function watchList() {
  list.addEventListener("scroll", renderList, { passive: true });
  new ResizeObserver(renderList).observe(list);
  // Dense mode changes the row height.
  new MutationObserver(() => { vlist.rowH = 0; renderList(); })
    .observe(document.documentElement, { attributes: true, attributeFilter: ["data-dense"] });
}

function createRow(job, fresh) {
  const row = el("div", fresh ? "row is-new" : "row");
  row.setAttribute("role", "row");
  row.setAttribute("aria-selected", "false");
  row.tabIndex = -1;
  row.dataset.id = job.id;
  row.id = `job-${job.id.replace(/[^A-Za-z0-9_-]/g, "_")}`;

  const cell = (key, cls = "") => {
    const c = el("div", `cell c-${key}${cls}`);
    c.setAttribute("role", "gridcell");
    row.append(c);
    return c;
  };
  const nameCell = cell("name");
  const ficon = el("span", "ficon");
  const glyph = icon("i-other", "icon ficon-glyph");
  const ext = el("span", "ext");
  ficon.append(glyph, ext);
  const texts = el("div", "name-texts");
  const title = el("div", "title");
  const sub = el("div", "sub");
  const tag = el("span", "tag");
  const host = el("span", "host");
  const note = el("span", "note");
  sub.append(tag, host, note);
  texts.append(title, sub);
  nameCell.append(ficon, texts);

  const size = cell("size", " num");
  const progress = cell("progress");
  const bar = el("div", "bar");
  const fill = el("i", "fill");
  bar.append(fill);
  const pct = el("span", "pct");
  progress.append(bar, pct);
  const speed = cell("speed", " num");
  const eta = cell("eta", " num");
  const added = cell("added", " num");
  const statusCell = cell("status");
  const pill = el("span", "pill");
  const pillText = el("span", "pill-text");
  pill.append(el("i", "pill-dot"), pillText);
  statusCell.append(pill);

  row.addEventListener("animationend", () => row.classList.remove("is-new"), { once: true });
  return {
    el: row, ficon, glyph, ext, title, tag, host, note, size, bar, fill, pct,
    speed, eta, added, pill, pillText, shown: { name: null, width: null, cat: null },
  };
}

function progressNote(job, running) {
  if (job.torrent && (running || isSeeding(job))) return rowNote(job);
  if (job.kind === "hls" && job.partsTotal > 0 && job.status !== "done") {
    return `${job.partsDone || 0} of ${job.partsTotal} segments`;
  }
  if (job.status === "done" && job.verified === "ok") return "checksum verified ✓";
  if ((running || job.status === "paused") && job.done > 0) {
    let text = job.size > 0 ? `${fmtBytes(job.done)} of ${fmtBytes(job.size)}` : fmtBytes(job.done);
    if (running && job.conns > 0) text += ` · ${job.conns} ${job.conns === 1 ? "conn" : "conns"}`;
    return text;
  }
  return "";
}

function barClass(job, running, known) {
  if (job.status === "done") return "bar done";
  if (job.status === "error") return "bar error";
  if (job.status === "paused") return "bar paused";
  if (running) return known ? "bar live" : "bar live pending";
  if (job.status === "probing" || job.status === "verifying") return "bar pending";
  return "bar";
}

export function writePill(r, job, now = Date.now()) {
  const text = statusText(job, now);
  setText(r.pillText, text);
  // The pill is short; its tooltip carries the whole failure.
  setAttr(r.pill, "title", job.status === "error" && job.error ? `Failed: ${job.error}` : text);
  let cls = "pill";
  if (job.status === "downloading" || job.status === "probing") cls += " live";
  else if (isSeeding(job)) cls += " ok live";
  else if (job.status === "done") cls += " ok";
  else if (job.status === "error") cls += " err";
  else if (job.status === "paused") cls += " warn";
  setClass(r.pill, cls);
}

export function patchRow(event) {
  if (!event || !event.id || state.removedIds.has(event.id)) return;
  const id = event.id;
  const prev = state.jobCache.get(id);
  const job = keepFigures(event, prev);
  state.jobCache.set(id, job);
  const isNew = !prev;
  if (isNew) {
    vlist.seq.set(id, state.rowSeq++);
    vlist.order.push(id);
    vlist.fresh.add(id);
    if (!inQueueOrder(id)) { state.queueOrder.push(id); queueSet.ids.add(id); }
    if (state.sort.key !== "queue") scheduleSort();
  }

  const pass = matches(job);
  if (pass !== vlist.passes.has(id)) {
    if (pass) vlist.passes.add(id);
    else vlist.passes.delete(id);
    // A new job is last in `order`, so it is last in `shown` too.
    if (isNew && !vlist.dirty) { vlist.index.set(id, vlist.shown.length); vlist.shown.push(id); }
    else vlist.dirty = true;
    scheduleRender();
  }
  const r = state.rows.get(id);
  if (r) paintRow(r, job);

  if (state.selection.has(id) && (isNew || prev.status !== job.status)) refreshToolbar();
  if (state.focusId === id) drawer.render();
  scheduleChrome();
}

// Writes a job into its row's cells; each write happens only when the shown value differs.
function paintRow(r, job) {
  const { name, cat } = jobInfo(job);
  if (r.shown.name !== name) {
    r.shown.name = name;
    setText(r.title, name);
    if (r.shown.cat !== cat) {
      r.shown.cat = cat;
      setIcon(r.glyph, `i-${cat}`);
      r.ficon.style.setProperty("--cat", `var(--c-${cat})`);
    }
    const ext = extOf(name).slice(0, 4).toUpperCase();
    setText(r.ext, ext);
    setHidden(r.ext, !ext);
  }
  if (r.el.title !== (job.url || "")) r.el.title = job.url || ""; // the address can change too

  const kindTag = job.kind === "hls" ? "HLS" : job.kind === "ftp" ? "FTP" : isTorrentJob(job) ? "BT" : "";
  setText(r.tag, kindTag);
  setHidden(r.tag, !kindTag);
  setText(r.host, hostOf(job));

  const running = job.status === "downloading";
  const known = job.size > 0;
  const percent = job.status === "done" ? 100 : known ? Math.min(100, (job.done / job.size) * 100) : 0;

  const note = progressNote(job, running);
  setText(r.note, note ? `· ${note}` : "");
  setHidden(r.note, !note);

  setText(r.size, known ? fmtBytes(job.size) : job.status === "done" ? fmtBytes(job.done) : "—");

  const width = `${percent}%`;
  if (r.shown.width !== width) { r.shown.width = width; r.fill.style.width = width; }
  setText(r.pct, job.status === "done" ? "100%" : known ? `${percent >= 99.95 ? Math.floor(percent) : percent.toFixed(1)}%` : "—");
  setClass(r.bar, barClass(job, running, known));

  const seedingUp = isSeeding(job) && job.torrent.upSpeed > 0;
  setText(r.speed, running ? fmtSpeed(job.speed) : seedingUp ? fmtSpeed(job.torrent.upSpeed) : "—");
  setAttr(r.speed, "title", seedingUp ? "Upload speed" : "");
  r.speed.classList.toggle("em", (running && job.speed > 0) || seedingUp);
  setText(r.eta, running ? fmtETA(job) : "—");
  setText(r.added, fmtAgo(job.addedAt));
  writePill(r, job);
}

export function removeRow(id) {
  state.removedIds.add(id);
  const r = state.rows.get(id);
  if (r) dropRow(id, r);
  state.jobCache.delete(id);
  state.queueOrder = state.queueOrder.filter((x) => x !== id);
  const at = vlist.order.indexOf(id);
  if (at >= 0) vlist.order.splice(at, 1);
  vlist.seq.delete(id);
  vlist.fresh.delete(id);
  if (vlist.passes.delete(id)) { vlist.dirty = true; scheduleRender(); }
  state.selection.delete(id);
  if (state.anchor === id) state.anchor = null;
  if (state.focusId === id) {
    state.focusId = lastSelected();
    drawer.render();
  }
  refreshToolbar();
  scheduleChrome();
}

export const lastSelected = () => { let last = null; for (const id of state.selection) last = id; return last; };

// ---------------------------------------------------------------------------------------------
// Filtering and sorting

function matches(job) {
  if (state.undoable.has(job.id)) return false;
  const inView = state.view === "all" ? true
    : state.view.startsWith("cat:") ? jobInfo(job).cat === state.view.slice(4)
    : bucketOf(job.status) === state.view;
  if (!inView) return false;
  if (!state.query) return true;
  // Every word of the search must be found, in any order, in the name or the address.
  const { lname, lurl } = searchInfo(job);
  return queryWords().every((w) => lname.includes(w) || lurl.includes(w));
}
let wordsOf = { query: null, words: [] };
function queryWords() {
  if (wordsOf.query !== state.query) wordsOf = { query: state.query, words: state.query.toLowerCase().split(/\s+/).filter(Boolean) };
  return wordsOf.words;
}

// A new view or search: every job is tried again and the list redrawn at once.
export function applyFilter() {
  vlist.passes = new Set();
  for (const [id, job] of state.jobCache) if (matches(job)) vlist.passes.add(id);
  vlist.dirty = true;
  renderList();
  scheduleChrome();
}

export function setView(view) {
  if (!VIEW[view]) view = "all";
  state.view = view;
  for (const [key, { item }] of navItems) {
    item.classList.toggle("active", key === view);
    if (key === view) item.setAttribute("aria-current", "page");
    else item.removeAttribute("aria-current");
  }
  setText($("view-title"), VIEW[view].title);
  setText($("view-subtitle"), VIEW[view].subtitle);
  if (vlist.order.length) list.scrollTop = 0; // another view starts at its top (an empty list has not scrolled)
  applyFilter();
}

export function applySort() {
  const { key, dir } = state.sort;
  let ids;
  if (key === "queue") {
    ids = state.queueOrder.filter((id) => state.jobCache.has(id));
    // Jobs the backend has not ordered yet keep their creation order at the end.
    const listed = new Set(ids);
    for (const id of state.jobCache.keys()) if (!listed.has(id)) ids.push(id);
  } else {
    const keyed = [];
    for (const [id, job] of state.jobCache) {
      keyed.push({ id, v: key === "name" ? searchInfo(job).lname : sortValue(job, key), seq: vlist.seq.get(id) });
    }
    keyed.sort((a, b) => {
      if (a.v < b.v) return -dir;
      if (a.v > b.v) return dir;
      return a.seq - b.seq;
    });
    ids = keyed.map((k) => k.id);
  }
  vlist.order = ids;
  vlist.dirty = true;
  renderList();
}
const scheduleSort = perFrame(applySort);

function headerClick(col) {
  const s = state.sort;
  if (s.key !== col.key) state.sort = { key: col.key, dir: col.sortDir };
  else if (s.dir === col.sortDir) state.sort = { key: col.key, dir: -s.dir };
  else state.sort = { key: "queue", dir: 1 };
  for (const [key, { cell, arrow }] of headCells) {
    const on = state.sort.key === key;
    setText(arrow, on ? (state.sort.dir > 0 ? "▲" : "▼") : "");
    cell.setAttribute("aria-sort", on ? (state.sort.dir > 0 ? "ascending" : "descending") : "none");
    cell.classList.toggle("sorted", on);
  }
  applySort();
  refreshToolbar();
}

// The ids the list shows, in order, drawn or not.
export const visibleIds = () => shownIds();

export function setQuery(text) {
  const q = text.trim();
  if (q === state.query) return;
  state.query = q;
  applyFilter();
}

// ---------------------------------------------------------------------------------------------
// Counts, summary, empty state and the document title

export const scheduleChrome = perFrame(refreshChrome);

function refreshChrome() {
  // One pass over every job, run each frame something changed: nothing in it allocates per job.
  const counts = { all: 0, active: 0, queued: 0, paused: 0, done: 0, error: 0 };
  const cats = { other: 0 };
  for (const cat of Object.keys(CATEGORY_EXTENSIONS)) cats[cat] = 0;
  let downloading = 0, totalSpeed = 0, waiting = 0, remaining = 0;
  const visible = visibleIds().length;
  for (const job of state.jobCache.values()) {
    if (state.undoable.has(job.id)) continue;
    const status = job.status;
    counts.all++;
    counts[bucketOf(status)]++;
    cats[jobInfo(job).cat]++;
    const active = status === "downloading";
    const waits = status === "queued" || status === "probing";
    if (active) { downloading++; totalSpeed += job.speed > 0 ? job.speed : 0; }
    if (waits) waiting++;
    if ((active || waits) && job.size > 0) remaining += Math.max(0, job.size - (job.done || 0));
  }
  for (const cat in cats) counts[`cat:${cat}`] = cats[cat];
  for (const [key, { item, badge }] of navItems) {
    const n = counts[key] || 0;
    setText(badge, String(n));
    item.classList.toggle("dim", n === 0 && key !== state.view);
  }
  gauge.render({ downloading, totalSpeed, waiting, remaining });

  const empty = visible === 0;
  setHidden($("empty"), !empty);
  setHidden(list, empty);
  if (empty) {
    const which = state.query ? "search" : state.view.startsWith("cat:") ? "category" : state.view;
    const [title, text] = EMPTY[which];
    setText($("empty-title"), title);
    if ($("empty-text").innerHTML !== text) $("empty-text").innerHTML = text;
    setHidden($("empty-new"), !!state.query);
  }

  let summary = `${counts.all} ${plural(counts.all, "download", "downloads")}`;
  if (downloading) summary += ` · ${downloading} active`;
  if (counts.done) summary += ` · ${counts.done} done`;
  setText($("summary"), summary);

  const title = downloading && totalSpeed > 0 ? `Corvel Download Manager — ${fmtSpeed(totalSpeed)}` : "Corvel Download Manager";
  if (document.title !== title) document.title = title;
}


// The list sheds columns by the main column's width, which the drawer also changes.
export function watchMainWidth() {
  const main = $("main");
  let current = null;
  new ResizeObserver(() => {
    const w = main.clientWidth;
    const layout = LAYOUTS.find((l) => w > l.above);
    if (layout !== current) {
      current = layout;
      main.style.setProperty("--cols", layout.cols);
      main.style.setProperty("--colgap", `${layout.gap || 12}px`);
      main.dataset.hide = layout.hide.join(" ");
      main.classList.toggle("compact", !!layout.compact);
      main.classList.toggle("narrow", !!layout.narrow);
    }
    fitChrome();
  }).observe(main);
  // The status bar's summary and chips change their texts: they are fitted again when they do.
  const bar = new ResizeObserver(() => fitBar("statusbar"));
  for (const e of [$("summary"), $("chips")]) bar.observe(e);
}

// The header, the toolbar and the status bar each have ways of taking less room, tried in turn
// until what they show fits (measured, so fonts and translations need no thresholds of their own):
// the header's buttons lose their labels; the toolbar's lose theirs and then wrap onto a second
// line; the status bar's chips keep only their icons (their texts stay as tooltips).
const FITS = {
  viewhead: { el: () => document.querySelector(".viewhead"), steps: ["icons"],
    fits: (e) => e.querySelector(".viewhead-text").clientWidth >= 240 && e.scrollWidth <= e.clientWidth },
  toolbar: { el: () => $("toolbar"), steps: ["icons", "wrap"], fits: (e) => e.scrollWidth <= e.clientWidth },
  statusbar: { el: () => document.querySelector(".statusbar"), steps: ["short"],
    fits: (e) => e.scrollWidth <= e.clientWidth && $("summary").scrollWidth <= $("summary").clientWidth },
};
function fitBar(name) {
  const { el: find, steps, fits } = FITS[name];
  const e = find();
  e.classList.remove(...steps.map((s) => `fit-${s}`));
  for (const step of steps) {
    if (fits(e)) return;
    e.classList.add(`fit-${step}`);
  }
}
function fitChrome() {
  for (const name of Object.keys(FITS)) fitBar(name);
}

// ---------------------------------------------------------------------------------------------
// Torrent row figures: asked for every 1.5 s while a torrent runs or seeds, since a seeding job is
// "done" and the queue reports nothing more of it.

const STATS_PERIOD = 1500;
let statsBusy = false;

function busyTorrents() {
  const ids = [];
  for (const job of state.jobCache.values()) {
    if (isTorrentJob(job) && (job.status === "downloading" || (job.status === "done" && job.torrent))) ids.push(job.id);
  }
  return ids;
}

export function watchTorrents() {
  setInterval(async () => {
    if (statsBusy || !state.ready) return;
    const ids = busyTorrents();
    if (!ids.length) return;
    statsBusy = true;
    try {
      const stats = (await api.TorrentStats()) || {};
      for (const id of ids) {
        const job = state.jobCache.get(id);
        if (!job) continue;
        const t = stats[id] || null;
        if (JSON.stringify(t) === JSON.stringify(job.torrent || null)) continue;
        patchRow({ ...job, torrent: t });
      }
    } catch (err) {
      console.warn("corvel: TorrentStats failed:", err);
    } finally {
      statsBusy = false;
    }
  }, STATS_PERIOD);
}

// An event's record has no row figures: the last known ones stay while the torrent is busy.
function keepFigures(job, prev) {
  if ("torrent" in job || !prev?.torrent || !isTorrentJob(job)) return job;
  if (job.status !== "downloading" && job.status !== "done") return job;
  return { ...job, torrent: prev.torrent };
}
