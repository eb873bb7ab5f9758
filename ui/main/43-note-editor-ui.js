// The page's side of the note editor: loading the editor bundle once, the plain text-area used
// when it cannot load, the formatting toolbar, and choosing an attachment to link.

const EDITOR_TOOL_GROUPS = [
  [['cycleHeading', 'Heading', 'heading-1']],
  [['toggleBold', 'Bold', 'bold'], ['toggleItalic', 'Italic', 'italic'], ['toggleInlineCode', 'Inline code', 'code']],
  [['insertLink', 'Link', 'link'], ['wrapWikiLink', 'Wiki link', 'brackets'], ['insertAttachmentLink', 'Insert attachment link', 'paperclip']],
  [['toggleBulletList', 'Bullet list', 'list'], ['toggleOrderedList', 'Numbered list', 'list-ordered'],
    ['toggleTaskList', 'Task list', 'list-checks'], ['toggleBlockquote', 'Quote', 'quote']],
  [['insertCodeBlock', 'Code block', 'file-code'], ['insertTable', 'Table', 'table-2']],
];
const PLAIN_EDITOR_COMMANDS = new Set(['cycleHeading', 'toggleBold', 'toggleItalic', 'toggleInlineCode', 'toggleBulletList',
  'toggleOrderedList', 'toggleTaskList', 'toggleBlockquote', 'insertCodeBlock', 'insertTable']);

let noteEditorRuntimePromise = null;

const noteEditorRuntimeReady = () => Boolean(window.HalvoNoteEditor && typeof window.HalvoNoteEditor.create === 'function');

// One load per page: once it failed every try, the text area serves from then on.
function ensureNoteEditorRuntime() {
  if (noteEditorRuntimeReady()) return Promise.resolve(true);
  if (!noteEditorRuntimePromise) noteEditorRuntimePromise = loadRuntimeScript('editor.bundle.js', noteEditorRuntimeReady);
  return noteEditorRuntimePromise;
}

function createTextareaFallback(initialText, onChange) {
  const host = document.getElementById('note-editor-host');
  const area = document.createElement('textarea');
  area.className = 'note-editor-fallback';
  area.spellcheck = false;
  area.value = initialText || '';
  area.addEventListener('input', () => {
    if (typeof onChange === 'function') onChange();
  });
  host.appendChild(area);
  return {
    destroy: () => area.remove(),
    focus: () => area.focus(),
    getValue: () => area.value,
    getSelectionRange: () => ({ from: area.selectionStart || 0, to: area.selectionEnd || 0 }),
    setSelectionRange: (from, to) => {
      area.focus();
      area.setSelectionRange(from, to == null ? from : to);
    },
    setValue: (text) => {
      area.value = text == null ? '' : String(text);
    },
    applyQuietEdits: (edits) => {
      if (!Array.isArray(edits) || edits.length === 0) return;
      const { selectionStart, selectionEnd, scrollTop } = area;
      area.value = applyNoteTextEdits(area.value, edits);
      area.setSelectionRange(mapNoteTextPosition(selectionStart, edits), mapNoteTextPosition(selectionEnd, edits));
      area.scrollTop = scrollTop;
    },
  };
}

function noteEditorSelectionText() {
  if (!noteEditor) return '';
  const range = noteEditor.getSelectionRange();
  const value = noteEditor.getValue();
  return value.slice(Math.min(range.from, range.to), Math.max(range.from, range.to));
}

function attachmentLinkCandidate(attachment) {
  const path = String((attachment && attachment.relativePath) || '').trim();
  if (!path) return null;
  return {
    id: attachment.id || null,
    label: attachment.originalName || path.split('/').pop() || 'attachment',
    path,
    isImage: isImageAssetPath(path),
  };
}

function collectEditorAttachmentLinkCandidates() {
  const pending = runPageHook('pendingComposerAttachments', [], []) || [];
  const lastImport = runPageHook('lastImportedSourceAttachment', [], null);
  const seen = new Set();
  const candidates = [];
  for (const attachment of [...pending, lastImport]) {
    const candidate = attachmentLinkCandidate(attachment);
    if (!candidate) continue;
    const key = candidate.id ? 'id:' + candidate.id : 'path:' + candidate.path;
    if (seen.has(key)) continue;
    seen.add(key);
    candidates.push(candidate);
  }
  return candidates;
}

function chooseEditorAttachmentLinkCandidate() {
  const candidates = collectEditorAttachmentLinkCandidates();
  if (candidates.length === 0) {
    window.alert('Attach or import a file before inserting an attachment link.');
    return null;
  }
  if (candidates.length === 1) return candidates[0];
  const lines = candidates.map((candidate, index) => `${index + 1}. ${candidate.label}`);
  const answer = window.prompt('Insert attachment link by number:\n\n' + lines.join('\n'), '1');
  if (answer === null) return null;
  const number = Number.parseInt(answer, 10);
  if (!Number.isInteger(number) || number < 1 || number > candidates.length) {
    window.alert('Choose a valid attachment number.');
    return null;
  }
  return candidates[number - 1];
}

function runEditorToolbarCommand(command) {
  if (!noteEditor || !command) return;
  if (command === 'insertLink') {
    if (typeof noteEditor.insertLink !== 'function') return;
    const selected = noteEditorSelectionText();
    const answer = window.prompt('Link URL', selected.startsWith('http') ? selected : 'https://');
    if (answer === null) return;
    noteEditor.insertLink(answer.trim() || 'https://');
    return;
  }
  if (command === 'wrapWikiLink') {
    if (typeof noteEditor.wrapWikiLink !== 'function') return;
    if (noteEditorSelectionText().trim()) {
      noteEditor.wrapWikiLink();
      return;
    }
    const answer = window.prompt('Wiki link title', '');
    if (answer === null) return;
    noteEditor.wrapWikiLink(answer.trim() || 'Note Title');
    return;
  }
  if (command === 'insertAttachmentLink') {
    if (typeof noteEditor.insertAssetLink !== 'function') return;
    const candidate = chooseEditorAttachmentLinkCandidate();
    if (candidate) noteEditor.insertAssetLink(candidate.label, candidate.path, candidate.isImage);
    return;
  }
  if (PLAIN_EDITOR_COMMANDS.has(command) && typeof noteEditor[command] === 'function') noteEditor[command]();
}

function buildNoteEditorToolbar() {
  const toolbar = document.getElementById('note-editor-toolbar');
  if (!toolbar || toolbar.childElementCount > 0) return;
  EDITOR_TOOL_GROUPS.forEach((group, index) => {
    if (index > 0) {
      const rule = document.createElement('span');
      rule.className = 'note-editor-tool-separator';
      rule.setAttribute('aria-hidden', 'true');
      toolbar.appendChild(rule);
    }
    for (const [command, title, icon] of group) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'note-editor-tool';
      button.setAttribute('data-editor-command', command);
      button.title = title;
      button.setAttribute('aria-label', title);
      button.appendChild(halvoIconEl(icon, 16));
      toolbar.appendChild(button);
    }
  });
  // The editor keeps its selection: a press on a tool never takes the focus.
  toolbar.addEventListener('mousedown', (event) => {
    if (event.target instanceof Element && event.target.closest('.note-editor-tool')) event.preventDefault();
  });
  toolbar.addEventListener('click', (event) => {
    const tool = event.target instanceof Element ? event.target.closest('.note-editor-tool') : null;
    if (tool) runEditorToolbarCommand(tool.getAttribute('data-editor-command'));
  });
  if (window.halvoIcons) window.halvoIcons.createIcons({ nodes: [toolbar] });
}

pageHooks.runEditorToolbarCommand = runEditorToolbarCommand;
