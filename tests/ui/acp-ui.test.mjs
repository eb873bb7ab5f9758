import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const acp = () => evaluate(loadScripts(makeContext(), 'ui/acp-ui.js'), 'HalvoAcpUi');
const plain = (value) => JSON.parse(JSON.stringify(value));
const HINT = 'Choose a supported AI app that Halvo can install and connect for you. Some apps launch from a direct binary, npx, or uvx.';

test('the install panel per install state', () => {
  const ui = acp();
  const agent = (installState, extra = {}) => ({ id: 'a', name: 'Agent', version: '2.0', description: 'An agent.', distribution: 'binary',
    installState, installCopy: 'Copy.', installedVersion: null, ...extra });
  const base = { statusText: 'Copy.', hintText: 'An agent.', headerStatus: 'not installed', statusTone: '', installLabel: 'Install',
    installDisabled: false, uninstallDisabled: true, usable: false, authBlockedReason: 'Install the selected ACP registry agent before running authentication.' };
  const cases = [
    ['none', null, {}, { statusText: 'Choose a curated ACP agent to install or use.', hintText: HINT, headerStatus: 'not selected', statusTone: '',
      installLabel: 'Install', installDisabled: true, uninstallDisabled: true, usable: false, authBlockedReason: 'Choose a curated ACP agent to install or use.' }],
    ['installed without version', agent('installed'), {}, { ...base, headerStatus: 'installed', statusTone: 'available', usable: true, authBlockedReason: '' }],
    ['installed with version, Settings', agent('installed', { installedVersion: '2.0' }), { allowUninstall: true },
      { ...base, headerStatus: 'installed', statusTone: 'available', installLabel: 'Reinstall', uninstallDisabled: false, usable: true, authBlockedReason: '' }],
    ['installed with version, set-up', agent('installed', { installedVersion: '2.0' }), { allowUninstall: false },
      { ...base, headerStatus: 'installed', statusTone: 'available', installLabel: 'Reinstall', usable: true, authBlockedReason: '' }],
    ['installed through npx', agent('installed', { distribution: 'npx' }), {}, { ...base, headerStatus: 'launch ready', statusTone: 'available', usable: true, authBlockedReason: '' }],
    ['installed through uvx', agent('installed', { distribution: 'uvx' }), {}, { ...base, headerStatus: 'launch ready', statusTone: 'available', usable: true, authBlockedReason: '' }],
    ['update', agent('update-available'), {}, { ...base, headerStatus: 'update available', statusTone: 'warning', installLabel: 'Update', usable: true, authBlockedReason: '' }],
    ['missing npx', agent('missing-prerequisite', { distribution: 'npx' }), {}, { ...base, headerStatus: 'Node.js required', statusTone: 'warning',
      installLabel: 'Node.js required', installDisabled: true,
      hintText: 'An agent. Install the required runtime, then refresh the registry and install again.',
      authBlockedReason: 'Copy. Install the required runtime before trying to connect.' }],
    ['missing uvx', agent('missing-prerequisite', { distribution: 'uvx' }), {}, { ...base, headerStatus: 'uv required', statusTone: 'warning',
      installLabel: 'uv required', installDisabled: true, hintText: 'An agent. Install the required runtime, then refresh the registry and install again.',
      authBlockedReason: 'Copy. Install the required runtime before trying to connect.' }],
    ['missing other', agent('missing-prerequisite', { description: '' }), {}, { ...base, headerStatus: 'runtime required', statusTone: 'warning',
      installLabel: 'runtime required', installDisabled: true,
      hintText: 'Managed ACP agent selected. Install the required runtime, then refresh the registry and install again.',
      authBlockedReason: 'Copy. Install the required runtime before trying to connect.' }],
    ['unsupported', agent('unsupported-platform'), {}, { ...base, headerStatus: 'unsupported', statusTone: 'error', installLabel: 'Unsupported', installDisabled: true,
      hintText: 'This curated ACP agent is not currently distributed for your platform.',
      authBlockedReason: 'The selected ACP registry agent is not available for this platform.' }],
    ['broken', agent('broken', { installedVersion: '1.0' }), { allowUninstall: true }, { ...base, headerStatus: 'repair needed', statusTone: 'error',
      installLabel: 'Repair', uninstallDisabled: false, hintText: 'The saved managed install is no longer launchable. Reinstall to repair it.',
      authBlockedReason: 'Repair the selected ACP registry agent before trying to connect.' }],
    ['not installed', agent('not-installed'), {}, base],
    ['not installed, old version left', agent('not-installed', { installedVersion: '1.0' }), {}, { ...base, installLabel: 'Reinstall' }],
    ['unknown state', agent('something-new'), {}, base],
  ];
  for (const [name, input, options, want] of cases) assert.deepEqual(plain(ui.managedInstallUi(input, options)), want, name);
});

test('curated flows by agent id', () => {
  const ui = acp();
  const cases = [
    ['kimi-cli', 'Connect or sign in to Kimi from Halvo.', 'Ready to launch Kimi login from Halvo.', ['halvo:kimi-login']],
    ['Moonshot-KIMI', 'Connect or sign in to Kimi from Halvo.', 'Ready to launch Kimi login from Halvo.', ['halvo:kimi-login']],
    ['codex-acp', 'Choose how you want to sign in to Codex.', 'Choose a Codex sign-in method.', ['chatgpt', 'codex-api-key', 'openai-api-key']],
    ['kimi-codex', 'Connect or sign in to Kimi from Halvo.', 'Ready to launch Kimi login from Halvo.', ['halvo:kimi-login']],
  ];
  for (const [id, message, status, methods] of cases) {
    const flow = ui.curatedManagedAuthFlow(id);
    assert.equal(flow.message, message, id);
    assert.equal(flow.status, status, id);
    assert.deepEqual(plain(flow.methods.map((m) => m.id)), methods, id);
  }
  for (const id of ['opencode', '', null, 42]) assert.equal(ui.curatedManagedAuthFlow(id), null, String(id));
  const codex = ui.codexAuthMethods();
  assert.deepEqual(plain(codex[1]), { id: 'codex-api-key', kind: 'env_var', label: 'Use CODEX_API_KEY',
    description: 'Store CODEX_API_KEY securely in Halvo and pass it to Codex.',
    fields: [{ name: 'CODEX_API_KEY', label: 'CODEX_API_KEY', description: 'Provide CODEX_API_KEY securely from Halvo.', secret: true }] });
  codex[1].fields[0].name = 'changed';
  assert.equal(ui.codexAuthMethods()[1].fields[0].name, 'CODEX_API_KEY', 'a new list on each call');
});

test('terminal copy, method checks and registry order', () => {
  const ui = acp();
  assert.equal(ui.terminalAuthUnavailableMessage({ id: 'claude-login' }), 'Claude ACP will open a Terminal Login window inside Halvo.');
  assert.equal(ui.terminalAuthUnavailableMessage({ id: 'claude-login-2' }), 'This authentication method opens a Terminal Login window inside Halvo.');
  assert.equal(ui.canConnectAuthMethod(null), false);
  assert.equal(ui.canConnectAuthMethod({ id: 'x' }), true);
  const agents = ['Qwen Code', 'Codex CLI', 'Alpha Agent', 'GitHub Copilot', 'Claude ACP', 'Kilo', 'opencode', 'Émile', 'beta'].map((name, i) => ({ id: `id-${i}`, name }));
  assert.deepEqual(ui.sortRegistryAgents(agents).map((a) => a.name),
    ['Codex CLI', 'Claude ACP', 'opencode', 'Kilo', 'Qwen Code', 'GitHub Copilot', 'Alpha Agent', 'beta', 'Émile']);
  assert.deepEqual(ui.sortRegistryAgents([{ id: 'copilot-x' }, { id: 'b', name: 'B' }]).map((a) => a.id), ['copilot-x', 'b'], 'the id counts too');
});
