// A small page for the shell's tests: records every event, shows a call's answer, and says it is
// ready so that the events kept for it arrive.
const transport = window.__corvelTransport;
window.received = [];

transport.onEvent = (name, payload) => {
  window.received.push({name, payload});
  const list = document.getElementById('events');
  if (list.children.length < 8) {
    const item = document.createElement('li');
    item.textContent = `${name} ${JSON.stringify(payload)}`;
    list.append(item);
  }
};
transport.call('shell.ready');

transport.call('Echo', ['hello', 42, {from: 'the page'}]).then((answer) => {
  document.getElementById('echo').textContent = JSON.stringify(answer);
  return transport.call('CallCount', []);
}).then((count) => {
  document.getElementById('count').textContent = String(count);
});
