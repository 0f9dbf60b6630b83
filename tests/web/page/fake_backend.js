// An in-memory program behind the page's transport, for browser tests of the page without the
// real queue. It keeps a job list in queue order, answers the bound methods the page uses, and runs
// a toy scheduler and engine on a timer that emits "job:update", "job:done" and "job:error" like the
// application object does. Every reply and event carries a fresh copy, as over the real transport.
//
// Configured by window.__fakeSeed (set by an earlier init script): { jobs, settings, tick, slots,
// failing: { Method: "error text" }, folder: ChooseFolder's answer, importText: ImportList's answer,
// grab: GrabLinks' answer, update: GetUpdateStatus' answer, captures: [{ url, filename }] announced
// at once, as when a browser capture starts the program, slow: { Method: ms to answer },
// inBrowser: the transport serves a browser tab (as the web front end's does), headless: the
// program is the headless service }. window.__fake.offline = true makes every call fail as a
// browser's fetch does when the program cannot be reached.
// Driven by tests through window.__fake.
(() => {
  "use strict";
  const seed = window.__fakeSeed || {};
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const now = () => Date.now();

  let seq = 0;
  const newId = () => `job${++seq}`;
  const makeJob = (j) => ({
    id: j.id || newId(), url: j.url || `https://files.example.test/file-${seq}.bin`, headers: null,
    dir: j.dir || "/home/user/Downloads", filename: j.filename || "", size: j.size ?? -1, done: j.done || 0,
    speed: j.speed || 0, status: j.status || "queued", conns: j.conns || 0, resumable: j.resumable ?? true,
    addedAt: j.addedAt || now(), ...j,
  });

  const jobs = (seed.jobs || []).map(makeJob);
  const settings = {
    downloadDir: "/home/user/Downloads", autoSort: false, notify: true, playSound: false, startWithWindows: false,
    closeToTray: true, clipboardWatch: true, askOnCapture: false, proxyMode: "system", proxyURL: "",
    maxConcurrent: 3, segments: 8, speedLimitKB: 0, lastLimitKB: 0, scheduleOn: false, scheduleStart: "02:00",
    scheduleEnd: "08:00", theme: "dark", accent: "ember", dense: false, ...(seed.settings || {}),
  };
  const failing = { ...(seed.failing || {}) };
  const answers = { folder: seed.folder ?? "", importText: seed.importText ?? "", grab: seed.grab };
  // Browser captures waiting for the page's confirmation: pending id → { url, filename, headers }.
  const pending = new Map();
  let captureSeq = 0;
  const calls = [];
  const find = (id) => jobs.find((j) => j.id === id);
  const mustFind = (id) => {
    const j = find(id);
    if (!j) throw new Error(`no such job: ${id}`);
    return j;
  };

  // Events wait for the page to say it is ready, as the shells keep them.
  let pageReady = false;
  const early = [];
  const deliver = (name, payload) => {
    if (!pageReady) return early.push([name, payload]);
    transport.onEvent?.(name, copy(payload));
  };
  const announce = (job) =>
    deliver(job.status === "done" ? "job:done" : job.status === "error" ? "job:error" : "job:update", job);

  const methods = {
    ListJobs: () => jobs,
    GetSettings: () => settings,
    SaveSettings: (s) => Object.assign(settings, s),
    GetAppInfo: () => ({ version: "1.1.2", ffmpeg: false, devMode: false, ...(seed.headless ? { headless: true } : {}) }),
    GetStats: () => ({ files: 12, bytes: 3.2e9 }),
    GetUpdateStatus: () => seed.update || { current: "1.1.2", outdated: false },
    GetWhenDone: () => "none",
    Pause: (id) => {
      const j = mustFind(id);
      if (["downloading", "probing", "queued"].includes(j.status)) {
        Object.assign(j, { status: "paused", speed: 0, conns: 0 });
        announce(j);
      }
    },
    Resume: (id) => {
      const j = mustFind(id);
      if (j.status === "paused" || j.status === "error") {
        Object.assign(j, { status: "queued", error: undefined });
        announce(j);
      }
    },
    Restart: (id) => {
      const j = mustFind(id);
      Object.assign(j, { status: "queued", done: 0, speed: 0, conns: 0, finishedAt: undefined });
      announce(j);
    },
    Remove: (id) => {
      const i = jobs.findIndex((j) => j.id === id);
      if (i >= 0) jobs.splice(i, 1);
    },
    Cancel: (id) => {
      mustFind(id);
      jobs.splice(jobs.findIndex((j) => j.id === id), 1);
    },
    PauseAll: () => jobs.filter((j) => ["downloading", "probing", "queued"].includes(j.status)).forEach((j) => methods.Pause(j.id)),
    ResumeAll: () => jobs.filter((j) => j.status === "paused" || j.status === "error").forEach((j) => methods.Resume(j.id)),
    ClearCompleted: () => {
      for (let i = jobs.length - 1; i >= 0; i--) if (jobs[i].status === "done") jobs.splice(i, 1);
    },
    Move: (id, dir) => {
      const i = jobs.findIndex((j) => j.id === id);
      if (i < 0) throw new Error(`no such job: ${id}`);
      const [j] = jobs.splice(i, 1);
      const to = { top: 0, up: Math.max(0, i - 1), down: Math.min(jobs.length, i + 1), bottom: jobs.length }[dir] ?? i;
      jobs.splice(to, 0, j);
    },
    OpenFile: (id) => {
      if (mustFind(id).status !== "done") throw new Error("download isn't finished yet");
    },
    OpenFolder: (id) => { mustFind(id); },
    // As the application object: lines that are not links are skipped, links already queued are
    // duplicates unless allowed, a pending capture lends its headers and is consumed by an add.
    AddURLs: (lines, req) => {
      const several = lines.length > 1;
      const captured = req.pendingId ? pending.get(req.pendingId) : undefined;
      const duplicates = [];
      let added = 0;
      for (const raw of lines) {
        const url = String(raw).trim();
        if (!/^(https?|ftp):\/\//.test(url.toLowerCase())) continue;
        if (!req.allowDuplicates && jobs.some((j) => j.url === url)) { duplicates.push(url); continue; }
        const job = makeJob({
          url, dir: req.dir || settings.downloadDir, filename: several ? "" : req.filename, checksum: several ? "" : req.checksum,
          status: req.paused ? "paused" : "queued", headers: captured ? captured.headers : null, autoSort: req.autoSort,
        });
        jobs.push(job);
        announce(job);
        added++;
      }
      if (added && captured) pending.delete(req.pendingId);
      if (!added && !duplicates.length) throw new Error("no http(s) or ftp links found");
      return { added, duplicates: duplicates.length ? duplicates : null };
    },
    // One link with the default options; its new job's id.
    AddURL: (url) => {
      methods.AddURLs([url], { dir: "", filename: "", paused: false, autoSort: settings.autoSort, checksum: "", allowDuplicates: false, pendingId: "" });
      return jobs[jobs.length - 1].id;
    },
    ChooseFolder: () => answers.folder,
    DiscardPending: (id) => { pending.delete(id); },
    ImportList: () => answers.importText,
    ExportList: (ids) => `/home/user/links-${ids.length}.txt`,
    HideWindow: () => {},
    // The dialogs' calls; GrabLinks answers answers.grab (a grabber Result).
    GrabLinks: () => answers.grab ?? { title: "", links: null },
    ChangeURL: (id, url) => {
      const j = mustFind(id);
      if (!["paused", "error", "queued"].includes(j.status)) throw new Error("pause the download before changing its address");
      j.url = url;
      announce(j);
    },
    SetWhenDone: (a) => (["none", "sleep", "hibernate", "shutdown"].includes(a) ? a : "none"),
    CancelWhenDone: () => {},
    OpenUpdatePage: () => {},
    OpenDownloadsFolder: () => {},
    OpenExtensionFolder: () => {},
    Quit: () => {},
    "shell.ready": () => {
      pageReady = true;
      setTimeout(() => { for (const [n, p] of early.splice(0)) transport.onEvent?.(n, copy(p)); }, 0);
    },
    "shell.minimise": () => {},
    "shell.toggleMaximise": () => {},
    "shell.setClipboard": () => {},
    "shell.beginDrag": () => {},
  };

  const transport = {
    onEvent: null,
    inBrowser: !!seed.inBrowser,
    call(name, args) {
      if (window.__fake.offline && name !== "shell.ready") return Promise.reject(new TypeError("Failed to fetch"));
      calls.push([name, copy(args)]);
      // The answer is made when the call comes and travels for a while, as the program's does:
      // events sent meanwhile are newer than it.
      return new Promise((resolve, reject) => {
        const answer = () => {
          if (failing[name] !== undefined) throw new Error(failing[name]);
          const fn = methods[name];
          if (!fn) throw new Error(`unknown method: ${name}`);
          return copy(fn(...args));
        };
        queueMicrotask(() => {
          let settle;
          try {
            const value = answer();
            settle = () => resolve(value);
          } catch (err) {
            settle = () => reject(new Error(err.message));
          }
          setTimeout(settle, seed.slow?.[name] ?? 1);
        });
      });
    },
  };
  window.__corvelTransport = transport;

  // The toy scheduler and engine: one step per tick.
  const step = () => {
    const active = jobs.filter((j) => ["probing", "downloading"].includes(j.status)).length;
    let free = (seed.slots ?? settings.maxConcurrent) - active;
    for (const j of jobs) {
      if (j.status === "probing") {
        Object.assign(j, { status: "downloading", conns: 4, speed: j.rate || 2e6 });
      } else if (j.status === "downloading" && !j.hold) {
        j.speed = j.rate || 2e6;
        j.done += j.speed * ((seed.tick || 200) / 1000);
        const total = j.size > 0 ? j.size : j.total || 5e6;
        if (j.done >= total) Object.assign(j, { done: total, size: total, status: "done", speed: 0, conns: 0, finishedAt: now() });
      } else if (j.status === "queued" && free > 0 && !(j.retryAt > now())) {
        free--;
        j.status = "probing";
      } else continue;
      announce(j);
    }
  };
  let timer = seed.tick === 0 ? null : setInterval(step, seed.tick || 200);

  window.__fake = {
    jobs, settings, calls, failing, offline: false,
    add(j) { const job = makeJob(j); jobs.push(job); announce(job); return job.id; },
    update(id, patch) { const j = find(id); Object.assign(j, patch); announce(j); },
    // An event as the program would send it, whether or not the job is still listed.
    emit(name, payload) { deliver(name, payload); },
    answers,
    // A browser download held for confirmation, announced as the program does; returns its id.
    capture(url, filename = "", headers = { Cookie: "session=1" }) {
      const id = `p${Date.now()}${++captureSeq}`;
      pending.set(id, { url, filename, headers });
      deliver("capture:confirm", { id, url, filename });
      return id;
    },
    pendingIds() { return [...pending.keys()]; },
    step,
    stop() { clearInterval(timer); timer = null; },
    callsOf(name) { return calls.filter(([n]) => n === name).map(([, a]) => a); },
  };
  for (const c of seed.captures || []) window.__fake.capture(c.url, c.filename || "");
})();
