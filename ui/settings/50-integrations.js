// Launch controls, the Telegram provider picker and the analytics status.

const TELEGRAM_SAFE_KINDS = ['anthropic-api', 'openai-api', 'openrouter-api'];

function refreshStartupPreferenceUi() {
  const available = autostartAvailable();
  const start = $('start-at-login-toggle');
  const tray = $('run-in-tray-toggle');
  const minimized = $('launch-minimized-on-login-toggle');
  start.disabled = !available;
  $('start-at-login-hint').textContent = available
    ? 'Recommended if you want Halvo ready without launching it manually.' : 'Start at login is unavailable in this build.';
  const possible = available && start.checked && tray.checked;
  if (!possible) minimized.checked = false;
  minimized.disabled = !possible;
  let hint;
  if (!available) hint = 'Launch minimized requires start-at-login support in this build.';
  else if (tray.checked) hint = start.checked ? 'Only applies when Halvo starts automatically at login.' : 'Turn on Start Halvo at login first.';
  else hint = 'Turn on Keep Halvo running in tray first.';
  $('launch-minimized-hint').textContent = hint;
  refreshTelegramStartupRecommendation();
}

function populateTelegramProviderPicker(providers, botProvider) {
  const select = $('telegram-provider-select');
  select.replaceChildren();
  const empty = document.createElement('option');
  empty.value = '';
  empty.textContent = 'Choose provider…';
  select.appendChild(empty);
  const kinds = [];
  for (const provider of Array.isArray(providers) ? providers : []) {
    if (!provider || !TELEGRAM_SAFE_KINDS.includes(provider.kind) || !isVisibleKind(provider.kind) || kinds.includes(provider.kind)) continue;
    kinds.push(provider.kind);
    const option = document.createElement('option');
    option.value = provider.kind;
    option.textContent = settingsLabelOf(provider.kind);
    select.appendChild(option);
  }
  select.value = kinds.includes(botProvider) ? botProvider : '';
}

function applyAnalyticsStatus(status) {
  const toggle = $('analytics-enabled-toggle');
  const available = Boolean(status && status.available);
  toggle.disabled = !available;
  toggle.checked = Boolean(status && status.enabled);
  let text;
  if (!available) {
    text = 'Analytics is unavailable in this build. A valid analytics application key has to be set when Halvo is built.';
  } else {
    text = (status.enabled ? 'Enabled. Policy ' : 'Disabled. Policy ') + (status.policyVersion || 'unknown') + '.';
    if (status.ingestTarget) text += ` Target: ${status.ingestTarget}.`;
    if (status.appKeyRegion === 'DEV') text += ' Development keys send events to a local analytics instance, not to the cloud dashboard.';
  }
  $('analytics-status').textContent = text;
  $('analytics-dev-actions').hidden = !(available && status.debug);
}

async function sendAnalyticsTestEvent() {
  if (!$('analytics-enabled-toggle').checked) {
    alert('Enable analytics before sending a test event.');
    return;
  }
  try {
    const status = await invoke('get_analytics_status').catch(() => null);
    if (!(status && status.enabled) && !(await saveConfig({ showToast: false }))) return;
    await invoke('track_analytics_event', { name: 'analytics_test_event', props: { environment: 'dev' } });
    showToast('Analytics test event flushed');
  } catch (error) {
    alert('Failed to send analytics test event: ' + errorText(error));
  }
}

// The stored model stays selectable even before the model list is read.
function fillSpeechModelSelect(stored) {
  const select = $('speech-model-select');
  offerStoredOption(select, stored);
  if (stored) select.value = stored;
}

function wireLaunchControls() {
  $('analytics-test-event-btn').addEventListener('click', sendAnalyticsTestEvent);
  for (const id of ['start-at-login-toggle', 'run-in-tray-toggle', 'launch-minimized-on-login-toggle']) {
    $(id).addEventListener('change', refreshStartupPreferenceUi);
  }
}
