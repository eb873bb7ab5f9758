import assert from 'node:assert/strict';
import { test } from 'node:test';
import { markdown } from '@codemirror/lang-markdown';
import { python } from '@codemirror/lang-python';
import { LanguageDescription } from '@codemirror/language';
import { IterMode, TreeFragment } from '@lezer/common';
import { sectionedMarkdownParser, skippedTextStart } from '../../ui/editor/markdown-sections.mjs';
import { makeNote } from '../../bench/support/large-note.mjs';

// The editor's own configuration: Markdown with a code language parsed inside fences.
const base = markdown({ codeLanguages: [LanguageDescription.of({ name: 'python', alias: ['py'], support: python() })] }).language.parser;

// Every named node with its span, nested languages included, as cursors see the tree.
function outline(tree) {
  const out = [];
  tree.iterate({ mode: IterMode.EnterBracketed, enter: (node) => { out.push(`${node.name}@${node.from}-${node.to}`); } });
  return out.join(' ');
}

function parseWith(parser, text, previous, changes) {
  const fragments = previous ? TreeFragment.applyChanges(TreeFragment.addTree(previous), changes) : [];
  return parser.parse(text, fragments);
}

const TRICKY = [
  ['paragraphs and headings', 'Intro line\n\n# One\n\nText under one\n\n## Two\n\nMore text\n'],
  ['a loose list, then a paragraph', '- a\n\n- b\n\n  continued\n\nAfter the list\n\n1. one\n\n2. two\n\nEnd\n'],
  ['an unclosed fence swallows the rest', 'Before\n\n```\ncode\n\nNot a paragraph\n\n# Not a heading\n'],
  ['a closed fence with empty lines', 'Before\n\n```py\ndef f():\n\n    return 1\n```\n\nAfter\n\n~~~\nx\n\ny\n~~~\n\nEnd\n'],
  ['an open comment across empty lines', 'Para\n\n<!-- note\n\nInside\n\n-->\n\nOutside\n'],
  ['a script block across empty lines', 'Para\n\n<script>\nlet a;\n\nlet b;\n</script>\n\nAfter\n'],
  ['an HTML block that ends at an empty line', '<div>\nx\n\nText\n\n<span>y</span>\n\nEnd\n'],
  ['quotes and lazy lines', '> quoted\nlazy\n\n> again\n\nPlain\n\n>\n\nLast\n'],
  ['indented code after a paragraph break', 'Para\n\n    code\n\n    more\n\nText\n'],
  ['setext headings', 'Title\n=====\n\nSub\n---\n\nText\n\n---\n\nEnd\n'],
  ['link definitions and references', '[ref]: https://example.com\n\nSee [ref] and [[Wiki]]\n\n[x][ref]\n'],
  ['empty lines of spaces', 'A\n   \nB\n\n \nC\n\n\n\nD'],
  ['block-id comments and emphasis', 'Text <!-- id:abc -->\n\n*emph\n\nstill*\n\n_under_\n\n(paren)\n\n|a|b|\n'],
  ['no final newline', 'A\n\nB\n\n```\nopen'],
];

test('a text parsed in stretches gives the tree of the whole text, at every stretch size', () => {
  for (const [name, text] of TRICKY) {
    const whole = outline(base.parse(text));
    for (let size = 1; size <= text.length; size += 1) {
      assert.equal(outline(sectionedMarkdownParser(base, size).parse(text)), whole, `${name}, stretches of ${size}`);
    }
  }
});

test('a note parsed in stretches gives the same tree as a whole parse', () => {
  const text = makeNote(60000);
  const tree = sectionedMarkdownParser(base, 2048).parse(text);
  assert.equal(outline(tree), outline(base.parse(text)));
  // Stretches are anonymous: the blocks are the document's children to a cursor.
  const cursor = tree.cursor();
  assert.ok(cursor.firstChild());
  assert.equal(cursor.name, 'ATXHeading2');
  assert.equal(tree.resolveInner(text.indexOf('def water_3') + 2).parent.name !== 'Document', true);
});

// Each edit is applied to the text before it; the tree after each edit must equal a fresh whole
// parse, and far-away stretches' blocks are reused rather than parsed again: the first one, and the
// last one where the edit changes nothing after it.
const EDITS = [
  ['typing at the end', (text) => ({ from: text.length, to: text.length, insert: 'a' })],
  ['a new paragraph at the end', (text) => ({ from: text.length, to: text.length, insert: '\n\nNew paragraph' })],
  ['typing in the middle', (text) => ({ from: text.indexOf('Section 20'), to: text.indexOf('Section 20'), insert: 'x' }), 'keeps the end'],
  ['a new paragraph in the middle', (text) => ({ from: text.indexOf('A second', text.indexOf('Section 21')), to: text.indexOf('A second', text.indexOf('Section 21')), insert: 'New one\n\n' }), 'keeps the end'],
  ['deleting a part of the middle', (text) => ({ from: text.indexOf('## Section 22'), to: text.indexOf('| plant', text.indexOf('## Section 23')), insert: '' }), 'keeps the end'],
  ['opening a fence in the middle', (text) => ({ from: text.indexOf('## Section 25'), to: text.indexOf('## Section 25'), insert: '```\n\n' })],
  ['closing it again', (text) => ({ from: text.indexOf('```\n\n## Section 25'), to: text.indexOf('```\n\n## Section 25') + 5, insert: '' })],
  ['indenting a line after a list', (text) => ({ from: text.indexOf('| plant', text.indexOf('Section 30')), to: text.indexOf('| plant', text.indexOf('Section 30')), insert: '  ' }), 'keeps the end'],
  ['a list item joins a list across an empty line', (text) => ({ from: text.indexOf('## Section 33'), to: text.indexOf('## Section 33') + 2, insert: '-' }), 'keeps the end'],
  ['joining a closing fence and a heading (the fence stays open)', (text) => ({ from: text.indexOf('\n\n## Section 40'), to: text.indexOf('\n\n## Section 40') + 2, insert: ' ' })],
  ['deleting the end', (text) => ({ from: text.indexOf('## Section 45'), to: text.length, insert: '' })],
  ['replacing everything', (text) => ({ from: 0, to: text.length, insert: 'Only this\n\n# Head\n' })],
];

test('edits parse again only what changed and keep the tree of a whole parse', () => {
  // Stretches of one character start at every place a stretch may start.
  for (const size of [1, 1024]) {
    const parser = sectionedMarkdownParser(base, size);
    let text = makeNote(40000);
    let tree = parser.parse(text);
    for (const [name, edit, keepsEnd] of EDITS) {
      const { from, to, insert } = edit(text);
      assert.ok(from >= 0, name);
      const before = tree;
      text = text.slice(0, from) + insert + text.slice(to);
      tree = parseWith(parser, text, before, [{ fromA: from, toA: to, fromB: from, toB: from + insert.length }]);
      assert.equal(outline(tree), outline(base.parse(text)), `${name}, stretches of ${size}`);
      if (from > 4000 && before.children.length > 1) {
        // The first stretch's blocks are the same objects as before the edit.
        assert.equal(tree.children[0].children, before.children[0].children, `${name}: the first stretch is reused`);
      }
      if (keepsEnd) assert.equal(tree.children.at(-1).children, before.children.at(-1).children, `${name}: the last stretch is reused`);
    }
  }
});

test('a parse stopped early answers a partial tree and a later parse completes it', () => {
  const parser = sectionedMarkdownParser(base, 1024);
  const text = makeNote(20000);
  const parse = parser.startParse(text);
  parse.stopAt(5000);
  let partial;
  while (!(partial = parse.advance()));
  assert.ok(partial.length >= 5000 && partial.length < text.length);
  const tree = parser.parse(text, TreeFragment.addTree(partial, [], true));
  assert.equal(outline(tree), outline(base.parse(text)));
});

// The editor's parse under way, as the parser sees it: the view, and the ranges it was told to
// parse once they come into view.
function editorContext(from, to) {
  const skipped = [];
  return { skipped, get: () => ({ viewport: { from, to }, skipUntilInView: (a, b) => skipped.push([a, b]) }) };
}

// The named nodes that start at or after `from`.
const outlineFrom = (tree, from) => outline(tree).split(' ').filter((node) => Number(node.split('@')[1].split('-')[0]) >= from).join(' ');

test('text before the editor\'s view is skipped, and parsed whole once it is asked for', () => {
  const note = makeNote(60000);
  const openFence = 'Intro\n\n~~~\nnever closed\n\n' + note;
  const cases = [
    // name, text, view start, whether the blocks in view are the whole text's before the skipped text is parsed
    ['the view at the end', note, note.length - 3000, true],
    ['the view in the middle', note, 30000, true],
    ['a fence left open before the view', openFence, openFence.length - 3000, false],
  ];
  for (const [name, text, viewFrom, sameInView] of cases) {
    const parser = sectionedMarkdownParser(base, 1024, null);
    const context = editorContext(viewFrom, Math.min(text.length, viewFrom + 2000));
    const lazy = sectionedMarkdownParser(base, 1024, context.get).parse(text);
    assert.equal(context.skipped.length, 1, name);
    const [from, to] = context.skipped[0];
    assert.ok(from < 1024 + 200 && to <= viewFrom && to > viewFrom - 4096, `${name}: skipped ${from}-${to}`);
    assert.equal(skippedTextStart(lazy), from, name);
    assert.equal(lazy.length, text.length, name);
    // Nothing of the skipped text is in the tree.
    assert.equal(outline(lazy).split(' ').some((node) => { const start = Number(node.split('@')[1].split('-')[0]); return start >= from && start < to; }), false, name);
    const whole = base.parse(text);
    if (sameInView) assert.equal(outlineFrom(lazy, to), outlineFrom(whole, to), `${name}: the blocks from the view on`);
    else assert.notEqual(outlineFrom(lazy, to), outlineFrom(whole, to), `${name}: the open fence runs on in the whole text`);
    // The editor cuts the skipped text out of what it reuses once it is in view (or the whole tree is
    // asked for): the parse then gives the whole text's tree, and reuses what it parsed in view.
    const fragments = TreeFragment.applyChanges(TreeFragment.addTree(lazy), [{ fromA: from, toA: to, fromB: from, toB: to }]);
    const full = parser.parse(text, fragments);
    assert.equal(outline(parser.parse(text, TreeFragment.addTree(lazy))), outline(whole), `${name}: skipped text is never reused as parsed`);
    assert.equal(outline(full), outline(whole), `${name}: parsed whole`);
    assert.equal(skippedTextStart(full), -1, name);
    if (sameInView) assert.equal(full.children.at(-1).children, lazy.children.at(-1).children, `${name}: the stretch in view is reused`);
  }
});

test('nothing is skipped when the view is near the start, or short of the skipped text, or outside the editor', () => {
  const text = makeNote(60000);
  for (const [name, viewFrom, stopAt] of [['view at the start', 0], ['view within two stretches', 2047], ['parse stopped early', text.length - 3000, 1500]]) {
    const context = editorContext(viewFrom, viewFrom + 2000);
    const parse = sectionedMarkdownParser(base, 1024, context.get).startParse(text);
    if (stopAt) parse.stopAt(stopAt);
    let tree;
    while (!(tree = parse.advance()));
    assert.deepEqual(context.skipped, [], name);
    assert.equal(skippedTextStart(tree), -1, name);
  }
  assert.equal(skippedTextStart(sectionedMarkdownParser(base, 1024, () => null).parse(text)), -1, 'no parse of the editor under way');
});

test('typing in view after a skip skips the text again and reuses the rest', () => {
  const parser = sectionedMarkdownParser(base, 1024, null);
  let text = makeNote(60000);
  const context = editorContext(text.length - 3000, text.length);
  const lazyParser = sectionedMarkdownParser(base, 1024, context.get);
  let tree = lazyParser.parse(text);
  const before = tree;
  // Parsed as far as some of the skipped text before the key (the editor keeps that progress).
  const [from, to] = context.skipped[0];
  const partialParse = parser.startParse(text, TreeFragment.applyChanges(TreeFragment.addTree(tree), [{ fromA: from, toA: to, fromB: from, toB: to }]));
  partialParse.stopAt(from + 20000);
  let partial;
  while (!(partial = partialParse.advance()));
  const at = text.length;
  text += 'a';
  tree = lazyParser.parse(text, TreeFragment.applyChanges(TreeFragment.addTree(partial, TreeFragment.addTree(before)), [{ fromA: at, toA: at, fromB: at, toB: at + 1 }]));
  assert.equal(context.skipped.length, 2);
  const [again] = context.skipped.slice(1);
  // From about where the earlier parse stopped (the stretch it was in is parsed again), not from the start.
  assert.ok(again[0] > from + 20000 - 3000 && again[0] <= from + 20000 && again[1] === to, `skipped again ${again}`);
  assert.equal(tree.children[0].children, partial.children[0].children, 'what the earlier parse reached is reused');
  assert.equal(outlineFrom(tree, to), outlineFrom(base.parse(text), to));
});

test('a parse stopped where a stretch may start ends with that stretch whole, and the next parse reuses it', () => {
  const parser = sectionedMarkdownParser(base, 1024);
  const text = makeNote(20000);
  // Stretches of 1024 characters or more span two or three sections of the note: some of these
  // stops fall inside the stretch under way.
  for (const section of [19, 20, 21, 22]) {
    const stop = text.indexOf(`## Section ${section}`);
    const parse = parser.startParse(text);
    parse.stopAt(stop);
    let partial;
    while (!(partial = parse.advance()));
    assert.equal(partial.length, stop, `stopped at section ${section}`);
    const tree = parser.parse(text, TreeFragment.addTree(partial, [], true));
    assert.equal(outline(tree), outline(base.parse(text)), `stopped at section ${section}`);
    const last = partial.children.length - 1;
    assert.equal(tree.children[last].children, partial.children[last].children, `stopped at section ${section}: the last stretch is reused`);
  }
});
