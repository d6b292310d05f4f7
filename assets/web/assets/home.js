import { get, show } from './api.js';

const state = document.getElementById('state');

// What the home page says for a readiness reply: [text, kind, ask again].
// Streaming needs both a display to capture and an encoder that took its
// frames; the page names whichever is missing.
function describe(r) {
  if (!r.application_ready) {
    return [`Starting: ${r.startup.stage}. Follow it on the Troubleshooting page.`, 'info', true];
  }
  const capture = r.capture || {};
  switch (capture.last_probe) {
    case 'not_started':
    case 'probing':
      return ['Looking for a display to capture and a video encoder…', 'info', true];
    case 'paused_for_vm':
      return ['Cannot stream: the graphics card is reserved for virtual machines, so no display can be captured.',
              'error', false];
    default:
      break;
  }
  if (capture.display_found && capture.encoder_found) {
    return ['Ready to stream.', 'ok', false];
  }
  if (!capture.display_found) {
    return ['Cannot stream: no display can be captured, so no video encoder could be tried. ' +
            'Start the host inside a desktop session, or check that a monitor is connected and switched on.',
            'error', false];
  }
  return ['Cannot stream: a display can be captured, but no video encoder works on this machine. ' +
          'The Troubleshooting page shows the log of the encoders tried.', 'error', false];
}

async function load() {
  try {
    const [text, kind, again] = describe(await get('/api/readiness'));
    show(state, text, kind);
    if (again) setTimeout(load, 2000);
  } catch (e) {
    show(state, e.message, 'error');
  }
}

load();
