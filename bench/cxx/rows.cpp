// libstdc++'s thread classes doing the same work twice: this file is built
// once with the layer's include directory (gthr_bench_cxx_layer) and once
// against the host's own libstdc++ (gthr_bench_cxx_host); compare.sh runs
// both and prints the ratios. Google Benchmark is not used: its library is
// compiled with the host's threading header, and a program on the layer
// must not contain such code (see the README).
//
// Each row runs a fixed amount of work several times and prints the median
// time per operation in nanoseconds: "<row> <ns>". Arguments: the number of
// repetitions (5) and, optionally, the one row to run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ns_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::nano>(b - a).count();
}

// The time at which the last of n threads finished its work. The rows
// that start threads stop their clock there rather than after join():
// a join is timed on its own.
struct LastToFinish {
    explicit LastToFinish(int n) : left(n) {}
    void finished()
    {
        if (left.fetch_sub(1) == 1)
            end = Clock::now();  // read after join(), which orders it
    }
    std::atomic<int> left;
    Clock::time_point end;
};

// Two threads hand one token back and forth through one condition.
double ping_pong(int rounds)
{
    std::mutex m;
    std::condition_variable cv;
    int turn = 0; // 0: ping's, 1: pong's
    LastToFinish last(2);
    auto player = [&](int me) {
        for (int i = 0; i < rounds; i++) {
            std::unique_lock<std::mutex> hold(m);
            cv.wait(hold, [&] { return turn == me; });
            turn = 1 - me;
            cv.notify_one();
        }
        last.finished();
    };
    auto start = Clock::now();
    std::thread ping(player, 0), pong(player, 1);
    ping.join();
    pong.join();
    return ns_between(start, last.end) / (2.0 * rounds);
}

// One producer feeds four consumers through a queue.
double queue_1p4c(int items)
{
    std::mutex m;
    std::condition_variable cv;
    std::deque<int> queue;
    bool closed = false;
    std::atomic<long> sum{0};
    LastToFinish last(4);
    auto consumer = [&] {
        long mine = 0;
        for (;;) {
            std::unique_lock<std::mutex> hold(m);
            cv.wait(hold, [&] { return closed || !queue.empty(); });
            if (queue.empty())
                break;
            mine += queue.front();
            queue.pop_front();
        }
        sum += mine;
        last.finished();
    };
    auto start = Clock::now();
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; i++)
        consumers.emplace_back(consumer);
    for (int i = 1; i <= items; i++) {
        {
            std::lock_guard<std::mutex> hold(m);
            queue.push_back(i);
        }
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> hold(m);
        closed = true;
    }
    cv.notify_all();
    for (auto &c : consumers)
        c.join();
    double ns = ns_between(start, last.end) / items;
    if (sum != long(items) * (items + 1) / 2) {
        std::fprintf(stderr, "queue: lost items\n");
        std::exit(1);
    }
    return ns;
}

// From the std::thread constructor to the thread's first instruction; and,
// separately, join() of a thread that has already run its function.
struct StartAndJoin {
    double start_ns;
    double join_ns;
};

StartAndJoin start_and_join(int threads)
{
    double start_total = 0, join_total = 0;
    for (int i = 0; i < threads; i++) {
        std::atomic<bool> ran{false};
        Clock::time_point first{};
        auto before = Clock::now();
        std::thread t([&] {
            first = Clock::now();
            ran.store(true, std::memory_order_release);
        });
        while (!ran.load(std::memory_order_acquire))
            std::this_thread::yield();
        auto join_start = Clock::now();
        t.join();
        join_total += ns_between(join_start, Clock::now());
        start_total += ns_between(before, first);
    }
    return {start_total / threads, join_total / threads};
}

double async_round_trip(int calls)
{
    long sum = 0;
    auto start = Clock::now();
    for (int i = 0; i < calls; i++)
        sum += std::async(std::launch::async, [i] { return i; }).get();
    double ns = ns_between(start, Clock::now()) / calls;
    if (sum != long(calls) * (calls - 1) / 2)
        std::exit(1);
    return ns;
}

// Four readers take and release a shared_mutex shared.
double shared_readers(int per_reader)
{
    std::shared_mutex m;
    std::atomic<int> ready{0};
    auto reader = [&] {
        ready++;
        while (ready.load() < 4)
            std::this_thread::yield();
        for (int i = 0; i < per_reader; i++) {
            m.lock_shared();
            m.unlock_shared();
        }
    };
    auto start = Clock::now();
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; i++)
        readers.emplace_back(reader);
    for (auto &r : readers)
        r.join();
    return ns_between(start, Clock::now()) / (4.0 * per_reader);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char *only_row = nullptr;

bool wanted(const char *name)
{
    return only_row == nullptr || std::strcmp(only_row, name) == 0;
}

void row(const char *name, int repetitions, const std::function<double()> &run)
{
    if (!wanted(name))
        return;
    std::vector<double> samples;
    for (int i = 0; i < repetitions; i++)
        samples.push_back(run());
    std::printf("%s %.1f\n", name, median(samples));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
    only_row = argc > 2 ? argv[2] : nullptr;
    row("ping_pong", repetitions, [] { return ping_pong(20000); });
    row("queue_1p4c", repetitions, [] { return queue_1p4c(20000); });
    std::vector<double> starts, joins;
    if (wanted("thread_start") || wanted("thread_join")) {
        for (int i = 0; i < repetitions; i++) {
            StartAndJoin s = start_and_join(50);
            starts.push_back(s.start_ns);
            joins.push_back(s.join_ns);
        }
    }
    if (wanted("thread_start"))
        std::printf("thread_start %.1f\n", median(starts));
    row("async_round_trip", repetitions, [] { return async_round_trip(200); });
    row("shared_mutex_readers", repetitions, [] { return shared_readers(200000); });
    if (wanted("thread_join"))
        std::printf("thread_join %.1f\n", median(joins));
    return 0;
}
