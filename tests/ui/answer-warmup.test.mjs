import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const h = loadScripts(makeContext(), 'ui/main/71-answer-warmup.js');
const codeFenceLanguages = evaluate(h, 'codeFenceLanguages');

test('the languages of the code fences a streamed answer opens, each found once, when its line ends', () => {
  const cases = [
    // chunks as they stream, languages found
    [['```js\nlet a = 1;\n```\n'], ['js']],
    [['Intro\n\n``', '`pyth', 'on\nprint(1)\n', '```\n'], ['python']],
    [['```js'], []],
    [['```js\n', 'a\n', 'b\n', '```\n'], ['js']],
    [['~~~ rust ignore\nfn main() {}\n~~~\n'], ['rust']],
    [['   ```ts\nlet a;\n```\n'], ['ts']],
    [['    ```ts\n'], []],
    [['```\nplain\n```\n'], []],
    [['``` js`x\n'], []],
    [['```mermaid\ngraph TD\n```\n', '```Mermaid\n'], []],
    [['a ```js\n'], []],
    [['```js\n```\n\n```sql\nselect 1\n```\n'], ['js', 'sql']],
    [['Some text\n', '```go {title=x}\r\n'], ['go']],
  ];
  for (const [chunks, want] of cases) {
    let text = '';
    const found = [];
    for (const chunk of chunks) {
      const before = text.length;
      text += chunk;
      found.push(...codeFenceLanguages(text, before));
    }
    assert.deepEqual(found, want, JSON.stringify(chunks));
  }
});
