// A library built as module chunks and loaded through its folder's loader: each chunk is evaluated
// in a turn of its own, after the chunks it imports, also a chunk the library imports later; the
// build's rewriting of dynamic imports refuses text it does not expect. Real esbuild, real module
// files in a temporary folder, node's own module loader (which, like a page's, reads every file in
// a later turn).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { repoRoot } from './support/load-script.mjs';
import { chunkFolderFiles, withChunkLoader } from '../../scripts/module-chunks.mjs';

const esbuild = await import(path.join(repoRoot, 'node_modules/esbuild/lib/main.js'));

// Each source module logs its name and the turn of the event loop it was evaluated in.
const SOURCES = {
  'index.js': "import { a } from './a.js';\nimport { shared } from './shared.js';\nlog('index');\n" +
    "export const names = [a, shared];\nexport const later = () => import('./later.js');\nexport const layout = () => import('./layout.js');\n",
  'a.js': "log('a');\nexport const a = 'a';\n",
  'shared.js': "log('shared');\nexport const shared = 'shared';\n",
  'later.js': "import { shared } from './shared.js';\nimport { both } from './both.js';\nlog('later');\nexport const value = shared + '+' + both;\n",
  'layout.js': "import { both } from './both.js';\nlog('layout');\nexport const layout = both;\n",
  'both.js': "log('both');\nexport const both = 'both';\n",
};

let dir;
let folder;
let build;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-chunks-'));
  const src = path.join(dir, 'src');
  fs.mkdirSync(src);
  for (const [name, text] of Object.entries(SOURCES)) fs.writeFileSync(path.join(src, name), text);
  folder = path.join(dir, 'out', 'lib');
  build = await esbuild.build({
    entryPoints: { index: path.join(src, 'index.js') }, bundle: true, format: 'esm', splitting: true, minify: true,
    write: false, outdir: folder, metafile: true, logLevel: 'error',
  });
  fs.writeFileSync(path.join(dir, 'package.json'), '{"type":"module"}');
  fs.mkdirSync(path.join(dir, 'out'));
  fs.copyFileSync(path.join(repoRoot, 'ui/module-chunks.js'), path.join(dir, 'out', 'module-chunks.js'));
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

// Writes the folder as the build would, in a fresh place (a module is evaluated once per address).
let copies = 0;
function writeFolder() {
  const target = path.join(dir, 'out', `lib${++copies}`);
  fs.mkdirSync(target);
  for (const [name, text] of chunkFolderFiles(build, folder, 'index.js', '../module-chunks.js')) {
    fs.writeFileSync(path.join(target, name), text);
  }
  return target;
}

// Runs `body` with the log and a turn counter that goes up once per turn of the event loop.
async function watched(body) {
  const log = [];
  let turn = 0;
  let running = true;
  const tick = () => {
    turn += 1;
    if (running) setImmediate(tick);
  };
  setImmediate(tick);
  globalThis.log = (name) => log.push({ name, turn });
  try {
    return { result: await body(), log };
  } finally {
    running = false;
    delete globalThis.log;
  }
}

// The source modules evaluated in one turn, turn by turn.
const turns = (log) => {
  const groups = new Map();
  for (const { name, turn } of log) groups.set(turn, [...(groups.get(turn) || []), name]);
  return [...groups.values()];
};

describe('module chunks', () => {
  test('the entry and a chunk imported later load one chunk a turn, each after the chunks it imports', async () => {
    const target = writeFolder();
    const { result: entry, log: first } = await watched(async () => (await import(pathToFileURL(path.join(target, 'load.js')))).loadEntry());
    assert.deepEqual(entry.names, ['a', 'shared']);
    // The entry's chunk holds a and index; shared is a chunk of its own, since later uses it too.
    assert.deepEqual(turns(first).map((names) => names.sort()), [['shared'], ['a', 'index']]);
    const { result: later, log: second } = await watched(() => entry.later());
    assert.equal(later.value, 'shared+both');
    // Shared is loaded already; both is a chunk of its own, since the layout uses it too.
    assert.deepEqual(turns(second), [['both'], ['later']]);
    const { log: third } = await watched(() => entry.later());
    assert.deepEqual(third, [], 'a chunk is evaluated once');
  });

  test('without the loader the same entry is evaluated in one turn', async () => {
    const target = writeFolder();
    const { log } = await watched(() => import(pathToFileURL(path.join(target, 'index.js'))));
    assert.deepEqual(turns(log).map((names) => names.sort()), [['a', 'index', 'shared']]);
  });

  test('the build refuses what it does not expect', () => {
    const cases = [
      ['a dynamic import the build does not list', 'x=import("./a.js");y=import("./b.js")', ['a.js'], /found a.js, b.js, the build lists a.js/],
      ['a listed import not found', 'x=1', ['a.js'], /found none, the build lists a.js/],
      ['an import written another way', "x=import('./a.js')", ['a.js'], /found none/],
    ];
    for (const [name, text, listed, error] of cases) assert.throws(() => withChunkLoader(text, listed), error, name);
    assert.equal(withChunkLoader('x=1', []), 'x=1', 'a chunk without dynamic imports is left as it is');
    assert.equal(withChunkLoader('x=import("./a-1.js")', ['a-1.js']), 'import{load as __halvoLoadChunk}from"./load.js";x=__halvoLoadChunk("a-1.js")');
  });
});
