#!/usr/bin/env node
// Builds the folder that the asset generator embeds: the files of ui/ as written, the main page
// with its script joined from ui/main/, the library bundles, the pinned vendor files, the icon
// sprite and the typefaces.
//   node scripts/build-ui.mjs <output folder> [<manifest file>]
// The manifest (every key with the SHA-256 of its bytes) changes only when an output did; the
// build uses it as the step's output so that the embedding runs only then.
// Bundles are rebuilt only when their sources or the lockfile changed (a hash beside each), and
// every output is rewritten only when its bytes differ, so an unchanged UI costs well under a
// second and does not make the embedding step run again.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chunkFolderFiles } from './module-chunks.mjs';
import { moduleSplitPlugin, partEntries, splitInputs } from './module-split.mjs';
import { DIAGRAM_PATCHES } from './diagram-patches.mjs';
import { patchedSource, sourcePatchPlugin } from './source-patches.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const ui = path.join(root, 'ui');
const modules = path.join(root, 'node_modules');
const out = path.resolve(process.argv[2] || path.join(root, 'build', 'ui'));

// Sources that are only inputs of a generated file, never assets of their own.
const PAGE_SCRIPT_DIRS = ['main', 'setup', 'terminal-auth', 'settings', 'form-window'];
// One script of the named folders' files, folder by folder in the order named.
const PAGE_SCRIPT_MARKER = /<!-- halvo:page-script ([\w-]+(?: [\w-]+)*) -->/g;
// A page that shows many icons carries the sprite in its own markup: without a memory cache in the
// web view, every icon that names the sprite file would fetch and parse the whole file again.
const ICON_SPRITE_MARKER = '<!-- halvo:icon-sprite -->';

// The icon sprite: semantic names stay in halvo-icons.js; the sprite holds each sprite icon once.
const FILL_ICONS = ['chat-centered', 'house', 'list-checks', 'notebook', 'tray'];

const FONTS = [
  ['geist-sans/Geist-Variable.woff2', 'geist-sans/Geist-Variable.woff2'],
  ['geist-sans/Geist-Italic[wght].woff2', 'geist-sans/Geist-Italic-Variable.woff2'],
  ['geist-mono/GeistMono-Variable.woff2', 'geist-mono/GeistMono-Variable.woff2'],
  ['geist-mono/GeistMono-Italic[wght].woff2', 'geist-mono/GeistMono-Italic-Variable.woff2'],
  ['geist-pixel/GeistPixel-Square.woff2', 'geist-pixel/GeistPixel-Square.woff2'],
  ['geist-pixel/GeistPixel-Grid.woff2', 'geist-pixel/GeistPixel-Grid.woff2'],
  ['geist-pixel/GeistPixel-Circle.woff2', 'geist-pixel/GeistPixel-Circle.woff2'],
  ['geist-pixel/GeistPixel-Triangle.woff2', 'geist-pixel/GeistPixel-Triangle.woff2'],
  ['geist-pixel/GeistPixel-Line.woff2', 'geist-pixel/GeistPixel-Line.woff2'],
];

// Library files served as the libraries publish them, under the keys the pages load.
const VENDOR_FILES = [
  ['marked/lib/marked.umd.js', 'npm/marked/marked.min.js'],
  ['dompurify/dist/purify.min.js', 'npm/dompurify/dist/purify.min.js'],
  ['xterm/lib/xterm.js', 'xterm.min.js'],
  ['xterm-addon-fit/lib/xterm-addon-fit.js', 'xterm-addon-fit.min.js'],
  ['xterm/css/xterm.css', 'xterm.css'],
  ['@phosphor-icons/core/LICENSE', 'vendor/phosphor-icons/LICENSE'],
  ['geist/LICENSE.txt', 'fonts/geist/OFL.txt'],
];

// Each bundle is rebuilt when a file among its sources (folders and files of ui/) changes. A bundle
// with a `folder` is built as ES-module chunks into that folder, loaded one chunk per task (see
// module-chunks.mjs): evaluated as one script, the diagram library held the page for 50-200 ms.
// `apart`: packages given a chunk of their own. The sanitiser sets itself up as it is evaluated,
// which in WebKit doubled the task of the chunk it shared with the library's core.
const BUNDLES = [
  { entry: 'editor/index.ts', output: 'editor.bundle.js', sources: ['editor', 'wiki-title.js'] },
  // Its awaits can end the task (see the helper's file): the library's drawing is long.
  { entry: 'mermaid/index.ts', folder: 'mermaid-modules', sources: ['mermaid', 'module-chunks.js'], slicedAwaits: 'mermaid/sliced-awaits.js',
    apart: ['dompurify'], split: { package: 'mermaid', over: 120000, bytes: 60000 }, patches: DIAGRAM_PATCHES },
  { entry: 'highlight/index.ts', output: 'highlight.bundle.js', sources: ['highlight'] },
  { entry: 'lib/thinkingMessages.ts', output: 'thinking-messages.js', sources: ['lib'] },
];

const manifestPath = process.argv[3] ? path.resolve(process.argv[3]) : null;
const written = new Set();

function writeIfChanged(key, bytes) {
  const target = path.join(out, key);
  written.add(key);
  const data = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes);
  try {
    if (fs.readFileSync(target).equals(data)) return;
  } catch {
    // missing: write it
  }
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, data);
}

function walk(dir, base = dir) {
  const files = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.name.startsWith('.')) continue;
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) files.push(...walk(full, base));
    else if (entry.isFile()) files.push(path.relative(base, full).split(path.sep).join('/'));
  }
  return files.sort();
}

// Source-map comments point at files the table does not carry; the web view would fetch them.
function withoutSourceMap(text) {
  return text.replace(/\n?\/\/# sourceMappingURL=\S+\s*$/, '\n').replace(/\n?\/\*# sourceMappingURL=\S+ \*\/\s*$/, '\n');
}

function joinPageScript(dir) {
  const folder = path.join(ui, dir);
  const parts = fs.readdirSync(folder).filter((name) => name.endsWith('.js')).sort();
  return parts.map((name) => `// ${dir}/${name}\n${fs.readFileSync(path.join(folder, name), 'utf8').trimEnd()}\n`).join('\n');
}

// Pages are written last: their heads take in scripts that the other steps produce.
const pages = [];

function copyUiFolder() {
  for (const key of walk(ui)) {
    if (PAGE_SCRIPT_DIRS.some((dir) => key.startsWith(dir + '/'))) continue;
    if (key.endsWith('.html')) pages.push(key);
    else writeIfChanged(key, fs.readFileSync(path.join(ui, key)));
  }
}

// The head's own scripts travel inside the page. The web view keeps no memory cache, so every
// script the head names was fetched twice (once by the preload scan, once by the parser, one after
// the other) before the page could show. Each stays a script element of its own, in its place and
// order, so each still runs to completion before the next and a failure stays its own. A text
// the parser would end early ("</script", or "<!--" with "<script"), or an address that is not
// one of our files, keeps its tag.
const HEAD_SCRIPT_TAG = /<script src="([^"]+)"><\/script>/g;

function inlinedHeadScripts(html) {
  const headEnd = html.search(/<\/head>/i);
  if (headEnd < 0) return html;
  const head = html.slice(0, headEnd).replace(HEAD_SCRIPT_TAG, (tag, src) => {
    if (/^[a-z][a-z0-9+.-]*:|^\/|\.\.|[?#]/i.test(src)) return tag;
    const file = path.join(out, src);
    if (!fs.existsSync(file)) return tag;
    const text = fs.readFileSync(file, 'utf8').trimEnd();
    if (/<\/script/i.test(text) || (text.includes('<!--') && /<script/i.test(text))) return tag;
    return `<script>\n${text}\n//# sourceURL=${src}\n</script>`;
  });
  return head + html.slice(headEnd);
}

function writePages() {
  for (const key of pages) {
    const text = fs.readFileSync(path.join(ui, key), 'utf8')
      .replace(PAGE_SCRIPT_MARKER, (_, dirs) => `<script>\n${dirs.split(' ').map(joinPageScript).join('\n')}</script>`)
      .replace(ICON_SPRITE_MARKER, () => `<svg id="halvo-icon-sprite" xmlns="http://www.w3.org/2000/svg" aria-hidden="true" hidden>\n${spriteSymbols().join('\n')}\n</svg>`);
    writeIfChanged(key, inlinedHeadScripts(text));
  }
}

function copyVendorFiles() {
  for (const [from, key] of VENDOR_FILES) {
    let bytes = fs.readFileSync(path.join(modules, from));
    if (/\.(js|css)$/.test(key)) bytes = Buffer.from(withoutSourceMap(bytes.toString('utf8')));
    writeIfChanged(key, bytes);
  }
  for (const [from, to] of FONTS) writeIfChanged(`fonts/geist/${to}`, fs.readFileSync(path.join(modules, 'geist/dist/fonts', from)));
}

// The sprite icons named by halvo-icons.js's alias table, read from the module itself so that
// the two lists cannot drift apart.
function spriteIconNames() {
  const source = fs.readFileSync(path.join(ui, 'halvo-icons.js'), 'utf8');
  const table = source.match(/const ICON_ALIASES = Object\.freeze\(\{([\s\S]*?)\}\);/);
  if (!table) throw new Error('halvo-icons.js: ICON_ALIASES table not found');
  const names = new Set();
  for (const match of table[1].matchAll(/:\s*'([a-z0-9-]+)'/g)) names.add(match[1]);
  return [...names].sort();
}

function symbolFor(file, id) {
  const svg = fs.readFileSync(file, 'utf8');
  const body = svg.replace(/^[\s\S]*?<svg[^>]*>/, '').replace(/<\/svg>\s*$/, '');
  return `<symbol id="${id}" viewBox="0 0 256 256">${body}</symbol>`;
}

let spriteSymbolList = null;
function spriteSymbols() {
  if (spriteSymbolList) return spriteSymbolList;
  const assets = path.join(modules, '@phosphor-icons/core/assets');
  const symbols = [];
  for (const name of spriteIconNames()) {
    symbols.push(symbolFor(path.join(assets, 'regular', `${name}.svg`), `ph-${name}-regular`));
    if (FILL_ICONS.includes(name)) symbols.push(symbolFor(path.join(assets, 'fill', `${name}-fill.svg`), `ph-${name}-fill`));
  }
  spriteSymbolList = symbols;
  return symbols;
}

function buildSprite() {
  const symbols = spriteSymbols();
  writeIfChanged(
    'vendor/phosphor-icons/phosphor-icons.svg',
    `<svg xmlns="http://www.w3.org/2000/svg" aria-hidden="true">\n${symbols.join('\n')}\n</svg>\n`,
  );
  writeIfChanged(
    'vendor/phosphor-icons/README.md',
    '# Phosphor Icons sprite\n\nGenerated at build time from `@phosphor-icons/core` 2.1.1 (MIT, see LICENSE):\n' +
      'one `symbol` per icon, with the id `ph-<icon>-regular` or `ph-<icon>-fill` and the viewBox `0 0 256 256`.\n' +
      'The icon names used by the pages are listed in `halvo-icons.js`.\n',
  );
}

function hashInputs(bundle) {
  const hash = createHash('sha256');
  hash.update(fs.readFileSync(path.join(root, 'package-lock.json')));
  hash.update(fs.readFileSync(fileURLToPath(import.meta.url)));
  if (bundle.folder) hash.update(fs.readFileSync(path.join(root, 'scripts', 'module-chunks.mjs')));
  if (bundle.split) hash.update(fs.readFileSync(path.join(root, 'scripts', 'module-split.mjs')));
  if (bundle.patches) {
    hash.update(fs.readFileSync(path.join(root, 'scripts', 'source-patches.mjs')));
    hash.update(fs.readFileSync(path.join(root, 'scripts', 'diagram-patches.mjs')));
  }
  for (const source of bundle.sources) {
    const full = path.join(ui, source);
    const keys = fs.statSync(full).isDirectory() ? walk(full).map((key) => `${source}/${key}`) : [source];
    for (const key of keys) {
      hash.update(`${key}\0`);
      hash.update(fs.readFileSync(path.join(ui, key)));
    }
  }
  return hash.digest('hex');
}

// The bundle with each continuation of its async helper handed to `__halvoSliced`, which `helper`
// (a script) defines; put before the async helper, inside the bundle's own scope.
function withSlicedAwaits(text, helper) {
  const helperStart = /^( *)var __async = /m;
  const continuation = /Promise\.resolve\((\w+)\.value\)\.then\(fulfilled, rejected\)/g;
  const starts = text.match(new RegExp(helperStart.source, 'gm')) || [];
  const continuations = text.match(continuation) || [];
  if (starts.length !== 1 || continuations.length !== 1) {
    throw new Error(`the async helper's shape changed: ${starts.length} definitions, ${continuations.length} continuations`);
  }
  return text
    .replace(continuation, 'Promise.resolve($1.value).then((v) => __halvoSliced(() => fulfilled(v)), (e) => __halvoSliced(() => rejected(e)))')
    .replace(helperStart, (line) => `${helper}\n${line}`);
}

// The cached copy of a bundle: its one file, or every file of its folder.
function cachedFiles(bundle, cached) {
  if (!bundle.folder) return new Map([[bundle.output, fs.readFileSync(cached)]]);
  return new Map(walk(cached).map((name) => [`${bundle.folder}/${name}`, fs.readFileSync(path.join(cached, name))]));
}

function storeCache(bundle, cached, files) {
  if (!bundle.folder) {
    fs.writeFileSync(cached, files.get(bundle.output));
    return;
  }
  fs.rmSync(cached, { recursive: true, force: true });
  for (const [key, bytes] of files) {
    const target = path.join(cached, key.slice(bundle.folder.length + 1));
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, bytes);
  }
}

// The bundle's files by key: its one file, or the files of its folder.
async function buildBundle(esbuild, bundle) {
  const minify = bundle.output !== 'thinking-messages.js';
  const options = {
    entryPoints: [path.join(ui, bundle.entry)],
    bundle: true,
    format: 'iife',
    platform: 'browser',
    target: ['es2020'],
    minify,
    legalComments: 'none',
    write: false,
    logLevel: 'error',
    nodePaths: [modules],
  };
  if (bundle.folder) {
    const outdir = path.join(out, bundle.folder);
    Object.assign(options, {
      // Another entry point that reaches only the package puts it in a chunk apart.
      entryPoints: { index: path.join(ui, bundle.entry), ...Object.fromEntries((bundle.apart || []).map((name) => [`apart-${name}`, name])) },
      format: 'esm',
      splitting: true,
      outdir,
      metafile: true,
    });
  }
  const source = bundle.patches ? patchedSource(bundle.patches) : null;
  if (source) options.plugins = [sourcePatchPlugin(source)];
  if (bundle.split) {
    // The package's modules that come out over `over` bytes are cut into parts of about `bytes`
    // (see module-split.mjs), each evaluated in a task of its own.
    const { package: name, over, bytes } = bundle.split;
    const dist = `${path.sep}node_modules${path.sep}${name}${path.sep}dist${path.sep}`;
    const { metafile } = await esbuild.build({ ...options, minify: true });
    const read = source ? (file) => source.read(file) ?? fs.readFileSync(file, 'utf8') : null;
    const splits = await splitInputs(esbuild, metafile, (file, size) => file.includes(dist) && size > over, bytes, read);
    Object.assign(options.entryPoints, partEntries(splits));
    options.plugins = [moduleSplitPlugin(splits), ...(options.plugins || [])];
  }
  let result;
  if (bundle.slicedAwaits) {
    // Async functions lowered to generators run by one helper; its continuations go through the
    // slicing helper, then each file is minified. Chunks share the one helper.
    const lowered = await esbuild.build({ ...options, minify: false, supported: { 'async-await': false, 'async-generator': false } });
    const helper = fs.readFileSync(path.join(ui, bundle.slicedAwaits), 'utf8');
    const holders = lowered.outputFiles.filter((file) => /^ *var __async = /m.test(file.text));
    if (holders.length !== 1) throw new Error(`the async helper is in ${holders.length} files`);
    // Other chunks that name the slicing helper's handle import it from the chunk that holds it.
    const holder = holders[0];
    const naming = lowered.outputFiles.filter((file) => file !== holder && /\b__halvoSlicing\b/.test(file.text));
    const outputFiles = await Promise.all(lowered.outputFiles.map(async (file) => {
      let text = file.text;
      if (file === holder) text = withSlicedAwaits(text, helper) + (naming.length ? '\nexport { __halvoSlicing };\n' : '');
      else if (naming.includes(file)) text = `import { __halvoSlicing } from ${JSON.stringify(`./${path.basename(holder.path)}`)};\n${text}`;
      const minified = await esbuild.transform(text, { minify, target: 'es2020', legalComments: 'none', logLevel: 'error' });
      return { path: file.path, text: minified.code, contents: Buffer.from(minified.code) };
    }));
    result = { ...lowered, outputFiles };
  } else {
    result = await esbuild.build(options);
  }
  if (source) source.checkAllMet();
  if (!bundle.folder) return new Map([[bundle.output, Buffer.from(result.outputFiles[0].contents)]]);
  const files = chunkFolderFiles(result, options.outdir, 'index.js', '../module-chunks.js');
  return new Map([...files].map(([name, text]) => [`${bundle.folder}/${name}`, Buffer.from(text)]));
}

async function buildBundles() {
  const cacheDir = path.join(out, '..', path.basename(out) + '-cache');
  fs.mkdirSync(cacheDir, { recursive: true });
  const pending = [];
  for (const bundle of BUNDLES) {
    const name = bundle.folder || bundle.output;
    const stamp = path.join(cacheDir, name + '.sha256');
    const cached = path.join(cacheDir, name);
    const digest = hashInputs(bundle);
    const fresh = fs.existsSync(cached) && fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === digest;
    if (fresh) {
      for (const [key, bytes] of cachedFiles(bundle, cached)) writeIfChanged(key, bytes);
      continue;
    }
    pending.push({ bundle, cached, stamp, digest });
  }
  if (pending.length === 0) return;
  const esbuild = await import(path.join(modules, 'esbuild/lib/main.js'));
  await Promise.all(
    pending.map(async ({ bundle, cached, stamp, digest }) => {
      const files = await buildBundle(esbuild, bundle);
      storeCache(bundle, cached, files);
      fs.writeFileSync(stamp, digest);
      for (const [key, bytes] of files) writeIfChanged(key, bytes);
    }),
  );
}

// Files left from an earlier build whose source is gone would otherwise stay embedded.
function removeStale() {
  for (const key of walk(out)) {
    if (!written.has(key)) fs.rmSync(path.join(out, key));
  }
}

async function main() {
  fs.mkdirSync(out, { recursive: true });
  copyUiFolder();
  copyVendorFiles();
  buildSprite();
  await buildBundles();
  writePages();
  removeStale();
  if (manifestPath) {
    const lines = walk(out).map((key) => `${createHash('sha256').update(fs.readFileSync(path.join(out, key))).digest('hex')}  ${key}`);
    const text = lines.join('\n') + '\n';
    let old = null;
    try {
      old = fs.readFileSync(manifestPath, 'utf8');
    } catch {
      // first build
    }
    if (old !== text) fs.writeFileSync(manifestPath, text);
  }
}

main().catch((error) => {
  console.error(`build-ui: ${error.stack || error}`);
  process.exit(1);
});
