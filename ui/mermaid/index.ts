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
declare const __halvoSlicing: { endSlice(): void };

// What a block passes down to the text inside it: the library measures its labels with these.
const INHERITED = [
  'color', 'direction', 'font-family', 'font-feature-settings', 'font-kerning', 'font-size', 'font-stretch',
  'font-style', 'font-variant', 'font-variation-settings', 'font-weight', 'hyphens', 'letter-spacing',
  'line-height', 'overflow-wrap', 'tab-size', 'text-align', 'text-indent', 'text-rendering', 'text-transform',
  'white-space', 'word-break', 'word-spacing', 'writing-mode', '-webkit-font-smoothing',
];

// Drawings whose style sheets are kept (see keepSheet), dropped together past this many: every
// restyle of the page goes through the rules of each one kept.
const KEPT_DRAWINGS_MAX = 16;

// Marks the holder of the copies drawn for an element.
const HOLDER = 'data-halvo-diagram-drawing';

let keptDrawings: HTMLElement[] = [];
// The block each kept drawing was drawn for.
const keptFor = new WeakMap<HTMLElement, HTMLElement>();

// A kept drawing goes when its block leaves the page, in the same task (the rendered elements of
// the blocks with kept drawings are watched): the sheet the block holds
// goes then too, and WebKit rebuilds its styles once for both, where a sheet removed later costs a
// restyle and relayout of the whole page of its own.
const blockWatcher = new MutationObserver(() => {
  keptDrawings = keptDrawings.filter((kept) => {
    if (!kept.isConnected) return false;
    if (keptFor.get(kept)?.isConnected) return true;
    kept.remove();
    return false;
  });
  if (keptDrawings.length === 0) blockWatcher.disconnect();
});

// The library draws in a copy of each block, over several tasks: drawn in the block, frames in
// between showed the diagram half built. The copies sit in a fixed holder, hidden and contained, so
// that laying them out never lays out the long answer around the block. The holder goes just before
// the element that is rendered: the library's sheets then come after those of the diagrams above it
// and before the block's, so each one added is added last, which WebKit takes as an addition (a
// restyle) rather than a change of order (every sheet again, and all text laid out again). No rule
// of the page looks at what comes before a rendered element.
function drawingHolder(root: ParentNode): HTMLElement {
  const before = root instanceof Element && root.isConnected && root !== document.body ? root : null;
  const existing = before ? before.previousElementSibling : document.body.lastElementChild;
  if (existing instanceof HTMLElement && existing.hasAttribute(HOLDER)) return existing;
  const holder = document.createElement('div');
  holder.setAttribute(HOLDER, '');
  holder.setAttribute('aria-hidden', 'true');
  holder.style.cssText = 'position: fixed; left: 0; top: 0; width: 0; height: 0; overflow: hidden; ' +
    'contain: strict; visibility: hidden; pointer-events: none;';
  if (before) before.before(holder);
  else document.body.append(holder);
  return holder;
}

// As wide as the block's content, with the text styles the block has. Without the class, nothing
// that looks for diagrams finds the copy.
function copyOf(node: HTMLElement, into: HTMLElement, origin: DOMRect): HTMLElement {
  const copy = node.cloneNode(true) as HTMLElement;
  copy.removeAttribute('class');
  copy.removeAttribute('data-processed');
  const style = getComputedStyle(node);
  const width = node.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  // Where the block's content is on screen: the library measures labels in screen coordinates,
  // whose precision depends on where they are, so elsewhere a size could come out a little different.
  const box = node.getBoundingClientRect();
  const left = box.left + node.clientLeft + parseFloat(style.paddingLeft) - origin.left;
  const top = box.top + node.clientTop + parseFloat(style.paddingTop) - origin.top;
  copy.style.cssText = `position: absolute; left: ${left}px; top: ${top}px; display: block; box-sizing: content-box; ` +
    `margin: 0; padding: 0; border: 0; width: ${width}px;`;
  for (const name of INHERITED) copy.style.setProperty(name, style.getPropertyValue(name));
  into.append(copy);
  return copy;
}

// In WebKit each style sheet added to the page restyles the whole page (the library's rules hold
// keyframes), and each one removed also lays out all of its text again (web fonts): beside a long
// answer, 50-100 ms in one task. The library draws with its sheet in the page, then takes the
// drawing out; this keeps that sheet where it is, with the drawing emptied and its ids dropped so
// that nothing else finds it (its rules only name the diagram, which has the same rules). The first
// await after the sheet goes in ends the task, so that the restyle begins one.
function keepSheet(copy: HTMLElement): MutationObserver {
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      for (const added of Array.from(record.addedNodes)) {
        if (added.nodeName === 'STYLE') __halvoSlicing.endSlice();
        if (added instanceof HTMLElement && record.target === copy && added.id.startsWith('dmermaid-')) {
          Object.defineProperty(added, 'remove', { configurable: true, value: () => emptyDrawing(added) });
        }
      }
    }
  });
  observer.observe(copy, { childList: true, subtree: true });
  return observer;
}

// A sheet with keyframes that joins the page's sheets restyles the whole page in WebKit, 15-35 ms
// beside a long answer, once as the library draws and once as the drawing goes into its block; a
// sheet of rules that only name the diagram, added after all others, restyles only what they
// match. So the library's sheet, and the same sheet in the block, are switched off as they go in,
// in the same task, before the page takes them up (their text stays as it is): their rules,
// keyframes aside, go into a sheet of their own at the end of the page. The keyframes follow only
// when a rule that animates matches something in the block, each text once in the page. (Sheets
// adopted by the document come after all of its own, and in WebKit each one adopted after the
// first restyled the whole page.)
type TakenRules = { id: string; text: string; rules: HTMLStyleElement; keyframes: string[] };

const RULES_HOLDER = 'data-halvo-diagram-rules';
let takenRules: TakenRules[] = [];
// The rules taken for each copy the library draws in.
const rulesOf = new WeakMap<HTMLElement, TakenRules>();
const keyframesAdded = new Set<string>();

// A sheet after every other sheet of the page.
function lastSheet(text: string): HTMLStyleElement {
  let holder = document.body.querySelector(`:scope > [${RULES_HOLDER}]`);
  if (!holder) {
    holder = document.createElement('div');
    holder.setAttribute(RULES_HOLDER, '');
    holder.setAttribute('hidden', '');
    document.body.append(holder);
  }
  const style = document.createElement('style');
  style.textContent = text;
  holder.append(style);
  return style;
}

function takeRules(copy: HTMLElement, svg: SVGSVGElement, style: HTMLStyleElement): void {
  const sheet = style.sheet;
  if (!sheet) return;
  const all = Array.from(sheet.cssRules);
  const keyframes = all.filter((rule) => rule instanceof CSSKeyframesRule).map((rule) => rule.cssText);
  sheet.disabled = true;
  const rules = lastSheet(all.filter((rule) => !(rule instanceof CSSKeyframesRule)).map((rule) => rule.cssText).join('\n'));
  const taken = { id: svg.id, text: style.textContent || '', rules, keyframes };
  takenRules.push(taken);
  rulesOf.set(copy, taken);
}

// Runs `then` with the node that the element's `name` put in, once it is in.
function afterInsert(element: Node, name: 'appendChild' | 'insertBefore', then: (node: Node) => void): void {
  const native = Node.prototype[name] as (this: Node, ...args: Node[]) => Node;
  Object.defineProperty(element, name, {
    configurable: true,
    value(this: Node, ...args: Node[]): Node {
      const node = native.apply(this, args);
      then(node);
      return node;
    },
  });
}

// The library puts a holder into the copy, its svg into the holder, and its sheet before the svg's
// first child, then draws: the sheet is taken there and then, before anything lays out the page.
function catchSheet(copy: HTMLElement): void {
  afterInsert(copy, 'appendChild', (holder) => {
    if (!(holder instanceof HTMLElement)) return;
    afterInsert(holder, 'appendChild', (svg) => {
      if (!(svg instanceof SVGSVGElement)) return;
      afterInsert(svg, 'insertBefore', (style) => {
        if (style instanceof HTMLStyleElement) takeRules(copy, svg, style);
      });
    });
  });
}

// The block's own copy of the sheet, switched off when it holds what was taken. Answers whether it was.
function takeBlockSheet(node: HTMLElement, taken: TakenRules | undefined): boolean {
  const style = node.querySelector('svg > style');
  if (!taken || !(style instanceof SVGStyleElement || style instanceof HTMLStyleElement)) return false;
  if (!style.sheet || style.textContent !== taken.text) return false;
  style.sheet.disabled = true;
  const rules = taken.rules.sheet ? Array.from(taken.rules.sheet.cssRules) : [];
  const animates = rules.some((rule) => rule instanceof CSSStyleRule &&
    rule.style.animationName && rule.style.animationName !== 'none' && node.querySelector(rule.selectorText));
  const fresh = animates ? taken.keyframes.filter((text) => !keyframesAdded.has(text)) : [];
  if (fresh.length > 0) {
    for (const text of fresh) keyframesAdded.add(text);
    lastSheet(fresh.join('\n'));
  }
  return true;
}

// Rules whose diagrams have left the page, dropped together once there are this many: dropping a
// sheet restyles the whole page.
function dropGoneRules(): void {
  const gone = takenRules.filter((taken) => !document.getElementById(taken.id));
  if (gone.length < KEPT_DRAWINGS_MAX) return;
  for (const taken of gone) taken.rules.remove();
  takenRules = takenRules.filter((taken) => !gone.includes(taken));
}

function emptyDrawing(drawing: HTMLElement): void {
  for (const element of [drawing, ...Array.from(drawing.querySelectorAll('[id]'))]) element.removeAttribute('id');
  const svg = drawing.firstElementChild;
  if (svg) for (const child of Array.from(svg.children)) if (child.localName !== 'style') child.remove();
}

// The diagram's text as the library's own run reads it from a block: entities decoded, the lines'
// common indentation taken off (as its dedent does), trimmed.
let decoder: HTMLElement | null = null;
function diagramText(node: HTMLElement): string {
  decoder = decoder || document.createElement('div');
  decoder.innerHTML = escape(node.innerHTML).replace(/%26/g, '&').replace(/%23/g, '#').replace(/%3B/g, ';');
  let text = unescape(decoder.textContent || '').replace(/\r?\n([\t ]*)$/, '');
  const indents = (text.match(/\n([\t ]+|(?!\s).)/g) || []).map((line) => (line.match(/[\t ]/g) || []).length);
  if (indents.length) text = text.replace(new RegExp(`\n[\t ]{${Math.min(...indents)}}`, 'g'), '\n');
  return text.replace(/^\r?\n/, '').trim().replace(/<br\s*\/?>/gi, '<br/>');
}

type Drawing = { svg: string; bindFunctions?: (element: Element) => void } | { error: unknown };

// One after another, as the library's run draws them.
async function draw(node: HTMLElement, copy: HTMLElement): Promise<Drawing> {
  const observer = keepSheet(copy);
  catchSheet(copy);
  try {
    return await mermaid.render(`mermaid-${Date.now()}`, diagramText(node), copy);
  } catch (error) {
    return { error };
  } finally {
    observer.disconnect();
  }
}

// A block that failed holds what the library drew for the error. Answers the error, if any.
function putIn(node: HTMLElement, copy: HTMLElement, drawing: Drawing): unknown {
  let error = 'error' in drawing ? drawing.error : null;
  let taken = false;
  if (!('error' in drawing)) {
    try {
      node.innerHTML = drawing.svg;
      taken = takeBlockSheet(node, rulesOf.get(copy));
      if (drawing.bindFunctions) drawing.bindFunctions(node);
    } catch (failure) {
      error = failure;
    }
  }
  if (error) node.replaceChildren(...Array.from(copy.childNodes));
  // A sheet taken is off: nothing is restyled as it goes.
  if (!error && taken) copy.remove();
  else if (copy.querySelector('style')) {
    keptDrawings.push(copy);
    keptFor.set(copy, node);
  } else copy.remove();
  return error;
}

// The next await of the bundle ends the task (see sliced-awaits.js).
function taskEnds(): Promise<void> {
  __halvoSlicing.endSlice();
  return Promise.resolve();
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
  // Drawings whose blocks stay in the page: one whole-page restyle and layout for many.
  dropGoneRules();
  keptDrawings = keptDrawings.filter((kept) => kept.isConnected);
  if (keptDrawings.length >= KEPT_DRAWINGS_MAX) {
    for (const kept of keptDrawings) kept.remove();
    keptDrawings = [];
  }
  // What brought the blocks in (a slice of the text, the library's last chunk) ends its task, and
  // measuring the blocks (a layout of the page) and configuring the library take one of their own.
  await taskEnds();
  const into = drawingHolder(root);
  if (root instanceof Node) blockWatcher.observe(root, { childList: true, subtree: true });
  const origin = into.getBoundingClientRect();
  const copies = nodes.map((node) => copyOf(node, into, origin));
  configure();
  await taskEnds();
  const drawings: Drawing[] = [];
  for (let i = 0; i < nodes.length; i++) drawings.push(await draw(nodes[i], copies[i]));
  // Every block goes in once all are drawn: the sheet of a drawing in the holder, above the blocks,
  // added after a block's own would change the order of the page's sheets (in WebKit a restyle of
  // the whole page and all its text laid out again), where added before it each one is added last.
  const errors = [];
  for (let i = 0; i < nodes.length; i++) {
    const error = putIn(nodes[i], copies[i], drawings[i]);
    if (error) errors.push(error);
  }
  if (errors.length > 0) {
    console.warn('mermaid render failed', errors[0]);
    for (const node of nodes) node.setAttribute('data-mermaid-error', 'true');
  }
}

(globalThis as unknown as { HalvoMermaid: unknown }).HalvoMermaid = Object.freeze({ renderInto, isDark });
