#!/usr/bin/env bash
# Runs a command with an X display: the current one, or a private Xvfb server when there is none.
set -euo pipefail
if [[ -n "${DISPLAY:-}" ]]; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" "$@"
