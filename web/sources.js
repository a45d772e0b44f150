// Drives and folders: the drives, shares and folders footage lives on with their sizes and
// analysis progress, then each one's folders level by level, a folder's label and its clips
// in the grid; the same tree in the sidebar. The place is kept in the saved storage view.
import { folderPanel, summaryFor, fullPath } from './folder-labels.js';

const MEDIA = [['', 'Everything'], ['video', 'Footage'], ['photo', 'Photos']];

export function initSources(ctx) {
  const { $, el, api, on, emit, formatBytes } = ctx;
  let sources = [];
  let loaded = false;
  let loadedAt = 0;
  let mediaType = '';
  // Where the view is: the drives ("home"), or a folder of a source ("" for its top level).
  let place = { mode: 'home', source: '', folder: '' };
  let page = null;          // the listing of the folder shown: folders, total, direct_clips
  let entry = null;         // the shown folder's own entry in its parent's listing
  let sourcesGen = 0;
  let pageGen = 0;
  let restored = false;
  const entries = new Map(); // "source:path" -> entry, from every listing seen
  const expanded = new Set(); // tree nodes open in the sidebar

  const view = $('view-sources');
  const crumbs = el('nav', { class: 'crumbs', 'aria-label': 'Where you are' });
  const title = el('h1', { id: 'sources-title', tabindex: '-1' });
  const media = el('div', { class: 'segmented', role: 'radiogroup', 'aria-label': 'Media shown' },
    ...MEDIA.map(([value, text]) => {
      const input = el('input', { type: 'radio', name: 'sources-media', value });
      input.checked = value === '';
      input.addEventListener('change', () => { mediaType = value; reload(); });
      return el('label', {}, input, el('span', { text }));
    }));
  const banner = el('p', { id: 'sources-offline', class: 'banner', role: 'status', hidden: true });
  const body = el('div', { id: 'sources-body' });
  view.append(el('div', { class: 'view-head' }, el('div', { class: 'place' }, crumbs, title), el('div', { class: 'spacer' }), media),
    banner, body);

  // Source ids are hexadecimal: the first colon ends the id.
  const key = (source, path) => `${source}:${path}`;
  const sourceOf = (id) => sources.find((s) => s.id === id);
  const plural = (n, one, many = one + 's') => `${n} ${n === 1 ? one : many}`;
  const offline = (s) => s && s.status === 'offline';

  function counts(item) {
    const clips = Number(item.clips) || 0;
    const ready = Number(item.analysed ?? item.ready) || 0;
    return `${plural(clips, 'clip')} · ${formatBytes(Number(item.bytes) || 0)} · ${ready} analysed`;
  }

  function progress(item) {
    const clips = Number(item.clips) || 0;
    const ready = Number(item.analysed ?? item.ready) || 0;
    const bar = el('progress', { max: String(Math.max(clips, 1)), value: String(Math.min(ready, clips)),
      'aria-label': `${ready} of ${clips} analysed` });
    return bar;
  }

  function statusBadge(s) {
    const words = { online: 'Online', offline: 'Disconnected' };
    return el('span', { class: 'status ' + (s.status === 'online' ? 'ready' : 'offline'), text: words[s.status] || 'Not checked yet' });
  }

  function lastSeen(s) {
    return s.last_seen ? new Date(s.last_seen * 1000).toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' }) : 'never';
  }

  function thumb(id, alt = '') {
    const img = el('img', { alt, loading: 'lazy', src: `/media/${id}/frame-0.jpg` });
    img.addEventListener('error', () => img.remove());
    return img;
  }

  // -------------------------------------------------------------------------------------
  // Loading

  async function loadSources() {
    const mine = ++sourcesGen;
    try {
      const r = await api.get('/api/sources', { media_type: mediaType });
      if (mine !== sourcesGen) return false;
      sources = Array.isArray(r.sources) ? r.sources : [];
      loaded = true;
      loadedAt = Date.now();
      if (!restored) {
        restored = true;
        const v = r.view || {};
        if ((v.mode === 'folders' || v.mode === 'clips') && typeof v.source === 'string' && sourceOf(v.source)) {
          place = { mode: 'folders', source: v.source, folder: typeof v.folder === 'string' ? v.folder : '' };
        }
      }
      emit('sources', sources);
      return true;
    } catch (err) {
      if (mine === sourcesGen) ctx.showError(err);
      return false;
    }
  }

  async function listing(source, folder, offset = 0) {
    const r = await api.get('/api/source-folders', { source, folder, offset, media_type: mediaType });
    for (const f of r.folders || []) entries.set(key(source, f.path), f);
    return r;
  }

  // A form open on the page (a new name, a folder's label) or a choice made and not applied
  // yet (a folder's LUT, its shoot): the reloads that follow scans, drive checks and changes
  // elsewhere then leave the page as it is, since drawing it again would drop them. The
  // user's own steps (saving, cancelling, going elsewhere) still draw it.
  for (const node of [title, body]) {
    node.addEventListener('change', (ev) => { if (ev.target.matches('input, select, textarea')) ev.target.dataset.chosen = '1'; });
  }
  function editing() { return !!(title.querySelector('form') || body.querySelector('form, [data-chosen]')); }

  async function reload(background = false) {
    if (!(await loadSources())) return;
    renderTree();
    if (ctx.currentView() === 'sources' && !(background && editing())) await render();
  }

  // -------------------------------------------------------------------------------------
  // The view

  function go(next, focus = true) {
    place = { mode: next.source ? 'folders' : 'home', source: next.source || '', folder: next.folder || '' };
    entry = next.entry || null;
    saveView({ mode: place.mode, source: place.source, folder: place.folder });
    if (ctx.currentView() !== 'sources') ctx.showView('sources');
    else render().then(() => { if (focus) title.focus(); });
    markTree();
  }

  function saveView(v) {
    api.post('/api/source-view', v).catch(() => { /* the place is a convenience; browsing goes on */ });
  }

  function renderCrumbs() {
    const parts = [el('button', { type: 'button', class: 'link', text: 'All drives', onclick: () => go({}) })];
    const s = sourceOf(place.source);
    if (s && place.folder) {
      parts.push(el('span', { 'aria-hidden': 'true', text: '›' }));
      parts.push(el('button', { type: 'button', class: 'link', text: s.name, onclick: () => go({ source: s.id }) }));
      const names = place.folder ? place.folder.split('/') : [];
      for (let i = 0; i < names.length - 1; i++) {
        const path = names.slice(0, i + 1).join('/');
        parts.push(el('span', { 'aria-hidden': 'true', text: '›' }));
        parts.push(el('button', { type: 'button', class: 'link', text: names[i], onclick: () => go({ source: s.id, folder: path }) }));
      }
    }
    crumbs.replaceChildren(...(place.mode === 'home' ? [] : parts));
  }

  async function render() {
    if (!loaded) await loadSources();
    const s = sourceOf(place.source);
    if (place.mode !== 'home' && !s) place = { mode: 'home', source: '', folder: '' };
    renderCrumbs();
    if (place.mode === 'home') return renderHome();
    return renderFolder(s);
  }

  function renderHome() {
    pageGen++;
    title.textContent = 'Drives and folders';
    document.title = 'Drives and folders · ReelWright';
    const gone = sources.filter(offline);
    banner.hidden = !gone.length;
    const names = gone.map((s) => s.name);
    const named = names.length > 3 ? `${names.slice(0, 3).join(', ')} and ${names.length - 3} more` : names.length > 1 ? `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}` : names[0];
    banner.textContent = gone.length === 1 ? `${named} is disconnected: its clips stay in the catalogue; reconnect it to preview or open originals.`
      : gone.length ? `${named} are disconnected: their clips stay in the catalogue; reconnect them to preview or open originals.` : '';
    if (!sources.length) {
      body.replaceChildren(el('div', { class: 'empty' },
        el('h2', { text: mediaType ? 'Nothing of this kind is catalogued yet' : 'No drives or folders yet' }),
        el('p', { text: 'Scan a folder: the drive or share it lives on appears here with its folders.' }),
        el('div', { class: 'actions' }, el('button', { type: 'button', text: 'Scan a folder', onclick: () => ctx.showView('scan') }))));
      return;
    }
    body.replaceChildren(el('ul', { class: 'source-cards', 'aria-label': 'Drives and folders' }, ...sources.map((s) => {
      const open = () => go({ source: s.id });
      const thumbs = el('div', { class: 'source-thumbs', 'aria-hidden': 'true' }, ...(s.thumbnails || []).map((id) => thumb(id)));
      const facts = [s.device_type, s.filesystem, Number(s.capacity) > 0 ? `${formatBytes(Number(s.free) || 0)} free of ${formatBytes(Number(s.capacity))}` : '']
        .filter((t) => t).join(' · ');
      return el('li', { class: 'source-card' + (offline(s) ? ' is-offline' : ''), dataset: { source: s.id, status: s.status || '' } },
        thumbs,
        el('div', { class: 'source-card-body' },
          el('div', { class: 'source-card-head' },
            el('h2', {}, el('button', { type: 'button', class: 'link open', text: s.name, onclick: open })), statusBadge(s)),
          el('code', { class: 'muted', title: s.display_path, text: s.display_path }),
          el('p', { class: 'small', text: counts(s) }),
          progress(s),
          facts ? el('p', { class: 'muted small', text: facts }) : null,
          s.context ? el('p', { class: 'muted small', text: s.context }) : null,
          Number(s.preview_count) ? el('p', { class: 'muted small', text: `${plural(Number(s.preview_count), 'preview')} kept · ${formatBytes(Number(s.preview_bytes))}` }) : null,
          s.pending ? el('p', { class: 'small warning', text: 'A scan is working here' }) : null,
          offline(s) ? el('p', { class: 'small warning', text: `Disconnected · last seen ${lastSeen(s)}` }) : null));
    })));
    thumbsClick();
  }

  // A click anywhere on a card opens it, as its name does.
  function thumbsClick() {
    for (const card of body.querySelectorAll('.source-card')) {
      card.addEventListener('click', (ev) => { if (!ev.target.closest('button')) card.querySelector('.open').click(); });
    }
  }

  async function findEntry(s, folder) {
    if (!folder) return null;
    const known = entries.get(key(s.id, folder));
    if (known) return known;
    const parent = folder.includes('/') ? folder.slice(0, folder.lastIndexOf('/')) : '';
    try {
      await listing(s.id, parent);
      if (!parent) {
        // A root listed at the top may be several levels deep.
        const top = entries.get(key(s.id, folder));
        if (top) return top;
      }
    } catch { /* the counts are left out */ }
    return entries.get(key(s.id, folder)) || null;
  }

  async function renderFolder(s) {
    const mine = ++pageGen;
    const folder = place.folder;
    let r;
    try {
      [r] = await Promise.all([listing(s.id, folder), folder && !entry ? findEntry(s, folder).then((e) => { entry = e; }) : null]);
    } catch (err) {
      if (mine !== pageGen) return;
      if (err.status === 404) { go({}); ctx.showError(err); return; }
      body.replaceChildren(el('p', { class: 'form-error', role: 'alert', text: err.message }));
      return;
    }
    if (mine !== pageGen) return;
    page = r;
    const here = folder ? entry : s;
    const abs = folder ? join(s.mount, folder) : (s.roots?.length === 1 ? s.roots[0] : s.mount);
    const summary = folder || s.roots?.length === 1 ? summaryFor(ctx.state(), abs) : null;
    const name = folder ? (entry?.name || folder.split('/').pop()) : s.name;
    // A labelled folder goes by its label; the path below still names it as on disk.
    title.textContent = folder && summary?.name ? summary.name : name;
    document.title = `${name} · ReelWright`;
    banner.hidden = !offline(s);
    banner.textContent = offline(s) ? `${s.name} is disconnected (last seen ${lastSeen(s)}). This is what the catalogue knows of it; reconnect it to preview or open originals.` : '';

    const info = el('div', { class: 'folder-info' },
      el('code', { class: 'muted', title: abs, text: folder ? abs : s.display_path }),
      here ? el('p', { class: 'small', text: counts(here) }) : null,
      here ? progress(here) : null,
      !folder ? el('p', { class: 'muted small', text: [s.device_type, s.filesystem, Number(s.capacity) > 0 ? `${formatBytes(Number(s.free) || 0)} free of ${formatBytes(Number(s.capacity))}` : ''].filter((t) => t).join(' · ') }) : null,
      (folder ? entry?.context : s.context) ? el('p', { class: 'muted small', text: folder ? entry.context : s.context }) : null,
      folder && entry?.description ? el('p', { class: 'description', text: entry.description }) : null);
    const actions = el('div', { class: 'actions source-actions' });
    const total = here ? Number(here.clips) || 0 : 0;
    if (total) actions.append(el('button', { type: 'button', text: `Show all ${plural(total, 'clip')}`, onclick: () => showClips(s, folder, false, name) }));
    if (page.direct_clips) actions.append(el('button', { type: 'button', class: 'secondary', text: `Show the ${plural(page.direct_clips, 'clip')} directly in ${name}`, onclick: () => showClips(s, folder, true, name) }));
    if (!folder) actions.append(el('button', { type: 'button', class: 'secondary', text: 'Rename', onclick: () => rename(s) }));

    const label = summary ? folderPanel(ctx, summary) : null;
    // Other parts of the interface (shoots, LUTs, source checks) add to the page here.
    const extras = el('div', { id: 'folder-extras', class: 'folder-extras' });
    const list = el('ul', { class: 'folder-rows', 'aria-label': `Folders in ${name}` });
    appendRows(list, s, page.folders || []);
    const more = el('div', { class: 'more' });
    const renderMore = () => {
      more.replaceChildren();
      const shown = list.childElementCount;
      if (shown < page.total) {
        more.append(el('button', { type: 'button', class: 'secondary', text: `Show more folders (${shown} of ${page.total})`, onclick: async () => {
          try {
            const next = await listing(s.id, folder, shown);
            appendRows(list, s, next.folders || []);
            renderMore();
          } catch (err) { ctx.showError(err); }
        } }));
      }
    };
    renderMore();
    const heading = el('h2', { class: 'folder-rows-title', text: page.total ? `${plural(page.total, 'folder')}` : 'No folders below this one' });
    body.replaceChildren(el('div', { class: 'folder-top' }, el('div', {}, info, actions), label), extras, heading, list, more);
    if (!total && !page.total && !page.direct_clips) body.append(el('p', { class: 'empty', text: 'Nothing is catalogued here for this choice of media.' }));
    emit('folder-page', { source: s, folder, path: abs, summary, extras, actions });
  }

  function appendRows(list, s, folders) {
    const summaries = ctx.state()?.folders || [];
    for (const f of folders) {
      const abs = join(s.mount, f.path);
      const summary = summaries.find((x) => same(fullPath(x), abs));
      const labelled = summary && summary.name && summary.name !== f.name ? summary.name : '';
      const open = () => go({ source: s.id, folder: f.path, entry: f });
      const pic = el('div', { class: 'folder-thumb', 'aria-hidden': 'true' }, f.thumbnail ? thumb(f.thumbnail) : null);
      const row = el('li', { class: 'folder-row', dataset: { path: f.path } },
        pic,
        el('div', { class: 'folder-row-body' },
          el('div', { class: 'folder-row-head' },
            el('button', { type: 'button', class: 'link open', text: labelled || f.name, onclick: open }),
            labelled ? el('span', { class: 'muted small', text: f.name }) : null,
            f.pending ? el('span', { class: 'status', text: 'Scanning' }) : null),
          el('p', { class: 'small', text: counts(f) }),
          f.context ? el('p', { class: 'muted small', text: f.context }) : null,
          f.description ? el('p', { class: 'muted small clamp', text: f.description }) : null),
        el('div', { class: 'folder-row-progress' }, progress(f)));
      row.addEventListener('click', (ev) => { if (!ev.target.closest('button')) open(); });
      list.append(row);
    }
  }

  function showClips(s, folder, direct, name) {
    const filters = { source: s.id, source_folder: folder, category: 'all' };
    if (direct) filters.source_direct = 'yes';
    saveView({ mode: 'clips', source: s.id, folder, scope: 'folder' });
    emit('scope', { kind: 'folder', source: s.id, folder, direct, name: direct ? `${name} (this folder only)` : name, filters });
    ctx.showView('library', 'none');
  }

  async function rename(s) {
    const input = el('input', { type: 'text', value: s.name, maxlength: '80', 'aria-label': `New name for ${s.name}` });
    const form = el('form', { class: 'inline-form rename-source' }, input,
      el('button', { type: 'submit', text: 'Save name' }),
      el('button', { type: 'button', class: 'secondary', text: 'Cancel', onclick: () => render() }));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      try {
        await api.post('/api/source-name', { id: s.id, name: input.value });
        ctx.notify(`Renamed to “${input.value.trim()}”.`);
        await ctx.refreshState().catch(() => {});
        await reload();
      } catch (err) { ctx.showError(err); input.focus(); }
    });
    input.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') { ev.stopPropagation(); render(); } });
    title.replaceChildren(form);
    input.focus();
    input.select();
  }

  // -------------------------------------------------------------------------------------
  // The sidebar tree: each source, its folders on demand.

  function renderTree() {
    const ul = $('source-tree');
    $('source-tree-empty').hidden = sources.length > 0;
    ul.replaceChildren(...sources.map((s) => node(s, '', s.name, s.clips, offline(s))));
    for (const k of [...expanded]) {
      const li = ul.querySelector(`li[data-key="${CSS.escape(k)}"]`);
      if (li) fill(li); else expanded.delete(k);
    }
    markTree();
  }

  function node(s, path, name, count, gone) {
    const k = key(s.id, path);
    const li = el('li', { class: 'tree-node', dataset: { key: k, source: s.id, path } });
    const twisty = el('button', { type: 'button', class: 'twisty', 'aria-expanded': expanded.has(k) ? 'true' : 'false',
      'aria-label': `Folders in ${name}`, text: expanded.has(k) ? '▾' : '▸' });
    twisty.addEventListener('click', () => {
      if (expanded.has(k)) { expanded.delete(k); twisty.setAttribute('aria-expanded', 'false'); twisty.textContent = '▸'; li.querySelector('ul')?.remove(); }
      else { expanded.add(k); twisty.setAttribute('aria-expanded', 'true'); twisty.textContent = '▾'; fill(li); }
    });
    const goBtn = el('button', { type: 'button', class: 'go', title: path ? `${s.name} › ${path}` : s.name,
      onclick: () => go({ source: s.id, folder: path, entry: path ? entries.get(k) : null }) },
    el('span', { class: 'name', text: name }),
    gone ? el('span', { class: 'status offline', text: 'Off' }) : null,
    el('span', { class: 'count', text: String(Number(count) || 0) }));
    li.append(el('div', { class: 'tree-row' }, twisty, goBtn));
    return li;
  }

  async function fill(li) {
    const s = sourceOf(li.dataset.source);
    if (!s) return;
    let r;
    try { r = await listing(s.id, li.dataset.path); } catch { return; }
    li.querySelector('ul')?.remove();
    if (!expanded.has(li.dataset.key)) return;
    const ul = el('ul', { class: 'side-list tree-children' });
    if (!r.folders?.length) ul.append(el('li', { class: 'muted small tree-none', text: 'No folders below' }));
    for (const f of r.folders || []) ul.append(node(s, f.path, f.name, f.clips, false));
    if (r.total > (r.folders || []).length) {
      ul.append(el('li', {}, el('button', { type: 'button', class: 'link small', text: `All ${r.total} folders…`,
        onclick: () => go({ source: s.id, folder: li.dataset.path }) })));
    }
    li.append(ul);
    for (const child of ul.querySelectorAll(':scope > li[data-key]')) if (expanded.has(child.dataset.key)) fill(child);
    markTree();
  }

  function markTree() {
    const current = ctx.currentView() === 'sources' && place.mode !== 'home' ? key(place.source, place.folder) : '';
    for (const li of document.querySelectorAll('#source-tree li[data-key]')) {
      const on = li.dataset.key === current;
      li.classList.toggle('current', on);
      const b = li.querySelector(':scope > .tree-row .go');
      if (on) b.setAttribute('aria-current', 'true'); else b.removeAttribute('aria-current');
    }
  }

  // -------------------------------------------------------------------------------------
  // Wiring

  on('view', ({ name }) => {
    markTree();
    if (name === 'sources') {
      if (Date.now() - loadedAt > 3000) reload(); else render();
    }
  });
  on('state', () => { if (!loaded) reload(); });
  // Scans move the counts (the revision says so) and storage checks the drive status: on
  // the view both are followed; elsewhere only changed counts, and not more than every 15 s.
  let dirty = false;
  on('revision', () => { dirty = true; });
  on('activity', () => {
    const age = Date.now() - loadedAt;
    const onView = ctx.currentView() === 'sources';
    if ((onView && (dirty ? age > 3000 : age > 10000)) || (!onView && dirty && age > 15000)) { dirty = false; reload(true); }
  });
  on('changed', () => reload(true));
  on('open-source', (id) => go({ source: id }));
  on('folder-labelled', () => render());
  // A folder's clips in the grid lead back to the folder.
  const back = el('button', { type: 'button', class: 'secondary small-button', id: 'library-back', hidden: true });
  $('library-title').before(back);
  let shown = null;
  back.addEventListener('click', () => shown && go({ source: shown.source, folder: shown.folder }));
  on('scope', (scope) => {
    shown = scope.kind === 'folder' ? scope : null;
    back.hidden = !shown;
    if (shown) back.textContent = `← ${shown.folder ? shown.folder.split('/').pop() : sourceOf(shown.source)?.name || 'Drive'}`;
  });
  on('sources-reload', () => reload());
  ctx.sources = () => sources;
}

// A folder below a source's mount as an absolute path.
export function join(mount, path) {
  if (!path) return mount;
  return mount.endsWith('/') || mount.endsWith('\\') ? mount + path : `${mount}/${path}`;
}

function same(a, b) {
  const trim = (p) => String(p || '').replace(/[/\\]+$/, '');
  return trim(a) === trim(b);
}
