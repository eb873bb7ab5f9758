// The note panel's back history and recently viewed notes. The model knows nothing of the page:
// it keeps copies of note references and stores only the recent notes, through the storage (or
// load/save functions) it is given. The back history lives for one page load.
(function (global) {
  'use strict';

  const constants = Object.freeze({
    DEFAULT_HISTORY_LIMIT: 50,
    DEFAULT_RECENT_LIMIT: 12,
    DEFAULT_TITLE: 'Untitled note',
    DEFAULT_SOURCE: 'unknown',
    NARROW_CRUMB_LIMIT: 3,
    WIDE_CRUMB_LIMIT: 5,
  });

  function text(value) {
    return value == null ? '' : String(value).trim();
  }

  function firstText(...values) {
    for (const value of values) {
      const trimmed = text(value);
      if (trimmed) return trimmed;
    }
    return '';
  }

  function makeRef(pageId, title, pageType, date, source) {
    return {
      pageId,
      title: title || constants.DEFAULT_TITLE,
      pageType: pageType || null,
      date: date || null,
      source: source || constants.DEFAULT_SOURCE,
    };
  }

  function normalizeNoteRef(value) {
    if (!value || typeof value !== 'object') return null;
    const pageId = firstText(value.pageId, value.id);
    if (!pageId) return null;
    return makeRef(pageId, firstText(value.title, value.content, value.pageTitle), text(value.pageType),
      firstText(value.date, value.pageDate), text(value.source));
  }

  // Recent notes never take their title from `content`.
  function normalizeRecentRef(value) {
    if (!value || typeof value !== 'object') return null;
    const pageId = firstText(value.pageId, value.id);
    if (!pageId) return null;
    return makeRef(pageId, firstText(value.title, value.pageTitle), text(value.pageType), firstText(value.date, value.pageDate),
      text(value.source));
  }

  const copy = (ref) => (ref ? Object.assign({}, ref) : null);

  function normalizeRecentList(list, limit) {
    const seen = new Set();
    const out = [];
    for (const item of Array.isArray(list) ? list : []) {
      const ref = normalizeRecentRef(item);
      if (!ref || seen.has(ref.pageId)) continue;
      seen.add(ref.pageId);
      out.push(ref);
      if (out.length >= limit) break;
    }
    return out;
  }

  function createNavigationHistory(options) {
    const opts = options || {};
    const historyLimit = Number.isFinite(opts.historyLimit) && opts.historyLimit >= 1 ? Math.floor(opts.historyLimit)
      : constants.DEFAULT_HISTORY_LIMIT;
    const recentLimit = Number.isFinite(opts.recentLimit) && opts.recentLimit >= 1
      ? Math.min(constants.DEFAULT_RECENT_LIMIT, Math.floor(opts.recentLimit)) : constants.DEFAULT_RECENT_LIMIT;
    const storage = opts.storage || null;
    const storageKey = text(opts.storageKey);
    const load = typeof opts.load === 'function' ? opts.load : typeof opts.loadRecent === 'function' ? opts.loadRecent : null;
    const save = typeof opts.save === 'function' ? opts.save : typeof opts.saveRecent === 'function' ? opts.saveRecent : null;

    let navigationHistory = [];
    let historyCursor = -1;
    let recentNotes = readRecent();

    function readRecent() {
      try {
        let stored = null;
        if (load) stored = load(storageKey);
        else if (storage && storageKey && typeof storage.getItem === 'function') stored = storage.getItem(storageKey);
        if (typeof stored === 'string') {
          try {
            stored = JSON.parse(stored);
          } catch (_) {
            return [];
          }
        }
        const list = Array.isArray(stored) ? stored : stored && typeof stored === 'object' ? stored.recentNotes : [];
        return normalizeRecentList(list, recentLimit);
      } catch (_) {
        return [];
      }
    }

    function writeRecent() {
      recentNotes = normalizeRecentList(recentNotes, recentLimit);
      try {
        if (save) save(recentNotes.map(copy), storageKey);
        else if (storage && storageKey && typeof storage.setItem === 'function') {
          storage.setItem(storageKey, JSON.stringify({ version: 1, recentNotes }));
        }
      } catch (_) {
        // The in-memory list keeps working when storage refuses the write.
      }
    }

    const clamp = (index, length) => (length === 0 ? -1 : Math.max(0, Math.min(length - 1, index)));
    const validIndex = (index) => Number.isInteger(index) && index >= 0 && index < navigationHistory.length;
    const currentEntry = () => (historyCursor >= 0 ? navigationHistory[historyCursor] || null : null);

    function recordRecent(value) {
      const ref = normalizeRecentRef(value);
      if (!ref) return null;
      recentNotes = [ref, ...recentNotes.filter((item) => item.pageId !== ref.pageId)].slice(0, recentLimit);
      writeRecent();
      return copy(ref);
    }

    function snapshot() {
      return {
        navigationHistory: navigationHistory.map(copy),
        historyCursor,
        recentNotes: recentNotes.map(copy),
        canGoBack: historyCursor > 0,
        currentEntry: copy(currentEntry()),
      };
    }

    function push(value) {
      const ref = normalizeNoteRef(value);
      if (!ref) return snapshot();
      const current = currentEntry();
      if (current && current.pageId === ref.pageId) {
        navigationHistory[historyCursor] = ref;
        recordRecent(ref);
        return snapshot();
      }
      navigationHistory = navigationHistory.slice(0, historyCursor + 1);
      navigationHistory.push(ref);
      historyCursor = navigationHistory.length - 1;
      if (navigationHistory.length > historyLimit) {
        const dropped = navigationHistory.length - historyLimit;
        navigationHistory = navigationHistory.slice(dropped);
        historyCursor = clamp(historyCursor - dropped, navigationHistory.length);
      }
      recordRecent(ref);
      return snapshot();
    }

    function updateCurrentEntry(value) {
      const ref = normalizeNoteRef(value);
      if (!ref || !currentEntry()) return snapshot();
      navigationHistory[historyCursor] = ref;
      recordRecent(ref);
      return snapshot();
    }

    function removePage(pageId) {
      const id = text(pageId);
      if (!id) return snapshot();
      const remembered = currentEntry();
      const oldCursor = historyCursor;
      navigationHistory = navigationHistory.filter((entry) => entry.pageId !== id);
      recentNotes = recentNotes.filter((entry) => entry.pageId !== id);
      writeRecent();
      if (navigationHistory.length === 0) historyCursor = -1;
      else if (remembered && remembered.pageId !== id) {
        const index = navigationHistory.findIndex((entry) => entry.pageId === remembered.pageId);
        historyCursor = index >= 0 ? index : clamp(oldCursor, navigationHistory.length);
      } else historyCursor = clamp(oldCursor - 1, navigationHistory.length);
      return snapshot();
    }

    function moveCursorTo(index) {
      if (!validIndex(index)) return snapshot();
      historyCursor = index;
      recordRecent(navigationHistory[index]);
      return snapshot();
    }

    function pruneEntryAt(index) {
      if (!validIndex(index)) return snapshot();
      navigationHistory.splice(index, 1);
      if (index <= historyCursor) historyCursor -= 1;
      historyCursor = clamp(historyCursor, navigationHistory.length);
      return snapshot();
    }

    function pruneRecent(pageId) {
      const id = text(pageId);
      if (!id) return snapshot();
      recentNotes = recentNotes.filter((entry) => entry.pageId !== id);
      writeRecent();
      return snapshot();
    }

    function resetHistory() {
      navigationHistory = [];
      historyCursor = -1;
      return snapshot();
    }

    function crumbs(limit) {
      const bound = Math.max(1, Number.isFinite(limit) ? Math.floor(limit) : 1);
      const cursor = clamp(historyCursor, navigationHistory.length);
      if (cursor < 0) return { items: [], hasLeadingOverflow: false };
      const start = Math.max(0, cursor - bound + 1);
      const items = [];
      for (let index = start; index <= cursor; index += 1) {
        items.push(Object.assign(copy(navigationHistory[index]), { historyIndex: index, current: index === cursor }));
      }
      return { items, hasLeadingOverflow: start > 0 };
    }

    function getViewModel(viewOptions) {
      const vo = viewOptions || {};
      const view = snapshot();
      const currentId = view.currentEntry ? view.currentEntry.pageId : null;
      view.breadcrumbs = {
        narrow: crumbs(vo.narrowLimit == null ? constants.NARROW_CRUMB_LIMIT : vo.narrowLimit),
        wide: crumbs(vo.wideLimit == null ? constants.WIDE_CRUMB_LIMIT : vo.wideLimit),
      };
      view.recentMenuItems = view.recentNotes.filter((entry) => entry.pageId !== currentId);
      return view;
    }

    return {
      push,
      updateCurrentEntry,
      recordRecent,
      removePage,
      canGoBack: () => historyCursor > 0,
      getBackTarget: () => (historyCursor > 0 ? copy(navigationHistory[historyCursor - 1]) : null),
      getEntryAt: (index) => (validIndex(index) ? copy(navigationHistory[index]) : null),
      moveCursorTo,
      pruneEntryAt,
      pruneRecent,
      resetHistory,
      snapshot,
      getViewModel,
      normalizeNoteRef,
    };
  }

  global.HalvoNoteNavigation = Object.freeze({ createNavigationHistory, normalizeNoteRef, constants });
})(typeof window !== 'undefined' ? window : globalThis);
