// The build's constants, defined in a file the build writes (build_info_values.cpp in the build
// tree) so that only that file changes when the revision does.
#pragma once

#include <string_view>

namespace halvo::build_values {

extern const std::string_view k_version;
extern const std::string_view k_profile;
extern const std::string_view k_git_commit;
extern const bool k_git_dirty;
extern const std::string_view k_built_at;
extern const std::string_view k_source_root;
extern const std::string_view k_manifest_dir;

}  // namespace halvo::build_values
