// What the Settings and set-up windows' page scripts share, joined before each page's own files:
// the page bridge, element lookups, error texts and the launch-at-login switch.
'use strict';

let invoke = () => Promise.reject('The page bridge is not available.');
let listen = null;
let dialogOpen = null;
let autostart = null;

const $ = (id) => document.getElementById(id);
const trimmed = (id) => String($(id)?.value || '').trim();
const errorText = (error) => (error instanceof Error ? error.message : String(error));
const providerUi = () => window.HalvoProviderRuntimeUi || null;
const acpUi = () => window.HalvoAcpUi || null;

// A stored value the list does not offer (or not yet) stays selectable: it gets an option of its own.
function offerStoredOption(select, value) {
  if (!value || [...select.options].some((option) => option.value === value)) return;
  const option = document.createElement('option');
  option.value = value;
  option.textContent = value;
  select.appendChild(option);
}

// Without a bridge every call is refused and no event arrives.
function connectBridge(bridge) {
  if (bridge && typeof bridge.invoke === 'function') invoke = (command, args) => bridge.invoke(command, args);
  listen = bridge && typeof bridge.listen === 'function' ? bridge.listen : null;
  dialogOpen = bridge && bridge.dialog && typeof bridge.dialog.open === 'function' ? bridge.dialog.open : null;
  autostart = bridge ? bridge.autostart || null : null;
}

function installLinkGuard() {
  window.HalvoExternalLinks?.installLinkNavigationGuard({
    root: document,
    baseUrl: window.location.href,
    logger: console,
    openExternal: (url, options) => window.HalvoExternalLinks.openExternalUrl(url, options),
  });
}

function subscribe(event, handler) {
  if (typeof listen !== 'function') return;
  Promise.resolve()
    .then(() => listen(event, handler))
    .catch((error) => console.warn('subscription failed', event, error));
}

function autostartAvailable() {
  return Boolean(autostart) && ['enable', 'disable', 'isEnabled'].every((name) => typeof autostart[name] === 'function');
}

async function readAutostartState() {
  if (!autostartAvailable()) return false;
  try {
    return (await autostart.isEnabled()) === true;
  } catch (_) {
    return false;
  }
}
