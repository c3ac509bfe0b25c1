// Connections (serial lines, Modbus TCP, MQTT brokers) with their devices and each device's
// parameters; the network search and the device test. Every change goes through the program's
// own calls, and every refusal is shown beside the form that caused it.

import { cfg, getPortSettings, getSearchedDevices, pingDevice, startSearchingDevices } from './api.js';
import {
  canChange, change, el, field, formValues, initSetupPage, input, notice, pollingBar, select, table, tryChange,
} from './config-common.js';
import { confirmDialog, showError } from './layout.js';
import { decode, describe, encode, kinds, ordersOf, readPlan, scalings } from './config-registers.js';

const main = document.getElementById('main');
const kindsOfConnection = {
  serial: { title: 'Serial line (Modbus RTU)', key: 'idSerialConnections', call: 'SerialConnection' },
  tcp: { title: 'Modbus TCP', key: 'idTCPConnections', call: 'TcpConnection' },
  mqtt: { title: 'MQTT broker', key: 'idMQTTConnections', call: 'MqttConnection' },
};
const baudRates = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400];

const state = { connections: { serial: [], tcp: [], mqtt: [] }, devices: [], parameters: [], ports: [], editable: false };
const page = el('div');
const editor = el('section', { id: 'editor', class: 'editor', 'aria-label': 'Editor', hidden: true });
const listing = el('section', { id: 'connections', 'aria-labelledby': 'connections-title' });
const pageNotice = notice(el('div'));

async function load() {
  const [connections, devCfg] = await Promise.all([cfg.getConfiguredConnection(), cfg.getDevCfg()]);
  state.connections = connections;
  state.devices = devCfg.devices;
  state.parameters = devCfg.parameters;
  render();
}

function connectionName(type, id) {
  const c = state.connections[type]?.find((x) => x[kindsOfConnection[type].key] === String(id));
  return c ? c.name : `${type} ${id} (missing)`;
}

function render() {
  const title = el('h2', { id: 'connections-title' }, 'Connections');
  const adds = state.editable
    ? el('div', { class: 'buttons' }, Object.entries(kindsOfConnection).map(([type, k]) =>
      el('button', { type: 'button', onclick: () => editConnection(type, null) }, `Add ${k.title}`)))
    : '';
  const cards = [];
  for (const [type, k] of Object.entries(kindsOfConnection)) {
    for (const c of state.connections[type] || []) cards.push(connectionCard(type, k, c));
  }
  listing.replaceChildren(title, adds, cards.length ? el('div', { class: 'cards' }, cards)
    : el('p', {}, 'No connection is configured yet.'));
}

function connectionSummary(type, c) {
  if (type === 'serial') return `${c.serialPort}, ${c.baudRate} bit/s, parity ${c.parity}, ${c.stopBits} stop bits, time-out ${c.timeout} ms`;
  if (type === 'tcp') return `${c.ip}:${c.portTCP}, time-out ${c.timeout} ms`;
  return `${c.ip}:${c.port}, client id ${c.clientid}`;
}

function connectionCard(type, k, c) {
  const id = c[k.key];
  const devices = state.devices.filter((d) => d.connectionType === type && d.idOfConnection === id);
  const where = notice(el('div'));
  const rows = devices.map((d) => {
    const params = state.parameters.filter((p) => p.idDevice === d.idDevices);
    return el('tr', {},
      el('td', {}, d.name), el('td', {}, type === 'mqtt' ? d.MqttTopic : d.ModbusId),
      el('td', {}, String(params.length)), el('td', {}, d.isActive === '1' ? 'polled' : 'not polled'),
      el('td', {}, state.editable ? [
        el('button', { type: 'button', onclick: () => editDevice(type, id, d) }, `Edit ${d.name}`), ' ',
        el('button', { type: 'button', class: 'danger', onclick: () => removeDevice(d, where) }, `Remove ${d.name}`),
      ] : el('button', { type: 'button', onclick: () => editDevice(type, id, d) }, `Show ${d.name}`)));
  });
  return el('article', { class: 'card', 'data-connection': `${type}-${id}` },
    el('h3', {}, `${c.name} `, el('small', {}, `(${k.title})`)),
    el('p', {}, connectionSummary(type, c)),
    devices.length ? table(`Devices on ${c.name}`, ['Device', type === 'mqtt' ? 'Topic' : 'Modbus id', 'Parameters', 'State', ''], rows)
      : el('p', {}, 'No device on this connection.'),
    state.editable ? el('div', { class: 'buttons' },
      el('button', { type: 'button', onclick: () => editDevice(type, id, null) }, `Add device to ${c.name}`),
      el('button', { type: 'button', class: 'secondary', onclick: () => editConnection(type, c) }, `Edit ${c.name}`),
      el('button', { type: 'button', class: 'danger', onclick: () => removeConnection(type, k, c, where) }, `Remove ${c.name}`))
      : null,
    where.node);
}

function openEditor(...children) {
  editor.hidden = false;
  editor.replaceChildren(...children);
  editor.scrollIntoView({ block: 'start' });
  const first = editor.querySelector('input, select, button');
  if (first) first.focus();
}
function closeEditor() {
  editor.hidden = true;
  editor.replaceChildren();
}

function connectionFields(type, c) {
  const v = (name, dflt) => c?.[name] ?? dflt;
  if (type === 'serial') {
    const ports = el('datalist', { id: 'serial-ports' }, state.ports.map((p) => el('option', { value: p })));
    return [
      field('Name', input('name', v('name', 'serial line'), { required: true })),
      field('Serial port', input('serialPort', v('serialPort', state.ports[0] || '/dev/ttyUSB0'), { list: 'serial-ports', required: true }),
        'The device path, such as /dev/ttyUSB0.'), ports,
      // A stored rate that the list lacks stays offered, so a save never changes it unasked.
      field('Baud rate', select('baudRate', [...new Set([...baudRates, Number(v('baudRate', 9600))])].map((b) => [b, `${b} bit/s`]), v('baudRate', 9600))),
      field('Parity', select('parity', [['N', 'none (N)'], ['E', 'even (E)'], ['O', 'odd (O)']], v('parity', 'N'))),
      field('Stop bits', select('stopBits', [['1', '1'], ['2', '2']], v('stopBits', '1'))),
      field('Time-out (ms)', input('timeout', v('timeout', 1000), { type: 'number', min: 0, max: 60000, required: true })),
    ];
  }
  if (type === 'tcp') {
    return [
      field('Name', input('name', v('name', 'Modbus TCP'), { required: true })),
      field('Address', input('ip', v('ip', ''), { required: true, placeholder: '192.168.1.20' })),
      field('TCP port', input('portTCP', v('portTCP', 502), { type: 'number', min: 1, max: 65535, required: true })),
      field('Time-out (ms)', input('timeout', v('timeout', 1000), { type: 'number', min: 0, max: 60000, required: true })),
    ];
  }
  return [
    field('Name', input('name', v('name', 'MQTT broker'), { required: true })),
    field('Broker address (IP)', input('ip', v('ip', ''), { required: true, placeholder: '192.168.1.30' })),
    field('Port', input('port', v('port', 1883), { type: 'number', min: 1, max: 65535, required: true })),
    field('Client id', input('clientid', v('clientid', 'dalvoran'), { required: true })),
  ];
}

// The device test with the settings as typed, before anything is saved.
function pingButton(getSettings, where) {
  return el('button', { type: 'button', class: 'secondary', onclick: async (ev) => {
    const button = ev.currentTarget;
    button.disabled = true;
    where.show('busy', 'Asking the device for its id…');
    try {
      const reply = await pingDevice(getSettings());
      where.show('ok', `The device answered: slave id ${reply.message}.`);
    } catch (e) {
      where.error(e);
    } finally {
      button.disabled = false;
    }
  } }, 'Test device');
}

function connectionPing(type, form) {
  const v = formValues(form);
  const id = v.pingId || 1;
  if (type === 'serial') {
    return { type: 'serial', serialPort: v.serialPort, baudRate: v.baudRate, parity: v.parity, stopBits: v.stopBits, timeout: v.timeout, ModbusId: id };
  }
  return { type: 'tcp', ip: v.ip, portTCP: v.portTCP, timeout: v.timeout, ModbusId: id };
}

function editConnection(type, c, preset = null) {
  const k = kindsOfConnection[type];
  const where = notice(el('div'));
  const form = el('form', { class: 'grid-form', 'aria-label': `${k.title} connection` }, connectionFields(type, c || preset));
  if (type !== 'mqtt') {
    form.append(el('fieldset', { class: 'inline' }, el('legend', {}, 'Try a device on it'),
      field('Modbus id', input('pingId', 1, { type: 'number', min: 0, max: 255 })),
      pingButton(() => connectionPing(type, form), where)));
  }
  form.append(el('div', { class: 'buttons' },
    el('button', { type: 'submit' }, c ? 'Save connection' : 'Add connection'),
    el('button', { type: 'button', class: 'secondary', onclick: closeEditor }, 'Close')), where.node);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const values = formValues(form);
    delete values.pingId;
    if (c) values.id = c[k.key];
    const reply = await tryChange(`${c ? 'edit' : 'addNew'}${k.call}`, values, where, c ? 'Connection saved.' : 'Connection added.');
    if (reply) saved(`Connection ${values.name} ${c ? 'saved' : 'added'}.`);
  });
  openEditor(el('h2', {}, c ? `Edit ${c.name}` : `New ${k.title} connection`), form);
}

async function removeConnection(type, k, c, where) {
  if (!(await confirmDialog(`Remove the connection ${c.name}?`, 'Remove'))) return;
  try {
    if (await change(`remove${k.call}`, { id: c[k.key] }, where, 'Removed.')) saved(`Connection ${c.name} removed.`);
  } catch (e) {
    // The program refuses to remove a connection that devices still use.
    where.error(e, e.message === 'Foreign key error' ? ' Devices still use this connection: remove them first.' : '');
  }
}

async function removeDevice(d, where) {
  const ok = await confirmDialog(`Remove the device ${d.name}? Its parameters and their archived values are deleted; views and alarms that name them stop showing them.`, 'Remove');
  if (!ok) return;
  if (await tryChange('removeDevice', { id: d.idDevices }, where, 'Device removed.')) saved(`Device ${d.name} removed.`);
}

// After a change: the listing read again from the program, the editor closed, the outcome shown.
async function saved(text) {
  closeEditor();
  await load();
  pageNotice.show('ok', text);
}

// --- the device editor ---

function parameterRow(p, mqtt, editable) {
  const d = p ? decode(p) : { kind: 'u16', scale: '1', order: 'high' };
  const kindOptions = d.kind === 'raw' ? [...kinds, ['raw', describe(p)]] : kinds;
  const kind = select('kind', kindOptions, d.kind, { 'aria-label': 'Type' });
  const scale = select('scale', scalings(d.kind === 'raw' ? 'u16' : d.kind), d.scale, { 'aria-label': 'Scaling' });
  const order = select('order', ordersOf(d.kind === 'raw' ? 'u16' : d.kind, d.scale), d.order, { 'aria-label': 'Word order' });
  const row = el('tr', { class: 'parameter' });
  row.raw = d.raw;
  function refresh() {
    if (kind.value === 'raw') {
      scale.disabled = order.disabled = true;
      return;
    }
    const s = scale.value;
    scale.replaceChildren(...scalings(kind.value).map(([v, t]) => el('option', { value: v }, t)));
    scale.value = scalings(kind.value).some(([v]) => v === s) ? s : scalings(kind.value)[0][0];
    const o = order.value;
    order.replaceChildren(...ordersOf(kind.value, scale.value).map(([v, t]) => el('option', { value: v }, t)));
    order.value = ordersOf(kind.value, scale.value).some(([v]) => v === o) ? o : ordersOf(kind.value, scale.value)[0][0];
    scale.disabled = !editable || scalings(kind.value).length < 2;
    order.disabled = !editable || ordersOf(kind.value, scale.value).length < 2;
  }
  kind.addEventListener('change', refresh);
  scale.addEventListener('change', refresh);
  const cells = [
    input('userDescription', p?.userDescription ?? '', { 'aria-label': 'Description', required: true }),
    input('nameId', p?.nameId ?? '', { 'aria-label': mqtt ? 'Payload member (name id)' : 'Name id', pattern: '[^\\{\\}\\$\'"]*', title: 'No braces, $ or quotes: alarm expressions name parameters by it.' }),
    input('regAddr', p?.regAddr ?? '', { type: 'number', min: 0, max: 65535, 'aria-label': 'Register address', required: true }),
    kind, order, scale,
    input('unit', p?.unit ?? '', { 'aria-label': 'Unit', maxlength: 10, size: 5 }),
    input('archInterval', p?.archInterval ?? 0, { type: 'number', min: 0, 'aria-label': 'Archive every (s), 0 = not archived' }),
  ];
  for (const c of cells) {
    if (!editable) c.disabled = true;
    row.append(el('td', { 'data-label': c.getAttribute('aria-label') }, c));
  }
  row.append(el('td', {}, editable ? el('button', { type: 'button', class: 'danger small', onclick: () => row.remove() }, 'Remove parameter') : null));
  refresh();
  return row;
}

function readParameterRow(row) {
  const get = (name) => row.querySelector(`[name="${name}"]`).value;
  const codes = encode({ kind: get('kind'), scale: get('scale'), order: get('order'), raw: row.raw });
  return {
    userDescription: get('userDescription'), nameId: get('nameId'), regAddr: Number(get('regAddr')),
    unit: get('unit'), archInterval: Number(get('archInterval') || 0), ...codes,
  };
}

function connectionOf(type, id) {
  return state.connections[type]?.find((x) => x[kindsOfConnection[type].key] === String(id));
}

function editDevice(type, connectionId, d, preset = {}) {
  const mqtt = type === 'mqtt';
  const editable = state.editable;
  const where = notice(el('div'));
  const v = (name, dflt) => d?.[name] ?? preset[name] ?? dflt;
  const deviceFields = [
    field('Name', input('name', v('name', ''), { required: true })),
    field('Model', input('type', v('type', '')), 'Free text, for your own records.'),
  ];
  if (mqtt) {
    deviceFields.push(field('Topic', input('MqttTopic', v('MqttTopic', ''), { required: true })),
      field('Payload format', select('MqttFormat', [['JSON', 'JSON']], 'JSON')));
  } else {
    deviceFields.push(field('Modbus id', input('ModbusId', v('ModbusId', 1), { type: 'number', min: 0, max: 255, required: true })),
      field('Registers', select('ModbusReadFunction', [['3', 'holding registers (function 3)'], ['4', 'input registers (function 4)']], v('ModbusReadFunction', '3'))));
  }
  deviceFields.push(field('Polled', input('isActive', '', { type: 'checkbox', checked: v('isActive', '1') === '1' })));
  const params = d ? state.parameters.filter((p) => p.idDevice === d.idDevices) : [];
  const body = el('tbody', {}, params.map((p) => parameterRow(p, mqtt, editable)));
  const paramTable = el('table', { class: 'parameters' },
    el('caption', {}, mqtt ? 'Parameters (the payload member is the name id; its value goes to the register address)' : 'Parameters'),
    el('thead', {}, el('tr', {}, ['Description', mqtt ? 'Payload member' : 'Name id', 'Register', 'Type', 'Word order', 'Scaling',
      'Unit', 'Archive every (s)', ''].map((h) => el('th', { scope: 'col' }, h)))),
    body);
  const form = el('form', { class: 'device-form', 'aria-label': 'Device' }, el('div', { class: 'grid-form' }, deviceFields),
    el('div', { class: 'table-scroll' }, paramTable));
  if (!editable) form.querySelectorAll('input, select').forEach((c) => { c.disabled = true; });
  if (editable) {
    const conn = connectionOf(type, connectionId);
    form.append(el('div', { class: 'buttons' },
      el('button', { type: 'button', onclick: () => {
        body.append(parameterRow(null, mqtt, true));
        body.lastElementChild.querySelector('input').focus();
      } }, 'Add parameter'),
      mqtt ? null : pingButton(() => (type === 'serial'
        ? { type: 'serial', serialPort: conn.serialPort, baudRate: conn.baudRate, parity: conn.parity, stopBits: conn.stopBits, timeout: conn.timeout, ModbusId: form.elements.ModbusId.value }
        : { type: 'tcp', ip: conn.ip, portTCP: conn.portTCP, timeout: conn.timeout, ModbusId: form.elements.ModbusId.value }), where),
      el('button', { type: 'submit' }, d ? 'Save device' : 'Add device'),
      el('button', { type: 'button', class: 'secondary', onclick: closeEditor }, 'Close')));
  } else {
    form.append(el('div', { class: 'buttons' }, el('button', { type: 'button', class: 'secondary', onclick: closeEditor }, 'Close')));
  }
  form.append(where.node);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    let parameters;
    try {
      parameters = [...body.rows].map(readParameterRow);
    } catch (e) {
      where.error(e);
      return;
    }
    const addresses = parameters.map((p) => p.regAddr);
    const twice = addresses.find((a, i) => addresses.indexOf(a) !== i);
    if (twice !== undefined) {
      where.show('error', `Register ${twice} is listed twice: the program keeps one value per register address.`);
      return;
    }
    const values = formValues(form);
    const device = {
      name: values.name, type: values.type, connectionType: type, idOfConnection: connectionId,
      isActive: values.isActive, parameters,
    };
    if (mqtt) {
      Object.assign(device, { MqttTopic: values.MqttTopic, MqttFormat: values.MqttFormat, ModbusId: 1, ModbusReadFunction: 3, readIterations: [] });
      device.MqttMapping = Object.fromEntries(parameters.filter((p) => p.nameId).map((p) => [p.nameId, p.regAddr]));
    } else {
      Object.assign(device, { ModbusId: values.ModbusId, ModbusReadFunction: values.ModbusReadFunction, MqttTopic: '', MqttFormat: '', MqttMapping: '' });
      device.readIterations = readPlan(parameters, values.ModbusReadFunction);
    }
    if (d) Object.assign(device, { id: d.idDevices, parametersChanged: 1 });
    const reply = await tryChange(d ? 'editDevice' : 'addNewDevice', device, where, d ? 'Device saved.' : 'Device added.');
    if (reply) saved(d ? `Device ${device.name} saved.` : `Device ${device.name} added.`);
  });
  openEditor(el('h2', {}, d ? `Device ${d.name}` : 'New device', el('small', {}, ` on ${connectionName(type, connectionId)}`)), form);
}

// --- the network search ---

function searchSection() {
  const where = notice(el('div'));
  const progress = el('progress', { max: 100, value: 0, hidden: true, 'aria-label': 'Search progress' });
  const results = el('div', { id: 'search-results' });
  const button = el('button', { type: 'button' }, 'Search the network');
  // The devices answer the two probes (sent 0.5 s and 0.8 s after the start) within moments; the
  // results are collected once, which also ends the search.
  const searchMs = 3000;
  button.addEventListener('click', async () => {
    button.disabled = true;
    results.replaceChildren();
    progress.hidden = false;
    progress.value = 0;
    where.show('busy', 'Searching…');
    try {
      await startSearchingDevices();
      const started = performance.now();
      await new Promise((resolve) => {
        const tick = setInterval(() => {
          progress.value = Math.min(100, ((performance.now() - started) / searchMs) * 100);
          if (progress.value >= 100) {
            clearInterval(tick);
            resolve();
          }
        }, 100);
      });
      const found = (await getSearchedDevices()) || [];
      if (!found.length) where.show('info', 'No device answered the search.');
      else where.show('ok', `${found.length} device${found.length > 1 ? 's' : ''} answered.`);
      results.replaceChildren(found.length ? table('Devices found', ['Name', 'Address', 'Port', 'MAC', 'Modbus id', ''],
        found.map((f) => el('tr', {}, el('td', {}, f.name), el('td', {}, f.ip), el('td', {}, f.port), el('td', {}, f.mac),
          el('td', {}, f.modbusid), el('td', {}, state.editable
            ? el('button', { type: 'button', onclick: () => useFound(f, where) }, `Use ${f.name || f.ip}`) : null)))) : '');
    } catch (e) {
      where.error(e);
    } finally {
      button.disabled = false;
      progress.hidden = true;
    }
  });
  return el('section', { 'aria-labelledby': 'search-title' }, el('h2', { id: 'search-title' }, 'Find devices on the network'),
    el('p', {}, 'Devices that answer the search are listed with their address and Modbus id; use one to configure it.'),
    el('div', { class: 'buttons' }, button, progress), where.node, results);
}

async function useFound(f, where) {
  let conn = state.connections.tcp.find((c) => c.ip === f.ip && c.portTCP === String(f.port));
  if (!conn) {
    const reply = await tryChange('addNewTcpConnection', { name: f.name || f.ip, ip: f.ip, portTCP: f.port, timeout: 1000 }, where, 'Connection added.');
    if (!reply) return;
    await load();
    conn = state.connections.tcp.find((c) => c.ip === f.ip && c.portTCP === String(f.port));
  }
  editDevice('tcp', conn.idTCPConnections, null, { name: f.name, ModbusId: f.modbusid });
}

async function start() {
  await initSetupPage('setup', 'Connections and devices');
  state.editable = canChange();
  main.append(page);
  page.append(pageNotice.node);
  if (state.editable) pollingBar(page);
  // The port list, where the program gives one (the shape of the configuration program's reply).
  try {
    const ports = await getPortSettings();
    if (ports && typeof ports === 'object' && ports.ports) state.ports = Object.values(ports.ports).map((p) => p.portName);
  } catch {
    // No list: the port is typed.
  }
  page.append(listing, editor);
  if (state.editable) page.append(searchSection());
  try {
    await load();
  } catch (e) {
    showError(e, 'The configuration could not be read');
  }
}

start();
