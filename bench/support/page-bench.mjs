// The run shared by the page benchmarks: the main page against the fake bridge, first in Chromium,
// then in WebKitGTK's MiniBrowser when there is one and a display (rendering as our window does on
// this machine, see webkit-session.mjs). Each run opens the page afresh, waits for start-up and for
// `ready` (an expression in the page), then answers what the page function `measure` answers;
// `report(engine, results)` prints each engine's figures.
// The command line is `[build folder] [runs]`.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const MINIBROWSER = process.env.HALVO_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

export const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

// One line of figures: the median and the worst of `values`.
export function printRow(engine, name, values, { nameWidth = 44, valueWidth = 8, unit = 'ms', goal = '' } = {}) {
  const figure = (value) => value.toFixed(1).padStart(valueWidth);
  console.log(`${engine.padEnd(9)} ${name.padEnd(nameWidth)} median ${figure(median(values))} ${unit}  max ${figure(Math.max(...values))} ${unit}${goal ? `  (goal ${goal})` : ''}`);
}

// `fake` seeds the fake bridge's settings before start-up; `args` go to `measure` as JSON values.
export async function runPageBenchmark({ defaultRuns, ready, measure, args = [], fake = null, scriptTimeoutMs = 300000, report }) {
  // The harness reads the build folder when it loads.
  process.env.HALVO_BINARY_DIR = path.resolve(process.argv[2] || path.join(root, 'build'));
  const runs = Number(process.argv[3] || defaultRuns);
  const { launchChromium, openPage, startServer, waitForCall } = await import(path.join(root, 'tests/e2e/pages/support/harness.mjs'));
  const { openWebKitSession } = await import(path.join(root, 'bench/support/webkit-session.mjs'));
  const call = `(${measure})(${args.map((arg) => JSON.stringify(arg)).join(', ')})`;

  const server = await startServer();
  try {
    const browser = await launchChromium();
    const chromium = [];
    for (let i = 0; i < runs; i++) {
      const page = await openPage(browser, server.origin, '/index.html', fake ? { fake } : {});
      await waitForCall(page, 'get_desktop_update_state');
      await page.waitForFunction(ready);
      chromium.push(await page.evaluate(call));
      await page.close();
    }
    await browser.close();
    report('Chromium', chromium);

    if (fs.existsSync(MINIBROWSER) && process.env.DISPLAY) {
      const { session, call: driver, end } = await openWebKitSession(MINIBROWSER, scriptTimeoutMs);
      try {
        const webkit = [];
        for (let i = 0; i < runs; i++) {
          await driver('POST', `${session}/url`, { url: server.origin + '/index.html' });
          if (fake) {
            await driver('POST', `${session}/execute/sync`, { args: [], script: `localStorage.clear(); sessionStorage.setItem('halvo_fake_bridge', ${JSON.stringify(JSON.stringify(fake))});` });
            await driver('POST', `${session}/url`, { url: server.origin + '/index.html' });
          }
          webkit.push(await driver('POST', `${session}/execute/async`, { args: [], script: `const done = arguments[0];
            const ready = () => window.__fakeBridge && window.__fakeBridge.calls.some((c) => c.cmd === 'get_desktop_update_state')
              && (${ready});
            const wait = () => (ready() ? ${call}.then(done, (e) => done({ error: String(e) })) : setTimeout(wait, 20));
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
}

// An asynchronous WebDriver script that answers once the main page's start-up has run to its last
// step (no icon placeholder left, the workspace location stored).
export const MAIN_PAGE_READY = `const done = arguments[0];
  const check = () => { try {
    if (typeof libraryWorkspaceKey === 'string' && libraryWorkspaceKey && !document.querySelector('i[data-halvo-icon]')
      && sidebarControlsReady && localStorage.getItem(libraryWorkspaceKey + ':location')) return done(true);
  } catch (_) {} setTimeout(check, 20); };
  check();`;

// Runs in the page: starts measuring the longest gap between turns of a message loop (how long
// the main thread was blocked) and answers the function that stops it and answers that gap.
export function blockProbe() {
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
  return () => {
    running = false;
    return worst;
  };
}

// Page-side helpers for the measuring scripts: the next painted frame, and a wait on a condition.
export const PAGE_HELPERS = `const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const until = async (test) => { while (!test()) await new Promise((resolve) => setTimeout(resolve, 1)); };`;

// An async function for the page: the sidebar list emptied and shown again, until the rows of its
// long "other" group are in place and drawn; answers the milliseconds that took.
export const SIDEBAR_FIRST_RENDER = `async () => {
  ${PAGE_HELPERS}
  syncSidebarVisibility(false);
  document.getElementById('sidebar-list').replaceChildren();
  await frame();
  const started = performance.now();
  syncSidebarVisibility(true);
  await until(() => document.querySelector('.sidebar-group[data-group="other"] .sidebar-note'));
  await frame();
  return performance.now() - started;
}`;
