import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const h = loadScripts(makeContext(), 'ui/search-results.js');
const module = evaluate(h, 'window.HalvoSearchResults');
const plain = (value) => JSON.parse(JSON.stringify(value));

// A text of `length` letters with `word` placed at `index`.
function textWith(length, word, index) {
  const filler = 'abcdefghij'.repeat(Math.ceil(length / 10)).slice(0, length);
  return filler.slice(0, index) + word + filler.slice(index + word.length);
}

test('matchingPassage centres long blocks on the first query term', () => {
  const at120 = textWith(300, 'zebra', 120);
  const passage = module.matchingPassage(at120, 'zebra');
  assert.ok(passage.startsWith('…') && passage.endsWith('…'));
  assert.equal(passage.slice(1, -1), at120.slice(92, 92 + 156));

  const at60 = textWith(300, 'zebra', 60);
  assert.equal(module.matchingPassage(at60, 'zebra'), at60.slice(0, 156) + '…');

  // Single letters are not terms: the passage is the block's start.
  const long = textWith(300, 'zebra', 200);
  assert.equal(module.matchingPassage(long, 'z b'), long.slice(0, 156) + '…');

  // The earliest of several terms wins, compared without case.
  assert.equal(module.matchingPassage(textWith(300, 'Yak', 150) , 'zebra YAK').slice(1, 4), textWith(300, 'Yak', 150).slice(122, 125));

  const cases = [
    ['', 'x', ''],
    ['Short block', 'block', 'Short block'],
    ['## Heading\n- [x] Call Ann', 'ann', 'Heading Call Ann'],
    ['the project reads [[Project Alpha|the project]] today', 'alpha', 'the project reads Project Alpha today'],
    ['> quoted *bold* _it_ `code` ~~gone~~', 'q', 'quoted bold it code gone'],
    ['![diagram](a.png) and [site](https://x.example)', 'q', 'diagram and site'],
    ['1. numbered stays\n* star [ ] box', 'q', '1. numbered stays star [ ] box'],
  ];
  for (const [value, query, want] of cases) assert.equal(module.matchingPassage(value, query), want, value);
  assert.equal(module.matchingPassage('abcdefghij klmnop', 'k', 10), 'abcdefghij…');
});

test('noteTypeLabel', () => {
  const cases = [
    [{ pageType: 'daily-note' }, 'Journal'], [{ page_type: 'Journal ' }, 'Journal'], [{ pageType: 'daily' }, 'Journal'],
    [{ pageType: 'meeting', pageDate: '2026-05-02' }, 'Journal'], [{ page_date: '2026-05-02' }, 'Journal'],
    [{ pageType: 'source' }, 'Source'], [{ pageType: 'CAPTURE' }, 'Capture'], [{ pageType: 'task' }, 'Tasks'], [{ pageType: 'tasks' }, 'Tasks'],
    [{ pageType: 'meeting' }, 'Meeting'], [{ pageType: '  book   club ' }, 'Book club'], [{}, 'Note'], [{ pageType: '   ' }, 'Note'],
  ];
  for (const [page, want] of cases) assert.equal(module.noteTypeLabel(page), want, JSON.stringify(page));
});

test('enrichSearchResults: one result per note from its first hit, with the page metadata', () => {
  const pages = [
    { id: 'pg_a', content: 'Alpha plan', pageType: 'project', pageDate: null, updatedAt: '2026-05-01T10:00:00Z' },
    { pageId: 'pg_b', content: 'Journal', page_type: null, page_date: '2026-05-02', updated_at: '2026-05-02 08:00:00' },
  ];
  const hits = [
    { blockId: 'blk_1', pageId: 'pg_a', pageTitle: '  Alpha   plan ', content: 'first **hit** about alpha', score: 3, matchType: 'fts' },
    { blockId: 'blk_2', pageId: 'pg_a', pageTitle: 'Alpha plan', content: 'second hit', score: 2 },
    { blockId: 'blk_3', page_id: 'pg_b', content: 'in the journal' },
    { blockId: 'blk_4', pageId: 'pg_missing', pageTitle: '', content: 'orphan' },
    { blockId: 'blk_5', content: 'no page' },
    { blockId: 'blk_6', pageId: 'pg_a', content: 'third' },
  ];
  const results = plain(module.enrichSearchResults(hits, pages, 'alpha'));
  assert.deepEqual(results, [
    { blockId: 'blk_1', pageId: 'pg_a', pageTitle: 'Alpha plan', content: 'first **hit** about alpha', score: 3, matchType: 'fts',
      title: 'Alpha plan', passage: 'first hit about alpha', pageType: 'project', pageTypeLabel: 'Project', updatedAt: '2026-05-01T10:00:00Z' },
    { blockId: 'blk_3', page_id: 'pg_b', content: 'in the journal', pageId: 'pg_b', title: 'Journal', pageTitle: 'Journal',
      passage: 'in the journal', pageType: null, pageTypeLabel: 'Journal', updatedAt: '2026-05-02 08:00:00' },
    { blockId: 'blk_4', pageId: 'pg_missing', pageTitle: 'Untitled', content: 'orphan', title: 'Untitled', passage: 'orphan',
      pageType: null, pageTypeLabel: 'Note', updatedAt: '' },
  ]);
  assert.deepEqual(plain(module.enrichSearchResults(null, null, 'x')), []);
});

test('enrichSearchResults: a note listed twice takes its last entry, numeric ids match their text', () => {
  const pages = [
    { id: 'pg_a', content: 'Old title', pageType: 'project', updatedAt: '2026-01-01T00:00:00Z' },
    { id: 7, content: 'Seven', pageType: 'concept', updatedAt: '2026-02-02T00:00:00Z' },
    { id: 'pg_a', content: 'New title', pageType: 'source', updatedAt: '2026-03-03T00:00:00Z' },
    null,
  ];
  const hits = [{ pageId: 'pg_a', content: 'a' }, { pageId: '7', content: 'b' }, { pageId: 'pg_other', content: 'c' }];
  const picked = plain(module.enrichSearchResults(hits, pages, 'x')).map((r) => [r.pageId, r.title, r.pageTypeLabel, r.updatedAt]);
  assert.deepEqual(picked, [
    ['pg_a', 'New title', 'Source', '2026-03-03T00:00:00Z'],
    ['7', 'Seven', 'Concept', '2026-02-02T00:00:00Z'],
    ['pg_other', 'Untitled', 'Note', ''],
  ]);
});
