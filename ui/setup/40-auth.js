// Signing in an agent app before anything is saved: the sign-in runs against the unsaved provider
// record through the preview commands, tagged "setup-auth". Each sign-in is bound to the record it
// started for: a reset or a change of the app ends the attempt, and whatever it still reports
// afterwards is dropped instead of signing in another app.

function recordKey(record) {
  return record ? JSON.stringify(record) : '';
}

function isGeminiAgent() {
  const agent = currentAcpMode() === 'managed' ? selectedRegistryAgent() : null;
  return Boolean(agent) && `${agent.name || ''} ${agent.id || ''}`.toLowerCase().includes('gemini');
}

function geminiHint() {
  return GEMINI_NOTICE + ' Terminal sign-in can still be attempted from Halvo, but GEMINI_API_KEY or GOOGLE_API_KEY is more reliable.';
}

const setupSignIn = createAcpSignIn({
  prefix: 'setup-',
  methodClassPrefix: '',
  origin: 'setup-auth',
  statusLine: 'setup-acp-auth-status',
  dialogMessage: 'Authenticate this provider to continue.',
  noAnswerText: 'No authentication response came back from the selected ACP app. It may still be starting, or it may need a moment before '
    + 'advertising auth methods.',
  commands: { startTerminal: 'start_terminal_auth_preview', authenticate: 'authenticate_provider_preview' },
  emptyFieldsOnClose: false,
  openingForgetsMethod: true,
  connectClearsError: false,
  followsTerminalLogin: false,
  // Late outcomes of an app that is no longer the chosen one are dropped too.
  attemptKey: () => recordKey(buildSetupProviderSelection(false).record),
  showBusy: (busy) => {
    $('setup-acp-auth-connect-btn').disabled = busy;
  },
  canConnect: (method) => Boolean(acpUi()?.canConnectAuthMethod(method)),
  terminalHint: () => (isGeminiAgent() ? geminiHint() : ''),
  connectTarget: (errorLine) => {
    const selection = buildSetupProviderSelection(true);
    if (!selection.record) {
      errorLine.textContent = selection.error || 'Choose and configure an ACP app first.';
      return null;
    }
    return { key: recordKey(selection.record), args: { providerConfig: selection.record, notesDir: trimmed('notes-dir-input') } };
  },
  onAuthenticated: (method, answer) => {
    if (answer && typeof answer === 'object') setupAcpAuthState.providerConfig = JSON.parse(JSON.stringify(answer));
  },
  onSignedIn: () => markSetupAcpAuthenticated(),
  onComplete: () => markSetupAcpAuthenticated(),
  onDisconnected: () => resetSetupAcpAuthFlow('warning', 'Provider disconnected. Authenticate again before continuing.'),
  requestVerification: (status, message) => {
    const selection = buildSetupProviderSelection(true);
    if (!selection.record) {
      setupSignIn.setStatus(selection.error || 'ACP app selection changed before authentication finished.', 'error');
      return null;
    }
    return requestSetupAuthMethods(selection.record, status, message);
  },
  terminalFailureText: (payload) => terminalLoginFailureText(payload, {
    gemini: String(payload.provider || '').toLowerCase().includes('gemini') || isGeminiAgent(),
    keyAdvice: 'Choose GEMINI_API_KEY or GOOGLE_API_KEY, or choose another ACP app.',
  }),
});
setupAcpAuthState = Object.assign(setupSignIn.state, { pendingContinue: false, authenticated: false, providerConfig: null });

function refreshSetupAcpAuthPanel() {
  const state = setupAcpAuthState;
  const setStatus = setupSignIn.setStatus;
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
    setStatus(text, tone);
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
  if (state.authenticated) setStatus('ACP app authenticated. You can continue.', 'success');
  else if (gemini) setStatus(GEMINI_NOTICE + ' Use GEMINI_API_KEY or GOOGLE_API_KEY when possible, or choose another ACP app.');
  else setStatus('Authenticate this ACP app before continuing.');
}

function resetSetupAcpAuthFlow(kind, message) {
  setupSignIn.reset();
  Object.assign(setupAcpAuthState, { methods: [], selectedMethodId: '', message: '', pendingContinue: false, authenticated: false, providerConfig: null });
  if (message) setupSignIn.setStatus(message, kind || '');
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
  if (!notesFolderChosen()) return;
  const record = strictAcpRecordForSignIn();
  if (!record) return;
  setupAcpAuthState.pendingContinue = continueAfterSuccess;
  const flow = currentAcpMode() === 'managed' ? acpUi()?.curatedManagedAuthFlow($('acp-registry-agent').value) : null;
  if (flow) {
    setupSignIn.beginAttempt(recordKey(record));
    setupAcpAuthState.methods = flow.methods;
    setupAcpAuthState.message = flow.message;
    setupSignIn.setStatus(flow.status);
    setupSignIn.openDialog('acp', flow.methods, flow.message);
    return;
  }
  requestSetupAuthMethods(record, 'Checking available authentication methods…', 'Connect this provider to continue.');
}

function requestSetupAuthMethods(record, status, message) {
  return setupSignIn.requestMethods(setupSignIn.beginAttempt(recordKey(record)), status, message,
    () => invoke('prepare_provider_auth_preview', { providerConfig: record, notesDir: trimmed('notes-dir-input'), origin: 'setup-auth' }));
}

// ---- Outcomes ----

function markSetupAcpAuthenticated() {
  const state = setupAcpAuthState;
  const kept = state.providerConfig || buildSetupProviderSelection(true).record;
  setupSignIn.reset();
  state.authenticated = true;
  state.providerConfig = kept ? JSON.parse(JSON.stringify(kept)) : null;
  setupSignIn.setStatus('ACP app authenticated. You can continue.', 'success');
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
  if (message.origin === 'setup-auth') setupSignIn.handleMessage(message);
}

function wireSetupAuth() {
  $('setup-acp-auth-connect-btn').addEventListener('click', () => beginSetupAcpAuthentication({ continueAfterSuccess: false }));
  setupSignIn.wireDialog(() => setupSignIn.connectSelected());
}
