// The first-run wizard in Chromium against the fake bridge: the finishing sequence, its failures,
// the optional-tools checks, the provider records, the OpenRouter check, the agent-app registry and
// sign-in, and the migration offer.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { screenshot, waitForCall, usePages } from './support/harness.mjs';

const VAULT = '/home/user/Vault';
const LAYOUT = { notesDir: VAULT, mode: 'preserve_existing', explicitMode: null, dailyNoteFormat: 'auto', effectiveDailyNoteFormat: 'obsidian',
  detectedStyle: 'obsidian', detectedLabel: 'Obsidian-style vault', hasExistingNotes: true };
const DESCRIPTORS = [
  { kind: 'claude', label: 'Claude Code', setupLabel: 'Claude Code', authMode: 'external', visibleInUi: false, defaultModel: 'claude-sonnet-4-6',
    setupDescription: 'Use your existing Claude Code login. No API key needed — just run `claude login` in Terminal first.' },
  { kind: 'acp', label: 'Existing AI app (ACP)', setupLabel: 'Use another AI app', authMode: 'in_app', visibleInUi: true,
    unavailableText: 'finish ACP setup in Settings', unconfiguredText: 'not configured', setupDescription: 'Use an AI app you already have.' },
  { kind: 'openai-api', label: 'OpenAI-compatible', setupLabel: 'OpenAI-compatible API', authMode: 'config', visibleInUi: true, defaultModel: 'gpt-5-mini',
    setupDescription: 'Use <img src=x onerror="window.__pwned=1"> **any** compatible API.' },
  { kind: 'anthropic-api', label: 'Anthropic-compatible', setupLabel: 'Anthropic-compatible API', authMode: 'config', visibleInUi: true },
  { kind: 'openrouter-api', label: 'OpenRouter', setupLabel: 'OpenRouter API', authMode: 'config', visibleInUi: true, defaultModel: 'moonshotai/kimi-k2.6' },
  { kind: 'halvo-cloud', label: 'Halvo Cloud', setupLabel: 'Halvo Cloud', authMode: 'config', visibleInUi: false },
];
const ALL_VISIBLE = { list_provider_runtime_descriptors: DESCRIPTORS.map((d) => ({ ...d, visibleInUi: true })) };
const agent = (id, name, extra = {}) => ({ id, name, version: '1.0.0', description: `${name} over ACP.`, distribution: 'binary',
  installState: 'installed', installCopy: `${name} is installed.`, installedVersion: '1.0.0', ...extra });
const REGISTRY = { version: '1', fetchedAt: '2026-01-01T00:00:00Z', agents: [
  agent('qwen-code', 'Qwen Code', { distribution: 'npx' }), agent('codex-cli', 'Codex CLI'), agent('alpha', 'Alpha Agent'),
  agent('github-copilot', 'GitHub Copilot'), agent('kimi-cli', 'Kimi CLI'), agent('opencode', 'OpenCode'),
  agent('gemini-cli', 'Gemini CLI'), agent('not-here', 'Zed Missing', { installState: 'not-installed', installedVersion: null }),
] };

const visit = usePages();

function fakeWith({ answers = {}, failures = {} } = {}) {
  return { answers: { list_provider_runtime_descriptors: DESCRIPTORS, get_vault_layout_status: LAYOUT, list_acp_registry_agents: REGISTRY,
    'plugin:dialog|open': VAULT, ...answers }, failures };
}

async function openSetup(options = {}) {
  const { viewport, clock, ...fake } = options;
  const page = await visit('/setup.html', { fake: fakeWith(fake), viewport });
  await page.waitForFunction(() => document.querySelector('#acp-registry-agent option[value="codex-cli"]')
    && !document.querySelector('.provider-opt.selected') && document.querySelector('svg.halvo-icon'));
  return page;
}

const calls = (page) => page.evaluate(() => window.__fakeBridge.calls);
const callCount = (page) => page.evaluate(() => window.__fakeBridge.calls.length);
const type = (page, id, text) => page.evaluate(([id, text]) => {
  const input = document.getElementById(id);
  input.value = text;
  input.dispatchEvent(new Event('input'));
}, [id, text]);
const check = (page, id, on) => page.evaluate(([id, on]) => {
  const box = document.getElementById(id);
  if (box.checked !== on) box.click();
}, [id, on]);
const text = (page, id) => page.evaluate((id) => document.getElementById(id).textContent, id);

// Welcome, folder (from the chooser), provider: lands on card 2 with the folder chosen.
async function toProviderCard(page) {
  await page.click('#beta-acknowledge');
  await page.click('#welcome-next');
  await page.click('#browse-btn');
  await page.waitForFunction(() => document.getElementById('setup-vault-layout-status').textContent.startsWith('Detected'));
  await page.click('#notes-next-btn');
}

async function toExtrasCard(page, provider = 'openai-api') {
  await toProviderCard(page);
  await page.click(`#opt-${provider}`);
  if (provider === 'openai-api') {
    await type(page, 'api-base-url', 'http://127.0.0.1:1234/v1');
    await type(page, 'api-key', 'sk-local');
    await type(page, 'api-model', 'local-model');
  }
  await page.click('#setup-btn');
  await page.waitForSelector('#step-3.active');
}

// Commands of the finishing sequence from `start` on, without the page's background calls.
const BACKGROUND = new Set(['describe_provider_runtime_states', 'list_provider_runtime_descriptors']);
async function finishSequence(page, start) {
  return (await calls(page)).slice(start).map((c) => c.cmd).filter((cmd) => !BACKGROUND.has(cmd));
}

async function finishAndWait(page) {
  const start = await callCount(page);
  await page.click('#optional-finish-btn');
  await page.waitForFunction(() => !document.getElementById('open-btn').hidden
    || document.getElementById('telegram-link-modal').classList.contains('visible')
    || document.getElementById('step3-error').classList.contains('visible'));
  return start;
}

const summaryRows = (page) => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.detail-row')]
  .map((row) => [row.children[0].textContent, row.children[1].textContent])));

describe('finishing', () => {
  test('the sequence and summary per layout: managed with notes, managed and empty, preserve', async () => {
    const cases = [
      { name: 'managed with notes', layout: { mode: 'halvo_managed', hasExistingNotes: true },
        want: ['get_build_info', 'set_config', 'track_analytics_event', 'sync_preserving_files', 'sync_portable_attachments'],
        indexed: '3', nextStep: true },
      { name: 'managed and empty', layout: { mode: 'halvo_managed', hasExistingNotes: false },
        sync: { added: 0, updated: 0, removed: 0, errors: [], duration_ms: 1 },
        want: ['get_build_info', 'set_config', 'track_analytics_event', 'sync', 'sync_portable_attachments', 'daily_append', 'init_templates'],
        indexed: '1', nextStep: false },
      { name: 'preserve', layout: { mode: 'preserve_existing', hasExistingNotes: true },
        want: ['get_build_info', 'set_config', 'track_analytics_event', 'sync', 'sync_portable_attachments'], indexed: '3', nextStep: false },
    ];
    for (const c of cases) {
      const answers = { get_vault_layout_status: { ...LAYOUT, ...c.layout } };
      if (c.sync) answers.sync = c.sync;
      const page = await openSetup({ answers });
      await toExtrasCard(page);
      const start = await finishAndWait(page);
      assert.deepEqual(await finishSequence(page, start), c.want, c.name);
      const rows = await summaryRows(page);
      assert.equal(rows['Notes indexed'], c.indexed, c.name);
      assert.equal('Next step' in rows, c.nextStep, c.name);
      if (c.nextStep) assert.equal(rows['Next step'], 'Review Workspace > Migrations before reorganizing imported notes');
      assert.equal(rows['Vault layout'], c.layout.mode === 'halvo_managed' ? 'Halvo-managed' : 'Preserve existing', c.name);
      assert.equal(rows.Provider, 'OpenAI-compatible API');
      if (c.want.includes('daily_append')) {
        const append = (await calls(page)).find((call) => call.cmd === 'daily_append');
        assert.equal(append.args.content, '## Getting Started\n\nWelcome to Halvo! This is your first daily note.\n\n'
          + 'Try asking the assistant anything — share an idea, a project you\'re working on, or ask what\'s in your knowledge base.');
      }
      await page.assertClean();
      await page.close();
    }
  });

  test('the configuration is written once, whole, in its key order', async () => {
    const page = await openSetup();
    await toExtrasCard(page);
    await check(page, 'setup-compact-assistant-replies', true);
    const start = await finishAndWait(page);
    const config = (await calls(page)).slice(start).find((c) => c.cmd === 'set_config').args.config;
    assert.deepEqual(Object.keys(config), ['notesDir', 'dbPath', 'embedding', 'providers', 'ui', 'telegram', 'analytics']);
    assert.deepEqual(Object.keys(config.ui), ['theme', 'customThemeColors', 'sidebarVisible', 'compactAssistantReplies', 'runInTray',
      'launchMinimizedOnLogin', 'activeProvider', 'activeModel', 'speechTranscriptionMode', 'speechModel', 'dailyNoteMigrationPromptedVaults',
      'lastSeenChangelogVersion', 'vaultLayoutPreferences']);
    assert.deepEqual(config, {
      notesDir: VAULT, dbPath: '.halvo/index.db', embedding: null,
      providers: [{ kind: 'openai-api', apiKey: 'sk-local', baseUrl: 'http://127.0.0.1:1234/v1', model: 'local-model', enabled: true }],
      ui: { theme: 'default-dark', customThemeColors: null, sidebarVisible: false, compactAssistantReplies: true, runInTray: false,
        launchMinimizedOnLogin: false, activeProvider: 'openai-api', activeModel: 'local-model', speechTranscriptionMode: 'local_whisper',
        speechModel: null, dailyNoteMigrationPromptedVaults: [], lastSeenChangelogVersion: '0.1.0',
        vaultLayoutPreferences: [{ notesDir: VAULT, mode: 'preserve_existing', dailyNoteFormat: 'auto' }] },
      telegram: { enabled: false, botProvider: null },
      analytics: { enabled: false, promptedPolicyVersion: '2026-04-29-v1' },
    });
    await page.assertClean();
    await page.close();
  });

  test('a failure at each fatal step returns to card 3 with "Setup failed: "; a second run repeats the sequence', async () => {
    const withTelegram = async (page) => {
      await check(page, 'feature-enable-telegram', true);
      await type(page, 'setup-telegram-token', '123:bot-token');
      await check(page, 'setup-start-at-login-toggle', true);
    };
    const withVoice = (mode, key) => async (page) => {
      await check(page, 'feature-enable-speech', true);
      await page.selectOption('#setup-speech-mode-select', mode);
      if (key) await type(page, key, 'secret-key');
      else await page.waitForFunction(() => document.querySelector('#setup-speech-model-select option[value="small.en"]'));
      if (!key) await page.selectOption('#setup-speech-model-select', 'small.en');
    };
    const cases = [
      { failing: 'set_config', extras: async () => {} },
      { failing: 'plugin:autostart|enable', extras: withTelegram },
      { failing: 'set_telegram_bot_token', extras: withTelegram, secret: 'setup-telegram-token', kept: true },
      { failing: 'generate_telegram_link_code', extras: withTelegram, secret: 'setup-telegram-token', kept: false },
      { failing: 'set_openai_transcription_api_key', extras: withVoice('openai_api', 'setup-speech-openai-key'), secret: 'setup-speech-openai-key', kept: true },
      { failing: 'set_groq_transcription_api_key', extras: withVoice('groq_api', 'setup-speech-groq-key'), secret: 'setup-speech-groq-key', kept: true },
      { failing: 'list_speech_models', extras: withVoice('local_whisper') },
      { failing: 'download_speech_model', extras: withVoice('local_whisper') },
    ];
    for (const c of cases) {
      const page = await openSetup();
      await toExtrasCard(page);
      await c.extras(page);
      // list_speech_models loads the card; it fails only from now on.
      await page.evaluate((name) => { window.__fakeBridge.failures[name] = 'disk full'; }, c.failing);
      const first = await finishAndWait(page);
      assert.equal(await text(page, 'step3-error'), 'Setup failed: disk full', c.failing);
      assert.ok(await page.evaluate(() => document.getElementById('step-3').classList.contains('active')), c.failing);
      const firstRun = await finishSequence(page, first);
      assert.equal(firstRun.at(-1), c.failing, c.failing);
      assert.ok(!firstRun.includes('sync') && !firstRun.includes('track_analytics_event'), c.failing);
      if (c.secret) assert.equal(await page.inputValue('#' + c.secret), c.kept ? (c.secret === 'setup-telegram-token' ? '123:bot-token' : 'secret-key') : '', c.failing);
      await page.evaluate((name) => { delete window.__fakeBridge.failures[name]; }, c.failing);
      const second = await finishAndWait(page);
      const secondRun = await finishSequence(page, second);
      // A secret stored by the first run is not stored again, nor is launch at login changed again.
      const done = (cmd) => cmd !== c.failing && (cmd.startsWith('plugin:autostart|') || (c.secret && !c.kept && cmd.startsWith('set_') && cmd !== 'set_config'));
      const expected = firstRun.filter((cmd) => !done(cmd));
      assert.deepEqual(secondRun.slice(0, expected.length), expected, c.failing);
      assert.ok(secondRun.includes('sync'), c.failing);
      assert.equal(await text(page, 'step3-error'), '', c.failing);
      await page.assertClean();
      await page.close();
    }
  });

  test('"Skip extras" turns the three tools off and keeps compact replies', async () => {
    const page = await openSetup();
    await toExtrasCard(page);
    await check(page, 'setup-compact-assistant-replies', true);
    await check(page, 'feature-enable-embeddings', true);
    await check(page, 'feature-enable-speech', true);
    await check(page, 'feature-enable-telegram', true);
    await check(page, 'setup-run-in-tray-toggle', true);
    const start = await callCount(page);
    await page.click('#optional-skip-btn');
    await page.waitForFunction(() => !document.getElementById('open-btn').hidden);
    const config = (await calls(page)).slice(start).find((c) => c.cmd === 'set_config').args.config;
    assert.equal(config.embedding, null);
    assert.equal(config.ui.speechTranscriptionMode, 'local_whisper');
    assert.equal(config.ui.speechModel, null);
    assert.deepEqual(config.telegram, { enabled: false, botProvider: null });
    assert.equal(config.ui.runInTray, false);
    assert.equal(config.ui.compactAssistantReplies, true);
    const rows = await summaryRows(page);
    assert.deepEqual([rows['Semantic search'], rows['Voice input'], rows['Telegram bot']], ['Skipped', 'Skipped', 'Skipped']);
    await page.assertClean();
    await page.close();
  });

  test('launch at login changes only through the Telegram card', async () => {
    const cases = [
      { name: 'no Telegram, on before', enabledBefore: true, telegram: false, want: [] },
      { name: 'Telegram, switched on', enabledBefore: false, telegram: true, start: true, want: ['plugin:autostart|enable'] },
      { name: 'Telegram, left on', enabledBefore: true, telegram: true, start: true, want: [] },
      { name: 'Telegram, switched off', enabledBefore: true, telegram: true, start: false, want: ['plugin:autostart|disable'] },
    ];
    for (const c of cases) {
      const page = await openSetup({ answers: { 'plugin:autostart|is_enabled': c.enabledBefore } });
      await toExtrasCard(page);
      if (c.telegram) {
        await check(page, 'feature-enable-telegram', true);
        await type(page, 'setup-telegram-token', '123:bot-token');
        await check(page, 'setup-start-at-login-toggle', c.start);
      }
      const start = await finishAndWait(page);
      const autostart = (await finishSequence(page, start)).filter((cmd) => cmd.startsWith('plugin:autostart|') && cmd !== 'plugin:autostart|is_enabled');
      assert.deepEqual(autostart, c.want, c.name);
      await page.assertClean();
      await page.close();
    }
  });

  test('with Telegram the link dialog opens; its backdrop reveals "Open Halvo"', async () => {
    const page = await openSetup();
    await toExtrasCard(page);
    await check(page, 'feature-enable-telegram', true);
    await type(page, 'setup-telegram-token', '123:bot-token');
    await finishAndWait(page);
    assert.equal(await text(page, 'telegram-link-command'), '/link HALVO-4821');
    assert.equal(await page.inputValue('#setup-telegram-token'), '', 'the stored token left the page');
    assert.ok(await page.evaluate(() => document.getElementById('open-btn').hidden));
    await page.mouse.click(5, 5);
    assert.ok(await page.evaluate(() => !document.getElementById('open-btn').hidden));
    await page.assertClean();
    await page.close();
  });

  test('declining the migration offer stores the skip-once key and opens the main window', async () => {
    const page = await openSetup({ answers: {
      get_vault_layout_status: { ...LAYOUT, mode: 'halvo_managed', hasExistingNotes: true },
      get_daily_note_migration_status: { needsPrompt: true, eligibleCount: 2, conflictCount: 2,
        conflicts: [{ kind: 'duplicate_date' }, { kind: 'occupied_path' }] },
    } });
    await toExtrasCard(page);
    await finishAndWait(page);
    await page.click('#open-btn');
    await page.waitForSelector('#managed-vault-migration-modal.visible');
    assert.equal(await text(page, 'managed-vault-migration-detail'), '2 daily notes can move into daily/YYYY/MM/. '
      + '1 duplicate date group will be backed up to .trash/daily-note-conflicts/. 1 blocking conflict still need manual cleanup in Workspace > Migrations.');
    await page.click('#managed-vault-migration-cancel');
    await page.waitForURL(/index\.html$/);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('halvo_skip_daily_migration_prompt_once')), VAULT);
    await page.close();
  });
});

describe('welcome and notes folder', () => {
  test('Continue waits for the beta box; without an analytics status the box is off and written false', async () => {
    const page = await openSetup({ failures: { get_analytics_status: 'no key' } });
    await page.waitForFunction(() => document.getElementById('setup-analytics-status').textContent === 'Analytics are unavailable in this build.');
    assert.ok(await page.isDisabled('#welcome-next'));
    await page.click('#beta-acknowledge');
    assert.ok(!(await page.isDisabled('#welcome-next')));
    await page.click('#beta-acknowledge');
    assert.ok(await page.isDisabled('#welcome-next'), 'unticking disables it again');
    assert.ok(await page.isDisabled('#feature-enable-analytics'));
    await page.evaluate(() => { document.getElementById('feature-enable-analytics').checked = true; });
    await page.click('#beta-acknowledge');
    await page.click('#welcome-next');
    await page.click('#notes-next-btn');
    assert.equal(await text(page, 'step1-error'), 'Please choose a notes folder.');
    await page.click('#back-btn');
    await page.click('#welcome-next');
    await page.click('#browse-btn');
    await page.waitForFunction(() => document.getElementById('setup-vault-layout-status').textContent.startsWith('Detected'));
    assert.equal(await text(page, 'step1-error'), '');
    await page.click('#notes-next-btn');
    await page.click('#opt-anthropic-api');
    await type(page, 'anthropic-key', 'ant-key');
    await page.click('#setup-btn');
    await page.waitForSelector('#step-3.active');
    const start = await finishAndWait(page);
    const config = (await calls(page)).slice(start).find((c) => c.cmd === 'set_config').args.config;
    assert.deepEqual(config.analytics, { enabled: false, promptedPolicyVersion: null });
    await page.assertClean();
    await page.close();
  });

  test('switching to the managed layout asks first; declining keeps the layout, accepting forces the format until switched back', async () => {
    const page = await openSetup();
    await page.click('#beta-acknowledge');
    await page.click('#welcome-next');
    await page.click('#browse-btn');
    await page.waitForFunction(() => document.getElementById('setup-vault-layout-status').textContent.startsWith('Detected'));
    await page.selectOption('#setup-daily-note-format', 'logseq');
    assert.equal(await text(page, 'setup-daily-note-format-hint'), 'Preserve mode will write daily notes using Logseq-style journals.');
    const questions = [];
    page.once('dialog', (dialog) => { questions.push(dialog.message()); dialog.dismiss(); });
    await page.selectOption('#setup-vault-layout-mode', 'halvo_managed');
    assert.match(questions[0], /^Switch to Halvo-managed layout for Obsidian-style vault\?\n\nHalvo-managed layout can move files/);
    const state = () => page.evaluate(() => [document.getElementById('setup-vault-layout-mode').value,
      document.getElementById('setup-daily-note-format').value, document.getElementById('setup-daily-note-format').disabled]);
    assert.deepEqual(await state(), ['preserve_existing', 'logseq', false]);
    page.once('dialog', (dialog) => dialog.accept());
    await page.selectOption('#setup-vault-layout-mode', 'halvo_managed');
    assert.deepEqual(await state(), ['halvo_managed', 'halvo', true]);
    assert.equal(await text(page, 'setup-daily-note-format-hint'), 'Halvo-managed layout always writes daily notes to daily/YYYY/MM/.');
    await page.selectOption('#setup-vault-layout-mode', 'preserve_existing');
    assert.deepEqual(await state(), ['preserve_existing', 'logseq', false]);
    assert.equal(await text(page, 'setup-vault-layout-status'),
      'Detected: Obsidian-style vault. Existing notes were found. Halvo will preserve the existing folder layout and avoid reorganizing files.');
    // The theme applies to the page without being stored.
    await page.click('.theme-swatch[data-theme="default-light"]');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(255, 255, 255)');
    assert.equal(await page.evaluate(() => localStorage.getItem('halvo_active_theme')), null);
    await page.assertClean();
    await page.close();
  });

  test('a failed layout detection says why and leaves the layout unknown', async () => {
    const page = await openSetup({ failures: { get_vault_layout_status: 'folder is gone' } });
    await page.click('#beta-acknowledge');
    await page.click('#welcome-next');
    await page.click('#browse-btn');
    await page.waitForFunction(() => document.getElementById('setup-vault-layout-status').textContent.startsWith('Could not'));
    assert.deepEqual(await page.evaluate(() => [setupVaultLayoutStatus, document.getElementById('setup-vault-layout-status').textContent,
      document.getElementById('setup-daily-note-format-hint').textContent]),
    [null, 'Could not detect the current vault layout: folder is gone', 'If detection fails, preserve mode falls back to an Obsidian-style daily note path.']);
    await page.assertClean();
    await page.close();
  });
});

describe('optional tools', () => {
  test('embedding dimensions: the leading integer, positive', async () => {
    const page = await openSetup();
    await toExtrasCard(page);
    await check(page, 'feature-enable-embeddings', true);
    assert.equal(await page.inputValue('#setup-embed-url'), 'http://127.0.0.1:1234/v1', 'taken from the OpenAI-compatible provider');
    const cases = [['1536', 1536], ['0', null], ['-4', null], ['abc', null], ['768px', 768]];
    for (const [dims, want] of cases) {
      await type(page, 'setup-embed-dims', dims);
      const got = await page.evaluate(() => {
        try {
          return buildSetupEmbeddingConfig(true).dimensions;
        } catch (error) {
          return error.message;
        }
      });
      assert.equal(got, want ?? 'Please enter a valid positive embedding dimension count.', dims);
    }
    await type(page, 'setup-embed-dims', 'abc');
    const start = await finishAndWait(page);
    assert.equal(await text(page, 'step3-error'), 'Please enter a valid positive embedding dimension count.');
    assert.deepEqual(await finishSequence(page, start), [], 'nothing is written');
    await type(page, 'setup-embed-dims', '768px');
    const second = await finishAndWait(page);
    const config = (await calls(page)).slice(second).find((c) => c.cmd === 'set_config').args.config;
    assert.deepEqual(config.embedding, { baseUrl: 'http://127.0.0.1:1234/v1', model: 'text-embedding-3-small', apiKey: 'sk-local', dimensions: 768 });
    await page.assertClean();
    await page.close();
  });

  test('speech model sizes, Telegram needs a bot-safe provider, tray rules', async () => {
    const page = await openSetup({ answers: ALL_VISIBLE });
    await toExtrasCard(page);
    await check(page, 'feature-enable-speech', true);
    await page.waitForFunction(() => document.querySelector('#setup-speech-model-select option[value="medium.en"]'));
    const options = await page.evaluate(() => [...document.querySelectorAll('#setup-speech-model-select option')].map((o) => o.textContent));
    assert.deepEqual(options, ['Tiny (English) (~75 MB)', 'Base (English) (~142 MB) ✓', 'Small (English) (~466 MB)', 'Medium (English) (~1.5 GB)']);
    assert.equal(await page.inputValue('#setup-speech-model-select'), 'base.en', 'the active model');
    await check(page, 'feature-enable-telegram', true);
    await check(page, 'setup-run-in-tray-toggle', true);
    await check(page, 'setup-start-at-login-toggle', true);
    await check(page, 'setup-launch-minimized-on-login-toggle', true);
    await check(page, 'setup-run-in-tray-toggle', false);
    assert.deepEqual(await page.evaluate(() => {
      const box = document.getElementById('setup-launch-minimized-on-login-toggle');
      return [box.checked, box.disabled, document.getElementById('setup-launch-minimized-on-login-hint').textContent];
    }), [false, true, 'Turn on Keep Halvo running in tray first.']);
    assert.equal(await text(page, 'setup-telegram-provider-hint'), 'Telegram will use OpenAI-compatible API for bot replies.');
    // An agent app cannot serve the bot.
    await page.click('#optional-back-btn');
    await page.click('#opt-claude');
    await page.click('#setup-btn');
    await page.waitForSelector('#step-3.active');
    assert.deepEqual(await page.evaluate(() => {
      const toggle = document.getElementById('feature-enable-telegram');
      return [toggle.checked, toggle.disabled, document.getElementById('setup-telegram-card').classList.contains('unavailable')];
    }), [false, true, true]);
    assert.match(await text(page, 'setup-telegram-disabled-reason'), /^Telegram messages come from outside your computer/);
    await page.assertClean();
    await page.close();
  });
});

describe('provider card', () => {
  test('descriptor texts are text; no provider is chosen until the user picks one', async () => {
    const page = await openSetup();
    await toProviderCard(page);
    const description = await page.evaluate(() => document.querySelector('[data-provider-setup-description="openai-api"]').innerHTML);
    assert.equal(description, 'Use &lt;img src=x onerror="window.__pwned=1"&gt; <strong>any</strong> compatible API.');
    assert.equal(await page.evaluate(() => document.querySelector('[data-provider-setup-description="claude"] code').textContent), 'claude login');
    assert.ok(await page.evaluate(() => document.getElementById('opt-claude').hidden && !document.getElementById('opt-acp').hidden));
    await page.click('#setup-btn');
    // Continue first asks the back end for the descriptors, so the error comes after a round trip.
    await page.waitForFunction(() => document.getElementById('step2-error').textContent !== '');
    assert.equal(await text(page, 'step2-error'), 'Please choose how Halvo should connect to AI.');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.assertClean();
    await page.close();
  });

  test('strict and non-strict records per kind', async () => {
    const page = await openSetup({ answers: ALL_VISIBLE });
    await toProviderCard(page);
    const cases = [
      { kind: 'openai-api', inputs: {}, error: 'Please enter the API base URL.' },
      { kind: 'openai-api', inputs: { 'api-base-url': ' http://h/v1 ' }, error: 'Please enter an API key.' },
      { kind: 'openai-api', inputs: { 'api-base-url': 'http://h/v1', 'api-key': 'k' },
        record: { kind: 'openai-api', apiKey: 'k', baseUrl: 'http://h/v1', model: null, enabled: true } },
      { kind: 'anthropic-api', inputs: {}, error: 'Please enter an Anthropic-compatible API key.' },
      { kind: 'anthropic-api', inputs: { 'anthropic-key': 'a', 'anthropic-model': 'm' },
        record: { kind: 'anthropic-api', apiKey: 'a', baseUrl: null, model: 'm', enabled: true } },
      { kind: 'openrouter-api', inputs: {}, error: 'Please enter an OpenRouter API key.' },
      { kind: 'openrouter-api', inputs: { 'openrouter-key': 'o' }, record: { kind: 'openrouter-api', apiKey: 'o', baseUrl: null,
        model: 'moonshotai/kimi-k2.6', openrouterProviderSlug: null, openrouterAllowFallbacks: null, enabled: true } },
      { kind: 'openrouter-api', inputs: { 'openrouter-key': 'o', 'openrouter-model': 'a/b', 'openrouter-provider-slug': 'groq' },
        record: { kind: 'openrouter-api', apiKey: 'o', baseUrl: null, model: 'a/b', openrouterProviderSlug: 'groq', openrouterAllowFallbacks: true, enabled: true } },
      { kind: 'claude', inputs: {}, record: { kind: 'claude', apiKey: null, baseUrl: null, model: 'claude-sonnet-4-6', enabled: true } },
      { kind: 'acp', mode: 'manual', inputs: {}, error: 'Please enter the ACP command.' },
      { kind: 'acp', mode: 'manual', inputs: { 'acp-command': 'npx', 'acp-args': '  -y   agent-acp ' }, record: { kind: 'acp', apiKey: null,
        baseUrl: null, model: null, command: 'npx', args: ['-y', 'agent-acp'], env: null, agentId: null, installMode: 'manual', registryAgentId: null,
        managedVersion: null, managedDistribution: null, enabled: true } },
      { kind: 'acp', mode: 'managed', agentId: '', inputs: {}, error: 'Please choose a curated ACP agent.' },
      { kind: 'acp', mode: 'managed', agentId: 'not-here', inputs: {}, error: 'Install the selected ACP registry agent before running authentication.',
        nonStrict: true },
      { kind: 'acp', mode: 'managed', agentId: 'qwen-code', inputs: {}, record: { kind: 'acp', apiKey: null, baseUrl: null, model: null, command: null,
        args: null, env: null, agentId: null, installMode: 'managed', registryAgentId: 'qwen-code', managedVersion: '1.0.0', managedDistribution: 'npx',
        enabled: true } },
    ];
    for (const c of cases) {
      const got = await page.evaluate((c) => {
        for (const id of ['api-base-url', 'api-key', 'api-model', 'anthropic-key', 'anthropic-model', 'openrouter-key', 'openrouter-model',
          'openrouter-provider-slug', 'acp-command', 'acp-args', 'acp-agent-id']) document.getElementById(id).value = '';
        setSelectedSetupProvider(c.kind, { refreshRuntime: false });
        if (c.mode) document.getElementById('acp-install-mode').value = c.mode;
        if (c.agentId !== undefined) document.getElementById('acp-registry-agent').value = c.agentId;
        for (const [id, value] of Object.entries(c.inputs)) document.getElementById(id).value = value;
        return { strict: buildSetupProviderSelection(true), loose: buildSetupProviderSelection(false) };
      }, c);
      const label = `${c.kind} ${JSON.stringify(c.inputs)} ${c.agentId ?? ''}`;
      if (c.error) {
        assert.equal(got.strict.error, c.error, label);
        assert.equal(got.strict.record, null, label);
        assert.equal(got.loose.error, '', label);
        if (!c.nonStrict) assert.equal(got.loose.record, null, label);
      } else {
        assert.equal(got.strict.error, '', label);
        assert.deepEqual(got.strict.record, c.record, label);
        assert.deepEqual(got.loose.record, c.record, label);
      }
    }
    await page.assertClean();
    await page.close();
  });

  test('OpenRouter: a report is checked once per input set, and a model without tools blocks Continue', async () => {
    const noTools = { model: 'x/no-tools', supportsTools: false, message: 'This model/provider does not support tools, so Halvo cannot safely update notes with it.' };
    const page = await openSetup({ answers: { check_openrouter_model_capabilities: noTools } });
    await toProviderCard(page);
    await page.click('#opt-openrouter-api');
    assert.equal(await text(page, 'setup-openrouter-capability-copy'), 'Enter an OpenRouter key and model to check support.');
    await type(page, 'openrouter-key', 'or-key');
    await type(page, 'openrouter-model', 'x/no-tools');
    await page.waitForFunction(() => document.getElementById('setup-openrouter-capability-panel').dataset.state === 'error');
    const checks = async () => (await calls(page)).filter((c) => c.cmd === 'check_openrouter_model_capabilities');
    assert.equal((await checks()).length, 1, 'typing is debounced into one check');
    assert.deepEqual((await checks())[0].args.request, { model: 'x/no-tools', apiKey: 'or-key', providerSlug: null, allowFallbacks: null });
    assert.equal(await text(page, 'setup-openrouter-capability-copy'), noTools.message);
    assert.ok(await page.isDisabled('#setup-btn'));
    // The same inputs again reuse the report; Refresh asks again.
    await type(page, 'openrouter-model', 'x/no-tools');
    // A timer of the same delay set after the typing fires after the check's: by then it ran, however
    // slow the machine; a check it started is answered before the count.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, OPENROUTER_CHECK_DELAY_MS)));
    await page.waitForFunction(() => setupOpenRouterCapabilityState.status !== 'checking');
    assert.equal((await checks()).length, 1, 'unchanged inputs reuse the report');
    await page.click('#setup-openrouter-capability-refresh');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'check_openrouter_model_capabilities').length === 2);
    await page.click('#opt-anthropic-api');
    assert.ok(!(await page.isDisabled('#setup-btn')), 'another provider frees Continue');
    await page.assertClean();
    await page.close();
  });

  test('the registry lists well-known apps first, then by name', async () => {
    const page = await openSetup();
    const names = await page.evaluate(() => [...document.querySelectorAll('#acp-registry-agent option')].map((o) => o.textContent));
    assert.deepEqual(names, ['Choose curated ACP agent', 'Codex CLI 1.0.0 • binary', 'OpenCode 1.0.0 • binary', 'Qwen Code 1.0.0 • npx',
      'GitHub Copilot 1.0.0 • binary', 'Alpha Agent 1.0.0 • binary', 'Gemini CLI 1.0.0 • binary', 'Kimi CLI 1.0.0 • binary', 'Zed Missing 1.0.0 • binary']);
    await page.assertClean();
    await page.close();
  });
});

describe('agent-app sign-in', () => {
  async function chooseAgent(page, id) {
    await toProviderCard(page);
    await page.click('#opt-acp');
    await page.selectOption('#acp-registry-agent', id);
  }
  const authStatus = (page) => page.evaluate(() => {
    const line = document.getElementById('setup-acp-auth-status');
    return [line.textContent, line.className];
  });
  const message = (page, body) => page.evaluate((body) => window.__fakeBridge.emit('sidecar_message', JSON.stringify(body)), body);

  test('curated Kimi and Codex flows open the dialog without asking the agent', async () => {
    const cases = [
      { id: 'kimi-cli', status: 'Ready to launch Kimi login from Halvo.', methods: ['Sign in with Kimi'] },
      { id: 'codex-cli', status: 'Choose a Codex sign-in method.', methods: ['Sign in with ChatGPT', 'Use CODEX_API_KEY', 'Use OPENAI_API_KEY'] },
    ];
    for (const c of cases) {
      const page = await openSetup();
      await chooseAgent(page, c.id);
      await page.click('#setup-acp-auth-connect-btn');
      await page.waitForSelector('#setup-auth-dialog-backdrop.visible');
      assert.equal((await authStatus(page))[0], c.status);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.auth-method-label')].map((e) => e.textContent)), c.methods);
      assert.ok(!(await calls(page)).some((call) => call.cmd === 'prepare_provider_auth_preview'), 'no request before a method is chosen');
      await page.assertClean();
      await page.close();
    }
  });

  test('a Codex key method sends the key once, then signs in and continues', async () => {
    const page = await openSetup();
    await chooseAgent(page, 'codex-cli');
    await page.click('#setup-btn');
    await page.waitForSelector('#setup-auth-dialog-backdrop.visible');
    await page.check('input[name="setup-auth-method"][value="codex-api-key"]');
    assert.equal(await page.getAttribute('#setup-auth-field-CODEX_API_KEY', 'type'), 'password');
    await page.click('#setup-auth-dialog-connect');
    await waitForCall(page, 'authenticate_provider_preview');
    let call = (await calls(page)).find((c) => c.cmd === 'authenticate_provider_preview');
    assert.equal(call.args.envVars, null, 'empty inputs send no values');
    await page.fill('#setup-auth-field-CODEX_API_KEY', 'codex-secret');
    await page.evaluate(() => { window.__fakeBridge.answers.authenticate_provider_preview = { kind: 'acp', registryAgentId: 'codex-cli', authEnvNames: ['CODEX_API_KEY'], enabled: true }; });
    await message(page, { type: 'auth_failed', origin: 'setup-auth', error: 'bad key' });
    await page.click('#setup-auth-dialog-connect');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'authenticate_provider_preview').length === 2);
    call = (await calls(page)).filter((c) => c.cmd === 'authenticate_provider_preview')[1];
    assert.deepEqual(call.args.envVars, { CODEX_API_KEY: 'codex-secret' });
    assert.equal(call.args.origin, 'setup-auth');
    assert.equal(call.args.notesDir, VAULT);
    assert.equal(await page.inputValue('#setup-auth-field-CODEX_API_KEY'), '', 'the key left the page');
    await page.waitForFunction(() => setupAcpAuthState.providerConfig?.authEnvNames);
    await message(page, { type: 'auth_complete', origin: 'setup-auth', provider: 'acp' });
    await page.waitForSelector('#step-3.active');
    const start = await finishAndWait(page);
    const config = (await calls(page)).slice(start).find((c) => c.cmd === 'set_config').args.config;
    assert.deepEqual(config.providers, [{ kind: 'acp', registryAgentId: 'codex-cli', authEnvNames: ['CODEX_API_KEY'], enabled: true }],
      'the record the sign-in answered is written');
    await page.assertClean();
    await page.close();
  });

  test('the watchdog ends a silent request after 10 s and leaves Authenticate usable', async () => {
    const page = await openSetup();
    await page.clock.install();
    await chooseAgent(page, 'opencode');
    await page.click('#setup-acp-auth-connect-btn');
    await waitForCall(page, 'prepare_provider_auth_preview');
    assert.ok(await page.isDisabled('#setup-acp-auth-connect-btn'));
    await page.clock.fastForward(9000);
    assert.equal((await authStatus(page))[0], 'Checking available authentication methods…');
    await page.clock.fastForward(1100);
    assert.deepEqual(await authStatus(page), ['No authentication response came back from the selected ACP app. It may still be starting, '
      + 'or it may need a moment before advertising auth methods.', 'provider-auth-status-line error']);
    assert.ok(!(await page.isDisabled('#setup-acp-auth-connect-btn')));
    await page.assertClean();
    await page.close();
  });

  test('terminal logins: canceled, exit code 127, Gemini, then a completed one verifies', async () => {
    const terminal = { id: 'login', kind: 'terminal', label: 'Log in in a terminal', launchArgs: ['--login'] };
    const cases = [
      { agent: 'opencode', finished: { status: 'canceled', exitCode: null }, want: ['Terminal login was canceled.', 'warning'] },
      { agent: 'opencode', finished: { status: 'failed', exitCode: 127 }, want: ['Authentication did not complete. Exit code 127 usually means the provider '
        + 'command or one of its helper commands was not found in this app launch environment.', 'error'] },
      { agent: 'opencode', finished: { status: 'failed', exitCode: 2 }, want: ['Authentication did not complete. Exit code: 2.', 'error'] },
      { agent: 'gemini-cli', finished: { status: 'failed', exitCode: 127 }, want: ['Google is transitioning Gemini CLI consumer access to Antigravity CLI. '
        + 'Gemini ACP may still work through the registry, but API-key auth is the more stable path. Gemini CLI exited with code 127 during terminal auth. '
        + 'Choose GEMINI_API_KEY or GOOGLE_API_KEY, or choose another ACP app.', 'error'] },
      { agent: 'gemini-cli', finished: { status: 'failed', exitCode: null }, want: ['Google is transitioning Gemini CLI consumer access to Antigravity CLI. '
        + 'Gemini ACP may still work through the registry, but API-key auth is the more stable path. Gemini terminal auth did not complete.', 'error'] },
    ];
    for (const c of cases) {
      const page = await openSetup();
      await chooseAgent(page, c.agent);
      await page.click('#setup-acp-auth-connect-btn');
      await waitForCall(page, 'prepare_provider_auth_preview');
      await message(page, { type: 'auth_methods', origin: 'setup-auth', provider: 'acp', methods: [terminal] });
      await page.waitForSelector('#setup-auth-dialog-backdrop.visible');
      await page.click('#setup-auth-dialog-connect');
      await waitForCall(page, 'start_terminal_auth_preview');
      const start = (await calls(page)).find((call) => call.cmd === 'start_terminal_auth_preview').args;
      assert.deepEqual([start.methodId, start.launchArgs, start.replaceLaunchArgs, start.launchEnv], ['login', ['--login'], false, null]);
      await page.waitForFunction(() => document.getElementById('setup-acp-auth-status').textContent === 'Finish provider login in the Terminal Login window.');
      // Another session's end is not ours.
      await page.evaluate((f) => window.__fakeBridge.emit('terminal_auth_finished', { ...f, origin: 'setup-auth', sessionId: 'other' }), c.finished);
      assert.equal((await authStatus(page))[0], 'Finish provider login in the Terminal Login window.');
      await page.evaluate((f) => window.__fakeBridge.emit('terminal_auth_finished', { ...f, origin: 'setup-auth', sessionId: 'term-1', provider: 'acp' }), c.finished);
      const [line, cls] = await authStatus(page);
      assert.equal(line, c.want[0], c.agent);
      assert.equal(cls, 'provider-auth-status-line ' + c.want[1], c.agent);
      await page.assertClean();
      await page.close();
    }
  });

  test('"Continue" before signing in starts the sign-in; "auth_complete" then moves on by itself', async () => {
    const page = await openSetup();
    await chooseAgent(page, 'opencode');
    await page.click('#setup-btn');
    await waitForCall(page, 'prepare_provider_auth_preview');
    assert.ok(await page.evaluate(() => document.getElementById('step-2').classList.contains('active')));
    await message(page, { type: 'auth_methods', origin: 'setup-auth', methods: [] });
    await page.waitForSelector('#step-3.active');
    await page.assertClean();
    await page.close();
  });

  test('a late outcome after the app changed is ignored', async () => {
    const page = await openSetup();
    await chooseAgent(page, 'opencode');
    await page.click('#setup-btn');
    await waitForCall(page, 'prepare_provider_auth_preview');
    await page.selectOption('#acp-registry-agent', 'qwen-code');
    for (const late of [{ type: 'auth_complete', origin: 'setup-auth' }, { type: 'auth_methods', origin: 'setup-auth', methods: [] }]) {
      await message(page, late);
      assert.deepEqual(await page.evaluate(() => [setupAcpAuthState.authenticated, currentStep]), [false, 2], late.type);
      assert.notEqual((await authStatus(page))[0], 'ACP app authenticated. You can continue.', late.type);
    }
    // The current app's own sign-in still works.
    await page.click('#setup-acp-auth-connect-btn');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'prepare_provider_auth_preview').length === 2);
    await message(page, { type: 'auth_complete', origin: 'setup-auth' });
    assert.deepEqual(await authStatus(page), ['ACP app authenticated. You can continue.', 'provider-auth-status-line success']);
    assert.equal(await page.evaluate(() => currentStep), 2, '"Authenticate" does not continue by itself');
    await page.assertClean();
    await page.close();
  });

  test('progress of a sign-in: agent status lines, sidecar restarts only while one is under way, failures', async () => {
    const page = await openSetup();
    await chooseAgent(page, 'opencode');
    const sidecar = (payload) => page.evaluate((p) => window.__fakeBridge.emit('sidecar_status', p), payload);
    await sidecar({ state: 'restarting', message: 'restarting now' });
    assert.equal((await authStatus(page))[0], 'Authenticate this ACP app before continuing.', 'nothing under way');
    await page.click('#setup-acp-auth-connect-btn');
    await waitForCall(page, 'prepare_provider_auth_preview');
    const steps = [
      [() => sidecar({ state: 'restarting' }), ['Reconnecting to the AI sidecar…', 'provider-auth-status-line']],
      [() => sidecar({ state: 'running' }), ['AI sidecar is ready.', 'provider-auth-status-line']],
      [() => sidecar({ state: 'failed' }), ['AI sidecar is unavailable.', 'provider-auth-status-line error']],
      [() => message(page, { type: 'auth_status', origin: 'setup-auth', isAuthenticating: true, output: ['Opening browser', 'Waiting for browser'] }),
        ['Waiting for browser', 'provider-auth-status-line']],
      [() => message(page, { type: 'auth_status', origin: 'setup-auth', output: [], message: 'Still working' }), ['Still working', 'provider-auth-status-line']],
      [() => message(page, { type: 'auth_status', origin: 'main-chat', output: ['not ours'] }), ['Still working', 'provider-auth-status-line']],
      [() => message(page, { type: 'auth_failed', origin: 'setup-auth' }), ['Authentication failed.', 'provider-auth-status-line error']],
    ];
    for (const [act, want] of steps) {
      await act();
      assert.deepEqual(await authStatus(page), want);
    }
    assert.ok(!(await page.isDisabled('#setup-acp-auth-connect-btn')), 'a failure leaves Authenticate usable');
    await page.assertClean();
    await page.close();
  });

  test('install progress of the chosen agent only; install reloads the registry', async () => {
    const page = await openSetup();
    await chooseAgent(page, 'not-here');
    assert.equal(await text(page, 'acp-install-btn'), 'Install');
    await page.click('#acp-install-btn');
    await waitForCall(page, 'install_managed_acp_agent');
    await page.evaluate(() => window.__fakeBridge.emit('acp_install_progress', { agentId: 'opencode', message: 'other', percent: 5 }));
    await page.waitForFunction(() => document.getElementById('setup-acp-auth-status').textContent === 'ACP app installed. Click Authenticate to continue.');
    const lists = (await calls(page)).filter((c) => c.cmd === 'list_acp_registry_agents').map((c) => c.args.refresh);
    assert.deepEqual(lists, [false, true]);
    await page.assertClean();
    await page.close();
  });
});

describe('look', () => {
  test('every card at 1200 and 700 px wide', async () => {
    for (const width of [1200, 700]) {
      const page = await openSetup({ viewport: { width, height: 900 } });
      await screenshot(page, `setup-0-welcome-${width}`);
      await page.click('#beta-acknowledge');
      await page.click('#welcome-next');
      await page.click('#browse-btn');
      await page.waitForFunction(() => document.getElementById('setup-vault-layout-status').textContent.startsWith('Detected'));
      await screenshot(page, `setup-1-notes-folder-${width}`);
      await page.click('#notes-next-btn');
      await page.click('#opt-acp');
      await page.selectOption('#acp-registry-agent', 'opencode');
      await screenshot(page, `setup-2-provider-${width}`);
      await page.click('#opt-openai-api');
      await type(page, 'api-base-url', 'http://127.0.0.1:1234/v1');
      await type(page, 'api-key', 'sk-local');
      await page.click('#setup-btn');
      await page.waitForSelector('#step-3.active');
      await check(page, 'feature-enable-telegram', true);
      await screenshot(page, `setup-3-extras-${width}`);
      await check(page, 'feature-enable-telegram', false);
      await finishAndWait(page);
      await screenshot(page, `setup-4-finish-${width}`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      assert.equal(overflow, false, `no sideways scrolling at ${width}`);
      await page.assertClean();
      await page.close();
    }
  });
});
