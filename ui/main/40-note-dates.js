// Daily notes by local calendar date ("YYYY-MM-DD", compared as text), and the start-up prompt
// that offers to move existing daily notes into the managed layout.

const DATE_KEY_RE = /^\d{4}-\d{2}-\d{2}$/;
const DAILY_MIGRATION_SKIP_KEY = 'halvo_skip_daily_migration_prompt_once';

let dailyMigrationPromptResolver = null;
let dailyMigrationStartupPromptChecked = false;

function parseDailyNoteDateString(value) {
  const key = String(value == null ? '' : value).trim();
  if (!DATE_KEY_RE.test(key)) return null;
  const [year, month, day] = key.split('-').map((part) => Number.parseInt(part, 10));
  const date = new Date(year, month - 1, day);
  // Years below 100 would otherwise be read as 19xx.
  date.setFullYear(year);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  return { key, year, monthIndex: month - 1, day };
}

function formatDailyNoteDate(year, monthIndex, day) {
  return String(year).padStart(4, '0') + '-' + String(monthIndex + 1).padStart(2, '0') + '-' + String(day).padStart(2, '0');
}

function localDateAtMidnight(year, monthIndex, day) {
  const date = new Date(year, monthIndex, day);
  date.setFullYear(year, monthIndex, day);
  date.setHours(0, 0, 0, 0);
  return date;
}

function dateFromLocalKey(key) {
  const parsed = parseDailyNoteDateString(key);
  return parsed ? localDateAtMidnight(parsed.year, parsed.monthIndex, parsed.day) : null;
}

function localDateKeyFromDate(date) {
  return formatDailyNoteDate(date.getFullYear(), date.getMonth(), date.getDate());
}

// Counted on the calendar, so a daylight-saving change never shifts the day.
function addLocalDays(date, days) {
  return localDateAtMidnight(date.getFullYear(), date.getMonth(), date.getDate() + Math.trunc(days));
}

function startOfLocalWeek(date) {
  return addLocalDays(date, -((date.getDay() + 6) % 7));
}

const dailyPlural = (n) => (n === 1 ? '' : 's');

function buildDailyMigrationDetail(status) {
  const conflicts = Array.isArray(status && status.conflicts) ? status.conflicts : [];
  const duplicates = conflicts.filter((conflict) => conflict && conflict.kind === 'duplicate_date').length;
  const blocking = conflicts.length - duplicates;
  const eligible = Number(status && status.eligibleCount) || 0;
  const parts = [];
  if (eligible) parts.push(`${eligible} daily note${dailyPlural(eligible)} can move into daily/YYYY/MM/`);
  if (duplicates) parts.push(`${duplicates} duplicate date group${dailyPlural(duplicates)} will be backed up to .trash/daily-note-conflicts/`);
  if (blocking) parts.push(`${blocking} blocking conflict${dailyPlural(blocking)} still need manual cleanup in Workspace > Migrations`);
  return parts.length ? parts.join('. ') + '.' : '';
}

function buildDailyMigrationSummary(result) {
  const migrated = Number(result && result.migratedCount) || 0;
  const backedUp = Number(result && result.backedUpCount) || 0;
  const conflicts = Array.isArray(result && result.conflicts) ? result.conflicts.length : 0;
  const paragraphs = [`${migrated} daily note${dailyPlural(migrated)} migrated.`];
  if (backedUp) paragraphs.push(`${backedUp} duplicate file${dailyPlural(backedUp)} moved to .trash/daily-note-conflicts/.`);
  if (conflicts) paragraphs.push(`${conflicts} blocking conflict${dailyPlural(conflicts)} still need manual cleanup. Review Maintenance for details.`);
  return paragraphs.join('\n\n');
}

function consumeStartupDailyMigrationSkip(notesDir) {
  let stored = null;
  try {
    stored = window.sessionStorage.getItem(DAILY_MIGRATION_SKIP_KEY);
  } catch (_) {
    return false;
  }
  if (stored === null) return false;
  const folder = String(notesDir == null ? '' : notesDir).trim();
  if (stored !== '*' && folder !== '' && stored !== folder) return false;
  try {
    window.sessionStorage.removeItem(DAILY_MIGRATION_SKIP_KEY);
  } catch (_) {
    // the skip still applies to this start
  }
  return true;
}

function closeDailyMigrationDialog() {
  const backdrop = document.getElementById('daily-migration-backdrop');
  if (!backdrop) return;
  backdrop.classList.remove('visible');
  backdrop.setAttribute('aria-hidden', 'true');
}

function openDailyMigrationDialog(detail) {
  const backdrop = document.getElementById('daily-migration-backdrop');
  if (!backdrop) return Promise.resolve(false);
  document.getElementById('daily-migration-detail').textContent = detail || '';
  const later = document.getElementById('daily-migration-later');
  const run = document.getElementById('daily-migration-run');
  later.disabled = false;
  run.disabled = false;
  run.textContent = 'Run migration';
  backdrop.classList.add('visible');
  backdrop.setAttribute('aria-hidden', 'false');
  return new Promise((resolve) => {
    dailyMigrationPromptResolver = resolve;
  });
}

function resolveDailyMigrationDialog(choice) {
  const resolve = dailyMigrationPromptResolver;
  dailyMigrationPromptResolver = null;
  closeDailyMigrationDialog();
  if (resolve) resolve(choice === true);
}

async function runDailyNoteMigrationAndRefresh() {
  const result = await invoke('run_daily_note_migration');
  invalidateVaultPageLookup();
  if (sidebarOpen) runPageHook('scheduleSidebarReload', [runPageHook('currentSidebarSearchText', [], '')]);
  refreshActiveNoteFromDisk().catch((error) => console.warn('active note refresh failed:', error));
  try {
    await runPageHook('refreshMaintenancePanel', [], null);
  } catch (_) {
    // the panel refreshes on its next opening
  }
  return result;
}

async function maybePromptDailyMigrationOnStartup(config) {
  if (dailyMigrationStartupPromptChecked) return;
  dailyMigrationStartupPromptChecked = true;
  const notesDir = String((config && config.notesDir) || '').trim();
  if (consumeStartupDailyMigrationSkip(notesDir)) return;
  let status;
  try {
    status = await invoke('get_daily_note_migration_status');
  } catch (error) {
    console.warn('daily migration status check failed', error);
    return;
  }
  if (!status || !status.needsPrompt) return;
  if (!(await openDailyMigrationDialog(buildDailyMigrationDetail(status)))) return;
  try {
    const result = await runDailyNoteMigrationAndRefresh();
    closeDailyMigrationDialog();
    window.alert(buildDailyMigrationSummary(result));
  } catch (error) {
    closeDailyMigrationDialog();
    window.alert('Could not run the daily note migration: ' + error);
  }
}

function wireDailyMigrationPrompt() {
  const backdrop = document.getElementById('daily-migration-backdrop');
  if (!backdrop) return;
  document.getElementById('daily-migration-later').addEventListener('click', () => resolveDailyMigrationDialog(false));
  document.getElementById('daily-migration-run').addEventListener('click', () => resolveDailyMigrationDialog(true));
  backdrop.addEventListener('click', (event) => {
    if (event.target === backdrop) resolveDailyMigrationDialog(false);
  });
}

pageHooks.wireDailyMigrationPrompt = wireDailyMigrationPrompt;
pageHooks.runDailyMigrationPrompt = maybePromptDailyMigrationOnStartup;
