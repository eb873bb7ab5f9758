// The limits of one web-API run: sizes, counts and a time a real model never reaches, so that a
// broken or hostile server can neither grow the sidecar (nor, through its lines, the application)
// without end nor keep a run going for ever. Past a size or the time the run fails with an error
// that names the limit; tool calls past a count are dropped (one turn's) or answered to the model
// as refused (the run's).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "run_metrics.h"

namespace halvo::sidecar {

// One server-sent event: a line, or its data lines joined. Real events carry a few bytes to a few
// KB; a whole reply or a whole written note sent as one event still fits.
inline constexpr size_t k_max_event_bytes = size_t(8) << 20;
// The reply text of one run, all its turns together. Models stop far earlier (output limits are
// some hundred thousand tokens, under 2 MiB of text).
inline constexpr uint64_t k_max_reply_bytes = uint64_t(8) << 20;
// The tool calls of one turn together, as held while the turn streams: their ids, names and
// arguments, and k_tool_call_entry_bytes for each call. Room for the largest note a tool may
// write (4 MiB) with its JSON escaping.
inline constexpr uint64_t k_max_tool_call_bytes = uint64_t(8) << 20;
// What holding one call costs besides its text: its node in the turn's map of calls, its slot in
// the settled list and the id given to a call that came without one. Counted so that endless
// empty calls reach the limit too; chat_provider.cpp checks it covers those sizes.
inline constexpr uint64_t k_tool_call_entry_bytes = 320;
// Tool calls of one turn carried into the conversation; the rest are dropped unanswered (carried,
// each would be sent again with every later turn). A real turn makes a handful; 64 still covers a
// model that fans out over many notes at once.
inline constexpr size_t k_max_tool_calls_per_turn = 64;
// Tool calls carried out in one run; more are answered as refused.
inline constexpr size_t k_max_tool_calls_per_run = 256;
// The conversation of a run as sent in one request. Providers refuse far smaller requests
// (Anthropic's limit is 32 MB, a million-token context some 4 MB of text); past it a run that
// keeps growing its conversation would only cost memory and upload time before being refused.
inline constexpr size_t k_max_conversation_bytes = size_t(32) << 20;
// The whole run, from the request to the last turn. Generous for a slow model that trickles its
// answer; the stall limit catches a stream that stops, this one a stream that never ends.
inline constexpr std::chrono::minutes k_http_run_time_limit{30};

// The run's time limit: HALVO_SIDECAR_RUN_LIMIT_MS when set to a positive number (tests), else
// k_http_run_time_limit.
std::chrono::milliseconds http_run_time_limit();

// What a run has used of its limits, shared by its turns. One per run, used by its thread.
struct RunBudget {
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    std::chrono::milliseconds time_limit{0};
    uint64_t reply_bytes = 0;
};

// A size as its limit is named: "8 MiB", "64 KiB", else "{N} bytes".
std::string size_text(uint64_t bytes);
// A time limit as named: "30-minute" for whole minutes, "1500 ms" otherwise.
std::string time_limit_text(std::chrono::milliseconds limit);

}  // namespace halvo::sidecar
