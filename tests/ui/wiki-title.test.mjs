import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';
import imported from '../../ui/wiki-title.js';

// Pages run the file as a plain script; the editor bundle imports it. Both must give one answer.
const published = evaluate(loadScripts(makeContext(), 'ui/wiki-title.js'), 'HalvoWikiTitle');
const forms = [['script', published], ['import', imported]];

test('the key: ASCII letters and digits, lower case, one space between words', () => {
  const cases = [
    ['Meeting Notes', 'meeting notes'],
    ['  Project_Plan--2024 ', 'project plan 2024'],
    ['Plan.md', 'plan md'],  // no extension is dropped: callers pass titles
    ['projects/2024/Plan', 'projects 2024 plan'],  // nor a folder
    ['Café: Notes!', 'caf notes'],
    ['Ünïcode', 'n code'],  // letters outside ASCII part words
    ['İstanbul', 'i stanbul'],  // lower-casing adds a combining dot, which parts the word too
    ['日本語', ''],
    ['a\t\n b\u00a0c\u2003d', 'a b c d'],  // every kind of blank, no-break and em spaces included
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
