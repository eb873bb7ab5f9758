// Workspace migrations and the index operations.

const MIGRATION_CARDS = [
  { key: 'daily', title: 'Daily Notes', button: 'Run daily migration', command: 'run_daily_note_migration', done: 'Daily note migration complete' },
  { key: 'pages', title: 'Notes', button: 'Run notes migration', command: 'run_page_folder_migration', done: 'Notes migration complete' },
];

let migrationsBusy = false;
let migrationsLoadFailed = false;

const countOf = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const pluralS = (n) => (n === 1 ? '' : 's');
const migrationStatus = (statuses, key) => ({ eligibleCount: countOf(statuses?.[key]?.eligibleCount), conflictCount: countOf(statuses?.[key]?.conflictCount) });

function migrationCardText(key, status) {
  const { eligibleCount: eligible, conflictCount: conflicts } = status;
  if (key === 'daily') {
    const parts = [];
    if (eligible > 0) parts.push(`${eligible} daily note${pluralS(eligible)} can move into daily/YYYY/MM/.`);
    if (conflicts > 0) parts.push(`${conflicts} conflict${pluralS(conflicts)} still need manual cleanup.`);
    return parts.length ? parts.join(' ') : 'Daily notes are already in the canonical nested folder layout.';
  }
  const parts = [];
  if (eligible > 0) parts.push(`${eligible} note${pluralS(eligible)} can move into notes/ and type folders. The Tasks note stays at the root.`);
  if (conflicts > 0) parts.push(`${conflicts} path conflict${pluralS(conflicts)} still need manual cleanup.`);
  return parts.length ? parts.join(' ') : 'Non-daily notes are already in the canonical notes/ layout.';
}

function renderMigrationCards(statuses) {
  const list = $('migrations-list');
  list.replaceChildren();
  let eligibleTotal = 0;
  let conflictTotal = 0;
  for (const card of MIGRATION_CARDS) {
    const status = migrationStatus(statuses, card.key);
    eligibleTotal += status.eligibleCount;
    conflictTotal += status.conflictCount;
    const [tone, badge] = status.conflictCount > 0 ? ['blocked', 'Blocked'] : status.eligibleCount > 0 ? ['ready', 'Ready'] : ['done', 'Done'];
    const box = document.createElement('div');
    box.className = 'migration-card';
    box.dataset.migration = card.key;
    const head = document.createElement('div');
    head.className = 'migration-head';
    const title = document.createElement('span');
    title.textContent = card.title;
    const chip = document.createElement('span');
    chip.className = 'migration-chip';
    chip.dataset.tone = tone;
    chip.textContent = badge;
    head.append(title, chip);
    const text = document.createElement('p');
    text.className = 'migration-text';
    text.textContent = migrationCardText(card.key, status);
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-secondary btn-small';
    button.textContent = card.button;
    button.disabled = migrationsBusy || status.eligibleCount === 0;
    button.addEventListener('click', () => runSettingsMigration(card.key));
    box.append(head, text, button);
    list.appendChild(box);
  }
  let summary;
  if (migrationsBusy) summary = 'Running workspace migrations…';
  else if (migrationsLoadFailed) summary = 'Could not load workspace migrations.';
  else if (eligibleTotal > 0 || conflictTotal > 0) {
    const parts = [];
    if (eligibleTotal > 0) parts.push(`${eligibleTotal} migration step${pluralS(eligibleTotal)} ready`);
    if (conflictTotal > 0) parts.push(`${conflictTotal} conflict${pluralS(conflictTotal)} need review`);
    summary = parts.join(' • ');
  } else summary = 'Workspace migrations are up to date.';
  $('migration-status-copy').textContent = summary;
  $('run-all-migrations-btn').disabled = migrationsBusy || eligibleTotal === 0;
  $('refresh-migrations-btn').disabled = migrationsBusy;
}

async function loadMigrationStatuses() {
  $('migration-status-copy').textContent = 'Checking workspace migrations…';
  const [daily, pages] = await Promise.all([invoke('get_daily_note_migration_status'), invoke('get_page_folder_migration_status')]);
  window._migrationStatuses = { daily, pages };
  migrationsLoadFailed = false;
  renderMigrationCards(window._migrationStatuses);
}

async function runSettingsMigration(key) {
  const card = MIGRATION_CARDS.find((entry) => entry.key === key);
  migrationsBusy = true;
  renderMigrationCards(window._migrationStatuses);
  try {
    await invoke(card.command);
    await loadMigrationStatuses();
    showToast(card.done);
  } catch (error) {
    alert('Failed to run migration: ' + errorText(error));
    try {
      await loadMigrationStatuses();
    } catch (reloadError) {
      alert('Failed to run migration: ' + errorText(reloadError));
    }
  } finally {
    migrationsBusy = false;
    renderMigrationCards(window._migrationStatuses);
  }
}

async function runAllSafeMigrations() {
  const statuses = window._migrationStatuses;
  migrationsBusy = true;
  renderMigrationCards(statuses);
  try {
    for (const card of MIGRATION_CARDS) {
      if (migrationStatus(statuses, card.key).eligibleCount > 0) await invoke(card.command);
    }
    await loadMigrationStatuses();
    showToast('Workspace migrations complete');
  } catch (error) {
    alert('Failed to run workspace migrations: ' + errorText(error));
    try {
      await loadMigrationStatuses();
    } catch (reloadError) {
      console.error('migration statuses failed', reloadError);
      migrationsLoadFailed = true;
    }
  } finally {
    migrationsBusy = false;
    renderMigrationCards(window._migrationStatuses);
  }
}

async function refreshMigrations() {
  migrationsBusy = true;
  renderMigrationCards(window._migrationStatuses);
  try {
    await loadMigrationStatuses();
  } catch (error) {
    alert('Failed to refresh migrations: ' + errorText(error));
    migrationsLoadFailed = true;
  } finally {
    migrationsBusy = false;
    renderMigrationCards(window._migrationStatuses);
  }
}

function indexReportLine(command, report) {
  const number = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
  const added = number(report?.added);
  const updated = number(report?.updated);
  const removed = number(report?.removed);
  const errors = Array.isArray(report?.errors) ? report.errors : [];
  const duration = report?.duration_ms;
  if (command === 'fill_embeddings') return { text: `Done — ${added} embeddings created, ${errors.length} errors (${duration}ms)`, errors };
  const parts = [`Done — ${added + updated} notes indexed`];
  if (removed > 0) parts.push(`${removed} removed`);
  parts.push(`${errors.length} errors`, `(${duration}ms)`);
  return { text: parts.join(', '), errors };
}

async function runIndexOp(command, busyLabel, idleLabel, button) {
  const buttons = [$('fill-embeddings-btn'), $('reindex-btn')];
  const status = $('reindex-status');
  const list = $('reindex-errors');
  for (const each of buttons) {
    each.dataset.busy = 'true';
    each.disabled = true;
  }
  button.textContent = busyLabel;
  status.textContent = '';
  status.style.color = 'var(--text-muted)';
  list.classList.remove('visible');
  list.replaceChildren();
  try {
    const { text, errors } = indexReportLine(command, await invoke(command));
    status.textContent = text;
    status.style.color = errors.length ? 'var(--error)' : 'var(--text-muted)';
    if (errors.length) {
      for (const entry of errors) {
        const path = String(entry?.file_path || entry?.filePath || '');
        const line = document.createElement('div');
        line.textContent = `${path ? path.split('/').pop() : 'unknown file'}: ${entry?.error || 'Unknown error'}`;
        list.appendChild(line);
      }
      list.classList.add('visible');
    }
  } catch (error) {
    status.textContent = 'Error: ' + errorText(error);
    status.style.color = 'var(--error)';
    list.classList.remove('visible');
  } finally {
    for (const each of buttons) {
      delete each.dataset.busy;
      each.disabled = false;
    }
    button.textContent = idleLabel;
  }
}

function wireVaultOps() {
  $('run-all-migrations-btn').addEventListener('click', runAllSafeMigrations);
  $('refresh-migrations-btn').addEventListener('click', refreshMigrations);
  $('fill-embeddings-btn').addEventListener('click', (event) => runIndexOp('fill_embeddings', 'Filling…', 'Fill Missing', event.currentTarget));
  $('reindex-btn').addEventListener('click', (event) => runIndexOp('reindex', 'Reindexing…', 'Reindex All', event.currentTarget));
}
