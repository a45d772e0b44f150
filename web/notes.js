// Timed notes on the open clip: listed by time (notes on the whole clip first), a click on a
// time moves the preview there, added at the preview's current time or at a typed one, and
// deleted. Every change is journalled on the server, so History can undo it.

// "75", "1:15", "1:15.5" and "0:01:15" as seconds; NaN for anything else, null for nothing.
export function parseTime(text) {
  const t = String(text || '').trim();
  if (!t) return null;
  if (!/^\d+(\.\d+)?$|^\d+(:\d{1,2}){1,2}(\.\d+)?$/.test(t)) return NaN;
  return t.split(':').reduce((sum, part) => sum * 60 + Number(part), 0);
}

export function formatTime(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  const whole = Math.floor(s);
  const tenths = Math.round((s - whole) * 10);
  const [w, f] = tenths === 10 ? [whole + 1, 0] : [whole, tenths];
  const h = Math.floor(w / 3600);
  const m = Math.floor((w % 3600) / 60);
  const r = String(w % 60).padStart(2, '0') + (f ? `.${f}` : '');
  return h ? `${h}:${String(m).padStart(2, '0')}:${r}` : `${m}:${r}`;
}

export function initNotes(ctx) {
  const { $, el, api, on } = ctx;
  let clip = null;
  let generation = 0;

  const list = el('ol', { id: 'detail-notes', class: 'notes' });
  const text = el('textarea', { id: 'note-text', rows: '2', maxlength: '2000', placeholder: 'What to remember about this clip' });
  const time = el('input', { type: 'text', id: 'note-time', inputmode: 'decimal', placeholder: 'm:ss', spellcheck: 'false' });
  const now = el('button', { type: 'button', class: 'secondary small-button', id: 'note-now', text: 'Use the preview’s time',
    onclick: () => { const v = $('detail-video'); time.value = formatTime(v.currentTime); time.focus(); } });
  const timeBox = el('label', { class: 'note-time' }, 'At', time);
  const error = el('p', { class: 'form-error', role: 'alert', hidden: true });
  // History lies behind the open clip: a deleted note can be brought back from here.
  const undo = el('button', { type: 'button', class: 'link small', id: 'note-undo', text: 'Undo the deletion', hidden: true,
    onclick: () => { undo.hidden = true; ctx.emit('undo-request'); } });
  const form = el('form', { class: 'note-form', id: 'note-form' },
    el('label', { class: 'sr-only', for: 'note-text', text: 'New note' }), text,
    el('div', { class: 'note-form-row' }, timeBox, now, el('span', { class: 'spacer' }),
      el('button', { type: 'submit', class: 'small-button', text: 'Add note' })),
    el('p', { class: 'hint', id: 'note-hint' }),
    error);
  const section = el('section', { id: 'detail-notes-box', 'aria-labelledby': 'detail-notes-title' },
    el('h2', { id: 'detail-notes-title', text: 'Notes' }), list, undo, form);
  $('detail-edit-box').before(section);

  function say(message) {
    error.hidden = !message;
    error.textContent = message || '';
  }

  function photo() { return clip?.media_type === 'photo'; }

  function render(notes) {
    if (!Array.isArray(notes)) { list.replaceChildren(el('li', { class: 'muted small', text: 'Loading notes…' })); return; }
    if (!notes.length) { list.replaceChildren(el('li', { class: 'muted small', text: 'No notes yet.' })); return; }
    list.replaceChildren(...notes.map((n) => el('li', { dataset: { id: n.id } },
      n.seconds === null || n.seconds === undefined
        ? el('span', { class: 'note-at muted', text: 'Whole clip' })
        : el('button', { type: 'button', class: 'note-at link', text: formatTime(n.seconds),
          title: photo() ? '' : 'Show this moment', 'aria-label': `Show ${formatTime(n.seconds)}`,
          onclick: () => ctx.emit('detail-seek', n.seconds) }),
      el('span', { class: 'note-text', text: n.text }),
      el('button', { type: 'button', class: 'tool', 'aria-label': `Delete the note “${n.text.slice(0, 40)}”`, title: 'Delete note', text: '✕',
        onclick: () => remove(n) }))));
  }

  async function reload() {
    if (!clip) return;
    const mine = ++generation;
    const id = clip.id;
    try {
      const full = await api.get(`/api/clips/${id}`);
      if (mine !== generation || clip?.id !== id) return;
      clip.notes = full.notes || [];
      render(clip.notes);
    } catch (err) { if (mine === generation) say(err.message); }
  }

  async function remove(n) {
    try {
      await api.post(`/api/clips/${clip.id}/notes/${n.id}/delete`);
      await reload();
      undo.hidden = false;
      ctx.refreshState().catch(() => {});
    } catch (err) { say(err.message); }
  }

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!clip) return;
    const body = { text: text.value };
    const seconds = photo() ? null : parseTime(time.value);
    if (Number.isNaN(seconds)) { say('Write the time as seconds or minutes:seconds, for example 1:05.5'); time.focus(); return; }
    if (seconds !== null) body.seconds = seconds;
    try {
      await api.post(`/api/clips/${clip.id}/notes`, body);
      say('');
      undo.hidden = true;
      text.value = '';
      time.value = '';
      await reload();
      ctx.refreshState().catch(() => {});
    } catch (err) { say(err.message); text.focus(); }
  });
  // Enter in the time field adds the note; in the text a line break stays possible with Shift.
  text.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey) { ev.preventDefault(); form.requestSubmit(); }
  });

  on('detail', (next) => {
    const changed = !clip || clip.id !== next.id;
    clip = next;
    if (changed) { say(''); text.value = ''; time.value = ''; undo.hidden = true; generation++; }
    timeBox.hidden = photo();
    now.hidden = photo() || $('detail-video').hidden;
    $('note-hint').textContent = photo() ? '' : 'Leave the time empty for a note on the whole clip.';
    render(next.notes);
  });
  // The preview's own controls appear once it plays: the time can be taken from it then.
  $('detail-video').addEventListener('loadedmetadata', () => { now.hidden = photo(); });
  $('detail-video').addEventListener('emptied', () => { now.hidden = true; });
  on('changed', () => { if (!$('detail').hidden) reload(); });
}
