// A long note drawn in pieces, cut past the block limit, must draw the blocks `marked` draws for the
// whole text, and a point in what a block draws must map back to the place in the text that draws
// just that much. Seeded random notes of the blocks people write, from under the limit to a few
// times past it. HALVO_DRAWING_SEED and HALVO_DRAWING_NOTES choose other notes; a failure prints
// its seed.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, markdownHarness } from './support/load-script.mjs';

const harness = markdownHarness('ui/main/02-markdown-pieces.js', 'ui/main/03-markdown-drawn-places.js');
const marked = evaluate(harness, 'marked');
const lexOptions = evaluate(harness, 'markdownLexOptions')(false);
const lexBlocks = evaluate(harness, 'lexMarkdownBlocks');
const lexInline = evaluate(harness, 'lexMarkdownInline');
const pieceBlocks = evaluate(harness, 'markdownPieceBlocks');
const pieceReader = evaluate(harness, 'markdownPieceReader');
const settleLinks = evaluate(harness, 'settleMarkdownLinks');
const normalize = evaluate(harness, 'normalizeMarkdownSource');
const drawnTextPlace = evaluate(harness, 'markdownDrawnTextPlace');
const blockLimit = evaluate(harness, 'MARKDOWN_BLOCK_LIMIT_CHARS');

const FIRST_SEED = Number(process.env.HALVO_DRAWING_SEED || 1);
const NOTES = Number(process.env.HALVO_DRAWING_NOTES || 8);
// Points placed in each note.
const POINTS = 120;

function random(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const below = (n) => Math.floor(next() * n);
  return { next, below, pick: (list) => list[below(list.length)], chance: (p) => next() < p };
}

const WORDS = ['harbour', 'tide', 'ferry', 'rope', 'anchor', 'lantern', 'seed', 'bed', 'soil', 'row', 'plan', 'rain', 'crate', 'a', 'of', 'the'];

// A line of text with the inline markup people write; `start` is what may begin it.
function inlineLine(r, start) {
  const parts = [];
  if (start === 'html') parts.push(r.pick(['<b>Note:</b>', '<span title="a b">aside</span>', '<em>So</em>', '<kbd>Ctrl</kbd>']));
  const count = 3 + r.below(10);
  for (let i = 0; i < count; i += 1) {
    const word = () => r.pick(WORDS);
    switch (r.below(12)) {
      case 0: parts.push(`[the ${word()}](https://example.org/${word()}/${word()}/${word()})`); break;
      case 1: parts.push(`*${word()} ${word()}*`); break;
      case 2: parts.push(`**${word()}**`); break;
      case 3: parts.push(`\`${word()} ${word()}\``); break;
      case 4: parts.push(`[[${word()} ${word()}]]`); break;
      case 5: parts.push(`[[${word()}|the ${word()}]]`); break;
      case 6: parts.push(`<b>${word()}</b>`); break;
      case 7: parts.push(`~~${word()}~~`); break;
      case 8: parts.push(`${word()} &amp; ${word()}`); break;
      default: parts.push(word());
    }
  }
  const line = parts.join(' ');
  // A line must not begin another block by chance.
  return start === 'html' ? line : `${r.pick(['Then', 'Also', 'Later', 'We'])} ${line}`;
}

// A list: nested items, lazy lines (some beginning with inline HTML), its items apart by `spacing`
// (blank lines make it loose) or at random.
function list(r, marker, depth = 0, spacing = null) {
  const ordered = marker === '1.' || marker === '1)';
  const items = [];
  const count = 1 + r.below(6);
  for (let i = 0; i < count; i += 1) {
    const mark = ordered ? `${i + 1}${marker[1]}` : marker;
    const pad = ' '.repeat(depth === 0 ? 0 : depth * (ordered ? 3 : 2));
    const indent = ' '.repeat(mark.length + 1);
    let item = `${pad}${mark} ${r.chance(0.1) ? '[ ] ' : ''}${inlineLine(r)}`;
    if (r.chance(0.3)) item += `\n${pad}${indent}${inlineLine(r)}`;
    if (r.chance(0.2)) item += `\n${inlineLine(r, r.chance(0.6) ? 'html' : 'text')}`;
    if (depth < 2 && r.chance(0.2)) item += `\n${list(r, r.pick(['-', '*', '1.']), depth + 1)}`;
    items.push(item);
  }
  return items.join(spacing ?? (r.chance(0.3) ? '\n\n' : '\n'));
}

function table(r, rows) {
  const cells = 2 + r.below(3);
  const row = () => `| ${Array.from({ length: cells }, () => r.chance(0.5) ? inlineLine(r).slice(5, 40).replace(/[|`]/g, '') : r.pick(WORDS)).join(' | ')} |`;
  return [row(), `|${' --- |'.repeat(cells)}`, ...Array.from({ length: rows }, row)].join('\n');
}

function block(r) {
  switch (r.below(11)) {
    case 0: return `## ${inlineLine(r)}`;
    case 1: return `${inlineLine(r)}\n${r.pick(['===', '---'])}`;
    case 2: return `> ${inlineLine(r)}\n> ${inlineLine(r)}${r.chance(0.3) ? `\n${inlineLine(r)}` : ''}`;
    case 3: return `\`\`\`${r.pick(['', 'js', 'text'])}\nconst ${r.pick(WORDS)} = [1, 2];\n\n# not a heading ${r.pick(WORDS)}\n\`\`\``;
    case 4: return table(r, 1 + r.below(8));
    case 5: return '---';
    case 6: case 7: return list(r, r.pick(['-', '*', '+', '1.', '1)']));
    default: return Array.from({ length: 1 + r.below(3) }, (_, i) => inlineLine(r, i && r.chance(0.2) ? 'html' : 'text')).join('\n');
  }
}

// A note of about `size` characters: ordinary blocks, and runs of lists long enough that the cut
// reads them block by block, and now and then a list or table past the limit that it cuts in parts.
function note(r, size) {
  const blocks = ['# Log'];
  let length = 0;
  while (length < size) {
    let next;
    if (r.chance(0.06)) {
      // Lists of one marker past blank lines are one list, cut in parts past the limit.
      const run = [];
      const one = r.chance(0.5);
      const markers = one ? ['-'] : ['-', '*', '+', '1.'];
      const spacing = one ? r.pick(['\n', '\n\n']) : null;
      const runLength = blockLimit * (0.5 + 1.5 * r.next());
      for (let at = 0; at < runLength; at += run.at(-1).length + 2) run.push(list(r, r.pick(markers), 0, spacing));
      next = run.join(spacing === '\n' ? '\n' : '\n\n');
    } else if (r.chance(0.01)) {
      next = table(r, 3000);
    } else {
      next = block(r);
    }
    blocks.push(next);
    length += next.length + 2;
  }
  return `${blocks.join('\n\n')}\n`;
}

// The HTML of each block of the text drawn whole, as marked reads it.
function wholeBlocks(text) {
  const lexer = lexBlocks(text, lexOptions);
  lexInline(lexer, lexer.tokens.links, new Set());
  return pieceBlocks(lexer.tokens, lexOptions).map((b) => b.html).filter(Boolean);
}

const SEAM = '<div class="markdown-continues"></div>\n';

// A block cut in two drawn as one again: a list counting on, a table's rows under its header
// again, a paragraph's lines, code.
function joined(before, after) {
  const joins = [
    [/<\/(?:ul|ol)>\n$/, /^<(?:ul|ol)(?: start="\d+")?>\n/, ''],
    [/<\/tbody><\/table>\n$/, /^<table>\n<thead>[\s\S]*?<\/thead>\n<tbody>/, ''],
    [/<\/code><\/pre>\n$/, /^<pre><code[^>]*>/, ''],
    [/<\/p>\n$/, /^<p>/, before.endsWith(' </p>\n') ? '' : '\n'],
  ];
  for (const [end, start, glue] of joins) if (end.test(before) && start.test(after)) return before.replace(end, '') + glue + after.replace(start, '');
  return null;
}

// A list's items without the paragraphs a loose list draws them in. Each part of a list cut in
// parts is drawn tight or loose by its own items: one part can be tight where the whole is loose.
function tight(html) {
  return html.replace(/<\/?p>\n?/g, '');
}

// The blocks of the text drawn through the long-note path, with where each stands in the cut
// text: { html, from, to, list }; a block cut in two is joined back (`list` when a list).
function longBlocks(text) {
  const source = normalize(text);
  let links = null;
  const read = pieceReader(source, 0, lexOptions, null, undefined, (fresh) => (links = settleLinks(null, [], fresh, []).links));
  const blocks = [];
  let joining = false;
  for (let piece = read(); piece; piece = read()) {
    if (!piece.tokens) continue;
    let at = piece.from;
    for (const { length, html } of pieceBlocks(piece.tokens, lexOptions)) {
      const place = { html, from: at, to: at + length };
      at += length;
      if (!html) continue;
      if (html === SEAM) {
        joining = true;
        continue;
      }
      const whole = joining && blocks.length ? joined(blocks.at(-1).html, html) : null;
      if (whole) blocks[blocks.length - 1] = { html: whole, from: -1, to: -1, list: /^<(?:ul|ol)/.test(html) };
      else blocks.push(place);
      joining = false;
    }
  }
  return { source, links: links || Object.create(null), blocks };
}

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" };
// What HTML draws, blanks left out.
const drawnOf = (html) => html.replace(/<[^>]*>/g, '').replace(/&(amp|lt|gt|quot|#39);/g, (_, name) => ENTITIES[name]).replace(/\s/g, '');
// What a stretch of Markdown draws, blanks left out.
function drawnText(markdown, links) {
  const lexer = lexBlocks(markdown, lexOptions);
  lexInline(lexer, links, new Set());
  return drawnOf(marked.parser(lexer.tokens, lexOptions));
}
// The marks of inline markup, which a text cut inside it draws as written.
const withoutMarks = (text) => text.replace(/[*_~`[\]|<>!\\]/g, '');

const SIZES = [0.5, 1.2, 2.5, 3.5];

test('long notes draw the blocks of the whole text, and a point in a block maps to the text that draws up to it', { timeout: 300000 }, () => {
  for (let n = 0; n < NOTES; n += 1) {
    const seed = FIRST_SEED + n;
    const r = random(seed);
    const text = note(r, Math.round(blockLimit * SIZES[seed % SIZES.length]));
    const where = `seed ${seed} (HALVO_DRAWING_SEED=${seed} HALVO_DRAWING_NOTES=1), ${text.length} characters`;
    const whole = wholeBlocks(text);
    const { source, links, blocks } = longBlocks(text);
    for (let i = 0; i < Math.max(whole.length, blocks.length); i += 1) {
      const a = blocks[i]?.list ? tight(whole[i]) : whole[i] || '';
      const b = blocks[i]?.list ? tight(blocks[i].html) : blocks[i]?.html || '';
      if (a === b) continue;
      let at = 0;
      while (a[at] === b[at]) at += 1;
      const show = (html) => JSON.stringify(html.slice(Math.max(0, at - 300), at + 300));
      assert.fail(`${where}: block ${i} of ${whole.length} differs at its character ${at}\n whole: ${show(a)}\n  long: ${show(b)}`);
    }
    // Points in blocks not cut in parts.
    const placed = blocks.filter((b) => b.from >= 0 && drawnOf(b.html).length);
    for (let k = 0; k < POINTS; k += 1) {
      const { html, from, to } = r.pick(placed);
      const drawn = drawnOf(html);
      const count = 1 + r.below(drawn.length);
      const want = drawn.slice(0, count);
      const place = drawnTextPlace(source, from, to, want, true, lexOptions, links);
      const up = source.slice(from, place);
      const got = drawnText(up, links);
      const context = `${where}: an end after ${JSON.stringify(want.slice(-40))} in ${JSON.stringify(source.slice(from, to).slice(0, 400))}`;
      assert.ok(!up.endsWith('\n'), `${context}: the place takes a line end`);
      if (got !== want) assert.equal(withoutMarks(got), withoutMarks(want), `${context}: the text up to the place draws ${JSON.stringify(got.slice(-60))}`);
    }
  }
});
