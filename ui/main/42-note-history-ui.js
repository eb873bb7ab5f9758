// The note panel's history controls: back button, breadcrumbs, the "Recent" menu, and going back
// from the keyboard, the application menu and the mouse's back button.

const NARROW_WINDOW_QUERY = '(max-width: 920px)';
const MOUSE_BACK_REPEAT_MS = 250;

let noteNavigation = window.HalvoNoteNavigation ? window.HalvoNoteNavigation.createNavigationHistory() : null;
let lastMouseBackAt = 0;

function createNoteNavigationHistory(storage, storageKey) {
  if (!window.HalvoNoteNavigation) return;
  noteNavigation = window.HalvoNoteNavigation.createNavigationHistory({ storage, storageKey });
  renderNoteNavigationUi();
}

function noteRefFromSource(note, source) {
  if (!note) return null;
  return { pageId: note.pageId || note.id, title: note.title, pageType: note.pageType || null, date: note.date || null, source };
}

function applyNoteHistoryCue() {
  const title = document.getElementById('note-panel-title');
  if (!title) return;
  title.classList.remove('history-cue');
  // Reading the layout restarts the fade.
  void title.offsetWidth;
  title.classList.add('history-cue');
}

function closeNoteHistoryRecentMenu() {
  const menu = document.getElementById('note-history-recent-menu');
  const button = document.getElementById('note-history-recent-btn');
  if (menu) menu.classList.add('hidden');
  if (button) button.setAttribute('aria-expanded', 'false');
}

function isNoteHistoryRecentMenuOpen() {
  const menu = document.getElementById('note-history-recent-menu');
  return Boolean(menu && !menu.classList.contains('hidden'));
}

function renderNoteNavigationUi() {
  const back = document.getElementById('note-history-back');
  const trail = document.getElementById('note-history-breadcrumbs');
  const recentButton = document.getElementById('note-history-recent-btn');
  const menu = document.getElementById('note-history-recent-menu');
  if (!noteNavigation || !back || !trail) return;
  const model = noteNavigation.getViewModel();
  back.disabled = !model.canGoBack;
  back.title = model.canGoBack ? 'Back' : 'No previous note';

  const narrow = window.matchMedia && window.matchMedia(NARROW_WINDOW_QUERY).matches;
  const crumbs = narrow ? model.breadcrumbs.narrow : model.breadcrumbs.wide;
  trail.replaceChildren();
  if (crumbs.hasLeadingOverflow) {
    const overflow = document.createElement('span');
    overflow.className = 'note-history-crumb-overflow';
    overflow.textContent = '...';
    trail.appendChild(overflow);
  }
  crumbs.items.forEach((item, index) => {
    if (index > 0 || crumbs.hasLeadingOverflow) {
      const separator = document.createElement('span');
      separator.className = 'note-history-crumb-separator';
      separator.textContent = '›';
      trail.appendChild(separator);
    }
    const crumb = document.createElement(item.current ? 'span' : 'button');
    crumb.className = item.current ? 'note-history-crumb-current' : 'note-history-crumb';
    crumb.textContent = item.title;
    crumb.title = item.title;
    if (!item.current) {
      crumb.type = 'button';
      crumb.addEventListener('click', () => {
        attemptNoteNavigation(item, { history: 'move', historyIndex: item.historyIndex, source: item.source }).catch((error) =>
          console.warn('breadcrumb navigation failed:', error));
      });
    }
    trail.appendChild(crumb);
  });

  if (menu && recentButton) {
    menu.replaceChildren();
    for (const item of model.recentMenuItems) {
      const entry = document.createElement('button');
      entry.type = 'button';
      entry.className = 'note-history-recent-item';
      entry.setAttribute('role', 'menuitem');
      const title = document.createElement('span');
      title.className = 'note-history-recent-title';
      title.textContent = item.title;
      const meta = document.createElement('span');
      meta.className = 'note-history-recent-meta';
      meta.textContent = item.pageType || item.date || '';
      entry.append(title, meta);
      entry.addEventListener('click', () => {
        closeNoteHistoryRecentMenu();
        attemptNoteNavigation(item, { history: 'push', source: 'recent' }).catch(() => {});
      });
      menu.appendChild(entry);
    }
    recentButton.disabled = model.recentMenuItems.length === 0;
    if (model.recentMenuItems.length === 0) closeNoteHistoryRecentMenu();
  }
  if (window.halvoIcons) window.halvoIcons.createIcons({ nodes: [document.getElementById('note-panel')] });
  scheduleAppMenuStateSync();
}

function navigateNoteHistoryBack() {
  if (!noteNavigation || !noteNavigation.canGoBack()) return Promise.resolve(false);
  const index = noteNavigation.snapshot().historyCursor - 1;
  const target = noteNavigation.getEntryAt(index);
  return attemptNoteNavigation(target, { history: 'move', historyIndex: index, source: target.source });
}

function isNoteHistoryTextTarget(target) {
  if (!(target instanceof Element)) return false;
  if (target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"], .cm-editor')) return true;
  return false;
}

function noteHistoryBlockedByDialog() {
  return Boolean(document.querySelector(
    '#auth-dialog-backdrop.visible, #daily-migration-backdrop.visible, #analytics-prompt-backdrop.visible, ' +
    '#whats-new-backdrop.visible, #wiki-link-backdrop.visible, #command-palette-backdrop.visible, #shortcut-help-backdrop.visible'));
}

function handleMouseBack(event) {
  if (event.button !== 3) return;
  if (!activeNoteSource || noteHistoryBlockedByDialog() || isNoteHistoryTextTarget(event.target)) return;
  event.preventDefault();
  const now = Date.now();
  // One press fires both mouseup and auxclick.
  if (now - lastMouseBackAt < MOUSE_BACK_REPEAT_MS) return;
  lastMouseBackAt = now;
  navigateNoteHistoryBack().catch((error) => console.warn('note history back failed:', error));
}

function handleHistoryKeys(event) {
  const mac = document.body.classList.contains('platform-macos');
  const wanted = mac ? event.metaKey && !event.altKey && event.key === '['
    : event.altKey && !event.metaKey && !event.ctrlKey && event.key === 'ArrowLeft';
  if (!wanted || event.defaultPrevented || isNoteHistoryTextTarget(event.target) || noteHistoryBlockedByDialog()) return;
  if (!activeNoteSource) return;
  event.preventDefault();
  navigateNoteHistoryBack().catch((error) => console.warn('note history back failed:', error));
}

function wireNoteHistoryControls() {
  const back = document.getElementById('note-history-back');
  const recentButton = document.getElementById('note-history-recent-btn');
  const menu = document.getElementById('note-history-recent-menu');
  if (back) {
    back.addEventListener('click', () => {
      navigateNoteHistoryBack().catch((error) => console.warn('note history back failed:', error));
    });
  }
  if (recentButton && menu) {
    recentButton.addEventListener('click', (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (recentButton.disabled) return;
      const opening = menu.classList.contains('hidden');
      menu.classList.toggle('hidden', !opening);
      recentButton.setAttribute('aria-expanded', opening ? 'true' : 'false');
    });
  }
  const outside = (event) => {
    if (!isNoteHistoryRecentMenuOpen()) return;
    if (menu.contains(event.target) || recentButton.contains(event.target)) return;
    closeNoteHistoryRecentMenu();
  };
  const escape = (event) => {
    if (event.key === 'Escape' && isNoteHistoryRecentMenuOpen()) closeNoteHistoryRecentMenu();
  };
  const resize = () => renderNoteNavigationUi();
  document.addEventListener('click', outside, true);
  document.addEventListener('keydown', escape);
  document.addEventListener('keydown', handleHistoryKeys);
  window.addEventListener('mouseup', handleMouseBack, true);
  window.addEventListener('auxclick', handleMouseBack, true);
  window.addEventListener('resize', resize);
  window.addEventListener('pagehide', () => {
    document.removeEventListener('click', outside, true);
    document.removeEventListener('keydown', escape);
    document.removeEventListener('keydown', handleHistoryKeys);
    window.removeEventListener('mouseup', handleMouseBack, true);
    window.removeEventListener('auxclick', handleMouseBack, true);
    window.removeEventListener('resize', resize);
  }, { once: true });
  renderNoteNavigationUi();
}

pageHooks.createNoteNavigationHistory = createNoteNavigationHistory;
pageHooks.renderNoteNavigationControls = renderNoteNavigationUi;
pageHooks.wireNoteHistoryControls = wireNoteHistoryControls;
pageHooks.navigateNoteHistoryBack = navigateNoteHistoryBack;
pageHooks.closeNoteHistoryRecentMenu = closeNoteHistoryRecentMenu;
