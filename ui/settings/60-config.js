// Loading the record into the form and writing the draft back.

const SIDEBAR_SWITCHES = [['sidebar-visible-toggle', 'sidebarVisible'], ['sidebar-show-timestamps-toggle', 'sidebarShowTimestamps'],
  ['sidebar-show-counts-toggle', 'sidebarShowCounts']];

function showLoadFailure(error) {
  console.error('settings load failed', error);
  $('vault-layout-status-copy').textContent = 'Could not load vault layout status.';
  $('migration-status-copy').textContent = 'Could not load workspace migrations.';
}

async function loadConfig() {
  try {
    const [config, autostartState, , analyticsStatus] = await Promise.all([
      invoke('get_config'),
      readAutostartState(),
      providerUi() ? providerUi().loadResolvedDescriptors(() => invoke('list_provider_runtime_descriptors').catch(() => [])) : null,
      invoke('get_analytics_status').catch(() => null),
    ]);
    const record = config && typeof config === 'object' ? config : {};
    window._halvoConfig = record;
    applyDescriptorModelDefaults();
    syncSettingsProviderVisibility();

    $('notes-dir').value = record.notesDir || '';
    const embedding = record.embedding || null;
    $('embed-url').value = embedding?.baseUrl || '';
    $('embed-model').value = embedding?.model || '';
    $('embed-key').value = embedding?.apiKey || '';
    $('embed-dims').value = embedding && embedding.dimensions != null ? String(embedding.dimensions) : '';

    const providers = Array.isArray(record.providers) ? record.providers : [];
    applyStaticProviderFieldValues(providers);
    applyAcpProviderFieldValues(entryOf(providers, 'acp'));
    applyCredentialProviderFieldValues(providers);
    scheduleOpenRouterCapabilityCheck();

    const ui = record.ui && typeof record.ui === 'object' ? record.ui : null;
    if (ui) {
      for (const [id, key] of SIDEBAR_SWITCHES) $(id).checked = ui[key] === true;
      $('compact-assistant-replies-toggle').checked = ui.compactAssistantReplies === true;
      $('run-in-tray-toggle').checked = ui.runInTray === true;
      $('launch-minimized-on-login-toggle').checked = ui.launchMinimizedOnLogin === true;
      $('speech-transcription-mode').value = ui.speechTranscriptionMode || 'local_whisper';
      fillSpeechModelSelect(ui.speechModel || '');
      const draft = resolveThemeDraft(ui);
      openThemeGroup = null;
      applySettingsThemeDraft(draft.theme, draft.customColors, { persist: true });
    } else {
      for (const [id] of SIDEBAR_SWITCHES) $(id).checked = false;
      $('run-in-tray-toggle').checked = false;
      $('launch-minimized-on-login-toggle').checked = false;
      $('speech-transcription-mode').value = 'local_whisper';
    }

    applyAnalyticsStatus(analyticsStatus || { enabled: record.analytics?.enabled === true });
    autostartEnabled = autostartState;
    $('start-at-login-toggle').checked = autostartState;
    refreshStartupPreferenceUi();

    checkProviders(providers);
    $('telegram-enabled-toggle').checked = record.telegram?.enabled === true;
    await loadAcpRegistry(false, entryOf(providers, 'acp')?.registryAgentId || '');
    checkProviders(providers);
    refreshAcpAuthPanel(providers);

    $('telegram-link-code-output').value = '';
    populateTelegramProviderPicker(providers, record.telegram?.botProvider || '');
    populateProviderPicker(providers, ui?.activeProvider || '');
    refreshTelegramStatus(record);
    refreshTelegramStartupRecommendation();
    refreshProviderRuntimeStatesSoon();

    await loadVaultLayoutStatus(record.notesDir || '');
    await loadMigrationStatuses();
  } catch (error) {
    showLoadFailure(error);
  }
}

// The leading decimal digits of the field; empty means the default.
function embeddingDimensions() {
  const text = String($('embed-dims').value || '').trim();
  if (!text) return DEFAULT_EMBEDDING_DIMENSIONS;
  const match = /^(\d+)/.exec(text);
  const value = match ? Number.parseInt(match[1], 10) : 0;
  return value > 0 ? value : null;
}

const embeddingFieldsFilled = () => Boolean(trimmed('embed-url') || trimmed('embed-model'));

async function restoreAutostart(previous) {
  try {
    await (previous ? autostart.enable() : autostart.disable());
  } catch (_) {
    // the switch below still shows what the page asked for last
  }
  autostartEnabled = previous;
  $('start-at-login-toggle').checked = previous;
  refreshStartupPreferenceUi();
}

async function saveConfig(options = {}) {
  const wantsToast = options.showToast !== false;
  const validateAcp = options.validateAcp === true;
  // Checked before anything changes, so a refused save leaves launch at login alone.
  if (embeddingFieldsFilled() && $('active-provider-select').value !== 'halvo-cloud' && embeddingDimensions() === null) {
    alert('Please enter a valid positive embedding dimension count.');
    return false;
  }
  const wantedAutostart = $('start-at-login-toggle').checked;
  const previousAutostart = autostartEnabled;
  let autostartChanged = false;
  if (wantedAutostart !== autostartEnabled) {
    if (!autostartAvailable()) {
      alert('Start at login is unavailable in this build.');
      return false;
    }
    try {
      await (wantedAutostart ? autostart.enable() : autostart.disable());
    } catch (error) {
      alert('Could not update Start Halvo at login: ' + errorText(error));
      return false;
    }
    autostartEnabled = wantedAutostart;
    autostartChanged = true;
  }
  try {
    const stored = (await invoke('get_config')) || {};
    const storedProviders = Array.isArray(stored.providers) ? stored.providers : [];
    const known = providerUi() ? providerUi().knownProviderKinds() : new Set();
    const kept = storedProviders.filter((provider) => provider && !known.has(provider.kind));
    const built = buildSettingsProviders({ existingProviders: storedProviders, validateIncompleteAcp: validateAcp });
    if (built.error) {
      alert(built.error);
      return false;
    }
    const providers = [...kept, ...built.providers];
    const refusal = await validateOpenRouterCapabilitiesForSave(providers);
    if (refusal) {
      alert(refusal);
      return false;
    }

    const storedUi = stored.ui && typeof stored.ui === 'object' ? stored.ui : {};
    const enabled = providers.filter((provider) => provider && provider.enabled !== false);
    const picked = $('active-provider-select').value;
    let activeProvider = null;
    let activeModel = null;
    if (picked && enabled.some((provider) => provider.kind === picked)) {
      activeProvider = picked;
      activeModel = activeModelForProvider(enabled.find((provider) => provider.kind === picked));
    } else if (!picked && storedUi.activeProvider && enabled.some((provider) => provider.kind === storedUi.activeProvider)
      && !isVisibleKind(storedUi.activeProvider)) {
      activeProvider = storedUi.activeProvider;
      activeModel = storedUi.activeModel ?? null;
    }

    const notesDir = trimmed('notes-dir') || stored.notesDir;
    const embedding = activeProvider === 'halvo-cloud' || !embeddingFieldsFilled() ? null
      : { baseUrl: trimmed('embed-url'), model: trimmed('embed-model'), apiKey: trimmed('embed-key'), dimensions: embeddingDimensions() };
    if (embedding && embedding.dimensions === null) {
      throw new Error('Please enter a valid positive embedding dimension count.');
    }
    const config = {
      ...stored,
      notesDir,
      providers,
      embedding,
      ui: {
        ...storedUi,
        theme: settingsThemeDraft.theme || 'default-dark',
        customThemeColors: settingsThemeDraft.customColors || null,
        sidebarVisible: $('sidebar-visible-toggle').checked,
        sidebarShowTimestamps: $('sidebar-show-timestamps-toggle').checked,
        sidebarShowCounts: $('sidebar-show-counts-toggle').checked,
        compactAssistantReplies: $('compact-assistant-replies-toggle').checked,
        runInTray: $('run-in-tray-toggle').checked,
        launchMinimizedOnLogin: $('launch-minimized-on-login-toggle').checked,
        activeProvider,
        activeModel,
        speechTranscriptionMode: $('speech-transcription-mode').value || 'local_whisper',
        speechModel: $('speech-model-select').value || storedUi.speechModel || null,
        vaultLayoutPreferences: vaultLayoutPreferencesFor(notesDir, storedUi.vaultLayoutPreferences),
      },
      telegram: { ...(stored.telegram || {}), enabled: $('telegram-enabled-toggle').checked, botProvider: $('telegram-provider-select').value || null },
      analytics: { ...(stored.analytics || {}), enabled: $('analytics-enabled-toggle').checked },
    };

    try {
      await invoke('set_config', { config });
    } catch (error) {
      if (autostartChanged) await restoreAutostart(previousAutostart);
      throw error;
    }

    const [saved, analyticsStatus] = await Promise.all([invoke('get_config'), invoke('get_analytics_status').catch(() => null)]);
    const record = saved && typeof saved === 'object' ? saved : config;
    window._halvoConfig = record;
    if (autostartAvailable()) {
      try {
        autostartEnabled = (await autostart.isEnabled()) === true;
      } catch (_) {
        autostartEnabled = wantedAutostart;
      }
    } else {
      autostartEnabled = false;
    }
    $('start-at-login-toggle').checked = autostartEnabled;

    const savedUi = record.ui || config.ui;
    const savedProviders = Array.isArray(record.providers) ? record.providers : providers;
    const draft = resolveThemeDraft(savedUi);
    applySettingsThemeDraft(draft.theme, draft.customColors, { persist: true });
    $('sidebar-show-timestamps-toggle').checked = savedUi.sidebarShowTimestamps === true;
    $('sidebar-show-counts-toggle').checked = savedUi.sidebarShowCounts === true;
    $('run-in-tray-toggle').checked = savedUi.runInTray === true;
    $('launch-minimized-on-login-toggle').checked = savedUi.launchMinimizedOnLogin === true;
    if (analyticsStatus) applyAnalyticsStatus(analyticsStatus);
    refreshStartupPreferenceUi();

    checkProviders(savedProviders);
    refreshManagedAcpPanel();
    refreshAcpAuthPanel(savedProviders);
    populateTelegramProviderPicker(savedProviders, record.telegram?.botProvider || '');
    refreshTelegramStatus(record);
    populateProviderPicker(savedProviders, savedUi.activeProvider || '');
    refreshProviderRuntimeStatesSoon();

    trackEvent('settings_saved');
    if (wantsToast) showToast('Settings saved');
    return true;
  } catch (error) {
    alert('Failed to save: ' + errorText(error));
    return false;
  }
}

async function refreshSettingsBuildInfo() {
  const line = $('settings-build-info');
  try {
    const info = await invoke('get_build_info');
    if (!info || info.profile === 'release') return;
    console.info('[halvo settings build]', info);
    const main = document.createElement('div');
    main.className = 'settings-build-main';
    main.textContent = String(info.fingerprint || '');
    const source = document.createElement('div');
    source.className = 'settings-build-source';
    source.textContent = String(info.sourceRoot || info.manifestDir || '');
    line.replaceChildren(main, source);
    line.title = String(info.manifestDir || '');
    line.hidden = false;
  } catch (error) {
    console.error('settings get_build_info failed:', error);
  }
}

function wireFooter() {
  $('save-btn').addEventListener('click', async () => {
    if (await saveConfig()) invoke('close_settings').catch((error) => console.error('close_settings failed', error));
  });
  $('cancel-btn').addEventListener('click', () => {
    invoke('close_settings').catch((error) => console.error('close_settings failed', error));
  });
}
