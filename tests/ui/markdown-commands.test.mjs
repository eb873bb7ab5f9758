import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as md from '../../ui/editor/markdown-commands.mjs';

// A case writes the selection into the text: "«" and "»" mark from and to, "|" a cursor.
function parse(marked) {
  const cursor = marked.indexOf('|');
  if (cursor >= 0) return { text: marked.slice(0, cursor) + marked.slice(cursor + 1), selection: { from: cursor, to: cursor } };
  const from = marked.indexOf('«');
  const to = marked.indexOf('»', from) - 1;
  return { text: marked.slice(0, from) + marked.slice(from + 1, to + 1) + marked.slice(to + 2), selection: { from, to } };
}

function show({ text, selection }) {
  if (selection.from === selection.to) return text.slice(0, selection.from) + '|' + text.slice(selection.from);
  return text.slice(0, selection.from) + '«' + text.slice(selection.from, selection.to) + '»' + text.slice(selection.to);
}

function check(command, cases, ...args) {
  for (const [input, want] of cases) {
    const { text, selection } = parse(input);
    assert.equal(show(md[command](text, selection, ...args)), want, `${command}: ${JSON.stringify(input)}`);
  }
}

// Offsets written out, for cases where the offsets themselves are the point.
function checkRaw(command, cases, ...args) {
  for (const [text, from, to, wantText, wantFrom, wantTo] of cases) {
    const result = md[command](text, { from, to }, ...args);
    assert.deepEqual(result, { text: wantText, selection: { from: wantFrom, to: wantTo } }, `${command}: ${JSON.stringify(text)}`);
  }
}

test('inline toggles: placeholder, unwrap around or inside the selection, wrap', () => {
  check('toggleBold', [
    ['a | b', 'a **«strong text»** b'],
    ['a **«strong text»** b', 'a «strong text» b'],
    ['say «hi» now', 'say **«hi»** now'],
    ['say «**hi**» now', 'say «hi» now'],
    ['«**»', '**«**»**'],
  ]);
  check('toggleItalic', [
    ['x «**bold**» y', 'x «*bold*» y'],
    ['|', '*«emphasis»*'],
    ['*«it»*', '«it»'],
  ]);
  check('toggleInlineCode', [['run |', 'run `«code»`'], ['`«x»`', '«x»']]);
});

test('links, wiki links, code blocks, tables and attachment links', () => {
  check('insertLink', [['|', '[link text](«https://»)'], ['see «docs» here', 'see [docs](«https://») here']]);
  check('insertLink', [['«site»', '[site](«https://example.org»)']], 'https://example.org');
  checkRaw('wrapWikiLink', [
    ['', 0, 0, '[[Note Title]]', 2, 12],
    ['go [[Plan]] now', 3, 11, 'go Plan now', 3, 7],
    ['see Plan', 4, 8, 'see [[Plan]]', 6, 10],
    ['[[]]', 0, 4, '', 0, 0],
  ]);
  checkRaw('wrapWikiLink', [['', 0, 0, '[[Garden]]', 2, 8]], 'Garden');
  checkRaw('insertCodeBlock', [
    ['', 0, 0, '```\n\n```', 4, 4],
    ['a = 1', 0, 5, '```\na = 1\n```', 13, 13],
  ]);
  checkRaw('insertCodeBlock', [['x', 1, 1, 'x```js\n\n```', 7, 7]], 'js');
  checkRaw('insertTable', [['ab', 1, 1, 'a| Column | Column |\n| --- | --- |\n|  |  |b', 3, 9]]);
  checkRaw('insertAssetLink', [['', 0, 0, '![a (1)](assets/a.png)', 22, 22]], 'a [1]', 'assets/a.png', true);
  checkRaw('insertAssetLink', [['x', 0, 1, '[assets/f.pdf](assets/f.pdf)', 28, 28]], '', 'assets/f.pdf');
  checkRaw('insertAssetLink', [['', 0, 0, '[asset]()', 9, 9]], '', '');
});

test('line commands: every non-blank line of the touched block', () => {
  check('toggleBulletList', [
    ['«one\n1. two\n- [ ] three»', '«- one\n- two\n- three»'],
    ['«- a\n* b»', '«a\nb»'],
    ['«- [ ] a\n- b»', '«- a\n- b»'],
    ['  in|dented', '«  - indented»'],
  ]);
  check('toggleOrderedList', [
    ['«a\n\nb\nc»', '«1. a\n\n2. b\n3. c»'],
    ['«1. a\n2. b»', '«a\nb»'],
    ['«- [x] done\n- open»', '«1. done\n2. open»'],
  ]);
  check('toggleTaskList', [
    ['«- a\nb»', '«- [ ] a\n- [ ] b»'],
    ['«- [ ] a\n  * [x] b»', '«a\n  b»'],
    ['«- [ ] a\nb»', '«- [ ] a\n- [ ] b»'],
  ]);
  check('toggleBlockquote', [['«a\n> b»', '«> a\n> > b»'], ['«> a\n>b»', '«a\nb»']]);
  check('cycleHeading', [
    ['ti|tle', '«# title»'],
    ['## ti|tle', '«### title»'],
    ['###### six|', '«six»'],
  ]);
});

test('a selection ending just after a line break leaves the next line alone', () => {
  check('toggleBulletList', [['«a\n»b', '«- a»\nb']]);
  // An empty selection at a line start is inside that line.
  check('toggleBulletList', [['a\n|b', 'a\n«- b»']]);
});

test('block-id comments stay at the line end and blank lines with only a comment stay as written', () => {
  checkRaw('toggleTaskList', [
    ['- item <!-- id:blk_0123456789abcdef -->', 0, 3, '- [ ] item <!-- id:blk_0123456789abcdef -->', 0, 43],
  ]);
  checkRaw('toggleBulletList', [
    ['a\n  <!-- id:x1 -->\nb', 0, 20, '- a\n  <!-- id:x1 -->\n- b', 0, 24],
  ]);
  const only = '<!-- id:x1 -->';
  assert.deepEqual(md.toggleBulletList(only, { from: 0, to: 0 }), { text: only, selection: { from: 0, to: 0 } });
  checkRaw('cycleHeading', [['Title<!--id:a_b-->', 0, 0, '# Title <!--id:a_b-->', 0, 21]]);
});

test('CR LF text keeps its line ends', () => {
  checkRaw('toggleBulletList', [['a\r\nb\r\nc', 0, 4, '- a\r\n- b\r\nc', 0, 9]]);
  checkRaw('toggleOrderedList', [['x <!-- id:k -->\r\ny', 0, 18, '1. x <!-- id:k -->\r\n2. y', 0, 24]]);
});

test('offsets count UTF-16 code units around emoji', () => {
  const text = '🎉 party 🎉';
  checkRaw('toggleBold', [[text, 3, 8, '🎉 **party** 🎉', 5, 10]]);
  checkRaw('toggleTaskList', [['🎉\n🌱 seed', 3, 3, '🎉\n- [ ] 🌱 seed', 3, 16]]);
  checkRaw('wrapWikiLink', [['👋', 0, 2, '[[👋]]', 2, 4]]);
});

test('wiki-link completion: trigger, scores, ranking and the closing brackets', () => {
  assert.deepEqual(md.wikiCompletionQuery('see [[Gar'), { query: 'Gar', start: 6 });
  assert.deepEqual(md.wikiCompletionQuery('[[a]] and [['), { query: '', start: 12 });
  assert.equal(md.wikiCompletionQuery('[[done]] now'), null);
  assert.equal(md.wikiCompletionQuery('plain'), null);
  const cases = [
    ['', 'Anything', 0.4],
    ['garden', 'Garden', 1],
    ['gar', 'Garden Plan', 0.98],
    ['plan', 'Garden Plan', 0.9],
    ['plan garden', 'Garden Plan', 0.75 + 0.25],
    ['seed catalog', 'Garden seed list', 0.75 * 0.5 + 0.25 * (1 / 3)],
    ['the notes', 'Notes of the day', 0],
    ['x', '', 0],
  ];
  for (const [query, title, want] of cases) assert.ok(Math.abs(md.scoreWikiCompletion(query, title) - want) < 1e-9, `${query} / ${title}`);
  const targets = md.sortWikiTargets([{ title: 'Beta' }, { title: '' }, { title: 'Alpha plan' }, { title: 'alpha' }]);
  assert.deepEqual(targets.map((t) => t.title), ['alpha', 'Alpha plan', 'Beta']);
  assert.deepEqual(md.rankWikiTargets('alpha', targets).map((e) => e.target.title), ['alpha', 'Alpha plan']);
  assert.equal(md.rankWikiTargets('  ', targets).length, 3);
  const many = md.sortWikiTargets(Array.from({ length: 20 }, (_, i) => ({ title: `Note ${String(i).padStart(2, '0')}` })));
  assert.equal(md.rankWikiTargets('', many).length, 12);
  assert.equal(md.completionInsertText('Plan', ']] more'), 'Plan');
  assert.equal(md.completionInsertText('Plan', '] x'), 'Plan]]');
});
