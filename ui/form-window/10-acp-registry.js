// The curated ACP agent picker both windows show: the registry as last read, the chosen mode and
// agent, the picker's options and the install progress line.

// An answer without an agent list counts as an empty registry.
const acpRegistryCatalogOf = (answer) => (answer && Array.isArray(answer.agents)
  ? { version: answer.version || '', fetchedAt: answer.fetchedAt || '', agents: answer.agents }
  : { version: '', fetchedAt: '', agents: [] });

let acpRegistryCatalog = acpRegistryCatalogOf(null);

function currentAcpMode() {
  return $('acp-install-mode').value === 'manual' ? 'manual' : 'managed';
}

function selectedRegistryAgent() {
  const id = $('acp-registry-agent').value;
  return id ? acpRegistryCatalog.agents.find((agent) => agent.id === id) || null : null;
}

// With `keepUnlisted`, a wanted agent the registry no longer lists is added and stays chosen;
// otherwise the placeholder is chosen.
function populateAcpRegistryOptions(preferredId, { keepUnlisted = false } = {}) {
  const select = $('acp-registry-agent');
  const agents = acpUi() ? acpUi().sortRegistryAgents(acpRegistryCatalog.agents) : acpRegistryCatalog.agents;
  select.replaceChildren();
  const placeholder = document.createElement('option');
  placeholder.value = '';
  placeholder.textContent = agents.length > 0 ? 'Choose curated ACP agent' : 'No ACP registry agents available';
  select.appendChild(placeholder);
  for (const agent of agents) {
    const option = document.createElement('option');
    option.value = String(agent.id);
    option.textContent = `${agent.name} ${agent.version}` + (agent.distribution ? ` • ${agent.distribution}` : '');
    select.appendChild(option);
  }
  const listed = Boolean(preferredId) && agents.some((agent) => agent.id === preferredId);
  if (preferredId && !listed && keepUnlisted) {
    const option = document.createElement('option');
    option.value = preferredId;
    option.textContent = preferredId;
    select.appendChild(option);
  }
  select.value = preferredId && (listed || keepUnlisted) ? preferredId : '';
}

function onAcpInstallProgress(event) {
  const payload = event && event.payload ? event.payload : {};
  if (!payload.agentId || payload.agentId !== $('acp-registry-agent').value) return;
  $('acp-registry-status').textContent = String(payload.message || 'Installing ACP agent…');
}
