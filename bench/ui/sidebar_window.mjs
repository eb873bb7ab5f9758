#!/usr/bin/env node
// The sidebar with a generated vault of 10,000 notes in our own window (build/bin/halvo driven by
// WebKitWebDriver, HALVO_TEST_AUTOMATION=1) on the real back end: the first browse render (the
// `list_pages_grouped` answer included), the longest main-thread block while a note written into
// the vault comes back as `notes_changed` and rebuilds the list, and the longest block and worst
// keystroke-to-frame while typing a search that the real index answers.
//   node bench/ui/sidebar_window.mjs [build folder] [runs] [notes] [work folder]
// A work folder given is kept, and its vault and index are used again by the next run.
// Goals: first render under 300 ms, no block over 100 ms during a rebuild, under 50 ms per keystroke.
// Needs a display (run it under scripts/with-display.sh) and the window_vault_gen target.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const runs = Number(process.argv[3] || 5);
const notes = Number(process.argv[4] || 10000);
const { openWebKitSession } = await import(path.join(root, 'bench/support/webkit-session.mjs'));
const { prepareWindowVault } = await import(path.join(root, 'bench/support/window-vault.mjs'));
const { MAIN_PAGE_READY, PAGE_HELPERS, SIDEBAR_FIRST_RENDER, blockProbe, median, printRow } = await import(path.join(root, 'bench/support/page-bench.mjs'));

const { vault, env, cleanUp } = prepareWindowVault(build, notes, process.argv[5], 'halvo-sidebar-window-');

// First render, with a count of the list's renders kept for the rebuild that follows.
const FIRST_RENDER = `const done = arguments[0];
  (async () => {
    window.__renders = window.__renders || 0;
    if (!window.__countingRenders) {
      window.__countingRenders = true;
      const original = renderSidebarBrowse;
      window.renderSidebarBrowse = (...args) => { window.__renders++; return original(...args); };
    }
    const firstRender = await (${SIDEBAR_FIRST_RENDER})();
    return { firstRender, rows: document.querySelectorAll('#sidebar-list .sidebar-note').length,
      groups: [...document.querySelectorAll('#sidebar-list .sidebar-group')].map((g) => g.dataset.group) };
  })().then(done, (e) => done({ error: String(e) }));`;

// Rebuild: the probe runs from before the file is written until the list was drawn again.
const REBUILD_START = `const done = arguments[0];
  window.__rendersBefore = window.__renders;
  window.__rebuildProbe = (${blockProbe})();
  done(null);`;
const REBUILD_END = `const done = arguments[0];
  ${PAGE_HELPERS}
  (async () => {
    while (window.__renders === window.__rendersBefore) await new Promise((resolve) => setTimeout(resolve, 5));
    await frame();
    await frame();
    return { rebuildBlock: window.__rebuildProbe() };
  })().then(done, (e) => done({ error: String(e) }));`;

// Typing a search, a key per frame, until the real index's hits are drawn.
const TYPING = `const done = arguments[0];
  ${PAGE_HELPERS}
  (async () => {
    const input = document.getElementById('sidebar-search-input');
    input.focus();
    const probe = (${blockProbe})();
    let worstKey = 0;
    const started = performance.now();
    for (const ch of 'garden') {
      const t = performance.now();
      input.value += ch;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await frame();
      worstKey = Math.max(worstKey, performance.now() - t);
    }
    const typed = performance.now();
    await until(() => document.querySelector('.sidebar-search-result'));
    await frame();
    const results = performance.now() - typed;
    const typingBlock = probe();
    input.value = '';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await until(() => document.querySelector('.sidebar-group[data-group="other"] .sidebar-note'));
    return { typingBlock, worstKey, results };
  })().then(done, (e) => done({ error: String(e) }));`;

const results = [];
try {
  for (let run = 0; run < runs; run++) {
    const { session, call, end } = await openWebKitSession(path.join(build, 'bin', 'halvo'), 120000, {
      args: [],
      env,
    });
    try {
      await call('POST', `${session}/execute/async`, { args: [], script: MAIN_PAGE_READY });
      const first = await call('POST', `${session}/execute/async`, { args: [], script: FIRST_RENDER });
      if (first.error) throw new Error(first.error);
      await call('POST', `${session}/execute/async`, { args: [], script: REBUILD_START });
      const added = path.join(vault, 'pages', `added-${run}.md`);
      fs.writeFileSync(added, `# Added ${run}\n\nA note written during the benchmark.\n`);
      const rebuild = await call('POST', `${session}/execute/async`, { args: [], script: REBUILD_END });
      if (rebuild.error) throw new Error(rebuild.error);
      const typing = await call('POST', `${session}/execute/async`, { args: [], script: TYPING });
      if (typing.error) throw new Error(typing.error);
      const load = os.loadavg()[0];
      results.push({ ...first, ...rebuild, ...typing, load });
      console.log(`run ${run + 1}: first render ${first.firstRender.toFixed(0)} ms (${first.rows} rows drawn; ${first.groups.join(', ')}), `
        + `rebuild block ${rebuild.rebuildBlock.toFixed(0)} ms, typing block ${typing.typingBlock.toFixed(0)} ms, `
        + `worst key ${typing.worstKey.toFixed(0)} ms, hits drawn ${typing.results.toFixed(0)} ms after the last key; load ${load.toFixed(1)}`);
      fs.rmSync(added);
    } finally {
      // The program may already have gone with its window.
      await end().catch(() => {});
    }
  }
} finally {
  cleanUp();
}

const line = (name, key, goal) => printRow('window', name, results.map((r) => r[key]), { goal: goal ? `< ${goal} ms` : '' });
console.log(`${notes} notes, ${runs} runs, load average during the runs ${median(results.map((r) => r.load)).toFixed(1)} (median)`);
line('first browse render', 'firstRender', 300);
line('longest block during a notes_changed rebuild', 'rebuildBlock', 100);
line('longest block while typing a search', 'typingBlock', 50);
line('keystroke to next frame, worst', 'worstKey', 50);
line('hits drawn after the last key (250 ms delay)', 'results', 0);
