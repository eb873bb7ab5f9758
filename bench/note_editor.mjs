#!/usr/bin/env node
// A 1 MB note in the note panel against the fake bridge, in Debian's Chromium and then in WebKitGTK's
// MiniBrowser (when there is one and a display): opened in the read view, switched to edit mode,
// typed into at its end (keystroke to the next painted frame), with the preview refresh that
// follows each pause in typing. Goals: read view under 1 s, typing p95 under 50 ms. In WebKit the
// engine's garbage collections are logged too, and a slow key says which one it waited behind.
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

  // Per key: when it was pressed and painted. Per refresh: its synchronous start and when the view
  // held the new text. Per save: when it was asked and answered. A slow key is then set beside what
  // ran while it waited.
  window.__keys = [];
  window.__previews = [];
  window.__saves = [];
  document.addEventListener('keydown', (event) => {
    // The event's own time: waiting behind other work before it is handled counts.
    const pressed = event.timeStamp;
    const handled = performance.now();
    requestAnimationFrame(() => {
      const frame = performance.now();
      setTimeout(() => window.__keys.push({ pressed, handled, frame, painted: performance.now() }), 0);
    });
  }, true);
  const original = renderNoteMarkdownPreview;
  // Function declarations of the page script are globals: the wrapper times each refresh.
  window.renderNoteMarkdownPreview = (text) => {
    const refresh = { start: performance.now(), end: 0, settled: 0 };
    window.__previews.push(refresh);
    original(text);
    refresh.end = performance.now();
    Promise.resolve(notePreviewSettled).then(() => { refresh.settled = performance.now(); });
  };
  // The page script's bridge binding, shared by every script of the page.
  const bridge = invoke;
  invoke = (name, args) => {
    if (name !== 'save_note_source') return bridge(name, args);
    const save = { start: performance.now(), end: 0 };
    window.__saves.push(save);
    const answer = bridge(name, args);
    Promise.resolve(answer).finally(() => { save.end = performance.now(); });
    return answer;
  };
  noteEditor.setSelectionRange(noteEditor.getValue().length);
  noteEditor.focus();
  // The jump to the end is a move of its own (a click there, or Ctrl+End) that a person makes well
  // before the first key: its scroll is drawn first, and the frame after it, which handles the
  // scroll. Typing at once put the jump's own frames into the first key's time.
  await paint();
  await paint();
  return { read, whole, edit, editWhole };
}

// The wait before a refresh after the last change (longer when the last rendering cost more).
const refreshDelay = () => Math.max(NOTE_PREVIEW_DELAY_MS, notePreviewCostMs * NOTE_PREVIEW_COST_FACTOR);

// Keystrokes in bursts of ten, 60 ms apart. Each pause after a burst ends just after the preview
// refresh starts, so that the next key lands on it, as a user starting to type again can.
// `delay` answers the page's refresh delay at the time.
async function type(press, delay) {
  for (let i = 0; i < keystrokes; i++) {
    await press(i % 10 === 9 ? ' ' : 'a');
    const pause = i % 10 === 9 ? (await delay()) + 10 : 60;
    await new Promise((resolve) => setTimeout(resolve, pause));
  }
}

// In the page, after the last key: what the run recorded.
// `clock` turns the page's times into Date.now() times.
function collect() {
  return { keys: window.__keys, previews: window.__previews, saves: window.__saves, clock: Date.now() - performance.now() };
}

// JavaScriptCore's collection log (JSC_logGC=1 on the web process): each collection's kind, pause and
// span, in Date.now() time. Its end line carries the whole cycle's length, so a start line written
// late does not matter.
function collectionLog() {
  const kinds = new Map();
  const collections = [];
  const onErrorLine = (line, at) => {
    const start = /\[GC<(\w+)>: START .*=> (Eden|Full)Collection/.exec(line);
    if (start) kinds.set(start[1], start[2].toLowerCase());
    const end = /\[GC<(\w+)>: .* p=([\d.]+)ms \(max [\d.]+\), cycle ([\d.]+)ms END/.exec(line);
    if (end && kinds.has(end[1])) {
      collections.push({ kind: kinds.get(end[1]), pause: Number(end[2]), start: at - Number(end[3]), end: at });
      kinds.delete(end[1]);
    }
  };
  return { collections, onErrorLine };
}

const SLOW_KEY_MS = 50;
const median = (values) => (values.length ? percentile(values, 0.5) : 0);

// Each key's latency and what overlapped its wait: the first key after a pause (where a refresh can
// land), a refresh (from its start until the view held the new text; `sync` when its synchronous
// start itself fell inside), a save.
function explainKeys(run) {
  const overlaps = (key, from, to) => from < key.painted && (to || Infinity) > key.pressed;
  return run.keys.map((key, index) => {
    const refresh = run.previews.find((r) => overlaps(key, r.start, r.settled));
    return {
      ...key,
      index,
      latency: key.painted - key.pressed,
      pause: index > 0 && index % 10 === 0,
      refresh,
      sync: Boolean(refresh && overlaps(key, refresh.start, refresh.end)),
      save: run.saves.some((save) => overlaps(key, save.start, save.end)),
      gc: (run.collections || []).filter((gc) => overlaps(key, gc.start, gc.end)),
    };
  });
}

function report(engine, results) {
  const row = (name, values, goal = '', unit = ' ms') => console.log(`${engine.padEnd(9)} ${name.padEnd(30)} ${values.map((v) => v.toFixed(0).padStart(6)).join(' ')}${unit}${goal ? `  (goal ${goal})` : ''}`);
  const keys = results.map(explainKeys);
  const latencies = (run, pick = () => true) => run.filter(pick).map((key) => key.latency);
  row('read view', results.map((r) => r.read), '< 1000 ms');
  row('whole note in place', results.map((r) => r.whole));
  row('edit mode', results.map((r) => r.edit));
  row('whole preview in place', results.map((r) => r.editWhole));
  row('typing median', keys.map((run) => median(latencies(run))));
  row('typing p95', keys.map((run) => percentile(latencies(run), 0.95)), 'p95 < 50 ms');
  row('first key after pause median', keys.map((run) => median(latencies(run, (key) => key.pause))));
  row('first key after pause max', keys.map((run) => Math.max(0, ...latencies(run, (key) => key.pause))));
  row('keys during a refresh', keys.map((run) => run.filter((key) => key.refresh).length), '', '');
  row('preview refreshes', results.map((r) => r.previews.length), '', '');
  row('refresh start median', results.map((r) => median(r.previews.map((p) => p.end - p.start))));
  row('refresh until settled median', results.map((r) => median(r.previews.filter((p) => p.settled).map((p) => p.settled - p.start))));
  if (results.every((r) => r.collections)) {
    // Collections that overlapped the typing, from the first key pressed to the last painted.
    const during = (run, r) => r.collections.filter((gc) => gc.start < Math.max(...run.map((k) => k.painted)) && gc.end > run[0].pressed);
    row('collections while typing', keys.map((run, at) => during(run, results[at]).length), '', '');
    row('full collections while typing', keys.map((run, at) => during(run, results[at]).filter((gc) => gc.kind === 'full').length), '', '');
    row('longest collection pause', keys.map((run, at) => Math.max(0, ...during(run, results[at]).map((gc) => gc.pause))));
  }
  row('first key after the jump', keys.map((run) => run[0].latency));
  keys.forEach((run, at) => {
    const slow = run.filter((key) => key.index === 0 || key.latency >= SLOW_KEY_MS).map((key) => {
      const notes = [key.pause && 'after pause', key.refresh && (key.sync ? 'refresh start' : 'refresh under way'), key.save && 'save',
        ...key.gc.map((gc) => `${gc.kind} GC, ${gc.pause.toFixed(0)} ms pause`)];
      // Where the wait went: queued before the key was handled, then until the frame began (the
      // key's own script and other tasks), then drawing the frame.
      const split = [key.handled - key.pressed, key.frame - key.handled, key.painted - key.frame].map((ms) => ms.toFixed(0)).join('/');
      return `#${key.index} ${key.latency.toFixed(0)} [${split}]${notes.some(Boolean) ? ` (${notes.filter(Boolean).join(', ')})` : ''}`;
    });
    console.log(`${engine.padEnd(9)} run ${at + 1} first key and keys >= ${SLOW_KEY_MS} ms [queued/to frame/frame]: ${slow.join('; ')}`);
  });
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
      await type((key) => page.keyboard.press(key === ' ' ? 'Space' : 'KeyA'), () => page.evaluate(refreshDelay));
      await page.waitForFunction((n) => window.__keys.length >= n, keystrokes);
      chromium.push(Object.assign(opened, await page.evaluate(collect)));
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
      const log = collectionLog();
      const { session, call, end } = await openWebKitSession(MINIBROWSER, 600000, { env: { JSC_logGC: '1' }, onErrorLine: log.onErrorLine });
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
        }), () => call('POST', `${session}/execute/sync`, { args: [], script: `return (${refreshDelay})();` }));
        const typed = await run(`async () => {
          while (window.__keys.length < ${keystrokes}) await new Promise((resolve) => setTimeout(resolve, 20));
          return (${collect})();
        }`);
        // In the page's time, as the keys are.
        typed.collections = log.collections.map((gc) => ({ ...gc, start: gc.start - typed.clock, end: gc.end - typed.clock }));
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
