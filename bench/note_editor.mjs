#!/usr/bin/env node
// A 1 MB note in the note panel, in Debian's Chromium against the fake bridge: opened in the read
// view, switched to edit mode, typed into at its end (keystroke to the next painted frame), and
// the preview refresh that follows a pause in typing. Goals: read view under 1 s, typing p95
// under 50 ms.
//   node bench/note_editor.mjs [build folder] [keystrokes]
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.HALVO_BINARY_DIR = path.resolve(process.argv[2] || path.join(root, 'build'));
const keystrokes = Number(process.argv[3] || 60);
const { launchChromium, openPage, startServer } = await import(path.join(root, 'tests/e2e/pages/support/harness.mjs'));
const { makeNote } = await import(path.join(root, 'bench/support/large-note.mjs'));

const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];

const server = await startServer();
const browser = await launchChromium();
try {
  const body = makeNote(1024 * 1024);
  const page = await openPage(browser, server.origin, '/index.html', {
    fake: { journal: false, notes: [{ pageId: 'pg_big', title: 'Big note', filePath: 'big.md', body }] },
  });
  await page.waitForFunction(() => typeof libraryWorkspaceKey === 'string' && libraryWorkspaceKey !== '');
  const open = await page.evaluate(async () => {
    // The next painted frame.
    const paint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    let start = performance.now();
    await attemptNoteNavigation({ pageId: 'pg_big' }, { source: 'search' });
    await paint();
    const read = performance.now() - start;
    // A long note's later pieces come in between frames.
    await notePreviewSettled;
    await paint();
    const whole = performance.now() - start;
    start = performance.now();
    await enterNoteEditMode();
    await paint();
    const edit = performance.now() - start;
    await notePreviewSettled;
    await paint();
    return { read, whole, edit, editWhole: performance.now() - start };
  });

  // Keystrokes in bursts of ten, 60 ms apart, with a pause after each burst long enough for the
  // preview refresh (120 ms after the last change) to run while the user starts typing again.
  await page.evaluate(() => {
    window.__keyLatency = [];
    window.__previews = [];
    document.addEventListener('keydown', (event) => {
      const pressed = event.timeStamp;
      requestAnimationFrame(() => setTimeout(() => window.__keyLatency.push(performance.now() - pressed), 0));
    }, true);
    const original = renderNoteMarkdownPreview;
    // Function declarations of the page script are globals: the wrapper times each refresh.
    window.renderNoteMarkdownPreview = (text) => {
      const start = performance.now();
      original(text);
      window.__previews.push(performance.now() - start);
    };
    noteEditor.setSelectionRange(noteEditor.getValue().length);
    noteEditor.focus();
  });
  for (let i = 0; i < keystrokes; i++) {
    await page.keyboard.press(i % 10 === 9 ? 'Space' : 'KeyA');
    await new Promise((resolve) => setTimeout(resolve, i % 10 === 9 ? 400 : 60));
  }
  await page.waitForFunction((n) => window.__keyLatency.length >= n, keystrokes);
  const typing = await page.evaluate(() => ({ latency: window.__keyLatency, previews: window.__previews }));
  const p95 = percentile(typing.latency, 0.95);
  const median = percentile(typing.latency, 0.5);
  console.log(`note: ${body.length} characters`);
  console.log(`read view: ${open.read.toFixed(0)} ms (goal < 1000 ms), whole note in place ${open.whole.toFixed(0)} ms`);
  console.log(`edit mode: ${open.edit.toFixed(0)} ms, whole preview in place ${open.editWhole.toFixed(0)} ms`);
  console.log(`typing: keystroke to paint median ${median.toFixed(1)} ms, p95 ${p95.toFixed(1)} ms over ${typing.latency.length} keys (goal p95 < 50 ms)`);
  if (typing.previews.length) {
    console.log(`preview refresh: ${typing.previews.length} runs, median ${percentile(typing.previews, 0.5).toFixed(0)} ms`);
  }
  await page.close();
} finally {
  await browser.close();
  server.stop();
}
