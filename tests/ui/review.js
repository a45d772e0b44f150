'use strict';
// Browser tests of the review of a stopped scan: a full inventory that waits for review,
// choices changed, saved, undone, analysis started, and a left-out file included again.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

function clip(file, seconds, size) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi',
    '-i', `testsrc2=duration=${seconds}:size=${size}:rate=25`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-y', file]);
}

function register({ test, check, skip, lib, shot, newPage, needReady, server }) {
  let root = null;
  let analysed = false;

  const count = (page, name) => page.textContent(`#review-counts [data-count="${name}"] .count-value`);
  const countIs = (page, name, value) => page.waitForFunction(([n, v]) => {
    const e = document.querySelector(`#review-counts [data-count="${n}"] .count-value`);
    return e && e.textContent === v;
  }, [name, value]);
  const stateIs = (page, want) => page.waitForFunction(
    (w) => document.getElementById('scan-state').dataset.state === w, want, { timeout: 120000 });

  test('a full inventory stops for review; choices are saved, undone, and analysis starts', async () => {
    await needReady();
    root = lib.tempDir('rw-ui-review-');
    // Sizes no other test uses, so that no file is an exact copy of a catalogued clip.
    clip(path.join(root, 'DCIM', 'C0001.MP4'), 2, '296x168');
    clip(path.join(root, 'DCIM', 'C0002.MP4'), 3, '312x168');
    clip(path.join(root, 'DCIM', 'C0003.MP4'), 2, '328x168');
    clip(path.join(root, 'misc', 'holiday.mp4'), 2, '344x168');
    clip(path.join(root, 'gfx', 'Lower-Thirds.mov'), 2, '360x168');
    fs.writeFileSync(path.join(root, 'misc', 'notes.wav'), 'RIFF');

    const page = await newPage(server());
    await page.click('.nav-item[data-view="scan"]');
    await page.fill('#scan-root', root);
    await page.check('input[name="scan-mode"][value="full"]');
    await page.click('#scan-start');
    // A file that is a graphic by its name alone needs a decision: the scan waits.
    await stateIs(page, 'review');
    await page.waitForSelector('#scan-review-open:visible');
    await shot(page, 'scan-waiting-for-review');
    await page.click('#scan-review-open');
    await countIs(page, 'analyse', '5');
    check(await count(page, 'left') === '0', 'something is left out before any choice');
    check(await count(page, 'assets') === '1', 'the sound file is not counted among the other files');
    const reason = await page.textContent('#review-body .group:has(h4:text-is("gfx")) .group-reason');
    check(/Included pending visual verification/.test(reason), `the graphic shows no reason: ${reason}`);
    // Missing stills are made one at a time as the groups come into view.
    await page.waitForFunction(() => [...document.querySelectorAll('.thumb img')]
      .filter((i) => i.complete && i.naturalWidth > 0).length >= 5, null, { timeout: 60000 });
    await shot(page, 'review-groups');
    await page.setViewportSize({ width: 1024, height: 700 });
    await shot(page, 'review-groups-narrow');
    await page.setViewportSize({ width: 1440, height: 900 });

    // A whole folder left out, a group's category changed: a draft of two files.
    const gfx = path.join(root, 'gfx');
    await page.click(`.folder-head[data-folder="${gfx}"] button:text-is("Leave out")`);
    await countIs(page, 'left', '1');
    await countIs(page, 'analyse', '4');
    await page.selectOption('#review-body .group:has(h4:text-is("misc")) .group-tools select', 'finished');
    check((await page.textContent('#review-changes')) === '2 unsaved changes', 'the draft does not count its changes');
    await page.click('#review-save');
    await page.waitForSelector('.notice >> text=Saved 2 file choices and the rules.');
    await countIs(page, 'left', '1');
    check((await page.textContent('#review-changes')) === 'No unsaved changes', 'the saved draft is still unsaved');

    await page.click('#review-undo');
    await page.click('#confirm-ok');
    await page.waitForSelector('.notice >> text=The last save was undone.');
    await countIs(page, 'left', '0');
    await countIs(page, 'analyse', '5');

    // The rule editor shows what a rule changes before it is saved.
    await page.click('#review-tabs [data-tab="rules"]');
    await page.fill('.rules textarea >> nth=0', 'holiday*');
    await page.waitForSelector('#rules-preview >> text=These rules change 1 file: 0 more analysed, 1 more left out.');
    await shot(page, 'review-rules');
    await page.click('#review-save');
    await page.waitForSelector('.notice >> text=Saved 0 file choices and the rules.');
    await page.click('#review-tabs [data-tab="left"]');
    const row = page.locator('#review-body .file-row', { hasText: 'holiday.mp4' });
    check((await row.locator('.file-reason').textContent()) === 'Filename exclusion', 'the left-out file shows no reason');
    await shot(page, 'review-left-out');

    await page.click('#review-start');
    await stateIs(page, 'complete');
    analysed = true;
    await page.context().close();
  });

  test('a file the scan left out is included again from the Left out list and analysed', async () => {
    if (!analysed) skip('needs the reviewed scan of the previous test');
    const page = await newPage(server());
    await page.click('.nav-item[data-view="scan"]');
    await page.click('#scan-leftout-open:visible');
    const row = page.locator('#review-body .file-row', { hasText: 'holiday.mp4' });
    await row.waitFor();
    await row.locator('button:text-is("Include")').click();
    await row.locator('.file-reason:text-is("Included after you save")').waitFor();
    await countIs(page, 'left', '0');
    await page.click('#review-save');
    await page.waitForSelector('.notice >> text=1 clip queued for analysis');
    await page.click('#review-start:visible');
    // The view said "complete" before this run too: wait for the file itself, then the view.
    const holidayOf = async () => (await lib.httpJson(server().port, 'GET', '/api/visual-review')).json.items
      .find((i) => i.filename === 'holiday.mp4');
    await lib.until(async () => (await holidayOf())?.ready, 120000, 'the included file to be analysed').catch(() => {});
    await stateIs(page, 'complete');
    const holiday = await holidayOf();
    check(holiday && holiday.ready && holiday.included, `the included file was not analysed: ${JSON.stringify(holiday)}`);
    await page.click('#scan-clear');
    await page.click('#confirm-ok');
    await stateIs(page, 'idle');
    await page.context().close();
    fs.rmSync(root, { recursive: true, force: true });
  });
}

module.exports = { register };
