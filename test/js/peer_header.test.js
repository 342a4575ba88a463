'use strict';
// peer/qhb_peer.h is the protocol's one definition. Two things restate it in
// another form and are read against it here: the package's layout (every
// value the header defines, by name) and the steps of docs/protocol.md (the
// barriers, stores and states each step names, in order).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { root } = require('./support/helpers');
const { layout } = require('../../lib/layout');

const HEADER = fs.readFileSync(path.join(root, 'peer', 'qhb_peer.h'), 'utf8');
const PROTOCOL = fs.readFileSync(path.join(root, 'docs', 'protocol.md'), 'utf8');

// ---- the layout ----

// The header's object-like QHB_ definitions whose value is a number: each
// evaluated (hexadecimal or decimal with a u suffix, + - * and parentheses,
// the other definitions by name), by name. Strings, function-like macros and
// definitions with no value are not layout.
function numericDefinitions(text) {
  const raw = new Map();
  const source = text.replace(/\/\*[\s\S]*?\*\//g, ' ').replace(/\/\/.*$/gm, '');
  for (const [, name, value] of source.matchAll(
    /^[ \t]*#[ \t]*define[ \t]+(QHB_[A-Z0-9_]+)(?![A-Z0-9_(])[ \t]*(.*)$/gm,
  )) {
    raw.set(name, value.trim());
  }
  const values = new Map();
  const evaluate = (name, seen = []) => {
    if (values.has(name)) return values.get(name);
    if (seen.includes(name)) throw new Error(`${name} is defined through itself`);
    const expression = raw.get(name);
    if (!/^[\sA-Z0-9_x+\-*()]+$/i.test(expression) || !/\d|QHB_/.test(expression)) return undefined;
    const arithmetic = expression.replace(/QHB_[A-Z0-9_]+|\b(0x[0-9a-f]+|\d+)u?\b/gi, (token, literal) => {
      if (literal !== undefined) return String(Number(literal));
      const value = raw.has(token) ? evaluate(token, [...seen, name]) : undefined;
      if (value === undefined) throw new Error(`${name} uses ${token}, which is not a number`);
      return String(value);
    });
    if (!/^[\s\d+\-*()]+$/.test(arithmetic)) return undefined;
    const value = Function(`"use strict"; return (${arithmetic});`)();
    values.set(name, value);
    return value;
  };
  for (const name of raw.keys()) evaluate(name);
  return values;
}

// QHB_SLOT_STATE_OFFSET -> slotStateOffset.
const layoutName = (define) =>
  define
    .slice('QHB_'.length)
    .toLowerCase()
    .replace(/_([a-z0-9])/g, (_, letter) => letter.toUpperCase());

// Where `object` and the header's definitions disagree, one line each.
function layoutDifferences(text, object) {
  const differences = [];
  const defined = new Map(
    [...numericDefinitions(text)].map(([define, value]) => [layoutName(define), { define, value }]),
  );
  for (const [name, { define, value }] of defined) {
    if (!(name in object)) differences.push(`${define} (${value}) has no ${name}`);
    else if (object[name] !== value) differences.push(`${name} is ${object[name]}, ${define} is ${value}`);
  }
  for (const name of Object.keys(object))
    if (!defined.has(name)) differences.push(`${name} is defined nowhere in the header`);
  return differences;
}

test('the package layout holds every number the header defines, with its value, and nothing else', () => {
  assert.ok(numericDefinitions(HEADER).size >= 18, 'the header defines the layout');
  assert.deepEqual(layoutDifferences(HEADER, layout), []);
});

test('the layout check names a value that moved, a definition it lacks and one it has in excess', () => {
  const cases = [
    {
      name: 'a moved state byte',
      header: HEADER.replace('#define QHB_SLOT_STATE_OFFSET 27u', '#define QHB_SLOT_STATE_OFFSET 28u'),
      differences: ['slotStateOffset is 27, QHB_SLOT_STATE_OFFSET is 28'],
    },
    {
      name: 'a wider slot body, which moves what is computed from it',
      header: HEADER.replace('#define QHB_SLOT_BODY_SIZE 0x60000u', '#define QHB_SLOT_BODY_SIZE 0x70000u'),
      differences: [
        'slotBodySize is 393216, QHB_SLOT_BODY_SIZE is 458752',
        'slotStride is 393312, QHB_SLOT_STRIDE is 458848',
        'regionSize is 786688, QHB_REGION_SIZE is 917760',
        'maxResultBytes is 196608, QHB_MAX_RESULT_BYTES is 262144',
      ],
    },
    {
      name: 'a new definition',
      header: HEADER.replace(
        '#define QHB_STATE_ANSWERED 3u',
        '#define QHB_STATE_ANSWERED 3u\n#define QHB_STATE_LATE 5u',
      ),
      differences: ['QHB_STATE_LATE (5) has no stateLate'],
    },
    {
      name: 'a definition gone',
      header: HEADER.replace('#define QHB_STATE_DROPPED 4u\n', ''),
      differences: ['stateDropped is defined nowhere in the header'],
    },
  ];
  for (const { name, header, differences } of cases) {
    assert.notEqual(header, HEADER, `${name}: the fixture changes the header`);
    assert.deepEqual(layoutDifferences(header, layout), differences, name);
  }
});

// ---- the steps of publishing and of getting the answer ----

// What a step says is done, in its order: full barriers, stores of the
// generation and of slotState (with the value), the events set and waited
// on, and the state values it tells apart.
const STEP_TERMS = [
  [/full barrier/gi, () => 'barrier'],
  [/\bstore (?:a |the )?`?generation`?/gi, () => 'store generation'],
  [/\bstores? `?slotState = (\d)`?/gi, (match) => `store state ${match[1]}`],
  [/\b(?:set|sets) (?:slot i's |the slot's )packet-ready event/gi, () => 'set packet-ready'],
  [/\bwait on (?:slot i's|the slot's) result-ready event/gi, () => 'wait result-ready'],
  [/\bread `?slotState`?/gi, () => 'read state'],
  [/\bstate is not (\d)/gi, (match) => `state not ${match[1]}`],
  [/(?:^|[.;:] |\) )(\d)(?::| means) /g, (match) => `state ${match[1]}`],
  [/\bstores (\d)\b/g, (match) => `answered ${match[1]}`],
];

function stepTerms(text) {
  const flat = text.replace(/\s+/g, ' ');
  const found = [];
  for (const [pattern, term] of STEP_TERMS) {
    for (const match of flat.matchAll(pattern)) found.push({ at: match.index, term: term(match) });
  }
  return found.sort((a, b) => a.at - b.at).map(({ term }) => term);
}

// The header's steps: "PUBLISHING A PACKET" numbered 1 to 5, then "GETTING
// THE ANSWER" as one more step.
function headerSteps(text) {
  const comment = text.slice(0, text.indexOf('*/')).replace(/^[ \t]*\*[ \t]?/gm, '');
  const section = (title) => {
    const start = comment.indexOf(title);
    assert.notEqual(start, -1, `the header has no ${title}`);
    const rest = comment.slice(comment.indexOf('\n', start) + 1);
    const end = rest.search(/^[A-Z][A-Z ]+[A-Z]\b/m);
    return end < 0 ? rest : rest.slice(0, end);
  };
  const publishing = section('PUBLISHING A PACKET')
    .split(/^\s*\d\.\s/m)
    .slice(1);
  return [...publishing, section('GETTING THE ANSWER')].map(stepTerms);
}

// The protocol notes' numbered list under "Publishing a packet and getting
// the answer".
function documentSteps(text) {
  const start = text.indexOf('## Publishing a packet and getting the answer');
  assert.notEqual(start, -1, 'docs/protocol.md has no publishing section');
  const section = text.slice(start).split(/\n## /)[0];
  const list = section.slice(section.search(/^1\. /m)).split(/\n\n(?!\s|\d\.)/)[0];
  return list
    .split(/^\d\.\s/m)
    .slice(1)
    .map(stepTerms);
}

test("the protocol notes' steps name the header's barriers, stores and states, step by step", () => {
  const header = headerSteps(HEADER);
  assert.equal(header.length, 6);
  assert.deepEqual(documentSteps(PROTOCOL), header);
});

test("the header's publishing steps are what qhb_publish_header and qhb_read_state do", () => {
  const body = (name) => {
    const match = new RegExp(`QHB_INLINE [^\\n]*\\b${name}\\([^)]*\\) \\{([\\s\\S]*?)\\n\\}`).exec(HEADER);
    assert.ok(match, `${name} is in the header`);
    return match[1];
  };
  const CALLS = { qhb_full_barrier: 'barrier', qhb_store_generation: 'store generation', qhb_load_state: 'read state' };
  const calls = (text) =>
    [...text.matchAll(/\b(qhb_[a-z_]+)\(([^;]*)\);/g)].map(([, name, args]) =>
      name === 'qhb_store_state' ? `store state ${layout[layoutName(/QHB_STATE_[A-Z]+/.exec(args)[0])]}` : CALLS[name],
    );
  const [, , third, fourth, , answer] = headerSteps(HEADER);
  assert.deepEqual(calls(body('qhb_publish_header')), [...third, ...fourth]);
  // Reading the state is a barrier, then the load; the step names both.
  assert.deepEqual(calls(body('qhb_read_state')), ['barrier', 'read state']);
  assert.deepEqual(answer.filter((term) => term === 'barrier' || term === 'read state').sort(), [
    'barrier',
    'read state',
  ]);
});

test('the step comparison finds the barrier that steps 3 and 4 once left out', () => {
  // The notes' steps 3 and 4 as they once read: no barrier before the
  // generation's store.
  const old = PROTOCOL.replace(
    /^3\. [\s\S]*?(?=^5\. )/m,
    '3. Store a `generation` different from the last one the slot held while it\n' +
      '   was ready (an increasing counter will do).\n' +
      '4. Full barrier, store `slotState = 1`, full barrier (`qhb_publish_header()`\n' +
      '   in `peer/qhb_peer.h` does 3 and 4).\n',
  );
  assert.notEqual(old, PROTOCOL);
  const steps = documentSteps(old);
  assert.deepEqual([...steps[2], ...steps[3]], ['store generation', 'barrier', 'store state 1', 'barrier']);
  assert.notDeepEqual(steps, headerSteps(HEADER));
});
