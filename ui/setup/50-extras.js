// The optional-tools card: compact replies, semantic search, voice input and the Telegram bot with
// its background options. It only collects and checks; finishing writes what it collected.

function updateOptionalFeatureUi() {
  const embeddings = $('feature-enable-embeddings').checked;
  const speech = $('feature-enable-speech').checked;
  const telegram = $('feature-enable-telegram').checked;
  const mode = $('setup-speech-mode-select').value;
  $('setup-embeddings-card').classList.toggle('enabled', embeddings);
  $('setup-embeddings-fields').classList.toggle('visible', embeddings);
  $('setup-speech-card').classList.toggle('enabled', speech);
  $('setup-speech-fields').classList.toggle('visible', speech);
  $('setup-telegram-card').classList.toggle('enabled', telegram);
  $('setup-telegram-fields').classList.toggle('visible', telegram);
  $('setup-speech-local-fields').classList.toggle('visible', speech && mode === 'local_whisper');
  $('setup-speech-openai-fields').classList.toggle('visible', speech && mode === 'openai_api');
  $('setup-speech-groq-fields').classList.toggle('visible', speech && mode === 'groq_api');
  $('setup-speech-mode-hint').textContent = mode === 'openai_api' ? 'OpenAI mode sends audio to OpenAI using a dedicated speech-to-text API key.'
    : mode === 'groq_api' ? 'Groq mode sends audio to Groq using a dedicated speech-to-text API key. Good when local Whisper is too heavy for this computer.'
      : 'Local Whisper keeps audio on-device and downloads the selected model locally.';
  $('setup-analytics-card').classList.toggle('enabled', $('feature-enable-analytics').checked);
  const anyBackground = ['setup-start-at-login-toggle', 'setup-run-in-tray-toggle', 'setup-launch-minimized-on-login-toggle'].some((id) => $(id).checked);
  $('feature-background-card').classList.toggle('visible', telegram);
  $('feature-background-card').classList.toggle('enabled', telegram && anyBackground);
}

function chosenProviderKind() {
  return setupDraft ? setupDraft.selectedProvider : selectedProvider;
}

// On entering the card every time (semantic search off) the endpoint follows the chosen provider;
// turning the switch on only fills what is still empty.
function prefillEmbeddingFromProvider(onlyEmpty) {
  const provider = chosenProviderKind() === 'openai-api' ? setupDraft?.providers?.[0] || null : null;
  const url = $('setup-embed-url');
  const key = $('setup-embed-key');
  if (!onlyEmpty) {
    url.value = provider?.baseUrl || '';
    key.value = provider?.apiKey || '';
  } else if (provider) {
    if (!url.value.trim()) url.value = provider.baseUrl || '';
    if (!key.value.trim()) key.value = provider.apiKey || '';
  }
  if (!$('setup-embed-model').value.trim()) $('setup-embed-model').value = 'text-embedding-3-small';
  if (!$('setup-embed-dims').value.trim()) $('setup-embed-dims').value = '768';
}

function prepareOptionalFeatureDefaults() {
  clearCardError(3);
  if (!$('feature-enable-embeddings').checked) prefillEmbeddingFromProvider(false);
  rebuildTelegramProviderOptions();
  refreshSetupBackgroundUi();
  loadSetupSpeechModels().catch(() => {});
  updateOptionalFeatureUi();
}

// ---- Speech models ----

function speechModelSize(sizeMb) {
  const size = Number(sizeMb) || 0;
  return size >= 1000 ? `${(size / 1000).toFixed(1)} GB` : `${size} MB`;
}

function selectedSetupSpeechModelInfo() {
  const id = $('setup-speech-model-select').value;
  return id ? setupSpeechModels.find((model) => model.id === id) || null : null;
}

function refreshSpeechModelHint() {
  const model = selectedSetupSpeechModelInfo();
  const hint = $('setup-speech-model-hint');
  if (!model) hint.textContent = 'No speech models available right now.';
  else if (model.downloaded) hint.textContent = `Downloaded (~${speechModelSize(model.sizeMb)}). Halvo will use this local model for voice input.`;
  else hint.textContent = `Not downloaded yet. Halvo will download ~${speechModelSize(model.sizeMb)} locally during setup.`;
}

async function loadSetupSpeechModels() {
  const select = $('setup-speech-model-select');
  const previous = select.value;
  try {
    const list = await invoke('list_speech_models');
    setupSpeechModels = Array.isArray(list) ? list : [];
  } catch (error) {
    setupSpeechModels = [];
    select.replaceChildren(new Option('Failed to load speech models', ''));
    $('setup-speech-model-hint').textContent = 'Failed to load speech models: ' + errorText(error);
    throw error;
  }
  select.replaceChildren();
  if (setupSpeechModels.length === 0) select.appendChild(new Option('No speech models available', ''));
  for (const model of setupSpeechModels) {
    select.appendChild(new Option(`${model.label} (~${speechModelSize(model.sizeMb)})` + (model.downloaded ? ' ✓' : ''), model.id));
  }
  const offered = (id) => Boolean(id) && setupSpeechModels.some((model) => model.id === id);
  select.value = offered(previous) ? previous : setupSpeechModels.find((model) => model.active)?.id || setupSpeechModels[0]?.id || '';
  refreshSpeechModelHint();
}

// ---- Telegram ----

function telegramProviderName(kind) {
  const ui = providerUi();
  return ui ? ui.providerSetupLabel(kind, ui.providerLabel(kind)) : kind;
}

function offeredTelegramProviderKinds() {
  return (setupDraft?.providers || []).map((provider) => provider.kind).filter((kind) => SAFE_TELEGRAM_PROVIDER_KINDS.includes(kind));
}

function rebuildTelegramProviderOptions() {
  const select = $('setup-telegram-provider-select');
  const previous = select.value;
  const kinds = offeredTelegramProviderKinds();
  select.replaceChildren(new Option(kinds.length > 0 ? 'Choose provider…' : 'No bot-safe provider available', ''));
  for (const kind of kinds) select.appendChild(new Option(telegramProviderName(kind), kind));
  if (kinds.includes(previous)) select.value = previous;
  else if (kinds.length === 1) select.value = kinds[0];
  else if (kinds.includes(chosenProviderKind())) select.value = chosenProviderKind();
  else select.value = '';
  refreshTelegramAvailability();
}

function refreshTelegramAvailability() {
  const kinds = offeredTelegramProviderKinds();
  const card = $('setup-telegram-card');
  const toggle = $('feature-enable-telegram');
  const hint = $('setup-telegram-provider-hint');
  const unavailable = kinds.length === 0;
  card.classList.toggle('unavailable', unavailable);
  if (unavailable) toggle.checked = false;
  toggle.disabled = unavailable;
  $('setup-telegram-token').disabled = unavailable;
  $('setup-telegram-provider-select').disabled = unavailable;
  if (unavailable) {
    $('setup-telegram-disabled-reason').textContent = 'Telegram messages come from outside your computer, so Halvo only lets Telegram use API providers. Desktop agents like Claude Code or ACP tools can have deeper OS access, so they stay local to the app. You can add OpenAI-Compatible or Anthropic API later in Settings.';
    hint.textContent = 'Telegram setup during onboarding currently needs a bot-safe provider such as OpenAI-Compatible API. You can configure it later in Settings.';
  } else {
    $('setup-telegram-disabled-reason').textContent = '';
    const kind = $('setup-telegram-provider-select').value;
    hint.textContent = kind ? `Telegram will use ${telegramProviderName(kind) || kind} for bot replies.` : 'Choose which bot-safe provider Telegram should use.';
  }
  updateOptionalFeatureUi();
}

function refreshSetupBackgroundUi() {
  const available = autostartAvailable();
  const start = $('setup-start-at-login-toggle');
  const tray = $('setup-run-in-tray-toggle');
  const minimized = $('setup-launch-minimized-on-login-toggle');
  start.disabled = !available;
  if (!available) start.checked = false;
  $('setup-start-at-login-hint').textContent = available ? 'Recommended if you want Halvo ready without launching it manually.'
    : 'Start at login is unavailable in this build.';
  const canMinimize = available && start.checked && tray.checked;
  if (!canMinimize) minimized.checked = false;
  minimized.disabled = !canMinimize;
  $('setup-launch-minimized-on-login-hint').textContent = !available ? 'Launch minimized requires start-at-login support in this build.'
    : tray.checked && start.checked ? 'Only applies when Halvo starts automatically at login.'
      : tray.checked ? 'Turn on Start Halvo at login first.' : 'Turn on Keep Halvo running in tray first.';
  $('setup-telegram-background-warning').hidden = !($('feature-enable-telegram').checked && (!start.checked || !tray.checked));
  updateOptionalFeatureUi();
}

// ---- Checks and values for finishing ----

// Null when semantic search is off; with `strict`, throws the first problem as its message.
function buildSetupEmbeddingConfig(strict) {
  if (!$('feature-enable-embeddings').checked) return null;
  const baseUrl = trimmed('setup-embed-url');
  const model = trimmed('setup-embed-model');
  const match = /^\s*(\d+)/.exec($('setup-embed-dims').value);
  const dimensions = match ? Number.parseInt(match[1], 10) : 0;
  if (strict) {
    if (!baseUrl) throw new Error('Please enter the embedding API base URL.');
    if (!model) throw new Error('Please enter an embedding model.');
    if (!(dimensions > 0)) throw new Error('Please enter a valid positive embedding dimension count.');
  }
  return { baseUrl, model, apiKey: trimmed('setup-embed-key'), dimensions };
}

// Everything the finishing sequence needs from this card, checked in order; throws the first problem.
function collectOptionalFeatures() {
  const embedding = buildSetupEmbeddingConfig(true);
  const speechOn = $('feature-enable-speech').checked;
  const speechMode = speechOn ? $('setup-speech-mode-select').value : 'local_whisper';
  let speechModel = null;
  let speechKey = '';
  if (speechOn && speechMode === 'local_whisper') {
    speechModel = $('setup-speech-model-select').value || null;
    if (!speechModel) throw new Error('Please choose a speech model for voice input.');
  } else if (speechOn && speechMode === 'openai_api') {
    speechKey = trimmed('setup-speech-openai-key');
    if (!speechKey && !storedSetupSecrets.openaiKey) throw new Error('Please enter a dedicated OpenAI API key for speech transcription.');
  } else if (speechOn && speechMode === 'groq_api') {
    speechKey = trimmed('setup-speech-groq-key');
    if (!speechKey && !storedSetupSecrets.groqKey) throw new Error('Please enter a dedicated Groq API key for speech transcription.');
  }
  let telegram = null;
  if ($('feature-enable-telegram').checked) {
    const provider = $('setup-telegram-provider-select').value;
    if (!provider) throw new Error('Please choose a bot-safe provider for Telegram.');
    if (!SAFE_TELEGRAM_PROVIDER_KINDS.includes(provider)) throw new Error('Telegram can only use a bot-safe provider.');
    const token = trimmed('setup-telegram-token');
    if (!token && !storedSetupSecrets.telegramToken) throw new Error('Please enter the Telegram bot token.');
    telegram = { provider, token };
  }
  return {
    embedding,
    speechOn,
    speechMode,
    speechModel,
    speechKey,
    telegram,
    compactReplies: $('setup-compact-assistant-replies').checked,
    startAtLogin: $('setup-start-at-login-toggle').checked,
    runInTray: $('setup-run-in-tray-toggle').checked,
    launchMinimized: $('setup-launch-minimized-on-login-toggle').checked,
  };
}

function wireExtrasCard() {
  const clear3 = () => clearCardError(3);
  for (const id of ['setup-embed-url', 'setup-embed-model', 'setup-embed-key', 'setup-embed-dims', 'setup-speech-openai-key', 'setup-speech-groq-key',
    'setup-telegram-token']) {
    $(id).addEventListener('input', clear3);
  }
  $('setup-compact-assistant-replies').addEventListener('change', updateOptionalFeatureUi);
  $('feature-enable-embeddings').addEventListener('change', () => {
    clear3();
    if ($('feature-enable-embeddings').checked) prefillEmbeddingFromProvider(true);
    updateOptionalFeatureUi();
  });
  $('feature-enable-speech').addEventListener('change', () => {
    clear3();
    updateOptionalFeatureUi();
    if ($('feature-enable-speech').checked && setupSpeechModels.length === 0) loadSetupSpeechModels().catch(() => {});
  });
  $('setup-speech-mode-select').addEventListener('change', () => {
    clear3();
    updateOptionalFeatureUi();
  });
  $('setup-speech-model-select').addEventListener('change', () => {
    clear3();
    refreshSpeechModelHint();
  });
  $('feature-enable-telegram').addEventListener('change', () => {
    clear3();
    refreshTelegramAvailability();
    refreshSetupBackgroundUi();
  });
  $('setup-telegram-provider-select').addEventListener('change', () => {
    clear3();
    refreshTelegramAvailability();
  });
  for (const id of ['setup-start-at-login-toggle', 'setup-run-in-tray-toggle', 'setup-launch-minimized-on-login-toggle']) {
    $(id).addEventListener('change', () => {
      clear3();
      refreshSetupBackgroundUi();
    });
  }
  $('optional-back-btn').addEventListener('click', () => {
    clear3();
    renderStep(2);
  });
  $('optional-skip-btn').addEventListener('click', () => {
    for (const id of ['feature-enable-embeddings', 'feature-enable-speech', 'feature-enable-telegram']) $(id).checked = false;
    refreshTelegramAvailability();
    refreshSetupBackgroundUi();
    finalizeSetup();
  });
  $('optional-finish-btn').addEventListener('click', () => finalizeSetup());
}
