// The notes-folder card: the folder, its detected layout, the daily-note format and the theme.

function rememberLayoutSelects() {
  const mode = $('setup-vault-layout-mode');
  const format = $('setup-daily-note-format');
  mode.dataset.previousValue = mode.value;
  format.dataset.preserveValue = format.value;
}

async function detectVaultLayout(folder) {
  const notesDir = String(folder || '').trim();
  const mode = $('setup-vault-layout-mode');
  const format = $('setup-daily-note-format');
  if (!notesDir) {
    setupVaultLayoutStatus = null;
    mode.value = 'preserve_existing';
    format.value = 'auto';
    rememberLayoutSelects();
    refreshVaultLayoutCard();
    return;
  }
  try {
    const status = await invoke('get_vault_layout_status', { notesDir });
    if (trimmed('notes-dir-input') !== notesDir) return;
    setupVaultLayoutStatus = status || null;
    mode.value = status?.mode || 'preserve_existing';
    format.value = status?.dailyNoteFormat || 'auto';
    rememberLayoutSelects();
    refreshVaultLayoutCard();
  } catch (error) {
    setupVaultLayoutStatus = null;
    refreshVaultLayoutCard();
    showLayoutDetectionFailure('setup-vault-layout-status', 'setup-daily-note-format-hint', error);
  }
}

function refreshVaultLayoutCard() {
  const mode = $('setup-vault-layout-mode');
  const format = $('setup-daily-note-format');
  const managed = mode.value === 'halvo_managed';
  if (managed) {
    if (format.value !== 'halvo') format.dataset.preserveValue = format.value;
    format.value = 'halvo';
    format.disabled = true;
  } else if (format.disabled) {
    // Back from the managed layout: the format it forced gives way to the one chosen before.
    format.disabled = false;
    if (format.value === 'halvo') format.value = format.dataset.preserveValue && format.dataset.preserveValue !== 'halvo' ? format.dataset.preserveValue : 'auto';
  }
  const status = $('setup-vault-layout-status');
  const hint = $('setup-daily-note-format-hint');
  if (!trimmed('notes-dir-input')) {
    status.textContent = 'Choose a notes folder to detect the current layout.';
    hint.textContent = 'Auto-detect will follow the layout Halvo detects for this folder.';
    return;
  }
  const s = setupVaultLayoutStatus || {};
  status.textContent = [
    `Detected: ${s.detectedLabel || 'Unknown layout'}.`,
    s.hasExistingNotes ? 'Existing notes were found.' : 'No existing notes were found yet.',
    managed ? 'Halvo will use its managed folder layout for future writes.'
      : 'Halvo will preserve the existing folder layout and avoid reorganizing files.',
  ].join(' ');
  hint.textContent = dailyFormatHint(mode.value, format.value, s);
}

function onVaultLayoutModeChange() {
  confirmLayoutModeChange($('setup-vault-layout-mode'), setupVaultLayoutStatus, refreshVaultLayoutCard);
}

async function browseNotesFolder() {
  if (typeof dialogOpen !== 'function') {
    console.error('no folder chooser available');
    return;
  }
  try {
    const chosen = await dialogOpen({ directory: true, multiple: false, title: 'Choose Notes Folder' });
    if (typeof chosen !== 'string') return;
    $('notes-dir-input').value = chosen;
    clearCardError(1);
    await detectVaultLayout(chosen);
  } catch (error) {
    console.error('folder chooser failed', error);
  }
}

function renderThemeGrid() {
  const grid = $('setup-theme-grid');
  const current = setupThemeDraft.theme;
  const choices = SETUP_THEME_CHOICES.includes(current) ? SETUP_THEME_CHOICES : [current, ...SETUP_THEME_CHOICES.slice(0, 5)];
  grid.replaceChildren();
  for (const key of choices) {
    const theme = BUILTIN_THEMES[key];
    if (!theme) continue;
    const name = theme.scheme || key;
    const swatch = document.createElement('button');
    swatch.type = 'button';
    swatch.className = 'theme-swatch' + (key === current ? ' active' : '');
    swatch.dataset.theme = key;
    swatch.title = name;
    swatch.setAttribute('role', 'listitem');
    swatch.setAttribute('aria-pressed', key === current ? 'true' : 'false');
    const strip = document.createElement('span');
    strip.className = 'theme-strip';
    strip.style.background = theme.base00;
    for (const tone of ['base0D', 'base08', 'base0B', 'base0A']) {
      const dot = document.createElement('span');
      dot.className = 'theme-dot';
      dot.style.background = theme[tone];
      strip.appendChild(dot);
    }
    const label = document.createElement('span');
    label.className = 'theme-name';
    label.textContent = name;
    label.style.background = theme.base01;
    label.style.color = theme.base03;
    swatch.append(strip, label);
    swatch.addEventListener('click', () => {
      setupThemeDraft = { theme: key, customColors: null };
      applyTheme(key, null, { persist: false });
      renderThemeGrid();
    });
    grid.appendChild(swatch);
  }
}

function wireStorageCard() {
  $('browse-btn').addEventListener('click', browseNotesFolder);
  $('setup-vault-layout-mode').addEventListener('change', onVaultLayoutModeChange);
  $('setup-daily-note-format').addEventListener('change', () => {
    $('setup-daily-note-format').dataset.preserveValue = $('setup-daily-note-format').value;
    refreshVaultLayoutCard();
  });
  $('back-btn').addEventListener('click', () => renderStep(0));
  $('notes-next-btn').addEventListener('click', () => {
    if (!trimmed('notes-dir-input')) {
      showCardError(1, 'Please choose a notes folder.');
      return;
    }
    clearCardError(1);
    renderStep(2);
  });
}
