#!/usr/bin/env bash
# The index's write-ahead log while the real program takes up a branch switch and a restore from a
# backup: a generated vault of `notes` notes in 50 folders is indexed, then
#   1. half the folders' notes are rewritten (a line added to each),
#   2. the other half's folders are removed (a backup kept with cp -a),
#   3. those folders are copied back with their times kept (cp -a).
# After each step, once the program is quiet: the log's peak during the step and its size once
# idle, the index's size, and the bytes the program wrote (write_bytes of /proc/PID/io) during the
# step; at the end the log after a SIGTERM and the stock sqlite3 shell's integrity check.
#   bench/index_log.sh [notes] [build folder]
set -euo pipefail
notes=${1:-10000}
build=${2:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/bin"
for program in halvo window_vault_gen; do
  [[ -x "$bin/$program" ]] || { echo "no program at $bin/$program" >&2; exit 1; }
done
command -v sqlite3 > /dev/null || { echo "sqlite3 is missing (make setup)" >&2; exit 1; }

if [[ -z "${DISPLAY:-}" ]]; then
  exec "$root/scripts/with-display.sh" "$0" "$notes" "$build"
fi

work=$(mktemp -d)
pid=""
sampler=""
stop_program() {
  [[ -n "$sampler" ]] && { kill "$sampler" 2> /dev/null || true; wait "$sampler" 2> /dev/null || true; sampler=""; }
  [[ -n "$pid" ]] || return 0
  kill "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  pid=""
}
trap 'stop_program; rm -rf "$work"' EXIT

data="$work/data/app.halvo.desktop"
index="$data/.halvo/index.db"
log="$index-wal"
vault="$work/vault"
folders=50
mkdir -p "$data" "$work/backup"
printf '{"notesDir": "%s", "dbPath": ".halvo/index.db"}' "$vault" > "$data/.halvo.json"
"$bin/window_vault_gen" --notes "$notes" --out "$vault" > /dev/null
# 50 folders of notes, as a vault grown over years has.
python3 - "$vault/pages" "$folders" << 'EOF'
import pathlib, sys
pages, folders = pathlib.Path(sys.argv[1]), int(sys.argv[2])
for i, note in enumerate(sorted(pages.glob("*.md"))):
    folder = pages / f"f{i % folders:02d}"
    folder.mkdir(exist_ok=True)
    note.rename(folder / note.name)
EOF
total=$(find "$vault" -name '*.md' | wc -l)

XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" HALVO_TEST_AUTOMATION=1 HALVO_DEV_LOG=0 \
  "$bin/halvo" 2>> "$work/err" &
pid=$!

size_of() { stat -c %s "$1" 2> /dev/null || echo 0; }
mib() { awk -v b="$1" 'BEGIN {printf "%.1f MiB", b / 1048576}'; }
written() { awk '/^write_bytes:/ {print $2}' "/proc/$pid/io"; }
# shellcheck source=support/running_app.sh
source "$root/bench/support/running_app.sh"

# The log's largest size, sampled every 0.1 s into $work/peak until reset.
sample_log() {
  local peak=0 size
  while kill -0 "$pid" 2> /dev/null; do
    [[ -e "$work/reset" ]] && { peak=0; rm -f "$work/reset"; }
    size=$(size_of "$log")
    ((size > peak)) && peak=$size
    echo "$peak" > "$work/peak.tmp" && mv "$work/peak.tmp" "$work/peak"
    sleep 0.1
  done
}
sample_log &
sampler=$!

# Every note's row holds its file's hash, and every row has its file.
index_right() {
  python3 - "$index" "$vault" << 'EOF'
import hashlib, pathlib, sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
rows = dict(db.execute("SELECT file_path, content_hash FROM files"))
skipped = {"_halvo", "_templates", ".trash", ".git", "assets"}  # folders the vault walk leaves out
files = {str(p): hashlib.sha256(p.read_bytes()).hexdigest() for p in pathlib.Path(sys.argv[2]).rglob("*.md")
         if not skipped & set(p.parts)}
print("right" if rows == files else f"WRONG ({len(rows)} rows, {len(files)} files, "
      f"{sum(rows.get(k) != v for k, v in files.items())} differ)")
EOF
}

step() {
  local label=$1 want=$2 before seconds
  before=$(written)
  touch "$work/reset"
  shift 2
  "$@"
  seconds=$(wait_until_quiet "$want")
  printf '%-34s log peak %12s, idle %12s; index %12s; wrote %12s; quiet after %4d s; index %s\n' "$label" \
    "$(mib "$(cat "$work/peak")")" "$(mib "$(size_of "$log")")" "$(mib "$(size_of "$index")")" \
    "$(mib $(($(written) - before)))" "$seconds" "$(index_right)"
}

half=$((folders / 2))
rewrite() {
  for ((f = 0; f < half; ++f)); do
    for note in "$vault"/pages/f$(printf '%02d' $f)/*.md; do printf '\nA line added on another branch.\n' >> "$note"; done
  done
}
remove() {
  for ((f = half; f < folders; ++f)); do
    local folder
    folder=$(printf 'f%02d' $f)
    cp -a "$vault/pages/$folder" "$work/backup/"
    rm -rf "${vault:?}/pages/$folder"
  done
}
restore() { cp -a "$work/backup"/. "$vault/pages/"; }
notes_in() {
  local from=$1 to=$2 count=0 f
  for ((f = from; f < to; ++f)); do count=$((count + $(find "$vault/pages/$(printf 'f%02d' $f)" -name '*.md' | wc -l))); done
  echo $count
}
rewritten=$(notes_in 0 $half)
removed=$(notes_in $half $folders)

echo "load before: $(uptime)"
step "first index of $total notes:" "$total" true
step "1. $rewritten notes rewritten:" "$total" rewrite
step "2. $removed notes removed:" $((total - removed)) remove
step "3. $removed notes restored (cp -a):" "$total" restore
stop_program
printf '%-34s log %s; sqlite3 integrity_check: %s\n' "after SIGTERM:" "$(mib "$(size_of "$log")")" \
  "$(sqlite3 "$index" 'PRAGMA integrity_check' 2>&1 | head -3 | tr '\n' ' ')"
echo "load after: $(uptime)"
