// The Settings window's ACP sign-in panel and managed uninstall in Chromium against the fake
// bridge: texts per agent, Connect and Disconnect with their saves, the dialog, the watchdog,
// terminal logins, and outcomes that arrive after the user changed the agent.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { until, waitForCall, usePages } from './support/harness.mjs';

const visit = usePages();

const KINDS = ['claude', 'codex', 'acp', 'openai-api', 'anthropic-api', 'openrouter-api', 'halvo-cloud', 'kimi-coding'];
const DESCRIPTORS = KINDS.map((kind) => ({ kind, label: kind, settingsLabel: kind === 'acp' ? 'Existing AI app (ACP)' : kind,
  authMode: kind === 'acp' ? 'in_app' : 'config', visibleInUi: true, modelOptions: [] }));
const agent = (id, installState, extra = {}) => ({ id, name: id, version: '1.0.0', description: `${id} agent`, distribution: 'binary',
  installState, installedVersion: installState === 'installed' ? '1.0.0' : null, installCopy: `${id} is ${installState}.`, ...extra });
const REGISTRY = { version: '1', fetchedAt: '2026-01-01T00:00:00Z', agents: [agent('kimi-cli', 'installed'), agent('codex-acp', 'installed'),
  agent('opencode', 'installed'), agent('gemini', 'not-installed')] };

const acpRecord = (fields) => ({ kind: 'acp', apiKey: null, baseUrl: null, model: null, command: null, args: null, env: null, agentId: null,
  installMode: 'managed', registryAgentId: null, managedVersion: null, managedDistribution: null, enabled: true, ...fields });
const config = (acp) => ({ notesDir: '/home/user/Vault', dbPath: '.halvo/index.db', embedding: null, providers: [acp],
  ui: { theme: 'default-dark', activeProvider: 'acp', activeModel: null, vaultLayoutPreferences: [] }, telegram: { enabled: false }, analytics: { enabled: false } });
const MANUAL = (command, args = null, agentId = null) => config(acpRecord({ installMode: 'manual', command, args, agentId }));
const MANAGED = (id) => config(acpRecord({ registryAgentId: id, managedVersion: '1.0.0', managedDistribution: 'binary' }));

async function openSettings(acpConfig, { failures = {}, clock = false, registry = REGISTRY } = {}) {
  const fake = { answers: { list_provider_runtime_descriptors: DESCRIPTORS, list_acp_registry_agents: registry, get_config: acpConfig }, failures };
  const page = await visit('/settings.html?tab=ai', { fake });
  page.dialogs = [];
  page.refuse = false;
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    (page.refuse || dialog.type() !== 'confirm' ? dialog.dismiss() : dialog.accept()).catch(() => {});
  });
  if (clock) await page.clock.install();
  await page.waitForFunction(() => document.body.dataset.loaded === 'true');
  await page.evaluate(() => {
    if (!document.getElementById('acp-body').classList.contains('open')) selectProviderDetail('acp-body');
  });
  return page;
}

const panel = (page) => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  return { status: el('acp-auth-status-copy').textContent, tone: el('acp-auth-status-copy').className.replace('provider-auth-status-line', '').trim(),
    second: el('acp-auth-clear-btn').textContent, hint: el('acp-auth-hint').textContent, connect: !el('acp-auth-connect-btn').disabled,
    clear: !el('acp-auth-clear-btn').disabled };
});
const dialog = (page) => page.evaluate(() => {
  const backdrop = document.getElementById('settings-auth-dialog-backdrop');
  if (!backdrop.classList.contains('visible')) return null;
  return { copy: document.getElementById('settings-auth-dialog-copy').textContent,
    methods: [...document.querySelectorAll('#settings-auth-method-list input')].map((input) => input.value + (input.checked ? '*' : '')),
    error: document.getElementById('settings-auth-dialog-error').textContent };
});
const callsOf = (page, cmd) => page.evaluate((cmd) => window.__fakeBridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const message = (page, payload) => page.evaluate((p) => window.__fakeBridge.emit('sidecar_message', JSON.stringify({ origin: 'settings-auth', ...p })), payload);
const finished = (page, payload) => page.evaluate((p) => window.__fakeBridge.emit('terminal_auth_finished', { origin: 'settings-auth', ...p }), payload);
const waitStatus = (page, text) => page.waitForFunction((t) => document.getElementById('acp-auth-status-copy').textContent === t, text);
const type = (page, id, value) => page.evaluate(([id, value]) => {
  const input = document.getElementById(id);
  input.value = value;
  input.dispatchEvent(new Event('input'));
}, [id, value]);

const MANAGED_TEXTS = { second: 'Disconnect', hint: 'Connect uses the selected managed ACP agent from the ACP Registry. Disconnect clears provider auth state '
  + 'but does not uninstall the agent.' };
const KIMI_TEXTS = { second: 'Disconnect', hint: 'Connect uses the current ACP command in this form. Disconnect runs the provider-native `kimi logout` flow '
  + 'and clears any Halvo-managed env-var secrets.' };
const CODEX_TEXTS = { second: 'Disconnect', hint: 'Connect uses the current ACP command in this form. Disconnect clears Halvo-managed API keys and runs '
  + '`codex logout` when Codex CLI is installed.' };
const OTHER_TEXTS = { second: 'Clear Saved Secrets', hint: 'Connect uses the current ACP command in this form. Clear Saved Secrets only removes Halvo-managed '
  + 'env-var credentials from secure storage. It does not log out a provider CLI session.' };
const RAW_CODEX = 'Raw `codex` is not an ACP server. Use `codex-acp` or `npx @zed-industries/codex-acp`.';

describe('the panel', () => {
  test('texts and buttons follow the agent the stored record names', async () => {
    const cases = [
      [MANAGED('kimi-cli'), { ...MANAGED_TEXTS, status: 'Use Connect to authenticate the selected managed ACP agent from Halvo.', tone: '', connect: true,
        clear: true }],
      [MANAGED('gemini'), { ...MANAGED_TEXTS, status: 'Install the selected ACP registry agent before running authentication.', tone: '', connect: true,
        clear: true }],
      [MANUAL('kimi'), { ...KIMI_TEXTS, status: 'Use Connect to sign in with Kimi from Halvo, or Disconnect to run `kimi logout`.', tone: '', connect: true,
        clear: true }],
      [MANUAL('/opt/bin/codex-acp'), { ...CODEX_TEXTS, status: 'Use Connect to sign in to Codex ACP from Halvo, or Disconnect to clear saved keys and run '
        + '`codex logout`.', tone: '', connect: true, clear: true }],
      [MANUAL('npx', ['@zed-industries/codex-acp']), { ...CODEX_TEXTS, status: 'Use Connect to sign in to Codex ACP from Halvo, or Disconnect to clear saved '
        + 'keys and run `codex logout`.', tone: '', connect: true, clear: true }],
      [MANUAL('codex'), { ...OTHER_TEXTS, status: RAW_CODEX, tone: 'error', connect: true, clear: true }],
      [MANUAL('gemini', ['--experimental-acp']), { ...OTHER_TEXTS, status: 'Use Connect to start or refresh the provider’s native login flow from Halvo.',
        tone: '', connect: true, clear: true }],
      [config(acpRecord({ installMode: 'manual', command: 'kimi', enabled: false })), { ...KIMI_TEXTS,
        status: 'Existing AI app (ACP) is disabled. Enable it before running authentication.', tone: '', connect: false, clear: true }],
      [config(acpRecord({ installMode: 'manual' })), { ...OTHER_TEXTS, status: 'Add an ACP command, then save or Connect to start provider-native sign-in.',
        tone: '', connect: false, clear: false }],
    ];
    for (const [given, want] of cases) {
      const page = await openSettings(given);
      assert.deepEqual(await panel(page), want, JSON.stringify(given.providers[0]));
      await page.assertClean();
      await page.close();
    }
  });

  test('the raw codex command is refused before anything is saved; fixing the command resets the panel', async () => {
    const page = await openSettings(MANUAL('codex'));
    await page.click('#acp-auth-connect-btn');
    await waitStatus(page, RAW_CODEX);
    assert.deepEqual(await callsOf(page, 'set_config'), []);
    await type(page, 'acp-command', 'codex-acp');
    assert.equal((await panel(page)).second, 'Disconnect');
    assert.equal((await panel(page)).tone, '');
    await page.assertClean();
    await page.close();
  });
});

describe('connecting', () => {
  test('a managed Kimi agent: saved, then the single Kimi method without asking the agent; the browser sign-in follows', async () => {
    const page = await openSettings(MANAGED('kimi-cli'));
    await page.click('#acp-auth-connect-btn');
    await page.waitForFunction(() => document.getElementById('settings-auth-dialog-backdrop').classList.contains('visible'));
    assert.equal((await callsOf(page, 'set_config')).length, 1);
    assert.deepEqual(await callsOf(page, 'prepare_provider_auth'), []);
    assert.deepEqual(await dialog(page), { copy: 'Connect or sign in to Kimi from Halvo.', methods: ['halvo:kimi-login*'], error: '' });
    assert.equal((await panel(page)).status, 'Ready to launch Kimi login from Halvo.');
    await page.click('#settings-auth-dialog-connect');
    await waitStatus(page, 'Finish Kimi login in the browser, then return to Halvo.');
    assert.deepEqual(await callsOf(page, 'authenticate_provider'), [{ provider: 'acp', methodId: 'halvo:kimi-login', envVars: null, origin: 'settings-auth' }]);
    assert.equal(await dialog(page), null);
    assert.equal((await panel(page)).connect, true);
    await page.assertClean();
    await page.close();
  });

  test('asking the agent: no methods means already signed in; a key method sends its values once and empties the field', async () => {
    const page = await openSettings(MANUAL('opencode', ['acp']));
    await page.click('#acp-auth-connect-btn');
    await waitForCall(page, 'prepare_provider_auth');
    assert.deepEqual(await callsOf(page, 'prepare_provider_auth'), [{ provider: 'acp', origin: 'settings-auth' }]);
    assert.deepEqual(await panel(page), { ...OTHER_TEXTS, status: 'Checking available authentication methods…', tone: '', connect: false, clear: false });
    await message(page, { type: 'auth_methods', provider: 'acp', methods: [] });
    await waitStatus(page, 'Provider is already authenticated.');
    assert.equal((await panel(page)).tone, 'success');
    assert.equal(await page.textContent('#toast'), 'Provider connected');

    const keyMethod = { id: 'api-key', kind: 'env_var', label: 'Use <b>API key</b>', description: 'Stored by Halvo.',
      fields: [{ name: 'OPENCODE_API_KEY', label: 'OPENCODE_API_KEY', description: 'Your key', secret: true }] };
    await page.click('#acp-auth-connect-btn');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'prepare_provider_auth').length === 2);
    await message(page, { type: 'auth_methods', provider: 'acp', methods: [{ id: 'agent-login', kind: 'agent', label: 'Sign in' }, keyMethod] });
    await waitStatus(page, 'Choose how you want to authenticate this provider.');
    assert.deepEqual(await dialog(page), { copy: 'Connect this provider to continue.', methods: ['agent-login*', 'api-key'], error: '' });
    await page.check('#settings-auth-method-list input[value="api-key"]');
    assert.equal(await page.textContent('#settings-auth-method-list'), 'Sign inUse <b>API key</b>Stored by Halvo.');
    assert.deepEqual(await page.evaluate(() => { const i = document.querySelector('#settings-auth-dialog-fields input'); return [i.type, i.autocomplete]; }),
      ['password', 'off']);
    await page.fill('#settings-auth-dialog-fields input', 'sk-secret');
    await page.click('#settings-auth-dialog-connect');
    await waitStatus(page, 'Starting provider authentication…');
    assert.deepEqual((await callsOf(page, 'authenticate_provider')).at(-1), { provider: 'acp', methodId: 'api-key', envVars: { OPENCODE_API_KEY: 'sk-secret' },
      origin: 'settings-auth' });
    assert.equal(await page.inputValue('#settings-auth-dialog-fields input'), '');
    await message(page, { type: 'auth_status', output: ['Contacting provider', 'Checking key'] });
    await waitStatus(page, 'Checking key');
    await message(page, { type: 'auth_complete', provider: 'acp' });
    await waitStatus(page, 'Provider authenticated successfully.');
    assert.equal(await dialog(page), null);

    // An empty key field sends no values at all.
    await page.click('#acp-auth-connect-btn');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'prepare_provider_auth').length === 3);
    await message(page, { type: 'auth_methods', provider: 'acp', methods: [keyMethod] });
    await page.waitForFunction(() => document.getElementById('settings-auth-dialog-backdrop').classList.contains('visible'));
    await page.click('#settings-auth-dialog-connect');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'authenticate_provider').length === 2);
    assert.equal((await callsOf(page, 'authenticate_provider')).at(-1).envVars, null);
    await message(page, { type: 'auth_failed', error: 'Key rejected' });
    await waitStatus(page, 'Key rejected');
    assert.deepEqual(await dialog(page), { copy: 'Connect this provider to continue.', methods: ['api-key*'], error: 'Key rejected' });
    await page.assertClean();
    await page.close();
  });

  test('a failing save stops Connect and Disconnect before any sign-in command', async () => {
    const page = await openSettings(MANUAL('opencode'), { failures: { set_config: 'disk full' } });
    await page.click('#acp-auth-connect-btn');
    await page.waitForFunction(() => window.__fakeBridge.calls.some((c) => c.cmd === 'set_config'));
    await page.click('#acp-auth-clear-btn');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'set_config').length === 2);
    await page.waitForFunction(() => !document.getElementById('acp-auth-connect-btn').disabled);
    await until(() => page.dialogs.length === 2, 'the second failure\'s alert');
    assert.deepEqual(await callsOf(page, 'prepare_provider_auth'), []);
    assert.deepEqual(await callsOf(page, 'disconnect_provider_auth'), []);
    assert.deepEqual(page.dialogs, ['Failed to save: disk full', 'Failed to save: disk full']);
    await page.close();
  });

  test('the watchdog ends a silent request after 10 s and leaves Connect usable', async () => {
    const page = await openSettings(MANAGED('opencode'), { clock: true });
    await page.click('#acp-auth-connect-btn');
    await waitForCall(page, 'prepare_provider_auth');
    assert.equal((await panel(page)).connect, false);
    assert.equal(await page.isDisabled('#acp-install-btn'), true, 'no install while the sign-in runs');
    await page.clock.fastForward(9000);
    assert.equal((await panel(page)).status, 'Checking available authentication methods…');
    await page.clock.fastForward(1100);
    assert.deepEqual(await panel(page), { ...MANAGED_TEXTS, status: 'No authentication response came back from the selected ACP agent. It may still be '
      + 'downloading a package runtime, or it may be taking longer than expected to advertise auth methods.', tone: 'error', connect: true, clear: true });
    await page.assertClean();
    await page.close();
  });

  test('outcomes of a sign-in the user moved away from are dropped', async () => {
    const page = await openSettings(MANUAL('opencode'));
    await page.click('#acp-auth-connect-btn');
    await waitForCall(page, 'prepare_provider_auth');
    // The agent changes while its sign-in is still under way.
    await type(page, 'acp-command', 'other-agent');
    const reset = await panel(page);
    assert.equal(reset.status, 'Use Connect to start or refresh the provider’s native login flow from Halvo.');
    for (const late of [{ type: 'auth_complete' }, { type: 'auth_methods', methods: [] }, { type: 'auth_failed', error: 'late failure' },
      { type: 'auth_required', methods: [{ id: 'x', kind: 'agent', label: 'X' }] }]) {
      await message(page, late);
    }
    await finished(page, { sessionId: 'term-1', status: 'failed', exitCode: 3 });
    assert.deepEqual(await panel(page), reset);
    assert.equal(await dialog(page), null);
    assert.equal(await page.textContent('#toast'), '');
    await page.assertClean();
    await page.close();
  });
});

describe('terminal logins', () => {
  test('endings: another session ignored, canceled, exit codes, Gemini; a completed one verifies and finishes', async () => {
    const terminal = { id: 'login', kind: 'terminal', label: 'Log in in a terminal', launchArgs: ['--login'], launchEnv: { NO_COLOR: '1' } };
    const page = await openSettings(MANUAL('opencode'));
    const startTerminal = async () => {
      const asked = (await callsOf(page, 'prepare_provider_auth')).length;
      await page.click('#acp-auth-connect-btn');
      await page.waitForFunction((n) => window.__fakeBridge.calls.filter((c) => c.cmd === 'prepare_provider_auth').length === n, asked + 1);
      await message(page, { type: 'auth_methods', provider: 'acp', methods: [terminal] });
      await page.waitForFunction(() => document.getElementById('settings-auth-dialog-backdrop').classList.contains('visible'));
      await page.click('#settings-auth-dialog-connect');
      await waitStatus(page, 'Finish provider login in the Terminal Login window.');
    };
    await startTerminal();
    assert.deepEqual(await callsOf(page, 'start_terminal_auth'), [{ provider: 'acp', methodId: 'login', launchArgs: ['--login'], replaceLaunchArgs: false,
      launchEnv: { NO_COLOR: '1' }, origin: 'settings-auth' }]);
    assert.equal(await dialog(page), null);

    await finished(page, { sessionId: 'term-other', status: 'canceled' });
    await page.evaluate((o) => window.__fakeBridge.emit('terminal_auth_finished', o), { origin: 'main-chat', sessionId: 'term-1', status: 'canceled' });
    assert.equal((await panel(page)).status, 'Finish provider login in the Terminal Login window.');

    const endings = [
      [{ status: 'canceled' }, 'Terminal login was canceled.', 'warning'],
      [{ status: 'failed', exitCode: 127 }, 'Authentication did not complete. Exit code 127 usually means the provider command or one of its helper '
        + 'commands was not found in this app launch environment.', 'error'],
      [{ status: 'failed', exitCode: 2 }, 'Authentication did not complete. Exit code: 2.', 'error'],
      [{ status: 'failed' }, 'Authentication did not complete.', 'error'],
      [{ status: 'failed', exitCode: 127, provider: 'Gemini-CLI' }, 'Google is transitioning Gemini CLI consumer access to Antigravity CLI. Gemini ACP '
        + 'may still work through the registry, but API-key auth is the more stable path. Gemini CLI exited with code 127 during terminal auth. Use Connect '
        + 'and choose GEMINI_API_KEY or GOOGLE_API_KEY, or choose another ACP app.', 'error'],
      [{ status: 'failed', exitCode: 1, provider: 'gemini' }, 'Google is transitioning Gemini CLI consumer access to Antigravity CLI. Gemini ACP may '
        + 'still work through the registry, but API-key auth is the more stable path. Gemini terminal auth did not complete. Exit code: 1.', 'error'],
    ];
    for (const [ending, text, tone] of endings) {
      await finished(page, { sessionId: 'term-1', ...ending });
      await waitStatus(page, text);
      assert.equal((await panel(page)).tone, tone);
      await startTerminal();
    }
    await finished(page, { sessionId: 'term-1', status: 'complete', exitCode: 0 });
    await waitStatus(page, 'Verifying provider authentication…');
    await message(page, { type: 'auth_methods', provider: 'acp', methods: [] });
    await waitStatus(page, 'Provider authenticated successfully.');
    assert.equal(await page.textContent('#toast'), 'Provider connected');
    await page.assertClean();
    await page.close();
  });
});

describe('disconnecting and uninstalling', () => {
  test('Disconnect per agent: the running text, then the success text and toast of that agent; a failure stays readable', async () => {
    const cases = [
      [MANUAL('kimi'), 'Disconnecting Kimi…', 'Provider disconnected and Kimi CLI was logged out.', 'Provider disconnected'],
      [MANAGED('codex-acp'), 'Disconnecting Codex…', 'Provider disconnected, saved keys were cleared, and Codex CLI was logged out.', 'Provider disconnected'],
      [MANUAL('opencode'), 'Clearing Halvo-managed provider secrets…', 'Saved provider credentials were cleared.', 'Saved provider credentials cleared'],
    ];
    for (const [given, running, success, toast] of cases) {
      const page = await openSettings(given);
      await page.evaluate(() => window.__fakeBridge.hold('disconnect_provider_auth'));
      await page.click('#acp-auth-clear-btn');
      await waitStatus(page, running);
      assert.equal((await panel(page)).clear, false);
      await page.evaluate(() => window.__fakeBridge.release('disconnect_provider_auth', 0));
      await page.waitForFunction(() => !document.getElementById('acp-auth-clear-btn').disabled);
      assert.deepEqual(await callsOf(page, 'disconnect_provider_auth'), [{ provider: 'acp', origin: 'settings-auth' }]);
      await message(page, { type: 'auth_disconnected', provider: 'acp' });
      await waitStatus(page, success);
      assert.equal((await panel(page)).tone, 'success');
      assert.equal(await page.textContent('#toast'), toast);
      await page.assertClean();
      await page.close();
    }
    // After a failure the panel is drawn from the fresh record (here: the agent was switched off
    // elsewhere), and the failure is still what the panel says.
    const page = await openSettings(MANUAL('kimi'), { failures: { disconnect_provider_auth: 'kimi logout failed' } });
    await page.evaluate(() => window.__fakeBridge.hold('disconnect_provider_auth'));
    await page.click('#acp-auth-clear-btn');
    await waitStatus(page, 'Disconnecting Kimi…');
    await page.evaluate(() => {
      const fresh = JSON.parse(JSON.stringify(window.__fakeBridge.answers.get_config));
      fresh.providers[0].enabled = false;
      window.__fakeBridge.answers.get_config = fresh;
      window.__fakeBridge.release('disconnect_provider_auth', 0);
    });
    await page.waitForFunction(() => !document.getElementById('acp-auth-clear-btn').disabled && document.getElementById('acp-auth-connect-btn').disabled);
    assert.deepEqual(await panel(page), { ...KIMI_TEXTS, status: 'kimi logout failed', tone: 'error', connect: false, clear: true });
    await page.close();
  });

  test('Install, Update and Repair: the toast of the action, the registry reloaded with the selection, sign-in unblocked', async () => {
    const registry = { ...REGISTRY, agents: [...REGISTRY.agents, agent('goose', 'update-available', { installedVersion: '0.9.0' }),
      agent('qwen', 'broken', { installedVersion: '0.9.0' })] };
    const page = await openSettings(MANAGED('gemini'), { registry });
    const ready = 'Use Connect to authenticate the selected managed ACP agent from Halvo.';
    const cases = [
      { id: 'gemini', label: 'Install', toast: 'ACP agent installed', before: 'Install the selected ACP registry agent before running authentication.' },
      { id: 'goose', label: 'Update', toast: 'ACP agent updated', before: ready },
      { id: 'qwen', label: 'Repair', toast: 'ACP agent repaired', before: 'Repair the selected ACP registry agent before trying to connect.' },
    ];
    for (const c of cases) {
      await page.selectOption('#acp-registry-agent', c.id);
      assert.equal(await page.textContent('#acp-install-btn'), c.label, c.id);
      await waitStatus(page, c.before);
      const loads = (await callsOf(page, 'list_acp_registry_agents')).length;
      await page.evaluate((id) => {
        const after = JSON.parse(JSON.stringify(window.__fakeBridge.answers.list_acp_registry_agents));
        Object.assign(after.agents.find((a) => a.id === id), { installState: 'installed', installedVersion: '1.0.0', installCopy: `${id} is installed.` });
        window.__fakeBridge.answers.list_acp_registry_agents = after;
      }, c.id);
      await page.click('#acp-install-btn');
      await page.waitForFunction((t) => document.getElementById('toast').textContent === t, c.toast);
      assert.deepEqual((await callsOf(page, 'install_managed_acp_agent')).at(-1), { agentId: c.id });
      assert.deepEqual((await callsOf(page, 'list_acp_registry_agents')).slice(loads), [{ refresh: true }]);
      assert.equal(await page.inputValue('#acp-registry-agent'), c.id);
      assert.equal(await page.textContent('#acp-registry-status'), `${c.id} is installed.`);
      await waitStatus(page, ready);
    }

    // A failed install says so in the status line, with no toast.
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await page.evaluate(() => { window.__fakeBridge.failures.install_managed_acp_agent = 'download failed'; });
    await page.click('#acp-install-btn');
    await page.waitForFunction(() => document.getElementById('acp-registry-status').textContent.startsWith('Reinstall failed'));
    assert.equal(await page.textContent('#acp-registry-status'), 'Reinstall failed: download failed');
    assert.equal(await page.textContent('#toast'), '');
    await page.assertClean();
    await page.close();
  });

  test('Uninstall: asks first, removes the install, reloads the registry and keeps the selection; failures are shown', async () => {
    const page = await openSettings(MANAGED('opencode'));
    assert.equal(await page.isDisabled('#acp-uninstall-btn'), false);
    page.refuse = true;
    await page.click('#acp-uninstall-btn');
    assert.deepEqual(await callsOf(page, 'uninstall_managed_acp_agent'), []);
    page.refuse = false;
    const loads = (await callsOf(page, 'list_acp_registry_agents')).length;
    await page.evaluate(() => {
      const registry = JSON.parse(JSON.stringify(window.__fakeBridge.answers.list_acp_registry_agents));
      const opencode = registry.agents.find((a) => a.id === 'opencode');
      Object.assign(opencode, { installState: 'not-installed', installedVersion: null, installCopy: 'opencode is not installed.' });
      window.__fakeBridge.answers.list_acp_registry_agents = registry;
    });
    await page.click('#acp-uninstall-btn');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'ACP agent removed');
    assert.deepEqual(page.dialogs, ['Remove the managed ACP install for this agent? This does not log out the provider.',
      'Remove the managed ACP install for this agent? This does not log out the provider.']);
    assert.deepEqual(await callsOf(page, 'uninstall_managed_acp_agent'), [{ agentId: 'opencode' }]);
    assert.deepEqual((await callsOf(page, 'list_acp_registry_agents')).slice(loads), [{ refresh: false }]);
    assert.equal(await page.inputValue('#acp-registry-agent'), 'opencode');
    assert.equal(await page.textContent('#acp-registry-status'), 'opencode is not installed.');
    assert.equal(await page.isDisabled('#acp-uninstall-btn'), true);
    assert.equal((await panel(page)).status, 'Install the selected ACP registry agent before running authentication.');

    await page.selectOption('#acp-registry-agent', 'kimi-cli');
    await page.evaluate(() => { window.__fakeBridge.failures.uninstall_managed_acp_agent = 'removing managed ACP install at /x: busy'; });
    await page.click('#acp-uninstall-btn');
    await page.waitForFunction(() => document.getElementById('acp-registry-status').textContent.startsWith('Uninstall failed'));
    assert.equal(await page.textContent('#acp-registry-status'), 'Uninstall failed: removing managed ACP install at /x: busy');
    assert.equal(await page.isDisabled('#acp-uninstall-btn'), false);
    await page.assertClean();
    await page.close();
  });
});
