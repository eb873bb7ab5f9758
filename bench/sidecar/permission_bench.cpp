// What one ACP permission request costs the halvo-sidecar program of this build: each case is a
// "session/request_permission" line sent by a stand-in agent (this program, started by the
// sidecar with --agent), answered through the sidecar's real permission check. Per case, in a
// fresh sidecar: the wall time from the agent writing the line to reading the answer, the
// sidecar's CPU time over it, and its peak resident memory above what it held before.
//   P0 an execute call of a near-32 MiB title: refused by its kind alone, what the line costs
//   P1 a read whose text is a near-32 MiB hostile path (" file:%252541\" + "a/" x N)
//   P2 a 4 MiB note edit (its diff and its input each carry the text)
//   P3 a read naming near-32 MiB of short texts, past the message's bound on values
//   P4 a read built to cost the most: folders named, and long texts each read many ways
//      (encoded, escaped, a "file:" URI), till the check's limits refuse it
//   P5 a read of short texts just within the message's bound on values: the most it builds
//   P6 a read of empty objects just within that bound: the most memory per value
//   P7 a read of near-32 MiB of numbers, past the bound
//   P8 a read nested near-32 MiB deep, past the bound on depth
//   P9 a read whose text is a near-32 MiB JSON list of numbers (as function-call arguments come)
//   P10 a 15 KB patch of a note, given to apply_patch in a command list
//   P11 a 4 MiB patch of a note, the same way
//   P12 a near-32 MiB patch adding a file a line, till the check's limits refuse it
//   P13 a 4 MiB git diff of a note, whose added lines look like file lines
//   P14 4 MB of "diff --git a a a ... a" lines (4,000 names each): the most splits a line has
// A request past the message's bounds is refused unread: its answer is an error ("refused").
// Goal: each answered within 1 s, under 200 MiB above the sidecar's base. Exits 1 when an answer
// is not the one wanted.
//
//   permission_bench [--work DIR] [--case P1]
// Run from a Release build; the sidecar is looked up beside this one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "../support/timing.h"

namespace {

using namespace halvo;
using halvo::bench::Clock;
using halvo::bench::ms_since;
using nlohmann::json;
namespace fs = std::filesystem;

// The longest line the sidecar takes from an agent (acp_connection.cpp): the requests measured
// fill it.
constexpr size_t k_agent_line_bytes = size_t(32) << 20;

// The most JSON values the sidecar builds of one agent message (k_max_agent_message_values).
constexpr size_t k_message_values = size_t(1) << 18;

fs::path self_program() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    return fs::path(self);
}

// ---- the stand-in agent: answers initialize, session/new and session/prompt; a prompt naming
// a file asks permission for the tool call in it and answers "<option> <ms>".

void send_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void respond(const json& id, json result) { send_line(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump()); }

int run_agent() {
    std::string line;
    while (std::getline(std::cin, line)) {
        json message = json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("method") || !message.contains("id")) continue;
        const std::string method = message["method"];
        const json& id = message["id"];
        if (method == "initialize") {
            respond(id, {{"protocolVersion", 1}, {"agentCapabilities", json::object()}, {"authMethods", json::array()}});
        } else if (method == "session/new") {
            respond(id, {{"sessionId", "bench"}});
        } else if (method == "session/prompt") {
            std::string text = message["params"]["prompt"][0]["text"];
            std::string file = text.substr(text.rfind('\n') + 1);
            std::string answer = "hi";
            if (fs::is_regular_file(file)) {
                std::ifstream in(file, std::ios::binary);
                std::string tool_call((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                std::string request = R"({"jsonrpc":"2.0","id":"perm","method":"session/request_permission","params":{"sessionId":"bench","options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}],"toolCall":)" +
                                      tool_call + "}}";
                tool_call.clear();
                tool_call.shrink_to_fit();
                const auto start = Clock::now();
                send_line(request);
                request.clear();
                request.shrink_to_fit();
                std::string reply;
                while (std::getline(std::cin, reply))
                    if (reply.find("\"perm\"") != std::string::npos) break;
                const double ms = ms_since(start);
                json outcome = json::parse(reply, nullptr, false);
                // An error answer refuses the request as a whole, unread.
                std::string picked = !outcome.is_object()       ? "none"
                                     : outcome.contains("error") ? "refused"
                                     : outcome.value("result", json::object()).value("outcome", json::object()).value("optionId", "cancelled");
                answer = picked + " " + std::to_string(ms);
            }
            send_line(json{{"jsonrpc", "2.0"}, {"method", "session/update"},
                           {"params", {{"sessionId", "bench"},
                                       {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", answer}}}}}}}}
                          .dump());
            respond(id, {{"stopReason", "end_turn"}});
        } else {
            send_line(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "method not found"}}}}.dump());
        }
    }
    return 0;
}

// ---- the benchmark

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS").
long status_kib(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
    return -1;
}

// User and system CPU time of the process so far, in ms.
double cpu_ms(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::string rest = text.substr(text.rfind(')') + 2);
    std::istringstream fields(rest);
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

json query(const std::string& run_id, const std::string& prompt, const fs::path& notes) {
    json provider = {{"kind", "acp"}, {"enabled", true}, {"command", self_program().string()},
                     {"args", json::array({"--agent"})}, {"env", json::object()}, {"authEnv", nullptr}, {"apiKey", nullptr}};
    return {{"type", "query"}, {"runId", run_id}, {"prompt", prompt}, {"userPrompt", prompt}, {"halvoSessionId", "hs"},
            {"provider", "acp"}, {"providerSessionId", nullptr}, {"notesDir", notes.string()}, {"providerConfig", provider},
            {"history", json::array()}, {"attachments", nullptr},
            {"orchestration", {{"maxToolLoops", 4}, {"maxToolResultChars", 1000}}}};
}

// The text of the run's agent messages, or "" when it ended otherwise.
std::string run(Process& sidecar, const json& request) {
    if (!sidecar.write_stdin(request.dump() + "\n").ok()) return "";
    std::string text;
    while (true) {
        auto event = sidecar.next_event(std::chrono::minutes(10));
        if (!event.ok() || !*event || (*event)->kind == ProcessEvent::Kind::Exited) return "";
        if ((*event)->kind != ProcessEvent::Kind::StdoutLine) continue;
        json line = json::parse(without_line_end((*event)->line), nullptr, false);
        if (!line.is_object()) continue;
        if (line["type"] == "agent_message" && line["data"]["type"] == "text") text += line["data"]["text"].get<std::string>();
        if (line["type"] == "done") return text;
        if (line["type"] == "error") return "";
    }
}

struct Case {
    const char* name;
    std::string tool_call;
    const char* want;
};

// Whether the answer was the one wanted; the figures are printed against the goal.
bool measure(const Case& c, const fs::path& work, const fs::path& notes) {
    const fs::path file = work / "tool-call.json";
    std::ofstream(file, std::ios::binary) << c.tool_call;
    ProcessSpec spec;
    spec.program = self_program().parent_path() / "halvo-sidecar";
    spec.stdin_mode = Stdio::Pipe;
    spec.stdout_mode = Stdio::Pipe;
    spec.stderr_mode = Stdio::Null;
    spec.max_line_bytes = size_t(64) << 20;
    auto started = Process::spawn(spec);
    if (!started.ok()) {
        std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
        std::exit(1);
    }
    Process sidecar = std::move(started).release_value();
    if (run(sidecar, query("warm", "hello", notes)) != "hi") {  // the agent started, a run done
        std::fprintf(stderr, "the stand-in agent did not answer\n");
        std::exit(1);
    }
    const long base_kib = status_kib(sidecar.pid(), "VmRSS:");
    const double cpu_before = cpu_ms(sidecar.pid());
    std::string answer = run(sidecar, query("p", file.string(), notes));
    const double cpu = cpu_ms(sidecar.pid()) - cpu_before;
    const long peak_kib = status_kib(sidecar.pid(), "VmHWM:");
    sidecar.close_stdin();
    (void)sidecar.wait();
    std::string picked = answer.substr(0, answer.find(' '));
    double wall = answer.find(' ') == std::string::npos ? -1 : std::atof(answer.c_str() + answer.find(' ') + 1);
    double above_mib = double(peak_kib - base_kib) / 1024.0;
    bool met = wall >= 0 && wall < 1000 && above_mib < 200;
    std::printf("%s (%.1f MiB line): answered %s (want %s) in %.0f ms wall, %.0f ms sidecar CPU; peak %.1f MiB above a "
                "base of %.1f MiB (goal < 1 s, < 200 MiB): %s\n",
                c.name, double(c.tool_call.size()) / 1048576.0, picked.empty() ? "nothing" : picked.c_str(), c.want, wall, cpu,
                above_mib, double(base_kib) / 1024.0, met ? "met" : "MISSED");
    return picked == c.want;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--agent") == 0) return run_agent();
    fs::path work = fs::temp_directory_path() / "halvo-permission-bench";
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--work") == 0) work = argv[i + 1];
        if (std::strcmp(argv[i], "--case") == 0) only = argv[i + 1];
    }
    fs::remove_all(work);
    const fs::path notes = work / "vault";
    fs::create_directories(notes);
    std::ofstream(notes / "todo.md") << "# Todo\n";
    const std::string todo = (notes / "todo.md").string();
    const size_t room = k_agent_line_bytes - 4096;  // the request's own members

    std::string title = R"({"toolCallId":"p0","kind":"execute","title":")";
    title.append(room - title.size() - 2, 'a') += "\"}";

    std::string hostile = R"({"toolCallId":"p1","title":"Read","kind":"read","rawInput":{"p":" file:%252541\\)";
    while (hostile.size() + 2 + 3 < room) hostile += "a/";
    hostile += "\"}}";

    const std::string note((size_t(4) << 20) - 64, 'x');
    json edit = {{"toolCallId", "p2"}, {"title", "Edit todo.md"}, {"kind", "edit"},
                 {"locations", json::array({{{"path", todo}}})},
                 {"content", json::array({{{"type", "diff"}, {"path", todo}, {"oldText", "# Todo\n"}, {"newText", note}}})},
                 {"rawInput", {{"file_path", todo}, {"old_string", "# Todo\n"}, {"new_string", note}}}};

    std::string many = R"({"toolCallId":"p3","title":"Read","kind":"read","rawInput":{"paths":[)";
    while (many.size() + 6 + 3 < room) many += "\"a/b\",";
    many += "\"a/b\"]}}";

    json folders = json::object();
    for (int i = 0; i < 16; ++i) {
        fs::create_directories(notes / ("f" + std::to_string(i)));
        folders["d" + std::to_string(i)] = (notes / ("f" + std::to_string(i))).string();
    }
    std::string costly_text = " FILE:%252541\\";
    while (costly_text.size() < 8000) costly_text += "a/%252541\\";
    json costly = {{"toolCallId", "p4"}, {"title", "Read"}, {"kind", "read"}, {"rawInput", {{"folders", folders}, {"texts", json::array()}}}};
    for (int i = 0; i < 1900; ++i) costly["rawInput"]["texts"].push_back(costly_text + std::to_string(i));

    // The request's own values (its members, options and the call's) leave this many to fill.
    const size_t values_left = k_message_values - 64;
    std::string within = R"({"toolCallId":"p5","title":"Read","kind":"read","rawInput":{"paths":[)";
    for (size_t i = 0; i < values_left; ++i) within += i ? ",\"a/b\"" : "\"a/b\"";
    within += "]}}";

    std::string objects = R"({"toolCallId":"p6","title":"Read","kind":"read","rawInput":{"list":[)";
    for (size_t i = 0; i < values_left; ++i) objects += i ? ",{}" : "{}";
    objects += "]}}";

    std::string numbers = R"({"toolCallId":"p7","title":"Read","kind":"read","rawInput":{"numbers":[0)";
    while (numbers.size() + 2 + 3 < room) numbers += ",0";
    numbers += "]}}";

    std::string deep = R"({"toolCallId":"p8","title":"Read","kind":"read","rawInput":)";
    const size_t levels = (room - deep.size() - 1) / 2;
    deep += std::string(levels, '[') + std::string(levels, ']') + "}";

    std::string arguments = R"({"toolCallId":"p9","title":"Read","kind":"read","rawInput":{"arguments":"[0)";
    while (arguments.size() + 2 + 4 < room) arguments += ",0";
    arguments += "]\"}}";

    // A patch adding lines of note text full of words that look like paths.
    auto patch_edit = [&](const char* id, size_t bytes) {
        std::string patch = "*** Begin Patch\n*** Update File: todo.md\n@@\n # Todo\n";
        while (patch.size() < bytes) patch += "+- [ ] ask about ~/bin, ./scripts and /etc/hosts ($5 each)\n";
        patch += "*** End Patch\n";
        return json{{"toolCallId", id}, {"title", "Edit todo.md"}, {"kind", "edit"}, {"locations", json::array({{{"path", todo}}})},
                    {"rawInput", {{"command", json::array({"apply_patch", patch})}, {"workdir", notes.string()}}}}
            .dump();
    };

    std::string files = R"({"toolCallId":"p12","title":"Edit","kind":"edit","locations":[{"path":")" + todo +
                        R"("}],"rawInput":{"patch":"*** Begin Patch\n)";
    for (size_t i = 0; files.size() + 64 < room; ++i) files += "*** Add File: n" + std::to_string(i) + ".md\\n+x\\n";
    files += R"(*** End Patch\n"}})";

    auto diff_edit = [&](const char* id, std::string diff) {
        return json{{"toolCallId", id}, {"title", "Edit todo.md"}, {"kind", "edit"}, {"locations", json::array({{{"path", todo}}})},
                    {"rawInput", {{"file_path", todo}, {"diff", std::move(diff)}}}}
            .dump();
    };
    std::string added;
    size_t added_lines = 0;
    for (; added.size() < (size_t(4) << 20) - 256; ++added_lines) added += "+--- a/.envrc and +++ b/.git/config, ~/bin ($5 each)\n";
    const std::string git_diff = "diff --git a/todo.md b/todo.md\nindex 1111111..2222222 100644\n--- a/todo.md\n+++ b/todo.md\n@@ -1 +1," +
                                 std::to_string(added_lines + 1) + " @@\n # Todo\n" + added;
    std::string git_line = "diff --git a";
    for (int i = 1; i < 4000; ++i) git_line += " a";
    std::string git_lines;
    while (git_lines.size() < 4000000) git_lines += git_line + "\n";

    const Case cases[] = {
        {"P0 an execute call", std::move(title), "reject"},
        {"P1 a read of a hostile path", std::move(hostile), "reject"},
        {"P2 a 4 MiB note edit", edit.dump(), "allow"},
        {"P3 a read of many short texts", std::move(many), "refused"},
        {"P4 the costliest read", costly.dump(), "reject"},
        {"P5 a read of short texts at the bound", std::move(within), "reject"},
        {"P6 a read of empty objects at the bound", std::move(objects), "allow"},
        {"P7 a read of many numbers", std::move(numbers), "refused"},
        {"P8 a read nested deep", std::move(deep), "refused"},
        {"P9 a read of a JSON text of numbers", std::move(arguments), "reject"},
        {"P10 a 15 KB patch", patch_edit("p10", 15000), "allow"},
        {"P11 a 4 MiB patch", patch_edit("p11", (size_t(4) << 20) - 256), "allow"},
        {"P12 a patch adding many files", std::move(files), "reject"},
        {"P13 a 4 MiB git diff", diff_edit("p13", git_diff), "allow"},
        {"P14 4 MB of diff --git lines", diff_edit("p14", git_lines), "allow"},
    };
    bool answered = true;
    for (const auto& c : cases)
        if (only.empty() || std::string_view(c.name).starts_with(only + " ")) answered = measure(c, work, notes) && answered;
    fs::remove_all(work);
    return answered ? 0 : 1;
}
