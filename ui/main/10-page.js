// The main page's shared state and helpers: the bridge, diagnostics, banners, links and vault
// assets, icons, and the feedback line, location memory and context note every feature uses.

// Features of the page register their start-up work and event handlers here by name; start-up
// calls each one at its fixed step when it is present, so the order of steps never depends on
// which features a build carries.
const pageHooks = Object.create(null);

let invoke = null;
let listen = null;
let devLog = () => {};
let sidebarOpen = false;
let sidebarShowTimestamps = false;
let sidebarShowCounts = false;
let sidebarControlsReady = false;
let activeSidebarNoteId = null;
let libraryWorkspaceKey = '';
let noteChangeReview = null;
let sourceInspector = null;
let sessionId = null;
let menuStateSyncAllowed = false;
let libraryLocation = 'today';
let libraryContextNote = null;
// Set while the notes folder changes: saves wait for the reload into the new vault.
let libraryWorkspaceChanging = false;

const WORKSPACE_KEY_PREFIX = 'halvo_library:';
const SIDEBAR_WIDTH_KEY = 'halvo_library_sidebar_width';
const SIDEBAR_WIDTH_MIN = 220;
const SIDEBAR_WIDTH_MAX = 400;
const COMPOSER_MAX_HEIGHT = 160;
const DOCS_URL = 'https://halvo.app/docs';
const IMAGE_ASSET_RE = /\.(jpe?g|png|gif|webp)$/i;

// Calls a feature's hook when the build has it; answers `fallback` otherwise.
function runPageHook(name, args, fallback) {
  const hook = pageHooks[name];
  return typeof hook === 'function' ? hook(...(args || [])) : fallback;
}

function makeDevLog(call) {
  return (level, component, event, fields) => {
    try {
      Promise.resolve(call('dev_log_event', { input: { level, component, event, fields: fields || {} } })).catch(() => {});
    } catch (_) {
      // Diagnostics never fail the caller.
    }
  };
}

function scheduleAppMenuStateSync() {
  if (!menuStateSyncAllowed) return;
  runPageHook('syncAppMenuState', []);
}

// Banner area

// The content first: the style query makes the engine bring the whole page's style up to date,
// tens of milliseconds right after a long answer was put in.
function isVisibleWithContent(element) {
  if (!element) return false;
  if (element.textContent.trim() === '' && element.children.length === 0) return false;
  return getComputedStyle(element).display !== 'none';
}

function syncBannerArea() {
  const area = document.getElementById('banner-area');
  if (!area) return;
  const visible = ['update-banner', 'auth-banner', 'task-alert'].some((id) => isVisibleWithContent(document.getElementById(id)));
  area.classList.toggle('visible', visible);
}

function makeBannerBtn(text, onClick) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'banner-action-btn';
  button.textContent = text;
  button.addEventListener('click', onClick);
  return button;
}

// Links and vault assets

function openExternalUrl(url) {
  const links = window.HalvoExternalLinks;
  if (!links) return Promise.resolve(false);
  return links.openExternalUrl(url, { logger: console, notice: (message) => showLibraryFeedback(message, []) });
}

async function openTrustedAsset(assetPath) {
  devLog('info', 'frontend', 'trusted_asset_open_start', { asset_path: assetPath });
  try {
    await invoke('open_trusted_asset', { assetPath });
    devLog('info', 'frontend', 'trusted_asset_open_done', { asset_path: assetPath });
    return true;
  } catch (error) {
    console.warn('failed to open trusted asset:', error);
    devLog('error', 'frontend', 'trusted_asset_open_error', { asset_path: assetPath, error: String(error) });
    return false;
  }
}

// Each address's path, for the page's address they were worked out against: a note's view asks for
// the same addresses each time a changed piece of it is decorated, and working one out parses a URL.
const assetPathCache = { base: '', paths: new Map() };
// A note with more addresses than this starts the cache afresh.
const ASSET_PATH_CACHE_SIZE = 20000;

function normalizeAssetPath(value) {
  const text = String(value == null ? '' : value).trim();
  if (!text) return '';
  const base = window.location.href;
  if (assetPathCache.base !== base) {
    assetPathCache.base = base;
    assetPathCache.paths.clear();
  }
  let path = assetPathCache.paths.get(text);
  if (path === undefined) {
    path = assetPathOf(text);
    if (assetPathCache.paths.size >= ASSET_PATH_CACHE_SIZE) assetPathCache.paths.clear();
    assetPathCache.paths.set(text, path);
  }
  return path;
}

function assetPathOf(text) {
  let path = text;
  try {
    const url = new URL(text, window.location.href);
    if (url.protocol === 'asset:') {
      const rest = url.pathname.replace(/^\/+/, '');
      path = 'assets/' + (rest || (url.hostname !== 'localhost' ? url.hostname : ''));
    } else if (url.origin === window.location.origin && url.origin !== 'null') {
      path = url.pathname.replace(/^\/+/, '');
    } else if (url.protocol === window.location.protocol && url.host === window.location.host) {
      path = url.pathname.replace(/^\/+/, '');
    }
  } catch (_) {
    path = text;
  }
  try {
    path = decodeURIComponent(path);
  } catch (_) {
    // keep the text as it is
  }
  path = path.replace(/^\.\//, '').replace(/^\/+/, '');
  return path.startsWith('assets/') ? path : '';
}

function assetProtocolUrl(assetPath) {
  return 'asset://localhost/' + String(assetPath).replace(/^assets\//, '');
}

function isImageAssetPath(path) {
  return IMAGE_ASSET_RE.test(String(path == null ? '' : path).split(/[?#]/)[0]);
}

function cssEscapeValue(value) {
  if (window.CSS && typeof window.CSS.escape === 'function') return window.CSS.escape(String(value));
  return String(value).replace(/["\\]/g, '\\$&');
}

async function handleTrustedAssetLinkClick(detail) {
  const info = detail || {};
  const links = window.HalvoExternalLinks;
  const href = info.href || (info.anchor && info.anchor.getAttribute('href')) || '';
  const candidate = info.assetPath || (links && links.normalizeTrustedAssetPath(href, window.location.href)) || normalizeAssetPath(href);
  const assetPath = (links && links.normalizeTrustedAssetPath(candidate, window.location.href)) || normalizeAssetPath(candidate);
  devLog('info', 'frontend', 'trusted_asset_click', { href, asset_path: assetPath });
  if (!assetPath) {
    console.warn('blocked malformed trusted asset link:', href);
    devLog('warn', 'frontend', 'trusted_asset_link_invalid', { href });
    return false;
  }
  return openTrustedAsset(assetPath);
}

function installHalvoLinkNavigationGuard(root, scope) {
  const links = window.HalvoExternalLinks;
  if (!links || typeof links.installLinkNavigationGuard !== 'function') {
    console.warn('link navigation guard unavailable for scope:', scope);
    devLog('warn', 'frontend', 'link_navigation_guard_unavailable', { scope });
    return null;
  }
  const guard = links.installLinkNavigationGuard({
    root,
    baseUrl: window.location.href,
    logger: console,
    openExternal: (url) => openExternalUrl(url),
    onLocalNote: (classification, { anchor }) => {
      const inInspector = Boolean(anchor.closest('.bubble, .halvo-source-inspector'));
      return runPageHook('openLocalNoteReference', [classification, { anchor, inInspector }]);
    },
    onTrustedAssetClick: (detail) => handleTrustedAssetLinkClick(detail),
  });
  devLog('info', 'frontend', 'link_navigation_guard_installed', { scope });
  return guard;
}

// Icons

function halvoIconEl(name, size) {
  const icon = document.createElement('i');
  icon.setAttribute('data-halvo-icon', name);
  if (size) {
    icon.setAttribute('width', String(size));
    icon.setAttribute('height', String(size));
  }
  return icon;
}

// Feedback line, location memory, context note

function showLibraryFeedback(message, actions) {
  const region = document.getElementById('library-feedback');
  if (!region) return;
  region.replaceChildren();
  const text = document.createElement('span');
  text.textContent = String(message);
  region.appendChild(text);
  for (const action of Array.isArray(actions) ? actions : []) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'library-feedback-btn';
    button.textContent = action.label;
    button.addEventListener('click', () => {
      try {
        Promise.resolve(action.run()).catch((error) => showLibraryFeedback(String(error && error.message ? error.message : error), []));
      } catch (error) {
        showLibraryFeedback(String(error && error.message ? error.message : error), []);
      }
    });
    region.appendChild(button);
  }
  const dismiss = document.createElement('button');
  dismiss.type = 'button';
  dismiss.className = 'library-feedback-btn library-feedback-dismiss';
  dismiss.textContent = 'Dismiss';
  dismiss.addEventListener('click', () => {
    region.hidden = true;
  });
  region.appendChild(dismiss);
  region.hidden = false;
}

function markLibraryLocation(location) {
  libraryLocation = location;
  const toolbar = document.getElementById('library-conversation-toolbar');
  if (toolbar) toolbar.hidden = location !== 'conversation';
  const noteOpen = runPageHook('isNoteOpenForReading', [], false) === true;
  for (const button of document.querySelectorAll('[data-update-open-note]')) button.hidden = !noteOpen;
  const nav = document.querySelector('.library-nav');
  if (!nav) return;
  for (const button of nav.querySelectorAll('button')) {
    if (button.id === 'library-' + location) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  if (window.halvoIcons) window.halvoIcons.createIcons({ nodes: [nav] });
  scheduleAppMenuStateSync();
}

function rememberLibraryLocation(location) {
  if (!libraryWorkspaceKey) return;
  try {
    window.localStorage.setItem(libraryWorkspaceKey + ':location', JSON.stringify(location));
  } catch (_) {
    // Only the reopening place is lost.
  }
}

function setLibraryContext(note) {
  libraryContextNote = note || null;
  const chip = document.getElementById('library-scope');
  const title = document.getElementById('library-scope-title');
  if (chip) chip.hidden = !libraryContextNote;
  if (title) title.textContent = libraryContextNote ? 'Using note: ' + (libraryContextNote.title || 'Note') : '';
}

function showLibraryConversation() {
  if (runPageHook('hasLocalNoteDraft', [], false) === true) {
    showLibraryFeedback('Finish editing this note before returning to the conversation.', []);
    return false;
  }
  const home = document.getElementById('library-home');
  if (home) home.hidden = true;
  const panel = document.getElementById('note-panel');
  if (panel) panel.classList.remove('visible');
  const messages = document.getElementById('messages');
  if (messages) messages.hidden = false;
  markLibraryLocation('conversation');
  rememberLibraryLocation({ view: 'conversation' });
  runPageHook('renderConversationToolbar', []);
  if (messages && !messages.querySelector('.message, .library-conversation-empty')) {
    const empty = document.getElementById('empty-state');
    if (empty) empty.hidden = true;
    const hint = document.createElement('p');
    hint.className = 'library-conversation-empty';
    hint.textContent = 'Ask a question about your notes, or open a note to read alongside the conversation.';
    messages.appendChild(hint);
  }
  const input = document.getElementById('input');
  if (input) input.focus();
  return true;
}

// The workbench surfaces ("today", "capture", "due") belong to the workbench; until it is present
// only the location is marked and remembered.
function showWorkbenchSurface(view) {
  if (runPageHook('showWorkbenchSurface', [view], null) !== null) return;
  const location = view === 'capture' ? 'captures' : view === 'due' ? 'tasks' : 'today';
  markLibraryLocation(location);
  rememberLibraryLocation({ view });
}

// A stored width that reads as a non-zero number is applied within its bounds; anything else
// leaves the default.
function applySidebarWidth() {
  let stored = null;
  try {
    stored = window.localStorage.getItem(SIDEBAR_WIDTH_KEY);
  } catch (_) {
    stored = null;
  }
  const width = Number(stored == null || String(stored).trim() === '' ? NaN : stored);
  if (!Number.isFinite(width) || width === 0) return;
  const clamped = Math.round(Math.min(SIDEBAR_WIDTH_MAX, Math.max(SIDEBAR_WIDTH_MIN, width)));
  // The stored width is where the sidebar already was; growing to it at launch would animate.
  const sidebar = document.getElementById('sidebar');
  if (sidebar) sidebar.style.transition = 'none';
  document.documentElement.style.setProperty('--sidebar-width', clamped + 'px');
  if (sidebar) {
    void sidebar.offsetWidth;
    sidebar.style.transition = '';
  }
}

function resizeComposer(input) {
  input.style.height = 'auto';
  input.style.height = Math.min(input.scrollHeight, COMPOSER_MAX_HEIGHT) + 'px';
}
