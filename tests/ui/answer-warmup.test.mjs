import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const h = loadScripts(makeContext(), 'ui/main/71-answer-warmup.js');
const warmAnswerRendering = evaluate(h, 'warmAnswerRendering');
const warmAnswerCode = evaluate(h, 'warmAnswerCode');

// Streams each answer's chunks (a new answer each) through the warming, each answer then ending:
// answers the languages it would warm (each time one is found, warmed before or not) and whether
// it would load the face.
function warmed(answers) {
  const languages = [];
  let face = false;
  h.context.warmCodeLanguage = (language) => languages.push(language);
  h.context.warmAnswerFace = () => {
    face = true;
  };
  for (const chunks of answers) {
    chunks.forEach((chunk, i) => warmAnswerRendering(chunk, i === 0));
    warmAnswerCode();
  }
  return { languages, face };
}

test('the code blocks a streamed answer opens and their languages, each found once, when its line ends', () => {
  const cases = [
    // chunks as they stream, languages of the blocks opened ('' for none)
    [['```js\nlet a = 1;\n```\n'], ['js']],
    [['Intro\n\n``', '`pyth', 'on\nprint(1)\n', '```\n'], ['python']],
    [['```js'], []],
    [['```js\n', 'a\n', 'b\n', '```\n', '\n'], ['js']],
    [['~~~ rust ignore\nfn main() {}\n~~~\n'], ['rust']],
    [['   ```ts\nlet a;\n   ```\n'], ['ts']],
    [['    ```ts\n'], []],
    [['```\nplain\n```\n\n```\nmore\n```\n'], ['', '']],
    [['``` js`x\n'], []],
    [['```mermaid\ngraph TD\n```\n', '```Mermaid\nA\n```\n'], []],
    [['a ```js\n'], []],
    // Fences inside a block are its text, up to a closing fence of its kind, as long or longer.
    [['```js\n```python\n~~~\n', '```\n```sql\n```\n'], ['js', 'sql']],
    [['````js\n```\nstill code\n`````\n```py\n'], ['js', 'py']],
    [['Some text\n', '```go {title=x}\r\n', 'x\r\n```\r\n```\r\n'], ['go', '']],
  ];
  for (const [chunks, want] of cases) assert.deepEqual(warmed([chunks]).languages, want, JSON.stringify(chunks));
});

test('the face is loaded once the answer shows code, and each answer is followed from its own start', () => {
  const cases = [
    // answers, each as its chunks; languages found; whether the face is loaded
    [[['Plain words\n', 'and more\n\n# A title\n']], [], false],
    [[['Call ', '`f()`', ' first\n']], [], true],
    [[['~~~\n', 'x\n']], [''], true],
    // A block the last answer left open, or a line it left unfinished, is not this one's.
    [[['```js\nlet a;\n'], ['```\n', 'plain\n']], ['js', ''], true],
    [[['Text ```'], ['python\n']], [], true],
    // A fence line longer than many chunks, and a chunk holding many lines.
    [[['```', 'type', 'script', ' title', '="a"', '\n'], ['x\n```go\n```\n~~~sql\n~~~\nend']], ['typescript', 'go', 'sql'], true],
  ];
  for (const [answers, languages, face] of cases) assert.deepEqual(warmed(answers), { languages, face }, JSON.stringify(answers));
});
