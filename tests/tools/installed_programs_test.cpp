// The application as `cmake --install` lays it out under a fresh prefix: the installed programs
// find the helpers they start beside themselves and the vector extension under lib/halvo.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attachments/pdf_fixtures.h"
#include "attachments/text_extraction.h"
#include "core/process.h"
#include "sidecar/sidecar_supervisor.h"
#include "support/test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class InstalledApplication : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_prefix = new TempDir();
        const char* build = std::getenv("HALVO_BINARY_DIR");
        ASSERT_NE(build, nullptr);
        ProcessSpec spec;
        spec.program = "cmake";
        spec.args = {"--install", build, "--prefix", s_prefix->path().string()};
        ASSERT_OK_AND_ASSIGN(auto installed, run_process(spec));
        ASSERT_TRUE(installed.status.success()) << installed.standard_error;
    }
    static void TearDownTestSuite() {
        delete s_prefix;
        s_prefix = nullptr;
    }

    InstalledApplication() {
        write_file(m_data / ".halvo.json", json{{"notesDir", (m_data / "vault").string()}, {"dbPath", "index.db"}}.dump());
        fs::create_directories(m_data / "vault");
    }

    // The installed halvo-cli against the test's data folder, `input` on its standard input.
    Result<ProcessOutput> cli(std::vector<std::string> args, std::string_view input = {}) {
        ProcessSpec spec;
        spec.program = s_prefix->path() / "bin" / "halvo-cli";
        spec.args = {"--data-dir", m_data.path().string()};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stdio::Pipe;
        spec.env_overrides = {{"HALVO_DEV_LOG", "0"}};
        return run_process(spec, input);
    }

    static TempDir* s_prefix;
    TempDir m_data;
};

TempDir* InstalledApplication::s_prefix = nullptr;

// `halvo_programs` is what `make run` and `make install` build: a program the application starts
// must be in it, or a fresh build runs without it and its install fails.
TEST_F(InstalledApplication, EveryProgramTheApplicationStartsIsInTheSetAndInstalledBesideIt) {
    const std::string set = ":" HALVO_PROGRAMS ":";
    const fs::path bin = s_prefix->path() / "bin";
    for (std::string_view program : {std::string_view("halvo"), k_sidecar_executable, k_pdf_text_helper}) {
        SCOPED_TRACE(program);
        EXPECT_NE(set.find(":" + std::string(program) + ":"), std::string::npos) << set;
        EXPECT_EQ(::access((bin / program).c_str(), X_OK), 0);
    }
    EXPECT_TRUE(fs::is_regular_file(s_prefix->path() / "lib" / "halvo" / "vec0.so"));
}

// A session's question reaches the sidecar: without one the answer would be "sidecar not started".
TEST_F(InstalledApplication, TheInstalledCommandLineStartsItsSidecar) {
    ASSERT_OK_AND_ASSIGN(auto session, cli({"--sidecar"}, "abort_query {\"runId\":\"ghost\"}\n"));
    EXPECT_EQ(session.status, (ExitStatus{0, std::nullopt})) << session.standard_error;
    EXPECT_NE(session.standard_error.find(R"(event sidecar_status {"state":"running")"), std::string::npos)
        << session.standard_error;
    EXPECT_EQ(session.standard_output, "error run not found: ghost\n");
}

// The PDF's text comes from the helper beside the program; the index opens with the installed
// vector extension.
TEST_F(InstalledApplication, TheInstalledCommandLineReadsAPdf) {
    write_file(m_data / "in" / "report.pdf", pdf_with_text("Quarterly figures for the installed build"));
    ASSERT_OK_AND_ASSIGN(auto imported, cli({"import_attachment", json{{"filePath", (m_data / "in" / "report.pdf").string()}}.dump()}));
    ASSERT_TRUE(imported.status.success()) << imported.standard_error;
    auto answer = json::parse(imported.standard_output);
    EXPECT_EQ(answer["mimeType"], "application/pdf");
    ASSERT_TRUE(answer["extractedText"].is_string()) << imported.standard_output << imported.standard_error;
    EXPECT_NE(answer["extractedText"].get<std::string>().find("Quarterly figures for the installed build"), std::string::npos);
}

}  // namespace
}  // namespace halvo::testing
