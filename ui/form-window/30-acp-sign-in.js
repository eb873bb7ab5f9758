// The ACP sign-in both windows run: the attempt under way and its watchdog, the method dialog, the
// Connect of the chosen method, and what the agent and the Terminal Login window report back.
// Sign-in messages carry only their origin tag, so each sign-in is an attempt of its own; whatever
// an ended attempt still reports is dropped instead of being taken as the outcome of a new one.

const ACP_AUTH_PREPARE_TIMEOUT_MS = 10000;
const ACP_AUTH_MESSAGE_TYPES = new Set(['auth_status', 'auth_methods', 'auth_required', 'auth_complete', 'auth_disconnected', 'auth_failed', 'error']);
const TERMINAL_WAIT_TEXT = 'Finish provider login in the Terminal Login window.';
const GEMINI_NOTICE = 'Google is transitioning Gemini CLI consumer access to Antigravity CLI. Gemini ACP may still work through the registry, '
  + 'but API-key auth is the more stable path.';

// What a terminal login that ended without success tells the user; `keyAdvice` says where a Gemini
// user picks an API key instead.
function terminalLoginFailureText(payload, { gemini, keyAdvice }) {
  const code = payload.exitCode !== undefined && payload.exitCode !== null ? payload.exitCode : null;
  if (gemini && code === 127) return GEMINI_NOTICE + ' Gemini CLI exited with code 127 during terminal auth. ' + keyAdvice;
  if (gemini) return GEMINI_NOTICE + ' Gemini terminal auth did not complete' + (code === null ? '.' : `. Exit code: ${code}.`);
  if (code === 127) {
    return 'Authentication did not complete. Exit code 127 usually means the provider command or one of its helper commands was not found in this '
      + 'app launch environment.';
  }
  return code === null ? 'Authentication did not complete.' : `Authentication did not complete. Exit code: ${code}.`;
}

// `page` names what differs between the windows:
//   prefix                  the dialog's ids begin with it ("settings-", "setup-")
//   methodClassPrefix       the method rows' classes begin with it
//   origin                  the tag of this window's sign-in messages and terminal logins
//   statusLine              the id of the panel's status line
//   dialogMessage           the dialog's text when it is opened without one
//   noAnswerText            the status when the agent names no methods before the watchdog fires
//   commands                {startTerminal, authenticate}: the command names of a Connect
//   emptyFieldsOnClose      closing the dialog also empties its inputs
//   openingForgetsMethod    opening the dialog forgets the method a Connect was waiting for
//   connectClearsError      a Connect first clears the dialog's error line
//   followsTerminalLogin    a terminal login still open is waited for, and closed once verified
//   attemptKey()            what an attempt is bound to now ('' for nothing): an attempt begun
//                           for another key is no longer current
//   showBusy(busy)          the panel's buttons while a step runs
//   canConnect(method)      whether the dialog's Connect may be pressed for the chosen method
//   terminalHint()          the text of a terminal method in place of the usual one, or ''
//   connectTarget(errorLine) {key, args} a Connect sends its commands for, or null after saying why
//   onAuthenticated(method, answer)  a non-terminal Connect was answered
//   onSignedIn(verified)    the agent reports no method left (`verified` after a terminal login)
//   onComplete()            the agent reports the sign-in complete
//   onDisconnected()        the agent reports the sign-in cleared
//   requestVerification(status, message)  asks the agent again after a terminal login; a promise
//                           of whether the request went out, or null after saying why not
//   terminalFailureText(payload)  the status of a terminal login that failed
function createAcpSignIn(page) {
  const state = { provider: 'acp', methods: [], selectedMethodId: '', message: '', busy: false, pendingMethodId: '',
    pendingTerminalValidation: false, terminalAuthSessionId: '', terminalAuthRunning: false };
  const element = (name) => $(page.prefix + name);
  let watchdog = null;
  let attemptCounter = 0;
  let attempt = null; // {id, key} of the sign-in under way

  function beginAttempt(key = '') {
    attemptCounter += 1;
    attempt = { id: attemptCounter, key };
    return attempt.id;
  }

  const isCurrent = (id) => Boolean(attempt) && attempt.id === id;
  const stillCurrent = () => Boolean(attempt) && page.attemptKey() === attempt.key;
  // The attempt under way when it is still current, else a new one for `key`.
  const ownAttempt = (key = '') => (stillCurrent() ? attempt.id : beginAttempt(key));

  function setStatus(text, tone = '') {
    const line = $(page.statusLine);
    line.className = 'provider-auth-status-line' + (tone ? ' ' + tone : '');
    line.textContent = text;
  }

  function setBusy(busy) {
    state.busy = Boolean(busy);
    page.showBusy(state.busy);
    element('auth-dialog-connect').disabled = state.busy;
    refreshManagedAcpPanel();
  }

  function clearWatchdog() {
    clearTimeout(watchdog);
    watchdog = null;
  }

  function clearTransientState({ closeDialog: close = false } = {}) {
    clearWatchdog();
    state.pendingTerminalValidation = false;
    state.terminalAuthSessionId = '';
    state.terminalAuthRunning = false;
    state.pendingMethodId = '';
    if (state.busy) setBusy(false);
    if (close) closeDialog();
  }

  // Ends the attempt under way: nothing it still reports is shown.
  function reset() {
    clearTransientState({ closeDialog: true });
    attempt = null;
  }

  // Asks the agent for its methods through `prepare()`; the answer comes as a sign-in message.
  // Resolves whether the request went out.
  function requestMethods(attemptId, status, message, prepare) {
    setBusy(true);
    setStatus(status);
    Object.assign(state, { provider: 'acp', methods: [], message });
    clearWatchdog();
    watchdog = setTimeout(() => {
      watchdog = null;
      if (!isCurrent(attemptId)) return;
      setBusy(false);
      element('auth-dialog-error').textContent = '';
      setStatus(page.noAnswerText, 'error');
    }, ACP_AUTH_PREPARE_TIMEOUT_MS);
    return prepare().then(() => true, (error) => {
      if (!isCurrent(attemptId)) return false;
      clearWatchdog();
      setBusy(false);
      setStatus(errorText(error), 'error');
      return false;
    });
  }

  // ---- Dialog ----

  function selectedMethod() {
    return state.methods.find((method) => method.id === state.selectedMethodId) || null;
  }

  function setDialogShown(shown) {
    const backdrop = element('auth-dialog-backdrop');
    backdrop.classList.toggle('visible', shown);
    backdrop.setAttribute('aria-hidden', shown ? 'false' : 'true');
  }

  function openDialog(provider, methods, message) {
    state.provider = provider || 'acp';
    state.methods = Array.isArray(methods) ? methods : [];
    state.message = message || page.dialogMessage;
    if (!state.methods.some((method) => method.id === state.selectedMethodId)) state.selectedMethodId = state.methods[0]?.id || '';
    if (page.openingForgetsMethod) state.pendingMethodId = '';
    element('auth-dialog-copy').textContent = state.message;
    element('auth-dialog-error').textContent = '';
    renderMethods();
    setDialogShown(true);
  }

  function closeDialog() {
    setDialogShown(false);
    element('auth-dialog-error').textContent = '';
    if (page.emptyFieldsOnClose) emptyFields();
  }

  function renderMethods() {
    window.HalvoAuthDialog.renderMethods(element('auth-method-list'), state.methods, state.selectedMethodId, {
      prefix: page.methodClassPrefix,
      radioName: page.prefix + 'auth-method',
      onSelect: (method) => {
        state.selectedMethodId = method.id;
        renderFields();
      },
    });
    renderFields();
  }

  function renderFields() {
    const method = selectedMethod();
    element('auth-dialog-connect').disabled = state.busy || !page.canConnect(method);
    window.HalvoAuthDialog.renderFields(element('auth-dialog-fields'), method, {
      idPrefix: page.prefix + 'auth-field-',
      terminalText: page.terminalHint() || acpUi()?.terminalAuthUnavailableMessage(method)
        || 'This authentication method opens a Terminal Login window inside Halvo.',
    });
  }

  const collectEnvValues = () => window.HalvoAuthDialog.collectEnvValues(element('auth-dialog-fields'));
  const emptyFields = () => window.HalvoAuthDialog.emptyFields(element('auth-dialog-fields'));

  // ---- Connect ----

  async function connectSelected() {
    const method = selectedMethod();
    const errorLine = element('auth-dialog-error');
    if (!method) {
      errorLine.textContent = 'Choose an authentication method first.';
      return;
    }
    const target = page.connectTarget(errorLine);
    if (!target) return;
    const attemptId = ownAttempt(target.key);
    const fail = (error) => {
      if (!isCurrent(attemptId)) return;
      setBusy(false);
      errorLine.textContent = errorText(error);
      setStatus(errorText(error), 'error');
    };
    if (page.connectClearsError) errorLine.textContent = '';
    setBusy(true);
    state.pendingMethodId = method.id;
    if (method.kind === 'terminal') {
      setStatus('Opening terminal login…');
      try {
        const snapshot = await invoke(page.commands.startTerminal, {
          ...target.args,
          methodId: method.id,
          ...window.HalvoAuthDialog.terminalLaunchOptions(method),
          origin: page.origin,
        });
        if (!isCurrent(attemptId)) return;
        state.terminalAuthSessionId = snapshot && typeof snapshot.sessionId === 'string' ? snapshot.sessionId : '';
        state.terminalAuthRunning = Boolean(state.terminalAuthSessionId);
        closeDialog();
        setBusy(false);
        setStatus(TERMINAL_WAIT_TEXT);
      } catch (error) {
        fail(error);
      }
      return;
    }
    setStatus('Starting provider authentication…');
    const envVars = method.kind === 'env_var' ? collectEnvValues() : null;
    emptyFields();
    try {
      const answer = await invoke(page.commands.authenticate, { ...target.args, methodId: method.id, envVars, origin: page.origin });
      if (!isCurrent(attemptId)) return;
      page.onAuthenticated(method, answer);
    } catch (error) {
      fail(error);
    }
  }

  // ---- Outcomes ----

  function handleMessage(message) {
    if (!ACP_AUTH_MESSAGE_TYPES.has(message.type)) return;
    if (!stillCurrent()) {
      console.warn('dropped a sign-in message of an ended attempt', message.type);
      return;
    }
    clearWatchdog();
    const methods = Array.isArray(message.methods) ? message.methods : [];
    switch (message.type) {
      case 'auth_status': {
        const output = Array.isArray(message.output) ? message.output : [];
        setStatus(output.length > 0 ? String(output[output.length - 1]) : String(message.message || 'Authenticating…'));
        break;
      }
      case 'auth_required':
        onAuthRequired(message, methods);
        break;
      case 'auth_methods':
        onMethods(message, methods);
        break;
      case 'auth_complete':
        page.onComplete();
        break;
      case 'auth_disconnected':
        page.onDisconnected();
        break;
      default: {
        const text = String(message.error || 'Authentication failed.');
        clearTransientState();
        element('auth-dialog-error').textContent = text;
        setStatus(text, 'error');
      }
    }
  }

  function waitForTerminalLogin() {
    closeDialog();
    setStatus(TERMINAL_WAIT_TEXT);
  }

  function onAuthRequired(message, methods) {
    Object.assign(state, { provider: message.provider || 'acp', methods,
      message: String(message.error || 'This provider needs authentication before it can continue.') });
    state.selectedMethodId = methods[0]?.id || '';
    if (page.followsTerminalLogin && state.pendingTerminalValidation && state.terminalAuthRunning) {
      setBusy(false);
      waitForTerminalLogin();
      return;
    }
    state.pendingTerminalValidation = false;
    setBusy(false);
    setStatus(state.message, 'error');
    if (methods.length > 0) openDialog(state.provider, methods, state.message);
  }

  function onMethods(message, methods) {
    setBusy(false);
    Object.assign(state, { provider: message.provider || 'acp', methods, message: state.message || 'Choose how you want to authenticate this provider.' });
    state.selectedMethodId = methods[0]?.id || '';
    if (state.pendingTerminalValidation) {
      state.pendingTerminalValidation = false;
      state.pendingMethodId = '';
      if (page.followsTerminalLogin && methods.length === 0 && state.terminalAuthSessionId) {
        setStatus('Authentication verified. Closing Terminal Login…');
        invoke('complete_terminal_auth', { sessionId: state.terminalAuthSessionId }).catch((error) => setStatus(errorText(error), 'error'));
        return;
      }
      if (methods.length === 0) return page.onSignedIn(true);
      if (page.followsTerminalLogin && state.terminalAuthRunning) return waitForTerminalLogin();
      state.message = 'Authentication still requires additional steps.';
      setStatus(state.message, 'error');
      openDialog(state.provider, methods, state.message);
      return;
    }
    if (methods.length === 0) return page.onSignedIn(false);
    setStatus('Choose how you want to authenticate this provider.');
    openDialog(state.provider, methods, state.message);
  }

  function onTerminalFinished(event) {
    const payload = event && event.payload ? event.payload : {};
    if (payload.origin !== page.origin) return;
    if (state.terminalAuthSessionId && payload.sessionId !== state.terminalAuthSessionId) return;
    if (!stillCurrent()) return;
    state.terminalAuthRunning = false;
    state.terminalAuthSessionId = '';
    if (payload.status === 'canceled') {
      state.pendingMethodId = '';
      setStatus('Terminal login was canceled.', 'warning');
      return;
    }
    if (payload.status !== 'complete') {
      state.pendingMethodId = '';
      setStatus(page.terminalFailureText(payload), 'error');
      return;
    }
    state.pendingTerminalValidation = true;
    const sent = page.requestVerification('Verifying provider authentication…', state.message || 'Connect this provider to continue.');
    if (!sent) {
      state.pendingTerminalValidation = false;
      state.pendingMethodId = '';
      return;
    }
    sent.then((went) => {
      if (went) return;
      state.pendingTerminalValidation = false;
      state.pendingMethodId = '';
    });
  }

  function onSidecarStatus(event) {
    if (!(state.busy || state.pendingMethodId || state.pendingTerminalValidation || state.terminalAuthRunning)) return;
    const payload = event && event.payload ? event.payload : {};
    if (payload.state === 'running') setStatus('AI sidecar is ready.');
    else if (payload.state === 'restarting') setStatus(String(payload.message || 'Reconnecting to the AI sidecar…'));
    else setStatus(String(payload.message || 'AI sidecar is unavailable.'), 'error');
  }

  // The dialog's buttons; `connect` runs the dialog's Connect.
  function wireDialog(connect) {
    element('auth-dialog-connect').addEventListener('click', connect);
    element('auth-dialog-cancel').addEventListener('click', closeDialog);
    element('auth-dialog-backdrop').addEventListener('click', (event) => {
      if (event.target === event.currentTarget) closeDialog();
    });
  }

  return { state, beginAttempt, ownAttempt, isCurrent, setStatus, setBusy, clearTransientState, reset, requestMethods, openDialog, closeDialog,
    connectSelected, handleMessage, onTerminalFinished, onSidecarStatus, wireDialog };
}
