"""A run on every CPU gives the same lines, exit status and files as a run held to one."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import SQLITE, VCARD, jpeg, make


def fast_folder():
    """A folder on a file system without seek costs, where sigsort runs its workers: on a
    rotational disk (as many virtual disks report themselves) it takes the one-thread run,
    and the comparison would say nothing."""
    shm = Path("/dev/shm")
    if not shm.is_dir() or not os.access(shm, os.W_OK):
        pytest.skip("no /dev/shm to hold the trees, and a disk could be rotational")
    return Path(tempfile.mkdtemp(prefix="sigsort-par-", dir=shm))


def tree(root):
    """A few thousand files in several folders: names repeat across folders within a kind,
    so the order of renames decides which copy stays."""
    files = {}
    for folder in range(12):
        for i in range(250):
            name = f"f{(folder * 37 + i) % 300:03}"
            kind = (folder + i) % 7
            if kind == 0:
                data = VCARD + f"NOTE:{folder}-{i}\r\n".encode()
            elif kind == 1:
                data = SQLITE[:100] + f"{folder}-{i}".encode()
            elif kind == 2 and i % 5 == 0:
                data = jpeg(70_000 + folder * 100 + i)
            else:
                data = f"plain text {folder} {i}\n".encode() * 3
            files[f"d{folder:02}/{name}"] = data
    make(root, files)


def outputs(folder):
    """{relative path: bytes} of everything below the output folders."""
    found = {}
    for name in ("img", "vcard", "mp4", "db"):
        p = folder / name
        if p.is_file():
            found[name] = p.read_bytes()
        elif p.is_dir():
            for f in sorted(p.rglob("*")):
                if f.is_file():
                    found[str(f.relative_to(folder))] = f.read_bytes()
    return found


def both_runs(tool, root, setup):
    """Runs sigsort on all CPUs and with `taskset -c 0`, each in a fresh copy made by
    setup(folder), and returns the two (result, outputs)."""
    if not shutil.which("taskset"):
        pytest.skip("taskset (util-linux) is not installed")
    runs = []
    for pin in ([], ["taskset", "-c", "0"]):
        base = fast_folder()
        try:
            cwd = setup(base)
            saved = tool.command
            tool.command = [*pin, *saved]
            try:
                r = tool.run(root, cwd=cwd, timeout=300)
            finally:
                tool.command = saved
            runs.append((r, outputs(cwd)))
        finally:
            subprocess.run(["umount", "-q", str(base / "work" / "img")],
                           stderr=subprocess.DEVNULL)
            shutil.rmtree(base)
    return runs


def assert_same(runs):
    (r1, files1), (r2, files2) = runs
    assert r1.lines == r2.lines
    assert r1.rc == r2.rc
    assert sorted(files1) == sorted(files2)
    assert files1 == files2
    assert not [p for p in files1 if ".sigsort-" in p]


def test_every_cpu_and_one_cpu_give_the_same_run(tool):
    def setup(base):
        tree(base / "work" / "dump")
        (base / "work" / "db").write_bytes(b"a file where a folder should be")
        return base / "work"
    runs = both_runs(tool, "dump", setup)
    assert_same(runs)
    r, files = runs[0]
    assert r.rc == 1  # the db copies fail
    assert any(line.startswith("open ") for line in r.lines)
    assert len(r.lines) > 1000


def test_every_cpu_and_one_cpu_agree_on_the_root_dot(tool):
    def setup(base):
        tree(base / "work")
        make(base / "work" / "img", {"old": jpeg(80_000)})  # walked after copies land there
        return base / "work"
    runs = both_runs(tool, ".", setup)
    assert_same(runs)
    assert any(".jpg.jpg" in line for line in runs[0][0].lines)


def test_every_cpu_and_one_cpu_agree_when_the_disk_fills(tool):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")

    def setup(base):
        tree(base / "work" / "dump")
        img = base / "work" / "img"
        img.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(img)]).returncode:
            pytest.skip("cannot mount a tmpfs here")
        return base / "work"
    runs = both_runs(tool, "dump", setup)
    assert_same(runs)
    r, files = runs[0]
    assert any("No space left" in line or line.startswith("write ") for line in r.lines)
    assert any(p.startswith("img/") for p in files)
