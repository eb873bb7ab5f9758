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

// The top and height of the view of the element's scrolling box, in the page's viewport.
function markdownViewBox(root) {
  return root ? { top: root.getBoundingClientRect().top + root.clientTop, height: root.clientHeight }
    : { top: 0, height: window.innerHeight };
}

// The first child of `element` whose bottom is at or below the view's top: the reader's first piece.
const markdownViewAnchor = (element, top) => element.children[firstMarkdownHolderBelow(element.children, top)] || null;

// Runs `change`, which changes nodes of `element`, and then makes up for how far the change moved
// the reader's first piece. The pieces above the view whose room is only a guess or a past measure
// give or take the difference: `roomOf(node, view)` (the view's top and height in the page's
// viewport) answers such a node's room as { height, set(height) }, else null. Only what they
// cannot take moves the scroll position, as WebKit stops an animated scroll (End, Page Down) where
// a script sets the position, short of where the key was taking it. `change` gets a test of
// whether a node lies above the reader's first piece, and answers whether it changed any such
// node: only then is the page laid out here.
function keepingMarkdownView(element, change, roomOf) {
  const when = markdownViewKeeping.get(element);
  const root = scrollingAncestorOf(element);
  if ((when && !when()) || !element.isConnected) return change(() => false);
  const view = markdownViewBox(root);
  const anchor = markdownViewAnchor(element, view.top);
  if (!anchor) return change(() => false);
  const before = anchor.getBoundingClientRect().top;
  const above = (node) => node !== anchor && Boolean(anchor.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_PRECEDING);
  const changedAbove = change(above);
  if (!changedAbove || !anchor.isConnected) return changedAbove;
  let moved = anchor.getBoundingClientRect().top - before;
  if (Math.abs(moved) < 0.5) return changedAbove;
  // Every room is read before any is written, so the page is laid out once.
  const rooms = [];
  for (let node = anchor.previousElementSibling; node && Math.abs(moved) >= 0.5; node = node.previousElementSibling) {
    const room = roomOf(node, view);
    if (!room) continue;
    const given = moved > 0 ? Math.min(moved, room.height) : moved;
    if (given) rooms.push([room, room.height - given]);
    moved -= given;
  }
  for (const [room, height] of rooms) room.set(height);
  // A room the engine was laying out after all (near the view) took nothing.
  if (rooms.length) moved = anchor.getBoundingClientRect().top - before;
  if (Math.abs(moved) >= 0.5) {
    if (root) root.scrollTop += moved;
    else window.scrollBy(0, moved);
  }
  return changedAbove;
}

// The room of a huge text's empty holder (see startNearMarkdownPieces): its height, a guess until
// its piece was once drawn.
function emptyMarkdownHolderRoom(node) {
  if (markdownPieceFill(node) !== 0) return null;
  return { height: emptyMarkdownPieceHeight(node), set: (height) => { node.style.height = `${height}px`; } };
}

// How far past the view, in view heights, the pieces of a text laid out only near the view
// (`content-visibility: auto` on each piece) are laid out here first.
const MARKDOWN_MEASURE_VIEWS = 1;
// How far above the view, in view heights, a piece is taken as skipped by the engine (it lays out
// `content-visibility: auto` pieces somewhat past the view).
const MARKDOWN_SKIPPED_VIEWS = 2;
// Element -> what measures its pieces.
const markdownMeasuringViews = new WeakMap();

// Lays out each piece of the element that comes near the view before the browser does, and gives
// it the height it had as the room it takes while skipped. The browser lays a skipped piece out
// only once it is in the view, and does so after the page's scripts have run for that frame: the
// text moved for a frame before anything could move it back. Here a frame's scripts lay out the
// pieces within a view height of the view, keeping what the reader sees in place. A piece is laid
// out again once the view's width changed, or once it gave room for another.
function measureMarkdownPiecesNearView(element) {
  if (markdownMeasuringViews.has(element)) return;
  const root = scrollingAncestorOf(element);
  // Piece -> the view's width it was laid out at.
  const measured = new WeakMap();
  let checking = false;
  // A piece well above the view is skipped, as tall as its intrinsic size: that is its room, and
  // it is measured again once near.
  const skippedRoom = (piece, view) => {
    if (!piece.classList.contains(MARKDOWN_PIECE_CLASS)) return null;
    const box = piece.getBoundingClientRect();
    if (box.bottom > view.top - MARKDOWN_SKIPPED_VIEWS * view.height) return null;
    return { height: box.height, set: (height) => {
      piece.style.setProperty('contain-intrinsic-block-size', `${height}px`);
      measured.delete(piece);
    } };
  };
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
    }, skippedRoom);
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

// Keys that only change what the next key does.
const MARKDOWN_MODIFIER_KEYS = new Set(['Alt', 'AltGraph', 'Control', 'Meta', 'Shift']);
// Element -> what it shows, for the view kept at an edge (followMarkdownViewEdge).
const markdownViewEdges = new WeakMap();

// Keeps the element's view at its end from when the reader asks for it with End or Ctrl+End (at its
// start with Home or Ctrl+Home) until the reader moves the view (another key, the wheel, a press)
// or the element shows another `subject` (a note). A long text's pieces near its end are drawn
// once the key's scroll comes near them, most of them taller than the room they stood in: the
// key's scroll stopped where the end had been, thousands of pixels short of it; pieces drawn on
// the way up can likewise move the start. The view is put at its edge once the key's scroll is
// over (the position the same a frame later), as WebKit stops an animated scroll where a script
// sets the position, and again each time what is drawn meanwhile moves the edge.
function followMarkdownViewEdge(element, subject) {
  const shown = markdownViewEdges.get(element);
  if (shown) {
    shown.subject = subject;
    return;
  }
  // `edge` is 'end' or 'start', for the key that asked.
  const state = { subject, wanted: undefined, edge: 'end' };
  markdownViewEdges.set(element, state);
  const root = scrollingAncestorOf(element);
  const scroller = root || document.scrollingElement;
  let checking = false;
  let last = NaN;
  const wanted = () => state.wanted !== undefined && state.wanted === state.subject;
  const check = () => {
    checking = false;
    const when = markdownViewKeeping.get(element);
    if (!wanted() || !element.isConnected || (when && !when())) return;
    const top = scroller.scrollTop;
    const moving = top !== last;
    last = top;
    const edge = state.edge === 'end' ? scroller.scrollHeight - scroller.clientHeight : 0;
    // At the edge, it is looked at again once the view scrolls or the element changes size.
    if (Math.abs(top - edge) <= 1) return;
    if (!moving) {
      scroller.scrollTop = edge;
      last = scroller.scrollTop;
    }
    schedule();
  };
  const schedule = () => {
    if (checking || !wanted()) return;
    checking = true;
    requestAnimationFrame(check);
  };
  // Whether the key scrolls this view: the caret or the focus is in it, and not in a field.
  const scrollsView = (event) => {
    const target = event.target;
    if (target && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.nodeName))) return false;
    const selection = document.getSelection();
    return scroller.contains(document.activeElement) || Boolean(selection && selection.focusNode && scroller.contains(selection.focusNode));
  };
  // After the page's own handlers: a key one of them took scrolls nothing.
  window.addEventListener('keydown', (event) => {
    if (MARKDOWN_MODIFIER_KEYS.has(event.key)) return;
    const edge = event.key === 'End' ? 'end' : event.key === 'Home' ? 'start' : null;
    const follows = edge && !event.shiftKey && !event.altKey && !event.metaKey && !event.defaultPrevented && scrollsView(event);
    state.wanted = follows ? state.subject : undefined;
    if (follows) state.edge = edge;
    last = scroller.scrollTop;
    schedule();
  });
  const moved = () => {
    state.wanted = undefined;
  };
  for (const type of ['wheel', 'pointerdown', 'touchstart']) window.addEventListener(type, moved, { capture: true, passive: true });
  (root || window).addEventListener('scroll', schedule, { passive: true });
  new ResizeObserver(schedule).observe(element);
}
