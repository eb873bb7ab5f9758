// The import desk in Chromium against the fake bridge: the paperclip, drops and pastes, pending
// cards and the source-import banner, image checks and the link session of a send, dictation,
// and the source imports (lone URLs, YouTube, picked media, synthesis, browser captures).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { screenshot, until } from './support/harness.mjs';
import { calls, settle, useMainPage } from './support/main-page.mjs';

const open = useMainPage();
const ANTHROPIC = { kind: 'anthropic-api', apiKey: 'sk-test', baseUrl: null, model: 'claude-x', command: null, args: null, env: null, agentId: null,
  installMode: null, registryAgentId: null, managedVersion: null, managedDistribution: null, enabled: true };
const READY_SPEECH = { get_transcription_status: { mode: 'local_whisper', localAvailable: true, openaiKeyPresent: false, openaiModel: 'm', groqKeyPresent: false, groqModel: 'g' } };
const NOTES = [{ pageId: 'pg_plan', title: 'Garden Plan', filePath: 'garden-plan.md', body: 'Plan.' }, { pageId: 'pg_soil', title: 'Soil', body: 'Loam.' }];

async function openDesk({ provider = 'acp', answers = {}, failures = {}, dialogs, viewport } = {}) {
  const providers = provider === 'anthropic-api' ? [ANTHROPIC] : undefined;
  const page = await open({ dialogs, viewport, fake: { notes: NOTES, answers, failures, config: { ui: { activeProvider: provider }, ...(providers ? { providers } : {}) } } });
  await page.waitForFunction((p) => document.getElementById('library-provider').value === p, provider);
  await page.evaluate(() => showLibraryConversation());
  return page;
}

const line = (page, message) => page.evaluate((m) => window.__fakeBridge.emit('sidecar_message', JSON.stringify(m)), message);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fakeBridge.emit(e, p), [event, payload]);
const cards = (page) => page.$$eval('#attachment-preview .attachment-card', (list) => list.map((card) => ({
  name: card.querySelector('.attachment-card-name').textContent,
  size: card.querySelector('.attachment-card-size').textContent,
  status: card.querySelector('.attachment-card-status')?.textContent || null,
  media: card.querySelector('img') ? 'img' : card.querySelector('.attachment-card-icon') ? 'icon' : null,
})));
const errors = (page) => page.$$eval('#messages .message-error', (list) => list.map((n) => n.textContent.trim()));
const commandCount = (page, name) => page.evaluate((n) => window.__fakeBridge.calls.filter((c) => c.cmd === n).length, name);

// Drops files made in the page ({name, size, type}) on the conversation.
const drop = (page, files) => page.evaluate((list) => {
  const transfer = new DataTransfer();
  for (const f of list) transfer.items.add(new File([new Uint8Array(f.size).fill(7)], f.name, { type: f.type || '' }));
  document.getElementById('messages').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
}, files);
const paste = (page, items) => page.evaluate((list) => {
  const transfer = new DataTransfer();
  for (const item of list) {
    if (item.text !== undefined) transfer.items.add(item.text, 'text/plain');
    else transfer.items.add(new File([new Uint8Array(item.size).fill(1)], item.name, { type: item.type }));
  }
  const event = new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true });
  document.getElementById('input').dispatchEvent(event);
  return event.defaultPrevented;
}, items);

describe('attachments', () => {
  test('the paperclip imports a picked image as a card whose missing preview shows the icon; the same file twice is one card', async () => {
    const page = await openDesk({ answers: { 'plugin:dialog|open': '/home/user/Pictures/leaf.png' } });
    assert.equal(await page.getAttribute('#import-btn', 'title'), 'Import source or attach file');
    await page.click('#import-btn');
    await page.waitForSelector('#attachment-preview .attachment-card');
    const [dialogArgs] = await calls(page, 'plugin:dialog|open');
    assert.deepEqual(dialogArgs.filters.map((f) => f.name), ['All Supported', 'Images', 'Documents', 'Audio / Video']);
    assert.deepEqual(dialogArgs.filters[2].extensions, ['pdf', 'epub', 'txt', 'csv', 'json']);
    assert.equal(dialogArgs.multiple, false);
    assert.deepEqual(await calls(page, 'import_attachment'), [{ filePath: '/home/user/Pictures/leaf.png' }]);
    assert.deepEqual(await calls(page, 'get_attachment_extraction_status'), [{ attachmentId: 'att_leaf_png' }]);
    // The asset address does not load outside the window: the card falls back to the icon.
    await page.waitForSelector('#attachment-preview .attachment-card-icon');
    assert.deepEqual(await cards(page), [{ name: 'leaf.png', size: '2.0 KB', status: null, media: 'icon' }]);
    assert.equal(await page.getAttribute('#import-btn', 'title'), 'Import file or URL');
    assert.equal(await page.evaluate(() => document.getElementById('import-btn').classList.contains('busy')), false);
    await page.click('#import-btn');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'import_attachment').length === 2);
    await settle(page);
    assert.equal((await cards(page)).length, 1);
    await screenshot(page, 'import-card-1200');
    await page.setViewportSize({ width: 700, height: 800 });
    await screenshot(page, 'import-card-700');
    await page.click('#attachment-preview .attachment-card-remove');
    assert.deepEqual(await cards(page), []);
    assert.equal(await page.isHidden('#attachment-preview'), true);
    await page.assertClean();
    await page.close();
  });

  test('a picked document becomes a source offer; "Attach anyway", "Open source" and "Dismiss"', async () => {
    const page = await openDesk({ answers: { 'plugin:dialog|open': { path: '/home/user/Docs/field-guide.pdf' } } });
    await page.click('#import-btn');
    await page.waitForSelector('#source-import-banner:not([hidden])');
    assert.equal(await page.textContent('#source-import-text'),
      'Imported "field guide" into Sources. You can open it, ask about it directly, or attach it to this message.'.replace('field guide', 'field-guide'));
    assert.equal(await page.isVisible('#source-import-open'), true);
    assert.deepEqual(await cards(page), []);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'input');
    await screenshot(page, 'import-source-banner-1200');
    await page.setViewportSize({ width: 700, height: 800 });
    await screenshot(page, 'import-source-banner-700');
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.click('#source-import-attach');
    assert.deepEqual((await cards(page)).map((c) => c.name), ['field-guide.pdf']);
    assert.equal(await page.isHidden('#source-import-banner'), true);

    await page.click('#import-btn');
    await page.waitForSelector('#source-import-banner:not([hidden])');
    await page.click('#source-import-open');
    await page.waitForFunction(() => window.__opened.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__opened), [{ target: { pageId: 'pg_source_2', title: 'field-guide' }, source: 'command' }]);
    await page.click('#import-btn');
    await page.waitForSelector('#source-import-banner:not([hidden])');
    await page.click('#source-import-dismiss');
    assert.equal(await page.isHidden('#source-import-banner'), true);
    await page.assertClean();
    await page.close();
  });

  test('drops and pastes send bytes; media is refused on drop; files above the cap are refused before they are read', async () => {
    const page = await openDesk();
    await drop(page, [{ name: 'song.MP3', size: 10 }, { name: 'leaf.png', size: 3000, type: 'image/png' }]);
    await until(() => page.dialogs.length === 1);
    assert.equal(page.dialogs[0], 'Drag audio/video files using the paperclip button to trigger transcription.');
    await page.waitForSelector('#attachment-preview .attachment-card');
    const [dropped] = await calls(page, 'import_attachment_bytes');
    assert.equal(dropped.input.fileName, 'leaf.png');
    assert.equal(dropped.input.mimeType, 'image/png');
    assert.equal(dropped.input.bytes.length, 3000);
    assert.equal(dropped.input.bytes[0], 7);

    // Two images on the clipboard: the first only; text alone keeps its default.
    assert.equal(await paste(page, [{ name: 'a.jpg', type: 'image/jpeg', size: 5 }, { name: 'b.png', type: 'image/png', size: 6 }]), true);
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'import_attachment_bytes').length === 2);
    const pasted = (await calls(page, 'import_attachment_bytes'))[1].input;
    assert.match(pasted.fileName, /^halvo_paste_\d+\.jpg$/);
    assert.equal(pasted.bytes.length, 5);
    assert.equal(await paste(page, [{ text: 'plain words' }]), false);

    // Above the cap: refused with the size and the way through "Import"; no bytes go to the back end.
    const cap = await page.evaluate(() => PASTE_DROP_MAX_BYTES);
    assert.equal(cap, 2 * 1024 * 1024);
    const big = cap + 600 * 1024;
    await drop(page, [{ name: 'huge.png', size: big, type: 'image/png' }]);
    assert.equal(await paste(page, [{ name: 'shot.png', type: 'image/png', size: big }]), true);
    await page.waitForFunction(() => document.querySelectorAll('#messages .message-error').length === 2);
    const [dropError, pasteError] = await errors(page);
    assert.equal(dropError, 'Could not import file: “huge.png” is 2.6 MB. Pasted and dropped files can be at most 2.0 MB; use Import to add larger files.');
    assert.match(pasteError, /^Could not import file: “halvo_paste_\d+\.png” is 2\.6 MB\. .*use Import to add larger files\.$/);
    assert.equal(await commandCount(page, 'import_attachment_bytes'), 2);
    await page.assertClean();
    await page.close();
  });

  test('an image is checked for the provider before the send, and stays pending when refused', async () => {
    const page = await openDesk({ answers: { 'plugin:dialog|open': '/p/leaf.png' } });
    await page.click('#import-btn');
    await page.waitForSelector('#attachment-preview .attachment-card');
    await page.fill('#input', 'What leaf is this?');
    await page.press('#input', 'Enter');
    await page.waitForSelector('#messages .message-error');
    assert.deepEqual(await errors(page), ['Image understanding currently needs an Anthropic or OpenRouter image-capable model. Switch providers or remove the image.']);
    assert.deepEqual((await calls(page, 'prepare_provider_attachments_for_send')).map((c) => c.provider), ['acp']);
    assert.equal(await commandCount(page, 'send_message'), 0);
    assert.equal((await cards(page)).length, 1);
    await page.assertClean();
    await page.close();
  });

  test('a send links its attachments on "done", keeps the session through "auth_required", forgets it on "error"', async () => {
    const page = await openDesk({ provider: 'anthropic-api', answers: { 'plugin:dialog|open': '/p/leaf.png' } });
    const attachAndSend = async (question, runId) => {
      await page.click('#import-btn');
      await page.waitForSelector('#attachment-preview .attachment-card');
      await page.fill('#input', question);
      await page.press('#input', 'Enter');
      await page.waitForFunction((id) => activeRunId === id, runId);
    };
    await attachAndSend('What leaf?', 'run-1');
    const sent = (await calls(page, 'send_message'))[0];
    assert.equal(sent.attachments.length, 1);
    assert.equal(sent.attachments[0].resolvedProviderImage.validatedProvider, 'anthropic-api');
    assert.equal(sent.attachments[0].fileSize, 2048, 'the page\'s own fields stay on the prepared record');
    assert.deepEqual(await cards(page), []);
    await line(page, { type: 'auth_required', runId: 'run-1', provider: 'anthropic-api' });
    await settle(page);
    await page.evaluate(() => closeAuthDialog());
    await page.evaluate(() => setRunning(true));
    await line(page, { type: 'done', runId: 'run-1', savedNotePaths: [' notes/leaf.md ', '', '  '] });
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'link_attachments_to_notes'));
    assert.deepEqual(await calls(page, 'link_attachments_to_notes'), [{ attachmentIds: ['att_leaf_png'], notePaths: ['notes/leaf.md'] }]);

    await attachAndSend('Again?', 'run-2');
    await line(page, { type: 'error', runId: 'run-2', error: 'boom' });
    await page.waitForFunction(() => !isRunning);
    await page.evaluate(() => setRunning(true));
    await page.evaluate(() => { activeRunId = 'run-2'; });
    await line(page, { type: 'done', runId: 'run-2', savedNotePaths: ['notes/leaf.md'] });
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'sync').length >= 2);
    assert.equal(await commandCount(page, 'link_attachments_to_notes'), 1);
    await page.assertClean();
    await page.close();
  });

  test('an extraction result of the run updates the pending card and the store', async () => {
    const page = await openDesk({ answers: { 'plugin:dialog|open': '/p/leaf.png' } });
    await page.click('#import-btn');
    await page.waitForSelector('#attachment-preview .attachment-card');
    await line(page, { type: 'extract_text_result', attachmentId: 'att_leaf_png', text: 'A <b>maple</b> leaf.', sourceKind: 'image',
      extraction: { extractionStatus: 'completed', providerKind: 'anthropic-api', modelName: 'claude-x', summary: 'Maple', facts: ['a'] } });
    await page.waitForFunction(() => (document.querySelector('.attachment-card-status') || {}).textContent === 'completed · ai_run · anthropic-api · claude-x');
    assert.deepEqual((await calls(page, 'update_attachment_extraction'))[0].input, { attachmentId: 'att_leaf_png', text: 'A <b>maple</b> leaf.',
      sourceKind: 'image', sourceTitle: null, createSourceNote: false, extractionStatus: 'completed', extraction: { extractionStatus: 'completed',
        providerKind: 'anthropic-api', modelName: 'claude-x', summary: 'Maple', facts: ['a'] } });
    // Extracted text is shown as text.
    assert.equal(await page.$('.attachment-card-inspect b'), null);
    assert.match(await page.textContent('.attachment-card-inspect pre'), /Summary: Maple\nFacts: 1\n\nA <b>maple<\/b> leaf\./);
    await page.assertClean();
    await page.close();
  });
});

describe('dictation', () => {
  test('the microphone: download offer, recording, stopping, partials into the composer, and the end', async () => {
    const page = await openDesk();
    assert.equal(await page.isVisible('#mic-btn'), true);
    assert.equal(await page.getAttribute('#mic-btn', 'title'), 'Voice input');
    await page.fill('#input', 'Note:');
    await page.click('#mic-btn');
    await page.waitForFunction(() => document.getElementById('mic-btn').classList.contains('recording'));
    assert.deepEqual(page.dialogs, ['Voice input requires downloading a local speech model.\n\nDownload now?']);
    assert.equal(await commandCount(page, 'download_speech_model'), 1);
    assert.equal(await page.getAttribute('#mic-btn', 'title'), 'Voice input');
    await emit(page, 'speech_partial', 'buy seeds');
    await emit(page, 'speech_partial', '');
    assert.equal(await page.inputValue('#input'), 'Note: buy seeds');
    await page.click('#mic-btn');
    await page.waitForFunction(() => document.getElementById('mic-btn').disabled);
    assert.equal(await page.getAttribute('#mic-btn', 'title'), 'Finishing transcription…');
    await page.evaluate(() => document.getElementById('mic-btn').click());
    await settle(page);
    assert.equal(await commandCount(page, 'stop_speech'), 1, 'a click while stopping does nothing');
    await emit(page, 'speech_final', 'buy seeds');
    await emit(page, 'speech_ended', null);
    assert.equal(await page.evaluate(() => [micState, document.getElementById('mic-btn').disabled]).then(JSON.stringify), '["idle",false]');

    // A dictated lone address raises the URL banner.
    await page.fill('#input', '');
    await emit(page, 'speech_partial', 'https://example.com/a');
    assert.equal(await page.inputValue('#input'), 'https://example.com/a');
    await page.waitForSelector('#url-banner:not([hidden])');
    assert.equal(await page.textContent('#url-banner-text'), 'Summarize this URL: https://example.com/a');
    await page.assertClean();
    await page.close();
  });

  test('refused and failed downloads, a missing service key, and a session already recording', async () => {
    const declined = await openDesk({ dialogs: 'dismiss' });
    await declined.click('#mic-btn');
    await until(() => declined.dialogs.length === 1);
    await settle(declined);
    assert.equal(await commandCount(declined, 'download_speech_model'), 0);
    assert.equal(await commandCount(declined, 'start_speech'), 0);
    await declined.close();

    const failed = await openDesk({ failures: { download_speech_model: 'disk full' } });
    await failed.click('#mic-btn');
    await until(() => failed.dialogs.length === 2);
    assert.equal(failed.dialogs[1], 'Model download failed: disk full');
    await failed.waitForFunction(() => !document.getElementById('mic-btn').disabled);
    assert.equal(await failed.getAttribute('#mic-btn', 'title'), 'Voice input');
    assert.equal(await commandCount(failed, 'start_speech'), 0);
    await failed.close();

    const groq = await openDesk({ answers: { get_transcription_status: { mode: 'groq_api', groqKeyPresent: false } } });
    await groq.click('#mic-btn');
    await until(() => groq.dialogs.length === 1);
    assert.equal(groq.dialogs[0], 'Groq transcription is selected but no dedicated Groq API key is saved in Settings > Integrations.');
    await groq.close();

    // The page reloaded under a recording: the next click takes the session over, the one after stops it.
    const taken = await openDesk({ answers: READY_SPEECH, failures: { start_speech: 'already recording' } });
    await taken.click('#mic-btn');
    await taken.waitForFunction(() => micState === 'recording');
    await taken.click('#mic-btn');
    await taken.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'stop_speech'));
    await taken.assertClean();
    await taken.close();
  });

  test('a vault switch stops the recording before the reload; a download elsewhere gives the tooltip back', async () => {
    const page = await openDesk({ answers: READY_SPEECH });
    // The page's clock stands still but for the jumps: the 10 s reset counts from the last event
    // however long the steps between take.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await emit(page, 'speech_download_progress', { percent: 40.4 });
    assert.equal(await page.getAttribute('#mic-btn', 'title'), 'Downloading model: 40%');
    await emit(page, 'speech_download_progress', { percent: 100 });
    assert.equal(await page.getAttribute('#mic-btn', 'title'), 'Voice input');
    await emit(page, 'speech_download_progress', { percent: 55 });
    await page.clock.fastForward(9000);
    assert.equal(await page.getAttribute('#mic-btn', 'title'), 'Downloading model: 55%');
    await page.clock.fastForward(1100);
    assert.equal(await page.getAttribute('#mic-btn', 'title'), 'Voice input');
    await page.clock.resume();

    await page.click('#mic-btn');
    await page.waitForFunction(() => micState === 'recording');
    await page.evaluate(() => {
      window.__fakeBridge.config.notesDir = '/home/user/Other';
      window.__fakeBridge.emit('config_changed', {});
    });
    await page.waitForFunction(() => {
      const log = JSON.parse(window.sessionStorage.getItem('halvo_fake_bridge_log') || '[]');
      return log.filter((e) => e.cmd === 'get_notes_dir').length >= 3 && log.some((e) => e.cmd === 'stop_speech');
    });
    const log = await page.evaluate(() => JSON.parse(window.sessionStorage.getItem('halvo_fake_bridge_log')));
    const stop = log.findIndex((e) => e.cmd === 'stop_speech');
    const reloaded = log.findIndex((e, i) => i > stop && e.cmd === 'is_configured');
    assert.ok(stop > 0 && reloaded > stop, 'the recording stopped before the page reloaded');
    await page.close();
  });
});

describe('source imports', () => {
  test('a lone URL: the banner, a web page and a media URL become source notes; a failure restores the composer', async () => {
    const page = await openDesk({ answers: READY_SPEECH });
    await page.fill('#input', 'https://example.com/a more');
    assert.equal(await page.isHidden('#url-banner'), true);
    await page.fill('#input', '  https://youtu.be/dQw4w9WgXcQ ');
    assert.equal(await page.textContent('#url-banner-text'), 'Transcribe & summarize: https://youtu.be/dQw4w9WgXcQ');
    await page.click('#url-banner-cancel');
    assert.equal(await page.isHidden('#url-banner'), true);

    await page.fill('#input', 'https://example.com/guides/soil-care.html');
    await screenshot(page, 'import-url-banner-1200');
    await page.setViewportSize({ width: 700, height: 800 });
    await screenshot(page, 'import-url-banner-700');
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.click('#url-banner-import');
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'create_source_note'));
    assert.equal(await page.inputValue('#input'), '');
    assert.deepEqual(await calls(page, 'create_source_note'), [{ input: { title: 'Fetched page', sourceKind: 'url', sourceUrl: 'https://example.com/guides/soil-care.html',
      sourceAssetPath: null, content: 'Page text.', tags: [] } }]);
    await page.waitForFunction(() => document.getElementById('library-feedback').textContent.startsWith('Saved “Fetched page” to Captures.'));
    await page.waitForFunction(() => window.__opened.length === 1);
    assert.equal(await page.evaluate(() => window.__opened[0].source), 'command');

    // A media body: transcribed into an audio note titled from the address.
    await page.evaluate(() => window.__fakeBridge.handle('fetch_url', ({ url }) => ({ url, title: '', text: '', content_type: 'audio/mpeg', file_path: '/tmp/ep-12_final.mp3' })));
    await page.fill('#input', 'https://example.com/pod/ep-12_final.mp3');
    await page.press('#input', 'Enter');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'create_source_note').length === 2);
    const media = (await calls(page, 'create_source_note'))[1].input;
    assert.deepEqual(media, { title: 'ep-12_final.mp3', sourceKind: 'audio', sourceUrl: 'https://example.com/pod/ep-12_final.mp3', sourceAssetPath: 'assets/ep-12_final.mp3',
      content: 'First sentence. Second sentence. Third sentence.\n\nFourth sentence.', tags: [] });
    assert.deepEqual(await calls(page, 'transcribe_file'), [{ filePath: '/tmp/ep-12_final.mp3' }]);

    await page.evaluate(() => window.__fakeBridge.handle('fetch_url', () => Promise.reject('timed out')));
    await page.fill('#input', 'https://example.com/slow');
    await page.press('#input', 'Enter');
    await until(() => page.dialogs.length === 1);
    assert.equal(page.dialogs[0], 'Could not import URL as a source note: timed out');
    await page.waitForFunction(() => !document.getElementById('input').disabled && !document.getElementById('send-btn').disabled
      && !document.getElementById('import-btn').classList.contains('busy') && document.getElementById('import-status-bar').hidden);
    assert.equal(await page.getAttribute('#import-btn', 'title'), 'Import file or URL');
    await page.assertClean();
    await page.close();
  });

  test('a YouTube import becomes a note and a discussion; finishing during a run it sends nothing', async () => {
    const page = await openDesk({ answers: READY_SPEECH });
    await page.evaluate(() => importYouTube('https://youtu.be/dQw4w9WgXcQ'));
    await page.waitForFunction(() => activeRunId === 'run-1');
    const note = (await calls(page, 'create_source_note'))[0].input;
    assert.equal(note.title, 'A talk');
    assert.equal(note.sourceKind, 'youtube');
    assert.equal(note.sourceAssetPath, 'assets/yt-audio.m4a');
    const [sent] = await calls(page, 'send_message');
    assert.ok(sent.prompt.startsWith('I just imported a YouTube source note titled "A talk".\nSource URL: https://youtu.be/dQw4w9WgXcQ\n'));
    assert.ok(sent.prompt.endsWith('Source content for "A talk":\n\nFirst sentence. Second sentence. Third sentence.\n\nFourth sentence.'));
    assert.equal((await page.$$eval('#messages .message.user .bubble', (b) => b.map((x) => x.textContent))).at(-1), 'Discuss imported video: A talk');
    assert.equal((await calls(page, 'set_ai_run_source_refs'))[0].input.sourceRefs[0].label, 'A talk');

    // A run starts while a second import transcribes: its note is kept, nothing more is sent.
    await line(page, { type: 'done', runId: 'run-1' });
    await page.waitForFunction(() => !isRunning);
    await page.evaluate(() => window.__fakeBridge.hold('transcribe_file'));
    const second = page.evaluate(() => importYouTube('https://www.youtube.com/watch?v=abc'));
    await page.waitForFunction(() => window.__fakeBridge.waiting('transcribe_file') === 1);
    await page.evaluate(() => setRunning(true));
    await page.evaluate(() => window.__fakeBridge.release('transcribe_file'));
    await second;
    assert.equal(await commandCount(page, 'create_source_note'), 2);
    assert.equal(await commandCount(page, 'send_message'), 1);
    assert.deepEqual(page.dialogs, ['Wait for the current run to finish first.']);
    await page.assertClean();
    await page.close();
  });

  test('a YouTube link in a message: the transcript goes with the message, or back to the composer when a run started meanwhile', async () => {
    const page = await openDesk({ answers: READY_SPEECH });
    await page.fill('#input', 'Summarise https://youtu.be/dQw4w9WgXcQ please');
    await page.press('#input', 'Enter');
    await page.waitForFunction(() => activeRunId === 'run-1');
    assert.equal(page.dialogs[0], 'Detected a YouTube URL. Transcribe the video audio for a better summary?\n\n(Cancel to send as-is)');
    assert.equal(await commandCount(page, 'import_attachment'), 0);
    const [sent] = await calls(page, 'send_message');
    assert.equal(sent.prompt, 'Summarise https://youtu.be/dQw4w9WgXcQ please\n\n[Video transcript attached below — use it to answer or create notes]\n\n'
      + 'Transcript of A talk:\nFirst sentence. Second sentence. Third sentence.\n\nFourth sentence.');
    assert.deepEqual(await page.$$eval('#messages .message.user .bubble', (b) => b.map((x) => x.textContent)).then((t) => t.slice(-2)),
      ['Summarise https://youtu.be/dQw4w9WgXcQ please', sent.prompt.slice(0, 160) + '…']);
    await line(page, { type: 'done', runId: 'run-1' });
    await page.waitForFunction(() => !isRunning);

    await page.evaluate(() => window.__fakeBridge.hold('transcribe_file'));
    const flow = page.evaluate(() => importYouTubeIntoMessage('What about https://youtu.be/dQw4w9WgXcQ', 'https://youtu.be/dQw4w9WgXcQ'));
    await page.waitForFunction(() => window.__fakeBridge.waiting('transcribe_file') === 1);
    await page.evaluate(() => { isRunning = true; });
    await page.evaluate(() => window.__fakeBridge.release('transcribe_file'));
    await flow;
    assert.equal(await commandCount(page, 'send_message'), 1);
    assert.ok((await page.inputValue('#input')).startsWith('What about https://youtu.be/dQw4w9WgXcQ\n\n[Video transcript attached below'));
    assert.equal(page.dialogs.at(-1), 'Wait for the current run to finish first.');
    await page.evaluate(() => { isRunning = false; });
    await page.assertClean();
    await page.close();
  });

  test('picked audio and video are transcribed; refusals and failures leave the composer usable', async () => {
    const page = await openDesk({ answers: { ...READY_SPEECH, 'plugin:dialog|open': '/home/user/talk.MP4' } });
    await page.click('#import-btn');
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'create_source_note'));
    assert.deepEqual((await calls(page, 'create_source_note'))[0].input, { title: 'talk', sourceKind: 'video', sourceUrl: null, sourceAssetPath: 'assets/talk.MP4',
      content: 'First sentence. Second sentence. Third sentence.\n\nFourth sentence.', tags: [] });
    await page.waitForFunction(() => !document.getElementById('import-btn').classList.contains('busy'));

    // Progress shows only while a flow runs.
    await page.evaluate(() => window.__fakeBridge.hold('transcribe_file'));
    await page.click('#import-btn');
    await page.waitForFunction(() => window.__fakeBridge.waiting('transcribe_file') === 1);
    assert.equal(await page.textContent('#import-status-text'), 'Transcribing "talk.MP4"…');
    assert.equal(await page.isDisabled('#input'), true);
    await emit(page, 'transcribe_progress', { percent: 42.2, stage: 'transcribing' });
    assert.equal(await page.getAttribute('#import-btn', 'title'), 'transcribing 42%');
    assert.equal(await page.textContent('#import-status-text'), 'Transcribing audio… 42%');
    await page.evaluate(() => window.__fakeBridge.handle('transcribe_file', () => Promise.reject('model missing')));
    await page.evaluate(() => window.__fakeBridge.release('transcribe_file'));
    await until(() => page.dialogs.includes('Transcription failed: model missing'));
    await page.waitForFunction(() => !document.getElementById('input').disabled && !document.getElementById('import-btn').classList.contains('busy'));
    await emit(page, 'fetch_progress', { percent: 10 });
    assert.equal(await page.getAttribute('#import-btn', 'title'), 'Import file or URL');
    await page.assertClean();
    await page.close();

    const refused = await openDesk({ dialogs: 'dismiss', answers: { 'plugin:dialog|open': '/home/user/talk.mp3' } });
    await refused.click('#import-btn');
    await until(() => refused.dialogs.length === 1);
    await settle(refused);
    assert.equal(refused.dialogs[0], 'Transcription requires downloading a local speech model.\n\nDownload now?');
    assert.equal(await commandCount(refused, 'transcribe_file'), 0);
    assert.equal(await commandCount(refused, 'import_attachment'), 0);
    await refused.close();
  });

  test('every source flow that fails names itself and gives the composer and the paperclip back', async () => {
    const page = await openDesk({ answers: { ...READY_SPEECH, 'plugin:dialog|open': '/home/user/talk.wav' } });
    const cases = [
      // what fails, how the flow starts, the alert
      ['fetch_url', () => importUrl('https://example.com/a'), 'Could not import URL as a source note: refused'],
      ['extract_youtube_audio', () => importYouTube('https://youtu.be/dQw4w9WgXcQ'), 'Failed to extract YouTube audio: refused'],
      ['transcribe_file', () => importYouTubeIntoMessage('See https://youtu.be/dQw4w9WgXcQ', 'https://youtu.be/dQw4w9WgXcQ'),
        'Could not transcribe YouTube video: refused'],
      ['transcribe_file', () => pickFileToImport(), 'Transcription failed: refused'],
      ['create_source_note', () => importUrl('https://example.com/b'), 'Could not import URL as a source note: refused'],
    ];
    for (const [command, start, alert] of cases) {
      await page.evaluate((name) => window.__fakeBridge.handle(name, () => Promise.reject('refused')), command);
      const before = page.dialogs.length;
      await page.evaluate(start);
      await until(() => page.dialogs.length > before);
      assert.equal(page.dialogs.at(-1), alert);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('input').disabled, document.getElementById('send-btn').disabled,
        document.getElementById('import-btn').classList.contains('busy'), document.getElementById('import-btn').title,
        document.getElementById('import-status-bar').hidden]), [false, false, false, 'Import file or URL', true], alert);
      await page.evaluate((name) => window.__fakeBridge.handle(name), command);
    }
    assert.equal(await commandCount(page, 'send_message'), 0);
    await page.assertClean();
    await page.close();
  });

  test('a synthesis asks for its title and sends its prompt; without a provider nothing is sent', async () => {
    const page = await openDesk();
    await page.evaluate(() => pageHooks.startSynthesisFlow({ sourcePageIds: ['pg_plan', 'pg_soil'], pageId: null }));
    await page.waitForFunction(() => activeRunId === 'run-1');
    assert.equal(page.dialogs[0], 'Synthesis note title');
    const [sent] = await calls(page, 'send_message');
    assert.ok(sent.prompt.startsWith('Create a durable markdown note titled "Garden Plan Summary".\n\nRequirements:\n'));
    assert.ok(sent.prompt.endsWith('## Garden Plan\n\nPlan.\n\n## Soil\n\nLoam.\n'));
    assert.equal(await page.evaluate(() => JSON.stringify(pendingRunSave)), JSON.stringify({ runId: 'run-1', title: 'Garden Plan Summary', pageType: 'concept',
      pageId: null, replaceBody: false, sourceRefs: (await calls(page, 'set_ai_run_source_refs'))[0].input.sourceRefs }));
    await page.evaluate(() => pageHooks.startSynthesisFlow({ sourcePageIds: ['pg_plan'] }));
    assert.equal(page.dialogs.at(-1), 'Wait for the current run to finish first.');
    await page.evaluate(() => pageHooks.startSynthesisFlow({ sourcePageIds: [] }));
    assert.equal(page.dialogs.at(-1), 'Select at least one source note.');
    await page.close();

    const none = await openDesk();
    await none.evaluate(() => { document.getElementById('library-provider').replaceChildren(); });
    await none.evaluate(() => sendImportedContent('prompt', {}));
    assert.deepEqual(await errors(none), ['No enabled AI provider is selected. Open Settings and enable one provider.']);
    assert.equal(await commandCount(none, 'send_message'), 0);
    await none.close();
  });

  test('a browser capture opens its note, but never over a note being edited', async () => {
    const page = await openDesk();
    await emit(page, 'external_capture_imported', { title: 'No id' });
    await emit(page, 'external_capture_imported', { pageId: 'pg_cap', title: 'Clipped' });
    await page.waitForFunction(() => window.__opened.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__opened), [{ target: { pageId: 'pg_cap', title: 'Clipped' }, source: 'command' }]);
    await page.evaluate(() => { pageHooks.hasLocalNoteDraft = () => true; });
    await emit(page, 'external_capture_imported', { pageId: 'pg_cap2', title: 'Second' });
    await page.waitForFunction(() => document.getElementById('library-feedback').textContent.startsWith('Saved “Second” to Captures.'));
    assert.equal(await page.evaluate(() => window.__opened.length), 1);
    await page.click('#library-feedback button:text-is("Open note")');
    await page.waitForFunction(() => window.__opened.length === 2);
    // An import that finishes during the edit keeps it too.
    await page.evaluate(() => createImportedSourceNote({ title: 'Imported', sourceKind: 'url', content: 'x' }));
    assert.deepEqual(await page.$$eval('#library-feedback button', (b) => b.map((x) => x.textContent)), ['Ask about it', 'Open note', 'Dismiss']);
    assert.equal(await page.evaluate(() => window.__opened.length), 2);
    assert.deepEqual(page.dialogs, []);
    await page.assertClean();
    await page.close();
  });
});
