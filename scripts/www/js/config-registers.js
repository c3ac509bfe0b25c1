// How a parameter's register is read, in the words a technician uses (a type, a word order, a
// scaling) and in the program's codes (regType, regSize, valSize); and the read plan that the
// program polls, made from a device's parameters.
//
// The program decodes (by regType, regSize, valSize):
//   0 16/16 unsigned 16-bit          0 16/32 unsigned 32-bit, first register high
//   8, 7, 9 16/16 unsigned 16-bit divided by 10, 100, 1000
//   5 16/32, 6 16/32 signed 32-bit, first register high, divided by 10, 100
//   2 16/32 float, first register high   3 16/32 float, first register low
//   2 32/32 float in one 32-bit register
// Any other combination is kept as it is stored and shown by its codes.

export const kinds = [
  ['u16', '16-bit unsigned'],
  ['u32', '32-bit unsigned (2 registers)'],
  ['s32', '32-bit signed (2 registers)'],
  ['f32', '32-bit float (2 registers)'],
  ['f32r', '32-bit float (one 32-bit register)'],
];

export const orders = [
  ['high', 'high word first (4321)'],
  ['low', 'low word first (1234)'],
];

// kind -> scaling -> order -> codes
const table = {
  u16: { 1: { high: [0, 16, 16] }, 10: { high: [8, 16, 16] }, 100: { high: [7, 16, 16] }, 1000: { high: [9, 16, 16] } },
  u32: { 1: { high: [0, 16, 32] } },
  s32: { 10: { high: [5, 16, 32] }, 100: { high: [6, 16, 32] } },
  f32: { 1: { high: [2, 16, 32], low: [3, 16, 32] } },
  f32r: { 1: { high: [2, 32, 32] } },
};

export function scalings(kind) {
  return Object.keys(table[kind] || {}).map((s) => [s, s === '1' ? 'none' : `÷ ${s}`]);
}
// A value of one register has no word order to choose.
const singleRegister = new Set(['u16', 'f32r']);
export function ordersOf(kind, scale) {
  const byOrder = table[kind]?.[scale] || {};
  if (singleRegister.has(kind)) return [['high', 'one register']];
  return orders.filter(([o]) => o in byOrder);
}

// {kind, scale, order} -> {regType, regSize, valSize}; a kept raw code passes through.
export function encode({ kind, scale, order, raw }) {
  if (kind === 'raw') return { ...raw };
  const codes = table[kind]?.[scale]?.[order];
  if (!codes) throw new Error(`No register decoding for ${kind} ÷${scale} ${order}`);
  const [regType, regSize, valSize] = codes;
  return { regType, regSize, valSize };
}

export function decode(p) {
  const codes = [Number(p.regType), Number(p.regSize), Number(p.valSize)];
  for (const [kind, byScale] of Object.entries(table)) {
    for (const [scale, byOrder] of Object.entries(byScale)) {
      for (const [order, c] of Object.entries(byOrder)) {
        if (c.every((v, i) => v === codes[i])) return { kind, scale, order };
      }
    }
  }
  // regType 1 and 11 to 13 read as 0 and 7 to 9 do; the stored codes are kept all the same.
  return { kind: 'raw', scale: '1', order: 'high', raw: { regType: codes[0], regSize: codes[1], valSize: codes[2] } };
}

export function describe(p) {
  const d = decode(p);
  if (d.kind === 'raw') return `codes ${d.raw.regType}/${d.raw.regSize}/${d.raw.valSize}`;
  const kind = kinds.find(([k]) => k === d.kind)[1];
  const order = d.kind === 'f32' ? `, ${orders.find(([o]) => o === d.order)[1]}` : '';
  return `${kind}${order}${d.scale === '1' ? '' : `, ÷ ${d.scale}`}`;
}

// Registers one value takes, as the program steps through a block.
export function step(p) {
  return Number(p.regSize) === 16 && Number(p.valSize) === 32 ? 2 : 1;
}

// The read plan: the parameters in address order, neighbours of one decoding joined into one
// request of at most 200 values. An address listed twice is read once.
export function readPlan(parameters, readFunction, maxValues = 200) {
  const sorted = [...parameters].sort((a, b) => Number(a.regAddr) - Number(b.regAddr));
  const blocks = [];
  let last = null;
  for (const p of sorted) {
    const addr = Number(p.regAddr);
    const same = last && last.regType === Number(p.regType) && last.regSize === Number(p.regSize) &&
      last.valSize === Number(p.valSize);
    if (same && addr === last.regAddr + (last.valuesCnt - 1) * step(last)) continue;
    if (same && addr === last.regAddr + last.valuesCnt * step(last) && last.valuesCnt < maxValues) {
      last.valuesCnt += 1;
      continue;
    }
    last = {
      regAddr: addr, valuesCnt: 1, regType: Number(p.regType), regSize: Number(p.regSize),
      valSize: Number(p.valSize), ModbusReadFunction: Number(readFunction),
    };
    blocks.push(last);
  }
  return blocks;
}
