#include "sync/note_pipeline.h"

#include <algorithm>

#include "core/sha256.h"
#include "sync/markdown_files.h"
#include "sync/page_rows.h"
#include "sync/write_back_target.h"

namespace halvo {

namespace {

// How far the workers may run ahead of the caller: bounds the texts and parses held at once.
constexpr size_t k_window = 256;
// Workers waiting for room are woken once this many more results were taken, well inside the
// window, so they stay ahead.
constexpr size_t k_room_step = 32;
constexpr unsigned k_max_workers = 8;

// Grants every id but the page's own, as the index would for a vault that holds no other page,
// and keeps the ids asked for so the caller can put the same questions to the index.
class RecordingClaims final : public BlockIdClaims {
public:
    explicit RecordingClaims(const std::optional<FileRecord>& record) : m_record(record) {}
    bool claim(std::string_view id) override {
        if (m_record && id == m_record->page_id) return false;
        m_claimed.emplace_back(id);
        return true;
    }
    std::vector<std::string> release() { return std::move(m_claimed); }

private:
    const std::optional<FileRecord>& m_record;
    std::vector<std::string> m_claimed;
};

size_t worker_count(size_t jobs) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The caller's thread is busy with the database meanwhile.
    const size_t workers = std::min<size_t>(k_max_workers, cores > 1 ? cores - 1 : 1);
    return std::min(workers, jobs);
}

}  // namespace

NotePipeline::NotePipeline(const std::vector<NoteJob>& jobs, NotePipelineOptions options)
    : m_jobs(jobs), m_options(std::move(options)), m_results(jobs.size()), m_ready(jobs.size(), 0) {
    const size_t workers = worker_count(jobs.size());
    m_workers.reserve(workers);
    for (size_t i = 0; i < workers; ++i) m_workers.emplace_back([this] { work(); });
}

NotePipeline::~NotePipeline() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_room.notify_all();
    for (auto& worker : m_workers) worker.join();
}

PreparedNote& NotePipeline::take(size_t index) {
    std::unique_lock lock(m_mutex);
    const bool room_made = index > m_taken;
    const bool step_passed = index / k_room_step != m_taken / k_room_step;
    m_taken = index;
    // Before the caller waits, a worker that waits for room may hold the very index it waits for.
    if (room_made && m_waiting_workers > 0 && (step_passed || !m_ready[index])) m_room.notify_all();
    if (!m_ready[index]) {
        m_awaited = index;
        m_result_ready.wait(lock, [&] { return m_ready[index] != 0; });
        m_awaited = SIZE_MAX;
    }
    return m_results[index];
}

void NotePipeline::work() {
    for (;;) {
        const size_t index = m_next.fetch_add(1);
        if (index >= m_jobs.size()) return;
        {
            std::unique_lock lock(m_mutex);
            ++m_waiting_workers;
            m_room.wait(lock, [&] { return m_stopping || index < m_taken + k_window; });
            --m_waiting_workers;
            if (m_stopping) return;
        }
        // Freed here rather than by the caller, whose thread does every database step: a note's
        // text and parse are thousands of blocks to free. The caller is past it (see take).
        if (index >= k_window) m_results[index - k_window] = PreparedNote{};
        try {
            prepare(index);
        } catch (...) {
            // An exception must not end the process from a thread the caller does not own: the
            // caller's own attempt meets it where its callers can.
            m_results[index] = PreparedNote{};
            m_results[index].state = PreparedNote::State::Again;
        }
        bool awaited = false;
        {
            std::lock_guard lock(m_mutex);
            m_ready[index] = 1;
            awaited = m_awaited == index;
        }
        if (awaited) m_result_ready.notify_one();
    }
}

void NotePipeline::prepare(size_t index) {
    const NoteJob& job = m_jobs[index];
    PreparedNote& out = m_results[index];
    auto text = read_note_text(job.path);
    if (!text.ok()) {
        out.state = PreparedNote::State::Unreadable;
        out.read_error = text.release_error();
        return;
    }
    std::string text_hash = sha256_hex(text.value());
    if (job.record && job.record->content_hash == text_hash) {
        out.state = PreparedNote::State::Unchanged;
        return;
    }
    if (reached_through_link(m_options.notes_dir, m_options.vault_real, job.path)) {
        out.state = PreparedNote::State::ThroughLink;
        return;
    }
    RecordingClaims claims(job.record);
    std::optional<std::string_view> page_id;
    if (job.record) page_id = job.record->page_id;
    out.note = parse_markdown(job.path_text, text.value(), page_id, claims, m_options.managed_layout);
    out.claimed = claims.release();
    out.block_hashes = block_content_hashes(*out.note);
    out.text = std::move(text).release_value();
    out.text_hash = std::move(text_hash);
    out.state = PreparedNote::State::Parsed;
}

bool claims_still_free(const std::vector<std::string>& claimed, IndexBlockIdClaims& claims) {
    for (const auto& id : claimed)
        if (!claims.claim(id)) return false;
    return true;
}

std::vector<std::string> block_content_hashes(const ParsedNote& note) {
    std::vector<std::string> hashes;
    hashes.reserve(note.blocks.size());
    for (const auto& block : note.blocks) hashes.push_back(sha256_hex(block.content));
    return hashes;
}

}  // namespace halvo
