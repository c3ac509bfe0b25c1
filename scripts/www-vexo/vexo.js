// Vexo's page: one Modbus device over a serial line or TCP: connect, identify, read and write
// its registers in every type and word order the program knows, search the network, and list
// the installed modules. Every refusal is shown with the program's own message.

const $ = (id) => document.getElementById(id);

class VexoError extends Error {}

// One call of ajax.html. Vexo answers JSON with "ok", "error" or data; an empty body means its
// Modbus engine stayed busy for 5 s.
async function call(func, params = {}, { keepText = false } = {}) {
  let response;
  try {
    response = await fetch('ajax.html', { method: 'POST', body: new URLSearchParams({ func, ...params }), cache: 'no-store' });
  } catch (e) {
    throw new VexoError(`Vexo does not answer (${e.message})`);
  }
  const text = await response.text();
  if (!response.ok) throw new VexoError(`Vexo answered ${response.status}`);
  if (text === '') {
    if (func === 'getSearchedDevices') return [];
    throw new VexoError('Vexo is busy with another request to the device; try again.');
  }
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    return text;
  }
  if (reply && typeof reply === 'object' && !Array.isArray(reply) && reply.error) throw new VexoError(String(reply.error));
  return keepText ? text : reply;
}

const labels = { error: 'Error:', ok: 'Done:', info: 'Note:', busy: 'Working:' };
function show(area, kind, text) {
  const box = document.createElement('div');
  box.className = `message message-${kind === 'busy' ? 'info' : kind}`;
  box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  const label = document.createElement('strong');
  label.textContent = labels[kind];
  const body = document.createElement('span');
  body.className = 'message-text';
  body.textContent = text;
  box.append(label, ' ', body);
  $(area).replaceChildren(box);
}

// Runs a call for a button: disabled meanwhile, the outcome or the refusal in `area`.
async function act(button, area, busy, work) {
  button.disabled = true;
  show(area, 'busy', busy);
  try {
    await work();
  } catch (e) {
    show(area, 'error', e.message);
  } finally {
    button.disabled = false;
  }
}

function option(value, text) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  return o;
}

function row(...cells) {
  const tr = document.createElement('tr');
  for (const c of cells) {
    const td = document.createElement('td');
    td.append(c);
    tr.append(td);
  }
  return tr;
}

// --- connection ---

function showLink(connected, type) {
  const badge = $('link-state');
  badge.textContent = connected ? `\u2713 connected (${type === 'tcp' ? 'Modbus TCP' : 'serial'})` : '\u2716 not connected';
  badge.className = `badge ${connected ? 'badge-ok' : 'badge-idle'}`;
}

function lineType() {
  return document.querySelector('input[name="connType"]:checked').value;
}
function showLineFields() {
  const tcp = lineType() === 'tcp';
  $('tcp-fields').hidden = !tcp;
  $('serial-fields').hidden = tcp;
  for (const c of $('tcp-fields').querySelectorAll('input')) c.required = tcp;
}

async function loadSettings() {
  const s = await call('getPortSettings');
  const ports = Object.values(s.ports || {});
  $('port').replaceChildren(...(ports.length ? ports.map((p) => option(p.portName, p.friendName && p.friendName !== p.portName ? `${p.portName} (${p.friendName})` : p.portName))
    : [option('', 'no serial port found')]));
  $('baud').replaceChildren(...Object.entries(s.baudRate || {}).map(([i, b]) => option(i, `${b} bit/s`)));
  $('mode').replaceChildren(...Object.entries(s.mode || {}).map(([i, m]) => option(i, m)));
  const u = s.userSettings || {};
  $('ip').value = u.tcpIp ?? '';
  $('tcp-port').value = u.tcpPort ?? 502;
  $('slave').value = u.slaveID ?? 1;
  $('timeout').value = u.timeout ?? 1000;
  $('baud').value = String(u.baudRate ?? 3);
  $('mode').value = String(u.mode ?? 3);
  if (ports.some((p) => p.portName === u.port)) $('port').value = u.port;
  document.querySelector(`input[name="connType"][value="${u.connectionType === 'tcp' ? 'tcp' : 'serial'}"]`).checked = true;
  showLineFields();
  showLink(u.isConnected === true, u.connectionType);
}

function connectParams() {
  const tcp = lineType() === 'tcp';
  const p = { connType: tcp ? 'tcp' : 'serial', slaveID: $('slave').value, timeout: $('timeout').value };
  if (tcp) Object.assign(p, { ipAddres_tcp: $('ip').value, port_tcp: $('tcp-port').value });
  else Object.assign(p, { portSelect: $('port').value, baudRate: $('baud').value, mode: $('mode').value });
  return p;
}

// --- registers ---

function sizes() {
  return { regType: $('reg-type').value, regSize: $('reg-size').value, valSize: $('val-size').value };
}

// Floats and "long" take two registers (or one 32-bit register) per value; 32-bit registers
// always hold 32-bit values.
function fitSizes(changed) {
  const type = $('reg-type').value;
  if ((type.startsWith('float') || type === 'long') && changed === 'type') $('val-size').value = '32';
  if ($('reg-size').value === '32') $('val-size').value = '32';
  const { regSize, valSize } = sizes();
  $('size-hint').textContent = regSize === '32' ? 'One 32-bit register per value.'
    : valSize === '32' ? 'Two 16-bit registers per value.' : 'One 16-bit register per value.';
  $('float-prec').disabled = !type.startsWith('float');
}

function registersPerValue() {
  const { regSize, valSize } = sizes();
  return regSize === '16' && valSize === '32' ? 2 : 1;
}

async function readRegisters() {
  const params = { regAddr: $('reg-addr').value, valuesCnt: $('reg-count').value, ...sizes() };
  if (!$('float-prec').disabled) params.floatPrec = $('float-prec').value;
  // The values as Vexo wrote them: a float keeps the decimals asked for (21.50).
  const text = await call('readRegisters', params, { keepText: true });
  const values = text.slice(1, -1).split(',').filter((v) => v !== '');
  const step = registersPerValue();
  const first = Number(params.regAddr);
  $('values').tBodies[0].replaceChildren(...values.map((v, i) => row(String(first + i * step), String(v))));
  $('values').hidden = false;
  show('registers-notice', 'ok', `${values.length} value${values.length === 1 ? '' : 's'} read from register ${first}.`);
}

async function writeRegisters() {
  const texts = $('reg-values').value.split(',').map((t) => t.trim()).filter((t) => t !== '');
  if (!texts.length) throw new VexoError('Give the values to write, separated by commas.');
  const values = texts.map((t) => (Number.isFinite(Number(t)) ? Number(t) : t));
  const reply = await call('writeRegisters', {
    regAddr: $('reg-addr').value, valuesCnt: String(values.length), regVals: JSON.stringify(values), ...sizes(),
  });
  show('registers-notice', 'ok', `${reply.ok} (${values.length} value${values.length === 1 ? '' : 's'} from register ${$('reg-addr').value})`);
}

// --- search and modules ---

async function search() {
  const progress = $('search-progress');
  const table = $('found');
  table.hidden = true;
  progress.hidden = false;
  progress.value = 0;
  try {
    await call('startSearchingDevices');
    // The probes go out 0.5 s and 0.8 s after the start; the answers are collected once, which ends the search.
    const searchMs = 3000;
    const started = performance.now();
    while (performance.now() - started < searchMs) {
      await new Promise((r) => setTimeout(r, 100));
      progress.value = Math.min(100, ((performance.now() - started) / searchMs) * 100);
    }
    const found = await call('getSearchedDevices');
    table.tBodies[0].replaceChildren(...found.map((f) => {
      const use = document.createElement('button');
      use.type = 'button';
      use.className = 'secondary small';
      use.textContent = `Use ${f.name || f.ip}`;
      use.addEventListener('click', () => {
        document.querySelector('input[name="connType"][value="tcp"]').checked = true;
        showLineFields();
        $('ip').value = f.ip;
        $('tcp-port').value = f.port;
        $('slave').value = f.modbusid;
        $('connect').focus();
      });
      return row(f.name, f.ip, f.port, f.mac, f.modbusid, use);
    }));
    table.hidden = !found.length;
    show('search-notice', found.length ? 'ok' : 'info', found.length ? `${found.length} device${found.length === 1 ? '' : 's'} answered.` : 'No device answered the search.');
  } finally {
    progress.hidden = true;
  }
}

async function loadModules() {
  const reply = await call('getListOfInstalledModules');
  // Without a modules folder the program answers {"modules":{}}; with one, the modules by name.
  const modules = reply.modules && Object.keys(reply).length === 1 ? reply.modules : reply;
  const names = Object.keys(modules);
  $('modules').replaceChildren(...names.map((name) => {
    const li = document.createElement('li');
    const files = ['html', 'css', 'js'].flatMap((k) => modules[name][k] || []);
    li.textContent = `${name}: ${files.length ? files.join(', ') : 'no files'}`;
    return li;
  }));
  if (!names.length) show('modules-notice', 'info', 'No module is installed.');
}

async function start() {
  for (const r of document.querySelectorAll('input[name="connType"]')) r.addEventListener('change', showLineFields);
  $('reg-type').addEventListener('change', () => fitSizes('type'));
  $('reg-size').addEventListener('change', () => fitSizes('size'));
  $('val-size').addEventListener('change', () => fitSizes('value'));
  fitSizes('type');

  $('connect-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    act($('connect'), 'connect-notice', 'Connecting…', async () => {
      const params = connectParams();
      try {
        const reply = await call('connect', params);
        show('connect-notice', 'ok', reply.ok);
        showLink(true, params.connType);
      } catch (e) {
        showLink(false);
        throw e;
      }
    });
  });
  $('disconnect').addEventListener('click', () => act($('disconnect'), 'connect-notice', 'Disconnecting…', async () => {
    const reply = await call('disconnect');
    show('connect-notice', 'ok', reply.ok);
    showLink(false);
    $('identity').hidden = true;
  }));
  $('identify').addEventListener('click', () => act($('identify'), 'connect-notice', 'Asking the device who it is…', async () => {
    const reply = await call('identifySlave');
    const list = $('identity');
    list.replaceChildren();
    for (const [term, value] of [['Slave id', reply.id], ['Description', reply.desc || '(none)'], ['Bytes', (reply.descArray || []).join(' ')]]) {
      const dt = document.createElement('dt');
      dt.textContent = term;
      const dd = document.createElement('dd');
      dd.textContent = String(value);
      list.append(dt, dd);
    }
    list.hidden = false;
    show('connect-notice', 'ok', `The device answered with slave id ${reply.id}.`);
  }));
  $('registers-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    act($('read'), 'registers-notice', 'Reading…', readRegisters);
  });
  $('write').addEventListener('click', () => act($('write'), 'registers-notice', 'Writing…', writeRegisters));
  $('search').addEventListener('click', () => act($('search'), 'search-notice', 'Searching…', search));

  try {
    const info = await call('getGeneralInfo');
    $('version').textContent = `version ${info.ver}`;
  } catch (e) {
    show('connect-notice', 'error', e.message);
  }
  try {
    await loadSettings();
  } catch (e) {
    show('connect-notice', 'error', e.message);
  }
  try {
    await loadModules();
  } catch (e) {
    show('modules-notice', 'error', e.message);
  }
}

start();
