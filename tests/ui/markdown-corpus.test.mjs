// Notes of ordinary size are drawn as marked draws the whole text: nothing in them is cut, whole or
// in the view's pieces, however long their lists, tables, paragraphs or lines, and however their
// lists are indented. Each note also says how many of some blocks it must draw, so that a cut shows
// even where both paths would make it.
// The real pinned marked; the sanitiser's part runs in the browser tests.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, markdownHarness } from './support/load-script.mjs';

const harness = markdownHarness('ui/main/02-markdown-pieces.js');
const marked = evaluate(harness, 'marked');
const renderMarkdown = evaluate(harness, 'renderMarkdown');
const limitSource = evaluate(harness, 'limitMarkdownSource');
const normalize = evaluate(harness, 'normalizeMarkdownSource');
const lexOptions = evaluate(harness, 'markdownLexOptions')(false);
const pieceReader = evaluate(harness, 'markdownPieceReader');
const pieceHtml = evaluate(harness, 'markdownPieceHtml');
const settleLinks = evaluate(harness, 'settleMarkdownLinks');
const readingAhead = evaluate(harness, 'MARKDOWN_READING_AHEAD');
const blockLimit = evaluate(harness, 'MARKDOWN_BLOCK_LIMIT_CHARS');

const WORDS = ['stone', 'meadow', 'harbor', 'ember', 'copper', 'thistle', 'saffron', 'orchard', 'juniper', 'river', 'cedar', 'quarry',
  'lantern', 'willow', 'maple'];
const words = (seed, count) => Array.from({ length: count }, (_, i) => WORDS[(seed * 7 + i * 5 + ((seed * i) % 11)) % WORDS.length]).join(' ');
const lines = (count, line) => Array.from({ length: count }, (_, i) => line(i)).join('\n');

const NOTES = [
  {
    name: 'headings of both kinds, one underlined over many lines',
    text: `# Title\n\n${words(1, 20)}\n\n## Part\n\n${lines(600, (i) => `heading line ${i} ${words(i, 3)}`)}\n---\n\n${words(2, 30)}\n\nSmall\n===\n`,
    blocks: { '<h1': 2, '<h2': 2, '<p>': 2 },
  },
  {
    name: 'an ordered list with tabs after its markers, a tab-indented sub-list under each item',
    text: lines(300, (i) => `1.\tstep ${i}\n\t- detail ${i}\n\t- [ ] check ${i}`),
    blocks: { '<ol': 1, '<ul>': 300, '<pre': 0 },
  },
  {
    name: 'a task list with tabs and tab-indented sub-tasks',
    text: lines(400, (i) => `-\t[ ] task ${i} ${words(i, 4)}\n\t-\t[x] sub ${i}`),
    blocks: { '<ul>': 401, '<pre': 0 },
  },
  {
    name: 'lists indented by spaces and tabs mixed',
    text: lines(250, (i) => `${i + 1}. item ${i}\n   - sub ${i}\n  \t- deeper ${i}\n\n   more text ${i}`),
    blocks: { '<ol': 1, '<pre': 0 },
  },
  {
    name: 'an aligned table of 600 rows',
    text: `Spending\n\n| Date | Amount | Note |\n| :--- | ---: | :--: |\n${lines(600, (i) =>
      `| 2025-${String((i % 12) + 1).padStart(2, '0')}-01 | ${(i * 3.1).toFixed(2)} | row ${i} *${words(i, 1)}* |`)}\n\nTotal.\n`,
    blocks: { '<table>': 1, '<thead>': 1, '<tr>': 601 },
  },
  {
    name: 'a table of 3,000 short rows',
    text: `| a | b |\n| - | - |\n${lines(3000, (i) => `| ${i} | ${i % 7} |`)}\n`,
    blocks: { '<table>': 1, '<thead>': 1 },
  },
  {
    name: 'a paragraph of one 47 KB line full of links and bold',
    text: Array.from({ length: 700 }, (_, i) =>
      `${words(i, 3)} [link text with several words](https://example.org/p/${i}) and **bold words ${i}**`).join(' '),
    blocks: { '<p>': 1, '<a href': 700, '<strong>': 700 },
  },
  {
    name: 'a hard-wrapped paragraph of 700 lines, its markup over line ends',
    text: lines(700, (i) => [`${words(i, 4)} [a link\nover lines](https://example.org/${i})`, `**bold ${i}\nwords** ${words(i, 5)}`,
      `\`code ${i}\` ${words(i, 6)} _it ${i}_`][i % 3]),
    blocks: { '<p>': 1, '<a href': 234, '<strong>': 233 },
  },
  {
    name: 'code fenced and indented, long',
    text: `Intro\n\n\`\`\`python\n${lines(2000, (i) => `value_${i} = "<${i}>"  # ${words(i, 2)}`)}\n\`\`\`\n\n${lines(800, (i) => `    indented ${i} <x>`)}\n\nafter\n`,
    blocks: { '<pre>': 2 },
  },
  {
    name: 'quotes holding lists, code and nested quotes',
    text: lines(400, (i) => `> quoted ${i} ${words(i, 6)}\n> - item ${i}\n>   > nested ${i}\n> \`\`\`\n> code ${i}\n> \`\`\``),
    blocks: { '<blockquote>': 401 },
  },
  {
    name: 'footnotes and references',
    text: [lines(500, (i) => `Claim ${i} ${words(i, 8)}[^${i}] and [ref ${i % 9}].`), lines(500, (i) => `[^${i}]: Footnote ${i} ${words(i, 5)}`),
      lines(9, (i) => `[ref ${i}]: https://example.org/ref/${i} "Ref ${i}"`)].join('\n\n'),
    blocks: { '<a href="https://example.org/ref/': 500 },
  },
  {
    name: 'HTML blocks and inline HTML',
    text: lines(300, (i) => `<details>\n<summary>Day ${i}</summary>\n\n${words(i, 10)} <b>bold ${i}</b><br>\n\n</details>\n\n<!-- note ${i} -->\n`),
    blocks: { '<details>': 300, '<b>': 300 },
  },
  {
    name: 'wiki links, a video and bare addresses',
    text: lines(900, (i) => `- [[Page ${i % 40}]] and [[Page ${i}|alias ${i}]] see https://example.org/${i} ${i % 100 === 0 ? 'https://youtu.be/dQw4w9WgXcQ' : ''}`),
    blocks: { '<ul>': 1, 'class="wikilink"': 1800, 'class="yt-card"': 9 },
  },
  {
    name: 'a long list of items with links and bold',
    text: lines(1000, (i) => `- item ${i} about [[Trip to the coast]] and **${words(i, 2)}** ${words(i, 10)}`),
    blocks: { '<ul>': 1, '<li>': 1000 },
  },
  {
    name: 'an ordered list of 2,000 items from 1, 1, 1',
    text: lines(2000, (i) => `1. ${words(i, 8)}`),
    blocks: { '<ol>': 1, '<li>': 2000 },
  },
  {
    name: 'front matter, math and a diagram',
    text: `---\ntitle: Notes\ntags: [a, b]\n---\n\n$$\na^2 + b^2\n$$\n\n\`\`\`mermaid\ngraph TD; A-->B\n\`\`\`\n\n${lines(600, (i) => `Inline $x_${i}$ ${words(i, 6)}`)}\n`,
    blocks: { '<hr>': 1, 'language-mermaid': 1 },
  },
];

// The HTML of the note's pieces as the view reads them, joined.
function inPieces(text) {
  const source = normalize(text);
  const read = pieceReader(source, 0, lexOptions, null, undefined, (fresh) => settleLinks(null, [], fresh, []).links);
  const html = [];
  for (let piece = read(); piece; piece = read()) if (piece !== readingAhead) html.push(pieceHtml(piece.tokens, lexOptions));
  return html.join('');
}

const count = (html, part) => html.split(part).length - 1;

test('a note under the block limit is drawn uncut, as marked draws the whole text', () => {
  // Together the notes are past the limit; each block in them is within it.
  const all = NOTES.map(({ text }) => text).join('\n\n## Next\n\n');
  assert.ok(all.length > blockLimit);
  for (const { name, text, blocks } of [...NOTES, { name: 'all the notes in one', text: all, blocks: {} }]) {
    assert.ok(text.length <= blockLimit || name === 'all the notes in one', `${name}: within the limit`);
    assert.equal(limitSource(text), text, `${name}: nothing cut`);
    const whole = marked.parse(text, { gfm: true, breaks: false });
    assert.equal(renderMarkdown(text, { breaks: false }), whole, `${name}: drawn whole`);
    assert.equal(inPieces(text), whole, `${name}: drawn in pieces`);
    for (const [part, times] of Object.entries(blocks)) assert.equal(count(whole, part), times, `${name}: ${part}`);
  }
});
