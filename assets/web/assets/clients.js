import { get, post, show, el, button, busy } from './api.js';

const list = document.getElementById('clients');
const empty = document.getElementById('empty');
const message = document.getElementById('message');
const all_zone = document.getElementById('all-zone');
const confirm_all = document.getElementById('confirm-all');
const unpair_all = document.getElementById('unpair-all');

async function unpair(client, control) {
  try {
    const r = await busy(control, () => post('/api/clients/unpair', { uuid: client.uuid }));
    show(message, r.status ? `“${client.name}” was unpaired.` : `“${client.name}” was no longer paired.`, r.status ? 'ok' : 'info');
  } catch (e) {
    show(message, e.message, 'error');
  }
  await load();
}

function row(client) {
  const item = el('li', undefined, 'row');
  const label = el('div', undefined, 'row-text');
  label.append(el('strong', client.name || '(no name)', 'client-name'), el('span', client.uuid, 'hint mono'));
  const control = button('Unpair', () => unpair(client, control));
  control.setAttribute('aria-label', `Unpair ${client.name}`);
  item.append(label, control);
  return item;
}

async function load() {
  try {
    const r = await get('/api/clients/list');
    list.replaceChildren(...r.named_certs.map(row));
    empty.hidden = r.named_certs.length > 0;
    all_zone.hidden = r.named_certs.length === 0;
  } catch (e) {
    show(message, e.message, 'error');
  }
}

function ask(show_question) {
  confirm_all.hidden = !show_question;
  unpair_all.hidden = show_question;
}

unpair_all.addEventListener('click', () => {
  ask(true);
  document.getElementById('unpair-all-no').focus();
});
document.getElementById('unpair-all-no').addEventListener('click', () => ask(false));
document.getElementById('unpair-all-yes').addEventListener('click', async (event) => {
  try {
    await busy(event.currentTarget, () => post('/api/clients/unpair-all', {}));
    show(message, 'Every client was unpaired.', 'ok');
  } catch (e) {
    show(message, e.message, 'error');
  }
  ask(false);
  await load();
});

load();
