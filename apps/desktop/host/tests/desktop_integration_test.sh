#!/usr/bin/env bash
# The desktop entry and AppStream metadata validate, and the install target puts the program, icon,
# desktop entry and metadata where desktops look for them.
# Usage: desktop_integration_test.sh <host source dir> <build dir>
set -euo pipefail
source_dir="$1"
build_dir="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

desktop-file-validate "$source_dir/data/app.tesmora.desktop.desktop"
appstreamcli validate --no-net --pedantic "$source_dir/data/app.tesmora.desktop.metainfo.xml"

cmake --install "$build_dir" --prefix "$prefix" --component desktop >/dev/null
for file in bin/tesmora share/icons/hicolor/32x32/apps/app.tesmora.desktop.png \
  share/applications/app.tesmora.desktop.desktop share/metainfo/app.tesmora.desktop.metainfo.xml; do
  [ -f "$prefix/$file" ] || { echo "FAIL: not installed: $file" >&2; exit 1; }
done
[ -x "$prefix/bin/tesmora" ] || { echo "FAIL: bin/tesmora is not executable" >&2; exit 1; }
echo "desktop integration: ok"
