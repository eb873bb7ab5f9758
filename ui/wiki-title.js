// How a wiki-link title becomes the key that finds its page, and which of its words tell two titles
// apart: the link lookups, the source inspector and the editor's completion must agree on both.
// Pages load this as a plain script (HalvoWikiTitle); the editor bundle imports the same file.
(function (global) {
  'use strict';

  // Words too common to tell two titles apart.
  const STOP_WORDS = new Set(['a', 'an', 'and', 'are', 'for', 'from', 'how', 'in', 'into', 'of', 'on', 'or', 'the',
    'to', 'with', 'ai', 'note', 'notes', 'page', 'pages', 'system']);

  // Lower case; every run of characters other than ASCII letters and digits becomes one space
  // ("_" and "-" join words no more than a blank does); no space at either end. null and undefined
  // give "".
  function normalize(value) {
    return String(value == null ? '' : value)
      .toLowerCase()
      .replace(/[_-]+/g, ' ')
      .replace(/[^a-z0-9\s]/g, ' ')
      .replace(/\s+/g, ' ')
      .trim();
  }

  // The words of a normalised title that can tell it apart: three characters or more, no stop word.
  function significantWords(normalized) {
    return normalized.split(' ').filter((word) => word.length >= 3 && !STOP_WORDS.has(word));
  }

  const api = Object.freeze({ normalize, significantWords });
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else global.HalvoWikiTitle = api;
})(typeof window !== 'undefined' ? window : globalThis);
