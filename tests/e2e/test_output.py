"""What happens to the output: a reader that goes away stops the run cleanly, and a terminal
shows names without obeying them."""
import os
import shutil
import signal
import subprocess

import pytest

from conftest import VCARD, make
from test_parallel import fast_folder
from test_sigsort import terminal

# Long names, so that the lines of the run fill any pipe many times over: whatever the timing,
# the run cannot end before a write meets the closed pipe.
CLOSED_FILES = 1000
LONG = "n" * 200


def closed_tree(dump):
    make(dump, {f"{i:05}{LONG}": VCARD for i in range(CLOSED_FILES)})
    return sorted(f"{i:05}{LONG}.vcard" for i in range(CLOSED_FILES))


def stopped_by_closed_output(tool):
    """The status of a run that its closed output stopped: SIGPIPE's, as a shell expects of a
    pipeline's writer; on Windows, which has no such signal, 1."""
    return 1 if tool.windows else -signal.SIGPIPE


def left_behind(work, order):
    """The copies that stand: they must be the first ones in walk order (nothing is made
    after the stop), each whole, and no temporary file may be left."""
    names = sorted(os.listdir(work / "vcard"))
    assert not [n for n in names if n.startswith(".sigsort-")], names[:5]
    assert names == order[:len(names)]
    assert all((work / "vcard" / n).read_bytes() == VCARD for n in names)
    return names


def pinnings():
    if not shutil.which("taskset"):
        pytest.skip("taskset (util-linux) is not installed")
    return {"every CPU": [], "one CPU": ["taskset", "-c", "0"]}


def run_into_closed_pipe(tool, work, pin, preexec_fn=None):
    """Runs sigsort on work/dump with its output a pipe whose reader is gone before the first
    write."""
    read, write = os.pipe()
    os.close(read)
    try:
        p = subprocess.run([*pin, *tool.command, "dump"], cwd=work, stdin=subprocess.DEVNULL,
                           stdout=write, stderr=subprocess.PIPE, timeout=120,
                           preexec_fn=preexec_fn)
    finally:
        os.close(write)
    assert p.stderr == b"" or tool.windows, p.stderr
    return p.returncode


@pytest.fixture
def shm_work():
    """A folder without seek costs, where the run on every CPU uses its workers."""
    d = fast_folder()
    yield d
    shutil.rmtree(d)


def test_a_reader_gone_before_the_first_write_stops_every_run_before_any_copy(tool, shm_work):
    for how, pin in pinnings().items():
        work = shm_work / how.replace(" ", "-")
        order = closed_tree(work / "dump")
        rc = run_into_closed_pipe(tool, work, pin)
        assert rc == stopped_by_closed_output(tool), how
        # The first copy waited on its line, which reached no one: none is made, on one CPU as
        # on every CPU, and the copies under way are gone with their temporary files.
        assert left_behind(work, order) == [], how


@pytest.mark.parametrize("how", ["every CPU", "one CPU"])
def test_head_takes_one_line_and_the_run_stops_leaving_only_whole_copies(tool, shm_work, how):
    pin = pinnings()[how]
    order = closed_tree(shm_work / "dump")
    p = subprocess.Popen([*pin, *tool.command, "dump"], cwd=shm_work, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE)
    head = subprocess.Popen(["head", "-1"], stdin=p.stdout, stdout=subprocess.PIPE)
    p.stdout.close()  # head is the only reader
    shown, _ = head.communicate(timeout=120)
    rc = p.wait(timeout=120)
    assert shown == b"dump\n"
    assert rc == stopped_by_closed_output(tool)
    # Every copy that stands had its line written before it took its name; the lines of all
    # of them are more than the pipe holds, so the run stopped short of the end.
    assert len(left_behind(shm_work, order)) < CLOSED_FILES


def test_a_closed_output_with_sigpipe_ignored_from_the_start_is_a_failed_write(tool, shm_work):
    if tool.windows:
        pytest.skip("signal dispositions are POSIX")
    order = closed_tree(shm_work / "dump")
    # As a parent that ignores SIGPIPE would start it: the run goes on to the end, and only
    # its status tells that the output could not be written.
    rc = run_into_closed_pipe(tool, shm_work, [], preexec_fn=lambda: signal.signal(
        signal.SIGPIPE, signal.SIG_IGN))
    assert rc == 1
    assert left_behind(shm_work, order) == order


# {name: how a terminal shows it}. ESC starts an OSC sequence that retitles the window, or a
# CSI that clears the screen; CR and LF make one line look like others; BEL rings; U+009B is
# CSI itself and U+0085 a line end on terminals that take C1 characters.
TERMINAL_NAMES = {
    "t\x1b]0;pwned\x07": r"t\x1b]0;pwned\x07",
    "c\x1b[2J": r"c\x1b[2J",
    "cr\rX": r"cr\rX",
    "lf\nX": r"lf\nX",
    "bel\x07": r"bel\x07",
    "tab\tX": r"tab\tX",
    "csi\u009b": r"csi\u009b",
    "nel\u0085": r"nel\u0085",
}
# A byte that is not UTF-8, which some terminals take as CSI: a POSIX name may hold it.
INVALID_NAME = b"inv\x9b"


def terminal_tree(tool, dump):
    """Makes the files and returns, for each, the start of its line as shown on a terminal and
    the same start as raw bytes. Windows names cannot hold C0 characters: the listing finds
    such a file but opening it fails, and the failure's line names it."""
    files = {name.encode(): (shown, name) for name, shown in TERMINAL_NAMES.items()}
    if not tool.windows:
        files[INVALID_NAME] = (r"inv\x9b", os.fsdecode(INVALID_NAME))
    os.makedirs(dump)
    starts = []
    for raw, (shown, name) in files.items():
        with open(os.path.join(os.fsencode(dump), raw), "wb") as f:
            f.write(VCARD)
        if tool.windows and any(ord(ch) < 0x20 for ch in name):
            lines = (f"open dump\\{shown}: ", f"open dump\\{name}: ")
        else:
            lines = tuple(tool.native(f"dump/{n} ---> ./vcard/{n}.vcard") for n in (shown, name))
        starts.append((lines[0], os.fsencode(lines[1])))
    return starts


def pane_titles(pane):
    return subprocess.run([*pane.tmux, "display-message", "-p", "#{pane_title}|#{window_name}"],
                          env=pane.env, check=True, stdout=subprocess.PIPE).stdout.decode()


def test_a_terminal_shows_control_characters_in_names_escaped_and_a_file_gets_them_raw(
        tool, work):
    starts = terminal_tree(tool, work / "dump")
    with terminal(tool, ["dump"], work) as pane:
        screen = pane.wait()
        titles = pane_titles(pane)
    lines = screen.splitlines()
    assert lines[0] == "dump", screen
    for shown, _ in starts:
        assert [line for line in lines if line.startswith(shown)], (shown, screen)
    assert "pwned" not in titles
    assert "\\x1b]0;pwned\\x07" in screen  # shown, never taken as a title

    r = tool.run("dump", cwd=work)
    for _, raw in starts:
        assert b"\n" + raw in r.raw, (raw, r.raw)
