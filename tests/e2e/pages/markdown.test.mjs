import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { screenshot, waitForCall, usePages } from './support/harness.mjs';
import { ANSWER_IMAGES, NOTE_IMAGES, drawRemoteImages } from './support/remote-images.mjs';
import { SAMPLE_NOTE } from './support/sample-note.mjs';
import { makeNote } from '../../../bench/support/large-note.mjs';


const visit = usePages();

async function started(options) {
  const page = await visit('/index.html', options);
  await waitForCall(page, 'get_desktop_update_state');
  // The workspace is restored (it shows its start surface) before a test puts a note on screen.
  await page.waitForFunction(() => libraryWorkspaceKey && localStorage.getItem(libraryWorkspaceKey + ':location'));
  return page;
}

// Shows the note panel with the note rendered, as the note viewer will.
async function showNote(page, text) {
  await page.evaluate((markdown) => {
    document.getElementById('messages').hidden = true;
    document.getElementById('library-home').hidden = true;
    document.getElementById('note-panel').classList.add('visible');
    document.getElementById('note-panel-title').textContent = 'Garden plan';
    setMarkdownContent(document.getElementById('note-content'), markdown, { breaks: false });
  }, text);
  await page.waitForSelector('#note-content pre.mermaid[data-processed] svg');
  await page.waitForSelector('#note-content pre code[data-highlighted="true"]');
}

// A long note of 300 code blocks, as the note's view holds it: a holder per piece, many blocks to a
// holder.
async function showCodeInPieces() {
  const page = await started();
  const markdown = Array.from({ length: 300 }, (_, i) => `## Part ${i}\n\nSome prose.\n\n\`\`\`python\ndef part_${i}():\n    return ${i}\n\`\`\``).join('\n\n');
  await page.evaluate(async (text) => {
    document.getElementById('messages').hidden = true;
    document.getElementById('library-home').hidden = true;
    document.getElementById('note-panel').classList.add('visible');
    await setMarkdownContentInPieces(document.getElementById('note-content'), text, { breaks: false, wrap: true, pieceChars: 2048 });
  }, markdown);
  return page;
}

describe('Markdown rendering', () => {
  test('a note with a wiki link, code, a diagram and a video link renders, each bundle loaded once', async () => {
    const page = await started();
    // The bundles come as the shell sends them, as they are: compressed on the fly, the diagram
    // library takes seconds to arrive. Its chunks are each fetched once, the loader first.
    const fetched = [];
    page.on('response', (response) => {
      const name = new URL(response.url()).pathname;
      if (/^\/(highlight\.bundle\.js|module-chunks\.js|mermaid-modules\/.*)$/.test(name)) {
        fetched.push([name, response.headers()['content-encoding'] || 'none', response.headers()['content-type']]);
      }
    });
    await showNote(page, SAMPLE_NOTE);
    await showNote(page, SAMPLE_NOTE);
    const names = fetched.map(([name]) => name);
    assert.equal(new Set(names).size, names.length, `fetched twice: ${names}`);
    assert.equal(names.find((name) => name.startsWith('/mermaid-modules/')), '/mermaid-modules/load.js');
    assert.ok(names.includes('/mermaid-modules/index.js') && names.includes('/highlight.bundle.js') && names.includes('/module-chunks.js'), names.join(' '));
    assert.deepEqual(fetched.filter(([, encoding, type]) => encoding !== 'none' || !type.startsWith('text/javascript')), []);
    const result = await page.evaluate(() => {
      const root = document.getElementById('note-content');
      return {
        wiki: root.querySelector('a.wikilink')?.getAttribute('data-wiki-title'),
        wikiHref: root.querySelector('a.wikilink')?.hasAttribute('href'),
        keyword: root.querySelector('pre code .hljs-keyword')?.textContent,
        diagramText: root.querySelector('pre.mermaid svg')?.textContent,
        card: root.querySelector('a.yt-card')?.getAttribute('href'),
        checked: Array.from(root.querySelectorAll('input[type=checkbox]')).map((box) => [box.checked, box.disabled]),
        asset: root.querySelector('a[href^="assets/"]')?.getAttribute('href'),
        highlightScripts: document.querySelectorAll('script[src="highlight.bundle.js"]').length,
        source: root.getAttribute('data-markdown').length,
      };
    });
    assert.equal(result.wiki, 'Project Plan');
    assert.equal(result.wikiHref, false);
    assert.equal(result.keyword, 'def');
    assert.match(result.diagramText, /Sprouts/);
    assert.equal(result.card, 'https://youtu.be/dQw4w9WgXcQ');
    assert.deepEqual(result.checked, [[true, true], [false, true]]);
    assert.equal(result.asset, 'assets/2024-05-01/seeds.png');
    assert.equal(result.highlightScripts, 1);
    assert.equal(result.source, SAMPLE_NOTE.length);
    await page.assertClean();
    await page.close();
  });

  test('a diagram goes in whole: until it is drawn, its block shows the code', async () => {
    const page = await started();
    // Twice: the first loads the bundle, the second draws with it loaded.
    for (const round of [1, 2]) {
      const seen = await page.evaluate(async (text) => {
        document.getElementById('messages').hidden = true;
        document.getElementById('library-home').hidden = true;
        document.getElementById('note-panel').classList.add('visible');
        const root = document.getElementById('note-content');
        // What a drawing could leave outside its block: a copy of the block, a drawing.
        const outside = () => Array.from(document.querySelectorAll('pre, svg')).filter((element) => !root.contains(element)
          && (element.localName === 'pre' ? element.textContent.includes('Seeds') : element.querySelector(':not(style)'))).length;
        const before = outside();
        setMarkdownContent(root, text, { breaks: false });
        const states = [];
        const state = () => {
          const block = root.querySelector('pre.mermaid');
          if (!block) return root.querySelector('pre > code.language-mermaid') ? 'code' : 'none';
          if (block.children.length === 0) return block.textContent.includes('Seeds --> Sprouts') ? 'code' : 'empty';
          return block.children.length === 1 && block.firstElementChild.matches('svg') && block.hasAttribute('data-processed') ? 'diagram' : 'other';
        };
        // The block as every task after another would find it, until the diagram is in (as long as the test waits for any state).
        const channel = new MessageChannel();
        const started = performance.now();
        await new Promise((resolve) => {
          channel.port1.onmessage = () => {
            const now = state();
            if (states.at(-1) !== now) states.push(now);
            if (now === 'diagram' || performance.now() - started > window.__pageWaitMs) resolve();
            else channel.port2.postMessage(0);
          };
          channel.port2.postMessage(0);
        });
        // The copy the diagram was drawn in is gone once it is in.
        return { states, copies: outside() - before, blocks: root.querySelectorAll('pre').length };
      }, `Round ${round}\n\n\`\`\`mermaid\ngraph LR\n  Seeds --> Sprouts --> Harvest\n\`\`\`\n`);
      assert.deepEqual({ ...seen, states: seen.states.filter((state) => state !== 'code') }, { states: ['diagram'], copies: 0, blocks: 1 },
        `round ${round}: ${seen.states.join(' → ')}`);
    }
    await page.assertClean();
    await page.close();
  });

  test('a diagram is measured with the text styles of its block, and its drawing leaves nothing behind, also when it fails', async () => {
    const page = await started();
    const seen = await page.evaluate(async () => {
      document.getElementById('messages').hidden = true;
      document.getElementById('library-home').hidden = true;
      document.getElementById('note-panel').classList.add('visible');
      const root = document.getElementById('note-content');
      // Inherited by the labels, which the library sizes by measuring them.
      Object.assign(root.style, { letterSpacing: '3px', wordSpacing: '9px', textTransform: 'uppercase' });
      // What a drawing could leave outside its block: a copy of the block, a drawing, an element with
      // the diagram's id.
      const outside = () => Array.from(document.querySelectorAll('pre, svg, [id*="mermaid-"]')).filter((element) => !root.contains(element)
        && (element.localName === 'pre' ? /Seeds|not a diagram/.test(element.textContent) : element.localName !== 'svg' || element.querySelector(':not(style)'))).length;
      const before = outside();
      const drawn = async (text) => {
        setMarkdownContent(root, text, { breaks: false });
        const started = performance.now();
        while (!root.querySelector('pre.mermaid svg') && performance.now() - started < window.__pageWaitMs) await new Promise((resolve) => setTimeout(resolve, 20));
        return root.querySelector('pre.mermaid');
      };
      const diagram = await drawn('```mermaid\ngraph LR\n  A[Seeds and more seeds] --> B[Sprouts]\n```\n');
      const svg = diagram.querySelector('svg');
      const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
      // Each label's box as drawn against its size where it is shown.
      const labels = Array.from(svg.querySelectorAll('.node foreignObject')).map((box) => {
        const shown = box.firstElementChild.getBoundingClientRect();
        return Math.abs(Number(box.getAttribute('width')) * scale - shown.width) < 0.5
          && Math.abs(Number(box.getAttribute('height')) * scale - shown.height) < 0.5;
      });
      const drawing = { error: diagram.getAttribute('data-mermaid-error'), children: Array.from(diagram.children, (child) => child.localName), leftovers: outside() - before };
      const broken = await drawn('```mermaid\nnot a diagram {{\n```\n');
      root.removeAttribute('style');
      return {
        labels,
        drawing,
        failing: { error: broken.getAttribute('data-mermaid-error'), drawn: broken.querySelector('svg').getAttribute('aria-roledescription'), leftovers: outside() - before },
      };
    });
    assert.deepEqual(seen, {
      labels: [true, true],
      drawing: { error: null, children: ['svg'], leftovers: 0 },
      failing: { error: 'true', drawn: 'error', leftovers: 0 },
    });
    await page.assertClean();
    await page.close();
  });

  test('the style sheets kept from drawings stay few however many diagrams are drawn', async () => {
    const page = await started();
    const counts = await page.evaluate(async () => {
      document.getElementById('messages').hidden = true;
      document.getElementById('library-home').hidden = true;
      document.getElementById('note-panel').classList.add('visible');
      const root = document.getElementById('note-content');
      const sheets = () => Array.from(document.querySelectorAll('style')).filter((sheet) => !root.contains(sheet)).length;
      const before = sheets();
      const counts = [];
      for (let i = 0; i < 40; i++) {
        setMarkdownContent(root, `\`\`\`mermaid\ngraph LR\n  A${i} --> B${i}\n\`\`\`\n`, { breaks: false });
        while (!root.querySelector('pre.mermaid svg')) await new Promise((resolve) => setTimeout(resolve, 5));
        counts.push(sheets() - before);
      }
      return counts;
    });
    assert.ok(Math.max(...counts) <= 16, counts.join(' '));
    await page.assertClean();
    await page.close();
  });

  // Removing a sheet restyles the whole page and lays out its text again in WebKit: what a drawing
  // leaves in the page is one sheet of rules, and those of drawings gone leave together.
  test('a drawing leaves one sheet of rules in the page, dropped with others once many drawings are gone', async () => {
    const page = await started();
    const seen = await page.evaluate(async () => {
      document.getElementById('messages').hidden = true;
      document.getElementById('library-home').hidden = true;
      document.getElementById('note-panel').classList.add('visible');
      const root = document.getElementById('note-content');
      const outside = () => Array.from(document.querySelectorAll('style')).filter((sheet) => !root.contains(sheet));
      const before = new Set(outside());
      const added = () => outside().filter((sheet) => !before.has(sheet));
      const drawn = async (text) => {
        setMarkdownContent(root, text, { breaks: false });
        while (!root.querySelector('pre.mermaid svg')) await new Promise((resolve) => setTimeout(resolve, 5));
      };
      await drawn('```mermaid\ngraph LR\n  Seeds --> Sprouts\n```\n');
      const whileShown = { sheets: added().length, inDrawings: added().filter((sheet) => sheet.closest('svg')).length };
      // Its block gone: its rules stay until many have gone, rather than restyle the page each time.
      setMarkdownContent(root, 'Only words now.\n', { breaks: false });
      await new Promise((resolve) => setTimeout(resolve, 50));
      const afterGone = added().length;
      const counts = [];
      for (let i = 0; i < 17; i++) {
        await drawn(`\`\`\`mermaid\ngraph TD\n  Rain${i} --> Soil\n\`\`\`\n`);
        counts.push(added().length);
      }
      return { whileShown, afterGone, counts };
    });
    assert.deepEqual(seen, {
      whileShown: { sheets: 1, inDrawings: 0 },
      afterGone: 1,
      counts: [2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 2],
    });
    await page.assertClean();
    await page.close();
  });

  // A sheet with keyframes restyles the whole page in WebKit as it joins the page's sheets: the
  // drawing's sheets stay off, and the page carries their rules, and their keyframes when a rule
  // that animates matches something drawn.
  test('a drawing\'s sheets never join the page\'s, and its block looks as its own sheet makes it look', async () => {
    const page = await started();
    const seen = await page.evaluate(async () => {
      document.getElementById('messages').hidden = true;
      document.getElementById('library-home').hidden = true;
      document.getElementById('note-panel').classList.add('visible');
      const root = document.getElementById('note-content');
      const looks = (block) => Array.from(block.querySelectorAll('*'), (element) => {
        const style = getComputedStyle(element);
        return `${element.localName} ${Array.from(style, (name) => `${name}:${style.getPropertyValue(name)}`).join(';')}`;
      });
      const results = {};
      for (const [name, diagram] of [['still', 'graph LR\n  A[Seeds] --> B(Sprouts)\n  B --> C{Harvest}'], ['animated', 'flowchart LR\n  A e1@--> B\n  B --> C\n  e1@{ animate: true }']]) {
        setMarkdownContent(root, `\`\`\`mermaid\n${diagram}\n\`\`\`\n`, { breaks: false });
        while (!root.querySelector('pre.mermaid svg')) await new Promise((resolve) => setTimeout(resolve, 5));
        const block = root.querySelector('pre.mermaid');
        const own = block.querySelector('svg > style').sheet;
        // Every sheet of a drawing in the page, in its block or in what it was drawn in.
        const on = Array.from(document.querySelectorAll('svg style'), (style) => style.sheet).filter((sheet) => sheet && !sheet.disabled).length;
        const animations = () => document.getAnimations().map((animation) => animation.animationName).sort();
        const taken = { looks: looks(block), animations: animations() };
        // As the library meant it: the block's own sheet on, the page's copies of its rules off.
        const copies = Array.from(document.querySelectorAll('style'), (style) => style.sheet)
          .filter((sheet) => sheet && !sheet.disabled && !root.contains(sheet.ownerNode) && sheet.ownerNode.closest('[data-halvo-diagram-rules]'));
        own.disabled = false;
        for (const sheet of copies) sheet.disabled = true;
        const meant = { looks: looks(block), animations: animations() };
        own.disabled = true;
        for (const sheet of copies) sheet.disabled = false;
        results[name] = { on, sameLooks: JSON.stringify(taken.looks) === JSON.stringify(meant.looks), animations: taken.animations, meant: meant.animations };
      }
      return results;
    });
    assert.deepEqual(seen, {
      still: { on: 0, sameLooks: true, animations: [], meant: [] },
      animated: { on: 0, sameLooks: true, animations: ['dash'], meant: ['dash'] },
    });
    await page.assertClean();
    await page.close();
  });

  // In WebKit a sheet put in before another one already in the page (a change of their order)
  // restyles the whole page and lays out all its text again; one added after all others costs far
  // less, and one switched off in the task that put it in costs nothing.
  test('each sheet a drawing adds comes after every sheet already in the page, with several diagrams in one text', async () => {
    const page = await started();
    const text = ['graph LR\n  Seeds --> Sprouts', 'graph TD\n  Rain --> Soil', 'sequenceDiagram\n  Alice->>Bob: Seeds?']
      .map((diagram, i) => `Diagram ${i}\n\n\`\`\`mermaid\n${diagram}\n\`\`\`\n`).join('\n');
    const seen = await page.evaluate(async (markdown) => {
      document.getElementById('messages').hidden = true;
      document.getElementById('library-home').hidden = true;
      document.getElementById('note-panel').classList.add('visible');
      const root = document.getElementById('note-content');
      const on = () => Array.from(document.querySelectorAll('style')).filter((style) => style.sheet && !style.sheet.disabled);
      let known = on();
      const misplaced = [];
      const observer = new MutationObserver(() => {
        const now = on();
        const old = new Set(known);
        const firstNew = now.findIndex((sheet) => !old.has(sheet));
        if (firstNew >= 0 && now.slice(firstNew).some((sheet) => old.has(sheet))) misplaced.push(now.length);
        known = now;
      });
      observer.observe(document, { childList: true, subtree: true });
      const rounds = [];
      // The first loads the library, the second draws with it loaded.
      for (let round = 0; round < 2; round++) {
        setMarkdownContent(root, markdown, { breaks: false });
        const started = performance.now();
        while (root.querySelectorAll('pre.mermaid svg').length < 3 && performance.now() - started < window.__pageWaitMs) await new Promise((resolve) => setTimeout(resolve, 20));
        rounds.push(Array.from(root.querySelectorAll('pre.mermaid'), (block) => block.querySelector('svg')?.getAttribute('aria-roledescription')));
      }
      observer.disconnect();
      return { rounds, misplaced };
    }, text);
    assert.deepEqual(seen, { rounds: [['flowchart-v2', 'flowchart-v2', 'sequence'], ['flowchart-v2', 'flowchart-v2', 'sequence']], misplaced: [] });
    await page.assertClean();
    await page.close();
  });

  // The library loads the code of a kind when it first meets it, some of it (layouts, the formula
  // typesetter) only in the middle of drawing.
  test('each kind of diagram goes in whole the first time it is drawn', async () => {
    const page = await started();
    const kinds = [
      ['flowchart', 'graph LR\n  Seeds --> Sprouts --> Harvest'],
      ['sequence', 'sequenceDiagram\n  Alice->>Bob: Seeds?\n  Bob-->>Alice: Sprouts'],
      ['pie', 'pie title Beds\n  "Tomato" : 3\n  "Bean" : 2'],
      ['mind map', 'mindmap\n  Garden\n    Seeds\n    Sprouts'],
      ['formula', 'graph LR\n  A["$$x^2$$"] --> B'],
      ['state', 'stateDiagram-v2\n  [*] --> Seed\n  Seed --> Sprout'],
    ];
    for (const [kind, diagram] of kinds) {
      const states = await page.evaluate(async (text) => {
        const root = document.getElementById('note-content');
        document.getElementById('messages').hidden = true;
        document.getElementById('library-home').hidden = true;
        document.getElementById('note-panel').classList.add('visible');
        setMarkdownContent(root, text, { breaks: false });
        const seen = [];
        const state = () => {
          const block = root.querySelector('pre.mermaid');
          if (!block) return root.querySelector('pre > code.language-mermaid') ? 'code' : 'none';
          if (block.children.length === 0) return block.textContent.trim() ? 'code' : 'empty';
          if (block.hasAttribute('data-mermaid-error')) return 'error';
          return block.children.length === 1 && block.firstElementChild.matches('svg') && block.hasAttribute('data-processed') ? 'diagram' : 'other';
        };
        const channel = new MessageChannel();
        const started = performance.now();
        await new Promise((resolve) => {
          channel.port1.onmessage = () => {
            const now = state();
            if (seen.at(-1) !== now) seen.push(now);
            if (now === 'diagram' || now === 'error' || performance.now() - started > window.__pageWaitMs) resolve();
            else channel.port2.postMessage(0);
          };
          channel.port2.postMessage(0);
        });
        return seen;
      }, `A ${kind}\n\n\`\`\`mermaid\n${diagram}\n\`\`\`\n`);
      assert.deepEqual(states.filter((state) => state !== 'code'), ['diagram'], `${kind}: ${states.join(' → ')}`);
    }
    await page.assertClean();
    await page.close();
  });

  test('a long note colours the code in view at once and the rest as it scrolls near', async () => {
    const page = await started();
    const blocks = Array.from({ length: 60 }, (_, i) => `## Part ${i}\n\n${'Some prose.\n\n'.repeat(6)}\`\`\`python\ndef part_${i}():\n    return ${i}\n\`\`\``);
    await page.evaluate((markdown) => {
      document.getElementById('messages').hidden = true;
      document.getElementById('library-home').hidden = true;
      document.getElementById('note-panel').classList.add('visible');
      setMarkdownContent(document.getElementById('note-content'), markdown, { breaks: false });
    }, blocks.join('\n\n'));
    const coloured = () => page.$$eval('#note-content pre code', (els) => els.map((e) => e.getAttribute('data-highlighted') === 'true'));
    await page.waitForFunction(() => document.querySelector('#note-content pre code')?.getAttribute('data-highlighted') === 'true');
    const first = await coloured();
    assert.equal(first.length, 60);
    assert.equal(first.at(-1), false, 'a block far below the view waits');
    await page.evaluate(() => document.querySelector('#note-content pre:last-of-type').scrollIntoView());
    await page.waitForFunction(() => document.querySelector('#note-content pre:last-of-type code').getAttribute('data-highlighted') === 'true');
    assert.equal(await page.textContent('#note-content pre:last-of-type code .hljs-keyword'), 'def');
    // A new rendering replaces the old blocks; they are not coloured behind the page's back.
    await page.evaluate(() => setMarkdownContent(document.getElementById('note-content'), '```sql\nselect 1\n```', { breaks: false }));
    await page.waitForSelector('#note-content pre code[data-highlighted="true"] .hljs-keyword');
    await page.assertClean();
    await page.close();
  });

  test('a failed load of the highlighter is tried again: code is still coloured', async () => {
    // Each fetch of the highlighter fails while `failing` is above zero, counting it down.
    let failing = 0;
    let fetched = 0;
    const routes = [['**/highlight.bundle.js', (route) => {
      fetched += 1;
      if (failing <= 0) return route.continue();
      failing -= 1;
      return route.abort('failed');
    }]];
    const render = (page, markdown) => page.evaluate((text) => {
      document.getElementById('messages').hidden = true;
      document.getElementById('library-home').hidden = true;
      document.getElementById('note-panel').classList.add('visible');
      setMarkdownContent(document.getElementById('note-content'), text, { breaks: false });
    }, markdown);
    const keyword = '#note-content pre code[data-highlighted="true"] .hljs-keyword';

    // One failed fetch: the same rendering is coloured once a later one arrives.
    failing = 1;
    const page = await started({ routes });
    await render(page, '```python\ndef first():\n    return 1\n```');
    await page.waitForSelector(keyword);
    assert.equal(fetched, 2);
    assert.equal(await page.textContent(keyword), 'def');
    await page.assertClean();
    await page.close();

    // Every try fails: the page gives up on that rendering, and the next one tries again.
    fetched = 0;
    failing = Infinity;
    const again = await started({ routes });
    await render(again, '```python\ndef first():\n    return 1\n```');
    assert.equal(await again.evaluate(() => loadHighlightRuntime()), false);
    assert.equal(fetched, await again.evaluate(() => RUNTIME_SCRIPT_ATTEMPTS));
    assert.equal(await again.$$eval('#note-content pre code[data-highlighted="true"]', (els) => els.length), 0);
    failing = 0;
    await render(again, '```python\ndef second():\n    return 2\n```');
    await again.waitForSelector(keyword);
    await again.assertClean();
    await again.close();
  });

  test('a long note held in pieces colours the code wherever the view reaches, and nothing far from it', async () => {
    const page = await showCodeInPieces();
    assert.ok(await page.$$eval('#note-content > .markdown-piece', (holders) => holders.length > 10));
    // Every block at least partly in the scrolled view is coloured.
    const inViewColoured = () => {
      const blocks = Array.from(document.querySelectorAll('#note-content pre code'));
      // A pre scrolls sideways: the view is that of the nearest scrolling ancestor above it.
      let scroller = blocks[0].closest('pre').parentElement;
      while (!/auto|scroll/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
      const view = scroller.getBoundingClientRect();
      const inView = blocks.filter((block) => {
        const box = block.getBoundingClientRect();
        return box.bottom > view.top && box.top < view.bottom;
      });
      return inView.length > 0 && inView.every((block) => block.getAttribute('data-highlighted') === 'true');
    };
    for (const at of [0, 150, 299, 40]) {
      await page.evaluate((n) => document.querySelectorAll('#note-content pre')[n].scrollIntoView({ block: 'center' }), at);
      await page.waitForFunction(inViewColoured);
    }
    const coloured = await page.$$eval('#note-content pre code', (els) => els.map((e) => e.getAttribute('data-highlighted') === 'true'));
    assert.equal(coloured[299], true);
    assert.equal(coloured[225], false, 'a block far from every place the view went waits');
    await page.assertClean();
    await page.close();
  });

  test('a check of waiting code measures the pieces far from the view and leaves their blocks alone', async () => {
    const page = await showCodeInPieces();
    await page.waitForFunction(() => document.querySelector('#note-content pre code')?.getAttribute('data-highlighted') === 'true');
    const counts = await page.evaluateHandle(() => {
      const blocks = Array.from(document.querySelectorAll('#note-content pre code'));
      const far = new Set(blocks.slice(100));
      const farPieces = new Set(blocks.slice(100).map((block) => block.closest('.markdown-piece')));
      const counts = { pieces: 0, blocks: 0 };
      const count = (self) => {
        if (far.has(self)) counts.blocks += 1;
        else if (farPieces.has(self)) counts.pieces += 1;
      };
      // Any look at a far block counts: whether it is in the page, coloured, or where it lies.
      const connected = Object.getOwnPropertyDescriptor(Node.prototype, 'isConnected');
      Object.defineProperty(Node.prototype, 'isConnected', { configurable: true, get() { count(this); return connected.get.call(this); } });
      for (const name of ['getAttribute', 'getBoundingClientRect', 'contains']) {
        const original = Element.prototype[name] || Node.prototype[name];
        Element.prototype[name] = function (...args) { count(this); return original.apply(this, args); };
      }
      return counts;
    });
    await page.evaluate(() => {
      // The note's scrolling view: a block's own pre scrolls sideways only.
      let scroller = document.querySelector('#note-content pre').parentElement;
      while (!/auto|scroll/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
      scroller.scrollBy(0, 40);
    });
    // A check has run once it measured the far pieces.
    await page.waitForFunction((c) => c.pieces > 0, counts);
    assert.equal(await counts.evaluate((c) => c.blocks), 0, 'no block of a far piece is visited');
    await page.close();
  });

  test('code that waits in a hidden view is coloured once the view is shown', async () => {
    const page = await started();
    const blocks = Array.from({ length: 40 }, (_, i) => `Part ${i}\n\n\`\`\`python\ndef part_${i}():\n    return ${i}\n\`\`\``);
    await page.evaluate((markdown) => {
      document.getElementById('messages').hidden = true;
      document.getElementById('library-home').hidden = true;
      document.getElementById('note-panel').classList.add('visible');
      document.getElementById('note-panel-body').hidden = true;
      setMarkdownContent(document.getElementById('note-content'), markdown, { breaks: false });
    }, blocks.join('\n\n'));
    await page.waitForFunction(() => window.HalvoSyntaxHighlight);
    // Two frames: a check of the waiting blocks would have run.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.equal(await page.$$eval('#note-content pre code[data-highlighted="true"]', (els) => els.length), 0, 'nothing hidden is coloured');
    await page.evaluate(() => { document.getElementById('note-panel-body').hidden = false; });
    await page.waitForSelector('#note-content pre code[data-highlighted="true"] .hljs-keyword');
    await page.assertClean();
    await page.close();
  });

  test('blocks after the first are spaced as the plain sibling rule spaces them', async () => {
    const page = await started();
    const margins = await page.evaluate(() => {
      const notes = document.getElementById('note-content');
      const bubble = document.createElement('div');
      bubble.className = 'bubble';
      document.getElementById('messages').append(bubble);
      document.getElementById('messages').hidden = false;
      document.getElementById('note-panel').classList.add('visible');
      // First children of several kinds, text before the first element, and kinds with margins of
      // their own.
      const text = 'loose text first\n\n# Heading\n\nPara\n\n- a\n- b\n\n> quote\n\n```\ncode\n```\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\n## Sub\n\n---\n\nEnd';
      const read = () => [notes, bubble].map((root) => Array.from(root.children, (child) => getComputedStyle(child).marginTop));
      const shown = [];
      for (const markdown of [text, text.slice(text.indexOf('# Heading')), text.slice(text.indexOf('- a'))]) {
        setMarkdownContent(notes, markdown, { breaks: false });
        bubble.replaceChildren(document.createTextNode('before '), ...Array.from(notes.cloneNode(true).childNodes));
        shown.push(read());
      }
      // The same texts under the plain rule.
      let replaced = false;
      for (const sheet of document.styleSheets) {
        const rules = Array.from(sheet.cssRules);
        const at = rules.findIndex((rule) => (rule.selectorText || '').includes('.note-content > :where(:not(:first-child))'));
        if (at < 0) continue;
        sheet.deleteRule(at);
        sheet.insertRule('.note-content > * + *, .bubble > * + * { margin-top: 0.75em; }', at);
        replaced = true;
      }
      const plain = [];
      for (const markdown of [text, text.slice(text.indexOf('# Heading')), text.slice(text.indexOf('- a'))]) {
        setMarkdownContent(notes, markdown, { breaks: false });
        bubble.replaceChildren(document.createTextNode('before '), ...Array.from(notes.cloneNode(true).childNodes));
        plain.push(read());
      }
      return { replaced, shown, plain };
    });
    assert.ok(margins.replaced, 'the spacing rule is in the page');
    assert.deepEqual(margins.shown, margins.plain);
    assert.ok(margins.shown[0][0].some((margin) => margin !== '0px'));
    await page.close();
  });

  test('a long text rendered in pieces gives the nodes of a whole rendering, also after changes', async () => {
    const page = await started();
    // Bare, as answers are (a finished answer's first piece made ready before it replaces what is
    // shown), and held one piece to a holder in smaller pieces, as a note's view is.
    for (const [name, options] of [['bare', { breaks: false }], ['answer', { breaks: false, keepShown: true, pieceChars: 4096 }],
      ['held', { breaks: false, wrap: true, changedPieceChars: 2048 }]]) {
      const base = makeNote(100 * 1024);
      const at = (text, marker, insert) => text.replace(marker, insert + marker);
      // Raw HTML left open, blocks around Markdown and comments, placed where pieces meet and part.
      const tricky = at(at(at(base, '## Section 40\n', 'a <b>bold left open\n\n'), '## Section 20\n', '<div>\n\n*inside*\n\n</div>\n\n'),
        '## Section 10\n', 'para <!-- id:blk_1 -->\n\n');
      const result = await page.evaluate(async ({ texts, edits, references, definitionEdits, options }) => {
        const whole = (text) => {
          const element = document.createElement('div');
          setMarkdownContent(element, text, { breaks: false });
          return element;
        };
        // Detached elements colour all their code at once: both sides end up coloured alike. The
        // holders of a note's pieces are taken out: their blocks must be those of the whole rendering.
        const coloured = async (element) => {
          while (element.querySelector('pre code:not([data-highlighted="true"])')) await new Promise((resolve) => setTimeout(resolve, 20));
          const copy = element.cloneNode(true);
          for (const holder of copy.querySelectorAll(':scope > .markdown-piece')) holder.replaceWith(...holder.childNodes);
          return copy.innerHTML;
        };
        const mismatches = [];
        for (const [name, text] of texts) {
          const pieces = document.createElement('div');
          await setMarkdownContentInPieces(pieces, text, options);
          if ((await coloured(pieces)) !== (await coloured(whole(text)))) mismatches.push(name);
        }
        // One element taking change after change, as the preview of a note being typed does.
        const view = document.createElement('div');
        let text = texts[0][1];
        await setMarkdownContentInPieces(view, text, options);
        const first = view.firstElementChild;
        let firstKept = true;
        let keptUntilReady = true;
        for (const [name, from, to, insert] of edits) {
          const shown = view.innerHTML;
          text = text.slice(0, from < 0 ? text.length + from : from) + insert + text.slice(to < 0 ? text.length + to : to);
          const changed = setMarkdownContentInPieces(view, text, options);
          // The changed pieces are rendered between tasks and come in at once.
          keptUntilReady = keptUntilReady && view.innerHTML === shown;
          await changed;
          if ((await coloured(view)) !== (await coloured(whole(text)))) mismatches.push(name);
          if (from !== 0) firstKept = firstKept && view.firstElementChild === first;
        }
        // A text with reference links, whose definitions change under kept pieces.
        const referenced = document.createElement('div');
        let linked = references;
        await setMarkdownContentInPieces(referenced, linked, options);
        for (const [name, find, replace] of definitionEdits) {
          linked = linked.replace(find, replace);
          await setMarkdownContentInPieces(referenced, linked, options);
          if ((await coloured(referenced)) !== (await coloured(whole(linked)))) mismatches.push(name);
        }
        // A change overtaken by the next one: only the last text shows.
        setMarkdownContentInPieces(view, text + '\n\novertaken', options);
        await setMarkdownContentInPieces(view, text + '\n\nlast', options);
        if ((await coloured(view)) !== (await coloured(whole(text + '\n\nlast')))) mismatches.push('overtaken');
        // Taken out and put back (the view changing width), then changed while coming back.
        const before = await coloured(view);
        let go;
        const putBack = restageMarkdownPieces(view, new Promise((resolve) => {
          go = resolve;
        }));
        const emptyWhileWaiting = view.childNodes.length === 0;
        go();
        await putBack;
        if ((await coloured(view)) !== before) mismatches.push('put back');
        restageMarkdownPieces(view);
        text = text.slice(0, 30000) + 'changed while coming back' + text.slice(30000);
        await setMarkdownContentInPieces(view, text, options);
        if ((await coloured(view)) !== (await coloured(whole(text)))) mismatches.push('changed while coming back');
        // Put back while a change is under way: the change still comes in.
        text = text.slice(0, 40000) + 'changed before going' + text.slice(40000);
        const changing = setMarkdownContentInPieces(view, text, options);
        await restageMarkdownPieces(view);
        await changing;
        if ((await coloured(view)) !== (await coloured(whole(text)))) mismatches.push('put back while changing');
        return { mismatches, firstKept, emptyWhileWaiting, keptUntilReady };
      }, {
        texts: [['plain', base], ['raw HTML and comments', tricky], ['with a definition', base + '\n[Section 3]: https://example.com\n']],
        references: at(at(base, '## Section 120\n', 'see [next steps] and [the garden][g]\n\n'), '## Section 20\n', '[Next Steps] first\n\n')
          + '\n[next steps]: https://example.com/steps\n[g]: /garden "The garden"\n',
        definitionEdits: [
          ['typing at the end of a text with definitions', '"The garden"\n', '"The garden"\nmore words'],
          ['a definition changed', 'example.com/steps', 'example.com/plan'],
          ['a definition removed', '[g]: /garden "The garden"\n', ''],
          ['a label defined again earlier', '## Section 60\n', '[next steps]: /earlier\n\n## Section 60\n'],
          ['a fence opened before the definitions', '## Section 130\n', '```\n## Section 130\n'],
          ['the fence closed again', '```\n## Section 130\n', '## Section 130\n'],
        ],
        edits: [
          ['typing at the end', -1, -1, 'more words'],
          ['a paragraph in the middle', 50000, 50000, '\n\nnew paragraph\n\n'],
          ['a tag left open in the middle', 60000, 60000, '\n\nx <i>y\n\n'],
          ['the open tag removed again', 60000, 60011, ''],
          ['typing at the start', 0, 0, 'Intro '],
        ],
        options,
      });
      assert.deepEqual(result.mismatches, [], name);
      assert.ok(result.firstKept, `${name}: changes past the first piece keep its nodes`);
      assert.ok(result.emptyWhileWaiting, `${name}: pieces come back only once the view is ready`);
      assert.ok(result.keptUntilReady, `${name}: a change leaves the view as it was until its pieces are ready`);
    }
    await page.assertClean();
    await page.close();
  });

  test('a huge text holds nodes only for its pieces near the view, each as the whole text draws that stretch', async () => {
    const page = await started();
    // A definition at the start used at the end: a piece filled late is lexed against all of them.
    const text = (size) => `[garden]: https://example.com/garden\n\n${makeNote(size)}\n\nSee the [garden] plan at the very end.\n`;
    await page.evaluate(() => {
      document.getElementById('messages').hidden = true;
      document.getElementById('library-home').hidden = true;
      document.getElementById('note-panel').classList.add('visible');
      const view = document.getElementById('note-content');
      let scroller = view.parentElement;
      while (!/auto|scroll/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const holders = () => Array.from(view.querySelectorAll(':scope > .markdown-piece'));
      // Code is coloured only near the view: both sides are compared uncoloured.
      const plain = (nodes) => {
        const copy = document.createElement('div');
        for (const node of nodes) copy.append(node.cloneNode(true));
        for (const code of copy.querySelectorAll('pre code')) {
          code.textContent = code.textContent;
          code.removeAttribute('data-highlighted');
          code.classList.remove('hljs');
        }
        return copy.innerHTML;
      };
      window.huge = {
        view, scroller, holders, plain, frame,
        filled: () => holders().filter((holder) => holder.firstChild),
        // What the text drawn in full holds for each piece.
        drawnInFull: async (markdown) => {
          const full = document.createElement('div');
          await setMarkdownContentInPieces(full, markdown, { breaks: false, wrap: true });
          return Array.from(full.children, (holder) => plain(holder.childNodes));
        },
      };
    });
    const counts = [];
    for (const size of [300 * 1024, 600 * 1024]) {
      await page.evaluate(async (markdown) => {
        window.huge.scroller.scrollTop = 0;
        await setMarkdownContentInPieces(window.huge.view, markdown, { breaks: false, wrap: true, nearPiecesChars: 64 * 1024 });
      }, text(size));
      await page.waitForFunction(() => window.huge.holders()[0].firstChild);
      counts.push(await page.evaluate(async () => {
        const { holders, filled, frame } = window.huge;
        for (let i = 0; i < 3; i += 1) await frame();
        return { holders: holders().length, filled: filled().length };
      }));
    }
    const [smaller, larger] = counts;
    assert.ok(larger.holders > smaller.holders && smaller.holders > 10, JSON.stringify(counts));
    assert.ok(smaller.filled >= 1 && smaller.filled <= 3, `${smaller.filled} of ${smaller.holders} pieces filled`);
    assert.equal(larger.filled, smaller.filled, 'the pieces filled do not grow with the text');
    const result = await page.evaluate(async (markdown) => {
      const { scroller, holders, plain, drawnInFull } = window.huge;
      window.huge.whole = await drawnInFull(markdown);
      const first = holders()[0];
      const found = { firstHeight: first.getBoundingClientRect().height, firstSame: plain(first.childNodes) === window.huge.whole[0] };
      scroller.scrollTop = scroller.scrollHeight;
      return found;
    }, text(600 * 1024));
    await page.waitForFunction(() => window.huge.holders().at(-1).firstChild && !window.huge.holders()[0].firstChild);
    Object.assign(result, await page.evaluate(() => {
      const { scroller, holders, plain, whole } = window.huge;
      const last = holders().at(-1);
      const found = { lastSame: plain(last.childNodes) === whole.at(-1), endLink: last.querySelector('a[href="https://example.com/garden"]')?.textContent,
        emptiedHeight: parseFloat(holders()[0].style.height) };
      // Back at the start: the first piece is drawn again, as before.
      scroller.scrollTop = 0;
      return found;
    }));
    await page.waitForFunction(() => window.huge.holders()[0].firstChild);
    Object.assign(result, await page.evaluate(() => {
      const { holders, filled, plain, whole } = window.huge;
      return { firstAgain: plain(holders()[0].childNodes) === whole[0], filledAtEnd: filled().length };
    }));
    assert.ok(result.firstSame, 'the first piece as the whole text draws it');
    assert.ok(result.lastSame, 'the last piece, filled once near, as the whole text draws it');
    assert.equal(result.endLink, 'garden');
    assert.ok(Math.abs(result.emptiedHeight - result.firstHeight) < 1, `emptied at ${result.emptiedHeight} px, drawn ${result.firstHeight} px`);
    assert.ok(result.firstAgain, 'the first piece drawn again');
    assert.ok(result.filledAtEnd <= 3, `${result.filledAtEnd} pieces filled after the scrolling`);
    await page.assertClean();
    await page.close();
  });

  test('a change sanitises the new blocks of a long piece a little at a time and gives the nodes of a whole rendering', async () => {
    const page = await started();
    const result = await page.evaluate(async (text) => {
      const options = { breaks: false, wrap: true, changedPieceChars: 2048 };
      const strip = (element) => {
        const copy = element.cloneNode(true);
        for (const holder of copy.querySelectorAll(':scope > .markdown-piece')) holder.replaceWith(...holder.childNodes);
        for (const code of copy.querySelectorAll('pre code')) code.replaceWith(Object.assign(document.createElement('code'), { textContent: code.textContent }));
        return copy.innerHTML;
      };
      const view = document.createElement('div');
      await setMarkdownContentInPieces(view, text, options);
      // The first change after a text was read: none of the changed pieces' blocks were sanitised alone.
      const sizes = [];
      const sanitize = DOMPurify.sanitize;
      DOMPurify.sanitize = (html, config) => {
        sizes.push(String(html).length);
        return sanitize.call(DOMPurify, html, config);
      };
      const changed = text + ' typed';
      try {
        await setMarkdownContentInPieces(view, changed, options);
      } finally {
        DOMPurify.sanitize = sanitize;
      }
      const whole = document.createElement('div');
      setMarkdownContent(whole, changed, { breaks: false });
      return { largest: Math.max(...sizes), same: strip(view) === strip(whole), typed: view.textContent.endsWith('typed\n') };
    }, makeNote(40 * 1024));
    // The note's longest block is a few hundred characters of HTML; a 2 KB piece's blocks are 3-4 KB.
    assert.ok(result.largest < 1600, `a call sanitised ${result.largest} characters`);
    assert.ok(result.same);
    assert.ok(result.typed);
    await page.assertClean();
    await page.close();
  });

  test('a key or a click while a change is rendered gets its frame drawn before the change comes in', async () => {
    const page = await started();
    const seen = await page.evaluate(async () => {
      // Frames are drawn only when the test says so.
      const held = [];
      window.requestAnimationFrame = (callback) => held.push(callback);
      const options = { breaks: false, wrap: true, pieceChars: 64, changedPieceChars: 64 };
      const text = Array.from({ length: 12 }, (_, i) => `## Part ${i}\n\nSome words of part ${i}.`).join('\n\n');
      const results = {};
      for (const [name, input] of [['nothing pressed', null], ['a key', () => new KeyboardEvent('keydown', { key: 'Shift' })],
        ['a click', () => new PointerEvent('pointerdown')]]) {
        const view = document.createElement('div');
        document.body.append(view);
        await setMarkdownContentInPieces(view, text, options);
        held.length = 0;
        let settled = false;
        const changed = setMarkdownContentInPieces(view, text + ' typed', options).then(() => {
          settled = true;
        });
        if (input) document.dispatchEvent(input());
        while (!settled && held.length === 0) await new Promise((resolve) => setTimeout(resolve, 0));
        const askedForFrame = held.length > 0;
        const inBeforeFrame = view.textContent.includes('typed');
        for (const callback of held.splice(0)) callback(performance.now());
        await changed;
        results[name] = { askedForFrame, inBeforeFrame, inAfter: view.textContent.includes('typed') };
        view.remove();
      }
      return results;
    });
    assert.deepEqual(seen, {
      'nothing pressed': { askedForFrame: false, inBeforeFrame: true, inAfter: true },
      'a key': { askedForFrame: true, inBeforeFrame: false, inAfter: true },
      'a click': { askedForFrame: true, inBeforeFrame: false, inAfter: true },
    });
    await page.assertClean();
    await page.close();
  });

  test('a note\'s blocks held one piece to a holder are laid out where a whole rendering puts them', async () => {
    const page = await started();
    const boxes = await page.evaluate(async () => {
      document.getElementById('messages').hidden = true;
      document.getElementById('library-home').hidden = true;
      document.getElementById('note-panel').classList.add('visible');
      const view = document.getElementById('note-content');
      // Blocks of every kind meeting at the cuts, the first one with margins of its own.
      const parts = ['# Title\n\nPara one', '## Sub\n\n- a\n- b', '> quote\n\nafter the quote', '```\ncode\n```',
        '| a | b |\n| - | - |\n| 1 | 2 |', '---', '1. one\n2. two', '<!-- id:blk_1 -->', 'last *words*'];
      const text = Array.from({ length: 6 }, () => parts.join('\n\n')).join('\n\n');
      const read = () => {
        const top = view.getBoundingClientRect().top;
        return [view.getBoundingClientRect().height,
          ...Array.from(view.querySelectorAll('h1, h2, p, ul, ol, blockquote, pre, table, hr'), (block) => {
            const box = block.getBoundingClientRect();
            return [block.tagName, Math.round(box.top - top), Math.round(box.height)];
          })];
      };
      setMarkdownContent(view, text, { breaks: false });
      const whole = read();
      const held = [];
      for (const pieceChars of [1, 40, 200]) {
        await setMarkdownContentInPieces(view, text, { breaks: false, wrap: true, pieceChars });
        held.push({ pieceChars, holders: view.querySelectorAll(':scope > .markdown-piece').length, boxes: read() });
        forgetMarkdownPieces(view);
      }
      return { whole, held };
    });
    for (const { pieceChars, holders, boxes: held } of boxes.held) {
      assert.ok(holders > 1, `${holders} holders for pieces of ${pieceChars}`);
      assert.deepEqual(held, boxes.whole, `pieces of ${pieceChars} characters`);
    }
    await page.assertClean();
    await page.close();
  });

  test('a note of deep lists, quotes and long runs of marks renders in the view, the part past the limits as written, and the page answers', async () => {
    const page = await started();
    const made = await page.evaluate(async () => {
      document.getElementById('messages').hidden = true;
      document.getElementById('library-home').hidden = true;
      document.getElementById('note-panel').classList.add('visible');
      const content = document.getElementById('note-content');
      // The deepest element of the given name under the root.
      const depthOf = (name) => {
        let deepest = 0;
        for (const element of content.querySelectorAll(name)) {
          let depth = 0;
          for (let node = element; node && node !== content; node = node.parentElement) if (node.localName === name) depth += 1;
          deepest = Math.max(deepest, depth);
        }
        return deepest;
      };
      window.readDeep = (root) => ({ lists: depthOf('ul'), quotes: depthOf('blockquote'), text: root.textContent,
        plain: Array.from(root.querySelectorAll('pre code.language-text')).map((code) => code.textContent) });
      const shown = async (text) => {
        renderNoteMarkdownPreview(text);
        await notePreviewSettled;
        return window.readDeep(content);
      };
      const oneLine = await shown('- '.repeat(3000) + 'item');
      const quote = await shown('> '.repeat(3000) + 'item');
      const stars = await shown('*'.repeat(50000) + 'word' + '*'.repeat(50000));
      const fifty = await shown(Array.from({ length: 50 }, (_, i) => '  '.repeat(i) + '- item ' + i).join('\n'));
      return {
        oneLine: { lists: oneLine.lists, plain: oneLine.plain },
        quote: { quotes: quote.quotes, plain: quote.plain },
        stars: { marks: stars.text.split('*').length - 1, word: stars.text.includes('word'), emphasis: content.querySelectorAll('em, strong').length },
        fifty: { lists: fifty.lists, plain: fifty.plain.length },
      };
    });
    // The deep list is long enough (9 MB) to hold nodes only near the view: each piece is read there.
    const holders = await page.evaluate(async () => {
      renderNoteMarkdownPreview(Array.from({ length: 3000 }, (_, i) => '  '.repeat(i) + '- item ' + i).join('\n'));
      await notePreviewSettled;
      return document.getElementById('note-content').children.length;
    });
    const list = { lists: 0, plain: [] };
    for (let i = 0; i < holders; i += 1) {
      await page.evaluate((n) => document.getElementById('note-content').children[n].scrollIntoView(), i);
      await page.waitForFunction((n) => document.getElementById('note-content').children[n].firstChild, i);
      const piece = await page.evaluate((n) => window.readDeep(document.getElementById('note-content').children[n]), i);
      list.lists = Math.max(list.lists, piece.lists);
      list.plain.push(...piece.plain);
    }
    made.list = { lists: list.lists, deepest: list.plain.join('\n').trimEnd().endsWith('- item 2999') };
    assert.deepEqual(made, {
      list: { lists: 64, deepest: true },
      oneLine: { lists: 64, plain: ['- '.repeat(3000 - 64) + 'item\n'] },
      quote: { quotes: 64, plain: ['> '.repeat(3000 - 64) + 'item\n'] },
      stars: { marks: 100000, word: true, emphasis: 0 },
      fifty: { lists: 50, plain: 0 },
    });
    // The page still answers: the deep note reopened at start leaves it free.
    assert.equal(await page.evaluate(() => document.getElementById('note-content').isConnected), true);
    // Code too long to colour in one task is left as written; the short block after it is coloured.
    await page.evaluate(() => renderNoteMarkdownPreview('```python\n' + 'value = 1\n'.repeat(4000) + '```\n\n```python\ndef short():\n    pass\n```'));
    await page.waitForSelector('#note-content pre:last-of-type code[data-highlighted="true"] .hljs-keyword');
    assert.deepEqual(await page.$$eval('#note-content pre code', (codes) => codes.map((code) => [code.getAttribute('data-highlighted'), code.querySelectorAll('span').length > 0])),
      [[null, false], ['true', true]]);
    await page.assertClean();
    await page.close();
  });

  test('hostile markup renders inert', async () => {
    const page = await started();
    const hostile = [
      '<script>window.__pwned = "script"</script>',
      '<img src=x onerror="window.__pwned = \'onerror\'">',
      '<a href="javascript:window.__pwned=\'js\'" id="js-link">js</a>',
      '[md link](javascript:alert(1))',
      '<a href="data:text/html,<script>alert(1)</script>">data</a>',
      '<a class="wikilink" href="javascript:alert(1)">fake wiki</a>',
      '<style>body { display: none }</style>',
      '<p style="position:fixed;inset:0">styled</p>',
      '<form action="https://evil.example"><input name="q"><button>go</button></form>',
      '[["><img src=x onerror="window.__pwned=\'wiki\'">]]',
      'https://youtu.be/dQw4w9WgXcQ"><img src=x onerror="window.__pwned=\'video\'">',
      '<svg><script>window.__pwned = "svg"</script></svg>',
      '<iframe src="https://evil.example"></iframe>',
    ].join('\n\n');
    const result = await page.evaluate(async (markdown) => {
      const root = document.getElementById('note-content');
      setMarkdownContent(root, markdown, { breaks: false });
      await new Promise((resolve) => setTimeout(resolve, 50));
      const hrefs = Array.from(root.querySelectorAll('[href]')).map((el) => el.getAttribute('href'));
      const handlers = Array.from(root.querySelectorAll('*')).flatMap((el) => Array.from(el.attributes).map((a) => a.name)).filter((n) => n.startsWith('on'));
      return {
        pwned: window.__pwned,
        scripts: root.querySelectorAll('script').length,
        styles: root.querySelectorAll('style, [style]').length,
        forms: root.querySelectorAll('form, iframe').length,
        badHrefs: hrefs.filter((href) => /^\s*(javascript|data):/i.test(href)),
        handlers,
        bodyShown: getComputedStyle(document.body).display !== 'none',
        wikiTitle: root.querySelector('a.wikilink[data-wiki-title]')?.getAttribute('data-wiki-title'),
      };
    }, hostile);
    assert.deepEqual(result, {
      pwned: undefined,
      scripts: 0,
      styles: 0,
      forms: 0,
      badHrefs: [],
      handlers: [],
      bodyShown: true,
      wikiTitle: '"><img src=x onerror="window.__pwned=\'wiki\'">',
    });
    await page.close();
  });

  test('remote images in conversation bubbles become links; notes keep them', async () => {
    const page = await started();
    const result = await page.evaluate(() => {
      const text = '![chart](https://evil.example/leak?q=secret) ![local](asset://localhost/2024/a.png) https://youtu.be/dQw4w9WgXcQ';
      const bubble = document.createElement('div');
      bubble.className = 'bubble';
      document.getElementById('messages').append(bubble);
      setMarkdownContent(bubble, text, { breaks: true });
      const note = document.getElementById('note-content');
      setMarkdownContent(note, text, { breaks: false });
      return {
        bubbleImages: Array.from(bubble.querySelectorAll('img')).map((img) => img.getAttribute('src')),
        bubbleLink: bubble.querySelector('a.remote-image-link')?.getAttribute('href'),
        noteImages: note.querySelectorAll('img').length,
      };
    });
    assert.deepEqual(result.bubbleImages, ['asset://localhost/2024/a.png']);
    assert.equal(result.bubbleLink, 'https://evil.example/leak?q=secret');
    assert.equal(result.noteImages, 3);
    await page.close();
  });

  test('an answer\'s remote images are never fetched, however it is drawn; a note\'s are', async () => {
    const page = await started();
    const fetched = new Set();
    let noteImagesFetched;
    const noteImages = new Promise((resolve) => {
      noteImagesFetched = resolve;
    });
    // Outside addresses are aborted by the harness, after the page asked for them.
    page.on('request', (request) => {
      if (!request.url().startsWith('https://probe.example/')) return;
      fetched.add(request.url().slice('https://probe.example/'.length, -'.png'.length));
      if (NOTE_IMAGES.every((name) => fetched.has(name))) noteImagesFetched();
    });
    const shown = await page.evaluate(drawRemoteImages, 'https://probe.example/');
    assert.deepEqual(shown, { answerImages: 0, answerLinks: ANSWER_IMAGES.map((name) => `https://probe.example/${name}.png`), noteImages: 3 });
    // The note's images are asked for after the answers' would have been.
    let timer;
    await Promise.race([noteImages, new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`the note's images were not all fetched: ${[...fetched]}`)), 30000);
    })]);
    clearTimeout(timer);
    assert.deepEqual([...fetched].sort(), [...NOTE_IMAGES].sort());
    await page.assertClean();
    await page.close();
  });
});

describe('link guard', () => {
  test('clicks open outside addresses with the system handler and never navigate the window', async () => {
    const page = await started();
    await page.evaluate(() => {
      document.getElementById('messages').hidden = true;
      document.getElementById('library-home').hidden = true;
      document.getElementById('note-panel').classList.add('visible');
      const note = document.getElementById('note-content');
      setMarkdownContent(note, [
        '[web](https://example.com/a) [mail](mailto:me@example.com) [app](zoommtg://join) [script](javascript:alert(1)) [note](notes/a.md) [x](#top)',
      ].join('\n'));
      window.__openedBefore = window.__fakeBridge.calls.length;
    });
    // A repeat within 800 ms opens once: both clicks in one task, so a slow machine cannot space them out.
    await page.evaluate(() => { const web = [...document.querySelectorAll('#note-content a')].find((a) => a.textContent === 'web'); web.click(); web.click(); });
    for (const name of ['mail', 'app', 'script', 'note']) await page.click(`#note-content a:text-is("${name}")`);
    await page.waitForFunction(() => !document.getElementById('library-feedback').hidden);
    const opened = await page.evaluate(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url));
    assert.deepEqual(opened, ['https://example.com/a', 'mailto:me@example.com']);
    assert.match(await page.textContent('#library-feedback'), /“zoommtg:” cannot be opened/);
    assert.equal(new URL(page.url()).pathname, '/index.html');
    await page.assertClean();
    await page.close();
  });
});

describe('icons', () => {
  test('placeholders render from the page\'s own sprite with their weight and size', async () => {
    const page = await started();
    const messages = [];
    page.on('console', (message) => messages.push(message.text()));
    const result = await page.evaluate(() => {
      const host = document.createElement('div');
      host.innerHTML = '<i data-halvo-icon="no-such-icon"></i><i data-halvo-icon="no-such-icon"></i>' +
        '<i data-halvo-icon="settings" data-halvo-icon-weight="fill" width="14" class="extra"></i>';
      // The start surface hides the conversation; the main area is always shown.
      document.getElementById('main').append(host);
      halvoIcons.createIcons({ nodes: [host] });
      const [unknown, , settings] = host.querySelectorAll('svg');
      const drawn = settings.getBoundingClientRect().width;
      const nav = document.querySelector('.library-nav');
      markLibraryLocation('tasks');
      const weights = Array.from(nav.querySelectorAll('svg')).map((svg) => svg.getAttribute('data-halvo-icon-rendered-weight'));
      const sized = halvoIconEl('x', 18);
      document.body.append(sized);
      halvoIcons.createIcons({ nodes: [] });
      const sizedSvg = document.body.lastElementChild;
      return {
        unknownUse: unknown.querySelector('use').getAttribute('href'),
        unknownName: unknown.getAttribute('data-halvo-icon'),
        settingsWeight: settings.getAttribute('data-halvo-icon-rendered-weight'),
        settingsSize: [settings.getAttribute('width'), settings.getAttribute('height')],
        settingsClass: settings.getAttribute('class'),
        weights,
        sized: [sizedSvg.tagName, sizedSvg.getAttribute('width'), sizedSvg.getAttribute('height')],
        drawn,
        spriteFetches: performance.getEntriesByType('resource').filter((entry) => entry.name.includes('phosphor-icons.svg')).length,
      };
    });
    assert.equal(result.unknownUse, '#ph-circle-regular');
    // The symbol an icon uses is found in the page (its drawing has a size) without fetching the file.
    await page.waitForFunction(() => document.querySelector('#main svg.extra use').getBBox().width > 0);
    assert.equal(result.spriteFetches, 0);
    assert.equal(result.unknownName, 'no-such-icon');
    assert.equal(messages.filter((text) => text === 'Unknown Halvo icon: no-such-icon').length, 1);
    assert.equal(result.settingsWeight, 'regular');
    assert.deepEqual(result.settingsSize, ['14', '24']);
    assert.equal(result.settingsClass, 'halvo-icon extra');
    assert.deepEqual(result.weights, ['regular', 'regular', 'regular', 'regular', 'fill']);
    assert.deepEqual(result.sized, ['svg', '18', '18']);
    assert.equal(result.drawn, 14);
    await page.assertClean();
    await page.close();
  });
});

describe('screenshots', () => {
  test('main window at 1200, 900 and 620 px, dark and light', async () => {
    for (const theme of ['default-dark', 'default-light']) {
      for (const width of [1200, 900, 620]) {
        const page = await started({ viewport: { width, height: 820 }, reducedMotion: true });
        await page.evaluate((key) => {
          window.__fakeBridge.emit('theme_changed', { theme: key, customColors: null });
          document.getElementById('sidebar').classList.remove('collapsed');
        }, theme);
        await showNote(page, SAMPLE_NOTE);
        await page.evaluate(() => document.fonts.ready);
        await screenshot(page, `chromium-main-${width}-${theme}`);
        await page.assertClean();
        await page.close();
      }
    }
  });
});
