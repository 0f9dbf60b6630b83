#!/usr/bin/env node
// Writes the two builds of the extension from the one source in src/, and their packages:
//   <out>/chromium — Manifest V3, background service worker, fixed ID from chromium-key.pub
//   <out>/firefox  — Manifest V2 event page with the add-on ID the host accepts
//   <out>/corvel-extension-<version>-chromium.zip and <out>/corvel-extension-<version>-firefox.xpi
// The toolbar icons are rendered from the program's artwork (assets/) with rsvg-convert; the
// packages are written by `cmake -E tar`.
// Usage: node build.mjs [out] [--version V] [--cmake PATH]   (default out: ./dist)
// No bundler: the sources are copied as they are.
import {spawnSync} from 'node:child_process';
import {cpSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The program's own icon.
const ARTWORK = path.join(here, '../assets/icons/app.corvel.Corvel.svg');
export const ICON_SIZES = [16, 32, 48, 128];
export const DEFAULT_VERSION = '1.1.2';
const FIREFOX_ADDON_ID = 'download-manager@corvel.app';

const icons = Object.fromEntries(ICON_SIZES.map((n) => [String(n), `icons/${n}.png`]));

function common(version) {
  return {
    name: 'Corvel Download Manager',
    short_name: 'Corvel',
    version,
    description: 'Sends your downloads to Corvel Download Manager, with their cookies and referrer.',
    icons,
    options_ui: {page: 'options.html', open_in_tab: false},
    content_scripts: [{matches: ['<all_urls>'], js: ['content.js'], all_frames: true, run_at: 'document_start'}],
  };
}
const permissions = ['downloads', 'nativeMessaging', 'cookies', 'storage', 'contextMenus', 'scripting', 'webRequest'];
const toolbar = {default_title: 'Corvel: capturing downloads', default_icon: icons};

export function chromiumManifest(version = DEFAULT_VERSION) {
  return {
    manifest_version: 3,
    ...common(version),
    // The public half of the key fixes the extension's ID when it is loaded unpacked.
    key: readFileSync(path.join(here, 'chromium-key.pub'), 'utf8').trim(),
    minimum_chrome_version: '116',
    background: {service_worker: 'background.js', type: 'module'},
    action: toolbar,
    permissions,
    host_permissions: ['<all_urls>'],
  };
}

export function firefoxManifest(version = DEFAULT_VERSION) {
  return {
    manifest_version: 2,
    ...common(version),
    browser_specific_settings: {gecko: {id: FIREFOX_ADDON_ID, strict_min_version: '115.0'}},
    background: {scripts: ['background.js'], type: 'module', persistent: false},
    browser_action: toolbar,
    // history: a captured download is erased from the Library, which Firefox keeps in the history.
    permissions: [...permissions, 'history', '<all_urls>'],
  };
}

export const packageName = (flavor, version = DEFAULT_VERSION) =>
  `corvel-extension-${version}-${flavor}.${flavor === 'firefox' ? 'xpi' : 'zip'}`;

function run(program, args, options) {
  const r = spawnSync(program, args, {stdio: ['ignore', 'inherit', 'inherit'], ...options});
  if (r.error || r.status !== 0) {
    throw new Error(`${program} ${args.join(' ')} failed: ${r.error?.message ?? `exit code ${r.status}`}`);
  }
}

function filesUnder(dir, prefix = '') {
  return readdirSync(dir, {withFileTypes: true}).flatMap((e) =>
    e.isDirectory() ? filesUnder(path.join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`]).sort();
}

export function build(out, {version = DEFAULT_VERSION, cmake = 'cmake'} = {}) {
  for (const [flavor, manifest] of [['chromium', chromiumManifest(version)], ['firefox', firefoxManifest(version)]]) {
    const dir = path.join(out, flavor);
    rmSync(dir, {recursive: true, force: true});
    mkdirSync(path.join(dir, 'icons'), {recursive: true});
    cpSync(path.join(here, 'src'), dir, {recursive: true});
    for (const n of ICON_SIZES) {
      run('rsvg-convert', [`--width=${n}`, `--height=${n}`, `--output=${path.join(dir, icons[n])}`, ARTWORK]);
    }
    writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify(manifest, null, 2) + '\n');
    // Entries relative to the build's folder: the stores and Firefox want manifest.json at the root.
    const pkg = path.join(out, packageName(flavor, version));
    rmSync(pkg, {force: true});
    run(cmake, ['-E', 'tar', 'cf', pkg, '--format=zip', ...filesUnder(dir)], {cwd: dir});
  }
  cpSync(path.join(here, 'README.md'), path.join(out, 'README.md'));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const option = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args.splice(i, 2)[1] : undefined;
  };
  const version = option('--version') ?? DEFAULT_VERSION;
  const cmake = option('--cmake') ?? 'cmake';
  build(path.resolve(args[0] ?? path.join(here, 'dist')), {version, cmake});
}
