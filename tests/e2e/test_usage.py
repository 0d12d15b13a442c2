"""The words that ask about the program instead of naming a root: --help, -h, --version, and
/? on Windows. They print, exit 0 and create nothing; every other argument is a root."""
import os
import re
from pathlib import Path

import pytest

from conftest import VCARD, make

# The version the build was made from, as the project declares it.
VERSION = re.search(r"project\(sigsort VERSION (\d+\.\d+\.\d+)",
                    (Path(__file__).parents[2] / "CMakeLists.txt").read_text()).group(1)


def asked(tool, work, *args):
    r = tool.run(*args, cwd=work)
    assert os.listdir(work) == [], "a word about the program created something"
    return r


@pytest.mark.parametrize("word", ["--help", "-h", "/?"])
def test_help_tells_what_the_program_does_and_creates_nothing(tool, work, word):
    if word == "/?" and not tool.windows:
        pytest.skip("/? is a root like any other off Windows")
    r = asked(tool, work, word)
    assert r.rc == 0, r
    assert b"\r" not in r.raw
    text = "\n".join(r.lines)
    assert r.lines[0] == "Usage: sigsort ROOT", text
    # Where the copies go, the seven kinds, a root named like an option, and the manual.
    for said in ["img", "vcard", "mp4", "db", "current folder", "JPEG (.jpg)", "PNG (.png)",
                 "HEIC (.heic)", "vCard (.vcard)", "M4A audio (.m4a)", "MP4 video (.mov)",
                 "SQLite (.db)", "./--help", "man sigsort", "man -l doc/sigsort.1",
                 "README.md"]:
        assert said in text, (said, text)
    assert all(len(line) < 80 for line in r.lines), text
    # The same words and status whatever follows them.
    assert asked(tool, work, word, "dump") == r
    assert asked(tool, work, "--help") == r


def test_version_prints_the_projects_version_and_creates_nothing(tool, work):
    r = asked(tool, work, "--version")
    assert (r.lines, r.rc) == ([f"sigsort {VERSION}"], 0)
    assert asked(tool, work, "--version", "dump").lines == r.lines


def test_a_root_named_like_an_option_is_reached_by_another_path(tool, work):
    make(work / "--help", {"card": VCARD})
    r = tool.run("./--help", cwd=work)
    tool.expect(r, 0, "./--help", "--help/card ---> ./vcard/card.vcard")
    assert (work / "vcard" / "card.vcard").read_bytes() == VCARD
    # Near misses are roots too, and name nothing here.
    for word in ["-help", "-H", "--versio"]:
        r = tool.run(word, cwd=work)
        assert r.rc == 1 and r.lines[0] == word, r.lines
