import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

// A zone with daylight-saving changes: 2025-03-30 has 23 hours, 2025-10-26 has 25.
process.env.TZ = 'Europe/Berlin';

const h = loadScripts(makeContext(), 'ui/wiki-title.js', 'ui/main/10-page.js', 'ui/main/01-wiki-matching.js',
  'ui/main/40-note-dates.js', 'ui/main/41-note-links.js');
const fn = (name) => evaluate(h, name);
const plain = (value) => JSON.parse(JSON.stringify(value));

test('date keys: real dates only, formatting, local midnight', () => {
  const parse = fn('parseDailyNoteDateString');
  const cases = [
    ['2024-02-29', { key: '2024-02-29', year: 2024, monthIndex: 1, day: 29 }],
    [' 2025-12-31 ', { key: '2025-12-31', year: 2025, monthIndex: 11, day: 31 }],
    ['0099-01-05', { key: '0099-01-05', year: 99, monthIndex: 0, day: 5 }],
    ['2023-02-29', null],
    ['2025-02-30', null],
    ['2024-2-9', null],
    ['2024-13-01', null],
    ['', null],
  ];
  for (const [input, want] of cases) assert.deepEqual(plain(parse(input)), want, input);
  assert.equal(fn('formatDailyNoteDate')(7, 0, 3), '0007-01-03');
  const date = fn('dateFromLocalKey')('2025-03-30');
  assert.deepEqual([date.getFullYear(), date.getMonth(), date.getDate(), date.getHours()], [2025, 2, 30, 0]);
  assert.equal(fn('dateFromLocalKey')('2025-02-30'), null);
  assert.equal(fn('localDateKeyFromDate')(new Date(2025, 9, 26, 23, 59)), '2025-10-26');
});

test('adding days and the start of the week count calendar days across daylight-saving changes', () => {
  const add = fn('addLocalDays');
  const key = fn('localDateKeyFromDate');
  const from = fn('dateFromLocalKey');
  const cases = [
    ['2025-03-29', 1, '2025-03-30'],
    ['2025-03-29', 2, '2025-03-31'],
    ['2025-03-31', -2, '2025-03-29'],
    ['2025-10-25', 1, '2025-10-26'],
    ['2025-10-26', 1, '2025-10-27'],
    ['2025-10-20', 7, '2025-10-27'],
    ['2024-12-31', 1, '2025-01-01'],
  ];
  for (const [start, days, want] of cases) {
    const result = add(from(start), days);
    assert.equal(key(result), want, `${start} + ${days}`);
    assert.equal(result.getHours(), 0);
  }
  const week = fn('startOfLocalWeek');
  const weeks = [['2025-03-30', '2025-03-24'], ['2025-03-31', '2025-03-31'], ['2025-10-29', '2025-10-27'], ['2025-11-02', '2025-10-27']];
  for (const [day, monday] of weeks) assert.equal(key(week(from(day))), monday, day);
});

test('migration detail and summary texts', () => {
  const detail = fn('buildDailyMigrationDetail');
  const cases = [
    [{ eligibleCount: 2, conflicts: [{ kind: 'duplicate_date' }] },
      '2 daily notes can move into daily/YYYY/MM/. 1 duplicate date group will be backed up to .trash/daily-note-conflicts/.'],
    [{ eligibleCount: 1, conflicts: [{ kind: 'occupied' }, { kind: 'occupied' }] },
      '1 daily note can move into daily/YYYY/MM/. 2 blocking conflicts still need manual cleanup in Workspace > Migrations.'],
    [{ eligibleCount: 0, conflicts: [] }, ''],
  ];
  for (const [status, want] of cases) assert.equal(detail(status), want);
  const summary = fn('buildDailyMigrationSummary');
  assert.equal(summary({}), '0 daily notes migrated.');
  assert.equal(summary({ migratedCount: 1, backedUpCount: 2, conflicts: [{}] }),
    '1 daily note migrated.\n\n2 duplicate files moved to .trash/daily-note-conflicts/.\n\n' +
    '1 blocking conflict still need manual cleanup. Review Maintenance for details.');
});

test('the start-up skip key: "*" or this folder skips once; another folder stays', () => {
  const store = new Map();
  h.context.sessionStorage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => store.set(k, String(v)),
    removeItem: (k) => store.delete(k),
  };
  const consume = fn('consumeStartupDailyMigrationSkip');
  const key = 'halvo_skip_daily_migration_prompt_once';
  const cases = [['*', '/v', true, false], ['/v', '/v', true, false], ['/other', '/v', false, true], ['/other', '', true, false], [null, '/v', false, false]];
  for (const [stored, folder, skipped, kept] of cases) {
    store.clear();
    if (stored !== null) store.set(key, stored);
    assert.equal(consume(folder), skipped, `${stored} / ${folder}`);
    assert.equal(store.has(key), kept);
  }
});

test('relative note paths and titles from paths', () => {
  const normalize = fn('normalizeRelativeNotePath');
  const cases = [
    ['../Projects/Alpha%20Plan.md#goals', 'projects/alpha plan.md'],
    ['./a/./b/../C.md?x=1', 'a/c.md'],
    ['/Tasks.md', 'tasks.md'],
    ['folder\\Sub\\Note.md', 'folder/sub/note.md'],
    ['100%.md', '100%.md'],
    ['../../x.md', 'x.md'],
    ['   ', ''],
  ];
  for (const [input, want] of cases) assert.equal(normalize(input), want, input);
  const title = fn('noteTitleFromPath');
  assert.equal(title('notes/My_big--plan.MD'), 'My big plan');
  assert.equal(fn('isRootTasksNote')({ filePath: './Tasks.md' }), true);
  assert.equal(fn('isRootTasksNote')({ filePath: 'work/tasks.md' }), false);
});

test('a local note link prefers the exact file, then a file of that name, then the title', () => {
  const lookup = fn('buildVaultPageLookup')([
    { id: 'old', content: 'Alpha Plan', filePath: 'archive/alpha plan.md' },
    { id: 'exact', content: 'Alpha Plan', filePath: 'projects/Alpha Plan.md' },
    { id: 'near', content: 'Beta', filePath: 'projects/sub/beta.md' },
    { id: 'root-beta', content: 'Beta', filePath: 'beta.md' },
    { id: 'titled', content: 'Gamma Ray', filePath: 'x/y.md' },
  ]);
  const find = (raw, from) => {
    const page = fn('findLocalNotePage')(lookup, raw, from);
    return page ? page.id : null;
  };
  const cases = [
    ['../Projects/Alpha%20Plan.md#goals', '', 'exact'],
    ['Alpha%20Plan.md', 'projects/index.md', 'exact'],
    ['beta.md', 'projects/sub/index.md', 'near'],
    ['beta.md', 'elsewhere/index.md', 'root-beta'],
    ['missing/alpha plan.md', '', 'old'],
    ['gamma-ray.md', '', 'titled'],
    ['nothing.md', '', null],
  ];
  for (const [raw, from, want] of cases) assert.equal(find(raw, from), want, `${raw} from ${from}`);
});

test('a wiki link resolves by the open note\'s links with its heading left out, or by a title of any script', () => {
  const lookup = fn('buildVaultPageLookup')([
    { id: 'tea', content: 'Заметки О Чае' },
    { id: 'memo', content: '日本語メモ' },
    { id: 'logos', content: 'Λόγος' },
    { id: 'plan', content: 'Project Plan' },
  ]);
  // The back end's target titles keep the heading of "[[Linux Commands#Files]]".
  const detail = { links: [['cmd', 'Linux Commands#Files', 'wiki-link'], ['', 'Nowhere', 'wiki-link']] };
  const isResolved = fn('wikiLinkResolver')(detail, lookup);
  const cases = [
    ['Linux Commands', true],
    ['заметки о чае', true],
    ['日本語メモ', true],
    ['ΛΌΓΟΣ', true],
    ['project_plan', true],
    ['Nowhere', false],
    ['Straße', false],
  ];
  for (const [title, want] of cases) assert.equal(isResolved(title), want, title);
  assert.equal(fn('resolvedWikiTargets')(detail).get('linux commands'), 'cmd');
});

test('attachment paths from addresses, asked again and after the page moves to another address', () => {
  const location = new URL('http://127.0.0.1:8000/index.html');
  const page = loadScripts(makeContext({ extra: { location } }), 'ui/main/10-page.js');
  const path = evaluate(page, 'normalizeAssetPath');
  const cases = [
    ['assets/a b.png', 'assets/a b.png'],
    [' ./assets/x.png ', 'assets/x.png'],
    ['/assets/x.png', 'assets/x.png'],
    ['asset://localhost/x%20y.png', 'assets/x y.png'],
    ['asset://localhost/r%2520s.png', 'assets/r%20s.png'],
    ['http://127.0.0.1:8000/assets/x.png', 'assets/x.png'],
    ['https://example.com/assets/x.png', ''],
    ['notes/x.png', ''],
    ['assets/%E0%A4%A.png', 'assets/%E0%A4%A.png'],
    ['', ''],
  ];
  for (const round of ['first', 'again']) {
    for (const [input, want] of cases) assert.equal(path(input), want, `${input} (${round})`);
  }
  // Another origin: the same address is no longer the page's own.
  location.href = 'http://127.0.0.1:9000/index.html';
  assert.equal(path('http://127.0.0.1:8000/assets/x.png'), '');
  assert.equal(path('http://127.0.0.1:9000/assets/x.png'), 'assets/x.png');
});
