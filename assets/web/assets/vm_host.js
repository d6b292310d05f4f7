// The Virtual machines page's host sections: whether this host is ready for
// VMs with GPU passthrough, the GPU's state and guests as the diagnostics
// tell them, and one VM's snapshots (the VM list opens them through
// open_snapshots, a link "#snapshots-ID" opens them too).
import { call, show, el, button, busy } from './api.js';

const summary = document.getElementById('readiness-summary');
const checks = document.getElementById('readiness-checks');
const problems = document.getElementById('readiness-problems');
const gpus = document.getElementById('readiness-gpus');
const diagnostics = document.getElementById('diagnostics');
const snap_section = document.getElementById('snapshot-section');
const snap_title = document.getElementById('snapshot-vm');
const snap_list = document.getElementById('snapshots');
const snap_empty = document.getElementById('snapshots-empty');
const snap_message = document.getElementById('snapshot-message');
const snap_form = document.getElementById('snapshot-form');

// A VM API reply is HTTP 200 with "status"; a false one becomes the error.
async function vm_call(method, path, body) {
  const reply = await call(method, path, body);
  if (!reply || reply.status !== true) {
    throw new Error(reply && reply.error ? reply.error : 'The host gave no answer');
  }
  return reply;
}

const CHECKS = [
  ['iommu_enabled', 'IOMMU enabled'],
  ['vfio_pci_available', 'vfio-pci driver loaded'],
  ['libvirt_running', 'libvirtd running'],
  ['libvirt_permissions', 'Access to libvirtd'],
  ['qemu_available', 'QEMU/KVM installed'],
  ['ovmf_available', 'UEFI firmware (OVMF)'],
  ['swtpm_available', 'vTPM emulator (swtpm)'],
  ['virbr0_exists', 'Default network'],
  ['firewall', 'iptables or nftables'],
  ['image_dir_exists', 'Image directory exists'],
  ['image_dir_writable', 'Image directory writable'],
];

// The host's problem text is one sentence after another.
function sentences(text) {
  return (text || '').split(/(?<=\.)\s+(?=[A-Z])/).map((s) => s.trim()).filter(Boolean);
}

async function load_readiness() {
  try {
    const r = await vm_call('GET', '/api/vms/readiness');
    r.firewall = r.iptables_available || r.nftables_available;
    summary.textContent = r.ready ? 'This host is ready for VMs with GPU passthrough.'
      : 'This host is not ready for VMs with GPU passthrough yet.';
    summary.className = r.ready ? 'message ok' : 'message error';
    checks.replaceChildren(...CHECKS.map(([key, label]) => {
      const item = el('li', `${r[key] ? '✓' : '✗'} ${label}`, r[key] ? 'check ok' : 'check missing');
      item.dataset.check = key;
      return item;
    }));
    problems.replaceChildren(...sentences(r.error_message).map((s) => el('li', s)));
    gpus.replaceChildren(...(r.gpus.length ? r.gpus.map((g) => el('li',
      `${g.pci_id} ${g.description}${g.audio_pci_id ? ` with audio ${g.audio_pci_id}` : ''}` +
      `${g.iommu_group ? `, IOMMU group ${g.iommu_group}` : ''}${g.isolated ? '' : ' (group shared with other devices)'}`))
      : [el('li', 'No GPU that could be passed through.')]));
    const host = [];
    if (r.host_cpu_cores) host.push(`${r.host_cpu_cores} processors`);
    if (r.host_ram_mb) host.push(`${r.host_ram_mb} MiB of memory`);
    document.getElementById('readiness-host').textContent =
      `GPU mode: ${r.gpu_mode}${r.gpu_needs_cold_reboot ? ' (cold reboot required)' : ''}. ${host.join(', ')}`;
  } catch (e) {
    show(summary, e.message, 'error');
  }
}

async function load_diagnostics() {
  try {
    const d = await vm_call('GET', '/api/vms/diagnostics');
    const h = d.gpu_health;
    const lines = [`Host mode: ${d.gpu_state}`,
      `GPU: ${h.visible ? 'present' : 'not present'}, vendor ${h.vendor}${h.needs_reboot ? ', needs a reboot' : ''}`,
      h.preflight_ok ? 'GPU check passed' : `GPU check: ${h.preflight_error || 'failed'}`,
      `Registered guests: ${d.vms.length}; proxy sessions: ${d.proxy_sessions.length}`];
    for (const g of d.vms) {
      lines.push(`${g.name} (VM ${g.vm_id}) at ${g.ip}: ${g.alive ? 'alive' : 'silent'}${g.proxy_ready ? ', relayed' : ''}`);
    }
    if (d.vm_manager_error) lines.push(`Last error: ${d.vm_manager_error}`);
    diagnostics.replaceChildren(...lines.map((l) => el('li', l)));
  } catch (e) {
    diagnostics.replaceChildren(el('li', e.message));
  }
}

let current = null;

// The host takes a snapshot's name from the request path as it stands, not
// percent-decoded: only a name of characters that a URL carries unchanged
// can be named again for a restore or a delete.
const PATH_SAFE = /^[A-Za-z0-9\-._~!$&'()*+,;=:@/]+$/;

async function load_snapshots() {
  if (current === null) return;
  try {
    const reply = await vm_call('GET', `/api/vms/${current.id}/snapshots`);
    snap_list.replaceChildren(...reply.snapshots.map((s) => {
      const item = el('li', undefined, 'row');
      item.append(el('span', s.name, 'snapshot-name'));
      const path = s.name;
      const restore = button('Restore', (ev) => act(ev.target, 'POST', `/api/vms/${current.id}/snapshots/restore/${path}`,
        `The VM was restored to “${s.name}”.`, `Restore the VM to “${s.name}”? Changes since then are lost.`));
      const del = button('Delete', (ev) => act(ev.target, 'DELETE', `/api/vms/${current.id}/snapshots/${path}`,
        `“${s.name}” was deleted.`, `Delete the snapshot “${s.name}”?`), 'danger');
      restore.setAttribute('aria-label', `Restore snapshot ${s.name}`);
      del.setAttribute('aria-label', `Delete snapshot ${s.name}`);
      if (!PATH_SAFE.test(s.name)) {
        for (const b of [restore, del]) {
          b.disabled = true;
          b.title = 'This name holds characters that cannot be sent back to the host; use virsh for it.';
        }
      }
      item.append(restore, del);
      return item;
    }));
    snap_empty.hidden = reply.snapshots.length > 0;
  } catch (e) {
    show(snap_message, e.message, 'error');
  }
}

async function act(control, method, path, done, question) {
  if (!window.confirm(question)) return;
  try {
    await busy(control, () => vm_call(method, path));
    show(snap_message, done, 'ok');
  } catch (e) {
    show(snap_message, e.message, 'error');
  }
  await load_snapshots();
}

export function open_snapshots(id, name) {
  current = { id, name: name || `VM ${id}` };
  snap_title.textContent = current.name;
  snap_section.hidden = false;
  snap_message.hidden = true;
  load_snapshots();
}
window.vantorel_open_snapshots = open_snapshots;

snap_form.addEventListener('submit', async (ev) => {
  ev.preventDefault();
  if (current === null) return;
  const name = document.getElementById('snapshot-name').value.trim() || 'Snapshot';
  const description = document.getElementById('snapshot-description').value;
  if (!PATH_SAFE.test(name)) {
    show(snap_message, 'A snapshot name may hold letters, digits and - _ . ~ ! $ & \' ( ) * + , ; = : @ / only, ' +
      'so that it can be restored and deleted later.', 'error');
    return;
  }
  try {
    await busy(document.getElementById('snapshot-create'),
      () => vm_call('POST', `/api/vms/${current.id}/snapshots`, { name, description }));
    show(snap_message, `Snapshot “${name}” was taken.`, 'ok');
    snap_form.reset();
  } catch (e) {
    // libvirt's own words, and what they mean for the VMs made here.
    const uefi = /pflash|internal snapshots/i.test(e.message)
      ? ' VMs made here start with UEFI firmware, for which this libvirt cannot take internal snapshots.' : '';
    show(snap_message, e.message + uefi, 'error');
  }
  await load_snapshots();
});

document.getElementById('snapshot-close').addEventListener('click', () => {
  snap_section.hidden = true;
  current = null;
});

function open_from_hash() {
  const m = /^#snapshots-(\d+)$/.exec(window.location.hash);
  if (m) open_snapshots(Number(m[1]));
}
window.addEventListener('hashchange', open_from_hash);
document.getElementById('readiness-refresh').addEventListener('click', () => {
  load_readiness();
  load_diagnostics();
});

load_readiness();
load_diagnostics();
open_from_hash();
