'use strict';
// Browser tests of preview LUTs and shoots on the scanned sample clips: a .cube added in
// Settings (and a bad one refused in the server's words), a folder rule set from a clip's
// detail with its comparison image showing the LUT, the clip's own choice, the preview
// graded by the rule, and a shoot created, given a colour preset, shown and deleted.
const fs = require('fs');
const path = require('path');

// Every colour to (0, 0, 1): plain to see in a picture.
const BLUE = `LUT_3D_SIZE 2\n${'0 0 1\n'.repeat(8)}`;

function register({ test, check, lib, shots, newPage, needReady, needScan, accessible, server }) {
  const pixel = (page, selector) => page.$eval(selector, (img) => {
    const c = document.createElement('canvas');
    c.width = img.naturalWidth; c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return [...g.getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data].slice(0, 3);
  });

  async function openClip(page, name) {
    await page.click('.nav-item[data-scope="all"]');
    await page.click(`#grid .card:has-text("${name}")`);
    await page.waitForSelector('#detail:not([hidden]) #detail-lut');
    await page.waitForFunction(() => document.getElementById('lut-summary').textContent !== '');
  }

  test('LUTs are added in Settings, graded by a folder rule and compared, and shoots carry presets', async () => {
    await needReady();
    needScan();
    const ready = server();
    const dir = lib.tempDir('rw-ui-luts-');
    fs.writeFileSync(path.join(dir, 'Deep blue.cube'), BLUE);
    fs.writeFileSync(path.join(dir, 'too big.cube'), 'LUT_3D_SIZE 34\n');

    const page = await newPage(ready);
    await page.click('.nav-item[data-view="settings"]');
    await page.waitForSelector('#lut-presets >> text=No camera-maker LUT downloads are listed');
    await page.setInputFiles('#lut-file', path.join(dir, 'too big.cube'));
    await page.click('#lut-upload button[type=submit]');
    await page.waitForSelector('#lut-upload .form-error >> text=Supported 3D LUT sizes are 2–33');
    await page.setInputFiles('#lut-file', path.join(dir, 'Deep blue.cube'));
    check(await page.inputValue('#lut-name') === 'too big', 'the name typed for the first file should stay');
    await page.fill('#lut-name', 'Deep blue');
    await page.click('#lut-upload button[type=submit]');
    await page.waitForSelector('#lut-list >> text=Deep blue');
    await accessible(page, 'LUT library');
    await page.locator('#settings-luts').scrollIntoViewIfNeeded();
    await shots(page, 'settings-luts');

    // A rule on the clip's folder grades it; the comparison shows the LUT on its still.
    await openClip(page, 'harbour_drone_shot');
    check(await page.textContent('#lut-summary') === 'None', 'a clip without rules should have no LUT');
    await page.click('#detail-lut .lut-rules summary');
    await page.selectOption('#detail-lut .lut-rules select[aria-label="Folder for a LUT rule"]', 'Harbour');
    await page.waitForSelector('#detail-lut .folder-lut >> text=no LUT rule');
    check(/2 video clips here/.test(await page.textContent('#detail-lut .folder-lut')), 'the folder view should count both Harbour clips');
    await page.selectOption('#detail-lut .folder-lut select', { label: 'Deep blue' });
    await page.click('#detail-lut .folder-lut button:has-text("Apply to folder")');
    await page.waitForSelector('.notice >> text=Deep blue now grades the previews in Harbour');
    await page.waitForFunction(() => document.getElementById('lut-summary').textContent === 'Deep blue, from the folder rule on Harbour');
    await page.click('#detail-lut .folder-lut button:has-text("Compare")');
    await page.waitForSelector('#detail-lut .folder-lut .lut-compare img[alt^="The still through"]');
    await page.waitForFunction(() => [...document.querySelectorAll('#detail-lut .folder-lut .lut-compare img')].every((i) => i.complete && i.naturalWidth > 0));
    const [r, , b] = await pixel(page, '#detail-lut .folder-lut .lut-compare img[alt^="The still through"]');
    check(r < 60 && b > 190, `the comparison should show the blue LUT (got ${r}, ${b})`);
    await accessible(page, 'clip detail with LUTs');
    await shots(page, 'detail-lut');

    // The preview plays through the rule's LUT.
    const lut = (await ready.get('/api/state')).json.luts.find((l) => l.name === 'Deep blue').id;
    await page.click('#detail-play');
    await page.waitForFunction((id) => (document.getElementById('detail-video').src || '').endsWith(`preview-${id}.mp4`), lut, { timeout: 60000 });

    // The clip's own choice wins; handing it back follows the rule again.
    await page.selectOption('#lut-choice', '');
    await page.waitForFunction(() => document.getElementById('lut-summary').textContent === 'None: this clip keeps its original colours');
    check(await page.locator('#detail-video').isHidden(), 'the preview of the old LUT should go when the LUT changes');
    await page.selectOption('#lut-choice', '__rules__');
    await page.waitForSelector('.notice >> text=This clip follows the folder LUT rules again.');
    await page.waitForFunction(() => /from the folder rule on Harbour/.test(document.getElementById('lut-summary').textContent));
    await page.click('#detail-close');

    // A shoot of the Harbour folder: refused without a place for its position, then saved.
    await page.click('.nav-item[data-view="shoots"]');
    await page.waitForSelector('#shoot-list >> text=No shoots yet');
    await page.click('#shoot-new');
    await page.fill('#shoot-editor input[name="name"]', 'Harbour promo');
    await page.fill('#shoot-editor input[name="client"]', 'Acme Ferries');
    await page.fill('#shoot-editor input[name="latitude"]', '55.9533');
    await page.fill('#shoot-editor input[name="longitude"]', '-3.1883');
    await page.check('#shoot-editor .shoot-folders label:has-text("Harbour") input');
    await shots(page, 'shoot-editor');
    await page.click('#shoot-editor button[type=submit]');
    await page.waitForSelector('#shoot-editor .form-error >> text=Name the confirmed location');
    await page.fill('#shoot-editor input[name="place"]', 'Leith');
    await page.click('#shoot-editor button[type=submit]');
    const card = '#shoot-list .shoot-card:has-text("Harbour promo")';
    await page.waitForSelector(`${card} >> text=Acme Ferries · Leith`);
    check(await page.getAttribute(`${card} a`, 'href') === 'https://www.openstreetmap.org/?mlat=55.9533&mlon=-3.1883#map=15/55.9533/-3.1883',
      'the map position should be a plain link');
    await page.selectOption(`${card} select[aria-label^="LUT for"]`, { label: 'Deep blue' });
    await page.click(`${card} button:has-text("Apply LUT")`);
    await page.waitForSelector('.notice >> text=Deep blue set for 2 clips of Harbour promo');
    await page.waitForSelector(`${card} >> text=Colour presets: all cameras: Deep blue`);
    await accessible(page, 'shoots');
    await shots(page, 'shoots');

    await page.click(`${card} button:has-text("Show clips")`);
    await page.waitForSelector('#view-library:not([hidden])');
    await lib.until(async () => (await page.$$('#grid .card')).length === 2, 60000, 'the two clips of the shoot');
    check(await page.textContent('#filters-toggle') === 'Filters (1)', 'the shoot filter should show as one filter');
    await page.click('.nav-item[data-view="shoots"]');
    await page.click(`${card} button:has-text("Delete")`);
    await page.click('#confirm-ok');
    await page.waitForSelector('#shoot-list >> text=No shoots yet');
    await page.context().close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
}

module.exports = { register };
