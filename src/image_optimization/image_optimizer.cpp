/*
 * Starts libvips once, measures what it can really do, and runs derivative jobs one at a time,
 * either on the calling thread or on a detached worker. A single busy flag covers both routes, and
 * a second job is turned away, not queued. A dispatched job reports through a channel shared with
 * its caller, who waits up to a limit and may leave first, while the worker carries on. Workers
 * are counted separately from the flag, so that shutdown can wait for them to finish with libvips.
 */
#include "image_optimization/image_optimizer.h"

#include <vips/vips.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/text_trim.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "dev_log/dev_log.h"
#include "image_optimization/derivative_upkeep.h"
#include "image_optimization/provider_image_rules.h"
#include "image_optimization/vips_image.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// The mutex guards the capabilities and is held through the whole start. The atomic flag only
// tells readers that the start is over.
struct OptimizerState {
    std::mutex mutex;
    ImageOptimizerCapabilities capabilities;
    std::atomic<bool> started{false};
};

OptimizerState& optimizer_state() {
    static OptimizerState* state = new OptimizerState();  // never destroyed: worker threads may outlive main
    return *state;
}

// Tests may replace the hooks while a worker reads them, hence the lock.
struct SeamSlot {
    std::mutex mutex;
    ImageOptimizerTestSeams seams;
};

SeamSlot& seam_slot() {
    static SeamSlot* slot = new SeamSlot();
    return *slot;
}

// Returns a copy, so hooks are called without the lock held and a hook may itself set new seams.
ImageOptimizerTestSeams current_seams() {
    std::lock_guard lock(seam_slot().mutex);
    return seam_slot().seams;
}

// Set for as long as a job runs, including one whose caller has timed out, so later jobs are
// refused until that worker ends.
std::atomic<bool> image_optimizer_busy{false};

// Running worker threads, for the bounded wait at quit.
struct WorkerCount {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
};

WorkerCount& worker_count() {
    static WorkerCount* count = new WorkerCount();
    return *count;
}

// Never waits: true means the caller now owns the flag and must see that it is released once.
bool take_busy_flag() {
    bool expected = false;
    return image_optimizer_busy.compare_exchange_strong(expected, true);
}

void release_busy_flag() { image_optimizer_busy.exchange(false); }

// Empty means WebP works; otherwise the text says which step failed. Finding the saver is not
// enough, so a tiny image is really encoded to a temporary file with a unique name.
std::optional<std::string> webp_probe() {
    if (auto found = find_vips_operation("webpsave"); !found.ok())
        return std::move(found).error().context("locating WebP saver operation").to_string();
    auto black = vips_black_image(2, 2, 3);
    if (!black.ok()) return black.error().context("creating RGB WebP validation image").to_string();
    const fs::path probe = fs::temp_directory_path() / ("halvo-vips-webp-check-" + uuid_v4() + ".webp");
    auto saved = save_webp_derivative(**black, probe.string(), 78);
    std::error_code ignored;
    // Removed before the save is judged, so a failed save leaves no partial file behind.
    fs::remove(probe, ignored);
    if (!saved.ok()) return saved.error().to_string();
    return std::nullopt;
}

void start_libvips(ImageOptimizerCapabilities& caps, const ImageOptimizerTestSeams& seams) {
    const char* name = "Halvo image optimization";
    const int failed = seams.start ? seams.start(name) : vips_init(name);
    // The new reason replaces "not_initialized", so init_image_optimizer does not try the start
    // again in this process.
    if (failed != 0) {
        // libvips's error buffer is not usable after a failed start: its lock may not exist.
        caps.degraded_reason = "libvips_init_failed: vips error: InitializationError - Failed to init libvips";
        return;
    }
    // Limits are set before the probe, the first image work. The memory limit is 64 * 1024 * 1024
    // bytes, or 64 MiB.
    vips_cache_set_max_mem(67108864);
    vips_cache_set_max(32);
    vips_cache_set_max_files(0);
    vips_concurrency_set(2);
    restrict_vips_loaders();
    if (const char* version = vips_version_string(); version && is_valid_utf8(version)) caps.libvips_version = version;

    caps.webp_encode_error = webp_probe();
    // A missing HEIC loader is noted separately and leaves the optimiser available for other
    // types.
    if (auto found = find_vips_operation(seams.heic_loader); !found.ok())
        caps.heic_decode_error = std::move(found).error().context("locating HEIC loader operation").to_string();
    // Clears "not_initialized" after a good start. An empty reason also tells init_image_optimizer
    // that the work is done.
    caps.degraded_reason.reset();
    if (caps.webp_encode_error) caps.degraded_reason = "webp_encode_unavailable: " + *caps.webp_encode_error;

    // Read back from libvips, so the log shows the values in force and not the ones asked for.
    caps.cache_max_mem_bytes = vips_cache_get_max_mem();
    caps.cache_max_operations = vips_cache_get_max();
    caps.cache_max_files = vips_cache_get_max_files();
    caps.concurrency = vips_concurrency_get();
    caps.optimizer_available = caps.webp_encode = !caps.webp_encode_error;
    caps.heic_decode = !caps.heic_decode_error;
}

}  // namespace

ImageOptimizerCapabilities init_image_optimizer() {
    auto& state = optimizer_state();
    std::lock_guard lock(state.mutex);
    // Makes repeated calls cheap. Threads that arrive during the start wait on the mutex, then
    // find the reason changed and return the finished result.
    if (state.capabilities.degraded_reason != std::optional<std::string>("not_initialized")) return state.capabilities;
    start_libvips(state.capabilities, current_seams());
    log_optimizer_capabilities(state.capabilities);
    // Set last, so a reader who sees true finds complete capabilities.
    state.started = true;
    return state.capabilities;
}

// Starts libvips on first use, so no caller has to call init_image_optimizer beforehand.
ImageOptimizerCapabilities image_optimizer_capabilities() {
    auto& state = optimizer_state();
    if (!state.started) return init_image_optimizer();
    std::lock_guard lock(state.mutex);
    return state.capabilities;
}

void log_optimizer_capabilities(const ImageOptimizerCapabilities& caps) {
    dev_log_write(LogLevel::Info, "image_optimization", "image_optimizer_capabilities",
                  {log_field_bool("webp_encode", caps.webp_encode), log_field_bool("heic_decode", caps.heic_decode),
                   log_field_bool("optimizer_available", caps.optimizer_available),
                   log_field_str("libvips_version", caps.libvips_version.value_or("")),
                   log_field_str("degraded_reason", caps.degraded_reason.value_or("")),
                   log_field_str("webp_encode_error", caps.webp_encode_error.value_or("")),
                   log_field_str("heic_decode_error", caps.heic_decode_error.value_or("")),
                   log_field_uint("cache_max_mem_bytes", caps.cache_max_mem_bytes),
                   log_field_int("cache_max_operations", caps.cache_max_operations),
                   log_field_int("cache_max_files", caps.cache_max_files), log_field_int("concurrency", caps.concurrency)});
}

// Optimisation is on unless switched off: " OFF " is trimmed and lower-cased to "off" and disables
// it, while an unset variable, invalid UTF-8 or any other word leaves it on.
bool image_optimization_enabled_by_env() {
    const char* raw = std::getenv("HALVO_AI_IMAGE_OPTIMIZATION");
    std::string_view value = raw && is_valid_utf8(raw) ? std::string_view(raw) : std::string_view();
    const std::string text = ascii_lower(trim_white_space(value));
    return !(text == "0" || text == "no" || text == "off" || text == "false");
}

Result<PortableAttachmentRecord> run_image_derivative_inline(const ImageDerivativeJob& job) {
    if (!take_busy_flag()) return Error(k_optimizer_busy_error);
    // Declared only after the flag was taken, so a refused call cannot release another job's flag.
    // The destructor also runs when the job throws.
    struct Release {
        ~Release() { release_busy_flag(); }
    } release;
    try {
        return run_image_derivative_job(job);
    } catch (const std::exception& e) {
        return Error(std::string("image derivative job failed: ") + e.what());
    }
}

namespace {

// The single-use channel between a worker and its caller.
struct Channel {
    // Guards both fields below. Closed without a result means the worker ended with nothing to
    // deliver.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result<PortableAttachmentRecord>> result;
    bool closed = false;
};

}  // namespace

// The caller must already hold the busy flag; this function gives it up on return, after the
// result has been delivered, or when the job throws.
void image_optimizer_worker(ImageDerivativeJob job, std::function<void(Result<PortableAttachmentRecord>)> deliver) {
    struct Release {
        ~Release() { release_busy_flag(); }
    } release;
    try {
        auto result = run_image_derivative_job(job);
        deliver(std::move(result));
    } catch (...) {
        // Nothing is delivered: the caller sees the worker go without a result.
    }
}

DispatchOutcome dispatch_image_derivative_job(ImageDerivativeJob job) {
    DispatchOutcome outcome;
    if (!take_busy_flag()) {
        outcome.kind = DispatchOutcome::Kind::Busy;
        outcome.busy_error = k_optimizer_busy_error;
        return outcome;
    }
    // Shared ownership keeps the channel alive for a worker that outlasts its caller.
    auto channel = std::make_shared<Channel>();
    {
        // Counted before the thread exists, so a wait at quit cannot see zero while a worker is
        // about to start.
        std::lock_guard lock(worker_count().mutex);
        ++worker_count().running;
    }
    auto worker_done = [] {
        std::lock_guard lock(worker_count().mutex);
        --worker_count().running;
        worker_count().changed.notify_all();
    };
    try {
        std::thread([channel, worker_done, job = std::move(job)]() mutable {
            try {
                image_optimizer_worker(std::move(job), [&](Result<PortableAttachmentRecord> result) {
                    {
                        std::lock_guard lock(channel->mutex);
                        channel->result = std::move(result);
                    }
                    channel->changed.notify_all();
                });
            } catch (...) {
            }
            {
                // Done on every path, with or without a result, so the caller wakes at once and
                // does not sit out the full wait.
                std::lock_guard lock(channel->mutex);
                channel->closed = true;
            }
            channel->changed.notify_all();
            // Frees what libvips keeps for this thread. It comes before the count drops, so a wait
            // at quit covers this step too.
            vips_thread_shutdown();
            worker_done();
        }).detach();
    } catch (...) {
        // The thread could not be created, so its body will never run and both the flag and the
        // count are given back here.
        release_busy_flag();
        worker_done();
        outcome.kind = DispatchOutcome::Kind::Disconnected;
        return outcome;
    }
    const auto deadline = std::chrono::steady_clock::now() + current_seams().worker_wait;
    std::unique_lock lock(channel->mutex);
    const bool ended = channel->changed.wait_until(lock, deadline, [&] { return channel->result || channel->closed; });
    // The result is looked at first because it counts even if it arrives right at the deadline or
    // the channel has closed since. Without one, a wait that ended early means a lost worker, and
    // one that ran out means a time-out.
    if (channel->result) {
        outcome.kind = DispatchOutcome::Kind::Finished;
        outcome.result = std::move(channel->result);
    } else {
        outcome.kind = ended ? DispatchOutcome::Kind::Disconnected : DispatchOutcome::Kind::TimedOut;
    }
    return outcome;
}

// True at once when no worker is running, false if one still is when the limit passes. Workers
// whose callers timed out are included; inline jobs are not.
bool wait_for_image_optimizer_worker(std::chrono::milliseconds limit) {
    auto& count = worker_count();
    std::unique_lock lock(count.mutex);
    return count.changed.wait_for(lock, limit, [&] { return count.running == 0; });
}

// The start and HEIC loader hooks are read once, when libvips starts, so they have to be set
// before that. The others are read afresh for each job.
void set_image_optimizer_seams_for_testing(ImageOptimizerTestSeams seams) {
    std::lock_guard lock(seam_slot().mutex);
    seam_slot().seams = std::move(seams);
}

namespace detail {
void before_image_job(const ImageDerivativeJob& job) {
    auto seams = current_seams();
    if (seams.before_job) seams.before_job(job);
}

std::optional<std::chrono::milliseconds> derivative_time_budget_seam() { return current_seams().derivative_time_budget; }
}  // namespace detail

}  // namespace halvo
