// The page's link to the program and what it remembers: `api` reaches the bound methods through
// the shell's runtime (window.corvel); `state` is the page's view state (rows, cache, selection,
// view, search, sort, settings); the status bar's connection line says whether the program answers;
// and files in a browser tab, which has no file manager or file dialogs of the program's own.

import { $, setText } from "./dom.js";

// Every call tells the connection watch below whether the program could be reached.
export const api = new Proxy({}, {
  get: (_, name) => (...args) => window.corvel.call(name, ...args).then(
    (value) => { connection.reached(); return value; },
    (err) => { if (unreached(err)) connection.lost(); throw err; }),
});

// A call that never reached the program (the browser's fetch failed) rather than one the program
// answered with an error.
const unreached = (err) => err instanceof TypeError || err?.name === "TypeError";

// ---------------------------------------------------------------------------------------------
// Page state

export const state = {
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
  undoable: new Set(), // ids removed in the page whose removal the program has not been told of yet
  drawerOpen: true,
  rowSeq: 0,
};

const CONNECTION_TEXT = {
  connecting: "Connecting…", ready: "Engine ready", unreachable: "Backend unreachable",
  lost: "Not connected — retrying", quit: "Corvel has quit — start it again to continue",
};
export function setConnection(which) {
  const text = CONNECTION_TEXT[which];
  $("conn").dataset.state = which;
  $("conn").title = text;
  setText($("conn-text"), text);
}

// ---------------------------------------------------------------------------------------------
// The connection in a browser tab: the program can go away (it quit, restarted, or the network
// between broke). A call that cannot reach it, or the check every few seconds, turns the status
// line red; the page then asks again every second and a half, and once the program answers it
// says so and catches up with what it missed (`onBack`).

const CHECK_MS = 3000;
const RETRY_MS = 1500;
export const connection = {
  watching: false,
  down: false,
  ended: false, // the user quit the program: nothing to wait for
  onBack: null,
  timer: null,
  watch(onBack) {
    if (!window.corvel.inBrowser) return;
    connection.watching = true;
    connection.onBack = onBack;
    connection.schedule(CHECK_MS);
  },
  schedule(ms) {
    clearTimeout(connection.timer);
    if (!connection.ended) connection.timer = setTimeout(connection.check, ms);
  },
  check() {
    api.GetAppInfo().catch(() => {}).finally(() => connection.schedule(connection.down ? RETRY_MS : CHECK_MS));
  },
  lost() {
    if (!connection.watching || connection.down || connection.ended) return;
    connection.down = true;
    setConnection("lost");
    connection.schedule(RETRY_MS);
  },
  reached() {
    if (!connection.down || connection.ended) return;
    connection.down = false;
    setConnection("ready");
    connection.onBack?.();
  },
  end() {
    connection.ended = true;
    clearTimeout(connection.timer);
    setConnection("quit");
  },
};

// ---------------------------------------------------------------------------------------------
// Files in a browser tab: finished downloads come to the browser from the program, link lists are
// read from a file the user picks in the browser and saved as a download of the browser's own.

// Largest link list that is read, as the program's own import reads it.
export const MAX_LINK_LIST_BYTES = 8 << 20;

function startDownload(href, name = "") {
  const a = document.createElement("a");
  a.href = href;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
}

// The finished file of job: asked for first, so that a file that is not there is said on the
// page (with the program's reason) rather than as a failed download in the browser.
export async function downloadFinished(job) {
  const address = window.corvel.fileAddress(job.id);
  const check = await fetch(address, { headers: { Range: "bytes=0-0" }, cache: "no-store", credentials: "same-origin" });
  if (!check.ok && check.status !== 416) { // 416: an empty file, which is there all the same
    throw new Error((await check.text()).trim().replace(/^refused: /, "").split("\n")[0] || `HTTP ${check.status}`);
  }
  check.body?.cancel().catch(() => {});
  startDownload(address);
}

// Saves text as a file the browser downloads.
export function saveText(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
  startDownload(url, name);
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// The links of jobs as a link-list file says them: one address per line, each ended by CR LF.
export const linkListText = (jobs) => jobs.map((j) => `${j.url}\r\n`).join("");

// The text of a file the user picks in the browser; "" when they pick none.
export function pickTextFile() {
  return new Promise((resolve, reject) => {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = ".txt,text/plain";
    input.hidden = true;
    const done = () => input.remove();
    input.addEventListener("cancel", () => { done(); resolve(""); });
    input.addEventListener("change", () => {
      done();
      const file = input.files?.[0];
      if (!file) return resolve("");
      if (file.size > MAX_LINK_LIST_BYTES) return reject(new Error("file is too large to be a link list"));
      file.text().then(resolve, reject);
    });
    document.body.append(input);
    input.click();
  });
}
