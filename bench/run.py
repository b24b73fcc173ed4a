#!/usr/bin/env python3
"""Runs the benchmark programs, keeps their JSON output and summarises it.

    run.py --results DIR [--cpus LIST] LABEL=PROGRAM... [-- BENCHMARK_FLAGS...]

Each program runs twice: once for its ordinary rows, once with
--after_churn for the rows measured after 10,000 threads (a process of its
own). Google Benchmark's console output and the program's ratios go to
standard output; the JSON goes to DIR/LABEL.json and
DIR/LABEL-after-churn.json. Then summary.py prints the table and writes
DIR/chart.svg. With --cpus, the programs run under `taskset -c LIST`.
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
    parser.add_argument("programs", nargs="+", metavar="LABEL=PROGRAM")
    args = parser.parse_args(argv)

    os.makedirs(args.results, exist_ok=True)
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    failed = False
    for entry in args.programs:
        label, _, program = entry.partition("=")
        for suffix, extra in (("", []), ("-after-churn", ["--after_churn"])):
            out = os.path.join(args.results, label + suffix + ".json")
            command = pin + [program] + extra + flags + [
                "--benchmark_out=" + out, "--benchmark_out_format=json"]
            print("==== " + label + suffix + ": " + " ".join(command), flush=True)
            if subprocess.call(command) != 0:
                print("==== " + label + suffix + " failed", flush=True)
                failed = True
    print("==== summary", flush=True)
    summary.main([args.results, "--svg", os.path.join(args.results, "chart.svg")])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
