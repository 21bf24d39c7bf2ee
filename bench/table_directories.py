#!/usr/bin/env python3
"""Times `halvorn -s` and `halvorn -b` over table directories of many tables against reading each
file once.

In a private mount namespace (needs root) a tmpfs replaces /sys/firmware, and for each size a
table directory /sys/firmware/acpi/tables of that many SSDT files (SSDT1, SSDT2, ... as the kernel
names them, each a valid 256-byte table) with an empty dynamic directory is laid out; nothing
outside the namespace sees it. Per size, `cat` reading every file once (the names given on its
command line, output to /dev/null) is the floor; `halvorn -s` writes its summary lines to
/dev/null and `halvorn -b` writes one binary file per table into an empty directory on the same
tmpfs. Each command runs once untimed to warm the caches and to check its output (one summary
line and one file per table, each file equal to its table), then the timed rounds run every
command once each, in a shuffled order, and the medians are compared.

The exit status is 1 when a target is missed: at most 3 times the floor at 1000 tables and
above, and a ratio at the largest size at most 2 times the one at 1000 (flat, not growing with
the number of tables). --baseline BINARY times another halvorn build beside this one.
"""

import argparse
import ctypes
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIRMWARE = "/sys/firmware"
TABLES = FIRMWARE + "/acpi/tables"
OUTPUT = FIRMWARE + "/bench-out"
TABLE_SIZE = 256

MAX_RATIO = 3.0  # halvorn against the floor, from 1000 tables on
MAX_GROWTH = 2.0  # the ratio at the largest size against the one at 1000 tables (N² would give 10)

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18


def private_mounts():
    """Moves this process into a mount namespace of its own and mounts a tmpfs on /sys/firmware."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        sys.exit("unshare: %s" % os.strerror(ctypes.get_errno()))
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        sys.exit("making / private: %s" % os.strerror(ctypes.get_errno()))
    if libc.mount(b"tmpfs", FIRMWARE.encode(), b"tmpfs", 0, b"mode=755") != 0:
        sys.exit("mounting a tmpfs on %s: %s" % (FIRMWARE, os.strerror(ctypes.get_errno())))


def ssdt(instance):
    """A valid SSDT of TABLE_SIZE bytes whose payload differs by instance."""
    body = bytearray(struct.pack("<4sIBB6s8sI4sI", b"SSDT", TABLE_SIZE, 2, 0, b"HALVRN",
                                 b"BENCHTBL", instance, b"HLVN", 0x20211217))
    body += bytes((instance * 7 + i) & 0xFF for i in range(TABLE_SIZE - len(body)))
    body[9] = -sum(body) & 0xFF
    return bytes(body)


def lay_out(count):
    """The table directory with `count` SSDTs and an empty dynamic directory; the file names."""
    shutil.rmtree(FIRMWARE + "/acpi", ignore_errors=True)
    os.makedirs(TABLES + "/dynamic")
    names = ["SSDT%d" % i for i in range(1, count + 1)]
    for i, name in enumerate(names, 1):
        with open(os.path.join(TABLES, name), "wb") as f:
            f.write(ssdt(i))
    return names


def clear_output():
    shutil.rmtree(OUTPUT, ignore_errors=True)
    os.mkdir(OUTPUT)


def run(argv, cwd=None):
    """Runs argv with its output to /dev/null; the wall time in seconds."""
    clear_output()
    start = time.perf_counter()
    result = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0 or result.stderr:
        sys.exit("%s failed (%d): %s" % (" ".join(argv[:3]), result.returncode,
                                         result.stderr.decode(errors="replace")))
    return elapsed


def check(binary, names):
    """One summary line per table, one binary file per table equal to its file."""
    out = subprocess.run([binary, "-s"], capture_output=True, check=True).stdout.decode()
    if len(out.splitlines()) != len(names):
        sys.exit("%s -s: %d lines for %d tables" % (binary, len(out.splitlines()), len(names)))
    clear_output()
    subprocess.run([binary, "-b"], cwd=OUTPUT, capture_output=True, check=True)
    for name in names:
        with open(os.path.join(TABLES, name), "rb") as f, \
             open(os.path.join(OUTPUT, name.lower() + ".dat"), "rb") as g:
            if f.read() != g.read():
                sys.exit("%s -b: %s.dat differs from its table" % (binary, name.lower()))


def commands(args, names):
    listed = [("cat (floor)", ["cat"] + names, TABLES)]
    for label, binary in [("halvorn", args.halvorn)] + ([("baseline", args.baseline)]
                                                          if args.baseline else []):
        listed.append((label + " -s", [binary, "-s"], None))
        listed.append((label + " -b", [binary, "-b"], OUTPUT))
    return listed


def time_size(args, count):
    names = lay_out(count)
    check(args.halvorn, names)
    listed = commands(args, names)
    for label, argv, cwd in listed:
        if label.startswith("baseline") and count > args.baseline_max:
            continue  # the quadratic build takes long enough to warm up by itself
        run(argv, cwd)  # warm-up, untimed
    runs = args.runs if count <= 1000 else max(3, args.runs // 2)
    times = {label: [] for label, _, _ in listed}
    order = list(listed)
    shuffler = random.Random(count)
    for _ in range(runs):
        shuffler.shuffle(order)
        for label, argv, cwd in order:
            if label.startswith("baseline") and count > args.baseline_max and times[label]:
                continue  # the quadratic build: one timed run is enough
            times[label].append(run(argv, cwd))
    return {label: statistics.median(values) for label, values in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--halvorn", default=os.path.join(ROOT, "build", "halvorn"))
    parser.add_argument("--baseline", help="another halvorn build to time beside this one")
    parser.add_argument("--baseline-max", type=int, default=1000,
                        help="above this many tables the baseline runs once (default 1000)")
    parser.add_argument("--sizes", default="100,1000,10000",
                        help="numbers of tables, comma-separated (default 100,1000,10000)")
    parser.add_argument("--runs", type=int, default=9, help="timed runs per command (default 9; "
                        "half as many above 1000 tables)")
    args = parser.parse_args()
    args.halvorn = os.path.abspath(args.halvorn)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    sizes = [int(size) for size in args.sizes.split(",")]
    if os.geteuid() != 0:
        sys.exit("needs root: the table directories are laid out in a private mount namespace")
    private_mounts()

    results = {}
    for count in sizes:
        results[count] = time_size(args, count)
        medians = results[count]
        floor = medians["cat (floor)"]
        print("%6d tables:" % count)
        for label, median in medians.items():
            print("  %-14s %9.4f s %9.2fx the floor" % (label, median, median / floor))

    failures = []
    ratio = {count: max(results[count]["halvorn -s"], results[count]["halvorn -b"]) /
             results[count]["cat (floor)"] for count in sizes}
    print("\ntargets:")
    for count in sizes:
        if count < 1000:
            continue
        ok = ratio[count] <= MAX_RATIO
        print("  %s  %d tables: %.2fx the floor (at most %.0fx)" %
              ("met   " if ok else "MISSED", count, ratio[count], MAX_RATIO))
        if not ok:
            failures.append(count)
    if 1000 in ratio and sizes[-1] > 1000:
        growth = ratio[sizes[-1]] / ratio[1000]
        ok = growth <= MAX_GROWTH
        print("  %s  %d tables against 1000: the ratio grows %.2fx (at most %.1fx)" %
              ("met   " if ok else "MISSED", sizes[-1], growth, MAX_GROWTH))
        if not ok:
            failures.append("growth")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
