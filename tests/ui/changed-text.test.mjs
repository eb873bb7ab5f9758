import assert from 'node:assert/strict';
import { test } from 'node:test';
import { EditorState } from '@codemirror/state';
import { ChangedText } from '../../ui/editor/changed-text.mjs';

// A document and its reader, moved on by transactions as the editor's update listener sees them.
function editor(value) {
  let state = EditorState.create({ doc: value });
  const reader = new ChangedText(value, state.doc.length);
  return {
    change(spec) {
      const transaction = state.update(spec);
      state = transaction.state;
      reader.noteChanges(transaction.changes);
    },
    read: () => reader.read(state.doc),
    text: () => state.doc.toString(),
  };
}

const long = Array.from({ length: 400 }, (_, i) => `## Part ${i}\n\nText of part ${i} with 😀 in it.\n`).join('\n');

test('the text read equals the document after any run of changes between reads', () => {
  // Each case: the text the editor starts with, then reads, each after the changes listed.
  const cases = [
    { name: 'keys typed at the end', value: long, reads: [
      [{ changes: { from: long.length, insert: 'a' } }, { changes: { from: long.length + 1, insert: 'b' } }],
      [{ changes: { from: long.length + 2, insert: ' c\n' } }],
    ] },
    { name: 'deletions and replacements before and after earlier changes', value: long, reads: [
      [{ changes: { from: 10, to: 30 } }, { changes: { from: 500, insert: 'new' } }, { changes: { from: 5, to: 8, insert: 'xy' } }],
      [{ changes: { from: 2000, to: 2004, insert: '' } }, { changes: { from: 0, insert: 'start ' } }],
    ] },
    { name: 'several changes in one transaction', value: long, reads: [
      [{ changes: [{ from: 1, insert: '1' }, { from: 100, to: 120, insert: 'two' }, { from: long.length, insert: 'end' }] }],
    ] },
    { name: 'no change between reads', value: long, reads: [[], []] },
    { name: 'a change inside a surrogate pair, then the pair made whole again', value: 'a😀b', reads: [
      [{ changes: { from: 2, insert: 'x' } }],
      [{ changes: { from: 2, to: 3 } }],
    ] },
    { name: 'the whole text replaced (setValue)', value: long, reads: [
      [{ changes: { from: 0, to: long.length, insert: 'other\ntext' } }],
      [{ changes: { from: 5, insert: '!' } }],
    ] },
    { name: 'an empty text', value: '', reads: [[], [{ changes: { from: 0, insert: 'first' } }]] },
    // The document splits lines at "\r\n" and "\r": its text is not the text given.
    { name: 'line ends other than "\\n"', value: 'one\r\ntwo\rthree\n', reads: [
      [],
      [{ changes: { from: 3, insert: ' more' } }],
    ] },
    { name: 'lone "\\r" line ends, as long as the document', value: 'one\rtwo\r', reads: [
      [{ changes: { from: 3, insert: ' more' } }],
    ] },
  ];
  for (const { name, value, reads } of cases) {
    const subject = editor(value);
    reads.forEach((changes, at) => {
      for (const spec of changes) subject.change(spec);
      assert.equal(subject.read(), subject.text(), `${name}, read ${at + 1}`);
    });
  }
});
