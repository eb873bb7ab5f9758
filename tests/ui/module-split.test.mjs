// A large library module cut into parts that run one after another: cuts fall only where no
// statement before names what is declared after and none after assigns what is declared before;
// the parts, imported by node's own module loader from real files, run the statements in the
// module's order and export what it exports; a cut inside a string is no cut. Real esbuild.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { repoRoot } from './support/load-script.mjs';
import { splitModule } from '../../scripts/module-split.mjs';

const esbuild = await import(path.join(repoRoot, 'node_modules/esbuild/lib/main.js'));

// Sections as a bundler writes them; each logs its name when it runs.
const SECTIONS = {
  a: 'var counter = 0;\nvar base = ext + 1;\nfunction bump() {\n  counter += 1;\n  return counter;\n}\nlog("a");',
  b: 'var doubled = base * 2;\nlog("b");',
  // Names what the next section declares: no cut between them.
  c: 'var early = () => later;\nlog("c");',
  d: 'var later = "later";\nvar tally = 0;\nlog("d");',
  // Assigns what the section before declares: no cut between them either.
  e: 'var count = () => {\n  tally += 1;\n  return tally;\n};\nvar text = `one\n\n// not a section\nline`;\nlog("e");',
  f: 'var total = doubled + bump() + early() + count();\nlog("f");',
};
const MODULE = 'import { ext } from "./ext.js";\n\n' +
  Object.entries(SECTIONS).map(([name, text]) => `// src/${name}.js\n${text}`).join('\n\n') +
  '\nexport {\n  bump as again,\n  text,\n  total\n};\n';

let dir;
let copies = 0;

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-split-'));
  fs.writeFileSync(path.join(dir, 'package.json'), '{"type":"module"}');
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

// Writes the module (whole, or as parts) into a fresh folder and imports it; answers its exports
// and the log of the sections run.
async function run(parts) {
  const target = path.join(dir, `m${++copies}`);
  fs.mkdirSync(target);
  fs.writeFileSync(path.join(target, 'ext.js'), 'export const ext = 1;\n');
  const texts = parts || [MODULE];
  texts.forEach((text, index) => fs.writeFileSync(path.join(target, `part-${index}.js`), text));
  const log = [];
  globalThis.log = (name) => log.push(name);
  try {
    const exports = await import(pathToFileURL(path.join(target, `part-${texts.length - 1}.js`)));
    return { exports: { ...exports, again: exports.again() }, log };
  } finally {
    delete globalThis.log;
  }
}

// The sections a part holds.
const holds = (part) => Object.keys(SECTIONS).filter((name) => part.includes(`// src/${name}.js`));

describe('module split', () => {
  test('cuts only where it is safe, and the parts run as the module does', async () => {
    const parts = await splitModule(esbuild, MODULE, 1, (index) => `./part-${index}.js`);
    assert.deepEqual(parts.map(holds), [['a'], ['b'], ['c', 'd', 'e'], ['f']]);
    const whole = await run(null);
    const split = await run(parts);
    assert.deepEqual(split, whole);
    assert.deepEqual(whole.log, ['a', 'b', 'c', 'd', 'e', 'f']);
    assert.deepEqual(whole.exports, { again: 2, text: 'one\n\n// not a section\nline', total: '5later1' });
  });

  test('parts grow to the size asked for; a module with no safe cut is left whole', async () => {
    const parts = await splitModule(esbuild, MODULE, 300, (index) => `./part-${index}.js`);
    assert.deepEqual(parts.map(holds), [['a', 'b', 'c', 'd', 'e'], ['f']]);
    assert.deepEqual(await run(parts), await run(null));
    // The first section names the last one's total: every cut would leave it before its declaration.
    const uncut = MODULE.replace('return counter;', 'return total ? counter : counter;');
    assert.equal(await splitModule(esbuild, uncut, 1, (index) => `./part-${index}.js`), null);
    // A `var` declared again in the last section: nothing before it can be cut off.
    const again = MODULE.replace('var total =', 'var counter;\nvar total =');
    assert.equal(await splitModule(esbuild, again, 1, (index) => `./part-${index}.js`), null);
  });
});
