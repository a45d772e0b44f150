// Settings: the preview cache budget and its use, the preview stores, the drives and shares
// that hold scanned footage with their status, the work pace, the theme, and Quit.
export function initSettings(ctx) {
  const { $, el, api, on, formatBytes } = ctx;
  let drivesLoaded = 0;

  function renderCache(cache) {
    if (!cache) return;
    const limit = Number(cache.preview_limit_gb) || 0;
    const used = Number(cache.preview_bytes) || 0;
    const count = Number(cache.preview_count) || 0;
    const budget = limit * 1e9;
    $('settings-cache-use').textContent = limit > 0
      ? `${formatBytes(used)} of ${limit} GB used by ${count} ${count === 1 ? 'preview' : 'previews'}`
      : `No previews are kept (budget 0)${count ? ` · ${count} still on disk` : ''}`;
    const bar = $('settings-cache-bar');
    bar.max = budget > 0 ? budget : 1;
    bar.value = budget > 0 ? Math.min(used, budget) : 0;
    bar.setAttribute('aria-label', 'Preview cache use');
    // A figure typed and not saved yet stays: Save stores what the field shows.
    const input = $('settings-budget');
    if (!input.dataset.chosen && document.activeElement !== input) input.value = String(limit);
    const stores = Array.isArray(cache.preview_stores) ? cache.preview_stores : [];
    $('settings-stores').replaceChildren(...stores.map((s) => el('li', {},
      el('span', { class: 'name', text: s.name || s.path }),
      el('span', { class: 'status ' + (s.connected ? 'ready' : 'offline'), text: s.connected ? (s.active ? 'In use' : 'Connected') : 'Disconnected' }),
      el('span', { class: 'muted small', text: [s.path, `${formatBytes(Number(s.bytes) || 0)} in ${Number(s.count) || 0} previews`,
        Number.isFinite(s.free) ? `${formatBytes(s.free)} free` : ''].filter((t) => t).join(' · ') }))));
  }

  // Drives and shares, each with its status, size and the folders scanned on it.
  async function loadDrives() {
    drivesLoaded = Date.now();
    let rows = [];
    try {
      rows = (await api.get('/api/sources')).sources || [];
    } catch (err) {
      $('settings-drives-empty').textContent = err.message;
      return;
    }
    $('settings-drives-empty').hidden = rows.length > 0;
    $('settings-drives').replaceChildren(...rows.map((s) => {
      const status = s.status || 'unknown';
      const word = status === 'online' ? 'Online' : status === 'offline' ? 'Disconnected' : 'Not checked yet';
      const seen = s.last_seen ? ` · last seen ${new Date(s.last_seen * 1000).toLocaleString()}` : '';
      const clips = Number(s.clips) || 0;
      return el('li', { dataset: { source: s.id, status } },
        el('button', { type: 'button', class: 'link name', text: s.name || s.id, title: `Browse ${s.name}`, onclick: () => ctx.emit('open-source', s.id) }),
        el('span', { class: 'status ' + (status === 'online' ? 'ready' : 'offline'), text: word }),
        el('span', { class: 'muted small', text: `${s.device_type} · ${clips} ${clips === 1 ? 'clip' : 'clips'} · ${formatBytes(Number(s.bytes) || 0)} · ${(s.roots || []).join(', ') || s.mount}${status === 'offline' ? seen : ''}` }));
    }));
  }

  $('settings-budget').addEventListener('input', () => { $('settings-budget').dataset.chosen = '1'; });
  $('settings-budget-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const value = Number($('settings-budget').value);
    try {
      await api.post('/api/cache-budget', { gb: value });
      delete $('settings-budget').dataset.chosen;
      ctx.notify(value > 0 ? `Preview budget: ${value} GB.` : 'Previews are no longer kept.');
      await ctx.refreshState();
    } catch (err) { ctx.showError(err); }
  });

  $('settings-performance').addEventListener('change', async () => {
    const mode = $('settings-performance').value;
    try {
      await api.post('/api/performance', { mode });
      ctx.notify(`Work pace: ${$('settings-performance').selectedOptions[0].textContent}.`);
      await ctx.refreshState();
    } catch (err) { ctx.showError(err); }
  });

  $('settings-theme').addEventListener('change', () => ctx.chooseTheme($('settings-theme').value));
  on('theme', (value) => { $('settings-theme').value = value; });

  $('settings-quit').addEventListener('click', async () => {
    const running = ['discovering', 'running', 'pausing'].includes(ctx.state()?.job?.state);
    const ok = await ctx.confirmAction('Quit ReelWright?',
      running ? 'The scan pauses after the current clip and can be resumed at the next start.' : 'ReelWright stops; your catalogue is saved.',
      'Quit', { danger: true });
    if (ok) ctx.quit();
  });

  on('state', (s) => {
    renderCache(s.cache);
    const mode = s.performance?.mode;
    if (mode) $('settings-performance').value = mode;
  });
  on('view', ({ name }) => {
    // Leaving the view without saving drops the typed budget.
    if (name !== 'settings') delete $('settings-budget').dataset.chosen;
    if (name === 'settings') {
      ctx.refreshState().catch(() => {});
      if (Date.now() - drivesLoaded > 3000) loadDrives();
    }
  });
  on('activity', () => {
    // Drives come and go; while the view is open their status follows.
    if (ctx.currentView() === 'settings' && Date.now() - drivesLoaded > 10000) loadDrives();
  });
}
