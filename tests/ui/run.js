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

async function newPage(server, target = '/') {
  const context = await browser.newContext({ viewport: { width: 1440, height: 960 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => consoleErrors.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    // Missing stills of clips not yet sampled are expected 404s of images.
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) consoleErrors.push(m.text());
  });
  page.setDefaultTimeout(15000);
  await page.goto(server.url + target);
  await page.waitForSelector('body[data-loaded]');
  return page;
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(outDir, name + '.png') });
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
  ready = await new lib.ReelWright(binary, workspace, { REELWRIGHT_MODEL_PORT: String(models.port) }).start();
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
  await shot(page, 'setup-missing');
  // The empty library tells a new user what to do first.
  await page.click('.nav-item[data-scope="all"]');
  await page.waitForSelector('#library-empty:not([hidden]) h2');
  const empty = await page.textContent('#library-empty');
  check(/empty|not available/.test(empty), `unexpected empty state: ${empty}`);
  await shot(page, 'library-empty');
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
  await page.waitForFunction(() => document.getElementById('undo').textContent === 'Undo: Rename list');
  check((await page.textContent('#history li:first-child')).includes('Rename list'), 'history does not show the rename');
  await shot(page, 'lists-renamed');
  await page.click('#undo');
  await page.waitForSelector('.notice >> text=Undone: Rename list');
  await page.locator('#lists li[data-list] .name', { hasText: /^Selects$/ }).waitFor();
  check(await page.locator('#lists li[data-list] .name', { hasText: 'Client selects' }).count() === 0, 'the new name is still shown after undo');
  // The creation is the newest change now; undoing it removes the list.
  await page.waitForFunction(() => document.getElementById('undo').textContent === 'Undo: Create list');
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
      && document.querySelectorAll('#setup-checklist li').length > 0, null, { timeout: 30000 });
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
  await page.waitForFunction(() => document.querySelectorAll('#setup-checklist li[data-ok="0"]').length === 0, null, { timeout: 10000 });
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
  await page.waitForSelector('#scan-clear:visible', { timeout: 15000 });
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
  await lib.until(async () => (await page.$$('#grid .card')).length === 4, 30000, 'four clips in the grid');
  await shot(page, 'library');
  await page.fill('#search', 'harbour');
  await page.press('#search', 'Enter');
  await page.waitForFunction(() => /matching “harbour”/.test(document.getElementById('library-total').textContent));
  const reasons = await page.$$eval('#grid .card .card-reason', (els) => els.map((e) => e.textContent));
  check(reasons.length >= 1, 'no clip matched harbour');
  check(reasons.every((r) => / in (title|keywords|description|filename)/.test(r)), `match reasons: ${reasons.join(' | ')}`);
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
  await page.waitForFunction(() => document.getElementById('detail-video').currentTime >= 1, null, { timeout: 30000 });
  await shot(page, 'clip-detail');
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
  await lib.until(async () => (await item.locator('.count').textContent()) === '2', 10000, 'the list count to be 2');
  await shot(page, 'lists-bulk');
  await page.keyboard.press('Escape');
  // One clip through its detail.
  await page.locator('#grid .card').nth(2).click();
  await page.waitForSelector('#detail:not([hidden])');
  const box = page.locator('#detail-lists label', { hasText: 'Harbour picks' }).locator('input');
  await box.waitFor();
  await box.check();
  await lib.until(async () => (await item.locator('.count').textContent()) === '3', 10000, 'the list count to be 3');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('undo').textContent === 'Undo: Change list membership');
  await page.click('#undo');
  await lib.until(async () => (await item.locator('.count').textContent()) === '2', 10000, 'the list count back at 2');
  await item.locator('.go').click();
  await lib.until(async () => (await page.$$('#grid .card')).length === 2, 10000, 'two clips in the list view');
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
  await page.waitForFunction(() => document.getElementById('undo').textContent === 'Undo: Edit clip description');
  await page.click('#undo');
  await page.waitForSelector('.notice >> text=Undone: Edit clip description');
  await page.locator('#grid .card .card-title', { hasText: before }).first().waitFor();
  check(await page.locator('#grid .card .card-title', { hasText: 'Harbour at first light' }).count() === 0, 'the edited title is still shown after undo');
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
    await page.waitForSelector('#scan-resume:visible', { timeout: 15000 });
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
  await page.waitForSelector('#scan-clear:visible', { timeout: 15000 }).catch(() => {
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
    return st === 'complete';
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
