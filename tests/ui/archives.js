'use strict';
// Browser tests of backup and restore in Settings and of a list's review package. The
// desktop chooser is a stand-in zenity on the server's PATH that answers what the test puts
// in a file: a path, "cancel", or "fail".
const fs = require('fs');
const path = require('path');

function register({ test, check, skip, lib, shot, accessible, newPage, needReady, needScan, server, binary, cleanups }) {
  // Both sizes, with the part being looked at scrolled into view.
  async function shots(page, name, selector) {
    for (const [size, suffix] of [[{ width: 1440, height: 900 }, ''], [{ width: 1024, height: 700 }, '-1024']]) {
      await page.setViewportSize(size);
      if (selector) await page.$eval(selector, (e) => e.scrollIntoView({ block: 'center' }));
      await shot(page, name + suffix);
    }
    await page.setViewportSize({ width: 1440, height: 900 });
  }

  test('a backup is saved where the chooser says, checked, and restored into a new folder', async () => {
    const root = lib.tempDir('rw-ui-archives-');
    const bin = path.join(root, 'bin');
    const answer = path.join(root, 'answer');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'zenity'), `#!/bin/sh
a=$(cat "${answer}")
case "$a" in
  cancel) exit 1 ;;
  fail) exit 255 ;;
  *) printf '%s\\n' "$a" ;;
esac
`, { mode: 0o755 });
    const say = (text) => fs.writeFileSync(answer, text);
    const own = await new lib.ReelWright(binary, path.join(root, 'library'), {
      PATH: `${bin}:${process.env.PATH}`, DISPLAY: ':0',
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(root, 'no-bus')}`,
    }).start();
    cleanups.push(async () => { await own.stop(); fs.rmSync(root, { recursive: true, force: true }); });
    const away = path.join(root, 'other drive');
    const parent = path.join(root, 'restores');
    fs.mkdirSync(away);
    fs.mkdirSync(parent);

    const page = await newPage(own);
    await page.click('.nav-item[data-view="settings"]');
    await page.waitForSelector('#archives-panel');
    check((await page.textContent('#archives-panel')).includes(path.join(root, 'library', 'data', 'backups')),
      'the default backup folder is not shown');
    await shots(page, 'archives-settings', '#archives-panel');

    // A cancelled chooser changes nothing; a failing one says why beside the field.
    say('cancel');
    await page.click('#archives-panel button[aria-label^="Browse for Save the backup in"]');
    await page.waitForSelector('#archives-panel button:text-is("Browse…"):not([disabled])');
    check((await page.inputValue('#backup-destination')) === '', 'a cancelled chooser filled the field');
    say('fail');
    await page.click('#archives-panel button[aria-label^="Browse for Save the backup in"]');
    await page.waitForSelector('.browse-note:not([hidden]) >> text=The desktop file chooser could not be opened. You can still paste a folder path.');
    say(away);
    await page.click('#archives-panel button[aria-label^="Browse for Save the backup in"]');
    await lib.until(async () => (await page.inputValue('#backup-destination')) === away, 60000, 'the chosen folder in the field');
    check(await page.isHidden('.browse-note'), 'the failure note stays after a choice');

    // A preview folder is added through the same chooser.
    await page.click('#preview-store-add');
    await page.locator('#settings-stores li', { hasText: path.join(away, 'ReelWright Previews') }).waitFor();

    await page.click('#backup-start');
    await page.waitForSelector('#backup-status[data-state="complete"]', { timeout: 60000 });
    check(/verified/.test(await page.textContent('#backup-status-message')), 'the backup does not say it was verified');
    const backup = await page.textContent('#backup-status-path');
    check(path.dirname(backup) === away && /^ReelWright-library-\d{8}-\d{6}-[0-9a-f]{8}\.zip$/.test(path.basename(backup))
      && fs.existsSync(backup), `backup path: ${backup}`);
    check(await page.isEnabled('#backup-start'), 'Back up now stays disabled');
    await shots(page, 'archives-backup-saved', '#backup-status');

    // Restore: the backup through the backup chooser, the new folder inside a chosen one.
    say(backup);
    await page.click('#archives-panel button[aria-label^="Browse for Backup file"]');
    await lib.until(async () => (await page.inputValue('#restore-archive')) === backup, 60000, 'the backup in the field');
    say(parent);
    await page.click('#archives-panel button[aria-label^="Choose where for New workspace folder"]');
    await lib.until(async () => (await page.inputValue('#restore-workspace')).startsWith(parent + '/ReelWright restored '),
      60000, 'a new folder inside the chosen one');
    const target = await page.inputValue('#restore-workspace');
    await page.click('#restore-start');
    await page.waitForSelector('#confirm[open]');
    const text = await page.textContent('#confirm-text');
    check(text.includes(backup) && text.includes(target) && /nothing is replaced/.test(text), `confirmation: ${text}`);
    await shots(page, 'archives-restore-confirm');
    await page.click('#confirm-ok');
    await page.waitForSelector('#restore-status[data-state="complete"]', { timeout: 60000 });
    check((await page.textContent('#restore-status-path')) === target, 'the restored folder is not shown');
    check(fs.existsSync(path.join(target, 'data', 'catalogue.sqlite3')), 'the restored workspace has no catalogue');
    await shots(page, 'archives-restored', '#restore-status');
    await accessible(page, 'backup and restore');

    // The scan form's folder has the same Browse button.
    say(away);
    await page.click('.nav-item[data-view="scan"]');
    await page.click('#scan-form button.browse');
    await lib.until(async () => (await page.inputValue('#scan-root')) === away, 60000, 'the chosen folder in the scan form');
    await page.click('.nav-item[data-view="settings"]');

    // The same folder again: refused, the server's words shown, the restore not touched.
    await page.click('#restore-start');
    await page.click('#confirm-ok');
    await page.waitForSelector('#restore-status[data-state="failed"]', { timeout: 60000 });
    check((await page.textContent('#restore-status-message')).includes('Choose a new workspace folder that does not exist; existing libraries are never overwritten'),
      'the refusal does not give the reason');
    check(fs.existsSync(path.join(target, 'data', 'catalogue.sqlite3')), 'the refused restore touched the folder');
    await page.context().close();
  });

  test('a list becomes a review package with progress and a download', async () => {
    await needReady();
    needScan();
    const ready = server();
    const clips = ((await ready.get('/api/clips?page_size=50')).json.clips || []).filter((c) => c.status === 'ready');
    if (clips.length < 2) skip('needs two analysed clips');
    const made = await ready.post('/api/lists', { name: 'For the client' });
    check(made.status === 200, `the list was not made: ${made.text}`);
    const list = made.json.id;
    await ready.post(`/api/lists/${list}/bulk`, { ids: clips.slice(0, 2).map((c) => c.id), value: true });
    try {
      const page = await newPage(ready);
      check(await page.isHidden('#review-package-open'), 'the review package is offered outside a list');
      await page.click(`#lists li[data-list="${list}"] .go`);
      await page.click('#review-package-open');
      await page.waitForSelector('#review-package[open]');
      check((await page.textContent('#review-package-title')) === 'Review package of For the client', 'the dialog does not name the list');
      check((await page.textContent('#review-package-count')).startsWith('2 clips'), 'the dialog does not count the clips');
      await shots(page, 'archives-review-options');
      await page.click('#review-create');
      await page.waitForSelector('#review-status[data-state="complete"]', { timeout: 60000 });
      const packagePath = await page.textContent('#review-status-path');
      check(/ReelWright-review-[0-9a-f]{32}\.zip$/.test(packagePath), 'no package path');
      check((await page.getAttribute('#review-status a[download]', 'download')) === path.basename(packagePath),
        'the download would not be saved under the package\'s name');
      const head = await page.evaluate(async () => {
        const r = await fetch(document.querySelector('#review-status a[download]').href);
        return [r.status, [...new Uint8Array(await r.arrayBuffer()).slice(0, 2)]];
      });
      check(head[0] === 200 && head[1][0] === 0x50 && head[1][1] === 0x4b, `the download is not the ZIP: ${head}`);
      await shots(page, 'archives-review-ready');
      await accessible(page, 'review package');
      await page.context().close();
    } finally {
      await ready.post(`/api/lists/${list}/delete`);
    }
  });
}

module.exports = { register };
