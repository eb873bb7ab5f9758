// The bot's answers, through its real long poll against a stand-in Bot API on 127.0.0.1:
//   - "/help": from the update queued at the server to its sendMessage received there (target p95
//     under 50 ms);
//   - a text message: the same span, with an AI run through the real halvo-sidecar and a fake
//     OpenAI-compatible provider in between (target p95 under 150 ms; the run's row is checked
//     again as soon as its close is announced, where 500 ms checks alone would take at least that).
// Updates go one at a time, each arriving while the loop's request is held open.
//
//   telegram_messages_bench [--runs N]
// Run from a Release build; halvo-sidecar is looked up beside this program.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "http/local_server.h"
#include "index/open_database.h"
#include "sidecar/sidecar_supervisor.h"
#include "state/app_handle.h"
#include "state/managed_state.h"
#include "telegram/fake_bot_api.h"
#include "telegram/poll_loop.h"
#include "telegram_messages/message_handling.h"
#include "run_bench_data.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string sse(const json& delta, const json& finish) {
    return "data: " + json{{"id", "c"}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}.dump() +
           "\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 100;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
    char pattern[] = "/tmp/halvo-telegram-messages-bench-XXXXXX";
    const fs::path work = mkdtemp(pattern);
    fs::create_directories(work / "vault");

    testing::LocalServer provider;
    provider.server().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
            const std::string body = sse({{"content", "Otters sleep holding paws."}}, nullptr) +
                                     sse(json::object(), "stop") + "data: [DONE]\n\n";
            sink.write(body.data(), body.size());
            sink.done();
            return true;
        });
    });

    Database database = must(open_database(work / "index.db", 8), "open index");
    HalvoConfig config = default_config();
    config.notesDir = (work / "vault").string();
    ProviderConfig openai;
    openai.kind = "openai-api";
    openai.enabled = true;
    openai.apiKey = "sk-bench";
    openai.baseUrl = provider.base_url() + "/v1";
    openai.model = "bench-model";
    config.providers = {openai};
    config.telegram.enabled = true;
    config.telegram.linkedUserId = 7;
    config.telegram.linkedChatId = 70;
    auto state = std::make_shared<AppState>(work / ".halvo.json", work, DbConnection(database.release()), config);
    auto tasks = std::make_shared<TaskPool>(2);
    auto app = std::make_shared<AppHandle>(std::make_shared<NullEmitter>(), tasks);
    app->states().manage(state);
    app->hooks().handle_telegram_update = [](AppHandle& handle, const TelegramBotApi& api, const TelegramUpdate& update) {
        return handle_telegram_update(handle, api, update);
    };
    set_sidecar_launcher({beside_this_program("halvo-sidecar"), std::chrono::milliseconds(10000)});
    must(spawn_sidecar(app), "sidecar");

    testing::FakeBotApi fake;
    TelegramBotApi api(fake.base_url(), fake.token(), make_telegram_http_client(fake.base_url()));
    auto task = spawn_telegram_poll_task(app, api);
    int64_t update_id = 0;
    size_t replies = 0;
    auto answer_time = [&](const std::string& text) {
        fake.wait_until([](testing::FakeBotApi& f) { return f.polls_in_flight() == 1; });
        const auto queued = Clock::now();
        fake.queue_update({{"update_id", ++update_id},
                           {"message", {{"chat", {{"id", 70}, {"type", "private"}}}, {"from", {{"id", 7}}}, {"text", text}}}});
        ++replies;
        if (!fake.wait_until([&](testing::FakeBotApi& f) { return f.calls_of("sendMessage").size() >= replies; })) {
            std::fprintf(stderr, "no reply to %s\n", text.c_str());
            std::exit(1);
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - queued).count();
    };
    std::vector<double> help;
    for (int i = 0; i < runs; ++i) help.push_back(answer_time("/help"));
    report("\"/help\" queued to sendMessage received (target p95 < 50 ms)", help);

    std::vector<double> ai;
    for (int i = 0; i < runs; ++i) ai.push_back(answer_time("How do otters sleep, part " + std::to_string(i) + "?"));
    report("text message queued to AI reply received (target p95 < 150 ms)", ai);

    task->abort();
    task->wait();
    shutdown_sidecar();
    tasks->wait_idle();
    app.reset();
    tasks.reset();
    fs::remove_all(work);
    return 0;
}
