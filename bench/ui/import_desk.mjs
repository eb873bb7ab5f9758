#!/usr/bin/env node
// The import desk and the change review in Chromium and in WebKitGTK's MiniBrowser, against the
// fake bridge:
//   - the change review of a 1 MB note: the summary, then the dialog drawn until its next frame;
//   - formatImportedTranscript of a 1 MB one-line transcript;
//   - a pasted image at the paste cap: from the paste until its card is drawn (the bytes read,
//     turned into the bridge's list of numbers and its JSON text on the page's thread; the back
//     end's side is not in it).
//   node bench/ui/import_desk.mjs [build folder] [runs]
import { printRow, runPageBenchmark } from '../support/page-bench.mjs';

// Runs in the page once start-up is done; answers the figures of one run.
const MEASURE = `async () => {
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const line = (i) => 'Line ' + i + ' of a long note with some words to make it wide enough.';
  const lines = [];
  for (let size = 0, i = 0; size < 1000000; i++) { lines.push(line(i)); size += lines[i].length + 1; }
  const before = lines.join('\\n');
  const after = HalvoNoteChangeReview.buildProposedBody(before, 'An appended answer.\\n\\nWith two paragraphs.', false);
  let started = performance.now();
  HalvoNoteChangeReview.summarizeChange(before, after);
  const summary = performance.now() - started;
  started = performance.now();
  const review = noteChangeReview.confirmChange({ before, after, title: 'Review', acceptLabel: 'Accept' });
  await frame();
  const reviewDrawn = performance.now() - started;
  document.querySelector('.note-change-review footer button').click();
  await review;

  const words = [];
  for (let size = 0, i = 0; size < 1000000; i++) { const s = 'This is spoken sentence number ' + i + ' of the talk.'; words.push(s); size += s.length + 1; }
  const transcript = words.join(' ');
  started = performance.now();
  const paragraphs = formatImportedTranscript(transcript).split('\\n\\n').length;
  const transcriptMs = performance.now() - started;

  // The fake bridge copies and journals every argument, which the window's bridge does not: the
  // bytes get the window bridge's one JSON text, and the import answers as for a path.
  const bridged = invoke;
  invoke = (command, args) => (command === 'import_attachment_bytes'
    ? (JSON.stringify({ cmd: command, args }), bridged('import_attachment', { filePath: '/tmp/' + args.input.fileName }))
    : bridged(command, args));
  const cap = PASTE_DROP_MAX_BYTES;
  const data = new DataTransfer();
  data.items.add(new File([new Uint8Array(cap).fill(137)], 'shot.png', { type: 'image/png' }));
  started = performance.now();
  document.getElementById('input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  while (!document.querySelector('#attachment-preview .attachment-card')) await new Promise((resolve) => setTimeout(resolve, 2));
  const pasteToCard = performance.now() - started;
  invoke = bridged;
  document.querySelector('.attachment-card-remove').click();
  return { noteChars: before.length, summary, reviewDrawn, transcriptChars: transcript.length, paragraphs, transcriptMs, cap, pasteToCard };
}`;

function report(engine, results) {
  const row = (name, key) => printRow(engine, name, results.map((r) => r[key]));
  row('review: change summary of a 1 MB note', 'summary');
  row('review: dialog drawn (1 MB note)', 'reviewDrawn');
  row('formatImportedTranscript of 1 MB', 'transcriptMs');
  row('paste at the cap until its card is drawn', 'pasteToCard');
  const r = results[0];
  console.log(`${engine.padEnd(9)} note ${r.noteChars} characters; transcript ${r.transcriptChars} characters in ${r.paragraphs} paragraphs; cap ${r.cap} bytes`);
}

await runPageBenchmark({ defaultRuns: 2, ready: 'libraryWorkspaceKey && noteChangeReview', measure: MEASURE, report });
