// Talking to the host: every failure becomes an Error whose message is the
// host's own text, so pages can always show something.

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

function parse_json(text) {
  try {
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

function failure_text(status, status_text, data, text) {
  if (data && typeof data.error === 'string' && data.error) return data.error;
  const plain = text.trim();
  if (status === 503 && plain === 'Initializing') {
    return 'Initializing: the host is still starting. Try again in a moment, or follow it on the Troubleshooting page.';
  }
  return plain || `The host answered ${status} ${status_text}`.trim();
}

// method, path, and an optional body sent as JSON. Resolves to the parsed
// JSON (or the text when the reply is not JSON).
export async function call(method, path, body) {
  const init = { method, headers: {}, cache: 'no-store', credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (e) {
    throw new ApiError(`The host did not answer (${e.message})`, 0);
  }
  const text = await response.text();
  const is_json = (response.headers.get('Content-Type') || '').includes('json');
  const data = is_json ? parse_json(text) : null;
  if (!response.ok) {
    throw new ApiError(failure_text(response.status, response.statusText, data, text), response.status);
  }
  return data ?? text;
}

export const get = (path) => call('GET', path);
export const post = (path, body) => call('POST', path, body ?? {});

// Shows a message (kind: "ok", "error", "info"); an empty text hides it.
export function show(element, text, kind = 'info') {
  element.textContent = text;
  element.dataset.kind = kind;
  element.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  element.hidden = !text;
}

// An element holding plain text: outside text never becomes markup.
export function el(tag, text, class_name) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (class_name) node.className = class_name;
  return node;
}

export function button(label, on_click, class_name) {
  const node = el('button', label, class_name);
  node.type = 'button';
  node.addEventListener('click', on_click);
  return node;
}

// Runs an action with the button disabled, so a double click sends once.
export async function busy(control, action) {
  control.disabled = true;
  try {
    return await action();
  } finally {
    control.disabled = false;
  }
}
