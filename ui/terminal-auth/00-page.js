// The Terminal Login window: shows the one terminal-login session on a terminal emulator,
// forwards keystrokes and size changes while it runs, and offers Done, Cancel and Retry.
// Styles live in sheets only, so the emulator's own inserted styles are not refused.
'use strict';

const GEMINI_NOTICE =
  'Google is transitioning Gemini CLI consumer access to Antigravity CLI. Gemini ACP may still work through the registry, but API-key auth is the more stable path.';
const START_POLL_ATTEMPTS = 20;
const START_POLL_INTERVAL_MS = 100;

let activeSession = null;
let authValidationInFlight = false;
let terminal = null;
let fitAddon = null;
let invoke = () => Promise.reject('The page bridge is not available.');

const $ = (id) => document.getElementById(id);
const errorText = (error) => (error instanceof Error ? error.message : String(error));

function providerKey(provider) {
  return String(provider || '').trim().toLowerCase();
}

function terminalProviderLabel(provider) {
  const key = providerKey(provider);
  if (key === 'gemini') return 'Gemini';
  if (key === 'acp') return 'ACP Provider';
  if (!key) return 'provider';
  return key.charAt(0).toUpperCase() + key.slice(1);
}

function applyProviderCopy(provider, phase) {
  const label = terminalProviderLabel(provider);
  const gemini = providerKey(provider) === 'gemini';
  $('provider-name').textContent = phase === 'preparing' ? `Preparing ${label} login…` : label;
  if (gemini) {
    $('footer-copy').textContent = GEMINI_NOTICE + (phase === 'ready'
      ? ' Press Enter only if you still want to attempt Gemini CLI browser sign-in, then return here and click Done after sign-in finishes.'
      : ' Halvo is preparing Gemini CLI terminal auth.');
  } else {
    $('footer-copy').textContent = phase === 'ready' ? 'Complete the provider login here, then click Done to continue.'
      : 'Halvo will open the provider login flow in this window.';
  }
}

function terminalFailureText(session) {
  const code = session.exitCode === undefined || session.exitCode === null ? null : session.exitCode;
  const gemini = providerKey(session.provider) === 'gemini';
  if (gemini && code === 127) {
    return GEMINI_NOTICE + ' Gemini CLI exited with code 127 during terminal auth. Choose GEMINI_API_KEY or GOOGLE_API_KEY in Settings, or choose another ACP app.';
  }
  if (gemini) return GEMINI_NOTICE + ' Gemini terminal auth did not complete' + (code === null ? '.' : `. Exit code: ${code}.`);
  if (code === 127) {
    return 'Authentication did not complete. Exit code 127 usually means the provider command or one of its helper commands was not found in this app launch environment.';
  }
  return code === null ? 'Authentication did not complete.' : `Authentication did not complete. Exit code: ${code}.`;
}

function setStatus(text, tone) {
  const line = $('status-line');
  line.textContent = text;
  line.className = 'status' + (tone ? ' ' + tone : '');
}

const isRunning = () => Boolean(activeSession) && activeSession.status === 'running' && !activeSession.pending;

function reportFailure(error) {
  setStatus(errorText(error), 'error');
}

function resizeTerminal() {
  if (!terminal || !fitAddon) return;
  try {
    fitAddon.fit();
  } catch (_) {
    return;
  }
  if (!isRunning()) return;
  invoke('terminal_auth_resize', { sessionId: activeSession.sessionId, cols: terminal.cols, rows: terminal.rows }).catch(reportFailure);
}

const crlf = (text) => String(text).replace(/\r?\n/g, '\r\n');

function applySnapshot(snapshot) {
  if (!snapshot || typeof snapshot !== 'object') return;
  activeSession = snapshot;
  applyProviderCopy(snapshot.provider, 'ready');
  const running = snapshot.status === 'running';
  const pending = Boolean(snapshot.pending);
  $('retry-btn').disabled = running || pending;
  $('cancel-btn').disabled = !(running && !pending);
  $('done-btn').disabled = !snapshot.sessionId || pending;
  if (pending) setStatus('Preparing terminal login…');
  else if (running) {
    setStatus(providerKey(snapshot.provider) === 'gemini'
      ? 'Gemini is ready. Press Enter to attempt browser sign-in, or close this window and use API-key auth in Settings.'
      : 'Waiting for authentication to complete…');
  } else {
    authValidationInFlight = false;
    if (snapshot.status === 'complete') setStatus('Terminal login finished. Halvo is verifying authentication.', 'success');
    else if (snapshot.status === 'canceled') setStatus('Terminal login was canceled.', 'warning');
    else setStatus(terminalFailureText(snapshot), 'error');
  }
  if (terminal) {
    terminal.clear();
    terminal.reset();
    if (snapshot.output) terminal.write(crlf(snapshot.output));
  }
  requestAnimationFrame(resizeTerminal);
}

function onTerminalOutput(event) {
  const payload = event && event.payload ? event.payload : {};
  if (!activeSession || !terminal || payload.sessionId !== activeSession.sessionId) return;
  terminal.write(crlf(payload.text || ''));
}

function onSidecarMessage(event) {
  if (!activeSession || activeSession.status !== 'running') return;
  let message;
  try {
    message = JSON.parse(event.payload);
  } catch (_) {
    return;
  }
  if (!message || message.origin !== activeSession.origin) return;
  const sessionId = activeSession.sessionId;
  if (message.type === 'auth_required') {
    authValidationInFlight = false;
    setStatus('Waiting for authentication to complete…');
  } else if (message.type === 'auth_methods') {
    authValidationInFlight = false;
    if (Array.isArray(message.methods) && message.methods.length > 0) {
      setStatus('Waiting for authentication to complete…');
      return;
    }
    setStatus('Authentication verified. Closing terminal session…', 'success');
    invoke('complete_terminal_auth', { sessionId }).catch(reportFailure);
  } else if (message.type === 'auth_failed' || message.type === 'error') {
    authValidationInFlight = false;
    setStatus(message.error || 'Authentication check failed.', 'error');
  }
}

function onDone() {
  if (!activeSession) return;
  if (activeSession.status === 'running') {
    setStatus('Finishing terminal login…');
    invoke('complete_terminal_auth', { sessionId: activeSession.sessionId }).catch(reportFailure);
    return;
  }
  if (!activeSession.sessionId || authValidationInFlight) return;
  authValidationInFlight = true;
  setStatus('Verifying provider authentication…');
  invoke('verify_terminal_auth_session', { sessionId: activeSession.sessionId }).catch((error) => {
    authValidationInFlight = false;
    reportFailure(error);
  });
}

function onCancel() {
  if (!activeSession || activeSession.status !== 'running') return;
  invoke('cancel_terminal_auth', { sessionId: activeSession.sessionId }).catch(reportFailure);
}

function onRetry() {
  setStatus('Restarting terminal login…');
  invoke('retry_terminal_auth').catch(reportFailure);
}

function openTerminal() {
  if (typeof window.Terminal !== 'function') return;
  terminal = new window.Terminal({
    cursorBlink: true,
    fontFamily: '"Geist Mono", ui-monospace, SFMono-Regular, Menlo, Monaco, "Cascadia Mono", "Segoe UI Mono", Consolas, monospace',
    fontSize: 12,
    lineHeight: 1.25,
    theme: { background: '#0a0a0a', foreground: '#ececec', cursor: '#7c6ef7', selectionBackground: 'rgba(124, 110, 247, 0.35)' },
    allowTransparency: false,
    convertEol: false,
    scrollback: 2000,
  });
  if (window.FitAddon && typeof window.FitAddon.FitAddon === 'function') {
    fitAddon = new window.FitAddon.FitAddon();
    terminal.loadAddon(fitAddon);
  }
  terminal.open($('terminal'));
  terminal.onData((data) => {
    if (!isRunning()) return;
    invoke('terminal_auth_input', { sessionId: activeSession.sessionId, input: data }).catch(reportFailure);
  });
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

document.addEventListener('DOMContentLoaded', async () => {
  const bridge = window.HalvoBridge;
  if (bridge && typeof bridge.invoke === 'function') invoke = (command, args) => bridge.invoke(command, args);
  openTerminal();
  $('done-btn').addEventListener('click', onDone);
  $('cancel-btn').addEventListener('click', onCancel);
  $('retry-btn').addEventListener('click', onRetry);
  window.addEventListener('resize', () => requestAnimationFrame(resizeTerminal));
  if (bridge && typeof bridge.listen === 'function') {
    const listen = (name, handler) => Promise.resolve().then(() => bridge.listen(name, handler)).catch((error) => console.warn('subscription failed', name, error));
    listen('terminal_auth_started', (event) => applySnapshot(event.payload));
    listen('terminal_auth_finished', (event) => applySnapshot(event.payload));
    listen('terminal_auth_output', onTerminalOutput);
    listen('sidecar_message', onSidecarMessage);
    listen('theme_changed', (event) => {
      const payload = event && event.payload ? event.payload : {};
      applyTheme(payload.theme || 'default-dark', payload.customColors || null);
    });
  }
  try {
    await invoke('terminal_auth_window_ready');
    const config = await invoke('get_config');
    if (config && config.ui && config.ui.theme) applyTheme(config.ui.theme, config.ui.customThemeColors || null);
    for (let attempt = 0; attempt < START_POLL_ATTEMPTS && !activeSession; attempt++) {
      const snapshot = await invoke('get_active_terminal_auth_session');
      if (activeSession) break;
      if (snapshot) {
        applySnapshot(snapshot);
        break;
      }
      await wait(START_POLL_INTERVAL_MS);
    }
    if (!activeSession) {
      applyProviderCopy('acp', 'preparing');
      setStatus('Preparing terminal login…');
    }
  } catch (error) {
    reportFailure(error);
  }
});
