# Writes the build's constants to OUTPUT (run at every build by the halvo_build_info target).
# The file is rewritten only when the revision or the dirty flag changed, so an unchanged tree
# rebuilds nothing; the build time is the time of the build that saw that revision first.
# Inputs: OUTPUT, SOURCE_ROOT, MANIFEST_DIR, VERSION, PROFILE.
find_package(Git QUIET)
set(commit "0000000")
set(dirty false)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${SOURCE_ROOT} OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${out}" 0 7 commit)
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${SOURCE_ROOT} OUTPUT_VARIABLE status RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND NOT status STREQUAL "")
      set(dirty true)
    endif()
  endif()
endif()

set(key "${VERSION}|${PROFILE}|${commit}|${dirty}|${SOURCE_ROOT}|${MANIFEST_DIR}")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} old_key REGEX "^// key: " LIMIT_COUNT 1)
  if(old_key STREQUAL "// key: ${key}")
    return()
  endif()
endif()

string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUTPUT}.new "// Written by build_info_stamp.cmake; do not edit.
// key: ${key}
#include \"commands/build_info_values.h\"

namespace halvo::build_values {

const std::string_view k_version = R\"halvo(${VERSION})halvo\";
const std::string_view k_profile = R\"halvo(${PROFILE})halvo\";
const std::string_view k_git_commit = R\"halvo(${commit})halvo\";
const bool k_git_dirty = ${dirty};
const std::string_view k_built_at = R\"halvo(${built_at})halvo\";
const std::string_view k_source_root = R\"halvo(${SOURCE_ROOT})halvo\";
const std::string_view k_manifest_dir = R\"halvo(${MANIFEST_DIR})halvo\";

}  // namespace halvo::build_values
")
file(RENAME ${OUTPUT}.new ${OUTPUT})
