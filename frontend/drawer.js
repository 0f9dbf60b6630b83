// The details drawer (the focused job in depth: ring, segment map, connections, details, integrity),
// the throughput gauge and chart in the sidebar, and the status bar's scheduler, limit and when-done
// chips with the speed-limit menu.

import { $, el, icon, setIcon, setText, setClass, setAttr, setHidden } from "./dom.js";
import { api, state } from "./state.js";
import { STATUS_LABEL, isTorrentJob, isSeeding, fmtBytes, fmtSpeed, fmtDuration, fmtETA, fmtDate, categoryOf, nameOf, hostOf, canPause, canResume, canChangeAddress, retryPending, schedulerHolds, plural, failureOf, readConnections, readLimit, readHeaders, readMirrors, limitFields, maskedHeaderLines, unmaskHeaders } from "./jobs.js";
import { toast, errorText, callAndReport } from "./toasts.js";
import { act } from "./selection.js";
import { closeMenus, openMenu, whenDone } from "./menus.js";
import { dialogs } from "./dialogs.js";
import { patchRow } from "./list.js";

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
  if (isSeeding(job)) return "Seeding";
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
  if (isTorrentJob(job)) return "Supported — pieces are checked";
  if (job.status === "queued" || job.status === "probing") return "Checking…";
  if (job.resumable) return "Supported — pause is lossless";
  if (job.size > 0 || job.done > 0) return "Not supported by this server";
  return "—";
}

function transferType(job) {
  if (job.kind === "hls") return "Video stream (HLS)";
  if (job.kind === "ftp") return "FTP";
  if (isTorrentJob(job)) return /^magnet:/i.test(job.url || "") ? "BitTorrent (magnet link)" : "BitTorrent";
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

// One bar per connection: how much of its range is on disk, with the range's numbers on hover.
// A span's range starts where the program says ("start"), else just after the range before it:
// ranges never overlap, so ordered by their ends each begins after the previous one (a finished
// connection's range counts into the next). The list is rebuilt only when what it shows differs;
// widths go through the style object, which the page's content policy allows where style
// attributes in markup are refused.
export function connectionRanges(spans) {
  const ordered = spans.map((s, i) => ({ ...s, i })).sort((a, b) => a.end - b.end);
  let next = 0;
  for (const s of ordered) {
    s.start = Number.isFinite(s.start) ? s.start : Math.min(next, s.cur);
    next = s.end + 1;
  }
  return ordered.sort((a, b) => a.i - b.i).map(({ start, cur, end }) => {
    const length = Math.max(1, end - start + 1);
    const done = Math.max(0, Math.min(length, cur - start));
    return { start, end, done, left: length - done, fraction: done / length };
  });
}

function drawConnections(box, spans) {
  const rows = connectionRanges(spans).map((r) => {
    const pct = Math.floor(r.fraction * 100);
    const title = `Bytes ${r.start.toLocaleString()}–${r.end.toLocaleString()}: ${fmtBytes(r.done)} of ${fmtBytes(r.done + r.left)} on disk, ${fmtBytes(r.left)} to go`;
    return [`${(r.fraction * 100).toFixed(1)}%`, `${pct}%`, title];
  });
  const key = JSON.stringify(rows);
  if (box.dataset.shown === key) return;
  box.dataset.shown = key;
  box.replaceChildren(...rows.map(([width, pct, title], i) => {
    const row = el("div", "conn-row");
    row.title = title;
    const bar = el("span", "conn-bar");
    const fill = el("i");
    fill.style.width = width;
    bar.append(fill);
    row.append(el("span", "conn-id", `#${i + 1}`), bar, el("span", "conn-left", pct));
    return row;
  }));
}

// The legend names the colours the map is drawn in: on disk in the success colour once done, in
// the faint colour while stopped, else in the accent; position marks only while downloading.
function drawLegend(legend, job) {
  const tone = job.status === "done" ? "done" : job.status === "paused" || job.status === "error" ? "idle" : "live";
  setAttr(legend, "data-tone", tone);
  setHidden(legend.querySelector(".lg-rest"), job.status === "done");
  setHidden(legend.querySelector(".lg-live"), job.status !== "downloading");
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

// ---------------------------------------------------------------------------------------------
// The focused download's own options: shown as rows, changed in a small form. The limit and the
// connection count change at any time (the limit at once, the count at the next take-over);
// headers and mirrors only while no run is under way, since a run reads them once at its start.

const RUNNING = new Set(["downloading", "probing", "verifying"]);

function settingsCount() { return state.settings?.segments > 0 ? state.settings.segments : 8; }

function drawOwnOptions(job) {
  setText($("dj-own-conns"), job.connections > 0 ? String(job.connections) : `${settingsCount()}, from the settings`);
  setText($("dj-own-limit"), job.speedLimit > 0 ? `${fmtBytes(job.speedLimit)}/s` : "None");
  drawLines($("dj-own-mirrors"), Array.isArray(job.mirrors) ? job.mirrors : []);
  drawLines($("dj-own-headers"), maskedHeaderLines(job.headers));
  const form = options.form();
  // A finished download has nothing left to change; a form left open for it closes.
  if (!form.hidden && (options.id !== job.id || job.status === "done")) options.close();
  setHidden($("dj-options-edit"), job.status === "done" || !form.hidden);
  setHidden($("dj-options-shown"), !form.hidden);
  if (!form.hidden) {
    const running = RUNNING.has(job.status);
    for (const id of ["dj-opt-headers", "dj-opt-mirrors"]) if ($(id).disabled !== running) $(id).disabled = running;
    setHidden($("dj-opt-note"), !running);
  }
}

// One line per mirror or header, each its own block so a long one wraps inside its line; replaced
// only when what it shows differs.
function drawLines(box, lines) {
  const key = JSON.stringify(lines);
  if (box.dataset.shown === key) return;
  box.dataset.shown = key;
  box.replaceChildren(...(lines.length ? lines.map((l) => el("span", "dj-line", l)) : [document.createTextNode("None")]));
}

const options = {
  id: null, // the job the open form edits
  shown: {}, // what the form showed when it opened, field by field
  busy: false,
  form: () => $("dj-options-form"),
  error(text) {
    setText($("dj-opt-error"), text);
    setHidden($("dj-opt-error"), !text);
  },
  open(job) {
    options.id = job.id;
    const { text, factor } = limitFields(job.speedLimit);
    $("dj-opt-conns").value = job.connections > 0 ? String(job.connections) : "";
    $("dj-opt-conns").placeholder = `Settings (${settingsCount()})`;
    $("dj-opt-limit").value = text;
    $("dj-opt-unit").value = String(factor);
    $("dj-opt-headers").value = maskedHeaderLines(job.headers).join("\n");
    $("dj-opt-mirrors").value = (job.mirrors || []).join("\n");
    options.shown = {
      conns: $("dj-opt-conns").value, limit: `${$("dj-opt-limit").value} ${$("dj-opt-unit").value}`,
      headers: $("dj-opt-headers").value, mirrors: $("dj-opt-mirrors").value,
    };
    options.error("");
    setHidden(options.form(), false);
    drawer.render();
    $("dj-opt-limit").focus();
  },
  close() {
    options.id = null;
    options.error("");
    setHidden(options.form(), true);
    setHidden($("dj-options-shown"), false);
    const job = drawer.focused();
    if (job) setHidden($("dj-options-edit"), job.status === "done");
  },
  // Only the fields the user changed are sent, so a running download's limit can change while its
  // headers stay as they are, and a limit shown rounded is not rewritten by an untouched field.
  change(job) {
    const edited = {
      "dj-opt-conns": $("dj-opt-conns").value !== options.shown.conns,
      "dj-opt-limit": `${$("dj-opt-limit").value} ${$("dj-opt-unit").value}` !== options.shown.limit,
      "dj-opt-headers": $("dj-opt-headers").value !== options.shown.headers,
      "dj-opt-mirrors": $("dj-opt-mirrors").value !== options.shown.mirrors,
    };
    const fields = [
      ["dj-opt-conns", "connections", () => readConnections($("dj-opt-conns").value)],
      ["dj-opt-limit", "speedLimit", () => readLimit($("dj-opt-limit").value, Number($("dj-opt-unit").value))],
      ["dj-opt-headers", "headers", () => { const r = readHeaders($("dj-opt-headers").value); return r.error ? r : { value: unmaskHeaders(r.value, job.headers) }; }],
      ["dj-opt-mirrors", "mirrors", () => readMirrors($("dj-opt-mirrors").value)],
    ];
    const change = {};
    for (const [id, key, read] of fields) {
      // Headers and mirrors are left alone while a run is under way (their fields are disabled).
      if (!edited[id] || (RUNNING.has(job.status) && (key === "headers" || key === "mirrors"))) continue;
      const r = read();
      if (r.error) return { error: r.error, field: id };
      change[key] = r.value;
    }
    return { value: change };
  },
  async apply() {
    const job = drawer.focused();
    if (!job || options.busy || job.id !== options.id) return;
    const r = options.change(job);
    if (r.error) {
      options.error(r.error);
      $(r.field).focus();
      return;
    }
    if (!Object.keys(r.value).length) return options.close();
    options.busy = true;
    $("dj-opt-apply").disabled = true;
    options.error("");
    try {
      const updated = await api.ChangeOptions(job.id, r.value);
      if (updated?.id) patchRow(updated);
      options.close();
      drawer.render();
      toast("ok", "Options changed", nameOf(job));
    } catch (err) {
      options.error(errorText(err));
    } finally {
      options.busy = false;
      $("dj-opt-apply").disabled = false;
    }
  },
  wire() {
    $("dj-options-edit").addEventListener("click", () => { const job = drawer.focused(); if (job) options.open(job); });
    $("dj-opt-cancel").addEventListener("click", () => options.close());
    options.form().addEventListener("submit", (e) => { e.preventDefault(); options.apply(); });
    // Escape in the form closes it, not the selection.
    options.form().addEventListener("keydown", (e) => {
      if (e.key === "Escape") { e.stopPropagation(); e.preventDefault(); options.close(); }
    });
  },
};
options.wire();

async function copyText(text) {
  try { await navigator.clipboard.writeText(text); } catch { await window.corvel.setClipboard(text); }
}


// ---------------------------------------------------------------------------------------------
// A torrent's part of the drawer: its pieces in place of the segment map, its files (the choice
// changeable while the torrent is in the session), peers, trackers, uploaded bytes and ratio.
// The details come from the program: while it runs or seeds at most every 2 s, else once per job
// and state.

const DETAILS_PERIOD = 2000;
const torrentPart = { id: null, key: "", at: 0, busy: false, details: null };

function refreshTorrent(job) {
  const key = `${job.id} ${job.status}`;
  const live = job.status === "downloading" || isSeeding(job);
  if (torrentPart.busy) return;
  if (torrentPart.key === key && !(live && Date.now() - torrentPart.at > DETAILS_PERIOD)) return;
  if (torrentPart.id !== job.id) torrentPart.details = null;
  torrentPart.id = job.id;
  torrentPart.key = key;
  torrentPart.at = Date.now();
  torrentPart.busy = true;
  api.TorrentDetails(job.id).then((details) => {
    if (torrentPart.id === job.id) torrentPart.details = details;
  }, (err) => {
    if (torrentPart.id === job.id) torrentPart.details = { error: errorText(err) };
  }).finally(() => {
    torrentPart.busy = false;
    if (drawer.focused()?.id === job.id) drawTorrent(job);
  });
}

// Pieces from the bitfield (hex, the first piece in the highest bit): each pixel column shows
// how much of its pieces we have.
function drawPieces(canvas, details, job) {
  const dpr = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * dpr));
  const height = Math.round(34 * dpr);
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  const ctx = canvas.getContext("2d");
  const styles = getComputedStyle(document.documentElement);
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = cssVar(styles, "--track");
  ctx.fillRect(0, 0, width, height);
  const pieces = details?.pieces || 0;
  if (job.status === "done" && !details?.bitfield) {
    ctx.fillStyle = cssVar(styles, "--ok");
    ctx.fillRect(0, 0, width, height);
    return;
  }
  if (!pieces || !details.bitfield) return;
  const have = (i) => (parseInt(details.bitfield[i >> 2], 16) >> (3 - (i & 3))) & 1;
  ctx.fillStyle = cssVar(styles, job.status === "done" ? "--ok" : "--accent");
  const columns = Math.min(width, pieces);
  for (let c = 0; c < columns; c++) {
    const from = Math.floor((c * pieces) / columns);
    const to = Math.max(from + 1, Math.floor(((c + 1) * pieces) / columns));
    let n = 0;
    for (let i = from; i < to; i++) n += have(i);
    if (!n) continue;
    ctx.globalAlpha = n / (to - from);
    const x0 = Math.floor((c * width) / columns);
    ctx.fillRect(x0, 0, Math.max(1, Math.floor(((c + 1) * width) / columns) - x0), height);
  }
  ctx.globalAlpha = 1;
}

function fileRow(f, enabled) {
  const row = el("label", "tfile");
  const check = el("input");
  check.type = "checkbox";
  check.checked = f.selected;
  check.disabled = !enabled;
  check.dataset.index = String(f.index);
  const progress = f.size > 0 && f.done > 0 ? ` · ${Math.floor((f.done / f.size) * 100)}%` : "";
  row.append(check, el("span", "tfile-path", f.path), el("span", "tfile-size", fmtBytes(f.size) + progress));
  row.title = f.path;
  return row;
}

function peerRow(p) {
  const row = el("div", "dj-peer");
  const addr = p.ip.includes(":") ? `[${p.ip}]:${p.port}` : `${p.ip}:${p.port}`;
  row.append(el("span", "dj-peer-addr selectable", addr),
    el("span", "dj-peer-progress", p.seed ? "seed" : `${Math.floor(p.progress * 100)}%`),
    el("span", "dj-peer-client", p.client || "unknown client"),
    el("span", "dj-peer-speeds", `↓ ${fmtSpeed(p.downSpeed)} · ↑ ${fmtSpeed(p.upSpeed)}`));
  return row;
}

// Lists are rebuilt only when what they show differs.
function replaceIfChanged(box, rows, key) {
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  box.replaceChildren(...rows());
}

function drawTorrent(job) {
  refreshTorrent(job);
  const d = torrentPart.id === job.id ? torrentPart.details : null;
  const live = !!d?.live;
  drawPieces($("dj-pieces"), d, job);
  setText($("dj-pieces-note"), d?.pieces ? `${d.pieces} ${plural(d.pieces, "piece", "pieces")} of ${fmtBytes(d.pieceLength)}` : "");
  setText($("dj-hash"), d?.infoHash || "—");
  const uploaded = live ? d.uploaded : job.torrent?.uploaded;
  setText($("dj-uploaded"), uploaded >= 0 ? fmtBytes(uploaded) : "—");
  const downloaded = job.status === "done" && job.size > 0 ? job.size : job.done;
  setText($("dj-ratio"), uploaded >= 0 && downloaded > 0 ? (uploaded / downloaded).toFixed(2) : "—");
  setHidden($("dj-seed-row"), !isSeeding(job));
  // Before its first run the size is the chosen files' sum, as the run will count it.
  if (!(job.size > 0) && d?.files?.length) setText($("dj-size"), fmtBytes(d.files.filter((f) => f.selected).reduce((n, f) => n + f.size, 0)));

  const files = d?.files || [];
  const msg = d?.error ? d.error
    : d && !d.hasMetadata && !live ? "The files are known once it starts."
      : files.length && job.status === "done" && !live ? "The download is finished: its files no longer change." : "";
  setText($("dj-files-msg"), msg);
  setHidden($("dj-files-msg"), !msg);
  const chosen = files.filter((f) => f.selected);
  setText($("dj-files-note"), files.length ? `${chosen.length} of ${files.length} · ${fmtBytes(chosen.reduce((n, f) => n + f.size, 0))}` : "");
  // A paused or queued torrent keeps the choice for its next run; a finished one downloads no more.
  const changeable = live || job.status !== "done";
  replaceIfChanged($("dj-files"), () => files.map((f) => fileRow(f, changeable)),
    JSON.stringify([job.id, changeable, files.map((f) => [f.index, f.path, f.size, f.selected, f.size > 0 ? Math.floor((f.done / f.size) * 100) : 0])]));

  const peers = live ? d.peerList || [] : [];
  setText($("dj-peers-note"), live ? `${peers.length} connected` : "");
  replaceIfChanged($("dj-peers"), () => (peers.length ? peers.map(peerRow)
    : [el("span", "dj-empty", live ? "No peers connected yet" : "None while the download is not running")]), JSON.stringify([job.id, live, peers]));
  // While it is in the session each tracker shows how its announces went.
  const trackers = live && d.trackerStates ? d.trackerStates : (d?.trackers || []).map((url) => ({ url }));
  setText($("dj-trackers-note"), trackers.length ? String(trackers.length) : "");
  const stateKey = trackers.map((t) => [t.url, trackerState(t)]);
  replaceIfChanged($("dj-trackers"), () => (trackers.length ? trackers.map(trackerRow)
    : [el("li", "dj-empty", "None (peers from other sources only)")]), JSON.stringify([job.id, stateKey]));
}

const TRACKER_LABEL = { "working": "Working", "not contacted yet": "Not contacted yet", "updating": "Updating…", "error": "Error" };

// What a tracker's line says: its state, the error's message, when it is asked next.
function trackerState(t) {
  if (!t.state) return "";
  const parts = [TRACKER_LABEL[t.state] || t.state];
  if (t.state === "error" && t.message) parts[0] += `: ${t.message}`;
  const wait = (t.nextAnnounce - Date.now()) / 1000;
  if (t.nextAnnounce > 0 && t.state !== "updating") parts.push(wait >= 1 ? `next announce in ${fmtDuration(wait)}` : "announcing now");
  return parts.join(" · ");
}

function trackerRow(t) {
  const row = el("li", "dj-tracker");
  row.append(el("span", "dj-tracker-url selectable", t.url));
  const state = trackerState(t);
  if (state) row.append(el("span", `dj-tracker-state is-${(t.state || "").replace(/ /g, "-")}`, state));
  return row;
}

async function changeFiles(e) {
  const job = drawer.focused();
  if (!job || !(e.target instanceof HTMLInputElement)) return;
  const skip = [...$("dj-files").querySelectorAll("input")].filter((c) => !c.checked).map((c) => Number(c.dataset.index)).sort((a, b) => a - b);
  if (skip.length === $("dj-files").querySelectorAll("input").length) {
    e.target.checked = true;
    return void toast("err", "Keep at least one file", "A torrent downloads at least one of its files.");
  }
  try {
    await api.SetTorrentFiles(job.id, skip);
  } catch (err) {
    toast("err", "Couldn't change the files", errorText(err));
  }
  torrentPart.key = ""; // asked again at once
  refreshTorrent(job);
}

export const drawer = {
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
    setText($("dj-speed"), running ? fmtSpeed(job.speed) : isSeeding(job) ? `↑ ${fmtSpeed(job.torrent.upSpeed)}` : "—");
    setText($("dj-remaining"), running ? fmtETA(job) : done ? "Done" : "—");
    setText($("dj-downloaded"), fmtBytes(done && known ? job.size : job.done > 0 ? job.done : 0));
    setText($("dj-size"), known ? fmtBytes(job.size) : "Unknown");

    const torrent = isTorrentJob(job);
    setHidden($("dj-segments"), torrent);
    setHidden($("dj-torrent"), !torrent);
    if (torrent) drawTorrent(job);

    setText($("dj-seg-note"), segmentNote(job));
    const stream = job.kind === "hls";
    const spans = Array.isArray(job.segs) ? job.segs : [];
    setHidden($("dj-segmap"), stream);
    setHidden($("dj-legend"), stream);
    if (!stream && !torrent) { drawSegmap($("dj-segmap"), job); drawLegend($("dj-legend"), job); }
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
    // A failed job says what to do about it, with the one button that does it.
    const failed = job.status === "error";
    setHidden($("dj-advice-row"), !failed);
    if (failed) {
      const { advice, act: what, button } = failureOf(job);
      setText($("dj-advice"), advice);
      setText($("dj-advice-act"), button);
      $("dj-advice-act").dataset.act = what;
    }

    // Connections, mirrors and headers are a server's: a torrent has none of them.
    setHidden($("dj-options"), torrent);
    if (!torrent) drawOwnOptions(job);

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
    $("dj-advice-act").addEventListener("click", withJob((job) => act($("dj-advice-act").dataset.act, [job.id])));
    $("dj-path").addEventListener("click", withJob((job) => act("folder", [job.id])));
    $("dj-restart").addEventListener("click", withJob((job) => act("restart", [job.id])));
    $("dj-edit").addEventListener("click", withJob((job) => { if (canChangeAddress(job)) dialogs.changeAddress(job); }));
    $("dj-copy-url").addEventListener("click", withJob((job) => act("copy", [job.id])));
    $("dj-compute").addEventListener("click", () => drawer.computeHash());
    $("dj-files").addEventListener("change", changeFiles);
    $("dj-stop-seeding").addEventListener("click", withJob((job) => callAndReport(async () => {
      await api.StopSeeding(job.id);
      patchRow({ ...job, torrent: null });
      toast("ok", "Seeding stopped", nameOf(job));
    })));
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

export const gauge = {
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

export const chips = {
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
