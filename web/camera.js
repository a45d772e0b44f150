// The camera of the open clip: its name with where it came from and how sure that is, the
// evidence behind it, a photo's exposure facts, and confirming, correcting, clearing or
// reading the camera again. Every change is journalled on the server and can be undone.

const STATUS_WORDS = {
  reported: 'named by the file',
  confirmed: 'confirmed by you',
  conflict: 'the file names different cameras',
  suggested: 'suggested, not proven',
  unknown: 'not named by the file',
};

export function initCamera(ctx) {
  const { $, el, api, on, emit } = ctx;
  let clip = null;
  let matches = null;

  function error(text) {
    $('camera-error').hidden = !text;
    $('camera-error').textContent = text || '';
  }

  function render(next) {
    const changedClip = !clip || clip.id !== next.id;
    clip = next;
    const meta = clip.metadata || {};
    const status = meta.camera_status || 'unknown';
    const name = meta.camera || '';
    $('camera-summary').replaceChildren(
      el('strong', { text: name || 'Unknown camera' }),
      el('span', { class: 'muted', text: ` — ${STATUS_WORDS[status] || status}${meta.camera_source && status !== 'confirmed' ? ` (${meta.camera_source})` : ''}` }));
    $('camera-warning').hidden = !meta.camera_warning;
    $('camera-warning').textContent = meta.camera_warning ? `Reading notes: ${meta.camera_warning}` : '';

    const evidence = Array.isArray(meta.camera_evidence) ? meta.camera_evidence : [];
    $('camera-evidence-box').hidden = !evidence.length;
    $('camera-evidence-count').textContent = String(evidence.length);
    $('camera-evidence').replaceChildren(...evidence.map((e) => el('li', {},
      el('span', { text: e.camera || e.raw_model || '' }),
      el('span', { class: 'muted', text: ` — ${e.source || ''}${e.kind === 'suggested' ? ' (suggestion)' : ''}` }))));

    const facts = $('camera-photo-facts');
    facts.replaceChildren();
    const add = (k, v) => { if (v !== undefined && v !== null && v !== '') facts.append(el('dt', { text: k }), el('dd', { text: String(v) })); };
    if (clip.media_type === 'photo') {
      add('Exposure', meta.exposure !== undefined ? `${meta.exposure} s` : '');
      add('Aperture', meta.aperture !== undefined ? `f/${meta.aperture}` : '');
      add('ISO', meta.iso);
      add('Lens', meta.lens);
      if (meta.dimensions_source === 'preview') add('Size', 'from the preview; the original size is not recorded');
      if (meta.raw_preview) add('Picture', 'the JPEG preview inside the RAW file');
    }
    facts.hidden = !facts.childElementCount;

    if (changedClip) {
      $('camera-name').value = meta.camera_source === 'Your confirmation' ? name : (name || '');
      error('');
    }
    $('camera-clear').hidden = meta.camera_source !== 'Your confirmation';
    loadMatches();
  }

  async function loadMatches() {
    const mine = clip;
    const box = $('camera-device-box');
    box.hidden = true;
    if (!clip.metadata?.camera_identity) return;
    try {
      matches = await api.post('/api/cameras/matches', { id: clip.id });
    } catch { matches = null; }
    if (mine !== clip || !matches?.available) return;
    box.hidden = !matches.total;
    $('camera-device-text').textContent = matches.unknown
      ? `Also name the ${matches.unknown} other clip${matches.unknown === 1 ? '' : 's'} from this exact camera that have no camera yet`
      : 'Every other clip from this exact camera already has a camera';
    $('camera-device').disabled = !matches.unknown;
    if (!matches.unknown) $('camera-device').checked = false;
  }

  async function reload() {
    const fresh = await api.get(`/api/clips/${clip.id}`);
    emit('clip-updated', fresh);
    emit('changed');
    ctx.refreshState().catch(() => {});
  }

  async function save(name) {
    if (!clip) return;
    error('');
    const matching = !!name && $('camera-device').checked && !$('camera-device-box').hidden;
    try {
      const r = await api.post('/api/cameras', { ids: [clip.id], name, fill_unknown: false, match_identity: matching });
      const others = r.matched ? ` and ${r.matched} other clip${r.matched === 1 ? '' : 's'} from this camera` : '';
      ctx.notify(!r.updated ? 'The camera was already set.' : name ? `Camera confirmed: ${r.camera}${others}. You can undo this from History.`
        : 'Camera confirmation cleared. You can undo this from History.');
      $('camera-device').checked = false;
      await reload();
    } catch (err) { error(err.message); }
  }

  $('camera-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const name = $('camera-name').value.trim();
    if (!name) { error('Type a camera name, or use Clear confirmation.'); return; }
    save(name);
  });
  $('camera-clear').addEventListener('click', () => save(''));
  $('camera-read').addEventListener('click', async () => {
    if (!clip) return;
    error('');
    const button = $('camera-read');
    button.disabled = true;
    button.textContent = 'Reading…';
    try {
      const fresh = await api.post('/api/cameras/read', { id: clip.id });
      emit('clip-updated', fresh);
      emit('changed');
      ctx.notify('Camera facts read again from the file.');
    } catch (err) { error(err.message); } finally {
      button.disabled = false;
      button.textContent = 'Read again from the file';
    }
  });

  on('detail', render);
}
