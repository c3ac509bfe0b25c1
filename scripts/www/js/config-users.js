// The users who sign in to the pages: their names, rights (full or read-only) and passwords.
// A change that would leave no user with full rights is made only after the page has said what
// follows from it; so is a change that takes the signed-in user's own rights away.

import { cfg } from './api.js';
import { canChange, el, field, formValues, initSetupPage, input, notice, pollingBar, select, table, tryChange } from './config-common.js';
import { confirmDialog, session, showError } from './layout.js';

const main = document.getElementById('main');
const rights = [['255', 'full rights'], ['1', 'read-only']];
const listSection = el('section', { class: 'card', 'aria-labelledby': 'users-title' });
const addSection = el('section', { class: 'card', 'aria-labelledby': 'add-user-title' });
let users = [];

const admins = (list) => list.filter((u) => u.permissions === '255');

// Says what a change means when it leaves no administrator, or takes the user's own rights.
async function acceptable(after, self, what) {
  if (admins(after).length === 0) {
    const loginOn = session.loginOn;
    const text = `After this ${what}, no user has full rights. ` + (loginOn
      ? 'The login is on: nobody will be able to change the configuration, the users or the settings from the browser any more, and a configuration file is taken only when it holds a user with full rights.'
      : 'The login is off, so the pages keep full rights for now; but once the login is switched on, nobody could change anything.');
    if (!(await confirmDialog(`${text} Continue?`, 'Continue'))) return false;
  }
  if (self && session.loginOn) {
    const effect = what === 'removal' ? 'you are signed out at once' : 'your session takes the new rights at once';
    return confirmDialog(`This ${what} concerns you (${session.user}): ${effect}.`, 'Continue');
  }
  return true;
}

function passwordFields(prefix) {
  return [
    field('Password', input('password', '', { type: 'password', autocomplete: 'new-password', id: `${prefix}-password` })),
    field('Repeat the password', input('repeat', '', { type: 'password', autocomplete: 'new-password', id: `${prefix}-repeat` })),
  ];
}

function samePasswords(values, where) {
  if (values.password !== values.repeat) {
    where.show('error', 'The two passwords differ.');
    return false;
  }
  return true;
}

function userRow(u) {
  const where = notice(el('div'));
  const self = session.loginOn && u.username === session.user;
  const editForm = el('form', { class: 'inline-form', 'aria-label': `Name and rights of ${u.username}` },
    field('Name', input('username', u.username, { required: true, maxlength: 50 })),
    // Rights stored by other means stay offered as they are, so that saving a name keeps them.
    field('Rights', select('permissions', rights.some(([r]) => r === u.permissions) ? rights
      : [...rights, [u.permissions, `rights ${u.permissions}`]], u.permissions)),
    el('button', { type: 'submit' }, `Save ${u.username}`));
  editForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const values = formValues(editForm);
    const after = users.map((x) => (x === u ? { ...x, permissions: values.permissions } : x));
    if (!(await acceptable(after, self && values.permissions !== u.permissions, 'change'))) return;
    if (await tryChange('editUser', { id: u.idUsers, ...values }, where, '')) await load(`${values.username} saved.`);
  });
  const passForm = el('form', { class: 'inline-form', 'aria-label': `Password of ${u.username}` },
    ...passwordFields(`user-${u.idUsers}`), el('button', { type: 'submit' }, `Set password of ${u.username}`));
  passForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const values = formValues(passForm);
    if (!samePasswords(values, where)) return;
    if (await tryChange('setUserPass', { id: u.idUsers, password: values.password }, where, `Password of ${u.username} set.`)) passForm.reset();
  });
  const remove = el('button', { type: 'button', class: 'danger', onclick: async () => {
    const after = users.filter((x) => x !== u);
    if (!(await confirmDialog(`Remove the user ${u.username}?`, 'Remove'))) return;
    if (!(await acceptable(after, self, 'removal'))) return;
    if (await tryChange('removeUser', { id: u.idUsers }, where, '')) await load(`${u.username} removed.`);
  } }, `Remove ${u.username}`);
  return el('tr', { 'data-user': u.username },
    el('th', { scope: 'row' }, u.username, self ? ' (you)' : ''),
    el('td', {}, rights.find(([r]) => r === u.permissions)?.[1] ?? `rights ${u.permissions}`),
    canChange() ? el('td', {}, editForm, passForm, el('div', { class: 'buttons' }, remove), where.node) : null);
}

async function load(done = '') {
  users = (await cfg.getUsersCfg()) || [];
  const where = notice(el('div'));
  if (done) where.show('ok', done);
  listSection.replaceChildren(el('h2', { id: 'users-title' }, 'Users'), where.node,
    admins(users).length ? '' : el('p', { class: 'message message-info', role: 'status' },
      el('strong', {}, 'Note:'), ' no user has full rights.'),
    table('Users and their rights', canChange() ? ['User', 'Rights', 'Change'] : ['User', 'Rights'], users.map(userRow)));
}

function addForm() {
  const where = notice(el('div'));
  const form = el('form', { class: 'grid-form', 'aria-label': 'New user' },
    field('Name', input('username', '', { required: true, maxlength: 50, id: 'new-user-name' })),
    field('Rights', select('permissions', rights, '1', { id: 'new-user-rights' })),
    ...passwordFields('new-user'),
    el('div', { class: 'buttons' }, el('button', { type: 'submit' }, 'Add user')));
  form.querySelectorAll('[type="password"]').forEach((p) => { p.required = true; });
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const values = formValues(form);
    if (!samePasswords(values, where)) return;
    if (!(await tryChange('addNewUser', { username: values.username, permissions: values.permissions }, where, ''))) return;
    // A new user has no password (and cannot sign in) until one is set.
    const added = ((await cfg.getUsersCfg()) || []).find((u) => u.username === values.username);
    if (!added || !(await tryChange('setUserPass', { id: added.idUsers, password: values.password }, where, ''))) {
      await load();
      return;
    }
    form.reset();
    await load(`${values.username} added.`);
  });
  addSection.replaceChildren(el('h2', { id: 'add-user-title' }, 'Add a user'),
    el('p', { class: 'hint' }, 'Read-only users see the pages but change nothing.'), form, where.node);
}

async function start() {
  await initSetupPage('config-users', 'Users');
  if (canChange()) pollingBar(main);
  main.append(listSection);
  if (canChange()) {
    main.append(addSection);
    addForm();
  }
  try {
    await load();
  } catch (e) {
    showError(e, 'The users could not be read');
  }
}

start();
