// Compact replies: filler and wordy phrases of a finished answer are shortened for display, while
// headings, table rules, code and front matter stay exactly as written.
window.HalvoResponseCompression = (() => {
  'use strict';

  // Applied in order to the core of a plain segment; replacements are lower case.
  const REWRITES = [
    [/^\s*(sure|certainly|of course|happy to|i'd recommend)[.!,:;\s]+/i, ''],
    [/\bit might be worth\b/gi, 'consider'],
    [/\byou could consider\b/gi, 'consider'],
    [/\bit would be good to\b/gi, 'ensure'],
    [/\bin order to\b/gi, 'to'],
    [/\bmake sure to\b/gi, 'ensure'],
    [/\bthe reason is because\b/gi, 'because'],
    [/(^|[.!?]\s+)(however|furthermore|additionally|in addition),?\s+/gi, '$1'],
  ];
  const LIST_ITEM_RE = /^(\s*(?:[-*+]|\d+[.)])\s+)(.*)$/;
  const TABLE_RULE_RE = /^\|[|:\-\s]*\|$/;

  function compactSegment(segment) {
    if (segment.includes('`')) return segment;
    const match = segment.match(/^(\s*)([\s\S]*?)(\s*)$/);
    const core = match[2];
    if (!core) return segment;
    let text = core;
    for (const [pattern, replacement] of REWRITES) text = text.replace(pattern, replacement);
    return match[1] + text + match[3];
  }

  function compactLine(line) {
    const start = line.replace(/^\s+/, '');
    const trimmed = line.trim();
    if (start.startsWith('#')) return line;
    if (trimmed.length >= 2 && TABLE_RULE_RE.test(trimmed)) return line;
    if (line.includes('|') && start.startsWith('|')) return line.split('|').map(compactSegment).join('|');
    const item = line.match(LIST_ITEM_RE);
    if (item) return item[1] + compactSegment(item[2]);
    return compactSegment(line);
  }

  function compressResponse(text) {
    if (text == null) return '';
    const source = String(text);
    if (!source.trim()) return source;
    const lines = source.split('\n');
    const out = [];
    let index = 0;
    if (lines[0].replace(/^\s+/, '') === '---') {
      out.push(lines[0]);
      index = 1;
      while (index < lines.length) {
        const line = lines[index++];
        out.push(line);
        if (line.replace(/^\s+/, '') === '---') break;
      }
    }
    let fenced = false;
    for (; index < lines.length; index++) {
      const line = lines[index];
      const start = line.replace(/^\s+/, '');
      if (start.startsWith('```') || start.startsWith('~~~')) {
        fenced = !fenced;
        out.push(line);
      } else {
        out.push(fenced ? line : compactLine(line));
      }
    }
    return out.join('\n');
  }

  return Object.freeze({ compressResponse });
})();
