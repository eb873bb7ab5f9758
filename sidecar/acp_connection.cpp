/*
 * Starts a child process and carries JSON-RPC both ways over its standard input and output. One
 * reader thread parses each output line and either hands it to a handler or stores it in the slot
 * of the request it answers. A caller of request() registers a slot in m_pending, writes its line,
 * then sleeps on m_cv until the slot is filled, the connection closes or time runs out. m_mutex
 * guards the slots, the id counter and the closed flag, while m_write_mutex only keeps written
 * lines whole. Closing is final: m_closed is never reset.
 */
#include "acp_connection.h"

#include <signal.h>

#include <fmt/format.h>

#include "core/bounded_json.h"
#include "line_writer.h"

namespace halvo::sidecar {

using nlohmann::json;

namespace {

// An agent's largest messages carry a file it writes (4 MiB at most) or a piece of its reply, as
// JSON, where escaping can make a text up to six times longer. A longer line ends the connection.
constexpr size_t k_max_agent_line_bytes = size_t(32) << 20;

}  // namespace

Result<std::shared_ptr<AcpConnection>> AcpConnection::start(const AgentLaunch& launch, NotificationHandler on_notification,
                                                            RequestHandler on_request) {
    ProcessSpec spec;
    spec.program = launch.command;
    spec.args = launch.args;
    spec.new_process_group = true;
    spec.parent_death_signal = SIGKILL;
    spec.env_overrides = launch.env;
    if (!launch.cwd.empty()) spec.cwd = launch.cwd;
    spec.stdin_mode = Stdio::Pipe;
    spec.stdout_mode = Stdio::Pipe;
    // The agent's own diagnostics may carry its credentials: they are not kept.
    spec.stderr_mode = Stdio::Null;
    spec.max_line_bytes = k_max_agent_line_bytes;
    auto process = Process::spawn(spec);
    if (!process.ok()) return Error(fmt::format("starting the agent {}: {}", launch.command, process.error().message()));
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<AcpConnection> connection(new AcpConnection());
    connection->m_process = std::make_unique<Process>(std::move(process).release_value());
    connection->m_pid = connection->m_process->pid();
    connection->m_on_notification = std::move(on_notification);
    connection->m_on_request = std::move(on_request);
    // Started last, because read_loop() uses m_process and the handlers without a lock. It gets a
    // raw pointer: a shared one would keep the connection alive for as long as the thread runs.
    // The destructor's join keeps the pointer valid.
    connection->m_reader = std::thread([raw = connection.get()] { raw->read_loop(); });
    return connection;
}

AcpConnection::~AcpConnection() {
    // Must come before the join: the reader leaves its loop only when the process's events end or
    // fail.
    stop();
    if (m_reader.joinable()) m_reader.join();
}

void AcpConnection::read_loop() {
    while (true) {
        auto event = m_process->next_event();
        if (!event.ok()) log_dev(fmt::format("acp: {}", event.error().message()));
        if (!event.ok() || !*event || (*event)->kind == ProcessEvent::Kind::Exited) break;
        if ((*event)->kind != ProcessEvent::Kind::StdoutLine) continue;
        json message;
        {
            // Let go before the message is handled: a line may be 32 MiB.
            const std::string line = std::move((*event)->line);
            message = read_message(without_line_end(line));
        }
        // Drops discarded values, and also valid JSON that is not an object, such as an array or a
        // bare number.
        if (!message.is_object()) continue;
        try {
            handle_message(message);
        } catch (const std::exception& e) {
            // An exception leaving the thread's function would end the whole sidecar, so one bad
            // message costs only itself.
            log_dev(fmt::format("acp: message not handled: {}", e.what()));
        }
    }
    fail_pending();
}

json AcpConnection::read_message(std::string_view line) {
    BoundedJson read = parse_bounded_json(line, {k_max_agent_message_values, k_max_agent_message_depth});
    using Outcome = BoundedJson::Outcome;
    if (read.outcome == Outcome::Parsed || read.outcome == Outcome::Malformed) return std::move(read.value);
    const std::string why =
        read.outcome == Outcome::TooManyValues
            ? fmt::format("the message holds more than k_max_agent_message_values ({}) JSON values", k_max_agent_message_values)
            : fmt::format("the message nests deeper than k_max_agent_message_depth ({}) levels", k_max_agent_message_depth);
    log_dev(fmt::format("acp: {}", why));
    // Refused unread, but not left unanswered: the agent (or our own request) would wait on it.
    json head = top_level_scalars(line, {"id", "method"});
    auto id = head.find("id");
    if (id == head.end()) return json(json::value_t::discarded);  // a notification
    if (head.contains("method")) {
        respond_error(*id, -32600, why);
        return json(json::value_t::discarded);
    }
    // Shaped like an answer from the agent, so handle_message() delivers it to the waiting
    // request() as an RpcError, instead of leaving that caller to its timeout.
    return {{"id", std::move(*id)}, {"error", {{"code", -32600}, {"message", "the agent's answer was refused: " + why}}}};
}

void AcpConnection::handle_message(const json& message) {
    auto method = message.find("method");
    if (method != message.end() && method->is_string()) {
        // Not copied: a message may be most of a 32 MiB line.
        static const json k_no_params = json::object();
        auto found = message.find("params");
        const json& params = found != message.end() ? *found : k_no_params;
        // Handlers run without m_mutex held, so they may call respond(). They must not wait in
        // request(): this same thread would have to deliver the answer. The references end with
        // the message, so a handler that answers later needs its own copies.
        if (message.contains("id")) m_on_request(message["id"], method->get<std::string>(), params);
        else m_on_notification(method->get<std::string>(), params);
        return;
    }
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) return;
    RpcReply reply;
    if (auto error = message.find("error"); error != message.end() && error->is_object()) {
        RpcError rpc;
        if (auto code = error->find("code"); code != error->end() && code->is_number_integer()) rpc.code = code->get<int64_t>();
        if (auto text = error->find("message"); text != error->end() && text->is_string()) rpc.message = text->get<std::string>();
        reply.error = rpc;
    } else {
        // A missing "result" becomes null, so a reply without an error has a result set.
        reply.result = message.value("result", json(nullptr));
    }
    std::lock_guard lock(m_mutex);
    auto pending = m_pending.find(id->get<int64_t>());
    // The slot is gone once its request timed out; a late answer is dropped here.
    if (pending == m_pending.end()) return;
    pending->second = std::move(reply);
    // All requests share m_cv, so each one wakes and checks its own slot.
    m_cv.notify_all();
}

void AcpConnection::fail_pending() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_cv.notify_all();
}

Result<void> AcpConnection::send(const json& message) {
    // Without indentation, dump() escapes line breaks inside texts, so the appended one is the
    // only one in the line. Invalid UTF-8 is replaced, where the default would throw.
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Separate from m_mutex, so a write that blocks does not keep the reader from storing answers.
    std::lock_guard lock(m_write_mutex);
    auto written = m_process->write_stdin(line);
    if (!written.ok()) return Error("the agent's input is closed");
    return {};
}

Result<RpcReply> AcpConnection::request(const std::string& method, const json& params, std::chrono::milliseconds timeout) {
    int64_t id;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return Error("the agent stopped");
        id = m_next_id++;
        // Registered before sending, since the answer may arrive before send() returns and would
        // find no slot.
        m_pending[id] = std::nullopt;
    }
    auto forget = [&] {
        std::lock_guard lock(m_mutex);
        m_pending.erase(id);
    };
    if (auto sent = send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}); !sent.ok()) {
        forget();
        return sent.error();
    }
    std::unique_lock lock(m_mutex);
    bool answered = m_cv.wait_for(lock, timeout, [&] { return m_pending[id].has_value() || m_closed; });
    std::optional<RpcReply> reply = std::move(m_pending[id]);
    m_pending.erase(id);
    // Checked before the closed state: an answer that came just before the agent exited still
    // counts.
    if (reply) return std::move(*reply);
    // The seconds are cut, not rounded: a timeout of 1500 ms reads "within 1 s".
    if (!answered) return Error(fmt::format("the agent did not answer {} within {} s", method,
                                            std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    return Error("the agent stopped");
}

Result<void> AcpConnection::notify(const std::string& method, const json& params) {
    return send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

void AcpConnection::respond(const json& id, const json& result) {
    (void)send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

void AcpConnection::respond_error(const json& id, int64_t code, const std::string& message) {
    (void)send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

bool AcpConnection::alive() const {
    std::lock_guard lock(m_mutex);
    return !m_closed;
}

void AcpConnection::stop() {
    // The agent leads its own process group: end everything it started too.
    if (m_pid > 0) ::kill(-m_pid, SIGKILL);
    if (m_process) (void)m_process->kill(SIGKILL);
    // Wakes waiting requests now, without depending on the reader to notice the exit; its own
    // later call changes nothing.
    fail_pending();
}

}  // namespace halvo::sidecar
