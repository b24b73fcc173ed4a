// The benchmark program's main: runs the benchmarks (Google Benchmark's own
// flags apply, --benchmark_filter among them), then prints one ratio per
// pair of rows.
//
// Rows come in pairs that differ in one name component: "<row>/ours" (the
// layer or the platform) and "<row>/posix" (the host's POSIX threads doing
// the same work); anything after it, such as arguments or "/real_time",
// must match too ("<row>/ours/16" pairs with "<row>/posix/16"). A pair is
// compared by
//   - items/s when both rows report it (the benchmark called
//     state.SetItemsProcessed): ratio = ours items/s / posix items/s, so
//     above 1 is faster;
//   - real time per iteration otherwise: ratio = ours / posix, so below 1
//     is faster.
// With repetitions, each row's iterations are averaged over its
// repetitions; aggregates (mean, median, ...) are not used. A counter that
// both rows of a pair report (a median, bytes per thread, ...) gets a line
// of its own, "<row> [counter]", with the ratio ours / posix of its mean
// over the repetitions. A row without a partner, or whose run failed, is
// named below the table.
//
// With --after_churn the program runs only the rows measured after 10,000
// threads have been created and joined (rows.h); with --one_thread only the
// uncontended rows, in a process that never makes a thread (rows.h);
// without either, every other row, after making the process threaded. The
// churn has a process of its own because the layer keeps each thread's
// record for the life of the program, and every row after it would walk
// them.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <map>
#include <string>
#include <vector>

#include "rows.h"

namespace {

struct Sample {
    double seconds = 0;     // real time, all repetitions together
    double iterations = 0;  // all repetitions together
    double items_per_second = 0;
    int items_runs = 0;     // repetitions that reported items/s
    int runs = 0;
    bool failed = false;
    std::map<std::string, double> counters;  // sums over the repetitions
    std::map<std::string, int> counter_runs;
};

struct Pair {
    Sample ours;
    Sample posix;
    bool has_ours = false;
    bool has_posix = false;
};

// "a/ours/16" -> key "a/*/16", side "ours"; nothing when no component is
// "ours" or "posix".
bool split_name(const std::string &name, std::string &key, std::string &side)
{
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part == "ours" || part == "posix") {
            key = name.substr(0, start) + "*" + name.substr(end);
            side = part;
            return true;
        }
        start = end + 1;
    }
    return false;
}

class PairingReporter : public benchmark::ConsoleReporter {
public:
    explicit PairingReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            std::string key, side;
            if (!split_name(run.benchmark_name(), key, side)) {
                unpaired_.push_back(run.benchmark_name() + " (neither ours nor posix)");
                continue;
            }
            auto found = pairs_.find(key);
            if (found == pairs_.end()) {
                order_.push_back(key);
                found = pairs_.emplace(key, Pair{}).first;
            }
            Pair &pair = found->second;
            Sample &sample = side == "ours" ? pair.ours : pair.posix;
            (side == "ours" ? pair.has_ours : pair.has_posix) = true;
            if (run.error_occurred) {
                sample.failed = true;
                continue;
            }
            sample.seconds += run.real_accumulated_time;
            sample.iterations += double(run.iterations);
            ++sample.runs;
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) {
                sample.items_per_second += items->second.value;
                ++sample.items_runs;
            }
            for (const auto &[name, counter] : run.counters) {
                if (name == "items_per_second")
                    continue;
                sample.counters[name] += counter.value;
                ++sample.counter_runs[name];
            }
        }
    }

    void print_ratios() const
    {
        std::ostream &out = GetOutputStream();
        print(out, "\nRatios ours/posix (time: real time per iteration, below 1 is faster;"
                          " items/s: above 1 is faster)\n");
        size_t width = 4;
        for (const auto &key : order_) {
            width = std::max(width, key.size());
            for (const auto &counter : pairs_.at(key).ours.counters)
                width = std::max(width, key.size() + counter.first.size() + 3);
        }
        print(out, "%-*s  %-7s  %14s  %14s  %7s\n", int(width), "row", "measure", "ours",
                     "posix", "ratio");
        std::vector<std::string> notes = unpaired_;
        for (const auto &key : order_) {
            const Pair &pair = pairs_.at(key);
            const std::string row = display(key);
            if (!pair.has_ours || !pair.has_posix) {
                notes.push_back(row + (pair.has_ours ? " has no posix row" : " has no ours row"));
                continue;
            }
            if (pair.ours.failed || pair.posix.failed || pair.ours.runs == 0 ||
                pair.posix.runs == 0) {
                notes.push_back(row + ": a run failed");
                continue;
            }
            const bool by_items = pair.ours.items_runs == pair.ours.runs &&
                                  pair.posix.items_runs == pair.posix.runs;
            if (by_items) {
                const double ours = pair.ours.items_per_second / pair.ours.runs;
                const double posix = pair.posix.items_per_second / pair.posix.runs;
                print(out, "%-*s  %-7s  %14s  %14s  %7.3f\n", int(width), row.c_str(),
                      "items/s", rate(ours).c_str(), rate(posix).c_str(), ours / posix);
            } else {
                const double ours = 1e9 * pair.ours.seconds / pair.ours.iterations;
                const double posix = 1e9 * pair.posix.seconds / pair.posix.iterations;
                print(out, "%-*s  %-7s  %14s  %14s  %7.3f\n", int(width), row.c_str(),
                      "time", duration(ours).c_str(), duration(posix).c_str(), ours / posix);
            }
            for (const auto &[name, sum] : pair.ours.counters) {
                const auto posix = pair.posix.counters.find(name);
                if (posix == pair.posix.counters.end())
                    continue;
                const double ours_mean = sum / pair.ours.counter_runs.at(name);
                const double posix_mean = posix->second / pair.posix.counter_runs.at(name);
                char ratio[32] = "-";  // nothing to compare with
                if (posix_mean != 0)
                    std::snprintf(ratio, sizeof ratio, "%.3f", ours_mean / posix_mean);
                print(out, "%-*s  %-7s  %14.4g  %14.4g  %7s\n", int(width),
                      (row + " [" + name + "]").c_str(), "counter", ours_mean, posix_mean, ratio);
            }
        }
        for (const auto &note : notes)
            out << "note: " << note << "\n";
        out.flush();
    }

private:
    __attribute__((format(printf, 2, 3))) static void print(std::ostream &out, const char *format,
                                                            ...)
    {
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        out << line;
    }

    // 1234.5 -> "1.23 us" (from nanoseconds)
    static std::string duration(double ns)
    {
        static const char *const units[] = {"ns", "us", "ms", "s"};
        int unit = 0;
        while (ns >= 1000 && unit < 3) {
            ns /= 1000;
            ++unit;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.3g %s", ns, units[unit]);
        return text;
    }

    // 2.5e7 -> "25 M/s"
    static std::string rate(double per_second)
    {
        static const char *const prefixes[] = {"", "k", "M", "G", "T"};
        int prefix = 0;
        while (per_second >= 1000 && prefix < 4) {
            per_second /= 1000;
            ++prefix;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.3g %s/s", per_second, prefixes[prefix]);
        return text;
    }

    // "a/*/16" -> "a/16"
    static std::string display(const std::string &key)
    {
        std::string row = key;
        const size_t star = row.find('*');
        const bool slash_before = star > 0 && row[star - 1] == '/';
        row.erase(slash_before ? star - 1 : star, slash_before ? 2 : 1);
        return row;
    }

    std::map<std::string, Pair> pairs_;
    std::vector<std::string> order_;
    std::vector<std::string> unpaired_;
};

}  // namespace

// Removes the program's own flag from argv; true when it was there.
bool take_flag(int &argc, char **argv, const char *flag)
{
    bool found = false;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == flag)
            found = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return found;
}

int main(int argc, char **argv)
{
    const bool after_churn = take_flag(argc, argv, "--after_churn");
    const bool one_thread = take_flag(argc, argv, "--one_thread");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (after_churn && one_thread) {
        std::fprintf(stderr, "--after_churn and --one_thread exclude each other\n");
        return 1;
    }
    if (after_churn) {
        benchmark::ClearRegisteredBenchmarks();
        layer::register_after_churn_rows();
    } else if (one_thread) {
        benchmark::ClearRegisteredBenchmarks();
        layer::register_one_thread_rows();
    } else {
        layer::make_process_threaded();
    }
    auto options = benchmark::ConsoleReporter::OO_Tabular;
    if (isatty(STDOUT_FILENO))
        options = benchmark::ConsoleReporter::OO_ColorTabular;
    PairingReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
