// Menus: the floating menu itself (placed inside the window, walked with the arrow keys), the row
// context menu, the more menu and the when-done menu with the armed action it mirrors.

import { $, el, icon, isField } from "./dom.js";
import { api, state, saveText, linkListText } from "./state.js";
import { toast, errorText, callAndReport, showFolderPath } from "./toasts.js";
import { enabledActions, act } from "./selection.js";
import { importLinks, openGrabber } from "./dialogs.js";
import { openSettings } from "./settings.js";
import { chips } from "./drawer.js";

// ---------------------------------------------------------------------------------------------
// Menus

export function closeMenus() {
  for (const m of $("menus").children) m.remove();
}

// items: [{ label, hint, act, enabled, danger }] or "sep"
export function openMenu(items, x, y, anchorEl) {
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

export function openContextMenu(x, y, fromKeyboard) {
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

export function onContextMenu(e) {
  if (isField(e.target)) return; // text fields keep their own menu
  e.preventDefault();
  const rowEl = e.target instanceof Element && e.target.closest("#list .row");
  if (rowEl) openContextMenu(e.clientX, e.clientY, false);
}

// Presses on these toggle their own menus rather than closing them first.
const MENU_TOGGLES = "#more-button, #chips [data-menu]";
export function onDocumentMouseDown(e) {
  if (!$("menus").children.length) return;
  if (e.target.closest(".menu") || e.target.closest(MENU_TOGGLES)) return;
  closeMenus();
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
    let path;
    if (window.corvel.inBrowser) { // every job, in queue order, as the program writes them
      path = "corvel-links.txt";
      saveText(path, linkListText(state.queueOrder.map((id) => state.jobCache.get(id)).filter(Boolean)));
    } else {
      path = await api.ExportList([]);
    }
    if (path) toast("ok", "Links exported", path);
  } catch (err) {
    toast("err", "Export failed", errorText(err));
  }
}

export function openMoreMenu() {
  const button = $("more-button");
  toggleMenu("more", () => {
    const item = (label, icn, run, hint) => ({ label, icon: icn, hint, enabled: true, run });
    const menu = openMenu([
      item("Grab links from a web page…", "i-link", () => openGrabber(), "Ctrl G"),
      item("Import links from file…", "i-document", importLinks),
      item("Export all links…", "i-export", exportAllLinks),
      "sep",
      item("Open downloads folder", "i-folder", () => (window.corvel.inBrowser
        ? showFolderPath(state.settings?.downloadDir || "")
        : callAndReport(() => api.OpenDownloadsFolder()))),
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
export function openWhenDoneMenu(chipEl) {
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
