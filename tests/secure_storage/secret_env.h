// Test helpers for the secret store: environment variables set for one test and restored after
// it, and a fixture whose secrets file lives in a temporary folder.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "secure_storage/age_format.h"
#include "secure_storage/age_test_seam.h"
#include "support/test_support.h"

namespace halvo::testing {

// Sets or unsets variables; every one touched gets its old value back when the object goes away.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, old] : m_saved) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (m_saved.count(name)) return;
        const char* old = std::getenv(name.c_str());
        m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> m_saved;
};

// The file back end with a passphrase, the secrets file in a fresh folder, a low work factor.
class SecretsFileTest : public ::testing::Test {
protected:
    SecretsFileTest() {
        set_age_write_work_factor_for_tests(10);
        env.unset("HALVO_SECRET_BACKEND");
        env.set("HALVO_SECRETS_PASSPHRASE", "test passphrase");
        env.set("HALVO_SECRETS_FILE", secrets_path().string());
    }
    ~SecretsFileTest() override { set_age_write_work_factor_for_tests(k_age_default_work_factor); }

    std::filesystem::path secrets_path() const { return temp / "data" / ".halvo.secrets.age"; }

    TempDir temp;
    ScopedEnv env;
};

}  // namespace halvo::testing
