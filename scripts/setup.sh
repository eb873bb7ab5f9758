#!/usr/bin/env bash
# Installs what the project needs and is missing: Debian packages, then the npm lockfile.
# Idempotent; fast when everything is present. Uses sudo only when not root.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=$(sed -e 's/#.*//' scripts/packages.txt | tr -s ' \n' '\n' | grep -v '^$')
missing=()
for p in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! command -v node >/dev/null 2>&1; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null
fi

# npm ci wipes node_modules; skip it when the installed tree matches the lockfile.
stamp=node_modules/.package-lock.json
if [[ ! -f "$stamp" ]] || ! cmp -s <(sha256sum package-lock.json | cut -d' ' -f1) node_modules/.halvo-lock-sha256 2>/dev/null; then
  npm ci --ignore-scripts --no-audit --no-fund
  sha256sum package-lock.json | cut -d' ' -f1 > node_modules/.halvo-lock-sha256
fi
