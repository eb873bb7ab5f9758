// Long notes in pieces. The text is cut where Markdown lexing can start afresh, so a long note is
// drawn a piece at a time (the first at once, the rest between frames) and a changed text renders
// again only the pieces that changed. Each piece gives exactly the HTML the whole text gives for
// that stretch. Reference definitions apply to the whole text: every piece is lexed against all of
// them, and a change to one renders again the pieces that looked its label up. Where a piece cannot
// be known to end (raw HTML other than whole comments can leave an element or the lexer's raw-text
// state open), the rest of the text is one piece.

const MARKDOWN_PIECE_CHARS = 16384;
// A long note's view holds each piece's blocks in one element of this class. As children of the view
// itself, thousands of blocks were laid out again on any change to one of them (tens of
// milliseconds in both engines); a holder per piece limits that to the changed piece.
const MARKDOWN_PIECE_CLASS = 'markdown-piece';
// Script time per slice of a rendering that goes on between frames.
const MARKDOWN_SLICE_MS = 10;
const MARKDOWN_VOID_ELEMENTS = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr']);
// Elements whose content the HTML parser reads as text up to their end tag.
const MARKDOWN_RAW_TEXT_ELEMENTS = new Set(['iframe', 'noembed', 'noframes', 'noscript', 'plaintext', 'script', 'style', 'textarea', 'title', 'xmp']);

function markdownLexOptions(breaks) {
  // marked's own defaults carry the extensions; parse() merges them the same way.
  return Object.assign({}, marked.defaults, { gfm: true, breaks: breaks === true });
}

function normalizeMarkdownLineEnds(text) {
  const source = text == null ? '' : String(text);
  // A search for the character is far quicker than a replace over a long text that has none.
  return source.includes('\r') ? source.replace(/\r\n|\r/g, '\n') : source;
}

// The text as the pieces are cut from it: line ends as "\n", and what passes the block limit made
// plain text (limitMarkdownSource, which gives `verbatim` its stretches of the text's own).
const normalizeMarkdownSource = (text, verbatim) => limitMarkdownSource(normalizeMarkdownLineEnds(text), verbatim);

// Where `at` in a text cut by limitMarkdownSource stands in the `total` characters it was cut from,
// by the cut text's `verbatim` stretches: in one, the same character; in text made by the cutting,
// the start of what it stands for, or its end when `end`.
function uncutMarkdownOffset(verbatim, at, end, total) {
  let low = 0;
  let high = verbatim.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (verbatim[middle][0] <= at) low = middle + 1;
    else high = middle;
  }
  if (low === 0) return end && verbatim.length ? verbatim[0][1] : 0;
  const [start, from, length] = verbatim[low - 1];
  if (at <= start + length) return from + at - start;
  if (!end) return from + length;
  return low < verbatim.length ? verbatim[low][1] : total;
}

// A reference definition needs "]:": a text without one has none to look for.
const markdownMayDefine = (source) => source.includes(']:');

// The block tokens of a stretch; their inline text waits in the lexer's queue.
function lexMarkdownBlocks(text, lexOptions) {
  const lexer = new marked.Lexer(lexOptions);
  lexer.blockTokens(text, lexer.tokens);
  return lexer;
}

// Whether `test` holds for one of the tokens or the tokens under them, met in the order
// marked.walkTokens meets them; the walk stops at the first. marked's own walk gathers the
// callback's answers into new arrays at every token: for a long note, more garbage than any other
// step of the lexing.
function someMarkdownToken(tokens, test) {
  const extensions = marked.defaults.extensions;
  const childTokens = extensions && extensions.childTokens;
  const walk = (list) => {
    for (let i = 0; i < list.length; i += 1) {
      const token = list[i];
      if (test(token)) return true;
      if (token.type === 'table') {
        for (const cell of token.header) if (walk(cell.tokens)) return true;
        for (const row of token.rows) for (const cell of row) if (walk(cell.tokens)) return true;
      } else if (token.type === 'list') {
        if (walk(token.items)) return true;
      } else if (childTokens && childTokens[token.type]) {
        for (const name of childTokens[token.type]) if (walk(token[name].flat(Infinity))) return true;
      } else if (token.tokens && walk(token.tokens)) {
        return true;
      }
    }
    return false;
  };
  return walk(tokens);
}

// The definitions the tokens make, in order: [label, target]. The lexer leaves out of its tokens a
// definition that only continues a paragraph, as it leaves it out of its links.
function markdownDefinitions(tokens) {
  const found = [];
  someMarkdownToken(tokens, (token) => {
    if (token.type === 'def') found.push([token.tag, { href: token.href, title: token.title }]);
    return false;
  });
  return found;
}

// The links of a whole text from its pieces, lists of them in text order: the first definition of a
// label counts, as in the lexer.
function markdownLinksOf(pieceLists) {
  const links = Object.create(null);
  for (const pieces of pieceLists) {
    for (const piece of pieces) {
      for (const [label, target] of piece.defs) if (!(label in links)) links[label] = target;
    }
  }
  return links;
}

// The labels whose definitions differ between two sets of links.
function changedMarkdownLabels(before, after) {
  const changed = new Set();
  const differ = (a, b) => !a || !b || a.href !== b.href || a.title !== b.title;
  for (const label of Object.keys(before)) if (differ(before[label], after[label])) changed.add(label);
  for (const label of Object.keys(after)) if (differ(before[label], after[label])) changed.add(label);
  return changed;
}

// Lexes the inline text of a lexer's blocks against the whole text's links, as the lexer does once
// all blocks are read; `uses` gets every label looked up, defined or not.
function lexMarkdownInline(lexer, links, uses) {
  const note = (key) => {
    if (typeof key === 'string') uses.add(key);
  };
  lexer.tokens.links = new Proxy(links, {
    get(target, key) {
      note(key);
      return target[key];
    },
    has(target, key) {
      note(key);
      return key in target;
    },
    getOwnPropertyDescriptor(target, key) {
      note(key);
      return Reflect.getOwnPropertyDescriptor(target, key);
    },
  });
  for (const next of lexer.inlineQueue) {
    lexer.state.inRawBlock = false;
    lexer.inlineTokens(next.src, next.tokens);
  }
  lexer.inlineQueue = [];
}

// Whether raw HTML closes every element it opens, in order, and opens no raw text element nor a
// comment, declaration or tag it does not end. One pass: a tag is read to its ">" once.
function markdownHtmlBalanced(html) {
  const open = [];
  for (let at = html.indexOf('<'); at >= 0; at = html.indexOf('<', at)) {
    if (html.startsWith('<!--', at)) {
      const end = html.indexOf('-->', at + 4);
      if (end < 0) return false;
      at = end + 3;
      continue;
    }
    const closing = html.charCodeAt(at + 1) === 47;
    let end = at + (closing ? 2 : 1);
    const nameStart = end;
    while (end < html.length && /[A-Za-z0-9-]/.test(html[end])) end += 1;
    if (end === nameStart || !/[A-Za-z]/.test(html[nameStart])) {
      // "<" before anything but a name is text; "<!" and "<?" are declarations.
      if (html[nameStart] === '!' || html[nameStart] === '?') return false;
      at += 1;
      continue;
    }
    const name = html.slice(nameStart, end).toLowerCase();
    // To the tag's ">", past quoted values.
    let quote = 0;
    for (; end < html.length; end += 1) {
      const code = html.charCodeAt(end);
      if (quote) {
        if (code === quote) quote = 0;
      } else if (code === 34 || code === 39) {
        quote = code;
      } else if (code === 62) {
        break;
      }
    }
    if (end >= html.length || MARKDOWN_RAW_TEXT_ELEMENTS.has(name)) return false;
    if (closing) {
      if (open.pop() !== name) return false;
    } else if (!MARKDOWN_VOID_ELEMENTS.has(name)) {
      // "<div/>" opens a div.
      open.push(name);
    }
    at = end + 1;
  }
  return open.length === 0;
}

// True when nothing in the tokens can reach past them: the raw HTML of each top-level block closes
// all it opens. Any raw HTML made the rest of the text one piece, so that a 64 MiB note with one
// "<br>" was read in one task.
function markdownTokensClosed(tokens) {
  return tokens.every((token) => {
    const html = [];
    someMarkdownToken([token], (found) => {
      if (found.type === 'html') html.push(found.raw);
      return false;
    });
    return !html.length || markdownHtmlBalanced(html.join('\n'));
  });
}

// Whether lexing may start afresh after the token: it ends at a line end and never reaches into the
// next block. A list, an indented code block or an HTML block can go on after a blank line, and
// the blank line after a block closes it. A seam begins a block that nothing before it reaches.
function markdownRestartsAfter(token, previous, next) {
  if (next && next.type === 'markdownSeam') return true;
  if (token.type === 'heading' || token.type === 'hr') return token.raw.endsWith('\n');
  if (token.type !== 'space' || !previous) return false;
  if (previous.type === 'list' || previous.type === 'html' || previous.type === 'def') return false;
  return !(previous.type === 'code' && previous.codeBlockStyle === 'indented');
}

// The number of leading tokens to keep and where they end: the first restart point `stopAt`
// accepts, else the last one. A restart point needs two whole tokens after it in the lexed stretch,
// so nothing after the stretch could have changed how the kept tokens were read.
function markdownRestartPoint(tokens, source, from, stopAt) {
  let offset = from;
  let found = null;
  for (let i = 0; i + 2 < tokens.length; i += 1) {
    const raw = tokens[i].raw;
    // Positions come from the tokens' own text; where that is not the source, stop looking.
    if (!source.startsWith(raw, offset)) break;
    offset += raw.length;
    if (!markdownRestartsAfter(tokens[i], tokens[i - 1], tokens[i + 1])) continue;
    found = { count: i + 1, to: offset };
    if (stopAt && stopAt(offset)) return Object.assign(found, { stopped: true });
  }
  return found;
}

// The rest of `source` from `from` as one piece, its blocks lexed.
function restOfMarkdown(source, from, lexOptions) {
  const lexer = lexMarkdownBlocks(source.slice(from), lexOptions);
  return { from, to: source.length, tokens: lexer.tokens, lexer, stopped: false, defs: markdownDefinitions(lexer.tokens) };
}

// Line ends a piece's lexing first takes in past its size: a restart point needs two whole tokens
// after it, and a blank line and a heading after a long paragraph are that many lines.
const MARKDOWN_PIECE_LINES_AHEAD = 4;

// The next piece of `source` from `from` (a restart point), about `size` characters or more, its
// blocks lexed: { from, to, tokens, lexer, stopped, defs }.
// The stretch lexed runs to a few line ends past the size, doubling their number until a restart
// point is found. Doubling the size instead lexed a long paragraph's whole next paragraph again.
function nextMarkdownPiece(source, from, lexOptions, stopAt, size = MARKDOWN_PIECE_CHARS) {
  const rest = () => restOfMarkdown(source, from, lexOptions);
  if (from + size >= source.length) return rest();
  let end = from + size;
  let lines = 0;
  for (let wanted = MARKDOWN_PIECE_LINES_AHEAD; ; wanted *= 2) {
    const before = lines;
    for (; lines < wanted; lines += 1) {
      const lineEnd = source.indexOf('\n', end);
      if (lineEnd < 0) break;
      end = lineEnd + 1;
    }
    if (lines === before) return rest();
    const lexer = lexMarkdownBlocks(source.slice(from, end), lexOptions);
    const point = markdownRestartPoint(lexer.tokens, source, from, stopAt);
    if (!point) {
      if (lines < wanted) return rest();
      continue;
    }
    const kept = lexer.tokens.slice(0, point.count);
    // Block HTML here; inline HTML once the inline text is lexed.
    if (!markdownTokensClosed(kept)) return rest();
    return { from, to: point.to, tokens: kept, lexer, stopped: Boolean(point.stopped), defs: markdownDefinitions(kept) };
  }
}

// The pieces of `source` from the restart point `at` to its end, or to a start `stopAt` accepts,
// their blocks lexed.
function* markdownPiecesFrom(source, at, lexOptions, stopAt, size) {
  while (at < source.length) {
    const piece = nextMarkdownPiece(source, at, lexOptions, stopAt, size);
    yield piece;
    if (piece.stopped) return;
    at = piece.to;
  }
}

// What a reader answers for a call spent reading ahead: it has no piece yet, call again.
const MARKDOWN_READING_AHEAD = Object.freeze({ readingAhead: true });

// Reads the pieces of `source` from the restart point `at`, lexed in full: the answer gives the next
// one on each call, null after the last. `settle` gets the pieces whose definitions count (in a text
// that can have any, all pieces up to the end or to the start `stopAt` accepts, lexed first) and
// answers the links of the whole text, before any inline text is lexed. Those pieces are lexed one a
// call, each answering MARKDOWN_READING_AHEAD: all of a 1 MB text held the page for 100-200 ms.
// While `placedEmpty()` answers true the next piece is placed as an empty holder, drawn only once
// near the view: its inline text is not lexed unless it may hold HTML, which can leave an element
// open, and its `uses` is null (not known). Lexing the inline text of a huge text's far pieces was
// half of rendering it.
function markdownPieceReader(source, at, lexOptions, stopAt, size, settle, placedEmpty) {
  const blocks = markdownPiecesFrom(source, at, lexOptions, stopAt, size);
  const waiting = markdownMayDefine(source) ? [] : null;
  let links = null;
  let ended = false;
  const inline = (piece) => {
    if (placedEmpty && placedEmpty() && !piece.lexer.inlineQueue.some((next) => next.src.includes('<'))) {
      piece.uses = null;
      piece.lexer = null;
      return piece;
    }
    piece.uses = new Set();
    lexMarkdownInline(piece.lexer, links, piece.uses);
    piece.lexer = null;
    return piece;
  };
  return () => {
    if (ended) return null;
    if (!links) {
      const ahead = waiting && blocks.next();
      if (ahead && !ahead.done) {
        waiting.push(ahead.value);
        return MARKDOWN_READING_AHEAD;
      }
      links = settle(waiting || []);
    }
    const found = waiting ? waiting.shift() : blocks.next().value;
    if (!found) {
      ended = true;
      return null;
    }
    const piece = inline(found);
    piece.closed = markdownTokensClosed(piece.tokens);
    if (piece.closed) return piece;
    // The rest of the text holds the same definitions: the links stand.
    ended = true;
    return Object.assign(inline(restOfMarkdown(source, piece.from, lexOptions)), { closed: false });
  };
}

// A piece kept from an earlier rendering, lexed again against new links; null when its inline text
// now leaves an element open.
function relexMarkdownPiece(source, piece, lexOptions, links) {
  const lexer = lexMarkdownBlocks(source.slice(piece.from, piece.to), lexOptions);
  const uses = new Set();
  lexMarkdownInline(lexer, links, uses);
  if (!markdownTokensClosed(lexer.tokens)) return null;
  return { from: piece.from, to: piece.to, tokens: lexer.tokens, stopped: false, defs: markdownDefinitions(lexer.tokens), uses, closed: true };
}

// The HTML of a piece, as marked.parse would write it for those tokens.
const markdownPieceHtml = (tokens, lexOptions) => marked.parser(tokens, lexOptions);

// The same HTML block by block: each top-level token alone, but a run of top-level text tokens,
// which the parser joins into one paragraph, together. Each block: { length, html }, `length` the
// characters of the text it was read from; a block that writes nothing (blank lines, definitions)
// has an empty `html`.
function markdownPieceBlocks(tokens, lexOptions) {
  const blocks = [];
  for (let i = 0; i < tokens.length;) {
    let end = i + 1;
    let length = tokens[i].raw.length;
    if (tokens[i].type === 'text') {
      for (; end < tokens.length && tokens[end].type === 'text'; end += 1) length += tokens[end].raw.length;
    }
    blocks.push({ length, html: marked.parser(tokens.slice(i, end), lexOptions) });
    i = end;
  }
  return blocks;
}

// The HTML of the blocks that write any.
const markdownPieceBlocksHtml = (tokens, lexOptions) => markdownPieceBlocks(tokens, lexOptions).map((block) => block.html).filter(Boolean);

const sanitizeMarkdownHtml = (html) => DOMPurify.sanitize(html, Object.assign({}, SANITIZE_CONFIG, { RETURN_DOM_FRAGMENT: true }));

// The blocks `cache` lacks, each once.
const missingMarkdownBlocks = (blocks, cache) => [...new Set(blocks.filter((html) => !cache.next.has(html) && !cache.previous.has(html)))];

// Sanitises the blocks in one call into `cache.next` (see sanitizedMarkdownBlocks); false when the
// answer does not have that form.
function sanitizeMarkdownBlocksInto(missing, cache, linkImages) {
  const sanitized = sanitizeMarkdownHtml(missing.map((html) => `<div>${html}</div>`).join(''));
  if (linkImages) linkRemoteImages(sanitized);
  const holders = Array.from(sanitized.childNodes);
  if (holders.length !== missing.length || holders.some((node) => node.nodeName !== 'DIV' || node.attributes.length)) return false;
  missing.forEach((html, i) => {
    const nodes = holders[i].ownerDocument.createDocumentFragment();
    nodes.append(...holders[i].childNodes);
    cache.next.set(html, nodes);
  });
  return true;
}

// HTML of a changed piece's blocks sanitised in one step: a step cannot be cut short, and a 2 KB
// piece's blocks took 10-25 ms in WebKit in the first change after the note opened.
const MARKDOWN_SANITIZE_STEP_CHARS = 1024;

// Sanitises into `cache` the first blocks it lacks, about `chars` characters of their HTML (at least
// one block): true when blocks are left, false when none are or the sanitiser's answer did not
// have the form sanitizedMarkdownBlocks needs (which then sanitises the rest as it would have).
function sanitizeSomeMarkdownBlocks(blocks, cache, linkImages, chars = MARKDOWN_SANITIZE_STEP_CHARS) {
  const missing = missingMarkdownBlocks(blocks, cache);
  let count = 0;
  for (let size = 0; count < missing.length && (count === 0 || size + missing[count].length <= chars); count += 1) size += missing[count].length;
  if (!count || !sanitizeMarkdownBlocksInto(missing.slice(0, count), cache, linkImages)) return false;
  return count < missing.length;
}

// The sanitised nodes of a piece's blocks, from `cache` where a block's HTML was sanitised before:
// a change renders the blocks around it again, most of them as they were, and the sanitiser costs
// tens of microseconds a node. `cache`: { previous, next }, maps from a block's HTML to its
// sanitised nodes (remote images made links with `linkImages`), kept out of the page's document
// so that nothing in them loads; `next` gets the blocks of this piece. The blocks it lacks are
// sanitised in one call, each in an element of its own: a closed piece's blocks open and close
// their own elements, so each parses as it does among the others. Null when the answer does not
// have that form.
function sanitizedMarkdownBlocks(blocks, cache, linkImages) {
  const missing = missingMarkdownBlocks(blocks, cache);
  if (missing.length && !sanitizeMarkdownBlocksInto(missing, cache, linkImages)) return null;
  const fragment = document.createDocumentFragment();
  for (const html of blocks) {
    const nodes = cache.next.get(html) || cache.previous.get(html);
    cache.next.set(html, nodes);
    fragment.append(document.importNode(nodes, true));
  }
  return fragment;
}

// Long equal stretches are compared a stretch at a time, far quicker than by character; the
// stretch doubles while they agree, so that a long note takes tens of comparisons, not hundreds
// (each of which made two strings: 1-6 ms in WebKit for 1 MB).
const MARKDOWN_COMPARE_CHARS = 4096;

// The length of the text `a` and `b` begin with.
function commonPrefixLength(a, b) {
  const limit = Math.min(a.length, b.length);
  let at = 0;
  for (let step = MARKDOWN_COMPARE_CHARS; step >= MARKDOWN_COMPARE_CHARS;) {
    if (at + step <= limit && a.slice(at, at + step) === b.slice(at, at + step)) {
      at += step;
      step *= 2;
    } else {
      step = Math.floor(step / 2);
    }
  }
  while (at < limit && a.charCodeAt(at) === b.charCodeAt(at)) at += 1;
  return at;
}

// The length of the text `a` and `b` end with, leaving their first `skip` characters out.
function commonSuffixLength(a, b, skip) {
  const limit = Math.min(a.length, b.length) - skip;
  let count = 0;
  for (let step = MARKDOWN_COMPARE_CHARS; step >= MARKDOWN_COMPARE_CHARS;) {
    if (count + step <= limit && a.slice(a.length - count - step, a.length - count) === b.slice(b.length - count - step, b.length - count)) {
      count += step;
      step *= 2;
    } else {
      step = Math.floor(step / 2);
    }
  }
  while (count < limit && a.charCodeAt(a.length - 1 - count) === b.charCodeAt(b.length - 1 - count)) count += 1;
  return count;
}

// What a new text can keep of the pieces of an earlier one: the leading pieces that end before the
// first change (the character after a piece decides that it ends there), and, when the earlier
// rendering was complete, the trailing pieces that start inside the unchanged end. Answers
// { head, tail, shift } with `tail` in the earlier text's positions.
function reusableMarkdownPieces(previous, source) {
  const none = { head: [], tail: [], shift: 0 };
  if (!previous) return none;
  const prefix = commonPrefixLength(previous.source, source);
  const head = [];
  for (const piece of previous.pieces) {
    if (piece.to >= prefix) break;
    head.push(piece);
  }
  if (!previous.complete) return { head, tail: [], shift: 0 };
  const headEnd = head.length ? head[head.length - 1].to : 0;
  const suffix = commonSuffixLength(previous.source, source, Math.min(prefix, headEnd));
  const shift = source.length - previous.source.length;
  const tail = previous.pieces.filter((piece) => piece.from > headEnd && piece.from >= previous.source.length - suffix
    && piece.from + shift > headEnd);
  return { head, tail, shift };
}

// The links of a changed text and the kept pieces they change. `head` and `tail` are kept pieces,
// `fresh` the pieces lexed anew, of which none come first when the text cannot define anything;
// the tail counts when the lexing stopped where it starts. A piece that looked up a label whose
// definition changed is stale, and one whose lookups are not known (undefined). An empty holder
// never drawn (uses null) is not: it is lexed with the links of the day once near, and its inline
// text holds no HTML, which new links could leave open.
function settleMarkdownLinks(previousLinks, head, fresh, tail) {
  const withTail = !fresh.length || fresh[fresh.length - 1].stopped;
  const links = markdownLinksOf(withTail ? [head, fresh, tail] : [head, fresh]);
  const changed = changedMarkdownLabels(previousLinks || Object.create(null), links);
  const stale = new Set();
  if (!changed.size) return { links, stale };
  for (const piece of withTail ? [...head, ...tail] : head) {
    if (piece.uses === null) continue;
    if (!piece.uses || [...piece.uses].some((label) => changed.has(label))) stale.add(piece);
  }
  return { links, stale };
}

// What a rendering keeps of a piece.
const markdownPieceRecord = (piece) => ({ from: piece.from, to: piece.to, nodes: piece.nodes, defs: piece.defs, uses: piece.uses });

// Element -> the rendering in pieces it shows: the source, each piece's span and top-level nodes,
// whether all pieces are in, and whether they are held one per element; a newer rendering of the
// element replaces it.
const markdownPieceRenderings = new WeakMap();
// Element -> a change of the text it shows being rendered off the page: { rendering, done }.
const markdownPieceChanges = new WeakMap();

// A task of its own, through a message channel: a chain of zero timers waits at least 4 ms a link
// past the fifth, which in WebKit was a third of the time a huge text took to put in.
let markdownTaskChannel = null;
const markdownTaskQueue = [];
const nextMarkdownTask = () => new Promise((resolve) => {
  if (!markdownTaskChannel) {
    markdownTaskChannel = new MessageChannel();
    markdownTaskChannel.port1.onmessage = () => markdownTaskQueue.shift()();
  }
  markdownTaskQueue.push(resolve);
  markdownTaskChannel.port2.postMessage(null);
});

// When the user last pressed a key or a button, from listeners set up with the first change.
let markdownInputAt = -Infinity;
let markdownInputWatched = false;
function watchMarkdownInput() {
  if (markdownInputWatched) return;
  markdownInputWatched = true;
  const seen = () => {
    markdownInputAt = performance.now();
  };
  for (const type of ['keydown', 'beforeinput', 'pointerdown']) document.addEventListener(type, seen, { capture: true, passive: true });
}

// The task after the next frame is drawn; a hidden page draws none, so a timer stands in.
const afterNextMarkdownFrame = () => new Promise((resolve) => {
  let done = false;
  const go = () => {
    if (done) return;
    done = true;
    setTimeout(resolve, 0);
  };
  requestAnimationFrame(go);
  setTimeout(go, 100);
});

function forgetMarkdownPieces(element) {
  markdownPieceRenderings.delete(element);
  markdownPieceChanges.delete(element);
  stopNearMarkdownPieces(element);
}

// Whether the element holds exactly the pieces' nodes. Diagrams are drawn in place of their blocks,
// and a top-level link can get its image beside it: such nodes belong to no piece.
function markdownPiecesOwnElement(element, rendering) {
  if (/mermaid/i.test(rendering.source)) return false;
  let owned = 0;
  for (const piece of rendering.pieces) {
    for (const node of piece.nodes) {
      if (node.parentNode !== element) return false;
      owned += 1;
    }
  }
  return owned === element.childNodes.length;
}

function removeMarkdownPieceNodes(element, pieces) {
  for (const piece of pieces) {
    for (const node of piece.nodes) if (node.parentNode === element) node.remove();
    forgetNearMarkdownNodes(element, piece.nodes);
  }
}

// A piece's sanitised nodes: { from, to, nodes, fragment, stopped, defs, uses }, its blocks taken from
// `cache` when nothing in it is left open (see sanitizedMarkdownBlocks; `blocksHtml`, the blocks'
// HTML when known). With `wrap`, one
// holder of them; a piece without elements (whitespace, comments) stays bare, so that the first
// holder holds the first block, as the spacing rules expect.
function markdownPieceNodes(piece, lexOptions, linkImages, wrap, cache, blocksHtml) {
  let fragment = cache && piece.closed && sanitizedMarkdownBlocks(blocksHtml || markdownPieceBlocksHtml(piece.tokens, lexOptions), cache, linkImages);
  if (!fragment) {
    const sanitized = sanitizeMarkdownHtml(markdownPieceHtml(piece.tokens, lexOptions));
    if (linkImages) linkRemoteImages(sanitized);
    // A copy, as in renderMarkdownFragment.
    fragment = document.importNode(sanitized, true);
  }
  const placed = { from: piece.from, to: piece.to, stopped: piece.stopped, defs: piece.defs, uses: piece.uses };
  if (!wrap || !fragment.firstElementChild) return Object.assign(placed, { nodes: Array.from(fragment.childNodes), fragment });
  const holder = document.createElement('div');
  holder.className = MARKDOWN_PIECE_CLASS;
  holder.append(fragment);
  return Object.assign(placed, { nodes: [holder], fragment: holder });
}

// Renders `text` into `element` a piece at a time: what fits a slice at once, the rest in later
// tasks, each piece's nodes handed to `onNodes` once in place; `pieceChars` sets the piece size and
// `wrap` puts each piece's blocks in a holder of their own. A text the element showed in full keeps
// the nodes of its unchanged pieces, and its changed pieces (with the kept ones a changed definition
// reaches) are rendered off the page, in pieces of `changedPieceChars` (a few per slice), and put in
// at once. With `keepShown`, a new text leaves what the element shows until its first piece is
// ready to go in (a streamed answer's text), and each piece is lexed, made into nodes and put in by
// steps of its own. Answers a promise that settles when every piece is in or a newer rendering took
// over.
function setMarkdownContentInPieces(element, text, options) {
  const opts = options || {};
  const keepShown = opts.keepShown === true;
  // As in a whole rendering: remote images in conversation bubbles become links.
  const linkImages = typeof element.closest === 'function' && Boolean(element.closest('.bubble'));
  const wrap = opts.wrap === true;
  const verbatim = [];
  const source = normalizeMarkdownSource(text, verbatim);
  const lexOptions = markdownLexOptions(opts.breaks);
  const shown = markdownPieceRenderings.get(element);
  markdownPieceChanges.delete(element);
  // A huge text's pieces far from the view are empty holders (see startNearMarkdownPieces).
  const near = holdsNearMarkdownPieces(source.length, opts, wrap, keepShown);
  const onNodes = near ? nearMarkdownPiecesHook(element, opts.onNodes) : opts.onNodes;
  let reusable = shown && shown.breaks === lexOptions.breaks && shown.wrap === wrap && shown.near === near && markdownPiecesOwnElement(element, shown)
    ? reusableMarkdownPieces(shown, source) : { head: [], tail: [], shift: 0 };
  const changing = Boolean(shown && shown.complete && (reusable.head.length || reusable.tail.length));
  // The leading pieces of an unfinished rendering stay only where no definition can have changed
  // under them: they are in place already.
  if (!changing && (markdownMayDefine(source) || (shown && shown.links && Object.keys(shown.links).length))) {
    reusable = { head: [], tail: [], shift: 0 };
  }
  // A change's blocks are sanitised once, and kept for the next change, which is most often near.
  // Its remote images are links or not as the element was then.
  const blocks = changing ? { previous: (shown.linkImages === linkImages && shown.blocks) || new Map(), next: new Map() } : null;
  const rendering = { source, verbatim, breaks: lexOptions.breaks, wrap, near, pieces: reusable.head.slice(), complete: false, links: null,
    blocks: blocks && blocks.next, linkImages };
  if (!keepShown) element.classList.remove('is-streaming');
  element.setAttribute('data-markdown', text == null ? '' : String(text));
  const tail = reusable.tail.map((piece) => Object.assign(markdownPieceRecord(piece), { from: piece.from + reusable.shift, to: piece.to + reusable.shift }));
  const tailStarts = new Set(tail.map((piece) => piece.from));
  let stale = new Set();
  const read = markdownPieceReader(source, rendering.pieces.length ? rendering.pieces[rendering.pieces.length - 1].to : 0,
    lexOptions, tailStarts.size ? (offset) => tailStarts.has(offset) : null, (changing && opts.changedPieceChars) || opts.pieceChars,
    (fresh) => {
      const settled = settleMarkdownLinks(shown && shown.links, reusable.head, fresh, tail);
      rendering.links = settled.links;
      stale = settled.stale;
      return settled.links;
    }, () => near && (!changing || filledChars >= MARKDOWN_FILLED_CHANGE_CHARS));
  // Lexing a long paragraph and sanitising it each take about a frame, and putting it in is followed
  // by its layout: with `keepShown`, one step each, and a slice ends once a piece is in.
  let lexed = null;
  let made = null;
  // A changed piece whose blocks are sanitised a few at a time, a step each: { piece, html }.
  let sanitizing = null;
  // Characters of a change's new pieces placed filled (MARKDOWN_FILLED_CHANGE_CHARS).
  let filledChars = 0;
  const next = () => {
    if (made) {
      const piece = made;
      made = null;
      return piece;
    }
    if (lexed) {
      made = markdownPieceNodes(lexed, lexOptions, linkImages, wrap, blocks);
      lexed = null;
      return MARKDOWN_READING_AHEAD;
    }
    if (sanitizing) {
      if (sanitizeSomeMarkdownBlocks(sanitizing.html, blocks, linkImages)) return MARKDOWN_READING_AHEAD;
      const { piece, html } = sanitizing;
      sanitizing = null;
      return markdownPieceNodes(piece, lexOptions, linkImages, wrap, blocks, html);
    }
    const piece = read();
    if (!piece || piece === MARKDOWN_READING_AHEAD) return piece;
    if (near) {
      if (!changing || filledChars >= MARKDOWN_FILLED_CHANGE_CHARS) return emptyMarkdownPiece(piece, source);
      filledChars += piece.to - piece.from;
    }
    if (blocks && piece.closed && !keepShown) {
      sanitizing = { piece, html: markdownPieceBlocksHtml(piece.tokens, lexOptions) };
      return MARKDOWN_READING_AHEAD;
    }
    if (!keepShown) return markdownPieceNodes(piece, lexOptions, linkImages, wrap, blocks);
    lexed = piece;
    return MARKDOWN_READING_AHEAD;
  };
  if (changing) {
    const anew = () => {
      forgetMarkdownPieces(element);
      return setMarkdownContentInPieces(element, text, options);
    };
    // A kept piece lexed again against the new links, or null when that changes where it ends.
    const redo = (piece) => {
      const again = relexMarkdownPiece(source, piece, lexOptions, rendering.links);
      if (!again) return null;
      const holder = piece.nodes[0];
      if (near && markdownPieceFill(holder) === 0) return emptyMarkdownPiece(again, source, emptyMarkdownPieceHeight(holder));
      return markdownPieceNodes(again, lexOptions, linkImages, wrap, blocks);
    };
    return replaceChangedMarkdownPieces(element, shown, rendering, { reusable, tail, next, stale: () => stale, redo, anew }, onNodes);
  }
  markdownPieceRenderings.set(element, rendering);
  let place = next;
  if (rendering.pieces.length) {
    // An unfinished rendering: what it placed past the kept pieces goes.
    const keptPieces = new Set(reusable.head);
    removeMarkdownPieceNodes(element, shown.pieces.filter((piece) => !keptPieces.has(piece)));
  } else if (!keepShown) {
    element.replaceChildren();
    if (near) startNearMarkdownPieces(element, { lexOptions, linkImages, onNodes: opts.onNodes });
    else stopNearMarkdownPieces(element);
  } else {
    // Emptied first: restyling the old nodes for the class they lose cost as much as laying out the piece.
    place = () => {
      const piece = next();
      if (piece === MARKDOWN_READING_AHEAD) return piece;
      element.replaceChildren();
      stopNearMarkdownPieces(element);
      element.classList.remove('is-streaming');
      place = next;
      return piece;
    };
  }
  return placeMarkdownPieces(element, rendering, () => place(), null, onNodes, keepShown ? 1 : Infinity, rendering.pieces.length > 0);
}

// Renders the changed pieces of a text the element shows in full, off the page a slice at a time
// (keys typed meanwhile are handled between slices and the view stays as it was), then puts them
// in place of the old ones at once. The lexing stops where an unchanged piece of `tail` begins;
// lexing that ran to the end without meeting one replaces those too. Kept pieces that `stale`
// names once the links are known are rendered again by `redo`.
// `anew` renders the text from scratch, for a view whose nodes were changed meanwhile.
function replaceChangedMarkdownPieces(element, shown, rendering, { reusable, tail, next, stale, redo, anew }, onNodes) {
  const fresh = [];
  let stopped = false;
  let freshDone = false;
  // Kept piece (as the rendering holds it) -> its nodes rendered again.
  const redone = new Map();
  let redoing = null;
  const change = { rendering, done: null };
  markdownPieceChanges.set(element, change);
  const current = () => markdownPieceChanges.get(element) === change && markdownPieceRenderings.get(element) === shown;
  // One piece of work: true when there is no more, false when the text must be rendered anew.
  const step = () => {
    if (!freshDone) {
      const piece = next();
      if (piece === MARKDOWN_READING_AHEAD) return null;
      if (piece) {
        fresh.push(piece);
        stopped = piece.stopped;
        return null;
      }
      freshDone = true;
      const kept = new Set(stopped ? [...rendering.pieces, ...tail] : rendering.pieces);
      redoing = [...stale()].filter((piece) => kept.has(piece));
    }
    const piece = redoing.shift();
    if (!piece) return true;
    const again = redo(piece);
    if (!again) return false;
    redone.set(piece, again);
    return null;
  };
  const slice = () => {
    const started = performance.now();
    let cost = 0;
    do {
      const before = performance.now();
      const done = step();
      if (done !== null) return done;
      cost = performance.now() - before;
    } while (performance.now() - started + cost < MARKDOWN_SLICE_MS);
    return null;
  };
  const finish = () => {
    markdownPieceChanges.delete(element);
    if (!markdownPiecesOwnElement(element, shown)) return anew();
    const keptPieces = new Set(stopped ? [...reusable.head, ...reusable.tail] : reusable.head);
    const anchor = stopped ? tail.find((piece) => piece.nodes.length)?.nodes[0] || null : null;
    removeMarkdownPieceNodes(element, shown.pieces.filter((piece) => !keptPieces.has(piece)));
    const nodes = [];
    const fragment = document.createDocumentFragment();
    for (const piece of fresh) {
      fragment.append(piece.fragment);
      rendering.pieces.push(markdownPieceRecord(piece));
      nodes.push(...piece.nodes);
    }
    element.insertBefore(fragment, anchor);
    if (stopped) rendering.pieces.push(...tail);
    if (redone.size) {
      // From the end, so that a piece without nodes of its own goes before the next piece that has some.
      let after = null;
      for (let i = rendering.pieces.length - 1; i >= 0; i -= 1) {
        const old = rendering.pieces[i];
        const again = redone.get(old);
        if (again) {
          element.insertBefore(again.fragment, old.nodes[0] || after);
          for (const node of old.nodes) node.remove();
          forgetNearMarkdownNodes(element, old.nodes);
          rendering.pieces[i] = markdownPieceRecord(again);
          nodes.push(...again.nodes);
        }
        if (rendering.pieces[i].nodes.length) after = rendering.pieces[i].nodes[0];
      }
    }
    rendering.complete = true;
    markdownPieceRenderings.set(element, rendering);
    if (nodes.length && typeof onNodes === 'function') onNodes(nodes);
    // A changed text's new pieces are seldom in view: their code is coloured as it scrolls near.
    enhanceRenderedMarkdown(element, { lazyHighlight: true, diagrams: false, nodes })
      .catch((error) => console.warn('markdown enhancement failed:', error));
    return undefined;
  };
  const timed = (task) => {
    const started = performance.now();
    const result = task();
    rendering.longestTask = Math.max(rendering.longestTask || 0, performance.now() - started);
    return result;
  };
  watchMarkdownInput();
  // A key pressed meanwhile is drawn first: its frame would otherwise wait for the slices queued
  // before it and for the layout of the new pieces.
  let since = performance.now();
  const nextTask = async () => {
    await nextMarkdownTask();
    while (markdownInputAt >= since) {
      since = performance.now();
      await afterNextMarkdownFrame();
    }
  };
  change.done = (async () => {
    for (;;) {
      await nextTask();
      if (!current()) return undefined;
      const done = timed(slice);
      since = performance.now();
      if (done === false) {
        markdownPieceChanges.delete(element);
        return anew();
      }
      if (done) break;
    }
    await nextTask();
    if (!current()) return undefined;
    return timed(finish);
  })();
  return change.done;
}

// Puts the pieces `next` answers (null when there are no more, MARKDOWN_READING_AHEAD for work that
// placed none) before `anchor`, a slice of time (or `sliceChars` characters of text) at a time; `onNodes` gets the top-level nodes of each slice. Code
// is coloured as it scrolls near, except in the first slice of a new text (`lazy` false). Answers a
// promise that settles when all are in or a newer rendering of the element took over.
function placeMarkdownPieces(element, rendering, next, anchor, onNodes, sliceChars = Infinity, lazy = false) {
  const diagrams = /mermaid/i.test(rendering.source);
  let firstSlice = true;
  // A huge text's holders after the first slice's, held back to go in together.
  let held = null;
  let heldNodes = [];
  let placedAt = performance.now();
  // Places pieces until the slice's time is spent; true when the text is complete.
  const slice = () => {
    const started = performance.now();
    let placed = [];
    let chars = 0;
    let cost = 0;
    let readingAhead = true;
    do {
      const before = performance.now();
      const piece = next();
      if (piece === MARKDOWN_READING_AHEAD) {
        cost = performance.now() - before;
        continue;
      }
      readingAhead = false;
      if (!piece) {
        rendering.complete = true;
        break;
      }
      const fragment = piece.fragment || markdownNodesFragment(piece.nodes);
      if (rendering.near && !firstSlice) {
        if (!held) held = document.createDocumentFragment();
        held.append(fragment);
        heldNodes.push(...piece.nodes);
      } else {
        element.insertBefore(fragment, anchor);
        placed.push(...piece.nodes);
      }
      rendering.pieces.push(markdownPieceRecord(piece));
      chars += piece.to - piece.from;
      cost = performance.now() - before;
      // A slice ends before a piece that would take it past its time.
    } while (chars < sliceChars && performance.now() - started + cost < MARKDOWN_SLICE_MS);
    if (held && (rendering.complete || performance.now() - placedAt >= MARKDOWN_NEAR_PLACE_MS)) {
      element.insertBefore(held, anchor);
      placed = heldNodes;
      held = null;
      heldNodes = [];
      placedAt = performance.now();
    }
    if (readingAhead) {
      // Nothing is in yet: the first slice that places pieces still colours their code at once.
      rendering.longestTask = Math.max(rendering.longestTask || 0, performance.now() - started);
      return false;
    }
    if (placed.length && typeof onNodes === 'function') onNodes(placed);
    // Code past the first slice is coloured as it scrolls near, so colouring never holds up a slice.
    enhanceRenderedMarkdown(element, { lazyHighlight: lazy || !firstSlice, diagrams, nodes: placed })
      .catch((error) => console.warn('markdown enhancement failed:', error));
    firstSlice = false;
    rendering.longestTask = Math.max(rendering.longestTask || 0, performance.now() - started);
    return rendering.complete;
  };
  if (slice()) return Promise.resolve();
  const current = () => markdownPieceRenderings.get(element) === rendering;
  return (async () => {
    for (;;) {
      await nextMarkdownTask();
      if (!current() || slice()) return;
    }
  })();
}

function markdownNodesFragment(nodes) {
  const fragment = document.createDocumentFragment();
  fragment.append(...nodes);
  return fragment;
}

// Takes the element's pieces out and puts them back a slice at a time, from when `start` settles.
// When the element's width changes (the note's view beside the editor), the browser then lays out
// the first pieces for the next frame instead of the whole text. `onNodes` gets each slice's nodes
// once back: what was done to the element's nodes meanwhile missed those still out. Answers what
// setMarkdownContentInPieces answers; a change being rendered is left to finish.
function restageMarkdownPieces(element, start, onNodes) {
  const change = markdownPieceChanges.get(element);
  if (change) return change.done;
  const previous = markdownPieceRenderings.get(element);
  if (!previous || !previous.complete || previous.pieces.length < 2 || !markdownPiecesOwnElement(element, previous)) {
    return Promise.resolve();
  }
  const rendering = { source: previous.source, verbatim: previous.verbatim, breaks: previous.breaks, wrap: previous.wrap, near: previous.near, pieces: [], complete: false,
    links: previous.links };
  const hook = previous.near ? nearMarkdownPiecesHook(element, onNodes) : onNodes;
  markdownPieceRenderings.set(element, rendering);
  element.replaceChildren();
  const waiting = previous.pieces.slice();
  const place = () => {
    if (markdownPieceRenderings.get(element) !== rendering) return undefined;
    // Putting nodes back costs the script next to nothing: the layout each slice adds is what
    // counts, about what a slice of rendering adds.
    return placeMarkdownPieces(element, rendering, () => waiting.shift() || null, null, hook, MARKDOWN_PIECE_CHARS, true);
  };
  return start ? Promise.resolve(start).then(place, place) : place();
}

// The longest task of the element's last rendering so far, in ms: how long it held the page at a time.
function markdownPiecesLongestTask(element) {
  const rendering = markdownPieceRenderings.get(element);
  return rendering ? rendering.longestTask || 0 : 0;
}

// Whether the element's text is still being put in place.
function markdownPiecesPending(element) {
  const rendering = markdownPieceRenderings.get(element);
  return markdownPieceChanges.has(element) || (Boolean(rendering) && !rendering.complete);
}
