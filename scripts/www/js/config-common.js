// What the technician's pages share: their frame and section navigation, building forms, the
// message beside a form, and the one refusal that every change can meet: the program takes no configuration change while it polls ("App is in visual mode").
// A form that meets it offers to stop polling and send the same change again.

import { ApiError, cfg, getAppState, startPolling, stopPolling } from './api.js';
import { el as element, initLayout, session } from './layout.js';

export const visualMode = 'App is in visual mode';

// The pages below "Setup", in the order of the section's navigation.
const sectionPages = [
  { id: 'setup', href: 'root/setup.html', text: 'Connections and devices' },
  { id: 'config-views', href: 'root/config-views.html', text: 'Views and alarms' },
  { id: 'config-users', href: 'root/config-users.html', text: 'Users' },
  { id: 'config-settings', href: 'root/config-settings.html', text: 'Settings and mail' },
  { id: 'config-files', href: 'root/config-files.html', text: 'Configuration files and updates' },
];

// The frame of a technician's page; resolves with the session (rights 255 may change things).
export async function initSetupPage(id, title) {
  const s = await initLayout({ page: id, title, subnav: sectionPages });
  // The section's pages all belong to "Setup" in the main navigation.
  document.querySelector('nav.pages a[href$="root/setup.html"]')?.setAttribute('aria-current', 'page');
  return s;
}

export function canChange() {
  return session.rights === 255;
}

// The layout's element builder, taking lists of children too (rows, options) and leaving out false.
export function el(tag, attrs = {}, ...children) {
  return element(tag, attrs, ...children.flat(Infinity).filter((c) => c !== false));
}

// A labelled control: the label wraps its control, so the name is read with it and a click on
// the text reaches the control.
export function field(label, control, hint = '') {
  return el('label', { class: 'field' }, el('span', { class: 'field-label' }, label), control,
    hint ? el('small', { class: 'field-hint' }, hint) : null);
}

export function input(name, value = '', attrs = {}) {
  return el('input', { name, value: value ?? '', ...attrs });
}

export function select(name, options, value, attrs = {}) {
  const chosen = String(value ?? options[0]?.[0] ?? '');
  // The chosen option carries "selected", so that a form's reset comes back to it.
  return el('select', { name, ...attrs },
    options.map(([v, text]) => el('option', { value: String(v), selected: String(v) === chosen }, text)));
}

// The message area of one form or section. Each message starts with a word that says what it
// is, so the colour is never the only sign; errors are announced at once (role alert).
const kinds = { error: 'Error:', ok: 'Done:', info: 'Note:', busy: 'Working:' };
export class Notice {
  constructor(node) {
    this.node = node;
    node.classList.add('notice-area');
    node.setAttribute('aria-live', 'polite');
  }
  show(kind, text, ...extra) {
    this.node.replaceChildren(el('div', { class: `message message-${kind === 'busy' ? 'info' : kind}`, role: kind === 'error' ? 'alert' : 'status' },
      el('strong', {}, kinds[kind] || ''), ' ', el('span', { class: 'message-text' }, text, ...extra)));
  }
  error(e, ...extra) {
    this.show('error', errorText(e), ...extra);
  }
  clear() {
    this.node.replaceChildren();
  }
}
export function notice(parent) {
  const node = el('div');
  parent.append(node);
  return new Notice(node);
}

export function errorText(e) {
  if (e instanceof ApiError) return e.details ? `${e.message} (${e.details})` : e.message;
  return String(e?.message || e);
}

// Waits until the program reports the polling state wanted; the flag timer turns a request into
// a start or stop within about a second, a stop waits for the lines to finish their reads.
export async function waitForState(state, timeoutMs = 20000) {
  const until = performance.now() + timeoutMs;
  for (;;) {
    const reply = await getAppState();
    if (reply?.state === state) return;
    if (performance.now() > until) throw new Error(`Polling did not become ${state} in time`);
    await new Promise((r) => setTimeout(r, 300));
  }
}

const pollingListeners = new Set();
// Calls `listener(state)` whenever a page of this module stops or starts polling.
export function onPollingChange(listener) {
  pollingListeners.add(listener);
}
export async function setPolling(run) {
  await (run ? startPolling() : stopPolling());
  await waitForState(run ? 'running' : 'idle');
  for (const listener of pollingListeners) listener(run ? 'running' : 'idle');
}

// Runs one configuration change (cfg[name] with params) and reports it in `where`. When the
// program refuses it because polling runs, the notice says so and offers to stop polling and
// send the change again. Resolves with the reply, or null when the change did not happen.
export async function change(name, params, where, done = 'Saved.') {
  where.show('busy', 'Saving…');
  try {
    const reply = await cfg[name](params);
    if (done) where.show('ok', done);
    else where.clear();
    return reply ?? {};
  } catch (e) {
    if (!(e instanceof ApiError) || e.message !== visualMode) throw e;
    return new Promise((resolve, reject) => {
      const stop = el('button', { type: 'button', onclick: async () => {
        stop.disabled = true;
        try {
          where.show('busy', 'Stopping polling…');
          await setPolling(false);
          resolve(await change(name, params, where, done));
        } catch (err) {
          reject(err);
        }
      } }, 'Stop polling and save');
      const leave = el('button', { type: 'button', class: 'secondary', onclick: () => {
        where.show('info', 'Nothing was saved: polling runs.');
        resolve(null);
      } }, 'Keep polling');
      where.show('error', 'The program takes no change while it polls (“App is in visual mode”). ', stop, ' ', leave);
      stop.focus();
    });
  }
}

// Runs a change and shows its refusal in `where` instead of throwing.
export async function tryChange(name, params, where, done) {
  try {
    return await change(name, params, where, done);
  } catch (e) {
    where.error(e);
    return null;
  }
}

// The polling state with its start and stop, shown on every technician's page: changes need it stopped.
export function pollingBar(parent) {
  const state = el('span', { class: 'polling-state' }, '…');
  const button = el('button', { type: 'button', class: 'secondary' }, '…');
  const where = notice(el('div'));
  const bar = el('div', { class: 'polling-bar', role: 'region', 'aria-label': 'Polling' },
    el('span', {}, 'Polling: '), state, ' ', button, where.node);
  parent.append(bar);
  let current = '';
  function show(s) {
    current = s;
    state.textContent = s === 'running' ? 'running (changes are refused)' : 'stopped (changes allowed)';
    state.dataset.state = s;
    button.textContent = s === 'running' ? 'Stop polling' : 'Start polling';
  }
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      where.clear();
      await setPolling(current !== 'running');
    } catch (e) {
      where.error(e);
    } finally {
      button.disabled = false;
    }
  });
  onPollingChange(show);
  getAppState().then((r) => show(r?.state || 'idle'), (e) => where.error(e));
  return bar;
}

// A table with a caption and header cells, scrolling on its own where the screen is narrow.
export function table(caption, headers, rows) {
  return el('div', { class: 'table-wrap' }, el('table', {}, el('caption', {}, caption),
    el('thead', {}, el('tr', {}, headers.map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, rows)));
}

// Reads the named controls of a form into an object of texts (checkboxes give 1 or 0).
export function formValues(form) {
  const out = {};
  for (const control of form.elements) {
    if (!control.name) continue;
    out[control.name] = control.type === 'checkbox' ? (control.checked ? 1 : 0) : control.value;
  }
  return out;
}
