// The configuration as files: the script and the whole-database backup out, either of them back
// in (with the upload's progress and the program's reason when it refuses); clearing and
// converting the database; and updates of the pages from the update server.

import { check4Updates, getGeneralInfo, getUpdateStatus, pageUrl, readReply, startUpdating } from './api.js';
import { canChange, change, el, initSetupPage, notice, pollingBar } from './config-common.js';
import { confirmDialog, showError } from './layout.js';

const main = document.getElementById('main');

function exportSection() {
  return el('section', { class: 'card', 'aria-labelledby': 'export-title' },
    el('h2', { id: 'export-title' }, 'Save the configuration'),
    el('p', {}, 'The script holds the configuration (connections, devices, views, alarms, users, settings and the mail account); ' +
      'the backup is the whole database, archive and event log included.'),
    el('div', { class: 'buttons' },
      el('a', { class: 'button', href: pageUrl('exportConfig.html'), download: 'Dalvoren_cfg.sql', id: 'export-script' }, 'Download the configuration script'),
      el('a', { class: 'button secondary', href: pageUrl('exportConfig.html?withArchive=1'), download: 'db_backup.sqlite', id: 'export-backup' },
        'Download the database backup')));
}

// The upload with its progress; resolves with the program's reply text.
function upload(file, progress) {
  return new Promise((resolve, reject) => {
    const body = new FormData();
    body.append('uploadedfile', file, file.name);
    const request = new XMLHttpRequest();
    request.open('POST', pageUrl('importConfig.html'));
    request.upload.addEventListener('progress', (ev) => {
      if (ev.lengthComputable) progress.value = (ev.loaded / ev.total) * 100;
    });
    request.addEventListener('load', () => {
      progress.value = 100;
      if (request.status === 200) resolve(request.responseText);
      else reject(new Error(`The program answered ${request.status} ${request.statusText}`));
    });
    request.addEventListener('error', () => reject(new Error('The upload did not reach the program')));
    request.send(body);
  });
}

function importSection() {
  const where = notice(el('div'));
  const file = el('input', { type: 'file', name: 'uploadedfile', accept: '.sql,.sqlite', id: 'import-file', required: true });
  const progress = el('progress', { max: 100, value: 0, hidden: true, 'aria-label': 'Upload progress' });
  const form = el('form', { 'aria-label': 'Load a configuration' },
    el('label', { class: 'field', for: 'import-file' }, el('span', {}, 'Configuration script (.sql) or database backup (.sqlite)')), file,
    el('div', { class: 'buttons' }, el('button', { type: 'submit' }, 'Load the file'), progress), where.node);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const chosen = file.files[0];
    if (!chosen) return;
    const what = chosen.name.endsWith('.sqlite') ? 'the whole database, archive and event log included' : 'the configuration; the archive and the event log are emptied';
    if (!(await confirmDialog(`Loading ${chosen.name} replaces ${what}. Continue?`, 'Load'))) return;
    progress.hidden = false;
    progress.value = 0;
    where.show('busy', `Sending ${chosen.name}…`);
    try {
      readReply(await upload(chosen, progress), 'importConfig');
      where.show('ok', `${chosen.name} is loaded. The program uses it from the next start of polling.`);
      form.reset();
    } catch (e) {
      where.error(e);
    } finally {
      progress.hidden = true;
    }
  });
  return el('section', { class: 'card', 'aria-labelledby': 'import-title' }, el('h2', { id: 'import-title' }, 'Load a configuration'), form);
}

function databaseSection() {
  const where = notice(el('div'));
  const step = (label, name, question, done) => el('button', { type: 'button', class: name === 'clearDatabase' ? 'danger' : 'secondary', onclick: async () => {
    if (!(await confirmDialog(question, label))) return;
    try {
      if (await change(name, {}, where, done) && name === 'clearDatabase') setTimeout(() => location.reload(), 1500);
    } catch (e) {
      where.error(e);
    }
  } }, label);
  return el('section', { class: 'card', 'aria-labelledby': 'database-title' }, el('h2', { id: 'database-title' }, 'Database'),
    el('div', { class: 'buttons' },
      step('Clear the database', 'clearDatabase', 'Clearing deletes every connection, device, view, alarm, user but Admin (whose password becomes empty), ' +
        'the archive and the event log. Download a backup first if you may need them. Clear the database?', 'The database is cleared.'),
      step('Convert an older database', 'convertDatabase', 'Converting brings a database of an earlier version up to the current one, in place. Convert it?',
        'The database is converted.')),
    where.node);
}

// --- updates ---

// The update server answers a list of modules, as an array or under "modules": names, or objects
// naming themselves by "name" or "moduleName" with an optional "version" and "description".
function modulesOf(reply) {
  const list = Array.isArray(reply) ? reply : Array.isArray(reply?.modules) ? reply.modules : null;
  if (!list) return null;
  return list.map((m) => (typeof m === 'object' && m !== null
    ? { name: String(m.name ?? m.moduleName ?? ''), text: [m.version, m.description].filter(Boolean).join(' – ') }
    : { name: String(m), text: '' })).filter((m) => m.name);
}

function updatesSection() {
  const where = notice(el('div'));
  const list = el('div', { class: 'update-list' });
  const progress = el('progress', { max: 100, hidden: true, 'aria-label': 'Update progress' });
  const check = el('button', { type: 'button' }, 'Check for updates');
  const install = el('button', { type: 'button', hidden: true }, 'Install the chosen modules');
  check.addEventListener('click', async () => {
    check.disabled = true;
    list.replaceChildren();
    install.hidden = true;
    where.show('busy', 'Asking the update server…');
    try {
      const info = await getGeneralInfo();
      const reply = await check4Updates({ json: JSON.stringify({ program: 'Dalvoran', ver: info?.ver, archVer: info?.archVer, osType: info?.osType }) });
      const modules = modulesOf(reply);
      if (!modules) {
        where.show('info', 'The update server answered:');
        list.replaceChildren(el('pre', { class: 'reply' }, typeof reply === 'string' ? reply : JSON.stringify(reply, null, 2)));
      } else if (!modules.length) {
        where.show('ok', 'No update is offered.');
      } else {
        where.show('info', `${modules.length} module${modules.length === 1 ? '' : 's'} offered.`);
        list.replaceChildren(el('fieldset', {}, el('legend', {}, 'Modules to install'), modules.map((m) => el('label', {},
          el('input', { type: 'checkbox', name: 'module', value: m.name, checked: true }), m.name, m.text ? ` (${m.text})` : ''))));
        install.hidden = false;
      }
    } catch (e) {
      where.error(e);
    } finally {
      check.disabled = false;
    }
  });
  install.addEventListener('click', async () => {
    const names = [...list.querySelectorAll('input[name="module"]:checked')].map((c) => c.value);
    if (!names.length) {
      where.show('error', 'Choose at least one module.');
      return;
    }
    install.disabled = check.disabled = true;
    progress.hidden = false;
    progress.removeAttribute('value');
    where.show('busy', `Installing ${names.join(', ')}…`);
    try {
      await startUpdating({ modulesList: JSON.stringify(names) });
      // The program reports "In progress" until the last file is in place, then the outcome.
      for (;;) {
        await new Promise((r) => setTimeout(r, 500));
        const status = await getUpdateStatus();
        if (status?.ok !== 'In progress') {
          progress.value = 100;
          where.show('ok', `${status?.ok ?? 'Finished.'} Reload the pages to use the new files.`,
            el('button', { type: 'button', class: 'secondary small', onclick: () => location.reload() }, 'Reload'));
          break;
        }
      }
    } catch (e) {
      where.error(e);
    } finally {
      install.disabled = check.disabled = false;
      progress.hidden = true;
    }
  });
  return el('section', { class: 'card', 'aria-labelledby': 'updates-title' }, el('h2', { id: 'updates-title' }, 'Updates'),
    el('p', { class: 'hint' }, 'Modules of the pages come from the update server named in config.ini.'),
    el('div', { class: 'buttons' }, check, install, progress), where.node, list);
}

async function start() {
  await initSetupPage('config-files', 'Configuration files and updates');
  if (!canChange()) {
    main.append(el('p', {}, 'Saving and loading configurations and installing updates need full rights.'));
    return;
  }
  pollingBar(main);
  try {
    main.append(exportSection(), importSection(), databaseSection(), updatesSection());
  } catch (e) {
    showError(e);
  }
}

start();
