// The program's calls, each wrapped once. Every call goes to ajax.html or a file page of the
// program, same-origin and relative to the document root, so that a proxy in front or TLS
// changes nothing. A reply in the error shape ({"error":true,"message":...}, or the updater's
// {"error":"..."}) becomes a thrown ApiError carrying the program's own message; a page shows
// that message and never breaks on it.

// The document root, wherever the folder is installed: this module lives in <root>/js/.
export const root = new URL('../', import.meta.url);

export function pageUrl(name) {
  return new URL(name, root).href;
}

export class ApiError extends Error {
  constructor(message, details = '', func = '') {
    super(message);
    this.name = 'ApiError';
    this.details = details;
    this.func = func;
  }
  get notLoggedIn() {
    return this.message === 'User not logged in';
  }
}

// A form body of the URL-encoded kind is bounded by the program's maxRequestSize (16 kB as
// shipped); longer ones go as multipart, which the program takes up to maxMultiPartSize.
const urlEncodedLimit = 12000;

function formBody(func, params) {
  const form = new URLSearchParams();
  form.append('func', func);
  for (const [name, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    form.append(name, typeof value === 'object' ? JSON.stringify(value) : String(value));
  }
  if (form.toString().length <= urlEncodedLimit) return form;
  const multipart = new FormData();
  for (const [name, value] of form) multipart.append(name, value);
  return multipart;
}

let signedOutHandler = null;
// Called once when a call answers that the session is gone (expired, removed, demoted to no rights).
export function onSignedOut(handler) {
  signedOutHandler = handler;
}

// Reads a reply: JSON where it parses, the bare text otherwise ("ok", "true"), null when empty.
export function readReply(text, func = '') {
  if (text === '') return null;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return text;
  }
  if (value && typeof value === 'object' && !Array.isArray(value) && value.error) {
    const message = typeof value.error === 'string' ? value.error : value.message || 'The program refused the call';
    const err = new ApiError(message, value.details || '', func);
    if (err.notLoggedIn && signedOutHandler) signedOutHandler();
    throw err;
  }
  return value;
}

// One call of ajax.html. `signal` (an AbortController's) lets a page leave a long read.
export async function call(func, params = {}, { signal } = {}) {
  let response;
  try {
    response = await fetch(pageUrl('ajax.html'), {
      method: 'POST',
      body: formBody(func, params),
      credentials: 'same-origin',
      cache: 'no-store',
      signal,
    });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError('The program does not answer', String(e.message || e), func);
  }
  const text = (latin1Calls.has(func) ? latin1 : utf8).decode(await response.arrayBuffer());
  if (!response.ok) throw new ApiError(`The program answered ${response.status} ${text}`.trim(), '', func);
  return readReply(text, func);
}

// These replies are Latin-1 (a unit "°C" is one byte there); the others are UTF-8.
const latin1Calls = new Set(['getAllValues', 'getArchGridData', 'getReportGridData']);
const latin1 = new TextDecoder('iso-8859-1');
const utf8 = new TextDecoder('utf-8');

// Runs `task` again `interval` ms after the previous run has ended: a slow program never gets
// a second request before it answered the first. Returns { stop(), now() }.
export function repeat(task, interval) {
  let timer = null;
  let running = false;
  let stopped = false;
  async function run() {
    timer = null;
    if (running || stopped) return;
    running = true;
    const started = performance.now();
    try {
      await task();
    } catch (e) {
      console.warn(e);
    } finally {
      running = false;
    }
    if (!stopped) timer = setTimeout(run, Math.max(0, interval - (performance.now() - started)));
  }
  run();
  return {
    stop() {
      stopped = true;
      if (timer) clearTimeout(timer);
    },
    now() {
      if (timer) clearTimeout(timer);
      run();
    },
  };
}

// A read that a newer one replaces: starting it aborts the one before, and `abort()` leaves it.
export class Latest {
  constructor() {
    this.controller = null;
  }
  start() {
    this.abort();
    this.controller = new AbortController();
    return this.controller.signal;
  }
  abort() {
    if (this.controller) this.controller.abort();
    this.controller = null;
  }
  done(signal) {
    if (this.controller && this.controller.signal === signal) this.controller = null;
  }
  get busy() {
    return this.controller !== null;
  }
}

// --- the value flags of readings (current values and the archive) ---
export const flagTexts = {
  0: 'valid',
  1: 'no value yet',
  2: 'invalid value',
  3: 'time-out',
  4: 'read error',
  5: 'no connection',
  6: 'session break',
  7: 'broker not connected',
};
export function flagText(flag) {
  return flagTexts[flag] ?? `flag ${flag}`;
}

// The program writes the micro prefix as the entity "&#181" without its semicolon.
export function unitText(unit) {
  return String(unit ?? '').replace(/&#181;?/g, '\u00b5');
}

// A view's widget layout (widgetsCfg) as these pages write it: an array of {"param": idParameters}.
// Bare ids are read too.
export function viewParameterIds(view) {
  const widgets = Array.isArray(view?.widgetsCfg) ? view.widgetsCfg : [];
  return widgets
    .map((w) => (typeof w === 'object' && w !== null ? Number(w.param ?? w.idParameters) : Number(w)))
    .filter((id) => Number.isInteger(id) && id > 0);
}
export function viewWidgets(ids) {
  return ids.map((id) => ({ param: Number(id) }));
}

// A parameter's display name, as the archive's summary names it.
export function parameterName(p) {
  const desc = p.userDescription || '';
  if (!p.nameId) return desc || String(p.regAddr);
  return desc ? `${p.nameId} (${desc})` : p.nameId;
}

// --- the calls ---
const c = (func) => (params, opts) => call(func, params, opts);

// State, values, alarms, statistics
export const getAppState = c('getAppState');
export const startPolling = c('startPolling');
export const stopPolling = c('stopPolling');
export const getAllValues = c('getAllValues');
export const getAlarmsStates = c('getAlarmsStates');
export const confirmAlarm = (id) => call('confirmAlarm', { id });
export const confirmAllAlarms = c('confirmAllAlarms');
export const getModbusStats = c('getModbusStats');
export const getMqttStats = c('getMqttStats');
export const resetAllStats = c('resetAllStats');
export const resetModbusStats = c('resetModbusStats');
export const resetMqttStats = c('resetMqttStats');
export const getGeneralInfo = c('getGeneralInfo');

// Archive and event log
export const getArchGeneralInfo = c('getArchGeneralInfo');
export const getArchGridData = c('getArchGridData');
export const getReportGridData = c('getReportGridData');
export const generateCSVFile = c('generateCSVFile');
export const deleteArchivedData = c('deleteArchivedData');
export const getLogsGridData = c('getLogsGridData');
export const deleteLogsEntries = c('deleteLogsEnries');

// Devices on the network, device test, views' show times, mail, updates, restart
export const startSearchingDevices = c('startSearchingDevices');
export const getSearchedDevices = c('getSearchedDevices');
export const pingDevice = c('pingDevice');
export const getPortSettings = c('getPortSettings');
export const updateViewsTimes = c('updateViewsTimes');
export const sendTestEmail = c('sendTestEmail');
export const check4Updates = c('check4Updates');
export const startUpdating = c('startUpdating');
export const getUpdateStatus = c('getUpdateStatus');
export const runAsAdministrator = c('runAsAdministrator');

// Configuration: refused while polling runs ("App is in visual mode") and for read-only users,
// except the reads (names holding "_get").
export const cfg = Object.fromEntries(
  [
    'getConfiguredConnection', 'addNewSerialConnection', 'editSerialConnection', 'removeSerialConnection',
    'addNewTcpConnection', 'editTcpConnection', 'removeTcpConnection', 'addNewMqttConnection',
    'editMqttConnection', 'removeMqttConnection', 'getDevCfg', 'addNewDevice', 'editDevice', 'removeDevice',
    'getViewsCfg', 'addNewView', 'editView', 'removeView', 'viewNameExists', 'getAlarmsCfg', 'saveAlarmsCfg',
    'getSetting', 'saveSetting', 'getUsersCfg', 'addNewUser', 'editUser', 'setUserPass', 'removeUser',
    'getSMTPSetting', 'saveSMTPSetting', 'clearDatabase', 'convertDatabase',
  ].map((name) => [name, c(`cfg_${name}`)]),
);

// --- the file pages ---

// A login: {"success":true} or {"success":false}.
export async function login(username, password) {
  const body = new URLSearchParams({ username, password });
  let response;
  try {
    response = await fetch(pageUrl('login.html'), { method: 'POST', body, credentials: 'same-origin', cache: 'no-store' });
  } catch (e) {
    throw new ApiError('The program does not answer', String(e.message || e), 'login');
  }
  const text = await response.text();
  if (!response.ok) throw new ApiError(`The program answered ${response.status} ${text}`.trim(), '', 'login');
  const reply = readReply(text, 'login');
  // Signed in already (another tab): the program redirects to the overview and fetch follows it.
  return reply && typeof reply === 'object' ? reply.success === true : response.redirected;
}

export const logoutUrl = () => pageUrl('login.html?logout=1');
export const downloadCsvUrl = () => pageUrl('downloadCSV.html');

// Lets the browser save a URL as a file (the program sends it as an attachment, streamed).
export function download(url, name = '') {
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
}

// Posts a form to a file page (saveFile.html, exportConfig.html...): the reply is an attachment,
// so the page stays. Multipart, so that a long text is not bounded by the URL-encoded limit.
export function postForm(page, fields) {
  const form = document.createElement('form');
  form.method = 'POST';
  form.enctype = 'multipart/form-data';
  form.action = pageUrl(page);
  form.hidden = true;
  for (const [name, value] of Object.entries(fields)) {
    const input = document.createElement('textarea');
    input.name = name;
    input.value = String(value);
    form.append(input);
  }
  document.body.append(form);
  form.submit();
  form.remove();
}

// The CSV of the archive: generateCSVFile writes it, downloadCSV.html hands it out once.
export async function downloadCsv(params, opts) {
  await generateCSVFile(params, opts);
  download(downloadCsvUrl(), 'data.csv');
}

// Printing: the program turns the HTML into a PDF and sends it back as a download.
export function saveAsPdf(fileName, html) {
  postForm('saveFile.html', { filename: fileName, fileContent: html });
}

// --- dates as the archive and the event log take them (local time, "yyyy-MM-dd", "hh:mm:ss") ---
const pad = (n) => String(n).padStart(2, '0');
export function dateText(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}
export function timeText(d) {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}
export function dateTimeText(d) {
  return `${dateText(d)} ${timeText(d)}`;
}
// A datetime-local field's value ("yyyy-MM-ddThh:mm[:ss]", or empty) as the calls' date and time texts.
export function fieldDateTime(value) {
  if (!value) return { date: '', time: '' };
  const [date, time = ''] = value.split('T');
  return { date, time: time.length === 5 ? `${time}:00` : time };
}
// "yyyy-MM-dd hh:mm:ss[.zzz]" read as local time.
export function parseDateTime(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d):(\d\d)(?:\.(\d+))?/.exec(text || '');
  if (!m) return null;
  return new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6], m[7] ? +m[7].padEnd(3, '0').slice(0, 3) : 0);
}
