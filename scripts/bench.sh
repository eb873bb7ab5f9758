#!/usr/bin/env bash
# Builds the benchmarks in a Release tree (build-bench/) and runs them.
#   scripts/bench.sh                      every benchmark
#   SYNC_BENCH_NOTES=2000 scripts/bench.sh  a smaller generated vault for the sync and watcher benchmarks
#   LAUNCH_BENCH_RUNS=3 scripts/bench.sh     fewer launches of the window
#   MEMORY_BENCH_NOTES=5000 scripts/bench.sh  a smaller vault for the idle memory benchmark
#   LOG_BENCH_NOTES=2000 scripts/bench.sh     a smaller vault for the write-ahead log benchmark
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
build=build-bench

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(vault_sync_bench title_lookup_bench watcher_bench folder_delete_bench attachments_bench attachment_import_bench attachment_sync_bench halvo-pdf-text halvo sidecar_bench permission_bench sidecar_unit_tests maintenance_bench send_message_bench
  terminal_auth_bench images_bench telegram_messages_bench capture_bench deep_link_bench window_vault_gen)
if cmake --build "$build" --target help | grep -q '^parser_bench:'; then targets+=(parser_bench); fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

echo "== vault synchronisation and search"
# The work folder lives on the build's disk: its fsyncs are part of what the managed sync costs.
"$build/bin/vault_sync_bench" --notes "${SYNC_BENCH_NOTES:-10000}" --work "$build/sync-bench-work"

echo "== title lookups and link resolution"
"$build/bin/title_lookup_bench" --notes "${SYNC_BENCH_NOTES:-10000}" --work "$build/title-lookup-bench-work"

if [[ -x "$build/bin/parser_bench" ]]; then
  echo "== parser throughput"
  "$build/bin/parser_bench"
fi

echo "== write on disk to notes_changed"
"$build/bin/watcher_bench" --notes "${SYNC_BENCH_NOTES:-10000}" --work "$build/watcher-bench-work"

echo "== folder deleted in a vault of 20,000 notes to the watcher's last event"
"$build/bin/folder_delete_bench" --work "$build/folder-delete-bench-work"
"$build/bin/folder_delete_bench" --work "$build/folder-delete-bench-work" --linked
echo "== 20 folders moved out of a vault of 12,000 folders, against 20 deleted"
"$build/bin/folder_delete_bench" --work "$build/folder-delete-bench-work" --moves
echo "== 200 folders moved out of it, against 200 deleted, with 2,000 links leading nowhere"
"$build/bin/folder_delete_bench" --work "$build/folder-delete-bench-work" --moves --departures 200 --dangling 2000

echo "== attachment text extraction and search"
"$build/bin/attachments_bench" --work "$build/attachments-bench-work"

echo "== attachment import beside other commands, many files, a large duplicate"
"$build/bin/attachment_import_bench" --work "$build/attachment-import-bench-work"

echo "== image derivatives"
"$build/bin/images_bench" --work "$build/images-bench-work"

echo "== attachment store synchronisation"
"$build/bin/attachment_sync_bench" --work "$build/attachment-sync-bench-work"

echo "== maintenance scan of a managed vault"
"$build/bin/maintenance_bench" --notes "${SYNC_BENCH_NOTES:-10000}" --work "$build/maintenance-bench-work"

echo "== sidecar: readiness, relay latency, long streams"
"$build/bin/sidecar_bench"

echo "== sidecar: one ACP permission request of up to the longest line"
"$build/bin/permission_bench" --work "$build/permission-bench-work"

echo "== generated patch texts the permission check allows, applied by git apply and patch"
PATCH_TEXTS_COUNT="${PATCH_TEXTS_COUNT:-30000}" "$build/bin/sidecar_unit_tests" --gtest_filter='PatchAppliersGenerated.*'

echo "== chat message: request queued, first token through the sidecar"
"$build/bin/send_message_bench" --notes "${SYNC_BENCH_NOTES:-10000}" --work "$build/send-message-bench-work"

echo "== Telegram bot: /help and an AI reply, update queued to reply received"
"$build/bin/telegram_messages_bench"

echo "== capture bridge: POST /capture of 20 KB and url-only captures into the vault"
"$build/bin/capture_bench" --notes "${SYNC_BENCH_NOTES:-10000}" --work "$build/capture-bench-work"

echo "== gio open of a capture link to external_capture_imported"
HALVO_SOURCE_DIR="$PWD" scripts/with-display.sh "$build/bin/deep_link_bench"

echo "== terminal login: terminal output to its event"
"$build/bin/terminal_auth_bench"

echo "== launch to first painted page"
bench/launch_time.sh "${LAUNCH_BENCH_RUNS:-10}" "$build"

echo "== idle private memory after the first index of a large vault, and after a restart"
bench/idle_memory.sh "${MEMORY_BENCH_NOTES:-20000}" "$build"

echo "== renderMarkdown of a 1 MB note"
node bench/render_markdown.mjs "$build"

echo "== the note view on deep lists, long runs of marks and long blocks (the 64 MiB notes: name them)"
scripts/with-display.sh node bench/render_deep_markup.mjs "$build" 120 "3,000" "100,000" "50 levels" "1.5 MB" "1 MiB"

echo "== the index's write-ahead log through a branch switch and a restore from a backup"
bench/index_log.sh "${LOG_BENCH_NOTES:-10000}" "$build"
