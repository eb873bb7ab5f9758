// Signing in an agent app before anything is saved: the sign-in runs against the unsaved provider
// record through the preview commands, tagged "setup-auth".
// Sign-in messages carry only their origin tag, so each sign-in is an attempt of its own, bound to
// the record it started for: a reset or a change of the app ends the attempt, and whatever it
// still reports afterwards is dropped instead of signing in another app.

function freshSetupAcpAuthState() {
  return {
    provider: 'acp',
    methods: [],
    selectedMethodId: '',
    message: '',
    busy: false,
    pendingMethodId: '',
    pendingContinue: false,
    pendingTerminalValidation: false,
    terminalAuthSessionId: '',
    terminalAuthRunning: false,
    authenticated: false,
    providerConfig: null,
  };
}
setupAcpAuthState = freshSetupAcpAuthState();

let setupAuthWatchdog = null;
let setupAuthAttemptCounter = 0;
let setupAuthAttempt = null; // {id, recordKey} of the sign-in under way

function recordKey(record) {
  return record ? JSON.stringify(record) : '';
}

function beginSetupAuthAttempt(record) {
  setupAuthAttemptCounter += 1;
  setupAuthAttempt = { id: setupAuthAttemptCounter, recordKey: recordKey(record) };
  return setupAuthAttempt.id;
}

function endSetupAuthAttempt() {
  setupAuthAttempt = null;
}

const isCurrentAttempt = (id) => Boolean(setupAuthAttempt) && setupAuthAttempt.id === id;

// Late outcomes of an attempt that was reset, or of an app that is no longer the chosen one.
function attemptStillCurrent() {
  if (!setupAuthAttempt) return false;
  return recordKey(buildSetupProviderSelection(false).record) === setupAuthAttempt.recordKey;
}

function isGeminiAgent() {
  const agent = currentAcpMode() === 'managed' ? selectedRegistryAgent() : null;
  return Boolean(agent) && `${agent.name || ''} ${agent.id || ''}`.toLowerCase().includes('gemini');
}

function geminiHint() {
  return GEMINI_CLI_MIGRATION_NOTICE + ' Terminal sign-in can still be attempted from Halvo, but GEMINI_API_KEY or GOOGLE_API_KEY is more reliable.';
}

function setupTerminalFailureText(payload) {
  const code = payload && payload.exitCode !== undefined && payload.exitCode !== null ? payload.exitCode : null;
  const gemini = String(payload?.provider || '').toLowerCase().includes('gemini') || isGeminiAgent();
  if (gemini && code === 127) {
    return GEMINI_CLI_MIGRATION_NOTICE + ' Gemini CLI exited with code 127 during terminal auth. Choose GEMINI_API_KEY or GOOGLE_API_KEY, or choose another ACP app.';
  }
  if (gemini) return GEMINI_CLI_MIGRATION_NOTICE + ' Gemini terminal auth did not complete' + (code === null ? '.' : `. Exit code: ${code}.`);
  if (code === 127) {
    return 'Authentication did not complete. Exit code 127 usually means the provider command or one of its helper commands was not found in this app launch environment.';
  }
  return code === null ? 'Authentication did not complete.' : `Authentication did not complete. Exit code: ${code}.`;
}

function setSetupAuthStatus(text, tone) {
  const line = $('setup-acp-auth-status');
  line.textContent = text;
  line.className = 'provider-auth-status-line' + (tone ? ' ' + tone : '');
}

function setSetupAuthBusy(busy) {
  setupAcpAuthState.busy = busy;
  $('setup-acp-auth-connect-btn').disabled = busy;
  $('setup-auth-dialog-connect').disabled = busy;
  refreshManagedAcpPanel();
}

function refreshSetupAcpAuthPanel() {
  const state = setupAcpAuthState;
  const button = $('setup-acp-auth-connect-btn');
  const gemini = isGeminiAgent();
  button.textContent = state.authenticated ? 'Reconnect' : 'Authenticate';
  $('setup-acp-auth-hint').textContent = gemini ? geminiHint()
    : 'Halvo needs this app to be signed in before your first message, so setup will stop here until authentication succeeds.';
  if (selectedProvider !== 'acp' || state.busy) {
    button.disabled = true;
    return;
  }
  const managed = currentAcpMode() === 'managed';
  const disable = (text, tone) => {
    button.disabled = true;
    setSetupAuthStatus(text, tone);
  };
  if (managed && !$('acp-registry-agent').value) return disable('Choose a curated ACP app first.');
  const selection = buildSetupProviderSelection(false);
  if (selection.error) return disable(selection.error);
  if (!selection.record) return disable('Choose and configure an ACP app before continuing.');
  const agent = selectedRegistryAgent();
  if (managed && !acpUi()?.isManagedAgentUsable(agent)) {
    const values = managedInstallValues(agent);
    return disable(values?.authBlockedReason || 'Install the selected ACP app before continuing.', values?.statusTone === 'error' ? 'error' : '');
  }
  button.disabled = false;
  if (state.authenticated) setSetupAuthStatus('ACP app authenticated. You can continue.', 'success');
  else if (gemini) setSetupAuthStatus(GEMINI_CLI_MIGRATION_NOTICE + ' Use GEMINI_API_KEY or GOOGLE_API_KEY when possible, or choose another ACP app.');
  else setSetupAuthStatus('Authenticate this ACP app before continuing.');
}

function clearSetupAuthWatchdog() {
  clearTimeout(setupAuthWatchdog);
  setupAuthWatchdog = null;
}

function clearSetupAuthTransientState({ keepMethodId = false, closeDialog = false } = {}) {
  clearSetupAuthWatchdog();
  setupAcpAuthState.pendingTerminalValidation = false;
  setupAcpAuthState.terminalAuthSessionId = '';
  setupAcpAuthState.terminalAuthRunning = false;
  if (!keepMethodId) setupAcpAuthState.pendingMethodId = '';
  if (setupAcpAuthState.busy) setSetupAuthBusy(false);
  if (closeDialog) closeSetupAuthDialog();
}

function resetSetupAcpAuthFlow(kind, message) {
  clearSetupAuthTransientState({ closeDialog: true });
  endSetupAuthAttempt();
  Object.assign(setupAcpAuthState, { methods: [], selectedMethodId: '', message: '', pendingContinue: false, authenticated: false, providerConfig: null });
  if (message) setSetupAuthStatus(message, kind || '');
  else refreshSetupAcpAuthPanel();
}

// The strict check before a sign-in starts; answers the record or null after showing why not.
function strictAcpRecordForSignIn() {
  const selection = buildSetupProviderSelection(true);
  let error = selection.error;
  if (!error && !selection.record) error = 'Choose and configure an ACP app before continuing.';
  if (!error && currentAcpMode() === 'managed' && !acpUi()?.isManagedAgentUsable(selectedRegistryAgent())) {
    error = managedInstallValues(selectedRegistryAgent())?.authBlockedReason || 'Install the selected ACP app before continuing.';
  }
  if (error) {
    showCardError(2, error);
    refreshSetupAcpAuthPanel();
    return null;
  }
  return selection.record;
}

function beginSetupAcpAuthentication({ continueAfterSuccess = false } = {}) {
  clearCardError(2);
  if (!trimmed('notes-dir-input')) {
    renderStep(1);
    showCardError(1, 'Please choose a notes folder.');
    return;
  }
  const record = strictAcpRecordForSignIn();
  if (!record) return;
  setupAcpAuthState.pendingContinue = continueAfterSuccess;
  const flow = currentAcpMode() === 'managed' ? acpUi()?.curatedManagedAuthFlow($('acp-registry-agent').value) : null;
  if (flow) {
    beginSetupAuthAttempt(record);
    setupAcpAuthState.methods = flow.methods;
    setupAcpAuthState.message = flow.message;
    setSetupAuthStatus(flow.status);
    openSetupAuthDialog('acp', flow.methods, flow.message);
    return;
  }
  requestSetupAuthMethods(record, 'Checking available authentication methods…', 'Connect this provider to continue.');
}

function requestSetupAuthMethods(record, status, message) {
  const attempt = beginSetupAuthAttempt(record);
  setSetupAuthBusy(true);
  setSetupAuthStatus(status);
  Object.assign(setupAcpAuthState, { provider: 'acp', methods: [], message });
  clearSetupAuthWatchdog();
  setupAuthWatchdog = setTimeout(() => {
    setupAuthWatchdog = null;
    if (!isCurrentAttempt(attempt)) return;
    setSetupAuthBusy(false);
    $('setup-auth-dialog-error').textContent = '';
    setSetupAuthStatus('No authentication response came back from the selected ACP app. It may still be starting, or it may need a moment before advertising auth methods.', 'error');
  }, SETUP_AUTH_PREPARE_TIMEOUT_MS);
  return invoke('prepare_provider_auth_preview', { providerConfig: record, notesDir: trimmed('notes-dir-input'), origin: 'setup-auth' })
    .then(() => true, (error) => {
      if (!isCurrentAttempt(attempt)) return false;
      clearSetupAuthWatchdog();
      setSetupAuthBusy(false);
      setSetupAuthStatus(errorText(error), 'error');
      return false;
    });
}

// ---- Dialog ----

function selectedSetupAuthMethod() {
  return setupAcpAuthState.methods.find((method) => method.id === setupAcpAuthState.selectedMethodId) || null;
}

function openSetupAuthDialog(provider, methods, message) {
  const state = setupAcpAuthState;
  state.provider = provider || 'acp';
  state.methods = Array.isArray(methods) ? methods : [];
  state.message = message || 'Authenticate this provider to continue.';
  if (!state.methods.some((method) => method.id === state.selectedMethodId)) state.selectedMethodId = state.methods[0]?.id || '';
  state.pendingMethodId = '';
  $('setup-auth-dialog-copy').textContent = state.message;
  renderSetupAuthMethods();
  $('setup-auth-dialog-error').textContent = '';
  setDialogVisible('setup-auth-dialog-backdrop', true);
}

function closeSetupAuthDialog() {
  setDialogVisible('setup-auth-dialog-backdrop', false);
  $('setup-auth-dialog-error').textContent = '';
}

function renderSetupAuthMethods() {
  const state = setupAcpAuthState;
  window.HalvoAuthDialog.renderMethods($('setup-auth-method-list'), state.methods, state.selectedMethodId, {
    radioName: 'setup-auth-method',
    onSelect: (method) => {
      state.selectedMethodId = method.id;
      renderSetupAuthFields();
    },
  });
  renderSetupAuthFields();
}

function renderSetupAuthFields() {
  const method = selectedSetupAuthMethod();
  $('setup-auth-dialog-connect').disabled = setupAcpAuthState.busy || !acpUi()?.canConnectAuthMethod(method);
  window.HalvoAuthDialog.renderFields($('setup-auth-dialog-fields'), method, {
    idPrefix: 'setup-auth-field-',
    terminalText: isGeminiAgent() ? geminiHint()
      : acpUi()?.terminalAuthUnavailableMessage(method) || 'This authentication method opens a Terminal Login window inside Halvo.',
  });
}

const collectSetupAuthEnvValues = () => window.HalvoAuthDialog.collectEnvValues($('setup-auth-dialog-fields'));
const emptySetupAuthFields = () => window.HalvoAuthDialog.emptyFields($('setup-auth-dialog-fields'));

async function connectSetupAuthMethod() {
  const method = selectedSetupAuthMethod();
  const errorLine = $('setup-auth-dialog-error');
  if (!method) {
    errorLine.textContent = 'Choose an authentication method first.';
    return;
  }
  const selection = buildSetupProviderSelection(true);
  if (!selection.record) {
    errorLine.textContent = selection.error || 'Choose and configure an ACP app first.';
    return;
  }
  const record = selection.record;
  const attempt = attemptStillCurrent() ? setupAuthAttempt.id : beginSetupAuthAttempt(record);
  const notesDir = trimmed('notes-dir-input');
  const fail = (error) => {
    if (!isCurrentAttempt(attempt)) return;
    setSetupAuthBusy(false);
    errorLine.textContent = errorText(error);
    setSetupAuthStatus(errorText(error), 'error');
  };
  setSetupAuthBusy(true);
  setupAcpAuthState.pendingMethodId = method.id;
  if (method.kind === 'terminal') {
    setSetupAuthStatus('Opening terminal login…');
    try {
      const snapshot = await invoke('start_terminal_auth_preview', {
        providerConfig: record,
        notesDir,
        methodId: method.id,
        ...window.HalvoAuthDialog.terminalLaunchOptions(method),
        origin: 'setup-auth',
      });
      if (!isCurrentAttempt(attempt)) return;
      setupAcpAuthState.terminalAuthSessionId = snapshot && typeof snapshot.sessionId === 'string' ? snapshot.sessionId : '';
      setupAcpAuthState.terminalAuthRunning = Boolean(setupAcpAuthState.terminalAuthSessionId);
      closeSetupAuthDialog();
      setSetupAuthBusy(false);
      setSetupAuthStatus('Finish provider login in the Terminal Login window.');
    } catch (error) {
      fail(error);
    }
    return;
  }
  setSetupAuthStatus('Starting provider authentication…');
  const envVars = method.kind === 'env_var' ? collectSetupAuthEnvValues() : null;
  emptySetupAuthFields();
  try {
    const answered = await invoke('authenticate_provider_preview', { providerConfig: record, methodId: method.id, envVars, notesDir, origin: 'setup-auth' });
    if (!isCurrentAttempt(attempt)) return;
    if (answered && typeof answered === 'object') setupAcpAuthState.providerConfig = JSON.parse(JSON.stringify(answered));
  } catch (error) {
    fail(error);
  }
}

// ---- Outcomes ----

function markSetupAcpAuthenticated(record) {
  const state = setupAcpAuthState;
  const kept = record || state.providerConfig || buildSetupProviderSelection(true).record;
  clearSetupAuthTransientState({ closeDialog: true });
  endSetupAuthAttempt();
  state.authenticated = true;
  state.providerConfig = kept ? JSON.parse(JSON.stringify(kept)) : null;
  setSetupAuthStatus('ACP app authenticated. You can continue.', 'success');
  $('setup-acp-auth-connect-btn').textContent = 'Reconnect';
  if (!state.pendingContinue) return;
  state.pendingContinue = false;
  const selection = buildSetupProviderSelection(true);
  if (selection.error) {
    showCardError(2, selection.error);
    return;
  }
  continueSetupAfterProvider(signedInSelection(selection));
}

const SETUP_AUTH_TYPES = new Set(['auth_status', 'auth_methods', 'auth_required', 'auth_complete', 'auth_disconnected', 'auth_failed', 'error']);

function handleSetupAuthMessage(message) {
  if (!SETUP_AUTH_TYPES.has(message.type)) return;
  if (!attemptStillCurrent()) {
    console.warn('dropped a sign-in message of an earlier attempt', message.type);
    return;
  }
  clearSetupAuthWatchdog();
  const state = setupAcpAuthState;
  const methods = Array.isArray(message.methods) ? message.methods : [];
  switch (message.type) {
    case 'auth_status': {
      const output = Array.isArray(message.output) ? message.output : [];
      setSetupAuthStatus(output.length > 0 ? String(output[output.length - 1]) : message.message || 'Authenticating…');
      break;
    }
    case 'auth_required':
      Object.assign(state, { provider: message.provider || 'acp', methods, message: message.error || 'This provider needs authentication before it can continue.' });
      state.selectedMethodId = methods[0]?.id || '';
      state.pendingTerminalValidation = false;
      setSetupAuthBusy(false);
      setSetupAuthStatus(state.message, 'error');
      if (methods.length > 0) openSetupAuthDialog(state.provider, methods, state.message);
      break;
    case 'auth_methods': {
      setSetupAuthBusy(false);
      Object.assign(state, { provider: message.provider || 'acp', methods, message: state.message || 'Choose how you want to authenticate this provider.' });
      state.selectedMethodId = methods[0]?.id || '';
      if (state.pendingTerminalValidation) {
        state.pendingTerminalValidation = false;
        state.pendingMethodId = '';
        if (methods.length === 0) return markSetupAcpAuthenticated();
        state.message = 'Authentication still requires additional steps.';
        setSetupAuthStatus(state.message, 'error');
        openSetupAuthDialog(state.provider, methods, state.message);
        return;
      }
      if (methods.length === 0) return markSetupAcpAuthenticated();
      setSetupAuthStatus('Choose how you want to authenticate this provider.');
      openSetupAuthDialog(state.provider, methods, state.message);
      break;
    }
    case 'auth_complete':
      markSetupAcpAuthenticated();
      break;
    case 'auth_disconnected':
      resetSetupAcpAuthFlow('warning', 'Provider disconnected. Authenticate again before continuing.');
      break;
    default: {
      const text = message.error || 'Authentication failed.';
      clearSetupAuthTransientState();
      $('setup-auth-dialog-error').textContent = text;
      setSetupAuthStatus(text, 'error');
    }
  }
}

function onSetupTerminalAuthFinished(event) {
  const payload = event && event.payload ? event.payload : {};
  const state = setupAcpAuthState;
  if (payload.origin !== 'setup-auth') return;
  if (state.terminalAuthSessionId && payload.sessionId !== state.terminalAuthSessionId) return;
  if (!attemptStillCurrent()) return;
  state.terminalAuthRunning = false;
  state.terminalAuthSessionId = '';
  if (payload.status === 'canceled') {
    state.pendingMethodId = '';
    setSetupAuthStatus('Terminal login was canceled.', 'warning');
    return;
  }
  if (payload.status !== 'complete') {
    state.pendingMethodId = '';
    setSetupAuthStatus(setupTerminalFailureText(payload), 'error');
    return;
  }
  const selection = buildSetupProviderSelection(true);
  if (!selection.record) {
    state.pendingMethodId = '';
    setSetupAuthStatus(selection.error || 'ACP app selection changed before authentication finished.', 'error');
    return;
  }
  state.pendingTerminalValidation = true;
  requestSetupAuthMethods(selection.record, 'Verifying provider authentication…', state.message || 'Connect this provider to continue.').then((sent) => {
    if (sent) return;
    state.pendingTerminalValidation = false;
    state.pendingMethodId = '';
  });
}

function onSetupSidecarStatus(event) {
  const state = setupAcpAuthState;
  if (!(state.busy || state.pendingMethodId || state.pendingTerminalValidation || state.terminalAuthRunning)) return;
  const payload = event && event.payload ? event.payload : {};
  if (payload.state === 'running') setSetupAuthStatus('AI sidecar is ready.');
  else if (payload.state === 'restarting') setSetupAuthStatus(payload.message || 'Reconnecting to the AI sidecar…');
  else setSetupAuthStatus(payload.message || 'AI sidecar is unavailable.', 'error');
}

function onSetupSidecarMessage(event) {
  let message;
  try {
    const payload = event ? event.payload : null;
    message = typeof payload === 'string' ? JSON.parse(payload) : payload;
  } catch (error) {
    console.warn('failed to parse setup sidecar message', error);
    return;
  }
  if (!message || typeof message !== 'object') return;
  if (message.type === 'provider_runtime_states') {
    if (message.origin === 'setup-runtime') onProviderRuntimeStates(message);
    return;
  }
  if (message.origin === 'setup-auth') handleSetupAuthMessage(message);
}

function wireSetupAuth() {
  $('setup-acp-auth-connect-btn').addEventListener('click', () => beginSetupAcpAuthentication({ continueAfterSuccess: false }));
  $('setup-auth-dialog-cancel').addEventListener('click', closeSetupAuthDialog);
  $('setup-auth-dialog-backdrop').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) closeSetupAuthDialog();
  });
  $('setup-auth-dialog-connect').addEventListener('click', () => connectSetupAuthMethod());
}
