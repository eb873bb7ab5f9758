// Turns an esbuild build of ES-module chunks (format "esm", splitting, a metafile) into the files of
// a chunk folder that the page loads one chunk per task through ui/module-chunks.js:
//   - "load.js", the folder's loader: `load(name)` and `loadEntry()`, with the plan of the folder;
//   - each chunk, its dynamic imports of sibling chunks turned into calls of that loader, so that a
//     chunk the library loads later is evaluated one dependency at a time as well.
// `runtime` is the address of ui/module-chunks.js relative to the folder.
import path from 'node:path';

export const CHUNK_LOADER = 'load.js';

const DYNAMIC_IMPORT = /\bimport\("\.\/([\w.-]+\.js)"\)/g;

// For each chunk loaded on its own (the entry, and every target of a dynamic import): its static
// dependencies in an order where each comes after those it imports, ending with itself.
export function chunkPlan(metafile, outdir, entryName) {
  const outputs = metafile.outputs;
  const name = (key) => path.relative(outdir, path.resolve(key)).split(path.sep).join('/');
  const byName = new Map(Object.keys(outputs).map((key) => [name(key), outputs[key]]));
  if (!byName.has(entryName)) throw new Error(`the build has no chunk ${entryName}`);
  const roots = new Set([entryName]);
  for (const output of byName.values()) {
    for (const entry of output.imports) if (entry.kind === 'dynamic-import') roots.add(name(entry.path));
  }
  const plan = {};
  for (const root of [...roots].sort()) {
    const order = [];
    const seen = new Set();
    const visit = (chunk) => {
      if (seen.has(chunk)) return;
      seen.add(chunk);
      const output = byName.get(chunk);
      if (!output) throw new Error(`the build has no chunk ${chunk}`);
      for (const entry of output.imports) if (entry.kind === 'import-statement') visit(name(entry.path));
      order.push(chunk);
    };
    visit(root);
    plan[root] = order;
  }
  return plan;
}

// The chunk's text with each dynamic import of a sibling handed to the folder's loader. The
// dynamic imports found must be exactly those the metafile lists, or the text is not what the
// rewriting expects.
export function withChunkLoader(text, expected) {
  const found = [...text.matchAll(DYNAMIC_IMPORT)].map((match) => match[1]).sort();
  const want = [...expected].sort();
  if (found.join('\n') !== want.join('\n')) {
    throw new Error(`dynamic imports: found ${found.join(', ') || 'none'}, the build lists ${want.join(', ') || 'none'}`);
  }
  if (found.length === 0) return text;
  return `import{load as __halvoLoadChunk}from"./${CHUNK_LOADER}";` + text.replace(DYNAMIC_IMPORT, '__halvoLoadChunk("$1")');
}

// Every file of the folder, by name: the chunks (rewritten) and the loader.
export function chunkFolderFiles(result, outdir, entryName, runtime) {
  const plan = chunkPlan(result.metafile, outdir, entryName);
  const files = new Map();
  for (const file of result.outputFiles) {
    const chunk = path.relative(outdir, file.path).split(path.sep).join('/');
    if (chunk === CHUNK_LOADER) throw new Error(`a chunk is named ${CHUNK_LOADER}`);
    const output = Object.entries(result.metafile.outputs).find(([key]) => path.resolve(key) === file.path);
    if (!output) throw new Error(`the metafile has no ${chunk}`);
    // Another entry point only moves code into chunks of its own; its file, which re-exports it, is
    // never loaded.
    if (output[1].entryPoint && chunk !== entryName && !plan[chunk]) continue;
    const dynamic = output[1].imports.filter((entry) => entry.kind === 'dynamic-import').map((entry) => path.basename(entry.path));
    files.set(chunk, withChunkLoader(file.text, dynamic));
  }
  files.set(
    CHUNK_LOADER,
    `import { chunkLoader } from ${JSON.stringify(runtime)};\n` +
      `export const load = chunkLoader(new URL('./', import.meta.url), ${JSON.stringify(plan)});\n` +
      `export const loadEntry = () => load(${JSON.stringify(entryName)});\n`,
  );
  return files;
}
