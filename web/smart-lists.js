// Smart lists: the editor of a list's rules with a live count of the clips they select, and
// the tools of the list on show in the grid (edit its rules, export it). Saving is journalled
// on the server, so History can undo it.
import { FILTER_FIELDS, filterLabel } from './library.js';

const CONTEXT_FIELDS = [{ key: 'client', label: 'Client' }, { key: 'place', label: 'Place' }, { key: 'footage_type', label: 'Footage type' }];
const STATUSES = [['', 'Any'], ['ready', 'Ready'], ['pending', 'Waiting'], ['sampled', 'Sampled'], ['error', 'Failed']];
const KINDS = [['', 'Any'], ['aerial', 'Aerial'], ['ground', 'Ground'], ['uncertain', 'Uncertain']];
const RANGES = [['duration_min', 'Shortest (s)', 'number'], ['duration_max', 'Longest (s)', 'number'],
  ['date_from', 'Recorded from', 'date'], ['date_to', 'Recorded to', 'date']];

export function parseRules(text) {
  if (text && typeof text === 'object') return text;
  try { const r = JSON.parse(text || '{}'); return r && typeof r === 'object' ? r : {}; } catch { return {}; }
}

export function initSmartLists(ctx) {
  const { el, api, on } = ctx;
  let editing = null;       // the list being edited, or null for a new one
  let countTimer = null;
  let countGen = 0;

  const dialog = el('dialog', { id: 'smart-dialog', class: 'smart-dialog', 'aria-labelledby': 'smart-title' });
  const form = el('form', { method: 'dialog', novalidate: true });
  const heading = el('h2', { id: 'smart-title' });
  const name = el('input', { type: 'text', id: 'smart-name', maxlength: '80', required: true });
  const query = el('input', { type: 'search', id: 'smart-query', maxlength: '500', placeholder: 'For example harbour boats' });
  const folder = el('select', { id: 'smart-folder' });
  const status = select('smart-status', STATUSES);
  const kind = select('smart-kind', KINDS);
  const favourite = el('input', { type: 'checkbox', id: 'smart-favourite' });
  const filterBox = el('div', { class: 'smart-filters' });
  const count = el('p', { id: 'smart-count', class: 'smart-count', role: 'status', 'aria-live': 'polite' });
  const sample = el('ul', { id: 'smart-sample', class: 'smart-sample' });
  const error = el('p', { id: 'smart-error', class: 'form-error', role: 'alert', hidden: true });
  const save = el('button', { type: 'submit', id: 'smart-save', value: 'save' });
  const field = (label, input) => el('label', { class: 'field' }, label, input);
  form.append(heading,
    field('Name', name),
    el('div', { class: 'smart-grid' },
      field('Words to find', query),
      field('Catalogue folder', folder),
      field('Status', status),
      field('Shot type', kind)),
    el('label', { class: 'radio' }, favourite, 'Stock selects only'),
    el('details', { class: 'smart-more' }, el('summary', { text: 'Footage filters' }), filterBox),
    el('div', { class: 'smart-preview' }, count, sample),
    error,
    el('div', { class: 'actions' },
      el('button', { type: 'button', class: 'secondary', text: 'Cancel', onclick: () => dialog.close() }),
      save));
  dialog.append(form);
  document.body.append(dialog);

  function select(id, options) {
    return el('select', { id }, ...options.map(([v, t]) => el('option', { value: v, text: t })));
  }

  async function buildFilters(filters) {
    let facets = {};
    try { facets = await api.get('/api/filters'); } catch { /* only the fixed choices */ }
    const parts = [];
    for (const f of [...FILTER_FIELDS, ...CONTEXT_FIELDS]) {
      const values = f.fixed || (facets[f.key] || []).filter((v) => v !== '').map((v) => [v, filterLabel(f.key, v)]);
      const current = filters[f.key] ?? '';
      if (current !== '' && !values.some(([v]) => v === current)) values.push([current, filterLabel(f.key, current)]);
      if (!values.length) continue;
      const s = el('select', { name: f.key }, el('option', { value: '', text: 'Any' }), ...values.map(([v, t]) => el('option', { value: v, text: t })));
      if (f.key === 'category') s.append(el('option', { value: 'all', text: 'Every category' }));
      s.value = current;
      parts.push(el('label', {}, f.label, s));
    }
    for (const [k, label, type] of RANGES) {
      parts.push(el('label', {}, label, el('input', { type, name: k, min: type === 'number' ? '0' : null, step: type === 'number' ? 'any' : null, value: filters[k] ?? '' })));
    }
    filterBox.replaceChildren(...parts);
  }

  function folderOptions(rules) {
    const folders = ctx.state()?.folders || [];
    const options = [el('option', { value: '', text: 'Any folder' })];
    for (const f of folders) {
      options.push(el('option', { value: JSON.stringify([f.root, f.location]), text: f.name === f.location ? `${f.location} — ${f.root}` : `${f.name} (${f.location}) — ${f.root}` }));
    }
    const want = JSON.stringify([rules.root || '', rules.location || '']);
    if ((rules.root || rules.location) && !folders.some((f) => JSON.stringify([f.root, f.location]) === want)) {
      options.push(el('option', { value: want, text: [rules.location, rules.root].filter((t) => t).join(' — ') }));
    }
    folder.replaceChildren(...options);
    folder.value = rules.root || rules.location ? want : '';
  }

  function rules() {
    const [root, location] = folder.value ? JSON.parse(folder.value) : ['', ''];
    const filters = {};
    for (const input of filterBox.querySelectorAll('select, input')) {
      const v = input.value.trim();
      if (v) filters[input.name] = input.type === 'number' ? Number(v) : v;
    }
    return { query: query.value.trim(), root, location, status: status.value, kind: kind.value, favourite: favourite.checked, filters };
  }

  // The rules as the grid's own query: the count is the list's count before it is saved.
  async function recount() {
    const mine = ++countGen;
    const r = rules();
    count.textContent = 'Counting…';
    try {
      const answer = await api.get('/api/clips', { page_size: 5, q: r.query, root: r.root, location: r.location, status: r.status,
        kind: r.kind, favourite: r.favourite, search_mode: 'precise', filters: Object.keys(r.filters).length ? JSON.stringify(r.filters) : '' });
      if (mine !== countGen) return;
      const n = Number(answer.total) || 0;
      count.textContent = n ? `${n} ${n === 1 ? 'clip matches' : 'clips match'} these rules${n > 5 ? ', for example:' : ':'}` : 'No clip matches these rules yet.';
      count.dataset.total = String(n);
      sample.replaceChildren(...(answer.clips || []).map((c) => el('li', {}, el('span', { text: c.title }), el('span', { class: 'muted', text: ` ${c.filename}` }))));
    } catch (err) {
      if (mine !== countGen) return;
      count.textContent = err.message;
      delete count.dataset.total;
      sample.replaceChildren();
    }
  }

  function later() { clearTimeout(countTimer); countGen++; count.textContent = 'Counting…'; countTimer = setTimeout(recount, 300); }
  form.addEventListener('input', later);
  form.addEventListener('change', later);

  async function open(list) {
    editing = list || null;
    const r = list ? parseRules(list.rules) : {};
    heading.textContent = list ? `Edit smart list “${list.name}”` : 'New smart list';
    save.textContent = list ? 'Save rules' : 'Create smart list';
    name.value = list ? list.name : '';
    query.value = r.query || '';
    status.value = r.status || '';
    kind.value = r.kind || '';
    favourite.checked = r.favourite === true;
    folderOptions(r);
    error.hidden = true;
    await buildFilters(r.filters || {});
    filterBox.closest('details').open = Object.keys(r.filters || {}).length > 0;
    dialog.showModal();
    name.focus();
    recount();
  }

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = { name: name.value, rules: rules() };
    if (editing) body.id = editing.id;
    try {
      const r = await api.post('/api/smart-lists', body);
      dialog.close();
      ctx.notify(editing ? `Smart list “${r.name}” saved.` : `Smart list “${r.name}” created.`);
      await ctx.refreshState();
      ctx.emit('scope', { kind: 'list', id: r.id, name: r.name, smart: true });
      ctx.showView('library', 'none');
    } catch (err) {
      error.hidden = false;
      error.textContent = err.message;
    }
  });

  on('smart-list-edit', (list) => open(list));
  ctx.openSmartList = open;
}
