// Views (named groups of parameters that the overview shows together) and alarms (expressions
// over parameters, with their level and mail). The alarms are saved as one list, as the program
// stores them; its refusal of an expression is shown at the expression that caused it.

import { cfg, parameterName, viewParameterIds, viewWidgets } from './api.js';
import {
  canChange, change, el, field, initSetupPage, input, notice, pollingBar, select, tryChange,
} from './config-common.js';
import { confirmDialog, showError } from './layout.js';

const main = document.getElementById('main');
const state = { views: [], devices: [], parameters: [], alarms: [], editable: false };
const viewsSection = el('section', { class: 'card', 'aria-labelledby': 'views-title' });
const alarmsSection = el('section', { class: 'card', 'aria-labelledby': 'alarms-title' });

const mailConditions = [['0', 'no mail'], ['1', 'when it comes'], ['2', 'when it goes'], ['3', 'when it comes and goes']];

function deviceName(id) {
  return state.devices.find((d) => d.idDevices === id)?.name ?? `device ${id}`;
}

// --- views ---

function parameterChoice(chosen, editable) {
  const groups = state.devices.map((d) => {
    const params = state.parameters.filter((p) => p.idDevice === d.idDevices);
    return el('fieldset', {}, el('legend', {}, d.name), params.length ? params.map((p) => el('label', {},
      el('input', { type: 'checkbox', name: 'param', value: p.idParameters, checked: chosen.includes(Number(p.idParameters)), disabled: !editable }),
      `${parameterName(p)}${p.unit ? ` [${p.unit}]` : ''}`)) : el('p', { class: 'hint' }, 'No parameters.'));
  });
  return el('div', { class: 'view-params', role: 'group', 'aria-label': 'Parameters of the view' },
    groups.length ? groups : el('p', { class: 'hint' }, 'No device is configured yet: add one under Connections and devices.'));
}

// The program refuses a name that another view has only when a view is added; the page checks it
// for a rename too, with the program's own test.
async function nameTaken(name, where) {
  const reply = await change('viewNameExists', { name }, where, '');
  if (reply === null) return null;
  return reply.exists === true;
}

function viewForm(view) {
  const editable = state.editable;
  const where = notice(el('div'));
  const name = input('name', view?.name ?? '', { required: true, maxlength: 80, 'aria-describedby': view ? `view-name-${view.id}` : 'view-name-new' });
  const nameError = el('p', { class: 'field-error', id: view ? `view-name-${view.id}` : 'view-name-new', hidden: true });
  if (!editable) name.disabled = true;
  const chosen = view ? viewParameterIds(view) : [];
  const form = el('form', { class: 'card view', 'aria-label': view ? `View ${view.name}` : 'New view' },
    el('h3', {}, view ? view.name : 'New view'),
    field('View name', name), nameError,
    parameterChoice(chosen, editable));
  if (editable) {
    form.append(el('div', { class: 'buttons' },
      el('button', { type: 'submit' }, view ? `Save view ${view.name}` : 'Add view'),
      view ? el('button', { type: 'button', class: 'danger', onclick: () => removeView(view, where) }, `Remove view ${view.name}`) : null));
  }
  form.append(where.node);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    nameError.hidden = true;
    const newName = name.value.trim();
    if (!newName) return;
    if (!view || newName !== view.name) {
      let taken;
      try {
        taken = await nameTaken(newName, where);
      } catch (e) {
        where.error(e);
        return;
      }
      if (taken === null) return;
      if (taken) {
        nameError.textContent = `A view named “${newName}” exists already: choose another name.`;
        nameError.hidden = false;
        where.clear();
        name.focus();
        return;
      }
    }
    const ids = [...form.querySelectorAll('input[name="param"]:checked')].map((c) => Number(c.value));
    const params = { name: newName, width: view?.width ?? 0, height: view?.height ?? 0, widgets: JSON.stringify(viewWidgets(ids)) };
    if (view) params.id = view.id;
    const reply = await tryChange(view ? 'editView' : 'addNewView', params, where, view ? 'View saved.' : 'View added.');
    if (reply) await loadViews(view ? `View ${newName} saved.` : `View ${newName} added.`);
  });
  return form;
}

async function removeView(view, where) {
  if (!(await confirmDialog(`Remove the view ${view.name}? Its parameters stay configured.`, 'Remove'))) return;
  if (await tryChange('removeView', { id: view.id }, where, 'View removed.')) await loadViews(`View ${view.name} removed.`);
}

async function loadViews(done = '') {
  const [views, devCfg] = await Promise.all([cfg.getViewsCfg(), cfg.getDevCfg()]);
  state.views = views || [];
  state.devices = devCfg.devices;
  state.parameters = devCfg.parameters;
  const where = notice(el('div'));
  if (done) where.show('ok', done);
  viewsSection.replaceChildren(el('h2', { id: 'views-title' }, 'Views'),
    el('p', { class: 'hint' }, 'A view groups parameters that the overview shows together.'), where.node,
    el('div', { class: 'cards' }, state.views.map(viewForm), state.editable ? viewForm(null) : null));
  if (!state.views.length && !state.editable) viewsSection.append(el('p', {}, 'No view is configured.'));
}

// --- alarms ---

// References in an expression: {device id$register} or {device id$name id}.
function unknownReferences(expression) {
  const unknown = [];
  for (const [ref] of expression.matchAll(/\{[^}]*\}/g)) {
    const parts = ref.slice(1, -1).split('$');
    const known = parts.length === 2 && state.parameters.some((p) => p.idDevice === parts[0] &&
      (/^-?\d+$/.test(parts[1]) ? Number(p.regAddr) === Number(parts[1]) : p.nameId === parts[1]));
    if (!known) unknown.push(ref);
  }
  return unknown;
}

function referenceOptions() {
  return [['', 'Insert a parameter…'], ...state.parameters.map((p) => [
    `{${p.idDevice}$${p.nameId || p.regAddr}}`, `${deviceName(p.idDevice)}: ${parameterName(p)}`])];
}

function expressionField(label, name, value, editable) {
  const area = el('textarea', { name, class: 'expression', rows: 2, 'aria-label': label, disabled: !editable });
  area.value = value ?? '';
  const problem = el('p', { class: 'field-error', hidden: true, role: 'alert' });
  const id = `${name}-${Math.random().toString(36).slice(2)}`;
  problem.id = id;
  area.setAttribute('aria-describedby', id);
  const check = () => {
    const unknown = unknownReferences(area.value);
    problem.hidden = unknown.length === 0;
    problem.textContent = unknown.length
      ? `Unknown parameter ${unknown.join(', ')}: the program raises this alarm as an invalid configuration.` : '';
  };
  area.addEventListener('change', check);
  const insert = editable ? select('', referenceOptions(), '', { 'aria-label': `Insert a parameter into ${label}` }) : null;
  insert?.addEventListener('change', () => {
    if (!insert.value) return;
    const at = area.selectionStart ?? area.value.length;
    area.value = area.value.slice(0, at) + insert.value + area.value.slice(area.selectionEnd ?? at);
    insert.value = '';
    check();
    area.focus();
  });
  check();
  const wrap = el('div', { class: 'field expression-field' }, el('span', { class: 'field-label' }, label), area, insert, problem);
  wrap.showProblem = (text) => {
    problem.textContent = text;
    problem.hidden = false;
    area.focus();
  };
  return wrap;
}

function alarmForm(a, index) {
  const editable = state.editable;
  const text = (name, label, attrs = {}) => field(label, input(name, a?.[name] ?? '', { disabled: !editable, ...attrs }));
  const on = expressionField('Raised when', 'exp_on', a?.exp_on, editable);
  const off = expressionField('Cleared when (empty: when “raised when” is false)', 'exp_off', a?.exp_off, editable);
  const box = el('fieldset', { class: 'card alarm' }, el('legend', {}, `Alarm ${index + 1}${a?.name ? `: ${a.name}` : ''}`),
    el('div', { class: 'grid-form' },
      text('name', 'Name', { required: true, maxlength: 50 }),
      text('desc', 'Description', { maxlength: 200 }),
      field('Priority', input('priority', a?.priority ?? 1, { type: 'number', min: 0, disabled: !editable })),
      field('Mail', select('sedMailCond', mailConditions, a?.sedMailCond ?? '0', { disabled: !editable })),
      text('mailRecipients', 'Mail to (addresses, comma-separated)', { type: 'text' }),
      text('mailSubject', 'Mail subject (empty: the default)')),
    on, off,
    editable ? el('div', { class: 'buttons' }, el('button', { type: 'button', class: 'danger', onclick: () => {
      box.remove();
      renumber();
    } }, 'Remove this alarm')) : null);
  box.expressionOn = on;
  return box;
}

function renumber() {
  alarmsSection.querySelectorAll('fieldset.alarm').forEach((f, i) => {
    const name = f.querySelector('[name="name"]').value;
    f.querySelector('legend').textContent = `Alarm ${i + 1}${name ? `: ${name}` : ''}`;
  });
}

function readAlarm(box) {
  const v = (name) => box.querySelector(`[name="${name}"]`).value;
  return {
    name: v('name'), desc: v('desc'), priority: Number(v('priority') || 0), exp_on: v('exp_on'), exp_off: v('exp_off'),
    sedMailCond: Number(v('sedMailCond')), mailRecipients: v('mailRecipients'), mailSubject: v('mailSubject'),
  };
}

async function loadAlarms(done = '') {
  state.alarms = (await cfg.getAlarmsCfg()) || [];
  const list = el('div', { class: 'alarm-list' }, state.alarms.map(alarmForm));
  const where = notice(el('div'));
  if (done) where.show('ok', done);
  const form = el('form', { 'aria-label': 'Alarms' }, list);
  if (state.editable) {
    form.append(el('div', { class: 'buttons' },
      el('button', { type: 'button', class: 'secondary', onclick: () => {
        const box = alarmForm(null, list.children.length);
        list.append(box);
        box.querySelector('input').focus();
      } }, 'Add alarm'),
      el('button', { type: 'submit' }, 'Save alarms')));
  } else if (!state.alarms.length) {
    form.append(el('p', {}, 'No alarm is configured.'));
  }
  form.append(where.node);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const boxes = [...list.children];
    const alarms = boxes.map(readAlarm);
    try {
      if (await change('saveAlarmsCfg', { cfg: JSON.stringify(alarms) }, where, '')) {
        await loadAlarms(`${alarms.length} alarm${alarms.length === 1 ? '' : 's'} saved; they apply from the next start of polling.`);
      }
    } catch (e) {
      // The program stops at the first alarm without an expression that raises it.
      if (e.message === 'exp_on emppty') {
        const at = alarms.findIndex((a) => a.exp_on === '');
        where.show('error', `The program refused alarm ${at + 1}: it has no expression that raises it (“exp_on emppty”). ` +
          'The stored alarms stay as they were.');
        boxes[at]?.expressionOn.showProblem('The program needs an expression that raises the alarm.');
      } else {
        where.error(e);
      }
    }
  });
  alarmsSection.replaceChildren(el('h2', { id: 'alarms-title' }, 'Alarms'),
    el('p', { class: 'hint' }, 'Expressions are JavaScript over parameters written {device id$register} or ' +
      '{device id$name id}, for example {1$temp} > 80. The alarm list is saved as a whole.'), form);
}

async function start() {
  await initSetupPage('config-views', 'Views and alarms');
  state.editable = canChange();
  if (state.editable) pollingBar(main);
  main.append(viewsSection, alarmsSection);
  try {
    await loadViews();
    await loadAlarms();
  } catch (e) {
    showError(e, 'The configuration could not be read');
  }
}

start();
