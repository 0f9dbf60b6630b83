// Small DOM helpers shared by every part of the page: element lookup and creation, icons, writes
// that happen only when the value differs from what the element shows, and once-per-frame runs.

export const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------------
// Small DOM helpers: writes happen only when the value differs from what the element shows.

export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}
export function icon(name, className = "icon") {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("class", className);
  svg.setAttribute("aria-hidden", "true");
  const use = document.createElementNS("http://www.w3.org/2000/svg", "use");
  use.setAttribute("href", `#${name}`);
  svg.append(use);
  return svg;
}
export function setIcon(svg, name) {
  const use = svg.firstChild;
  if (use.getAttribute("href") !== `#${name}`) use.setAttribute("href", `#${name}`);
}
export const setText = (e, text) => { if (e.textContent !== text) e.textContent = text; };
export const setClass = (e, cls) => { if (e.className !== cls) e.className = cls; };
export const setAttr = (e, name, value) => { if (e.getAttribute(name) !== value) e.setAttribute(name, value); };
export const setHidden = (e, hidden) => { if (e.hidden !== hidden) e.hidden = hidden; };
export const isField = (t) => t instanceof Element && (t.matches("input, textarea, select") || t.isContentEditable);
export const dialogOpen = () => !!document.querySelector("#dialogs dialog[open]");

// Runs fn at most once per display frame; a timer backs the frame up in a hidden window.
export function perFrame(fn) {
  let pending = false;
  return () => {
    if (pending) return;
    pending = true;
    const run = () => { if (!pending) return; pending = false; fn(); };
    requestAnimationFrame(run);
    setTimeout(run, 250);
  };
}
