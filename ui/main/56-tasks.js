// Tasks on the page: the workbench's task rows with complete and reschedule, the due-task badge,
// the daily automatic archive and the archive action with its messages.

let taskActionInFlight = false;
let autoTaskArchiveInFlight = false;
let autoTaskArchiveDateKey = null;

const TASK_CONFLICT_TEXT = 'This note changed on disk. Refresh the task list and try again.';
const TASK_NOTE_CONFLICT_TEXT = 'This note changed on disk while you were editing. Reload the disk version or overwrite it with your draft.';

function writePageVariable(write) {
  try {
    write();
  } catch (_) {
    // the note panel is not part of this build
  }
}

function isRootTasksNoteSource(note) {
  if (!note || note.filePath == null) return false;
  const normalize = pageOperation('normalizeRelativeNotePath');
  const path = normalize ? normalize(String(note.filePath)) : String(note.filePath).replace(/\\/g, '/').replace(/^\.?\//, '');
  return String(path).toLowerCase() === 'tasks.md';
}

function openNoteHasUnsavedWork() {
  // eslint-disable-next-line no-undef
  const flags = pageVariable(() => [noteDirty, noteConflict, noteSaveInFlight]) || [];
  return flags.some((flag) => flag === true) || callPageOperation('hasLocalNoteDraft', [], false) === true;
}

function openNoteEditorText() {
  // eslint-disable-next-line no-undef
  const editor = pageVariable(() => noteEditor);
  return editor && typeof editor.getValue === 'function' ? editor.getValue() : null;
}

function taskDateLabel(task, now = new Date()) {
  const raw = task && (task.effectiveDueDate || task.dueDate || task.created);
  if (!raw) return 'No date';
  const date = sidebarDateFromKey(raw);
  if (!date) return String(raw);
  const options = { weekday: 'short', month: 'short', day: 'numeric' };
  if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return date.toLocaleDateString(undefined, options);
}

function taskProjectLabel(task) {
  const projects = Array.isArray(task && task.projects) ? task.projects.map((name) => '+' + name) : [];
  const contexts = Array.isArray(task && task.contexts) ? task.contexts.map((name) => '@' + name) : [];
  return [...projects, ...contexts].slice(0, 2).join(' ');
}

function openTaskSource(task) {
  if (!task || !task.sourcePageId) throw new Error('The source note is unavailable.');
  return openNoteThroughNavigation({ pageId: task.sourcePageId, title: task.sourcePageTitle || 'Task source' }, 'task');
}

function createWorkbenchTaskRow(task) {
  const status = document.createElement('div');
  status.className = 'workbench-task-status';
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  status.hidden = true;
  const setStatus = (text) => {
    status.textContent = text || '';
    status.hidden = !text;
  };
  const run = (action) => applyTaskAction(task, action, status).catch((error) => {
    if (!status.textContent) setStatus(errorText(error));
  });

  const box = document.createElement('div');
  box.className = 'workbench-task-reschedule';
  box.hidden = true;
  const field = document.createElement('input');
  field.type = 'date';
  field.className = 'workbench-task-date';
  field.setAttribute('aria-label', 'New due date for ' + ((task && task.description) || 'task'));
  field.value = (task && (task.dueDate || task.effectiveDueDate)) || currentLocalDateKey();
  box.append(field,
    createWorkbenchButton('Apply date', () => {
      const actions = window.HalvoTaskActions;
      if (!actions || !actions.isValidDateKey(field.value)) {
        setStatus('Choose a valid due date.');
        field.focus();
        return;
      }
      return run({ type: 'reschedule', dueDate: field.value });
    }, { primary: true }),
    createWorkbenchButton('Cancel', () => {
      box.hidden = true;
      setStatus('');
    }));

  const detail = [taskDateLabel(task), taskProjectLabel(task), task && task.sourcePageTitle ? 'in ' + task.sourcePageTitle : '']
    .filter(Boolean).join(' · ');
  const row = createWorkbenchRow({
    title: (task && task.description) || 'Untitled task',
    detail,
    chip: task && task.priority ? `(${task.priority})` : '',
    className: 'workbench-task-row',
    buttons: [
      createWorkbenchButton('Open source', () => openTaskSource(task)),
      createWorkbenchButton('Reschedule', () => {
        box.hidden = false;
        field.focus();
      }),
      createWorkbenchButton('Complete', () => run({ type: 'complete', completedOn: currentLocalDateKey() }), { primary: true }),
    ],
  });
  row.append(box, status);
  return row;
}

// Puts a note the page saved on its own into the note panel when it is the open note. Keystrokes
// made while the save ran are never overwritten: the editor keeps them and shows the conflict.
async function applyTaskNoteToPanel(saved, editorTextBefore) {
  const open = openNoteRecord();
  if (!saved || !open || open.pageId !== saved.pageId) return;
  const editing = openNoteIsEditing();
  if (editing && editorTextBefore !== null && openNoteEditorText() !== editorTextBefore) {
    callPageOperation('setNoteConflictVisible', [true, TASK_NOTE_CONFLICT_TEXT], null);
    callPageOperation('setNoteSaveStatus', ['External change detected', 'conflict'], null);
    return;
  }
  // eslint-disable-next-line no-undef
  writePageVariable(() => { activeNoteSource = saved; });
  try {
    const detail = await invoke('get_page_by_id', { pageId: saved.pageId });
    // eslint-disable-next-line no-undef
    writePageVariable(() => { activeNotePageData = detail; });
  } catch (error) {
    console.warn('task note page reload failed:', error);
  }
  activeSidebarNoteId = saved.pageId;
  applyActiveSidebarSelection();
  callPageOperation('updateCurrentNavigationEntry', [saved], null);
  callPageOperation('populateNoteMetadata', [saved], null);
  if (editing) {
    // eslint-disable-next-line no-undef
    const editor = pageVariable(() => noteEditor);
    if (editor && typeof editor.setValue === 'function') editor.setValue(saved.body || '');
    callPageOperation('renderNoteMarkdownPreview', [saved.body || ''], null);
    // eslint-disable-next-line no-undef
    writePageVariable(() => { noteDirty = false; });
    callPageOperation('setNoteSaveStatus', ['Saved', 'saved'], null);
  } else {
    callPageOperation('renderActiveNoteView', [], null);
  }
}

async function applyTaskAction(task, action, status) {
  if (taskActionInFlight) return false;
  const setStatus = (text) => {
    if (!status) return;
    status.textContent = text || '';
    status.hidden = !text;
  };
  taskActionInFlight = true;
  try {
    // eslint-disable-next-line no-undef
    if (pageVariable(() => libraryWorkspaceChanging) === true) throw new Error('Wait for the workspace change to finish.');
    const actions = window.HalvoTaskActions;
    if (!actions) throw new Error('Task actions are unavailable.');
    if (!task || !task.sourcePageId) throw new Error('The source note is unavailable.');
    const workspace = libraryWorkspaceKey;
    const sameWorkspace = () => {
      if (libraryWorkspaceKey !== workspace) throw new Error('The workspace changed before the task could be saved.');
    };
    setStatus(action && action.type === 'complete' ? 'Completing task…' : 'Changing due date…');
    const open = openNoteRecord();
    const isOpen = Boolean(open && open.pageId === task.sourcePageId);
    if (isOpen && callPageOperation('hasLocalNoteDraft', [], false) === true) {
      const saved = await callPageOperation('saveActiveNote', [{}], false);
      if (saved !== true) throw new Error('Save or discard the open note changes first.');
    }
    const editorTextBefore = isOpen && openNoteIsEditing() ? openNoteEditorText() : null;
    const note = await invoke('get_note_source', { pageId: task.sourcePageId });
    sameWorkspace();
    if (!note) throw new Error('The source note could not be loaded.');
    const result = actions.updateTaskBody(note.body, task, action);
    if (!result.changed) {
      setStatus('The due date is unchanged.');
      return false;
    }
    sameWorkspace();
    const saved = await invoke('save_note_source', {
      input: { pageId: note.pageId, title: note.title, pageType: note.pageType, tags: Array.isArray(note.tags) ? note.tags : [],
        body: result.body, expectedHash: note.contentHash, overwrite: false },
    });
    callPageOperation('invalidateVaultPageLookup', [], null);
    await applyTaskNoteToPanel(saved, editorTextBefore);
    if (sidebarOpen) scheduleSidebarLoad(sidebarSearchText());
    await checkDueTasks();
    refreshWorkbenchIfVisible();
    return true;
  } catch (error) {
    const text = errorText(error);
    setStatus(text.startsWith('conflict:') ? TASK_CONFLICT_TEXT : text.replace(/^Error: /, ''));
    throw error;
  } finally {
    taskActionInFlight = false;
  }
}

async function checkDueTasks() {
  const badge = document.getElementById('library-task-count');
  if (!badge) return;
  try {
    const due = await invoke('get_due_tasks');
    const count = Array.isArray(due) ? due.length : 0;
    badge.textContent = count > 0 ? String(count) : '';
  } catch (_) {
    badge.textContent = '';
  }
  badge.hidden = badge.textContent === '';
}

async function runAutoArchiveStaleTasks() {
  const today = currentLocalDateKey();
  if (autoTaskArchiveInFlight || autoTaskArchiveDateKey === today) return;
  if (isRootTasksNoteSource(openNoteRecord()) && openNoteHasUnsavedWork()) return;
  autoTaskArchiveInFlight = true;
  try {
    const result = await invoke('archive_stale_completed_tasks');
    autoTaskArchiveDateKey = today;
    if (Number(result && result.movedCount) > 0 || Number(result && result.stampedCount) > 0) {
      await applyArchiveCompletedTasksResult(result, { silent: true });
    }
  } catch (error) {
    console.warn('automatic task archive failed:', error);
  } finally {
    autoTaskArchiveInFlight = false;
  }
}

async function archiveCompletedTasksShortcut() {
  closeCommandPalette();
  const open = openNoteRecord();
  if (isRootTasksNoteSource(open) && openNoteIsEditing()) {
    const saved = await callPageOperation('saveActiveNote', [{}], true);
    if (saved === false) return null;
  }
  const editorTextBefore = isRootTasksNoteSource(open) && openNoteIsEditing() ? openNoteEditorText() : null;
  const result = await invoke('archive_completed_tasks');
  await applyArchiveCompletedTasksResult(result, { editorTextBefore });
  return result;
}

async function applyArchiveCompletedTasksResult(result, options = {}) {
  const message = archiveCompletedTasksMessage(result);
  const changed = Number((result && result.movedCount) || 0) > 0 || Number((result && result.stampedCount) || 0) > 0;
  callPageOperation('invalidateVaultPageLookup', [], null);
  const tasksNote = result && result.tasksNote;
  const open = openNoteRecord();
  if (tasksNote && open && open.pageId === tasksNote.pageId) {
    await applyTaskNoteToPanel(tasksNote, options.editorTextBefore === undefined ? null : options.editorTextBefore);
  }
  if (sidebarOpen) scheduleSidebarLoad(sidebarSearchText());
  if (isRootTasksNoteSource(openNoteRecord())) callPageOperation('setNoteSaveStatus', changed ? [message, 'saved'] : [message], null);
  else if (!options.silent) window.alert(message);
  return message;
}

pageHooks.checkDueTasks = checkDueTasks;
pageHooks.archiveStaleTasks = runAutoArchiveStaleTasks;
pageHooks.archiveCompletedTasksShortcut = archiveCompletedTasksShortcut;
// The note panel's buttons of the root tasks note.
pageHooks.archiveCompletedTasks = () => archiveCompletedTasksShortcut()
  .catch((error) => window.alert('Could not archive completed tasks: ' + errorText(error)));
pageHooks.applyTaskAction = applyTaskAction;
pageHooks.isRootTasksNoteSource = isRootTasksNoteSource;
