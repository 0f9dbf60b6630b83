// Tells the background when a link is clicked with Alt held: that download stays with the
// browser. A plain script (content scripts cannot be modules).
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  document.addEventListener(
    'click',
    (e) => {
      if (!e.altKey) return;
      const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
      if (a) api.runtime.sendMessage({altClick: a.href}).catch?.(() => {});
    },
    true,
  );
})();
