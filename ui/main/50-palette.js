// The keyboard layer: the actions shared by the keys, the command palette and the menu; the palette
// that finds actions and notes by typing; the shortcut help; and the one global key handler.

let commandPaletteItems = [];
let commandPaletteFocusedIdx = 0;
let commandPaletteSearchSeq = 0;
let commandPaletteDebounce = null;

const COMMAND_PALETTE_DEBOUNCE_MS = 120;
const COMMAND_PALETTE_NOTE_LIMIT = 6;
const BLOCKING_DIALOG_IDS = Object.freeze(['daily-migration-backdrop', 'analytics-prompt-backdrop', 'whats-new-backdrop', 'wiki-link-backdrop']);
const WHATS_NEW_KICKER_PREFIX = 'What’s new in ';

function isMacPlatform() {
  return document.body.classList.contains('platform-macos') || /Mac/.test(navigator.platform || '')
    || /Macintosh/.test(navigator.userAgent || '');
}

function isBackdropVisible(id) {
  const backdrop = document.getElementById(id);
  return Boolean(backdrop && backdrop.classList.contains('visible'));
}

function hasBlockingDialogOpen() {
  const auth = document.getElementById('auth-dialog-backdrop');
  if (auth && auth.getAttribute('aria-hidden') === 'false') return true;
  return BLOCKING_DIALOG_IDS.some(isBackdropVisible);
}

function hasTransientPanelOpen() {
  return ['command-palette-backdrop', 'shortcut-help-backdrop', 'maintenance-backdrop'].some(isBackdropVisible);
}

function setBackdropVisible(id, visible) {
  const backdrop = document.getElementById(id);
  if (!backdrop) return;
  backdrop.classList.toggle('visible', visible);
  backdrop.setAttribute('aria-hidden', visible ? 'false' : 'true');
}

function isTypingTarget(target) {
  const element = target && target.nodeType === 3 ? target.parentElement : target;
  if (!(element instanceof Element)) return false;
  if (element.closest('.cm-editor') || element.closest('[contenteditable="true"]')) return true;
  return ['INPUT', 'TEXTAREA', 'SELECT'].includes(element.tagName);
}

// Shared actions

function focusComposer() {
  closeCommandPalette();
  closeShortcutHelp();
  const input = document.getElementById('input');
  if (input) input.focus();
}

async function createNoteWithTitle(title, options) {
  const create = pageOperation('createNote');
  if (!create) throw new Error('Note creation is unavailable.');
  return create(title, options);
}

async function createUntitledNoteShortcut() {
  closeCommandPalette();
  return createNoteWithTitle('Untitled note', { enterEdit: true, focusTitle: true, source: 'command' });
}

function startNewConversationShortcut() {
  closeCommandPalette();
  runPageHook('startNewConversation', []);
  scheduleAppMenuStateSync();
}

function currentLocalDateKey() {
  return sidebarDateKey(new Date());
}

async function openTodayJournalShortcut() {
  closeCommandPalette();
  const note = await invoke('get_or_create_daily_note', { date: currentLocalDateKey() });
  await openNoteThroughNavigation({ pageId: note.pageId, title: note.title }, 'calendar');
  if (sidebarOpen) loadSidebarNotes(sidebarSearchText(), { mode: 'fts' });
}

// Opens the note titled "Tasks", creating it only when the index has no such page: any other
// failure (no database yet, a busy index) is the caller's to show, never a reason for a second note.
async function openTasksShortcut() {
  closeCommandPalette();
  try {
    return await openNoteThroughNavigation('Tasks', 'command');
  } catch (error) {
    if (errorText(error).trim() !== 'page not found: Tasks') throw error;
  }
  return createNoteWithTitle('Tasks', { enterEdit: true, source: 'command' });
}

async function toggleNoteEditShortcut() {
  closeCommandPalette();
  if (!openNoteRecord()) return;
  if (openNoteIsEditing()) await callPageOperation('saveActiveNote', [{ exitAfter: true }], null);
  else await callPageOperation('enterNoteEditMode', [{}], null);
}

function openSettingsShortcut() {
  closeCommandPalette();
  invoke('open_settings').catch(() => {});
}

async function openMaintenanceShortcut() {
  closeCommandPalette();
  try {
    await openMaintenancePanel();
  } catch (error) {
    window.alert('Could not load maintenance review: ' + errorText(error));
  }
}

function toggleSidebarShortcut() {
  closeCommandPalette();
  syncSidebarVisibility(!sidebarOpen);
}

function askWithSourcesShortcut() {
  fillComposer('Answer using my source notes. Cite the note titles you used, and say when the notes do not support an answer. Question: ');
}

function fillComposer(text) {
  const input = document.getElementById('input');
  if (!input) return;
  input.value = text;
  input.focus();
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

// The palette's actions, rebuilt on every refresh so that titles follow the current state.
function commandActions() {
  const editing = openNoteIsEditing();
  return [
    { id: 'today-workbench', title: 'Open Today Workbench', detail: 'Review due tasks, recent notes, captures, and health', icon: 'layout-dashboard',
      run: () => showWorkbenchSurface('today') },
    { id: 'due-task-detail', title: 'Show Due Tasks', detail: 'Expand overdue, today, and upcoming task groups', icon: 'list-checks',
      run: () => showWorkbenchSurface('due') },
    { id: 'capture-inbox', title: 'Review Capture Inbox', detail: 'Triage recent source notes and unlinked captures', icon: 'inbox',
      run: () => showWorkbenchSurface('capture') },
    { id: 'setup-doctor', title: 'Setup Doctor', detail: 'Check provider, search, capture, speech, and maintenance status', icon: 'stethoscope',
      run: () => showWorkbenchSurface('doctor') },
    { id: 'ask-with-sources', title: 'Ask with Sources', detail: 'Start a source-grounded question with note-title citations', icon: 'quote',
      run: () => askWithSourcesShortcut() },
    { id: 'focus-composer', title: 'Focus Composer', detail: 'Ask, capture, or continue the conversation', icon: 'message-square-text',
      shortcut: 'Mod+L', run: () => focusComposer() },
    { id: 'search-notes', title: 'Search Notes', detail: 'Focus the sidebar note search', icon: 'search', run: () => focusSidebarSearchShortcut() },
    { id: 'new-note', title: 'New Note', detail: 'Create an untitled note', icon: 'file-plus-2', shortcut: 'Mod+N', run: () => createUntitledNoteShortcut() },
    { id: 'new-conversation', title: 'New Conversation', detail: 'Clear the chat and start fresh', icon: 'message-square-plus', shortcut: 'Mod+Shift+N',
      run: () => startNewConversationShortcut() },
    { id: 'today-journal', title: 'Today\'s Journal', detail: 'Open or create the daily note for today', icon: 'calendar-days', shortcut: 'Mod+J',
      run: () => openTodayJournalShortcut() },
    { id: 'tasks', title: 'Tasks', detail: 'Open or create the Tasks note', icon: 'list-checks', shortcut: 'Mod+Shift+T', run: () => openTasksShortcut() },
    { id: 'archive-completed-tasks', title: 'Archive Completed Tasks', detail: 'Move checked items from tasks.md to done.md', icon: 'list-checks',
      run: () => archiveCompletedTasksShortcut() },
    { id: 'toggle-note-edit', title: editing ? 'Finish Editing Note' : 'Edit Current Note', detail: 'Toggle the open note between view and edit mode',
      icon: 'pencil-line', shortcut: 'Mod+E', disabled: !openNoteRecord(), run: () => toggleNoteEditShortcut() },
    { id: 'toggle-sidebar', title: sidebarOpen ? 'Hide Sidebar' : 'Show Sidebar', detail: 'Toggle note navigation',
      icon: sidebarOpen ? 'panel-left-close' : 'panel-left-open', run: () => toggleSidebarShortcut() },
    { id: 'maintenance-review', title: 'Maintenance Review', detail: 'Scan for note structure issues', icon: 'sliders-horizontal',
      run: () => openMaintenanceShortcut() },
    { id: 'keyboard-shortcuts', title: 'Keyboard Shortcuts', detail: 'Show available shortcuts', icon: 'keyboard', shortcut: '?',
      run: () => openShortcutHelp() },
    { id: 'settings', title: 'Settings', detail: 'Open Halvo settings', icon: 'settings', shortcut: 'Mod+,', run: () => openSettingsShortcut() },
  ];
}

// The palette

async function refreshCommandPaletteItems() {
  const input = document.getElementById('command-palette-input');
  const query = input ? input.value.trim() : '';
  const seq = ++commandPaletteSearchSeq;
  const actions = matchCommandPaletteActions(commandActions(), query);
  let notes = [];
  if (query.length >= 2) {
    try {
      const hits = await invoke('search', { query, limit: COMMAND_PALETTE_NOTE_LIMIT, mode: 'fts' });
      if (seq !== commandPaletteSearchSeq) return;
      notes = commandPaletteNoteHits(hits).map((hit) => ({
        id: 'note:' + hit.pageId, kind: 'note', title: hit.pageTitle || hit.title, detail: 'Open note', icon: 'file-text',
        run: () => {
          closeCommandPalette();
          return openNoteThroughNavigation({ pageId: hit.pageId, title: hit.title }, 'command');
        },
      }));
    } catch (error) {
      console.warn('command palette note search failed:', error);
    }
  }
  if (seq !== commandPaletteSearchSeq) return;
  commandPaletteItems = [...actions, ...notes];
  commandPaletteFocusedIdx = 0;
  renderCommandPalette();
}

function renderCommandPalette() {
  const list = document.getElementById('command-palette-list');
  if (!list) return;
  list.replaceChildren();
  if (commandPaletteItems.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'command-palette-empty';
    empty.textContent = 'No commands or notes found.';
    list.appendChild(empty);
    return;
  }
  commandPaletteFocusedIdx = Math.max(0, Math.min(commandPaletteItems.length - 1, commandPaletteFocusedIdx));
  const mac = isMacPlatform();
  commandPaletteItems.forEach((item, index) => {
    const row = document.createElement('button');
    row.type = 'button';
    row.className = 'command-palette-item';
    row.setAttribute('role', 'option');
    row.dataset.index = String(index);
    const icon = document.createElement('span');
    icon.className = 'command-palette-icon';
    icon.appendChild(halvoIconEl(item.icon || 'circle', 14));
    const copy = document.createElement('span');
    copy.className = 'command-palette-copy';
    const title = document.createElement('span');
    title.className = 'command-palette-title';
    title.textContent = item.title;
    copy.appendChild(title);
    if (item.detail) {
      const detail = document.createElement('span');
      detail.className = 'command-palette-detail';
      detail.textContent = item.detail;
      copy.appendChild(detail);
    }
    const key = document.createElement('span');
    key.className = 'shortcut-key';
    key.textContent = item.kind === 'note' ? 'Note' : item.shortcut ? shortcutLabel(item.shortcut, mac) : '';
    row.append(icon, copy, key);
    row.addEventListener('pointermove', () => {
      if (commandPaletteFocusedIdx !== index) focusCommandPaletteRow(index);
    });
    row.addEventListener('click', () => activateCommandPaletteItem(index));
    list.appendChild(row);
  });
  markFocusedCommandPaletteRow();
  renderSidebarIcons(list);
}

function markFocusedCommandPaletteRow() {
  for (const row of document.querySelectorAll('#command-palette-list .command-palette-item')) {
    const focused = Number(row.dataset.index) === commandPaletteFocusedIdx;
    row.classList.toggle('focused', focused);
    row.setAttribute('aria-selected', focused ? 'true' : 'false');
    if (focused) row.scrollIntoView({ block: 'nearest' });
  }
}

function focusCommandPaletteRow(index) {
  if (commandPaletteItems.length === 0) return;
  commandPaletteFocusedIdx = Math.max(0, Math.min(commandPaletteItems.length - 1, index));
  markFocusedCommandPaletteRow();
}

async function activateCommandPaletteItem(index = commandPaletteFocusedIdx) {
  const item = commandPaletteItems[index];
  if (!item || item.disabled) return;
  closeCommandPalette();
  try {
    await item.run();
  } catch (error) {
    window.alert('Could not run command: ' + errorText(error));
  }
}

function isCommandPaletteOpen() {
  return isBackdropVisible('command-palette-backdrop');
}

function openCommandPalette(initialQuery = '') {
  if (hasBlockingDialogOpen()) return false;
  closeShortcutHelp();
  runPageHook('hideComposerResults', []);
  const input = document.getElementById('command-palette-input');
  input.value = String(initialQuery == null ? '' : initialQuery);
  setBackdropVisible('command-palette-backdrop', true);
  refreshCommandPaletteItems();
  requestAnimationFrame(() => {
    input.focus();
    input.select();
  });
  return true;
}

function closeCommandPalette() {
  clearTimeout(commandPaletteDebounce);
  commandPaletteDebounce = null;
  commandPaletteSearchSeq++;
  if (!isCommandPaletteOpen() && commandPaletteItems.length === 0) return;
  setBackdropVisible('command-palette-backdrop', false);
  const list = document.getElementById('command-palette-list');
  if (list) list.replaceChildren();
  commandPaletteItems = [];
  commandPaletteFocusedIdx = 0;
}

// Shortcut help

function renderShortcutHelp() {
  const body = document.getElementById('shortcut-help-body');
  if (!body) return;
  const mac = isMacPlatform();
  body.replaceChildren();
  for (const group of SHORTCUT_HELP_GROUPS) {
    const section = document.createElement('section');
    section.className = 'shortcut-help-group';
    const title = document.createElement('h3');
    title.className = 'shortcut-help-group-title';
    title.textContent = group.title;
    section.appendChild(title);
    for (const [label, keys] of group.rows) {
      const row = document.createElement('div');
      row.className = 'shortcut-help-row';
      const name = document.createElement('span');
      name.textContent = label;
      const key = document.createElement('span');
      key.className = 'shortcut-key';
      key.textContent = shortcutLabel(keys, mac);
      row.append(name, key);
      section.appendChild(row);
    }
    body.appendChild(section);
  }
}

function openShortcutHelp() {
  if (hasBlockingDialogOpen()) return false;
  closeCommandPalette();
  renderShortcutHelp();
  setBackdropVisible('shortcut-help-backdrop', true);
  renderSidebarIcons(document.getElementById('shortcut-help-backdrop'));
  return true;
}

function closeShortcutHelp() {
  setBackdropVisible('shortcut-help-backdrop', false);
}

// The global key handler

// The note panel's recent-notes menu; it says itself whether it is open when it can.
function isRecentNotesMenuOpen() {
  const check = pageOperation('isNoteHistoryRecentMenuOpen');
  if (check) return check() === true;
  const menu = document.getElementById('note-history-recent-menu') || document.getElementById('note-recent-menu');
  return Boolean(menu && !menu.hidden && !menu.classList.contains('hidden'));
}

function runKeyAction(action, alertPrefix) {
  Promise.resolve()
    .then(action)
    .catch((error) => {
      if (alertPrefix) window.alert(alertPrefix + errorText(error));
      else console.warn('shortcut failed:', error);
    });
}

function handleGlobalKeydown(event) {
  if (event.defaultPrevented) return;
  const key = String(event.key || '');
  if (key === 'Escape') {
    let done = true;
    if (isRecentNotesMenuOpen()) callPageOperation('closeNoteHistoryRecentMenu', [], null);
    else if (isCommandPaletteOpen()) closeCommandPalette();
    else if (isBackdropVisible('shortcut-help-backdrop')) closeShortcutHelp();
    else if (isBackdropVisible('maintenance-backdrop')) closeMaintenancePanel();
    else if (isBackdropVisible('wiki-link-backdrop')) callPageOperation('closeWikiLinkDialog', [], null);
    else if (isBackdropVisible('whats-new-backdrop')) {
      const kicker = document.getElementById('whats-new-kicker');
      const text = kicker ? kicker.textContent : '';
      const version = text.startsWith(WHATS_NEW_KICKER_PREFIX) ? text.slice(WHATS_NEW_KICKER_PREFIX.length) : '';
      markWhatsNewSeen(version).finally(() => closeWhatsNewDialog());
    } else done = false;
    if (done) {
      event.preventDefault();
      return;
    }
  }
  const mac = isMacPlatform();
  const mod = mac ? event.metaKey : event.ctrlKey;
  if (hasBlockingDialogOpen()) return;
  if (hasTransientPanelOpen() && !mod && key !== '?') return;

  const back = mac
    ? event.metaKey && key === '[' && !event.ctrlKey && !event.altKey && !event.shiftKey
    : event.altKey && key === 'ArrowLeft' && !event.ctrlKey && !event.metaKey && !event.shiftKey;
  if (back && openNoteRecord() && !isTypingTarget(event.target)) {
    event.preventDefault();
    Promise.resolve(callPageOperation('navigateNoteHistoryBack', [], null)).catch((error) => console.warn('note history back failed:', error));
    return;
  }

  if (mod && !event.altKey) {
    const lower = key.toLowerCase();
    const actions = {
      k: [() => openCommandPalette(''), ''],
      l: [() => focusComposer(), ''],
      e: [() => toggleNoteEditShortcut(), 'Could not toggle note edit mode: '],
      j: [() => openTodayJournalShortcut(), 'Could not open today journal: '],
    };
    let chosen = actions[lower] || null;
    if (lower === 'n') chosen = event.shiftKey ? [() => startNewConversationShortcut(), ''] : [() => createUntitledNoteShortcut(), 'Could not create note: '];
    if (lower === 't' && event.shiftKey) chosen = [() => openTasksShortcut(), 'Could not open Tasks: '];
    if (key === ',' && !event.shiftKey) chosen = [() => openSettingsShortcut(), ''];
    if (chosen) {
      event.preventDefault();
      runKeyAction(chosen[0], chosen[1]);
    }
    return;
  }

  if (key === '?' && !event.altKey && !event.ctrlKey && !event.metaKey && !isTypingTarget(event.target)) {
    event.preventDefault();
    openShortcutHelp();
  }
}

function wireCommandPalette() {
  const input = document.getElementById('command-palette-input');
  input.addEventListener('input', () => {
    clearTimeout(commandPaletteDebounce);
    commandPaletteDebounce = setTimeout(() => {
      commandPaletteDebounce = null;
      refreshCommandPaletteItems();
    }, COMMAND_PALETTE_DEBOUNCE_MS);
  });
  input.addEventListener('keydown', (event) => {
    if (event.isComposing) return;
    if (event.key === 'ArrowDown') focusCommandPaletteRow(commandPaletteFocusedIdx + 1);
    else if (event.key === 'ArrowUp') focusCommandPaletteRow(commandPaletteFocusedIdx - 1);
    else if (event.key === 'Enter') activateCommandPaletteItem();
    else if (event.key === 'Escape') closeCommandPalette();
    else return;
    event.preventDefault();
  });
  const backdrop = document.getElementById('command-palette-backdrop');
  backdrop.addEventListener('click', (event) => {
    if (event.target === backdrop) closeCommandPalette();
  });
  document.getElementById('command-palette-close').addEventListener('click', () => closeCommandPalette());
  const help = document.getElementById('shortcut-help-backdrop');
  help.addEventListener('click', (event) => {
    if (event.target === help) closeShortcutHelp();
  });
  document.getElementById('shortcut-help-close').addEventListener('click', () => closeShortcutHelp());
  document.addEventListener('keydown', handleGlobalKeydown);
}

pageHooks.wireCommandPalette = wireCommandPalette;
pageHooks.openCommandPalette = openCommandPalette;
pageHooks.closeCommandPalette = closeCommandPalette;
pageHooks.openShortcutHelp = openShortcutHelp;
pageHooks.createUntitledNoteShortcut = createUntitledNoteShortcut;
pageHooks.openTodayJournalShortcut = openTodayJournalShortcut;
pageHooks.openTasksShortcut = openTasksShortcut;
pageHooks.focusComposer = focusComposer;
pageHooks.fillComposer = fillComposer;
