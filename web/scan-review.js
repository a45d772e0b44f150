// Starting a scan and following it: the form, the progress panel and the scan's actions,
// and the way into the review of what the scan found.
import { initReview } from './review-panel.js';

const STATE_WORDS = {
  idle: 'No scan yet',
  discovering: 'Finding files',
  running: 'Analysing clips',
  pausing: 'Pausing — finishing the current clip',
  paused: 'Paused',
  review: 'Inventory ready for review',
  complete: 'Scan complete',
  failed: 'Scan failed',
  cancelled: 'Scan ended',
  interrupted: 'Interrupted',
};

export function initScan(ctx) {
  const { $, el, api, on, formatDuration } = ctx;
  const review = initReview(ctx);
  let job = {};
  let canResume = false;
  let workerActive = false;
  let lastWorkerFlag;
  let defaultsFilled = false;
  let exclusionsEdited = false;

  function defaults() { return ctx.state()?.exclusions || []; }

  function fillDefaults(force) {
    const s = ctx.state();
    if (!s) return;
    if (!defaultsFilled || force) {
      $('scan-exclusions').value = defaults().join('\n');
      if (!$('scan-root').value && s.default_root) $('scan-root').value = s.default_root;
      defaultsFilled = true;
    }
  }

  function mode() { return document.querySelector('input[name="scan-mode"]:checked').value; }

  function syncMode() {
    const full = mode() === 'full';
    $('scan-limit').disabled = full;
    $('scan-auto').disabled = !full;
  }

  function showFormError(message) {
    $('scan-error').hidden = !message;
    $('scan-error').textContent = message || '';
  }

  async function startScan(ev) {
    ev.preventDefault();
    showFormError('');
    const full = mode() === 'full';
    const body = {
      root: $('scan-root').value,
      full,
      media_type: $('scan-media').value,
    };
    // Without known defaults an untouched box means "the server's defaults", not "none".
    if (exclusionsEdited || Array.isArray(ctx.state()?.exclusions)) {
      body.exclusions = $('scan-exclusions').value.split('\n').map((s) => s.trim()).filter((s) => s);
    }
    // Only send the number when it is one; the server explains what a valid size is.
    const limitText = $('scan-limit').value.trim();
    body.limit = limitText === '' ? 100 : (Number.isFinite(Number(limitText)) ? Number(limitText) : limitText);
    if (full) body.auto_start = $('scan-auto').checked;
    const button = $('scan-start');
    button.disabled = true;
    try {
      await api.post('/api/scan', body);
      ctx.notify('Scan started.');
      ctx.pollSoon();
      await ctx.refreshState().catch(() => {});
    } catch (err) {
      if (err instanceof ctx.ApiError && err.missingRoute) {
        showFormError('This version of ReelWright cannot start scans yet (the scan route is not available).');
      } else {
        showFormError(err.message);
      }
    } finally {
      button.disabled = false;
    }
  }

  async function action(path, body, done) {
    $('scan-action-error').hidden = true;
    try {
      await api.post(path, body);
      if (done) ctx.notify(done);
      ctx.pollSoon();
      ctx.refreshState().catch(() => {});
    } catch (err) {
      $('scan-action-error').hidden = false;
      $('scan-action-error').textContent = err.missingRoute
        ? 'This action is not available in this version of ReelWright yet.'
        : err.message;
    }
  }

  function fact(dl, label, value) {
    if (value === undefined || value === null || value === '') return;
    dl.append(el('dt', { text: label }), el('dd', { text: String(value) }));
  }

  function render(activity) {
    job = activity.job || {};
    canResume = !!activity.can_resume;
    // A server without the worker flag in its state view: keep the one the last activity
    // poll reported.
    if (activity.worker_active !== undefined) lastWorkerFlag = activity.worker_active;
    workerActive = lastWorkerFlag ?? ['discovering', 'running', 'pausing'].includes(job.state);
    const st = job.state || 'idle';
    $('scan-state').textContent = activity.job === undefined
      ? 'This version of ReelWright does not report scan progress yet.' : STATE_WORDS[st] || st;
    $('scan-state').dataset.state = st;
    $('scan-message').textContent = job.message || (st === 'review'
      ? 'Review the files found, then start the analysis.' : '');
    const badge = $('scan-badge');
    badge.hidden = !['discovering', 'running', 'pausing', 'paused', 'review'].includes(st);
    badge.textContent = st === 'review' ? 'review' : st === 'paused' ? 'paused' : job.total ? `${job.index || 0}/${job.total}` : '…';

    const bar = $('scan-bar');
    const total = Number(job.total) || 0;
    bar.hidden = st === 'idle';
    if (job.stage === 'analysis' && total > 0) { bar.max = total; bar.value = Math.min(Number(job.index) || 0, total); }
    else if (st === 'discovering') bar.removeAttribute('value');
    else { bar.max = 1; bar.value = st === 'complete' ? 1 : 0; }

    const dl = $('scan-facts');
    dl.replaceChildren();
    if (st !== 'idle') {
      // The folder as typed; a link is followed to where the files are read.
      fact(dl, 'Folder', job.entered_root || job.root);
      if (job.entered_root && job.entered_root !== job.root) fact(dl, 'Reads from', job.root);
      fact(dl, 'Mode', job.full ? 'Full inventory' : `Sample of up to ${job.limit}`);
      fact(dl, 'Media', job.media_type === 'photo' ? 'Photos' : 'Footage');
      if (job.phase) fact(dl, 'Step', job.phase);
      if (job.current) fact(dl, job.stage === 'discovery' ? 'Folder being read' : 'Current file', job.current);
      if (job.stage === 'analysis' || job.total) fact(dl, 'Progress', `${job.index || 0} of ${job.total || 0} settled`);
      if (job.discovered !== undefined && job.discovered !== job.total) fact(dl, 'Files found', job.discovered);
      fact(dl, 'Analysed', job.done);
      if (job.reused) fact(dl, 'Already known', job.reused);
      if (job.skipped) fact(dl, 'Left out', job.skipped);
      if (job.duplicates) fact(dl, 'Exact copies', job.duplicates);
      if (job.errors) fact(dl, 'Failed', job.errors);
      if (job.discovered_assets) fact(dl, 'Other files', job.discovered_assets);
      if (st === 'review' && Number(job.review_attention) > 0) {
        fact(dl, 'Needs a decision', `${job.review_attention} file${job.review_attention === 1 ? '' : 's'} (see Review files)`);
      }
      if (job.excluded_folders) fact(dl, 'Folders skipped', job.excluded_folders);
      const perf = activity.performance || {};
      if (perf.eta_seconds !== null && perf.eta_seconds !== undefined && st === 'running') {
        fact(dl, 'Time left', '≈ ' + formatDuration(perf.eta_seconds));
      }
      if (perf.clips_per_hour && ['running', 'complete', 'paused'].includes(st)) fact(dl, 'Rate', `${perf.clips_per_hour} clips per hour`);
      if (Array.isArray(job.inventory) && job.inventory.length && st === 'review') {
        fact(dl, 'Folders', job.inventory.map((i) => `${i.location} (${i.count})`).join(', '));
      }
    }
    const activeBox = $('scan-active');
    activeBox.replaceChildren();
    for (const t of (activity.performance?.active || [])) {
      activeBox.append(el('div', { text: `${t.filename} — ${t.phase} (${t.seconds}s)` }));
    }

    const warnings = Array.isArray(job.warnings) ? job.warnings : [];
    const wbox = $('scan-warnings');
    wbox.hidden = warnings.length === 0;
    wbox.querySelector('summary').textContent = `Warnings (${warnings.length})`;
    wbox.querySelector('ul').replaceChildren(...warnings.map((w) => el('li', { text: w })));

    const active = ['discovering', 'running'].includes(st);
    $('scan-pause').hidden = !active;
    $('scan-analyse').hidden = st !== 'review' || workerActive;
    // The files of a scan can be reviewed once discovery has found them all.
    const reviewable = job.stage === 'analysis' && !!job.root && ['review', 'paused', 'complete', 'cancelled'].includes(st);
    $('scan-review-open').hidden = !reviewable;
    $('scan-review-open').textContent = st === 'review' ? 'Review files before analysis' : 'Review files';
    $('scan-leftout-open').hidden = !reviewable || !(Number(job.skipped) > 0);
    $('scan-resume').hidden = !canResume || st === 'review' || workerActive;
    $('scan-retry').hidden = workerActive || !(Number(job.errors) > 0) || !['complete', 'paused', 'cancelled'].includes(st);
    $('scan-end').hidden = workerActive || !['paused', 'review', 'failed', 'interrupted'].includes(st);
    $('scan-clear').hidden = workerActive || ['idle', 'discovering', 'running', 'pausing'].includes(st);
    $('scan-start').disabled = workerActive || ['paused', 'review'].includes(st);
    $('scan-start').title = ['paused', 'review'].includes(st) ? 'Resume or end the current scan first' : '';
  }

  $('scan-performance').addEventListener('change', async () => {
    const select = $('scan-performance');
    const mode = select.value;
    try {
      const r = await api.post('/api/performance', { mode });
      $('scan-performance-note').textContent = r.message || '';
    } catch (err) {
      select.value = ctx.state()?.performance?.mode || 'balanced';
      $('scan-performance-note').textContent = err.missingRoute ? 'Choosing the pace is not available in this version yet.' : '';
      if (!err.missingRoute) ctx.showError(err);
    }
  });

  $('scan-form').addEventListener('submit', startScan);
  $('scan-review-open').addEventListener('click', () => review.open('groups'));
  $('scan-leftout-open').addEventListener('click', () => review.open('left'));
  for (const r of document.querySelectorAll('input[name="scan-mode"]')) r.addEventListener('change', syncMode);
  $('scan-exclusions-reset').addEventListener('click', () => { exclusionsEdited = false; fillDefaults(true); });
  $('scan-exclusions').addEventListener('input', () => { exclusionsEdited = true; });
  $('scan-pause').addEventListener('click', () => action('/api/pause', {}, 'Pausing after the current clip.'));
  $('scan-resume').addEventListener('click', () => action('/api/resume', {}, 'Scan resumed.'));
  $('scan-analyse').addEventListener('click', () => action('/api/resume', {}, 'Analysis started.'));
  $('scan-retry').addEventListener('click', () => action('/api/retry', {}, 'Failed clips are queued again. Resume the scan to analyse them.'));
  $('scan-end').addEventListener('click', async () => {
    const ok = await ctx.confirmAction('End this scan?',
      'The scan stops here. Clips already catalogued stay in the library.', 'End scan');
    if (ok) action('/api/end-scan', {}, 'Scan ended.');
  });
  $('scan-clear').addEventListener('click', async () => {
    const ok = await ctx.confirmAction('Clear this scan?',
      'The scan record and its queue are cleared. No clip, file or folder is removed from the library or from disk.', 'Clear scan');
    if (ok) action('/api/clear-scan', { started: job.started, root: job.root }, 'Scan cleared.');
  });

  on('state', (s) => {
    fillDefaults(false);
    if (s.performance?.mode && document.activeElement !== $('scan-performance')) $('scan-performance').value = s.performance.mode;
    render({ job: s.job, can_resume: s.can_resume, worker_active: s.worker_active, performance: s.performance });
  });
  on('activity', render);
  syncMode();
}
