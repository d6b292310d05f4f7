// The ISO library of the Virtual machines page: the media with their sizes,
// the storage figures, deleting a medium, and uploads in chunks that go on
// where they stopped.
import { call, show, el, button, busy } from './api.js';

// Bytes per request; the host takes at most 64 MiB in one chunk.
const CHUNK = 8 * 1024 * 1024;

const list = document.getElementById('isos');
const empty = document.getElementById('isos-empty');
const message = document.getElementById('iso-message');
const form = document.getElementById('iso-upload-form');
const file_input = document.getElementById('iso-file');
const progress_row = document.getElementById('iso-progress-row');
const progress = document.getElementById('iso-progress');
const progress_text = document.getElementById('iso-progress-text');

export function size_text(bytes) {
  const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = Number(bytes);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

// The host's file-name rule, checked here first so that a wrong file is
// refused before a byte goes up.
function name_problem(name) {
  const bytes = new TextEncoder().encode(name).length;
  if (bytes < 1 || bytes > 255) return 'The file name must be 1 to 255 bytes long.';
  if (/[\\/]/.test(name) || name.includes('..')) return 'The file name may hold no "/", "\\" or "..".';
  if (!/^.+\.(iso|img)$/i.test(name)) return 'Only .iso and .img files can be uploaded.';
  return '';
}

// A VM API reply is HTTP 200 with "status"; a false one becomes the error.
async function vm_call(method, path, body) {
  const reply = await call(method, path, body);
  if (!reply || reply.status !== true) {
    throw new Error(reply && reply.error ? reply.error : 'The host gave no answer');
  }
  return reply;
}

async function remove(name, control) {
  if (!window.confirm(`Delete “${name}” from the host? This cannot be undone.`)) return;
  try {
    await busy(control, () => vm_call('DELETE', `/api/vms/isos/${encodeURIComponent(name)}`));
    show(message, `“${name}” was deleted.`, 'ok');
  } catch (e) {
    show(message, e.message, 'error');
  }
  await load();
}

function row(iso) {
  const item = el('li', undefined, 'row');
  const text = el('div', undefined, 'row-text');
  text.append(el('strong', iso.label, 'iso-name'), el('span', size_text(iso.size_bytes), 'hint iso-size'));
  const control = button('Delete', () => remove(iso.filename, control), 'danger');
  control.setAttribute('aria-label', `Delete ${iso.filename}`);
  item.append(text, control);
  return item;
}

async function load_storage() {
  const used = document.getElementById('storage-used');
  const free = document.getElementById('storage-free');
  const total = document.getElementById('storage-total');
  try {
    const r = await vm_call('GET', '/api/vms/storage');
    used.textContent = size_text(r.used_bytes);
    free.textContent = size_text(r.free_bytes);
    total.textContent = size_text(r.total_bytes);
  } catch (e) {
    for (const field of [used, free, total]) field.textContent = '—';
    used.textContent = `Unknown: ${e.message}`;
  }
}

// The ISO names listed now, so an upload can tell whether it shows.
async function load() {
  let names = [];
  try {
    const r = await vm_call('GET', '/api/vms/isos');
    list.replaceChildren(...r.isos.map(row));
    empty.hidden = r.isos.length > 0;
    names = r.isos.map((iso) => iso.filename);
  } catch (e) {
    show(message, e.message, 'error');
  }
  await load_storage();
  return names;
}

// One chunk through XMLHttpRequest, whose upload reports progress within it.
function send_chunk(name, offset, blob, on_sent) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `/api/vms/isos/upload/chunk?filename=${encodeURIComponent(name)}&offset=${offset}`);
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (event) => on_sent(event.loaded);
    xhr.onload = () => {
      let data = null;
      try {
        data = JSON.parse(xhr.responseText);
      } catch {
        // not JSON: said below
      }
      if (xhr.status === 200 && data && data.status === true) {
        resolve(data);
      } else {
        reject(new Error((data && data.error) || xhr.responseText.trim() || `The host answered ${xhr.status}`));
      }
    };
    xhr.onerror = () => reject(new Error('The connection to the host was lost'));
    xhr.send(blob);
  });
}

function show_progress(done, size, note = '') {
  progress_row.hidden = false;
  progress.value = size ? done / size : 1;
  const percent = size ? Math.floor((100 * done) / size) : 100;
  progress_text.textContent = `${percent} % · ${size_text(done)} of ${size_text(size)}${note}`;
}

// Which file an upload in progress belongs to: a part file of the same name
// is taken up again only for the same file, otherwise the upload starts over.
const memory_key = (name) => `vantorel.iso-upload.${name}`;
function same_file(file) {
  try {
    const kept = JSON.parse(localStorage.getItem(memory_key(file.name)) || 'null');
    return kept && kept.size === file.size && kept.modified === file.lastModified;
  } catch {
    return false;
  }
}

// Where this file's upload goes on: what the host holds of it, when that is
// this file's beginning.
async function resume_point(file) {
  const status = await vm_call('GET', `/api/vms/isos/upload/status?filename=${encodeURIComponent(file.name)}`);
  const received = Number(status.received);
  return same_file(file) && received > 0 && received <= file.size ? received : 0;
}

async function upload(file) {
  const name = file.name;
  let offset = await resume_point(file);
  localStorage.setItem(memory_key(name), JSON.stringify({ size: file.size, modified: file.lastModified }));
  const note = offset > 0 ? ` · going on from ${size_text(offset)}` : '';
  show(message, offset > 0 ? `Uploading “${name}”, going on from ${size_text(offset)}.` : `Uploading “${name}”.`);
  show_progress(offset, file.size, note);
  try {
    do {
      const end = Math.min(offset + CHUNK, file.size);
      const start = offset;
      const r = await send_chunk(name, start, file.slice(start, end), (sent) =>
        show_progress(Math.min(start + sent, end), file.size, note));
      offset = Number(r.received);
      show_progress(offset, file.size, note);
    } while (offset < file.size);
    await vm_call('POST', '/api/vms/isos/upload/complete', { filename: name });
  } catch (e) {
    // The bar had counted the refused chunk as it went; it shows what the host holds.
    show_progress(offset, file.size);
    const percent = file.size ? Math.floor((100 * offset) / file.size) : 0;
    throw new Error(`The upload of “${name}” stopped at ${percent} %: ${e.message}. ` +
                    'Choose Upload again to go on from there.');
  }
  localStorage.removeItem(memory_key(name));
  return name;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const file = file_input.files[0];
  if (!file) {
    show(message, 'Choose a file first.', 'error');
    return;
  }
  const problem = name_problem(file.name) || (file.size === 0 ? 'The file is empty.' : '');
  if (problem) {
    show(message, problem, 'error');
    return;
  }
  const control = document.getElementById('iso-upload');
  try {
    const name = await busy(control, () => upload(file));
    const names = await load();
    show(message, names.includes(name)
      ? `“${name}” was uploaded (${size_text(file.size)}).`
      : `“${name}” was uploaded (${size_text(file.size)}); only names ending in .iso or .ISO are listed here.`, 'ok');
    progress_row.hidden = true;
  } catch (e) {
    show(message, e.message, 'error');
    await load_storage();
  }
});

load();
