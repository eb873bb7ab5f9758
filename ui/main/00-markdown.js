// Markdown rendering: one pipeline for notes, replies and the source inspector. marked parses,
// DOMPurify sanitises every render, and the diagram and code-colouring bundles load on first need.

// The links module's expression; the copy here serves only when that module failed to load.
const MARKDOWN_ALLOWED_URI_REGEXP = (window.HalvoExternalLinks && window.HalvoExternalLinks.MARKDOWN_ALLOWED_URI_REGEXP) ||
  /^(?:asset:\/\/(?:localhost)?\/|(?:(?!(?:javascript|data|file|blob|about|chrome|devtools|view-source|halvo-app|asset):)[a-z][a-z0-9+.-]*:|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$)))/i;

const SANITIZE_CONFIG = Object.freeze({
  ADD_ATTR: ['data-wiki-title', 'checked', 'disabled'],
  ADD_TAGS: ['a', 'input'],
  // Styles could restyle the window from a note, and forms could post; neither belongs in content.
  FORBID_TAGS: ['style', 'form'],
  FORBID_ATTR: ['style'],
  ALLOWED_URI_REGEXP: MARKDOWN_ALLOWED_URI_REGEXP,
  FORCE_BODY: false,
});

const MERMAID_SELECTORS = 'pre > code.language-mermaid, pre > code.lang-mermaid, pre > code.mermaid, pre.mermaid, div.mermaid';
const YOUTUBE_RE = /^https?:\/\/(?:(?:www\.)?youtube\.com\/watch\?(?:[^&\s]+&)*v=|youtu\.be\/)([A-Za-z0-9_-]{11})\S*/;
const REMOTE_SOURCE_RE = /^(?:https?:)?\/\//i;

let mermaidRuntimePromise = null;
let highlightRuntimePromise = null;

function escapeHtml(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// The longest text between a wiki link's brackets; a longer one is shown as written. The link is
// read at each "[[" up to the next "]", so a paragraph of "[[" with no "]" was read once per "[[":
// quadratic. 1,024 is far past any title a person links to, with its heading part and alias.
const MARKDOWN_WIKI_LINK_CHARS = 1024;
const WIKI_LINK_RE = new RegExp(`^\\[\\[([^\\]]{1,${MARKDOWN_WIKI_LINK_CHARS}})\\]\\]`);

// Neither extension gives marked a hint of where it may start. marked searches with the hints from
// every run of plain text to the end of its paragraph: a paragraph of many "[" or "*" was quadratic.
// Its plain text already ends before every "[" and every "http://" or "https://", which begin all
// that these extensions read, so a hint could never move where a run of text ends.
const wikiLinkExtension = {
  name: 'wikilink',
  level: 'inline',
  tokenizer(src) {
    const match = WIKI_LINK_RE.exec(src);
    if (!match) return undefined;
    return { type: 'wikilink', raw: match[0], title: match[1].trim() };
  },
  renderer(token) {
    const title = escapeHtml(token.title);
    return `<a class="wikilink" role="button" tabindex="0" data-wiki-title="${title}">${title}</a>`;
  },
};

const youtubeExtension = {
  name: 'youtube',
  level: 'inline',
  tokenizer(src) {
    const match = YOUTUBE_RE.exec(src);
    if (!match) return undefined;
    return { type: 'youtube', raw: match[0], url: match[0], videoId: match[1] };
  },
  renderer(token) {
    const thumbnail = `https://i.ytimg.com/vi/${token.videoId}/mqdefault.jpg`;
    return `<a class="yt-card" href="${escapeHtml(token.url)}" target="_blank" rel="noopener">` +
      `<img src="${thumbnail}" alt="YouTube thumbnail"><span class="yt-card-label">\u25B6 Watch on YouTube</span></a>`;
  },
};

// marked tries an underlined heading at every block with an expression that WebKit runs at tens of
// microseconds a character, seconds for a long answer. Its underline ("\n", up to three blanks, "="
// or "-") can only come before the block's first blank line, so where none is there the block is no
// such heading; elsewhere marked's own tokenizer decides (false hands over to it).
function skipImpossibleUnderlinedHeading(src) {
  const blank = src.search(/\n\s*\n/);
  return /\n {0,3}[=-]/.test(blank < 0 ? src : src.slice(0, blank)) ? false : undefined;
}

// marked also tries a bare address and emphasis at every run of plain text, with expressions whose
// alternatives are each anchored on their own, which WebKit runs over the rest of the paragraph:
// quadratic in a long answer. Neither can match unless the run begins as one of them must (a
// scheme, "www.", an email's "name@", or "*" / "_"); there marked's own tokenizer decides.
const BARE_ADDRESS_START_RE = /^(?:mailto:|xmpp:|(?:https?|ftp):\/\/|www\.|[A-Za-z0-9._+-]+@)/i;
const skipImpossibleBareAddress = (src) => (BARE_ADDRESS_START_RE.test(src) ? false : undefined);

// The longest run of "*" or "_" read as emphasis marks; a longer run is shown as written. marked
// tries a run as emphasis from each of its marks and nests what it matches, so a run costs the
// square of its length: 100,000 marks around a word held the page for minutes (or overflowed the
// stack). Emphasis takes three marks at most; 32 leaves room for any run a person types.
const MARKDOWN_DELIMITER_RUN_LIMIT = 32;
// The deepest emphasis is nested in other emphasis; the marks of deeper emphasis are shown as
// written. Each level reads the rest of its paragraph again: a paragraph of 1,000 nested levels
// overflowed the stack.
const MARKDOWN_EMPHASIS_NESTING_LIMIT = 16;
// Emphasis open around the text being read, across the lexers of one rendering.
let markdownEmphasisDepth = 0;

// marked's own emphasis where the text begins with a run of marks no longer than the limit, inside
// fewer levels than the limit; otherwise the run is one piece of plain text.
function limitEmphasis(src, maskedSrc, previousChar) {
  const mark = src.charCodeAt(0);
  if (mark !== 42 && mark !== 95) return undefined;
  let end = 1;
  while (end < src.length && src.charCodeAt(end) === mark) end += 1;
  if (end > MARKDOWN_DELIMITER_RUN_LIMIT || markdownEmphasisDepth >= MARKDOWN_EMPHASIS_NESTING_LIMIT) {
    const text = src.slice(0, end);
    return { type: 'text', raw: text, text, escaped: false };
  }
  markdownEmphasisDepth += 1;
  try {
    return marked.Tokenizer.prototype.emStrong.call(this, src, maskedSrc, previousChar);
  } finally {
    markdownEmphasisDepth -= 1;
  }
}

// The deepest list items and block quotes are nested in one another; what lies deeper is shown as
// written, in a block of plain text. marked reads a container's text again for each container
// around it, so a list of 3,000 levels held the page for minutes; lists 50 levels deep render as
// lists.
const MARKDOWN_NESTING_LIMIT = 64;
const CONTAINER_STARTS = {
  list: /^ {0,3}(?:[*+-]|\d{1,9}[.)])(?:[ \t]|\n|$)/,
  blockquote: /^ {0,3}>/,
};
// Containers open around the block being read, across the lexers of one rendering.
let markdownContainerDepth = 0;

function withoutTrailingNewlines(text) {
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) === 10) end -= 1;
  return text.slice(0, end);
}

// marked's own container tokenizer, counting the depth; past the limit a container start takes
// the rest of its container's text as plain text.
function limitNesting(name) {
  const own = marked.Tokenizer.prototype[name];
  return function nestingLimited(src) {
    if (markdownContainerDepth >= MARKDOWN_NESTING_LIMIT) {
      if (!CONTAINER_STARTS[name].test(src)) return undefined;
      return { type: 'code', raw: src, lang: 'text', text: withoutTrailingNewlines(src), escaped: false, asWritten: 'nesting' };
    }
    const top = markdownContainerDepth === 0;
    markdownContainerDepth += 1;
    try {
      const token = own.call(this, src);
      if (top && name === 'list') continueMarkdownList(token, this.lexer.state.lastToken);
      return token;
    } finally {
      markdownContainerDepth -= 1;
    }
  };
}

// The longest stretch of text between two places where lexing may start afresh that is read in one
// piece. A piece is read, sanitised and laid out in one task: on a busy machine a list of 16,000
// items (256 KiB) held the page for 7 s, and a 64 MiB one never let it answer. A longer list,
// paragraph, table or code block goes on past a seam (markdownSeamLine) as a block of its kind,
// drawn as one block with the part before; what cannot be cut so (a block quote, raw HTML, an
// underlined heading, one list item or table row past the limit, a paragraph whose inline markup
// runs on past it) has its rest shown as written.
const MARKDOWN_BLOCK_LIMIT_CHARS = 128 * 1024;
// A list, table or paragraph past the block limit is cut into parts of at most this many
// characters or lines (code's lines cost little: it is cut at the limit). Each list item or table
// row costs the sanitiser and the layout far more than its characters: in WebKit on a busy machine,
// in parts of 128 KiB or 2,048 lines a list of 3,000 items with links held the page for 5.5 s at a
// time and a 3,000-row table for 8.6 s; in parts of 32 KiB or 512 lines, 3.7 s each. A block
// within the limit is never cut: each part is a block of its own, drawn a little apart from the
// rest (a table's columns are laid out anew), which only a huge block's view may pay for.
const MARKDOWN_PART_CHARS = 32 * 1024;
const MARKDOWN_PART_LINES = 512;
// Plain text past the block limit goes in blocks of at most this many characters, each put in
// between frames as a piece of its own: one block of 64 MiB held the page for a minute.
const MARKDOWN_PLAIN_BLOCK_CHARS = 32 * 1024;

const LIST_MARKER_RE = /^(?:[*+-]|\d{1,9}[.)])(?:[ \t]|$)/;
const ORDERED_MARKER_RE = /^(\d{1,9})([.)])(?:[ \t]|$)/;
const HEADING_OR_FENCE_RE = /^(?:#{1,6}(?:[ \t]|$)|`{3,}|~{3,})/;
// A backtick fence's info string holds no backtick.
const FENCE_OPEN_RE = /^ {0,3}(`{3,}(?=[^`]*$)|~{3,})/;
// A table's delimiter row: cells of dashes with optional colons, between pipes.
const TABLE_DELIMITER_RE = /^ {0,3}\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
// An underline that makes the paragraph above it a heading.
const SETEXT_UNDERLINE_RE = /^(?:=+|-+)[ \t]*$/;
// A block element's tag, whose line breaks into a paragraph as raw HTML; a line beginning with any
// other tag goes on in the paragraph.
const HTML_BLOCK_TAG_RE = new RegExp('^</?(?:address|article|aside|base|basefont|blockquote|body|caption|center|col|colgroup|dd|details|dialog|dir|div|dl|dt'
  + '|fieldset|figcaption|figure|footer|form|frame|frameset|h[1-6]|head|header|hr|html|iframe|legend|li|link|main|menu|menuitem|meta|nav|noframes|ol'
  + '|optgroup|option|p|param|search|section|summary|table|tbody|td|tfoot|th|thead|title|tr|track|ul)(?:[ \\t]|/?>|$)', 'i');
// Raw HTML that runs to an end mark: with a block element's tag, what breaks into a paragraph or
// ends a list item where its lazy line would be. An inline tag goes on in the paragraph.
const ITEM_ENDING_HTML_RE = /^(?:<(?:script|pre|style|textarea)(?:[\s>]|$)|<!--|<\?|<![A-Za-z]|<!\[CDATA\[)/i;
// A line of one whole tag of any other element begins raw HTML where no paragraph goes on; a line
// that begins with one and goes on is a paragraph's.
const HTML_TAG_LINE_RE = /^<\/?[A-Za-z][A-Za-z0-9-]*(?:[ \t]+[^<>]*)?\/?>[ \t]*$/;
// Container marks at a line's start: what the lexer takes off an item's line before it looks for a
// block there.
const NESTED_CONTAINER_MARKS_RE = /^(?: {0,3}(?:(?:[*+-]|\d{1,9}[.)])[ \t]+|>[ \t]?))+/;
const NESTED_BLOCK_MARK_RE = /^ {0,3}(?:(?:[*+-]|\d{1,9}[.)])(?: |$)|> ?)/;
const FENCE_OR_HEADING_RE = /^ {0,3}(?:```|~~~|#{1,6}(?:\s|$))/;
// Raw HTML that runs past blank lines to its end mark, and the mark.
const RAW_BLOCK_ENDS = [
  [/^ {0,3}<(pre|script|style|textarea)(?:[\s>]|$)/i, (name) => new RegExp(`</${name}>`, 'i'), (name) => `</${name}>`],
  [/^ {0,3}<!--/, () => /-->/, () => '-->'],
  [/^ {0,3}<\?/, () => /\?>/, () => '?>'],
  [/^ {0,3}<!\[CDATA\[/, () => /\]\]>/, () => ']]>'],
  [/^ {0,3}<![A-Za-z]/, () => />/, () => '>'],
];

// The line put where a long text is cut, after a blank line: lexing may start afresh at it, so
// what follows is a piece of its own. A seam that `joins` starts a block drawn as going on from the
// one before (no gap between them; an ordered list counts on from `number`). A comment, so that
// wherever it is not read as a seam it shows nothing.
const markdownSeamLine = (joins, number) => `<!--seam${joins ? ' continued' : ''}${number === undefined ? '' : ` ${number}`}-->`;
const MARKDOWN_SEAM_RE = /^<!--seam(?: continued(?: (\d{1,9}))?)?-->(?:\n|$)/;
const MARKDOWN_SEAM_CLASS = 'markdown-continues';

const markdownSeamExtension = {
  name: 'markdownSeam',
  level: 'block',
  tokenizer(src) {
    // "<" and "!": the expression runs on a few characters, never on the rest of the text.
    if (src.charCodeAt(0) !== 60 || src.charCodeAt(1) !== 33) return undefined;
    const match = MARKDOWN_SEAM_RE.exec(src.slice(0, 40));
    if (!match) return undefined;
    return { type: 'markdownSeam', raw: match[0], joins: match[0].startsWith('<!--seam continued'), start: match[1] === undefined ? undefined : Number(match[1]) };
  },
  renderer(token) {
    return token.joins ? `<div class="${MARKDOWN_SEAM_CLASS}"></div>\n` : '';
  },
};

// A list that goes on past a seam counts on from the number the seam gives.
function continueMarkdownList(token, before) {
  if (token && token.ordered && before && before.type === 'markdownSeam' && before.start !== undefined) token.start = before.start;
}

// Text shown as written has a line above it saying why: the info string of its fence, or the reason
// on a token made here.
const MARKDOWN_AS_WRITTEN_INFO = 'text as-written';
const MARKDOWN_AS_WRITTEN_REASONS = {
  nesting: `nested more than ${MARKDOWN_NESTING_LIMIT} levels deep`,
  length: `a block past ${MARKDOWN_BLOCK_LIMIT_CHARS / 1024} KiB that cannot be drawn in parts`,
};

function renderAsWrittenCode(token) {
  const reason = token.asWritten || (token.lang === MARKDOWN_AS_WRITTEN_INFO ? 'length' : null);
  if (!reason) return false;
  const code = marked.Renderer.prototype.code.call(this, Object.assign({}, token, { lang: 'text' }));
  return `<p class="markdown-as-written">Shown as written: ${escapeHtml(MARKDOWN_AS_WRITTEN_REASONS[reason])}.</p>\n${code}`;
}

// Whether the line from `at` to `end` holds nothing but blanks.
function markdownLineBlank(source, at, end) {
  for (let i = at; i < end; i += 1) {
    const code = source.charCodeAt(i);
    if (code !== 32 && code !== 9) return false;
  }
  return true;
}

// Where the line's mark begins past up to three spaces (the line's end when it is blank there).
function markdownLineMark(source, at, end) {
  let i = at;
  while (i < end && i < at + 3 && source.charCodeAt(i) === 32) i += 1;
  return i;
}

// The columns the line is indented by, a tab to the next multiple of four.
function markdownLineIndent(source, at, end) {
  let column = 0;
  for (let i = at; i < end; i += 1) {
    const code = source.charCodeAt(i);
    if (code === 32) column += 1;
    else if (code === 9) column += 4 - (column % 4);
    else break;
  }
  return column;
}

// Whether a line starts a block of its own, one that no block before it goes on into: an
// unindented line after a blank line that is no list item (one list goes on past blank lines), or a
// heading or a fence.
function startsMarkdownBlock(source, at, end, afterBlank) {
  if (at >= end) return false;
  const first = source.charCodeAt(at);
  if (first === 32 || first === 9) return false;
  // "#", "`" and "~"
  if (first === 35 || first === 96 || first === 126) {
    if (HEADING_OR_FENCE_RE.test(source.slice(at, end))) return true;
  }
  if (!afterBlank) return false;
  // "*", "+", "-" and digits
  if (first === 42 || first === 43 || first === 45 || (first >= 48 && first <= 57)) return !LIST_MARKER_RE.test(source.slice(at, end));
  return true;
}

// The fence or raw HTML block the line opens: { ends(source, at, end), close, fence, opener }, or
// null. `close` is the text that ends it; a fence's closing line is no text of the block.
function markdownRawBlock(source, at, end) {
  const mark = source.charCodeAt(markdownLineMark(source, at, end));
  // "`", "~" and "<"
  if (mark !== 96 && mark !== 126 && mark !== 60) return null;
  const line = source.slice(at, end);
  const fence = FENCE_OPEN_RE.exec(line);
  if (fence) {
    const closing = new RegExp(`^ {0,3}${mark === 96 ? '`' : '~'}{${fence[1].length},}[ \\t]*$`);
    const ends = (text, from, to) => text.charCodeAt(markdownLineMark(text, from, to)) === mark && closing.test(text.slice(from, to));
    return { ends, close: fence[1], fence: true, opener: line };
  }
  for (const [open, endOf, closeOf] of RAW_BLOCK_ENDS) {
    const opened = open.exec(line);
    if (!opened) continue;
    const closing = endOf(opened[1]);
    if (closing.test(line.slice(opened[0].length))) return null;
    return { ends: (text, from, to) => closing.test(text.slice(from, to)), close: closeOf(opened[1]), fence: false };
  }
  return null;
}

// Whether the text from `from` to `to` begins no more than `most` lines; the number of lines begun
// when `most` is Infinity.
function markdownLinesWithin(source, from, to, most) {
  let lines = 1;
  for (let at = source.indexOf('\n', from); at >= 0 && at < to; at = source.indexOf('\n', at + 1)) {
    lines += 1;
    if (lines > most) return false;
  }
  return most === Infinity ? lines : true;
}

function markdownLineEnd(source, at) {
  const end = source.indexOf('\n', at);
  return end < 0 ? source.length : end;
}

// The text as fenced blocks of plain text of at most MARKDOWN_PLAIN_BLOCK_CHARS each, cut at line
// ends where there are any; each fence is longer than any run of backticks in its block. The first
// says why the text is shown as written.
function plainMarkdownBlocks(text) {
  const blocks = [];
  for (let at = 0; at < text.length;) {
    let end = Math.min(at + MARKDOWN_PLAIN_BLOCK_CHARS, text.length);
    if (end < text.length) {
      // The last line end in the block, looked for within it alone: a search of the whole text
      // back from there made one long line quadratic.
      let lineEnd = end - 1;
      while (lineEnd > at && text.charCodeAt(lineEnd) !== 10) lineEnd -= 1;
      if (lineEnd > at) end = lineEnd + 1;
      // Never between the halves of a surrogate pair.
      else if (text.charCodeAt(end - 1) >= 0xd800 && text.charCodeAt(end - 1) <= 0xdbff) end -= 1;
    }
    const block = withoutTrailingNewlines(text.slice(at, end));
    at = end;
    if (!block) continue;
    let longest = 2;
    for (let tick = block.indexOf('`'); tick >= 0; tick = block.indexOf('`', tick)) {
      let after = tick + 1;
      while (block.charCodeAt(after) === 96) after += 1;
      longest = Math.max(longest, after - tick);
      tick = after;
    }
    const fence = '`'.repeat(longest + 1);
    blocks.push(`${fence}${blocks.length ? 'text' : MARKDOWN_AS_WRITTEN_INFO}\n${block}\n${fence}\n\n`);
  }
  return blocks.join('');
}

// Whether a paragraph may begin with the character: none that could begin another block there
// (blanks, "#", ">", "-", "+", "*", "_", "=", "`", "~", "<", "|", "[", ":" and digits) nor the
// second half of a surrogate pair.
function markdownParagraphMayBeginWith(code) {
  if (Number.isNaN(code) || (code >= 48 && code <= 57) || (code >= 0xdc00 && code <= 0xdfff)) return false;
  switch (code) {
    case 9: case 10: case 32: case 35: case 42: case 43: case 45: case 58: case 60: case 61: case 62: case 91: case 95: case 96: case 124:
    case 126:
      return false;
    default:
      return true;
  }
}

// Whether the character is a letter or digit, for "_" within a word (which marks nothing).
const markdownWordCharacter = (code) => (code >= 48 && code <= 57) || (code >= 65 && code <= 90) || (code >= 97 && code <= 122) || code > 127;

// Whether a "<" followed by the character opens an HTML tag, comment or autolink: a letter, "/",
// "!" or "?".
const markdownTagMayBeginWith = (code) => (code >= 65 && code <= 90) || (code >= 97 && code <= 122) || code === 47 || code === 33 || code === 63;

// Reads a paragraph's text from `at` to `end` into `open`, the inline markup left open at `end`:
// { brackets, ticks, marks, destination, tag, quote, cut }, the "[" not yet closed, the backticks
// of an open code span, a bit for each of "*", "_" and "~" set while the runs of it that may mark
// emphasis are odd in number, the parentheses open in a link's destination after "](", an open
// HTML tag (2 for a comment) and the quote open within it. `cut` gets the last place after a blank
// where nothing is open and a paragraph may begin (markdownParagraphMayBeginWith). Rough, but
// never lenient where a link, code span, emphasis or tag goes on past a place: a stray mark keeps
// the rest of the paragraph from being cut. The text may be read in parts, each ending after a
// blank or at a line's end.
function readMarkdownInline(open, source, at, end) {
  for (let i = at; i < end; i += 1) {
    const code = source.charCodeAt(i);
    let run = i + 1;
    // "`", "*", "_" and "~" in runs
    if (code === 96 || code === 42 || code === 95 || code === 126) while (run < end && source.charCodeAt(run) === code) run += 1;
    if (open.ticks) {
      if (code === 96 && run - i === open.ticks) open.ticks = 0;
    } else if (open.tag) {
      // '"', "'" and ">", after "--" in a comment
      if (open.quote) {
        if (code === open.quote) open.quote = 0;
      } else if ((code === 34 || code === 39) && open.tag === 1) {
        open.quote = code;
      } else if (code === 62 && (open.tag === 1 || (source.charCodeAt(i - 1) === 45 && source.charCodeAt(i - 2) === 45))) {
        open.tag = 0;
      }
    } else if (code === 92) {
      run = i + 2;
    } else if (open.destination) {
      // "(" and ")"
      if (code === 40) open.destination += 1;
      else if (code === 41) open.destination -= 1;
    } else if (code === 96) {
      open.ticks = run - i;
    } else if (code === 60) {
      if (markdownTagMayBeginWith(source.charCodeAt(i + 1))) open.tag = source.startsWith('!--', i + 1) ? 2 : 1;
    } else if (code === 91) {
      open.brackets += 1;
    } else if (code === 93) {
      if (open.brackets) open.brackets -= 1;
      // "("
      if (source.charCodeAt(run) === 40) {
        open.destination = 1;
        run += 1;
      }
    } else if (code === 42 || code === 95 || code === 126) {
      const before = i > at ? source.charCodeAt(i - 1) : 32;
      const after = run < end ? source.charCodeAt(run) : 32;
      const blank = (c) => c === 32 || c === 9;
      const marks = !(blank(before) && blank(after)) && !(code === 95 && markdownWordCharacter(before) && markdownWordCharacter(after));
      if (marks) open.marks ^= code === 42 ? 1 : code === 95 ? 2 : 4;
    } else if ((code === 32 || code === 9) && markdownInlineClosed(open)) {
      // A letter first: most blanks are before one.
      const next = source.charCodeAt(run) | 32;
      if ((next >= 97 && next <= 122) || markdownParagraphMayBeginWith(source.charCodeAt(run))) open.cut = run;
    }
    i = run - 1;
  }
}

const markdownInline = () => ({ brackets: 0, ticks: 0, marks: 0, destination: 0, tag: 0, quote: 0, cut: -1 });
const markdownInlineClosed = (open) => !open.brackets && !open.ticks && !open.marks && !open.destination && !open.tag;

// Whether the paragraph whose line begins at `at` goes on to a heading's underline.
function markdownParagraphIsHeading(source, at) {
  for (let from = markdownLineEnd(source, at) + 1; from < source.length;) {
    const end = markdownLineEnd(source, from);
    if (markdownLineBlank(source, from, end) || markdownRawBlock(source, from, end)) return false;
    const kind = markdownLineKind(source, from, end, true, markdownLineIndent(source, from, end));
    if (kind === 'setext') return true;
    if (kind !== 'paragraph' || markdownTableHeader(source, from, end)) return false;
    from = end + 1;
  }
  return false;
}

// The number of cells of a table row: the pipes between them, leaving out escaped ones and those
// at its ends.
function markdownTableCells(line) {
  const row = line.trim();
  let cells = 1;
  for (let i = 0; i < row.length; i += 1) {
    if (row.charCodeAt(i) === 92) i += 1;
    else if (row.charCodeAt(i) === 124 && i > 0 && i < row.length - 1) cells += 1;
  }
  return cells;
}

// Whether the line ending at `end` is a table's header: the next line is a delimiter row with as
// many cells. A row of dashes alone underlines a heading.
function markdownTableHeader(source, at, end) {
  if (end >= source.length) return false;
  const nextEnd = markdownLineEnd(source, end + 1);
  const mark = source.charCodeAt(markdownLineMark(source, end + 1, nextEnd));
  // "|", ":" and "-"
  if (mark !== 124 && mark !== 58 && mark !== 45) return false;
  const delimiter = source.slice(end + 1, nextEnd);
  return !SETEXT_UNDERLINE_RE.test(delimiter.trimStart()) && TABLE_DELIMITER_RE.test(delimiter)
    && markdownTableCells(delimiter) === markdownTableCells(source.slice(at, end));
}

// A list item's line: { marker, start, content } with the bullet or an ordered list's delimiter,
// an ordered item's number, and the column its text begins at. A tab after the marker runs to the
// next multiple of four: "1.<tab>" puts the text at column 4, so a sub-item indented by one tab
// belongs to the item.
function markdownListItem(source, at, end, indent) {
  const mark = markdownLineMark(source, at, end);
  const ordered = ORDERED_MARKER_RE.exec(source.slice(mark, Math.min(end, mark + 12)));
  const width = ordered ? ordered[1].length + 1 : 1;
  const after = indent + width;
  let column = after;
  for (let i = mark + width; i < end && column - after <= 4; i += 1) {
    const code = source.charCodeAt(i);
    if (code === 32) column += 1;
    else if (code === 9) column += 4 - (column % 4);
    else break;
  }
  const spaces = column - after;
  const blank = markdownLineBlank(source, mark + width, end);
  return {
    marker: ordered ? ordered[2] : source[mark],
    start: ordered ? Number(ordered[1]) : undefined,
    content: after + (blank || spaces > 4 ? 1 : spaces),
  };
}

// The kind of block a line begins where no block before it goes on: 'heading', 'rule', 'setext'
// (a paragraph's underline), 'list', 'quote', 'html', 'indented' or 'paragraph' (a table is
// a paragraph's line followed by its delimiter row). Fences and raw HTML are found before.
function markdownLineKind(source, at, end, inParagraph, indent) {
  if (indent >= 4) return inParagraph ? 'paragraph' : 'indented';
  const mark = markdownLineMark(source, at, end);
  const code = source.charCodeAt(mark);
  const line = () => source.slice(mark, end);
  // "#", ">", "<", "=", "*", "+", "-", "_" and digits
  if (code === 35) return /^#{1,6}(?:[ \t]|$)/.test(line()) ? 'heading' : 'paragraph';
  if (code === 62) return 'quote';
  if (code === 60) return markdownLineEndsItem(line()) || (!inParagraph && HTML_TAG_LINE_RE.test(line())) ? 'html' : 'paragraph';
  if (code === 61) return inParagraph && SETEXT_UNDERLINE_RE.test(line()) ? 'setext' : 'paragraph';
  if (code === 42 || code === 43 || code === 45 || code === 95) {
    if (inParagraph && code === 45 && SETEXT_UNDERLINE_RE.test(line())) return 'setext';
    if (code !== 43 && BLOCK_RULE_BEGINNINGS.hr(line())) return 'rule';
    // An empty item breaks into no paragraph.
    if (code !== 95 && LIST_MARKER_RE.test(line()) && !(inParagraph && markdownLineBlank(source, mark + 1, end))) return 'list';
    return 'paragraph';
  }
  if (code >= 48 && code <= 57) {
    const ordered = ORDERED_MARKER_RE.exec(source.slice(mark, Math.min(end, mark + 12)));
    // Only a list from 1 with text breaks into a paragraph.
    if (ordered && (!inParagraph || (ordered[1] === '1' && !markdownLineBlank(source, mark + ordered[0].length, end)))) return 'list';
  }
  return 'paragraph';
}

// The line from `at` to `end` from the column `column` on, a tab running to the next multiple of four.
function markdownLineFrom(source, at, end, column) {
  let i = at;
  for (let col = 0; i < end && col < column; i += 1) col = source.charCodeAt(i) === 9 ? col + 4 - (col % 4) : col + 1;
  return source.slice(i, end);
}

// Whether the line begins raw HTML that breaks into a paragraph and ends a list item in place of
// its lazy line.
const markdownLineEndsItem = (line) => {
  const mark = line.slice(markdownLineMark(line, 0, line.length));
  return HTML_BLOCK_TAG_RE.test(mark) || ITEM_ENDING_HTML_RE.test(mark);
};

// Whether a list item's lazy line (less indented than the item's text, not after a blank line, no
// block of its own) goes on in the item, as the lexer reads lists: not after a line (`previous`,
// from the item's text's column on) that is indented as code or begins a fence, heading, HTML
// block or rule, nor, unless that line was lazy itself, one that does so past nested items' marks;
// nor after an item's first line (`first`) that holds nothing but marks.
function markdownLazyLineGoesOn(previous, previousLazy, first) {
  // Most lines of text begin with a letter: no mark, no block, no code.
  const lead = previous.charCodeAt(0) | 32;
  if (lead >= 97 && lead <= 122) return true;
  let rest = previous;
  if (first && !previous.includes('\t')) {
    for (let mark = NESTED_BLOCK_MARK_RE.exec(rest); mark && !BLOCK_RULE_BEGINNINGS.hr(rest); mark = NESTED_BLOCK_MARK_RE.exec(rest)) {
      rest = rest.slice(mark[0].length);
    }
    if (!rest.trim()) return false;
  }
  const starts = (line) => FENCE_OR_HEADING_RE.test(line) || BLOCK_RULE_BEGINNINGS.hr(line);
  if (rest.replace(/\t/g, '    ').search(/[^ ]/) >= 4 || starts(rest) || markdownLineEndsItem(rest)) return false;
  return previousLazy || !starts(previous.replace(NESTED_CONTAINER_MARKS_RE, ''));
}

// The text with each stretch longer than MARKDOWN_BLOCK_LIMIT_CHARS cut by seams, so that each
// part is a piece of its own: between two blocks, or within a block itself past the limit, in parts
// of MARKDOWN_PART_CHARS or MARKDOWN_PART_LINES, where the rest is drawn as going on: a list before
// one of its items (an ordered one counting on), a paragraph before a line or after a blank within
// one where no inline markup is open (never one that underlines a heading), a table before a row
// (with its header again), code before a line or within one. Where there is no such place, the
// rest of the block is shown as written: a raw HTML block is ended where it is cut, and what followed in it is plain text;
// any other block's rest is plain text up to the next block. The text itself where no stretch is
// that long.
// A stretch runs from a line where a block of its own begins (startsMarkdownBlock), so it may be
// taken for longer than it is, never for shorter. One pass over the lines; a stretch that passes
// the limit is read a second time, block by block, and a block found past the limit a third time
// from its start, for the places it may be cut.
// `verbatim`, when given, gets [at, from, length] for each stretch of the result that is the
// source's own text, in order: `length` characters at `at` in the result are those at `from`.
function limitMarkdownSource(source, verbatim) {
  const same = () => {
    if (verbatim) verbatim.push([0, 0, source.length]);
    return source;
  };
  if (source.length <= MARKDOWN_BLOCK_LIMIT_CHARS) return same();
  const parts = [];
  let length = 0;
  // Puts text in the result: the source's own from `from`, else made here.
  const put = (text, from) => {
    if (verbatim && from !== undefined && text.length) verbatim.push([length, from, text.length]);
    parts.push(text);
    length += text.length;
  };
  let copied = 0;
  let stretch = 0;
  // Lines begun in the stretch, the one being read among them.
  let lines = 0;
  let afterBlank = true;
  let raw = null;
  // Whether the stretch is read block by block: its kind and where it began; a list's { marker,
  // start, content, items }; a table's { header, rows }.
  let fine = false;
  let kind = null;
  let blockAt = 0;
  let list = null;
  let table = null;
  // The block found past the limit, and the one of them cut into parts (not a heading's text); a
  // long paragraph's inline markup open (readMarkdownInline).
  let pastAt = -1;
  let longAt = -1;
  let inline = null;
  // The last place the stretch may be cut: where, whether the block goes on past it, the number an
  // ordered list goes on from, and the text before and after the seam.
  let cutAt = -1;
  let cutJoins = false;
  let cutNumber;
  let cutBefore = '\n';
  let cutAfter = '';
  // Within a block only where it is cut into parts.
  const mayCut = (at, joins, number, before = '\n', after = '') => {
    if (joins && longAt !== blockAt) return;
    cutAt = at;
    cutJoins = joins;
    cutNumber = number;
    cutBefore = before;
    cutAfter = after;
  };
  const cutStretch = (at, joins, number, before, after) => {
    put(source.slice(copied, at), copied);
    put(`${before}${markdownSeamLine(joins, number)}\n${after}`);
    // Within the line being read, it alone: a long line is not searched again for its end.
    lines = at > lineAt ? 1 : markdownLinesWithin(source, at, lineAt, Infinity);
    copied = at;
    stretch = at;
    cutAt = -1;
  };
  const startStretch = (at) => {
    stretch = at;
    lines = 0;
    cutAt = -1;
    fine = false;
  };
  const pastPart = (lineEnd) => lineEnd - stretch > MARKDOWN_PART_CHARS || lines > MARKDOWN_PART_LINES;
  // Whether the block being read may be cut into parts: a list, a table, code in a fence or
  // indented, a paragraph that is no heading's text.
  const cutsIntoParts = () => (raw ? raw.fence : kind === 'list' || kind === 'table' || kind === 'indented'
    || (kind === 'paragraph' && !markdownParagraphIsHeading(source, lineAt)));
  const begin = (newKind, at) => {
    kind = newKind;
    blockAt = at;
    if (at > stretch) mayCut(at, false);
  };
  // Where the line stands in its block, and whether the stretch may be cut before it.
  const readLine = (at, lineEnd, next) => {
    const indent = markdownLineIndent(source, at, lineEnd);
    // An item's own blocks are read with it.
    if (kind === 'list' && indent >= list.content) return;
    const opens = markdownRawBlock(source, at, lineEnd);
    if (opens) {
      begin(null, at);
      raw = Object.assign(opens, { text: opens.fence ? next : at });
      return;
    }
    const inParagraph = (kind === 'paragraph' || kind === 'table') && !afterBlank;
    const lineKind = markdownLineKind(source, at, lineEnd, inParagraph, indent);
    if (kind === 'list' && lineKind === 'list') {
      const item = markdownListItem(source, at, lineEnd, indent);
      if (item.marker === list.marker) {
        mayCut(at, true, list.start === undefined ? undefined : list.start + list.items);
        list.items += 1;
        list.content = item.content;
        list.itemAt = at;
        return;
      }
    }
    if ((kind === 'quote' || kind === 'html') && !afterBlank) return;
    // A lazy line, also one that begins with an inline tag or is indented less than the item's text
    // but as code, goes on in the item where the lexer reads it so.
    const lazy = lineKind === 'paragraph' || lineKind === 'indented' || (lineKind === 'html' && !markdownLineEndsItem(source.slice(at, lineEnd)));
    if (kind === 'list' && !afterBlank && lazy) {
      const previous = markdownLineFrom(source, list.previousAt, list.previousEnd, list.content);
      if (markdownLazyLineGoesOn(previous, list.lazy, list.previousAt === list.itemAt)) {
        list.lazyAt = at;
        return;
      }
    }
    if (kind === 'indented' && lineKind === 'indented') {
      mayCut(at, true);
      return;
    }
    if (kind === 'table' && !afterBlank && lineKind === 'paragraph') {
      if (at >= table.rows) mayCut(at, true, undefined, '\n', table.header);
      return;
    }
    if (lineKind === 'setext') {
      // The paragraph was a heading's text, never cut into parts (cutsIntoParts).
      kind = null;
      return;
    }
    if (lineKind === 'paragraph' && markdownTableHeader(source, at, lineEnd)) {
      begin('table', at);
      const rows = Math.min(markdownLineEnd(source, next) + 1, source.length);
      table = { header: source.slice(at, rows).replace(/\n?$/, '\n'), rows };
      return;
    }
    if (kind === 'paragraph' && inParagraph && lineKind === 'paragraph') {
      if (longAt !== blockAt) return;
      if (markdownInlineClosed(inline) && markdownParagraphMayBeginWith(source.charCodeAt(at))) mayCut(at, true);
      return;
    }
    begin(lineKind === 'heading' || lineKind === 'rule' ? null : lineKind, at);
    if (lineKind === 'list') list = Object.assign(markdownListItem(source, at, lineEnd, indent), { items: 1, itemAt: at, previousAt: at, previousEnd: lineEnd, lazy: false, lazyAt: -1 });
    if (lineKind === 'paragraph' && longAt === at) inline = markdownInline();
  };
  // Reads the line of a paragraph being cut into parts for its inline markup, and where it is too
  // long for the part it is in, cuts it within, after a blank where no markup is open: in parts of
  // about MARKDOWN_PART_CHARS, or up to the block limit while markup runs on.
  const cutParagraphLine = (at, lineEnd) => {
    inline.cut = -1;
    for (let from = at; from < lineEnd;) {
      // Up to the first blank past a part's size, then a word at a time while markup is open.
      let to = lineEnd;
      if (lineEnd - stretch > MARKDOWN_PART_CHARS && from - stretch <= MARKDOWN_BLOCK_LIMIT_CHARS) {
        const blank = source.indexOf(' ', Math.max(from, stretch + MARKDOWN_PART_CHARS));
        if (blank >= 0 && blank < lineEnd) to = blank + 1;
      }
      readMarkdownInline(inline, source, from, to);
      from = to;
      if (lineEnd - stretch > MARKDOWN_PART_CHARS && inline.cut > stretch && inline.cut - stretch <= MARKDOWN_BLOCK_LIMIT_CHARS) {
        cutStretch(inline.cut, true, undefined, '\n\n', '');
        inline.cut = -1;
      }
    }
  };
  // Cuts a line of code too long for the stretch within, at the limit, never between the halves of
  // a character; false where it may not.
  const cutCodeLine = (at, lineEnd) => {
    let place = stretch + MARKDOWN_BLOCK_LIMIT_CHARS;
    if (source.charCodeAt(place - 1) >= 0xd800 && source.charCodeAt(place - 1) <= 0xdbff) place -= 1;
    if (!raw || !raw.fence || place <= at || place <= raw.text || place >= lineEnd) return false;
    cutStretch(place, true, undefined, `\n${raw.close}\n\n`, `${raw.opener}\n`);
    return true;
  };
  // The start of the line being read.
  let lineAt = 0;
  for (let at = 0; at < source.length;) {
    const lineEnd = markdownLineEnd(source, at);
    const next = Math.min(lineEnd + 1, source.length);
    lineAt = at;
    lines += 1;
    if (raw) {
      if (raw.ends(source, at, lineEnd)) {
        raw = null;
        kind = null;
        afterBlank = false;
        startStretch(next);
        at = next;
        continue;
      }
      // Code goes on in a fence of its own.
      if (fine && raw.fence && at > raw.text) mayCut(at, true, undefined, `${raw.close}\n\n`, `${raw.opener}\n`);
    } else {
      if (at > stretch && startsMarkdownBlock(source, at, lineEnd, afterBlank)) {
        startStretch(at);
        lines = 1;
      }
      if (markdownLineBlank(source, at, lineEnd)) {
        if (kind !== 'list' && kind !== 'indented') kind = null;
        afterBlank = true;
        at = next;
        continue;
      }
      if (fine) {
        readLine(at, lineEnd, next);
        // The line before the next, for a lazy line after it.
        if (kind === 'list') {
          list.previousAt = at;
          list.previousEnd = lineEnd;
          list.lazy = list.lazyAt === at;
        }
      } else {
        raw = markdownRawBlock(source, at, lineEnd);
        if (raw) raw.text = raw.fence ? next : at;
      }
      afterBlank = false;
    }
    if (!fine && lineEnd - stretch <= MARKDOWN_BLOCK_LIMIT_CHARS) {
      at = next;
      continue;
    }
    if (!fine || (lineEnd - blockAt > MARKDOWN_BLOCK_LIMIT_CHARS && pastAt !== blockAt && cutsIntoParts())) {
      // Read the stretch again, block by block; or the block past the limit, from its start, in
      // parts, after a cut before it.
      if (fine) {
        pastAt = blockAt;
        longAt = blockAt;
        if (blockAt > stretch) cutStretch(blockAt, false, undefined, '\n', '');
      }
      fine = true;
      kind = null;
      cutAt = -1;
      raw = null;
      afterBlank = true;
      lines = 0;
      at = stretch;
      continue;
    }
    if (lineEnd - blockAt > MARKDOWN_BLOCK_LIMIT_CHARS) pastAt = blockAt;
    if (cutAt > stretch && (raw || kind === 'indented' ? lineEnd - stretch > MARKDOWN_BLOCK_LIMIT_CHARS : pastPart(lineEnd))) {
      cutStretch(cutAt, cutJoins, cutNumber, cutBefore, cutAfter);
    }
    if (kind === 'paragraph' && longAt === blockAt) cutParagraphLine(at, lineEnd);
    while (lineEnd - stretch > MARKDOWN_BLOCK_LIMIT_CHARS && cutCodeLine(at, lineEnd));
    if (lineEnd - stretch <= MARKDOWN_BLOCK_LIMIT_CHARS) {
      at = next;
      continue;
    }
    // The stretch passes the limit in this line with no place to cut it: cut at this line's start,
    // or within it when it is the stretch's first, and show the rest of the block as written.
    let plainAt = at > stretch ? at : stretch + MARKDOWN_BLOCK_LIMIT_CHARS;
    if (plainAt > at && source.charCodeAt(plainAt - 1) >= 0xd800 && source.charCodeAt(plainAt - 1) <= 0xdbff) plainAt -= 1;
    let end = next;
    let resume = next;
    if (raw) {
      // To the line that ends the block; a fence's closing line goes.
      while (end < source.length && !raw.ends(source, end, markdownLineEnd(source, end))) end = Math.min(markdownLineEnd(source, end) + 1, source.length);
      resume = end < source.length ? Math.min(markdownLineEnd(source, end) + 1, source.length) : end;
      if (!raw.fence) end = resume;
    } else {
      // To the next block's start.
      let blank = markdownLineBlank(source, at, lineEnd);
      while (end < source.length) {
        const followingEnd = markdownLineEnd(source, end);
        if (startsMarkdownBlock(source, end, followingEnd, blank)) break;
        blank = markdownLineBlank(source, end, followingEnd);
        end = Math.min(followingEnd + 1, source.length);
      }
      resume = end;
    }
    const before = source.slice(copied, plainAt);
    put(before, copied);
    put(raw ? `${before.endsWith('\n') ? '' : '\n'}${raw.close}\n\n` : '\n\n');
    put(plainMarkdownBlocks(source.slice(plainAt, end)));
    copied = resume;
    startStretch(resume);
    kind = null;
    afterBlank = true;
    raw = null;
    at = resume;
  }
  if (!parts.length) return same();
  put(source.slice(copied), copied);
  return parts.join('');
}

// Spaces at the start of a block, up to the three a block may be indented by.
function blockIndent(src, at) {
  let i = at;
  while (i < at + 3 && src.charCodeAt(i) === 32) i += 1;
  return i;
}

// In WebKit, marked's expressions for these blocks (they hold repeated groups) take time in the
// length of the rest of the text even where it cannot begin such a block, so each block the lexer
// read cost the length of the rest: 1.8 s for a 1 MB note, against 0.1 s in Chromium. Each block
// begins in a certain way; where the text does not, the expression is not run. A table needs a
// delimiter row as its second line.
const BLOCK_RULE_BEGINNINGS = {
  // A rule's line holds three or more of one of its marks and nothing else but blanks.
  hr: (src) => {
    let at = blockIndent(src, 0);
    const mark = src.charCodeAt(at);
    if (mark !== 45 && mark !== 95 && mark !== 42) return false;
    let marks = 0;
    for (; at < src.length && src.charCodeAt(at) !== 10; at += 1) {
      const code = src.charCodeAt(at);
      if (code === mark) marks += 1;
      else if (code !== 32 && code !== 9) return false;
    }
    return marks >= 3;
  },
  blockquote: (src) => src.charCodeAt(blockIndent(src, 0)) === 62,
  html: (src) => src.charCodeAt(blockIndent(src, 0)) === 60,
  table: (src) => {
    const lineEnd = src.indexOf('\n');
    if (lineEnd < 0) return false;
    let at = blockIndent(src, lineEnd + 1);
    if (src.charCodeAt(at) === 124) {
      at += 1;
      while (src.charCodeAt(at) === 32) at += 1;
    }
    if (src.charCodeAt(at) === 58) at += 1;
    return src.charCodeAt(at) === 45;
  },
};

// A rule that answers no match without running where its block cannot begin; the same otherwise.
class GuardedBlockRule extends RegExp {
  constructor(rule, mayBegin) {
    super(rule.source, rule.flags);
    this.mayBegin = mayBegin;
  }

  static get [Symbol.species]() {
    return RegExp;
  }

  exec(src) {
    return this.mayBegin(String(src)) ? super.exec(src) : null;
  }
}

// marked's block rules are shared by all its lexers.
function guardBlockRules() {
  const rules = marked.Lexer.rules.block;
  for (const set of [rules.normal, rules.gfm]) {
    for (const [name, mayBegin] of Object.entries(BLOCK_RULE_BEGINNINGS)) {
      const rule = set[name];
      if (rule instanceof RegExp && !(rule instanceof GuardedBlockRule)) set[name] = new GuardedBlockRule(rule, mayBegin);
    }
  }
}

function setUpMarkdownRenderer() {
  if (!window.marked || !window.DOMPurify) {
    console.error('Markdown renderer or sanitiser missing');
    return;
  }
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (!node.hasAttribute || !node.hasAttribute('href')) return;
    const links = window.HalvoExternalLinks;
    if (!links) return;
    const classification = links.classifyLinkTarget(node.getAttribute('href'), { baseUrl: window.location.href, element: node });
    if (classification.kind === 'unsafe') node.removeAttribute('href');
  });
  guardBlockRules();
  marked.setOptions({ gfm: true, breaks: false });
  marked.use({ extensions: [markdownSeamExtension, wikiLinkExtension, youtubeExtension], renderer: { code: renderAsWrittenCode }, tokenizer: {
    lheading: skipImpossibleUnderlinedHeading,
    url: skipImpossibleBareAddress,
    emStrong: limitEmphasis,
    list: limitNesting('list'),
    blockquote: limitNesting('blockquote'),
  } });
}

// A reply could carry note text out in an image address that loads unasked: in conversation
// bubbles remote images become plain links the user can choose to follow.
// Run on the sanitiser's own nodes, before any copy in the page's document could start a fetch.
function linkRemoteImages(root) {
  const owner = root.ownerDocument || document;
  for (const image of Array.from(root.querySelectorAll('img'))) {
    const source = image.getAttribute('src') || '';
    if (!REMOTE_SOURCE_RE.test(source)) continue;
    const label = image.getAttribute('alt') || source;
    if (image.closest('a')) {
      image.replaceWith(owner.createTextNode(label));
      continue;
    }
    const link = owner.createElement('a');
    link.setAttribute('href', source);
    link.className = 'remote-image-link';
    link.textContent = label;
    image.replaceWith(link);
  }
}

// The sanitised nodes, still in the sanitiser's own document, where nothing loads.
function sanitizedMarkdownFragment(text, options) {
  const source = limitMarkdownSource(typeof text === 'string' ? text : text == null ? '' : String(text));
  const opts = options || {};
  const html = marked.parse(source, { gfm: true, breaks: opts.breaks === true });
  const fragment = DOMPurify.sanitize(html, Object.assign({}, SANITIZE_CONFIG, { RETURN_DOM_FRAGMENT: true }));
  if (opts.remoteImages === 'link') linkRemoteImages(fragment);
  return fragment;
}

// A copy of the sanitised nodes in the page's document: copying skips writing the HTML out and
// parsing it again. The sanitiser's own nodes each carry the script object its walk gave them,
// which the page keeps alive while they are in it and WebKit's every collection visits: a long
// note's view made each collection two to three times as long. A copy has none until script
// touches it.
function renderMarkdownFragment(text, options) {
  return document.importNode(sanitizedMarkdownFragment(text, options), true);
}

function renderMarkdown(text, options) {
  const opts = options || {};
  if (opts.remoteImages !== 'link') {
    const source = limitMarkdownSource(typeof text === 'string' ? text : text == null ? '' : String(text));
    return DOMPurify.sanitize(marked.parse(source, { gfm: true, breaks: opts.breaks === true }), SANITIZE_CONFIG);
  }
  const fragment = sanitizedMarkdownFragment(text, opts);
  const holder = fragment.ownerDocument.createElement('div');
  holder.appendChild(fragment);
  return holder.innerHTML;
}

function setMarkdownContent(element, text, options) {
  if (!element) return;
  // A rendering in pieces still going on in the element stops here.
  forgetMarkdownPieces(element);
  element.classList.remove('is-streaming');
  element.setAttribute('data-markdown', text == null ? '' : String(text));
  const inBubble = typeof element.closest === 'function' && Boolean(element.closest('.bubble'));
  const opts = Object.assign({}, options || {}, inBubble ? { remoteImages: 'link' } : {});
  element.replaceChildren(renderMarkdownFragment(text, opts));
  enhanceRenderedMarkdown(element).catch((error) => console.warn('markdown enhancement failed:', error));
}

function setStreamingTextContent(element, text) {
  if (!element) return;
  element.classList.add('is-streaming');
  element.textContent = text == null ? '' : String(text);
}

// A bundle's fetch can fail on a busy machine (a read that timed out) and work a moment later.
// Three tries, the second half a second after the first and the third a second after that: a
// transient failure passes, and a page whose bundle is truly missing gives up within two seconds
// (the note editor's plain text area waits that long).
const RUNTIME_SCRIPT_ATTEMPTS = 3;
const RUNTIME_SCRIPT_RETRY_MS = 500;

// Loads a bundle, trying again after a failed fetch; answers whether `isReady` holds once it ran.
function loadRuntimeScript(src, isReady) {
  return new Promise((resolve) => {
    let attempt = 0;
    const tryLoad = () => {
      attempt += 1;
      const script = document.createElement('script');
      script.src = src;
      script.async = true;
      script.addEventListener('load', () => resolve(isReady()));
      script.addEventListener('error', () => {
        script.remove();
        if (attempt < RUNTIME_SCRIPT_ATTEMPTS) {
          setTimeout(tryLoad, RUNTIME_SCRIPT_RETRY_MS * attempt);
          return;
        }
        console.warn(`${src} failed to load in ${RUNTIME_SCRIPT_ATTEMPTS} tries (RUNTIME_SCRIPT_ATTEMPTS)`);
        resolve(false);
      });
      document.head.appendChild(script);
    };
    tryLoad();
  });
}

// Loads a library built as module chunks (see scripts/module-chunks.mjs) once per page, one chunk per
// task; a failed load is not retried.
function loadRuntimeModules(folder, isReady) {
  return import(`./${folder}/load.js`)
    .then((loader) => loader.loadEntry())
    .then(() => isReady(), (error) => {
      console.warn(`${folder} failed to load:`, error);
      return false;
    });
}

const mermaidReady = () => Boolean(window.HalvoMermaid && typeof window.HalvoMermaid.renderInto === 'function');
const highlightReady = () =>
  Boolean(window.HalvoSyntaxHighlight && typeof window.HalvoSyntaxHighlight.highlightInto === 'function');

// The highlighter's script registers its grammars in the tasks after it ran: loaded once its
// `ready` settles. Answers whether it is ready. A load that failed every try is forgotten, so the
// next rendering with code tries again rather than leaving all later code plain.
function loadHighlightRuntime() {
  if (!highlightRuntimePromise) {
    const request = loadRuntimeScript('highlight.bundle.js', () => Promise.resolve(window.HalvoSyntaxHighlight && window.HalvoSyntaxHighlight.ready)
      .then(highlightReady, () => false));
    highlightRuntimePromise = request;
    request.then((ready) => {
      if (!ready && highlightRuntimePromise === request) highlightRuntimePromise = null;
    });
  }
  return highlightRuntimePromise;
}

async function renderMermaidContent(element) {
  if (!element || !element.querySelector(MERMAID_SELECTORS)) return;
  if (!mermaidReady()) {
    if (!mermaidRuntimePromise) mermaidRuntimePromise = loadRuntimeModules('mermaid-modules', mermaidReady);
    if (!(await mermaidRuntimePromise)) return;
  }
  try {
    await window.HalvoMermaid.renderInto(element);
  } catch (error) {
    console.warn('mermaid render failed:', error);
  }
}

// `options.nodes`: only the code under these nodes of the element.
async function renderCodeHighlights(element, options) {
  const opts = options || {};
  const root = opts.nodes ? opts.nodes.filter((node) => node.nodeType === Node.ELEMENT_NODE) : element;
  const holdsCode = (node) => Boolean(node) && (node.matches('pre') ? Boolean(node.querySelector('code')) : Boolean(node.querySelector('pre code')));
  if (!(Array.isArray(root) ? root.some(holdsCode) : root && root.querySelector('pre code'))) return;
  if (!highlightReady() && !(await loadHighlightRuntime())) return;
  try {
    window.HalvoSyntaxHighlight.highlightInto(root, { lazy: Boolean(opts.lazy) });
  } catch (error) {
    console.warn('code highlight failed:', error);
  }
}

// `lazyHighlight`: code blocks are coloured only as they scroll near; `nodes`: only code under these
// nodes is new; `diagrams: false` skips the look for diagram blocks (a text that names none holds
// none).
async function enhanceRenderedMarkdown(element, options) {
  const opts = options || {};
  if (opts.diagrams !== false) await renderMermaidContent(element);
  await renderCodeHighlights(element, { lazy: Boolean(opts.lazyHighlight), nodes: opts.nodes });
}

setUpMarkdownRenderer();
