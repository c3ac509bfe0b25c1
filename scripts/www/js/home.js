// The overview: polling state, the current value of every parameter grouped by view, active
// alarms, communication statistics and general information. Values refresh every second, one
// refresh in flight at a time; rows are built once and only their changed texts are written.
import * as api from './api.js';
import { initLayout, el, showError, showMessage, clearMessage, attempt } from './layout.js';

const session = await initLayout({ page: 'home', title: 'Overview' });

const $ = (id) => document.getElementById(id);
const stateBadge = $('app-state');
const refreshState = $('refresh-state');

// A reading older than this, against the newest reading the program holds, is shown as stale:
// three poll ticks, and never less than 15 s.
const staleAfterMs = Math.max(15000, 3 * Number(session.settings?.modbusPollInterval || 0));
// A refresh whose calls are not answered in this time counts as no answer: a program that
// accepts the connection but hangs must not leave the last values looking valid.
const answerWithinMs = 10000;

let devices = new Map(); // idDevices -> device
let rows = new Map(); // idParameters -> [{ tr, value, unit, time, state, last }], a row per view that shows it
let parameterCount = 0;
let tables = 0;
let running = null;

function formatValue(text) {
  const v = Number(text);
  if (!Number.isFinite(v)) return String(text);
  return String(Number(v.toPrecision(6)));
}

function formatTime(ms) {
  if (!ms) return '–';
  const d = new Date(Number(ms));
  const now = new Date();
  const t = api.timeText(d);
  return d.toDateString() === now.toDateString() ? t : `${api.dateText(d)} ${t}`;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
function setClass(node, name) {
  if (node.className !== name) node.className = name;
}

// --- values ---

function valueTable(caption, params) {
  const tbody = el('tbody');
  for (const p of params) {
    const value = el('td', { class: 'num value', 'data-label': 'Value', text: '–' });
    const unit = el('td', { class: 'unit', text: api.unitText(p.unit) });
    const time = el('td', { class: 'time', 'data-label': 'Time', text: '–' });
    const state = el('td', {}, el('span', { class: 'state state-stale', text: 'no value yet' }));
    const device = devices.get(String(p.idDevice));
    const tr = el('tr', { 'data-param': p.idParameters, class: 'stale' },
      el('th', { scope: 'row', class: 'name' }, api.parameterName(p),
        device ? el('span', { class: 'hint', text: ` \u00b7 ${device.name}` }) : null),
      value, unit, time, state);
    tbody.append(tr);
    const key = String(p.idParameters);
    if (!rows.has(key)) rows.set(key, []);
    rows.get(key).push({ tr, value, unit, time, state: state.firstChild, last: null });
  }
  const id = `values-${++tables}`;
  return el('section', { class: 'card', 'aria-labelledby': id },
    el('h2', { id, text: caption }),
    el('div', { class: 'table-wrap' },
      el('table', { class: 'values fold' },
        el('thead', {}, el('tr', {},
          el('th', { scope: 'col', text: 'Parameter' }), el('th', { scope: 'col', class: 'num', text: 'Value' }),
          el('th', { scope: 'col', text: 'Unit' }), el('th', { scope: 'col', text: 'Time' }),
          el('th', { scope: 'col', text: 'State' }))),
        tbody)));
}

async function loadConfiguration() {
  const [cfg, views] = await Promise.all([api.cfg.getDevCfg(), api.cfg.getViewsCfg()]);
  devices = new Map(cfg.devices.map((d) => [String(d.idDevices), d]));
  const params = new Map(cfg.parameters.map((p) => [String(p.idParameters), p]));
  parameterCount = params.size;
  rows = new Map();
  const sections = [];
  const shown = new Set();
  for (const view of views || []) {
    const members = api.viewParameterIds(view).map(String).filter((id) => params.has(id));
    if (!members.length) continue;
    members.forEach((id) => shown.add(id));
    sections.push(valueTable(view.name || `View ${view.id}`, members.map((id) => params.get(id))));
  }
  // Every parameter is shown: those of no view under their device.
  const rest = [...params.values()].filter((p) => !shown.has(String(p.idParameters)));
  const byDevice = new Map();
  for (const p of rest) {
    const key = String(p.idDevice);
    if (!byDevice.has(key)) byDevice.set(key, []);
    byDevice.get(key).push(p);
  }
  for (const [id, list] of byDevice) {
    const device = devices.get(id);
    const name = device ? device.name : `Device ${id}`;
    sections.push(valueTable(shown.size ? `${name} (in no view)` : name, list));
  }
  if (!sections.length) {
    sections.push(el('section', { class: 'card' }, el('h2', { text: 'Values' }),
      el('p', { class: 'empty', text: 'No parameter is configured yet.' })));
  }
  $('values').replaceChildren(...sections);
}

// Writes one refresh into the rows. `values` is getAllValues' object, or null when the program
// gave none (polling stopped, no answer): then no value may look valid.
function drawValues(values, reason) {
  let newest = 0;
  if (values) for (const id in values) newest = Math.max(newest, Number(values[id].time) || 0);
  for (const [id, list] of rows) for (const row of list) {
    const v = values ? values[id] : undefined;
    let cls, stateText, stateClass;
    if (!v) {
      cls = 'stale';
      stateClass = 'state state-stale';
      stateText = values ? 'not polled' : reason;
    } else {
      const flag = Number(v.flag);
      const key = `${v.time}|${v.val}|${v.u}|${flag}`;
      if (row.last !== key) {
        row.last = key;
        setText(row.value, formatValue(v.val));
        setText(row.unit, api.unitText(v.u));
        setText(row.time, formatTime(v.time));
      }
      if (flag !== 0) {
        cls = 'bad';
        stateClass = 'state state-bad';
        stateText = api.flagText(flag);
      } else if (newest - Number(v.time) > staleAfterMs) {
        cls = 'stale';
        stateClass = 'state state-stale';
        stateText = 'stale';
      } else {
        cls = '';
        stateClass = 'state state-ok';
        stateText = 'valid';
      }
    }
    setClass(row.tr, cls);
    setClass(row.state, stateClass);
    setText(row.state, stateText);
  }
}

// --- state ---

function drawState(state) {
  running = state === 'running';
  setText(stateBadge, running ? 'Running' : state === 'idle' ? 'Stopped' : 'Unknown');
  setClass(stateBadge, running ? 'badge badge-ok' : 'badge badge-idle');
  $('start-polling').disabled = running;
  $('stop-polling').disabled = !running;
}

async function requestPolling(start) {
  const what = start ? 'Polling could not be started' : 'Polling could not be stopped';
  if (await attempt(what, () => (start ? api.startPolling() : api.stopPolling()))) {
    showMessage(start ? 'Polling starts within a second.' : 'Polling stops within a second.', 'info');
    setTimeout(() => fast.now(), 1100);
  }
}
$('start-polling').addEventListener('click', () => requestPolling(true));
$('stop-polling').addEventListener('click', () => requestPolling(false));

// --- alarms ---

const alarmStates = {
  1: 'active, not confirmed',
  2: 'ended, not confirmed',
  3: 'active, confirmed',
};
let alarmKey = '';

function drawAlarms(list) {
  const key = JSON.stringify(list);
  if (key === alarmKey) return;
  alarmKey = key;
  const tbody = $('alarms').tBodies[0];
  tbody.replaceChildren(...list.map((a) => {
    const active = a.flag === 1 || a.flag === 3;
    const confirm = a.flag === 1 || a.flag === 2
      ? el('button', { type: 'button', class: 'small', 'data-alarm': a.id, 'aria-label': `Confirm alarm ${a.name}`, text: 'Confirm' })
      : el('span', { class: 'hint', text: 'confirmed' });
    return el('tr', { class: active ? 'alarm-active' : 'alarm-ended', 'data-alarm-id': a.id },
      el('td', { 'data-label': 'Alarm' }, el('strong', { text: a.name }), a.desc ? el('div', { class: 'hint', text: a.desc }) : null),
      el('td', { 'data-label': 'State' }, el('span', { class: `state ${active ? 'state-bad' : 'state-stale'}`, text: alarmStates[a.flag] || `state ${a.flag}` })),
      el('td', { 'data-label': 'Since', text: a.setTime }),
      el('td', { 'data-label': 'Ended', text: a.endTime }),
      el('td', { 'data-label': 'Priority', class: 'num', text: String(a.priority) }),
      el('td', {}, confirm));
  }));
  $('no-alarms').hidden = list.length > 0;
  $('alarms').hidden = list.length === 0;
  setText($('alarm-count'), String(list.length));
  setClass($('alarm-count'), list.some((a) => a.flag === 1 || a.flag === 3) ? 'badge badge-bad' : 'badge badge-idle');
  $('confirm-all').disabled = !list.some((a) => a.flag === 1 || a.flag === 2);
}

$('alarms').addEventListener('click', async (event) => {
  const button = event.target.closest('button[data-alarm]');
  if (!button) return;
  button.disabled = true;
  try {
    await api.confirmAlarm(button.dataset.alarm);
    fast.now();
  } catch (e) {
    button.disabled = false;
    showError(e, 'The alarm could not be confirmed');
  }
});
$('confirm-all').addEventListener('click', async () => {
  if (await attempt('The alarms could not be confirmed', () => api.confirmAllAlarms())) fast.now();
});

// --- the 1 s refresh ---

let reloadedAt = 0;
async function reloadConfiguration() {
  if (performance.now() - reloadedAt < 10000) return;
  reloadedAt = performance.now();
  await attempt('The configuration could not be read', loadConfiguration);
}

let failed = false;
// The last refresh's times, for the benchmark: the whole refresh and the drawing of the values.
const timing = { count: 0, refreshMs: 0, drawMs: 0 };
window.dalvoranOverview = timing;

async function refresh() {
  const started = performance.now();
  const opts = { signal: AbortSignal.timeout(answerWithinMs) };
  const [state, values, alarms] = await Promise.allSettled(
    [api.getAppState({}, opts), api.getAllValues({}, opts), api.getAlarmsStates({}, opts)]);
  if (state.status === 'fulfilled') drawState(state.value?.state);
  if (values.status === 'fulfilled') {
    // A parameter the page does not know yet: the configuration changed since the page was built.
    if (values.value && Object.keys(values.value).some((id) => !rows.has(id))) await reloadConfiguration();
    const drawing = performance.now();
    drawValues(values.value || {}, '');
    timing.drawMs = performance.now() - drawing;
  } else {
    const stopped = values.reason?.message === 'Visual mode disabled.';
    drawValues(null, stopped ? 'polling stopped' : 'no answer');
  }
  if (alarms.status === 'fulfilled' && Array.isArray(alarms.value)) drawAlarms(alarms.value);
  const down = state.status === 'rejected' && state.reason?.message === 'The program does not answer';
  if (down !== failed) {
    failed = down;
    if (down) showError(state.reason);
    else clearMessage();
  }
  setText(refreshState, down ? 'The program does not answer; retrying.' : `Updated ${api.timeText(new Date())}`);
  timing.refreshMs = performance.now() - started;
  timing.count += 1;
}

// --- statistics and general information, every 5 s ---

function channelText(s) {
  return `${s.chanType.toUpperCase()} ${s.chanId}`;
}
async function refreshSlow() {
  const [modbus, mqtt] = await Promise.allSettled([api.getModbusStats(), api.getMqttStats()]);
  const list = [
    ...(modbus.status === 'fulfilled' && Array.isArray(modbus.value) ? modbus.value : []),
    ...(mqtt.status === 'fulfilled' && Array.isArray(mqtt.value) ? mqtt.value : []),
  ];
  $('stats').tBodies[0].replaceChildren(...list.map((s) => {
    const device = devices.get(String(s.deviceId));
    const last = s.chanType === 'mqtt' ? formatTime(s.lastRespTime) : `${s.lastRespTime} ms`;
    return el('tr', {},
      el('td', { 'data-label': 'Channel', text: channelText(s) }),
      el('td', { 'data-label': 'Device', text: device ? device.name : String(s.deviceId) }),
      el('td', { class: 'num', 'data-label': 'Polls', text: String(s.poolsCnt) }),
      el('td', { class: 'num', 'data-label': 'Valid replies', text: s.chanType === 'mqtt' ? '–' : String(s.validRespCnt) }),
      el('td', { class: 'num', 'data-label': 'Average (ms)', text: s.chanType === 'mqtt' ? '–' : String(s.avgRespTime) }),
      el('td', { class: 'num', 'data-label': 'Last', text: last }));
  }));
  $('no-stats').hidden = list.length > 0;
  $('stats').hidden = list.length === 0;

  const [info, arch] = await Promise.allSettled([api.getGeneralInfo(), api.getArchGeneralInfo()]);
  const items = [];
  if (info.status === 'fulfilled' && info.value) {
    items.push(['Program version', info.value.ver], ['Archive format', info.value.archVer], ['System', info.value.osType]);
  }
  items.push(['Devices', String(devices.size)], ['Parameters', String(parameterCount)]);
  if (arch.status === 'fulfilled' && arch.value?.generalInfo) {
    const g = arch.value.generalInfo;
    items.push(['Archive from', g.firstRecordData || '–'], ['Archive to', g.lastRecordData || '–'],
      ['Archived time stamps', g.recordsCnt], ['Archived values', g.allParamRecordsCnt]);
  }
  $('general-info').replaceChildren(...items.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: String(v ?? '–') })]));
}

$('reset-stats').addEventListener('click', async () => {
  if (await attempt('The counters could not be reset', () => api.resetAllStats())) slow.now();
});

await attempt('The configuration could not be read', loadConfiguration);
const fast = api.repeat(refresh, 1000);
const slow = api.repeat(refreshSlow, 5000);
// A hidden page does not keep the program busy.
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) fast.now();
});
