// A long text's view keeps what the reader sees where it is when a piece above it changes height.
// A piece drawn for the first time is seldom as tall as the room it stood in, and WebKit does not
// move the scroll position to make up for it: scrolling up, the text jumped by the difference each
// time a piece came near (hundreds of pixels for prose, thousands for a log of short code lines).

// Element -> a function answering whether its view may be moved to keep what it shows in place. A
// view beside an editor in the same scrolling box answers false: moving the box would move the
// editor's text under the caret instead.
const markdownViewKeeping = new WeakMap();

function keepMarkdownViewWhen(element, when) {
  markdownViewKeeping.set(element, when);
}

// The top of the view of the element's scrolling box, in the page's viewport.
function markdownViewTop(root) {
  return root ? root.getBoundingClientRect().top + root.clientTop : 0;
}

// The first child of `element` whose bottom is at or below the view's top: the reader's first piece.
const markdownViewAnchor = (element, top) => element.children[firstMarkdownHolderBelow(element.children, top)] || null;

// Runs `change`, which changes nodes of `element`, and then scrolls the view by as much as the
// change moved the reader's first piece. `change` gets a test of whether a node lies above that
// piece, and answers whether it changed any such node: only then is the page laid out here.
function keepingMarkdownView(element, change) {
  const when = markdownViewKeeping.get(element);
  const root = scrollingAncestorOf(element);
  if ((when && !when()) || !element.isConnected) return change(() => false);
  const anchor = markdownViewAnchor(element, markdownViewTop(root));
  if (!anchor) return change(() => false);
  const before = anchor.getBoundingClientRect().top;
  const above = (node) => node !== anchor && Boolean(anchor.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_PRECEDING);
  const changedAbove = change(above);
  if (!changedAbove || !anchor.isConnected) return changedAbove;
  const moved = anchor.getBoundingClientRect().top - before;
  if (moved) {
    if (root) root.scrollTop += moved;
    else window.scrollBy(0, moved);
  }
  return changedAbove;
}

// How far past the view, in view heights, the pieces of a text laid out only near the view
// (`content-visibility: auto` on each piece) are laid out here first.
const MARKDOWN_MEASURE_VIEWS = 1;
// Element -> what measures its pieces.
const markdownMeasuringViews = new WeakMap();

// Lays out each piece of the element that comes near the view before the browser does, and gives
// it the height it had as the room it takes while skipped. The browser lays a skipped piece out
// only once it is in the view, and does so after the page's scripts have run for that frame: the
// text moved for a frame before anything could move it back. Here a frame's scripts lay out the
// pieces within a view height of the view, moving the view by what those above it grew. A piece
// is laid out again once the view's width changed.
function measureMarkdownPiecesNearView(element) {
  if (markdownMeasuringViews.has(element)) return;
  const root = scrollingAncestorOf(element);
  // Piece -> the view's width it was laid out at.
  const measured = new WeakMap();
  let checking = false;
  const check = () => {
    checking = false;
    const when = markdownViewKeeping.get(element);
    if (!element.isConnected || element.classList.contains(MARKDOWN_NEAR_PIECES_CLASS) || (when && !when())) return;
    const view = root ? root.getBoundingClientRect() : { top: 0, bottom: window.innerHeight, height: window.innerHeight };
    if (!(view.height > 0)) return;
    const width = element.clientWidth;
    const top = view.top - MARKDOWN_MEASURE_VIEWS * view.height;
    const bottom = view.bottom + MARKDOWN_MEASURE_VIEWS * view.height;
    const children = element.children;
    const pending = [];
    for (let i = firstMarkdownHolderBelow(children, top); i < children.length; i += 1) {
      const piece = children[i];
      if (piece.getBoundingClientRect().top > bottom) break;
      if (piece.classList.contains(MARKDOWN_PIECE_CLASS) && measured.get(piece) !== width) pending.push(piece);
    }
    if (!pending.length) return;
    keepingMarkdownView(element, (above) => {
      for (const piece of pending) piece.style.setProperty('content-visibility', 'visible');
      // Every height is read before any is written, so the page is laid out once.
      const heights = pending.map((piece) => piece.getBoundingClientRect().height);
      pending.forEach((piece, i) => {
        piece.style.setProperty('contain-intrinsic-block-size', `${heights[i]}px`);
        piece.style.removeProperty('content-visibility');
        measured.set(piece, width);
      });
      return pending.some(above);
    });
  };
  const schedule = () => {
    if (checking) return;
    checking = true;
    requestAnimationFrame(check);
  };
  const target = root || window;
  target.addEventListener('scroll', schedule, { passive: true });
  // Also as pieces come in, and when the view is first drawn or changes size.
  const resizes = new ResizeObserver(schedule);
  resizes.observe(root || document.documentElement);
  resizes.observe(element);
  markdownMeasuringViews.set(element, () => {
    target.removeEventListener('scroll', schedule);
    resizes.disconnect();
  });
  schedule();
}

function stopMeasuringMarkdownPieces(element) {
  const stop = markdownMeasuringViews.get(element);
  if (stop) stop();
  markdownMeasuringViews.delete(element);
}
