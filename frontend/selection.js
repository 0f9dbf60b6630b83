// Selection and keys: which rows are selected and focused, the selection toolbar, mouse selection in
// the list, the actions on selected jobs (`act`), and the page's keyboard shortcuts.

import { $, setText, isField, dialogOpen } from "./dom.js";
import { api, state, downloadFinished, saveText, linkListText } from "./state.js";
import { nameOf, canPause, canResume, canChangeAddress, plural } from "./jobs.js";
import { toast, errorText, showFolderPath } from "./toasts.js";
import { list, vlist, shownIds, rowHeight, revealIndex, removeRow, lastSelected, visibleIds, setQuery, applyFilter } from "./list.js";
import { closeMenus, openContextMenu } from "./menus.js";
import { confirmBox, dialogs } from "./dialogs.js";
import { drawer } from "./drawer.js";
import { refreshAll } from "./app.js";

// ---------------------------------------------------------------------------------------------
// Selection and the toolbar

export function markRow(id, r) {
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
export function enabledActions(ids = [...state.selection]) {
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

export function refreshToolbar() {
  const n = state.selection.size;
  setText($("sel-count"), n ? `${n} selected` : "Nothing selected");
  const enabled = enabledActions();
  for (const button of $("toolbar").querySelectorAll("[data-act]")) {
    const off = !enabled[button.dataset.act];
    if (button.disabled !== off) button.disabled = off;
  }
}

export function onListMouseDown(e) {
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

export function onListDoubleClick(e) {
  const rowEl = e.target.closest(".row");
  if (!rowEl) return;
  const job = state.jobCache.get(rowEl.dataset.id);
  if (job) act(job.status === "done" ? "open" : "folder", [job.id]);
}

// ---------------------------------------------------------------------------------------------
// Actions


export async function act(action, ids = [...state.selection]) {
  const jobs = selectedJobs(ids);
  if (!jobs.length) return;
  const first = jobs[0];
  try {
    switch (action) {
      case "pause": await Promise.all(jobs.filter(canPause).map((j) => api.Pause(j.id))); break;
      case "resume": await Promise.all(jobs.filter(canResume).map((j) => api.Resume(j.id))); break;
      case "toggle": return act(jobs.some(canPause) ? "pause" : "resume", ids);
      case "restart": await Promise.all(jobs.map((j) => api.Restart(j.id))); break;
      case "open": await (window.corvel.inBrowser ? downloadFinished(first) : api.OpenFile(first.id)); break;
      case "folder":
        if (window.corvel.inBrowser) showFolderPath(first.dir);
        else await api.OpenFolder(first.id);
        break;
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
      case "remove": removeWithUndo(jobs); break;
      case "address": dialogs.changeAddress(first); break;
      case "export": {
        const path = window.corvel.inBrowser
          ? (saveText("corvel-links.txt", linkListText(jobs)), "corvel-links.txt")
          : await api.ExportList(jobs.map((j) => j.id));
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
    // An action on one download names its file.
    toast("err", "Couldn't do that", jobs.length === 1 ? `${nameOf(first)} · ${errorText(err)}` : errorText(err));
  }
}


// Removal from the list can be undone for a while: the program cannot add a job back with its
// state, so the rows leave the page at once and the program is told only once the toast that
// offers "Undo" has had its time. A page that goes away meanwhile tells it at once.
export const UNDO_MS = 5000;
const removals = new Map(); // id → timer of its removal

function removeWithUndo(jobs) {
  const ids = jobs.map((j) => j.id);
  for (const id of ids) hideForUndo(id);
  applyFilter();
  refreshToolbar();
  drawer.render();
  const timer = setTimeout(() => finishRemoval(ids), UNDO_MS);
  for (const id of ids) removals.set(id, timer);
  const title = ids.length === 1 ? "Removed from the list" : `${ids.length} removed from the list`;
  toast("ok", title, ids.length === 1 ? `${nameOf(jobs[0])} · the file is kept` : "The files are kept", {
    label: "Undo",
    run: () => {
      clearTimeout(timer);
      for (const id of ids) if (removals.get(id) === timer) { removals.delete(id); state.undoable.delete(id); }
      applyFilter();
    },
  }, UNDO_MS);
}

function hideForUndo(id) {
  state.undoable.add(id);
  state.selection.delete(id);
  if (state.anchor === id) state.anchor = null;
  if (state.focusId === id) state.focusId = lastSelected();
}

async function finishRemoval(ids) {
  for (const id of ids) {
    removals.delete(id);
    if (!state.undoable.delete(id)) continue;
    try {
      await api.Remove(id);
      removeRow(id);
    } catch (err) {
      applyFilter();
      toast("err", "Couldn't do that", errorText(err));
    }
  }
}

addEventListener("pagehide", () => {
  for (const id of removals.keys()) if (state.undoable.has(id)) api.Remove(id).catch(() => {});
});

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

export function onKeyDown(e) {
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
    case "Escape":
      // The first Escape closes an open menu and keeps the selection it acted on.
      if ($("menus").children.length) closeMenus();
      else clearSelection();
      break;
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
