// Fixtures for the ACP tests: fake tools and a fake login shell.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace halvo::testing {

inline void write_executable(const std::filesystem::path& path, std::string_view text) {
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

// A login shell that answers from files in `dir`: "{flag}.out" is printed, "{flag}.code" is the
// exit status (1 when absent), "{flag}.hang" makes it wait; each call appends "{flag} {tool}" to
// "calls".
inline std::filesystem::path write_fake_shell(const std::filesystem::path& dir) {
    const std::filesystem::path shell = dir / "fake-shell";
    write_executable(shell, "#!/bin/sh\n"
                            "d='" + dir.string() + "'\n"
                            "echo \"$1 $4\" >> \"$d/calls\"\n"
                            "[ -f \"$d/$1.hang\" ] && exec /bin/sleep 60\n"
                            "[ -f \"$d/$1.out\" ] && /bin/cat \"$d/$1.out\"\n"
                            "[ -f \"$d/$1.code\" ] && exit \"$(/bin/cat \"$d/$1.code\")\"\n"
                            "exit 1\n");
    return shell;
}

}  // namespace halvo::testing
