// Two builds of corvel (say, before and after a change to the page) side by side on the first full
// list of 10,000 jobs through the web front end: rounds that alternate between them, so that the
// shared machine's load falls on both alike. Writes bench/results/page-compare-YYYYMMDD-HHMMSS.md.
//
//   BEFORE=/path/to/corvel AFTER=build/src/corvel node bench/page/compare_first_list.mjs
//   # BENCH_PAGE_ROUNDS=3 rounds of BENCH_PAGE_PROGRAM_RUNS=4 runs per build, BENCH_PAGE_JOBS=10000
import {mkdir, writeFile} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {median, ms} from './probe.mjs';
import {firstListOnProgram} from './program_list.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const JOBS = Number(process.env.BENCH_PAGE_JOBS || 10000);
const ROUNDS = Number(process.env.BENCH_PAGE_ROUNDS || 3);
const RUNS = Number(process.env.BENCH_PAGE_PROGRAM_RUNS || 4);

async function main() {
  const builds = {before: process.env.BEFORE, after: process.env.AFTER};
  if (!builds.before || !builds.after) throw new Error('set BEFORE and AFTER to two corvel executables');
  const load = os.loadavg().map((l) => l.toFixed(2)).join(' ');
  const runs = {before: [], after: []};
  const cold = {before: [], after: []};
  for (let round = 0; round < ROUNDS; round++) {
    for (const which of ['before', 'after']) {
      process.env.CORVEL_EXE = builds[which];
      const got = await firstListOnProgram({count: JOBS, running: 50, runs: RUNS});
      // Each round starts a browser: its first page pays for the browser's own start.
      cold[which].push(got[0]);
      runs[which].push(...got.slice(1));
      console.log(which, got.map((r) => ms(r.firstList)).join(' '));
    }
  }
  const at = (list, f) => ms(median(list.map(f)));
  const rows = [
    ['first full list, painted (warm pages)', (r) => r.firstList],
    ['first full list, painted (each browser\'s first page)', null],
    ['GetSettings sent', (r) => r.settingsSent],
    ['GetSettings round trip', (r) => r.settingsAnswered - r.settingsSent],
    ['ListJobs sent', (r) => r.listSent],
    ['ListJobs in the program (request to first byte)', (r) => r.listServer],
    ['taking in the answer: parsed to every job counted and drawn', (r) => r.listed - r.listAnswered],
    ['drawn to painted', (r) => r.firstList - r.listed],
  ];
  const line = ([what, f]) => (f
    ? `| ${what} | ${at(runs.before, f)} | ${at(runs.after, f)} |`
    : `| ${what} | ${at(cold.before, (r) => r.firstList)} | ${at(cold.after, (r) => r.firstList)} |`);
  const report = `# The page's first full list, two builds — ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC

- Machine: ${os.cpus().length} cores, load before the run: ${load}
- Before: \`${builds.before}\`; after: \`${builds.after}\`
- ${JOBS} jobs in queue.json, served by the program's web front end (bench/page/program_list.mjs); ${ROUNDS} rounds alternating between the builds, each round a fresh browser and ${RUNS} runs (a fresh HOME and program each); medians, ms after navigation start unless a span

| | before | after |
|---|---:|---:|
${rows.map(line).join('\n')}

Warm runs' first lists, in order: before ${runs.before.map((r) => ms(r.firstList)).join(', ')}; after ${runs.after.map((r) => ms(r.firstList)).join(', ')}.
`;
  process.stdout.write(report);
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
  const file = path.join(root, 'bench/results', `page-compare-${stamp}.md`);
  await mkdir(path.dirname(file), {recursive: true});
  await writeFile(file, report);
  console.log(`\nwritten to ${path.relative(root, file)}`);
}

main().catch((err) => { console.error(err); process.exitCode = 1; });
