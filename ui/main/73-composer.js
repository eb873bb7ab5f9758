// The composer: its keys, the live note search under it (after "!s", or implicitly while the text
// still reads like a title), the "Create: …" item, suggestion chips and "Save as note".

let composerDebounce = null;
let composerFocusedIdx = -1;
let composerSearchSeq = 0;
let composerImplicitSuppressed = false;

const COMPOSER_SEARCH_DELAY_MS = 200;
const COMPOSER_BLUR_HIDE_MS = 150;

function composerInput() {
  return document.getElementById('input');
}

function composerResultsElement() {
  return document.getElementById('composer-results');
}

function hasActiveComposerConversation() {
  if (sessionId || activeRunId) return true;
  const messages = document.getElementById('messages');
  return Boolean(messages && messages.querySelector('.message'));
}

function isImplicitComposerSearch(query) {
  return implicitComposerSearchApplies(query, hasActiveComposerConversation());
}

function getComposerSearchIntent(raw) {
  return composerSearchIntentFor(raw, { suppressed: composerImplicitSuppressed, conversationActive: hasActiveComposerConversation() });
}

function getComposerItems() {
  const list = composerResultsElement();
  return list ? [...list.querySelectorAll('.composer-result-item')] : [];
}

function composerResultsShown() {
  const list = composerResultsElement();
  return Boolean(list && !list.hidden);
}

function hideComposerResults() {
  clearTimeout(composerDebounce);
  composerDebounce = null;
  const list = composerResultsElement();
  if (!list) return;
  list.replaceChildren();
  list.hidden = true;
  list.classList.remove('composer-results-explicit', 'composer-results-implicit');
  list.removeAttribute('data-mode');
  composerFocusedIdx = -1;
}

function focusComposerItem(index) {
  const items = getComposerItems();
  if (items.length === 0) return;
  composerFocusedIdx = Math.max(0, Math.min(items.length - 1, index));
  items.forEach((item, i) => item.classList.toggle('focused', i === composerFocusedIdx));
  items[composerFocusedIdx].scrollIntoView({ block: 'nearest' });
}

function appendComposerSearchContext(mode) {
  const header = document.createElement('div');
  header.className = 'composer-search-context';
  const label = document.createElement('strong');
  const guidance = document.createElement('span');
  if (mode === 'explicit') {
    label.textContent = 'Find a note';
    guidance.textContent = 'Selecting a result opens it. Press Esc to ask instead.';
  } else {
    label.textContent = 'Matching notes';
    guidance.textContent = 'Press Esc to keep writing your question.';
  }
  header.append(label, ' ', guidance);
  composerResultsElement().appendChild(header);
}

function composerItemIcon(name) {
  const span = document.createElement('span');
  span.className = 'composer-result-icon';
  span.setAttribute('aria-hidden', 'true');
  span.appendChild(halvoIconEl(name, 12));
  return span;
}

function openComposerNote(target) {
  Promise.resolve(runPageHook('attemptNoteNavigation', [target, { source: 'search' }], false))
    .catch((error) => console.warn('could not open note from the composer:', error));
  hideComposerResults();
  clearComposer();
}

function appendComposerResultItem(result) {
  const item = document.createElement('div');
  item.className = 'composer-result-item';
  item.setAttribute('role', 'option');
  item.setAttribute('data-title', result.pageTitle || '');
  item.setAttribute('data-page-id', result.pageId || '');
  const copy = document.createElement('span');
  copy.className = 'composer-result-copy';
  const title = document.createElement('span');
  title.className = 'composer-result-title';
  title.textContent = result.pageTitle || '';
  copy.appendChild(title);
  const names = [result.pageTitle || ''];
  if (result.passage) {
    const passage = document.createElement('span');
    passage.className = 'composer-result-passage';
    passage.textContent = result.passage;
    copy.appendChild(passage);
    names.push(result.passage);
  }
  const age = result.updatedAt ? formatSidebarRelativeTime(parseSidebarDate(result.updatedAt)) : '';
  const metaText = [result.pageTypeLabel, age].filter(Boolean).join(' · ');
  if (metaText) {
    const meta = document.createElement('span');
    meta.className = 'composer-result-meta';
    meta.textContent = metaText;
    copy.appendChild(meta);
    names.push(metaText);
  }
  item.setAttribute('aria-label', names.filter(Boolean).join('. '));
  item.append(composerItemIcon('file-text'), copy);
  item.addEventListener('mousedown', (event) => {
    event.preventDefault();
    openComposerNote({ pageId: result.pageId, title: result.pageTitle });
  });
  composerResultsElement().appendChild(item);
}

function appendComposerCreateItem(query) {
  const item = document.createElement('div');
  item.className = 'composer-result-item composer-result-create';
  item.setAttribute('role', 'option');
  item.setAttribute('data-create-title', query);
  const text = document.createElement('span');
  text.className = 'composer-result-copy';
  text.textContent = 'Create: ' + query;
  item.append(composerItemIcon('plus'), text);
  item.addEventListener('mousedown', (event) => {
    event.preventDefault();
    createComposerNote(query);
  });
  composerResultsElement().appendChild(item);
}

function createComposerNote(title) {
  Promise.resolve(runPageHook('createNote', [title, { enterEdit: true, source: 'command', clearComposer: true }], null))
    .catch((error) => console.warn('could not create note:', error));
}

function activateComposerItem(item) {
  if (!item) return false;
  const title = item.getAttribute('data-title');
  if (title) {
    const pageId = item.getAttribute('data-page-id');
    openComposerNote(pageId ? { pageId, title } : { title });
    return true;
  }
  const create = item.getAttribute('data-create-title');
  if (create) {
    createComposerNote(create);
    return true;
  }
  return false;
}

function runComposerSearch(intent) {
  composerSearchSeq += 1;
  const seq = composerSearchSeq;
  const lookup = Promise.resolve(runPageHook('loadVaultPageLookup', [], null)).then((value) => value, () => null);
  Promise.all([invoke('search', { query: intent.query, limit: intent.limit, mode: 'fts' }), lookup]).then(([hits, pageLookup]) => {
    if (seq !== composerSearchSeq) return;
    const now = getComposerSearchIntent(composerInput().value);
    if (!now || now.mode !== intent.mode || now.query !== intent.query) return;
    const list = composerResultsElement();
    list.replaceChildren();
    composerFocusedIdx = -1;
    const module = window.HalvoSearchResults;
    const pages = pageLookup && Array.isArray(pageLookup.pages) ? pageLookup.pages : [];
    const results = module ? module.enrichSearchResults(hits, pages, intent.query) : hits || [];
    if (results.length === 0 && !intent.showCreate) {
      hideComposerResults();
      return;
    }
    appendComposerSearchContext(intent.mode);
    for (const result of results) appendComposerResultItem(result);
    if (intent.showCreate) appendComposerCreateItem(intent.query);
    list.classList.remove('composer-results-explicit', 'composer-results-implicit');
    list.classList.add('composer-results-' + intent.mode);
    list.setAttribute('data-mode', intent.mode);
    list.hidden = false;
    if (window.halvoIcons) window.halvoIcons.createIcons({ nodes: [list] });
  }).catch(() => {
    // search failures leave the list as it was
  });
}

function onComposerInput() {
  const input = composerInput();
  clearTimeout(composerDebounce);
  composerDebounce = null;
  if (!input.value.trim()) composerImplicitSuppressed = false;
  const intent = getComposerSearchIntent(input.value);
  if (!intent || intent.query.length < MIN_LIVE_SEARCH_CHARS) {
    composerSearchSeq += 1;
    hideComposerResults();
    return;
  }
  composerDebounce = setTimeout(() => {
    composerDebounce = null;
    runComposerSearch(intent);
  }, COMPOSER_SEARCH_DELAY_MS);
}

function onComposerKeyDown(event) {
  const input = composerInput();
  const intent = getComposerSearchIntent(input.value);
  const shown = composerResultsShown();
  if (shown && event.key === 'ArrowDown') {
    event.preventDefault();
    focusComposerItem(composerFocusedIdx + 1);
    return;
  }
  if (shown && event.key === 'ArrowUp') {
    event.preventDefault();
    focusComposerItem(composerFocusedIdx - 1);
    return;
  }
  if (shown && event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    if (composerResultsElement().getAttribute('data-mode') === 'implicit') composerImplicitSuppressed = true;
    hideComposerResults();
    return;
  }
  if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
  event.preventDefault();
  const items = getComposerItems();
  if (intent && intent.mode === 'explicit' && intent.query.length >= MIN_LIVE_SEARCH_CHARS) {
    if (shown) activateComposerItem(items[composerFocusedIdx] || items[0]);
    return;
  }
  if (shown && composerResultsElement().getAttribute('data-mode') === 'implicit' && composerFocusedIdx >= 0) {
    activateComposerItem(items[composerFocusedIdx]);
    return;
  }
  hideComposerResults();
  sendMessage();
}

function bindSuggestions() {
  for (const chip of document.querySelectorAll('.suggestion')) {
    if (chip.dataset.suggestionBound) continue;
    chip.dataset.suggestionBound = '1';
    chip.addEventListener('click', () => {
      const input = composerInput();
      input.value = chip.textContent;
      input.focus();
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  }
}

async function saveComposerCapture() {
  if (libraryWorkspaceChanging) return;
  const input = composerInput();
  const content = input.value.trim();
  if (!content) {
    showLibraryFeedback('Write or paste something below, then choose Save as note.', []);
    input.focus();
    return;
  }
  if (isRunning || hasPendingAttachments()) {
    showLibraryFeedback('Finish the current request or import the attached files before saving this text.', []);
    return;
  }
  const button = document.getElementById('library-save-capture');
  button.disabled = true;
  try {
    const title = suggestNoteTitleFromText(content, 'Captured note');
    const note = await invoke('create_source_note', {
      input: { title, sourceKind: 'text', sourceUrl: null, sourceAssetPath: null, content, tags: [] },
    });
    if (input.value.trim() === content) clearComposer();
    hideComposerResults();
    runPageHook('invalidateVaultPageLookup', []);
    runPageHook('refreshSidebarNotesNow', []);
    const saved = { pageId: note.pageId, title: note.title };
    showLibraryFeedback('Saved “' + note.title + '” to Captures.', [
      { label: 'Open note', run: () => runPageHook('attemptNoteNavigation', [saved, { source: 'capture' }], false) },
      { label: 'Ask about it', run: () => {
        if (showLibraryConversation()) setLibraryContext(saved);
      } },
    ]);
    const home = document.getElementById('library-home');
    if (home && !home.hidden) runPageHook('showWorkbenchSurface', [workbenchMode]);
  } catch (error) {
    showLibraryFeedback('Could not save your note. Your text is still here. ' + errorText(error), []);
  } finally {
    button.disabled = isRunning;
  }
}

function wireComposer() {
  const input = composerInput();
  input.addEventListener('keydown', onComposerKeyDown);
  input.addEventListener('blur', () => setTimeout(hideComposerResults, COMPOSER_BLUR_HIDE_MS));
  document.getElementById('send-btn').addEventListener('click', () => {
    hideComposerResults();
    sendMessage();
  });
}

function wireComposerTools() {
  document.getElementById('library-find')?.addEventListener('click', () => runPageHook('focusSidebarSearchShortcut', []));
  document.getElementById('library-save-capture')?.addEventListener('click', () => saveComposerCapture());
  document.getElementById('library-import')?.addEventListener('click', () => document.getElementById('import-btn')?.click());
}

Object.assign(pageHooks, {
  wireComposer,
  wireComposerTools,
  wireComposerNoteSearch: () => composerInput().addEventListener('input', onComposerInput),
  wireSuggestionChips: bindSuggestions,
  hideComposerResults,
  clearComposerAfterCreate: () => {
    clearComposer();
    hideComposerResults();
  },
  getComposerSearchIntent,
  isImplicitComposerSearch,
  saveComposerCapture,
});
