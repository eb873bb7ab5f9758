// The process-wide image optimiser: libvips started once with fixed cache and thread limits, the
// probed capabilities, the environment switch, and the runner that lets one derivative job run at
// a time in the whole process, either on the caller's thread or on a background thread that the
// caller waits for at most 4 seconds.
//
// Threads: any. Start-up runs once under the optimiser's mutex; the busy flag is one atomic shared
// by both modes, so a job is refused, never queued, while another runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "attachment_store/portable_records.h"
#include "core/result.h"

namespace halvo {

// Field names are the keys of the capability log line.
struct ImageOptimizerCapabilities {
    bool optimizer_available = false;  // true exactly when the WebP probe passed
    std::optional<std::string> libvips_version;
    bool webp_encode = false;
    bool heic_decode = false;
    std::optional<std::string> degraded_reason = std::string("not_initialized");
    std::optional<std::string> webp_encode_error;
    std::optional<std::string> heic_decode_error;
    uint64_t cache_max_mem_bytes = 67108864;
    int32_t cache_max_operations = 32;
    int32_t cache_max_files = 0;
    int32_t concurrency = 2;
    bool operator==(const ImageOptimizerCapabilities&) const = default;
};

enum class ImageOptimizationMode { Inline, Worker };

// Everything a job needs, owned, so that a worker thread may outlive its caller.
struct ImageDerivativeJob {
    std::filesystem::path vault;
    PortableAttachmentRecord record;
    std::filesystem::path original_path;
    std::optional<std::string> text;
    std::vector<AttachmentSegment> segments;
};

inline constexpr const char* k_optimizer_busy_error = "image optimizer already processing another image";

// Starts libvips (with only the loaders of the allowed raster formats: restrict_vips_loaders) and
// probes it the first time; afterwards returns the stored record. A failed
// start is never retried: the record then says "libvips_init_failed: vips error:
// InitializationError - Failed to init libvips". Writes the capability line once per process.
ImageOptimizerCapabilities init_image_optimizer();
// The record, starting the optimiser first when it has not started yet.
ImageOptimizerCapabilities image_optimizer_capabilities();
// The INFO line "image_optimization.image_optimizer_capabilities" with the record's fields.
void log_optimizer_capabilities(const ImageOptimizerCapabilities& capabilities);

// "HALVO_AI_IMAGE_OPTIMIZATION" trimmed and lower-cased: false for "0", "no", "off", "false";
// true otherwise, unset and non-UTF-8 included.
bool image_optimization_enabled_by_env();

// Runs the job body (run_image_derivative_job) on this thread. Error: k_optimizer_busy_error when
// another job holds the optimiser (nothing is touched then), else the job body's.
Result<PortableAttachmentRecord> run_image_derivative_inline(const ImageDerivativeJob& job);

struct DispatchOutcome {
    enum class Kind { Finished, Busy, TimedOut, Disconnected };
    Kind kind = Kind::Disconnected;
    std::optional<Result<PortableAttachmentRecord>> result;  // Finished only
    std::string busy_error;                                  // Busy only
};

// Runs the job on a new background thread and waits for it up to 4 seconds (monotonic clock).
// Busy answers at once. After TimedOut the thread goes on and records its own outcome.
DispatchOutcome dispatch_image_derivative_job(ImageDerivativeJob job);

// The background thread's body: runs the job, hands its result to `deliver`, releases the busy
// flag. Catches everything: a throwing job delivers nothing (the caller sees Disconnected).
void image_optimizer_worker(ImageDerivativeJob job, std::function<void(Result<PortableAttachmentRecord>)> deliver);

// Waits until no worker thread runs, at most `limit`. True when none runs. For quitting: a job
// left running would still be inside libvips while the process tears down.
bool wait_for_image_optimizer_worker(std::chrono::milliseconds limit);

// Test seams, set before the optimiser starts (start, HEIC loader name) or before a job runs.
struct ImageOptimizerTestSeams {
    std::function<int(const char*)> start;          // in place of vips_init; non-zero fails
    std::string heic_loader = "heifload";           // the operation the HEIC probe looks up
    std::chrono::milliseconds worker_wait{4000};    // how long a Worker caller waits
    std::function<void(const ImageDerivativeJob&)> before_job;  // runs at the start of each job body
    std::optional<std::chrono::milliseconds> derivative_time_budget;  // in place of the job's usual budget
};
void set_image_optimizer_seams_for_testing(ImageOptimizerTestSeams seams);

namespace detail {
// The before_job seam, called by the job body.
void before_image_job(const ImageDerivativeJob& job);
// The derivative_time_budget seam, read by the job body.
std::optional<std::chrono::milliseconds> derivative_time_budget_seam();
}  // namespace detail

}  // namespace halvo
