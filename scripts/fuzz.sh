#!/usr/bin/env bash
# Builds the parser's libFuzzer targets with clang-14 (ASan + UBSan) and runs each for a bounded
# budget. The main build uses GCC, so this compiles the few sources the targets need directly.
# Usage: scripts/fuzz.sh [OUT_DIR] [SECONDS_PER_TARGET | --runs INPUTS_PER_TARGET]
# A count of inputs (make test's budget) checks as much on a slow machine as on a fast one;
# seconds suit a longer hunt by hand.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
budget=(-max_total_time="${2:-${HALVO_FUZZ_SECONDS:-45}}")
what="${2:-${HALVO_FUZZ_SECONDS:-45}}s"
if [[ ${2:-} == --runs ]]; then
  budget=(-runs="$3")
  what="$3 inputs"
fi
cxx=${CXX_FUZZ:-clang++-14}
mkdir -p "$out/obj"

flags=(-std=gnu++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$root/src" -I/usr/include/x86_64-linux-gnu)
launcher=()
if command -v ccache >/dev/null; then launcher=(ccache); fi

sources=(src/core/regex.cpp src/core/sha256.cpp src/core/uuid.cpp src/core/json_reader.cpp
         src/yaml/yaml_value.cpp src/yaml/yaml_reader.cpp src/yaml/yaml_writer.cpp
         src/parser/blocks.cpp src/parser/block_rules.cpp src/parser/frontmatter.cpp src/parser/links.cpp
         src/parser/markdown_parser.cpp src/parser/note_lines.cpp src/parser/white_space.cpp)
targets=(markdown_fuzz frontmatter_fuzz)

compile() {  # source object [extra flags...]
  local src=$1 obj=$2; shift 2
  "${launcher[@]}" "$cxx" "${flags[@]}" "$@" -c "$root/$src" -o "$obj"
}

pids=()
objects=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr '/' '_').o"
  objects+=("$obj")
  compile "$src" "$obj" -fsanitize=fuzzer-no-link & pids+=($!)
done
for target in "${targets[@]}"; do
  compile "tests/parser/fuzz/$target.cpp" "$out/obj/$target.o" -fsanitize=fuzzer & pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

libs=(-lyaml-cpp -lpcre2-8 -licuuc -lcrypto -lfmt)
for target in "${targets[@]}"; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$out/obj/$target.o" "${objects[@]}" "${libs[@]}" -o "$out/$target"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  echo "== $target for $what"
  # A fixed seed keeps CI runs repeatable; set HALVO_FUZZ_SEED=0 for a random one.
  if ! "$out/$target" -seed="${HALVO_FUZZ_SEED:-1}" "${budget[@]}" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
       -artifact_prefix="$out/$target-" -print_final_stats=1 "$corpus" "$root/tests/parser/fuzz/seeds" \
       >"$out/$target.log" 2>&1; then
    status=1
    tail -n 60 "$out/$target.log"
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$out/$target.log" || true
  fi
done
exit $status
