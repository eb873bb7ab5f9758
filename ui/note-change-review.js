// The review of a note change before it is written: the body an answer proposes, a summary of the
// one block of lines that changes, the dialog that shows both, and the reader of a passage the user
// selected in a rendered answer. Every text shown is set as text, never as markup.
(function (root) {
  'use strict';

  const toLf = (text) => String(text == null ? '' : text).replace(/\r\n/g, '\n');
  // An empty text has no lines; an empty note gaining an answer shows no removed blank line.
  const splitLines = (text) => (text === '' ? [] : text.split('\n'));

  function buildProposedBody(oldBody, addition, replace) {
    const previous = toLf(oldBody);
    const incoming = toLf(addition).trim();
    if (replace) return incoming;
    const base = previous.replace(/\s+$/, '');
    if (!base) return incoming;
    if (!incoming) return previous;
    return base + '\n\n' + incoming;
  }

  // One changed block between the common head and the common tail; not a general line diff, which
  // would cost far more on a long note for a change that is nearly always one block.
  function summarizeChange(oldText, newText) {
    const before = splitLines(toLf(oldText));
    const after = splitLines(toLf(newText));
    let prefix = 0;
    while (prefix < before.length && prefix < after.length && before[prefix] === after[prefix]) prefix += 1;
    let suffix = 0;
    while (suffix < before.length - prefix && suffix < after.length - prefix
      && before[before.length - 1 - suffix] === after[after.length - 1 - suffix]) suffix += 1;
    const tailStart = after.length - suffix;
    return {
      unchangedBefore: prefix,
      unchangedAfter: suffix,
      removed: before.slice(prefix, before.length - suffix),
      added: after.slice(prefix, tailStart),
      contextBefore: before.slice(Math.max(0, prefix - 2), prefix),
      contextAfter: suffix > 0 ? after.slice(tailStart, tailStart + 2) : [],
    };
  }

  function stripMarkdown(markdown) {
    return toLf(markdown)
      .replace(/```[^\n]*\n([\s\S]*?)```/g, '$1')
      .replace(/`([^`\n]*)`/g, '$1')
      .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/\[\[([^\]|]+)(?:\|([^\]]*))?\]\]/g, (_, target, label) => (label ? label : target))
      .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/^ {0,3}#{1,6}\s+/gm, '')
      .replace(/^[ \t]*> ?/gm, '')
      .replace(/^[ \t]*(?:[-*+] |\d+\. )/gm, '')
      .replace(/[*_~]/g, '')
      .trim();
  }

  // A rendered answer's selection carries the layout's line breaks, not the source's: compare the
  // words only.
  const collapse = (text) => text.replace(/\s+/g, ' ').trim();

  function resolveSelectedPassage(rawMarkdown, selectedText) {
    const raw = toLf(rawMarkdown);
    const selection = toLf(selectedText).trim();
    if (!selection) return null;
    const first = raw.indexOf(selection);
    if (first >= 0 && raw.indexOf(selection, first + 1) < 0) return { content: selection, format: 'markdown' };
    if (collapse(stripMarkdown(raw)) === collapse(selection)) return { content: raw.trim(), format: 'markdown' };
    return { content: selection, format: 'text' };
  }

  function readSelectedPassage(selection, container, rawMarkdown) {
    if (!selection || !container) return null;
    if (!selection.rangeCount || selection.isCollapsed) return null;
    const range = selection.getRangeAt(0);
    if (!range || range.collapsed) return null;
    const ancestor = range.commonAncestorContainer;
    if (!ancestor || !container.contains(ancestor)) return null;
    return resolveSelectedPassage(rawMarkdown, selection.toString());
  }

  async function saveReviewedChange({ source, proposedBody, confirm, save }) {
    const accepted = await confirm({ before: source.body, after: proposedBody });
    if (!accepted) return null;
    return save({ body: proposedBody, expectedHash: source.contentHash });
  }

  function summaryLine(change) {
    const added = change.added.length;
    return added + (added === 1 ? ' line' : ' lines') + ' added, ' + change.removed.length + ' removed. Nothing is saved until you accept.';
  }

  // The rows of the changed-lines box: [kind, text].
  function changeRows(change) {
    const rows = [];
    const above = change.unchangedBefore - change.contextBefore.length;
    if (above > 0) rows.push(['omitted', '  ' + above + ' unchanged lines above']);
    for (const line of change.contextBefore) rows.push(['context', '  ' + line]);
    for (const line of change.removed) rows.push(['removed', '- ' + line]);
    for (const line of change.added) rows.push(['added', '+ ' + line]);
    for (const line of change.contextAfter) rows.push(['context', '  ' + line]);
    const below = change.unchangedAfter - change.contextAfter.length;
    if (below > 0) rows.push(['omitted', '  ' + below + ' unchanged lines below']);
    return rows;
  }

  function createController({ document: doc, background } = {}) {
    let open = null;

    function element(tag, className, text) {
      const node = doc.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined) node.textContent = text;
      return node;
    }

    function buildDialog(request, change) {
      const backdrop = element('div', 'note-change-review-backdrop');
      const dialog = element('section', 'note-change-review');
      dialog.setAttribute('role', 'dialog');
      dialog.setAttribute('aria-modal', 'true');
      dialog.setAttribute('aria-labelledby', 'note-change-review-title');
      dialog.tabIndex = -1;
      const header = element('header');
      const title = element('h2', '', request.title || 'Review note update');
      title.id = 'note-change-review-title';
      header.append(title, element('p', '', summaryLine(change)));
      const diff = element('pre', 'note-change-review-diff');
      diff.setAttribute('aria-label', 'Changed lines');
      for (const [kind, text] of changeRows(change)) diff.appendChild(element('span', 'note-change-review-' + kind, text));
      const exact = element('details', 'note-change-review-exact');
      exact.appendChild(element('summary', '', 'Compare complete text'));
      const columns = element('div', 'note-change-review-columns');
      for (const [label, text] of [['Before', request.before], ['Proposed', request.after]]) {
        const column = element('div');
        column.append(element('p', '', label), element('pre', '', toLf(text)));
        columns.appendChild(column);
      }
      exact.appendChild(columns);
      const footer = element('footer');
      const cancel = element('button', 'note-action-btn', 'Cancel');
      cancel.type = 'button';
      const accept = element('button', 'note-action-btn note-action-primary', request.acceptLabel || 'Accept update');
      accept.type = 'button';
      footer.append(cancel, accept);
      dialog.append(header, diff, exact, footer);
      backdrop.appendChild(dialog);
      return { backdrop, dialog, cancel, accept };
    }

    // request: {before, after, title, acceptLabel, returnFocus, focus}. `focus` "dialog" leaves the
    // accept button unfocused, for a review the user did not open: a keystroke meant for something
    // else must not accept it.
    function confirmChange(request) {
      const req = request || {};
      if (!doc || !doc.body) return Promise.resolve(false);
      if (open) open.settle(false);
      const change = summarizeChange(req.before, req.after);
      const parts = buildDialog(req, change);
      const shade = background === undefined ? doc.getElementById('app-body') : background;
      const wasInert = shade ? Boolean(shade.inert) : false;
      const hadAttribute = shade ? shade.hasAttribute('inert') : false;
      if (shade) {
        shade.inert = true;
        shade.setAttribute('inert', '');
      }
      doc.body.appendChild(parts.backdrop);

      return new Promise((resolve) => {
        let settled = false;
        const focusables = () => Array.from(parts.dialog.querySelectorAll('button, summary'));
        const onKey = (event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            event.stopImmediatePropagation();
            settle(false);
            return;
          }
          if (event.key !== 'Tab') return;
          const items = focusables();
          if (items.length === 0) return;
          const first = items[0];
          const last = items[items.length - 1];
          const active = doc.activeElement;
          const inside = parts.dialog.contains(active) && active !== parts.dialog;
          if (event.shiftKey && (active === first || !inside)) {
            event.preventDefault();
            last.focus();
          } else if (!event.shiftKey && (active === last || !inside)) {
            event.preventDefault();
            first.focus();
          }
        };
        const settle = (answer) => {
          if (settled) return;
          settled = true;
          if (open && open.settle === settle) open = null;
          doc.removeEventListener('keydown', onKey, true);
          parts.backdrop.remove();
          if (shade) {
            shade.inert = wasInert;
            if (!hadAttribute) shade.removeAttribute('inert');
          }
          if (req.returnFocus && typeof req.returnFocus.focus === 'function') req.returnFocus.focus();
          resolve(answer);
        };
        open = { settle };
        parts.cancel.addEventListener('click', () => settle(false));
        parts.accept.addEventListener('click', () => settle(true));
        parts.backdrop.addEventListener('click', (event) => {
          if (event.target === parts.backdrop) settle(false);
        });
        doc.addEventListener('keydown', onKey, true);
        const view = doc.defaultView;
        const focusFirst = () => {
          if (settled) return;
          if (req.focus === 'dialog') parts.dialog.focus();
          else parts.accept.focus();
        };
        if (view && typeof view.requestAnimationFrame === 'function') view.requestAnimationFrame(focusFirst);
        else focusFirst();
      });
    }

    return { confirmChange };
  }

  root.HalvoNoteChangeReview = Object.freeze({
    buildProposedBody,
    summarizeChange,
    stripMarkdown,
    resolveSelectedPassage,
    readSelectedPassage,
    saveReviewedChange,
    createController,
  });
})(typeof window !== 'undefined' ? window : globalThis);
