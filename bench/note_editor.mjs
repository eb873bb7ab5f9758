#!/usr/bin/env node
// A 1 MB note in the note panel against the fake bridge, in Debian's Chromium and then in WebKitGTK's
// MiniBrowser (when there is one and a display): opened in the read view, switched to edit mode,
// typed into at its end (keystroke to the next painted frame), with the preview refresh that
// follows each pause in typing. Goals: read view under 1 s, typing p95 under 50 ms.
//   node bench/note_editor.mjs [build folder] [keystrokes] [runs]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.HALVO_BINARY_DIR = path.resolve(process.argv[2] || path.join(root, 'build'));
const keystrokes = Number(process.argv[3] || 60);
const runs = Number(process.argv[4] || 1);
const MINIBROWSER = process.env.HALVO_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const { launchChromium, openPage, startServer } = await import(path.join(root, 'tests/e2e/pages/support/harness.mjs'));
const { openWebKitSession } = await import(path.join(root, 'bench/support/webkit-session.mjs'));
const { makeNote } = await import(path.join(root, 'bench/support/large-note.mjs'));

const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];

// In the page: opens the note, then edit mode; answers the times. Ends with the cursor at the end
// of the text and the keystroke probe in place.
async function openAndEdit() {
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
  const editWhole = performance.now() - start;

  window.__keyLatency = [];
  window.__previews = [];
  document.addEventListener('keydown', (event) => {
    // The event's own time: waiting behind other work before it is handled counts.
    const pressed = event.timeStamp;
    requestAnimationFrame(() => setTimeout(() => window.__keyLatency.push(performance.now() - pressed), 0));
  }, true);
  const original = renderNoteMarkdownPreview;
  // Function declarations of the page script are globals: the wrapper times each refresh.
  window.renderNoteMarkdownPreview = (text) => {
    const started = performance.now();
    original(text);
    window.__previews.push(performance.now() - started);
  };
  noteEditor.setSelectionRange(noteEditor.getValue().length);
  noteEditor.focus();
  return { read, whole, edit, editWhole };
}

// Keystrokes in bursts of ten, 60 ms apart, with a pause after each burst long enough for the
// preview refresh (120 ms after the last change, longer when a refresh costs more) to run while
// the user starts typing again.
async function type(press) {
  for (let i = 0; i < keystrokes; i++) {
    await press(i % 10 === 9 ? ' ' : 'a');
    await new Promise((resolve) => setTimeout(resolve, i % 10 === 9 ? 400 : 60));
  }
}

function report(engine, results) {
  const row = (name, values, goal = '') => console.log(`${engine.padEnd(9)} ${name.padEnd(30)} ${values.map((v) => v.toFixed(0).padStart(6)).join(' ')} ms${goal ? `  (goal ${goal})` : ''}`);
  row('read view', results.map((r) => r.read), '< 1000 ms');
  row('whole note in place', results.map((r) => r.whole));
  row('edit mode', results.map((r) => r.edit));
  row('whole preview in place', results.map((r) => r.editWhole));
  row('typing median', results.map((r) => percentile(r.latency, 0.5)));
  row('typing p95', results.map((r) => percentile(r.latency, 0.95)), 'p95 < 50 ms');
  row('preview refreshes', results.map((r) => r.previews.length));
  row('preview refresh median', results.map((r) => (r.previews.length ? percentile(r.previews, 0.5) : 0)));
}

const body = makeNote(1024 * 1024);
const fake = { journal: false, notes: [{ pageId: 'pg_big', title: 'Big note', filePath: 'big.md', body }] };
const ready = () => typeof libraryWorkspaceKey === 'string' && libraryWorkspaceKey !== '';
const server = await startServer();
try {
  console.log(`note: ${body.length} characters, ${keystrokes} keys a run`);
  const browser = await launchChromium();
  const chromium = [];
  try {
    for (let run = 0; run < runs; run++) {
      const page = await openPage(browser, server.origin, '/index.html', { fake });
      await page.waitForFunction(ready);
      const opened = await page.evaluate(openAndEdit);
      await type((key) => page.keyboard.press(key === ' ' ? 'Space' : 'KeyA'));
      await page.waitForFunction((n) => window.__keyLatency.length >= n, keystrokes);
      chromium.push(Object.assign(opened, await page.evaluate(() => ({ latency: window.__keyLatency, previews: window.__previews }))));
      await page.close();
    }
  } finally {
    await browser.close();
  }
  report('Chromium', chromium);

  if (!fs.existsSync(MINIBROWSER) || !process.env.DISPLAY) {
    console.log('WebKit    skipped: no MiniBrowser or display');
  } else {
    const webkit = [];
    // A browser of its own for each run, as our window loads its page once: a second load in the same
    // browser typed about seven times slower, behind what the first run left in that browser.
    for (let i = 0; i < runs; i++) {
      const { session, call, end } = await openWebKitSession(MINIBROWSER, 600000);
      const run = (script) => call('POST', `${session}/execute/async`, { args: [], script: `const done = arguments[0];
        Promise.resolve().then(${script}).then(done, (error) => done({ error: String(error && error.stack || error) }));` });
      try {
        await call('POST', `${session}/url`, { url: server.origin + '/index.html' });
        await call('POST', `${session}/execute/sync`, { args: [], script: `localStorage.clear(); sessionStorage.setItem('halvo_fake_bridge', ${JSON.stringify(JSON.stringify(fake))});` });
        await call('POST', `${session}/url`, { url: server.origin + '/index.html' });
        await run(`async () => { while (!(${ready})()) await new Promise((resolve) => setTimeout(resolve, 20)); }`);
        const opened = await run(openAndEdit.toString());
        if (opened && opened.error) throw new Error(opened.error);
        await type((key) => call('POST', `${session}/actions`, {
          actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
        }));
        const typed = await run(`async () => {
          while (window.__keyLatency.length < ${keystrokes}) await new Promise((resolve) => setTimeout(resolve, 20));
          return { latency: window.__keyLatency, previews: window.__previews };
        }`);
        webkit.push(Object.assign(opened, typed));
      } finally {
        await end();
      }
    }
    report('WebKit', webkit);
  }
} finally {
  server.stop();
}
