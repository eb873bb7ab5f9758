#!/usr/bin/env node
// The sidebar with 10,000 notes in Chromium and in WebKitGTK's MiniBrowser (the engine of our own
// window), against the fake bridge: the first browse render, the longest main-thread block while a
// `notes_changed` rebuilds the list, and the longest block per keystroke while typing a search.
//   node bench/ui/sidebar_render.mjs [build folder] [runs]
// Goals: first render under 300 ms, no block over 100 ms during a rebuild, under 50 ms per keystroke.
import { PAGE_HELPERS, SIDEBAR_FIRST_RENDER, blockProbe, printRow, runPageBenchmark } from '../support/page-bench.mjs';

// Runs in the page once start-up is done; answers the three figures of one run.
const MEASURE = `async (notes) => {
  const types = ['meeting', 'project', 'source', 'concept', null, null, null];
  const pages = Array.from({ length: notes }, (_, i) => ({ id: 'pg_' + i, pageId: 'pg_' + i, content: 'Note ' + i,
    pageType: types[i % types.length], pageDate: i % 11 === 0 ? '2026-0' + (1 + (i % 9)) + '-1' + (i % 10) : null,
    updatedAt: '2026-05-01T10:00:00Z', filePath: 'n' + i + '.md' }));
  window.__fakeBridge.handle('list_pages_grouped', () => pages);
  window.__fakeBridge.handle('search', ({ query }) => Array.from({ length: 30 }, (_, i) => ({ blockId: 'b' + i, pageId: 'pg_' + i,
    pageTitle: 'Note ' + i, content: 'A block about ' + query + ' and other words '.repeat(12), score: 1, matchType: 'fts' })));
  ${PAGE_HELPERS}
  const probe = ${blockProbe};
  const firstRender = await (${SIDEBAR_FIRST_RENDER})();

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

function report(engine, results) {
  const line = (name, key, goal) => printRow(engine, name, results.map((r) => r[key]), { valueWidth: 7, goal: `< ${goal} ms` });
  line('first browse render, 10,000 notes', 'firstRender', 300);
  line('longest block during a notes_changed rebuild', 'rebuildBlock', 100);
  line('longest block while typing a search', 'typingBlock', 50);
  line('keystroke to next frame, worst', 'worstKey', 50);
}

await runPageBenchmark({
  defaultRuns: 5,
  ready: "libraryWorkspaceKey && sidebarControlsReady && localStorage.getItem(libraryWorkspaceKey + ':location')",
  measure: MEASURE,
  args: [10000],
  scriptTimeoutMs: 120000,
  report,
});
