import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext, MemoryStorage } from './support/load-script.mjs';

const load = (storage) => loadScripts(makeContext({ storage }), 'ui/main/40-sidebar-model.js');
const h = load();
const fn = (name) => evaluate(h, name);

test('detectNoteType guesses a type from the title, first rule wins', () => {
  const detect = fn('detectNoteType');
  const cases = [
    ['Tasks', 'tasks'], [' task ', 'tasks'], ['To-Do', 'tasks'], ['todo list', 'tasks'], ['todo lists', null],
    ['Running log', 'log'], ['Garden log', 'log'], ['blog', null], ['weekly-review log', 'log'],
    ['Meetings: Q3', 'meeting'], ['Lunch with Ann', 'meeting'], ['team sync', 'meeting'], ['Daily standup', 'meeting'],
    ['2026-05-02', 'daily-note'], ['notes 2026-05-02 draft', 'daily-note'], ['Journal ideas', 'daily-note'], ['daily', 'daily-note'],
    ['Project: Atlas', 'project'], ['Growth initiative', 'project'], ['projector', null],
    ['Books to read', 'book'], ['Evening reading', 'book'],
    ['Ada Lovelace', 'person'], ['ada lovelace', null], ['Ada Byron Lovelace', null], ['McAdam Smith', null],
    ['', null], [null, null],
  ];
  for (const [title, want] of cases) assert.equal(detect(title), want, JSON.stringify(title));
});

test('sidebarGroupKey: date, then a known type in any case, then the title guess, then other', () => {
  const key = fn('sidebarGroupKey');
  const cases = [
    [{ pageDate: '2026-05-02', pageType: 'meeting', content: 'x' }, 'daily-note'],
    [{ pageType: 'Concept', content: 'Tasks' }, 'concept'],
    [{ pageType: ' SOURCE ', content: 'x' }, 'source'],
    [{ pageType: 'recipe', content: 'Ada Lovelace' }, 'person'],
    [{ pageType: 'recipe', content: 'Pancakes' }, 'other'],
    [{ pageType: null, content: 'Journal of ideas' }, 'daily-note'],
    [{ content: 'Tasks' }, 'tasks'],
    [{}, 'other'],
  ];
  for (const [page, want] of cases) assert.equal(key(page), want, JSON.stringify(page));
});

test('parseSidebarDate reads zoned times as given and the rest as UTC', () => {
  const parse = fn('parseSidebarDate');
  const cases = [
    ['2026-05-02T10:00:00Z', '2026-05-02T10:00:00.000Z'],
    ['2026-05-02 10:00:00', '2026-05-02T10:00:00.000Z'],
    ['  2026-05-02T10:00:00+02:00 ', '2026-05-02T08:00:00.000Z'],
    ['2026-05-02T10:00:00-0130', '2026-05-02T11:30:00.000Z'],
    ['2026-05-02T10:00:00.250', '2026-05-02T10:00:00.250Z'],
  ];
  for (const [text, want] of cases) assert.equal(parse(text).toISOString(), want, text);
  for (const text of ['', '   ', null, 'yesterday', '2026-13-45T99:00']) assert.equal(parse(text), null, String(text));
});

test('formatSidebarRelativeTime: minutes, hours, days, weeks, then a short date', () => {
  const format = fn('formatSidebarRelativeTime');
  const now = new Date('2026-05-20T12:00:00Z');
  const ago = (ms) => new Date(now.getTime() - ms);
  const minute = 60000;
  const day = 24 * 60 * minute;
  const cases = [
    [ago(0), 'now'], [ago(59 * 1000), 'now'], [ago(minute), '1m'], [ago(59 * minute + 59000), '59m'], [ago(60 * minute), '1h'],
    [ago(day - 1), '23h'], [ago(day), '1d'], [ago(7 * day - 1), '6d'], [ago(7 * day), '1w'], [ago(35 * day - 1), '4w'],
    [ago(-1000), ''], [null, ''], [new Date(NaN), ''],
  ];
  for (const [date, want] of cases) assert.equal(format(date, now), want, String(date));
  assert.equal(format(new Date(2026, 2, 4, 12), now, 'en-US'), 'Mar 4');
  // Each locale keeps its own formatter, and every one agrees with the date's own formatting.
  for (const locale of ['en-US', 'de-DE', 'fr-FR', 'en-US', undefined]) {
    for (const date of [new Date(2026, 2, 4, 12), new Date(2025, 11, 31, 23, 59)]) {
      assert.equal(format(date, now, locale), date.toLocaleDateString(locale, { month: 'short', day: 'numeric' }), `${locale} ${date}`);
    }
  }
});

test('journal titles across months and years, and fourteen-day steps from a Monday', () => {
  const title = fn('journalCompactTitle');
  const cases = [
    ['2026-05-04', 'May 4-17, 2026'],
    ['2026-04-27', 'Apr 27-May 10, 2026'],
    ['2026-12-28', 'Dec 28-Jan 10, 2027'],
    ['2027-02-15', 'Feb 15-28, 2027'],
  ];
  for (const [start, want] of cases) assert.equal(title(start, 'en-US'), want);
  assert.equal(fn('journalMonthTitle')('2026-12', 'en-US'), 'December 2026');

  const monday = fn('sidebarMondayOf');
  const add = fn('sidebarAddDays');
  for (const [day, want] of [['2026-05-04', '2026-05-04'], ['2026-05-10', '2026-05-04'], ['2027-01-01', '2026-12-28'], ['2024-02-29', '2024-02-26']]) {
    assert.equal(monday(day), want, day);
  }
  assert.equal(monday('2026-02-30'), null);
  let start = '2026-12-14';
  for (let i = 0; i < 30; i++) {
    const next = add(start, 14);
    assert.equal(monday(next), next, 'every step lands on a Monday');
    assert.equal(add(next, -14), start);
    start = next;
  }
  // Across the daylight-saving change in both directions a step is still 14 calendar days.
  assert.equal(add('2026-03-23', 14), '2026-04-06');
  assert.equal(add('2026-10-19', 14), '2026-11-02');
  assert.equal(fn('sidebarShiftMonth')('2026-12', 1), '2027-01');
  assert.equal(fn('sidebarShiftMonth')('2026-01', -1), '2025-12');
});

test('the month calendar has six weeks from the Monday on or before the 1st; the compact one has 14 open days', () => {
  const cells = fn('journalCalendarCells');
  const may = cells({ expanded: true, monthKey: '2026-05' });
  assert.equal(may.length, 42);
  assert.equal(may[0].key, '2026-04-27', 'May 1st 2026 is a Friday: four leading days');
  assert.deepEqual(Array.from(may.slice(0, 5), (c) => c.enabled), [false, false, false, false, true]);
  assert.equal(may.filter((c) => c.enabled).length, 31);
  const june = cells({ expanded: true, monthKey: '2026-06' });
  assert.equal(june[0].key, '2026-06-01', 'June 1st 2026 is a Monday: no leading days');
  const compact = cells({ expanded: false, windowStart: '2026-04-27' });
  assert.deepEqual([compact.length, compact[0].key, compact[13].key, compact.every((c) => c.enabled)], [14, '2026-04-27', '2026-05-10', true]);
});

test('pins live per vault: the old global list moves once, an empty answer prunes nothing', () => {
  const storage = new MemoryStorage({ halvo_sidebar_pinned_pages: JSON.stringify([' pg_a ', 'pg_b', 'pg_a', '', 'pg_gone']) });
  const hv = load(storage);
  const reconcile = evaluate(hv, 'reconcilePinnedIds');
  const A = 'halvo_library:/vault-a';
  const B = 'halvo_library:/vault-b';

  // Vault B holds none of the old pages: the old list stays for the vault that does.
  assert.deepEqual([...reconcile(storage, B, new Set(['pg_x']))], []);
  assert.equal(storage.getItem(B + ':pinned'), null);
  assert.notEqual(storage.getItem('halvo_sidebar_pinned_pages'), null);

  // A first sync that has indexed nothing yet: nothing moves, nothing is lost.
  assert.deepEqual([...reconcile(storage, A, new Set())], []);
  assert.notEqual(storage.getItem('halvo_sidebar_pinned_pages'), null);

  assert.deepEqual([...reconcile(storage, A, new Set(['pg_a', 'pg_b']))], ['pg_a', 'pg_b']);
  assert.equal(storage.getItem('halvo_sidebar_pinned_pages'), null);
  assert.equal(storage.getItem(A + ':pinned'), '["pg_a","pg_b"]');

  // Another vault's answer never touches A's pins; A's empty index keeps them too.
  evaluate(hv, 'togglePinnedId')(storage, B, 'pg_x');
  assert.deepEqual([...reconcile(storage, B, new Set(['pg_x']))], ['pg_x']);
  assert.deepEqual([...reconcile(storage, A, new Set())], ['pg_a', 'pg_b']);
  assert.equal(storage.getItem(A + ':pinned'), '["pg_a","pg_b"]');

  // A page that left the index is dropped at the next browse load.
  assert.deepEqual([...reconcile(storage, A, new Set(['pg_b', 'pg_c']))], ['pg_b']);
  assert.equal(storage.getItem(A + ':pinned'), '["pg_b"]');

  // Pinning puts the page first; unpinning removes it.
  const toggle = evaluate(hv, 'togglePinnedId');
  assert.equal(toggle(storage, A, 'pg_c'), true);
  assert.equal(storage.getItem(A + ':pinned'), '["pg_c","pg_b"]');
  assert.equal(toggle(storage, A, 'pg_b'), false);
  assert.equal(storage.getItem(A + ':pinned'), '["pg_c"]');
});

test('unreadable stored preferences fall back to defaults', () => {
  const storage = new MemoryStorage({ halvo_sidebar_collapse: '{oops', 'halvo_library:/v:pinned': '{"a":1}' });
  const hv = load(storage);
  assert.deepEqual({ ...evaluate(hv, 'readSidebarCollapseStates')(storage) }, {});
  storage.setItem('halvo_sidebar_collapse', '[true]');
  assert.deepEqual({ ...evaluate(hv, 'readSidebarCollapseStates')(storage) }, {});
  assert.deepEqual([...evaluate(hv, 'readPinnedIds')(storage, 'halvo_library:/v')], []);
});

test('row identity and titles accept the other spellings', () => {
  const id = fn('sidebarNotePageId');
  const title = fn('sidebarNoteTitle');
  assert.equal(id({ pageId: 'pg_1', id: 'pg_2' }), 'pg_1');
  assert.equal(id({ id: 7 }), '7');
  assert.equal(id({}), '');
  assert.equal(title({ title: 'T', content: 'C' }), 'T');
  assert.equal(title({ content: 'C', pageTitle: 'P' }), 'C');
  assert.equal(title({ pageTitle: 'P' }), 'P');
  assert.equal(title({}), 'Untitled');
  const now = new Date('2026-05-20T12:00:00Z');
  assert.equal(fn('updatedTimeForSidebarNote')({ updated_at: '2026-05-20 11:00:00' }, now), '1h');
});
