// The vault layout pickers both windows show: the daily-note format's hint, the question asked
// before the managed layout is chosen, and the lines of a failed detection.

const DAILY_FORMAT_LABELS = { logseq: 'Logseq-style journals', halvo: 'Halvo-style daily notes' };
const dailyFormatLabel = (format) => DAILY_FORMAT_LABELS[format] || 'Obsidian-style daily notes';

// `layout` is the detected layout of the folder, never null.
function dailyFormatHint(mode, format, layout) {
  if (mode === 'halvo_managed') return 'Halvo-managed layout always writes daily notes to daily/YYYY/MM/.';
  if (format === 'auto') return `Auto-detect currently resolves to ${dailyFormatLabel(layout.effectiveDailyNoteFormat || 'obsidian')}.`;
  return `Preserve mode will write daily notes using ${dailyFormatLabel(format)}.`;
}

function managedLayoutQuestion(layout) {
  const label = layout?.detectedLabel || 'this vault';
  return [`Switch to Halvo-managed layout for ${label}?`, '', 'Halvo-managed layout can move files when you later run migrations.', '',
    'Managed layout uses:', '- notes/ for normal notes', '- daily/YYYY/MM/ for daily notes', '- tasks.md at the root', '',
    'This switch does not run migrations immediately.'].join('\n');
}

// The managed layout can move files later, so choosing it asks first; declining puts the mode
// chosen before back. `refresh` redraws the picker either way.
function confirmLayoutModeChange(select, layout, refresh) {
  const previous = select.dataset.previousValue || 'preserve_existing';
  if (select.value === 'halvo_managed' && previous !== 'halvo_managed' && !window.confirm(managedLayoutQuestion(layout))) {
    select.value = previous;
    refresh();
    return;
  }
  select.dataset.previousValue = select.value;
  refresh();
}

function showLayoutDetectionFailure(statusId, hintId, error) {
  $(statusId).textContent = 'Could not detect the current vault layout: ' + errorText(error);
  $(hintId).textContent = 'If detection fails, preserve mode falls back to an Obsidian-style daily note path.';
}
