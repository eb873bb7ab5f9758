// The workbench surfaces, task rows and their actions, the due badge, the automatic archive and the
// maintenance panel, in Chromium against the fake bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { screenshot, until } from './support/harness.mjs';
import { calls, note, settle, useMainPage } from './support/main-page.mjs';

const open = useMainPage();

const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));
const surface = async (page, mode) => {
  await page.evaluate((m) => showWorkbenchSurface(m), mode);
  await page.waitForFunction((m) => {
    const bench = document.querySelector('#library-home .workbench');
    return bench && bench.dataset.mode === m && !bench.querySelector('.workbench-loading');
  }, mode);
};
const dayKey = (page, offset) => page.evaluate((o) => sidebarAddDays(currentLocalDateKey(), o), offset);
const task = (id, extra = {}) => ({
  blockId: id, sourcePageId: 'pg_tasks', sourcePageTitle: 'Tasks', sourceLine: `- [ ] Task ${id}`, checked: false, priority: null, created: null,
  description: `Task ${id}`, projects: [], contexts: [], dueDate: null, effectiveDueDate: null, dueTime: null, doneDate: null, ...extra,
});

describe('surfaces', () => {
  test('"today" with nothing yet', async () => {
    const page = await open();
    await surface(page, 'today');
    assert.deepEqual(await texts(page, '.workbench-section-title'), ['Continue', 'Recent captures', 'Due tasks']);
    assert.deepEqual(await texts(page, '.workbench-empty'), ['Notes you open will appear here.', 'No captured sources yet.']);
    assert.equal(await page.textContent('.workbench-task-summary-text'), 'No tasks due today');
    assert.equal(await page.getAttribute('#library-today', 'aria-current'), 'page');
    assert.equal(await page.$$eval('#empty-state', (n) => n.length), 1, 'the start placeholder is gone');
    await page.assertClean();
    await page.close();
  });

  test('"today" counts overdue and due today and lists recent captures newest first', async () => {
    const page = await open({
      pages: [note('pg_s1', 'Old source', { pageType: 'source', updatedAt: '2026-01-01T00:00:00Z' }), note('pg_s2', 'New source',
        { pageType: 'source', updatedAt: '2026-04-01T00:00:00Z' }), note('pg_s3', 'Bad time', { pageType: 'source', updatedAt: 'soon' }),
      note('pg_x', 'Not a source')],
      storage: { 'halvo_library:/home/user/Notes:recent': JSON.stringify({ version: 1, recentNotes: [{ pageId: 'pg_x', title: 'Not a source', pageType: 'idea' }] }) },
    });
    const [yesterday, today] = [await dayKey(page, -1), await dayKey(page, 0)];
    await page.evaluate((due) => window.__fakeBridge.handle('get_due_tasks', () => due),
      [task('a', { effectiveDueDate: yesterday }), task('b', { dueDate: yesterday }), task('c', { effectiveDueDate: today })]);
    await surface(page, 'today');
    assert.equal(await page.textContent('.workbench-task-summary-text'), 'Tasks: 2 overdue, 1 today');
    assert.equal(await page.$$eval('.workbench-task-row', (rows) => rows.length), 3);
    const captures = await page.$$eval('.workbench-section:nth-child(3) .workbench-row-title', (t) => t.map((e) => e.textContent));
    assert.deepEqual(captures, ['New source', 'Old source', 'Bad time']);
    assert.deepEqual(await texts(page, '.workbench-section:nth-child(2) .workbench-row-detail'), ['idea']);
    await page.click('.workbench-section:nth-child(3) .workbench-row .workbench-btn.primary');
    assert.deepEqual(await page.evaluate(() => window.__opened[0]), { target: { pageId: 'pg_s2', title: 'New source' }, source: 'workbench' });
    await page.assertClean();
    await page.close();
  });

  test('"due" with the due count failing still groups the dated tasks', async () => {
    const page = await open({ fake: { failures: { get_due_tasks: 'database not initialized' } } });
    const [yesterday, today, tomorrow] = [await dayKey(page, -1), await dayKey(page, 0), await dayKey(page, 1)];
    await page.evaluate((all) => window.__fakeBridge.handle('get_tasks', () => all), [
      task('a', { effectiveDueDate: yesterday }), task('b', { dueDate: tomorrow }), task('c', { effectiveDueDate: today, priority: 'A' }),
      task('d', { effectiveDueDate: yesterday, checked: true }), task('e'),
    ]);
    await surface(page, 'due');
    assert.equal(await page.textContent('.workbench-task-title'), 'Dated tasks');
    assert.deepEqual(await texts(page, '.workbench-task-group-label'), ['Overdue (1)', 'Today (1)', 'Upcoming (1)']);
    assert.ok((await texts(page, '.workbench-section-title')).includes('Due count is unavailable'));
    assert.ok((await texts(page, '.workbench-chip')).includes('(A)'));
    assert.equal(await page.getAttribute('#library-tasks', 'aria-current'), 'page');
    await page.assertClean();
    await page.close();
  });

  test('a surface opened while another loads discards the older answers', async () => {
    const page = await open();
    await page.evaluate(() => {
      window.__held = [];
      window.__fakeBridge.handle('get_tasks', () => new Promise((resolve) => window.__held.push(() => resolve([]))));
    });
    await page.evaluate(() => showWorkbenchSurface('due'));
    await page.waitForFunction(() => window.__held.length === 1);
    await surface(page, 'capture');
    await page.evaluate(() => window.__held.shift()());
    await settle(page);
    assert.equal(await page.getAttribute('#library-home .workbench', 'data-mode'), 'capture');
    assert.deepEqual(await texts(page, '.workbench-title'), ['Capture Inbox']);
    assert.equal(await page.$$eval('.workbench-task-panel', (p) => p.length), 0);
    await page.assertClean();
    await page.close();
  });

  test('unsaved note edits keep everything in place', async () => {
    const page = await open();
    await surface(page, 'today');
    await page.evaluate(() => {
      pageHooks.hasLocalNoteDraft = () => true;
      showWorkbenchSurface('capture');
    });
    assert.equal(await page.getAttribute('#library-home .workbench', 'data-mode'), 'today');
    assert.match(await page.textContent('#library-feedback'), /^Finish editing this note before opening another view\./);
    await page.assertClean();
    await page.close();
  });

  test('setup doctor: findings, failures and chips', async () => {
    const cases = [
      { scan: [{ severity: 'medium' }, { severity: 'low' }], want: ['2 findings', '1 should be reviewed soon', 'Needs action'] },
      { scan: [{ severity: 'low' }], want: ['1 finding', 'The latest scan found no maintenance work.', 'Needs action'] },
      { scan: [], want: ['No findings', 'The latest scan found no maintenance work.', 'Ready'] },
      { scanFails: true, want: ['Maintenance status unavailable', 'Halvo could not scan the vault.', 'Unavailable'] },
    ];
    for (const c of cases) {
      const failures = c.scanFails ? { run_maintenance_scan: 'database not initialized', search: 'database not initialized' } : {};
      const page = await open({ fake: { failures, answers: { run_maintenance_scan: c.scan || [], get_telegram_bot_token_status: { hasToken: true, source: 'keychain' },
        get_daily_note_migration_status: { needsPrompt: true, eligibleCount: 3, conflictCount: 0, conflicts: [] } } } });
      await surface(page, 'doctor');
      const rows = await page.$$eval('.workbench-section', (sections) => sections.map((s) => Array.from(s.querySelectorAll('.workbench-row'), (r) => [
        r.querySelector('.workbench-row-title').textContent, (r.querySelector('.workbench-row-detail') || {}).textContent,
        (r.querySelector('.workbench-chip') || {}).textContent])));
      assert.deepEqual(rows[4][0], c.want, JSON.stringify(c));
      assert.deepEqual(rows[1][1][1], 'Daily notes: 3 migrations ready · Page folders: up to date');
      assert.deepEqual(rows[2][1], ['Telegram bridge', 'Token saved', 'Ready']);
      assert.deepEqual(rows[3][0], ['Transcription', 'Mode: local_whisper', 'Ready']);
      assert.deepEqual(rows[1][0][0], c.scanFails ? 'Search status unavailable' : 'Full-text search is available');
      assert.deepEqual(rows[0][0].slice(0, 2), ['No provider selected', 'Open Settings to choose an AI provider']);
      assert.deepEqual((await calls(page, 'search')).at(-1), { query: 'hal', limit: 1, mode: 'fts' });
      await page.close();
    }
  });
});

describe('tasks', () => {
  const BODY = '# Tasks\r\n- [ ] Call Ann due:2026-05-01 <!-- id:blk_1 -->\r\n';
  const ann = (extra) => task('blk_1', { sourceLine: '- [ ] Call Ann due:2026-05-01 <!-- id:blk_1 -->', description: 'Call Ann', dueDate: '2026-05-01',
    effectiveDueDate: '2026-05-01', ...extra });
  const source = { pageId: 'pg_tasks', title: 'Tasks', filePath: 'tasks.md', contentHash: 'hash-1', pageType: 'tasks', date: null, tags: ['home'], body: BODY };

  async function dueWith(page, tasks) {
    await page.evaluate(([all, note]) => {
      window.__fakeBridge.handle('get_tasks', () => all);
      window.__fakeBridge.handle('get_note_source', () => note);
    }, [tasks, source]);
    await surface(page, 'due');
  }

  test('complete writes the one line with the expected hash; a save conflict is explained', async () => {
    const page = await open();
    await dueWith(page, [ann()]);
    await page.evaluate((note) => window.__fakeBridge.handle('save_note_source', ({ input }) => ({ ...note, body: input.body, contentHash: 'hash-2' })), source);
    await page.evaluate(() => window.__fakeBridge.handle('get_due_tasks', () => [{}, {}]));
    await page.click('.workbench-task-row .workbench-btn.primary');
    await page.waitForFunction(() => document.getElementById('library-task-count').textContent === '2');
    const saved = (await calls(page, 'save_note_source'))[0].input;
    const today = await dayKey(page, 0);
    assert.deepEqual(saved, { pageId: 'pg_tasks', title: 'Tasks', pageType: 'tasks', tags: ['home'], expectedHash: 'hash-1', overwrite: false,
      body: `# Tasks\r\n- [x] Call Ann due:2026-05-01 done:${today} <!-- id:blk_1 -->\r\n` });

    await page.evaluate(() => window.__fakeBridge.handle('save_note_source', () => Promise.reject('conflict:file changed on disk')));
    await surface(page, 'due');
    await page.click('.workbench-task-row .workbench-btn.primary');
    await page.waitForSelector('.workbench-task-status:not([hidden])');
    assert.equal(await page.textContent('.workbench-task-status'), 'This note changed on disk. Refresh the task list and try again.');
    await page.assertClean();
    await page.close();
  });

  test('reschedule: the same date writes nothing, an invalid one is refused, a new one is saved', async () => {
    const page = await open();
    await dueWith(page, [ann()]);
    await page.evaluate((note) => window.__fakeBridge.handle('save_note_source', ({ input }) => ({ ...note, body: input.body })), source);
    await page.click('.workbench-task-row >> text=Reschedule');
    assert.equal(await page.inputValue('.workbench-task-date'), '2026-05-01');
    assert.equal(await page.getAttribute('.workbench-task-date', 'aria-label'), 'New due date for Call Ann');
    await page.click('text=Apply date');
    await page.waitForSelector('.workbench-task-status:not([hidden])');
    assert.equal(await page.textContent('.workbench-task-status'), 'The due date is unchanged.');
    await page.fill('.workbench-task-date', '');
    await page.click('text=Apply date');
    assert.equal(await page.textContent('.workbench-task-status'), 'Choose a valid due date.');
    assert.deepEqual(await calls(page, 'save_note_source'), []);
    await page.fill('.workbench-task-date', '2026-06-01');
    await page.click('text=Apply date');
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'save_note_source'));
    assert.equal((await calls(page, 'save_note_source'))[0].input.body, '# Tasks\r\n- [ ] Call Ann due:2026-06-01 <!-- id:blk_1 -->\r\n');
    await page.assertClean();
    await page.close();
  });

  test('keystrokes made in the open note while the action ran are kept and the conflict is shown', async () => {
    const cases = [{ typed: true }, { typed: false }];
    for (const c of cases) {
      const page = await open();
      await page.evaluate((note) => {
        activeNoteSource = { ...note };
        noteIsEditing = true;
        window.__editor = { text: note.body, set: [] };
        noteEditor = { getValue: () => window.__editor.text, setValue: (t) => { window.__editor.set.push(t); window.__editor.text = t; } };
        window.__ops = [];
        for (const name of ['setNoteConflictVisible', 'setNoteSaveStatus', 'renderNoteMarkdownPreview', 'populateNoteMetadata', 'updateCurrentNavigationEntry']) {
          pageHooks[name] = (...args) => window.__ops.push(name);
        }
        window.__held = [];
        window.__fakeBridge.handle('save_note_source', ({ input }) => new Promise((resolve) => window.__held.push(() => resolve({ ...note, body: input.body, contentHash: 'h2' }))));
        window.__fakeBridge.handle('get_page_by_id', () => ({ page: { id: note.pageId }, backlinks: [], properties: [], blocks: [], links: [] }));
      }, source);
      await dueWith(page, [ann()]);
      await page.click('.workbench-task-row .workbench-btn.primary');
      await page.waitForFunction(() => window.__held.length === 1);
      if (c.typed) await page.evaluate(() => { window.__editor.text += 'typed while saving'; });
      await page.evaluate(() => window.__held.shift()());
      await page.waitForFunction(() => !taskActionInFlight);
      const result = await page.evaluate(() => ({ set: window.__editor.set.length, text: window.__editor.text, ops: window.__ops, hash: activeNoteSource.contentHash }));
      if (c.typed) {
        assert.deepEqual(result.set, 0);
        assert.ok(result.text.endsWith('typed while saving'));
        assert.deepEqual(result.ops, ['setNoteConflictVisible', 'setNoteSaveStatus']);
        assert.equal(result.hash, 'hash-1', 'the draft still answers to the version it was made from');
      } else {
        assert.equal(result.set, 1);
        assert.match(result.text, /- \[x\] Call Ann/);
        assert.equal(result.hash, 'h2');
        assert.ok(result.ops.includes('setNoteSaveStatus') && !result.ops.includes('setNoteConflictVisible'));
      }
      await page.assertClean();
      await page.close();
    }
  });

  test('the automatic archive succeeds at most once a local day and retries after a failure', async () => {
    const page = await open();
    await page.clock.install({ time: new Date(2026, 4, 2, 9, 0, 0) });
    const runs = () => calls(page, 'archive_stale_completed_tasks').then((list) => list.length);
    const base = await runs();
    await page.evaluate(() => window.__fakeBridge.handle('archive_stale_completed_tasks', () => Promise.reject('busy')));
    await page.evaluate(() => runAutoArchiveStaleTasks());
    await page.evaluate(() => window.__fakeBridge.handle('archive_stale_completed_tasks', null));
    await page.evaluate(() => runAutoArchiveStaleTasks());
    await page.evaluate(() => runAutoArchiveStaleTasks());
    assert.equal(await runs(), base + 2, 'a failed run does not count for the day');
    await page.clock.setSystemTime(new Date(2026, 4, 3, 0, 5, 0));
    await page.evaluate(() => runAutoArchiveStaleTasks());
    await page.evaluate(() => runAutoArchiveStaleTasks());
    assert.equal(await runs(), base + 3);
    assert.deepEqual(page.dialogs, []);
    await page.assertClean();
    await page.close();
  });
});

describe('maintenance panel', () => {
  const findings = [
    { id: 'f1', kind: 'daily_note_migration', severity: 'medium', pageId: null, title: 'Daily notes to migrate', detail: '3 files', actionLabel: 'Migrate',
      actionPayload: { kind: 'run_page_folder_migration' } },
    { id: 'f2', kind: 'orphan_note', severity: 'low', pageId: 'pg_o', title: 'Orphan', detail: 'No links', actionLabel: 'Open note',
      actionPayload: { kind: 'open_note', pageId: 'pg_o' } },
    { id: 'f3', kind: 'stale', pageId: 'pg_s', title: 'Stale', detail: 'Old', actionLabel: null, actionPayload: { kind: 'refresh_synthesis' } },
    { id: 'f4', kind: 'mystery', severity: 'high', pageId: null, title: 'Mystery', detail: '', actionLabel: 'Fix', actionPayload: { kind: 'teleport' } },
  ];

  test('cards, their buttons and actions; one scan at a time', async () => {
    const page = await open({ fake: { answers: { run_maintenance_scan: findings, run_page_folder_migration: { migratedCount: 1, skippedCount: 0 } } } });
    await page.evaluate(() => syncSidebarVisibility(true));
    await page.click('#maintenance-btn');
    await page.waitForSelector('.maintenance-finding');
    assert.equal(await page.textContent('#maintenance-status'), '4 findings');
    const cards = await page.$$eval('.maintenance-finding', (list) => list.map((c) => [c.dataset.severity,
      Array.from(c.querySelectorAll('.maintenance-chip'), (e) => e.textContent).join('|'),
      Array.from(c.querySelectorAll('button'), (b) => b.textContent + (b.classList.contains('note-action-primary') ? '*' : '')).join('|')]));
    assert.deepEqual(cards, [
      ['medium', 'medium|daily note migration', 'Migrate*'],
      ['low', 'low|orphan note', 'Open note*'],
      ['low', 'low|stale', 'Open note'],
      ['high', 'high|mystery', 'Fix*'],
    ]);
    await page.click('.maintenance-finding:nth-child(4) button');
    await until(() => page.dialogs.length === 1, 'the failed action\'s alert');
    assert.deepEqual(page.dialogs, ['Could not complete maintenance action: Unknown maintenance action: teleport']);
    const scans = () => calls(page, 'run_maintenance_scan').then((c) => c.length);
    const before = await scans();
    await page.click('.maintenance-finding:nth-child(1) button');
    await page.waitForFunction((n) => window.__fakeBridge.calls.filter((c) => c.cmd === 'run_maintenance_scan').length > n && !maintenanceLoading, before);
    await until(() => page.dialogs.length === 2, 'the migration\'s summary');
    await settle(page);
    assert.equal(page.dialogs.at(-1), '1 note migrated into notes/.');
    assert.equal(await scans(), before + 1, 'the panel rescans after a migration and stays open');
    assert.equal(await page.isVisible('#maintenance-backdrop'), true);
    await page.evaluate(() => {
      window.__fakeBridge.handle('run_maintenance_scan', () => new Promise((resolve) => setTimeout(() => resolve([]), 50)));
      document.getElementById('maintenance-refresh').click();
      document.getElementById('maintenance-refresh').click();
    });
    await page.waitForFunction(() => document.getElementById('maintenance-status').textContent === 'No findings');
    assert.equal(await scans(), before + 2, 'pressing "Scan now" twice quickly runs one scan');
    assert.equal(await page.textContent('#maintenance-list'), 'No findings right now. Your vault structure and synthesis pages look clean.');
    await page.click('#maintenance-backdrop', { position: { x: 5, y: 5 } });
    assert.equal(await page.isVisible('#maintenance-backdrop'), false);
    await page.assertClean();
    await page.close();
  });

  test('a failed scan says so in the panel and in an alert', async () => {
    const page = await open({ fake: { failures: { run_maintenance_scan: 'database not initialized' } } });
    await page.evaluate(() => syncSidebarVisibility(true));
    await page.click('#maintenance-btn');
    await page.waitForFunction(() => document.getElementById('maintenance-status').textContent === 'Scan failed');
    await until(() => page.dialogs.length > 0, 'the failed scan\'s alert');
    assert.equal(await page.textContent('#maintenance-list'), 'Could not load maintenance findings.');
    assert.deepEqual(page.dialogs, ['Could not load maintenance review: database not initialized']);
    await page.assertClean();
    await page.close();
  });
});

describe('screenshots', () => {
  test('sidebar, palette, shortcut help and the four surfaces at 1200, 900 and 620 px', async () => {
    const today = new Date();
    const key = (offset) => new Date(today.getFullYear(), today.getMonth(), today.getDate() + offset).toLocaleDateString('sv-SE');
    const pages = [
      note('pg_tasks', 'Tasks', { pageType: 'tasks', filePath: 'tasks.md' }),
      note('pg_d0', key(0), { pageType: 'daily-note', pageDate: key(0) }),
      note('pg_d2', key(-2), { pageType: 'daily-note', pageDate: key(-2) }),
      note('pg_src', 'Soil chemistry article', { pageType: 'source', updatedAt: new Date(Date.now() - 3 * 3600000).toISOString() }),
      note('pg_ada', 'Ada Lovelace'),
      note('pg_sync', 'Weekly sync with design'),
      ...Array.from({ length: 40 }, (_, i) => note(`pg_n${i}`, `Garden idea ${i + 1}`, { updatedAt: new Date(Date.now() - i * 86400000).toISOString() })),
    ];
    const tasks = [
      task('a', { description: 'Order seed potatoes', effectiveDueDate: key(-1), dueDate: key(-1), projects: ['garden'], priority: 'A' }),
      task('b', { description: 'Call the plumber', effectiveDueDate: key(0), dueDate: key(0), contexts: ['phone'] }),
      task('c', { description: 'Plan the autumn beds', effectiveDueDate: key(5), dueDate: key(5) }),
    ];
    for (const width of [1200, 900, 620]) {
      const page = await open({
        pages, viewport: { width, height: 760 },
        storage: { halvo_sidebar_collapse: JSON.stringify({ 'daily-note': false, other: false }), 'halvo_library:/home/user/Notes:pinned': '["pg_ada"]' },
        fake: { answers: { get_tasks: tasks, get_due_tasks: tasks.slice(0, 2), run_maintenance_scan: [{ severity: 'medium' }] } },
      });
      const shot = (name) => screenshot(page, `${name}-${width}`);
      await page.evaluate(() => applySidebarConfig({ ui: { sidebarShowCounts: true, sidebarShowTimestamps: true } }));
      await page.evaluate(() => syncSidebarVisibility(true));
      for (const mode of ['today', 'due', 'capture', 'doctor']) {
        await surface(page, mode);
        await page.waitForSelector('.sidebar-calendar');
        await shot(`workbench-${mode}`);
      }
      await shot('sidebar-browse-compact-calendar');
      await page.click('button[aria-label="Show full month"]');
      await page.waitForSelector('.sidebar-calendar:not(.compact)');
      await shot('sidebar-month-calendar');
      await page.evaluate(() => window.__fakeBridge.handle('search', () => [
        { blockId: 'b1', pageId: 'pg_src', pageTitle: 'Soil chemistry article', content: 'Nitrogen, **phosphorus** and potassium: what a garden bed needs in spring and how to test for it.', score: 2 },
        { blockId: 'b2', pageId: 'pg_n3', pageTitle: 'Garden idea 4', content: '- [ ] Test the soil before planting [[Ada Lovelace|Ada]]', score: 1 },
      ]));
      await page.fill('#sidebar-search-input', 'soil');
      await page.waitForSelector('.sidebar-search-result');
      await shot('sidebar-search');
      await page.fill('#sidebar-search-input', '');
      await page.keyboard.press('Control+k');
      await page.waitForSelector('.command-palette-item.focused');
      await shot('command-palette');
      await page.keyboard.press('Escape');
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press('?');
      await page.waitForSelector('#shortcut-help-backdrop.visible');
      await shot('shortcut-help');
      await page.assertClean();
      await page.close();
    }
  });
});
