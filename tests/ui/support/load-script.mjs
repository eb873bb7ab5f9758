// Runs page scripts of ui/ in a node:vm context with just the browser globals they touch: a
// storage, the root element's style, the page's address and a console that records warnings.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

export class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    this.map.set(key, String(value));
  }
  removeItem(key) {
    this.map.delete(key);
  }
  get length() {
    return this.map.size;
  }
  key(index) {
    const keys = [...this.map.keys()];
    return index >= 0 && index < keys.length ? keys[index] : null;
  }
  entries() {
    return Object.fromEntries(this.map);
  }
}

export function makeContext({ storage = new MemoryStorage(), href = 'halvo-app://localhost/index.html', extra = {} } = {}) {
  const properties = new Map();
  const warnings = [];
  const context = {
    URL,
    console: { log() {}, error() {}, warn: (...args) => warnings.push(args.map(String).join(' ')) },
    localStorage: storage,
    location: { href },
    document: { documentElement: { style: { setProperty: (name, value) => properties.set(name, value) } } },
    setTimeout,
    clearTimeout,
    Promise,
    Date,
    ...extra,
  };
  context.window = context;
  context.globalThis = context;
  vm.createContext(context);
  return { context, properties, warnings, storage };
}

export function loadScripts(harness, ...relativePaths) {
  for (const relative of relativePaths) {
    const file = path.join(repoRoot, relative);
    vm.runInContext(fs.readFileSync(file, 'utf8'), harness.context, { filename: file });
  }
  return harness;
}

// Evaluates an expression in the context (reaches top-level const and function declarations).
export function evaluate(harness, expression) {
  return vm.runInContext(expression, harness.context);
}

// A context with the Markdown view's scripts and the pinned marked loaded, then `more` after them.
// The sanitiser passes HTML through: its part runs in the browser tests.
export function markdownHarness(...more) {
  const harness = makeContext({ extra: { DOMPurify: { addHook() {}, sanitize: (html) => html } } });
  return loadScripts(harness, 'ui/external-links.js', 'node_modules/marked/lib/marked.umd.js', 'ui/main/00-markdown.js', ...more);
}
