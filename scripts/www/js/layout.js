// The frame of every page: navigation, the session's user and rights, sign-out, the message
// area and the confirmation dialog. A page calls initLayout() first and builds in <main>.
//
//   const session = await initLayout({ page: 'home', title: 'Overview', subnav: [...] });
//   session.rights   255 full rights, 1 read-only (others as stored)
//   session.user     the signed-in user's name, '' with the login off
//   session.loginOn  whether the program asks for a login
//   session.settings the settings row (cfg_getSetting), null when it could not be read
//
// Controls that only a user with full rights may use carry data-rights="255": applyRights()
// removes them for everyone else, so no one sees a control that the program would refuse.
// The pages of the technician hang below "Setup" (setup.html) and give their own subnav.
import * as api from './api.js';

const pages = [
  { id: 'home', href: 'root/home.html', text: 'Overview' },
  { id: 'archive', href: 'root/archive.html', text: 'Archive' },
  { id: 'events', href: 'root/events.html', text: 'Event log' },
  { id: 'setup', href: 'root/setup.html', text: 'Setup' },
];

export const session = { rights: 0, user: '', loginOn: false, settings: null };

function cookie(name) {
  for (const part of document.cookie.split(';')) {
    const [k, ...v] = part.trim().split('=');
    if (k === name) {
      try {
        return decodeURIComponent(v.join('='));
      } catch {
        return v.join('=');
      }
    }
  }
  return '';
}

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : v);
  }
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}
export { el };

let messageArea = null;
let messageTimer = null;

// Shows a message in the page's message area; kind is 'error', 'info' or 'ok'. Errors stay until
// dismissed or replaced, the others fade after a while.
export function showMessage(text, kind = 'error') {
  if (!messageArea) return;
  clearTimeout(messageTimer);
  const label = { error: 'Error:', info: 'Note:', ok: 'Done:' }[kind] || '';
  messageArea.replaceChildren(
    el('div', { class: `message message-${kind}`, role: kind === 'error' ? 'alert' : 'status' },
      el('strong', { text: label }), ' ', el('span', { class: 'message-text', text }),
      el('button', { type: 'button', class: 'link', 'aria-label': 'Dismiss the message', onclick: clearMessage, text: '\u00d7' })),
  );
  if (kind !== 'error') messageTimer = setTimeout(clearMessage, 6000);
}
export function clearMessage() {
  if (messageArea) messageArea.replaceChildren();
}
// An error of a call, with the program's own message (and its details where it gave some).
export function showError(err, what = '') {
  if (err && err.name === 'AbortError') return;
  const text = err instanceof api.ApiError ? err.message + (err.details ? ` (${err.details})` : '') : String(err?.message || err);
  showMessage(what ? `${what}: ${text}` : text, 'error');
}

// A modal confirmation; resolves true when confirmed. Escape and "Cancel" resolve false.
export function confirmDialog(text, confirmLabel = 'Delete') {
  return new Promise((resolve) => {
    const dialog = el('dialog', { class: 'confirm', 'aria-labelledby': 'confirm-text' },
      el('p', { id: 'confirm-text', text }),
      el('div', { class: 'buttons' },
        el('button', { type: 'button', value: 'cancel', class: 'secondary', text: 'Cancel' }),
        el('button', { type: 'button', value: 'ok', class: 'danger', text: confirmLabel })));
    for (const b of dialog.querySelectorAll('button')) b.addEventListener('click', () => dialog.close(b.value));
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(dialog.returnValue === 'ok');
    });
    document.body.append(dialog);
    dialog.showModal();
    dialog.querySelector('button.secondary').focus();
  });
}

// Runs one action of the user; a refusal shows the program's message. Returns whether it worked.
export async function attempt(what, action) {
  try {
    await action();
    return true;
  } catch (e) {
    showError(e, what);
    return false;
  }
}

// The pager under a table: first, previous, next and last page, and the page size. onTurn() runs
// after every change; the page tells the pager how many pages there are with show().
export class Pager {
  constructor(host, { sizes = [25, 50, 100], size = 50, label = 'Rows per page', onTurn }) {
    this.page = 0;
    this.pages = 1;
    this.onTurn = onTurn;
    const button = (id, text, name, to) => el('button', {
      type: 'button', class: 'secondary small', id, 'aria-label': name, text, onclick: () => this.turn(to()),
    });
    this.buttons = [
      button('first-page', '\u00ab', 'First page', () => 0),
      button('prev-page', '\u2039', 'Previous page', () => this.page - 1),
      button('next-page', '\u203a', 'Next page', () => this.page + 1),
      button('last-page', '\u00bb', 'Last page', () => Infinity),
    ];
    this.text = el('span', { id: 'page-text', role: 'status', text: '\u2013' });
    this.select = el('select', { id: 'page-size' },
      ...sizes.map((n) => el('option', { value: n, selected: n === size, text: String(n) })));
    this.select.addEventListener('change', () => {
      this.page = 0;
      this.onTurn();
    });
    host.classList.add('pager');
    host.replaceChildren(this.buttons[0], this.buttons[1], this.text, this.buttons[2], this.buttons[3],
      el('label', { class: 'field' }, el('span', { text: label }), this.select));
  }
  get size() {
    return Number(this.select.value);
  }
  turn(to) {
    const page = Math.min(Math.max(0, to), this.pages - 1);
    if (page === this.page) return;
    this.page = page;
    this.onTurn();
  }
  show(pages, text) {
    this.pages = Math.max(1, pages);
    this.page = Math.min(this.page, this.pages - 1);
    this.text.textContent = text;
    this.buttons[0].disabled = this.buttons[1].disabled = this.page === 0;
    this.buttons[2].disabled = this.buttons[3].disabled = this.page >= this.pages - 1;
  }
}

export function applyRights(container = document) {
  for (const node of container.querySelectorAll('[data-rights]')) {
    if (session.rights < Number(node.dataset.rights)) node.remove();
  }
}

function signOut() {
  // The program ends the session and sends the browser to the login page.
  location.href = api.logoutUrl();
}

export async function initLayout({ page, title, subnav = [] } = {}) {
  api.onSignedOut(() => {
    location.href = api.pageUrl('login.html');
  });
  document.title = title ? `${title} \u2013 Dalvoran` : 'Dalvoran';
  const main = document.querySelector('main');
  main.id ||= 'main';
  main.tabIndex = -1;

  const user = el('span', { class: 'user', id: 'session-user' });
  const nav = el('nav', { class: 'pages', 'aria-label': 'Pages' },
    el('ul', {}, ...pages.map((p) => el('li', {}, el('a', {
      href: api.pageUrl(p.href), 'aria-current': p.id === page ? 'page' : null, text: p.text,
    })))));
  const header = el('header', { class: 'top' },
    el('a', { class: 'skip', href: '#main', text: 'Skip to the content' }),
    el('a', { class: 'brand', href: api.pageUrl('root/home.html'), text: 'Dalvoran' }),
    nav,
    el('div', { class: 'session' }, user));
  document.body.prepend(header);
  if (subnav.length) {
    header.after(el('nav', { class: 'subnav', 'aria-label': 'Section' },
      el('ul', {}, ...subnav.map((s) => el('li', {}, el('a', {
        href: api.pageUrl(s.href), 'aria-current': s.id === page ? 'page' : null, text: s.text,
      }))))));
  }
  messageArea = el('div', { class: 'messages', id: 'messages', 'aria-live': 'polite' });
  main.before(messageArea);
  if (title && !main.querySelector('h1')) main.prepend(el('h1', { text: title }));

  try {
    const info = await api.getGeneralInfo();
    session.rights = Number(info?.userPriv ?? 0);
  } catch (e) {
    showError(e, 'The session could not be read');
  }
  try {
    const settings = await api.cfg.getSetting();
    session.settings = settings;
    session.loginOn = String(settings?.sessionEnabled ?? '0') !== '0' && String(settings?.sessionEnabled) !== 'false';
  } catch {
    session.loginOn = cookie('user') !== '';
  }
  session.user = session.loginOn ? cookie('user') : '';
  const rightsText = session.rights === 255 ? 'full rights' : session.rights === 1 ? 'read-only' : `rights ${session.rights}`;
  user.replaceChildren(
    el('span', { class: 'who', text: session.loginOn ? session.user || '(signed in)' : 'Login off' }),
    el('span', { class: 'rights', id: 'session-rights', text: ` \u00b7 ${rightsText}` }),
  );
  if (session.loginOn) {
    user.append(' ', el('button', { type: 'button', class: 'secondary small', id: 'sign-out', onclick: signOut, text: 'Sign out' }));
  }
  applyRights(document);
  return session;
}
