// The virtual machines of the Virtual machines page: the list with each VM's
// state, creation from the form, starts in console or GPU mode (a VM that
// runs without its GPU is restarted only once the user confirms it), stop,
// force stop and delete. The host's refusals are shown in its words.
import { call, show, el, button, busy } from './api.js';

const list = document.getElementById('vms');
const empty = document.getElementById('vms-empty');
const message = document.getElementById('vm-message');
const form = document.getElementById('vm-create-form');
const iso_select = document.getElementById('vm-iso');

// What the host told of each VM's identity (from a start's reply): sent back
// with a stop or a start, so that a stale page never acts on another domain
// or another host.
const identity = new Map();

async function vm_call(method, path, body) {
  const reply = await call(method, path, body);
  if (!reply || reply.status !== true) {
    const error = new Error(reply && reply.error ? reply.error : 'The host gave no answer');
    error.reply = reply;
    throw error;
  }
  return reply;
}

function remember(reply) {
  if (reply && reply.vm_uuid && reply.host_uuid) {
    identity.set(reply.vm_id, { vm_uuid: reply.vm_uuid, host_uuid: reply.host_uuid });
  }
}

async function act(control, action, done_text) {
  try {
    await busy(control, action);
    show(message, done_text, 'ok');
  } catch (e) {
    show(message, e.message, 'error');
  }
  await load();
}

async function start(vm, gpu, control) {
  const known = identity.get(vm.vm_id) || {};
  const body = { gpu, ...known };
  await act(control, async () => {
    try {
      remember(await vm_call('POST', `/api/vms/${vm.vm_id}/start`, body));
    } catch (e) {
      remember(e.reply);
      if (!e.reply || e.reply.code !== 'vm_restart_required') throw e;
      const ask = `${e.reply.message}\n\n${e.reply.next_action}\n\nShut “${vm.name}” down now and start it with the GPU?`;
      if (!window.confirm(ask)) throw new Error('Not restarted: ' + e.reply.message);
      await vm_call('POST', `/api/vms/${vm.vm_id}/start`,
        { gpu: true, allow_vm_restart: true, vm_uuid: e.reply.vm_uuid, host_uuid: e.reply.host_uuid });
    }
  }, gpu ? `“${vm.name}” is being started with the GPU.` : `“${vm.name}” is being started in console mode.`);
}

async function stop(vm, forced, control) {
  if (forced && !window.confirm(`Force “${vm.name}” off? Unsaved work in the guest is lost.`)) return;
  const known = identity.get(vm.vm_id);
  await act(control, () => vm_call('POST', `/api/vms/${vm.vm_id}/${forced ? 'force-stop' : 'stop'}`, known || {}),
    forced ? `“${vm.name}” was forced off.` : `“${vm.name}” was asked to shut down.`);
}

async function remove(vm, control) {
  if (!window.confirm(`Delete “${vm.name}” and its disk image? This cannot be undone.`)) return;
  await act(control, () => vm_call('DELETE', `/api/vms/${vm.vm_id}?delete_disk=true`), `“${vm.name}” was deleted.`);
}

function row(vm) {
  const item = el('li', undefined, 'row vm-row');
  item.dataset.vmId = vm.vm_id;
  const text = el('div', undefined, 'row-text');
  const state = el('span', vm.status, 'vm-state');
  state.dataset.state = vm.status;
  text.append(el('strong', vm.name, 'vm-name'), state,
    el('span', `${vm.cpu_cores} CPUs · ${vm.ram_mb} MiB · ${vm.disk_size_gb} GiB disk`, 'hint'));
  const running = vm.status === 'running' || vm.status === 'starting';
  const controls = el('div', undefined, 'row-actions');
  const add = (label, action, kind, enabled) => {
    const control = button(label, () => action(control), kind);
    control.setAttribute('aria-label', `${label} ${vm.name}`);
    control.disabled = !enabled;
    controls.append(control);
  };
  add('Start', (c) => start(vm, false, c), 'primary', !running);
  add('Start with GPU', (c) => start(vm, true, c), '', true);
  add('Stop', (c) => stop(vm, false, c), '', running);
  add('Force stop', (c) => stop(vm, true, c), 'danger', running || vm.status === 'stopping');
  add('Delete', (c) => remove(vm, c), 'danger', !running);
  item.append(text, controls);
  return item;
}

export async function load() {
  try {
    const reply = await vm_call('GET', '/api/vms');
    list.replaceChildren(...reply.vms.map(row));
    empty.hidden = reply.vms.length > 0;
  } catch (e) {
    show(message, e.message, 'error');
  }
}

async function load_isos() {
  try {
    const reply = await vm_call('GET', '/api/vms/isos');
    const none = el('option', 'No installation medium');
    none.value = '';
    iso_select.replaceChildren(none, ...reply.isos.map((iso) => {
      const option = el('option', iso.label);
      option.value = iso.filename;
      return option;
    }));
  } catch (e) {
    show(message, e.message, 'error');
  }
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const number = (id) => Number(document.getElementById(id).value);
  const body = {
    name: document.getElementById('vm-name').value.trim(),
    cpu_cores: number('vm-cpus'),
    ram_mb: number('vm-ram'),
    disk_size_gb: number('vm-disk'),
  };
  if (iso_select.value) body.iso_path = iso_select.value;
  const submit = document.getElementById('vm-create');
  await act(submit, () => vm_call('POST', '/api/vms', body), `“${body.name}” was created.`);
});

// The library changes below this form (uploads, deletions): read it again
// when the choice is opened.
iso_select.addEventListener('focus', load_isos);
load();
load_isos();
// States change behind the page (a guest shutting down, a start worker).
setInterval(load, 5000);
