import {DEFAULT_OPTIONS, parseList} from './capture.js';

const api = globalThis.browser ?? globalThis.chrome;
const form = document.getElementById('options');
const field = (id) => document.getElementById(id);
const lists = {includeExts: true, excludeExts: true, includeSites: false, excludeSites: false};  // strip dots?

async function load() {
  const s = await api.storage.local.get({capture: true, options: DEFAULT_OPTIONS});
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

load();
