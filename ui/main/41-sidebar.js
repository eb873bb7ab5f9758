// The sidebar: the working set and the note-type groups of the vault, the journal calendar, note
// search while typing (hybrid on Enter), pins, the width handle and its visibility. Rows open notes
// only through the note navigation; long groups draw only the rows in view.

let searchDebounce = null;
let sidebarLoadTimer = null;
let sidebarSearchSeq = 0;
let sidebarLastRenderedQuery = '';
let sidebarLastRenderedMode = 'browse';
let sidebarPendingHybridQuery = '';
let journalCalendarMonthKey = null;
let journalWindowStartKey = null;
let sidebarConfigApplied = false;
let sidebarVirtualGroups = [];
let sidebarVirtualFrame = 0;

const SIDEBAR_SEARCH_LIMIT = 30;
const SIDEBAR_SEARCH_DEBOUNCE_MS = 250;
const SIDEBAR_RELOAD_DEBOUNCE_MS = 1000;
const SIDEBAR_WIDTH_STEP = 20;
const SIDEBAR_WIDTH_DEFAULT = 264;
// Groups longer than this draw only the rows in view; every row of such a group is one line high.
const SIDEBAR_VIRTUAL_MIN_ROWS = 60;
const SIDEBAR_ROW_HEIGHT = 30;
const SIDEBAR_VIRTUAL_OVERSCAN = 10;

// Operations of other features of the page (the note panel, the page lookup, note creation), found
// by their names whether a feature registers them as hooks or declares them on the page.
function pageOperation(name) {
  const hook = pageHooks[name];
  if (typeof hook === 'function') return hook;
  const global = window[name];
  return typeof global === 'function' ? global : null;
}

function callPageOperation(name, args, fallback) {
  const operation = pageOperation(name);
  return operation ? operation(...(args || [])) : fallback;
}

// Adds a handler to a hook without replacing what another feature registered under the same name.
function addPageHook(name, handler) {
  const previous = pageHooks[name];
  pageHooks[name] = typeof previous === 'function'
    ? (...args) => {
      previous(...args);
      return handler(...args);
    }
    : handler;
}

function pageVariable(read) {
  try {
    return read();
  } catch (_) {
    return undefined;
  }
}

// The note open in the note panel, or null.
function openNoteRecord() {
  // eslint-disable-next-line no-undef
  const note = pageVariable(() => (typeof activeNoteSource === 'undefined' ? null : activeNoteSource));
  return note || null;
}

function openNoteIsEditing() {
  // eslint-disable-next-line no-undef
  return pageVariable(() => (typeof noteIsEditing === 'undefined' ? false : noteIsEditing)) === true;
}

function sidebarSearchText() {
  const input = document.getElementById('sidebar-search-input');
  return input ? input.value.trim() : '';
}

async function openNoteThroughNavigation(target, source) {
  const navigate = pageOperation('attemptNoteNavigation');
  if (!navigate) throw new Error('Note navigation is unavailable.');
  return navigate(target, { source });
}

async function openSidebarNote(record, source) {
  const pageId = sidebarNotePageId(record);
  if (!pageId) return false;
  try {
    return await openNoteThroughNavigation({ pageId, title: sidebarNoteTitle(record) }, source);
  } catch (error) {
    console.warn('sidebar note navigation failed:', error);
    return false;
  }
}

// The pages of the vault page lookup. Without the page's shared lookup the sidebar keeps the last
// page list it read (every keystroke of a search would otherwise read the whole index again); a
// change of the notes drops it.
let sidebarPagesCache = null;

async function sidebarLookupPages() {
  try {
    const load = pageOperation('loadVaultPageLookup');
    if (load) {
      const lookup = await load();
      return lookup && Array.isArray(lookup.pages) ? lookup.pages : [];
    }
    if (!sidebarPagesCache) {
      const request = requestPageList().then((pages) => (Array.isArray(pages) ? pages : []));
      sidebarPagesCache = request;
      request.catch(() => {
        if (sidebarPagesCache === request) sidebarPagesCache = null;
      });
    }
    return await sidebarPagesCache;
  } catch (_) {
    return [];
  }
}

const yieldToPage = () => new Promise((resolve) => setTimeout(resolve, 0));
// Grouping gives the page back once it has run this long. Working out a group is cheaper than
// remembering it: a cache by page id cost more than the patterns it saved.
const SIDEBAR_GROUPING_BUDGET_MS = 24;

// Indexes and groups the pages, giving the page back whenever a long list has held it for a while.
async function groupSidebarPages(pages, isCurrent) {
  const byId = new Map();
  const groups = new Map();
  let sliceStarted = performance.now();
  for (let index = 0; index < pages.length; index++) {
    if ((index & 255) === 0 && index > 0 && performance.now() - sliceStarted > SIDEBAR_GROUPING_BUDGET_MS) {
      await yieldToPage();
      if (!isCurrent()) return null;
      sliceStarted = performance.now();
    }
    const page = pages[index];
    if (!page) continue;
    const id = page.id != null ? String(page.id) : sidebarNotePageId(page);
    if (id && !byId.has(id)) byId.set(id, page);
    const key = sidebarGroupKey(page);
    const members = groups.get(key);
    if (members) members.push(page);
    else groups.set(key, [page]);
  }
  return { byId, groups };
}

function sidebarRecentNotes() {
  // eslint-disable-next-line no-undef
  const history = pageVariable(() => (typeof noteNavigation === 'undefined' ? null : noteNavigation));
  if (history && typeof history.snapshot === 'function') {
    try {
      const snapshot = history.snapshot();
      if (snapshot && Array.isArray(snapshot.recentNotes)) return snapshot.recentNotes;
    } catch (_) {
      // fall back to the stored list
    }
  }
  const stored = readSidebarJson(window.localStorage, libraryWorkspaceKey + ':recent', null);
  return stored && Array.isArray(stored.recentNotes) ? stored.recentNotes : [];
}

function renderSidebarIcons(root) {
  if (window.halvoIcons && root) window.halvoIcons.createIcons({ nodes: [root] });
}

function sidebarEmptyLine(text) {
  const line = document.createElement('div');
  line.className = 'sidebar-empty';
  line.textContent = text;
  return line;
}

function showSidebarLine(text) {
  const list = document.getElementById('sidebar-list');
  if (!list) return;
  sidebarVirtualGroups = [];
  list.replaceChildren(sidebarEmptyLine(text));
}

// Loading

async function loadSidebarNotes(query, options) {
  const list = document.getElementById('sidebar-list');
  if (!list) return;
  const text = String(query == null ? '' : query).trim();
  const mode = (options && options.mode) || 'fts';
  const seq = ++sidebarSearchSeq;
  try {
    if (text) {
      if (text.length < 2) {
        sidebarLastRenderedQuery = '';
        sidebarLastRenderedMode = 'browse';
        showSidebarLine('Type at least 2 characters');
        return;
      }
      if (mode === 'hybrid' && ((sidebarLastRenderedMode === 'hybrid' && sidebarLastRenderedQuery === text)
        || sidebarPendingHybridQuery === text)) {
        sidebarSearchSeq--;
        return;
      }
      sidebarVirtualGroups = [];
      list.replaceChildren();
      if (mode === 'hybrid') sidebarPendingHybridQuery = text;
      let hits;
      let pages;
      try {
        [hits, pages] = await Promise.all([invoke('search', { query: text, limit: SIDEBAR_SEARCH_LIMIT, mode }), sidebarLookupPages()]);
      } finally {
        if (sidebarPendingHybridQuery === text && mode === 'hybrid') sidebarPendingHybridQuery = '';
      }
      if (seq !== sidebarSearchSeq || sidebarSearchText() !== text) return;
      renderSidebarSearchResults(hits, pages, text);
      sidebarLastRenderedQuery = text;
      sidebarLastRenderedMode = mode;
      return;
    }
    const answer = await requestPageList();
    const isCurrent = () => seq === sidebarSearchSeq && sidebarSearchText() === '';
    if (!isCurrent()) return;
    const pages = Array.isArray(answer) ? answer : [];
    sidebarPagesCache = Promise.resolve(pages);
    const grouped = await groupSidebarPages(pages, isCurrent);
    if (!grouped || !isCurrent()) return;
    renderSidebarBrowse(pages, grouped);
    sidebarLastRenderedQuery = '';
    sidebarLastRenderedMode = 'browse';
  } catch (error) {
    if (seq !== sidebarSearchSeq) return;
    console.warn('sidebar notes load failed:', error);
    showSidebarLine('Could not load notes');
  }
}

function scheduleSidebarLoad(query) {
  clearTimeout(sidebarLoadTimer);
  const text = query == null ? sidebarSearchText() : query;
  sidebarLoadTimer = setTimeout(() => {
    sidebarLoadTimer = null;
    loadSidebarNotes(text, { mode: 'fts' });
  }, SIDEBAR_RELOAD_DEBOUNCE_MS);
}

function refreshSidebarNotesNow() {
  if (!sidebarOpen || !sidebarControlsReady) return;
  clearTimeout(sidebarLoadTimer);
  sidebarLoadTimer = null;
  loadSidebarNotes(sidebarSearchText(), { mode: 'fts' });
}

// Browse mode

function renderSidebarBrowse(pages, { byId, groups }) {
  const list = document.getElementById('sidebar-list');
  // A rebuild after a change keeps the reader's place in the list.
  const keepScroll = sidebarLastRenderedMode === 'browse' ? list.scrollTop : 0;
  const storage = window.localStorage;
  const collapse = readSidebarCollapseStates(storage);
  // The index answers has() and size like a set of the present ids, without copying ten thousand of them.
  const pinnedIds = reconcilePinnedIds(storage, libraryWorkspaceKey, byId);
  const pinned = new Set(pinnedIds);

  const fragment = document.createDocumentFragment();
  sidebarVirtualGroups = [];
  const pinnedPages = pinnedIds.map((id) => byId.get(id)).filter(Boolean);
  if (pinnedPages.length > 0) {
    fragment.appendChild(renderSidebarNoteGroup(SIDEBAR_PINNED_GROUP, pinnedPages, collapse[SIDEBAR_PINNED_GROUP.key] === true,
      { source: 'pinned', pinned }));
  }
  const recent = [];
  for (const entry of sidebarRecentNotes()) {
    const id = entry && entry.pageId != null ? String(entry.pageId) : '';
    const page = byId.get(id);
    if (!page || pinned.has(id) || recent.includes(page)) continue;
    recent.push(page);
    if (recent.length === SIDEBAR_RECENT_LIMIT) break;
  }
  if (recent.length > 0) {
    fragment.appendChild(renderSidebarNoteGroup(SIDEBAR_RECENT_GROUP, recent, collapse[SIDEBAR_RECENT_GROUP.key] === true,
      { source: 'recent', pinned }));
  }
  for (const type of NOTE_TYPES) {
    const members = groups.get(type.key) || [];
    const collapsed = collapse[type.key] !== false;
    if (type.key === 'daily-note') {
      fragment.appendChild(renderJournalCalendarGroup(type, members, collapsed));
    } else if (members.length > 0) {
      fragment.appendChild(renderSidebarNoteGroup(type, members, collapsed, { source: 'sidebar', pinned }));
    }
  }
  const others = groups.get(SIDEBAR_OTHER_GROUP.key) || [];
  if (others.length > 0) {
    fragment.appendChild(renderSidebarNoteGroup(SIDEBAR_OTHER_GROUP, others, collapse[SIDEBAR_OTHER_GROUP.key] === true,
      { source: 'sidebar', pinned }));
  }
  if (pages.length === 0) fragment.appendChild(sidebarEmptyLine('Click a day in Journal to create your first daily note'));
  list.replaceChildren(fragment);
  list.scrollTop = keepScroll;
  updateSidebarVirtualGroups();
  applyActiveSidebarSelection();
  renderSidebarIcons(list);
}

function createSidebarGroupShell(group, count, collapsed) {
  const section = document.createElement('section');
  section.className = 'sidebar-group';
  section.dataset.group = group.key;
  const header = document.createElement('button');
  header.type = 'button';
  header.className = 'sidebar-group-header';
  header.setAttribute('aria-expanded', String(!collapsed));
  const toggle = halvoIconEl('chevron-right', 12);
  toggle.classList.add('sidebar-group-toggle');
  if (!collapsed) toggle.classList.add('open');
  const icon = halvoIconEl(group.icon, 14);
  icon.classList.add('sidebar-group-icon');
  const label = document.createElement('span');
  label.className = 'sidebar-group-label';
  label.textContent = group.label;
  header.append(toggle, icon, label);
  if (sidebarShowCounts) {
    const counter = document.createElement('span');
    counter.className = 'sidebar-group-count';
    counter.textContent = String(count);
    header.appendChild(counter);
  }
  const items = document.createElement('div');
  items.className = 'sidebar-group-items';
  items.setAttribute('role', 'list');
  if (collapsed) items.classList.add('collapsed');
  section.append(header, items);
  return { section, header, items };
}

// A group whose rows are made the first time it is opened.
function renderSidebarNoteGroup(group, pages, collapsed, rowOptions) {
  const shell = createSidebarGroupShell(group, pages.length, collapsed);
  const titled = pages.filter((page) => page && String(page.content != null ? page.content : page.title != null ? page.title : page.pageTitle || '').trim() !== '');
  let built = false;
  const build = () => {
    if (built) return;
    built = true;
    if (titled.length >= SIDEBAR_VIRTUAL_MIN_ROWS) {
      mountVirtualRows(shell.items, titled, rowOptions);
    } else {
      for (const page of titled) shell.items.appendChild(renderSidebarNoteRow(page, rowOptions));
    }
  };
  if (!collapsed) build();
  wireSidebarGroupToggle(group.key, shell, () => {
    build();
    renderSidebarIcons(shell.items);
  });
  shell.items.addEventListener('keydown', (event) => moveSidebarRowFocus(event, shell.items));
  return shell.section;
}

function wireSidebarGroupToggle(key, shell, onOpen) {
  shell.header.addEventListener('click', () => {
    const collapsed = !shell.items.classList.contains('collapsed');
    shell.items.classList.toggle('collapsed', collapsed);
    shell.header.setAttribute('aria-expanded', String(!collapsed));
    const toggle = shell.header.querySelector('.sidebar-group-toggle');
    if (toggle) toggle.classList.toggle('open', !collapsed);
    const states = readSidebarCollapseStates(window.localStorage);
    states[key] = collapsed;
    writeSidebarItem(window.localStorage, SIDEBAR_COLLAPSE_KEY, JSON.stringify(states));
    if (!collapsed) onOpen();
    updateSidebarVirtualGroups();
    applyActiveSidebarSelection();
  });
}

function renderSidebarNoteRow(record, options = {}) {
  const pageId = sidebarNotePageId(record);
  const title = sidebarNoteTitle(record);
  const row = document.createElement('div');
  row.className = 'sidebar-note';
  row.setAttribute('role', 'listitem');
  row.title = title;
  if (pageId) row.dataset.pageId = pageId;
  if (pageId && pageId === activeSidebarNoteId) row.classList.add('active');
  const isPinned = Boolean(pageId && options.pinned && options.pinned.has(pageId));
  if (isPinned) row.classList.add('sidebar-note-pinned');

  const main = document.createElement('button');
  main.type = 'button';
  main.className = 'sidebar-note-main';
  const isHit = options.passage != null || options.detailMeta != null;
  if (isHit) {
    row.classList.add('sidebar-search-result');
    const copy = document.createElement('span');
    copy.className = 'sidebar-search-result-copy';
    const heading = document.createElement('span');
    heading.className = 'sidebar-note-title sidebar-search-result-title';
    heading.textContent = title;
    copy.appendChild(heading);
    const parts = [title];
    if (options.passage) {
      const passage = document.createElement('span');
      passage.className = 'sidebar-search-result-passage';
      passage.textContent = options.passage;
      copy.appendChild(passage);
      parts.push(options.passage);
    }
    if (options.detailMeta) {
      const meta = document.createElement('span');
      meta.className = 'sidebar-search-result-meta';
      meta.textContent = options.detailMeta;
      copy.appendChild(meta);
      parts.push(options.detailMeta);
    }
    main.appendChild(copy);
    main.setAttribute('aria-label', parts.join('. '));
  } else {
    const heading = document.createElement('span');
    heading.className = 'sidebar-note-title';
    heading.textContent = title;
    main.appendChild(heading);
  }
  const metaText = options.metaText != null ? options.metaText : sidebarShowTimestamps ? updatedTimeForSidebarNote(record) : '';
  if (metaText) {
    const meta = document.createElement('span');
    meta.className = 'sidebar-note-meta';
    meta.textContent = metaText;
    main.appendChild(meta);
  }
  row.appendChild(main);
  row.addEventListener('click', () => {
    if (pageId) openSidebarNote(record, options.source || 'sidebar');
  });

  if (pageId && options.showPin !== false) {
    const pin = document.createElement('button');
    pin.type = 'button';
    pin.className = 'sidebar-note-pin';
    drawPinButton(pin, isPinned);
    pin.addEventListener('click', (event) => {
      event.stopPropagation();
      const nowPinned = togglePinnedId(window.localStorage, libraryWorkspaceKey, pageId);
      if (options.pinned) {
        if (nowPinned) options.pinned.add(pageId);
        else options.pinned.delete(pageId);
      }
      row.classList.toggle('sidebar-note-pinned', nowPinned);
      drawPinButton(pin, nowPinned);
      renderSidebarIcons(pin);
      if (sidebarSearchText() === '') loadSidebarNotes('', { mode: 'fts' });
    });
    row.appendChild(pin);
  }
  return row;
}

function drawPinButton(button, pinned) {
  const label = pinned ? 'Unpin note' : 'Pin note';
  button.setAttribute('aria-label', label);
  button.title = label;
  button.replaceChildren(halvoIconEl(pinned ? 'pin-off' : 'pin', 14));
}

// Arrow keys move between the rows of a group, also into rows a long group has not drawn yet.
function moveSidebarRowFocus(event, items) {
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  const current = event.target instanceof Element ? event.target.closest('.sidebar-note') : null;
  if (!current || !items.contains(current)) return;
  event.preventDefault();
  const step = event.key === 'ArrowDown' ? 1 : -1;
  const state = sidebarVirtualGroups.find((entry) => entry.items === items);
  if (state) {
    const target = Math.max(0, Math.min(state.pages.length - 1, Number(current.dataset.index) + step));
    focusVirtualRow(state, target);
    return;
  }
  const rows = Array.from(items.querySelectorAll('.sidebar-note'));
  const next = rows[rows.indexOf(current) + step];
  if (next) next.querySelector('.sidebar-note-main').focus();
}

// Long groups: spacers stand in for the rows above and below the drawn window.

function mountVirtualRows(items, pages, rowOptions) {
  items.classList.add('sidebar-virtual');
  const above = document.createElement('div');
  above.className = 'sidebar-virtual-spacer';
  const body = document.createElement('div');
  body.className = 'sidebar-virtual-rows';
  const below = document.createElement('div');
  below.className = 'sidebar-virtual-spacer';
  items.append(above, body, below);
  const state = { items, pages, rowOptions, above, body, below, start: -1, end: -1 };
  sidebarVirtualGroups.push(state);
  // Until the group is in the page, draw as if it were at the top of the list.
  above.style.height = '0px';
  below.style.height = pages.length * SIDEBAR_ROW_HEIGHT + 'px';
  return state;
}

function renderVirtualWindow(state, force) {
  const { items, pages } = state;
  if (!items.isConnected || items.classList.contains('collapsed')) return;
  const list = document.getElementById('sidebar-list');
  const view = list.clientHeight || window.innerHeight;
  const offset = list.getBoundingClientRect().top - items.getBoundingClientRect().top;
  const count = pages.length;
  const start = Math.max(0, Math.min(count, Math.floor(offset / SIDEBAR_ROW_HEIGHT) - SIDEBAR_VIRTUAL_OVERSCAN));
  const end = Math.max(start, Math.min(count, Math.ceil((offset + view) / SIDEBAR_ROW_HEIGHT) + SIDEBAR_VIRTUAL_OVERSCAN));
  if (!force && start === state.start && end === state.end) return;
  const focused = document.activeElement instanceof Element ? document.activeElement.closest('.sidebar-note') : null;
  const focusedIndex = focused && state.body.contains(focused) ? Number(focused.dataset.index) : -1;
  state.start = start;
  state.end = end;
  state.above.style.height = start * SIDEBAR_ROW_HEIGHT + 'px';
  state.below.style.height = (count - end) * SIDEBAR_ROW_HEIGHT + 'px';
  const fragment = document.createDocumentFragment();
  for (let index = start; index < end; index++) {
    const row = renderSidebarNoteRow(pages[index], state.rowOptions);
    row.dataset.index = String(index);
    fragment.appendChild(row);
  }
  state.body.replaceChildren(fragment);
  renderSidebarIcons(state.body);
  if (focusedIndex >= start && focusedIndex < end) {
    const again = state.body.querySelector(`.sidebar-note[data-index="${focusedIndex}"] .sidebar-note-main`);
    if (again) again.focus({ preventScroll: true });
  }
}

function focusVirtualRow(state, index) {
  const list = document.getElementById('sidebar-list');
  const rowTop = state.items.getBoundingClientRect().top + index * SIDEBAR_ROW_HEIGHT;
  const listRect = list.getBoundingClientRect();
  if (rowTop < listRect.top) list.scrollTop -= listRect.top - rowTop;
  else if (rowTop + SIDEBAR_ROW_HEIGHT > listRect.bottom) list.scrollTop += rowTop + SIDEBAR_ROW_HEIGHT - listRect.bottom;
  renderVirtualWindow(state, false);
  const button = state.body.querySelector(`.sidebar-note[data-index="${index}"] .sidebar-note-main`);
  if (button) button.focus({ preventScroll: true });
}

function updateSidebarVirtualGroups() {
  sidebarVirtualGroups = sidebarVirtualGroups.filter((state) => state.items.isConnected);
  for (const state of sidebarVirtualGroups) renderVirtualWindow(state, false);
}

function scheduleSidebarVirtualUpdate() {
  if (sidebarVirtualFrame) return;
  sidebarVirtualFrame = requestAnimationFrame(() => {
    sidebarVirtualFrame = 0;
    updateSidebarVirtualGroups();
  });
}

function applyActiveSidebarSelection() {
  const list = document.getElementById('sidebar-list');
  if (!list) return;
  for (const element of list.querySelectorAll('.sidebar-note, .sidebar-calendar-day')) {
    const id = element.getAttribute('data-page-id');
    element.classList.toggle('active', Boolean(id) && id === activeSidebarNoteId);
  }
}

// Search hits

function renderSidebarSearchResults(hits, pages, query) {
  const list = document.getElementById('sidebar-list');
  sidebarVirtualGroups = [];
  const module = window.HalvoSearchResults;
  const results = module ? module.enrichSearchResults(hits, pages, query) : (Array.isArray(hits) ? hits : []);
  if (results.length === 0) {
    list.replaceChildren(sidebarEmptyLine('No results'));
    return;
  }
  const pinned = new Set(readPinnedIds(window.localStorage, libraryWorkspaceKey));
  const fragment = document.createDocumentFragment();
  for (const result of results) {
    const time = formatSidebarRelativeTime(parseSidebarDate(result.updatedAt));
    const detail = [result.pageTypeLabel, time].filter(Boolean).join(' · ');
    fragment.appendChild(renderSidebarNoteRow(result, {
      source: 'search', metaText: '', passage: result.passage || '', detailMeta: detail, pinned,
    }));
  }
  list.replaceChildren(fragment);
  applyActiveSidebarSelection();
  renderSidebarIcons(list);
}

// Journal calendar

function openNoteDateKey() {
  const note = openNoteRecord();
  if (!note) return null;
  if (sidebarDateFromKey(note.date)) return note.date;
  const title = String(note.title == null ? '' : note.title).trim();
  return sidebarDateFromKey(title) ? title : null;
}

function journalCalendarView() {
  const storage = window.localStorage;
  const expanded = (() => {
    try {
      return storage.getItem(SIDEBAR_JOURNAL_EXPANDED_KEY) === 'true';
    } catch (_) {
      return false;
    }
  })();
  const today = sidebarDateKey(new Date());
  if (expanded) {
    const anchor = openNoteDateKey() || today;
    return { expanded, today, monthKey: journalCalendarMonthKey || sidebarMonthKey(anchor) };
  }
  let start = journalWindowStartKey;
  if (!start) {
    let stored = null;
    try {
      stored = storage.getItem(SIDEBAR_JOURNAL_WINDOW_KEY);
    } catch (_) {
      stored = null;
    }
    start = sidebarMondayOf(stored);
    if (!start) {
      start = sidebarMondayOf(openNoteDateKey() || today);
      writeSidebarItem(storage, SIDEBAR_JOURNAL_WINDOW_KEY, start);
    }
    journalWindowStartKey = start;
  }
  return { expanded, today, windowStart: start };
}

function renderJournalCalendarGroup(group, pages, collapsed) {
  const shell = createSidebarGroupShell(group, pages.length, collapsed);
  let built = false;
  // The days are read when the calendar is first shown, not on every load of a closed group.
  const build = () => {
    if (built) return;
    built = true;
    const entries = new Map();
    for (const page of pages) {
      if (!page || !sidebarDateFromKey(page.pageDate)) continue;
      const key = page.pageDate;
      if (!entries.has(key)) entries.set(key, []);
      entries.get(key).push({ pageId: page.id != null ? String(page.id) : sidebarNotePageId(page), title: page.content || key });
    }
    shell.items.appendChild(renderJournalCalendar(entries));
  };
  if (!collapsed) build();
  wireSidebarGroupToggle(group.key, shell, () => {
    build();
    renderSidebarIcons(shell.items);
  });
  return shell.section;
}

function calendarNavButton(icon, label, onClick) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'sidebar-icon-btn sidebar-calendar-nav-btn';
  button.title = label;
  button.setAttribute('aria-label', label);
  button.appendChild(halvoIconEl(icon, 14));
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick();
    loadSidebarNotes(sidebarSearchText(), { mode: 'fts' });
  });
  return button;
}

function renderJournalCalendar(entries) {
  const view = journalCalendarView();
  const storage = window.localStorage;
  const calendar = document.createElement('div');
  calendar.className = 'sidebar-calendar' + (view.expanded ? '' : ' compact');
  const header = document.createElement('div');
  header.className = 'sidebar-calendar-header';
  const title = document.createElement('span');
  title.className = 'sidebar-calendar-title';
  title.textContent = view.expanded ? journalMonthTitle(view.monthKey) : journalCompactTitle(view.windowStart);
  const nav = document.createElement('div');
  nav.className = 'sidebar-calendar-nav';
  const move = (direction) => {
    if (view.expanded) {
      journalCalendarMonthKey = sidebarShiftMonth(view.monthKey, direction);
    } else {
      journalWindowStartKey = sidebarAddDays(view.windowStart, direction * JOURNAL_WINDOW_DAYS);
      writeSidebarItem(storage, SIDEBAR_JOURNAL_WINDOW_KEY, journalWindowStartKey);
    }
  };
  nav.append(
    calendarNavButton('chevron-left', view.expanded ? 'Previous month' : 'Previous two weeks', () => move(-1)),
    calendarNavButton('chevron-right', view.expanded ? 'Next month' : 'Next two weeks', () => move(1)),
    calendarNavButton(view.expanded ? 'minimize-2' : 'calendar-days', view.expanded ? 'Show two weeks' : 'Show full month', () => {
      writeSidebarItem(storage, SIDEBAR_JOURNAL_EXPANDED_KEY, view.expanded ? 'false' : 'true');
      if (!view.expanded) journalCalendarMonthKey = sidebarMonthKey(view.windowStart);
    }),
  );
  header.append(title, nav);
  const weekdays = document.createElement('div');
  weekdays.className = 'sidebar-calendar-weekdays';
  for (const name of WEEKDAY_NAMES) {
    const cell = document.createElement('span');
    cell.textContent = name;
    weekdays.appendChild(cell);
  }
  const grid = document.createElement('div');
  grid.className = 'sidebar-calendar-grid';
  for (const cell of journalCalendarCells(view)) grid.appendChild(renderJournalDay(cell, entries.get(cell.key) || [], view.today));
  calendar.append(header, weekdays, grid);
  return calendar;
}

function renderJournalDay(cell, dayEntries, today) {
  const day = document.createElement('button');
  day.type = 'button';
  day.className = 'sidebar-calendar-day';
  day.textContent = String(cell.day);
  day.dataset.date = cell.key;
  if (!cell.enabled) {
    day.classList.add('other-month');
    day.disabled = true;
  }
  if (cell.key === today) day.classList.add('today');
  if (dayEntries.length > 0) {
    day.classList.add('has-note');
    day.title = dayEntries.length > 1 ? `${cell.key} (${dayEntries.length} journal entries)` : cell.key;
  } else {
    day.title = 'Create daily note for ' + cell.key;
  }
  if (dayEntries.length === 1 && dayEntries[0].pageId) day.dataset.pageId = dayEntries[0].pageId;
  day.addEventListener('click', (event) => {
    event.stopPropagation();
    if (!cell.enabled) return;
    openJournalDay(cell.key, dayEntries);
  });
  return day;
}

async function openJournalDay(date, dayEntries) {
  if (dayEntries.length > 1) {
    window.alert(`Multiple journal entries exist for ${date}. Open Maintenance Review and run the daily note migration to back up duplicate files.`);
    return;
  }
  try {
    if (dayEntries.length === 1) {
      await openNoteThroughNavigation({ pageId: dayEntries[0].pageId, title: dayEntries[0].title }, 'calendar');
      return;
    }
    const note = await invoke('get_or_create_daily_note', { date });
    await openNoteThroughNavigation({ pageId: note.pageId, title: note.title }, 'calendar');
    if (sidebarOpen) loadSidebarNotes(sidebarSearchText(), { mode: 'fts' });
  } catch (error) {
    window.alert('Could not open daily note: ' + errorText(error));
  }
}

function errorText(error) {
  return String(error && error.message ? error.message : error);
}

// Visibility, width, configuration

function syncSidebarVisibility(visible) {
  sidebarOpen = Boolean(visible);
  const sidebar = document.getElementById('sidebar');
  if (sidebar) sidebar.classList.toggle('collapsed', !sidebarOpen);
  const expand = document.getElementById('sidebar-expand');
  if (expand) expand.hidden = sidebarOpen;
  const list = document.getElementById('sidebar-list');
  if (sidebarOpen && list && list.childElementCount === 0) loadSidebarNotes(sidebarSearchText(), { mode: 'fts' });
  scheduleAppMenuStateSync();
}

function focusSidebarSearchShortcut() {
  runPageHook('closeCommandPalette', []);
  syncSidebarVisibility(true);
  const input = document.getElementById('sidebar-search-input');
  if (!input) return;
  input.focus();
  input.select();
}

function resizeLibrarySidebar(value) {
  const width = Math.round(Math.min(SIDEBAR_WIDTH_MAX, Math.max(SIDEBAR_WIDTH_MIN, Number(value))));
  if (!Number.isFinite(width)) return;
  document.documentElement.style.setProperty('--sidebar-width', width + 'px');
  const handle = document.getElementById('sidebar-resize');
  if (handle) handle.setAttribute('aria-valuenow', String(width));
  writeSidebarItem(window.localStorage, SIDEBAR_WIDTH_KEY, String(width));
  scheduleSidebarVirtualUpdate();
}

function currentSidebarWidth() {
  const value = Number.parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--sidebar-width'));
  return Number.isFinite(value) && value > 0 ? value : SIDEBAR_WIDTH_DEFAULT;
}

function wireSidebarResize() {
  const handle = document.getElementById('sidebar-resize');
  const sidebar = document.getElementById('sidebar');
  if (!handle || !sidebar) return;
  handle.setAttribute('aria-valuemin', String(SIDEBAR_WIDTH_MIN));
  handle.setAttribute('aria-valuemax', String(SIDEBAR_WIDTH_MAX));
  handle.setAttribute('aria-valuenow', String(Math.round(currentSidebarWidth())));
  handle.addEventListener('pointerdown', (event) => {
    handle.setPointerCapture(event.pointerId);
    event.preventDefault();
  });
  handle.addEventListener('pointermove', (event) => {
    if (!handle.hasPointerCapture(event.pointerId)) return;
    resizeLibrarySidebar(event.clientX - sidebar.getBoundingClientRect().left);
  });
  const release = (event) => {
    if (handle.hasPointerCapture(event.pointerId)) handle.releasePointerCapture(event.pointerId);
  };
  handle.addEventListener('pointerup', release);
  handle.addEventListener('pointercancel', release);
  handle.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    event.preventDefault();
    resizeLibrarySidebar(currentSidebarWidth() + (event.key === 'ArrowRight' ? SIDEBAR_WIDTH_STEP : -SIDEBAR_WIDTH_STEP));
  });
}

function applySidebarConfig(config) {
  const ui = (config && config.ui) || {};
  sidebarShowTimestamps = ui.sidebarShowTimestamps === true;
  sidebarShowCounts = ui.sidebarShowCounts === true;
  if (!sidebarConfigApplied) {
    sidebarConfigApplied = true;
    syncSidebarVisibility(ui.sidebarVisible === true);
    return;
  }
  refreshSidebarNotesNow();
}

function wireSidebarControls() {
  const input = document.getElementById('sidebar-search-input');
  input.addEventListener('input', () => {
    clearTimeout(searchDebounce);
    sidebarLastRenderedMode = 'browse';
    if (input.value.trim() !== sidebarLastRenderedQuery) sidebarLastRenderedQuery = '';
    searchDebounce = setTimeout(() => {
      searchDebounce = null;
      loadSidebarNotes(input.value, { mode: 'fts' });
    }, SIDEBAR_SEARCH_DEBOUNCE_MS);
  });
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    clearTimeout(searchDebounce);
    searchDebounce = null;
    loadSidebarNotes(input.value, { mode: 'hybrid' });
  });
  document.getElementById('sidebar-toggle').addEventListener('click', () => syncSidebarVisibility(false));
  document.getElementById('sidebar-expand').addEventListener('click', () => syncSidebarVisibility(true));
  document.getElementById('library-find').addEventListener('click', () => focusSidebarSearchShortcut());
  document.getElementById('new-note-sidebar').addEventListener('click', () => {
    Promise.resolve(runPageHook('createUntitledNoteShortcut', [])).catch((error) => {
      window.alert('Could not create note: ' + errorText(error));
    });
  });
  const list = document.getElementById('sidebar-list');
  list.addEventListener('scroll', scheduleSidebarVirtualUpdate, { passive: true });
  window.addEventListener('resize', scheduleSidebarVirtualUpdate);
}

function wireWorkspaceNavigation() {
  const on = (id, run) => {
    const button = document.getElementById(id);
    if (button) button.addEventListener('click', run);
  };
  on('library-today', () => showWorkbenchSurface('today'));
  on('library-conversation', () => showLibraryConversation());
  on('library-captures', () => showWorkbenchSurface('capture'));
  on('library-tasks', () => showWorkbenchSurface('due'));
  on('library-journal', () => {
    Promise.resolve(runPageHook('openTodayJournalShortcut', [])).catch((error) => showLibraryFeedback(errorText(error), []));
  });
}

pageHooks.applySidebarConfig = applySidebarConfig;
pageHooks.reloadSidebarList = refreshSidebarNotesNow;
pageHooks.wireSidebarControls = wireSidebarControls;
pageHooks.wireSidebarResize = wireSidebarResize;
pageHooks.wireWorkspaceNavigation = wireWorkspaceNavigation;
pageHooks.scheduleSidebarLoad = scheduleSidebarLoad;
pageHooks.scheduleSidebarReload = scheduleSidebarLoad;
pageHooks.currentSidebarSearchText = sidebarSearchText;
pageHooks.refreshSidebarNotesNow = refreshSidebarNotesNow;
pageHooks.loadSidebarNotes = loadSidebarNotes;
pageHooks.syncSidebarVisibility = syncSidebarVisibility;
pageHooks.applyActiveSidebarSelection = applyActiveSidebarSelection;
pageHooks.focusSidebarSearchShortcut = focusSidebarSearchShortcut;
pageHooks.detectNoteType = detectNoteType;
pageHooks.sidebarGroupKey = sidebarGroupKey;
addPageHook('onNotesChanged', () => {
  sidebarPagesCache = null;
  if (sidebarOpen) scheduleSidebarLoad(sidebarSearchText());
});
addPageHook('onConfigChanged', () => {
  invoke('get_config').then((config) => {
    window._halvoConfig = config;
    applySidebarConfig(config);
  }, (error) => console.warn('configuration reload failed', error));
});
