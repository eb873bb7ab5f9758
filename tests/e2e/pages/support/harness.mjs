// Page tests in Debian's Chromium: the embedded pages served by the C++ test server with the fake
// bridge first in their head. Every page a test opens fails the test on a security-policy
// violation, an uncaught error or an unhandled rejection.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..', '..');
const binaryDir = process.env.HALVO_BINARY_DIR || path.join(repoRoot, 'build');
export const screenshotDir = path.join(binaryDir, 'test-screenshots');

const { chromium } = await import(path.join(repoRoot, 'node_modules/playwright-core/index.mjs'));

export async function startServer() {
  const program = process.env.HALVO_UI_TEST_SERVER || path.join(binaryDir, 'bin', 'halvo-ui-test-server');
  const child = spawn(program, ['--fake-bridge', path.join(here, '..', 'fake-bridge.js')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const match = /listening on (\d+)/.exec(text);
      if (match) resolve(Number(match[1]));
    });
    child.on('exit', (code) => reject(new Error(`test server exited with ${code}`)));
  });
  return { origin: `http://127.0.0.1:${port}`, stop: () => child.kill() };
}

export async function launchChromium() {
  return chromium.launch({
    executablePath: process.env.HALVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// The longest a test waits for a state of the page, in the driver and in the page's own waits:
// generous, as a loaded two-core machine takes seconds to draw a diagram; a fault still fails fast.
export const PAGE_WAIT_MS = Number(process.env.HALVO_PAGE_TIMEOUT_MS || 120000);

// Records faults from the first script on; reads the fake bridge's settings from session storage;
// gives the page's own waits their limit (`__pageWaitMs`).
function faultRecorder({ settings, waitMs }) {
  window.__pageFaults = [];
  window.__pageWaitMs = waitMs;
  if (settings) window.sessionStorage.setItem('halvo_fake_bridge', settings);
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__pageFaults.push(`policy: ${event.violatedDirective} blocked ${event.blockedURI || 'inline'} (${event.sourceFile}:${event.lineNumber})`);
  });
  window.addEventListener('unhandledrejection', (event) => window.__pageFaults.push(`unhandled rejection: ${event.reason}`));
}

// Opens a page and returns it with `assertClean`, which fails on any recorded fault. `routes`:
// [url, handler] pairs in place before the page's first request, as `page.route` takes them.
export async function openPage(browser, origin, pagePath, { viewport = { width: 1200, height: 800 }, fake, storage, reducedMotion, routes = [] } = {}) {
  const context = await browser.newContext({ viewport, reducedMotion: reducedMotion ? 'reduce' : 'no-preference' });
  // Outside addresses (video thumbnails) never leave the machine.
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  for (const [url, handler] of routes) await context.route(url, handler);
  const page = await context.newPage();
  page.setDefaultTimeout(PAGE_WAIT_MS);
  const errors = [];
  page.on('pageerror', (error) => errors.push(`uncaught: ${error.message}`));
  // A page asset that failed to arrive leaves the page unstyled or without a bundle, and the test
  // then fails far from the cause: said on stderr. Aborts by the test's own routes (ERR_FAILED) and
  // by closing the page (ERR_ABORTED) are left out.
  page.on('requestfailed', (request) => {
    const failure = request.failure()?.errorText || '';
    if (request.url().startsWith(origin) && !/ERR_(FAILED|ABORTED)$/.test(failure)) {
      console.error(`page request failed: ${request.url()} (${failure})`);
    }
  });
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/.test(message.text())) errors.push(`console: ${message.text()}`);
  });
  // HALVO_PAGE_CPU_SLOWDOWN=N runs each page's scripts N times slower, as a busy machine does.
  const slowdown = Number(process.env.HALVO_PAGE_CPU_SLOWDOWN || 1);
  if (slowdown > 1) await (await context.newCDPSession(page)).send('Emulation.setCPUThrottlingRate', { rate: slowdown });
  await page.addInitScript(faultRecorder, { settings: fake ? JSON.stringify(fake) : null, waitMs: PAGE_WAIT_MS });
  if (storage) {
    await page.addInitScript((entries) => {
      if (window.sessionStorage.getItem('__storage_seeded')) return;
      window.sessionStorage.setItem('__storage_seeded', '1');
      for (const [key, value] of Object.entries(entries)) window.localStorage.setItem(key, value);
    }, storage);
  }
  // A load that never ends is named by what it still waits for.
  const pending = new Map();
  page.on('request', (request) => pending.set(request, Date.now()));
  page.on('requestfinished', (request) => pending.delete(request));
  page.on('requestfailed', (request) => pending.delete(request));
  try {
    await page.goto(origin + pagePath);
  } catch (error) {
    const now = Date.now();
    console.error(`${pagePath} did not load; waiting for: ${[...pending].map(([request, at]) => `${request.url()} (${now - at} ms)`).join(', ') || 'nothing'}`);
    throw error;
  }
  page.assertClean = async () => {
    const faults = await page.evaluate(() => window.__pageFaults || []).catch(() => []);
    assert.deepEqual([...errors, ...faults], [], 'the page ran without faults');
  };
  page.close = ((close) => async () => {
    await close.call(page);
    await context.close();
  })(page.close);
  return page;
}

// One server and one browser for the test file, started before its tests and closed after them.
// Answers `visit(pagePath, options)`, which opens a page in them as openPage does.
export function usePages() {
  const shared = {};
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launchChromium();
  });
  after(async () => {
    await shared.browser?.close();
    shared.server?.stop();
  });
  return (pagePath, options) => openPage(shared.browser, shared.server.origin, pagePath, options);
}

export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + '.png') });
}

// Waits for a condition of the test's own side (the dialogs a page raised, which the page cannot
// see), as long as the driver waits for the page; `condition` may answer a promise.
export async function until(condition, what = 'a condition of the test') {
  const limit = Date.now() + PAGE_WAIT_MS;
  while (!(await condition())) {
    if (Date.now() > limit) throw new Error(`waited ${PAGE_WAIT_MS} ms for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Checks that `read()` comes to answer `want` (deep-equal): for a result that comes on a later task
// of the page (an answer of the bridge, a frame). Fails with what it read last.
export async function eventually(read, want, message) {
  await until(async () => isDeepStrictEqual(await read(), want)).catch(() => {});
  assert.deepEqual(await read(), want, message);
}

// Waits until the page's fake bridge saw a call of the command (start-up runs in the background).
export async function waitForCall(page, command) {
  await page.waitForFunction((name) => window.__fakeBridge && window.__fakeBridge.calls.some((c) => c.cmd === name), command);
}
