// How a wiki-link title becomes the key that finds its page, and which of its words tell two titles
// apart: the link lookups, the source inspector and the editor's completion must agree on both.
// The back end folds case as `fold` does, so a title the page resolves is the title it resolves.
// Pages load this as a plain script (HalvoWikiTitle); the editor bundle imports the same file.
(function (global) {
  'use strict';

  // Words too common to tell two titles apart.
  const STOP_WORDS = new Set(['a', 'an', 'and', 'are', 'for', 'from', 'how', 'in', 'into', 'of', 'on', 'or', 'the',
    'to', 'with', 'ai', 'note', 'notes', 'page', 'pages', 'system']);

  // The characters whose simple case folding (Unicode's CaseFolding.txt, statuses C and S) is not
  // their lower case alone. Lower-casing leaves these as they are, or, for U+0130, gives two
  // characters where folding keeps it.
  const FOLD_NOT_LOWER = new Map([
    [0x00b5, 0x03bc], [0x0130, 0x0130], [0x017f, 0x0073], [0x0345, 0x03b9], [0x03c2, 0x03c3], [0x03d0, 0x03b2],
    [0x03d1, 0x03b8], [0x03d5, 0x03c6], [0x03d6, 0x03c0], [0x03f0, 0x03ba], [0x03f1, 0x03c1], [0x03f5, 0x03b5],
    [0x1c80, 0x0432], [0x1c81, 0x0434], [0x1c82, 0x043e], [0x1c83, 0x0441], [0x1c84, 0x0442], [0x1c85, 0x0442],
    [0x1c86, 0x044a], [0x1c87, 0x0463], [0x1c88, 0xa64b], [0x1e9b, 0x1e61], [0x1fbe, 0x03b9],
  ]);
  // Cherokee folds to its capitals, the letters it was first encoded with.
  const CHEROKEE = /[\u13a0-\u13ff\uab70-\uabbf]/u;
  // Text with none of those but final sigma folds as it lower-cases, once each final sigma (which
  // lower-casing gives for a capital sigma that ends a word) is made a plain one.
  const FOLDS_BY_CHARACTER = new RegExp(`[${[...FOLD_NOT_LOWER.keys()].filter((code) => code !== 0x03c2)
    .map((code) => String.fromCodePoint(code)).join('')}]|${CHEROKEE.source}`, 'u');
  const folded = new Map();

  function foldCharacter(character) {
    let out = folded.get(character);
    if (out !== undefined) return out;
    const special = FOLD_NOT_LOWER.get(character.codePointAt(0));
    if (special !== undefined) out = String.fromCodePoint(special);
    else if (CHEROKEE.test(character)) out = character.toUpperCase();
    else out = character.toLowerCase();
    folded.set(character, out);
    return out;
  }

  // Simple case folding: no character changes the length of the text, and none looks at its
  // neighbours (a capital sigma that ends a word folds as any other).
  function fold(value) {
    const text = String(value == null ? '' : value);
    if (!FOLDS_BY_CHARACTER.test(text)) return text.toLowerCase().replace(/\u03c2/g, '\u03c3');
    return text.replace(/[A-Z]|[^\u0000-\u007f]/gu, foldCharacter);
  }

  // Folded case; every run of characters other than letters, combining marks and digits (of any
  // script) becomes one space ("_" and "-" join words no more than a blank does); no space at
  // either end. null and undefined give "". An ASCII title gives what it gave when only ASCII
  // letters counted.
  function normalize(value) {
    return fold(value)
      .replace(/[_-]+/g, ' ')
      .replace(/[^\p{L}\p{M}\p{N}\s]/gu, ' ')
      .replace(/\s+/g, ' ')
      .trim();
  }

  // The words of a normalised title that can tell it apart: three characters or more, no stop word.
  function significantWords(normalized) {
    return normalized.split(' ').filter((word) => word.length >= 3 && !STOP_WORDS.has(word));
  }

  const api = Object.freeze({ fold, normalize, significantWords });
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else global.HalvoWikiTitle = api;
})(typeof window !== 'undefined' ? window : globalThis);
