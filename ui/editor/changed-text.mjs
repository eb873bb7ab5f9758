// The editor's text for a reader that reads it again after each pause in typing (the note's
// preview): built from the text read last and the changes made since. Copying a long note's text
// out of the editor's lines, and joining that copy into one string, held the page for 10-20 ms in
// WebKit; a few slices of the last text and the inserted parts join in well under one.
import { ChangeSet } from '@codemirror/state';

export class ChangedText {
  // `value`: the text the editor was created with, `length` its document's length. The document
  // splits lines at "\r\n" and "\r" too and gives them back joined by "\n", so a text that holds
  // "\r" is not the document's text: the first read copies it out.
  constructor(value, length) {
    this.text = typeof value === 'string' && value.length === length && !value.includes('\r') ? value : null;
    this.changes = ChangeSet.empty(length);
  }

  // Every change of the document, in order, the reader's own or not.
  noteChanges(changes) {
    this.changes = this.changes.compose(changes);
  }

  // The document's text, as doc.toString() gives it.
  read(doc) {
    let text;
    if (this.text === null) {
      text = doc.toString();
    } else {
      const before = this.text;
      let at = 0;
      text = '';
      this.changes.iterChanges((fromA, toA, fromB, toB, inserted) => {
        text += before.slice(at, fromA) + inserted.toString();
        at = toA;
      });
      text += before.slice(at);
    }
    this.text = text;
    this.changes = ChangeSet.empty(doc.length);
    return text;
  }
}
