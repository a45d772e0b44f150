// Stills under the pointer on grid cards, and the playback preview of the clip detail:
// ask for a render, wait for it, then play it from the server with byte ranges.
const LUT_ID = /^[0-9a-f]{32}$/;

export function stillUrl(id, n) { return `/media/${id}/frame-${n}.jpg`; }

export function previewName(clip) {
  const lut = clip && typeof clip.preview_lut === 'string' && LUT_ID.test(clip.preview_lut) ? clip.preview_lut : '';
  return lut ? `preview-${lut}.mp4` : 'preview.mp4';
}

// Moving the pointer across a thumbnail steps through the clip's stills (`count` of them).
export function attachHoverStills(thumb, img, id, count = 5) {
  let shown = 0;
  if (count < 2) return;
  thumb.addEventListener('mousemove', (ev) => {
    if (img.dataset.failed) return;
    const box = thumb.getBoundingClientRect();
    const n = Math.max(0, Math.min(count - 1, Math.floor(((ev.clientX - box.left) / box.width) * count)));
    if (n !== shown) { shown = n; img.src = stillUrl(id, n); }
  });
  thumb.addEventListener('mouseleave', () => {
    if (shown !== 0 && !img.dataset.failed) { shown = 0; img.src = stillUrl(id, 0); }
  });
}

export function createPlayer(ctx, { video, still, button, status }) {
  const { api } = ctx;
  let generation = 0;

  const wait = (ms) => new Promise((r) => setTimeout(r, ms));

  function say(text, isError) {
    status.textContent = text;
    status.classList.toggle('form-error', !!isError);
  }

  let loaded = false;
  let moment = false;
  let startAt = 0;

  function reset() {
    generation++;
    loaded = false;
    moment = false;
    startAt = 0;
    video.pause();
    video.removeAttribute('src');
    video.load();
    video.hidden = true;
    still.hidden = false;
    button.hidden = false;
    button.disabled = false;
    button.textContent = 'Play preview';
    say('');
  }

  // Moves a loaded preview to `seconds`; false when there is no preview to move. A moment's
  // preview starts elsewhere in the clip, so the clip's own times do not apply to it.
  function seek(seconds) {
    if (!loaded || moment) return false;
    video.currentTime = seconds;
    return true;
  }

  // Plays a file that is already made (a moment's preview) in place of the clip's preview.
  function show(url, note) {
    generation++;
    video.muted = true;
    video.src = url;
    video.hidden = false;
    still.hidden = true;
    button.hidden = false;
    button.disabled = false;
    button.textContent = 'Play preview';
    say(note);
    loaded = true;
    moment = true;
    video.play().catch(() => { /* autoplay may be refused; the controls remain */ });
  }

  // Says how a preview that is being asked for elsewhere is doing; an error marks it so.
  function tell(text, isError) { say(text, isError); }

  async function play(clip, from = 0) {
    moment = false;
    startAt = from;
    const mine = ++generation;
    const id = clip.id;
    button.disabled = true;
    say('Preparing the preview…');
    const deadline = Date.now() + 10 * 60 * 1000;
    try {
      let ready = false;
      // A busy renderer answers 409; that is a reason to wait, not an error.
      for (;;) {
        try {
          const r = await api.post(`/api/clips/${id}/preview`);
          ready = !!r.ready;
          break;
        } catch (err) {
          if (err.status === 409 && err.body?.code === 'preview_busy') {
            say(err.message + ' Waiting…');
            await wait(1500);
            if (mine !== generation) return;
            if (Date.now() > deadline) throw err;
            continue;
          }
          throw err;
        }
      }
      while (!ready) {
        await wait(600);
        if (mine !== generation) return;
        const p = await api.get(`/api/preview/${id}`);
        if (p.error) throw new Error(p.error);
        ready = !!p.ready;
        if (!ready) say(p.working ? 'Making the preview…' : 'Waiting for the preview…');
        if (Date.now() > deadline) throw new Error('The preview is taking too long. Try again later.');
      }
      if (mine !== generation) return;
      // Previews carry no sound; muted playback may start without a fresh click.
      video.muted = true;
      video.src = `/media/${id}/${previewName(clip)}`;
      if (startAt > 0) video.currentTime = startAt;
      video.hidden = false;
      still.hidden = true;
      say('');
      // The player's own controls take over; the button would only repeat what is shown.
      button.hidden = true;
      loaded = true;
      try { await video.play(); } catch { /* autoplay may be refused; the controls remain */ }
    } catch (err) {
      if (mine !== generation) return;
      say(err.missingRoute ? 'Previews are not available in this version of ReelWright yet.' : err.message, true);
      button.disabled = false;
      button.textContent = 'Try the preview again';
    }
  }

  return { play, reset, seek, show, tell, loaded: () => loaded };
}
