// The note panel in Chromium against the fake bridge's note store: opening, reading, editing with
// autosave, conflicts, the races between saves, navigation and disk changes, the editor's keys,
// the source inspector's modal form and the wiki-link dialog.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { screenshot, until, usePages } from './support/harness.mjs';

const WORKSPACE = 'halvo_library:/home/user/Notes';
const BLOCK_ID = '<!-- id:blk_00000000000000aa -->';
const NOTES = [
  {
    pageId: 'pg_plan', title: 'Garden Plan', filePath: 'projects/garden-plan.md', pageType: 'project', tags: ['garden'],
    body: '# Garden Plan\n\nSee [[Seeds]] and [[Nowhere Yet]].\n\n- water daily',
    backlinks: [{ sourcePageId: 'pg_seeds', sourcePageTitle: 'Seeds', sourceBlockId: 'blk_1', sourceBlockContent: 'for the [[Garden Plan]]',
      linkType: 'wiki-link' }],
    links: [['pg_seeds', 'Seeds', 'wiki-link'], ['', 'Nowhere Yet', 'wiki-link']],
  },
  { pageId: 'pg_seeds', title: 'Seeds', filePath: 'seeds.md', body: 'Tomatoes for the [[Garden Plan]].' },
  { pageId: 'pg_tasks', title: 'Tasks', filePath: 'tasks.md', pageType: 'tasks', body: '- [ ] weed' },
  { pageId: 'pg_ids', title: 'Ids', filePath: 'ids.md', body: `alpha ${BLOCK_ID} omega` },
];

const visit = usePages();

async function workspace({ fake = {}, viewport, storage } = {}) {
  const page = await visit('/index.html', { fake: { notes: NOTES, ...fake }, viewport, storage });
  page.dialogs = [];
  page.answerDialogs = true;
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    (page.answerDialogs ? dialog.accept() : dialog.dismiss()).catch(() => {});
  });
  await page.waitForFunction(() => typeof libraryWorkspaceKey === 'string' && libraryWorkspaceKey !== '');
  return page;
}

const open = (page, target, mode = { source: 'search' }) =>
  page.evaluate(([t, m]) => attemptNoteNavigation(t, m), [target, mode]);
const status = (page) => page.textContent('#note-save-status');
const calls = (page, command) => page.evaluate((name) => window.__fakeBridge.calls.filter((c) => c.cmd === name).map((c) => c.args), command);
const waitStatus = (page, text) => page.waitForFunction((t) => document.getElementById('note-save-status').textContent === t, text);
const editorText = (page) => page.evaluate(() => noteEditor.getValue());

async function edit(page, pageId = 'pg_plan') {
  assert.equal(await open(page, { pageId }), true);
  await page.click('#edit-note-btn');
  await page.waitForSelector('#note-editor-host .cm-content');
  await page.click('#note-editor-host .cm-content');
  await page.keyboard.press('Control+End');
}

// The note header's layout: the title's width, labels wrapped onto a second line, and the buttons
// drawn over the title or past the header's edge.
const headerLayout = (page) => page.evaluate(() => {
  const box = (element) => element.getBoundingClientRect();
  const bar = box(document.querySelector('.note-panel-header'));
  const title = box(document.getElementById('note-panel-title'));
  const shown = [...document.querySelectorAll('.note-panel-header button')].filter((button) => button.offsetParent);
  return {
    title: Math.round(title.width),
    wrapped: [...document.querySelectorAll('.note-panel-header .note-header-label')]
      .filter((label) => label.offsetParent && label.getClientRects().length > 1).map((label) => label.textContent),
    covering: shown.filter((button) => {
      const b = box(button);
      return b.right > bar.right + 0.5 || (b.top < title.bottom && b.bottom > title.top && b.right > title.left + 0.5 && b.left < title.right - 0.5);
    }).map((button) => button.id || button.textContent.trim()),
  };
});

describe('reading and editing a note', () => {
  test('a note opens in the read view with its backlinks and decorated wiki links, and the history records it', async () => {
    const page = await workspace();
    assert.equal(await open(page, 'Garden Plan'), true);
    assert.equal(await page.textContent('#note-panel-title'), 'Garden Plan');
    assert.equal(await page.isVisible('#note-panel'), true);
    assert.equal(await page.isHidden('#messages'), true);
    await page.waitForSelector('#note-content .wikilink-unresolved');
    assert.equal(await page.getAttribute('#note-content .wikilink-resolved', 'data-wiki-title'), 'Seeds');
    assert.equal(await page.getAttribute('#note-content .wikilink-unresolved', 'title'), 'Create or resolve note: Nowhere Yet');
    assert.equal(await page.textContent('.backlink-item .backlink-source'), 'Seeds');
    assert.equal(await status(page), 'Saved');
    assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), WORKSPACE + ':location')),
      { view: 'note', pageId: 'pg_plan', title: 'Garden Plan' });
    // The root tasks note alone shows the task buttons.
    assert.equal(await page.isHidden('#tasks-workbench-btn'), true);
    await page.click('.backlink-item');
    await page.waitForFunction(() => activeNoteSource && activeNoteSource.pageId === 'pg_seeds');
    assert.deepEqual(await page.$$eval('#note-history-breadcrumbs > *', (els) => els.map((e) => e.className + ':' + e.textContent)),
      ['note-history-crumb:Garden Plan', 'note-history-crumb-separator:›', 'note-history-crumb-current:Seeds']);
    assert.equal(await open(page, { pageId: 'pg_tasks' }), true);
    assert.equal(await page.isVisible('#tasks-workbench-btn'), true);
    assert.equal(await page.isDisabled('#note-history-back'), false);
    await page.click('#note-history-back');
    await page.waitForFunction(() => activeNoteSource.pageId === 'pg_seeds');
    await page.assertClean();
    await page.close();
  });

  test('a long note shows its start at once; its later pieces come in decorated, and edit mode keeps them all', async () => {
    const sections = Array.from({ length: 900 }, (_, i) => `## Part ${i}\n\nAbout [[Seeds]] and [[Nowhere ${i}]], then [a picture](assets/p-${i}.png).\n`);
    const body = sections.join('\n');
    const page = await workspace({ fake: { notes: [...NOTES, { pageId: 'pg_long', title: 'Long', filePath: 'long.md', body,
      links: [['pg_seeds', 'Seeds', 'wiki-link']] }] } });
    const shown = await page.evaluate(async () => {
      await attemptNoteNavigation({ pageId: 'pg_long' }, { source: 'search' });
      const first = document.querySelectorAll('#note-content h2').length;
      await notePreviewSettled;
      return first;
    });
    assert.ok(shown > 0 && shown < 900, `${shown} headings shown at once`);
    // The last heading of the last piece's holder.
    const last = '#note-content > .markdown-piece:last-child h2:last-of-type + p';
    await page.waitForSelector(`${last} .wikilink-unresolved`);
    assert.equal(await page.getAttribute(`${last} .wikilink-resolved`, 'data-wiki-title'), 'Seeds');
    assert.equal(await page.getAttribute(`${last} img.note-asset-image-preview`, 'data-source-asset'), 'assets/p-899.png');
    const before = await page.innerHTML('#note-content');
    await page.evaluate(async () => {
      await enterNoteEditMode();
      await notePreviewSettled;
    });
    assert.equal(await page.innerHTML('#note-content'), before);
    await page.assertClean();
    await page.close();
  });

  test('a flat list of 3,000 items with links and bold is drawn as one list, its last link opens its note', async () => {
    // 350 KB: past the length one piece is read in, so the list goes on in parts.
    const body = Array.from({ length: 3000 }, (_, i) =>
      `- Day ${i}: went over the beds with [[Seeds]] and wrote **note ${i}** about the tomatoes, the soil and the water we gave.`).join('\n');
    assert.ok(body.length > 350000);
    const page = await workspace({ fake: { notes: [...NOTES, { pageId: 'pg_days', title: 'Days', filePath: 'days.md', body,
      links: [['pg_seeds', 'Seeds', 'wiki-link']] }] } });
    await page.evaluate(async () => {
      await attemptNoteNavigation({ pageId: 'pg_days' }, { source: 'search' });
      await notePreviewSettled;
    });
    const drawn = await page.evaluate(() => {
      const content = document.getElementById('note-content');
      const items = Array.from(content.querySelectorAll('li'));
      const tops = items.map((item) => item.getBoundingClientRect().top);
      const gaps = tops.slice(1).map((top, i) => top - tops[i]);
      return {
        items: items.length,
        inLists: items.filter((item) => item.parentElement.localName === 'ul' && !item.closest('li ul')).length,
        bold: items.filter((item, i) => item.querySelector('strong')?.textContent === `note ${i}`).length,
        links: content.querySelectorAll('li > a.wikilink[data-wiki-title="Seeds"]').length,
        plain: content.querySelectorAll('pre, .markdown-as-written').length,
        // One list: the items follow one another evenly, with no gap where a part ends.
        evenly: Math.max(...gaps) - Math.min(...gaps) < 1,
      };
    });
    assert.deepEqual(drawn, { items: 3000, inLists: 3000, bold: 3000, links: 3000, plain: 0, evenly: true });
    const last = page.locator('#note-content li > a.wikilink').last();
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#note-content li > a.wikilink')).at(-1)?.classList.contains('wikilink-resolved'));
    assert.equal(await last.evaluate((link) => link.closest('li').querySelector('strong').textContent), 'note 2999');
    await last.scrollIntoViewIfNeeded();
    await last.click();
    await page.waitForFunction(() => activeNoteSource && activeNoteSource.pageId === 'pg_seeds');
    await page.assertClean();
    await page.close();
  });

  test('a long note\'s text is searched for diagrams once, not again for each piece decorated', async () => {
    const body = Array.from({ length: 4000 }, (_, i) => `## Part ${i}\n\nAbout [[Seeds]] and [[Nowhere ${i}]].\n`).join('\n');
    const page = await workspace({ fake: { notes: [...NOTES, { pageId: 'pg_long', title: 'Long', filePath: 'long.md', body }] } });
    // Every search of the whole text by an expression, from before the note opens until its last
    // piece is decorated.
    await page.evaluate(async (length) => {
      const test = RegExp.prototype.test;
      window.__wholeTextSearches = 0;
      window.__restoreTest = () => {
        RegExp.prototype.test = test;
      };
      RegExp.prototype.test = function (text) {
        if (typeof text === 'string' && text.length >= length) window.__wholeTextSearches += 1;
        return test.call(this, text);
      };
      await attemptNoteNavigation({ pageId: 'pg_long' }, { source: 'search' });
      await notePreviewSettled;
    }, body.length);
    await page.waitForSelector('#note-content > .markdown-piece:last-child h2:last-of-type + p .wikilink-unresolved');
    const { searches, pieces } = await page.evaluate(() => {
      window.__restoreTest();
      return { searches: window.__wholeTextSearches, pieces: document.querySelectorAll('#note-content > .markdown-piece').length };
    });
    assert.ok(pieces >= 10, `${pieces} pieces`);
    assert.ok(searches <= 3, `the whole text searched ${searches} times for ${pieces} pieces`);
    await page.assertClean();
    await page.close();
  });

  test('a very long note lays out only its pieces near the view, and a table wider than the view scrolls within its piece', async () => {
    const wide = `| ${'w'.repeat(600)} | b |\n| --- | --- |\n| x | y |\n`;
    const sections = Array.from({ length: 2500 }, (_, i) => `## Part ${i}\n\n${'Some prose about the beds. '.repeat(16)}\n`);
    const body = `${wide}\n${sections.join('\n')}\n${wide}`;
    const page = await workspace({ fake: { notes: [...NOTES, { pageId: 'pg_huge', title: 'Huge', filePath: 'huge.md', body }] } });
    assert.ok(body.length >= await page.evaluate(() => NOTE_VIEW_SKIP_OFFSCREEN_CHARS));
    await page.evaluate(async () => {
      await attemptNoteNavigation({ pageId: 'pg_huge' }, { source: 'search' });
      await notePreviewSettled;
      // What is near the view is decided as a frame is drawn.
      for (let i = 0; i < 2; i += 1) await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    });
    // Whether a piece's content is laid out.
    const shown = (selector) => page.evaluate((s) => document.querySelector(s).firstElementChild.checkVisibility({ contentVisibilityAuto: true }), selector);
    const first = '#note-content > .markdown-piece:first-child';
    const last = '#note-content > .markdown-piece:last-child';
    assert.equal(await page.locator('#note-content h2').count(), 2500);
    assert.equal(await shown(first), true);
    assert.equal(await shown(last), false, 'the last piece is not laid out while far from the view');
    // The wide table moves sideways within its piece, which is no taller than its content.
    const scrolled = await page.evaluate((selector) => {
      const piece = document.querySelector(selector);
      piece.scrollLeft = piece.scrollWidth;
      return { left: piece.scrollLeft, height: piece.scrollHeight - piece.clientHeight };
    }, first);
    assert.ok(scrolled.left > 0 && scrolled.height === 0, JSON.stringify(scrolled));
    await page.evaluate((selector) => document.querySelector(`${selector} table`).scrollIntoView(), last);
    await page.waitForFunction((selector) => document.querySelector(selector).firstElementChild.checkVisibility({ contentVisibilityAuto: true }), last);
    // A note of ordinary length lays out in full, as before.
    await open(page, { pageId: 'pg_plan' });
    assert.equal(await page.evaluate(() => document.getElementById('note-content').classList.contains('skips-offscreen')), false);
    await page.assertClean();
    await page.close();
  });

  test('a huge note\'s view holds only its pieces near the view: later ones come in decorated, and an edit beside it shows', async () => {
    const sections = [];
    for (let i = 0, size = 0; size < 4.2 * 1024 * 1024; i += 1) {
      sections.push(`## Part ${i}\n\n${'Some prose about the beds. '.repeat(12)}\n\nAbout [[Seeds]] and [[Nowhere ${i}]].\n`);
      size += sections.at(-1).length + 1;
    }
    const body = sections.join('\n');
    const page = await workspace({ fake: { notes: [...NOTES, { pageId: 'pg_huge', title: 'Huge', filePath: 'huge.md', body,
      links: [['pg_seeds', 'Seeds', 'wiki-link']] }] } });
    assert.ok(body.length >= await page.evaluate(() => MARKDOWN_NEAR_PIECES_CHARS));
    const pieces = () => page.evaluate(async () => {
      for (let i = 0; i < 3; i += 1) await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const holders = [...document.querySelectorAll('#note-content > .markdown-piece')];
      return { holders: holders.length, filled: holders.filter((holder) => holder.firstChild).length };
    });
    await page.evaluate(async () => {
      await attemptNoteNavigation({ pageId: 'pg_huge' }, { source: 'search' });
      await notePreviewSettled;
    });
    await page.waitForSelector('#note-content > .markdown-piece:first-child .wikilink-resolved');
    const opened = await pieces();
    assert.ok(opened.holders > 100 && opened.filled <= 3, JSON.stringify(opened));
    const last = '#note-content > .markdown-piece:last-child p:last-child';
    await page.evaluate(() => document.querySelector('#note-content > .markdown-piece:last-child').scrollIntoView({ block: 'end' }));
    await page.waitForSelector(`${last} .wikilink-unresolved[data-wiki-title="Nowhere ${sections.length - 1}"]`);
    assert.equal(await page.getAttribute(`${last} .wikilink-resolved`, 'data-wiki-title'), 'Seeds');
    assert.ok((await pieces()).filled <= 3);
    await page.evaluate(async () => {
      await enterNoteEditMode();
      await notePreviewSettled;
    });
    // Back at the start beside the editor: the first piece, emptied while the end was shown, is
    // filled and decorated again.
    await page.waitForSelector('#note-content > .markdown-piece:first-child .wikilink-resolved');
    await page.click('#note-editor-host .cm-content');
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' Typed at the end.');
    await page.waitForFunction(() => document.getElementById('note-content').getAttribute('data-markdown').endsWith('Typed at the end.')
      && !markdownPiecesPending(document.getElementById('note-content')));
    await page.evaluate(() => document.querySelector('#note-content > .markdown-piece:last-child').scrollIntoView({ block: 'end' }));
    await page.waitForFunction((selector) => document.querySelector(selector)?.textContent.endsWith('Typed at the end.'), last);
    assert.ok((await pieces()).filled <= 3);
    await page.assertClean();
    await page.close();
  });

  test('a long note\'s images far from the view wait without a source, in the room a lazy image takes, and load as they come near', async () => {
    const sections = Array.from({ length: 600 }, (_, i) => `## Part ${i}\n\n${'Some prose about the beds. '.repeat(8)}\n\nThen [plan ${i}](assets/p-${i}.png).\n`);
    const fake = { notes: [...NOTES, { pageId: 'pg_pics', title: 'Pictures', filePath: 'pics.md', body: sections.join('\n') }] };
    const images = (page) => page.$$eval('#note-content img.note-asset-image-preview', (els) => els.map((image) => ({
      src: image.getAttribute('src'), alt: image.getAttribute('alt'), top: image.offsetTop, width: image.offsetWidth, height: image.offsetHeight })));
    const boxes = (list) => list.map(({ top, width, height }) => ({ top, width, height }));
    const last = '#note-content img.note-asset-image-preview[data-source-asset="assets/p-599.png"]';
    const page = await workspace({ fake });
    await page.evaluate(async () => {
      await attemptNoteNavigation({ pageId: 'pg_pics' }, { source: 'search' });
      await notePreviewSettled;
    });
    await page.waitForFunction(() => document.querySelector('#note-content img.note-asset-image-preview')?.getAttribute('src'));
    const waiting = await images(page);
    assert.equal(waiting.length, 600);
    assert.deepEqual(waiting[0], { ...waiting[0], src: 'asset://localhost/p-0.png', alt: 'plan 0' });
    assert.equal(waiting.at(-1).src, null, 'an image far below the view waits');
    assert.equal(waiting.at(-1).alt, null, 'nor alt text yet');
    // Each waiting image given its source and alt text at once, as every image was before: far from
    // the view, each is a lazy image that has not started, and the view is laid out the same.
    await page.evaluate(() => {
      for (const image of document.querySelectorAll('#note-content img.note-asset-image-preview:not([src])')) {
        const link = image.previousElementSibling;
        image.setAttribute('alt', link.textContent);
        image.setAttribute('src', `asset://localhost/${link.getAttribute('data-asset-path').slice('assets/'.length)}`);
      }
    });
    assert.deepEqual(boxes(await images(page)), boxes(waiting));
    await page.close();

    // A fresh page: the last image gets its source and alt text once it is scrolled near.
    const again = await workspace({ fake });
    await again.evaluate(async () => {
      await attemptNoteNavigation({ pageId: 'pg_pics' }, { source: 'search' });
      await notePreviewSettled;
    });
    await again.waitForSelector(last, { state: 'attached' });
    assert.equal(await again.getAttribute(last, 'src'), null);
    await again.evaluate((selector) => document.querySelector(selector).previousElementSibling.scrollIntoView(), last);
    await again.waitForFunction((selector) => document.querySelector(selector).getAttribute('src') === 'asset://localhost/p-599.png', last);
    assert.equal(await again.getAttribute(last, 'alt'), 'plan 599');
    await again.assertClean();
    await again.close();
  });

  test('back: one press of the mouse back button goes back once, Alt+Left goes back, the recent menu opens a note', async () => {
    const page = await workspace();
    for (const pageId of ['pg_plan', 'pg_seeds', 'pg_tasks']) await open(page, { pageId });
    // One press sends both events.
    await page.evaluate(() => {
      const target = document.getElementById('note-content');
      for (const type of ['mouseup', 'auxclick']) target.dispatchEvent(new MouseEvent(type, { button: 3, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => activeNoteSource.pageId === 'pg_seeds');
    assert.equal(await page.evaluate(() => noteNavigation.snapshot().historyCursor), 1);
    await page.click('#note-content');
    await page.keyboard.press('Alt+ArrowLeft');
    await page.waitForFunction(() => activeNoteSource.pageId === 'pg_plan');
    assert.equal(await page.isDisabled('#note-history-back'), true);
    await page.click('#note-history-recent-btn');
    assert.deepEqual(await page.$$eval('#note-history-recent-menu .note-history-recent-title', (els) => els.map((e) => e.textContent)),
      ['Seeds', 'Tasks']);
    await page.click('#note-history-recent-menu .note-history-recent-item >> nth=1');
    await page.waitForFunction(() => activeNoteSource.pageId === 'pg_tasks');
    assert.equal(await page.isHidden('#note-history-recent-menu'), true);
    // Forward entries are dropped by the new note.
    assert.deepEqual(await page.evaluate(() => noteNavigation.snapshot().navigationHistory.map((e) => e.pageId)), ['pg_plan', 'pg_tasks']);
    await page.assertClean();
    await page.close();
  });

  test('after each save the view ends as decorating it from scratch leaves it, while its links change between saves', async () => {
    // Three pieces: the typing at the end leaves the first ones in place, decorated again only.
    const part = (i) => `## Part ${i}\n\nSee [[Alpha]], [[Seeds]] and [[Gamma]], [plan ${i}](assets/p-${i}.png), ` +
      `![photo ${i}](assets/r%2520s-${i}.png) and [site](https://example.com/${i}).\n`;
    const body = Array.from({ length: 300 }, (_, i) => part(i)).join('\n');
    const page = await workspace({ fake: { notes: [...NOTES, { pageId: 'pg_links', title: 'Links', filePath: 'links.md', body,
      links: [['pg_gamma', 'Gamma', 'wiki-link']] }] } });
    await edit(page, 'pg_links');
    await page.evaluate(async () => {
      await notePreviewSettled;
      window.__firstHolder = document.querySelector('#note-content > .markdown-piece');
    });
    const states = (title) => page.$$eval(`#note-content .wikilink[data-wiki-title="${title}"]`,
      (links) => [...new Set(links.map((link) => `${link.className}|${link.title}`))]);
    // What the view shows, then what decorating every node of it from scratch leaves.
    const decoratedAgain = () => page.evaluate(async () => {
      const content = document.getElementById('note-content');
      const shown = content.innerHTML;
      for (const node of content.children) decoratedNoteNodes.delete(node);
      await decorateRenderedNoteContent();
      return { shown, again: content.innerHTML, kept: content.firstElementChild === window.__firstHolder };
    });
    // The answers the page gets change as `window.__answerEdits` says: the saved note's detail
    // resolves `detailLinks`, and the vault's page list leaves out the page titled `hidden`.
    await page.evaluate(() => {
      const bridge = invoke;
      window.__answerEdits = {};
      invoke = async (name, args) => {
        const answer = await bridge(name, args);
        const { detailLinks, hidden } = window.__answerEdits;
        if (name === 'get_page_by_id' && args.pageId === 'pg_links' && detailLinks) answer.links = detailLinks;
        return name === 'list_pages_grouped' && hidden ? answer.filter((listed) => listed.content !== hidden) : answer;
      };
    });
    const resolved = (title) => [`wikilink wikilink-resolved|${title}`];
    const unresolved = (title) => [`wikilink wikilink-unresolved|Create or resolve note: ${title}`];
    const cases = [
      // The vault gains the page one link names.
      { create: 'Alpha', title: 'Alpha', want: resolved('Alpha') },
      // The saved note's detail no longer resolves another.
      { edits: { detailLinks: [] }, title: 'Gamma', want: unresolved('Gamma') },
      // As on a busy machine, the typing's preview waits past the autosave: the save draws the new
      // text, keeping the pieces it did not change.
      { slowPreview: true, edits: { detailLinks: [['pg_gamma', 'Gamma', 'wiki-link']] }, title: 'Gamma', want: resolved('Gamma') },
      { slowPreview: true, edits: { hidden: 'Alpha' }, title: 'Alpha', want: unresolved('Alpha') },
      // The typing is saved and drawn before the change; Done saves again and leaves for the read
      // view, which puts the pieces back a slice at a time. The vault's page list answers when the
      // first slice is back.
      { done: true, edits: { detailLinks: [] }, title: 'Gamma', want: unresolved('Gamma') },
    ];
    assert.deepEqual(await states('Alpha'), unresolved('Alpha'));
    assert.deepEqual(await states('Gamma'), resolved('Gamma'));
    for (const [index, { create, edits, slowPreview, done, title, want }] of cases.entries()) {
      const change = () => page.evaluate(async ([name, changes, slow]) => {
        if (name) await invoke('create_note', { title: name, pageType: null, tags: null });
        Object.assign(window.__answerEdits, changes);
        // A preview that took a minute at a time waits four.
        if (slow) notePreviewCostMs = 60000;
      }, [create, edits, slowPreview]);
      if (!done) await change();
      await page.keyboard.type(` more ${index}`);
      if (done) {
        await waitStatus(page, 'Saved');
        await page.waitForFunction(() => {
          const content = document.getElementById('note-content');
          return content.getAttribute('data-markdown') === noteEditor.getValue() && !markdownPiecesPending(content);
        });
        await change();
        await page.evaluate(() => {
          window.__fakeBridge.hold('list_pages_grouped');
          const content = document.getElementById('note-content');
          const observer = new MutationObserver(() => {
            if (noteIsEditing || !markdownPiecesPending(content)) return;
            observer.disconnect();
            window.__fakeBridge.release('list_pages_grouped');
          });
          observer.observe(content, { childList: true });
        });
        await page.click('#done-note-btn');
      }
      await waitStatus(page, 'Saved');
      // The changed piece may still be coming in on a slow machine: the view ends once it is in and
      // its links are decorated.
      await page.evaluate(() => notePreviewSettled);
      await page.waitForFunction(([t, w]) => [...document.querySelectorAll(`#note-content .wikilink[data-wiki-title="${t}"]`)]
        .every((link) => `${link.className}|${link.title}` === w), [title, want[0]]);
      assert.deepEqual(await states(title), want, title);
      assert.deepEqual(await states('Seeds'), resolved('Seeds'));
      const { shown, again, kept } = await decoratedAgain();
      assert.equal(kept, true, 'the first piece stayed in place');
      assert.equal(shown, again, `after save ${index + 1}`);
    }
    // A source read back as a path decodes once more ("%2520" becomes a space): however often a node
    // was decorated, its images keep the source the first decoration set.
    assert.equal(await page.getAttribute('#note-content img[alt="photo 0"]', 'src'), 'asset://localhost/r%20s-0.png');
    await page.assertClean();
    await page.close();
  });

  test('a page list answered after a newer one was used leaves no link in a state the vault has left', async () => {
    const page = await workspace({ fake: { notes: [...NOTES, { pageId: 'pg_wiki', title: 'Wiki', filePath: 'wiki.md',
      body: 'See [[Alpha]] and [[Seeds]].\n' }] } });
    assert.equal(await open(page, { pageId: 'pg_wiki' }), true);
    await page.evaluate(() => notePreviewSettled);
    const alpha = () => page.$$eval('#note-content .wikilink[data-wiki-title="Alpha"]', (links) => links.map((link) => link.className));
    assert.deepEqual(await alpha(), ['wikilink wikilink-unresolved']);
    await page.evaluate(async () => {
      const bridge = invoke;
      let release;
      const gate = new Promise((resolve) => { release = resolve; });
      let hold = true;
      invoke = async (name, args) => {
        const answer = await bridge(name, args);
        if (name === 'list_pages_grouped' && hold) {
          hold = false;
          await gate;
        }
        return answer;
      };
      // A decoration whose page list, of the vault before the change, answers last.
      invalidateVaultPageLookup();
      const late = decorateRenderedNoteContent();
      await bridge('create_note', { title: 'Alpha', pageType: null, tags: null });
      invalidateVaultPageLookup();
      await decorateRenderedNoteContent();
      release();
      await late;
    });
    assert.deepEqual(await alpha(), ['wikilink wikilink-resolved']);
    await page.assertClean();
    await page.close();
  });

  test('typing autosaves one second later; done saves and returns to the read view', async () => {
    const page = await workspace();
    await edit(page);
    await page.keyboard.type('\nmore text');
    assert.equal(await status(page), 'Autosave pending…');
    await waitStatus(page, 'Saved');
    const [save] = await calls(page, 'save_note_source');
    assert.equal(save.input.pageId, 'pg_plan');
    assert.equal(save.input.overwrite, false);
    // Enter continues the list item.
    assert.ok(save.input.body.endsWith('- water daily\n- more text'), save.input.body);
    assert.deepEqual(save.input.tags, ['garden']);
    assert.equal(await page.evaluate(() => window.__fakeNotes.get('pg_plan').body.endsWith('more text')), true);
    await page.fill('#note-tags-input', 'a, , b, a,');
    await page.click('#done-note-btn');
    await page.waitForSelector('#note-editor-shell', { state: 'hidden' });
    const saves = await calls(page, 'save_note_source');
    assert.deepEqual(saves.at(-1).input.tags, ['a', 'b', 'a']);
    assert.match(await page.textContent('#note-content'), /more text/);
    await page.assertClean();
    await page.close();
  });

  test('the preview follows the typing once it pauses; a change made while a refresh starts is drawn by the next one, not the older text', async () => {
    const page = await workspace();
    await edit(page);
    await page.keyboard.type('\nfirst words');
    await page.waitForFunction(() => document.getElementById('note-content').textContent.includes('first words'));
    const drawn = await page.evaluate(async () => {
      const content = document.getElementById('note-content');
      const shown = [];
      new MutationObserver(() => shown.push(content.textContent)).observe(content, { childList: true, subtree: true, characterData: true });
      // The refresh's read of the editor's text.
      const name = typeof noteEditor.readValue === 'function' ? 'readValue' : 'getValue';
      const read = noteEditor[name];
      noteEditor[name] = () => {
        noteEditor[name] = read;
        // A key typed in the task after the refresh read the text.
        setTimeout(() => document.execCommand('insertText', false, ' and more'), 0);
        return read();
      };
      document.execCommand('insertText', false, ' second');
      while (!content.textContent.includes('second and more')) await new Promise((resolve) => setTimeout(resolve, 20));
      return { texts: shown.filter((text) => text.includes('second')), source: content.getAttribute('data-markdown'), value: noteEditor.getValue() };
    });
    assert.ok(drawn.texts.length > 0);
    for (const text of drawn.texts) assert.match(text, /first words second and more/);
    assert.equal(drawn.source, drawn.value);
    await page.assertClean();
    await page.close();
  });

  test('a disk change while reading refreshes; while editing it shows the conflict banner and the draft can win', async () => {
    const page = await workspace();
    await open(page, { pageId: 'pg_seeds' });
    await page.evaluate(() => {
      window.__fakeNotes.write('pg_seeds', 'Written outside.');
      window.__fakeBridge.emit('notes_changed', {});
    });
    await waitStatus(page, 'Updated from disk');
    assert.equal(await page.textContent('#note-content'), 'Written outside.\n');

    await edit(page, 'pg_seeds');
    await page.keyboard.type(' Mine.');
    await page.evaluate(() => {
      window.__fakeNotes.write('pg_seeds', 'Theirs.');
      window.__fakeBridge.emit('notes_changed', {});
    });
    await waitStatus(page, 'External change detected');
    assert.equal(await page.isVisible('#note-conflict-banner'), true);
    assert.match(await editorText(page), /Mine\.$/);
    await page.click('#note-conflict-overwrite-btn');
    await waitStatus(page, 'Saved');
    assert.equal(await page.isHidden('#note-conflict-banner'), true);
    assert.equal((await calls(page, 'save_note_source')).at(-1).input.overwrite, true);
    assert.equal(await page.evaluate(() => window.__fakeNotes.get('pg_seeds').body), 'Written outside. Mine.');
    await page.assertClean();
    await page.close();
  });

  test('a save refused for a stale hash shows the banner; reloading takes the disk version', async () => {
    const page = await workspace();
    await edit(page, 'pg_seeds');
    await page.evaluate(() => window.__fakeNotes.write('pg_seeds', 'Disk text'));
    await page.keyboard.type(' draft');
    await waitStatus(page, 'External change detected');
    await page.click('#note-conflict-reload-btn');
    await waitStatus(page, 'Reloaded from disk');
    assert.equal(await editorText(page), 'Disk text');
    assert.equal(await page.evaluate(() => hasLocalNoteDraft()), false);
    await page.assertClean();
    await page.close();
  });
});

describe('races and mended faults', () => {
  test('reopening the note being edited keeps the draft', async () => {
    const page = await workspace();
    await page.evaluate(() => window.__fakeBridge.hold('save_note_source'));
    await edit(page);
    await page.keyboard.type(' kept');
    assert.equal(await open(page, { pageId: 'pg_plan' }, { source: 'recent' }), true);
    assert.deepEqual(page.dialogs, []);
    assert.match(await editorText(page), / kept$/);
    assert.equal(await page.evaluate(() => noteIsEditing && noteDirty), true);
    await page.close();
  });

  test('navigating away during a save: the answer stays with the note it saved', async () => {
    const page = await workspace();
    await page.evaluate(() => window.__fakeBridge.hold('save_note_source'));
    await edit(page);
    await page.keyboard.type(' edited');
    await page.waitForFunction(() => window.__fakeBridge.waiting('save_note_source') === 1);
    assert.equal(await open(page, { pageId: 'pg_seeds' }), true);
    assert.deepEqual(page.dialogs, ['Discard local note edits and open another note?']);
    await page.evaluate(() => window.__fakeBridge.release('save_note_source'));
    await page.waitForFunction(() => !noteSaveInFlight);
    assert.equal(await page.evaluate(() => activeNoteSource.pageId), 'pg_seeds');
    assert.equal(await page.textContent('#note-panel-title'), 'Seeds');
    assert.equal(await page.textContent('#note-content'), 'Tomatoes for the Garden Plan.\n');
    assert.match(await page.evaluate(() => window.__fakeNotes.get('pg_plan').body), / edited$/);
    await page.assertClean();
    await page.close();
  });

  test('text typed during a save marks the note dirty and is saved by a follow-up save; leaving then asks', async () => {
    const page = await workspace();
    await page.evaluate(() => window.__fakeBridge.hold('save_note_source'));
    await edit(page);
    await page.keyboard.type(' one');
    await page.waitForFunction(() => window.__fakeBridge.waiting('save_note_source') === 1);
    await page.keyboard.type(' two');
    assert.equal(await page.evaluate(() => noteDirty && hasLocalNoteDraft()), true);
    await page.evaluate(() => window.__fakeBridge.release('save_note_source'));
    await waitStatus(page, 'Autosave pending…');
    await waitStatus(page, 'Saved');
    const saves = await calls(page, 'save_note_source');
    assert.equal(saves.length, 2);
    assert.match(saves[0].input.body, / one$/);
    assert.match(saves[1].input.body, / one two$/);
    // The follow-up save is checked against the hash the first save answered.
    assert.notEqual(saves[1].input.expectedHash, saves[0].input.expectedHash);
    assert.equal(await page.evaluate(() => activeNoteSource.contentHash === window.__fakeNotes.get('pg_plan').contentHash), true);
    await page.assertClean();
    await page.close();
  });

  test('a save whose detail reload fails still reads "Saved"', async () => {
    const page = await workspace();
    await edit(page);
    await page.evaluate(() => window.__fakeBridge.handle('get_page_by_id', () => Promise.reject('page not found: pg_plan')));
    await page.keyboard.type(' x');
    await waitStatus(page, 'Saved');
    assert.equal(await page.evaluate(() => noteDirty), false);
    await page.close();
  });

  test('an autosave with an empty title leaves the focus in the body; an explicit save moves it', async () => {
    const page = await workspace();
    await edit(page);
    await page.fill('#note-title-input', '   ');
    await page.click('#note-editor-host .cm-content');
    await page.keyboard.type('z');
    await waitStatus(page, 'Title is required');
    assert.equal(await page.evaluate(() => Boolean(document.activeElement.closest('.cm-editor'))), true);
    assert.equal((await calls(page, 'save_note_source')).length, 0);
    await page.keyboard.press('Control+s');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'note-title-input');
    await page.assertClean();
    await page.close();
  });

  // The page list is asked for again after each change of the vault and a large one comes late;
  // the editor is put in once it is there. The user types "Garden P" before, "lan" after.
  test('keys typed while the editor waits for a late page list stay in the field they went to', async () => {
    const cases = [
      { name: 'New note: the title takes the keys at once', start: (page) => page.keyboard.press('Control+n'), body: '' },
      { name: 'a note created from the composer, its title clicked', clickTitle: true, body: '',
        start: (page) => page.evaluate(() => {
          createNote('Seed list', { enterEdit: true, source: 'command' });
        }) },
      { name: 'Edit, the title clicked, and an autosave of the title before the editor is in', clickTitle: true, saveFirst: true,
        body: 'Tomatoes for the [[Garden Plan]].',
        prepare: (page) => open(page, { pageId: 'pg_seeds' }),
        start: async (page) => {
          await page.evaluate(() => invalidateVaultPageLookup());
          await page.click('#edit-note-btn');
        } },
    ];
    for (const c of cases) {
      const page = await workspace();
      if (c.prepare) await c.prepare(page);
      await page.evaluate(() => window.__fakeBridge.hold('list_pages_grouped'));
      await c.start(page);
      await page.waitForFunction(() => noteIsEditing && !noteEditor && window.__fakeBridge.waiting('list_pages_grouped') > 0);
      if (c.clickTitle) await page.click('#note-title-input', { clickCount: 3 });
      await page.keyboard.type('Garden P');
      const pageId = await page.evaluate(() => activeNoteSource.pageId);
      const stored = () => page.evaluate((id) => {
        const note = window.__fakeNotes.get(id);
        return { title: note.title, body: note.body };
      }, pageId);
      if (c.saveFirst) {
        await waitStatus(page, 'Saved');
        assert.deepEqual(await stored(), { title: 'Garden P', body: c.body }, c.name);
      }
      await page.evaluate(() => window.__fakeBridge.release('list_pages_grouped'));
      await page.waitForSelector('#note-editor-host .cm-content');
      await page.keyboard.type('lan');
      const shown = await page.evaluate(() => ({
        focus: document.activeElement.id, title: document.getElementById('note-title-input').value, body: noteEditor.getValue() }));
      assert.deepEqual(shown, { focus: 'note-title-input', title: 'Garden Plan', body: c.body }, c.name);
      await page.waitForFunction(() => window.__fakeNotes.get(activeNoteSource.pageId).title === 'Garden Plan');
      assert.deepEqual(await stored(), { title: 'Garden Plan', body: c.body }, c.name);
      await page.assertClean();
      await page.close();
    }
  });

  test('an autosave\'s answer leaves a field as typed when it reads the same: a space before the pause stays', async () => {
    const cases = [
      { field: '#note-title-input', before: ' 2 ', after: 'b', typed: 'Garden Plan 2 b', saved: (note) => note.title, want: 'Garden Plan 2 b' },
      { field: '#note-tags-input', before: ', seeds, ', after: 'beds', typed: 'garden, seeds, beds', saved: (note) => note.tags.join('|'),
        want: 'garden|seeds|beds' },
    ];
    for (const c of cases) {
      const page = await workspace();
      await edit(page);
      await page.click(c.field);
      await page.keyboard.press('End');
      await page.keyboard.type(c.before);
      await waitStatus(page, 'Saved');
      await page.keyboard.type(c.after);
      assert.equal(await page.inputValue(c.field), c.typed, c.field);
      await waitStatus(page, 'Saved');
      const note = await page.evaluate(() => window.__fakeNotes.get('pg_plan'));
      assert.equal(c.saved(note), c.want, c.field);
      await page.assertClean();
      await page.close();
    }
  });

  test('a refresh that cannot read the note keeps the draft and says so', async () => {
    const page = await workspace();
    await page.evaluate(() => window.__fakeBridge.hold('save_note_source'));
    await edit(page);
    await page.keyboard.type(' unsaved');
    await page.evaluate(() => window.__fakeBridge.release('save_note_source'));
    await page.evaluate(() => {
      clearNoteSaveTimer();
      window.__fakeNotes.remove('pg_plan');
      window.__fakeBridge.emit('notes_changed', {});
    });
    await page.waitForFunction(() => !document.getElementById('note-conflict-banner').hidden);
    assert.match(await page.textContent('#note-conflict-copy'), /can no longer be read on disk/);
    assert.equal(await page.isVisible('#note-panel'), true);
    assert.match(await editorText(page), / unsaved$/);
    // Without a draft the panel closes.
    await page.evaluate(() => window.__fakeBridge.handle('get_note_source', () => Promise.reject('file not found for page: pg_seeds')));
    await page.evaluate(() => {
      noteDirty = false;
      setNoteConflictVisible(false);
      exitNoteEditMode();
      return refreshActiveNoteFromDisk();
    });
    assert.equal(await page.evaluate(() => activeNoteSource), null);
    await page.close();
  });

  // The user types, the note's file goes (deleted or moved away), and the index drops its page.
  const loseTheFile = async (page) => {
    await edit(page, 'pg_seeds');
    await page.keyboard.type(' Mine.');
    await page.evaluate(() => {
      clearNoteSaveTimer();
      window.__fakeNotes.remove('pg_seeds');
      window.__fakeBridge.emit('notes_changed', {});
    });
    await page.waitForFunction(() => !document.getElementById('note-conflict-banner').hidden);
    assert.equal(await page.evaluate(() => saveActiveNote({ auto: true })), false);
    assert.equal(await status(page), 'Save failed: file not found for page: pg_seeds');
  };

  test('when a note\'s file went, closing asks before dropping the draft and Overwrite writes it back', async () => {
    const page = await workspace();
    await loseTheFile(page);
    page.answerDialogs = false;
    await page.click('#close-note-btn');
    assert.deepEqual(page.dialogs, ['Discard local note edits?']);
    assert.match(await editorText(page), / Mine\.$/);
    await page.click('#note-conflict-overwrite-btn');
    await waitStatus(page, 'Saved');
    assert.equal(await page.isHidden('#note-conflict-banner'), true);
    assert.equal(await page.evaluate(() => window.__fakeNotes.get('pg_seeds').body), 'Tomatoes for the [[Garden Plan]]. Mine.');
    await page.assertClean();
    await page.close();
  });

  test('a draft kept when the window closed whose note went waits for the user to save or discard it', async () => {
    const draftRecord = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), WORKSPACE + ':note-draft');
    const offered = (page) => page.waitForFunction(() =>
      document.getElementById('library-feedback').textContent.startsWith('Your draft of “Seeds” is kept here, but its note could not be opened.'));
    for (const choice of ['Save as new note', 'Discard draft']) {
      const page = await workspace();
      await loseTheFile(page);
      await page.reload();
      await offered(page);
      // Other notes opened, saved and closed leave it alone; the next start offers it again.
      await edit(page, 'pg_plan');
      await page.keyboard.type(' more');
      await page.click('#done-note-btn');
      await page.waitForSelector('#note-editor-shell', { state: 'hidden' });
      await page.click('#close-note-btn');
      assert.equal((await draftRecord(page)).pageId, 'pg_seeds', choice);
      await page.reload();
      await offered(page);
      await page.click(`#library-feedback button:text-is("${choice}")`);
      if (choice === 'Save as new note') {
        await page.waitForFunction(() => activeNoteSource && activeNoteSource.title === 'Seeds' && activeNoteSource.pageId !== 'pg_seeds');
        assert.equal(await page.evaluate(() => activeNoteSource.body), 'Tomatoes for the [[Garden Plan]]. Mine.');
      } else {
        await page.waitForFunction(() => document.getElementById('library-feedback').textContent.startsWith('Discarded the draft of “Seeds”.'));
        assert.deepEqual(await calls(page, 'create_note'), []);
      }
      assert.equal(await draftRecord(page), null, choice);
      await page.assertClean();
      await page.close();
    }
  });

  test('closing the window inside the autosave delay keeps the edits for the next start', async () => {
    const page = await workspace();
    // However slowly the keys arrive, no save reaches the file before the window closes.
    await page.evaluate(() => window.__fakeBridge.hold('save_note_source'));
    await edit(page);
    await page.keyboard.type(' before close');
    await page.reload();
    await page.waitForFunction(() => typeof noteEditor !== 'undefined' && noteEditor && noteDirty);
    assert.match(await editorText(page), / before close$/);
    assert.equal(await status(page), 'Recovered draft');
    const record = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), WORKSPACE + ':note-draft'));
    assert.equal(record.pageId, 'pg_plan');
    await page.click('#done-note-btn');
    await page.waitForSelector('#note-editor-shell', { state: 'hidden' });
    assert.match(await page.evaluate(() => window.__fakeNotes.get('pg_plan') && activeNoteSource.body), / before close$/);
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), WORKSPACE + ':note-draft'), null);
    await page.close();
  });

  // As the index does: a list item without an id comment gets a new id at the end of its line.
  const answerSavesWithListIds = (page) => page.evaluate(() => window.__fakeBridge.handle('save_note_source', ({ input }) => {
    if (window.__fakeNotes.get(input.pageId).contentHash !== input.expectedHash) throw 'conflict:file changed on disk';
    const body = input.body.split('\n').map((line) => (/^\s*[-*+]\s+\S/.test(line) && !line.includes('<!--')
      ? `${line.trimEnd()} <!-- id:blk_${String(window.__fakeIds = (window.__fakeIds || 0) + 1).padStart(16, '0')} -->` : line));
    window.__fakeNotes.write(input.pageId, body.join('\n'));
    return window.__fakeNotes.get(input.pageId);
  }));

  test('the block ids a save wrote go into the editor: typing meanwhile, the cursor and undo stay the user\'s', async () => {
    const page = await workspace();
    await answerSavesWithListIds(page);
    await page.evaluate(() => window.__fakeBridge.hold('save_note_source'));
    await edit(page, 'pg_seeds');
    await page.keyboard.press('Enter');
    await page.keyboard.type('- beans');
    await page.waitForFunction(() => window.__fakeBridge.waiting('save_note_source') === 1);
    await page.keyboard.type(' and peas');
    await page.evaluate(() => window.__fakeBridge.release('save_note_source'));
    await waitStatus(page, 'Autosave pending…');
    await waitStatus(page, 'Saved');
    const first = 'Tomatoes for the [[Garden Plan]].\n- beans and peas <!-- id:blk_0000000000000001 -->';
    assert.equal(await editorText(page), first);
    const saves = await calls(page, 'save_note_source');
    assert.deepEqual(saves.map((s) => s.input.body), ['Tomatoes for the [[Garden Plan]].\n- beans', first]);
    assert.equal(await page.evaluate(() => window.__fakeNotes.get('pg_seeds').body), first);
    // Hidden on screen; the cursor stays where the typing ended, before the comment.
    assert.equal(await page.evaluate(() => document.querySelector('#note-editor-host .cm-content').textContent.includes('<!--')), false);
    const typed = first.length - ' <!-- id:blk_0000000000000001 -->'.length;
    assert.deepEqual(await page.evaluate(() => noteEditor.getSelectionRange()), { from: typed, to: typed });
    // A new item starts below and leaves the id with its block; undo takes back typing, never the id.
    await page.keyboard.press('Enter');
    await page.keyboard.type('corn');
    assert.equal(await editorText(page), first + '\n- corn');
    await page.keyboard.press('Control+z');
    assert.equal((await editorText(page)).startsWith(first), true);
    await page.keyboard.press('Control+z');
    assert.equal((await editorText(page)).includes('<!-- id:blk_0000000000000001 -->'), true);
    await page.assertClean();
    await page.close();
  });

  // A pause after "[[" let the autosave write the line's id behind it, and the cursor went after
  // the hidden id: the letters typed next landed on its other side (WebKit: before it, the cursor
  // still after it), and wiki-link completion offered nothing.
  test('after a save wrote the line\'s id, typing goes on before it and wiki-link completion still offers titles', async () => {
    const page = await workspace();
    await answerSavesWithListIds(page);
    await edit(page, 'pg_seeds');
    await page.keyboard.press('Enter');
    await page.keyboard.type('- see [[');
    await waitStatus(page, 'Saved');
    const id = ' <!-- id:blk_0000000000000001 -->';
    assert.equal(await editorText(page), `Tomatoes for the [[Garden Plan]].\n- see [[${id}`);
    await page.keyboard.type('Gar');
    assert.equal(await editorText(page), `Tomatoes for the [[Garden Plan]].\n- see [[Gar${id}`);
    await page.waitForFunction(() => {
      if (!document.querySelector('.cm-tooltip-autocomplete li[aria-selected]')) return false;
      window.__listSeenAt = window.__listSeenAt || performance.now();
      return performance.now() - window.__listSeenAt > 100;
    }, null, { polling: 20 });
    assert.equal(await page.textContent('.cm-tooltip-autocomplete li[aria-selected] .cm-completionLabel'), 'Garden Plan');
    await page.keyboard.press('Enter');
    assert.equal(await editorText(page), `Tomatoes for the [[Garden Plan]].\n- see [[Garden Plan]]${id}`);
    // Enter at the end of the item starts the next one below the id.
    await page.keyboard.press('Enter');
    await page.keyboard.type('corn');
    assert.equal(await editorText(page), `Tomatoes for the [[Garden Plan]].\n- see [[Garden Plan]]${id}\n- corn`);
    await page.close();
  });

  test('the text-area used when the editor cannot load takes in the ids the same way', async () => {
    const page = await workspace();
    await page.route('**/editor.bundle.js', (route) => route.abort());
    await answerSavesWithListIds(page);
    assert.equal(await open(page, { pageId: 'pg_seeds' }), true);
    await page.click('#edit-note-btn');
    await page.waitForSelector('#note-editor-host textarea.note-editor-fallback');
    await page.click('#note-editor-host textarea');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('\n- beans ');
    await waitStatus(page, 'Saved');
    const want = 'Tomatoes for the [[Garden Plan]].\n- beans <!-- id:blk_0000000000000001 --> ';
    assert.equal(await editorText(page), want);
    // The caret stays after the blank the user typed, so the next word joins the same item.
    assert.deepEqual(await page.evaluate(() => noteEditor.getSelectionRange()), { from: want.length, to: want.length });
    await page.keyboard.type('peas');
    await waitStatus(page, 'Saved');
    assert.equal(await page.evaluate(() => window.__fakeNotes.get('pg_seeds').body), want + 'peas');
    await page.assertClean();
    await page.close();
  });
});

describe('the editor', () => {
  test('Mod-b, Mod-k, Mod-s and Escape', async () => {
    const page = await workspace();
    await edit(page, 'pg_seeds');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Control+b');
    assert.match(await editorText(page), /\n\*\*strong text\*\*$/);
    assert.equal(await page.evaluate(() => noteEditorSelectionText()), 'strong text');
    await page.keyboard.press('Control+b');
    assert.match(await editorText(page), /\nstrong text$/);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => noteEditorSelectionText()), '');
    await page.keyboard.press('Control+k');
    assert.match(await editorText(page), /\[link text\]\(https:\/\/\)$/);
    assert.equal(await page.evaluate(() => noteEditorSelectionText()), 'https://');
    assert.equal(await page.isHidden('#command-palette-backdrop'), true);
    await page.keyboard.press('Control+s');
    await waitStatus(page, 'Saved');
    assert.equal((await calls(page, 'save_note_source')).length, 1);
    await page.keyboard.press('Control+z');
    assert.match(await editorText(page), /\nstrong text$/);
    await page.assertClean();
    await page.close();
  });

  test('wiki-link completion before an existing "]]" adds no second pair', async () => {
    const page = await workspace();
    await edit(page, 'pg_seeds');
    await page.keyboard.type('\n[[]]');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.type('Gard');
    await page.waitForFunction(() => {
      if (!document.querySelector('.cm-tooltip-autocomplete li[aria-selected]')) return false;
      window.__firstListSeenAt = window.__firstListSeenAt || performance.now();
      return performance.now() - window.__firstListSeenAt > 100;
    }, null, { polling: 20 });
    assert.equal(await page.textContent('.cm-tooltip-autocomplete li[aria-selected] .cm-completionLabel'), 'Garden Plan');
    await page.keyboard.press('Enter');
    assert.match(await editorText(page), /\n\[\[Garden Plan\]\]$/);
    assert.deepEqual(await page.evaluate(() => noteEditor.getSelectionRange()), await page.evaluate(() => {
      const end = noteEditor.getValue().length;
      return { from: end, to: end };
    }));
    await page.keyboard.type('\n[[See');
    // The toolkit ignores an accept key in the first 75 ms a list is shown (a key meant for the text).
    await page.waitForFunction(() => {
      const selected = document.querySelector('.cm-tooltip-autocomplete li[aria-selected] .cm-completionLabel');
      if (!selected || selected.textContent !== 'Seeds') return false;
      window.__listSeenAt = window.__listSeenAt || performance.now();
      return performance.now() - window.__listSeenAt > 100;
    }, null, { polling: 20 });
    await page.keyboard.press('Tab');
    assert.match(await editorText(page), /\n\[\[Seeds\]\]$/);
    await page.close();
  });

  test('the editor keeps the height it takes as lines come and go; its completion list shows above the preview', async () => {
    const long = { pageId: 'pg_lines', title: 'Lines', filePath: 'lines.md', body: 'Start\n\n' + 'More text here.\n\n'.repeat(60) };
    const page = await workspace({ fake: { notes: [...NOTES, long] } });
    await edit(page, 'pg_lines');
    const frames = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const heights = () => page.evaluate(() => {
      const editor = document.querySelector('#note-editor-host .cm-editor');
      return { editor: editor.getBoundingClientRect().height, around: editor.parentElement.getBoundingClientRect().height };
    });
    await frames();
    const start = await heights();
    assert.equal(start.around, start.editor);
    // More lines than the editor's least height holds.
    await page.keyboard.type('\n'.repeat(20));
    await frames();
    const taller = await heights();
    assert.ok(taller.editor > start.editor, 'twenty more lines');
    assert.equal(taller.around, taller.editor);
    for (let i = 0; i < 20; i++) await page.keyboard.press('Backspace');
    await frames();
    assert.deepEqual(await heights(), start);

    // A link near the right end of the first line: the list reaches over the preview column.
    await page.evaluate(() => noteEditor.setSelectionRange(5));
    await page.keyboard.type(` ${'word '.repeat(10)}[[Gard`);
    await page.waitForSelector('.cm-tooltip-autocomplete li[aria-selected]');
    const covered = await page.evaluate(() => {
      const option = document.querySelector('.cm-tooltip-autocomplete li[aria-selected]').getBoundingClientRect();
      const preview = document.getElementById('note-view-shell').getBoundingClientRect();
      const x = option.right - 8;
      const y = option.top + option.height / 2;
      const overPreview = x > preview.left && y > preview.top && y < preview.bottom;
      return { overPreview, shown: Boolean(document.elementFromPoint(x, y).closest('.cm-tooltip-autocomplete')) };
    });
    assert.deepEqual(covered, { overPreview: true, shown: true });
    await page.assertClean();
    await page.close();
  });

  test('a long note is parsed to its end while the editor shows its start: a jump there draws it coloured at once', async () => {
    // Far more text after the visible start than the editor's own parse looks ahead.
    const sections = Array.from({ length: 3000 }, (_, i) => `## Part ${i}\n\nText of part ${i} with **strong** words.\n`);
    const body = sections.join('\n');
    const page = await workspace({ fake: { notes: [...NOTES, { pageId: 'pg_long', title: 'Long', filePath: 'long.md', body }] } });
    // The editor's files are loaded while time still runs.
    await edit(page, 'pg_seeds');
    assert.equal(await open(page, { pageId: 'pg_long' }), true);
    await page.evaluate(() => notePreviewSettled);
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    // From here a parse slice never sees its time run out, so only the parses that are started run,
    // each to its end; the editor's own idle-time parse is due later than what runs below.
    await page.evaluate(() => {
      window.__entered = enterNoteEditMode();
    });
    // Until the editor holds this note: the page's own awaits before it mounts take real time too.
    const mounted = (length) => Boolean(noteEditor && noteEditor.getValue().length === length && document.querySelector('#note-editor-host .cm-line'));
    for (let i = 0; i < 500 && !(await page.evaluate(mounted, body.length)); i++) {
      await page.clock.runFor(1);
    }
    assert.equal(await page.evaluate(mounted, body.length), true, 'the editor holds the long note');
    await page.clock.runFor(5);
    await page.evaluate(() => noteEditor.setSelectionRange(noteEditor.getValue().length));
    await page.clock.runFor(40);
    const lastLine = await page.evaluate(() => {
      const lines = [...document.querySelectorAll('#note-editor-host .cm-line')].filter((line) => line.textContent === 'Text of part 2999 with **strong** words.');
      return lines.length ? lines[0].innerHTML : null;
    });
    assert.ok(lastLine, 'the end is drawn');
    assert.match(lastLine, /<span class="[^"]+">\*\*strong\*\*<\/span>|<span class="[^"]+">strong<\/span>/);
    await page.clock.resume();
    await page.evaluate(() => window.__entered);
    await page.assertClean();
    await page.close();
  });

  test('block-id comments are hidden, stepped over and deleted whole', async () => {
    const page = await workspace();
    await edit(page, 'pg_ids');
    assert.equal(await page.textContent('#note-editor-host .cm-line'), 'alpha  omega');
    await page.evaluate(() => noteEditor.setSelectionRange(6));
    await page.keyboard.press('ArrowRight');
    const after = await page.evaluate(() => noteEditor.getSelectionRange().from);
    assert.equal(after, 6 + '<!-- id:blk_00000000000000aa -->'.length);
    await page.keyboard.press('Backspace');
    assert.equal(await editorText(page), 'alpha  omega');
    await page.close();
  });
});

describe('source inspector and wiki links', () => {
  test('at 1050 px the inspector is a modal: inert background, focus trap, previous inert state restored', async () => {
    const page = await workspace({ viewport: { width: 1050, height: 760 } });
    await page.evaluate(() => {
      document.getElementById('composer').setAttribute('inert', 'keep');
    });
    await page.focus('#input').catch(() => {});
    const shown = await page.evaluate(() => sourceInspector.open({ pageId: 'pg_plan', title: 'Plan', heading: 'Garden Plan' }));
    assert.equal(shown, true);
    const panel = '.halvo-source-inspector';
    assert.equal(await page.getAttribute(panel, 'role'), 'dialog');
    assert.equal(await page.getAttribute(panel, 'aria-modal'), 'true');
    assert.equal(await page.getAttribute(panel, 'data-state'), 'ready');
    assert.equal(await page.textContent('.halvo-source-inspector-notice'), 'Showing the referenced passage.');
    assert.equal(await page.evaluate(() => document.getElementById('messages').inert && document.getElementById('sidebar').inert), true);
    const focusCycle = [];
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press('Tab');
      focusCycle.push(await page.evaluate(() => document.querySelector('.halvo-source-inspector').contains(document.activeElement)));
    }
    assert.deepEqual(focusCycle, [true, true, true, true]);
    await page.setViewportSize({ width: 1300, height: 760 });
    await page.waitForFunction(() => document.querySelector('.halvo-source-inspector').getAttribute('role') === 'complementary');
    assert.equal(await page.evaluate(() => document.getElementById('messages').inert), false);
    await page.setViewportSize({ width: 900, height: 760 });
    await page.waitForFunction(() => document.getElementById('messages').inert);
    await page.keyboard.press('Escape');
    assert.equal(await page.getAttribute(panel, 'data-state'), 'closed');
    assert.equal(await page.evaluate(() => document.getElementById('composer').getAttribute('inert')), 'keep');
    assert.equal(await page.evaluate(() => document.getElementById('messages').hasAttribute('inert')), false);
    await page.assertClean();
    await page.close();
  });

  // Notes only the inspector's cases read: a passage written twice (once with an element id), a
  // heading, and a blank note whose backlinks include itself and the same block twice.
  const INSPECTED = [
    {
      pageId: 'pg_twice', title: 'Twice', filePath: 'notes/twice.md', pageType: 'topic',
      body: 'Same words here.\n\n<p id="blk_marked">Same words here.</p>\n\n## Harvest Time\n\nLast line.',
      blocks: [{ id: 'blk_same', content: 'Same words here.' }, { id: 'blk_head', content: '## Harvest  time' }],
    },
    {
      pageId: 'pg_blank', title: 'Blank', filePath: 'blank.md', body: '  \n\n ',
      backlinks: [
        { sourcePageId: 'pg_seeds', sourcePageTitle: 'Seeds', sourceBlockId: 'blk_s1', sourceBlockContent: 'see [[Blank]]', linkType: 'wiki-link' },
        { sourcePageId: 'pg_seeds', sourcePageTitle: 'Seeds', sourceBlockId: 'blk_s1', sourceBlockContent: 'see [[Blank]] again', linkType: 'wiki-link' },
        { sourcePageId: 'pg_blank', sourcePageTitle: 'Blank', sourceBlockId: 'blk_self', sourceBlockContent: '[[Blank]]', linkType: 'wiki-link' },
        { sourcePageId: 'pg_plan', sourcePageTitle: '', sourceBlockId: null, sourceBlockContent: 'plan mentions it', linkType: 'wiki-link' },
        { sourcePageId: 'pg_plan', sourcePageTitle: '', sourceBlockId: null, sourceBlockContent: 'plan mentions it', linkType: 'wiki-link' },
      ],
    },
  ];
  const inspect = (page, request) => page.evaluate((r) => sourceInspector.open(r), request);
  const notice = (page) => page.evaluate(() => {
    const line = document.querySelector('.halvo-source-inspector-notice');
    return [line.textContent, line.getAttribute('data-state') || ''];
  });

  test('the inspector finds the referenced passage only when it is unambiguous', async () => {
    const page = await workspace({ fake: { notes: [...NOTES, ...INSPECTED] } });
    const cases = [
      // An element id wins although its text is written twice.
      { blockId: 'blk_marked', target: 'P#blk_marked', notice: ['Showing the referenced passage.', 'reference-found'] },
      // The block's text matches two paragraphs: nothing is picked.
      { blockId: 'blk_same', target: null, notice: ['The referenced passage is not visible in this rendered note.', 'reference-missing'] },
      // A heading block: its "#" run is dropped and the text compared as a title.
      { blockId: 'blk_head', target: 'H2', notice: ['Showing the referenced passage.', 'reference-found'] },
      { heading: 'harvest time', target: 'H2', notice: ['Showing the referenced passage.', 'reference-found'] },
      { heading: 'Last line', target: null, notice: ['The referenced passage is not visible in this rendered note.', 'reference-missing'] },
      { blockId: 'blk_unknown', target: null, notice: ['The referenced passage is not visible in this rendered note.', 'reference-missing'] },
      { target: null, notice: ['', ''] },
    ];
    for (const { target, notice: expected, ...reference } of cases) {
      assert.equal(await inspect(page, { pageId: 'pg_twice', title: 'Twice', ...reference }), true);
      const found = await page.$$eval('.halvo-source-inspector-target', (els) => els.map((e) => e.tagName + (e.id ? '#' + e.id : '')));
      assert.deepEqual(found, target ? [target] : [], JSON.stringify(reference));
      assert.deepEqual(await notice(page), expected, JSON.stringify(reference));
      if (target) assert.equal(await page.evaluate(() => document.activeElement.classList.contains('halvo-source-inspector-target')), true);
    }
    assert.equal(await page.textContent('.halvo-source-inspector-meta'), 'topic · notes/twice.md');
    await page.assertClean();
    await page.close();
  });

  test('the inspector: "Source note" while loading, a blank note with its backlinks once each, "Open note" refused stays open', async () => {
    const page = await workspace({ fake: { notes: [...NOTES, ...INSPECTED] } });
    await page.evaluate(() => window.__fakeBridge.hold('get_note_source'));
    const opened = page.evaluate(() => sourceInspector.open({ id: ' pg_blank ' }));
    await page.waitForFunction(() => window.__fakeBridge.waiting('get_note_source') === 1);
    assert.equal(await page.textContent('#halvo-source-inspector-title'), 'Source note');
    assert.equal(await page.getAttribute('.halvo-source-inspector', 'data-state'), 'loading');
    assert.equal(await page.isDisabled('.halvo-source-inspector-open-note'), true);
    await page.evaluate(() => window.__fakeBridge.release('get_note_source'));
    assert.equal(await opened, true);
    assert.equal(await page.textContent('#halvo-source-inspector-title'), 'Blank');
    assert.equal(await page.textContent('.halvo-source-inspector-empty'), 'This note has no content.');
    assert.deepEqual(await page.$$eval('.halvo-source-inspector-backlink', (els) => els.map((e) => e.getAttribute('aria-label') + ' | ' + e.textContent)),
      ['Open Seeds in the source reader | Seedssee [[Blank]]', 'Open Untitled note in the source reader | Untitled noteplan mentions it']);

    // A backlink opens its note here, with the block it came from.
    await page.click('.halvo-source-inspector-backlink >> nth=0');
    await page.waitForFunction(() => document.getElementById('halvo-source-inspector-title').textContent === 'Seeds');
    assert.deepEqual((await calls(page, 'get_note_source')).at(-1), { pageId: 'pg_seeds' });

    // With local edits in the note panel, declining to discard them keeps the inspector open.
    await page.evaluate(() => sourceInspector.close({ restoreFocus: false }));
    await page.evaluate(() => window.__fakeBridge.hold('save_note_source'));
    await edit(page, 'pg_tasks');
    await page.keyboard.type(' unsaved');
    assert.equal(await inspect(page, { pageId: 'pg_seeds' }), true);
    page.answerDialogs = false;
    await page.click('.halvo-source-inspector-open-note');
    await page.waitForFunction(() => !document.querySelector('.halvo-source-inspector-open-note').disabled);
    assert.deepEqual(page.dialogs, ['Discard local note edits and open another note?']);
    assert.equal(await page.getAttribute('.halvo-source-inspector', 'data-state'), 'ready');
    assert.equal(await page.evaluate(() => activeNoteSource.pageId), 'pg_tasks');
    page.answerDialogs = true;
    await page.click('.halvo-source-inspector-open-note');
    await page.waitForFunction(() => document.querySelector('.halvo-source-inspector').getAttribute('data-state') === 'closed');
    assert.equal(await page.evaluate(() => activeNoteSource.pageId), 'pg_seeds');
    await page.close();
  });

  test('an unresolved wiki link: the dialog searches, a cancelled dialog stays closed, "Create note" opens the new note', async () => {
    const page = await workspace();
    await page.fill('#input', 'a question I am typing');
    await open(page, { pageId: 'pg_plan' });
    await page.waitForSelector('#note-content .wikilink-unresolved');
    await page.evaluate(() => window.__fakeBridge.hold('search'));
    await page.click('#note-content .wikilink-unresolved');
    await page.waitForSelector('#wiki-link-backdrop.visible');
    assert.equal(await page.textContent('#wiki-link-copy'), 'Looking for notes related to "Nowhere Yet"… You can also create it directly.');
    await page.click('#wiki-link-cancel');
    await page.evaluate(() => window.__fakeBridge.release('search'));
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'search'));
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(await page.getAttribute('#wiki-link-backdrop', 'aria-hidden'), 'true');

    await page.click('#note-content .wikilink-unresolved');
    await page.waitForFunction(() => document.getElementById('wiki-link-copy').textContent.startsWith('No note exists'));
    assert.equal(await page.isHidden('#wiki-link-matches'), true);
    await page.click('#wiki-link-create');
    await page.waitForFunction(() => activeNoteSource && activeNoteSource.title === 'Nowhere Yet' && noteEditor);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'note-title-input');
    // The type comes from the sidebar's title rule: two capitalised words name a person.
    assert.deepEqual((await calls(page, 'create_note')).at(-1), { title: 'Nowhere Yet', pageType: 'person', tags: null });
    assert.equal(await page.inputValue('#input'), 'a question I am typing');
    await page.assertClean();
    await page.close();
  });

  test('the "Linked note not found" dialog closes with Escape and when another note opens; its late search does not bring it back', async () => {
    const ways = [
      { name: 'Escape', close: (page) => page.keyboard.press('Escape'), opens: 'pg_plan' },
      { name: 'the menu opens the Tasks note', opens: 'pg_tasks',
        close: (page) => page.evaluate(() => window.__fakeBridge.emit('halvo://menu-action', { kind: 'tasks' })) },
    ];
    for (const way of ways) {
      const page = await workspace();
      await open(page, { pageId: 'pg_plan' });
      await page.waitForSelector('#note-content .wikilink-unresolved');
      await page.evaluate(() => window.__fakeBridge.hold('search'));
      await page.click('#note-content .wikilink-unresolved');
      await page.waitForSelector('#wiki-link-backdrop.visible');
      await way.close(page);
      await page.waitForFunction((id) => activeNoteSource.pageId === id, way.opens);
      await page.evaluate(() => window.__fakeBridge.release('search'));
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.deepEqual(await page.evaluate(() => [isWikiLinkDialogOpen(), activeNoteSource.pageId]), [false, way.opens], way.name);
      await page.assertClean();
      await page.close();
    }
  });

  test('a resolved wiki link opens its page; a near title lists close matches', async () => {
    const page = await workspace();
    await open(page, { pageId: 'pg_plan' });
    await page.click('#note-content .wikilink-resolved');
    await page.waitForFunction(() => activeNoteSource.pageId === 'pg_seeds');
    await page.evaluate(() => handleUnresolvedWikiLink('Garden Plans'));
    await page.waitForSelector('.wiki-link-dialog-match');
    assert.deepEqual(await page.$$eval('.wiki-link-dialog-match', (els) => els.map((e) => e.textContent)),
      ['Garden PlanOpen this note']);
    await page.click('.wiki-link-dialog-match');
    await page.waitForFunction(() => activeNoteSource.pageId === 'pg_plan');
    await page.close();
  });

  test('a wiki link with a heading or an alias names the note before them: resolved, followed and created by that title', async () => {
    const page = await workspace({ fake: { notes: [...NOTES, { pageId: 'pg_aliases', title: 'Aliases', filePath: 'aliases.md',
      body: 'Sow [[Seeds|the seeds]], see [[Garden Plan#Tasks|its tasks]] and [[Nowhere Yet|somewhere]].',
      links: [['pg_seeds', 'Seeds', 'wiki-link'], ['', 'Garden Plan#Tasks', 'wiki-link'], ['', 'Nowhere Yet', 'wiki-link']] }] } });
    await open(page, { pageId: 'pg_aliases' });
    await page.waitForSelector('#note-content .wikilink-unresolved');
    const states = await page.$$eval('#note-content .wikilink', (links) => links.map((link) => [link.textContent, link.className]));
    assert.deepEqual(states, [
      ['Seeds|the seeds', 'wikilink wikilink-resolved'],
      ['Garden Plan#Tasks|its tasks', 'wikilink wikilink-resolved'],
      ['Nowhere Yet|somewhere', 'wikilink wikilink-unresolved'],
    ]);
    const cases = [
      { title: 'Seeds|the seeds', opens: 'pg_seeds' },
      { title: 'Garden Plan#Tasks|its tasks', opens: 'pg_plan' },
    ];
    for (const c of cases) {
      await open(page, { pageId: 'pg_aliases' });
      await page.click(`#note-content .wikilink[data-wiki-title="${c.title}"]`);
      await page.waitForFunction((id) => activeNoteSource.pageId === id, c.opens);
    }
    await open(page, { pageId: 'pg_aliases' });
    await page.click('#note-content .wikilink-unresolved');
    await page.waitForFunction(() => document.getElementById('wiki-link-copy').textContent.startsWith('No note exists'));
    assert.equal(await page.textContent('#wiki-link-copy'), 'No note exists for "Nowhere Yet" yet. Create it now, or cancel and keep browsing.');
    await page.click('#wiki-link-create');
    await page.waitForFunction(() => activeNoteSource && activeNoteSource.title === 'Nowhere Yet' && noteEditor);
    assert.equal((await calls(page, 'create_note')).at(-1).title, 'Nowhere Yet');
    await page.assertClean();
    await page.close();
  });
});

describe('start-up prompt and screenshots', () => {
  test('the daily-note migration prompt runs the migration and reports the summary', async () => {
    const page = await workspace({ fake: {
      dailyMigration: { needsPrompt: true, eligibleCount: 2, conflicts: [{ kind: 'duplicate_date' }] },
      dailyMigrationResult: { migratedCount: 2, backedUpCount: 1 },
    } });
    await page.waitForSelector('#daily-migration-backdrop.visible');
    assert.equal(await page.textContent('#daily-migration-detail'),
      '2 daily notes can move into daily/YYYY/MM/. 1 duplicate date group will be backed up to .trash/daily-note-conflicts/.');
    await page.click('#daily-migration-run');
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'run_daily_note_migration'));
    await page.waitForFunction(() => document.getElementById('daily-migration-backdrop').getAttribute('aria-hidden') === 'true');
    await until(() => page.dialogs.length > 0, 'the migration summary');
    assert.equal(page.dialogs.at(-1), '2 daily notes migrated.\n\n1 duplicate file moved to .trash/daily-note-conflicts/.');
    await page.close();
  });

  test('in the window\'s first size with the sidebar open, a long history leaves the title room and each action on one line', async () => {
    const many = ['Seed Catalogue', 'Watering Schedule', 'Compost Ratios', 'Orchard Pruning'].map((title, i) =>
      ({ pageId: `pg_more_${i}`, title, filePath: `more-${i}.md`, body: `About ${title}.` }));
    const page = await workspace({ fake: { notes: [...NOTES, ...many] }, viewport: { width: 1202, height: 900 } });
    await page.evaluate(() => syncSidebarVisibility(true));
    for (const note of [...many, NOTES[1], NOTES[0]]) assert.equal(await open(page, { pageId: note.pageId }), true);
    // Read, edit, and read again beside the source inspector, which leaves the panel half as wide.
    for (const mode of ['read', 'edit', 'inspector']) {
      if (mode === 'edit') {
        await page.click('#edit-note-btn');
        await page.waitForSelector('#note-editor-host .cm-content');
      }
      if (mode === 'inspector') {
        await page.click('#done-note-btn');
        await page.waitForSelector('#edit-note-btn:not([hidden])');
        await page.evaluate(() => runPageHook('openSourceInspector', [{ pageId: 'pg_seeds', title: 'Seeds' }]));
        await page.waitForFunction(() => document.querySelector('.halvo-source-inspector').getAttribute('data-state') !== 'closed');
      }
      const header = await headerLayout(page);
      assert.ok(header.title >= 100, `${mode}: the title is ${header.title} px wide`);
      assert.deepEqual(header.wrapped, [], mode);
      assert.deepEqual(header.covering, [], mode);

      // Each status shows whole between the title and the actions; the ones typing goes through
      // leave the title as it was.
      const statuses = [['Saved', 'saved'], ['Autosave pending…', 'saving'], ['Saving…', 'saving'],
        ['External change detected', 'conflict'], ['Save failed: disk full', 'error'], ['', '']];
      const shown = await page.evaluate((list) => list.map(([text, tone]) => {
        setNoteSaveStatus(text, tone);
        const box = (element) => element.getBoundingClientRect();
        const bar = box(document.querySelector('.note-panel-header'));
        const title = box(document.getElementById('note-panel-title'));
        const status = document.getElementById('note-save-status');
        const s = box(status);
        const overlaps = (b) => b.width > 0 && s.width > 0 && s.top < b.bottom && s.bottom > b.top && s.right > b.left + 0.5 && s.left < b.right - 0.5;
        const buttons = [...document.querySelectorAll('.note-panel-header button')].filter((button) => button.offsetParent);
        return {
          text: status.textContent,
          title: `${title.left.toFixed(1)}+${title.width.toFixed(1)}`,
          covering: [title, ...buttons.map(box)].some(overlaps) || s.right > bar.right + 0.5 || s.left < bar.left - 0.5,
        };
      }), statuses);
      for (const [at, [text]] of statuses.entries()) {
        assert.equal(shown[at].text, text, mode);
        assert.equal(shown[at].covering, false, `${mode}: "${text}" lies over the title, an action or the header's edge`);
      }
      assert.deepEqual(shown.slice(1, 3).map((entry) => entry.title), [shown[0].title, shown[0].title], `${mode}: the title moved as the status changed`);
      await page.evaluate(() => setNoteSaveStatus('Saved', 'saved'));
    }
    await page.close();
  });

  // The Tasks note shows two more actions, and a conflict a longer status: at the window's first
  // size, or a little narrower, they pushed "Archive note" and the close button past the window.
  test('with the sidebar open, the Tasks note\'s extra actions and a long status stay inside the header', async () => {
    const cases = [
      { pageId: 'pg_tasks', width: 1202, status: null },
      { pageId: 'pg_tasks', width: 1202, status: 'Updated from disk' },
      { pageId: 'pg_plan', width: 1090, status: 'External change detected' },
    ];
    for (const { pageId, width, status: text } of cases) {
      const page = await workspace({ viewport: { width, height: 900 } });
      await page.evaluate(() => syncSidebarVisibility(true));
      assert.equal(await open(page, { pageId: 'pg_seeds' }), true);
      assert.equal(await open(page, { pageId }), true);
      if (text) await page.evaluate((t) => setNoteSaveStatus(t, 'conflict'), text);
      const header = await headerLayout(page);
      const label = `${pageId} at ${width} px, ${text || 'Saved'}`;
      assert.ok(header.title >= 100, `${label}: the title is ${header.title} px wide`);
      assert.deepEqual(header.wrapped, [], label);
      assert.deepEqual(header.covering, [], label);
      await page.close();
    }
  });

  test('read and edit mode at 1360, 920 and 620 px', async () => {
    for (const width of [1360, 920, 620]) {
      const page = await workspace({ viewport: { width, height: 820 } });
      await open(page, { pageId: 'pg_plan' });
      await page.waitForSelector('#note-content .wikilink-resolved');
      await screenshot(page, `note-read-${width}`);
      await page.click('#edit-note-btn');
      await page.waitForSelector('#note-editor-host .cm-content');
      const columns = await page.evaluate(() => getComputedStyle(document.getElementById('note-panel-body-inner')).gridTemplateColumns.split(' ').length);
      assert.equal(columns, width > 920 ? 2 : 1, `columns at ${width}`);
      await screenshot(page, `note-edit-${width}`);
      await page.assertClean();
      await page.close();
    }
  });
});
