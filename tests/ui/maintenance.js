'use strict';
// Browser tests of source checks and library maintenance: a folder and a clip checked in
// plain words, a clip relink refused for a file with other content, the availability count
// with its results, and a folder moved to a copy through the reviewed plan.
const fs = require('fs');
const path = require('path');

function register({ test, check, newPage, needReady, needScan, shot, server, footageRoot }) {
  // Both window sizes, each scrolled so that what the test shows starts at the top.
  const shots = async (page, selector, name) => {
    const before = page.viewportSize();
    for (const [size, suffix] of [[{ width: 1440, height: 900 }, ''], [{ width: 1024, height: 700 }, '-1024']]) {
      await page.setViewportSize(size);
      await page.$eval(selector, (e) => e.scrollIntoView({ block: 'start' }));
      await shot(page, name + suffix);
    }
    await page.setViewportSize(before);
  };
  const settings = async (page) => {
    await page.click('.nav-item[data-view="settings"]');
    await page.waitForSelector('#maintenance-folders li button.source-check');
  };
  const finished = async (page, words) => {
    await page.waitForFunction((w) => document.getElementById('maintenance-progress').textContent.includes(w)
      || !document.getElementById('maintenance-error').hidden, words, { timeout: 60000 });
    const refused = await page.textContent('#maintenance-error');
    check(!refused, `the check was refused: ${refused}`);
  };
  // A scan left waiting by an earlier test holds the catalogue's paths; end it as a user would.
  const endWaitingScan = async () => {
    const job = (await server().get('/api/state')).json.job || {};
    if (job.state === 'review' || job.state === 'paused') await server().post('/api/end-scan');
  };

  test('library checks: a folder and a clip are checked, and the availability count shows results', async () => {
    await needReady();
    needScan();
    await endWaitingScan();
    const page = await newPage(server());
    await settings(page);
    // A folder of the sample footage (other tests link folders they remove again).
    const present = (await server().get('/api/linked-folders')).json.find((f) => f.root.startsWith(footageRoot()) && fs.existsSync(f.root));
    const item = `#maintenance-folders li:has(code:text-is("${present.root}"))`;
    await page.click(`${item} button.source-check`);
    await page.waitForSelector(`${item} .status-available`);
    const answer = await page.textContent(`${item} .source-check-answer`);
    check(answer === 'Folder is reachable. Individual clips may still have moved or changed.', `folder answer: ${answer}`);

    await page.selectOption('#maintenance-kind', 'health');
    await page.click('#maintenance-start');
    await finished(page, 'Count source availability finished');
    const counts = await page.textContent('.maintenance-counts');
    check(/Reachable/.test(counts), `no count of reachable clips: ${counts}`);
    await shots(page, '#maintenance', 'maintenance-health');

    // The clip's own check and a relink to a file that is not the same.
    await page.click('.nav-item[data-view="library"][data-scope="all"]');
    await page.click('#grid .card >> nth=0');
    await page.waitForSelector('#detail-source button.source-check');
    await page.click('#detail-source button.source-check');
    // Whatever the first clip's state, the answer is a sentence, never a code.
    await page.waitForSelector('#detail-source .source-check-answer[class*="status-"]');
    const said = await page.textContent('#detail-source .source-check-answer');
    check(/^[A-Z].+/.test(said) && !/_/.test(said), `clip answer: ${said}`);
    await page.click('#detail-source summary');
    const other = path.join(footageRoot(), 'not-the-same.mp4');
    fs.writeFileSync(other, 'other content');
    await page.fill('#relink-path', other);
    await page.click('#relink-review');
    await page.waitForSelector('#relink-result.form-error');
    const refusal = await page.textContent('#relink-result');
    check(refusal === 'Replacement size or content fingerprint does not match', `relink refusal: ${refusal}`);
    check(await page.isHidden('#relink-apply'), 'a refused file can still be applied');
    fs.rmSync(other);
    await shots(page, '#detail-source', 'maintenance-clip-source');
    await page.context().close();
  });

  test('library checks: a folder copied elsewhere is relinked through the reviewed plan', async () => {
    await needReady();
    needScan();
    await endWaitingScan();
    const linked = (await server().get('/api/linked-folders')).json;
    const root = linked.find((f) => f.root.startsWith(footageRoot()) && fs.existsSync(f.root)).root;
    const copy = `${root}-moved`;
    fs.cpSync(root, copy, { recursive: true, preserveTimestamps: true });
    const page = await newPage(server());
    await settings(page);
    await page.selectOption('#maintenance-kind', 'relink');
    await page.selectOption('#maintenance-old-root', root);
    await page.fill('#maintenance-new-root', copy);
    await page.click('#maintenance-start');
    await finished(page, 'Move a folder to a new location finished');
    await page.waitForSelector('#maintenance-apply');
    await shots(page, '#maintenance-progress', 'maintenance-relink-plan');
    await page.click('#maintenance-apply');
    await page.waitForSelector('.maintenance-results >> text=Relinked');
    const after = (await server().get('/api/linked-folders')).json;
    check(after.some((f) => f.root === copy) && !after.some((f) => f.root === root), `roots after relink: ${JSON.stringify(after)}`);
    const backups = fs.readdirSync(path.join(server().workspace, 'data', 'backups')).filter((n) => n.startsWith('catalogue-'));
    check(backups.length >= 1, 'no catalogue copy was taken before the relink');
    // The same plan cannot be applied twice.
    const again = await server().post('/api/relink/apply', { token: 'f'.repeat(32) });
    check(again.status === 400 && again.json.error === 'Review a fresh relink plan first', `stale token: ${JSON.stringify(again.json)}`);
    await page.context().close();
  });
}

module.exports = { register };
