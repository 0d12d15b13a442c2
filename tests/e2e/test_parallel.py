"""A run on every CPU gives the same lines, exit status and files as a run held to one."""
import os
import random
import resource
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import MOV, SQLITE, VCARD, jpeg, make


def fast_folder():
    """A folder on a file system without seek costs (a tmpfs), where the copy streams are
    never measured; the cases with a seek penalty mask one over a disk."""
    shm = Path("/dev/shm")
    if not shm.is_dir() or not os.access(shm, os.W_OK):
        pytest.skip("no /dev/shm, a tmpfs, to hold the trees")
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


def disk_tree(root):
    """A recovered disk in small: about 2,000 files in some 350 nested folders of about six
    files each, many names repeated across folders, so that which copy stays depends on the
    order of the renames across folders."""
    rng = random.Random(12)
    common = [f"file{i:02}" for i in range(24)]
    files = {}
    folders = [""]
    for n in range(2000):
        if n % 6 == 0:
            parent = rng.choice(folders)
            folders.append(f"{parent}/d{len(folders):03}".lstrip("/"))
        folder = folders[-1] if rng.random() < 0.7 else rng.choice(folders)
        name = rng.choice(common) if rng.random() < 0.4 else f"u{n:04}"
        kind = rng.randrange(7)
        if kind == 0:
            data = VCARD + f"NOTE:{n}\r\n".encode()
        elif kind == 1:
            data = SQLITE[:100] + f"{n}".encode()
        elif kind == 2 and n % 3 == 0:
            data = jpeg(66_000 + n)
        else:
            data = f"plain {n}\n".encode() * 3
        files[f"{folder}/{name}".lstrip("/")] = data
    make(root, files)


def phone_tree(root):
    """A phone dump in small: in 8 folders, pictures of 1 to 2 MiB and videos of 3 to 5 MiB
    among small files, the pictures' names the same in every folder. Several long copies
    stream at once, and which copy stays under a name depends on the order of the renames."""
    rng = random.Random(5)
    files = {}
    for folder in range(8):
        for i in range(24):
            mark = f"{folder}-{i}".encode()
            if i < 3:
                name = f"IMG_{i:04}"
                data = jpeg(16) + mark + bytes(rng.randrange(1 << 20, 2 << 20))
            elif i == 3:
                name = f"clip{folder}"
                data = MOV[:16] + mark + bytes(rng.randrange(3 << 20, 5 << 20))
            elif i % 4 == 0:
                name, data = f"contact{i}", VCARD + b"NOTE:" + mark + b"\r\n"
            else:
                name, data = f"cache{i}", b"plain " + mark * rng.randrange(1, 200)
            files[f"DCIM/{folder:03}/{name}"] = data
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


def both_runs(tool, root, setup, user=None, preexec_fn=None, where=fast_folder, wrap=None):
    """Runs sigsort on all CPUs and with `taskset -c 0`, each in a fresh copy made by
    setup(folder) in a folder made by where(), and returns the two (result, outputs).
    wrap(folder), if given, is a command prefix to run sigsort under."""
    if not shutil.which("taskset"):
        pytest.skip("taskset (util-linux) is not installed")
    runs = []
    for pin in ([], ["taskset", "-c", "0"]):
        base = where()
        try:
            cwd = setup(base)
            saved = tool.command
            tool.command = [*(wrap(base) if wrap else []), *pin, *saved]
            try:
                r = tool.run(root, cwd=cwd, timeout=300, user=user, preexec_fn=preexec_fn)
            finally:
                tool.command = saved
            runs.append((r, outputs(cwd)))
        finally:
            subprocess.run(["umount", "-q", str(base / "work" / "img")],
                           stderr=subprocess.DEVNULL)
            shutil.rmtree(base)
    return runs


def seek_penalty_mask(base):
    """A command prefix that runs sigsort where the device under `base` reports a seek
    penalty: in a private mount namespace, with "1" bound over the device's
    queue/rotational. Skips where `base` is on no block device (tmpfs, overlay)."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("masking queue/rotational needs root and unshare (util-linux)")
    dev = os.stat(base).st_dev
    block = f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}"
    rotational = next((os.path.realpath(block + q) for q in ("/queue/rotational",
                       "/../queue/rotational") if os.path.exists(block + q)), None)
    if rotational is None:
        pytest.skip(f"{base} is on no block device with a queue/rotational to mask")
    mask = base / "rotational"
    mask.write_text("1\n")
    script = (f'mount --bind {mask} {rotational} && [ "$(cat {rotational})" = 1 ] '
              '|| exit 99; exec "$@"')
    return ["unshare", "-m", "sh", "-c", script, "sh"]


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


def test_every_cpu_and_one_cpu_agree_over_an_earlier_runs_output(tool):
    """Every name that the run gives already stands, from an earlier run, though no copy of
    this run put it there: each is replaced whole, on every CPU as on one."""
    def setup(base):
        work = base / "work"
        disk_tree(work / "dump")
        assert tool.run("dump", cwd=work, timeout=300).rc == 0
        for path in outputs(work):
            (work / path).write_bytes(b"stale")
        return work
    runs = both_runs(tool, "dump", setup)
    assert_same(runs)
    r, files = runs[0]
    assert r.rc == 0
    assert len(files) > 100
    assert b"stale" not in files.values()


def disk_folder():
    """A folder on the disk that holds the temporary folder, not a tmpfs."""
    return Path(tempfile.mkdtemp(prefix="sigsort-par-", dir="/var/tmp"))


# {case: (where the tree lies, the prefix sigsort runs under)}
DEVICES = {
    "no seek penalty": (fast_folder, None),
    "a seek penalty": (disk_folder, seek_penalty_mask),
}


def five_tree(root):
    """Folders of five files, half of them recognised, the same five names in every folder:
    a tree whose folders are listed far more often than its files are copied."""
    files = {}
    for folder in range(400):
        for i in range(5):
            n = folder * 5 + i
            data = VCARD + f"NOTE:{n}\r\n".encode() if n % 2 == 0 else f"plain {n}\n".encode() * 3
            files[f"{folder % 20:02}/{folder:03}/x{i}"] = data
    make(root, files)


# {tree: (how it is made, the fewest files it leaves)}: many small folders; and long copies,
# several streaming at once where the device reports a seek penalty as where it does not.
SHAPES = {
    "a recovered disk": (disk_tree, 100),
    "a phone dump": (phone_tree, 15),  # 3 pictures' names, 8 clips, 5 contacts' names
    "folders of five": (five_tree, 4),  # five names, replaced over and over
}


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("shape", SHAPES)
def test_every_cpu_and_one_cpu_agree_on_every_device(tool, shape, device):
    if tool.windows and DEVICES[device][1]:
        pytest.skip("the seek penalty is masked in Linux's sysfs, which Wine does not ask")
    where, wrap = DEVICES[device]
    make_tree, fewest = SHAPES[shape]

    def setup(base):
        make_tree(base / "work" / "dump")
        return base / "work"
    runs = both_runs(tool, "dump", setup, where=where, wrap=wrap)
    assert runs[0][0].rc != 99, "the mask over queue/rotational did not hold"
    assert_same(runs)
    r, files = runs[0]
    assert r.rc == 0
    assert len([line for line in r.lines if " ---> " in line]) > len(files) > fewest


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


NOBODY = 65534


def unreadable(work):
    for name in ("d03/f115", "d03/f120"):  # a vCard and a text file
        (work / "dump" / name).chmod(0)


# {case: (limit and its value or None, whether it needs an unprivileged user, a fault made
# in the tree or None, a line it must cause)}. A sniff or copy that fails on a worker is
# redone alone, so the fault meets it as it meets the run on one CPU; a worker that cannot
# be started means fewer workers.
LIMITS = {
    "file size (ulimit -f)": ((resource.RLIMIT_FSIZE, 50_000), False, None, "File too large"),
    "open files (ulimit -n 8)": ((resource.RLIMIT_NOFILE, 8), False, None, None),
    "threads (ulimit -u 3)": ((resource.RLIMIT_NPROC, 3), True, None, None),
    "an unreadable file": (None, True, unreadable, "Permission denied"),
}


@pytest.mark.parametrize("case", LIMITS)
def test_every_cpu_and_one_cpu_agree_under_a_limit(tool, case):
    if tool.windows:
        pytest.skip("POSIX limits and permissions; under Wine a limit would hold Wine's server")
    limit, unprivileged, fault, cause = LIMITS[case]
    if unprivileged and os.geteuid() != 0:
        pytest.skip("root is needed to drop to nobody, whom the process limit holds")

    def setup(base):
        tree(base / "work" / "dump")
        if fault:
            fault(base / "work")
        if unprivileged:
            for folder, _, names in os.walk(base):
                os.chown(folder, NOBODY, NOBODY)
                for name in names:
                    os.chown(os.path.join(folder, name), NOBODY, NOBODY)
            base.chmod(0o755)
        return base / "work"

    runs = both_runs(tool, "dump", setup, user=str(NOBODY) if unprivileged else None,
                     preexec_fn=limit and (lambda: resource.setrlimit(limit[0], (limit[1],) * 2)))
    assert_same(runs)
    r, files = runs[0]
    assert len(files) > 500  # the fault left most copies to be made
    if cause:
        assert any(line.endswith(cause) for line in r.lines), r.lines[:20]


def test_an_output_folder_seen_through_another_file_system_is_listed_at_its_turn(tool):
    """An overlay of ./img mounted inside the tree has an identity of its own, so it is not
    known for an output folder; as a folder on another file system it is left to the walk,
    which lists it once every copy before it is made, as the run on one CPU does."""
    if tool.windows:
        pytest.skip("an overlay mount is Linux's")
    if os.geteuid() != 0:
        pytest.skip("mounting an overlay needs root")
    if "overlay" not in Path("/proc/filesystems").read_text():
        pytest.skip("this kernel has no overlayfs")
    if not shutil.which("taskset"):
        pytest.skip("taskset (util-linux) is not installed")

    def one_run(pin):
        base = Path(tempfile.mkdtemp(prefix="sigsort-overlay-"))
        cwd, mnt = base / "work", base / "work" / "dump" / "zz" / "ov"
        try:
            make(cwd / "dump", {"a/same": jpeg(), "zz/ov/.keep": b""})
            for d in (cwd / "img", base / "up", base / "wk"):
                d.mkdir()
            options = f"lowerdir={cwd / 'img'},upperdir={base / 'up'},workdir={base / 'wk'}"
            if subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options,
                               str(mnt)]).returncode:
                pytest.skip("cannot mount an overlay here")
            saved = tool.command
            tool.command = [*pin, *saved]
            try:
                r = tool.run("dump", cwd=cwd)
            finally:
                tool.command = saved
            subprocess.run(["umount", str(mnt)], check=True)
            return r, outputs(cwd)
        finally:
            subprocess.run(["umount", "-q", str(mnt)], stderr=subprocess.DEVNULL)
            shutil.rmtree(base)

    for attempt in range(5):
        runs = [one_run([]), one_run(["taskset", "-c", "0"])]
        assert_same(runs)
        assert "dump/zz/ov/same.jpg ---> ./img/same.jpg.jpg" in runs[0][0].lines, attempt
