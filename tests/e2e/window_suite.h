// One window session of the built program serving every case of a suite, in the order written:
// each case starts from where the one before left the window. The folder and the session are
// static, so a test program holds one such suite.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/test_support.h"
#include "window_driver.h"

namespace halvo::testing {

// A script's part that gathers the page's security-policy violations and unhandled rejections in
// `window.__faults`, set up once a page load.
inline const std::string k_record_faults =
    "window.__faults = window.__faults || [];"
    "if (!window.__watching) { window.__watching = true;"
    "  document.addEventListener('securitypolicyviolation', (e) => window.__faults.push(e.violatedDirective + ' ' + e.blockedURI));"
    "  window.addEventListener('unhandledrejection', (e) => window.__faults.push('rejection ' + e.reason)); }";

class WindowSuite : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(window->started());
        // A loaded machine starts the window and what it talks to slowly.
        ASSERT_TRUE(window->set_script_timeout(std::chrono::seconds(90)));
    }

    // The program's own data folder, and its configuration written there before the window opens.
    static std::filesystem::path app_data() { return *dir / "data" / "app.halvo.desktop"; }
    static void write_config(const nlohmann::json& config) { write_file(app_data() / ".halvo.json", config.dump()); }

    // What k_record_faults gathered in the page shown now.
    static nlohmann::json faults() { return window->run("const done = arguments[0]; done(window.__faults || []);"); }

    static inline std::unique_ptr<TempDir> dir;
    static inline std::unique_ptr<WindowDriver> window;
};

}  // namespace halvo::testing
