#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
#
#   scripts/run.sh [--no-demo] [ferrox options, e.g. --http-host]
#
# Unless --no-demo is given, two local demo storage servers ("source" and
# "destination", tools/test-server/start.sh) are started first and stopped
# when the program ends; their addresses, the login (tester / secret) and
# the certificate file are printed, to be entered in the program's settings.
# They keep their ports and certificate from one run to the next.
#
# Without a display (no DISPLAY or WAYLAND_DISPLAY) the program is started
# with its loopback host (--http-host) instead of a window, and the page's
# address is printed, to be opened in a browser on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${FERROX_BUILD_DIR:-build}
# A clone in another folder (CI) reuses the objects this machine already built.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel "$(nproc)" --target ferrox

demo=1
host=0
args=()
for a in "$@"; do
  case "$a" in
    --no-demo) demo=0 ;;
    --http-host|--http-host=*) host=1; args+=("$a") ;;
    *) args+=("$a") ;;
  esac
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "$host" = 0 ]; then
  echo "run: no display (DISPLAY and WAYLAND_DISPLAY are unset): starting the program without a window;" \
       "its page is served on this machine only (--http-host)"
  args+=(--http-host)
  host=1
fi

demo_pid=""
log=""
stop_demo() {
  if [ -n "$demo_pid" ]; then
    kill "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
    demo_pid=""
  fi
  if [ -n "$log" ]; then rm -f "$log"; fi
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
      grep -E 'listening on|certificate file|port .* is taken' "$log" | sed 's/^/run:   /'
    else
      echo "run: the demo storage servers did not start:" >&2
      cat "$log" >&2
      stop_demo
    fi
  fi
fi

# The run command shows the warnings meant for the user (entries left out of
# a listing and why) unless LOGGING chooses otherwise.
export LOGGING="${LOGGING-warn}"

if [ "$host" = 1 ]; then
  # The page's address (with the launch token) comes on standard output
  # only; it is shown framed so that it is not lost among the log lines.
  "$build/dak/ferrox" "${args[@]}" | while IFS= read -r line; do
    case "$line" in
      http://127.0.0.1:*)
        printf 'run:\nrun: open the page in a browser on this machine (Ctrl-C ends the program):\nrun:\n'
        printf 'run:     %s\nrun:\n' "$line" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
else
  "$build/dak/ferrox" "${args[@]}"
fi
