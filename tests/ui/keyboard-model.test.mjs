import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const h = loadScripts(makeContext(), 'ui/main/48-keyboard-model.js');
const fn = (name) => evaluate(h, name);

test('shortcut labels name the platform\'s modifier', () => {
  const label = fn('shortcutLabel');
  const cases = [
    ['Mod+Shift+T', false, 'Ctrl+Shift+T'], ['Mod+Shift+T', true, 'Cmd+Shift+T'], ['Mod+,', true, 'Cmd+,'], ['Mod+K', false, 'Ctrl+K'],
    ['back', true, 'Cmd+['], ['back', false, 'Alt+Left'], ['?', true, '?'], ['Esc', false, 'Esc'], ['!s query', false, '!s query'], [null, false, ''],
  ];
  for (const [text, mac, want] of cases) assert.equal(label(text, mac), want, `${text} ${mac}`);
  const rows = evaluate(h, 'SHORTCUT_HELP_GROUPS').flatMap((group) => group.rows);
  assert.equal(rows.length, 18);
  assert.ok(rows.every(([, keys]) => (keys.match(/Mod/g) || []).length <= 1));
});

test('the palette keeps actions whose title and detail hold the query, without disabled ones', () => {
  const match = fn('matchCommandPaletteActions');
  const actions = [
    { id: 'a', title: 'Archive Completed Tasks', detail: 'Move checked items from tasks.md to done.md' },
    { id: 'b', title: 'Edit Current Note', detail: 'Toggle the open note', disabled: true },
    { id: 'c', title: 'Tasks', detail: '' },
  ];
  const cases = [['', ['a', 'c']], ['  ', ['a', 'c']], ['ARCHIVE', ['a']], ['done.md', ['a']], ['tasks.md to', ['a']], ['note', []], ['tasks', ['a', 'c']]];
  for (const [query, want] of cases) assert.deepEqual(Array.from(match(actions, query), (a) => a.id), want, query);
  const hits = fn('commandPaletteNoteHits')([{ pageId: 'p1', pageTitle: 'One' }, { pageId: 'p1', pageTitle: 'Again' }, { pageTitle: 'None' }, { pageId: 2 }]);
  assert.deepEqual(JSON.parse(JSON.stringify(hits)), [{ pageId: 'p1', title: 'One' }, { pageId: '2', title: '' }]);
});

test('archive and migration messages', () => {
  const archive = fn('archiveCompletedTasksMessage');
  const cases = [
    [{ movedCount: 1, stampedCount: 0 }, 'Moved 1 completed task to done.md'],
    [{ movedCount: 2, stampedCount: 3 }, 'Moved 2 completed tasks to done.md'],
    [{ movedCount: 0, stampedCount: 1 }, 'Updated 1 completed task date'],
    [{ stampedCount: 4 }, 'Updated 4 completed task dates'],
    [{}, 'No completed tasks to move'],
    [null, 'No completed tasks to move'],
  ];
  for (const [result, want] of cases) assert.equal(archive(result), want, JSON.stringify(result));
  const migration = fn('pageFolderMigrationMessage');
  for (const [result, want] of [[{ migratedCount: 1 }, '1 note migrated into notes/.'], [{ migratedCount: 4 }, '4 notes migrated into notes/.'],
    [{}, '0 notes migrated into notes/.']]) {
    assert.equal(migration(result), want);
  }
});
