'use strict';
// The page reads the server state (and its token) once, then sends the token with every POST.
let token = '';

async function loadState() {
  const answer = await fetch('/api/state');
  if (!answer.ok) throw new Error('state ' + answer.status);
  const state = await answer.json();
  token = state.token;
  document.getElementById('version').textContent = 'Version ' + state.version;
  document.getElementById('workspace').textContent = state.workspace;
  document.getElementById('status').textContent = state.closing ? 'Quitting…' : 'ReelWright is running';
  document.getElementById('quit').disabled = state.closing;
}

async function quit() {
  await fetch('/api/quit', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-ReelWright-Token': token },
    body: '{}',
  });
  document.getElementById('status').textContent = 'ReelWright has quit. You can close this window.';
  document.getElementById('quit').disabled = true;
}

document.getElementById('quit').addEventListener('click', () => quit().catch(console.error));
loadState().catch(() => { document.getElementById('status').textContent = 'ReelWright is not answering.'; });
