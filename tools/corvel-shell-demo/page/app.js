// The demo page: calls the toy bindings and shows the events they send.
"use strict";
const api = corvel.api;
const $ = (id) => document.getElementById(id);

const log = (text) => {
  const item = document.createElement("li");
  item.textContent = text;
  $("log").prepend(item);
};
const show = (text, failed = false) => {
  $("result").textContent = text;
  $("result").classList.toggle("error", failed);
};

corvel.on("demo:log", (text) => log(text));
corvel.on("demo:tick", (p) => log(`tick ${p.seq + 1} of ${p.of}`));

$("minimise").onclick = () => corvel.minimise();
$("maximise").onclick = () => corvel.toggleMaximise();
$("close").onclick = () => api.Quit();

$("add").onsubmit = async (e) => {
  e.preventDefault();
  try {
    $("sum").textContent = "= " + (await api.Add(Number($("a").value), Number($("b").value)));
  } catch (err) {
    show(err.message, true);
  }
};
$("fail").onclick = () => api.Fail("this failed on purpose: nothing to fix").catch((err) => show(err.message, true));
$("sleep").onclick = async () => {
  show("sleeping in C++…");
  show(`slept ${await api.Sleep(2000)} ms`);
};
$("copy").onclick = async () => {
  await corvel.setClipboard($("greeting").textContent);
  show("copied");
};
$("ticks").onclick = () => api.EmitEvents("demo:tick", 5);

(async () => {
  const hello = await api.Hello();
  $("greeting").textContent = `${hello.greeting} (version ${hello.version})`;
  $("greeting").classList.remove("muted");
  await api.EmitEvents("demo:tick", 3);
  setTimeout(() => api.ShowWindow(), 2000); // a window started hidden shows itself
})();
