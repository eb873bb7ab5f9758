// Start-up: the bridge, the link guard, tabs, every control, then the record.

document.addEventListener('DOMContentLoaded', async () => {
  connectBridge(window.HalvoBridge || null);
  installLinkGuard();

  wireTabs();
  settingsThemeDraft = initialThemeDraft();
  wireThemePicker();
  wireVaultLayout();
  wireVaultOps();
  wireProviderRows();
  wireAcpAuthPanel();
  wireLaunchControls();
  wireTelegram();
  wireSpeech();
  wireDesktopUpdates();
  wireFooter();
  subscribe('sidecar_message', (event) => {
    let message = event?.payload;
    if (typeof message === 'string') {
      try {
        message = JSON.parse(message);
      } catch (_) {
        return;
      }
    }
    if (message && message.type === 'provider_runtime_states') onProviderRuntimeStates(message);
    else if (message && message.origin === 'settings-auth') settingsSignIn.handleMessage(message);
  });
  subscribe('acp_install_progress', onAcpInstallProgress);

  renderThemeGrid();
  refreshSpeechUI();
  syncSettingsProviderVisibility();
  loadDesktopUpdateState();
  await loadConfig();
  trackEvent('screen_view');
  refreshSettingsBuildInfo();
  window.halvoIcons?.createIcons();
  document.body.dataset.loaded = 'true';
});
