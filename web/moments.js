// Moments of a long video in the clip detail: a timed strip of the described samples that
// starts a short preview at the chosen one, the search match among them, and indexing the
// clip's moments at a chosen interval with its progress, on the server's archive task.

const MIN_SECONDS = 300;
const INTERVALS = [10, 30, 60];
const BUSY = 'Another preview is loading. Try again shortly.';

// "2:30", "62:05": whole minutes and seconds, as search results name a sample's time.
export function sampleTime(seconds) {
  const whole = Math.floor(Math.max(0, Number(seconds) || 0));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export function momentsOf(clip) {
  const list = clip && clip.ai && Array.isArray(clip.ai.moments) ? clip.ai.moments : [];
  return list.filter((m) => m && typeof m === 'object' && typeof m.seconds === 'number')
    .sort((a, b) => a.seconds - b.seconds);
}

function stillName(seconds) { return `moment-${Math.round(seconds * 100)}.jpg`; }

export function initMoments(ctx) {
  const { $, el, api, on } = ctx;
  let clip = null;
  let watching = '';   // the clip whose indexing this page started or saw running
  let pollTimer = null;
  let playing = 0;     // generation of the preview being asked for
  let archive = null;  // the archive task as last reported

  const box = el('section', { id: 'moments', class: 'moments', 'aria-labelledby': 'moments-title', hidden: true },
    el('div', { class: 'moments-head' },
      el('h2', { id: 'moments-title', text: 'Moments' }),
      el('span', { id: 'moments-summary', class: 'muted small' }),
      el('button', { id: 'moments-match', type: 'button', class: 'secondary small-button', hidden: true })),
    el('div', { id: 'moments-track', class: 'moments-track', 'aria-hidden': 'true' }),
    el('div', { id: 'moments-strip', class: 'moments-strip', role: 'group', 'aria-label': 'Moments by time' }),
    el('div', { class: 'moments-index' },
      el('label', { for: 'moments-interval', text: 'Sample every' }),
      el('select', { id: 'moments-interval' }, ...INTERVALS.map((s) => el('option', { value: String(s), text: `${s} s` }))),
      el('button', { id: 'moments-start', type: 'button', class: 'secondary', text: 'Index moments' }),
      el('button', { id: 'moments-stop', type: 'button', class: 'secondary', text: 'Stop', hidden: true })),
    el('progress', { id: 'moments-bar', hidden: true }),
    el('p', { id: 'moments-progress', class: 'muted small', role: 'status' }),
    el('p', { id: 'moments-error', class: 'form-error', role: 'alert', hidden: true }));
  $('detail-stills').after(box);

  function error(text) {
    $('moments-error').hidden = !text;
    $('moments-error').textContent = text || '';
  }

  function duration(c) {
    const d = Number(c?.metadata?.duration);
    return Number.isFinite(d) ? d : 0;
  }

  function eligible(c) {
    return c && c.media_type !== 'photo' && c.status === 'ready' && duration(c) >= MIN_SECONDS;
  }

  function render(next) {
    const changed = !clip || clip.id !== next.id;
    clip = next;
    const moments = momentsOf(clip);
    box.hidden = !eligible(clip) && !moments.length;
    if (box.hidden) return;
    if (changed) {
      error('');
      $('moments-progress').textContent = '';
      const interval = Number(clip.ai?.moment_interval);
      $('moments-interval').value = String(INTERVALS.includes(interval) ? interval : 30);
    }
    const step = Number(clip.ai?.moment_interval);
    $('moments-summary').textContent = moments.length
      ? `${moments.length} described sample${moments.length === 1 ? '' : 's'}${Number.isFinite(step) && step > 0 ? `, one every ${step} s` : ''} · choose one to play 10 s from there`
      : 'Not indexed yet: describe a still every 10, 30 or 60 seconds to search inside this video.';

    const match = typeof clip.matched_moment === 'number' ? clip.matched_moment : null;
    const length = duration(clip) || (moments.length ? moments[moments.length - 1].seconds : 1);
    $('moments-track').replaceChildren(...moments.map((m) => {
      const tick = el('span', { class: 'tick' + (m.seconds === match ? ' match' : '') });
      // Through the style object: the page's policy refuses style attributes.
      tick.style.left = `${Math.min(100, (m.seconds / length) * 100).toFixed(3)}%`;
      return tick;
    }));
    $('moments-track').hidden = !moments.length;
    const strip = $('moments-strip');
    strip.replaceChildren(...moments.map((m) => {
      const img = el('img', { alt: '', loading: 'lazy', src: `/media/${clip.id}/${stillName(m.seconds)}` });
      img.addEventListener('error', () => img.classList.add('missing'));
      return el('button', {
        type: 'button', class: 'moment' + (m.seconds === match ? ' match' : ''),
        // Its own text (time and title) names it; the tooltip adds the description.
        title: [`Play 10 s from ${sampleTime(m.seconds)}`, m.description].filter(Boolean).join(' — '),
        dataset: { seconds: String(m.seconds) },
        onclick: () => play(m.seconds),
      }, img, el('span', { class: 'moment-time', text: sampleTime(m.seconds) }),
      el('span', { class: 'moment-title', text: m.title || '' }));
    }));
    strip.hidden = !moments.length;
    const matchButton = $('moments-match');
    const matched = match !== null && moments.some((m) => m.seconds === match);
    matchButton.hidden = !matched;
    if (matched) {
      matchButton.textContent = `Play the match at ${sampleTime(match)}`;
      matchButton.onclick = () => play(match);
      if (changed) requestAnimationFrame(() => strip.querySelector('.moment.match')?.scrollIntoView({ block: 'nearest', inline: 'center' }));
    }
    $('moments-start').hidden = !eligible(clip);
    $('moments-interval').hidden = !eligible(clip);
    box.querySelector('label[for="moments-interval"]').hidden = !eligible(clip);
    renderTask(archive ?? ctx.state()?.archive);
  }

  // The archive task as the state and activity views report it.
  function renderTask(reported) {
    if (reported) archive = reported;
    if (!clip || box.hidden) return;
    const a = reported || {};
    const mine = a.action === 'moments' && a.clip_id === clip.id;
    const running = a.state === 'running';
    const elsewhere = running && a.action === 'moments' && !mine;
    $('moments-start').disabled = running && a.action === 'moments';
    $('moments-stop').hidden = !(running && mine);
    $('moments-bar').hidden = !(running && mine);
    const bar = $('moments-bar');
    const figures = /(\d+) of (\d+) samples/.exec(a.message || '');
    // Nothing saved yet sweeps instead of showing an empty bar.
    if (figures && Number(figures[1]) > 0) { bar.max = Number(figures[2]); bar.value = Number(figures[1]); } else bar.removeAttribute('value');
    $('moments-interval').disabled = !eligible(clip) || (running && a.action === 'moments');
    if (running && mine) $('moments-progress').textContent = a.message || 'Indexing moments…';
    else if (elsewhere) $('moments-progress').textContent = 'Another video\'s moments are being indexed; this one can start when that ends.';
    else if (watching === clip.id && mine && (a.state === 'complete' || a.state === 'failed')) {
      watching = '';
      $('moments-progress').textContent = a.state === 'complete' ? a.message || '' : '';
      if (a.state === 'failed') error(a.message || 'Moment indexing failed.');
      refreshClip();
    } else if (!watching && $('moments-progress').textContent.startsWith('Indexing moments')) {
      $('moments-progress').textContent = '';
    }
    if (running && mine) { watching = clip.id; keepPolling(); }
  }

  // Progress every second or so while this clip's indexing runs and its detail is open.
  function keepPolling() {
    if (pollTimer) return;
    pollTimer = setInterval(() => {
      if (!watching || $('detail').hidden) { clearInterval(pollTimer); pollTimer = null; return; }
      ctx.pollSoon();
    }, 1200);
  }

  async function refreshClip() {
    const id = clip.id;
    try {
      const fresh = await api.get(`/api/clips/${id}`);
      if (clip && clip.id === id) ctx.emit('clip-updated', fresh);
    } catch (err) { if (clip && clip.id === id) error(err.message); }
  }

  async function start() {
    if (!clip) return;
    error('');
    const id = clip.id;
    try {
      await api.post('/api/library-backup', { action: 'moments', id, interval: Number($('moments-interval').value) });
      watching = id;
      $('moments-start').disabled = true;
      $('moments-progress').textContent = 'Starting…';
      keepPolling();
      ctx.pollSoon();
    } catch (err) { error(err.message); }
  }

  async function stop() {
    error('');
    try {
      await api.post('/api/moments/stop');
      $('moments-progress').textContent = 'Stopping after the current sample…';
      ctx.pollSoon();
    } catch (err) { error(err.message); }
  }

  const wait = (ms) => new Promise((r) => setTimeout(r, ms));

  async function play(seconds) {
    if (!clip) return;
    const id = clip.id;
    const mine = ++playing;
    const player = ctx.detailPlayer;
    for (const b of $('moments-strip').children) b.setAttribute('aria-current', Number(b.dataset.seconds) === seconds ? 'true' : 'false');
    player.tell(`Preparing the preview from ${sampleTime(seconds)}…`);
    const deadline = Date.now() + 2 * 60 * 1000;
    for (;;) {
      try {
        const r = await api.post(`/api/clips/${id}/moment-preview`, { seconds });
        if (mine !== playing || !clip || clip.id !== id) return;
        player.show(r.url, `Playing from ${sampleTime(seconds)} · up to 10 s, no sound`);
        return;
      } catch (err) {
        if (mine !== playing || !clip || clip.id !== id) return;
        // One preview is made at a time: wait for the other instead of failing.
        if (err.message === BUSY && Date.now() < deadline) {
          player.tell('Another preview is loading. Waiting…');
          await wait(1500);
          continue;
        }
        player.tell(err.message, true);
        return;
      }
    }
  }

  $('moments-start').addEventListener('click', start);
  $('moments-stop').addEventListener('click', stop);
  on('detail', render);
  on('activity', (a) => renderTask(a.archive));
  on('state', (s) => renderTask(s.archive));
}
