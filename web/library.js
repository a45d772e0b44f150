// Browse and search: the clip grid with paging, filters, selection and keyboard use, and
// the clip detail with its stills, description, lists, edit form and preview player.
import { attachHoverStills, createPlayer, stillUrl } from './hover-preview.js';

const PAGE = 60;
export const FILTER_FIELDS = [
  { key: 'media_type', label: 'Media', fixed: [['video', 'Footage'], ['photo', 'Photos']] },
  { key: 'category', label: 'Category' },
  { key: 'camera', label: 'Camera' },
  { key: 'codec', label: 'Codec' },
  { key: 'resolution', label: 'Resolution' },
  { key: 'fps', label: 'Frame rate' },
  { key: 'availability', label: 'Availability' },
  { key: 'shoot', label: 'Shoot' },
];
const STATUS_WORDS = { pending: 'Waiting', sampled: 'Sampled', error: 'Failed', ready: 'Ready' };
const SORTS = [
  ['', 'Folder order'],
  ['recorded_desc', 'Recorded, newest first'],
  ['recorded_asc', 'Recorded, oldest first'],
  ['filename_asc', 'File name, A to Z'],
  ['filename_desc', 'File name, Z to A'],
  ['duration_desc', 'Longest first'],
  ['duration_asc', 'Shortest first'],
  ['size_desc', 'Largest first'],
  ['size_asc', 'Smallest first'],
  ['added_desc', 'Added, newest first'],
  ['added_asc', 'Added, oldest first'],
];
const CODEC_NAMES = {
  h264: 'H.264', hevc: 'HEVC (H.265)', h265: 'HEVC (H.265)', prores: 'ProRes', dnxhd: 'DNxHD', dnxhr: 'DNxHR',
  av1: 'AV1', vp9: 'VP9', vp8: 'VP8', mpeg2video: 'MPEG-2', mpeg4: 'MPEG-4', mjpeg: 'Motion JPEG',
  cfhd: 'CineForm', rawvideo: 'Uncompressed', jpeg: 'JPEG', png: 'PNG', heic: 'HEIC',
};
const PREVIEW_SECONDS = 10;

// The words a filter value is shown with; the value sent stays the server's own.
export function filterLabel(key, value) {
  if (value === '__unknown__') return 'Unknown';
  if (key === 'codec') return CODEC_NAMES[String(value).toLowerCase()] || value;
  if (key === 'availability') return value === 'online' ? 'Online' : value === 'offline' ? 'Offline' : value;
  if (key === 'fps') return `${value} fps`;
  if (key === 'resolution') return String(value).replace('x', '×');
  if (key === 'category') return String(value).charAt(0).toUpperCase() + String(value).slice(1).replace(/_/g, ' ');
  return value;
}

// The file's own name: generated titles repeat, file names do not.
function fileLine(clip) {
  return clip.filename || '';
}

function sentence(text) {
  const t = String(text).trim();
  return /[.!?]$/.test(t) ? t : t + '.';
}

// Stills exist once a clip has been sampled: its frame times say how many.
function stillCount(clip) {
  if (clip.media_type === 'photo') return clip.status === 'ready' || clip.status === 'sampled' ? 1 : 0;
  return Array.isArray(clip.frame_times) ? Math.min(5, clip.frame_times.length) : 0;
}

export function initLibrary(ctx) {
  const { $, el, api, on, formatDuration, formatBytes } = ctx;
  let scope = { kind: 'all' };
  let query = '';
  let mode = 'precise';
  let filters = {};
  let statusFilter = '';
  let clips = [];
  let total = 0;
  let loading = false;
  let generation = 0;
  let focusIndex = 0;
  let routeMissing = false;
  let resultMode = 'browse';
  let filtersLoaded = false;
  const selected = new Set();
  let detailClip = null;
  let lastReload = 0;
  let reloadTimer = null;
  let anchor = -1;
  let sort = '';

  // -------------------------------------------------------------------------------------
  // Query

  function params(offset, size) {
    const p = { offset, page_size: size, q: query.trim(), search_mode: mode };
    if (scope.kind === 'favourites') p.favourite = true;
    if (scope.kind === 'location') p.location = scope.location;
    if (scope.kind === 'list') p.list = scope.id;
    if (statusFilter) p.status = statusFilter;
    if (sort) p.sort = sort;
    // A folder's clips: its own filters first, so that a category chosen by the user wins.
    const f = Object.fromEntries(Object.entries({ ...(scope.kind === 'folder' ? scope.filters : {}), ...filters })
      .filter(([, v]) => v !== '' && v !== null && v !== undefined));
    if (Object.keys(f).length) p.filters = JSON.stringify(f);
    return p;
  }

  function title() {
    if (scope.kind === 'favourites') return 'Stock selects';
    if (scope.kind === 'location') return scope.location;
    if (scope.kind === 'list') return scope.name || 'List';
    if (scope.kind === 'folder') return scope.name;
    return 'All footage';
  }

  async function load(reset, keepCount) {
    const mine = reset ? ++generation : generation;
    if (!reset && (loading || clips.length >= total)) return;
    loading = true;
    const offset = reset ? 0 : clips.length;
    const size = Math.min(500, Math.max(PAGE, keepCount || 0));
    try {
      const r = await api.get('/api/clips', params(offset, size));
      if (mine !== generation) return;
      routeMissing = false;
      clips = reset ? r.clips || [] : clips.concat(r.clips || []);
      total = Number(r.total) || 0;
      resultMode = r.mode || 'browse';
      const warning = r.warning || '';
      $('library-warning').hidden = !warning;
      $('library-warning').textContent = warning;
      render(reset);
    } catch (err) {
      if (mine !== generation) return;
      if (err instanceof ctx.ApiError && err.missingRoute) {
        routeMissing = true;
        clips = []; total = 0;
        render(true);
      } else {
        ctx.showError(err);
      }
    } finally {
      if (mine === generation) loading = false;
    }
  }

  // -------------------------------------------------------------------------------------
  // Grid

  function card(clip, index) {
    const meta = clip.metadata || {};
    const stills = stillCount(clip);
    const noStill = () => el('span', { text: clip.status === 'error' ? 'Failed' : clip.status === 'ready' ? 'No still' : 'No still yet' });
    const thumb = el('div', { class: 'thumb' });
    if (stills) {
      const img = el('img', { alt: '', loading: 'lazy', src: stillUrl(clip.id, 0) });
      thumb.append(img);
      img.addEventListener('error', () => { img.dataset.failed = '1'; img.replaceWith(noStill()); });
      attachHoverStills(thumb, img, clip.id, stills);
    } else {
      thumb.append(noStill());
    }
    if (Number.isFinite(meta.duration) && clip.media_type !== 'photo') {
      thumb.append(el('span', { class: 'duration', text: formatDuration(meta.duration) }));
    }
    // The tick and the star are pointer shortcuts drawn inside the option; keyboard users
    // have Space and F, so the option holds no interactive element of its own.
    const pick = el('span', { class: 'pick', 'aria-hidden': 'true', title: 'Select', dataset: { on: selected.has(clip.id) ? '1' : '0' } });
    pick.addEventListener('click', (ev) => { ev.stopPropagation(); anchor = index; toggleSelect(clip.id); });
    thumb.append(pick);
    const star = el('span', { class: 'star', 'aria-hidden': 'true', dataset: { on: clip.favourite ? '1' : '0' },
      title: clip.favourite ? 'Stock select (click to remove)' : 'Mark as stock select', text: clip.favourite ? '★' : '☆' });
    star.addEventListener('click', (ev) => { ev.stopPropagation(); setFavourite(clip, !clip.favourite); });
    const sub = [meta.camera, meta.width && meta.height ? `${meta.width}×${meta.height}` : '', meta.fps ? `${Number(meta.fps).toFixed(2).replace(/\.00$/, '')} fps` : '']
      .filter((s) => s).join(' · ') || clip.location || '';
    const badges = el('div', { class: 'badges' });
    if (clip.status && clip.status !== 'ready') badges.append(el('span', { class: 'status ' + clip.status, text: STATUS_WORDS[clip.status] || clip.status }));
    if (clip.media_type === 'photo') badges.append(el('span', { class: 'status', text: 'Photo' }));
    if (clip.storage?.status === 'offline') badges.append(el('span', { class: 'status offline', text: 'Offline' }));
    const file = fileLine(clip);
    const body = el('div', { class: 'card-body' },
      el('div', { class: 'card-title', title: clip.title, text: clip.title }),
      el('div', { class: 'card-file', title: clip.path || file, text: file }),
      el('div', { class: 'card-sub', title: sub, text: sub }));
    if (badges.childElementCount) body.append(badges);
    if (clip.match_reason) body.append(el('div', { class: 'card-reason', title: clip.match_reason, text: clip.match_reason }));
    const node = el('div', { class: 'card', role: 'option', tabindex: index === focusIndex ? '0' : '-1', draggable: 'true',
      'aria-selected': selected.has(clip.id) ? 'true' : 'false',
      dataset: { id: clip.id, index: String(index) } },
    thumb, star, body);
    node.addEventListener('click', (ev) => {
      focusIndex = index;
      if (ev.shiftKey) selectRange(index);
      else if (ev.ctrlKey || ev.metaKey) { anchor = index; toggleSelect(clip.id); }
      else { anchor = index; openDetail(index); }
    });
    node.addEventListener('dragstart', (ev) => {
      // Dragging a selected card takes the whole selection; any other card goes alone.
      const ids = selected.has(clip.id) ? [...selected] : [clip.id];
      ev.dataTransfer.setData(ctx.CLIP_DRAG, JSON.stringify(ids));
      ev.dataTransfer.setData('text/plain', ids.length === 1 ? clip.filename || clip.title : `${ids.length} clips`);
      ev.dataTransfer.effectAllowed = 'copy';
    });
    node.addEventListener('focus', () => { focusIndex = index; updateTabStops(); });
    return node;
  }

  function updateTabStops() {
    for (const c of $('grid').children) c.tabIndex = Number(c.dataset.index) === focusIndex ? 0 : -1;
  }

  function render(reset) {
    $('library-title').textContent = title();
    const grid = $('grid');
    const hadFocus = grid.contains(document.activeElement);
    if (reset) { grid.replaceChildren(); if (focusIndex >= clips.length) focusIndex = Math.max(0, clips.length - 1); }
    for (let i = grid.childElementCount; i < clips.length; i++) grid.append(card(clips[i], i));
    if (hadFocus && grid.children[focusIndex]) grid.children[focusIndex].focus();
    const searching = query.trim() !== '';
    $('library-total').textContent = routeMissing ? '' : `${total} ${total === 1 ? 'clip' : 'clips'}${searching ? ` matching “${query.trim()}”` : ''}${resultMode === 'semantic' ? ' · by meaning' : resultMode === 'keyword' && mode === 'broad' ? ' · by words only' : ''}`;
    $('load-more').hidden = clips.length >= total;
    $('sort').disabled = searching;
    $('sort').title = searching ? 'Search results are ordered by how well they match' : '';
    renderOffline();
    renderEmpty();
    renderSelection();
  }

  function renderEmpty() {
    const box = $('library-empty');
    box.replaceChildren();
    if (clips.length) { box.hidden = true; return; }
    box.hidden = false;
    const s = ctx.state() || {};
    if (routeMissing) {
      box.append(el('h2', { text: 'Browsing is not available in this version of ReelWright yet' }),
        el('p', { text: 'The catalogue keeps your scans; the clip grid appears once the server offers it.' }));
      return;
    }
    if (query.trim()) {
      box.append(el('h2', { text: `No clips match “${query.trim()}”` }),
        el('p', { text: mode === 'precise' ? 'Try other words, or Broad search to find clips by meaning.' : 'Try other words or clear the filters.' }));
      return;
    }
    if (scope.kind === 'list') {
      box.append(el('h2', { text: 'This list is empty' }),
        el('p', { text: 'Select clips in All footage (Space or the tick box) and use Add to list, or tick the list in a clip’s detail.' }));
      return;
    }
    if (scope.kind === 'favourites') {
      box.append(el('h2', { text: 'No stock selects yet' }), el('p', { text: 'Mark a clip with the star to keep it here.' }));
      return;
    }
    if (statusFilter || Object.keys(filters).some((k) => filters[k])) {
      box.append(el('h2', { text: 'No clips match these filters' }),
        el('div', { class: 'actions' }, el('button', { type: 'button', class: 'secondary', text: 'Clear filters', onclick: clearFilters })));
      return;
    }
    const ready = !!s.ai?.ready;
    const running = ['discovering', 'running', 'pausing'].includes(s.job?.state);
    box.append(el('h2', { text: running ? 'Your first clips are on their way' : 'Your catalogue is empty' }),
      el('p', { text: running ? 'The scan is running; clips appear here as they are found.'
        : ready ? 'Scan a folder of footage to start. ReelWright reads your files and never changes them.'
          : 'First set up the video tools and the local AI, then scan a folder of footage.' }),
      el('div', { class: 'actions' },
        !ready ? el('button', { type: 'button', text: 'Open setup', onclick: () => ctx.showView('setup') }) : null,
        el('button', { type: 'button', class: ready ? '' : 'secondary', text: running ? 'Watch the scan' : 'Scan a folder', onclick: () => ctx.showView('scan') })));
  }

  function scheduleReload() {
    // Progress changes the revision often; reload at most every few seconds and keep the
    // clips already shown.
    if (reloadTimer) return;
    const wait = Math.max(0, 4000 - (Date.now() - lastReload));
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      lastReload = Date.now();
      if (ctx.currentView() === 'library' && !loading) load(true, clips.length);
    }, wait);
  }

  // -------------------------------------------------------------------------------------
  // Selection and lists

  function markSelected(id) {
    const node = $('grid').querySelector(`[data-id="${id}"]`);
    if (!node) return;
    node.setAttribute('aria-selected', selected.has(id) ? 'true' : 'false');
    node.querySelector('.pick').dataset.on = selected.has(id) ? '1' : '0';
  }

  function toggleSelect(id) {
    if (selected.has(id)) selected.delete(id); else selected.add(id);
    markSelected(id);
    renderSelection();
  }

  // Shift-click: every clip from the last clicked one to this one joins the selection.
  function selectRange(index) {
    const from = anchor >= 0 && anchor < clips.length ? anchor : index;
    const [a, b] = from <= index ? [from, index] : [index, from];
    for (let i = a; i <= b; i++) { selected.add(clips[i].id); markSelected(clips[i].id); }
    renderSelection();
  }

  function selectPage() {
    for (const c of clips) { selected.add(c.id); markSelected(c.id); }
    renderSelection();
  }

  function clearSelection() {
    selected.clear();
    for (const n of $('grid').querySelectorAll('[aria-selected="true"]')) {
      n.setAttribute('aria-selected', 'false');
      n.querySelector('.pick').dataset.on = '0';
    }
    renderSelection();
  }

  function regularLists() { return (ctx.state()?.lists || []).filter((l) => !l.rules); }

  function renderSelection() {
    const bar = $('selection-bar');
    bar.hidden = selected.size === 0;
    $('selection-count').textContent = `${selected.size} selected`;
    const sel = $('selection-list');
    const keep = sel.value || (scope.kind === 'list' ? scope.id : '');
    const ls = regularLists();
    sel.replaceChildren(...ls.map((l) => el('option', { value: l.id, text: l.name })));
    if (ls.some((l) => l.id === keep)) sel.value = keep;
    const none = ls.length === 0;
    $('selection-add').disabled = none;
    $('selection-remove').disabled = none;
    sel.disabled = none;
    sel.title = none ? 'Create a list in the sidebar first' : '';
  }

  async function bulk(value, list = $('selection-list').value, ids = [...selected]) {
    if (!list || !ids.length) return;
    try {
      await api.post(`/api/lists/${list}/bulk`, { ids, value });
      const name = regularLists().find((l) => l.id === list)?.name || 'the list';
      ctx.notify(`${ids.length} ${ids.length === 1 ? 'clip' : 'clips'} ${value ? 'added to' : 'removed from'} “${name}”.`);
      await ctx.refreshState();
      if (scope.kind === 'list' && scope.id === list) load(true);
    } catch (err) { ctx.showError(err); }
  }

  async function setFavourite(clip, value) {
    try {
      await api.post(`/api/clips/${clip.id}/favourite`, { value });
      clip.favourite = value;
      const node = $('grid').querySelector(`[data-id="${clip.id}"] .star`);
      if (node) { node.dataset.on = value ? '1' : '0'; node.textContent = value ? '★' : '☆'; }
      if (detailClip && detailClip.id === clip.id) { detailClip.favourite = value; renderFav(); }
      ctx.refreshState().catch(() => {});
    } catch (err) { ctx.showError(err); }
  }

  // -------------------------------------------------------------------------------------
  // Filters

  async function loadFilters() {
    const form = $('filters');
    form.replaceChildren(el('span', { class: 'muted', text: 'Loading filters…' }));
    let facets = {};
    try {
      facets = await api.get('/api/filters');
    } catch (err) {
      form.replaceChildren(el('span', { class: 'muted', text: err.missingRoute ? 'Filters are not available in this version of ReelWright yet.' : err.message }));
      return;
    }
    filtersLoaded = true;
    const status = el('select', { name: 'status', dataset: { own: '1' } }, el('option', { value: '', text: 'Any' }),
      ...Object.entries(STATUS_WORDS).map(([v, t]) => el('option', { value: v, text: t })));
    status.value = statusFilter;
    const parts = [el('label', {}, 'Status', status)];
    for (const f of FILTER_FIELDS) {
      const values = f.fixed || (facets[f.key] || []).map((v) => [v, f.key === 'shoot' ? (ctx.state()?.shoots || []).find((x) => x.id === v)?.name || v : filterLabel(f.key, v)]);
      if (!f.fixed && values.length === 0) continue;
      const select = el('select', { name: f.key },
        el('option', { value: '', text: 'Any' }), ...values.map(([v, t]) => el('option', { value: v, text: t })));
      select.value = filters[f.key] || '';
      parts.push(el('label', {}, f.label, select));
    }
    parts.push(el('label', {}, 'Shortest (s)', el('input', { type: 'number', name: 'duration_min', min: '0', step: 'any', value: filters.duration_min ?? '' })));
    parts.push(el('label', {}, 'Longest (s)', el('input', { type: 'number', name: 'duration_max', min: '0', step: 'any', value: filters.duration_max ?? '' })));
    parts.push(el('label', {}, 'Recorded from', el('input', { type: 'date', name: 'date_from', value: filters.date_from || '' })));
    parts.push(el('label', {}, 'Recorded to', el('input', { type: 'date', name: 'date_to', value: filters.date_to || '' })));
    parts.push(el('button', { type: 'button', class: 'secondary', text: 'Clear filters', onclick: clearFilters }));
    form.replaceChildren(...parts);
  }

  function readFilters() {
    const next = {};
    statusFilter = $('filters').querySelector('[name="status"]')?.value || '';
    for (const input of $('filters').querySelectorAll('select, input')) {
      const v = input.value.trim();
      if (!v || input.dataset.own) continue;
      next[input.name] = input.type === 'number' ? Number(v) : v;
    }
    filters = next;
    markFilters();
    load(true);
  }

  function markFilters() {
    const n = Object.keys(filters).length + (statusFilter ? 1 : 0);
    $('filters-toggle').textContent = n ? `Filters (${n})` : 'Filters';
  }

  function clearFilters() {
    filters = {};
    statusFilter = '';
    for (const input of $('filters').querySelectorAll('select, input')) input.value = '';
    markFilters();
    load(true);
  }

  // -------------------------------------------------------------------------------------
  // Clip detail

  const player = createPlayer(ctx, { video: $('detail-video'), still: $('detail-still'), button: $('detail-play'), status: $('detail-preview-status') });
  ctx.detailPlayer = player;  // moments play their own previews in it
  let detailIndex = -1;
  let returnFocus = null;
  let detailGen = 0;
  let editing = null;  // the clip whose edit form holds typing not saved yet

  function renderFav() {
    const b = $('detail-fav');
    b.setAttribute('aria-pressed', detailClip.favourite ? 'true' : 'false');
    b.textContent = detailClip.favourite ? '★' : '☆';
    b.title = detailClip.favourite ? 'Stock select (click to remove)' : 'Mark as stock select';
  }

  function detailError(text) {
    $('detail-error').hidden = !text;
    $('detail-error').textContent = text || '';
  }

  function showStillImage(url) {
    $('detail-still').classList.remove('missing');
    $('detail-nostill').hidden = true;
    $('detail-still').src = url;
  }

  $('detail-still').addEventListener('error', () => {
    $('detail-still').classList.add('missing');
    $('detail-nostill').hidden = false;
  });

  function previewSeconds(clip) {
    const d = Number(clip.metadata?.duration);
    return Number.isFinite(d) && d > 0 ? Math.min(PREVIEW_SECONDS, d) : PREVIEW_SECONDS;
  }

  // A still inside the preview moves the playing preview there; any other still is shown.
  function showStill(n) {
    for (const b of $('detail-stills').children) b.setAttribute('aria-pressed', Number(b.dataset.n) === n ? 'true' : 'false');
    const t = Array.isArray(detailClip.frame_times) ? Number(detailClip.frame_times[n]) : NaN;
    const inside = Number.isFinite(t) && t < previewSeconds(detailClip);
    if (inside && player.seek(t)) return;
    if (player.loaded()) player.reset();
    showStillImage(stillUrl(detailClip.id, n));
    if (!inside && Number.isFinite(t)) $('detail-preview-status').textContent = `This still is at ${formatDuration(t)}, after the preview ends: Open original for the whole clip.`;
  }

  function offlineDrive(clip) {
    return clip.storage && typeof clip.storage === 'object' && clip.storage.status === 'offline' ? clip.storage.name || 'The drive' : '';
  }

  function renderDetail(clip) {
    detailClip = clip;
    const meta = clip.metadata || {};
    $('detail-title').textContent = clip.title;
    $('detail-file').textContent = fileLine(clip);
    $('detail-file').title = clip.path || '';
    renderFav();
    const still = $('detail-still');
    still.alt = `Still of ${clip.title}`;
    const count = stillCount(clip);
    if (count) showStillImage(stillUrl(clip.id, 0));
    else { still.classList.add('missing'); still.removeAttribute('src'); $('detail-nostill').hidden = false; }
    $('detail-nostill').textContent = clip.status === 'error' ? 'No still: analysis failed' : clip.status === 'ready' ? 'No still' : 'No still yet';
    const stills = $('detail-stills');
    stills.replaceChildren();
    if (clip.media_type !== 'photo') {
      for (let n = 0; n < count; n++) {
        const img = el('img', { alt: '', src: stillUrl(clip.id, n), loading: 'lazy' });
        img.addEventListener('error', () => img.closest('button')?.remove());
        const t = Array.isArray(clip.frame_times) ? clip.frame_times[n] : undefined;
        stills.append(el('button', { type: 'button', 'aria-label': `Still ${n + 1}${t !== undefined ? ' at ' + formatDuration(t) : ''}`,
          'aria-pressed': n === 0 ? 'true' : 'false', dataset: { n: String(n) }, onclick: () => showStill(n) }, img));
      }
    }
    // A preview is made from a sampled clip; one that never got that far has none to offer.
    const video = clip.media_type !== 'photo' && !!clip.metadata && Object.keys(clip.metadata).length > 0;
    const drive = offlineDrive(clip);
    $('detail-offline').hidden = !drive;
    $('detail-offline').textContent = drive ? `${drive} is disconnected: reconnect it to preview or open originals.` : '';
    for (const id of ['detail-play', 'detail-open', 'detail-reveal']) $(id).disabled = !!drive;
    $('detail-play').hidden = !video || player.loaded();
    $('detail-preview-note').hidden = !video;
    $('detail-preview-note').textContent = video ? `${Math.round(previewSeconds(clip))} s preview, no sound · Open original for the whole clip` : '';
    const badges = $('detail-status');
    badges.replaceChildren(el('span', { class: 'status ' + (clip.status || ''), text: STATUS_WORDS[clip.status] || clip.status || '' }));
    if (clip.media_category) badges.append(el('span', { class: 'status', text: clip.media_category }));
    if (clip.shot_type && clip.shot_type !== 'uncertain') badges.append(el('span', { class: 'status', text: clip.shot_type.replace(/_/g, ' ') }));
    $('detail-description').textContent = clip.description
      || (clip.status === 'error' ? `Analysis failed: ${sentence(clip.error || 'no reason was recorded')} Retry failed clips from Scan once the cause is fixed.`
        : clip.status === 'ready' ? 'No description.' : 'The description appears once analysis has finished.');
    $('detail-category').textContent = clip.category_reason ? `Category: ${clip.media_category || 'unknown'} — ${clip.category_reason}` : '';
    $('detail-keywords').replaceChildren(...(clip.keywords || []).map((k) => el('span', { text: k })));
    const dl = $('detail-meta');
    dl.replaceChildren();
    const add = (k, v) => { if (v !== undefined && v !== null && v !== '') dl.append(el('dt', { text: k }), el('dd', { text: String(v) })); };
    if (clip.match_reason) add('Match', clip.match_reason);
    add('Duration', Number.isFinite(meta.duration) && clip.media_type !== 'photo' ? formatDuration(meta.duration) : '');
    add('Resolution', meta.width && meta.height ? `${meta.width}×${meta.height}` : '');
    add('Frame rate', meta.fps ? `${Number(meta.fps).toFixed(2)} fps` : '');
    add('Codec', meta.codec ? filterLabel('codec', meta.codec) : '');
    add('Camera', meta.camera);
    add('Recorded', meta.recorded_at);
    add('Size', clip.size ? formatBytes(clip.size) : '');
    add('Folder', clip.location);
    add('File', clip.path || clip.filename);
    if (clip.storage && typeof clip.storage === 'object' && clip.storage.name) {
      add('Drive', clip.storage.name + (clip.storage.status && clip.storage.status !== 'online' ? ` (${clip.storage.status})` : ''));
    }
    // The edit form belongs to analysed clips only; the server explains any refusal.
    const box = $('detail-edit-box');
    box.hidden = clip.status !== 'ready';
    if (box.hidden) box.open = false;
    // The clip is drawn again when it changes elsewhere (its LUT, camera, moments): an edit
    // typed and not saved yet stays while the same clip is shown.
    if (editing !== clip.id) {
      editing = null;
      $('edit-title').value = clip.title || '';
      $('edit-description').value = clip.description || '';
      $('edit-keywords').value = (clip.keywords || []).join(', ');
      $('edit-error').hidden = true;
    }
    ctx.emit('detail', clip);
  }

  async function renderDetailLists(clip) {
    const box = $('detail-lists');
    let lists = regularLists();
    let membership = Array.isArray(clip.lists) ? clip.lists : null;
    if (!membership) {
      try {
        const r = await api.get(`/api/clips/${clip.id}/lists`);
        lists = (r.lists || []).filter((l) => !l.rules);
        membership = r.membership || [];
      } catch (err) { membership = []; if (!err.missingRoute) detailError(err.message); }
    }
    if (detailClip !== clip) return;
    if (!lists.length) {
      box.replaceChildren(el('p', { class: 'muted small', text: 'No lists yet. Create one in the sidebar.' }));
      return;
    }
    box.replaceChildren(...lists.map((l) => {
      const input = el('input', { type: 'checkbox' });
      input.checked = membership.includes(l.id);
      input.addEventListener('change', async () => {
        try {
          await api.post(`/api/lists/${l.id}/membership`, { clip_id: clip.id, value: input.checked });
          clip.lists = input.checked ? [...new Set([...(clip.lists || membership), l.id])] : (clip.lists || membership).filter((x) => x !== l.id);
          ctx.refreshState().catch(() => {});
        } catch (err) { input.checked = !input.checked; ctx.showError(err); }
      });
      return el('label', {}, input, l.name);
    }));
  }

  async function openDetail(index) {
    const base = clips[index];
    if (!base) return;
    const mine = ++detailGen;
    detailIndex = index;
    if ($('detail').hidden) returnFocus = document.activeElement;
    player.reset();
    detailError('');
    renderDetail(base);
    $('detail').hidden = false;
    $('detail-close').focus();
    let full = base;
    try {
      full = { ...base, ...(await api.get(`/api/clips/${base.id}`)) };
      if (base.match_reason) full.match_reason = base.match_reason;
    } catch (err) {
      if (!err.missingRoute) detailError(err.message);
    }
    if (mine !== detailGen) return;
    clips[index] = full;
    renderDetail(full);
    renderDetailLists(full);
  }

  function closeDetail() {
    if ($('detail').hidden) return;
    player.reset();
    $('detail').hidden = true;
    detailClip = null;
    editing = null;
    detailGen++;
    const node = $('grid').children[focusIndex];
    (node || returnFocus)?.focus?.();
  }

  $('detail-close').addEventListener('click', closeDetail);
  // A moment of the open clip (a note's time): the preview moves there when it holds it.
  on('detail-seek', (t) => {
    if (!detailClip || detailClip.media_type === 'photo') return;
    if (t >= previewSeconds(detailClip)) {
      $('detail-preview-status').textContent = `This moment is at ${formatDuration(t)}, after the preview ends: Open original for the whole clip.`;
    } else if (!player.seek(t)) {
      player.play(detailClip, t);
    }
  });
  // Keep Tab inside the open detail, as a modal should. Only what can take focus now counts:
  // fields of the collapsed edit section or of a hidden player do not.
  function focusables() {
    return [...$('detail').querySelectorAll('button, input, textarea, select, video[controls], summary, [tabindex="0"]')]
      .filter((n) => !n.disabled && n.tabIndex >= 0 && n.getClientRects().length > 0
        && (typeof n.checkVisibility !== 'function' || n.checkVisibility({ visibilityProperty: true })));
  }
  $('detail').addEventListener('keydown', (ev) => {
    if (ev.key !== 'Tab') return;
    const items = focusables();
    if (!items.length) return;
    const first = items[0];
    const last = items[items.length - 1];
    const at = items.indexOf(document.activeElement);
    if (ev.shiftKey && (at <= 0)) { ev.preventDefault(); last.focus(); }
    else if (!ev.shiftKey && (at === -1 || at === items.length - 1)) { ev.preventDefault(); first.focus(); }
  });
  // Whatever else moves focus (a click on the backdrop, a closing section) brings it back.
  document.addEventListener('focusin', (ev) => {
    if ($('detail').hidden || $('detail').contains(ev.target) || document.querySelector('dialog[open]')) return;
    (focusables()[0] || $('detail-close')).focus();
  });
  $('detail').addEventListener('click', (ev) => { if (ev.target === $('detail')) closeDetail(); });
  $('detail-fav').addEventListener('click', () => detailClip && setFavourite(detailClip, !detailClip.favourite));
  $('detail-play').addEventListener('click', () => {
    if (!detailClip) return;
    // Starting from the still on show, when it lies inside the preview.
    const shown = [...$('detail-stills').children].find((b) => b.getAttribute('aria-pressed') === 'true');
    const t = shown && Array.isArray(detailClip.frame_times) ? Number(detailClip.frame_times[Number(shown.dataset.n)]) : 0;
    player.play(detailClip, Number.isFinite(t) && t < previewSeconds(detailClip) ? t : 0);
  });
  for (const [id, path, done] of [['detail-reveal', 'reveal', 'Showing the file in its folder.'], ['detail-open', 'open', 'Opening the original file.']]) {
    $(id).addEventListener('click', async () => {
      if (!detailClip) return;
      detailError('');
      try {
        await api.post(`/api/clips/${detailClip.id}/${path}`);
        ctx.notify(done);
      } catch (err) {
        detailError(err.missingRoute ? 'This action is not available in this version of ReelWright yet.' : err.message);
      }
    });
  }
  $('detail-edit').addEventListener('input', () => { editing = detailClip?.id ?? null; });
  $('detail-edit').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!detailClip) return;
    const body = {
      title: $('edit-title').value,
      description: $('edit-description').value,
      keywords: $('edit-keywords').value.split(',').map((k) => k.trim()).filter((k) => k),
    };
    try {
      await api.post(`/api/clips/${detailClip.id}/edit`, body);
      editing = null;
      $('edit-error').hidden = true;
      ctx.notify('Description saved.');
      const index = detailIndex;
      await ctx.refreshState().catch(() => {});
      await load(true, clips.length);
      if (index >= 0 && clips[index]) openDetail(index);
    } catch (err) {
      $('edit-error').hidden = false;
      $('edit-error').textContent = err.message;
    }
  });

  // -------------------------------------------------------------------------------------
  // Keyboard

  function columns() {
    const grid = $('grid');
    const first = grid.children[0];
    if (!first) return 1;
    const top = first.offsetTop;
    let n = 0;
    for (const c of grid.children) { if (c.offsetTop !== top) break; n++; }
    return Math.max(1, n);
  }

  $('grid').addEventListener('keydown', (ev) => {
    const n = clips.length;
    if (!n) return;
    let next = focusIndex;
    switch (ev.key) {
      case 'ArrowRight': next = Math.min(n - 1, focusIndex + 1); break;
      case 'ArrowLeft': next = Math.max(0, focusIndex - 1); break;
      case 'ArrowDown': next = Math.min(n - 1, focusIndex + columns()); break;
      case 'ArrowUp': next = Math.max(0, focusIndex - columns()); break;
      case 'Home': next = 0; break;
      case 'End': next = n - 1; break;
      case 'Enter': ev.preventDefault(); openDetail(focusIndex); return;
      case ' ': ev.preventDefault(); anchor = focusIndex; toggleSelect(clips[focusIndex].id); return;
      case 'f': case 'F':
        if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
        ev.preventDefault(); setFavourite(clips[focusIndex], !clips[focusIndex].favourite); return;
      default: return;
    }
    ev.preventDefault();
    focusIndex = next;
    updateTabStops();
    $('grid').children[next]?.focus();
    if (next >= n - columns() && clips.length < total) load(false);
  });

  document.addEventListener('keydown', (ev) => {
    const typing = ev.target instanceof HTMLElement && ev.target.matches('input, textarea, select, [contenteditable]');
    const modifier = (ev.ctrlKey || ev.metaKey) && !ev.altKey;
    if (modifier && !typing && !document.querySelector('dialog[open]')) {
      const key = ev.key.toLowerCase();
      if (key === 'z' && !ev.shiftKey) { ev.preventDefault(); ctx.emit('undo-request'); return; }
      if (key === 'a' && $('detail').hidden && ctx.currentView() === 'library' && clips.length) {
        ev.preventDefault(); selectPage(); return;
      }
    }
    if (ev.key === '/' && !typing && !document.querySelector('dialog[open]')) {
      ev.preventDefault();
      if (!$('detail').hidden) closeDetail();
      ctx.showView('library');
      $('search').focus();
      $('search').select();
      return;
    }
    if (ev.key === 'Escape') {
      if (document.querySelector('dialog[open]')) return;
      if (!$('detail').hidden) { ev.preventDefault(); closeDetail(); return; }
      if (ev.target === $('search') && $('search').value) { $('search').value = ''; runSearch(); return; }
      if (selected.size) { clearSelection(); return; }
    }
    if (!$('detail').hidden && !typing && (ev.key === 'ArrowRight' || ev.key === 'ArrowLeft')) {
      const next = detailIndex + (ev.key === 'ArrowRight' ? 1 : -1);
      if (next >= 0 && next < clips.length) { ev.preventDefault(); focusIndex = next; openDetail(next); }
    }
  });

  // -------------------------------------------------------------------------------------
  // Search

  let searchTimer = null;
  function runSearch() {
    query = $('search').value;
    mode = document.querySelector('input[name="search-mode"]:checked').value;
    focusIndex = 0;
    if (ctx.currentView() !== 'library') ctx.showView('library');
    load(true);
  }
  $('search-form').addEventListener('submit', (ev) => { ev.preventDefault(); clearTimeout(searchTimer); runSearch(); });
  $('search').addEventListener('input', () => { clearTimeout(searchTimer); searchTimer = setTimeout(runSearch, 350); });
  for (const r of document.querySelectorAll('input[name="search-mode"]')) r.addEventListener('change', runSearch);

  $('filters-toggle').addEventListener('click', () => {
    const form = $('filters');
    form.hidden = !form.hidden;
    $('filters-toggle').setAttribute('aria-expanded', form.hidden ? 'false' : 'true');
    if (!form.hidden && !filtersLoaded) loadFilters();
  });
  $('filters').addEventListener('change', readFilters);
  $('filters').addEventListener('submit', (ev) => { ev.preventDefault(); readFilters(); });

  $('load-more').addEventListener('click', () => load(false));
  new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting) && !$('load-more').hidden) load(false);
  }, { root: $('main'), rootMargin: '400px' }).observe($('load-more'));

  on('drop-clips', ({ list, ids }) => bulk(true, list, ids));
  $('selection-add').addEventListener('click', () => bulk(true));
  $('selection-remove').addEventListener('click', () => bulk(false));
  $('selection-clear').addEventListener('click', clearSelection);

  on('scope', (next) => {
    scope = next;
    focusIndex = 0;
    clearSelection();
    load(true);
  });
  let firstState = true;
  on('state', (s) => {
    if (scope.kind === 'list') {
      const list = (s.lists || []).find((l) => l.id === scope.id);
      if (list && list.name !== scope.name) { scope.name = list.name; $('library-title').textContent = title(); }
    }
    renderSelection();
    if (firstState) { firstState = false; restoreView().finally(() => load(true)); }
    else if (!clips.length) renderEmpty();
  });

  // -------------------------------------------------------------------------------------
  // Sorting, kept in the saved view

  $('sort').replaceChildren(...SORTS.map(([v, t]) => el('option', { value: v, text: t })));
  async function restoreView() {
    try {
      const view = await api.get('/api/view-state');
      if (typeof view.sort === 'string' && SORTS.some(([v]) => v === view.sort)) { sort = view.sort; $('sort').value = sort; }
    } catch { /* an unreadable saved view leaves the default order */ }
  }
  $('sort').addEventListener('change', async () => {
    sort = $('sort').value;
    load(true);
    try {
      // The saved view is one object shared with other views: keep what they stored.
      const view = await api.get('/api/view-state');
      await api.post('/api/view-state', { ...view, sort });
    } catch (err) { ctx.showError(err); }
  });

  // Clips on a disconnected drive: one line naming the drive, and a look at the drives
  // while it lasts so the badges clear by themselves once it is back.
  function offlineDrives() {
    return [...new Set(clips.map(offlineDrive).filter((n) => n))];
  }
  function renderOffline() {
    const names = offlineDrives();
    const box = $('library-offline');
    box.hidden = !names.length;
    box.textContent = names.length === 1 ? `${names[0]} is disconnected: reconnect it to preview or open originals.`
      : names.length ? `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]} are disconnected: reconnect them to preview or open originals.` : '';
  }
  let drivesChecked = 0;
  on('activity', async () => {
    if (!offlineDrives().length || ctx.currentView() !== 'library' || loading || Date.now() - drivesChecked < 4000) return;
    drivesChecked = Date.now();
    try {
      const r = await api.get('/api/clips', { ...params(0, Math.min(500, Math.max(PAGE, clips.length))) });
      const before = clips.map((c) => c.storage?.status).join();
      const after = (r.clips || []).map((c) => c.storage?.status).join();
      if (before !== after) load(true, clips.length);
    } catch { /* the next poll tries again */ }
  });
  on('revision', scheduleReload);
  on('preview-reset', () => player.reset());
  // Another view asks for the clips of one filter value (a shoot's clips).
  on('show-filter', ({ key, value }) => {
    filters = { [key]: value };
    statusFilter = '';
    filtersLoaded = false;
    if (!$('filters').hidden) loadFilters();
    markFilters();
    ctx.showView('library');
    load(true);
  });
  on('changed', () => load(true, clips.length));
  // A clip changed elsewhere (its camera): the grid's copy and the open detail follow.
  on('clip-updated', (fresh) => {
    const i = clips.findIndex((c) => c.id === fresh.id);
    if (i >= 0) clips[i] = { ...clips[i], ...fresh };
    if (detailClip && detailClip.id === fresh.id) renderDetail({ ...detailClip, ...fresh });
  });
  on('view', ({ name }) => { if (name === 'library' && !firstState) scheduleReload(); });
}
