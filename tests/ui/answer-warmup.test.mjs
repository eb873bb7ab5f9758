import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const h = loadScripts(makeContext(), 'ui/main/71-answer-warmup.js');
const codeFenceLanguages = evaluate(h, 'codeFenceLanguages');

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
  for (const [chunks, want] of cases) {
    let text = '';
    let open = null;
    const found = [];
    for (const chunk of chunks) {
      const before = text.length;
      text += chunk;
      const answer = codeFenceLanguages(text, before, open);
      found.push(...answer.languages);
      open = answer.open;
    }
    assert.deepEqual(found, want, JSON.stringify(chunks));
  }
});
