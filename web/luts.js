// Preview LUTs: the library in Settings (the LUTs, adding a .cube file, camera-maker presets
// downloaded on request and checked against their published digests), the LUT of the open
// clip with a before/after comparison, and folder LUT rules, which the clip detail offers
// for the clip's folders and `renderFolderLuts` draws into any container (folder pages).
let ctx = null;

const CUBE_TOO_LARGE = 'Choose a .cube LUT smaller than 4 MB (up to 33 × 33 × 33)';
const FOLLOW_RULES = '__rules__';

function lutList() { return ctx.state()?.luts || []; }
function lutName(id) { return lutList().find((l) => l.id === id)?.name || (id ? 'a LUT that is no longer listed' : 'No LUT'); }
function plural(n, one, many) { return `${n} ${n === 1 ? one : many}`; }

function lutSelect(value, extra = []) {
  const { el } = ctx;
  const select = el('select', {}, ...extra.map(([v, t]) => el('option', { value: v, text: t })),
    ...lutList().map((l) => el('option', { value: l.id, text: l.name })));
  select.value = value;
  return select;
}

// Before and after pictures of a LUT on a clip's saved middle still.
async function compare(box, clipId, lut) {
  const { el, api } = ctx;
  box.hidden = false;
  box.replaceChildren(el('p', { class: 'muted small', text: 'Rendering the comparison…' }));
  try {
    const r = await api.post('/api/folder-lut/sample', { clip: clipId, lut });
    box.replaceChildren(
      el('figure', {}, el('img', { src: r.before, alt: 'The still without the LUT' }), el('figcaption', { text: 'Before' })),
      el('figure', {}, el('img', { src: r.after, alt: `The still through ${lutName(lut)}` }), el('figcaption', { text: `After: ${lutName(lut)}` })));
    box.scrollIntoView({ block: 'nearest' });
  } catch (err) {
    box.replaceChildren(el('p', { class: 'form-error', role: 'alert', text: err.message }));
  }
}

function countsText(v) {
  if (!v.count) return 'No video clips directly in this folder; a rule with its subfolders reaches those below it.';
  const parts = [`${plural(v.affected, 'follows', 'follow')} this folder's rule`];
  if (v.overrides) parts.push(`${v.overrides} ${v.overrides === 1 ? 'has' : 'have'} a LUT chosen for the clip`);
  if (v.nested) parts.push(`${v.nested} ${v.nested === 1 ? 'follows' : 'follow'} a rule on a folder inside it`);
  return `${plural(v.count, 'video clip', 'video clips')} here: ${parts.join(', ')}.`;
}

// The folder LUT rule of one folder of a drive or share (`folder` relative to it, '' for all
// of it): what it is, what it reaches, and setting, changing or removing it.
export async function renderFolderLuts(container, { source, folder = '' }) {
  const { el, api } = ctx;
  container.classList.add('folder-lut');
  container.replaceChildren(el('p', { class: 'muted small', text: 'Reading the folder LUT…' }));
  let view;
  try {
    view = await api.get('/api/folder-lut', { source, folder });
  } catch (err) {
    container.replaceChildren(el('p', { class: 'form-error', role: 'alert', text: err.message }));
    return;
  }
  const rule = view.rule;
  const choice = lutSelect(rule?.lut || lutList()[0]?.id || '');
  choice.setAttribute('aria-label', `LUT for ${view.name}`);
  const deep = el('input', { type: 'checkbox' });
  deep.checked = rule ? !!rule.recursive : true;
  const error = el('p', { class: 'form-error', role: 'alert', hidden: true });
  const samples = el('div', { class: 'lut-compare', hidden: true });
  async function set(lut) {
    error.hidden = true;
    try {
      const r = await api.post('/api/folder-lut', { source: view.source, folder: view.folder, lut, recursive: deep.checked });
      ctx.notify(r.history_id === null ? 'The folder already had that LUT rule.'
        : lut ? `${lutName(lut)} now grades the previews in ${r.name}. You can undo this from History.`
          : `The LUT rule of ${r.name} is removed. You can undo this from History.`);
      ctx.emit('changed');
      ctx.refreshState().catch(() => {});
      renderFolderLuts(container, { source: view.source, folder: view.folder });
    } catch (err) { error.textContent = err.message; error.hidden = false; }
  }
  container.replaceChildren(
    el('p', {}, el('strong', { text: view.name }), ' — ',
      rule ? `${lutName(rule.lut)}, ${rule.recursive ? 'with its subfolders' : 'this folder only'}` : 'no LUT rule'),
    el('p', { class: 'muted small', text: countsText(view) }),
    lutList().length
      ? el('div', { class: 'lut-row' }, choice,
        el('label', { class: 'radio' }, deep, ' Include subfolders'),
        el('button', { type: 'button', text: rule ? 'Change rule' : 'Apply to folder', onclick: () => set(choice.value) }),
        rule && el('button', { type: 'button', class: 'secondary', text: 'Remove rule', onclick: () => set('') }),
        view.sample && el('button', { type: 'button', class: 'secondary', text: 'Compare', onclick: () => compare(samples, view.sample, choice.value) }))
      : el('p', { class: 'muted small', text: 'Add a LUT in Settings first.' }),
    error, samples);
}

// The clip's folders, deepest first, as (folder relative to its drive, label).
function folderLevels(clip) {
  const s = clip.storage;
  if (!s || typeof s !== 'object' || !s.source_id) return [];
  const parts = String(s.relative_path || '').split('/').slice(0, -1);
  const levels = [];
  for (let i = parts.length; i > 0; i--) levels.push([parts.slice(0, i).join('/'), parts.slice(0, i).join(' / ')]);
  levels.push(['', `All of ${s.name || 'the drive'}`]);
  return levels;
}

function initDetail() {
  const { el, api, on, $ } = ctx;
  let clip = null;
  const summary = el('p', { id: 'lut-summary' });
  const choice = el('select', { id: 'lut-choice' });
  const error = el('p', { class: 'form-error', role: 'alert', hidden: true });
  const samples = el('div', { class: 'lut-compare', hidden: true });
  const level = el('select', { 'aria-label': 'Folder for a LUT rule' });
  const rule = el('div');
  const rules = el('details', { class: 'lut-rules' }, el('summary', { text: 'Folder LUT rule' }),
    el('label', { class: 'field' }, 'Folder', level), rule);
  const box = el('section', { id: 'detail-lut', class: 'camera-box', 'aria-labelledby': 'detail-lut-title' },
    el('h2', { id: 'detail-lut-title', text: 'Preview LUT' }), summary,
    el('div', { class: 'lut-row' }, el('label', { class: 'sr-only', for: 'lut-choice', text: 'Preview LUT of this clip' }), choice,
      el('button', { type: 'button', id: 'lut-compare', class: 'secondary', text: 'Compare before/after',
        onclick: () => compare(samples, clip.id, clip.preview_lut) })),
    error, samples, rules);
  $('detail-camera').after(box);

  function describe(c) {
    if (c.preview_lut_source === 'folder') return `${lutName(c.preview_lut)}, from the folder rule on ${c.preview_lut_folder || `all of ${c.storage?.name || 'its drive'}`}`;
    if (c.preview_lut_source === 'clip') return c.preview_lut ? `${lutName(c.preview_lut)}, chosen for this clip` : 'None: this clip keeps its original colours';
    return 'None';
  }

  function render(next) {
    const changed = !clip || clip.id !== next.id;
    clip = next;
    box.hidden = clip.media_type === 'photo';
    if (box.hidden) return;
    summary.replaceChildren(el('strong', { text: describe(clip) }));
    const own = clip.preview_lut_manual ? (clip.preview_lut_override ?? clip.preview_lut ?? '') : FOLLOW_RULES;
    choice.replaceChildren(el('option', { value: FOLLOW_RULES, text: 'Follow folder rules' }),
      el('option', { value: '', text: 'No LUT (original colours)' }),
      ...lutList().map((l) => el('option', { value: l.id, text: l.name })));
    choice.value = own;
    // The comparison shows the LUT that grades this clip's preview, on its saved still.
    const compareButton = $('lut-compare');
    compareButton.disabled = !clip.preview_lut || !(Array.isArray(clip.frame_times) && clip.frame_times.length);
    compareButton.title = !clip.preview_lut ? 'Choose a LUT to compare' : compareButton.disabled ? 'A sampled still is not available yet' : '';
    if (changed) { error.hidden = true; samples.hidden = true; rules.open = false; }
    const levels = folderLevels(clip);
    rules.hidden = !levels.length;
    const keep = level.value;
    level.replaceChildren(...levels.map(([v, t]) => el('option', { value: v, text: t })));
    if (!changed && levels.some(([v]) => v === keep)) level.value = keep;
    // Drawn again for the same clip (it changed elsewhere): a LUT or subfolder choice made in
    // the open rule and not applied yet stays.
    if (rules.open && (changed || !rule.querySelector('[data-chosen]'))) renderFolderLuts(rule, { source: clip.storage.source_id, folder: level.value });
  }
  rule.addEventListener('change', (ev) => { ev.target.dataset.chosen = '1'; });

  choice.addEventListener('change', async () => {
    error.hidden = true;
    const lut = choice.value === FOLLOW_RULES ? null : choice.value;
    try {
      await api.post(`/api/clips/${clip.id}/lut`, { lut });
      ctx.notify(lut === null ? 'This clip follows the folder LUT rules again.' : 'Preview LUT changed. You can undo this from History.');
      ctx.emit('preview-reset');
      ctx.emit('clip-updated', await api.get(`/api/clips/${clip.id}`));
      ctx.emit('changed');
    } catch (err) {
      error.textContent = err.message;
      error.hidden = false;
      render(clip);
    }
  });
  rules.addEventListener('toggle', () => { if (rules.open) renderFolderLuts(rule, { source: clip.storage.source_id, folder: level.value }); });
  level.addEventListener('change', () => renderFolderLuts(rule, { source: clip.storage.source_id, folder: level.value }));
  // A rule changed here changes what this clip's preview is graded with.
  on('changed', async () => {
    if (!clip || $('detail').hidden) return;
    try {
      const fresh = await api.get(`/api/clips/${clip.id}`);
      if (fresh.preview_lut !== clip.preview_lut) { ctx.emit('preview-reset'); ctx.emit('clip-updated', fresh); }
    } catch { /* the detail shows what it had */ }
  });
  on('detail', render);
}

function initLibraryPanel() {
  const { el, api, on, $ } = ctx;
  const list = el('ul', { class: 'settings-list', id: 'lut-list' });
  const file = el('input', { type: 'file', accept: '.cube', id: 'lut-file' });
  const name = el('input', { type: 'text', maxlength: '80', id: 'lut-name', placeholder: 'Name shown in the lists' });
  const error = el('p', { class: 'form-error', role: 'alert', hidden: true });
  const presets = el('ul', { class: 'settings-list', id: 'lut-presets' });
  const form = el('form', { class: 'edit-form', id: 'lut-upload' },
    el('label', { class: 'field' }, 'A .cube file (3D LUT, up to 33 × 33 × 33)', file),
    el('label', { class: 'field' }, 'Name', name), error,
    el('div', { class: 'actions' }, el('button', { type: 'submit', text: 'Add LUT' })));
  const panel = el('section', { class: 'panel', id: 'settings-luts', 'aria-labelledby': 'settings-luts-title' },
    el('h2', { id: 'settings-luts-title', text: 'Preview LUTs' }),
    el('p', { class: 'hint', text: 'A LUT grades the playback previews of log or flat footage. Choose one per clip in its detail, or per folder.' }),
    list, el('h2', { text: 'Add a LUT' }), form, el('h2', { text: 'Camera-maker LUTs' }), presets);
  $('view-settings').querySelector('.settings-grid').append(panel);

  file.addEventListener('change', () => {
    if (file.files[0] && !name.value.trim()) name.value = file.files[0].name.replace(/\.cube$/i, '').slice(0, 80);
  });
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    error.hidden = true;
    const chosen = file.files[0];
    const fail = (text) => { error.textContent = text; error.hidden = false; };
    if (!chosen) { fail('Choose a .cube file first.'); return; }
    if (chosen.size > 4000000) { fail(CUBE_TOO_LARGE); return; }
    try {
      const r = await api.post('/api/luts', { name: name.value.trim() || chosen.name, cube: await chosen.text() });
      ctx.notify(`${r.name} is ready to use.`);
      form.reset();
      await ctx.refreshState();
    } catch (err) { fail(err.message); }
  });

  // Per camera-maker LUT: its download under way or its failure ({ busy, failed, text }),
  // and how its row now on screen shows that.
  const fetching = new Map();
  const shown = new Map();
  function render(s) {
    const luts = s.luts || [];
    list.replaceChildren(...luts.map((l) => el('li', {}, el('span', { class: 'name', text: l.name }))));
    if (!luts.length) list.append(el('li', { class: 'muted', text: 'No LUTs yet.' }));
    const downloads = s.lut_downloads || [];
    if (!downloads.length) {
      presets.replaceChildren(el('li', { class: 'muted small', text: 'No camera-maker LUT downloads are listed in this version. Download the maker\'s .cube file yourself and add it above.' }));
      return;
    }
    presets.replaceChildren(...downloads.map((p) => {
      const status = el('span', { class: 'muted small', text: `${ctx.formatBytes(p.bytes)} · checked against its published SHA-256 before it is kept` });
      const button = el('button', { type: 'button', class: 'small-button', text: 'Download' });
      // A state update during a download draws the rows again: the new row shows it too.
      const show = () => {
        const now = fetching.get(p.id);
        if (!now) return;
        button.disabled = now.busy;
        status.textContent = now.text;
        if (now.failed) status.className = 'form-error';
      };
      shown.set(p.id, show);
      button.addEventListener('click', async () => {
        const step = (now) => { fetching.set(p.id, now); shown.get(p.id)(); };
        step({ busy: true, text: 'Downloading and checking…' });
        try {
          const r = await api.post('/api/luts/dji', { preset: p.id });
          ctx.notify(`${r.name} downloaded and verified.`);
          fetching.delete(p.id);
          await ctx.refreshState();
        } catch (err) {
          step({ busy: false, failed: true, text: err.message });
        }
      });
      show();
      return el('li', {}, el('span', { class: 'name', text: p.name }), status, button);
    }));
  }
  on('state', render);
}

export function initLuts(shared) {
  ctx = shared;
  initDetail();
  initLibraryPanel();
}
