// Starts the built corvel executable with no display, in a temporary HOME: by default the desktop
// program, which then serves the page through the web front end and prints its one-time address.
import {spawn} from 'node:child_process';
import {mkdtemp, mkdir, rm, chmod} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import path from 'node:path';

const ADDRESS = /open (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/;

// A temporary HOME with the folders the program uses, and the environment that points at it
// (no display, no session bus, no proxy).
export async function makeHome() {
  const home = await mkdtemp(path.join(tmpdir(), 'corvel-e2e-home-'));
  const dirs = {
    config: path.join(home, '.config'),
    data: path.join(home, '.local/share'),
    run: path.join(home, 'run'),
    tmp: path.join(home, 'tmp'),
    downloads: path.join(home, 'Downloads'),
  };
  for (const d of Object.values(dirs)) await mkdir(d, {recursive: true});
  await chmod(dirs.run, 0o700);

  const env = {...process.env};
  for (const k of Object.keys(env)) if (/_proxy$/i.test(k)) delete env[k];
  Object.assign(env, {
    HOME: home, XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.data, XDG_RUNTIME_DIR: dirs.run,
    TMPDIR: dirs.tmp, DISPLAY: '', WAYLAND_DISPLAY: '', DBUS_SESSION_BUS_ADDRESS: 'disabled:',
  });
  return {home, dirs, env, stateDir: path.join(dirs.config, 'Brisko')};
}

export function corvelExe() {
  const exe = process.env.CORVEL_EXE;
  if (!exe) throw new Error('CORVEL_EXE is not set: point it at the built corvel executable');
  return exe;
}

// Starts corvel with args (none: the desktop program, which has no display here) in a fresh
// HOME, or in the given one, and resolves once its stderr matched pattern (group 1: the address).
export async function startCorvel({timeoutMs = 60000, args = [], pattern = ADDRESS, prepared} = {}) {
  const exe = corvelExe();
  const {home, dirs, env, stateDir} = prepared ?? await makeHome();
  const child = spawn(exe, args, {env, stdio: ['ignore', 'pipe', 'pipe']});
  let stderr = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({code, signal})));
  child.stdout.on('data', () => {});

  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`corvel printed no address within ${timeoutMs} ms:\n${stderr}`)), timeoutMs);
    child.stderr.on('data', (d) => {
      stderr += d;
      const m = pattern.exec(stderr);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    exited.then(({code, signal}) => {
      clearTimeout(timer);
      reject(new Error(`corvel exited (${code ?? signal}) before printing its address:\n${stderr}`));
    });
  });

  return {
    url,
    home,
    downloads: dirs.downloads,
    stateDir,
    runDir: dirs.run,
    exited,
    stderr: () => stderr,
    // Sends a signal and waits for the process to end; past the grace period it is killed.
    async stop(signal = 'SIGTERM', graceMs = 30000) {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
    async cleanup() {
      await this.stop('SIGKILL');
      await rm(home, {recursive: true, force: true});
    },
  };
}

// A new tab of browser on the program's page (viewport when given, reduced motion), its script
// errors and console errors pushed to errors, resolved once the page says the engine is ready.
export async function openProgramPage(browser, program, errors, {viewport} = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  await page.emulateMedia({reducedMotion: 'reduce'});
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) errors.push(m.text());
  });
  await page.goto(program.url);
  await page.waitForFunction(() => document.getElementById('conn-text')?.textContent === 'Engine ready', null, {timeout: 30000});
  return page;
}
