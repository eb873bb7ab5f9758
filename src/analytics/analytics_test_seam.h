// For tests only: the application key in place of the build's (empty restores the build's).
#pragma once

#include <string>

namespace halvo {

void set_analytics_app_key_for_tests(std::string key);

}  // namespace halvo
