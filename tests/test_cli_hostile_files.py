"""Hostile files through the command line: broken, odd and oversized files
in one batch, each one error line, the batch going on; names that are not
UTF-8; folders that cannot be read; outputs that are not regular files,
never replaced. (Hostile streams through the package's functions:
test_hostile_streams.py.)"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import pyrundle
from conftest import run_unprivileged
from pyrundle.cli import main
from pyrundle.files import shown
from test_cli import LABELS, frombytes, stream_folder
from test_package_files import make_device, stream_of_one_row

Image = pytest.importorskip("PIL.Image")

def make_fifo(path: Path) -> None:
    os.mkfifo(path)


def write_npz(path: Path) -> None:
    with open(path, "wb") as handle:
        np.savez(handle, mask=LABELS)


def write_truncated_png(path: Path) -> None:
    frombytes("L", LABELS).save(path)
    path.write_bytes(path.read_bytes()[:60])


def write_1d_npy(path: Path) -> None:
    np.save(path, LABELS.ravel())


NON_UTF8 = os.fsdecode(b"caf\xe9")

# Inputs of one encode batch: (file name, how it is made, None when it must
# be encoded, otherwise what its one error line says)
HOSTILE_IMAGES = [
    ("good.png", lambda path: frombytes("L", LABELS).save(path), None),
    (f"{NON_UTF8}.png", lambda path: frombytes("L", LABELS).save(path), None),
    ("empty.npy", Path.touch, "not a .npy array (EOF: reading magic string"),
    ("archive.npy", write_npz, "not a .npy array (the magic string is not correct"),
    ("row.npy", write_1d_npy, "a label mask is 2-D with integer labels (uint8, uint16, uint32, "
     "uint64, int8, int16, int32, int64 or bool), got shape (4320,) of uint8"),
    ("truncated.png", write_truncated_png, "truncated"),
    ("colour.png", lambda path: Image.new("RGB", (4, 4)).save(path),
     "mode RGB is not a single-channel"),
    ("pipe.png", make_fifo, "Not a regular file"),
    ("missing.png", lambda path: None, "No such file or directory"),
]


def run_cli(*argv: str | Path) -> subprocess.CompletedProcess[str]:
    """The command line in its own process (a regression cannot hang the
    suite on a FIFO), with names that are not UTF-8 passed as they are."""
    return subprocess.run([sys.executable, "-m", "pyrundle", *map(os.fspath, argv)],
                          capture_output=True, text=True, errors="surrogateescape", timeout=60)


def assert_one_line_per_failure(stderr: str, failures: dict[Path, str]) -> None:
    """Each failing file has exactly one error line, naming it once; there
    is no other output on standard error (no traceback)."""
    lines = stderr.splitlines()
    assert len(lines) == len(failures), stderr
    for path, reason in failures.items():
        name = shown(path)
        [line] = [line for line in lines if line.startswith(f"error: {name}: ")]
        assert reason in line and line.count(shown(path.name)) == 1, line


def test_hostile_inputs_fail_one_by_one_and_the_batch_goes_on(tmp_path):
    folder = tmp_path / "images"
    folder.mkdir()
    for name, make, _ in HOSTILE_IMAGES:
        make(folder / name)
    # The folder gives its files, the FIFO too; the FIFO and what is not
    # there are named as well, and good.png twice more: each is done once.
    named = [folder / "pipe.png", folder / "missing.png", folder / "good.png",
             f"{folder}/./good.png"]
    out = tmp_path / "streams"
    result = run_cli("encode", folder, *named, "-o", out)
    assert result.returncode == 1
    assert_one_line_per_failure(result.stderr, {
        folder / name: reason for name, _, reason in HOSTILE_IMAGES if reason is not None})
    assert result.stdout.startswith("encode: 2 ok, 7 failed")
    assert sorted(os.listdir(out)) == sorted(["good.rndl", f"{NON_UTF8}.rndl"])
    assert np.array_equal(pyrundle.read(out / f"{NON_UTF8}.rndl"), LABELS)


def test_names_that_are_not_utf8_are_shown_escaped(tmp_path):
    folder = tmp_path / "streams"
    folder.mkdir()
    pyrundle.write(folder / f"{NON_UTF8}.rndl", LABELS)
    result = run_cli("verify", folder)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"OK    {folder}/caf\\xe9.rndl  60x72, 6 labels")
    result = run_cli("info", folder)
    assert result.returncode == 0
    assert re.search(r"/caf\\xe9\.rndl +60 +72 +6 ", result.stdout), result.stdout


def test_an_unreadable_folder_fails_alone(shared_folder):
    locked = shared_folder / "locked"
    locked.mkdir()
    frombytes("L", LABELS).save(locked / "a.png")
    locked.chmod(0)
    frombytes("L", LABELS).save(shared_folder / "b.png")
    out = shared_folder / "out"
    out.mkdir()
    out.chmod(0o777)
    result = run_unprivileged(
        "import sys\nfrom pyrundle.cli import main\n"
        f"sys.exit(main(['encode', {str(locked)!r}, {str(shared_folder / 'b.png')!r}, "
        f"'-o', {str(out)!r}]))", imports="pyrundle.cli, PIL.PngImagePlugin")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"error: {locked}: Permission denied"]
    assert result.stdout.startswith("encode: 1 ok, 1 failed")


def test_an_unreadable_subfolder_fails_alone(shared_folder):
    tree, out = shared_folder / "tree", shared_folder / "out"
    locked, listed_only = tree / "locked", tree / "listed_only"
    for folder in (tree, tree / "a", locked, listed_only):
        folder.mkdir(exist_ok=True)
        frombytes("L", LABELS).save(folder / "m.png")
    (tree / "a" / "loop").symlink_to("..")  # a link loop, not followed
    locked.chmod(0)
    listed_only.chmod(0o444)  # its names can be read, not its files
    out.mkdir()
    out.chmod(0o777)
    result = run_unprivileged(
        "import sys\nfrom pyrundle.cli import main\n"
        f"sys.exit(main(['encode', '-r', {str(tree)!r}, '-o', {str(out)!r}]))",
        imports="pyrundle.cli, PIL.PngImagePlugin")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"error: {locked}: Permission denied",
                                          f"error: {listed_only / 'm.png'}: Permission denied"]
    assert result.stdout.startswith("encode: 2 ok, 2 failed")
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*.rndl")) == [
        "a/m.rndl", "m.rndl"]


@pytest.mark.parametrize(("command", "recursive"), [
    ("decode", False), ("decode", True), ("stats", False), ("stats", True), ("info", False)])
def test_a_fifo_or_dangling_link_in_a_folder_fails_on_its_own_line(tmp_path, command,
                                                                    recursive):
    folder = tmp_path / "streams"
    below = folder / "below" if recursive else folder
    below.mkdir(parents=True)
    pyrundle.write(folder / "good.rndl", LABELS)
    os.mkfifo(below / "pipe.rndl")
    (below / "gone.rndl").symlink_to("nowhere.rndl")
    options = {"decode": ["-o", tmp_path / "out", "--format", "npy"], "stats": [], "info": []}
    result = run_cli(command, *(["-r"] if recursive else []), folder, *options[command])
    assert result.returncode == 1
    assert_one_line_per_failure(result.stderr, {below / "pipe.rndl": "Not a regular file",
                                                below / "gone.rndl": "No such file or directory"})


def test_hostile_streams_fail_one_by_one(tmp_path):
    folder = stream_folder(tmp_path)
    (folder / "zero.rndl").touch()
    os.mkfifo(folder / "pipe.rndl")
    (folder / "folder.rndl").mkdir()
    (folder / "huge.rndl").write_bytes(stream_of_one_row(2**31))  # 28 bytes, 2 GiB of pixels
    good = folder / "good.rndl"
    failures = {
        folder / "corrupt.rndl": "Corrupt stream: ",
        folder / "zero.rndl": "not a rundle stream (no bytes at all)",
        folder / "pipe.rndl": "Not a regular file",
        folder / "folder.rndl": "no .rndl files in this folder",  # a folder named is read
        folder / "huge.rndl": "The mask of 1 x 2147483648 = 2,147,483,648 pixels is larger "
                              "than max_pixels (89,478,485).",
    }
    named = [folder / "pipe.rndl", folder / "folder.rndl", good, f"{folder}/./good.rndl"]
    result = run_cli("decode", folder, *named, "-o", tmp_path / "out", "--format", "npy")
    assert result.returncode == 1
    assert_one_line_per_failure(result.stderr, failures)
    assert result.stdout.startswith("decode: 2 ok, 5 failed")
    assert sorted(os.listdir(tmp_path / "out")) == ["empty.npy", "good.npy"]
    result = run_cli("decode", folder / "huge.rndl", "-o", tmp_path / "h.npy", "--max-pixels", "9")
    assert "larger than max_pixels (9)" in result.stderr and not (tmp_path / "h.npy").exists()
    # stats decodes no raster, but reads the runs into one row as wide as the header says.
    huge = folder / "huge.rndl"
    result = run_cli("stats", huge, good)
    assert result.returncode == 1 and "good.rndl" in result.stdout
    assert_one_line_per_failure(result.stderr, {huge: failures[huge]})


def test_large_images_are_bounded_by_max_pixels_not_pillows_limit(tmp_path, monkeypatch,
                                                                  capsys):
    # With Pillow's limit far below this image's 4,320 pixels, Pillow alone
    # calls it a decompression bomb; --max-pixels decides instead.
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)
    frombytes("L", LABELS).save(tmp_path / "large.png")
    np.save(tmp_path / "large_array.npy", LABELS)
    sources = [str(tmp_path / "large.png"), str(tmp_path / "large_array.npy")]
    assert main(["encode", *sources, "-o", str(tmp_path / "in")]) == 0
    assert np.array_equal(pyrundle.read(tmp_path / "in" / "large.rndl"), LABELS)
    capsys.readouterr()
    assert main(["encode", *sources, "-o", str(tmp_path / "out"), "--max-pixels", "4319"]) == 1
    errors = capsys.readouterr().err.splitlines()
    assert errors == [f"error: {source}: The mask of 60 x 72 = 4,320 pixels is larger than "
                      "max_pixels (4,319)." for source in sources]
    assert Image.MAX_IMAGE_PIXELS == 1000  # Pillow's limit is back once the run ends
    assert main(["encode", *sources, "-o", str(tmp_path / "all"), "--max-pixels", "0"]) == 0


def make_link(path: Path) -> None:
    path.with_name("linked.rndl").write_bytes(b"keep me")
    path.symlink_to(path.with_name("linked.rndl"))


@pytest.mark.parametrize(("command", "make"), [
    (command, make) for command in ("encode", "decode", "show")
    for make in (make_link, make_fifo, make_device) + ((Path.mkdir,) if command == "show" else ())
])  # (encode and decode write into a folder named as output)
def test_force_replaces_nothing_but_a_regular_file(tmp_path, command, make):
    frombytes("L", LABELS).save(tmp_path / "in.png")
    pyrundle.write(tmp_path / "in.rndl", LABELS)
    target = tmp_path / f"target{'.rndl' if command == 'encode' else '.png'}"
    make(target)
    before = target.lstat()
    source = tmp_path / ("in.png" if command == "encode" else "in.rndl")
    result = run_cli(command, source, "-o", target, "--force")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"error: {source}: {target} is not a regular file; not even --force replaces it"]
    after = target.lstat()
    assert (after.st_mode, after.st_ino) == (before.st_mode, before.st_ino)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("."))  == []
    if make is make_link:
        assert (tmp_path / "linked.rndl").read_bytes() == b"keep me"
