import { get, show } from './api.js';

const state = document.getElementById('state');

async function load() {
  try {
    const r = await get('/api/readiness');
    if (r.application_ready) {
      show(state, 'Ready to stream.', 'ok');
    } else {
      show(state, `Starting: ${r.startup.stage}. Follow it on the Troubleshooting page.`, 'info');
      setTimeout(load, 2000);
    }
  } catch (e) {
    show(state, e.message, 'error');
  }
}

load();
