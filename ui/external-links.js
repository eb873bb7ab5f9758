// Link classification and the click guard: no link in a page is ever followed by the web view
// itself. External addresses open in the system's handler, vault files and notes go to the page's
// own handlers, and everything unsafe is dropped. The shell's navigation guard stays the last line.
window.HalvoExternalLinks = (() => {
  'use strict';

  // The scheme the shell serves the pages from (host "localhost").
  const PAGE_SCHEME = 'halvo-app';
  const BLOCKED_SCHEMES = ['javascript', 'data', 'file', 'blob', 'about', 'chrome', 'devtools', 'view-source', PAGE_SCHEME, 'asset'];
  const INTERNAL_ROUTES = ['index.html', 'setup.html', 'settings.html', 'terminal-auth.html'];
  // The schemes the shell's opener accepts; any other app scheme is refused with a notice.
  const OPENABLE_SCHEMES = ['http', 'https', 'mailto', 'tel'];
  const SCHEME_RE = /^[a-z][a-z0-9+.-]*:/i;
  // eslint-disable-next-line no-control-regex
  const CONTROL_RE = /[\u0000-\u001F\u007F]/;
  // Two clicks on one address within this window open it once.
  const REPEAT_WINDOW_MS = 800;
  const DEFAULT_BASE = PAGE_SCHEME + '://localhost/index.html';

  const escapeForRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\-]/g, '\\$&');
  const MARKDOWN_ALLOWED_URI_REGEXP = new RegExp(
    '^(?:asset:\\/\\/(?:localhost)?\\/|(?:(?!(?:' + BLOCKED_SCHEMES.map(escapeForRegExp).join('|') +
      '):)[a-z][a-z0-9+.-]*:|[^a-z]|[a-z+.\\-]+(?:[^a-z+.\\-:]|$)))',
    'i',
  );

  let lastOpen = { url: '', at: 0 };

  function pageAddress() {
    try {
      return window.location && window.location.href ? window.location.href : '';
    } catch (_) {
      return '';
    }
  }

  function hasMalformedScheme(text) {
    const colon = text.indexOf(':');
    if (colon < 0) return false;
    const delimiter = text.search(/[/?#]/);
    if (delimiter >= 0 && delimiter < colon) return false;
    return !SCHEME_RE.test(text);
  }

  function parseTarget(raw, baseUrl) {
    const text = String(raw == null ? '' : raw).trim();
    if (!text || CONTROL_RE.test(text) || hasMalformedScheme(text)) return null;
    const target = text.startsWith('//') ? 'https:' + text : text;
    try {
      return new URL(target, baseUrl || pageAddress() || DEFAULT_BASE);
    } catch (_) {
      return null;
    }
  }

  const schemeOf = (url) => url.protocol.replace(/:$/, '').toLowerCase();
  const stripLeading = (path) => path.replace(/^\.\//, '').replace(/^\/+/, '');
  const cutAtQueryOrHash = (text) => text.split('#')[0].split('?')[0];

  function isWikiElement(element) {
    if (!element || typeof element.getAttribute !== 'function') return false;
    // Raw HTML in a note can carry the wiki class on a real link; only href-less anchors are ours.
    if (element.hasAttribute && element.hasAttribute('href')) return false;
    const title = element.getAttribute('data-wiki-title');
    const isWikiClass = element.classList && element.classList.contains('wikilink');
    return Boolean((title && title.trim()) || isWikiClass);
  }

  function sameOriginAs(url, baseUrl) {
    try {
      const base = new URL(baseUrl || pageAddress() || DEFAULT_BASE);
      return url.origin !== 'null' && url.origin === base.origin;
    } catch (_) {
      return false;
    }
  }

  function onPageOrigin(url, baseUrl) {
    return schemeOf(url) === PAGE_SCHEME || sameOriginAs(url, baseUrl);
  }

  function isTrustedAssetTarget(text, url) {
    if (stripLeading(text).startsWith('assets/')) return true;
    return schemeOf(url) === 'asset' && (url.hostname === '' || url.hostname === 'localhost');
  }

  function record(kind, subtype, normalizedUrl, rawUrl) {
    return { kind, subtype, normalizedUrl, rawUrl };
  }

  function classifyLinkTarget(target, context) {
    const ctx = context || {};
    const raw = String(target == null ? '' : target).trim();
    if (isWikiElement(ctx.element)) return record('internal', 'wiki', '', raw);
    const url = parseTarget(raw, ctx.baseUrl);
    if (!url) return record('unsafe', 'malformed', '', raw);
    if (isTrustedAssetTarget(raw, url)) return record('internal', 'asset', url.href, raw);

    const explicitScheme = SCHEME_RE.test(raw);
    const leading = raw.toLowerCase();
    if (BLOCKED_SCHEMES.some((scheme) => leading.startsWith(scheme + ':')) ||
        (explicitScheme && BLOCKED_SCHEMES.includes(schemeOf(url)))) {
      return record('unsafe', 'blocked-scheme', url.href, raw);
    }

    const relative = !explicitScheme && !raw.startsWith('//');
    const pathPart = cutAtQueryOrHash(raw);
    if (relative && /\.md$/i.test(pathPart) && !stripLeading(raw).startsWith('assets/') &&
        (onPageOrigin(url, ctx.baseUrl) || url.origin === 'null')) {
      return record('internal', 'local-note', stripLeading(cutAtQueryOrHash(raw)), raw);
    }

    if (raw.startsWith('#')) return record('internal', 'hash', url.href, raw);
    const textSegment = pathPart.split('/').pop();
    if (relative && INTERNAL_ROUTES.includes(textSegment)) return record('internal', 'route', url.href, raw);
    // An absolute address names one of our pages only on our own origin; elsewhere it is a web page.
    const urlSegment = url.pathname.split('/').pop();
    if (INTERNAL_ROUTES.includes(urlSegment) && onPageOrigin(url, ctx.baseUrl)) {
      return record('internal', 'route', url.href, raw);
    }

    if (relative) return record('unsafe', 'unknown-relative', url.href, raw);
    const scheme = schemeOf(url);
    if (scheme === 'http' || scheme === 'https') return record('external-web', 'web', url.href, raw);
    return record('external-app', 'app-protocol', url.href, raw);
  }

  function normalizeTrustedAssetPath(target, baseUrl) {
    const raw = String(target == null ? '' : target).trim();
    if (!raw || CONTROL_RE.test(raw) || hasMalformedScheme(raw)) return '';
    const url = parseTarget(raw, baseUrl);
    if (!url) return '';
    let path;
    if (schemeOf(url) === 'asset') {
      if (url.hostname !== '' && url.hostname !== 'localhost') return '';
      path = 'assets/' + url.pathname.replace(/^\/+/, '');
    } else if (SCHEME_RE.test(raw) || raw.startsWith('//')) {
      return '';
    } else {
      path = url.pathname.replace(/^\/+/, '');
    }
    try {
      path = decodeURIComponent(path);
    } catch (_) {
      return '';
    }
    path = stripLeading(path);
    if (!path.startsWith('assets/') || path.includes('\\')) return '';
    const parts = path.split('/');
    if (parts.length < 2 || parts.some((part) => part === '' || part === '.' || part === '..')) return '';
    return path;
  }

  function warn(logger, ...args) {
    const target = logger && typeof logger.warn === 'function' ? logger : console;
    target.warn(...args);
  }

  function opener() {
    const bridge = window.HalvoBridge;
    return bridge && bridge.opener && typeof bridge.opener.openUrl === 'function' ? bridge.opener : null;
  }

  async function openExternalUrl(target, options) {
    const opts = options || {};
    const classification = classifyLinkTarget(target, { element: opts.element, baseUrl: opts.baseUrl });
    if (classification.kind !== 'external-web' && classification.kind !== 'external-app') {
      if (classification.kind === 'unsafe') warn(opts.logger, 'blocked unsafe external link', classification);
      return false;
    }
    const address = classification.normalizedUrl;
    const scheme = address.slice(0, address.indexOf(':')).toLowerCase();
    if (!OPENABLE_SCHEMES.includes(scheme)) {
      warn(opts.logger, 'blocked external link with unsupported scheme', classification);
      if (typeof opts.notice === 'function') {
        opts.notice('Links with the scheme “' + scheme + ':” cannot be opened from Halvo.');
      }
      return false;
    }
    const now = Date.now();
    if (address === lastOpen.url && now - lastOpen.at < REPEAT_WINDOW_MS) return true;
    lastOpen = { url: address, at: now };
    const system = opener();
    if (!system) {
      warn(opts.logger, 'no external opener available for url', address);
      return false;
    }
    try {
      await system.openUrl(address);
      return true;
    } catch (error) {
      warn(opts.logger, 'failed to open external url via OS handler', error);
      return false;
    }
  }

  function anchorFor(event) {
    let node = event && event.target;
    if (node && node.nodeType !== 1) node = node.parentElement;
    return node && typeof node.closest === 'function' ? node.closest('a[href]') : null;
  }

  function suppress(event) {
    event.preventDefault();
    event.stopPropagation();
  }

  async function handleTrustedAssetClick(event, options) {
    const opts = options || {};
    const anchor = anchorFor(event);
    if (!anchor) return false;
    const href = anchor.getAttribute('href');
    const classification = classifyLinkTarget(href, { element: anchor, baseUrl: opts.baseUrl });
    if (classification.kind !== 'internal' || classification.subtype !== 'asset') return false;
    const candidate = typeof opts.assetPathFromHref === 'function'
      ? opts.assetPathFromHref(href, classification)
      : normalizeTrustedAssetPath(href, opts.baseUrl);
    const assetPath = normalizeTrustedAssetPath(candidate, opts.baseUrl);
    suppress(event);
    if (!assetPath) {
      warn(opts.logger, 'blocked malformed trusted asset link', href);
      return true;
    }
    if (typeof opts.previewAsset === 'function' && opts.previewAsset(anchor, assetPath, classification) === true) return true;
    if (typeof opts.openTrustedAsset !== 'function') {
      warn(opts.logger, 'no trusted asset opener available', assetPath);
      return true;
    }
    try {
      await opts.openTrustedAsset(assetPath, classification);
    } catch (error) {
      warn(opts.logger, 'trusted asset opener failed', error);
    }
    return true;
  }

  // Every suppression happens before the first await so that it applies to this very click.
  async function handleLinkClick(event, options) {
    const opts = options || {};
    const anchor = anchorFor(event);
    if (!anchor) return false;
    const href = anchor.getAttribute('href');
    const classification = classifyLinkTarget(href, { element: anchor, baseUrl: opts.baseUrl });
    if (classification.kind === 'internal' && classification.subtype === 'asset') {
      suppress(event);
      const assetPath = normalizeTrustedAssetPath(href, opts.baseUrl);
      if (!assetPath) {
        warn(opts.logger, 'blocked malformed trusted asset link', href);
        return true;
      }
      if (typeof opts.onTrustedAssetClick === 'function') {
        try {
          await opts.onTrustedAssetClick({ anchor, assetPath, classification, href });
        } catch (error) {
          warn(opts.logger, 'trusted asset click handler failed', error);
        }
        return true;
      }
      if (typeof opts.previewAsset === 'function' || typeof opts.openTrustedAsset === 'function') {
        await handleTrustedAssetClick(event, opts);
        return true;
      }
      warn(opts.logger, 'no trusted asset click handler available', assetPath);
      return true;
    }
    if (classification.kind === 'external-web' || classification.kind === 'external-app') {
      suppress(event);
      const open = typeof opts.openExternal === 'function' ? opts.openExternal : openExternalUrl;
      await open(classification.normalizedUrl, Object.assign({}, opts, { element: anchor }));
      return true;
    }
    if (classification.kind === 'unsafe') {
      suppress(event);
      warn(opts.logger, 'blocked unsafe link navigation', classification);
      return true;
    }
    if (classification.subtype === 'local-note' && typeof opts.onLocalNote === 'function') {
      suppress(event);
      await opts.onLocalNote(classification, { anchor });
      return true;
    }
    return false;
  }

  function installLinkNavigationGuard(options) {
    const opts = options || {};
    const root = opts.root || document;
    if (!root || typeof root.addEventListener !== 'function') {
      return { dispose() {}, handleClick: handleLinkClick };
    }
    const handleClick = (event) => {
      handleLinkClick(event, opts).catch((error) => warn(opts.logger, 'link navigation guard failed', error));
    };
    root.addEventListener('click', handleClick, true);
    return {
      dispose() {
        root.removeEventListener('click', handleClick, true);
      },
      handleClick,
    };
  }

  return Object.freeze({
    classifyLinkTarget,
    handleLinkClick,
    handleTrustedAssetClick,
    installLinkNavigationGuard,
    MARKDOWN_ALLOWED_URI_REGEXP,
    normalizeTrustedAssetPath,
    openExternalUrl,
  });
})();
