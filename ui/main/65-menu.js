// The page's half of the application menu (the state it sends, the actions it receives), archiving
// the open note, the start-up prompts (what's new, analytics consent) and the build fingerprint.

let appMenuSyncQueued = false;
let appMenuLastStateJson = '';
let whatsNewPromptResolver = null;

const CHANGELOG_URL = 'https://halvo.app/changelog';
const PRIVACY_URL = 'https://halvo.app/privacy';
const WHATS_NEW_NOTE_LIMIT = 5;
const EDITOR_FORMAT_COMMANDS = new Set(['cycleHeading', 'toggleBold', 'toggleItalic', 'toggleInlineCode', 'insertLink', 'wrapWikiLink',
  'insertAttachmentLink', 'toggleBulletList', 'toggleOrderedList', 'toggleTaskList', 'toggleBlockquote', 'insertCodeBlock', 'insertTable']);

function isNotePanelShowingNote() {
  const panel = document.getElementById('note-panel');
  return Boolean(openNoteRecord() && panel && panel.classList.contains('visible'));
}

function appMenuStateSnapshot() {
  const hasActiveNote = isNotePanelShowingNote();
  // eslint-disable-next-line no-undef
  const history = pageVariable(() => noteNavigation);
  let canGoBack = false;
  try {
    canGoBack = Boolean(history && typeof history.canGoBack === 'function' && history.canGoBack());
  } catch (_) {
    canGoBack = false;
  }
  return {
    mainReady: true,
    hasActiveNote,
    noteIsEditing: hasActiveNote && openNoteIsEditing(),
    activeNoteIsTasks: hasActiveNote && isRootTasksNoteSource(openNoteRecord()),
    canGoBack,
    sidebarOpen,
    isRunning: callPageOperation('isRunInFlight', [], false) === true,
  };
}

// Several changes within one frame send one snapshot.
function queueAppMenuStateSync() {
  if (!menuStateSyncAllowed || appMenuSyncQueued) return;
  appMenuSyncQueued = true;
  requestAnimationFrame(() => {
    appMenuSyncQueued = false;
    syncAppMenuState();
  });
}

async function syncAppMenuState() {
  const snapshot = appMenuStateSnapshot();
  const json = JSON.stringify(snapshot);
  if (json === appMenuLastStateJson) return;
  appMenuLastStateJson = json;
  try {
    await invoke('sync_app_menu_state', { sync: snapshot });
  } catch (error) {
    if (appMenuLastStateJson === json) appMenuLastStateJson = '';
    console.warn('app menu state sync failed:', error);
  }
}

async function handleAppMenuAction(payload) {
  const action = payload || {};
  const kind = String(action.kind == null ? '' : action.kind);
  switch (kind) {
    case 'newNote': return createUntitledNoteShortcut();
    case 'newConversation': return startNewConversationShortcut();
    case 'closeNote': return callPageOperation('closeNotePanel', [{}], null);
    case 'saveNote': return callPageOperation('saveActiveNote', [{}], null);
    case 'toggleNoteEdit': return toggleNoteEditShortcut();
    case 'focusComposer': return focusComposer();
    case 'searchNotes': return focusSidebarSearchShortcut();
    case 'toggleSidebar': return toggleSidebarShortcut();
    case 'commandPalette': return openCommandPalette('');
    case 'maintenance': return openMaintenancePanel();
    case 'keyboardShortcuts':
      closeCommandPalette();
      return openShortcutHelp();
    case 'todayJournal': return openTodayJournalShortcut();
    case 'tasks': return openTasksShortcut();
    case 'back': return callPageOperation('navigateNoteHistoryBack', [], null);
    case 'archiveCompletedTasks': return archiveCompletedTasksShortcut();
    case 'archiveNote': return archiveActiveNoteShortcut();
    case 'format':
      if (!isNotePanelShowingNote() || !openNoteIsEditing() || !action.command) return null;
      if (!EDITOR_FORMAT_COMMANDS.has(String(action.command))) return null;
      return callPageOperation('runEditorToolbarCommand', [String(action.command)], null);
    default:
      console.warn('unknown app menu action:', action);
      return null;
  }
}

async function archiveActiveNoteShortcut() {
  const note = openNoteRecord();
  if (!note || !note.pageId) return false;
  if (!window.confirm(`Archive "${note.title || ''}"?`)) return false;
  try {
    await invoke('archive_note', { pageId: note.pageId });
  } catch (error) {
    window.alert('Could not archive note: ' + errorText(error));
    return false;
  }
  callPageOperation('invalidateVaultPageLookup', [], null);
  // eslint-disable-next-line no-undef
  const history = pageVariable(() => noteNavigation);
  if (history) {
    try {
      history.removePage(note.pageId);
      history.resetHistory();
    } catch (error) {
      console.warn('note history update failed:', error);
    }
  }
  callPageOperation('renderNoteNavigationUi', [], null);
  callPageOperation('closeNotePanel', [{ force: true }], null);
  if (sidebarOpen) scheduleSidebarLoad(sidebarSearchText());
  return true;
}

// What's new

async function maybePromptWhatsNewOnStartup(config) {
  let entry;
  try {
    entry = await invoke('get_current_changelog_entry');
  } catch (error) {
    console.warn('current changelog lookup failed', error);
    return;
  }
  if (!entry || !entry.version) return;
  const seen = config && config.ui ? config.ui.lastSeenChangelogVersion : null;
  if (seen === entry.version) return;
  await new Promise((resolve) => {
    whatsNewPromptResolver = resolve;
    openWhatsNewDialog(entry);
  });
}

function openWhatsNewDialog(entry) {
  const version = String(entry.version || '').trim();
  const title = String(entry.title || '').trim();
  const summary = String(entry.summary || '').trim();
  const notes = Array.isArray(entry.shortNotes) ? entry.shortNotes : [];
  document.getElementById('whats-new-kicker').textContent = version ? WHATS_NEW_KICKER_PREFIX + version : 'What’s new';
  document.getElementById('whats-new-title').textContent = title || 'Halvo was updated';
  document.getElementById('whats-new-summary').textContent = summary || 'This update includes changes worth knowing about.';
  const list = document.getElementById('whats-new-list');
  list.replaceChildren(...notes.slice(0, WHATS_NEW_NOTE_LIMIT).map((note) => {
    const item = document.createElement('li');
    item.textContent = String(note == null ? '' : note).trim();
    return item;
  }));
  const backdrop = document.getElementById('whats-new-backdrop');
  backdrop.dataset.version = version;
  setBackdropVisible('whats-new-backdrop', true);
  document.getElementById('whats-new-done').focus();
}

async function markWhatsNewSeen(version) {
  const text = String(version == null ? '' : version).trim();
  if (!text) return;
  try {
    await invoke('mark_changelog_seen', { version: text });
  } catch (error) {
    console.warn('could not mark changelog as seen', error);
  }
}

function closeWhatsNewDialog() {
  setBackdropVisible('whats-new-backdrop', false);
  const resolve = whatsNewPromptResolver;
  whatsNewPromptResolver = null;
  if (resolve) resolve();
}

function changelogAnchor(version) {
  return 'v' + String(version).replace(/\./g, '-');
}

// Analytics consent

async function maybePromptAnalyticsOnStartup() {
  let status;
  try {
    status = await invoke('get_analytics_status');
  } catch (error) {
    console.warn('analytics status check failed', error);
    return;
  }
  if (!status || status.available !== true || status.debug === true || status.enabled === true) return;
  if (status.promptedPolicyVersion === status.policyVersion) return;
  setBackdropVisible('analytics-prompt-backdrop', true);
}

async function answerAnalyticsPrompt(enabled) {
  const buttons = ['analytics-accept-btn', 'analytics-decline-btn'].map((id) => document.getElementById(id));
  for (const button of buttons) button.disabled = true;
  try {
    await invoke('record_analytics_prompt_response', { enabled });
    setBackdropVisible('analytics-prompt-backdrop', false);
  } catch (error) {
    console.warn('analytics prompt response failed', error);
  } finally {
    for (const button of buttons) button.disabled = false;
  }
}

function wireStartupPrompts() {
  document.getElementById('whats-new-done').addEventListener('click', () => {
    markWhatsNewSeen(document.getElementById('whats-new-backdrop').dataset.version).finally(() => closeWhatsNewDialog());
  });
  document.getElementById('whats-new-read-more').addEventListener('click', () => {
    const version = document.getElementById('whats-new-backdrop').dataset.version || '';
    markWhatsNewSeen(version).finally(() => {
      closeWhatsNewDialog();
      openExternalUrl(version ? `${CHANGELOG_URL}#${changelogAnchor(version)}` : CHANGELOG_URL);
    });
  });
  document.getElementById('analytics-accept-btn').addEventListener('click', () => answerAnalyticsPrompt(true));
  document.getElementById('analytics-decline-btn').addEventListener('click', () => answerAnalyticsPrompt(false));
  document.getElementById('analytics-privacy-link').addEventListener('click', () => openExternalUrl(PRIVACY_URL));
}

// Build fingerprint

async function refreshBuildFingerprint() {
  const element = document.getElementById('build-fingerprint');
  if (!element) return;
  let info;
  try {
    info = await invoke('get_build_info');
  } catch (error) {
    console.warn('get_build_info failed:', error);
    return;
  }
  if (!info || info.profile === 'release') return;
  const main = document.createElement('div');
  main.className = 'build-fingerprint-main';
  main.textContent = String(info.fingerprint || '');
  const source = document.createElement('div');
  source.className = 'build-fingerprint-source';
  source.textContent = String(info.sourceRoot || info.manifestDir || '');
  element.replaceChildren(main, source);
  element.title = String(info.manifestDir || '');
  console.info('[halvo build]', info);
}

pageHooks.syncAppMenuState = queueAppMenuStateSync;
pageHooks.onMenuAction = (event) => {
  Promise.resolve()
    .then(() => handleAppMenuAction((event && event.payload) || {}))
    .catch((error) => window.alert('Could not run menu action: ' + errorText(error)));
};
pageHooks.runWhatsNewPrompt = maybePromptWhatsNewOnStartup;
pageHooks.runAnalyticsConsentPrompt = maybePromptAnalyticsOnStartup;
pageHooks.wireAnalyticsPrompt = wireStartupPrompts;
pageHooks.showBuildFingerprint = refreshBuildFingerprint;
pageHooks.archiveActiveNoteShortcut = archiveActiveNoteShortcut;
pageHooks.archiveActiveNote = archiveActiveNoteShortcut;
