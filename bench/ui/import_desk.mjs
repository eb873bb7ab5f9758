#!/usr/bin/env node
// The import desk and the change review in Chromium and in WebKitGTK's MiniBrowser, against the
// fake bridge:
//   - the change review of a 1 MB note: the summary, then the dialog drawn until its next frame;
//   - formatImportedTranscript of a 1 MB one-line transcript;
//   - a pasted image at the paste cap: from the paste until its card is drawn (the bytes read,
//     turned into the bridge's list of numbers and its JSON text on the page's thread; the back
//     end's side is not in it).
//   node bench/ui/import_desk.mjs [build folder] [runs]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
process.env.HALVO_BINARY_DIR = path.resolve(process.argv[2] || path.join(root, 'build'));
const runs = Number(process.argv[3] || 2);
const { launchChromium, openPage, startServer, waitForCall } = await import(path.join(root, 'tests/e2e/pages/support/harness.mjs'));
const { openWebKitSession } = await import(path.join(root, 'bench/support/webkit-session.mjs'));
const MINIBROWSER = process.env.HALVO_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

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

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
function report(engine, results) {
  const row = (name, key) => {
    const values = results.map((r) => r[key]);
    console.log(`${engine.padEnd(9)} ${name.padEnd(44)} median ${median(values).toFixed(1).padStart(8)} ms  max ${Math.max(...values).toFixed(1).padStart(8)} ms`);
  };
  row('review: change summary of a 1 MB note', 'summary');
  row('review: dialog drawn (1 MB note)', 'reviewDrawn');
  row('formatImportedTranscript of 1 MB', 'transcriptMs');
  row('paste at the cap until its card is drawn', 'pasteToCard');
  const r = results[0];
  console.log(`${engine.padEnd(9)} note ${r.noteChars} characters; transcript ${r.transcriptChars} characters in ${r.paragraphs} paragraphs; cap ${r.cap} bytes`);
}

const server = await startServer();
try {
  const browser = await launchChromium();
  const chromium = [];
  for (let i = 0; i < runs; i++) {
    const page = await openPage(browser, server.origin, '/index.html');
    await waitForCall(page, 'get_desktop_update_state');
    await page.waitForFunction(() => libraryWorkspaceKey && noteChangeReview);
    chromium.push(await page.evaluate(`(${MEASURE})()`));
    await page.close();
  }
  await browser.close();
  report('Chromium', chromium);

  if (fs.existsSync(MINIBROWSER) && process.env.DISPLAY) {
    const { session, call, end } = await openWebKitSession(MINIBROWSER, 300000);
    try {
      const webkit = [];
      for (let i = 0; i < runs; i++) {
        await call('POST', `${session}/url`, { url: server.origin + '/index.html' });
        webkit.push(await call('POST', `${session}/execute/async`, { args: [], script: `const done = arguments[0];
          const ready = () => window.__fakeBridge && window.__fakeBridge.calls.some((c) => c.cmd === 'get_desktop_update_state')
            && libraryWorkspaceKey && noteChangeReview;
          const wait = () => (ready() ? (${MEASURE})().then(done, (e) => done({ error: String(e) })) : setTimeout(wait, 20));
          wait();` }));
      }
      if (webkit.some((r) => r.error)) console.log('WebKit errors', webkit.map((r) => r.error));
      else report('WebKit', webkit);
    } finally {
      await end();
    }
  } else {
    console.log('WebKit    skipped: no MiniBrowser or display');
  }
} finally {
  server.stop();
}
