#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
#
#   scripts/run.sh [--no-demo] [ferrox options, e.g. --http-host]
#
# Unless --no-demo is given, two local demo storage servers ("source" and
# "destination", tools/test-server/start.sh) are started first and stopped
# when the program ends; their addresses, the login (tester / secret) and
# the certificate file are printed, to be entered in the program's settings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${FERROX_BUILD_DIR:-build}
# A clone in another folder (CI) reuses the objects this machine already built.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel "$(nproc)" --target ferrox

demo=1
args=()
for a in "$@"; do
  if [ "$a" = --no-demo ]; then demo=0; else args+=("$a"); fi
done

demo_pid=""
stop_demo() {
  if [ -n "$demo_pid" ]; then
    kill "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
}
trap stop_demo EXIT

if [ "$demo" = 1 ]; then
  if ! cmake --build "$build" --parallel "$(nproc)" --target test_server; then
    echo "run: the demo storage servers could not be built; starting the program without them" >&2
  else
    log="$(mktemp -t ferrox-demo-log-XXXXXX)"
    bash tools/test-server/start.sh "$build" > "$log" 2>&1 &
    demo_pid=$!
    for _ in $(seq 1 100); do
      [ "$(grep -c 'listening on' "$log" || true)" -ge 2 ] && break
      kill -0 "$demo_pid" 2>/dev/null || break
      sleep 0.2
    done
    if [ "$(grep -c 'listening on' "$log" || true)" -ge 2 ]; then
      echo "run: demo storage servers (user tester, password secret):"
      grep -E 'listening on|certificate file' "$log" | sed 's/^/run:   /'
    else
      echo "run: the demo storage servers did not start:" >&2
      cat "$log" >&2
      stop_demo
      demo_pid=""
    fi
  fi
fi

"$build/dak/ferrox" "${args[@]}"
