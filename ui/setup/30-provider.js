// The provider card: the options, the provider record each kind builds, the OpenRouter model check
// and the agent-app (ACP) choice and install.

function providerSetupName(kind) {
  const ui = providerUi();
  return ui ? ui.providerSetupLabel(kind, ui.providerLabel(kind)) : kind;
}

function isSetupProviderVisible(kind) {
  const ui = providerUi();
  return ui ? ui.providerVisibleInUi(kind) : kind !== 'halvo-cloud';
}

function applyProviderDescriptorTexts() {
  const ui = providerUi();
  if (!ui) return;
  for (const element of document.querySelectorAll('[data-provider-setup-label]')) {
    element.textContent = ui.providerSetupLabel(element.dataset.providerSetupLabel, element.textContent);
  }
  for (const element of document.querySelectorAll('[data-provider-setup-description]')) {
    const description = ui.providerSetupDescription(element.dataset.providerSetupDescription, null);
    if (description) setDescriptionText(element, description);
  }
  for (const element of document.querySelectorAll('[data-provider-setup-api-key-label]')) {
    const fallback = element.textContent.replace(/ API Key$/, '');
    element.textContent = `${ui.providerSetupLabel(element.dataset.providerSetupApiKeyLabel, fallback)} API Key`;
  }
  $('api-model').placeholder = ui.providerDefaultModel('openai-api', 'Default model');
}

function applyProviderVisibility() {
  for (const kind of PROVIDER_KINDS_ON_CARD) $(`opt-${kind}`).hidden = !isSetupProviderVisible(kind);
  $('cloud-fields').hidden = !isSetupProviderVisible('halvo-cloud');
}

function firstVisibleProvider() {
  return PROVIDER_KINDS_ON_CARD.find((kind) => isSetupProviderVisible(kind)) || 'acp';
}

function setSelectedSetupProvider(kind, options = {}) {
  const previous = selectedProvider;
  if (!kind && options.allowEmpty) {
    selectedProvider = null;
    clearCardError(2);
    for (const option of document.querySelectorAll('.provider-opt')) {
      option.classList.remove('selected');
      option.setAttribute('aria-checked', 'false');
    }
    for (const panel of Object.values(PROVIDER_PANELS)) $(panel).classList.remove('visible');
    if (previous === 'acp') resetSetupAcpAuthFlow();
    refreshSetupContinueState();
    return;
  }
  const chosen = PROVIDER_KINDS_ON_CARD.includes(kind) && isSetupProviderVisible(kind) ? kind : firstVisibleProvider();
  selectedProvider = chosen;
  clearCardError(2);
  for (const option of document.querySelectorAll('.provider-opt')) {
    const on = option.dataset.provider === chosen;
    option.classList.toggle('selected', on);
    option.setAttribute('aria-checked', on ? 'true' : 'false');
  }
  for (const [panelKind, panelId] of Object.entries(PROVIDER_PANELS)) {
    const panel = $(panelId);
    $(`opt-${panelKind}`).after(panel);
    panel.classList.toggle('visible', panelKind === chosen);
  }
  if (chosen === 'openrouter-api') scheduleOpenRouterCheck();
  else {
    clearTimeout(setupOpenRouterCapabilityState.timer);
    setupOpenRouterCapabilityState.status = 'idle';
    renderOpenRouterCapabilityPanel();
  }
  if (previous === 'acp' && chosen !== 'acp') resetSetupAcpAuthFlow();
  if (chosen === 'acp') refreshSetupAcpAuthPanel();
  refreshSetupContinueState();
  if (options.refreshRuntime !== false) requestSetupRuntimeStates();
}

// ---- Provider records ----

function managedInstallValues(agent) {
  const module = acpUi();
  return module ? module.managedInstallUi(agent, { allowUninstall: false }) : null;
}

// {provider, record, activeModel, error}; non-strict answers never carry an error, only no record.
function buildSetupProviderSelection(strict) {
  const kind = selectedProvider;
  const fail = (error) => ({ provider: kind, record: null, activeModel: null, error: strict ? error : '' });
  if (!kind) return fail('Please choose how Halvo should connect to AI.');
  const ui = providerUi();
  const defaultModel = ui ? ui.providerDefaultModel(kind, null) : null;
  switch (kind) {
    case 'claude':
      return { provider: kind, record: { kind, apiKey: null, baseUrl: null, model: defaultModel || null, enabled: true }, activeModel: defaultModel || null, error: '' };
    case 'acp': {
      if (currentAcpMode() === 'manual') {
        const command = trimmed('acp-command');
        if (!command) return fail('Please enter the ACP command.');
        const args = trimmed('acp-args') ? trimmed('acp-args').split(/\s+/) : [];
        return { provider: kind, activeModel: null, error: '', record: { kind: 'acp', apiKey: null, baseUrl: null, model: null, command, args, env: null,
          agentId: trimmed('acp-agent-id') || null, installMode: 'manual', registryAgentId: null, managedVersion: null, managedDistribution: null, enabled: true } };
      }
      if (!$('acp-registry-agent').value) return fail('Please choose a curated ACP agent.');
      const agent = selectedRegistryAgent();
      if (!agent) return fail(managedInstallValues(null)?.authBlockedReason || 'Please install the selected ACP registry agent before continuing.');
      if (strict && !acpUi()?.isManagedAgentUsable(agent)) {
        return fail(managedInstallValues(agent)?.authBlockedReason || 'Please install the selected ACP registry agent before continuing.');
      }
      return { provider: kind, activeModel: null, error: '', record: { kind: 'acp', apiKey: null, baseUrl: null, model: null, command: null, args: null, env: null,
        agentId: null, installMode: 'managed', registryAgentId: agent.id, managedVersion: agent.version || null, managedDistribution: agent.distribution || null, enabled: true } };
    }
    case 'halvo-cloud': {
      const apiKey = trimmed('halvo-cloud-key');
      if (!apiKey) return fail(`Please enter your ${ui ? ui.providerSetupLabel(kind, 'provider') : 'provider'} API key.`);
      return { provider: kind, record: { kind, apiKey, baseUrl: null, model: null, enabled: true }, activeModel: null, error: '' };
    }
    case 'openai-api': {
      const baseUrl = trimmed('api-base-url');
      const apiKey = trimmed('api-key');
      if (!baseUrl) return fail('Please enter the API base URL.');
      if (!apiKey) return fail('Please enter an API key.');
      const model = trimmed('api-model') || null;
      return { provider: kind, record: { kind, apiKey, baseUrl, model, enabled: true }, activeModel: model, error: '' };
    }
    case 'anthropic-api': {
      const apiKey = trimmed('anthropic-key');
      if (!apiKey) return fail('Please enter an Anthropic-compatible API key.');
      const model = trimmed('anthropic-model') || null;
      return { provider: kind, record: { kind, apiKey, baseUrl: trimmed('anthropic-base-url') || null, model, enabled: true }, activeModel: model, error: '' };
    }
    case 'openrouter-api': {
      const apiKey = trimmed('openrouter-key');
      if (!apiKey) return fail('Please enter an OpenRouter API key.');
      const model = trimmed('openrouter-model') || defaultModel || null;
      const slug = trimmed('openrouter-provider-slug') || null;
      return { provider: kind, activeModel: model, error: '', record: { kind, apiKey, baseUrl: null, model, openrouterProviderSlug: slug,
        openrouterAllowFallbacks: slug ? $('openrouter-allow-fallbacks').checked : null, enabled: true } };
    }
    default:
      return fail('Please choose how Halvo should connect to AI.');
  }
}

function requestSetupRuntimeStates() {
  const ui = providerUi();
  if (!ui) return;
  const { record } = buildSetupProviderSelection(false);
  Promise.resolve(ui.requestRuntimeStates(invoke, record ? [record] : [], 'setup-runtime'))
    .catch((error) => console.warn('setup runtime refresh failed', error));
}

function renderProviderStateLines() {
  const ui = providerUi();
  for (const kind of ['claude', 'acp', 'openai-api']) {
    const line = $(`provider-state-${kind}`);
    if (!line || !ui) continue;
    const runtime = ui.getState(kind);
    const view = ui.providerStatusView(kind, { runtime, configured: Boolean(runtime && runtime.configured), readyText: 'available',
      missingText: '', unavailableTone: 'error' });
    line.textContent = view.text;
    line.className = 'provider-state' + (view.tone ? ' ' + view.tone : '');
  }
}

// ---- OpenRouter model check ----

function openRouterReady(request) {
  return selectedProvider === 'openrouter-api' && Boolean(request.apiKey) && Boolean(request.model);
}

// Answers the report, or null when there is none.
async function runOpenRouterCheck(force) {
  const state = setupOpenRouterCapabilityState;
  const request = openRouterRequest();
  if (!openRouterReady(request)) {
    state.status = 'idle';
    renderOpenRouterCapabilityPanel();
    return null;
  }
  if (!force && state.key === HalvoOpenRouterCheck.requestKey(request) && state.result) return state.result;
  return HalvoOpenRouterCheck.runCheck(state, request, { invoke, errorText, render: renderOpenRouterCapabilityPanel });
}

function scheduleOpenRouterCheck() {
  clearTimeout(setupOpenRouterCapabilityState.timer);
  if (!openRouterReady(openRouterRequest())) {
    setupOpenRouterCapabilityState.status = 'idle';
    renderOpenRouterCapabilityPanel();
    return;
  }
  setupOpenRouterCapabilityState.timer = setTimeout(() => runOpenRouterCheck(false), OPENROUTER_CHECK_DELAY_MS);
}

function renderOpenRouterCapabilityPanel() {
  HalvoOpenRouterCheck.showReport({
    panel: $('setup-openrouter-capability-panel'), copy: $('setup-openrouter-capability-copy'),
    tags: $('setup-openrouter-capability-chips'), refresh: $('setup-openrouter-capability-refresh'), tagClass: 'capability-chip',
    idleText: 'Enter an OpenRouter key and model to check support.',
  }, setupOpenRouterCapabilityState, openRouterReady(openRouterRequest()));
  refreshSetupContinueState();
}

function refreshSetupContinueState() {
  const status = setupOpenRouterCapabilityState.status;
  const blocked = openRouterReady(openRouterRequest()) && (status === 'checking' || status === 'error');
  $('setup-btn').disabled = blocked;
}

// ---- Agent apps from the registry ----

async function loadAcpRegistry(refresh = false, preferredId = null) {
  const status = $('acp-registry-status');
  const refreshButton = $('acp-registry-refresh-btn');
  status.textContent = refresh ? 'Refreshing curated ACP agents…' : 'Loading curated ACP agents…';
  refreshButton.disabled = true;
  try {
    const catalog = await invoke('list_acp_registry_agents', { refresh });
    acpRegistryCatalog = acpRegistryCatalogOf(catalog);
    populateAcpRegistryOptions(preferredId || $('acp-registry-agent').value);
    refreshManagedAcpPanel();
    requestSetupRuntimeStates();
  } catch (error) {
    acpRegistryCatalog = acpRegistryCatalogOf(null);
    populateAcpRegistryOptions(null);
    refreshManagedAcpPanel();
    status.textContent = (refresh ? 'Failed to refresh curated ACP agents: ' : 'Failed to load curated ACP agents: ') + errorText(error);
    $('acp-install-btn').disabled = true;
  } finally {
    refreshButton.disabled = false;
  }
}

function refreshManagedAcpPanel() {
  const manual = currentAcpMode() === 'manual';
  $('acp-managed-fields').classList.toggle('visible', !manual);
  $('acp-manual-fields').classList.toggle('visible', manual);
  if (!manual) {
    const values = managedInstallValues(selectedRegistryAgent());
    const unresolved = Boolean($('acp-registry-agent').value) && !selectedRegistryAgent();
    $('acp-registry-status').textContent = values ? values.statusText : 'Choose a curated ACP agent to install or use.';
    $('acp-managed-hint').textContent = values ? values.hintText : 'Managed ACP agent selected.';
    const install = $('acp-install-btn');
    install.textContent = values ? values.installLabel : 'Install';
    install.disabled = Boolean(setupAcpAuthState?.busy) || (!values || values.installDisabled) && !unresolved;
  }
  refreshSetupAcpAuthPanel();
}

async function installSelectedAcpAgent() {
  const status = $('acp-registry-status');
  const agentId = $('acp-registry-agent').value;
  if (!agentId) {
    status.textContent = 'Choose a curated ACP agent first.';
    return;
  }
  const label = managedInstallValues(selectedRegistryAgent())?.installLabel || 'Install';
  const install = $('acp-install-btn');
  install.disabled = true;
  status.textContent = label === 'Update' ? 'Updating ACP agent…' : label === 'Repair' ? 'Repairing ACP agent…' : 'Installing ACP agent…';
  try {
    await invoke('install_managed_acp_agent', { agentId });
    clearCardError(2);
    await loadAcpRegistry(true, agentId);
    resetSetupAcpAuthFlow('', 'ACP app installed. Click Authenticate to continue.');
  } catch (error) {
    refreshManagedAcpPanel();
    status.textContent = `${label} failed: ${errorText(error)}`;
    requestSetupRuntimeStates();
  }
}

// ---- Continue ----

async function continueFromProviderCard() {
  clearCardError(2);
  if (!notesFolderChosen()) return;
  const ui = providerUi();
  if (ui) await ui.loadResolvedDescriptors(() => invoke('list_provider_runtime_descriptors').catch(() => []));
  const selection = buildSetupProviderSelection(true);
  if (selection.error) {
    showCardError(2, selection.error);
    return;
  }
  if (selection.provider === 'openrouter-api') {
    const report = await runOpenRouterCheck(true);
    if (!report) {
      showCardError(2, setupOpenRouterCapabilityState.error || 'Could not check OpenRouter model support.');
      return;
    }
    if (report.supportsTools !== true) {
      showCardError(2, report.message || 'Could not check OpenRouter model support.');
      return;
    }
  }
  if (selection.provider === 'acp' && !setupAcpAuthState.authenticated) {
    beginSetupAcpAuthentication({ continueAfterSuccess: true });
    return;
  }
  continueSetupAfterProvider(signedInSelection(selection));
}

// With an agent app signed in, the record written is the one the sign-in answered.
function signedInSelection(selection) {
  if (selection.provider === 'acp' && setupAcpAuthState.authenticated && setupAcpAuthState.providerConfig) {
    return { ...selection, record: JSON.parse(JSON.stringify(setupAcpAuthState.providerConfig)) };
  }
  return selection;
}

function continueSetupAfterProvider(selection) {
  const layoutMode = $('setup-vault-layout-mode').value || 'preserve_existing';
  setupDraft = {
    notesDir: trimmed('notes-dir-input'),
    vaultLayoutMode: layoutMode,
    dailyNoteFormat: layoutMode === 'halvo_managed' ? 'halvo' : $('setup-daily-note-format').value || 'auto',
    theme: setupThemeDraft.theme || 'default-dark',
    customThemeColors: setupThemeDraft.customColors || null,
    providers: selection.record ? [selection.record] : [],
    selectedProvider: selection.provider,
    activeModel: selection.activeModel,
  };
  prepareOptionalFeatureDefaults();
  renderStep(3);
}

function onProviderRuntimeStates(message) {
  providerUi()?.storeStates(Array.isArray(message.states) ? message.states : []);
  renderProviderStateLines();
  refreshSetupAcpAuthPanel();
}

function wireProviderCard() {
  for (const option of document.querySelectorAll('.provider-opt')) {
    option.addEventListener('click', () => setSelectedSetupProvider(option.dataset.provider));
    option.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        setSelectedSetupProvider(option.dataset.provider);
      }
    });
  }
  const onRuntimeInput = () => {
    clearCardError(2);
    requestSetupRuntimeStates();
  };
  for (const id of ['halvo-cloud-key', 'api-base-url', 'api-key', 'api-model']) $(id).addEventListener('input', onRuntimeInput);
  for (const id of ['acp-command', 'acp-args', 'acp-agent-id']) {
    $(id).addEventListener('input', () => {
      onRuntimeInput();
      resetSetupAcpAuthFlow();
    });
  }
  const onOpenRouterInput = () => {
    clearCardError(2);
    scheduleOpenRouterCheck();
  };
  for (const id of ['openrouter-key', 'openrouter-model', 'openrouter-provider-slug']) $(id).addEventListener('input', onOpenRouterInput);
  $('openrouter-allow-fallbacks').addEventListener('change', onOpenRouterInput);
  $('setup-openrouter-capability-refresh').addEventListener('click', () => runOpenRouterCheck(true));
  $('acp-install-mode').addEventListener('change', () => {
    clearCardError(2);
    resetSetupAcpAuthFlow();
    refreshManagedAcpPanel();
    if (currentAcpMode() === 'managed' && acpRegistryCatalog.agents.length === 0) loadAcpRegistry(false);
    requestSetupRuntimeStates();
  });
  $('acp-registry-agent').addEventListener('change', () => {
    clearCardError(2);
    resetSetupAcpAuthFlow();
    refreshManagedAcpPanel();
    requestSetupRuntimeStates();
  });
  $('acp-registry-refresh-btn').addEventListener('click', () => loadAcpRegistry(true));
  $('acp-install-btn').addEventListener('click', installSelectedAcpAgent);
  $('provider-back-btn').addEventListener('click', () => {
    clearCardError(2);
    renderStep(1);
  });
  $('setup-btn').addEventListener('click', () => {
    continueFromProviderCard().catch((error) => showCardError(2, 'Error: ' + errorText(error)));
  });
}
