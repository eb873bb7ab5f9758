import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext, MemoryStorage } from './support/load-script.mjs';

const load = () => loadScripts(makeContext(), 'ui/library-session.js', 'ui/conversation-library.js');
const h = load();
const session = evaluate(h, 'HalvoLibrarySession');
const library = evaluate(h, 'HalvoConversationLibrary');
const plain = (value) => JSON.parse(JSON.stringify(value));

const entry = (role, text, extra = {}) => ({ role, text, ...extra });
const payload = (entries, extra = {}) => session.normalizePayload({ entries, ...extra });

test('normalisation keeps the newest entries within 100 messages and 250,000 characters', () => {
  const many = Array.from({ length: 101 }, (_, i) => entry(i % 2 ? 'assistant' : 'user', 'm' + i));
  const cases = [
    {
      name: '101 short entries keep the newest 100',
      input: many,
      check: (p) => {
        assert.equal(p.entries.length, 100);
        assert.equal(p.entries[0].text, 'm1');
        assert.equal(p.entries[99].text, 'm100');
        assert.equal(p.truncated, true);
      },
    },
    {
      name: 'exactly 100 entries are not truncated',
      input: many.slice(1),
      check: (p) => assert.equal(p.truncated, false),
    },
    {
      name: 'one entry of 300,000 characters keeps its last 250,000',
      input: [entry('assistant', 'a'.repeat(50000) + 'b'.repeat(250000))],
      check: (p) => {
        assert.equal(p.entries[0].text, 'b'.repeat(250000));
        assert.equal(p.truncated, true);
      },
    },
    {
      name: 'two large entries: the newest whole, the older one its tail, the rest dropped',
      input: [entry('user', 'x'), entry('user', 'o'.repeat(100000) + 't'.repeat(50000)), entry('assistant', 'n'.repeat(200000))],
      check: (p) => {
        assert.deepEqual(plain(p.entries.map((e) => e.text.length)), [50000, 200000]);
        assert.equal(p.entries[0].text, 't'.repeat(50000));
        assert.equal(p.truncated, true);
      },
    },
    {
      name: 'invalid entries are dropped without counting as truncation',
      input: [entry('system', 'x'), entry('user', '   '), entry('user', 5), null, entry('assistant', 'ok')],
      check: (p) => {
        assert.deepEqual(plain(p.entries), [{ role: 'assistant', text: 'ok' }]);
        assert.equal(p.truncated, false);
      },
    },
    {
      name: 'an input already marked truncated stays truncated',
      input: [entry('user', 'hi')],
      extra: { truncated: true },
      check: (p) => assert.equal(p.truncated, true),
    },
  ];
  for (const c of cases) c.check(payload(c.input, c.extra), c.name);
});

test('normalisation cleans fields and references but keeps entry texts as written', () => {
  const refs = Array.from({ length: 30 }, (_, i) => ({ pageId: 'p' + i, title: 'T' + i }));
  const p = payload([
    entry('user', 'a <b>bold</b> \u0007text\n', {
      runId: ' r<i>1</i> ',
      sourceRefs: [{ id: 'dup', pageTitle: 'First <img src=x onerror=alert(1)>' }, { pageId: 'dup', title: 'Second' }, { title: 'no id' },
        { pageId: 'blank-title', title: '<!-- c -->' }, ...refs],
    }),
  ], { sessionId: 's'.repeat(600), provider: '<b>acp</b>', interrupted: 'yes' });
  const [e] = p.entries;
  assert.equal(e.text, 'a <b>bold</b> text\n');
  assert.equal(e.runId, 'r1');
  assert.equal(e.sourceRefs.length, 24);
  assert.deepEqual(plain(e.sourceRefs.slice(0, 3)), [
    { pageId: 'dup', title: 'First' }, { pageId: 'blank-title', title: 'Untitled note' }, { pageId: 'p0', title: 'T0' },
  ]);
  assert.equal(p.sessionId.length, 500);
  assert.equal(p.provider, 'acp');
  assert.equal(p.interrupted, false);
  assert.equal(session.normalizePayload([]), null);
  assert.equal(session.normalizePayload({ entries: 'x' }), null);
});

test('read and write refuse unusable keys, values and storage', () => {
  const storage = new MemoryStorage({ bad: '{', blank: '  ', list: '[1]' });
  for (const key of ['bad', 'blank', 'list', 'missing', '', '  ']) assert.equal(session.read(storage, key), null, key);
  assert.equal(session.write(storage, '', { entries: [] }), null);
  assert.equal(session.write(storage, 'k', { nope: 1 }), null);
  assert.equal(session.write({ setItem() { throw new Error('quota'); } }, 'k', { entries: [] }), null);
  assert.deepEqual(plain(session.write(storage, 'k', { entries: [entry('user', 'hi')] }).entries), [{ role: 'user', text: 'hi' }]);
  assert.equal(session.read(storage, 'k').entries[0].text, 'hi');
  assert.equal(session.clear(storage, 'k'), true);
  assert.equal(session.clear(null, 'k'), false);
});

test('the library reads records in order, the first of a repeated id, and an active id only when it names one', () => {
  const cases = [
    [null, { activeId: '', conversations: [] }],
    ['{', { activeId: '', conversations: [], unavailable: true }],
    ['{"conversations":{}}', { activeId: '', conversations: [], unavailable: true }],
    [JSON.stringify({ activeId: 'gone', conversations: [{ id: 'a', title: 'A', entries: [] }] }), { activeId: '', ids: ['a'] }],
    [JSON.stringify({ activeId: 'a', conversations: [{ id: 'a', title: 'first', entries: [] }, { id: 'a', title: 'second', entries: [] }, { title: 'no id' }] }),
      { activeId: 'a', ids: ['a'], titles: ['first'] }],
  ];
  for (const [raw, want] of cases) {
    const storage = new MemoryStorage(raw == null ? {} : { k: raw });
    library.forget();
    const got = library.read(storage, 'k');
    assert.equal(got.activeId, want.activeId, raw);
    assert.equal(Boolean(got.unavailable), Boolean(want.unavailable), raw);
    if (want.ids) assert.deepEqual(plain(got.conversations.map((c) => c.id)), want.ids);
    if (want.titles) assert.deepEqual(plain(got.conversations.map((c) => c.title)), want.titles);
  }
});

test('a record gets its defaults and limits', () => {
  const record = library.normalizeRecord({ id: 'x', title: 'T'.repeat(200), createdAt: 'soon', draft: 7, context: { pageId: 'p' }, entries: [] });
  assert.equal(record.title.length, 120);
  assert.equal(record.createdAt, 0);
  assert.equal(record.draft, '');
  assert.deepEqual(plain(record.context), { pageId: 'p', title: 'Note' });
  assert.equal(library.normalizeRecord({ title: 'no id', entries: [] }), null);
  assert.equal(library.normalizeRecord({ id: 'y' }).title, 'Untitled conversation');
});

test('saving replaces or appends the record, makes it active, and never overwrites an unreadable library', () => {
  const storage = new MemoryStorage();
  library.forget();
  library.save(storage, 'k', { id: 'a', title: 'A', entries: [entry('user', 'one')] });
  library.save(storage, 'k', { id: 'b', title: 'B', entries: [] });
  library.save(storage, 'k', { id: 'a', title: 'A2', entries: [entry('user', 'two')] });
  library.forget();
  const stored = library.read(storage, 'k');
  assert.equal(stored.activeId, 'a');
  assert.deepEqual(plain(stored.conversations.map((c) => c.title)), ['A2', 'B']);
  library.save(storage, 'k', { id: 'b', title: 'B "quoted"', entries: [entry('assistant', 'line\nbreak')] });
  for (const value of Object.values(storage.entries())) assert.equal(value, JSON.stringify(JSON.parse(value)), 'every stored value is the usual JSON');
  library.forget();
  assert.deepEqual(plain(library.read(storage, 'k').conversations.map((c) => [c.title, c.entries.map((e) => e.text)])),
    [['A2', ['two']], ['B "quoted"', ['line\nbreak']]]);
  assert.deepEqual(plain(library.list(storage, 'k')), { activeId: 'b', conversations: [
    { id: 'a', title: 'A2', createdAt: 0, updatedAt: 0 }, { id: 'b', title: 'B "quoted"', createdAt: 0, updatedAt: 0 }] });

  const damaged = new MemoryStorage({ k: '{"conversations": 5}' });
  assert.equal(library.save(damaged, 'k', { id: 'a', entries: [] }), null);
  assert.equal(damaged.getItem('k'), '{"conversations": 5}');
  assert.equal(library.save(storage, 'k', { title: 'no id' }), null);
});

test('a change made behind the library cache is read again', () => {
  const storage = new MemoryStorage();
  library.forget();
  library.save(storage, 'k', { id: 'a', entries: [] });
  storage.setItem('k', JSON.stringify({ activeId: 'z', conversations: [{ id: 'z', entries: [] }] }));
  assert.deepEqual(plain(library.read(storage, 'k').conversations.map((c) => c.id)), ['z']);
  storage.setItem('k', 'not json');
  assert.equal(library.read(storage, 'k').unavailable, true);
});

// A storage that refuses to hold more than `limit` characters in all, as the web view's quota does.
class QuotaStorage extends MemoryStorage {
  constructor(limit, entries) {
    super(entries);
    this.limit = limit;
  }
  setItem(key, value) {
    const used = [...this.map].reduce((sum, [k, v]) => sum + (k === key ? 0 : k.length + v.length), 0);
    if (used + key.length + String(value).length > this.limit) throw new Error('QuotaExceededError');
    super.setItem(key, value);
  }
}

test('a refused save drops the oldest other conversations until it fits, and says how many', () => {
  const storage = new QuotaStorage(3000);
  library.forget();
  for (let i = 0; i < 5; i += 1) library.save(storage, 'k', { id: 'c' + i, updatedAt: 100 + i, entries: [entry('user', String(i).repeat(300))] });
  assert.equal(library.list(storage, 'k').conversations.length, 5);
  const evicted = [];
  const saved = library.save(storage, 'k', { id: 'c1', updatedAt: 900, entries: [entry('user', 'z'.repeat(1900))] }, { onEvicted: (n) => evicted.push(n) });
  assert.ok(saved);
  const ids = library.list(storage, 'k').conversations.map((c) => c.id);
  assert.ok(ids.includes('c1'), 'the open conversation is never dropped');
  assert.ok(!ids.includes('c0') && ids.includes('c4'), 'the oldest went first: ' + ids);
  assert.deepEqual(evicted, [5 - ids.length]);

  const tiny = new QuotaStorage(100);
  assert.equal(library.save(tiny, 'k', { id: 'big', entries: [entry('user', 'q'.repeat(500))] }), null, 'too big even alone');
});

test('a draft write frees room in the library the same way, never taking the open conversation', () => {
  const storage = new QuotaStorage(2800);
  library.forget();
  for (let i = 0; i < 4; i += 1) library.save(storage, 'k', { id: 'c' + i, updatedAt: 10 + i, entries: [entry('user', String(i).repeat(400))] });
  const dropped = library.writeItemWithRoom(storage, 'k:note-draft', 'd'.repeat(900), 'k', 'c0');
  assert.ok(dropped >= 1);
  assert.equal(storage.getItem('k:note-draft').length, 900);
  const ids = library.list(storage, 'k').conversations.map((c) => c.id);
  assert.ok(ids.includes('c0'), ids);
  assert.ok(!ids.includes('c1'), ids);
  assert.equal(library.writeItemWithRoom(storage, 'k:x', 'y'.repeat(5000), 'k', 'c0'), -1);
  const damaged = new QuotaStorage(40, { k: 'broken' });
  assert.equal(library.writeItemWithRoom(damaged, 'k:d', 'z'.repeat(100), 'k', ''), -1);
  assert.equal(damaged.getItem('k'), 'broken');
});

// Records the keys each write touches.
class WriteLog extends QuotaStorage {
  constructor(limit, entries) {
    super(limit, entries);
    this.writes = [];
  }
  setItem(key, value) {
    super.setItem(key, value);
    this.writes.push(key);
  }
}

const inlineRecord = (i, size) => ({ id: 'old' + i, title: 'Old ' + i, createdAt: i, updatedAt: i, draft: '', context: null,
  entries: [entry('user', 'q' + i), entry('assistant', String(i % 10).repeat(size))] });

test('a library that holds its records inline loads, and its first save moves them to keys of their own without losing one', () => {
  const legacy = { activeId: 'old2', conversations: Array.from({ length: 6 }, (_, i) => inlineRecord(i, 300)) };
  const text = JSON.stringify(legacy);
  // Unlimited, and a quota that holds the old text and a copy of only some of its records.
  for (const limit of [Infinity, text.length + 1400]) {
    const storage = new WriteLog(limit, { k: text, 'k:other': 'kept' });
    library.forget();
    const before = plain(library.read(storage, 'k'));
    assert.equal(before.activeId, 'old2');
    assert.deepEqual(before.conversations.map((c) => c.entries[1].text.length), [300, 300, 300, 300, 300, 300]);
    assert.equal(library.load(storage, 'k', 'old4').title, 'Old 4');

    const evicted = [];
    assert.ok(library.save(storage, 'k', { id: 'new', updatedAt: 50, entries: [entry('user', 'hello')] }, { onEvicted: (n) => evicted.push(n) }), String(limit));
    assert.deepEqual(evicted, [], 'nothing had to go');
    assert.ok(storage.getItem('k').length < 1000, 'the index no longer holds the records');
    assert.equal(storage.getItem('k:other'), 'kept');
    library.forget();
    const after = plain(library.read(storage, 'k'));
    assert.equal(after.activeId, 'new');
    assert.deepEqual(after.conversations.slice(0, 6), before.conversations, String(limit));
    assert.deepEqual(after.conversations[6].entries.map((e) => e.text), ['hello']);

    // From then on a save writes its own record and the index, nothing else.
    storage.writes = [];
    library.save(storage, 'k', { id: 'old3', title: 'Old 3', updatedAt: 60, entries: [entry('user', 'again')] });
    assert.deepEqual(storage.writes, [library.recordKey('k', 'old3'), 'k']);
    library.forget();
    assert.deepEqual(plain(library.load(storage, 'k', 'old3').entries.map((e) => e.text)), ['again']);
  }
});

test('record keys: any id round-trips, an unreadable record is skipped and left as it is, and stray keys go before conversations do', () => {
  const storage = new MemoryStorage();
  library.forget();
  const ids = ['a:b', '100%', '../x', 'k', ' spaced '];
  for (const id of ids) library.save(storage, 'k', { id, title: 'T ' + id, entries: [entry('user', 'text of ' + id)] });
  for (const id of ids) {
    assert.ok(!library.recordKey('k', id).slice(2).includes(':'), id);
    assert.equal(library.load(storage, 'k', id).entries[0].text, 'text of ' + id);
  }

  const damaged = new MemoryStorage();
  library.forget();
  library.save(damaged, 'k', { id: 'a', entries: [entry('user', 'one')] });
  library.save(damaged, 'k', { id: 'b', entries: [entry('user', 'two')] });
  damaged.setItem(library.recordKey('k', 'b'), 'not json');
  assert.equal(library.load(damaged, 'k', 'b'), null);
  assert.deepEqual(plain(library.read(damaged, 'k').conversations.map((c) => c.id)), ['a']);
  assert.deepEqual(plain(library.list(damaged, 'k').conversations.map((c) => c.id)), ['a', 'b']);
  library.save(damaged, 'k', { id: 'a', entries: [entry('user', 'one again')] });
  assert.equal(damaged.getItem(library.recordKey('k', 'b')), 'not json');

  // A record key no index entry names (a write cut short) and the keys of a vault in a folder below.
  const seeded = new QuotaStorage(2400, { 'k:sub:conversations': 'x'.repeat(200), 'k:sub:note-draft': 'y' });
  library.forget();
  for (let i = 0; i < 2; i += 1) library.save(seeded, 'k', { id: 'c' + i, updatedAt: i, entries: [entry('user', String(i).repeat(300))] });
  seeded.setItem(library.recordKey('k', 'stray'), JSON.stringify({ id: 'stray', entries: [entry('user', 's'.repeat(700))] }));
  const evicted = [];
  assert.ok(library.save(seeded, 'k', { id: 'c2', updatedAt: 2, entries: [entry('user', '2'.repeat(600))] }, { onEvicted: (n) => evicted.push(n) }));
  assert.deepEqual(evicted, []);
  assert.equal(seeded.getItem(library.recordKey('k', 'stray')), null);
  assert.deepEqual(plain(library.list(seeded, 'k').conversations.map((c) => c.id)), ['c0', 'c1', 'c2']);
  assert.equal(seeded.getItem('k:sub:conversations').length, 200);
  assert.equal(seeded.getItem('k:sub:note-draft'), 'y');
});
