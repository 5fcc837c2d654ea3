// Test plumbing for the browser application: starts the real `tevke` program on a free
// loopback port, launches Debian's Chromium through playwright-core with a fresh profile,
// and keeps screenshots as artefacts under the build directory.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.TEVKE_CHROMIUM || '/usr/bin/chromium';

export function binaryPath() {
  const bin = process.env.TEVKE_BINARY;
  if (!bin) throw new Error('TEVKE_BINARY must name the tevke program (build/<dir>/bin/tevke)');
  return bin;
}

export function artifactDir() {
  const dir = process.env.TEVKE_ARTIFACT_DIR || path.join(path.dirname(path.dirname(binaryPath())), 'artifacts', 'browser');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

/** A TCP port that was free a moment ago on 127.0.0.1. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Starts tevke with --no-browser on a free port (extra arguments appended) and waits until
 * /api/health answers. Resolves to { base, port, proc, output(), stop() }.
 */
export async function startTevke(extra = []) {
  let lastError = null;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const proc = spawn(binaryPath(), ['--no-browser', '--port', String(port), ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    proc.stdout.on('data', (d) => (out += d));
    proc.stderr.on('data', (d) => (out += d));
    const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
    const base = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 100; i++) {
      const code = await Promise.race([exited, sleep(100).then(() => undefined)]);
      if (code !== undefined) break;
      try {
        const res = await fetch(`${base}/api/health`);
        if (res.ok) {
          // the banner names the port actually bound (the search may have moved on)
          const m = /localhost:(\d+)\//.exec(out);
          const bound = m ? +m[1] : port;
          const realBase = `http://127.0.0.1:${bound}`;
          return {
            base: realBase,
            port: bound,
            proc,
            output: () => out,
            stop: async () => {
              if (proc.exitCode === null) {
                proc.kill('SIGINT');
                const done = await Promise.race([exited, sleep(5000).then(() => 'timeout')]);
                if (done === 'timeout') proc.kill('SIGKILL');
              }
            },
          };
        }
      } catch { /* not listening yet */ }
    }
    lastError = new Error(`tevke did not start on port ${port}:\n${out}`);
    if (proc.exitCode === null) proc.kill('SIGKILL');
  }
  throw lastError;
}

/** Launches headless Chromium with a new, empty profile directory. */
export async function launchBrowser() {
  // playwright-core gives every launch its own new temporary --user-data-dir and removes it
  // on close; the flags below keep the browser quiet and off the network.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
      '--disable-features=Translate,MediaRouter,OptimizationHints',
      '--lang=tr-TR',
    ],
  });
  return browser;
}

export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

/** A new page (in its own context) with console errors collected in page.errors. */
export async function newPage(browser, { viewport = DESKTOP, mobile = false } = {}) {
  const context = await browser.newContext({
    viewport,
    deviceScaleFactor: 1,
    isMobile: mobile,
    hasTouch: mobile,
    locale: 'tr-TR',
    timezoneId: 'Europe/Istanbul',
    userAgent: mobile
      ? 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36'
      : undefined,
  });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  return page;
}

export async function screenshot(page, name) {
  const file = path.join(artifactDir(), `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

/** Polls fn until it returns a truthy value; bounded in time. */
export async function waitFor(fn, { timeout = 15000, interval = 100, message = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${message} (last: ${JSON.stringify(last)})`);
}

export const tmpDir = () => fs.mkdtempSync(path.join(os.tmpdir(), 'tevke-browser-'));

function run(cmd, args) {
  return execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

/**
 * A second installation inside a network namespace made for the test, joined to this
 * machine by a veth pair with private addresses (10.213.N.1 here, 10.213.N.2 there). Its
 * API is driven with curl inside the namespace. Resolves to
 * { address, api(path, body) → parsed JSON, stop() }.
 */
export async function startPeerInNamespace() {
  const n = 1 + (process.pid % 250);
  const ns = `tevke-web-${process.pid}`;
  const hostIf = `vethtw${process.pid % 100000}`;
  const peerIf = `vethtp${process.pid % 100000}`;
  const hostIp = `10.213.${n}.1`;
  const peerIp = `10.213.${n}.2`;
  const cleanup = () => {
    try { run('ip', ['netns', 'del', ns]); } catch { /* not made */ }
    try { run('ip', ['link', 'del', hostIf]); } catch { /* gone with the namespace */ }
  };
  cleanup();
  run('ip', ['netns', 'add', ns]);
  let proc = null;
  try {
    run('ip', ['link', 'add', hostIf, 'type', 'veth', 'peer', 'name', peerIf]);
    run('ip', ['link', 'set', peerIf, 'netns', ns]);
    run('ip', ['addr', 'add', `${hostIp}/30`, 'dev', hostIf]);
    run('ip', ['link', 'set', hostIf, 'up']);
    run('ip', ['-n', ns, 'addr', 'add', `${peerIp}/30`, 'dev', peerIf]);
    run('ip', ['-n', ns, 'link', 'set', peerIf, 'up']);
    run('ip', ['-n', ns, 'link', 'set', 'lo', 'up']);
    const port = 18765;
    proc = spawn('ip', ['netns', 'exec', ns, binaryPath(), '--no-browser', '--port', String(port), '--pair-ip', peerIp],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    proc.stdout.on('data', (d) => (out += d));
    proc.stderr.on('data', (d) => (out += d));
    const api = (pathAndQuery, body = '') => JSON.parse(run('ip', ['netns', 'exec', ns, 'curl', '-s', '-m', '10',
      '-X', 'POST', '--data-binary', body, `http://127.0.0.1:${port}${pathAndQuery}`]));
    await waitFor(() => {
      try {
        return JSON.parse(run('ip', ['netns', 'exec', ns, 'curl', '-s', '-m', '2', `http://127.0.0.1:${port}/api/health`])).app === 'tevke';
      } catch { return false; }
    }, { timeout: 10000, message: `the peer tevke to start (${out})` });
    return {
      address: peerIp,
      api,
      stop: async () => {
        if (proc && proc.exitCode === null) {
          proc.kill('SIGINT');
          await sleep(500);
          run('ip', ['netns', 'pids', ns]).split(/\s+/).filter(Boolean).forEach((pid) => {
            try { process.kill(Number(pid), 'SIGKILL'); } catch { /* already gone */ }
          });
        }
        cleanup();
      },
    };
  } catch (err) {
    if (proc && proc.exitCode === null) proc.kill('SIGKILL');
    cleanup();
    throw err;
  }
}

/** The page's video position, in seconds. */
export const videoTime = (page) => page.evaluate(() => document.getElementById('video').currentTime);
/** The player's state as the page marks it on <body>. */
export const playerStateOf = (page) => page.evaluate(() => document.body.dataset.player || '');

/** A value of the application's state, read through its own module ("lists", "current.name"). */
export const appStateOf = (page, path) => page.evaluate(async (keys) => {
  const { app } = await import('/app/state.js');
  return keys.split('.').reduce((o, k) => (o === null || o === undefined ? o : o[k]), app);
}, path);

/** Waits until the video plays past `minTime` seconds. */
export async function waitPlayingPast(page, minTime, what) {
  await waitFor(async () => (await videoTime(page)) > minTime && (await playerStateOf(page)) === 'playing',
    { timeout: 30000, message: `${what} to play past ${minTime}s` });
}
