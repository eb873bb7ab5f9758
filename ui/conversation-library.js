// The saved conversations of one vault: a list of bounded conversation records and the id of the one
// that was open, stored as one JSON text. A library that cannot be read is reported as unavailable
// and is never written over, so a damaged value stays for the user to recover.
//
// Local storage is shared by every vault and the note drafts, and the web view refuses writes past
// its quota. A refused save drops this vault's oldest conversations (never the one being saved)
// until the write fits; `makeRoom` lets the draft writers free room the same way.
window.HalvoConversationLibrary = (() => {
  'use strict';

  const session = () => window.HalvoLibrarySession;
  const DEFAULT_TITLE = 'Untitled conversation';
  const MAX_TITLE_CHARS = 120;

  // The parsed library of the last text read or written per key: the page is the one writer, and
  // parsing a library of megabytes on every save would stall typing. The stored text is still
  // compared, so a change made behind the page's back is read again.
  const cache = new Map();

  function normalizeRecord(value) {
    const lib = session();
    if (!lib || !value || typeof value !== 'object' || Array.isArray(value)) return null;
    const id = typeof value.id === 'string' ? value.id : value.id == null ? '' : String(value.id);
    if (!id) return null;
    const payload = lib.normalizePayload(Object.assign({}, value, { entries: Array.isArray(value.entries) ? value.entries : [] }));
    if (!payload) return null;
    const number = (n) => (typeof n === 'number' && Number.isFinite(n) ? n : 0);
    const titleText = value.title == null || value.title === '' ? DEFAULT_TITLE : String(value.title);
    const context = value.context && typeof value.context === 'object' && value.context.pageId
      ? { pageId: String(value.context.pageId), title: typeof value.context.title === 'string' && value.context.title ? value.context.title : 'Note' }
      : null;
    return Object.assign({ id, title: titleText.slice(0, MAX_TITLE_CHARS), createdAt: number(value.createdAt), updatedAt: number(value.updatedAt) },
      payload, { draft: typeof value.draft === 'string' ? value.draft : '', context });
  }

  function parseLibrary(raw) {
    let value;
    try {
      value = raw == null ? null : JSON.parse(raw);
    } catch (_) {
      return { activeId: '', conversations: [], unavailable: true };
    }
    if (value === null) return { activeId: '', conversations: [] };
    if (typeof value !== 'object' || !Array.isArray(value.conversations)) return { activeId: '', conversations: [], unavailable: true };
    const seen = new Set();
    const conversations = [];
    for (const item of value.conversations) {
      const record = normalizeRecord(item);
      if (!record || seen.has(record.id)) continue;
      seen.add(record.id);
      conversations.push(record);
    }
    const activeId = typeof value.activeId === 'string' && seen.has(value.activeId) ? value.activeId : '';
    return { activeId, conversations };
  }

  function readRaw(storage, key) {
    try {
      return storage && typeof storage.getItem === 'function' ? storage.getItem(key) : null;
    } catch (_) {
      return undefined;
    }
  }

  function loadLibrary(storage, key) {
    const raw = readRaw(storage, key);
    if (raw === undefined) return { activeId: '', conversations: [], unavailable: true };
    const cached = cache.get(key);
    if (cached && cached.storage === storage && cached.raw === raw) return cached.library;
    const library = parseLibrary(raw);
    if (!library.unavailable) cache.set(key, { storage, raw, library });
    else cache.delete(key);
    return library;
  }

  function read(storage, key) {
    const library = loadLibrary(storage, key);
    const answer = { activeId: library.activeId, conversations: library.conversations.slice() };
    if (library.unavailable) answer.unavailable = true;
    return answer;
  }

  // The JSON text of each record once written: a save turns only its changed record into text and
  // joins the others' texts, instead of writing megabytes of unchanged records out again.
  const recordTexts = new WeakMap();

  function recordText(record) {
    let text = recordTexts.get(record);
    if (text === undefined) {
      text = JSON.stringify(record);
      recordTexts.set(record, text);
    }
    return text;
  }

  // The same text as JSON.stringify({activeId, conversations}).
  function store(storage, key, library) {
    const raw = '{"activeId":' + JSON.stringify(library.activeId) + ',"conversations":[' + library.conversations.map(recordText).join(',') + ']}';
    storage.setItem(key, raw);
    cache.set(key, { storage, raw, library });
  }

  // The oldest record by `updatedAt` other than `keepId`, or -1.
  function oldestIndex(conversations, keepId) {
    let index = -1;
    for (let i = 0; i < conversations.length; i += 1) {
      if (conversations[i].id === keepId) continue;
      if (index < 0 || conversations[i].updatedAt < conversations[index].updatedAt) index = i;
    }
    return index;
  }

  // Writes `library`, dropping its oldest records other than `keepId` while the storage refuses;
  // answers the number dropped, or -1 when even the smallest library does not fit.
  function storeWithRoom(storage, key, library, keepId) {
    let current = library;
    let dropped = 0;
    for (;;) {
      try {
        store(storage, key, current);
        return dropped;
      } catch (_) {
        const index = oldestIndex(current.conversations, keepId);
        if (index < 0) return -1;
        const conversations = current.conversations.slice();
        conversations.splice(index, 1);
        current = { activeId: current.activeId, conversations };
        dropped += 1;
      }
    }
  }

  // Options: `onEvicted(count)` is told how many older conversations had to go for the save to fit.
  function save(storage, key, record, options) {
    if (typeof key !== 'string' || !key.trim() || !storage || typeof storage.setItem !== 'function') return null;
    const normalized = normalizeRecord(record);
    if (!normalized) return null;
    const library = loadLibrary(storage, key);
    if (library.unavailable) return null;
    const conversations = library.conversations.slice();
    const index = conversations.findIndex((item) => item.id === normalized.id);
    if (index >= 0) conversations[index] = normalized;
    else conversations.push(normalized);
    const dropped = storeWithRoom(storage, key, { activeId: normalized.id, conversations }, normalized.id);
    if (dropped < 0) return null;
    if (dropped > 0 && options && typeof options.onEvicted === 'function') options.onEvicted(dropped);
    // The page edits its open record (the title as it is typed); the cached one stays as stored.
    return Object.assign({}, normalized);
  }

  // Drops the oldest conversation other than `keepId` to free room for another write; answers true
  // when one was dropped. An unreadable library is left alone.
  function makeRoom(storage, key, keepId) {
    const library = loadLibrary(storage, key);
    if (library.unavailable) return false;
    const index = oldestIndex(library.conversations, keepId);
    if (index < 0) return false;
    const conversations = library.conversations.slice();
    conversations.splice(index, 1);
    const activeId = conversations.some((item) => item.id === library.activeId) ? library.activeId : '';
    try {
      store(storage, key, { activeId, conversations });
      return true;
    } catch (_) {
      return false;
    }
  }

  // Writes one item, making room in the library as `save` does; answers the number of conversations
  // dropped, or -1 when it does not fit.
  function writeItemWithRoom(storage, itemKey, text, libraryKey, keepId) {
    let dropped = 0;
    for (;;) {
      try {
        storage.setItem(itemKey, text);
        return dropped;
      } catch (_) {
        if (!makeRoom(storage, libraryKey, keepId)) return -1;
        dropped += 1;
      }
    }
  }

  const forget = (key) => (key == null ? cache.clear() : cache.delete(key));

  return Object.freeze({ DEFAULT_TITLE, normalizeRecord, read, save, makeRoom, writeItemWithRoom, forget });
})();
