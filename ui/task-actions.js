// Task actions on a note's text: complete one task line or give it a new due date, touching nothing
// else of the body (line endings and the block-id comment included).
(function publishTaskActions(root) {
  'use strict';

  const TRAILING_ID_COMMENT = /\s*<!--\s*id:[a-zA-Z0-9_]+\s*-->\s*$/;
  const CHANGED = 'This task changed since the list was loaded. Refresh the task list and try again.';

  function isValidDateKey(value) {
    const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(value == null ? '' : value));
    if (!match) return false;
    const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
    const date = new Date(0);
    date.setUTCFullYear(year, month - 1, day);
    return date.getUTCFullYear() === year && date.getUTCMonth() === month - 1 && date.getUTCDate() === day;
  }

  // Lines with their own endings, so that joining them gives the body back byte for byte.
  function splitLines(body) {
    const text = body == null ? '' : String(body);
    const lines = [];
    const pattern = /([^\r\n]*)(\r\n|\n|\r|$)/g;
    let match;
    while ((match = pattern.exec(text)) !== null) {
      if (match[0] === '') break;
      lines.push({ text: match[1], ending: match[2] });
    }
    return lines;
  }

  function withoutIdComment(line) {
    return String(line == null ? '' : line).replace(TRAILING_ID_COMMENT, '').trim();
  }

  function escapeRegExp(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  function findTaskLine(lines, task) {
    const blockId = task && task.blockId ? String(task.blockId) : '';
    const sourceLine = task && task.sourceLine != null ? String(task.sourceLine) : '';
    if (blockId) {
      const marker = new RegExp('<!--\\s*id:' + escapeRegExp(blockId) + '\\s*-->');
      const found = [];
      lines.forEach((line, index) => {
        if (marker.test(line.text)) found.push(index);
      });
      if (found.length === 1) {
        const expected = withoutIdComment(sourceLine);
        const actual = withoutIdComment(lines[found[0]].text);
        if (expected && actual && expected !== actual) throw new Error(CHANGED);
        return found[0];
      }
      if (found.length > 1) throw new Error('The task ID appears more than once in its source note.');
    }
    const expected = withoutIdComment(sourceLine);
    if (!expected) throw new Error('The task source line is unavailable.');
    const found = [];
    lines.forEach((line, index) => {
      if (withoutIdComment(line.text) === expected) found.push(index);
    });
    if (found.length === 1) return found[0];
    if (found.length > 1) throw new Error('This task appears more than once in its source note. Open the note to edit it.');
    throw new Error(CHANGED);
  }

  function splitComment(line) {
    const match = TRAILING_ID_COMMENT.exec(line);
    if (!match) return { content: line.replace(/\s+$/, ''), comment: '' };
    return { content: line.slice(0, match.index).replace(/\s+$/, ''), comment: line.slice(match.index) };
  }

  function completeLine(content, completedOn) {
    if (!isValidDateKey(completedOn)) throw new Error('Completion date must use YYYY-MM-DD.');
    const open = /^(\s*-\s+\[) (\](?:\s+|$))/;
    if (!open.test(content)) throw new Error('The task is already complete or no longer has an open checkbox.');
    let next = content.replace(open, '$1x$2');
    if (!/\bdone:[^\s]+/.test(next)) next = next.replace(/\s+$/, '') + ' done:' + completedOn;
    return next;
  }

  function rescheduleLine(content, dueDate) {
    if (!isValidDateKey(dueDate)) throw new Error('Choose a valid due date.');
    if (!/^\s*-\s+\[ \]\s+/.test(content)) throw new Error('Only open tasks can be rescheduled.');
    let first = true;
    const next = content.replace(/\bdue:[^\s]+/g, () => {
      if (!first) return '';
      first = false;
      return 'due:' + dueDate;
    });
    return first ? content.replace(/\s+$/, '') + ' due:' + dueDate : next;
  }

  function updateTaskBody(body, task, action) {
    const lines = splitLines(body);
    const kind = action && action.type;
    if (kind !== 'complete' && kind !== 'reschedule') throw new Error('Unsupported task action.');
    const index = findTaskLine(lines, task || {});
    const old = lines[index].text;
    const { content, comment } = splitComment(old);
    const changedContent = kind === 'complete' ? completeLine(content, action.completedOn) : rescheduleLine(content, action.dueDate);
    const line = changedContent + comment;
    const original = body == null ? '' : String(body);
    if (line === old) return { body: original, changed: false };
    lines[index] = { text: line, ending: lines[index].ending };
    return { body: lines.map((entry) => entry.text + entry.ending).join(''), changed: true };
  }

  root.HalvoTaskActions = Object.freeze({ isValidDateKey, updateTaskBody });
})(typeof window !== 'undefined' ? window : globalThis);
