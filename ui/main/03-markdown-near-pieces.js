// A huge text's view holds nodes only for its pieces near the view. Every piece keeps its holder, so
// that changes, putting back and the checks of which nodes are whose work as for any long text,
// but a holder far from the view is empty and as tall as its piece: an estimate until the piece was
// once drawn, then the height it had. A holder is filled as it comes near and emptied once it is
// well past: a 64 MiB note held all its pieces' nodes, 2.7 GB in WebKit's web process within three
// minutes and far from done, and every piece put in cost more than the one before.

// From this length a text held a piece to a holder keeps only its pieces near the view. Notes of
// 1.5 MB and a few times that stay drawn in full; 1.5 MB drawn in full is 93,000 elements and
// 540 MiB in WebKit's web process, so 4 MiB is near a quarter of a million and well past a gigabyte.
const MARKDOWN_NEAR_PIECES_CHARS = 4 * 1024 * 1024;
// The view's element carries this class while it holds only its pieces near the view.
const MARKDOWN_NEAR_PIECES_CLASS = 'holds-near-pieces';
// How far past the view, in view heights, pieces are filled: scrolling a view height or two finds
// them drawn.
const MARKDOWN_FILL_VIEWS = 2;
// How far past the view, in view heights, a filled piece goes before it is emptied: farther than
// the filling, so that a piece at the edge is not filled and emptied in turn.
const MARKDOWN_EMPTY_VIEWS = 4;
// An unfilled piece's height is estimated from its lines, each wrapping every this many characters
// (the view's width in 16 px text), and a blank line as the space between blocks, half a line.
// Against the drawn height of an ordinary note's pieces (prose, lists, tables, code) this came
// within an eighth; a line a full line height (27 px) each was 40% too tall.
const MARKDOWN_ESTIMATE_LINE_PX = 24;
const MARKDOWN_ESTIMATE_LINE_CHARS = 100;
// A huge text's empty holders go in together at most this often, but for the first slice's: each
// holder put in on its own made WebKit lay out and paint the view again, a frame per piece, which
// took longer than lexing the piece.
const MARKDOWN_NEAR_PLACE_MS = 250;
// A change's new pieces are drawn filled up to this many characters (a typed change is a few pieces
// of 2 KiB); a change that reaches further (a fence opened near the start) leaves the rest empty.
const MARKDOWN_FILLED_CHANGE_CHARS = 4 * MARKDOWN_PIECE_CHARS;

// A copy of a selection over empty holders fills them first, so that the page copies what they
// hold, up to this many characters of them (8 pieces, some 100 views of prose); past that the
// clipboard gets the Markdown text between the selection's ends (markdownSelectionPoint). On a
// busy machine a copy in WebKit over 100 KB of emptied pieces held the page 2 s, over 230 KB
// 6-7 s (half of it filling them, half the engine's own copy) and over 1 MB 20 s.
const MARKDOWN_COPY_FILL_CHARS = 128 * 1024;

// Holder -> the number of its filling, 0 while empty; a holder of a text drawn in full has none.
const markdownPieceFills = new WeakMap();
let markdownPieceFillCount = 0;
// Element -> what fills and empties its holders.
const markdownNearViews = new WeakMap();

// The element's holders that hold either end of the selection or the focus. Such a holder is never
// emptied: emptied, it took the caret with it, and the keys scrolled the view no more until a
// click; and a selection lost its start.
function markdownHoldersInUse(element) {
  const held = new Set();
  const selection = document.getSelection();
  const nodes = [document.activeElement];
  if (selection && selection.rangeCount) nodes.push(selection.anchorNode, selection.focusNode);
  for (let node of nodes) {
    while (node && node.parentNode !== element) node = node.parentNode;
    if (node) held.add(node);
  }
  return held;
}

// The blocks of the drawn `piece` of `source`, as markdownPieceBlocks makes them, each with where it
// stands in `source` and the number of elements it draws: [{ from, to, elements }]. Null when the
// sanitiser's answer does not have the form sanitizeMarkdownBlocksInto needs.
function markdownPieceBlockPlaces(source, piece, lexOptions, links) {
  const lexer = lexMarkdownBlocks(source.slice(piece.from, piece.to), lexOptions);
  lexMarkdownInline(lexer, links || Object.create(null), new Set());
  const blocks = markdownPieceBlocks(lexer.tokens, lexOptions);
  const cache = { previous: new Map(), next: new Map() };
  const missing = missingMarkdownBlocks(blocks.map((block) => block.html).filter(Boolean), cache);
  if (missing.length && !sanitizeMarkdownBlocksInto(missing, cache, false)) return null;
  let at = piece.from;
  return blocks.map(({ length, html }) => {
    const place = { from: at, to: at + length, elements: html ? cache.next.get(html).childElementCount : 0 };
    at += length;
    return place;
  });
}

// Where a selection's point (node, offset) stands in the text `source` of the drawn `piece` whose
// holder the selection reaches: the piece's start or end when the point lies before or after the
// holder's content, or when the holder draws nothing before a start or after an end (an empty
// holder draws nothing). Else the point's block is known by its place among the piece's blocks
// (the holder's elements are theirs, in order), and the place in the block by the text the block
// draws before an end or after a start (markdownDrawnTextPlace). An end after all a block draws
// takes its closing markup (a fence), a start before all of it its opening ("## ", "- "); an end
// before all of it is the end of the block before, a start after all of it the next block's start.
// Searching the piece's text for the point's own text found a repeated line's first copy, or gave
// up. Null when the holder's elements are not the blocks' (the page drew something in their place).
function markdownSelectionPoint(source, piece, node, offset, end, lexOptions, links) {
  const holder = piece.nodes[0];
  const range = document.createRange();
  range.selectNodeContents(holder);
  const side = range.comparePoint(node, offset);
  if (side) return side < 0 ? piece.from : piece.to;
  // Where what the text draws ends: a copy takes no line end nor blank line after its last block.
  const closedAt = (from, to) => from + source.slice(from, to).trimEnd().length;
  // What the holder draws after an end, before a start: what is not selected.
  if (end) range.setStart(node, offset);
  else range.setEnd(node, offset);
  // An end after all the note draws takes its end (select-all copies the whole note).
  if (!/\S/.test(range.toString())) return end ? (piece.to >= source.length ? piece.to : closedAt(piece.from, piece.to)) : piece.from;
  const blocks = markdownPieceBlockPlaces(source, piece, lexOptions, links);
  const elements = holder.children;
  if (!blocks || blocks.reduce((sum, block) => sum + block.elements, 0) !== elements.length) return null;
  // The element the point is in, or the first after it.
  let index = 0;
  for (; index < elements.length; index += 1) {
    range.selectNode(elements[index]);
    if (range.comparePoint(node, offset) <= 0) break;
  }
  const inside = index < elements.length && range.comparePoint(node, offset) === 0;
  // The block of the element at `index` and its first and last elements.
  const blockOf = (at) => {
    let first = 0;
    for (const block of blocks) {
      if (at < first + block.elements) return { block, first: elements[first], last: elements[first + block.elements - 1] };
      first += block.elements;
    }
    return null;
  };
  const closed = (block) => closedAt(block.from, block.to);
  // The end of the last block before the one at `at` that draws anything, the start of the first
  // after it: an end before all a block draws is the end of the one before, not the blank lines
  // between them.
  const drawnBefore = (at) => {
    for (let i = at - 1; i >= 0; i -= 1) if (blocks[i].elements) return closed(blocks[i]);
    return piece.from;
  };
  const drawnAfter = (at) => {
    for (let i = at + 1; i < blocks.length; i += 1) if (blocks[i].elements) return blocks[i].from;
    return piece.to;
  };
  if (!inside) {
    if (end) return index > 0 ? closed(blockOf(index - 1).block) : piece.from;
    return index < elements.length ? blockOf(index).block.from : piece.to;
  }
  const { block, first, last } = blockOf(index);
  const at = blocks.indexOf(block);
  range.setStartBefore(first);
  range.setEnd(node, offset);
  const before = range.toString();
  range.setStart(node, offset);
  range.setEndAfter(last);
  const after = range.toString();
  if (end) {
    if (!/\S/.test(after)) return closed(block);
    return /\S/.test(before) ? markdownDrawnTextPlace(source, block.from, block.to, before, true, lexOptions, links) ?? drawnBefore(at) : drawnBefore(at);
  }
  if (!/\S/.test(before)) return block.from;
  return /\S/.test(after) ? markdownDrawnTextPlace(source, block.from, block.to, after, false, lexOptions, links) ?? drawnAfter(at) : drawnAfter(at);
}

// A holder's filling: null for a node that is not the holder of a huge text's piece, 0 while it is
// empty, else a number that a new filling changes.
function markdownPieceFill(node) {
  const fill = markdownPieceFills.get(node);
  return fill === undefined ? null : fill;
}

// Whether a text of `length` characters keeps only its pieces near the view.
const holdsNearMarkdownPieces = (length, opts, wrap, keepShown) => wrap && !keepShown
  && length >= (opts.nearPiecesChars || MARKDOWN_NEAR_PIECES_CHARS);

// The nearest ancestor that scrolls: nodes come near the view as it scrolls.
function scrollingAncestorOf(element) {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return node;
  }
  return null;
}

function estimatedMarkdownPieceHeight(source, from, to) {
  let lines = 0;
  for (let at = from; at < to;) {
    let end = source.indexOf('\n', at);
    if (end < 0 || end > to) end = to;
    lines += end > at ? Math.ceil((end - at) / MARKDOWN_ESTIMATE_LINE_CHARS) : 0.5;
    at = end + 1;
  }
  return lines * MARKDOWN_ESTIMATE_LINE_PX;
}

// A piece placed as an empty holder `height` pixels tall (else as estimated), as markdownPieceNodes
// answers it; the piece's tokens are not kept.
function emptyMarkdownPiece(piece, source, height) {
  const holder = document.createElement('div');
  holder.className = MARKDOWN_PIECE_CLASS;
  const tall = height > 0 ? height : estimatedMarkdownPieceHeight(source, piece.from, piece.to);
  holder.style.height = `${tall}px`;
  markdownPieceFills.set(holder, 0);
  return { from: piece.from, to: piece.to, stopped: piece.stopped, defs: piece.defs, uses: piece.uses, nodes: [holder], fragment: holder };
}

// An empty holder's height, to keep when its piece is lexed again.
const emptyMarkdownPieceHeight = (holder) => parseFloat(holder.style.height) || 0;

function stopNearMarkdownPieces(element) {
  const view = markdownNearViews.get(element);
  if (view) view.stop();
  markdownNearViews.delete(element);
  element.classList.remove(MARKDOWN_NEAR_PIECES_CLASS);
}

// The index of the first of `holders` (in order down the page) whose bottom is at or below `top`.
function firstMarkdownHolderBelow(holders, top) {
  let low = 0;
  let high = holders.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (holders[middle].getBoundingClientRect().bottom < top) low = middle + 1;
    else high = middle;
  }
  return low;
}

// Starts filling and emptying the element's holders as they come near and go far; `onNodes` gets
// each filled holder (with the holders placed filled, see `placed`), as the placing hands on nodes.
// What is near is found when the view scrolls or changes size and when pieces come in, by a
// search through the holders in order: an observer of each holder cost WebKit a look at every one
// of them each frame, which made placing 4,000 of them take minutes.
function startNearMarkdownPieces(element, { lexOptions, linkImages, onNodes }) {
  stopNearMarkdownPieces(element);
  element.classList.add(MARKDOWN_NEAR_PIECES_CLASS);
  const root = scrollingAncestorOf(element);
  // Holders to fill, nearest the view first, and those filled.
  let wanted = [];
  const filled = new Set();
  let checking = false;
  let filling = false;
  let stopped = false;
  // The current rendering's pieces by holder, made again when a holder is not found.
  let index = { rendering: null, pieces: new Map() };
  const pieceOf = (holder) => {
    const rendering = markdownPieceRenderings.get(element);
    if (!rendering) return null;
    let piece = index.rendering === rendering ? index.pieces.get(holder) : null;
    if (!piece || piece.nodes[0] !== holder) {
      index = { rendering, pieces: new Map(rendering.pieces.map((record) => [record.nodes[0], record])) };
      piece = index.pieces.get(holder);
    }
    return piece && piece.nodes[0] === holder ? { rendering, piece } : null;
  };
  const fill = (holder) => {
    if (holder.parentNode !== element || markdownPieceFills.get(holder) !== 0) return false;
    const found = pieceOf(holder);
    if (!found) return false;
    const { rendering, piece } = found;
    const lexer = lexMarkdownBlocks(rendering.source.slice(piece.from, piece.to), lexOptions);
    // What it looks up now: a change of those definitions draws it again.
    piece.uses = new Set();
    lexMarkdownInline(lexer, rendering.links || Object.create(null), piece.uses);
    // Unwrapped: the holder is already in place.
    holder.replaceChildren(markdownPieceNodes({ tokens: lexer.tokens }, lexOptions, linkImages, false, null).fragment);
    holder.removeAttribute('style');
    markdownPieceFillCount += 1;
    markdownPieceFills.set(holder, markdownPieceFillCount);
    filled.add(holder);
    return true;
  };
  const empty = (holder, height) => {
    holder.style.height = `${height}px`;
    holder.replaceChildren();
    markdownPieceFills.set(holder, 0);
    filled.delete(holder);
  };
  // A copy takes what lies between the selection's ends, empty holders included.
  const copy = (event) => {
    const selection = document.getSelection();
    const rendering = markdownPieceRenderings.get(element);
    if (!rendering || !selection || !selection.rangeCount || selection.isCollapsed) return;
    const range = selection.getRangeAt(0);
    const spanned = rendering.pieces.filter((piece) => piece.nodes[0]?.parentNode === element && range.intersectsNode(piece.nodes[0]));
    const emptied = spanned.filter((piece) => markdownPieceFills.get(piece.nodes[0]) === 0);
    if (!emptied.length) return;
    if (emptied.reduce((sum, piece) => sum + piece.to - piece.from, 0) > MARKDOWN_COPY_FILL_CHARS) {
      const text = normalizeMarkdownLineEnds(element.getAttribute('data-markdown'));
      const first = spanned[0];
      const last = spanned[spanned.length - 1];
      // An end whose place is not known takes none of its piece: a copy never holds what was not selected.
      const from = markdownSelectionPoint(rendering.source, first, range.startContainer, range.startOffset, false, lexOptions, rendering.links)
        ?? first.to;
      const to = markdownSelectionPoint(rendering.source, last, range.endContainer, range.endOffset, true, lexOptions, rendering.links) ?? last.from;
      event.clipboardData.setData('text/plain', text.slice(uncutMarkdownOffset(rendering.verbatim, from, false, text.length),
        uncutMarkdownOffset(rendering.verbatim, to, true, text.length)));
      event.preventDefault();
      return;
    }
    // Filled for the page's copy only, then emptied to the heights they had, so that nothing in
    // the view moves; those near the view are filled again as usual.
    const lent = emptied.map((piece) => [piece.nodes[0], emptyMarkdownPieceHeight(piece.nodes[0])]).filter(([holder]) => fill(holder));
    setTimeout(() => {
      const inUse = markdownHoldersInUse(element);
      for (const [holder, height] of lent) if (!stopped && holder.parentNode === element && filled.has(holder) && !inUse.has(holder)) empty(holder, height);
      schedule();
    }, 0);
  };
  // Looks at what is near the view, as the next frame lays it out: empties the filled holders gone
  // far and starts filling those come near.
  const check = () => {
    checking = false;
    if (stopped) return;
    const rendering = markdownPieceRenderings.get(element);
    const view = root ? root.getBoundingClientRect() : { top: 0, bottom: window.innerHeight, height: window.innerHeight };
    // A view not drawn (hidden) shows nothing yet; its holders say nothing of their heights.
    if (!rendering || !(view.height > 0) || !element.isConnected) return;
    const fillBand = { top: view.top - MARKDOWN_FILL_VIEWS * view.height, bottom: view.bottom + MARKDOWN_FILL_VIEWS * view.height };
    const emptyBand = { top: view.top - MARKDOWN_EMPTY_VIEWS * view.height, bottom: view.bottom + MARKDOWN_EMPTY_VIEWS * view.height };
    // Every position is read before any holder changes, so the page is laid out once.
    const far = [];
    const inUse = markdownHoldersInUse(element);
    for (const holder of filled) {
      if (inUse.has(holder)) continue;
      const box = holder.getBoundingClientRect();
      if (holder.parentNode === element && (box.bottom < emptyBand.top || box.top > emptyBand.bottom)) far.push([holder, box.height]);
    }
    const holders = [];
    for (const piece of rendering.pieces) {
      const node = piece.nodes[0];
      if (node && node.parentNode === element && markdownPieceFills.has(node)) holders.push(node);
    }
    const near = [];
    for (let i = firstMarkdownHolderBelow(holders, fillBand.top); i < holders.length; i += 1) {
      const box = holders[i].getBoundingClientRect();
      if (box.top > fillBand.bottom) break;
      if (markdownPieceFills.get(holders[i]) === 0) near.push([holders[i], Math.max(view.top - box.bottom, box.top - view.bottom)]);
    }
    keepingMarkdownView(element, (above) => {
      for (const [holder, height] of far) empty(holder, height);
      return far.some(([holder]) => above(holder));
    }, emptyMarkdownHolderRoom);
    near.sort((a, b) => a[1] - b[1]);
    wanted = near.map(([holder]) => holder);
    if (wanted.length && !filling) {
      filling = true;
      setTimeout(slice, 0);
    }
  };
  const schedule = () => {
    if (checking || stopped) return;
    checking = true;
    requestAnimationFrame(check);
  };
  // Fills the wanted holders a slice of time at a time, then looks again: what was filled changed
  // what lies near.
  const slice = () => {
    if (stopped) return;
    const started = performance.now();
    const done = [];
    let cost = 0;
    keepingMarkdownView(element, (above) => {
      while (wanted.length && (!done.length || performance.now() - started + cost < MARKDOWN_SLICE_MS)) {
        const before = performance.now();
        const holder = wanted.shift();
        if (fill(holder)) done.push(holder);
        cost = performance.now() - before;
      }
      return done.some(above);
    }, emptyMarkdownHolderRoom);
    if (done.length) {
      if (typeof onNodes === 'function') onNodes(done);
      // Code is coloured as it comes into view; diagrams are drawn wherever the text names them.
      enhanceRenderedMarkdown(element, { lazyHighlight: true, diagrams: /mermaid/i.test(markdownPieceRenderings.get(element)?.source || ''), nodes: done })
        .catch((error) => console.warn('markdown enhancement failed:', error));
    }
    if (wanted.length) {
      setTimeout(slice, 0);
      return;
    }
    filling = false;
    if (done.length) schedule();
  };
  const target = root || window;
  target.addEventListener('scroll', schedule, { passive: true });
  document.addEventListener('copy', copy);
  // Also when the view is first drawn (shown after being hidden) or changes size.
  const resizes = new ResizeObserver(schedule);
  resizes.observe(root || document.documentElement);
  resizes.observe(element);
  const view = {
    // Takes in the holders among the nodes just put in, holders made filled counting as filled;
    // answers the nodes that hold something.
    placed(nodes) {
      const holding = [];
      for (const node of nodes) {
        if (node.nodeType !== Node.ELEMENT_NODE || !node.classList.contains(MARKDOWN_PIECE_CLASS)) {
          holding.push(node);
          continue;
        }
        if (!markdownPieceFills.has(node)) {
          markdownPieceFillCount += 1;
          markdownPieceFills.set(node, markdownPieceFillCount);
        }
        if (markdownPieceFills.get(node) > 0) {
          filled.add(node);
          holding.push(node);
        }
      }
      schedule();
      return holding;
    },
    // The nodes taken out for good.
    removed(nodes) {
      for (const node of nodes) filled.delete(node);
    },
    stop() {
      stopped = true;
      target.removeEventListener('scroll', schedule);
      document.removeEventListener('copy', copy);
      resizes.disconnect();
      wanted = [];
      filled.clear();
    },
  };
  markdownNearViews.set(element, view);
  return view;
}

// `onNodes` for the element's placing: its holders are watched, and only those holding something
// are handed on.
function nearMarkdownPiecesHook(element, onNodes) {
  return (nodes) => {
    const view = markdownNearViews.get(element);
    const holding = view ? view.placed(nodes) : nodes;
    if (holding.length && typeof onNodes === 'function') onNodes(holding);
  };
}

// Nodes of the element taken out for good stop being watched.
function forgetNearMarkdownNodes(element, nodes) {
  const view = markdownNearViews.get(element);
  if (view) view.removed(nodes);
}
