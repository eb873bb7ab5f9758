// Edits of the diagram library that only add places where its drawing can end the task (see
// sliced-awaits.js): `await 0` in functions run one at a time, and the flowchart's layout run one
// step after another. Each step, and the order of all, stays as it was. In WebKit the layout ran
// 20-50 ms in one task, the start of the drawing and the sanitising of the result 10-35 ms each.
export const DIAGRAM_PATCHES = [
  {
    // The layout's steps, gathered from the function that runs them, each run after an await.
    path: /\/node_modules\/dagre-d3-es\/src\/dagre\/layout\.js$/,
    edits: [[
      '\nfunction runLayout(g, time) {',
      '\nexport async function layoutInSteps(g) {\n' +
        '  var layoutGraph = buildLayoutGraph(g);\n' +
        '  var steps = [];\n' +
        '  runLayout(layoutGraph, (name, step) => steps.push(step));\n' +
        '  for (var step of steps) {\n    await 0;\n    step();\n  }\n' +
        '  await 0;\n' +
        '  updateInputGraph(g, layoutGraph);\n' +
        '}\n\nfunction runLayout(g, time) {',
    ]],
  },
  {
    // Only the outermost graph's layout runs in steps: a cluster's is laid out while its siblings
    // are being drawn.
    path: /\/node_modules\/mermaid\/dist\/chunks\/mermaid\.core\/dagre-\w+\.mjs$/,
    edits: [
      ['import { layout as dagreLayout } from "dagre-d3-es/src/dagre/index.js";\n',
        'import { layout as dagreLayout } from "dagre-d3-es/src/dagre/index.js";\n' +
        'import { layoutInSteps as dagreLayoutInSteps } from "dagre-d3-es/src/dagre/layout.js";\n'],
      ['\n  dagreLayout(graph);\n', '\n  if (parentCluster === void 0) await dagreLayoutInSteps(graph);\n  else dagreLayout(graph);\n'],
      ['\n  const siteConfig = getConfig();\n  await recursiveRender(', '\n  await 0;\n  const siteConfig = getConfig();\n  await recursiveRender('],
    ],
  },
  {
    path: /\/node_modules\/mermaid\/dist\/mermaid\.core\.mjs$/,
    edits: [['\n    svgCode = DOMPurify.sanitize(svgCode, {', '\n    await 0;\n    svgCode = DOMPurify.sanitize(svgCode, {']],
  },
];
