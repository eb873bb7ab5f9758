#!/usr/bin/env bash
# Launch to first painted page with a large attachment store and without one: two prepared data
# folders, one whose vault holds the generated store of bench/attachment_sync (10,000 attachments,
# 250,000 segments; a source note each once synchronised), and a copy of it, index included, with
# the store taken out, so that both hold the same notes. Each is synchronised once beforehand with
# halvo-cli, so a launch finds its store unchanged, as on any later start. Rounds alternate the two
# so that the machine's load falls on both alike; prints each one's median over all runs, and the
# load.
#   bench/launch_with_store.sh [rounds] [runs per round] [build folder] [work folder]
# The work folder keeps the store and both data folders for the next call (generating the store
# takes minutes); delete it to start afresh.
set -euo pipefail
rounds=${1:-3}
runs=${2:-3}
build=${3:-build}
work=${4:-${TMPDIR:-/tmp}/halvo-launch-with-store}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
for program in halvo halvo-cli attachment_sync_bench; do
  [[ -x "$bin/$program" ]] || { echo "no program at $bin/$program" >&2; exit 1; }
done

mkdir -p "$work"
"$bin/attachment_sync_bench" --work "$work/generated" --reuse --generate-only

# A data home, synchronised once: its vault and index (the generated store, or a copy of the
# other home without its store) and its settings.
prepare() {
  local home=$1 from=$2 data="$1/app.halvo.desktop"
  [[ -f "$home/prepared" ]] && return
  rm -rf "$home"
  if [[ -n "$from" ]]; then
    cp -a "$from" "$home"
    rm -rf "$home/vault/_halvo/attachments" "$home/prepared"
  else
    mkdir -p "$data" "$home/vault"
    cp -a "$work/generated/vault/." "$home/vault/"
  fi
  printf '{"notesDir": "%s/vault", "dbPath": ".halvo/index.db"}' "$home" > "$data/.halvo.json"
  echo "preparing $home"
  "$bin/halvo-cli" --data-dir "$data" sync_portable_attachments > /dev/null
  touch "$home/prepared"
}
prepare "$work/with" ""
prepare "$work/without" "$work/with"

declare -A times=([without]="" [with]="")
echo "load before: $(uptime)"
for ((round = 1; round <= rounds; round++)); do
  for which in without with; do
    out=$("$root/bench/launch_time.sh" "$runs" "$build" "$work/$which")
    times[$which]+=" $(sed -n 's/^run [0-9]*: \([0-9]*\) ms.*/\1/p' <<< "$out" | tr '\n' ' ')"
  done
done
echo "load after: $(uptime)"
for which in without with; do
  sorted=$(tr ' ' '\n' <<< "${times[$which]}" | sed '/^$/d' | sort -n)
  median=$(awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}' <<< "$sorted")
  echo "launch to first painted page, $which store: median ${median} ms over $(wc -l <<< "$sorted") runs (all: $(tr '\n' ' ' <<< "$sorted"))"
done
