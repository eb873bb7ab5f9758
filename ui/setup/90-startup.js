// Start-up: the bridge, the link guard, every control, the subscriptions, then the first card.

async function readAutostartState() {
  if (!autostartAvailable()) return false;
  try {
    return (await autostart.isEnabled()) === true;
  } catch (_) {
    return false;
  }
}

function subscribe(event, handler) {
  if (typeof listen !== 'function') return;
  Promise.resolve()
    .then(() => listen(event, handler))
    .catch((error) => console.warn('subscription failed', event, error));
}

document.addEventListener('DOMContentLoaded', async () => {
  bridge = window.HalvoBridge || null;
  if (bridge && typeof bridge.invoke === 'function') invoke = (command, args) => bridge.invoke(command, args);
  listen = bridge && typeof bridge.listen === 'function' ? bridge.listen : null;
  dialogOpen = bridge && bridge.dialog && typeof bridge.dialog.open === 'function' ? bridge.dialog.open : null;
  autostart = bridge ? bridge.autostart || null : null;
  if (/Mac/.test(navigator.platform || '') || /Macintosh/.test(navigator.userAgent || '')) document.body.classList.add('platform-macos');
  const stored = getStoredThemeState();
  setupThemeDraft = { theme: BUILTIN_THEMES[stored.theme] ? stored.theme : 'default-dark', customColors: null };

  window.HalvoExternalLinks?.installLinkNavigationGuard({
    root: document,
    baseUrl: window.location.href,
    logger: console,
    openExternal: (url, options) => window.HalvoExternalLinks.openExternalUrl(url, options),
  });

  wireWelcomeCard();
  wireStorageCard();
  wireProviderCard();
  wireSetupAuth();
  wireExtrasCard();
  wireFinishCard();

  subscribe('sidecar_message', onSetupSidecarMessage);
  subscribe('sidecar_status', onSetupSidecarStatus);
  subscribe('speech_download_progress', onSpeechDownloadProgress);
  subscribe('terminal_auth_finished', onSetupTerminalAuthFinished);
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
