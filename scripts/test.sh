#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${FERROX_BUILD_DIR:-build}
# A clone in another folder (CI) reuses the objects this machine already built.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
# Benchmarks are not tests: on a machine of two cores or fewer the test build
# leaves them out, since a cold build there is long. FERROX_BENCHMARKS=ON or
# OFF decides it everywhere.
if [ -z "${FERROX_BENCHMARKS:-}" ]; then
  if [ "$(nproc)" -le 2 ]; then FERROX_BENCHMARKS=OFF; else FERROX_BENCHMARKS=ON; fi
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROX_BUILD_BENCHMARKS="$FERROX_BENCHMARKS"
cmake --build "$build" --parallel "$(nproc)"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
