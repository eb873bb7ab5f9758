// The Settings window in Chromium against the fake bridge: tabs, the record written by a save,
// the provider records, launch controls, the theme picker, key fields and the layout selects.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { screenshot, until, usePages } from './support/harness.mjs';

const VAULT = '/home/user/Vault';
const DESCRIPTORS = [
  { kind: 'claude', label: 'Claude Code', settingsLabel: 'Claude Code', authMode: 'external', visibleInUi: false, defaultModel: 'claude-sonnet-4-6',
    modelOptions: [{ value: 'claude-sonnet-4-6', label: 'Sonnet' }] },
  { kind: 'codex', label: 'Codex', authMode: 'external', visibleInUi: false, modelOptions: [] },
  { kind: 'acp', label: 'Existing AI app (ACP)', authMode: 'in_app', visibleInUi: true, unconfiguredText: 'not configured' },
  { kind: 'openai-api', label: 'OpenAI-compatible', settingsLabel: 'OpenAI-compatible API', authMode: 'config', visibleInUi: true, defaultModel: 'gpt-5-mini',
    settingsDescription: 'Use <img src=x onerror="window.__pwned=1"> **any** compatible API.' },
  { kind: 'anthropic-api', label: 'Anthropic-compatible', authMode: 'config', visibleInUi: true },
  { kind: 'openrouter-api', label: 'OpenRouter', authMode: 'config', visibleInUi: true, defaultModel: 'moonshotai/kimi-k2.6' },
  { kind: 'halvo-cloud', label: 'Halvo Cloud', authMode: 'config', visibleInUi: false },
  { kind: 'kimi-coding', label: 'Kimi Coding', authMode: 'config', visibleInUi: false },
];
const FUTURE_PROVIDER = { kind: 'future-llm', apiKey: 'fk', baseUrl: null, model: 'f1', enabled: true, extra: { keep: true } };
const LAYOUT = { notesDir: VAULT, mode: 'preserve_existing', explicitMode: null, dailyNoteFormat: 'logseq', effectiveDailyNoteFormat: 'logseq',
  detectedStyle: 'logseq', detectedLabel: 'Logseq-style vault', hasExistingNotes: true };

function record(overrides = {}) {
  const base = {
    notesDir: VAULT,
    dbPath: '.halvo/index.db',
    futureTopLevel: { kept: 1 },
    embedding: { baseUrl: 'http://127.0.0.1:1234/v1', model: 'nomic', apiKey: 'ek', dimensions: 1024 },
    providers: [
      FUTURE_PROVIDER,
      { kind: 'openai-api', apiKey: 'sk-stored', baseUrl: 'http://127.0.0.1:1234/v1', model: 'local', serviceTier: null, openrouterProviderSlug: null,
        openrouterAllowFallbacks: null, authEnvNames: ['OPENAI_API_KEY'], enabled: true },
      { kind: 'claude', apiKey: null, baseUrl: null, model: 'claude-sonnet-4-6', enabled: true },
    ],
    ui: { theme: 'nord', customThemeColors: null, sidebarVisible: true, sidebarShowTimestamps: false, sidebarShowCounts: false,
      compactAssistantReplies: false, runInTray: true, launchMinimizedOnLogin: false, activeProvider: 'openai-api', activeModel: 'local',
      speechTranscriptionMode: 'groq_api', speechModel: 'base.en', futureUiKey: 'kept',
      vaultLayoutPreferences: [{ notesDir: '/other', mode: 'halvo_managed', dailyNoteFormat: 'halvo' },
        { notesDir: VAULT, mode: 'preserve_existing', dailyNoteFormat: 'auto' }] },
    telegram: { enabled: false, hasSavedToken: true, botProvider: null, linkedChatId: 42 },
    analytics: { enabled: false, futureAnalyticsKey: 'kept' },
  };
  return { ...base, ...overrides };
}

const visit = usePages();

async function openSettings({ config = record(), answers = {}, failures = {}, query = '', viewport, storage } = {}) {
  const fake = { answers: { list_provider_runtime_descriptors: DESCRIPTORS, get_vault_layout_status: LAYOUT, get_config: config, ...answers }, failures };
  const page = await visit('/settings.html' + query, { fake, viewport, storage });
  page.dialogs = [];
  page.declines = false;
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    dialog.type() === 'confirm' && !page.declines ? dialog.accept() : dialog.dismiss();
  });
  page.consoleText = [];
  page.on('console', (message) => page.consoleText.push(message.text()));
  await page.waitForFunction(() => document.body.dataset.loaded === 'true');
  return page;
}

const calls = (page, cmd) => page.evaluate((cmd) => window.__fakeBridge.calls.filter((c) => !cmd || c.cmd === cmd), cmd);
const type = (page, id, value) => page.evaluate(([id, value]) => {
  const input = document.getElementById(id);
  input.value = value;
  input.dispatchEvent(new Event('input'));
}, [id, value]);
const setChecked = (page, id, on) => page.evaluate(([id, on]) => {
  const box = document.getElementById(id);
  if (box.checked !== on) box.click();
}, [id, on]);
const choose = (page, id, value) => page.evaluate(([id, value]) => {
  const select = document.getElementById(id);
  select.value = value;
  select.dispatchEvent(new Event('change'));
}, [id, value]);

// Runs a save through the page and answers [result, the record sent to set_config or null].
async function save(page, options = {}) {
  const result = await page.evaluate((options) => saveConfig(options), options);
  const sent = await calls(page, 'set_config');
  return [result, sent.length ? sent[sent.length - 1].args.config : null];
}

describe('tabs', () => {
  test('the query names a tab or an alias; anything else is Workspace; switch_tab moves an open window', async () => {
    const cases = [['integrations', 'capture'], [' AI-Providers ', 'ai'], ['account', 'system'], ['general', 'workspace'], ['bogus', 'workspace']];
    for (const [given, panel] of cases) {
      const page = await openSettings({ query: '?tab=' + encodeURIComponent(given) });
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.tab-panel.active')].map((p) => p.id)), [`tab-${panel}`], given);
      assert.equal(await page.evaluate(() => document.querySelector('.tab-btn.active').getAttribute('aria-selected')), 'true');
      if (given === 'bogus') {
        await page.evaluate(() => window.__fakeBridge.emit('switch_tab', 'system'));
        assert.equal(await page.evaluate(() => document.querySelector('.tab-panel.active').id), 'tab-system');
      }
      await page.assertClean();
      await page.close();
    }
  });
});

describe('saving the record', () => {
  test('a save replaces only its own fields; unknown providers stay first and other fields pass through', async () => {
    const page = await openSettings();
    await type(page, 'notes-dir', '   ');
    await page.waitForFunction(() => document.getElementById('vault-layout-status-copy').textContent.startsWith('Choose a notes directory'));
    await page.evaluate(() => document.querySelector('.theme-swatch:not(.active)').click());
    const theme = await page.evaluate(() => settingsThemeDraft.theme);
    await setChecked(page, 'sidebar-show-counts-toggle', true);
    await choose(page, 'vault-layout-mode', 'halvo_managed');
    const [ok, sent] = await save(page);
    assert.equal(ok, true);
    assert.deepEqual(page.dialogs.filter((d) => !d.startsWith('Switch to Halvo-managed')), []);
    const stored = record();
    assert.equal(sent.notesDir, VAULT, 'an empty folder field keeps the stored folder');
    assert.deepEqual(sent.futureTopLevel, stored.futureTopLevel);
    assert.deepEqual(sent.providers[0], FUTURE_PROVIDER);
    assert.deepEqual(sent.providers.map((p) => p.kind), ['future-llm', 'claude', 'openai-api']);
    assert.deepEqual(sent.providers[2].authEnvNames, ['OPENAI_API_KEY']);
    assert.deepEqual(sent.embedding, stored.embedding);
    assert.deepEqual(sent.ui, { ...stored.ui, theme, sidebarShowCounts: true,
      vaultLayoutPreferences: [stored.ui.vaultLayoutPreferences[0], { notesDir: VAULT, mode: 'halvo_managed', dailyNoteFormat: 'halvo' }] });
    assert.deepEqual(sent.telegram, stored.telegram);
    assert.deepEqual(sent.analytics, stored.analytics);
    assert.equal(await page.evaluate(() => document.getElementById('toast').textContent), 'Settings saved');
    assert.ok((await calls(page, 'track_analytics_event')).some((c) => c.args.name === 'settings_saved'));
    await page.assertClean();
    await page.close();
  });

  test('embedding record: written only with a URL or model, never with the managed provider; dimensions checked', async () => {
    const cloud = record({ providers: [{ kind: 'halvo-cloud', apiKey: 'hc', baseUrl: null, model: null, enabled: true }],
      ui: { ...record().ui, activeProvider: 'halvo-cloud', activeModel: null } });
    const cases = [
      { name: 'URL and model empty, key and dimensions typed', url: '', model: '', dims: '64', expect: null },
      { name: 'dimensions empty mean 768', url: ' http://e/v1 ', model: 'm', dims: '', expect: { baseUrl: 'http://e/v1', model: 'm', apiKey: 'ek', dimensions: 768 } },
      { name: 'leading digits are read', url: 'http://e/v1', model: 'm', dims: '1536', expect: { baseUrl: 'http://e/v1', model: 'm', apiKey: 'ek', dimensions: 1536 } },
      { name: 'text without a positive number is refused', url: 'http://e/v1', model: 'm', dims: 'abc', refused: true },
      { name: 'zero is refused', url: 'http://e/v1', model: 'm', dims: '0', refused: true },
      { name: 'the managed provider never gets one', config: cloud, url: 'http://e/v1', model: 'm', dims: 'abc', expect: null },
    ];
    for (const c of cases) {
      const page = await openSettings({ config: c.config || record(), answers: c.config ? { list_provider_runtime_descriptors: DESCRIPTORS.map((d) => ({ ...d, visibleInUi: true })) } : {} });
      await type(page, 'embed-url', c.url);
      await type(page, 'embed-model', c.model);
      await type(page, 'embed-dims', c.dims);
      const [ok, sent] = await save(page);
      if (c.refused) {
        assert.equal(ok, false, c.name);
        assert.equal(sent, null, c.name);
        assert.deepEqual(page.dialogs, ['Please enter a valid positive embedding dimension count.'], c.name);
      } else {
        assert.equal(ok, true, c.name);
        assert.deepEqual(sent.embedding, c.expect, c.name);
      }
      await page.close();
    }
  });

  test('a failing set_config turns launch at login back off and keeps the window open', async () => {
    const page = await openSettings({ failures: { set_config: 'disk full' } });
    await setChecked(page, 'start-at-login-toggle', true);
    const start = (await calls(page)).length;
    const [ok] = await save(page);
    assert.equal(ok, false);
    assert.deepEqual(page.dialogs, ['Failed to save: disk full']);
    const later = (await calls(page)).slice(start).map((c) => c.cmd).filter((cmd) => cmd.startsWith('plugin:autostart') || cmd === 'set_config');
    assert.deepEqual(later, ['plugin:autostart|enable', 'set_config', 'plugin:autostart|disable']);
    assert.equal(await page.evaluate(() => document.getElementById('start-at-login-toggle').checked), false);
    assert.equal((await calls(page, 'close_settings')).length, 0);
    await page.close();
  });

  test('Save closes the window after writing; Cancel closes it without writing', async () => {
    const page = await openSettings();
    await page.click('#cancel-btn');
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'close_settings'));
    assert.equal((await calls(page, 'set_config')).length, 0);
    await page.click('#save-btn');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'close_settings').length === 2);
    const order = (await calls(page)).map((c) => c.cmd).filter((cmd) => cmd === 'set_config' || cmd === 'close_settings');
    assert.deepEqual(order, ['close_settings', 'set_config', 'close_settings']);
    await page.close();
  });
});

describe('providers', () => {
  test('records built from the rows', async () => {
    const cases = [
      { name: 'enabled OpenAI row without a key is dropped', edit: [['type', 'api-key', '']], check: (p) => assert.equal(p['openai-api'], undefined) },
      { name: 'unticked with a key is kept disabled', edit: [['check', 'apikey-enabled', false]], check: (p) => assert.equal(p['openai-api'].enabled, false) },
      { name: 'service tier is trimmed and lower-cased', edit: [['choose', 'api-service-tier', 'flex']], check: (p) => assert.equal(p['openai-api'].serviceTier, 'flex') },
      { name: 'service tier Auto saves null', edit: [], check: (p) => assert.equal(p['openai-api'].serviceTier, null) },
      { name: 'fallbacks are null without a slug', edit: [['check', 'openrouter-enabled', false], ['type', 'openrouter-key', 'or-key'], ['check', 'openrouter-allow-fallbacks', false]],
        check: (p) => assert.deepEqual([p['openrouter-api'].openrouterProviderSlug, p['openrouter-api'].openrouterAllowFallbacks], [null, null]) },
      { name: 'fallbacks follow the box with a slug', edit: [['check', 'openrouter-enabled', false], ['type', 'openrouter-key', 'or-key'], ['type', 'openrouter-provider-slug', ' groq '],
        ['check', 'openrouter-allow-fallbacks', false]], check: (p) => assert.deepEqual([p['openrouter-api'].openrouterProviderSlug, p['openrouter-api'].openrouterAllowFallbacks], ['groq', false]) },
      { name: 'manual ACP with its box unticked keeps its command', edit: [['check', 'acp-enabled', false], ['choose', 'acp-install-mode', 'manual'], ['type', 'acp-command', 'npx'], ['type', 'acp-args', ' -y  agent --acp ']],
        check: (p) => assert.deepEqual([p.acp.enabled, p.acp.command, p.acp.args, p.acp.installMode], [false, 'npx', ['-y', 'agent', '--acp'], 'manual']) },
    ];
    for (const c of cases) {
      const page = await openSettings();
      for (const [action, id, value] of c.edit) {
        if (action === 'type') await type(page, id, value);
        else if (action === 'check') await setChecked(page, id, value);
        else await choose(page, id, value);
      }
      const [ok, sent] = await save(page);
      assert.equal(ok, true, c.name);
      c.check(Object.fromEntries(sent.providers.map((p) => [p.kind, p])));
      await page.close();
    }
  });

  test('a stored model the descriptors do not list stays chosen and is written back', async () => {
    const stored = record();
    stored.providers = stored.providers.map((p) => (p.kind === 'claude' ? { ...p, model: 'claude-retired-1' } : p));
    const page = await openSettings({ config: stored });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('claude-model').value,
      [...document.getElementById('claude-model').options].map((o) => [o.value, o.textContent])]),
    ['claude-retired-1', [['claude-sonnet-4-6', 'Sonnet'], ['claude-retired-1', 'claude-retired-1']]]);
    const [, sent] = await save(page);
    assert.equal(sent.providers.find((p) => p.kind === 'claude').model, 'claude-retired-1');
    await page.close();
  });

  test('incomplete managed ACP is refused only when asked to validate', async () => {
    const page = await openSettings();
    await setChecked(page, 'acp-enabled', true);
    await choose(page, 'acp-install-mode', 'managed');
    let [ok] = await save(page, { validateAcp: true });
    assert.equal(ok, false);
    assert.deepEqual(page.dialogs, ['Choose a curated ACP agent before saving ACP in Recommended Agent mode.']);
    [ok] = await save(page);
    assert.equal(ok, true);
    await page.close();
  });

  test('the active provider: the picker, a hidden stored one kept with its model, else none', async () => {
    const hidden = record({ ui: { ...record().ui, activeProvider: 'claude', activeModel: 'claude-opus' } });
    const cases = [
      { name: 'picked enabled provider', config: record(), pick: 'openai-api', expect: ['openai-api', 'local'] },
      { name: 'hidden stored provider kept', config: hidden, pick: '', expect: ['claude', 'claude-opus'] },
      { name: 'picked provider disabled before saving', config: record(), pick: 'openai-api', edit: 'apikey-enabled', expect: [null, null] },
    ];
    for (const c of cases) {
      const page = await openSettings({ config: c.config });
      await choose(page, 'active-provider-select', c.pick);
      if (c.edit) await setChecked(page, c.edit, false);
      const [ok, sent] = await save(page);
      assert.equal(ok, true, c.name);
      assert.deepEqual([sent.ui.activeProvider, sent.ui.activeModel], c.expect, c.name);
      await page.close();
    }
  });

  test('key fields are password fields; key drafts wait for a pause and never reach the console', async () => {
    const page = await openSettings();
    const keys = ['halvo-cloud-key', 'anthropic-key', 'kimi-key', 'api-key', 'openrouter-key', 'embed-key'];
    for (const id of keys) {
      assert.deepEqual(await page.evaluate((id) => [document.getElementById(id).type, document.getElementById(id).autocomplete], id), ['password', 'off'], id);
    }
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'describe_provider_runtime_states'));
    const before = (await calls(page, 'describe_provider_runtime_states')).length;
    await page.evaluate(() => {
      const input = document.getElementById('anthropic-key');
      for (const text of ['s', 'sk', 'sk-secret-draft']) {
        input.value = text;
        input.dispatchEvent(new Event('input'));
      }
    });
    assert.equal((await calls(page, 'describe_provider_runtime_states')).length, before, 'no request while typing');
    await page.waitForFunction((n) => window.__fakeBridge.calls.filter((c) => c.cmd === 'describe_provider_runtime_states').length > n, before);
    const sent = (await calls(page, 'describe_provider_runtime_states')).slice(before);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].args.origin, 'settings-runtime');
    assert.equal(sent[0].args.providerConfigs.find((p) => p.kind === 'anthropic-api').apiKey, 'sk-secret-draft');
    await save(page);
    assert.ok(!page.consoleText.some((line) => /sk-secret-draft|sk-stored/.test(line)), 'no key in the console');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.evaluate(() => document.querySelector('[data-provider-settings-description="openai-api"] strong')?.textContent), 'any');
    await page.assertClean();
    await page.close();
  });
});

describe('launch controls, theme and layout', () => {
  test('launch minimized needs start at login and the tray', async () => {
    const page = await openSettings();
    const cases = [
      { start: true, tray: true, disabled: false, hint: 'Only applies when Halvo starts automatically at login.' },
      { start: false, tray: true, disabled: true, hint: 'Turn on Start Halvo at login first.' },
      { start: true, tray: false, disabled: true, hint: 'Turn on Keep Halvo running in tray first.' },
    ];
    for (const c of cases) {
      await setChecked(page, 'start-at-login-toggle', c.start);
      await setChecked(page, 'run-in-tray-toggle', c.tray);
      if (!c.disabled) await setChecked(page, 'launch-minimized-on-login-toggle', true);
      const state = await page.evaluate(() => {
        const box = document.getElementById('launch-minimized-on-login-toggle');
        return { checked: box.checked, disabled: box.disabled, hint: document.getElementById('launch-minimized-hint').textContent };
      });
      assert.deepEqual(state, { checked: !c.disabled, disabled: c.disabled, hint: c.hint }, JSON.stringify(c));
    }
    await page.close();
  });

  test('theme groups: the open group of the current theme stays open; another open group closes; import makes a custom theme', async () => {
    const page = await openSettings();
    const openGroups = () => page.evaluate(() => [...document.querySelectorAll('.theme-group.open .theme-group-name')].map((e) => e.textContent));
    assert.deepEqual(await openGroups(), ['Open Source Classics']);
    await page.click('.theme-group.open .theme-group-header');
    assert.deepEqual(await openGroups(), ['Open Source Classics']);
    await page.click('.theme-group:not(.open) .theme-group-header >> nth=0');
    assert.deepEqual(await openGroups(), ['Halvo Originals']);
    assert.equal(await page.locator('.theme-active-dot').count(), 1);
    await page.click('.theme-group.open .theme-group-header');
    assert.deepEqual(await openGroups(), ['Open Source Classics']);
    await page.evaluate(() => { document.getElementById('theme-file-path').value = '/themes/fixture.yaml'; });
    await page.click('#import-theme-btn');
    await page.waitForFunction(() => settingsThemeDraft.theme === 'custom');
    assert.deepEqual(await openGroups(), ['Custom']);
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()), '#ff8800');
    const [, sent] = await save(page);
    assert.equal(sent.ui.theme, 'custom');
    assert.equal(sent.ui.customThemeColors.scheme, 'Fixture');
    await page.close();
  });

  test('a stale layout answer is dropped; the newest folder decides the mode', async () => {
    const page = await openSettings();
    await page.evaluate(() => window.__fakeBridge.hold('get_vault_layout_status'));
    const detected = (label, mode) => ({ ...LAYOUT, mode, detectedLabel: label, dailyNoteFormat: mode === 'halvo_managed' ? 'halvo' : 'auto' });
    const layoutCalls = (n) => page.waitForFunction((n) => window.__fakeBridge.calls.filter((c) => c.cmd === 'get_vault_layout_status').length === n, n);
    // Two folders typed with a pause; their answers come back in the opposite order.
    await type(page, 'notes-dir', '/old');
    await layoutCalls(2);
    await type(page, 'notes-dir', '/new');
    await layoutCalls(3);
    await page.evaluate((fresh) => window.__fakeBridge.release('get_vault_layout_status', 1, fresh), detected('New vault', 'preserve_existing'));
    await page.waitForFunction(() => document.getElementById('vault-layout-status-copy').textContent.includes('New vault'));
    await page.evaluate((old) => window.__fakeBridge.release('get_vault_layout_status', 0, old), detected('Old vault', 'halvo_managed'));
    // The old answer has arrived once a later command's answer has.
    await page.evaluate(() => window.HalvoBridge.invoke('get_build_info'));
    assert.match(await page.evaluate(() => document.getElementById('vault-layout-status-copy').textContent), /New vault/);
    assert.equal(await page.evaluate(() => document.getElementById('vault-layout-mode').value), 'preserve_existing');
    const [, sent] = await save(page);
    assert.deepEqual(sent.ui.vaultLayoutPreferences.at(-1), { notesDir: '/new', mode: 'preserve_existing', dailyNoteFormat: 'auto' });
    await page.close();
  });

  test('the format hint follows mode and format; the managed layout asks first and a no keeps the mode; a failed detection says why', async () => {
    const page = await openSettings();
    await page.waitForFunction(() => document.getElementById('vault-layout-status-copy').textContent.startsWith('Detected'));
    const shown = () => page.evaluate(() => ['vault-layout-mode', 'vault-daily-note-format', 'vault-daily-note-format-hint', 'vault-layout-status-copy']
      .map((id) => (id.endsWith('copy') || id.endsWith('hint') ? document.getElementById(id).textContent : document.getElementById(id).value)));
    assert.deepEqual((await shown()).slice(0, 3), ['preserve_existing', 'logseq', 'Preserve mode will write daily notes using Logseq-style journals.']);
    await choose(page, 'vault-daily-note-format', 'auto');
    assert.equal((await shown())[2], 'Auto-detect currently resolves to Logseq-style journals.');
    page.declines = true;
    await choose(page, 'vault-layout-mode', 'halvo_managed');
    assert.match(page.dialogs.at(-1), /^Switch to Halvo-managed layout for Logseq-style vault\?\n\nHalvo-managed layout can move files/);
    assert.deepEqual((await shown()).slice(0, 3), ['preserve_existing', 'auto', 'Auto-detect currently resolves to Logseq-style journals.']);
    page.declines = false;
    await choose(page, 'vault-layout-mode', 'halvo_managed');
    assert.deepEqual((await shown()).slice(0, 3), ['halvo_managed', 'halvo', 'Halvo-managed layout always writes daily notes to daily/YYYY/MM/.']);
    assert.equal(page.dialogs.length, 2);
    await page.evaluate(() => { window.__fakeBridge.failures.get_vault_layout_status = 'folder is gone'; });
    await type(page, 'notes-dir', '/gone');
    await page.waitForFunction(() => document.getElementById('vault-layout-status-copy').textContent.startsWith('Could not'));
    assert.deepEqual((await shown()).slice(2), ['If detection fails, preserve mode falls back to an Obsidian-style daily note path.',
      'Could not detect the current vault layout: folder is gone']);
    await page.assertClean();
    await page.close();
  });

  test('screenshots of every tab at 980 × 760 and 760 wide, without sideways scroll', async () => {
    for (const [width, height] of [[980, 760], [760, 760]]) {
      const page = await openSettings({ viewport: { width, height } });
      for (const tab of ['workspace', 'ai', 'capture', 'system']) {
        await page.click(`.tab-btn[data-tab="${tab}"]`);
        if (tab === 'ai') await page.click('.provider-header[data-provider-body="apikey-body"]');
        await screenshot(page, `settings-${tab}-${width}`);
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${tab} at ${width}`);
      }
      await page.assertClean();
      await page.close();
    }
  });
});

describe('migrations and index operations', () => {
  test('migration cards: tones, badges, texts and the summary', async () => {
    const cases = [
      { daily: { eligibleCount: 1, conflictCount: 2 }, pages: null, tones: ['blocked', 'done'], badges: ['Blocked', 'Done'],
        texts: ['1 daily note can move into daily/YYYY/MM/. 2 conflicts still need manual cleanup.', 'Non-daily notes are already in the canonical notes/ layout.'],
        summary: '1 migration step ready • 2 conflicts need review', runAll: false },
      { daily: { eligibleCount: 0, conflictCount: 1 }, pages: { eligibleCount: 0, conflictCount: 0 }, tones: ['blocked', 'done'], badges: ['Blocked', 'Done'],
        texts: ['1 conflict still need manual cleanup.', 'Non-daily notes are already in the canonical notes/ layout.'],
        summary: '1 conflict need review', runAll: true },
      { daily: { eligibleCount: 0, conflictCount: 0 }, pages: { eligibleCount: 3, conflictCount: 0 }, tones: ['done', 'ready'], badges: ['Done', 'Ready'],
        texts: ['Daily notes are already in the canonical nested folder layout.', '3 notes can move into notes/ and type folders. The Tasks note stays at the root.'],
        summary: '3 migration steps ready', runAll: false },
    ];
    const page = await openSettings();
    for (const c of cases) {
      const view = await page.evaluate((c) => {
        renderMigrationCards({ daily: c.daily, pages: c.pages });
        const cards = [...document.querySelectorAll('.migration-card')];
        return { tones: cards.map((e) => e.querySelector('.migration-chip').dataset.tone), badges: cards.map((e) => e.querySelector('.migration-chip').textContent),
          texts: cards.map((e) => e.querySelector('.migration-text').textContent), summary: document.getElementById('migration-status-copy').textContent,
          runAll: document.getElementById('run-all-migrations-btn').disabled };
      }, c);
      assert.deepEqual(view, { tones: c.tones, badges: c.badges, texts: c.texts, summary: c.summary, runAll: c.runAll });
    }
    await page.close();
  });

  test('run all runs the eligible migrations, daily first; a failure alerts and the cards come back', async () => {
    const page = await openSettings({ answers: { get_daily_note_migration_status: { eligibleCount: 2, conflictCount: 0 },
      get_page_folder_migration_status: { eligibleCount: 1, conflictCount: 0 } } });
    await page.waitForFunction(() => !document.getElementById('run-all-migrations-btn').disabled);
    const start = (await calls(page)).length;
    await page.click('#run-all-migrations-btn');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Workspace migrations complete');
    const ran = (await calls(page)).slice(start).map((c) => c.cmd).filter((cmd) => cmd.startsWith('run_'));
    assert.deepEqual(ran, ['run_daily_note_migration', 'run_page_folder_migration']);
    await page.evaluate(() => { window.__fakeBridge.failures.run_page_folder_migration = 'locked'; });
    await page.click('.migration-card[data-migration="pages"] button');
    await page.waitForFunction(() => !document.querySelector('.migration-card[data-migration="pages"] button').disabled);
    assert.deepEqual(page.dialogs, ['Failed to run migration: locked']);
    await page.close();
  });

  test('index reports: counts, removals only when above 0, per-file errors, failures; both buttons usable again', async () => {
    const cases = [
      { command: 'reindex', button: '#reindex-btn', report: { added: 2, updated: 1, removed: 0, errors: [], duration_ms: 40 },
        line: 'Done — 3 notes indexed, 0 errors, (40ms)', errors: [] },
      { command: 'reindex', button: '#reindex-btn', report: { added: 1, updated: 0, removed: 2, errors: [{ file_path: 'a/b/Bad.md', error: 'bad yaml' }, { error: '' }], duration_ms: 5 },
        line: 'Done — 1 notes indexed, 2 removed, 2 errors, (5ms)', errors: ['Bad.md: bad yaml', 'unknown file: Unknown error'] },
      { command: 'fill_embeddings', button: '#fill-embeddings-btn', report: { added: 4, errors: [], duration_ms: 9 }, line: 'Done — 4 embeddings created, 0 errors (9ms)', errors: [] },
      { command: 'reindex', button: '#reindex-btn', failure: 'database is locked', line: 'Error: database is locked', errors: [] },
    ];
    for (const c of cases) {
      const page = await openSettings({ query: '?tab=ai', ...(c.failure ? { failures: { [c.command]: c.failure } } : { answers: { [c.command]: c.report } }) });
      await page.click(c.button);
      await page.waitForFunction(() => !document.getElementById('reindex-btn').disabled && document.getElementById('reindex-status').textContent);
      const view = await page.evaluate(() => ({
        line: document.getElementById('reindex-status').textContent,
        errors: document.getElementById('reindex-errors').classList.contains('visible') ? [...document.getElementById('reindex-errors').children].map((e) => e.textContent) : [],
        labels: [document.getElementById('fill-embeddings-btn').textContent, document.getElementById('reindex-btn').textContent],
        disabled: [document.getElementById('fill-embeddings-btn').disabled, document.getElementById('reindex-btn').disabled],
      }));
      assert.deepEqual(view, { line: c.line, errors: c.errors, labels: ['Fill Missing', 'Reindex All'], disabled: [false, false] }, c.line);
      await page.close();
    }
  });
});

describe('telegram', () => {
  test('Unlink Chat and Clear Bot Memory redraw only the Telegram status; unsaved edits elsewhere survive', async () => {
    const linked = record({ telegram: { enabled: true, hasSavedToken: true, botProvider: 'openai-api', linkedChatId: 42, linkedUserId: 7 } });
    const page = await openSettings({ config: linked, query: '?tab=capture' });
    assert.equal(await page.evaluate(() => document.getElementById('telegram-status-copy').textContent),
      'Bridge enabled. Token saved. Private chat linked. Provider: OpenAI-compatible API.');
    assert.equal(await page.evaluate(() => document.getElementById('telegram-startup-recommendation').hidden), false);
    await setChecked(page, 'sidebar-show-counts-toggle', true);
    await page.evaluate(() => { document.getElementById('notes-dir').value = '/typed/but/unsaved'; });
    await setChecked(page, 'telegram-enabled-toggle', false);
    await page.evaluate((fresh) => { window.__fakeBridge.answers.get_config = fresh; },
      record({ telegram: { enabled: true, hasSavedToken: true, botProvider: 'openai-api', linkedChatId: null, linkedUserId: null } }));
    for (const [button, toast] of [['#telegram-unlink-btn', 'Telegram chat unlinked'], ['#telegram-clear-memory-btn', 'Telegram bot memory cleared']]) {
      await page.click(button);
      await page.waitForFunction((toast) => document.getElementById('toast').textContent === toast, toast);
    }
    assert.deepEqual(page.dialogs, ['Unlink the current Telegram chat from Halvo?']);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('telegram-status-copy').textContent, document.getElementById('sidebar-show-counts-toggle').checked,
      document.getElementById('notes-dir').value, document.getElementById('telegram-enabled-toggle').checked]),
    ['Bridge enabled. Token saved. No chat linked. Provider: OpenAI-compatible API.', true, '/typed/but/unsaved', false]);
    await page.close();
  });

  test('the bot token: refused when empty, sent trimmed, then emptied; a failure alerts with its prefix', async () => {
    const page = await openSettings({ query: '?tab=capture' });
    await page.click('#telegram-token-save-btn');
    assert.deepEqual(page.dialogs, ['Enter a Telegram bot token first.']);
    await type(page, 'telegram-token-input', ' 123:abc ');
    await page.click('#telegram-token-save-btn');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Telegram token saved');
    assert.deepEqual((await calls(page, 'set_telegram_bot_token')).map((c) => c.args), [{ token: '123:abc' }]);
    assert.equal(await page.evaluate(() => document.getElementById('telegram-token-input').value), '');
    await page.evaluate(() => { window.__fakeBridge.failures.generate_telegram_link_code = 'bot offline'; });
    await page.click('#telegram-link-generate-btn');
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'generate_telegram_link_code'));
    await until(() => page.dialogs.length === 2, 'the failure\'s alert');
    assert.deepEqual(page.dialogs.slice(1), ['Failed to generate link code: bot offline']);
    await page.close();
  });
});

describe('speech', () => {
  test('the mode is stored at once into a fresh record and shows its block; the draft elsewhere is untouched', async () => {
    const page = await openSettings({ query: '?tab=capture' });
    await page.waitForFunction(() => document.getElementById('speech-model-hint').textContent === 'Downloaded (142 MB)');
    assert.equal(await page.evaluate(() => document.getElementById('speech-model-select').selectedOptions[0].textContent), 'Base (English) (~142 MB) ✓');
    await setChecked(page, 'sidebar-show-counts-toggle', true);
    await choose(page, 'speech-transcription-mode', 'openai_api');
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'set_config'));
    const [sent] = (await calls(page, 'set_config')).map((c) => c.args.config);
    assert.equal(sent.ui.speechTranscriptionMode, 'openai_api');
    assert.equal(sent.ui.sidebarShowCounts, false, 'only the speech field is stored');
    assert.equal(await page.evaluate(() => document.getElementById('sidebar-show-counts-toggle').checked), true);
    await page.click('#speech-openai-save-btn');
    assert.deepEqual(page.dialogs, ['Enter an OpenAI API key first.']);
    await page.close();
  });

  test('a transcription key is sent trimmed and then emptied; one that fails to save stays in its field', async () => {
    const page = await openSettings({ query: '?tab=capture' });
    const cases = [
      { prefix: 'openai', mode: 'openai_api', command: 'set_openai_transcription_api_key' },
      { prefix: 'groq', mode: 'groq_api', command: 'set_groq_transcription_api_key' },
    ];
    for (const c of cases) {
      await choose(page, 'speech-transcription-mode', c.mode);
      await page.waitForFunction((id) => !document.getElementById(id).hidden, `speech-${c.prefix}-settings`);
      const field = `speech-${c.prefix}-api-key`;
      const redraws = async () => (await calls(page, `get_${c.prefix}_transcription_key_status`)).length;

      await page.evaluate((command) => { window.__fakeBridge.failures[command] = 'secure storage is locked'; }, c.command);
      await type(page, field, ' key-typed ');
      let before = await redraws();
      await page.click(`#speech-${c.prefix}-save-btn`);
      await page.waitForFunction(([name, n]) => window.__fakeBridge.calls.filter((x) => x.cmd === name).length > n,
        [`get_${c.prefix}_transcription_key_status`, before]);
      assert.equal(page.dialogs.at(-1), 'Failed to save key: secure storage is locked');
      assert.equal(await page.inputValue('#' + field), ' key-typed ', 'the typed key is kept');

      await page.evaluate((command) => { delete window.__fakeBridge.failures[command]; }, c.command);
      before = await redraws();
      await page.click(`#speech-${c.prefix}-save-btn`);
      await page.waitForFunction(([name, n]) => window.__fakeBridge.calls.filter((x) => x.cmd === name).length > n,
        [`get_${c.prefix}_transcription_key_status`, before]);
      assert.deepEqual((await calls(page, c.command)).map((x) => x.args), [{ key: 'key-typed' }, { key: 'key-typed' }]);
      assert.equal(await page.inputValue('#' + field), '');
    }
    await page.close();
  });

  test('model sizes; a download shows its progress, including events of a download started elsewhere; a failure stays readable', async () => {
    const page = await openSettings({ query: '?tab=capture' });
    await page.waitForFunction(() => document.getElementById('speech-model-hint').textContent === 'Downloaded (142 MB)');
    assert.deepEqual(await page.evaluate(() => [...document.getElementById('speech-model-select').options].map((o) => o.textContent)),
      ['Tiny (English) (~75 MB)', 'Base (English) (~142 MB) ✓', 'Small (English) (~466 MB)', 'Medium (English) (~1.5 GB)']);
    const line = () => page.evaluate(() => [document.getElementById('speech-download-progress').hidden,
      document.getElementById('speech-progress-text').textContent, document.getElementById('speech-download-btn').disabled]);
    await page.evaluate(() => window.__fakeBridge.hold('download_speech_model'));
    await page.click('#speech-download-btn');
    assert.deepEqual(await line(), [false, 'Starting download…', true]);
    await page.evaluate(() => window.__fakeBridge.emit('speech_download_progress', { percent: 42 }));
    assert.deepEqual(await line(), [false, 'Downloading… 42%', true]);
    await page.evaluate(() => window.__fakeBridge.release('download_speech_model', 0));
    await page.waitForFunction(() => document.getElementById('speech-progress-text').textContent === 'Download complete.');
    assert.equal((await line())[2], false);
    await page.waitForFunction(() => document.getElementById('speech-download-progress').hidden);
    // Progress of a download the main window started rewrites the hidden line.
    await page.evaluate(() => window.__fakeBridge.emit('speech_download_progress', { percent: 7 }));
    assert.deepEqual(await line(), [true, 'Downloading… 7%', false]);

    await page.evaluate(() => { window.__fakeBridge.failures.download_speech_model = 'disk full'; });
    await page.click('#speech-download-btn');
    await page.evaluate(() => window.__fakeBridge.release('download_speech_model', 0));
    await page.waitForFunction(() => document.getElementById('speech-progress-text').textContent === 'Download failed: disk full');
    assert.deepEqual(await line(), [false, 'Download failed: disk full', false]);
    await page.assertClean();
    await page.close();
  });
});

describe('telegram launch recommendation', () => {
  test('shown while Telegram is on and start at login or the tray is off; its button opens System', async () => {
    const page = await openSettings({ query: '?tab=capture' });
    const cases = [
      [[false, false, false], true],
      [[true, false, false], false],
      [[true, true, false], false],
      [[true, false, true], false],
      [[true, true, true], true],
      [[false, true, true], true],
    ];
    for (const [[telegram, start, tray], hidden] of cases) {
      await setChecked(page, 'start-at-login-toggle', start);
      await setChecked(page, 'run-in-tray-toggle', tray);
      await setChecked(page, 'telegram-enabled-toggle', telegram);
      assert.equal(await page.evaluate(() => document.getElementById('telegram-startup-recommendation').hidden), hidden,
        JSON.stringify({ telegram, start, tray }));
    }
    await setChecked(page, 'telegram-enabled-toggle', true);
    assert.equal(await page.evaluate(() => document.getElementById('telegram-startup-recommendation').hidden), true);
    await setChecked(page, 'start-at-login-toggle', false);
    assert.equal(await page.evaluate(() => document.getElementById('telegram-startup-recommendation').hidden), false,
      'turning a launch control off shows it again');
    await page.click('#telegram-startup-settings-btn');
    assert.equal(await page.evaluate(() => document.querySelector('.tab-panel.active').id), 'tab-system');
    await page.assertClean();
    await page.close();
  });
});

describe('analytics', () => {
  test('the status line per build; a test event saves first while analytics is still off in the back end', async () => {
    const base = { available: true, enabled: false, debug: true, appKeyRegion: 'DEV', ingestTarget: 'http://127.0.0.1:8000', policyVersion: '2026-04-29-v1' };
    const cases = [
      { status: base, text: 'Disabled. Policy 2026-04-29-v1. Target: http://127.0.0.1:8000. Development keys send events to a local analytics instance, not to the cloud dashboard.',
        disabled: false, devRow: true },
      { status: { ...base, enabled: true, debug: false, appKeyRegion: 'eu', ingestTarget: null, policyVersion: null }, text: 'Enabled. Policy unknown.', disabled: false, devRow: false },
      { failure: 'no key', text: 'Analytics is unavailable in this build. A valid analytics application key has to be set when Halvo is built.', disabled: true, devRow: false },
    ];
    for (const c of cases) {
      const page = await openSettings({ query: '?tab=system', ...(c.failure ? { failures: { get_analytics_status: c.failure } } : { answers: { get_analytics_status: c.status } }) });
      const view = await page.evaluate(() => ({ text: document.getElementById('analytics-status').textContent,
        disabled: document.getElementById('analytics-enabled-toggle').disabled, devRow: !document.getElementById('analytics-dev-actions').hidden }));
      assert.deepEqual(view, { text: c.text, disabled: c.disabled, devRow: c.devRow });
      if (c.devRow) {
        await page.click('#analytics-test-event-btn');
        assert.deepEqual(page.dialogs, ['Enable analytics before sending a test event.']);
        await setChecked(page, 'analytics-enabled-toggle', true);
        await page.click('#analytics-test-event-btn');
        await page.waitForFunction(() => document.getElementById('toast').textContent === 'Analytics test event flushed');
        const order = (await calls(page)).map((c) => (c.cmd === 'track_analytics_event' ? c.args.name : c.cmd)).filter((n) => n === 'set_config' || n === 'analytics_test_event');
        assert.deepEqual(order, ['set_config', 'analytics_test_event']);
        assert.equal((await calls(page, 'close_settings')).length, 0);
      }
      await page.close();
    }
  });
});
