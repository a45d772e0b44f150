#!/usr/bin/env node
'use strict';
// Browser tests of the interface: the real server on temporary workspaces, real ffmpeg
// footage, the model-server stand-in and the system's Chromium.
// Usage: node run.js <path of the reelwright binary> [output folder] [name filter]
// Screenshots of each main view go to the output folder (default: ui-output beside the binary).
const fs = require('fs');
const path = require('path');
const lib = require('./lib');

const binary = process.argv[2];
if (!binary || !fs.existsSync(binary)) {
  console.error('usage: node run.js <reelwright binary> [output folder] [name filter]');
  process.exit(2);
}
const outDir = path.resolve(process.argv[3] || path.join(path.dirname(binary), 'ui-output'));
const only = process.argv[4] || '';
fs.mkdirSync(outDir, { recursive: true });

class Skip extends Error {}
const skip = (reason) => { throw new Skip(reason); };

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

// ---------------------------------------------------------------------------------------
// Shared fixtures: one fresh workspace (nothing set up) and one ready workspace.

const cleanups = [];
let browser;
let fresh;
let ready;
let readyReason = '';
let footageRoot;
let scanCompleted = false;
let modelServer;
let consoleErrors = [];

async function newPage(server, target = '/', viewport = WIDE) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.on('pageerror', (e) => consoleErrors.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    // Missing stills of clips not yet sampled are expected 404s of images.
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) consoleErrors.push(m.text());
  });
  // Each step waits for what the page should show; on a loaded two-core machine the server
  // behind it can take well over 15 s for one step, so the test's own waits are generous.
  page.setDefaultTimeout(60000);
  await page.goto(server.url + target);
  await page.waitForSelector('body[data-loaded]');
  return page;
}

const WIDE = { width: 1440, height: 900 };
const SMALL = { width: 1024, height: 700 };

async function shot(page, name) {
  await page.screenshot({ path: path.join(outDir, name + '.png') });
}

// The same view at both sizes the interface is made for: NAME.png and NAME-1024.png.
async function shots(page, name) {
  const before = page.viewportSize();
  await page.setViewportSize(WIDE);
  await shot(page, name);
  await page.setViewportSize(SMALL);
  await shot(page, name + '-1024');
  await page.setViewportSize(before);
}

// Accessibility: axe-core (pinned in package-lock.json) over what the page shows now; a
// serious or critical violation fails the test with axe's own words.
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
async function accessible(page, where) {
  // Evaluated through the debugging protocol, which the page's script policy does not cover.
  await page.evaluate(AXE);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  check(bad.length === 0, `accessibility (${where}): ` + bad.map((v) => `${v.id}: ${v.help} — ${v.nodes.slice(0, 3)
    .map((n) => `${n.target.join(' ')} (${n.failureSummary.replace(/\s+/g, ' ')})`).join('; ')}`).join(' | '));
}

async function startFresh() {
  const workspace = lib.tempDir('rw-ui-fresh-');
  // Setup adopts this stand-in instead of downloading a model server; it starts with no
  // models so that setup has something to fetch.
  const bin = lib.fakeOllamaDir(['--models', '', '--no-detect', '--pull-delay-ms', '250']);
  const modelPort = await lib.freePort();
  fresh = await new lib.ReelWright(binary, workspace, {
    PATH: `${bin}:${process.env.PATH}`,
    REELWRIGHT_MODEL_PORT: String(modelPort),
  }).start();
  cleanups.push(async () => {
    await fresh.stop();
    fs.rmSync(workspace, { recursive: true, force: true });
    fs.rmSync(bin, { recursive: true, force: true });
  });
}

async function startReady() {
  if (ready || readyReason) return;
  // An empty body changes nothing: the route refuses it, or answers "Not found" when absent.
  if (!(await fresh.hasRoute('POST', '/api/scan'))) {
    readyReason = 'the server has no POST /api/scan yet (answers 404 "Not found")';
    return;
  }
  const workspace = lib.tempDir('rw-ui-ready-');
  footageRoot = lib.tempDir('rw-ui-footage-');
  lib.makeFootage(footageRoot);
  lib.linkVideoTools(workspace);
  // Image statistics are enough for these clips; object detection would only cost time.
  const models = await new lib.ModelServer().start(['--no-detect']);
  modelServer = models;
  cleanups.push(async () => {
    await models.stop();
    fs.rmSync(footageRoot, { recursive: true, force: true });
  });
  // No file manager on this machine: the desktop tools answer as they do without one.
  const desktop = lib.tempDir('rw-ui-desktop-');
  for (const tool of ['gdbus', 'xdg-open']) fs.writeFileSync(path.join(desktop, tool), `#!/bin/sh\nexit ${tool === 'gdbus' ? 1 : 3}\n`, { mode: 0o755 });
  cleanups.push(async () => fs.rmSync(desktop, { recursive: true, force: true }));
  ready = await new lib.ReelWright(binary, workspace, {
    REELWRIGHT_MODEL_PORT: String(models.port), PATH: `${desktop}:${process.env.PATH}`,
  }).start();
  cleanups.push(async () => {
    await ready.stop();
    fs.rmSync(workspace, { recursive: true, force: true });
  });
}

async function needReady() {
  await startReady();
  if (!ready) skip(readyReason);
}

// Meaning search and previews need analysed clips (vectors, stills, metadata).
function needScan() {
  if (!scanCompleted) skip('needs the sample scan to have completed in this run');
}

async function needRoute(server, method, route) {
  if (!(await server.hasRoute(method, route))) skip(`the server has no ${method} ${route} yet (answers 404 "Not found")`);
}

// ---------------------------------------------------------------------------------------
// Fresh workspace

test('first start shows what is missing and leads to setup', async () => {
  const page = await newPage(fresh);
  await page.waitForSelector('#view-setup:not([hidden])');
  const state = (await fresh.get('/api/state')).json;
  if (state.ai) {
    await page.waitForSelector('#setup-checklist li');
    const missing = await page.$$eval('#setup-checklist li[data-ok="0"]', (els) => els.map((e) => e.textContent));
    check(missing.some((t) => t.includes('Video tools')), `video tools not shown as missing: ${missing.join(' | ')}`);
    check(missing.some((t) => t.includes('gemma3:4b')) && missing.some((t) => t.includes('embeddinggemma')),
      `models not shown as missing: ${missing.join(' | ')}`);
    check(/parts are missing/.test(await page.textContent('#setup-summary')), 'summary does not say parts are missing');
  } else {
    console.log('  note: /api/state has no readiness record yet; only the setup view itself is checked');
  }
  check(await page.isEnabled('#setup-start'), 'the setup button is not enabled');
  await accessible(page, 'setup');
  await shots(page, 'setup-missing');
  // The empty library tells a new user what to do first.
  await page.click('.nav-item[data-scope="all"]');
  await page.waitForSelector('#library-empty:not([hidden]) h2');
  const empty = await page.textContent('#library-empty');
  check(/empty|not available/.test(empty), `unexpected empty state: ${empty}`);
  await accessible(page, 'empty library');
  await shots(page, 'library-empty');
  await page.context().close();
});

test('error answers show the server\'s own message', async () => {
  const page = await newPage(fresh);
  await page.fill('#new-list-name', 'Drone shots');
  await page.press('#new-list-name', 'Enter');
  await page.waitForSelector('#lists li[data-list] >> text=Drone shots');
  await page.fill('#new-list-name', 'drone Shots');
  await page.click('#new-list-form button[type=submit]');
  await page.waitForSelector('.notice.error >> text=A list with this name already exists');
  await shot(page, 'error-list-name');
  await page.fill('#new-list-name', '   ');
  await page.click('#new-list-form button[type=submit]');
  await page.waitForSelector('.notice.error >> text=Use a list name of 1–80 characters, without line breaks');
  // Errors stay until dismissed, but no more than two pile up over the page.
  await page.fill('#new-list-name', 'DRONE SHOTS');
  await page.click('#new-list-form button[type=submit]');
  await lib.until(async () => (await page.$$('.notice.error')).length === 2
    && (await page.textContent('.notice.error')).includes('already exists'), 60000, 'two error notices, the newest first');
  await page.click('.notice.error button');
  await lib.until(async () => (await page.$$('.notice.error')).length === 1, 60000, 'a dismissed error to go');

  if (await fresh.hasRoute('POST', '/api/scan')) {
    await page.click('.nav-item[data-view="scan"]');
    await page.fill('#scan-root', 'footage/relative');
    await page.check('input[name="scan-mode"][value="full"]');
    await page.click('#scan-start');
    await page.waitForSelector('#scan-error:not([hidden])');
    const text = await page.textContent('#scan-error');
    check(text === 'Choose an absolute folder path, including the NAS share.', `scan error was: ${text}`);
    await shot(page, 'error-scan-path');
    // A sample needs the local AI, which this workspace does not have yet.
    await page.check('input[name="scan-mode"][value="sample"]');
    await page.fill('#scan-root', '/tmp');
    await page.click('#scan-start');
    await page.waitForFunction(() => document.getElementById('scan-error').textContent === 'Local AI models are not ready. Run setup first (reelwright --setup).');
  } else {
    console.log('  skip part: the scan error path needs POST /api/scan, which answers 404 "Not found" here');
  }
  // Clean up the list for the next test.
  const lists = (await fresh.get('/api/state')).json.lists || [];
  for (const l of lists) await fresh.post(`/api/lists/${l.id}/delete`);
  await page.context().close();
});

test('a list is made, renamed and the rename undone', async () => {
  const page = await newPage(fresh);
  await page.fill('#new-list-name', 'Selects');
  await page.press('#new-list-name', 'Enter');
  const item = page.locator('#lists li[data-list]', { hasText: 'Selects' });
  await item.waitFor();
  await item.hover();
  await item.locator('button', { hasText: 'Rename' }).click();
  const input = page.locator('#lists form input');
  await input.fill('Client selects');
  await input.press('Enter');
  await page.locator('#lists li[data-list] .name', { hasText: 'Client selects' }).waitFor();
  await page.waitForFunction(() => document.getElementById('undo').textContent === 'Undo: Renamed Selects to Client selects');
  check((await page.textContent('#history li:first-child')).includes('Renamed Selects to Client selects'), 'history does not show the rename');
  await shot(page, 'lists-renamed');
  await page.click('#undo');
  await page.waitForSelector('.notice >> text=Undone: Renamed Selects to Client selects');
  await page.locator('#lists li[data-list] .name', { hasText: /^Selects$/ }).waitFor();
  check(await page.locator('#lists li[data-list] .name', { hasText: 'Client selects' }).count() === 0, 'the new name is still shown after undo');
  // The creation is the newest change now; undoing it removes the list.
  await page.waitForFunction(() => document.getElementById('undo').textContent === 'Undo: Created list Selects');
  await page.click('#undo');
  await page.waitForFunction(() => document.querySelectorAll('#lists li[data-list]').length === 0);
  const lists = (await fresh.get('/api/state')).json.lists;
  check(Array.isArray(lists) && lists.length === 0, 'the server still has the list');
  await shot(page, 'lists-undone');
  await page.context().close();
});

test('the theme choice applies at once and after a reload', async () => {
  const page = await newPage(fresh);
  check(await page.getAttribute('html', 'data-theme') === 'graphite', 'the default theme is not Charcoal');
  const before = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.selectOption('#theme', 'light');
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  const after = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(before !== after, 'the page colours did not change');
  await page.waitForSelector('.notice >> text=Theme: Cream');
  await page.reload();
  await page.waitForSelector('body[data-loaded]');
  check(await page.getAttribute('html', 'data-theme') === 'light', 'Cream was not applied after reload');
  check(await page.inputValue('#theme') === 'light', 'the theme menu does not show Cream after reload');
  await shot(page, 'theme-cream');
  await page.selectOption('#theme', 'forest');
  await page.waitForSelector('.notice >> text=Theme: Forest');
  await shot(page, 'theme-forest');
  await page.selectOption('#theme', 'graphite');
  await page.waitForSelector('.notice >> text=Theme: Charcoal');
  await page.context().close();
});

test('setup opened with ?setup=download starts, shows progress and ends ready', async () => {
  const page = await newPage(fresh, '/?setup=download');
  await page.waitForSelector('#view-setup:not([hidden])');
  await page.waitForSelector('#setup-run:not([hidden])');
  check((await fresh.get('/api/state')).json.setup.state !== 'idle', 'opening the page with ?setup=download did not start setup');
  // The model downloads report bytes; the page shows them with a percentage.
  await page.waitForFunction(() => document.getElementById('setup-phase').textContent === 'Fetching the local AI models'
    && /\d+%/.test(document.getElementById('setup-bytes').textContent), null, { timeout: 60000 });
  check(/(gemma3:4b|embeddinggemma)/.test(await page.textContent('#setup-message')), 'the setup message does not name the model');
  await shot(page, 'setup-running');
  await lib.until(async () => {
    const err = await page.$eval('#setup-error', (e) => (e.hidden ? '' : e.textContent));
    if (err) throw new Error(`setup failed: ${err}`);
    return (await page.textContent('#setup-phase')) === 'Setup complete';
  }, 120000, 'setup to complete');
  if ((await fresh.get('/api/state')).json.ai) {
    await page.waitForFunction(() => document.querySelectorAll('#setup-checklist li[data-ok="0"]').length === 0
      && document.querySelectorAll('#setup-checklist li').length > 0, null, { timeout: 60000 });
    check((await page.textContent('#setup-summary')).startsWith('Everything is ready'), 'summary does not say ready');
  } else {
    console.log('  note: /api/state has no readiness record yet; the checklist is not checked');
  }
  await shot(page, 'setup-complete');
  await page.context().close();
});

test('without Ollama, setup uses the built-in lite models and says so', async () => {
  // A machine without Ollama: nothing named ollama on PATH, no model port given.
  const noOllama = (process.env.PATH || '').split(':').filter((d) => d && !fs.existsSync(path.join(d, 'ollama'))).join(':');
  const workspace = lib.tempDir('rw-ui-lite-');
  const env = { PATH: noOllama };
  const app = await new lib.ReelWright(binary, workspace, env).start();
  cleanups.push(async () => {
    await app.stop();
    fs.rmSync(workspace, { recursive: true, force: true });
  });
  const page = await newPage(app);
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.waitForSelector('#view-setup:not([hidden])');
  await page.waitForSelector('#setup-checklist li');
  const before = await page.textContent('#setup-checklist');
  check(/Built-in lite model runtime/.test(before) && /reelwright-lite-objects/.test(before),
    `the checklist does not name the lite runtime before setup: ${before}`);
  check(/For richer descriptions install Ollama/.test(await page.textContent('#setup-note')), 'the lite note is not shown');
  await page.click('#setup-start');
  await lib.until(async () => {
    const err = await page.$eval('#setup-error', (e) => (e.hidden ? '' : e.textContent));
    if (err) throw new Error(`setup failed: ${err}`);
    return (await page.textContent('#setup-phase')) === 'Setup complete';
  }, 120000, 'setup to complete');
  // Readiness follows at once, without "Check again".
  await page.waitForFunction(() => document.querySelectorAll('#setup-checklist li[data-ok="0"]').length === 0, null, { timeout: 60000 });
  const summary = await page.textContent('#setup-summary');
  check(summary.startsWith('Everything is ready'), `summary after setup: ${summary}`);
  const ai = (await app.get('/api/state')).json.ai;
  check(ai.runtime === 'lite' && ai.vision_model === 'reelwright-lite-objects', `readiness: ${JSON.stringify(ai)}`);
  await shot(page, 'setup-lite-1440');
  await page.setViewportSize({ width: 1024, height: 700 });
  await shot(page, 'setup-lite-1024');
  await page.context().close();
});

// ---------------------------------------------------------------------------------------
// Ready workspace: scan, search, detail, preview, membership

test('a sample scan runs to completion with progress', async () => {
  await needReady();
  const page = await newPage(ready);
  await page.click('.nav-item[data-view="scan"]');
  const exclusions = await page.inputValue('#scan-exclusions');
  const defaults = (await ready.get('/api/state')).json.exclusions;
  if (Array.isArray(defaults)) check(exclusions === defaults.join('\n'), 'the default exclusions are not shown');
  await page.fill('#scan-root', footageRoot);
  await page.fill('#scan-limit', '10');
  await page.click('#scan-start');
  await page.waitForSelector('.notice >> text=Scan started.');
  await shot(page, 'scan-progress');
  const hasActivity = await ready.hasRoute('GET', '/api/activity');
  if (!hasActivity && (await ready.get('/api/state')).json.job === undefined) {
    check((await page.textContent('#scan-state')).includes('does not report scan progress'), 'the missing progress is not explained');
    skip('the scan started, but this server reports no progress (no GET /api/activity and no job in /api/state)');
  }
  await lib.until(async () => {
    const st = await page.getAttribute('#scan-state', 'data-state');
    if (st === 'failed') throw new Error('scan failed: ' + (await page.textContent('#scan-message')));
    return st === 'complete';
  }, 150000, 'the scan to complete');
  const facts = await page.textContent('#scan-facts');
  check(facts.includes('4 of 4 settled'), `progress facts: ${facts}`);
  await shot(page, 'scan-complete');
  scanCompleted = true;
  // Clearing asks first; cancelling changes nothing, confirming leaves every clip in place.
  await page.waitForSelector('#scan-clear:visible', { timeout: 60000 });
  await page.click('#scan-clear');
  await page.waitForSelector('#confirm[open]');
  check((await page.textContent('#confirm-title')) === 'Clear this scan?', 'no confirmation before clearing');
  await page.click('#confirm-cancel');
  check(await page.getAttribute('#scan-state', 'data-state') === 'complete', 'a cancelled clear still cleared');
  await page.click('#scan-clear');
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.getElementById('scan-state').dataset.state === 'idle'
    || !document.getElementById('scan-action-error').hidden);
  const refused = await page.$eval('#scan-action-error', (e) => (e.hidden ? '' : e.textContent));
  check(!refused, `clearing the finished scan was refused: ${refused}`);
  check((await ready.get('/api/state')).json.totals.total === 4, 'clearing the scan changed the clips');
  await page.context().close();
});

test('the library shows the scanned clips and a word search explains its matches', async () => {
  await needReady();
  await needRoute(ready, 'GET', '/api/clips');
  const page = await newPage(ready);
  await page.click('.nav-item[data-scope="all"]');
  await lib.until(async () => (await page.$$('#grid .card')).length === 4, 60000, 'four clips in the grid');
  await shot(page, 'library');
  await page.fill('#search', 'harbour');
  await page.press('#search', 'Enter');
  await page.waitForFunction(() => /matching “harbour”/.test(document.getElementById('library-total').textContent));
  const reasons = await page.$$eval('#grid .card .card-reason', (els) => els.map((e) => e.textContent));
  check(reasons.length >= 1, 'no clip matched harbour');
  check(reasons.every((r) => / in (title|keywords|description|filename|folder)/.test(r)), `match reasons: ${reasons.join(' | ')}`);
  await shot(page, 'search-words');
  // No result: the empty state says so in words.
  await page.fill('#search', 'zzzqqxv');
  await page.press('#search', 'Enter');
  await page.waitForSelector('#library-empty:not([hidden]) >> text=No clips match');
  await page.context().close();
});

test('a meaning search runs in broad mode', async () => {
  await needReady();
  await needRoute(ready, 'GET', '/api/clips');
  needScan();
  const page = await newPage(ready);
  await page.click('.nav-item[data-scope="all"]');
  await page.click('.segmented label:has(input[value="broad"])');
  // No clip has these words; the stand-in describes one clip as a pink scene.
  await page.fill('#search', 'pinkish imagery');
  await page.press('#search', 'Enter');
  await page.waitForFunction(() => /matching “pinkish imagery”/.test(document.getElementById('library-total').textContent));
  const total = await page.textContent('#library-total');
  const warning = await page.$eval('#library-warning', (e) => (e.hidden ? '' : e.textContent));
  check(total.includes('by meaning'), `the search did not run by meaning: "${total}" ${warning}`);
  await page.waitForSelector('#grid .card');
  const reasons = await page.$$eval('#grid .card .card-reason', (els) => els.map((e) => e.textContent));
  check(reasons.length >= 1 && reasons.every((r) => r === 'Related meaning only · subject not confirmed'),
    `meaning-only results should say so: ${reasons.join(' | ')}`);
  await shot(page, 'search-meaning');
  await page.context().close();
});

test('a clip opens with its details and its preview plays with seeking', async () => {
  await needReady();
  await needRoute(ready, 'GET', '/api/clips');
  needScan();
  const none = '00000000000000000000';
  await needRoute(ready, 'GET', `/api/clips/${none}`);
  await needRoute(ready, 'GET', `/media/${none}/frame-0.jpg`);
  await needRoute(ready, 'POST', `/api/clips/${none}/preview`);
  const page = await newPage(ready);
  const ranges = [];
  page.on('response', (r) => { if (/\/media\/[0-9a-f]{20}\/preview.*\.mp4$/.test(r.url())) ranges.push(r.status()); });
  await page.click('.nav-item[data-scope="all"]');
  await page.waitForSelector('#grid .card');
  // Keyboard: focus the grid, move right, open with Enter.
  await page.focus('#grid .card');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#detail:not([hidden])');
  const titleText = await page.textContent('#detail-title');
  check(titleText.length > 0, 'the detail has no title');
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('#detail-stills img')];
    return imgs.length === 5 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  });
  check((await page.textContent('#detail-description')).length > 0, 'no description');
  await page.click('#detail-play');
  await page.waitForSelector('#detail-video:not([hidden])', { timeout: 120000 });
  await page.waitForFunction(() => document.getElementById('detail-video').currentTime >= 1, null, { timeout: 60000 });
  await shot(page, 'clip-detail');
  // Reading down the details keeps the preview in view beside them.
  const scrolled = async () => page.evaluate(() => {
    const body = document.querySelector('.detail-body');
    body.scrollTop = body.scrollHeight;
    const box = body.getBoundingClientRect(), player = document.querySelector('.detail-media .player').getBoundingClientRect();
    return { moved: body.scrollTop > 0, inView: player.top >= box.top - 1 && player.bottom <= box.bottom + 1 };
  });
  for (const size of [WIDE, SMALL]) {
    await page.setViewportSize(size);
    const seen = await scrolled();
    check(seen.moved && seen.inView, `at ${size.width}x${size.height} the preview scrolled away with the details (${JSON.stringify(seen)})`);
  }
  await page.setViewportSize(WIDE);
  await shots(page, 'clip-detail-scrolled');
  await page.evaluate(() => { document.querySelector('.detail-body').scrollTop = 0; });
  await page.evaluate(() => { const v = document.getElementById('detail-video'); v.pause(); v.currentTime = 0.2; });
  await page.waitForFunction(() => { const v = document.getElementById('detail-video'); return !v.seeking && v.currentTime < 1; });
  check(ranges.includes(206), `the preview was not fetched with byte ranges (statuses ${ranges.join(',')})`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#detail', { state: 'hidden' });
  await page.context().close();
});

test('clips are added to a list one and many at a time, and undone', async () => {
  await needReady();
  await needRoute(ready, 'GET', '/api/clips');
  const page = await newPage(ready);
  await page.fill('#new-list-name', 'Harbour picks');
  await page.press('#new-list-name', 'Enter');
  const item = page.locator('#lists li[data-list]', { hasText: 'Harbour picks' });
  await item.waitFor();
  await page.click('.nav-item[data-scope="all"]');
  await page.waitForSelector('#grid .card');
  // Space selects; two clips go in at once.
  await page.focus('#grid .card');
  await page.keyboard.press('Space');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Space');
  await page.waitForSelector('#selection-bar:not([hidden]) >> text=2 selected');
  await page.click('#selection-add');
  await page.waitForSelector('.notice >> text=2 clips added to “Harbour picks”.');
  await lib.until(async () => (await item.locator('.count').textContent()) === '2', 60000, 'the list count to be 2');
  await shot(page, 'lists-bulk');
  await page.keyboard.press('Escape');
  // One clip through its detail.
  await page.locator('#grid .card').nth(2).click();
  await page.waitForSelector('#detail:not([hidden])');
  const box = page.locator('#detail-lists label', { hasText: 'Harbour picks' }).locator('input');
  await box.waitFor();
  await box.check();
  await lib.until(async () => (await item.locator('.count').textContent()) === '3', 60000, 'the list count to be 3');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('undo').textContent === 'Undo: Added 1 clip to Harbour picks');
  await page.click('#undo');
  await lib.until(async () => (await item.locator('.count').textContent()) === '2', 60000, 'the list count back at 2');
  await item.locator('.go').click();
  await lib.until(async () => (await page.$$('#grid .card')).length === 2, 60000, 'two clips in the list view');
  await shot(page, 'list-view');
  await page.context().close();
});

test('a ready clip\'s description is edited, a bad title refused and the edit undone', async () => {
  await needReady();
  await needRoute(ready, 'GET', '/api/clips');
  needScan();
  const page = await newPage(ready);
  await page.click('.nav-item[data-scope="all"]');
  await page.locator('#grid .card').first().click();
  await page.waitForSelector('#detail:not([hidden])');
  const before = await page.textContent('#detail-title');
  await page.click('#detail-edit-box summary');
  await page.fill('#edit-title', '   ');
  await page.click('#detail-edit button[type=submit]');
  await page.waitForFunction(() => document.getElementById('edit-error').textContent === 'Enter a title of 1–180 characters.');
  await page.fill('#edit-title', 'Harbour at first light');
  await page.fill('#edit-keywords', 'harbour, dawn, boats');
  await page.click('#detail-edit button[type=submit]');
  await page.waitForSelector('.notice >> text=Description saved.');
  await page.waitForFunction(() => document.getElementById('detail-title').textContent === 'Harbour at first light');
  check((await page.textContent('#detail-keywords')).includes('dawn'), 'the new keywords are not shown');
  await shot(page, 'clip-edit');
  await page.keyboard.press('Escape');
  await page.locator('#grid .card .card-title', { hasText: 'Harbour at first light' }).waitFor();
  await page.waitForFunction(() => /^Undo: Edited the description of .+\.mp4$/.test(document.getElementById('undo').textContent));
  await page.click('#undo');
  await page.waitForSelector('.notice >> text=/Undone: Edited the description of/');
  await page.locator('#grid .card .card-title', { hasText: before }).first().waitFor();
  check(await page.locator('#grid .card .card-title', { hasText: 'Harbour at first light' }).count() === 0, 'the edited title is still shown after undo');
  await page.context().close();
});

test('cards and the detail name the file; folder names are searched with their own reason', async () => {
  await needReady();
  needScan();
  const page = await newPage(ready);
  await page.click('.nav-item[data-scope="all"]');
  await lib.until(async () => (await page.$$('#grid .card')).length === 4, 60000, 'four clips in the grid');
  const files = await page.$$eval('#grid .card .card-file', (els) => els.map((e) => e.textContent));
  check(files.slice().sort().join() === 'boats_at_the_pier.mp4,harbour_drone_shot.mp4,mountain_sunset.mp4,pine_forest_walk.mp4',
    `file names on the cards: ${files.join(', ')}`);
  await accessible(page, 'library');
  await shots(page, 'library-files');
  // "Forest" is a folder; mountain_sunset.mp4 has the word nowhere else.
  await page.fill('#search', 'forest');
  await page.press('#search', 'Enter');
  const card = page.locator('#grid .card', { hasText: 'mountain_sunset.mp4' });
  await card.waitFor();
  check((await card.locator('.card-reason').textContent()) === 'forest in folder', 'the folder match does not say so');
  check(await page.isDisabled('#sort'), 'the order can be chosen for ranked results');
  await shots(page, 'search-folder');
  await card.click();
  await page.waitForSelector('#detail:not([hidden])');
  check((await page.textContent('#detail-file')) === 'mountain_sunset.mp4', 'the detail does not name the file');
  await page.context().close();
});

test('the chosen order is kept in the saved view', async () => {
  await needReady();
  const page = await newPage(ready);
  await page.click('.nav-item[data-scope="all"]');
  await page.waitForSelector('#grid .card');
  const first = () => page.textContent('#grid .card:first-child .card-file');
  await page.selectOption('#sort', 'filename_desc');
  await lib.until(async () => (await first()) === 'pine_forest_walk.mp4', 60000, 'Z to A order');
  await lib.until(async () => (await ready.get('/api/view-state')).json.sort === 'filename_desc', 60000, 'the order to be saved');
  await page.reload();
  await page.waitForSelector('body[data-loaded]');
  await lib.until(async () => (await first()) === 'pine_forest_walk.mp4', 60000, 'the saved order after reload');
  check(await page.inputValue('#sort') === 'filename_desc', 'the order menu does not show the saved order');
  await shots(page, 'library-sorted');
  await page.selectOption('#sort', 'filename_asc');
  await lib.until(async () => (await first()) === 'boats_at_the_pier.mp4', 60000, 'A to Z order');
  await page.selectOption('#sort', '');
  await lib.until(async () => (await ready.get('/api/view-state')).json.sort === '', 60000, 'folder order to be saved');
  await page.context().close();
});

test('clips are selected by shift, ctrl and ctrl+A, dragged onto a list, and ctrl+Z undoes it by name', async () => {
  await needReady();
  const page = await newPage(ready);
  await page.fill('#new-list-name', 'Hero shots');
  await page.press('#new-list-name', 'Enter');
  const item = page.locator('#lists li[data-list]', { hasText: 'Hero shots' });
  await item.waitFor();
  await page.click('.nav-item[data-scope="all"]');
  await page.waitForSelector('#grid .card');
  const cards = page.locator('#grid .card');
  const count = () => page.textContent('#selection-count');
  await cards.nth(0).click({ modifiers: ['Control'] });
  await cards.nth(2).click({ modifiers: ['Shift'] });
  check((await count()) === '3 selected', `shift-click selected: ${await count()}`);
  await cards.nth(1).click({ modifiers: ['Control'] });
  check((await count()) === '2 selected', `ctrl-click did not toggle: ${await count()}`);
  check(await page.locator('#detail').isHidden(), 'a modified click opened the detail');
  await page.keyboard.press('Control+a');
  check((await count()) === '4 selected', `ctrl+A selected: ${await count()}`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#selection-bar', { state: 'hidden' });
  await cards.nth(1).click({ modifiers: ['Control'] });
  await cards.nth(3).click({ modifiers: ['Shift'] });
  await accessible(page, 'library with a selection');
  await shots(page, 'selection');
  await cards.nth(2).dragTo(item);
  await page.waitForSelector('.notice >> text=3 clips added to “Hero shots”.');
  await lib.until(async () => (await item.locator('.count').textContent()) === '3', 60000, 'the list count to be 3');
  await page.waitForFunction(() => document.getElementById('undo').textContent === 'Undo: Added 3 clips to Hero shots');
  check((await page.textContent('#history li:first-child span')) === 'Added 3 clips to Hero shots', 'the history entry does not say what changed');
  await page.locator('#grid .card').first().focus();
  await page.keyboard.press('Control+z');
  await page.waitForSelector('.notice >> text=Undone: Added 3 clips to Hero shots');
  await lib.until(async () => (await item.locator('.count').textContent()) === '0', 60000, 'the list to be empty again');
  // The list's header follows a rename; the name field stops at 80 characters.
  await item.locator('.go').click();
  await page.waitForFunction(() => document.getElementById('library-title').textContent === 'Hero shots');
  await item.hover();
  await item.locator('button', { hasText: 'Rename' }).click();
  const input = page.locator('#lists form input');
  await input.fill('Hero shots, day one' + 'x'.repeat(100));
  check((await input.inputValue()).length === 80, 'the rename field takes more than 80 characters');
  await input.fill('Hero shots, day one');
  await input.press('Enter');
  await page.waitForFunction(() => document.getElementById('library-title').textContent === 'Hero shots, day one');
  check(Number(await page.getAttribute('#new-list-name', 'maxlength')) === 80, 'the new-list field is not limited to 80 characters');
  // Deleting asks, and Enter on the question does not delete.
  const renamed = page.locator('#lists li[data-list]', { hasText: 'Hero shots, day one' });
  await renamed.hover();
  await renamed.locator('button[aria-label^="Delete"]').click();
  await page.waitForSelector('#confirm[open]');
  check(await page.evaluate(() => document.activeElement.id) === 'confirm-cancel', 'Delete has the focus in its confirmation');
  check(await page.getAttribute('#confirm-ok', 'class') === 'danger', 'Delete is not shown as destructive');
  await accessible(page, 'delete confirmation');
  await shots(page, 'confirm-delete');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#confirm', { state: 'hidden' });
  check(await renamed.count() === 1, 'Enter on the confirmation deleted the list');
  await renamed.hover();
  await renamed.locator('button[aria-label^="Delete"]').click();
  await page.click('#confirm-ok');
  await page.waitForSelector('.notice >> text=List “Hero shots, day one” deleted.');
  await page.context().close();
});

test('the preview says what it is, plays, and a still inside it seeks there', async () => {
  await needReady();
  needScan();
  const page = await newPage(ready);
  await page.click('.nav-item[data-scope="all"]');
  // harbour_drone_shot.mp4 lasts 4 s: its stills all fall inside the preview.
  await page.locator('#grid .card', { hasText: 'harbour_drone_shot.mp4' }).click();
  await page.waitForSelector('#detail:not([hidden])');
  await page.waitForFunction(() => document.getElementById('detail-preview-note').textContent === '4 s preview, no sound · Open original for the whole clip');
  check(await page.getAttribute('#detail-fav', 'aria-label') === 'Stock select', 'the star has no name');
  await accessible(page, 'clip detail');
  await page.click('#detail-play');
  await page.waitForSelector('#detail-video:not([hidden])', { timeout: 120000 });
  check(await page.locator('#detail-play').isHidden(), 'a button stays beside the playing preview');
  await page.evaluate(() => document.getElementById('detail-video').pause());
  const times = await ready.get('/api/clips?q=harbour_drone_shot').then((r) => r.json.clips[0].frame_times);
  await page.click('#detail-stills button:nth-child(4)');
  await page.waitForFunction((t) => Math.abs(document.getElementById('detail-video').currentTime - t) < 0.2, times[3]);
  check(!(await page.locator('#detail-video').isHidden()), 'the still replaced the preview instead of seeking it');
  await shots(page, 'clip-preview');
  // Tab never leaves the dialog, with the edit section collapsed.
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press('Tab');
    check(await page.evaluate(() => document.getElementById('detail').contains(document.activeElement)), `Tab ${i + 1} left the dialog`);
  }
  await page.keyboard.press('Escape');
  await page.context().close();
});

test('a disconnected drive is named, its clips say why they cannot play, and the badges clear when it returns', async () => {
  await needReady();
  needScan();
  const folders = (await ready.get('/api/linked-folders')).json;
  const source = folders[0];
  const db = path.join(ready.workspace, 'data', 'catalogue.sqlite3');
  const sql = (text) => require('child_process').execFileSync('sqlite3', [db, text]).toString().trim();
  // The source's mount point is gone, as when a drive is unplugged: every storage check finds
  // it missing until the mount point is back.
  const mount = sql(`SELECT mount FROM storage_sources WHERE id = '${source.source_id}'`);
  check(mount !== '', 'the footage folder\'s source has no mount point');
  sql(`UPDATE storage_sources SET mount = '/nonexistent/unplugged-test-drive', status = 'offline' WHERE id = '${source.source_id}'`);
  const page = await newPage(ready);
  await page.click('.nav-item[data-scope="all"]');
  const banner = `${source.source_name} is disconnected: reconnect it to preview or open originals.`;
  await page.waitForFunction((t) => document.getElementById('library-offline').textContent === t, banner);
  check(await page.locator('#grid .card .status.offline').count() === 4, 'the offline clips have no badge');
  await accessible(page, 'library with a disconnected drive');
  await shots(page, 'library-offline');
  await page.locator('#grid .card').first().click();
  await page.waitForFunction((t) => document.getElementById('detail-offline').textContent === t, banner);
  check(await page.isDisabled('#detail-play') && await page.isDisabled('#detail-open'), 'playing or opening is offered for a disconnected drive');
  await shots(page, 'clip-offline');
  await page.keyboard.press('Escape');
  // Plugged in again: the activity poll starts the storage check, which finds the drive; the
  // page follows without a reload.
  sql(`UPDATE storage_sources SET mount = '${mount.replace(/'/g, "''")}' WHERE id = '${source.source_id}'`);
  await page.waitForSelector('#library-offline', { state: 'hidden', timeout: 60000 });
  await lib.until(async () => (await page.locator('#grid .card .status.offline').count()) === 0, 60000, 'the badges to clear');
  await page.context().close();
});

test('settings show the preview budget and stores, the drives with their status, and change pace and theme', async () => {
  await needReady();
  const page = await newPage(ready);
  await page.click('.nav-item[data-view="settings"]');
  await page.waitForSelector('#settings-drives li[data-status="online"]');
  check((await page.textContent('#settings-stores')).includes('Catalogue drive'), 'the workspace preview store is not listed');
  check(/previews?|budget/.test(await page.textContent('#settings-cache-use')), 'the preview use is not shown');
  await page.fill('#settings-budget', '3');
  await page.click('#settings-budget-form button[type=submit]');
  await page.waitForSelector('.notice >> text=Preview budget: 3 GB.');
  check((await ready.get('/api/state')).json.cache.preview_limit_gb === 3, 'the budget was not saved');
  await page.selectOption('#settings-performance', 'background');
  await lib.until(async () => (await ready.get('/api/state')).json.performance.mode === 'background', 60000, 'the pace to change');
  await page.selectOption('#settings-theme', 'light');
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light' && document.getElementById('theme').value === 'light');
  await accessible(page, 'settings, Cream theme');
  await shots(page, 'settings');
  await page.click('.nav-item[data-scope="all"]');
  await page.waitForSelector('#grid .card');
  await accessible(page, 'library, Cream theme');
  await page.click('.nav-item[data-view="settings"]');
  await page.selectOption('#settings-theme', 'graphite');
  await page.selectOption('#settings-performance', 'balanced');
  await page.fill('#settings-budget', '0');
  await page.click('#settings-budget-form button[type=submit]');
  await page.waitForSelector('.notice >> text=Previews are no longer kept.');
  await page.context().close();
});

test('filters read as people say them, and an action that cannot happen says so', async () => {
  await needReady();
  needScan();
  const page = await newPage(ready);
  await page.click('.nav-item[data-scope="all"]');
  await page.click('#filters-toggle');
  await page.waitForSelector('#filters select[name="codec"]');
  const options = async (name) => page.$$eval(`#filters select[name="${name}"] option`, (els) => els.map((e) => e.textContent));
  check((await options('codec')).includes('H.264'), `codec names: ${await options('codec')}`);
  check((await options('fps')).includes('25.00 fps'), `frame rates: ${await options('fps')}`);
  check((await options('resolution')).includes('320×180'), `resolutions: ${await options('resolution')}`);
  check((await options('availability')).includes('Online'), `availability: ${await options('availability')}`);
  await accessible(page, 'filters');
  await shots(page, 'filters');
  await page.click('#filters-toggle');
  await page.locator('#grid .card').first().click();
  await page.waitForSelector('#detail:not([hidden])');
  await page.click('#detail-reveal');
  await page.waitForFunction(() => document.getElementById('detail-error').textContent === 'ReelWright could not start the file manager.');
  await page.click('#detail-open');
  await page.waitForFunction(() => document.getElementById('detail-error').textContent === 'ReelWright could not open this file.');
  await page.context().close();
});

test('at 1024×700 the current scan is in sight of Start scan, and the detail shows more than the video', async () => {
  await needReady();
  const page = await newPage(ready, '/', SMALL);
  await page.click('.nav-item[data-view="scan"]');
  const box = await page.locator('#scan-progress').boundingBox();
  check(box && box.y < SMALL.height - 100, `the current scan starts at ${box && box.y} px`);
  const start = await page.locator('#scan-start').boundingBox();
  check(start && start.y + start.height <= SMALL.height, `Start scan is out of sight at ${start && start.y} px`);
  await accessible(page, 'scan');
  await shots(page, 'scan-form');
  await page.click('.nav-item[data-scope="all"]');
  await page.locator('#grid .card').first().click();
  await page.waitForSelector('#detail:not([hidden])');
  const info = await page.locator('#detail-description').boundingBox();
  check(info && info.y < SMALL.height - 100, `the description starts at ${info && info.y} px`);
  await shot(page, 'clip-detail-1024');
  await page.context().close();
});

test('a scan is paused, ended, resumed and cleared with confirmations', async () => {
  await needReady();
  needScan();
  const root = path.join(footageRoot, 'Street');
  lib.makeMoreFootage(root);
  // Slow model answers keep the scan busy long enough to pause it.
  await modelServer.control('/control/fault', { path: '/api/generate', kind: 'delay', delay_ms: 2500 });
  const page = await newPage(ready);
  const stateIs = (want) => page.waitForFunction((w) => document.getElementById('scan-state').dataset.state === w, want, { timeout: 90000 });
  try {
    await page.click('.nav-item[data-view="scan"]');
    await page.fill('#scan-root', root);
    await page.click('#scan-start');
    await stateIs('running');
    await page.click('#scan-pause');
    await page.waitForSelector('.notice >> text=Pausing after the current clip.');
    await stateIs('paused');
    // Resume is offered once the worker has stopped (the next poll after the state says paused).
    await page.waitForSelector('#scan-resume:visible', { timeout: 60000 });
    await shot(page, 'scan-paused');
    await page.click('#scan-end');
    await page.waitForSelector('#confirm[open]');
    check((await page.textContent('#confirm-title')) === 'End this scan?', 'no confirmation before ending');
    await page.click('#confirm-ok');
    await stateIs('cancelled');
    check((await page.textContent('#scan-message')) === 'Scan ended. Catalogued clips are retained.', 'the server\'s message is not shown');
    await page.click('#scan-resume');
    await stateIs('running');
  } finally {
    await modelServer.control('/control/reset');
  }
  await stateIs('complete');
  // A finished scan offers Clear once the server reports its worker done.
  await page.waitForSelector('#scan-clear:visible', { timeout: 60000 }).catch(() => {
    throw new Error('after the resumed scan completed, Clear is not offered: the server still reports worker_active');
  });
  await page.click('#scan-clear');
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.getElementById('scan-state').dataset.state === 'idle'
    || !document.getElementById('scan-action-error').hidden);
  const refused = await page.$eval('#scan-action-error', (e) => (e.hidden ? '' : e.textContent));
  check(!refused, `clearing the finished scan was refused: ${refused}`);
  await page.context().close();
});

test('a state read that began before the last activity poll does not put an older scan step back', async () => {
  await needReady();
  needScan();
  const page = await newPage(ready);
  await page.click('.nav-item[data-view="scan"]');
  const shown = await page.getAttribute('#scan-state', 'data-state');
  check(!['discovering', 'running', 'pausing'].includes(shown), `the last scan is still running: ${shown}`);
  const facts = await page.textContent('#scan-facts');
  // The next state read is held and answered with an earlier step of the scan, after
  // activity polls that began later have been shown.
  let asked = null;
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/state', async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    body.job = { ...body.job, state: 'running', stage: 'analysis', phase: 'Preparing clips', index: 0 };
    asked = asked || Date.now();
    await held;
    await route.fulfill({ response, json: body });
  }, { times: 1 });
  // A change to the catalogue makes the page read the state again.
  const clips = (await ready.get('/api/clips')).json.clips;
  check(clips.length > 0, 'no clip to star');
  const starred = await ready.post(`/api/clips/${clips[0].id}/favourite`, { value: !clips[0].favourite });
  check(starred.status === 200, `starring failed: ${starred.text}`);
  await lib.until(async () => asked !== null, 30000, 'the page to read the state again');
  await page.waitForResponse((r) => r.url().endsWith('/api/activity'), { timeout: 30000 });
  release();
  await page.waitForResponse((r) => r.url().endsWith('/api/state'), { timeout: 30000 });
  await page.waitForTimeout(300);
  check(await page.getAttribute('#scan-state', 'data-state') === shown, 'the scan went back to an earlier step');
  check(await page.textContent('#scan-facts') === facts, `the scan's facts went back: ${await page.textContent('#scan-facts')}`);
  await ready.post(`/api/clips/${clips[0].id}/favourite`, { value: !!clips[0].favourite });
  await page.context().close();
});

test('a clip that failed says why, and clips without stills ask for none', async () => {
  await needReady();
  needScan();
  const root = path.join(footageRoot, 'Broken');
  fs.mkdirSync(root, { recursive: true });
  fs.writeFileSync(path.join(root, 'card_dump.mp4'), Buffer.alloc(4096, 7));
  const started = await ready.post('/api/scan', { root, limit: 10 });
  check(started.status === 200, `the scan did not start: ${started.text}`);
  const failed = await lib.until(async () => {
    const r = await ready.get('/api/clips?q=card_dump&filters=' + encodeURIComponent('{"category":"all"}'));
    const clip = r.json.clips && r.json.clips[0];
    return clip && clip.status === 'error' && ['complete', 'failed'].includes((await ready.get('/api/activity')).json.job.state) ? clip : null;
  }, 90000, 'the broken clip to fail');
  const page = await newPage(ready);
  const missing = [];
  page.on('response', (r) => { if (/\/media\/[0-9a-f]{20}\/frame-\d\.jpg$/.test(r.url()) && r.status() === 404) missing.push(r.url()); });
  await page.click('.nav-item[data-scope="all"]');
  await page.click('#filters-toggle');
  await page.waitForSelector('#filters select[name="status"]');
  await page.selectOption('#filters select[name="status"]', 'error');
  const card = page.locator('#grid .card', { hasText: 'card_dump.mp4' });
  await card.waitFor();
  check((await card.locator('.thumb').textContent()) === 'Failed', 'the failed card does not say so');
  await card.click();
  await page.waitForSelector('#detail:not([hidden])');
  const text = await page.textContent('#detail-description');
  check(text.startsWith('Analysis failed: ') && failed.error && text.includes(failed.error), `the detail does not give the reason: ${text}`);
  check((await page.textContent('#detail-nostill')) === 'No still: analysis failed', 'the missing still is not explained');
  await accessible(page, 'failed clip');
  await shots(page, 'clip-failed');
  check(missing.length === 0, `stills that do not exist were asked for: ${missing.join(', ')}`);
  await page.context().close();
});

test('a photo scan catalogues photos with their camera, confirmed and undone', async () => {
  await needReady();
  needScan();
  const root = path.join(footageRoot, 'Photos');
  fs.mkdirSync(root, { recursive: true });
  for (const name of ['nikon-d2h.jpg', 'iphone4s-lens.jpg']) {
    fs.copyFileSync(path.join(lib.REPO, 'tests', 'fixtures', 'cameras', name), path.join(root, name));
  }
  const page = await newPage(ready);
  await page.click('.nav-item[data-view="scan"]');
  check(await page.$('#scan-media option[value="photo"]'), 'the scan form offers no Photos choice');
  await page.fill('#scan-root', root);
  await page.selectOption('#scan-media', 'photo');
  await page.click('#scan-start');
  await page.waitForSelector('.notice >> text=Scan started.');
  await lib.until(async () => {
    const st = await page.getAttribute('#scan-state', 'data-state');
    if (st === 'failed') throw new Error('photo scan failed: ' + (await page.textContent('#scan-message')));
    // The panel still shows the previous scan, complete too, until the new one reports.
    return st === 'complete' && (await page.textContent('#scan-facts')).includes(root);
  }, 120000, 'the photo scan to complete');
  const facts = await page.textContent('#scan-facts');
  check(facts.includes('2 of 2 settled'), `photo scan facts: ${facts}`);

  // Only photos, each with its own badge.
  await page.click('.nav-item[data-scope="all"]');
  await page.click('#filters-toggle');
  await page.selectOption('#filters select[name="media_type"]', 'photo');
  await page.waitForFunction(() => document.querySelectorAll('#grid .card').length === 2);
  const badges = await page.$$eval('#grid .card', (cards) => cards.map((c) => c.textContent));
  check(badges.every((t) => t.includes('Photo')), `cards without a Photo badge: ${badges.join(' | ')}`);
  await shot(page, 'photos-grid');

  const nikon = page.locator('#grid .card', { hasText: 'NIKON D2H' });
  await nikon.first().click();
  await page.waitForSelector('#detail:not([hidden])');
  await page.waitForFunction(() => /NIKON D2H/.test(document.getElementById('camera-summary').textContent));
  check(/named by the file \(Embedded metadata\)/.test(await page.textContent('#camera-summary')), 'the camera\'s source and status are not shown');
  const exif = await page.textContent('#camera-photo-facts');
  check(/1\/125 s/.test(exif) && /f\/4\.5/.test(exif), `exposure facts: ${exif}`);
  await shot(page, 'photo-detail');
  await page.setViewportSize({ width: 1024, height: 700 });
  await shot(page, 'photo-detail-1024');
  await page.setViewportSize({ width: 1440, height: 960 });

  await page.click('#camera-read');
  await page.waitForSelector('.notice >> text=Camera facts read again from the file.');
  // Correct the camera, see it in the filter, then undo it from History.
  await page.fill('#camera-name', 'Nikon D2H press body');
  await page.click('#camera-form button[type="submit"]');
  await page.waitForSelector('.notice >> text=Camera confirmed: Nikon D2H press body');
  await page.waitForFunction(() => /Nikon D2H press body.*confirmed by you/.test(document.getElementById('camera-summary').textContent));
  await shot(page, 'photo-camera-confirmed');
  const facets = (await ready.get('/api/filters')).json;
  check(facets.camera.includes('Nikon D2H press body'), `camera filter values: ${facets.camera}`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#detail', { state: 'hidden' });
  await page.waitForFunction(() => /Undo: Confirm camera/.test(document.getElementById('undo').textContent));
  await page.click('#undo');
  await page.waitForSelector('.notice >> text=Undone: Confirm camera');
  const after = (await ready.get('/api/filters')).json;
  check(!after.camera.includes('Nikon D2H press body') && after.camera.includes('NIKON D2H'), `after undo: ${after.camera}`);
  await page.context().close();
});

test('Quit stops the program and the page says so', async () => {
  const page = await newPage(fresh);
  await page.click('.nav-item[data-view="settings"]');
  await accessible(page, 'settings');
  await page.click('#settings-quit');
  await page.waitForSelector('#confirm[open]');
  await page.click('#confirm-ok');
  await page.waitForSelector('body[data-stopped] >> text=ReelWright has stopped');
  await lib.until(() => fresh.child.exitCode !== null, 20000, 'the program to exit');
  check(await page.locator('#scan-pause').count() === 0, 'the stopped page still offers scan actions');
  await accessible(page, 'stopped page');
  await shots(page, 'stopped');
  await page.context().close();
});

require('./review').register({
  test, check, skip, lib, shot, newPage, needReady, server: () => ready,
});
require('./archives').register({ test, check, skip, lib, shot, accessible, newPage, needReady, needScan, server: () => ready, binary, cleanups });
require('./luts').register({ test, check, lib, shots, newPage, needReady, needScan, accessible, server: () => ready });
require('./organise').register({ test, check, skip, lib, shot, shots, accessible, newPage, needReady, server: () => ready });
require('./moments').register({ test, check, skip, lib, shots, newPage, needReady, accessible, server: () => ready, models: () => modelServer });
require('./maintenance').register({ test, check, newPage, needReady, needScan, shot, server: () => ready, footageRoot: () => footageRoot });

// ---------------------------------------------------------------------------------------

async function main() {
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  const started = Date.now();
  try {
    browser = await lib.launchBrowser();
    await startFresh();
  } catch (err) {
    console.error(`set-up failed: ${err.stack || err}`);
    for (const c of cleanups.reverse()) await Promise.resolve().then(c).catch(() => {});
    if (browser) await browser.close();
    console.log(`0 passed, ${tests.length} failed`);
    process.exit(1);
  }
  for (const t of tests) {
    if (only && !t.name.includes(only)) continue;
    consoleErrors = [];
    const t0 = Date.now();
    try {
      await t.fn();
      if (consoleErrors.length) throw new Error(`the page reported errors: ${consoleErrors.join(' | ')}`);
      passed++;
      console.log(`ok - ${t.name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
    } catch (err) {
      if (err instanceof Skip) {
        skipped++;
        console.log(`skip - ${t.name}: ${err.message}`);
      } else {
        failed++;
        console.log(`not ok - ${t.name}\n  ${String(err.stack || err).split('\n').join('\n  ')}`);
        for (const ctx of browser.contexts()) {
          for (const p of ctx.pages()) await shot(p, 'failure-' + t.name.replace(/\W+/g, '-')).catch(() => {});
          await ctx.close().catch(() => {});
        }
      }
    }
  }
  await browser.close().catch(() => {});
  for (const c of cleanups.reverse()) await Promise.resolve().then(c).catch((e) => console.error(`clean-up: ${e.message}`));
  if (fresh && fresh.stderr.trim()) console.log(`server errors (fresh workspace):\n${fresh.stderr.trim()}`);
  if (ready && ready.stderr.trim()) console.log(`server errors (ready workspace):\n${ready.stderr.trim()}`);
  console.log(`screenshots: ${outDir}`);
  console.log(`time: ${((Date.now() - started) / 1000).toFixed(0)} s`);
  console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
  process.exit(failed ? 1 : 0);
}

main();
