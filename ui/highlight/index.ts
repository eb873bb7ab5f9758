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

// A long note can hold thousands of code blocks; colouring them all at once stalls the page for
// seconds. Past this many, each block is coloured when it scrolls near the view.
const EAGER_BLOCKS = 24;
const NEAR_VIEW_MARGIN = '1200px 0px';

function highlightBlock(element: HTMLElement): void {
  if (element.getAttribute('data-highlighted') === 'true') return;
  hljs.highlightElement(element);
  element.setAttribute('data-highlighted', 'true');
}

// The nearest ancestor that scrolls: the observer's root, so that its margin reaches past what that
// container clips (the window's own margin stops there). A block's own pre scrolls sideways only.
function scrollingAncestor(element: HTMLElement): Element | null {
  const start = element.closest('pre') || element;
  for (let node = start.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return node;
  }
  return null;
}

type Watch = { observer: IntersectionObserver; waiting: Set<Element> };
const watches = new Map<Element | null, Watch>();

function watchFor(root: Element | null): Watch {
  let watch = watches.get(root);
  if (!watch) {
    const waiting = new Set<Element>();
    const observer = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        observer.unobserve(entry.target);
        waiting.delete(entry.target);
        if (entry.target.isConnected) highlightBlock(entry.target as HTMLElement);
      }
    }, { root, rootMargin: NEAR_VIEW_MARGIN });
    watch = { observer, waiting };
    watches.set(root, watch);
  }
  // Blocks of a rendering that has since been replaced are let go.
  for (const element of Array.from(watch.waiting)) {
    if (element.isConnected) continue;
    watch.observer.unobserve(element);
    watch.waiting.delete(element);
  }
  return watch;
}

// `lazy`: every block waits until it scrolls near, however few there are (the later pieces of a
// long note, placed while the first is already shown).
function highlightInto(root: ParentNode | ParentNode[], options?: { lazy?: boolean }): void {
  const roots = Array.isArray(root) ? root : [root];
  const found: HTMLElement[] = [];
  for (const node of roots) {
    if (node instanceof HTMLElement && node.matches('pre code')) found.push(node);
    found.push(...Array.from(node.querySelectorAll<HTMLElement>('pre code')));
  }
  const blocks = found.filter(
    (element) => element.getAttribute('data-highlighted') !== 'true' && !MERMAID_CLASS_RE.test(element.className),
  );
  if (blocks.length === 0) return;
  const eager = blocks.length <= EAGER_BLOCKS && !(options && options.lazy);
  if (eager || typeof IntersectionObserver !== 'function' || !blocks[0].isConnected) {
    for (const element of blocks) highlightBlock(element);
    return;
  }
  const watch = watchFor(scrollingAncestor(blocks[0]));
  for (const element of blocks) {
    watch.waiting.add(element);
    watch.observer.observe(element);
  }
}

(globalThis as unknown as { HalvoSyntaxHighlight: unknown }).HalvoSyntaxHighlight = Object.freeze({ highlightInto });
