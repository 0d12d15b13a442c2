"""Every way of typing a root on Windows reaches the same files: a root typed as a full path
("C:\\t"), a rooted path ("\\t"), a drive-relative path ("C:t", "C:..\\t") or a "\\\\.\\"
path lists and copies the very names that the system holds, reserved names such as CON and
nul.txt and names with a final dot or space included.

The tree lies on the Wine prefix's C: drive, so that every form can name it. Each case makes
a folder of its own there for its tree and output, as do the reference runs with the full
path (once for each target, shared by the cases), and each removes it afterwards.
"""
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from conftest import SQLITE, VCARD, jpeg, make


def card(note):
    """Card files differ in their NOTE line, so a copy made from the wrong file shows."""
    return VCARD.replace(b"END:VCARD", b"NOTE:" + note.encode() + b"\r\nEND:VCARD")


# {path below the tree, written with "\": (bytes, folder and name of its copy)}. Every name
# that the system would take for a device or trim stands beside the file that it would
# become, with other bytes, or is of another kind.
TREE = {
    "CON": (card("file CON"), "vcard\\CON.vcard"),
    "nul.txt": (card("nul.txt"), "vcard\\nul.txt.vcard"),
    "AUX": (card("AUX"), "vcard\\AUX.vcard"),
    "COM1": (card("COM1"), "vcard\\COM1.vcard"),
    "PRN": (card("PRN"), "vcard\\PRN.vcard"),
    "LPT1": (card("LPT1"), "vcard\\LPT1.vcard"),
    "CONOUT$": (card("CONOUT$"), "vcard\\CONOUT$.vcard"),
    "x": (jpeg(70_000), "img\\x.jpg"),
    "x.": (card("x dot"), "vcard\\x..vcard"),
    "y": (SQLITE, "db\\y.db"),
    "y ": (card("y space"), "vcard\\y .vcard"),
    "deep\\CON\\card": (card("in folder CON"), "vcard\\card.vcard"),
    "d.\\inner": (card("in folder d dot"), "vcard\\inner.vcard"),
    "d\\decoy": (card("in folder d"), "vcard\\decoy.vcard"),  # what "d." trimmed would list
}

# How each form names the tree, from the folder that it runs in: "out" beside the tree, or,
# for "C:tree", the tree's parent, since the current folder of drive C: is where that form
# starts from (its output then lands beside the tree, never in it).
FORMS = {
    "rooted": ("\\{base}\\tree", "out"),
    "drive-relative": ("C:tree", "."),
    "drive-relative up": ("C:..\\tree", "out"),
    "device": ("\\\\.\\C:\\{base}\\tree", "out"),
}
REFERENCE = "C:\\{base}\\tree"  # run from a folder "ref<n>" beside the tree

# Below the tree: the whole tree, folders whose own names are reserved or end in a dot, and
# files given as the root themselves.
TARGETS = ["", "\\d.", "\\deep\\CON", "\\CON", "\\x.", "\\y ", "\\nul.txt"]


def on_drive_c(tool):
    """A new folder on the Wine prefix's C: drive, or a skip where there is none."""
    if not tool.windows:
        pytest.skip("drive letters, rooted, drive-relative and \\\\.\\ roots are Windows "
                    "forms; the POSIX build has none of them")
    prefix = Path(os.environ.get("WINEPREFIX") or Path.home() / ".wine")
    drive = prefix / "drive_c"
    if not drive.is_dir():
        pytest.skip(f"no C: drive at {drive}: WINEPREFIX names no Wine prefix")
    return Path(tempfile.mkdtemp(prefix="sigsort-roots-", dir=drive))


def make_tree(base):
    tree = base / "tree"
    make(tree, {rel.replace("\\", "/"): data for rel, (data, _) in TREE.items()})
    return tree


def expected(root, target):
    """The lines for `root`, which names the tree's `target`, in the walk's order."""
    below = {"\\" + rel: copy for rel, (_, copy) in TREE.items()}
    chosen = [rel for rel in below if rel == target or rel.startswith(target + "\\")]
    # Depth-first with each folder's names sorted by their bytes.
    chosen.sort(key=lambda rel: [n.encode() for n in rel.split("\\")])
    return [f"{root}{rel[len(target):]} ---> .\\{below[rel]}" for rel in chosen]


def run_form(tool, base, form, target):
    template, folder = form
    root = template.format(base=base.name) + target
    cwd = base / folder
    cwd.mkdir(exist_ok=True)
    return root, cwd, tool.run(root, cwd=cwd)


def check_run(result, root, cwd, source_root):
    """The run ended well, and each copy holds the bytes of the file that its line names
    (below `source_root`, the Linux side of `root`); nothing else was left in the output
    folders."""
    assert b"\r" not in result.raw
    assert result.lines[0] == root
    assert result.rc == 0, result.lines
    made = set()
    for line in result.lines[1:]:
        src, dst = line.split(" ---> ")
        assert src.startswith(root), line
        rel = src[len(root):].lstrip("\\").replace("\\", "/")
        copy = cwd / dst.replace("\\", "/")
        source = source_root / rel if rel else source_root
        assert copy.read_bytes() == source.read_bytes(), line
        made.add(copy)
    outputs = {p for d in ["db", "img", "mp4", "vcard"] for p in (cwd / d).iterdir()}
    assert outputs == made


@pytest.fixture(scope="module")
def reference(tool):
    """The run with the full path, once for each target: {target: (root, lines)}."""
    base = on_drive_c(tool)
    tree = make_tree(base)
    runs = {}

    def run(target):
        if target not in runs:
            root, cwd, r = run_form(tool, base, (REFERENCE, f"ref{len(runs)}"), target)
            assert r.lines == [root] + expected(root, target)
            check_run(r, root, cwd, tree / target.lstrip("\\").replace("\\", "/"))
            runs[target] = root, r.lines
        return runs[target]

    yield run
    shutil.rmtree(base)


@pytest.fixture
def drive_c(tool):
    base = on_drive_c(tool)
    yield base
    shutil.rmtree(base)


@pytest.mark.parametrize("target", TARGETS, ids=lambda t: repr(t.lstrip("\\") or "tree"))
@pytest.mark.parametrize("form", FORMS.values(), ids=list(FORMS))
def test_every_root_form_copies_what_the_full_path_copies(tool, reference, drive_c, form,
                                                          target):
    ref_root, ref_lines = reference(target)
    tree = make_tree(drive_c)
    root, cwd, r = run_form(tool, drive_c, form, target)
    assert r.lines[1:] == [root + line[len(ref_root):] for line in ref_lines[1:]]
    check_run(r, root, cwd, tree / target.lstrip("\\").replace("\\", "/"))
    # The tree itself is never written to.
    assert sorted(str(p.relative_to(tree)) for p in tree.rglob("*")) == sorted(
        {*[rel.replace("\\", "/") for rel in TREE], "d", "d.", "deep", "deep/CON"})
