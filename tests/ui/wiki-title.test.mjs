import assert from 'node:assert/strict';
import { test } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { evaluate, loadScripts, makeContext, repoRoot } from './support/load-script.mjs';
import imported from '../../ui/wiki-title.js';

// Pages run the file as a plain script; the editor bundle imports it. Both must give one answer.
const published = evaluate(loadScripts(makeContext(), 'ui/wiki-title.js'), 'HalvoWikiTitle');
const forms = [['script', published], ['import', imported]];

test('the key: letters and digits of every script, case folded, one space between words', () => {
  const cases = [
    ['Meeting Notes', 'meeting notes'],
    ['  Project_Plan--2024 ', 'project plan 2024'],
    ['Plan.md', 'plan md'],  // no extension is dropped: callers pass titles
    ['projects/2024/Plan', 'projects 2024 plan'],  // nor a folder
    ['C++ Tips!', 'c tips'],
    ['Café: Notes!', 'café notes'],
    ['Ünïcode', 'ünïcode'],
    ['Cafe\u0301', 'cafe\u0301'],  // a combining accent stays with its letter
    ['Заметки О Чае', 'заметки о чае'],
    ['日本語', '日本語'],
    ['a\t\n b\u00a0c\u2003d', 'a b c d'],  // every kind of blank, no-break and em spaces included
    ['«Чай» — 2024', 'чай 2024'],
    ['   ', ''],
    ['', ''],
    [null, ''],
    [undefined, ''],
    [42, '42'],
  ];
  for (const [name, api] of forms) {
    for (const [input, want] of cases) assert.equal(api.normalize(input), want, `${name}: ${JSON.stringify(input)}`);
  }
});

// The back end matches titles by the same keys: its tests read this table too
// (tests/index/title_keys_test.cpp).
test('the key of each shared case is the back end\'s', () => {
  const { cases } = JSON.parse(fs.readFileSync(path.join(repoRoot, 'tests/support/title_key_cases.json'), 'utf8'));
  assert.ok(cases.length > 0);
  for (const [name, api] of forms) {
    for (const { title, key } of cases) assert.equal(api.normalize(title), key, `${name}: ${title}`);
  }
});

// Every printable ASCII character alone and between two words: the key an ASCII title had when
// only ASCII letters and digits counted.
test('an ASCII title keeps the key it had', () => {
  const before = (value) => String(value).toLowerCase().replace(/[_-]+/g, ' ').replace(/[^a-z0-9\s]/g, ' ')
    .replace(/\s+/g, ' ').trim();
  for (let code = 0; code < 0x80; code += 1) {
    const character = String.fromCharCode(code);
    for (const title of [character, `Ab${character}Cd`, ` X${character}${character}y Z `]) {
      for (const [name, api] of forms) assert.equal(api.normalize(title), before(title), `${name}: U+${code.toString(16)}`);
    }
  }
});

test('significant words: three characters or more, no stop word, order and repeats kept', () => {
  const cases = [
    ['the notes of ai system design ideas', ['design', 'ideas']],
    ['go to the zoo zoo', ['zoo', 'zoo']],
    ['notes', []],
    ['', []],
  ];
  for (const [name, api] of forms) {
    for (const [input, want] of cases) assert.deepEqual([...api.significantWords(input)], want, `${name}: ${input}`);
  }
});
