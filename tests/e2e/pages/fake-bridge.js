// A stand-in for the shell's page bridge in browsers that are not our window. It answers the
// commands the pages call as the back end does (argument checks and error texts of the dispatcher,
// result shapes), records every call and subscription, and lets a test emit events.
// A test adjusts it before the page loads through session storage "halvo_fake_bridge":
//   {answers: {command: value}, failures: {command: "error text"}, config: {ui: {...}}}
// and reads it afterwards through window.__fakeBridge, whose `handle(command, fn)` lets a test
// answer a command with a function of its arguments (a promise holds the answer back).
(() => {
  'use strict';
  if (window.HalvoBridge) return;

  const PROVIDER_KINDS = ['claude', 'codex', 'acp', 'openai-api', 'anthropic-api', 'openrouter-api', 'halvo-cloud', 'kimi-coding'];
  const config = {
    notesDir: '/home/user/Notes',
    dbPath: '.halvo/index.db',
    embedding: null,
    providers: [{ kind: 'acp', apiKey: null, baseUrl: null, model: null, command: null, args: null, env: null, agentId: null,
      installMode: null, registryAgentId: null, managedVersion: null, managedDistribution: null, enabled: true }],
    ui: { theme: 'default-dark', sidebarVisible: false, sidebarShowTimestamps: false, sidebarShowCounts: false,
      compactAssistantReplies: false, runInTray: false, launchMinimizedOnLogin: false, activeProvider: null, activeModel: null,
      speechTranscriptionMode: 'local_whisper', speechModel: null, dailyNoteMigrationPromptedVaults: [], vaultLayoutPreferences: [],
      lastSeenChangelogVersion: '0.1.0' },
    telegram: { enabled: false, hasSavedToken: false, exchangeCount: 0, pollOffset: 0, recentTurns: [] },
    analytics: { enabled: false },
    imageOptimization: { enabled: true },
  };
  const descriptor = (kind) => ({
    kind, label: kind, settingsLabel: kind, settingsDescription: '', setupLabel: null, setupDescription: null,
    executionKind: 'agent_runtime', sessionKind: 'provider_native', authMode: 'external', defaultEnabled: false,
    visibleInUi: false, unavailableText: null, unconfiguredText: null, defaultModel: null,
    modelOptions: [{ value: 'default', label: 'default' }],
  });

  let overrides = {};
  try {
    overrides = JSON.parse(window.sessionStorage.getItem('halvo_fake_bridge') || '{}') || {};
  } catch (_) {
    overrides = {};
  }
  // `config` in the settings replaces top-level parts of the configuration; its `ui` is merged.
  for (const [key, value] of Object.entries(overrides.config || {})) config[key] = key === 'ui' ? { ...config.ui, ...value } : value;
  const answers = overrides.answers || {};
  const failures = overrides.failures || {};
  const calls = [];
  const subscriptions = [];
  const custom = new Map();
  const handlers = new Map();
  // Survives a navigation of the window (the redirect to the set-up page), unlike the page's state.
  function journal(entry) {
    // Benchmarks with large arguments turn it off: the log is rewritten whole on every call.
    if (overrides.journal === false) return;
    try {
      const log = JSON.parse(window.sessionStorage.getItem('halvo_fake_bridge_log') || '[]');
      log.push(entry);
      window.sessionStorage.setItem('halvo_fake_bridge_log', JSON.stringify(log));
    } catch (_) {
      // a test that needs the journal fails on its own
    }
  }

  const typeName = (value) => (value === null ? 'null' : Array.isArray(value) ? 'sequence' : typeof value === 'number'
    ? (Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``)
    : typeof value === 'boolean' ? `boolean \`${value}\`` : typeof value === 'string' ? `string ${JSON.stringify(value)}` : 'map');

  // The dispatcher's texts for a missing or mistyped argument.
  function argument(command, args, key, type, required = true) {
    if (!(key in args) || args[key] === undefined) {
      if (!required) return undefined;
      throw `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
    }
    const value = args[key];
    const ok = type === 'string' ? typeof value === 'string' : type === 'object' ? value !== null && typeof value === 'object' && !Array.isArray(value)
      : type === 'boolean' ? typeof value === 'boolean' : true;
    if (!ok) throw `invalid args \`${key}\` for command \`${command}\`: invalid type: ${typeName(value)}, expected a ${type === 'object' ? 'map' : type}`;
    return value;
  }

  function checkTrustedAsset(raw) {
    const path = String(raw).trim();
    if (!path) throw 'asset path is required';
    if (/^[a-z][a-z0-9+.-]*:/i.test(path)) throw 'asset path must not include a URL scheme';
    if (path.includes('\\')) throw 'asset path must use forward slash separators';
    if (path.startsWith('/')) throw 'asset path must be relative';
    if (!path.startsWith('assets/')) throw 'asset path must be under assets/';
    if (path.split('/').includes('..')) throw 'asset path must not contain parent traversal';
    return null;
  }

  const commands = {
    is_configured: () => true,
    get_notes_dir: () => config.notesDir,
    get_config: () => JSON.parse(JSON.stringify(config)),
    set_config: (a) => {
      Object.assign(config, argument('set_config', a, 'config', 'object'));
      return null;
    },
    dev_log_event: (a) => {
      const input = argument('dev_log_event', a, 'input', 'object');
      for (const key of ['level', 'component', 'event']) argument('dev_log_event', input, key, 'string');
      return false;
    },
    track_analytics_event: (a) => {
      argument('track_analytics_event', a, 'name', 'string');
      return null;
    },
    // A build without an update feed, as the back end answers it.
    get_desktop_update_state: () => ({ configured: false, status: 'unconfigured', currentVersion: '0.1.0', latestVersion: null, notes: null,
      pubDate: null, error: 'Updater is not configured for this build.' }),
    check_for_desktop_update: () => { throw 'Updater is not configured for this build.'; },
    download_desktop_update: () => { throw 'Updater is not configured for this build.'; },
    install_desktop_update: () => { throw 'No downloaded update is ready to install.'; },
    open_settings: (a) => {
      argument('open_settings', a, 'tab', 'string', false);
      return null;
    },
    get_build_info: () => ({ version: '0.1.0', profile: 'release', gitCommit: 'abc1234', gitDirty: false, builtAt: '2026-01-01T00:00:00Z',
      sourceRoot: '/src', manifestDir: '/src/app', fingerprint: 'v0.1.0 | release | abc1234 | 2026-01-01T00:00:00Z' }),
    get_current_changelog_entry: () => ({ version: '0.1.0', date: '2026-01-01', title: 'Halvo', summary: '', shortNotes: ['Notes'],
      highlights: ['Themes'], fixes: ['Saving'] }),
    mark_changelog_seen: () => null,
    list_provider_runtime_descriptors: () => PROVIDER_KINDS.map(descriptor),
    get_vault_layout_status: () => ({ notesDir: config.notesDir, mode: 'halvo_managed', explicitMode: null, dailyNoteFormat: 'auto',
      effectiveDailyNoteFormat: 'halvo', detectedStyle: 'unknown', detectedLabel: 'Unknown layout', hasExistingNotes: false }),
    search: (a) => {
      argument('search', a, 'query', 'string');
      return [];
    },
    open_trusted_asset: (a) => checkTrustedAsset(argument('open_trusted_asset', a, 'assetPath', 'string')),
    'plugin:opener|open_url': (a) => {
      const url = argument('plugin:opener|open_url', a, 'url', 'string');
      if (!/^(https?|mailto|tel):/i.test(url)) throw `Not allowed to open url ${url}`;
      return null;
    },
    // Set-up, sign-in and terminal login: commands whose back ends answer through events. A test
    // replaces an answer through `answers`, and drives the outcome with emit().
    get_analytics_status: () => ({ available: true, enabled: false, debug: false, buildProfile: 'release', appKeyRegion: 'eu',
      ingestTarget: 'https://analytics.invalid', policyVersion: '2026-04-29-v1', promptedPolicyVersion: '2026-04-29-v1', declinedPolicyVersion: null,
      declinedAt: null }),
    check_openrouter_model_capabilities: (a) => {
      const request = argument('check_openrouter_model_capabilities', a, 'request', 'object');
      const model = argument('check_openrouter_model_capabilities', request, 'model', 'string');
      if (!model.includes('/')) throw 'OpenRouter models use provider/model format, for example moonshotai/kimi-k2.6.';
      return { model, modelName: model, provider: null, providerSlug: request.providerSlug ?? null, supportsTools: true, supportedParameters: ['tools'],
        contextLength: 131072, maxCompletionTokens: null, supportsToolChoice: true, supportsStructuredOutput: false, supportsReasoning: false,
        supportsImages: false, supportsFiles: false, supportsAudio: false, supportsVideo: false, inputModalities: ['text'], outputModalities: ['text'],
        checkedEndpointCount: 1, message: 'Tools supported. Halvo can use this model/provider to update notes.' };
    },
    set_telegram_bot_token: (a) => (argument('set_telegram_bot_token', a, 'token', 'string'), null),
    generate_telegram_link_code: () => 'HALVO-4821',
    set_openai_transcription_api_key: (a) => (argument('set_openai_transcription_api_key', a, 'key', 'string'), null),
    set_groq_transcription_api_key: (a) => (argument('set_groq_transcription_api_key', a, 'key', 'string'), null),
    list_speech_models: () => [
      { id: 'tiny.en', label: 'Tiny (English)', sizeMb: 75, downloaded: false, active: false },
      { id: 'base.en', label: 'Base (English)', sizeMb: 142, downloaded: true, active: true },
      { id: 'small.en', label: 'Small (English)', sizeMb: 466, downloaded: false, active: false },
      { id: 'medium.en', label: 'Medium (English)', sizeMb: 1500, downloaded: false, active: false },
    ],
    download_speech_model: () => null,
    sync: () => ({ added: 3, updated: 0, removed: 0, errors: [], duration_ms: 12 }),
    sync_preserving_files: () => ({ added: 3, updated: 0, removed: 0, errors: [], duration_ms: 12 }),
    sync_portable_attachments: () => ({ added: 0, updated: 0, removed: 0, errors: [], duration_ms: 1 }),
    daily_append: (a) => (argument('daily_append', a, 'content', 'string'), null),
    init_templates: () => null,
    get_daily_note_migration_status: () => ({ needsPrompt: false, eligibleCount: 0, conflictCount: 0, conflicts: [] }),
    run_daily_note_migration: () => ({ migratedCount: 0, backedUpCount: 0, skippedCount: 0, conflicts: [] }),
    list_acp_registry_agents: (a) => (argument('list_acp_registry_agents', a, 'refresh', 'boolean'), { version: '1', fetchedAt: '2026-01-01T00:00:00Z', agents: [] }),
    install_managed_acp_agent: (a) => (argument('install_managed_acp_agent', a, 'agentId', 'string'), null),
    uninstall_managed_acp_agent: (a) => (argument('uninstall_managed_acp_agent', a, 'agentId', 'string'), null),
    prepare_provider_auth: (a) => (argument('prepare_provider_auth', a, 'provider', 'string'), argument('prepare_provider_auth', a, 'origin', 'string'), null),
    authenticate_provider: (a) => (argument('authenticate_provider', a, 'methodId', 'string'), argument('authenticate_provider', a, 'origin', 'string'), null),
    disconnect_provider_auth: (a) => (argument('disconnect_provider_auth', a, 'provider', 'string'), argument('disconnect_provider_auth', a, 'origin', 'string'),
      null),
    start_terminal_auth: (a) => (argument('start_terminal_auth', a, 'methodId', 'string'),
      { sessionId: 'term-1', provider: a.provider, origin: a.origin, status: 'running', pending: true, exitCode: null, output: '' }),
    describe_provider_runtime_states: (a) => (argument('describe_provider_runtime_states', a, 'origin', 'string'), null),
    prepare_provider_auth_preview: (a) => (argument('prepare_provider_auth_preview', a, 'providerConfig', 'object'), null),
    authenticate_provider_preview: (a) => argument('authenticate_provider_preview', a, 'providerConfig', 'object'),
    start_terminal_auth_preview: (a) => (argument('start_terminal_auth_preview', a, 'methodId', 'string'),
      { sessionId: 'term-1', provider: 'acp', origin: a.origin, status: 'running', pending: true, exitCode: null, output: '' }),
    terminal_auth_window_ready: () => null,
    get_active_terminal_auth_session: () => null,
    terminal_auth_input: (a) => (argument('terminal_auth_input', a, 'input', 'string'), null),
    terminal_auth_resize: (a) => (argument('terminal_auth_resize', a, 'sessionId', 'string'), null),
    cancel_terminal_auth: (a) => (argument('cancel_terminal_auth', a, 'sessionId', 'string'), null),
    complete_terminal_auth: (a) => (argument('complete_terminal_auth', a, 'sessionId', 'string'), null),
    verify_terminal_auth_session: (a) => (argument('verify_terminal_auth_session', a, 'sessionId', 'string'), null),
    retry_terminal_auth: () => null,
    'plugin:dialog|open': () => null,
    close_settings: () => null,
    speech_model_info: () => ({ modelId: 'base.en', exists: true, sizeMb: 142, path: '/models/ggml-base.en.bin' }),
    get_transcription_status: () => ({ mode: config.ui?.speechTranscriptionMode || 'local_whisper', openaiModel: 'gpt-4o-mini-transcribe',
      groqModel: 'whisper-large-v3-turbo' }),
    get_openai_transcription_key_status: () => ({ hasKey: false }),
    get_groq_transcription_key_status: () => ({ hasKey: false }),
    unlink_telegram_chat: () => null,
    clear_telegram_bot_memory: () => null,
    clear_telegram_bot_token: () => null,
    get_page_folder_migration_status: () => ({ eligibleCount: 0, conflictCount: 0, conflicts: [] }),
    run_page_folder_migration: () => ({ migratedCount: 0, skippedCount: 0, conflicts: [] }),
    reindex: () => ({ added: 3, updated: 0, removed: 0, errors: [], duration_ms: 12 }),
    fill_embeddings: () => ({ added: 0, updated: 0, removed: 0, errors: [], duration_ms: 1 }),
    load_theme_file: (a) => (argument('load_theme_file', a, 'path', 'string'), { scheme: 'Fixture', base00: '#101820', base01: '#1c2a38',
      base02: '#2a3d50', base03: '#5b7085', base04: '#8aa0b5', base05: '#d8e4f0', base06: '#e8f0f8', base07: '#ffffff', base08: '#e06c75',
      base09: '#d19a66', base0A: '#e5c07b', base0B: '#98c379', base0C: '#56b6c2', base0D: '#ff8800', base0E: '#c678dd', base0F: '#be5046' }),
    'plugin:autostart|is_enabled': () => false,
    'plugin:autostart|enable': () => null,
    'plugin:autostart|disable': () => null,
  };

  // Notes, tasks, maintenance, menu and analytics as the sidebar, workbench and prompts use them.
  const requireDate = (command, args) => {
    const date = argument(command, args, 'date', 'string');
    if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) throw `invalid date: ${date}`;
    return date;
  };
  const archiveResult = () => ({ movedCount: 0, stampedCount: 0, tasksNote: null, archiveFilePath: 'done.md' });
  Object.assign(commands, {
    list_pages_grouped: () => [],
    get_or_create_daily_note: (a) => {
      const date = requireDate('get_or_create_daily_note', a);
      return { pageId: 'pg_daily_' + date.replace(/-/g, ''), title: date, filePath: `journals/${date}.md`, contentHash: '0'.repeat(64),
        pageType: 'daily-note', date, tags: [], body: '' };
    },
    get_tasks: () => [],
    get_due_tasks: () => [],
    archive_completed_tasks: archiveResult,
    archive_stale_completed_tasks: archiveResult,
    run_maintenance_scan: () => [],
    get_telegram_bot_token_status: () => ({ hasToken: false }),
    sync_app_menu_state: (a) => {
      argument('sync_app_menu_state', a, 'sync', 'object');
      return null;
    },
    archive_note: (a) => {
      argument('archive_note', a, 'pageId', 'string');
      return null;
    },
    record_analytics_prompt_response: (a) => {
      const enabled = argument('record_analytics_prompt_response', a, 'enabled', 'boolean');
      return { ...commands.get_analytics_status(), enabled, promptedPolicyVersion: '2026-04-29-v1' };
    },
  });

  // Chat runs: each command only starts the work, as the back end's do; a test scripts the
  // sidecar's lines with emit('sidecar_message', …).
  let runCounter = 0;
  Object.assign(commands, {
    send_message: (a) => {
      argument('send_message', a, 'prompt', 'string');
      runCounter += 1;
      return { halvoSessionId: a.halvoSessionId || 'session-1', runId: 'run-' + runCounter };
    },
    abort_query: (a) => (argument('abort_query', a, 'runId', 'any', false), null),
    set_ai_run_source_refs: (a) => argument('set_ai_run_source_refs', a, 'input', 'object').sourceRefs,
    create_source_note: (a) => {
      const input = argument('create_source_note', a, 'input', 'object');
      const title = argument('create_source_note', input, 'title', 'string');
      return { pageId: 'pg_capture_' + (calls.length + 1), title, filePath: 'captures/' + title + '.md', contentHash: '0'.repeat(64),
        pageType: 'source', date: null, tags: [], body: String(input.content || '') };
    },
  });

  // Imports, provider images, speech and capture, as the back end answers them. An imported file's
  // kind follows its name: documents become source notes, everything else a plain attachment.
  let importCounter = 0;
  const SOURCE_TYPES = { pdf: 'application/pdf', epub: 'application/epub+zip', txt: 'text/plain', csv: 'text/csv', json: 'application/json' };
  const MEDIA_TYPES = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', heic: 'image/heic',
    mp3: 'audio/mpeg', wav: 'audio/wav', mp4: 'video/mp4' };
  function importedAttachment(name, mimeType, size) {
    importCounter += 1;
    const extension = (name.includes('.') ? name.split('.').pop() : '').toLowerCase();
    const type = mimeType || SOURCE_TYPES[extension] || MEDIA_TYPES[extension] || 'application/octet-stream';
    const isDocument = Object.values(SOURCE_TYPES).includes(type);
    // The store names a file by its content; the fake by its name: the same file twice is one attachment.
    return { id: 'att_' + name.replace(/[^A-Za-z0-9]/g, '_'), relativePath: 'assets/' + name, originalName: name, mimeType: type, fileSize: size,
      extractedText: null, sourceKind: isDocument ? 'document' : type.split('/')[0], sourceTitle: null,
      sourcePageId: isDocument ? 'pg_source_' + importCounter : null, sourceNoteTitle: isDocument ? name.replace(/\.[^.]*$/, '') : null,
      isDuplicate: false, optimizedRelativePath: null, optimizedAbsolutePath: null, optimizedMimeType: null, optimizedBytes: null,
      optimizedWidth: null, optimizedHeight: null, optimizedHash: null, imageOptimizationStatus: null };
  }
  Object.assign(commands, {
    import_attachment: (a) => {
      const path = argument('import_attachment', a, 'filePath', 'string');
      return importedAttachment(path.split('/').pop(), null, 2048);
    },
    import_attachment_bytes: (a) => {
      const input = argument('import_attachment_bytes', a, 'input', 'object');
      const name = argument('import_attachment_bytes', input, 'fileName', 'string');
      if (!Array.isArray(input.bytes)) throw 'invalid args `bytes` for command `import_attachment_bytes`: expected a sequence';
      if (input.bytes.length === 0) throw 'file is empty';
      return importedAttachment(name, input.mimeType || null, input.bytes.length);
    },
    get_attachment_extraction_status: (a) => (argument('get_attachment_extraction_status', a, 'attachmentId', 'string'), null),
    update_attachment_extraction: (a) => {
      const input = argument('update_attachment_extraction', a, 'input', 'object');
      const x = input.extraction || {};
      return { attachmentId: input.attachmentId, extractionStatus: input.extractionStatus || 'completed', extractionSource: 'ai_run',
        providerName: x.providerName || null, providerKind: x.providerKind || null, modelName: x.modelName || null, summary: x.summary || null,
        visibleText: input.text, facts: x.facts || [], segmentCount: null, sourceNotePageId: null, retrievalTextHash: null, errorMessage: null };
    },
    update_attachment_text: (a) => (argument('update_attachment_text', a, 'attachmentId', 'string'), null),
    // Every image is prepared as a PNG valid for the image providers.
    prepare_provider_attachments_for_send: (a) => {
      const provider = argument('prepare_provider_attachments_for_send', a, 'provider', 'string');
      return a.attachments.map((item) => (String(item.mimeType || '').startsWith('image/') ? { ...item, resolvedProviderImage: {
        candidateVersion: 1, source: 'original', path: '/home/user/Notes/' + item.relativePath, relativePath: item.relativePath, mime: 'image/png',
        bytes: item.fileSize || 0, width: 64, height: 64, validatedProvider: provider,
        validForRequestedProvider: provider === 'anthropic-api' || provider === 'openrouter-api', optimizationStatus: 'original',
        fallbackReason: provider === 'anthropic-api' || provider === 'openrouter-api' ? null : 'provider_does_not_support_images' } } : item));
    },
    link_attachments_to_notes: (a) => (argument('link_attachments_to_notes', a, 'attachmentIds', 'any'), []),
    start_speech: () => null,
    stop_speech: () => null,
    transcribe_file: (a) => (argument('transcribe_file', a, 'filePath', 'string'), 'First sentence. Second sentence. Third sentence. Fourth sentence.'),
    fetch_url: (a) => {
      const url = argument('fetch_url', a, 'url', 'string');
      return { url, title: 'Fetched page', text: 'Page text.', content_type: 'text/html', file_path: null };
    },
    extract_youtube_audio: (a) => (argument('extract_youtube_audio', a, 'url', 'string'), { filePath: '/tmp/halvo/yt-audio.m4a', title: 'A talk' }),
  });

  function send(cmd, args) {
    const name = String(cmd);
    const given = args === undefined || args === null ? {} : args;
    calls.push({ cmd: name, args: JSON.parse(JSON.stringify(given)) });
    journal({ page: window.location.pathname, cmd: name, args: given });
    return new Promise((resolve, reject) => {
      // Answers arrive on a later task, as the real bridge's do; a held command waits for release().
      const answer = () => {
        try {
          if (custom.has(name)) return Promise.resolve().then(() => custom.get(name)(given)).then(resolve, (error) => reject(String(error)));
          if (name in failures) throw failures[name];
          if (name in answers) return resolve(JSON.parse(JSON.stringify(answers[name])));
          if (!(name in commands)) throw `Command ${name} not found`;
          resolve(commands[name](given));
        } catch (error) {
          reject(typeof error === 'string' ? error : String(error));
        }
      };
      if (holding.has(name)) held.push({ name, answer, resolve });
      else setTimeout(answer, 0);
    });
  }

  // Holds the answers of a command until a test releases them: one at a time, in any order, each
  // with its usual answer (computed at release, so it sees what changed meanwhile) or with a value of
  // its own; release(name) with no index lets every waiting answer go and ends the hold.
  const holding = new Set();
  const held = [];
  const hold = (name) => holding.add(name);
  function release(name, index, value) {
    const waiting = held.filter((entry) => entry.name === name);
    if (index === undefined) {
      holding.delete(name);
      for (const entry of waiting) {
        held.splice(held.indexOf(entry), 1);
        setTimeout(entry.answer, 0);
      }
      return waiting.length > 0;
    }
    const entry = waiting[index];
    if (!entry) return false;
    held.splice(held.indexOf(entry), 1);
    setTimeout(value === undefined ? entry.answer : () => entry.resolve(value), 0);
    return true;
  }
  const waiting = (name) => held.filter((entry) => entry.name === name).length;

  function listen(event, handler) {
    subscriptions.push(String(event));
    journal({ page: window.location.pathname, listen: String(event) });
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push(handler);
    return Promise.resolve(() => {});
  }

  function emit(event, payload) {
    for (const handler of handlers.get(event) || []) handler({ event, payload });
  }

  // The vault's notes for the note panel: a small store seeded from `notes` in the settings, with
  // the back end's record shapes, texts and content-hash check. window.__fakeNotes lets a test
  // change a note behind the page's back or remove its file: {write, remove, get}. A removed file
  // stays gone when the page loads again, as on disk: the index then has no page for it.
  const store = new Map();
  let storeClock = 0;
  function contentHash(note) {
    const text = JSON.stringify([note.title, note.pageType, note.tags, note.body]);
    let a = 0x811c9dc5;
    let b = 0x01000193;
    for (let i = 0; i < text.length; i += 1) {
      a = Math.imul(a ^ text.charCodeAt(i), 16777619) >>> 0;
      b = Math.imul(b + text.charCodeAt(i), 2246822519) >>> 0;
    }
    return (a.toString(16).padStart(8, '0') + b.toString(16).padStart(8, '0')).repeat(4);
  }
  const GONE_KEY = 'halvo_fake_bridge_gone';
  const goneNotes = () => JSON.parse(window.sessionStorage.getItem(GONE_KEY) || '[]');
  function putNote(seed) {
    storeClock += 1;
    const note = {
      pageId: seed.pageId, title: seed.title, filePath: seed.filePath || seed.title.toLowerCase().replace(/\s+/g, '-') + '.md',
      pageType: seed.pageType || null, date: seed.date || null, tags: seed.tags || [], body: seed.body || '',
      backlinks: seed.backlinks || [], links: seed.links || [], blocks: seed.blocks || [], missing: false, updatedAt: storeClock,
    };
    note.contentHash = contentHash(note);
    store.set(note.pageId, note);
    // Written again: its file is back.
    const gone = goneNotes();
    if (gone.includes(note.pageId)) window.sessionStorage.setItem(GONE_KEY, JSON.stringify(gone.filter((id) => id !== note.pageId)));
    return note;
  }
  for (const seed of overrides.notes || []) if (!goneNotes().includes(seed.pageId)) putNote(seed);
  const notePage = (n) => ({ pageId: n.pageId, title: n.title, filePath: n.filePath, contentHash: n.contentHash, pageType: n.pageType,
    date: n.date, tags: [...n.tags], body: n.body });
  const pageRecord = (n) => ({ id: n.pageId, pageId: n.pageId, parentId: null, content: n.title, contentHash: n.contentHash,
    blockType: 'page', depth: 0, position: 0, isPage: true, createdAt: '2026-01-01T00:00:00+00:00', updatedAt: '2026-01-01T00:00:00+00:00' });
  const detail = (n) => ({ page: pageRecord(n), backlinks: n.backlinks.map((b) => ({ ...b })), properties: [],
    blocks: n.blocks.map((b) => ({ ...b })),
    links: n.links.map((l) => [...l]) });
  function findNote(command, pageId) {
    const note = store.get(pageId);
    if (!note) throw `page not found: ${pageId}`;
    return note;
  }
  const noteCommands = {
    get_page: (a) => {
      const title = argument('get_page', a, 'title', 'string');
      const note = [...store.values()].find((n) => n.title.toLowerCase() === title.toLowerCase());
      if (!note) throw `page not found: ${title}`;
      return detail(note);
    },
    get_page_by_id: (a) => detail(findNote('get_page_by_id', argument('get_page_by_id', a, 'pageId', 'string'))),
    get_note_source: (a) => {
      const note = findNote('get_note_source', argument('get_note_source', a, 'pageId', 'string'));
      if (note.missing) throw `file not found for page: ${note.pageId}`;
      return notePage(note);
    },
    save_note_source: (a) => {
      const input = argument('save_note_source', a, 'input', 'object');
      const note = findNote('save_note_source', argument('save_note_source', input, 'pageId', 'string'));
      const title = argument('save_note_source', input, 'title', 'string').trim();
      if (!title) throw 'title is required';
      // As the index once its file went: only an overwrite writes the note again, at its path.
      if (note.missing && !input.overwrite) throw `file not found for page: ${note.pageId}`;
      if (!input.overwrite && note.contentHash !== input.expectedHash) throw 'conflict:file changed on disk';
      const pageType = input.pageType && String(input.pageType).trim() ? String(input.pageType).trim() : null;
      const saved = putNote({ ...note, title, pageType, tags: (input.tags || []).map((t) => t.trim()).filter(Boolean),
        body: String(input.body).replace(/\r\n/g, '\n') });
      return notePage(saved);
    },
    list_pages_grouped: () => [...store.values()].sort((x, y) => y.updatedAt - x.updatedAt)
      .map((n) => ({ ...pageRecord(n), pageType: n.pageType, pageDate: n.date, filePath: n.filePath })),
    create_note: (a) => {
      const title = argument('create_note', a, 'title', 'string').trim();
      if (!title) throw 'title is required';
      const id = 'pg_' + (0x1000000000000000 + store.size + 1).toString(16).slice(-16);
      return notePage(putNote({ pageId: id, title, pageType: a.pageType || null, tags: a.tags || [], body: '' }));
    },
    search: (a) => {
      const query = argument('search', a, 'query', 'string');
      const words = query.toLowerCase().split(/\W+/).filter((w) => w.length >= 2);
      const hits = [...store.values()].filter((n) => words.some((w) => (n.title + ' ' + n.body).toLowerCase().includes(w)));
      return hits.slice(0, a.limit || 10).map((n, i) => ({ blockId: 'blk_' + n.pageId, pageId: n.pageId, pageTitle: n.title,
        content: n.body.slice(0, 80), score: 1 - i / 10, matchType: 'fts' }));
    },
    get_daily_note_migration_status: () => ({ needsPrompt: false, eligibleCount: 0, conflictCount: 0, conflicts: [],
      ...(overrides.dailyMigration || {}) }),
    run_daily_note_migration: () => ({ migratedCount: 0, backedUpCount: 0, skippedCount: 0, conflicts: [], ...(overrides.dailyMigrationResult || {}) }),
  };
  // Answers into notes: a new note holds the run's answer given in `runAnswers` (settings); a
  // reviewed update writes the accepted body when the hash still matches.
  Object.assign(noteCommands, {
    save_ai_run_to_note: (a) => {
      const input = argument('save_ai_run_to_note', a, 'input', 'object');
      const runId = argument('save_ai_run_to_note', input, 'runId', 'string');
      if (input.pageId) {
        const note = findNote('save_ai_run_to_note', input.pageId);
        if (note.contentHash !== input.expectedHash) throw 'conflict:file changed on disk';
        return notePage(putNote({ ...note, title: input.title || note.title, pageType: input.pageType || note.pageType,
          body: String(input.reviewedBody) }));
      }
      const title = argument('save_ai_run_to_note', input, 'title', 'string');
      const id = 'pg_run_' + (store.size + 1);
      return notePage(putNote({ pageId: id, title, pageType: input.pageType || null, body: String((overrides.runAnswers || {})[runId] || '') }));
    },
    create_page: (a) => {
      const title = argument('create_page', a, 'title', 'string');
      const id = 'pg_page_' + (store.size + 1);
      const note = putNote({ pageId: id, title, pageType: a.pageType || null, tags: a.tags || [], body: String(a.content || '') });
      return pageRecord(note);
    },
  });
  Object.assign(commands, noteCommands);
  window.__fakeNotes = {
    write: (pageId, body) => putNote({ ...store.get(pageId), body }).contentHash,
    remove: (pageId) => {
      store.get(pageId).missing = true;
      window.sessionStorage.setItem(GONE_KEY, JSON.stringify([...goneNotes(), pageId]));
    },
    get: (pageId) => (store.has(pageId) ? notePage(store.get(pageId)) : null),
  };

  const plugin = (name) => (args) => send('plugin:' + name, args);
  Object.defineProperty(window, 'HalvoBridge', {
    value: Object.freeze({
      invoke: (cmd, args) => send(cmd, args),
      listen,
      dialog: Object.freeze({ open: plugin('dialog|open'), save: plugin('dialog|save'), message: plugin('dialog|message'),
        ask: plugin('dialog|ask'), confirm: plugin('dialog|confirm') }),
      opener: Object.freeze({ openUrl: (url) => send('plugin:opener|open_url', { url: String(url) }) }),
      autostart: Object.freeze({ enable: plugin('autostart|enable'), disable: plugin('autostart|disable'),
        isEnabled: plugin('autostart|is_enabled') }),
      window: Object.freeze({ startDragging: plugin('window|start_dragging'), toggleMaximize: plugin('window|toggle_maximize') }),
    }),
  });
  const handle = (command, fn) => (fn ? custom.set(String(command), fn) : custom.delete(String(command)));
  window.__fakeBridge = { calls, subscriptions, emit, handle, config, answers, failures, hold, release, waiting, commands: Object.keys(commands) };
})();
