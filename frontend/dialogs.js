// Dialogs: the confirmation box, the dialog-wide Enter rule, the add dialog and every way links reach
// it (paste, drop, import, captures, copied links), the link grabber, the change-address dialog, the
// when-done countdown, the update notices and the page's own path picker.

import { $, el, icon, setText, setHidden, isField, dialogOpen } from "./dom.js";
import { api, state, connection, pickTextFile } from "./state.js";
import { hostOf, nameOf, magnetName, canChangeAddress, plural, fmtBytes, readConnections, readLimit, readHeaders, readMirrors } from "./jobs.js";
import { extractLinks, isTorrentLink } from "./links.js";
import { toast, errorText, callAndReport } from "./toasts.js";
import { closeMenus, openMoreMenu, whenDone, openWhenDoneMenu } from "./menus.js";
import { openSettings, wireSettingsSheet } from "./settings.js";

// ---------------------------------------------------------------------------------------------
// Confirmation box: yes only when closed through "Delete"; a new question answers an open one "no".

let openQuestion = null;
export function confirmBox(title, text, yesLabel = "Delete") {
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
  const yes = el("button", "btn danger-fill", yesLabel);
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


// The close button of a browser tab: the tab cannot hide the program, and a program that quits
// cannot be started again from the tab, so it asks first and names what would stop.
const RUNNING = new Set(["downloading", "probing", "verifying"]);
export async function askQuit() {
  const running = [...state.jobCache.values()].filter((j) => RUNNING.has(j.status) && !state.undoable.has(j.id)).map(nameOf);
  const shown = running.slice(0, 3).join(", ") + (running.length > 3 ? ` and ${running.length - 3} more` : "");
  const text = (running.length
    ? `${running.length === 1 ? "1 download is" : `${running.length} downloads are`} running: ${shown}. They pause and pick up again when Corvel next starts. `
    : "Nothing is downloading. ")
    + "This tab cannot start Corvel again.";
  if (!(await confirmBox("Quit Corvel?", text, "Quit"))) return;
  try {
    await api.Quit();
    connection.end();
  } catch (err) {
    toast("err", "Couldn't do that", errorText(err));
  }
}
// ---------------------------------------------------------------------------------------------
// Dialog-wide rules

// Enter in a one-line field of a dialog presses its enabled confirming button rather than the
// form's first button (Cancel). Fields marked data-own-enter handle Enter themselves.
export function onDialogEnter(e) {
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
export function showDialog(dialog) {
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

// ---------------------------------------------------------------------------------------------
// A torrent in the add dialog: one torrent link is looked into (in the program, off the page's
// thread) and its files listed with checkboxes; the unchecked ones travel as "torrentSkip".

const preview = { link: "", seq: 0, info: null };

function previewTorrent(links) {
  const link = links.length === 1 && isTorrentLink(links[0]) ? links[0] : "";
  if (link === preview.link) return;
  preview.link = link;
  preview.info = null;
  const seq = ++preview.seq;
  setHidden($("add-torrent"), !link);
  $("add-torrent-files").replaceChildren();
  setHidden($("add-torrent-wait"), true);
  if (!link) return;
  setText($("add-torrent-name"), /^magnet:/i.test(link) ? magnetName(link) : link.split("/").pop());
  setText($("add-torrent-hash"), "");
  setText($("add-torrent-note"), "reading…");
  api.InspectTorrent(link).then((info) => {
    if (seq !== preview.seq) return; // the links changed meanwhile
    preview.info = info;
    showPreview(info);
  }, (err) => {
    if (seq !== preview.seq) return;
    setText($("add-torrent-note"), "");
    setText($("add-torrent-hash"), errorText(err));
  });
}

function showPreview(info) {
  setText($("add-torrent-name"), info.name || info.infoHash);
  setText($("add-torrent-hash"), info.infoHash);
  setHidden($("add-torrent-wait"), info.hasMetadata);
  if (!info.hasMetadata) {
    setText($("add-torrent-note"), "");
    return;
  }
  const box = $("add-torrent-files");
  box.replaceChildren(...info.files.map((f) => {
    const row = el("label", "tfile");
    const check = el("input");
    check.type = "checkbox";
    check.checked = true;
    check.dataset.index = String(f.index);
    check.dataset.size = String(f.size);
    row.append(check, el("span", "tfile-path", f.path), el("span", "tfile-size", fmtBytes(f.size)));
    row.title = f.path;
    return row;
  }));
  noteSelection();
}

function noteSelection() {
  const checks = [...$("add-torrent-files").querySelectorAll("input")];
  const chosen = checks.filter((c) => c.checked);
  const bytes = chosen.reduce((n, c) => n + Number(c.dataset.size), 0);
  setText($("add-torrent-note"), `${chosen.length} of ${checks.length} ${plural(checks.length, "file", "files")} · ${fmtBytes(bytes)}`);
}

// The files left out, or an error when none is left in; [] for anything but a looked-into torrent.
function torrentSkip() {
  if (!preview.link || !preview.info?.hasMetadata) return { value: [] };
  const checks = [...$("add-torrent-files").querySelectorAll("input")];
  if (checks.length && !checks.some((c) => c.checked)) return { error: "Choose at least one file of the torrent to download." };
  return { value: checks.filter((c) => !c.checked).map((c) => Number(c.dataset.index)) };
}

function resetPreview() {
  preview.link = null; // differs from any link, so the next look happens
  previewTorrent([]);
}

function wirePreview() {
  $("add-torrent-files").addEventListener("change", noteSelection);
  $("add-open-torrent").addEventListener("click", async () => {
    try {
      const path = await api.ChooseTorrentFile();
      if (!path) return;
      const links = $("add-links");
      links.value = links.value.trim() ? `${links.value.trimEnd()}\n${path}` : path;
      links.dispatchEvent(new Event("input"));
    } catch (err) {
      toast("err", "Couldn't open the torrent", errorText(err));
    }
  });
}


function setAddError(text) {
  setText($("add-error"), text);
  setHidden($("add-error"), !text);
}

function hideDuplicateWarning() { setHidden($("add-dup"), true); }

// Count, single-link fields and the confirming button's label follow the links as typed.
function recountAdd() {
  const n = addLinks().length;
  setText($("add-count"), n > 1 ? `${n} links` : n === 1 ? "1 link" : "");
  // A torrent names its own files and checks its own pieces: no name, checksum or mirrors.
  const torrent = n === 1 && isTorrentLink(addLinks()[0]);
  setHidden($("add-single"), n > 1 || torrent);
  setHidden($("add-mirrors-field"), n > 1 || torrent);
  previewTorrent(addLinks());
  setText($("add-ok"), n > 1 ? `Download ${n}` : "Download");
  noteAddOptions();
}

// The Options part: each field read with its own rule, the first bad one named (and focused) before
// anything is sent. Mirrors belong to one file, so they count only for a single link.
// Values left empty stay out of the request (the program reads a missing one as none).
function readAddOptions(single) {
  const fields = [
    ["add-conns", "connections", () => readConnections($("add-conns").value)],
    ["add-limit", "speedLimit", () => readLimit($("add-limit").value, Number($("add-limit-unit").value))],
    ["add-headers", "headers", () => readHeaders($("add-headers").value)],
    ["add-mirrors", "mirrors", () => (single ? readMirrors($("add-mirrors").value) : { value: [] })],
  ];
  const out = {};
  for (const [id, key, read] of fields) {
    const r = read();
    if (r.error) return { error: r.error, field: id };
    out[key] = r.value;
  }
  return { value: out };
}

// While folded, the Options line says what is set in it.
function noteAddOptions() {
  const r = readAddOptions(addLinks().length <= 1);
  let note = "";
  if (r.error) note = "needs a fix";
  else {
    const { connections, speedLimit, headers, mirrors } = r.value;
    const parts = [];
    if (connections) parts.push(`${connections} ${plural(connections, "connection", "connections")}`);
    if (speedLimit) parts.push(`${fmtBytes(speedLimit)}/s`);
    const h = Object.keys(headers).length;
    if (h) parts.push(`${h} ${plural(h, "header", "headers")}`);
    if (mirrors.length) parts.push(`${mirrors.length} ${plural(mirrors.length, "mirror", "mirrors")}`);
    note = parts.join(" · ");
  }
  setText($("add-options-note"), note);
}

// The Options part opens and closes only by the user's hand: each opening of the dialog keeps it
// as it was left, for as long as the page is open.
function clearAddOptions() {
  for (const id of ["add-conns", "add-limit", "add-headers", "add-mirrors"]) $(id).value = "";
  $("add-limit-unit").value = "1024";
  const n = state.settings?.segments;
  $("add-conns").placeholder = n > 0 ? `Settings (${n})` : "Settings";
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
  clearAddOptions();
  resetPreview();
  recountAdd();
  showDialog($("add-dialog"));
  links.focus();
  links.setSelectionRange(links.value.length, links.value.length);
  links.scrollTop = links.scrollHeight;
}

// The toast of one new download names its file: the name typed for it, else the link's last path
// part, else (a link to a folder or a site) its host.
function addedName(link, typedName) {
  if (typedName) return typedName;
  const name = nameOf({ url: link });
  return name && name !== link ? name : hostOf({ url: link });
}

function addedToast(result, links, paused, typedName) {
  const added = result?.added || 0;
  const dups = result?.duplicates?.length || 0;
  const title = added === 1 ? "Download added" : `${added} downloads added`;
  let body = "";
  if (dups) body = `${dups} already in the list — skipped`;
  else if (paused) body = "Added paused — resume when ready";
  else if (added === 1) body = addedName(links[0], typedName);
  toast("ok", title, body);
}

async function confirmAdd() {
  if (add.busy) return;
  const links = addLinks();
  if (!links.length) return setAddError("Paste at least one http://, https:// or ftp:// link.");
  const one = links.length === 1;
  const skip = torrentSkip();
  if (skip.error) return setAddError(skip.error);
  const options = readAddOptions(one);
  if (options.error) {
    $("add-options").open = true;
    $(options.field).focus();
    return setAddError(options.error);
  }
  const { connections, speedLimit, headers, mirrors } = options.value;
  const paused = $("add-paused").checked;
  const request = {
    ...(connections ? { connections } : {}),
    ...(speedLimit ? { speedLimit } : {}),
    ...(Object.keys(headers).length ? { headers } : {}),
    ...(mirrors.length ? { mirrors } : {}),
    ...(skip.value.length ? { torrentSkip: skip.value } : {}),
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
    addedToast(result, links, paused, request.filename);
  } catch (err) {
    setAddError(errorText(err));
  } finally {
    add.busy = false;
    $("add-ok").disabled = false;
  }
}

export async function importLinks() {
  try {
    const text = window.corvel.inBrowser ? await pickTextFile() : await api.ImportList();
    if (!text) return;
    // A .torrent (bencoded) would read as the addresses of its trackers: it is opened, not imported.
    if (/^d\d+:/.test(text)) return void toast("err", "That is a torrent file", "Open it with “Open .torrent…” in the New download dialog.");
    const links = extractLinks(text);
    if (!links.length) return void toast("err", "No links in that file");
    openAdd(links.join("\n"));
  } catch (err) {
    toast("err", "Couldn't import", errorText(err));
  }
}

export function wireAddDialog() {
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
  $("add-options").addEventListener("input", noteAddOptions);
  $("add-options").addEventListener("change", noteAddOptions);
  // Ctrl+Enter always downloads; plain Enter does too while the links are one line, as in any
  // one-line field (Shift+Enter starts a second line).
  $("add-links").addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.isComposing || e.altKey) return;
    const oneLine = !e.shiftKey && !$("add-links").value.includes("\n");
    if (e.ctrlKey || e.metaKey || oneLine) { e.preventDefault(); $("add-ok").click(); }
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
  wirePreview();
}

// Paste outside any field with no dialog open: links open the add dialog, anything else is left alone.
export function onPaste(e) {
  if (isField(e.target) || dialogOpen()) return;
  const links = extractLinks(e.clipboardData?.getData("text/plain"));
  if (!links.length) return;
  e.preventDefault();
  openAdd(links.join("\n"));
}

// Links dragged over the window raise a veil; entering and leaving nested elements is counted so
// the veil does not flicker.
export function wireDrop() {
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
  pendingId: "", // the page's headers the program keeps for the links picked from it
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
  if (grab.pendingId) discardPending(grab.pendingId);
  grab.pendingId = (fromPage && result.pendingId) || "";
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
    const pendingId = grab.pendingId;
    grab.pendingId = ""; // handed on to the add dialog
    $("grab-dialog").close("ok");
    openAdd(chosen.join("\n"), "", pendingId);
  });
  $("grab-dialog").addEventListener("close", () => {
    if (grab.pendingId) discardPending(grab.pendingId);
    grab.pendingId = "";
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
// Events of the program that open dialogs, and the wiring of every dialog above

function offerCopiedLink(link) {
  if (!link) return;
  toast("info", "Download the copied link?", link, {
    label: "Download",
    run: () => callAndReport(async () => {
      await api.AddURL(link);
      toast("ok", "Download added", addedName(link));
    }),
  }, 9000);
}

export function wireDialogs() {
  wireGrabber();
  wireChangeAddress();
  wireCountdown();
  wireUpdateDialog();
  wirePicker();
  wireSettingsSheet();
}

function refreshWhenDone() {
  api.GetWhenDone().then((a) => whenDone.set(a || "none")).catch((err) => console.error("corvel: GetWhenDone failed:", err));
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
  refreshWhenDone();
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
  refreshWhenDone,
};
