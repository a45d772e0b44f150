// The shell: talks to the server, keeps the last state, switches views, shows notices and
// polls for progress. The feature modules receive the shared context from here and never
// reach the network on their own.
import { initLibrary } from './library.js';
import { initScan } from './scan-review.js';
import { initSetup } from './workspace.js';
import { initOrganisation } from './organisation.js';
import { initSettings } from './settings.js';
import { initCamera } from './camera.js';
import { initArchives } from './archives.js';
import { initLuts } from './luts.js';
import { initShoots } from './shoots.js';
import { initOrganise } from './organise.js';
import { initMoments } from './moments.js';
import { initMaintenance } from './maintenance.js';

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------
// Server access

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
  // The server answers an unknown path with exactly this text; a route that is not in this
  // build of the server looks like that.
  get missingRoute() { return this.status === 404 && this.message === 'Not found'; }
}

let token = '';

async function request(method, path, body) {
  const init = { method, headers: {} };
  if (method === 'POST') {
    init.headers['Content-Type'] = 'application/json';
    init.headers['X-ReelWright-Token'] = token;
    init.body = JSON.stringify(body ?? {});
  }
  let answer;
  try {
    answer = await fetch(path, init);
  } catch {
    throw new ApiError(0, method === 'POST'
      ? 'ReelWright closed the request without an answer. Please try again.'
      : 'ReelWright is not answering. Is it still running?');
  }
  const text = await answer.text();
  let data = null;
  if (text) {
    try { data = JSON.parse(text); } catch { data = null; }
  }
  if (!answer.ok) {
    const message = data && typeof data.error === 'string' && data.error
      ? data.error : `ReelWright answered with status ${answer.status}.`;
    throw new ApiError(answer.status, message, data);
  }
  return data ?? {};
}

const api = {
  get: (path, params) => {
    if (params) {
      const q = new URLSearchParams();
      for (const [k, v] of Object.entries(params)) {
        if (v !== undefined && v !== null && v !== '' && v !== false) q.set(k, v === true ? '1' : String(v));
      }
      const qs = q.toString();
      if (qs) path += '?' + qs;
    }
    return request('GET', path);
  },
  post: (path, body) => request('POST', path, body),
};

// ---------------------------------------------------------------------------------------
// Events between modules

const bus = new EventTarget();
const on = (name, fn) => bus.addEventListener(name, (e) => fn(e.detail));
const emit = (name, detail) => bus.dispatchEvent(new CustomEvent(name, { detail }));

// ---------------------------------------------------------------------------------------
// Notices: every error the server sends reaches the user in its own words.

function notify(text, kind = 'info') {
  const box = document.createElement('div');
  box.className = 'notice ' + kind;
  box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  const span = document.createElement('span');
  span.className = 'notice-text';
  span.textContent = text;
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'secondary small-button';
  close.textContent = 'Dismiss';
  close.addEventListener('click', () => box.remove());
  box.append(span, close);
  const area = $('notices');
  // The same message twice in a row is shown once.
  for (const old of area.querySelectorAll('.notice')) {
    if (old.querySelector('.notice-text').textContent === text) old.remove();
  }
  area.prepend(box);
  // Errors stay until dismissed, but only the newest two; of the other notices, which go by
  // themselves, only the newest stays: a pile of notices would cover the page.
  const errors = [...area.querySelectorAll('.notice.error')];
  for (const old of errors.slice(2)) old.remove();
  for (const old of [...area.querySelectorAll('.notice:not(.error)')].slice(1)) old.remove();
  if (kind !== 'error') setTimeout(() => box.remove(), 6000);
  return box;
}

function showError(err) {
  const message = err instanceof Error ? err.message : String(err);
  notify(message, 'error');
}

// ---------------------------------------------------------------------------------------
// Confirmation dialog

// A destructive action (`danger`) is drawn as such and does not take the focus: Enter on an
// unread dialog must not delete anything.
function confirmAction(title, text, okLabel = 'Continue', { danger = false } = {}) {
  const dialog = $('confirm');
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = okLabel;
  $('confirm-ok').className = danger ? 'danger' : '';
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.showModal();
    (danger ? $('confirm-cancel') : $('confirm-ok')).focus();
  });
}

// ---------------------------------------------------------------------------------------
// State

let state = null;
let refreshing = null;
// Moves on when a theme change starts and when it is saved: a state read that began before
// then carries the old theme and must not put it back.
let themeChanges = 0;
// The scan's record comes with both the activity poll and the state read, which overlap: an
// answer to a read that began before the one last shown carries an older record and must not
// put it back (the scan view would go back to a step it had passed).
let jobReads = 0;
let jobShown = null;
function newestJob(answer, from) {
  if (!jobShown || from >= jobShown.from) {
    const { job, can_resume, worker_active } = answer;
    jobShown = { from, record: { job, can_resume, worker_active } };
    return answer;
  }
  return Object.assign(answer, jobShown.record);
}

async function refreshState() {
  // Concurrent callers share one request.
  if (refreshing) return refreshing;
  refreshing = (async () => {
    try {
      const asked = themeChanges;
      const from = ++jobReads;
      const next = newestJob(await api.get('/api/state'), from);
      if (asked !== themeChanges) next.theme = document.documentElement.dataset.theme;
      token = next.token || token;
      state = next;
      applyTheme(state.theme);
      renderShell();
      emit('state', state);
      return state;
    } finally {
      refreshing = null;
    }
  })();
  return refreshing;
}

const THEMES = { graphite: 'Charcoal', forest: 'Forest', light: 'Cream' };

function applyTheme(theme) {
  const value = THEMES[theme] ? theme : 'graphite';
  document.documentElement.dataset.theme = value;
  $('theme').value = value;
  emit('theme', value);
}

function renderShell() {
  const s = state;
  const totals = s.totals || {};
  const counts = s.counts || {};
  const total = totals.total ?? Object.values(counts).reduce((a, b) => a + b, 0);
  $('count-all').textContent = total ? String(total) : '';
  $('count-fav').textContent = totals.favourites ? String(totals.favourites) : '';
  const parts = [];
  if (s.totals || s.counts) parts.push(`${total} clip${total === 1 ? '' : 's'}`);
  if (counts.ready) parts.push(`${counts.ready} ready`);
  if (counts.error) parts.push(`${counts.error} failed`);
  if (totals.bytes) parts.push(formatBytes(totals.bytes));
  $('status-counts').textContent = parts.join(' · ') || `ReelWright ${s.version || ''}`.trim();
  const ai = s.ai;
  $('status-ai').textContent = !ai ? '' : ai.ready ? 'Local AI ready' : 'Local AI not ready — see Setup';
  $('setup-dot').className = 'dot ' + (!ai ? '' : ai.ready ? 'ok' : 'missing');
  $('setup-dot').title = !ai ? 'Readiness not reported' : ai.ready ? 'Everything is ready' : 'Something is missing';
}

// ---------------------------------------------------------------------------------------
// Views

const views = ['library', 'sources', 'scan', 'shoots', 'setup', 'settings'];
let currentView = 'library';
let libraryScope = 'all';

function showView(name, scope) {
  if (!views.includes(name)) name = 'library';
  currentView = name;
  if (name === 'library' && scope) libraryScope = scope;
  scope = libraryScope;
  for (const v of views) $('view-' + v).hidden = v !== name;
  for (const b of document.querySelectorAll('.nav-main .nav-item')) {
    const match = b.dataset.view === name && (name !== 'library' || b.dataset.scope === scope);
    if (match) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
  }
  emit('view', { name, scope });
}

// ---------------------------------------------------------------------------------------
// Polling: fast while work runs, slow otherwise; a poll never overlaps the previous one.

let activityMissing = false;
let lastRevision = null;
let pollTimer = null;
let busy = false;

function workRunning(job, setup) {
  const active = ['discovering', 'running', 'pausing'].includes(job?.state);
  return active || setup?.state === 'running';
}

async function poll() {
  pollTimer = null;
  try {
    let activity;
    if (!activityMissing) {
      try {
        const from = ++jobReads;
        activity = newestJob(await api.get('/api/activity'), from);
      } catch (err) {
        if (!(err instanceof ApiError && err.missingRoute)) throw err;
        activityMissing = true;
      }
    }
    if (!activity) {
      const s = await refreshState();
      activity = { job: s.job, revision: s.revision, can_resume: s.can_resume, setup: s.setup,
        performance: s.performance, worker_active: s.worker_active, closing: s.closing };
    }
    unanswered = 0;
    emit('activity', activity);
    busy = workRunning(activity.job, activity.setup);
    renderChip(activity);
    if (lastRevision !== null && activity.revision !== lastRevision) {
      emit('revision', activity.revision);
      if (!activityMissing) refreshState().catch(() => {});
    }
    lastRevision = activity.revision;
  } catch (err) {
    if (err instanceof ApiError && err.status === 0) {
      // A program that was quitting, or that refuses connections twice in a row, has stopped.
      if (closingSeen || ++unanswered >= 2) { showStopped(); return; }
      $('activity-chip').hidden = false;
      $('activity-chip').textContent = 'ReelWright is not answering';
    } else {
      showError(err);
    }
  }
  schedulePoll(busy ? 1200 : 5000);
}

// ---------------------------------------------------------------------------------------
// Quitting: once the program has stopped, the page says so and offers nothing else.

let closingSeen = false;
let unanswered = 0;
let stopped = false;

function showStopped() {
  if (stopped) return;
  stopped = true;
  if (pollTimer) clearTimeout(pollTimer);
  pollTimer = null;
  document.body.replaceChildren(
    el('main', { class: 'stopped', id: 'stopped' },
      el('img', { src: '/icon.svg', alt: '', width: '48', height: '48' }),
      el('h1', { text: 'ReelWright has stopped' }),
      el('p', { text: 'Your catalogue is saved. You can close this window; start ReelWright again to carry on.' })));
  document.title = 'ReelWright has stopped';
  document.body.dataset.stopped = '1';
}

async function quit() {
  closingSeen = true;
  try {
    await api.post('/api/quit');
  } catch (err) {
    // The server may close the connection as it goes; only a clear refusal is an error.
    if (!(err instanceof ApiError && err.status === 0)) { closingSeen = false; showError(err); return; }
  }
  showStopped();
}

function schedulePoll(delay) {
  if (pollTimer) clearTimeout(pollTimer);
  pollTimer = setTimeout(poll, delay);
}

// Called after every change the user makes, so progress shows without waiting a slow tick.
function pollSoon() { schedulePoll(150); }

function renderChip(activity) {
  const chip = $('activity-chip');
  const job = activity.job || {};
  const setup = activity.setup || {};
  let text = '';
  if (setup.state === 'running') text = 'Setup: ' + (setup.message || 'running');
  else if (['discovering', 'running', 'pausing'].includes(job.state)) {
    const n = job.total ? ` ${job.index || 0}/${job.total}` : '';
    text = (job.state === 'discovering' ? 'Finding files' : job.state === 'pausing' ? 'Pausing' : 'Analysing') + n;
  } else if (job.state === 'review') text = 'Scan waiting for review';
  else if (job.state === 'paused') text = 'Scan paused';
  if (activity.closing) { text = 'ReelWright is quitting…'; closingSeen = true; }
  chip.hidden = !text;
  chip.textContent = text;
}

// ---------------------------------------------------------------------------------------
// Small formatting helpers shared by the modules

function formatBytes(n) {
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) { n /= 1000; i++; }
  return (i === 0 ? n : n.toFixed(n < 10 ? 2 : 1)) + ' ' + units[i];
}

function formatDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${r}` : `${m}:${r}`;
}

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) node.append(c);
  return node;
}

// ---------------------------------------------------------------------------------------
// Start

const ctx = {
  api, ApiError, on, emit, notify, showError, confirmAction, el, $,
  formatBytes, formatDuration,
  state: () => state,
  refreshState, showView, pollSoon, quit, chooseTheme, THEMES,
  // The drag type of clips dragged from the grid (their ids as a JSON array).
  CLIP_DRAG: 'application/x-reelwright-clips',
  currentView: () => currentView,
};

function wireShell() {
  for (const b of document.querySelectorAll('.nav-main .nav-item')) {
    b.addEventListener('click', () => {
      if (b.dataset.view === 'library') emit('scope', { kind: b.dataset.scope === 'favourites' ? 'favourites' : 'all' });
      showView(b.dataset.view, b.dataset.scope);
    });
  }
  $('activity-chip').addEventListener('click', () => {
    showView(state?.setup?.state === 'running' ? 'setup' : 'scan');
  });
  $('theme').addEventListener('change', () => chooseTheme($('theme').value));
}

async function chooseTheme(chosen) {
  const before = state?.theme || 'graphite';
  themeChanges++;
  applyTheme(chosen);
  try {
    await api.post('/api/theme', { theme: chosen });
    themeChanges++;
    if (state) state.theme = chosen;
    notify(`Theme: ${THEMES[chosen]}`);
  } catch (err) {
    applyTheme(before);
    showError(err);
  }
}

async function start() {
  wireShell();
  initSetup(ctx);
  initScan(ctx);
  initOrganisation(ctx);
  initLibrary(ctx);
  initSettings(ctx);
  initCamera(ctx);
  initArchives(ctx);
  initLuts(ctx);
  initShoots(ctx);
  initOrganise(ctx);
  initMoments(ctx);
  initMaintenance(ctx);
  try {
    await refreshState();
  } catch (err) {
    showError(err);
    $('status-counts').textContent = 'ReelWright is not answering.';
    schedulePoll(3000);
    return;
  }
  const params = new URLSearchParams(location.search);
  if (params.get('setup') === 'download') {
    showView('setup');
    emit('setup-download');
  } else if (!state.ai?.ready && !(state.totals?.total)) {
    // A new workspace cannot scan before setup; lead there first.
    showView('setup');
  } else {
    showView('library');
  }
  lastRevision = state.revision ?? null;
  document.body.dataset.loaded = '1';
  poll();
}

start();
