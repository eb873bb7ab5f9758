// The theme picker: an accordion of theme groups, the page-only preview and the Base16 import.

function themeGroupOf(name, customColors) {
  if (customColors || name === 'custom') return 'Custom';
  return BUILTIN_THEMES[name]?.group || 'Open Source Classics';
}

function orderedThemeGroups(groups) {
  const known = THEME_GROUP_ORDER.filter((group) => groups.has(group));
  const others = [...groups].filter((group) => !THEME_GROUP_ORDER.includes(group)).sort();
  return [...known, ...others];
}

// Stored custom colours count only for a theme name that is not built in.
function resolveThemeDraft(ui) {
  const stored = getStoredThemeState();
  const theme = (ui && ui.theme) || stored.theme;
  let colors = ui && ui.customThemeColors ? ui.customThemeColors : null;
  if (!colors && theme && !BUILTIN_THEMES[theme]) colors = stored.customColors || null;
  if (colors) return { theme: 'custom', customColors: colors };
  return { theme: BUILTIN_THEMES[theme] ? theme : 'default-dark', customColors: null };
}

function initialThemeDraft() {
  const stored = getStoredThemeState();
  if (stored.customColors) return { theme: 'custom', customColors: stored.customColors };
  return { theme: BUILTIN_THEMES[stored.theme] ? stored.theme : 'default-dark', customColors: null };
}

function applySettingsThemeDraft(theme, customColors, options = {}) {
  settingsThemeDraft = { theme: theme || 'default-dark', customColors: customColors || null };
  applyTheme(settingsThemeDraft.theme, settingsThemeDraft.customColors, { persist: options.persist === true });
  renderThemeGrid();
}

function themeSwatch(key, colors, active) {
  const swatch = document.createElement('button');
  swatch.type = 'button';
  swatch.className = 'theme-swatch' + (active ? ' active' : '');
  swatch.dataset.theme = key;
  const name = colors.scheme || key;
  swatch.title = name;
  const preview = document.createElement('span');
  preview.className = 'theme-preview';
  const bands = [['theme-band-bg', colors.previewBg || colors.base00], ['theme-band-card', colors.previewCard || colors.base01 || colors.base02],
    ['theme-band-accent', colors.previewAccent || colors.base0D]];
  for (const [cls, colour] of bands) {
    const band = document.createElement('span');
    band.className = 'theme-band ' + cls;
    band.style.background = colour || 'transparent';
    preview.appendChild(band);
  }
  if (active) {
    const check = document.createElement('span');
    check.className = 'theme-check';
    check.textContent = '✓';
    preview.appendChild(check);
  }
  const label = document.createElement('span');
  label.className = 'theme-swatch-name';
  label.textContent = name;
  swatch.append(preview, label);
  swatch.addEventListener('click', () => {
    if (key === 'custom') applySettingsThemeDraft('custom', colors);
    else applySettingsThemeDraft(key, null);
    openThemeGroup = themeGroupOf(settingsThemeDraft.theme, settingsThemeDraft.customColors);
    renderThemeGrid();
  });
  return swatch;
}

function renderThemeGrid() {
  const root = $('theme-grid');
  const draft = settingsThemeDraft;
  const members = new Map();
  for (const [key, theme] of Object.entries(BUILTIN_THEMES)) {
    const group = themeGroupOf(key, null);
    if (!members.has(group)) members.set(group, []);
    members.get(group).push([key, theme]);
  }
  if (draft.customColors) members.set('Custom', [['custom', draft.customColors]]);
  const activeGroup = themeGroupOf(draft.theme, draft.customColors);
  if (!openThemeGroup || !members.has(openThemeGroup)) openThemeGroup = members.has(activeGroup) ? activeGroup : 'Halvo Originals';
  root.replaceChildren();
  for (const group of orderedThemeGroups(new Set(members.keys()))) {
    const open = group === openThemeGroup;
    const holdsDraft = group === activeGroup;
    const box = document.createElement('div');
    box.className = 'theme-group' + (open ? ' open' : '');
    const header = document.createElement('button');
    header.type = 'button';
    header.className = 'theme-group-header' + (holdsDraft ? ' active' : '');
    header.setAttribute('aria-expanded', open ? 'true' : 'false');
    const title = document.createElement('span');
    title.className = 'theme-group-name';
    title.textContent = group;
    header.appendChild(title);
    if (holdsDraft && !open) {
      const dot = document.createElement('span');
      dot.className = 'theme-active-dot';
      header.appendChild(dot);
    }
    const chevron = document.createElement('i');
    chevron.className = 'theme-group-chevron';
    chevron.dataset.halvoIcon = 'chevron-down';
    chevron.setAttribute('width', '14');
    chevron.setAttribute('height', '14');
    header.appendChild(chevron);
    header.addEventListener('click', () => {
      openThemeGroup = open ? null : group;
      renderThemeGrid();
    });
    box.appendChild(header);
    if (open) {
      const grid = document.createElement('div');
      grid.className = 'theme-card-grid';
      for (const [key, colors] of members.get(group)) {
        const active = key === 'custom' ? draft.theme === 'custom' : draft.theme === key;
        grid.appendChild(themeSwatch(key, colors, active));
      }
      box.appendChild(grid);
    }
    root.appendChild(box);
  }
  window.halvoIcons?.createIcons();
}

async function browseThemeFile() {
  if (!dialogOpen) return;
  try {
    const chosen = await dialogOpen({ multiple: false, directory: false, filters: [{ name: 'Base16 Theme', extensions: ['yaml', 'yml'] }] });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (path) $('theme-file-path').value = String(path);
  } catch (error) {
    console.error('theme file chooser failed', error);
  }
}

async function importThemeFile() {
  const path = trimmed('theme-file-path');
  if (!path) return;
  try {
    const colors = await invoke('load_theme_file', { path });
    applySettingsThemeDraft('custom', colors);
    openThemeGroup = 'Custom';
    renderThemeGrid();
    showToast('Theme imported');
  } catch (error) {
    alert('Failed to import theme: ' + errorText(error));
  }
}

function wireThemePicker() {
  $('browse-theme-btn').addEventListener('click', browseThemeFile);
  $('import-theme-btn').addEventListener('click', importThemeFile);
}
