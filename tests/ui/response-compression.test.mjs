import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const { compressResponse } = evaluate(loadScripts(makeContext(), 'ui/response-compression.js'), 'HalvoResponseCompression');

test('compressResponse', () => {
  const cases = [
    ['Sure! Here is the plan.', 'Here is the plan.'],
    ['Surely this works', 'Surely this works'],
    ['Of course, happy to help', 'happy to help'],
    ['In order to build, run make.', 'to build, run make.'],
    ['It works. However, it is slow.', 'It works. it is slow.'],
    ['Additionally it ships. Furthermore it is fast!', 'it ships. it is fast!'],
    ['You could consider caching. It might be worth a try.', 'consider caching. consider a try.'],
    ['The reason is because MAKE SURE TO save.', 'because ensure save.'],
    ['Sure, run `make` in order to build', 'Sure, run `make` in order to build'],
    ['1) Make sure to save', '1) ensure save'],
    ['  - In order to win', '  - to win'],
    ['# Sure, in order to', '# Sure, in order to'],
    ['| --- | :-: |', '| --- | :-: |'],
    ['| Sure, yes | in order to go |', '| yes | to go |'],
    ['   \n  ', '   \n  '],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.equal(compressResponse(input), want, JSON.stringify(input));
});

test('front matter and fenced code are kept; the number of lines never changes', () => {
  const input = ['---', 'title: Sure, in order to', '---', 'Sure! In order to go:', '```', 'in order to', '```', '~~~', 'Sure.', '~~~', 'Sure. done'].join('\n');
  const want = ['---', 'title: Sure, in order to', '---', 'to go:', '```', 'in order to', '```', '~~~', 'Sure.', '~~~', 'done'].join('\n');
  assert.equal(compressResponse(input), want);
  assert.equal(compressResponse(null), '');
});
