#!/usr/bin/env python3
"""Writes a tree of many small files for the benchmarks, the same bytes on
every run (a seeded generator):

    gen_files.py DIR COUNT MIN MAX PER_FOLDER [SEED]

COUNT files of MIN to MAX bytes, PER_FOLDER files in each folder
(DIR/d00000/f0000000.dat, ...). Each file is a slice of a seeded 1 MiB pool
with its first half repeated, so zstd -1 roughly halves it, as it would
typical data. The first N files of a bigger tree are the files of a tree of
N made with the same arguments, so rates of two sizes compare like with
like. MAX 0 makes empty files."""
import os
import random
import sys


def main():
    root, count, lo, hi, per = sys.argv[1], *map(int, sys.argv[2:6])
    seed = int(sys.argv[6]) if len(sys.argv) > 6 else 7
    rnd = random.Random(seed)
    pool = rnd.randbytes(1 << 20)
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
    folder = None
    for i in range(count):
        if i % per == 0:
            folder = os.path.join(root, f"d{i // per:05d}")
            os.makedirs(folder, exist_ok=True)
        fd = os.open(os.path.join(folder, f"f{i:07d}.dat"), flags, 0o644)
        try:
            if hi > 0:
                size = rnd.randint(lo, hi)
                off = rnd.randrange(len(pool) - size)
                half = pool[off:off + size // 2]
                os.write(fd, half + half + pool[off + 2 * len(half):off + size])
        finally:
            os.close(fd)


if __name__ == "__main__":
    main()
