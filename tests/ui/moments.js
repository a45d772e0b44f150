'use strict';
// Browser tests of moments: a six-minute clip indexed from its detail at a chosen interval
// with progress, the timed strip that plays from a moment, and a search that finds a
// moment and leads to it.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

function register({ test, check, skip, lib, shots, newPage, needReady, accessible, server, models }) {
  let root = null;
  let clipId = '';

  test('a long clip is indexed into moments from its detail and plays from one of them', async () => {
    await needReady();
    const app = server();
    if (!(await app.hasRoute('POST', '/api/clips/aaaaaaaaaaaaaaaaaaaa/moment-preview'))) skip('the server has no moment previews');
    root = lib.tempDir('rw-ui-moments-');
    fs.mkdirSync(path.join(root, 'Ridge'), { recursive: true });
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi',
      '-i', 'testsrc2=size=112x64:rate=2:duration=360', '-c:v', 'libx264', '-preset', 'ultrafast',
      '-g', '20', '-pix_fmt', 'yuv420p', '-y', path.join(root, 'Ridge', 'ridge_walk_long.mp4')]);
    // Earlier tests share this workspace: their scan must have ended first.
    const idle = (a) => a.worker_active === false && !['discovering', 'running', 'pausing'].includes(a.job.state);
    await lib.until(async () => idle((await app.get('/api/activity')).json), 120000, 'the earlier scan to end');
    const started = await app.post('/api/scan', { root, limit: 10 });
    check(started.status === 200, `the scan did not start: ${started.text}`);
    await lib.until(async () => {
      const a = (await app.get('/api/activity')).json;
      return a.job.state === 'complete' && idle(a);
    }, 120000, 'the long clip to be analysed');

    const page = await newPage(app);
    await page.fill('#search', 'ridge_walk_long');
    await page.press('#search', 'Enter');
    await page.locator('.card', { hasText: 'ridge_walk_long' }).first().click();
    await page.waitForSelector('#moments:visible');
    const summary = await page.textContent('#moments-summary');
    check(/Not indexed yet/.test(summary), `an unindexed clip says: ${summary}`);

    await page.selectOption('#moments-interval', '60');
    // A slow model answer, so the progress can be seen while the batch is described.
    await models().control('/control/fault', { path: '/api/generate', kind: 'delay', delay_ms: 3000, count: 1 });
    await page.click('#moments-start');
    await page.waitForSelector('#moments-progress >> text=Indexing moments: 0 of 6 samples saved');
    check(await page.locator('#moments-stop').isVisible(), 'a running index offers no Stop');
    check(await page.locator('#moments-start').isDisabled(), 'a second run can be asked for while one runs');
    await shots(page, 'moments-indexing');
    // Six samples at 60 s: one batch ends it.
    await page.waitForSelector('#moments-strip .moment >> nth=5', { timeout: 120000 });
    await page.waitForFunction(() => /6 moments indexed/.test(document.getElementById('moments-progress').textContent));
    check(await page.locator('#moments-stop').isHidden(), 'Stop stays after the run ended');
    const times = await page.$$eval('#moments-strip .moment-time', (els) => els.map((e) => e.textContent));
    check(times.join(' ') === '0:00 1:00 2:00 3:00 4:00 5:00', `the strip shows ${times.join(' ')}`);
    check(await page.locator('#moments-track .tick').count() === 6, 'the timeline does not mark six moments');
    await page.waitForFunction(() => [...document.querySelectorAll('#moments-strip img')]
      .filter((i) => i.complete && i.naturalWidth > 0).length === 6);
    await accessible(page, 'clip detail with moments');
    await shots(page, 'moments-strip');

    await page.click('#moments-strip .moment >> nth=2');
    await page.waitForFunction(() => /preview-moment-12050\.mp4$/.test(document.getElementById('detail-video').src)
      && !document.getElementById('detail-video').hidden);
    await page.waitForFunction(() => document.getElementById('detail-video').readyState >= 1);
    const length = await page.evaluate(() => document.getElementById('detail-video').duration);
    check(Math.abs(length - 10) < 0.5, `the moment preview lasts ${length} s`);
    const status = await page.textContent('#detail-preview-status');
    check(status.startsWith('Playing from 2:00'), `the player says: ${status}`);
    // The clip's own preview is still one click away.
    check(await page.locator('#detail-play').isVisible(), 'the clip preview button went away');
    await shots(page, 'moments-playing');
    clipId = await page.evaluate(() => /\/media\/([0-9a-f]{20})\//.exec(document.getElementById('detail-video').src)[1]);
    await page.context().close();
  });

  test('a search that matches a moment names its time and the detail leads to it', async () => {
    if (!clipId) skip('needs the indexed clip of the previous test');
    const app = server();
    const clip = (await app.get(`/api/clips/${clipId}`)).json;
    const moment = clip.ai.moments[3];
    const word = (moment.keywords || []).find((k) => /^[a-z]{4,}$/i.test(k)) || moment.title.split(/\s+/).find((w) => /^[a-z]{4,}$/i.test(w));
    check(word, `no searchable word in ${JSON.stringify(moment)}`);
    const page = await newPage(app);
    await page.fill('#search', word);
    await page.press('#search', 'Enter');
    const card = page.locator('.card', { hasText: 'ridge_walk_long' }).first();
    const reason = await card.locator('.card-reason').textContent();
    check(/^Matching sample at \d+:\d\d$/.test(reason), `the card's reason is ${reason}`);
    await shots(page, 'moments-search');
    await card.click();
    const at = reason.replace('Matching sample at ', '');
    await page.waitForSelector(`#moments-match:visible >> text=Play the match at ${at}`);
    check(await page.locator('#moments-strip .moment.match').count() === 1, 'the matching moment is not marked');
    await page.click('#moments-match');
    await page.waitForFunction(() => /preview-moment-\d+\.mp4$/.test(document.getElementById('detail-video').src));
    await shots(page, 'moments-search-match');
    await page.context().close();
    fs.rmSync(root, { recursive: true, force: true });
  });
}

module.exports = { register };
