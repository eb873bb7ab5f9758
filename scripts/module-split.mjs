// Cuts a large scope-hoisted ES module of a library (one file of top-level statements, as a bundler
// writes it) into several modules run one after another, so that a bundle with code splitting can
// put each in a chunk of its own, evaluated in a task of its own. The statements keep their order
// and their scope: each part imports from the parts before it the top-level names it uses, and a
// cut is made only where no statement before it names anything declared after it and none after
// it assigns anything declared before it. Scope questions are put to esbuild, never guessed.
import path from 'node:path';

const RESERVED = new Set(('break case catch class const continue debugger default delete do else enum export extends false ' +
  'finally for function if import in instanceof new null return super switch this throw true try typeof var void while with ' +
  'yield let static implements interface package private protected public await arguments eval').split(' '));

// Statements that must stay at the top level of a module; the rest of the text is what is cut.
const IMPORT = /^import\s*(?:\{[^}]*\}|[\w$]+|\*\s*as\s+[\w$]+)?(?:\s*,\s*\{[^}]*\})?\s*(?:from\s*)?"[^"]+";?[ \t]*$/gm;
const EXPORT = /^export\s*\{([^}]*)\}\s*;?[ \t]*$/gm;
// A section of a scope-hoisted file starts with a comment naming its source after an empty line.
const SECTION = /\n\n(?=\/\/ [^\n]*\n)/g;

async function parses(esbuild, text) {
  try {
    await esbuild.transform(text, { format: 'esm', logLevel: 'silent' });
    return true;
  } catch {
    return false;
  }
}

async function undeclared(esbuild, text, names) {
  if (names.length === 0) return new Set();
  try {
    await esbuild.transform(`${text}\nexport { ${names.join(', ')} };\n`, { format: 'esm', logLevel: 'silent', logLimit: 0 });
    return new Set();
  } catch (error) {
    const missing = new Set();
    for (const message of error.errors || []) {
      const match = /^"([\w$]+)" is not declared in this file$/.exec(message.text);
      if (!match) throw new Error(`module-split: ${message.text}`);
      missing.add(match[1]);
    }
    return missing;
  }
}

// Of `names` (declared outside `text`), those that `text` names: esbuild keeps only the outer
// declarations that something refers to.
async function referenced(esbuild, text, names) {
  if (names.length === 0) return new Set();
  const result = await esbuild.transform(`var ${names.join(', ')};\nexport default function () {\n${text}\n}\n`,
    { format: 'esm', treeShaking: true, logLevel: 'silent' });
  const kept = result.code.slice(0, result.code.indexOf('function stdin_default'));
  return new Set([...kept.matchAll(/^var ([\w$]+);$/gm)].map((match) => match[1]));
}

// Of `names` (declared outside `text`), those that `text` assigns: esbuild warns of each
// assignment to a constant, however it is written.
async function assigned(esbuild, text, names) {
  if (names.length === 0) return new Set();
  const result = await esbuild.transform(`const ${names.map((name) => `${name} = 0`).join(', ')};\n${text}\n`,
    { format: 'esm', logLevel: 'silent', logLimit: 0 });
  const found = new Set();
  for (const warning of result.warnings) {
    const match = /^This assignment will throw because "([\w$]+)" is a constant$/.exec(warning.text);
    if (match) found.add(match[1]);
  }
  return found;
}

// The module's text as parts (each a module's text importing the parts before it by
// `partPath(index)`), or null when it has no cut that is safe. `bytes`: about how large a part is.
export async function splitModule(esbuild, text, bytes, partPath) {
  const imports = text.match(IMPORT) || [];
  const exports = [...text.matchAll(EXPORT)].map((match) => match[1]);
  let body = text.replace(IMPORT, '').replace(EXPORT, '');
  if (/^export\b/m.test(body) || /\bimport\.meta\b/.test(body)) return null;
  // Every word is a candidate; those exported without error are the top-level names.
  const words = [...new Set(body.match(/[A-Za-z_$][\w$]*/g))].filter((word) => !RESERVED.has(word));
  const notTop = await undeclared(esbuild, body, words);
  const top = words.filter((word) => !notTop.has(word));
  // A section that is not module text of its own (the cut fell in a string or a block) goes on
  // into the next.
  const sections = [];
  let pending = '';
  for (const piece of body.split(SECTION)) {
    pending = pending ? `${pending}\n\n${piece}` : piece;
    if (await parses(esbuild, pending)) {
      sections.push(pending);
      pending = '';
    }
  }
  if (pending) throw new Error('module-split: the module text does not parse');
  const declares = [];
  for (const section of sections) {
    const outside = await undeclared(esbuild, section, top);
    declares.push(new Set(top.filter((name) => !outside.has(name))));
  }
  const owner = new Map();
  declares.forEach((names, index) => names.forEach((name) => owner.set(name, index)));
  if (owner.size !== top.length) throw new Error('module-split: a top-level name is declared in no section');
  const uses = [];
  for (let i = 0; i < sections.length; i++) {
    uses.push(await referenced(esbuild, sections[i], top.filter((name) => owner.get(name) !== i)));
  }
  // A cut before section `i` is safe when nothing before names what comes after, and nothing
  // after assigns what comes before.
  const assigns = [];
  for (let i = 0; i < sections.length; i++) assigns.push(await assigned(esbuild, sections[i], [...uses[i]]));
  // A `var` or function declared again later belongs to the last section that declares it; the
  // ones before count as naming it, so that no cut falls between them.
  declares.forEach((names, index) => names.forEach((name) => {
    if (owner.get(name) !== index) uses[index].add(name);
  }));
  const safe = [];
  for (let i = 1; i < sections.length; i++) {
    let ok = true;
    for (let j = 0; j < i && ok; j++) for (const name of uses[j]) if (owner.get(name) >= i) ok = false;
    for (let j = i; j < sections.length && ok; j++) for (const name of assigns[j]) if (owner.get(name) < i) ok = false;
    safe.push(ok);
  }
  // Cuts where a part has grown to `bytes`.
  const cuts = [0];
  let size = 0;
  for (let i = 0; i < sections.length; i++) {
    if (i > 0 && safe[i - 1] && size >= bytes) {
      cuts.push(i);
      size = 0;
    }
    size += sections[i].length;
  }
  if (cuts.length === 1) return null;
  cuts.push(sections.length);
  const partOf = (section) => cuts.findIndex((cut, index) => section >= cut && section < cuts[index + 1]);
  const parts = [];
  for (let p = 0; p + 1 < cuts.length; p++) {
    const own = sections.slice(cuts[p], cuts[p + 1]);
    const needed = new Map();
    for (let s = cuts[p]; s < cuts[p + 1]; s++) {
      for (const name of uses[s]) {
        const from = partOf(owner.get(name));
        if (from < p) needed.set(from, [...(needed.get(from) || []), name]);
      }
    }
    const last = p + 2 === cuts.length;
    if (last) {
      for (const list of exports) {
        for (const item of list.split(',').map((entry) => entry.trim()).filter(Boolean)) {
          const local = item.split(/\s+as\s+/)[0];
          const from = owner.has(local) ? partOf(owner.get(local)) : p;
          if (from < p) needed.set(from, [...new Set([...(needed.get(from) || []), local])]);
        }
      }
    }
    const lines = [...imports];
    for (let q = 0; q < p; q++) {
      const names = [...new Set(needed.get(q) || [])];
      lines.push(names.length ? `import { ${names.join(', ')} } from ${JSON.stringify(partPath(q))};` : `import ${JSON.stringify(partPath(q))};`);
    }
    const declared = [...new Set(own.flatMap((_, k) => [...declares[cuts[p] + k]]))];
    lines.push(own.join('\n\n'));
    if (!last && declared.length) lines.push(`export { ${declared.join(', ')} };`);
    if (last) for (const list of exports) lines.push(`export {${list}};`);
    parts.push(lines.join('\n'));
  }
  return parts;
}

// The inputs of a build (its metafile) that `pick(path, bytesInOutput)` accepts, each split into
// parts of about `bytes`: a map from the module's absolute path to its parts' texts. `read(path)`
// answers a module's text.
export async function splitInputs(esbuild, metafile, pick, bytes, read = null) {
  const fs = await import('node:fs');
  const readText = read || ((file) => fs.readFileSync(file, 'utf8'));
  const sizes = new Map();
  for (const output of Object.values(metafile.outputs)) {
    for (const [input, { bytesInOutput }] of Object.entries(output.inputs)) {
      const file = path.resolve(input);
      sizes.set(file, (sizes.get(file) || 0) + bytesInOutput);
    }
  }
  const splits = new Map();
  for (const [file, size] of [...sizes].sort()) {
    if (!pick(file, size)) continue;
    const parts = await splitModule(esbuild, readText(file), bytes, (index) => `${PART}${file}#${index}`);
    if (parts) splits.set(file, parts);
  }
  return splits;
}

const PART = 'halvo-part:';

// Entry points that give each part but the last (which the module's importers reach) a chunk of
// its own: code splitting puts modules reached from the same entries in one chunk.
export function partEntries(splits) {
  const entries = {};
  for (const [file, parts] of splits) {
    const name = path.basename(file).replace(/\.m?js$/, '');
    for (let index = 0; index + 1 < parts.length; index++) entries[`part-${name}-${index}`] = `${PART}${file}#${index}`;
  }
  return entries;
}

// An esbuild plugin that loads each split module (`splits`, from splitInputs) as its parts.
export function moduleSplitPlugin(splits) {
  return {
    name: 'module-split',
    setup(build) {
      build.onResolve({ filter: /^halvo-part:/ }, (args) => ({ path: args.path.slice(PART.length), namespace: 'halvo-part' }));
      build.onLoad({ filter: /.*/, namespace: 'halvo-part' }, (args) => {
        const [file, index] = args.path.split('#');
        return { contents: splits.get(file)[Number(index)], loader: 'js', resolveDir: path.dirname(file) };
      });
      build.onLoad({ filter: /\.m?js$/ }, (args) => {
        const parts = splits.get(args.path);
        if (!parts) return undefined;
        return { contents: parts[parts.length - 1], loader: 'js', resolveDir: path.dirname(args.path) };
      });
    },
  };
}
