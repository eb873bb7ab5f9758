// Start-up: the bridge, the link guard, every control, the subscriptions, then the first card.

document.addEventListener('DOMContentLoaded', async () => {
  connectBridge(window.HalvoBridge || null);
  if (/Mac/.test(navigator.platform || '') || /Macintosh/.test(navigator.userAgent || '')) document.body.classList.add('platform-macos');
  const stored = getStoredThemeState();
  setupThemeDraft = { theme: BUILTIN_THEMES[stored.theme] ? stored.theme : 'default-dark', customColors: null };

  installLinkGuard();

  wireWelcomeCard();
  wireStorageCard();
  wireProviderCard();
  wireSetupAuth();
  wireExtrasCard();
  wireFinishCard();

  subscribe('sidecar_message', onSetupSidecarMessage);
  subscribe('sidecar_status', setupSignIn.onSidecarStatus);
  subscribe('speech_download_progress', onSpeechDownloadProgress);
  subscribe('terminal_auth_finished', setupSignIn.onTerminalFinished);
  subscribe('acp_install_progress', onAcpInstallProgress);

  const ui = providerUi();
  const descriptorsLoaded = ui
    ? ui.loadResolvedDescriptors(() => invoke('list_provider_runtime_descriptors').catch(() => []))
    : Promise.resolve({});
  descriptorsLoaded.then(() => {
    applyProviderDescriptorTexts();
    applyProviderVisibility();
    setSelectedSetupProvider('', { allowEmpty: true, refreshRuntime: false });
    renderProviderStateLines();
    requestSetupRuntimeStates();
  });

  renderThemeGrid();
  applyTheme(setupThemeDraft.theme, null, { persist: false });
  refreshVaultLayoutCard();
  applyProviderVisibility();
  setSelectedSetupProvider(firstVisibleProvider(), { refreshRuntime: false });

  setupAutostartEnabled = await readAutostartState();
  $('setup-start-at-login-toggle').checked = setupAutostartEnabled;
  refreshSetupBackgroundUi();

  refreshWelcomeContinue();
  renderStep(0);
  refreshManagedAcpPanel();
  loadAcpRegistry(false);
  window.halvoIcons?.createIcons();
  await loadSetupAnalyticsStatus();
});
