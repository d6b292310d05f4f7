import { get, post, show, el, button, busy } from './api.js';

// The key table's description (generated from the host's own key table at
// build time) and the configuration file's settings (GET /api/config). A key
// the file does not set shows its default and is not written on Save.

const message = document.getElementById('message');
const facts = document.getElementById('facts');
const groups = document.getElementById('groups');
const group_links = document.getElementById('group-links');
const others = document.getElementById('settings');
const empty = document.getElementById('empty');
const form = document.getElementById('settings-form');
const changes = document.getElementById('changes');

// Members of the reply that describe the running host rather than the file;
// the typed ones count as file settings only when the file sets them (then
// they are text).
const FACTS = ['status', 'platform', 'version', 'vm_gpu_mode'];
const TYPED_FACTS = ['password_min_length', 'vm_enabled'];
// Always present as the running value: a file setting only when it differs
// from the default (the same value written or not reads the same).
const RUNNING_VALUES = ['auth_method'];

// The host's own reading of a switch: these words, or any text holding a 1.
function switch_on(text) {
  return ['true', 'yes', 'enable', 'enabled', 'on'].includes(text) || text.includes('1');
}

// One editable key. `value()` is the text to write, or null for the default.
function key_row(key, file_value) {
  const item = el('li', undefined, 'row key');
  item.dataset.name = key.name;
  const id = `key-${key.name}`;
  const label = el('label', key.name, 'mono');
  label.htmlFor = id;
  label.append(el('span', 'changed', 'badge'));
  const default_text = key.default_note ? key.default_note : (key.default === '' ? 'empty' : key.default);
  const hint = el('span', `Default: ${default_text}`, 'hint');
  hint.id = `${id}-hint`;
  let explicit = file_value;  // null while the key is at its default
  let control;
  let read;
  if (key.kind === 'switch') {
    control = el('input');
    control.type = 'checkbox';
    control.setAttribute('role', 'switch');
    const show_state = () => { control.checked = switch_on(explicit ?? key.default); };
    show_state();
    control.addEventListener('change', () => { explicit = control.checked ? 'enabled' : 'disabled'; });
    read = () => explicit;
    item.to_default = () => { explicit = null; show_state(); };
  } else if (key.kind === 'choice') {
    control = el('select');
    const words = [...key.choices];
    if (file_value !== null && !words.includes(file_value)) words.push(file_value);
    control.append(el('option', `Default${key.default ? ` (${key.default})` : ''}`));
    control.options[0].value = '';
    for (const word of words) {
      const option = el('option', key.choices.includes(word) ? word : `${word} (not a known word)`);
      option.value = word;
      control.append(option);
    }
    control.value = file_value ?? '';
    read = () => control.value || null;
    item.to_default = () => { control.value = ''; };
  } else {
    const wide = key.kind === 'list' || key.kind === 'json';
    control = el(wide ? 'textarea' : 'input');
    if (wide) control.rows = 1;
    if (key.kind === 'number') {
      control.type = 'number';
      if (key.min !== undefined) control.min = key.min;
      if (key.max !== undefined) control.max = key.max;
      control.step = key.real ? 'any' : '1';
      // Bounds that are only the integer range itself go unsaid.
      const lower = key.min !== undefined && key.min > -2147483647 ? key.min : undefined;
      const upper = key.max !== undefined && key.max < 2147483647 ? key.max : undefined;
      hint.textContent += lower !== undefined && upper !== undefined ? `, from ${lower} to ${upper}`
        : lower !== undefined ? `, at least ${lower}` : upper !== undefined ? `, at most ${upper}` : '';
    } else if (!wide) {
      control.type = 'text';
    }
    control.placeholder = key.default_note || key.default;
    control.value = file_value ?? '';
    // A file value the number field cannot hold (0x10, "42") stays editable as text.
    if (key.kind === 'number' && file_value !== null && control.value === '') {
      control.type = 'text';
      control.value = file_value;
    }
    control.autocomplete = 'off';
    control.spellcheck = false;
    // One line each in the file: the list and JSON readers take blanks for
    // line breaks.
    read = () => (control.value.trim() === '' ? null : wide ? control.value.replace(/[\r\n]+/g, ' ') : control.value);
    item.to_default = () => { control.value = ''; };
  }
  control.id = id;
  control.setAttribute('aria-describedby', hint.id);
  item.current = read;
  item.control = control;
  item.file_value = file_value;
  const reset = button('Default', () => { item.to_default(); mark(item); });
  reset.setAttribute('aria-label', `Set ${key.name} to its default`);
  control.addEventListener('input', () => mark(item));
  control.addEventListener('change', () => mark(item));
  item.append(label, control, reset, hint);
  mark(item, true);
  return item;
}

function mark(item, quiet) {
  item.dataset.changed = String(item.current() !== item.file_value);
  item.dataset.set = String(item.current() !== null);
  if (!quiet) count_changes();
}

function count_changes() {
  const n = groups.querySelectorAll('.key[data-changed="true"]').length;
  changes.textContent = n === 0 ? '' : n === 1 ? '1 unsaved change' : `${n} unsaved changes`;
}

function other_row(name, value) {
  const item = el('li', undefined, 'row');
  item.dataset.name = name;
  const label = el('label', name, 'mono');
  const input = el('input');
  input.value = value;
  input.id = `setting-${name}`;
  label.htmlFor = input.id;
  const remove = button('Remove', () => { item.remove(); empty.hidden = others.children.length > 0; });
  remove.setAttribute('aria-label', `Remove ${name}`);
  item.append(label, input, remove);
  return item;
}

function file_settings(reply, keys) {
  const settings = new Map();
  for (const [name, value] of Object.entries(reply)) {
    if (FACTS.includes(name) || (TYPED_FACTS.includes(name) && typeof value !== 'string')) continue;
    if (RUNNING_VALUES.includes(name) && value === keys.get(name)?.default) continue;
    settings.set(name, String(value));
  }
  return settings;
}

function group_id(name) {
  return `group-${name.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`;
}

function show_keys(key_list, settings) {
  const sections = new Map();
  for (const key of key_list) {
    if (!sections.has(key.group)) {
      const section = el('section', undefined, 'card');
      section.id = group_id(key.group);
      const title = el('h2', key.group);
      title.id = `${section.id}-title`;
      section.setAttribute('aria-labelledby', title.id);
      const rows = el('ul', undefined, 'rows');
      section.append(title, rows);
      sections.set(key.group, section);
      const link = el('a', key.group);
      link.href = `#${section.id}`;
      const chip = el('li');
      chip.append(link);
      group_links.append(chip);
    }
    sections.get(key.group).querySelector('ul')
      .append(key_row(key, settings.has(key.name) ? settings.get(key.name) : null));
  }
  groups.replaceChildren(...sections.values());
}

async function load() {
  group_links.replaceChildren();
  groups.replaceChildren();
  others.replaceChildren();
  try {
    const [key_list, reply] = await Promise.all([get('/assets/config-keys.json'), get('/api/config')]);
    if (!Array.isArray(key_list)) throw new Error('The list of settings could not be read.');
    facts.replaceChildren(...[['Platform', reply.platform], ['Version', reply.version], ['GPU mode', reply.vm_gpu_mode]]
      .flatMap(([k, v]) => [el('dt', k), el('dd', v)]));
    const keys = new Map(key_list.map((key) => [key.name, key]));
    const settings = file_settings(reply, keys);
    show_keys(key_list, settings);
    const unknown = [...settings].filter(([name]) => !keys.has(name));
    others.replaceChildren(...unknown.map(([name, value]) => other_row(name, value)));
    empty.hidden = unknown.length > 0;
    count_changes();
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
  const known = groups.querySelector(`.key[data-name="${CSS.escape(name)}"]`);
  if (known) {
    show(message, `${name} is a setting of the host: change it in its group.`, 'error');
    known.control.focus();
    return;
  }
  const existing = [...others.children].find((item) => item.dataset.name === name);
  if (existing) existing.querySelector('input').value = value;
  else others.append(other_row(name, value));
  empty.hidden = true;
  document.getElementById('new-name').value = '';
  document.getElementById('new-value').value = '';
});

function collect() {
  const settings = {};
  for (const item of groups.querySelectorAll('.key')) {
    if (!item.control.checkValidity()) {
      item.control.focus();
      throw new Error(`${item.dataset.name}: ${item.control.validationMessage}`);
    }
    const value = item.current();
    if (value !== null) settings[item.dataset.name] = value;
  }
  for (const item of others.children) settings[item.dataset.name] = item.querySelector('input').value;
  return settings;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  let settings;
  try {
    settings = collect();
  } catch (e) {
    show(message, e.message, 'error');
    return;
  }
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
