import { get, post, show, el, busy } from './api.js';

const STAGES = [
  ['starting', 'Starting'],
  ['applications', 'Applications'],
  ['platform', 'Platform'],
  ['input', 'Input'],
  ['encoders', 'Encoders'],
  ['virtual_machines', 'Virtual machines'],
  ['services', 'Services'],
  ['complete', 'Complete'],
];

const summary = document.getElementById('summary');
const stages = document.getElementById('stages');
const details = document.getElementById('details');
const log_box = document.getElementById('log');
const log_message = document.getElementById('log-message');
let timer = null;

const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;

function draw_stages(current) {
  const at = STAGES.findIndex(([key]) => key === current);
  stages.replaceChildren(...STAGES.map(([key, label], i) => {
    const item = el('li', label);
    const state = at < 0 ? 'pending' : i < at || current === 'complete' ? 'done' : i === at ? 'current' : 'pending';
    item.dataset.state = state;
    if (state === 'current') item.setAttribute('aria-current', 'step');
    return item;
  }));
}

function draw_details(r) {
  const rows = [
    ['Stage', r.startup.stage],
    ['Time in this stage', seconds(r.startup.elapsed_ms)],
    ['Listeners', r.listeners_ready ? 'all listening' : 'not all listening yet'],
    ['Host', r.application_ready ? 'ready' : 'not ready yet'],
    ['Encoder probe', r.capture.last_probe],
    ['Display to capture', r.capture.display_found ? 'found' : 'none found'],
    ['Video encoder', r.capture.encoder_found ? 'found' : 'none found'],
    ['Capture back-end', r.capture.configured_backend || '(automatic)'],
    ['Output', r.capture.configured_output || '(automatic)'],
  ];
  details.replaceChildren(...rows.flatMap(([k, v]) => [el('dt', k), el('dd', v)]));
}

function describe(r) {
  if (r.startup.stage === 'stopping') return ['The host is stopping.', 'info'];
  if (r.application_ready) return ['The host is ready.', 'ok'];
  const notes = [`The host is starting: ${r.startup.stage}.`];
  if (r.startup.taking_longer_than_expected) notes.push('This stage is taking longer than expected.');
  if (r.capture.taking_longer_than_expected) notes.push('The encoder probe is taking longer than expected.');
  const slow = r.startup.taking_longer_than_expected || r.capture.taking_longer_than_expected;
  return [notes.join(' '), slow ? 'error' : 'info'];
}

async function poll() {
  clearTimeout(timer);
  try {
    const r = await get('/api/readiness');
    draw_stages(r.startup.stage);
    draw_details(r);
    const [text, kind] = describe(r);
    show(summary, text, kind);
    if (!r.application_ready && r.startup.stage !== 'stopping') timer = setTimeout(poll, 1000);
  } catch (e) {
    show(summary, e.message, 'error');
    timer = setTimeout(poll, 2000);
  }
}

const LEVELS = ['Verbose', 'Debug', 'Info', 'Warning', 'Error', 'Fatal'];
const level_select = document.getElementById('log-level');
const follow = document.getElementById('log-follow');
let log_text = '';
let follow_timer = null;

// The level of a line that starts a record ("[time]: Level: ..."); lines
// without one continue the record before them.
function line_level(line) {
  const match = /^\[[^\]]*\]: (\w+): /.exec(line);
  return match ? LEVELS.indexOf(match[1]) : -1;
}

function draw_log() {
  const minimum = Number(level_select.value);
  let level = 0;
  const shown = log_text.split('\n').filter((line) => {
    const own = line_level(line);
    if (own >= 0) level = own;
    return level >= minimum;
  });
  log_box.textContent = shown.join('\n');
  log_box.hidden = false;
  show(log_message, log_text ? '' : 'The log is empty.', 'info');
  log_box.scrollTop = log_box.scrollHeight;
}

async function load_log() {
  clearTimeout(follow_timer);
  try {
    const text = await get('/api/logs');
    log_text = typeof text === 'string' ? text : JSON.stringify(text, null, 2);
    draw_log();
    if (follow.checked) follow_timer = setTimeout(load_log, 2000);
  } catch (e) {
    log_box.hidden = true;
    const missing = e.status === 404 || (e.status === 503 && e.message === 'Not available yet');
    show(log_message, missing ? 'This host does not show its log here yet.' : e.message, missing ? 'info' : 'error');
  }
}

document.getElementById('refresh-state').addEventListener('click', poll);
async function power_section() {
  try {
    const r = await get('/api/system/capabilities');
    document.getElementById('power').hidden = !r.shutdown_supported;
  } catch {
    document.getElementById('power').hidden = true;
  }
}

document.getElementById('power-off').addEventListener('click', async (event) => {
  const message = document.getElementById('power-message');
  if (!window.confirm('Power the host machine off now?')) return;
  try {
    const r = await busy(event.target, () => post('/api/system/shutdown'));
    show(message, r.status ? r.message : r.error, r.status ? 'ok' : 'error');
  } catch (e) {
    show(message, e.message, 'error');
  }
});

// The microphone test: the host records while the test runs; the page asks
// for the level five times a second.
const mic_message = document.getElementById('mic-message');
const mic_meter = document.getElementById('mic-meter');
const mic_value = document.getElementById('mic-value');
const mic_test = document.getElementById('mic-test');
const mic_stop = document.getElementById('mic-stop');
let mic_timer = null;

function draw_mic(r) {
  const level = Math.max(0, Math.min(1, Number(r.level) || 0));
  mic_meter.value = level;
  mic_value.value = level.toFixed(2);
  mic_test.disabled = !!r.active;
  mic_stop.disabled = !r.active;
}

async function poll_mic() {
  clearTimeout(mic_timer);
  try {
    const r = await get('/api/sonobus/test-mic');
    draw_mic(r);
    if (r.active) {
      mic_timer = setTimeout(poll_mic, 200);
    } else {
      show(mic_message, 'The test has ended.', 'info');
    }
  } catch (e) {
    show(mic_message, e.message, 'error');
  }
}

mic_test.addEventListener('click', async (event) => {
  try {
    const r = await busy(event.target, () => post('/api/sonobus/test-mic/start'));
    draw_mic(r);
    if (!r.status) {
      show(mic_message, `${r.error}: the host has no source to listen to (see the log).`, 'error');
      return;
    }
    show(mic_message, 'Listening. Speak into the client\'s microphone.', 'ok');
    poll_mic();
  } catch (e) {
    show(mic_message, e.message, 'error');
  }
});

mic_stop.addEventListener('click', async (event) => {
  clearTimeout(mic_timer);
  try {
    draw_mic(await busy(event.target, () => post('/api/sonobus/test-mic/stop')));
    show(mic_message, 'The test is stopped.', 'info');
  } catch (e) {
    show(mic_message, e.message, 'error');
  }
});

document.getElementById('sonobus-open').addEventListener('click', async (event) => {
  try {
    const r = await busy(event.target, () => post('/api/sonobus/open-ui'));
    show(mic_message, r.status ? 'SonoBus is open on the host.' : r.error, r.status ? 'ok' : 'error');
  } catch (e) {
    show(mic_message, e.message, 'error');
  }
});

document.getElementById('refresh-log').addEventListener('click', load_log);
level_select.addEventListener('change', draw_log);
follow.addEventListener('change', load_log);
poll();
load_log();
power_section();
get('/api/sonobus/test-mic').then(draw_mic, () => {});
