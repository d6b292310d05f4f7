import { get, call, post, show, el, button, busy } from './api.js';

const list = document.getElementById('users');
const empty = document.getElementById('empty');
const message = document.getElementById('message');
const form = document.getElementById('add-form');

// The host removes only names made of these characters.
const removable = (name) => /^[A-Za-z0-9_.-]+$/.test(name);

async function remove(name, control) {
  try {
    await busy(control, () => call('DELETE', `/api/auth/users/${name}`));
    show(message, `“${name}” was removed.`, 'ok');
  } catch (e) {
    show(message, e.message, 'error');
  }
  await load();
}

function row(name) {
  const item = el('li', undefined, 'row');
  item.append(el('strong', name, 'user-name'));
  const control = button('Remove', () => remove(name, control));
  control.setAttribute('aria-label', `Remove ${name}`);
  if (!removable(name)) {
    control.disabled = true;
    control.title = 'Only names of letters, digits, "_", "." and "-" can be removed here.';
  }
  item.append(control);
  return item;
}

async function load() {
  try {
    const r = await get('/api/auth/users');
    list.replaceChildren(...r.users.map(row));
    empty.hidden = r.users.length > 0;
  } catch (e) {
    show(message, e.message, 'error');
  }
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const username = document.getElementById('new-user').value.trim();
  const password = document.getElementById('new-user-password').value;
  try {
    await busy(form.querySelector('button[type=submit]'), () => post('/api/auth/users', { username, password }));
    form.reset();
    show(message, `“${username}” was added.`, 'ok');
  } catch (e) {
    show(message, e.message, 'error');
  }
  await load();
});

load();
