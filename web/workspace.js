// Setup of the workspace: what is missing, starting the setup task and following it.
// The readiness record names the model runtime (Ollama, or the built-in lite models) and
// its two models; the checklist shows those.
const RUNTIMES = {
  ollama: { server: 'Ollama model server', vision: 'Vision model (describes the stills)',
    embed: 'Search model (finds clips by meaning)', models: ['gemma3:4b', 'embeddinggemma'] },
  lite: { server: 'Built-in lite model runtime', vision: 'Object detector (describes the stills)',
    embed: 'Sentence encoder (finds clips by meaning)', models: ['reelwright-lite-objects', 'reelwright-lite-sentences'] },
};

export function initSetup(ctx) {
  const { $, el, api, on, formatBytes } = ctx;
  let startedHere = false;

  function modelPresent(ai, name) {
    if (Array.isArray(ai.missing)) return !ai.missing.includes(name);
    const models = Array.isArray(ai.models) ? ai.models : [];
    return models.includes(name) || models.includes(name + ':latest');
  }

  function renderChecklist(ai, setup) {
    const list = $('setup-checklist');
    list.replaceChildren();
    $('setup-note').hidden = !ai?.note;
    $('setup-note').textContent = ai?.note || '';
    if (!ai) {
      $('setup-summary').textContent = 'This version of ReelWright does not report what is installed yet. Setup can still run.';
      return;
    }
    const runtime = RUNTIMES[ai.runtime] || RUNTIMES.ollama;
    const [vision, embed] = [ai.vision_model || runtime.models[0], ai.embed_model || runtime.models[1]];
    const items = [];
    items.push({ ok: !!ai.video_tools, label: 'Video tools (ffmpeg and ffprobe)',
      detail: ai.video_tools ? 'Installed in this workspace' : 'Missing: needed to read clips and make stills and previews' });
    const serverOk = !ai.error;
    items.push({ ok: serverOk, label: runtime.server,
      detail: serverOk ? 'Answering' : 'Not running yet: setup starts it' });
    for (const m of [{ name: vision, what: runtime.vision }, { name: embed, what: runtime.embed }]) {
      const ok = serverOk && modelPresent(ai, m.name);
      items.push({ ok, label: `${m.what} — ${m.name}`, detail: ok ? 'Present' : 'Missing' });
    }
    for (const it of items) {
      list.append(el('li', { class: it.ok ? 'ok' : 'missing', dataset: { ok: it.ok ? '1' : '0' } },
        el('span', { class: 'mark', 'aria-hidden': 'true', text: it.ok ? '✓' : '!' }),
        el('span', {}, el('strong', { text: it.label }), ' ', el('span', { class: 'muted', text: it.detail }))));
    }
    const missing = items.filter((i) => !i.ok).length;
    const failed = setup?.state === 'failed';
    $('setup-summary').textContent = ai.ready
      ? (failed ? 'Everything needed is installed, but the last setup run failed: see the message below.'
        : 'Everything is ready. You can scan folders and search by meaning.')
      : `${missing} of ${items.length} parts are missing. ${failed ? 'Setup could not finish: see the message below.' : 'Set up once before your first scan.'}`;
  }

  function renderSetup(setup) {
    setup = setup || { state: 'idle' };
    const running = setup.state === 'running';
    $('setup-run').hidden = setup.state === 'idle' || !setup.state;
    const phases = { checking: 'Checking the local tools', tools: 'Installing the video and AI tools',
      models: 'Fetching the local AI models', complete: 'Setup complete', failed: 'Setup failed' };
    $('setup-phase').textContent = phases[setup.phase] || (running ? 'Setting up' : '');
    // A failure's message shows once, as the error below.
    $('setup-message').textContent = setup.state === 'failed' ? '' : setup.message || '';
    const total = Number(setup.total) || 0;
    const done = Number(setup.completed) || 0;
    const bar = $('setup-bar');
    if (total > 0) {
      bar.max = total; bar.value = Math.min(done, total);
      const pct = Math.floor((done / total) * 100);
      $('setup-bytes').textContent = total > 1 ? `${formatBytes(done)} of ${formatBytes(total)} · ${pct}%` : `${pct}%`;
    } else {
      bar.removeAttribute('value');
      $('setup-bytes').textContent = '';
    }
    if (!running) { if (total === 0) { bar.max = 1; bar.value = setup.state === 'complete' ? 1 : 0; } }
    const failed = setup.state === 'failed';
    $('setup-error').hidden = !failed;
    $('setup-error').textContent = failed ? setup.message || 'Setup failed.' : '';
    const start = $('setup-start');
    start.disabled = running;
    const ready = !!ctx.state()?.ai?.ready;
    start.textContent = running ? 'Setting up…' : failed ? 'Try setup again' : ready || setup.state === 'complete' ? 'Run setup again' : 'Set up now';
    start.classList.toggle('secondary', !running && !failed && (ready || setup.state === 'complete'));
  }

  async function startSetup() {
    $('setup-error').hidden = true;
    try {
      await api.post('/api/setup');
      startedHere = true;
      renderSetup({ state: 'running', phase: 'checking', message: 'Checking the local tools…' });
      ctx.pollSoon();
    } catch (err) {
      $('setup-error').hidden = false;
      $('setup-error').textContent = err.message;
      ctx.showError(err);
    }
  }

  async function recheck() {
    try {
      const health = await api.get('/api/health');
      const s = ctx.state();
      const ai = { ...(health.ai || {}), video_tools: health.ffmpeg };
      ai.ready = !!(health.ai?.ready && health.ffmpeg);
      renderChecklist(ai, s?.setup);
      if (s) await ctx.refreshState();
    } catch (err) {
      if (err instanceof ctx.ApiError && err.missingRoute) {
        await ctx.refreshState().catch(ctx.showError);
      } else ctx.showError(err);
    }
  }

  $('setup-start').addEventListener('click', startSetup);
  $('setup-recheck').addEventListener('click', recheck);

  // The last setup record seen; a finished run that differs from it changes the readiness
  // record, so the state is fetched again at once (however quickly the run ended).
  let lastSetup = null;
  on('state', (s) => {
    lastSetup = JSON.stringify(s.setup || null);
    renderChecklist(s.ai, s.setup);
    renderSetup(s.setup);
    $('workspace-path').textContent = s.workspace || '';
    $('app-version').textContent = s.version ? `Version ${s.version}` : '';
  });
  on('activity', (a) => {
    if (!a.setup) return;
    const key = JSON.stringify(a.setup);
    // A run started here has ended when the task is no longer running, even when its result
    // reads the same as the last run's; one started elsewhere, when a running record changes.
    const ended = a.setup.state !== 'running' && (startedHere || (key !== lastSetup && !!lastSetup?.includes('"running"')));
    lastSetup = key;
    renderSetup(a.setup);
    const s = ctx.state();
    if (s) s.setup = a.setup;
    if (ended) {
      if (a.setup.state === 'complete' && startedHere) ctx.notify('Setup complete: everything is ready.');
      if (a.setup.state === 'failed') ctx.notify(a.setup.message || 'Setup failed.', 'error');
      startedHere = false;
      ctx.refreshState().catch(() => {});
    }
  });
  on('setup-download', () => {
    const s = ctx.state();
    if (s?.setup?.state !== 'running') startSetup();
  });
}
