// The conversation library on the page: the open conversation record, saving it as the
// conversation changes, restoring and switching saved conversations, the toolbar with its title and
// history picker, and the note reference buttons under questions asked about a note.

let activeConversation = null;
let conversationDraftTimer = null;

const CONVERSATION_DRAFT_DELAY_MS = 400;
const SAVE_FAILED_TEXT = 'Could not save this conversation locally. Keep it open and copy any text you need before closing Halvo.';

const conversationsKey = () => (libraryWorkspaceKey ? libraryWorkspaceKey + ':conversations' : '');

function makeConversation() {
  const id = window.crypto && typeof window.crypto.randomUUID === 'function'
    ? window.crypto.randomUUID()
    : 'c-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);
  return { id, title: HalvoConversationLibrary.DEFAULT_TITLE, createdAt: Date.now(), entries: [] };
}

function reportEvictedConversations(count) {
  showLibraryFeedback(count === 1
    ? 'Local storage was full, so the oldest saved conversation of this vault was removed.'
    : 'Local storage was full, so the ' + count + ' oldest saved conversations of this vault were removed.', []);
}

// Stores one item of this vault (a draft) and, when the storage refuses it, frees room by dropping
// the vault's oldest conversations other than the open one. Answers false when it still does not fit.
function storeWorkspaceItem(key, text, libraryKey) {
  const library = window.HalvoConversationLibrary;
  if (!library) {
    try {
      window.localStorage.setItem(key, text);
      return true;
    } catch (_) {
      return false;
    }
  }
  const dropped = library.writeItemWithRoom(window.localStorage, key, text, libraryKey || conversationsKey(),
    activeConversation ? activeConversation.id : '');
  if (dropped > 0) reportEvictedConversations(dropped);
  return dropped >= 0;
}

function collectConversationEntries() {
  const messages = document.getElementById('messages');
  const entries = [];
  if (!messages) return entries;
  for (const element of messages.querySelectorAll('.message')) {
    const bubble = element.querySelector('.bubble');
    // A streamed answer counts once it is finished: its Markdown is on it before it is drawn.
    if (!bubble || (bubble.classList.contains('is-streaming') && !bubble.hasAttribute('data-markdown'))) continue;
    const text = bubble.hasAttribute('data-markdown') ? bubble.getAttribute('data-markdown') : bubble.textContent;
    if (!text || !text.trim()) continue;
    const sourceRefs = [...element.querySelectorAll('.library-reference')]
      .map((button) => ({ pageId: button.getAttribute('data-page-id') || '', title: button.getAttribute('data-title') || '' }))
      .filter((ref) => ref.pageId);
    entries.push({ role: element.classList.contains('user') ? 'user' : 'assistant', text, runId: element.getAttribute('data-run-id') || '', sourceRefs });
  }
  return entries;
}

function persistLibraryConversation(interrupted) {
  const flag = interrupted === undefined ? isRunning : Boolean(interrupted);
  const key = conversationsKey();
  if (!key || !window.HalvoLibrarySession || !window.HalvoConversationLibrary) return false;
  const entries = collectConversationEntries();
  const input = document.getElementById('input');
  const draft = input ? input.value : '';
  if (!activeConversation && entries.length === 0 && !draft) return true;
  if (!activeConversation) activeConversation = makeConversation();
  if (activeConversation.title === HalvoConversationLibrary.DEFAULT_TITLE) {
    const first = entries.find((entry) => entry.role === 'user');
    if (first) activeConversation.title = first.text.replace(/\s+/g, ' ').trim().slice(0, 80) || activeConversation.title;
  }
  const select = document.getElementById('library-provider');
  const record = Object.assign({}, activeConversation, {
    sessionId: sessionId || activeConversation.sessionId || '',
    provider: activeConversation.provider || (select ? select.value : ''),
    entries,
    interrupted: flag,
    updatedAt: Date.now(),
    draft,
    context: libraryContextNote ? { pageId: libraryContextNote.pageId, title: libraryContextNote.title } : null,
  });
  const saved = HalvoConversationLibrary.save(window.localStorage, key, record, { onEvicted: reportEvictedConversations });
  if (!saved) {
    showLibraryFeedback(SAVE_FAILED_TEXT, []);
    return false;
  }
  activeConversation = saved;
  renderConversationToolbar();
  return true;
}

// The back end named the session of the open conversation.
function noteConversationSession(id, provider) {
  if (!activeConversation) activeConversation = makeConversation();
  activeConversation.sessionId = id;
  activeConversation.provider = provider || '';
}

function createLibraryReference(ref) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'library-reference';
  button.setAttribute('data-page-id', ref.pageId || '');
  button.setAttribute('data-title', ref.title || '');
  button.textContent = 'Note context: ' + (ref.title || '');
  button.addEventListener('click', () => {
    runPageHook('openSourceInspector', [{ pageId: ref.pageId, title: ref.title }]);
  });
  return button;
}

function rebuildConversationEntry(entry) {
  const wrapper = document.createElement('div');
  wrapper.className = 'message ' + entry.role;
  const bubble = document.createElement('div');
  bubble.className = 'bubble';
  wrapper.appendChild(bubble);
  if (entry.role === 'assistant') setMarkdownContent(bubble, entry.text, { breaks: true });
  else bubble.textContent = entry.text;
  for (const ref of entry.sourceRefs || []) wrapper.appendChild(createLibraryReference(ref));
  if (entry.runId) {
    wrapper.setAttribute('data-run-id', entry.runId);
    if (entry.role === 'assistant') runPageHook('attachAssistantActions', [wrapper, entry.runId, entry.text]);
  }
  return wrapper;
}

function restoreLibraryConversation(activeProvider, chosen) {
  const key = conversationsKey();
  if (!key || !window.HalvoConversationLibrary) return false;
  const select = document.getElementById('library-provider');
  const provider = activeProvider === undefined ? (select ? select.value : '') : activeProvider;
  let record = chosen || null;
  if (!record) {
    const library = HalvoConversationLibrary.list(window.localStorage, key);
    record = library.activeId ? HalvoConversationLibrary.load(window.localStorage, key, library.activeId) : null;
  }
  if (!record) {
    const older = HalvoLibrarySession.read(window.localStorage, libraryWorkspaceKey + ':conversation');
    if (older && older.entries.length > 0) {
      const fresh = makeConversation();
      record = HalvoConversationLibrary.normalizeRecord(Object.assign({}, older, { id: fresh.id, title: fresh.title, createdAt: fresh.createdAt }));
    }
  }
  if (!record) {
    renderConversationToolbar();
    return false;
  }
  activeConversation = Object.assign({}, record);
  const messages = document.getElementById('messages');
  if (messages) {
    const rebuilt = document.createDocumentFragment();
    for (const entry of record.entries) rebuilt.appendChild(rebuildConversationEntry(entry));
    messages.replaceChildren(rebuilt);
  }
  if (record.provider && record.provider === provider && record.sessionId) {
    sessionId = record.sessionId;
    try {
      window.sessionStorage.setItem('halvo_session_id', sessionId);
    } catch (_) {
      // the session continues in this page all the same
    }
  }
  const input = document.getElementById('input');
  if (input) {
    input.value = record.draft || '';
    resizeComposer(input);
  }
  setLibraryContext(record.context || null);
  renderConversationToolbar();
  if (record.interrupted) showLibraryFeedback('The previous response did not finish. You can send your question again.', []);
  else if (record.truncated) showLibraryFeedback('Showing the most recent part of this conversation.', []);
  return true;
}

function renderConversationToolbar() {
  const title = document.getElementById('library-conversation-title');
  const picker = document.getElementById('library-conversation-picker');
  const fresh = document.getElementById('library-conversation-new');
  if (title && document.activeElement !== title) title.value = activeConversation ? activeConversation.title : '';
  if (picker) {
    const key = conversationsKey();
    const library = key && window.HalvoConversationLibrary ? HalvoConversationLibrary.list(window.localStorage, key) : { conversations: [] };
    const placeholder = document.createElement('option');
    placeholder.value = '';
    placeholder.textContent = 'Saved conversations';
    const options = [placeholder];
    for (const record of library.conversations.slice().sort((a, b) => b.updatedAt - a.updatedAt)) {
      const option = document.createElement('option');
      option.value = record.id;
      option.textContent = record.title;
      options.push(option);
    }
    picker.replaceChildren(...options);
    picker.value = activeConversation && library.conversations.some((item) => item.id === activeConversation.id) ? activeConversation.id : '';
    picker.disabled = isRunning;
  }
  if (fresh) fresh.disabled = isRunning;
}

function switchLibraryConversation(id) {
  if (!id || (activeConversation && activeConversation.id === id)) return;
  if (isRunning || libraryWorkspaceChanging || hasPendingAttachments() || runPageHook('hasLocalNoteDraft', [], false) === true) {
    showLibraryFeedback('Finish the current response, attachment, or note edit before switching conversations.', []);
    renderConversationToolbar();
    return;
  }
  if (!persistLibraryConversation(isRunning)) {
    renderConversationToolbar();
    return;
  }
  const record = HalvoConversationLibrary.load(window.localStorage, conversationsKey(), id);
  if (!record) return;
  runPageHook('closeSourceInspector', []);
  sessionId = null;
  try {
    window.sessionStorage.removeItem('halvo_session_id');
  } catch (_) {
    // nothing stored
  }
  const select = document.getElementById('library-provider');
  restoreLibraryConversation(select ? select.value : '', record);
  persistLibraryConversation(record.interrupted);
  showLibraryConversation();
}

function setUpConversationSurface() {
  const messages = document.getElementById('messages');
  if (!messages || document.getElementById('library-conversation-toolbar')) return;
  const toolbar = document.createElement('div');
  toolbar.id = 'library-conversation-toolbar';
  toolbar.className = 'library-conversation-toolbar';
  toolbar.hidden = true;
  const title = document.createElement('input');
  title.id = 'library-conversation-title';
  title.type = 'text';
  title.maxLength = 120;
  title.placeholder = 'Untitled conversation';
  title.setAttribute('aria-label', 'Conversation title');
  const label = document.createElement('label');
  label.className = 'library-conversation-history';
  label.append('History');
  const picker = document.createElement('select');
  picker.id = 'library-conversation-picker';
  picker.setAttribute('aria-label', 'Saved conversations');
  label.appendChild(picker);
  const fresh = document.createElement('button');
  fresh.type = 'button';
  fresh.id = 'library-conversation-new';
  fresh.className = 'library-conversation-new';
  fresh.textContent = 'New conversation';
  toolbar.append(title, label, fresh);
  messages.parentNode.insertBefore(toolbar, messages);

  title.addEventListener('input', () => {
    if (!activeConversation) activeConversation = makeConversation();
    activeConversation.title = title.value.trim() || HalvoConversationLibrary.DEFAULT_TITLE;
  });
  title.addEventListener('change', () => persistLibraryConversation(isRunning));
  title.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    persistLibraryConversation(isRunning);
    title.blur();
    document.getElementById('input')?.focus();
  });
  picker.addEventListener('change', () => {
    if (picker.value) switchLibraryConversation(picker.value);
  });
  fresh.addEventListener('click', () => startNewSession());

  document.getElementById('input')?.addEventListener('input', () => {
    clearTimeout(conversationDraftTimer);
    conversationDraftTimer = setTimeout(() => persistLibraryConversation(isRunning), CONVERSATION_DRAFT_DELAY_MS);
  });
  window.addEventListener('pagehide', () => {
    if (!libraryWorkspaceChanging) persistLibraryConversation(isRunning);
  });
  // Another window of this origin changed the storage: read it again before the next save.
  window.addEventListener('storage', () => HalvoConversationLibrary.forget());
  // A typeface that comes after the chunk that scrolled the list to its end (late on a busy
  // machine) lays the streaming answer and the thinking line out again: the list goes back there.
  document.fonts?.addEventListener('loadingdone', () => {
    if (currentAssistantBubble) scrollToBottom();
  });
  document.getElementById('library-scope-read')?.addEventListener('click', () => {
    if (libraryContextNote) runPageHook('openSourceInspector', [{ pageId: libraryContextNote.pageId, title: libraryContextNote.title }]);
  });
}

Object.assign(pageHooks, {
  setUpConversationSurface,
  restoreLibraryConversation,
  renderConversationToolbar,
  persistLibraryConversation,
  switchLibraryConversation,
  createLibraryReference,
  storeWorkspaceItem,
});
window.persistLibraryConversation = persistLibraryConversation;
