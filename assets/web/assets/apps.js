import { get, call, post, show, el, button, busy } from './api.js';

const list = document.getElementById('apps');
const empty = document.getElementById('empty');
const message = document.getElementById('message');
const editor = document.getElementById('editor');
const form = document.getElementById('app-form');
const prep_list = document.getElementById('prep');
const detached_list = document.getElementById('detached');
const env_list = document.getElementById('env');
const current_cover = document.getElementById('cover-current');
const preview = document.getElementById('cover-preview');
const field = (id) => document.getElementById(id);

let editing = -1;   // the position being edited, -1 for a new application
let current = {};   // the stored application, so members this form does not show stay
let cover_data = '';  // Base64 of a chosen PNG file
let generation = 0;   // changes at every load, so that a picture is fetched anew

function text_input(value, label) {
  const input = el('input');
  input.value = value ?? '';
  input.setAttribute('aria-label', label);
  return input;
}

function prep_row(command = {}) {
  const item = el('li', undefined, 'row');
  const do_cmd = text_input(command.do, 'Preparation command');
  do_cmd.className = 'prep-do';
  const undo_cmd = text_input(command.undo, 'Undo command');
  undo_cmd.className = 'prep-undo';
  item.append(do_cmd, undo_cmd, button('Remove', () => item.remove()));
  prep_list.append(item);
}

function detached_row(command = '') {
  const item = el('li', undefined, 'row');
  const input = text_input(command, 'Detached command');
  input.className = 'detached-cmd';
  item.append(input, button('Remove', () => item.remove()));
  detached_list.append(item);
}

function env_row(name = '', value = '') {
  const item = el('li', undefined, 'row');
  const name_input = text_input(name, 'Variable name');
  name_input.className = 'env-name mono';
  const value_input = text_input(value, 'Variable value');
  value_input.className = 'env-value mono';
  const remove = button('Remove', () => item.remove());
  remove.setAttribute('aria-label', `Remove the variable ${name || 'row'}`);
  name_input.addEventListener('input', () => {
    remove.setAttribute('aria-label', `Remove the variable ${name_input.value || 'row'}`);
  });
  item.append(name_input, value_input, remove);
  env_list.append(item);
}

// The picture clients are shown for the application at a position; a
// placeholder when there is none to show.
function cover_image(index, name, class_name) {
  const image = el('img', undefined, class_name);
  image.alt = `Cover of ${name}`;
  image.width = 65;
  image.height = 90;
  image.loading = 'lazy';
  image.addEventListener('error', () => {
    const missing = el('span', 'No picture', `${class_name} cover-missing`);
    image.replaceWith(missing);
  });
  image.src = `/api/apps/${index}/cover?v=${generation}`;
  return image;
}

// A cover key from the name: the host escapes it into the file name.
const cover_key = (name) => name.trim().toLowerCase().replace(/\s+/g, '-');

function open_editor(app, index) {
  editing = index;
  current = app;
  cover_data = '';
  form.reset();
  field('editor-title').textContent = index < 0 ? 'Add an application' : `Edit “${app.name}”`;
  field('app-name').value = app.name ?? '';
  field('app-cmd').value = app.cmd ?? '';
  field('app-dir').value = app['working-dir'] ?? '';
  field('app-auto-detach').checked = app['auto-detach'] ?? true;
  field('app-wait-all').checked = app['wait-all'] ?? true;
  field('app-exit-timeout').value = app['exit-timeout'] ?? 5;
  field('cover-path').textContent = index < 0 ? 'No cover yet.' : 'The current cover.';
  current_cover.hidden = index < 0;
  if (index >= 0) {
    current_cover.alt = `Cover of ${app.name}`;
    current_cover.src = `/api/apps/${index}/cover?v=${generation}`;
  } else {
    current_cover.removeAttribute('src');
  }
  preview.hidden = true;
  prep_list.replaceChildren();
  detached_list.replaceChildren();
  env_list.replaceChildren();
  for (const command of Array.isArray(app['prep-cmd']) ? app['prep-cmd'] : []) prep_row(command);
  for (const command of Array.isArray(app.detached) ? app.detached : []) detached_row(command);
  const env = app.env && typeof app.env === 'object' && !Array.isArray(app.env) ? app.env : {};
  for (const [name, value] of Object.entries(env)) env_row(name, typeof value === 'string' ? value : JSON.stringify(value));
  editor.hidden = false;
  field('app-name').focus();
}

function read_editor() {
  const app = { ...current };
  app.name = field('app-name').value.trim();
  app.cmd = field('app-cmd').value;
  app['working-dir'] = field('app-dir').value;
  app['auto-detach'] = field('app-auto-detach').checked;
  app['wait-all'] = field('app-wait-all').checked;
  const timeout = Number.parseInt(field('app-exit-timeout').value, 10);
  app['exit-timeout'] = Number.isFinite(timeout) ? timeout : 5;
  app['prep-cmd'] = [...prep_list.children].map((item) => ({
    do: item.querySelector('.prep-do').value,
    undo: item.querySelector('.prep-undo').value,
    elevated: false,
  })).filter((c) => c.do || c.undo);
  app.detached = [...detached_list.children].map((item) => item.querySelector('.detached-cmd').value)
    .filter((c) => c);
  app.env = read_env();
  if (Object.keys(app.env).length === 0) delete app.env;
  app.index = editing;
  return app;
}

// The variables of the environment rows; a row without a name is left out.
function read_env() {
  const env = {};
  for (const item of env_list.children) {
    const name = item.querySelector('.env-name').value.trim();
    const value = item.querySelector('.env-value').value;
    if (!name && !value) continue;
    if (!name || name.includes('=') || name.includes('\0')) {
      throw new Error(`“${name}” cannot be a variable name: it must not be empty or hold “=”.`);
    }
    if (Object.hasOwn(env, name)) throw new Error(`The variable ${name} is given twice.`);
    env[name] = value;
  }
  return env;
}

// Uploads the chosen cover, if any; the stored path of the cover file, or the old one.
async function save_cover(app) {
  const url = field('cover-url').value.trim();
  if (!cover_data && !url) return app['image-path'];
  const body = { key: cover_key(app.name) };
  if (cover_data) body.data = cover_data;
  else body.url = url;
  const r = await post('/api/covers/upload', body);
  return r.path;
}

field('cover-file').addEventListener('change', () => {
  const file = field('cover-file').files[0];
  cover_data = '';
  preview.hidden = true;
  if (!file) return;
  const reader = new FileReader();
  reader.onload = () => {
    const url = String(reader.result);
    cover_data = url.slice(url.indexOf(',') + 1);
    preview.src = url;
    preview.hidden = false;
  };
  reader.readAsDataURL(file);
});

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  let app;
  try {
    app = read_editor();
  } catch (e) {
    show(message, e.message, 'error');
    return;
  }
  if (!app.name) {
    show(message, 'An application needs a name.', 'error');
    return;
  }
  try {
    await busy(form.querySelector('button[type=submit]'), async () => {
      const path = await save_cover(app);
      if (path) app['image-path'] = path;
      await post('/api/apps', app);
    });
    editor.hidden = true;
    show(message, `“${app.name}” was saved.`, 'ok');
  } catch (e) {
    show(message, e.message, 'error');
  }
  await load();
});

async function remove(app, index, control) {
  if (!window.confirm(`Delete “${app.name}”?`)) return;
  try {
    await busy(control, () => call('DELETE', `/api/apps/${index}`));
    show(message, `“${app.name}” was deleted.`, 'ok');
  } catch (e) {
    show(message, e.message, 'error');
  }
  await load();
}

function row(app, index) {
  const item = el('li', undefined, 'row app');
  const text = el('div', undefined, 'row-text');
  text.append(el('strong', app.name, 'app-name'), el('span', app.cmd || '(the desktop)', 'hint mono'));
  const edit = button('Edit', () => open_editor(app, index));
  edit.setAttribute('aria-label', `Edit ${app.name}`);
  const del = button('Delete', () => remove(app, index, del), 'danger');
  del.setAttribute('aria-label', `Delete ${app.name}`);
  const controls = el('div');
  controls.append(edit, del);
  item.append(cover_image(index, app.name, 'cover'), text, controls);
  return item;
}

async function load() {
  try {
    const r = await get('/api/apps');
    generation += 1;
    const apps = Array.isArray(r.apps) ? r.apps : [];
    list.replaceChildren(...apps.map((app, i) => (app && typeof app === 'object' ? row(app, i) : el('li', '?'))));
    empty.hidden = apps.length > 0;
  } catch (e) {
    show(message, e.message, 'error');
  }
}

field('add').addEventListener('click', () => open_editor({}, -1));
field('cancel').addEventListener('click', () => { editor.hidden = true; });
field('add-prep').addEventListener('click', () => prep_row());
field('add-detached').addEventListener('click', () => detached_row());
field('add-env').addEventListener('click', () => env_row());
field('close-app').addEventListener('click', async (event) => {
  try {
    await busy(event.target, () => post('/api/apps/close'));
    show(message, 'The running application was closed.', 'ok');
  } catch (e) {
    show(message, e.message, 'error');
  }
});

load();
current_cover.addEventListener('error', () => {
  current_cover.hidden = true;
  field('cover-path').textContent = 'No picture to show.';
});
