// The page: title bar, sidebar views, the live job list, selection, keyboard, toasts and the look.
// The queue is reached only through corvel.api (the program's bound methods) and its events; the
// page keeps view state only. Rows are created once per job and then patched cell by cell.
//
// This module starts the page: it wires the parts (each in a module of its own), waits for the
// program, subscribes to its events and keeps the list in step with it.

import { $, setText, setHidden } from "./dom.js";
import { api, state, setConnection, connection } from "./state.js";
import { fmtBytes, fmtAgo, nameOf, failureOf } from "./jobs.js";
import { toast, callAndReport } from "./toasts.js";
import { list, buildHead, buildNav, watchList, writePill, patchRow, removeRow, setView, applySort, setQuery, scheduleChrome, watchMainWidth, watchTorrents } from "./list.js";
import { refreshToolbar, onListMouseDown, onListDoubleClick, act, onKeyDown } from "./selection.js";
import { closeMenus, onContextMenu, onDocumentMouseDown } from "./menus.js";
import { onDialogEnter, openAdd, wireAddDialog, onPaste, wireDrop, openGrabber, wireDialogs, dialogs, askQuit } from "./dialogs.js";
import { applyAppearance, toggleTheme } from "./settings.js";
import { drawer, gauge, chips } from "./drawer.js";

// What the page's modules offer to scripts that load the page (tests among them).
export { fmtBytes, fmtSpeed, fmtDuration, fmtETA, fmtAgo, fmtDate, extOf, categoryOf, nameOf, hostOf, bucketOf, schedulerHolds } from "./jobs.js";
export { patchRow, removeRow, applySort } from "./list.js";
export { toast } from "./toasts.js";
export { LINK_CAP, expandPatterns, extractLinks } from "./links.js";
export { confirmBox, openAdd, openGrabber, openChangeAddress, dialogs } from "./dialogs.js";
export { whenDone } from "./menus.js";
export { limitFromField, openSettings, applyAppearance } from "./settings.js";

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
    if (!connection.down) setConnection("unreachable"); // a lost connection says so already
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
  // A job the user removed says nothing more, even while the removal can still be undone.
  if (!prev || prev.status === job.status || state.undoable.has(job.id)) return;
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
    // Named by its file; a failure of a known kind by its name, any other by its whole text.
    const failure = failureOf(job);
    toast("err", "Download failed", `${nameOf(job)} · ${failure.known ? failure.label : failure.text || failure.label}`,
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
  api.GetAppInfo().then((info) => {
    setText($("version"), `v${info.version}`);
    // A headless service is not the tab's to quit: it has no close button there.
    if (info.headless) setHidden($("win-close"), true);
    windowButtons();
  }).catch((err) => console.error("corvel: GetAppInfo failed:", err));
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
  watchTorrents();
  connection.watch(catchUp);
}

// Back in touch after a lost connection: the list, the settings and the armed action as the
// program has them now.
async function catchUp() {
  await refreshAll();
  try {
    state.settings = await api.GetSettings();
    applyAppearance(state.settings);
  } catch (err) {
    console.error("corvel: reading the settings failed:", err);
  }
  dialogs.refreshWhenDone();
  chips.render();
}

// In a browser tab there is no window to minimise and "maximise" is the tab's full screen.
function windowButtons() {
  const browser = window.corvel?.inBrowser;
  setHidden($("win-min"), !!browser);
  if (browser) {
    $("win-max").title = "Full screen";
    $("win-max").setAttribute("aria-label", "Full screen");
  }
  const any = [...document.querySelectorAll(".win-btn")].some((b) => !b.hidden);
  setHidden(document.querySelector(".title-tools .tb-sep"), !any);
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
  windowButtons();
  $("win-close").addEventListener("click", () => (window.corvel?.inBrowser ? askQuit() : callAndReport(() => api.HideWindow())));
}

wire();
start();
