// Speech input: the microphone button that dictates into the composer, and the readiness check
// every transcription runs first (a service key, or the local model, downloaded on request).
//
// A recording session lasts until `stop_speech`, whatever happens to the page: the window stops it
// before a vault switch reloads the page, and a start that finds a session still recording takes
// it over, so one click can always end it.

const MIC_IDLE_TITLE = 'Voice input';
// A download started elsewhere (Settings, the set-up wizard) reports to every window; its last
// event may never come, so the tooltip it rewrote goes back after this long without progress.
const SPEECH_DOWNLOAD_QUIET_MS = 10000;

let micState = 'idle';
let micBtn = null;
let micStarting = false;
let speechDownloadHere = false;
let speechDownloadQuietTimer = null;

const FALLBACK_TRANSCRIPTION_STATUS = Object.freeze({
  mode: 'local_whisper', localAvailable: false, openaiKeyPresent: false, openaiModel: 'gpt-4o-mini-transcribe', groqKeyPresent: false,
  groqModel: 'whisper-large-v3-turbo',
});

function micTitle() {
  return micState === 'stopping' ? 'Finishing transcription…' : MIC_IDLE_TITLE;
}

function setMicState(state) {
  micState = state;
  if (!micBtn) return;
  micBtn.classList.toggle('recording', state === 'recording');
  micBtn.disabled = state === 'stopping';
  micBtn.title = micTitle();
  micBtn.setAttribute('aria-label', MIC_IDLE_TITLE);
  micBtn.setAttribute('aria-pressed', state === 'recording' ? 'true' : 'false');
}

async function getTranscriptionStatus() {
  try {
    const status = await invoke('get_transcription_status');
    return status && typeof status === 'object' ? status : { ...FALLBACK_TRANSCRIPTION_STATUS };
  } catch (error) {
    console.warn('get_transcription_status failed:', error);
    return { ...FALLBACK_TRANSCRIPTION_STATUS };
  }
}

async function ensureTranscriptionReady(options) {
  const opts = options || {};
  const status = await getTranscriptionStatus();
  if (status.mode === 'openai_api') {
    if (status.openaiKeyPresent === true) return true;
    window.alert(opts.missingOpenAiMessage || 'OpenAI transcription is selected but no dedicated OpenAI API key is saved in Settings > Integrations.');
    return false;
  }
  if (status.mode === 'groq_api') {
    if (status.groqKeyPresent === true) return true;
    window.alert(opts.missingGroqMessage || 'Groq transcription is selected but no dedicated Groq API key is saved in Settings > Integrations.');
    return false;
  }
  if (status.localAvailable === true) return true;
  if (!window.confirm(opts.localPrompt || 'Transcription requires downloading a local speech model.\n\nDownload now?')) return false;
  const button = opts.button || null;
  if (button) {
    button.disabled = true;
    button.title = 'Downloading model…';
  }
  speechDownloadHere = true;
  try {
    await invoke('download_speech_model');
    return true;
  } catch (error) {
    window.alert('Model download failed: ' + String(error && error.message ? error.message : error));
    return false;
  } finally {
    speechDownloadHere = false;
    if (button) {
      button.disabled = false;
      button.title = opts.idleTitle || '';
    }
  }
}

const MICROPHONE_READINESS = Object.freeze({
  idleTitle: MIC_IDLE_TITLE,
  localPrompt: 'Voice input requires downloading a local speech model.\n\nDownload now?',
  missingOpenAiMessage: 'OpenAI transcription is selected for voice input, but no dedicated OpenAI API key is saved in Settings > Integrations.',
});

async function onMicClick() {
  if (micState === 'stopping' || micStarting) return;
  if (micState === 'recording') {
    setMicState('stopping');
    try {
      await invoke('stop_speech');
    } catch (error) {
      console.error('stop_speech failed:', error);
      setMicState('idle');
    }
    return;
  }
  micStarting = true;
  try {
    if (!(await ensureTranscriptionReady({ ...MICROPHONE_READINESS, button: micBtn }))) return;
    await invoke('start_speech');
    setMicState('recording');
  } catch (error) {
    console.error('start_speech failed:', error);
    // A session left recording (the page reloaded under it) is this window's to stop.
    setMicState(/already recording/i.test(String(error && error.message ? error.message : error)) ? 'recording' : 'idle');
  } finally {
    micStarting = false;
  }
}

function onSpeechPartial(event) {
  const text = event && event.payload != null ? String(event.payload) : '';
  if (!text) return;
  const input = document.getElementById('input');
  if (!input) return;
  input.value = input.value ? input.value + ' ' + text : text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

function onSpeechError(event) {
  console.error('speech error:', event && event.payload);
  setMicState('idle');
}

function restoreMicTitleAfterDownload() {
  if (speechDownloadQuietTimer) clearTimeout(speechDownloadQuietTimer);
  speechDownloadQuietTimer = null;
  if (micBtn && !speechDownloadHere) micBtn.title = micTitle();
}

function onSpeechDownloadProgress(event) {
  if (!micBtn) return;
  const payload = (event && event.payload) || {};
  const percent = Number(payload.percent);
  micBtn.title = 'Downloading model: ' + (Number.isFinite(percent) ? Math.round(percent) : 0) + '%';
  if (speechDownloadQuietTimer) clearTimeout(speechDownloadQuietTimer);
  speechDownloadQuietTimer = null;
  if (Number.isFinite(percent) && percent >= 100) {
    restoreMicTitleAfterDownload();
    return;
  }
  speechDownloadQuietTimer = setTimeout(restoreMicTitleAfterDownload, SPEECH_DOWNLOAD_QUIET_MS);
}

// Before the page reloads into another vault: a session still recording would outlive the page.
async function stopDictationForReload() {
  if (micState === 'idle' && !micStarting) return;
  try {
    await invoke('stop_speech');
  } catch (error) {
    console.warn('stop_speech before the reload failed:', error);
  }
}

function initSpeech() {
  micBtn = document.getElementById('mic-btn');
  if (!micBtn) return;
  micBtn.hidden = false;
  setMicState('idle');
  micBtn.addEventListener('click', () => {
    onMicClick();
  });
}

Object.assign(pageHooks, {
  wireDictation: initSpeech,
  onSpeechPartial,
  onSpeechFinal: () => {},
  onSpeechEnded: () => setMicState('idle'),
  onSpeechError,
  onSpeechDownloadProgress,
  ensureTranscriptionReady,
  stopDictationForReload,
});
