// The file work of a synchronisation done ahead on worker threads: reading each listed note,
// hashing it and, for a note whose hash differs from its `files` row, parsing it. The caller's
// thread takes the results in list order and does every database step and every file write.
//
// A parse made ahead cannot ask the index whether a block id is free (the connection belongs to
// the caller's thread), so it is granted every id except the page's own and records what it
// claimed; the caller checks those ids against the index before using the parse (see
// claims_still_free) and parses again on its own thread when one is taken.
//
// Threads: a NotePipeline is created, read and destroyed by one thread; its workers touch only the
// files and their own result slots. Destroying it stops the workers and waits for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "index/index_records.h"
#include "parser/blocks.h"

namespace halvo {

class IndexBlockIdClaims;

// One listed file, as the caller hands it over.
struct NoteJob {
    std::filesystem::path path;
    std::string path_text;
    std::optional<FileRecord> record;  // its `files` row, when it has one
};

// What the workers learned of one file.
struct PreparedNote {
    // Again: the worker could not finish (it met an exception); the caller does the work itself.
    enum class State { Unreadable, Unchanged, ThroughLink, Parsed, Again };
    State state = State::Unchanged;
    std::optional<Error> read_error;  // Unreadable
    std::string text;                 // Parsed: the text read
    std::string text_hash;            // Parsed: sha256_hex of `text`
    std::optional<ParsedNote> note;   // Parsed: the parse, every id but the page's own granted
    std::vector<std::string> claimed; // Parsed: the ids the parse claimed, in order
    std::vector<std::string> block_hashes;  // Parsed: sha256_hex of each block's content
};

struct NotePipelineOptions {
    std::filesystem::path notes_dir;
    std::filesystem::path vault_real;  // canonical notes_dir, for the link test
    bool managed_layout = false;
};

class NotePipeline {
public:
    // Starts the workers over `jobs`, which must outlive the pipeline and not change meanwhile.
    NotePipeline(const std::vector<NoteJob>& jobs, NotePipelineOptions options);
    ~NotePipeline();
    NotePipeline(const NotePipeline&) = delete;
    NotePipeline& operator=(const NotePipeline&) = delete;

    // The result of job `index`, waiting for it. Indexes must be taken in increasing order; taking
    // one lets the workers move past the results before it, which must no longer be used: the
    // workers free them.
    PreparedNote& take(size_t index);

private:
    void work();
    void prepare(size_t index);

    const std::vector<NoteJob>& m_jobs;
    NotePipelineOptions m_options;
    std::vector<PreparedNote> m_results;
    std::vector<char> m_ready;
    std::mutex m_mutex;
    // Two signals, so a finished note wakes only a caller waiting for it and a take wakes only
    // workers waiting for room: one shared signal woke every thread at every step. Room is
    // signalled every k_room_step takes, or before the caller waits, not at every take: each
    // signal woke every waiting worker.
    std::condition_variable m_result_ready;
    std::condition_variable m_room;
    size_t m_taken = 0;  // results before this index belong to the caller or are done
    size_t m_awaited = SIZE_MAX;  // the index the caller waits for, if any
    size_t m_waiting_workers = 0;
    bool m_stopping = false;
    std::atomic<size_t> m_next{0};
    std::vector<std::thread> m_workers;
};

// Whether every id of `claimed` is still free in the index, asked in order through `claims`
// (one indexed lookup each). A database error answers false; `claims` keeps it.
bool claims_still_free(const std::vector<std::string>& claimed, IndexBlockIdClaims& claims);

// sha256_hex of each block's content, in block order.
std::vector<std::string> block_content_hashes(const ParsedNote& note);

}  // namespace halvo
