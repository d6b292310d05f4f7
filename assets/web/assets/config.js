import { get, post, show, el, button, busy } from './api.js';

const message = document.getElementById('message');
const facts = document.getElementById('facts');
const list = document.getElementById('settings');
const empty = document.getElementById('empty');
const form = document.getElementById('settings-form');

// Members of the reply that describe the running host rather than the file;
// the three typed ones count as file settings when the file sets them (text).
const FACTS = ['status', 'platform', 'version', 'vm_gpu_mode'];
const TYPED_FACTS = ['password_min_length', 'vm_enabled'];

function setting_row(name, value) {
  const item = el('li', undefined, 'row');
  item.dataset.name = name;
  const label = el('label', name, 'mono');
  const input = el('input');
  input.value = value;
  input.id = `setting-${name}`;
  label.htmlFor = input.id;
  const remove = button('Remove', () => { item.remove(); empty.hidden = list.children.length > 0; });
  remove.setAttribute('aria-label', `Remove ${name}`);
  item.append(label, input, remove);
  return item;
}

async function load() {
  try {
    const r = await get('/api/config');
    facts.replaceChildren(...[['Platform', r.platform], ['Version', r.version], ['GPU mode', r.vm_gpu_mode]]
      .flatMap(([k, v]) => [el('dt', k), el('dd', v)]));
    const names = Object.keys(r).filter((name) => !FACTS.includes(name) &&
      !(TYPED_FACTS.includes(name) && typeof r[name] !== 'string'));
    list.replaceChildren(...names.map((name) => setting_row(name, String(r[name]))));
    empty.hidden = names.length > 0;
  } catch (e) {
    show(message, e.message, 'error');
  }
}

document.getElementById('add-setting').addEventListener('click', () => {
  const name = document.getElementById('new-name').value.trim();
  const value = document.getElementById('new-value').value;
  if (!name) {
    show(message, 'A setting needs a name.', 'error');
    return;
  }
  const existing = [...list.children].find((item) => item.dataset.name === name);
  if (existing) existing.querySelector('input').value = value;
  else list.append(setting_row(name, value));
  empty.hidden = true;
  document.getElementById('new-name').value = '';
  document.getElementById('new-value').value = '';
});

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const settings = {};
  for (const item of list.children) settings[item.dataset.name] = item.querySelector('input').value;
  try {
    await busy(form.querySelector('button[type=submit]'), () => post('/api/config', settings));
    show(message, 'Saved. The settings take effect when the host restarts.', 'ok');
  } catch (e) {
    show(message, e.message, 'error');
  }
  await load();
});

document.getElementById('restart').addEventListener('click', async (event) => {
  if (!window.confirm('Restart the host now? Every stream ends.')) return;
  try {
    await busy(event.target, () => post('/api/restart'));
    show(message, 'The host is restarting.', 'info');
  } catch (e) {
    // Without a supervisor the host restarts before it can answer.
    show(message, e.status === 0 ? 'The host is restarting.' : e.message, e.status === 0 ? 'info' : 'error');
  }
});

load();
