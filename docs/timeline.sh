#!/usr/bin/env bash
# Makes docs/timeline.png, the README's screenshot of the simulator's page: the default
# scenario's charger attach, as the page's address presets the view. Usage:
#   docs/timeline.sh [BUILD_DIR]    (default build/debug; the build must have pdcsim)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
view='except=debug,trace,pnp,expect&from=101.88'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/pdcsim" demo --html "$work/demo.html" >/dev/null
# Chromium refuses to run as root without its sandbox turned off.
sandbox=()
if [ "$(id -u)" = 0 ]; then sandbox=(--no-sandbox); fi
chromium --headless --disable-gpu --no-first-run --hide-scrollbars "${sandbox[@]}" \
  --user-data-dir="$work/profile" --window-size=1400,900 --screenshot="$PWD/docs/timeline.png" \
  "file://$work/demo.html#$view" 2>/dev/null
echo "docs/timeline.png: $view"
