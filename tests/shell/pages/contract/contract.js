// The shell contract, run by the page itself against the demo bindings. The results go to the
// test through the test-only binding Report({cases, stubs, early, clipboard}), then the page quits.
"use strict";
const api = corvel.api;

const received = { early: [], tick: [], stream: [] };
for (const name of Object.keys(received)) corvel.on(name, (payload) => received[name].push(payload));

const cases = {};
const run = async (name, fn) => {
  try {
    await fn();
    cases[name] = "ok";
  } catch (err) {
    cases[name] = String((err && err.message) || err);
  }
};
const expectEqual = (got, want, what) => {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
};
const rejectionOf = async (promise) => {
  try {
    await promise;
  } catch (err) {
    if (!(err instanceof Error)) throw new Error(`rejected with ${JSON.stringify(err)}, not an Error`);
    return err;
  }
  throw new Error("the call resolved; want a rejection");
};
const until = (done, what, ms = 30000) =>
  new Promise((resolve, reject) => {
    const start = Date.now();
    const poll = () => {
      if (done()) return resolve();
      if (Date.now() - start > ms) return reject(new Error(`gave up waiting for ${what}`));
      setTimeout(poll, 10);
    };
    poll();
  });

window.addEventListener("DOMContentLoaded", async () => {
  // First, before any call emits something that would carry the kept events along.
  await run("early events", async () => {
    await until(() => received.early.length >= 3, "the events emitted before the page was ready");
    // JSON.parse keeps "__proto__" as a plain key, as the program sent it.
    expectEqual(received.early, JSON.parse('[{"n":1},{"n":2,"__proto__":"kept"},{"n":3}]'), "early events");
  });

  await run("round trip", async () => {
    const args = ["ünïcødé \u2028 \"quoted\"", 42, -1.5, true, null, { k: [1, 2, { deep: "x" }] }, [3, "y"]];
    expectEqual(await api.Echo(...args), args, "Echo");
    expectEqual(await api.Add(40, 2), 42, "Add");
    expectEqual(await api.Echo(), [], "Echo without arguments");
  });

  await run("errors", async () => {
    expectEqual((await rejectionOf(api.Fail("disk is full: free some space, then resume"))).message,
                "disk is full: free some space, then resume", "Fail");
    expectEqual((await rejectionOf(api.Add("x", 1))).message, "Add needs two numbers", "Add");
    expectEqual((await rejectionOf(corvel.call("NoSuchMethod"))).message, "unknown method: NoSuchMethod", "unknown");
    expectEqual((await rejectionOf(corvel.call("shell.noSuchThing"))).message, "unknown method: shell.noSuchThing",
                "unknown shell operation");
    const thrown = await rejectionOf(corvel.call("Throw"));
    if (!thrown.message.startsWith("Throw failed: ")) throw new Error(`Throw: ${thrown.message}`);
    expectEqual(await api.Add(1, 1), 2, "a call after a handler threw");
  });

  await run("event", async () => {
    expectEqual(await api.EmitEvents("tick", 1), 1, "EmitEvents");
    await until(() => received.tick.length === 1, "the event");
    expectEqual(received.tick, [{ seq: 0, of: 1 }], "payload");
  });

  await run("concurrent calls while events stream", async () => {
    const count = 400;
    const streaming = api.EmitEvents("stream", count);
    const calls = [];
    for (let i = 0; i < 100; i++) calls.push(i % 10 === 0 ? api.Sleep(30 + i) : api.Add(i, 1000));
    const results = await Promise.all(calls);
    results.forEach((r, i) => {
      const want = i % 10 === 0 ? 30 + i : i + 1000;
      if (r !== want) throw new Error(`call ${i} answered ${r}, want ${want}`);
    });
    expectEqual(await streaming, count, "EmitEvents");
    await until(() => received.stream.length >= count, `${count} streamed events`);
    expectEqual(received.stream.length, count, "streamed events");
    received.stream.forEach((p, i) => {
      if (p.seq !== i) throw new Error(`streamed event ${i} carries seq ${p.seq}`);
    });
  });

  await run("clipboard", async () => {
    expectEqual(await corvel.setClipboard("copied by the page ✓"), null, "setClipboard");
  });

  await run("window operations", async () => {
    // Without a window manager nothing moves, but each operation answers and the page stays live.
    expectEqual(await corvel.call("shell.beginDrag"), null, "beginDrag without a held press");
    expectEqual(await corvel.toggleMaximise(), null, "toggleMaximise");
    expectEqual(await corvel.toggleMaximise(), null, "toggleMaximise back");
    expectEqual(await corvel.minimise(), null, "minimise");
    expectEqual((await rejectionOf(corvel.call("shell.setClipboard", 42))).message,
                "shell.setClipboard needs the text to copy", "setClipboard of a number");
  });

  await run("local storage", async () => {
    // The page keeps small preferences (the drawer's state) in local storage under its own scheme.
    localStorage.setItem("corvel.contract", "kept");
    expectEqual(localStorage.getItem("corvel.contract"), "kept", "stored item");
  });

  await run("navigation away is refused", async () => {
    const before = location.href;
    location.href = "http://127.0.0.1:9/elsewhere";
    await new Promise((resolve) => setTimeout(resolve, 300));
    expectEqual(location.href, before, "the page's address");
  });

  await corvel.call("Report", { cases, stubs: Object.keys(api), early: received.early });
  await api.Quit();
});
