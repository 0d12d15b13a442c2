import contextlib
import itertools
import os
import resource
import shlex
import shutil
import signal
import tempfile
import time
import subprocess
from pathlib import Path

import pytest

from conftest import HEIC, M4A, MOV, MP4, SQLITE, VCARD, jpeg, make, png

NOBODY = "65534"
FOLDERS = ["db", "img", "mp4", "vcard"]


def listing(folder):
    """Everything below folder, as sorted relative paths."""
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*"))


def needs_root(why):
    if os.geteuid() != 0:
        pytest.skip(f"{why} needs root, to make the fault for real")


# The basic road.

def test_one_file_is_announced_and_copied(tool, work):
    data = jpeg()
    make(work / "dump", {"a/0001": data})
    r = tool.run("dump", cwd=work)
    tool.expect(r, 0, "dump", "dump/a/0001 ---> ./img/0001.jpg")
    assert (work / "img" / "0001.jpg").read_bytes() == data
    assert (work / "dump" / "a" / "0001").read_bytes() == data
    assert sorted(p.name for p in work.iterdir()) == ["db", "dump", "img", "mp4", "vcard"]


def test_each_kind_goes_to_its_folder(tool, work):
    make(work / "dump", {
        "heic": HEIC, "vcard": VCARD, "m4a": M4A, "mp4": MP4, "mov": MOV, "sqlite": SQLITE,
        "IMG_0001.JPG": jpeg(65537), "small.jpg": jpeg(65536),
        "png": png(65537), "small.png": png(65536),
        "short": VCARD[:15], "v16": VCARD[:16], "text": b"just some text, no signature\n",
    })
    r = tool.run("dump", cwd=work)
    tool.expect(r, 0, "dump",
                "dump/IMG_0001.JPG ---> ./img/IMG_0001.JPG.jpg",
                "dump/heic ---> ./img/heic.heic",
                "dump/m4a ---> ./mp4/m4a.m4a",
                "dump/mov ---> ./mp4/mov.mov",
                "dump/mp4 ---> ./mp4/mp4.mov",
                "dump/png ---> ./img/png.png",
                "dump/sqlite ---> ./db/sqlite.db",
                "dump/v16 ---> ./vcard/v16.vcard",
                "dump/vcard ---> ./vcard/vcard.vcard")
    assert listing(work / "img") == ["IMG_0001.JPG.jpg", "heic.heic", "png.png"]
    assert (work / "db" / "sqlite.db").read_bytes() == SQLITE


def test_no_argument(tool, work):
    r = tool.run(cwd=work)
    assert r.raw == "参数错误\n".encode()
    assert r.rc == 2
    assert list(work.iterdir()) == []


def test_further_arguments_are_ignored(tool, work):
    make(work / "dump", {"v": VCARD})
    r = tool.run("dump", "other", "--help", cwd=work)
    tool.expect(r, 0, "dump", "dump/v ---> ./vcard/v.vcard")


# The root.

def test_root_is_a_file(tool, work):
    make(work / "dump", {"a/0001": jpeg()})
    r = tool.run("./dump//a/0001", cwd=work)
    # The root is used exactly as typed, uncleaned and with "/" on every platform.
    assert r.lines == ["./dump//a/0001", "./dump//a/0001 ---> " + tool.native("./img/0001.jpg")]
    assert r.rc == 0


def test_missing_root_is_reported_twice_after_the_folders_are_made(tool, work):
    r = tool.run("missing", cwd=work)
    failure = tool.failure("lstat", "missing", "No such file or directory")
    tool.expect(r, 1, "missing", failure, failure)
    assert r.lines[1] == r.lines[2]
    assert sorted(p.name for p in work.iterdir()) == FOLDERS


def test_root_with_a_trailing_separator(tool, work):
    make(work / "dump", {"a/v": VCARD})
    root = "dump" + tool.sep
    r = tool.run(root, cwd=work)
    tool.expect(r, 0, root, "dump/a/v ---> ./vcard/v.vcard")


def test_root_dot_walks_the_output_folders_too(tool, work):
    make(work, {"a/0001": jpeg()})
    r = tool.run(".", cwd=work)
    # img is listed when the walk reaches it, after 0001.jpg was copied there; the second
    # copy is made after that listing, so it is not visited again.
    tool.expect(r, 0, ".",
                "a/0001 ---> ./img/0001.jpg",
                "img/0001.jpg ---> ./img/0001.jpg.jpg")
    assert listing(work / "img") == ["0001.jpg", "0001.jpg.jpg"]


# The walk.

def test_names_sort_by_bytes_depth_first(tool, work):
    make(work / "dump", {n: VCARD for n in
                         ["a.dat", "B.dat", "IMG_9", "IMG_10", "a/z", "a/b/y", "Z/x"]})
    r = tool.run("dump", cwd=work)
    tool.expect(r, 0, "dump",
                "dump/B.dat ---> ./vcard/B.dat.vcard",
                "dump/IMG_10 ---> ./vcard/IMG_10.vcard",
                "dump/IMG_9 ---> ./vcard/IMG_9.vcard",
                "dump/Z/x ---> ./vcard/x.vcard",
                "dump/a/b/y ---> ./vcard/y.vcard",
                "dump/a/z ---> ./vcard/z.vcard",
                "dump/a.dat ---> ./vcard/a.dat.vcard")


def test_same_name_later_one_wins_even_when_shorter(tool, work):
    long = VCARD + b"NOTE:" + b"x" * 5000 + b"\r\n"
    make(work / "dump", {"a/card": long, "b/card": VCARD})
    r = tool.run("dump", cwd=work)
    tool.expect(r, 0, "dump", "dump/a/card ---> ./vcard/card.vcard",
                "dump/b/card ---> ./vcard/card.vcard")
    assert (work / "vcard" / "card.vcard").read_bytes() == VCARD


def test_non_utf8_names_pass_through(tool, work):
    if tool.windows:
        pytest.skip("Windows names are UTF-16; byte names are a POSIX case")
    name = b"\xff\xfe-card"
    d = work / "dump"
    d.mkdir()
    (Path(os.fsdecode(os.fsencode(d) + b"/" + name))).write_bytes(VCARD)
    r = tool.run("dump", cwd=work)
    assert r.raw == b"dump\ndump/" + name + b" ---> ./vcard/" + name + b".vcard\n"
    assert r.rc == 0
    assert os.listdir(os.fsencode(work / "vcard")) == [name + b".vcard"]


# Links are never walked into; a link to a file is read through.

def test_links(tool, work):
    if tool.windows:
        pytest.skip("Wine shows a Unix file link as a plain file; folder links have their own case")
    outside = work / "outside"
    make(outside, {"deep/v": VCARD, "0001": jpeg()})
    d = work / "dump"
    d.mkdir()
    (d / "dirlink").symlink_to(outside)
    (d / "filelink").symlink_to(outside / "0001")
    (d / "dangling").symlink_to(work / "nothing")
    r = tool.run("dump", cwd=work)
    tool.expect(r, 1, "dump",
                tool.failure("open", "dump/dangling", "No such file or directory"),
                "dump/filelink ---> ./img/filelink.jpg")
    assert (work / "img" / "filelink.jpg").read_bytes() == (outside / "0001").read_bytes()
    assert not (work / "img" / "filelink.jpg").is_symlink()


def test_root_that_is_a_link_to_a_folder_is_not_walked(tool, work):
    # Under Wine a Unix link to a folder shows as a reparse point, as a junction would.
    make(work / "real", {"v": VCARD})
    (work / "dump").symlink_to(work / "real", target_is_directory=True)
    r = tool.run("dump", cwd=work)
    tool.expect(r, 0, "dump")


def test_root_that_is_a_link_with_a_trailing_separator(tool, work):
    # On POSIX "dump/" names the folder that the link points to, as find, ls and cp take it;
    # Windows asks about the link itself.
    make(work / "real", {"v": VCARD})
    (work / "dump").symlink_to(work / "real", target_is_directory=True)
    root = "dump" + tool.sep
    r = tool.run(root, cwd=work)
    if tool.windows:
        tool.expect(r, 0, root)
    else:
        tool.expect(r, 0, root, "dump/v ---> ./vcard/v.vcard")
        assert (work / "vcard" / "v.vcard").read_bytes() == VCARD


@pytest.mark.parametrize("root", ["../w/other/L/..", "../w/other/L/../", "../w/other/L/../.",
                                  "../w/other/L/../target"])
def test_a_root_through_a_link_and_up_names_what_it_lists(tool, work, root):
    if tool.windows:
        pytest.skip("Windows resolves .. in the text of a path, never through a link")
    # The kernel resolves L/.. to w/real; the lines name w/other, so w/other is what is
    # listed and opened.
    card = VCARD + b"NOTE:other\r\n"
    make(work / "w" / "real", {"dir/x": SQLITE, "only-in-real": VCARD, "target/t": VCARD})
    make(work / "w" / "other", {"card": card, "target/t": card})
    (work / "w" / "other" / "L").symlink_to("../real/dir", target_is_directory=True)
    out = work / "out"
    out.mkdir()
    r = tool.run(root, cwd=out)
    lines = ["../w/other/target/t ---> ./vcard/t.vcard"]
    if not root.endswith("target"):
        lines.insert(0, "../w/other/card ---> ./vcard/card.vcard")
    tool.expect(r, 0, root, *lines)
    assert all(p.read_bytes() == card for p in (out / "vcard").iterdir())
    assert listing(out / "db") == []


def test_an_empty_root_fails_and_walks_nothing(tool, work):
    make(work, {"v": VCARD})
    r = tool.run("", cwd=work)
    failure = tool.failure("lstat", "", "No such file or directory")
    tool.expect(r, 1, "", failure, failure)
    assert r.lines[1] == r.lines[2]
    assert all(listing(work / f) == [] for f in FOLDERS)


def test_running_out_of_memory_is_a_failure_like_any_other(tool, work):
    if tool.windows:
        pytest.skip("an address-space limit under Wine limits Wine itself")
    if tool.sanitized:
        pytest.skip("a sanitizer's runtime needs more address space than the limit leaves")
    # Copies are made in dump/a; then the list of the wide dump/b needs more memory than
    # the limit leaves.
    make(work / "dump", {f"a/v{i}": VCARD for i in range(3)})
    wide = work / "dump" / "b"
    wide.mkdir()
    for i in range(50_000):
        os.close(os.open(wide / (f"{i:06}" + "n" * 200), os.O_CREAT | os.O_WRONLY, 0o644))
    limit = 10_000 * 1024
    r = tool.run("dump", cwd=work, preexec_fn=lambda: resource.setrlimit(
        resource.RLIMIT_AS, (limit, limit)))
    tool.expect(r, 1, "dump", *[f"dump/a/v{i} ---> ./vcard/v{i}.vcard" for i in range(3)],
                "sigsort: out of memory")
    assert listing(work / "vcard") == [f"v{i}.vcard" for i in range(3)]


# Copies are safe.

def test_a_folder_that_is_a_file_fails_that_copy_and_the_walk_goes_on(tool, work):
    make(work, {"img": b"not a folder"})
    make(work / "dump", {"a": jpeg(), "b": VCARD})
    r = tool.run("dump", cwd=work)
    tool.expect(r, 1, "dump",
                "dump/a ---> ./img/a.jpg",
                tool.failure("open", "./img/a.jpg", "Not a directory"),
                "dump/b ---> ./vcard/b.vcard")
    assert (work / "img").read_bytes() == b"not a folder"
    assert (work / "vcard" / "b.vcard").read_bytes() == VCARD


def test_a_folder_standing_at_the_destination_fails_the_rename(tool, work):
    make(work / "vcard" / "v.vcard", {"inside": b"kept"})
    make(work / "dump", {"v": VCARD})
    r = tool.run("dump", cwd=work)
    tool.expect(r, 1, "dump", "dump/v ---> ./vcard/v.vcard",
                tool.failure("rename", "./vcard/v.vcard", "Is a directory"))
    assert listing(work / "vcard") == ["v.vcard", "v.vcard/inside"]  # no temporary file left


# A group of names ends after 16 copies, or after 512 entries of the walk (the root is the
# first), or around a copy of 1 MiB or more; a failed copy is told after its group's last
# line. Each case: the tree's files in the walk's order (b"short": a file no rule takes), the
# one whose destination a folder holds, and how many copies' lines come before its failure.
GROUPS = {
    "the 16th copy ends the group": (
        [(f"c{i:02}", VCARD) for i in range(40)], "c05", 16),
    "the 512th entry ends the group": (
        [("a", VCARD)] + [(f"b{i:03}", b"short") for i in range(509)] +
        [("b509", VCARD), ("b510", VCARD)], "a", 2),
    "a long copy is a group of its own": (
        [("a", VCARD), ("b", jpeg()), ("c", VCARD)], "a", 1),
    "a failed long copy is told at once": (
        [("a", VCARD), ("b", jpeg()), ("c", VCARD)], "b", 2),
}


@pytest.mark.parametrize("cpus", ["one-cpu", "every-cpu"])
@pytest.mark.parametrize("case", GROUPS)
def test_a_failed_copy_is_told_after_the_last_line_of_its_group(tool, work, case, cpus):
    files, failing, before = GROUPS[case]
    make(work / "dump", dict(files))

    def destination(name, data):
        return f"./vcard/{name}.vcard" if data == VCARD else f"./img/{name}.jpg"

    lines = [f"dump/{n} ---> {destination(n, d)}" for n, d in files if d != b"short"]
    held = destination(failing, dict(files)[failing])
    make(work / held, {"inside": b"kept"})
    if not shutil.which("taskset"):
        pytest.skip("taskset (util-linux) is not installed")
    r = tool.run("dump", cwd=work, prefix=["taskset", "-c", "0"] if cpus == "one-cpu" else [])
    tool.expect(r, 1, "dump", *lines[:before], tool.failure("rename", held, "Is a directory"),
                *lines[before:])
    assert (work / held / "inside").read_bytes() == b"kept"


def test_a_planted_link_is_replaced_not_written_through(tool, work):
    if tool.windows:
        pytest.skip("Wine shows a Unix file link as a plain file, so the case says nothing there")
    victim = work / "victim"
    victim.write_bytes(b"precious")
    (work / "img").mkdir()
    (work / "img" / "0001.jpg").symlink_to(victim)
    data = jpeg()
    make(work / "dump", {"0001": data})
    r = tool.run("dump", cwd=work)
    tool.expect(r, 0, "dump", "dump/0001 ---> ./img/0001.jpg")
    assert victim.read_bytes() == b"precious"
    assert not (work / "img" / "0001.jpg").is_symlink()
    assert (work / "img" / "0001.jpg").read_bytes() == data


def test_fifo_does_not_hang_the_run(tool, work):
    if tool.windows:
        pytest.skip("a FIFO is a POSIX file")
    make(work / "dump", {"v": VCARD})
    os.mkfifo(work / "dump" / "fifo")
    (work / "dump" / "link-to-fifo").symlink_to(work / "dump" / "fifo")
    r = tool.run("dump", cwd=work, timeout=20)
    tool.expect(r, 0, "dump", "dump/v ---> ./vcard/v.vcard")


def test_disk_full_keeps_no_partial_copy(tool, work):
    needs_root("mounting a small tmpfs")
    img = work / "img"
    img.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(img)]).returncode:
        pytest.skip("cannot mount a tmpfs here")
    try:
        make(work / "dump", {"a": jpeg(), "b": jpeg(100_000), "c": VCARD})
        r = tool.run("dump", cwd=work)
        tool.expect(r, 1, "dump",
                    "dump/a ---> ./img/a.jpg",
                    tool.failure("write", "./img/a.jpg", "No space left on device"),
                    "dump/b ---> ./img/b.jpg",
                    "dump/c ---> ./vcard/c.vcard")
        assert listing(img) == ["b.jpg"]  # a's partial bytes are gone with its temporary file
        assert (img / "b.jpg").read_bytes() == jpeg(100_000)
    finally:
        subprocess.run(["umount", str(img)])


def fault_shim(work, starve_threads=False):
    """Builds faults.c, the LD_PRELOAD shim that makes faults no file system here shows;
    with `starve_threads`, the one that also fails allocations on threads other than the
    main one (faults.c says how)."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler to build the fault shim")
    shim = work / ("faults-starving.so" if starve_threads else "faults.so")
    subprocess.run([cc, "-shared", "-fPIC", "-O2", *(["-DSTARVE_THREADS"] * starve_threads),
                    "-o", str(shim), str(Path(__file__).with_name("faults.c")), "-ldl"],
                   check=True)
    return shim


@pytest.mark.parametrize("op,name", [("fstat", "sizeless"), ("read", "badsector")])
def test_a_file_whose_size_or_header_cannot_be_read_is_reported(tool, work, op, name):
    if tool.windows:
        pytest.skip("the fault is made with an LD_PRELOAD shim, a Linux build's matter")
    shim = fault_shim(work)
    make(work / "dump", {"a": VCARD, name: VCARD, "z": VCARD})
    r = tool.run("dump", cwd=work, env=dict(os.environ, LD_PRELOAD=str(shim)))
    tool.expect(r, 1, "dump",
                "dump/a ---> ./vcard/a.vcard",
                tool.failure(op, f"dump/{name}", "Input/output error"),
                "dump/z ---> ./vcard/z.vcard")
    assert listing(work / "vcard") == ["a.vcard", "z.vcard"]


# Faults that need an unprivileged user.

def as_nobody(tool):
    needs_root("dropping to nobody")


def test_unreadable_file_is_reported_and_the_walk_goes_on(tool, shared_work):
    as_nobody(tool)
    make(shared_work / "dump", {"a": VCARD, "b": VCARD, "c": VCARD})
    (shared_work / "dump" / "b").chmod(0)
    r = tool.run("dump", cwd=shared_work, user=NOBODY)
    tool.expect(r, 1, "dump",
                "dump/a ---> ./vcard/a.vcard",
                tool.failure("open", "dump/b", "Permission denied"),
                "dump/c ---> ./vcard/c.vcard")


def test_unlistable_folder_ends_the_walk(tool, shared_work):
    as_nobody(tool)
    make(shared_work / "dump", {"a/v": VCARD, "b/v": VCARD, "0": VCARD})
    (shared_work / "dump" / "a").chmod(0o311)
    r = tool.run("dump", cwd=shared_work, user=NOBODY)
    failure = tool.failure("readdir", "dump/a", "Permission denied")
    tool.expect(r, 1, "dump", "dump/0 ---> ./vcard/0.vcard", failure, failure)
    assert listing(shared_work / "vcard") == ["0.vcard"]


def test_folder_that_can_be_read_but_not_searched_ends_the_walk(tool, shared_work):
    as_nobody(tool)
    if tool.windows:
        pytest.skip("a folder that lists but cannot be searched is a POSIX permission")
    make(shared_work / "dump", {"nox/a": VCARD, "nox/sub/b": VCARD, "zz": VCARD})
    (shared_work / "dump" / "nox").chmod(0o444)
    r = tool.run("dump", cwd=shared_work, user=NOBODY)
    failure = tool.failure("lstat", "dump/nox/a", "Permission denied")
    tool.expect(r, 1, "dump", failure, failure)
    assert listing(shared_work / "vcard") == []


def test_unwritable_output_folder_fails_each_copy(tool, shared_work):
    as_nobody(tool)
    make(shared_work / "dump", {"a": VCARD, "b": SQLITE})
    (shared_work / "vcard").mkdir(mode=0o555)
    r = tool.run("dump", cwd=shared_work, user=NOBODY)
    # The failure is told once the copies of its group have their lines out.
    tool.expect(r, 1, "dump",
                "dump/a ---> ./vcard/a.vcard",
                "dump/b ---> ./db/b.db",
                tool.failure("open", "./vcard/a.vcard", "Permission denied"))
    assert listing(shared_work / "vcard") == []
    assert listing(shared_work / "db") == ["b.db"]


def test_a_link_to_a_folder_is_not_walked_into(tool, work):
    # Under Wine a Unix link to a folder shows as a reparse point, as a junction would.
    make(work / "outside", {"inner": VCARD})
    make(work / "dump", {"v": VCARD})
    (work / "dump" / "link").symlink_to(work / "outside", target_is_directory=True)
    r = tool.run("dump", cwd=work)
    tool.expect(r, 0, "dump", "dump/v ---> ./vcard/v.vcard")


def test_names_sort_by_utf8_bytes_not_utf16(tool, work):
    # U+FF21 comes after U+1F600's surrogates in UTF-16, and before U+1F600 in UTF-8.
    make(work / "dump", {"\U0001F600": VCARD, "\uFF21": VCARD, "z": VCARD})
    r = tool.run("dump", cwd=work)
    tool.expect(r, 0, "dump",
                "dump/z ---> ./vcard/z.vcard",
                "dump/\uFF21 ---> ./vcard/\uFF21.vcard",
                "dump/\U0001F600 ---> ./vcard/\U0001F600.vcard")


def test_paths_longer_than_260_characters(tool, work):
    deep = "/".join(["folder-with-a-long-name-%02d" % i for i in range(12)])
    make(work / "dump", {deep + "/card": VCARD})
    r = tool.run("dump", cwd=work)
    assert len("dump/" + deep + "/card") > 300
    tool.expect(r, 0, "dump", f"dump/{deep}/card ---> ./vcard/card.vcard")


_servers = itertools.count()


class Pane:
    def __init__(self, tmux, env):
        self.tmux, self.env = tmux, env

    def screen(self):
        return subprocess.run([*self.tmux, "capture-pane", "-p"], env=self.env, check=True,
                              stdout=subprocess.PIPE).stdout.decode()

    def keys(self, *keys):
        subprocess.run([*self.tmux, "send-keys", *keys], env=self.env, check=True)

    def wait(self):
        """The screen once the run is over."""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            screen = self.screen()
            if "rc=" in screen:
                return screen
            time.sleep(0.2)
        pytest.fail(f"the run in tmux did not end; the pane shows:\n{screen}")


@contextlib.contextmanager
def terminal(tool, args, cwd):
    """Runs sigsort in a tmux pane, as a person at a terminal (under Wine, a console)
    would; the pane shows "rc=N" when it is over. An argument ">" is the shell's."""
    if not shutil.which("tmux"):
        pytest.skip("tmux is not installed")
    server = f"sigsort-{os.getpid()}-{next(_servers)}"  # one server per run: none lingers
    words = [w if w == ">" else shlex.quote(w) for w in [*tool.command, *args]]
    # The shell outlives a Ctrl-C meant for sigsort; a trap with a command is not passed on.
    script = f"trap : INT; {' '.join(words)}; echo rc=$?; sleep 600"
    env = dict(os.environ, LANG="C.UTF-8")
    tmux = ["tmux", "-u", "-L", server, "-f", "/dev/null"]
    # History enough for every line of a run that streams thousands.
    subprocess.run([*tmux, "set-option", "-g", "history-limit", "100000", ";",
                    "new-session", "-d", "-x", "160", "-y", "40", script],
                   cwd=cwd, env=env, check=True)
    try:
        yield Pane(tmux, env)
    finally:
        subprocess.run([*tmux, "kill-server"], env=env)


def in_terminal(tool, args, cwd):
    with terminal(tool, args, cwd) as pane:
        return pane.wait()


def test_terminal_shows_chinese_text(tool, work):
    assert "参数错误" in in_terminal(tool, [], work).splitlines()
    make(work / "中文目录", {"名片": VCARD})
    screen = in_terminal(tool, ["中文目录"], work).splitlines()
    assert "中文目录" in screen
    assert tool.native("中文目录/名片 ---> ./vcard/名片.vcard") in screen
    assert (work / "vcard" / "名片.vcard").read_bytes() == VCARD


STOP_FILES = 20000


def wait_for_copies(work, count, running):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and running():
        # Copies under way stand there as temporary files; only finished ones count.
        if (work / "vcard").is_dir() and len([n for n in os.listdir(work / "vcard")
                                              if not n.startswith(".sigsort-")]) >= count:
            return
        time.sleep(0.005)


def check_stopped_cleanly(tool, work, output):
    """After a stop: whole lines, every copy announced exists whole but the one the stop
    abandoned (reported), and no temporary file is left."""
    copies = sorted(os.listdir(work / "vcard"))
    lines = output.decode().split("\n")
    assert lines[-1] == ""
    assert lines[0] == "dump"
    arrow = " ---> " + tool.native("./vcard/")
    announced = [line.split(arrow)[1] for line in lines[1:-1] if arrow in line]
    failures = [line for line in lines[1:-1] if arrow not in line]
    assert 100 <= len(announced) < STOP_FILES
    assert not [c for c in copies if c.startswith(".sigsort-")]
    if failures:
        assert failures == [failures[0]]
        assert tool.failure("write", f"./vcard/{announced[-1]}", "Interrupted system call") \
            .matches(failures[0], tool)
        announced.pop()
    assert copies == sorted(announced)
    assert all((work / "vcard" / c).read_bytes() == VCARD for c in copies)


@pytest.fixture(params=["disk", "memory"])
def stop_work(request, tmp_path):
    """Where a stopped run works: the temporary folder, and /dev/shm, a file system without
    seek costs, where the copy streams are not measured (on a rotational disk, as many
    virtual disks report themselves, they are)."""
    if request.param == "disk":
        yield tmp_path
        return
    shm = Path("/dev/shm")
    if not shm.is_dir() or not os.access(shm, os.W_OK):
        pytest.skip("no /dev/shm, where the workers would run")
    d = Path(tempfile.mkdtemp(prefix="sigsort-stop-", dir=shm))
    yield d
    shutil.rmtree(d)


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("copies", ["quick", "slow"])
def test_a_stop_request_keeps_what_is_done_and_leaves_nothing_half_made(
        tool, stop_work, signal_number, copies):
    work = stop_work
    if tool.windows:
        pytest.skip("signals are POSIX; the console case sends Ctrl-C to both builds")
    env = None
    if copies == "slow":
        # Slow copies keep the first copy not yet committed under way on a worker, so the
        # stop lands in it: it is abandoned there, and must be the only one reported.
        env = dict(os.environ, LD_PRELOAD=str(fault_shim(work)))
    make(work / "dump", {f"{copies}{i:05}": VCARD for i in range(STOP_FILES)})
    out = work / "stdout"
    with open(out, "wb") as stdout:  # a file, so the output is block-buffered
        p = subprocess.Popen([*tool.command, "dump"], cwd=work, stdout=stdout, env=env)
        wait_for_copies(work, 100, lambda: p.poll() is None)
        p.send_signal(signal_number)
        rc = p.wait(timeout=60)
    assert rc != 0, f"the run of {STOP_FILES} files ended before the signal"
    assert rc == -signal_number  # it dies by the signal, as the shell expects
    check_stopped_cleanly(tool, work, out.read_bytes())


def test_a_stop_while_the_output_waits_on_a_full_pipe_loses_no_line(tool, stop_work):
    if tool.windows:
        pytest.skip("signals are POSIX")
    work = stop_work
    long_name = "n" * 150  # so that the output fills the pipe and stdio's buffer soon
    make(work / "dump", {f"{i:05}{long_name}": VCARD for i in range(5000)})
    p = subprocess.Popen([*tool.command, "dump"], cwd=work, stdout=subprocess.PIPE)
    wait_for_copies(work, 100, lambda: p.poll() is None)
    time.sleep(1)  # nobody reads: the program is now waiting to write
    p.send_signal(signal.SIGTERM)
    output, _ = p.communicate(timeout=60)
    assert p.returncode == -signal.SIGTERM
    check_stopped_cleanly(tool, work, output)


def test_an_interrupt_ignored_from_the_start_stays_ignored(tool, work):
    if tool.windows:
        pytest.skip("signal dispositions are POSIX")
    n = 5000
    make(work / "dump", {f"{i:05}": VCARD for i in range(n)})
    # As `nohup` or a background job in a script would start it.
    p = subprocess.Popen([*tool.command, "dump"], cwd=work, stdout=subprocess.DEVNULL,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    wait_for_copies(work, 100, lambda: p.poll() is None)
    p.send_signal(signal.SIGINT)
    assert p.wait(timeout=60) == 0
    assert len(os.listdir(work / "vcard")) == n


def test_ctrl_c_at_a_terminal(tool, work):
    make(work / "dump", {f"{i:05}": VCARD for i in range(STOP_FILES)})
    with terminal(tool, ["dump", ">", "stdout"], work) as pane:
        wait_for_copies(work, 100, lambda: "rc=" not in pane.screen())
        pane.keys("C-c")
        screen = pane.wait()
    check_stopped_cleanly(tool, work, (work / "stdout").read_bytes())
    rc = int(screen.split("rc=")[1].split()[0])
    # 130 is 128 + SIGINT; Windows ends the program with STATUS_CONTROL_C_EXIT. Now and then
    # (about one run in twenty here) Wine's server ends the process with SIGKILL (137) as
    # it exits while Wine's own Ctrl-C thread is still there; the output is whole all the same.
    assert rc in ((0xC000013A & 0xFF, 137) if tool.windows else (130,)), screen


def test_a_link_to_a_folder_planted_at_a_destination_is_never_followed(tool, work):
    """On Linux the copy replaces a link to a folder at its destination. The Windows build
    leaves such a link, and fails that copy: to a rename the link is a folder, and the calls
    that would remove it may take its folder instead (Wine's RemoveDirectoryW removes the
    folder that it points to)."""
    victim = work / "victim"
    victim.mkdir()
    (work / "vcard").mkdir()
    (work / "vcard" / "v.vcard").symlink_to(victim, target_is_directory=True)
    make(work / "dump", {"v": VCARD})
    r = tool.run("dump", cwd=work)
    if tool.windows:
        tool.expect(r, 1, "dump", "dump/v ---> ./vcard/v.vcard",
                    tool.failure("rename", "./vcard/v.vcard", ""))
        assert (work / "vcard" / "v.vcard").is_symlink()
        assert listing(work / "vcard") == ["v.vcard"]  # no temporary file left
    else:
        tool.expect(r, 0, "dump", "dump/v ---> ./vcard/v.vcard")
        assert not (work / "vcard" / "v.vcard").is_symlink()
        assert (work / "vcard" / "v.vcard").read_bytes() == VCARD
    assert victim.is_dir() and listing(victim) == []
