// The set-up wizard's page script: the state every card shares and small page helpers.
// The wizard writes nothing before "Finish Setup" (or "Skip extras"); until then every choice
// lives only in this page.
'use strict';

const SETUP_THEME_CHOICES = ['default-dark', 'default-light', 'cupertino-dark', 'cupertino-light', 'halvo-archive', 'halvo-blueprint'];
const MANAGED_VAULT_MIGRATION_SKIP_ONCE_SESSION_KEY = 'halvo_skip_daily_migration_prompt_once';
const OPENROUTER_CHECK_DELAY_MS = 500;
const SAFE_TELEGRAM_PROVIDER_KINDS = ['openai-api', 'anthropic-api', 'openrouter-api'];
const PROVIDER_KINDS_ON_CARD = ['acp', 'openai-api', 'anthropic-api', 'openrouter-api', 'claude', 'halvo-cloud'];
const PROVIDER_PANELS = { acp: 'acp-fields', 'openai-api': 'api-fields', 'anthropic-api': 'anthropic-fields', 'openrouter-api': 'openrouter-fields', 'halvo-cloud': 'cloud-fields' };
const SETUP_DOCS_URL = 'https://halvo.app/docs';
const FIRST_NOTE_CONTENT = [
  '## Getting Started',
  '',
  'Welcome to Halvo! This is your first daily note.',
  '',
  'Try asking the assistant anything — share an idea, a project you\'re working on, or ask what\'s in your knowledge base.',
].join('\n');

let currentStep = 0;
let selectedProvider = null;
let setupDraft = null;
let setupThemeDraft = { theme: 'default-dark', customColors: null };
let setupVaultLayoutStatus = null;
let setupAnalyticsStatus = null;
let setupSpeechModels = [];
let isDownloadingSetupSpeechModel = false;
let setupAutostartEnabled = false;
let setupOpenRouterCapabilityState = { key: '', status: 'idle', result: null, error: '', timer: null };
let setupAcpAuthState = null;
let managedVaultMigrationDecisionResolver = null;

const plural = (n) => (n === 1 ? '' : 's');

function showCardError(step, message) {
  const box = $(`step${step}-error`);
  if (!box) return;
  box.textContent = message || '';
  box.classList.toggle('visible', Boolean(message));
}

function clearCardError(step) {
  showCardError(step, '');
}

// The later cards need the folder of card 1: without one, the wizard goes back there and says so.
function notesFolderChosen() {
  if (trimmed('notes-dir-input')) return true;
  renderStep(1);
  showCardError(1, 'Please choose a notes folder.');
  return false;
}

function setDialogVisible(id, visible) {
  const backdrop = $(id);
  backdrop.classList.toggle('visible', visible);
  backdrop.setAttribute('aria-hidden', visible ? 'false' : 'true');
}
