// Tells the background about clicks on links: with Alt held, that download stays with the
// browser; a magnet link is offered to the program first, and opened as usual (by the browser's
// handler for it) when the program does not take it. A plain script (content scripts cannot be
// modules).
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  // Capture's switch, kept here so that a click can be decided at once: a click that is let
  // through cannot be held back later.
  let capturing = true;
  api.storage.local.get({capture: true}).then((s) => (capturing = s.capture !== false), () => {});
  api.storage.onChanged.addListener((changes, area) => {
    if (area === 'local' && changes.capture) capturing = changes.capture.newValue !== false;
  });

  const plainClick = (e) => e.button === 0 && !e.altKey && !e.ctrlKey && !e.shiftKey && !e.metaKey;

  document.addEventListener(
    'click',
    (e) => {
      const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
      if (!a) return;
      if (e.altKey) {
        api.runtime.sendMessage({altClick: a.href}).catch?.(() => {});
        return;
      }
      // Only the user's own clicks: a page's script clicking a link must not add downloads.
      if (!e.isTrusted || !capturing || !plainClick(e) || e.defaultPrevented || !/^magnet:\?/i.test(a.href)) return;
      e.preventDefault();
      const href = a.href;
      const fallBack = () => window.location.assign(href);
      try {
        Promise.resolve(api.runtime.sendMessage({magnet: href})).then((reply) => reply?.taken === true || fallBack(), fallBack);
      } catch {
        fallBack();
      }
    },
    true,
  );
})();
