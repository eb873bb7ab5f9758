// A copy of a huge note's long selection is the note's text between the selection's ends: each end
// is placed in the text by its block and by the text the block draws before or after it. An end
// never falls past what was selected, a start never before it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, markdownHarness } from './support/load-script.mjs';

const harness = markdownHarness('ui/main/02-markdown-pieces.js', 'ui/main/03-markdown-drawn-places.js', 'ui/main/03-markdown-near-pieces.js');
const lexOptions = evaluate(harness, 'markdownLexOptions')(false);
const lexBlocks = evaluate(harness, 'lexMarkdownBlocks');
const pieceBlocks = evaluate(harness, 'markdownPieceBlocks');
const drawnTextPlace = evaluate(harness, 'markdownDrawnTextPlace');

test('an end is placed after the text drawn before it, a start before the text drawn after it', () => {
  // [block, drawn text, end or start, the block's text up to (an end) or from (a start) the place]
  const cases = [
    ['Morning routine done.\n', 'Morning', 'end', 'Morning'],
    ['Morning routine done.\n', 'routine done.', 'start', 'routine done.\n'],
    ['Some **bold words** here\n', 'Some bold wo', 'end', 'Some **bold wo'],
    ['Some **bold words** here\n', 'words here', 'start', 'words** here\n'],
    // A link's target is not drawn: an end after the link's text takes the rest of the link.
    ['See [the plan](https://example.com/the-plan) now\n', 'See the plan', 'end', 'See [the plan](https://example.com/the-plan)'],
    ['See [the plan](https://example.com/the-plan) now\n', 'now', 'start', 'now\n'],
    // The target holds the letters drawn after the link, in order.
    ['Visit [the site](https://example.org/harbour/tide/ferry/rope/anchor) harbour tide ferry rope.\n', 'Visit the site harbour tide f', 'end',
      'Visit [the site](https://example.org/harbour/tide/ferry/rope/anchor) harbour tide f'],
    ['Visit [the site](https://example.org/harbour/tide/ferry/rope/anchor) harbour tide ferry rope.\n', 'the site harbour', 'start',
      '[the site](https://example.org/harbour/tide/ferry/rope/anchor) harbour tide ferry rope.\n'],
    // An end after all a paragraph draws takes no line end.
    ['- one\n\n  two *three*\n\n  four\n', 'one two three', 'end', '- one\n\n  two *three*'],
    // An entity draws one character.
    ['Fees &copy; 2024 paid\n', 'Fees © 20', 'end', 'Fees &copy; 20'],
    ['Fees &copy; 2024 paid\n', '© 2024 paid', 'start', '&copy; 2024 paid\n'],
    // Blanks are not matched: a table's cells are drawn with line ends of their own.
    ['| a | b |\n|---|---|\n| c | d |\n', 'a\nb\n\nc', 'end', '| a | b |\n|---|---|\n| c'],
    ['- one\n- two\n- three\n', 'two\nthree', 'start', 'two\n- three\n'],
  ];
  for (const [block, drawn, side, expected] of cases) {
    const before = '# Title\n\n';
    const source = before + block + '\nAfter it.\n';
    const place = drawnTextPlace(source, before.length, before.length + block.length, drawn, side === 'end');
    const got = side === 'end' ? source.slice(before.length, place) : source.slice(place, before.length + block.length);
    assert.equal(got, expected, `${side} of ${JSON.stringify(drawn)} in ${JSON.stringify(block)}`);
  }
  assert.equal(drawnTextPlace('abc\n', 0, 4, '   ', true), null, 'nothing drawn, nothing matched');
  assert.equal(drawnTextPlace('abc\n', 0, 4, 'xyz', false), null);
});

test('a piece\'s blocks cover its text in order, a run of paragraph text as one block', () => {
  const text = '# Day 1\n\nMorning routine done.\n\n- one\n- two\n\n[plan]: https://example.com\n\n```\ncode\n```\n\n| a |\n|---|\n| b |\n\n<div>\nraw\n</div>\n\nLast words.\n';
  const blocks = pieceBlocks(lexBlocks(text, lexOptions).tokens, lexOptions);
  assert.equal(blocks.reduce((sum, block) => sum + block.length, 0), text.length);
  let at = 0;
  const drawn = [];
  for (const block of blocks) {
    if (block.html) drawn.push(text.slice(at, at + block.length).trimEnd());
    at += block.length;
  }
  assert.deepEqual(drawn, ['# Day 1', 'Morning routine done.', '- one\n- two', '```\ncode\n```', '| a |\n|---|\n| b |', '<div>\nraw\n</div>',
    'Last words.']);
});
