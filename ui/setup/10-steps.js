// Cards, the progress line and the welcome card.

const STEP_LABELS = ['', 'Step 1 of 4 · Notes folder', 'Step 2 of 4 · AI provider', 'Step 3 of 4 · Extras', 'Step 4 of 4 · Finish'];

function renderStep(step) {
  const wizard = document.querySelector('.wizard');
  wizard.classList.toggle('is-welcome', step === 0);
  wizard.classList.toggle('is-storage', step === 1);
  wizard.classList.toggle('is-extras', step === 3);
  $('step-progress-label').textContent = STEP_LABELS[step] || '';
  $('step-progress-fill').style.width = step > 0 ? `${Math.min(step, 4) * 25}%` : '0';
  for (let i = 0; i <= 4; i++) $(`step-${i}`).classList.toggle('active', i === step);
  currentStep = step;
  window.scrollTo(0, 0);
}

function refreshWelcomeContinue() {
  $('welcome-next').disabled = !$('beta-acknowledge').checked;
}

function analyticsAvailable() {
  return Boolean(setupAnalyticsStatus && setupAnalyticsStatus.available === true);
}

async function loadSetupAnalyticsStatus() {
  const line = $('setup-analytics-status');
  line.textContent = 'Checking analytics availability...';
  try {
    setupAnalyticsStatus = await invoke('get_analytics_status');
  } catch (_) {
    setupAnalyticsStatus = null;
  }
  const available = analyticsAvailable();
  const box = $('feature-enable-analytics');
  box.disabled = !available;
  if (!available) box.checked = false;
  $('setup-analytics-card').classList.toggle('unavailable', !available);
  line.textContent = available ? 'Optional. Change this anytime in Settings.' : 'Analytics are unavailable in this build.';
  updateOptionalFeatureUi();
}

function wireWelcomeCard() {
  $('beta-acknowledge').addEventListener('change', refreshWelcomeContinue);
  $('welcome-next').addEventListener('click', () => {
    if ($('beta-acknowledge').checked) renderStep(1);
  });
  $('setup-docs-link').addEventListener('click', () => {
    window.HalvoExternalLinks?.openExternalUrl(SETUP_DOCS_URL, { baseUrl: window.location.href, logger: console });
  });
  $('feature-enable-analytics').addEventListener('change', () => {
    clearCardError(3);
    updateOptionalFeatureUi();
  });
}
