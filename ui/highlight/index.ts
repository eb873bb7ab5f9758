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

function registerGrammar([name, grammar, aliases]: (typeof LANGUAGES)[number]): void {
  hljs.registerLanguage(name, grammar);
  // The grammars carry aliases of their own; only ours count, so each name means one grammar.
  const language = hljs.getLanguage(name);
  if (language) language.aliases = [];
  hljs.registerAliases(aliases, { languageName: name });
}
hljs.configure({ ignoreUnescapedHTML: true });

// Script time per task while the grammars are registered.
const REGISTER_SLICE_MS = 8;
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

const MERMAID_CLASS_RE = /(^|\s)(language-mermaid|lang-mermaid|mermaid)(\s|$)/;

// A long note can hold thousands of code blocks; colouring them all at once stalls the page for
// seconds. Past this many, each block is coloured when it scrolls near the view.
const EAGER_BLOCKS = 24;
const NEAR_VIEW_PX = 1200;

// Longer code is left uncoloured: colouring is done in one task, and a block of unnamed language
// is tried in every grammar, at 10-25 us a character in WebKit (a 1 MiB block held the page for
// 20 s). Code people keep in notes is far shorter.
const HIGHLIGHT_MAX_CHARS = 32 * 1024;

function highlightBlock(element: HTMLElement): void {
  if (element.getAttribute('data-highlighted') === 'true') return;
  if ((element.textContent || '').length > HIGHLIGHT_MAX_CHARS) return;
  hljs.highlightElement(element);
  element.setAttribute('data-highlighted', 'true');
}

// The nearest ancestor that scrolls: the blocks come near the view as it scrolls. A block's own
// pre scrolls sideways only.
function scrollingAncestor(element: HTMLElement): Element | null {
  const start = element.closest('pre') || element;
  for (let node = start.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return node;
  }
  return null;
}

// The waiting blocks of one scrolling container are looked at when it scrolls or changes size and
// when blocks are added, never otherwise: an observer per block would cost every frame (typing
// beside a long note's view included) a check of each of them. They wait by group (the top-level
// node of the rendering that holds them, e.g. one piece of a long note): a group far from the view
// holds no block near it, so a check measures the groups and only the blocks of those near.
type Watch = {
  root: Element | null;
  waiting: Map<Element, Set<HTMLElement>>;
  scheduled: boolean;
  stop: () => void;
};
const watches = new Map<Element | null, Watch>();

function scheduleCheck(watch: Watch): void {
  if (watch.scheduled) return;
  watch.scheduled = true;
  requestAnimationFrame(() => checkWatch(watch));
}

type Band = { top: number; bottom: number };
const nearBand = (box: DOMRect, band: Band) => (box.width > 0 || box.height > 0) && box.bottom >= band.top && box.top <= band.bottom;

// Moves the group's blocks that are near the band to `near`; blocks of a rendering since replaced
// are let go when their group is next near or undrawn.
function takeNearBlocks(group: Element, blocks: Set<HTMLElement>, band: Band, near: HTMLElement[]): void {
  const box = group.getBoundingClientRect();
  // An undrawn group (or one drawn with no box of its own) says nothing about its blocks. A group
  // drawn far from the view holds no block near it, and its blocks are not visited: a long note
  // holds tens of thousands of them, and each piece placed brings a check.
  if ((box.width > 0 || box.height > 0) && !nearBand(box, band)) return;
  for (const element of blocks) {
    if (!element.isConnected || element.getAttribute('data-highlighted') === 'true') {
      blocks.delete(element);
      continue;
    }
    if (!nearBand(element.getBoundingClientRect(), band)) continue;
    blocks.delete(element);
    near.push(element);
  }
}

function checkWatch(watch: Watch): void {
  watch.scheduled = false;
  const view = watch.root ? watch.root.getBoundingClientRect() : { top: 0, bottom: window.innerHeight, width: 1, height: 1 };
  const near: HTMLElement[] = [];
  // A container that is not drawn (display: none somewhere above) shows nothing yet.
  if (view.width > 0 || view.height > 0) {
    const band = { top: view.top - NEAR_VIEW_PX, bottom: view.bottom + NEAR_VIEW_PX };
    // Every position is read before any block changes, so the page is laid out once.
    for (const [group, blocks] of watch.waiting) {
      takeNearBlocks(group, blocks, band, near);
      if (blocks.size === 0) watch.waiting.delete(group);
    }
  }
  for (const element of near) highlightBlock(element);
  if (watch.waiting.size === 0) {
    watch.stop();
    watches.delete(watch.root);
  }
}

function watchFor(root: Element | null): Watch {
  let watch = watches.get(root);
  if (watch) return watch;
  const target: EventTarget = root || window;
  const resizes = new ResizeObserver(() => scheduleCheck(created));
  const onScroll = () => scheduleCheck(created);
  const created: Watch = {
    root,
    waiting: new Map(),
    scheduled: false,
    stop: () => {
      target.removeEventListener('scroll', onScroll);
      resizes.disconnect();
    },
  };
  target.addEventListener('scroll', onScroll, { passive: true });
  // Also when the container is first drawn (shown after being hidden) or the window changes size.
  resizes.observe(root || document.documentElement);
  watches.set(root, created);
  return created;
}

// The top-level node of `root` that holds `element`: its group while it waits.
function groupWithin(element: HTMLElement, root: ParentNode): Element {
  let node: Element = element;
  while (node.parentElement && node.parentNode !== root) node = node.parentElement;
  return node;
}

// `lazy`: every block waits until it scrolls near, however few there are (the later pieces of a
// long note, placed while the first is already shown).
function highlightInto(root: ParentNode | ParentNode[], options?: { lazy?: boolean }): void {
  // Several roots are the top-level nodes just placed: each is a group.
  const roots = Array.isArray(root) ? root : [root];
  const found: Array<[HTMLElement, Element]> = [];
  for (const node of roots) {
    const groupOf = (element: HTMLElement) => (Array.isArray(root) && node instanceof Element ? node : groupWithin(element, node));
    if (node instanceof HTMLElement && node.matches('pre code')) found.push([node, node]);
    for (const element of Array.from(node.querySelectorAll<HTMLElement>('pre code'))) found.push([element, groupOf(element)]);
  }
  const blocks = found.filter(
    ([element]) => element.getAttribute('data-highlighted') !== 'true' && !MERMAID_CLASS_RE.test(element.className),
  );
  if (blocks.length === 0) return;
  const eager = blocks.length <= EAGER_BLOCKS && !(options && options.lazy);
  if (eager || typeof ResizeObserver !== 'function' || !blocks[0][0].isConnected) {
    for (const [element] of blocks) highlightBlock(element);
    return;
  }
  const watch = watchFor(scrollingAncestor(blocks[0][0]));
  for (const [element, group] of blocks) {
    let waiting = watch.waiting.get(group);
    if (!waiting) watch.waiting.set(group, (waiting = new Set()));
    waiting.add(element);
  }
  scheduleCheck(watch);
}

// Registering every grammar in the task that evaluated the bundle held the page for 15-40 ms in
// WebKit (with the evaluation, up to 60), in the task after a streamed answer ends. They are
// registered a slice of time a task, in their order, from the task after; until all are,
// `HalvoSyntaxHighlight` holds only `ready`, a promise that settles once it holds the rest.
// `languages`: the grammars' own names, for a page that builds them ahead of use.
const scope = globalThis as unknown as { HalvoSyntaxHighlight: unknown };
const ready: Promise<void> = (async () => {
  for (let i = 0; i < LANGUAGES.length; ) {
    await nextTask();
    const started = performance.now();
    do registerGrammar(LANGUAGES[i++]);
    while (i < LANGUAGES.length && performance.now() - started < REGISTER_SLICE_MS);
  }
  scope.HalvoSyntaxHighlight = Object.freeze({ highlightInto, languages: Object.freeze(LANGUAGES.map(([name]) => name)), ready });
})();
scope.HalvoSyntaxHighlight = Object.freeze({ ready });
