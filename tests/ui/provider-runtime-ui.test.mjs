import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const DESCRIPTORS = [
  { kind: 'acp', label: 'Existing AI app (ACP)', setupLabel: 'Use another AI app', authMode: 'in_app', visibleInUi: true,
    unavailableText: 'finish ACP setup in Settings', unconfiguredText: 'not configured' },
  { kind: 'claude', label: 'Claude Code', authMode: 'external', visibleInUi: false, unavailableText: 'run: claude login', defaultModel: 'claude-sonnet-4-6',
    modelOptions: [{ value: 'claude-sonnet-4-6', label: 'claude-sonnet-4-6 (default)' }] },
  { kind: 'openai-api', label: 'OpenAI-compatible', authMode: 'config' },
  { kind: 'bare-config', authMode: 'config' },
  { kind: 'bare-external', authMode: 'external' },
];

async function loaded(list = DESCRIPTORS) {
  const h = loadScripts(makeContext(), 'ui/provider-runtime-ui.js');
  const ui = evaluate(h, 'HalvoProviderRuntimeUi');
  await ui.loadResolvedDescriptors(async () => list);
  return { h, ui };
}

test('the module fetches nothing itself; descriptors come from the loader only', async () => {
  let fetched = false;
  const h = loadScripts(makeContext({ extra: { fetch: () => { fetched = true; return Promise.reject(new Error('no')); } } }), 'ui/provider-runtime-ui.js');
  const ui = evaluate(h, 'HalvoProviderRuntimeUi');
  assert.deepEqual(Object.keys(await ui.loadResolvedDescriptors()), []);
  assert.equal(fetched, false);
  assert.deepEqual([...ui.knownProviderKinds()], ['claude', 'codex', 'acp', 'openai-api', 'anthropic-api', 'openrouter-api', 'halvo-cloud', 'kimi-coding']);
  await ui.loadResolvedDescriptors(async () => DESCRIPTORS);
  assert.deepEqual([...ui.knownProviderKinds()], ['acp', 'claude', 'openai-api', 'bare-config', 'bare-external']);
  // An empty list or a failing loader keeps what was loaded.
  await ui.loadResolvedDescriptors(async () => []);
  await ui.loadResolvedDescriptors(async () => { throw new Error('offline'); });
  await ui.loadResolvedDescriptors(async () => [{ label: 'no kind' }]);
  assert.equal(ui.providerLabel('acp'), 'Existing AI app (ACP)');
});

test('labels, defaults and visibility fall back in order', async () => {
  const { ui } = await loaded();
  const cases = [
    ['providerLabel', ['acp'], 'Existing AI app (ACP)'],
    ['providerLabel', ['unknown-kind'], 'unknown-kind'],
    ['providerLabel', [''], 'provider'],
    ['providerSetupLabel', ['acp', 'x'], 'Use another AI app'],
    ['providerSetupLabel', ['claude', 'x'], 'Claude Code'],
    ['providerSetupLabel', ['unknown-kind', 'x'], 'x'],
    ['providerSettingsLabel', ['openai-api', 'x'], 'OpenAI-compatible'],
    ['providerSetupDescription', ['acp', 'fallback'], 'fallback'],
    ['providerDefaultModel', ['claude', 'm'], 'claude-sonnet-4-6'],
    ['providerDefaultModel', ['acp', 'm'], 'm'],
    ['providerAuthMode', ['acp'], 'in_app'],
    ['providerAuthMode', ['unknown-kind'], null],
    ['providerVisibleInUi', ['claude'], false],
    ['providerVisibleInUi', ['openai-api'], true],
    ['providerVisibleInUi', ['unknown-kind'], true],
  ];
  for (const [name, args, want] of cases) assert.deepEqual(ui[name](...args), want, `${name}(${args})`);
  assert.equal(ui.providerModelOptions('claude').length, 1);
  assert.equal(ui.providerModelOptions('acp').length, 0);
  assert.equal(ui.getDescriptor(''), null);
});

test('status copy per kind', async () => {
  const { ui } = await loaded();
  const cases = [
    ['acp', 'finish ACP setup in Settings', 'not configured'],
    ['claude', 'run: claude login', 'run: claude login'],
    ['openai-api', 'check credentials', 'not configured'],
    ['bare-config', 'check credentials', 'not configured'],
    ['bare-external', 'unavailable', 'unavailable'],
    ['unknown-kind', 'unavailable', 'unavailable'],
  ];
  for (const [kind, unavailable, unconfigured] of cases) {
    assert.deepEqual({ ...ui.providerStatusCopy(kind) }, { ready: 'configured', unavailable, unconfigured, disabled: 'disabled' }, kind);
  }
});

test('status view: first matching rule wins', async () => {
  const { ui } = await loaded();
  ui.storeStates([{ kind: 'acp', configured: true, available: false }, { kind: 'openai-api', configured: true, available: true }, { configured: true }]);
  const cases = [
    ['openai-api', { enabled: false }, { text: 'disabled', tone: '' }],
    ['openai-api', { enabled: false, disabledTone: 'warning' }, { text: 'disabled', tone: 'warning' }],
    ['openai-api', {}, { text: 'configured', tone: 'available' }],
    ['acp', {}, { text: 'finish ACP setup in Settings', tone: '' }],
    ['acp', { unavailableTone: 'error' }, { text: 'finish ACP setup in Settings', tone: 'error' }],
    ['acp', { runtime: { configured: false, available: false }, configured: false, missingTone: 'warning' }, { text: 'not configured', tone: 'warning' }],
    ['claude', {}, { text: 'run: claude login', tone: '' }],
    ['claude', { configured: true, configuredTone: 'warning' }, { text: 'configured', tone: 'warning' }],
    ['claude', { missingText: '' }, { text: '', tone: '' }],
    ['openai-api', { readyText: 'available', readyTone: undefined }, { text: 'available', tone: undefined }],
    ['openai-api', { runtime: undefined }, { text: 'not configured', tone: '' }],
  ];
  for (const [kind, options, want] of cases) assert.deepEqual({ ...ui.providerStatusView(kind, options) }, want, `${kind} ${JSON.stringify(options)}`);
  ui.storeStates([]);
  assert.equal(ui.getState('openai-api'), null, 'an empty list empties the map');
});

test('runtime-state requests carry a list and the origin', async () => {
  const { ui } = await loaded();
  const sent = [];
  const invoke = (name, args) => {
    sent.push([name, args]);
    return Promise.resolve(null);
  };
  await ui.requestRuntimeStates(invoke, [{ kind: 'acp' }], 'setup-runtime');
  await ui.requestRuntimeStates(invoke, 'not a list', 'settings-runtime');
  await ui.requestRuntimeStates(null, [], 'x');
  assert.deepEqual(JSON.parse(JSON.stringify(sent)), [
    ['describe_provider_runtime_states', { providerConfigs: [{ kind: 'acp' }], origin: 'setup-runtime' }],
    ['describe_provider_runtime_states', { providerConfigs: [], origin: 'settings-runtime' }],
  ]);
});
