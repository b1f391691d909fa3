#!/usr/bin/python3
"""The date tree's root hash in plain Python (hashlib), as a reference for bench/memdb_bench.

Usage: memdb_roothash.py FILE REPEATS
FILE holds one asset per line: "year month day hash". The script groups the hashes by day,
then computes day, month, year and root hashes by the same rule as the daemon (SHA-1 hex of the
concatenated child texts, children in ascending order) REPEATS times, and prints
"root=<hash> ms=<milliseconds per computation>". Reading and grouping the file is not timed;
sorting the day lists is, as the daemon keeps them sorted already but Python has to do it.
"""
import hashlib
import sys
import time


def root_hash(tree):
    years = []
    for y in sorted(tree):
        months = []
        for m in sorted(tree[y]):
            days = []
            for d in sorted(tree[y][m]):
                days.append(hashlib.sha1("".join(sorted(tree[y][m][d])).encode()).hexdigest())
            months.append(hashlib.sha1("".join(days).encode()).hexdigest())
        years.append(hashlib.sha1("".join(months).encode()).hexdigest())
    return hashlib.sha1("".join(years).encode()).hexdigest() if years else ""


def main():
    path, repeats = sys.argv[1], int(sys.argv[2])
    tree = {}
    with open(path) as f:
        for line in f:
            y, m, d, h = line.split()
            tree.setdefault(int(y), {}).setdefault(int(m), {}).setdefault(int(d), []).append(h)
    start = time.perf_counter()
    for _ in range(repeats):
        root = root_hash(tree)
    ms = (time.perf_counter() - start) * 1000.0 / repeats
    print("root=%s ms=%.3f" % (root, ms))


if __name__ == "__main__":
    main()
