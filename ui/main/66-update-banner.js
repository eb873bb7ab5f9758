// The update banner: shown only when an update is ready to install or its background download
// failed. "Later" hides it for that status, version and error until the updater leaves those
// states.

let desktopUpdaterSnapshot = null;
let dismissedUpdaterBannerKey = '';

function updaterBannerKey(snapshot) {
  if (!snapshot || !snapshot.latestVersion) return '';
  return [snapshot.status, snapshot.latestVersion, snapshot.error || ''].join(':');
}

function clearUpdateBanner() {
  const banner = document.getElementById('update-banner');
  banner.replaceChildren();
  banner.hidden = true;
  banner.className = 'banner update-banner';
  syncBannerArea();
}

function renderUpdateBanner(kind, message, actions) {
  const banner = document.getElementById('update-banner');
  banner.hidden = false;
  banner.className = 'banner update-banner' + (kind ? ' ' + kind : '');
  const icon = document.createElement('i');
  icon.dataset.halvoIcon = kind === 'warning' ? 'download' : 'refresh-cw';
  icon.setAttribute('width', '14');
  icon.setAttribute('height', '14');
  const text = document.createElement('span');
  text.textContent = message;
  banner.replaceChildren(icon, document.createTextNode(' '), text);
  if (actions && actions.length) {
    const spacer = document.createElement('span');
    spacer.className = 'banner-spacer';
    banner.append(spacer);
    for (const action of actions) {
      banner.append(makeBannerBtn(action.label, () => {
        Promise.resolve()
          .then(() => action.onClick())
          .catch((error) => renderUpdateBanner('warning', String(error && error.message ? error.message : error)));
      }));
    }
  }
  syncBannerArea();
  if (window.halvoIcons) window.halvoIcons.createIcons();
}

function dismissUpdateBanner(key) {
  dismissedUpdaterBannerKey = key;
  clearUpdateBanner();
}

function applyDesktopUpdaterBanner(snapshot) {
  desktopUpdaterSnapshot = snapshot && typeof snapshot === 'object' ? snapshot : null;
  if (!desktopUpdaterSnapshot || desktopUpdaterSnapshot.configured === false) {
    clearUpdateBanner();
    return;
  }
  const { status, latestVersion, error } = desktopUpdaterSnapshot;
  const key = updaterBannerKey(desktopUpdaterSnapshot);
  const fresh = key !== '' && key !== dismissedUpdaterBannerKey;
  if (fresh && status === 'ready') {
    renderUpdateBanner('', `Update ${latestVersion} is ready. Restart Halvo to install it.`, [
      { label: 'Restart to Update', onClick: installReadyDesktopUpdate },
      { label: 'Later', onClick: () => dismissUpdateBanner(key) },
    ]);
    return;
  }
  if (fresh && status === 'available' && error) {
    renderUpdateBanner('warning', `Update ${latestVersion} is available, but the background download failed.`, [
      { label: 'Retry Download', onClick: retryDesktopUpdateDownload },
      { label: 'Later', onClick: () => dismissUpdateBanner(key) },
    ]);
    return;
  }
  if (status !== 'ready' && !(status === 'available' && error)) dismissedUpdaterBannerKey = '';
  clearUpdateBanner();
}

// The install restarts the program: an open note's edits are saved first (after a save already
// under way), or given up only when the user agrees.
async function saveNoteEditsBeforeRestart() {
  if (typeof hasLocalNoteDraft !== 'function') return true;
  for (let round = 0; round < 3 && hasLocalNoteDraft(); round += 1) {
    while (noteSaveInFlight) await new Promise((resolve) => setTimeout(resolve, 50));
    if (!hasLocalNoteDraft() || noteConflict) break;
    if ((await saveActiveNote()) !== true) break;
  }
  return !hasLocalNoteDraft() || window.confirm('Discard local note edits?');
}

async function installReadyDesktopUpdate() {
  if (!(await saveNoteEditsBeforeRestart())) return;
  renderUpdateBanner('', 'Installing update and restarting Halvo…');
  await invoke('install_desktop_update');
}

async function retryDesktopUpdateDownload() {
  const latest = (desktopUpdaterSnapshot && desktopUpdaterSnapshot.latestVersion) || 'the latest version';
  renderUpdateBanner('', `Retrying download for ${latest}…`);
  await invoke('download_desktop_update');
}

pageHooks.applyDesktopUpdateState = applyDesktopUpdaterBanner;
pageHooks.onDesktopUpdaterState = (event) => applyDesktopUpdaterBanner(event ? event.payload : null);
