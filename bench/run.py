#!/usr/bin/env python3
"""Runs the benchmark programs, keeps their JSON output and summarises it.

    run.py --results DIR [--cpus LIST] [--rounds N] LABEL=PROGRAM...
           [-- BENCHMARK_FLAGS...]

Each program runs three times, each time in a process of its own: for its
ordinary rows (in a process that has made threads), with --one_thread for
the uncontended rows in a process that never makes a thread, and with
--after_churn for the rows measured after 10,000 threads. Google
Benchmark's console output and the program's ratios go to standard output;
the JSON goes to DIR/LABEL.json, DIR/LABEL-one-thread.json and
DIR/LABEL-after-churn.json. With --rounds N all of that runs N times, the
programs and modes in turn, so that a change in the machine's load falls
on every row alike; round K's JSON goes to DIR/LABEL...rK.json. Then
summary.py prints the table and writes DIR/chart.svg. With --cpus, the
programs run under `taskset -c LIST`.
"""

import argparse
import os
import subprocess
import sys

import summary


def main():
    argv = sys.argv[1:]
    flags = []
    if "--" in argv:
        at = argv.index("--")
        argv, flags = argv[:at], argv[at + 1:]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", required=True)
    parser.add_argument("--cpus", default="")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("programs", nargs="+", metavar="LABEL=PROGRAM")
    args = parser.parse_args(argv)

    os.makedirs(args.results, exist_ok=True)
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    failed = False
    modes = (("", []), ("-one-thread", ["--one_thread"]), ("-after-churn", ["--after_churn"]))
    runs = [(r, entry, mode) for r in range(1, args.rounds + 1)
            for entry in args.programs for mode in modes]
    for r, entry, (suffix, extra) in runs:
        label, _, program = entry.partition("=")
        name = label + suffix + (".r%d" % r if args.rounds > 1 else "")
        out = os.path.join(args.results, name + ".json")
        command = pin + [program] + extra + flags + [
            "--benchmark_out=" + out, "--benchmark_out_format=json"]
        print("==== " + name + ": " + " ".join(command), flush=True)
        if subprocess.call(command) != 0:
            print("==== " + name + " failed", flush=True)
            failed = True
    print("==== summary", flush=True)
    summary.main([args.results, "--svg", os.path.join(args.results, "chart.svg")])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
