// The "App Updates" section: it follows the updater's snapshot (loaded once, then every
// desktop_updater_state) and lets the user check, download and install by hand.

let desktopUpdaterSnapshot = null;
let desktopUpdaterBusy = false;

function desktopUpdaterConfigured(snapshot = desktopUpdaterSnapshot) {
  return Boolean(snapshot) && snapshot.configured !== false;
}

function setDesktopUpdateStatus(kind, message) {
  const line = $('desktop-update-status');
  line.className = 'provider-auth-status-line' + (kind ? ' ' + kind : '');
  line.textContent = message;
}

function setDesktopUpdaterBusy(isBusy) {
  desktopUpdaterBusy = Boolean(isBusy);
  const configured = desktopUpdaterConfigured();
  const status = desktopUpdaterSnapshot ? desktopUpdaterSnapshot.status : 'idle';
  $('desktop-update-check-btn').disabled = desktopUpdaterBusy || !configured;
  $('desktop-update-download-btn').disabled = desktopUpdaterBusy || status !== 'available';
  $('desktop-update-install-btn').disabled = desktopUpdaterBusy || status !== 'ready';
}

// Status line (tone), and whether Download and Install show, by the snapshot's status.
function desktopUpdateView(snapshot) {
  const latest = snapshot.latestVersion || '';
  switch (snapshot.status) {
    case 'ready': return ['success', `Version ${latest} is ready to install.`, false, true];
    case 'downloading': return ['', `Downloading version ${latest} in the background…`, false, false];
    case 'checking': return ['', 'Checking for updates…', false, false];
    case 'available':
      return snapshot.error
        ? ['error', `Version ${latest} is available, but download failed: ${snapshot.error}`, true, false]
        : ['', `Version ${latest} is available.`, false, false];
    case 'up_to_date': return ['success', `You’re up to date on ${snapshot.currentVersion}.`, false, false];
    case 'error': return ['error', snapshot.error || 'Update check failed.', false, false];
    default: return ['', 'Check the beta feed for a newer desktop release.', false, false];
  }
}

function applyDesktopUpdaterSnapshot(snapshot) {
  desktopUpdaterSnapshot = snapshot && typeof snapshot === 'object' ? snapshot : null;
  const configured = desktopUpdaterConfigured();
  const current = (desktopUpdaterSnapshot && desktopUpdaterSnapshot.currentVersion) || 'unknown';
  $('desktop-update-version').textContent = configured ? `Halvo ${current}` : `Halvo ${current} (updates unavailable in this build)`;
  const notes = String((desktopUpdaterSnapshot && desktopUpdaterSnapshot.notes) || '').trim();
  $('desktop-update-notes').textContent = notes;
  $('desktop-update-notes').hidden = !notes;
  if (!configured) {
    setDesktopUpdateStatus('error', 'Updater is not configured for this build.');
    $('desktop-update-download-btn').hidden = true;
    $('desktop-update-install-btn').hidden = true;
    setDesktopUpdaterBusy(false);
    return;
  }
  const [tone, text, showDownload, showInstall] = desktopUpdateView(desktopUpdaterSnapshot);
  setDesktopUpdateStatus(tone, text);
  $('desktop-update-download-btn').hidden = !showDownload;
  $('desktop-update-install-btn').hidden = !showInstall;
  setDesktopUpdaterBusy(desktopUpdaterSnapshot.status === 'checking' || desktopUpdaterSnapshot.status === 'downloading');
}

async function loadDesktopUpdateState() {
  try {
    applyDesktopUpdaterSnapshot(await invoke('get_desktop_update_state'));
  } catch (error) {
    setDesktopUpdateStatus('error', 'Failed to load updater state: ' + errorText(error));
    $('desktop-update-version').textContent = 'Halvo';
    $('desktop-update-notes').hidden = true;
    $('desktop-update-check-btn').disabled = true;
    $('desktop-update-download-btn').hidden = true;
    $('desktop-update-install-btn').hidden = true;
  }
}

// Runs one updater command with the busy state on; its answer is the new snapshot.
async function runDesktopUpdateCommand(command, statusText, failurePrefix) {
  setDesktopUpdateStatus('', statusText);
  setDesktopUpdaterBusy(true);
  try {
    const snapshot = await invoke(command);
    applyDesktopUpdaterSnapshot(snapshot);
    return snapshot;
  } catch (error) {
    setDesktopUpdaterBusy(false);
    setDesktopUpdateStatus('error', failurePrefix + errorText(error));
    return null;
  }
}

async function checkForDesktopUpdates() {
  const snapshot = await runDesktopUpdateCommand('check_for_desktop_update', 'Checking the beta desktop feed…', 'Update check failed: ');
  if (!snapshot) return;
  const latest = snapshot.latestVersion || '';
  const toast = { up_to_date: 'You are up to date', ready: `Update ${latest} is ready to install`,
    downloading: `Downloading update ${latest}` }[snapshot.status];
  if (toast) showToast(toast);
}

async function downloadDesktopUpdate() {
  const latest = (desktopUpdaterSnapshot && desktopUpdaterSnapshot.latestVersion) || '';
  const snapshot = await runDesktopUpdateCommand('download_desktop_update', `Downloading version ${latest}…`, 'Download failed: ');
  if (snapshot && snapshot.status === 'ready') showToast(`Update ${snapshot.latestVersion || ''} downloaded`);
}

async function installDesktopUpdate() {
  if (!window.confirm('Install the downloaded update and relaunch Halvo now?')) return;
  setDesktopUpdateStatus('', 'Installing update and restarting Halvo…');
  setDesktopUpdaterBusy(true);
  try {
    await invoke('install_desktop_update');
  } catch (error) {
    setDesktopUpdaterBusy(false);
    setDesktopUpdateStatus('error', 'Install failed: ' + errorText(error));
  }
}

function wireDesktopUpdates() {
  $('desktop-update-check-btn').addEventListener('click', () => checkForDesktopUpdates());
  $('desktop-update-download-btn').addEventListener('click', () => downloadDesktopUpdate());
  $('desktop-update-install-btn').addEventListener('click', () => installDesktopUpdate());
  subscribe('desktop_updater_state', (event) => applyDesktopUpdaterSnapshot(event?.payload));
}
