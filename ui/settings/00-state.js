// The Settings window's page script: shared state and small helpers. The form is a draft of the
// configuration record; nothing is written before "Save Settings" except the immediate actions.
'use strict';

const TOAST_MS = 2200;
const RUNTIME_DRAFT_DELAY_MS = 500;
const OPENROUTER_CHECK_DELAY_MS = 500;
const LAYOUT_REFRESH_DELAY_MS = 250;
const DEFAULT_EMBEDDING_DIMENSIONS = 768;
const TAB_ALIASES = { workspace: 'workspace', general: 'workspace', ai: 'ai', 'ai-providers': 'ai', capture: 'capture',
  integrations: 'capture', system: 'system', account: 'system' };
const THEME_GROUP_ORDER = ['Halvo Originals', 'Open Source Classics', 'Operating Systems', 'Focus & Accessibility', 'Custom'];

let autostartEnabled = false;
let settingsThemeDraft = { theme: 'default-dark', customColors: null };
let openThemeGroup = null;
let toastTimer = null;

const storedConfig = () => window._halvoConfig || null;

// A second toast replaces the text; the first timer still hides it at its own time.
function showToast(text) {
  const toast = $('toast');
  toast.textContent = text;
  toast.classList.add('visible');
  toastTimer = setTimeout(() => toast.classList.remove('visible'), TOAST_MS);
}

function trackEvent(name) {
  invoke('track_analytics_event', { name, props: { screen: 'settings' } }).catch(() => {});
}
