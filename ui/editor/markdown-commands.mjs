// Markdown commands as pure text transforms: each takes the whole document and the selection
// ({from, to}, UTF-16 offsets) and answers {text, selection}. The editor dispatches the result as
// one transaction, so a command is one undo step and never depends on editor state.

import wikiTitle from '../wiki-title.js';

export const BLOCK_ID_COMMENT_RE = /<!--\s*id:[a-zA-Z0-9_]+\s*-->/g;
const TRAILING_BLOCK_ID_RE = /(\s*<!--\s*id:[a-zA-Z0-9_]+\s*-->\s*)$/;
const TASK_PREFIX_RE = /^(\s*)[-*+]\s+\[[ xX]\]\s+/;
const BULLET_PREFIX_RE = /^(\s*)[-*+]\s+(?!\[[ xX]\]\s+)/;
const ORDERED_PREFIX_RE = /^(\s*)\d+\.\s+/;
const LIST_PREFIX_RE = /^(\s*)(?:[-*+]|\d+\.)\s+/;
const HEADING_PREFIX_RE = /^(\s*)(#{1,6})\s+/;
const QUOTE_PREFIX_RE = /^(\s*)>\s?/;

export const TABLE_TEXT = '| Column | Column |\n| --- | --- |\n|  |  |';

function ordered(selection, length) {
  const a = Math.max(0, Math.min(length, selection && Number.isFinite(selection.from) ? selection.from : 0));
  const b = Math.max(0, Math.min(length, selection && Number.isFinite(selection.to) ? selection.to : a));
  return a <= b ? { from: a, to: b } : { from: b, to: a };
}

function replaceRange(text, from, to, insert, selection) {
  return { text: text.slice(0, from) + insert + text.slice(to), selection };
}

// Inline toggles

function inlineToggle(text, selection, marker, placeholder) {
  const { from, to } = ordered(selection, text.length);
  const m = marker.length;
  const selected = text.slice(from, to);
  if (from < to && text.slice(from - m, from) === marker && from >= m && text.slice(to, to + m) === marker) {
    return {
      text: text.slice(0, from - m) + selected + text.slice(to + m),
      selection: { from: from - m, to: to - m },
    };
  }
  if (selected.length >= 2 * m && selected.startsWith(marker) && selected.endsWith(marker)) {
    const inner = selected.slice(m, selected.length - m);
    return replaceRange(text, from, to, inner, { from, to: from + inner.length });
  }
  if (from === to) {
    return replaceRange(text, from, to, marker + placeholder + marker, { from: from + m, to: from + m + placeholder.length });
  }
  return replaceRange(text, from, to, marker + selected + marker, { from: from + m, to: to + m });
}

export const toggleBold = (text, selection) => inlineToggle(text, selection, '**', 'strong text');
export const toggleItalic = (text, selection) => inlineToggle(text, selection, '*', 'emphasis');
export const toggleInlineCode = (text, selection) => inlineToggle(text, selection, '`', 'code');

export function insertLink(text, selection, url) {
  const { from, to } = ordered(selection, text.length);
  const label = text.slice(from, to) || 'link text';
  const target = url || 'https://';
  const start = from + label.length + 3;
  return replaceRange(text, from, to, `[${label}](${target})`, { from: start, to: start + target.length });
}

export function wrapWikiLink(text, selection, title) {
  const { from, to } = ordered(selection, text.length);
  const selected = text.slice(from, to);
  if (selected.length >= 4 && selected.startsWith('[[') && selected.endsWith(']]')) {
    const inner = selected.slice(2, -2);
    return replaceRange(text, from, to, inner, { from, to: from + inner.length });
  }
  const label = selected || title || 'Note Title';
  return replaceRange(text, from, to, `[[${label}]]`, { from: from + 2, to: from + 2 + label.length });
}

export function insertCodeBlock(text, selection, language) {
  const { from, to } = ordered(selection, text.length);
  const fence = '```' + (language || '');
  if (from < to) {
    const block = `${fence}\n${text.slice(from, to)}\n\`\`\``;
    return replaceRange(text, from, to, block, { from: from + block.length, to: from + block.length });
  }
  const cursor = from + fence.length + 1;
  return replaceRange(text, from, to, `${fence}\n\n\`\`\``, { from: cursor, to: cursor });
}

export function insertTable(text, selection) {
  const { from, to } = ordered(selection, text.length);
  return replaceRange(text, from, to, TABLE_TEXT, { from: from + 2, to: from + 8 });
}

export function insertAssetLink(text, selection, label, path, isImage = false) {
  const { from, to } = ordered(selection, text.length);
  const shown = String(label || path || 'asset').replace(/\[/g, '(').replace(/\]/g, ')');
  const link = `${isImage ? '!' : ''}[${shown}](${path || ''})`;
  return replaceRange(text, from, to, link, { from: from + link.length, to: from + link.length });
}

// Line commands

// The block of whole lines the selection touches; a selection that ends just after a line break
// stays out of the next line.
function lineBlock(text, selection) {
  const { from, to } = ordered(selection, text.length);
  const end = to > from && text[to - 1] === '\n' ? to - 1 : to;
  const start = text.lastIndexOf('\n', from - 1) + 1;
  const stop = text.indexOf('\n', end);
  return { start, stop: stop < 0 ? text.length : stop };
}

// Splits a line into its text, the trailing block-id comment and a carriage return, so that a
// change never touches the id and CR LF text keeps its line ends.
function splitLine(raw) {
  let body = raw;
  let cr = '';
  if (body.endsWith('\r')) {
    cr = '\r';
    body = body.slice(0, -1);
  }
  const match = TRAILING_BLOCK_ID_RE.exec(body);
  const comment = match ? match[1].trim() : '';
  if (match) body = body.slice(0, match.index);
  return { raw, body, comment, cr, blank: body.trim() === '' };
}

function joinLine(line, body) {
  return (line.comment ? (body.length ? body + ' ' : '') + line.comment : body) + line.cr;
}

function lineCommand(text, selection, transform) {
  const { start, stop } = lineBlock(text, selection);
  const lines = text.slice(start, stop).split('\n').map(splitLine);
  const content = lines.filter((line) => !line.blank);
  if (content.length === 0) return { text, selection: ordered(selection, text.length) };
  const bodies = transform(content.map((line) => line.body));
  let index = 0;
  const out = lines.map((line) => {
    if (line.blank) return line.raw;
    return joinLine(line, bodies[index++]);
  });
  const block = out.join('\n');
  return replaceRange(text, start, stop, block, { from: start, to: start + block.length });
}

const indentOf = (line) => /^\s*/.exec(line)[0];

function withoutListPrefix(line) {
  if (TASK_PREFIX_RE.test(line)) return line.replace(TASK_PREFIX_RE, '$1');
  return line.replace(LIST_PREFIX_RE, '$1');
}

export function cycleHeading(text, selection) {
  return lineCommand(text, selection, (lines) =>
    lines.map((line) => {
      const match = HEADING_PREFIX_RE.exec(line);
      if (!match) return indentOf(line) + '# ' + line.slice(indentOf(line).length);
      const rest = line.slice(match[0].length);
      if (match[2].length >= 6) return match[1] + rest;
      return match[1] + '#'.repeat(match[2].length + 1) + ' ' + rest;
    }),
  );
}

export function toggleBulletList(text, selection) {
  return lineCommand(text, selection, (lines) => {
    if (lines.every((line) => BULLET_PREFIX_RE.test(line))) return lines.map((line) => line.replace(BULLET_PREFIX_RE, '$1'));
    return lines.map((line) => {
      const plain = withoutListPrefix(line);
      const indent = indentOf(plain);
      return indent + '- ' + plain.slice(indent.length);
    });
  });
}

export function toggleOrderedList(text, selection) {
  return lineCommand(text, selection, (lines) => {
    if (lines.every((line) => ORDERED_PREFIX_RE.test(line))) return lines.map((line) => line.replace(ORDERED_PREFIX_RE, '$1'));
    return lines.map((line, index) => {
      const plain = withoutListPrefix(line);
      const indent = indentOf(plain);
      return `${indent}${index + 1}. ${plain.slice(indent.length)}`;
    });
  });
}

export function toggleTaskList(text, selection) {
  return lineCommand(text, selection, (lines) => {
    if (lines.every((line) => TASK_PREFIX_RE.test(line))) return lines.map((line) => line.replace(TASK_PREFIX_RE, '$1'));
    return lines.map((line) => {
      const plain = withoutListPrefix(line);
      const indent = indentOf(plain);
      return indent + '- [ ] ' + plain.slice(indent.length);
    });
  });
}

export function toggleBlockquote(text, selection) {
  return lineCommand(text, selection, (lines) => {
    if (lines.every((line) => QUOTE_PREFIX_RE.test(line))) return lines.map((line) => line.replace(QUOTE_PREFIX_RE, '$1'));
    return lines.map((line) => {
      const indent = indentOf(line);
      return indent + '> ' + line.slice(indent.length);
    });
  });
}

export const MARKDOWN_COMMANDS = Object.freeze({
  cycleHeading,
  toggleBold,
  toggleItalic,
  toggleInlineCode,
  insertLink,
  wrapWikiLink,
  toggleBulletList,
  toggleOrderedList,
  toggleTaskList,
  toggleBlockquote,
  insertCodeBlock,
  insertTable,
  insertAssetLink,
});

// Wiki-link completion: the query after an open "[[" and the ranking of the titles offered.

const COMPLETION_TRIGGER_RE = /\[\[([^\]\n]*)$/;
export const COMPLETION_MIN_SCORE = 0.42;
export const COMPLETION_LIMIT = 12;

// The text before the cursor on its line → {query, offset of the query in that text}, or null.
export function wikiCompletionQuery(lineBefore) {
  const match = COMPLETION_TRIGGER_RE.exec(lineBefore);
  if (!match) return null;
  const start = match.index + 2;
  return { query: lineBefore.slice(start), start };
}

export function scoreWikiCompletion(query, title) {
  const t = wikiTitle.normalize(title);
  if (!t) return 0;
  const q = wikiTitle.normalize(query);
  if (!q) return 0.4;
  if (q === t) return 1;
  if (t.startsWith(q)) return 0.98;
  if (t.includes(q)) return 0.9;
  const queryWords = wikiTitle.significantWords(q);
  const titleWords = wikiTitle.significantWords(t);
  if (queryWords.length === 0 || titleWords.length === 0) return 0;
  const titleSet = new Set(titleWords);
  const shared = queryWords.filter((word) => titleSet.has(word)).length;
  if (shared === 0) return 0;
  return 0.75 * (shared / queryWords.length) + 0.25 * (shared / titleWords.length);
}

const compareTitles = (a, b) => String(a).localeCompare(String(b));

export function sortWikiTargets(targets) {
  return (Array.isArray(targets) ? targets : [])
    .filter((target) => target && String(target.title || '').trim())
    .map((target) => ({ title: String(target.title), pageType: target.pageType || null, path: target.path || null }))
    .sort((a, b) => compareTitles(a.title, b.title));
}

// Targets sorted by title once; answers the options for a query, best first.
export function rankWikiTargets(query, targets) {
  const blank = String(query).trim() === '';
  return targets
    .map((target) => ({ target, score: scoreWikiCompletion(query, target.title) }))
    .filter((entry) => blank || entry.score >= COMPLETION_MIN_SCORE)
    .sort((a, b) => b.score - a.score || compareTitles(a.target.title, b.target.title))
    .slice(0, COMPLETION_LIMIT);
}

// The text an accepted completion inserts: no second "]]" before an existing pair.
export function completionInsertText(title, textAfterCursor) {
  return String(textAfterCursor || '').startsWith(']]') ? title : title + ']]';
}
