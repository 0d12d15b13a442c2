"""Every CPU against one CPU under the limits a process can be held to: open files and address
space, and faults that the fault shim makes: memory that threads other than the main one
cannot have, sizes that cannot be taken. Whatever the limit, the run on every CPU prints
what the run held to one CPU prints, leaves the same files and ends with the same status;
and a process too small to start at all says so on standard output."""
import os
import resource
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import VCARD, jpeg, make, png
from test_parallel import disk_tree, outputs
from test_sigsort import fault_shim

SQUEEZE = 10  # runs on every CPU at each descriptor limit


def tree_of_folders(dump):
    """Several folders with copies in each, and files that are passed over between them."""
    files = {}
    for d in "abc":
        for i in range(3):
            files[f"{d}/{i}"] = VCARD + f"NOTE:{d}{i}\r\n".encode()
        files[f"{d}/plain"] = b"nothing to see" * 4
    files["b/inner/p"] = png()
    make(dump, files)


def deep_tree(dump):
    """Folders inside folders, with a copy at every level."""
    files, path = {}, ""
    for level in range(12):
        path += f"d{level}/"
        files[f"{path}v"] = VCARD + f"NOTE:{level}\r\n".encode()
        files[f"{path}x"] = b"passed over" * 3
    make(dump, files)


def run_in(tool, cwd, limits, one_cpu):
    for name in ("db", "img", "mp4", "vcard"):
        shutil.rmtree(cwd / name, ignore_errors=True)
    first = min(os.sched_getaffinity(0))

    def limit():
        # Held to one CPU here rather than by taskset, which the limits would hold too.
        if one_cpu:
            os.sched_setaffinity(0, {first})
        for which, value in limits:
            resource.setrlimit(which, (value, value))

    p = subprocess.run(tool.command + ["dump"], cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit,
                       timeout=120)
    return p.stdout, p.stderr, p.returncode, outputs(cwd)


def skip_unless_limits_apply(tool):
    if tool.windows:
        pytest.skip("a limit set on the Wine process holds Wine's own server and loader, "
                    "not the Windows program's handles or memory")
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one CPU only: the run on every CPU is the run on one")


def copied_anything(result):
    return b" ---> " in result[0] and bool(result[3])


@pytest.mark.parametrize("shape", [tree_of_folders, deep_tree])
def test_every_cpu_matches_one_cpu_at_every_descriptor_limit(tool, work, shape):
    skip_unless_limits_apply(tool)
    shape(work / "dump")
    # From the lowest limit at which one CPU copies anything, up to one at which it all fits.
    lowest = next((n for n in range(4, 17)
                   if copied_anything(run_in(tool, work, [(resource.RLIMIT_NOFILE, n)], True))),
                  None)
    assert lowest is not None, "one CPU copied nothing even with 16 descriptors"
    for n in range(lowest, 17):
        limits = [(resource.RLIMIT_NOFILE, n)]
        alone = run_in(tool, work, limits, True)
        assert alone[1] == b"", (n, alone[1])
        for attempt in range(SQUEEZE):
            every = run_in(tool, work, limits, False)
            assert every[:3] == alone[:3], (n, attempt, every[0].decode(), alone[0].decode())
            assert every[3] == alone[3], (n, attempt, sorted(every[3]), sorted(alone[3]))


def wide_tree(dump, names):
    """Copies before and after one folder of many long names, whose listing is what needs
    memory."""
    make(dump, {f"a/v{i}": VCARD + bytes([i]) for i in range(4)})
    make(dump, {"c/photo": jpeg(100_000), "c/v": VCARD})
    wide = dump / "b"
    wide.mkdir()
    for i in range(names):
        os.close(os.open(wide / (f"{i:06}" + "n" * 100), os.O_CREAT | os.O_WRONLY, 0o644))


def test_every_cpu_matches_one_cpu_at_every_memory_limit(tool, work):
    skip_unless_limits_apply(tool)
    if tool.sanitized:
        pytest.skip("a sanitizer's runtime reserves more address space than these limits")
    wide_tree(work / "dump", 60_000)
    kib = 1024

    def alone(limit):
        return run_in(tool, work, [(resource.RLIMIT_AS, limit * kib)], True)

    # The lowest limit at which one CPU starts (it writes anything at all), and the lowest
    # at which it sorts the whole tree, each found by bisection.
    def lowest(holds, low, high):
        while high - low > 64:
            mid = (low + high) // 2
            low, high = (low, mid) if holds(alone(mid)) else (mid, high)
        return high

    start = lowest(lambda r: r[0] != b"", 1_000, 200_000)
    whole = lowest(lambda r: r[2] == 0, start, 400_000)
    assert whole > start, (start, whole)
    # KiB: finer than the allocations that matter (the listing grows in doublings). Just
    # above where one CPU first sorts everything, README leaves a band of a few KiB, where
    # the heap of a run gone alone lies higher than one CPU's; this tree's steps miss it.
    step = 128
    for limit in range(start, whole + 8 * step, step):
        one = alone(limit)
        assert one[1] == b"", (limit, one[1])
        every = run_in(tool, work, [(resource.RLIMIT_AS, limit * kib)], False)
        assert every[:3] == one[:3], (limit, every[0].decode()[-300:], one[0].decode()[-300:])
        assert every[3] == one[3], (limit, sorted(every[3]), sorted(one[3]))


def test_a_process_too_small_to_start_says_so_on_standard_output(tool, work):
    if tool.windows:
        pytest.skip("an address-space limit under Wine holds Wine's loader, not the program")
    if tool.sanitized:
        pytest.skip("a sanitizer's runtime reserves more address space than these limits")
    make(work / "dump", {"v": VCARD})
    said = set()
    for limit in range(2_000, 12_000, 100):
        out, err, rc, files = run_in(tool, work, [(resource.RLIMIT_AS, limit * 1024)], False)
        if rc == 127 and out == b"":
            continue  # the loader could not map the program or its TLS: none of it ran
        assert err == b"", (limit, rc, err)
        assert rc in (0, 1), (limit, rc, out)
        if rc == 1:
            assert out.endswith(b"sigsort: out of memory\n"), (limit, out)
            said.add("out of memory")
        else:
            assert out == b"dump\ndump/v ---> ./vcard/v.vcard\n", (limit, out)
            said.add("sorted")
            break
    assert said == {"out of memory", "sorted"}, said


# Faults that the shim (faults.c) makes, on 1, 2 and 4 CPUs and on every CPU there is.
CPU_COUNTS = [1, 2, 4, "every"]


def cpu_list(count):
    """The `taskset -c` list of the first `count` CPUs that the tests may run on, or None for
    all of them; skips where there are fewer."""
    usable = sorted(os.sched_getaffinity(0))
    if count == "every":
        return None
    if len(usable) < count:
        pytest.skip(f"{count} CPUs asked for, and only {len(usable)} to run on")
    return ",".join(str(cpu) for cpu in usable[:count])


def skip_unless_the_shim_applies(tool):
    if tool.windows:
        pytest.skip("the fault is made with an LD_PRELOAD shim in the C library's calls, which "
                    "Wine's own threads and server make too; the Windows program's heap and "
                    "file sizes are Wine's")
    if not shutil.which("taskset"):
        pytest.skip("taskset (util-linux) is not installed")


def shim_run(tool, root, cwd, cpus, env):
    """One run on `cpus` CPUs (as cpu_list), into fresh output folders in `cwd`, with the
    shim preloaded and `env` (a dict) for it: (standard output, standard error, status,
    the files it left)."""
    for name in ("db", "img", "mp4", "vcard"):
        shutil.rmtree(cwd / name, ignore_errors=True)
    pin = [] if cpus is None else ["taskset", "-c", cpus]
    p = subprocess.run([*pin, *tool.command, str(root)], cwd=cwd, env=dict(os.environ, **env),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    return p.stdout, p.stderr, p.returncode, outputs(cwd)


def apart(work):
    """A folder for the tree on another file system than `work` where there is one (the
    tmpfs of /dev/shm), so that copies stream through the buffers of the threads that make
    them, as copies between file systems do, instead of being made inside the kernel."""
    shm = Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK) and os.stat(shm).st_dev != os.stat(work).st_dev:
        return Path(tempfile.mkdtemp(prefix="sigsort-apart-", dir=shm))
    return Path(tempfile.mkdtemp(prefix="sigsort-apart-", dir=work))


# The allocations that threads other than the main one may make before every later one
# fails: none, or some, so that memory runs out at different places in the work ahead (a
# listing, a sniff, a copy, the commit's lines).
STARVED_AFTER = [0, 5, 50, 500]
STARVED_RUNS = 4  # runs at each: where the fault lands depends on the threads' timing


@pytest.mark.parametrize("cpus", CPU_COUNTS)
def test_allocations_that_fail_on_every_thread_but_the_main_one_leave_the_one_cpu_run(
        tool, work, cpus):
    """Memory that runs out for the work ahead of the walk is never a failure of its own:
    the run goes on alone, and prints, leaves and returns what the run on one CPU does,
    whose only thread is the main one."""
    skip_unless_the_shim_applies(tool)
    if tool.sanitized:
        pytest.skip("a sanitizer's runtime allocates with an allocator of its own, which the "
                    "shim's malloc does not reach")
    pins = cpu_list(cpus)
    shim = fault_shim(work, starve_threads=True)
    tree = apart(work)
    try:
        disk_tree(tree / "dump")
        make(tree / "dump", {"photos/big": jpeg(3_000_000)})  # a copy of many buffers
        alone = shim_run(tool, tree / "dump", work, cpu_list(1), {})
        assert alone[1] == b"" and alone[2] == 0, (alone[1], alone[2])
        assert len(alone[3]) > 100, sorted(alone[3])
        for after in STARVED_AFTER:
            env = {"LD_PRELOAD": str(shim), "SIGSORT_FAULT_THREAD_MALLOC": str(after)}
            for attempt in range(STARVED_RUNS):
                run = shim_run(tool, tree / "dump", work, pins, env)
                assert run[1] == b"", (after, attempt, run[2], run[1][-2000:])
                assert run[:3] == alone[:3], (after, attempt, run[2], run[0].decode()[-500:])
                assert run[3] == alone[3], (after, attempt, sorted(set(run[3]) ^ set(alone[3])))
    finally:
        shutil.rmtree(tree)


SIZELESS = 200  # files of the shim's whose size cannot be taken


@pytest.mark.parametrize("cpus", CPU_COUNTS)
def test_every_file_whose_size_cannot_be_taken_is_reported_on_every_cpu_count(
        tool, work, cpus):
    """Most of them hold first bytes that no rule takes, which are passed over without their
    size where it can be taken: each is reported, in its place, as the run on one CPU
    reports it; so is the one that a rule takes."""
    skip_unless_the_shim_applies(tool)
    pins = cpu_list(cpus)
    env = {"LD_PRELOAD": str(fault_shim(work))}
    files = {f"d{i % 4}/sizeless{i:03}": f"nothing recognised {i}\n".encode() * 2
             for i in range(SIZELESS - 1)}
    files["d0/sizeless-card"] = VCARD
    files.update({f"d{d}/v{d}": VCARD for d in range(4)})
    make(work / "dump", files)
    alone = shim_run(tool, "dump", work, cpu_list(1), env)
    failures = [line for line in alone[0].decode().splitlines() if not line.startswith("dump/")]
    assert failures == ["dump"] + [f"fstat dump/{path}: Input/output error"
                                   for path in sorted(files) if "sizeless" in path]
    assert alone[1:3] == (b"", 1) and sorted(alone[3]) == [f"vcard/v{d}.vcard" for d in range(4)]
    if cpus != 1:
        run = shim_run(tool, "dump", work, pins, env)
        assert run[1] == b"", run[1][-2000:]
        assert run[:3] == alone[:3], (run[2], run[0].decode()[-1000:])
        assert run[3] == alone[3]
