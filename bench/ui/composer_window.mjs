#!/usr/bin/env node
// The composer's note search with a generated vault of 10,000 notes in our own window
// (build/bin/halvo driven by WebKitWebDriver, HALVO_TEST_AUTOMATION=1) on the real back end: a
// query typed a key per frame, then the time from its last key until its results are drawn, less
// the composer's 200 ms search delay. The first search of a launch also loads the vault's page
// list (its titles and types), so it is reported apart from the later ones.
//   node bench/ui/composer_window.mjs [build folder] [runs] [notes] [work folder]
// A work folder given is kept, and its vault and index are used again by the next run.
// Needs a display (run it under scripts/with-display.sh) and the window_vault_gen target.
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const runs = Number(process.argv[3] || 3);
const notes = Number(process.argv[4] || 10000);
const { openWebKitSession } = await import(path.join(root, 'bench/support/webkit-session.mjs'));
const { prepareWindowVault } = await import(path.join(root, 'bench/support/window-vault.mjs'));
const { MAIN_PAGE_READY, PAGE_HELPERS, blockProbe, median, printRow } = await import(path.join(root, 'bench/support/page-bench.mjs'));

const SEARCH_DELAY_MS = 200;
// Implicit searches (a short title-like text) and explicit ones ("!s"), common and rare words.
const QUERIES = ['garden', 'river forest', '!s weekly budget', 'term1234', '!s mountain', 'kitchen recipe', '!s term77', 'physics'];

const { vault, env, cleanUp } = prepareWindowVault(build, notes, process.argv[5], 'halvo-composer-window-');

// Types one query into an emptied composer; answers the time from its last key until its results
// were drawn, less the search delay, the longest main-thread block meanwhile and the items drawn.
const TYPE_QUERY = `const done = arguments[1];
  const query = arguments[0];
  ${PAGE_HELPERS}
  (async () => {
    const input = document.getElementById('input');
    const list = document.getElementById('composer-results');
    input.focus();
    input.value = '';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await frame();
    let typed = 0;
    let drawnAt = 0;
    const observer = new MutationObserver(() => {
      if (typed && !drawnAt && !list.hidden && list.querySelector('.composer-result-item')) drawnAt = performance.now();
    });
    observer.observe(list, { childList: true, attributes: true });
    const probe = (${blockProbe})();
    for (let i = 1; i <= query.length; i++) {
      input.value = query.slice(0, i);
      if (i === query.length) typed = performance.now();
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await frame();
    }
    await until(() => drawnAt);
    await frame();
    const drawn = performance.now() - typed - ${SEARCH_DELAY_MS};
    observer.disconnect();
    return { drawn, block: probe(), items: list.querySelectorAll('.composer-result-item').length, mode: list.getAttribute('data-mode') };
  })().then(done, (e) => done({ error: String(e) }));`;

const first = [];
const later = [];
const blocks = [];
const loads = [];
try {
  for (let run = 0; run < runs; run++) {
    const { session, call, end } = await openWebKitSession(path.join(build, 'bin', 'halvo'), 120000, { args: [], env });
    try {
      await call('POST', `${session}/execute/async`, { args: [], script: MAIN_PAGE_READY });
      const figures = [];
      for (const query of QUERIES) {
        const result = await call('POST', `${session}/execute/async`, { args: [query], script: TYPE_QUERY });
        if (result.error) throw new Error(result.error);
        figures.push(result);
      }
      const load = os.loadavg()[0];
      loads.push(load);
      first.push(figures[0].drawn);
      later.push(...figures.slice(1).map((f) => f.drawn));
      blocks.push(...figures.map((f) => f.block));
      console.log(`run ${run + 1}: ${figures.map((f, i) => `${QUERIES[i]} ${f.drawn.toFixed(0)} ms (${f.items} ${f.mode}, block ${f.block.toFixed(0)})`).join('; ')}; load ${load.toFixed(1)}`);
    } finally {
      // The program may already have gone with its window.
      await end().catch(() => {});
    }
  }
} finally {
  cleanUp();
}

console.log(`${notes} notes in ${vault}, ${runs} runs of ${QUERIES.length} queries, load average ${median(loads).toFixed(1)} (median)`);
printRow('window', 'first search of a launch (loads the page list)', first, { nameWidth: 50 });
printRow('window', 'later searches, key to drawn less the delay', later, { nameWidth: 50 });
printRow('window', 'longest main-thread block per search', blocks, { nameWidth: 50 });
