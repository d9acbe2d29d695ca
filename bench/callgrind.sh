#!/usr/bin/env bash
# Instruction counts of the benchmark cases under callgrind, which stay the same from run to
# run on a busy machine where times do not. A case runs in rounds of growing iteration counts
# until it has run long enough, and reports the iterations of its last round only; callgrind
# dumps a profile part at the start and at the end of each round's timed loop, so the part of
# the last round, over that round's iterations, is the cost of one iteration (set-up and the
# earlier rounds left out).
#
#   bench/callgrind.sh [build dir] [benchmark filter] [seconds of the run]
set -euo pipefail
build=${1:-build/release}
filter=${2:-.}
seconds=${3:-0.2}
bench="$build/pdc_bench"
[[ -x $bench ]] || { echo "no $bench: make build PRESET=release" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cases=$("$bench" --benchmark_list_tests --benchmark_filter="$filter" | grep -v '/threads:[2-9]')
printf '%-44s %12s %16s\n' case iterations instructions/iteration
for c in $cases; do
    # Anchored so that a case is not matched by another that starts with its name (the names
    # hold letters, digits, "_", "/" and ":", nothing a regular expression reads otherwise).
    pattern="^${c}\$"
    rm -f "$out"/cg.out*
    valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" \
        --dump-after='benchmark::State::StartKeepRunning*' --dump-before='benchmark::State::FinishKeepRunning*' \
        "$bench" --benchmark_format=csv --benchmark_filter="$pattern" --benchmark_min_time="$seconds" \
        >"$out/csv" 2>"$out/log" || true
    iterations=$(grep -v '^name' "$out/csv" | grep '^"' | head -1 | cut -d, -f2)
    # The parts are numbered in the order they were dumped; the last one taken at the end of a
    # timed loop is the last round's.
    last=""
    n=1
    while [[ -f $out/cg.out.$n ]]; do
        grep -q '^desc: Trigger: --dump-before=benchmark::State::FinishKeepRunning' "$out/cg.out.$n" && last=$out/cg.out.$n
        n=$((n + 1))
    done
    if [[ -z $last || -z $iterations || $iterations -eq 0 ]]; then
        printf '%-44s %12s %16s\n' "$c" "${iterations:-?}" "n/a"
        continue
    fi
    instructions=$(grep -o '^totals: [0-9]*' "$last" | grep -o '[0-9]*$')
    printf '%-44s %12s %16s\n' "$c" "$iterations" "$(( instructions / iterations ))"
done
