#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase's wall time is printed as it ends and again in a summary, so
# that every log shows where its time went.
phase_names=()
phase_secs=()
phase_start=$SECONDS
phase_done() {
  local took=$((SECONDS - phase_start))
  phase_names+=("$1")
  phase_secs+=("$took")
  printf '== %s took %dm%02ds\n' "$1" $((took / 60)) $((took % 60))
  phase_start=$SECONDS
}
summary() {
  local i
  printf '== time per phase:'
  for i in "${!phase_names[@]}"; do
    printf ' %s %dm%02ds;' "${phase_names[$i]}" $((phase_secs[i] / 60)) $((phase_secs[i] % 60))
  done
  printf ' whole run %dm%02ds on %s cores\n' $((SECONDS / 60)) $((SECONDS % 60)) "$(nproc)"
}
trap summary EXIT

bash scripts/setup.sh
phase_done set-up
build=${FERROX_BUILD_DIR:-build}
# A clone in another folder (CI) reuses the objects this machine already built.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
# Benchmarks are not tests: on a machine of two cores or fewer the test build
# leaves them out, since a cold build there is long. FERROX_BENCHMARKS=ON or
# OFF decides it everywhere.
if [ -z "${FERROX_BENCHMARKS:-}" ]; then
  if [ "$(nproc)" -le 2 ]; then FERROX_BENCHMARKS=OFF; else FERROX_BENCHMARKS=ON; fi
fi
# Without benchmarks the libraries are run only by the tests, and -O1
# compiles them in four fifths of the time of -O2.
if [ "$FERROX_BENCHMARKS" = ON ]; then optimization=-O2; else optimization=-O1; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROX_BUILD_BENCHMARKS="$FERROX_BENCHMARKS" \
  -DFERROX_OPTIMIZATION="$optimization"
phase_done configure
cmake --build "$build" --parallel "$(nproc)"
phase_done build
cd "$build"
# Many tests spend most of their time waiting on the servers, proxies and
# browsers they start, so twice as many run at once as there are cores.
ctest --output-on-failure --parallel $(($(nproc) * 2)) --timeout 600 "$@"
phase_done test
