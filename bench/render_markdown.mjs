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

// A note of ordinary parts repeated to 1 MB: headings, prose with links and wiki links, lists,
// task items, a table and a code block per section.
function makeNote(bytes) {
  const parts = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const section = [
      `## Section ${i}`,
      '',
      `Notes from the meeting on day ${i}: we discussed [[Project Plan ${i % 50}]], the [budget](https://example.com/b/${i}) and **next steps** for the *garden*.`,
      `A second paragraph with \`inline code\`, a link to [the seed list](assets/2024-05-01/seeds-${i}.png) and a footnote-like remark.`,
      '',
      `- [x] order seeds ${i}`,
      `- [ ] build the raised bed ${i}`,
      `- water every ${i % 7} days`,
      '',
      '| plant | days | spot |',
      '| --- | --- | --- |',
      `| tomato | ${i % 90} | south |`,
      `| basil | ${i % 30} | east |`,
      '',
      '```python',
      `def water_${i}(days: int) -> str:`,
      '    return "every %d days" % days',
      '```',
      '',
    ].join('\n');
    parts.push(section);
    size += section.length;
  }
  return parts.join('\n');
}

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
