// Shoots: confirmed records of one production (client, place, date, footage type, optional
// map position) linked to catalogued folders, with a preview LUT per camera. The Shoots view
// lists and edits them; `renderFolderContext` draws a folder's context, shoot and LUT rule
// into any container (folder pages).
import { renderFolderLuts } from './luts.js';

let ctx = null;

const FACTS = [['client', 'Client'], ['place', 'Place'], ['shoot_date', 'Date'], ['footage_type', 'Footage type']];
const ALL_CAMERAS = '';

function shoots() { return ctx.state()?.shoots || []; }
function folderKey(f) { return `${f.root}\u0000${f.location}`; }
function plural(n, one, many) { return `${n} ${n === 1 ? one : many}`; }
function summaries() { return ctx.state()?.folders || []; }

// Cameras seen in a shoot's folders, from the folder summaries.
function camerasOf(shoot) {
  const keys = new Set((shoot.folders || []).map(folderKey));
  const names = new Set();
  for (const s of summaries()) {
    if (!keys.has(folderKey(s))) continue;
    for (const name of Object.keys(s.technical?.camera || {})) names.add(name === '__unknown__' ? 'Unknown' : name);
  }
  return [...names].sort();
}

function mapLink(shoot) {
  const { el } = ctx;
  if (!Number.isFinite(shoot.latitude) || !Number.isFinite(shoot.longitude)) return null;
  const lat = shoot.latitude, lon = shoot.longitude;
  // Only a link: nothing is fetched unless the user follows it, so the view works offline.
  return el('span', { class: 'muted small' }, `${lat.toFixed(5)}, ${lon.toFixed(5)} · `,
    el('a', { href: `https://www.openstreetmap.org/?mlat=${lat}&mlon=${lon}#map=15/${lat}/${lon}`, target: '_blank', rel: 'noopener noreferrer', text: 'Open in OpenStreetMap' }));
}

function initView() {
  const { el, api, on, $ } = ctx;
  const view = $('view-shoots');
  const list = el('div', { class: 'shoot-list', id: 'shoot-list' });
  const editor = el('form', { class: 'panel shoot-editor', id: 'shoot-editor', hidden: true, novalidate: true });
  view.append(el('div', { class: 'view-head' }, el('h1', { id: 'shoots-title', text: 'Shoots' }), el('div', { class: 'spacer' }),
    el('button', { type: 'button', id: 'shoot-new', text: 'New shoot', onclick: () => edit(null) })), editor, list);

  let linked = [];
  async function loadFolders() {
    try { linked = await api.get('/api/linked-folders'); } catch (err) { linked = []; ctx.showError(err); }
  }

  async function edit(shoot, preset = []) {
    await loadFolders();
    const owner = new Map();
    for (const s of shoots()) for (const f of s.folders || []) owner.set(folderKey(f), s);
    const mine = new Set([...(shoot?.folders || []), ...preset].map(folderKey));
    const input = (name, attrs = {}) => {
      const node = el('input', { name, ...attrs });
      node.value = shoot?.[name] ?? '';
      return node;
    };
    const folderBoxes = linked.map((f) => {
      const other = owner.get(folderKey(f));
      const box = el('input', { type: 'checkbox', dataset: { root: f.root, location: f.location } });
      box.checked = mine.has(folderKey(f));
      box.disabled = !!other && other.id !== shoot?.id;
      return el('label', { class: 'radio' + (box.disabled ? ' muted' : '') }, box,
        ` ${f.location} `, el('span', { class: 'muted small', text: `${f.source_name || f.root} · ${plural(f.count, 'clip', 'clips')}${box.disabled ? ` · in ${other.name}` : ''}` }));
    });
    const error = el('p', { class: 'form-error', role: 'alert', hidden: true });
    editor.replaceChildren(
      el('h2', { text: shoot ? `Edit ${shoot.name}` : 'New shoot' }),
      el('div', { class: 'shoot-fields' },
        el('label', { class: 'field' }, 'Name', input('name', { maxlength: '80', required: true })),
        ...FACTS.map(([key, label]) => el('label', { class: 'field' }, label,
          input(key, { maxlength: '160', list: key === 'footage_type' ? 'shoot-types' : null, placeholder: key === 'shoot_date' ? 'e.g. 2024-05-14' : null }))),
        el('label', { class: 'field' }, 'Latitude', input('latitude', { type: 'number', step: 'any', min: '-90', max: '90', placeholder: 'e.g. 55.9533' })),
        el('label', { class: 'field' }, 'Longitude', input('longitude', { type: 'number', step: 'any', min: '-180', max: '180', placeholder: 'e.g. -3.1883' }))),
      el('datalist', { id: 'shoot-types' }, ...['Documentary', 'Corporate', 'Commercial', 'Wedding', 'Event', 'Stock', 'Aerial'].map((t) => el('option', { value: t }))),
      el('fieldset', { class: 'field shoot-folders' }, el('legend', { text: 'Folders of this shoot' }),
        ...(folderBoxes.length ? folderBoxes : [el('p', { class: 'muted small', text: 'Scan a folder first; its folders appear here.' })])),
      error,
      el('div', { class: 'actions' }, el('button', { type: 'submit', text: shoot ? 'Save shoot' : 'Create shoot' }),
        el('button', { type: 'button', class: 'secondary', text: 'Cancel', onclick: () => { editor.hidden = true; } })));
    editor.onsubmit = async (ev) => {
      ev.preventDefault();
      error.hidden = true;
      const value = Object.fromEntries(['name', ...FACTS.map(([k]) => k)].map((k) => [k, editor.elements[k].value]));
      for (const k of ['latitude', 'longitude']) {
        const v = editor.elements[k].value.trim();
        value[k] = v === '' ? null : Number(v);
      }
      value.folders = [...editor.querySelectorAll('.shoot-folders input:checked')].map((b) => ({ root: b.dataset.root, location: b.dataset.location }));
      if (shoot) value.id = shoot.id;
      try {
        await api.post('/api/shoots', value);
        ctx.notify(`${value.name.trim()} saved. You can undo this from History.`);
        editor.hidden = true;
        await ctx.refreshState();
      } catch (err) { error.textContent = err.message; error.hidden = false; }
    };
    editor.hidden = false;
    editor.elements.name.focus();
  }

  // A card's camera and LUT as the user left them: a state update rebuilds the cards, and a
  // choice not yet applied must survive it.
  function card(shoot, chosen) {
    const facts = FACTS.map(([k]) => shoot[k]).filter((v) => v);
    const camera = el('select', { 'aria-label': `Camera of ${shoot.name}` }, el('option', { value: ALL_CAMERAS, text: 'All cameras' }),
      ...camerasOf(shoot).map((c) => el('option', { value: c, text: c })));
    const lut = el('select', { 'aria-label': `LUT for ${shoot.name}` }, el('option', { value: '', text: 'No LUT (original colours)' }),
      ...(ctx.state()?.luts || []).map((l) => el('option', { value: l.id, text: l.name })));
    const presets = Object.entries(shoot.presets || {});
    // The LUT last applied for the chosen camera is where the choice starts.
    const showPreset = () => { lut.value = shoot.presets?.[camera.value || '*'] ?? ''; };
    showPreset();
    camera.addEventListener('change', showPreset);
    if (chosen) {
      camera.value = chosen.camera;
      if (camera.value === chosen.camera) lut.value = chosen.lut;
      if (lut.value !== chosen.lut) showPreset();
      else lut.dataset.chosen = '1';
    }
    lut.addEventListener('change', () => { lut.dataset.chosen = '1'; });
    const lutName = (id) => (ctx.state()?.luts || []).find((l) => l.id === id)?.name || (id ? 'a removed LUT' : 'no LUT');
    async function apply() {
      try {
        const r = await api.post('/api/shoots/lut', { id: shoot.id, camera: camera.value, lut: lut.value });
        ctx.notify(`${lutName(lut.value)} set for ${plural(r.count, 'clip', 'clips')} of ${shoot.name}. You can undo this from History.`);
        ctx.emit('changed');
        await ctx.refreshState();
      } catch (err) { ctx.showError(err); }
    }
    async function remove() {
      if (!await ctx.confirmAction(`Delete ${shoot.name}?`, 'The shoot record and its folder links go; the clips stay. You can undo this from History.', 'Delete shoot', { danger: true })) return;
      try {
        await api.post('/api/shoots/delete', { id: shoot.id });
        ctx.notify(`${shoot.name} deleted.`);
        await ctx.refreshState();
      } catch (err) { ctx.showError(err); }
    }
    return el('article', { class: 'panel shoot-card', dataset: { id: shoot.id } },
      el('div', { class: 'shoot-head' }, el('h2', { text: shoot.name }), el('span', { class: 'muted', text: plural(shoot.count, 'clip', 'clips') })),
      facts.length ? el('p', { text: facts.join(' · ') }) : el('p', { class: 'muted small', text: 'No client, place or date yet.' }),
      mapLink(shoot),
      el('p', { class: 'muted small', text: `Folders: ${(shoot.folders || []).map((f) => f.location).join(', ')}` }),
      presets.length ? el('p', { class: 'small', text: `Colour presets: ${presets.map(([c, id]) => `${c === '*' ? 'all cameras' : c}: ${lutName(id)}`).join('; ')}` }) : null,
      el('div', { class: 'lut-row' }, camera, lut, el('button', { type: 'button', class: 'small-button', text: 'Apply LUT', onclick: apply })),
      el('div', { class: 'actions' },
        el('button', { type: 'button', class: 'secondary small-button', text: 'Show clips', onclick: () => ctx.emit('show-filter', { key: 'shoot', value: shoot.id }) }),
        el('button', { type: 'button', class: 'secondary small-button', text: 'Edit', onclick: () => edit(shoot) }),
        el('button', { type: 'button', class: 'danger small-button', text: 'Delete', onclick: remove })));
  }

  function render() {
    const all = shoots();
    const chosen = new Map();
    for (const shown of list.querySelectorAll('.shoot-card')) {
      const [camera, lut] = shown.querySelectorAll('.lut-row select');
      if (lut?.dataset.chosen) chosen.set(shown.dataset.id, { camera: camera.value, lut: lut.value });
    }
    list.replaceChildren(...(all.length ? all.map((shoot) => card(shoot, chosen.get(String(shoot.id))))
      : [el('p', { class: 'empty', text: 'No shoots yet. A shoot groups the folders of one production with its client, place and date.' })]));
  }
  on('state', () => { if (!view.hidden) render(); });
  on('view', ({ name }) => { if (name === 'shoots') render(); });
  on('new-shoot', ({ folder }) => { ctx.showView('shoots'); edit(null, [folder]); });
  return { edit };
}

// A catalogued folder's context (its meaningful name, client and what it holds), its shoot,
// and, given its drive (`source`) and place on it (`folder`), its LUT rule.
// `named` false leaves out the name and description, for pages that show them already.
export function renderFolderContext(container, { root, location, source, folder, named = true }) {
  const { el, api } = ctx;
  const parts = [];
  const summary = summaries().find((s) => s.root === root && s.location === location);
  if (summary) {
    if (named) {
      parts.push(el('p', {}, el('strong', { text: summary.name }), summary.client ? ` · ${summary.client}` : ''),
        el('p', { class: 'muted small', text: summary.description }));
    }
    const owner = shoots().find((s) => s.id === summary.shoot_id);
    if (owner) {
      parts.push(el('p', { class: 'small', text: `Shoot: ${owner.name}` }));
    } else {
      const pick = el('select', { 'aria-label': 'Shoot for this folder' }, el('option', { value: '', text: 'New shoot…' }),
        ...shoots().map((s) => el('option', { value: s.id, text: s.name })));
      parts.push(el('div', { class: 'lut-row' }, pick, el('button', { type: 'button', class: 'small-button', text: 'Add to shoot', onclick: async () => {
        const target = shoots().find((s) => s.id === pick.value);
        if (!target) { ctx.emit('new-shoot', { folder: { root, location } }); return; }
        try {
          const { id, name, client, place, shoot_date, footage_type, latitude, longitude } = target;
          await api.post('/api/shoots', { id, name, client, place, shoot_date, footage_type, latitude, longitude,
            folders: [...target.folders.map((f) => ({ root: f.root, location: f.location })), { root, location }] });
          ctx.notify(`Added to ${target.name}.`);
          await ctx.refreshState();
          renderFolderContext(container, { root, location, source, folder, named });
        } catch (err) { ctx.showError(err); }
      } })));
    }
  }
  const rule = el('div');
  container.replaceChildren(...parts, rule);
  if (source) renderFolderLuts(rule, { source, folder });
}

export function initShoots(shared) {
  ctx = shared;
  initView();
  // A drive or folder page shows its shoot and LUT rule below its own label.
  ctx.on('folder-page', ({ source, folder, summary, extras }) => {
    const box = ctx.el('div', { class: 'folder-context' });
    extras.append(ctx.el('h2', { class: 'folder-rows-title', text: summary ? 'Shoot and preview LUT' : 'Preview LUT' }), box);
    renderFolderContext(box, { root: summary?.root, location: summary?.location, source: source.id, folder: folder || '', named: false });
  });
}
