#!/bin/sh
# Runs the C++ rows on the layer and on the host's libstdc++, one after the
# other in the same run, and prints each row's median time per operation
# and the ratio layer/host (below 1 is faster). Usage:
#   compare.sh <dir with gthr_bench_cxx_layer and _host> [repetitions]
set -eu
dir=$1
reps=${2:-5}
layer=$("$dir/gthr_bench_cxx_layer" "$reps")
host=$("$dir/gthr_bench_cxx_host" "$reps")
printf '%-22s %14s %14s %8s\n' row "layer ns/op" "host ns/op" ratio
printf '%s\n' "$layer" | while read -r name ns; do
    other=$(printf '%s\n' "$host" | awk -v n="$name" '$1 == n { print $2 }')
    awk -v n="$name" -v a="$ns" -v b="$other" \
        'BEGIN { printf "%-22s %14.1f %14.1f %8.2f\n", n, a, b, a / b }'
done
echo "(thread_join: a join polls once per DOS tick, 20 ms, by design)"
