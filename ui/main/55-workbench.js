// The workbench: the home column with its four surfaces (today, due tasks, capture inbox, setup
// doctor), each drawn as a skeleton and filled from live data; every request may fail on its own
// and then shows its own section with a retry.

let workbenchMode = 'today';
let workbenchHydrationSeq = 0;

const WORKBENCH_TITLES = Object.freeze({ today: 'Today', due: 'Tasks', capture: 'Capture Inbox', doctor: 'Setup Doctor' });
const WORKBENCH_LOADING = Object.freeze({ capture: 'Loading captures…', doctor: 'Checking setup…', due: 'Loading due tasks…', today: 'Loading today…' });
const WORKBENCH_SEARCH_PROBE = 'hal';

function settled(promise) {
  return Promise.resolve(promise).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
}

function showWorkbenchSurfaceNow(mode = 'today') {
  const surfaceMode = WORKBENCH_TITLES[mode] ? mode : 'today';
  closeCommandPalette();
  closeShortcutHelp();
  closeMaintenancePanel();
  if (callPageOperation('hasLocalNoteDraft', [], false) === true) {
    showLibraryFeedback('Finish editing this note before opening another view.', []);
    return true;
  }
  if (sourceInspector && typeof sourceInspector.close === 'function') sourceInspector.close();
  const panel = document.getElementById('note-panel');
  if (panel) panel.classList.remove('visible');
  const messages = document.getElementById('messages');
  if (messages) messages.hidden = true;
  for (const old of document.querySelectorAll('#empty-state')) old.remove();
  const home = document.getElementById('library-home');
  home.replaceChildren(buildEmptyState(surfaceMode));
  home.hidden = false;
  markLibraryLocation(surfaceMode === 'capture' ? 'captures' : surfaceMode === 'due' ? 'tasks' : 'today');
  rememberLibraryLocation({ view: surfaceMode });
  renderSidebarIcons(home);
  return true;
}

function isWorkbenchVisible() {
  const home = document.getElementById('library-home');
  return Boolean(home && !home.hidden && home.querySelector('.workbench'));
}

function refreshWorkbenchIfVisible() {
  if (isWorkbenchVisible()) showWorkbenchSurface(workbenchMode);
}

function workbenchLine(className, text) {
  const line = document.createElement('div');
  line.className = className;
  line.textContent = text;
  return line;
}

function buildEmptyState(mode) {
  workbenchMode = mode;
  const surface = document.createElement('div');
  surface.id = 'empty-state';
  const bench = document.createElement('div');
  bench.className = 'workbench';
  bench.dataset.mode = mode;
  bench.append(buildWorkbenchHeader(mode), workbenchLine('workbench-loading', WORKBENCH_LOADING[mode] || WORKBENCH_LOADING.today));
  surface.appendChild(bench);
  hydrateWorkbench(mode, surface, bench).catch((error) => {
    console.warn('workbench load failed:', error);
    const section = createWorkbenchSection('Could not load this view', 'circle-alert');
    section.appendChild(createWorkbenchRow({
      title: 'Halvo could not load this information.', detail: 'Your notes and drafts were not changed.',
      buttons: [createWorkbenchButton('Retry', () => showWorkbenchSurface(workbenchMode), { primary: true })],
    }));
    bench.replaceChildren(section);
    renderSidebarIcons(bench);
  });
  return surface;
}

function buildWorkbenchHeader(mode) {
  const header = document.createElement('div');
  header.className = 'workbench-header';
  const heading = document.createElement('div');
  const title = document.createElement('h1');
  title.className = 'workbench-title';
  title.textContent = WORKBENCH_TITLES[mode] || WORKBENCH_TITLES.today;
  const date = document.createElement('div');
  date.className = 'workbench-date';
  date.textContent = new Date().toLocaleDateString(undefined, { weekday: 'long', month: 'short', day: 'numeric' });
  heading.append(title, date);
  const actions = document.createElement('div');
  actions.className = 'workbench-actions';
  actions.append(
    createWorkbenchButton('New note', () => clickPageButton('new-note-sidebar', 'New note is unavailable'), { primary: true }),
    createWorkbenchButton('Import', () => clickPageButton('import-btn', 'Import is unavailable')),
  );
  header.append(heading, actions);
  return header;
}

function clickPageButton(id, unavailable) {
  const button = document.getElementById(id);
  if (!button) throw new Error(unavailable);
  button.click();
}

function createWorkbenchButton(label, action, options = {}) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'workbench-btn' + (options.primary ? ' primary' : '');
  button.textContent = label;
  button.addEventListener('click', (event) => {
    event.preventDefault();
    Promise.resolve()
      .then(action)
      .catch((error) => window.alert(`Could not run ${label}: ${errorText(error)}`));
  });
  return button;
}

function createWorkbenchSection(title, icon, meta) {
  const section = document.createElement('section');
  section.className = 'workbench-section';
  const header = document.createElement('div');
  header.className = 'workbench-section-header';
  const heading = document.createElement('h2');
  heading.className = 'workbench-section-title';
  heading.append(halvoIconEl(icon, 13), document.createTextNode(title));
  header.appendChild(heading);
  if (meta) header.appendChild(workbenchLine('workbench-section-meta', meta));
  section.appendChild(header);
  return section;
}

function createWorkbenchRow({ title, detail, chip, buttons = [], className }) {
  const row = document.createElement('div');
  row.className = 'workbench-row' + (className ? ' ' + className : '');
  const main = document.createElement('div');
  main.className = 'workbench-row-main';
  main.appendChild(workbenchLine('workbench-row-title', title));
  if (detail) main.appendChild(workbenchLine('workbench-row-detail', detail));
  const actions = document.createElement('div');
  actions.className = 'workbench-actions';
  if (chip) actions.appendChild(workbenchLine('workbench-chip', chip));
  actions.append(...buttons);
  row.append(main, actions);
  return row;
}

function workbenchFailureSection(title, text) {
  const section = createWorkbenchSection(title, 'circle-alert');
  section.appendChild(createWorkbenchRow({ title: text, buttons: [createWorkbenchButton('Retry', () => showWorkbenchSurface(workbenchMode))] }));
  return section;
}

// Loading

async function hydrateWorkbench(mode, surface, bench) {
  const seq = ++workbenchHydrationSeq;
  let data;
  if (mode === 'today') {
    const [due, pages] = await Promise.all([settled(invoke('get_due_tasks')), settled(requestPageList())]);
    data = { due, pages };
  } else if (mode === 'due') {
    const [due, tasks] = await Promise.all([settled(invoke('get_due_tasks')), settled(invoke('get_tasks'))]);
    data = { due, tasks };
  } else if (mode === 'capture') {
    data = { pages: await settled(requestPageList()) };
  } else {
    const scan = await settled(invoke('run_maintenance_scan'));
    const [speech, telegram, daily, folders, search] = await Promise.all([
      settled(invoke('get_transcription_status')),
      settled(invoke('get_telegram_bot_token_status')),
      settled(invoke('get_daily_note_migration_status')),
      settled(invoke('get_page_folder_migration_status')),
      settled(invoke('search', { query: WORKBENCH_SEARCH_PROBE, limit: 1, mode: 'fts' })),
    ]);
    data = { scan, speech, telegram, daily, folders, search };
  }
  if (seq !== workbenchHydrationSeq || !surface.isConnected) return;
  const sections = mode === 'today' ? todaySections(data) : mode === 'due' ? dueSections(data) : mode === 'capture' ? captureSections(data) : doctorSections(data);
  bench.replaceChildren(buildWorkbenchHeader(mode), ...sections);
  renderSidebarIcons(bench);
}

function taskDateKeyOf(task) {
  return String((task && (task.effectiveDueDate || task.dueDate)) || '');
}

function todaySections({ due, pages }) {
  const sections = [];
  const continueSection = createWorkbenchSection('Continue', 'history');
  const recent = sidebarRecentNotes().slice(0, 4);
  if (recent.length === 0) continueSection.appendChild(workbenchLine('workbench-empty', 'Notes you open will appear here.'));
  for (const entry of recent) {
    continueSection.appendChild(createWorkbenchRow({
      title: sidebarNoteTitle(entry),
      detail: entry.pageType || entry.date || 'Recently viewed',
      buttons: [createWorkbenchButton('Open', () => openNoteThroughNavigation({ pageId: entry.pageId, title: entry.title }, 'recent'))],
    }));
  }
  sections.push(continueSection);
  if (pages.ok) {
    const captures = createWorkbenchSection('Recent captures', 'inbox');
    const sources = recentSourcePages(pages.value).slice(0, 3);
    if (sources.length === 0) captures.appendChild(workbenchLine('workbench-empty', 'No captured sources yet.'));
    for (const page of sources) captures.appendChild(createWorkbenchSourceRow(page));
    sections.push(captures);
  }
  if (due.ok) {
    const tasks = Array.isArray(due.value) ? due.value : [];
    const today = currentLocalDateKey();
    const overdue = tasks.filter((task) => taskDateKeyOf(task) && taskDateKeyOf(task) < today).length;
    const dueToday = tasks.filter((task) => taskDateKeyOf(task) === today).length;
    const parts = [];
    if (overdue) parts.push(`${overdue} overdue`);
    if (dueToday) parts.push(`${dueToday} today`);
    const section = createWorkbenchSection('Due tasks', 'list-checks');
    const summary = document.createElement('div');
    summary.className = 'workbench-task-summary';
    summary.append(workbenchLine('workbench-task-summary-text', parts.length ? 'Tasks: ' + parts.join(', ') : 'No tasks due today'),
      createWorkbenchButton('Review tasks', () => showWorkbenchSurface('due')));
    section.appendChild(summary);
    for (const task of tasks.slice(0, 3)) section.appendChild(createWorkbenchTaskRow(task));
    sections.push(section);
  } else {
    sections.push(workbenchFailureSection('Tasks are unavailable', 'Halvo could not check what is due.'));
  }
  if (!pages.ok) sections.push(workbenchFailureSection('Captures are unavailable', 'Halvo could not read recent source notes.'));
  return sections;
}

function dueSections({ due, tasks }) {
  const sections = [];
  if (tasks.ok) {
    const panel = document.createElement('section');
    panel.className = 'workbench-task-panel';
    const toolbar = document.createElement('div');
    toolbar.className = 'workbench-task-toolbar';
    const dueCount = due.ok && Array.isArray(due.value) ? due.value.length : 0;
    const title = !due.ok ? 'Dated tasks' : dueCount === 0 ? 'No due tasks' : countLabel(dueCount, 'due task', 'due tasks');
    toolbar.append(workbenchLine('workbench-task-title', title),
      createWorkbenchButton('Open Tasks', () => openTasksShortcut(), { primary: true }),
      createWorkbenchButton('Refresh', () => showWorkbenchSurface('due')),
      createWorkbenchButton('Ask', () => fillComposer('What tasks are due and what should I handle first?')));
    panel.appendChild(toolbar);
    const dated = (Array.isArray(tasks.value) ? tasks.value : []).filter((task) => task && !task.checked && taskDateKeyOf(task));
    if (dated.length === 0) panel.appendChild(workbenchLine('workbench-empty', 'No dated tasks right now.'));
    const today = currentLocalDateKey();
    const groups = [
      ['Overdue', dated.filter((task) => taskDateKeyOf(task) < today)],
      ['Today', dated.filter((task) => taskDateKeyOf(task) === today)],
      ['Upcoming', dated.filter((task) => taskDateKeyOf(task) > today)],
    ];
    for (const [name, members] of groups) {
      if (members.length === 0) continue;
      const group = document.createElement('div');
      group.className = 'workbench-task-group';
      group.appendChild(workbenchLine('workbench-task-group-label', `${name} (${members.length})`));
      for (const task of members) group.appendChild(createWorkbenchTaskRow(task));
      panel.appendChild(group);
    }
    sections.push(panel);
  } else {
    sections.push(workbenchFailureSection('Tasks are unavailable', 'Halvo could not read the task list.'));
  }
  if (!due.ok) sections.push(workbenchFailureSection('Due count is unavailable', 'Halvo could not check overdue and due-today tasks.'));
  return sections;
}

function captureSections({ pages }) {
  if (!pages.ok) return [workbenchFailureSection('Captures are unavailable', 'Halvo could not read source notes.')];
  const sources = recentSourcePages(pages.value);
  const section = createWorkbenchSection('Captured sources', 'inbox', sources.length ? countLabel(sources.length, 'source', 'sources') : '');
  if (sources.length === 0) {
    section.appendChild(workbenchLine('workbench-empty', 'No captured sources yet.'));
    return [section];
  }
  const actions = document.createElement('div');
  actions.className = 'workbench-actions workbench-button-row';
  actions.appendChild(createWorkbenchButton('Ask with sources', () => askWithSourcesShortcut(), { primary: true }));
  section.appendChild(actions);
  for (const page of sources.slice(0, 8)) section.appendChild(createWorkbenchSourceRow(page));
  return [section];
}

function migrationStatusLabel(result) {
  if (!result.ok || !result.value) return 'Status unavailable';
  const count = Number(result.value.eligibleCount || 0);
  return count === 0 ? 'up to date' : countLabel(count, 'migration ready', 'migrations ready');
}

function doctorSections({ scan, speech, telegram, daily, folders, search }) {
  const retry = () => createWorkbenchButton('Retry check', () => showWorkbenchSurface('doctor'));
  const provider = currentProviderHealthLabel();
  const ai = createWorkbenchSection('AI Provider', 'bot');
  ai.appendChild(createWorkbenchRow({ title: provider.label, detail: provider.detail,
    buttons: [createWorkbenchButton('Switch', () => invoke('open_settings', { tab: 'ai-providers' }), { primary: true })] }));

  const index = createWorkbenchSection('Search Index', 'search');
  index.appendChild(search.ok
    ? createWorkbenchRow({ title: 'Full-text search is available', detail: 'The index answered a test query.', chip: 'Ready',
      buttons: [createWorkbenchButton('Open Search', () => focusSidebarSearchShortcut())] })
    : createWorkbenchRow({ title: 'Search status unavailable', detail: 'Halvo could not check the index.', chip: 'Unavailable', buttons: [retry()] }));
  index.appendChild(createWorkbenchRow({
    title: 'Workspace migrations',
    detail: `Daily notes: ${migrationStatusLabel(daily)} · Page folders: ${migrationStatusLabel(folders)}`,
    buttons: [daily.ok && daily.value && folders.ok && folders.value
      ? createWorkbenchButton('Review', () => invoke('open_settings', { tab: 'workspace' })) : retry()],
  }));

  const capture = createWorkbenchSection('Capture', 'inbox');
  capture.appendChild(createWorkbenchRow({ title: 'Browser capture', detail: 'Captures create source notes while Halvo is running.',
    buttons: [createWorkbenchButton('Capture Inbox', () => showWorkbenchSurface('capture'))] }));
  capture.appendChild(telegram.ok && telegram.value
    ? createWorkbenchRow({ title: 'Telegram bridge', detail: telegram.value.hasToken ? 'Token saved' : 'No bot token saved',
      chip: telegram.value.hasToken ? 'Ready' : 'Optional', buttons: [createWorkbenchButton('Review', () => invoke('open_settings', { tab: 'integrations' }))] })
    : createWorkbenchRow({ title: 'Telegram status unavailable', detail: 'Halvo could not check the Telegram integration.', chip: 'Unavailable',
      buttons: [retry()] }));

  const voice = createWorkbenchSection('Speech', 'mic');
  voice.appendChild(speech.ok && speech.value
    ? createWorkbenchRow({ title: 'Transcription', detail: speech.value.mode ? 'Mode: ' + speech.value.mode : 'Halvo could not check transcription.',
      chip: speech.value.mode ? 'Ready' : 'Unavailable', buttons: [createWorkbenchButton('Settings', () => invoke('open_settings', { tab: 'integrations' }))] })
    : createWorkbenchRow({ title: 'Transcription status unavailable', detail: 'Halvo could not check transcription.', chip: 'Unavailable',
      buttons: [retry()] }));

  const maintenance = createWorkbenchSection('Maintenance', 'sliders-horizontal');
  if (!scan.ok || !Array.isArray(scan.value)) {
    maintenance.appendChild(createWorkbenchRow({ title: 'Maintenance status unavailable', detail: 'Halvo could not scan the vault.', chip: 'Unavailable',
      buttons: [createWorkbenchButton('Retry scan', () => showWorkbenchSurface('doctor'))] }));
  } else {
    const findings = scan.value;
    const soon = findings.filter((finding) => finding && (finding.severity === 'high' || finding.severity === 'medium')).length;
    maintenance.appendChild(createWorkbenchRow({
      title: findings.length === 0 ? 'No findings' : countLabel(findings.length, 'finding', 'findings'),
      detail: soon === 0 ? 'The latest scan found no maintenance work.' : `${soon} should be reviewed soon`,
      chip: findings.length ? 'Needs action' : 'Ready',
      buttons: [createWorkbenchButton('Review scan', () => openMaintenancePanel())],
    }));
  }
  return [ai, index, capture, voice, maintenance];
}

// The composer's provider and its runtime state as far as the page has them.
function currentProviderHealthLabel() {
  const select = document.getElementById('library-provider');
  const kind = select ? select.value : '';
  if (!kind) return { label: 'No provider selected', detail: 'Open Settings to choose an AI provider' };
  const option = select.selectedOptions && select.selectedOptions[0];
  const display = (option && option.textContent.trim()) || kind;
  const runtime = callPageOperation('providerRuntimeState', [kind], null);
  let status = '';
  const runtimeUi = window.HalvoProviderRuntimeUi;
  if (runtime && runtimeUi && typeof runtimeUi.providerStatusView === 'function') {
    const view = runtimeUi.providerStatusView({ runtime, configured: runtime.configured === true });
    status = (view && (view.text || view.label)) || '';
  }
  if (!status) status = runtime ? (runtime.configured === true ? 'configured' : 'not configured') : 'status unavailable';
  return { label: `${display} ${status}`, detail: runtime ? 'Provider runtime status is available' : 'Runtime status has not reported yet' };
}

// Source notes, newest first; unreadable times count as the oldest and ties keep the answer's order.
function recentSourcePages(pages) {
  const sources = (Array.isArray(pages) ? pages : []).filter((page) => page && sidebarGroupKey(page) === 'source');
  const time = (page) => {
    const date = parseSidebarDate(page.updatedAt != null ? page.updatedAt : page.updated_at);
    return date ? date.getTime() : -Infinity;
  };
  return sources.map((page, index) => ({ page, index, time: time(page) }))
    .sort((a, b) => (b.time === a.time ? a.index - b.index : b.time > a.time ? 1 : -1))
    .map((entry) => entry.page);
}

function createWorkbenchSourceRow(page) {
  const pageId = page.id != null ? String(page.id) : sidebarNotePageId(page);
  const title = sidebarNoteTitle(page);
  const detail = [page.pageType || 'source', updatedTimeForSidebarNote(page)].filter(Boolean).join(' · ');
  return createWorkbenchRow({
    title, detail,
    buttons: [
      createWorkbenchButton('Open', () => openNoteThroughNavigation({ pageId, title }, 'workbench'), { primary: true }),
      createWorkbenchButton('Ask', () => {
        if (!showLibraryConversation()) return;
        setLibraryContext({ pageId, title });
        runPageHook('openSourceInspector', [{ pageId, title }]);
      }),
    ],
  });
}

pageHooks.showWorkbenchSurface = showWorkbenchSurfaceNow;
