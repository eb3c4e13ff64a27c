"""The command line as Unix users expect it: quiet when its reader goes
away, "-" for standard input and output, one rule for the format of an
output file, option and help texts that say what they do, and a missing
extra named once."""

from __future__ import annotations

import io
import os
import re
import resource
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import pyrundle
from pyrundle.cli import main
from pyrundle.cli.parsing import build_parser

RNG = np.random.default_rng(11)
MASK = np.kron(RNG.integers(0, 5, (5, 7), dtype=np.uint8), np.ones((6, 5), np.uint8))
COMMAND = [sys.executable, "-m", "pyrundle"]


def run(*args: str, data: bytes = b"", cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([*COMMAND, *args], input=data, capture_output=True, cwd=cwd,
                          timeout=120)


@pytest.fixture(scope="module")
def many_streams(tmp_path_factory) -> Path:
    """A folder of streams whose info, stats and verify output is far larger
    than a pipe's buffer."""
    folder = tmp_path_factory.mktemp("many")
    for index in range(1500):
        mask = np.zeros((4, 6), np.uint8)
        mask[1:3, index % 5] = index % 250 + 1
        pyrundle.write(folder / f"stream_{index:04d}.rndl", mask)
    return folder


@pytest.mark.parametrize("command", ["info", "stats", "verify"])
def test_a_reader_that_goes_away_ends_the_command_quietly(many_streams, command):
    with subprocess.Popen([*COMMAND, command, str(many_streams)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as process:
        assert process.stdout is not None and process.stderr is not None
        first = process.stdout.readline()
        process.stdout.close()  # as `| head -1` does after its line
        errors = process.stderr.read()
        assert process.wait(timeout=120) == 141  # 128 + SIGPIPE, as a shell reports it
    assert first and errors == b""


@pytest.fixture(scope="module")
def wide_outputs(tmp_path_factory) -> Path:
    """A mask whose outputs (stream, .npy, preview) each take well over
    FILE_SIZE_LIMIT bytes, as m.npy and m.rndl."""
    folder = tmp_path_factory.mktemp("wide")
    mask = np.random.default_rng(4).integers(0, 60000, (300, 300)).astype(np.uint16)
    np.save(folder / "m.npy", mask)
    pyrundle.write(folder / "m.rndl", mask)
    return folder


#: The largest file a child may write in the file size limit's cases: a
#: raw write of more is cut short at the limit, the next one refused.
FILE_SIZE_LIMIT = 65536
#: Each way standard output is set up: buffered, or a raw file whose write()
#: may take less than it is given.
BUFFERING = {"buffered": {"PYTHONUNBUFFERED": ""}, "PYTHONUNBUFFERED": {"PYTHONUNBUFFERED": "1"},
             "python -u": {"PYTHONUNBUFFERED": "", "-u": "1"}}
WRITES = {
    "encode -o -": ["encode", "m.npy", "-o", "-"],
    "decode -o -": ["decode", "m.rndl", "-o", "-", "--format", "npy"],
    "show -o -": ["show", "m.rndl", "-o", "-"],
    "info": ["info", "m.rndl"],
    "stats": ["stats", "m.rndl", "--max-pixels", "0"],
    "verify": ["verify", "m.rndl"],
}


def command_with(buffering: str, args: list[str]) -> tuple[list[str], dict[str, str]]:
    settings = BUFFERING[buffering]
    environment = {**os.environ, "PYTHONUNBUFFERED": settings["PYTHONUNBUFFERED"]}
    if not environment["PYTHONUNBUFFERED"]:
        del environment["PYTHONUNBUFFERED"]
    interpreter = [sys.executable, "-u"] if "-u" in settings else [sys.executable]
    return [*interpreter, "-m", "pyrundle", *args], environment


def limit_file_size() -> None:
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))


def assert_one_write_error(result: subprocess.CompletedProcess) -> None:
    """A failed write of standard output: status 1, one error line that says
    so, no crash and no traceback."""
    errors = [line for line in result.stderr.decode().splitlines() if "error" in line]
    assert result.returncode == 1, result.stderr.decode()
    assert len(errors) == 1 and "cannot write to standard output" in errors[0], errors
    assert "Traceback" not in result.stderr.decode()


@pytest.mark.parametrize("buffering", list(BUFFERING))
@pytest.mark.parametrize("command", list(WRITES))
def test_a_full_disk_is_one_error_line(wide_outputs, command, buffering):
    args, environment = command_with(buffering, WRITES[command])
    with open("/dev/full", "wb") as full:
        result = subprocess.run(args, stdout=full, stderr=subprocess.PIPE, cwd=wide_outputs,
                                env=environment, timeout=120)
    assert_one_write_error(result)


@pytest.mark.parametrize("buffering", list(BUFFERING))
@pytest.mark.parametrize("command", ["encode -o -", "decode -o -", "show -o -", "info", "stats"])
def test_output_cut_short_by_a_file_size_limit_is_one_error_line(tmp_path, wide_outputs,
                                                                 many_streams, command,
                                                                 buffering):
    # The tables of info and stats: of every stream in a folder, to exceed the limit.
    arguments = [command, str(many_streams)] if command in ("info", "stats") else WRITES[command]
    args, environment = command_with(buffering, arguments)
    with open(tmp_path / "out", "wb") as out:
        result = subprocess.run(args, stdout=out, stderr=subprocess.PIPE, cwd=wide_outputs,
                                env=environment, preexec_fn=limit_file_size, timeout=120)
    assert_one_write_error(result)
    assert (tmp_path / "out").stat().st_size == FILE_SIZE_LIMIT


@pytest.mark.parametrize("buffering", list(BUFFERING))
@pytest.mark.parametrize("command", ["encode -o -", "decode -o -", "show -o -"])
def test_a_reader_that_goes_away_from_a_binary_output_ends_it_quietly(wide_outputs, command,
                                                                      buffering):
    args, environment = command_with(buffering, WRITES[command])
    with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          cwd=wide_outputs, env=environment) as process:
        assert process.stdout is not None and process.stderr is not None
        first = process.stdout.read(10)
        process.stdout.close()  # as `| head -c 10` does
        errors = process.stderr.read()
        assert process.wait(timeout=120) == 141
    assert len(first) == 10 and b"error" not in errors


def png_pixels(data: bytes) -> np.ndarray:
    with Image.open(io.BytesIO(data)) as image:
        return np.asarray(image)


def tif_pixels(data: bytes) -> np.ndarray:
    import tifffile
    return tifffile.imread(io.BytesIO(data))


@pytest.mark.parametrize(("options", "pixels"), [
    ([], png_pixels),
    (["--format", "png"], png_pixels),
    (["--format", "npy"], lambda data: np.load(io.BytesIO(data))),
    (["--format", "tif"], tif_pixels),
])
def test_decode_to_standard_output(tmp_path, options, pixels):
    pyrundle.write(tmp_path / "m.rndl", MASK)
    result = run("decode", "m.rndl", "-o", "-", *options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert np.array_equal(pixels(result.stdout), MASK)
    assert b"decode: 1 ok, 0 failed" in result.stderr  # the summary keeps out of the data
    assert sorted(path.name for path in tmp_path.iterdir()) == ["m.rndl"]  # no file "-"


def test_encode_and_show_to_standard_output(tmp_path):
    np.save(tmp_path / "m.npy", MASK)
    result = run("encode", "m.npy", "-o", "-", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert np.array_equal(pyrundle.decode(result.stdout), MASK)
    assert b"encode: 1 ok" in result.stderr
    pyrundle.write(tmp_path / "m.rndl", MASK)
    result = run("show", "m.rndl", "-o", "-", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with Image.open(io.BytesIO(result.stdout)) as image:
        assert image.mode == "P" and np.array_equal(np.asarray(image), MASK)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["m.npy", "m.rndl"]


STREAM = pyrundle.encode(MASK)


def npy_bytes(mask: np.ndarray) -> bytes:
    data = io.BytesIO()
    np.save(data, mask)
    return data.getvalue()


def png_bytes(mask: np.ndarray) -> bytes:
    data = io.BytesIO()
    Image.fromarray(mask).save(data, format="PNG")
    return data.getvalue()


@pytest.mark.parametrize(("args", "data", "check"), [
    (["info", "-"], STREAM, lambda out, folder: b"30" in out and b"35" in out),
    (["info", "--json", "-"], STREAM, lambda out, folder: b'"shape": [30, 35], ' in out),
    (["stats", "-"], STREAM, lambda out, folder: out.count(b"\n") == 1 + len(np.unique(MASK))),
    (["verify", "-"], STREAM, lambda out, folder: out.startswith(b"OK    -  30x35")),
    (["decode", "-", "-o", "out.npy"], STREAM,
     lambda out, folder: np.array_equal(np.load(folder / "out.npy"), MASK)),
    (["decode", "-", "-o", "-", "--format", "npy"], STREAM,
     lambda out, folder: np.array_equal(np.load(io.BytesIO(out)), MASK)),
    (["encode", "-", "-o", "-"], npy_bytes(MASK),
     lambda out, folder: np.array_equal(pyrundle.decode(out), MASK)),
    (["encode", "-", "-o", "out.rndl"], png_bytes(MASK),
     lambda out, folder: np.array_equal(pyrundle.read(folder / "out.rndl"), MASK)),
    (["encode", "-", "-o", "-"], npy_bytes(MASK.astype(np.uint16) * 300),
     lambda out, folder: np.array_equal(pyrundle.decode(out), MASK.astype(np.uint16) * 300)),
    (["show", "-", "-o", "p.png"], STREAM, lambda out, folder: (folder / "p.png").is_file()),
    (["show", "-", "-o", "p.png"], png_bytes(MASK),
     lambda out, folder: (folder / "p.png").is_file()),
], ids=["info", "info-json", "stats", "verify", "decode", "decode-stdout", "encode-npy",
        "encode-png", "encode-wide", "show-stream", "show-image"])
def test_a_dash_input_is_standard_input(tmp_path, args, data, check):
    result = run(*args, data=data, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert check(result.stdout, tmp_path)


def test_a_file_named_dash_is_still_reachable(tmp_path):
    pyrundle.write(tmp_path / "-", MASK)
    result = run("verify", "./-", cwd=tmp_path)
    assert result.returncode == 0 and result.stdout.startswith(b"OK    -  30x35")


@pytest.mark.parametrize("sources", [["a.rndl", "b.rndl"], ["."]], ids=["two files", "folder"])
def test_standard_output_takes_one_input(tmp_path, sources):
    pyrundle.write(tmp_path / "a.rndl", MASK)
    pyrundle.write(tmp_path / "b.rndl", MASK)
    result = run("decode", *sources, "-o", "-", cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == b""
    assert b"one input" in result.stderr


def read_as(path: Path, kind: str) -> np.ndarray:
    data = path.read_bytes()
    return {"png": png_pixels, "npy": lambda d: np.load(io.BytesIO(d)), "tif": tif_pixels}[kind](data)


@pytest.mark.parametrize(("name", "options", "written"), [
    ("out.png", [], "png"),
    ("out.NPY", [], "npy"),
    ("out.tiff", [], "tif"),
    ("noext", [], None),
    ("out.bin", [], None),
    ("noext", ["--format", "png"], "png"),
    ("out.bin", ["--format", "npy"], "npy"),
    ("out.png", ["--format", "png"], "png"),
    ("out.png", ["--format", "npy"], None),
])
def test_an_output_name_and_format_follow_one_rule(tmp_path, capsys, name, options, written):
    pyrundle.write(tmp_path / "m.rndl", MASK)
    status = main(["decode", str(tmp_path / "m.rndl"), "-o", str(tmp_path / name), *options])
    if written is None:
        assert status == 1 and not (tmp_path / name).exists()
        assert "--format" in capsys.readouterr().err
    else:
        assert status == 0
        assert np.array_equal(read_as(tmp_path / name, written), MASK)


@pytest.mark.parametrize(("command", "source", "written"), [
    ("decode", "m.rndl", "m.png"), ("encode", "m.npy", "m.rndl")])
def test_an_output_ending_in_a_separator_is_a_folder_to_make(tmp_path, command, source,
                                                             written):
    pyrundle.write(tmp_path / "m.rndl", MASK)
    np.save(tmp_path / "m.npy", MASK)
    result = run(command, source, "-o", "new/", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert os.listdir(tmp_path / "new") == [written]


@pytest.mark.parametrize("option", ["--stream-version", "--version"])
def test_stream_version_option_and_its_old_name(tmp_path, option):
    np.save(tmp_path / "m.npy", MASK)
    assert main(["encode", str(tmp_path / "m.npy"), "-o", str(tmp_path / "m.rndl"),
                 option, "2"]) == 0
    assert pyrundle.info(tmp_path / "m.rndl")["version"] == 2


def help_text(command: str) -> str:
    commands = build_parser()._subparsers._group_actions[0].choices  # type: ignore[union-attr]
    return commands[command].format_help()


def test_encode_help_names_the_stream_version_option(capsys):
    text = help_text("encode")
    assert "--stream-version {1,2,3}" in text
    assert not re.search(r"--version\b", text)


@pytest.mark.parametrize("command", ["info", "stats", "encode", "decode", "verify", "show"])
def test_every_argument_has_help_that_fits_its_command(command):
    text = help_text(command)
    positional = text.split("positional arguments:\n")[1].split("\n\n")[0]
    assert re.fullmatch(r"  [A-Z]+ {2,}\S.*", positional.splitlines()[0])  # the help beside it
    if command in ("stats", "verify", "info"):  # these write nothing
        assert "outputs keep the tree" not in text
    if command in ("stats", "verify", "decode"):  # these read streams only
        max_pixels = re.search(r"\n  --max-pixels N(.*?)\n  -", text, re.DOTALL)
        assert max_pixels and "streams" in max_pixels[1] and "image" not in max_pixels[1]


def test_a_missing_extra_is_named_once_per_batch(tmp_path):
    for index in range(5):
        Image.fromarray(MASK).save(tmp_path / f"m{index}.png")
    script = ("import sys; sys.modules['PIL'] = None\n"
              "from pyrundle.cli import main\n"
              f"sys.exit(main(['encode', {str(tmp_path)!r}, '-o', {str(tmp_path / 'out')!r}]))")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 2, lines
    assert lines[0].startswith("error: ") and lines[0].endswith(
        "PNG and BMP images need Pillow: pip install 'pyrundle[images]'")
    assert lines[1] == ("error: and 4 more files: PNG and BMP images need Pillow: "
                        "pip install 'pyrundle[images]'")
    assert "encode: 0 ok, 5 failed" in result.stdout


def test_coco_without_pycocotools_names_the_extra():
    script = ("import sys; sys.modules['pycocotools'] = None\n"
              "try:\n"
              "    import pyrundle.coco\n"
              "except ModuleNotFoundError as error:\n"
              "    print(error.name, '|', error)\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("pycocotools | pyrundle.coco needs pycocotools: "
                                     "pip install 'pyrundle[coco]'")
