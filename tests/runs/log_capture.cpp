/*
 * Sends the process's log to one temporary file on first use and reads back only the bytes
 * appended after a capture was made. Expected events go through the same formatter, so both sides
 * compare as equal strings.
 */
#include "runs/log_capture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace halvo::testing {

namespace {

const std::filesystem::path& log_path() {
    static TempDir* dir = new TempDir();  // lives for the process, like the sink
    static const std::filesystem::path path = [] {
        auto p = dir->path() / "halvo-dev.log";
        install_dev_log_sink(p, std::fopen(p.c_str(), "a"));
        return p;
    }();
    return path;
}

}  // namespace

LogCapture::LogCapture() {
    std::error_code ec;
    m_start = std::filesystem::file_size(log_path(), ec);
}

std::vector<std::string> LogCapture::lines() const {
    std::ifstream in(log_path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(m_start));
    std::vector<std::string> out;
    // Each line is cut after its first space, which ends the time stamp; without a space, npos + 1
    // wraps to 0 and the line stays whole.
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

std::string expected_line(const LogEvent& event) {
    LogFields fields;
    for (const auto& [key, value] : event.fields) fields.push_back(log_field(key, value));
    std::string line = format_log_line("-", LogLevel::Info, event.target, event.event, fields);
    // Drops the line feed, then the "- " of the placeholder time stamp.
    line.pop_back();
    return line.substr(2);
}

std::vector<std::string> expected_lines(const std::vector<LogEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(expected_line(e));
    return out;
}

}  // namespace halvo::testing
