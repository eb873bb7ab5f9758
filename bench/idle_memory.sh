#!/usr/bin/env bash
# The private memory the idle program holds after its first index of a large vault, against what
# it holds idle after a restart on that same index: a job's freed memory that the allocator keeps
# shows as the difference. The real program indexes a freshly generated vault (the window_vault_gen
# target) from a fresh data folder, as a user's first start on a configured vault does.
#   bench/idle_memory.sh [notes] [build folder] [idle seconds]
# Memory is the `Anonymous:` line of /proc/PID/smaps_rollup (the mapped index file is not in it);
# peak is VmHWM of /proc/PID/status. Both are the program's own, whatever else the machine runs.
set -euo pipefail
notes=${1:-20000}
build=${2:-build}
idle=${3:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
for program in halvo window_vault_gen; do
  [[ -x "$bin/$program" ]] || { echo "no program at $bin/$program" >&2; exit 1; }
done
command -v sqlite3 > /dev/null || { echo "sqlite3 is missing (make setup)" >&2; exit 1; }

if [[ -z "${DISPLAY:-}" ]]; then
  exec "$root/scripts/with-display.sh" "$0" "$notes" "$build" "$idle"
fi

work=$(mktemp -d)
pid=""
stop_program() {
  [[ -n "$pid" ]] || return 0
  kill "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  pid=""
}
trap 'stop_program; rm -rf "$work"' EXIT

data="$work/data/app.halvo.desktop"
mkdir -p "$data"
printf '{"notesDir": "%s/vault", "dbPath": ".halvo/index.db"}' "$work" > "$data/.halvo.json"
"$bin/window_vault_gen" --notes "$notes" --out "$work/vault" > /dev/null

start_program() {
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" HALVO_TEST_AUTOMATION=1 HALVO_DEV_LOG=0 \
    "$bin/halvo" 2>> "$work/err" &
  pid=$!
}

index="$data/.halvo/index.db"
# shellcheck source=support/running_app.sh
source "$root/bench/support/running_app.sh"

anonymous_mib() { awk '/^Anonymous:/ {printf "%d", $2 / 1024}' "/proc/$pid/smaps_rollup"; }
peak_mib() { awk '/^VmHWM:/ {printf "%d", $2 / 1024}' "/proc/$pid/status"; }

measure() {
  local label=$1 seconds
  start_program
  seconds=$(wait_until_quiet "$notes")
  sleep "$idle"
  local anonymous peak
  anonymous=$(anonymous_mib)
  peak=$(peak_mib)
  stop_program
  printf '%-28s %5d MiB private (peak resident %d MiB; quiet after %d s)\n' "$label" "$anonymous" "$peak" "$seconds"
  eval "${2}=$anonymous"
}

echo "load before: $(uptime)"
measure "idle after the first index:" first
measure "idle after a restart:" restarted
echo "load after: $(uptime)"
echo "idle private memory, $notes notes: first index ${first} MiB, restart ${restarted} MiB," \
  "ratio $(awk -v a="$first" -v b="$restarted" 'BEGIN {printf "%.2f", a / b}')" \
  "(goal: at most 1.5 x restart + 60 MiB = $(awk -v b="$restarted" 'BEGIN {printf "%d", b * 1.5 + 60}') MiB)"
