// Source checks and library maintenance: "Check source" on folders and clips with a
// plain-words answer, relinking one clip to a moved file (typed path), and the library checks
// panel in Settings (choose a check, progress with time left, stop, results, and the review
// and apply of a folder relink plan). Paths change only when the user applies a reviewed plan.

const CHECKS = [
  ['health', 'Count source availability', 'Looks at every clip\u2019s original and counts what can be reached now.'],
  ['identity', 'Record content identities', 'Reads three small samples of every file so moved copies can be recognised.'],
  ['duplicates', 'Confirm duplicate groups', 'Compares files of equal size, then confirms matches with a full hash.'],
  ['metadata', 'Refresh metadata', 'Reads the technical details of every clip again.'],
  ['relink', 'Move a folder to a new location', 'Checks that every file is in the new folder with the same content, then shows a plan to apply.'],
];

const STATUS_WORDS = {
  available: 'Reachable', changed: 'Changed since analysis', missing: 'File missing',
  offline: 'Drive or share unavailable', access_denied: 'Access denied', not_found: 'Not found',
  not_folder: 'Not a folder', error: 'Could not be checked', slow: 'Still waiting', busy: 'Checks busy',
};

function eta(record) {
  if (record.state !== 'running' || !record.total || !record.done || !record.started) return '';
  const elapsed = Date.now() / 1000 - record.started;
  const left = (elapsed / record.done) * (record.total - record.done);
  if (!(left > 0)) return '';
  if (left < 60) return `about ${Math.max(1, Math.round(left))} s left`;
  return `about ${Math.round(left / 60)} min left`;
}

// A "Check source" button with its answer, for a linked folder ({ root }), several roots of one
// drive ({ roots: [...] }) or a clip ({ clip: id }). Appends to `container`; returns the button.
export function sourceCheckButton(ctx, container, target, label = 'Check source') {
  const { el, api } = ctx;
  const answer = el('span', { class: 'source-check-answer muted small', role: 'status' });
  const button = el('button', { type: 'button', class: 'secondary source-check', text: label });
  button.addEventListener('click', async () => {
    button.disabled = true;
    answer.className = 'source-check-answer muted small';
    answer.textContent = 'Checking\u2026';
    try {
      let result;
      if (target.clip) {
        result = await api.post('/api/source-status', { id: target.clip });
      } else {
        const roots = target.roots || [target.root];
        const results = [];
        for (const root of roots) results.push(await api.post('/api/root-status', { root }));
        result = results.find((r) => r.status !== 'available') || results[0];
      }
      answer.className = `source-check-answer small status-${result.status}`;
      answer.textContent = result.message;
    } catch (err) {
      answer.className = 'source-check-answer small status-error';
      answer.textContent = err.message;
    } finally {
      button.disabled = false;
    }
  });
  container.append(button, answer);
  return button;
}

// The linked folders a drive or folder page can check: the one holding the folder, else those
// inside it, and all of a drive's on its own page.
function pageRoots(source, folder, path) {
  const roots = source.roots || [];
  if (!folder) return roots;
  const inside = (p, r) => p === r || p.startsWith(r.endsWith('/') ? r : `${r}/`);
  const holding = roots.filter((r) => inside(path, r));
  return holding.length ? holding : roots.filter((r) => inside(r, path));
}

export function initMaintenance(ctx) {
  const { el, api, on, $, notify } = ctx;

  on('folder-page', ({ source, folder, path, actions }) => {
    const roots = pageRoots(source, folder, path);
    if (roots.length) sourceCheckButton(ctx, actions, { roots });
  });

  // ---- Clip detail: check the original and relink it to a moved copy ----
  const box = el('section', { id: 'detail-source', class: 'source-box', 'aria-labelledby': 'detail-source-title' });
  const checkRow = el('div', { class: 'source-row' });
  const linkPath = el('input', { id: 'relink-path', type: 'text', spellcheck: 'false', placeholder: '/media/card/DCIM/renamed.mp4', 'aria-label': 'Path of the moved or renamed file' });
  const linkReview = el('button', { id: 'relink-review', type: 'button', class: 'secondary', text: 'Check this file' });
  const linkResult = el('p', { id: 'relink-result', class: 'small', role: 'status' });
  const linkApply = el('button', { id: 'relink-apply', type: 'button', text: 'Relink clip', hidden: true });
  box.append(
    el('h2', { id: 'detail-source-title', text: 'Original file' }), checkRow,
    el('details', { class: 'relink' },
      el('summary', { text: 'Relink to a moved or renamed file' }),
      el('p', { class: 'muted small', text: 'Type the full path of the file. Its size and content samples must match this clip; nothing on the drive is changed.' }),
      el('div', { class: 'relink-row' }, linkPath, linkReview), linkResult, linkApply));
  const camera = $('detail-camera');
  if (camera) camera.after(box);

  let clip = null;
  let plan = null;
  on('detail', (next) => {
    if (clip && clip.id === next.id) { clip = next; return; }
    clip = next;
    plan = null;
    checkRow.replaceChildren();
    sourceCheckButton(ctx, checkRow, { clip: clip.id }, 'Check original');
    linkPath.value = '';
    linkResult.textContent = '';
    linkApply.hidden = true;
  });
  linkReview.addEventListener('click', async () => {
    plan = null;
    linkApply.hidden = true;
    linkResult.className = 'small';
    linkResult.textContent = 'Comparing\u2026';
    try {
      plan = await api.post('/api/file-link/review', { id: clip.id, path: linkPath.value.trim() });
      linkResult.textContent = plan.message;
      linkApply.hidden = false;
    } catch (err) {
      linkResult.className = 'small form-error';
      linkResult.textContent = err.message;
    }
  });
  linkApply.addEventListener('click', async () => {
    try {
      await api.post('/api/file-link/apply', { token: plan.token });
      linkApply.hidden = true;
      linkResult.className = 'small';
      linkResult.textContent = `Linked to ${plan.path}.`;
      notify('Clip relinked. Its stills, preview and description are kept.');
      const fresh = await api.get(`/api/clips/${clip.id}`);
      ctx.emit('clip-updated', fresh);
    } catch (err) {
      linkResult.className = 'small form-error';
      linkResult.textContent = err.message;
    }
  });

  // ---- Settings: the library checks panel ----
  const grid = document.querySelector('#view-settings .settings-grid');
  if (!grid) return;
  const kind = el('select', { id: 'maintenance-kind', 'aria-label': 'Library check' },
    ...CHECKS.map(([value, label]) => el('option', { value, text: label })));
  const about = el('p', { id: 'maintenance-about', class: 'muted small' });
  const oldRoot = el('select', { id: 'maintenance-old-root', 'aria-label': 'Folder to move' });
  const newRoot = el('input', { id: 'maintenance-new-root', type: 'text', spellcheck: 'false', placeholder: '/media/new-drive/Footage', 'aria-label': 'New location of the folder' });
  const relinkFields = el('div', { class: 'maintenance-relink', hidden: true },
    el('label', {}, 'Folder ', oldRoot), el('label', {}, 'New location ', newRoot));
  const start = el('button', { id: 'maintenance-start', type: 'button', text: 'Start check' });
  const stop = el('button', { id: 'maintenance-stop', type: 'button', class: 'secondary', text: 'Stop', hidden: true });
  const bar = el('progress', { id: 'maintenance-bar', max: '1', value: '0', hidden: true });
  const progress = el('p', { id: 'maintenance-progress', class: 'small', role: 'status' });
  const error = el('p', { id: 'maintenance-error', class: 'form-error', role: 'alert', hidden: true });
  const results = el('div', { id: 'maintenance-results', class: 'maintenance-results' });
  const folders = el('ul', { id: 'maintenance-folders', class: 'maintenance-folders' });
  const panel = el('section', { id: 'maintenance', class: 'panel maintenance', 'aria-labelledby': 'maintenance-title' },
    el('h2', { id: 'maintenance-title', text: 'Library checks' }),
    el('p', { class: 'muted small', text: 'Checks run in the background while you keep browsing. Footage is only read, never changed.' }),
    el('div', { class: 'maintenance-choose' }, kind, start, stop), about, relinkFields, bar, progress, error, results,
    el('h3', { text: 'Linked folders' }), folders);
  grid.append(panel);

  const showError = (text) => { error.hidden = !text; error.textContent = text || ''; };
  const describe = () => {
    about.textContent = CHECKS.find(([v]) => v === kind.value)[2];
    relinkFields.hidden = kind.value !== 'relink';
  };
  kind.addEventListener('change', describe);
  describe();

  async function loadFolders() {
    let linked = [];
    try { linked = await api.get('/api/linked-folders'); } catch { return; }
    const roots = [...new Set(linked.map((f) => f.root))];
    const chosen = oldRoot.value;
    oldRoot.replaceChildren(...roots.map((r) => el('option', { value: r, text: r })));
    if (roots.includes(chosen)) oldRoot.value = chosen;
    folders.replaceChildren(...roots.map((root) => {
      const li = el('li', {}, el('code', { text: root }));
      const count = linked.filter((f) => f.root === root).reduce((n, f) => n + f.count, 0);
      li.append(el('span', { class: 'muted small', text: ` ${count} clip${count === 1 ? '' : 's'} ` }));
      sourceCheckButton(ctx, li, { root });
      return li;
    }));
    if (!roots.length) folders.append(el('li', { class: 'muted small', text: 'Scanned folders appear here.' }));
  }

  let timer = null;
  let lastState = null;
  function renderPlan(plan) {
    const unverified = plan.items.filter((i) => !i.verified).length;
    const allow = el('input', { id: 'maintenance-allow', type: 'checkbox' });
    const apply = el('button', { id: 'maintenance-apply', type: 'button', text: `Apply relink of ${plan.items.length} clip${plan.items.length === 1 ? '' : 's'}`, disabled: !plan.items.length });
    apply.addEventListener('click', async () => {
      apply.disabled = true;
      try {
        const done = await api.post('/api/relink/apply', { token: plan.token, allow_unverified: allow.checked });
        notify(`${done.count} clip${done.count === 1 ? '' : 's'} now point to ${plan.new_root}. A copy of the catalogue was saved first.`);
        results.replaceChildren(el('p', { class: 'lead', text: `Relinked ${done.count} clip${done.count === 1 ? '' : 's'} to ${plan.new_root}.` }));
        progress.textContent = '';
        bar.hidden = true;
        loadFolders();
        ctx.refreshState?.();
      } catch (err) {
        showError(err.message);
        apply.disabled = false;
      }
    });
    const rows = plan.items.slice(0, 200).map((i) => el('tr', {},
      el('td', {}, el('code', { text: i.relative_path })),
      el('td', { text: i.verified ? 'Content matches' : 'Size and time only' })));
    return el('div', { class: 'maintenance-plan' },
      el('p', { class: 'lead', text: plan.items.length
        ? `${plan.items.length} file${plan.items.length === 1 ? '' : 's'} found in ${plan.new_root}. Review, then apply to move the catalogue links.`
        : `No file of ${plan.old_root} was found with the same content in ${plan.new_root}.` }),
      rows.length ? el('table', { class: 'maintenance-items' },
        el('thead', {}, el('tr', {}, el('th', { text: 'File' }), el('th', { text: 'Proof' }))), el('tbody', {}, ...rows)) : null,
      plan.items.length > rows.length ? el('p', { class: 'muted small', text: `and ${plan.items.length - rows.length} more` }) : null,
      unverified ? el('label', { class: 'check' }, allow, ` Accept ${unverified} file${unverified === 1 ? '' : 's'} matched by size and time only (no content fingerprint was recorded)`) : null,
      apply);
  }

  function render(record) {
    const running = record.state === 'running';
    start.disabled = running;
    stop.hidden = !running;
    kind.disabled = running;
    bar.hidden = record.state === 'idle';
    bar.max = Math.max(1, record.total || 0);
    bar.value = record.done || 0;
    const label = CHECKS.find(([v]) => v === record.kind)?.[1] || '';
    const counted = record.total ? `${(record.done || 0).toLocaleString()} of ${record.total.toLocaleString()} clips` : '';
    const words = {
      running: [record.phase || label, counted, eta(record)].filter(Boolean).join(' \u00b7 '),
      complete: `${label} finished${counted ? ` \u00b7 ${counted}` : ''}.`,
      cancelled: `${label} stopped${counted ? ` after ${counted}` : ''}. What was recorded so far is kept.`,
      failed: `${label} failed: ${record.message || ''}`,
      idle: '',
    };
    progress.textContent = words[record.state] ?? '';
    if (running) { results.replaceChildren(); return; }
    if (record.state === 'idle') return;
    const parts = [];
    if (record.source_counts) {
      parts.push(el('ul', { class: 'maintenance-counts' }, ...Object.entries(record.source_counts).map(([status, n]) =>
        el('li', { class: `status-${status}` }, el('strong', { text: n.toLocaleString() }), ` ${STATUS_WORDS[status] || status}`))));
    }
    if (record.kind === 'duplicates') {
      parts.push(el('p', { text: record.groups.length ? `${record.groups.length} group${record.groups.length === 1 ? '' : 's'} of identical files:` : 'No identical files found.' }));
      parts.push(...record.groups.map((g) => el('ul', { class: 'maintenance-group' },
        ...g.map((c) => el('li', {}, el('strong', { text: c.title || 'Untitled' }), ' ', el('code', { text: c.path }))))));
    }
    if (record.plan) parts.push(renderPlan(record.plan));
    if (record.error_count) {
      parts.push(el('details', { class: 'maintenance-errors' },
        el('summary', { text: `${record.error_count.toLocaleString()} clip${record.error_count === 1 ? '' : 's'} need attention` }),
        el('ul', {}, ...record.errors.map((e) => el('li', {}, el('code', { text: e.path }), el('span', { class: 'muted', text: ` \u2014 ${e.error}` }))))));
    }
    results.replaceChildren(...parts);
  }

  async function refresh() {
    clearTimeout(timer);
    try {
      const record = await api.get('/api/maintenance');
      if (record.state !== lastState || record.state === 'running') render(record);
      lastState = record.state;
      if (record.state === 'running' && ctx.currentView() === 'settings') timer = setTimeout(refresh, 700);
    } catch (err) {
      if (!err.missingRoute) showError(err.message);
    }
  }

  start.addEventListener('click', async () => {
    showError('');
    const body = { kind: kind.value };
    if (kind.value === 'relink') { body.old_root = oldRoot.value; body.new_root = newRoot.value.trim(); }
    try {
      await api.post('/api/maintenance', body);
      lastState = null;
      refresh();
    } catch (err) { showError(err.message); }
  });
  stop.addEventListener('click', async () => {
    try { await api.post('/api/maintenance/stop'); } catch (err) { showError(err.message); }
  });
  on('view', ({ name }) => {
    if (name === 'settings') { lastState = null; refresh(); loadFolders(); }
  });
}
