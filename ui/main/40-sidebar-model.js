// The sidebar's model without the page: note-type groups, time stamps and relative times, the
// journal calendar's dates and titles, and the stored preferences (pins per vault).

const NOTE_TYPES = Object.freeze([
  { key: 'tasks', label: 'Tasks', icon: 'list-checks' },
  { key: 'daily-note', label: 'Journal', icon: 'calendar-days' },
  { key: 'log', label: 'Logs', icon: 'logs' },
  { key: 'source', label: 'Sources', icon: 'link' },
  { key: 'person', label: 'People', icon: 'contact' },
  { key: 'meeting', label: 'Meetings', icon: 'messages-square' },
  { key: 'project', label: 'Projects', icon: 'folder' },
  { key: 'book', label: 'Books', icon: 'book-open' },
  { key: 'concept', label: 'Concepts', icon: 'lightbulb' },
]);
const SIDEBAR_OTHER_GROUP = Object.freeze({ key: 'other', label: 'Other', icon: 'file-text' });
const SIDEBAR_PINNED_GROUP = Object.freeze({ key: 'working-pinned', label: 'Pinned', icon: 'pin' });
const SIDEBAR_RECENT_GROUP = Object.freeze({ key: 'working-recent', label: 'Recent', icon: 'history' });
const NOTE_TYPE_KEYS = new Set(NOTE_TYPES.map((type) => type.key));

const SIDEBAR_COLLAPSE_KEY = 'halvo_sidebar_collapse';
// Pins used to be one list for every vault; it now lives under the vault's own key and this one is
// only read to move it there.
const SIDEBAR_LEGACY_PINNED_KEY = 'halvo_sidebar_pinned_pages';
const SIDEBAR_JOURNAL_EXPANDED_KEY = 'halvo_sidebar_journal_expanded';
const SIDEBAR_JOURNAL_WINDOW_KEY = 'halvo_sidebar_journal_window_start';
const SIDEBAR_RECENT_LIMIT = 5;
const JOURNAL_WINDOW_DAYS = 14;
const WEEKDAY_NAMES = Object.freeze(['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);

function detectNoteType(title) {
  const raw = String(title == null ? '' : title).trim();
  const t = raw.toLowerCase();
  if (/^tasks?$|^to[- ]?do$|^todo(?: list)?$/.test(t)) return 'tasks';
  if (/^running log$|^[a-z0-9][a-z0-9\s-]*\blog$/.test(t)) return 'log';
  if (/^meeting[s\s:\-]|with\s+\w|\bsync\b|\bstandup\b|\bkickoff\b/.test(t)) return 'meeting';
  if (/\b\d{4}-\d{2}-\d{2}\b|^daily\b|^journal\b/.test(t)) return 'daily-note';
  if (/^project[s\s:\-]|\binitiative\b/.test(t)) return 'project';
  if (/^book[s\s:\-]|\breading\b/.test(t)) return 'book';
  if (/^[A-Z][a-z]+ [A-Z][a-z]+$/.test(raw)) return 'person';
  return null;
}

function sidebarGroupKey(page) {
  const record = page || {};
  if (record.pageDate) return 'daily-note';
  const type = String(record.pageType == null ? '' : record.pageType).trim().toLowerCase();
  if (NOTE_TYPE_KEYS.has(type)) return type;
  const guess = detectNoteType(record.content);
  return guess && NOTE_TYPE_KEYS.has(guess) ? guess : 'other';
}

function sidebarNotePageId(record) {
  if (!record) return '';
  const id = record.pageId != null ? record.pageId : record.id;
  return id == null ? '' : String(id);
}

function sidebarNoteTitle(record) {
  if (!record) return 'Untitled';
  for (const name of ['title', 'content', 'pageTitle']) {
    if (record[name] != null && String(record[name]) !== '') return String(record[name]);
  }
  return 'Untitled';
}

// Time stamps without a zone are the back end's UTC times.
function parseSidebarDate(value) {
  let text = String(value == null ? '' : value).trim();
  if (!text) return null;
  if (!text.includes('T')) text = text.replace(' ', 'T');
  if (!/(Z|[+-]\d{2}:?\d{2})$/.test(text)) text += 'Z';
  const time = Date.parse(text);
  return Number.isNaN(time) ? null : new Date(time);
}

function formatSidebarRelativeTime(date, now = new Date(), locale = undefined) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return '';
  const age = now.getTime() - date.getTime();
  if (age < 0) return '';
  const minute = 60000;
  const hour = 60 * minute;
  const day = 24 * hour;
  if (age < minute) return 'now';
  if (age < hour) return Math.floor(age / minute) + 'm';
  if (age < day) return Math.floor(age / hour) + 'h';
  if (age < 7 * day) return Math.floor(age / day) + 'd';
  if (age < 35 * day) return Math.floor(age / (7 * day)) + 'w';
  return shortDayFormat(locale).format(date);
}

// One formatter per locale: building one for each row cost about a millisecond, tens per result list.
const shortDayFormats = new Map();

function shortDayFormat(locale) {
  let format = shortDayFormats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric' });
    shortDayFormats.set(locale, format);
  }
  return format;
}

function updatedTimeForSidebarNote(record, now) {
  if (!record) return '';
  return formatSidebarRelativeTime(parseSidebarDate(record.updatedAt != null ? record.updatedAt : record.updated_at), now);
}

// Calendar dates: local days written "YYYY-MM-DD".

function sidebarDateKey(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function sidebarDateFromKey(key) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(key == null ? '' : key));
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(year, month - 1, day);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  return date;
}

function sidebarAddDays(key, days) {
  const date = sidebarDateFromKey(key);
  if (!date) return null;
  return sidebarDateKey(new Date(date.getFullYear(), date.getMonth(), date.getDate() + days));
}

function sidebarMondayOf(key) {
  const date = sidebarDateFromKey(key);
  if (!date) return null;
  return sidebarAddDays(key, -((date.getDay() + 6) % 7));
}

function sidebarMonthKey(dateKey) {
  return String(dateKey).slice(0, 7);
}

function sidebarShiftMonth(monthKey, months) {
  const match = /^(\d{4})-(\d{2})$/.exec(String(monthKey));
  if (!match) return null;
  const date = new Date(Number(match[1]), Number(match[2]) - 1 + months, 1);
  return sidebarDateKey(date).slice(0, 7);
}

function journalCompactTitle(startKey, locale = undefined) {
  const first = sidebarDateFromKey(startKey);
  const last = sidebarDateFromKey(sidebarAddDays(startKey, JOURNAL_WINDOW_DAYS - 1));
  if (!first || !last) return '';
  const short = (date) => date.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
  const sameMonth = first.getFullYear() === last.getFullYear() && first.getMonth() === last.getMonth();
  const tail = sameMonth ? String(last.getDate()) : short(last);
  return `${short(first)}-${tail}, ${last.getFullYear()}`;
}

function journalMonthTitle(monthKey, locale = undefined) {
  const date = sidebarDateFromKey(monthKey + '-01');
  return date ? date.toLocaleDateString(locale, { month: 'long', year: 'numeric' }) : '';
}

// Cells of the calendar: six whole weeks around a month (days of other months disabled), or the
// fourteen days of the compact window.
function journalCalendarCells(view) {
  if (view.expanded) {
    const firstKey = view.monthKey + '-01';
    const first = sidebarDateFromKey(firstKey);
    const lead = (first.getDay() + 6) % 7;
    const start = sidebarAddDays(firstKey, -lead);
    const cells = [];
    for (let i = 0; i < 42; i++) {
      const key = sidebarAddDays(start, i);
      cells.push({ key, day: Number(key.slice(8)), enabled: sidebarMonthKey(key) === view.monthKey });
    }
    return cells;
  }
  const cells = [];
  for (let i = 0; i < JOURNAL_WINDOW_DAYS; i++) {
    const key = sidebarAddDays(view.windowStart, i);
    cells.push({ key, day: Number(key.slice(8)), enabled: true });
  }
  return cells;
}

// Stored preferences.

function readSidebarJson(storage, key, fallback) {
  try {
    const raw = storage.getItem(key);
    return raw == null ? fallback : JSON.parse(raw);
  } catch (_) {
    return fallback;
  }
}

function writeSidebarItem(storage, key, value) {
  try {
    storage.setItem(key, value);
  } catch (_) {
    // Storage only remembers preferences.
  }
}

function readSidebarCollapseStates(storage) {
  const value = readSidebarJson(storage, SIDEBAR_COLLAPSE_KEY, {});
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

function normalizePinnedIds(list) {
  const ids = [];
  for (const item of Array.isArray(list) ? list : []) {
    const id = String(item == null ? '' : item).trim();
    if (id && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

function sidebarPinnedKey(workspaceKey) {
  return workspaceKey + ':pinned';
}

function readPinnedIds(storage, workspaceKey) {
  return normalizePinnedIds(readSidebarJson(storage, sidebarPinnedKey(workspaceKey), []));
}

function writePinnedIds(storage, workspaceKey, ids) {
  writeSidebarItem(storage, sidebarPinnedKey(workspaceKey), JSON.stringify(normalizePinnedIds(ids)));
}

// Reconciles the vault's pins with a browse answer. An empty answer (a first sync still running, an
// index being rebuilt) says nothing about which pages exist, so it prunes nothing. The old global
// list moves to the first vault that holds any of its pages.
function reconcilePinnedIds(storage, workspaceKey, presentIds) {
  const key = sidebarPinnedKey(workspaceKey);
  let ids = readPinnedIds(storage, workspaceKey);
  if (presentIds.size === 0) return ids;
  let hadOwn = false;
  try {
    hadOwn = storage.getItem(key) !== null;
  } catch (_) {
    hadOwn = false;
  }
  if (!hadOwn) {
    const legacy = normalizePinnedIds(readSidebarJson(storage, SIDEBAR_LEGACY_PINNED_KEY, []));
    if (legacy.some((id) => presentIds.has(id))) {
      ids = legacy;
      try {
        storage.removeItem(SIDEBAR_LEGACY_PINNED_KEY);
      } catch (_) {
        // the old list stays; it is read only while this vault has none of its own
      }
    }
  }
  const kept = ids.filter((id) => presentIds.has(id));
  if (!hadOwn ? kept.length > 0 : kept.length !== ids.length) writePinnedIds(storage, workspaceKey, kept);
  return kept;
}

function togglePinnedId(storage, workspaceKey, pageId) {
  const ids = readPinnedIds(storage, workspaceKey);
  const pinned = ids.includes(pageId);
  const next = pinned ? ids.filter((id) => id !== pageId) : [pageId, ...ids];
  writePinnedIds(storage, workspaceKey, next);
  return !pinned;
}
