// The maintenance panel: runs the vault scan and lists its findings as cards with the buttons that
// resolve them. One scan runs at a time.

let maintenanceLoading = false;

function maintenanceLine(text) {
  const line = document.createElement('div');
  line.className = 'maintenance-empty';
  line.textContent = text;
  return line;
}

function setMaintenanceStatus(text) {
  const status = document.getElementById('maintenance-status');
  if (status) status.textContent = text;
}

async function openMaintenancePanel() {
  setBackdropVisible('maintenance-backdrop', true);
  const list = document.getElementById('maintenance-list');
  if (list) list.replaceChildren(maintenanceLine('Scanning vault…'));
  await refreshMaintenancePanel();
}

function closeMaintenancePanel() {
  setBackdropVisible('maintenance-backdrop', false);
}

async function refreshMaintenancePanel() {
  if (maintenanceLoading) return;
  maintenanceLoading = true;
  const refresh = document.getElementById('maintenance-refresh');
  if (refresh) refresh.disabled = true;
  setMaintenanceStatus('Scanning vault…');
  try {
    const findings = await invoke('run_maintenance_scan');
    const list = Array.isArray(findings) ? findings : [];
    setMaintenanceStatus(list.length === 0 ? 'No findings' : countLabel(list.length, 'finding', 'findings'));
    renderMaintenanceFindings(list);
  } catch (error) {
    setMaintenanceStatus('Scan failed');
    const list = document.getElementById('maintenance-list');
    if (list) list.replaceChildren(maintenanceLine('Could not load maintenance findings.'));
    throw error;
  } finally {
    maintenanceLoading = false;
    if (refresh) refresh.disabled = false;
  }
}

function maintenanceButton(label, primary, action, failurePrefix) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'note-action-btn' + (primary ? ' note-action-primary' : '');
  button.textContent = label;
  button.addEventListener('click', () => {
    Promise.resolve()
      .then(action)
      .catch((error) => {
        if (failurePrefix) window.alert(failurePrefix + errorText(error));
      });
  });
  return button;
}

function renderMaintenanceFindings(findings) {
  const list = document.getElementById('maintenance-list');
  if (!list) return;
  list.replaceChildren();
  if (findings.length === 0) {
    list.appendChild(maintenanceLine('No findings right now. Your vault structure and synthesis pages look clean.'));
    return;
  }
  for (const finding of findings) {
    const severity = (finding && finding.severity) || 'low';
    const card = document.createElement('article');
    card.className = 'maintenance-finding';
    card.dataset.severity = severity;
    const title = document.createElement('div');
    title.className = 'maintenance-finding-title';
    title.textContent = (finding && finding.title) || '';
    const meta = document.createElement('div');
    meta.className = 'maintenance-finding-meta';
    for (const text of [severity, String((finding && finding.kind) || '').replace(/_/g, ' ')]) {
      const chip = document.createElement('span');
      chip.className = 'maintenance-chip';
      chip.textContent = text;
      meta.appendChild(chip);
    }
    const detail = document.createElement('div');
    detail.className = 'maintenance-finding-detail';
    detail.textContent = (finding && finding.detail) || '';
    const actions = document.createElement('div');
    actions.className = 'maintenance-finding-actions';
    const payload = finding && finding.actionPayload && typeof finding.actionPayload === 'object' ? finding.actionPayload : null;
    const bringsOpen = (payload && payload.kind === 'open_note') || finding.actionLabel === 'Open note';
    if (finding.pageId && !bringsOpen) {
      actions.appendChild(maintenanceButton('Open note', false, () => {
        closeMaintenancePanel();
        return openNoteThroughNavigation({ pageId: finding.pageId, title: finding.title }, 'command').catch(() => false);
      }));
    }
    if (finding.actionLabel && payload) {
      actions.appendChild(maintenanceButton(finding.actionLabel, true, () => runMaintenanceAction(payload, finding),
        'Could not complete maintenance action: '));
    }
    card.append(title, meta, detail, actions);
    list.appendChild(card);
  }
}

async function runMaintenanceAction(payload, finding) {
  const kind = payload && payload.kind;
  const ids = Array.isArray(payload.sourcePageIds) ? payload.sourcePageIds : [];
  switch (kind) {
    case 'open_note':
      closeMaintenancePanel();
      if (payload.pageId) await openNoteThroughNavigation({ pageId: payload.pageId, title: finding && finding.title }, 'command');
      return;
    case 'create_missing_note':
      closeMaintenancePanel();
      await createNoteWithTitle(payload.title || 'Untitled note', { enterEdit: true, source: 'command' });
      return;
    case 'create_synthesis_note':
      closeMaintenancePanel();
      await startSynthesis({ sourcePageIds: ids, title: payload.defaultTitle || payload.sourceTitle || 'Synthesis note',
        pageType: payload.defaultPageType || 'concept', pageId: null });
      return;
    case 'refresh_synthesis':
      closeMaintenancePanel();
      await startSynthesis({ sourcePageIds: ids, pageId: payload.pageId || null, title: payload.title || 'Synthesis note',
        pageType: payload.pageType || null });
      return;
    case 'run_daily_note_migration': {
      const run = pageOperation('runDailyNoteMigrationAndRefresh');
      if (!run) throw new Error('The daily note migration is unavailable.');
      const result = await run();
      const summary = callPageOperation('buildDailyMigrationSummary', [result], null);
      if (summary) window.alert(summary);
      return;
    }
    case 'run_page_folder_migration': {
      const result = await invoke('run_page_folder_migration');
      callPageOperation('invalidateVaultPageLookup', [], null);
      if (sidebarOpen) scheduleSidebarLoad(sidebarSearchText());
      Promise.resolve(callPageOperation('refreshActiveNoteFromDisk', [], null)).catch((error) => console.warn('active note refresh failed:', error));
      await refreshMaintenancePanel().catch(() => {});
      window.alert(pageFolderMigrationMessage(result));
      return;
    }
    default:
      throw new Error('Unknown maintenance action: ' + (kind || 'unknown'));
  }
}

async function startSynthesis(request) {
  const start = pageOperation('startSynthesisFlow');
  if (!start) throw new Error('Synthesis is unavailable.');
  return start(request);
}

function wireMaintenancePanel() {
  const backdrop = document.getElementById('maintenance-backdrop');
  if (!backdrop) return;
  backdrop.addEventListener('click', (event) => {
    if (event.target === backdrop) closeMaintenancePanel();
  });
  document.getElementById('maintenance-close').addEventListener('click', () => closeMaintenancePanel());
  document.getElementById('maintenance-refresh').addEventListener('click', () => {
    refreshMaintenancePanel().catch((error) => window.alert('Could not refresh maintenance review: ' + errorText(error)));
  });
}

pageHooks.openMaintenancePanel = () => openMaintenanceShortcut();
pageHooks.closeMaintenancePanel = closeMaintenancePanel;
pageHooks.refreshMaintenancePanel = refreshMaintenancePanel;
addPageHook('wireCommandPalette', wireMaintenancePanel);
