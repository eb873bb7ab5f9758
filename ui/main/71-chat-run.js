// The chat run client: one message becomes one AI run, whose answer streams into the conversation.
//
// Every window receives every sidecar line, the runs of other windows and of the Telegram bridge
// included. Run records therefore apply only to this page's own run: those that arrive while
// `send_message` has not answered yet are held and replayed once the run id is known, records of
// other runs are dropped, and so is every run record while no run is in flight. Records without a
// run id belong to the run in flight.

let activeRunId = null;
let isRunning = false;
let currentAssistantWrapper = null;
let currentAssistantBubble = null;
let currentAssistantRunId = null;
let currentAssistantText = '';
let assistantResumeNeedsSeparation = false;
let compactAssistantReplies = false;
let pendingRunSave = null;
let pendingAuthRetry = null;
let thinkingMessageInterval = null;
let thinkingMessageIterator = null;
let thinkingMessagePhase = null;

const THINKING_REFRESH_MS = 2500;
const RUN_RECORD_TYPES = new Set(['run_status', 'agent_message', 'done', 'error', 'auth_required']);
const SIGN_IN_TYPES = new Set(['auth_status', 'auth_methods', 'auth_required', 'auth_complete', 'auth_disconnected', 'auth_failed']);

// The dispatch whose `send_message` has not answered yet: {token, held records, aborted}.
let pendingDispatch = null;
let dispatchCounter = 0;
// Streamed text not drawn yet; it is drawn once per frame.
let streamPendingText = '';
let streamFrame = 0;
let streamTextNode = null;


const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

function messagesElement() {
  return document.getElementById('messages');
}

function hideEmptyState() {
  const messages = messagesElement();
  if (!messages) return;
  for (const element of messages.querySelectorAll('#empty-state, .library-conversation-empty, .empty-state')) element.remove();
}

function scrollToBottom() {
  const messages = messagesElement();
  if (messages) messages.scrollTop = messages.scrollHeight;
}

function renderIconsIn(node) {
  if (window.halvoIcons) window.halvoIcons.createIcons(node ? { nodes: [node] } : undefined);
}

function hasPendingAttachments() {
  const pending = runPageHook('pendingComposerAttachments', [], []);
  return Array.isArray(pending) && pending.length > 0;
}

// Running state

function setRunning(flag) {
  isRunning = Boolean(flag);
  for (const id of ['library-conversation-picker', 'library-conversation-new', 'library-provider', 'library-save-capture']) {
    const element = document.getElementById(id);
    if (element) element.disabled = isRunning;
  }
  scheduleAppMenuStateSync();
  const send = document.getElementById('send-btn');
  if (send) {
    send.className = isRunning ? 'send-btn stop' : 'send-btn';
    send.setAttribute('aria-label', isRunning ? 'Stop' : 'Send');
    send.title = isRunning ? 'Stop' : 'Send';
    send.replaceChildren(isRunning ? halvoIconEl('square', 13) : halvoIconEl('arrow-up', 15));
    renderIconsIn(send);
  }
}

// Thinking indicator

function thinkingPhrase() {
  const module = window.HalvoThinkingMessages;
  if (thinkingMessagePhase && module && typeof module.getThinkingMessage === 'function') return module.getThinkingMessage(thinkingMessagePhase);
  if (typeof thinkingMessageIterator === 'function') return thinkingMessageIterator();
  return 'Thinking';
}

// `line`: the indicator's line, given while it is not yet in the page.
function refreshThinking(line = document.querySelector('#thinking-indicator .thinking')) {
  if (line) line.textContent = thinkingPhrase() + '...';
}

function stopThinkingCycle() {
  if (thinkingMessageInterval) clearInterval(thinkingMessageInterval);
  thinkingMessageInterval = null;
  thinkingMessageIterator = null;
  thinkingMessagePhase = null;
}

function addThinking() {
  stopThinkingCycle();
  document.getElementById('thinking-indicator')?.remove();
  const wrapper = document.createElement('div');
  wrapper.className = 'message assistant';
  wrapper.id = 'thinking-indicator';
  const line = document.createElement('div');
  line.className = 'thinking';
  wrapper.appendChild(line);
  const module = window.HalvoThinkingMessages;
  thinkingMessageIterator = module && typeof module.createThinkingIterator === 'function' ? module.createThinkingIterator() : null;
  // Empty until the first refresh, the line grew the list once that came, after the stream had
  // scrolled it to its end.
  refreshThinking(line);
  thinkingMessageInterval = setInterval(() => refreshThinking(), THINKING_REFRESH_MS);
  messagesElement()?.appendChild(wrapper);
  scrollToBottom();
}

function removeThinking() {
  stopThinkingCycle();
  document.getElementById('thinking-indicator')?.remove();
}

function setThinkingPhase(phase) {
  thinkingMessagePhase = phase ? String(phase) : null;
  if (document.getElementById('thinking-indicator')) refreshThinking();
}

// Conversation markup

function buildUserMessage(text, attachments) {
  const wrapper = document.createElement('div');
  wrapper.className = 'message user';
  if (attachments.length > 0) {
    const row = document.createElement('div');
    row.className = 'message-attachments';
    for (const attachment of attachments) {
      const card = document.createElement('div');
      card.className = 'msg-att-card';
      const preview = runPageHook('attachmentPreviewElement', [attachment, 18], null);
      card.appendChild(preview || Object.assign(halvoIconEl('file-text', 18), { className: 'msg-att-icon' }));
      const name = document.createElement('span');
      name.className = 'msg-att-name';
      name.textContent = attachment.originalName || '';
      name.title = attachment.originalName || '';
      card.appendChild(name);
      row.appendChild(card);
    }
    wrapper.appendChild(row);
  }
  const bubble = document.createElement('div');
  bubble.className = 'bubble';
  bubble.textContent = text;
  wrapper.appendChild(bubble);
  if (libraryContextNote && libraryContextNote.pageId) {
    wrapper.appendChild(createLibraryReference({ pageId: libraryContextNote.pageId, title: libraryContextNote.title }));
  }
  return wrapper;
}

function appendError(text) {
  const message = String(text == null ? '' : text);
  devLog('error', 'frontend', 'visible_error', { message, runId: activeRunId || '' });
  hideEmptyState();
  const home = document.getElementById('library-home');
  const panel = document.getElementById('note-panel');
  if ((home && !home.hidden) || (panel && panel.classList.contains('visible'))) showLibraryFeedback(message, []);
  const wrapper = document.createElement('div');
  wrapper.className = 'message assistant';
  const bubble = document.createElement('div');
  bubble.className = 'bubble message-error';
  bubble.append(halvoIconEl('alert-triangle', 14), ' ', message);
  wrapper.appendChild(bubble);
  messagesElement()?.appendChild(wrapper);
  renderIconsIn(wrapper);
  scrollToBottom();
}

// Streaming

// A long answer is drawn as blocks that each end after a line break, so a frame lays out only the
// block that grows instead of the whole answer (one text node of a long answer made WebKit's
// frames slower the longer the answer got). Cutting after a line break draws the same lines.
const STREAM_BLOCK_CHARS = 2000;

function startStreamBlock(bubble) {
  const block = document.createElement('div');
  block.className = 'stream-block';
  streamTextNode = document.createTextNode('');
  block.appendChild(streamTextNode);
  bubble.appendChild(block);
}

function flushStreamedText() {
  if (streamFrame) cancelAnimationFrame(streamFrame);
  streamFrame = 0;
  if (!streamPendingText || !streamTextNode) {
    streamPendingText = '';
    return;
  }
  let text = streamPendingText;
  streamPendingText = '';
  if (streamTextNode.length + text.length > STREAM_BLOCK_CHARS && currentAssistantBubble) {
    const cut = text.lastIndexOf('\n');
    if (cut >= 0) {
      streamTextNode.appendData(text.slice(0, cut + 1));
      text = text.slice(cut + 1);
      startStreamBlock(currentAssistantBubble);
    }
  }
  streamTextNode.appendData(text);
  scrollToBottom();
}

function startAssistantMessage() {
  hideEmptyState();
  const wrapper = document.createElement('div');
  wrapper.className = 'message assistant';
  if (activeRunId) wrapper.setAttribute('data-run-id', activeRunId);
  const bubble = document.createElement('div');
  bubble.className = 'bubble is-streaming';
  startStreamBlock(bubble);
  wrapper.appendChild(bubble);
  messagesElement()?.insertBefore(wrapper, document.getElementById('thinking-indicator'));
  currentAssistantWrapper = wrapper;
  currentAssistantBubble = bubble;
  currentAssistantRunId = activeRunId;
}

// Chunks are added to the text as they come and drawn at most once per frame, so a fast stream
// does not rewrite the whole answer for every chunk.
function appendAssistantText(chunk) {
  if (!currentAssistantBubble) startAssistantMessage();
  let text = chunk == null ? '' : String(chunk);
  if (assistantResumeNeedsSeparation) text = toolCallSeparator(currentAssistantText, text) + text;
  assistantResumeNeedsSeparation = false;
  if (!text) return;
  warmAnswerRendering(text, !currentAssistantText);
  currentAssistantText += text;
  streamPendingText += text;
  if (!streamFrame) streamFrame = requestAnimationFrame(flushStreamedText);
}

function appendToolCall(name, input) {
  appendToolLine((name == null ? '' : String(name)) + '  ' + toolCallDisplayValue(input).slice(0, 60));
}

function appendToolLine(text) {
  hideEmptyState();
  flushStreamedText();
  const wrapper = document.createElement('div');
  wrapper.className = 'message assistant';
  const line = document.createElement('div');
  line.className = 'tool-call';
  line.append(halvoIconEl('zap', 11), ' ' + text);
  wrapper.appendChild(line);
  messagesElement()?.insertBefore(wrapper, document.getElementById('thinking-indicator'));
  if (/\S/.test(currentAssistantText)) assistantResumeNeedsSeparation = true;
  renderIconsIn(wrapper);
  scrollToBottom();
}

function handleAgentMessage(data) {
  if (!data || typeof data !== 'object') return;
  if (data.type === 'assistant' && data.message && Array.isArray(data.message.content)) {
    for (const block of data.message.content) {
      if (!block) continue;
      if (block.type === 'text') appendAssistantText(block.text);
      else if (block.type === 'tool_use') appendToolCall(block.name, block.input);
    }
  } else if (data.type === 'permission_refused') {
    // Whole: the refused path is at the end of the reason.
    appendToolLine('Refused  ' + String(data.reason || ''));
  } else if (data.type === 'text') {
    appendAssistantText(data.text);
  } else if (data.type === 'result' && data.result) {
    if (!currentAssistantText) appendAssistantText(data.result);
  }
}

// A finished answer's Markdown is drawn a piece at a time from a task after the one that ended the
// run, once the highlighter is ready for its code (the first piece, then the rest between frames),
// so neither that task nor any other holds the window for a long render; until then the streamed
// text stays, and its Markdown is on the bubble for the save. The stream left the list going to its
// end; once all is in, it goes where a whole render would have taken it (that end, or the new end
// when the answer got shorter), unless the user moved it meanwhile or a new question was asked.
// Smaller pieces than a note's: WebKit lexes and sanitises a 16 KB piece in hundreds of milliseconds.
const ANSWER_PIECE_CHARS = 4096;

function renderFinishedAnswer(bubble, text) {
  bubble.setAttribute('data-markdown', text);
  warmAnswerCode().then(nextTask).then(() => {
    // A bubble taken off the page, or drawn by other means meanwhile, is left as it is.
    if (bubble.isConnected && bubble.classList.contains('is-streaming') && bubble.getAttribute('data-markdown') === text) {
      drawFinishedAnswer(bubble, text);
    }
  });
}

function drawFinishedAnswer(bubble, text) {
  const messages = messagesElement();
  const top = messages ? messages.scrollHeight - messages.clientHeight : 0;
  const rendered = setMarkdownContentInPieces(bubble, text, { breaks: true, pieceChars: ANSWER_PIECE_CHARS, keepShown: true });
  if (!messages || !markdownPiecesPending(bubble)) return;
  let moved = false;
  const mark = () => {
    moved = true;
  };
  const events = ['wheel', 'touchmove', 'keydown', 'pointerdown'];
  for (const type of events) messages.addEventListener(type, mark, { passive: true });
  const asked = dispatchCounter;
  rendered.then(() => {
    for (const type of events) messages.removeEventListener(type, mark);
    if (!moved && asked === dispatchCounter && bubble.isConnected && !markdownPiecesPending(bubble)) messages.scrollTop = top;
  }, (error) => console.warn('answer render failed:', error));
}

function finalizeAssistantMessage(options) {
  const completedRunId = options && options.completedRunId;
  flushStreamedText();
  let text = currentAssistantText;
  const compression = window.HalvoResponseCompression;
  if (compactAssistantReplies && text && compression && typeof compression.compressResponse === 'function') {
    const compact = compression.compressResponse(text);
    if (compact) text = compact;
  }
  if (currentAssistantBubble && text) renderFinishedAnswer(currentAssistantBubble, text);
  if (completedRunId && currentAssistantWrapper && /\S/.test(text)) {
    runPageHook('attachAssistantActions', [currentAssistantWrapper, completedRunId, text]);
  }
  currentAssistantWrapper = null;
  currentAssistantBubble = null;
  currentAssistantRunId = null;
  currentAssistantText = '';
  streamTextNode = null;
  assistantResumeNeedsSeparation = false;
  removeThinking();
  persistLibraryConversation(false);
  return text;
}

// Dispatch

async function dispatchMessageRun(payload) {
  const provider = payload.provider || null;
  let attachments = Array.isArray(payload.attachments) && payload.attachments.length > 0 ? payload.attachments : null;
  if (attachments && provider) {
    const prepared = await runPageHook('prepareAttachmentsForProvider', [attachments, provider, 'dispatch'], attachments);
    attachments = Array.isArray(prepared) && prepared.length > 0 ? prepared : null;
  }
  const sourceRefs = Array.isArray(payload.sourceRefs) ? payload.sourceRefs : [];
  devLog('info', 'frontend', 'dispatch_start', { provider: provider || '', attachments: attachments ? attachments.length : 0, hasSourceRefs: sourceRefs.length > 0 });
  dispatchCounter += 1;
  const dispatch = { token: dispatchCounter, held: [], aborted: false };
  pendingDispatch = dispatch;
  let reply;
  try {
    reply = await invoke('send_message', {
      prompt: payload.prompt,
      halvoSessionId: payload.halvoSessionId || sessionId || null,
      provider,
      attachments,
    });
  } finally {
    if (pendingDispatch === dispatch) pendingDispatch = null;
  }
  const runId = reply && reply.runId ? String(reply.runId) : null;
  if (dispatch.aborted) {
    // Stopped before the run id was known: stop that run alone now, and forget its records.
    if (runId) invoke('abort_query', { runId }).catch((error) => console.warn('abort_query failed:', error));
    return reply;
  }
  if (reply && reply.halvoSessionId) {
    sessionId = String(reply.halvoSessionId);
    noteConversationSession(sessionId, provider);
    try {
      window.sessionStorage.setItem('halvo_session_id', sessionId);
    } catch (_) {
      // the session continues in this page all the same
    }
    devLog('info', 'frontend', 'session_updated', { sessionId, source: 'dispatch_response' });
  }
  activeRunId = runId;
  if (currentAssistantWrapper && runId && !currentAssistantWrapper.hasAttribute('data-run-id')) {
    currentAssistantWrapper.setAttribute('data-run-id', runId);
    currentAssistantRunId = runId;
  }
  persistLibraryConversation(true);
  devLog('info', 'frontend', 'dispatch_done', { runId: runId || '', sessionId: sessionId || '', provider: provider || '' });
  if (runId && sourceRefs.length > 0) {
    invoke('set_ai_run_source_refs', { input: { runId, sourceRefs } }).catch((error) => console.warn('set_ai_run_source_refs failed:', error));
  }
  const auto = payload.autoSaveNote;
  pendingRunSave = runId && auto ? {
    runId,
    title: auto.title,
    pageType: auto.pageType || null,
    pageId: auto.pageId || null,
    replaceBody: Boolean(auto.replaceBody),
    sourceRefs: sourceRefs,
  } : null;
  // Records that came before the answer: the gate now knows the run id and drops the others.
  for (const message of dispatch.held) handleMessage(message);
  return reply;
}

// Send action

async function sendMessage(content) {
  if (libraryWorkspaceChanging) return;
  if (isRunning) {
    await abortActiveRun();
    return;
  }
  const typed = typeof content !== 'string';
  const input = document.getElementById('input');
  const text = (typed ? (input ? input.value : '') : content).trim();
  if (!text) return;
  const select = document.getElementById('library-provider');
  const provider = select ? select.value : '';
  const pending = runPageHook('pendingComposerAttachments', [], []) || [];
  devLog('info', 'frontend', 'send_start', { provider, attachments: pending.length, hasProgrammaticContent: !typed });

  if (typed && pending.length === 0 && isLoneUrl(text)) {
    clearComposer();
    runPageHook('hideComposerResults', []);
    runPageHook('importUrlFromComposer', [text]);
    return;
  }
  if (!provider) {
    appendError('No enabled AI provider is selected. Open Settings and enable one provider.');
    return;
  }
  if (!(await ensureProviderReady(provider))) return;

  let prepared = pending;
  if (pending.length > 0) {
    try {
      prepared = await runPageHook('prepareAttachmentsForProvider', [pending, provider, 'send_validation'], pending);
      runPageHook('setPendingComposerAttachments', [prepared]);
    } catch (error) {
      devLog('error', 'frontend', 'image_resolution_error', { provider, attachments: pending.length, error: errorText(error) });
      appendError('Halvo could not prepare this image for AI upload.');
      return;
    }
    let blocked = null;
    try {
      blocked = await runPageHook('checkImageAttachmentsForProvider', [prepared, provider], null);
    } catch (error) {
      devLog('error', 'frontend', 'image_validation_error', { provider, attachments: prepared.length, error: errorText(error) });
      blocked = 'Could not check image support for the selected model: ' + errorText(error);
    }
    if (blocked) {
      devLog('warn', 'frontend', 'image_validation_blocked', { provider, attachments: prepared.length, error: String(blocked) });
      appendError(blocked);
      return;
    }
  }

  let prompt = text;
  let sourceRefs = [];
  const contextNote = libraryContextNote;
  if (contextNote && contextNote.pageId) {
    let note;
    try {
      note = await invoke('get_note_source', { pageId: contextNote.pageId });
    } catch (_) {
      showLibraryFeedback('Could not load the selected note. Retry, or remove the note context before sending.', []);
      return;
    }
    prompt = buildContextNotePrompt(note, text);
    sourceRefs = [buildSourceRefFromNoteSource(note)];
  }

  if (typed) {
    const link = findYouTubeLink(text);
    if (link && window.confirm('Detected a YouTube URL. Transcribe the video audio for a better summary?\n\n(Cancel to send as-is)')) {
      clearComposer();
      runPageHook('importYouTubeInMessage', [text, link]);
      return;
    }
  }

  hideEmptyState();
  const banner = document.getElementById('source-import-banner');
  if (banner) banner.hidden = true;
  const home = document.getElementById('library-home');
  if (home) home.hidden = true;
  markLibraryLocation('conversation');
  rememberLibraryLocation({ view: 'conversation' });
  document.getElementById('note-panel')?.classList.remove('visible');
  const messages = messagesElement();
  if (messages) messages.hidden = false;

  const attachments = prepared.slice();
  const images = attachments.filter((item) => String(item && item.mimeType || '').startsWith('image/')).length;
  devLog('info', 'frontend', 'message_prepared', { provider, attachments: attachments.length, imageAttachments: images });
  if (attachments.length > 0) runPageHook('setPendingComposerAttachments', [[]]);
  const userMessage = buildUserMessage(text, attachments);
  messages?.appendChild(userMessage);
  renderIconsIn(userMessage);
  scrollToBottom();
  if (typed) clearComposer();

  addThinking();
  setRunning(true);
  persistLibraryConversation(true);
  pendingAuthRetry = { prompt, sourceRefs, attachments, provider, halvoSessionId: sessionId, endedInAuthRequired: false };
  let linkSession = null;
  try {
    if (attachments.length > 0) {
      try {
        linkSession = await runPageHook('openAttachmentLinkSession', [attachments], null);
      } catch (error) {
        console.warn('attachment link session failed:', error);
        linkSession = null;
      }
    }
    await dispatchMessageRun({ prompt, sourceRefs, halvoSessionId: sessionId, provider, attachments });
  } catch (error) {
    devLog('error', 'frontend', 'send_error', { provider, attachments: attachments.length, error: errorText(error) });
    pendingRunSave = null;
    pendingAuthRetry = null;
    runPageHook('endAttachmentLinkSession', [null]);
    appendError(errorText(error));
    setRunning(false);
    removeThinking();
  }
}

function clearComposer() {
  const input = document.getElementById('input');
  if (!input) return;
  input.value = '';
  resizeComposer(input);
}

// Abort: the page goes idle at once. Before `send_message` answered, the run is stopped by its id
// once that is known, never by an abort of every run.
async function abortActiveRun() {
  const runId = activeRunId;
  devLog('warn', 'frontend', 'abort_clicked', { runId: runId || '' });
  const dispatch = pendingDispatch;
  activeRunId = null;
  pendingRunSave = null;
  pendingAuthRetry = null;
  runPageHook('endAttachmentLinkSession', [null]);
  setRunning(false);
  removeThinking();
  finalizeAssistantMessage();
  if (dispatch) {
    dispatch.aborted = true;
    dispatch.held = [];
    return;
  }
  try {
    await invoke('abort_query', { runId });
  } catch (error) {
    console.warn('abort_query failed:', error);
  }
}

// Records

function handleDone(message) {
  const metrics = message.metrics || {};
  devLog('info', 'frontend', 'run_done', {
    runId: message.runId || '', provider: message.provider || '',
    httpRequests: metrics.httpRequestCount || 0, toolCalls: metrics.toolCallCount || 0,
  });
  pendingAuthRetry = null;
  if (message.halvoSessionId) {
    sessionId = String(message.halvoSessionId);
    try {
      window.sessionStorage.setItem('halvo_session_id', sessionId);
    } catch (_) {
      // the session continues in this page all the same
    }
    devLog('info', 'frontend', 'session_updated', { sessionId, source: 'sidecar_done' });
  }
  const runId = message.runId || currentAssistantRunId || activeRunId || null;
  if (runId && currentAssistantWrapper && !currentAssistantWrapper.hasAttribute('data-run-id')) currentAssistantWrapper.setAttribute('data-run-id', runId);
  const finalText = finalizeAssistantMessage({ completedRunId: runId });
  if (runId) {
    Promise.resolve(runPageHook('savePendingRunIfNeeded', [runId, finalText])).catch((error) => appendError('Could not save note: ' + errorText(error)));
  }
  activeRunId = null;
  setRunning(false);
  clearAuthBanner();
  // What the run may have changed on disk is taken in a task at a time, after the one that ended
  // the run: together with the answer's first piece they held the window past a frame.
  nextTask()
    .then(() => runPageHook('endAttachmentLinkSession', [Array.isArray(message.savedNotePaths) ? message.savedNotePaths : null]))
    .catch((error) => console.warn('attachment link session failed:', error))
    .then(nextTask)
    .then(() => {
      invoke('sync').catch((error) => console.warn('auto-sync:', error));
      runPageHook('invalidateVaultPageLookup', []);
    })
    .then(nextTask)
    .then(() => {
      if (sidebarOpen) runPageHook('reloadSidebarList', []);
    })
    .then(nextTask)
    .then(() => runPageHook('refreshActiveNoteFromDisk', []))
    .catch((error) => console.warn('note refresh failed:', error));
}

function failActiveRun(error) {
  pendingAuthRetry = null;
  runPageHook('endAttachmentLinkSession', [null]);
  appendError(error);
  finalizeAssistantMessage();
  setRunning(false);
  clearAuthBanner();
}

function handleRunError(message) {
  devLog('error', 'frontend', 'sidecar_error_message', { runId: message.runId || '', provider: message.provider || '', error: message.error || '' });
  failActiveRun(message.error || '');
}

// Whether a run record is this page's: 'apply', 'hold' (until the run id is known) or 'drop'.
function runRecordDisposition(message) {
  if (!isRunning) return 'drop';
  const runId = message.runId ? String(message.runId) : '';
  if (!runId) return 'apply';
  if (activeRunId) return runId === activeRunId ? 'apply' : 'drop';
  return pendingDispatch ? 'hold' : 'apply';
}

// Errors that answer a tagged request (a sign-in, a runtime-state request) are not a run's.
function isRunRecord(message) {
  if (!RUN_RECORD_TYPES.has(message.type)) return false;
  if ((message.type === 'error' || message.type === 'auth_required') && message.origin) return false;
  return true;
}

function handleMessage(message) {
  if (!message || typeof message !== 'object') return;
  const type = message.type;
  if (SIGN_IN_TYPES.has(type) || type === 'error') {
    clearAuthPrepareWatchdog();
    if (SIGN_IN_TYPES.has(type) && message.origin && message.origin !== 'main-chat') return;
  }
  if (type === 'extract_text_result' && message.attachmentId) {
    runPageHook('mergeExtractTextResult', [message]);
    return;
  }
  if (type === 'provider_runtime_states') {
    if (message.origin === 'main-chat-runtime') storeProviderRuntimeStates(Array.isArray(message.states) ? message.states : []);
    return;
  }
  if (isRunRecord(message)) {
    const disposition = runRecordDisposition(message);
    if (disposition === 'drop') return;
    if (disposition === 'hold') {
      pendingDispatch.held.push(message);
      return;
    }
  }
  switch (type) {
    case 'run_status':
      devLog('info', 'frontend', 'run_status', { runId: message.runId || '', phase: message.phase || '' });
      setThinkingPhase(message.phase || null);
      return;
    case 'done':
      handleDone(message);
      return;
    case 'auth_required':
      if (!message.origin) {
        finalizeAssistantMessage();
        setRunning(false);
        if (pendingAuthRetry) pendingAuthRetry.endedInAuthRequired = true;
      }
      handleAuthRequiredMessage(message);
      return;
    case 'auth_methods':
      handleAuthMethods(message);
      return;
    case 'auth_complete':
      handleAuthComplete(message);
      return;
    case 'auth_failed':
      handleAuthFailed(message);
      return;
    case 'error':
      if (isRunRecord(message)) handleRunError(message);
      return;
    case 'auth_status':
      handleAuthStatus(message);
      return;
    case 'agent_message':
      handleAgentMessage(message.data);
      return;
    default:
  }
}

function onSidecarMessage(event) {
  try {
    const payload = event && Object.prototype.hasOwnProperty.call(event, 'payload') ? event.payload : event;
    handleMessage(typeof payload === 'string' ? JSON.parse(payload) : payload);
  } catch (error) {
    console.warn('failed to parse sidecar message', error);
  }
}

function onSidecarStatus(event) {
  const payload = event && event.payload;
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return;
  if (payload.state === 'running') return;
  console.warn('sidecar status:', payload.state, payload.message || '');
  if (!isRunning) return;
  if (payload.state === 'restarting') {
    renderAuthBanner('', payload.message || 'Reconnecting to the AI sidecar…');
    return;
  }
  activeRunId = null;
  if (pendingDispatch) {
    pendingDispatch.aborted = true;
    pendingDispatch.held = [];
  }
  failActiveRun(payload.message || 'AI sidecar is unavailable.');
}

// New conversation

async function startNewSession() {
  if (libraryWorkspaceChanging || hasPendingAttachments()) {
    showLibraryFeedback('Finish the workspace switch or remove attached files before starting a new conversation.', []);
    return;
  }
  if (isRunning) {
    showLibraryFeedback('Stop the current response before starting a new conversation.', []);
    return;
  }
  if (!showLibraryConversation()) return;
  if (!persistLibraryConversation(isRunning)) return;
  runPageHook('closeSourceInspector', []);
  setLibraryContext(null);
  activeConversation = makeConversation();
  clearComposer();
  sessionId = null;
  activeRunId = null;
  currentAssistantWrapper = null;
  currentAssistantRunId = null;
  pendingRunSave = null;
  pendingAuthRetry = null;
  runPageHook('closeMaintenancePanel', []);
  try {
    window.sessionStorage.removeItem('halvo_session_id');
  } catch (_) {
    // nothing stored
  }
  devLog('info', 'frontend', 'session_cleared', { reason: 'new_session' });
  const messages = messagesElement();
  if (messages) {
    messages.replaceChildren();
    const hint = document.createElement('p');
    hint.className = 'library-conversation-empty';
    hint.textContent = 'Ask a question about your notes, or open a note and choose Ask about this note.';
    messages.appendChild(hint);
  }
  persistLibraryConversation(false);
  renderIconsIn();
  bindSuggestions();
}

Object.assign(pageHooks, {
  onSidecarMessage,
  onSidecarStatus,
  startNewConversation: () => startNewSession(),
  isRunInFlight: () => isRunning,
  sendMessage,
  dispatchMessageRun,
  appendError,
});
window.sendMessage = sendMessage;
window.dispatchMessageRun = dispatchMessageRun;
