// One conversation as the main window stores it: the entries, the back-end session it continues and
// its provider, bounded so that a long conversation cannot grow the web view's storage without end.
// Reference titles come from notes and are shown as text; tags and comments are stripped from them
// all the same, while entry texts are kept as written (answers are Markdown).
window.HalvoLibrarySession = (() => {
  'use strict';

  const constants = Object.freeze({
    MAX_MESSAGES: 100,
    MAX_TEXT_CHARS: 250000,
    MAX_FIELD_CHARS: 2000,
    MAX_SOURCE_REFS: 24,
  });
  const MAX_ID_CHARS = 500;
  const MARKUP_RE = /<!--(?:[\s\S]*?)-->|<\/?[a-z][^>]*>/gi;
  // eslint-disable-next-line no-control-regex
  const CONTROL_RE = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g;

  function cleanField(value, limit) {
    const text = value == null ? '' : String(value);
    return text.replace(MARKUP_RE, '').replace(CONTROL_RE, '').trim().slice(0, limit);
  }

  function normalizeRefs(value) {
    if (!Array.isArray(value)) return [];
    const seen = new Set();
    const refs = [];
    for (const ref of value) {
      if (refs.length >= constants.MAX_SOURCE_REFS) break;
      if (!ref || typeof ref !== 'object') continue;
      const pageId = cleanField(ref.pageId != null && ref.pageId !== '' ? ref.pageId : ref.id, MAX_ID_CHARS);
      if (!pageId || seen.has(pageId)) continue;
      seen.add(pageId);
      const title = cleanField(ref.title != null && ref.title !== '' ? ref.title : ref.pageTitle, constants.MAX_FIELD_CHARS);
      refs.push({ pageId, title: title || 'Untitled note' });
    }
    return refs;
  }

  function normalizeEntry(value) {
    if (!value || typeof value !== 'object') return null;
    if (value.role !== 'user' && value.role !== 'assistant') return null;
    if (typeof value.text !== 'string') return null;
    const text = value.text.replace(CONTROL_RE, '');
    if (!text.trim()) return null;
    const entry = { role: value.role, text };
    const runId = cleanField(value.runId, MAX_ID_CHARS);
    if (runId) entry.runId = runId;
    const refs = normalizeRefs(value.sourceRefs);
    if (refs.length > 0) entry.sourceRefs = refs;
    return entry;
  }

  // Newest first within the budgets; the kept entries stay oldest first.
  function limitEntries(entries) {
    const kept = [];
    let budget = constants.MAX_TEXT_CHARS;
    let truncated = false;
    for (let i = entries.length - 1; i >= 0; i -= 1) {
      const entry = entries[i];
      if (kept.length >= constants.MAX_MESSAGES || budget <= 0) {
        truncated = true;
        break;
      }
      if (entry.text.length > budget) {
        kept.push(Object.assign({}, entry, { text: entry.text.slice(entry.text.length - budget) }));
        truncated = true;
        break;
      }
      kept.push(entry);
      budget -= entry.text.length;
    }
    if (kept.length < entries.length) truncated = true;
    return { entries: kept.reverse(), truncated };
  }

  function normalizePayload(value) {
    if (!value || typeof value !== 'object' || Array.isArray(value) || !Array.isArray(value.entries)) return null;
    const valid = value.entries.map(normalizeEntry).filter(Boolean);
    const limited = limitEntries(valid);
    return {
      sessionId: cleanField(value.sessionId, MAX_ID_CHARS),
      provider: cleanField(value.provider, MAX_ID_CHARS),
      entries: limited.entries,
      truncated: value.truncated === true || limited.truncated,
      interrupted: value.interrupted === true,
    };
  }

  const usable = (storage, key, method) => typeof key === 'string' && key.trim() !== '' && storage && typeof storage[method] === 'function';

  function read(storage, key) {
    if (!usable(storage, key, 'getItem')) return null;
    try {
      const raw = storage.getItem(key);
      if (typeof raw !== 'string' || !raw.trim()) return null;
      return normalizePayload(JSON.parse(raw));
    } catch (_) {
      return null;
    }
  }

  function write(storage, key, value) {
    if (!usable(storage, key, 'setItem')) return null;
    const payload = normalizePayload(value);
    if (!payload) return null;
    try {
      storage.setItem(key, JSON.stringify(payload));
      return payload;
    } catch (_) {
      return null;
    }
  }

  function clear(storage, key) {
    if (!usable(storage, key, 'removeItem')) return false;
    try {
      storage.removeItem(key);
      return true;
    } catch (_) {
      return false;
    }
  }

  return Object.freeze({ constants, cleanField, normalizePayload, read, write, clear });
})();
