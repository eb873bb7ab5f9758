// Code colouring for rendered Markdown: highlight.js with the grammars notes use most, loaded by
// the main page the first time a rendered element holds a code block. Publishes HalvoSyntaxHighlight.
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import css from 'highlight.js/lib/languages/css';
import diff from 'highlight.js/lib/languages/diff';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import markdown from 'highlight.js/lib/languages/markdown';
import plaintext from 'highlight.js/lib/languages/plaintext';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';

// Grammar -> the names a fence may use for it (13 grammars under 26 names).
const LANGUAGES: Array<[string, Parameters<typeof hljs.registerLanguage>[1], string[]]> = [
  ['bash', bash, ['shell', 'sh', 'zsh']],
  ['css', css, []],
  ['diff', diff, []],
  ['javascript', javascript, ['js', 'jsx']],
  ['json', json, []],
  ['markdown', markdown, ['md']],
  ['plaintext', plaintext, ['text']],
  ['python', python, ['py']],
  ['rust', rust, ['rs']],
  ['sql', sql, []],
  ['typescript', typescript, ['ts', 'tsx']],
  ['xml', xml, ['html']],
  ['yaml', yaml, ['yml']],
];

for (const [name, grammar, aliases] of LANGUAGES) {
  hljs.registerLanguage(name, grammar);
  // The grammars carry aliases of their own; only ours count, so each name means one grammar.
  const language = hljs.getLanguage(name);
  if (language) language.aliases = [];
  hljs.registerAliases(aliases, { languageName: name });
}
hljs.configure({ ignoreUnescapedHTML: true });

const MERMAID_CLASS_RE = /(^|\s)(language-mermaid|lang-mermaid|mermaid)(\s|$)/;

function highlightInto(root: ParentNode): void {
  for (const element of Array.from(root.querySelectorAll<HTMLElement>('pre code'))) {
    if (element.getAttribute('data-highlighted') === 'true') continue;
    if (MERMAID_CLASS_RE.test(element.className)) continue;
    hljs.highlightElement(element);
    element.setAttribute('data-highlighted', 'true');
  }
}

(globalThis as unknown as { HalvoSyntaxHighlight: unknown }).HalvoSyntaxHighlight = Object.freeze({ highlightInto });
