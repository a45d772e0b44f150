// The tools of the list on show in the grid: edit a smart list's rules, and download the
// list as a spreadsheet, a list of file paths or an editor bin. A refused export says why
// in the server's words instead of saving an error as a file.
const FORMATS = [['csv', 'CSV', 'A spreadsheet of titles, paths, durations, keywords and notes'],
  ['paths', 'Paths', 'A text file with one source path a line'],
  ['xml', 'Editor XML', 'A bin of master clips for editing applications (video only)']];

export function initListTools(ctx) {
  const { $, el, on } = ctx;
  let list = null;

  const edit = el('button', { type: 'button', class: 'secondary', id: 'list-edit-rules', text: 'Edit rules', hidden: true,
    onclick: () => list && ctx.emit('smart-list-edit', current()) });
  const exports = FORMATS.map(([format, text, title]) => el('button', { type: 'button', class: 'secondary small-button', dataset: { format }, text, title,
    onclick: () => download(format) }));
  const bar = el('div', { class: 'list-tools', id: 'list-tools', role: 'group', 'aria-label': 'This list', hidden: true },
    edit, el('span', { class: 'muted small', text: 'Export:' }), ...exports);
  $('library-total').after(bar);

  function current() { return (ctx.state()?.lists || []).find((l) => l.id === list.id) || list; }

  async function download(format) {
    if (!list) return;
    let answer;
    try {
      answer = await fetch(`/api/lists/${list.id}/export?format=${format}`);
    } catch {
      ctx.showError('ReelWright is not answering. Is it still running?');
      return;
    }
    if (!answer.ok) {
      let message = `ReelWright answered with status ${answer.status}.`;
      try { message = (await answer.json()).error || message; } catch { /* not JSON */ }
      ctx.showError(message);
      return;
    }
    const file = /filename="([^"]+)"/.exec(answer.headers.get('Content-Disposition') || '')?.[1] || `ReelWright-list.${format}`;
    const url = URL.createObjectURL(await answer.blob());
    const a = el('a', { href: url, download: file, hidden: true });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 30000);
    ctx.notify(`${current().name} saved as ${file}.`);
  }

  on('scope', (scope) => {
    list = scope.kind === 'list' ? { id: scope.id, name: scope.name, rules: scope.smart ? '{}' : null } : null;
    bar.hidden = !list;
    edit.hidden = !list || !current().rules;
  });
  on('state', () => { if (list) edit.hidden = !current().rules; });
}
