// Answers into notes in Chromium against the fake bridge's note store: the action row, a new note,
// the change review of an update (keys, focus, inert background, conflicts), restoring the
// previous text, the automatic save of a run and saving a selected passage.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { screenshot, until } from './support/harness.mjs';
import { calls, settle, useMainPage } from './support/main-page.mjs';

const open = useMainPage();
const NOTES = [
  { pageId: 'pg_plan', title: 'Garden Plan', filePath: 'garden-plan.md', pageType: 'project', tags: ['garden'], body: 'Line 1\nLine 2\nLine 3\nLine 4\n' },
  { pageId: 'pg_soil', title: 'Soil', filePath: 'soil.md', body: 'Loam.' },
];

async function openChat(options = {}) {
  const page = await open({ fake: { notes: NOTES, config: { ui: { activeProvider: 'acp' } }, ...(options.fake || {}) }, viewport: options.viewport });
  // The real note navigation, not the recorder: an update reads the open note.
  await page.evaluate(() => {
    pageHooks.attemptNoteNavigation = window.attemptNoteNavigation;
  });
  await page.waitForFunction(() => document.getElementById('library-provider').value === 'acp');
  return page;
}

const line = (page, message) => page.evaluate((m) => window.__fakeBridge.emit('sidecar_message', JSON.stringify(m)), message);

// Asks a question and lets the run answer `answer`; answers the run's wrapper selector.
async function answered(page, question, runId, answer) {
  await page.fill('#input', question);
  await page.press('#input', 'Enter');
  await page.waitForFunction((id) => activeRunId === id, runId);
  await line(page, { type: 'agent_message', runId, data: { type: 'text', text: answer } });
  await line(page, { type: 'done', runId });
  const wrapper = `#messages .message.assistant[data-run-id="${runId}"]`;
  await page.waitForSelector(wrapper + ' .message-actions');
  return wrapper;
}

const feedback = (page) => page.evaluate(() => {
  const region = document.getElementById('library-feedback');
  return region.hidden ? null : [...region.children].map((n) => n.textContent);
});
const inert = (page) => page.evaluate(() => [document.getElementById('app-body').inert, document.getElementById('app-body').hasAttribute('inert')]);
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a ? (a.textContent || a.className || a.tagName).trim() : null;
});

// Opens a note, then goes back to the conversation: the note stays the open note.
async function openNote(page, pageId) {
  assert.equal(await page.evaluate((id) => attemptNoteNavigation({ pageId: id }, { source: 'search' }), pageId), true);
  assert.equal(await page.evaluate(() => showLibraryConversation()), true);
}

describe('answers into notes', () => {
  test('the action row; "Save to note" writes a new note under the suggested title and opens it', async () => {
    const page = await openChat({ fake: { runAnswers: { 'run-1': '# Tomato care\n\nWater daily.' } } });
    const wrapper = await answered(page, 'How do I care for tomatoes?', 'run-1', '# Tomato care\n\nWater daily.');
    assert.deepEqual(await page.$$eval(wrapper + ' .message-actions button', (b) => b.map((x) => [x.textContent, x.className, x.hidden])), [
      ['Save to note', 'note-action-btn note-action-primary', false],
      ['Save selection', 'note-action-btn', false],
      ['Update open note', 'note-action-btn', true],
    ]);
    await page.click(wrapper + ' .message-actions .note-action-primary');
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'save_ai_run_to_note'));
    assert.equal(page.dialogs[0], 'Save assistant reply as note');
    assert.deepEqual(await calls(page, 'save_ai_run_to_note'), [{ input: { runId: 'run-1', title: 'Tomato care', pageType: 'concept', pageId: null, replaceBody: false } }]);
    await page.waitForFunction(() => document.getElementById('note-panel-title').textContent === 'Tomato care');
    assert.deepEqual(await feedback(page), ['Saved “Tomato care”.', 'Read note', 'Dismiss']);
    // An open note shows "Update open note" on the answer.
    await page.waitForFunction((w) => !document.querySelector(w + ' [data-update-open-note]').hidden, wrapper);
    await page.assertClean();
    await page.close();
  });

  test('an update is reviewed: Escape, the backdrop and Cancel decline; Tab stays inside; accept saves with the opening hash', async () => {
    const page = await openChat();
    await page.evaluate(() => setLibraryContext({ pageId: 'pg_soil', title: 'Soil' }));
    const wrapper = await answered(page, 'What about soil?', 'run-1', 'Add compost.\n\n## Notes\nKeep it moist.');
    await openNote(page, 'pg_plan');
    const button = wrapper + ' [data-update-open-note]';
    await page.waitForFunction((b) => !document.querySelector(b).hidden, button);
    const hashBefore = await page.evaluate(() => window.__fakeNotes.get('pg_plan').contentHash);

    await page.click(button);
    await page.waitForSelector('.note-change-review-backdrop');
    await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Accept and save');
    assert.equal(await page.textContent('#note-change-review-title'), 'Review changes to “Garden Plan”');
    assert.equal(await page.textContent('.note-change-review header p'), '8 lines added, 0 removed. Nothing is saved until you accept.');
    assert.deepEqual(await page.$$eval('.note-change-review-diff span', (s) => s.map((x) => [x.className.replace('note-change-review-', ''), x.textContent])), [
      ['omitted', '  3 unchanged lines above'],
      ['context', '  Line 4'],
      ['context', '  '],
      ['added', '+ Add compost.'],
      ['added', '+ '],
      ['added', '+ ## Notes'],
      ['added', '+ Keep it moist.'],
      ['added', '+ '],
      ['added', '+ ## Sources'],
      ['added', '+ '],
      ['added', '+ - [[Soil]]'],
    ]);
    assert.deepEqual(await page.$$eval('.note-change-review-columns pre', (p) => p.map((x) => x.textContent.length > 0)), [true, true]);
    assert.deepEqual(await inert(page), [true, true]);
    await screenshot(page, 'answer-review-1200');
    await page.setViewportSize({ width: 700, height: 800 });
    await screenshot(page, 'answer-review-700');
    await page.setViewportSize({ width: 1200, height: 800 });

    // Tab cycles among the summary and the two buttons.
    const order = [];
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press('Tab');
      order.push(await focused(page));
    }
    assert.deepEqual(order, ['Compare complete text', 'Cancel', 'Accept and save', 'Compare complete text']);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'Accept and save');

    await page.keyboard.press('Escape');
    await page.waitForSelector('.note-change-review-backdrop', { state: 'detached' });
    assert.deepEqual(await inert(page), [false, false]);
    assert.equal(await page.evaluate((b) => document.activeElement === document.querySelector(b), button), true, 'focus back on the button');
    // Escape went to the review alone: the note is still the open one.
    assert.equal(await page.evaluate(() => activeNoteSource.pageId), 'pg_plan');

    await page.click(button);
    await page.waitForSelector('.note-change-review-backdrop');
    await page.mouse.click(5, 5);
    await page.waitForSelector('.note-change-review-backdrop', { state: 'detached' });
    await page.click(button);
    await page.click('.note-change-review footer button:text-is("Cancel")');
    await page.waitForSelector('.note-change-review-backdrop', { state: 'detached' });
    assert.deepEqual(await calls(page, 'save_ai_run_to_note'), []);

    await page.click(button);
    await page.click('.note-change-review footer button:text-is("Accept and save")');
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'save_ai_run_to_note'));
    const expectedBody = 'Line 1\nLine 2\nLine 3\nLine 4\n\nAdd compost.\n\n## Notes\nKeep it moist.\n\n## Sources\n\n- [[Soil]]';
    assert.deepEqual(await calls(page, 'save_ai_run_to_note'), [{ input: { runId: 'run-1', pageId: 'pg_plan', title: 'Garden Plan', pageType: 'project',
      replaceBody: true, expectedHash: hashBefore, reviewedBody: expectedBody } }]);
    await page.waitForFunction(() => document.getElementById('library-feedback').textContent.startsWith('Updated “Garden Plan”.'));
    assert.deepEqual(await feedback(page), ['Updated “Garden Plan”.', 'Read note', 'Restore previous text', 'Dismiss']);
    assert.equal(await page.evaluate(() => window.__fakeNotes.get('pg_plan').body), expectedBody);

    await page.click('#library-feedback button:text-is("Restore previous text")');
    await page.waitForFunction(() => document.getElementById('library-feedback').textContent.startsWith('Restored'));
    assert.deepEqual(await feedback(page), ['Restored the previous text of “Garden Plan”.', 'Dismiss']);
    assert.equal(await page.evaluate(() => window.__fakeNotes.get('pg_plan').body), 'Line 1\nLine 2\nLine 3\nLine 4\n');
    const restore = (await calls(page, 'save_note_source')).at(-1).input;
    assert.deepEqual({ ...restore, expectedHash: undefined }, { pageId: 'pg_plan', title: 'Garden Plan', pageType: 'project', tags: ['garden'],
      body: 'Line 1\nLine 2\nLine 3\nLine 4\n', expectedHash: undefined, overwrite: false });
    await page.assertClean();
    await page.close();
  });

  test('a note changed while its review is open is never overwritten; an empty answer is refused before review', async () => {
    const page = await openChat();
    const wrapper = await answered(page, 'Anything?', 'run-1', 'More lines.');
    await openNote(page, 'pg_plan');
    const button = wrapper + ' [data-update-open-note]';
    await page.waitForFunction((b) => !document.querySelector(b).hidden, button);
    await page.click(button);
    await page.waitForSelector('.note-change-review-backdrop');
    await page.evaluate(() => window.__fakeNotes.write('pg_plan', 'Changed elsewhere.'));
    await page.click('.note-change-review footer button:text-is("Accept and save")');
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'save_ai_run_to_note'));
    await until(() => page.dialogs.length > 0);
    assert.equal(await page.evaluate(() => window.__fakeNotes.get('pg_plan').body), 'Changed elsewhere.');
    assert.ok(page.dialogs.includes('Could not update note: Error: This note changed after the review opened. Open it again and review the latest text.'),
      JSON.stringify(page.dialogs));

    // An empty answer never reaches the review.
    const refused = await page.evaluate(() => saveRunToNote('run-1', { pageId: 'pg_plan', content: '   ', sourceRefs: [] }).then(() => 'saved', (e) => e.message));
    assert.equal(refused, 'The assistant reply is unavailable for review.');
    assert.equal(await page.$('.note-change-review-backdrop'), null);
    // With a local draft, "Update open note" is refused.
    await page.evaluate(() => {
      noteIsEditing = true;
      noteDirty = true;
    });
    await page.evaluate(() => appendRunToOpenNote('run-1', 'x', [], null));
    assert.equal(page.dialogs.at(-1), 'Finish or discard local note edits before appending to the open note.');
    await page.assertClean();
    await page.close();
  });

  test('an automatic save: a new note directly, a refresh through a review that the keyboard cannot accept', async () => {
    const page = await openChat({ fake: { runAnswers: { 'run-1': 'Synth.' } } });
    await page.evaluate(() => {
      setRunning(true);
      return dispatchMessageRun({ prompt: 'p', provider: 'acp', sourceRefs: [{ pageId: 'pg_soil', label: 'Soil' }],
        autoSaveNote: { title: 'Soil Summary', pageType: 'concept', pageId: null } });
    });
    await page.waitForFunction(() => activeRunId === 'run-1');
    await line(page, { type: 'agent_message', runId: 'run-1', data: { type: 'text', text: 'Synth.' } });
    await line(page, { type: 'done', runId: 'run-1' });
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'save_ai_run_to_note'));
    assert.deepEqual(await calls(page, 'save_ai_run_to_note'), [{ input: { runId: 'run-1', title: 'Soil Summary', pageType: 'concept', pageId: null, replaceBody: false } }]);
    assert.equal(await page.$('.note-change-review-backdrop'), null);

    // A refresh of an existing note opens the review with the dialog focused, not its accept button.
    await page.evaluate(() => {
      setRunning(true);
      return dispatchMessageRun({ prompt: 'p', provider: 'acp', sourceRefs: [],
        autoSaveNote: { title: 'Garden Plan', pageType: 'project', pageId: 'pg_plan', replaceBody: true } });
    });
    await page.waitForFunction(() => activeRunId === 'run-2');
    await line(page, { type: 'agent_message', runId: 'run-2', data: { type: 'text', text: 'Fresh body.' } });
    await line(page, { type: 'done', runId: 'run-2' });
    await page.waitForSelector('.note-change-review-backdrop');
    await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('note-change-review'));
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    await settle(page);
    assert.ok(await page.$('.note-change-review-backdrop'), 'the review is still open');
    assert.equal((await calls(page, 'save_ai_run_to_note')).length, 1);
    await page.click('.note-change-review footer button:text-is("Accept and save")');
    await page.waitForFunction(() => window.__fakeNotes.get('pg_plan').body === 'Fresh body.');
    assert.equal((await calls(page, 'save_ai_run_to_note'))[1].input.replaceBody, true);
    await page.assertClean();
    await page.close();
  });

  test('"Save selection" saves a passage as text or as the raw Markdown', async () => {
    const page = await openChat();
    const wrapper = await answered(page, 'Beans?', 'run-1', 'Beans **grow** fast. Beans climb.');
    // Nothing selected.
    await page.click(wrapper + ' .message-actions button:text-is("Save selection")');
    await page.waitForFunction(() => document.getElementById('library-feedback').textContent.startsWith('Select a passage'));

    const select = (match) => page.evaluate(([w, text]) => {
      const bubble = document.querySelector(w + ' .bubble');
      const range = document.createRange();
      if (text === null) {
        range.selectNodeContents(bubble);
      } else {
        const walker = document.createTreeWalker(bubble, NodeFilter.SHOW_TEXT);
        let node;
        while ((node = walker.nextNode()) && !node.data.includes(text));
        range.setStart(node, node.data.indexOf(text));
        range.setEnd(node, node.data.indexOf(text) + text.length);
      }
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }, [wrapper, match]);

    await select('Beans');
    await page.click(wrapper + ' .message-actions button:text-is("Save selection")');
    await page.waitForFunction(() => document.getElementById('library-feedback').textContent.startsWith('Saved the selected text as “Beans”.'));
    assert.deepEqual((await calls(page, 'create_page'))[0], { title: 'Beans', pageType: 'concept', tags: [], content: 'Beans' });

    await select(null);
    await page.click(wrapper + ' .message-actions button:text-is("Save selection")');
    await page.waitForFunction(() => document.getElementById('library-feedback').textContent.startsWith('Saved the selected Markdown'));
    assert.equal((await calls(page, 'create_page'))[1].content, 'Beans **grow** fast. Beans climb.');
    assert.equal(await page.evaluate((w) => document.activeElement === document.querySelector(w + ' .message-actions button:nth-child(2)'), wrapper), true);
    await page.click('#library-feedback button:text-is("Open note")');
    await page.waitForFunction(() => document.getElementById('note-panel-title').textContent === 'Beans **grow** fast. Beans climb.');
    await page.assertClean();
    await page.close();
  });
});
