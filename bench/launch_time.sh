#!/usr/bin/env bash
# Time from launch to the first painted frame of the main window, over several runs, each with a
# fresh data folder (so storage and caches start cold for the page, warm for the system).
#   bench/launch_time.sh [runs] [build folder] [data folder]
# With a data folder (an XDG data home holding a prepared app.halvo.desktop, as
# bench/launch_with_store.sh makes), every run starts on that one as the previous run left it.
set -euo pipefail
runs=${1:-10}
build=${2:-build}
prepared=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
program="$root/$build/bin/halvo"
[[ -x "$program" ]] || { echo "no program at $program" >&2; exit 1; }

if [[ -z "${DISPLAY:-}" ]]; then
  exec "$root/scripts/with-display.sh" "$0" "$runs" "$build" "$prepared"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
times=()
for ((i = 1; i <= runs; i++)); do
  if [[ -n "$prepared" ]]; then
    data="$prepared"
  else
    data="$work/run$i"
    mkdir -p "$data/app.halvo.desktop"
    printf '{"notesDir": "%s/vault", "dbPath": ".halvo/index.db"}' "$data" > "$data/app.halvo.desktop/.halvo.json"
  fi
  err="$work/err$i"
  start=$(date +%s%N)
  XDG_DATA_HOME="$data" XDG_CONFIG_HOME="$data/config" HALVO_TEST_AUTOMATION=1 HALVO_DEV_LOG=0 \
    "$program" 2> "$err" &
  pid=$!
  painted=""
  for ((t = 0; t < 600; t++)); do
    if grep -qs "main page painted" "$err"; then painted=$(date +%s%N); break; fi
    sleep 0.01
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [[ -n "$painted" ]] || { echo "run $i: no paint within 6 s" >&2; cat "$err" >&2; exit 1; }
  internal=$(sed -n 's/.*main page painted \([0-9]*\) ms.*/\1/p' "$err")
  ms=$(( (painted - start) / 1000000 ))
  times+=("$ms")
  echo "run $i: ${ms} ms from launch (program's own count: ${internal} ms)"
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}')
echo "launch to first painted page: median ${median} ms, min $(echo "$sorted" | head -1) ms, max $(echo "$sorted" | tail -1) ms over $runs runs"
