// Start-up: the fixed sequence that wires the page once it has parsed, and the restoration of the
// workspace the user left. Only the configuration check is awaited; everything after it that talks
// to the back end runs in the background.

// The back-end events the page subscribes to, in the order it subscribes.
const STARTUP_EVENTS = Object.freeze({
  run: ['sidecar_message', 'sidecar_status', 'desktop_updater_state', 'external_capture_imported'],
  signIn: ['terminal_auth_finished'],
  config: ['theme_changed', 'config_changed', 'provider_changed'],
  capture: ['speech_partial', 'speech_final', 'speech_ended', 'speech_error', 'speech_download_progress',
    'transcribe_progress', 'fetch_progress'],
  menu: ['halvo://menu-action'],
  notes: ['notes_changed'],
});
const DUE_TASK_CHECK_DELAY_MS = 2000;
const DUE_TASK_CHECK_INTERVAL_MS = 60000;
const STALE_TASK_ARCHIVE_DELAY_MS = 3000;
const STALE_TASK_ARCHIVE_INTERVAL_MS = 3600000;

// Each event goes to the feature hook "on" + its name in camel case ("onSidecarMessage").
function hookNameForEvent(event) {
  const words = event.replace(/^halvo:\/\//, '').split(/[_-]/);
  return 'on' + words.map((word) => word.charAt(0).toUpperCase() + word.slice(1)).join('');
}

function subscribe(events, handlers) {
  for (const event of events) {
    const handler = (handlers && handlers[event]) || ((message) => runPageHook(hookNameForEvent(event), [message]));
    listen(event, handler);
  }
}

function applyThemeFromConfig(config) {
  const ui = (config && config.ui) || {};
  applyTheme(ui.theme || 'default-dark', ui.customThemeColors || null, { persist: true });
}

// Step 15: configuration, then the start-up prompts one after the other; failures only end the chain.
async function loadAndApplyConfiguration() {
  try {
    const [config] = await Promise.all([invoke('get_config'), runPageHook('loadProviderDescriptors', [], null)]);
    window._halvoConfig = config;
    applyThemeFromConfig(config);
    runPageHook('applySidebarConfig', [config]);
    runPageHook('applyProviderPicker', [config]);
    try {
      await invoke('track_analytics_event', { name: 'screen_view', props: { screen: 'main' } });
    } catch (_) {
      // analytics failures are ignored
    }
    await runPageHook('runDailyMigrationPrompt', [config]);
    await runPageHook('runWhatsNewPrompt', [config]);
    await runPageHook('runAnalyticsConsentPrompt', [config]);
  } catch (error) {
    console.warn('configuration load failed', error);
  }
}

function readStoredJson(key) {
  const raw = window.localStorage.getItem(key);
  return raw ? JSON.parse(raw) : null;
}

// Opens a note through the note navigation when the page has it: true when it opened, false when
// it did not, and it throws when opening failed.
async function openStoredNote(pageId, title) {
  return (await runPageHook('attemptNoteNavigation', [{ pageId, title }, 'recent'], false)) === true;
}

function restoreComposerDraft() {
  const key = libraryWorkspaceKey + ':composer-draft';
  const draft = window.localStorage.getItem(key);
  if (!draft) return;
  const input = document.getElementById('input');
  if (input) {
    input.value = draft;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }
  window.localStorage.removeItem(key);
}

// The stored draft's note opened with the draft: true. Its note not opened (gone from the index
// with its file): the draft is offered to be saved as a new note or discarded, and its page id is
// answered, so that the start does not try that note again. Otherwise false.
async function restoreNoteDraft() {
  const draft = readStoredJson(libraryWorkspaceKey + ':note-draft');
  if (!draft || !draft.pageId || typeof draft.body !== 'string') return false;
  let opened = false;
  try {
    opened = await openStoredNote(draft.pageId, draft.title);
  } catch (_) {
    runPageHook('offerUnopenedNoteDraft', [draft]);
    return draft.pageId;
  }
  if (!opened) return false;
  runPageHook('recoverNoteDraft', [draft]);
  showLibraryFeedback('Recovered your draft from before the workspace switch. Review it, then choose Done.', []);
  return true;
}

async function initializeLibrary() {
  try {
    const [notesDir, config] = await Promise.all([invoke('get_notes_dir'), invoke('get_config')]);
    libraryWorkspaceKey = WORKSPACE_KEY_PREFIX + notesDir;
    sessionId = null;
    window.sessionStorage.removeItem('halvo_session_id');
    runPageHook('createNoteNavigationHistory', [window.localStorage, libraryWorkspaceKey + ':recent']);
    const location = readStoredJson(libraryWorkspaceKey + ':location');
    const activeProvider = (config && config.ui && config.ui.activeProvider) || '';
    const restored = (await runPageHook('restoreLibraryConversation', [activeProvider], false)) === true;
    restoreComposerDraft();
    runPageHook('renderNoteNavigationControls', []);
    if (sidebarOpen) runPageHook('reloadSidebarList', []);
    const draftRestore = await restoreNoteDraft();
    if (draftRestore === true) return;
    if (location && location.view === 'note' && location.pageId && location.pageId !== draftRestore) {
      try {
        if (await openStoredNote(location.pageId, location.title)) return;
      } catch (_) {
        showLibraryFeedback('The last note could not be reopened. Choose another note below.', []);
      }
    }
    const view = location && location.view;
    if (view === 'conversation' && restored) {
      showLibraryConversation();
      return;
    }
    showWorkbenchSurface(view === 'capture' || view === 'due' ? view : 'today');
  } catch (error) {
    console.warn('workspace initialisation failed', error);
    showWorkbenchSurface('today');
  }
}

function wireWikiLinksInMessages(messages) {
  messages.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('.wikilink') : null;
    if (!link) return;
    event.preventDefault();
    const { title, heading } = splitWikiTarget(link.getAttribute('data-wiki-title'));
    followWikiLinkInConversation(title, heading);
  });
  messages.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const link = event.target instanceof Element ? event.target.closest('.wikilink') : null;
    if (!link) return;
    event.preventDefault();
    link.click();
  });
}

async function followWikiLinkInConversation(title, heading) {
  const findNote = { label: 'Find note', run: () => runPageHook('openCommandPalette', [title]) };
  try {
    const lookup = await runPageHook('loadVaultPageLookup', [], null);
    const pages = pageMatchesForWikiTitle(title, lookup);
    if (pages.length > 1) {
      showLibraryFeedback('Several notes match this reference. Find the note by title.', [findNote]);
      return;
    }
    if (pages.length === 0) {
      showLibraryFeedback('The referenced note “' + title + '” could not be found.', [findNote]);
      return;
    }
    await runPageHook('openSourceInspector', [{ pageId: pages[0].id, title: pages[0].content, heading }]);
  } catch (_) {
    showLibraryFeedback('Could not load the source note. Try the reference again.', []);
  }
}

async function startMainWindow() {
  // 1. Bridge
  const bridge = window.HalvoBridge;
  if (!bridge || typeof bridge.invoke !== 'function' || typeof bridge.listen !== 'function') {
    console.error('Halvo page bridge missing: the main window cannot start');
    return;
  }
  invoke = bridge.invoke;
  listen = bridge.listen;

  // 2. Diagnostics
  devLog = makeDevLog(invoke);
  window.addEventListener('error', (event) => {
    devLog('error', 'frontend', 'window_error', {
      message: event.message || '',
      source: event.filename || '',
      line: event.lineno || 0,
      column: event.colno || 0,
    });
  });
  window.addEventListener('unhandledrejection', (event) => {
    devLog('error', 'frontend', 'unhandled_rejection', { reason: event.reason == null ? '' : String(event.reason) });
  });
  devLog('info', 'frontend', 'main_loaded', { url: window.location.pathname });

  // 3. Platform
  if (/Mac/.test(navigator.platform || '') || /Macintosh/.test(navigator.userAgent || '')) {
    document.body.classList.add('platform-macos');
  }

  // 4. The sidebar flags are declared with the page state (10-page.js).
  // 5. Configuration check
  try {
    if ((await invoke('is_configured')) === false) {
      window.location.replace('setup.html');
      return;
    }
  } catch (error) {
    console.error('is_configured failed', error);
  }

  // 6. Conversation surface
  runPageHook('setUpConversationSurface', []);

  // 7. Chat session
  window.localStorage.removeItem('halvo_session_id');
  sessionId = window.sessionStorage.getItem('halvo_session_id');
  devLog('info', 'frontend', 'session_start', { session_id: sessionId || '' });

  // 8. Link guard on the whole document
  installHalvoLinkNavigationGuard(document, 'document');

  // 9. Composer sizing
  const input = document.getElementById('input');
  input.addEventListener('input', () => resizeComposer(input));

  // 10. Run and update events
  subscribe(STARTUP_EVENTS.run);

  // 11. Sign-in and wiki-link dialogs
  runPageHook('wireAuthDialog', []);
  runPageHook('wireWikiLinkDialog', []);
  subscribe(STARTUP_EVENTS.signIn);

  // 12. Composer keys and send
  runPageHook('wireComposer', []);

  // 13. Sidebar toolbar and footer, start-up prompt buttons
  document.getElementById('new-session-sidebar').addEventListener('click', () => runPageHook('startNewConversation', []));
  document.getElementById('docs-btn').addEventListener('click', () => openExternalUrl(DOCS_URL));
  document.getElementById('settings-btn').addEventListener('click', () => {
    invoke('open_settings').catch((error) => showLibraryFeedback('Could not open Settings: ' + error, []));
  });
  document.getElementById('maintenance-btn').addEventListener('click', () => runPageHook('openMaintenancePanel', []));
  runPageHook('wireDailyMigrationPrompt', []);
  runPageHook('wireAnalyticsPrompt', []);

  // 14. Command palette, shortcut help, shortcuts
  runPageHook('wireCommandPalette', []);

  // 15. Configuration load (not awaited)
  loadAndApplyConfiguration();

  // 16. Configuration events
  subscribe(STARTUP_EVENTS.config, {
    theme_changed: (event) => {
      const payload = (event && event.payload) || {};
      applyTheme(payload.theme || 'default-dark', payload.customColors || null, { persist: true });
      runPageHook('onThemeChanged', [event]);
    },
  });

  // 17. Composer search, dictation, imports, suggestion chips
  runPageHook('wireComposerNoteSearch', []);
  runPageHook('wireDictation', []);
  runPageHook('wireImportDesk', []);
  runPageHook('wireSuggestionChips', []);
  subscribe(STARTUP_EVENTS.capture);

  // 18. Note viewer
  runPageHook('setUpNoteViewer', []);
  installHalvoLinkNavigationGuard(document.getElementById('note-content'), 'note-content');

  // 19. Application menu
  subscribe(STARTUP_EVENTS.menu);
  menuStateSyncAllowed = true;
  scheduleAppMenuStateSync();

  // 20. Note history controls
  runPageHook('wireNoteHistoryControls', []);

  // 21. Sidebar and note panel controls
  runPageHook('wireSidebarControls', []);
  sidebarControlsReady = true;
  runPageHook('wireNotePanelControls', []);

  // 22. Notes changed
  subscribe(STARTUP_EVENTS.notes);

  // 23. Task timers
  if (pageHooks.checkDueTasks) {
    setTimeout(() => {
      runPageHook('checkDueTasks', []);
      setInterval(() => runPageHook('checkDueTasks', []), DUE_TASK_CHECK_INTERVAL_MS);
    }, DUE_TASK_CHECK_DELAY_MS);
  }
  if (pageHooks.archiveStaleTasks) {
    setTimeout(() => {
      runPageHook('archiveStaleTasks', []);
      setInterval(() => runPageHook('archiveStaleTasks', []), STALE_TASK_ARCHIVE_INTERVAL_MS);
    }, STALE_TASK_ARCHIVE_DELAY_MS);
  }

  // 24. Workspace navigation, composer tools, note scope, provider picker
  runPageHook('wireWorkspaceNavigation', []);
  runPageHook('wireComposerTools', []);
  document.getElementById('library-scope-remove').addEventListener('click', () => setLibraryContext(null));
  runPageHook('wireProviderPicker', []);

  // 25. Sidebar width
  applySidebarWidth();
  runPageHook('wireSidebarResize', []);

  // 26. Change review and source inspector
  noteChangeReview = runPageHook('createNoteChangeReview', [document, document.getElementById('app-body')], null);
  sourceInspector = runPageHook('createSourceInspector', [], null);

  // 27. Wiki links in the conversation
  wireWikiLinksInMessages(document.getElementById('messages'));

  // 28. Workspace (not awaited)
  workspaceRestored = initializeLibrary();

  // 29. Build fingerprint (not awaited)
  runPageHook('showBuildFingerprint', []);

  // 30. Update state (not awaited)
  invoke('get_desktop_update_state').then(
    (state) => runPageHook('applyDesktopUpdateState', [state]),
    (error) => console.warn('get_desktop_update_state failed', error),
  );

  // 31. Icons
  if (window.halvoIcons) window.halvoIcons.createIcons();
}

document.addEventListener('DOMContentLoaded', () => {
  startMainWindow();
});
