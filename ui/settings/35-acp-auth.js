// The ACP row's sign-in panel: Connect / Reconnect and Disconnect (or Clear Saved Secrets) for the
// configured agent, with the sign-in dialog, tagged "settings-auth". The settings are saved before
// either starts. Sign-in messages carry only their origin tag, so every Connect or Disconnect is an
// attempt of its own; an edit of an ACP field ends it, and whatever it still reports afterwards is
// dropped instead of being shown as the outcome of the new setup.

const SETTINGS_AUTH_ORIGIN = 'settings-auth';
const SETTINGS_AUTH_PREPARE_TIMEOUT_MS = 10000;
const RAW_CODEX_WARNING = 'Raw `codex` is not an ACP server. Use `codex-acp` or `npx @zed-industries/codex-acp`.';
const GEMINI_NOTICE = 'Google is transitioning Gemini CLI consumer access to Antigravity CLI. Gemini ACP may still work through the registry, '
  + 'but API-key auth is the more stable path.';
const CODEX_CHATGPT_SELECTED = 'ChatGPT auth was selected for Codex. Open a Codex chat and send a message to continue sign-in if prompted.';
const TERMINAL_WAIT_TEXT = 'Finish provider login in the Terminal Login window.';

const ACP_AUTH_TEXTS = {
  managed: { button: 'Disconnect', ready: 'Use Connect to authenticate the selected managed ACP agent from Halvo.',
    hint: 'Connect uses the selected managed ACP agent from the ACP Registry. Disconnect clears provider auth state but does not uninstall the agent.' },
  kimi: { button: 'Disconnect', ready: 'Use Connect to sign in with Kimi from Halvo, or Disconnect to run `kimi logout`.',
    hint: 'Connect uses the current ACP command in this form. Disconnect runs the provider-native `kimi logout` flow and clears any Halvo-managed env-var secrets.' },
  codex: { button: 'Disconnect', ready: 'Use Connect to sign in to Codex ACP from Halvo, or Disconnect to clear saved keys and run `codex logout`.',
    hint: 'Connect uses the current ACP command in this form. Disconnect clears Halvo-managed API keys and runs `codex logout` when Codex CLI is installed.' },
  other: { button: 'Clear Saved Secrets', ready: 'Use Connect to start or refresh the provider’s native login flow from Halvo.',
    hint: 'Connect uses the current ACP command in this form. Clear Saved Secrets only removes Halvo-managed env-var credentials from secure storage. '
      + 'It does not log out a provider CLI session.' },
};
const ACP_DISCONNECT_TEXTS = {
  kimi: { running: 'Disconnecting Kimi…', success: 'Provider disconnected and Kimi CLI was logged out.', toast: 'Provider disconnected' },
  codex: { running: 'Disconnecting Codex…', success: 'Provider disconnected, saved keys were cleared, and Codex CLI was logged out.',
    toast: 'Provider disconnected' },
  other: { running: 'Clearing Halvo-managed provider secrets…', success: 'Saved provider credentials were cleared.',
    toast: 'Saved provider credentials cleared' },
};

function freshSettingsAuthState() {
  return { provider: 'acp', methods: [], selectedMethodId: '', message: '', busy: false, pendingMethodId: '', pendingTerminalValidation: false,
    terminalAuthSessionId: '', terminalAuthRunning: false };
}

const settingsAuthState = freshSettingsAuthState();
let settingsAuthWatchdog = null;
let settingsTerminalValidationTimer = null;
let settingsAuthAttemptCounter = 0;
let settingsAuthAttempt = 0; // 0: no attempt under way

function beginSettingsAuthAttempt() {
  settingsAuthAttemptCounter += 1;
  settingsAuthAttempt = settingsAuthAttemptCounter;
  return settingsAuthAttempt;
}

const isCurrentSettingsAuthAttempt = (attempt) => attempt !== 0 && attempt === settingsAuthAttempt;

// ---- The agent the form describes ----

const endsWithCommand = (command, name) => command === name || command.endsWith('/' + name);

function currentAcpAuthTarget() {
  const usingManaged = currentAcpMode() !== 'manual';
  const agentId = $('acp-registry-agent').value;
  const selectedManaged = agentId ? acpRegistryCatalog.agents.find((agent) => agent.id === agentId) || null : null;
  const command = trimmed('acp-command').toLowerCase();
  const args = trimmed('acp-args').toLowerCase().split(/\s+/).filter(Boolean);
  const label = trimmed('acp-agent-id').toLowerCase();
  const id = agentId.toLowerCase();
  let isKimi;
  let isCodex;
  let isRawCodex = false;
  if (usingManaged) {
    isKimi = id.includes('kimi');
    isCodex = id.includes('codex');
  } else {
    isKimi = endsWithCommand(command, 'kimi') || label.includes('kimi');
    const launcher = ['npx', 'bunx'].some((name) => endsWithCommand(command, name));
    isCodex = endsWithCommand(command, 'codex-acp') || (launcher && args.some((arg) => arg === '@zed-industries/codex-acp' || arg === 'codex-acp'))
      || label.includes('codex-acp');
    isRawCodex = !isCodex && (endsWithCommand(command, 'codex') || label.includes('codex'));
  }
  return { usingManaged, selectedManaged, agentId, command, isKimi, isCodex, isRawCodex };
}

function acpAuthTexts(target) {
  if (target.usingManaged) return ACP_AUTH_TEXTS.managed;
  if (target.isKimi) return ACP_AUTH_TEXTS.kimi;
  if (target.isCodex) return ACP_AUTH_TEXTS.codex;
  return ACP_AUTH_TEXTS.other;
}

function acpDisconnectTexts(target) {
  if (target.isKimi) return ACP_DISCONNECT_TEXTS.kimi;
  if (target.isCodex) return ACP_DISCONNECT_TEXTS.codex;
  return ACP_DISCONNECT_TEXTS.other;
}

const acpSettingsLabel = (fallback) => {
  const label = providerUi() ? providerUi().providerSettingsLabel('acp', '') : '';
  return label || fallback;
};

// ---- Panel ----

function setAcpAuthStatus(kind, message) {
  const line = $('acp-auth-status-copy');
  line.className = 'provider-auth-status-line' + (kind ? ' ' + kind : '');
  line.textContent = message;
}

// Whether the form names an agent to connect (a usable managed one, or a manual command), and one
// to act on at all.
function acpAuthSubjects(target) {
  if (target.usingManaged) {
    const usable = Boolean(target.selectedManaged) && Boolean(acpUi()?.isManagedAgentUsable(target.selectedManaged));
    return { connectable: Boolean(target.agentId) && usable, present: Boolean(target.agentId) };
  }
  return { connectable: Boolean(target.command), present: Boolean(target.command) };
}

function refreshAcpAuthPanel(providers) {
  const entry = entryOf(providers, 'acp');
  const target = currentAcpAuthTarget();
  const configured = target.usingManaged ? Boolean(entry?.registryAgentId) || Boolean(target.agentId) : Boolean(entry?.command);
  const enabled = configured && (entry ? entry.enabled !== false : $('acp-enabled').checked);
  const texts = acpAuthTexts(target);
  const busy = settingsAuthState.busy;
  $('acp-auth-clear-btn').textContent = texts.button;
  $('acp-auth-hint').textContent = texts.hint;
  $('acp-auth-connect-btn').disabled = !enabled || busy;
  $('acp-auth-clear-btn').disabled = !configured || busy;
  if (busy) return;
  if (!configured) return setAcpAuthStatus('', 'Add an ACP command, then save or Connect to start provider-native sign-in.');
  if (!enabled) return setAcpAuthStatus('', `${acpSettingsLabel('Provider')} is disabled. Enable it before running authentication.`);
  if (target.usingManaged) {
    const values = managedInstallValues(target.selectedManaged);
    if (!values || !values.usable) {
      return setAcpAuthStatus(values?.statusTone === 'error' ? 'error' : '',
        values?.authBlockedReason || 'Install the selected ACP registry agent before running authentication.');
    }
  }
  if (target.isRawCodex) return setAcpAuthStatus('error', RAW_CODEX_WARNING);
  setAcpAuthStatus('', texts.ready);
}

function acpDraftEntry() {
  const manual = currentAcpMode() === 'manual';
  return { kind: 'acp', command: manual ? trimmed('acp-command') || null : null, installMode: currentAcpMode(),
    registryAgentId: manual ? null : $('acp-registry-agent').value || null, enabled: $('acp-enabled').checked };
}

function refreshAcpAuthPanelFromDraft() {
  refreshAcpAuthPanel([acpDraftEntry()]);
  refreshManagedAcpPanel();
}

function setSettingsAuthBusy(isBusy) {
  settingsAuthState.busy = Boolean(isBusy);
  const subjects = acpAuthSubjects(currentAcpAuthTarget());
  $('acp-auth-connect-btn').disabled = settingsAuthState.busy || !$('acp-enabled').checked || !subjects.connectable;
  $('acp-auth-clear-btn').disabled = settingsAuthState.busy || !subjects.present;
  $('settings-auth-dialog-connect').disabled = settingsAuthState.busy;
  refreshManagedAcpPanel();
}

function validateAcpAuthIntent(intent, target) {
  const connect = intent === 'connect';
  if (target.usingManaged && !target.agentId) {
    return connect ? 'Choose a curated ACP agent before trying to connect.' : 'Choose a curated ACP agent before disconnecting.';
  }
  if (target.usingManaged && connect && !target.selectedManaged?.installedVersion) {
    return 'Install the selected ACP registry agent before trying to connect.';
  }
  if (!target.usingManaged && !target.command) {
    return connect ? 'Add an ACP command before trying to connect.' : 'Add and save an ACP command before disconnecting.';
  }
  if (connect && !$('acp-enabled').checked) return `Enable ${acpSettingsLabel('the provider')} before trying to connect.`;
  if (connect && target.isRawCodex) return RAW_CODEX_WARNING;
  return '';
}

// ---- Flow state ----

function clearSettingsAuthWatchdog() {
  clearTimeout(settingsAuthWatchdog);
  settingsAuthWatchdog = null;
}

function clearSettingsAuthTransientState({ closeDialog = true, keepPendingMethod = false } = {}) {
  clearSettingsAuthWatchdog();
  clearTimeout(settingsTerminalValidationTimer);
  settingsTerminalValidationTimer = null;
  settingsAuthState.pendingTerminalValidation = false;
  settingsAuthState.terminalAuthSessionId = '';
  settingsAuthState.terminalAuthRunning = false;
  if (!keepPendingMethod) settingsAuthState.pendingMethodId = '';
  if (settingsAuthState.busy) setSettingsAuthBusy(false);
  if (closeDialog) closeSettingsAuthDialog();
}

function finishSettingsAuthFlow(tone, status, toast) {
  clearSettingsAuthTransientState();
  setAcpAuthStatus(tone, status);
  if (toast) showToast(toast);
}

function failSettingsAuthFlow(text, { closeDialog = false, keepPendingMethod = false, skipDialogError = false } = {}) {
  clearSettingsAuthTransientState({ closeDialog, keepPendingMethod });
  if (!skipDialogError) $('settings-auth-dialog-error').textContent = text;
  setAcpAuthStatus('error', text);
}

function resetSettingsAuthFlow() {
  clearSettingsAuthTransientState();
  settingsAuthAttempt = 0;
}

function requestSettingsAuthMethods(statusText = 'Checking available authentication methods…', dialogMessage = 'Connect this provider to continue.') {
  const attempt = settingsAuthAttempt || beginSettingsAuthAttempt();
  setSettingsAuthBusy(true);
  setAcpAuthStatus('', statusText);
  Object.assign(settingsAuthState, { provider: 'acp', methods: [], message: dialogMessage });
  clearSettingsAuthWatchdog();
  settingsAuthWatchdog = setTimeout(() => {
    settingsAuthWatchdog = null;
    if (!isCurrentSettingsAuthAttempt(attempt)) return;
    setSettingsAuthBusy(false);
    $('settings-auth-dialog-error').textContent = '';
    setAcpAuthStatus('error', 'No authentication response came back from the selected ACP agent. It may still be downloading a package runtime, '
      + 'or it may be taking longer than expected to advertise auth methods.');
  }, SETTINGS_AUTH_PREPARE_TIMEOUT_MS);
  return invoke('prepare_provider_auth', { provider: 'acp', origin: SETTINGS_AUTH_ORIGIN }).then(() => true, (error) => {
    if (!isCurrentSettingsAuthAttempt(attempt)) return false;
    clearSettingsAuthWatchdog();
    setSettingsAuthBusy(false);
    setAcpAuthStatus('error', errorText(error));
    return false;
  });
}

// ---- Connect and Disconnect ----

async function prepareAcpAuthFromSettings() {
  const target = currentAcpAuthTarget();
  const refusal = validateAcpAuthIntent('connect', target);
  if (refusal) return setAcpAuthStatus('error', refusal);
  if (!(await saveConfig({ showToast: false, validateAcp: true }))) return;
  resetSettingsAuthFlow();
  beginSettingsAuthAttempt();
  const flow = target.usingManaged ? acpUi()?.curatedManagedAuthFlow(target.agentId) : null;
  if (flow) {
    settingsAuthState.selectedMethodId = flow.methods[0]?.id || '';
    openSettingsAuthDialog('acp', flow.methods, flow.message);
    setAcpAuthStatus('', flow.status);
    return;
  }
  if (!target.usingManaged && target.isKimi) {
    const kimi = acpUi()?.curatedManagedAuthFlow('kimi');
    settingsAuthState.selectedMethodId = 'halvo:kimi-login';
    openSettingsAuthDialog('acp', kimi ? kimi.methods : [], 'Reconnect or sign in with Kimi from Halvo.');
    setAcpAuthStatus('', 'Ready to launch Kimi login from Halvo.');
    return;
  }
  await requestSettingsAuthMethods();
}

async function disconnectAcpProvider() {
  const target = currentAcpAuthTarget();
  const refusal = validateAcpAuthIntent('disconnect', target);
  if (refusal) return setAcpAuthStatus('error', refusal);
  if (!(await saveConfig({ showToast: false, validateAcp: true }))) return;
  resetSettingsAuthFlow();
  beginSettingsAuthAttempt();
  setSettingsAuthBusy(true);
  setAcpAuthStatus('', acpDisconnectTexts(target).running);
  let failure = null;
  try {
    await invoke('disconnect_provider_auth', { provider: 'acp', origin: SETTINGS_AUTH_ORIGIN });
    closeSettingsAuthDialog();
  } catch (error) {
    failure = errorText(error);
    setAcpAuthStatus('error', failure);
  }
  setSettingsAuthBusy(false);
  try {
    const fresh = await invoke('get_config');
    if (fresh && typeof fresh === 'object') window._halvoConfig = fresh;
    const providers = Array.isArray(fresh?.providers) ? fresh.providers : [];
    checkProviders(providers);
    refreshAcpAuthPanel(providers);
  } catch (error) {
    console.warn('settings get_config after disconnect failed', errorText(error));
  }
  // The panel's refresh writes its ready text; the failure stays what the user reads.
  if (failure) setAcpAuthStatus('error', failure);
}

// ---- Dialog ----

function selectedSettingsAuthMethod() {
  return settingsAuthState.methods.find((method) => method.id === settingsAuthState.selectedMethodId) || null;
}

function openSettingsAuthDialog(provider, methods, message) {
  const state = settingsAuthState;
  state.provider = provider || 'acp';
  state.methods = Array.isArray(methods) ? methods : [];
  state.message = message || 'Connect this provider to continue.';
  if (!state.methods.some((method) => method.id === state.selectedMethodId)) state.selectedMethodId = state.methods[0]?.id || '';
  $('settings-auth-dialog-copy').textContent = state.message;
  $('settings-auth-dialog-error').textContent = '';
  renderSettingsAuthMethods();
  const backdrop = $('settings-auth-dialog-backdrop');
  backdrop.classList.add('visible');
  backdrop.setAttribute('aria-hidden', 'false');
}

function closeSettingsAuthDialog() {
  const backdrop = $('settings-auth-dialog-backdrop');
  backdrop.classList.remove('visible');
  backdrop.setAttribute('aria-hidden', 'true');
  $('settings-auth-dialog-error').textContent = '';
  emptySettingsAuthFields();
}

function renderSettingsAuthMethods() {
  const state = settingsAuthState;
  window.HalvoAuthDialog.renderMethods($('settings-auth-method-list'), state.methods, state.selectedMethodId, {
    prefix: 'settings-',
    radioName: 'settings-auth-method',
    onSelect: (method) => {
      state.selectedMethodId = method.id;
      renderSettingsAuthFields();
    },
  });
  renderSettingsAuthFields();
}

function renderSettingsAuthFields() {
  const method = selectedSettingsAuthMethod();
  $('settings-auth-dialog-connect').disabled = settingsAuthState.busy;
  window.HalvoAuthDialog.renderFields($('settings-auth-dialog-fields'), method, {
    idPrefix: 'settings-auth-field-',
    terminalText: acpUi()?.terminalAuthUnavailableMessage(method) || 'This authentication method opens a Terminal Login window inside Halvo.',
  });
}

const collectSettingsAuthEnvValues = () => window.HalvoAuthDialog.collectEnvValues($('settings-auth-dialog-fields'));
const emptySettingsAuthFields = () => window.HalvoAuthDialog.emptyFields($('settings-auth-dialog-fields'));

async function connectSelectedSettingsAuthMethod() {
  const method = selectedSettingsAuthMethod();
  const errorLine = $('settings-auth-dialog-error');
  if (!method) {
    errorLine.textContent = 'Choose an authentication method first.';
    return;
  }
  const attempt = settingsAuthAttempt || beginSettingsAuthAttempt();
  const fail = (error) => {
    if (!isCurrentSettingsAuthAttempt(attempt)) return;
    setSettingsAuthBusy(false);
    errorLine.textContent = errorText(error);
    setAcpAuthStatus('error', errorText(error));
  };
  errorLine.textContent = '';
  setSettingsAuthBusy(true);
  settingsAuthState.pendingMethodId = method.id;
  if (method.kind === 'terminal') {
    setAcpAuthStatus('', 'Opening terminal login…');
    try {
      const snapshot = await invoke('start_terminal_auth', {
        provider: settingsAuthState.provider,
        methodId: method.id,
        ...window.HalvoAuthDialog.terminalLaunchOptions(method),
        origin: SETTINGS_AUTH_ORIGIN,
      });
      if (!isCurrentSettingsAuthAttempt(attempt)) return;
      settingsAuthState.terminalAuthSessionId = snapshot && typeof snapshot.sessionId === 'string' ? snapshot.sessionId : '';
      settingsAuthState.terminalAuthRunning = Boolean(settingsAuthState.terminalAuthSessionId);
      closeSettingsAuthDialog();
      setSettingsAuthBusy(false);
      setAcpAuthStatus('', TERMINAL_WAIT_TEXT);
    } catch (error) {
      fail(error);
    }
    return;
  }
  setAcpAuthStatus('', 'Starting provider authentication…');
  const envVars = method.kind === 'env_var' ? collectSettingsAuthEnvValues() : null;
  emptySettingsAuthFields();
  try {
    await invoke('authenticate_provider', { provider: settingsAuthState.provider, methodId: method.id, envVars, origin: SETTINGS_AUTH_ORIGIN });
  } catch (error) {
    fail(error);
    return;
  }
  if (!isCurrentSettingsAuthAttempt(attempt)) return;
  const target = currentAcpAuthTarget();
  if (method.id === 'halvo:kimi-login') {
    closeSettingsAuthDialog();
    setSettingsAuthBusy(false);
    setAcpAuthStatus('', 'Finish Kimi login in the browser, then return to Halvo.');
  } else if (method.id === 'chatgpt' && target.usingManaged && target.isCodex) {
    closeSettingsAuthDialog();
    setSettingsAuthBusy(false);
    setAcpAuthStatus('', CODEX_CHATGPT_SELECTED);
  }
}

// ---- Outcomes ----

const SETTINGS_AUTH_TYPES = new Set(['auth_status', 'auth_methods', 'auth_required', 'auth_complete', 'auth_disconnected', 'auth_failed', 'error']);

function handleSettingsAuthMessage(message) {
  if (!SETTINGS_AUTH_TYPES.has(message.type)) return;
  if (!settingsAuthAttempt) {
    console.warn('dropped a sign-in message of an ended attempt', message.type);
    return;
  }
  clearSettingsAuthWatchdog();
  const state = settingsAuthState;
  const methods = Array.isArray(message.methods) ? message.methods : [];
  switch (message.type) {
    case 'auth_status': {
      const output = Array.isArray(message.output) ? message.output : [];
      setAcpAuthStatus('', output.length > 0 ? String(output[output.length - 1]) : String(message.message || 'Authenticating…'));
      break;
    }
    case 'auth_required': {
      Object.assign(state, { provider: message.provider || 'acp', methods,
        message: String(message.error || 'This provider needs authentication before it can continue.') });
      state.selectedMethodId = methods[0]?.id || '';
      if (state.pendingTerminalValidation && state.terminalAuthRunning) {
        closeSettingsAuthDialog();
        setSettingsAuthBusy(false);
        setAcpAuthStatus('', TERMINAL_WAIT_TEXT);
        return;
      }
      state.pendingTerminalValidation = false;
      setSettingsAuthBusy(false);
      setAcpAuthStatus('error', state.message);
      if (methods.length > 0) openSettingsAuthDialog(state.provider, methods, state.message);
      break;
    }
    case 'auth_methods':
      handleSettingsAuthMethods(message, methods);
      break;
    case 'auth_complete': {
      const method = state.pendingMethodId;
      const target = currentAcpAuthTarget();
      clearSettingsAuthTransientState();
      if (method === 'chatgpt' && target.usingManaged && target.isCodex) {
        setAcpAuthStatus('', CODEX_CHATGPT_SELECTED);
        showToast('Codex auth method selected');
      } else {
        setAcpAuthStatus('success', 'Provider authenticated successfully.');
        showToast('Provider connected');
      }
      break;
    }
    case 'auth_disconnected': {
      const texts = acpDisconnectTexts(currentAcpAuthTarget());
      finishSettingsAuthFlow('success', texts.success, texts.toast);
      break;
    }
    default:
      failSettingsAuthFlow(String(message.error || 'Authentication failed.'));
  }
}

function handleSettingsAuthMethods(message, methods) {
  const state = settingsAuthState;
  setSettingsAuthBusy(false);
  Object.assign(state, { provider: message.provider || 'acp', methods, message: state.message || 'Choose how you want to authenticate this provider.' });
  state.selectedMethodId = methods[0]?.id || '';
  if (state.pendingTerminalValidation) {
    state.pendingTerminalValidation = false;
    state.pendingMethodId = '';
    if (methods.length === 0 && state.terminalAuthSessionId) {
      setAcpAuthStatus('', 'Authentication verified. Closing Terminal Login…');
      invoke('complete_terminal_auth', { sessionId: state.terminalAuthSessionId }).catch((error) => setAcpAuthStatus('error', errorText(error)));
      return;
    }
    if (methods.length === 0) return finishSettingsAuthFlow('success', 'Provider authenticated successfully.', 'Provider connected');
    if (state.terminalAuthRunning) {
      closeSettingsAuthDialog();
      setAcpAuthStatus('', TERMINAL_WAIT_TEXT);
      return;
    }
    state.message = 'Authentication still requires additional steps.';
    setAcpAuthStatus('error', state.message);
    openSettingsAuthDialog(state.provider, methods, state.message);
    return;
  }
  if (methods.length === 0) return finishSettingsAuthFlow('success', 'Provider is already authenticated.', 'Provider connected');
  setAcpAuthStatus('', 'Choose how you want to authenticate this provider.');
  openSettingsAuthDialog(state.provider, methods, state.message);
}

function settingsTerminalFailureText(payload) {
  const code = payload.exitCode !== undefined && payload.exitCode !== null ? payload.exitCode : null;
  if (String(payload.provider || '').toLowerCase().includes('gemini')) {
    if (code === 127) {
      return GEMINI_NOTICE + ' Gemini CLI exited with code 127 during terminal auth. Use Connect and choose GEMINI_API_KEY or GOOGLE_API_KEY, '
        + 'or choose another ACP app.';
    }
    return GEMINI_NOTICE + ' Gemini terminal auth did not complete' + (code === null ? '.' : `. Exit code: ${code}.`);
  }
  if (code === 127) {
    return 'Authentication did not complete. Exit code 127 usually means the provider command or one of its helper commands was not found in this '
      + 'app launch environment.';
  }
  return code === null ? 'Authentication did not complete.' : `Authentication did not complete. Exit code: ${code}.`;
}

function onSettingsTerminalAuthFinished(event) {
  const payload = event && event.payload ? event.payload : {};
  const state = settingsAuthState;
  if (payload.origin !== SETTINGS_AUTH_ORIGIN || !settingsAuthAttempt) return;
  if (state.terminalAuthSessionId && payload.sessionId !== state.terminalAuthSessionId) return;
  clearTimeout(settingsTerminalValidationTimer);
  settingsTerminalValidationTimer = null;
  state.terminalAuthRunning = false;
  state.terminalAuthSessionId = '';
  if (payload.status === 'canceled') {
    state.pendingMethodId = '';
    setAcpAuthStatus('warning', 'Terminal login was canceled.');
    return;
  }
  if (payload.status !== 'complete') {
    state.pendingMethodId = '';
    setAcpAuthStatus('error', settingsTerminalFailureText(payload));
    return;
  }
  state.pendingTerminalValidation = true;
  requestSettingsAuthMethods('Verifying provider authentication…', state.message || 'Connect this provider to continue.').then((sent) => {
    if (sent) return;
    state.pendingTerminalValidation = false;
    state.pendingMethodId = '';
  });
}

function onSettingsSidecarStatus(event) {
  const state = settingsAuthState;
  if (!(state.busy || state.pendingMethodId || state.pendingTerminalValidation || state.terminalAuthRunning)) return;
  const payload = event && event.payload ? event.payload : {};
  if (payload.state === 'running') setAcpAuthStatus('', 'AI sidecar is ready.');
  else if (payload.state === 'restarting') setAcpAuthStatus('', String(payload.message || 'Reconnecting to the AI sidecar…'));
  else setAcpAuthStatus('error', String(payload.message || 'AI sidecar is unavailable.'));
}

// ---- Wiring ----

function wireAcpAuthPanel() {
  const guard = (run, { dialog = false } = {}) => () => {
    Promise.resolve()
      .then(run)
      .catch((error) => {
        setSettingsAuthBusy(false);
        setAcpAuthStatus('error', errorText(error));
        if (dialog) $('settings-auth-dialog-error').textContent = errorText(error);
      });
  };
  $('acp-auth-connect-btn').addEventListener('click', guard(prepareAcpAuthFromSettings));
  $('acp-auth-clear-btn').addEventListener('click', guard(disconnectAcpProvider));
  $('settings-auth-dialog-connect').addEventListener('click', guard(connectSelectedSettingsAuthMethod, { dialog: true }));
  $('settings-auth-dialog-cancel').addEventListener('click', closeSettingsAuthDialog);
  $('settings-auth-dialog-backdrop').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) closeSettingsAuthDialog();
  });
  // Any edit of the agent's fields ends the sign-in under way.
  for (const id of ['acp-enabled', 'acp-install-mode', 'acp-registry-agent']) {
    $(id).addEventListener('change', () => {
      resetSettingsAuthFlow();
      refreshAcpAuthPanelFromDraft();
    });
  }
  for (const id of ['acp-command', 'acp-args', 'acp-agent-id']) {
    $(id).addEventListener('input', () => {
      resetSettingsAuthFlow();
      refreshAcpAuthPanelFromDraft();
    });
  }
  subscribe('terminal_auth_finished', onSettingsTerminalAuthFinished);
  subscribe('sidecar_status', onSettingsSidecarStatus);
}
