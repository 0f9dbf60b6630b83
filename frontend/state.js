// The page's link to the program and what it remembers: `api` reaches the bound methods through
// the shell's runtime (window.corvel); `state` is the page's view state (rows, cache, selection,
// view, search, sort, settings); the status bar's connection line says whether the program answers.

import { $, setText } from "./dom.js";

export const api = new Proxy({}, { get: (_, name) => (...args) => window.corvel.call(name, ...args) });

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

export function setConnection(which) {
  const text = { connecting: "Connecting…", ready: "Engine ready", unreachable: "Backend unreachable" }[which];
  $("conn").dataset.state = which;
  $("conn").title = text;
  setText($("conn-text"), text);
}
