// The archive: parameters chosen by view or device and a time range; a zoomable chart of the
// whole range (session breaks and readings that are not valid drawn as gaps), the grid page by
// page, the report in every grouping, the CSV download, printing to PDF and deleting the archive.
// A long read shows its progress and can be left; an error shows the program's own message.
import * as api from './api.js';
import { initLayout, el, showError, showMessage, confirmDialog, attempt, Pager } from './layout.js';

await initLayout({ page: 'archive', title: 'Archive' });

const $ = (id) => document.getElementById(id);
const reads = new api.Latest();

let params = []; // archived parameters: { idParameters, devName, idDevices, paramName, unit }
let byId = new Map();
let views = [];
let chart = null;
let chosen = null; // { ids, range } of the last "Show"
const grid = { total: -1 };
const pager = new Pager($('grid-pager'), {
  sizes: [10, 25, 50, 100, 500],
  onTurn: () => chosen && reading('Reading the page', readGrid),
});

// --- choosing ---

function label(p) {
  return p.unit ? `${p.paramName} [${api.unitText(p.unit)}]` : p.paramName;
}

function groups() {
  if ($('choose-by').value === 'view') {
    return views.map((v) => ({ key: `v${v.id}`, text: v.name, ids: api.viewParameterIds(v).map(String).filter((id) => byId.has(id)) }))
      .filter((g) => g.ids.length)
      .concat([{ key: 'all', text: 'All archived parameters', ids: params.map((p) => String(p.idParameters)) }]);
  }
  const devices = new Map();
  for (const p of params) {
    const key = `d${p.idDevices}`;
    if (!devices.has(key)) devices.set(key, { key, text: p.devName || `Device ${p.idDevices}`, ids: [] });
    devices.get(key).ids.push(String(p.idParameters));
  }
  return [...devices.values()];
}

function fillGroups() {
  $('group-label').textContent = $('choose-by').value === 'view' ? 'View' : 'Device';
  $('group').replaceChildren(...groups().map((g) => el('option', { value: g.key, text: g.text })));
  fillParams(true);
}

function fillParams(check) {
  const g = groups().find((x) => x.key === $('group').value);
  const ids = g ? g.ids : [];
  $('params').replaceChildren(...ids.map((id) => el('label', {},
    el('input', { type: 'checkbox', value: id, checked: check, name: 'param' }), label(byId.get(id)))));
  if (!ids.length) $('params').append(el('p', { class: 'empty', text: 'No archived parameter here.' }));
}

function chosenIds() {
  return [...$('params').querySelectorAll('input[name=param]:checked')].map((i) => i.value);
}

function chosenRange() {
  if ($('range').value === 'custom') {
    const from = api.fieldDateTime($('from').value);
    const to = api.fieldDateTime($('to').value);
    return { startDate: from.date, startTime: from.time, endDate: to.date, endTime: to.time };
  }
  const end = new Date();
  const start = new Date(end.getTime() - Number($('range').value) * 1000);
  return { startDate: api.dateText(start), startTime: api.timeText(start), endDate: api.dateText(end), endTime: api.timeText(end) };
}

function listText(ids) {
  return `[${ids.join(',')}]`;
}

// --- progress and leaving ---

let progressTimer = null;
let left = false;
async function reading(text, work) {
  left = false;
  const signal = reads.start();
  const started = performance.now();
  $('progress-text').textContent = `${text}…`;
  $('progress').hidden = false;
  clearInterval(progressTimer);
  progressTimer = setInterval(() => {
    $('progress-text').textContent = `${text}… ${Math.round((performance.now() - started) / 1000)} s`;
  }, 1000);
  try {
    return await work(signal);
  } catch (e) {
    // A read that a newer one replaced ends quietly; one the user left says so.
    if (e.name !== 'AbortError') showError(e, text);
    else if (left) showMessage('The read was left.', 'info');
    return undefined;
  } finally {
    if (reads.controller?.signal === signal || !reads.busy) {
      clearInterval(progressTimer);
      $('progress').hidden = true;
    }
    reads.done(signal);
  }
}
$('leave').addEventListener('click', () => {
  left = true;
  reads.abort();
});

// --- chart ---

// Rows for the chart: a missing reading is null (the line goes on over it), a session break or a
// reading that is not valid is NaN, which the chart draws as a gap.
function chartRows(data, ids) {
  const rows = new Array(data.length);
  const valueKeys = ids.map(String);
  const flagKeys = ids.map((id) => `${id}_flag`);
  for (let i = 0; i < data.length; i++) {
    const r = data[i];
    const broken = Math.round(Number(r[flagKeys[0]])) === 6;
    const row = new Array(ids.length + 1);
    row[0] = api.parseDateTime(r.dateTime);
    for (let k = 0; k < ids.length; k++) {
      const v = r[valueKeys[k]];
      if (broken) row[k + 1] = NaN;
      else if (v === '' || v === undefined || v === null) row[k + 1] = null;
      else row[k + 1] = Math.round(Number(r[flagKeys[k]])) === 0 ? Number(v) : NaN;
    }
    rows[i] = row;
  }
  return rows;
}

export function drawChart(data, ids) {
  const rows = chartRows(data, ids);
  $('chart-empty').hidden = rows.length > 0;
  $('chart').hidden = rows.length === 0;
  if (!rows.length) {
    $('chart-empty').textContent = 'No archived value in this range.';
    if (chart) chart.destroy();
    chart = null;
    $('chart').replaceChildren();
    return null;
  }
  const options = {
    labels: ['Time', ...ids.map((id) => label(byId.get(String(id)) || { paramName: `#${id}`, unit: '' }))],
    connectSeparatedPoints: true,
    labelsDiv: $('chart-legend'),
    legend: 'always',
    labelsSeparateLines: false,
    animatedZooms: false,
    drawPoints: rows.length < 200,
    strokeWidth: 1.5,
    axes: { x: { axisLabelWidth: 80, pixelsPerLabel: 90 } },
  };
  if (chart) chart.updateOptions({ file: rows, ...options, dateWindow: null, valueRange: null });
  else chart = new window.Dygraph($('chart'), rows, options);
  return chart;
}

function zoom(factor) {
  if (!chart) return;
  const [a, b] = chart.xAxisRange();
  const [lo, hi] = chart.xAxisExtremes();
  const mid = (a + b) / 2;
  const half = ((b - a) / 2) * factor;
  chart.updateOptions({ dateWindow: [Math.max(lo, mid - half), Math.min(hi, mid + half)] });
}

// --- grid ---

function drawGrid(reply, ids) {
  $('grid').tHead.replaceChildren(el('tr', {},
    el('th', { scope: 'col', text: 'Time' }),
    ...ids.map((id) => el('th', { scope: 'col', class: 'num', text: label(byId.get(String(id))) }))));
  $('grid').tBodies[0].replaceChildren(...reply.Rows.map((r) => el('tr', {},
    el('td', { text: r.dateTime }),
    ...ids.map((id) => {
      const v = r[id];
      const bad = v === '---' || v === '???';
      return el('td', { class: 'num', text: bad ? `${v} ${v === '---' ? 'invalid' : 'error'}` : v });
    }))));
  grid.total = reply.calculatedTotalRows;
  const pages = Math.ceil(grid.total / pager.size);
  pager.show(pages, grid.total ? `Page ${pager.page + 1} of ${Math.max(1, pages)} (${grid.total} rows)` : 'No rows');
}

async function readGrid(signal) {
  // The total is counted once per choice (and page size); later pages send it back.
  const reply = await api.getArchGridData({
    ...chosen.range, paramListStr: listText(chosen.ids), paggination: 1, pagesize: pager.size,
    pagenum: pager.page, calculatedTotalRows: grid.total,
  }, { signal });
  drawGrid(reply, chosen.ids);
}

// --- show ---

function takeChoice() {
  const ids = chosenIds();
  if (!ids.length) {
    showMessage('Choose at least one parameter.', 'info');
    return null;
  }
  return { ids, range: chosenRange() };
}

$('choice').addEventListener('submit', async (event) => {
  event.preventDefault();
  const choice = takeChoice();
  if (!choice) return;
  chosen = choice;
  pager.page = 0;
  grid.total = -1;
  await reading('Reading the archive', async (signal) => {
    const all = api.getArchGridData({ ...chosen.range, paramListStr: listText(chosen.ids), paggination: 0 }, { signal });
    const page = readGrid(signal);
    const reply = await all;
    const drawn = performance.now();
    drawChart(reply.ChartData, chosen.ids);
    window.dalvoranArchive.drawMs = performance.now() - drawn;
    window.dalvoranArchive.request = { ...chosen.range, paramListStr: listText(chosen.ids) };
    await page;
  });
});

// --- report ---

let lastReport = null;
function drawReport(reply, ids) {
  const head1 = el('tr', {}, el('th', { scope: 'col', rowspan: 2, text: 'From' }), el('th', { scope: 'col', rowspan: 2, text: 'To' }),
    ...ids.map((id) => el('th', { scope: 'colgroup', colspan: 3, text: label(byId.get(String(id))) })));
  const head2 = el('tr', {}, ...ids.flatMap(() => ['Minimum', 'Maximum', 'Average'].map((t) => el('th', { scope: 'col', class: 'num', text: t }))));
  $('report').tHead.replaceChildren(head1, head2);
  const lines = (reply || []).filter((r) => r.timeRangeFrom);
  $('report').tBodies[0].replaceChildren(...lines.map((r) => el('tr', {},
    el('td', { text: r.timeRangeFrom }), el('td', { text: r.timeRangeTo }),
    ...ids.flatMap((id) => {
      const at = (v, t) => (v === '---' ? '–' : `${v} (${t})`);
      return [
        el('td', { class: 'num', text: at(r[`minValue_${id}`], r[`minDateTime_${id}`]) }),
        el('td', { class: 'num', text: at(r[`maxValue_${id}`], r[`maxDateTime_${id}`]) }),
        el('td', { class: 'num', text: r[`avg_${id}`] === '---' ? '–' : String(r[`avg_${id}`]) }),
      ];
    }))));
  if (!lines.length) $('report').tBodies[0].append(el('tr', {}, el('td', { colspan: 2 + ids.length * 3, class: 'empty', text: 'No valid value in this range.' })));
}

$('grouping').addEventListener('change', () => {
  $('minutes-field').hidden = $('grouping').value !== 'minutes';
});
$('make-report').addEventListener('click', async () => {
  const choice = takeChoice();
  if (!choice) return;
  const r = choice.range;
  const request = {
    startDate: r.startDate ? `${r.startDate} ${r.startTime}`.trim() : '',
    endDate: r.endDate ? `${r.endDate} ${r.endTime}`.trim() : '',
    groupingType: $('grouping').value,
    groupingMinutesVal: $('minutes').value,
    paramListStr: listText(choice.ids),
  };
  await reading('Making the report', async (signal) => {
    const reply = await api.getReportGridData(request, { signal });
    drawReport(reply, choice.ids);
    lastReport = { choice, reply: reply || [], grouping: $('grouping').options[$('grouping').selectedIndex].text };
  });
});

// Printing: the program makes a PDF of a page of HTML; styles go inline, nothing is fetched. A
// table per parameter keeps the columns readable on a portrait page.
$('print-report').addEventListener('click', () => {
  if (!lastReport) {
    showMessage('Make the report first.', 'info');
    return;
  }
  const r = lastReport.choice.range;
  const range = `${r.startDate} ${r.startTime} – ${r.endDate} ${r.endTime}`;
  const lines = lastReport.reply.filter((x) => x.timeRangeFrom);
  const cell = (v) => `<td>${escapeHtml(String(v))}</td>`;
  const tables = lastReport.choice.ids.map((id) => {
    const rows = lines.map((x) => `<tr>${[x.timeRangeFrom, x.timeRangeTo, x[`minValue_${id}`], x[`minDateTime_${id}`],
      x[`maxValue_${id}`], x[`maxDateTime_${id}`], x[`avg_${id}`]].map(cell).join('')}</tr>`).join('');
    return `<h2>${escapeHtml(label(byId.get(String(id))))}</h2><table><tr><th>From</th><th>To</th><th>Minimum</th><th>at</th>
<th>Maximum</th><th>at</th><th>Average</th></tr>${rows}</table>`;
  }).join('');
  const html = `<!DOCTYPE html><html><head><meta charset="utf-8"><style>
body{font-family:sans-serif;font-size:9pt}table{border-collapse:collapse}th,td{border:1px solid #999;padding:2px 4px}th{background:#eee}
</style></head><body><h1>Dalvoran archive report</h1><p>${escapeHtml(`${lastReport.grouping}, ${range}`)}</p>${tables}</body></html>`;
  api.saveAsPdf('report.pdf', html);
  showMessage('The report is being turned into a PDF; your browser saves it.', 'info');
});

function escapeHtml(text) {
  return text.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

// --- CSV ---

$('csv').addEventListener('click', async () => {
  const choice = takeChoice();
  if (!choice) return;
  const sep = $('col-sep').value;
  const request = {
    ...choice.range,
    colNamesStr: ['Time', ...choice.ids.map((id) => label(byId.get(id)))].join(sep),
    colSep: sep,
    decSep: $('dec-sep').value,
    paramListStr: listText(choice.ids),
  };
  window.dalvoranArchive.csvRequest = request;
  await reading('Writing the CSV file', async (signal) => {
    await api.downloadCsv(request, { signal });
    showMessage('The CSV file is written; your browser saves it as data.csv.', 'ok');
  });
});

// --- deleting ---

const del = $('delete-archive');
if (del) {
  del.addEventListener('click', async () => {
    if (!(await confirmDialog('Delete every archived value of every parameter? This cannot be undone.', 'Delete the archive'))) return;
    if (await attempt('The archive could not be deleted', () => api.deleteArchivedData())) {
      showMessage('The archive is empty now.', 'ok');
      if (chart) drawChart([], []);
    }
  });
}

// --- start ---

$('range').addEventListener('change', () => {
  const custom = $('range').value === 'custom';
  $('from-field').hidden = $('to-field').hidden = !custom;
  if (custom && !$('from').value) {
    const now = new Date();
    const before = new Date(now.getTime() - 3600e3);
    $('from').value = `${api.dateText(before)}T${api.timeText(before)}`;
    $('to').value = `${api.dateText(now)}T${api.timeText(now)}`;
  }
});
$('choose-by').addEventListener('change', fillGroups);
$('group').addEventListener('change', () => fillParams(true));
$('select-all').addEventListener('click', () => $('params').querySelectorAll('input').forEach((i) => (i.checked = true)));
$('select-none').addEventListener('click', () => $('params').querySelectorAll('input').forEach((i) => (i.checked = false)));

const zoomBar = el('div', { class: 'toolbar' },
  el('button', { type: 'button', class: 'secondary small', id: 'zoom-in', onclick: () => zoom(0.5), text: 'Zoom in' }),
  el('button', { type: 'button', class: 'secondary small', id: 'zoom-out', onclick: () => zoom(2), text: 'Zoom out' }),
  el('button', { type: 'button', class: 'secondary small', id: 'zoom-reset', onclick: () => chart && chart.resetZoom(), text: 'Whole range' }));
$('chart-legend').before(zoomBar);

// Seen by the browser suite and the benchmark: the chart object and the request it drew.
window.dalvoranArchive = { get chart() { return chart; }, drawChart, request: null, csvRequest: null, drawMs: 0 };

try {
  const [info, viewList] = await Promise.all([api.getArchGeneralInfo(), api.cfg.getViewsCfg().catch(() => [])]);
  params = info.parametersGroup || [];
  byId = new Map(params.map((p) => [String(p.idParameters), p]));
  views = Array.isArray(viewList) ? viewList : [];
  if (!views.some((v) => api.viewParameterIds(v).some((id) => byId.has(String(id))))) $('choose-by').value = 'device';
  fillGroups();
  // The newest hour of the first choice at once: a chart without a click.
  if (chosenIds().length) $('choice').requestSubmit();
} catch (e) {
  showError(e, 'The archive could not be read');
}
