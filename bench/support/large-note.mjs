// The generated note the page benchmarks share.

// A note of ordinary parts repeated to 1 MB: headings, prose with links and wiki links, lists,
// task items, a table and a code block per section.
export function makeNote(bytes) {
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
