// Provider sign-in in the main window: the auth banner, the sign-in dialog, the 10-second watchdog
// on every wait for the sidecar, the polling that notices a finished terminal login, and sending
// the interrupted message again once the provider is signed in.
//
// The message is sent again only when nothing runs and its own run ended asking for sign-in: a
// sign-in that finishes while that message streams must not start a second run.

const AUTH_PREPARE_TIMEOUT_MS = 10000;
const TERMINAL_VALIDATION_FIRST_MS = 1200;
const TERMINAL_VALIDATION_NEXT_MS = 1500;
const AUTH_SUCCESS_CLEAR_MS = 1800;
const TERMINAL_LOGIN_TEXT = 'Finish provider login in the Terminal Login window.';
const CHOOSE_METHOD_TEXT = 'Choose how you want to authenticate this provider.';

const authState = {
  pendingTerminalValidation: false,
  terminalAuthSessionId: null,
  terminalAuthRunning: false,
};
let authPrepareWatchdog = null;
let terminalAuthValidationTimer = null;
let authBannerClearTimer = null;
// What the dialog shows: the provider, its methods, the chosen one and the sentence above them.
const authDialogState = { provider: '', methods: [], selectedMethodId: '', message: '', busy: false };

const dialogState = () => authDialogState;
const selectedProviderKind = () => document.getElementById('library-provider')?.value || '';

// Banner

function renderAuthBanner(kind, message, actionLabel, actionHandler) {
  const banner = document.getElementById('auth-banner');
  if (!banner) return;
  clearTimeout(authBannerClearTimer);
  banner.hidden = false;
  banner.style.display = 'flex';
  banner.className = 'banner auth-banner' + (kind ? ' ' + kind : '');
  const icon = kind === 'error' ? 'alert-triangle' : kind === 'success' ? 'shield-check' : 'shield';
  banner.replaceChildren(halvoIconEl(icon, 14), ' ', String(message));
  if (actionLabel && typeof actionHandler === 'function') {
    const spacer = document.createElement('span');
    spacer.className = 'banner-spacer';
    banner.append(spacer, makeBannerBtn(actionLabel, () => {
      try {
        Promise.resolve(actionHandler()).catch((error) => renderAuthBanner('error', errorText(error)));
      } catch (error) {
        renderAuthBanner('error', errorText(error));
      }
    }));
  }
  if (window.halvoIcons) window.halvoIcons.createIcons({ nodes: [banner] });
  syncBannerArea();
}

// A banner with a spinner and the sign-in's progress lines; no class, no icon.
function renderAuthProgressBanner(text) {
  const banner = document.getElementById('auth-banner');
  if (!banner) return;
  clearTimeout(authBannerClearTimer);
  banner.hidden = false;
  banner.style.display = 'flex';
  banner.className = 'banner auth-banner';
  const spinner = document.createElement('span');
  spinner.className = 'auth-spinner';
  spinner.setAttribute('aria-hidden', 'true');
  banner.replaceChildren(spinner, ' ', text);
  syncBannerArea();
}

function clearAuthBanner() {
  const banner = document.getElementById('auth-banner');
  if (!banner) return;
  clearTimeout(authBannerClearTimer);
  banner.replaceChildren();
  banner.hidden = true;
  banner.style.display = '';
  banner.className = 'banner auth-banner';
  syncBannerArea();
}

// Dialog

const authDialogElement = (name) => document.getElementById('auth-' + name);
const selectedAuthMethod = () => authDialogState.methods.find((method) => method.id === authDialogState.selectedMethodId) || null;

function setAuthDialogError(text) {
  const line = authDialogElement('dialog-error');
  if (line) line.textContent = text || '';
}

function renderAuthMethodFields() {
  const method = selectedAuthMethod();
  const acp = window.HalvoAcpUi;
  window.HalvoAuthDialog.renderFields(authDialogElement('dialog-fields'), method, {
    idPrefix: 'auth-field-',
    terminalText: acp ? acp.terminalAuthUnavailableMessage(method) : 'This authentication method opens a Terminal Login window inside Halvo.',
  });
  authDialogElement('dialog-connect').disabled = authDialogState.busy || !method;
}

function renderAuthMethodList() {
  window.HalvoAuthDialog.renderMethods(authDialogElement('method-list'), authDialogState.methods, authDialogState.selectedMethodId, {
    prefix: '',
    radioName: 'auth-method',
    onSelect: (method) => {
      authDialogState.selectedMethodId = method.id;
      renderAuthMethodFields();
    },
  });
  renderAuthMethodFields();
}

function setAuthDialogVisible(visible) {
  const backdrop = authDialogElement('dialog-backdrop');
  backdrop.classList.toggle('visible', visible);
  backdrop.setAttribute('aria-hidden', visible ? 'false' : 'true');
}

function openAuthDialog(provider, methods, message) {
  const state = authDialogState;
  state.provider = provider || selectedProviderKind();
  state.methods = Array.isArray(methods) ? methods.filter((method) => method && method.id) : [];
  state.message = message || 'Authenticate this provider to continue.';
  if (!state.methods.some((method) => method.id === state.selectedMethodId)) state.selectedMethodId = state.methods.length > 0 ? state.methods[0].id : '';
  authDialogElement('dialog-copy').textContent = state.message;
  renderAuthMethodList();
  setAuthDialogError('');
  setAuthDialogVisible(true);
}

// Closing empties the inputs: secrets typed here do not stay in the page.
function closeAuthDialog() {
  window.HalvoAuthDialog.emptyFields(authDialogElement('dialog-fields'));
  setAuthDialogVisible(false);
  setAuthDialogError('');
}

function setAuthDialogBusy(busy) {
  authDialogState.busy = busy;
  authDialogElement('dialog-connect').disabled = busy || !selectedAuthMethod();
}

function wireAuthDialog() {
  authDialogElement('dialog-cancel').addEventListener('click', () => closeAuthDialog());
  authDialogElement('dialog-backdrop').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) closeAuthDialog();
  });
  authDialogElement('dialog-connect').addEventListener('click', () => connectSelectedAuthMethod());
}

async function connectSelectedAuthMethod() {
  const method = selectedAuthMethod();
  if (!method) {
    setAuthDialogError('Choose an authentication method first.');
    return;
  }
  const provider = authDialogState.provider || selectedProviderKind();
  const fields = authDialogElement('dialog-fields');
  setAuthDialogBusy(true);
  try {
    if (method.kind === 'terminal') {
      const session = await invoke('start_terminal_auth', {
        provider,
        methodId: method.id,
        ...window.HalvoAuthDialog.terminalLaunchOptions(method),
        origin: 'main-chat',
      });
      authState.terminalAuthSessionId = session && session.sessionId ? session.sessionId : null;
      authState.terminalAuthRunning = Boolean(authState.terminalAuthSessionId);
      closeAuthDialog();
      renderAuthBanner('', TERMINAL_LOGIN_TEXT);
      scheduleTerminalAuthValidation(TERMINAL_VALIDATION_FIRST_MS);
      return;
    }
    const envVars = method.kind === 'env_var' ? window.HalvoAuthDialog.collectEnvValues(fields) : null;
    // The secrets leave the page with this call; the inputs do not keep them.
    window.HalvoAuthDialog.emptyFields(fields);
    await invoke('authenticate_provider', { provider, methodId: method.id, envVars, origin: 'main-chat' });
  } catch (error) {
    setAuthDialogError(errorText(error));
  } finally {
    setAuthDialogBusy(false);
  }
}

// Watchdog

function startAuthPrepareWatchdog() {
  clearAuthPrepareWatchdog();
  authPrepareWatchdog = setTimeout(() => {
    authPrepareWatchdog = null;
    renderAuthBanner('error', 'No authentication response came back from the selected provider. It may still be downloading a package runtime, '
      + 'or it may be taking longer than expected to advertise auth methods.');
  }, AUTH_PREPARE_TIMEOUT_MS);
}

function clearAuthPrepareWatchdog() {
  if (authPrepareWatchdog) clearTimeout(authPrepareWatchdog);
  authPrepareWatchdog = null;
}

function sendPrepareProviderAuth(provider) {
  return invoke('prepare_provider_auth', { provider, origin: 'main-chat' });
}

// Asking for methods

async function requestAuthMethods(provider) {
  const state = authDialogState;
  state.provider = provider || selectedProviderKind();
  state.message = 'Connect this provider to continue.';
  state.methods = [];
  state.selectedMethodId = '';
  const module = runtimeUi();
  if (module && module.providerAuthMode(state.provider) !== 'in_app') {
    showProviderFallback(state.provider);
    return;
  }
  if (state.provider === 'acp') {
    const config = window._halvoConfig || {};
    const record = (config.providers || []).find((item) => item && item.kind === selectedProviderKind())
      || (config.providers || []).find((item) => item && item.kind === 'acp');
    const acp = window.HalvoAcpUi;
    const flow = record && record.installMode === 'managed' && acp ? acp.curatedManagedAuthFlow(record.registryAgentId) : null;
    if (flow) {
      renderAuthBanner('', flow.status);
      openAuthDialog(state.provider, flow.methods, flow.message);
      return;
    }
  }
  renderAuthBanner('', 'Checking available authentication methods…');
  startAuthPrepareWatchdog();
  try {
    await sendPrepareProviderAuth(state.provider);
  } catch (error) {
    clearAuthPrepareWatchdog();
    renderAuthBanner('error', errorText(error));
  }
}

// Terminal login validation

function clearTerminalAuthValidationTimer() {
  if (terminalAuthValidationTimer) clearTimeout(terminalAuthValidationTimer);
  terminalAuthValidationTimer = null;
}

function scheduleTerminalAuthValidation(delay) {
  clearTerminalAuthValidationTimer();
  if (!authState.terminalAuthRunning || !authState.terminalAuthSessionId) return;
  const tracked = authState.terminalAuthSessionId;
  terminalAuthValidationTimer = setTimeout(async () => {
    terminalAuthValidationTimer = null;
    let session;
    try {
      session = await invoke('get_active_terminal_auth_session');
    } catch (_) {
      return;
    }
    if (!session || session.sessionId !== tracked || session.status !== 'running') return;
    authState.pendingTerminalValidation = true;
    try {
      await sendPrepareProviderAuth(dialogState().provider || selectedProviderKind());
    } catch (error) {
      authState.pendingTerminalValidation = false;
      if (authState.terminalAuthRunning && authState.terminalAuthSessionId === tracked) renderAuthBanner('error', errorText(error));
    }
  }, delay === undefined ? TERMINAL_VALIDATION_FIRST_MS : delay);
}

function resetTerminalAuth() {
  clearTerminalAuthValidationTimer();
  authState.pendingTerminalValidation = false;
  authState.terminalAuthRunning = false;
  authState.terminalAuthSessionId = null;
}

// Messages

function storeAuthMethods(message) {
  const state = dialogState();
  state.provider = message.provider || selectedProviderKind();
  state.methods = Array.isArray(message.methods) ? message.methods.filter((method) => method && method.id) : [];
  state.selectedMethodId = state.methods.length > 0 ? state.methods[0].id : '';
}

function reopenDialogAction() {
  const state = dialogState();
  return () => openAuthDialog(state.provider, state.methods, state.message || CHOOSE_METHOD_TEXT);
}

function showAuthRequired(message) {
  const state = dialogState();
  storeAuthMethods(message);
  state.message = message.error || 'This provider needs authentication before it can continue.';
  const module = runtimeUi();
  const mode = module ? module.providerAuthMode(state.provider) : null;
  if (mode !== 'in_app' && state.methods.length === 0) {
    showProviderFallback(state.provider, state.message);
    return;
  }
  renderAuthBanner('error', state.message, 'Connect', () => (state.methods.length === 0
    ? requestAuthMethods(state.provider)
    : openAuthDialog(state.provider, state.methods, state.message)));
  if (state.methods.length > 0) openAuthDialog(state.provider, state.methods, state.message);
}

function handleAuthRequiredMessage(message) {
  if (authState.pendingTerminalValidation && authState.terminalAuthRunning) {
    authState.pendingTerminalValidation = false;
    renderAuthBanner('', TERMINAL_LOGIN_TEXT);
    scheduleTerminalAuthValidation(TERMINAL_VALIDATION_NEXT_MS);
    return;
  }
  authState.pendingTerminalValidation = false;
  showAuthRequired(message);
}

function handleAuthMethods(message) {
  storeAuthMethods(message);
  const state = dialogState();
  if (authState.pendingTerminalValidation) {
    authState.pendingTerminalValidation = false;
    if (state.methods.length === 0) {
      if (authState.terminalAuthSessionId) {
        renderAuthBanner('', 'Authentication verified. Closing Terminal Login…');
        invoke('complete_terminal_auth', { sessionId: authState.terminalAuthSessionId }).catch((error) => renderAuthBanner('error', errorText(error)));
      } else {
        handleAuthComplete(message);
      }
      return;
    }
    if (authState.terminalAuthRunning) {
      renderAuthBanner('', TERMINAL_LOGIN_TEXT);
      scheduleTerminalAuthValidation(TERMINAL_VALIDATION_NEXT_MS);
      return;
    }
    state.message = 'Authentication still requires additional steps.';
    renderAuthBanner('error', state.message, 'Connect', reopenDialogAction());
    openAuthDialog(state.provider, state.methods, state.message);
    return;
  }
  if (state.methods.length === 0) {
    handleAuthComplete(message);
    return;
  }
  renderAuthBanner('', CHOOSE_METHOD_TEXT);
  openAuthDialog(state.provider, state.methods, state.message || CHOOSE_METHOD_TEXT);
}

function handleAuthComplete() {
  resetTerminalAuth();
  Promise.resolve().then(refreshProviderRuntimeStates).catch(() => {});
  renderAuthBanner('success', 'Provider authenticated. Retrying your request…');
  closeAuthDialog();
  const retry = pendingAuthRetry;
  if (!retry || !retry.endedInAuthRequired || isRunning) {
    authBannerClearTimer = setTimeout(clearAuthBanner, AUTH_SUCCESS_CLEAR_MS);
    return;
  }
  retry.endedInAuthRequired = false;
  addThinking();
  setRunning(true);
  dispatchMessageRun({
    prompt: retry.prompt,
    halvoSessionId: retry.halvoSessionId || sessionId,
    provider: retry.provider,
    attachments: retry.attachments || null,
    sourceRefs: retry.sourceRefs || null,
    autoSaveNote: retry.autoSaveNote || null,
  }).catch((error) => {
    pendingRunSave = null;
    pendingAuthRetry = null;
    appendError(errorText(error));
    finalizeAssistantMessage();
    setRunning(false);
  });
}

function handleAuthFailed(message) {
  resetTerminalAuth();
  const state = dialogState();
  const provider = message.provider || state.provider || selectedProviderKind();
  const text = message.error || 'Authentication failed.';
  setAuthDialogError(text);
  const module = runtimeUi();
  if (module && module.providerAuthMode(provider) !== 'in_app' && state.methods.length === 0) showProviderFallback(provider, text);
  else renderAuthBanner('error', text, 'Try again', reopenDialogAction());
  setRunning(false);
  removeThinking();
}

function handleAuthStatus(message) {
  if (!message.isAuthenticating && !message.error) {
    clearAuthBanner();
    return;
  }
  if (message.error) {
    renderAuthBanner('error', 'Auth error: ' + message.error);
    return;
  }
  const lines = Array.isArray(message.output) ? message.output.join(' ').trim() : '';
  renderAuthProgressBanner(lines || 'Waiting for provider authentication');
}

function onTerminalAuthFinished(event) {
  const payload = (event && event.payload) || {};
  if (payload.origin !== 'main-chat') return;
  if (authState.terminalAuthSessionId && payload.sessionId !== authState.terminalAuthSessionId) return;
  clearTerminalAuthValidationTimer();
  authState.terminalAuthRunning = false;
  authState.terminalAuthSessionId = null;
  const state = dialogState();
  if (payload.status === 'canceled') {
    renderAuthBanner('warning', 'Terminal login was canceled.', 'Connect', reopenDialogAction());
    return;
  }
  if (payload.status !== 'complete') {
    const text = payload.exitCode == null ? 'Authentication did not complete.' : 'Authentication did not complete. Exit code: ' + payload.exitCode + '.';
    renderAuthBanner('error', text, 'Try again', reopenDialogAction());
    return;
  }
  authState.pendingTerminalValidation = true;
  renderAuthBanner('', 'Verifying provider authentication…');
  sendPrepareProviderAuth(state.provider || selectedProviderKind()).catch((error) => {
    authState.pendingTerminalValidation = false;
    renderAuthBanner('error', errorText(error));
  });
}

Object.assign(pageHooks, {
  wireAuthDialog,
  onTerminalAuthFinished,
  openAuthDialog,
  closeAuthDialog,
  requestAuthMethods,
});
