// The Telegram section: status, launch recommendation and the actions that work at once. An action
// that changes the stored record redraws only this section from a fresh record, so edits elsewhere
// in the form survive it.

function refreshTelegramStatus(config = storedConfig()) {
  try {
    const telegram = (config && config.telegram) || {};
    const linked = telegram.linkedChatId != null && telegram.linkedUserId != null;
    const expires = telegram.pendingLinkCodeExpiresAt ? new Date(telegram.pendingLinkCodeExpiresAt) : null;
    $('telegram-link-hint').textContent = expires && !Number.isNaN(expires.getTime())
      ? `Pending link code expires ${expires.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' })}.`
      : 'Link codes expire after 10 minutes.';
    const provider = telegram.botProvider;
    $('telegram-status-copy').textContent = [
      telegram.enabled ? 'Bridge enabled.' : 'Bridge disabled.',
      telegram.hasSavedToken ? 'Token saved.' : 'No token saved.',
      linked ? 'Private chat linked.' : 'No chat linked.',
      provider ? `Provider: ${settingsLabelOf(provider)}.` : 'No bot provider selected.',
    ].join(' ');
  } catch (error) {
    $('telegram-status-copy').textContent = 'Telegram status unavailable: ' + errorText(error);
  }
}

function refreshTelegramStartupRecommendation() {
  const box = $('telegram-startup-recommendation');
  box.hidden = !($('telegram-enabled-toggle').checked && (!$('start-at-login-toggle').checked || !$('run-in-tray-toggle').checked));
}

async function refreshTelegramSectionFromStore() {
  const fresh = await invoke('get_config');
  if (fresh && typeof fresh === 'object') window._halvoConfig = fresh;
  refreshTelegramStatus(storedConfig());
}

// One action: an optional confirmation, the command, what follows, a toast; failures alert.
async function runTelegramAction({ confirmText, command, args, after, toast, failure }) {
  if (confirmText && !window.confirm(confirmText)) return;
  try {
    const answer = await invoke(command, args);
    await after(answer);
    showToast(toast);
  } catch (error) {
    alert(failure + errorText(error));
  }
}

function wireTelegram() {
  $('telegram-enabled-toggle').addEventListener('change', refreshTelegramStartupRecommendation);
  $('telegram-provider-select').addEventListener('change', refreshTelegramStartupRecommendation);
  $('telegram-startup-settings-btn').addEventListener('click', () => switchToTab('system'));
  $('telegram-token-save-btn').addEventListener('click', () => {
    const token = trimmed('telegram-token-input');
    if (!token) {
      alert('Enter a Telegram bot token first.');
      return;
    }
    runTelegramAction({ command: 'set_telegram_bot_token', args: { token }, toast: 'Telegram token saved', failure: 'Failed to save Telegram token: ',
      after: () => {
        $('telegram-token-input').value = '';
        return refreshTelegramSectionFromStore();
      } });
  });
  $('telegram-token-clear-btn').addEventListener('click', () => runTelegramAction({
    confirmText: 'Clear the saved Telegram bot token from secure storage?', command: 'clear_telegram_bot_token', toast: 'Telegram token cleared',
    failure: 'Failed to clear Telegram token: ',
    after: () => {
      $('telegram-token-input').value = '';
      return refreshTelegramSectionFromStore();
    } }));
  $('telegram-link-generate-btn').addEventListener('click', () => runTelegramAction({
    command: 'generate_telegram_link_code', toast: 'Link code generated', failure: 'Failed to generate link code: ',
    after: (code) => {
      $('telegram-link-code-output').value = String(code ?? '');
      refreshTelegramStatus(storedConfig());
    } }));
  $('telegram-unlink-btn').addEventListener('click', () => runTelegramAction({
    confirmText: 'Unlink the current Telegram chat from Halvo?', command: 'unlink_telegram_chat', toast: 'Telegram chat unlinked',
    failure: 'Failed to unlink Telegram chat: ',
    after: () => {
      $('telegram-link-code-output').value = '';
      return refreshTelegramSectionFromStore();
    } }));
  $('telegram-clear-memory-btn').addEventListener('click', () => runTelegramAction({
    command: 'clear_telegram_bot_memory', toast: 'Telegram bot memory cleared', failure: 'Failed to clear Telegram bot memory: ',
    after: refreshTelegramSectionFromStore }));
}
