#!/usr/bin/env python3
"""Writes the pull benchmark's data sets: N small files of 1 to 16 KiB in a
few hundred folders, and large files of a given size. Contents are random
(incompressible), so zstd gains nothing and the figures show transfer cost."""
import os
import random
import sys


def small(root, count, seed=1):
    rnd = random.Random(seed)
    for i in range(count):
        d = os.path.join(root, f"d{i % 200:03d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:06d}.bin"), "wb") as f:
            f.write(rnd.randbytes(rnd.randint(1024, 16384)))


def large(root, count, mib):
    os.makedirs(root, exist_ok=True)
    chunk = 1 << 20
    for i in range(count):
        with open(os.path.join(root, f"large{i}.bin"), "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(chunk))


if __name__ == "__main__":
    kind, root, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind == "small":
        small(root, n)
    else:
        large(root, n, int(sys.argv[4]))
