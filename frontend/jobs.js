// What the page knows about a job without the DOM: status labels, categories by extension,
// display name and host, buckets, what can be done with it, the schedule window, and the formatting
// of bytes, speeds, durations and dates.

import { isTorrentLink } from "./links.js";

// ---------------------------------------------------------------------------------------------
// Fixed tables

export const STATUS_LABEL = {
  queued: "Queued", probing: "Connecting", downloading: "Downloading", verifying: "Verifying",
  paused: "Paused", done: "Completed", error: "Failed",
};


export const CATEGORY_EXTENSIONS = {
  video: "mp4 mkv avi mov webm flv wmv m4v mpg mpeg 3gp ts",
  audio: "mp3 flac wav m4a ogg aac wma opus",
  archive: "zip rar 7z tar gz xz bz2 tgz zst cab",
  document: "pdf doc docx xls xlsx ppt pptx txt csv epub odt rtf md",
  program: "exe msi iso dmg apk deb rpm appx msix img bin",
  image: "png jpg jpeg gif webp svg ico bmp tif tiff heic avif",
};
const CATEGORY_OF_EXT = new Map();
for (const [cat, list] of Object.entries(CATEGORY_EXTENSIONS)) for (const ext of list.split(" ")) CATEGORY_OF_EXT.set(ext, cat);


// ---------------------------------------------------------------------------------------------
// Formatting

export function fmtBytes(n) {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "?";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  const digits = i === 0 ? 0 : n < 10 ? 2 : 1;
  return `${n.toFixed(digits)} ${units[i]}`;
}
export const fmtSpeed = (n) => (!(n > 0) ? "—" : `${fmtBytes(n)}/s`);
export function fmtDuration(sec) {
  if (!Number.isFinite(sec) || sec < 0) return "—";
  const s = Math.round(sec);
  const two = (v) => String(v).padStart(2, "0");
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${two(s % 60)}s`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ${two(Math.floor((s % 3600) / 60))}m`;
  return `${Math.floor(s / 86400)}d ${Math.floor((s % 86400) / 3600)}h`;
}
export const fmtETA = (job) =>
  !(job.speed > 0) || !(job.size > 0) ? "—" : fmtDuration((job.size - (job.done || 0)) / job.speed);
// Made once: building a formatter per call costs more than the row it fills.
const dayFormat = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
const dateTimeFormat = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
// A time outside the calendar's range reads as unknown rather than throwing.
const formatDate = (format, ms) => (Number.isFinite(new Date(ms).getTime()) ? format.format(ms) : "—");
export function fmtAgo(ms, now = Date.now()) {
  if (!ms) return "—";
  const age = (now - ms) / 1000;
  if (age < 45) return "Just now";
  if (age < 3600) return `${Math.round(age / 60)}m ago`;
  if (age < 86400) return `${Math.round(age / 3600)}h ago`;
  if (age < 172800) return "Yesterday";
  return formatDate(dayFormat, ms);
}
export const fmtDate = (ms) => (!ms ? "—" : formatDate(dateTimeFormat, ms));

// ---------------------------------------------------------------------------------------------
// Job helpers

export function extOf(name) {
  const m = /\.([A-Za-z0-9]{1,5})(?:[?#].*)?$/.exec(name || "");
  return m ? m[1].toLowerCase() : "";
}
export const categoryOf = (name) => CATEGORY_OF_EXT.get(extOf(name)) || "other";
export function nameOf(job) {
  if (job.filename) return job.filename;
  if (/^magnet:/i.test(job.url || "")) return magnetName(job.url) || job.url;
  // A .torrent file (a path, or a link to one) names the download after itself until it runs.
  if (isTorrentLink(job.url)) {
    const last = String(job.url).replace(/[?#].*$/, "").split("/").pop();
    try { return decodeURIComponent(last).replace(/\.torrent$/i, "") || job.url; } catch { return last; }
  }
  try {
    const segment = new URL(job.url).pathname.split("/").pop();
    if (segment) return decodeURIComponent(segment);
  } catch { /* not an address: fall through */ }
  return job.url || "";
}
export function hostOf(job) {
  if (isTorrentJob(job)) return "BitTorrent";
  try { return new URL(job.url).hostname || job.url; } catch { return job.url || ""; }
}
export function bucketOf(status) {
  switch (status) {
    case "downloading": case "probing": case "verifying": return "active";
    case "paused": return "paused";
    case "done": return "done";
    case "error": return "error";
    default: return "queued";
  }
}
export const canPause = (job) => ["downloading", "probing", "queued"].includes(job.status);
export const canResume = (job) => job.status === "paused" || job.status === "error";
export const canChangeAddress = (job) => ["paused", "error", "queued"].includes(job.status);
export const retryPending = (job, now = Date.now()) => job.status === "queued" && job.retryAt > now;

// What a failure of each kind (the job's "errorKind") is called on the status pill, and the one
// thing the user can do about it, offered in the drawer.
const FAILURES = {
  "not-found": { label: "Not found", advice: "The server has no file at this address any more. Change the address to a working link.", act: "address", button: "Change address" },
  forbidden: { label: "Link refused", advice: "The server refused the link, or it has expired. Get a fresh link from the site and change the address.", act: "address", button: "Change address" },
  unreachable: { label: "Unreachable", advice: "The server could not be reached. Check the network connection, then retry.", act: "resume", button: "Retry" },
  changed: { label: "File changed", advice: "The file on the server is not the one this download began with. Restart to download it again from the start.", act: "restart", button: "Restart" },
  "disk-full": { label: "Disk full", advice: "The disk of the download folder is full. Free some space, then retry.", act: "resume", button: "Retry" },
  checksum: { label: "Bad checksum", advice: "The finished file does not match its checksum. Restart to download it again.", act: "restart", button: "Restart" },
  server: { label: "Server error", advice: "The server could not answer the request. Retry in a while.", act: "resume", button: "Retry" },
};
const UNKNOWN_FAILURE = { advice: "Retry; if it fails again, change the address or restart the download.", act: "resume", button: "Retry" };
const SHORT_LABEL = 20;

// A message of an unknown kind shortened for the pill: its first clause (the text before the first
// ": " that names a cause), capitalised, cut at a word within the pill's room.
export function shortFailure(message) {
  let text = String(message || "").split(": ")[0].trim();
  if (!text) return "";
  text = text[0].toUpperCase() + text.slice(1);
  if (text.length <= SHORT_LABEL) return text;
  const cut = text.slice(0, SHORT_LABEL - 1);
  const space = cut.lastIndexOf(" ");
  return `${(space > 8 ? cut.slice(0, space) : cut).replace(/[\s,;.:-]+$/, "")}…`;
}

// The failure of a job as the page shows it: `label` for the pill (the kind's name, else the
// message shortened, else "Failed"), the full `text`, and the suggested action.
export function failureOf(job) {
  const known = FAILURES[job.errorKind];
  const text = job.error || "";
  return { known: !!known, label: known?.label || shortFailure(text) || "Failed", text, ...(known || UNKNOWN_FAILURE) };
}

const minutesOf = (hhmm) => {
  const [h, m] = String(hhmm || "").split(":");
  return (parseInt(h, 10) || 0) * 60 + (parseInt(m, 10) || 0);
};
// True while the schedule window is closed (the queue then holds queued jobs).
export function schedulerHolds(settings, now = new Date()) {
  if (!settings || !settings.scheduleOn) return false;
  const start = minutesOf(settings.scheduleStart), end = minutesOf(settings.scheduleEnd);
  if (start === end) return false;
  const t = now.getHours() * 60 + now.getMinutes();
  const open = start < end ? start <= t && t < end : t >= start || t < end;
  return !open;
}


export const plural = (n, one, many) => (n === 1 ? one : many);

// ---------------------------------------------------------------------------------------------
// A download's own options: connections, speed limit, request headers and mirrors, as the add
// dialog and the drawer read them from their fields and show them. Each reader answers
// { value } or { error } with a message that names the field and what to enter.

export const MAX_CONNECTIONS = 32;
export const LIMIT_UNITS = [["KB/s", 1024], ["MB/s", 1024 * 1024]];

// Empty means the settings' count (0).
export function readConnections(text) {
  const t = String(text ?? "").trim();
  if (!t) return { value: 0 };
  const n = Number(t);
  if (!Number.isInteger(n) || n < 1 || n > MAX_CONNECTIONS) {
    return { error: `Connections must be a whole number from 1 to ${MAX_CONNECTIONS}, or empty for the settings' count.` };
  }
  return { value: n };
}

// The limit in bytes per second from a number and a unit's factor; empty or 0 means none (0).
export function readLimit(text, factor) {
  const t = String(text ?? "").trim();
  if (!t) return { value: 0 };
  const n = Number(t);
  if (!Number.isFinite(n) || n < 0) return { error: "Speed limit must be a positive number, or empty for no limit." };
  const bytes = Math.round(n * factor);
  if (!Number.isSafeInteger(bytes)) return { error: "Speed limit is too large: leave it empty for no limit." };
  return { value: bytes };
}

// A limit in bytes per second as the field shows it: a number and the largest unit it fills.
export function limitFields(bytesPerSecond) {
  if (!(bytesPerSecond > 0)) return { text: "", factor: LIMIT_UNITS[0][1] };
  // The larger unit only when it shows the value exactly (two decimals at most).
  const [, factor] = [...LIMIT_UNITS].reverse().find(([, f]) => bytesPerSecond >= f && (bytesPerSecond * 100) % f === 0) || LIMIT_UNITS[0];
  return { text: String(Math.round((bytesPerSecond / factor) * 100) / 100), factor };
}

const HEADER_LINE = /^([!#$%&'*+.^_`|~0-9A-Za-z-]+)[ \t]*:[ \t]*(.*?)[ \t]*$/;

// Lines "Name: value" into { Name: value }; blank lines are skipped, a later line of one name wins.
export function readHeaders(text) {
  const headers = {};
  for (const raw of String(text ?? "").split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    const m = HEADER_LINE.exec(line);
    if (!m) return { error: `Header “${line.slice(0, 60)}” must read Name: value, one header per line.` };
    if (!m[2]) return { error: `Header “${m[1]}” has no value: give one after the colon, or remove the line.` };
    for (const k of Object.keys(headers)) if (k.toLowerCase() === m[1].toLowerCase()) delete headers[k];
    headers[m[1]] = m[2];
  }
  return { value: headers };
}

// One link per line; each must be a full http, https or ftp address.
export function readMirrors(text) {
  const links = String(text ?? "").split("\n").map((l) => l.trim()).filter(Boolean);
  for (const link of links) {
    let ok = false;
    try { const u = new URL(link); ok = ["http:", "https:", "ftp:"].includes(u.protocol) && !!u.hostname; } catch { /* not a link */ }
    if (!ok) return { error: `Mirror “${link.slice(0, 60)}” is not an http, https or ftp link: give the full address of another copy of the file.` };
  }
  return { value: links };
}

// Header values that are secrets: shown masked, never in the clear.
const SECRET_HEADERS = new Set(["cookie", "authorization", "proxy-authorization"]);
const MASK = "••••••";

// A secret value masked: a cookie keeps its names, a sign-in its scheme ("Bearer ••••••").
export function maskHeader(name, value) {
  const lower = String(name).toLowerCase();
  if (!SECRET_HEADERS.has(lower)) return value;
  if (lower === "cookie") return String(value).split(";").map((p) => p.trim()).filter(Boolean).map((p) => `${p.split("=")[0].trim()}=${MASK}`).join("; ");
  const scheme = /^(\S+)\s+\S/.exec(String(value));
  return scheme ? `${scheme[1]} ${MASK}` : MASK;
}

// A job's headers as [name, value] pairs, whichever form the record carries (one value or a list).
export function headerPairs(headers) {
  const out = [];
  for (const [name, v] of Object.entries(headers || {})) {
    for (const value of Array.isArray(v) ? v : [v]) if (value !== undefined && value !== null) out.push([name, String(value)]);
  }
  return out;
}

// The headers as lines, secrets masked.
export const maskedHeaderLines = (headers) => headerPairs(headers).map(([n, v]) => `${n}: ${maskHeader(n, v)}`);

// Edited header lines back into values: a secret left exactly as shown masked keeps the job's own
// value, so editing other lines never loses a cookie the page may not show.
export function unmaskHeaders(edited, original) {
  const kept = {};
  for (const [name, value] of Object.entries(edited)) {
    const was = headerPairs(original).find(([n]) => n.toLowerCase() === name.toLowerCase());
    kept[name] = was && value === maskHeader(was[0], was[1]) && value !== was[1] ? was[1] : value;
  }
  return kept;
}

// ---------------------------------------------------------------------------------------------
// Torrents

export const isTorrentJob = (job) => job?.kind === "torrent" || isTorrentLink(job?.url);

// The name a magnet link gives ("dn"), else its hash.
export function magnetName(link) {
  const query = String(link).replace(/^magnet:\?/i, "");
  const params = new URLSearchParams(query);
  return params.get("dn") || (params.get("xt") || "").replace(/^urn:btih:/i, "") || "";
}

// Peers, seeds and the upload speed of a torrent in the session, for a row's note (while it seeds
// the row's speed column has its upload speed).
export function rowNote(job) {
  const t = job.torrent;
  if (!t) return "";
  const peers = `${t.peers} ${plural(t.peers, "peer", "peers")}`;
  if (t.seeding) return `seeding · ${peers}`;
  return `${peers} · ${t.seeds} ${plural(t.seeds, "seed", "seeds")} · ↑ ${fmtSpeed(t.upSpeed)}`;
}

export const isSeeding = (job) => job?.status === "done" && !!job.torrent?.seeding;
