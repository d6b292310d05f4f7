import { get, post, show, el, busy } from './api.js';

const form = document.getElementById('pin-form');
const pin_input = document.getElementById('pin');
const name_input = document.getElementById('device-name');
const result = document.getElementById('result');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function paired_uuids() {
  try {
    const r = await get('/api/clients/list');
    return new Map(r.named_certs.map((c) => [c.uuid, c.name]));
  } catch {
    return null;  // the list is a bonus here; the PIN reply is what counts
  }
}

// After the client took the PIN it finishes pairing on its own; watch the
// list for a new entry for a few seconds.
async function wait_for_new_client(before) {
  for (let i = 0; i < 20; i++) {
    const now = await paired_uuids();
    if (now && before) {
      for (const [uuid, name] of now) if (!before.has(uuid)) return name || uuid;
    }
    await sleep(500);
  }
  return null;
}

function report(lines, kind) {
  result.replaceChildren(...lines.map((line) => el('p', line)));
  result.dataset.kind = kind;
  result.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  result.hidden = false;
}

async function send(event) {
  event.preventDefault();
  const pin = pin_input.value.trim();
  if (!/^[0-9]{4}$/.test(pin)) {
    report(['Type the four digits the client shows.'], 'error');
    return pin_input.focus();
  }
  const submit = form.querySelector('button[type=submit]');
  await busy(submit, async () => {
    const before = await paired_uuids();
    let reply;
    try {
      reply = await post('/api/pin', { pin, name: name_input.value.trim() });
    } catch (e) {
      return report([e.message], 'error');
    }
    if (!reply.status) {
      return report(['No client was waiting for this PIN, so nothing was paired.',
        'Start pairing on the client, then type the PIN it shows while it waits.'], 'error');
    }
    report(['A client was waiting and received the PIN. Waiting for it to finish pairing…'], 'info');
    const name = await wait_for_new_client(before);
    if (name) {
      report(['A client was waiting and received the PIN.', `Pairing succeeded: “${name}” is now paired.`], 'ok');
      form.reset();
    } else {
      report(['A client was waiting and received the PIN, but it has not finished pairing.',
        'If the client reports a wrong PIN, start again and check the digits.'], 'error');
    }
  });
}

form.addEventListener('submit', send);
