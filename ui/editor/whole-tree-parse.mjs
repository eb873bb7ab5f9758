// The editor's parse of the whole text in short slices, so that a jump far into a long note finds
// its syntax tree ready. Each slice parses up to a position it can reach in its time: when the
// text changes, the editor keeps only a parse that reached its end, so a slice cut short by its
// time lost its work at the next key, and while typing went on the parse made no headway.
import { ensureSyntaxTree, syntaxTree } from '@codemirror/language';
import { lastSectionStart, SECTION_CHARS, skippedTextStart, withViewStart } from './markdown-sections.mjs';

// The text a slice starts with, and its bounds as it adapts to the pace of the parse.
const CHUNK_CHARS = 32 * 1024;
const CHUNK_MIN_CHARS = SECTION_CHARS;
const CHUNK_MAX_CHARS = 512 * 1024;

export class WholeTreeParse {
  // `sliceMs`: how long one slice may hold the page.
  constructor(sliceMs) {
    this.sliceMs = sliceMs;
    // The state whose tree `reached` was read from, and how far that state's text is parsed for
    // certain.
    this.state = null;
    this.reached = 0;
    this.chunk = CHUNK_CHARS;
  }

  // One slice on `state`. Answers the whole tree once there is one (it may not be the state's own
  // tree yet: an empty transaction puts it there), else null: another slice is due.
  step(state) {
    const length = state.doc.length;
    if (state !== this.state) {
      const tree = syntaxTree(state);
      // Text the editor's parse skipped on its way to the view is parsed here too.
      const skipped = skippedTextStart(tree);
      this.reached = skipped >= 0 ? skipped : Math.min(tree.length, length);
      this.state = state;
    }
    // The slice goes on to the next end as long as it has time: a parse under way is kept as
    // long as the text does not change.
    const input = { length, read: (from, to) => state.doc.sliceString(from, to) };
    const deadline = performance.now() + this.sliceMs;
    for (;;) {
      const left = deadline - performance.now();
      if (left <= 0) return null;
      const from = this.reached;
      let upto = Math.min(length, from + this.chunk);
      // Ending where a stretch may start leaves no partial stretch to parse again.
      const start = upto < length ? lastSectionStart(input, Math.max(from + 1, upto - 2 * SECTION_CHARS), upto) : -1;
      if (start > from) upto = start;
      const started = performance.now();
      const tree = ensureSyntaxTree(state, upto, left);
      const elapsed = performance.now() - started;
      if (!tree) {
        this.chunk = Math.max(CHUNK_MIN_CHARS, Math.round(this.chunk / 2));
        return null;
      }
      this.reached = upto;
      if (upto >= length) return tree;
      // What the pace fits in half a slice; text found parsed already says nothing of the pace.
      const chunk = elapsed < this.sliceMs / 4 ? this.chunk * 2 : ((upto - from) / elapsed) * this.sliceMs * 0.5;
      this.chunk = Math.max(CHUNK_MIN_CHARS, Math.min(CHUNK_MAX_CHARS, Math.round(chunk)));
    }
  }
}

// The editor's parse up to the end of `viewport`, as a key there parses: text before the view is
// left for later. Answers the tree when it reached that far in `timeout` ms, else null.
export function parseToView(state, viewport, timeout) {
  return withViewStart(viewport.from, () => ensureSyntaxTree(state, viewport.to, timeout));
}

// How long one slice may hold the page.
const SLICE_MS = 10;
// How long the parse up to a view the tree does not reach may take; a key there would take as long.
const VIEW_PARSE_MS = 20;
// How long the slices keep away after the user changed the text or moved the cursor: longer than
// the gap between two keys while typing.
const PAUSE_MS = 500;

// Runs a WholeTreeParse on a view in slices from timers, and puts the whole tree into the state
// with an empty transaction. While the user types or moves the cursor the slices wait: WebKit
// cannot tell the page that a key is waiting, so a slice run between two keys held the next one up
// to a slice's time (and the keys' frames too). The text in view is parsed by the editor itself
// meanwhile, except after a jump or a scroll into text the tree does not reach: that is parsed in
// the task after the view moved, pause or not. The editor's own parse of it waited for an idle
// moment (half a second in WebKit), so the first key there parsed it and drew all the text in view
// again, coloured. `options.fromUser(tr)`: whether a transaction is the user's.
export class BackgroundParse {
  constructor(view, { fromUser, sliceMs = SLICE_MS, pauseMs = PAUSE_MS, now = () => performance.now() }) {
    this.view = view;
    this.fromUser = fromUser;
    this.pauseMs = pauseMs;
    this.now = now;
    this.parse = new WholeTreeParse(sliceMs);
    this.timer = null;
    this.viewTimer = null;
    this.pausedUntil = 0;
    this.schedule(0);
  }

  // `update`: the view's update (its transactions, whether the text changed).
  update(update) {
    if (update.transactions.some((tr) => (tr.docChanged || tr.selection) && this.fromUser(tr))) this.pausedUntil = this.now() + this.pauseMs;
    if (update.docChanged) this.schedule(0);
    if (this.viewTimer == null && this.viewUnparsed()) this.viewTimer = setTimeout(() => this.parseView(), 0);
  }

  viewUnparsed() {
    const { viewport } = this.view;
    return Boolean(viewport) && syntaxTree(this.view.state).length < viewport.to;
  }

  parseView() {
    this.viewTimer = null;
    if (!this.viewUnparsed()) return;
    const state = this.view.state;
    const tree = parseToView(state, this.view.viewport, VIEW_PARSE_MS);
    if (tree && tree !== syntaxTree(state)) this.view.dispatch({});
  }

  schedule(delay) {
    if (this.timer == null) this.timer = setTimeout(() => this.step(), delay);
  }

  step() {
    this.timer = null;
    const wait = this.pausedUntil - this.now();
    if (wait > 0) {
      this.schedule(wait);
      return;
    }
    const state = this.view.state;
    const tree = this.parse.step(state);
    if (!tree) this.schedule(0);
    else if (tree !== syntaxTree(state)) this.view.dispatch({});
  }

  destroy() {
    if (this.timer != null) clearTimeout(this.timer);
    if (this.viewTimer != null) clearTimeout(this.viewTimer);
    this.timer = null;
    this.viewTimer = null;
  }
}
