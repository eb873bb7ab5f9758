// Finishing: one configuration write, the secrets, launch at login, the voice model, the first
// synchronisation of the vault, then the summary and the way into the main window.

let setupFinishing = false;
let leavingSetup = false;
// Secrets stored by an earlier run of this page: their inputs were emptied, and a second run after
// a later failure must neither ask for them again nor store an empty value.
const storedSetupSecrets = { telegramToken: false, openaiKey: false, groqKey: false };

function setFinishSubtitle(text) {
  $('finish-subtitle').textContent = text;
}

function resetFinishCard() {
  const icon = $('finish-icon');
  icon.className = 'finish-icon';
  icon.replaceChildren();
  $('finish-title').textContent = 'Setting up…';
  setFinishSubtitle('Initializing your knowledge base.');
  $('finish-details').hidden = true;
  $('finish-details').replaceChildren();
  $('open-btn').hidden = true;
  setDialogVisible('telegram-link-modal', false);
  setDialogVisible('managed-vault-migration-modal', false);
  // A pending question is dropped, not answered: declining would record the skip-once key.
  managedVaultMigrationDecisionResolver = null;
  leavingSetup = false;
}

function addSummaryRow(label, value) {
  const row = document.createElement('div');
  row.className = 'detail-row';
  const name = document.createElement('span');
  name.className = 'detail-label';
  name.textContent = label;
  const text = document.createElement('span');
  text.className = 'detail-value';
  text.textContent = value;
  row.append(name, text);
  $('finish-details').appendChild(row);
}

function buildSetupConfig(extras, background, version) {
  const draft = setupDraft;
  const layoutMode = draft.vaultLayoutMode || 'preserve_existing';
  return {
    notesDir: draft.notesDir,
    dbPath: '.halvo/index.db',
    embedding: extras.embedding,
    providers: draft.providers,
    ui: {
      theme: draft.theme || 'default-dark',
      customThemeColors: draft.customThemeColors || null,
      sidebarVisible: false,
      compactAssistantReplies: extras.compactReplies,
      runInTray: background.runInTray,
      launchMinimizedOnLogin: background.launchMinimizedOnLogin,
      activeProvider: draft.selectedProvider,
      activeModel: draft.activeModel,
      speechTranscriptionMode: extras.speechOn ? extras.speechMode : 'local_whisper',
      speechModel: extras.speechOn && extras.speechMode === 'local_whisper' ? extras.speechModel : null,
      dailyNoteMigrationPromptedVaults: [],
      lastSeenChangelogVersion: version || null,
      vaultLayoutPreferences: [{
        notesDir: draft.notesDir,
        mode: layoutMode,
        dailyNoteFormat: layoutMode === 'halvo_managed' ? 'halvo' : draft.dailyNoteFormat || 'auto',
      }],
    },
    telegram: { enabled: Boolean(extras.telegram), botProvider: extras.telegram ? extras.telegram.provider : null },
    analytics: {
      enabled: $('feature-enable-analytics').checked && analyticsAvailable(),
      promptedPolicyVersion: setupAnalyticsStatus?.policyVersion || null,
    },
  };
}

// Stores a secret typed on the card and empties its input; a secret stored by an earlier run is
// kept unless a new one was typed.
async function storeSetupSecret(inputId, flag, subtitle, command, argumentName) {
  const value = trimmed(inputId);
  if (!value && storedSetupSecrets[flag]) return;
  setFinishSubtitle(subtitle);
  await invoke(command, { [argumentName]: value });
  storedSetupSecrets[flag] = true;
  $(inputId).value = '';
}

function voiceInputSummary(extras) {
  if (!extras.speechOn) return 'Skipped';
  if (extras.speechMode === 'openai_api') return 'OpenAI speech-to-text';
  if (extras.speechMode === 'groq_api') return 'Groq speech-to-text';
  const model = setupSpeechModels.find((entry) => entry.id === extras.speechModel);
  return model?.label || extras.speechModel || 'Local Whisper';
}

async function finalizeSetup() {
  if (setupFinishing) return;
  clearCardError(3);
  resetFinishCard();
  let extras;
  try {
    extras = collectOptionalFeatures();
  } catch (error) {
    showCardError(3, errorText(error));
    return;
  }
  if (!setupDraft) {
    showCardError(3, 'Setup state was lost. Go back and configure Halvo again.');
    return;
  }
  const telegramOn = Boolean(extras.telegram);
  const startAtLogin = telegramOn && autostartAvailable() && extras.startAtLogin;
  const runInTray = telegramOn && extras.runInTray;
  const background = { startAtLogin, runInTray, launchMinimizedOnLogin: startAtLogin && runInTray && extras.launchMinimized };
  setupFinishing = true;
  renderStep(4);
  let linkCode = null;
  let syncResult = null;
  let indexed = 0;
  try {
    let version = null;
    try {
      version = (await invoke('get_build_info'))?.version || null;
    } catch (_) {
      version = null;
    }
    const config = buildSetupConfig(extras, background, version);
    applyTheme(setupDraft.theme || 'default-dark', setupDraft.customThemeColors || null, { persist: true });
    await invoke('set_config', { config });

    // Launch at login is only the user's to change where it was offered: with the Telegram bot.
    if (telegramOn && autostartAvailable() && startAtLogin !== setupAutostartEnabled) {
      setFinishSubtitle(startAtLogin ? 'Enabling start at login…' : 'Updating launch settings…');
      await (startAtLogin ? autostart.enable() : autostart.disable());
      setupAutostartEnabled = startAtLogin;
    }
    if (telegramOn) {
      await storeSetupSecret('setup-telegram-token', 'telegramToken', 'Saving Telegram bot token…', 'set_telegram_bot_token', 'token');
      setFinishSubtitle('Generating Telegram link code…');
      linkCode = await invoke('generate_telegram_link_code');
    }
    if (extras.speechOn && extras.speechMode === 'openai_api') {
      await storeSetupSecret('setup-speech-openai-key', 'openaiKey', 'Saving OpenAI transcription key…', 'set_openai_transcription_api_key', 'key');
    } else if (extras.speechOn && extras.speechMode === 'groq_api') {
      await storeSetupSecret('setup-speech-groq-key', 'groqKey', 'Saving Groq transcription key…', 'set_groq_transcription_api_key', 'key');
    } else if (extras.speechOn && extras.speechModel) {
      setFinishSubtitle('Checking voice model…');
      const models = await invoke('list_speech_models');
      const entry = Array.isArray(models) ? models.find((model) => model.id === extras.speechModel) : null;
      if (!entry || !entry.downloaded) {
        isDownloadingSetupSpeechModel = true;
        setFinishSubtitle('Downloading voice model…');
        await invoke('download_speech_model');
        isDownloadingSetupSpeechModel = false;
      }
    }
  } catch (error) {
    setupFinishing = false;
    isDownloadingSetupSpeechModel = false;
    renderStep(3);
    showCardError(3, 'Setup failed: ' + errorText(error));
    return;
  }

  try {
    await invoke('track_analytics_event', { name: 'setup_completed', props: { screen: 'setup' } });
  } catch (_) {
    // refused while usage data is off
  }
  const isManaged = setupDraft.vaultLayoutMode === 'halvo_managed';
  const hasExistingNotes = Boolean(setupVaultLayoutStatus && setupVaultLayoutStatus.hasExistingNotes);
  setFinishSubtitle(hasExistingNotes ? 'Indexing existing notes…' : 'Scanning for existing notes…');
  try {
    syncResult = await invoke(isManaged && hasExistingNotes ? 'sync_preserving_files' : 'sync');
    indexed = (Number(syncResult?.added) || 0) + (Number(syncResult?.updated) || 0);
  } catch (error) {
    syncResult = null;
    console.warn('first sync failed', error);
  }
  setFinishSubtitle('Recovering attachments…');
  await invoke('sync_portable_attachments').catch((error) => console.warn('attachment recovery failed', error));
  if (isManaged && !hasExistingNotes && (!syncResult || indexed === 0)) {
    setFinishSubtitle('Creating your first note…');
    try {
      await invoke('daily_append', { content: FIRST_NOTE_CONTENT });
      if (!syncResult) syncResult = {};
      indexed += 1;
    } catch (error) {
      console.warn('first note failed', error);
    }
  }
  if (isManaged && !hasExistingNotes) {
    setFinishSubtitle('Creating templates…');
    await invoke('init_templates').catch((error) => console.warn('templates failed', error));
  }

  const icon = $('finish-icon');
  icon.classList.add('done');
  const check = document.createElement('i');
  check.dataset.halvoIcon = 'check';
  check.setAttribute('width', '28');
  check.setAttribute('height', '28');
  icon.replaceChildren(check);
  window.halvoIcons?.createIcons({ nodes: [icon] });
  $('finish-title').textContent = 'You’re all set!';
  setFinishSubtitle('Your knowledge base is ready.');
  const theme = BUILTIN_THEMES[setupDraft.theme];
  addSummaryRow('Notes folder', setupDraft.notesDir);
  addSummaryRow('Vault layout', isManaged ? 'Halvo-managed' : 'Preserve existing');
  addSummaryRow('Theme', theme?.scheme || setupDraft.theme || 'Default Dark');
  addSummaryRow('Notes indexed', syncResult ? String(indexed) : '0');
  if (isManaged && hasExistingNotes) addSummaryRow('Next step', 'Review Workspace > Migrations before reorganizing imported notes');
  addSummaryRow('Provider', setupDraft.selectedProvider ? providerSetupName(setupDraft.selectedProvider) : '');
  addSummaryRow('Start at login', background.startAtLogin ? (background.launchMinimizedOnLogin ? 'Enabled, minimized' : 'Enabled') : 'Off');
  addSummaryRow('Tray background', background.runInTray ? 'Enabled' : 'Off');
  addSummaryRow('Semantic search', extras.embedding ? 'Enabled' : 'Skipped');
  addSummaryRow('Voice input', voiceInputSummary(extras));
  addSummaryRow('Telegram bot', telegramOn ? 'Configured' : 'Skipped');
  $('finish-details').hidden = false;
  setupFinishing = false;
  if (linkCode) {
    $('telegram-link-command').textContent = '/link ' + (typeof linkCode === 'string' ? linkCode : linkCode.code || '');
    setDialogVisible('telegram-link-modal', true);
  } else {
    $('open-btn').hidden = false;
  }
}

// ---- Leaving ----

function askManagedVaultMigration(detail) {
  $('managed-vault-migration-detail').textContent = detail;
  $('managed-vault-migration-cancel').disabled = false;
  $('managed-vault-migration-confirm').disabled = false;
  $('managed-vault-migration-confirm').textContent = 'Migrate Now';
  setDialogVisible('managed-vault-migration-modal', true);
  return new Promise((resolve) => {
    managedVaultMigrationDecisionResolver = (answer) => {
      managedVaultMigrationDecisionResolver = null;
      resolve(answer);
    };
  });
}

function answerManagedVaultMigration(answer) {
  if (managedVaultMigrationDecisionResolver) managedVaultMigrationDecisionResolver(answer);
}

async function maybeRunManagedVaultMigrationsFromSetup() {
  if (setupDraft?.vaultLayoutMode !== 'halvo_managed' || !setupVaultLayoutStatus?.hasExistingNotes) return;
  let status;
  try {
    status = await invoke('get_daily_note_migration_status');
  } catch (_) {
    return;
  }
  if (!status || status.needsPrompt !== true) return;
  const conflicts = Array.isArray(status.conflicts) ? status.conflicts : [];
  const eligible = Number(status.eligibleCount) || 0;
  const duplicates = conflicts.filter((conflict) => conflict && conflict.kind === 'duplicate_date').length;
  const blocking = conflicts.length - duplicates;
  const parts = [];
  if (eligible > 0) parts.push(`${eligible} daily note${plural(eligible)} can move into daily/YYYY/MM/`);
  if (duplicates > 0) parts.push(`${duplicates} duplicate date group${plural(duplicates)} will be backed up to .trash/daily-note-conflicts/`);
  if (blocking > 0) parts.push(`${blocking} blocking conflict${plural(blocking)} still need manual cleanup in Workspace > Migrations`);
  const migrate = await askManagedVaultMigration(parts.length > 0 ? parts.join('. ') + '.' : '');
  setDialogVisible('managed-vault-migration-modal', false);
  if (!migrate) {
    try {
      window.sessionStorage.setItem(MANAGED_VAULT_MIGRATION_SKIP_ONCE_SESSION_KEY, setupDraft.notesDir || '*');
    } catch (_) {
      // the main window asks once more
    }
    return;
  }
  try {
    window.sessionStorage.removeItem(MANAGED_VAULT_MIGRATION_SKIP_ONCE_SESSION_KEY);
  } catch (_) {
    // nothing stored
  }
  setDialogVisible('managed-vault-migration-modal', true);
  $('managed-vault-migration-cancel').disabled = true;
  $('managed-vault-migration-confirm').disabled = true;
  $('managed-vault-migration-confirm').textContent = 'Migrating…';
  setFinishSubtitle('Migrating daily notes…');
  const result = await invoke('run_daily_note_migration');
  const migrated = Number(result?.migratedCount) || 0;
  const backedUp = Number(result?.backedUpCount) || 0;
  const left = Array.isArray(result?.conflicts) ? result.conflicts.length : 0;
  const summary = [`${migrated} daily note${plural(migrated)} migrated.`];
  if (backedUp > 0) summary.push(`${backedUp} duplicate file${plural(backedUp)} moved to .trash/daily-note-conflicts/.`);
  if (left > 0) summary.push(`${left} blocking conflict${plural(left)} still need manual cleanup in Workspace > Migrations.`);
  setDialogVisible('managed-vault-migration-modal', false);
  addSummaryRow('Daily migration', summary.join(' '));
  setFinishSubtitle('Your knowledge base is ready.');
}

async function leaveSetup() {
  if (leavingSetup) return;
  leavingSetup = true;
  try {
    await maybeRunManagedVaultMigrationsFromSetup();
  } catch (error) {
    leavingSetup = false;
    console.error('setup migration prompt failed', error);
    setDialogVisible('managed-vault-migration-modal', false);
    window.alert('Could not run the daily note migration: ' + errorText(error));
    return;
  }
  window.location.replace('index.html');
}

function onSpeechDownloadProgress(event) {
  if (!isDownloadingSetupSpeechModel || currentStep !== 4) return;
  const percent = event?.payload?.percent;
  setFinishSubtitle(typeof percent === 'number' ? `Downloading voice model… ${percent}%` : 'Downloading voice model…');
}

function wireFinishCard() {
  $('open-btn').addEventListener('click', leaveSetup);
  $('telegram-link-modal-close').addEventListener('click', () => {
    setDialogVisible('telegram-link-modal', false);
    $('open-btn').hidden = false;
    leaveSetup();
  });
  $('telegram-link-modal').addEventListener('click', (event) => {
    if (event.target !== event.currentTarget) return;
    setDialogVisible('telegram-link-modal', false);
    $('open-btn').hidden = false;
  });
  $('managed-vault-migration-cancel').addEventListener('click', () => answerManagedVaultMigration(false));
  $('managed-vault-migration-confirm').addEventListener('click', () => answerManagedVaultMigration(true));
  $('managed-vault-migration-modal').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) answerManagedVaultMigration(false);
  });
}
