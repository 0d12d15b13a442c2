#!/usr/bin/env python3
"""sigsort's job in plain Python, as a peer for bench/run: python3 sort.py ROOT, run in the
output folder. Walks ROOT depth first with sorted names, each folder taken at its name's place
among the files as sigsort takes it (so that of two copies with the same name the same one
comes last), reads 16 bytes of each file and copies the recognised ones into ./img ./vcard
./mp4 ./db with the extension appended."""
import os, shutil, stat, sys

RULES = [  # (signatures, size must exceed, folder, extension); the first that holds decides
    ((b"\xff\xd8\xff",), 65536, "img", ".jpg"),
    ((b"\x89PNG",), 65536, "img", ".png"),
    ((b"\x00\x00\x00\x20ftypheic",), -1, "img", ".heic"),
    ((b"BEGIN:VCAR",), -1, "vcard", ".vcard"),
    ((b"\x00\x00\x00\x1cftypM4A",), -1, "mp4", ".m4a"),
    ((b"\x00\x00\x00\x14ftypqt", b"\x00\x00\x00\x1cftypmp"), -1, "mp4", ".mov"),
    ((b"SQLite for",), -1, "db", ".db"),
]

def sort_file(src, name):
    try:
        with open(src, "rb") as f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode) or st.st_size < 16:
                return
            head = f.read(16)
    except OSError as e:
        return print(f"open {src}: {e.strerror}")
    for sigs, above, folder, ext in RULES:
        if head.startswith(sigs) and st.st_size > above:
            dst = f"./{folder}/{name}{ext}"
            print(f"{src} ---> {dst}")
            try:
                shutil.copyfile(src, dst)
            except OSError as e:
                print(f"copy {dst}: {e.strerror}")
            return

root = sys.argv[1]
print(root)
for folder in ("img", "db", "vcard", "mp4"):
    os.makedirs(folder, exist_ok=True)
def walk(top):
    try:
        with os.scandir(top) as listing:
            entries = sorted(listing, key=lambda e: os.fsencode(e.name))
    except OSError:
        return  # as os.walk does
    for e in entries:
        if not e.is_dir():
            sort_file(e.path, e.name)
        elif not e.is_symlink():  # links to folders are not walked
            walk(e.path)

walk(root)
