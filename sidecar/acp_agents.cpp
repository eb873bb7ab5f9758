/*
 * Runs external ACP agents as child processes and turns their JSON-RPC traffic into the events a
 * run or a sign-in request reports. Agents are cached by launch settings in m_agents, and one
 * keeper thread both starts the processes and ends the idle or dead ones. A query takes an agent,
 * loads or opens a session, attaches a SessionSink under the session id and sends the prompt.
 * While the prompt is pending, the agent's notifications and file or permission requests find
 * their run through that sink. m_mutex guards the agent map and the launch queue, and each agent
 * has its own mutex for its sessions and use count; where both are held, m_mutex is taken first.
 */
#include "acp_agents.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "acp_connection.h"
#include "core/utf8.h"
#include "http_run.h"
#include "permission_policy.h"
#include "run_metrics.h"
#include "vault_tools.h"

namespace halvo::sidecar {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto k_initialize_timeout = 10s;
constexpr auto k_session_timeout = 60s;
constexpr auto k_authenticate_timeout = 5min;
constexpr auto k_prompt_timeout = 24h;  // a turn may work long; abort ends it sooner
// Counted from the end of the last use. The keeper checks about every 30 seconds, so an agent may
// outlive the limit by roughly that much.
constexpr auto k_idle_limit = 10min;
// An error with this code from session/new or session/prompt is reported as a need to sign in, not
// as a failure.
constexpr int64_t k_auth_required = -32000;
// 4 MiB for the whole file, even when the agent asks for just a few of its lines. A file of
// exactly this size is still read.
constexpr uintmax_t k_max_read_bytes = 4u << 20;
constexpr uint64_t k_max_refusal_chars = 1000;  // a refusal may quote a whole tool call

// What one active session reports to: the run its prompt belongs to.
struct SessionSink {
    // Borrowed from the caller of run_query, which takes the sink out of the agent's sessions
    // before it returns.
    RunHandle* run = nullptr;
    std::string notes_dir;
    // Set by the abort callback while permission requests may be reading it, hence atomic.
    // Permission requests that come after it are answered as cancelled.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> replaying{false};  // a loaded session's history comes back first: not this run's
    // Becomes true at the first non-empty text chunk, so the generation phase is announced once
    // per run.
    bool generating = false;
    uint64_t response_chars = 0;
    uint64_t tool_calls = 0;
    // Full paths of files read or written through the fs methods. Being a set, it counts a file
    // once when it is read and later written under the same path.
    std::set<std::string> touched;
    // Paths relative to the vault, in the order of their first write and without duplicates.
    std::vector<std::string> saved;
};

// Converts the authMethods of the initialize reply into the records sent with auth_required and
// auth_methods. A missing or malformed list gives an empty array, and entries that are not objects
// are skipped. Methods of type "terminal" also carry launch arguments and environment, with empty
// defaults; any other type becomes kind "agent".
json page_methods(const json& init) {
    json methods = json::array();
    auto list = init.find("authMethods");
    if (list == init.end() || !list->is_array()) return methods;
    for (const auto& method : *list) {
        if (!method.is_object()) continue;
        json record = {{"id", text_member(method, "id")},
                       {"label", text_member(method, "name")},
                       {"description", text_member(method, "description")},
                       {"fields", json::array()}};
        if (text_member(method, "type") == "terminal") {
            record["kind"] = "terminal";
            auto args = method.find("args");
            record["launchArgs"] = args != method.end() && args->is_array() ? *args : json::array();
            record["replaceLaunchArgs"] = false;
            auto env = method.find("env");
            record["launchEnv"] = env != method.end() && env->is_object() ? *env : json::object();
        } else {
            record["kind"] = "agent";
        }
        methods.push_back(std::move(record));
    }
    return methods;
}

// Falls back to the code when the agent sent no message: code -5 with an empty message gives "the
// agent answered with error -5".
std::string rpc_text(const RpcError& error) {
    return error.message.empty() ? fmt::format("the agent answered with error {}", error.code) : error.message;
}

// Adds the written file to both lists of the sink: the full path for the file count, the
// vault-relative path with forward slashes for savedNotePaths.
void record_saved(SessionSink& sink, const std::string& notes_dir, const fs::path& target) {
    std::error_code ec;
    const std::string relative = target.lexically_relative(fs::canonical(notes_dir, ec)).generic_string();
    sink.touched.insert(target.string());
    if (std::find(sink.saved.begin(), sink.saved.end(), relative) == sink.saved.end()) sink.saved.push_back(relative);
}

// Answers fs/read_text_file with the whole text or a range of lines. The path must resolve inside
// notes_dir. The sink may be null, when the request names no attached session; the read then goes
// uncounted.
Result<json> read_text_file(const json& params, const std::string& notes_dir, SessionSink* sink) {
    fs::path path = TRY(resolve_absolute_in_vault(notes_dir, text_member(params, "path")));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return Error(fmt::format("not a file: {}", text_member(params, "path")));
    // On failure file_size returns the largest uintmax_t, so a file whose size cannot be read is
    // refused here too.
    if (fs::file_size(path, ec) > k_max_read_bytes) return Error("file too large to read");
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // JSON strings must be valid UTF-8, and dumping one that is not would throw, so the bytes are
    // converted before they enter the reply.
    std::string text = lossy_utf8(bytes.str());
    // Lines are numbered from 1. An absent or non-integer value becomes 0, which means from the
    // start for `line` and no limit for `limit`.
    int64_t line = params.contains("line") && params["line"].is_number_integer() ? params["line"].get<int64_t>() : 0;
    int64_t limit = params.contains("limit") && params["limit"].is_number_integer() ? params["limit"].get<int64_t>() : 0;
    if (line > 1 || limit > 0) {
        std::istringstream lines(text);
        std::string out, current;
        int64_t number = 0, taken = 0;
        while (std::getline(lines, current)) {
            if (++number < std::max<int64_t>(line, 1)) continue;
            if (limit > 0 && taken == limit) break;
            out += current + "\n";
            ++taken;
        }
        text = out;
    }
    if (sink) sink->touched.insert(path.string());
    return json{{"content", text}};
}

}  // namespace

// One running agent process with the sessions now in use on it. `mutex` guards sessions, last_used
// and active; the other fields are filled in by launch before the agent enters the map.
struct AcpAgent {
    std::string key;
    // Kept apart from the key, so that a changed sign-in environment replaces the process under
    // the same key instead of adding a second one beside it.
    std::map<std::string, std::string> auth_env;
    // The vault the process was launched for. It is not part of the key, so later sessions may
    // belong to another vault; their sink's notes_dir then takes precedence.
    std::string notes_dir;
    std::shared_ptr<AcpConnection> connection;
    // The initialize result. It stays an empty object when the agent sent no object, and then no
    // capability is found and no sign-in method listed.
    json init = json::object();
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SessionSink>> sessions;
    SteadyClock::time_point last_used = SteadyClock::now();
    int active = 0;

    // Returns shared ownership, so a message being handled keeps its sink even if the run detaches
    // it meanwhile. Null means that no run is attached to this session.
    std::shared_ptr<SessionSink> sink(const std::string& id) {
        std::lock_guard lock(mutex);
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    }
    void attach(const std::string& id, std::shared_ptr<SessionSink> sink) {
        std::lock_guard lock(mutex);
        sessions[id] = std::move(sink);
    }
    void detach(const std::string& id) {
        std::lock_guard lock(mutex);
        sessions.erase(id);
    }
    bool can_load() const {
        auto caps = init.find("agentCapabilities");
        return caps != init.end() && caps->is_object() && caps->value("loadSession", false) == true;
    }
    // The capability counts when agentCapabilities.auth.logout is an object, which may be empty;
    // `true` or null there does not count.
    bool can_logout() const {
        auto caps = init.find("agentCapabilities");
        if (caps == init.end() || !caps->is_object()) return false;
        auto auth = caps->find("auth");
        return auth != caps->end() && auth->is_object() && auth->contains("logout") && (*auth)["logout"].is_object();
    }
    // Keeps the agent from being ended as idle while a request uses it.
    struct Use {
        std::shared_ptr<AcpAgent> agent;
        explicit Use(std::shared_ptr<AcpAgent> a) : agent(std::move(a)) {
            std::lock_guard lock(agent->mutex);
            ++agent->active;
        }
        // The idle time restarts when a use ends, so a turn longer than the idle limit does not
        // make its agent idle at once. The lock is released before the `agent` member lets go of
        // its reference, so the mutex is not destroyed while locked.
        ~Use() {
            std::lock_guard lock(agent->mutex);
            --agent->active;
            agent->last_used = SteadyClock::now();
        }
    };
};

namespace {

// The object's member, or an empty object; never copied, as a message may be most of 32 MiB.
const json& member_or_empty(const json& object, const char* key) {
    // Static because the function returns a reference, which must stay valid after the call.
    static const json k_empty = json::object();
    auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() ? *found : k_empty;
}

// Translates a session/update notification into events of the attached run. Updates for an unknown
// session, or those replayed while a session loads, are dropped, as are kinds other than message
// chunks and tool calls.
void on_update(AcpAgent& agent, const json& params) {
    auto sink = agent.sink(text_member(params, "sessionId"));
    if (!sink || sink->replaying || !sink->run) return;
    const json& update = member_or_empty(params, "update");
    std::string kind = text_member(update, "sessionUpdate");
    if (kind == "agent_message_chunk") {
        const json& content = member_or_empty(update, "content");
        if (text_member(content, "type") != "text") return;
        std::string text = text_member(content, "text");
        if (text.empty()) return;
        if (!sink->generating) {
            sink->generating = true;
            sink->run->emit({{"type", "run_status"}, {"phase", "generation"}});
        }
        sink->response_chars += count_chars(text);
        sink->run->emit({{"type", "agent_message"}, {"data", {{"type", "text"}, {"text", std::move(text)}}}});
    } else if (kind == "tool_call") {
        ++sink->tool_calls;
        const json& raw_input = member_or_empty(update, "rawInput");
        json input = raw_input.is_object() ? raw_input : json::object();
        // Without a usable rawInput, the first location's path stands in as the input, so the
        // event still shows which file the tool call concerns.
        if (input.empty())
            if (auto locations = update.find("locations"); locations != update.end() && locations->is_array() &&
                                                            !locations->empty())
                input["path"] = text_member((*locations)[0], "path");
        // The title is preferred as the name; the tool's kind is used when there is none.
        std::string name = text_member(update, "title");
        if (name.empty()) name = text_member(update, "kind");
        json block = {{"type", "tool_use"}, {"id", text_member(update, "toolCallId")}, {"name", std::move(name)}, {"input", std::move(input)}};
        sink->run->emit({{"type", "agent_message"},
                         {"data", {{"type", "assistant"}, {"message", {{"content", json::array({std::move(block)})}}}}}});
    }
}

// Answers a request made by the agent; each branch sends one response, as the agent waits on the
// id. The error codes are JSON-RPC's: -32602 for bad parameters, -32603 for an internal failure,
// -32601 for an unknown method.
void on_agent_request(AcpAgent& agent, AcpConnection& connection, const json& id, const std::string& method,
                      const json& params) {
    auto sink = agent.sink(text_member(params, "sessionId"));
    // A request without an attached session is judged against the vault the agent was launched
    // for.
    std::string notes_dir = sink ? sink->notes_dir : agent.notes_dir;
    if (method == "session/request_permission") {
        auto answer = answer_permission(params, sink && sink->cancelled, notes_dir);
        // The agent hears only "rejected"; the user is told which place was refused and why.
        if (!answer.refusal.empty() && sink && sink->run && !sink->replaying)
            sink->run->emit({{"type", "agent_message"},
                             {"data", {{"type", "permission_refused"},
                                       {"toolCallId", text_member(member_or_empty(params, "toolCall"), "toolCallId")},
                                       {"reason", cut_to_chars(std::move(answer.refusal), k_max_refusal_chars)}}}});
        connection.respond(id, answer.outcome);
    } else if (method == "fs/read_text_file") {
        auto read = read_text_file(params, notes_dir, sink.get());
        if (read.ok()) connection.respond(id, *read);
        else connection.respond_error(id, -32602, read.error().message());
    } else if (method == "fs/write_text_file") {
        // The steps of this chain depend on their order: the path is resolved, then the content
        // checked, and the file is written after both passed. An empty string is valid content.
        auto target = resolve_agent_write_target(notes_dir, text_member(params, "path"));
        if (!target.ok()) {
            connection.respond_error(id, -32602, target.error().message());
        } else if (!params.contains("content") || !params["content"].is_string()) {
            connection.respond_error(id, -32602, "content is required");
        } else if (auto written = write_vault_file(*target, params["content"].get_ref<const std::string&>()); !written.ok()) {
            connection.respond_error(id, -32603, written.error().message());
        } else {
            // Recorded after the write succeeded, so savedNotePaths does not name a file whose
            // write failed.
            if (sink) record_saved(*sink, notes_dir, *target);
            connection.respond(id, json::object());
        }
    } else {
        connection.respond_error(id, -32601, fmt::format("method not found: {}", method));
    }
}

// Identifies an agent by what its process is started with. JSON quoting keeps the parts distinct:
// command "a b" without arguments and command "a" with argument "b" give different keys. The
// authentication environment is left out, and agent_for compares it separately.
std::string launch_key(const ProviderSettings& settings) {
    return json{{"command", settings.command}, {"args", settings.args}, {"env", settings.env}}.dump();
}

}  // namespace

AcpAgents::AcpAgents(LineWriter& writer) : m_writer(writer) {
    // Started in the constructor's body, when the members the loop uses have been constructed.
    m_keeper = std::thread([this] { idle_loop(); });
}

AcpAgents::~AcpAgents() {
    shutdown();
    // A std::thread destroyed while still joinable terminates the program, so the keeper is joined
    // once shutdown has told it to stop.
    if (m_keeper.joinable()) m_keeper.join();
}

// Refuses further launches and stops the cached agents. The map is swapped out under the lock and
// the connections stopped outside it, so a slow stop does not hold up other users of m_mutex. A
// second call finds the map empty.
void AcpAgents::shutdown() {
    std::map<std::string, std::shared_ptr<AcpAgent>> agents;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        agents.swap(m_agents);
    }
    m_cv.notify_all();
    for (auto& [key, agent] : agents)
        if (agent->connection) agent->connection->stop();
}

// The keeper's loop: wakes for a queued launch, for shutdown or after 30 seconds, runs the
// launches, then sweeps the agents.
void AcpAgents::idle_loop() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        m_cv.wait_for(lock, 30s, [&] { return m_stopping || !m_launch_queue.empty(); });
        auto queue = std::move(m_launch_queue);
        m_launch_queue.clear();
        // Launch tasks run without m_mutex, so starting a process does not block requests that
        // look up another agent or queue a launch.
        lock.unlock();
        for (auto& task : queue) task();
        lock.lock();
        for (auto it = m_agents.begin(); it != m_agents.end();) {
            // This copy keeps the agent, and the mutex locked below, alive after the map entry is
            // erased.
            std::shared_ptr<AcpAgent> agent = it->second;
            std::unique_lock agent_lock(agent->mutex);
            bool idle = agent->active == 0 && SteadyClock::now() - agent->last_used > k_idle_limit;
            // An agent whose process has ended is left in the map while a request still uses it; a
            // later sweep removes it, unless agent_for has replaced it first.
            bool dead = agent->active == 0 && !agent->connection->alive();
            agent_lock.unlock();
            if (idle || dead) {
                agent->connection->stop();
                it = m_agents.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Starts the process and performs the initialize handshake. It blocks the calling thread until
// both are done and does not put the agent in the map; agent_for does that.
Result<std::shared_ptr<AcpAgent>> AcpAgents::launch(const ProviderSettings& settings, const std::string& notes_dir) {
    if (settings.command.find_first_not_of(" \t") == std::string::npos) return Error("the ACP agent has no command");
    auto agent = std::make_shared<AcpAgent>();
    agent->key = launch_key(settings);
    agent->auth_env = settings.auth_env;
    agent->notes_dir = notes_dir;
    AgentLaunch spec{settings.command, settings.args, settings.env, notes_dir};
    // Applied after the ordinary environment, so an authentication value wins over one of the same
    // name.
    for (const auto& [name, value] : settings.auth_env) spec.env[name] = value;
    // The agent owns its connection, which is given these callbacks; capturing a shared pointer
    // could make the two keep each other alive for good.
    std::weak_ptr<AcpAgent> weak = agent;
    auto on_notification = [weak](const std::string& method, const json& params) {
        if (auto a = weak.lock(); a && method == "session/update") on_update(*a, params);
    };
    auto on_request = [weak](const json& id, const std::string& method, const json& params) {
        auto a = weak.lock();
        if (a && a->connection) on_agent_request(*a, *a->connection, id, method, params);
    };
    // Started on the keeper thread: the agent's parent-death signal follows the thread that
    // started it, and request threads end long before the agent should.
    std::promise<Result<std::shared_ptr<AcpConnection>>> started;
    auto future = started.get_future();
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return Error("the sidecar is stopping");
        // Capturing locals by reference works because launch waits on the future below before they
        // go out of scope.
        m_launch_queue.push_back([&] { started.set_value(AcpConnection::start(spec, on_notification, on_request)); });
    }
    m_cv.notify_all();
    agent->connection = TRY(future.get());
    json init_params = {{"protocolVersion", 1},
                        {"clientCapabilities",
                         {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"auth", {{"terminal", true}}}}},
                        {"clientInfo", {{"name", "halvo"}, {"version", "0.1.0"}}}};
    auto reply = agent->connection->request("initialize", init_params, k_initialize_timeout);
    // Both a failed request and an error reply end the launch, and the process is stopped here
    // because no map entry exists through which it could be stopped later.
    if (!reply.ok() || reply->error) {
        agent->connection->stop();
        std::string why = reply.ok() ? rpc_text(*reply->error) : reply.error().message();
        return Error(fmt::format("the ACP agent did not start: {}", why));
    }
    if (reply->result && reply->result->is_object()) agent->init = *reply->result;
    return agent;
}

// Returns the cached agent for these settings, or replaces it when `fresh` is set, its connection
// is dead or its authentication environment differs.
Result<std::shared_ptr<AcpAgent>> AcpAgents::agent_for(const ProviderSettings& settings, const std::string& notes_dir,
                                                       bool fresh) {
    std::string key = launch_key(settings);
    std::shared_ptr<AcpAgent> old;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_agents.find(key);
        if (it != m_agents.end()) {
            bool usable = !fresh && it->second->connection->alive() && it->second->auth_env == settings.auth_env;
            if (usable) return it->second;
            old = it->second;
            m_agents.erase(it);
        }
    }
    // From here to the insertion m_mutex must stay free: launch locks it itself, and the keeper
    // needs it to pick up the launch.
    if (old) old->connection->stop();
    auto agent = TRY(launch(settings, notes_dir));
    std::lock_guard lock(m_mutex);
    m_agents[key] = agent;
    return agent;
}

// Carries one query through from agent to final event. It ends with done, error or auth_required,
// or without a final event of its own when the run was aborted.
void AcpAgents::run_query(const QueryRequest& query, RunHandle& run) {
    auto started = SteadyClock::now();
    RunMetrics metrics;
    metrics.endpointKind = "other";
    run.emit({{"type", "run_status"}, {"phase", "context"}});
    auto fail = [&](const std::string& error) {
        run.emit({{"type", "error"}, {"provider", query.provider}, {"error", error}});
    };
    if (!query.provider_config) return fail("No ACP agent is configured.");
    auto agent_result = agent_for(*query.provider_config, query.notes_dir, false);
    if (!agent_result.ok()) return fail(agent_result.error().message());
    std::shared_ptr<AcpAgent> agent = std::move(agent_result).release_value();
    // Held until the function returns, so the keeper does not end the agent during a long turn.
    AcpAgent::Use use(agent);
    auto& connection = *agent->connection;

    auto sink = std::make_shared<SessionSink>();
    sink->run = &run;
    sink->notes_dir = query.notes_dir;
    std::string session_id;
    json session_params = {{"cwd", query.notes_dir}, {"mcpServers", json::array()}};
    if (query.provider_session_id && !query.provider_session_id->empty() && agent->can_load()) {
        sink->replaying = true;
        // Attached before the request, as the agent sends the old conversation while loading;
        // `replaying` makes on_update discard it instead of showing it as new output.
        agent->attach(*query.provider_session_id, sink);
        json load = session_params;
        load["sessionId"] = *query.provider_session_id;
        auto loaded = connection.request("session/load", load, k_session_timeout);
        // A failed load is not reported. session_id stays empty, so a new session is opened below
        // and the history goes into the prompt instead.
        if (loaded.ok() && !loaded->error) session_id = *query.provider_session_id;
        else agent->detach(*query.provider_session_id);
        sink->replaying = false;
    }
    bool new_session = session_id.empty();
    if (new_session) {
        auto opened = connection.request("session/new", session_params, k_session_timeout);
        if (!opened.ok()) return fail(fmt::format("the ACP agent failed: {}", opened.error().message()));
        if (opened->error) {
            if (opened->error->code == k_auth_required) {
                run.emit({{"type", "auth_required"}, {"provider", query.provider}, {"methods", page_methods(agent->init)},
                          {"error", opened->error->message.empty() ? "Sign in to the agent to continue."
                                                                   : opened->error->message}});
                return;
            }
            return fail(rpc_text(*opened->error));
        }
        session_id = text_member(*opened->result, "sessionId");
        if (session_id.empty()) return fail("the ACP agent opened no session");
        // The id comes from the agent's reply, so unlike a loaded session this one can be attached
        // only now.
        agent->attach(session_id, sink);
    }

    std::string text = query.attachments ? attached_files_block(*query.attachments) : std::string();
    if (!text.empty() && !query.prompt.empty()) text += "\n\n";
    text += query.prompt;
    // A loaded session already holds the earlier turns, so the transcript is added for a new one
    // alone. With one user turn "Hi" and the prompt "More", the text is the heading, a blank line,
    // "User: Hi", a blank line and "More".
    if (new_session && !query.history.empty()) {
        std::string transcript = "Earlier in this conversation:\n";
        for (const auto& turn : query.history)
            transcript += fmt::format("\n{}: {}\n", turn.role == "user" ? "User" : "Assistant", turn.content);
        text = transcript + "\n" + text;
    }
    // Counts the text as sent, transcript included. historyChars below counts the query's turns
    // even when a loaded session made sending them unnecessary.
    metrics.promptChars = count_chars(text);
    metrics.historyTurns = query.history.size();
    for (const auto& turn : query.history) metrics.historyChars += count_chars(turn.content);
    metrics.attachmentCount = query.attachments ? query.attachments->size() : 0;
    metrics.contextPrepMs = ms_since(started);
    run.emit({{"type", "run_status"}, {"phase", "reasoning"}});

    // Weak, so an abort callback that outlives the turn does not keep the connection alive.
    std::weak_ptr<AcpConnection> weak_connection = agent->connection;
    run.on_abort([sink, weak_connection, session_id] {
        // Set before the cancel is sent, so a permission request arriving after that is already
        // answered as cancelled.
        sink->cancelled = true;
        if (auto c = weak_connection.lock()) (void)c->notify("session/cancel", {{"sessionId", session_id}});
    });
    auto provider_started = SteadyClock::now();
    auto reply = connection.request(
        "session/prompt", {{"sessionId", session_id}, {"prompt", json::array({{{"type", "text"}, {"text", text}}})}},
        k_prompt_timeout);
    metrics.providerMs = ms_since(provider_started);
    auto returned = SteadyClock::now();
    // Done before the outcome is examined, so that every return below leaves no sink behind that
    // points at this run.
    agent->detach(session_id);
    if (run.aborted()) return;
    if (!reply.ok()) return fail(fmt::format("the ACP agent failed: {}", reply.error().message()));
    if (reply->error) {
        if (reply->error->code == k_auth_required) {
            run.emit({{"type", "auth_required"}, {"provider", query.provider}, {"methods", page_methods(agent->init)},
                      {"error", rpc_text(*reply->error)}});
            return;
        }
        return fail(rpc_text(*reply->error));
    }
    metrics.toolCallCount = sink->tool_calls;
    metrics.responseChars = sink->response_chars;
    metrics.notesFileCount = sink->touched.size();
    metrics.providerReturnToDoneMs = ms_since(returned);
    metrics.totalMs = ms_since(started);
    run.emit({{"type", "done"},
              {"provider", query.provider},
              {"halvoSessionId", query.halvo_session_id},
              {"providerSessionId", session_id},
              {"metrics", to_json(metrics)},
              {"savedNotePaths", sink->saved}});
}

// Finds out whether the agent needs a sign-in by trying to open a session. Success gives an empty
// method list, the sign-in error gives the agent's methods, and anything else is reported as an
// error. The session opened here gets no sink, so its updates are dropped.
void AcpAgents::auth_prepare(const json& request) {
    json origin = origin_of(request);
    std::string provider = text_member(request, "provider");
    auto answer_error = [&](const std::string& error) {
        m_writer.write({{"type", "error"}, {"origin", origin}, {"provider", provider}, {"error", error}});
    };
    auto settings = provider_settings_from_json(request.value("providerConfig", json(nullptr)));
    if (!settings.ok() || !*settings) return answer_error("No ACP agent is configured.");
    std::string notes_dir = text_member(request, "notesDir");
    auto agent = agent_for(**settings, notes_dir, false);
    if (!agent.ok()) return answer_error(agent.error().message());
    AcpAgent::Use use(*agent);
    auto opened = (*agent)->connection->request("session/new", {{"cwd", notes_dir}, {"mcpServers", json::array()}},
                                                k_session_timeout);
    if (!opened.ok()) return answer_error(fmt::format("the ACP agent failed: {}", opened.error().message()));
    json methods = json::array();
    if (opened->error) {
        if (opened->error->code != k_auth_required) return answer_error(rpc_text(*opened->error));
        methods = page_methods((*agent)->init);
    }
    m_writer.write({{"type", "auth_methods"}, {"origin", origin}, {"provider", provider}, {"methods", methods}});
}

// Reports that the sign-in has begun, then ends with either auth_failed or auth_complete. The
// restarted agent stays in the map, so a later query with the same settings and authentication
// environment uses the process that signed in.
void AcpAgents::authenticate(const json& request) {
    json origin = origin_of(request);
    std::string provider = text_member(request, "provider");
    auto failed = [&](const std::string& error) {
        m_writer.write({{"type", "auth_failed"}, {"origin", origin}, {"provider", provider}, {"error", error}});
    };
    m_writer.write({{"type", "auth_status"}, {"origin", origin}, {"provider", provider}, {"isAuthenticating", true},
                    {"error", nullptr}, {"output", json::array()}});
    auto settings = provider_settings_from_json(request.value("providerConfig", json(nullptr)));
    if (!settings.ok() || !*settings) return failed("No ACP agent is configured.");
    // Restarted, so the agent sees the authentication environment it was just given.
    auto agent = agent_for(**settings, text_member(request, "notesDir"), true);
    if (!agent.ok()) return failed(agent.error().message());
    AcpAgent::Use use(*agent);
    auto reply = (*agent)->connection->request("authenticate", {{"methodId", text_member(request, "methodId")}},
                                               k_authenticate_timeout);
    if (!reply.ok()) return failed(reply.error().message());
    if (reply->error) return failed(rpc_text(*reply->error));
    m_writer.write({{"type", "auth_complete"}, {"origin", origin}, {"provider", provider}});
}

// Logs out where the agent supports it and ends its process. If none is running, agent_for starts
// one so that it can be told to log out. auth_disconnected is sent whatever the outcome, even when
// no agent could be started.
void AcpAgents::auth_disconnect(const json& request) {
    json origin = origin_of(request);
    std::string provider = text_member(request, "provider");
    auto settings = provider_settings_from_json(request.value("providerConfig", json(nullptr)));
    if (settings.ok() && *settings && !(*settings)->command.empty()) {
        auto agent = agent_for(**settings, text_member(request, "notesDir"), false);
        if (agent.ok()) {
            if ((*agent)->can_logout()) (void)(*agent)->connection->request("logout", json::object(), k_session_timeout);
            {
                // Taken out of the map before the stop, so a request looking it up from now on
                // does not receive an agent that is about to end.
                std::lock_guard lock(m_mutex);
                m_agents.erase((*agent)->key);
            }
            (*agent)->connection->stop();
        }
    }
    m_writer.write({{"type", "auth_disconnected"}, {"origin", origin}, {"provider", provider}});
}

}  // namespace halvo::sidecar
