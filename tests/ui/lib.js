'use strict';
// Test equipment for the browser tests: free ports, the real ReelWright binary on a
// temporary workspace, the lite model runtime (as a stand-in for Ollama, or as itself),
// generated footage and the system Chromium.
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const http = require('http');

const REPO = path.resolve(__dirname, '..', '..');
const MODEL_SERVER = path.join(REPO, 'models', 'lite', 'server.js');
// What turns the lite runtime into a stand-in for Ollama: its model names, pulls of any
// model, and the fault controls.
const STAND_IN_ARGS = ['--controls', '--pull-any', '--models', 'gemma3:4b,embeddinggemma:latest'];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Waits for a line on a child's standard output that matches `pattern`, with a deadline.
function waitForLine(child, pattern, ms, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => finish(new Error(`${what} did not start within ${ms} ms; output:\n${seen}`)), ms);
    function finish(err, value) {
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.off('exit', onExit);
      if (err) reject(err); else resolve(value);
    }
    function onData(chunk) {
      seen += chunk.toString();
      const m = seen.match(pattern);
      if (m) finish(null, m);
    }
    function onExit(code) { finish(new Error(`${what} exited with ${code} before it was ready; output:\n${seen}`)); }
    child.stdout.on('data', onData);
    child.on('exit', onExit);
  });
}

function httpJson(port, method, pathname, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const req = http.request({
      host: '127.0.0.1', port, method, path: pathname,
      headers: { Host: `127.0.0.1:${port}`, ...(data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {}), ...headers },
    }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => {
        let json = null;
        try { json = JSON.parse(text); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, json, text });
      });
    });
    req.on('error', reject);
    req.setTimeout(60000, () => req.destroy(new Error(`${method} ${pathname} timed out`)));
    if (data) req.write(data);
    req.end();
  });
}

class ReelWright {
  constructor(binary, workspace, env = {}) {
    this.binary = binary;
    this.workspace = workspace;
    this.extraEnv = env;
    this.child = null;
    this.port = 0;
    this.stderr = '';
  }

  async start() {
    this.port = await freePort();
    const env = { ...process.env, ...this.extraEnv, REELWRIGHT_WORKSPACE: this.workspace, REELWRIGHT_PORT: String(this.port) };
    this.child = spawn(this.binary, ['--no-window'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stderr.on('data', (c) => { this.stderr += c.toString(); });
    const m = await waitForLine(this.child, /ReelWright: (http:\/\/127\.0\.0\.1:\d+)/, 60000, 'ReelWright');
    this.url = m[1];
    return this;
  }

  get(pathname) { return httpJson(this.port, 'GET', pathname); }

  async post(pathname, body = {}) {
    const state = await this.get('/api/state');
    return httpJson(this.port, 'POST', pathname, body, { 'X-ReelWright-Token': state.json.token });
  }

  // Whether this build of the server has a route: an unknown path answers exactly "Not found".
  async hasRoute(method, pathname) {
    const r = method === 'GET' ? await this.get(pathname) : await this.post(pathname, {});
    return !(r.status === 404 && r.json && r.json.error === 'Not found');
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    try { await this.post('/api/quit'); } catch { /* already gone */ }
    const timer = setTimeout(() => { if (this.child.exitCode === null) this.child.kill('SIGKILL'); }, 15000);
    await exited;
    clearTimeout(timer);
  }
}

class ModelServer {
  async start(extraArgs = []) {
    this.child = spawn(process.execPath, [MODEL_SERVER, '--port', '0', ...STAND_IN_ARGS, ...extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stderr.on('data', () => {});
    const m = await waitForLine(this.child, /listening on [^:\s]+:(\d+)/, 60000, 'The model-server stand-in');
    this.port = Number(m[1]);
    return this;
  }

  // Test equipment of the stand-in: faults, reset.
  async control(pathname, body = {}) {
    const r = await httpJson(this.port, 'POST', pathname, body);
    if (r.status !== 200) throw new Error(`stand-in ${pathname} answered ${r.status}: ${r.text}`);
    return r.json;
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => { if (this.child.exitCode === null) this.child.kill('SIGKILL'); }, 5000);
    await exited;
    clearTimeout(timer);
  }
}

// Short real clips made by ffmpeg's test sources, in two folders below the root.
function makeFootage(root) {
  const clips = [
    ['Harbour', 'harbour_drone_shot.mp4', 'testsrc=duration=4:size=320x180:rate=25'],
    ['Harbour', 'boats_at_the_pier.mp4', 'testsrc2=duration=3:size=320x180:rate=25'],
    ['Forest', 'pine_forest_walk.mp4', 'smptebars=duration=3:size=320x180:rate=25'],
    ['Forest', 'mountain_sunset.mp4', 'mandelbrot=size=320x180:rate=25'],
  ];
  for (const [folder, name, source] of clips) {
    const dir = path.join(root, folder);
    fs.mkdirSync(dir, { recursive: true });
    const extra = source.startsWith('mandelbrot') ? ['-t', '3'] : [];
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', source, ...extra,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-y', path.join(dir, name)]);
  }
  return clips.map(([folder, name]) => path.join(root, folder, name));
}

// Six distinct short clips in one folder, for a scan that runs long enough to pause.
function makeMoreFootage(root) {
  fs.mkdirSync(root, { recursive: true });
  for (let i = 0; i < 6; i++) {
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi',
      '-i', `testsrc2=duration=${2 + i}:size=${256 + 16 * i}x144:rate=25`,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-y', path.join(root, `street_${i}.mp4`)]);
  }
}

// A workspace whose video tools are the system's own, so the server counts them as present.
function linkVideoTools(workspace) {
  const bin = path.join(workspace, 'runtime', 'ffmpeg', 'bin');
  fs.mkdirSync(bin, { recursive: true });
  for (const tool of ['ffmpeg', 'ffprobe']) {
    const found = execFileSync('sh', ['-c', `command -v ${tool}`]).toString().trim();
    fs.symlinkSync(found, path.join(bin, tool));
  }
}

// A stand-in `ollama` command on PATH so that setup adopts it instead of downloading; the
// server starts it as `ollama serve` with OLLAMA_HOST set, which the stand-in honours.
function fakeOllamaDir(extraArgs = []) {
  const dir = tempDir('rw-ui-bin-');
  const script = path.join(dir, 'ollama');
  const args = [...STAND_IN_ARGS, ...extraArgs].map((a) => `'${a.replace(/'/g, "'\\''")}'`).join(' ');
  fs.writeFileSync(script, `#!/bin/sh\nexec '${process.execPath}' '${MODEL_SERVER}' "$@" ${args}\n`, { mode: 0o755 });
  return dir;
}

function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      const found = execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
      if (found) return found;
    } catch { /* try the next */ }
  }
  throw new Error('No Chromium found on PATH (install the Debian package chromium)');
}

async function launchBrowser() {
  const { chromium } = require('playwright-core');
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Sandbox off only as root, where Chromium refuses to start with it.
    chromiumSandbox: !root,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Polls `fn` until it returns a truthy value or the deadline passes.
async function until(fn, ms, what) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) { last = err; }
    if (Date.now() > end) throw new Error(`Timed out after ${ms} ms waiting for ${what}${last instanceof Error ? ': ' + last.message : ''}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

module.exports = { REPO, freePort, tempDir, ReelWright, ModelServer, makeFootage, makeMoreFootage, linkVideoTools, fakeOllamaDir, launchBrowser, until, httpJson };
