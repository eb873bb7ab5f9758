#!/usr/bin/env bash
# Test suites fetch the Markdown corpus at the same time: six fetches into one empty cache all
# succeed, and each caller, the moment it is answered, finds the whole corpus in the folder named.
# Usage: fetch_test_corpus_test.sh SOURCE_DIR. Exits 77 (skipped) when the package cannot be had.
set -euo pipefail
script="$1/scripts/fetch-test-corpus.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fetch() {
  local status=0
  HALVO_TEST_CORPUS_DIR="$scratch/cache" bash "$script" >"$scratch/out$1" 2>"$scratch/err$1" || status=$?
  echo "$status" >"$scratch/status$1"
  # Counted at once: a fetch still running must not change what an answered caller reads.
  if ((status == 0)); then find "$(cat "$scratch/out$1")" -type f -name '*.md' | wc -l >"$scratch/count$1"; fi
}

callers=(1 2 3 4 5 6)
for i in "${callers[@]}"; do fetch "$i" & done
wait

failed=0
for i in "${callers[@]}"; do
  status=$(cat "$scratch/status$i")
  if ((status == 3)); then
    echo "docker-doc cannot be downloaded here: $(cat "$scratch/err$i")"
    exit 77
  fi
  if ((status != 0)); then
    echo "fetch $i exited $status: $(cat "$scratch/err$i")"
    failed=1
  fi
done
((failed)) && exit 1

want=$(find "$scratch/cache/docker-doc" -type f -name '*.md' | wc -l)
for i in "${callers[@]}"; do
  out=$(cat "$scratch/out$i")
  count=$(cat "$scratch/count$i")
  if [[ $out != "$scratch/cache/docker-doc" || $count != "$want" || $want -eq 0 ]]; then
    echo "fetch $i answered '$out' holding $count Markdown files; the finished corpus holds $want"
    failed=1
  fi
done
if [[ -n $(find "$scratch/cache" -maxdepth 1 -name '.docker-doc.new.*') ]]; then
  echo "a fetch left its work folder behind"
  failed=1
fi
((failed)) && exit 1
echo "6 concurrent fetches, each found $want Markdown files"
