import assert from 'node:assert/strict';
import { mock, test } from 'node:test';
import { markdown } from '@codemirror/lang-markdown';
import { python } from '@codemirror/lang-python';
import { ensureSyntaxTree, Language, LanguageDescription, LanguageSupport, ParseContext, syntaxTree } from '@codemirror/language';
import { Annotation, EditorSelection, EditorState } from '@codemirror/state';
import { IterMode } from '@lezer/common';
import { SECTION_CHARS, sectionedMarkdownParser, skippedTextStart } from '../../ui/editor/markdown-sections.mjs';
import { BackgroundParse, WholeTreeParse } from '../../ui/editor/whole-tree-parse.mjs';
import { makeNote } from '../../bench/support/large-note.mjs';

// The editor's language: Markdown parsed in stretches, a code language inside fences. The
// characters of each stretch parsed are counted in `parsed`.
const support = markdown({ codeLanguages: [LanguageDescription.of({ name: 'python', alias: ['py'], support: python() })] });
const base = support.language.parser;
let parsed = 0;
const counted = new Proxy(base, {
  get(target, key) {
    if (key !== 'startParse') return Reflect.get(target, key);
    return (input, fragments, ranges) => {
      parsed += ranges.reduce((sum, range) => sum + range.to - range.from, 0);
      return target.startParse(input, fragments, ranges);
    };
  },
});
const language = new Language(support.language.data, sectionedMarkdownParser(counted, undefined, () => ParseContext.get()), [], 'markdown');
const extension = new LanguageSupport(language, support.support);

function outline(tree) {
  const out = [];
  tree.iterate({ mode: IterMode.EnterBracketed, enter: (node) => { out.push(`${node.name}@${node.from}-${node.to}`); } });
  return out.join(' ');
}

// The clock the editor's parse reads: each look at it is a step of the parse, so that a slice's
// time runs out after as many steps on every machine.
function withStepClock(run) {
  const dateNow = Date.now;
  const performanceNow = performance.now;
  let now = 1e6;
  Date.now = () => (now += 0.02);
  performance.now = () => now;
  try {
    return run();
  } finally {
    Date.now = dateNow;
    performance.now = performanceNow;
  }
}

// A key after every slice, as when typing goes on while a long note is parsed. The editor keeps a
// parse cut short by its time only by parsing that text again inside the next key: each slice is to
// reach the end it set itself, so that the key after it parses again only the stretch it changed
// and the one the slice stopped in.
test('the whole tree is reached while a key comes after every slice, and a key parses again only what it changed', () => {
  const cases = [
    ['typing at the end', (state) => state.doc.length],
    ['typing at the start', () => 0],
    ['typing in the middle', (state) => Math.floor(state.doc.length / 2)],
  ];
  for (const [name, where] of cases) {
    let state = EditorState.create({ doc: makeNote(400 * 1024), extensions: [extension] });
    const parse = new WholeTreeParse(10);
    let tree = null;
    let slices = 0;
    const heavy = [];
    withStepClock(() => {
      for (; slices < 3000 && !(tree = parse.step(state)); slices++) {
        const at = where(state);
        parsed = 0;
        state = state.update({ changes: { from: at, insert: 'a' } }).state;
        if (parsed > 3 * SECTION_CHARS) heavy.push(parsed);
      }
    });
    assert.ok(tree, `${name}: the whole tree after ${slices} slices`);
    // A slice falls short of its end now and then, when the pace it was sized by changed.
    assert.ok(heavy.length <= 1 + slices / 10, `${name}: ${heavy.length} of ${slices} keys parsed again what a slice had parsed: ${heavy}`);
    assert.equal(tree.length, state.doc.length, name);
    assert.equal(outline(tree), outline(base.parse(state.doc.toString())), name);
    // An empty transaction puts it into the state.
    assert.equal(syntaxTree(state.update({}).state), tree, name);
  }
});

// The background parse on a view: slices keep away while the user types or moves the cursor, so
// that none runs just before a key, and go on once the user pauses. Changes that are not the
// user's (a save's block ids, a refresh from disk) do not hold it.
test('the background parse waits while the user types or moves the cursor, and ends after the pause', () => {
  const quiet = Annotation.define();
  const PAUSE = 500;
  const cases = [
    ['keys at the end', (state) => ({ changes: { from: state.doc.length, insert: 'a' }, userEvent: 'input.type' }), true],
    ['cursor moves', (state) => ({ selection: EditorSelection.cursor(state.selection.main.head ? 0 : state.doc.length), userEvent: 'select' }), true],
    ['edits not from the user', (state) => ({ changes: { from: state.doc.length, insert: 'a' }, annotations: quiet.of(true) }), false],
  ];
  mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  try {
    for (const [name, event, waits] of cases) {
      const view = {
        state: EditorState.create({ doc: makeNote(300 * 1024), extensions: [extension] }),
        dispatch(spec) {
          const tr = this.state.update(spec);
          this.state = tr.state;
          background.update({ transactions: [tr], docChanged: tr.docChanged });
        },
      };
      const whole = () => syntaxTree(view.state).length === view.state.doc.length && skippedTextStart(syntaxTree(view.state)) < 0;
      assert.equal(whole(), false, `${name}: the editor's own parse stops short`);
      const background = new BackgroundParse(view, { fromUser: (tr) => !tr.annotation(quiet), pauseMs: PAUSE, now: () => Date.now() });
      let slices = 0;
      const step = background.parse.step.bind(background.parse);
      background.parse.step = (state) => {
        slices++;
        return step(state);
      };
      // An event every 60 ms for 1.2 s, the first before any slice could run.
      for (let at = 0; at < 1200; at += 60) {
        view.dispatch(event(view.state));
        for (let ms = 0; ms < 60; ms++) mock.timers.tick(1);
      }
      const typed = Date.now();
      if (waits) {
        assert.equal(slices, 0, `${name}: no slice while the events come`);
        for (let ms = 60; ms < PAUSE - 1; ms++) mock.timers.tick(1);
        assert.equal(slices, 0, `${name}: no slice within the pause`);
      }
      for (let ms = 0; ms < 2000 && !whole(); ms++) mock.timers.tick(1);
      assert.ok(whole(), `${name}: the whole tree reaches the state`);
      assert.ok(slices > 0, name);
      if (waits) assert.ok(Date.now() - typed >= PAUSE - 60, `${name}: whole only after the pause`);
      else assert.ok(Date.now() <= typed, `${name}: whole while the edits came`);
      assert.equal(outline(syntaxTree(view.state)), outline(base.parse(view.state.doc.toString())), name);
      background.destroy();
    }
  } finally {
    mock.timers.reset();
  }
});

// A jump or a scroll far into text the tree does not reach: the text in view is parsed in the task
// after the view moved, even while the background parse waits for the user to pause, and only
// that text (what lies before the view is left for later). The editor's own parse of it waited
// for an idle moment, half a second in WebKit, so the first key there parsed it and drew the whole
// view again.
test('the text a jump brings into view is parsed in the next task, and only that text', () => {
  const quiet = Annotation.define();
  mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  try {
    for (const [name, where] of [['a jump to the end', (length) => length], ['a jump to the middle', (length) => Math.floor(length * 0.6)]]) {
      const view = {
        state: EditorState.create({ doc: makeNote(300 * 1024), extensions: [extension] }),
        viewport: { from: 0, to: 3000 },
        dispatches: 0,
        dispatch(spec) {
          const tr = this.state.update(spec);
          this.state = tr.state;
          this.dispatches++;
          background.update({ transactions: [tr], docChanged: tr.docChanged });
        },
      };
      // The background parse got part of the way before the jump.
      ensureSyntaxTree(view.state, 60000, 1e9);
      view.state = view.state.update({}).state;
      const background = new BackgroundParse(view, { fromUser: (tr) => !tr.annotation(quiet), now: () => Date.now() });
      const length = view.state.doc.length;
      const at = where(length);
      // The jump moves the cursor; the view's next measure moves the view there.
      view.dispatch({ selection: EditorSelection.cursor(at), userEvent: 'select' });
      view.viewport = { from: Math.max(0, at - 2500), to: Math.min(length, at + 2500) };
      background.update({ transactions: [], docChanged: false });
      assert.ok(syntaxTree(view.state).length < view.viewport.to, `${name}: the tree stops short of the view`);
      parsed = 0;
      const dispatched = view.dispatches;
      mock.timers.tick(1);
      const tree = syntaxTree(view.state);
      assert.equal(view.dispatches, dispatched + 1, `${name}: the tree is put into the state`);
      assert.ok(tree.length >= view.viewport.to, `${name}: the tree reaches the end of the view`);
      const skipped = skippedTextStart(tree);
      assert.ok(skipped >= 50000 && skipped < view.viewport.from, `${name}: text before the view is left for later`);
      assert.ok(parsed < 6 * SECTION_CHARS + 5000, `${name}: ${parsed} characters parsed`);
      const whole = base.parse(view.state.doc.toString());
      const inView = (t) => outline(t).split(' ').filter((node) => { const [from, to] = node.split('@')[1].split('-').map(Number); return from >= view.viewport.from && to <= view.viewport.to; }).join(' ');
      assert.equal(inView(tree), inView(whole), `${name}: the blocks in view are the whole text's`);
      // Nothing more is asked while the tree reaches the view; the rest comes after the pause.
      background.update({ transactions: [], docChanged: false });
      mock.timers.tick(1);
      assert.equal(view.dispatches, dispatched + 1, name);
      for (let ms = 0; ms < 3000 && skippedTextStart(syntaxTree(view.state)) >= 0; ms++) mock.timers.tick(1);
      assert.equal(outline(syntaxTree(view.state)), outline(whole), `${name}: the whole tree after the pause`);
      background.destroy();
    }
  } finally {
    mock.timers.reset();
  }
});
