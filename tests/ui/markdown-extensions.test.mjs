// The renderer's own extensions, with the real pinned marked and the sanitiser left out (it runs in
// the browser tests); what they write must already be inert before sanitising.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext, markdownHarness } from './support/load-script.mjs';

const harness = markdownHarness();
const render = (text, options) => evaluate(harness, 'renderMarkdown')(text, options).trim();
// marked as shipped, in a context of its own: the renderer changes rules marked's lexers share.
const shipped = makeContext();
loadScripts(shipped, 'node_modules/marked/lib/marked.umd.js');

test('wiki links', () => {
  const cases = [
    ['[[ Project Plan ]]', '<p><a class="wikilink" role="button" tabindex="0" data-wiki-title="Project Plan">Project Plan</a></p>'],
    ['[[Plan#Goals|the plan]]', '<p><a class="wikilink" role="button" tabindex="0" data-wiki-title="Plan#Goals|the plan">Plan#Goals|the plan</a></p>'],
    ['[[Say "hi"]]', '<p><a class="wikilink" role="button" tabindex="0" data-wiki-title="Say &quot;hi&quot;">Say &quot;hi&quot;</a></p>'],
    [
      '[["><img src=x onerror=alert(1)>]]',
      '<p><a class="wikilink" role="button" tabindex="0" data-wiki-title="&quot;&gt;&lt;img src=x onerror=alert(1)&gt;">' +
        '&quot;&gt;&lt;img src=x onerror=alert(1)&gt;</a></p>',
    ],
    ['[[]]', '<p>[[]]</p>'],
    // Found after other inline runs, and from the first "[[" of a run of brackets.
    [
      'a *b* c[d] [[Plan]] x[[Goals]]',
      '<p>a <em>b</em> c[d] <a class="wikilink" role="button" tabindex="0" data-wiki-title="Plan">Plan</a> x' +
        '<a class="wikilink" role="button" tabindex="0" data-wiki-title="Goals">Goals</a></p>',
    ],
    ['[[a [[b]]', '<p><a class="wikilink" role="button" tabindex="0" data-wiki-title="a [[b">a [[b</a></p>'],
    ['[[[b]]', '<p><a class="wikilink" role="button" tabindex="0" data-wiki-title="[b">[b</a></p>'],
  ];
  for (const [input, want] of cases) assert.equal(render(input), want, input);
});

test('a wiki link past the length limit is shown as written', () => {
  const limit = evaluate(harness, 'MARKDOWN_WIKI_LINK_CHARS');
  const link = (title) => `<p><a class="wikilink" role="button" tabindex="0" data-wiki-title="${title}">${title}</a></p>`;
  const cases = [
    ['t'.repeat(limit), link('t'.repeat(limit))],
    [' '.repeat(limit - 1) + 't', link('t')],
    ['t'.repeat(limit + 1), `<p>[[${'t'.repeat(limit + 1)}]]</p>`],
  ];
  for (const [title, want] of cases) assert.equal(render(`[[${title}]]`), want, `a title of ${title.length} characters`);
});

test('video cards', () => {
  const card = (href, id) =>
    `<a class="yt-card" href="${href}" target="_blank" rel="noopener"><img src="https://i.ytimg.com/vi/${id}/mqdefault.jpg" ` +
    'alt="YouTube thumbnail"><span class="yt-card-label">\u25B6 Watch on YouTube</span></a>';
  const cases = [
    ['https://youtu.be/dQw4w9WgXcQ?t=30', `<p>${card('https://youtu.be/dQw4w9WgXcQ?t=30', 'dQw4w9WgXcQ')}</p>`],
    [
      'see https://www.youtube.com/watch?list=PL1&v=dQw4w9WgXcQ now',
      `<p>see ${card('https://www.youtube.com/watch?list=PL1&amp;v=dQw4w9WgXcQ', 'dQw4w9WgXcQ')} now</p>`,
    ],
    // Everything after the id up to white space belongs to the address and must stay inside it.
    [
      'https://youtu.be/dQw4w9WgXcQ"><img/src=x/onerror=alert(1)>',
      `<p>${card('https://youtu.be/dQw4w9WgXcQ&quot;&gt;&lt;img/src=x/onerror=alert(1)&gt;', 'dQw4w9WgXcQ')}</p>`,
    ],
    // Found after other inline runs, after "youtu" written as plain text, and twice in one paragraph.
    [
      'a **b** `c` [d](https://e.org) and https://www.youtube.com/watch?v=dQw4w9WgXcQ',
      `<p>a <strong>b</strong> <code>c</code> <a href="https://e.org">d</a> and ${card('https://www.youtube.com/watch?v=dQw4w9WgXcQ', 'dQw4w9WgXcQ')}</p>`,
    ],
    [
      'youtube and youtu.be/x, then https://youtu.be/dQw4w9WgXcQ',
      `<p>youtube and youtu.be/x, then ${card('https://youtu.be/dQw4w9WgXcQ', 'dQw4w9WgXcQ')}</p>`,
    ],
    [
      'https://youtu.be/dQw4w9WgXcQ *x* https://youtu.be/aaaaaaaaaaa',
      `<p>${card('https://youtu.be/dQw4w9WgXcQ', 'dQw4w9WgXcQ')} <em>x</em> ${card('https://youtu.be/aaaaaaaaaaa', 'aaaaaaaaaaa')}</p>`,
    ],
  ];
  for (const [input, want] of cases) assert.equal(render(input), want, input);
  const short = render('https://youtu.be/dQw4w9WgXc');
  assert.ok(!short.includes('yt-card') && short.includes('<a href="https://youtu.be/dQw4w9WgXc">'), short);
});

test('line breaks only when asked; null renders empty', () => {
  assert.equal(render('a\nb'), '<p>a\nb</p>');
  assert.equal(render('a\nb', { breaks: true }), '<p>a<br>b</p>');
  assert.equal(render(null), '');
  assert.equal(render('- [x] done'), '<ul>\n<li><input checked="" disabled="" type="checkbox"> done</li>\n</ul>');
});

// Each text renders as marked alone, without the renderer's own extensions, renders it.
function rendersAsMarked(cases) {
  const stock = new (evaluate(shipped, 'marked').Marked)({ gfm: true });
  for (const text of cases) {
    for (const breaks of [false, true]) {
      assert.equal(render(text, { breaks }), stock.parse(text, { gfm: true, breaks }).trim(), JSON.stringify(text) + (breaks ? ' with breaks' : ''));
    }
  }
}

// The renderer skips marked's underlined-heading tokenizer only where no underline can follow; the
// blocks render as marked alone renders them.
test('underlined headings and the blocks around them render as marked renders them', () => {
  const cases = [
    'Title\n=====',
    'Title\n---',
    'two\nlines\n  ==',
    'text\n    ---',
    'text\n\n---',
    'text\n \t\n===',
    'text\n\u00a0\n===',
    'text\u2028more\n---',
    '- item\n---',
    '> quote\n===',
    '# heading\n---',
    'a\n- b\n---',
    'para\nstill para\n\nnext\n-=-',
    '```\ncode\n```\n---',
    'a long paragraph **with** `code`\nand a second line\n---\n\nafter\n\nlast\n===\n',
    'x\n=\n\ny\n-',
  ];
  rendersAsMarked(cases);
});

// Bare addresses and emphasis are tried by marked only where a run of text begins as they must;
// everything renders as marked alone renders it.
test('bare addresses, emails and emphasis render as marked renders them', () => {
  const cases = [
    'see https://example.com/a_b?c=1 now',
    'HTTPS://EXAMPLE.COM and Ftp://files.example.org/x',
    'www.example.com/path) and (www.example.org).',
    'mail me: first.last+tag@example.co.uk, or xmpp:someone@example.org/home',
    'mailto:a@b.cd and MAILTO:a@b.cd',
    'not an address: http:/x, www, name@, @name, a@b',
    'words_with_underscores and snake_case_name@example.com',
    '**bold** __strong__ *em* _em_ ***both*** intra*word*emphasis snake_case_word',
    'text **unclosed and * lone star _ lone underscore',
    '\\*escaped\\* and \\_escaped\\_ and `code *not em*`',
    'a line ending in two blanks  \nnext **line** www.example.com',
    '- item with *em* and https://example.com\n- __two__',
    '> quoted *em* mail@example.com',
    'trailing punctuation https://example.com/x. and https://example.com/y?!',
    'an <a href="https://example.com">https://example.com</a> tag',
  ];
  rendersAsMarked(cases);
});

// The renderer runs marked's rules for rules, quotes, HTML blocks and tables only where such a block
// can begin: at most three spaces and its first character, or for a table a delimiter row as its
// second line. Everything renders as marked alone renders it.
test('rules, quotes, HTML blocks and tables render as marked renders them', () => {
  const cases = [
    '---', ' ***', '   _ _ _', '--- x', '* * *  \n', '    ---', '-\t-\t-', '- - -', '* * *\ntext', 'text\n***\nmore', '__\n', '--',
    '> quote', '   > quote', '    > code', '>no space\nlazy line', '> a\n> b\n\nafter', 'text\n> quote', '> a\n---',
    '<div>\nx\n</div>', '   <!-- note -->\ntext', '    <div>', '<?php echo 1; ?>', '<![CDATA[x]]>', '<!DOCTYPE html>',
    '</div>\n\ntext', '<span>inline</span> text', 'text\n<div>x</div>', '<script>a</script>\nafter', '<DIV>upper</DIV>',
    '| a | b |\n| --- | --- |\n| 1 | 2 |', 'a | b\n--- | ---\n1 | 2', '| a |\n|:--|', 'a|b\n   |  :-:|-',
    'a|b\n    |---|', '  a|b\n-|-', 'a|b\n:--|--:', 'a|b\n-', 'a|b\n\t|---|', 'a|b', '| a |\n| b |', 'para\n\n| a |\n|---|\n| 1 |',
    'lead\n| a |\n| - |', 'a|b\n|--|\n> quote', 'a\u2028b|c\n-|-',
    '- a\n- b\n---', '* a\n* * *', '- a\n\n  ---', '1. a\n2. b\n   > quote\n3. <div>x</div>', '- a\n  | x | y |\n  |---|---|',
  ];
  rendersAsMarked(cases);
  // A long text: each block is read with the whole rest of the text after it.
  const long = Array.from({ length: 40 }, (_, i) => `## ${i}\n\n> q ${i}\n\n| a | b |\n|---|---|\n| ${i} | x |\n\n- a\n- b\n\n***\n\n<div>${i}</div>\n\ntext ${i}\n`).join('\n');
  rendersAsMarked([long]);
});
