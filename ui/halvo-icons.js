// Icons: pages write placeholders (<i data-halvo-icon="name">) and this module swaps each for an
// inline svg that uses a symbol of the one sprite. Semantic names stay at the call sites so that
// the sprite can change without touching the pages.
window.halvoIcons = (() => {
  'use strict';

  const SPRITE_PATH = 'vendor/phosphor-icons/phosphor-icons.svg';
  const INLINE_SPRITE_ID = 'halvo-icon-sprite';
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const XLINK_NS = 'http://www.w3.org/1999/xlink';
  const DEFAULT_SIZE = '24';
  // Semantic name -> sprite icon. scripts/build-ui.mjs reads this table to build the sprite.
  const ICON_ALIASES = Object.freeze({
    'alert-triangle': 'warning',
    'archive': 'archive',
    'arrow-right': 'arrow-right',
    'arrow-up': 'arrow-up',
    'bar-chart-3': 'chart-bar',
    'bold': 'text-b',
    'book': 'book',
    'book-open': 'book-open',
    'bot': 'robot',
    'brackets': 'brackets-square',
    'brain': 'brain',
    'calendar-days': 'calendar-dots',
    'check': 'check',
    'chevron-down': 'caret-down',
    'chevron-left': 'caret-left',
    'chevron-right': 'caret-right',
    'circle': 'circle',
    'circle-alert': 'warning-circle',
    'circle-help': 'question',
    'cloud': 'cloud',
    'cloud-download': 'cloud-arrow-down',
    'code': 'code',
    'contact': 'address-book',
    'download': 'download-simple',
    'file': 'file',
    'file-code': 'file-code',
    'file-plus-2': 'file-plus',
    'file-text': 'file-text',
    'folder': 'folder',
    'folder-tree': 'tree-structure',
    'heading-1': 'text-h-one',
    'history': 'clock-counter-clockwise',
    'house': 'house',
    'image': 'image',
    'inbox': 'tray',
    'info': 'info',
    'italic': 'text-italic',
    'key': 'key',
    'keyboard': 'keyboard',
    'layout': 'layout',
    'layout-dashboard': 'squares-four',
    'layout-list': 'list-dashes',
    'library': 'books',
    'lightbulb': 'lightbulb',
    'link': 'link',
    'list': 'list-bullets',
    'list-checks': 'list-checks',
    'list-ordered': 'list-numbers',
    'logs': 'notepad',
    'message-square': 'chat-centered',
    'message-square-plus': 'chat-centered-dots',
    'message-square-text': 'chat-centered-text',
    'messages-square': 'chats',
    'mic': 'microphone',
    'minimize-2': 'arrows-in-simple',
    'notebook-pen': 'notebook',
    'palette': 'palette',
    'panel-left': 'sidebar',
    'panel-left-close': 'sidebar-simple',
    'panel-left-open': 'sidebar',
    'paperclip': 'paperclip',
    'pencil-line': 'pencil-line',
    'pin': 'push-pin',
    'pin-off': 'push-pin-slash',
    'plug-zap': 'plug-charging',
    'plus': 'plus',
    'power': 'power',
    'quote': 'quotes',
    'refresh-cw': 'arrows-clockwise',
    'route': 'path',
    'scan-search': 'scan',
    'search': 'magnifying-glass',
    'send': 'paper-plane-tilt',
    'settings': 'gear-six',
    'shield': 'shield',
    'shield-check': 'shield-check',
    'sliders-horizontal': 'sliders-horizontal',
    'square': 'stop',
    'stethoscope': 'stethoscope',
    'table-2': 'table',
    'x': 'x',
    'zap': 'lightning',
  });
  // The workspace navigation's icons: the current location shows by shape, not colour alone.
  const FILL_ICONS = new Set(['chat-centered', 'house', 'list-checks', 'notebook', 'tray']);
  const REGULAR_ICONS = new Set(Object.values(ICON_ALIASES));
  const SKIPPED_ATTRIBUTES = new Set(['class', 'data-halvo-icon', 'data-halvo-icon-rendered-weight']);
  const warned = new Set();

  function resolveIconName(name) {
    const key = String(name == null ? '' : name).trim();
    return Object.prototype.hasOwnProperty.call(ICON_ALIASES, key) ? ICON_ALIASES[key] : null;
  }

  function weightFor(element, icon) {
    const wish = element.getAttribute('data-halvo-icon-weight');
    const wantsFill = wish === 'fill' || (wish === null && Boolean(element.closest('[aria-current="page"]')));
    return wantsFill && FILL_ICONS.has(icon) ? 'fill' : 'regular';
  }

  function render(element) {
    const name = element.getAttribute('data-halvo-icon') || '';
    let icon = resolveIconName(name);
    if (!icon) {
      icon = 'circle';
      if (!warned.has(name)) {
        warned.add(name);
        console.warn('Unknown Halvo icon: ' + name);
      }
    }
    const weight = weightFor(element, icon);
    const svg = document.createElementNS(SVG_NS, 'svg');
    for (const attribute of Array.from(element.attributes)) {
      if (!SKIPPED_ATTRIBUTES.has(attribute.name)) svg.setAttribute(attribute.name, attribute.value);
    }
    svg.setAttribute('data-halvo-icon', name);
    svg.setAttribute('data-halvo-icon-rendered-weight', weight);
    svg.setAttribute('viewBox', '0 0 256 256');
    svg.setAttribute('width', element.getAttribute('width') || DEFAULT_SIZE);
    svg.setAttribute('height', element.getAttribute('height') || DEFAULT_SIZE);
    svg.setAttribute('fill', 'currentColor');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    svg.classList.add('halvo-icon');
    for (const name of Array.from(element.classList)) svg.classList.add(name);
    const use = document.createElementNS(SVG_NS, 'use');
    // The page's own copy of the sprite when it has one; the file otherwise.
    const reference = (document.getElementById(INLINE_SPRITE_ID) ? '' : SPRITE_PATH) + '#ph-' + icon + '-' + weight;
    use.setAttribute('href', reference);
    use.setAttributeNS(XLINK_NS, 'xlink:href', reference);
    svg.appendChild(use);
    element.replaceWith(svg);
  }

  function createIcons(options) {
    const nodes = options && Array.isArray(options.nodes) && options.nodes.length > 0 ? options.nodes : [document];
    const targets = new Set();
    for (const root of nodes) {
      if (!root) continue;
      if (root.nodeType === 1 && root.hasAttribute('data-halvo-icon')) targets.add(root);
      if (typeof root.querySelectorAll === 'function') {
        for (const element of root.querySelectorAll('[data-halvo-icon]')) targets.add(element);
      }
    }
    for (const element of targets) {
      if (element.isConnected || element.parentNode) render(element);
    }
  }

  return Object.freeze({
    createIcons,
    iconAliases: ICON_ALIASES,
    regularIcons: REGULAR_ICONS,
    fillIcons: FILL_ICONS,
    resolveIconName,
  });
})();
