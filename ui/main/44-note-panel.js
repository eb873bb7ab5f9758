// The note panel: the one routine that opens notes (attemptNoteNavigation), the read view with
// its backlinks, edit mode with autosave under the file's content hash, the conflict banner,
// refreshes from disk, closing, and the draft record that carries unsaved edits across a reload.

const NOTE_AUTOSAVE_DELAY_MS = 1000;
const NOTE_PREVIEW_DELAY_MS = 120;
// The preview of a note that takes long to render waits this many times its last rendering time.
const NOTE_PREVIEW_COST_FACTOR = 4;
// The changed part of a note's view is rendered again in pieces this long: one takes about 10 ms,
// in WebKit too, so keystrokes are handled between them.
const NOTE_PREVIEW_CHANGED_PIECE_CHARS = 2048;
const NOTE_CONFLICT_TEXT = 'This note changed on disk while you were editing. Reload the disk version or overwrite it with your draft.';
const NOTE_UNREADABLE_TEXT = 'This note can no longer be read on disk. Your draft is still here: overwrite to write it back, or close the note to discard it.';

let activeNoteSource = null;
let activeNotePageData = null;
let noteIsEditing = false;
let noteDirty = false;
let noteConflict = false;
let noteSaveInFlight = false;
let noteSaveTimer = null;
let notePreviewTimer = null;
let noteEditor = null;
let noteNavigationSeq = 0;
// Edits made while a save was in flight: they are saved by a follow-up save.
let noteChangedDuringSave = false;

function hasLocalNoteDraft() {
  return noteIsEditing && (noteDirty || noteConflict || noteSaveInFlight);
}

const noteDraftKey = () => (libraryWorkspaceKey ? libraryWorkspaceKey + ':note-draft' : '');

// Removes the stored draft when it is the draft of `pageId`: a draft whose note could not be
// reopened at the start stays until the user saves or discards it.
function removeNoteDraftRecord(pageId) {
  const key = noteDraftKey();
  if (!key) return;
  const stored = readNoteDraftRecord();
  if (stored && stored.pageId && stored.pageId !== pageId) return;
  try {
    window.localStorage.removeItem(key);
  } catch (_) {
    // nothing stored
  }
}

// Written synchronously: it runs while the page goes away.
function writeNoteDraftRecord() {
  const key = noteDraftKey();
  if (!key || !activeNoteSource) return false;
  const draft = collectNoteDraft();
  const record = Object.assign(draft, { pageId: activeNoteSource.pageId, expectedHash: activeNoteSource.contentHash || null });
  // A full storage gives up the vault's oldest saved conversations before the draft is lost.
  const stored = runPageHook('storeWorkspaceItem', [key, JSON.stringify(record)], null);
  if (stored !== null) {
    if (!stored) console.warn('note draft could not be stored: the storage is full');
    return stored;
  }
  try {
    window.localStorage.setItem(key, JSON.stringify(record));
    return true;
  } catch (error) {
    console.warn('note draft could not be stored:', error);
    return false;
  }
}

// The statuses typing and autosave go through take the room of the widest of them, so that the
// first key after a save changes no width in the note header.
const NOTE_SAVE_CYCLE_STATUSES = new Set(['Saved', 'Autosave pending…', 'Saving…']);
const NOTE_SAVE_CYCLE_WIDEST = 'Autosave pending…';

function setNoteSaveStatus(text, tone) {
  const status = document.getElementById('note-save-status');
  if (!status) return;
  const className = 'note-save-status' + (text && tone ? ' ' + tone : '');
  const box = status.parentElement;
  const size = NOTE_SAVE_CYCLE_STATUSES.has(text) ? NOTE_SAVE_CYCLE_WIDEST : text || '';
  if (box && box.getAttribute('data-size') !== size) box.setAttribute('data-size', size);
  // Each keystroke sets the same status: rewriting it would make the next frame draw it again.
  if (status.textContent === (text || '') && status.className === className) return;
  status.textContent = text || '';
  status.className = className;
}

function setNoteConflictVisible(visible, text) {
  noteConflict = Boolean(visible);
  const banner = document.getElementById('note-conflict-banner');
  if (banner) banner.hidden = !noteConflict;
  if (text) document.getElementById('note-conflict-copy').textContent = text;
}

function clearNoteSaveTimer() {
  if (noteSaveTimer) clearTimeout(noteSaveTimer);
  noteSaveTimer = null;
}

// Counts the preview refreshes asked for: a refresh still starting gives way to a newer one.
let notePreviewRequests = 0;

function clearNotePreviewTimer() {
  if (notePreviewTimer) clearTimeout(notePreviewTimer);
  notePreviewTimer = null;
  notePreviewRequests += 1;
}

function scheduleNoteAutosave() {
  clearNoteSaveTimer();
  noteSaveTimer = setTimeout(() => {
    noteSaveTimer = null;
    saveActiveNote({ auto: true }).catch((error) => console.warn('note autosave failed:', error));
  }, NOTE_AUTOSAVE_DELAY_MS);
}

const noteFieldTags = (text) => text.split(',').map((tag) => tag.trim()).filter(Boolean);

// A field whose text already reads as the value keeps it: a save's answer comes back trimmed, and
// rewriting the field took a space just typed and moved the cursor to the end.
function setNoteField(id, value, read) {
  const input = document.getElementById(id);
  if (read(input.value) !== value) input.value = value;
}

function populateNoteMetadata(note) {
  const source = note || activeNoteSource;
  if (!source) return;
  document.getElementById('note-panel-title').textContent = source.title || '';
  const trimmed = (text) => text.trim();
  setNoteField('note-title-input', source.title || '', trimmed);
  setNoteField('note-type-input', source.pageType || '', trimmed);
  setNoteField('note-tags-input', (Array.isArray(source.tags) ? source.tags : []).join(', '), (text) => noteFieldTags(text).join(', '));
}

function collectNoteDraft() {
  const pageType = document.getElementById('note-type-input').value.trim();
  return {
    title: document.getElementById('note-title-input').value.trim(),
    pageType: pageType || null,
    tags: noteFieldTags(document.getElementById('note-tags-input').value),
    // The fields take keys while the editor still loads: its text is then the note's own.
    body: noteEditor ? noteEditor.getValue() : (activeNoteSource && activeNoteSource.body) || '',
  };
}

// The page detail the rendered view was decorated with. The same text is not rendered again (entering
// edit mode on a note just opened, or the preview after a save); a new detail only re-decorates it.
let notePreviewShown = null;
// How long the last refresh held the page at a time: a large note's preview waits longer after the
// last change, so that a pause in typing does not block the next keystrokes behind a render.
let notePreviewCostMs = 0;
// Settles when the rendered view holds the whole text (a long note's later pieces come in between
// frames).
let notePreviewSettled = Promise.resolve();

// From this length a note's view lays out and paints only its pieces near the view (the class
// `skips-offscreen`, whose pieces hold what overflows them). Laid out in full, a 64 MiB note's view
// grew WebKit's web process by about 190 bytes for each byte of the note, and rendering slowed as
// it grew. 1 MiB is 64 pieces, far past the notes people write; shorter notes lay out in full.
// Past MARKDOWN_NEAR_PIECES_CHARS the pieces far from the view hold no nodes at all.
const NOTE_VIEW_SKIP_OFFSCREEN_CHARS = 1024 * 1024;

// The rendered view's nodes, or all of it.
function decorateNotePreview(nodes) {
  decorateRenderedNoteContent(nodes).catch((error) => console.warn('note decoration failed:', error));
}

function renderNoteMarkdownPreview(text) {
  const content = document.getElementById('note-content');
  const markdown = text ? text : '_No content_';
  const newDetail = notePreviewShown !== activeNotePageData;
  notePreviewShown = activeNotePageData;
  followMarkdownViewEdge(content, activeNoteSource && activeNoteSource.pageId);
  if (content.getAttribute('data-markdown') === markdown && (content.firstChild || markdownPiecesPending(content))) {
    if (newDetail) decorateNotePreview();
    return;
  }
  const skips = markdown.length >= NOTE_VIEW_SKIP_OFFSCREEN_CHARS;
  content.classList.toggle('skips-offscreen', skips);
  // Beside the editor the view shares its scrolling box with the editor's text, which stays put.
  keepMarkdownViewWhen(content, () => !noteIsEditing);
  if (skips) measureMarkdownPiecesNearView(content);
  else stopMeasuringMarkdownPieces(content);
  const settled = setMarkdownContentInPieces(content, markdown, {
    wrap: true,
    changedPieceChars: NOTE_PREVIEW_CHANGED_PIECE_CHARS,
    onNodes: decorateNotePreview,
  });
  // A changed text keeps the nodes of its unchanged pieces, decorated with the detail before: on a
  // busy machine the save's new detail comes before the typing's preview, and those links kept the
  // states the vault had left. The new pieces are decorated as they come in.
  if (newDetail) decorateNotePreview();
  notePreviewSettled = settled;
  // A note rendered to be read puts its whole first piece in at once, which says little of what
  // rendering a change costs: only a refresh while editing sets the delay of the next one.
  if (!noteIsEditing) notePreviewCostMs = 0;
  settled.then(() => {
    if (noteIsEditing && notePreviewSettled === settled) notePreviewCostMs = markdownPiecesLongestTask(content);
  }, () => {});
}

function renderBacklinks() {
  const section = document.getElementById('backlinks-section');
  const list = document.getElementById('backlinks-list');
  const backlinks = activeNotePageData && Array.isArray(activeNotePageData.backlinks) ? activeNotePageData.backlinks : [];
  list.replaceChildren();
  section.hidden = noteIsEditing || backlinks.length === 0;
  if (section.hidden) return;
  for (const backlink of backlinks) {
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'backlink-item';
    const source = document.createElement('span');
    source.className = 'backlink-source';
    source.textContent = backlink.sourcePageTitle || '';
    const excerpt = document.createElement('span');
    excerpt.className = 'backlink-excerpt';
    excerpt.textContent = backlink.sourceBlockContent || '';
    item.append(source, excerpt);
    item.addEventListener('click', () => {
      attemptNoteNavigation({ pageId: backlink.sourcePageId, title: backlink.sourcePageTitle }, { source: 'backlink' })
        .catch((error) => console.warn('backlink navigation failed:', error));
    });
    list.appendChild(item);
  }
}

function renderActiveNoteView() {
  if (!activeNoteSource) return;
  populateNoteMetadata(activeNoteSource);
  renderNoteMarkdownPreview(activeNoteSource.body || '');
  renderBacklinks();
}

function updateCurrentNavigationEntry(note) {
  const source = note || activeNoteSource;
  if (!noteNavigation || !source || !source.pageId) return;
  const current = noteNavigation.snapshot().currentEntry;
  noteNavigation.updateCurrentEntry({
    pageId: source.pageId,
    title: source.title,
    pageType: source.pageType || null,
    date: source.date || null,
    source: (current && current.source) || 'unknown',
  });
  renderNoteNavigationUi();
}

// `viewReady`: the rendered view's pieces come back once it settles (the editor is in place).
function setNoteEditMode(editing, viewReady) {
  noteIsEditing = Boolean(editing);
  const inner = document.getElementById('note-panel-body-inner');
  const widthChanges = inner.classList.contains('note-editing') !== noteIsEditing;
  inner.classList.toggle('note-editing', noteIsEditing);
  // The rendered view changes width: a long note's pieces come back a slice at a time, so that the
  // switch does not wait for the whole note to be laid out again. A decoration meanwhile (Done's save
  // brings a new detail) missed the pieces still out: each is decorated as it comes back.
  if (widthChanges) notePreviewSettled = restageMarkdownPieces(document.getElementById('note-content'), viewReady, decorateNotePreview);
  document.getElementById('note-editor-shell').hidden = !noteIsEditing;
  document.getElementById('ask-about-btn').hidden = noteIsEditing;
  document.getElementById('edit-note-btn').hidden = noteIsEditing;
  document.getElementById('done-note-btn').hidden = !noteIsEditing;
  const tasksNote = isRootTasksNote(activeNoteSource);
  document.getElementById('tasks-workbench-btn').hidden = !tasksNote;
  document.getElementById('archive-completed-tasks-btn').hidden = !tasksNote;
  document.getElementById('archive-note-btn').hidden = !activeNoteSource;
  scheduleAppMenuStateSync();
}

function destroyNoteEditor() {
  clearNoteSaveTimer();
  clearNotePreviewTimer();
  if (noteEditor) {
    try {
      noteEditor.destroy();
    } catch (error) {
      console.warn('note editor teardown failed:', error);
    }
  }
  noteEditor = null;
  const host = document.getElementById('note-editor-host');
  if (host) host.replaceChildren();
}

// Any edit of the draft: the editor, or the title, type and tags fields.
function noteDraftChanged() {
  if (!noteIsEditing || noteConflict) return;
  if (noteSaveInFlight) {
    noteDirty = true;
    noteChangedDuringSave = true;
    return;
  }
  noteDirty = true;
  setNoteSaveStatus('Autosave pending…', 'saving');
  scheduleNoteAutosave();
}

function handleNoteEditorChange() {
  clearNotePreviewTimer();
  const request = notePreviewRequests;
  notePreviewTimer = setTimeout(() => {
    notePreviewTimer = null;
    refreshNotePreviewFromEditor(request).catch((error) => console.warn('note preview failed:', error));
  }, Math.max(NOTE_PREVIEW_DELAY_MS, notePreviewCostMs * NOTE_PREVIEW_COST_FACTOR));
  noteDraftChanged();
}

// The editor's text of a long note takes a task to read and another to become one string: each
// held the page for several ms, and a key pressed meanwhile waited behind all three steps. A change
// made between them starts the wait again, so this text is stale and is not drawn. The editor
// builds the text from the one read last where it can, in far less time.
async function refreshNotePreviewFromEditor(request) {
  const editor = noteEditor;
  const current = () => request === notePreviewRequests && noteIsEditing && Boolean(editor) && noteEditor === editor;
  if (!current()) return;
  const text = typeof editor.readValue === 'function' ? editor.readValue() : editor.getValue();
  await nextMarkdownTask();
  if (!current()) return;
  // Any pass over the text joins its parts.
  normalizeMarkdownLineEnds(text);
  await nextMarkdownTask();
  if (current()) renderNoteMarkdownPreview(text);
}

function noteWikiLinkTargets() {
  const pages = vaultPageLookupCache && Array.isArray(vaultPageLookupCache.pages) ? vaultPageLookupCache.pages : [];
  return pages.map((page) => ({ title: page.content, pageType: page.pageType || null, path: page.filePath || page.path || null }));
}

function mountNoteEditor(text, runtimeReady) {
  const host = document.getElementById('note-editor-host');
  host.replaceChildren();
  if (runtimeReady) {
    try {
      noteEditor = window.HalvoNoteEditor.create({
        parent: host,
        value: text,
        onChange: handleNoteEditorChange,
        onSave: () => {
          saveActiveNote().catch((error) => console.warn('note save failed:', error));
        },
        wikiLinkTargets: noteWikiLinkTargets(),
      });
      return;
    } catch (error) {
      console.warn('note editor could not start:', error);
      host.replaceChildren();
    }
  }
  noteEditor = createTextareaFallback(text, handleNoteEditorChange);
}

async function enterNoteEditMode({ focusTitle = false } = {}) {
  const note = activeNoteSource;
  if (!note) return;
  let editorPlaced = () => {};
  setNoteEditMode(true, new Promise((resolve) => {
    editorPlaced = resolve;
  }));
  try {
    await mountNoteEditMode(note, focusTitle);
  } finally {
    editorPlaced();
  }
}

// A text field the focus went to: keys typed there are the user's.
function isNoteTextField(element) {
  return element instanceof HTMLElement && (element.matches('input, textarea, [contenteditable="true"]') || Boolean(element.closest('.cm-editor')));
}

async function mountNoteEditMode(note, focusTitle) {
  noteDirty = false;
  setNoteConflictVisible(false);
  if (note.contentHash) setNoteSaveStatus('Saved', 'saved');
  else setNoteSaveStatus('', 'saved');
  populateNoteMetadata(note);
  destroyNoteEditor();
  // The fields are shown before the editor loads: a new note's title typed at once lands in its field.
  if (focusTitle) {
    const input = document.getElementById('note-title-input');
    input.focus();
    input.select();
  }
  const focusBefore = document.activeElement;
  try {
    await loadVaultPageLookup();
  } catch (error) {
    console.warn('vault page lookup preload failed:', error);
  }
  const ready = await ensureNoteEditorRuntime();
  // Another note, a close or leaving edit mode happened while the editor loaded. A save of the
  // fields meanwhile is the same note, answered as a new record.
  const current = activeNoteSource;
  if (!current || current.pageId !== note.pageId || !noteIsEditing || noteEditor) return;
  mountNoteEditor(current.body || '', ready);
  renderNoteMarkdownPreview(current.body || '');
  renderBacklinks();
  // The answers the editor waited for can come late: a field the user went to meanwhile keeps the
  // focus, or the rest of a word typed there would land in the body.
  const focusNow = document.activeElement;
  if (!focusTitle && (focusNow === focusBefore || !isNoteTextField(focusNow))) noteEditor.focus();
}

function exitNoteEditMode() {
  setNoteEditMode(false);
  noteDirty = false;
  setNoteConflictVisible(false);
  destroyNoteEditor();
  renderActiveNoteView();
  if (activeNoteSource) setNoteSaveStatus('Saved', 'saved');
  else setNoteSaveStatus();
}

async function saveActiveNote({ overwrite = false, exitAfter = false, auto = false } = {}) {
  if (libraryWorkspaceChanging) return false;
  if (!activeNoteSource || !noteIsEditing) return true;
  if (noteSaveInFlight) return false;
  const draft = collectNoteDraft();
  if (!draft.title) {
    setNoteSaveStatus('Title is required', 'error');
    // Only an explicit save takes the focus; an autosave must not pull it out of the body.
    if (!auto) document.getElementById('note-title-input').focus();
    return false;
  }
  const saving = activeNoteSource;
  const pageId = saving.pageId;
  noteSaveInFlight = true;
  noteChangedDuringSave = false;
  clearNoteSaveTimer();
  setNoteSaveStatus('Saving…', 'saving');
  let followUp = false;
  try {
    let saved;
    try {
      saved = await invoke('save_note_source', {
        input: { pageId, title: draft.title, pageType: draft.pageType, tags: draft.tags, body: draft.body,
          expectedHash: saving.contentHash, overwrite },
      });
    } catch (error) {
      const text = String(error && error.message ? error.message : error);
      // The user opened another note meanwhile: this failure is not the open note's.
      if (!activeNoteSource || activeNoteSource.pageId !== pageId) return false;
      if (text.startsWith('conflict:')) {
        setNoteConflictVisible(true, NOTE_CONFLICT_TEXT);
        setNoteSaveStatus('External change detected', 'conflict');
      } else {
        setNoteSaveStatus('Save failed: ' + text, 'error');
        followUp = noteChangedDuringSave && noteIsEditing;
      }
      return false;
    }
    invalidateVaultPageLookup();
    // The answer belongs to the note it saved; another note opened meanwhile keeps its own state.
    if (!activeNoteSource || activeNoteSource.pageId !== pageId) {
      removeNoteDraftRecord(pageId);
      return true;
    }
    activeNoteSource = saved;
    removeNoteDraftRecord(pageId);
    takeSavedBlockIds(draft.body, saved.body);
    try {
      const detail = await invoke('get_page_by_id', { pageId: saved.pageId });
      if (activeNoteSource === saved) activeNotePageData = detail;
    } catch (error) {
      // The file is written; only the backlinks and links may be stale until the next load.
      console.warn('note detail reload after save failed:', error);
      devLog('warn', 'frontend', 'note_detail_reload_failed', { page_id: saved.pageId, error: String(error) });
    }
    if (activeNoteSource !== saved) return true;
    activeSidebarNoteId = saved.pageId;
    updateCurrentNavigationEntry(saved);
    setNoteConflictVisible(false);
    const changedMeanwhile = noteChangedDuringSave && noteIsEditing;
    if (changedMeanwhile) {
      // Newer text than the save: the fields keep what the user typed and a follow-up save runs.
      document.getElementById('note-panel-title').textContent = saved.title || '';
      setNoteSaveStatus('Autosave pending…', 'saving');
      followUp = true;
    } else {
      noteDirty = false;
      populateNoteMetadata(saved);
      setNoteSaveStatus('Saved', 'saved');
    }
    if (noteIsEditing && noteEditor) renderNoteMarkdownPreview(noteEditor.getValue());
    else renderActiveNoteView();
    if (sidebarOpen) runPageHook('reloadSidebarList', []);
    if (exitAfter && !changedMeanwhile) exitNoteEditMode();
    return true;
  } finally {
    noteSaveInFlight = false;
    if (followUp && noteIsEditing && activeNoteSource && activeNoteSource.pageId === pageId) scheduleNoteAutosave();
  }
}

// The ids the back end wrote for new blocks go into the editor (hidden there like every id
// comment), so that the next save keeps them instead of having new ones handed out.
function takeSavedBlockIds(sentBody, savedBody) {
  if (!noteIsEditing || !noteEditor || typeof noteEditor.applyQuietEdits !== 'function') return;
  const edits = blockIdEditsAfterSave(sentBody, savedBody || '', noteEditor.getValue());
  if (edits.length) noteEditor.applyQuietEdits(edits);
}

function readNoteDraftRecord() {
  const key = noteDraftKey();
  if (!key) return null;
  try {
    return JSON.parse(window.localStorage.getItem(key) || 'null');
  } catch (_) {
    return null;
  }
}

async function refreshActiveNoteFromDisk() {
  if (!activeNoteSource || noteSaveInFlight) return;
  const note = activeNoteSource;
  try {
    const fresh = await invoke('get_note_source', { pageId: note.pageId });
    if (activeNoteSource !== note) return;
    if (!fresh || fresh.contentHash === note.contentHash) return;
    if (noteIsEditing) {
      setNoteConflictVisible(true, NOTE_CONFLICT_TEXT);
      setNoteSaveStatus('External change detected', 'conflict');
      return;
    }
    const detail = await invoke('get_page_by_id', { pageId: note.pageId });
    if (activeNoteSource !== note || noteIsEditing) return;
    activeNoteSource = fresh;
    activeNotePageData = detail;
    updateCurrentNavigationEntry(fresh);
    renderActiveNoteView();
    setNoteSaveStatus('Updated from disk', 'saved');
  } catch (error) {
    console.warn('note refresh failed:', error);
    if (activeNoteSource !== note) return;
    // Closing would throw the draft away; the banner keeps it and says why saving may fail.
    if (hasLocalNoteDraft()) {
      setNoteConflictVisible(true, NOTE_UNREADABLE_TEXT);
      setNoteSaveStatus('Note unavailable on disk', 'conflict');
      return;
    }
    closeNotePanel({ force: true });
  }
}

async function reloadActiveNoteFromDisk() {
  if (!activeNoteSource) return;
  const note = activeNoteSource;
  try {
    const fresh = await invoke('get_note_source', { pageId: note.pageId });
    const detail = await invoke('get_page_by_id', { pageId: note.pageId });
    if (activeNoteSource !== note) return;
    activeNoteSource = fresh;
    activeNotePageData = detail;
    updateCurrentNavigationEntry(fresh);
    populateNoteMetadata(fresh);
    if (noteEditor) noteEditor.setValue(fresh.body || '');
    renderNoteMarkdownPreview(fresh.body || '');
    if (!noteIsEditing) renderBacklinks();
    clearNoteSaveTimer();
    noteDirty = false;
    setNoteConflictVisible(false);
    setNoteSaveStatus('Reloaded from disk', 'saved');
  } catch (error) {
    window.alert('Could not reload note: ' + error);
  }
}

function closeNotePanel({ force = false } = {}) {
  if (!force && hasLocalNoteDraft() && !window.confirm('Discard local note edits?')) return false;
  if (activeNoteSource) removeNoteDraftRecord(activeNoteSource.pageId);
  noteNavigationSeq += 1;
  destroyNoteEditor();
  activeNoteSource = null;
  activeNotePageData = null;
  activeSidebarNoteId = null;
  noteDirty = false;
  setNoteConflictVisible(false);
  setNoteSaveStatus();
  setNoteEditMode(false);
  document.getElementById('note-panel').classList.remove('visible');
  document.getElementById('messages').hidden = false;
  if (noteNavigation) noteNavigation.resetHistory();
  closeNoteHistoryRecentMenu();
  renderNoteNavigationUi();
  runPageHook('applyActiveSidebarSelection', []);
  const home = document.getElementById('library-home');
  if (home) home.hidden = true;
  markLibraryLocation('conversation');
  rememberLibraryLocation({ view: 'conversation' });
  return true;
}

async function loadNoteNavigationPayload(target, source) {
  let pageId = '';
  let title = '';
  let detail = null;
  if (typeof target === 'string') {
    detail = await invoke('get_page', { title: target });
    pageId = detail && detail.page ? detail.page.id : '';
    title = (detail && detail.page && detail.page.content) || target;
  } else if (target.pageId || target.id) {
    pageId = target.pageId || target.id;
    title = target.title || target.content || target.pageTitle || '';
  } else if (target.title) {
    detail = await invoke('get_page', { title: target.title });
    pageId = detail && detail.page ? detail.page.id : '';
    title = (detail && detail.page && detail.page.content) || target.title;
  }
  if (!pageId) return null;
  const [pageData, note] = await Promise.all([
    detail ? Promise.resolve(detail) : invoke('get_page_by_id', { pageId }),
    invoke('get_note_source', { pageId }),
  ]);
  const entry = {
    pageId: (note && note.pageId) || pageId,
    title: (note && note.title) || title,
    pageType: note ? note.pageType : null,
    date: note ? note.date : null,
    source,
  };
  return { source: note, pageData, entry };
}

function commitNotePayload(payload, mode) {
  if (!payload || !payload.source || !payload.source.pageId) return false;
  if (sourceInspector && typeof sourceInspector.close === 'function') sourceInspector.close({ restoreFocus: false });
  // The dialog spoke of a link in the note being left.
  closeWikiLinkDialog();
  const home = document.getElementById('library-home');
  if (home) home.hidden = true;
  const note = payload.source;
  activeSidebarNoteId = note.pageId;
  activeNoteSource = note;
  activeNotePageData = payload.pageData || null;
  markLibraryLocation('note');
  rememberLibraryLocation({ view: 'note', pageId: note.pageId, title: note.title });
  document.getElementById('note-panel').classList.add('visible');
  document.getElementById('messages').hidden = true;
  runPageHook('applyActiveSidebarSelection', []);
  destroyNoteEditor();
  noteDirty = false;
  setNoteEditMode(false);
  setNoteConflictVisible(false);
  setNoteSaveStatus('Saved', 'saved');
  renderActiveNoteView();
  if (mode.enterEdit) enterNoteEditMode({ focusTitle: Boolean(mode.focusTitle) }).catch((error) => console.warn('enter edit mode failed:', error));
  return true;
}

function pruneNavigationSource(target, mode, historyMode, source) {
  if (!noteNavigation) return;
  if (historyMode === 'move' && Number.isInteger(mode.historyIndex)) noteNavigation.pruneEntryAt(mode.historyIndex);
  else if (source === 'recent' && target && typeof target === 'object') noteNavigation.pruneRecent(target.pageId || target.id);
  renderNoteNavigationUi();
}

function recordNoteNavigation(entry, mode, historyMode) {
  if (!noteNavigation) return;
  if (historyMode === 'move' && Number.isInteger(mode.historyIndex)) {
    noteNavigation.moveCursorTo(mode.historyIndex);
    applyNoteHistoryCue();
  } else if (historyMode === 'updateCurrentEntry') noteNavigation.updateCurrentEntry(entry);
  else if (historyMode === 'none') noteNavigation.recordRecent(entry);
  else noteNavigation.push(entry);
  renderNoteNavigationUi();
}

async function attemptNoteNavigation(target, mode) {
  if (!target) return false;
  const opts = typeof mode === 'string' ? { source: mode } : mode || {};
  const historyMode = opts.history || 'push';
  const source = opts.source || (typeof target === 'object' && target.source) || 'unknown';
  const requestId = ++noteNavigationSeq;
  const stale = () => requestId !== noteNavigationSeq;
  let payload;
  try {
    payload = await loadNoteNavigationPayload(target, source);
  } catch (error) {
    if (stale()) return false;
    pruneNavigationSource(target, opts, historyMode, source);
    throw error;
  }
  if (stale()) return false;
  if (!payload || !payload.source || !payload.source.pageId) {
    pruneNavigationSource(target, opts, historyMode, source);
    return false;
  }
  const sameNote = Boolean(activeNoteSource) && activeNoteSource.pageId === payload.source.pageId;
  if (sameNote && hasLocalNoteDraft()) {
    // Opening the note being edited keeps the draft instead of reloading over it.
    recordNoteNavigation(payload.entry, opts, historyMode);
    return true;
  }
  if (!opts.skipDirtyPrompt && !sameNote && hasLocalNoteDraft()) {
    if (!window.confirm('Discard local note edits and open another note?')) return false;
    removeNoteDraftRecord(activeNoteSource.pageId);
  }
  if (stale()) return false;
  if (!commitNotePayload(payload, opts) || stale()) return false;
  recordNoteNavigation(payload.entry, opts, historyMode);
  if (sidebarOpen) runPageHook('reloadSidebarList', []);
  return true;
}

const openNote = (target, mode) => attemptNoteNavigation(target, mode);
const openNoteById = (pageId, mode) => attemptNoteNavigation(pageId ? { pageId } : null, mode);

async function createNote(title, options) {
  const opts = options || {};
  const name = String(title == null ? '' : title).trim();
  if (libraryWorkspaceChanging || !name) return false;
  const discarded = hasLocalNoteDraft() ? activeNoteSource.pageId : null;
  if (discarded && !window.confirm('Discard local note edits and create a new note?')) return false;
  const pageType = runPageHook('detectNoteType', [name], null) || null;
  let opened = false;
  try {
    const note = await invoke('create_note', { title: name, pageType, tags: null });
    invalidateVaultPageLookup();
    if (discarded) removeNoteDraftRecord(discarded);
    opened = await attemptNoteNavigation({ pageId: note.pageId, title: note.title }, {
      enterEdit: opts.enterEdit !== false,
      focusTitle: Boolean(opts.focusTitle),
      source: opts.source || 'command',
      skipDirtyPrompt: true,
    });
  } catch (error) {
    console.error('note creation failed:', error);
    window.alert('Could not create note: ' + error);
    return false;
  }
  // Only the composer's own "Create:" item clears the composer; other callers leave its text.
  if (opts.clearComposer) runPageHook('clearComposerAfterCreate', []);
  return opened;
}

async function recoverNoteDraft(draft) {
  if (!activeNoteSource || !draft || activeNoteSource.pageId !== draft.pageId) return;
  activeNoteSource = Object.assign({}, activeNoteSource, {
    title: draft.title,
    pageType: draft.pageType || null,
    tags: Array.isArray(draft.tags) ? draft.tags : [],
    body: draft.body,
    contentHash: draft.expectedHash || activeNoteSource.contentHash,
  });
  await enterNoteEditMode();
  if (!activeNoteSource || activeNoteSource.pageId !== draft.pageId) return;
  noteDirty = true;
  setNoteSaveStatus('Recovered draft', 'saving');
}

// A draft kept when the window closed whose note cannot be opened (its file deleted or moved, so
// the index has no such page): it is kept until the user saves it as a new note or discards it.
function offerUnopenedNoteDraft(draft) {
  const title = draft.title || 'Untitled';
  showLibraryFeedback(`Your draft of “${title}” is kept here, but its note could not be opened.`, [
    { label: 'Save as new note', run: () => saveNoteDraftAsNewNote(draft) },
    { label: 'Discard draft', run: () => {
      removeNoteDraftRecord(draft.pageId);
      showLibraryFeedback(`Discarded the draft of “${title}”.`, []);
    } },
  ]);
}

async function saveNoteDraftAsNewNote(draft) {
  const title = draft.title || 'Untitled';
  const tags = Array.isArray(draft.tags) ? draft.tags : [];
  const created = await invoke('create_note', { title, pageType: draft.pageType || null, tags: tags.length ? tags : null });
  const saved = await invoke('save_note_source', {
    input: { pageId: created.pageId, title, pageType: draft.pageType || null, tags, body: draft.body,
      expectedHash: created.contentHash, overwrite: false },
  });
  removeNoteDraftRecord(draft.pageId);
  invalidateVaultPageLookup();
  showLibraryFeedback(`Saved your draft as “${saved.title}”.`, []);
  await attemptNoteNavigation({ pageId: saved.pageId, title: saved.title }, { source: 'command' });
}

function askAboutActiveNote() {
  const note = activeNoteSource;
  if (!note || !showLibraryConversation()) return;
  setLibraryContext({ pageId: note.pageId, title: note.title });
  if (sourceInspector) sourceInspector.open({ pageId: note.pageId, title: note.title });
}

function wireNotePanelControls() {
  buildNoteEditorToolbar();
  const on = (id, handler) => {
    const element = document.getElementById(id);
    if (element) element.addEventListener('click', handler);
  };
  on('edit-note-btn', () => enterNoteEditMode().catch((error) => console.warn('enter edit mode failed:', error)));
  on('done-note-btn', () => saveActiveNote({ exitAfter: true }).catch((error) => console.warn('note save failed:', error)));
  on('close-note-btn', () => closeNotePanel());
  on('ask-about-btn', () => askAboutActiveNote());
  on('archive-note-btn', () => runPageHook('archiveActiveNote', []));
  on('tasks-workbench-btn', () => runPageHook('showWorkbenchSurface', ['due']));
  on('archive-completed-tasks-btn', () => runPageHook('archiveCompletedTasks', []));
  on('note-conflict-reload-btn', () => reloadActiveNoteFromDisk());
  on('note-conflict-overwrite-btn', () => {
    saveActiveNote({ overwrite: true }).catch((error) => console.warn('overwrite save failed:', error));
  });
  for (const id of ['note-title-input', 'note-type-input', 'note-tags-input']) {
    document.getElementById(id).addEventListener('input', () => noteDraftChanged());
  }
  // Closing the window inside the autosave delay must not lose the edits: the record is restored
  // at the next start.
  window.addEventListener('pagehide', () => {
    if (hasLocalNoteDraft()) writeNoteDraftRecord();
  });
  setNoteEditMode(false);
}

// Other features (the sidebar) answer the same event: the hook keeps theirs.
function chainPageHook(name, handler) {
  const previous = pageHooks[name];
  pageHooks[name] = typeof previous === 'function' ? (...args) => {
    previous(...args);
    return handler(...args);
  } : handler;
}

Object.assign(pageHooks, {
  attemptNoteNavigation,
  openNote,
  openNoteById,
  createNote,
  closeNotePanel,
  saveActiveNote,
  enterNoteEditMode,
  exitNoteEditMode,
  refreshActiveNoteFromDisk,
  hasLocalNoteDraft,
  recoverNoteDraft,
  offerUnopenedNoteDraft,
  wireNotePanelControls,
  isNoteOpenForReading: () => Boolean(activeNoteSource) && !noteIsEditing,
  setUpNoteViewer: () => {},
});
chainPageHook('onNotesChanged', () => {
  refreshActiveNoteFromDisk().catch((error) => console.warn('note refresh failed:', error));
});
window.attemptNoteNavigation = attemptNoteNavigation;
window.createNote = createNote;
