// The vault layout selects. Only the answer of the newest layout request fills them: an older
// answer for a folder typed earlier would otherwise set the mode saved for the current one.

let vaultLayoutStatus = null;
let vaultLayoutRefreshTimer = null;
let vaultLayoutRequest = 0;

function setLayoutSelects(mode, dailyFormat) {
  const modeSelect = $('vault-layout-mode');
  const daily = $('vault-daily-note-format');
  modeSelect.value = mode;
  modeSelect.dataset.previousValue = mode;
  daily.value = dailyFormat;
  daily.dataset.preserveValue = dailyFormat;
}

async function loadVaultLayoutStatus(folderText) {
  const notesDir = String(folderText ?? '').trim();
  const request = ++vaultLayoutRequest;
  if (!notesDir) {
    vaultLayoutStatus = null;
    setLayoutSelects('preserve_existing', 'auto');
    updateVaultLayoutUi();
    return;
  }
  const status = await invoke('get_vault_layout_status', { notesDir });
  if (request !== vaultLayoutRequest) return;
  vaultLayoutStatus = status || null;
  setLayoutSelects(status?.mode || 'preserve_existing', status?.dailyNoteFormat || 'auto');
  updateVaultLayoutUi();
}

function onLayoutDetectionFailure(error) {
  vaultLayoutStatus = null;
  showLayoutDetectionFailure('vault-layout-status-copy', 'vault-daily-note-format-hint', error);
}

function updateVaultLayoutUi() {
  const mode = $('vault-layout-mode').value;
  const daily = $('vault-daily-note-format');
  if (mode === 'halvo_managed') {
    if (daily.value !== 'halvo') daily.dataset.preserveValue = daily.value;
    daily.value = 'halvo';
    daily.disabled = true;
  } else {
    daily.disabled = false;
    if (daily.value === 'halvo') daily.value = daily.dataset.preserveValue || 'auto';
  }
  const status = $('vault-layout-status-copy');
  const hint = $('vault-daily-note-format-hint');
  if (!trimmed('notes-dir')) {
    status.textContent = 'Choose a notes directory to detect the current vault layout.';
    hint.textContent = 'Auto-detect will follow the layout Halvo detects for this folder.';
    return;
  }
  const layout = vaultLayoutStatus || {};
  status.textContent = [
    `Detected: ${layout.detectedLabel || 'Unknown layout'}.`,
    layout.hasExistingNotes ? 'Existing notes were found.' : 'No existing notes were found yet.',
    mode === 'halvo_managed' ? 'Halvo will use its managed layout for future writes.'
      : 'Halvo will preserve the existing folder layout and avoid reorganizing files.',
  ].join(' ');
  hint.textContent = dailyFormatHint(mode, daily.value, layout);
}

function onVaultLayoutModeChange() {
  confirmLayoutModeChange($('vault-layout-mode'), vaultLayoutStatus, updateVaultLayoutUi);
}

function scheduleVaultLayoutRefresh() {
  clearTimeout(vaultLayoutRefreshTimer);
  vaultLayoutRefreshTimer = setTimeout(() => {
    const request = vaultLayoutRequest + 1;
    loadVaultLayoutStatus(trimmed('notes-dir')).catch((error) => {
      if (request === vaultLayoutRequest) onLayoutDetectionFailure(error);
    });
  }, LAYOUT_REFRESH_DELAY_MS);
}

// The entry of the current folder replaces any stored one; entries of other folders stay.
function vaultLayoutPreferencesFor(notesDir, stored) {
  const list = Array.isArray(stored) ? stored.filter((entry) => !(entry && entry.notesDir === notesDir)) : [];
  const mode = $('vault-layout-mode').value || 'preserve_existing';
  list.push({ notesDir, mode, dailyNoteFormat: mode === 'halvo_managed' ? 'halvo' : $('vault-daily-note-format').value || 'auto' });
  return list;
}

function wireVaultLayout() {
  $('notes-dir').addEventListener('input', scheduleVaultLayoutRefresh);
  $('vault-layout-mode').addEventListener('change', onVaultLayoutModeChange);
  $('vault-daily-note-format').addEventListener('change', updateVaultLayoutUi);
}
