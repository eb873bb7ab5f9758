// Remote images drawn where an answer shows them (each must become a link and never be fetched) and
// where a note shows them (each is kept and fetched), in every way either is drawn: whole, in pieces,
// and a change drawn off the page and put in at once. Each image's address is `base` and the name
// of the place it was drawn in.
export const ANSWER_IMAGES = ['answer-whole', 'answer-pieces', 'answer-changed'];
export const NOTE_IMAGES = ['note-whole', 'note-pieces', 'note-changed'];

// Runs in the main page; answers what the answers and the note show.
export async function drawRemoteImages(base) {
  const image = (name) => `![${name}](${base}${name}.png)`;
  // Long enough for several pieces, so that a change keeps the first ones and draws the rest anew.
  const words = Array.from({ length: 40 }, (_, i) => `Paragraph ${i} ${'words '.repeat(30)}`).join('\n\n');
  const bubble = () => {
    const element = document.createElement('div');
    element.className = 'bubble';
    document.getElementById('messages').append(element);
    return element;
  };
  const answers = [bubble(), bubble(), bubble()];
  // As a restored conversation draws an answer, as a finished run draws one, and a change.
  setMarkdownContent(answers[0], image('answer-whole'), { breaks: true });
  await setMarkdownContentInPieces(answers[1], image('answer-pieces'), { breaks: true, pieceChars: 1024 });
  await setMarkdownContentInPieces(answers[2], words, { breaks: true, pieceChars: 1024 });
  await setMarkdownContentInPieces(answers[2], `${words}\n\n${image('answer-changed')}`, { breaks: true, pieceChars: 1024 });
  const note = document.getElementById('note-content');
  setMarkdownContent(note, image('note-whole'), { breaks: false });
  const wholeShown = note.querySelectorAll('img').length;
  // As the note's view is drawn, then changed while the note is edited.
  const options = { wrap: true, pieceChars: 1024, changedPieceChars: 1024 };
  await setMarkdownContentInPieces(note, `${image('note-pieces')}\n\n${words}`, options);
  await setMarkdownContentInPieces(note, `${image('note-pieces')}\n\n${words}\n\n${image('note-changed')}`, options);
  return {
    answerImages: answers.reduce((count, answer) => count + answer.querySelectorAll('img').length, 0),
    answerLinks: answers.map((answer) => answer.querySelector('a.remote-image-link')?.getAttribute('href')),
    noteImages: wholeShown + note.querySelectorAll('img').length,
  };
}
