// The built-in provider table. Fields left out of an entry take their defaults
// (`defaultEnabled` false, `visibleInUi` true, optional texts absent, no model options).
#include "provider_runtime/provider_descriptor.h"

namespace halvo {

namespace {

// Adding or changing an entry is checked only when the table is first read, not at build time. An
// entry without `kind`, `label`, `executionKind`, `sessionKind` or `authMode`, or with an
// enumeration text outside the accepted ones, stops the process there. A misspelt optional key is
// ignored, so the field quietly takes its default. The `acp` entry shows how this reads: with no
// `visibleInUi` it is shown, and with no `modelOptions` its list is empty. The raw string ends
// only at its `json` delimiter, so quotes, backticks and parentheses such as "(ACP)" need no
// escapes inside the texts.
constexpr std::string_view k_provider_descriptor_json = R"json([
  {
    "kind": "claude",
    "label": "Claude Code",
    "settingsLabel": "Claude Code login",
    "settingsDescription": "Best if you already use Claude Code and want Halvo to reuse that login.",
    "setupLabel": "Claude Code",
    "setupDescription": "Use your existing Claude Code login. No API key needed — just run `claude login` in Terminal first.",
    "executionKind": "agent_runtime",
    "sessionKind": "provider_native",
    "authMode": "external",
    "defaultEnabled": false,
    "visibleInUi": false,
    "unavailableText": "run: claude login",
    "defaultModel": "claude-sonnet-4-6",
    "modelOptions": [
      { "value": "claude-sonnet-4-6", "label": "claude-sonnet-4-6 (default)" },
      { "value": "claude-opus-4-6", "label": "claude-opus-4-6" },
      { "value": "claude-haiku-4-5", "label": "claude-haiku-4-5" }
    ]
  },
  {
    "kind": "codex",
    "label": "Codex / ChatGPT+",
    "settingsLabel": "Codex / ChatGPT subscription",
    "settingsDescription": "Use the Codex CLI with your existing ChatGPT or Codex access.",
    "executionKind": "agent_runtime",
    "sessionKind": "provider_native",
    "authMode": "external",
    "defaultEnabled": false,
    "visibleInUi": false,
    "unavailableText": "install codex CLI",
    "defaultModel": "gpt-5.4-mini",
    "modelOptions": [
      { "value": "gpt-5.4-mini", "label": "gpt-5.4-mini (default)" },
      { "value": "gpt-5.4", "label": "gpt-5.4" },
      { "value": "gpt-5.2", "label": "gpt-5.2" }
    ]
  },
  {
    "kind": "acp",
    "label": "Existing AI app (ACP)",
    "settingsLabel": "Existing AI app or subscription (ACP)",
    "settingsDescription": "Connect an AI app or subscription through ACP. If you have ChatGPT/Codex, Claude Code, Kimi Code, or another ACP-capable app, choose it from the ACP app list.",
    "setupLabel": "Use another AI app",
    "setupDescription": "Use an AI app or subscription you already have, including Claude Code, Codex, Kimi Code, OpenCode, or another app that supports ACP.",
    "executionKind": "agent_runtime",
    "sessionKind": "provider_native",
    "authMode": "in_app",
    "defaultEnabled": true,
    "unconfiguredText": "not configured",
    "unavailableText": "finish ACP setup in Settings"
  },
  {
    "kind": "openai-api",
    "label": "OpenAI-compatible",
    "settingsLabel": "OpenAI-compatible API",
    "settingsDescription": "Use OpenAI or another OpenAI-compatible chat-completions API, including LM Studio, Ollama, and local/custom endpoints.",
    "setupLabel": "OpenAI-compatible API",
    "setupDescription": "Use OpenAI or another OpenAI-compatible chat-completions API, including LM Studio, Ollama, and local/custom endpoints.",
    "executionKind": "raw_api",
    "sessionKind": "halvo_managed",
    "authMode": "config",
    "unconfiguredText": "not configured",
    "unavailableText": "check credentials",
    "defaultModel": "gpt-5-mini"
  },
  {
    "kind": "anthropic-api",
    "label": "Anthropic-compatible",
    "settingsLabel": "Anthropic-compatible API",
    "settingsDescription": "Use Anthropic or another Anthropic-compatible Messages API endpoint.",
    "setupLabel": "Anthropic-compatible API",
    "setupDescription": "Use Anthropic or another Anthropic-compatible Messages API endpoint.",
    "executionKind": "raw_api",
    "sessionKind": "halvo_managed",
    "authMode": "config",
    "unconfiguredText": "not configured",
    "unavailableText": "check credentials",
    "defaultModel": "claude-sonnet-4-6"
  },
  {
    "kind": "openrouter-api",
    "label": "OpenRouter",
    "settingsLabel": "OpenRouter API",
    "settingsDescription": "Use OpenRouter with optional provider routing. Leave provider blank to let OpenRouter route normally.",
    "setupLabel": "OpenRouter API",
    "setupDescription": "Use OpenRouter with optional provider routing. Leave provider blank to let OpenRouter route normally.",
    "executionKind": "raw_api",
    "sessionKind": "halvo_managed",
    "authMode": "config",
    "unconfiguredText": "not configured",
    "unavailableText": "check credentials",
    "defaultModel": "moonshotai/kimi-k2.6"
  },
  {
    "kind": "halvo-cloud",
    "label": "Halvo Cloud",
    "settingsLabel": "Halvo Cloud",
    "settingsDescription": "Halvo Cloud uses a fixed vetted chat model and embedding model. No model selection is exposed here.",
    "setupLabel": "Halvo Cloud",
    "setupDescription": "Managed Halvo provider with vetted defaults. Chat and embeddings are locked to Halvo-selected models.",
    "executionKind": "raw_api",
    "sessionKind": "halvo_managed",
    "authMode": "config",
    "visibleInUi": false,
    "unconfiguredText": "not configured",
    "unavailableText": "check credentials",
    "defaultModel": "gpt-4o-mini"
  },
  {
    "kind": "kimi-coding",
    "label": "Kimi Coding",
    "settingsLabel": "Kimi Coding",
    "executionKind": "raw_api",
    "sessionKind": "halvo_managed",
    "authMode": "config",
    "visibleInUi": false,
    "unconfiguredText": "not configured",
    "unavailableText": "check credentials",
    "defaultModel": "kimi-for-coding"
  }
]
)json";

}  // namespace

// Returns a view of the literal without a copy. The literal has static storage and the constant is
// constexpr, so the view is valid at any time, even while other globals are still being
// initialised. The order of the array is the order in which the list and the pages see the
// providers, so moving an entry moves it there too. Keep each `kind` unique, as it is now, because
// lookup goes by that text alone and a second entry with the same one would make the answer
// ambiguous.
std::string_view embedded_provider_descriptor_json() { return k_provider_descriptor_json; }

}  // namespace halvo
