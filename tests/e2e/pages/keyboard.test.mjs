// The keyboard layer, the command palette, the shortcut help, the application menu's two
// directions and the start-up prompts, in Chromium against the fake bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { eventually, until } from './support/harness.mjs';
import { calls, note, settle, useMainPage } from './support/main-page.mjs';

const open = useMainPage();

const paletteTitles = (page) => page.$$eval('#command-palette-list .command-palette-item .command-palette-title', (t) => t.map((e) => e.textContent));
const visible = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('visible'), id);

// A note open in the note panel, as the note panel keeps it.
async function withOpenNote(page, { editing = false, filePath = 'ideas.md' } = {}) {
  await page.evaluate(([isEditing, path]) => {
    activeNoteSource = { pageId: 'pg_open', title: 'Open note', filePath: path, contentHash: 'h', pageType: null, date: null, tags: [], body: '' };
    noteIsEditing = isEditing;
    document.getElementById('note-panel').classList.add('visible');
    window.__ops = [];
    for (const name of ['navigateNoteHistoryBack', 'closeNotePanel', 'saveActiveNote', 'enterNoteEditMode', 'runEditorToolbarCommand', 'createNote']) {
      pageHooks[name] = (...args) => {
        window.__ops.push([name, ...args]);
        return Promise.resolve(true);
      };
    }
    pageHooks.startNewConversation = () => window.__ops.push(['startNewConversation']);
  }, [editing, filePath]);
}

describe('command palette', () => {
  test('lists every action but note editing without an open note; filters by title and detail; adds note hits', async () => {
    const page = await open();
    await page.evaluate(() => window.__fakeBridge.handle('search', ({ query }) => (query !== 'jou' ? [] : Array.from({ length: 8 }, (_, i) => (
      { blockId: 'b' + i, pageId: 'pg_' + Math.floor(i / 2), pageTitle: 'Journey ' + Math.floor(i / 2), content: '', score: 1, matchType: 'fts' })))));
    await page.keyboard.press('Control+k');
    await page.waitForSelector('#command-palette-list .command-palette-item');
    const all = await paletteTitles(page);
    assert.equal(all.length, 16);
    assert.ok(!all.includes('Edit Current Note'));
    assert.equal(all[0], 'Open Today Workbench');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'command-palette-input');

    const cases = [
      ['archive', ['Archive Completed Tasks'], true],
      ['done.md', ['Archive Completed Tasks'], true],
      ['j', ['Today\'s Journal'], false],
      ['jou', ['Today\'s Journal', 'Journey 0', 'Journey 1', 'Journey 2', 'Journey 3'], true],
      ['zzzz', [], true],
    ];
    for (const [query, want, searches] of cases) {
      const before = (await calls(page, 'search')).length;
      await page.fill('#command-palette-input', query);
      await page.waitForFunction((q) => commandPaletteSearchSeq > 0 && document.getElementById('command-palette-input').value === q
        && !commandPaletteDebounce, query);
      await settle(page);
      assert.deepEqual(await paletteTitles(page), want, query);
      const made = (await calls(page, 'search')).slice(before);
      assert.deepEqual(made, searches ? [{ query, limit: 6, mode: 'fts' }] : [], query);
    }
    assert.equal(await page.textContent('#command-palette-list'), 'No commands or notes found.');
    await page.fill('#command-palette-input', 'jou');
    await page.waitForFunction(() => document.querySelectorAll('.command-palette-item').length === 5);
    assert.equal(await page.textContent('.command-palette-item:nth-child(2) .shortcut-key'), 'Note');
    // Mod+K inside the open palette starts over with every action.
    await page.keyboard.press('Control+k');
    await page.waitForFunction(() => document.querySelectorAll('.command-palette-item').length === 16);
    assert.equal(await page.inputValue('#command-palette-input'), '');
    await page.fill('#command-palette-input', 'jou');
    await page.waitForFunction(() => document.querySelectorAll('.command-palette-item').length === 5);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.getAttribute('.command-palette-item.focused', 'aria-selected'), 'true');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__opened.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__opened[0]), { target: { pageId: 'pg_1', title: 'Journey 1' }, source: 'command' });
    assert.equal(await visible(page, 'command-palette-backdrop'), false);
    await page.assertClean();
    await page.close();
  });

  test('is refused while a blocking dialog is open; an open note adds its edit action', async () => {
    const page = await open();
    await page.evaluate(() => document.getElementById('wiki-link-backdrop').classList.add('visible'));
    await page.keyboard.press('Control+k');
    assert.equal(await page.evaluate(() => openCommandPalette('x')), false);
    assert.equal(await visible(page, 'command-palette-backdrop'), false);
    await page.evaluate(() => document.getElementById('wiki-link-backdrop').classList.remove('visible'));
    await withOpenNote(page, { editing: true });
    await page.keyboard.press('Control+k');
    await page.waitForSelector('.command-palette-item');
    assert.ok((await paletteTitles(page)).includes('Finish Editing Note'));
    await page.assertClean();
    await page.close();
  });
});

describe('keys', () => {
  test('Mod is Control elsewhere and Command on macOS; labels follow', async () => {
    const cases = [
      { mac: false, opens: 'Control+k', ignored: 'Meta+k', tasksKey: 'Ctrl+Shift+T', backKey: 'Alt+Left' },
      { mac: true, opens: 'Meta+k', ignored: 'Control+k', tasksKey: 'Cmd+Shift+T', backKey: 'Cmd+[' },
    ];
    for (const c of cases) {
      const page = await open();
      if (c.mac) await page.evaluate(() => document.body.classList.add('platform-macos'));
      await page.keyboard.press(c.ignored);
      await settle(page);
      assert.equal(await visible(page, 'command-palette-backdrop'), false, c.ignored);
      await page.keyboard.press(c.opens);
      await page.waitForSelector('#command-palette-backdrop.visible');
      await page.keyboard.press('Escape');
      assert.equal(await visible(page, 'command-palette-backdrop'), false);
      // "?" types into a field, and the closed palette's search field can hold the focus until the next frame.
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      await page.keyboard.press('?');
      await page.waitForSelector('#shortcut-help-backdrop.visible');
      const keys = await page.$$eval('.shortcut-help-row', (rows) => Object.fromEntries(rows.map((r) => [r.firstChild.textContent, r.lastChild.textContent])));
      assert.equal(keys.Tasks, c.tasksKey);
      assert.equal(keys['Back in note history'], c.backKey);
      assert.equal(await page.$$eval('.shortcut-help-group-title', (t) => t.map((e) => e.textContent).join()), 'Chat,Notes,Search,Navigation');
      await page.assertClean();
      await page.close();
    }
  });

  test('"?" types into fields; Mod+K works from a field; Escape closes one layer at a time', async () => {
    const page = await open();
    await page.focus('#input');
    await page.keyboard.press('?');
    assert.equal(await page.inputValue('#input'), '?');
    assert.equal(await visible(page, 'shortcut-help-backdrop'), false);
    await page.keyboard.press('Control+k');
    await page.waitForSelector('#command-palette-backdrop.visible');
    await page.evaluate(() => openWhatsNewDialog({ version: '9.9.9', title: 'T', summary: 'S', shortNotes: [] }));
    // The what's-new dialog opened while the palette was up: Escape first closes the palette only.
    await page.evaluate(() => document.getElementById('command-palette-input').blur());
    await page.keyboard.press('Escape');
    assert.deepEqual([await visible(page, 'command-palette-backdrop'), await visible(page, 'whats-new-backdrop')], [false, true]);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('whats-new-backdrop').classList.contains('visible'));
    assert.deepEqual(await calls(page, 'mark_changelog_seen'), [{ version: '9.9.9' }]);
    await page.assertClean();
    await page.close();
  });

  test('with the maintenance panel open "?" and Mod keys work, plain keys do not', async () => {
    const page = await open();
    await page.evaluate(() => openMaintenancePanel());
    await page.waitForSelector('#maintenance-backdrop.visible');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('?');
    await page.waitForSelector('#shortcut-help-backdrop.visible');
    assert.equal(await visible(page, 'maintenance-backdrop'), true);
    await page.keyboard.press('Escape');
    assert.deepEqual([await visible(page, 'shortcut-help-backdrop'), await visible(page, 'maintenance-backdrop')], [false, true]);
    await page.keyboard.press('Control+k');
    await page.waitForSelector('#command-palette-backdrop.visible');
    await page.assertClean();
    await page.close();
  });

  test('back in note history: once per press, only with a note open and outside text fields', async () => {
    const page = await open();
    await page.keyboard.press('Alt+ArrowLeft');
    await withOpenNote(page);
    await page.keyboard.press('Alt+ArrowLeft');
    await page.focus('#input');
    await page.keyboard.press('Alt+ArrowLeft');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Meta+BracketLeft');
    await page.keyboard.press('Control+e');
    await page.waitForFunction(() => window.__ops.some((op) => op[0] === 'enterNoteEditMode'));
    await settle(page);
    assert.deepEqual(await page.evaluate(() => window.__ops.map((op) => op[0])), ['navigateNoteHistoryBack', 'enterNoteEditMode']);
    await page.assertClean();
    await page.close();
  });

  test('Mod+Shift+T creates "Tasks" only when no page has that title', async () => {
    const cases = [
      { failure: 'page not found: Tasks', created: true, alerts: [] },
      { failure: 'database not initialized', created: false, alerts: ['Could not open Tasks: database not initialized'] },
    ];
    for (const c of cases) {
      const page = await open();
      await withOpenNote(page);
      await page.evaluate((failure) => {
        pageHooks.attemptNoteNavigation = async (target) => {
          window.__ops.push(['navigate', target]);
          throw failure;
        };
      }, c.failure);
      await page.keyboard.press('Control+Shift+T');
      await page.waitForFunction((n) => window.__ops.length >= n, c.created ? 2 : 1);
      await until(() => page.dialogs.length >= c.alerts.length, 'the alert');
      await settle(page);
      const ops = await page.evaluate(() => window.__ops);
      assert.deepEqual(ops[0], ['navigate', 'Tasks']);
      assert.deepEqual(ops.slice(1), c.created ? [['createNote', 'Tasks', { enterEdit: true, source: 'command' }]] : [], c.failure);
      assert.deepEqual(page.dialogs, c.alerts);
      await page.close();
    }
  });
});

describe('application menu', () => {
  test('state changes within one frame send one snapshot; equal snapshots none; a failed send is repeated', async () => {
    const page = await open();
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'sync_app_menu_state'));
    await settle(page);
    const sent = () => calls(page, 'sync_app_menu_state');
    const first = await sent();
    assert.equal(first.length, 1);
    assert.deepEqual(first[0].sync, { mainReady: true, hasActiveNote: false, noteIsEditing: false, activeNoteIsTasks: false, canGoBack: false,
      sidebarOpen: false, isRunning: false });
    await page.evaluate(() => {
      syncSidebarVisibility(true);
      syncSidebarVisibility(false);
    });
    await settle(page);
    assert.equal((await sent()).length, 1, 'open and close in one frame');
    await page.evaluate(() => {
      window.__fakeBridge.handle('sync_app_menu_state', () => Promise.reject('app menu state unavailable'));
      syncSidebarVisibility(true);
    });
    // The failure forgets the snapshot, so that the same one is sent again.
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'sync_app_menu_state').length === 2
      && appMenuLastStateJson === '');
    await page.evaluate(() => window.__fakeBridge.handle('sync_app_menu_state', null));
    await page.evaluate(() => scheduleAppMenuStateSync());
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'sync_app_menu_state').length === 3);
    await settle(page);
    const all = await sent();
    assert.equal(all.length, 3);
    assert.deepEqual([all[1].sync.sidebarOpen, all[2].sync.sidebarOpen], [true, true]);
    await page.assertClean();
    await page.close();
  });

  test('each menu action', async () => {
    const page = await open({ fake: { answers: { archive_completed_tasks: { movedCount: 2, stampedCount: 3, tasksNote: null, archiveFilePath: 'done.md' } } } });
    await withOpenNote(page);
    const menu = (payload) => page.evaluate((p) => window.__fakeBridge.emit('halvo://menu-action', p), payload);
    const ops = () => page.evaluate(() => window.__ops.map((op) => op[0]));
    const cases = [
      [{ kind: 'commandPalette' }, () => visible(page, 'command-palette-backdrop'), true],
      [{ kind: 'keyboardShortcuts' }, async () => [await visible(page, 'command-palette-backdrop'), await visible(page, 'shortcut-help-backdrop')], [false, true]],
      [{ kind: 'focusComposer' }, async () => [await visible(page, 'shortcut-help-backdrop'), await page.evaluate(() => document.activeElement.id)], [false, 'input']],
      [{ kind: 'toggleSidebar' }, () => page.evaluate(() => sidebarOpen), true],
      [{ kind: 'searchNotes' }, () => page.evaluate(() => document.activeElement.id), 'sidebar-search-input'],
      [{ kind: 'newNote' }, ops, ['createNote']],
      [{ kind: 'newConversation' }, ops, ['startNewConversation']],
      [{ kind: 'closeNote' }, ops, ['closeNotePanel']],
      [{ kind: 'saveNote' }, ops, ['saveActiveNote']],
      [{ kind: 'toggleNoteEdit' }, ops, ['enterNoteEditMode']],
      [{ kind: 'back' }, ops, ['navigateNoteHistoryBack']],
      [{ kind: 'format', command: 'toggleBold' }, ops, []],
      [{ kind: 'todayJournal' }, async () => (await calls(page, 'get_or_create_daily_note')).length, 1],
      [{ kind: 'tasks' }, () => page.evaluate(() => window.__opened.at(-1).target), 'Tasks'],
      [{ kind: 'archiveCompletedTasks' }, async () => page.dialogs.at(-1), 'Moved 2 completed tasks to done.md'],
      [{ kind: 'maintenance' }, () => visible(page, 'maintenance-backdrop'), true],
    ];
    for (const [payload, read, want] of cases) {
      await menu(payload);
      // A frame for an action that should do nothing to show itself; the rest is waited for.
      await settle(page);
      await eventually(read, want, JSON.stringify(payload));
      await page.evaluate(() => window.__ops.splice(0));
    }
    await page.evaluate(() => closeMaintenancePanel());
    await page.evaluate(() => { noteIsEditing = true; });
    await menu({ kind: 'format', command: 'toggleBold' });
    await menu({ kind: 'format', command: 'dropTables' });
    await page.waitForFunction(() => window.__ops.length > 0);
    await settle(page);
    assert.deepEqual(await page.evaluate(() => window.__ops.splice(0)), [['runEditorToolbarCommand', 'toggleBold']]);

    // Archiving the open note asks first and closes the panel without asking again.
    await menu({ kind: 'archiveNote' });
    await page.waitForFunction(() => window.__ops.length > 0);
    assert.equal(page.dialogs.at(-1), 'Archive "Open note"?');
    assert.deepEqual(await calls(page, 'archive_note'), [{ pageId: 'pg_open' }]);
    assert.deepEqual(await page.evaluate(() => window.__ops), [['closeNotePanel', { force: true }]]);
    await page.assertClean();
    await page.close();
  });

  test('a failed menu action is shown; a declined archive does nothing', async () => {
    const page = await open({ dialogs: 'dismiss', fake: { failures: { get_or_create_daily_note: 'multiple daily notes already exist for 2026-05-02' } } });
    await withOpenNote(page);
    await page.evaluate(() => window.__fakeBridge.emit('halvo://menu-action', { kind: 'todayJournal' }));
    await until(() => page.dialogs.length === 1, 'the failed action\'s alert');
    await page.evaluate(() => window.__fakeBridge.emit('halvo://menu-action', { kind: 'archiveNote' }));
    await until(() => page.dialogs.length === 2, 'the archive question');
    await settle(page);
    assert.deepEqual(page.dialogs, ['Could not run menu action: multiple daily notes already exist for 2026-05-02', 'Archive "Open note"?']);
    assert.deepEqual(await calls(page, 'archive_note'), []);
    await page.assertClean();
    await page.close();
  });
});

describe('start-up prompts', () => {
  const config = (lastSeen) => ({
    notesDir: '/home/user/Notes', dbPath: '.halvo/index.db', embedding: null, providers: [],
    ui: { theme: 'default-dark', sidebarVisible: false, lastSeenChangelogVersion: lastSeen }, telegram: { enabled: false }, analytics: { enabled: false },
    imageOptimization: { enabled: true },
  });
  const status = { available: true, enabled: false, debug: false, policyVersion: 'p2', promptedPolicyVersion: 'p1' };
  const entry = { version: '0.1.112', title: 'Faster notes', summary: '', shortNotes: ['a', 'b', 'c', 'd', 'e', 'f', 'g'] };

  test('what\'s new comes first and the consent prompt only after it closes; Escape marks the version seen', async () => {
    const page = await open({ fake: { answers: { get_config: config(null), get_current_changelog_entry: entry, get_analytics_status: status } } });
    await page.waitForSelector('#whats-new-backdrop.visible');
    assert.equal(await page.textContent('#whats-new-kicker'), 'What’s new in 0.1.112');
    assert.equal(await page.textContent('#whats-new-title'), 'Faster notes');
    assert.equal(await page.textContent('#whats-new-summary'), 'This update includes changes worth knowing about.');
    assert.equal(await page.$$eval('#whats-new-list li', (items) => items.length), 5);
    await settle(page);
    assert.deepEqual(await calls(page, 'get_analytics_status'), []);
    assert.equal(await visible(page, 'analytics-prompt-backdrop'), false);
    await page.keyboard.press('Control+k');
    assert.equal(await visible(page, 'command-palette-backdrop'), false, 'shortcuts wait while a prompt is up');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#analytics-prompt-backdrop.visible');
    assert.deepEqual(await calls(page, 'mark_changelog_seen'), [{ version: '0.1.112' }]);
    const order = await page.evaluate(() => window.__fakeBridge.calls.map((c) => c.cmd)
      .filter((c) => ['track_analytics_event', 'get_current_changelog_entry', 'mark_changelog_seen', 'get_analytics_status'].includes(c)));
    assert.deepEqual(order, ['track_analytics_event', 'get_current_changelog_entry', 'mark_changelog_seen', 'get_analytics_status']);

    // A failed answer leaves the prompt open for another try.
    await page.evaluate(() => window.__fakeBridge.handle('record_analytics_prompt_response', () => Promise.reject('disk full')));
    await page.click('#analytics-decline-btn');
    await settle(page);
    assert.equal(await visible(page, 'analytics-prompt-backdrop'), true);
    assert.equal(await page.isDisabled('#analytics-decline-btn'), false);
    await page.evaluate(() => window.__fakeBridge.handle('record_analytics_prompt_response', null));
    await page.click('#analytics-decline-btn');
    await page.waitForSelector('#analytics-prompt-backdrop:not(.visible)', { state: 'attached' });
    assert.deepEqual((await calls(page, 'record_analytics_prompt_response')).at(-1), { enabled: false });
    await page.assertClean();
    await page.close();
  });

  test('no prompt for a version already seen, for analytics already answered, enabled or unavailable', async () => {
    const cases = [
      { version: '0.1.112', analytics: { ...status, promptedPolicyVersion: 'p2' } },
      { version: '0.1.112', analytics: { ...status, enabled: true } },
      { version: '0.1.112', analytics: { ...status, available: false } },
      { version: '0.1.112', analytics: { ...status, debug: true } },
    ];
    for (const c of cases) {
      const page = await open({ fake: { answers: { get_config: config(c.version), get_current_changelog_entry: entry, get_analytics_status: c.analytics } } });
      await page.waitForFunction(() => window.__fakeBridge.calls.some((call) => call.cmd === 'get_analytics_status'));
      await settle(page);
      assert.deepEqual([await visible(page, 'whats-new-backdrop'), await visible(page, 'analytics-prompt-backdrop')], [false, false], JSON.stringify(c));
      await page.close();
    }
  });

  test('the build fingerprint shows in development builds only', async () => {
    const dev = { version: '0.1.0', profile: 'debug', gitCommit: 'abc', gitDirty: true, builtAt: 'x', sourceRoot: '/src', manifestDir: '/src/app',
      fingerprint: 'v0.1.0 | debug | abc' };
    const page = await open({ fake: { answers: { get_build_info: dev } } });
    await page.waitForSelector('.build-fingerprint-main');
    assert.deepEqual(await page.$$eval('#build-fingerprint > div', (d) => d.map((e) => [e.className, e.textContent])),
      [['build-fingerprint-main', 'v0.1.0 | debug | abc'], ['build-fingerprint-source', '/src']]);
    assert.equal(await page.getAttribute('#build-fingerprint', 'title'), '/src/app');
    await page.close();
    const release = await open();
    await release.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'get_build_info'));
    await settle(release);
    assert.equal(await release.isVisible('#build-fingerprint'), false);
    await release.close();
  });
});
