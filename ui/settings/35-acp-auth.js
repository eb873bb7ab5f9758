// The ACP row's sign-in panel: Connect / Reconnect and Disconnect (or Clear Saved Secrets) for the
// configured agent, with the sign-in dialog, tagged "settings-auth". The settings are saved before
// either starts. Every Connect or Disconnect is an attempt of its own; an edit of an ACP field ends
// it, and whatever it still reports afterwards is dropped instead of being shown as the outcome of
// the new setup.

const SETTINGS_AUTH_ORIGIN = 'settings-auth';
const RAW_CODEX_WARNING = 'Raw `codex` is not an ACP server. Use `codex-acp` or `npx @zed-industries/codex-acp`.';
const CODEX_CHATGPT_SELECTED = 'ChatGPT auth was selected for Codex. Open a Codex chat and send a message to continue sign-in if prompted.';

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
  const busy = settingsSignIn.state.busy;
  const setStatus = settingsSignIn.setStatus;
  $('acp-auth-clear-btn').textContent = texts.button;
  $('acp-auth-hint').textContent = texts.hint;
  $('acp-auth-connect-btn').disabled = !enabled || busy;
  $('acp-auth-clear-btn').disabled = !configured || busy;
  if (busy) return;
  if (!configured) return setStatus('Add an ACP command, then save or Connect to start provider-native sign-in.');
  if (!enabled) return setStatus(`${acpSettingsLabel('Provider')} is disabled. Enable it before running authentication.`);
  if (target.usingManaged) {
    const values = managedInstallValues(target.selectedManaged);
    if (!values || !values.usable) {
      return setStatus(values?.authBlockedReason || 'Install the selected ACP registry agent before running authentication.',
        values?.statusTone === 'error' ? 'error' : '');
    }
  }
  if (target.isRawCodex) return setStatus(RAW_CODEX_WARNING, 'error');
  setStatus(texts.ready);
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

// ---- The sign-in ----

const settingsSignIn = createAcpSignIn({
  prefix: 'settings-',
  methodClassPrefix: 'settings-',
  origin: SETTINGS_AUTH_ORIGIN,
  statusLine: 'acp-auth-status-copy',
  dialogMessage: 'Connect this provider to continue.',
  noAnswerText: 'No authentication response came back from the selected ACP agent. It may still be downloading a package runtime, '
    + 'or it may be taking longer than expected to advertise auth methods.',
  commands: { startTerminal: 'start_terminal_auth', authenticate: 'authenticate_provider' },
  emptyFieldsOnClose: true,
  openingForgetsMethod: false,
  connectClearsError: true,
  followsTerminalLogin: true,
  attemptKey: () => '',
  showBusy: (busy) => {
    const subjects = acpAuthSubjects(currentAcpAuthTarget());
    $('acp-auth-connect-btn').disabled = busy || !$('acp-enabled').checked || !subjects.connectable;
    $('acp-auth-clear-btn').disabled = busy || !subjects.present;
  },
  canConnect: () => true,
  terminalHint: () => '',
  connectTarget: () => ({ key: '', args: { provider: settingsSignIn.state.provider } }),
  onAuthenticated: onSettingsAuthenticated,
  onSignedIn: (verified) => finishSettingsAuthFlow('success', verified ? 'Provider authenticated successfully.' : 'Provider is already authenticated.',
    'Provider connected'),
  onComplete: onSettingsAuthComplete,
  onDisconnected: () => {
    const texts = acpDisconnectTexts(currentAcpAuthTarget());
    finishSettingsAuthFlow('success', texts.success, texts.toast);
  },
  requestVerification: (status, message) => requestSettingsAuthMethods(status, message),
  terminalFailureText: (payload) => terminalLoginFailureText(payload, {
    gemini: String(payload.provider || '').toLowerCase().includes('gemini'),
    keyAdvice: 'Use Connect and choose GEMINI_API_KEY or GOOGLE_API_KEY, or choose another ACP app.',
  }),
});

function finishSettingsAuthFlow(tone, status, toast) {
  settingsSignIn.clearTransientState({ closeDialog: true });
  settingsSignIn.setStatus(status, tone);
  if (toast) showToast(toast);
}

function requestSettingsAuthMethods(status = 'Checking available authentication methods…', message = 'Connect this provider to continue.') {
  return settingsSignIn.requestMethods(settingsSignIn.ownAttempt(), status, message,
    () => invoke('prepare_provider_auth', { provider: 'acp', origin: SETTINGS_AUTH_ORIGIN }));
}

// Kimi's login goes on in the browser, and Codex's ChatGPT choice in a chat: the dialog has done
// its part once the agent accepted the method.
function onSettingsAuthenticated(method) {
  const target = currentAcpAuthTarget();
  const setStatus = settingsSignIn.setStatus;
  if (method.id === 'halvo:kimi-login') {
    settingsSignIn.closeDialog();
    settingsSignIn.setBusy(false);
    setStatus('Finish Kimi login in the browser, then return to Halvo.');
  } else if (method.id === 'chatgpt' && target.usingManaged && target.isCodex) {
    settingsSignIn.closeDialog();
    settingsSignIn.setBusy(false);
    setStatus(CODEX_CHATGPT_SELECTED);
  }
}

function onSettingsAuthComplete() {
  const method = settingsSignIn.state.pendingMethodId;
  const target = currentAcpAuthTarget();
  settingsSignIn.clearTransientState({ closeDialog: true });
  if (method === 'chatgpt' && target.usingManaged && target.isCodex) {
    settingsSignIn.setStatus(CODEX_CHATGPT_SELECTED);
    showToast('Codex auth method selected');
  } else {
    settingsSignIn.setStatus('Provider authenticated successfully.', 'success');
    showToast('Provider connected');
  }
}

// ---- Connect and Disconnect ----

async function prepareAcpAuthFromSettings() {
  const target = currentAcpAuthTarget();
  const refusal = validateAcpAuthIntent('connect', target);
  if (refusal) return settingsSignIn.setStatus(refusal, 'error');
  if (!(await saveConfig({ showToast: false, validateAcp: true }))) return;
  settingsSignIn.reset();
  settingsSignIn.beginAttempt();
  const flow = target.usingManaged ? acpUi()?.curatedManagedAuthFlow(target.agentId) : null;
  if (flow) {
    settingsSignIn.state.selectedMethodId = flow.methods[0]?.id || '';
    settingsSignIn.openDialog('acp', flow.methods, flow.message);
    settingsSignIn.setStatus(flow.status);
    return;
  }
  if (!target.usingManaged && target.isKimi) {
    const kimi = acpUi()?.curatedManagedAuthFlow('kimi');
    settingsSignIn.state.selectedMethodId = 'halvo:kimi-login';
    settingsSignIn.openDialog('acp', kimi ? kimi.methods : [], 'Reconnect or sign in with Kimi from Halvo.');
    settingsSignIn.setStatus('Ready to launch Kimi login from Halvo.');
    return;
  }
  await requestSettingsAuthMethods();
}

async function disconnectAcpProvider() {
  const target = currentAcpAuthTarget();
  const setStatus = settingsSignIn.setStatus;
  const refusal = validateAcpAuthIntent('disconnect', target);
  if (refusal) return setStatus(refusal, 'error');
  if (!(await saveConfig({ showToast: false, validateAcp: true }))) return;
  settingsSignIn.reset();
  settingsSignIn.beginAttempt();
  settingsSignIn.setBusy(true);
  setStatus(acpDisconnectTexts(target).running);
  let failure = null;
  try {
    await invoke('disconnect_provider_auth', { provider: 'acp', origin: SETTINGS_AUTH_ORIGIN });
    settingsSignIn.closeDialog();
  } catch (error) {
    failure = errorText(error);
    setStatus(failure, 'error');
  }
  settingsSignIn.setBusy(false);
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
  if (failure) setStatus(failure, 'error');
}

// ---- Wiring ----

function wireAcpAuthPanel() {
  const guard = (run, { dialog = false } = {}) => () => {
    Promise.resolve()
      .then(run)
      .catch((error) => {
        settingsSignIn.setBusy(false);
        settingsSignIn.setStatus(errorText(error), 'error');
        if (dialog) $('settings-auth-dialog-error').textContent = errorText(error);
      });
  };
  $('acp-auth-connect-btn').addEventListener('click', guard(prepareAcpAuthFromSettings));
  $('acp-auth-clear-btn').addEventListener('click', guard(disconnectAcpProvider));
  settingsSignIn.wireDialog(guard(settingsSignIn.connectSelected, { dialog: true }));
  // Any edit of the agent's fields ends the sign-in under way.
  for (const id of ['acp-enabled', 'acp-install-mode', 'acp-registry-agent']) {
    $(id).addEventListener('change', () => {
      settingsSignIn.reset();
      refreshAcpAuthPanelFromDraft();
    });
  }
  for (const id of ['acp-command', 'acp-args', 'acp-agent-id']) {
    $(id).addEventListener('input', () => {
      settingsSignIn.reset();
      refreshAcpAuthPanelFromDraft();
    });
  }
  subscribe('terminal_auth_finished', settingsSignIn.onTerminalFinished);
  subscribe('sidecar_status', settingsSignIn.onSidecarStatus);
}
