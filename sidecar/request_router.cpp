/*
 * Parses each input line, picks a handler by its "type" and sends answers through the shared
 * writer. Aborts, provider states and sign-in refusals are handled on the calling thread; queries
 * and "acp" sign-in requests run on detached threads. Those threads reach the client, the run
 * registry and the agents through `this`, so the router must outlive them.
 */
#include "request_router.h"

#include <thread>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/json_reader.h"
#include "http_run.h"
#include "provider_endpoints.h"
#include "provider_states.h"
#include "query_request.h"

namespace halvo::sidecar {

using nlohmann::json;

namespace {

// Runs `work` on a thread of its own; a fault in it ends as a diagnostic, never as a crash.
template <typename Fn>
void spawn(Fn work) {
    // The thread outlives the call that started it, so `work` must own the request data it uses;
    // the callers capture shared pointers for that. An exception leaving a thread would end the
    // process, hence the catch inside it.
    std::thread([work = std::move(work)]() mutable {
        try {
            work();
        } catch (const std::exception& e) {
            log_dev(fmt::format("request failed: {}", e.what()));
        }
    }).detach();
}

}  // namespace

// The registry and the agents write through the same writer, which is held by reference and must
// outlive the router.
RequestRouter::RequestRouter(LineWriter& writer) : m_writer(writer), m_runs(writer), m_acp(writer) {}

void RequestRouter::handle_line(std::string_view line) {
    if (is_ascii_blank(line)) return;
    json request = parse_json_or_discarded(line);
    // Valid JSON that is not an object, such as [], gets the same answer as broken text. There is
    // no origin to send back here.
    if (request.is_discarded() || !request.is_object()) {
        m_writer.write({{"type", "error"}, {"error", "request is not a JSON object"}});
        return;
    }
    std::string type = text_member(request, "type");
    // Only the type is logged, since the request itself can hold API keys.
    log_dev(fmt::format("request {}", type.empty() ? "(no type)" : type));
    if (type == "query") return start_query(request);
    if (type == "abort") return abort_run(request);
    if (type == "describe_providers") return describe_providers(request);
    if (type == "auth_prepare" || type == "authenticate" || type == "auth_disconnect") return answer_auth(request, type);
    m_writer.write({{"type", "error"}, {"origin", origin_of(request)},
                    {"error", fmt::format("unknown request type: {}", type)}});
}

void RequestRouter::shutdown() {
    // The order matters: runs are told to stop first, then the writer closes, so whatever the
    // agents still produce while shutting down comes after the close.
    m_runs.abort_all();
    m_writer.close();
    m_acp.shutdown();
}

void RequestRouter::start_query(const json& request) {
    auto parsed = query_request_from_json(request);
    if (!parsed.ok()) {
        json line = {{"type", "error"}, {"provider", text_member(request, "provider")}, {"error", parsed.error().message()}};
        std::string run_id = text_member(request, "runId");
        // runId is left out when empty, as in the error for a query without one; a bad
        // providerConfig still reports the run it belongs to.
        if (!run_id.empty()) line["runId"] = run_id;
        m_writer.write(line);
        return;
    }
    auto query = std::make_shared<QueryRequest>(std::move(parsed).release_value());
    // Registered here, before the next line is read, so an abort that follows always finds it.
    auto run = m_runs.start(query->run_id);
    spawn([this, query, run] {
        std::string kind = query->provider_config ? query->provider_config->kind : query->provider;
        // A configuration without a kind falls back to the query's provider: an empty kind with
        // provider "acp" runs as "acp".
        if (kind.empty()) kind = query->provider;
        if (auto http = find_http_kind(kind)) {
            run_http_query(m_client, *query, *http, *run);
        } else if (kind == "acp") {
            m_acp.run_query(*query, *run);
        } else {
            std::string error = kind.empty() ? std::string("No AI provider is selected.")
                              : kind == "claude" || kind == "codex"
                                  ? fmt::format("{} is not available on Linux.", provider_label(kind))
                                  : fmt::format("{} cannot run in this version of Halvo.", provider_label(kind));
            run->emit({{"type", "error"}, {"provider", query->provider}, {"error", error}});
        }
        m_runs.finish(run);
    });
}

void RequestRouter::abort_run(const json& request) {
    std::string run_id = text_member(request, "runId");
    if (run_id.empty()) {
        m_writer.write({{"type", "error"}, {"error", "abort needs the runId of the run to stop"}});
        return;
    }
    // An unknown id is only logged, with no answer line: the run may have ended before its abort
    // was read.
    if (!m_runs.abort(run_id)) log_dev(fmt::format("abort: no run {}", run_id));
}

void RequestRouter::describe_providers(const json& request) {
    json states = json::array();
    if (auto list = request.find("providerConfigs"); list != request.end() && list->is_array()) {
        for (const auto& item : *list) {
            auto settings = provider_settings_from_json(item);
            // Null and malformed entries are skipped, so the answer can hold fewer states than the
            // request had configurations. Each state names its kind, but its position need not
            // match the request's.
            if (settings.ok() && *settings) states.push_back(provider_runtime_state(**settings));
        }
    }
    m_writer.write({{"type", "provider_runtime_states"}, {"origin", origin_of(request)}, {"states", states}});
}

void RequestRouter::answer_auth(const json& request, const std::string& type) {
    std::string provider = text_member(request, "provider");
    if (provider == "acp") {
        // `request` refers to a local of handle_line that is gone once this returns, so the thread
        // gets its own copy.
        auto shared = std::make_shared<json>(request);
        spawn([this, shared, type] {
            if (type == "auth_prepare") m_acp.auth_prepare(*shared);
            else if (type == "authenticate") m_acp.authenticate(*shared);
            else m_acp.auth_disconnect(*shared);
        });
        return;
    }
    std::string error = fmt::format("{} does not sign in inside Halvo.", provider_label(provider));
    // A failed sign-in has its own answer type; "auth_prepare" and "auth_disconnect" get a plain
    // "error".
    std::string answer = type == "authenticate" ? "auth_failed" : "error";
    m_writer.write({{"type", answer}, {"origin", origin_of(request)}, {"provider", provider}, {"error", error}});
}

}  // namespace halvo::sidecar
