// The AI tab: provider rows, their records, status chips, the active-provider picker, the
// embedding switch and the OpenRouter model check.

const STATIC_ROWS = [
  { kind: 'claude', enabled: 'claude-enabled', model: 'claude-model', status: 'claude-status' },
  { kind: 'codex', enabled: 'codex-enabled', model: 'codex-model', status: 'codex-status' },
];
const CREDENTIAL_ROWS = [
  { kind: 'halvo-cloud', enabled: 'halvo-cloud-enabled', key: 'halvo-cloud-key', status: 'halvo-cloud-status' },
  { kind: 'kimi-coding', enabled: 'kimi-enabled', key: 'kimi-key', baseUrl: 'kimi-base-url', model: 'kimi-model', status: 'kimi-status' },
  { kind: 'anthropic-api', enabled: 'anthropic-enabled', key: 'anthropic-key', baseUrl: 'anthropic-base-url', model: 'anthropic-model', status: 'anthropic-status' },
  { kind: 'openai-api', enabled: 'apikey-enabled', key: 'api-key', baseUrl: 'api-base-url', model: 'api-model', tier: 'api-service-tier', status: 'apikey-status' },
  { kind: 'openrouter-api', enabled: 'openrouter-enabled', key: 'openrouter-key', model: 'openrouter-model', slug: 'openrouter-provider-slug',
    fallbacks: 'openrouter-allow-fallbacks', status: 'openrouter-status' },
];
const EMBEDDING_FIELDS = ['embed-url', 'embed-model', 'embed-key', 'embed-dims'];

let _initialProvider = '';
let runtimeDraftTimer = null;
const openRouterCheck = { key: '', status: 'idle', result: null, error: '', timer: null };

const entryOf = (providers, kind) => (Array.isArray(providers) ? providers.find((p) => p && p.kind === kind) : null) || null;
const defaultModelOf = (kind) => providerUi()?.providerDefaultModel(kind, '') || '';
const isVisibleKind = (kind) => (providerUi() ? providerUi().providerVisibleInUi(kind) : true);
const settingsLabelOf = (kind) => (providerUi() ? providerUi().providerSettingsLabel(kind, providerUi().providerLabel(kind)) : kind);

function applyDescriptorModelDefaults() {
  const ui = providerUi();
  if (!ui) return;
  for (const element of document.querySelectorAll('[data-provider-settings-label]')) {
    element.textContent = ui.providerSettingsLabel(element.dataset.providerSettingsLabel, element.textContent);
  }
  for (const element of document.querySelectorAll('[data-provider-settings-description]')) {
    const description = ui.providerSettingsDescription(element.dataset.providerSettingsDescription, null);
    if (description) setDescriptionText(element, description);
  }
  $('managed-embeddings-hint').textContent =
    'The active provider manages embeddings automatically. These manual embedding settings are disabled while that provider is active.';
  for (const row of STATIC_ROWS) {
    const select = $(row.model);
    const current = select.value;
    select.replaceChildren();
    for (const option of ui.providerModelOptions(row.kind)) {
      const element = document.createElement('option');
      element.value = String(option.value ?? '');
      element.textContent = String(option.label ?? option.value ?? '');
      select.appendChild(element);
    }
    if (current) select.value = current;
  }
  for (const kind of ['anthropic-api', 'kimi-coding', 'openai-api']) {
    const row = CREDENTIAL_ROWS.find((r) => r.kind === kind);
    $(row.model).placeholder = ui.providerDefaultModel(kind, 'Default model');
  }
}

const providerRows = () => [...document.querySelectorAll('.provider-row')];
const rowHidden = (row) => row.hidden || row.style.display === 'none';

function syncSettingsProviderVisibility() {
  for (const row of providerRows()) row.style.display = isVisibleKind(row.dataset.providerKind) ? '' : 'none';
  ensureProviderSelection();
}

function selectProviderDetail(targetId) {
  const header = document.querySelector(`.provider-header[data-provider-body="${targetId}"]`);
  const row = header?.closest('.provider-row');
  const select = row && !rowHidden(row) && !row.classList.contains('selected');
  for (const other of providerRows()) {
    other.classList.remove('selected');
    other.querySelector('.provider-chevron')?.classList.remove('open');
    other.querySelector('.provider-body')?.classList.remove('open');
  }
  if (!select) return;
  row.classList.add('selected');
  row.querySelector('.provider-chevron')?.classList.add('open');
  $(targetId).classList.add('open');
}

function ensureProviderSelection() {
  const selected = document.querySelector('.provider-row.selected');
  if (selected && rowHidden(selected)) selectProviderDetail('');
}

// ---- Filling from the record ----

function applyStaticProviderFieldValues(providers) {
  for (const row of STATIC_ROWS) {
    const entry = entryOf(providers, row.kind);
    $(row.enabled).checked = Boolean(entry) && entry.enabled !== false;
    const model = entry?.model || defaultModelOf(row.kind);
    const select = $(row.model);
    offerStoredOption(select, model);
    select.value = model || '';
  }
}

function applyCredentialProviderFieldValues(providers) {
  for (const row of CREDENTIAL_ROWS) {
    const entry = entryOf(providers, row.kind);
    $(row.enabled).checked = Boolean(entry) && entry.enabled !== false;
    $(row.key).value = entry?.apiKey || '';
    if (row.baseUrl) $(row.baseUrl).value = entry?.baseUrl || '';
    if (row.model) $(row.model).value = entry?.model || '';
    if (row.tier) $(row.tier).value = entry?.serviceTier || '';
    if (row.slug) $(row.slug).value = entry?.openrouterProviderSlug || '';
    if (row.fallbacks) $(row.fallbacks).checked = entry?.openrouterAllowFallbacks !== false;
  }
}

function applyAcpProviderFieldValues(provider) {
  $('acp-enabled').checked = Boolean(provider) && provider.enabled !== false;
  $('acp-install-mode').value = provider?.installMode === 'manual' ? 'manual' : 'managed';
  const select = $('acp-registry-agent');
  select.dataset.wanted = provider?.registryAgentId || '';
  select.value = provider?.registryAgentId || '';
  $('acp-command').value = provider?.command || '';
  $('acp-args').value = Array.isArray(provider?.args) ? provider.args.join(' ') : '';
  $('acp-agent-id').value = provider?.agentId || '';
  refreshManagedAcpPanel();
}

// ---- Building records from the rows ----

const splitArgs = (text) => (text ? text.split(/\s+/) : []);

function buildAcpRecord(options, authEnvNames) {
  const enabled = $('acp-enabled').checked;
  const mode = currentAcpMode();
  const agent = selectedRegistryAgent();
  const selection = $('acp-registry-agent').value;
  const command = trimmed('acp-command');
  const args = trimmed('acp-args');
  const label = trimmed('acp-agent-id');
  const base = { kind: 'acp', apiKey: null, baseUrl: null, model: null };
  if (options.includeIncomplete && !enabled) {
    const manual = mode === 'manual';
    return { record: { ...base, command: manual ? command || null : null, args: manual && args ? splitArgs(args) : [], env: null,
      agentId: manual ? label || null : null, installMode: mode, registryAgentId: manual ? null : selection || null,
      managedVersion: agent?.version || null, managedDistribution: agent?.distribution || null, authEnvNames, enabled: false } };
  }
  if (mode === 'managed') {
    if (options.validateIncompleteAcp && enabled) {
      if (!selection) return { error: 'Choose a curated ACP agent before saving ACP in Recommended Agent mode.' };
      if (!agent || !agent.installedVersion) return { error: 'Install the selected ACP registry agent before saving ACP in Recommended Agent mode.' };
    }
    const usable = options.includeIncomplete ? Boolean(agent) && Boolean(acpUi()?.isManagedAgentUsable(agent)) : Boolean(selection);
    if (!usable) return { record: null };
    // Without a registry answer the stored install of the same agent still describes it.
    const stored = agent ? null : entryOf(options.existingProviders, 'acp');
    const known = stored && stored.registryAgentId === selection ? stored : null;
    return { record: { ...base, command: null, args: null, env: null, agentId: null, installMode: 'managed', registryAgentId: agent?.id || selection,
      managedVersion: agent ? agent.version || null : known?.managedVersion || null,
      managedDistribution: agent ? agent.distribution || null : known?.managedDistribution || null, authEnvNames, enabled } };
  }
  if (!command) return { record: null };
  return { record: { ...base, command, args: splitArgs(args), env: null, agentId: label || null, installMode: 'manual', registryAgentId: null,
    managedVersion: null, managedDistribution: null, authEnvNames, enabled } };
}

// {providers, error}: static kinds first, then ACP, then the credential kinds.
function buildSettingsProviders(options = {}) {
  const existing = Array.isArray(options.existingProviders) ? options.existingProviders : storedConfig()?.providers || [];
  const authEnvNames = (kind) => entryOf(existing, kind)?.authEnvNames ?? null;
  const providers = [];
  for (const row of STATIC_ROWS) {
    const enabled = $(row.enabled).checked;
    if (!entryOf(existing, row.kind) && !enabled) continue;
    providers.push({ kind: row.kind, apiKey: null, baseUrl: null, model: $(row.model).value || defaultModelOf(row.kind) || null,
      authEnvNames: authEnvNames(row.kind), enabled });
  }
  const acp = buildAcpRecord({ ...options, existingProviders: existing }, authEnvNames('acp'));
  if (acp.error) return { providers: null, error: acp.error };
  if (acp.record) providers.push(acp.record);
  for (const row of CREDENTIAL_ROWS) {
    const enabled = $(row.enabled).checked;
    const apiKey = trimmed(row.key);
    if (!options.includeIncomplete && !apiKey) continue;
    if (enabled && !apiKey) continue;
    const slug = row.slug ? trimmed(row.slug) : '';
    providers.push({ kind: row.kind, apiKey: apiKey || null, baseUrl: row.baseUrl ? trimmed(row.baseUrl) || null : null,
      model: row.model ? trimmed(row.model) || null : null, serviceTier: row.tier ? trimmed(row.tier).toLowerCase() || null : null,
      openrouterProviderSlug: slug || null, openrouterAllowFallbacks: slug ? $(row.fallbacks).checked : null,
      authEnvNames: authEnvNames(row.kind), enabled });
  }
  return { providers, error: '' };
}

function buildSettingsRuntimeProviders() {
  return buildSettingsProviders({ includeIncomplete: true }).providers || [];
}

function currentProviderStatusProviders() {
  const drafts = buildSettingsRuntimeProviders();
  return drafts.length > 0 ? drafts : storedConfig()?.providers || [];
}

// Key drafts travel in these requests, so typing waits for a pause instead of sending each keystroke.
function refreshProviderRuntimeStates() {
  return providerUi()?.requestRuntimeStates(invoke, buildSettingsRuntimeProviders(), 'settings-runtime') ?? Promise.resolve();
}

function refreshProviderRuntimeStatesSoon() {
  clearTimeout(runtimeDraftTimer);
  runtimeDraftTimer = null;
  Promise.resolve()
    .then(refreshProviderRuntimeStates)
    .catch((error) => console.warn('settings runtime-state request failed', errorText(error)));
}

function refreshProviderRuntimeStatesAfterTyping() {
  clearTimeout(runtimeDraftTimer);
  runtimeDraftTimer = setTimeout(refreshProviderRuntimeStatesSoon, RUNTIME_DRAFT_DELAY_MS);
}

function onProviderRuntimeStates(message) {
  if (message.origin !== 'settings-runtime') return;
  providerUi()?.storeStates(message.states);
  checkProviders(currentProviderStatusProviders());
}

// ---- Status chips ----

function setChip(id, view) {
  const chip = $(id);
  chip.textContent = view.text;
  chip.className = 'provider-status' + (view.tone ? ' ' + view.tone : '');
}

function acpProviderStatus(conf) {
  if (!conf) return { text: 'not configured', tone: '' };
  if (conf.enabled === false) return { text: 'disabled', tone: '' };
  if (conf.installMode === 'manual') return conf.command ? { text: 'configured', tone: 'available' } : { text: 'not configured', tone: '' };
  if (!conf.registryAgentId) return { text: 'not configured', tone: '' };
  const values = managedInstallValues(selectedRegistryAgent());
  return values && values.headerStatus ? { text: values.headerStatus, tone: values.statusTone || '' } : { text: 'configured', tone: '' };
}

function checkProviders(providers) {
  const ui = providerUi();
  for (const row of [...STATIC_ROWS, ...CREDENTIAL_ROWS]) {
    const entry = entryOf(providers, row.kind);
    const options = { runtime: ui?.getState(row.kind) || null, configured: Boolean(entry), enabled: entry ? entry.enabled !== false : true };
    setChip(row.status, ui ? ui.providerStatusView(row.kind, options) : { text: entry ? 'configured' : 'not configured', tone: '' });
  }
  setChip('acp-status', acpProviderStatus(entryOf(providers, 'acp')));
}

// ---- Active provider and embeddings ----

function updateEmbeddingFields(providerKind) {
  const managed = providerKind === 'halvo-cloud';
  for (const id of EMBEDDING_FIELDS) $(id).disabled = managed;
  $('managed-embeddings-hint').hidden = !managed;
}

function populateProviderPicker(providers, activeProvider) {
  const select = $('active-provider-select');
  const candidates = (Array.isArray(providers) ? providers : []).filter((p) => p && p.enabled !== false && isVisibleKind(p.kind));
  select.replaceChildren();
  const placeholder = document.createElement('option');
  placeholder.value = '';
  placeholder.textContent = candidates.length > 0 ? 'Choose enabled provider' : 'No enabled provider';
  select.appendChild(placeholder);
  if (candidates.length === 0) {
    select.disabled = true;
    _initialProvider = '';
    updateEmbeddingFields('');
    return;
  }
  for (const provider of candidates) {
    const option = document.createElement('option');
    option.value = provider.kind;
    option.textContent = settingsLabelOf(provider.kind);
    select.appendChild(option);
  }
  select.disabled = false;
  select.value = candidates.some((p) => p.kind === activeProvider) ? activeProvider : '';
  _initialProvider = select.value;
  updateEmbeddingFields(select.value);
}

function onActiveProviderChange() {
  const value = $('active-provider-select').value;
  updateEmbeddingFields(value);
  let session = null;
  try {
    session = window.sessionStorage.getItem('halvo_session_id');
  } catch (_) {
    session = null;
  }
  $('session-warning').hidden = !(session && value !== _initialProvider);
}

function activeModelForProvider(provider) {
  if (!provider || provider.kind === 'halvo-cloud') return null;
  return provider.model || defaultModelOf(provider.kind) || null;
}

// ---- OpenRouter model check ----

function openRouterReady(request) {
  return $('openrouter-enabled').checked && Boolean(request.apiKey) && Boolean(request.model);
}

async function checkOpenRouterCapabilities(options = {}) {
  const state = openRouterCheck;
  const request = openRouterRequest();
  if (!openRouterReady(request)) {
    Object.assign(state, { key: '', status: 'idle', result: null, error: '' });
    renderOpenRouterCapabilities();
    return null;
  }
  if (!options.force && state.key === HalvoOpenRouterCheck.requestKey(request) && state.result) {
    renderOpenRouterCapabilities();
    return state.result;
  }
  return HalvoOpenRouterCheck.runCheck(state, request, { invoke, errorText, render: renderOpenRouterCapabilities });
}

function scheduleOpenRouterCapabilityCheck() {
  clearTimeout(openRouterCheck.timer);
  openRouterCheck.timer = setTimeout(() => {
    checkOpenRouterCapabilities().catch((error) => {
      Object.assign(openRouterCheck, { status: 'error', error: errorText(error) });
      renderOpenRouterCapabilities();
    });
  }, OPENROUTER_CHECK_DELAY_MS);
  renderOpenRouterCapabilities();
}

function renderOpenRouterCapabilities() {
  const ready = openRouterReady(openRouterRequest());
  HalvoOpenRouterCheck.showReport({
    panel: $('openrouter-capability-panel'), copy: $('openrouter-capability-copy'), tags: $('openrouter-capability-tags'),
    refresh: $('openrouter-capability-refresh'), tagClass: 'capability-tag',
    idleText: 'Enable OpenRouter and enter a key and model to check support.',
  }, openRouterCheck, ready);
  $('save-btn').disabled = ready && openRouterCheck.status === 'checking';
}

// Answers the message that stops the save, or '' when nothing does.
async function validateOpenRouterCapabilitiesForSave(providers) {
  const record = entryOf(providers, 'openrouter-api');
  if (!record || record.enabled === false || !record.apiKey) return '';
  const report = await checkOpenRouterCapabilities({ force: true });
  if (!report) return openRouterCheck.error || 'Could not check OpenRouter model support.';
  if (report.supportsTools !== true) return report.message || 'Could not check OpenRouter model support.';
  return '';
}

// ---- ACP agent choice (registry) ----

function managedInstallValues(agent) {
  return acpUi() ? acpUi().managedInstallUi(agent, { allowUninstall: true }) : null;
}

async function loadAcpRegistry(refresh = false, preferredId = null) {
  const status = $('acp-registry-status');
  status.textContent = refresh ? 'Refreshing curated ACP agents…' : 'Loading curated ACP agents…';
  $('acp-registry-refresh-btn').disabled = true;
  // A stored agent the registry no longer lists stays chosen, so a save does not drop it.
  const wanted = preferredId ?? ($('acp-registry-agent').value || $('acp-registry-agent').dataset.wanted || '');
  try {
    const catalog = await invoke('list_acp_registry_agents', { refresh });
    acpRegistryCatalog = acpRegistryCatalogOf(catalog);
    populateAcpRegistryOptions(wanted, { keepUnlisted: true });
    refreshManagedAcpPanel();
  } catch (error) {
    acpRegistryCatalog = acpRegistryCatalogOf(null);
    populateAcpRegistryOptions(wanted, { keepUnlisted: true });
    refreshManagedAcpPanel();
    status.textContent = (refresh ? 'Failed to refresh curated ACP agents: ' : 'Failed to load curated ACP agents: ') + errorText(error);
  } finally {
    $('acp-registry-refresh-btn').disabled = false;
  }
}

function refreshManagedAcpPanel() {
  const manual = currentAcpMode() === 'manual';
  $('acp-managed-fields').classList.toggle('visible', !manual);
  $('acp-manual-fields').classList.toggle('visible', manual);
  if (manual) return;
  const values = managedInstallValues(selectedRegistryAgent());
  $('acp-registry-status').textContent = values ? values.statusText : 'Choose a curated ACP agent to install or use.';
  $('acp-managed-hint').textContent = values ? values.hintText : '';
  $('acp-install-btn').textContent = values ? values.installLabel : 'Install';
  $('acp-install-btn').disabled = settingsSignIn.state.busy || !values || Boolean(values.installDisabled);
  $('acp-uninstall-btn').disabled = settingsSignIn.state.busy || !values || Boolean(values.uninstallDisabled);
}

async function installSelectedAcpAgent() {
  const agentId = $('acp-registry-agent').value;
  const status = $('acp-registry-status');
  if (!agentId) {
    status.textContent = 'Choose a curated ACP agent first.';
    return;
  }
  const label = managedInstallValues(selectedRegistryAgent())?.installLabel || 'Install';
  $('acp-install-btn').disabled = true;
  status.textContent = label === 'Update' ? 'Updating ACP agent…' : label === 'Repair' ? 'Repairing ACP agent…' : 'Installing ACP agent…';
  try {
    await invoke('install_managed_acp_agent', { agentId });
    await loadAcpRegistry(true, agentId);
    showToast(label === 'Update' ? 'ACP agent updated' : label === 'Repair' ? 'ACP agent repaired' : 'ACP agent installed');
    // A finished install can unblock sign-in, which the panel only learns from the draft.
    refreshAcpAuthPanelFromDraft();
  } catch (error) {
    refreshManagedAcpPanel();
    status.textContent = `${label} failed: ${errorText(error)}`;
  }
  checkProviders(currentProviderStatusProviders());
  refreshProviderRuntimeStatesSoon();
}

async function uninstallSelectedAcpAgent() {
  const agentId = $('acp-registry-agent').value;
  if (!agentId) return;
  if (!window.confirm('Remove the managed ACP install for this agent? This does not log out the provider.')) return;
  $('acp-uninstall-btn').disabled = true;
  try {
    await invoke('uninstall_managed_acp_agent', { agentId });
    await loadAcpRegistry(false, agentId);
    showToast('ACP agent removed');
    refreshAcpAuthPanelFromDraft();
  } catch (error) {
    refreshManagedAcpPanel();
    $('acp-registry-status').textContent = 'Uninstall failed: ' + errorText(error);
  }
  checkProviders(currentProviderStatusProviders());
  refreshProviderRuntimeStatesSoon();
}

// ---- Wiring ----

function wireProviderRows() {
  for (const header of document.querySelectorAll('.provider-header')) {
    header.addEventListener('click', () => selectProviderDetail(header.dataset.providerBody));
  }
  const onEdit = (id, typing) => {
    const element = $(id);
    if (!element) return;
    const openRouter = id.startsWith('openrouter-');
    element.addEventListener(typing ? 'input' : 'change', () => {
      if (typing) refreshProviderRuntimeStatesAfterTyping();
      else refreshProviderRuntimeStatesSoon();
      if (openRouter) scheduleOpenRouterCapabilityCheck();
    });
  };
  for (const row of STATIC_ROWS) {
    onEdit(row.enabled, false);
    onEdit(row.model, false);
  }
  for (const row of CREDENTIAL_ROWS) {
    onEdit(row.enabled, false);
    for (const id of [row.key, row.baseUrl, row.model, row.slug]) if (id) onEdit(id, true);
    if (row.fallbacks) onEdit(row.fallbacks, false);
  }
  $('openrouter-capability-refresh').addEventListener('click', () => checkOpenRouterCapabilities({ force: true }));
  $('active-provider-select').addEventListener('change', onActiveProviderChange);
  $('acp-install-mode').addEventListener('change', () => {
    refreshManagedAcpPanel();
    checkProviders(currentProviderStatusProviders());
  });
  $('acp-registry-agent').addEventListener('change', () => {
    refreshManagedAcpPanel();
    checkProviders(currentProviderStatusProviders());
  });
  $('acp-registry-refresh-btn').addEventListener('click', () => loadAcpRegistry(true));
  $('acp-install-btn').addEventListener('click', installSelectedAcpAgent);
  $('acp-uninstall-btn').addEventListener('click', uninstallSelectedAcpAgent);
}
