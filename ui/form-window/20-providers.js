// Provider pieces both windows show: the descriptors' descriptions and the OpenRouter model
// check's request from the OpenRouter fields.

// Descriptor texts are plain text: `code` and **strong** spans become elements, nothing else is
// read as markup.
function setDescriptionText(element, text) {
  element.replaceChildren();
  for (const part of String(text).split(/(`[^`]+`|\*\*[^*]+\*\*)/)) {
    if (!part) continue;
    const code = part.length > 2 && part.startsWith('`') && part.endsWith('`');
    const strong = part.length > 4 && part.startsWith('**') && part.endsWith('**');
    if (code || strong) {
      const span = document.createElement(code ? 'code' : 'strong');
      span.textContent = code ? part.slice(1, -1) : part.slice(2, -2);
      element.appendChild(span);
    } else {
      element.appendChild(document.createTextNode(part));
    }
  }
}

function openRouterRequest() {
  const slug = trimmed('openrouter-provider-slug') || null;
  return {
    model: trimmed('openrouter-model') || providerUi()?.providerDefaultModel('openrouter-api', '') || '',
    apiKey: trimmed('openrouter-key') || null,
    providerSlug: slug,
    allowFallbacks: slug ? $('openrouter-allow-fallbacks').checked : null,
  };
}
