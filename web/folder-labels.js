// A catalogued folder's summary (name, description, client, place, shoot date, footage type,
// each with where it came from, and its technical profile) and the form that labels it.
// Saving is journalled on the server, so History can undo it.

const FACTS = [['client', 'Client'], ['place', 'Place'], ['shoot_date', 'Shoot date'], ['footage_type', 'Footage type']];
const TECHNICAL = [['camera', 'Cameras'], ['resolution', 'Resolution'], ['frame_rate', 'Frame rate'], ['codec', 'Codec']];
const YOURS = 'Your entry';

function parts(path) { return String(path || '').split(/[/\\]+/).filter((p) => p); }

// A catalogue folder is a scan root and the first folder below it; its path on disk is the
// root itself when the files lie directly in the root.
export function fullPath(summary) {
  const root = String(summary.root || '').replace(/[/\\]+$/, '');
  return parts(root).pop() === summary.location ? root : `${root}/${summary.location}`;
}

export function summaryFor(state, path) {
  const want = String(path || '').replace(/[/\\]+$/, '');
  return (state?.folders || []).find((f) => fullPath(f) === want) || null;
}

export function folderPanel(ctx, summary) {
  const { el, api } = ctx;
  const box = el('section', { class: 'panel folder-label', 'aria-label': 'About this folder', dataset: { root: summary.root, location: summary.location } });

  function show() {
    const facts = el('dl', { class: 'facts' });
    for (const [k, label] of FACTS) {
      const value = summary[k] || '';
      const from = summary.provenance?.[k] || '';
      facts.append(el('dt', { text: label }), el('dd', { dataset: { fact: k } },
        value ? el('span', { text: value }) : el('span', { class: 'muted', text: 'Not known' }),
        from && from !== 'Unknown' ? el('span', { class: 'muted small provenance', text: ` · ${from}` }) : null));
    }
    for (const [k, label] of TECHNICAL) {
      const values = Object.entries(summary.technical?.[k] || {});
      if (!values.length) continue;
      facts.append(el('dt', { text: label }), el('dd', { text: values.map(([v, n]) => (values.length > 1 ? `${v} (${n})` : v)).join(', ') }));
    }
    box.replaceChildren(
      el('div', { class: 'folder-label-head' },
        el('h2', { text: summary.name }),
        el('button', { type: 'button', class: 'secondary small-button', text: 'Edit label', onclick: edit })),
      el('p', { class: 'description', text: summary.description }),
      el('p', { class: 'muted small', text: `${summary.automatic ? 'Automatic description' : 'Your description'} · ${summary.count} ${summary.count === 1 ? 'clip' : 'clips'}, ${summary.ready} analysed${summary.shoot_name ? ` · shoot ${summary.shoot_name}` : ''}` }),
      facts);
  }

  function edit() {
    const field = (label, input, hint) => el('label', { class: 'field' }, label, input, hint ? el('span', { class: 'hint', text: hint }) : null);
    const name = el('input', { type: 'text', name: 'name', maxlength: '80', required: true, value: summary.name });
    const description = el('textarea', { name: 'description', rows: '3', maxlength: '500',
      placeholder: 'Leave empty for the automatic description' });
    description.value = summary.automatic ? '' : summary.description;
    const details = FACTS.map(([k, label]) => {
      const mine = summary.provenance?.[k] === YOURS;
      const input = el('input', { type: 'text', name: k, maxlength: '160', value: mine ? summary[k] : '',
        placeholder: !mine && summary[k] ? `${summary[k]} (${summary.provenance[k].toLowerCase()})` : 'Not known' });
      return [k, label, input];
    });
    const error = el('p', { class: 'form-error', role: 'alert', hidden: true });
    const form = el('form', { class: 'edit-form folder-label-form' },
      el('h2', { text: `Label ${summary.location}` }),
      field('Name', name),
      field('Description', description),
      el('div', { class: 'detail-fields' }, ...details.map(([, label, input]) => field(label, input))),
      el('p', { class: 'hint', text: 'A field left empty keeps what the folder path, the clips or a shoot say.' }),
      error,
      el('div', { class: 'actions' },
        el('button', { type: 'submit', text: 'Save label' }),
        el('button', { type: 'button', class: 'secondary', text: 'Cancel', onclick: show })));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const given = {};
      for (const [k, , input] of details) if (input.value.trim()) given[k] = input.value.trim();
      try {
        await api.post('/api/folder-label', { root: summary.root, location: summary.location, name: name.value,
          description: description.value, details: given });
        ctx.notify(`Folder label saved: ${name.value.trim()}.`);
        await ctx.refreshState();
        ctx.emit('folder-labelled', summary);
      } catch (err) {
        error.hidden = false;
        error.textContent = err.message;
      }
    });
    form.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') { ev.stopPropagation(); show(); } });
    box.replaceChildren(form);
    name.focus();
  }

  show();
  return box;
}
