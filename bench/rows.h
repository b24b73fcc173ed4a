#ifndef GTHR_BENCH_ROWS_H
#define GTHR_BENCH_ROWS_H

// What the benchmark files share.

#include <benchmark/benchmark.h>

namespace layer {

// A ping-pong round trip between the benchmark thread and a partner on one
// mutex and one condition (cond.cpp).
void cond_pingpong_ours(benchmark::State &state);
void cond_pingpong_posix(benchmark::State &state);

// Registers the rows that run after 10,000 threads have been created and
// joined (churn.cpp); main calls it for --after_churn only.
void register_after_churn_rows();

}  // namespace layer

#endif
