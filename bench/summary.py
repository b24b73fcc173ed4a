#!/usr/bin/env python3
"""Summarises the benchmark programs' JSON output: a table of the headline
rows and of the scaling rows, and an SVG chart of both.

    summary.py DIR... [--svg FILE] [--before DIR]...

Every DIR holds LABEL.json, LABEL-one-thread.json and
LABEL-after-churn.json files written by run.py (LABEL is the program:
installed, static), or LABEL...rN.json of its rounds. A row's figure is the
median of all its repetitions in all the files and DIRs given, so rounds
and several runs of the same build may be pooled. Times are real time per iteration; rows run by N
threads at once give the wall time of a round, in which each thread does
one operation (Google Benchmark's time per operation times N).

With --before (the results of another build, for instance the branch
before a change), a second table sets the ratios ours/POSIX of both side by
side for every row of the summary, and the bytes kept per thread.
"""

import argparse
import glob
import json
import math
import os
import statistics
import sys

# Headline rows: title, row key ("*" stands for ours/posix), and what is
# compared: the time, or a counter (name, unit; "us" and "ms" counters are
# shown as times).
# The uncontended rows twice: in a process that has made threads and in
# one that never has (run.py's --one_thread runs).
HEADLINE = [
    ("once, done path, threaded process", "once_done/*", None),
    ("once, done path, one-thread process", "once_done/*/one_thread", None),
    ("mutex lock+unlock, threaded process", "mutex_uncontended/*", None),
    ("mutex lock+unlock, one-thread process", "mutex_uncontended/*/one_thread", None),
    ("recursive nested lock+unlock, threaded", "mutex_recursive_nested/*", None),
    ("recursive nested lock+unlock, one-thread", "mutex_recursive_nested/*/one_thread", None),
    ("getspecific vs rwlock rd+unlock, threaded", "keys_getspecific/*", None),
    ("getspecific vs rwlock rd+unlock, one-thread", "keys_getspecific/*/one_thread", None),
    ("8 threads: getspecific vs rwlock rdlock+unlock (round)",
     "keys_getspecific_threads/*/threads:8", None),
    ("8 threads: getspecific vs pthread_getspecific (round)",
     "keys_getspecific_threads_pthread_key/*/threads:8", None),
    ("8 threads on one mutex (round)", "mutex_contended/*/threads:8", None),
    ("create to first instruction (mean of 200)", "thread_start/*", None),
    ("create to first instruction (median of 200)", "thread_start/*", ("median_us", "us")),
    ("create to first instruction, create-then-join loop (mean of 200)",
     "thread_start_then_join/*", None),
    ("create to first instruction, create-then-join loop (median of 200)",
     "thread_start_then_join/*", ("median_us", "us")),
    ("create-then-join loop, one round (mean of 200)", "thread_start_then_join/*",
     ("loop_us", "us")),
    ("join of a running thread: its end to the join's return (mean of 200)", "join_wakeup/*",
     None),
    ("join of a running thread: the latest of 200", "join_wakeup/*", ("worst_ms", "ms")),
    ("cond ping-pong round trip", "cond_pingpong/*", None),
    ("broadcast to 8 waiters", "cond_broadcast/*/waiters:8", None),
    ("timed wait, deadline already passed", "cond_timedwait_passed/*", None),
    ("__gthread_self() with 10,000 records", "self/*/10000", None),
    ("__gthread_self() after 10,000 threads joined", "after_churn_self/*", None),
    ("cond ping-pong after 10,000 threads joined", "after_churn_cond_pingpong/*", None),
    ("memory kept per finished thread (all)", "thread_churn_10000/*",
     ("kept_B_per_thread", "B")),
    ("  of it in malloc's heap", "thread_churn_10000/*", ("malloc_kept_B_per_thread", "B")),
    ("  of it in AllocVec blocks", "thread_churn_10000/*", ("AllocVec_kept_B_per_thread", "B")),
    ("  of it in the platform's task records", "thread_churn_10000/*",
     ("records_kept_B_per_thread", "B")),
]

# Scaling rows: title, row key with {n}, the counts, and what the number means.
COUNTS = [1, 2, 4, 8, 16]
SCALING = [
    ("getspecific (posix: rwlock rdlock+unlock)", "keys_getspecific_threads/*/threads:{n}",
     "threads", "round"),
    ("setspecific", "keys_setspecific_threads/*/threads:{n}", "threads", "round"),
    ("contended mutex", "mutex_contended/*/threads:{n}", "threads", "round"),
    ("broadcast", "cond_broadcast/*/waiters:{n}", "waiters", "broadcast until all woke"),
]
# Drawn beside getspecific's curves.
PTHREAD_KEY = "keys_getspecific_threads_pthread_key/*/threads:{n}"

# The file suffixes of run.py's run modes.
MODES = ("", "-one-thread", "-after-churn")

UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
DROPPED = ("real_time", "manual_time")


def split_name(name):
    """'a/ours/real_time/threads:8' -> ('a/*/threads:8', 'ours')."""
    parts, side = [], None
    for part in name.split("/"):
        if part in ("ours", "posix") and side is None:
            side = part
            parts.append("*")
        elif part in DROPPED or part.startswith(("iterations:", "repeats:", "min_time:")):
            continue
        else:
            parts.append(part)
    return "/".join(parts), side


def run_label(path):
    """'DIR/static-one-thread.r3.json' -> 'static': the program, whatever
    the run mode and round."""
    label = os.path.basename(path)[:-len(".json")].split(".")[0]
    for mode in MODES:
        if mode and label.endswith(mode):
            return label[:-len(mode)]
    return label


def load(dirs):
    """{label: {key: {side: {"time": [ns...], counter: [values...]}}}}"""
    data = {}
    for d in dirs:
        for path in sorted(glob.glob(os.path.join(d, "*.json"))):
            label = run_label(path)
            with open(path) as f:
                try:
                    runs = json.load(f).get("benchmarks", [])
                except json.JSONDecodeError:
                    print("note: %s is not complete JSON" % path, file=sys.stderr)
                    continue
            for run in runs:
                if run.get("run_type") != "iteration" or run.get("error_occurred"):
                    continue
                key, side = split_name(run["name"])
                if side is None:
                    continue
                sample = data.setdefault(label, {}).setdefault(key, {}).setdefault(side, {})
                ns = run["real_time"] * UNITS[run.get("time_unit", "ns")] * run.get("threads", 1)
                sample.setdefault("time", []).append(ns)
                for name, value in run.items():
                    if name.endswith(("_us", "_ms", "_per_thread")) and isinstance(value, (int, float)):
                        sample.setdefault(name, []).append(float(value))
    return data


def figure(data, label, key, side, measure):
    """Median of the row's repetitions, in ns for times, or None."""
    values = data.get(label, {}).get(key, {}).get(side, {})
    name, unit = measure if measure else ("time", "ns")
    found = values.get(name)
    if not found:
        return None
    return statistics.median(found) * {"us": 1e3, "ms": 1e6}.get(unit, 1.0)


def show(value, unit="ns"):
    if value is None:
        return "-"
    if unit == "B":
        return "%.0f B" % value
    for name, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if abs(value) >= scale:
            return "%.3g %s" % (value / scale, name)
    return "%.3g ns" % value


def ratio(ours, posix):
    if ours is None or posix is None or posix == 0:
        return None
    return ours / posix


def show_ratio(r):
    if r is None:
        return "-"
    return "{:,.0f}x".format(r) if r >= 1000 else "%.3gx" % r


def table(data, labels):
    lines = []
    head = "| row |" + "".join(" %s ours | %s POSIX | ratio |" % (l, l) for l in labels)
    lines.append(head)
    lines.append("|---|" + "---|---|---|" * len(labels))
    for title, key, measure in HEADLINE:
        unit = measure[1] if measure and measure[1] == "B" else "ns"
        cells = []
        for label in labels:
            ours = figure(data, label, key, "ours", measure)
            posix = figure(data, label, key, "posix", measure)
            cells += [show(ours, unit), show(posix, unit), show_ratio(ratio(ours, posix))]
        lines.append("| %s | %s |" % (title.strip(), " | ".join(cells)))
    for title, key, count_name, meaning in SCALING:
        lines.append("")
        lines.append("%s, time per %s, by %s:" % (title, meaning, count_name))
        lines.append("| %s |" % count_name + "".join(
            " %s ours | %s POSIX | ratio |" % (l, l) for l in labels))
        lines.append("|---|" + "---|---|---|" * len(labels))
        for n in COUNTS:
            row_key = key.format(n=n)
            cells = []
            for label in labels:
                ours = figure(data, label, row_key, "ours", None)
                posix = figure(data, label, row_key, "posix", None)
                cells += [show(ours), show(posix), show_ratio(ratio(ours, posix))]
            lines.append("| %d | %s |" % (n, " | ".join(cells)))
    return "\n".join(lines)


def all_rows():
    """(title, key, measure) of every headline and scaling row."""
    rows = [r for r in HEADLINE if not (r[2] and r[2][1] == "B")]
    for title, key, count_name, _ in SCALING:
        rows += [("%s, %d %s" % (title.split(" (")[0], n, count_name), key.format(n=n), None)
                 for n in COUNTS]
    return rows


def comparison(before, after, labels):
    lines = ["| row |" + "".join(" %s before | %s after |" % (l, l) for l in labels),
             "|---|" + "---|---|" * len(labels)]
    for title, key, measure in all_rows():
        cells = []
        for label in labels:
            for data in (before, after):
                cells.append(show_ratio(ratio(figure(data, label, key, "ours", measure),
                                              figure(data, label, key, "posix", measure))))
        lines.append("| %s | %s |" % (title.strip(), " | ".join(cells)))
    for title, key, measure in HEADLINE:
        if measure and measure[1] == "B":
            cells = [show(figure(data, label, key, "ours", measure), "B")
                     for label in labels for data in (before, after)]
            lines.append("| %s, ours | %s |" % (title.strip(), " | ".join(cells)))
    return "\n".join(lines)


# ---- SVG ------------------------------------------------------------------

COLOURS = {"installed": "#1f5fa8", "static": "#7fb0e0", "key": "#e39c3a"}
POSIX_COLOURS = ["#c0392b", "#eb9a92"]


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def text(x, y, s, size=12, anchor="start", colour="#222", weight="normal"):
    return ('<text x="%.1f" y="%.1f" font-size="%d" text-anchor="%s" fill="%s" '
            'font-weight="%s">%s</text>' % (x, y, size, anchor, colour, weight, esc(s)))


def line(x1, y1, x2, y2, colour="#999", width=1, dash=None):
    extra = ' stroke-dasharray="%s"' % dash if dash else ""
    return ('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-width="%s"%s/>'
            % (x1, y1, x2, y2, colour, width, extra))


def decades(values, lo_floor, hi_floor):
    lo = min([lo_floor] + values)
    hi = max([hi_floor] + values)
    return math.floor(math.log10(lo)), math.ceil(math.log10(hi))


def ratio_bars(data, labels, top, width):
    rows = [(t, k, m) for t, k, m in HEADLINE if not (m and m[1] == "B")]
    ratios = {}
    for title, key, measure in rows:
        for label in labels:
            r = ratio(figure(data, label, key, "ours", measure),
                      figure(data, label, key, "posix", measure))
            if r is not None and r > 0:
                ratios[(title, label)] = r
    out = [text(20, top + 18, "Time ours / POSIX, each row in one run (log scale; left of 1 is faster)",
                15, weight="bold")]
    lo, hi = decades(list(ratios.values()), 0.5, 2)
    left, right = 380, width - 60
    def x(r):
        return left + (math.log10(r) - lo) / (hi - lo) * (right - left)
    bar_h, row_h = 9, 12 + 9 * len(labels)
    y0 = top + 40
    for e in range(lo, hi + 1):
        out.append(line(x(10 ** e), y0 - 6, x(10 ** e), y0 + row_h * len(rows),
                        "#333" if e == 0 else "#ddd", 1.5 if e == 0 else 1))
        out.append(text(x(10 ** e), y0 + row_h * len(rows) + 14,
                        ("%gx" % 10 ** e) if e < 4 else "1e%dx" % e, 11, "middle"))
    for i, (title, key, measure) in enumerate(rows):
        y = y0 + i * row_h
        out.append(text(left - 8, y + 4 + bar_h * len(labels) / 2, title, 11, "end"))
        for j, label in enumerate(labels):
            r = ratios.get((title, label))
            if r is None:
                continue
            a, b = sorted((x(1), x(r)))
            out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%d" fill="%s"/>'
                       % (a, y + j * bar_h, max(b - a, 1), bar_h - 1,
                          COLOURS.get(label, "#888")))
            tx = b + 4 if r >= 1 else a - 4
            out.append(text(tx, y + j * bar_h + bar_h - 1, show_ratio(r), 9,
                            "start" if r >= 1 else "end"))
    legend_y = y0 + row_h * len(rows) + 34
    for j, label in enumerate(labels):
        lx = left + j * 190
        out.append('<rect x="%d" y="%d" width="12" height="10" fill="%s"/>'
                   % (lx, legend_y - 9, COLOURS.get(label, "#888")))
        out.append(text(lx + 16, legend_y, label + " libraries" if label == "installed"
                        else label + " program", 11))
    memory = []
    for label in labels:
        kept = figure(data, label, "thread_churn_10000/*", "ours", ("kept_B_per_thread", "B"))
        posix = figure(data, label, "thread_churn_10000/*", "posix", ("kept_B_per_thread", "B"))
        if kept is not None:
            memory.append("%s %s (POSIX %s)" % (label, show(kept, "B"), show(posix, "B")))
    if memory:
        out.append(text(20, legend_y + 22, "Memory kept per finished thread: "
                        + "; ".join(memory), 11))
    return out, legend_y + 36


def scaling_panel(data, labels, spec, px, py, pw, ph):
    title, key, count_name, meaning = spec
    curves = []
    for label in labels:
        curves.append(("ours, " + label, COLOURS.get(label, "#888"), None,
                       [figure(data, label, key.format(n=n), "ours", None) for n in COUNTS]))
    for j, label in enumerate(labels):
        curves.append(("POSIX, " + label, POSIX_COLOURS[j % len(POSIX_COLOURS)], "5,3",
                       [figure(data, label, key.format(n=n), "posix", None) for n in COUNTS]))
    base = labels[0]
    if key.startswith("keys_getspecific_threads/"):
        curves.append(("pthread_getspecific", COLOURS["key"], "2,3",
                       [figure(data, base, PTHREAD_KEY.format(n=n), "posix", None)
                        for n in COUNTS]))
    values = [v for _, _, _, vs in curves for v in vs if v]
    out = [text(px, py - 8, title, 12, weight="bold")]
    if not values:
        out.append(text(px + pw / 2, py + ph / 2, "no data", 11, "middle"))
        return out
    lo, hi = decades(values, max(values), min(values))
    if hi == lo:
        hi += 1
    def x(i):
        return px + 40 + i * (pw - 60) / (len(COUNTS) - 1)
    def y(v):
        return py + ph - 24 - (math.log10(v) - lo) / (hi - lo) * (ph - 34)
    out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#ccc"/>'
               % (px, py, pw, ph))
    for e in range(lo, hi + 1):
        out.append(line(px + 40, y(10 ** e), px + pw - 10, y(10 ** e), "#eee"))
        out.append(text(px + 36, y(10 ** e) + 4, show(10 ** e).replace(".0", ""), 9, "end"))
    for i, n in enumerate(COUNTS):
        out.append(text(x(i), py + ph - 8, str(n), 10, "middle"))
    out.append(text(px + 44, py + 12, "time per %s, by %s" % (meaning, count_name), 9,
                    colour="#666"))
    for name, colour, dash, vs in curves:
        points = [(x(i), y(v)) for i, v in enumerate(vs) if v]
        if len(points) > 1:
            out.append('<polyline fill="none" stroke="%s" stroke-width="2"%s points="%s"/>' % (
                colour, ' stroke-dasharray="%s"' % dash if dash else "",
                " ".join("%.1f,%.1f" % p for p in points)))
        for p in points:
            out.append('<circle cx="%.1f" cy="%.1f" r="2.5" fill="%s"/>' % (p[0], p[1], colour))
    return out


def scaling_legend(labels, x0, y0):
    entries = [("ours, " + ("installed libraries" if l == "installed" else l + " program"),
                COLOURS.get(l, "#888"), None) for l in labels]
    entries += [("POSIX, " + l, POSIX_COLOURS[j % len(POSIX_COLOURS)], "5,3")
                for j, l in enumerate(labels)]
    entries += [("pthread_getspecific (" + labels[0] + ")", COLOURS["key"], "2,3")]
    out, x = [], x0
    for name, colour, dash in entries:
        out.append(line(x, y0 - 4, x + 22, y0 - 4, colour, 2, dash))
        out.append(text(x + 26, y0, name, 10))
        x += 40 + 6 * len(name)
    return out


def svg(data, labels, title):
    width = 900
    out = [text(20, 24, title, 16, weight="bold")]
    bars, bottom = ratio_bars(data, labels, 34, width)
    out += bars
    out.append(text(20, bottom + 16, "Scaling (median of repetitions; log scale)", 15,
                    weight="bold"))
    out += scaling_legend(labels, 20, bottom + 34)
    bottom += 14
    pw, ph = 420, 230
    for i, spec in enumerate(SCALING):
        px = 20 + (i % 2) * (pw + 20)
        py = bottom + 46 + (i // 2) * (ph + 36)
        out += scaling_panel(data, labels, spec, px, py, pw, ph)
    height = bottom + 46 + 2 * (ph + 36)
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
            'viewBox="0 0 %d %d" font-family="sans-serif">\n'
            '<rect width="100%%" height="100%%" fill="white"/>\n%s\n</svg>\n'
            % (width, height, width, height, "\n".join(out)))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dirs", nargs="+")
    parser.add_argument("--svg")
    parser.add_argument("--title", default="gthr-amigaos beside POSIX threads")
    parser.add_argument("--before", action="append", default=[], metavar="DIR")
    args = parser.parse_args(argv)
    data = load(args.dirs)
    labels = [l for l in ("installed", "static") if l in data]
    labels += sorted(l for l in data if l not in labels)
    if not labels:
        print("no benchmark output in " + ", ".join(args.dirs))
        return 1
    print(table(data, labels))
    if args.before:
        print("\nRatios ours/POSIX, before (%s) and after (%s):"
              % (", ".join(args.before), ", ".join(args.dirs)))
        print(comparison(load(args.before), data, labels))
    if args.svg:
        with open(args.svg, "w") as f:
            f.write(svg(data, labels, args.title))
        print("\nchart: " + args.svg)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
