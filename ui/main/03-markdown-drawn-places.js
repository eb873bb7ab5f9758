// Where a point in what a block draws stands in the block's Markdown text. The block is lexed again
// and each character it draws is tied to the character of the text that draws it, so a letter of a
// link's address, of markup or of a tag is never taken for a drawn one: matching the drawn letters
// to the nearest same letters of the text ended a copy inside a link's address, which holds the
// words after the link in order.

// Inline markup around or in place of its text: an end after all it draws takes its closing marks,
// a start before all of it its opening ones.
const MARKDOWN_INLINE_MARKUP = new Set(['em', 'strong', 'del', 'link', 'codespan', 'wikilink', 'escape', 'youtube']);
// Tokens that draw no text (an image's description is no text of the page).
const MARKDOWN_UNDRAWN_TOKENS = new Set(['space', 'hr', 'def', 'br', 'checkbox', 'image', 'markdownSeam']);
// What the video extension draws in place of its address.
const MARKDOWN_VIDEO_LABEL = '\u25B6 Watch on YouTube';
// An entity, drawn as one character.
const MARKDOWN_ENTITY_RE = /^&(?:#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z][A-Za-z0-9]{1,31});/;

// The places in the text of each character of `inner` and of its end, `inner` being the text of a
// token found in `outer` (whose places are `places`) from `from` on: as it stands there, else
// character by character, each but blanks at the next same one. A container takes its marks and
// indent off each line of what it holds, and the lexer blanks and lines of its own; but for those,
// the text is the same. [places, where `outer` is read on from].
function markdownInnerPlaces(inner, outer, places, from) {
  const found = outer.indexOf(inner, from);
  if (found >= 0) return [places.subarray(found, found + inner.length + 1), found + inner.length];
  const own = new Int32Array(inner.length + 1);
  let at = from;
  for (let i = 0; i < inner.length; i += 1) {
    const char = inner[i];
    if (/\s/.test(char)) {
      own[i] = places[at];
      if (outer[at] === char) at += 1;
      continue;
    }
    const same = outer.indexOf(char, at);
    if (same >= 0) at = same;
    own[i] = places[at];
    if (same >= 0) at += 1;
  }
  own[inner.length] = places[at];
  return [own, at];
}

// The drawn characters of a token that draws `drawn` from its text `raw` at `places`, each tied to
// the character of `raw` it is read from when there is one, else to the whole token. In plain
// text (`plain`) each character draws itself, and in Markdown's text (`plain` 'entities') an entity
// is one drawn character (`char` null).
// Appends { char, at, after, open, close } to `units`, blanks left out.
function markdownLeafUnits(units, drawn, raw, places, plain) {
  const push = (char, at, after) => {
    if (char === null || !/\s/.test(char)) units.push({ char, at, after, open: Infinity, close: -1 });
  };
  if (plain) {
    for (let i = 0; i < raw.length; i += 1) {
      const entity = plain === 'entities' && raw.charCodeAt(i) === 38 ? MARKDOWN_ENTITY_RE.exec(raw.slice(i, i + 40)) : null;
      if (entity) {
        push(null, places[i], places[i + entity[0].length]);
        i += entity[0].length - 1;
      } else {
        push(raw[i], places[i], places[i + 1]);
      }
    }
    return;
  }
  let at = 0;
  for (const char of drawn) {
    const found = raw.indexOf(char, at);
    if (found < 0) {
      push(char, places[0], places[raw.length]);
      continue;
    }
    push(char, places[found], places[found + char.length]);
    at = found + char.length;
  }
}

// The drawn characters of a block's tokens (lexed from `raw`, at `places`), in order, each
// { char, at, after, open, close }: where it stands in the text and, on the first (last) character
// drawn by inline markup, where that markup and the markup it is first (last) in begin (end).
function markdownDrawnUnits(tokens, raw, places) {
  const units = [];
  // `open` (`close`): where the inline markup the tokens are first (last) in begins (ends), or -1.
  const walk = (list, outer, outerPlaces, open, close) => {
    let from = 0;
    list.forEach((token, i) => {
      const text = typeof token.raw === 'string' ? token.raw : '';
      const [own, next] = markdownInnerPlaces(text, outer, outerPlaces, from);
      from = next;
      const first = units.length;
      const markup = MARKDOWN_INLINE_MARKUP.has(token.type);
      const opens = markup ? (i === 0 && open >= 0 ? open : own[0]) : -1;
      const closes = markup ? (i === list.length - 1 && close >= 0 ? close : own[text.length]) : -1;
      descend(token, text, own, opens, closes);
      if (!markup || units.length === first) return;
      units[first].open = Math.min(units[first].open, opens);
      units[units.length - 1].close = Math.max(units[units.length - 1].close, closes);
    });
  };
  const descend = (token, text, own, open, close) => {
    if (MARKDOWN_UNDRAWN_TOKENS.has(token.type)) return;
    if (token.type === 'list') {
      walk(token.items, text, own, -1, -1);
    } else if (token.type === 'table') {
      let from = 0;
      [token.header, ...token.rows].forEach((row, index) => {
        for (const cell of row) {
          const [cellPlaces, next] = markdownInnerPlaces(cell.text, text, own, from);
          from = next;
          walk(cell.tokens, cell.text, cellPlaces, -1, -1);
        }
        // To the next row's line: past the delimiter row after the header.
        for (let lines = index === 0 ? 2 : 1; lines > 0 && from < text.length; lines -= 1) from = (text.indexOf('\n', from) + 1) || text.length;
      });
    } else if (token.type === 'code') {
      const [codePlaces] = markdownInnerPlaces(token.text, text, own, token.codeBlockStyle === 'indented' ? 0 : text.indexOf('\n') + 1);
      markdownLeafUnits(units, token.text, token.text, codePlaces, true);
    } else if (Array.isArray(token.tokens)) {
      walk(token.tokens, text, own, open, close);
    } else if (token.type === 'html') {
      // What lies outside the tags.
      const drawn = text.replace(/<!--[\s\S]*?-->|<[^>]*>/g, (tag) => '\u0000'.repeat(tag.length));
      for (let i = 0; i < text.length; i += 1) {
        if (drawn[i] !== '\u0000' && !/\s/.test(text[i])) units.push({ char: text[i], at: own[i], after: own[i + 1], open: Infinity, close: -1 });
      }
    } else if (token.type === 'text') {
      markdownLeafUnits(units, text, text, own, 'entities');
    } else {
      const drawn = token.type === 'wikilink' ? token.title : token.type === 'youtube' ? MARKDOWN_VIDEO_LABEL : String(token.text ?? '');
      markdownLeafUnits(units, drawn, text, own, false);
    }
  };
  walk(tokens, raw, places, -1, -1);
  return units;
}

// Where the text `drawn` ends (`end`) or starts in the stretch from..to of `source` that draws it.
// The drawn characters but blanks are matched in order against those the stretch draws (not its
// markup), each to the nearest one that can be: from the stretch's start for an end, from its end
// for a start; a drawn character the stretch does not draw is left out. An end after all that
// inline markup draws takes its closing marks, never a line end after them; a start before all of
// it its opening ones. Null when no character matched.
function markdownDrawnTextPlace(source, from, to, drawn, end, lexOptions, links) {
  const options = lexOptions || markdownLexOptions(false);
  const stretch = source.slice(from, to);
  const lexer = lexMarkdownBlocks(stretch, options);
  lexMarkdownInline(lexer, links || Object.create(null), new Set());
  const places = new Int32Array(stretch.length + 1);
  for (let i = 0; i <= stretch.length; i += 1) places[i] = from + i;
  const units = markdownDrawnUnits(lexer.tokens, stretch, places);
  const chars = Array.from(drawn).filter((char) => !/\s/.test(char));
  if (!end) {
    units.reverse();
    chars.reverse();
  }
  let at = 0;
  let matched = -1;
  for (const char of chars) {
    let found = at;
    while (found < units.length && units[found].char !== null && units[found].char !== char) found += 1;
    if (found >= units.length) continue;
    matched = found;
    at = found + 1;
  }
  if (matched < 0) return null;
  const unit = units[matched];
  return end ? Math.max(unit.after, unit.close) : Math.min(unit.at, unit.open);
}
