"""End-to-end cases for sigsort, run against a built executable.

The command that starts the tool is a parameter, so that the same cases drive the Linux
build and the Windows build under Wine:

    pytest tests/e2e --sigsort=build/sigsort
    pytest tests/e2e --sigsort="wine build-win/sigsort.exe" --windows
"""
import os
import shlex
import shutil
import subprocess
import tempfile
import warnings
from dataclasses import dataclass, field
from pathlib import Path

import pytest


def pytest_addoption(parser):
    parser.addoption("--sigsort", required=True, help="the command that starts sigsort")
    parser.addoption("--sanitized", action="store_true",
                     help="the tool is built with a sanitizer, which needs address space")
    parser.addoption("--windows", action="store_true",
                     help="the tool is the Windows build: paths use \\ and messages are Windows'")


@dataclass
class Result:
    raw: bytes
    rc: int
    # What Wine said, if anything: the program itself never writes to standard error.
    err: bytes = field(default=b"", compare=False)

    @property
    def lines(self):
        return self.raw.decode("utf-8", "surrogateescape").split("\n")[:-1]


class Tool:
    """Runs sigsort and says what its output should look like on its platform."""

    def __init__(self, command, windows):
        self.command = command
        self.windows = windows
        self.sep = "\\" if windows else "/"
        self._public = None  # a folder open to every user, made when first needed
        self._users = set()

    def run(self, *args, cwd, user=None, env=None, timeout=60, preexec_fn=None, prefix=()):
        """`prefix`: a command that runs sigsort (taskset, unshare)."""
        command = [*prefix, *self.command]
        if user:
            command = [*prefix, *self.as_user(user)]
            env = self.user_env(user)
        cmd = [os.fsencode(a) for a in [*command, *args]]
        for attempt in range(2):
            # Standard error goes to a file: Wine's server, and the services it starts, hold
            # on to the standard error of the run that started them, so a pipe would keep
            # each run waiting until the server has ended, and have the next one start
            # another, several seconds each time.
            with tempfile.TemporaryFile() as err:
                p = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=err, timeout=timeout,
                                   preexec_fn=preexec_fn)
                err.seek(0)
                r = Result(p.stdout, p.returncode, err.read())
            if not self.windows or attempt or not self.wine_failed_to_start(r):
                break
            # Every run writes a line before it does anything else, so one that wrote
            # nothing did nothing, and is started again, once; the pytest summary says so.
            warnings.warn(f"Wine did not start {args}: status {r.rc}, "
                          f"standard error {r.err[:2000]!r}; run again")
        assert r.err == b"" or self.windows, f"sigsort wrote to standard error: {r.err!r}"
        return r

    @staticmethod
    def wine_failed_to_start(r):
        """A run that wrote nothing at all to standard output, and was killed or left Wine's
        words on standard error: Wine's loader or server failed it before the program ran.
        The program writes the root it was given, or its usage, before anything else."""
        return r.raw == b"" and (r.rc < 0 or r.err != b"")

    def as_user(self, user):
        """The command run as `user`, from a copy of the program that any user may run:
        the build folder may lie below one that only its owner can enter."""
        if self._public is None:
            self._public = tempfile.mkdtemp(prefix="sigsort-bin-")
            os.chmod(self._public, 0o755)
        program = self.command[-1]
        copy = os.path.join(self._public, os.path.basename(program))
        if not os.path.exists(copy):
            shutil.copy(program, copy)
            os.chmod(copy, 0o755)
        return ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--",
                *self.command[:-1], copy]

    def user_env(self, user):
        """Wine refuses a prefix that another user owns, so `user` gets one of its own,
        made once; its first start takes some seconds."""
        if not self.windows:
            return None
        prefix = os.path.join(self._public, f"wine-{user}")
        env = dict(os.environ, WINEPREFIX=prefix, HOME=prefix)
        if not os.path.exists(prefix):
            os.mkdir(prefix)
            os.chown(prefix, int(user), int(user))
            subprocess.run(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                            "--", "wineboot", "--init"], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        self._users.add(user)
        return env

    def close(self):
        for user in self._users:  # Wine's server for that prefix lingers a while
            subprocess.run(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                            "--", "wineserver", "-k"], env=self.user_env(user))
        if self._public:
            shutil.rmtree(self._public)

    def native(self, line):
        """A line written with "/" as it reads on this platform."""
        return line.replace("/", self.sep)

    def expect(self, result, rc, echo, *lines):
        """`echo` is the root as typed; the lines after it are written with "/"."""
        assert b"\r" not in result.raw
        want = [echo] + [line if isinstance(line, Failure) else self.native(line)
                         for line in lines]
        assert len(result.lines) == len(want), result.lines
        for got, line in zip(result.lines, want):
            if isinstance(line, Failure):
                assert line.matches(got, self), (got, line)
            else:
                assert got == line
        assert result.rc == rc, result.lines

    def failure(self, op, path, posix_message):
        return Failure(op, self.native(path), posix_message)


@dataclass
class Failure:
    """An error line: the whole text on POSIX; on Windows the system's wording differs
    (and differs again under Wine), so only "<op> <path>: " is held to."""
    op: str
    path: str
    posix_message: str

    def matches(self, line, tool):
        prefix = f"{self.op} {self.path}: "
        if tool.windows:
            return line.startswith(prefix) and len(line) > len(prefix)
        return line == prefix + self.posix_message


@pytest.fixture(scope="session")
def tool(request):
    command = shlex.split(request.config.getoption("--sigsort"))
    # Each case runs in a folder of its own, so a relative path to a program is made whole.
    command = [os.path.abspath(w) if os.sep in w and os.path.exists(w) else w for w in command]
    tool = Tool(command, request.config.getoption("--windows"))
    tool.sanitized = request.config.getoption("--sanitized")
    yield tool
    tool.close()


@pytest.fixture
def work(tmp_path):
    """A folder to run in; the tree to sort goes in work/"dump"."""
    return tmp_path


@pytest.fixture
def shared_work():
    """Like `work`, but open to every user, for the cases that run as nobody."""
    d = Path(tempfile.mkdtemp(prefix="sigsort-e2e-"))
    d.chmod(0o777)
    yield d
    for p in [d, *d.rglob("*")]:
        if not p.is_symlink():
            p.chmod(0o777 if p.is_dir() else 0o666)
    shutil.rmtree(d)


def jpeg(size=2_000_000):
    return b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(i % 251 for i in range(size - 11))


def png(size=100_000):
    return b"\x89PNG\r\n\x1a\n" + bytes(i % 13 for i in range(size - 8))


VCARD = b"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEND:VCARD\r\n"
SQLITE = b"SQLite format 3\x00" + bytes(4080)
HEIC = bytes.fromhex("0000002066747970686569630000000000000000")
M4A = bytes.fromhex("0000001C667479704D34412000000000") + bytes(100)
MP4 = bytes.fromhex("0000001C667479706D70343200000000") + bytes(100)
MOV = bytes.fromhex("00000014667479707174202000000000") + bytes(100)


def make(root, files):
    """Writes {relative path: bytes} below root."""
    for rel, data in files.items():
        p = Path(root) / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
