// The page's transport in the loopback web front end: calls are JSON POSTs to /call/<name>,
// events arrive on one WebSocket (/events) that reconnects when it drops. The page's runtime
// reads window.__corvelTransport; this script runs before any other script of the page.
//
// The session's key arrives once, in the address's fragment after the log-in; it is kept in
// this origin's own storage (which no other server on this host can read, unlike the cookie)
// and sent with every call and on the event socket.
(() => {
  'use strict';
  const keyName = 'corvel-session';
  const given = /(?:^#|&)corvel-session=([0-9a-f]+)/.exec(location.hash);
  if (given) {
    localStorage.setItem(keyName, given[1]);
    history.replaceState(null, '', location.pathname + location.search);
  }
  const key = () => localStorage.getItem(keyName) ?? '';
  let socket = null;
  let ready = false;  // the page asked for events: say so on every (re)connected socket
  let delay = 250;

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    socket = new WebSocket(`${scheme}://${location.host}/events?session=${encodeURIComponent(key())}`);
    socket.onopen = () => {
      delay = 250;
      if (ready) socket.send('ready');
    };
    socket.onmessage = (message) => {
      let event;
      try {
        event = JSON.parse(message.data);
      } catch {
        return;
      }
      if (typeof transport.onEvent === 'function') transport.onEvent(event.name, event.payload);
    };
    socket.onclose = () => {
      socket = null;
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, 5000);
    };
  }

  async function post(name, args) {
    const response = await fetch(`/call/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Corvel-Session': key()},
      body: JSON.stringify(args),
      credentials: 'same-origin',
      cache: 'no-store',
    });
    // The session ended (the program restarted): back to the login page.
    const login = response.headers.get('X-Corvel-Login');
    if (response.status === 403 && login === '/login') location.assign(login);
    const text = await response.text();
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw new Error(`${name} was refused (HTTP ${response.status}): ${text.split('\n')[0]}`);
    }
    if (reply && typeof reply === 'object' && 'error' in reply) throw new Error(String(reply.error));
    if (!response.ok || !reply || typeof reply !== 'object') throw new Error(`${name} failed (HTTP ${response.status})`);
    return reply.result;
  }

  const transport = {
    inBrowser: true,
    // Where the page fetches the finished file of a job (the program serves it to this session).
    fileAddress: (id) => `/file/${encodeURIComponent(id)}?session=${encodeURIComponent(key())}`,
    call(name, args = []) {
      if (name === 'shell.ready') {
        ready = true;
        if (socket && socket.readyState === WebSocket.OPEN) socket.send('ready');
        return Promise.resolve(null);
      }
      // A browser page writes its own clipboard; the server has none to write.
      if (name === 'shell.setClipboard') {
        return navigator.clipboard.writeText(String(args[0] ?? '')).then(() => null);
      }
      return post(name, args);
    },
    onEvent: null,
  };

  window.__corvelTransport = transport;
  connect();
})();
