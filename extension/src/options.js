import {DEFAULT_OPTIONS, HOST_MISSING, createCapture, parseList} from './capture.js';

const api = globalThis.browser ?? globalThis.chrome;
const flavor = api.downloads.onDeterminingFilename ? 'chromium' : 'firefox';
const capture = createCapture({api, flavor, ownId: api.runtime.id});
const form = document.getElementById('options');
const field = (id) => document.getElementById(id);
const lists = {includeExts: true, excludeExts: true, includeSites: false, excludeSites: false};  // strip dots?

// Whether the browser can reach Corvel: shown above the options, asked afresh on every opening.
function showHost(missing) {
  field('host').hidden = !missing;
  field('host').textContent = missing ? HOST_MISSING : '';
}

async function load() {
  const s = await api.storage.local.get({capture: true, options: DEFAULT_OPTIONS, hostMissing: false});
  showHost(s.hostMissing === true);
  const o = {...DEFAULT_OPTIONS, ...s.options};
  field('capture').checked = s.capture !== false;
  field('minSizeKB').value = o.minSizeKB;
  for (const k of Object.keys(lists)) field(k).value = o[k].join(' ');
}

form.addEventListener('submit', async (e) => {
  e.preventDefault();
  const options = {minSizeKB: Math.max(0, Math.floor(Number(field('minSizeKB').value) || 0))};
  for (const [k, stripDots] of Object.entries(lists)) options[k] = parseList(field(k).value, {stripDots});
  await api.storage.local.set({capture: field('capture').checked, options});
  field('status').textContent = 'Saved';
  await load();
});

api.storage.onChanged.addListener((changes, area) => {
  if (area === 'local' && changes.hostMissing) showHost(changes.hostMissing.newValue === true);
});
load();
// The answer lands in storage (hostMissing), which the listener above shows.
capture.checkHost().catch(() => {});
