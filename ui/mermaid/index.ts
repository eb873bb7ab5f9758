// Diagrams in rendered Markdown: mermaid, loaded by the main page the first time a rendered element
// holds a diagram block. Publishes HalvoMermaid. The library is configured again before every run
// so that diagrams follow the current theme.
import mermaid from 'mermaid';

const CODE_SELECTORS = ['pre > code.language-mermaid', 'pre > code.lang-mermaid', 'pre > code.mermaid'];
const ALL_SELECTORS = [...CODE_SELECTORS, 'pre.mermaid', 'div.mermaid'].join(', ');

function token(name: string, fallback: string): string {
  const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return value || fallback;
}

// Anything that is not six hexadecimal digits counts as dark.
function isDark(colour: string): boolean {
  const digits = colour.replace(/^#/, '');
  if (!/^[0-9a-fA-F]{6}$/.test(digits)) return true;
  const r = parseInt(digits.slice(0, 2), 16);
  const g = parseInt(digits.slice(2, 4), 16);
  const b = parseInt(digits.slice(4, 6), 16);
  return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255 < 0.5;
}

function normalise(root: ParentNode): void {
  for (const code of Array.from(root.querySelectorAll<HTMLElement>(CODE_SELECTORS.join(', ')))) {
    const pre = code.parentElement;
    if (!pre) continue;
    const replacement = document.createElement('pre');
    replacement.className = 'mermaid';
    replacement.textContent = code.textContent || '';
    pre.replaceWith(replacement);
  }
}

function configure(): void {
  const bg = token('--bg', '#0f0f0f');
  const surface = token('--surface', '#1a1a1a');
  const border = token('--border', '#2a2a2a');
  const text = token('--text', '#e8e8e8');
  const muted = token('--text-muted', '#777777');
  const accent = token('--accent', '#7c6ef7');
  mermaid.initialize({
    startOnLoad: false,
    theme: 'base',
    securityLevel: 'strict',
    themeVariables: {
      darkMode: isDark(bg),
      background: 'transparent',
      primaryColor: surface,
      primaryBorderColor: border,
      primaryTextColor: text,
      lineColor: muted,
      textColor: text,
      mainBkg: surface,
      secondBkg: bg,
      tertiaryColor: bg,
      tertiaryBorderColor: border,
      clusterBkg: surface,
      clusterBorder: border,
      edgeLabelBackground: bg,
      fontFamily: 'var(--font)',
      accentColor: accent,
    },
    flowchart: { useMaxWidth: true, htmlLabels: true },
    sequence: { useMaxWidth: true },
  });
}

// Defined beside the library's lowered awaits by the build (sliced-awaits.js).
declare const __halvoSlicing: { hold(on: boolean): void; endSlice(): void };

// What a block passes down to the text inside it: the library measures its labels with these.
const INHERITED = [
  'color', 'direction', 'font-family', 'font-feature-settings', 'font-kerning', 'font-size', 'font-stretch',
  'font-style', 'font-variant', 'font-variation-settings', 'font-weight', 'hyphens', 'letter-spacing',
  'line-height', 'overflow-wrap', 'tab-size', 'text-align', 'text-indent', 'text-rendering', 'text-transform',
  'white-space', 'word-break', 'word-spacing', 'writing-mode', '-webkit-font-smoothing',
];

// The library draws in a copy of each block, over several tasks: drawn in the block, frames in
// between showed the diagram half built. The copies sit in a fixed holder under the body, hidden
// and contained, so that laying them out never lays out the long answer around the block.
// Custom properties come from the root, as for the block.
function drawingHolder(): HTMLElement {
  const holder = document.createElement('div');
  holder.setAttribute('aria-hidden', 'true');
  holder.style.cssText = 'position: fixed; left: 0; top: 0; width: 0; height: 0; overflow: hidden; ' +
    'contain: strict; visibility: hidden; pointer-events: none;';
  document.body.append(holder);
  return holder;
}

// As wide as the block's content, with the text styles the block has. Without the class, nothing
// that looks for diagrams finds the copy; without the mark, the library draws it.
function copyOf(node: HTMLElement, holder: HTMLElement): HTMLElement {
  const copy = node.cloneNode(true) as HTMLElement;
  copy.removeAttribute('class');
  copy.removeAttribute('data-processed');
  const style = getComputedStyle(node);
  const width = node.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  // Where the block's content is on screen: the library measures labels in screen coordinates,
  // whose precision depends on where they are, so elsewhere a size could come out a little different.
  const box = node.getBoundingClientRect();
  const left = box.left + node.clientLeft + parseFloat(style.paddingLeft);
  const top = box.top + node.clientTop + parseFloat(style.paddingTop);
  copy.style.cssText = `position: absolute; left: ${left}px; top: ${top}px; display: block; box-sizing: content-box; ` +
    `margin: 0; padding: 0; border: 0; width: ${width}px;`;
  for (const name of INHERITED) copy.style.setProperty(name, style.getPropertyValue(name));
  holder.append(copy);
  return copy;
}

// What the library left in the copy (the diagram, or what it drew for an error) goes into the block.
function moveIn(node: HTMLElement, copy: HTMLElement): void {
  node.replaceChildren(...Array.from(copy.childNodes));
  for (const name of copy.getAttributeNames()) {
    if (name !== 'style') node.setAttribute(name, copy.getAttribute(name) || '');
  }
}

// Each style sheet the library adds restyles the whole page in WebKit (its rules hold keyframes), and
// each one it removes restyles and lays out the whole page: tens of milliseconds next to a long answer.
// So the drawing's own sheet begins a task, and the end (its sheet removed, the diagram's added and
// moved into the block) runs in one task, which restyles the page then, leaving the layout to the
// next frame.
function steerCuts(holder: HTMLElement): MutationObserver {
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      if (Array.from(record.addedNodes).some((node) => node.nodeName === 'STYLE')) __halvoSlicing.endSlice();
      if (Array.from(record.removedNodes).some((node) => node instanceof Element && node.id.startsWith('dmermaid-'))) {
        __halvoSlicing.hold(true);
      }
    }
  });
  observer.observe(holder, { childList: true, subtree: true });
  return observer;
}

async function renderInto(root: ParentNode): Promise<void> {
  if (!root.querySelector(ALL_SELECTORS)) return;
  normalise(root);
  const nodes = Array.from(root.querySelectorAll<HTMLElement>('pre.mermaid, div.mermaid')).filter(
    (node) => !node.hasAttribute('data-processed'),
  );
  if (nodes.length === 0) return;
  // A rendering started meanwhile leaves these to this one.
  for (const node of nodes) node.setAttribute('data-processed', 'true');
  const holder = drawingHolder();
  const copies = nodes.map((node) => copyOf(node, holder));
  const moved = new Set<HTMLElement>();
  const observer = steerCuts(holder);
  const finished = (id: string) => {
    const at = copies.findIndex((copy) => copy.firstElementChild && copy.firstElementChild.id === id);
    if (at >= 0) {
      moveIn(nodes[at], copies[at]);
      copies[at].remove();
      moved.add(copies[at]);
      getComputedStyle(nodes[at]).color;
    }
    __halvoSlicing.hold(false);
  };
  configure();
  let failed = false;
  try {
    await mermaid.run({ nodes: copies, postRenderCallback: finished });
  } catch (error) {
    console.warn('mermaid render failed', error);
    failed = true;
  } finally {
    __halvoSlicing.hold(false);
    observer.disconnect();
  }
  nodes.forEach((node, i) => {
    if (!moved.has(copies[i])) moveIn(node, copies[i]);
  });
  holder.remove();
  if (failed) for (const node of nodes) node.setAttribute('data-mermaid-error', 'true');
}

(globalThis as unknown as { HalvoMermaid: unknown }).HalvoMermaid = Object.freeze({ renderInto, isDark });
