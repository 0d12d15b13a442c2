"""No depth of tree ends the walk: a tree whose paths are too long for the system, or too
deep for the descriptors left, is sorted as a shallow copy of it is, up to the paths."""
import os
import resource

import pytest

from conftest import SQLITE, VCARD, jpeg
from test_parallel import both_runs, outputs


# Files along the chain of folders, by level: some sort before the next folder and some
# after it, so that the walk comes back to a folder after the deep part below it.
def files_at(levels):
    files = {0: {"a_card": VCARD}, levels // 2: {"a_photo": jpeg(70_000), "zz_plain": b"x" * 40},
             levels - 1: {"bottom": SQLITE}}
    for level in range(1, levels - 1, 5):
        files.setdefault(level, {})["zz_card"] = VCARD + f"NOTE:{level}\r\n".encode()
    return files


def chain(top, names, files):
    """Makes the folders `names`, each in the one before, below `top`, with files[level]
    in the folder of that level. Every step is taken by descriptor, since a path through
    the chain may be too long for the system."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level, name in enumerate(names):
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
            for file, data in files.get(level, {}).items():
                out = os.open(file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
                try:
                    os.write(out, data)
                finally:
                    os.close(out)
    finally:
        os.close(fd)


def dump(work, names, levels):
    top = work / "dump"
    top.mkdir(parents=True)
    (top / "z_late").write_bytes(SQLITE + b"late")  # beside the chain, sorted after it
    chain(top, names, files_at(levels))
    return work


# {case: (levels, characters in each folder's name, limit on open files or None)}
CASES = {
    "paths longer than PATH_MAX": (40, 200, None),
    "deeper than the descriptors left (ulimit -n 8)": (18, 200, 8),
}


@pytest.mark.parametrize("case", CASES)
def test_a_deep_tree_is_sorted_as_a_shallow_copy_of_it(tool, work, case):
    levels, length, limit = CASES[case]
    if limit and tool.windows:
        pytest.skip("a limit on open files is POSIX's; under Wine it would hold Wine's server")
    # "m": each folder sorts between the a_ files beside it and the zz_ ones.
    long_names = [f"m{i:02}" + "d" * (length - 3) for i in range(levels)]
    short_names = [f"m{i:02}" for i in range(levels)]
    if limit is None:
        assert len("/".join(long_names)) > os.pathconf("/", "PC_PATH_MAX")
    else:
        assert len(os.path.abspath("/".join(long_names))) < os.pathconf("/", "PC_PATH_MAX")

    shallow_work = dump(work / "shallow", short_names, levels)
    shallow = tool.run("dump", cwd=shallow_work)
    assert shallow.rc == 0, shallow.lines
    assert len(shallow.lines) == 1 + 3 + len(range(1, levels - 1, 5)) + 1  # root, copies

    preexec = limit and (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    runs = both_runs(tool, "dump", lambda base: dump(base / "work", long_names, levels),
                     preexec_fn=preexec)
    (all_cpus, all_files), (one_cpu, one_files) = runs
    if tool.windows and all_cpus.rc != 0:
        # Wine opens every file by its whole Unix path: past the host's PATH_MAX it fails,
        # whatever the program asks. Only that failure, deep in the chain, is skipped over.
        failure = next(line for line in all_cpus.lines if ": " in line)
        where, message = failure.rsplit(": ", 1)
        depth = where.count(tool.sep)
        assert len(where) > 3000, failure
        pytest.skip("Wine opens by the whole Unix path, which the host refuses past PATH_MAX: "
                    f"{where.split(' ', 1)[0]} at depth {depth} fails with '{message}'")

    def mapped(lines):
        out = []
        for line in lines:
            for long, short in zip(long_names, short_names):
                line = line.replace(long, short)
            out.append(line)
        return out

    for r, files in runs:
        assert r.rc == 0, r.lines[:10]
        assert mapped(r.lines) == shallow.lines
        assert files == outputs(shallow_work)
    assert one_cpu.lines == all_cpus.lines
    assert sorted(all_files) == sorted(
        ["db/bottom.db", "db/z_late.db", "img/a_photo.jpg", "vcard/a_card.vcard",
         "vcard/zz_card.vcard"])
    # zz_card is copied at every fifth level, and the copy the walk reaches last wins: the
    # top one, met after the deep part below it.
    assert all_files["vcard/zz_card.vcard"] == VCARD + b"NOTE:1\r\n"
