// Library backup and restore (in Settings), the review package of a list (a button in the
// list's head), and Browse buttons that open the desktop's own chooser beside path fields
// (and for adding a preview folder).
// Backup, restore and review run as the server's one archive task; its progress comes from
// /api/activity, polled here while one of them runs.
const PROGRESS = /([\d,]+) of ([\d,]+)/;
const OURS = ['backup', 'restore', 'review'];

export function initArchives(ctx) {
  const { $, el, api, on, notify, showError } = ctx;
  let watching = null;   // the action this page started and is following
  let timer = null;

  // -------------------------------------------------------------------------------------
  // Browse: the server opens the chooser on the user's display; typing always works too.

  const CHOOSERS = { folder: '/api/browse-folder', file: '/api/browse-file', backup: '/api/browse-backup' };

  function browseButton(input, kind, { label = 'Browse…', apply = (p) => p, note } = {}) {
    const button = el('button', { type: 'button', class: 'secondary browse', text: label, 'aria-label': `${label.replace('…', '')} for ${input.getAttribute('aria-label') || input.id}` });
    button.addEventListener('click', async () => {
      button.disabled = true;
      button.textContent = 'Choosing…';
      if (note) note.hidden = true;
      try {
        const answer = await api.post(CHOOSERS[kind], { initial: input.value.trim() });
        if (answer.path) {
          input.value = apply(answer.path);
          // Long paths: show their end, where the chosen name is.
          input.scrollLeft = input.scrollWidth;
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }
      } catch (err) {
        // No chooser on this desktop: say so beside the field and let the user type.
        if (note) { note.textContent = err.message; note.hidden = false; } else showError(err);
        input.focus();
      } finally {
        button.disabled = false;
        button.textContent = label;
      }
    });
    return button;
  }

  function pathField(labelText, id, placeholder, kind, options = {}) {
    const input = el('input', { id, type: 'text', spellcheck: 'false', placeholder, 'aria-label': labelText });
    const note = el('span', { class: 'hint browse-note', role: 'status', hidden: true });
    const row = el('div', { class: 'path-row' }, input, browseButton(input, kind, { ...options, note }));
    return { input, node: el('div', { class: 'field' }, el('label', { for: id, text: labelText }), row, note,
      options.hint ? el('span', { class: 'hint', text: options.hint }) : null) };
  }

  // The scan form's folder gets a Browse button of its own.
  const scanRoot = $('scan-root');
  if (scanRoot && !scanRoot.closest('.path-row')) {
    const note = el('span', { class: 'hint browse-note', role: 'status', hidden: true });
    const row = el('span', { class: 'path-row' });
    scanRoot.replaceWith(row);
    row.append(scanRoot, browseButton(scanRoot, 'folder', { note }));
    row.after(note);
  }

  // A preview store is added by choosing its folder; the server opens the chooser itself.
  const stores = $('settings-stores');
  if (stores) {
    const add = el('button', { type: 'button', class: 'secondary', id: 'preview-store-add', text: 'Add a preview folder…' });
    add.addEventListener('click', async () => {
      add.disabled = true;
      try {
        const added = await api.post('/api/preview-stores/add', {});
        if (!added.cancelled) {
          notify(`Previews can now be kept in ${added.path}`);
          await ctx.refreshState();
        }
      } catch (err) { showError(err); } finally { add.disabled = false; }
    });
    stores.after(el('div', { class: 'actions' }, add));
  }

  // -------------------------------------------------------------------------------------
  // Task status: one status block per place, filled from the archive record.

  function statusBlock(id) {
    const text = el('p', { class: 'archive-message', id: id + '-message' });
    const bar = el('progress', { max: '1', 'aria-label': 'Progress', hidden: true });
    const path = el('p', { class: 'archive-path', id: id + '-path', hidden: true });
    const actions = el('div', { class: 'actions', hidden: true });
    const node = el('div', { class: 'archive-status', id, role: 'status', 'aria-live': 'polite', hidden: true }, text, bar, path, actions);
    return { node, text, bar, path, actions };
  }

  function showProgress(block, message) {
    block.node.hidden = false;
    block.node.dataset.state = 'running';
    block.text.textContent = message;
    block.bar.hidden = false;
    const m = PROGRESS.exec(message);
    if (m) {
      block.bar.max = Number(m[2].replace(/,/g, '')) || 1;
      block.bar.value = Number(m[1].replace(/,/g, '')) || 0;
    } else {
      block.bar.removeAttribute('value');  // indeterminate
    }
    block.path.hidden = true;
    block.actions.hidden = true;
  }

  function showOutcome(block, record, done) {
    block.node.hidden = false;
    block.node.dataset.state = record.state;
    block.bar.hidden = true;
    block.text.textContent = record.state === 'failed' ? `Failed: ${record.message}` : done;
    block.path.hidden = !record.path;
    block.path.textContent = record.path || '';
    block.actions.replaceChildren();
    block.actions.hidden = record.state !== 'complete' || !record.path;
    return block.actions;
  }

  function revealButton() {
    return el('button', { type: 'button', class: 'secondary', text: 'Show in folder', onclick: async () => {
      try { await api.post('/api/archive-reveal'); } catch (err) { showError(err); }
    } });
  }

  const OUTCOMES = {
    backup: (r) => {
      showOutcome(backupStatus, r, 'Backup saved and verified: every file in it matches its checksum.').append(revealButton());
      backupStart.disabled = false;
    },
    restore: (r) => {
      const actions = showOutcome(restoreStatus, r, 'Restored into a new workspace. To open it, start ReelWright with REELWRIGHT_WORKSPACE set to this folder.');
      if (r.path) actions.append(el('button', { type: 'button', class: 'secondary', text: 'Copy path', onclick: () => copy(r.path) }));
      restoreStart.disabled = false;
    },
    review: (r) => {
      const actions = showOutcome(reviewStatus, r, 'Review package ready.');
      // The route has no file name of its own; the package's name keeps the .zip.
      const name = (r.path || '').split('/').pop() || 'ReelWright-review.zip';
      actions.append(el('a', { class: 'button', href: '/api/review-download', download: name, text: 'Download package' }), revealButton());
      reviewCreate.disabled = false;
    },
  };
  const BLOCKS = () => ({ backup: backupStatus, restore: restoreStatus, review: reviewStatus });

  async function copy(text) {
    try { await navigator.clipboard.writeText(text); notify('Path copied.'); } catch { notify(text); }
  }

  function follow(record) {
    if (!record || !OURS.includes(record.action)) return;
    if (record.state === 'running') {
      showProgress(BLOCKS()[record.action], record.message || 'Working…');
      if (!timer) timer = setTimeout(tick, 600);
    } else if (watching === record.action && (record.state === 'complete' || record.state === 'failed')) {
      watching = null;
      OUTCOMES[record.action](record);
      if (record.state === 'complete') notify(record.message + (record.path ? `: ${record.path}` : ''));
    }
  }

  async function tick() {
    timer = null;
    try {
      const activity = await api.get('/api/activity');
      const record = activity.archive;
      if (record && record.state === 'running' && OURS.includes(record.action)) watching = record.action;
      follow(record);
    } catch (err) {
      if (err.status !== 0) showError(err);
      else timer = setTimeout(tick, 2000);
    }
  }

  async function start(action, body, block, button) {
    button.disabled = true;
    try {
      await api.post('/api/library-backup', { action, ...body });
      watching = action;
      showProgress(block, 'Starting…');
      if (!timer) timer = setTimeout(tick, 300);
    } catch (err) {
      button.disabled = false;
      showError(err);
    }
  }

  on('activity', (activity) => {
    const record = activity.archive;
    // A task of ours already running (started before a reload) is followed as well.
    if (record && record.state === 'running' && OURS.includes(record.action) && !watching) watching = record.action;
    follow(record);
  });

  // -------------------------------------------------------------------------------------
  // Settings: backup and restore

  const previews = el('input', { type: 'checkbox', id: 'backup-previews' });
  const destination = pathField('Save the backup in', 'backup-destination', 'This library’s backups folder', 'folder',
    { hint: 'A folder on another drive keeps the backup safe if this disk fails.' });
  const defaultFolder = el('span', { class: 'hint', id: 'backup-default' });
  destination.node.append(defaultFolder);
  const backupStart = el('button', { type: 'button', id: 'backup-start', text: 'Back up now' });
  const backupStatus = statusBlock('backup-status');

  const archive = pathField('Backup file', 'restore-archive', '/media/backup/ReelWright-library-….zip', 'backup');
  const NEW_NAME = () => `ReelWright restored ${new Date().toISOString().slice(0, 10)}`;
  const workspace = pathField('New workspace folder', 'restore-workspace', '/home/you/ReelWright restored', 'folder', {
    label: 'Choose where…',
    apply: (parent) => `${parent.replace(/\/+$/, '')}/${NEW_NAME()}`,
    hint: 'A folder that does not exist yet; Choose where… picks the folder to create it in.',
  });
  const restoreStart = el('button', { type: 'button', id: 'restore-start', text: 'Restore…' });
  const restoreStatus = statusBlock('restore-status');

  const panel = el('section', { class: 'panel archives-panel', id: 'archives-panel', 'aria-labelledby': 'archives-title' },
    el('div', { class: 'archive-columns' },
      el('div', {},
        el('h2', { id: 'archives-title', text: 'Library backup' }),
        el('p', { class: 'hint', text: 'One ZIP file with the catalogue, the saved LUTs and every clip’s stills. Each file is checked against its checksum before the backup is kept.' }),
        el('label', { class: 'radio' }, previews, 'Include all playback previews (much larger)'),
        destination.node,
        el('div', { class: 'actions' }, backupStart),
        backupStatus.node),
      el('div', {},
        el('h2', { text: 'Restore a backup' }),
        el('p', { class: 'hint', text: 'A backup is restored into a new folder, which becomes a library of its own. Nothing is replaced: the library open now stays as it is.' }),
        archive.node, workspace.node,
        el('div', { class: 'actions' }, restoreStart),
        restoreStatus.node)));
  const grid = document.querySelector('#view-settings .settings-grid');
  if (grid) grid.append(panel);

  // The whole path on hover, however narrow the field.
  for (const field of [destination, archive, workspace]) field.input.addEventListener('input', () => { field.input.title = field.input.value; });

  on('state', (s) => {
    if (s.workspace) defaultFolder.textContent = `Left empty: ${s.workspace.replace(/\/+$/, '')}/data/backups`;
  });

  backupStart.addEventListener('click', () => {
    const folder = destination.input.value.trim();
    start('backup', { previews: previews.checked, ...(folder ? { destination: folder } : {}) }, backupStatus, backupStart);
  });

  restoreStart.addEventListener('click', async () => {
    const from = archive.input.value.trim();
    const into = workspace.input.value.trim();
    if (!from || !into) {
      showOutcome(restoreStatus, { state: 'invalid' }, !from ? 'Choose the backup file to restore.' : 'Choose the new workspace folder.');
      (!from ? archive.input : workspace.input).focus();
      return;
    }
    const ok = await ctx.confirmAction('Restore this backup?',
      `The backup ${from} is checked and restored into the new folder ${into}. That folder must not exist yet; `
      + 'nothing is replaced, and the library open now is not changed.', 'Restore');
    if (ok) start('restore', { archive: from, workspace: into }, restoreStatus, restoreStart);
  });

  // -------------------------------------------------------------------------------------
  // Review package of the list on screen

  let list = null;
  const reviewOpen = el('button', { type: 'button', class: 'secondary', id: 'review-package-open', text: 'Review package…', hidden: true });
  const head = document.querySelector('#view-library .view-head');
  if (head) head.insertBefore(reviewOpen, $('filters-toggle'));

  const reel = el('input', { type: 'checkbox', id: 'review-reel' });
  const reviewCreate = el('button', { type: 'button', id: 'review-create', text: 'Create package' });
  const reviewStatus = statusBlock('review-status');
  const reviewTitle = el('h2', { id: 'review-package-title' });
  const reviewCount = el('p', { class: 'hint', id: 'review-package-count' });
  const dialog = el('dialog', { id: 'review-package', class: 'archives-dialog', 'aria-labelledby': 'review-package-title' },
    reviewTitle, reviewCount,
    el('p', { text: 'A ZIP file to send to a client or an editor: a printable contact sheet with thumbnails, and the shot list as JSON and CSV with your notes.' }),
    el('label', { class: 'radio' }, reel, 'Add a review reel joined from the clips’ previews (lists of up to 200 clips; takes a while)'),
    reviewStatus.node,
    el('div', { class: 'actions' },
      el('button', { type: 'button', class: 'secondary', text: 'Close', onclick: () => dialog.close() }), reviewCreate));
  document.body.append(dialog);

  on('scope', (scope) => {
    list = scope && scope.kind === 'list' ? scope : null;
    reviewOpen.hidden = !list;
  });

  reviewOpen.addEventListener('click', () => {
    const known = (ctx.state()?.lists || []).find((l) => l.id === list?.id);
    reviewTitle.textContent = `Review package of ${known?.name || list?.name || 'this list'}`;
    const count = Number(known?.count);
    reviewCount.textContent = Number.isFinite(count) ? `${count} ${count === 1 ? 'clip' : 'clips'} in list order` : '';
    if (watching !== 'review') reviewStatus.node.hidden = true;
    dialog.showModal();
  });
  reviewCreate.addEventListener('click', () => start('review', { list: list?.id, proxy: reel.checked }, reviewStatus, reviewCreate));
}
