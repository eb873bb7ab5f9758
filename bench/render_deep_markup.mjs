#!/usr/bin/env node
// Time to render extreme notes in the note view, and the longest the page went without answering,
// in Debian's Chromium and in WebKitGTK's MiniBrowser when there is one and a display. Each case
// opens the page afresh; a case that has not finished within the limit is reported as such and
// its page closed; one still rendering but answering reports what it had at the limit.
//   node bench/render_deep_markup.mjs [build folder] [limit in seconds] [part of a case name ...]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.HALVO_BINARY_DIR = path.resolve(process.argv[2] || path.join(root, 'build'));
const limitMs = Number(process.argv[3] || 120) * 1000;
const only = process.argv.slice(4);
const { launchChromium, openPage, startServer, waitForCall } = await import(path.join(root, 'tests/e2e/pages/support/harness.mjs'));
const { openWebKitSession } = await import(path.join(root, 'bench/support/webkit-session.mjs'));
const { blockProbe } = await import(path.join(root, 'bench/support/page-bench.mjs'));
const MINIBROWSER = process.env.HALVO_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// Each text is made in the page: a 64 MiB note through the driver would measure the driver.
const CASES = {
  'list 3,000 levels, indented lines': `Array.from({ length: 3000 }, (_, i) => '  '.repeat(i) + '- item ' + i).join('\\n')`,
  'list 3,000 levels, one line': `'- '.repeat(3000) + 'item'`,
  'quote 3,000 levels, one line': `'> '.repeat(3000) + 'item'`,
  '100,000 * around a word': `'*'.repeat(50000) + 'word' + '*'.repeat(50000)`,
  '100,000 _ around a word': `'_'.repeat(50000) + 'word' + '_'.repeat(50000)`,
  'list 50 levels, indented lines': `Array.from({ length: 50 }, (_, i) => '  '.repeat(i) + '- item ' + i).join('\\n')`,
  '1.5 MB ordinary note': `makeBenchNote(1.5 * 1024 * 1024)`,
  'paragraph of 40,000 "[a "': `'[a '.repeat(40000)`,
  'paragraph of 30,000 "[[a "': `'[[a '.repeat(30000)`,
  'paragraph of 40,000 "*a "': `'*a '.repeat(40000)`,
  '3,000-row table': `'| a | b | c |\\n| --- | --- | --- |\\n' + Array.from({ length: 3000 }, (_, i) => '| ' + i + ' | row ' + i + ' | *x* |').join('\\n')`,
  '64 MiB ordinary note': `makeBenchNote(64 * 1024 * 1024)`,
  '3,000-item list with links and bold': `Array.from({ length: 3000 }, (_, i) => '- Day ' + i + ': went over the beds with [[Seeds]] and wrote **note ' + i + '** about the tomatoes, the soil and the water we gave.').join('\\n')`,
  // Laid out only near the view, and far taller than the room a skipped piece is given.
  '3.8 MiB log of 2,400 fenced blocks': `Array.from({ length: 2400 }, (_, i) => '## Run ' + i + '\\n\\n\`\`\`\\n'
    + Array.from({ length: 106 }, (_, j) => 'step ' + i + '.' + j + ' ok').join('\\n') + '\\n\`\`\`\\n').join('\\n')`,
  '64 KiB one list': `Array.from({ length: 64 * 1024 / 16 }, (_, i) => '- item ' + String(i).padStart(8, '0')).join('\\n')`,
  '256 KiB one list': `Array.from({ length: 256 * 1024 / 16 }, (_, i) => '- item ' + String(i).padStart(8, '0')).join('\\n')`,
  '1 MiB one list': `Array.from({ length: 1024 * 1024 / 16 }, (_, i) => '- item ' + String(i).padStart(8, '0')).join('\\n')`,
  '1 MiB one paragraph': `'word '.repeat(1024 * 1024 / 5)`,
  '1 MiB one code block': `'\`\`\`\\n' + 'code line;\\n'.repeat(1024 * 1024 / 11) + '\`\`\`'`,
  '1 MiB list at 64 levels': `Array.from({ length: 64 }, (_, i) => '  '.repeat(i) + '- item ' + i).join('\\n') + ('\\n' + '  '.repeat(64) + 'deep text line').repeat(1024 * 1024 / 143)`,
  '64 MiB one list': `Array.from({ length: 64 * 1024 * 1024 / 16 }, (_, i) => '- item ' + String(i).padStart(8, '0')).join('\\n')`,
  '64 MiB one paragraph': `'word '.repeat(64 * 1024 * 1024 / 5)`,
  '64 MiB one code block': `'\`\`\`\\n' + 'code line;\\n'.repeat(64 * 1024 * 1024 / 11) + '\`\`\`'`,
};

// The generator of the ordinary note, as bench/support/large-note.mjs makes it.
const largeNote = fs.readFileSync(path.join(root, 'bench/support/large-note.mjs'), 'utf8').replace('export function makeNote', 'function makeBenchNote');

// Runs in the page: renders the text as the note view does and answers the time until it is all in
// and the longest block of the main thread meanwhile; after `budget` ms, what it has so far.
const measure = (expression, budget) => `(async () => {
  ${largeNote}
  const text = ${expression};
  const stopProbe = (${blockProbe})();
  const started = performance.now();
  document.getElementById('messages').hidden = true;
  document.getElementById('library-home').hidden = true;
  document.getElementById('note-panel').classList.add('visible');
  renderNoteMarkdownPreview(text);
  const done = await Promise.race([notePreviewSettled.then(() => true), new Promise((resolve) => setTimeout(() => resolve(false), ${budget}))]);
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const total = performance.now() - started;
  return { chars: text.length, done, total, blocked: stopProbe(), nodes: document.getElementById('note-content').getElementsByTagName('*').length };
})()`;

const line = (engine, name, result, rss) => {
  const figures = result.error ? result.error : `${String(result.chars).padStart(9)} chars  ${result.done ? 'done in' : 'not done, stopped after'} ${(result.total / 1000).toFixed(2).padStart(7)} s  ` +
    `longest block ${(result.blocked / 1000).toFixed(2).padStart(7)} s  ${result.nodes} elements`;
  const memory = rss ? `  largest process ${(rss / 1024).toFixed(0)} MiB RSS` : '';
  console.log(`${engine.padEnd(9)} ${name.padEnd(36)} ${figures}${memory}`);
};

// The processes under this one (the driver, its browser and the browser's web process), by id: a
// web process held by a script that never yields outlives its driver.
function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {}
  }
  const found = [];
  const walk = (id) => {
    for (const child of children.get(id) || []) {
      found.push(child);
      walk(child);
    }
  };
  walk(pid);
  return found;
}

// The largest resident size among the processes, in KiB: the page's web (renderer) process, which
// holds the view.
function largestRss(pids) {
  let largest = 0;
  for (const pid of pids) {
    try {
      const found = /^VmRSS:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (found) largest = Math.max(largest, Number(found[1]));
    } catch {}
  }
  return largest;
}

const timeout = (ms) => new Promise((resolve) => setTimeout(() => resolve({ error: `not done within ${ms / 1000} s` }), ms));
const names = Object.keys(CASES).filter((name) => !only.length || only.some((part) => name.includes(part)));

const server = await startServer();
try {
  const browser = await launchChromium();
  for (const name of names) {
    const page = await openPage(browser, server.origin, '/index.html');
    await waitForCall(page, 'get_desktop_update_state');
    await page.waitForFunction(() => libraryWorkspaceKey && localStorage.getItem(libraryWorkspaceKey + ':location'));
    const result = await Promise.race([page.evaluate(measure(CASES[name], limitMs - 10000)).catch((error) => ({ error: String(error).split('\n')[0] })), timeout(limitMs)]);
    line('Chromium', name, result, largestRss(descendants(process.pid)));
    await Promise.race([page.close().catch(() => {}), timeout(10000)]);
  }
  await Promise.race([browser.close(), timeout(10000)]);

  if (fs.existsSync(MINIBROWSER) && process.env.DISPLAY) {
    for (const name of names) {
      // A session per case: one that did not finish cannot be stopped from the driver.
      const before = new Set(descendants(process.pid));
      const { session, call, end } = await openWebKitSession(MINIBROWSER, limitMs);
      try {
        await call('POST', `${session}/url`, { url: server.origin + '/index.html' });
        await call('POST', `${session}/execute/async`, { args: [], script: `const done = arguments[0];
          const ready = () => { try { return window.__fakeBridge && window.__fakeBridge.calls.some((c) => c.cmd === 'get_desktop_update_state')
            && libraryWorkspaceKey && localStorage.getItem(libraryWorkspaceKey + ':location'); } catch (_) { return false; } };
          const wait = () => (ready() ? done(true) : setTimeout(wait, 20));
          wait();` });
        const result = await Promise.race([call('POST', `${session}/execute/async`, { args: [],
          script: `const done = arguments[0]; ${measure(CASES[name], limitMs - 10000)}.then(done, (e) => done({ error: String(e) }));` })
          .catch((error) => ({ error: String(error).split('\n')[0].slice(0, 120) })), timeout(limitMs)]);
        line('WebKit', name, result, largestRss(descendants(process.pid).filter((pid) => !before.has(pid))));
      } finally {
        const started = descendants(process.pid).filter((pid) => !before.has(pid));
        await Promise.race([end().catch(() => {}), timeout(10000)]);
        for (const pid of started) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {}
        }
      }
    }
  } else {
    console.log('WebKit    skipped: no MiniBrowser or display');
  }
} finally {
  server.stop();
}
