// The same pages in WebKitGTK's MiniBrowser, driven by WebKitWebDriver: the engine of our own
// window, with the fake bridge put first in the head by the test server.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { PAGE_WAIT_MS, screenshotDir, startServer } from './support/harness.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { ANSWER_IMAGES, NOTE_IMAGES, drawRemoteImages } from './support/remote-images.mjs';
import { SAMPLE_NOTE } from './support/sample-note.mjs';

const MINIBROWSER = process.env.HALVO_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const available = fs.existsSync(MINIBROWSER) && Boolean(process.env.DISPLAY);

let server;
let driver;
let endpoint;
let session;

const freePort = () => new Promise((resolve) => {
  const probe = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

async function call(method, route, body) {
  const response = await fetch(endpoint + route, { method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

const run = (script) => call('POST', `/session/${session}/execute/async`, { script, args: [] });

async function load(pagePath, width) {
  await call('POST', `/session/${session}/window/rect`, { width, height: 820 });
  await call('POST', `/session/${session}/url`, { url: server.origin + pagePath });
  // Faults from here on; start-up has finished once the update state was asked for.
  return run(`const done = arguments[0];
    window.__faults = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__faults.push(e.violatedDirective + ' ' + e.blockedURI));
    window.addEventListener('error', (e) => window.__faults.push('error ' + e.message));
    window.addEventListener('unhandledrejection', (e) => window.__faults.push('rejection ' + e.reason));
    const check = () => window.__fakeBridge.calls.some((c) => c.cmd === 'get_desktop_update_state') && libraryWorkspaceKey
      && localStorage.getItem(libraryWorkspaceKey + ':location')
      ? done(window.__fakeBridge.subscriptions.length) : setTimeout(check, 20);
    check();`);
}

// The main page loaded again with the fake vault holding only `note` ({ pageId, title, body }).
async function loadWithNote(note) {
  await load('/index.html', 1200);
  await run(`const done = arguments[0];
    sessionStorage.setItem('halvo_fake_bridge', JSON.stringify({ notes: [${JSON.stringify(note)}] }));
    done(true);`);
  await load('/index.html', 1200);
}

before(async () => {
  if (!available) return;
  server = await startServer();
  const port = await freePort();
  driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore' });
  endpoint = `http://127.0.0.1:${port}`;
  // Until the driver answers, however long a busy machine takes to start it, or it has ended.
  const started = Date.now();
  while (!(await fetch(endpoint + '/status').then(() => true, () => false))) {
    if (driver.exitCode !== null || Date.now() - started > PAGE_WAIT_MS) throw new Error(`WebKitWebDriver did not answer on ${endpoint}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const created = await call('POST', '/session', {
    // A page's script waits as long as the other page tests wait (the driver's own default is 30 s).
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] },
      timeouts: { script: PAGE_WAIT_MS, pageLoad: PAGE_WAIT_MS } } },
  });
  session = created.sessionId;
});

after(async () => {
  if (session) await call('DELETE', `/session/${session}`).catch(() => {});
  driver?.kill();
  server?.stop();
});

test('the main page starts and renders a note with its bundles in WebKit', { skip: !available && 'no MiniBrowser or display' }, async () => {
  assert.equal(await load('/index.html', 1200), 17);
  const result = await run(`const done = arguments[0];
    document.getElementById('messages').hidden = true;
    document.getElementById('library-home').hidden = true;
    document.getElementById('note-panel').classList.add('visible');
    const note = document.getElementById('note-content');
    setMarkdownContent(note, ${JSON.stringify(SAMPLE_NOTE)});
    setMarkdownContent(note, ${JSON.stringify(SAMPLE_NOTE + '\n\n<img src=x onerror="window.__pwned = 1"><script>window.__pwned = 2</script>')});
    const check = () => note.querySelector('pre.mermaid svg') && note.querySelector('code[data-highlighted]')
      ? done({ faults: window.__faults, pwned: window.__pwned || null, wiki: note.querySelector('a.wikilink').dataset.wikiTitle,
          card: note.querySelector('a.yt-card').getAttribute('href'),
          bundles: document.querySelectorAll('script[src$=".bundle.js"]').length,
          // The diagram library comes as module chunks, through its loader, fetched once.
          diagramLoaders: performance.getEntriesByType('resource').filter((entry) => entry.name.endsWith('/mermaid-modules/load.js')).length,
          // A shown icon draws its symbol from the page's own sprite.
          iconDrawn: Array.from(document.querySelectorAll('svg.halvo-icon')).filter((svg) => svg.getBoundingClientRect().width > 0)
            .some((svg) => svg.querySelector('use').getBBox().width > 0) })
      : setTimeout(check, 20);
    check();`);
  assert.deepEqual(result, { faults: [], pwned: null, wiki: 'Project Plan', card: 'https://youtu.be/dQw4w9WgXcQ', bundles: 1, diagramLoaders: 1,
    iconDrawn: true });
});

test('screenshots at 1200, 900 and 620 px, dark and light', { skip: !available && 'no MiniBrowser or display' }, async () => {
  fs.mkdirSync(screenshotDir, { recursive: true });
  for (const theme of ['default-dark', 'default-light']) {
    for (const width of [1200, 900, 620]) {
      await load('/index.html', width);
      const faults = await run(`const done = arguments[0];
        window.__fakeBridge.emit('theme_changed', { theme: ${JSON.stringify(theme)}, customColors: null });
        document.getElementById('sidebar').classList.remove('collapsed');
        document.getElementById('messages').hidden = true;
        document.getElementById('library-home').hidden = true;
        document.getElementById('note-panel').classList.add('visible');
        const note = document.getElementById('note-content');
        setMarkdownContent(note, ${JSON.stringify(SAMPLE_NOTE)});
        const check = () => note.querySelector('pre.mermaid svg') ? setTimeout(() => done(window.__faults), 300) : setTimeout(check, 20);
        check();`);
      assert.deepEqual(faults, [], `${theme} ${width}`);
      const png = await call('GET', `/session/${session}/screenshot`);
      fs.writeFileSync(path.join(screenshotDir, `webkit-main-${width}-${theme}.png`), Buffer.from(png, 'base64'));
    }
  }
});

// The terminal emulator inserts style elements of its own; under the page policy they must apply,
// or the terminal shows no text.
test('the Terminal Login page paints its terminal text in WebKit', { skip: !available && 'no MiniBrowser or display' }, async () => {
  await call('POST', `/session/${session}/window/rect`, { width: 900, height: 600 });
  await call('POST', `/session/${session}/url`, { url: server.origin + '/terminal-auth.html' });
  const result = await run(`const done = arguments[0];
    window.__faults = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__faults.push(e.violatedDirective + ' ' + e.blockedURI));
    const started = () => window.__fakeBridge.calls.some((c) => c.cmd === 'get_active_terminal_auth_session');
    const show = () => window.__fakeBridge.emit('terminal_auth_started', { sessionId: 's1', provider: 'acp', origin: 'settings-auth',
      status: 'running', pending: false, exitCode: null, output: 'Welcome to the agent login\\nEnter the code ABCD-1234\\n' });
    const painted = () => (document.querySelector('.xterm-rows') || {}).textContent || '';
    const check = () => {
      if (!started()) return setTimeout(check, 20);
      if (!painted().includes('ABCD-1234')) { show(); return setTimeout(check, 50); }
      const styles = [...document.querySelectorAll('style')];
      done({ faults: window.__faults, styles: styles.length > 0 && styles.every((s) => s.sheet && s.sheet.cssRules.length > 0),
        status: document.getElementById('status-line').textContent });
    };
    check();`);
  assert.deepEqual(result, { faults: [], styles: true, status: 'Waiting for authentication to complete…' });
  const found = await call('POST', `/session/${session}/element`, { using: 'css selector', value: '#terminal' });
  const png = Buffer.from(await call('GET', `/session/${session}/element/${Object.values(found)[0]}/screenshot`), 'base64');
  fs.mkdirSync(screenshotDir, { recursive: true });
  fs.writeFileSync(path.join(screenshotDir, 'webkit-terminal-auth.png'), png);
  assert.ok(distinctColours(png) > 2, 'the terminal box shows more than its background and one colour');
});

// Real key events through the driver: typing, a selection made with Shift and the bold key.
async function keys(sequence) {
  const actions = [];
  // A string types its characters one by one; an array is one chord.
  const chords = sequence.flatMap((step) => (Array.isArray(step) ? [step] : [...step].map((char) => [char])));
  for (const held of chords) {
    for (const value of held) actions.push({ type: 'keyDown', value });
    for (const value of [...held].reverse()) actions.push({ type: 'keyUp', value });
  }
  await call('POST', `/session/${session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
}
const CONTROL = '\uE009';
const SHIFT = '\uE008';
const ARROW_LEFT = '\uE012';
const END = '\uE010';

test('the note editor takes typing, selections and its keys in WebKit', { skip: !available && 'no MiniBrowser or display' }, async () => {
  await loadWithNote({ pageId: 'pg_w', title: 'WebKit note', body: 'start' });
  const opened = await run(`const done = arguments[0];
    attemptNoteNavigation({ pageId: 'pg_w' }, { enterEdit: true }).then(() => {
      const check = () => noteEditor && document.querySelector('#note-editor-host .cm-content') ? (noteEditor.focus(), done(true)) : setTimeout(check, 20);
      check();
    }, (error) => done(String(error)));`);
  assert.equal(opened, true);
  await keys([[CONTROL, END], ' word']);
  await keys([...'abc'].map(() => [SHIFT, ARROW_LEFT]));
  await keys([[CONTROL, 'b']]);
  const result = await run(`const done = arguments[0];
    const check = () => document.getElementById('note-save-status').textContent === 'Saved' && window.__fakeNotes.get('pg_w').body !== 'start'
      ? done({ text: noteEditor.getValue(), selected: noteEditorSelectionText(), saved: window.__fakeNotes.get('pg_w').body,
          faults: window.__faults })
      : setTimeout(check, 20);
    check();`);
  // Each key is its own character: " word" typed, "ord" selected by three Shift+Left, then bolded.
  assert.deepEqual(result, { text: 'start w**ord**', selected: 'ord', saved: 'start w**ord**', faults: [] });
});

test('a long note\'s waiting images take the room a lazy image takes in WebKit', { skip: !available && 'no MiniBrowser or display' }, async () => {
  const body = Array.from({ length: 600 }, (_, i) => `## Part ${i}\n\n${'Some prose about the beds. '.repeat(8)}\n\nThen [plan ${i}](assets/p-${i}.png).\n`).join('\n');
  await loadWithNote({ pageId: 'pg_pics', title: 'Pictures', body });
  const result = await run(`const done = arguments[0];
    const boxes = () => Array.from(document.querySelectorAll('#note-content img.note-asset-image-preview'),
      (image) => [image.offsetTop, image.offsetWidth, image.offsetHeight]);
    attemptNoteNavigation({ pageId: 'pg_pics' }, { source: 'search' }).then(() => notePreviewSettled).then(() => {
      const check = () => {
        const images = document.querySelectorAll('#note-content img.note-asset-image-preview');
        if (!images[0] || !images[0].getAttribute('src')) return setTimeout(check, 20);
        const waiting = boxes();
        const last = images[images.length - 1];
        const lastWaits = !last.hasAttribute('src');
        // Each waiting image given its source at once, as every image was before.
        for (const image of document.querySelectorAll('#note-content img.note-asset-image-preview:not([src])')) {
          const link = image.previousElementSibling;
          image.setAttribute('alt', link.textContent);
          image.setAttribute('src', 'asset://localhost/' + link.getAttribute('data-asset-path').slice('assets/'.length));
        }
        done({ count: waiting.length, lastWaits, same: JSON.stringify(boxes()) === JSON.stringify(waiting), faults: window.__faults });
      };
      check();
    }, (error) => done(String(error)));`);
  assert.deepEqual(result, { count: 600, lastWaits: true, same: true, faults: [] });
});

// Scrolling up a long note from its end, 400 px at a time: the text at the view's middle must move
// by those 400 px, also when a piece above comes near and is drawn for the first time. Pieces far
// from the view stand in rooms of a guessed height, so drawing one changes the height above the
// view, and WebKit does not move the scroll position to make up for it.
test('scrolling up a long note moves the text by the scroll alone in WebKit', { skip: !available && 'no MiniBrowser or display' }, async () => {
  const cases = [
    // Laid out only near the view (from 1 MiB): fenced blocks of short lines, far taller than a
    // skipped piece's room.
    { name: 'a 1.2 MB log of fenced blocks', path: 'skips', body: `Array.from({ length: 900 }, (_, i) => '## Run ' + i + '\\n\\n\`\`\`\\n'
      + Array.from({ length: 90 }, (_, j) => 'step ' + i + '.' + j + ' ok').join('\\n') + '\\n\`\`\`\\n').join('\\n')` },
    // Nodes only near the view (from 4 MiB): a log whose pieces are far taller than guessed.
    { name: 'a 6 MiB log of fenced blocks', path: 'near', body: `Array.from({ length: 3800 }, (_, i) => '## Run ' + i + '\\n\\n\`\`\`\\n'
      + Array.from({ length: 106 }, (_, j) => 'step ' + i + '.' + j + ' ok').join('\\n') + '\\n\`\`\`\\n').join('\\n')` },
    // Nodes only near the view (from 4 MiB): days of prose, code and a list, each piece filled
    // from an estimate of its height.
    { name: 'a 4.2 MiB note of days', path: 'near', body: `(() => {
      const days = [];
      for (let i = 0, size = 0; size < 4.2 * 1024 * 1024; i += 1) {
        days.push('## Day ' + i + '\\n\\n' + 'Some prose about the beds and the weather that day. '.repeat(6) + '\\n\\n'
          + 'A second paragraph with [[Seeds]] and more words. '.repeat(4) + '\\n\\n\`\`\`js\\nwater(' + i + ');\\n\`\`\`\\n\\n- one\\n- two\\n');
        size += days[i].length + 1;
      }
      return days.join('\\n');
    })()` },
  ];
  for (const { name, path: expected, body } of cases) {
    await loadWithNote({ pageId: 'pg_long', title: 'Long', body: 'x' });
    const result = await run(`const done = arguments[0];
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      // Until the element's top stayed put for three frames (what is near is filled between frames).
      const settled = async (element) => {
        let last = NaN;
        for (let still = 0, i = 0; still < 3 && i < 120; i += 1) {
          await frame();
          const top = element.getBoundingClientRect().top;
          still = top === last ? still + 1 : 0;
          last = top;
        }
      };
      (async () => {
        window.__fakeNotes.write('pg_long', ${body});
        await attemptNoteNavigation({ pageId: 'pg_long' }, { source: 'search' });
        await notePreviewSettled;
        const scroller = document.getElementById('note-panel-body');
        const content = document.getElementById('note-content');
        const pieces = [...content.children];
        scroller.scrollTop = scroller.scrollHeight;
        await settled(pieces.at(-1));
        const moves = [];
        // Three pieces up, each crossing a boundary between pieces.
        const pieceAt = (element) => pieces.findIndex((piece) => piece.contains(element));
        const view = scroller.getBoundingClientRect();
        const middle = () => {
          const range = document.caretRangeFromPoint(view.left + view.width / 2, view.top + view.height / 2);
          const node = range && range.startContainer;
          return node && (node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement);
        };
        const last = pieceAt(middle());
        while (scroller.scrollTop > 1000 && pieceAt(middle()) > last - 3) {
          const shown = middle();
          const before = shown.getBoundingClientRect().top;
          scroller.scrollTop -= 400;
          await settled(shown);
          moves.push(shown.isConnected ? Math.round(shown.getBoundingClientRect().top - before) : 'gone');
        }
        done({ path: content.classList.contains('holds-near-pieces') ? 'near' : content.classList.contains('skips-offscreen') ? 'skips' : 'full',
          crossed: last - pieceAt(middle()), moves: moves.length, wrong: moves.filter((move) => move === 'gone' || Math.abs(move - 400) > 3),
          faults: window.__faults });
      })().catch((error) => done(String(error)));`);
    assert.deepEqual({ ...result, moves: result.moves > 0 }, { path: expected, crossed: 3, moves: true, wrong: [], faults: [] }, name);
  }
});

test('an answer\'s remote images are never fetched in WebKit, however it is drawn; a note\'s are', { skip: !available && 'no MiniBrowser or display' }, async () => {
  await load('/index.html', 1200);
  // The page's policy lets no image come from another port here: each image the page tries to
  // fetch is a violation, reported in the order the fetches were tried.
  const base = 'http://127.0.0.1:9/';
  const result = await run(`const done = arguments[0];
    const names = ${JSON.stringify(NOTE_IMAGES)};
    (${drawRemoteImages})(${JSON.stringify(base)}).then((shown) => {
      const tried = () => window.__faults.filter((fault) => fault.startsWith('img-src ')).map((fault) => fault.slice(fault.lastIndexOf('/') + 1, -'.png'.length));
      const check = () => names.every((name) => tried().includes(name))
        ? done({ shown, tried: tried().sort(), others: window.__faults.filter((fault) => !fault.startsWith('img-src ')) })
        : setTimeout(check, 20);
      check();
    }, (error) => done(String(error)));`);
  assert.deepEqual(result, {
    shown: { answerImages: 0, answerLinks: ANSWER_IMAGES.map((name) => `${base}${name}.png`), noteImages: 3 },
    tried: [...NOTE_IMAGES].sort(),
    others: [],
  });
});

// Settings in the engine of its window: every tab at the window's size and at the narrow layout,
// with the sign-in dialog open on the AI tab, without a policy violation or sideways scroll.
test('the Settings window shows every tab in WebKit', { skip: !available && 'no MiniBrowser or display' }, async () => {
  fs.mkdirSync(screenshotDir, { recursive: true });
  for (const width of [980, 760]) {
    await call('POST', `/session/${session}/window/rect`, { width, height: 760 });
    await call('POST', `/session/${session}/url`, { url: server.origin + '/settings.html' });
    const ready = await run(`const done = arguments[0];
      window.__faults = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__faults.push(e.violatedDirective + ' ' + e.blockedURI));
      window.addEventListener('error', (e) => window.__faults.push('error ' + e.message));
      window.addEventListener('unhandledrejection', (e) => window.__faults.push('rejection ' + e.reason));
      const check = () => document.body.dataset.loaded === 'true' ? done(document.querySelectorAll('i[data-halvo-icon]').length) : setTimeout(check, 20);
      check();`);
    assert.equal(ready, 0, 'every icon placeholder rendered');
    for (const tab of ['workspace', 'ai', 'capture', 'system']) {
      const shown = await run(`const done = arguments[0];
        document.querySelector('.tab-btn[data-tab="${tab}"]').click();
        if ('${tab}' === 'ai') {
          selectProviderDetail('acp-body');
          settingsSignIn.openDialog('acp', [{ id: 'key', kind: 'env_var', label: 'Use a key', description: 'Stored by Halvo.',
            fields: [{ name: 'AGENT_KEY', label: 'AGENT_KEY', description: 'Your key', secret: true }] }], 'Connect this provider to continue.');
        } else {
          settingsSignIn.closeDialog();
        }
        requestAnimationFrame(() => requestAnimationFrame(() => done({ active: document.querySelector('.tab-panel.active').id,
          sideways: document.documentElement.scrollWidth > document.documentElement.clientWidth, faults: window.__faults })));`);
      assert.deepEqual(shown, { active: 'tab-' + tab, sideways: false, faults: [] }, `${tab} at ${width}`);
      const png = await call('GET', `/session/${session}/screenshot`);
      fs.writeFileSync(path.join(screenshotDir, `webkit-settings-${tab}-${width}.png`), Buffer.from(png, 'base64'));
    }
  }
});

test('a full local storage gives up the vault\'s oldest conversations in WebKit, never the open one', { skip: !available && 'no MiniBrowser or display' }, async () => {
  await load('/index.html', 1200);
  await run(`const done = arguments[0];
    localStorage.clear();
    sessionStorage.setItem('halvo_fake_bridge', JSON.stringify({ config: { ui: { activeProvider: 'acp' } } }));
    const key = 'halvo_library:/home/user/Notes:conversations';
    const record = (id, at, ch) => ({ id, title: id, createdAt: at, updatedAt: at, entries: [{ role: 'user', text: ch.repeat(200000) }] });
    localStorage.setItem(key, JSON.stringify({ activeId: '', conversations: [record('old1', 1, 'a'), record('old2', 2, 'b'), record('old3', 3, 'c')] }));
    done(true);`);
  await load('/index.html', 1200);
  const result = await run(`const done = arguments[0];
    let count = 0;
    for (const size of [500000, 50000]) {
      const block = 'f'.repeat(size);
      for (;;) {
        try {
          localStorage.setItem('halvo_library:/elsewhere' + count + ':conversations', block);
          count += 1;
        } catch (_) {
          break;
        }
      }
    }
    const used = () => Object.keys(localStorage).reduce((sum, k) => sum + k.length + localStorage.getItem(k).length, 0);
    const filled = used();
    document.getElementById('input').value = 'q'.repeat(150000) + '?';
    sendMessage();
    const check = () => {
      const feedback = document.getElementById('library-feedback').textContent;
      if (!/Local storage was full/.test(feedback)) return setTimeout(check, 50);
      const library = JSON.parse(localStorage.getItem('halvo_library:/home/user/Notes:conversations'));
      const draft = storeWorkspaceItem('halvo_library:/home/user/Notes:note-draft', 'd'.repeat(300000));
      const after = JSON.parse(localStorage.getItem('halvo_library:/home/user/Notes:conversations'));
      done({ filled, ids: library.conversations.map((c) => c.id), active: library.activeId, draft,
        afterDraft: after.conversations.map((c) => c.id), others: Array.from({ length: count }, (_, i) => Boolean(localStorage.getItem('halvo_library:/elsewhere' + i + ':conversations'))).every(Boolean),
        faults: window.__faults });
    };
    check();`);
  console.log('WebKit local storage filled at', result.filled, 'characters');
  assert.ok(result.ids.includes(result.active) && result.active, 'the open conversation was saved');
  assert.deepEqual(result.ids.filter((id) => id.startsWith('old')), ['old2', 'old3']);
  assert.equal(result.draft, true, 'the note draft found room');
  assert.ok(result.afterDraft.includes(result.active) && !result.afterDraft.includes('old2'));
  assert.equal(result.others, true);
  assert.deepEqual(result.faults, []);
});

test('pasted and dropped files reach the back end as bytes in WebKit; the encode at the size cap is measured', { skip: !available && 'no MiniBrowser or display' }, async () => {
  await load('/index.html', 1200);
  const result = await run(`const done = arguments[0];
    const transfer = (name, type, size) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(size).fill(9)], name, { type }));
      return data;
    };
    document.getElementById('input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer('p.png', 'image/png', 11), bubbles: true, cancelable: true }));
    document.getElementById('messages').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer('d.jpg', 'image/jpeg', 13), bubbles: true, cancelable: true }));
    const sent = () => window.__fakeBridge.calls.filter((c) => c.cmd === 'import_attachment_bytes').map((c) => [c.args.input.fileName.replace(/\\d+/, 'N'), c.args.input.bytes.length]);
    const check = () => {
      if (sent().length < 2) return setTimeout(check, 20);
      // What a send at the cap costs the page: the list of numbers, then the bridge's JSON text.
      const bytes = new Uint8Array(PASTE_DROP_MAX_BYTES).fill(200);
      const started = performance.now();
      const text = JSON.stringify({ cmd: 'import_attachment_bytes', args: { input: { fileName: 'cap.png', mimeType: 'image/png', bytes: Array.from(bytes) } } });
      done({ sent: sent(), encodeMs: Math.round(performance.now() - started), characters: text.length, faults: window.__faults });
    };
    check();`);
  console.log('WebKit encode of pasted bytes at the cap:', result.encodeMs, 'ms for', result.characters, 'characters');
  assert.deepEqual(result.sent.sort(), [['d.jpg', 13], ['halvo_paste_N.png', 11]]);
  assert.deepEqual(result.faults, []);
});

// A note past the size from which the view holds only its pieces near the view, made in the page:
// days of a heading, two paragraphs, a code block and a list.
const DAYS_NOTE = `(() => {
  const days = [];
  for (let i = 0, size = 0; size < 4.5 * 1024 * 1024; i += 1) {
    days.push('## Day ' + i + '\\n\\nMorning of day ' + i + ': ' + 'the beds were watered and the seedlings moved to the light. '.repeat(4)
      + '\\n\\nEvening of day ' + i + ', by [the plan](https://example.com/plan-' + i + '): ' + 'what grew, what failed and what to sow next. '.repeat(4)
      + '\\n\\n\`\`\`js\\nconst day = ' + i + ';\\n\`\`\`\\n\\n- sow row ' + i + '\\n- water row ' + i + '\\n');
    size += days[i].length + 1;
  }
  return days.join('\\n');
})()`;

// Opens the note whose text the page script `body` makes (kept as window.__days), once it is all
// put in and its first piece drawn; answers how the view holds it.
async function openLongNote(body = DAYS_NOTE) {
  await loadWithNote({ pageId: 'pg_days', title: 'Days', body: 'soon' });
  return run(`const done = arguments[0];
    window.__days = ${body};
    window.__fakeNotes.write('pg_days', window.__days);
    attemptNoteNavigation({ pageId: 'pg_days' }, { source: 'search' }).then(() => notePreviewSettled).then(() => {
      const content = document.getElementById('note-content');
      const check = () => content.querySelector('.markdown-piece:first-child p')
        ? done({ path: content.classList.contains('holds-near-pieces') ? 'near' : content.classList.contains('skips-offscreen') ? 'skips' : 'full',
          faults: window.__faults })
        : setTimeout(check, 20);
      check();
    }, (error) => done(String(error)));`);
}

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// A real click on the element's centre, with the keys `held` down.
async function clickOn(selector, held = []) {
  const element = (await call('POST', `/session/${session}/element`, { using: 'css selector', value: selector }))[ELEMENT];
  const pointer = [{ type: 'pointerMove', origin: { [ELEMENT]: element }, x: 0, y: 0 }, { type: 'pointerDown', button: 0 },
    { type: 'pointerUp', button: 0 }];
  const keyboard = [...held.map((value) => ({ type: 'keyDown', value })), ...pointer.slice(held.length).map(() => ({ type: 'pause' })),
    ...held.map((value) => ({ type: 'keyUp', value }))];
  await call('POST', `/session/${session}/actions`, { actions: [
    { type: 'key', id: 'keyboard', actions: keyboard },
    { type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [...pointer, ...held.map(() => ({ type: 'pause' }))] },
  ] });
}

// Where the note's view is once it has stopped moving, and whether the note's first and last lines
// are in it. A view that was at `from` is given two seconds to start moving: a busy engine may
// start a key's scrolling frames later. With `end`, a view still short of the last line is watched
// a hundred frames more: the pieces near the end are drawn once the key's scroll is over.
const notePosition = (from = -1, end = false) => run(`const done = arguments[0];
  const scroller = document.getElementById('note-panel-body');
  const content = document.getElementById('note-content');
  const started = performance.now();
  let last = -1;
  let still = 0;
  const settle = () => {
    if (scroller.scrollTop === last) still += 1;
    else still = 0;
    last = scroller.scrollTop;
    const view = scroller.getBoundingClientRect();
    const lastPiece = content.lastElementChild;
    const lastLine = (lastPiece.lastElementChild || lastPiece).getBoundingClientRect();
    const endShown = lastLine.bottom <= view.bottom + 1 && lastLine.bottom > view.top;
    const waiting = (last === ${from} && performance.now() - started < 2000) || (${end} && !endShown && still < 100);
    if (still < 5 || waiting) return requestAnimationFrame(() => setTimeout(settle, 10));
    const firstLine = content.firstElementChild.firstElementChild.getBoundingClientRect();
    done({ top: scroller.scrollTop, endShown, startShown: firstLine.top >= view.top - 1 && firstLine.top < view.bottom,
      short: Math.round(scroller.scrollHeight - scroller.clientHeight - scroller.scrollTop) });
  };
  settle();`);

// What the clipboard holds, as a paste into a text field reads it.
async function pastedText(summary) {
  await run(`const done = arguments[0];
    delete window.__pasted;
    const box = document.createElement('textarea');
    box.addEventListener('paste', (event) => {
      window.__pasted = event.clipboardData.getData('text/plain');
      event.preventDefault();
      box.remove();
    });
    document.body.append(box);
    box.focus();
    done(true);`);
  await keys([[CONTROL, 'v']]);
  return run(`const done = arguments[0];
    const check = () => typeof window.__pasted === 'string' ? done((${summary})(window.__pasted)) : setTimeout(check, 20);
    check();`);
}

const PAGE_UP = '\uE00E';
const PAGE_DOWN = '\uE00F';
const HOME = '\uE011';
const ARROW_DOWN = '\uE015';
const SPACE = '\uE00D';

// Past four view heights the piece holding the caret or the focus was emptied, and the keys moved
// the view no more.
async function scrollsEndToEnd(name, start) {
  assert.deepEqual(await openLongNote(), { path: 'near', faults: [] });
  await start();
  const steps = [...Array.from({ length: 40 }, () => [PAGE_DOWN, 'down']), [END, 'end'], [HOME, 'top'], [SPACE, 'down'],
    [ARROW_DOWN, 'down'], [PAGE_DOWN, 'down'], [PAGE_UP, 'up'], [END, 'end'], [PAGE_UP, 'up']];
  let before = await notePosition();
  for (const [index, [key, want]] of steps.entries()) {
    await keys([[key]]);
    const now = await notePosition(before.top, want === 'end');
    const moved = { down: now.top > before.top, up: now.top < before.top, top: now.top === 0, end: now.endShown && now.top > before.top }[want];
    assert.ok(moved, `${name}: key ${index} (${want}) moved the view from ${before.top} to ${now.top}${now.endShown ? ', the end shown' : ''}`);
    before = now;
  }
  assert.deepEqual(await run('arguments[0](window.__faults)'), []);
}

test('the keys scroll a huge note from end to end in WebKit, wherever the caret or the focus was put', { skip: !available && 'no MiniBrowser or display' }, async () => {
  const starts = [
    ['the caret', () => clickOn('#note-content > .markdown-piece:first-child p')],
    ['the focus', () => run(`const done = arguments[0];
      getSelection().removeAllRanges();
      document.querySelector('#note-content > .markdown-piece:first-child a').focus();
      done(document.activeElement.textContent);`)],
  ];
  for (const [name, start] of starts) await scrollsEndToEnd(name, start);
});

test('a huge note\'s selection copies all it spans in WebKit, and select-all the whole note', { skip: !available && 'no MiniBrowser or display' }, async () => {
  assert.deepEqual(await openLongNote(), { path: 'near', faults: [] });
  await clickOn('#note-content > .markdown-piece:first-child p');
  // Some 40 views down, a view at a time.
  const endDay = await run(`const done = arguments[0];
    (async () => {
      const scroller = document.getElementById('note-panel-body');
      for (let i = 0; i < 40; i += 1) {
        scroller.scrollTop += scroller.clientHeight;
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 20)));
      }
      // A paragraph in the middle of the view, once its piece is filled.
      const view = scroller.getBoundingClientRect();
      const middle = (view.top + view.bottom) / 2;
      let paragraph = null;
      while (!paragraph) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        paragraph = [...document.querySelectorAll('#note-content p')].find((p) => {
          const box = p.getBoundingClientRect();
          return box.top < middle && box.bottom > view.top + 20;
        });
      }
      paragraph.id = 'selection-end';
      done(Number(/day (\\d+)/.exec(paragraph.textContent)[1]));
    })();`);
  assert.ok(endDay > 40, `the second point is at day ${endDay}`);
  await clickOn('#selection-end', [SHIFT]);
  await keys([[CONTROL, 'c']]);
  const copied = await pastedText(`(text) => ({ first: text.slice(0, text.indexOf('\\n')), days: [...text.matchAll(/^Day (\\d+)$/gm)].map((m) => Number(m[1])),
    morning: window.__days.slice(window.__days.indexOf('Morning of day 0'), window.__days.indexOf('\\n\\nEvening of day 0')).trimEnd() })`);
  assert.ok(copied.first.length > 10 && copied.morning.endsWith(copied.first), `the copy starts in the first paragraph: ${copied.first}`);
  assert.deepEqual(copied.days, Array.from({ length: endDay }, (_, i) => i + 1), 'every day\'s heading between the two points, in order');

  // Select-all takes the whole note: the page cannot lay it all out, and the copy is its text.
  await clickOn('#selection-end');
  await keys([[CONTROL, 'a']]);
  await keys([[CONTROL, 'c']]);
  const all = await pastedText('(text) => ({ length: text.length, whole: text === window.__days, wanted: window.__days.length })');
  assert.deepEqual(all, { length: all.wanted, whole: true, wanted: all.wanted });

  // Past what a copy fills (some 600 days down), the clipboard gets the text as written from the
  // click to the Shift+click: not the whole pieces either end is in.
  await run(`const done = arguments[0];
    document.getElementById('note-panel-body').scrollTop = 0;
    requestAnimationFrame(() => setTimeout(() => done(true), 50));`);
  await clickOn('#note-content > .markdown-piece:first-child p');
  const farDay = await run(`const done = arguments[0];
    (async () => {
      const scroller = document.getElementById('note-panel-body');
      for (let i = 0; i < 10; i += 1) {
        scroller.scrollTop += 30 * scroller.clientHeight;
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 20)));
      }
      const view = scroller.getBoundingClientRect();
      let paragraph = null;
      while (!paragraph) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        paragraph = [...document.querySelectorAll('#note-content p')].find((p) => {
          const box = p.getBoundingClientRect();
          return p.textContent.startsWith('Morning') && box.top > view.top + 20 && box.bottom < view.bottom - 20;
        });
      }
      paragraph.id = 'far-end';
      done(Number(/day (\\d+)/.exec(paragraph.textContent)[1]));
    })();`);
  assert.ok(farDay > 500, `the second point is at day ${farDay}`);
  await clickOn('#far-end', [SHIFT]);
  await keys([[CONTROL, 'c']]);
  const far = await pastedText(`(text) => {
    const lines = text.split('\\n');
    const morning = (day) => window.__days.split('\\n').find((line) => line.startsWith('Morning of day ' + day + ':'));
    return { first: morning(0).endsWith(lines[0]) && lines[0].length < morning(0).length - 10,
      last: morning(${farDay}).startsWith(lines.at(-1)) && lines.at(-1).length > 10 && lines.at(-1).length < morning(${farDay}).length - 10,
      days: [...text.matchAll(/^## Day (\\d+)$/gm)].map((m) => Number(m[1])), ends: [lines[0].slice(0, 40), lines.at(-1).slice(-40)] };
  }`);
  assert.deepEqual({ ...far, days: far.days.length === farDay && far.days.every((day, i) => day === i + 1) },
    { ...far, first: true, last: true, days: true }, 'the copy runs from the click to the Shift+click');
  assert.deepEqual(await run('arguments[0](window.__faults)'), []);
});

// A log of `mib` MiB: a title, a first paragraph, then runs of fenced steps, whose pieces are far
// taller than the room a piece not yet drawn stands in.
const runsLog = (mib) => `(() => {
  const runs = ['# Runs\\n\\nThe nightly job, one run a night, each with its steps.\\n'];
  for (let i = 0, size = 0; size < ${mib} * 1024 * 1024; i += 1) {
    runs.push('## Run ' + i + '\\n\\n\`\`\`\\n' + Array.from({ length: 90 }, (_, j) => 'step ' + i + '.' + j + ' ok').join('\\n') + '\\n\`\`\`\\n');
    size += runs[i + 1].length + 1;
  }
  return runs.join('\\n');
})()`;

test('End and Ctrl+End show a long note\'s last line in WebKit, Home its first', { skip: !available && 'no MiniBrowser or display' }, async () => {
  // Laid out only near the view (from 1 MiB), and nodes only near the view (from 4 MiB).
  for (const [mib, path] of [[1.5, 'skips'], [4.5, 'near']]) {
    assert.deepEqual(await openLongNote(runsLog(mib)), { path, faults: [] });
    await clickOn('#note-content > .markdown-piece:first-child p');
    let before = await notePosition();
    for (const [key, want] of [[[END], 'end'], [[HOME], 'top'], [[CONTROL, END], 'end'], [[PAGE_UP], 'up'], [[END], 'end']]) {
      await keys([key]);
      const now = await notePosition(before.top, want === 'end');
      const shown = want === 'end' ? now.endShown : want === 'top' ? now.top === 0 && now.startShown : now.top < before.top;
      assert.ok(shown, `${mib} MiB: ${want} from ${before.top}: the view at ${now.top}, ${now.short} px short of the end`);
      before = now;
    }
  }
  assert.deepEqual(await run('arguments[0](window.__faults)'), []);
});

// A daily log whose days repeat a line: each end of a long copy is placed by where it stands, not
// by the first place its words are found.
test('a huge note\'s long copy holds just what was selected in WebKit, wherever its ends lie', { skip: !available && 'no MiniBrowser or display' }, async () => {
  assert.deepEqual(await openLongNote(`(() => {
    const days = ['# Daily log\\n'];
    for (let i = 0, size = 0; size < 4.5 * 1024 * 1024; i += 1) {
      days.push('## Day ' + i + '\\n\\nMorning routine done.\\n\\nWatered row ' + i + ' and ' + 'moved the seedlings to the light. '.repeat(3).trim()
        + '\\n\\nVisit [the site](https://example.org/harbour/tide/ferry/rope/anchor) harbour tide ferry rope.\\n');
      size += days[i + 1].length + 1;
    }
    return days.join('\\n');
  })()`), { path: 'near', faults: [] });
  // Puts an end of the selection in the paragraph after the heading of `day` (null: the note's last
  // line, in its last text), `offset` characters in, once its piece is drawn: the start with
  // `collapse`. With `visit`, in the text after the link of the day's last paragraph.
  const selectAt = (day, offset, collapse, visit) => run(`const done = arguments[0];
    (async () => {
      const scroller = document.getElementById('note-panel-body');
      const content = document.getElementById('note-content');
      const { source, pieces } = markdownPieceRenderings.get(content);
      const at = ${day} === null ? source.length - 1 : source.indexOf('\\n## Day ' + ${day} + '\\n');
      const holder = pieces.find((piece) => piece.from <= at && at < piece.to).nodes[0];
      const paragraph = () => ${day} === null ? holder.lastElementChild
        : [...holder.querySelectorAll('h2')].find((h) => h.textContent === 'Day ' + ${day})?.nextElementSibling;
      // Until the piece is drawn in the view: what is drawn meanwhile moves it.
      while (!(markdownPieceFill(holder) > 0 && paragraph() && paragraph().getBoundingClientRect().top >= scroller.getBoundingClientRect().top
        && paragraph().getBoundingClientRect().bottom <= scroller.getBoundingClientRect().bottom)) {
        paragraph() ? paragraph().scrollIntoView({ block: 'center' }) : holder.scrollIntoView();
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 10)));
      }
      const text = ${Boolean(visit)} ? paragraph().nextElementSibling.nextElementSibling.lastChild : ${day} === null ? paragraph().lastChild : paragraph().firstChild;
      const offset = ${offset} === null ? text.length : ${offset};
      if (${collapse}) getSelection().collapse(text, offset);
      else getSelection().extend(text, offset);
      done(text.data.slice(0, offset));
    })();`);
  const copied = async () => {
    await keys([[CONTROL, 'c']]);
    return pastedText('(text) => text');
  };
  const cases = [
    // From the line under day 15000 to the note's end.
    { from: [15000, 0], to: [null, null], want: (text) => text.slice(text.indexOf('Morning routine done.', text.indexOf('## Day 15000\n'))) },
    // From within the first paragraph, under the title, to within the same line under day 15000.
    { from: [0, 8], to: [15000, 7], want: (text) => text.slice(text.indexOf('routine done.'),
      text.indexOf('Morning routine done.', text.indexOf('## Day 15000\n')) + 'Morning'.length) },
    // To the start of that line: the copy ends with the heading, without the line ends after it.
    { from: [0, 8], to: [15000, 0], want: (text) => text.slice(text.indexOf('routine done.'), text.indexOf('## Day 15000\n') + '## Day 15000'.length) },
    // To just after the words "harbour tide f" after the day's link: its address holds them too.
    { from: [0, 8], to: [15000, ' harbour tide f'.length, true], want: (text) => text.slice(text.indexOf('routine done.'),
      text.indexOf(' harbour tide ferry rope.', text.indexOf('## Day 15000\n')) + ' harbour tide f'.length) },
  ];
  for (const { from, to, want } of cases) {
    await selectAt(from[0], from[1], true, from[2]);
    await selectAt(to[0], to[1], false, to[2]);
    const text = await copied();
    const wanted = await run(`arguments[0]((${want})(window.__days))`);
    assert.ok(text === wanted, `copied ${text.length} characters from ${JSON.stringify(text.slice(0, 40))} to ${JSON.stringify(text.slice(-40))}; `
      + `selected ${wanted.length} from ${JSON.stringify(wanted.slice(0, 40))} to ${JSON.stringify(wanted.slice(-40))}`);
  }
  assert.deepEqual(await run('arguments[0](window.__faults)'), []);
});
