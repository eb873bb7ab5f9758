// The import desk's attachment side: the paperclip with its file picker, files dropped on the
// conversation, images pasted into the composer, the pending-attachment cards the next message
// carries, the extraction results merged into them, the source-import banner and the status bar.
//
// Pasted and dropped bytes cross the bridge as a list of numbers, about 4 characters a byte,
// encoded on the page's only thread: a large file froze the window for seconds (WebKit took 2.5 s
// to encode 8 MiB, and 5 s from a 4 MiB paste to its card on a loaded machine). Files above the
// cap are refused before they are read; "Import" passes a path instead, and the back end reads it.

const PASTE_DROP_MAX_BYTES = 2 * 1024 * 1024;
const IMPORT_IDLE_TITLE = 'Import file or URL';

let pendingAttachments = [];
let pendingImportedSource = null;
let importBtn = null;

function importErrorText(error) {
  return String(error && error.message ? error.message : error);
}

// Status bar: one status at a time.

function statusBarElements() {
  const bar = document.getElementById('import-status-bar');
  if (bar && !document.getElementById('import-status-text')) {
    const spinner = document.createElement('span');
    spinner.className = 'status-spinner';
    spinner.setAttribute('aria-hidden', 'true');
    const text = document.createElement('span');
    text.id = 'import-status-text';
    bar.append(spinner, text);
    bar.setAttribute('role', 'status');
  }
  return { bar, text: document.getElementById('import-status-text') };
}

function addStatusMessage(text) {
  const { bar, text: line } = statusBarElements();
  if (!bar) return;
  line.textContent = text;
  bar.hidden = false;
  bar.classList.remove('hidden');
  bar.classList.add('visible');
}

function updateStatusMessage(text) {
  const { text: line } = statusBarElements();
  if (line) line.textContent = text;
}

function removeStatusMessage() {
  const { bar } = statusBarElements();
  if (!bar) return;
  bar.classList.remove('visible');
  bar.classList.add('hidden');
  bar.hidden = true;
}

// Pending cards

function renderPendingAttachments() {
  const list = document.getElementById('attachment-preview');
  if (!list) return;
  list.replaceChildren();
  for (const attachment of pendingAttachments) {
    const card = document.createElement('div');
    card.className = 'attachment-card';
    appendAttachmentPreviewMedia(card, attachment, 'attachment-card-thumb', 'attachment-card-icon', 20);
    const info = document.createElement('div');
    info.className = 'attachment-card-info';
    const name = document.createElement('div');
    name.className = 'attachment-card-name';
    name.textContent = attachment.originalName || '';
    name.title = attachment.originalName || '';
    const size = document.createElement('div');
    size.className = 'attachment-card-size';
    size.textContent = formatAttachmentSize(attachment.fileSize);
    info.append(name, size);
    const status = attachmentStatusLine(attachment);
    if (status) {
      const line = document.createElement('div');
      line.className = 'attachment-card-status';
      line.setAttribute('data-state', status.state);
      line.textContent = status.text;
      info.appendChild(line);
    }
    const inspectText = attachmentInspectText(attachment);
    if (inspectText !== null) {
      const details = document.createElement('details');
      details.className = 'attachment-card-inspect';
      const summary = document.createElement('summary');
      summary.textContent = 'Extraction';
      const pre = document.createElement('pre');
      pre.textContent = inspectText;
      details.append(summary, pre);
      info.appendChild(details);
    }
    card.appendChild(info);
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'attachment-card-remove';
    remove.title = 'Remove attachment';
    remove.setAttribute('aria-label', 'Remove attachment');
    remove.appendChild(halvoIconEl('x', 14));
    remove.addEventListener('click', () => {
      pendingAttachments = pendingAttachments.filter((item) => item.id !== attachment.id);
      renderPendingAttachments();
    });
    card.appendChild(remove);
    list.appendChild(card);
  }
  list.hidden = pendingAttachments.length === 0;
  if (window.halvoIcons) window.halvoIcons.createIcons({ nodes: [list] });
}

function findPending(id) {
  return pendingAttachments.find((item) => item.id === id) || null;
}

function addPending(record) {
  if (!findPending(record.id)) pendingAttachments.push(record);
  renderPendingAttachments();
}

// Source-import banner

function hideSourceImportBanner() {
  pendingImportedSource = null;
  const banner = document.getElementById('source-import-banner');
  if (banner) banner.hidden = true;
}

function showSourceImportBanner(record, imported) {
  const title = importedSourceDisplayName(imported);
  pendingImportedSource = { attachment: record, sourcePageId: imported.sourcePageId || null, sourceNoteTitle: imported.sourceNoteTitle || title };
  document.getElementById('source-import-text').textContent = 'Imported "' + title + '" into Sources. You can open it, ask about it directly, or attach it to this message.';
  document.getElementById('source-import-open').hidden = !pendingImportedSource.sourcePageId;
  document.getElementById('source-import-banner').hidden = false;
}

function composerFocus() {
  document.getElementById('input')?.focus();
}

async function addImportedAttachmentResult(imported) {
  const notesDir = await invoke('get_notes_dir');
  const record = pendingAttachmentRecord(imported, notesDir);
  if (isSourceDocument(imported)) {
    runPageHook('hideUrlBanner', []);
    showSourceImportBanner(record, imported);
    composerFocus();
    return record;
  }
  hideSourceImportBanner();
  addPending(record);
  if (isImageMime(record.mimeType)) {
    invoke('get_attachment_extraction_status', { attachmentId: record.id }).then((view) => {
      const pending = findPending(record.id);
      if (!view || !pending) return;
      mergeExtractionView(pending, view);
      renderPendingAttachments();
    }, (error) => devLog('error', 'frontend', 'attachment_extraction_status_failed', { attachmentId: record.id, error: importErrorText(error) }));
  }
  return record;
}

async function importFileToAttachments(filePath) {
  try {
    if (!filePath) throw new Error('No file path was provided.');
    devLog('info', 'frontend', 'attachment_import_path_start', { filePath });
    addStatusMessage('Importing file…');
    const imported = await invoke('import_attachment', { filePath });
    removeStatusMessage();
    devLog('info', 'frontend', 'attachment_import_path_done', {
      filePath, attachmentId: imported.id || '', relativePath: imported.relativePath || '', originalMime: imported.mimeType || '',
      optimizedMime: imported.optimizedMimeType || '', optimizedRelativePath: imported.optimizedRelativePath || '',
      optimizedBytes: imported.optimizedBytes || 0, optimizedWidth: imported.optimizedWidth || 0, optimizedHeight: imported.optimizedHeight || 0,
      imageOptimizationStatus: imported.imageOptimizationStatus || '',
    });
    await addImportedAttachmentResult(imported);
  } catch (error) {
    removeStatusMessage();
    devLog('error', 'frontend', 'attachment_import_path_error', { filePath: filePath || '', error: importErrorText(error) });
    appendError('Could not import file: ' + importErrorText(error));
  }
}

function tooLargeMessage(name, size) {
  return '“' + name + '” is ' + formatAttachmentSize(size) + '. Pasted and dropped files can be at most '
    + formatAttachmentSize(PASTE_DROP_MAX_BYTES) + '; use Import to add larger files.';
}

async function importBlobToAttachments(blob, fileName, mimeType) {
  const name = String(fileName == null ? '' : fileName).trim() || 'pasted-file';
  const type = String(mimeType || (blob && blob.type) || '').trim() || null;
  const size = blob ? blob.size : 0;
  try {
    if (!blob) throw new Error('No file bytes were provided.');
    if (size > PASTE_DROP_MAX_BYTES) throw new Error(tooLargeMessage(name, size));
    devLog('info', 'frontend', 'attachment_import_bytes_start', { fileName: name, mimeType: type || '', size });
    addStatusMessage('Importing file…');
    const bytes = Array.from(new Uint8Array(await blob.arrayBuffer()));
    const imported = await invoke('import_attachment_bytes', { input: { fileName: name, mimeType: type, bytes } });
    removeStatusMessage();
    devLog('info', 'frontend', 'attachment_import_bytes_done', { fileName: name, attachmentId: imported.id || '', relativePath: imported.relativePath || '' });
    await addImportedAttachmentResult(imported);
  } catch (error) {
    removeStatusMessage();
    devLog('error', 'frontend', 'attachment_import_bytes_error', { fileName: name, mimeType: type || '', size, error: importErrorText(error) });
    appendError('Could not import file: ' + importErrorText(error));
  }
}

// An "extract_text_result" of the AI run, handed over by the chat run client.
function mergeExtractTextResult(message) {
  const id = message.attachmentId;
  devLog('info', 'frontend', 'extract_text_result', {
    attachmentId: id, textChars: String(message.text || '').length, sourceKind: message.sourceKind || '', status: message.extractionStatus || '',
    createSourceNote: message.createSourceNote === true,
  });
  const pending = findPending(id);
  if (pending) {
    mergeExtractTextMessage(pending, message);
    renderPendingAttachments();
  }
  const extraction = message.extraction && typeof message.extraction === 'object' ? message.extraction : null;
  invoke('update_attachment_extraction', { input: {
    attachmentId: id,
    text: message.text || null,
    sourceKind: message.sourceKind || null,
    sourceTitle: message.sourceTitle || null,
    createSourceNote: message.createSourceNote === true,
    extractionStatus: message.extractionStatus || (extraction && extraction.extractionStatus) || null,
    extraction,
  } }).then((view) => {
    const current = findPending(id);
    if (!view || !current) return;
    mergeExtractionView(current, view);
    renderPendingAttachments();
  }, (error) => {
    devLog('error', 'frontend', 'attachment_extraction_update_failed', { attachmentId: id, error: importErrorText(error) });
    if (message.text) {
      invoke('update_attachment_text', { attachmentId: id, text: message.text }).catch((fallbackError) => console.warn('update_attachment_text failed:', fallbackError));
    }
  });
}

// Doors

function setImportBusy(busy) {
  if (!importBtn) return;
  importBtn.classList.toggle('busy', Boolean(busy));
}

async function pickFileToImport() {
  if (!importBtn || importBtn.classList.contains('busy')) return;
  const bridge = window.HalvoBridge;
  const dialogOpen = bridge && bridge.dialog && typeof bridge.dialog.open === 'function' ? bridge.dialog.open : null;
  if (!dialogOpen) {
    console.warn('the file dialog is unavailable');
    return;
  }
  setImportBusy(true);
  try {
    const answer = await dialogOpen({ multiple: false, directory: false, filters: IMPORT_FILTERS.map((f) => ({ name: f.name, extensions: [...f.extensions] })) });
    if (!answer) return;
    const path = typeof answer === 'string' ? answer : answer.path;
    if (!path) return;
    const name = String(path).split('/').pop() || 'file';
    const extension = extensionOf(name);
    if (isMediaExtension(extension)) await runPageHook('importPickedMedia', [path, name, extension], null);
    else await importFileToAttachments(path);
  } catch (error) {
    appendError('Could not import file: ' + importErrorText(error));
  } finally {
    setImportBusy(false);
    importBtn.title = IMPORT_IDLE_TITLE;
  }
}

const isFileDrag = (event) => Boolean(event.dataTransfer) && Array.from(event.dataTransfer.types || []).includes('Files');

async function importDroppedFiles(files) {
  for (const file of files) {
    const path = file.path || '';
    const name = file.name || path.split('/').pop() || 'dropped-file';
    const extension = extensionOf(file.name ? name : path || name);
    if (isMediaExtension(extension)) {
      window.alert('Drag audio/video files using the paperclip button to trigger transcription.');
      continue;
    }
    if (file.size > PASTE_DROP_MAX_BYTES && path) await importFileToAttachments(path);
    else if (file.size > 0 && typeof file.arrayBuffer === 'function') await importBlobToAttachments(file, name, file.type || null);
    else await importFileToAttachments(path);
  }
}

function onComposerPaste(event) {
  const items = event.clipboardData ? Array.from(event.clipboardData.items || []) : [];
  for (const item of items) {
    if (!String(item.type || '').startsWith('image/')) continue;
    const file = item.getAsFile();
    if (!file) continue;
    event.preventDefault();
    const extension = item.type === 'image/jpeg' ? 'jpg' : 'png';
    const name = 'halvo_paste_' + Date.now() + '.' + extension;
    importBlobToAttachments(file, name, item.type).catch((error) => appendError('Could not import pasted image: ' + importErrorText(error)));
    return;
  }
}

function buildSourceImportBanner() {
  const banner = document.getElementById('source-import-banner');
  if (!banner || document.getElementById('source-import-text')) return;
  const text = document.createElement('span');
  text.id = 'source-import-text';
  text.className = 'source-import-text';
  const actions = document.createElement('div');
  actions.className = 'source-import-actions';
  const button = (id, label) => {
    const element = document.createElement('button');
    element.type = 'button';
    element.id = id;
    element.className = 'banner-action-btn';
    element.textContent = label;
    actions.appendChild(element);
    return element;
  };
  button('source-import-open', 'Open source').addEventListener('click', () => {
    const offer = pendingImportedSource;
    hideSourceImportBanner();
    if (offer && offer.sourcePageId) {
      Promise.resolve(runPageHook('attemptNoteNavigation', [{ pageId: offer.sourcePageId, title: offer.sourceNoteTitle }, { source: 'command' }], false))
        .catch((error) => appendError('Could not open source: ' + importErrorText(error)));
    }
  });
  button('source-import-attach', 'Attach anyway').addEventListener('click', () => {
    const offer = pendingImportedSource;
    if (offer) addPending(offer.attachment);
    hideSourceImportBanner();
    composerFocus();
  });
  button('source-import-dismiss', 'Dismiss').addEventListener('click', () => hideSourceImportBanner());
  banner.append(text, actions);
}

function wireImportDesk() {
  importBtn = document.getElementById('import-btn');
  if (!importBtn) return;
  importBtn.title = 'Import source or attach file';
  importBtn.setAttribute('aria-label', 'Import source or attach file');
  importBtn.addEventListener('click', () => {
    pickFileToImport();
  });
  statusBarElements();
  buildSourceImportBanner();
  const messages = document.getElementById('messages');
  if (messages) {
    messages.addEventListener('dragover', (event) => {
      if (isFileDrag(event)) event.preventDefault();
    });
    messages.addEventListener('drop', (event) => {
      if (!isFileDrag(event)) return;
      event.preventDefault();
      importDroppedFiles(Array.from(event.dataTransfer.files || [])).catch((error) => appendError('Could not import file: ' + importErrorText(error)));
    });
  }
  document.getElementById('input')?.addEventListener('paste', onComposerPaste);
  runPageHook('wireSourceImports', []);
}

Object.assign(pageHooks, {
  wireImportDesk,
  mergeExtractTextResult,
  pendingComposerAttachments: () => pendingAttachments.slice(),
  setPendingComposerAttachments: (list) => {
    pendingAttachments = Array.isArray(list) ? list.slice() : [];
    renderPendingAttachments();
  },
  lastImportedSourceAttachment: () => (pendingImportedSource ? pendingImportedSource.attachment : null),
  hideSourceImportBanner,
  importFileToAttachments,
  importBlobToAttachments,
  addStatusMessage,
  updateStatusMessage,
  removeStatusMessage,
  setImportBusy,
});
