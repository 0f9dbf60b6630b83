// The settings sheet (a working copy of the settings edited pane by pane and saved whole) and the
// look: theme, accent and density applied to the document root, and the title bar's theme toggle.

import { $, el, icon, setIcon, setText, setAttr, setHidden } from "./dom.js";
import { api, state } from "./state.js";
import { fmtBytes, schedulerHolds } from "./jobs.js";
import { toast, errorText } from "./toasts.js";
import { patchRow } from "./list.js";
import { closeMenus } from "./menus.js";
import { showDialog } from "./dialogs.js";
import { drawer, gauge, chips } from "./drawer.js";

const ACCENTS = ["ember", "blue", "violet", "emerald", "amber", "rose"];

// ---------------------------------------------------------------------------------------------
// Settings sheet: every control is a row of SETTINGS_FIELDS; a new setting is a new row.

const SETTINGS_PANES = [
  ["general", "General"], ["connection", "Connection"], ["schedule", "Scheduler"], ["system", "System"],
  ["torrents", "Torrents"], ["browser", "Browsers"], ["remote", "Remote control"], ["appearance", "Appearance"], ["about", "About"],
];

const SETTINGS_FIELDS = [
  { key: "downloadDir", pane: "general", type: "folder", label: "Default download folder" },
  { key: "autoSort", pane: "general", type: "switch", label: "Sort downloads by type", hint: "Files go into Video, Music, Compressed, Documents, Programs, Images or General inside the folder above." },
  { key: "notify", pane: "general", type: "switch", label: "Desktop notifications", hint: "A desktop notification when a download finishes or fails." },
  { key: "playSound", pane: "general", type: "switch", label: "Completion sound", hint: "A short chime when a download finishes." },
  { key: "segments", pane: "connection", type: "slider", min: 1, max: 32, label: "Connections per download", hint: "More connections beat per-connection throttling. 8–16 suits most servers; some hosts refuse more than a few." },
  { key: "maxConcurrent", pane: "connection", type: "slider", min: 1, max: 10, label: "Downloads at once", hint: "Past ~3, files just share the same bandwidth and none finishes sooner." },
  { key: "speedLimitKB", pane: "connection", type: "number", min: 0, step: 64, unit: "KB/s", placeholder: "0", label: "Speed limit", hint: "0 = unlimited. The cap applies to all downloads together, so browsing stays usable." },
  { key: "proxyMode", pane: "connection", type: "choice", label: "Proxy", options: [["system", "System proxy settings"], ["none", "No proxy"], ["manual", "Manual"]] },
  { key: "proxyURL", pane: "connection", type: "text", label: "Proxy address", placeholder: "http://proxy.example.com:8080  or  socks5://user:password@host:1080", shownIf: (w) => w.proxyMode === "manual" },
  { key: "scheduleOn", pane: "schedule", type: "switch", label: "Only start downloads during a time window", hint: "Queued downloads wait for the window. Anything already running finishes normally." },
  { key: "scheduleStart", pane: "schedule", type: "time", label: "From", fallback: "02:00", enabledIf: (w) => w.scheduleOn, group: "window" },
  { key: "scheduleEnd", pane: "schedule", type: "time", label: "Until", fallback: "08:00", enabledIf: (w) => w.scheduleOn, group: "window" },
  { key: "resumeAtStart", pane: "system", type: "switch", label: "Resume unfinished downloads at start", hint: "Downloads that were running when Corvel stopped carry on when it starts again." },
  { key: "startWithWindows", pane: "system", type: "switch", label: "Start when I log in", hint: "Corvel Download Manager starts quietly in the tray when you log in, ready for browser downloads." },
  { key: "closeToTray", pane: "system", type: "switch", label: "Keep running in the tray", hint: "Closing the window keeps downloads going. Quit from the tray icon." },
  { key: "clipboardWatch", pane: "system", type: "switch", label: "Watch the clipboard", hint: "When you copy a link to a file or video stream, offer to download it. Under Wayland, Corvel sees the clipboard only while its window has the focus: a link copied elsewhere is offered when you come back to Corvel." },
  { key: "seedRatioPercent", pane: "torrents", type: "ratio", fallback: 100, label: "Stop seeding at ratio", hint: "Uploaded ÷ downloaded. 0 stops as soon as the download is complete." },
  { key: "seedMinutes", pane: "torrents", type: "number", min: 0, step: 10, unit: "minutes", placeholder: "0", label: "Stop seeding after", hint: "Whichever comes first. 0 = no time limit." },
  { key: "uploadLimitKB", pane: "torrents", type: "number", min: 0, step: 64, unit: "KB/s", placeholder: "0", label: "Upload limit", hint: "0 = unlimited." },
  { key: "maxPeers", pane: "torrents", type: "number", min: 1, step: 10, unit: "peers", placeholder: "50", fallback: 50, label: "Peers per torrent" },
  { key: "torrentPort", pane: "torrents", type: "number", min: 1024, step: 1, unit: "port", placeholder: "6881", fallback: 6881, label: "Port", hint: "Other peers connect to this port." },
  { key: "encryption", pane: "torrents", type: "choice", label: "Encryption", options: [["enabled", "Enabled"], ["required", "Required"], ["disabled", "Disabled"]] },
  { key: "dht", pane: "torrents", type: "switch", label: "Find peers without a tracker (DHT)" },
  { key: "peerExchange", pane: "torrents", type: "switch", label: "Peer exchange", hint: "Peers tell each other of more peers." },
  { key: "askOnCapture", pane: "browser", type: "switch", label: "Ask before taking over a browser download", hint: "Shows the download dialog (folder, name, checksum) instead of starting immediately." },
  { key: "rpcEnabled", pane: "remote", type: "switch", label: "Answer aria2 remote-control clients", hint: "AriaNg and the aria2 browser extensions can add and watch downloads through JSON-RPC at /jsonrpc. Takes effect at the next start." },
  { key: "rpcPort", pane: "remote", type: "number", min: 1024, step: 1, unit: "port", placeholder: "6800", label: "Port", enabledIf: (w) => w.rpcEnabled },
  { key: "rpcSecret", pane: "remote", type: "text", secret: true, label: "Secret", placeholder: "unchanged when left empty", hint: "Clients send it as token:SECRET. Without a secret, the remote control is open to every program on this machine: set one if anyone else can run programs here. Web pages are never let in without one.", enabledIf: (w) => w.rpcEnabled },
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
    // An emptied field with a fallback (a port) saves the fallback, otherwise 0.
    const read = () => (f.fallback && !input.value.trim() ? f.fallback : limitFromField(input.value));
    return { input, node: wrap, read, write: (v) => { input.value = v > 0 ? String(v) : ""; } };
  },
  // A percentage shown as a ratio ("1.0" for 100); an emptied field saves the fallback.
  ratio(f) {
    const input = el("input");
    Object.assign(input, { type: "number", min: 0, step: 0.1, placeholder: (f.fallback / 100).toFixed(1) });
    const wrap = el("div", "field-row unit-row");
    wrap.append(input);
    const read = () => {
      const n = Number(input.value.trim());
      return !input.value.trim() || !Number.isFinite(n) || n < 0 ? f.fallback : Math.round(n * 100);
    };
    return { input, node: wrap, read, write: (v) => { input.value = Number.isFinite(v) && v >= 0 ? (v / 100).toFixed(v % 10 ? 2 : 1) : ""; } };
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
    toast("err", "Enter a proxy address", "or choose System proxy settings / No proxy");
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

export function wireSettingsSheet() {
  $("settings-form").addEventListener("submit", (e) => {
    if (e.submitter?.value !== "ok") return;
    e.preventDefault();
    saveSettings();
  });
  // Closing without saving takes back the previewed look.
  $("settings-dialog").addEventListener("close", () => applyAppearance(state.settings));
}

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

export async function toggleTheme() {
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
