// The note editor bundle: CodeMirror 6 with Markdown support. This build only publishes the editor
// libraries' entry point; the note workspace fills in HalvoNoteEditor's behaviour.
import { markdown } from '@codemirror/lang-markdown';
import { EditorState } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';

interface MountOptions {
  parent: HTMLElement;
  doc?: string;
  onChange?: (text: string) => void;
}

function mount(options: MountOptions) {
  const view = new EditorView({
    parent: options.parent,
    state: EditorState.create({
      doc: options.doc ?? '',
      extensions: [
        history(),
        keymap.of([...defaultKeymap, ...historyKeymap]),
        markdown(),
        EditorView.lineWrapping,
        EditorView.updateListener.of((update) => {
          if (update.docChanged && options.onChange) options.onChange(update.state.doc.toString());
        }),
      ],
    }),
  });
  return {
    getText: () => view.state.doc.toString(),
    setText: (text: string) => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } }),
    focus: () => view.focus(),
    destroy: () => view.destroy(),
  };
}

(globalThis as unknown as { HalvoNoteEditor: unknown }).HalvoNoteEditor = Object.freeze({ mount });
