#!/usr/bin/env node
// Writes the two builds of the extension from the one source in src/:
//   <out>/chromium — Manifest V3, background service worker, fixed ID from chromium-key.pub
//   <out>/firefox  — Manifest V2 event page with the add-on ID the host accepts
// Usage: node build.mjs [out]   (default: ./dist). No bundler: the sources are copied as they are.
import {cpSync, mkdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const VERSION = '1.1.2';
const FIREFOX_ADDON_ID = 'download-manager@corvel.app';

const common = {
  name: 'Corvel Download Manager',
  short_name: 'Corvel',
  version: VERSION,
  description: 'Sends your downloads to Corvel Download Manager, with their cookies and referrer.',
  options_ui: {page: 'options.html', open_in_tab: false},
  content_scripts: [{matches: ['<all_urls>'], js: ['content.js'], all_frames: true, run_at: 'document_start'}],
};
const permissions = ['downloads', 'nativeMessaging', 'cookies', 'storage', 'contextMenus', 'scripting', 'webRequest'];

export function chromiumManifest() {
  return {
    manifest_version: 3,
    ...common,
    // The public half of the key fixes the extension's ID when it is loaded unpacked.
    key: readFileSync(path.join(here, 'chromium-key.pub'), 'utf8').trim(),
    minimum_chrome_version: '116',
    background: {service_worker: 'background.js', type: 'module'},
    action: {default_title: 'Corvel: capturing downloads'},
    permissions,
    host_permissions: ['<all_urls>'],
  };
}

export function firefoxManifest() {
  return {
    manifest_version: 2,
    ...common,
    browser_specific_settings: {gecko: {id: FIREFOX_ADDON_ID, strict_min_version: '115.0'}},
    background: {scripts: ['background.js'], type: 'module', persistent: false},
    browser_action: {default_title: 'Corvel: capturing downloads'},
    permissions: [...permissions, '<all_urls>'],
  };
}

export function build(out) {
  for (const [flavor, manifest] of [['chromium', chromiumManifest()], ['firefox', firefoxManifest()]]) {
    const dir = path.join(out, flavor);
    rmSync(dir, {recursive: true, force: true});
    mkdirSync(dir, {recursive: true});
    cpSync(path.join(here, 'src'), dir, {recursive: true});
    writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify(manifest, null, 2) + '\n');
  }
  cpSync(path.join(here, 'README.md'), path.join(out, 'README.md'));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  build(path.resolve(process.argv[2] ?? path.join(here, 'dist')));
}
