// Answers into notes: the action row under a finished answer, saving a run as a new note,
// appending it to the open note through the change review, saving a selected passage, and the
// automatic save a synthesis run asks for. A change to an existing note is written only after the
// user accepted it, with the hash the review was opened on.

const SAVE_CONFLICT_TEXT = 'conflict:file changed on disk';

function noteChangeReviewModule() {
  return window.HalvoNoteChangeReview || null;
}

function failure(message) {
  return new Error(message);
}

// A rejection's text as the back end wrote it; a failure of the page itself reads "Error: …".
function actionErrorText(error) {
  return error instanceof Error ? 'Error: ' + error.message : String(error);
}

function reloadSidebarAfterSave() {
  runPageHook('invalidateVaultPageLookup', []);
  if (sidebarOpen) runPageHook('scheduleSidebarReload', [runPageHook('currentSidebarSearchText', [], '')]);
}

function noteTypeForTitle(title) {
  return runPageHook('detectNoteType', [String(title).trim()], null) || 'concept';
}

function workspaceSwitching() {
  return libraryWorkspaceChanging === true;
}

// The references of the user message an answer replies to.
function sourceRefsForAssistant(wrapper) {
  let node = wrapper ? wrapper.previousElementSibling : null;
  while (node && !(node.classList.contains('message') && node.classList.contains('user'))) node = node.previousElementSibling;
  if (!node) return [];
  const refs = [];
  for (const button of node.querySelectorAll('.library-reference[data-page-id]')) {
    const pageId = button.getAttribute('data-page-id');
    const label = button.getAttribute('data-title') || button.getAttribute('title');
    if (pageId && label) refs.push({ pageId, label });
  }
  return refs;
}

async function saveRunToNote(runId, options) {
  const opts = options || {};
  if (workspaceSwitching()) throw failure('Wait for the workspace switch to finish before saving.');
  const workspaceKey = libraryWorkspaceKey;
  const previous = opts.pageId ? await invoke('get_note_source', { pageId: opts.pageId }) : null;
  let saved;
  if (previous) {
    const incoming = assistantNoteBody(opts.content, opts.sourceRefs, previous.pageId);
    if (!incoming) throw failure('The assistant reply is unavailable for review.');
    const review = noteChangeReviewModule();
    const proposedBody = review.buildProposedBody(previous.body, incoming, Boolean(opts.replaceBody));
    try {
      saved = await review.saveReviewedChange({
        source: previous,
        proposedBody,
        confirm: ({ before, after }) => (noteChangeReview ? noteChangeReview.confirmChange({
          before, after,
          title: 'Review changes to “' + previous.title + '”',
          acceptLabel: 'Accept and save',
          returnFocus: opts.returnFocus || null,
          focus: opts.automatic ? 'dialog' : 'accept',
        }) : Promise.resolve(false)),
        save: ({ body, expectedHash }) => {
          if (workspaceSwitching() || libraryWorkspaceKey !== workspaceKey) throw failure('The workspace changed before this note could be saved.');
          return invoke('save_ai_run_to_note', { input: {
            runId,
            pageId: previous.pageId,
            title: opts.title || previous.title,
            pageType: opts.pageType || previous.pageType || null,
            replaceBody: true,
            expectedHash,
            reviewedBody: body,
          } });
        },
      });
    } catch (error) {
      if (String(error && error.message ? error.message : error).includes(SAVE_CONFLICT_TEXT)) {
        throw failure('This note changed after the review opened. Open it again and review the latest text.');
      }
      throw error;
    }
    if (saved === null) return null;
  } else {
    saved = await invoke('save_ai_run_to_note', { input: {
      runId, title: opts.title, pageType: opts.pageType || null, pageId: null, replaceBody: false,
    } });
  }
  reloadSidebarAfterSave();
  const openNote = typeof activeNoteSource !== 'undefined' ? activeNoteSource : null;
  const otherDraft = runPageHook('hasLocalNoteDraft', [], false) === true && (!openNote || openNote.pageId !== saved.pageId);
  if (!otherDraft) {
    Promise.resolve(runPageHook('attemptNoteNavigation', [{ pageId: saved.pageId, title: saved.title }, { source: 'command' }], false))
      .catch((error) => console.warn('opening the saved note failed:', error));
  }
  const actions = [{ label: 'Read note', run: () => runPageHook('openSourceInspector', [{ pageId: saved.pageId, title: saved.title }]) }];
  if (previous) actions.push({ label: 'Restore previous text', run: () => restorePreviousText(saved, previous) });
  showLibraryFeedback((previous ? 'Updated “' : 'Saved “') + saved.title + '”.', actions);
  return saved;
}

async function restorePreviousText(saved, previous) {
  if (runPageHook('hasLocalNoteDraft', [], false) === true) throw failure('Finish editing before restoring the previous text.');
  const restored = await invoke('save_note_source', { input: {
    pageId: saved.pageId,
    title: previous.title,
    pageType: previous.pageType || null,
    tags: Array.isArray(previous.tags) ? previous.tags : [],
    body: previous.body,
    expectedHash: saved.contentHash,
    overwrite: false,
  } });
  runPageHook('invalidateVaultPageLookup', []);
  await runPageHook('attemptNoteNavigation', [{ pageId: saved.pageId, title: restored.title }, { source: 'restore' }], false);
  runPageHook('reloadSidebarList', []);
  showLibraryFeedback('Restored the previous text of “' + restored.title + '”.', []);
}

async function promptSaveRunToNote(runId, defaultTitle) {
  const answer = window.prompt('Save assistant reply as note', defaultTitle || 'Research note');
  if (answer == null || !answer.trim()) return null;
  const title = answer.trim();
  return saveRunToNote(runId, { title, pageType: noteTypeForTitle(title) });
}

async function appendRunToOpenNote(runId, text, refs, returnFocus) {
  const note = typeof activeNoteSource !== 'undefined' ? activeNoteSource : null;
  if (!note) {
    window.alert('Open a note first.');
    return null;
  }
  if (runPageHook('hasLocalNoteDraft', [], false) === true) {
    window.alert('Finish or discard local note edits before appending to the open note.');
    return null;
  }
  return saveRunToNote(runId, {
    title: note.title, pageType: note.pageType || null, pageId: note.pageId, replaceBody: false, content: text, sourceRefs: refs, returnFocus,
  });
}

async function saveSelectedPassage(wrapper, text, returnFocus, captured) {
  if (workspaceSwitching()) {
    showLibraryFeedback('Wait for the workspace switch to finish before saving a passage.', []);
    return;
  }
  const workspaceKey = libraryWorkspaceKey;
  const bubble = wrapper ? wrapper.querySelector('.bubble') : null;
  const passage = captured || noteChangeReviewModule().readSelectedPassage(window.getSelection(), bubble, text);
  if (!passage) {
    showLibraryFeedback('Select a passage in this reply, then choose Save selection.', []);
    return;
  }
  const title = suggestNoteTitleFromText(passage.content, 'Saved passage');
  const created = await invoke('create_page', { title, pageType: noteTypeForTitle(title), tags: [], content: passage.content });
  const changed = () => workspaceSwitching() || libraryWorkspaceKey !== workspaceKey;
  if (changed()) throw failure('The workspace changed while the passage was being saved.');
  const note = await invoke('get_note_source', { pageId: created.pageId });
  if (changed()) throw failure('The workspace changed while the passage was being saved.');
  runPageHook('invalidateVaultPageLookup', []);
  runPageHook('reloadSidebarList', []);
  const what = passage.format === 'markdown' ? 'Saved the selected Markdown as “' : 'Saved the selected text as “';
  showLibraryFeedback(what + note.title + '”.', [
    { label: 'Open note', run: () => runPageHook('attemptNoteNavigation', [{ pageId: note.pageId, title: note.title }, { source: 'command' }], false) },
  ]);
  if (returnFocus) returnFocus.focus();
}

function actionButton(label, className, onClick) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.textContent = label;
  button.addEventListener('click', onClick);
  return button;
}

function attachAssistantActions(wrapper, runId, text) {
  if (!wrapper || !runId || wrapper.querySelector('.message-actions')) return;
  const row = document.createElement('div');
  row.className = 'message-actions';
  row.appendChild(actionButton('Save to note', 'note-action-btn note-action-primary', () => {
    promptSaveRunToNote(runId, suggestNoteTitleFromText(text)).catch((error) => window.alert('Could not save note: ' + actionErrorText(error)));
  }));
  let captured = null;
  const selectionButton = actionButton('Save selection', 'note-action-btn', () => {
    const passage = captured;
    captured = null;
    saveSelectedPassage(wrapper, text, selectionButton, passage).catch((error) => window.alert('Could not save selection: ' + actionErrorText(error)));
  });
  selectionButton.title = 'Select part of the reply, then save it as a note';
  // The click clears the selection: read it while the pointer goes down.
  selectionButton.addEventListener('pointerdown', () => {
    captured = noteChangeReviewModule().readSelectedPassage(window.getSelection(), wrapper.querySelector('.bubble'), text);
  });
  row.appendChild(selectionButton);
  const updateButton = actionButton('Update open note', 'note-action-btn', () => {
    appendRunToOpenNote(runId, text, sourceRefsForAssistant(wrapper), updateButton)
      .catch((error) => window.alert('Could not update note: ' + actionErrorText(error)));
  });
  updateButton.setAttribute('data-update-open-note', '');
  updateButton.hidden = runPageHook('isNoteOpenForReading', [], false) !== true;
  row.appendChild(updateButton);
  wrapper.appendChild(row);
}

async function savePendingRunIfNeeded(runId, finalText) {
  if (!pendingRunSave || pendingRunSave.runId !== runId) return null;
  const save = pendingRunSave;
  pendingRunSave = null;
  return saveRunToNote(runId, {
    title: save.title, pageType: save.pageType, pageId: save.pageId, replaceBody: save.replaceBody, sourceRefs: save.sourceRefs,
    content: finalText, automatic: true,
  });
}

function createNoteChangeReview(doc, background) {
  const review = noteChangeReviewModule();
  return review ? review.createController({ document: doc, background }) : null;
}

Object.assign(pageHooks, {
  attachAssistantActions,
  savePendingRunIfNeeded,
  createNoteChangeReview,
  saveRunToNote,
  promptSaveRunToNote,
  appendRunToOpenNote,
  saveSelectedPassage,
  sourceRefsForAssistant,
});
