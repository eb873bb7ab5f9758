#!/usr/bin/env node
// Time of renderMarkdown (parse and sanitise) for a generated 1 MB note in the main page, in
// Debian's Chromium, and of the full setMarkdownContent with code colouring.
//   node bench/render_markdown.mjs [build folder] [runs]
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.HALVO_BINARY_DIR = path.resolve(process.argv[2] || path.join(root, 'build'));
const runs = Number(process.argv[3] || 7);
const { launchChromium, openPage, startServer, waitForCall } = await import(path.join(root, 'tests/e2e/pages/support/harness.mjs'));
const { makeNote } = await import(path.join(root, 'bench/support/large-note.mjs'));

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = await startServer();
const browser = await launchChromium();
try {
  const page = await openPage(browser, server.origin, '/index.html');
  await waitForCall(page, 'get_desktop_update_state');
  const note = makeNote(1024 * 1024);
  const timings = await page.evaluate(
    async ({ text, count }) => {
      const render = [];
      const full = [];
      const element = document.getElementById('note-content');
      for (let i = 0; i < count; i++) {
        let start = performance.now();
        const html = renderMarkdown(text, { breaks: false });
        render.push(performance.now() - start);
        if (!html) throw new Error('nothing rendered');
        start = performance.now();
        setMarkdownContent(element, text, { breaks: false });
        await enhanceRenderedMarkdown(element);
        full.push(performance.now() - start);
      }
      return { render, full };
    },
    { text: note, count: runs },
  );
  console.log(`note: ${note.length} characters`);
  console.log(`renderMarkdown: median ${median(timings.render).toFixed(0)} ms, min ${Math.min(...timings.render).toFixed(0)} ms over ${runs} runs`);
  console.log(`setMarkdownContent with code colouring: median ${median(timings.full).toFixed(0)} ms over ${runs} runs`);
} finally {
  await browser.close();
  server.stop();
}
