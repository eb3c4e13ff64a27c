"""The command line's output rules: a stream is never named as an image,
an unknown option gets its command's usage, the key row option names the
version option, a folder of mixed label types decodes with a format per
file, verify compares streams with their sources, JSON keeps small arrays
on one line, and info shows the fields each version has."""

from __future__ import annotations

import json

import numpy as np
import pytest
from PIL import Image

import pyrundle
from conftest import instance_map
from pyrundle.cli import main
from pyrundle.images import load_mask

LABELS = np.kron(np.arange(6, dtype=np.uint8).reshape(2, 3), np.ones((4, 5), np.uint8))


@pytest.mark.parametrize("name", ["x.png", "x.PNG", "x.tif", "x.npy", "x.bmp"])
def test_encode_refuses_an_image_name_for_a_stream(tmp_path, capsys, name):
    np.save(tmp_path / "m.npy", LABELS)
    assert main(["encode", str(tmp_path / "m.npy"), "-o", str(tmp_path / name)]) == 2
    error = capsys.readouterr().err
    assert f"encode writes rundle streams, not {name[1:]} files: name the output " \
           f"{tmp_path / 'x.rndl'}" in error
    assert not (tmp_path / name).exists()


@pytest.mark.parametrize("command", ["info", "stats", "encode", "decode", "verify", "show"])
def test_an_unknown_option_gets_its_commands_usage(tmp_path, capsys, command):
    with pytest.raises(SystemExit) as stop:
        main([command, "a.rndl", "-o", "b.png", "--frobnicate"]
             if command in ("encode", "decode", "show") else [command, "a.rndl", "--frobnicate"])
    assert stop.value.code == 2
    error = capsys.readouterr().err
    assert error.startswith(f"usage: pyrundle {command} ")
    assert f"pyrundle {command}: error: unrecognized arguments: --frobnicate" in error


def test_key_rows_on_one_byte_labels_name_the_version_option(tmp_path, capsys):
    np.save(tmp_path / "m.npy", LABELS)
    out = tmp_path / "m.rndl"
    assert main(["encode", str(tmp_path / "m.npy"), "-o", str(out),
                 "--key-row-interval", "2"]) == 1
    error = capsys.readouterr().err
    assert "--key-row-interval needs --stream-version 2 or 3 for uint8 labels" in error
    assert "version=2" not in error and not out.exists()
    assert main(["encode", str(tmp_path / "m.npy"), "-o", str(out), "--key-row-interval", "2",
                 "--stream-version", "2"]) == 0
    assert pyrundle.info(out)["key_row_interval"] == 2


def test_decode_of_mixed_label_types_with_a_format_per_file(tmp_path, capsys):
    streams = tmp_path / "streams"
    streams.mkdir()
    masks = {"byte": LABELS, "wide": LABELS.astype(np.uint16) * 300,
             "cells": instance_map(np.uint32, (20, 30)), "signed": instance_map(np.int16, (9, 7))}
    for name, mask in masks.items():
        pyrundle.write(streams / f"{name}.rndl", mask)
    assert main(["decode", str(streams), "-o", str(tmp_path / "png"), "--format", "png"]) == 1
    assert "cells.rndl: a uint32 mask cannot be a PNG" in capsys.readouterr().err
    out = tmp_path / "auto"
    assert main(["decode", str(streams), "-o", str(out), "--format", "auto"]) == 0
    assert sorted(path.name for path in out.iterdir()) == [
        "byte.png", "cells.tif", "signed.tif", "wide.png"]
    for name, mask in masks.items():
        written = next(out.glob(f"{name}.*"))
        back = load_mask(written)
        assert back.dtype == mask.dtype and np.array_equal(back, mask), name
    assert main(["decode", str(streams / "cells.rndl"), "-o", str(tmp_path / "one"),
                 "--format", "auto"]) == 0
    assert np.array_equal(load_mask(tmp_path / "one.tif"), masks["cells"])
    assert main(["decode", str(streams / "cells.rndl"), "-o", str(tmp_path / "two.npy"),
                 "--format", "auto"]) == 0
    assert np.array_equal(np.load(tmp_path / "two.npy"), masks["cells"])


def test_verify_against_the_sources(tmp_path, capsys):
    sources, streams = tmp_path / "sources", tmp_path / "streams"
    (sources / "sub").mkdir(parents=True)
    Image.fromarray(LABELS).save(sources / "grey.png")
    np.save(sources / "sub" / "wide.npy", instance_map(np.uint32, (20, 30)))
    np.save(sources / "changed.npy", LABELS)
    assert main(["encode", str(sources), "-r", "-o", str(streams)]) == 0
    changed = LABELS.copy()
    changed[0, :3] = 9
    np.save(sources / "changed.npy", changed)
    np.save(sources / "lonely.npy", LABELS)
    pyrundle.write(streams / "orphan.rndl", LABELS)
    capsys.readouterr()
    assert main(["verify", "-r", str(streams), "--against", str(sources)]) == 1
    lines = sorted(capsys.readouterr().out.splitlines())
    assert any(line.startswith(f"FAIL  {streams / 'changed.rndl'}: 3 pixels differ from the "
                               f"source ({sources / 'changed.npy'})") for line in lines), lines
    assert any(line.startswith(f"FAIL  {streams / 'orphan.rndl'}: no source named "
                               f"{sources / 'orphan'}.*") for line in lines), lines
    assert any(line.startswith(f"OK    {streams / 'grey.rndl'}") and
               line.endswith(f"same as {sources / 'grey.png'}") for line in lines), lines
    assert any(line.startswith(f"OK    {streams / 'sub' / 'wide.rndl'}") and
               line.endswith(f"same as {sources / 'sub' / 'wide.npy'}") for line in lines)
    assert main(["verify", str(streams / "grey.rndl"), "--against",
                 str(sources / "grey.png")]) == 2
    assert "--against takes a folder" in capsys.readouterr().err


def test_json_keeps_small_arrays_on_one_line_and_info_the_fields_of_each_version(
        tmp_path, capsys):
    for version in (1, 2, 3):
        pyrundle.write(tmp_path / f"v{version}.rndl", LABELS, version=version)
    names = [str(tmp_path / f"v{version}.rndl") for version in (1, 2, 3)]
    assert main(["stats", "--json", names[0]]) == 0
    text = capsys.readouterr().out
    assert '{"label": 0, "area": 20, "box": [0, 0, 5, 4]}' in text
    assert len(text.splitlines()) == 8 + 6  # brackets, the file's keys, a line per label
    assert main(["info", "--json", *names]) == 0
    text = capsys.readouterr().out
    report = json.loads(text)
    assert len(text.splitlines()) == 2 + 3
    widths = {"symbol_bit_width", "count_bit_width", "line_count_bit_width"}
    assert [widths <= set(entry) for entry in report] == [True, True, False]
    assert report[2] == {"file": names[2], "unique_symbols_count": 6, "shape": [8, 15],
                         "version": 3, "dtype": "uint8", "key_row_interval": 0,
                         "bytes": (tmp_path / "v3.rndl").stat().st_size}
    assert main(["info", names[2]]) == 0
    row = capsys.readouterr().out.splitlines()[1].split()
    assert row[1:7] == ["8", "15", "6", "-", "-", "-"]
