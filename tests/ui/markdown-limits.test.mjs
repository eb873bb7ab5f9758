// Markup past the renderer's nesting and run-length limits is shown as written, saying so; blocks
// past the length limit go on as blocks of their kind; everything within them renders as before.
// The real pinned marked; the sanitiser's part runs in the browser tests.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { evaluate, loadScripts, makeContext, markdownHarness } from './support/load-script.mjs';

const harness = markdownHarness('ui/main/02-markdown-pieces.js');
const renderMarkdown = evaluate(harness, 'renderMarkdown');
const limitSource = evaluate(harness, 'limitMarkdownSource');
const normalize = evaluate(harness, 'normalizeMarkdownSource');
const blockLimit = evaluate(harness, 'MARKDOWN_BLOCK_LIMIT_CHARS');
const plainBlockChars = evaluate(harness, 'MARKDOWN_PLAIN_BLOCK_CHARS');

// The deepest nesting of the named element in the HTML.
function depthOf(html, tag) {
  let depth = 0;
  let deepest = 0;
  for (const match of html.matchAll(new RegExp(`<(/?)${tag}[ >]`, 'g'))) {
    depth += match[1] ? -1 : 1;
    deepest = Math.max(deepest, depth);
  }
  return deepest;
}

const count = (text, part) => text.split(part).length - 1;
const plainBlocks = (html) => [...html.matchAll(/<pre><code class="language-text">([\s\S]*?)\n?<\/code><\/pre>/g)].map((m) => m[1]);
const unescape = (html) => html.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&');

const indentedList = (levels) => Array.from({ length: levels }, (_, i) => '  '.repeat(i) + '- item ' + i).join('\n');

describe('deep and long markup', () => {
  const CASES = [
    {
      name: 'a list 3,000 levels deep, one line a level: 64 levels of lists, the rest as written',
      text: indentedList(3000),
      check: (html) => {
        assert.equal(depthOf(html, 'ul'), 64);
        assert.match(html, /<li>item 63<p class="markdown-as-written">Shown as written: nested more than 64 levels deep\.<\/p>\n<pre><code class="language-text">- item 64\n {2}- item 65\n/);
        const plain = plainBlocks(html).map(unescape).join('\n');
        for (const level of [64, 500, 2999]) assert.ok(plain.includes(`- item ${level}\n`) || plain.endsWith(`- item ${level}`), `level ${level} shown`);
      },
    },
    {
      name: 'a list 3,000 levels deep on one line',
      text: '- '.repeat(3000) + 'item',
      check: (html) => {
        assert.equal(depthOf(html, 'ul'), 64);
        assert.deepEqual(plainBlocks(html), ['- '.repeat(3000 - 64) + 'item']);
      },
    },
    {
      name: 'a block quote 3,000 levels deep on one line',
      text: '> '.repeat(3000) + 'item',
      check: (html) => {
        assert.equal(depthOf(html, 'blockquote'), 64);
        assert.deepEqual(plainBlocks(html).map(unescape), ['> '.repeat(3000 - 64) + 'item']);
      },
    },
    {
      name: '100,000 "*" around a word: every mark shown, no emphasis',
      text: '*'.repeat(50000) + 'word' + '*'.repeat(50000),
      check: (html) => {
        assert.equal(html, `<p>${'*'.repeat(50000)}word${'*'.repeat(50000)}</p>\n`);
      },
    },
    {
      name: '100,000 "_" around a word',
      text: '_'.repeat(50000) + 'word' + '_'.repeat(50000),
      check: (html) => assert.equal(html, `<p>${'_'.repeat(50000)}word${'_'.repeat(50000)}</p>\n`),
    },
    {
      name: 'emphasis nested 1,000 levels: 16 levels of emphasis, every mark and word shown',
      text: '*a **a '.repeat(500) + 'b' + ' a** a*'.repeat(500),
      check: (html) => {
        assert.equal(depthOf(html, 'em') + depthOf(html, 'strong'), 16);
        const text = html.replace(/<[^>]+>/g, '');
        assert.equal(count(text, 'a'), 2000);
        assert.equal(count(text, '*') + 2 * depthOf(html, 'strong') * 2 + depthOf(html, 'em') * 2, 3000);
      },
    },
    {
      name: 'a list 50 levels deep is still a list',
      text: indentedList(50),
      check: (html) => {
        assert.equal(depthOf(html, 'ul'), 50);
        assert.equal(plainBlocks(html).length, 0);
        assert.match(html, /<li>item 49<\/li>/);
      },
    },
    {
      name: 'ordinary emphasis, a rule and code with long runs are as they were',
      text: '*a* **b** ***c*** _d_ __e__ *x **y** z*\n\n' + '*'.repeat(100) + '\n\n`' + '*'.repeat(100) + '`\n\n```\n' + '_'.repeat(100) + '\n```',
      check: (html) => assert.equal(html, '<p><em>a</em> <strong>b</strong> <em><strong>c</strong></em> <em>d</em> <strong>e</strong> ' +
        '<em>x <strong>y</strong> z</em></p>\n<hr>\n' + `<p><code>${'*'.repeat(100)}</code></p>\n<pre><code>${'_'.repeat(100)}\n</code></pre>\n`),
    },
  ];
  for (const { name, text, check } of CASES) {
    // The guard: before the limits, the deep cases ran for minutes or overflowed the stack.
    test(name, { timeout: 120000 }, () => check(renderMarkdown(text, { breaks: false })));
  }
});

// marked tries the renderer's extensions at every position of a paragraph and hands their start
// hints the rest of it from every run of plain text: what they search must not run to the end of
// the paragraph each time.
describe('paragraphs of many brackets and marks', () => {
  // A context whose string searches count the characters they pass.
  const counting = makeContext({ extra: { DOMPurify: { addHook() {}, sanitize: (html) => html } } });
  const searched = evaluate(counting, `(() => {
    const searched = { chars: 0 };
    const indexOf = String.prototype.indexOf;
    const count = (text, needle, from, at) => {
      const start = Math.min(Math.max(Math.trunc(Number(from)) || 0, 0), text.length);
      searched.chars += (at < 0 ? text.length : at + String(needle).length) - start;
      return at;
    };
    String.prototype.indexOf = function (needle, from) {
      return count(this, needle, from, indexOf.call(this, needle, from));
    };
    String.prototype.includes = function (needle, from) {
      return count(this, needle, from, indexOf.call(this, needle, from)) >= 0;
    };
    return searched;
  })()`);
  loadScripts(counting, 'ui/external-links.js', 'node_modules/marked/lib/marked.umd.js', 'ui/main/00-markdown.js');
  const render = evaluate(counting, 'renderMarkdown');
  // marked as shipped, which has neither extension: none of these texts holds either.
  const shipped = makeContext();
  loadScripts(shipped, 'node_modules/marked/lib/marked.umd.js');
  const stock = new (evaluate(shipped, 'marked').Marked)({ gfm: true });

  // Each a paragraph just within the block limit.
  const CASES = [
    ['link openers', '[a '],
    ['wiki link openers without a "]"', '[[a '],
    ['bracketed words', '[a]'],
    ['wiki link openers closed by one "]"', '[[a]'],
    ['lone emphasis marks', '*a '],
    ['bare addresses', 'www.a '],
  ];
  for (const [name, unit] of CASES) {
    test(name, () => {
      const text = unit.repeat(Math.floor((blockLimit - 1) / unit.length));
      searched.chars = 0;
      const html = render(text, { breaks: false });
      // Before, each run of text searched the rest of the paragraph: thousands of times its length.
      assert.ok(searched.chars < 20 * text.length, `searched ${searched.chars} characters for ${text.length}`);
      // A paragraph past a part's size goes on past a seam after a blank.
      assert.equal(html.replaceAll(' </p>\n<div class="markdown-continues"></div>\n<p>', ' '), stock.parse(text, { gfm: true, breaks: false }));
    });
  }
});

// marked as shipped, for what a whole text gives.
const stockContext = makeContext();
loadScripts(stockContext, 'node_modules/marked/lib/marked.umd.js');
const stockMarked = new (evaluate(stockContext, 'marked').Marked)({ gfm: true });
const stockHtml = (text) => stockMarked.parse(text, { gfm: true, breaks: false }).replace(/\[\[([^\]]+)\]\]/g,
  (_, title) => `<a class="wikilink" role="button" tabindex="0" data-wiki-title="${title}">${title}</a>`);
const SEAM = '<div class="markdown-continues"></div>\n';
const seamsOf = (html) => count(html, SEAM);

describe('the block limit', () => {
  const items = (from, to) => Array.from({ length: to - from }, (_, i) => `- item ${from + i}`).join('\n');
  const longList = items(0, 30000);
  const day = (i) => `Day ${i}: went over the beds with [[Seeds]] and wrote **note ${i}** about the tomatoes and the soil.`;
  // Markup with blanks in it, one after another: the one place a line of these may be cut is
  // before "end".
  const withMarkup = (i) => `[a link of words ${i}](https://example.org/${i} "a title of words") **bold words ${i}** \`code span ${i} with blanks\` `
    + `<span title="a b ${i}">html ${i}</span> [[Seeds and ${i}]] _it ${i}_ ~~gone ${i}~~ end.`;
  const oneLine = (parts) => Array.from({ length: parts }, (_, i) => withMarkup(i)).join(' ');
  const joinLine = (html) => html.replaceAll(` </p>\n${SEAM}<p>`, ' ');

  test('a text with no block past the limit is the same text', () => {
    const text = ('## Part\n\n' + items(0, 50) + '\n\n').repeat(1000);
    assert.ok(text.length > blockLimit);
    assert.equal(limitSource(text), text);
    assert.equal(normalize(text), text);
  });

  // Each long block is drawn as the whole text draws it, cut by seams: `join` puts the blocks on
  // either side of each seam back together, as the page shows them.
  const joinLists = (html) => html.replace(/<\/(ul|ol)>\n<div class="markdown-continues"><\/div>\n<\1(?: start="\d+")?>\n/g, '');
  const CASES = [
    { name: 'a flat list of 3,000 items with links and bold', text: Array.from({ length: 3000 }, (_, i) => `- ${day(i)}`).join('\n'), join: joinLists },
    { name: 'a list of 30,000 short items', text: `# Before\n\n${longList}\n\nAfter the list.\n`, join: joinLists },
    { name: 'an ordered list numbered 1, 1, 1...', text: Array.from({ length: 3000 }, (_, i) => `1. ${day(i)}`).join('\n'), join: joinLists, ordered: true },
    { name: 'an ordered list from 7 numbered on', text: Array.from({ length: 3000 }, (_, i) => `${i + 7}) ${day(i)}`).join('\n'), join: joinLists, ordered: true },
    { name: 'a loose list of items with paragraphs and sublists', text: Array.from({ length: 1500 }, (_, i) => `* ${day(i)}\n\n  more ${i}\n  - sub ${i}`).join('\n\n'), join: joinLists },
    // A tab after the marker runs to the next tab stop: the sub-item indented by a tab is the item's.
    { name: 'an ordered list with tabs, each item with a sub-item', text: Array.from({ length: 3000 }, (_, i) => `1.\t${day(i)}\n\t- sub ${i}`).join('\n'), join: joinLists, ordered: true },
    { name: 'a task list with tabs', text: Array.from({ length: 1500 }, (_, i) => `-\t[ ] ${day(i)}\n\t-\t[ ] sub ${i}`).join('\n'), join: joinLists },
    { name: 'a paragraph of one line', text: Array.from({ length: 3000 }, (_, i) => day(i)).join(' ') + '\n\nafter *it*\n', join: joinLine },
    { name: 'a paragraph of one line of links, bold, code spans, tags and wiki links, each with blanks', text: oneLine(2000), join: joinLine },
    {
      name: 'a paragraph of many lines',
      text: Array.from({ length: 3000 }, (_, i) => day(i)).join('\n'),
      join: (html) => html.replaceAll(`</p>\n${SEAM}<p>`, '\n'),
    },
    {
      name: 'a paragraph of many lines, its links and emphasis going on over line ends',
      text: Array.from({ length: 3000 }, (_, i) => `line ${i} of [a link with\nwords](https://example.org/${i}), **bold\nwords**, \`code\nspan\` and _it\nhere_`).join('\n'),
      join: (html) => html.replaceAll(`</p>\n${SEAM}<p>`, '\n'),
    },
    {
      name: 'a table of 8,000 rows: the rows go on under the header again',
      text: '| day | bed | note |\n| --- | :-: | --- |\n' + Array.from({ length: 8000 }, (_, i) => `| ${i} | bed ${i % 7} | *x* [[Seeds]] |`).join('\n') + '\n\nafter',
      join: (html) => {
        const header = html.slice(0, html.indexOf('<tbody>') + '<tbody>'.length);
        const again = `</tbody></table>\n${SEAM}${header}`;
        assert.ok(html.includes(again));
        return html.replaceAll(again, '');
      },
    },
    {
      name: 'a fenced code block of 30,000 lines keeps its language',
      text: '~~~python title="x"\n' + Array.from({ length: 30000 }, (_, i) => `value_${i} = "<${i}>"`).join('\n') + '\n~~~\n\n*after*\n',
      join: (html) => html.replaceAll(`</code></pre>\n${SEAM}<pre><code class="language-python">`, ''),
    },
    {
      name: 'an indented code block',
      text: 'intro\n\n' + Array.from({ length: 20000 }, (_, i) => `    line ${i} <x>`).join('\n') + '\n\nafter',
      join: (html) => html.replaceAll(`</code></pre>\n${SEAM}<pre><code>`, ''),
    },
  ];
  for (const { name, text, join, ordered } of CASES) {
    test(name, () => {
      assert.ok(text.length > blockLimit);
      const html = renderMarkdown(text, { breaks: false });
      assert.ok(seamsOf(html) >= 1, 'cut at least once');
      assert.ok(!html.includes('language-text') && !html.includes('markdown-as-written'), 'nothing shown as written');
      assert.equal(join(html), stockHtml(text));
      if (ordered) {
        // Each list after a seam counts on from the items before it.
        let before = 0;
        const first = Number(/^(\d+)/.exec(text)[1]);
        for (const [list, start] of html.split(SEAM).map((part) => [part, /<ol(?: start="(\d+)")?>/.exec(part)])) {
          assert.equal(Number(start[1] || 1), first + before);
          before += count(list.replace(/<ul>[\s\S]*?<\/ul>/g, ''), '<li>');
        }
      }
    });
  }

  // A copy of a huge note's text is taken from the text as written: a place in the cut text maps
  // back to the same character, and a place in what the cutting made to the start (end) of what it
  // stands for.
  test('places in a cut text map back to the text it was cut from', () => {
    const uncut = evaluate(harness, 'uncutMarkdownOffset');
    const quote = Array.from({ length: 8000 }, (_, i) => `> ${day(i)}`).join('\n');
    const texts = [...CASES.map(({ name, text }) => [name, text]), ['a quote shown as written', `before\n\n${quote}\n\nafter\n`]];
    for (const [name, text] of texts) {
      const verbatim = [];
      const cut = limitSource(text, verbatim);
      assert.ok(cut !== text, name);
      let at = 0;
      let from = 0;
      for (const [start, origin, length] of verbatim) {
        assert.ok(start >= at && origin >= from && length > 0, `${name}: stretches in order`);
        assert.equal(cut.slice(start, start + length), text.slice(origin, origin + length), `${name}: a kept stretch is the text's own`);
        for (const place of [start, start + (length >> 1), start + length]) {
          assert.equal(uncut(verbatim, place, false, text.length), origin + place - start, `${name}: a start in a kept stretch`);
          assert.equal(uncut(verbatim, place, true, text.length), origin + place - start, `${name}: an end in a kept stretch`);
        }
        at = start + length;
        from = origin + length;
      }
      assert.equal(uncut(verbatim, 0, false, text.length), 0, name);
      assert.equal(uncut(verbatim, cut.length, true, text.length), text.length, name);
      // What the cutting made stands for the text between the stretches around it.
      const made = cut.indexOf('<!--seam');
      const start = uncut(verbatim, made + 1, false, text.length);
      const end = uncut(verbatim, made + 1, true, text.length);
      assert.ok(start <= end && !text.slice(start, end).includes('<!--seam'), `${name}: a seam maps to the text around it`);
    }
    // Text too short to cut is its own single stretch.
    const short = [];
    assert.equal(limitSource('a short note', short), 'a short note');
    assert.equal(JSON.stringify(short), '[[0,0,12]]');
  });

  const AT_LIMIT = [
    { name: 'a list', text: `${items(0, 20000).slice(0, blockLimit - 8).replace(/\n[^\n]*$/, '')}\n- x`, join: joinLists },
    { name: 'a paragraph of one line', text: oneLine(2000).slice(0, blockLimit - 1), join: joinLine },
  ];
  for (const { name, text, join } of AT_LIMIT) {
    test(`${name} at the limit is not cut, one just past it is, in parts`, () => {
      const lineLimit = evaluate(harness, 'MARKDOWN_PART_LINES');
      const partChars = evaluate(harness, 'MARKDOWN_PART_CHARS');
      const within = text + 'y'.repeat(blockLimit - text.length);
      assert.equal(within.length, blockLimit);
      assert.equal(limitSource(within), within);
      const past = `${within}z`;
      const html = renderMarkdown(past, { breaks: false });
      const parts = html.split(SEAM);
      assert.ok(parts.length > 1);
      assert.ok(parts.every((part) => part.length < 2 * partChars && count(part, '<li>') <= lineLimit));
      assert.equal(join(html), stockHtml(past));
    });
  }

  test('in a stretch past the limit, blocks within it are not cut', () => {
    // Lists of other markers go on past blank lines as one stretch; a table and a paragraph of
    // more lines than a part follow the list before them.
    const half = Math.ceil(blockLimit / 2 / 12);
    const table = '| a | b |\n| - | -: |\n' + Array.from({ length: 3000 }, (_, i) => `| ${i} | x |`).join('\n');
    const lines = Array.from({ length: 3000 }, (_, i) => `line ${i}`).join('\n');
    const text = `${items(0, half)}\n\n${items(half, 2 * half).replaceAll('- ', '+ ')}\n\n* a\n  ${table}\n* b\n  ${lines.replaceAll('\n', '\n  ')}\n`;
    assert.ok(text.length > blockLimit && text.split('\n').length > 3 * evaluate(harness, 'MARKDOWN_PART_LINES'));
    const html = renderMarkdown(text, { breaks: false });
    assert.ok(seamsOf(html) === 0 && count(html, '<ul>') === 3 && count(html, '<table>') === 1);
    assert.equal(html, stockHtml(text));
  });

  test('each stretch between seams is a piece of its own, none past the limit', () => {
    const text = normalize(`${longList}\n\nAfter the list.\n`);
    const lexOptions = evaluate(harness, 'markdownLexOptions')(false);
    const read = evaluate(harness, 'markdownPieceReader')(text, 0, lexOptions, null, undefined, () => Object.create(null));
    const pieces = [];
    for (let piece = read(); piece; piece = read()) pieces.push(piece);
    assert.ok(pieces.length >= 3);
    assert.ok(Math.max(...pieces.map((piece) => piece.to - piece.from)) < blockLimit + 64);
    // Every piece after the first begins at a seam.
    for (const piece of pieces.slice(1)) assert.match(text.slice(piece.from, piece.from + 40), /^<!--seam continued-->\n- item \d/);
  });

  test('a paragraph is cut only before a line that begins one afresh; code also within a line', () => {
    // Each line but the first of a group goes on in the paragraph, and would begin another block.
    const group = (i) => `${day(i)}\n2. not a list\n[a]: /not-a-definition\n    not code\n<span>not HTML</span>\n| not | a table |\n= no heading`;
    const text = Array.from({ length: 2000 }, (_, i) => group(i)).join('\n');
    assert.ok(text.length > blockLimit);
    const html = renderMarkdown(text, { breaks: false });
    assert.ok(seamsOf(html) >= 2 && !html.includes('as-written'));
    assert.equal(html.replaceAll(`</p>\n${SEAM}<p>`, '\n'), stockHtml(text));
    // Code of one long line goes on in a fence of its own, never between the halves of a character.
    const code = '```\n' + '\u{1F600}'.repeat(blockLimit) + '\n```';
    const fenced = renderMarkdown(code, { breaks: false });
    assert.equal(seamsOf(fenced), 2);
    assert.equal(fenced.replaceAll(`\n</code></pre>\n${SEAM}<pre><code>`, ''), stockHtml(code));
  });

  // What cannot be cut into blocks of its kind is shown as written past the limit, and says so.
  const AS_WRITTEN = [
    {
      name: 'a paragraph of one line with a "[" never closed, after the parts before it',
      text: Array.from({ length: 3000 }, (_, i) => (i === 1000 ? '[' : '') + day(i)).join(' ') + '\n\nafter *it*\n',
      check: (html) => assert.ok(seamsOf(html) >= 1 && html.indexOf(SEAM) < html.indexOf('Day 1000:')),
    },
    {
      name: 'an underlined heading',
      text: Array.from({ length: 3000 }, (_, i) => `heading ${i}: ${day(i)}`).join('\n') + '\n---\n\nafter *it*\n',
      check: (html) => assert.ok(!html.includes('<h2') && !html.includes('markdown-continues')),
    },
    { name: 'a paragraph with a "[" left open', text: `[${Array.from({ length: 3000 }, (_, i) => day(i)).join('\n')}\n\nafter *it*\n` },
    { name: 'a block quote', text: Array.from({ length: 8000 }, (_, i) => `> quoted line ${i} with \`ticks\` and <b>`).join('\n') + '\n\nafter *it*\n' },
    { name: 'one list item', text: '- ' + Array.from({ length: 8000 }, (_, i) => `  line ${i} of one item`).join('\n') + '\n\nafter *it*\n' },
    { name: 'a raw HTML block', text: '<pre>\n' + 'line &amp; <b>\n\n'.repeat(12000) + '</pre>\n\nafter *it*\n' },
  ];
  for (const { name, text, check } of AS_WRITTEN) {
    test(`${name} past the limit: the rest shown as written, and what follows rendered`, () => {
      const html = renderMarkdown(text, { breaks: false });
      if (check) check(html);
      assert.equal(count(html, `<p class="markdown-as-written">Shown as written: a block past ${blockLimit / 1024} KiB that cannot be drawn in parts.</p>`), 1);
      const plain = plainBlocks(html);
      assert.ok(plain.length > 1 && plain.every((block) => unescape(block).length <= plainBlockChars));
      assert.ok(unescape(html.replace(/<[^>]+>/g, '')).replace(/\s/g, '').includes(unescape(plain.join('')).replace(/\s/g, '')));
      assert.match(html, /<p>after <em>it<\/em><\/p>\n$/);
    });
  }

  test('the plain text keeps its backticks, tabs and markup as written', () => {
    const tail = '\n> ```` fenced?\n> <b>bold</b> & *x*\n>\ttab\n';
    const text = Array.from({ length: 8000 }, (_, i) => `> quoted line ${i}`).join('\n') + tail;
    const html = renderMarkdown(text, { breaks: false });
    assert.ok(unescape(plainBlocks(html).at(-1)).endsWith(tail.trimEnd()));
  });
});
