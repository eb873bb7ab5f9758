// Providers in the main window: the composer's "AI" select, the configuration applied to the chat,
// runtime states and the readiness check before a message is sent, and what the window does when
// the configuration, the vault or the provider changes.

const runtimeUi = () => window.HalvoProviderRuntimeUi || null;

function providerLabel(kind) {
  const module = runtimeUi();
  return module ? module.providerLabel(kind) : kind || 'provider';
}

function getProviderRuntimeState(kind) {
  const module = runtimeUi();
  return module ? module.getState(kind) : null;
}

function storeProviderRuntimeStates(states) {
  const module = runtimeUi();
  if (module) module.storeStates(states);
}

function refreshProviderRuntimeStates() {
  const module = runtimeUi();
  const providers = window._halvoConfig && Array.isArray(window._halvoConfig.providers) ? window._halvoConfig.providers : [];
  return module ? module.requestRuntimeStates(invoke, providers, 'main-chat-runtime') : Promise.resolve();
}

function populateProviderSelect(providers, activeProvider) {
  const select = document.getElementById('library-provider');
  const enabled = (Array.isArray(providers) ? providers : []).filter((provider) => provider && provider.kind && provider.enabled !== false)
    .map((provider) => provider.kind);
  if (!select) return { enabled, selected: '' };
  const placeholder = document.createElement('option');
  placeholder.value = '';
  placeholder.textContent = 'Choose provider';
  const options = [placeholder];
  for (const kind of enabled) {
    const option = document.createElement('option');
    option.value = kind;
    option.textContent = providerLabel(kind);
    options.push(option);
  }
  select.replaceChildren(...options);
  const selected = activeProvider && enabled.includes(activeProvider) ? activeProvider : '';
  select.value = selected;
  return { enabled, selected };
}

// The sidebar and the theme take their parts of the configuration themselves (at start-up and on
// `config_changed`, `theme_changed`); this applies the chat's.
function applyConfigToMainChat(cfg, activeProviderOverride) {
  const config = cfg || {};
  window._halvoConfig = config;
  const ui = config.ui || {};
  compactAssistantReplies = ui.compactAssistantReplies === true;
  populateProviderSelect(config.providers || [], activeProviderOverride || ui.activeProvider || '');
  Promise.resolve().then(refreshProviderRuntimeStates).catch(() => {});
}

async function reloadMainChatConfig(activeProviderOverride, options) {
  const config = await invoke('get_config');
  applyConfigToMainChat(config, activeProviderOverride, options);
  return config;
}

// The banner text and action that tell the user what a provider needs before it can answer.
function buildProviderAuthFallback(kind, explicitMessage) {
  const module = runtimeUi();
  const mode = module ? module.providerAuthMode(kind) : null;
  const label = providerLabel(kind);
  const openSettings = { actionLabel: 'Open Settings', action: () => invoke('open_settings', { tab: 'ai-providers' }) };
  const explicit = explicitMessage == null ? '' : String(explicitMessage).trim();
  if (explicit) return Object.assign({ message: explicit }, mode === 'none' ? {} : openSettings);
  const runtime = getProviderRuntimeState(kind);
  if (runtime && runtime.available !== true && module) {
    const view = module.providerStatusView(kind, { runtime, configured: runtime.configured === true });
    return Object.assign({ message: label + ' is unavailable right now. ' + view.text + '.' }, mode === 'none' ? {} : openSettings);
  }
  if (mode === 'config') return Object.assign({ message: label + ' needs credentials in Settings before it can continue.' }, openSettings);
  if (mode === 'external') return Object.assign({ message: label + ' requires login outside Halvo before it can continue.' }, openSettings);
  return { message: label + ' cannot continue until authentication is resolved.' };
}

function showProviderFallback(kind, explicitMessage) {
  const fallback = buildProviderAuthFallback(kind, explicitMessage);
  renderAuthBanner('error', fallback.message, fallback.actionLabel, fallback.action);
}

async function ensureProviderReady(kind) {
  let state = getProviderRuntimeState(kind);
  if (!state || state.available !== true) {
    try {
      await refreshProviderRuntimeStates();
    } catch (error) {
      console.warn('provider runtime states could not be requested:', error);
    }
    state = getProviderRuntimeState(kind);
  }
  if (!state || state.available === true) return true;
  showProviderFallback(kind);
  return false;
}

async function chooseProvider(kind) {
  const select = document.getElementById('library-provider');
  if (!kind || isRunning) return;
  select.disabled = true;
  try {
    const config = await invoke('get_config');
    const next = Object.assign({}, config, { ui: Object.assign({}, config.ui || {}, { activeProvider: kind }) });
    await invoke('set_config', { config: next });
    window._halvoConfig = next;
  } catch (error) {
    showLibraryFeedback('Could not switch provider. ' + errorText(error), []);
    reloadMainChatConfig(null, { syncSidebarVisibility: false }).catch((reloadError) => console.warn('configuration reload failed', reloadError));
  } finally {
    select.disabled = isRunning;
  }
}

// The notes folder changed: keep this vault's conversation and drafts, then reload into the new one.
// The composer's text goes with the user to the new vault; a note draft stays with its own vault,
// where its page id and content hash mean something.
async function switchWorkspaceAfterConfigChange(notesDir) {
  const nextKey = WORKSPACE_KEY_PREFIX + notesDir;
  libraryWorkspaceChanging = true;
  if (typeof clearNoteSaveTimer === 'function') clearNoteSaveTimer();
  const blockEditing = (text) => {
    for (const id of ['send-btn', 'done-note-btn']) {
      const button = document.getElementById(id);
      if (button) button.disabled = true;
    }
    showLibraryFeedback(text, []);
  };
  if (!persistLibraryConversation(isRunning)) {
    blockEditing('The notes folder changed, but this window could not save its conversation. Copy any unsaved text before reopening Halvo.');
    return;
  }
  const input = document.getElementById('input');
  const draft = input ? input.value : '';
  let stored = true;
  if (draft) stored = storeWorkspaceItem(nextKey + ':composer-draft', draft);
  if (stored && runPageHook('hasLocalNoteDraft', [], false) === true && typeof writeNoteDraftRecord === 'function') stored = writeNoteDraftRecord();
  if (!stored) {
    blockEditing('Could not preserve this draft while switching folders. Copy your draft, then reopen Halvo.');
    return;
  }
  if (isRunning) await abortActiveRun();
  await runPageHook('stopDictationForReload', [], null);
  try {
    window.sessionStorage.removeItem('halvo_session_id');
  } catch (_) {
    // nothing stored
  }
  window.location.reload();
}

async function onConfigChangedForConversation() {
  try {
    const notesDir = await invoke('get_notes_dir');
    if (libraryWorkspaceKey && libraryWorkspaceKey !== WORKSPACE_KEY_PREFIX + notesDir) {
      await switchWorkspaceAfterConfigChange(notesDir);
      return;
    }
    await reloadMainChatConfig(null, { syncSidebarVisibility: false });
  } catch (error) {
    showLibraryFeedback('Could not reload workspace settings. ' + errorText(error), []);
  }
}

function onProviderChanged(event) {
  const payload = (event && event.payload) || {};
  pendingAuthRetry = null;
  clearAuthPrepareWatchdog();
  closeAuthDialog();
  clearAuthBanner();
  if (payload.providerChanged === true && sessionId) {
    sessionId = null;
    activeRunId = null;
    try {
      window.sessionStorage.removeItem('halvo_session_id');
    } catch (_) {
      // nothing stored
    }
    devLog('info', 'frontend', 'session_cleared', { reason: 'provider_changed' });
    showLibraryFeedback('Provider changed. Your conversation is still here; the next reply starts a new provider session.', []);
    return;
  }
  const select = document.getElementById('library-provider');
  if (payload.provider && select) select.value = payload.provider;
}

function wireProviderPicker() {
  const select = document.getElementById('library-provider');
  if (select) select.addEventListener('change', () => chooseProvider(select.value));
}

Object.assign(pageHooks, {
  loadProviderDescriptors: () => {
    const module = runtimeUi();
    return module ? module.loadResolvedDescriptors(() => invoke('list_provider_runtime_descriptors').catch(() => [])) : null;
  },
  applyProviderPicker: (config) => applyConfigToMainChat(config, null, { syncSidebarVisibility: false }),
  wireProviderPicker,
  onProviderChanged,
  providerRuntimeState: getProviderRuntimeState,
  ensureProviderReady,
  buildProviderAuthFallback,
  reloadMainChatConfig,
});
chainPageHook('onConfigChanged', () => {
  onConfigChangedForConversation();
});
