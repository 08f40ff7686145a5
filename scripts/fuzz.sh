#!/usr/bin/env bash
# Builds the fuzz targets for AFL++ (GCC 12 with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time.
#
#   bash scripts/fuzz.sh [SECONDS] [--target NAME]... [--jobs N] [--add-to-corpus] [--seeds]
#
#   SECONDS          fuzzing time per target (default 60)
#   --target NAME    only this target (repeatable; only these are built);
#                    names in the manifest <build>/fuzz/targets.tsv
#   --jobs N         fuzz N targets at once (default 1; one core each)
#   --add-to-corpus  copy the inputs that reach new coverage into the
#                    committed corpus (never removes a file from it)
#   --seeds          (re)write each target's seed inputs into its corpus
#                    first
#
# New inputs collect in build/fuzzing/work/<name>/found and seed the next run;
# crashes and hangs go to build/fuzzing/work/<name>/crashes and /hangs; the
# first crash of each target is replayed at the end through the replay
# program (fuzz_replay, built then), with its report printed. Exit status 1
# when any target crashed or hung.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=60
parallel=1
targets=()
add_to_corpus=0
write_seeds=0
while (($#)); do
  case "$1" in
    --target) targets+=("$2"); shift 2 ;;
    --jobs) parallel=$2; shift 2 ;;
    --add-to-corpus) add_to_corpus=1; shift ;;
    --seeds) write_seeds=1; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *[!0-9]*|'') echo "fuzz: unknown argument $1" >&2; exit 2 ;;
    *) seconds=$1; shift ;;
  esac
done

bash scripts/setup.sh >/dev/null
build=${FERROX_FUZZ_BUILD_DIR:-build/fuzzing}
work=$build/work
jobs=$(nproc)
((jobs > 4)) && jobs=4
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROX_FUZZ=ON \
  -DFERROX_BUILD_TESTS=OFF -DFERROX_BUILD_BENCHMARKS=OFF >/dev/null
# Only the chosen targets (and the libraries they link) when some are named.
build_targets=(fuzz_all)
if ((${#targets[@]})); then
  build_targets=()
  for name in "${targets[@]}"; do
    if ! cut -f1 "$build/fuzz/targets.tsv" | grep -qx -- "$name"; then
      echo "fuzz: no target named $name" >&2
      exit 2
    fi
    build_targets+=("fuzz_$name")
  done
  # The replay program holds every target, so it is built only when needed:
  # here for the seeds, after the runs for the crash reports.
  ((write_seeds)) && build_targets+=(fuzz_replay)
fi
cmake --build "$build" --parallel "$jobs" --target "${build_targets[@]}"

# AFL++ on a shared machine without a terminal; the sanitizers abort so that
# AFL sees the crash, and leaks are left to the corpus replays. The memory
# budget sits below the allocation ceiling, as in the replays: a count the
# budget admits then never reaches the ceiling, and a crash is an
# allocation no check stood before.
export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_SKIP_CRASHES=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:max_allocation_size_mb=256:allocator_may_return_null=0:hard_rss_limit_mb=2048
export FERROX_MEMORY_BUDGET=134217728
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
failed=0
mkdir -p "$work"
rm -f "$work/crashed.tsv"

harvest() { # DIR-FROM DIR-TO: copies the AFL entries, named by their content's hash
  local from=$1 to=$2 sum file
  mkdir -p "$to"
  compgen -G "$from/id:*" >/dev/null || return 0
  sha1sum "$from"/id:* | while read -r sum file; do
    [ -e "$to/${sum:0:16}" ] || cp "$file" "$to/${sum:0:16}"
  done
}

# Runs a command in a PID namespace of its own when we may make one: AFL++
# starts its target in a session of its own and can leave a stopped
# persistent-mode child behind, which goes with the namespace. Elsewhere the
# command runs in a process group of its own, which is killed afterwards.
if unshare --pid --fork --kill-child true 2>/dev/null; then
  isolated=(unshare --pid --fork --kill-child)
else
  isolated=(setsid)
fi

replay_report() { # NAME FILE: runs one input through the replay program with a readable report
  ASAN_OPTIONS=symbolize=1:detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:symbolize=1 \
    "$build/fuzz/fuzz_replay" "$1" "$2" 2>&1 | head -40 || true
}

fuzz_one() { # NAME CORPUS; returns 1 when the target crashed or hung
  local name=$1 corpus=$2 status=0 f exe dir stats crashes hangs added
  exe=$build/fuzz/fuzz_$name
  dir=$work/$name
  mkdir -p "$dir" "$corpus"
  if ((write_seeds)); then
    "$build/fuzz/fuzz_replay" "$name" --write-seeds "$corpus"
  fi
  # Seeds: the committed corpus and what earlier runs found.
  rm -rf "$dir/in" "$dir/afl"
  mkdir -p "$dir/in" "$dir/found"
  cp "$corpus"/* "$dir/in/" 2>/dev/null || true
  cp "$dir/found"/* "$dir/in/" 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s ($(ls "$dir/in" | wc -l) seed inputs)"
  local pid rc=0
  "${isolated[@]}" afl-fuzz -i "$dir/in" -o "$dir/afl" -m none -t 5000 -V "$seconds" -c 0 -- "$exe" >"$dir/afl.log" 2>&1 &
  pid=$!
  wait "$pid" || rc=$?
  kill -KILL -- "-$pid" 2>/dev/null || true
  if ((rc)); then
    echo "fuzz: afl-fuzz failed for $name; see $dir/afl.log" >&2
    tail -5 "$dir/afl.log" >&2
    return 1
  fi
  stats=$dir/afl/default/fuzzer_stats
  harvest "$dir/afl/default/queue" "$dir/found"
  crashes=$(ls "$dir/afl/default/crashes" 2>/dev/null | grep -c '^id:' || true)
  hangs=$(ls "$dir/afl/default/hangs" 2>/dev/null | grep -c '^id:' || true)
  printf 'fuzz: %s: %s execs (%s/s), %s inputs in the queue, %s crashes, %s hangs\n' "$name" \
    "$(awk '/^execs_done/ {print $3}' "$stats")" "$(awk '/^execs_per_sec/ {print $3}' "$stats")" \
    "$(awk '/^corpus_count/ {print $3}' "$stats")" "$crashes" "$hangs"
  if ((crashes + hangs)); then
    status=1
    harvest "$dir/afl/default/crashes" "$dir/crashes"
    harvest "$dir/afl/default/hangs" "$dir/hangs"
    for f in "$dir/afl/default/crashes"/id:*; do
      [ -f "$f" ] || continue
      f=$dir/crashes/$(sha1sum "$f" | cut -c1-16)
      echo "fuzz: $name crashed on $f"
      printf '%s\t%s\n' "$name" "$f" >>"$work/crashed.tsv"
      break # one report per run; the rest are in the directory
    done
    if ((hangs)); then
      echo "fuzz: $name hung on the inputs in $dir/hangs"
    fi
  fi
  if ((add_to_corpus)); then
    # The smallest set of the corpus and the found inputs with the same
    # coverage; the found ones among it join the corpus.
    rm -rf "$dir/union" "$dir/min"
    mkdir -p "$dir/union"
    cp "$corpus"/* "$dir/union/" 2>/dev/null || true
    for f in "$dir/found"/*; do
      [ -f "$f" ] && cp -n "$f" "$dir/union/found-$(basename "$f")"
    done
    "${isolated[@]}" env AFL_QUIET=1 afl-cmin -i "$dir/union" -o "$dir/min" -m none -t 5000 -- "$exe" >"$dir/cmin.log" 2>&1 &
    pid=$!
    wait "$pid" || true
    kill -KILL -- "-$pid" 2>/dev/null || true
    added=0
    for f in "$dir/min"/found-*; do
      [ -f "$f" ] || continue
      cp -n "$f" "$corpus/" && added=$((added + 1))
    done
    echo "fuzz: $name: $added inputs added to $corpus"
  fi
  return "$status"
}

running=0
while IFS=$'\t' read -r name corpus; do
  [ -n "$name" ] || continue
  if ((${#targets[@]})) && [[ ! " ${targets[*]} " == *" $name "* ]]; then
    continue
  fi
  if ((parallel > 1)); then
    if ((running >= parallel)); then
      wait -n || failed=1
      running=$((running - 1))
    fi
    fuzz_one "$name" "$corpus" &
    running=$((running + 1))
  else
    fuzz_one "$name" "$corpus" || failed=1
  fi
done <"$build/fuzz/targets.tsv"
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
if [ -s "$work/crashed.tsv" ]; then
  cmake --build "$build" --parallel "$jobs" --target fuzz_replay >/dev/null
  while IFS=$'\t' read -r name f; do
    echo "fuzz: $name on $f:"
    replay_report "$name" "$f"
  done <"$work/crashed.tsv"
fi
exit "$failed"
