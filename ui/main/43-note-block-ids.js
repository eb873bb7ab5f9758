// The block ids that the index writes into a saved note, carried into the editor. Without them the
// next save sends those blocks again without ids, the index hands out new ones, and whatever
// referred to the old ids (block references, backlinks to a block, source references) breaks.
// Only id comments change: text typed while the save was in flight and the user's own white space
// stay as they are.

// An id comment with the blanks before it: the part the index removes from a line.
const NOTE_ID_COMMENT_RE = /\s*<!--\s*id:([a-zA-Z0-9_]+)\s*-->/g;
// The id comment that ends a line, where the index keeps a block's id.
const NOTE_TRAILING_ID_RE = /<!--\s*id:([a-zA-Z0-9_]+)\s*-->\s*$/;

function noteIdComments(line) {
  const found = [];
  for (const match of line.matchAll(NOTE_ID_COMMENT_RE)) {
    found.push({ from: match.index, to: match.index + match[0].length, id: match[1] });
  }
  return found;
}

// What the index keeps of a line when it only moves id comments and trims the line's end.
const noteLineWithoutIds = (line) => line.replace(NOTE_ID_COMMENT_RE, '').replace(/\s+$/, '');

// At most this many added or removed lines are told apart inside the part of two texts that
// differs; past it only edited lines, line for line, are matched there.
const NOTE_LINE_DIFF_LIMIT = 200;

// For each line of `a`, the index of the same line in `b` or -1 (`same` compares two indexes).
// Unchanged lines pair up in order; a run of lines replaced by as many lines pairs line for line
// (edited lines), a run replaced by a different number of lines does not pair.
function pairNoteLines(a, b, same) {
  const pair = new Array(a.length).fill(-1);
  let head = 0;
  while (head < a.length && head < b.length && same(head, head)) {
    pair[head] = head;
    head += 1;
  }
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && same(a.length - 1 - tail, b.length - 1 - tail)) {
    pair[a.length - 1 - tail] = b.length - 1 - tail;
    tail += 1;
  }
  const matches = matchNoteLines(head, a.length - tail, head, b.length - tail, same);
  if (!matches) {
    if (a.length === b.length) for (let i = head; i < a.length - tail; i += 1) pair[i] = i;
    return pair;
  }
  // Between two matched lines (and the ends of the differing part), runs of equal length pair up.
  let fromA = head;
  let fromB = head;
  for (const [i, j] of [...matches, [a.length - tail, b.length - tail]]) {
    if (i - fromA === j - fromB) for (let n = 0; n < i - fromA; n += 1) pair[fromA + n] = fromB + n;
    if (i < a.length - tail) pair[i] = j;
    fromA = i + 1;
    fromB = j + 1;
  }
  return pair;
}

// The matched lines, as [index in a, index in b] in order, of a shortest edit script between
// a[aFrom, aTo) and b[bFrom, bTo) (the greedy difference algorithm); null past the limit.
function matchNoteLines(aFrom, aTo, bFrom, bTo, same) {
  const n = aTo - aFrom;
  const m = bTo - bFrom;
  const max = Math.min(n + m, NOTE_LINE_DIFF_LIMIT);
  const offset = max + 1;
  let v = new Array(2 * max + 3).fill(0);
  const trace = [];
  for (let d = 0; d <= max; d += 1) {
    trace.push(v);
    v = v.slice();
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[offset + k - 1] < v[offset + k + 1]) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && same(aFrom + x, bFrom + y)) {
        x += 1;
        y += 1;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) return backtrackNoteLines(trace, offset, d, n, m, aFrom, bFrom);
    }
  }
  return null;
}

function backtrackNoteLines(trace, offset, depth, n, m, aFrom, bFrom) {
  const matches = [];
  let x = n;
  let y = m;
  for (let d = depth; d >= 0; d -= 1) {
    const v = trace[d];
    const k = x - y;
    const prevK = k === -d || (k !== d && v[offset + k - 1] < v[offset + k + 1]) ? k + 1 : k - 1;
    const prevX = v[offset + prevK];
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      x -= 1;
      y -= 1;
      matches.push([aFrom + x, bFrom + y]);
    }
    x = prevX;
    y = prevY;
  }
  return matches.reverse();
}

// The edits that give one line of the editor exactly the id comment `id` (none when null), placed
// where the index places it: one blank and the comment after the line's own text, before any
// blanks the user left at its end (a cursor there keeps typing into the same block).
function noteLineIdEdits(line, id, offset) {
  const comments = noteIdComments(line);
  let end = 0;
  let segment = 0;
  for (const piece of [...comments, { from: line.length, to: line.length }]) {
    const own = line.slice(segment, piece.from).replace(/\s+$/, '');
    if (own) end = segment + own.length;
    segment = piece.to;
  }
  const insert = id ? ` <!-- id:${id} -->` : '';
  if (id && comments.length === 1 && comments[0].from === end && line.slice(comments[0].from, comments[0].to) === insert) return [];
  if (!id && comments.length === 0) return [];
  const edits = comments.map(({ from, to }) => ({ from, to, insert: '' }));
  if (insert) {
    const at = edits.find((edit) => edit.from === end);
    if (at) at.insert = insert;
    else edits.push({ from: end, to: end, insert });
  }
  edits.sort((x, y) => x.from - y.from);
  return edits.map((edit) => ({ from: offset + edit.from, to: offset + edit.to, insert: edit.insert }));
}

const sameNoteIds = (x, y) => x.length === y.length && x.every((comment, i) => comment.id === y[i].id);

// `sent` is the body a save sent, `saved` the body the back end answered (the file as written, with
// the ids it added or changed), `current` the editor's text now. Answers the edits, in ascending
// order of position in `current`, that give each line the id comments of its saved line. A line is
// left alone when it cannot be matched with certainty (lines added or removed around it while the
// save was in flight) or when its id comments changed meanwhile; the next save then settles it.
function blockIdEditsAfterSave(sent, saved, current) {
  if (typeof sent !== 'string' || typeof saved !== 'string' || typeof current !== 'string' || sent === saved) return [];
  // Whole lines that the three texts share at their start and end need nothing: only the part
  // between is split into lines, so a long note costs little when the save touched a few lines.
  const head = Math.min(sharedLeadingLines(sent, saved), sharedLeadingLines(sent, current));
  const tail = Math.min(sharedTrailingLines(sent, saved, head), sharedTrailingLines(sent, current, head));
  return blockIdEditsBetween(sent.slice(head, sent.length - tail), saved.slice(head, saved.length - tail),
    current.slice(head, current.length - tail)).map((edit) => ({ from: head + edit.from, to: head + edit.to, insert: edit.insert }));
}

const NOTE_COMPARE_PIECE = 4096;

// The length of the whole lines (line breaks included) that both texts begin with.
function sharedLeadingLines(a, b) {
  const limit = Math.min(a.length, b.length);
  let at = 0;
  // Long equal stretches are compared a piece at a time, which is far quicker than by character.
  while (at + NOTE_COMPARE_PIECE <= limit && a.slice(at, at + NOTE_COMPARE_PIECE) === b.slice(at, at + NOTE_COMPARE_PIECE)) {
    at += NOTE_COMPARE_PIECE;
  }
  while (at < limit && a.charCodeAt(at) === b.charCodeAt(at)) at += 1;
  if (at === a.length && at === b.length) return at;
  return at === 0 ? 0 : a.lastIndexOf('\n', at - 1) + 1;
}

// The length of the whole lines (each with the line break before it) that both texts end with,
// leaving the first `head` characters out.
function sharedTrailingLines(a, b, head) {
  const limit = Math.min(a.length, b.length) - head;
  let count = 0;
  while (count + NOTE_COMPARE_PIECE <= limit
    && a.slice(a.length - count - NOTE_COMPARE_PIECE, a.length - count) === b.slice(b.length - count - NOTE_COMPARE_PIECE, b.length - count)) {
    count += NOTE_COMPARE_PIECE;
  }
  while (count < limit && a.charCodeAt(a.length - 1 - count) === b.charCodeAt(b.length - 1 - count)) count += 1;
  const start = a.indexOf('\n', a.length - count);
  return start < 0 ? 0 : a.length - start;
}

function blockIdEditsBetween(sent, saved, current) {
  const sentLines = sent.split('\n');
  const savedLines = saved.split('\n');
  const currentLines = current === sent ? sentLines : current.split('\n');
  // Most lines come back unchanged: only the others are compared without their ids.
  const toSaved = pairNoteLines(sentLines, savedLines,
    (i, j) => sentLines[i] === savedLines[j] || noteLineWithoutIds(sentLines[i]) === noteLineWithoutIds(savedLines[j]));
  const toCurrent = currentLines === sentLines ? null
    : pairNoteLines(sentLines, currentLines, (i, k) => sentLines[i] === currentLines[k]);
  const starts = [];
  let start = 0;
  for (const line of currentLines) {
    starts.push(start);
    start += line.length + 1;
  }
  const edits = [];
  for (let i = 0; i < sentLines.length; i += 1) {
    const j = toSaved[i];
    const k = toCurrent ? toCurrent[i] : i;
    if (j < 0 || k < 0 || sentLines[i] === savedLines[j]) continue;
    const line = currentLines[k];
    if (!sameNoteIds(noteIdComments(sentLines[i]), noteIdComments(line))) continue;
    const wanted = noteIdComments(savedLines[j]);
    const trailing = NOTE_TRAILING_ID_RE.exec(savedLines[j]);
    if (wanted.length > 1 || (wanted.length === 1 && !trailing)) continue;
    edits.push(...noteLineIdEdits(line, trailing ? trailing[1] : null, starts[k]));
  }
  return edits;
}

// The text with the edits applied (ascending, not overlapping, positions in the original text).
function applyNoteTextEdits(text, edits) {
  let out = '';
  let at = 0;
  for (const edit of edits) {
    out += text.slice(at, edit.from) + edit.insert;
    at = edit.to;
  }
  return out + text.slice(at);
}

// Where a position of the original text lies after the edits; a position at an insertion ends
// after the inserted text.
function mapNoteTextPosition(position, edits) {
  let shift = 0;
  for (const edit of edits) {
    if (position < edit.from) break;
    if (position <= edit.to) return edit.from + shift + edit.insert.length;
    shift += edit.insert.length - (edit.to - edit.from);
  }
  return position + shift;
}
