// Colour themes: the built-in Base16 palettes and the one function that paints one. Loaded first by
// every page so that the stored theme is painted before the page's own styles and content appear.
// Publishes plain globals (BUILTIN_THEMES, hexToRgba, getStoredThemeState, persistThemeState,
// applyTheme) rather than one object: the pages call them by name.
'use strict';

// Theme key -> palette, in the order pickers list them.
var BUILTIN_THEMES = Object.freeze({
  'default-dark': { scheme: 'Default Dark', group: 'Halvo Originals', base00: '#0f0f0f', base01: '#1a1a1a', base02: '#2a2a2a', base03: '#777777', base04: '#adadad', base05: '#e8e8e8', base06: '#f0f0f0', base07: '#ffffff', base08: '#f87171', base09: '#fb923c', base0A: '#fbbf24', base0B: '#4ade80', base0C: '#22d3ee', base0D: '#7c6ef7', base0E: '#c084fc', base0F: '#a78bfa' },
  'monokai': { scheme: 'Monokai', group: 'Open Source Classics', base00: '#272822', base01: '#383830', base02: '#49483e', base03: '#75715e', base04: '#a59f85', base05: '#f8f8f2', base06: '#f5f4f1', base07: '#f9f8f5', base08: '#f92672', base09: '#fd971f', base0A: '#f4bf75', base0B: '#a6e22e', base0C: '#a1efe4', base0D: '#66d9e8', base0E: '#ae81ff', base0F: '#cc6633' },
  'solarized-dark': { scheme: 'Solarized Dark', group: 'Open Source Classics', base00: '#002b36', base01: '#073642', base02: '#586e75', base03: '#657b83', base04: '#839496', base05: '#93a1a1', base06: '#eee8d5', base07: '#fdf6e3', base08: '#dc322f', base09: '#cb4b16', base0A: '#b58900', base0B: '#859900', base0C: '#2aa198', base0D: '#268bd2', base0E: '#6c71c4', base0F: '#d33682' },
  'gruvbox-dark': { scheme: 'Gruvbox Dark', group: 'Open Source Classics', base00: '#1d2021', base01: '#3c3836', base02: '#504945', base03: '#665c54', base04: '#bdae93', base05: '#d5c4a1', base06: '#ebdbb2', base07: '#fbf1c7', base08: '#fb4934', base09: '#fe8019', base0A: '#fabd2f', base0B: '#b8bb26', base0C: '#8ec07c', base0D: '#83a598', base0E: '#d3869b', base0F: '#d65d0e' },
  'nord': { scheme: 'Nord', group: 'Open Source Classics', base00: '#2e3440', base01: '#3b4252', base02: '#434c5e', base03: '#4c566a', base04: '#d8dee9', base05: '#e5e9f0', base06: '#eceff4', base07: '#8fbcbb', base08: '#bf616a', base09: '#d08770', base0A: '#ebcb8b', base0B: '#a3be8c', base0C: '#88c0d0', base0D: '#81a1c1', base0E: '#b48ead', base0F: '#5e81ac' },
  'default-light': { scheme: 'Default Light', group: 'Halvo Originals', base00: '#ffffff', base01: '#f5f5f5', base02: '#e0e0e0', base03: '#999999', base04: '#666666', base05: '#1a1a1a', base06: '#0f0f0f', base07: '#000000', base08: '#e03131', base09: '#e8590c', base0A: '#f08c00', base0B: '#2f9e44', base0C: '#1098ad', base0D: '#7c6ef7', base0E: '#9c36b5', base0F: '#6741d9' },
  'solarized-light': { scheme: 'Solarized Light', group: 'Open Source Classics', base00: '#fdf6e3', base01: '#eee8d5', base02: '#93a1a1', base03: '#839496', base04: '#657b83', base05: '#586e75', base06: '#073642', base07: '#002b36', base08: '#dc322f', base09: '#cb4b16', base0A: '#b58900', base0B: '#859900', base0C: '#2aa198', base0D: '#268bd2', base0E: '#6c71c4', base0F: '#d33682' },
  'one-light': { scheme: 'One Light', group: 'Open Source Classics', base00: '#fafafa', base01: '#f0f0f1', base02: '#e5e5e6', base03: '#a0a1a7', base04: '#696c77', base05: '#383a42', base06: '#202227', base07: '#090a0b', base08: '#ca1243', base09: '#d75f00', base0A: '#c18401', base0B: '#50a14f', base0C: '#0184bc', base0D: '#4078f2', base0E: '#a626a4', base0F: '#986801' },
  'catppuccin-latte': { scheme: 'Catppuccin Latte', group: 'Open Source Classics', base00: '#eff1f5', base01: '#e6e9ef', base02: '#ccd0da', base03: '#9ca0b0', base04: '#6c6f85', base05: '#4c4f69', base06: '#5c5f77', base07: '#7287fd', base08: '#d20f39', base09: '#fe640b', base0A: '#df8e1d', base0B: '#40a02b', base0C: '#179299', base0D: '#1e66f5', base0E: '#8839ef', base0F: '#e64553' },
  'catppuccin-frappe': { scheme: 'Catppuccin Frappé', group: 'Open Source Classics', base00: '#303446', base01: '#292c3c', base02: '#414559', base03: '#737994', base04: '#a5adce', base05: '#c6d0f5', base06: '#b5bfe2', base07: '#babbf1', base08: '#e78284', base09: '#ef9f76', base0A: '#e5c890', base0B: '#a6d189', base0C: '#81c8be', base0D: '#8caaee', base0E: '#ca9ee6', base0F: '#ea999c' },
  'catppuccin-macchiato': { scheme: 'Catppuccin Macchiato', group: 'Open Source Classics', base00: '#24273a', base01: '#1e2030', base02: '#363a4f', base03: '#6e738d', base04: '#a5adcb', base05: '#cad3f5', base06: '#b8c0e0', base07: '#b7bdf8', base08: '#ed8796', base09: '#f5a97f', base0A: '#eed49f', base0B: '#a6da95', base0C: '#8bd5ca', base0D: '#8aadf4', base0E: '#c6a0f6', base0F: '#ee99a0' },
  'catppuccin-mocha': { scheme: 'Catppuccin Mocha', group: 'Open Source Classics', base00: '#1e1e2e', base01: '#181825', base02: '#313244', base03: '#6c7086', base04: '#a6adc8', base05: '#cdd6f4', base06: '#bac2de', base07: '#b4befe', base08: '#f38ba8', base09: '#fab387', base0A: '#f9e2af', base0B: '#a6e3a1', base0C: '#94e2d5', base0D: '#89b4fa', base0E: '#cba6f7', base0F: '#eba0ac' },
  'dracula': { scheme: 'Dracula', group: 'Open Source Classics', base00: '#282a36', base01: '#343746', base02: '#44475a', base03: '#6272a4', base04: '#9da8d5', base05: '#f8f8f2', base06: '#f0f1ff', base07: '#ffffff', base08: '#ff5555', base09: '#ffb86c', base0A: '#f1fa8c', base0B: '#50fa7b', base0C: '#8be9fd', base0D: '#bd93f9', base0E: '#ff79c6', base0F: '#ff6e6e' },
  'halvo-archive': { scheme: 'Archive', group: 'Halvo Originals', base00: '#14130f', base01: '#211f18', base02: '#343026', base03: '#8a8272', base04: '#b3aa98', base05: '#ede5d5', base06: '#f5eee2', base07: '#fff8ed', base08: '#d26a5c', base09: '#c98746', base0A: '#d9b45d', base0B: '#87a96b', base0C: '#6ba6a6', base0D: '#b78b5f', base0E: '#ad7f9b', base0F: '#9c6b4f' },
  'halvo-blueprint': { scheme: 'Blueprint', group: 'Halvo Originals', base00: '#08121e', base01: '#0e1d2d', base02: '#1a3148', base03: '#6d8aa5', base04: '#9ab1c8', base05: '#d7e8f7', base06: '#e8f4ff', base07: '#ffffff', base08: '#f26d6d', base09: '#f0a35b', base0A: '#f2cf66', base0B: '#68d391', base0C: '#5eead4', base0D: '#69a7ff', base0E: '#a78bfa', base0F: '#9bd3ff' },
  'halvo-mindwave': { scheme: 'Mindwave', group: 'Halvo Originals', base00: '#121124', base01: '#1c1933', base02: '#2f2a4d', base03: '#7c7599', base04: '#aaa2c8', base05: '#ebe7ff', base06: '#f4f1ff', base07: '#ffffff', base08: '#ff6b8a', base09: '#f59e62', base0A: '#f6d365', base0B: '#69db7c', base0C: '#63e6be', base0D: '#a78bfa', base0E: '#da77f2', base0F: '#b197fc' },
  'halvo-signal': { scheme: 'Signal', group: 'Halvo Originals', base00: '#0b1012', base01: '#121a1d', base02: '#213035', base03: '#6f858d', base04: '#9fb2b8', base05: '#e3eef1', base06: '#edf6f8', base07: '#ffffff', base08: '#ff6b6b', base09: '#ffa94d', base0A: '#ffd43b', base0B: '#51cf66', base0C: '#22d3ee', base0D: '#38bdf8', base0E: '#818cf8', base0F: '#94a3b8' },
  'cupertino-light': { scheme: 'Cupertino Light', group: 'Operating Systems', base00: '#f7f7f9', base01: '#ffffff', base02: '#d7d7df', base03: '#8e8e93', base04: '#6e6e73', base05: '#1d1d1f', base06: '#111113', base07: '#000000', base08: '#ff3b30', base09: '#ff9500', base0A: '#ffcc00', base0B: '#34c759', base0C: '#32ade6', base0D: '#007aff', base0E: '#af52de', base0F: '#5856d6' },
  'cupertino-dark': { scheme: 'Cupertino Dark', group: 'Operating Systems', base00: '#1c1c1e', base01: '#2c2c2e', base02: '#3a3a3c', base03: '#8e8e93', base04: '#c7c7cc', base05: '#f2f2f7', base06: '#fafafa', base07: '#ffffff', base08: '#ff453a', base09: '#ff9f0a', base0A: '#ffd60a', base0B: '#30d158', base0C: '#64d2ff', base0D: '#0a84ff', base0E: '#bf5af2', base0F: '#5e5ce6' },
  'aqua-quartz': { scheme: 'Aqua Quartz', group: 'Operating Systems', base00: '#f2f5fb', base01: '#ffffff', base02: '#cfd7e6', base03: '#7b8799', base04: '#5c6674', base05: '#1f2937', base06: '#111827', base07: '#000000', base08: '#d83b3b', base09: '#e8892e', base0A: '#d7a20b', base0B: '#2f9e44', base0C: '#168aad', base0D: '#3876f7', base0E: '#7950f2', base0F: '#4c6ef5' },
  'classic-gray': { scheme: 'Classic Gray', group: 'Operating Systems', base00: '#c3c3c3', base01: '#e7e7e7', base02: '#a0a0a0', base03: '#686868', base04: '#404040', base05: '#101010', base06: '#000000', base07: '#ffffff', base08: '#9b1c1c', base09: '#a65300', base0A: '#8a6d00', base0B: '#146c2e', base0C: '#0f6d7a', base0D: '#000080', base0E: '#5b2c83', base0F: '#5f3b20' },
  'terminal-green': { scheme: 'Terminal Green', group: 'Operating Systems', base00: '#020402', base01: '#071007', base02: '#123015', base03: '#3f7d45', base04: '#77b67c', base05: '#c8facc', base06: '#e4ffe7', base07: '#ffffff', base08: '#ff6b6b', base09: '#f59f00', base0A: '#d8f55f', base0B: '#4ade80', base0C: '#66ffc2', base0D: '#7dd3fc', base0E: '#b4f8c8', base0F: '#86efac' },
  'dos-blue': { scheme: 'DOS Blue', group: 'Operating Systems', base00: '#000080', base01: '#0000aa', base02: '#1a33cc', base03: '#8a9cff', base04: '#c0c8ff', base05: '#ffffff', base06: '#ffffaa', base07: '#ffffff', base08: '#ff5555', base09: '#ffaa00', base0A: '#ffff55', base0B: '#55ff55', base0C: '#55ffff', base0D: '#ffffff', base0E: '#ff55ff', base0F: '#aaaaaa' },
  'win11-dark': { scheme: 'Win11 Dark', group: 'Operating Systems', base00: '#202020', base01: '#2b2b2b', base02: '#3a3a3a', base03: '#8b8b8b', base04: '#bcbcbc', base05: '#f3f3f3', base06: '#fafafa', base07: '#ffffff', base08: '#f76363', base09: '#f8a54a', base0A: '#f4d35e', base0B: '#5ecf88', base0C: '#46d3e6', base0D: '#4cc2ff', base0E: '#9b8cff', base0F: '#60cdff' },
  'amoled': { scheme: 'AMOLED', group: 'Focus & Accessibility', base00: '#000000', base01: '#050505', base02: '#141414', base03: '#707070', base04: '#b0b0b0', base05: '#f5f5f5', base06: '#fafafa', base07: '#ffffff', base08: '#ff5c5c', base09: '#ffb15c', base0A: '#ffd95c', base0B: '#65e572', base0C: '#5ce6d8', base0D: '#8ab4ff', base0E: '#d0a2ff', base0F: '#c6c6c6' },
  'vision-dark': { scheme: 'Vision Dark', group: 'Focus & Accessibility', base00: '#090910', base01: '#13131c', base02: '#292938', base03: '#a7a7b8', base04: '#d7d7e2', base05: '#ffffff', base06: '#ffffff', base07: '#ffffff', base08: '#ff7373', base09: '#ffb86b', base0A: '#ffd700', base0B: '#86efac', base0C: '#67e8f9', base0D: '#93c5fd', base0E: '#d8b4fe', base0F: '#f9a8d4' },
  'vision-navy': { scheme: 'Vision Navy', group: 'Focus & Accessibility', base00: '#071326', base01: '#0d203b', base02: '#18365f', base03: '#9bb4d1', base04: '#c6d7eb', base05: '#ffffff', base06: '#ffffff', base07: '#ffffff', base08: '#ff8585', base09: '#ffc078', base0A: '#ffe066', base0B: '#8ce99a', base0C: '#66d9e8', base0D: '#74c0fc', base0E: '#b197fc', base0F: '#91a7ff' },
  'sepia-dark': { scheme: 'Sepia Dark', group: 'Focus & Accessibility', base00: '#1e1a14', base01: '#292319', base02: '#3b3326', base03: '#8d806d', base04: '#bdae9a', base05: '#efe2cf', base06: '#f7ead8', base07: '#fff6eb', base08: '#d06b60', base09: '#c98b50', base0A: '#d6b56d', base0B: '#9fb36a', base0C: '#77aaa2', base0D: '#b89469', base0E: '#b0849e', base0F: '#9a6a45' },
  'paper-light': { scheme: 'Paper Light', group: 'Focus & Accessibility', base00: '#fbfaf7', base01: '#f1eee7', base02: '#ded8cc', base03: '#837b6e', base04: '#5c554b', base05: '#27231d', base06: '#16130f', base07: '#000000', base08: '#b42318', base09: '#b45309', base0A: '#a16207', base0B: '#3f7f3f', base0C: '#2d7f82', base0D: '#315c9b', base0E: '#7c3f8c', base0F: '#6b4f2a' },
});

var THEME_STORAGE_KEY = 'halvo_active_theme';
var CUSTOM_THEME_STORAGE_KEY = 'halvo_custom_theme_colors';
var DEFAULT_THEME_KEY = 'default-dark';

// "#7c6ef7", 0.5 -> "rgba(124,110,247,0.5)"
function hexToRgba(hex, alpha) {
  var digits = String(hex).replace(/^#/, '');
  var r = parseInt(digits.slice(0, 2), 16);
  var g = parseInt(digits.slice(2, 4), 16);
  var b = parseInt(digits.slice(4, 6), 16);
  return 'rgba(' + r + ',' + g + ',' + b + ',' + alpha + ')';
}

function themeStorage() {
  try {
    return window.localStorage;
  } catch (_) {
    return null;
  }
}

function getStoredThemeState() {
  var storage = themeStorage();
  var theme = null;
  var customColors = null;
  try {
    theme = storage ? storage.getItem(THEME_STORAGE_KEY) : null;
    var raw = storage ? storage.getItem(CUSTOM_THEME_STORAGE_KEY) : null;
    if (raw) {
      customColors = JSON.parse(raw);
      if (!customColors || typeof customColors !== 'object') customColors = null;
    }
  } catch (_) {
    customColors = null;
  }
  return { theme: theme || DEFAULT_THEME_KEY, customColors: customColors };
}

function persistThemeState(theme, customColors) {
  var storage = themeStorage();
  if (!storage) return;
  try {
    storage.setItem(THEME_STORAGE_KEY, theme);
    if (customColors) storage.setItem(CUSTOM_THEME_STORAGE_KEY, JSON.stringify(customColors));
    else storage.removeItem(CUSTOM_THEME_STORAGE_KEY);
  } catch (_) {
    // A full or disabled store only loses the paint cache; the configuration stays the authority.
  }
}

var PALETTE_KEYS = ['base00', 'base01', 'base02', 'base03', 'base04', 'base05', 'base06', 'base07',
  'base08', 'base09', 'base0A', 'base0B', 'base0C', 'base0D', 'base0E', 'base0F'];

// Written through the style object, which the security policy does not restrict.
function themeProperties(c) {
  for (var i = 0; i < PALETTE_KEYS.length; i++) {
    if (!/^#?[0-9a-fA-F]{6}$/.test(String(c[PALETTE_KEYS[i]]))) throw new TypeError('malformed palette: ' + PALETTE_KEYS[i]);
  }
  return [
    ['--bg', c.base00],
    ['--surface', c.base01],
    ['--border', c.base02],
    ['--text-muted', c.base03],
    ['--text-secondary', c.base04],
    ['--text', c.base05],
    ['--accent', c.base0D],
    ['--accent-dim', hexToRgba(c.base0D, 0.5)],
    ['--accent-glow', hexToRgba(c.base0D, 0.12)],
    ['--user-bg', c.base01],
    ['--assistant-bg', c.base00],
    ['--tool-bg', c.base00],
    ['--tool-text', c.base0B],
    ['--error', c.base08],
    ['--success', c.base0B],
    ['--warning', c.base0A],
    ['--surface2', c.base02],
    ['--panel', hexToRgba(c.base01, 0.82)],
    ['--panel-strong', hexToRgba(c.base02, 0.78)],
    ['--panel-soft', hexToRgba(c.base01, 0.52)],
    ['--border-subtle', hexToRgba(c.base05, 0.09)],
    ['--shadow-color', hexToRgba(c.base00, 0.42)],
  ];
}

function applyTheme(themeKey, customColors, options) {
  var persist = !options || options.persist !== false;
  var colors = null;
  var source = null;
  if (customColors) {
    colors = customColors;
    source = 'given';
  } else if (Object.prototype.hasOwnProperty.call(BUILTIN_THEMES, themeKey)) {
    colors = BUILTIN_THEMES[themeKey];
    source = 'builtin';
  } else {
    colors = getStoredThemeState().customColors;
    source = 'stored';
  }
  if (!colors) return;
  var properties = themeProperties(colors);
  var style = document.documentElement.style;
  for (var i = 0; i < properties.length; i++) style.setProperty(properties[i][0], properties[i][1]);
  if (!persist) return;
  if (source === 'given') persistThemeState(themeKey, customColors);
  else if (source === 'builtin') persistThemeState(themeKey, null);
}

(function paintStoredTheme() {
  try {
    var stored = getStoredThemeState();
    applyTheme(stored.theme, stored.customColors || null, { persist: false });
  } catch (_) {
    applyTheme(DEFAULT_THEME_KEY, null, { persist: false });
  }
})();
