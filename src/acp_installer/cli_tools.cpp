/*
 * Picks the distribution of a registry agent that fits this build and finds command-line tools on
 * the machine. The file-local search goes from cheap to costly and back to fixed places: PATH, the
 * login shell, then version managers' folders under HOME, and the first hit wins. CliToolSearch
 * puts a memory in front of it, while locate_cli_tool calls it directly. require_package_runner
 * joins the two halves: it takes a resolved distribution and asks the search for the runner that
 * its kind needs.
 */
#include "acp_installer/cli_tools.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "core/environment.h"
#include "core/process.h"
#include "core/utf8.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// A shell whose start-up files hang must not hold up the agent list or an install.
constexpr std::chrono::seconds k_shell_time_limit{5};

bool path_exists(const fs::path& path) {
    // The verdict is the error code alone, so a dangling link counts as absent, and so does a path
    // that may not be reached.
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::string login_shell() {
    // Only an absolute path is accepted, so a bare name in SHELL is not looked up through PATH but
    // passed over for the account's entry.
    if (auto shell = environment_value("SHELL"); shell && shell->starts_with('/')) return *shell;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell && entry->pw_shell[0] == '/')
        return entry->pw_shell;
    return "/bin/sh";
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The first non-blank line of the shell's answer, when it exited 0 within the time limit.
std::optional<std::string> ask_shell(const std::string& shell, const char* flag, std::string_view name) {
    ProcessSpec spec;
    spec.program = shell;
    // After the -c text, "_" becomes $0 and the name becomes $1. The name is thus data and never
    // parsed as shell code: with "a;b" the shell looks for a command of exactly that name.
    spec.args = {flag, "command -v -- \"$1\"", "_", std::string(name)};
    spec.stdin_mode = Stdio::Null;
    spec.stdout_mode = Stdio::Pipe;
    spec.stderr_mode = Stdio::Null;
    // Start-up files may start programs of their own; a separate group lets kill_group below reach
    // them along with the shell.
    spec.new_process_group = true;
    auto process = Process::spawn(spec);
    if (!process.ok()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + k_shell_time_limit;
    std::string output;
    for (;;) {
        // Worked out anew for each event, so steady output cannot stretch the limit: after 3 s of
        // lines the next wait is at most 2 s. Less than a millisecond left rounds down to 0 and
        // ends the loop.
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) break;
        auto event = process->next_event(remaining);
        // An error or no event in time leaves the loop for the kill and the wait below, so the
        // shell is not left running or unreaped.
        if (!event.ok() || !*event) break;
        if ((*event)->kind == ProcessEvent::Kind::StdoutLine) {
            output += (*event)->line;
            continue;
        }
        if ((*event)->kind != ProcessEvent::Kind::Exited) continue;
        // The output counts only once the exit status is known, since a failing run may have
        // printed text too.
        if (!(*event)->status.success() || lossy_utf8(output) != output) return std::nullopt;
        std::string_view rest = output;
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            std::string_view line = trim(rest.substr(0, end));
            if (!line.empty()) return std::string(line);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return std::nullopt;
    }
    (void)process->kill_group(SIGKILL);
    (void)process->wait();
    return std::nullopt;
}

// No answer when PATH is unset; there is no built-in default list.
std::optional<std::string> search_path_variable(std::string_view name) {
    auto path = environment_value("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    for (;;) {
        size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        // In "/usr/bin::/opt" the middle entry is empty and gives the bare name, relative to the
        // current folder. A trailing colon does the same, because the loop runs once more on the
        // empty rest.
        fs::path candidate = folder.empty() ? fs::path(name) : fs::path(folder) / name;
        if (path_exists(candidate)) return path_text(candidate);
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// A tool found nowhere costs the most: both shell runs may use their full 5 s, about 10 s in all,
// before the HOME folders are tried.
std::optional<std::string> search(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        if (path_exists(fs::path(name))) return std::string(name);
        return std::nullopt;
    }
    if (auto found = search_path_variable(name)) return found;
    const std::string shell = login_shell();
    // The login run reads profile files and the interactive run reads the rc files, where PATH
    // changes may also live. The second starts only if the first gave no answer.
    for (const char* flag : {"-lc", "-ic"})
        if (auto found = ask_shell(shell, flag, name)) return found;
    auto home_text = environment_value("HOME");
    if (!home_text) return std::nullopt;
    const fs::path home(*home_text);
    for (const fs::path& candidate : {home / ".asdf" / "shims" / name, home / ".volta" / "bin" / name,
                                      home / ".fnm" / "current" / "bin" / name})
        if (path_exists(candidate)) return path_text(candidate);
    if (auto found = find_in_version_dirs(home / ".nvm" / "versions" / "node", name)) return found;
    return find_in_version_dirs(home / ".local" / "share" / "mise" / "installs" / "node", name);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view distribution_kind_name(DistributionKind kind) {
    switch (kind) {
    case DistributionKind::Binary: return "binary";
    case DistributionKind::Npx: return "npx";
    case DistributionKind::Uvx: return "uvx";
    }
    return "binary";
}

std::optional<ResolvedDistribution> current_platform_distribution(const RegistryAgent& agent) {
    const RegistryDistribution& distribution = agent.distribution;
    if (distribution.binary) {
        // A binary distribution without this platform's key is not the end: control falls through
        // to the packages below.
        auto found = distribution.binary->find(std::string(k_platform_key));
        if (found != distribution.binary->end()) {
            const BinaryDistribution& binary = found->second;
            return ResolvedDistribution{.kind = DistributionKind::Binary,
                                        .platform_key = std::string(k_platform_key),
                                        .archive = binary.archive,
                                        .cmd = binary.cmd,
                                        .package = {},
                                        .args = binary.args,
                                        .env = binary.env};
        }
    }
    // The pairs hold pointers, so the optional packages are not copied just to be tested. Their
    // order is the preference: with both present, npx is returned.
    for (auto [kind, package] : {std::pair{DistributionKind::Npx, &distribution.npx},
                                 std::pair{DistributionKind::Uvx, &distribution.uvx}}) {
        if (!*package) continue;
        return ResolvedDistribution{.kind = kind,
                                    .platform_key = {},
                                    .archive = {},
                                    .cmd = {},
                                    .package = (*package)->package,
                                    .args = (*package)->args,
                                    .env = (*package)->env};
    }
    return std::nullopt;
}

std::optional<std::string> CliToolSearch::locate(std::string_view name) {
    if (auto known = m_found.find(name); known != m_found.end()) return known->second;
    auto found = search(name);
    // Misses are stored as well, which spares the slow shell runs. A tool installed later
    // therefore stays unseen by this object; use a new one after an install.
    m_found.emplace(std::string(name), found);
    return found;
}

std::optional<std::string> locate_cli_tool(std::string_view name) { return search(name); }

// Walks both names in step, taking a run of digits as one unit where both have one. For "18.0.0"
// and "9.1.0" the first runs are 18 and 9, and the longer run decides at once.
int compare_version_names(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            size_t ei = i, ej = j;
            while (ei < a.size() && is_digit(a[ei])) ++ei;
            while (ej < b.size() && is_digit(b[ej])) ++ej;
            std::string_view da = a.substr(i, ei - i), db = b.substr(j, ej - j);
            while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
            while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
            // With leading zeros gone, more digits means a larger number and equal lengths compare
            // correctly as text. Nothing is converted to an integer, so a run of any length cannot
            // overflow.
            if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
            if (int c = da.compare(db)) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return (unsigned char)a[i] < (unsigned char)b[j] ? -1 : 1;
        ++i;
        ++j;
    }
    // One name is used up and all before was equal, so the longer one is greater: "20.1" over
    // "20".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;  // "01" and "1": still a total order
}

std::optional<std::string> find_in_version_dirs(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return std::nullopt;
    std::optional<std::string> best_version;
    fs::path best;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that fails midway is cut short, and the best entry found so far still counts.
        if (ec) break;
        const fs::path candidate = it->path() / "bin" / name;
        if (!path_exists(candidate)) continue;
        const std::string version = it->path().filename().string();
        // Directory order is unspecified, so the greatest version is tracked over all entries.
        // Those without the tool were skipped above: a newer version lacking it does not hide an
        // older one that has it.
        if (!best_version || compare_version_names(version, *best_version) > 0) {
            best_version = version;
            best = candidate;
        }
    }
    if (!best_version) return std::nullopt;
    return path_text(best);
}

// An empty result means no obstacle, the reverse of locate. The parameter hides the file's search
// function, so lookups here go through the remembered answers.
std::optional<std::string> require_package_runner(const ResolvedDistribution& distribution, CliToolSearch& search) {
    switch (distribution.kind) {
    case DistributionKind::Binary: return std::nullopt;
    case DistributionKind::Npx:
        if (search.locate("npx")) return std::nullopt;
        return "Node.js is required because this ACP agent is distributed through npx.";
    case DistributionKind::Uvx:
        if (search.locate("uvx")) return std::nullopt;
        return "uv is required because this ACP agent is distributed through uvx.";
    }
    return std::nullopt;
}

std::optional<std::string> require_package_runner(const ResolvedDistribution& distribution) {
    CliToolSearch search;
    return require_package_runner(distribution, search);
}

}  // namespace halvo
