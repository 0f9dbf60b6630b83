// Links in text: every http(s) or ftp link found in a text, with range patterns such as
// file[01-20].zip expanded; magnet links and .torrent files on this computer (file:// links, or
// a line that is an absolute path) as they are.

// ---------------------------------------------------------------------------------------------
// Link extraction and range patterns

export const LINK_CAP = 5000;
const LINK_PATTERN = /(?:https?|ftp):\/\/[^\s"'<>]+|magnet:\?[^\s"'<>]+|file:\/\/[^\s"'<>]+?\.torrent(?=[\s"'<>]|$)|^\/[^\n]*\.torrent(?=\s*$)/gim;
const EXPANDED = /^(?:https?|ftp):/i;

// A link the torrent engine takes: a magnet link, or a .torrent file (on the web or this computer).
export function isTorrentLink(link) {
  const text = String(link || "").trim();
  if (/^magnet:\?/i.test(text)) return true;
  const path = text.replace(/[?#].*$/, "");
  return /\.torrent$/i.test(path) && (/^(?:https?|file):\/\//i.test(text) || text.startsWith("/"));
}
const RANGE_GROUP = /\[(\d+)-(\d+)\]|\[([A-Za-z])-([A-Za-z])\]/;

// The values of one bracket group, both bounds included, counting up or down. Digits keep the
// width of the first bound as written; BigInt keeps long bounds exact.
function* rangeValues(m) {
  if (m[1] !== undefined) {
    const [from, to] = [BigInt(m[1]), BigInt(m[2])];
    const step = from <= to ? 1n : -1n;
    for (let v = from; step > 0n ? v <= to : v >= to; v += step) yield v.toString().padStart(m[1].length, "0");
  } else {
    const [from, to] = [m[3].charCodeAt(0), m[4].charCodeAt(0)];
    const step = from <= to ? 1 : -1;
    for (let c = from; step > 0 ? c <= to : c >= to; c += step) yield String.fromCharCode(c);
  }
}

// "file[01-03].zip" → file01.zip, file02.zip, file03.zip; several groups multiply; at most `cap`.
export function expandPatterns(link, cap = LINK_CAP) {
  const m = RANGE_GROUP.exec(link);
  if (!m) return [link];
  const before = link.slice(0, m.index);
  const rest = expandPatterns(link.slice(m.index + m[0].length), cap);
  const out = [];
  for (const value of rangeValues(m)) {
    for (const tail of rest) {
      out.push(before + value + tail);
      if (out.length >= cap) return out;
    }
  }
  return out;
}

// Every link in a text, http(s) and ftp ranges expanded, without repeats, in order of appearance.
export function extractLinks(text) {
  const seen = new Set();
  for (const found of String(text || "").match(LINK_PATTERN) || []) {
    const match = found.trim();
    for (const link of EXPANDED.test(match) ? expandPatterns(match) : [match]) seen.add(link);
  }
  return [...seen];
}
