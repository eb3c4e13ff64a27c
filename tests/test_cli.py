"""The command line, driven through its entry point on real files: images
in, streams out, back to images with identical pixels; failures that do not
stop a batch; exit codes; no overwriting without --force; no half-written
files."""

from __future__ import annotations

import fcntl
import json
import os
import pty
import re
import stat
import struct
import subprocess
import sys
import termios
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import pyrundle
from conftest import instance_map, with_flipped_payload_bit
from pyrundle.cli import main
from pyrundle.images import load_mask, preview_palette

RNG = np.random.default_rng(4)
LABELS = np.kron(RNG.integers(0, 6, (6, 8), dtype=np.uint8), np.ones((10, 9), np.uint8))


def frombytes(mode: str, mask: np.ndarray) -> Image.Image:
    return Image.frombytes(mode, mask.shape[::-1], mask.tobytes())


@pytest.fixture
def images(tmp_path: Path) -> Path:
    """A folder of label images in every accepted form."""
    folder = tmp_path / "images"
    folder.mkdir()
    frombytes("L", LABELS).save(folder / "grey.png")
    palette = frombytes("P", LABELS)
    palette.putpalette(RNG.integers(0, 256, 768).tolist())
    palette.save(folder / "palette.png")
    frombytes("L", LABELS).save(folder / "grey_tif.tif")
    frombytes("L", LABELS).save(folder / "grey_bmp.bmp")
    Image.fromarray(LABELS > 2).save(folder / "binary.png")
    np.save(folder / "array.npy", LABELS)
    (folder / "notes.txt").write_text("not a mask")
    return folder


def test_images_to_streams_and_back_with_identical_pixels(tmp_path, images, capsys):
    streams, decoded = tmp_path / "streams", tmp_path / "decoded"
    assert main(["encode", str(images), "-o", str(streams)]) == 0
    assert sorted(p.name for p in streams.iterdir()) == sorted(
        f"{p.stem}.rndl" for p in images.iterdir() if p.suffix != ".txt")
    summary = capsys.readouterr().out
    assert "encode: 6 ok, 0 failed; raw" in summary and "ratio" in summary
    assert main(["decode", str(streams), "-o", str(decoded)]) == 0
    for source in images.iterdir():
        if source.suffix == ".txt":
            continue
        back = decoded / f"{source.stem}.png"
        assert np.array_equal(load_mask(back), load_mask(source)), source.name
        with Image.open(back) as image:
            assert image.mode == "L"
    assert main(["decode", str(streams), "-o", str(tmp_path / "npy"), "--format", "npy"]) == 0
    assert np.array_equal(np.load(tmp_path / "npy" / "array.npy"), LABELS)


def test_single_file_names_its_output(tmp_path, images):
    target = tmp_path / "one.rndl"
    assert main(["encode", str(images / "grey.png"), "-o", str(target)]) == 0
    assert np.array_equal(pyrundle.read(target), LABELS)
    assert main(["decode", str(target), "-o", str(tmp_path / "one.npy")]) == 0
    assert np.array_equal(np.load(tmp_path / "one.npy"), LABELS)


@pytest.mark.parametrize("again", ["{}", "./{}", "{folder}/../images/{}", "{folder}"],
                         ids=["same name", "./name", "another path", "its folder"])
def test_the_same_input_named_twice_is_done_once(tmp_path, images, monkeypatch, capsys, again):
    monkeypatch.chdir(images)
    second = again.format("grey.png", folder=images)
    assert main(["encode", "grey.png", second, "-o", str(tmp_path / "out")]) == 0
    ok = 6 if again == "{folder}" else 1
    assert capsys.readouterr().out.startswith(f"encode: {ok} ok, 0 failed")
    if again != "{folder}":  # one file, however often named: the output is that file
        assert main(["encode", "grey.png", second, "-o", str(tmp_path / "one.rndl")]) == 0
        assert np.array_equal(pyrundle.read(tmp_path / "one.rndl"), LABELS)
    pyrundle.write(tmp_path / "m.rndl", LABELS)
    assert main(["verify", str(tmp_path / "m.rndl"), str(tmp_path / "." / "m.rndl")]) == 0
    assert capsys.readouterr().out.count("OK    ") == 1


def test_existing_outputs_need_force(tmp_path, images, capsys):
    target = tmp_path / "out.rndl"
    target.write_bytes(b"keep me")
    assert main(["encode", str(images / "grey.png"), "-o", str(target)]) == 1
    assert target.read_bytes() == b"keep me"
    assert "exists (use --force to replace it)" in capsys.readouterr().err
    assert main(["encode", str(images / "grey.png"), "-o", str(target), "--force"]) == 0
    assert np.array_equal(pyrundle.read(target), LABELS)


def test_a_failing_file_does_not_stop_the_batch(tmp_path, images, capsys):
    Image.new("RGB", (4, 4)).save(images / "colour.png")
    np.save(images / "grey.npy", LABELS)  # same output name as grey.png
    (images / "broken.png").write_bytes(b"\x89PNG not really")
    out = tmp_path / "streams"
    assert main(["encode", str(images), str(tmp_path / "missing.png"), "-o", str(out)]) == 1
    captured = capsys.readouterr()
    assert "encode: 6 ok, 4 failed" in captured.out
    assert "colour.png: " in captured.err and "mode RGB is not a single-channel" in captured.err
    assert "broken.png: " in captured.err and "missing.png: No such file" in captured.err
    assert "another input of this batch has the same output name (grey)" in captured.err
    assert len(list(out.glob("*.rndl"))) == 6
    assert not list(out.glob(".*"))  # no temporary file left behind


def stream_folder(tmp_path: Path) -> Path:
    folder = tmp_path / "streams"
    folder.mkdir()
    pyrundle.write(folder / "good.rndl", LABELS)
    pyrundle.write(folder / "empty.rndl", np.zeros((0, 4), np.uint8))
    corrupt = bytearray(pyrundle.encode(LABELS))
    corrupt[20:] = bytes(len(corrupt) - 20)
    (folder / "corrupt.rndl").write_bytes(bytes(corrupt))
    return folder


def test_verify_reports_each_file(tmp_path, capsys):
    folder = stream_folder(tmp_path)
    assert main(["verify", str(folder)]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("FAIL  ") and "corrupt.rndl: Corrupt stream: " in lines[0]
    assert lines[1].startswith("OK    ") and "empty.rndl  0x4" in lines[1]
    assert lines[2].startswith("OK    ") and "good.rndl  60x72, 6 labels" in lines[2]
    assert lines[3].startswith("verify: 2 ok, 1 failed")
    assert main(["verify", str(folder / "good.rndl")]) == 0


def test_decode_of_a_corrupt_stream_writes_nothing(tmp_path):
    folder = stream_folder(tmp_path)
    out = tmp_path / "decoded"
    assert main(["decode", str(folder), "-o", str(out)]) == 1
    assert sorted(p.name for p in out.iterdir()) == ["good.png"]
    assert main(["decode", str(folder), "-o", str(tmp_path / "npy"), "--format", "npy"]) == 1
    assert np.load(tmp_path / "npy" / "empty.npy").shape == (0, 4)


def test_info_table_and_json(tmp_path, capsys):
    folder = stream_folder(tmp_path)
    (folder / "corrupt.rndl").unlink()
    assert main(["info", str(folder)]) == 0
    table = capsys.readouterr().out.splitlines()
    assert table[0].split() == ["file", "height", "width", "symbols", "symbol", "bits", "count",
                                "bits", "run-count", "bits", "version", "dtype", "key", "rows",
                                "bytes"]
    good = str(folder / "good.rndl")
    header = pyrundle.info(good)
    assert table[2].split() == [good, "60", "72", "6", *(str(header[key]) for key in (
        "symbol_bit_width", "count_bit_width", "line_count_bit_width")), "1", "uint8", "-",
        str((folder / "good.rndl").stat().st_size)]
    assert main(["info", "--json", good]) == 0
    assert json.loads(capsys.readouterr().out) == [{
        "file": good, **pyrundle.info(good), "shape": [60, 72],
        "bytes": (folder / "good.rndl").stat().st_size}]
    assert main(["info", str(tmp_path / "nope.rndl")]) == 1


def test_show_writes_a_palette_preview_of_the_labels(tmp_path):
    stream = tmp_path / "m.rndl"
    pyrundle.write(stream, LABELS)
    preview = tmp_path / "preview.png"
    assert main(["show", str(stream), "-o", str(preview)]) == 0
    with Image.open(preview) as image:
        assert image.mode == "P"
        assert np.array_equal(np.asarray(image), LABELS)
        colours = image.getpalette()[:3 * 6]
    assert colours[:3] == [0, 0, 0] and len({tuple(colours[i:i + 3]) for i in range(0, 18, 3)}) == 6


@pytest.mark.parametrize("argv", [[], ["encode"], ["encode", "x.png"], ["decode", "x"],
                                  ["frobnicate"], ["decode", "a", "-o", "b", "--format", "gif"]])
def test_usage_errors_exit_with_2(argv, capsys):
    with pytest.raises(SystemExit) as stop:
        main(argv)
    assert stop.value.code == 2
    assert "usage: pyrundle" in capsys.readouterr().err


@pytest.mark.parametrize("command", ["info", "stats", "encode", "decode", "verify", "show"])
def test_every_command_has_help(command, capsys):
    with pytest.raises(SystemExit) as stop:
        main([command, "--help"])
    assert stop.value.code == 0
    assert f"usage: pyrundle {command}" in capsys.readouterr().out


def test_console_script_and_module_entry_points(tmp_path):
    target = tmp_path / "m.rndl"
    pyrundle.write(target, LABELS)
    script = Path(sys.executable).with_name("pyrundle")
    for command in ([str(script)], [sys.executable, "-m", "pyrundle"]):
        result = subprocess.run([*command, "verify", str(target)], capture_output=True, text=True)
        assert result.returncode == 0 and result.stdout.startswith("OK    ")
        assert "[" not in result.stderr  # no progress bar when not on a terminal
        result = subprocess.run([*command, "verify", str(tmp_path / "gone.rndl")],
                                capture_output=True, text=True)
        assert result.returncode == 1


def test_images_without_pillow_name_the_extra(tmp_path):
    frombytes("L", LABELS).save(tmp_path / "grey.png")
    script = ("import sys; sys.modules['PIL'] = None\n"
              "from pyrundle.cli import main\n"
              f"sys.exit(main(['encode', {str(tmp_path / 'grey.png')!r}, '-o', "
              f"{str(tmp_path / 'out.rndl')!r}]))")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 1
    assert "need Pillow: pip install 'pyrundle[images]'" in result.stderr


def read_terminal(master: int) -> bytes:
    """Everything written to a pseudo-terminal until its last writer closes it."""
    output = b""
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO: no writer is left
            return output
        if not data:
            return output
        output += data


@pytest.mark.parametrize(("terminal", "environment", "drawn"), [
    (True, {}, True),
    (True, {"TQDM_DISABLE": "1"}, False),
    (False, {}, False),
], ids=["terminal", "terminal, TQDM_DISABLE=1", "pipe"])
def test_progress_bar_draws_only_on_a_terminal(tmp_path, terminal, environment, drawn):
    for name in ("a", "b", "c"):
        pyrundle.write(tmp_path / f"{name}.rndl", LABELS)
    command = [sys.executable, "-m", "pyrundle", "verify", str(tmp_path), str(tmp_path / "x")]
    env = {**os.environ, **environment}
    if terminal:  # a pseudo-terminal of 24 lines and 100 columns as standard error
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=slave, env=env)
        os.close(slave)
        shown_on_stderr = read_terminal(master)
        os.close(master)
        stdout = child.communicate(timeout=60)[0]
    else:
        result = subprocess.run(command, capture_output=True, env=env, timeout=60)
        stdout, shown_on_stderr = result.stdout, result.stderr
    assert (b"/4 [" in shown_on_stderr) == drawn, shown_on_stderr
    assert stdout.decode().splitlines()[2:4] == [  # the bar never mixes into the report
        f"OK    {tmp_path / 'c.rndl'}  60x72, 6 labels",
        f"FAIL  {tmp_path / 'x'}: No such file or directory",
    ] and stdout.decode().splitlines()[-1].startswith("verify: 3 ok, 1 failed")


def test_force_keeps_the_permission_bits_of_what_it_replaces(tmp_path, images):
    target = tmp_path / "out.rndl"
    target.write_bytes(b"old")
    target.chmod(0o604)
    assert main(["encode", str(images / "grey.png"), "-o", str(target), "--force"]) == 0
    assert stat.S_IMODE(target.stat().st_mode) == 0o604


@pytest.mark.parametrize("name", ["preview.jpg", "preview", "preview.png.gif"])
def test_show_writes_png_only_into_png_names(tmp_path, name, capsys):
    pyrundle.write(tmp_path / "m.rndl", LABELS)
    with pytest.raises(SystemExit) as stop:
        main(["show", str(tmp_path / "m.rndl"), "-o", str(tmp_path / name)])
    assert stop.value.code == 2
    assert "the preview is a PNG image; name it *.png" in capsys.readouterr().err
    assert not (tmp_path / name).exists()


@pytest.mark.parametrize("kind", [str, Path, os.fsencode], ids=["str", "Path", "bytes"])
def test_load_mask_takes_any_file_name(images, kind):
    for name in ("grey.png", "array.npy"):
        assert np.array_equal(load_mask(kind(str(images / name))), LABELS)


def test_stats_table_and_json(tmp_path, capsys):
    folder = stream_folder(tmp_path)
    assert main(["stats", str(folder)]) == 1  # corrupt.rndl fails, the others are listed
    captured = capsys.readouterr()
    assert "corrupt.rndl: Corrupt stream: " in captured.err
    lines = captured.out.splitlines()
    assert lines[0].split() == ["file", "label", "area", "x", "y", "w", "h"]
    good = [line.split() for line in lines[1:] if "good.rndl" in line]
    counts = np.bincount(LABELS.ravel())
    assert [(int(row[1]), int(row[2])) for row in good] == [
        (label, int(counts[label])) for label in np.flatnonzero(counts)]
    assert main(["stats", "--json", str(folder / "good.rndl"), str(folder / "empty.rndl")]) == 0
    report = json.loads(capsys.readouterr().out)
    assert [entry["shape"] for entry in report] == [[60, 72], [0, 4]]
    assert report[1]["labels"] == []
    first = report[0]["labels"][0]
    rows, columns = np.nonzero(LABELS == first["label"])
    assert first["area"] == rows.size
    assert first["box"] == [int(columns.min()), int(rows.min()),
                            int(np.ptp(columns)) + 1, int(np.ptp(rows)) + 1]


@pytest.fixture
def image_tree(tmp_path: Path) -> Path:
    """Label images in a folder and two levels of subfolders."""
    root = tmp_path / "tree"
    for index, folder in enumerate([root, root / "a", root / "a" / "b", root / "c"]):
        folder.mkdir(parents=True, exist_ok=True)
        frombytes("L", (LABELS + index) % 9).save(folder / f"m{index}.png")
        np.save(folder / "same_name.npy", LABELS[index:])
    return root


def test_recursive_folders_keep_their_tree(tmp_path, image_tree, capsys):
    streams, decoded = tmp_path / "streams", tmp_path / "decoded"
    assert main(["encode", "-r", str(image_tree), "-o", str(streams)]) == 0
    sources = sorted(p.relative_to(image_tree) for p in image_tree.rglob("*.*"))
    assert sorted(p.relative_to(streams) for p in streams.rglob("*.rndl")) == [
        p.with_suffix(".rndl") for p in sources]
    assert main(["decode", "--recursive", str(streams), "-o", str(decoded),
                 "--format", "npy"]) == 0
    for source in sources:
        expected = load_mask(image_tree / source)
        assert np.array_equal(np.load(decoded / source.with_suffix(".npy")), expected), source
    assert main(["verify", "-r", str(streams)]) == 0
    assert main(["stats", "-r", "--json", str(streams)]) == 0
    assert "verify: 8 ok, 0 failed" in capsys.readouterr().out
    # Without -r only the top folder is read.
    assert main(["verify", str(streams)]) == 0
    assert "verify: 2 ok, 0 failed" in capsys.readouterr().out


def test_a_file_where_an_output_folder_goes_is_named_and_kept(tmp_path, image_tree, capsys):
    streams = tmp_path / "streams"
    streams.mkdir()
    (streams / "a").write_bytes(b"keep me")
    assert main(["encode", "-r", str(image_tree), "-o", str(streams), "--force"]) == 1
    errors = capsys.readouterr().err
    assert len(errors.splitlines()) == 4 and (streams / "a").read_bytes() == b"keep me"
    assert f"m1.png: cannot make the folder {streams / 'a'}: File exists\n" in errors
    assert f"m2.png: cannot make the folder {streams / 'a' / 'b'}: Not a directory\n" in errors


def test_jobs_give_the_same_files_and_reports(tmp_path, image_tree, capsys):
    results = []
    for jobs in ("1", "3"):
        work = tmp_path / f"jobs{jobs}"
        streams = work / "streams"
        assert main(["encode", "-r", "-j", jobs, str(image_tree), "-o", str(streams)]) == 0
        (streams / "c" / "broken.rndl").write_bytes(b"rndl broken")
        assert main(["decode", "-r", "--jobs", jobs, str(streams), "-o", str(work / "png")]) == 1
        assert main(["verify", "-r", "-j", jobs, str(streams)]) == 1
        files = {p.relative_to(work): p.read_bytes() for p in work.rglob("*") if p.is_file()}
        report = re.sub(r"; [0-9.]+ s$", "", capsys.readouterr().out.replace(str(work), ""),
                        flags=re.MULTILINE)
        results.append((files, report))
    assert results[0] == results[1]
    assert "decode: 8 ok, 1 failed" in results[1][1] and "verify: 8 ok, 1 failed" in results[1][1]


@pytest.mark.parametrize("jobs", ["0", "-2", "many"])
def test_job_counts_below_one_are_usage_errors(jobs, capsys):
    with pytest.raises(SystemExit) as stop:
        main(["verify", "-j", jobs, "x.rndl"])
    assert stop.value.code == 2


WIDE = instance_map(np.uint16, (60, 72))


@pytest.fixture
def wide_images(tmp_path: Path) -> Path:
    """A folder of wide label images: a 16-bit PNG, TIFFs and .npy arrays
    of several dtypes."""
    tifffile = pytest.importorskip("tifffile")
    folder = tmp_path / "wide"
    folder.mkdir()
    Image.fromarray(WIDE).save(folder / "png16.png")
    tifffile.imwrite(folder / "tiff16.tif", WIDE)
    tifffile.imwrite(folder / "tiff32.tiff", instance_map(np.int32, (60, 72)))
    for dtype in ("uint32", "int16", "int64", ">u2"):
        np.save(folder / f"npy_{dtype.strip('>')}{'_be' if '>' in dtype else ''}.npy",
                instance_map(np.dtype(dtype).newbyteorder("="), (60, 72)).astype(dtype))
    return folder


def expected_mask(source: Path) -> np.ndarray:
    """A wide label image as its peer reads it."""
    if source.suffix == ".npy":
        return np.load(source)
    if source.suffix == ".png":
        with Image.open(source) as image:
            return np.asarray(image).astype(np.uint16)
    return pytest.importorskip("tifffile").imread(source)


def test_wide_label_images_to_streams_and_back(tmp_path, wide_images, capsys):
    streams = tmp_path / "streams"
    assert main(["encode", str(wide_images), "-o", str(streams)]) == 0
    assert "encode: 7 ok, 0 failed" in capsys.readouterr().out
    for source in wide_images.iterdir():
        expected = expected_mask(source)
        stream = streams / f"{source.stem}.rndl"
        header = pyrundle.info(stream)
        assert (header["version"], header["dtype"]) == (2, expected.dtype.newbyteorder("=").name)
        assert np.array_equal(pyrundle.read(stream), expected), source.name
    # Back: .npy and TIFF keep every dtype; PNG takes uint16 as 16-bit grey.
    for form in ("npy", "tif"):
        assert main(["decode", str(streams), "-o", str(tmp_path / form), "--format", form]) == 0
        for source in wide_images.iterdir():
            back = load_mask(tmp_path / form / f"{source.stem}.{form}")
            assert back.dtype == pyrundle.read(streams / f"{source.stem}.rndl").dtype
            assert np.array_equal(back, expected_mask(source)), (form, source.name)
    assert main(["decode", str(streams / "png16.rndl"), "-o", str(tmp_path / "back.png")]) == 0
    with Image.open(tmp_path / "back.png") as image:
        assert image.mode.startswith("I;16") and np.array_equal(np.asarray(image), WIDE)
    assert main(["decode", str(streams / "tiff32.rndl"), "-o", str(tmp_path / "x.png")]) == 1
    assert "a int32 mask cannot be a PNG (uint8, uint16 or bool grey); use .tif or .npy" in \
        capsys.readouterr().err
    assert not (tmp_path / "x.png").exists()


def test_a_16_bit_png_keeps_its_16_bits(tmp_path):
    # Labels 1 and 257 share their low byte: a reader that kept 8 bits
    # would merge them.
    mask = np.array([[0, 1, 257, 513], [65535, 256, 1, 0]], np.uint16)
    folder = tmp_path
    Image.fromarray(mask).save(folder / "m.png")
    loaded = load_mask(folder / "m.png")
    assert loaded.dtype == np.uint16 and np.array_equal(loaded, mask)
    assert main(["encode", str(folder / "m.png"), "-o", str(folder / "m.rndl")]) == 0
    assert pyrundle.labels((folder / "m.rndl").read_bytes()) == [0, 1, 256, 257, 513, 65535]


@pytest.mark.parametrize(("options", "version", "interval"), [
    ([], 2, 0), (["--key-row-interval", "7"], 2, 7), (["--version", "2"], 2, 0),
    (["--version", "2", "--key-row-interval", "0"], 2, 0), (["--stream-version", "3"], 3, 0),
    (["--stream-version", "3", "--key-row-interval", "5"], 3, 5),
])
def test_encode_version_and_key_row_options(tmp_path, options, version, interval):
    np.save(tmp_path / "m.npy", WIDE)
    target = tmp_path / "m.rndl"
    assert main(["encode", str(tmp_path / "m.npy"), "-o", str(target), *options]) == 0
    header = pyrundle.info(target)
    assert (header["version"], header["key_row_interval"]) == (version, interval)
    assert np.array_equal(pyrundle.read(target), WIDE)


def test_one_byte_images_take_version_2_when_asked(tmp_path, images):
    target = tmp_path / "grey.rndl"
    assert main(["encode", str(images / "grey.png"), "-o", str(target), "--version", "2",
                 "--key-row-interval", "16"]) == 0
    assert pyrundle.info(target)["version"] == 2
    assert np.array_equal(pyrundle.read(target), LABELS)


def test_wide_refusals_are_per_file_errors(tmp_path, capsys):
    tifffile = pytest.importorskip("tifffile")
    folder = tmp_path / "in"
    folder.mkdir()
    np.save(folder / "wide.npy", WIDE)
    np.save(folder / "float_npy.npy", WIDE.astype(np.float32))
    tifffile.imwrite(folder / "float.tif", WIDE.astype(np.float32))
    tifffile.imwrite(folder / "rgb.tif", np.zeros((8, 8, 3), np.uint8), photometric="rgb")
    Image.new("RGB", (4, 4)).save(folder / "rgb_png.png")
    Image.new("F", (4, 4)).save(folder / "float_pillow.tif")
    (folder / "broken.tif").write_bytes(b"II*\x00 not really")
    assert main(["encode", str(folder), "-o", str(tmp_path / "out"), "--version", "1"]) == 1
    errors = capsys.readouterr().err
    assert "wide.npy: version-1 streams hold one-byte labels only; a uint16 mask needs " \
           "version 2" in errors
    assert "float_npy.npy: a label mask is 2-D with integer labels" in errors
    assert "got shape (60, 72) of float32" in errors
    assert "float.tif: a label mask is 2-D with integer labels" in errors
    assert "rgb.tif: a label mask is 2-D with integer labels" in errors and "(8, 8, 3)" in errors
    assert "rgb_png.png: mode RGB is not a single-channel label image" in errors
    assert "float_pillow.tif: a label mask is 2-D with integer labels" in errors
    assert "broken.tif: not a TIFF image tifffile can read" in errors
    assert not list((tmp_path / "out").glob("*"))
    with pytest.raises(SystemExit) as stop:
        main(["encode", str(folder / "wide.npy"), "-o", "x.rndl", "--key-row-interval", "65536"])
    assert stop.value.code == 2
    assert "not a count of rows from 0 to 65535" in capsys.readouterr().err


@pytest.mark.parametrize("version", [2, 3])
def test_info_stats_verify_and_show_of_wide_labels(tmp_path, capsys, version):
    mask = instance_map(np.int32, (60, 72))
    stream = tmp_path / "wide.rndl"
    pyrundle.write(stream, mask, version=version, key_row_interval=8)
    assert main(["info", str(stream)]) == 0
    row = capsys.readouterr().out.splitlines()[1].split()
    assert row[1:3] == ["60", "72"] and row[-4:-1] == [str(version), "int32", "8"]
    assert main(["info", "--json", str(stream)]) == 0
    report = json.loads(capsys.readouterr().out)[0]
    assert (report["version"], report["dtype"], report["key_row_interval"]) == (version, "int32", 8)
    assert main(["stats", "--json", str(stream)]) == 0
    labels = json.loads(capsys.readouterr().out)[0]["labels"]
    values, counts = np.unique(mask, return_counts=True)
    assert [(entry["label"], entry["area"]) for entry in labels] == list(
        zip(values.tolist(), counts.tolist()))
    assert main(["verify", str(stream)]) == 0
    assert f"OK    {stream}  60x72, {len(values)} labels" in capsys.readouterr().out
    (tmp_path / "damaged.rndl").write_bytes(with_flipped_payload_bit(stream.read_bytes()))
    assert main(["verify", str(tmp_path / "damaged.rndl"), str(stream)]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert re.match(r"FAIL  .*damaged.rndl: Corrupt stream: the checksum 0x[0-9a-f]{8} stored",
                    lines[0]) and lines[1].startswith("OK    ")


def test_show_colours_wide_labels_apart(tmp_path):
    # 1, 257 and 513 share their low byte; each gets a colour of its own.
    mask = np.kron(np.array([[0, 1, 257], [513, 70000, 1]], np.uint32), np.ones((4, 4), np.uint32))
    pyrundle.write(tmp_path / "m.rndl", mask)
    assert main(["show", str(tmp_path / "m.rndl"), "-o", str(tmp_path / "p.png")]) == 0
    with Image.open(tmp_path / "p.png") as image:
        assert image.mode == "RGB"
        pixels = np.asarray(image)
    colours = {int(label): tuple(pixels[mask == label][0]) for label in np.unique(mask)}
    assert all((pixels[mask == label] == colour).all() for label, colour in colours.items())
    assert colours[0] == (0, 0, 0) and len(set(colours.values())) == 5
    # A label up to 255 has the colour the palette of one-byte masks gives it.
    assert list(colours[1]) == preview_palette()[3:6]


def test_real_instance_maps_through_the_command_line(tmp_path, real_masks16_files,
                                                     real_instance_maps, capsys):
    """The real 16-bit PNG and uint32 .npy, read in place: encoded, checked,
    counted and decoded back to identical pixels."""
    streams = tmp_path / "streams"
    sources = [str(path) for path in real_masks16_files.values()]
    assert main(["encode", *sources, "-o", str(streams), "-j", "2"]) == 0
    assert main(["verify", str(streams)]) == 0
    assert "verify: 2 ok, 0 failed" in capsys.readouterr().out
    assert main(["stats", "--json", str(streams)]) == 0
    report = {Path(entry["file"]).stem: entry for entry in json.loads(capsys.readouterr().out)}
    for name, mask in real_instance_maps.items():
        stem = Path(name).stem
        values, counts = np.unique(mask, return_counts=True)
        assert [(entry["label"], entry["area"]) for entry in report[stem]["labels"]] == list(
            zip(values.tolist(), counts.tolist())), name
        assert pyrundle.info(streams / f"{stem}.rndl")["dtype"] == mask.dtype.name
    assert main(["decode", str(streams), "-o", str(tmp_path / "npy"), "--format", "npy"]) == 0
    assert main(["decode", str(streams), "-o", str(tmp_path / "tif"), "--format", "tif"]) == 0
    for name, mask in real_instance_maps.items():
        stem = Path(name).stem
        for back in (np.load(tmp_path / "npy" / f"{stem}.npy"),
                     load_mask(tmp_path / "tif" / f"{stem}.tif")):
            assert back.dtype == mask.dtype and np.array_equal(back, mask), name
    png = next(path for path in real_masks16_files.values() if path.suffix == ".png")
    assert main(["decode", str(streams / f"{png.stem}.rndl"), "-o", str(tmp_path / "b.png")]) == 0
    assert np.array_equal(load_mask(tmp_path / "b.png"), load_mask(png))
    assert main(["show", str(streams / f"{png.stem}.rndl"), "-o", str(tmp_path / "s.png")]) == 0


@pytest.fixture
def linked_tree(tmp_path: Path) -> Path:
    """A dataset whose train/ and val/ hold a symbolic and a hard link into
    all/, under the same base names."""
    root = tmp_path / "ds"
    for part in ("all", "train", "val"):
        (root / part).mkdir(parents=True)
    np.save(root / "all" / "a.npy", np.eye(4, dtype=np.uint16))
    np.save(root / "all" / "b.npy", 2 * np.eye(4, dtype=np.uint16))
    (root / "train" / "a.npy").symlink_to(Path("..") / "all" / "a.npy")
    os.link(root / "all" / "b.npy", root / "val" / "b.npy")
    return root


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_recursive_runs_keep_linked_files_at_their_own_places(tmp_path, linked_tree, capsys,
                                                              jobs):
    out = tmp_path / "out"
    assert main(["encode", str(linked_tree), "-r", "-o", str(out), "-j", jobs]) == 0
    assert capsys.readouterr().out.startswith("encode: 4 ok, 0 failed")
    expected = {"all/a": 1, "all/b": 2, "train/a": 1, "val/b": 2}
    for name, value in expected.items():
        assert np.array_equal(pyrundle.read(out / f"{name}.rndl"), value * np.eye(4))
    back = tmp_path / "back"
    assert main(["decode", str(out), "-r", "-o", str(back), "--format", "npy", "-j", jobs]) == 0
    assert capsys.readouterr().out.startswith("decode: 4 ok, 0 failed")
    for name, value in expected.items():
        assert np.array_equal(np.load(back / f"{name}.npy"), value * np.eye(4))


def test_a_link_named_beside_its_file_is_its_own_input(tmp_path, linked_tree, capsys):
    """Two names of one file in one folder give two outputs, each named after
    its input; only the very same path named twice is done once."""
    folder = linked_tree / "all"
    (folder / "c.npy").symlink_to("a.npy")
    os.link(folder / "b.npy", folder / "d.npy")
    out = tmp_path / "out"
    assert main(["encode", str(folder), str(folder / "a.npy"), "-o", str(out)]) == 0
    assert capsys.readouterr().out.startswith("encode: 4 ok, 0 failed")
    assert sorted(path.name for path in out.iterdir()) == ["a.rndl", "b.rndl", "c.rndl", "d.rndl"]


# (dtype, values) of masks whose dtype .npy and TIFF keep
KEPT_DTYPES = [
    (np.int8, [[-1, 0], [5, -128]]),
    (np.int16, [[-1, 0], [5, -30000]]),
    (np.uint8, [[255, 0], [5, 128]]),
    (np.bool_, [[True, False], [False, True]]),
]


@pytest.mark.parametrize("suffix", [".npy", ".tif"])
@pytest.mark.parametrize(("dtype", "values"), KEPT_DTYPES, ids=[d.__name__ for d, _ in KEPT_DTYPES])
def test_a_round_trip_through_the_command_line_keeps_the_dtype(tmp_path, dtype, values, suffix):
    mask = np.array(values, dtype)
    source = tmp_path / f"m{suffix}"
    if suffix == ".npy":
        np.save(source, mask)
    else:
        import tifffile
        tifffile.imwrite(source, mask)
    assert main(["encode", str(source), "-o", str(tmp_path / "m.rndl")]) == 0
    for back in ("back.npy", "back.tif"):
        assert main(["decode", str(tmp_path / "m.rndl"), "-o", str(tmp_path / back)]) == 0
    for restored in (np.load(tmp_path / "back.npy"), load_mask(tmp_path / "back.tif")):
        assert restored.dtype == dtype and restored.tolist() == values


def test_version_1_asked_for_stores_int8_as_its_bytes(tmp_path):
    np.save(tmp_path / "m.npy", np.array([[-1, 3]], np.int8))
    assert main(["encode", str(tmp_path / "m.npy"), "-o", str(tmp_path / "m.rndl"),
                 "--version", "1"]) == 0
    assert pyrundle.info(tmp_path / "m.rndl")["version"] == 1
    assert pyrundle.read(tmp_path / "m.rndl").tolist() == [[255, 3]]


@pytest.mark.parametrize("interval", ["8", "1"])
def test_key_rows_with_version_1_name_the_options(tmp_path, capsys, interval):
    np.save(tmp_path / "m.npy", np.zeros((4, 4), np.uint8))
    with pytest.raises(SystemExit) as exited:
        main(["encode", str(tmp_path / "m.npy"), "-o", str(tmp_path / "m.rndl"),
              "--version", "1", "--key-row-interval", interval])
    assert exited.value.code == 2
    error = capsys.readouterr().err
    assert "--key-row-interval needs --stream-version 2 or 3" in error and "version=2" not in error
    assert not (tmp_path / "m.rndl").exists()


def odd_names(folder: Path) -> list[Path]:
    """Streams under a name with a newline, a tab, a byte that is not UTF-8
    and a non-ASCII letter."""
    names = [b"new\nline.rndl", b"tab\tbed.rndl", b"bad\xff.rndl", "caf\u00e9.rndl".encode()]
    paths = []
    for name in names:
        path = Path(os.fsdecode(os.path.join(os.fsencode(folder), name)))
        pyrundle.write(path, LABELS)
        paths.append(path)
    return paths


def test_odd_file_names_stay_on_their_lines_and_in_one_form(tmp_path, capsys):
    folder = tmp_path / "odd"
    folder.mkdir()
    odd_names(folder)
    (folder / "broken\nfile.rndl").write_bytes(b"rndl broken")
    shown_names = ["new\\nline.rndl", "tab\\tbed.rndl", "bad\\xff.rndl", "caf\u00e9.rndl"]
    for command in (["info", str(folder), "--json"], ["stats", str(folder), "--json"]):
        main(command)
        listed = [Path(entry["file"]).name for entry in json.loads(capsys.readouterr().out)]
        assert sorted(listed) == sorted(shown_names)
    for command in (["info", str(folder)], ["stats", str(folder)], ["verify", str(folder)]):
        assert main(command) == 1
        captured = capsys.readouterr()
        for line in (captured.out + captured.err).splitlines():
            # every line of a file's report or table names it whole
            assert not line.startswith(("line.rndl", "bed.rndl", "file.rndl"))
        assert "broken\\nfile.rndl" in captured.out + captured.err
    main(["verify", str(folder)])
    verdicts = capsys.readouterr().out.splitlines()
    assert sum(line.startswith("OK    ") for line in verdicts) == 4
    assert sum(line.startswith("FAIL  ") for line in verdicts) == 1


@pytest.mark.parametrize("command", ["verify", "info", "stats"])
def test_a_narrow_output_encoding_escapes_names(tmp_path, command):
    folder = tmp_path / "odd"
    folder.mkdir()
    odd_names(folder)
    done = subprocess.run([sys.executable, "-m", "pyrundle", command, str(folder)],
                          capture_output=True,
                          env={**os.environ, "PYTHONIOENCODING": "ascii"})
    assert done.returncode == 0, done.stderr
    assert b"Traceback" not in done.stderr
    assert b"caf\\xe9.rndl" in done.stdout


INTERRUPTED_RUN = """
import numpy as np, sys
from pathlib import Path
folder = Path(sys.argv[1])
folder.mkdir()
rng = np.random.default_rng(5)
for index in range(40):
    np.save(folder / f"{index:02}.npy", rng.integers(0, 60000, (1200, 1200), np.uint16))
"""


@pytest.mark.parametrize("presses", [1, 2])
def test_ctrl_c_with_jobs_exits_130_and_leaves_no_temporary_files(tmp_path, presses):
    import signal
    import time
    subprocess.run([sys.executable, "-c", INTERRUPTED_RUN, str(tmp_path / "in")], check=True)
    for trial in range(3):  # each Ctrl-C lands at another point of the work
        out = tmp_path / f"out{trial}"
        run = subprocess.Popen([sys.executable, "-m", "pyrundle", "encode", str(tmp_path / "in"),
                                "-o", str(out), "-j", "2"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not (out.is_dir() and any(out.glob("*.rndl"))) and time.monotonic() < deadline:
            time.sleep(0.01)
        for _ in range(presses):
            run.send_signal(signal.SIGINT)
            time.sleep(0.02)
        _, error = run.communicate(timeout=120)
        assert run.returncode == 130, error
        assert error == b"interrupted\n"
        assert list(out.glob(".rundle-*")) == []
        assert len(list(out.glob("*.rndl"))) < 40  # stopped, not run to the end
        for stream in out.glob("*.rndl"):  # every output there is whole
            assert pyrundle.read(stream).shape == (1200, 1200)
