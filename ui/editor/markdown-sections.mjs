// The editor's Markdown parse in sections. A long note is parsed as stretches that start where
// nothing can be open (a line at the left margin after an empty line), each parsed on its own, and
// a changed text parses again only the stretch that changed: a keystroke in a 1 MB note costs the
// parse of a few kilobytes instead of a walk over the whole note's tree. The tree is the one the
// whole text gives, with each stretch's blocks under an anonymous node that cursors step through.
import { NodeType, Parser, Tree } from '@lezer/common';

// A stretch is at least this long unless an unchanged stretch of the earlier parse starts sooner.
export const SECTION_CHARS = 4096;
// Text before the editor's view is left for later only when there is at least this much of it.
const SKIP_MIN_CHARS = 2 * SECTION_CHARS;

// A line that can only begin a block of its own after an empty line: not indented (a list item's
// continuation), not a list or quote marker (the list or quote would go on), not a digit (an
// ordered list). Open fences and raw HTML are caught by the stretch's own parse.
const SECTION_START_RE = /[A-Za-z#`~[!<|_(]/;

const parsedSections = new WeakMap();

// Where the editor's view starts, while a parse up to it runs from outside the editor's own parse.
let viewStart = null;

// Runs `parse` with the editor's view taken to start at `from`. A parse asked for from outside
// (ensureSyntaxTree) takes the view to start at the text's start, so without it nothing before the
// view would be left for later.
export function withViewStart(from, parse) {
  const outer = viewStart;
  viewStart = from;
  try {
    return parse();
  } finally {
    viewStart = outer;
  }
}

// Whether a stretch may start at `pos` as far as the characters around it tell.
function startsSection(input, pos) {
  if (pos < 2 || pos >= input.length) return false;
  const around = input.read(pos - 2, pos + 1);
  return around[0] === '\n' && around[1] === '\n' && SECTION_START_RE.test(around[2]);
}

// The first position from `from` on where a stretch may start, or -1.
function nextSectionStart(input, from, to) {
  const step = 8192;
  for (let at = Math.max(from, 2); at < to; at += step) {
    const text = input.read(at - 2, Math.min(to, at + step));
    for (let i = text.indexOf('\n\n'); i >= 0 && at - 2 + i + 2 < to; i = text.indexOf('\n\n', i + 1)) {
      const pos = at - 2 + i + 2;
      if (pos >= at && startsSection(input, pos)) return pos;
    }
  }
  return -1;
}

// The last position in [from, to] where a stretch may start, or -1. `input` reads text as a
// parser's input does.
export function lastSectionStart(input, from, to) {
  const start = Math.max(from, 2);
  if (start > to) return -1;
  const text = input.read(start - 2, Math.min(input.length, to + 1));
  for (let i = text.lastIndexOf('\n\n'); i >= 0; i = i > 0 ? text.lastIndexOf('\n\n', i - 1) : -1) {
    const pos = start + i;
    if (pos <= to && startsSection(input, pos)) return pos;
  }
  return -1;
}

// Whether nothing of the stretch's parse reaches its end (an open fence or raw HTML block runs
// over the empty line into whatever follows).
function sectionClosed(tree) {
  const last = tree.children.length ? tree.children.length - 1 : -1;
  if (last < 0) return true;
  return tree.positions[last] + tree.children[last].length < tree.length - 1;
}

class SectionedParse {
  constructor(base, sectionChars, context, input, fragments, to) {
    this.base = base;
    this.sectionChars = sectionChars;
    this.context = context;
    this.input = input;
    this.end = to;
    this.pos = 0;
    this.stoppedAt = null;
    this.sections = [];
    this.parsing = null;
    this.reusable = reusableSections(fragments, input);
  }

  get parsedPos() {
    return this.parsing ? Math.max(this.pos, this.parsing.parse.parsedPos) : this.pos;
  }

  stopAt(pos) {
    this.stoppedAt = pos;
    if (this.parsing) this.parsing.parse.stopAt(Math.max(pos, this.parsing.from));
  }

  advance() {
    if (this.parsing) return this.advanceSection();
    if (this.pos >= this.end || (this.stoppedAt != null && this.pos >= this.stoppedAt)) return this.finish();
    while (this.reusable.length && this.reusable[0].from < this.pos) this.reusable.shift();
    const kept = this.reusable[0];
    if (kept && kept.from === this.pos) {
      this.reusable.shift();
      this.sections.push(kept);
      this.pos = kept.to;
      return null;
    }
    if (this.skipBeforeView(kept)) return null;
    let to = nextSectionStart(this.input, this.pos + this.sectionChars, this.end);
    if (kept && startsSection(this.input, kept.from) && (to < 0 || kept.from < to)) to = kept.from;
    // A parse told to stop where a stretch may start ends with a whole stretch there, which the
    // next parse takes as it is.
    const stop = this.stoppedAt;
    if (stop != null && stop > this.pos && (to < 0 || stop < to) && startsSection(this.input, stop)) to = stop;
    this.startSection(this.pos, to < 0 ? this.end : to);
    return null;
  }

  // In the editor, the text between here and the view is left unparsed (an empty stretch) and the
  // editor is told to parse it once it comes into view, or when the whole tree is asked for: after
  // a jump to the end of a long note, each key parsed on towards the view for 20 ms and the
  // editor's own idle parse took 100 ms at a time while keys waited. The stretch ends where a
  // stretch may start, at or before the view's start, so the blocks in view are the whole text's
  // unless something left open before them runs on, which the later parse of the skipped text
  // mends.
  skipBeforeView(kept) {
    const context = this.context && this.context();
    if (!context || !context.viewport) return false;
    const limit = Math.min(viewStart != null ? viewStart : context.viewport.from, this.stoppedAt != null ? this.stoppedAt : this.end, kept ? kept.from : this.end);
    if (limit - this.pos < SKIP_MIN_CHARS) return false;
    const to = lastSectionStart(this.input, limit - 4 * this.sectionChars, limit);
    if (to - this.pos < SKIP_MIN_CHARS || to >= this.end) return false;
    context.skipUntilInView(this.pos, to);
    this.sections.push({ from: this.pos, to, tree: new Tree(NodeType.none, [], [], to - this.pos), closed: true, partial: false, skipped: true });
    this.pos = to;
    return true;
  }

  startSection(from, to) {
    const parse = this.base.startParse(this.input, [], [{ from, to }]);
    if (this.stoppedAt != null) parse.stopAt(Math.max(this.stoppedAt, from));
    this.parsing = { from, to, parse };
  }

  advanceSection() {
    const { from, to, parse } = this.parsing;
    const tree = parse.advance();
    if (!tree) return null;
    this.parsing = null;
    const complete = from + tree.length >= to;
    const closed = sectionClosed(tree);
    if (complete && to < this.end && !closed) {
      // Something stays open at the cut: the rest of the text is one stretch.
      this.startSection(from, this.end);
      return null;
    }
    this.sections.push({ from, to: from + tree.length, tree, closed: complete && closed, partial: !complete });
    this.pos = from + tree.length;
    return complete ? null : this.finish();
  }

  finish() {
    const length = this.pos;
    if (this.sections.length === 1 && this.sections[0].from === 0) {
      const only = this.sections[0];
      parsedSections.set(only.tree, [only]);
      return only.tree;
    }
    const type = this.sections.length ? this.sections[0].tree.type : this.base.nodeSet.types[1];
    const children = this.sections.map(({ tree }) => new Tree(NodeType.none, tree.children, tree.positions, tree.length));
    const tree = new Tree(type, children, this.sections.map((section) => section.from), length);
    parsedSections.set(tree, this.sections);
    return tree;
  }
}

// The stretches of earlier parses that the fragments keep whole, in the new text's positions and in
// order. A stretch that ended before more text is kept only where a stretch may still end there.
function reusableSections(fragments, input) {
  const found = [];
  for (const fragment of fragments) {
    const sections = parsedSections.get(fragment.tree);
    if (!sections) continue;
    for (const section of sections) {
      // Skipped text is parsed, or skipped again, by whichever parse reaches it.
      if (section.partial || section.skipped) continue;
      const from = section.from - fragment.offset;
      const to = section.to - fragment.offset;
      if (from < fragment.from || to > fragment.to) continue;
      if (to < input.length && !(section.closed && startsSection(input, to))) continue;
      found.push({ from, to, tree: section.tree, closed: section.closed, partial: false });
    }
  }
  return found.sort((a, b) => a.from - b.from);
}

class SectionedParser extends Parser {
  constructor(base, sectionChars, context) {
    super();
    this.base = base;
    this.sectionChars = sectionChars;
    this.context = context;
    this.nodeSet = base.nodeSet;
  }

  createParse(input, fragments, ranges) {
    // Nested use (a range inside another language's text) parses as the base parser does.
    if (ranges.length !== 1 || ranges[0].from !== 0 || ranges[0].to !== input.length) {
      return this.base.createParse(input, fragments, ranges);
    }
    return new SectionedParse(this.base, this.sectionChars, this.context, input, fragments, input.length);
  }
}

// A parser that gives the trees `base` (a Markdown parser) gives, parsed and reused in stretches of
// about `sectionChars` characters. `context`, when given, answers the editor's parse under way
// (its `viewport` and `skipUntilInView`), or null: text before the view is then skipped until it
// comes into view.
export function sectionedMarkdownParser(base, sectionChars = SECTION_CHARS, context = null) {
  return new SectionedParser(base, sectionChars, context);
}

// Where the first text left unparsed by `tree` (a tree of this parser) starts, or -1.
export function skippedTextStart(tree) {
  const sections = parsedSections.get(tree);
  const skipped = sections ? sections.find((section) => section.skipped) : null;
  return skipped ? skipped.from : -1;
}
