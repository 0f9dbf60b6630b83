// The program's saved queue as it loads it at its next start: queue.json with the changes of
// queue.journal applied. The journal's first line names (by its SHA-256) the queue.json it
// follows; a journal over another queue.json holds nothing new. A last line cut short is a save
// still being written and is left out.
import {createHash} from 'node:crypto';
import {existsSync, readFileSync} from 'node:fs';
import path from 'node:path';

const readOr = (file, fallback) => (existsSync(file) ? readFileSync(file, 'utf8') : fallback);

export function savedQueue(stateDir) {
  const snapshot = readOr(path.join(stateDir, 'queue.json'), null);
  const journal = readOr(path.join(stateDir, 'queue.journal'), '');
  const jobs = snapshot === null ? [] : JSON.parse(snapshot);
  const lines = journal.split('\n').slice(0, -1);  // the part after the last line feed is cut short
  const over = createHash('sha256').update(snapshot ?? '').digest('hex');
  if (lines.length === 0 || JSON.parse(lines[0]).over !== over) return jobs;
  const byID = new Map(jobs.map((j) => [j.id, j]));
  for (const line of lines.slice(1)) {
    const change = JSON.parse(line);
    if (change.put) {
      byID.set(change.put.id, change.put);  // a known id keeps its place, a new one goes last
    } else if (change.del) {
      byID.delete(change.del);
    } else if (change.order) {
      const moved = new Map(change.order.filter((id) => byID.has(id)).map((id) => [id, byID.get(id)]));
      for (const [id, j] of byID) if (!moved.has(id)) moved.set(id, j);
      byID.clear();
      for (const [id, j] of moved) byID.set(id, j);
    }
  }
  return [...byID.values()];
}
