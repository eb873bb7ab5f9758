// Provider descriptors and runtime states, shared by every page that deals with AI providers.
// Every provider label, status word and readiness decision goes through here, so pages never
// hard-code a provider's name or status text. The two caches live on the window so that every
// script of a page sees the same ones.
// Descriptors come only from the `list_provider_runtime_descriptors` command (through
// loadResolvedDescriptors); the module fetches nothing itself.
window.HalvoProviderRuntimeUi = (() => {
  'use strict';

  // Known kinds while no descriptor has loaded.
  const FALLBACK_KINDS = Object.freeze(['claude', 'codex', 'acp', 'openai-api', 'anthropic-api', 'openrouter-api', 'halvo-cloud', 'kimi-coding']);

  if (!window._halvoProviderRuntimeDescriptors) window._halvoProviderRuntimeDescriptors = {};
  if (!window._halvoProviderRuntimeStates) window._halvoProviderRuntimeStates = {};

  const text = (value) => (typeof value === 'string' ? value : '');
  const descriptors = () => window._halvoProviderRuntimeDescriptors || {};
  const states = () => window._halvoProviderRuntimeStates || {};

  function keyedByKind(list) {
    const map = {};
    for (const entry of Array.isArray(list) ? list : []) {
      if (entry && typeof entry === 'object' && typeof entry.kind === 'string' && entry.kind) map[entry.kind] = entry;
    }
    return map;
  }

  async function loadResolvedDescriptors(loader) {
    if (typeof loader !== 'function') return descriptors();
    try {
      const map = keyedByKind(await loader());
      if (Object.keys(map).length > 0) window._halvoProviderRuntimeDescriptors = map;
    } catch (_) {
      // keep the descriptors already loaded
    }
    return descriptors();
  }

  function requestRuntimeStates(invoke, providerConfigs, origin) {
    if (typeof invoke !== 'function') return Promise.resolve();
    return invoke('describe_provider_runtime_states', {
      providerConfigs: Array.isArray(providerConfigs) ? providerConfigs : [],
      origin,
    });
  }

  function storeStates(list) {
    window._halvoProviderRuntimeStates = keyedByKind(list);
  }

  function getDescriptor(kind) {
    if (!kind) return null;
    return Object.prototype.hasOwnProperty.call(descriptors(), kind) ? descriptors()[kind] : null;
  }

  function getState(kind) {
    if (!kind) return null;
    return Object.prototype.hasOwnProperty.call(states(), kind) ? states()[kind] : null;
  }

  function providerLabel(kind) {
    return text(getDescriptor(kind)?.label) || text(kind) || 'provider';
  }

  function providerAuthMode(kind) {
    return text(getDescriptor(kind)?.authMode) || null;
  }

  function providerSettingsLabel(kind, fallback) {
    const d = getDescriptor(kind);
    return text(d?.settingsLabel) || text(d?.label) || fallback;
  }

  function providerSetupLabel(kind, fallback) {
    const d = getDescriptor(kind);
    return text(d?.setupLabel) || text(d?.label) || fallback;
  }

  function providerSettingsDescription(kind, fallback) {
    return text(getDescriptor(kind)?.settingsDescription) || fallback;
  }

  function providerSetupDescription(kind, fallback) {
    return text(getDescriptor(kind)?.setupDescription) || fallback;
  }

  function providerDefaultModel(kind, fallback) {
    return text(getDescriptor(kind)?.defaultModel) || fallback;
  }

  function providerModelOptions(kind) {
    const options = getDescriptor(kind)?.modelOptions;
    return Array.isArray(options) ? options : [];
  }

  function providerStatusCopy(kind) {
    const d = getDescriptor(kind);
    const config = text(d?.authMode) === 'config';
    const unavailableText = text(d?.unavailableText);
    return {
      ready: 'configured',
      unavailable: unavailableText || (config ? 'check credentials' : 'unavailable'),
      unconfigured: text(d?.unconfiguredText) || (config ? 'not configured' : unavailableText || 'unavailable'),
      disabled: 'disabled',
    };
  }

  // Options count only when the caller passes the key; an explicit undefined counts as passed.
  function providerStatusView(kind, options) {
    const opts = options || {};
    const has = (key) => Object.prototype.hasOwnProperty.call(opts, key);
    const copy = providerStatusCopy(kind);
    const runtime = has('runtime') ? opts.runtime : getState(kind);
    const configured = has('configured') ? opts.configured : Boolean(runtime && runtime.configured);
    const enabled = has('enabled') ? opts.enabled : true;
    const readyText = has('readyText') ? opts.readyText : copy.ready;
    const readyTone = has('readyTone') ? opts.readyTone : 'available';
    const configuredTone = has('configuredTone') ? opts.configuredTone : readyTone;
    const unavailableTone = has('unavailableTone') ? opts.unavailableTone : '';
    const missingText = has('missingText') ? opts.missingText : copy.unconfigured;
    const missingTone = has('missingTone') ? opts.missingTone : '';
    const disabledTone = has('disabledTone') ? opts.disabledTone : '';
    if (enabled === false) return { text: copy.disabled, tone: disabledTone };
    if (!runtime) return configured ? { text: readyText, tone: configuredTone } : { text: missingText, tone: missingTone };
    if (runtime.available) return { text: readyText, tone: readyTone };
    return configured ? { text: copy.unavailable, tone: unavailableTone } : { text: copy.unconfigured, tone: missingTone };
  }

  function knownProviderKinds() {
    const kinds = Object.keys(descriptors());
    return new Set(kinds.length > 0 ? kinds : FALLBACK_KINDS);
  }

  function providerVisibleInUi(kind) {
    const d = getDescriptor(kind);
    return !(d && d.visibleInUi === false);
  }

  return Object.freeze({
    loadResolvedDescriptors,
    requestRuntimeStates,
    storeStates,
    getDescriptor,
    getState,
    providerLabel,
    providerAuthMode,
    providerSettingsLabel,
    providerSetupLabel,
    providerSettingsDescription,
    providerSetupDescription,
    providerDefaultModel,
    providerModelOptions,
    providerStatusCopy,
    providerStatusView,
    knownProviderKinds,
    providerVisibleInUi,
  });
})();
