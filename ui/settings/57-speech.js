// The speech section. It is independent of the draft: mode and model are stored at once, keys and
// model files live outside the configuration, and its actions redraw only this section.

const SPEECH_BLOCKS = { local_whisper: 'speech-local-settings', openai_api: 'speech-openai-settings', groq_api: 'speech-groq-settings' };

function speechSizeLabel(sizeMb) {
  const size = Number(sizeMb) || 0;
  return size < 1000 ? `${size} MB` : `${(size / 1000).toFixed(1)} GB`;
}

async function refreshSpeechUI() {
  const [models, info, status, openaiKey, groqKey] = await Promise.all([
    invoke('list_speech_models').catch(() => []),
    invoke('speech_model_info').catch(() => null),
    invoke('get_transcription_status').catch(() => null),
    invoke('get_openai_transcription_key_status').catch(() => null),
    invoke('get_groq_transcription_key_status').catch(() => null),
  ]);
  const mode = SPEECH_BLOCKS[status?.mode] ? status.mode : 'local_whisper';
  $('speech-transcription-mode').value = mode;
  for (const [key, id] of Object.entries(SPEECH_BLOCKS)) $(id).hidden = key !== mode;
  const openaiModel = status?.openaiModel || 'gpt-4o-mini-transcribe';
  const groqModel = status?.groqModel || 'whisper-large-v3-turbo';
  $('speech-transcription-hint').textContent = mode === 'openai_api'
    ? `Uses OpenAI ${openaiModel} for speech-to-text across Halvo. Audio is sent to OpenAI.`
    : mode === 'groq_api' ? `Uses Groq ${groqModel} for speech-to-text across Halvo. Good when local Whisper is too heavy for this computer.`
      : 'Uses a local Whisper model for speech-to-text across Halvo, including file imports and live mic input.';

  const select = $('speech-model-select');
  const list = Array.isArray(models) ? models : [];
  if (list.length > 0) {
    select.replaceChildren();
    for (const model of list) {
      const option = document.createElement('option');
      option.value = String(model.id);
      option.textContent = `${model.label} (~${speechSizeLabel(model.sizeMb)})` + (model.downloaded ? ' ✓' : '');
      select.appendChild(option);
    }
    const active = list.find((model) => model.active);
    if (active) select.value = String(active.id);
  }
  const exists = Boolean(info && info.exists);
  $('speech-model-hint').textContent = exists ? `Downloaded (${info.sizeMb} MB)` : 'Not downloaded.';
  $('speech-download-btn').textContent = exists ? 'Re-download model' : 'Download model';
  $('speech-delete-btn').hidden = !exists;

  const hasOpenai = Boolean(openaiKey && openaiKey.hasKey);
  $('speech-openai-key-hint').textContent = hasOpenai ? `Dedicated OpenAI transcription key saved. Halvo will use ${openaiModel}.`
    : 'No dedicated OpenAI transcription key saved yet. This key is separate from OpenAI-compatible provider credentials.';
  $('speech-openai-clear-btn').hidden = !hasOpenai;
  const hasGroq = Boolean(groqKey && groqKey.hasKey);
  $('speech-groq-key-hint').textContent = hasGroq ? `Dedicated Groq transcription key saved. Halvo will use ${groqModel}.`
    : 'No dedicated Groq transcription key saved yet. This key is separate from AI provider credentials. Groq has usage limits that depend on your account.';
  $('speech-groq-clear-btn').hidden = !hasGroq;
}

// Stores one `ui` field at once in a fresh record; the rest of the form stays as the user left it.
async function storeSpeechPreference(field, value) {
  try {
    const config = (await invoke('get_config')) || {};
    config.ui = { ...(config.ui || {}), [field]: value };
    await invoke('set_config', { config });
    window._halvoConfig = config;
  } catch (error) {
    alert('Failed to save speech settings: ' + errorText(error));
  }
  await refreshSpeechUI();
}

async function downloadSpeechModel() {
  const button = $('speech-download-btn');
  const line = $('speech-download-progress');
  button.disabled = true;
  line.hidden = false;
  $('speech-progress-text').textContent = 'Starting download…';
  try {
    await invoke('download_speech_model');
    $('speech-progress-text').textContent = 'Download complete.';
    setTimeout(() => { line.hidden = true; }, 2000);
  } catch (error) {
    $('speech-progress-text').textContent = 'Download failed: ' + errorText(error);
  }
  button.disabled = false;
  await refreshSpeechUI();
}

function wireSpeechKey(prefix, label, setCommand, clearCommand, clearQuestion) {
  const input = $(`speech-${prefix}-api-key`);
  $(`speech-${prefix}-save-btn`).addEventListener('click', async () => {
    const key = input.value.trim();
    if (!key) {
      alert(`Enter ${label} API key first.`);
      return;
    }
    try {
      await invoke(setCommand, { key });
      input.value = '';
    } catch (error) {
      // The key is in no store yet: keep what was typed so the user can try again.
      alert('Failed to save key: ' + errorText(error));
    }
    await refreshSpeechUI();
  });
  $(`speech-${prefix}-clear-btn`).addEventListener('click', async () => {
    if (!window.confirm(clearQuestion)) return;
    try {
      await invoke(clearCommand);
    } catch (error) {
      alert('Failed to clear key: ' + errorText(error));
    }
    input.value = '';
    await refreshSpeechUI();
  });
}

function wireSpeech() {
  $('speech-transcription-mode').addEventListener('change', () =>
    storeSpeechPreference('speechTranscriptionMode', $('speech-transcription-mode').value || 'local_whisper'));
  $('speech-model-select').addEventListener('change', () => storeSpeechPreference('speechModel', $('speech-model-select').value || null));
  $('speech-download-btn').addEventListener('click', downloadSpeechModel);
  $('speech-delete-btn').addEventListener('click', async () => {
    if (!window.confirm('Delete the downloaded speech model? You can re-download it anytime.')) return;
    try {
      await invoke('delete_speech_model');
    } catch (error) {
      alert('Failed to delete model: ' + errorText(error));
    }
    await refreshSpeechUI();
  });
  wireSpeechKey('openai', 'an OpenAI', 'set_openai_transcription_api_key', 'clear_openai_transcription_api_key',
    'Clear the dedicated OpenAI transcription API key?');
  wireSpeechKey('groq', 'a Groq', 'set_groq_transcription_api_key', 'clear_groq_transcription_api_key', 'Clear the dedicated Groq transcription API key?');
  subscribe('speech_download_progress', (event) => {
    const percent = event?.payload?.percent;
    if (typeof percent === 'number') $('speech-progress-text').textContent = `Downloading… ${percent}%`;
  });
}
