#!/usr/bin/env python3
"""bench/mktree.py: makes a synthetic phone-dump tree for bench/run.

    mktree.py SHAPE OUT [-n N] [--size-mb M] [--seed S]

Shapes (in small, large and mixed every file is named by the SHA-1 of "SEED-INDEX" in hex and
put in the folder named by the first two hex digits of it, so a tree has up to 256 folders):
  small  N files of 16..4096 bytes: 60 % random, 30 % binary plists, and 10 % recognised
         (4 % vCards, 3 % SQLite, 3 % HEIC: the kinds with no size bound). Metadata-bound.
  large  N files of M MiB each, all recognised (JPEG, PNG, QuickTime, M4A, SQLite): copy-bound.
  mixed  a phone dump: 70 % unrecognised files under 8 KiB, 15 % pictures of 1..4 MiB,
         5 % videos of 8..32 MiB, 10 % small recognised files (vCard, SQLite, M4A) under
         64 KiB. Keep N near 2,000 (about 2.7 GB).
  disk   a recovered disk: N/6 nested folders d00001, d00002... (each put in one drawn from
         those before it, so about 6 files a folder, up to about 25 deep), each file in a
         drawn folder; 40 % of the files take one of 64 common names (thumb0..., IMG_0000...)
         instead of their hash, so names repeat across folders, and a file drawn where its
         name is already taken is left out. 55 % random and 20 % binary plists under 8 KiB,
         5 % vCards and 5 % SQLite under 8 KiB, 10 % JPEG thumbnails of 2..64 KiB (too small
         to be recognised), 5 % pictures of 70..400 KiB (JPEG, PNG): about 15 % recognised,
         1.2 GB for N = 100,000.
  five   N files, named by their SHA-1 too, in folders of 5: a0000/b00 ... (N/500 folders of
         100 folders each), of 16..3000 bytes, half of them recognised (20 % vCards, 15 %
         SQLite, 15 % HEIC), the rest random (30 %) or binary plists (20 %): the cost of a
         folder dominates.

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


# disk: (kind, weight, smallest size, size bound) of one weighted draw
DISK_KINDS = (
    ("rand", 55, 16, 8192),
    ("plist", 20, 16, 8192),
    ("vcf", 5, 16, 8192),
    ("db", 5, 16, 8192),
    ("jpg", 10, 2048, 65537),  # thumbnails: never above the JPEG size bound
    ("jpg", 4, 70000, 400000),
    ("png", 1, 70000, 400000),
)


def pick_disk(rng, args):
    kind, _, low, bound = rng.choices(DISK_KINDS, [row[1] for row in DISK_KINDS])[0]
    return kind, rng.randrange(low, bound)


def pick_five(rng, args):
    kind = rng.choices(("rand", "plist", "vcf", "db", "heic"), (30, 20, 20, 15, 15))[0]
    return kind, rng.randrange(16, 3000 + 1)


PICKERS = {"small": pick_small, "large": pick_large, "mixed": pick_mixed, "disk": pick_disk,
           "five": pick_five}


def hashed(rng, out, n):
    """Where a file of small, large and mixed goes: the folder of its name's first two hex
    digits, under its own name."""
    return lambda rng, index, name: (os.path.join(out, name[:2]), name)


# Names that many folders of a recovered disk share.
COMMON_NAMES = tuple(f"{stem}{k}" for stem in ("thumb", "index", "cache", "IMG_000")
                     for k in range(16))


def nested(rng, out, n):
    """Where a file of disk goes. The folders are drawn first, all of them: folder f
    (d00001...) goes into one of out and the folders before it, so the tree is a random
    recursive tree. Then each file goes into a drawn folder, 40 % of them under a common
    name."""
    folders = [out]
    for f in range(1, max(1, n // 6)):
        folders.append(os.path.join(rng.choice(folders), f"d{f:05d}"))

    def place(rng, index, name):
        folder = rng.choice(folders)
        if rng.random() < 0.4:
            name = rng.choice(COMMON_NAMES)
        return folder, name
    return place


def fives(rng, out, n):
    """Where a file of five goes: file i in folder a{i // 500}/b{i // 5 % 100}, five files a
    folder, under its own name. Nothing is drawn for it."""
    return lambda rng, index, name: (
        os.path.join(out, f"a{index // 500:04d}", f"b{index // 5 % 100:02d}"), name)


LAYOUTS = {"small": hashed, "large": hashed, "mixed": hashed, "disk": nested, "five": fives}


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
    place = LAYOUTS[shape](rng, out, n)
    folders = set()
    paths = set()
    files = count = total = 0
    for index in range(n):
        name = hashlib.sha1(f"{seed}-{index}".encode()).hexdigest()
        folder, name = place(rng, index, name)
        kind, size = pick(rng, args)
        path = os.path.join(folder, name)
        if path in paths:
            continue  # a common name already taken in that folder: no file, no bytes drawn
        paths.add(path)
        data = content(rng, kind, size)
        if folder not in folders:
            os.makedirs(folder, exist_ok=True)
            folders.add(folder)
        with open(path, "wb") as f:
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
