// Test helpers for the secret store: environment variables set for one test and restored after
// it, and a fixture whose secrets file lives in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include "secure_storage/age_format.h"
#include "secure_storage/age_test_seam.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvo::testing {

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
