"""On 1, 2, 4 CPUs and on every CPU, a run prints, leaves and returns what the run held to one
CPU does: over a stream of copies whose failures are told at the end of their groups, and on a
disk that fills while copies stream ahead of their names."""
import os
import random
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import SQLITE, VCARD, Result, jpeg, make, png
from test_parallel import fast_folder, outputs

# {case: how many CPUs the run may use, None for every CPU this process may use}
COUNTS = {"1 CPU": 1, "2 CPUs": 2, "4 CPUs": 4, "every CPU": None}
ATTEMPTS = 5  # runs at each count above one: a difference may show in some runs only


def held_to(count):
    """The command prefix that holds a run to the first `count` CPUs this process may use;
    skips where there are fewer."""
    if not shutil.which("taskset"):
        pytest.skip("taskset (util-linux) is not installed")
    if count is None:
        return []
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < count:
        pytest.skip(f"this process may use {len(cpus)} CPU(s), fewer than {count}")
    return ["taskset", "-c", ",".join(str(c) for c in cpus[:count])]


def run_held(tool, count, root, cwd):
    saved = tool.command
    tool.command = [*held_to(count), *saved]
    try:
        return tool.run(root, cwd=cwd, timeout=300)
    finally:
        tool.command = saved


# A stream of copies and their groups.

KINDS = [  # by a name's number: its prefix, the folder and extension of its copy, its bytes
    (range(0, 6), "card", "vcard", ".vcard", lambda mark: VCARD + b"NOTE:" + mark + b"\r\n"),
    (range(6, 9), "base", "db", ".db", lambda mark: SQLITE[:200] + mark),
    (range(9, 10), "pic", "img", None, None),
]


def stream_tree(dump):
    """3,000 copies in 60 folders (6 folders of 10): 150 names, so that each destination is
    named 20 times over and the later source wins. Before them, a folder of 1,000 entries,
    one of them a folder, with three copies: the first, and the two about the 512th entry
    of the walk, where the first group ends. Returns {relative path: (destination, bytes)}
    of the files copied."""
    files, copies = {}, {}
    for j in range(1000):
        files[f"a/x{j:04}"] = b"passed over %d" % j
    del files["a/x0100"]
    files["a/x0100/inner1"] = files["a/x0100/inner2"] = b"passed over"
    # The root, a and x0100 are entries too: x0507 is the 512th, x0508 the 513th.
    for j, (dst, body) in {0: ("./vcard/x0000.vcard", VCARD + b"NOTE:x0\r\n"),
                           507: ("./vcard/x0507.vcard", VCARD + b"NOTE:x507\r\n"),
                           508: ("./db/x0508.db", SQLITE)}.items():
        files[f"a/x{j:04}"] = body
        copies[f"a/x{j:04}"] = (dst, body)
    for f in range(60):
        folder = f"g{f // 10}/f{f:02}"
        for i in range(50):
            n = (f * 13 + i) % 150
            mark = f"{f}-{i}".encode()
            for numbers, prefix, out, ext, data in KINDS:
                if n % 10 in numbers:
                    break
            name = f"{prefix}-{n:03}"
            if prefix == "pic":  # pictures over 64 KiB, under the 1 MiB of a long copy
                ext = ".jpg" if n // 10 % 2 else ".png"
                body = (jpeg if ext == ".jpg" else png)(66_000 + n) + mark
            else:
                body = data(mark)
            files[f"{folder}/{name}"] = body
            copies[f"{folder}/{name}"] = (f"./{out}/{name}{ext}", body)
    make(dump, files)
    return copies


# Destinations that a folder holding a file stands at: each copy to them fails its rename.
HELD = ["./vcard/x0000.vcard", "./vcard/card-013.vcard", "./db/base-016.db",
        "./img/pic-019.jpg"]


def walk_order(dump):
    """Every entry of the tree as the walk meets it, the root first: depth-first, pre-order,
    each folder's names sorted by their bytes."""
    entries = [""]

    def walk(rel):
        for name in sorted(os.listdir(dump / rel), key=os.fsencode):
            entries.append(f"{rel}{name}")
            if (dump / rel / name).is_dir():
                walk(f"{rel}{name}/")
    walk("")
    return entries


def expected_lines(root, dump, copies, held):
    """The run's lines as the groups give them: a group ends after its 16th copy, or before
    its 513th entry, and at the walk's end; the failures of its copies come after its last
    line, in the walk's order."""
    lines, failures = [root], []
    group_copies = group_entries = 0

    def end_group():
        nonlocal group_copies, group_entries
        lines.extend(failures)
        failures.clear()
        group_copies = group_entries = 0

    for rel in walk_order(dump):
        if group_entries == 512:
            end_group()
        group_entries += 1
        if rel in copies:
            dst = copies[rel][0]
            lines.append(f"{root}/{rel} ---> {dst}")
            if dst in held:
                failures.append(f"rename {dst}: Is a directory")
            group_copies += 1
            if group_copies == 16:
                end_group()
    end_group()
    return lines


def expected_files(dump, copies, held):
    """What stands after the run: the last source of each destination not held, and the file
    inside each folder that holds one."""
    files = {}
    for rel in walk_order(dump):
        if rel in copies and copies[rel][0] not in held:
            dst, body = copies[rel]
            files[dst[2:]] = body
    for dst in held:
        files[f"{dst[2:]}/inside"] = b"kept"
    return files


def first_difference(got, want):
    """The first line where `got` leaves `want`, with the lines before it."""
    i = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return {"line": i, "before": want[max(0, i - 3):i], "got": got[i:i + 3],
            "want": want[i:i + 3]}


@pytest.fixture(scope="module")
def stream(tool):
    """The tree, what a run on it should print and leave, and the run held to one CPU."""
    if tool.windows:
        pytest.skip("under Wine a run of these 3,000 copies takes about 4 s, a minute for "
                    "the 16 runs at four CPU counts; the Windows build's runs on every CPU and "
                    "on one are compared by test_parallel's cases")
    base = fast_folder()
    try:
        dump = base / "dump"
        copies = stream_tree(dump)
        want = expected_lines("../dump", dump, copies, HELD)
        files = expected_files(dump, copies, HELD)
        runs = [0]

        def run(count):
            runs[0] += 1
            cwd = base / f"run{runs[0]}"
            for dst in HELD:
                make(cwd / dst, {"inside": b"kept"})
            try:
                return run_held(tool, count, "../dump", cwd), outputs(cwd)
            finally:
                shutil.rmtree(cwd)
        yield run, want, files, run(1)
    finally:
        shutil.rmtree(base)


@pytest.mark.parametrize("count", COUNTS)
def test_every_cpu_count_prints_and_leaves_what_one_cpu_does(tool, stream, count):
    run, want, files, (one, one_files) = stream
    for attempt in range(1 if COUNTS[count] == 1 else ATTEMPTS):
        r, got = (one, one_files) if COUNTS[count] == 1 else run(COUNTS[count])
        # The failures occur, each where the groups put it.
        assert sum(line.startswith("rename ") for line in r.lines) > 50
        assert r.lines == want, (attempt, first_difference(r.lines, want))
        assert r.rc == 1
        assert got == files, (attempt, sorted(set(got) ^ set(files)))
        # And on any count, byte for byte what one CPU gave.
        assert r.raw == one.raw and r.rc == one.rc and got == one_files, attempt


# A disk that fills.

BLOCK = 4096
MARGIN = 6  # copies that the one-CPU run makes after its vcard folder takes a third block


def vcards(dump):
    """1,200 vCards in 30 folders, each under a block but of its own size and bytes."""
    rng = random.Random(7)
    make(dump, {f"f{f:02}/c{f:02}{i:02}": VCARD + b"NOTE:" +
                bytes(rng.choice(b"abcdefgh") for _ in range(rng.randrange(100, 3900))) + b"\r\n"
                for f in range(30) for i in range(40)})


def names_in_two_blocks(folder):
    """How many names as long as a vCard's copy ("c0000.vcard") a new folder holds in its first
    two blocks; the folder and its files are removed again."""
    folder.mkdir()
    n = 0
    while os.stat(folder).st_size <= 2 * BLOCK:
        n += 1
        os.close(os.open(folder / f"p{n:010}", os.O_CREAT | os.O_WRONLY, 0o644))
    shutil.rmtree(folder)
    return n - 1


def free_blocks(mnt):
    return os.statvfs(mnt).f_bavail


def fill_to(mnt, room):
    """Takes every free block of the file system at mnt but `room`."""
    for n in range(3):  # a filler's own extent blocks may take a few more
        excess = free_blocks(mnt) - room
        if excess <= 0:
            break
        fd = os.open(mnt / f"filler{n}", os.O_CREAT | os.O_WRONLY, 0o644)
        try:
            os.posix_fallocate(fd, 0, excess * BLOCK)
        finally:
            os.close(fd)
        os.sync()
    assert free_blocks(mnt) == room, (free_blocks(mnt), room)


def mounted_full(base):
    """A 16 MiB ext4 image of 4 KiB blocks, mounted at base/"mnt" through a loop device and
    filled so that the one-CPU run's vcard folder takes its third block a few copies before
    the data runs out: a run whose copies stream ahead holds the room that name needs. The
    folders are linear (no htree), so that a folder takes a block only when its last one is
    full, at the same name on every run."""
    mkfs = shutil.which("mkfs.ext4", path=os.environ.get("PATH", "") + ":/sbin:/usr/sbin")
    if not mkfs:
        pytest.skip("mkfs.ext4 (e2fsprogs) is not installed")
    image, mnt = base / "ext4.img", base / "mnt"
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    subprocess.run([mkfs, "-q", "-F", "-b", str(BLOCK), "-m", "0", "-O", "^dir_index",
                    str(image)], check=True)
    mnt.mkdir()
    p = subprocess.run(["mount", "-o", "loop", str(image), str(mnt)], capture_output=True)
    if p.returncode:
        pytest.skip(f"cannot mount an ext4 image through a loop device here: {p.stderr!r}")
    try:
        fits = names_in_two_blocks(mnt / "probe")
        # The four output folders' first blocks, the vcard folder's next two, and a block
        # for each copy.
        fill_to(mnt, 4 + 2 + fits + MARGIN)
    except BaseException:
        subprocess.run(["umount", str(mnt)])
        raise
    return mnt, fits


NO_SPACE = "No space left on device"


@dataclass
class FullRun:
    result: Result
    standing: dict  # {destination: bytes} of the copies that stand
    left: list  # temporary files left on the image
    grew: bool  # whether the vcard folder took a third block


def check_full_run(run, sources):
    """Every copy that stands is whole and named on a line; every copy named on a line stands
    or is told failed; no temporary file is left; and the only failures are for want of
    space. Returns the destinations told failed for a name. `sources` is the folder that the
    sources' paths on the lines are relative to."""
    r = run.result
    assert r.lines[0] == "../dump"
    announced, failed = {}, {}
    for line in r.lines[1:]:
        if " ---> " in line:
            src, dst = line.split(" ---> ")
            announced[dst] = src
        else:
            op, rest = line.split(" ", 1)
            dst, message = rest.rsplit(": ", 1)
            assert message == NO_SPACE and dst in announced, line
            failed[dst] = op
    assert not run.left, run.left
    for dst, data in run.standing.items():
        assert dst in announced, f"{dst} stands, and no line names it"
        assert dst not in failed, f"{dst} stands, and was told failed"
        source = os.path.normpath(sources / announced[dst])
        assert data == Path(source).read_bytes(), f"{dst} is not whole"
    assert set(announced) == set(run.standing) | set(failed)
    assert r.rc == 1
    return {dst for dst, op in failed.items() if op in ("link", "rename")}


@pytest.fixture(scope="module")
def full_disk(tool):
    """Runs on a fresh, nearly full ext4 image at a CPU count; and the run held to one CPU."""
    if tool.windows:
        pytest.skip("the image's fill is tuned to the Linux build's copies, unnamed files "
                    "(O_TMPFILE) linked under their names; the Windows build writes and renames "
                    "temporary files whose names take room in the folder, and words a full "
                    "disk in Windows' messages")
    if os.geteuid() != 0:
        pytest.skip("mounting an ext4 image through a loop device needs root")
    base = fast_folder()
    try:
        vcards(base / "dump")

        def run(count):
            mnt, fits = mounted_full(base)
            try:
                r = run_held(tool, count, "../dump", mnt)
                standing = {f"./{path}": data for path, data in outputs(mnt).items()}
                left = [str(p) for p in mnt.rglob("*") if ".sigsort-" in p.name]
                grew = os.stat(mnt / "vcard").st_size > 2 * BLOCK
            finally:
                subprocess.run(["umount", str(mnt)], check=True)
                mnt.rmdir()
                (base / "ext4.img").unlink()
            return FullRun(r, standing, left, grew), fits

        yield run, base / "mnt", run(1)
    finally:
        subprocess.run(["umount", "-q", str(base / "mnt")], stderr=subprocess.DEVNULL)
        shutil.rmtree(base)


@pytest.mark.parametrize("count", COUNTS)
def test_every_cpu_count_fills_a_disk_as_one_cpu_does(tool, full_disk, count):
    run, mnt, (one, fits) = full_disk
    one_names = check_full_run(one, mnt)
    # The case bites: the one-CPU run fails data writes and gives every name it tries, and
    # its vcard folder takes a block late in the run, while copies streaming ahead would
    # hold the room that block needs.
    assert sum(line.startswith("write ./vcard/") for line in one.result.lines) > 500
    assert not one_names, sorted(one_names)
    assert one.grew and fits < len(one.standing) <= fits + MARGIN, (fits, len(one.standing))
    if COUNTS[count] == 1:
        return
    for attempt in range(3):
        every, _ = run(COUNTS[count])
        names = check_full_run(every, mnt)
        assert not names, (attempt, "a name ran out of space where one CPU's did not",
                           sorted(names))
        # ext4 this full may take a block more or less from run to run.
        assert abs(len(every.standing) - len(one.standing)) <= 2, (
            attempt, len(every.standing), len(one.standing))
