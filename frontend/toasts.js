// Toasts: the stacked notices at the bottom right that every part of the page uses, and the error
// reporting of the user's actions through them.

import { $, el, icon } from "./dom.js";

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

export const errorText = (err) => (err && err.message) || String(err);

export async function callAndReport(fn) {
  try { await fn(); } catch (err) { toast("err", "Couldn't do that", errorText(err)); }
}

// A folder's path where the page cannot open it (a browser tab), with a button that copies it.
export function showFolderPath(path) {
  const t = toast("info", "Folder", path, {
    label: "Copy",
    run: () => window.corvel.setClipboard(path).then(
      () => toast("ok", "Folder path copied", path),
      (err) => toast("err", "Couldn't copy", errorText(err))),
  }, 12000);
  t.querySelector(".toast-body")?.classList.add("whole");
}
