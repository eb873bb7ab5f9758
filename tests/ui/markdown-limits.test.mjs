// Markup past the renderer's nesting, run-length and block-length limits is shown as written, and
// everything within them renders as before. The real pinned marked; the sanitiser's part runs in
// the browser tests.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const harness = makeContext({ extra: { DOMPurify: { addHook() {}, sanitize: (html) => html } } });
loadScripts(harness, 'ui/external-links.js', 'node_modules/marked/lib/marked.umd.js', 'ui/main/00-markdown.js',
  'ui/main/02-markdown-pieces.js');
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
        assert.match(html, /<li>item 63<pre><code class="language-text">- item 64\n {2}- item 65\n/);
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
      assert.equal(html, stock.parse(text, { gfm: true, breaks: false }));
    });
  }
});

describe('the block limit', () => {
  const items = (from, to) => Array.from({ length: to - from }, (_, i) => `- item ${from + i}`).join('\n');
  const longList = items(0, 30000);

  test('a text with no block past the limit is the same text', () => {
    const text = ('## Part\n\n' + items(0, 50) + '\n\n').repeat(1000);
    assert.ok(text.length > blockLimit);
    assert.equal(limitSource(text), text);
    assert.equal(normalize(text), text);
  });

  test('a list past the limit renders to the limit, and the rest of it is shown as written up to the next block', () => {
    const text = `# Before\n\n${longList}\n\nAfter the list.\n`;
    const html = renderMarkdown(text, { breaks: false });
    const listed = [...html.matchAll(/<li>item (\d+)<\/li>/g)].map((m) => Number(m[1]));
    assert.ok(listed.length > 1000 && listed.length < 30000);
    assert.deepEqual(listed, listed.map((_, i) => i));
    const plain = plainBlocks(html);
    assert.ok(plain.length > 1, 'the rest is in several blocks');
    assert.ok(plain.every((block) => block.length <= plainBlockChars));
    assert.equal(plain.join('\n'), items(listed.length, 30000));
    assert.match(html, /^<h1>Before<\/h1>/);
    assert.match(html, /<p>After the list.<\/p>\n$/);
  });

  test('the text past the limit is put in as pieces of its own', () => {
    const text = normalize(`${longList}\n\nAfter the list.\n`);
    const lexOptions = evaluate(harness, 'markdownLexOptions')(false);
    const read = evaluate(harness, 'markdownPieceReader')(text, 0, lexOptions, null, undefined, () => Object.create(null));
    const sizes = [];
    for (let piece = read(); piece; piece = read()) sizes.push(piece.to - piece.from);
    assert.ok(sizes.length > 4);
    // A list may go on past a blank line: the first plain block joins its piece.
    assert.ok(Math.max(...sizes) < blockLimit + plainBlockChars + 4096, `pieces of ${Math.max(...sizes)} characters`);
  });

  test('one line past the limit is cut within the line, never between the halves of a character', () => {
    const line = 'word '.repeat(blockLimit / 5 - 1) + 'x\u{1F600}' + 'more '.repeat(100);
    const limited = limitSource(line);
    assert.notEqual(limited, line);
    assert.equal(limited.replace(/\n\n```text\n/, '').replace(/\n```\n\n$/, ''), line);
    const html = renderMarkdown(line, { breaks: false });
    assert.ok(html.includes('\u{1F600}'));
    // A longer line goes on in plain blocks of the plain block size, cut within the line.
    const longer = 'word '.repeat(blockLimit / 5) + 'tail '.repeat(plainBlockChars / 2);
    const plain = plainBlocks(renderMarkdown(longer, { breaks: false }));
    assert.ok(plain.length >= 3 && plain.every((block) => block.length <= plainBlockChars));
    assert.equal(plain.join(''), longer.slice(blockLimit));
  });

  test('the plain text keeps its backticks, tabs and markup as written', () => {
    const tail = '\n- ```` fenced?\n- <b>bold</b> & *x*\n-\ttab\n';
    const text = longList + tail;
    const html = renderMarkdown(text, { breaks: false });
    assert.ok(unescape(plainBlocks(html).at(-1)).endsWith(tail.trimEnd()));
  });

  test('a long fence or raw HTML block is ended at the limit, the rest of it shown as written and what follows rendered', () => {
    const code = 'code line;\n'.repeat(30000);
    const fenced = renderMarkdown('```js\n' + code + '```\n\n*after*\n', { breaks: false });
    const first = fenced.match(/^<pre><code class="language-js">([\s\S]*?)<\/code><\/pre>\n/);
    assert.ok(first && first[1].length <= blockLimit);
    assert.equal(first[1] + plainBlocks(fenced).join('\n') + '\n', code);
    assert.match(fenced, /<p><em>after<\/em><\/p>\n$/);
    const lines = 'line &amp; <b>\n\n'.repeat(12000);
    const raw = renderMarkdown('<pre>\n' + lines + '</pre>\n\n*after*\n', { breaks: false });
    assert.match(raw, /^<pre>\nline &amp; <b>\n/);
    assert.equal(unescape(plainBlocks(raw).join('\n')).split('line &amp; <b>').length - 1 + raw.split('</pre>')[0].split('line &amp; <b>').length - 1, 12000);
    assert.match(raw, /<p><em>after<\/em><\/p>\n$/);
  });
});
