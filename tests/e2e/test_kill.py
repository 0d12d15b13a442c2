"""A run that ends abruptly, by SIGKILL or a crash, with copies under way: what it leaves in
the output folders is only whole copies, each named in the output written so far; and what
the next run takes away of the temporary files it finds there."""
import fcntl
import os
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import VCARD, make
from test_sigsort import fault_shim

FOLDERS = ("db", "img", "mp4", "vcard")
CRAWLING = 24  # files copied 4 KiB a call by the fault shim: a quarter of a second each


def crawling_tree(dump):
    """vCards of about 1 MiB, each different, named so that the shim slows their copies."""
    make(dump, {f"crawl{i:03}": VCARD + bytes((i + j) % 251 for j in range(1 << 20))
                for i in range(CRAWLING)})


def left_in_outputs(cwd):
    """{path relative to cwd: bytes} of every file in the output folders."""
    found = {}
    for name in FOLDERS:
        folder = cwd / name
        if folder.is_dir():
            for f in folder.iterdir():
                found[f"{name}/{f.name}"] = f.read_bytes()
    return found


def run(cmd, **kwargs):
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)


@contextmanager
def file_system(kind, base):
    """A folder below `base` on a file system of `kind`, made for the case and taken down
    after it; skips where it cannot be made."""
    if kind == "tmpfs":
        shm = Path("/dev/shm")
        if not shm.is_dir() or not os.access(shm, os.W_OK):
            pytest.skip("no /dev/shm, a tmpfs, to run on")
        d = Path(tempfile.mkdtemp(prefix="sigsort-kill-", dir=shm))
        try:
            yield d
        finally:
            shutil.rmtree(d)
        return
    if os.geteuid() != 0:
        pytest.skip(f"mounting a {kind} loop image needs root")
    # vfat with 32 KiB clusters: a folder of the cases fits in one, and fusefat mangles
    # names and data when a folder grows past its first cluster.
    mkfs = {"ext4": ["mkfs.ext4", "-q", "-F"], "vfat": ["mkfs.vfat", "-s", "64"]}[kind]
    if not shutil.which(mkfs[0]):
        pytest.skip(f"{mkfs[0]} is not installed (scripts/test installs it)")
    image, mnt = base / f"{kind}.img", base / kind
    mnt.mkdir()
    with open(image, "wb") as f:
        f.truncate(96 << 20)
    run([*mkfs, str(image)], check=True)
    mounted = run(["mount", "-t", kind, "-o", "loop", str(image), str(mnt)]).returncode == 0
    if not mounted and kind == "vfat" and shutil.which("fusefat"):
        # A kernel without vfat: the same image through FUSE, which has no O_TMPFILE either.
        # Single-threaded (-s): fusefat mangles long names when its calls overlap.
        mounted = run(["fusefat", "-s", "-o", "rw+", str(image), str(mnt)]).returncode == 0
    if not mounted:
        pytest.skip(f"cannot mount a {kind} loop image here (no loop device, or no {kind} "
                    "in this kernel and no fusefat)")
    try:
        yield mnt
    finally:
        run(["umount", str(mnt)])


def processes_below(pid):
    """pid and every process descended from it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            parent = int(stat.rsplit(")", 1)[1].split()[1])
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def open_in_outputs(pids, cwd):
    """What the processes hold open in the output folders of the copies under way: files
    with no name yet, or a temporary one. A copy already named may still be open a moment
    after its rename (or, where its close reports nothing, until it is let go of); it is
    whole by then, and a kill that it alone sees would find no copy under way."""
    return list(copies_under_way(pids, cwd).values())


def copies_under_way(pids, cwd):
    """{/proc/PID/fd/N: what it names} of the files that open_in_outputs tells."""
    folders = [f"{cwd / name}/" for name in FOLDERS]
    held = {}
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if any(target.startswith(f) for f in folders) and (
                    target.endswith("(deleted)") or ".sigsort-" in os.path.basename(target)):
                held[f"/proc/{pid}/fd/{fd}"] = target
    return held


# struct flock on x86-64: l_type, l_whence, l_start, l_len, l_pid.
FLOCK = "@hhqqi4x"


def locked_elsewhere(path):
    """Whether a lock that bars reading stands on any byte of the file at `path`, asked
    through an open file description of this process's own, which sees every other one's
    lock, whatever its PID namespace (and Wine takes Windows' locks as POSIX ones)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        got = fcntl.fcntl(fd, fcntl.F_OFD_GETLK,
                          struct.pack(FLOCK, fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
    finally:
        os.close(fd)
    return struct.unpack(FLOCK, got)[0] != fcntl.F_UNLCK


def locks_of_copies_under_way(pids, cwd):
    """{what it names: whether it is locked} of each copy under way, asked while it is."""
    locks = {}
    for link, target in copies_under_way(pids, cwd).items():
        try:
            locks[target] = locked_elsewhere(link)
        except OSError:
            pass  # named and closed meanwhile
    return locks


@contextmanager
def held_as_a_live_run_holds_it(path):
    """`path` made, and a write lock held on every byte of it, as a run of sigsort that
    lives holds its temporary files', until the block ends."""
    with open(path, "wb") as f:
        fcntl.fcntl(f, fcntl.F_OFD_SETLK,
                    struct.pack(FLOCK, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
        yield


def kill_with_copies_under_way(tool, cwd, env, locks=None):
    """Starts sigsort on cwd/"dump", kills it (SIGKILL, its whole process tree) as soon as it
    holds a copy's file open in an output folder, and returns (the files it held, output).
    `locks`, a dict, is given whether each of those files was locked just before the kill
    (locks_of_copies_under_way)."""
    out = cwd / "stdout"
    with open(out, "wb") as stdout:
        p = subprocess.Popen([*tool.command, "dump"], cwd=cwd, stdout=stdout,
                             stderr=subprocess.DEVNULL, env=env)
        held = []
        deadline = time.monotonic() + 120  # a bound on a run gone wrong, not a measure
        while not held and p.poll() is None and time.monotonic() < deadline:
            pids = processes_below(p.pid)
            held = open_in_outputs(pids, cwd)
        if held:
            if locks is not None:
                locks.update(locks_of_copies_under_way(pids, cwd))
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        rc = p.wait(timeout=60)
    assert held, f"no copy was seen under way before the run ended (status {rc})"
    assert rc == -signal.SIGKILL
    if tool.windows:
        # Wine's server closes the killed process's handles, and so deletes what they mark
        # for deletion; it is done when the server has ended.
        run(["wineserver", "-w"], env=env, timeout=60)
    return held, out.read_bytes()


def announced_copies(output):
    """{destination: source}, both with "/" and relative to cwd, of the lines in `output`."""
    arrow = " ---> "
    announced = {}
    for line in output.decode("utf-8", "surrogateescape").split("\n"):
        if arrow in line:
            src, dst = (part.replace("\\", "/") for part in line.split(arrow))
            announced[dst.removeprefix("./")] = src
    return announced


def check_only_whole_named_copies(tool, cwd, output, temporary=()):
    """Every file left in the output folders is a whole copy under a name that the output
    announced, but for the temporary files of `temporary`, which the caller has checked."""
    announced = announced_copies(output)
    left = {p: data for p, data in left_in_outputs(cwd).items() if p not in temporary}
    assert not [p for p in left if ".sigsort-" in p], sorted(left)
    for p, data in left.items():
        assert p in announced, f"{p} stands but the output does not name it: {sorted(left)}"
        src = cwd / announced[p]
        assert data == src.read_bytes(), f"{p} is not a whole copy of its source"
    return left


@pytest.mark.parametrize("kind", ["tmpfs", "ext4"])
def test_a_killed_run_leaves_only_whole_copies_named_in_its_output(tool, tmp_path, kind):
    if tool.windows:
        pytest.skip("the Windows build has no unnamed files; its own case is below")
    env = dict(os.environ, LD_PRELOAD=str(fault_shim(tmp_path)))
    with file_system(kind, tmp_path) as cwd:
        crawling_tree(cwd / "dump")
        locks = {}
        held, output = kill_with_copies_under_way(tool, cwd, env, locks)
        check_only_whole_named_copies(tool, cwd, output)
        # The copies under way had no name to leave: the kernel shows their files deleted.
        assert all(t.endswith("(deleted)") for t in held), held
        # Linked straight to their names, they never have a temporary one, and take no lock.
        assert locks and not any(locks.values()), locks


def test_on_vfat_the_named_temporary_file_is_used_and_a_normal_run_leaves_nothing(tool,
                                                                                 tmp_path):
    if tool.windows:
        pytest.skip("the Windows build marks its temporary files instead; its case is below")
    env = dict(os.environ, LD_PRELOAD=str(fault_shim(tmp_path)))
    with file_system("vfat", tmp_path) as fat:
        killed = fat / "killed"
        crawling_tree(killed / "dump")
        locks = {}
        held, output = kill_with_copies_under_way(tool, killed, env, locks)
        # Without O_TMPFILE the copy under way has a name: the one the kill leaves. While
        # its run lives, the file holds a lock that keeps it from other runs' removal.
        assert held and all(".sigsort-" in os.path.basename(t) for t in held), held
        assert locks and all(locks.values()), locks
        normal = fat / "normal"
        make(normal / "dump", {f"f{i:02}": VCARD + bytes([i]) * 5000 for i in range(12)})
        for round in ("fresh", "over the copies of the first"):
            r = tool.run("dump", cwd=normal)
            assert r.rc == 0, (round, r.lines)
            left = left_in_outputs(normal)
            assert sorted(left) == [f"vcard/f{i:02}.vcard" for i in range(12)], (round, left)
            assert all(left[f"vcard/f{i:02}.vcard"] == VCARD + bytes([i]) * 5000
                       for i in range(12))


def test_a_killed_windows_run_leaves_only_whole_copies_named_in_its_output(tool, tmp_path):
    if not tool.windows:
        pytest.skip("the case of the Windows build, under Wine")
    env = dict(os.environ, LD_PRELOAD=str(fault_shim(tmp_path)))
    crawling_tree(tmp_path / "dump")
    locks = {}
    held, output = kill_with_copies_under_way(tool, tmp_path, env, locks)
    # The copy under way had a temporary name, marked for deletion with its handle, and
    # locked: a run under another Wine prefix, whose process ids are another server's, sees
    # that lock, as this process does.
    assert all(".sigsort-" in os.path.basename(t) for t in held), held
    assert locks and all(locks.values()), locks
    # A mark is set just after its file is made and taken off just before its rename, so a
    # kill can leave a temporary file in two places only: made and still empty, or unmarked
    # and whole, its line written. A part of a copy would be a mark that did not hold.
    wholes = {(tmp_path / src).read_bytes() for src in announced_copies(output).values()}
    temporary = {p: data for p, data in left_in_outputs(tmp_path).items() if ".sigsort-" in p}
    for p, data in temporary.items():
        assert data == b"" or data in wholes, f"{p} holds {len(data)} bytes of a copy under way"
    check_only_whole_named_copies(tool, tmp_path, output, temporary)
    # The next run takes the temporary files away before its walk.
    (tmp_path / "dump").rename(tmp_path / "crawled")
    make(tmp_path / "dump", {"next": VCARD})
    r = tool.run("dump", cwd=tmp_path)
    tool.expect(r, 0, "dump", "dump/next ---> ./vcard/next.vcard")
    assert not [p for p in left_in_outputs(tmp_path) if ".sigsort-" in p]


def test_a_small_stack_holds_the_copy(tool, work):
    """The copy's buffer is not on the stack: a run held to one CPU, on one thread, copies
    under a 64 KiB stack instead of dying in its first copy with the copy half made."""
    if tool.windows:
        pytest.skip("Wine gives a Windows thread the stack that the exe's header asks for, "
                    "whatever ulimit -s says")
    if tool.sanitized:
        pytest.skip("a sanitizer's runtime needs more stack than the limit leaves")
    if not shutil.which("taskset"):
        pytest.skip("taskset (util-linux) is not installed")
    make(work / "dump", {"a": VCARD, "b": VCARD + b"NOTE:b\r\n"})
    saved = tool.command
    tool.command = ["taskset", "-c", "0", *saved]
    try:
        r = tool.run("dump", cwd=work, preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_STACK, (64 << 10, 64 << 10)))
    finally:
        tool.command = saved
    tool.expect(r, 0, "dump", "dump/a ---> ./vcard/a.vcard", "dump/b ---> ./vcard/b.vcard")
    assert sorted(os.listdir(work / "vcard")) == ["a.vcard", "b.vcard"]
    assert (work / "vcard" / "b.vcard").read_bytes() == VCARD + b"NOTE:b\r\n"


def test_an_unnamed_copy_is_named_through_proc_where_the_descriptor_alone_cannot_be_linked(
        tool, work):
    """Without CAP_DAC_READ_SEARCH (before Linux 6.10) a descriptor cannot be linked by
    itself; the copy is linked through /proc/self/fd, over fresh and standing names alike."""
    if tool.windows:
        pytest.skip("links of unnamed files are Linux's")
    env = dict(os.environ, LD_PRELOAD=str(fault_shim(work)), SIGSORT_FAULT_NO_EMPTY_PATH="1")
    make(work / "dump", {"a": VCARD, "b": VCARD + b"NOTE:b\r\n"})
    make(work / "vcard", {"b.vcard": b"an older copy"})
    r = tool.run("dump", cwd=work, env=env)
    tool.expect(r, 0, "dump", "dump/a ---> ./vcard/a.vcard", "dump/b ---> ./vcard/b.vcard")
    assert left_in_outputs(work) == {"vcard/a.vcard": VCARD,
                                     "vcard/b.vcard": VCARD + b"NOTE:b\r\n"}


def same_named_tree(dump, folders):
    """`folders` folders of the same 40 names, so that every copy after the first folder's
    replaces a destination that stands; each file's bytes tell its folder."""
    make(dump, {f"d{d:02}/v{i:02}": VCARD + f"NOTE:{d}-{i}\r\n".encode() * 40
                for d in range(folders) for i in range(40)})


KILLS = 100


@pytest.mark.parametrize("kind,folders", [("tmpfs", 60), ("ext4", 60), ("vfat", 8)])
def test_kills_at_random_leave_no_temporary_name_after_the_next_run(tool, tmp_path, kind,
                                                                     folders):
    """kill -9 at random moments of runs over destinations that stand: what a kill leaves
    between a copy's temporary name and its rename (or, without unnamed files, the copies
    under way) goes at the start of the next run, before its walk, and every file that has
    a final name is a whole copy."""
    if tool.windows:
        pytest.skip("Linux's unnamed and named temporary files; the Windows build's kill "
                    "case is above, and its removal of leftovers a unit case")
    import random
    rng = random.Random(19)
    with file_system(kind, tmp_path) as cwd:
        same_named_tree(cwd / "dump", folders)
        sources = {}
        for src in sorted((cwd / "dump").rglob("v*")):
            sources.setdefault(src.name, set()).add(src.read_bytes())
        start = time.monotonic()
        run([*tool.command, "dump"], cwd=cwd, check=True, timeout=300)
        took = time.monotonic() - start
        left_behind = 0
        for _ in range(KILLS):
            p = subprocess.Popen([*tool.command, "dump"], cwd=cwd, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
            time.sleep(rng.uniform(0, took))
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=60)
            names = os.listdir(cwd / "vcard")
            left_behind += sum(".sigsort-" in n for n in names)
            # fusefat itself loses the data of a call that a kill interrupts: a file whose
            # name stands there may hold zeros. Kernel file systems keep what was written.
            for n in names if kind != "vfat" else ():
                if ".sigsort-" not in n:
                    data = (cwd / "vcard" / n).read_bytes()
                    assert data in sources.get(n.removesuffix(".vcard"), ()), \
                        (f"{n} is not a whole copy", sorted(names))
        final = subprocess.run([*tool.command, "dump"], cwd=cwd, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=300)
        assert final.returncode == 0 and final.stderr == b"", final
        stray = [str(p) for p in cwd.rglob("*.sigsort-*")] + \
                [str(p) for p in cwd.rglob(".sigsort-*")]
        assert not stray, stray
        last = f"d{folders - 1:02}"
        announced = final.stdout.decode().split("\n")
        assert all(f"dump/{last}/v{i:02} ---> ./vcard/v{i:02}.vcard" in announced
                   for i in range(40)), announced[-5:]
        expected = {f"vcard/v{i:02}.vcard": (cwd / "dump" / last / f"v{i:02}").read_bytes()
                    for i in range(40)}
        found = left_in_outputs(cwd)
        if kind == "vfat":
            # fusefat can still lose a write of the last run after the kills before it: the
            # copy's name and length stand and the file system's own check passes, but its
            # cluster holds only zeros. sigsort's own calls cannot make that (it never sets a
            # length, it only writes bytes), so such a file is fusefat's; anything else that
            # differs is a fault of the copy's.
            lost = [n for n, data in found.items()
                    if n in expected and data != expected[n]
                    and data == bytes(len(expected[n]))]
            for n in lost:
                found[n] = expected[n]
        assert found == expected
        if kind == "vfat":
            # Without unnamed files every copy under way has a name: the kills left some,
            # and the next run took them away.
            assert left_behind > 0


def test_a_temporary_file_whose_lock_is_held_is_kept_whatever_its_process_id_says(tool, work):
    """A run of sigsort that lives holds a lock on each of its temporary files. Where its
    process id tells nothing (another PID namespace, Wine prefix or host), that lock keeps
    them; once nobody holds it, the file of a run whose id is gone goes."""
    img = work / "img"
    img.mkdir()
    # No process has the id 4194304: Linux gives none that high, and Wine none near it.
    live, gone = img / ".sigsort-4194304-0.tmp", img / ".sigsort-4194304-1.tmp"
    gone.write_bytes(b"x")
    make(work / "dump", {"a": VCARD})
    with held_as_a_live_run_holds_it(live):
        r = tool.run("dump", cwd=work)
        tool.expect(r, 0, "dump", "dump/a ---> ./vcard/a.vcard")
        assert sorted(os.listdir(img)) == [live.name]
    r = tool.run("dump", cwd=work)
    tool.expect(r, 0, "dump", "dump/a ---> ./vcard/a.vcard")
    assert os.listdir(img) == []


def test_a_run_in_another_pid_namespace_keeps_a_live_runs_temporary_file(tool, work):
    """Two containers that share a folder: to a run in a PID namespace of its own, the id in
    the name of a live run's temporary file names no process, and only the lock that run
    holds keeps the file. One that nobody holds and whose id is gone still goes."""
    if tool.windows:
        pytest.skip("a PID namespace does not reach the Windows build: Wine's processes have "
                    "its server's ids; the lock is held from outside Wine in the case above")
    if not shutil.which("unshare"):
        pytest.skip("unshare (util-linux) is not installed")
    namespaced = ["unshare", "--pid", "--fork", "--mount-proc"]
    probe = subprocess.run([*namespaced, "true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    if probe.returncode != 0:
        pytest.skip(f"unshare --pid --fork --mount-proc is not permitted here: "
                    f"{probe.stderr.decode(errors='replace').strip()}")
    alive = os.getpid()  # this process: alive here, and no process in the new namespace
    img = work / "img"
    img.mkdir()
    locked, unlocked = img / f".sigsort-{alive}-0.tmp", img / f".sigsort-{alive}-1.tmp"
    unlocked.write_bytes(b"x")
    make(work / "dump", {"a": VCARD})
    with held_as_a_live_run_holds_it(locked):
        # In this namespace the id is a process that lives: both stay.
        r = tool.run("dump", cwd=work)
        tool.expect(r, 0, "dump", "dump/a ---> ./vcard/a.vcard")
        assert sorted(os.listdir(img)) == sorted([locked.name, unlocked.name])
        gone = img / ".sigsort-4194304-0.tmp"
        gone.write_bytes(b"x")
        r = tool.run("dump", cwd=work, prefix=namespaced)
        tool.expect(r, 0, "dump", "dump/a ---> ./vcard/a.vcard")
        # There the id names no process: the file whose lock is held stays, and the rest go.
        assert os.listdir(img) == [locked.name]
