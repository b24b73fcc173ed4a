#!/bin/sh
# Runs the C++ rows on the layer and on the host's libstdc++ in the same
# run: row by row, the two programs alternately, three rounds by default, so that a
# change in the machine's load falls on both. Prints each row's median
# time per operation over the rounds and the ratio layer/host (below 1 is
# faster). Usage:
#   compare.sh <dir with gthr_bench_cxx_layer and _host> [repetitions] [rounds]
set -eu
dir=$1
reps=${2:-5}
rounds=${3:-3}
rows="ping_pong queue_1p4c thread_start async_round_trip shared_mutex_readers thread_join"

median() {
    sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

printf '%-22s %14s %14s %8s\n' row "layer ns/op" "host ns/op" ratio
for row in $rows; do
    layer=""
    host=""
    round=0
    while [ "$round" -lt "$rounds" ]; do
        layer="$layer $("$dir/gthr_bench_cxx_layer" "$reps" "$row" | awk '{ print $2 }')"
        host="$host $("$dir/gthr_bench_cxx_host" "$reps" "$row" | awk '{ print $2 }')"
        round=$((round + 1))
    done
    a=$(printf '%s\n' $layer | median)
    b=$(printf '%s\n' $host | median)
    awk -v n="$row" -v a="$a" -v b="$b" \
        'BEGIN { printf "%-22s %14.1f %14.1f %8.2f\n", n, a, b, a / b }'
done
echo "(thread_join: a join polls once per DOS tick, 20 ms, by design; async_round_trip"
echo " carries a join, since its future waits for the thread as if joined)"
