// A long text rendered in pieces must give exactly what rendering it whole gives, wherever the cuts
// fall, and a changed text that keeps the unchanged pieces must give what rendering it anew gives.
// The real pinned marked; the sanitiser's part runs in the browser tests.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, markdownHarness } from './support/load-script.mjs';
import { makeNote } from '../../bench/support/large-note.mjs';

const harness = markdownHarness('ui/main/02-markdown-pieces.js');
const marked = evaluate(harness, 'marked');
const lexOptions = evaluate(harness, 'markdownLexOptions')(false);
const pieceReader = evaluate(harness, 'markdownPieceReader');
const pieceHtml = evaluate(harness, 'markdownPieceHtml');
const pieceBlocksHtml = evaluate(harness, 'markdownPieceBlocksHtml');
const reusable = evaluate(harness, 'reusableMarkdownPieces');
const settleLinks = evaluate(harness, 'settleMarkdownLinks');
const relexPiece = evaluate(harness, 'relexMarkdownPiece');
const normalize = evaluate(harness, 'normalizeMarkdownSource');
const pieceChars = evaluate(harness, 'MARKDOWN_PIECE_CHARS');

// As renderMarkdown gives it: past the block limit, the text is shown as written in both.
const whole = (text) => marked.parse(normalize(text), { gfm: true, breaks: false });

const readingAhead = evaluate(harness, 'MARKDOWN_READING_AHEAD');

// The pieces `read` answers, with their HTML, which their blocks' HTML must make up; `readAhead`
// counts the calls spent reading ahead.
function readAll(read) {
  const pieces = [];
  pieces.readAhead = 0;
  for (let piece = read(); piece; piece = read()) {
    if (piece === readingAhead) {
      assert.equal(pieces.length, 0, 'reading ahead comes before the first piece');
      pieces.readAhead += 1;
      continue;
    }
    const html = pieceHtml(piece.tokens, lexOptions);
    assert.equal(pieceBlocksHtml(piece.tokens, lexOptions).join(''), html, 'the blocks make up the piece');
    pieces.push({ from: piece.from, to: piece.to, html, defs: piece.defs, uses: piece.uses, stopped: piece.stopped });
  }
  return pieces;
}

// Every piece from the start, with its HTML; checks that they follow one another without a gap.
function render(text, size) {
  const source = normalize(text);
  let links = null;
  const pieces = readAll(pieceReader(source, 0, lexOptions, null, size, (fresh) => (links = settleLinks(null, [], fresh, []).links)));
  let at = 0;
  for (const piece of pieces) {
    assert.equal(piece.from, at, 'pieces follow one another');
    at = piece.to;
  }
  assert.equal(at, source.length, 'the pieces cover the text');
  return { source, pieces, complete: true, links, readAhead: pieces.readAhead };
}

const joined = (rendering) => rendering.pieces.map((piece) => piece.html).join('');

// Plain paragraphs, headings and short lists: text around the case that pushes it past a cut.
function filler(length, seed) {
  const blocks = [];
  let size = 0;
  for (let i = 0; size < length; i += 1) {
    const block = i % 3 === 0 ? `## Part ${seed}.${i}\n\n` : i % 3 === 1 ? `Some *plain* text ${seed}.${i} with [[A link]].\n\n`
      : `- item ${i}\n- item ${i + 1}\n\n`;
    blocks.push(block);
    size += block.length;
  }
  return blocks.join('').slice(0, length).replace(/[^\n]*$/, '');
}

const CASES = [
  ['a loose list whose items are apart', '- a\n\n- b\n\n\n- c\n\nafter\n'],
  ['a list item going on after a blank line', '- a\n\n  still the item\n\n  and more\n\nafter\n'],
  ['an indented code block with blank lines', 'para\n\n    code one\n\n    code two\n\n\n    code three\n\nafter\n'],
  ['a fence holding blank lines and a heading', '```\nx\n\n# not a heading\n\n- nor a list\n```\n\nafter\n'],
  ['an unclosed fence', '```js\nopen\n\nstill code\n\n## still code\n'],
  ['an HTML block around Markdown', '<div>\n\n*inside*\n\n</div>\n\nafter\n'],
  ['inline HTML left open', 'a <b>bold\n\nnext paragraph\n\n## heading\n'],
  ['inline HTML each paragraph closes', 'a <b>bold</b> and<br>a break <span title="a > b">x</span>\n\nnext <i>one</i>\n\n## heading\n'],
  ['HTML closed in the wrong order', 'a <b><i>x</b></i>\n\nnext\n\n## heading\n'],
  ['an element opened by a closing slash, a declaration and a tag without its end', 'a <span/>x\n\nb <!x>\n\nc <i title="x\n\nd\n\n## H\n'],
  ['an HTML block that closes what it opens', '<details><summary>s</summary>\n<p>in</p></details>\n\n*after*\n\n## H\n'],
  ['an open code tag keeps later text raw', 'x <code>y\n\na < b & c\n\n<i>tag</i>\n'],
  ['a comment left open', 'text <!-- open\n\nmore\n\n## H\n'],
  ['id comments', 'para <!-- id:blk_1 -->\n\n- item <!-- id:blk_2 -->\n\n<!-- id:blk_3 -->\n\n'],
  ['a reference used before its definition', 'see [the ref] and [x][ref]\n\n## H\n\n[ref]: https://example.com/r\n[the ref]: /local\n'],
  ['setext headings and rules', 'Title\n=====\n\npara\n\n---\n\nSub\n---\n\n***\n'],
  ['tables with and without a blank after', '| a | b |\n| - | - |\n| 1 | 2 |\npara after\n\n| c |\n| - |\n| 3 |\n\nnext\n'],
  ['blockquotes with blank lines', '> a\n>\n> b\n\n> c\n\nlazy\n> d\ncontinued\n'],
  ['headings with blank-looking lines after', '## H\n   \n\ntext\n# H1 #\n\t\n    code after heading\n'],
  ['an ordered list with a fence inside', '1. a\n\n   ```\n   x\n\n   ```\n2. b\n\nafter\n'],
  ['line endings of every kind', 'a\r\n\r\nb\rc\r\n\r\n## d\r\n'],
  ['wiki links and a video', 'see [[Plan]] and https://youtu.be/dQw4w9WgXcQ here\n\n[[Other]]\n'],
  ['definitions in a quote, a list item, and one that only continues a paragraph',
    '> [q]: /quote\n\n- [l]: /list\n\npara\n[p]: /not-one\n\nuse [q], [l] and [p]\n'],
  ['a label defined twice, in other case and spacing', '[Two  Words]: /first\n\n[two words]: /second\n\nsee [two\nwords] and [TWO WORDS][]\n'],
  ['a definition-like line in a fence', '```\n[f]: /in-code\n```\n\n[f] stays text, *[f]* too\n'],
  ['a definition with its title on the next line', '[t]: /url\n  "The title"\n\n[t] and ![t]\n'],
  ['a reference that decides where code starts', '[a`][ref] <b>x` and\n\nmore\n\n[ref]: /r\n'],
];

test('a text in pieces renders as it does whole, wherever the cuts fall', () => {
  for (const [name, snippet] of CASES) {
    const text = filler(90, 'b') + snippet + '\n' + filler(120, 'a') + snippet + filler(60, 'c');
    // Every size of piece from one character up: a cut after every line of the case.
    for (let size = 1; size <= text.length / 2; size += 1) {
      assert.equal(joined(render(text, size)), whole(text), `${name}, pieces of ${size} characters`);
    }
  }
});

test('a long note is cut into many pieces, each rendering as the whole does', () => {
  const text = makeNote(300 * 1024);
  const rendering = render(text);
  assert.ok(rendering.pieces.length >= 300 * 1024 / pieceChars / 2, `${rendering.pieces.length} pieces`);
  assert.equal(joined(rendering), whole(text));
  assert.equal(rendering.readAhead, 0, 'a text that defines nothing is not read ahead');
  // A definition at the end reaches every piece, which is cut all the same. Every piece's blocks are
  // read before the first piece, one piece a call.
  const withDefinition = text.replace(/\*\*next steps\*\*/g, '[next steps]') + '\n[Next  Steps]: https://example.com/3\n';
  const defined = render(withDefinition);
  assert.ok(defined.pieces.length >= 300 * 1024 / pieceChars / 2, `${defined.pieces.length} pieces with a definition`);
  assert.equal(defined.readAhead, defined.pieces.length);
  assert.equal(joined(defined), whole(withDefinition));
  assert.match(joined(defined), /<a href="https:\/\/example.com\/3">next steps<\/a>/);
});

test('a long note with raw HTML that each block closes is cut into many pieces', () => {
  // A line break or a bold tag made the rest of the text one piece: a 64 MiB note read in one task.
  const text = 'A line<br>break, <b>bold</b> and <!-- a comment -->\n\n' + makeNote(300 * 1024).replace(/\*\*next steps\*\*/g, '<b>next steps</b>');
  const rendering = render(text);
  assert.ok(rendering.pieces.length >= 300 * 1024 / pieceChars / 2, `${rendering.pieces.length} pieces`);
  assert.equal(joined(rendering), whole(text));
});

test('long one-line paragraphs are lexed about once each, however the size falls', () => {
  // An answer as a model streams it: paragraphs of thousands of characters without a line break.
  const paragraph = (i) => Array.from({ length: 900 }, (_, j) => ['notes', '**soil**', '`code`', 'water'][(i + j) % 4]).join(' ');
  const text = Array.from({ length: 24 }, (_, i) => `${paragraph(i)}\n\n## Part ${i}\n\n`).join('');
  // The library's exports are getters: the page scripts see a stand-in whose lexers count the text
  // they are given (nested blocks are lexed again by the block that holds them, not counted).
  let lexed = 0;
  class CountingLexer extends marked.Lexer {
    blockTokens(src, tokens, ...rest) {
      if (tokens === this.tokens) lexed += src.length;
      return super.blockTokens(src, tokens, ...rest);
    }
  }
  harness.context.marked = Object.create(marked, {
    Lexer: { value: CountingLexer },
    lexer: { value: (src, options) => {
      lexed += src.length;
      return marked.lexer(src, options);
    } },
  });
  try {
    for (const size of [1000, 4096, 9000]) {
      lexed = 0;
      const rendering = render(text, size);
      assert.equal(joined(rendering), whole(text), `pieces of ${size}`);
      assert.ok(rendering.pieces.length > 5, `pieces of ${size}: ${rendering.pieces.length} pieces`);
      assert.ok(lexed >= text.length && lexed < text.length * 1.2, `pieces of ${size}: ${lexed} characters lexed for ${text.length}`);
    }
  } finally {
    harness.context.marked = marked;
  }
});

// Renders `next` keeping what it can of the rendering of `text`, as a view does on each change.
function rerender(previous, next) {
  const source = normalize(next);
  const { head, tail, shift } = reusable(previous, source);
  const moved = tail.map((piece) => ({ ...piece, from: piece.from + shift, to: piece.to + shift }));
  const stops = new Set(moved.map((piece) => piece.from));
  let settled = null;
  const fresh = readAll(pieceReader(source, head.length ? head[head.length - 1].to : 0, lexOptions, stops.size ? (at) => stops.has(at) : null,
    undefined, (lexed) => (settled = settleLinks(previous.links, head, lexed, moved)).links));
  const stopped = fresh.length > 0 && fresh[fresh.length - 1].stopped;
  const kept = stopped ? moved : [];
  let redone = 0;
  const again = (piece) => {
    if (!settled.stale.has(piece)) return piece;
    redone += 1;
    const relexed = relexPiece(source, piece, lexOptions, settled.links);
    assert.ok(relexed, 'a kept piece still ends where it did');
    return { from: piece.from, to: piece.to, html: pieceHtml(relexed.tokens, lexOptions), defs: relexed.defs, uses: relexed.uses };
  };
  return {
    rendering: { source, pieces: [...head.map(again), ...fresh, ...kept.map(again)], complete: true, links: settled.links },
    head: head.length, tail: kept.length, fresh: fresh.length, redone,
  };
}

test('a changed text keeps its unchanged pieces and renders as it does anew', () => {
  const base = makeNote(200 * 1024);
  const middle = base.indexOf('## Section 150');
  const cases = [
    // [name, new text, head and tail kept]
    ['typing at the end', base + 'more words', true, false],
    ['typing at the start', 'Intro words ' + base, false, true],
    ['typing in the middle', base.slice(0, middle) + 'a new paragraph\n\n' + base.slice(middle), true, true],
    ['joining two blocks by removing a blank line', base.slice(0, middle - 1) + base.slice(middle), true, true],
    ['a list item next to a list', base.slice(0, middle) + '- new item\n' + base.slice(middle), true, true],
    ['opening a fence that runs to the end', base.slice(0, middle) + '~~~\n' + base.slice(middle), true, false],
    ['an open tag in the middle', base.slice(0, middle) + 'x <b>y\n\n' + base.slice(middle), true, false],
    ['a definition added', base + '\n[Section 1]: https://example.com\n', true, false],
    ['everything removed', '', false, false],
  ];
  const previous = render(base);
  for (const [name, next, keepsHead, keepsTail] of cases) {
    const result = rerender(previous, next);
    let at = 0;
    for (const piece of result.rendering.pieces) {
      assert.equal(piece.from, at, `${name}: pieces follow one another`);
      at = piece.to;
    }
    assert.equal(at, normalize(next).length, `${name}: the pieces cover the text`);
    assert.equal(joined(result.rendering), whole(next), name);
    assert.equal(result.head > 0, keepsHead, `${name}: leading pieces kept`);
    assert.equal(result.tail > 0, keepsTail, `${name}: trailing pieces kept`);
    if (keepsHead && keepsTail) assert.ok(result.fresh <= 3, `${name}: ${result.fresh} pieces rendered again`);
    // The result is itself a rendering the next change builds on.
    const again = rerender(result.rendering, next.replace('Section 2', 'Section two'));
    assert.equal(joined(again.rendering), whole(next.replace('Section 2', 'Section two')), `${name}, then another change`);
  }
});

test('a change to a definition renders again only the kept pieces that use its label', () => {
  const uses = (text, section, words) => text.replace(`## Section ${section}\n\nNotes from the meeting on day ${section}: `,
    (found) => `${found}${words} `);
  const base = uses(uses(makeNote(200 * 1024), 30, 'see [next steps] and [the garden][g];'), 150, 'also [Next Steps];')
    + '\n[next steps]: /steps\n[g]: /garden "The garden"\n';
  const at = (marker, insert) => base.replace(marker, insert + marker);
  const cases = [
    // [name, new text, kept pieces rendered again]
    ['typing at the end', base + 'more words', 0],
    ['typing a reference in the middle', at('## Section 200\n', 'a [next steps] here\n\n'), 0],
    ['a definition changed', base.replace('/steps', '/steps-2'), 2],
    ['a title changed', base.replace('"The garden"', '"Beds"'), 1],
    ['a definition removed', base.replace('[next steps]: /steps\n', ''), 2],
    ['a label defined again before its first definition', at('## Section 100\n', '[g]: /earlier\n\n'), 1],
    ['a fence opened before the definitions', at('## Section 100\n', '~~~\n'), 1],
  ];
  const previous = render(base);
  for (const [name, next, redone] of cases) {
    const result = rerender(previous, next);
    assert.equal(joined(result.rendering), whole(next), name);
    assert.equal(result.redone, redone, `${name}: kept pieces rendered again`);
    assert.ok(result.head > 0, `${name}: leading pieces kept`);
    const again = rerender(result.rendering, next.replace('/garden', '/beds'));
    assert.equal(joined(again.rendering), whole(next.replace('/garden', '/beds')), `${name}, then another change`);
  }
});

test('pieces placed empty leave their inline text unlexed unless it may hold HTML, and end where a full read ends them', () => {
  const note = makeNote(200 * 1024);
  const cases = [
    // [name, text, whether a piece's inline text is lexed anyway]
    ['plain prose', note, false],
    ['inline HTML that closes', note.replace('## Section 40\n', '## Section 40\n\nsome <b>bold</b> words\n'), true],
    // Left open, it takes the rest of the text into its piece in both reads.
    ['inline HTML left open', note.replace('## Section 40\n', '## Section 40\n\nsome <span>open words\n'), true],
    ['a reference that names a definition', note.replace('## Section 40\n', '## Section 40\n\nsee [g]\n') + '\n[g]: /garden\n', false],
  ];
  for (const [name, text, lexedAnyway] of cases) {
    const source = normalize(text);
    const settle = (fresh) => settleLinks(null, [], fresh, []).links;
    const full = readAll(pieceReader(source, 0, lexOptions, null, undefined, settle));
    const empty = [];
    const read = pieceReader(source, 0, lexOptions, null, undefined, settle, () => true);
    for (let piece = read(); piece; piece = read()) if (piece !== readingAhead) empty.push(piece);
    assert.deepEqual(empty.map((piece) => [piece.from, piece.to, piece.defs]), full.map((piece) => [piece.from, piece.to, piece.defs]), name);
    const lexed = empty.filter((piece) => piece.uses !== null);
    assert.equal(lexed.length > 0, lexedAnyway, `${name}: pieces lexed inline`);
    for (const piece of lexed) assert.ok(source.slice(piece.from, piece.to).includes('<'), `${name}: only pieces that may hold HTML`);
    // A changed definition leaves the unlexed pieces for their filling, which lexes them anew.
    const changed = settleLinks({ g: { href: '/elsewhere' } }, empty, [], []);
    assert.ok(empty.every((piece) => piece.uses !== null || !changed.stale.has(piece)), `${name}: unlexed pieces are not redrawn`);
  }
});

// Where a piece may end and which definitions it makes rest on this walk: a token it missed (HTML
// in a table cell, a definition inside a quote) would cut a piece inside an element left open.
test('the token walk meets the tokens marked\'s own walk meets, in its order, and stops at the first found', () => {
  const someToken = evaluate(harness, 'someMarkdownToken');
  const lexed = (text) => {
    const lexer = new marked.Lexer(lexOptions);
    return lexer.lex(text);
  };
  const texts = [
    ['a table with HTML in a header and a body cell', '| a <b> | b |\n| --- | --- |\n| <i>c | [[Wiki]] *d* |\n'],
    ['nested lists with inline HTML and a task', '- one <span>\n  - two **<em>x</em>**\n- [ ] task `code`\n'],
    ['a quote holding a definition and a list', '> [x]: /y\n>\n> - item <u>\n'],
    ['a heading, a link with an image, a video and an HTML block', '# Title <s>\n\n[![i](a.png)](b) https://youtu.be/dQw4w9WgXcQ\n\n<div>\n\nin\n\n</div>\n'],
    ['the bench note', makeNote(20 * 1024)],
  ];
  for (const [name, text] of texts) {
    const tokens = lexed(text);
    const expected = [];
    marked.walkTokens(tokens, (token) => {
      expected.push(token);
    });
    const met = [];
    assert.equal(someToken(tokens, (token) => {
      met.push(token);
      return false;
    }), false, name);
    assert.equal(met.length, expected.length, `${name}: tokens met`);
    assert.ok(met.every((token, i) => token === expected[i]), `${name}: order`);
    const html = expected.findIndex((token) => token.type === 'html');
    if (html < 0) continue;
    const stopped = [];
    assert.equal(someToken(tokens, (token) => stopped.push(token) && token.type === 'html'), true, name);
    assert.equal(stopped.length, html + 1, `${name}: stops at the first found`);
  }
});

test('the common start and end of two texts are found wherever they part, however long they are', () => {
  const prefix = evaluate(harness, 'commonPrefixLength');
  const suffix = evaluate(harness, 'commonSuffixLength');
  const long = makeNote(300 * 1024);
  const at = (text, offset, insert, remove = 0) => text.slice(0, offset) + insert + text.slice(offset + remove);
  // Each case: two texts and the length of their common start; the end is checked against a plain
  // count by character, with and without a start left out.
  const cases = [
    ['equal', long, long],
    ['empty and long', '', long],
    ['apart at once', long, 'x' + long],
    ['apart at the last character', long, long.slice(0, -1) + '#'],
    ['one a start of the other', long, long + ' more'],
    ['apart at a stretch boundary', long, at(long, 4096, 'x', 1)],
    ['apart just before a doubled stretch ends', long, at(long, 4096 * 3 - 1, 'x', 1)],
    ['apart far in, then equal', long, at(long, 200000, 'typed')],
    ['apart near the end, as typing at the end', long, at(long, long.length - 10, 'abc')],
    ['apart near the start and the end', long, at(at(long, long.length - 5000, 'z'), 100, 'y')],
  ];
  const slowPrefix = (a, b) => {
    let i = 0;
    while (i < Math.min(a.length, b.length) && a[i] === b[i]) i += 1;
    return i;
  };
  const slowSuffix = (a, b, skip) => {
    let i = 0;
    while (i < Math.min(a.length, b.length) - skip && a[a.length - 1 - i] === b[b.length - 1 - i]) i += 1;
    return i;
  };
  for (const [name, a, b] of cases) {
    for (const [x, y] of [[a, b], [b, a]]) {
      const start = slowPrefix(x, y);
      assert.equal(prefix(x, y), start, `${name}: start`);
      for (const skip of [0, start, Math.floor(start / 2)]) assert.equal(suffix(x, y, skip), slowSuffix(x, y, skip), `${name}: end leaving ${skip} out`);
    }
  }
});
