import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const h = loadScripts(makeContext(), 'ui/task-actions.js');
const { isValidDateKey, updateTaskBody } = evaluate(h, 'window.HalvoTaskActions');
const ID = ' <!-- id:blk_0123456789abcdef -->';
const complete = (on = '2026-05-02') => ({ type: 'complete', completedOn: on });
const reschedule = (to) => ({ type: 'reschedule', dueDate: to });

test('isValidDateKey', () => {
  const cases = [['2026-05-02', true], ['2024-02-29', true], ['2026-02-30', false], ['2025-02-29', false], ['2026-13-01', false],
    ['2026-5-2', false], [' 2026-05-02', false], ['2026-05-02T00:00', false], ['', false], [null, false], ['0000-01-01', true]];
  for (const [value, want] of cases) assert.equal(isValidDateKey(value), want, String(value));
});

test('updateTaskBody changes exactly one line', () => {
  const cases = [
    {
      name: 'complete: box ticked, done token after due, id comment kept',
      body: `# Tasks\n- [ ] Call Ann due:2026-05-01${ID}\n- [ ] Other\n`,
      task: { blockId: 'blk_0123456789abcdef', sourceLine: `- [ ] Call Ann due:2026-05-01${ID}` },
      action: complete(),
      want: `# Tasks\n- [x] Call Ann due:2026-05-01 done:2026-05-02${ID}\n- [ ] Other\n`,
    },
    {
      name: 'complete: an existing done token only ticks the box',
      body: '- [ ] Pay rent done:2026-04-30\n',
      task: { sourceLine: '- [ ] Pay rent done:2026-04-30' },
      action: complete(),
      want: '- [x] Pay rent done:2026-04-30\n',
    },
    {
      name: 'complete: CRLF endings kept on every line, last line without ending',
      body: '# T\r\n- [ ] One\r\n- [ ] Two\r\n\r\nend',
      task: { sourceLine: '- [ ] Two' },
      action: complete(),
      want: '# T\r\n- [ ] One\r\n- [x] Two done:2026-05-02\r\n\r\nend',
    },
    {
      name: 'complete: an empty box at the end of the line, indented',
      body: 'a\r  - [ ]\rb',
      task: { sourceLine: '  - [ ]' },
      action: complete(),
      want: 'a\r  - [x] done:2026-05-02\rb',
    },
    {
      name: 'reschedule: the first due token takes the date, later ones go, their blanks stay',
      body: '- [ ] Plan due:2026-05-01 and due:2026-05-03 soon\n',
      task: { sourceLine: '- [ ] Plan due:2026-05-01 and due:2026-05-03 soon' },
      action: reschedule('2026-06-01'),
      want: '- [ ] Plan due:2026-06-01 and  soon\n',
    },
    {
      name: 'reschedule: a line without a due token gets one before the id comment',
      body: `- [ ] Write   ${ID}`,
      task: { blockId: 'blk_0123456789abcdef', sourceLine: '' },
      action: reschedule('2026-06-01'),
      want: `- [ ] Write due:2026-06-01   ${ID}`,
    },
    {
      name: 'an id comment removed from the note: found by its text',
      body: '- [ ] Call Ann\n',
      task: { blockId: 'blk_gone', sourceLine: `- [ ] Call Ann${ID}` },
      action: complete(),
      want: '- [x] Call Ann done:2026-05-02\n',
    },
    {
      name: 'an id whose characters are special in patterns is matched literally',
      body: '- [ ] A <!-- id:a_b -->\n- [ ] B <!-- id:aXb -->\n',
      task: { blockId: 'a_b', sourceLine: '' },
      action: complete(),
      want: '- [x] A done:2026-05-02 <!-- id:a_b -->\n- [ ] B <!-- id:aXb -->\n',
    },
  ];
  for (const c of cases) {
    const result = updateTaskBody(c.body, c.task, c.action);
    assert.deepEqual({ ...result }, { body: c.want, changed: true }, c.name);
  }
  assert.deepEqual({ ...updateTaskBody('- [ ] Plan due:2026-06-01\n', { sourceLine: '- [ ] Plan due:2026-06-01' }, reschedule('2026-06-01')) },
    { body: '- [ ] Plan due:2026-06-01\n', changed: false });
});

test('updateTaskBody refuses what it cannot change, with the user-facing texts', () => {
  const cases = [
    ['- [x] Done\n', { sourceLine: '- [x] Done' }, reschedule('2026-06-01'), 'Only open tasks can be rescheduled.'],
    ['- [x] Done\n', { sourceLine: '- [x] Done' }, complete(), 'The task is already complete or no longer has an open checkbox.'],
    ['- [ ] Same\n- [ ] Same\n', { sourceLine: '- [ ] Same' }, complete(), 'This task appears more than once in its source note. Open the note to edit it.'],
    ['- [ ] Now different\n', { sourceLine: '- [ ] Was this' }, complete(), 'This task changed since the list was loaded. Refresh the task list and try again.'],
    [`- [ ] Edited${ID}\n`, { blockId: 'blk_0123456789abcdef', sourceLine: `- [ ] Original${ID}` }, complete(),
      'This task changed since the list was loaded. Refresh the task list and try again.'],
    [`- [ ] A${ID}\n- [ ] B${ID}\n`, { blockId: 'blk_0123456789abcdef', sourceLine: '' }, complete(), 'The task ID appears more than once in its source note.'],
    ['- [ ] A\n', { sourceLine: '   ' }, complete(), 'The task source line is unavailable.'],
    ['- [ ] A\n', { sourceLine: '- [ ] A' }, complete('2026-02-30'), 'Completion date must use YYYY-MM-DD.'],
    ['- [ ] A\n', { sourceLine: '- [ ] A' }, reschedule('tomorrow'), 'Choose a valid due date.'],
    ['- [ ] A\n', { sourceLine: '- [ ] A' }, { type: 'delete' }, 'Unsupported task action.'],
    [null, { sourceLine: '- [ ] A' }, complete(), 'This task changed since the list was loaded. Refresh the task list and try again.'],
  ];
  for (const [body, task, action, message] of cases) {
    assert.throws(() => updateTaskBody(body, task, action), (error) => error.message === message, message);
  }
});
