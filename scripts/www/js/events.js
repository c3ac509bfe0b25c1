// The event log: the program's entries newest first, filtered by type, time and text, paged here
// (the call answers every entry of the filter), and deleted by the same filter after a confirmation.
import * as api from './api.js';
import { initLayout, el, showError, showMessage, confirmDialog, attempt, Pager } from './layout.js';

await initLayout({ page: 'events', title: 'Event log' });

const $ = (id) => document.getElementById(id);
let entries = [];
const pager = new Pager($('log-pager'), { label: 'Entries per page', onTurn: () => draw() });

const typeTexts = { info: 'information', alarm: 'alarm', warn: 'warning', error: 'error' };
const typeClass = { info: 'state-ok', alarm: 'state-bad', warn: 'state-stale', error: 'state-bad' };

function filter() {
  const from = api.fieldDateTime($('from').value);
  const to = api.fieldDateTime($('to').value);
  return {
    eventsType: $('type').value,
    startDate: from.date, startTime: from.time,
    endDate: to.date, endTime: to.time || (to.date ? '23:59:59' : ''),
    descContains: $('contains').value,
  };
}

// The log keeps alarm texts with <strong> marks; the page shows their words only.
function plain(message) {
  return String(message).replace(/<\/?strong>/g, '');
}

function draw() {
  const size = pager.size;
  const pages = Math.max(1, Math.ceil(entries.length / size));
  pager.show(pages, `Page ${Math.min(pager.page, pages - 1) + 1} of ${pages}`);
  const shown = entries.slice(pager.page * size, (pager.page + 1) * size);
  $('log').tBodies[0].replaceChildren(...shown.map((e) => el('tr', { 'data-type': e.type },
    el('td', { 'data-label': 'Time', text: e.dateTime }),
    el('td', { 'data-label': 'Type' }, el('span', { class: `state ${typeClass[e.type] || ''}`, text: typeTexts[e.type] || e.type })),
    el('td', { class: 'message-cell', text: plain(e.message) }))));
  if (!shown.length) $('log').tBodies[0].append(el('tr', {}, el('td', { colspan: 3, class: 'empty', text: 'No entry matches.' })));
  $('log-count').textContent = String(entries.length);
}

let reading = false;
async function load() {
  if (reading) return;
  reading = true;
  try {
    const reply = await api.getLogsGridData(filter());
    entries = Array.isArray(reply) ? reply : [];
    draw();
  } catch (e) {
    showError(e, 'The event log could not be read');
  } finally {
    reading = false;
  }
}

$('filter').addEventListener('submit', (event) => {
  event.preventDefault();
  pager.page = 0;
  load();
});

const del = $('delete-events');
if (del) {
  del.addEventListener('click', async () => {
    const f = filter();
    const what = f.eventsType === '10' && !f.startDate && !f.endDate && !f.descContains
      ? 'every entry of the event log' : 'every entry that the filter shows';
    if (!(await confirmDialog(`Delete ${what}? This cannot be undone.`, 'Delete'))) return;
    if (await attempt('The entries could not be deleted', () => api.deleteLogsEntries(f))) {
      showMessage('The entries are deleted.', 'ok');
      pager.page = 0;
      load();
    }
  });
}

load();
