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

cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

indexed_notes() {
  sqlite3 "file:$data/.halvo/index.db?mode=ro" "SELECT count(*) FROM files" 2> /dev/null || echo 0
}

# Waits until the program has used almost no processor time for 5 s in a row, and (then, so that
# no reader of ours is open on the index while a run writes it) until the index holds every note.
wait_until_indexed_and_quiet() {
  local started=$SECONDS last quiet=0 now
  last=$(cpu_ticks)
  while ((SECONDS - started < 1800)); do
    sleep 1
    kill -0 "$pid" 2> /dev/null || { echo "the program ended:" >&2; cat "$work/err" >&2; exit 1; }
    now=$(cpu_ticks)
    if ((now - last <= 2)); then quiet=$((quiet + 1)); else quiet=0; fi
    last=$now
    if ((quiet >= 5)) && [[ "$(indexed_notes)" == "$notes" ]]; then
      echo $((SECONDS - started))
      return
    fi
  done
  echo "the index did not reach $notes notes within 30 minutes (it holds $(indexed_notes))" >&2
  exit 1
}

anonymous_mib() { awk '/^Anonymous:/ {printf "%d", $2 / 1024}' "/proc/$pid/smaps_rollup"; }
peak_mib() { awk '/^VmHWM:/ {printf "%d", $2 / 1024}' "/proc/$pid/status"; }

measure() {
  local label=$1 seconds
  start_program
  seconds=$(wait_until_indexed_and_quiet)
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
