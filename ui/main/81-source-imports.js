// The import desk's source side: a lone URL in the composer (web page, media URL, YouTube), a
// YouTube link in a message, audio or video picked with the paperclip, the synthesis of notes into
// a new note, and a note a browser capture just created.
//
// One AI run per window: a flow that ends in a run checks for one in flight when it starts and
// again just before it sends, since a transcription takes minutes. What the flow made is kept: a
// source note stays saved, and a transcript meant for a message goes back into the composer.

const RUN_IN_FLIGHT_TEXT = 'Wait for the current run to finish first.';
const IMPORT_READINESS = Object.freeze({
  idleTitle: IMPORT_IDLE_TITLE,
  localPrompt: 'Transcription requires downloading a local speech model.\n\nDownload now?',
  missingOpenAiMessage: 'OpenAI transcription is selected, but no dedicated OpenAI API key is saved in Settings > Integrations.',
});

let pendingImportUrl = null;

function importReadiness() {
  return { ...IMPORT_READINESS, button: document.getElementById('import-btn') };
}

function hideUrlBanner() {
  pendingImportUrl = null;
  const banner = document.getElementById('url-banner');
  if (banner) banner.hidden = true;
}

function showUrlBanner(url) {
  pendingImportUrl = url;
  document.getElementById('url-banner-text').textContent = (isYouTubeUrl(url) ? 'Transcribe & summarize: ' : 'Summarize this URL: ') + url;
  document.getElementById('url-banner').hidden = false;
}

// A flow's hold on the composer: disabled while it runs, restored whatever happens.
function beginImportFlow(status) {
  hideUrlBanner();
  hideEmptyState();
  for (const id of ['input', 'send-btn']) {
    const element = document.getElementById(id);
    if (element) element.disabled = true;
  }
  setImportBusy(true);
  if (status) addStatusMessage(status);
}

function endImportFlow() {
  removeStatusMessage();
  for (const id of ['input', 'send-btn']) {
    const element = document.getElementById(id);
    if (element) element.disabled = false;
  }
  setImportBusy(false);
  const button = document.getElementById('import-btn');
  if (button) button.title = IMPORT_IDLE_TITLE;
}

const flowErrorText = (error) => String(error && error.message ? error.message : error);

async function importAssetPath(filePath) {
  try {
    const imported = await invoke('import_attachment', { filePath });
    return (imported && imported.relativePath) || null;
  } catch (error) {
    console.warn('importing the media file failed:', error);
    return null;
  }
}

async function createImportedSourceNote({ title, sourceKind, sourceUrl, sourceAssetPath, content, tags }) {
  const kind = String(sourceKind || '').toLowerCase();
  const body = ['youtube', 'audio', 'video'].includes(kind) ? formatImportedTranscript(content) : String(content == null ? '' : content);
  const note = await invoke('create_source_note', { input: {
    title, sourceKind, sourceUrl: sourceUrl || null, sourceAssetPath: sourceAssetPath || null, content: body, tags: Array.isArray(tags) ? tags : [],
  } });
  runPageHook('invalidateVaultPageLookup', []);
  if (sidebarOpen) runPageHook('scheduleSidebarReload', [runPageHook('currentSidebarSearchText', [], '')]);
  const target = { pageId: note.pageId, title: note.title };
  const openIt = () => runPageHook('attemptNoteNavigation', [target, { source: 'command' }], false);
  const actions = [{ label: 'Ask about it', run: () => {
    if (showLibraryConversation()) setLibraryContext(target);
  } }];
  // Opening another note would ask to throw away the note being edited.
  if (runPageHook('hasLocalNoteDraft', [], false) === true) actions.push({ label: 'Open note', run: openIt });
  else Promise.resolve(openIt()).catch((error) => console.warn('opening the imported note failed:', error));
  showLibraryFeedback('Saved “' + note.title + '” to Captures.', actions);
  return note;
}

function appendUserBubble(text) {
  const wrapper = document.createElement('div');
  wrapper.className = 'message user';
  const bubble = document.createElement('div');
  bubble.className = 'bubble';
  bubble.textContent = text;
  wrapper.appendChild(bubble);
  document.getElementById('messages')?.appendChild(wrapper);
  scrollToBottom();
}

// Answers whether the run started.
async function sendImportedContent(prompt, options) {
  const opts = options || {};
  const select = document.getElementById('library-provider');
  const provider = select ? select.value : '';
  if (!provider) {
    appendError('No enabled AI provider is selected. Open Settings and enable one provider.');
    return false;
  }
  if (isRunning) {
    window.alert(RUN_IN_FLIGHT_TEXT);
    return false;
  }
  hideEmptyState();
  const home = document.getElementById('library-home');
  if (home) home.hidden = true;
  markLibraryLocation('conversation');
  document.getElementById('note-panel')?.classList.remove('visible');
  const messages = document.getElementById('messages');
  if (messages) messages.hidden = false;
  appendUserBubble(importPreview(opts.previewText, prompt));
  addThinking();
  setRunning(true);
  const sourceRefs = Array.isArray(opts.sourceRefs) ? opts.sourceRefs : [];
  const autoSaveNote = opts.autoSaveNote || null;
  pendingAuthRetry = { prompt, attachments: [], provider, halvoSessionId: sessionId, sourceRefs, autoSaveNote, endedInAuthRequired: false };
  try {
    await dispatchMessageRun({ prompt, halvoSessionId: sessionId, provider, attachments: [], sourceRefs, autoSaveNote });
    return true;
  } catch (error) {
    pendingRunSave = null;
    pendingAuthRetry = null;
    appendError(flowErrorText(error));
    setRunning(false);
    removeThinking();
    return false;
  }
}

async function importPickedMedia(filePath, fileName, extension) {
  if (!(await ensureTranscriptionReady(importReadiness()))) return;
  beginImportFlow('Transcribing "' + fileName + '"…');
  try {
    const assetPath = await importAssetPath(filePath);
    const transcript = await invoke('transcribe_file', { filePath });
    removeStatusMessage();
    await createImportedSourceNote({
      title: String(fileName).replace(/\.[^.]*$/, '') || 'Imported media',
      sourceKind: VIDEO_EXTENSIONS.includes(String(extension).toLowerCase()) ? 'video' : 'audio',
      sourceAssetPath: assetPath,
      content: transcript,
    });
  } catch (error) {
    removeStatusMessage();
    window.alert('Transcription failed: ' + flowErrorText(error));
  } finally {
    endImportFlow();
  }
}

async function importUrl(url) {
  beginImportFlow('Fetching URL…');
  try {
    const page = await invoke('fetch_url', { url });
    if (page && page.file_path) {
      const button = document.getElementById('import-btn');
      if (button) button.title = 'Transcribing…';
      if (!(await ensureTranscriptionReady(importReadiness()))) return;
      updateStatusMessage('Importing downloaded source…');
      const assetPath = await importAssetPath(page.file_path);
      updateStatusMessage('Transcribing audio… (this may take a minute)');
      const transcript = await invoke('transcribe_file', { filePath: page.file_path });
      removeStatusMessage();
      const lastSegment = String(url).split('/').filter(Boolean).pop();
      await createImportedSourceNote({
        title: suggestImportedTitle(url, page.title || lastSegment || 'Imported source'),
        sourceKind: 'audio', sourceUrl: url, sourceAssetPath: assetPath, content: transcript,
      });
      return;
    }
    removeStatusMessage();
    await createImportedSourceNote({
      title: suggestImportedTitle(url, (page && page.title) || url), sourceKind: 'url', sourceUrl: url, content: (page && page.text) || '',
    });
  } catch (error) {
    removeStatusMessage();
    window.alert('Could not import URL as a source note: ' + flowErrorText(error));
  } finally {
    endImportFlow();
  }
}

async function importYouTube(url) {
  if (isRunning) {
    window.alert(RUN_IN_FLIGHT_TEXT);
    return;
  }
  if (!(await ensureTranscriptionReady(importReadiness()))) return;
  beginImportFlow('Extracting audio from YouTube…');
  try {
    const audio = await invoke('extract_youtube_audio', { url });
    updateStatusMessage('Importing extracted audio…');
    const assetPath = await importAssetPath(audio.filePath);
    updateStatusMessage('Transcribing audio… (this may take a minute)');
    const transcript = formatImportedTranscript(await invoke('transcribe_file', { filePath: audio.filePath }));
    removeStatusMessage();
    const note = await createImportedSourceNote({
      title: suggestImportedTitle(url, audio.title || 'YouTube video'), sourceKind: 'youtube', sourceUrl: url, sourceAssetPath: assetPath, content: transcript,
    });
    endImportFlow();
    await sendImportedContent(buildDiscussionPrompt('YouTube', note.title, url, transcript), {
      previewText: 'Discuss imported video: ' + note.title,
      sourceRefs: [buildSourceRefFromNoteSource(note)],
    });
  } catch (error) {
    removeStatusMessage();
    window.alert('Failed to extract YouTube audio: ' + flowErrorText(error));
  } finally {
    endImportFlow();
  }
}

function restoreComposerText(text) {
  const input = document.getElementById('input');
  if (!input) return;
  input.value = input.value ? input.value + '\n\n' + text : text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

async function importYouTubeIntoMessage(originalText, url) {
  if (isRunning) {
    window.alert(RUN_IN_FLIGHT_TEXT);
    restoreComposerText(originalText);
    return;
  }
  if (!(await ensureTranscriptionReady(importReadiness()))) {
    restoreComposerText(originalText);
    return;
  }
  hideUrlBanner();
  hideEmptyState();
  appendUserBubble(originalText);
  beginImportFlow('Extracting audio from YouTube…');
  let prompt = null;
  try {
    const audio = await invoke('extract_youtube_audio', { url });
    updateStatusMessage('Transcribing audio… (this may take a minute)');
    const transcript = formatImportedTranscript(await invoke('transcribe_file', { filePath: audio.filePath }));
    removeStatusMessage();
    prompt = buildTranscriptMessage(originalText, audio.title, url, transcript);
  } catch (error) {
    removeStatusMessage();
    window.alert('Could not transcribe YouTube video: ' + flowErrorText(error));
  } finally {
    endImportFlow();
  }
  if (prompt === null) return;
  // A run started meanwhile: the transcript is the user's, kept in the composer for later.
  if (!(await sendImportedContent(prompt, {}))) restoreComposerText(prompt);
}

async function startSynthesisWorkflow(pageIds, options) {
  const ids = Array.isArray(pageIds) ? pageIds.filter(Boolean) : [];
  const opts = options || {};
  if (ids.length === 0) {
    window.alert('Select at least one source note.');
    return;
  }
  if (isRunning) {
    window.alert(RUN_IN_FLIGHT_TEXT);
    return;
  }
  const openNote = typeof activeNoteSource !== 'undefined' ? activeNoteSource : null;
  if (opts.pageId && openNote && openNote.pageId === opts.pageId && runPageHook('hasLocalNoteDraft', [], false) === true) {
    window.alert('Finish or discard local note edits before refreshing this synthesis note.');
    return;
  }
  const sources = await Promise.all(ids.map((pageId) => invoke('get_note_source', { pageId })));
  let title = opts.title || opts.defaultTitle || ((sources[0] && sources[0].title) + ' Summary');
  if (!opts.pageId) {
    const answer = window.prompt('Synthesis note title', title);
    if (answer == null || !answer.trim()) return;
    title = answer.trim();
  }
  const pageType = opts.pageType || opts.defaultPageType || runPageHook('detectNoteType', [title], null) || 'concept';
  await sendImportedContent(buildSynthesisPrompt(title, sources), {
    previewText: (opts.pageId ? 'Refresh synthesis note: ' : 'Create synthesis note: ') + title,
    sourceRefs: sources.map((source) => buildSourceRefFromNoteSource(source)),
    autoSaveNote: { title, pageType, pageId: opts.pageId || null, replaceBody: Boolean(opts.pageId) },
  });
}

function onTranscribeProgress(event) {
  const button = document.getElementById('import-btn');
  if (!button || !button.classList.contains('busy')) return;
  const payload = (event && event.payload) || {};
  const percent = Math.round(Number(payload.percent) || 0);
  button.title = (payload.stage || 'working') + ' ' + percent + '%';
  updateStatusMessage('Transcribing audio… ' + percent + '%');
}

function onFetchProgress(event) {
  const button = document.getElementById('import-btn');
  if (!button || !button.classList.contains('busy')) return;
  const payload = (event && event.payload) || {};
  button.title = 'Downloading ' + Math.round(Number(payload.percent) || 0) + '%';
}

// Start-up's restoring of the last workspace; a note opened before it ends would be covered by it.
let workspaceRestored = Promise.resolve();

// A browser capture saved a note: open it, unless the user is editing one, whose draft an
// unasked-for navigation would offer to throw away.
function onExternalCaptureImported(event) {
  const payload = (event && event.payload) || {};
  if (!payload.pageId) return;
  const target = { pageId: payload.pageId, title: payload.title || null };
  const openIt = () => runPageHook('attemptNoteNavigation', [target, { source: 'command' }], false);
  workspaceRestored.then(() => {
    if (runPageHook('hasLocalNoteDraft', [], false) === true) {
      showLibraryFeedback('Saved “' + (payload.title || 'capture') + '” to Captures.', [{ label: 'Open note', run: openIt }]);
      return;
    }
    Promise.resolve(openIt()).catch((error) => console.warn('opening the captured note failed:', error));
  });
}

function wireSourceImports() {
  const banner = document.getElementById('url-banner');
  if (banner && !document.getElementById('url-banner-text')) {
    const text = document.createElement('span');
    text.id = 'url-banner-text';
    text.className = 'url-banner-text';
    const actions = document.createElement('div');
    actions.className = 'url-banner-actions';
    const importButton = makeBannerBtn('Import', () => {
      const url = pendingImportUrl;
      if (!url) return;
      hideUrlBanner();
      const input = document.getElementById('input');
      if (input) {
        input.value = '';
        resizeComposer(input);
      }
      if (isYouTubeUrl(url)) importYouTube(url);
      else importUrl(url);
    });
    importButton.id = 'url-banner-import';
    const cancelButton = makeBannerBtn('Cancel', () => hideUrlBanner());
    cancelButton.id = 'url-banner-cancel';
    actions.append(importButton, cancelButton);
    banner.append(text, actions);
  }
  document.getElementById('input')?.addEventListener('input', (event) => {
    const text = String(event.target.value || '').trim();
    if (isSingleUrl(text)) showUrlBanner(text);
    else hideUrlBanner();
  });
}

Object.assign(pageHooks, {
  wireSourceImports,
  hideUrlBanner,
  importPickedMedia,
  importUrlFromComposer: (url) => (isYouTubeUrl(url) ? importYouTube(url) : importUrl(url)),
  importYouTubeInMessage: importYouTubeIntoMessage,
  startSynthesisFlow: (request) => startSynthesisWorkflow((request && request.sourcePageIds) || [], request || {}),
  startSynthesisWorkflow,
  sendImportedContent,
  createImportedSourceNote,
  onTranscribeProgress,
  onFetchProgress,
  onExternalCaptureImported,
});
