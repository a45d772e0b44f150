'use strict';
// Installs the program with `cmake --install` into a temporary DESTDIR and starts the
// installed copy as a user would: its files where a Linux desktop looks for them, the
// workspace made under $XDG_DATA_HOME/ReelWright/Library, the interface served from the
// installed files, and --quit with the same port ending it.
//
// Usage: node tests/install/run.js BUILD_DIR
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { freePort, httpJson, until } = require('../ui/lib.js');

const build = path.resolve(process.argv[2] || 'build');
const temp = fs.mkdtempSync(path.join(os.tmpdir(), 'rw-install-'));
let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures += 1;
    console.log(`FAIL: ${what}`);
  }
}

async function main() {
  const root = path.join(temp, 'root');
  execFileSync('cmake', ['--install', build, '--prefix', '/usr'], { env: { ...process.env, DESTDIR: root }, stdio: ['ignore', 'ignore', 'inherit'] });
  const usr = path.join(root, 'usr');
  for (const file of ['bin/reelwright', 'share/reelwright/web/index.html', 'share/reelwright/packaging/runtime-downloads.json',
    'share/reelwright/models/lite/server.js', 'share/reelwright/models/lite/node_modules/@vladmandic/human/package.json',
    'share/applications/reelwright.desktop', 'share/icons/hicolor/scalable/apps/reelwright.svg', 'share/doc/reelwright/copyright']) {
    check(fs.existsSync(path.join(usr, file)), `${file} is installed`);
  }
  const desktop = fs.readFileSync(path.join(usr, 'share/applications/reelwright.desktop'), 'utf8');
  for (const line of ['[Desktop Entry]', 'Type=Application', 'Exec=reelwright --desktop', 'Icon=reelwright']) {
    check(desktop.split('\n').includes(line), `the launcher has "${line}"`);
  }
  check(fs.readFileSync(path.join(usr, 'share/icons/hicolor/scalable/apps/reelwright.svg'), 'utf8').startsWith('<svg'), 'the icon is SVG');

  // A user's environment: no workspace named, data under a fresh XDG_DATA_HOME.
  const port = await freePort();
  const xdg = path.join(temp, 'xdg');
  const env = { ...process.env, XDG_DATA_HOME: xdg, HOME: path.join(temp, 'home'), REELWRIGHT_PORT: String(port) };
  for (const key of Object.keys(env)) if (key.startsWith('REELWRIGHT_') && key !== 'REELWRIGHT_PORT') delete env[key];
  const program = path.join(usr, 'bin', 'reelwright');
  const child = spawn(program, ['--no-window'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));

  const workspace = path.join(xdg, 'ReelWright', 'Library');
  let state = null;
  await until(async () => {
    try {
      state = (await httpJson(port, 'GET', '/api/state')).json;
      return true;
    } catch { return false; }
  }, 60000, `the installed program to serve (output: ${output})`);
  check(state.workspace === workspace, `the workspace is ${workspace}, not ${state.workspace}`);
  const page = await httpJson(port, 'GET', '/');
  check(page.status === 200 && /<html/i.test(page.text), 'the interface is served from the installed files');
  const log = path.join(workspace, 'data', 'server.log');
  check(fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes(`ReelWright: http://127.0.0.1:${port}`), 'the address is in data/server.log');

  execFileSync(program, ['--quit'], { env, timeout: 30000 });
  const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
  const code = await exited;
  clearTimeout(timer);
  check(code === 0, `the installed program quits with status 0 (got ${code}; output: ${output})`);
}

main()
  .catch((e) => { failures += 1; console.log(`FAIL: ${e && e.stack || e}`); })
  .finally(() => {
    fs.rmSync(temp, { recursive: true, force: true });
    console.log(failures ? `${failures} check(s) failed` : 'installed program: all checks passed');
    process.exit(failures ? 1 : 0);
  });
