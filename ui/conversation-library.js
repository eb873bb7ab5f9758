// The saved conversations of one vault. The library key holds the index: the id of the open
// conversation and, per conversation, its id, title and times. Each conversation's record is stored
// under a key of its own (`recordKey`), so a save writes the record that changed and the small
// index, not the records of every other conversation. Libraries written before records had keys of
// their own keep each record inline in the index; such a record moves to its own key at the next
// save. A library that cannot be read is reported as unavailable and is never written over, so a
// damaged value stays for the user to recover.
//
// Local storage is shared by every vault and the note drafts, and the web view refuses writes past
// its quota. A refused save first removes record keys that no index entry names (left by a write
// that was cut short), then drops this vault's oldest conversations (never the one being saved)
// until the write fits; `makeRoom` lets the draft writers free room the same way.
window.HalvoConversationLibrary = (() => {
  'use strict';

  const session = () => window.HalvoLibrarySession;
  const DEFAULT_TITLE = 'Untitled conversation';
  const MAX_TITLE_CHARS = 120;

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

  // The key of one conversation's record: the id is encoded, so it holds no ':' and no other key of
  // the vault (or of a vault in a folder below it) can look like a record key.
  const recordPrefix = (key) => key + ':';
  const recordKey = (key, id) => recordPrefix(key) + encodeURIComponent(id);

  // An index entry: `summary` is what the picker and the eviction need; `inline` is the whole record
  // when the index still holds it, or null when it is stored under its own key.
  const summaryOf = (record) => ({ id: record.id, title: record.title, createdAt: record.createdAt, updatedAt: record.updatedAt });

  function parseIndex(raw) {
    let value;
    try {
      value = raw == null ? null : JSON.parse(raw);
    } catch (_) {
      return { activeId: '', items: [], unavailable: true };
    }
    if (value === null) return { activeId: '', items: [] };
    if (typeof value !== 'object' || !Array.isArray(value.conversations)) return { activeId: '', items: [], unavailable: true };
    const seen = new Set();
    const items = [];
    for (const item of value.conversations) {
      const inline = item && typeof item === 'object' && Array.isArray(item.entries);
      const record = normalizeRecord(inline ? item : Object.assign({}, item, { entries: [] }));
      if (!record || seen.has(record.id)) continue;
      seen.add(record.id);
      items.push({ summary: summaryOf(record), inline: inline ? record : null });
    }
    const activeId = typeof value.activeId === 'string' && seen.has(value.activeId) ? value.activeId : '';
    return { activeId, items };
  }

  function readRaw(storage, key) {
    try {
      return storage && typeof storage.getItem === 'function' ? storage.getItem(key) : null;
    } catch (_) {
      return undefined;
    }
  }

  // The parsed index and records of the last text read or written per key: the page is the one
  // writer, and parsing megabytes on every save would stall typing. The stored text is still
  // compared, so a change made behind the page's back is read again.
  const indexCache = new Map();
  const recordCache = new Map();

  function loadIndex(storage, key) {
    const raw = readRaw(storage, key);
    if (raw === undefined) return { activeId: '', items: [], unavailable: true };
    const cached = indexCache.get(key);
    if (cached && cached.storage === storage && cached.raw === raw) return cached.index;
    const index = parseIndex(raw);
    if (!index.unavailable) indexCache.set(key, { storage, raw, index });
    else indexCache.delete(key);
    return index;
  }

  // The whole record of an index entry, or null when its own key is missing or unreadable.
  function loadRecord(storage, key, item) {
    if (item.inline) return item.inline;
    const name = recordKey(key, item.summary.id);
    const raw = readRaw(storage, name);
    if (typeof raw !== 'string') return null;
    const cached = recordCache.get(name);
    if (cached && cached.storage === storage && cached.raw === raw) return cached.record;
    let record = null;
    try {
      record = normalizeRecord(JSON.parse(raw));
    } catch (_) {
      record = null;
    }
    if (!record || record.id !== item.summary.id) {
      recordCache.delete(name);
      return null;
    }
    recordCache.set(name, { storage, raw, record });
    return record;
  }

  // The JSON text of each record once written, so that an index still holding records inline is
  // written again without turning its unchanged records into text once more.
  const recordTexts = new WeakMap();

  function recordText(record) {
    let text = recordTexts.get(record);
    if (text === undefined) {
      text = JSON.stringify(record);
      recordTexts.set(record, text);
    }
    return text;
  }

  const itemText = (item) => (item.inline ? recordText(item.inline) : JSON.stringify(item.summary));

  function storeIndex(storage, key, index) {
    const raw = '{"activeId":' + JSON.stringify(index.activeId) + ',"conversations":[' + index.items.map(itemText).join(',') + ']}';
    storage.setItem(key, raw);
    indexCache.set(key, { storage, raw, index });
  }

  function storeRecord(storage, key, record) {
    const name = recordKey(key, record.id);
    const raw = recordText(record);
    storage.setItem(name, raw);
    recordCache.set(name, { storage, raw, record });
  }

  function removeRecord(storage, key, id) {
    const name = recordKey(key, id);
    recordCache.delete(name);
    try {
      storage.removeItem(name);
    } catch (_) {
      // it stays until the next clean-up
    }
  }

  // Removes the record keys of this library that its index does not name as stored on their own;
  // answers how many went. A storage that cannot list its keys is left alone.
  function removeStrayRecords(storage, key, index) {
    if (typeof storage.key !== 'function' || typeof storage.removeItem !== 'function') return 0;
    const prefix = recordPrefix(key);
    const named = new Set(index.items.filter((item) => !item.inline).map((item) => recordKey(key, item.summary.id)));
    const stray = [];
    try {
      for (let i = 0; i < storage.length; i += 1) {
        const name = storage.key(i);
        if (typeof name === 'string' && name.startsWith(prefix) && !name.slice(prefix.length).includes(':') && !named.has(name)) stray.push(name);
      }
      for (const name of stray) {
        recordCache.delete(name);
        storage.removeItem(name);
      }
    } catch (_) {
      return 0;
    }
    return stray.length;
  }

  // The entry with the oldest `updatedAt` other than `keepId`, or -1.
  function oldestIndex(items, keepId) {
    let index = -1;
    for (let i = 0; i < items.length; i += 1) {
      if (items[i].summary.id === keepId) continue;
      if (index < 0 || items[i].summary.updatedAt < items[index].summary.updatedAt) index = i;
    }
    return index;
  }

  // Drops the oldest conversation other than `keepId` from `index`: the index is written first, so a
  // record is never named without its key. Answers the index without it, or null when there is none
  // to drop or the smaller index could not be written.
  function dropOldest(storage, key, index, keepId) {
    const at = oldestIndex(index.items, keepId);
    if (at < 0) return null;
    const items = index.items.slice();
    const [gone] = items.splice(at, 1);
    const smaller = { activeId: items.some((item) => item.summary.id === index.activeId) ? index.activeId : '', items };
    try {
      storeIndex(storage, key, smaller);
    } catch (_) {
      return null;
    }
    if (!gone.inline) removeRecord(storage, key, gone.summary.id);
    return smaller;
  }

  // Moves the records an older index still holds inline to keys of their own, newest first. When
  // the storage refuses (both copies do not fit), the index is written without the records moved so
  // far, which frees their room, and the move goes on; records that still do not fit stay inline.
  function moveInlineRecords(storage, key, index) {
    const order = index.items.filter((item) => item.inline).sort((a, b) => b.summary.updatedAt - a.summary.updatedAt);
    let current = index;
    const moved = new Set();
    const shrink = () => {
      const items = current.items.map((item) => (item.inline && moved.has(item.summary.id) ? { summary: item.summary, inline: null } : item));
      storeIndex(storage, key, { activeId: current.activeId, items });
      current = { activeId: current.activeId, items };
      moved.clear();
    };
    for (const item of order) {
      try {
        storeRecord(storage, key, item.inline);
        moved.add(item.summary.id);
      } catch (_) {
        if (moved.size === 0) break;
        try {
          shrink();
          storeRecord(storage, key, item.inline);
          moved.add(item.summary.id);
        } catch (__) {
          break;
        }
      }
    }
    if (moved.size > 0) {
      try {
        shrink();
      } catch (_) {
        // the moved records stay inline; their own keys are stray and go at the next clean-up
      }
    }
    return current;
  }

  // Writes `record` and an index naming it as the open conversation, freeing room while the storage
  // refuses; answers the number of conversations dropped, or -1 when even the smallest library does
  // not fit.
  function storeWithRoom(storage, key, index, record) {
    let base = index;
    let dropped = 0;
    let strayRemoved = false;
    for (;;) {
      try {
        storeRecord(storage, key, record);
        const items = base.items.slice();
        const entry = { summary: summaryOf(record), inline: null };
        const at = items.findIndex((item) => item.summary.id === record.id);
        if (at >= 0) items[at] = entry;
        else items.push(entry);
        storeIndex(storage, key, { activeId: record.id, items });
        return dropped;
      } catch (_) {
        if (!strayRemoved) {
          strayRemoved = true;
          if (removeStrayRecords(storage, key, base) > 0) continue;
        }
        const smaller = dropOldest(storage, key, base, record.id);
        if (!smaller) return -1;
        base = smaller;
        dropped += 1;
      }
    }
  }

  // Options: `onEvicted(count)` is told how many older conversations had to go for the save to fit.
  function save(storage, key, record, options) {
    if (typeof key !== 'string' || !key.trim() || !storage || typeof storage.setItem !== 'function') return null;
    const normalized = normalizeRecord(record);
    if (!normalized) return null;
    let index = loadIndex(storage, key);
    if (index.unavailable) return null;
    if (index.items.some((item) => item.inline && item.summary.id !== normalized.id)) index = moveInlineRecords(storage, key, index);
    const dropped = storeWithRoom(storage, key, index, normalized);
    if (dropped < 0) return null;
    if (dropped > 0 && options && typeof options.onEvicted === 'function') options.onEvicted(dropped);
    // The page edits its open record (the title as it is typed); the cached one stays as stored.
    return Object.assign({}, normalized);
  }

  // The index: the open id and each conversation's id, title and times, in stored order.
  function list(storage, key) {
    const index = loadIndex(storage, key);
    const answer = { activeId: index.activeId, conversations: index.items.map((item) => Object.assign({}, item.summary)) };
    if (index.unavailable) answer.unavailable = true;
    return answer;
  }

  // One whole record, or null when the library does not name it or its record cannot be read.
  function load(storage, key, id) {
    const index = loadIndex(storage, key);
    const item = index.items.find((candidate) => candidate.summary.id === id);
    return item ? loadRecord(storage, key, item) : null;
  }

  // Every readable record, in stored order.
  function read(storage, key) {
    const index = loadIndex(storage, key);
    const answer = { activeId: index.activeId, conversations: index.items.map((item) => loadRecord(storage, key, item)).filter(Boolean) };
    if (index.unavailable) answer.unavailable = true;
    return answer;
  }

  // Frees room for another write: stray record keys first, else the oldest conversation other than
  // `keepId`. Answers 'stray', 'dropped', or '' when nothing could go. An unreadable library is
  // left alone.
  function freeRoom(storage, key, keepId) {
    const index = loadIndex(storage, key);
    if (index.unavailable) return '';
    if (removeStrayRecords(storage, key, index) > 0) return 'stray';
    return dropOldest(storage, key, index, keepId) ? 'dropped' : '';
  }

  // Drops the oldest conversation other than `keepId`, or stray record keys, to free room for
  // another write; answers true when something went.
  const makeRoom = (storage, key, keepId) => freeRoom(storage, key, keepId) !== '';

  // Writes one item, making room in the library as `save` does; answers the number of conversations
  // dropped, or -1 when it does not fit.
  function writeItemWithRoom(storage, itemKey, text, libraryKey, keepId) {
    let dropped = 0;
    for (;;) {
      try {
        storage.setItem(itemKey, text);
        return dropped;
      } catch (_) {
        const freed = freeRoom(storage, libraryKey, keepId);
        if (!freed) return -1;
        if (freed === 'dropped') dropped += 1;
      }
    }
  }

  function forget(key) {
    if (key == null) {
      indexCache.clear();
      recordCache.clear();
      return;
    }
    indexCache.delete(key);
    for (const name of [...recordCache.keys()]) if (name.startsWith(recordPrefix(key))) recordCache.delete(name);
  }

  return Object.freeze({ DEFAULT_TITLE, normalizeRecord, recordKey, list, load, read, save, makeRoom, writeItemWithRoom, forget });
})();
