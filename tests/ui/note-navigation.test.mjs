import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext, MemoryStorage } from './support/load-script.mjs';

const KEY = 'halvo_library:/v:recent';

function history(options = {}) {
  const h = loadScripts(makeContext({ storage: options.storage || new MemoryStorage() }), 'ui/note-navigation.js');
  const nav = evaluate(h, 'HalvoNoteNavigation');
  return nav.createNavigationHistory(Object.assign({ storage: h.storage, storageKey: KEY }, options));
}
const note = (n, extra = {}) => Object.assign({ pageId: 'p' + n, title: 'Note ' + n }, extra);
// Results come from the script's own realm: compared as plain data.
const plain = (value) => JSON.parse(JSON.stringify(value));
const ids = (list) => Array.from(list, (entry) => entry.pageId);

test('note references are normalised, recent notes never read content', () => {
  const h = loadScripts(makeContext(), 'ui/note-navigation.js');
  const normalize = evaluate(h, 'HalvoNoteNavigation.normalizeNoteRef');
  const cases = [
    [{ id: ' a ', content: ' Plan ', pageDate: '2024-01-02' }, { pageId: 'a', title: 'Plan', pageType: null, date: '2024-01-02', source: 'unknown' }],
    [{ pageId: 'b', title: '  ', pageType: ' log ', source: 'wiki' }, { pageId: 'b', title: 'Untitled note', pageType: 'log', date: null, source: 'wiki' }],
    [{ title: 'no id' }, null],
    [null, null],
  ];
  for (const [input, want] of cases) assert.deepEqual(JSON.parse(JSON.stringify(normalize(input))), want);
  const nav = history();
  assert.equal(nav.recordRecent({ pageId: 'c', content: 'Only content' }).title, 'Untitled note');
});

test('push: same note replaces the current entry, a new note drops the forward entries, the limit drops the oldest', () => {
  const nav = history();
  nav.push(note(1));
  nav.push(note(2));
  nav.push(note(3));
  nav.moveCursorTo(0);
  let snap = nav.push(note(4));
  assert.deepEqual(ids(snap.navigationHistory), ['p1', 'p4']);
  snap = nav.push(note(4, { title: 'Renamed', source: 'wiki' }));
  assert.equal(snap.navigationHistory.length, 2);
  assert.equal(snap.currentEntry.title, 'Renamed');
  assert.equal(snap.recentNotes[0].title, 'Renamed');

  const long = history();
  for (let i = 1; i <= 51; i += 1) long.push(note(i));
  snap = long.snapshot();
  assert.equal(snap.navigationHistory.length, 50);
  assert.equal(snap.navigationHistory[0].pageId, 'p2');
  assert.equal(snap.historyCursor, 49);
  assert.equal(snap.currentEntry.pageId, 'p51');
  assert.equal(snap.recentNotes.length, 12);
});

test('invalid arguments change nothing and results are copies', () => {
  const nav = history();
  nav.push(note(1));
  const before = JSON.stringify(nav.snapshot());
  for (const op of [() => nav.push({ title: 'x' }), () => nav.moveCursorTo(5), () => nav.moveCursorTo(0.5), () => nav.pruneEntryAt(-1),
    () => nav.removePage(''), () => nav.pruneRecent('  ')]) op();
  assert.equal(JSON.stringify(nav.snapshot()), before);
  nav.snapshot().navigationHistory[0].title = 'changed';
  nav.getEntryAt(0).title = 'changed';
  assert.equal(nav.snapshot().currentEntry.title, 'Note 1');
  const fresh = history();
  assert.equal(fresh.updateCurrentEntry(note(9)).recentNotes.length, 0, 'no current entry: nothing recorded');
});

test('removePage and pruneEntryAt keep the cursor on a sensible entry', () => {
  const cases = [
    // [pages pushed, cursor moved to, page removed, history after, current after]
    [[1, 2, 3], 2, 'p3', ['p1', 'p2'], 'p2'],
    [[1, 2, 3], 2, 'p1', ['p2', 'p3'], 'p3'],
    [[1, 2, 1, 3], 1, 'p1', ['p2', 'p3'], 'p2'],
    [[1], 0, 'p1', [], null],
  ];
  for (const [pages, cursor, removed, want, current] of cases) {
    const nav = history();
    for (const n of pages) nav.push(note(n));
    nav.moveCursorTo(cursor);
    const snap = nav.removePage(removed);
    assert.deepEqual(ids(snap.navigationHistory), want);
    assert.equal(snap.currentEntry ? snap.currentEntry.pageId : null, current);
    assert.ok(!ids(snap.recentNotes).includes(removed));
  }
  const nav = history();
  [1, 2, 3].forEach((n) => nav.push(note(n)));
  assert.equal(nav.pruneEntryAt(0).currentEntry.pageId, 'p3');
  nav.moveCursorTo(0);
  assert.equal(nav.pruneEntryAt(1).currentEntry.pageId, 'p2');
});

test('breadcrumbs show up to the cursor with a leading overflow; the recent menu leaves out the open note', () => {
  const nav = history();
  for (let i = 1; i <= 7; i += 1) nav.push(note(i));
  nav.moveCursorTo(5);
  const view = nav.getViewModel();
  assert.equal(view.breadcrumbs.wide.hasLeadingOverflow, true);
  assert.deepEqual(ids(view.breadcrumbs.wide.items), ['p2', 'p3', 'p4', 'p5', 'p6']);
  assert.deepEqual(Array.from(view.breadcrumbs.wide.items, (i) => i.current), [false, false, false, false, true]);
  assert.deepEqual(Array.from(view.breadcrumbs.narrow.items, (i) => i.historyIndex), [3, 4, 5]);
  assert.ok(!ids(view.recentMenuItems).includes('p6'));
  const single = history();
  single.push(note(1));
  assert.deepEqual(plain(single.getViewModel().recentMenuItems), []);
  assert.deepEqual(plain(history().getViewModel().breadcrumbs.wide), { items: [], hasLeadingOverflow: false });
});

test('recent notes are stored per key, restored without repeats, and survive bad storage', () => {
  const storage = new MemoryStorage({
    [KEY]: JSON.stringify({ version: 1, recentNotes: [note(1), note(2), { pageId: 'p1', title: 'again' }, { title: 'no id' }] }),
  });
  const nav = history({ storage });
  assert.deepEqual(ids(nav.snapshot().recentNotes), ['p1', 'p2']);
  nav.push(note(3));
  const stored = JSON.parse(storage.getItem(KEY));
  assert.equal(stored.version, 1);
  assert.deepEqual(ids(stored.recentNotes), ['p3', 'p1', 'p2']);

  assert.deepEqual(plain(history({ storage: new MemoryStorage({ [KEY]: 'not json' }) }).snapshot().recentNotes), []);
  const refusing = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); } };
  const nav2 = history({ storage: refusing });
  assert.deepEqual(ids(nav2.push(note(5)).recentNotes), ['p5']);

  const saved = [];
  const nav3 = history({ storage: null, load: () => [note(8)], save: (list, key) => saved.push([ids(list), key]), recentLimit: 40 });
  nav3.push(note(9));
  assert.deepEqual(saved.at(-1), [['p9', 'p8'], KEY]);
});
