import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const h = loadScripts(makeContext(), 'ui/main/43-note-block-ids.js');
const editsAfterSave = evaluate(h, 'blockIdEditsAfterSave');
const applyEdits = evaluate(h, 'applyNoteTextEdits');
const mapPosition = evaluate(h, 'mapNoteTextPosition');

const id = (n) => `<!-- id:blk_${n} -->`;
// The editor's text after the ids of a save are taken in.
const merged = (sent, saved, current = sent) => applyEdits(current, editsAfterSave(sent, saved, current));

test('the ids a save wrote reach the text that was sent', () => {
  const cases = [
    ['new list items and a heading',
      `# Plan ${id('a')}\n\n- one\n- two`,
      `# Plan ${id('a')}\n\n- one ${id('b')}\n- two ${id('c')}`,
      `# Plan ${id('a')}\n\n- one ${id('b')}\n- two ${id('c')}`],
    ['a paragraph keeps its id on its last line only',
      `first ${id('a')}\nsecond`,
      `first\nsecond ${id('a')}`,
      `first\nsecond ${id('a')}`],
    ['blanks the user left at the end stay, after the comment',
      'typing \n- item  ',
      `typing ${id('a')}\n- item ${id('b')}`,
      `typing ${id('a')} \n- item ${id('b')}  `],
    ['an id given twice is replaced where the index replaced it',
      `- a ${id('a')}\n- b ${id('a')}`,
      `- a ${id('a')}\n- b ${id('b')}`,
      `- a ${id('a')}\n- b ${id('b')}`],
    ['an id comment inside a line moves to its end, in the written form',
      `# Head <!--id:blk_a--> line\nword${id('b')}`,
      `# Head line ${id('a')}\nword ${id('b')}`,
      `# Head line ${id('a')}\nword ${id('b')}`],
    ['leading blank lines the back end dropped do not shift the lines',
      '\n\n- one\n- two',
      `- one ${id('a')}\n- two ${id('b')}`,
      `\n\n- one ${id('a')}\n- two ${id('b')}`],
    ['code blocks carry no ids; a comment typed there goes as it did in the file',
      `\`\`\`\nx ${id('z')}\n\`\`\``,
      `\`\`\`\nx\n\`\`\``,
      `\`\`\`\nx\n\`\`\``],
    ['other changes of the back end (done dates, trimmed blanks) stay out of the editor',
      '- [x] Pay rent\ntrailing  \nnext',
      `- [x] Pay rent done:2026-01-05 ${id('a')}\ntrailing\nnext ${id('b')}`,
      `- [x] Pay rent ${id('a')}\ntrailing  \nnext ${id('b')}`],
    ['nothing new: no edits', `- one ${id('a')}`, `- one ${id('a')}`, `- one ${id('a')}`],
  ];
  for (const [name, sent, saved, want] of cases) assert.equal(merged(sent, saved), want, name);
  // Taking the ids in twice changes nothing the second time.
  const once = merged('- one\n- two ', `- one ${id('a')}\n- two ${id('b')}`);
  assert.equal(editsAfterSave(once, `- one ${id('a')}\n- two ${id('b')}`, once).length, 0);
});

test('text typed while the save was in flight stays, and only lines matched with certainty get ids', () => {
  const saved = `- one ${id('a')}\n- two ${id('b')}\n- three ${id('c')}`;
  const cases = [
    ['a line typed on gets its id at its new end', '- one\n- two\n- three', '- one\n- two more\n- three',
      `- one ${id('a')}\n- two more ${id('b')}\n- three ${id('c')}`],
    ['lines added before and after keep the others matched', '- one\n- two\n- three', 'top\n- one\n- two\n- three\n- four',
      `top\n- one ${id('a')}\n- two ${id('b')}\n- three ${id('c')}\n- four`],
    ['a line split in two is left for the next save', '- one\n- two\n- three', '- one\n- t\n- wo\n- three',
      `- one ${id('a')}\n- t\n- wo\n- three ${id('c')}`],
    ['a line removed leaves the rest matched', '- one\n- two\n- three', '- one\n- three',
      `- one ${id('a')}\n- three ${id('c')}`],
    ['a comment the user deleted meanwhile is not put back', `- one\n- two ${id('x')}\n- three`, '- one\n- two\n- three',
      `- one ${id('a')}\n- two\n- three ${id('c')}`],
  ];
  for (const [name, sent, current, want] of cases) assert.equal(merged(sent, saved, current), want, name);

  // A long note: the unchanged lines around the new block, and edits far from it, keep their places.
  const lines = Array.from({ length: 60 }, (_, n) => `- item ${n} ${id(n)}`);
  const sent = [...lines.slice(0, 30), '- new', ...lines.slice(30)].join('\n');
  const savedLong = sent.replace('- new', `- new ${id('new')}`);
  const current = 'top\n' + sent.replace('- item 59', '- item 59 edited');
  assert.equal(merged(sent, savedLong, current), 'top\n' + savedLong.replace('- item 59', '- item 59 edited'));
  assert.equal(merged(sent, savedLong, sent + '\n'), savedLong + '\n');
});

test('positions follow the edits; a cursor at an inserted id ends after it', () => {
  const text = 'ab  cd';
  const edits = [{ from: 2, to: 2, insert: 'XY' }, { from: 4, to: 5, insert: '' }];
  assert.equal(applyEdits(text, edits), 'abXY  d');
  const cases = [[0, 0], [1, 1], [2, 4], [3, 5], [4, 6], [5, 6], [6, 7]];
  for (const [position, want] of cases) assert.equal(mapPosition(position, edits), want, `position ${position}`);
});
