// Lists (plain and smart) and the history of changes with undo.
export function initOrganisation(ctx) {
  const { $, el, api, on, emit } = ctx;
  let scope = { kind: 'all' };
  let renaming = null;

  function lists() { return ctx.state()?.lists || []; }

  function markCurrent() {
    for (const li of document.querySelectorAll('#lists li')) {
      const cur = scope.kind === 'list' && li.dataset.list === scope.id;
      li.classList.toggle('current', !!cur);
      const go = li.querySelector('.go');
      if (go) { if (cur) go.setAttribute('aria-current', 'true'); else go.removeAttribute('aria-current'); }
    }
  }

  function go(next) {
    emit('scope', next);
    ctx.showView('library', 'none');
  }

  function renderLists() {
    const ul = $('lists');
    // A state update rebuilds the lists: the name being typed carries over, with its caret
    // and focus (taken only when the form opens).
    const typing = ul.querySelector(`li[data-list="${CSS.escape(String(renaming))}"] .rename-form input`);
    const typed = typing
      ? { value: typing.value, start: typing.selectionStart, end: typing.selectionEnd, focused: document.activeElement === typing } : null;
    ul.replaceChildren();
    for (const l of lists()) {
      const li = el('li', { dataset: { list: l.id } });
      if (renaming === l.id) {
        const input = el('input', { type: 'text', value: l.name, 'aria-label': `New name for ${l.name}`, maxlength: '80' });
        const form = el('form', { class: 'rename-form' }, input,
          el('button', { type: 'submit', class: 'small-button', text: 'Save' }),
          el('button', { type: 'button', class: 'small-button secondary', text: 'Cancel', onclick: () => { renaming = null; renderLists(); } }));
        form.addEventListener('submit', async (ev) => {
          ev.preventDefault();
          try {
            await api.post(`/api/lists/${l.id}/rename`, { name: input.value });
            renaming = null;
            ctx.notify('List renamed.');
            await ctx.refreshState();
          } catch (err) { ctx.showError(err); input.focus(); }
        });
        input.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') { ev.stopPropagation(); renaming = null; renderLists(); } });
        li.append(form);
        ul.append(li);
        if (typed) {
          input.value = typed.value;
          if (typed.focused) { input.focus(); input.setSelectionRange(typed.start, typed.end); }
        } else {
          setTimeout(() => { input.focus(); input.select(); }, 0);
        }
        continue;
      }
      const smart = !!l.rules;
      li.append(
        el('button', { type: 'button', class: 'go', title: l.name, onclick: () => go({ kind: 'list', id: l.id, name: l.name, smart }) },
          el('span', { class: 'name', text: (smart ? '⚙ ' : '') + l.name }),
          el('span', { class: 'count', text: smart ? '' : String(l.count) })),
        smart
          ? el('button', { type: 'button', class: 'tool', title: `Edit the rules of ${l.name}`, 'aria-label': `Edit ${l.name}`, text: 'Edit',
            onclick: () => emit('smart-list-edit', l) })
          : el('button', { type: 'button', class: 'tool', title: `Rename ${l.name}`, 'aria-label': `Rename ${l.name}`, text: 'Rename',
            onclick: () => { renaming = l.id; renderLists(); } }),
        el('button', { type: 'button', class: 'tool', title: `Delete ${l.name}`, 'aria-label': `Delete ${l.name}`, text: '✕',
          onclick: () => deleteList(l) }));
      if (!smart) acceptClips(li, l);
      ul.append(li);
    }
    markCurrent();
  }

  // A list in the sidebar takes clips dragged from the grid.
  function acceptClips(li, l) {
    const carries = (ev) => [...ev.dataTransfer.types].includes(ctx.CLIP_DRAG);
    li.addEventListener('dragover', (ev) => {
      if (!carries(ev)) return;
      ev.preventDefault();
      ev.dataTransfer.dropEffect = 'copy';
      li.classList.add('drop');
    });
    li.addEventListener('dragleave', () => li.classList.remove('drop'));
    li.addEventListener('drop', (ev) => {
      li.classList.remove('drop');
      if (!carries(ev)) return;
      ev.preventDefault();
      let ids = [];
      try { ids = JSON.parse(ev.dataTransfer.getData(ctx.CLIP_DRAG)); } catch { return; }
      if (Array.isArray(ids) && ids.length) emit('drop-clips', { list: l.id, ids });
    });
  }

  async function deleteList(l) {
    const ok = await ctx.confirmAction(`Delete the list “${l.name}”?`,
      'The clips stay in the library; only the list goes. You can undo this from History.', 'Delete list', { danger: true });
    if (!ok) return;
    try {
      await api.post(`/api/lists/${l.id}/delete`);
      ctx.notify(`List “${l.name}” deleted.`);
      if (scope.kind === 'list' && scope.id === l.id) go({ kind: 'all' });
      await ctx.refreshState();
    } catch (err) { ctx.showError(err); }
  }

  function renderHistory(s) {
    const entries = Array.isArray(s.history) ? s.history : [];
    const ol = $('history');
    ol.replaceChildren(...entries.slice(0, 20).map((h) => el('li', { dataset: { id: String(h.id) } },
      el('span', { text: h.summary || h.label, title: h.label }), ' ',
      el('time', { datetime: new Date(h.created * 1000).toISOString(), text: new Date(h.created * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) }))));
    const undo = $('undo');
    const newest = entries[0];
    undo.disabled = !newest;
    undo.textContent = newest ? `Undo: ${newest.summary || newest.label}` : 'Nothing to undo';
    undo.title = newest ? `${newest.label} (Ctrl+Z)` : '';
    undo.dataset.id = newest ? String(newest.id) : '';
    undo.dataset.summary = newest ? newest.summary || newest.label : '';
  }

  async function undoNewest() {
    const id = Number($('undo').dataset.id);
    if (!id) { ctx.notify('Nothing to undo.'); return; }
    const summary = $('undo').dataset.summary;
    try {
      const r = await api.post('/api/undo', { id });
      ctx.notify(`Undone: ${summary || r.undone || 'last change'}`);
      await ctx.refreshState();
      emit('changed');
    } catch (err) { ctx.showError(err); }
  }

  $('new-list-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const input = $('new-list-name');
    try {
      const r = await api.post('/api/lists', { name: input.value });
      input.value = '';
      ctx.notify(`List “${r.name}” created.`);
      await ctx.refreshState();
    } catch (err) { ctx.showError(err); input.focus(); }
  });
  $('new-list-form').after(el('button', { type: 'button', class: 'link small', id: 'new-smart-list', text: 'New smart list…',
    onclick: () => emit('smart-list-edit', null) }));
  $('undo').addEventListener('click', undoNewest);
  on('undo-request', undoNewest);

  on('scope', (next) => { scope = next; markCurrent(); });
  on('state', (s) => { renderLists(); renderHistory(s); });
}
