#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. With no server
# given, it starts two local demo storage servers ("source" and
# "destination") and points the program at them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${FERROX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel "$(nproc)"

if [ -x "$build/dak/ferrox" ]; then
  exec "$build/dak/ferrox" "$@"
fi
echo "run: the ferrox program is not built yet in this version; what exists is the"
echo "run: protocol library and its tests (scripts/test.sh)."
exit 1
