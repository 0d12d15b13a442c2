"""The status line a person at a terminal sees while a run goes, below the lines as they
come, and what is left of it after: the lines and a summary. Runs are made slow with the
fault shim (faults.c), which both builds go through: Wine reads and copies files with the
same C library calls."""
import ast
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import MOV, SQLITE, VCARD, make
from test_sigsort import STOP_FILES, fault_shim, terminal, wait_for_copies

# A status row: its counts as a row's start, the folder after two spaces, or nothing. At
# narrow widths the size of the copies goes first, then the folders, then the files, and the
# copied and failed counts stay. A row read while it is being drawn has no "failed" yet.
STATUS = re.compile(r"^(?:([\d,]+) files?, )?(?:([\d,]+) folders?, )?([\d,]+) copied"
                    r"(?: \([^)]*\))?, [\d,]+ failed(?:  .*)?$")


# The end of a summary: the time the run took.
TOOK = r"(\d+\.\d s|\d+ min \d\d s)"


def summary(files, folders, copied, size, failed=0, stopped=False, columns=160):
    """A pattern of the summary of a run with these counts on a terminal `columns` wide: the
    first of its forms that takes fewer columns, as README tells, the time going first, then
    the size, the folders and the files, and the copied and failed counts last."""
    def many(n, one):
        return f"{n:,} {one}{'s' * (n != 1)}, "
    head = "stopped after " if stopped else ""
    counts = f"{copied:,} copied", f"{failed:,} failed"
    forms = [head + many(files, "file") + many(folders, "folder") +
             f"{counts[0]} ({human(size)}), {counts[1]}",
             head + many(files, "file") + many(folders, "folder") + ", ".join(counts),
             head + many(files, "file") + ", ".join(counts),
             head + ", ".join(counts)]
    room = columns - 1
    # The time shows where it fits: "0.0 s" at its shortest, and "59.9 s" for any run here.
    if len(forms[0] + ", in 59.9 s") <= room:
        return re.escape(forms[0]) + ", in " + TOOK
    if len(forms[0] + ", in 0.0 s") <= room:
        return re.escape(forms[0]) + "(, in " + TOOK + ")?"
    return re.escape(next((f for f in forms if len(f) <= room), forms[-1][:room]))


def human(size):
    """A size as sigsort shows it: powers of 1,000, tenths rounded down."""
    if size < 1000:
        return f"{size} B"
    scale, unit = 1000, 0
    while unit < 5 and size // scale >= 1000:
        scale, unit = scale * 1000, unit + 1
    tenths = size // (scale // 10)
    return f"{tenths // 10}.{tenths % 10} {['kB', 'MB', 'GB', 'TB', 'PB', 'EB'][unit]}"


FOLDERS = 120
CARD = "a-card-with-a-name-long-enough-to-wrap-on-a-narrow-terminal"


def slow_tree(root, folders=FOLDERS):
    """Many small folders, each opened slowly (20 ms) and holding one file read slowly (20 ms)
    and never copied, and a card in every tenth, whose line is longer than a narrow terminal.
    On Linux the run takes some seconds on the two CPUs that the parallel run is held to,
    which open two folders at a time; under Wine, whose server opens them, the slow reads
    take as long on two CPUs."""
    files = {}
    for i in range(folders):
        files[f"lazy{i:03}/lazy"] = b"nothing recognised here\n" * 4
        if i % 10 == 0:
            files[f"lazy{i:03}/{CARD}-{i:03}"] = VCARD
    make(root, files)


def slow_cards(folders=FOLDERS):
    return [f"dump/lazy{i:03}/{CARD}-{i:03} ---> ./vcard/{CARD}-{i:03}.vcard"
            for i in range(0, folders, 10)]


def slow_lines(tool, folders=FOLDERS):
    return ["dump"] + [tool.native(line) for line in slow_cards(folders)]


def preloaded(tool, shim, pin, *env):
    """The command that starts the tool through the shim, on every CPU or on one."""
    return [*pin, "env", f"LD_PRELOAD={shim}", *env, *tool.command]


def rows(screen):
    return [row.rstrip() for row in screen.splitlines()]


def resize(pane, columns):
    subprocess.run([*pane.tmux, "resize-window", "-x", str(columns)], env=pane.env, check=True)


def transcript(pane):
    """What the pane holds once the run is over, wrapped rows joined, down to "rc=N", and
    N."""
    held = rows(subprocess.run([*pane.tmux, "capture-pane", "-p", "-J", "-S", "-"],
                               env=pane.env, check=True, stdout=subprocess.PIPE).stdout.decode())
    end = next(i for i, row in enumerate(held) if row.startswith("rc="))
    return held[:end], int(held[end][3:])


def on_screen(tool, lines, columns):
    """The rows that `lines` take on the screen, as capture-pane -J gives them: whole on a
    terminal, which wraps them itself; under Wine, whose console wraps each into rows of
    its own, cut every `columns` characters."""
    if not tool.windows:
        return lines
    return [line[i:i + columns] for line in lines for i in range(0, len(line), columns)]


def status_rows(screen):
    return [row for row in rows(screen) if STATUS.match(row)]


def counts(row):
    """The counts of a status row that are on it, in their order: files (or None), copied."""
    files, _, copied = STATUS.match(row).groups()
    return [int(files.replace(",", "")) if files else None, int(copied.replace(",", ""))]


def watch(pane, columns):
    """Reads the pane every 100 ms until the run is over, holding every status row to be the
    last row on the screen and narrower than it. Returns the counts of the status rows seen,
    and, for each read taken from 0.6 s after the run first showed until its summary did,
    whether a status row was there."""
    seen, reads = [], []
    began = None
    while True:
        screen = pane.screen()
        now = time.monotonic()
        if "rc=" in screen:
            return seen, reads
        shown = [r for r in rows(screen) if r]
        if shown and began is None:
            began = now
        found = status_rows(screen)
        # One status row at most, the last one written, and never as wide as the terminal,
        # where it would wrap.
        assert len(found) <= 1, screen
        if found:
            assert found[0] == shown[-1], screen
            assert len(found[0]) <= columns - 1, screen
            seen.append(counts(found[0]))
        # The status line first shows half a second into the run; the summary replaces it.
        over = any(re.search(TOOK + "$", r) for r in shown)
        if began is not None and now - began >= 0.6 and not over:
            reads.append(bool(found))
        time.sleep(0.1)


def assert_stays(reads):
    """The status line was on the screen in nine reads out of ten, or more."""
    assert len(reads) >= 5, f"the run ended after {len(reads)} reads: too soon to watch it"
    assert sum(reads) >= 0.9 * len(reads), f"the status line in {sum(reads)} of {len(reads)}"


def assert_left(tool, left, lines, columns, pattern):
    """The pane holds the lines of the redirected run, then the summary that `pattern`
    matches, on one row that it never wraps, and nothing else."""
    expected = on_screen(tool, lines, columns)
    assert left[:len(expected)] == expected, "\n".join(left)
    rest = left[len(expected):]
    # One row (a console cuts a wider line into rows of its own; a terminal's wrapped rows
    # are joined), narrower than the terminal, and the time the run took, where it shows, is
    # that of a whole summary.
    assert len(rest) == 1 and len(rest[0]) <= columns - 1, "\n".join(rest)
    assert re.fullmatch(pattern, rest[0]), (pattern, rest[0])


def pins(tool):
    if not shutil.which("taskset"):
        pytest.skip("taskset (util-linux) is not installed")
    return {"every-cpu": [], "one-cpu": ["taskset", "-c", "0"]}


def streaming_tree(root, windows):
    """Folders opened slowly, each holding many cards: thousands of lines a second on Linux,
    where two CPUs open two folders at a time, so they are opened slowly enough to watch.
    Under Wine, whose server opens the folders, the copies alone stream as fast as its
    console takes them, some hundreds a second, and up to a thousand on a quiet machine:
    as many cards there too, so that the run lasts long enough to watch."""
    folders, cards = 60, 50
    make(root, {f"lazy{i:03}/card-{j:02}": VCARD for i in range(folders) for j in range(cards)})
    return [f"dump/lazy{i:03}/card-{j:02} ---> ./vcard/card-{j:02}.vcard"
            for i in range(folders) for j in range(cards)]


def paced_tree(root, windows):
    """Folders opened slowly, each holding one card read slowly: a line every 10 ms or so.
    Under Wine the card's reads alone are slowed (it takes three): its server opens the
    folders, slowly or not as the shim was there when the server started."""
    folder = "pace" if windows else "lazy"
    make(root, {f"{folder}{i:03}/lazy-card": VCARD for i in range(200)})
    return [f"dump/{folder}{i:03}/lazy-card ---> ./vcard/lazy-card.vcard" for i in range(200)]


def slow_tree_lines(root, windows):
    slow_tree(root)
    return slow_cards()


# Each tree: how it is made, and the pause of its slow calls in ms on Linux and under Wine.
TREES = {
    "a-line-a-second-or-so": (slow_tree_lines, 20, 20),
    "thousands-a-second": (streaming_tree, 50, 20),
    "a-line-every-10-ms": (paced_tree, 10, 5),
}


@pytest.mark.parametrize("tree,columns,cpus,term", [
    ("a-line-a-second-or-so", 160, "every-cpu", "tmux"),
    ("a-line-a-second-or-so", 40, "every-cpu", "tmux"),
    ("a-line-a-second-or-so", 160, "one-cpu", "tmux"),
    ("a-line-a-second-or-so", 100, "every-cpu", "dumb"),
    ("thousands-a-second", 160, "every-cpu", "tmux"),
    ("thousands-a-second", 40, "every-cpu", "tmux"),
    ("thousands-a-second", 100, "every-cpu", "dumb"),
    ("a-line-every-10-ms", 160, "every-cpu", "tmux"),
    ("a-line-every-10-ms", 40, "every-cpu", "tmux"),
])
def test_a_long_run_on_a_terminal_keeps_its_status_line_below_the_lines_and_ends_with_a_summary(
        tool, work, tree, columns, cpus, term):
    if term == "dumb" and tool.windows:
        pytest.skip("TERM means nothing to a Windows console")
    shim = fault_shim(work)
    make_tree, pause, wine_pause = TREES[tree]
    lines = ["dump"] + [tool.native(line) for line in make_tree(work / "dump", tool.windows)]
    files = sum(len(names) for _, _, names in os.walk(work / "dump"))
    folders = sum(1 for _ in os.walk(work / "dump"))
    saved = tool.command
    # A terminal that calls itself dumb has its row blanked with spaces, not erase-line.
    # On every CPU of a large machine the slow files, read ahead at once, would end the run
    # too soon to watch it: two CPUs are the parallel run as well.
    pin = ["taskset", "-c", "0,1"] if cpus == "every-cpu" else pins(tool)[cpus]
    pause = wine_pause if tool.windows else pause
    tool.command = preloaded(tool, shim, pin, f"SIGSORT_FAULT_LAZY_MS={pause}",
                             *(["TERM=dumb"] if term == "dumb" else []))
    try:
        with terminal(tool, ["dump"], work) as pane:
            resize(pane, columns)
            seen, reads = watch(pane, columns)
            left, rc = transcript(pane)
        redirected = tool.run("dump", cwd=work)
    finally:
        tool.command = saved
    assert rc == 0, "\n".join(left)
    assert_stays(reads)
    assert all(a <= b for earlier, later in zip(seen, seen[1:])
               for a, b in zip(earlier, later) if a is not None and b is not None), seen
    assert seen[-1][1] > seen[0][1], seen
    # Once it is over, the terminal holds what a redirected run writes, and the summary.
    assert redirected.lines == lines
    assert_left(tool, left, redirected.lines, columns,
                summary(files, folders, len(lines) - 1, (len(lines) - 1) * len(VCARD),
                        columns=columns))


@pytest.mark.parametrize("cpus", ["every-cpu", "one-cpu"])
def test_a_long_copy_is_named_while_it_is_copied_and_ctrl_c_leaves_its_failure_and_stopped(
        tool, work, cpus):
    shim = fault_shim(work)
    make(work / "dump", {"a/card": VCARD, "b/drag": MOV})
    # A sparse file of 4 GB, copied at 100 MB/s through the shim: it is stopped long
    # before it is whole.
    os.truncate(work / "dump" / "b" / "drag", 4 << 30)
    announced = tool.native("dump/b/drag ---> ./mp4/drag.mov")
    saved = tool.command
    tool.command = preloaded(tool, shim, pins(tool)[cpus])
    try:
        with terminal(tool, ["dump"], work) as pane:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                screen = pane.screen()
                if announced in rows(screen) or "rc=" in screen:
                    break
                time.sleep(0.05)
            assert announced in rows(screen), screen
            # The line is out, and the copy it names is not whole yet.
            assert not (work / "mp4" / "drag.mov").exists()
            assert "rc=" not in screen
            # The status line shows below it while the copy goes on.
            while time.monotonic() < deadline and not status_rows(pane.screen()):
                time.sleep(0.05)
            screen = pane.screen()
            assert status_rows(screen) and [r for r in rows(screen) if r][-1] == \
                status_rows(screen)[0], screen
            assert not (work / "mp4" / "drag.mov").exists()
            pane.keys("C-c")
            pane.wait()
            left, rc = transcript(pane)
    finally:
        tool.command = saved
    assert left[:-2] == ["dump", tool.native("dump/a/card ---> ./vcard/card.vcard"), announced]
    assert tool.failure("write", "./mp4/drag.mov", "Interrupted system call").matches(
        left[-2], tool), left
    # The summary says that the run stopped, and counts the copy it abandoned as failed.
    assert_left(tool, left[-1:], [], 160,
                summary(2, 3, 1, len(VCARD), failed=1, stopped=True))
    assert not status_rows("\n".join(left))
    assert sorted(os.listdir(work / "mp4")) == []
    # 130 is 128 + SIGINT; Windows ends with STATUS_CONTROL_C_EXIT, which Wine's server
    # now and then turns into SIGKILL (137), as test_ctrl_c_at_a_terminal tells.
    assert rc in ((0xC000013A & 0xFF, 137) if tool.windows else (130,)), left


@pytest.mark.parametrize("args", [[], ["missing"]], ids=["no-root", "a-root-not-there"])
def test_a_run_that_walks_nothing_ends_on_a_terminal_as_it_does_redirected(tool, work, args):
    with terminal(tool, args, work) as pane:
        pane.wait()
        left, rc = transcript(pane)
    redirected = tool.run(*args, cwd=work)
    assert left == on_screen(tool, redirected.lines, 160) and rc == redirected.rc, left


PROMPT = "Press any key to close this window."
# What a window of its own says below the argument error, which a console font without
# Chinese characters shows as boxes.
NO_ROOT = ["No folder was given. To sort one, drop it onto sigsort.exe,",
           'or run "sigsort FOLDER" in a console window.']


def alone(tool, work):
    """The command that runs the tool alone on its console, as a double-click in Explorer
    leaves it, through alone.c built for Windows."""
    if not tool.windows:
        pytest.skip("a console window of its own is Windows' (GetConsoleProcessList); a "
                    "terminal belongs to whoever opened it, and the run never waits there")
    cc = shutil.which("x86_64-w64-mingw32-gcc-posix") or shutil.which("x86_64-w64-mingw32-gcc")
    if not cc:
        pytest.skip("no MinGW-w64 C compiler to build alone.c")
    exe = work / "alone.exe"
    subprocess.run([cc, "-O2", "-o", str(exe), str(Path(__file__).with_name("alone.c"))],
                   check=True)
    return [*tool.command[:-1], str(exe), tool.command[-1]]


def wait_for_row(pane, row):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        screen = pane.screen()
        if row in rows(screen) or "rc=" in screen:
            return screen
        time.sleep(0.1)
    pytest.fail(f"the pane never showed {row!r}:\n{screen}")


@pytest.mark.parametrize("case", ["no-root", "a-run", "ctrl-c", "ctrl-c-twice", "closed"])
def test_a_console_window_of_its_own_holds_what_the_run_wrote_until_a_key(tool, work, case):
    """Alone on its console, the run ends by waiting for a key, after a Ctrl-C too; a second
    Ctrl-C ends it at once. A run with no root says, in English, how to give it one. Its
    status is that of the run. (In a shared console and at a terminal, where nothing waits,
    the other cases of this file and of test_sigsort.py hold what is written.)"""
    command = alone(tool, work)
    if case == "closed":
        pytest.skip("Wine's console on a terminal has no window to close: closing one "
                    "(CTRL_CLOSE_EVENT) is left untested")
    args = [] if case == "no-root" else ["dump"]
    if case == "a-run":
        make(work / "dump", {"a/card": VCARD, "b": SQLITE})
    elif case != "no-root":
        make(work / "dump", {f"{i:05}": VCARD for i in range(STOP_FILES)})
    saved = tool.command
    tool.command = command
    try:
        with terminal(tool, args, work) as pane:
            if case.startswith("ctrl-c"):
                wait_for_copies(work, 100, lambda: "rc=" not in pane.screen())
                pane.keys("C-c")
            wait_for_row(pane, PROMPT)
            # Held: nothing ends the run but a key.
            time.sleep(1)
            assert "rc=" not in pane.screen(), pane.screen()
            # Wine's console on a terminal takes its input a line at a time: the key that
            # reaches it is Enter. The second Ctrl-C is no key, and ends the wait all the same.
            pane.keys("C-c" if case == "ctrl-c-twice" else "Enter")
            pane.wait()
            left, rc = transcript(pane)
    finally:
        tool.command = saved
    if case == "no-root":
        redirected = tool.run(cwd=work)
        assert left == redirected.lines + NO_ROOT + [PROMPT], left
        assert rc == redirected.rc == 2
        return
    # The summary stays, and below it where the copies went and the prompt.
    assert re.fullmatch(r"The copies are in [A-Z]:" + re.escape(str(work).replace("/", "\\")),
                        left[-2]), left
    assert left[-1] == PROMPT
    if case == "a-run":
        assert left[:-3] == ["dump", tool.native("dump/a/card ---> ./vcard/card.vcard"),
                             tool.native("dump/b ---> ./db/b.db")], left
        assert_left(tool, left[-3:-2], [], 160, summary(2, 2, 2, len(VCARD) + len(SQLITE)))
        assert rc == 0
        return
    # What the run stopped after: the copies that stand, and the one abandoned, if any.
    stopped = re.fullmatch(r"stopped after ([\d,]+) files, 1 folder, ([\d,]+) copied "
                           r"\([^)]*\), ([01]) failed, in " + TOOK, left[-3])
    assert stopped, left[-3:]
    copies = os.listdir(work / "vcard")
    assert not [n for n in copies if n.startswith(".sigsort-")]
    assert int(stopped.group(2).replace(",", "")) == len(copies)
    if stopped.group(3) == "1":
        assert re.fullmatch(r"write \.\\vcard\\\d{5}\.vcard: .+", left[-4]), left[-4]
    # The status of a stop: STATUS_CONTROL_C_EXIT, or now and then Wine's SIGKILL (137), as
    # test_ctrl_c_at_a_terminal tells.
    assert rc in (0xC000013A & 0xFF, 137), left


@pytest.mark.parametrize("into", ["pipe", "file"])
def test_redirected_output_of_a_long_run_has_no_status_in_it(tool, work, into):
    shim = fault_shim(work)
    slow_tree(work / "dump", folders=40)  # about a second: the status line would show
    env = dict(os.environ, LD_PRELOAD=str(shim))
    if into == "pipe":
        raw = tool.run("dump", cwd=work, env=env).raw
    else:
        with open(work / "stdout", "wb") as stdout:
            p = subprocess.run([*tool.command, "dump"], cwd=work, env=env,
                                             stdout=stdout, timeout=60)
        assert p.returncode == 0
        raw = (work / "stdout").read_bytes()
    assert b"\x1b" not in raw and b"\r" not in raw
    assert raw == "".join(line + "\n" for line in slow_lines(tool, 40)).encode()


@pytest.mark.parametrize("into", ["pipe", "file"])
def test_a_redirected_run_asks_nothing_of_a_terminal(tool, work, into):
    """Redirected, the run asks once whether its output is a terminal, and nothing more: no
    width, no look at its input, and its writes carry the output alone."""
    if tool.windows:
        pytest.skip("strace follows the Linux build's own system calls")
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    slow_tree(work / "dump", folders=40)
    trace = work / "trace"
    command = ["strace", "-f", "-qq", "-s", "100000", "-o", str(trace), "-e",
               "trace=ioctl,read,write,readv,writev,fstat,newfstatat,fcntl,lseek",
               *tool.command, "dump"]
    if into == "pipe":
        raw = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, timeout=60).stdout
    else:
        with open(work / "stdout", "wb") as stdout:
            subprocess.run(command, cwd=work, stdout=stdout, timeout=60)
        raw = (work / "stdout").read_bytes()
    assert raw == "".join(line + "\n" for line in slow_lines(tool, 40)).encode()
    # Every call on standard input, output or error, without its process id and result.
    calls = [re.sub(r"^\d+ +", "", line) for line in trace.read_text().splitlines()]
    standard = [c for c in calls if re.match(r"\w+\([012][,)]", c)]
    asked = [c.split(",")[0] + ")" for c in standard if not c.startswith("write(1,")]
    assert asked == ["ioctl(1)"] and "TCGETS" in standard[0], standard
    written = b"".join(ast.literal_eval("b" + c[len("write(1, "):c.rindex(", ")])
                       for c in standard if c.startswith("write(1,"))
    assert written == raw


def test_running_out_of_memory_on_a_terminal_erases_the_status_line(tool, work):
    if tool.windows:
        pytest.skip("an address-space limit under Wine limits Wine itself")
    if tool.sanitized:
        pytest.skip("a sanitizer's runtime needs more address space than the limit leaves")
    if not shutil.which("prlimit") or not shutil.which("taskset"):
        pytest.skip("prlimit or taskset (util-linux) is not installed")
    shim = fault_shim(work)
    # A second of slow folders, long enough for the status line to show; then the list of
    # the wide dump/b needs more memory than the limit leaves.
    slow_tree(work / "dump" / "a", folders=50)
    wide = work / "dump" / "b"
    wide.mkdir()
    for i in range(100_000):
        os.close(os.open(wide / (f"{i:06}" + "n" * 200), os.O_CREAT | os.O_WRONLY, 0o644))
    saved = tool.command
    limit = 20 * 1024 * 1024
    tool.command = preloaded(tool, shim, ["prlimit", f"--as={limit}", "taskset", "-c", "0"])
    try:
        with terminal(tool, ["dump"], work) as pane:
            shown = False
            while "rc=" not in (screen := pane.screen()):
                shown = shown or bool(status_rows(screen))
                time.sleep(0.05)
            left, rc = transcript(pane)
    finally:
        tool.command = saved
    assert shown, "the run ended before its status line showed"
    assert left == ["dump"] + [line.replace("dump/", "dump/a/", 1)
                               for line in slow_lines(tool, 50)[1:]] + \
        ["sigsort: out of memory"], "\n".join(left)
    assert rc == 1
