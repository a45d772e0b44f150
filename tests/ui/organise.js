'use strict';
// Browser tests of organising: drives and their folder tree (two folders of the same name on
// different days stay apart), a folder's label saved and undone, a folder's clips in the
// grid, a disconnected drive; a smart list with its live count, edited; list exports; timed
// notes on a clip, seeking, deleting and undoing.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

function clip(file, size) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc2=duration=2:size=${size}:rate=25`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-y', file]);
}

function register({ test, check, skip, lib, shot, shots, accessible, newPage, needReady, server }) {
  let base = null;
  let root = null;
  let source = null;

  const undoIs = (page, text) => page.waitForFunction((t) => document.getElementById('undo').textContent === `Undo: ${t}`, text);
  const treeNode = (page, p) => page.locator(`#source-tree li[data-key="${source.id}:${p}"]`);

  test('drives show a folder tree with counts; a folder is labelled, undone, its clips shown, and a disconnected drive is marked', async () => {
    await needReady();
    const app = server();
    base = lib.tempDir('rw-ui-organise-');
    // A client's shoot: two days, each with an A-Cam folder, and one file in the root itself.
    root = path.join(base, 'Clients', 'Acme');
    clip(path.join(root, 'Day1', 'A-Cam', 'C0101.MP4'), '184x104');
    clip(path.join(root, 'Day1', 'B-Cam', 'C0102.MP4'), '200x104');
    clip(path.join(root, 'Day2', 'A-Cam', 'C0103.MP4'), '216x104');
    clip(path.join(root, 'overview.mp4'), '232x104');
    const started = await app.post('/api/scan', { root, limit: 10 });
    check(started.status === 200, `the scan did not start: ${started.text}`);
    await lib.until(async () => {
      const job = (await app.get('/api/activity')).json.job;
      if (job.state === 'failed') throw new Error(`scan failed: ${job.message}`);
      return job.state === 'complete' && job.root === root;
    }, 90000, 'the scan of the shoot to complete');
    source = (await app.get('/api/sources')).json.sources.find((s) => (s.roots || []).includes(root) || s.display_path === root);
    check(source, 'the scanned folder is not among the sources');

    const page = await newPage(app);
    await page.click('.nav-item[data-view="sources"]');
    const card = page.locator(`.source-card[data-source="${source.id}"]`);
    await card.waitFor();
    check(/^4 clips · .+ · 4 analysed$/.test(await card.locator('p.small').first().textContent()), `the card's counts: ${await card.textContent()}`);
    await accessible(page, 'drives');
    await shots(page, 'drives');

    // The tree under the drive goes below the first level, and the two A-Cam folders are apart.
    const driveNode = treeNode(page, '');
    await driveNode.locator('.twisty').first().click();
    await treeNode(page, 'Day1').locator('.twisty').first().click();
    await treeNode(page, 'Day2').locator('.twisty').first().click();
    await treeNode(page, 'Day1/A-Cam').waitFor();
    await treeNode(page, 'Day1/B-Cam').waitFor();
    await treeNode(page, 'Day2/A-Cam').locator('.go').click();
    await page.waitForFunction(() => document.getElementById('sources-title').textContent === 'A-Cam');
    check((await page.textContent('nav.crumbs')).replace(/\s+/g, ' ').includes('Day2'), 'the crumbs do not name the day');
    check((await page.textContent('.folder-info')).includes('1 clip · '), `Day2/A-Cam counts: ${await page.textContent('.folder-info')}`);
    check(await treeNode(page, 'Day2/A-Cam').evaluate((n) => n.classList.contains('current')), 'the tree does not mark the folder shown');

    // The drive's page: its folders with counts, and the file lying in it counted apart.
    await page.click(`nav.crumbs >> text=${source.name}`);
    await page.waitForSelector('.folder-row[data-path="Day1"]');
    check((await page.textContent('.folder-row[data-path="Day1"]')).includes('2 clips'), 'Day1 does not count its clips at any depth');
    await page.waitForSelector(`.source-actions button:text-is("Show the 1 clip directly in ${source.name}")`);
    // The drive's linked folder is checked from its page, with the answer beside the button.
    await page.click('.source-actions button.source-check');
    await page.waitForSelector('.source-actions .source-check-answer.status-available');
    await shots(page, 'drive-folders');

    // Day1 is a catalogue folder: its facts say where they came from; a label changes them.
    await page.click('.folder-row[data-path="Day1"] .open');
    const fact = (k) => page.textContent(`.folder-label dd[data-fact="${k}"]`);
    await page.waitForSelector('.folder-label');
    check((await fact('client')) === 'Acme · Folder path', `client from the path: ${await fact('client')}`);
    await page.click('.folder-label button:text-is("Edit label")');
    await page.fill('.folder-label-form [name="name"]', '   ');
    await page.click('.folder-label-form button[type="submit"]');
    await page.waitForSelector('.folder-label-form .form-error >> text=Use a list name of 1–80 characters, without line breaks');
    await page.fill('.folder-label-form [name="name"]', 'Harbour day one');
    await page.fill('.folder-label-form [name="client"]', 'Acme Ltd');
    await page.fill('.folder-label-form [name="description"]', 'Boats leaving at dawn');
    await shots(page, 'folder-label-edit');
    await page.click('.folder-label-form button[type="submit"]');
    await page.waitForFunction(() => document.getElementById('sources-title').textContent === 'Harbour day one');
    check((await fact('client')) === 'Acme Ltd · Your entry', `client after labelling: ${await fact('client')}`);
    check((await page.textContent('.folder-label .description')) === 'Boats leaving at dawn', 'the description is not shown');
    await accessible(page, 'labelled folder');
    await shots(page, 'folder-labelled');
    await undoIs(page, 'Labelled folder Day1 as Harbour day one');
    await page.click('#undo');
    await page.waitForFunction(() => document.querySelector('.folder-label dd[data-fact="client"]')?.textContent === 'Acme · Folder path');
    check((await page.textContent('#sources-title')) === 'Day1', 'the undone label still names the folder');

    // The folder's clips in the grid, and back.
    await page.click('.source-actions button:text-is("Show all 2 clips")');
    await lib.until(async () => (await page.$$('#grid .card')).length === 2, 60000, 'the two clips of Day1 in the grid');
    const files = await page.$$eval('#grid .card .card-file', (els) => els.map((e) => e.textContent).sort().join());
    check(files === 'C0101.MP4,C0102.MP4', `Day1's clips: ${files}`);
    await page.click('#library-back');
    await page.waitForFunction(() => document.getElementById('sources-title').textContent === 'Day1');

    // Unplugged: the catalogue still shows what it knows, marked as disconnected.
    const db = path.join(app.workspace, 'data', 'catalogue.sqlite3');
    const sql = (text) => execFileSync('sqlite3', [db, text]).toString().trim();
    const mount = sql(`SELECT mount FROM storage_sources WHERE id = '${source.id}'`);
    sql(`UPDATE storage_sources SET mount = '/nonexistent/organise-drive', status = 'offline' WHERE id = '${source.id}'`);
    try {
      await page.click('nav.crumbs >> text=All drives');
      await page.waitForSelector(`.source-card.is-offline[data-source="${source.id}"]`);
      // Other tests may have left drives of their own disconnected: this one is named among them.
      await page.waitForFunction((n) => { const b = document.getElementById('sources-offline');
        return !b.hidden && b.textContent.includes(n) && / (is|are) disconnected: /.test(b.textContent); }, source.name);
      await page.click(`.source-card[data-source="${source.id}"] .open`);
      await page.waitForSelector('.folder-row[data-path="Day1"]');
      check(/is disconnected \(last seen .+\)\. This is what the catalogue knows of it/.test(await page.textContent('#sources-offline')), 'the drive page has no offline banner');
      await accessible(page, 'disconnected drive');
      await shots(page, 'drive-offline');
    } finally {
      sql(`UPDATE storage_sources SET mount = '${mount.replace(/'/g, "''")}', status = 'online' WHERE id = '${source.id}'`);
    }
    await page.context().close();
  });

  // Scans, drive checks and changes made elsewhere draw the views again; what the user has
  // typed or chosen and not yet saved must outlast that.
  test('a list name, a folder label, a preview budget and a clip edit being typed outlast state updates and reloads', async () => {
    if (!source) skip('needs the scanned shoot of the previous test');
    const app = server();
    const made = [];
    const makeList = async (name) => {
      const r = await app.post('/api/lists', { name });
      check(r.status === 200, `the list was not made: ${r.text}`);
      made.push(r.json.id);
    };
    // A clip starred and unstarred elsewhere, then the page's state update that shows it
    // (the sidebar's count) and the drives view's reload after it (the sidebar tree is drawn
    // again each time).
    const other = (await app.get('/api/clips?limit=500')).json.clips.find((c) => c.filename === 'C0102.MP4');
    check(other && !other.favourite, 'the clip to star elsewhere is missing or starred');
    let starred = false;
    const changeElsewhere = async (page) => {
      await page.evaluate(() => { for (const n of document.querySelectorAll('#source-tree > li')) n.dataset.before = '1'; });
      const stars = Number((await app.get('/api/state')).json.totals?.favourites) || 0;
      starred = !starred;
      check((await app.post(`/api/clips/${other.id}/favourite`, { value: starred })).status === 200, 'the clip was not starred');
      const shown = String(stars + (starred ? 1 : -1) || '');
      await page.waitForFunction((t) => document.getElementById('count-fav').textContent === t, shown);
      await page.waitForFunction(() => !document.querySelector('#source-tree > li[data-before]'), null, { timeout: 90000 });
      // The page itself would be drawn after its listing arrives.
      await page.waitForTimeout(1500);
    };
    await makeList('Typed over');
    const page = await newPage(app);
    const item = page.locator('#lists li[data-list]', { hasText: 'Typed over' });
    await item.hover();
    await item.locator('button', { hasText: 'Rename' }).click();
    const rename = page.locator('#lists form input');
    await rename.fill('Typed over by');

    await treeNode(page, '').locator(':scope > .tree-row .go').click();
    await page.click('.folder-row[data-path="Day1"] .open');
    await page.click('.folder-label button:text-is("Edit label")');
    await page.fill('.folder-label-form [name="name"]', 'Harbour, half typed');
    await page.fill('.folder-label-form [name="client"]', 'Acme Marine');
    await rename.focus();
    await changeElsewhere(page);
    check(await page.locator('.folder-label-form').count() === 1, 'a reload dropped the folder label being typed');
    check(await page.inputValue('.folder-label-form [name="name"]') === 'Harbour, half typed', 'the label name typed was lost');
    check(await page.inputValue('.folder-label-form [name="client"]') === 'Acme Marine', 'the client typed was lost');
    check(await rename.inputValue() === 'Typed over by', `the list name typed was lost: ${await rename.inputValue()}`);
    await shots(page, 'typing-outlasts-reloads');
    await page.keyboard.type(' hand');
    await rename.press('Enter');
    await page.locator('#lists li[data-list] .name', { hasText: 'Typed over by hand' }).waitFor();
    await page.fill('.folder-label-form [name="name"]', 'Harbour day one');
    await page.click('.folder-label-form button[type="submit"]');
    await page.waitForFunction(() => document.getElementById('sources-title').textContent === 'Harbour day one');
    await undoIs(page, 'Labelled folder Day1 as Harbour day one');
    await page.click('#undo');
    await page.waitForFunction(() => document.getElementById('sources-title').textContent === 'Day1');

    // The budget typed in Settings is the one saved, whatever arrived in between. (A LUT
    // added meanwhile is in the state Settings reads, for the clip's folder rule below.)
    const lut = await app.post('/api/luts', { name: 'Typed green', cube: `LUT_3D_SIZE 2\n${'0 1 0\n'.repeat(8)}` });
    check(lut.status === 200, `the LUT was not added: ${lut.text}`);
    await page.click('.nav-item[data-view="settings"]');
    const before = (await app.get('/api/state')).json.cache.preview_limit_gb;
    const typed = String(before + 7);
    await page.fill('#settings-budget', typed);
    await page.focus('#settings-budget-form button[type=submit]');
    await changeElsewhere(page);
    check(await page.inputValue('#settings-budget') === typed, `the budget typed was put back to ${await page.inputValue('#settings-budget')}`);
    await page.click('#settings-budget-form button[type=submit]');
    await page.waitForSelector(`.notice >> text=Preview budget: ${typed} GB.`);
    await lib.until(async () => (await app.get('/api/state')).json.cache.preview_limit_gb === Number(typed), 30000, 'the typed budget to be saved');
    check(await app.post('/api/cache-budget', { gb: before }).then((r) => r.status) === 200, 'the budget could not be put back');

    // A clip's edit and a folder LUT rule being chosen outlast the detail drawn again for a
    // change of the clip's own LUT.
    await page.click('.nav-item[data-scope="all"]');
    await page.locator('#grid .card', { hasText: 'C0101.MP4' }).click();
    await page.waitForSelector('#detail:not([hidden]) #detail-lut');
    const original = await page.inputValue('#edit-title');
    await page.click('#detail-lut .lut-rules summary');
    await page.selectOption('#detail-lut .lut-rules select[aria-label="Folder for a LUT rule"]', 'Day1');
    await page.waitForSelector('#detail-lut .folder-lut >> text=no LUT rule');
    await page.selectOption('#detail-lut .folder-lut select', { label: 'Typed green' });
    await page.uncheck('#detail-lut .folder-lut input[type="checkbox"]');
    await page.click('#detail-edit-box summary');
    await page.fill('#edit-title', 'Boats at dawn, unsaved');
    await page.selectOption('#lut-choice', '');
    await page.waitForSelector('.notice >> text=Preview LUT changed.');
    await page.waitForFunction(() => document.getElementById('lut-summary').textContent.startsWith('None: this clip keeps'));
    check(await page.inputValue('#edit-title') === 'Boats at dawn, unsaved', 'drawing the clip again dropped the title being typed');
    check(await page.inputValue('#detail-lut .folder-lut select') === lut.json.id, 'drawing the clip again dropped the LUT chosen for its folder');
    check(!(await page.isChecked('#detail-lut .folder-lut input[type="checkbox"]')), 'drawing the clip again ticked the subfolders again');
    await shots(page, 'typing-outlasts-clip-changes');
    await page.selectOption('#lut-choice', '__rules__');
    await page.waitForSelector('.notice >> text=This clip follows the folder LUT rules again.');
    // Closing the clip drops what was not saved.
    await page.keyboard.press('Escape');
    await page.locator('#grid .card', { hasText: 'C0101.MP4' }).click();
    await page.waitForFunction((t) => document.getElementById('edit-title').value === t, original);
    await page.keyboard.press('Escape');
    for (const id of made) await app.post(`/api/lists/${id}/delete`);
    await page.context().close();
  });

  test('a smart list of a drive folder is made with a live count, edited, exported; notes on its clip seek, and a deleted note comes back by undo', async () => {
    if (!source) skip('needs the scanned shoot of the previous test');
    const app = server();
    const page = await newPage(app);
    await page.click('#new-smart-list');
    await page.waitForSelector('#smart-dialog[open]');
    const countIs = (pattern) => page.waitForFunction((p) => new RegExp(p).test(document.getElementById('smart-count').textContent), pattern);
    await page.fill('#smart-name', 'Harbour A-cam');
    const day1 = JSON.stringify([root, 'Day1']);
    await page.selectOption('#smart-folder', day1);
    await countIs('^2 clips match these rules:$');
    await page.selectOption('#smart-status', 'error');
    await countIs('^No clip matches these rules yet\\.$');
    await page.selectOption('#smart-status', '');
    await page.fill('#smart-query', 'C0101');
    await countIs('^1 clip matches these rules:$');
    check((await page.textContent('#smart-sample')).includes('C0101.MP4'), 'the preview does not show the matching clip');
    await accessible(page, 'smart list editor');
    await shots(page, 'smart-list-editor');
    await page.click('#smart-save');
    const item = page.locator('#lists li[data-list]', { hasText: 'Harbour A-cam' });
    await item.waitFor();
    await lib.until(async () => (await page.$$('#grid .card')).length === 1, 60000, 'the smart list\'s one clip');
    await undoIs(page, 'Created smart list Harbour A-cam');

    // Editing: a name taken by another list is refused in the dialog, the rules are kept.
    const taken = await app.post('/api/lists', { name: 'Organise empty' });
    check(taken.status === 200, `the plain list was not made: ${taken.text}`);
    await page.click('#list-edit-rules');
    await page.waitForSelector('#smart-dialog[open]');
    check(await page.inputValue('#smart-query') === 'C0101' && await page.inputValue('#smart-folder') === day1, 'the editor does not show the saved rules');
    await page.fill('#smart-query', '');
    await page.fill('#smart-name', 'organise EMPTY');
    await page.click('#smart-save');
    await page.waitForSelector('#smart-error >> text=A list with this name already exists');
    await page.fill('#smart-name', 'Harbour A-cam');
    await countIs('^2 clips match these rules:$');
    await page.click('#smart-save');
    await lib.until(async () => (await page.$$('#grid .card')).length === 2, 60000, 'both Day1 clips in the edited list');
    await undoIs(page, 'Edited smart list Harbour A-cam');
    await shots(page, 'smart-list');

    // Notes on the first clip: untimed first, a time outside the clip refused, a time seeks.
    await page.locator('#grid .card', { hasText: 'C0101.MP4' }).click();
    await page.waitForSelector('#detail:not([hidden]) #detail-notes >> text=No notes yet.');
    await page.fill('#note-text', 'Boats pass the pier');
    await page.fill('#note-time', '0:01.5');
    await page.click('#note-form button[type="submit"]');
    await page.waitForSelector('#detail-notes .note-at >> text=0:01.5');
    await page.fill('#note-text', 'Slightly soft');
    await page.press('#note-text', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#detail-notes li').length === 2);
    const order = await page.$$eval('#detail-notes li', (els) => els.map((e) => e.querySelector('.note-text').textContent));
    check(order.join('|') === 'Slightly soft|Boats pass the pier', `note order: ${order.join('|')}`);
    for (const [time, message] of [['12', 'Time must be within the clip, in seconds from its start'],
      ['soon', 'Write the time as seconds or minutes:seconds, for example 1:05.5']]) {
      await page.fill('#note-text', 'Out of reach');
      await page.fill('#note-time', time);
      await page.click('#note-form button[type="submit"]');
      await page.waitForSelector(`#note-form .form-error >> text=${message}`);
    }
    check(await page.locator('#detail-notes li').count() === 2, 'a refused note was added');
    await page.click('#detail-notes button.note-at');
    await page.waitForSelector('#detail-video:not([hidden])', { timeout: 120000 });
    await page.waitForFunction(() => document.getElementById('detail-video').currentTime >= 1.4);
    await page.evaluate(() => document.getElementById('detail-video').pause());
    await accessible(page, 'clip notes');
    await shots(page, 'clip-notes');
    await page.locator('#detail-notes li', { hasText: 'Slightly soft' }).locator('button.tool').click();
    await page.waitForFunction(() => document.querySelectorAll('#detail-notes li').length === 1);
    await undoIs(page, 'Deleted a note from C0101.MP4');
    // History is behind the open clip: the notes offer the undo themselves.
    await page.click('#note-undo');
    await page.waitForFunction(() => document.querySelectorAll('#detail-notes li').length === 2);
    await page.keyboard.press('Escape');

    // Exports: the files a user saves, and a refusal in the server's words.
    const saved = async (format) => {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(`#list-tools [data-format="${format}"]`)]);
      return { name: download.suggestedFilename(), text: fs.readFileSync(await download.path(), 'utf8') };
    };
    const csv = await saved('csv');
    check(csv.name === 'ReelWright-list.csv' && csv.text.startsWith('\ufeffTitle,Source path,Duration seconds,Keywords,Notes (seconds from start)\r\n'), `CSV: ${csv.name} ${csv.text.slice(0, 80)}`);
    check(csv.text.includes('Slightly soft; 1.5s: Boats pass the pier') && csv.text.includes(path.join(root, 'Day1', 'B-Cam', 'C0102.MP4')), `CSV rows: ${csv.text}`);
    const xml = await saved('xml');
    check(xml.name === 'ReelWright-list.xml' && (xml.text.match(/<clip id="clip-[0-9a-f]{20}">/g) || []).length === 2
      && xml.text.includes('<pathurl>file://' + encodeURI(path.join(root, 'Day1', 'A-Cam', 'C0101.MP4')) + '</pathurl>'), `editor XML: ${xml.text.slice(0, 400)}`);
    const paths = await saved('paths');
    check(paths.text.split('\r\n').length === 2, `path list: ${paths.text}`);
    await page.locator('#lists li[data-list]', { hasText: 'Organise empty' }).locator('.go').click();
    await page.waitForSelector('#library-empty:not([hidden])');
    check(await page.isHidden('#list-edit-rules'), 'a plain list offers to edit rules');
    await page.click('#list-tools [data-format="xml"]');
    await page.waitForSelector('.notice.error >> text=Add video clips to this list before exporting an editor bin.');
    await page.context().close();
    fs.rmSync(base, { recursive: true, force: true });
  });
}

module.exports = { register };
