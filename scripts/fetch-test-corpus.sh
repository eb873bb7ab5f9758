#!/usr/bin/env bash
# Fetches real Markdown text for the parser's idempotence test: the .md files of Debian's docker-doc
# package, unpacked (gzipped ones decompressed) into a cache folder. Prints the folder on success.
# Exits 3 when the package cannot be downloaded, so the test can skip rather than fail.
set -euo pipefail

cache=${HALVO_TEST_CORPUS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/halvo/test-corpus}
target="$cache/docker-doc"
stamp="$target/.complete"

if [[ -f "$stamp" ]]; then
  echo "$target"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! apt-get download docker-doc >/dev/null 2>&1; then
  # The package lists may be missing on a fresh machine; refresh them once and retry.
  if [[ $(id -u) -eq 0 ]]; then apt-get update >/dev/null 2>&1 || true; fi
  if ! apt-get download docker-doc >/dev/null 2>&1; then
    echo "docker-doc could not be downloaded" >&2
    exit 3
  fi
fi

rm -rf "$target"
mkdir -p "$target"
dpkg-deb -x docker-doc_*.deb "$work/unpacked"
find "$work/unpacked" -type f -name '*.md.gz' -exec gunzip -f {} +
count=0
while IFS= read -r -d '' file; do
  rel=${file#"$work/unpacked/"}
  mkdir -p "$target/$(dirname "$rel")"
  cp "$file" "$target/$rel"
  count=$((count + 1))
done < <(find "$work/unpacked" -type f -name '*.md' -print0)
if ((count == 0)); then
  echo "docker-doc holds no Markdown files" >&2
  exit 3
fi
touch "$stamp"
echo "$target"
