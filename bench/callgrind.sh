#!/usr/bin/env bash
# Instruction counts of the benchmark cases under callgrind, which stay the same from run to
# run on a busy machine where times do not. Each case runs twice, once for a single
# iteration and once for a longer while; the difference of the two counts over the
# difference of their iterations is the cost of one iteration alone, without set-up.
#
#   bench/callgrind.sh [build dir] [benchmark filter] [seconds of the longer run]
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
    # Prints "instructions iterations" of one run.
    count() {
        valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$bench" --benchmark_format=csv \
            --benchmark_filter="$pattern" --benchmark_min_time="$1" >"$out/csv" 2>"$out/log" || true
        local instructions iterations
        instructions=$(grep -o 'Collected : [0-9]*' "$out/log" | grep -o '[0-9]*$')
        iterations=$(grep -v '^name' "$out/csv" | grep '^"' | head -1 | cut -d, -f2)
        echo "$instructions $iterations"
    }
    read -r small_count small_iterations < <(count 0)
    read -r large_count large_iterations < <(count "$seconds")
    if [[ -z $large_iterations || -z $small_iterations ]] || (( large_iterations <= small_iterations )); then
        printf '%-44s %12s %16s\n' "$c" "$large_iterations" "n/a"
        continue
    fi
    per=$(( (large_count - small_count) / (large_iterations - small_iterations) ))
    printf '%-44s %12s %16s\n' "$c" "$large_iterations" "$per"
done
