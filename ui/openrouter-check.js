// The OpenRouter model check shared by Settings and set-up: which answer a request may reuse, the
// check itself with its state, and how its panel shows a report. Each page keeps its own element
// ids, its text for a request not ready to check, and when it checks.
window.HalvoOpenRouterCheck = (() => {
  'use strict';

  // Requests that differ only in what the check ignores share one answer.
  function requestKey(request) {
    return [request.model || '', request.apiKey || '', request.providerSlug || '', request.allowFallbacks === false ? 'no-fallbacks' : 'fallbacks'].join('\n');
  }

  function contextLengthLabel(n) {
    if (n < 1000) return String(n);
    const k = n / 1000;
    return (Number.isInteger(k) ? String(k) : k.toFixed(1)) + 'K';
  }

  // [label, tone] in the order they show.
  function reportTags(report) {
    const tags = [[report.supportsTools ? 'Tools' : 'No tools', report.supportsTools ? 'ok' : 'bad']];
    for (const [field, label] of [['supportsImages', 'Images'], ['supportsFiles', 'Files'], ['supportsAudio', 'Audio'], ['supportsVideo', 'Video'],
      ['supportsStructuredOutput', 'Structured output'], ['supportsReasoning', 'Reasoning']]) {
      if (report[field] === true) tags.push([label, 'ok']);
    }
    if (report.provider && report.provider.name) tags.push([`Provider: ${report.provider.name}`, '']);
    if (report.contextLength) tags.push([`Context: ${contextLengthLabel(report.contextLength)}`, '']);
    return tags;
  }

  // Checks `request` into `state` ({ key, status, result, error }), calling `render` when the
  // status changes. A newer check started meanwhile owns the state: the older one answers null and
  // leaves it alone.
  async function runCheck(state, request, { invoke, errorText, render }) {
    const key = requestKey(request);
    Object.assign(state, { key, status: 'checking', result: null, error: '' });
    render();
    try {
      const report = await invoke('check_openrouter_model_capabilities', { request });
      if (state.key !== key) return null;
      state.result = report || null;
      state.status = report && report.supportsTools === true ? 'ok' : 'error';
      state.error = state.status === 'ok' ? '' : report?.message || '';
    } catch (error) {
      if (state.key !== key) return null;
      Object.assign(state, { status: 'error', result: null, error: errorText(error) });
    }
    render();
    return state.result;
  }

  // Shows `state` on a page's panel: the panel's state, the refresh button, the copy and one
  // `tagClass` element a tag. `idleText` stands while the request is not `ready` to check.
  function showReport({ panel, copy, tags, refresh, tagClass, idleText }, state, ready) {
    const status = ready ? state.status : 'idle';
    panel.dataset.state = status;
    tags.replaceChildren();
    refresh.disabled = !ready || status === 'checking';
    if (!ready) copy.textContent = idleText;
    else if (status === 'checking') copy.textContent = 'Checking OpenRouter support...';
    else if (status === 'error') copy.textContent = state.error || 'Could not check this model.';
    else if (status === 'ok' && state.result) {
      copy.textContent = state.result.message || '';
      for (const [label, tone] of reportTags(state.result)) {
        const element = document.createElement('span');
        element.className = tagClass + (tone ? ' ' + tone : '');
        element.textContent = label;
        tags.appendChild(element);
      }
    } else copy.textContent = 'Enter a model to check tool and input support.';
  }

  return { requestKey, contextLengthLabel, reportTags, runCheck, showReport };
})();
