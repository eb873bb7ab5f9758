#!/usr/bin/env bash
# Fetches real Markdown text for the parser's idempotence test: the .md files of Debian's docker-doc
# package, unpacked (gzipped ones decompressed) into a cache folder. Prints the folder on success.
# Exits 3 when the package cannot be downloaded, so the test can skip rather than fail.
#
# Test suites run this at the same time. One lock serialises the fetch: the first caller unpacks
# into a folder beside the target, renames it into place and writes the stamp last; the others wait
# and then find the stamp. A folder without its stamp is never read and is replaced whole.
set -euo pipefail

cache=${HALVO_TEST_CORPUS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/halvo/test-corpus}
target="$cache/docker-doc"
stamp="$target/.complete"

if [[ -f "$stamp" ]]; then
  echo "$target"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.docker-doc.lock"
flock 9
if [[ -f "$stamp" ]]; then
  echo "$target"
  exit 0
fi

# Left by a run that was killed; nobody else is inside the lock.
rm -rf "$cache"/.docker-doc.new.*
work=$(mktemp -d "$cache/.docker-doc.new.XXXXXX")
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

dpkg-deb -x docker-doc_*.deb "$work/unpacked"
find "$work/unpacked" -type f -name '*.md.gz' -exec gunzip -f {} +
mkdir "$work/corpus"
count=0
while IFS= read -r -d '' file; do
  rel=${file#"$work/unpacked/"}
  mkdir -p "$work/corpus/$(dirname "$rel")"
  cp "$file" "$work/corpus/$rel"
  count=$((count + 1))
done < <(find "$work/unpacked" -type f -name '*.md' -print0)
if ((count == 0)); then
  echo "docker-doc holds no Markdown files" >&2
  exit 3
fi
rm -rf "$target"
mv "$work/corpus" "$target"
touch "$stamp"
echo "$target"
