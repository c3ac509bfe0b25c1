// The program's settings (poll interval, pause between read blocks, the login, polling at start)
// and the mail account that alarm mails go out through, with a test mail whose outcome is shown.

import { cfg, sendTestEmail } from './api.js';
import { canChange, el, field, formValues, initSetupPage, input, notice, pollingBar, select, tryChange } from './config-common.js';
import { confirmDialog, showError } from './layout.js';

const main = document.getElementById('main');
const settingsSection = el('section', { class: 'card', 'aria-labelledby': 'settings-title' });
const mailSection = el('section', { class: 'card', 'aria-labelledby': 'mail-title' });
const securities = [['0', 'none (plain SMTP)'], ['1', 'SSL/TLS from the start'], ['2', 'STARTTLS']];

function settingsForm(s) {
  const editable = canChange();
  const where = notice(el('div'));
  const on = (v) => String(v) !== '0' && String(v) !== '' && String(v) !== 'false';
  const form = el('form', { class: 'grid-form', 'aria-label': 'Settings' },
    field('Poll interval (ms)', input('modbusPollInterval', s.modbusPollInterval, { type: 'number', min: 1, required: true, disabled: !editable }),
      'How often every device is read; applies from the next start of polling.'),
    field('Pause between read blocks (ms)', input('modbusIterDelay', s.modbusIterDelay, { type: 'number', min: 0, required: true, disabled: !editable }),
      'The line also waits 20 ms of its own.'),
    field('Login required', input('sessionEnabled', '', { type: 'checkbox', checked: on(s.sessionEnabled), disabled: !editable }),
      'Users sign in with a name and password.'),
    field('Start polling when the program starts', input('defaultAppState', '', { type: 'checkbox', checked: String(s.defaultAppState) === '1', disabled: !editable })));
  if (editable) form.append(el('div', { class: 'buttons' }, el('button', { type: 'submit' }, 'Save settings')));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const values = formValues(form);
    const loginTurnsOn = values.sessionEnabled === 1 && !on(s.sessionEnabled);
    if (loginTurnsOn && !(await confirmDialog('With the login on, every page asks for a user name and password from the next request, ' +
      'this one included. Make sure a user with full rights has a password you know (Admin starts with an empty one).', 'Switch the login on'))) return;
    if (!(await tryChange('saveSetting', values, where, 'Settings saved.'))) return;
    if (loginTurnsOn) location.reload();
    else s = { ...s, ...values };
  });
  settingsSection.replaceChildren(el('h2', { id: 'settings-title' }, 'Program settings'), form, where.node);
}

function mailForm(m) {
  const editable = canChange();
  const where = notice(el('div'));
  const testWhere = notice(el('div'));
  const text = (name, label, attrs = {}) => field(label, input(name, m[name] ?? '', { disabled: !editable, ...attrs }));
  const form = el('form', { 'aria-label': 'Mail account' },
    el('div', { class: 'grid-form' },
      text('serverName', 'SMTP server', { placeholder: 'smtp.example.com' }),
      text('port', 'Port', { type: 'number', min: 1, max: 65535 }),
      field('Security', select('security', securities, m.security ?? '1', { disabled: !editable })),
      text('username', 'User name', { autocomplete: 'off' }),
      text('password', 'Password', { type: 'password', autocomplete: 'new-password' }),
      text('sourceEmailAddress', 'Sender address', { type: 'email' })));
  if (editable) {
    const address = input('testEmailAddress', '', { type: 'email', placeholder: 'you@example.com' });
    const testButton = el('button', { type: 'button', class: 'secondary' }, 'Send a test mail');
    testButton.addEventListener('click', async () => {
      if (!address.value) {
        testWhere.show('error', 'Give the address the test mail goes to.');
        address.focus();
        return;
      }
      testButton.disabled = true;
      testWhere.show('busy', `Sending a test mail to ${address.value} with the settings above…`);
      try {
        // The test uses the settings as typed, saved or not.
        await sendTestEmail({ ...formValues(form), testEmailAddress: address.value });
        testWhere.show('ok', `The server took the test mail for ${address.value}.`);
      } catch (e) {
        testWhere.error(e);
      } finally {
        testButton.disabled = false;
      }
    });
    form.append(el('div', { class: 'buttons' }, el('button', { type: 'submit' }, 'Save mail account')), where.node,
      el('fieldset', { class: 'inline' }, el('legend', {}, 'Test the account'), field('Send a test mail to', address), testButton),
      testWhere.node);
  }
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const values = formValues(form);
    delete values.testEmailAddress;
    await tryChange('saveSMTPSetting', values, where, 'Mail account saved; alarm mails use it from the next start of polling.');
  });
  mailSection.replaceChildren(el('h2', { id: 'mail-title' }, 'Mail account for alarm mails'), form);
}

async function start() {
  await initSetupPage('config-settings', 'Settings and mail');
  if (canChange()) pollingBar(main);
  main.append(settingsSection, mailSection);
  try {
    const [settings, smtp] = await Promise.all([cfg.getSetting(), cfg.getSMTPSetting()]);
    settingsForm(settings || {});
    mailForm(smtp || {});
  } catch (e) {
    showError(e, 'The settings could not be read');
  }
}

start();
