import assert from 'node:assert/strict';
import { test } from 'node:test';
import { markdown } from '@codemirror/lang-markdown';
import { python } from '@codemirror/lang-python';
import { defaultHighlightStyle, LanguageDescription } from '@codemirror/language';
import { highlightTree } from '@lezer/highlight';
import { sectionedMarkdownParser } from '../../ui/editor/markdown-sections.mjs';
import { highlightStretch } from '../../ui/editor/visible-highlight.mjs';
import { makeNote } from '../../bench/support/large-note.mjs';

const base = markdown({ codeLanguages: [LanguageDescription.of({ name: 'python', alias: ['py'], support: python() })] }).language.parser;
const highlighters = [defaultHighlightStyle];

function spans(colour, tree, from, to) {
  const out = [];
  colour(tree, from, to, (start, end, classes) => out.push(`${start}-${end}:${classes}`));
  return out;
}
const whole = (tree, from, to, put) => highlightTree(tree, highlighters, put, from, to);
const stretch = (tree, from, to, put) => highlightStretch(tree, highlighters, from, to, put);

const note = makeNote(80000);
const fenced = note + '\n\n```py\nx = 1\n\n\ndef f():\n    return "a"\n```\n\n> quoted *emph*\nlazy\n\n' + makeNote(6000);
const openFence = 'Intro\n\n```\n' + makeNote(20000);

// Stretches that start and end inside blocks, at block edges, at the ends of the text, empty.
const STRETCHES = (text) => {
  const middle = text.indexOf('## Section 40');
  const code = text.indexOf('def f()');
  return [
    ['the start', 0, 3000],
    ['the end', text.length - 2500, text.length],
    ['the whole text', 0, text.length],
    ['a heading edge to mid-paragraph', middle, middle + 1234],
    ['mid-token to mid-token', middle + 5, middle + 7],
    ['empty', middle + 3, middle + 3],
    ['around the python fence', Math.max(0, code - 40), code + 30],
    ['the last character', text.length - 1, text.length],
  ].filter(([, from, to]) => from >= 0 && to <= text.length && from <= to);
};

test('a stretch is coloured as a walk of the whole tree colours it', () => {
  for (const [name, text] of [['a long note', note], ['a note with a fence, a quote and a lazy line', fenced], ['an unclosed fence', openFence]]) {
    for (const parser of [base, sectionedMarkdownParser(base, 4096), sectionedMarkdownParser(base, 300)]) {
      const tree = parser.parse(text);
      for (const [stretchName, from, to] of STRETCHES(text)) {
        assert.deepEqual(spans(stretch, tree, from, to), spans(whole, tree, from, to), `${name}, ${stretchName}`);
      }
    }
  }
});

test('a tree parsed only partway is coloured as far as it reaches', () => {
  const parse = sectionedMarkdownParser(base, 4096).startParse(note);
  parse.stopAt(30000);
  let tree = null;
  while (!tree) tree = parse.advance();
  assert.ok(tree.length < note.length);
  for (const [from, to] of [[25000, 40000], [0, note.length], [tree.length - 10, tree.length + 10]]) {
    assert.deepEqual(spans(stretch, tree, from, to), spans(whole, tree, from, to), `${from}-${to}`);
  }
});
