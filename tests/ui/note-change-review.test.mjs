import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const h = loadScripts(makeContext(), 'ui/note-change-review.js');
const review = evaluate(h, 'HalvoNoteChangeReview');
const plain = (value) => JSON.parse(JSON.stringify(value));

test('the proposed body: appended after one blank line, replaced, or either side alone', () => {
  const cases = [
    // old body, addition, replace, proposed
    ['Intro\n\n', '  New part \n', false, 'Intro\n\nNew part'],
    ['Intro\r\nline two\r\n', 'Added\r\nmore', false, 'Intro\nline two\n\nAdded\nmore'],
    ['', 'Answer', false, 'Answer'],
    ['  \n\t\n', 'Answer', false, 'Answer'],
    ['Kept as it is  \n', '   ', false, 'Kept as it is  \n'],
    ['Old text', ' Replacement\n', true, 'Replacement'],
    ['Old text', '', true, ''],
    [null, undefined, false, ''],
  ];
  for (const [before, addition, replace, expected] of cases) {
    assert.equal(review.buildProposedBody(before, addition, replace), expected, JSON.stringify([before, addition, replace]));
  }
});

test('the change summary is one block with up to two context lines each side', () => {
  const lines = (n, prefix = 'line') => Array.from({ length: n }, (_, i) => prefix + ' ' + (i + 1));
  const cases = [
    {
      name: 'append to a long note',
      before: lines(5).join('\n'),
      after: lines(5).join('\n') + '\n\nAnswer',
      want: { unchangedBefore: 5, unchangedAfter: 0, removed: [], added: ['', 'Answer'], contextBefore: ['line 4', 'line 5'], contextAfter: [] },
    },
    {
      name: 'a changed middle line',
      before: 'a\nb\nc\nd\ne\nf',
      after: 'a\nb\nX\nd\ne\nf',
      want: { unchangedBefore: 2, unchangedAfter: 3, removed: ['c'], added: ['X'], contextBefore: ['a', 'b'], contextAfter: ['d', 'e'] },
    },
    {
      name: 'identical texts',
      before: 'same\ntext',
      after: 'same\r\ntext',
      want: { unchangedBefore: 2, unchangedAfter: 0, removed: [], added: [], contextBefore: ['same', 'text'], contextAfter: [] },
    },
    {
      name: 'an empty note gains an answer without a removed blank line',
      before: '',
      after: 'Answer\nmore',
      want: { unchangedBefore: 0, unchangedAfter: 0, removed: [], added: ['Answer', 'more'], contextBefore: [], contextAfter: [] },
    },
    {
      // The tail never reaches into the head: "a a" → "a" keeps one "a" as head, removes one.
      name: 'repeated lines',
      before: 'a\na',
      after: 'a',
      want: { unchangedBefore: 1, unchangedAfter: 0, removed: ['a'], added: [], contextBefore: ['a'], contextAfter: [] },
    },
    {
      name: 'a replaced body',
      before: 'old one\nold two',
      after: 'new',
      want: { unchangedBefore: 0, unchangedAfter: 0, removed: ['old one', 'old two'], added: ['new'], contextBefore: [], contextAfter: [] },
    },
  ];
  for (const { name, before, after, want } of cases) assert.deepEqual(plain(review.summarizeChange(before, after)), want, name);
});

test('a selected passage: raw Markdown when it occurs once or is the whole answer, else text', () => {
  const answer = '## Garden plan\n\nPlant **tomatoes** and beans.\nBeans need `support` and [stakes](https://x.io).\n\n- water daily\n- see [[Soil|soil notes]]\n\nBeans.';
  const rendered = 'Garden plan\nPlant tomatoes and beans.\nBeans need support and stakes.\n\nwater daily\nsee soil notes\nBeans.';
  const cases = [
    // selection, expected passage
    ['  ', null],
    ['Plant **tomatoes**', { content: 'Plant **tomatoes**', format: 'markdown' }],
    ['Beans', { content: 'Beans', format: 'text' }],
    ['Plant tomatoes and beans.', { content: 'Plant tomatoes and beans.', format: 'text' }],
    [rendered, { content: answer, format: 'markdown' }],
  ];
  for (const [selection, expected] of cases) {
    assert.deepEqual(plain(review.resolveSelectedPassage(answer + '\n', selection)), expected, JSON.stringify(selection));
  }
});

test('Markdown stripping for the whole-answer comparison', () => {
  const cases = [
    ['```js\nlet a = 1;\n```', 'let a = 1;\n'.trim()],
    ['Use `code` here', 'Use code here'],
    ['![alt text](img.png) and [link](https://x.io)', 'alt text and link'],
    ['[[Target]] and [[Target|Label]]', 'Target and Label'],
    ['   ### Heading\n> quoted\n  - item\n* star\n12. twelve', 'Heading\nquoted\nitem\nstar\ntwelve'],
    ['**bold** _em_ ~~gone~~', 'bold em gone'],
    ['    #### four blanks stay a code line', '#### four blanks stay a code line'],
  ];
  for (const [markdown, expected] of cases) assert.equal(review.stripMarkdown(markdown), expected, JSON.stringify(markdown));
});

test('saving after review: declined saves nothing; accepted saves the proposed body with the opening hash', async () => {
  const saves = [];
  const save = (request) => {
    saves.push(request);
    return { pageId: 'pg_1', contentHash: 'new' };
  };
  const source = { body: 'Old', contentHash: 'hash-1' };
  const asked = [];
  const declined = await review.saveReviewedChange({ source, proposedBody: 'Old\n\nNew', confirm: async (r) => (asked.push(r), false), save });
  assert.equal(declined, null);
  assert.deepEqual(saves, []);
  assert.deepEqual(plain(asked), [{ before: 'Old', after: 'Old\n\nNew' }]);
  const saved = await review.saveReviewedChange({ source, proposedBody: 'Old\n\nNew', confirm: async () => true, save });
  assert.deepEqual(plain(saved), { pageId: 'pg_1', contentHash: 'new' });
  assert.deepEqual(plain(saves), [{ body: 'Old\n\nNew', expectedHash: 'hash-1' }]);
});
