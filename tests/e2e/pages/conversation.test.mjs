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
const stored = (page) => page.evaluate((key) => JSON.parse(window.localStorage.getItem(key + ':conversations') || 'null'), WORKSPACE);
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
    assert.ok(await page.$('#thinking-indicator .thinking'));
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
