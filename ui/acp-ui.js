// Agent-app (ACP) texts and decisions shared by the main window, Settings and set-up: the curated
// sign-in flows of apps whose methods are known up front, and the managed-install panel's texts and
// switches for a registry agent. Stateless: every call answers new values.
window.HalvoAcpUi = (() => {
  'use strict';

  const SUPPORTED_MANAGED_INSTALL_HINT =
    'Choose a supported AI app that Halvo can install and connect for you. Some apps launch from a direct binary, npx, or uvx.';
  const NO_AGENT_TEXT = 'Choose a curated ACP agent to install or use.';

  function codexAuthMethods() {
    return [
      { id: 'chatgpt', kind: 'agent', label: 'Sign in with ChatGPT', description: 'Use your existing ChatGPT subscription with Codex.' },
      {
        id: 'codex-api-key',
        kind: 'env_var',
        label: 'Use CODEX_API_KEY',
        description: 'Store CODEX_API_KEY securely in Halvo and pass it to Codex.',
        fields: [{ name: 'CODEX_API_KEY', label: 'CODEX_API_KEY', description: 'Provide CODEX_API_KEY securely from Halvo.', secret: true }],
      },
      {
        id: 'openai-api-key',
        kind: 'env_var',
        label: 'Use OPENAI_API_KEY',
        description: 'Store OPENAI_API_KEY securely in Halvo and pass it to Codex.',
        fields: [{ name: 'OPENAI_API_KEY', label: 'OPENAI_API_KEY', description: 'Provide OPENAI_API_KEY securely from Halvo.', secret: true }],
      },
    ];
  }

  function curatedManagedAuthFlow(agentId) {
    if (typeof agentId !== 'string') return null;
    const id = agentId.toLowerCase();
    if (id.includes('kimi')) {
      return {
        message: 'Connect or sign in to Kimi from Halvo.',
        status: 'Ready to launch Kimi login from Halvo.',
        methods: [{ id: 'halvo:kimi-login', kind: 'agent', label: 'Sign in with Kimi', description: 'Launches the provider-native `kimi login` flow from Halvo.' }],
      };
    }
    if (id.includes('codex')) {
      return { message: 'Choose how you want to sign in to Codex.', status: 'Choose a Codex sign-in method.', methods: codexAuthMethods() };
    }
    return null;
  }

  function terminalAuthUnavailableMessage(method) {
    return method && method.id === 'claude-login'
      ? 'Claude ACP will open a Terminal Login window inside Halvo.'
      : 'This authentication method opens a Terminal Login window inside Halvo.';
  }

  function canConnectAuthMethod(method) {
    return Boolean(method);
  }

  function isManagedAgentUsable(agent) {
    return Boolean(agent) && (agent.installState === 'installed' || agent.installState === 'update-available');
  }

  function runtimeLabel(distribution) {
    if (distribution === 'npx') return 'Node.js required';
    if (distribution === 'uvx') return 'uv required';
    return 'runtime required';
  }

  // The install panel for one registry agent; `allowUninstall` is false in set-up.
  function managedInstallUi(agent, options) {
    const allowUninstall = Boolean(options && options.allowUninstall);
    if (!agent) {
      return {
        statusText: NO_AGENT_TEXT,
        hintText: SUPPORTED_MANAGED_INSTALL_HINT,
        headerStatus: 'not selected',
        statusTone: '',
        installLabel: 'Install',
        installDisabled: true,
        uninstallDisabled: true,
        usable: false,
        authBlockedReason: NO_AGENT_TEXT,
      };
    }
    const installCopy = typeof agent.installCopy === 'string' ? agent.installCopy : '';
    const hasInstalledVersion = Boolean(agent.installedVersion);
    const usable = isManagedAgentUsable(agent);
    const baseHint = agent.description || 'Managed ACP agent selected.';
    const reinstallOrInstall = hasInstalledVersion ? 'Reinstall' : 'Install';
    const ui = {
      statusText: installCopy,
      hintText: baseHint,
      headerStatus: 'not installed',
      statusTone: '',
      installLabel: 'Install',
      installDisabled: false,
      uninstallDisabled: !(allowUninstall && hasInstalledVersion),
      usable,
      authBlockedReason: usable ? '' : 'Install the selected ACP registry agent before running authentication.',
    };
    switch (agent.installState) {
      case 'installed':
        return { ...ui, headerStatus: agent.distribution === 'npx' || agent.distribution === 'uvx' ? 'launch ready' : 'installed',
          statusTone: 'available', installLabel: reinstallOrInstall, authBlockedReason: '' };
      case 'update-available':
        return { ...ui, headerStatus: 'update available', statusTone: 'warning', installLabel: 'Update', authBlockedReason: '' };
      case 'missing-prerequisite': {
        const label = runtimeLabel(agent.distribution);
        return { ...ui, headerStatus: label, statusTone: 'warning', installLabel: label, installDisabled: true,
          hintText: baseHint + ' Install the required runtime, then refresh the registry and install again.',
          authBlockedReason: installCopy + ' Install the required runtime before trying to connect.' };
      }
      case 'unsupported-platform':
        return { ...ui, headerStatus: 'unsupported', statusTone: 'error', installLabel: 'Unsupported', installDisabled: true,
          hintText: 'This curated ACP agent is not currently distributed for your platform.',
          authBlockedReason: 'The selected ACP registry agent is not available for this platform.' };
      case 'broken':
        return { ...ui, headerStatus: 'repair needed', statusTone: 'error', installLabel: 'Repair',
          hintText: 'The saved managed install is no longer launchable. Reinstall to repair it.',
          authBlockedReason: 'Repair the selected ACP registry agent before trying to connect.' };
      default:
        return { ...ui, installLabel: reinstallOrInstall };
    }
  }

  // Registry order: well-known apps first (by the first matching word), then by name and id.
  const PRIORITY_MATCHERS = [['codex'], ['claude'], ['opencode'], ['kilo'], ['qwen'], ['github copilot', 'copilot']];

  function registryRank(agent) {
    const haystack = [agent && agent.name, agent && agent.id].map((v) => (typeof v === 'string' ? v : '')).join(' ').trim().toLowerCase();
    const rank = PRIORITY_MATCHERS.findIndex((words) => words.some((word) => haystack.includes(word)));
    return rank < 0 ? PRIORITY_MATCHERS.length : rank;
  }

  function sortRegistryAgents(agents) {
    const text = (v) => (typeof v === 'string' ? v : '');
    const compare = (a, b) => a.localeCompare(b, undefined, { sensitivity: 'base' });
    return (Array.isArray(agents) ? agents : []).slice().sort((a, b) =>
      registryRank(a) - registryRank(b) || compare(text(a?.name), text(b?.name)) || compare(text(a?.id), text(b?.id)));
  }

  return Object.freeze({
    SUPPORTED_MANAGED_INSTALL_HINT,
    codexAuthMethods,
    curatedManagedAuthFlow,
    terminalAuthUnavailableMessage,
    canConnectAuthMethod,
    isManagedAgentUsable,
    managedInstallUi,
    sortRegistryAgents,
  });
})();
