// The sidebar against the fake bridge in Chromium: browse groups, pins per vault, the journal
// calendar, search while typing and on Enter, and the width handle.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { until } from './support/harness.mjs';
import { WORKSPACE, note, settle, started, useMainPage } from './support/main-page.mjs';

const VAULT = [
  note('pg_tasks', 'Tasks', { pageType: 'tasks' }),
  note('pg_day', '2026-05-04', { pageType: 'daily-note', pageDate: '2026-05-04' }),
  note('pg_jideas', 'Journal ideas'),
  note('pg_concept', 'Entropy', { pageType: 'Concept' }),
  note('pg_pancakes', 'Pancakes', { pageType: 'recipe' }),
  note('pg_ada', 'Ada Lovelace'),
  note('pg_blank', '   '),
];

const openMainPage = useMainPage();

// Opens the main page with the sidebar shown on the given vault pages.
async function openSidebar({ pages = VAULT, ...options } = {}) {
  const page = await openMainPage({ pages, ...options });
  await page.evaluate(() => syncSidebarVisibility(true));
  await page.waitForSelector('#sidebar-list .sidebar-group, #sidebar-list .sidebar-empty');
  // Opening animates the width; measures are of the opened sidebar.
  await page.evaluate(() => Promise.all(document.getElementById('sidebar').getAnimations().map((a) => a.finished)));
  return page;
}

const groupKeys = (page) => page.$$eval('#sidebar-list .sidebar-group', (groups) => groups.map((g) => g.dataset.group));
const rowTitles = (page, group) => page.$$eval(`.sidebar-group[data-group="${group}"] .sidebar-note`, (rows) => rows.map((r) => r.title));
const searchCalls = (page) => page.evaluate(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'search').map((c) => c.args));

describe('browse', () => {
  test('groups in table order, rows only for titled pages, expanded and collapsed as stored', async () => {
    const page = await openSidebar({ storage: { halvo_sidebar_collapse: JSON.stringify({ person: false }) } });
    assert.deepEqual(await groupKeys(page), ['tasks', 'daily-note', 'person', 'concept', 'other']);
    const collapsed = await page.$$eval('.sidebar-group', (groups) => Object.fromEntries(groups.map((g) =>
      [g.dataset.group, g.querySelector('.sidebar-group-items').classList.contains('collapsed')])));
    assert.deepEqual(collapsed, { tasks: true, 'daily-note': true, person: false, concept: true, other: false });
    // Rows of a collapsed group are made when it opens.
    assert.deepEqual(await rowTitles(page, 'concept'), []);
    await page.click('.sidebar-group[data-group="concept"] .sidebar-group-header');
    assert.deepEqual(await rowTitles(page, 'concept'), ['Entropy']);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('halvo_sidebar_collapse'))), { person: false, concept: false });
    assert.deepEqual(await rowTitles(page, 'other'), ['Pancakes']);

    // Counts count every page, rows only the titled ones.
    await page.evaluate(() => applySidebarConfig({ ui: { sidebarShowCounts: true } }));
    await page.waitForSelector('.sidebar-group-count');
    const counts = await page.$$eval('.sidebar-group', (groups) => groups.map((g) => g.querySelector('.sidebar-group-count').textContent));
    assert.deepEqual(counts, ['1', '2', '1', '1', '2']);

    await page.click('.sidebar-group[data-group="other"] .sidebar-note-main');
    assert.deepEqual(await page.evaluate(() => window.__opened), [{ target: { pageId: 'pg_pancakes', title: 'Pancakes' }, source: 'sidebar' }]);
    await page.assertClean();
    await page.close();
  });

  test('pinning puts a note first in Pinned, keeps it in its group and out of Recent', async () => {
    const recent = { version: 1, recentNotes: [{ pageId: 'pg_pancakes', title: 'Pancakes' }, { pageId: 'pg_gone' }, { pageId: 'pg_ada' }] };
    const page = await openSidebar({ storage: { [WORKSPACE + ':recent']: JSON.stringify(recent) } });
    assert.deepEqual(await rowTitles(page, 'working-recent'), ['Pancakes', 'Ada Lovelace']);
    await page.click('.sidebar-group[data-group="other"] .sidebar-note-pin');
    await page.waitForSelector('.sidebar-group[data-group="working-pinned"]');
    assert.deepEqual((await groupKeys(page)).slice(0, 2), ['working-pinned', 'working-recent']);
    assert.deepEqual(await rowTitles(page, 'working-pinned'), ['Pancakes']);
    assert.deepEqual(await rowTitles(page, 'working-recent'), ['Ada Lovelace']);
    assert.deepEqual(await rowTitles(page, 'other'), ['Pancakes']);
    assert.equal(await page.getAttribute('.sidebar-group[data-group="other"] .sidebar-note-pin', 'aria-label'), 'Unpin note');
    await page.click('.sidebar-group[data-group="person"] .sidebar-group-header');
    await page.click('.sidebar-group[data-group="person"] .sidebar-note-pin');
    await page.waitForFunction(() => document.querySelectorAll('.sidebar-group[data-group="working-pinned"] .sidebar-note').length === 2);
    assert.deepEqual(await rowTitles(page, 'working-pinned'), ['Ada Lovelace', 'Pancakes']);
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), WORKSPACE + ':pinned'), '["pg_ada","pg_pancakes"]');
    await page.click('.sidebar-group[data-group="working-pinned"] .sidebar-note-main');
    assert.equal((await page.evaluate(() => window.__opened))[0].source, 'pinned');
    await page.assertClean();
    await page.close();
  });

  test('pins survive another vault and an index that is still empty', async () => {
    const pinned = WORKSPACE + ':pinned';
    const page = await openSidebar({ storage: { [pinned]: '["pg_ada"]' } });
    assert.deepEqual(await rowTitles(page, 'working-pinned'), ['Ada Lovelace']);
    // The fake's answers for the next load of the page: another vault, then this one again.
    await page.addInitScript(() => {
      const next = localStorage.getItem('__next_fake');
      if (next) sessionStorage.setItem('halvo_fake_bridge', next);
    });
    const reloadWith = async (answers) => {
      await page.evaluate((a) => localStorage.setItem('__next_fake', JSON.stringify({ answers: a })), answers);
      await page.reload();
      await started(page);
      await page.evaluate(() => syncSidebarVisibility(true));
      await page.waitForSelector('#sidebar-list .sidebar-group');
    };
    await reloadWith({ get_notes_dir: '/home/user/Other', list_pages_grouped: [note('pg_x', 'Elsewhere')] });
    assert.equal(await page.evaluate(() => libraryWorkspaceKey), 'halvo_library:/home/user/Other');
    assert.deepEqual(await groupKeys(page), ['daily-note', 'other']);
    await reloadWith({ list_pages_grouped: [] });
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), pinned), '["pg_ada"]');
    await reloadWith({ list_pages_grouped: VAULT });
    assert.deepEqual(await rowTitles(page, 'working-pinned'), ['Ada Lovelace']);
    // A pinned page that left the index is dropped at the next browse load.
    await reloadWith({ list_pages_grouped: VAULT.filter((p) => p.id !== 'pg_ada') });
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), pinned), '[]');
    await page.assertClean();
    await page.close();
  });

  test('an empty vault shows the Journal calendar and the first-note hint', async () => {
    const page = await openSidebar({ pages: [] });
    assert.deepEqual(await groupKeys(page), ['daily-note']);
    assert.equal(await page.textContent('#sidebar-list .sidebar-empty'), 'Click a day in Journal to create your first daily note');
    await page.assertClean();
    await page.close();
  });

  test('a failed load shows "Could not load notes"', async () => {
    const page = await openSidebar({ fake: { failures: { list_pages_grouped: 'database not initialized' } } });
    assert.equal(await page.textContent('#sidebar-list .sidebar-empty'), 'Could not load notes');
    await page.assertClean();
    await page.close();
  });
});

describe('journal calendar', () => {
  const today = (page) => page.evaluate(() => sidebarDateKey(new Date()));

  test('two entries for a day show the duplicate alert and open nothing; an empty day creates its note', async () => {
    const key = new Date().toISOString().slice(0, 10);
    const pages = [note('pg_d1', 'One', { pageDate: key }), note('pg_d2', 'Two', { pageDate: key }), note('pg_j', 'Journal of ideas')];
    const page = await openSidebar({ pages, storage: { halvo_sidebar_collapse: JSON.stringify({ 'daily-note': false }) } });
    const date = await today(page);
    if (date !== key) {
      // The machine's local date differs from UTC's: the fixture is rebuilt for the local day.
      await page.evaluate(([d, list]) => window.__fakeBridge.handle('list_pages_grouped', () => list.map((p) => (p.pageDate ? { ...p, pageDate: d } : p))), [date, pages]);
      await page.evaluate(() => loadSidebarNotes('', {}));
    }
    await page.waitForSelector(`.sidebar-calendar-day[data-date="${date}"].has-note`);
    const cell = `.sidebar-calendar-day[data-date="${date}"]`;
    assert.equal(await page.getAttribute(cell, 'title'), `${date} (2 journal entries)`);
    assert.equal(await page.getAttribute(cell, 'data-page-id'), null);
    assert.equal(await page.$$eval('.sidebar-calendar-day.has-note', (cells) => cells.length), 1, 'a journal title without a date has no cell');
    await page.click(cell);
    await until(() => page.dialogs.length > 0, 'the duplicate alert');
    assert.deepEqual(page.dialogs, [`Multiple journal entries exist for ${date}. Open Maintenance Review and run the daily note migration to back up duplicate files.`]);
    assert.deepEqual(await page.evaluate(() => window.__opened), []);

    const empty = await page.$eval('.sidebar-calendar-day:not(.has-note)', (c) => c.dataset.date);
    assert.equal(await page.getAttribute(`.sidebar-calendar-day[data-date="${empty}"]`, 'title'), 'Create daily note for ' + empty);
    await page.click(`.sidebar-calendar-day[data-date="${empty}"]`);
    await page.waitForFunction(() => window.__opened.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__opened[0]),
      { target: { pageId: 'pg_daily_' + empty.replace(/-/g, ''), title: empty }, source: 'calendar' });
    await page.assertClean();
    await page.close();
  });

  test('the compact window moves by 14 days from a Monday; the month view shows six weeks of that month', async () => {
    const page = await openSidebar({
      storage: { halvo_sidebar_collapse: JSON.stringify({ 'daily-note': false }), halvo_sidebar_journal_window_start: '2026-04-29' },
    });
    const title = () => page.textContent('.sidebar-calendar-title');
    const start = () => page.evaluate(() => localStorage.getItem('halvo_sidebar_journal_window_start'));
    assert.equal(await page.$$eval('.sidebar-calendar-day', (c) => c.length), 14);
    assert.equal(await page.$eval('.sidebar-calendar-day', (c) => c.dataset.date), '2026-04-27', 'a stored Wednesday starts at its Monday');
    assert.equal(await title(), 'Apr 27-May 10, 2026');
    assert.equal(await page.getAttribute('.sidebar-calendar-day[data-date="2026-05-04"]', 'data-page-id'), 'pg_day');
    await page.click('button[aria-label="Next two weeks"]');
    await page.waitForFunction(() => document.querySelector('.sidebar-calendar-title').textContent === 'May 11-24, 2026');
    assert.equal(await start(), '2026-05-11');
    await page.click('button[aria-label="Previous two weeks"]');
    await page.click('button[aria-label="Previous two weeks"]');
    await page.waitForFunction(() => document.querySelector('.sidebar-calendar-title').textContent === 'Apr 13-26, 2026');
    assert.equal(await start(), '2026-04-13');
    await page.click('button[aria-label="Show full month"]');
    await page.waitForSelector('.sidebar-calendar:not(.compact)');
    assert.equal(await title(), 'April 2026');
    assert.equal(await page.$$eval('.sidebar-calendar-day', (c) => c.length), 42);
    assert.equal(await page.$$eval('.sidebar-calendar-day.other-month:disabled', (c) => c.length), 12);
    await page.click('button[aria-label="Next month"]');
    await page.waitForFunction(() => document.querySelector('.sidebar-calendar-title').textContent === 'May 2026');
    assert.equal(await page.evaluate(() => localStorage.getItem('halvo_sidebar_journal_expanded')), 'true');
    await page.assertClean();
    await page.close();
  });
});

describe('search', () => {
  test('one character asks nothing; a query searches after typing; hits show passage, type and time', async () => {
    const page = await openSidebar();
    await page.evaluate(() => window.__fakeBridge.handle('search', ({ query }) => [
      { blockId: 'b1', pageId: 'pg_concept', pageTitle: 'Entropy', content: `A **${query}** in thermodynamics`, score: 2, matchType: 'fts' },
      { blockId: 'b2', pageId: 'pg_concept', pageTitle: 'Entropy', content: 'second block', score: 1, matchType: 'fts' },
      { blockId: 'b3', pageId: 'pg_unknown', pageTitle: 'Stray', content: 'elsewhere', score: 1, matchType: 'fts' },
    ]));
    await page.fill('#sidebar-search-input', 'a');
    await page.waitForSelector('#sidebar-list .sidebar-empty');
    assert.equal(await page.textContent('#sidebar-list .sidebar-empty'), 'Type at least 2 characters');
    assert.deepEqual(await searchCalls(page), []);
    await page.fill('#sidebar-search-input', 'heat');
    await page.waitForSelector('.sidebar-search-result');
    assert.deepEqual(await searchCalls(page), [{ query: 'heat', limit: 30, mode: 'fts' }]);
    const rows = await page.$$eval('.sidebar-search-result', (list) => list.map((r) => ({
      title: r.querySelector('.sidebar-search-result-title').textContent,
      passage: r.querySelector('.sidebar-search-result-passage').textContent,
      meta: r.querySelector('.sidebar-search-result-meta').textContent,
      label: r.querySelector('.sidebar-note-main').getAttribute('aria-label'),
    })));
    assert.equal(rows.length, 2);
    assert.equal(rows[0].passage, 'A heat in thermodynamics');
    assert.match(rows[0].meta, /^Concept · (May 1|\d+[mhdw])$/);
    assert.equal(rows[0].label, `Entropy. A heat in thermodynamics. ${rows[0].meta}`);
    assert.deepEqual(rows[1].meta, 'Note');
    await page.click('.sidebar-search-result .sidebar-note-main');
    await page.waitForFunction(() => window.__opened.length > 0);
    assert.equal((await page.evaluate(() => window.__opened))[0].source, 'search');
    await page.assertClean();
    await page.close();
  });

  test('Enter runs one hybrid search however often it is pressed', async () => {
    const page = await openSidebar();
    await page.evaluate(() => {
      window.__held = [];
      window.__fakeBridge.handle('search', ({ mode }) => new Promise((resolve) => window.__held.push(() => resolve([
        { blockId: 'b', pageId: 'pg_ada', pageTitle: 'Ada Lovelace', content: mode, score: 1, matchType: mode },
      ]))));
    });
    // The typing search is due 250 ms after the fill: a busy machine may take longer to press
    // Enter, so the page's clock stands still until it has.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.fill('#sidebar-search-input', 'ada');
    await page.press('#sidebar-search-input', 'Enter');
    await page.press('#sidebar-search-input', 'Enter');
    await page.clock.resume();
    await page.waitForFunction(() => window.__held.length === 1);
    await page.evaluate(() => window.__held.shift()());
    await page.waitForSelector('.sidebar-search-result');
    await page.press('#sidebar-search-input', 'Enter');
    await settle(page);
    assert.equal(await page.evaluate(() => searchDebounce), null, 'Enter leaves no typing search pending');
    assert.deepEqual(await searchCalls(page), [{ query: 'ada', limit: 30, mode: 'hybrid' }]);
    assert.equal(await page.textContent('.sidebar-search-result-passage'), 'hybrid');
    await page.assertClean();
    await page.close();
  });

  test('an answer that arrives after a newer load is dropped', async () => {
    const page = await openSidebar();
    await page.evaluate(() => {
      window.__held = [];
      window.__fakeBridge.handle('search', ({ mode }) => {
        const hits = [{ blockId: 'b', pageId: 'pg_ada', pageTitle: mode === 'fts' ? 'Stale' : 'Fresh', content: mode, score: 1 }];
        return mode === 'fts' ? new Promise((resolve) => window.__held.push(() => resolve(hits))) : hits;
      });
    });
    await page.fill('#sidebar-search-input', 'ada');
    await page.waitForFunction(() => window.__held.length === 1);
    await page.press('#sidebar-search-input', 'Enter');
    await page.waitForSelector('.sidebar-search-result');
    await page.evaluate(() => window.__held.shift()());
    await settle(page);
    assert.deepEqual(await page.$$eval('.sidebar-search-result-title', (t) => t.map((e) => e.textContent)), ['Fresh']);
    // Emptying the field while a search is out: the late hits do not replace the browse list.
    await page.evaluate(() => window.__fakeBridge.handle('search', () => new Promise((resolve) => window.__held.push(() => resolve([
      { blockId: 'b', pageId: 'pg_ada', pageTitle: 'Late', content: 'x', score: 1 }])))));
    await page.fill('#sidebar-search-input', 'lovelace');
    await page.waitForFunction(() => window.__held.length === 1);
    await page.fill('#sidebar-search-input', '');
    await page.waitForSelector('#sidebar-list .sidebar-group');
    await page.evaluate(() => window.__held.shift()());
    await settle(page);
    assert.equal(await page.$$eval('.sidebar-search-result', (r) => r.length), 0);
    await page.assertClean();
    await page.close();
  });

  test('notes_changed reloads the open sidebar once after a quiet second', async () => {
    const page = await openSidebar();
    const loads = () => page.evaluate(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'list_pages_grouped').length);
    const before = await loads();
    await page.evaluate(() => {
      for (let i = 0; i < 5; i++) window.__fakeBridge.emit('notes_changed', {});
    });
    await page.waitForFunction((n) => window.__fakeBridge.calls.filter((c) => c.cmd === 'list_pages_grouped').length > n, before);
    await settle(page);
    assert.equal(await loads(), before + 1);
    await page.assertClean();
    await page.close();
  });

  test('the list and the page lookup share a page list in flight, but not one sent before notes_changed', async () => {
    const page = await openSidebar();
    const outcome = await page.evaluate(async ([older, newer]) => {
      const bridge = window.__fakeBridge;
      const loads = () => bridge.calls.filter((c) => c.cmd === 'list_pages_grouped').length;
      const titles = (lookup) => lookup.pages.map((p) => p.content);
      const before = loads();
      bridge.hold('list_pages_grouped');
      invalidateVaultPageLookup();
      refreshSidebarNotesNow();
      const shared = loadVaultPageLookup();
      const sharedLoads = loads() - before;
      bridge.emit('notes_changed', {});
      // The sidebar's own reload a second later is not what this checks.
      clearTimeout(sidebarLoadTimer);
      const fresh = loadVaultPageLookup(true);
      const freshLoads = loads() - before;
      bridge.release('list_pages_grouped', 0, older);
      bridge.release('list_pages_grouped', 0, newer);
      bridge.release('list_pages_grouped');
      return { sharedLoads, freshLoads, shared: titles(await shared), fresh: titles(await fresh) };
    }, [[note('pg_old', 'Before the change')], [note('pg_new', 'After the change')]]);
    assert.deepEqual(outcome, { sharedLoads: 1, freshLoads: 2, shared: ['Before the change'], fresh: ['After the change'] });
    await page.waitForSelector('.sidebar-group[data-group="other"] .sidebar-note');
    assert.deepEqual(await rowTitles(page, 'other'), ['Before the change']);
    await page.assertClean();
    await page.close();
  });
});

describe('width and visibility', () => {
  test('stored widths are bounded, zero and unreadable ones leave 264 px; arrow keys step by 20', async () => {
    const cases = [['500', 400], ['0', 264], ['abc', 264], ['100', 220], ['301.6', 302]];
    for (const [stored, want] of cases) {
      const page = await openSidebar({ storage: { halvo_library_sidebar_width: stored } });
      assert.equal(await page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().width), want, stored);
      await page.close();
    }
    const page = await openSidebar();
    await page.focus('#sidebar-resize');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getAttribute('#sidebar-resize', 'aria-valuenow'), '304');
    assert.equal(await page.evaluate(() => localStorage.getItem('halvo_library_sidebar_width')), '304');
    for (let i = 0; i < 10; i++) await page.keyboard.press('ArrowRight');
    assert.equal(await page.getAttribute('#sidebar-resize', 'aria-valuenow'), '400');
    await page.assertClean();
    await page.close();
  });

  test('collapse and expand go through one place and follow the configuration once', async () => {
    const page = await openSidebar();
    await page.click('#sidebar-toggle');
    assert.equal(await page.evaluate(() => [sidebarOpen, document.getElementById('sidebar').classList.contains('collapsed')].join()), 'false,true');
    assert.equal(await page.isVisible('#sidebar-expand'), true);
    await page.click('#sidebar-expand');
    assert.equal(await page.evaluate(() => sidebarOpen), true);
    assert.equal(await page.isVisible('#sidebar-expand'), false);
    // A later configuration change leaves the visibility alone.
    await page.evaluate(() => applySidebarConfig({ ui: { sidebarVisible: false } }));
    assert.equal(await page.evaluate(() => sidebarOpen), true);
    await page.click('#library-find');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'sidebar-search-input');
    await page.assertClean();
    await page.close();
  });
});

describe('long groups', () => {
  test('10,000 notes draw only the rows in view, in order, reachable with the keyboard', async () => {
    const pages = Array.from({ length: 10000 }, (_, i) => note(`pg_${i}`, `Note ${String(i).padStart(5, '0')}`));
    const page = await openSidebar({ pages, viewport: { width: 1200, height: 800 } });
    const drawn = () => page.$$eval('.sidebar-group[data-group="other"] .sidebar-note', (rows) => rows.map((r) => r.title));
    const first = await drawn();
    assert.ok(first.length > 10 && first.length < 100, `${first.length} rows drawn`);
    assert.equal(first[0], 'Note 00000');
    await page.focus('.sidebar-group[data-group="other"] .sidebar-note-main');
    for (let i = 0; i < 60; i++) await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.sidebar-note').title), 'Note 00060');
    await page.evaluate(() => {
      const list = document.getElementById('sidebar-list');
      list.scrollTop = list.scrollHeight;
    });
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.sidebar-note')).some((r) => r.title === 'Note 09999'));
    const last = await drawn();
    assert.ok(last.length < 100);
    assert.deepEqual(last, last.slice().sort(), 'the same order as the answer');
    await page.keyboard.press('End');
    await page.assertClean();
    await page.close();
  });
});
