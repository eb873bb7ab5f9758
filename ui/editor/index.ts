// The note editor: CodeMirror 6 with Markdown support, the Markdown commands as single
// transactions, wiki-link completion after "[[", hidden block-id comments that the cursor steps
// over, line classes and a theme drawn from the page's design tokens. Published as
// HalvoNoteEditor.create.
import { acceptCompletion, autocompletion, completionKeymap } from '@codemirror/autocomplete';
import type { Completion, CompletionContext, CompletionResult } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { markdown } from '@codemirror/lang-markdown';
import { defaultHighlightStyle, Language, LanguageSupport, ParseContext, syntaxTree } from '@codemirror/language';
import { languages } from '@codemirror/language-data';
import { Annotation, EditorSelection, EditorState, Prec, RangeSetBuilder, Transaction } from '@codemirror/state';
import type { Extension } from '@codemirror/state';
import type { Tree } from '@lezer/common';
import { Decoration, drawSelection, EditorView, keymap, runScopeHandlers, tooltips, ViewPlugin } from '@codemirror/view';
import type { DecorationSet, KeyBinding, ViewUpdate } from '@codemirror/view';
import {
  BLOCK_ID_COMMENT_RE,
  completionInsertText,
  MARKDOWN_COMMANDS,
  rankWikiTargets,
  sortWikiTargets,
  wikiCompletionQuery,
} from './markdown-commands.mjs';
import { SECTION_CHARS, sectionedMarkdownParser } from './markdown-sections.mjs';
import { BackgroundParse } from './whole-tree-parse.mjs';
import { ChangedText } from './changed-text.mjs';
import { highlightStretch } from './visible-highlight.mjs';

interface WikiTarget {
  title: string;
  pageType?: string | null;
  path?: string | null;
}

interface CreateOptions {
  parent: HTMLElement;
  value?: string;
  // Called after each change of the text (not after setValue); the text itself is read with
  // getValue when needed, so that a long note is not copied out on every keystroke.
  onChange?: () => void;
  onSave?: () => void;
  onEscape?: () => void;
  wikiLinkTargets?: WikiTarget[];
}

interface EditResult {
  text: string;
  selection: { from: number; to: number };
}

type Transform = (text: string, selection: { from: number; to: number }, ...args: unknown[]) => EditResult;

// Changes the user did not make (setValue, quiet edits): no onChange.
const notFromUser = Annotation.define<boolean>();
const HEADING_LINE_RE = /^(#{1,6})\s+/;
const QUOTE_LINE_RE = /^\s*>\s?/;
const LIST_LINE_RE = /^\s*(?:[-*+]|\d+\.)\s+/;

// Markdown with code languages inside fences, parsed in stretches: a keystroke in a long note parses
// again only the stretch it changed.
function markdownSupport(): LanguageSupport {
  const base = markdown({ codeLanguages: languages });
  const language = new Language(base.language.data, sectionedMarkdownParser(base.language.parser, SECTION_CHARS, () => ParseContext.get()), [], base.language.name);
  return new LanguageSupport(language, base.support);
}

// The syntax tree of the whole note is completed in short slices as soon as the editor opens: the
// editor's own parse stops a little past the visible part and, once the cursor jumps far (to the
// end of a long note), parses up to there in slices of up to 100 ms and 20 ms more on every key,
// so the first keys there waited behind it.
const backgroundParse = ViewPlugin.fromClass(
  class {
    parse: BackgroundParse;
    constructor(view: EditorView) {
      this.parse = new BackgroundParse(view, { fromUser: (tr: Transaction) => !tr.annotation(notFromUser) });
    }
    update(update: ViewUpdate) {
      this.parse.update(update);
    }
    destroy() {
      this.parse.destroy();
    }
  },
);

// The default colouring, as the stock highlighting extension applies it, except that each visible
// range is coloured from the blocks it reaches instead of from the note's first block.
const highlighters = [defaultHighlightStyle];
const markForClasses = new Map<string, Decoration>();
function markFor(classes: string): Decoration {
  let mark = markForClasses.get(classes);
  if (!mark) {
    mark = Decoration.mark({ class: classes });
    markForClasses.set(classes, mark);
  }
  return mark;
}

const syntaxColouring = Prec.high(
  ViewPlugin.fromClass(
    class {
      tree: Tree;
      decorations: DecorationSet;
      decoratedTo: number;
      constructor(view: EditorView) {
        this.tree = syntaxTree(view.state);
        this.decorations = this.build(view);
        this.decoratedTo = view.viewport.to;
      }
      update(update: ViewUpdate) {
        const tree = syntaxTree(update.state);
        const { viewport } = update.view;
        const decoratedTo = update.changes.mapPos(this.decoratedTo, 1);
        // A parse that has not reached the view yet: keep the colours there were, moved along.
        if (tree.length < viewport.to && tree.type === this.tree.type && decoratedTo >= viewport.to) {
          this.decorations = this.decorations.map(update.changes);
          this.decoratedTo = decoratedTo;
        } else if (tree !== this.tree || update.viewportChanged) {
          this.tree = tree;
          this.decorations = this.build(update.view);
          this.decoratedTo = viewport.to;
        }
      }
      build(view: EditorView): DecorationSet {
        if (!this.tree.length) return Decoration.none;
        const builder = new RangeSetBuilder<Decoration>();
        for (const { from, to } of view.visibleRanges) {
          highlightStretch(this.tree, highlighters, from, to, (start: number, end: number, classes: string) => builder.add(start, end, markFor(classes)));
        }
        return builder.finish();
      }
    },
    { decorations: (plugin) => plugin.decorations },
  ),
);

// The editor sits in a frame of its own height whose layout is contained: a keystroke then lays
// out the editor alone. Without it the browser laid out the whole page again on every key, a long
// note's preview beside the editor included, which was most of a key's time. The frame's height is
// the editor's own, so the page around it stays as it was.
const framedLayout = ViewPlugin.fromClass(
  class {
    height = -1;
    constructor(readonly view: EditorView) {
      this.follow();
    }
    update(update: ViewUpdate) {
      if (update.geometryChanged || update.viewportChanged) this.follow();
    }
    docViewUpdate() {
      this.follow();
    }
    follow() {
      this.view.requestMeasure({
        key: this,
        read: (view) => view.dom.getBoundingClientRect().height,
        write: (height, view) => {
          if (height === this.height) return;
          this.height = height;
          const frame = view.dom.parentElement as HTMLElement;
          frame.style.height = `${height}px`;
          // Contained only once it has the editor's height: until then it takes it by itself.
          frame.style.contain = 'size layout';
        },
      });
    }
  },
);

const hiddenBlockId = Decoration.replace({});

function blockIdDecorations(view: EditorView): DecorationSet {
  const builder = new RangeSetBuilder<Decoration>();
  for (const { from, to } of view.visibleRanges) {
    const text = view.state.doc.sliceString(from, to);
    const pattern = new RegExp(BLOCK_ID_COMMENT_RE.source, 'g');
    for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
      builder.add(from + match.index, from + match.index + match[0].length, hiddenBlockId);
    }
  }
  return builder.finish();
}

const blockIdHiding = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = blockIdDecorations(view);
    }
    update(update: ViewUpdate) {
      if (update.docChanged || update.viewportChanged) this.decorations = blockIdDecorations(update.view);
    }
  },
  {
    decorations: (plugin) => plugin.decorations,
    // The hidden ranges are atomic: the cursor steps over them and deletion removes them whole.
    provide: (plugin) => EditorView.atomicRanges.of((view) => view.plugin(plugin)?.decorations ?? Decoration.none),
  },
);

const lineDecorations = new Map<string, Decoration>();
function lineDecoration(classes: string): Decoration {
  let decoration = lineDecorations.get(classes);
  if (!decoration) {
    decoration = Decoration.line({ class: classes });
    lineDecorations.set(classes, decoration);
  }
  return decoration;
}

function lineClassFor(text: string): string {
  const visible = text.replace(new RegExp(BLOCK_ID_COMMENT_RE.source, 'g'), '').replace(/\s+$/, '');
  const heading = HEADING_LINE_RE.exec(visible);
  if (heading) return `cm-halvo-line cm-halvo-heading cm-halvo-heading-${heading[1].length}`;
  if (QUOTE_LINE_RE.test(visible)) return 'cm-halvo-line cm-halvo-blockquote';
  if (LIST_LINE_RE.test(visible)) return 'cm-halvo-line cm-halvo-list';
  return 'cm-halvo-line';
}

function lineClassDecorations(view: EditorView): DecorationSet {
  const builder = new RangeSetBuilder<Decoration>();
  for (const { from, to } of view.visibleRanges) {
    for (let pos = from; pos <= to; ) {
      const line = view.state.doc.lineAt(pos);
      builder.add(line.from, line.from, lineDecoration(lineClassFor(line.text)));
      pos = line.to + 1;
    }
  }
  return builder.finish();
}

const lineClasses = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = lineClassDecorations(view);
    }
    update(update: ViewUpdate) {
      if (update.docChanged || update.viewportChanged) this.decorations = lineClassDecorations(update.view);
    }
  },
  { decorations: (plugin) => plugin.decorations },
);

const theme = EditorView.theme({
  '&': { backgroundColor: 'transparent', color: 'var(--text)', fontFamily: 'var(--font)', fontSize: '15px' },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': { fontFamily: 'var(--font)', lineHeight: '1.75' },
  '.cm-content': { padding: '0', minHeight: '320px', caretColor: 'var(--accent)' },
  '.cm-gutters': { backgroundColor: 'transparent', color: 'var(--text-muted)', border: 'none' },
  '.cm-selectionBackground, &.cm-focused .cm-selectionBackground, ::selection': { backgroundColor: 'rgba(124,110,247,0.24)' },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--accent)' },
  '.cm-halvo-heading': { fontWeight: '700' },
  '.cm-halvo-heading-1': { fontSize: '2rem', lineHeight: '1.25' },
  '.cm-halvo-heading-2': { fontSize: '1.6rem', lineHeight: '1.3' },
  '.cm-halvo-heading-3': { fontSize: '1.3rem', lineHeight: '1.35' },
  '.cm-halvo-heading-4': { fontSize: '1.1rem' },
  '.cm-halvo-heading-5, .cm-halvo-heading-6': { fontSize: '1rem', letterSpacing: '0.02em' },
  '.cm-halvo-blockquote': { color: 'var(--text-muted)', borderLeft: '3px solid var(--accent-dim)', paddingLeft: '12px' },
  '.cm-halvo-list': { paddingLeft: '2px' },
  '.cm-tooltip': {
    border: '1px solid var(--border)',
    backgroundColor: 'var(--surface)',
    borderRadius: '12px',
    boxShadow: '0 18px 40px rgba(0, 0, 0, 0.35)',
    zIndex: '80',
    maxWidth: 'min(420px, calc(100vw - 80px))',
  },
  '.cm-tooltip.cm-tooltip-autocomplete > ul': { padding: '6px', maxHeight: '260px', overflowY: 'auto' },
  '.cm-tooltip.cm-tooltip-autocomplete > ul > li': { borderRadius: '8px', padding: '8px 10px' },
  '.cm-tooltip.cm-tooltip-autocomplete > ul > li:hover': { backgroundColor: 'var(--surface2)' },
  '.cm-tooltip.cm-tooltip-autocomplete > ul > li[aria-selected]': { backgroundColor: 'var(--accent-glow)', color: 'var(--text)' },
  '.cm-completionDetail': { color: 'var(--text-muted)' },
  '.cm-completionMatchedText': { color: 'var(--accent)', fontWeight: '600', textDecoration: 'none' },
});

function wikiLinkSource(targets: WikiTarget[]) {
  return (context: CompletionContext): CompletionResult | null => {
    const line = context.state.doc.lineAt(context.pos);
    const found = wikiCompletionQuery(line.text.slice(0, context.pos - line.from));
    if (!found) return null;
    const ranked = rankWikiTargets(found.query, targets);
    if (ranked.length === 0 && found.query.trim() === '') return null;
    const options: Completion[] = ranked.map(({ target, score }: { target: WikiTarget; score: number }) => ({
      label: target.title,
      detail: target.pageType || undefined,
      type: 'text',
      boost: Math.round(score * 100),
      apply: (view: EditorView, _completion: Completion, from: number, to: number) => {
        const after = view.state.doc.sliceString(to, to + 2);
        const insert = completionInsertText(target.title, after);
        view.dispatch({
          changes: { from, to, insert },
          // After the closing brackets, whether inserted now or already there.
          selection: EditorSelection.cursor(from + target.title.length + 2),
          scrollIntoView: true,
          userEvent: 'input.complete',
        });
      },
    }));
    return { from: line.from + found.start, to: context.pos, options, validFor: /^[^\]]*$/, filter: false };
  };
}

const TRAILING_BLOCK_ID_ONLY_RE = /^\s*<!--\s*id:[a-zA-Z0-9_]+\s*-->\s*$/;

// Enter with the cursor just before the hidden id that ends its line starts the new line after the
// id, so the id stays with its block; the Enter bindings after this one then run as usual.
function stepOverTrailingBlockId(view: EditorView): boolean {
  const { selection, doc } = view.state;
  const main = selection.main;
  if (selection.ranges.length !== 1 || !main.empty) return false;
  const line = doc.lineAt(main.head);
  if (main.head < line.to && TRAILING_BLOCK_ID_ONLY_RE.test(line.text.slice(main.head - line.from))) {
    view.dispatch({ selection: EditorSelection.cursor(line.to) });
  }
  return false;
}

// The first key in a new editor built the key map (a table of every binding), 4-11 ms of that key
// in WebKit. A lookup of a key no binding has builds it when the editor opens.
function buildKeyMap(view: EditorView) {
  runScopeHandlers(view, new KeyboardEvent('keydown', { key: 'Unidentified' }), 'editor');
}

function create(options: CreateOptions) {
  if (!options || !options.parent) throw new TypeError('HalvoNoteEditor.create requires a parent element.');
  const targets = sortWikiTargets(options.wikiLinkTargets || []) as WikiTarget[];
  let view: EditorView;
  // Set once the view exists; nothing changes the text before then.
  let changedText: ChangedText;

  function runTransform(transform: Transform, ...args: unknown[]): boolean {
    const state = view.state;
    const main = state.selection.main;
    const result = transform(state.doc.toString(), { from: main.from, to: main.to }, ...args);
    const scroller = view.scrollDOM;
    const top = scroller.scrollTop;
    const left = scroller.scrollLeft;
    view.dispatch({
      changes: { from: 0, to: state.doc.length, insert: result.text },
      selection: EditorSelection.single(result.selection.from, result.selection.to),
      scrollIntoView: true,
      userEvent: 'input.markdown-command',
    });
    view.focus();
    requestAnimationFrame(() => {
      scroller.scrollTop = top;
      scroller.scrollLeft = left;
    });
    return true;
  }

  const command = (name: keyof typeof MARKDOWN_COMMANDS, ...args: unknown[]) => () =>
    runTransform(MARKDOWN_COMMANDS[name] as Transform, ...args);

  const ownBindings: KeyBinding[] = [
    {
      key: 'Mod-s',
      preventDefault: true,
      run: () => {
        if (options.onSave) options.onSave();
        return true;
      },
    },
    { key: 'Mod-b', run: command('toggleBold') },
    { key: 'Mod-i', run: command('toggleItalic') },
    { key: 'Mod-k', preventDefault: true, run: command('insertLink', 'https://') },
    { key: 'Mod-Shift-k', preventDefault: true, run: command('wrapWikiLink') },
    { key: 'Mod-Shift-8', run: command('toggleBulletList') },
    { key: 'Mod-Shift-7', run: command('toggleOrderedList') },
    { key: 'Mod-Shift-x', run: command('toggleTaskList') },
    { key: 'Mod-Shift-.', run: command('toggleBlockquote') },
    { key: 'Mod-Alt-c', run: command('insertCodeBlock') },
    { key: 'Mod-Alt-1', run: command('cycleHeading') },
  ];
  const escapeBinding: KeyBinding = {
    key: 'Escape',
    run: () => {
      if (options.onEscape) options.onEscape();
      return true;
    },
  };

  const extensions: Extension[] = [
    history(),
    drawSelection(),
    markdownSupport(),
    backgroundParse,
    syntaxColouring,
    defaultHighlightStyle.module ? EditorView.styleModule.of(defaultHighlightStyle.module) : [],
    Prec.highest(keymap.of([
      { key: 'Enter', run: acceptCompletion },
      { key: 'Enter', run: stepOverTrailingBlockId },
      { key: 'Tab', run: acceptCompletion },
      ...completionKeymap,
    ])),
    keymap.of([indentWithTab, ...ownBindings, ...defaultKeymap, ...historyKeymap, escapeBinding]),
    blockIdHiding,
    lineClasses,
    framedLayout,
    // The frame's contained layout makes it a stacking context, which would put the completion list
    // under the preview beside it; from the page's body it stacks as before.
    tooltips({ parent: document.body }),
    theme,
    autocompletion({ override: [wikiLinkSource(targets)], defaultKeymap: false, activateOnTyping: true }),
    EditorView.lineWrapping,
    EditorView.updateListener.of((update) => {
      if (update.docChanged) changedText.noteChanges(update.changes);
    }),
    EditorView.updateListener.of((update) => {
      if (!update.docChanged || !options.onChange) return;
      if (update.transactions.some((tr) => tr.annotation(notFromUser))) return;
      options.onChange();
    }),
  ];

  const frame = document.createElement('div');
  frame.className = 'cm-halvo-frame';
  options.parent.appendChild(frame);
  view = new EditorView({ parent: frame, state: EditorState.create({ doc: options.value || '', extensions }) });
  changedText = new ChangedText(options.value || '', view.state.doc.length);
  let destroyed = false;
  setTimeout(() => {
    if (!destroyed) buildKeyMap(view);
  }, 0);

  const handle = {
    destroy: () => {
      destroyed = true;
      view.destroy();
      frame.remove();
    },
    focus: () => view.focus(),
    getValue: () => view.state.doc.toString(),
    // The same text for a reader that reads it after each pause in typing (the note's preview).
    readValue: () => changedText.read(view.state.doc),
    getSelectionRange: () => ({ from: view.state.selection.main.from, to: view.state.selection.main.to }),
    setSelectionRange: (from: number, to?: number) => {
      const length = view.state.doc.length;
      const a = Math.max(0, Math.min(length, from));
      const b = Math.max(0, Math.min(length, to == null ? from : to));
      view.dispatch({ selection: EditorSelection.single(a, b), scrollIntoView: true });
    },
    setValue: (text: string) => {
      const value = text == null ? '' : String(text);
      if (value === view.state.doc.toString()) return;
      const main = view.state.selection.main;
      const top = view.scrollDOM.scrollTop;
      const left = view.scrollDOM.scrollLeft;
      view.dispatch({
        changes: { from: 0, to: view.state.doc.length, insert: value },
        selection: EditorSelection.single(Math.min(main.anchor, value.length), Math.min(main.head, value.length)),
        annotations: notFromUser.of(true),
      });
      requestAnimationFrame(() => {
        view.scrollDOM.scrollTop = top;
        view.scrollDOM.scrollLeft = left;
      });
    },
    // Edits that come from the back end rather than the user (the block ids a save wrote): no
    // onChange and no step of their own in the undo history. A cursor where text is inserted stays
    // before it, where the keys typed next land: after it, WebKit still put the letters before the
    // hidden id while the cursor stayed behind it, and wiki-link completion saw neither. Enter
    // there steps over the id first (stepOverTrailingBlockId).
    applyQuietEdits: (edits: { from: number; to: number; insert: string }[]) => {
      if (!Array.isArray(edits) || edits.length === 0) return;
      const changes = view.state.changes(edits);
      view.dispatch({
        changes,
        selection: view.state.selection.map(changes, -1),
        annotations: [notFromUser.of(true), Transaction.addToHistory.of(false)],
      });
    },
    toggleBold: command('toggleBold'),
    toggleItalic: command('toggleItalic'),
    toggleInlineCode: command('toggleInlineCode'),
    toggleBulletList: command('toggleBulletList'),
    toggleOrderedList: command('toggleOrderedList'),
    toggleTaskList: command('toggleTaskList'),
    toggleBlockquote: command('toggleBlockquote'),
    cycleHeading: command('cycleHeading'),
    insertTable: command('insertTable'),
    insertLink: (url?: string) => runTransform(MARKDOWN_COMMANDS.insertLink as Transform, url),
    wrapWikiLink: (title?: string) => runTransform(MARKDOWN_COMMANDS.wrapWikiLink as Transform, title),
    insertCodeBlock: (language?: string) => runTransform(MARKDOWN_COMMANDS.insertCodeBlock as Transform, language),
    insertAssetLink: (label: string, path: string, isImage = false) =>
      runTransform(MARKDOWN_COMMANDS.insertAssetLink as Transform, label, path, isImage),
  };
  return handle;
}

(globalThis as unknown as { HalvoNoteEditor: unknown }).HalvoNoteEditor = Object.freeze({ create });
