#!/usr/bin/env node
// The sidebar with 10,000 notes in Chromium and in WebKitGTK's MiniBrowser (the engine of our own
// window), against the fake bridge: the first browse render, the longest main-thread block while a
// `notes_changed` rebuilds the list, and the longest block per keystroke while typing a search.
//   node bench/ui/sidebar_render.mjs [build folder] [runs]
// Goals: first render under 300 ms, no block over 100 ms during a rebuild, under 50 ms per keystroke.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
process.env.HALVO_BINARY_DIR = path.resolve(process.argv[2] || path.join(root, 'build'));
const runs = Number(process.argv[3] || 5);
const { launchChromium, openPage, startServer, waitForCall } = await import(path.join(root, 'tests/e2e/pages/support/harness.mjs'));
const { openWebKitSession } = await import(path.join(root, 'bench/support/webkit-session.mjs'));
const MINIBROWSER = process.env.HALVO_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// Runs in the page once start-up is done; answers the three figures of one run.
const MEASURE = `async (notes) => {
  const types = ['meeting', 'project', 'source', 'concept', null, null, null];
  const pages = Array.from({ length: notes }, (_, i) => ({ id: 'pg_' + i, pageId: 'pg_' + i, content: 'Note ' + i,
    pageType: types[i % types.length], pageDate: i % 11 === 0 ? '2026-0' + (1 + (i % 9)) + '-1' + (i % 10) : null,
    updatedAt: '2026-05-01T10:00:00Z', filePath: 'n' + i + '.md' }));
  window.__fakeBridge.handle('list_pages_grouped', () => pages);
  window.__fakeBridge.handle('search', ({ query }) => Array.from({ length: 30 }, (_, i) => ({ blockId: 'b' + i, pageId: 'pg_' + i,
    pageTitle: 'Note ' + i, content: 'A block about ' + query + ' and other words '.repeat(12), score: 1, matchType: 'fts' })));
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const until = async (test) => { while (!test()) await new Promise((resolve) => setTimeout(resolve, 1)); };
  // The longest gap between turns of a message loop: how long the main thread was blocked.
  const probe = () => {
    const channel = new MessageChannel();
    let last = performance.now();
    let worst = 0;
    let running = true;
    channel.port1.onmessage = () => {
      const now = performance.now();
      worst = Math.max(worst, now - last);
      last = now;
      if (running) channel.port2.postMessage(0);
    };
    channel.port2.postMessage(0);
    return () => { running = false; return worst; };
  };

  syncSidebarVisibility(false);
  document.getElementById('sidebar-list').replaceChildren();
  await frame();
  const started = performance.now();
  syncSidebarVisibility(true);
  await until(() => document.querySelector('.sidebar-group[data-group="other"] .sidebar-note'));
  await frame();
  const firstRender = performance.now() - started;

  const rebuild = probe();
  const loads = window.__fakeBridge.calls.filter((c) => c.cmd === 'list_pages_grouped').length;
  window.__fakeBridge.emit('notes_changed', null);
  await until(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'list_pages_grouped').length > loads);
  await frame();
  await frame();
  const rebuildBlock = rebuild();

  const input = document.getElementById('sidebar-search-input');
  input.focus();
  const typing = probe();
  let worstKey = 0;
  for (const ch of 'entropy') {
    const t = performance.now();
    input.value += ch;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await frame();
    worstKey = Math.max(worstKey, performance.now() - t);
  }
  await until(() => document.querySelector('.sidebar-search-result'));
  await frame();
  const typingBlock = typing();
  input.value = '';
  input.dispatchEvent(new Event('input', { bubbles: true }));
  return { firstRender, rebuildBlock, typingBlock, worstKey };
}`;

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
function report(engine, results) {
  const line = (name, key, goal) => {
    const values = results.map((r) => r[key]);
    console.log(`${engine.padEnd(9)} ${name.padEnd(44)} median ${median(values).toFixed(1).padStart(7)} ms  max ${Math.max(...values).toFixed(1).padStart(7)} ms  (goal < ${goal} ms)`);
  };
  line('first browse render, 10,000 notes', 'firstRender', 300);
  line('longest block during a notes_changed rebuild', 'rebuildBlock', 100);
  line('longest block while typing a search', 'typingBlock', 50);
  line('keystroke to next frame, worst', 'worstKey', 50);
}

const server = await startServer();
try {
  const browser = await launchChromium();
  const chromium = [];
  for (let i = 0; i < runs; i++) {
    const page = await openPage(browser, server.origin, '/index.html');
    await waitForCall(page, 'get_desktop_update_state');
    await page.waitForFunction(() => libraryWorkspaceKey && sidebarControlsReady && localStorage.getItem(libraryWorkspaceKey + ':location'));
    chromium.push(await page.evaluate(`(${MEASURE})(10000)`));
    await page.close();
  }
  await browser.close();
  report('Chromium', chromium);

  if (fs.existsSync(MINIBROWSER) && process.env.DISPLAY) {
    const { session, call, end } = await openWebKitSession(MINIBROWSER, 120000);
    try {
      const webkit = [];
      for (let i = 0; i < runs; i++) {
        await call('POST', `${session}/url`, { url: server.origin + '/index.html' });
        webkit.push(await call('POST', `${session}/execute/async`, { args: [], script: `const done = arguments[0];
          const ready = () => window.__fakeBridge && window.__fakeBridge.calls.some((c) => c.cmd === 'get_desktop_update_state')
            && libraryWorkspaceKey && sidebarControlsReady && localStorage.getItem(libraryWorkspaceKey + ':location');
          const wait = () => (ready() ? (${MEASURE})(10000).then(done, (e) => done({ error: String(e) })) : setTimeout(wait, 20));
          wait();` }));
      }
      report('WebKit', webkit);
    } finally {
      await end();
    }
  } else {
    console.log('WebKit    skipped: no MiniBrowser or display');
  }
} finally {
  server.stop();
}
