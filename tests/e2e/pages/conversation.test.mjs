// The conversation in the main window, in Chromium against the fake bridge: runs and their streamed
// answers with scripted sidecar lines, the composer, the conversation library, providers and sign-in.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { screenshot, waitForCall } from './support/harness.mjs';
import { calls, settle, useMainPage, WORKSPACE } from './support/main-page.mjs';

const open = useMainPage();
const ACP = { ui: { activeProvider: 'acp' } };

// Opens the main page with "acp" chosen, and records what the page hands to features built
// elsewhere (answer actions, imports).
async function openChat(options = {}) {
  const fake = { ...(options.fake || {}), config: { ...ACP, ...((options.fake && options.fake.config) || {}) } };
  const page = await open({ ...options, fake });
  await page.evaluate(() => {
    window.__hooks = [];
    for (const name of ['attachAssistantActions', 'importUrlFromComposer', 'importYouTubeInMessage']) {
      pageHooks[name] = (...args) => window.__hooks.push([name, ...args.map((a) => (a instanceof Element ? a.getAttribute('data-run-id') : a))]);
    }
  });
  await page.waitForFunction(() => document.getElementById('library-provider').value === 'acp');
  return page;
}

const line = (page, message) => page.evaluate((m) => window.__fakeBridge.emit('sidecar_message', JSON.stringify(m)), message);
const text = (runId, value) => ({ type: 'agent_message', runId, data: { type: 'text', text: value } });
const hooks = (page, name) => page.evaluate((n) => window.__hooks.filter((h) => h[0] === n).map((h) => h.slice(1)), name);
// The vault's stored library read afresh (the index and each conversation's own record), or null.
const stored = (page) => page.evaluate((key) => {
  if (window.localStorage.getItem(key + ':conversations') === null) return null;
  HalvoConversationLibrary.forget();
  return HalvoConversationLibrary.read(window.localStorage, key + ':conversations');
}, WORKSPACE);
const bubbles = (page) => page.$$eval('#messages .message .bubble', (nodes) => nodes.map((n) => n.textContent.trim()));

// Types a question and sends it with Enter; waits until the run id is known.
async function ask(page, question, runId) {
  await page.fill('#input', question);
  await page.press('#input', 'Enter');
  if (runId) await page.waitForFunction((id) => activeRunId === id, runId);
}

async function streamed(page, wanted) {
  await page.waitForFunction((w) => {
    const bubble = document.querySelector('#messages .bubble.is-streaming');
    return bubble && bubble.textContent === w;
  }, wanted);
}

describe('runs', () => {
  test('a question streams as plain text, then renders once with its actions, history and session', async () => {
    const page = await openChat();
    await ask(page, 'What grows in May?', 'run-1');
    assert.equal(await page.getAttribute('#send-btn', 'class'), 'send-btn stop');
    // The thinking line has its words from the start: coming later, they grew the list under a
    // stream that had reached its end.
    assert.match(await page.textContent('#thinking-indicator .thinking'), /\w\.\.\.$/);
    await line(page, { type: 'run_status', runId: 'run-1', phase: 'retrieval' });
    await line(page, text('run-1', 'Tomatoes **and** '));
    await line(page, { type: 'agent_message', runId: 'run-1', data: { type: 'assistant', message: { content: [{ type: 'text', text: 'beans.\n\n```js\nlet a = 1;\n```' }] } } });
    await streamed(page, 'Tomatoes **and** beans.\n\n```js\nlet a = 1;\n```');
    assert.equal(await page.getAttribute('#messages .message.assistant:not(#thinking-indicator)', 'data-run-id'), 'run-1');
    await line(page, { type: 'done', runId: 'run-1', provider: 'acp', halvoSessionId: 'session-1', metrics: { httpRequestCount: 1, toolCallCount: 0 } });
    await page.waitForSelector('#messages .bubble strong');
    assert.equal(await page.textContent('#messages .bubble strong'), 'and');
    assert.ok(await page.$('#messages .bubble pre code'));
    assert.equal(await page.$('#thinking-indicator'), null);
    assert.equal(await page.getAttribute('#send-btn', 'class'), 'send-btn');
    assert.deepEqual(await hooks(page, 'attachAssistantActions'), [['run-1', 'run-1', 'Tomatoes **and** beans.\n\n```js\nlet a = 1;\n```']]);
    await waitForCall(page, 'sync');
    assert.equal(await page.evaluate(() => window.sessionStorage.getItem('halvo_session_id')), 'session-1');
    const library = await stored(page);
    const record = library.conversations[0];
    assert.equal(record.title, 'What grows in May?');
    assert.equal(record.interrupted, false);
    assert.equal(record.sessionId, 'session-1');
    assert.deepEqual(record.entries.map((e) => [e.role, e.runId || '']), [['user', ''], ['assistant', 'run-1']]);
    assert.deepEqual(await calls(page, 'send_message'), [{ prompt: 'What grows in May?', halvoSessionId: null, provider: 'acp', attachments: null }]);
    await screenshot(page, 'conversation-answer-1200');
    await page.setViewportSize({ width: 620, height: 800 });
    await screenshot(page, 'conversation-answer-620');
    await page.assertClean();
    await page.close();
  });

  test('a long answer streams in blocks cut after line breaks, drawn as the same lines as one text', async () => {
    const page = await openChat();
    await ask(page, 'Write a long answer?', 'run-1');
    // Pieces of lines and paragraphs, one piece a frame, far past one block's size.
    const pieces = [];
    for (let i = 0; i < 60; i++) pieces.push(`Line ${i} of the answer, long enough to wrap in a narrow window when it is drawn`, i % 3 === 2 ? '.\n\n' : '.\n');
    pieces.push('A last line without its break');
    let whole = '';
    for (const piece of pieces) {
      whole += piece;
      await line(page, text('run-1', piece));
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
    }
    await streamed(page, whole);
    const drawn = await page.evaluate(() => {
      const bubble = document.querySelector('#messages .bubble.is-streaming');
      const blocks = [...bubble.children].map((block) => block.textContent);
      // The same text in one block of the bubble's own style, laid out at the same width.
      const single = bubble.cloneNode(false);
      single.textContent = bubble.textContent;
      bubble.parentElement.appendChild(single);
      const heights = [bubble.getBoundingClientRect().height, single.getBoundingClientRect().height];
      single.remove();
      return { blocks, heights };
    });
    assert.ok(drawn.blocks.length > 1, `${drawn.blocks.length} block(s)`);
    assert.equal(drawn.blocks.join(''), whole);
    for (const block of drawn.blocks.slice(0, -1)) assert.ok(block.endsWith('\n'), JSON.stringify(block.slice(-20)));
    assert.equal(drawn.heights[0], drawn.heights[1]);
    await line(page, { type: 'done', runId: 'run-1' });
    await page.waitForFunction(() => !document.querySelector('#messages .bubble.is-streaming') && document.querySelectorAll('#messages .bubble p').length > 10);
    assert.equal((await stored(page)).conversations[0].entries[1].text, whole);
    await page.assertClean();
    await page.close();
  });

  test('a streaming answer stays at the end of the list when a typeface comes after its last chunk', async () => {
    const page = await openChat();
    // The thinking line's face is held back until the stream has scrolled to its end, as a busy
    // machine can bring it: laid out in it, the line is taller than in the fallback face.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/Geist-Italic-Variable.woff2', async (route) => {
      await held;
      await route.continue();
    });
    await ask(page, 'A long one?', 'run-1');
    const whole = Array.from({ length: 40 }, (_, i) => `Paragraph ${i} of the answer. `.repeat(12).trim()).join('\n\n');
    await line(page, text('run-1', whole));
    await streamed(page, whole);
    const atEnd = () => page.waitForFunction(() => {
      const messages = document.getElementById('messages');
      return messages.scrollTop > 0 && messages.scrollTop === messages.scrollHeight - messages.clientHeight;
    });
    await atEnd();
    const height = () => page.evaluate(() => document.getElementById('messages').scrollHeight);
    const before = await height();
    release();
    await page.waitForFunction(() => [...document.fonts].some((face) => face.style === 'italic' && face.family === 'Geist' && face.status === 'loaded'));
    await page.waitForFunction((h) => document.getElementById('messages').scrollHeight !== h, before);
    await atEnd();
    await page.assertClean();
    await page.close();
  });

  test('a long finished answer replaces the streamed text once its first piece is ready, then comes a piece at a time, ends as one render draws it, and keeps the scroll position', async () => {
    const page = await openChat();
    await ask(page, 'A long one?', 'run-1');
    const paragraphs = Array.from({ length: 48 }, (_, i) => `Paragraph ${i} with **bold** and _emphasis_ and a bare www.example.com/${i} address. `.repeat(12).trim());
    paragraphs.splice(30, 0, '## Pictures\n\n![garden](https://example.com/garden.png)');
    const whole = paragraphs.join('\n\n');
    await line(page, text('run-1', whole));
    await streamed(page, whole);
    // The stream's scroll has reached the end of the text.
    await page.waitForFunction(() => {
      const messages = document.getElementById('messages');
      return messages.scrollTop > 0 && messages.scrollTop === messages.scrollHeight - messages.clientHeight;
    });
    const first = await page.evaluate(async ({ runId, whole }) => {
      const messages = document.getElementById('messages');
      const top = messages.scrollTop;
      window.__fakeBridge.emit('sidecar_message', JSON.stringify({ type: 'done', runId }));
      const bubble = document.querySelector('#messages .message.assistant .bubble');
      // The run's end keeps the streamed text and puts the answer's Markdown on the bubble for the save.
      const atEnd = { streaming: bubble.classList.contains('is-streaming'), markdown: bubble.getAttribute('data-markdown') };
      // Task by task until the first piece is in: each frame drawn meanwhile shows the streamed text whole.
      const waits = [];
      for (;;) {
        await new Promise((resolve) => setTimeout(resolve, 0));
        if (!bubble.classList.contains('is-streaming')) break;
        waits.push(bubble.textContent === whole && !bubble.querySelector(':scope > :not(.stream-block)'));
      }
      // As a frame drawn before the rest comes would: the list is laid out with the first piece.
      const between = messages.scrollTop;
      return { atEnd, waits, top, between, pending: markdownPiecesPending(bubble), shown: bubble.textContent.length };
    }, { runId: 'run-1', whole });
    assert.deepEqual(first.atEnd, { streaming: true, markdown: whole });
    assert.ok(first.waits.length > 0, 'the first piece is made ready in tasks of its own');
    assert.ok(first.waits.every(Boolean), `streamed text whole while waiting: ${first.waits}`);
    assert.equal(first.pending, true, 'the rest comes in later tasks');
    assert.ok(first.between < first.top, 'the first piece alone is shorter than the list was');
    await page.waitForFunction(() => !markdownPiecesPending(document.querySelector('#messages .message.assistant .bubble')));
    const done = await page.evaluate((source) => {
      const bubble = document.querySelector('#messages .message.assistant .bubble');
      const holder = document.createElement('div');
      holder.className = 'bubble';
      const whole = document.createElement('div');
      holder.appendChild(whole);
      setMarkdownContent(whole, source, { breaks: true });
      return { same: bubble.innerHTML === whole.innerHTML, shown: bubble.textContent.length, images: bubble.querySelectorAll('img').length,
        links: bubble.querySelectorAll('a[href="https://example.com/garden.png"]').length };
    }, whole);
    assert.ok(first.shown < done.shown, `${first.shown} of ${done.shown} characters shown at once`);
    assert.equal(done.same, true, 'the pieces make the HTML of one whole render');
    assert.deepEqual([done.images, done.links], [0, 1], 'the remote image is a link');
    // The list scrolls smoothly: wait for it to get there.
    await page.waitForFunction((top) => {
      const messages = document.getElementById('messages');
      return messages.scrollTop === Math.min(top, messages.scrollHeight - messages.clientHeight);
    }, first.top);
    assert.equal((await stored(page)).conversations[0].entries[1].text, whole);
    await page.assertClean();
    await page.close();
  });

  test('an answer showing code gets the monospace face ready while it streams, the highlighter once it ends and before it is drawn, nothing of it in the page', async () => {
    const cases = [
      // chunks; whether the face is loaded before the run ends; whether the highlighter is there when the answer is drawn
      [['Plain words first.\n\n'], { face: false, highlighter: false }],
      [['A drawing:\n\n', '```mermaid\ngraph TD\n  A --> B\n```\n'], { face: true, highlighter: false }],
      [['Run `ls`, then\n\n``', '`pyth', 'on\nprint(1)\n', '```\n'], { face: true, highlighter: true }],
      [['Output:\n\n```\n', 'total 0\n```\n'], { face: true, highlighter: true }],
    ];
    for (const [chunks, want] of cases) {
      const page = await openChat();
      const highlighter = () => page.evaluate(() => Boolean(document.querySelector('script[src$="highlight.bundle.js"]') || window.HalvoSyntaxHighlight));
      const face = () => page.evaluate(() => [...document.fonts].some((f) => f.family.replace(/["']/g, '') === 'Geist Mono' && f.status === 'loaded'));
      await ask(page, 'Some code?', 'run-1');
      for (const chunk of chunks) await line(page, text('run-1', chunk));
      await streamed(page, chunks.join(''));
      if (want.face) await page.waitForFunction(() => [...document.fonts].some((f) => f.family.replace(/["']/g, '') === 'Geist Mono' && f.status === 'loaded'));
      await settle(page);
      await settle(page);
      assert.equal(await face(), want.face, JSON.stringify(chunks));
      assert.equal(await highlighter(), false, `nothing of the highlighter while streaming: ${JSON.stringify(chunks)}`);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#messages pre, #messages code').length), 0);
      // What is there when the streamed text gives way to the answer's first piece.
      await page.evaluate(() => {
        const bubble = document.querySelector('#messages .bubble.is-streaming');
        const observer = new MutationObserver(() => {
          if (bubble.classList.contains('is-streaming')) return;
          observer.disconnect();
          window.__atDraw = { highlighter: Boolean(window.HalvoSyntaxHighlight), code: bubble.querySelectorAll('pre code').length };
        });
        observer.observe(bubble, { attributes: true, attributeFilter: ['class'] });
      });
      await line(page, { type: 'done', runId: 'run-1' });
      await page.waitForFunction(() => !markdownPiecesPending(document.querySelector('#messages .message.assistant .bubble'))
        && !document.querySelector('#messages .bubble.is-streaming'));
      const atDraw = await page.evaluate(() => window.__atDraw);
      assert.equal(atDraw.highlighter, want.highlighter, JSON.stringify(chunks));
      if (want.highlighter) assert.ok(atDraw.code > 0, 'the code was in the first piece');
      if (chunks.join('').includes('python')) {
        await page.waitForSelector('#messages .bubble pre code.language-python[data-highlighted="true"]');
        assert.equal(await page.textContent('#messages .bubble p code'), 'ls');
      }
      await page.assertClean();
      await page.close();
    }
  });

  test('only this window\'s run is shown: idle windows, other runs and late records are dropped', async () => {
    const page = await openChat();
    // Idle: a Telegram run's answer.
    await line(page, text('tg-1', 'Telegram answer'));
    await line(page, { type: 'done', runId: 'tg-1', provider: 'acp' });
    await settle(page);
    assert.deepEqual(await bubbles(page), []);
    assert.equal(await stored(page), null, 'nothing saved for a run of another window');

    await ask(page, 'Mine?', 'run-1');
    await line(page, text('tg-2', 'foreign text'));
    await line(page, { type: 'done', runId: 'tg-2' });
    await line(page, { type: 'error', runId: 'tg-2', error: 'foreign failure' });
    await line(page, text(undefined, 'own '));
    await line(page, text('run-1', 'text'));
    await streamed(page, 'own text');
    assert.equal(await page.evaluate(() => isRunning), true);
    await line(page, { type: 'done', runId: 'run-1' });
    await page.waitForFunction(() => !isRunning);
    assert.deepEqual(await bubbles(page), ['Mine?', 'own text']);
    await page.assertClean();
    await page.close();
  });

  test('records that come before send_message answers are held, then kept only for its run', async () => {
    const page = await openChat();
    await page.evaluate(() => window.__fakeBridge.hold('send_message'));
    await ask(page, 'Early?');
    await waitForCall(page, 'send_message');
    await line(page, text('run-1', 'first '));
    await line(page, text('run-9', 'other run'));
    await line(page, { type: 'done', runId: 'run-9' });
    await settle(page);
    assert.equal(await page.$('#messages .bubble.is-streaming'), null, 'held until the run id is known');
    await page.evaluate(() => window.__fakeBridge.release('send_message', 0));
    await streamed(page, 'first ');
    assert.equal(await page.evaluate(() => isRunning), true, 'the other run\'s "done" ended nothing');
    await line(page, text('run-1', 'second'));
    await line(page, { type: 'done', runId: 'run-1' });
    await page.waitForFunction(() => !isRunning);
    assert.deepEqual(await bubbles(page), ['Early?', 'first second']);
    await page.assertClean();
    await page.close();
  });

  test('stopping before send_message answered goes idle at once and stops that run by its id', async () => {
    const page = await openChat();
    await page.evaluate(() => window.__fakeBridge.hold('send_message'));
    await ask(page, 'Stop me?');
    await waitForCall(page, 'send_message');
    await page.click('#send-btn');
    assert.equal(await page.evaluate(() => isRunning), false);
    assert.equal(await page.getAttribute('#send-btn', 'class'), 'send-btn');
    assert.deepEqual(await calls(page, 'abort_query'), [], 'no abort of every run');
    await line(page, text('run-1', 'late text'));
    await page.evaluate(() => window.__fakeBridge.release('send_message', 0));
    await waitForCall(page, 'abort_query');
    assert.deepEqual(await calls(page, 'abort_query'), [{ runId: 'run-1' }]);
    await line(page, text('run-1', 'later text'));
    await line(page, { type: 'done', runId: 'run-1' });
    await settle(page);
    assert.deepEqual(await bubbles(page), ['Stop me?']);
    await page.assertClean();
    await page.close();
  });

  test('after a stop and a new question the old run\'s records end nothing', async () => {
    const page = await openChat();
    await ask(page, 'One?', 'run-1');
    await line(page, text('run-1', 'partial'));
    await streamed(page, 'partial');
    await page.click('#send-btn');
    await waitForCall(page, 'abort_query');
    assert.deepEqual(await calls(page, 'abort_query'), [{ runId: 'run-1' }]);
    await ask(page, 'Two?', 'run-2');
    await line(page, text('run-1', ' old tail'));
    await line(page, { type: 'done', runId: 'run-1' });
    await line(page, { type: 'error', runId: 'run-1', error: 'User aborted request' });
    await line(page, text('run-2', 'new answer'));
    await streamed(page, 'new answer');
    assert.equal(await page.evaluate(() => isRunning), true);
    await line(page, { type: 'done', runId: 'run-2' });
    await page.waitForFunction(() => !isRunning);
    assert.deepEqual(await bubbles(page), ['One?', 'partial', 'Two?', 'new answer']);
    assert.deepEqual(await hooks(page, 'attachAssistantActions'), [['run-2', 'run-2', 'new answer']]);
    await page.assertClean();
    await page.close();
  });

  test('tool calls, the separation after them, and result records', async () => {
    const page = await openChat();
    await ask(page, 'Look it up?', 'run-1');
    const path = '/notes/' + 'x'.repeat(80);
    await line(page, text('run-1', 'Looking'));
    await line(page, { type: 'agent_message', runId: 'run-1', data: { type: 'assistant', message: { content: [
      { type: 'tool_use', name: 'Read', input: { query: 'q', file_path: path } }, { type: 'image', url: 'x' }] } } });
    await line(page, text('run-1', 'Found it'));
    await line(page, { type: 'agent_message', runId: 'run-1', data: { type: 'result', result: 'Looking Found it' } });
    await streamed(page, 'Looking\n\nFound it');
    assert.equal(await page.textContent('.tool-call'), ' Read  ' + path.slice(0, 60));
    // A refused request is shown whole: its reason ends with the place refused.
    const reason = 'files are not written into hidden folders: /notes/' + 'y'.repeat(80) + '/.git/hooks/pre-commit';
    await line(page, { type: 'agent_message', runId: 'run-1', data: { type: 'permission_refused', toolCallId: 't1', reason } });
    assert.equal(await page.textContent('.tool-call >> nth=1'), ' Refused  ' + reason);
    await line(page, { type: 'done', runId: 'run-1' });
    await page.waitForFunction(() => !isRunning);
    assert.equal(await page.getAttribute('#messages .message.assistant .bubble', 'data-markdown'), 'Looking\n\nFound it');

    await ask(page, 'Only a result?', 'run-2');
    await line(page, { type: 'agent_message', runId: 'run-2', data: { type: 'result', result: 'Whole answer' } });
    await line(page, { type: 'done' });
    await page.waitForFunction(() => !isRunning);
    assert.deepEqual((await bubbles(page)).slice(-1), ['Whole answer']);
    assert.deepEqual((await hooks(page, 'attachAssistantActions')).map((h) => h[1]), ['run-1', 'run-2'], '"done" without a run id takes the streamed one');
    await page.assertClean();
    await page.close();
  });

  test('an error keeps what streamed; the sidecar restarting and failing end the run', async () => {
    const page = await openChat();
    await ask(page, 'Fail?', 'run-1');
    await line(page, text('run-1', 'Partial *answer*'));
    await streamed(page, 'Partial *answer*');
    await line(page, { type: 'error', runId: 'run-1', provider: 'acp', error: 'Model overloaded' });
    await page.waitForFunction(() => !isRunning);
    assert.equal(await page.textContent('#messages .message.assistant .bubble em'), 'answer');
    assert.equal(await page.textContent('#messages .message-error'), ' Model overloaded');
    assert.deepEqual(await hooks(page, 'attachAssistantActions'), []);

    await ask(page, 'Again?', 'run-2');
    await page.evaluate(() => window.__fakeBridge.emit('sidecar_status', { state: 'restarting', message: '', restartScheduled: true }));
    assert.equal((await page.textContent('#auth-banner')).trim(), 'Reconnecting to the AI sidecar…');
    await page.evaluate(() => window.__fakeBridge.emit('sidecar_status', { state: 'failed', message: '', restartScheduled: false }));
    await page.waitForFunction(() => !isRunning);
    assert.equal(await page.textContent('#messages .message:last-child .message-error'), ' AI sidecar is unavailable.');
    assert.equal(await page.isVisible('#auth-banner'), false);
    // Outside a run the sidecar's state shows nothing.
    await page.evaluate(() => window.__fakeBridge.emit('sidecar_status', { state: 'stopped', message: 'gone' }));
    assert.equal(await page.$$eval('.message-error', (n) => n.length), 2);
    await page.assertClean();
    await page.close();
  });

  test('checks before sending: no provider, a lone address, a context note, a YouTube link', async () => {
    const page = await openChat({ fake: { notes: [{ pageId: 'pg_garden', title: 'Garden', body: '- URL: https://example.com/g\nTomatoes.' }] } });
    await ask(page, 'https://example.com/article');
    assert.deepEqual(await hooks(page, 'importUrlFromComposer'), [['https://example.com/article']]);
    assert.equal(await page.inputValue('#input'), '');

    await page.evaluate(() => setLibraryContext({ pageId: 'pg_garden', title: 'Garden' }));
    await ask(page, 'When to plant?', 'run-1');
    const [sent] = await calls(page, 'send_message');
    assert.equal(sent.prompt, await page.evaluate(() => buildContextNotePrompt({ title: 'Garden', body: '- URL: https://example.com/g\nTomatoes.' }, 'When to plant?')));
    await waitForCall(page, 'set_ai_run_source_refs');
    assert.deepEqual(await calls(page, 'set_ai_run_source_refs'), [{ input: { runId: 'run-1', sourceRefs: [
      { kind: 'note', label: 'Garden', pageId: 'pg_garden', filePath: 'garden.md', url: 'https://example.com/g' }] } }]);
    assert.equal(await page.textContent('#messages .message.user .library-reference'), 'Note context: Garden');
    await line(page, { type: 'done', runId: 'run-1' });
    await page.waitForFunction(() => !isRunning);

    await page.evaluate(() => setLibraryContext({ pageId: 'pg_missing', title: 'Gone' }));
    await ask(page, 'Still there?');
    await page.waitForFunction(() => !document.getElementById('library-feedback').hidden);
    assert.match(await page.textContent('#library-feedback'), /^Could not load the selected note\. Retry, or remove the note context before sending\./);
    await page.evaluate(() => setLibraryContext(null));

    await ask(page, 'Summarise https://youtu.be/abcdefghijk now');
    await page.waitForFunction(() => window.__hooks.some((h) => h[0] === 'importYouTubeInMessage'));
    assert.deepEqual(page.dialogs, ['Detected a YouTube URL. Transcribe the video audio for a better summary?\n\n(Cancel to send as-is)']);
    assert.equal((await calls(page, 'send_message')).length, 1);

    await page.evaluate(() => populateProviderSelect([], ''));
    await ask(page, 'Anyone?');
    await page.waitForFunction(() => document.querySelectorAll('.message-error').length === 1);
    assert.equal(await page.textContent('.message-error'), ' No enabled AI provider is selected. Open Settings and enable one provider.');
    assert.equal(await page.inputValue('#input'), 'Anyone?', 'the text stays');
    await page.assertClean();
    await page.close();
  });

  test('a failed send keeps the question and leaves no retry', async () => {
    const page = await openChat({ fake: { failures: { send_message: 'sidecar not started' } } });
    await ask(page, 'Hello?');
    await page.waitForSelector('.message-error');
    assert.equal(await page.textContent('.message-error'), ' sidecar not started');
    assert.deepEqual(await bubbles(page), ['Hello?', 'sidecar not started']);
    assert.equal(await page.evaluate(() => isRunning || pendingAuthRetry !== null), false);
    await page.assertClean();
    await page.close();
  });
});

describe('composer', () => {
  const notes = [
    { pageId: 'pg_alpha', title: 'Alpha plan', body: 'alpha' },
    { pageId: 'pg_beta', title: 'Beta plan', body: 'beta' },
  ];
  const items = (page) => page.$$eval('#composer-results .composer-result-item',
    (nodes) => nodes.map((n) => (n.querySelector('.composer-result-title') || n).textContent.trim()));
  const resultsShown = (page) => page.evaluate(() => !document.getElementById('composer-results').hidden);
  const type = async (page, value) => {
    await page.fill('#input', value);
  };

  test('an implicit search shows matching notes; Escape keeps them away until the composer is emptied', async () => {
    const page = await openChat({ fake: { notes } });
    await type(page, 'alpha');
    await page.waitForSelector('#composer-results[data-mode="implicit"]:not([hidden])');
    assert.deepEqual(await items(page), ['Alpha plan']);
    assert.equal(await page.textContent('.composer-search-context strong'), 'Matching notes');
    await page.press('#input', 'Escape');
    assert.equal(await resultsShown(page), false);
    await type(page, 'alpha pl');
    assert.equal(await page.evaluate(() => getComposerSearchIntent(document.getElementById('input').value)), null);
    assert.equal(await resultsShown(page), false);
    await type(page, '');
    await type(page, 'beta');
    await page.waitForSelector('#composer-results[data-mode="implicit"]:not([hidden])');
    assert.deepEqual(await items(page), ['Beta plan']);
    await page.press('#input', 'ArrowDown');
    await page.press('#input', 'Enter');
    assert.deepEqual(await page.evaluate(() => window.__opened), [{ target: { pageId: 'pg_beta', title: 'Beta plan' }, source: 'search' }]);
    assert.equal(await page.inputValue('#input'), '');
    assert.deepEqual(await calls(page, 'send_message'), []);
    await page.assertClean();
    await page.close();
  });

  test('"!s" searches explicitly with a create item; Enter never sends such a search, but sends the trigger alone', async () => {
    const page = await openChat({ fake: { notes } });
    await type(page, '!S  plan');
    await page.waitForSelector('#composer-results[data-mode="explicit"]:not([hidden])');
    assert.deepEqual(await items(page), ['Alpha plan', 'Beta plan', 'Create: plan']);
    assert.equal(await page.textContent('.composer-search-context strong'), 'Find a note');
    assert.deepEqual((await calls(page, 'search')).at(-1), { query: 'plan', limit: 8, mode: 'fts' });
    await page.press('#input', 'ArrowDown');
    await page.press('#input', 'ArrowDown');
    await page.press('#input', 'ArrowDown');
    await page.press('#input', 'ArrowDown');
    assert.equal(await page.$eval('.composer-result-item.focused', (n) => n.textContent.trim()), 'Create: plan');
    await page.evaluate(() => {
      pageHooks.createNote = async (title, options) => window.__hooks.push(['createNote', title, options]);
    });
    await page.press('#input', 'Enter');
    assert.deepEqual(await hooks(page, 'createNote'), [['plan', { enterEdit: true, source: 'command', clearComposer: true }]]);

    await page.evaluate(() => window.__fakeBridge.handle('search', () => []));
    await type(page, '!s zz');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'search').some((c) => c.args.query === 'zz'));
    await page.press('#input', 'Enter');
    await settle(page);
    assert.deepEqual(await calls(page, 'send_message'), [], 'an explicit search is never sent');

    await type(page, '!s');
    assert.equal(await resultsShown(page), false);
    await page.press('#input', 'Enter');
    await waitForCall(page, 'send_message');
    assert.equal((await calls(page, 'send_message'))[0].prompt, '!s');
    await page.assertClean();
    await page.close();
  });

  test('only the answer of the latest search is drawn', async () => {
    const page = await openChat({ fake: { notes } });
    await page.evaluate(() => window.__fakeBridge.hold('search'));
    await type(page, 'alpha');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'search').length === 1);
    await type(page, 'beta');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'search').length === 2);
    await page.evaluate(() => window.__fakeBridge.release('search', 1));
    await page.waitForSelector('#composer-results:not([hidden])');
    await page.evaluate(() => window.__fakeBridge.release('search', 0));
    await settle(page);
    await settle(page);
    assert.deepEqual(await items(page), ['Beta plan']);
    await page.assertClean();
    await page.close();
  });

  test('"Save as note" captures the text under a suggested title and keeps text edited meanwhile', async () => {
    const page = await openChat();
    await page.click('#library-save-capture');
    assert.match(await page.textContent('#library-feedback'), /^Write or paste something below, then choose Save as note\./);

    await type(page, '# Trip ideas\nLisbon in spring');
    await page.click('#library-save-capture');
    await page.waitForFunction(() => /Saved/.test(document.getElementById('library-feedback').textContent));
    assert.deepEqual(await calls(page, 'create_source_note'), [{ input: { title: 'Trip ideas', sourceKind: 'text', sourceUrl: null, sourceAssetPath: null,
      content: '# Trip ideas\nLisbon in spring', tags: [] } }]);
    assert.equal(await page.inputValue('#input'), '');
    assert.deepEqual(await page.$$eval('#library-feedback button', (b) => b.map((n) => n.textContent)), ['Open note', 'Ask about it', 'Dismiss']);
    assert.match(await page.textContent('#library-feedback span'), /^Saved “Trip ideas” to Captures\.$/);

    await page.evaluate(() => window.__fakeBridge.hold('create_source_note'));
    await type(page, 'first thought');
    await page.click('#library-save-capture');
    await waitForCall(page, 'create_source_note');
    await type(page, 'first thought, edited');
    await page.evaluate(() => window.__fakeBridge.release('create_source_note', 0));
    await page.waitForFunction(() => /first thought/.test(document.getElementById('library-feedback').textContent));
    assert.equal(await page.inputValue('#input'), 'first thought, edited');
    await page.assertClean();
    await page.close();
  });
});

describe('conversation library', () => {
  const record = (id, extra = {}) => ({ id, title: 'Conversation ' + id, createdAt: 1, updatedAt: 1, sessionId: '', provider: 'acp', entries: [],
    truncated: false, interrupted: false, draft: '', context: null, ...extra });
  const seed = (library, extra = {}) => ({
    [WORKSPACE + ':conversations']: JSON.stringify(library),
    [WORKSPACE + ':location']: JSON.stringify({ view: 'conversation' }),
    ...extra,
  });
  const pickerOptions = (page) => page.$$eval('#library-conversation-picker option', (o) => o.map((n) => [n.value, n.textContent]));

  test('start-up restores the open conversation with its session, draft, context and the picker newest first', async () => {
    const many = Array.from({ length: 101 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', text: i % 2 ? '**answer ' + i + '**' : 'question ' + i, runId: i % 2 ? 'r' + i : '' }));
    const page = await openChat({ storage: seed({ activeId: 'b', conversations: [
      record('a', { updatedAt: 5, provider: 'openai-api', sessionId: 's-a', entries: [{ role: 'user', text: 'from a' }] }),
      record('b', { updatedAt: 9, sessionId: 's-b', entries: many, draft: 'half typed', context: { pageId: 'pg_garden', title: 'Garden' } }),
    ] }) });
    await page.waitForFunction(() => document.querySelectorAll('#messages .message').length === 100);
    assert.equal(await page.isVisible('#messages'), true);
    assert.equal(await page.isVisible('#library-conversation-toolbar'), true);
    assert.equal(await page.textContent('#messages .message.assistant .bubble strong'), 'answer 1');
    assert.equal(await page.getAttribute('#messages .message.assistant', 'data-run-id'), 'r1');
    assert.equal(await page.evaluate(() => sessionId), 's-b');
    assert.equal(await page.inputValue('#input'), 'half typed');
    assert.equal(await page.textContent('#library-scope-title'), 'Using note: Garden');
    assert.match(await page.textContent('#library-feedback'), /^Showing the most recent part of this conversation\./);
    assert.deepEqual(await pickerOptions(page), [['', 'Saved conversations'], ['b', 'Conversation b'], ['a', 'Conversation a']]);
    assert.equal(await page.inputValue('#library-conversation-picker'), 'b');
    assert.equal((await hooks(page, 'attachAssistantActions')).length, 0, 'actions were drawn before the test hooked them');

    // Another provider's conversation does not bring its back-end session along.
    await page.selectOption('#library-conversation-picker', 'a');
    await page.waitForFunction(() => document.querySelectorAll('#messages .message').length === 1);
    assert.deepEqual(await bubbles(page), ['from a']);
    assert.equal(await page.evaluate(() => sessionId), null);
    assert.equal((await stored(page)).activeId, 'a');
    assert.equal(await page.inputValue('#input'), '');

    // While a run is in flight the picker is disabled and switching is refused.
    await ask(page, 'Busy?', 'run-1');
    assert.equal(await page.isDisabled('#library-conversation-picker'), true);
    await page.evaluate(() => switchLibraryConversation('b'));
    assert.match(await page.textContent('#library-feedback'), /^Finish the current response, attachment, or note edit before switching conversations\./);
    assert.equal(await page.inputValue('#library-conversation-picker'), 'a');
    await page.assertClean();
    await page.close();
  });

  test('a conversation closed while its answer streams reports, when restored, that it did not finish', async () => {
    const page = await openChat();
    await ask(page, 'Long answer?', 'run-1');
    await line(page, text('run-1', 'streaming…'));
    await streamed(page, 'streaming…');
    await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
    const library = await stored(page);
    assert.deepEqual(library.conversations[0].entries.map((e) => e.text), ['Long answer?']);
    assert.equal(library.conversations[0].interrupted, true);
    await page.reload();
    await page.waitForFunction(() => libraryWorkspaceKey !== '' && document.querySelectorAll('#messages .message').length === 1);
    await page.waitForFunction(() => !document.getElementById('library-feedback').hidden);
    assert.match(await page.textContent('#library-feedback'), /^The previous response did not finish\. You can send your question again\./);
    assert.equal(await page.evaluate(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'send_message').length), 0, 'nothing is sent again');
    await page.assertClean();
    await page.close();
  });

  test('"New conversation" saves the empty record at once; the title follows the first question', async () => {
    const page = await openChat({ storage: seed({ activeId: 'a', conversations: [record('a', { entries: [{ role: 'user', text: 'old' }] })] }) });
    await page.waitForFunction(() => document.querySelectorAll('#messages .message').length === 1);
    await page.click('#library-conversation-new');
    await page.waitForFunction(() => document.querySelector('#messages .library-conversation-empty'));
    assert.equal(await page.textContent('#messages .library-conversation-empty'),
      'Ask a question about your notes, or open a note and choose Ask about this note.');
    const options = await pickerOptions(page);
    assert.equal(options.length, 3);
    assert.equal(options[1][1], 'Untitled conversation');
    await ask(page, 'A   brand\nnew   question?', 'run-1');
    const library = await stored(page);
    const open = library.conversations.find((c) => c.id === library.activeId);
    assert.equal(open.title, 'A brand new question?');
    assert.equal(library.conversations.length, 2);
    await page.fill('#library-conversation-title', 'My own title');
    await page.press('#library-conversation-title', 'Enter');
    assert.equal((await stored(page)).conversations.find((c) => c.id === library.activeId).title, 'My own title');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'input');
    await page.assertClean();
    await page.close();
  });

  test('an unreadable library is shown empty and never written over', async () => {
    const page = await openChat({ storage: { [WORKSPACE + ':conversations']: '{"conversations": "damaged"' } });
    await ask(page, 'Still saved?', 'run-1');
    assert.match(await page.textContent('#library-feedback'), /^Could not save this conversation locally\./);
    assert.equal(await page.evaluate((k) => window.localStorage.getItem(k + ':conversations'), WORKSPACE), '{"conversations": "damaged"');
    await page.assertClean();
    await page.close();
  });

  test('when the storage refuses a save, this vault\'s oldest conversations go, never the open one', async () => {
    const page = await openChat({ storage: seed({ activeId: '', conversations: [
      record('old1', { updatedAt: 1, entries: [{ role: 'user', text: 'a'.repeat(200000) }] }),
      record('old2', { updatedAt: 2, entries: [{ role: 'user', text: 'b'.repeat(200000) }] }),
      record('old3', { updatedAt: 3, entries: [{ role: 'user', text: 'c'.repeat(200000) }] }),
    ] }) });
    // Another vault fills the rest of the origin's storage, to within 50,000 characters.
    const filled = await page.evaluate(() => {
      let count = 0;
      for (const size of [500000, 50000]) {
        const block = 'f'.repeat(size);
        for (;;) {
          try {
            window.localStorage.setItem('halvo_library:/elsewhere' + count + ':conversations', block);
            count += 1;
          } catch (_) {
            break;
          }
        }
      }
      return count;
    });
    assert.ok(filled > 0);
    await page.evaluate(() => {
      document.getElementById('input').value = 'q'.repeat(150000) + '?';
      sendMessage();
    });
    // Asked from the test's side: the page's frames are slow to draw with a question this long.
    while (!(await page.evaluate(() => /Local storage was full/.test(document.getElementById('library-feedback').textContent)))) await settle(page);
    const library = await stored(page);
    const ids = library.conversations.map((c) => c.id);
    assert.ok(ids.includes(library.activeId) && library.activeId !== '', 'the open conversation was saved');
    assert.ok(!ids.includes('old1'), 'the oldest went first: ' + ids);
    assert.equal(await page.evaluate((n) => Array.from({ length: n }, (_, i) => localStorage.getItem('halvo_library:/elsewhere' + i + ':conversations'))
      .every(Boolean), filled), true, 'another vault is left alone');
    // A draft written into a full storage frees room the same way.
    assert.equal(await page.evaluate((key) => storeWorkspaceItem(key + ':note-draft', 'd'.repeat(300000)), WORKSPACE), true);
    const after = (await stored(page)).conversations.map((c) => c.id);
    assert.ok(after.includes(library.activeId) && !after.includes('old2'), after);
    await page.assertClean();
    await page.close();
  });

  test('a new notes folder keeps this vault\'s conversation, carries the composer draft over and reloads', async () => {
    const page = await openChat();
    await ask(page, 'In the first vault?', 'run-1');
    await line(page, { type: 'done', runId: 'run-1' });
    await page.waitForFunction(() => !isRunning);
    await page.fill('#input', 'unsent thought');
    // The fake's settings for the reload: the other vault.
    await page.addInitScript(() => {
      const next = localStorage.getItem('__next_fake');
      if (next) sessionStorage.setItem('halvo_fake_bridge', next);
    });
    await page.evaluate(() => {
      const settings = JSON.parse(window.sessionStorage.getItem('halvo_fake_bridge'));
      settings.config.notesDir = '/home/user/Other';
      window.localStorage.setItem('__next_fake', JSON.stringify(settings));
      window.__fakeBridge.config.notesDir = '/home/user/Other';
      window.__fakeBridge.emit('config_changed', {});
    });
    await page.waitForFunction(() => typeof libraryWorkspaceKey === 'string' && libraryWorkspaceKey === 'halvo_library:/home/user/Other');
    await page.waitForFunction(() => document.getElementById('input').value === 'unsent thought');
    assert.equal(await page.$$eval('#messages .message', (n) => n.length), 0, 'the new vault has its own conversations');
    const first = await stored(page);
    assert.deepEqual(first.conversations[0].entries.map((e) => e.text), ['In the first vault?']);
    assert.equal(await page.evaluate(() => window.localStorage.getItem('halvo_library:/home/user/Other:composer-draft')), null, 'read once');
    await page.assertClean();
    await page.close();
  });
});

describe('providers and sign-in', () => {
  const inApp = (kind) => ({ kind, label: kind === 'acp' ? 'Existing AI app (ACP)' : kind, authMode: kind === 'acp' ? 'in_app' : 'config', visibleInUi: true });
  const descriptors = ['acp', 'openai-api'].map(inApp);
  const openSignIn = (options = {}) => openChat({ ...options, fake: { answers: { list_provider_runtime_descriptors: descriptors }, ...(options.fake || {}) } });
  const banner = (page) => page.evaluate(() => {
    const element = document.getElementById('auth-banner');
    const words = [...element.childNodes].filter((n) => !(n instanceof HTMLButtonElement)).map((n) => n.textContent).join('').trim();
    return element.hidden ? null : [element.className, words, [...element.querySelectorAll('button')].map((b) => b.textContent)];
  });
  // The banner changes once the page has a command's answer, which can come after the call is seen.
  const bannerSettles = (page, words) => page.waitForFunction((want) => {
    const element = document.getElementById('auth-banner');
    return !element.hidden && [...element.childNodes].filter((n) => !(n instanceof HTMLButtonElement)).map((n) => n.textContent).join('').trim() === want;
  }, words, { timeout: 5000 }).catch(() => {});
  const dialogOpen = (page) => page.evaluate(() => document.getElementById('auth-dialog-backdrop').classList.contains('visible'));
  const envMethod = { id: 'key', kind: 'env_var', label: 'API key', description: 'Paste a key', fields: [
    { name: 'AGENT_API_KEY', label: 'Key', description: 'sk-…', secret: true }, { name: 'AGENT_ORG', label: 'Organisation', secret: false }] };

  test('an unavailable provider blocks the send with the fallback banner and its action', async () => {
    const page = await openSignIn();
    await page.evaluate(() => HalvoProviderRuntimeUi.storeStates([{ kind: 'acp', configured: true, available: false }]));
    await ask(page, 'Can you answer?');
    await page.waitForFunction(() => !document.getElementById('auth-banner').hidden);
    assert.deepEqual(await banner(page), ['banner auth-banner error', 'Existing AI app (ACP) is unavailable right now. unavailable.', ['Open Settings']]);
    assert.deepEqual(await calls(page, 'send_message'), []);
    assert.equal(await page.inputValue('#input'), 'Can you answer?');
    await page.click('#auth-banner .banner-action-btn');
    await waitForCall(page, 'open_settings');
    assert.deepEqual((await calls(page, 'open_settings')).at(-1), { tab: 'ai-providers' });
    // Runtime states of other pages' origins change nothing; this window's own replace the map.
    await line(page, { type: 'provider_runtime_states', origin: 'settings-runtime', states: [] });
    assert.equal(await page.evaluate(() => getProviderRuntimeState('acp').available), false);
    await line(page, { type: 'provider_runtime_states', origin: 'main-chat-runtime', states: [] });
    assert.equal(await page.evaluate(() => getProviderRuntimeState('acp')), null);
    await page.assertClean();
    await page.close();
  });

  test('choosing a provider saves it; provider_changed clears the session or moves the select', async () => {
    const page = await openSignIn({ fake: { config: { ui: { activeProvider: 'acp' }, providers: [{ kind: 'acp', enabled: true }, { kind: 'openai-api', enabled: true },
      { kind: 'claude', enabled: false }] } } });
    assert.deepEqual(await page.$$eval('#library-provider option', (o) => o.map((n) => [n.value, n.textContent])),
      [['', 'Choose provider'], ['acp', 'Existing AI app (ACP)'], ['openai-api', 'openai-api']]);
    await page.selectOption('#library-provider', 'openai-api');
    await waitForCall(page, 'set_config');
    assert.equal((await calls(page, 'set_config'))[0].config.ui.activeProvider, 'openai-api');
    await page.evaluate(() => window.__fakeBridge.emit('provider_changed', { provider: 'acp', providerChanged: false }));
    assert.equal(await page.inputValue('#library-provider'), 'acp');

    await ask(page, 'Hi?', 'run-1');
    await line(page, { type: 'done', runId: 'run-1', halvoSessionId: 'session-1' });
    await page.waitForFunction(() => !isRunning);
    await page.evaluate(() => window.__fakeBridge.emit('provider_changed', { provider: 'openai-api', providerChanged: true }));
    assert.equal(await page.evaluate(() => sessionId), null);
    assert.equal(await page.evaluate(() => window.sessionStorage.getItem('halvo_session_id')), null);
    assert.match(await page.textContent('#library-feedback'), /^Provider changed\. Your conversation is still here; the next reply starts a new provider session\./);
    await page.evaluate(() => window.__fakeBridge.failures.set_config = 'config is read-only');
    await page.selectOption('#library-provider', 'openai-api');
    await page.waitForFunction(() => /Could not switch provider/.test(document.getElementById('library-feedback').textContent));
    assert.match(await page.textContent('#library-feedback'), /^Could not switch provider\. config is read-only/);
    await page.assertClean();
    await page.close();
  });

  test('a run that needs sign-in: the dialog, an env-var method, and the message answered exactly once', async () => {
    const page = await openSignIn();
    await ask(page, 'Secret question?', 'run-1');
    await line(page, text('run-1', 'Before sign-in'));
    await line(page, { type: 'auth_required', runId: 'run-1', provider: 'acp', error: 'Sign in to continue.', methods: [envMethod,
      { id: 'browser', kind: 'agent', label: 'Browser <b>login</b>' }] });
    await page.waitForFunction(() => !isRunning);
    assert.equal(await dialogOpen(page), true);
    assert.deepEqual(await banner(page), ['banner auth-banner error', 'Sign in to continue.', ['Connect']]);
    assert.equal(await page.textContent('#auth-dialog-copy'), 'Sign in to continue.');
    assert.deepEqual(await page.$$eval('.auth-method-label', (n) => n.map((e) => e.textContent)), ['API key', 'Browser <b>login</b>']);
    assert.equal(await page.getAttribute('#auth-field-AGENT_API_KEY', 'type'), 'password');
    assert.equal(await page.getAttribute('#auth-field-AGENT_ORG', 'type'), 'text');

    await page.click('#auth-dialog-connect');
    await waitForCall(page, 'authenticate_provider');
    assert.deepEqual((await calls(page, 'authenticate_provider'))[0], { provider: 'acp', methodId: 'key', envVars: null, origin: 'main-chat' });
    await page.fill('#auth-field-AGENT_API_KEY', 'sk-secret');
    await page.click('#auth-dialog-connect');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'authenticate_provider').length === 2);
    assert.deepEqual((await calls(page, 'authenticate_provider'))[1].envVars, { AGENT_API_KEY: 'sk-secret', AGENT_ORG: '' });
    assert.equal(await page.inputValue('#auth-field-AGENT_API_KEY'), '', 'the secret does not stay in the page');

    await line(page, { type: 'auth_status', origin: 'main-chat', isAuthenticating: true, output: ['Open <img src=x onerror=alert(1)>', ' the link '] });
    assert.deepEqual(await banner(page), ['banner auth-banner', 'Open <img src=x onerror=alert(1)>  the link', []]);
    assert.equal(await page.$('#auth-banner img'), null);
    await line(page, { type: 'auth_complete', origin: 'settings-auth', provider: 'acp' });
    assert.equal((await calls(page, 'send_message')).length, 1, 'another page\'s sign-in sends nothing');
    await line(page, { type: 'auth_complete', origin: 'main-chat', provider: 'acp' });
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'send_message').length === 2);
    assert.equal(await dialogOpen(page), false);
    assert.equal((await banner(page))[1], 'Provider authenticated. Retrying your request…');
    assert.equal((await calls(page, 'send_message'))[1].prompt, 'Secret question?');
    await page.waitForFunction(() => activeRunId === 'run-2');
    // A second success while that retry runs sends nothing more.
    await line(page, { type: 'auth_methods', origin: 'main-chat', provider: 'acp', methods: [] });
    await line(page, text('run-2', 'The answer'));
    await line(page, { type: 'done', runId: 'run-2' });
    await page.waitForFunction(() => !isRunning);
    await line(page, { type: 'auth_complete', provider: 'acp' });
    await settle(page);
    assert.equal((await calls(page, 'send_message')).length, 2, 'answered exactly once');
    assert.deepEqual(await bubbles(page), ['Secret question?', 'Before sign-in', 'The answer']);
    await screenshot(page, 'conversation-sign-in-banner-1200');
    await page.assertClean();
    await page.close();
  });

  test('a sign-in that ends while the message streams does not start a second run', async () => {
    const page = await openSignIn();
    await ask(page, 'Already running?', 'run-1');
    await line(page, text('run-1', 'streaming'));
    await line(page, { type: 'auth_methods', origin: 'main-chat', provider: 'acp', methods: [] });
    await line(page, { type: 'auth_complete', origin: 'main-chat', provider: 'acp' });
    await settle(page);
    assert.equal((await calls(page, 'send_message')).length, 1);
    assert.equal(await page.evaluate(() => isRunning && activeRunId === 'run-1'), true);
    await page.assertClean();
    await page.close();
  });

  test('asking for methods: Connect without methods, the 10 s watchdog, then the dialog', async () => {
    const page = await openSignIn();
    await page.clock.install();
    await ask(page, 'Need sign-in?', 'run-1');
    await line(page, { type: 'auth_required', runId: 'run-1', provider: 'acp', methods: [] });
    await page.waitForFunction(() => !isRunning);
    assert.equal(await dialogOpen(page), false);
    assert.deepEqual(await banner(page), ['banner auth-banner error', 'This provider needs authentication before it can continue.', ['Connect']]);
    // The page's clock stands still but for the jumps: the 10 s watchdog counts from the click
    // however long the steps between take.
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click('#auth-banner .banner-action-btn');
    await waitForCall(page, 'prepare_provider_auth');
    assert.deepEqual(await calls(page, 'prepare_provider_auth'), [{ provider: 'acp', origin: 'main-chat' }]);
    assert.equal((await banner(page))[1], 'Checking available authentication methods…');
    await page.clock.fastForward(9000);
    assert.equal((await banner(page))[1], 'Checking available authentication methods…');
    await page.clock.fastForward(1100);
    assert.equal((await banner(page))[1], 'No authentication response came back from the selected provider. It may still be downloading a package runtime, '
      + 'or it may be taking longer than expected to advertise auth methods.');
    await page.clock.resume();
    // A late answer is still handled.
    await line(page, { type: 'auth_methods', origin: 'main-chat', provider: 'acp', methods: [envMethod] });
    assert.equal(await dialogOpen(page), true);
    assert.equal((await banner(page))[1], 'Choose how you want to authenticate this provider.');
    await screenshot(page, 'conversation-sign-in-dialog-1200');
    await page.setViewportSize({ width: 620, height: 800 });
    await screenshot(page, 'conversation-sign-in-dialog-620');
    await page.click('#auth-dialog-cancel');
    assert.equal(await dialogOpen(page), false);
    await page.assertClean();
    await page.close();
  });

  test('a terminal login: polling about every 1.5 s, then the terminal closes once the provider needs nothing more', async () => {
    const page = await openSignIn();
    await page.clock.install();
    const terminal = { id: 'login', kind: 'terminal', label: 'Log in in a terminal', launchArgs: ['--login'], replaceLaunchArgs: true, launchEnv: {} };
    await ask(page, 'Terminal?', 'run-1');
    await line(page, { type: 'auth_required', runId: 'run-1', provider: 'acp', methods: [terminal] });
    assert.equal(await page.textContent('#auth-dialog-fields'), 'This authentication method opens a Terminal Login window inside Halvo.');
    assert.equal(await page.$('#auth-dialog-fields input'), null);
    await page.click('#auth-dialog-connect');
    await waitForCall(page, 'start_terminal_auth');
    assert.deepEqual(await calls(page, 'start_terminal_auth'), [{ provider: 'acp', methodId: 'login', launchArgs: ['--login'], replaceLaunchArgs: true,
      launchEnv: null, origin: 'main-chat' }]);
    await bannerSettles(page, 'Finish provider login in the Terminal Login window.');
    assert.equal((await banner(page))[1], 'Finish provider login in the Terminal Login window.');
    await page.evaluate(() => window.__fakeBridge.handle('get_active_terminal_auth_session', () => ({ sessionId: 'term-1', status: 'running' })));
    await page.clock.fastForward(1300);
    await waitForCall(page, 'prepare_provider_auth');
    await line(page, { type: 'auth_methods', origin: 'main-chat', provider: 'acp', methods: [terminal] });
    assert.equal((await banner(page))[1], 'Finish provider login in the Terminal Login window.');
    await page.clock.fastForward(1600);
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'prepare_provider_auth').length === 2);
    await line(page, { type: 'auth_methods', origin: 'main-chat', provider: 'acp', methods: [] });
    await waitForCall(page, 'complete_terminal_auth');
    assert.deepEqual(await calls(page, 'complete_terminal_auth'), [{ sessionId: 'term-1' }]);
    assert.equal((await banner(page))[1], 'Authentication verified. Closing Terminal Login…');
    // The session's end: another session's is ignored, its own completes the sign-in.
    await page.evaluate(() => window.__fakeBridge.emit('terminal_auth_finished', { sessionId: 'term-other', origin: 'main-chat', status: 'failed', exitCode: 1 }));
    assert.equal((await banner(page))[1], 'Authentication verified. Closing Terminal Login…');
    await page.evaluate(() => window.__fakeBridge.emit('terminal_auth_finished', { sessionId: 'term-1', origin: 'main-chat', status: 'complete', exitCode: 0 }));
    assert.equal((await banner(page))[1], 'Verifying provider authentication…');
    await line(page, { type: 'auth_methods', origin: 'main-chat', provider: 'acp', methods: [] });
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'send_message').length === 2);
    await page.assertClean();
    await page.close();
  });

  test('terminal endings and foreign sign-in messages in the main window', async () => {
    const cases = [
      [{ status: 'failed', exitCode: 127 }, ['banner auth-banner error', 'Authentication did not complete. Exit code: 127.', ['Try again']]],
      [{ status: 'failed', exitCode: null }, ['banner auth-banner error', 'Authentication did not complete.', ['Try again']]],
      [{ status: 'canceled', exitCode: null }, ['banner auth-banner warning', 'Terminal login was canceled.', ['Connect']]],
    ];
    const page = await openSignIn();
    for (const [ending, want] of cases) {
      await page.evaluate((e) => window.__fakeBridge.emit('terminal_auth_finished', { sessionId: 't', origin: 'main-chat', ...e }), ending);
      assert.deepEqual(await banner(page), want, JSON.stringify(ending));
    }
    await page.evaluate(() => clearAuthBanner());
    await page.evaluate(() => window.__fakeBridge.emit('terminal_auth_finished', { sessionId: 't', origin: 'settings-auth', status: 'failed', exitCode: 2 }));
    await line(page, { type: 'auth_failed', origin: 'settings-auth', error: 'nope' });
    await line(page, { type: 'auth_required', origin: 'setup-auth', methods: [envMethod] });
    assert.equal(await banner(page), null);
    assert.equal(await dialogOpen(page), false);
    await line(page, { type: 'auth_failed', origin: 'main-chat', provider: 'acp', error: 'Wrong key' });
    assert.deepEqual(await banner(page), ['banner auth-banner error', 'Wrong key', ['Try again']]);
    await page.assertClean();
    await page.close();
  });
});
