// The review of a stopped scan: every file it found with its category and the reason it is
// analysed or left out, gathered in groups of like-named files; a draft of choices,
// categories and rules with live counts, saved in one step and undone in one step; failed
// clips queued again; and the list of what is left out, each with an Include action.
import {
  CATEGORIES, CATEGORY_LABEL, choicesOf, compileRules, effective, sameRules, tally,
} from './review-logic.js';

const PAGE = 60;
const FILE_PAGE = 200;
const KIND_LABEL = { audio: 'Audio', photo: 'Photos', graphic: 'Graphics', unsupported: 'Unsupported video' };

export function initReview(ctx) {
  const { $, el, api } = ctx;
  let inventory = null;
  let draft = new Map();   // id -> {include?, category?}
  let rules = null;        // the draft rules
  let tab = 'groups';
  let shown = { groups: PAGE, files: FILE_PAGE, left: FILE_PAGE };
  let filter = '';
  let loading = false;
  let thumbnailBusy = false;

  const panel = $('review');
  const body = $('review-body');

  function items() { return inventory?.items || []; }
  function status(text) {
    $('review-status').textContent = text;
    $('review-status').hidden = !text;
  }
  function compiled() { return compileRules(rules || inventory?.rules || {}); }
  function resultOf(item, c = compiled()) { return effective(item, draft.get(item.id), c); }
  function dirty() { return draft.size > 0 || (inventory && rules && !sameRules(rules, inventory.rules)); }

  async function open(startTab) {
    ctx.$('scan-columns').hidden = true;
    panel.hidden = false;
    if (startTab) tab = startTab;
    await load();
    $('review-title').focus();
  }

  function close() {
    panel.hidden = true;
    ctx.$('scan-columns').hidden = false;
  }

  async function load() {
    loading = true;
    status('Loading the files of this scan…');
    try {
      inventory = await api.get('/api/visual-review');
      draft = new Map();
      rules = structuredClone(inventory.rules);
      shown = { groups: PAGE, files: FILE_PAGE, left: FILE_PAGE };
      status('');
    } catch (err) {
      inventory = null;
      status(err.missingRoute ? 'The review is not available in this version yet.' : err.message);
    } finally {
      loading = false;
    }
    render();
  }

  // ---- Draft changes --------------------------------------------------------------------

  function setEntry(ids, change) {
    for (const id of ids) {
      const entry = { ...(draft.get(id) || {}), ...change };
      draft.set(id, entry);
    }
    render();
  }

  function include(ids, value) { setEntry(ids, { include: value }); }
  function categorise(ids, key) { setEntry(ids, { category: key }); }

  // ---- Rendering ------------------------------------------------------------------------

  function render() {
    const editable = !!inventory?.editable;
    $('review-root').textContent = inventory ? inventory.root : '';
    $('review-editable').hidden = !inventory || editable;
    $('review-editable').textContent = inventory && !editable
      ? 'The scan is working. Pause it to change what gets analysed.' : '';
    renderCounts();
    renderActions();
    renderTabs();
    body.replaceChildren();
    if (!inventory) return;
    if (tab === 'groups') renderGroups();
    else if (tab === 'files') renderFiles(items(), 'files');
    else if (tab === 'left') renderLeftOut();
    else if (tab === 'assets') renderAssets();
    else if (tab === 'rules') renderRules();
  }

  function renderCounts() {
    const box = $('review-counts');
    box.replaceChildren();
    if (!inventory) return;
    const c = tally(items(), draft, compiled());
    const assets = inventory.assets?.length || 0;
    const part = (label, value, name, title) => el('div', { class: 'count-box', dataset: { count: name }, title },
      el('span', { class: 'count-value', text: String(value) }), el('span', { class: 'count-label', text: label }));
    box.append(
      part('To analyse', c.analyse, 'analyse', 'Files that analysis will read and describe'),
      part('Already catalogued', c.catalogued, 'catalogued', 'Files analysed before; they stay in the library'),
      part('Left out', c.left, 'left', 'Files the rules or your choices leave out'),
    );
    if (c.failed) box.append(part('Failed', c.failed, 'failed', 'Files whose analysis failed; they can be retried'));
    box.append(el('div', { class: 'count-sum muted', text: `= ${items().length} video files` }));
    box.append(part('Other files', assets, 'assets', 'Audio, photos and graphics found beside the footage; not analysed'));
  }

  function renderActions() {
    const editable = !!inventory?.editable;
    const changes = draft.size + (inventory && rules && !sameRules(rules, inventory.rules) ? 1 : 0);
    $('review-changes').textContent = !inventory ? '' : changes
      ? `${changes} unsaved change${changes === 1 ? '' : 's'}` : 'No unsaved changes';
    $('review-save').disabled = !editable || !changes || loading;
    $('review-discard').disabled = !changes;
    $('review-undo').disabled = !editable;
    const retry = items().filter((i) => i.retry_eligible && !i.retry_pending).length;
    $('review-retry').hidden = !retry;
    $('review-retry').disabled = !editable || dirty();
    $('review-retry').textContent = `Retry ${retry} failed clip${retry === 1 ? '' : 's'}`;
    const state = inventory?.job_state;
    $('review-start').hidden = !inventory?.resumable || !['review', 'paused', 'cancelled'].includes(state);
    $('review-start').textContent = state === 'review' ? 'Start analysis' : 'Resume analysis';
  }

  function renderTabs() {
    const left = inventory ? items().filter((i) => !resultOf(i).included).length : 0;
    const labels = {
      groups: `Groups (${inventory?.groups?.length ?? 0})`,
      files: `All files (${items().length})`,
      left: `Left out (${left})`,
      assets: `Other files (${inventory?.assets?.length ?? 0})`,
      rules: 'Rules',
    };
    for (const b of document.querySelectorAll('#review-tabs [role="tab"]')) {
      b.textContent = labels[b.dataset.tab];
      b.setAttribute('aria-selected', String(b.dataset.tab === tab));
      b.tabIndex = b.dataset.tab === tab ? 0 : -1;
    }
  }

  function categorySelect(value, onChange, label) {
    const select = el('select', { 'aria-label': label, disabled: !inventory.editable });
    for (const [key, text] of CATEGORIES) select.append(el('option', { value: key, text }));
    select.value = value;
    select.addEventListener('change', () => onChange(select.value));
    return select;
  }

  function includeButtons(ids, label) {
    const editable = inventory.editable;
    return el('span', { class: 'include-buttons' },
      el('button', { type: 'button', class: 'secondary small-button', disabled: !editable,
        onclick: () => include(ids, true), text: 'Include', 'aria-label': `Include ${label}` }),
      el('button', { type: 'button', class: 'secondary small-button', disabled: !editable,
        onclick: () => include(ids, false), text: 'Leave out', 'aria-label': `Leave out ${label}` }));
  }

  function fileRow(item, c, leftOut = false) {
    const r = effective(item, draft.get(item.id), c);
    const changed = draft.has(item.id);
    let box;
    if (leftOut) {
      // The row stays in the list until the save, so the choice can be taken back.
      box = r.included
        ? el('button', { type: 'button', class: 'secondary small-button', disabled: !inventory.editable,
          text: 'Keep out', onclick: () => { draft.delete(item.id); render(); } })
        : el('button', { type: 'button', class: 'small-button', disabled: !inventory.editable,
          text: 'Include', 'aria-label': `Include ${item.filename}`, onclick: () => include([item.id], true) });
    } else {
      box = el('input', { type: 'checkbox', 'aria-label': `Analyse ${item.filename}`, disabled: !inventory.editable });
      box.checked = r.included;
      box.addEventListener('change', () => include([item.id], box.checked));
    }
    const status = item.ready ? 'catalogued' : item.status === 'error' ? 'failed' : '';
    return el('li', { class: 'file-row' + (r.included ? '' : ' left-out') + (changed ? ' changed' : ''), dataset: { id: item.id } },
      box,
      el('span', { class: 'file-name', title: item.path, text: item.filename }),
      status ? el('span', { class: 'tag ' + status, text: status === 'failed' ? 'Failed' : 'Catalogued' }) : null,
      el('span', { class: 'file-reason', text: leftOut && r.included ? 'Included after you save' : r.reason }),
      categorySelect(r.category, (key) => categorise([item.id], key), `Category of ${item.filename}`),
      el('span', { class: 'file-why muted small', title: r.categoryReason, text: r.categoryReason }),
      item.status === 'error' && item.error ? el('span', { class: 'file-error small', text: item.error }) : null);
  }

  // Missing stills are made on demand, one at a time, for the groups on screen.
  const waiting = [];
  async function nextThumbnail() {
    if (thumbnailBusy) return;
    const job = waiting.shift();
    if (!job) return;
    if (!job.wrap.isConnected) { nextThumbnail(); return; }
    thumbnailBusy = true;
    try {
      await api.post('/api/visual-review/frame', { id: job.id, index: 2 });
      job.wrap.replaceChildren(el('img', { alt: job.alt, src: `/review-media/${job.id}/frame-2.jpg?t=${Date.now()}` }));
    } catch (err) {
      if (/Another thumbnail is loading/.test(err.message)) waiting.push(job);
      else {
        job.wrap.replaceChildren(el('span', { class: 'muted small', text: 'No still' }));
        job.wrap.title = err.message;
      }
    } finally {
      thumbnailBusy = false;
      setTimeout(nextThumbnail, 0);
    }
  }

  function thumbnail(id, alt) {
    const wrap = el('div', { class: 'thumb' });
    const img = el('img', { alt, loading: 'lazy', src: `/review-media/${id}/frame-2.jpg` });
    img.addEventListener('error', () => {
      wrap.replaceChildren(el('span', { class: 'muted small', text: 'Loading still…' }));
      waiting.push({ id, alt, wrap });
      nextThumbnail();
    }, { once: true });
    wrap.append(img);
    return wrap;
  }

  function renderGroups() {
    const c = compiled();
    const byId = new Map(items().map((i) => [i.id, i]));
    const groups = inventory.groups || [];
    if (!groups.length) {
      body.append(el('p', { class: 'empty', text: 'This scan found no video files.' }));
      return;
    }
    const list = el('div', { class: 'group-list' });
    let folder = null;
    for (const g of groups.slice(0, shown.groups)) {
      if (g.folder !== folder) {
        folder = g.folder;
        const folderIds = items().filter((i) => i.folder === folder).map((i) => i.id);
        const inFolder = folderIds.map((id) => byId.get(id));
        const left = inFolder.filter((i) => !effective(i, draft.get(i.id), c).included).length;
        list.append(el('div', { class: 'folder-head', dataset: { folder } },
          el('h3', { text: folder, title: folder }),
          el('span', { class: 'muted small', text: `${folderIds.length} file${folderIds.length === 1 ? '' : 's'}${left ? ` · ${left} left out` : ''}` }),
          includeButtons(folderIds, `folder ${folder}`)));
      }
      const members = g.ids.map((id) => byId.get(id)).filter(Boolean);
      const results = members.map((i) => effective(i, draft.get(i.id), c));
      const included = results.filter((r) => r.included).length;
      const category = results[0]?.category || g.category;
      const reasons = [...new Set(results.map((r) => r.reason))];
      const card = el('article', { class: 'group' + (included ? '' : ' left-out'), dataset: { group: g.id } },
        el('div', { class: 'thumbs' }, ...g.samples.map((id) => thumbnail(id, byId.get(id)?.filename || ''))),
        el('div', { class: 'group-info' },
          el('h4', { text: g.title }),
          el('p', { class: 'muted small', text: `${g.pattern} · ${members.length} file${members.length === 1 ? '' : 's'} · ${ctx.formatBytes(g.bytes)}${g.camera ? ' · ' + g.camera : ''}` }),
          g.description ? el('p', { class: 'small', text: g.description }) : null,
          el('p', { class: 'group-reason', text: `${included} of ${members.length} included · ${reasons.join('; ')}` }),
          el('div', { class: 'group-tools' },
            categorySelect(category, (key) => categorise(g.ids, key), `Category of ${g.title}`),
            includeButtons(g.ids, `group ${g.title} ${g.pattern}`)),
          el('details', {}, el('summary', { text: 'Files and reasons' }),
            el('ul', { class: 'file-list' }, ...members.map((i) => fileRow(i, c))))));
      list.append(card);
    }
    body.append(list);
    if (groups.length > shown.groups) {
      body.append(el('div', { class: 'more' }, el('button', { type: 'button', class: 'secondary',
        text: `Show more groups (${groups.length - shown.groups} left)`,
        onclick: () => { shown.groups += PAGE; render(); } })));
    }
  }

  function renderFiles(list, kind, leftOut = false) {
    const c = compiled();
    const needle = filter.trim().toLowerCase();
    const search = el('input', { type: 'search', placeholder: 'Filter by name, folder or category', 'aria-label': 'Filter files', value: filter });
    search.addEventListener('input', () => {
      filter = search.value;
      render();
      const again = body.querySelector('input[type="search"]');
      again?.focus();
      again?.setSelectionRange(again.value.length, again.value.length);
    });
    body.append(el('div', { class: 'file-filter' }, search));
    const matching = needle ? list.filter((i) => (i.path + ' ' + CATEGORY_LABEL[effective(i, draft.get(i.id), c).category]).toLowerCase().includes(needle)) : list;
    if (!matching.length) {
      body.append(el('p', { class: 'empty', text: kind === 'left' ? 'Nothing is left out: every video file of this scan is analysed or already catalogued.' : 'No file matches.' }));
      return;
    }
    body.append(el('ul', { class: 'file-list flat' }, ...matching.slice(0, shown[kind]).map((i) => fileRow(i, c, leftOut))));
    if (matching.length > shown[kind]) {
      body.append(el('div', { class: 'more' }, el('button', { type: 'button', class: 'secondary',
        text: `Show more files (${matching.length - shown[kind]} left)`,
        onclick: () => { shown[kind] += FILE_PAGE; render(); } })));
    }
  }

  function renderLeftOut() {
    const c = compiled();
    // Left out as saved, plus what the draft leaves out; what the draft includes stays listed.
    const left = items().filter((i) => !i.included || !effective(i, draft.get(i.id), c).included);
    body.append(el('p', { class: 'muted', text: 'Files the rules or your choices leave out of analysis, with the reason for each. Include a file to analyse it after you save.' }));
    renderFiles(left, 'left', true);
  }

  function renderAssets() {
    const assets = inventory.assets || [];
    if (!inventory.assets_inventoried) {
      body.append(el('p', { class: 'empty', text: 'Only a full inventory lists the other files of a folder.' }));
      return;
    }
    const counts = inventory.asset_counts || {};
    body.append(el('p', { class: 'muted', text: Object.entries(counts).map(([k, n]) => `${KIND_LABEL[k] || k}: ${n}`).join(' · ') || 'No other files were found.' }));
    body.append(el('ul', { class: 'file-list flat' }, ...assets.slice(0, 500).map((a) => el('li', { class: 'file-row' },
      el('span', { class: 'tag', text: KIND_LABEL[a.kind] || a.kind }),
      el('span', { class: 'file-name', title: a.path, text: a.path }),
      el('span', { class: 'muted small', text: ctx.formatBytes(a.size) })))));
    if (assets.length > 500) body.append(el('p', { class: 'muted small', text: `and ${assets.length - 500} more` }));
  }

  function renderRules() {
    const editable = inventory.editable;
    const form = el('form', { class: 'rules', novalidate: true });
    const cats = el('fieldset', { class: 'field' }, el('legend', { text: 'Analyse these kinds of video' }));
    for (const [key, label] of CATEGORIES) {
      const box = el('input', { type: 'checkbox', value: key, disabled: !editable });
      box.checked = rules.categories.includes(key);
      box.addEventListener('change', () => {
        rules.categories = CATEGORIES.map(([k]) => k).filter((k) => k === key ? box.checked : rules.categories.includes(k));
        preview();
      });
      cats.append(el('label', { class: 'radio' }, box, ` ${label}`));
    }
    const lines = (v) => v.split('\n').map((s) => s.trim()).filter(Boolean);
    const patterns = el('textarea', { rows: 4, spellcheck: 'false', disabled: !editable, placeholder: '*_proxy.mov' });
    patterns.value = rules.patterns.join('\n');
    patterns.addEventListener('input', () => { rules.patterns = lines(patterns.value); preview(); });
    const folders = el('textarea', { rows: 4, spellcheck: 'false', disabled: !editable, placeholder: inventory.root + '/old' });
    folders.value = rules.folders.join('\n');
    folders.addEventListener('input', () => { rules.folders = lines(folders.value); preview(); });
    const minutes = el('input', { type: 'number', min: '0', step: 'any', disabled: !editable, placeholder: 'no limit' });
    minutes.value = rules.max_duration ? String(+(rules.max_duration / 60).toFixed(3)) : '';
    minutes.addEventListener('input', () => {
      const v = minutes.value.trim();
      rules.max_duration = v === '' ? null : Number(v) * 60;
      preview();
    });
    form.append(cats,
      el('label', { class: 'field' }, 'Leave out file names matching (one pattern a line; * and ? as wildcards)', patterns),
      el('label', { class: 'field' }, 'Leave out these folders (one a line)', folders),
      el('label', { class: 'field' }, 'Leave out videos longer than (minutes)', minutes),
      el('p', { id: 'rules-preview', class: 'rules-preview', role: 'status' }));
    body.append(form);
    preview();
  }

  // What the draft rules change against the saved ones, as the user types.
  function preview() {
    const line = $('rules-preview');
    const saved = compileRules(inventory.rules);
    const now = compiled();
    let gained = 0, lost = 0;
    for (const item of items()) {
      const before = effective(item, draft.get(item.id), saved).included;
      const after = effective(item, draft.get(item.id), now).included;
      if (before !== after) { if (after) gained++; else lost++; }
    }
    const c = tally(items(), draft, now);
    if (line) {
      line.textContent = (gained || lost)
        ? `These rules change ${gained + lost} file${gained + lost === 1 ? '' : 's'}: ${gained} more analysed, ${lost} more left out. Then ${c.analyse} to analyse, ${c.left} left out.`
        : `These rules change nothing: ${c.analyse} to analyse, ${c.left} left out.`;
    }
    renderCounts();
    renderActions();
    renderTabs();
  }

  // ---- Server actions -------------------------------------------------------------------

  async function save() {
    const choices = choicesOf(items(), draft);
    const button = $('review-save');
    button.disabled = true;
    try {
      const r = await api.post('/api/visual-review/save', { revision: inventory.revision, rules, choices });
      ctx.notify(`Saved ${r.saved} file choice${r.saved === 1 ? '' : 's'} and the rules.` +
        (r.requeued ? ` ${r.requeued} clip${r.requeued === 1 ? '' : 's'} queued for analysis; resume when ready.` : ''));
      await load();
      ctx.pollSoon();
      ctx.refreshState().catch(() => {});
    } catch (err) {
      ctx.notify(err.message, 'error');
      renderActions();
    }
  }

  async function undo() {
    const ok = await ctx.confirmAction('Undo the last save?',
      'The choices, categories and rules go back to what they were before your last save.', 'Undo save');
    if (!ok) return;
    try {
      await api.post('/api/visual-review/undo', {});
      ctx.notify('The last save was undone.');
      await load();
      ctx.refreshState().catch(() => {});
    } catch (err) {
      ctx.notify(err.message, 'error');
    }
  }

  async function retry() {
    const ids = items().filter((i) => i.retry_eligible && !i.retry_pending).map((i) => i.id);
    try {
      const r = await api.post('/api/visual-review/retry', { ids, revision: inventory.revision });
      ctx.notify(`${r.queued} failed clip${r.queued === 1 ? '' : 's'} queued for another attempt. Resume when ready.`);
      await load();
      ctx.pollSoon();
      ctx.refreshState().catch(() => {});
    } catch (err) {
      ctx.notify(err.message, 'error');
    }
  }

  async function start() {
    if (dirty()) {
      const ok = await ctx.confirmAction('Save your changes first?',
        'Analysis follows the saved choices. Save the draft, then analysis starts.', 'Save and start');
      if (!ok) return;
      await save();
      if (dirty()) return;
    }
    try {
      await api.post('/api/resume', {});
      ctx.notify('Analysis started.');
      close();
      ctx.pollSoon();
      ctx.refreshState().catch(() => {});
    } catch (err) {
      ctx.notify(err.message, 'error');
    }
  }

  // ---- Wiring ---------------------------------------------------------------------------

  $('review-back').addEventListener('click', async () => {
    if (dirty()) {
      const ok = await ctx.confirmAction('Leave the review?', 'Your unsaved changes are dropped.', 'Leave');
      if (!ok) return;
    }
    close();
  });
  $('review-reload').addEventListener('click', () => load());
  $('review-save').addEventListener('click', save);
  $('review-discard').addEventListener('click', () => { draft = new Map(); rules = structuredClone(inventory.rules); render(); });
  $('review-undo').addEventListener('click', undo);
  $('review-retry').addEventListener('click', retry);
  $('review-start').addEventListener('click', start);
  const tabs = [...document.querySelectorAll('#review-tabs [role="tab"]')];
  for (const b of tabs) {
    b.addEventListener('click', () => { tab = b.dataset.tab; render(); });
    b.addEventListener('keydown', (e) => {
      const i = tabs.indexOf(b);
      const next = e.key === 'ArrowRight' ? tabs[(i + 1) % tabs.length] : e.key === 'ArrowLeft' ? tabs[(i - 1 + tabs.length) % tabs.length] : null;
      if (next) { next.focus(); next.click(); }
    });
  }
  // A running scan moves on; show its state without dropping the draft.
  ctx.on('activity', (a) => {
    if (panel.hidden || !inventory) return;
    const state = a.job?.state;
    if (state && state !== inventory.job_state && !dirty() && !loading) load();
  });

  return { open, close, isOpen: () => !panel.hidden };
}
