// The page: title bar, sidebar views, the live job list, selection, keyboard, toasts and the look.
// The queue is reached only through corvel.api (the program's bound methods) and its events; the
// page keeps view state only. Rows are created once per job and then patched cell by cell.

const $ = (id) => document.getElementById(id);
const api = new Proxy({}, { get: (_, name) => (...args) => window.corvel.call(name, ...args) });

// ---------------------------------------------------------------------------------------------
// Fixed tables

const STATUS_LABEL = {
  queued: "Queued", probing: "Connecting", downloading: "Downloading", verifying: "Verifying",
  paused: "Paused", done: "Completed", error: "Failed",
};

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

const CATEGORY_EXTENSIONS = {
  video: "mp4 mkv avi mov webm flv wmv m4v mpg mpeg 3gp ts",
  audio: "mp3 flac wav m4a ogg aac wma opus",
  archive: "zip rar 7z tar gz xz bz2 tgz zst cab",
  document: "pdf doc docx xls xlsx ppt pptx txt csv epub odt rtf md",
  program: "exe msi iso dmg apk deb rpm appx msix img bin",
  image: "png jpg jpeg gif webp svg ico bmp tif tiff heic avif",
};
const CATEGORY_OF_EXT = new Map();
for (const [cat, list] of Object.entries(CATEGORY_EXTENSIONS)) for (const ext of list.split(" ")) CATEGORY_OF_EXT.set(ext, cat);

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

// Column sets by the main column's width: the widest set whose limit the width exceeds.
const LAYOUTS = [
  { above: 940, hide: [], cols: "minmax(180px,1fr) 80px minmax(130px,210px) 86px 70px 78px 124px" },
  { above: 800, hide: ["added"], cols: "minmax(150px,1fr) 76px minmax(110px,180px) 84px 66px 118px" },
  { above: 680, hide: ["added", "eta"], cols: "minmax(140px,1fr) 74px minmax(90px,150px) 82px 112px", gap: 10, compact: true },
  { above: -1, hide: ["added", "eta", "size"], cols: "minmax(120px,1fr) minmax(80px,130px) 80px 108px", gap: 10, compact: true, narrow: true },
];

const STATUS_SORT_ORDER = ["downloading", "probing", "queued", "paused", "error", "done"];
const ACCENTS = ["ember", "blue", "violet", "emerald", "amber", "rose"];

// ---------------------------------------------------------------------------------------------
// Formatting

export function fmtBytes(n) {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "?";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  const digits = i === 0 ? 0 : n < 10 ? 2 : 1;
  return `${n.toFixed(digits)} ${units[i]}`;
}
export const fmtSpeed = (n) => (!(n > 0) ? "—" : `${fmtBytes(n)}/s`);
export function fmtDuration(sec) {
  if (!Number.isFinite(sec) || sec < 0) return "—";
  const s = Math.round(sec);
  const two = (v) => String(v).padStart(2, "0");
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${two(s % 60)}s`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ${two(Math.floor((s % 3600) / 60))}m`;
  return `${Math.floor(s / 86400)}d ${Math.floor((s % 86400) / 3600)}h`;
}
export const fmtETA = (job) =>
  !(job.speed > 0) || !(job.size > 0) ? "—" : fmtDuration((job.size - (job.done || 0)) / job.speed);
// Made once: building a formatter per call costs more than the row it fills.
const dayFormat = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
const dateTimeFormat = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
// A time outside the calendar's range reads as unknown rather than throwing.
const formatDate = (format, ms) => (Number.isFinite(new Date(ms).getTime()) ? format.format(ms) : "—");
export function fmtAgo(ms, now = Date.now()) {
  if (!ms) return "—";
  const age = (now - ms) / 1000;
  if (age < 45) return "Just now";
  if (age < 3600) return `${Math.round(age / 60)}m ago`;
  if (age < 86400) return `${Math.round(age / 3600)}h ago`;
  if (age < 172800) return "Yesterday";
  return formatDate(dayFormat, ms);
}
export const fmtDate = (ms) => (!ms ? "—" : formatDate(dateTimeFormat, ms));

// ---------------------------------------------------------------------------------------------
// Job helpers

export function extOf(name) {
  const m = /\.([A-Za-z0-9]{1,5})(?:[?#].*)?$/.exec(name || "");
  return m ? m[1].toLowerCase() : "";
}
export const categoryOf = (name) => CATEGORY_OF_EXT.get(extOf(name)) || "other";
export function nameOf(job) {
  if (job.filename) return job.filename;
  try {
    const segment = new URL(job.url).pathname.split("/").pop();
    if (segment) return decodeURIComponent(segment);
  } catch { /* not an address: fall through */ }
  return job.url || "";
}
export function hostOf(job) {
  try { return new URL(job.url).hostname || job.url; } catch { return job.url || ""; }
}
export function bucketOf(status) {
  switch (status) {
    case "downloading": case "probing": case "verifying": return "active";
    case "paused": return "paused";
    case "done": return "done";
    case "error": return "error";
    default: return "queued";
  }
}
const canPause = (job) => ["downloading", "probing", "queued"].includes(job.status);
const canResume = (job) => job.status === "paused" || job.status === "error";
const canChangeAddress = (job) => ["paused", "error", "queued"].includes(job.status);
const retryPending = (job, now = Date.now()) => job.status === "queued" && job.retryAt > now;

const minutesOf = (hhmm) => {
  const [h, m] = String(hhmm || "").split(":");
  return (parseInt(h, 10) || 0) * 60 + (parseInt(m, 10) || 0);
};
// True while the schedule window is closed (the queue then holds queued jobs).
export function schedulerHolds(settings, now = new Date()) {
  if (!settings || !settings.scheduleOn) return false;
  const start = minutesOf(settings.scheduleStart), end = minutesOf(settings.scheduleEnd);
  if (start === end) return false;
  const t = now.getHours() * 60 + now.getMinutes();
  const open = start < end ? start <= t && t < end : t >= start || t < end;
  return !open;
}

function statusText(job, now = Date.now()) {
  if (job.status === "error") return job.error ? `Failed: ${job.error}` : "Failed";
  if (retryPending(job, now)) return `Retrying in ${Math.ceil((job.retryAt - now) / 1000)}s`;
  if (job.status === "queued" && schedulerHolds(state.settings)) return "Scheduled";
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
// Page state

const state = {
  rows: new Map(), // id → row record (element, cells, what they show)
  jobCache: new Map(), // id → last Job seen
  queueOrder: [],
  selection: new Set(),
  anchor: null,
  focusId: null,
  view: "all",
  query: "",
  sort: { key: "queue", dir: 1 },
  settings: null,
  ready: false,
  removedIds: new Set(),
  drawerOpen: true,
  rowSeq: 0,
};

// ---------------------------------------------------------------------------------------------
// Small DOM helpers: writes happen only when the value differs from what the element shows.

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}
function icon(name, className = "icon") {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("class", className);
  svg.setAttribute("aria-hidden", "true");
  const use = document.createElementNS("http://www.w3.org/2000/svg", "use");
  use.setAttribute("href", `#${name}`);
  svg.append(use);
  return svg;
}
function setIcon(svg, name) {
  const use = svg.firstChild;
  if (use.getAttribute("href") !== `#${name}`) use.setAttribute("href", `#${name}`);
}
const setText = (e, text) => { if (e.textContent !== text) e.textContent = text; };
const setClass = (e, cls) => { if (e.className !== cls) e.className = cls; };
const setAttr = (e, name, value) => { if (e.getAttribute(name) !== value) e.setAttribute(name, value); };
const setHidden = (e, hidden) => { if (e.hidden !== hidden) e.hidden = hidden; };
const isField = (t) => t instanceof Element && (t.matches("input, textarea, select") || t.isContentEditable);
const dialogOpen = () => !!document.querySelector("#dialogs dialog[open]");

// Runs fn at most once per display frame; a timer backs the frame up in a hidden window.
function perFrame(fn) {
  let pending = false;
  return () => {
    if (pending) return;
    pending = true;
    const run = () => { if (!pending) return; pending = false; fn(); };
    requestAnimationFrame(run);
    setTimeout(run, 250);
  };
}

// ---------------------------------------------------------------------------------------------
// Building the static parts

const list = $("list");
const headCells = new Map();

function buildHead() {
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
function buildNav() {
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
const vlist = {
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

function shownIds() {
  if (vlist.dirty) {
    vlist.dirty = false;
    vlist.shown = vlist.order.filter((id) => vlist.passes.has(id));
    vlist.index = new Map();
    vlist.shown.forEach((id, i) => vlist.index.set(id, i));
  }
  return vlist.shown;
}

function rowHeight() {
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
function revealIndex(i) {
  const h = rowHeight();
  const view = list.clientHeight;
  if (i * h < list.scrollTop) list.scrollTop = i * h;
  else if ((i + 1) * h > list.scrollTop + view) list.scrollTop = (i + 1) * h - view;
  renderList();
}

function watchList() {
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

function writePill(r, job, now = Date.now()) {
  const text = statusText(job, now);
  setText(r.pillText, text);
  setAttr(r.pill, "title", text);
  let cls = "pill";
  if (job.status === "downloading" || job.status === "probing") cls += " live";
  else if (job.status === "done") cls += " ok";
  else if (job.status === "error") cls += " err";
  else if (job.status === "paused") cls += " warn";
  setClass(r.pill, cls);
}

export function patchRow(job) {
  if (!job || !job.id || state.removedIds.has(job.id)) return;
  const id = job.id;
  const prev = state.jobCache.get(id);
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

  const kindTag = job.kind === "hls" ? "HLS" : job.kind === "ftp" ? "FTP" : "";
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

  setText(r.speed, running ? fmtSpeed(job.speed) : "—");
  r.speed.classList.toggle("em", running && job.speed > 0);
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

const lastSelected = () => { let last = null; for (const id of state.selection) last = id; return last; };

// ---------------------------------------------------------------------------------------------
// Filtering and sorting

function matches(job) {
  const inView = state.view === "all" ? true
    : state.view.startsWith("cat:") ? jobInfo(job).cat === state.view.slice(4)
    : bucketOf(job.status) === state.view;
  if (!inView) return false;
  if (!state.query) return true;
  const q = state.query.toLowerCase();
  const { lname, lurl } = searchInfo(job);
  return lname.includes(q) || lurl.includes(q);
}

// A new view or search: every job is tried again and the list redrawn at once.
function applyFilter() {
  vlist.passes = new Set();
  for (const [id, job] of state.jobCache) if (matches(job)) vlist.passes.add(id);
  vlist.dirty = true;
  renderList();
  scheduleChrome();
}

function setView(view) {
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
const visibleIds = () => shownIds();

// ---------------------------------------------------------------------------------------------
// Selection and the toolbar

function markRow(id, r) {
  const on = state.selection.has(id);
  if (r.el.classList.contains("selected") !== on) {
    r.el.classList.toggle("selected", on);
    r.el.setAttribute("aria-selected", String(on));
  }
  const focused = id === state.focusId;
  if (r.el.classList.contains("focused") !== focused) r.el.classList.toggle("focused", focused);
  const tab = focused ? 0 : -1;
  if (r.el.tabIndex !== tab) r.el.tabIndex = tab;
}

function markSelection() {
  for (const [id, r] of state.rows) markRow(id, r);
  list.tabIndex = state.focusId && state.rows.has(state.focusId) ? -1 : 0;
  refreshToolbar();
  drawer.render();
}

function selectOnly(id) {
  state.selection = new Set(id ? [id] : []);
  state.anchor = id;
  state.focusId = id;
}
function selectRange(toId, add) {
  const ids = visibleIds();
  const a = vlist.index.get(state.anchor) ?? -1, b = vlist.index.get(toId) ?? -1;
  if (a < 0 || b < 0) return selectOnly(toId);
  if (!add) state.selection = new Set();
  const [lo, hi] = a < b ? [a, b] : [b, a];
  for (let i = lo; i <= hi; i++) state.selection.add(ids[i]);
  state.focusId = toId;
}
function clearSelection() {
  state.selection = new Set();
  state.anchor = null;
  state.focusId = null;
  markSelection();
}

const selectedJobs = (ids = [...state.selection]) => ids.map((id) => state.jobCache.get(id)).filter(Boolean);

// What each action needs to be offered; shared by the toolbar and the context menu.
function enabledActions(ids = [...state.selection]) {
  const jobs = selectedJobs(ids);
  const one = jobs.length === 1 ? jobs[0] : null;
  const queueSorted = state.sort.key === "queue";
  return {
    resume: jobs.some(canResume), pause: jobs.some(canPause), restart: jobs.length > 0,
    top: !!one && queueSorted, up: !!one && queueSorted, down: !!one && queueSorted,
    open: !!one && one.status === "done", folder: !!one, remove: jobs.length > 0, delete: jobs.length > 0,
    copy: jobs.length > 0, export: jobs.length > 0, address: !!one && canChangeAddress(one),
  };
}

function refreshToolbar() {
  const n = state.selection.size;
  setText($("sel-count"), n ? `${n} selected` : "Nothing selected");
  const enabled = enabledActions();
  for (const button of $("toolbar").querySelectorAll("[data-act]")) {
    const off = !enabled[button.dataset.act];
    if (button.disabled !== off) button.disabled = off;
  }
}

function onListMouseDown(e) {
  const rowEl = e.target.closest(".row");
  if (!rowEl) {
    if (e.button === 0) clearSelection();
    return;
  }
  const id = rowEl.dataset.id;
  if (e.button === 2) {
    if (!state.selection.has(id)) selectOnly(id);
  } else if (e.button === 0) {
    if (e.shiftKey && state.anchor && state.jobCache.has(state.anchor)) {
      selectRange(id, e.ctrlKey || e.metaKey);
    } else if (e.ctrlKey || e.metaKey) {
      if (state.selection.has(id)) state.selection.delete(id);
      else state.selection.add(id);
      state.anchor = id;
      state.focusId = state.selection.has(id) ? id : lastSelected();
      e.preventDefault(); // no text-selection drag
    } else {
      selectOnly(id);
    }
  } else return;
  markSelection();
}

function onListDoubleClick(e) {
  const rowEl = e.target.closest(".row");
  if (!rowEl) return;
  const job = state.jobCache.get(rowEl.dataset.id);
  if (job) act(job.status === "done" ? "open" : "folder", [job.id]);
}

// ---------------------------------------------------------------------------------------------
// Actions

const plural = (n, one, many) => (n === 1 ? one : many);

async function act(action, ids = [...state.selection]) {
  const jobs = selectedJobs(ids);
  if (!jobs.length) return;
  const first = jobs[0];
  try {
    switch (action) {
      case "pause": await Promise.all(jobs.filter(canPause).map((j) => api.Pause(j.id))); break;
      case "resume": await Promise.all(jobs.filter(canResume).map((j) => api.Resume(j.id))); break;
      case "toggle": return act(jobs.some(canPause) ? "pause" : "resume", ids);
      case "restart": await Promise.all(jobs.map((j) => api.Restart(j.id))); break;
      case "open": await api.OpenFile(first.id); break;
      case "folder": await api.OpenFolder(first.id); break;
      case "copy": {
        const text = jobs.map((j) => j.url).join("\n");
        try { await navigator.clipboard.writeText(text); } catch { await window.corvel.setClipboard(text); }
        if (jobs.length === 1) toast("ok", "Link copied", first.url);
        else toast("ok", `${jobs.length} links copied`);
        break;
      }
      case "top": case "up": case "down":
        await api.Move(first.id, action);
        await refreshAll();
        break;
      case "remove":
        for (const j of jobs) { await api.Remove(j.id); removeRow(j.id); }
        break;
      case "address": dialogs.changeAddress(first); break;
      case "export": {
        const path = await api.ExportList(jobs.map((j) => j.id));
        if (path) toast("ok", `${jobs.length} ${plural(jobs.length, "link", "links")} exported`, path);
        break;
      }
      case "delete": {
        const title = jobs.length === 1 ? `Delete “${nameOf(first)}”?` : `Delete ${jobs.length} downloads?`;
        const text = `The ${plural(jobs.length, "file is", "files are")} removed from disk, not just from the list. This can't be undone.`;
        if (!(await confirmBox(title, text))) return;
        for (const j of jobs) { await api.Cancel(j.id); removeRow(j.id); }
        toast("ok", jobs.length === 1 ? "Deleted" : `${jobs.length} deleted`, jobs.length === 1 ? nameOf(first) : "");
        break;
      }
    }
  } catch (err) {
    toast("err", "Couldn't do that", errorText(err));
  }
}
const errorText = (err) => (err && err.message) || String(err);

async function callAndReport(fn) {
  try { await fn(); } catch (err) { toast("err", "Couldn't do that", errorText(err)); }
}

// ---------------------------------------------------------------------------------------------
// Menus

function closeMenus() {
  for (const m of $("menus").children) m.remove();
}

// items: [{ label, hint, act, enabled, danger }] or "sep"
function openMenu(items, x, y, anchorEl) {
  closeMenus();
  const menu = el("div", "menu");
  menu.setAttribute("role", "menu");
  for (const item of items) {
    if (item === "sep") { const s = el("div", "menu-sep"); s.setAttribute("role", "separator"); menu.append(s); continue; }
    const b = el("button", `menu-item${item.danger ? " danger" : ""}`);
    b.setAttribute("role", "menuitem");
    b.append(icon(item.icon || "i-other", "icon"), el("span", "menu-label", item.label));
    if (item.hint) b.append(el("kbd", "menu-hint", item.hint));
    b.disabled = !item.enabled;
    b.addEventListener("click", () => { if (!b.disabled) { closeMenus(); item.run(); } });
    menu.append(b);
  }
  menu.addEventListener("keydown", (e) => {
    const items = [...menu.querySelectorAll(".menu-item:not(:disabled)")];
    const i = items.indexOf(document.activeElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = items[(i + (e.key === "ArrowDown" ? 1 : -1) + items.length) % items.length];
      next?.focus();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      closeMenus();
      anchorEl?.focus();
    } else if (e.key === "Tab") {
      e.preventDefault();
    }
  });
  $("menus").append(menu);
  // Keep the menu 8 pixels inside the window.
  const w = menu.offsetWidth, h = menu.offsetHeight;
  menu.style.left = `${Math.max(8, Math.min(x, innerWidth - w - 8))}px`;
  menu.style.top = `${Math.max(8, Math.min(y, innerHeight - h - 8))}px`;
  return menu;
}

function openContextMenu(x, y, fromKeyboard) {
  const on = enabledActions();
  const item = (label, action, icn, hint, extra = {}) => ({ label, icon: icn, hint, enabled: on[action], run: () => act(action), ...extra });
  const menu = openMenu([
    item("Open", "open", "i-open", "Enter"),
    item("Show in folder", "folder", "i-folder"),
    "sep",
    item("Resume", "resume", "i-play"),
    item("Pause", "pause", "i-pause"),
    item("Restart download", "restart", "i-restart"),
    "sep",
    item("Move to top", "top", "i-top"),
    item("Copy link", "copy", "i-link"),
    item("Change address…", "address", "i-edit", "F2"),
    item("Export selected links…", "export", "i-export"),
    "sep",
    item("Remove from list", "remove", "i-remove", "Del"),
    item("Delete file", "delete", "i-trash", "Shift Del", { danger: true }),
  ], x, y, state.rows.get(state.focusId)?.el);
  menu.classList.add("context");
  menu.setAttribute("aria-label", "Download actions");
  if (fromKeyboard) menu.querySelector(".menu-item:not(:disabled)")?.focus();
}

function onContextMenu(e) {
  if (isField(e.target)) return; // text fields keep their own menu
  e.preventDefault();
  const rowEl = e.target instanceof Element && e.target.closest("#list .row");
  if (rowEl) openContextMenu(e.clientX, e.clientY, false);
}

// Presses on these toggle their own menus rather than closing them first.
const MENU_TOGGLES = "#more-button, #chips [data-menu]";
function onDocumentMouseDown(e) {
  if (!$("menus").children.length) return;
  if (e.target.closest(".menu") || e.target.closest(MENU_TOGGLES)) return;
  closeMenus();
}

// ---------------------------------------------------------------------------------------------
// Keyboard

// Moves the focus to a position of the visible order (clamped), from the first row when none is
// focused; with `extend` and an anchor the range from the anchor is selected, else only the row.
// The row is scrolled into view and takes the keyboard focus.
function focusAt(position, extend) {
  const ids = visibleIds();
  if (!ids.length) return;
  const i = Math.max(0, Math.min(ids.length - 1, position));
  const id = ids[i];
  if (extend && state.anchor && state.jobCache.has(state.anchor)) selectRange(id, false);
  else selectOnly(id);
  revealIndex(i);
  markSelection();
  state.rows.get(id)?.el.focus({ preventScroll: true });
}
const focusedIndex = () => (shownIds(), vlist.index.get(state.focusId) ?? -1);
function moveFocus(delta, extend) {
  const i = focusedIndex();
  focusAt(i < 0 ? 0 : i + delta, extend);
}
const pageRows = () => Math.max(1, Math.floor(list.clientHeight / rowHeight()) - 1);

function onKeyDown(e) {
  const ctrl = (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const inField = isField(e.target);
  const inDialog = dialogOpen();

  if (ctrl && (key === "r" || key === "p") || e.key === "F5") { e.preventDefault(); return; }
  if (ctrl && key === "i") { e.preventDefault(); drawer.toggle(); return; }
  if (ctrl && !inDialog) {
    if (key === "n") { e.preventDefault(); dialogs.add(); return; }
    if (key === "f") { e.preventDefault(); $("search").focus(); $("search").select(); return; }
    if (key === ",") { e.preventDefault(); dialogs.settings(); return; }
    if (key === "g") { e.preventDefault(); dialogs.grabber(); return; }
    if (key === "a" && !inField) {
      e.preventDefault();
      const ids = visibleIds();
      state.selection = new Set(ids);
      if (!state.selection.has(state.focusId)) state.focusId = ids[0] || null;
      if (!state.anchor || !state.selection.has(state.anchor)) state.anchor = state.focusId;
      markSelection();
      return;
    }
  }
  if (e.target === $("search") && e.key === "Escape") {
    e.preventDefault();
    $("search").value = "";
    setQuery("");
    $("search").blur();
    return;
  }
  if (inField || inDialog || e.target.closest?.(".menu")) return;
  if (ctrl || e.altKey) return;
  // Buttons keep Space and Enter for themselves.
  if ((e.key === " " || e.key === "Enter") && e.target instanceof HTMLButtonElement) return;

  switch (e.key) {
    case "Escape": closeMenus(); clearSelection(); break;
    case "F2": act("address"); break;
    case "Delete": act(e.shiftKey ? "delete" : "remove"); break;
    case " ": act("toggle"); break;
    case "Enter": {
      const job = state.jobCache.get(state.focusId);
      if (job) act(job.status === "done" ? "open" : "folder", [job.id]);
      break;
    }
    case "ArrowDown": case "ArrowUp": case "PageDown": case "PageUp": case "Home": case "End":
      if (e.target instanceof Element && e.target.closest(".sidebar, .viewhead, .toolbar, .titlebar")) return;
      if (e.key === "Home") focusAt(0, e.shiftKey);
      else if (e.key === "End") focusAt(visibleIds().length - 1, e.shiftKey);
      else {
        const page = e.key.startsWith("Page") ? pageRows() : 1;
        moveFocus(e.key === "ArrowDown" || e.key === "PageDown" ? page : -page, e.shiftKey);
      }
      break;
    case "ContextMenu": case "F10": {
      if (e.key === "F10" && !e.shiftKey) return;
      const i = focusedIndex();
      if (i < 0) return;
      revealIndex(i);
      const r = state.rows.get(state.focusId);
      const box = r.el.getBoundingClientRect();
      openContextMenu(box.left + 40, box.bottom, true);
      break;
    }
    default: return;
  }
  e.preventDefault();
}

function setQuery(text) {
  const q = text.trim();
  if (q === state.query) return;
  state.query = q;
  applyFilter();
}

// ---------------------------------------------------------------------------------------------
// Counts, summary, empty state and the document title

const scheduleChrome = perFrame(refreshChrome);

function refreshChrome() {
  // One pass over every job, run each frame something changed: nothing in it allocates per job.
  const counts = { all: 0, active: 0, queued: 0, paused: 0, done: 0, error: 0 };
  const cats = { other: 0 };
  for (const cat of Object.keys(CATEGORY_EXTENSIONS)) cats[cat] = 0;
  let downloading = 0, totalSpeed = 0, waiting = 0, remaining = 0;
  const visible = visibleIds().length;
  for (const job of state.jobCache.values()) {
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

function setConnection(which) {
  const text = { connecting: "Connecting…", ready: "Engine ready", unreachable: "Backend unreachable" }[which];
  $("conn").dataset.state = which;
  $("conn").title = text;
  setText($("conn-text"), text);
}

// ---------------------------------------------------------------------------------------------
// Toasts

const TOAST_ICON = { info: "i-info", ok: "i-done", err: "i-warn" };

export function toast(kind, title, body = "", action = null, life = 4500) {
  const box = $("toasts");
  while (box.children.length >= 4) box.firstElementChild.remove();
  const t = el("div", `toast ${kind}`);
  t.setAttribute("role", kind === "err" ? "alert" : "status");
  t.append(icon(TOAST_ICON[kind] || "i-info", "icon toast-icon"));
  const texts = el("div", "toast-texts");
  texts.append(el("div", "toast-title", title));
  if (body) texts.append(el("div", "toast-body", body));
  t.append(texts);
  let timer;
  const dismiss = () => {
    clearTimeout(timer);
    if (t.classList.contains("leaving")) return;
    t.classList.add("leaving");
    setTimeout(() => t.remove(), 200);
  };
  if (action) {
    const b = el("button", "toast-action", action.label);
    b.addEventListener("click", (e) => { e.stopPropagation(); dismiss(); action.run(); });
    t.append(b);
  }
  t.addEventListener("click", dismiss);
  box.append(t);
  timer = setTimeout(dismiss, life);
  return t;
}

// ---------------------------------------------------------------------------------------------
// Confirmation box: yes only when closed through "Delete"; a new question answers an open one "no".

let openQuestion = null;
export function confirmBox(title, text) {
  if (openQuestion) openQuestion.close("cancel");
  const dialog = el("dialog", "dialog narrow confirm");
  dialog.setAttribute("aria-labelledby", "confirm-title");
  dialog.returnValue = "";
  const form = el("form");
  form.method = "dialog";
  const head = el("div", "confirm-head");
  head.append(icon("i-warn", "icon confirm-icon"));
  const h = el("h2", "", title);
  h.id = "confirm-title";
  head.append(h);
  const buttons = el("div", "dialog-buttons");
  const cancel = el("button", "btn", "Cancel");
  cancel.value = "cancel";
  const yes = el("button", "btn danger-fill", "Delete");
  yes.value = "ok";
  buttons.append(cancel, yes);
  form.append(head, el("p", "confirm-text", text), buttons);
  dialog.append(form);
  $("dialogs").append(dialog);
  openQuestion = dialog;
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => {
      if (openQuestion === dialog) openQuestion = null;
      dialog.remove();
      resolve(dialog.returnValue === "ok");
    }, { once: true });
    dialog.showModal();
    // Files go for good on "Delete": Enter right after the key that asked must not be a yes.
    cancel.focus();
  });
}

// ---------------------------------------------------------------------------------------------
// Link extraction and range patterns

export const LINK_CAP = 5000;
const LINK_PATTERN = /(?:https?|ftp):\/\/[^\s"'<>]+/gi;
const RANGE_GROUP = /\[(\d+)-(\d+)\]|\[([A-Za-z])-([A-Za-z])\]/;

// The values of one bracket group, both bounds included, counting up or down. Digits keep the
// width of the first bound as written; BigInt keeps long bounds exact.
function* rangeValues(m) {
  if (m[1] !== undefined) {
    const [from, to] = [BigInt(m[1]), BigInt(m[2])];
    const step = from <= to ? 1n : -1n;
    for (let v = from; step > 0n ? v <= to : v >= to; v += step) yield v.toString().padStart(m[1].length, "0");
  } else {
    const [from, to] = [m[3].charCodeAt(0), m[4].charCodeAt(0)];
    const step = from <= to ? 1 : -1;
    for (let c = from; step > 0 ? c <= to : c >= to; c += step) yield String.fromCharCode(c);
  }
}

// "file[01-03].zip" → file01.zip, file02.zip, file03.zip; several groups multiply; at most `cap`.
export function expandPatterns(link, cap = LINK_CAP) {
  const m = RANGE_GROUP.exec(link);
  if (!m) return [link];
  const before = link.slice(0, m.index);
  const rest = expandPatterns(link.slice(m.index + m[0].length), cap);
  const out = [];
  for (const value of rangeValues(m)) {
    for (const tail of rest) {
      out.push(before + value + tail);
      if (out.length >= cap) return out;
    }
  }
  return out;
}

// Every http(s) or ftp link in a text, ranges expanded, without repeats, in order of appearance.
export function extractLinks(text) {
  const seen = new Set();
  for (const match of String(text || "").match(LINK_PATTERN) || []) {
    for (const link of expandPatterns(match)) seen.add(link);
  }
  return [...seen];
}

// ---------------------------------------------------------------------------------------------
// Dialog-wide rules

// Enter in a one-line field of a dialog presses its enabled confirming button rather than the
// form's first button (Cancel). Fields marked data-own-enter handle Enter themselves.
function onDialogEnter(e) {
  if (e.key !== "Enter" || e.ctrlKey || e.metaKey || e.isComposing) return;
  const t = e.target;
  if (!(t instanceof HTMLInputElement) || ["checkbox", "radio", "range"].includes(t.type)) return;
  if (t.dataset.ownEnter !== undefined) return;
  const dialog = t.closest("#dialogs dialog[open]");
  if (!dialog) return;
  e.preventDefault();
  const ok = dialog.querySelector('button[value="ok"]');
  if (ok && !ok.disabled && !ok.hidden) ok.click();
}

// Every opening starts with an empty return value, so an Escape never reads as an earlier answer.
function showDialog(dialog) {
  dialog.returnValue = "";
  if (!dialog.open) dialog.showModal();
}

// ---------------------------------------------------------------------------------------------
// The add dialog: every way links reach the page ends here.

const add = {
  pendingId: "",
  allowDuplicates: false,
  busy: false,
};

function addLinks() { return extractLinks($("add-links").value); }

function setAddError(text) {
  setText($("add-error"), text);
  setHidden($("add-error"), !text);
}

function hideDuplicateWarning() { setHidden($("add-dup"), true); }

// Count, single-link fields and the confirming button's label follow the links as typed.
function recountAdd() {
  const n = addLinks().length;
  setText($("add-count"), n > 1 ? `${n} links` : n === 1 ? "1 link" : "");
  setHidden($("add-single"), n > 1);
  setText($("add-ok"), n > 1 ? `Download ${n}` : "Download");
}

function discardPending(id) {
  if (id) api.DiscardPending(id).catch((err) => console.error("corvel: DiscardPending failed:", err));
}

export function openAdd(text = "", fileName = "", pendingId = "") {
  if (!state.ready) return;
  closeMenus();
  if (add.pendingId && add.pendingId !== pendingId) discardPending(add.pendingId);
  add.pendingId = pendingId || "";
  add.allowDuplicates = false;
  setAddError("");
  hideDuplicateWarning();
  const links = $("add-links");
  links.value = text;
  $("add-name").value = fileName || "";
  $("add-checksum").value = "";
  $("add-dir").value = state.settings?.downloadDir || "";
  $("add-sort").checked = !!state.settings?.autoSort;
  $("add-paused").checked = false;
  recountAdd();
  showDialog($("add-dialog"));
  links.focus();
  links.setSelectionRange(links.value.length, links.value.length);
  links.scrollTop = links.scrollHeight;
}

function addedToast(result, links, paused) {
  const added = result?.added || 0;
  const dups = result?.duplicates?.length || 0;
  const title = added === 1 ? "Download added" : `${added} downloads added`;
  let body = "";
  if (dups) body = `${dups} already in the list — skipped`;
  else if (paused) body = "Added paused — resume when ready";
  else if (added === 1) body = hostOf({ url: links[0] });
  toast("ok", title, body);
}

async function confirmAdd() {
  if (add.busy) return;
  const links = addLinks();
  if (!links.length) return setAddError("Paste at least one http:// or https:// link.");
  const one = links.length === 1;
  const paused = $("add-paused").checked;
  const request = {
    dir: $("add-dir").value.trim(),
    filename: one ? $("add-name").value.trim() : "",
    paused,
    autoSort: $("add-sort").checked,
    checksum: one ? $("add-checksum").value.trim() : "",
    allowDuplicates: add.allowDuplicates,
    pendingId: add.pendingId,
  };
  add.busy = true;
  $("add-ok").disabled = true;
  setAddError("");
  try {
    const result = await api.AddURLs(links, request);
    const dups = result?.duplicates?.length || 0;
    if (!result?.added && dups) {
      setText($("add-dup-text"), dups === 1 ? "This link is already in your downloads." : `All ${dups} links are already in your downloads.`);
      setHidden($("add-dup"), false);
      return;
    }
    add.pendingId = ""; // the program consumed the capture
    $("add-dialog").close("ok");
    addedToast(result, links, paused);
  } catch (err) {
    setAddError(errorText(err));
  } finally {
    add.busy = false;
    $("add-ok").disabled = false;
  }
}

async function importLinks() {
  try {
    const text = await api.ImportList();
    if (!text) return;
    const links = extractLinks(text);
    if (!links.length) return void toast("err", "No links in that file");
    openAdd(links.join("\n"));
  } catch (err) {
    toast("err", "Couldn't import", errorText(err));
  }
}

function wireAddDialog() {
  const dialog = $("add-dialog");
  $("add-form").addEventListener("submit", (e) => {
    if (e.submitter?.value !== "ok") return; // Cancel closes through the form
    e.preventDefault();
    confirmAdd();
  });
  // Any close but a confirmed one declines a capture still waiting here.
  dialog.addEventListener("close", () => {
    if (dialog.returnValue === "ok") return;
    const id = add.pendingId;
    add.pendingId = "";
    discardPending(id);
  });
  $("add-links").addEventListener("input", () => { recountAdd(); hideDuplicateWarning(); });
  $("add-links").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) { e.preventDefault(); $("add-ok").click(); }
  });
  $("add-browse").addEventListener("click", async () => {
    try {
      const dir = await api.ChooseFolder();
      if (dir) $("add-dir").value = dir;
    } catch (err) {
      setAddError(errorText(err));
    }
  });
  $("add-anyway").addEventListener("click", () => {
    add.allowDuplicates = true;
    hideDuplicateWarning();
    $("add-ok").click();
  });
  $("add-import").addEventListener("click", importLinks);
}

// Paste outside any field with no dialog open: links open the add dialog, anything else is left alone.
function onPaste(e) {
  if (isField(e.target) || dialogOpen()) return;
  const links = extractLinks(e.clipboardData?.getData("text/plain"));
  if (!links.length) return;
  e.preventDefault();
  openAdd(links.join("\n"));
}

// Links dragged over the window raise a veil; entering and leaving nested elements is counted so
// the veil does not flicker.
function wireDrop() {
  const veil = $("drop-veil");
  let depth = 0;
  const carriesLinks = (e) => {
    const types = [...(e.dataTransfer?.types || [])];
    return types.includes("text/uri-list") || types.includes("text/plain");
  };
  addEventListener("dragenter", (e) => {
    if (!carriesLinks(e)) return;
    e.preventDefault();
    depth++;
    setHidden(veil, false);
  });
  addEventListener("dragover", (e) => {
    if (!carriesLinks(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
  });
  addEventListener("dragleave", (e) => {
    if (!carriesLinks(e)) return;
    depth = Math.max(0, depth - 1);
    if (!depth) setHidden(veil, true);
  });
  addEventListener("drop", (e) => {
    depth = 0;
    setHidden(veil, true);
    // Into a text field (the dialog's links, say) a drop is ordinary text input.
    if (!carriesLinks(e) || isField(e.target)) return;
    e.preventDefault();
    const uris = e.dataTransfer.getData("text/uri-list");
    const text = uris ? uris.split(/\r?\n/).filter((l) => !l.startsWith("#")).join("\n") : e.dataTransfer.getData("text/plain");
    const links = extractLinks(text);
    if (links.length) openAdd(links.join("\n"));
    else toast("err", "No links found", "Drop a link from your browser's address bar or a page.");
  });
}

// ---------------------------------------------------------------------------------------------
// Link grabber

const PAGE_EXTENSIONS = new Set(["html", "htm", "php", "asp", "aspx", "jsp"]);
const isFileLink = (link) => !!link.ext && !PAGE_EXTENSIONS.has(link.ext);
// Chips in display order: "files" stands for every file link, the rest are categories.
const GRAB_CHIPS = [
  ["files", "All files"], ["video", "Video"], ["audio", "Music"], ["archive", "Compressed"],
  ["document", "Documents"], ["program", "Programs"], ["image", "Images"], ["other", "Pages & other"],
];

const grab = {
  links: [], // each a grabber Link with a `selected` flag
  chip: "files",
  busy: false,
};

const inChip = (link, chip) => (chip === "files" ? isFileLink(link) : link.category === chip);
function grabVisible() {
  const filter = $("grab-filter").value.trim().toLowerCase();
  return grab.links.filter((l) => inChip(l, grab.chip)
    && (!filter || l.url.toLowerCase().includes(filter) || (l.text || "").toLowerCase().includes(filter)));
}

function setGrabError(text) {
  setText($("grab-error"), text);
  setHidden($("grab-error"), !text);
}

function setGrabTitle(pageTitle) {
  setText($("grab-title"), pageTitle ? `Links on “${pageTitle}”` : "Links from the page");
}

function grabRow(link) {
  const row = el("label", "grab-row");
  row.title = link.url;
  const box = el("input");
  box.type = "checkbox";
  box.checked = link.selected;
  box.addEventListener("change", () => { link.selected = box.checked; refreshGrabFooter(); });
  const cat = ["video", "audio", "archive", "document", "program", "image"].includes(link.category) ? link.category : "other";
  const glyph = el("span", "ficon grab-icon");
  glyph.style.setProperty("--cat", `var(--c-${cat})`);
  glyph.append(icon(`i-${cat}`, "icon ficon-glyph"));
  const texts = el("span", "grab-texts");
  const name = link.text && link.text !== link.name ? `${link.name} — ${link.text}` : link.name;
  texts.append(el("span", "grab-name", name), el("span", "grab-url", link.url));
  const kind = link.ext === "m3u8" ? "HLS" : link.ext || "page";
  row.append(box, glyph, texts, el("span", "grab-ext", kind));
  return row;
}

function renderGrabList() {
  const counts = new Map(GRAB_CHIPS.map(([key]) => [key, 0]));
  for (const l of grab.links) {
    if (isFileLink(l)) counts.set("files", counts.get("files") + 1);
    if (counts.has(l.category) && l.category !== "files") counts.set(l.category, counts.get(l.category) + 1);
  }
  const chipBar = $("grab-chips");
  chipBar.replaceChildren();
  for (const [key, label] of GRAB_CHIPS) {
    const n = counts.get(key);
    if (!n) continue;
    const chip = el("button", `grab-chip${key === grab.chip ? " active" : ""}`);
    chip.type = "button";
    chip.dataset.chip = key;
    chip.setAttribute("aria-pressed", String(key === grab.chip));
    chip.append(el("span", "", label), el("span", "grab-chip-n", String(n)));
    chip.addEventListener("click", () => { grab.chip = key; renderGrabList(); });
    chipBar.append(chip);
  }
  setHidden($("grab-bar"), grab.links.length === 0);
  $("grab-list").replaceChildren(...grabVisible().map(grabRow));
  refreshGrabFooter();
}

function refreshGrabFooter() {
  const visible = grabVisible();
  const selected = visible.filter((l) => l.selected).length;
  setText($("grab-count"), `${selected} of ${visible.length} selected`);
  $("grab-all").checked = visible.length > 0 && selected === visible.length;
  $("grab-all").indeterminate = selected > 0 && selected < visible.length;
  $("grab-ok").disabled = selected === 0;
  setText($("grab-ok"), selected > 1 ? `Download ${selected}` : "Download");
}

// A fresh list: "All files" when there are file links, and every file link but images preselected.
function showGrabLinks(links) {
  grab.links = (Array.isArray(links) ? links : []).map((l) => ({ ...l, selected: isFileLink(l) && l.category !== "image" }));
  grab.chip = grab.links.some(isFileLink) ? "files" : "other";
  $("grab-filter").value = "";
  renderGrabList();
}

export function openGrabber(result = null) {
  if (!state.ready) return;
  closeMenus();
  setGrabError("");
  const fromPage = !!result;
  setHidden($("grab-address-row"), fromPage);
  if (fromPage) {
    setGrabTitle(result.title || "");
    showGrabLinks(result.links);
  } else {
    setText($("grab-title"), "Grab links from a page");
    refreshGrabFooter();
  }
  showDialog($("grab-dialog"));
  if (fromPage) $("grab-filter").focus();
  else { $("grab-url").focus(); $("grab-url").select(); }
}

async function scanPage() {
  const address = $("grab-url").value.trim();
  if (!address || grab.busy) return;
  grab.busy = true;
  $("grab-scan").disabled = true;
  setText($("grab-scan"), "Scanning…");
  setGrabError("");
  try {
    const result = await api.GrabLinks(address);
    if (result?.title) setGrabTitle(result.title);
    showGrabLinks(result?.links);
    if (!grab.links.length) setGrabError("No links found on that page.");
  } catch (err) {
    setGrabError(errorText(err));
  } finally {
    grab.busy = false;
    $("grab-scan").disabled = false;
    setText($("grab-scan"), "Scan");
  }
}

function wireGrabber() {
  $("grab-form").addEventListener("submit", (e) => {
    if (e.submitter?.value !== "ok") return;
    e.preventDefault();
    const chosen = grabVisible().filter((l) => l.selected).map((l) => l.url);
    if (!chosen.length) return;
    $("grab-dialog").close("ok");
    openAdd(chosen.join("\n"));
  });
  $("grab-scan").addEventListener("click", scanPage);
  $("grab-url").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) { e.preventDefault(); scanPage(); }
  });
  $("grab-filter").addEventListener("input", () => renderGrabList());
  // Enter in the filter only keeps the list as it is: it must not start the downloads.
  $("grab-filter").addEventListener("keydown", (e) => { if (e.key === "Enter") e.preventDefault(); });
  $("grab-all").addEventListener("change", () => {
    const on = $("grab-all").checked;
    for (const l of grabVisible()) l.selected = on;
    renderGrabList();
  });
}

// ---------------------------------------------------------------------------------------------
// Change address

const address = { jobId: "", busy: false };

function setAddressError(text) {
  setText($("address-error"), text);
  setHidden($("address-error"), !text);
}

export function openChangeAddress(job) {
  if (!job) return;
  if (!canChangeAddress(job)) {
    toast("err", "Pause the download first", "The address can only change while it's stopped.");
    return;
  }
  closeMenus();
  address.jobId = job.id;
  setAddressError("");
  const field = $("address-url");
  field.value = job.url || "";
  showDialog($("address-dialog"));
  field.focus();
  field.select();
}

async function confirmChangeAddress() {
  if (address.busy) return;
  const url = $("address-url").value.trim();
  if (!/^(https?|ftp):\/\//i.test(url)) return setAddressError("Enter an http(s) or ftp link.");
  address.busy = true;
  $("address-ok").disabled = true;
  setAddressError("");
  try {
    await api.ChangeURL(address.jobId, url);
    await api.Resume(address.jobId);
    $("address-dialog").close("ok");
    toast("ok", "Address updated", "Resuming from where it stopped.");
  } catch (err) {
    setAddressError(errorText(err));
  } finally {
    address.busy = false;
    $("address-ok").disabled = false;
  }
}

function wireChangeAddress() {
  $("address-form").addEventListener("submit", (e) => {
    if (e.submitter?.value !== "ok") return;
    e.preventDefault();
    confirmChangeAddress();
  });
}

// ---------------------------------------------------------------------------------------------
// Menus of the page: more, when-done

// Places a menu opened by openMenu against its button: right edges lined up below it, or left
// edges lined up above it; always 8 pixels inside the window.
function placeMenu(menu, anchorEl, where) {
  const box = anchorEl.getBoundingClientRect();
  const w = menu.offsetWidth, h = menu.offsetHeight;
  const x = where === "below" ? box.right - w : box.left;
  const y = where === "below" ? box.bottom + 4 : box.top - h - 4;
  menu.style.left = `${Math.max(8, Math.min(x, innerWidth - w - 8))}px`;
  menu.style.top = `${Math.max(8, Math.min(y, innerHeight - h - 8))}px`;
}

// A second press on the button that opened a menu closes it.
function toggleMenu(kind, build) {
  const open = $("menus").querySelector(`.menu[data-kind="${kind}"]`);
  closeMenus();
  if (open) return;
  const menu = build();
  menu.dataset.kind = kind;
}

async function exportAllLinks() {
  try {
    const path = await api.ExportList([]);
    if (path) toast("ok", "Links exported", path);
  } catch (err) {
    toast("err", "Export failed", errorText(err));
  }
}

function openMoreMenu() {
  const button = $("more-button");
  toggleMenu("more", () => {
    const item = (label, icn, run, hint) => ({ label, icon: icn, hint, enabled: true, run });
    const menu = openMenu([
      item("Grab links from a web page…", "i-link", () => openGrabber(), "Ctrl G"),
      item("Import links from file…", "i-document", importLinks),
      item("Export all links…", "i-export", exportAllLinks),
      "sep",
      item("Open downloads folder", "i-folder", () => callAndReport(() => api.OpenDownloadsFolder())),
      item("Settings", "i-gear", () => openSettings("general"), "Ctrl ,"),
    ], 0, 0, button);
    menu.setAttribute("aria-label", "More");
    placeMenu(menu, button, "below");
    return menu;
  });
}

const WHEN_DONE = [["none", "nothing", "Do nothing"], ["sleep", "sleep", "Sleep"], ["hibernate", "hibernate", "Hibernate"], ["shutdown", "shut down", "Shut down"]];
// The armed action lives in the program; the page mirrors it for the status-bar chip.
export const whenDone = {
  action: "none",
  label(action = whenDone.action) { return (WHEN_DONE.find(([a]) => a === action) || WHEN_DONE[0])[1]; },
  chipText() { return `When done: ${whenDone.label()}`; },
  armed() { return whenDone.action !== "none"; },
  set(action) { whenDone.action = action; chips.render(); },
};

async function chooseWhenDone(action) {
  try {
    const inForce = await api.SetWhenDone(action);
    whenDone.set(inForce);
    if (whenDone.armed()) toast("info", `Corvel will ${whenDone.label()} when all downloads finish`, "You get 30 seconds to cancel first.");
  } catch (err) {
    toast("err", "Couldn't do that", errorText(err));
  }
}

// The when-done menu, opened above its chip.
function openWhenDoneMenu(chipEl) {
  toggleMenu("whendone", () => {
    const menu = openMenu(WHEN_DONE.map(([action, , label]) => ({
      label, icon: action === "none" ? "i-remove" : "i-paused", enabled: true,
      hint: action === whenDone.action ? "✓" : "", run: () => chooseWhenDone(action),
    })), 0, 0, chipEl);
    menu.prepend(el("div", "menu-title", "When all downloads finish"));
    menu.setAttribute("aria-label", "When all downloads finish");
    placeMenu(menu, chipEl, "above");
    return menu;
  });
}

// ---------------------------------------------------------------------------------------------
// When-done countdown

const countdown = { timer: null, fired: false };

function onWhenDoneCountdown(payload) {
  const seconds = Math.max(1, Number(payload?.seconds) || 30);
  const action = payload?.action || whenDone.action;
  whenDone.set(action);
  const dialog = $("countdown-dialog");
  if (dialog.open) return;
  countdown.fired = false;
  setText($("countdown-text"), `Your computer will ${whenDone.label(action)} in ${seconds} seconds.`);
  let left = seconds;
  const fill = $("countdown-fill");
  const paint = () => {
    setText($("countdown-left"), String(left));
    fill.style.transform = `scaleX(${Math.max(0, left - 1) / seconds})`;
  };
  fill.style.transition = "none";
  fill.style.transform = "scaleX(1)";
  void fill.offsetWidth; // start the shrinking from full
  fill.style.transition = "";
  paint();
  clearInterval(countdown.timer);
  countdown.timer = setInterval(() => {
    left = Math.max(0, left - 1);
    paint();
    if (!left) clearInterval(countdown.timer);
  }, 1000);
  showDialog(dialog);
  $("countdown-cancel").focus();
}

function wireCountdown() {
  // Every close — Cancel, Escape or the page closing it — stops the power action.
  $("countdown-dialog").addEventListener("close", () => {
    clearInterval(countdown.timer);
    if (countdown.fired) return; // already carried out: nothing left to cancel
    api.CancelWhenDone().catch((err) => console.error("corvel: CancelWhenDone failed:", err));
    whenDone.set("none");
    toast("info", "Cancelled — your computer stays on");
  });
}

function onWhenDoneFired() {
  countdown.fired = true;
  whenDone.set("none");
}

// ---------------------------------------------------------------------------------------------
// Update notices

function updateAvailable(status) {
  if (!status || status.force) return;
  const body = status.message || `You're on ${status.current}.`;
  const action = status.url ? { label: "Download", run: () => callAndReport(() => api.OpenUpdatePage()) } : null;
  toast("info", `Corvel Download Manager ${status.latest} is available`, body, action, 12000);
}

// A required update ends the page's use: every dialog closes (declining a capture, cancelling a
// countdown) and the update dialog stays up until the program quits.
const update = { quitting: false };

function updateRequired(status) {
  state.ready = false;
  const dialog = $("update-dialog");
  if (dialog.open) return;
  closeMenus();
  for (const open of document.querySelectorAll("#dialogs dialog[open]")) open.close();
  setText($("update-text"), `Corvel Download Manager ${status?.latest || ""} is out. Version ${status?.current || ""} can no longer be used — please install the new version.`);
  setText($("update-message"), status?.message || "");
  setHidden($("update-message"), !status?.message);
  setHidden($("update-now"), !status?.url);
  showDialog(dialog);
}

function wireUpdateDialog() {
  const dialog = $("update-dialog");
  dialog.addEventListener("cancel", (e) => e.preventDefault());
  dialog.addEventListener("close", () => { if (!update.quitting) dialog.showModal(); });
  const quit = () => { update.quitting = true; callAndReport(() => api.Quit()); };
  $("update-now").addEventListener("click", async (e) => {
    e.preventDefault();
    try { await api.OpenUpdatePage(); } catch (err) { console.error("corvel: OpenUpdatePage failed:", err); }
    quit();
  });
  $("update-exit").addEventListener("click", (e) => { e.preventDefault(); quit(); });
}

async function checkUpdateAtStart() {
  try {
    const status = await api.GetUpdateStatus();
    if (!status?.outdated) return;
    if (status.force) updateRequired(status);
    else updateAvailable(status);
  } catch (err) {
    console.error("corvel: GetUpdateStatus failed:", err);
  }
}

// ---------------------------------------------------------------------------------------------
// The page's own picker: the web front end has no file dialogs, so the program asks the page
// ("shell.pick") and the user types a path.

const picker = { id: null };
const PICK_TEXTS = {
  folder: ["Folder", "Choose"],
  openFile: ["File", "Open"],
  saveFile: ["Save as", "Save"],
};

function joinPath(dir, name) {
  if (!dir) return name || "";
  if (!name) return dir.endsWith("/") ? dir : `${dir}/`;
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

function onPick(ask) {
  const dialog = $("pick-dialog");
  if (dialog.open) dialog.close("cancel"); // answers the earlier question "cancelled" first
  const [label, button] = PICK_TEXTS[ask?.kind] || PICK_TEXTS.openFile;
  picker.id = ask?.id;
  setText($("pick-title"), ask?.title || label);
  setText($("pick-label"), label);
  setText($("pick-ok"), button);
  const filters = (ask?.filters || []).map((f) => f.name).join(", ");
  setText($("pick-filters"), filters);
  setHidden($("pick-filters"), !filters);
  setText($("pick-error"), "");
  setHidden($("pick-error"), true);
  const field = $("pick-path");
  field.value = ask?.kind === "folder" ? ask?.directory || "" : joinPath(ask?.directory, ask?.filename);
  showDialog(dialog);
  field.focus();
  field.setSelectionRange(field.value.length, field.value.length);
}

function wirePicker() {
  const dialog = $("pick-dialog");
  // A relative path would land wherever the program happened to start: ask for a full one.
  $("pick-form").addEventListener("submit", (e) => {
    if (e.submitter?.value !== "ok" || $("pick-path").value.trim().startsWith("/")) return;
    e.preventDefault();
    setText($("pick-error"), "Type a full path, starting with /.");
    setHidden($("pick-error"), false);
  });
  dialog.addEventListener("close", () => {
    const id = picker.id;
    picker.id = null;
    if (id === null || id === undefined) return;
    const path = dialog.returnValue === "ok" ? $("pick-path").value.trim() : "";
    window.corvel.call("shell.answerPick", id, path).catch((err) => console.error("corvel: answering the picker failed:", err));
  });
}

// ---------------------------------------------------------------------------------------------
// Settings sheet: every control is a row of SETTINGS_FIELDS; a new setting is a new row.

const SETTINGS_PANES = [
  ["general", "General"], ["connection", "Connection"], ["schedule", "Scheduler"], ["system", "System"],
  ["browser", "Browsers"], ["remote", "Remote control"], ["appearance", "Appearance"], ["about", "About"],
];

const SETTINGS_FIELDS = [
  { key: "downloadDir", pane: "general", type: "folder", label: "Default download folder" },
  { key: "autoSort", pane: "general", type: "switch", label: "Sort downloads by type", hint: "Files go into Video, Music, Compressed, Documents, Programs, Images or General inside the folder above." },
  { key: "notify", pane: "general", type: "switch", label: "Desktop notifications", hint: "A Windows notification when a download finishes or fails." },
  { key: "playSound", pane: "general", type: "switch", label: "Completion sound", hint: "A short chime when a download finishes." },
  { key: "segments", pane: "connection", type: "slider", min: 1, max: 32, label: "Connections per download", hint: "More connections beat per-connection throttling. 8–16 suits most servers; some hosts refuse more than a few." },
  { key: "maxConcurrent", pane: "connection", type: "slider", min: 1, max: 10, label: "Downloads at once", hint: "Past ~3, files just share the same bandwidth and none finishes sooner." },
  { key: "speedLimitKB", pane: "connection", type: "number", min: 0, step: 64, unit: "KB/s", placeholder: "0", label: "Speed limit", hint: "0 = unlimited. The cap applies to all downloads together, so browsing stays usable." },
  { key: "proxyMode", pane: "connection", type: "choice", label: "Proxy", options: [["system", "Windows settings"], ["none", "No proxy"], ["manual", "Manual"]] },
  { key: "proxyURL", pane: "connection", type: "text", label: "Proxy address", placeholder: "http://proxy.example.com:8080  or  socks5://user:password@host:1080", shownIf: (w) => w.proxyMode === "manual" },
  { key: "scheduleOn", pane: "schedule", type: "switch", label: "Only start downloads during a time window", hint: "Queued downloads wait for the window. Anything already running finishes normally." },
  { key: "scheduleStart", pane: "schedule", type: "time", label: "From", fallback: "02:00", enabledIf: (w) => w.scheduleOn, group: "window" },
  { key: "scheduleEnd", pane: "schedule", type: "time", label: "Until", fallback: "08:00", enabledIf: (w) => w.scheduleOn, group: "window" },
  { key: "startWithWindows", pane: "system", type: "switch", label: "Start with Windows", hint: "Corvel Download Manager starts quietly in the notification area when you sign in, ready for browser downloads." },
  { key: "closeToTray", pane: "system", type: "switch", label: "Keep running in the notification area", hint: "Closing the window keeps downloads going. Quit from the tray icon." },
  { key: "clipboardWatch", pane: "system", type: "switch", label: "Watch the clipboard", hint: "When you copy a link to a file or video stream, offer to download it." },
  { key: "askOnCapture", pane: "browser", type: "switch", label: "Ask before taking over a browser download", hint: "Shows the download dialog (folder, name, checksum) instead of starting immediately." },
  { key: "rpcEnabled", pane: "remote", type: "switch", label: "Answer aria2 remote-control clients", hint: "AriaNg and the aria2 browser extensions can add and watch downloads through JSON-RPC at /jsonrpc. Takes effect at the next start." },
  { key: "rpcPort", pane: "remote", type: "number", min: 1024, step: 1, unit: "port", placeholder: "6800", label: "Port", enabledIf: (w) => w.rpcEnabled },
  { key: "rpcSecret", pane: "remote", type: "text", secret: true, label: "Secret", placeholder: "unchanged when left empty", hint: "Clients send it as token:SECRET. Without one, only programs on this computer may call, never web pages.", enabledIf: (w) => w.rpcEnabled },
  { key: "theme", pane: "appearance", type: "choice", label: "Theme", preview: true, options: [["dark", "Dark"], ["light", "Light"], ["system", "System"]] },
  { key: "accent", pane: "appearance", type: "swatches", label: "Accent", preview: true, options: [["ember", "Corvel ember"], ["blue", "Blue"], ["violet", "Violet"], ["emerald", "Emerald"], ["amber", "Amber"], ["rose", "Rose"]] },
  { key: "dense", pane: "appearance", type: "switch", label: "Compact rows", hint: "Fit more downloads on screen.", preview: true },
];

// The speed limit as saved: a whole number, 0 when empty or not a number, never below 0.
export function limitFromField(text) {
  const n = Math.round(Number(String(text).trim()));
  return String(text).trim() === "" || !Number.isFinite(n) || n < 0 ? 0 : n;
}

let fieldSeq = 0;
// One control per type: `node` to place, `read()` its value as saved, `write(v)` to fill it.
const CONTROLS = {
  switch(f) {
    const box = el("input");
    box.type = "checkbox";
    box.setAttribute("role", "switch");
    return { input: box, read: () => box.checked, write: (v) => { box.checked = !!v; } };
  },
  slider(f, onChange) {
    const range = el("input", "slider");
    Object.assign(range, { type: "range", min: f.min, max: f.max, step: 1 });
    const value = el("span", "field-value");
    const paint = () => {
      setText(value, range.value);
      range.style.setProperty("--fill", `${((range.value - f.min) / (f.max - f.min)) * 100}%`);
    };
    range.addEventListener("input", paint);
    return { input: range, beside: value, read: () => Number(range.value), write: (v) => { range.value = String(v); paint(); } };
  },
  number(f) {
    const input = el("input");
    Object.assign(input, { type: "number", min: f.min, step: f.step, placeholder: f.placeholder });
    const wrap = el("div", "field-row unit-row");
    wrap.append(input, el("span", "unit", f.unit));
    return { input, node: wrap, read: () => limitFromField(input.value), write: (v) => { input.value = v > 0 ? String(v) : ""; } };
  },
  text(f) {
    const input = el("input");
    // A secret row (a password, a token) is not shown on screen.
    Object.assign(input, { type: f.secret ? "password" : "text", placeholder: f.placeholder || "", spellcheck: false, autocomplete: "off" });
    return { input, read: () => input.value.trim(), write: (v) => { input.value = v || ""; } };
  },
  folder(f) {
    const input = el("input");
    Object.assign(input, { type: "text", spellcheck: false, autocomplete: "off" });
    const browse = el("button", "btn");
    browse.type = "button";
    browse.append(icon("i-folder"), el("span", "", "Browse"));
    browse.addEventListener("click", async () => {
      try {
        const dir = await api.ChooseFolder();
        if (dir) input.value = dir;
      } catch (err) {
        toast("err", "Couldn't do that", errorText(err));
      }
    });
    const wrap = el("div", "field-row");
    wrap.append(input, browse);
    return { input, node: wrap, read: () => input.value.trim(), write: (v) => { input.value = v || ""; } };
  },
  time(f) {
    const input = el("input");
    input.type = "time";
    return { input, read: () => input.value || f.fallback, write: (v) => { input.value = v || ""; } };
  },
  choice(f) { return radios(f, "segmented", (b, [, label]) => b.append(el("span", "", label))); },
  swatches(f) {
    return radios(f, "swatches", (b, [value, label]) => { b.title = label; b.dataset.accent = value; b.append(el("i", "swatch")); });
  },
};

function radios(f, className, dress) {
  const group = el("div", className);
  group.setAttribute("role", "radiogroup");
  const name = `set-${f.key}`;
  const inputs = f.options.map((option) => {
    const label = el("label", "radio");
    const input = el("input");
    Object.assign(input, { type: "radio", name, value: option[0] });
    label.append(input);
    dress(label, option);
    group.append(label);
    return input;
  });
  return {
    input: inputs[0], node: group,
    read: () => (inputs.find((i) => i.checked) || inputs[0]).value,
    write: (v) => { for (const i of inputs) i.checked = i.value === v; },
  };
}

const sheet = { working: null, controls: new Map(), built: false, busy: false };

function buildSettingsSheet() {
  const tabs = $("settings-tabs");
  const panes = $("settings-panes");
  for (const [key, label] of SETTINGS_PANES) {
    const tab = el("button", "settings-tab", label);
    tab.type = "button";
    tab.dataset.pane = key;
    tab.setAttribute("role", "tab");
    tab.addEventListener("click", () => showSettingsPane(key));
    tabs.append(tab);
    const pane = el("section", "settings-pane");
    pane.dataset.pane = key;
    pane.setAttribute("role", "tabpanel");
    pane.append(el("h3", "pane-title", label));
    panes.append(pane);
  }
  const paneOf = (key) => panes.querySelector(`.settings-pane[data-pane="${key}"]`);
  const groups = new Map();
  for (const f of SETTINGS_FIELDS) {
    const control = CONTROLS[f.type](f);
    const id = `set-${f.key}-${++fieldSeq}`;
    control.input.id = id;
    const row = el("div", `set-row set-${f.type}`);
    row.dataset.key = f.key;
    const label = el("label", "field-label", f.label);
    label.htmlFor = id;
    if (f.type === "switch") {
      const texts = el("div", "set-texts");
      texts.append(label);
      if (f.hint) texts.append(el("p", "set-hint", f.hint));
      const knob = el("label", "switch");
      knob.append(control.input, el("i", "switch-knob"));
      row.append(texts, knob);
    } else {
      const head = el("div", "set-head");
      head.append(label);
      if (control.beside) head.append(control.beside);
      row.append(head, control.node || control.input);
      if (f.hint) row.append(el("p", "set-hint", f.hint));
    }
    if (f.preview) row.addEventListener("change", previewAppearance);
    row.addEventListener("input", refreshSettingsSheet);
    row.addEventListener("change", refreshSettingsSheet);
    sheet.controls.set(f.key, { field: f, row, ...control });
    // Rows of one group (the schedule window's two times) sit side by side.
    let parent = paneOf(f.pane);
    if (f.group) {
      if (!groups.has(f.group)) { const g = el("div", "set-group"); groups.set(f.group, g); parent.append(g); }
      parent = groups.get(f.group);
    }
    parent.append(row);
  }
  const hint = el("p", "schedule-hint");
  hint.id = "schedule-hint";
  paneOf("schedule").append(hint);
  paneOf("browser").append($("settings-browser-help").content.cloneNode(true));
  paneOf("about").append($("settings-about").content.cloneNode(true));
  $("open-extension-folder").addEventListener("click", async () => {
    try { await api.OpenExtensionFolder(); } catch (err) { toast("err", "Couldn't open", errorText(err)); }
  });
  sheet.built = true;
}

function readSettingsSheet() {
  const next = { ...sheet.working };
  for (const [key, c] of sheet.controls) next[key] = c.read();
  return next;
}

function previewAppearance() {
  for (const f of SETTINGS_FIELDS) if (f.preview) sheet.working[f.key] = sheet.controls.get(f.key).read();
  applyAppearance(sheet.working);
}

// Shown, enabled and hint texts that follow the controls as they change.
function refreshSettingsSheet() {
  const now = readSettingsSheet();
  for (const { field, row, input } of sheet.controls.values()) {
    if (field.shownIf) setHidden(row, !field.shownIf(now));
    if (field.enabledIf) {
      const off = !field.enabledIf(now);
      if (input.disabled !== off) input.disabled = off;
      row.classList.toggle("disabled", off);
    }
  }
  let hint = "";
  if (now.scheduleOn) {
    hint = schedulerHolds(now) ? `The window is closed now — queued downloads will wait until ${now.scheduleStart}.`
      : "The window is open now — queued downloads start immediately.";
  }
  setText($("schedule-hint"), hint);
  setHidden($("schedule-hint"), !hint);
}

function showSettingsPane(key) {
  if (!SETTINGS_PANES.some(([k]) => k === key)) key = "general";
  for (const tab of $("settings-tabs").children) {
    const on = tab.dataset.pane === key;
    tab.classList.toggle("active", on);
    tab.setAttribute("aria-selected", String(on));
  }
  for (const pane of $("settings-panes").children) setHidden(pane, pane.dataset.pane !== key);
}

function setSettingsError(text) {
  setText($("settings-error"), text);
  setHidden($("settings-error"), !text);
}

async function refreshAbout() {
  try {
    const [stats, info] = await Promise.all([api.GetStats(), api.GetAppInfo()]);
    setText($("about-version"), `Version ${info?.version || ""}`);
    setText($("about-env"), info?.ffmpeg ? "ffmpeg found — video streams are saved as .mp4."
      : "Video streams are saved as .ts (install ffmpeg to get .mp4).");
    setText($("about-files"), Number(stats?.files || 0).toLocaleString());
    setText($("about-bytes"), fmtBytes(Number(stats?.bytes || 0)));
  } catch (err) {
    console.error("corvel: reading the totals failed:", err);
  }
}

export function openSettings(pane = "general") {
  if (!state.settings) return;
  closeMenus();
  if (!sheet.built) buildSettingsSheet();
  sheet.working = { ...state.settings };
  for (const [key, c] of sheet.controls) c.write(sheet.working[key]);
  refreshSettingsSheet();
  setSettingsError("");
  refreshAbout();
  gauge.refreshStats?.();
  showSettingsPane(pane);
  showDialog($("settings-dialog"));
}

async function saveSettings() {
  if (sheet.busy) return;
  const next = readSettingsSheet();
  if (next.proxyMode === "manual" && !next.proxyURL) {
    showSettingsPane("connection");
    sheet.controls.get("proxyURL").input.focus();
    toast("err", "Enter a proxy address", "or choose Windows settings / No proxy");
    return;
  }
  sheet.busy = true;
  $("settings-save").disabled = true;
  setSettingsError("");
  try {
    state.settings = await api.SaveSettings(next);
    applyAppearance(state.settings);
    chips.render();
    for (const job of state.jobCache.values()) patchRow(job); // a "Scheduled" label may change
    $("settings-dialog").close("ok");
    toast("ok", "Settings saved");
  } catch (err) {
    setSettingsError(errorText(err));
    toast("err", "Couldn't save settings", errorText(err));
    // Some failures leave the new record in force without storing it: mirror what the program has.
    api.GetSettings().then((s) => { state.settings = s; chips.render(); }).catch(() => {});
  } finally {
    sheet.busy = false;
    $("settings-save").disabled = false;
  }
}

function wireSettingsSheet() {
  $("settings-form").addEventListener("submit", (e) => {
    if (e.submitter?.value !== "ok") return;
    e.preventDefault();
    saveSettings();
  });
  // Closing without saving takes back the previewed look.
  $("settings-dialog").addEventListener("close", () => applyAppearance(state.settings));
}

// ---------------------------------------------------------------------------------------------
// Events of the program that open dialogs, and the wiring of every dialog above

function offerCopiedLink(link) {
  if (!link) return;
  toast("info", "Download the copied link?", link, {
    label: "Download",
    run: () => callAndReport(async () => {
      await api.AddURL(link);
      toast("ok", "Download added", hostOf({ url: link }));
    }),
  }, 9000);
}

function wireDialogs() {
  wireGrabber();
  wireChangeAddress();
  wireCountdown();
  wireUpdateDialog();
  wirePicker();
  wireSettingsSheet();
}

// Called once the program answers: its events, the armed when-done action and the update status.
function startDialogs() {
  const on = window.corvel.on;
  on("clipboard:link", offerCopiedLink);
  on("whendone:countdown", onWhenDoneCountdown);
  on("whendone:fired", onWhenDoneFired);
  on("update:available", updateAvailable);
  on("update:required", updateRequired);
  on("shell.pick", onPick);
  api.GetWhenDone().then((a) => whenDone.set(a || "none")).catch((err) => console.error("corvel: GetWhenDone failed:", err));
  checkUpdateAtStart();
}

// ---------------------------------------------------------------------------------------------
// Parts drawn by their own modules later: the grabber, change-address dialog, settings sheet,
// the more menu, the drawer's content, the gauge and the status chips.

export const dialogs = {
  add: () => openAdd(),
  grabber: () => openGrabber(),
  settings: (pane) => openSettings(pane),
  changeAddress: (job) => openChangeAddress(job),
  more: () => openMoreMenu(),
  whenDone: (chipEl) => openWhenDoneMenu(chipEl),
  start: startDialogs,
};

// ---------------------------------------------------------------------------------------------
// Details drawer, throughput gauge and status chips: redrawn from the job cache and the settings.

const RING_LENGTH = 2 * Math.PI * 52;
const PARTS_MAX_CELLS = 240;
const MAX_RETRIES = 5;
const CHART_SAMPLES = 90;
const LIMIT_CHOICES = [[0, "Unlimited"], [256, "256 KB/s"], [512, "512 KB/s"], [1024, "1 MB/s"],
  [2048, "2 MB/s"], [5120, "5 MB/s"], [10240, "10 MB/s"]];

const cssVar = (styles, name) => styles.getPropertyValue(name).trim();

// The segment map: the whole bar is what is on disk, except the spans still outstanding, which are
// carved back out to the track. Translucent track colours are painted on cleared pixels, so a
// carved span never shows the fill through it.
function drawSegmap(canvas, job) {
  const dpr = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * dpr));
  const height = Math.round(34 * dpr);
  if (canvas.width !== width) canvas.width = width; // resizing clears, so only when it changes
  if (canvas.height !== height) canvas.height = height;
  const ctx = canvas.getContext("2d");
  const styles = getComputedStyle(document.documentElement);
  const [accent, accent2, ok, track, faint] = ["--accent", "--accent-2", "--ok", "--track", "--faint"].map((n) => cssVar(styles, n));
  const xOf = (offset) => Math.max(0, Math.min(width, (offset / job.size) * width));
  const paintTrack = (x0, x1) => {
    ctx.clearRect(x0, 0, x1 - x0, height);
    ctx.fillStyle = track;
    ctx.fillRect(x0, 0, x1 - x0, height);
  };

  paintTrack(0, width);
  if (job.status === "done") {
    ctx.fillStyle = ok;
    ctx.fillRect(0, 0, width, height);
    return;
  }
  if (!(job.size > 0)) return;
  const spans = Array.isArray(job.segs) ? job.segs : [];
  if (spans.length) {
    if (job.status === "paused" || job.status === "error") {
      ctx.fillStyle = faint;
    } else {
      const gradient = ctx.createLinearGradient(0, 0, width, 0);
      gradient.addColorStop(0, accent);
      gradient.addColorStop(1, accent2);
      ctx.fillStyle = gradient;
    }
    ctx.fillRect(0, 0, width, height);
    for (const s of spans) paintTrack(xOf(s.cur), xOf(s.end + 1));
    if (job.status === "downloading") {
      for (const s of spans) {
        const x = xOf(s.cur);
        ctx.fillStyle = "rgba(255, 255, 255, 0.18)";
        ctx.fillRect(x - 5 * dpr, 0, 4 * dpr, height);
        ctx.fillStyle = "#fff";
        ctx.fillRect(x - dpr, 0, 2 * dpr, height);
      }
    }
    ctx.fillStyle = "rgba(0, 0, 0, 0.25)";
    for (const s of spans) ctx.fillRect(Math.min(width - dpr, xOf(s.end + 1)), 0, dpr, height);
  } else if (job.done > 0) {
    ctx.fillStyle = faint;
    ctx.fillRect(0, 0, xOf(job.done), height);
  }
}

function ringState(job) {
  if (retryPending(job)) return "Retrying";
  if (job.status === "queued" && schedulerHolds(state.settings)) return "Scheduled";
  return STATUS_LABEL[job.status] || job.status || "Queued";
}

function segmentNote(job) {
  if (job.kind === "hls") return job.partsTotal > 0 ? `${job.partsDone || 0} / ${job.partsTotal} segments` : "";
  if (job.status === "downloading") return `${job.conns || 0} ${job.conns === 1 ? "connection" : "connections"}`;
  return job.status === "done" ? "complete" : "idle";
}

function savedTo(job) {
  if (job.dir && job.filename) return `${job.dir.replace(/\/+$/, "")}/${job.filename}`;
  return job.dir || "—";
}

function resumeText(job) {
  if (job.status === "queued" || job.status === "probing") return "Checking…";
  if (job.resumable) return "Supported — pause is lossless";
  if (job.size > 0 || job.done > 0) return "Not supported by this server";
  return "—";
}

function transferType(job) {
  if (job.kind === "hls") return "Video stream (HLS)";
  if (job.kind === "ftp") return "FTP";
  return /^https:/i.test(job.url || "") ? "HTTPS" : "HTTP";
}

function integrityNote(job) {
  if (job.verified === "ok") return ["checksum verified ✓", "dj-note ok"];
  if (job.verified === "mismatch") return ["checksum mismatch", "dj-note err"];
  if (job.status !== "done" && job.checksum) return ["will verify", "dj-note"];
  return ["", "dj-note"];
}

// The drawer's primary action follows the job: open, pause, or resume (retry when failed).
function primaryAction(job) {
  if (job.status === "done") return { key: "open", label: "Open file", icon: "i-open" };
  if (canPause(job)) return { key: "pause", label: "Pause", icon: "i-pause" };
  return { key: "resume", label: job.status === "error" ? "Retry" : "Resume", icon: "i-play" };
}

// Remaining bytes per outstanding span, drawn as bars relative to the largest. The list is rebuilt
// only when what it shows differs; widths go through the style object, which the page's content
// policy allows where style attributes in markup are refused.
function drawConnections(box, spans) {
  const left = spans.map((s) => Math.max(0, s.end - s.cur + 1));
  const most = Math.max(1, ...left);
  const rows = left.map((n) => [`${((n / most) * 100).toFixed(1)}%`, fmtBytes(n)]);
  const key = JSON.stringify(rows);
  if (box.dataset.shown === key) return;
  box.dataset.shown = key;
  box.replaceChildren(...rows.map(([width, bytes], i) => {
    const row = el("div", "conn-row");
    const bar = el("span", "conn-bar");
    const fill = el("i");
    fill.style.width = width;
    bar.append(fill);
    row.append(el("span", "conn-id", `#${i + 1}`), bar, el("span", "conn-left", bytes));
    return row;
  }));
}

function drawParts(grid, job) {
  const total = job.partsTotal > 0 ? job.partsTotal : 0;
  setHidden(grid, total === 0);
  if (!total) return;
  const cells = Math.min(total, PARTS_MAX_CELLS);
  if (grid.childElementCount !== cells) {
    grid.replaceChildren(...Array.from({ length: cells }, () => el("i", "part")));
  }
  const lit = job.status === "done" ? cells : Math.min(cells, Math.round(((job.partsDone || 0) / total) * cells));
  for (let i = 0; i < cells; i++) {
    const cell = grid.children[i];
    const on = i < lit;
    if (cell.classList.contains("on") !== on) cell.classList.toggle("on", on);
  }
}

async function copyText(text) {
  try { await navigator.clipboard.writeText(text); } catch { await window.corvel.setClipboard(text); }
}

const drawer = {
  open: false,
  hash: { id: null, digest: "" }, // the checksum on show and whose it is
  hashing: false,
  primaryKey: null,
  set(open) {
    drawer.open = open;
    document.documentElement.dataset.drawer = open ? "open" : "closed";
    $("drawer-toggle").classList.toggle("active", open);
    $("drawer-toggle").setAttribute("aria-pressed", String(open));
    try { localStorage.setItem("brisko.drawer", open ? "1" : "0"); } catch { /* storage off */ }
    if (open) setTimeout(drawer.render, 240); // once the column has slid into place
  },
  toggle() { drawer.set(!drawer.open); },
  restore() {
    let stored = null;
    try { stored = localStorage.getItem("brisko.drawer"); } catch { /* storage off */ }
    drawer.set(stored !== "0");
  },
  focused() { return state.focusId ? state.jobCache.get(state.focusId) : undefined; },
  render() {
    if (!drawer.open) return;
    const job = drawer.focused();
    setHidden($("drawer-empty"), !!job);
    setHidden($("drawer-job"), !job);
    if (job) drawer.draw(job);
  },
  draw(job) {
    const name = nameOf(job);
    const cat = categoryOf(name);
    setIcon($("dj-icon").querySelector("svg"), `i-${cat}`);
    if ($("dj-icon").style.getPropertyValue("--cat") !== `var(--c-${cat})`) $("dj-icon").style.setProperty("--cat", `var(--c-${cat})`);
    setText($("dj-name"), name);
    setText($("dj-host"), hostOf(job));

    const done = job.status === "done";
    const known = job.size > 0;
    const fraction = done ? 1 : known ? Math.min(1, (job.done || 0) / job.size) : 0;
    const ring = $("dj-ring");
    setAttr(ring, "stroke-dasharray", RING_LENGTH.toFixed(2));
    setAttr(ring, "stroke-dashoffset", (RING_LENGTH * (1 - fraction)).toFixed(2));
    const tone = done ? " ok" : job.status === "error" ? " err" : job.status === "paused" ? " paused" : "";
    setAttr(ring, "class", `ring-fill${tone}${fraction > 0 ? "" : " empty"}`);
    setText($("dj-pct"), known || done ? `${Math.floor(fraction * 100)}%` : "—");
    setText($("dj-state"), ringState(job));

    const running = job.status === "downloading";
    setText($("dj-speed"), running ? fmtSpeed(job.speed) : "—");
    setText($("dj-remaining"), running ? fmtETA(job) : done ? "Done" : "—");
    setText($("dj-downloaded"), fmtBytes(done && known ? job.size : job.done > 0 ? job.done : 0));
    setText($("dj-size"), known ? fmtBytes(job.size) : "Unknown");

    setText($("dj-seg-note"), segmentNote(job));
    const stream = job.kind === "hls";
    const spans = Array.isArray(job.segs) ? job.segs : [];
    setHidden($("dj-segmap"), stream);
    setHidden($("dj-legend"), stream);
    if (!stream) drawSegmap($("dj-segmap"), job);
    const showConns = !stream && running && spans.length > 0;
    setHidden($("dj-conns"), !showConns);
    drawConnections($("dj-conns"), showConns ? spans : []);
    if (stream) drawParts($("dj-parts"), job);
    else setHidden($("dj-parts"), true);

    setText($("dj-path"), savedTo(job));
    $("dj-path").disabled = !job.dir;
    setText($("dj-url"), job.url || "");
    setText($("dj-resume"), resumeText(job));
    setText($("dj-added"), fmtDate(job.addedAt));
    setText($("dj-finished"), fmtDate(job.finishedAt));
    setText($("dj-type"), transferType(job));
    const waiting = retryPending(job);
    const showError = (job.status === "error" || waiting) && !!job.error;
    setHidden($("dj-error-row"), !showError);
    if (showError) {
      setText($("dj-error-label"), waiting ? "Last error" : "Error");
      setText($("dj-error"), waiting ? `${job.error} — automatic retry ${job.retries || 0} of ${MAX_RETRIES}` : job.error);
    }

    setHidden($("dj-integrity"), !(done || job.checksum));
    const [note, noteClass] = integrityNote(job);
    setText($("dj-verify-note"), note);
    setClass($("dj-verify-note"), noteClass);
    const compute = $("dj-compute");
    if (drawer.hash.id !== job.id) drawer.hash = { id: null, digest: "" }; // another job is focused
    if (!drawer.hashing) {
      setText(compute, "Compute");
      if (compute.disabled !== !done) compute.disabled = !done;
    }
    const showDigest = !!drawer.hash.digest;
    setHidden($("dj-digest-box"), !showDigest);
    if (showDigest) setText($("dj-digest"), drawer.hash.digest);

    const action = primaryAction(job);
    const primary = $("dj-primary");
    if (drawer.primaryKey !== action.key + action.label) {
      drawer.primaryKey = action.key + action.label;
      primary.replaceChildren(icon(action.icon), el("span", "", action.label));
      primary.dataset.act = action.key;
    }
    const primaryOff = action.key === "resume" && !canResume(job);
    if (primary.disabled !== primaryOff) primary.disabled = primaryOff;
    const editOff = !canChangeAddress(job);
    if ($("dj-edit").disabled !== editOff) $("dj-edit").disabled = editOff;
  },
  async computeHash() {
    const job = drawer.focused();
    if (!job || job.status !== "done" || drawer.hashing) return;
    const compute = $("dj-compute");
    drawer.hashing = true;
    compute.disabled = true;
    setText(compute, "Hashing…");
    try {
      const digest = String(await api.HashFile(job.id, $("dj-algo").value) || "");
      // Shown only if its job is still the focused one.
      if (drawer.focused()?.id === job.id) drawer.hash = { id: job.id, digest };
    } catch (err) {
      toast("err", "Couldn't hash the file", errorText(err));
    } finally {
      drawer.hashing = false;
      compute.disabled = false;
      setText(compute, "Compute");
      drawer.render();
    }
  },
  wire() {
    const withJob = (fn) => () => { const job = drawer.focused(); if (job) fn(job); };
    $("dj-primary").addEventListener("click", withJob((job) => act($("dj-primary").dataset.act, [job.id])));
    $("dj-folder").addEventListener("click", withJob((job) => act("folder", [job.id])));
    $("dj-path").addEventListener("click", withJob((job) => act("folder", [job.id])));
    $("dj-restart").addEventListener("click", withJob((job) => act("restart", [job.id])));
    $("dj-edit").addEventListener("click", withJob((job) => { if (canChangeAddress(job)) dialogs.changeAddress(job); }));
    $("dj-copy-url").addEventListener("click", withJob((job) => act("copy", [job.id])));
    $("dj-compute").addEventListener("click", () => drawer.computeHash());
    $("dj-copy-digest").addEventListener("click", () => callAndReport(async () => {
      await copyText(drawer.hash.digest);
      toast("ok", "Checksum copied");
    }));
  },
};
drawer.wire();

// The throughput chart: 90 samples of the total speed, oldest first, scrolled by its own clock so
// its pace never depends on how many job events arrive.
function chartPoints(samples) {
  const peak = 1.15 * Math.max(65536, ...samples);
  return samples.map((v, i) => [(i / (samples.length - 1)) * 200, 52 - (v / peak) * 48]);
}

const gauge = {
  samples: new Array(CHART_SAMPLES).fill(0),
  speed: 0, // the latest total speed, taken by each counts refresh
  clock: null,
  stats: null, // the lifetime totals last read; the settings sheet's About pane shows them too
  render({ downloading, totalSpeed, waiting, remaining }) {
    gauge.speed = totalSpeed;
    if (!gauge.clock) {
      gauge.clock = setInterval(gauge.tick, 500);
      gauge.drawChart();
    }
    const tag = downloading > 0 ? ["live", "Live"]
      : waiting > 0 && schedulerHolds(state.settings) ? ["scheduled", "Scheduled"] : ["idle", "Idle"];
    setAttr($("gauge-tag"), "data-state", tag[0]);
    setText($("gauge-tag"), tag[1]);
    const [num, unit] = totalSpeed > 0 ? fmtBytes(totalSpeed).split(" ") : ["0", "B"];
    setText($("gauge-num"), num);
    setText($("gauge-unit"), `${unit}/s`);
    setText($("gauge-running"), String(downloading));
    setText($("gauge-waiting"), String(waiting));
    setText($("gauge-eta"), remaining > 0 && totalSpeed > 0 ? fmtDuration(remaining / totalSpeed) : "—");
  },
  tick() {
    gauge.samples.push(gauge.speed);
    gauge.samples.splice(0, gauge.samples.length - CHART_SAMPLES);
    gauge.drawChart();
  },
  drawChart() {
    const line = chartPoints(gauge.samples).map(([x, y], i) => `${i ? "L" : "M"}${x.toFixed(1)} ${y.toFixed(2)}`).join("");
    setAttr($("gauge-line"), "d", line);
    setAttr($("gauge-area"), "d", `${line}L200 54L0 54Z`);
  },
  // Lifetime totals; a failure leaves the line as it was.
  async refreshStats() {
    try {
      const stats = await api.GetStats();
      gauge.stats = stats;
      const files = stats?.files || 0;
      setText($("gauge-life"), files > 0
        ? `${files.toLocaleString()} ${plural(files, "file", "files")} · ${fmtBytes(stats.bytes || 0)} lifetime`
        : "No completed downloads yet");
    } catch (err) {
      console.warn("corvel: GetStats failed:", err);
    }
  },
};

function openLimitMenu(chip) {
  const current = state.settings?.speedLimitKB || 0;
  const items = LIMIT_CHOICES.map(([kb, label]) => ({ label, enabled: true, run: () => chips.setLimit(kb) }));
  items.push("sep", { label: "Custom…", enabled: true, run: () => dialogs.settings("connection") });
  const menu = openMenu(items, 0, 0, chip);
  menu.classList.add("limit-menu");
  menu.setAttribute("aria-label", "Speed limit");
  const title = el("div", "menu-title", "Speed limit");
  menu.prepend(title);
  menu.querySelectorAll(".menu-item").forEach((item, i) => {
    const kb = LIMIT_CHOICES[i]?.[0];
    const marked = kb !== undefined && kb === current;
    item.setAttribute("role", "menuitemradio");
    item.setAttribute("aria-checked", String(marked));
    item.firstChild.replaceWith(el("span", "menu-check", marked ? "✓" : ""));
  });
  // Just above the chip, kept inside the window.
  const box = chip.getBoundingClientRect();
  menu.style.left = `${Math.max(8, Math.min(box.left, innerWidth - menu.offsetWidth - 8))}px`;
  menu.style.top = `${Math.max(8, box.top - menu.offsetHeight - 6)}px`;
  chip.setAttribute("aria-expanded", "true");
  new MutationObserver((_, observer) => {
    if (menu.isConnected) return;
    chip.setAttribute("aria-expanded", "false");
    observer.disconnect();
  }).observe($("menus"), { childList: true });
}

const chips = {
  render() {
    const s = state.settings;
    const schedule = $("chip-schedule");
    if (!s || !s.scheduleOn) {
      setText($("chip-schedule-text"), "Scheduler off");
      setClass(schedule, "chip");
    } else {
      const holds = schedulerHolds(s);
      setText($("chip-schedule-text"), `${s.scheduleStart}–${s.scheduleEnd} · ${holds ? "waiting" : "open"}`);
      setClass(schedule, holds ? "chip warn" : "chip");
    }
    const kb = s?.speedLimitKB > 0 ? s.speedLimitKB : 0;
    setText($("chip-limit-text"), kb ? `Limit ${fmtBytes(kb * 1024)}/s` : "Unlimited");
    setClass($("chip-limit"), kb ? "chip warn" : "chip");
    setText($("chip-whendone-text"), whenDone.chipText());
    setClass($("chip-whendone"), whenDone.armed() ? "chip warn" : "chip");
  },
  async setLimit(kb) {
    try {
      state.settings = await api.SetSpeedLimit(kb);
      chips.render();
      const now = state.settings?.speedLimitKB || 0;
      toast("ok", now > 0 ? `Speed limited to ${fmtBytes(now * 1024)}/s` : "Speed limit off");
    } catch (err) {
      toast("err", "Couldn't change the speed limit", errorText(err));
    }
  },
  wire() {
    $("chip-schedule").addEventListener("click", () => dialogs.settings("schedule"));
    $("chip-whendone").addEventListener("click", (e) => dialogs.whenDone(e.currentTarget));
    $("chip-limit").addEventListener("click", (e) => {
      const chip = e.currentTarget;
      if (document.querySelector("#menus .limit-menu")) return closeMenus();
      openLimitMenu(chip);
      // Opened from the keyboard: the menu takes the focus, on the current choice.
      if (e.detail === 0) ($("menus").querySelector('[aria-checked="true"]') || $("menus").querySelector(".menu-item"))?.focus();
    });
  },
};
chips.wire();

// ---------------------------------------------------------------------------------------------
// Appearance

const darkQuery = matchMedia("(prefers-color-scheme: dark)");

export function applyAppearance(settings) {
  const root = document.documentElement;
  const theme = settings?.theme === "light" ? "light"
    : settings?.theme === "system" ? (darkQuery.matches ? "dark" : "light") : "dark";
  const accent = ACCENTS.includes(settings?.accent) ? settings.accent : "ember";
  setAttr(root, "data-theme", theme);
  setAttr(root, "data-accent", accent);
  setAttr(root, "data-dense", settings?.dense ? "true" : "false");
  setIcon($("theme-toggle").querySelector("svg"), theme === "dark" ? "i-moon" : "i-sun");
  drawer.render();
}
darkQuery.addEventListener("change", () => { if (state.settings?.theme === "system") applyAppearance(state.settings); });

// The list sheds columns by the main column's width, which the drawer also changes.
function watchMainWidth() {
  const main = $("main");
  let current = null;
  new ResizeObserver(() => {
    const w = main.clientWidth;
    const layout = LAYOUTS.find((l) => w > l.above);
    if (layout === current) return;
    current = layout;
    main.style.setProperty("--cols", layout.cols);
    main.style.setProperty("--colgap", `${layout.gap || 12}px`);
    main.dataset.hide = layout.hide.join(" ");
    main.classList.toggle("compact", !!layout.compact);
    main.classList.toggle("narrow", !!layout.narrow);
  }).observe(main);
}

async function toggleTheme() {
  if (!state.settings) return applyAppearance({ theme: document.documentElement.dataset.theme === "dark" ? "light" : "dark" });
  const next = { ...state.settings, theme: document.documentElement.dataset.theme === "dark" ? "light" : "dark" };
  try {
    state.settings = await api.SaveSettings(next);
    applyAppearance(state.settings);
    chips.render();
  } catch (err) {
    toast("err", "Couldn't do that", errorText(err));
  }
}

// ---------------------------------------------------------------------------------------------
// Completion chime: two sine tones, no sound file.

let audio = null;
function chime() {
  if (!state.settings?.playSound) return;
  try {
    audio = audio || new AudioContext();
    const t0 = audio.currentTime;
    for (const [freq, delay] of [[880, 0], [1318.5, 0.11]]) {
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      const t = t0 + delay;
      osc.type = "sine";
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0.0001, t);
      gain.gain.exponentialRampToValueAtTime(0.18, t + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.5);
      osc.connect(gain).connect(audio.destination);
      osc.start(t);
      osc.stop(t + 0.55);
    }
  } catch { /* no audio: stay silent */ }
}

// ---------------------------------------------------------------------------------------------
// Backend synchronisation

// Jobs whose events arrived while a listing was on its way, one set per listing: the listing was
// made before those events, so it must neither undo them nor drop a job they added.
const listingsInFlight = new Set();

export async function refreshAll() {
  let jobs;
  const newer = new Set();
  listingsInFlight.add(newer);
  try {
    jobs = await api.ListJobs();
  } catch (err) {
    console.error("corvel: listing the downloads failed:", err);
    setConnection("unreachable");
    return;
  } finally {
    listingsInFlight.delete(newer);
  }
  jobs = Array.isArray(jobs) ? jobs : [];
  state.queueOrder = jobs.map((j) => j.id);
  const returned = new Set(state.queueOrder);
  for (const id of newer) if (!returned.has(id) && state.jobCache.has(id)) state.queueOrder.push(id);
  for (const job of jobs) if (!newer.has(job.id)) patchRow(job);
  for (const id of [...state.jobCache.keys()]) if (!returned.has(id) && !newer.has(id)) removeRow(id);
  applySort();
  refreshToolbar();
  scheduleChrome();
}

function onJobEvent(job) {
  if (!job || !job.id || state.removedIds.has(job.id)) return;
  for (const newer of listingsInFlight) newer.add(job.id);
  const prev = state.jobCache.get(job.id);
  patchRow(job);
  if (!prev || prev.status === job.status) return;
  if (job.status === "done") {
    const r = state.rows.get(job.id);
    if (r) {
      r.el.classList.remove("flash");
      void r.el.offsetWidth; // restart the animation
      r.el.classList.add("flash");
      setTimeout(() => r.el.classList.remove("flash"), 1200);
    }
    let body = `${nameOf(job)} · ${fmtBytes(job.size > 0 ? job.size : job.done)}`;
    if (job.verified === "ok") body += " · checksum verified";
    toast("ok", "Download complete", body, { label: "Open", run: () => act("open", [job.id]) });
    chime();
    gauge.refreshStats?.();
  } else if (job.status === "error") {
    toast("err", "Download failed", job.error || nameOf(job),
      { label: "Retry", run: () => callAndReport(() => api.Resume(job.id)) }, 7000);
  }
}

function waitForBindings() {
  const ok = () => window.corvel && window.corvel.api && typeof window.corvel.api.ListJobs === "function";
  return new Promise((resolve) => {
    const started = Date.now();
    const check = () => {
      if (ok()) resolve(true);
      else if (Date.now() - started >= 15000) resolve(false);
      else setTimeout(check, 50);
    };
    check();
  });
}

// Row ages and retry countdowns tick on their own clocks.
function startTimers() {
  setInterval(() => {
    const now = Date.now();
    for (const [id, job] of state.jobCache) {
      if (job.status !== "queued" || !job.retryAt) continue;
      const r = state.rows.get(id); // only the rows in view are drawn
      if (r) writePill(r, job, now);
      if (id === state.focusId) drawer.render();
    }
  }, 1000);
  setInterval(() => {
    for (const [id, r] of state.rows) {
      const job = state.jobCache.get(id);
      setText(r.added, fmtAgo(job.addedAt));
      if (job.status === "queued") writePill(r, job);
    }
    chips.render();
  }, 30000);
}

// A browser capture or a grab can be what started the program, so its event may come while the
// start-up below still waits for the program: these are taken from the first moment and shown
// once the page is ready, instead of being lost.
const heldUntilReady = [];
function showWhenReady(name, show) {
  window.corvel.on(name, (payload) => (state.ready ? show(payload) : heldUntilReady.push(() => show(payload))));
}

async function start() {
  showWhenReady("capture:confirm", (c) => openAdd(c?.url || "", c?.filename || "", c?.id || ""));
  showWhenReady("grab:open", (result) => openGrabber(result || {}));
  drawer.restore();
  refreshToolbar();
  setView("all");

  if (!(await waitForBindings())) {
    console.error("corvel: the program's bindings never became available");
    setConnection("unreachable");
    return;
  }
  try {
    state.settings = await api.GetSettings();
    applyAppearance(state.settings);
    chips.render();
  } catch (err) {
    console.error("corvel: reading the settings failed:", err);
  }
  api.GetAppInfo().then((info) => setText($("version"), `v${info.version}`))
    .catch((err) => console.error("corvel: GetAppInfo failed:", err));
  state.ready = true;

  const on = window.corvel.on;
  dialogs.start();
  for (const name of ["job:update", "job:done", "job:error"]) on(name, onJobEvent);
  on("settings:changed", (s) => { state.settings = s; applyAppearance(s); chips.render(); });

  setConnection("ready");
  for (const show of heldUntilReady.splice(0)) show();
  await refreshAll();
  gauge.refreshStats?.();
  startTimers();
}

// ---------------------------------------------------------------------------------------------
// Wiring

function wire() {
  buildHead();
  buildNav();
  watchMainWidth();
  watchList();

  list.addEventListener("mousedown", onListMouseDown);
  list.addEventListener("dblclick", onListDoubleClick);
  document.addEventListener("contextmenu", onContextMenu);
  document.addEventListener("mousedown", onDocumentMouseDown);
  document.addEventListener("keydown", onKeyDown);
  document.addEventListener("keydown", onDialogEnter);
  document.addEventListener("paste", onPaste);
  wireAddDialog();
  wireDrop();
  wireDialogs();
  addEventListener("blur", closeMenus);
  addEventListener("resize", closeMenus);

  $("search").addEventListener("input", () => setQuery($("search").value));
  for (const button of $("toolbar").querySelectorAll("[data-act]")) {
    button.addEventListener("click", () => act(button.dataset.act));
  }
  $("resume-all").addEventListener("click", () => callAndReport(() => api.ResumeAll()));
  $("pause-all").addEventListener("click", () => callAndReport(() => api.PauseAll()));
  $("clear-completed").addEventListener("click", () => callAndReport(async () => { await api.ClearCompleted(); await refreshAll(); }));
  $("more-button").addEventListener("click", () => dialogs.more());
  $("new-download").addEventListener("click", () => dialogs.add());
  $("empty-new").addEventListener("click", () => dialogs.add());
  $("settings-button").addEventListener("click", () => dialogs.settings());
  $("theme-toggle").addEventListener("click", toggleTheme);
  $("drawer-toggle").addEventListener("click", () => drawer.toggle());
  $("win-min").addEventListener("click", () => window.corvel?.minimise().catch(() => {}));
  $("win-max").addEventListener("click", () => window.corvel?.toggleMaximise().catch(() => {}));
  $("win-close").addEventListener("click", () => callAndReport(() => api.HideWindow()));
}

wire();
start();
