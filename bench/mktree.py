#!/usr/bin/env python3
"""bench/mktree.py: makes a synthetic phone-dump tree for bench/run.

    mktree.py SHAPE OUT [-n N] [--size-mb M] [--seed S]

Shapes (every file is named by the SHA-1 of "SEED-INDEX" in hex and put in the folder named
by the first two hex digits of it, so a tree has up to 256 folders):
  small  N files of 16..4096 bytes: 60 % random, 30 % binary plists, and 10 % recognised
         (4 % vCards, 3 % SQLite, 3 % HEIC: the kinds with no size bound). Metadata-bound.
  large  N files of M MiB each, all recognised (JPEG, PNG, QuickTime, M4A, SQLite): copy-bound.
  mixed  a phone dump: 70 % unrecognised files under 8 KiB, 15 % pictures of 1..4 MiB,
         5 % videos of 8..32 MiB, 10 % small recognised files (vCard, SQLite, M4A) under
         64 KiB. Keep N near 2,000 (about 2.7 GB).

The same shape, N, M and seed always give the same tree, byte for byte; it is the same tree as
the one the reference tree maker beside the repository (../shared/bench) makes, so figures
measured on either agree (`bench/run --agree` checks it).

A file's bytes are its kind's signature (or, for a random file, 16 random bytes whose first
is never the first byte of a signature), then one random block of up to 64 KiB repeated to
the file's size, so that no two files are alike and making 4 GB stays quick.

It prints `files=F recognised=R recognised_bytes=B`: the files made, how many of them the
sorter's rules recognise and their size in bytes (bench/run reads `recognised=`).
"""
import argparse
import hashlib
import os
import random
import sys

MiB = 1 << 20

# The first bytes of each kind of file, and whether the sorter's rules pick it up.
HEADS = {
    "jpg": b"\xff\xd8\xff\xe0" b"\x00\x10JFIF\x00" b"\x01\x01\x00\x00",  # SOI, APP0 JFIF 1.1
    "png": b"\x89PNG\r\n\x1a\n" b"\x00\x00\x00\x0dIHDR",                  # signature, IHDR
    "heic": b"\x00\x00\x00\x20ftypheic" b"\x00\x00",                       # ftyp box, brand heic
    "vcf": b"BEGIN:VCARD\r\nVERSION:3.0\r\n",
    "m4a": b"\x00\x00\x00\x1cftypM4A " b"\x00\x00\x00",
    "mov": b"\x00\x00\x00\x14ftypqt  " b"\x00\x00\x00\x00",
    "mp4": b"\x00\x00\x00\x1cftypmp42" b"\x00\x00\x00\x00",               # named .mov
    "db": b"SQLite format 3\x00",
    "plist": b"bplist00" b"\xd4\x01\x02\x03\x04\x05\x06\x07",  # binary plist: not recognised
}
UNRECOGNISED = {"rand", "plist"}
SIZE_BOUND = {"jpg": 65536, "png": 65536}  # recognised only when larger than this


def pick_small(rng, args):
    kind = rng.choices(("rand", "plist", "vcf", "db", "heic"), (60, 30, 4, 3, 3))[0]
    return kind, rng.randrange(16, 4096 + 1)


def pick_large(rng, args):
    return rng.choice(("jpg", "png", "mov", "m4a", "db")), args.size_mb * MiB


# mixed: (upper end of the band of one uniform draw, kinds, smallest size, size bound)
MIXED_BANDS = (
    (0.70, ("rand", "plist"), 16, 8192),
    (0.85, ("jpg", "heic", "png"), 1 * MiB, 4 * MiB),
    (0.90, ("mov", "mp4"), 8 * MiB, 32 * MiB),
    (None, ("vcf", "db", "m4a"), 16, 65536),
)


def pick_mixed(rng, args):
    draw = rng.random()
    for top, kinds, low, bound in MIXED_BANDS:
        if top is None or draw < top:
            kind = rng.choice(kinds)
            return kind, rng.randrange(low, bound)
    raise AssertionError("the last band takes every draw")


PICKERS = {"small": pick_small, "large": pick_large, "mixed": pick_mixed}


def content(rng, kind, size):
    """The bytes of one file: its head, then a random block repeated up to `size` (never
    shorter than the head)."""
    if kind == "rand":
        # 0x01..0x41: not FF, 89, 00, 'B' or 'S', so no rule can match.
        head = bytes((rng.randrange(0x01, 0x42),)) + rng.randbytes(15)
    else:
        head = HEADS[kind]
    size = max(size, len(head))
    block = rng.randbytes(min(size, 65536))
    repeats = -(-(size - len(head)) // len(block))
    return (head + block * repeats)[:size]


def recognised(kind, size):
    return kind not in UNRECOGNISED and size > SIZE_BOUND.get(kind, -1)


def make(shape, out, n, seed, args):
    rng = random.Random(seed)
    pick = PICKERS[shape]
    folders = set()
    files = count = total = 0
    for index in range(n):
        name = hashlib.sha1(f"{seed}-{index}".encode()).hexdigest()
        kind, size = pick(rng, args)
        data = content(rng, kind, size)
        folder = os.path.join(out, name[:2])
        if folder not in folders:
            os.makedirs(folder, exist_ok=True)
            folders.add(folder)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        files += 1
        if recognised(kind, size):
            count += 1
            total += len(data)
    return files, count, total


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("shape", choices=sorted(PICKERS))
    ap.add_argument("out", help="the folder to make (it may exist)")
    ap.add_argument("-n", type=int, default=100000, help="files to make (100000)")
    ap.add_argument("--size-mb", type=int, default=8, help="MiB per file of large (8)")
    ap.add_argument("--seed", type=int, default=1, help="the seed of names and bytes (1)")
    args = ap.parse_args()
    if args.n < 0 or args.size_mb < 0:
        ap.error("-n and --size-mb cannot be negative")
    files, count, total = make(args.shape, args.out, args.n, args.seed, args)
    print(f"files={files} recognised={count} recognised_bytes={total}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
