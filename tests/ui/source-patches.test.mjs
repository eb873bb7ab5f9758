// Text edits of library modules made while bundling: an edit whose text is missing or found twice
// fails the build, as does a patch that meets no module. The diagram library's layout, run one
// step at a time by the edited module (bundled by real esbuild from node_modules), places every
// node and edge exactly where the layout run in one go does.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { repoRoot } from './support/load-script.mjs';
import { DIAGRAM_PATCHES } from '../../scripts/diagram-patches.mjs';
import { patchText, patchedSource, sourcePatchPlugin } from '../../scripts/source-patches.mjs';

const esbuild = await import(path.join(repoRoot, 'node_modules/esbuild/lib/main.js'));

let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-patches-'));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

describe('patchText', () => {
  test('each edit applies to the text the earlier ones left', () => {
    assert.equal(patchText('a = 1;\nb = 2;\n', [['a = 1;', 'a = 10;'], ['a = 10;\nb', 'a = 10;\nawait 0;\nb']], 'm.js'), 'a = 10;\nawait 0;\nb = 2;\n');
  });
  for (const [name, text, find, message] of [
    ['missing', 'a = 1;', 'b = 2;', /m\.js: expected the text once, found it nowhere: "b = 2;"/],
    ['found twice', 'f();\nf();\n', 'f();', /m\.js: expected the text once, found it more than once/],
  ]) {
    test(`an edit whose text is ${name} fails`, () => {
      assert.throws(() => patchText(text, [[find, 'g();']], 'm.js'), message);
    });
  }
});

describe('patched modules in a build', () => {
  test('only the modules a patch names are edited, and a patch that meets none is reported', async () => {
    const src = path.join(dir, 'build');
    fs.mkdirSync(src);
    fs.writeFileSync(path.join(src, 'entry.js'), 'import { value } from "./lib.js";\nexport const shown = value + "!";\n');
    fs.writeFileSync(path.join(src, 'lib.js'), 'export const value = "old";\n');
    const patches = [
      { path: /\/build\/lib\.js$/, edits: [['"old"', '"new"']] },
      { path: /\/nowhere\.js$/, edits: [['x', 'y']] },
    ];
    const source = patchedSource(patches);
    const result = await esbuild.build({
      entryPoints: [path.join(src, 'entry.js')], bundle: true, format: 'esm', write: false, logLevel: 'silent',
      plugins: [sourcePatchPlugin(source)],
    });
    const text = result.outputFiles[0].text;
    assert.match(text, /"new"/);
    assert.doesNotMatch(text, /"old"/);
    assert.equal(fs.readFileSync(path.join(src, 'lib.js'), 'utf8'), 'export const value = "old";\n');
    assert.throws(() => source.checkAllMet(), /no module matched \/\\\/nowhere\\.js\$\//);
  });
});

describe('the layout run in steps', () => {
  let dagre;
  before(async () => {
    const source = patchedSource(DIAGRAM_PATCHES.filter((patch) => patch.path.test('/node_modules/dagre-d3-es/src/dagre/layout.js')));
    const entry = path.join(dir, 'dagre-entry.mjs');
    fs.writeFileSync(entry, 'export { Graph } from "dagre-d3-es/src/graphlib/index.js";\n' +
      'export { layout, layoutInSteps } from "dagre-d3-es/src/dagre/layout.js";\n');
    const outfile = path.join(dir, 'dagre-bundle.mjs');
    await esbuild.build({
      entryPoints: [entry], bundle: true, format: 'esm', platform: 'node', outfile, logLevel: 'silent',
      nodePaths: [path.join(repoRoot, 'node_modules')], plugins: [sourcePatchPlugin(source)],
    });
    source.checkAllMet();
    dagre = await import(pathToFileURL(outfile));
  });

  // Each graph is built twice, as the flowchart's renderer builds them: nodes with sizes, edges
  // with labels and names.
  const GRAPHS = {
    'a chain with edge labels': { rankdir: 'TB', nodes: ['a', 'b', 'c', 'd'], edges: [['a', 'b', 'yes'], ['b', 'c', ''], ['c', 'd', 'a longer label']] },
    'a cycle, a self-loop and parallel edges, left to right': {
      rankdir: 'LR', nodes: ['1', '2', '3', 'x'], edges: [['1', '2', ''], ['2', '3', 'back'], ['3', '1', ''], ['x', 'x', 'self'], ['1', '2', 'again'], ['x', '3', '']],
    },
    'nested clusters with edges across them': {
      rankdir: 'TB', nodes: ['p', 'q', 'r', 's', 't'], parents: { q: 'G', r: 'G', s: 'H', H: 'G' },
      edges: [['p', 'q', ''], ['q', 'r', 'in'], ['r', 's', ''], ['s', 't', 'out'], ['p', 't', 'long']],
    },
    'a wide fan with edges spanning ranks': {
      rankdir: 'BT', nodes: ['root', 'a', 'b', 'c', 'd', 'e', 'f'],
      edges: [['root', 'a', ''], ['root', 'b', ''], ['root', 'c', ''], ['a', 'd', ''], ['d', 'e', ''], ['e', 'f', ''], ['root', 'f', 'skip'], ['b', 'f', '']],
    },
  };

  function build(spec) {
    const g = new dagre.Graph({ multigraph: true, compound: true })
      .setGraph({ rankdir: spec.rankdir, nodesep: 50, ranksep: 50, marginx: 8, marginy: 8 })
      .setDefaultEdgeLabel(() => ({}));
    for (const [index, name] of spec.nodes.entries()) g.setNode(name, { id: name, width: 40 + index * 7, height: 30 + (index % 3) * 5 });
    for (const [child, parent] of Object.entries(spec.parents || {})) {
      if (!g.hasNode(parent)) g.setNode(parent, { id: parent, isGroup: true });
      g.setParent(child, parent);
    }
    spec.edges.forEach(([from, to, label], index) => {
      g.setEdge(from, to, { label, width: label.length * 6, height: label ? 18 : 0, labelpos: 'c' }, `e${index}`);
    });
    return g;
  }

  const placed = (g) => ({
    graph: { width: g.graph().width, height: g.graph().height },
    nodes: g.nodes().map((name) => [name, g.node(name).x, g.node(name).y, g.node(name).width, g.node(name).height]),
    edges: g.edges().map((e) => [e.v, e.w, e.name, g.edge(e).x, g.edge(e).y, g.edge(e).points]),
  });

  for (const [name, spec] of Object.entries(GRAPHS)) {
    test(`${name}: the same places`, async () => {
      const whole = build(spec);
      dagre.layout(whole);
      const stepped = build(spec);
      const done = dagre.layoutInSteps(stepped);
      // Nothing is placed before the first await: the steps run later, one after another.
      assert.equal(stepped.node(spec.nodes[0]).x, undefined);
      await done;
      assert.deepEqual(placed(stepped), placed(whole));
      assert.ok(placed(whole).edges.every((edge) => edge[5].length > 0));
    });
  }
});
