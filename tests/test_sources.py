"""Files where users give them: the statistics take a file name as ``info``
does, ``read`` takes a band of rows, and ``read``, ``write`` and ``info``
take open binary file objects as Pillow, tifffile and NumPy do."""

from __future__ import annotations

import io

import numpy as np
import pytest

import pyrundle

MASK = np.kron(np.arange(12, dtype=np.uint16).reshape(4, 3), np.ones((3, 2), np.uint16))


@pytest.mark.parametrize("version", [1, 2, 3])
def test_statistics_take_file_names(tmp_path, version):
    mask = MASK.astype(np.uint8) if version == 1 else MASK
    path = tmp_path / "mask.rndl"
    pyrundle.write(path, mask, version=version)
    stream = path.read_bytes()
    for function in (pyrundle.labels, pyrundle.areas, pyrundle.boxes, pyrundle.summaries):
        for name in (path, str(path)):
            assert function(name) == function(stream), (function, name)
    with pytest.raises(FileNotFoundError):
        pyrundle.labels(tmp_path / "missing.rndl")
    path.write_bytes(stream[:-3])
    with pytest.raises(pyrundle.StreamReadError, match=f"^Error while reading file {path}: "
                                                       "a version-.* cut short"):
        pyrundle.areas(path)


@pytest.mark.parametrize("version", [1, 2, 3])
def test_read_takes_a_band_of_rows(tmp_path, version):
    mask = MASK.astype(np.uint8) if version == 1 else MASK
    path = tmp_path / "mask.rndl"
    pyrundle.write(path, mask, version=version, key_row_interval=None if version == 1 else 4)
    for rows in (slice(0, 1), slice(5, 9), slice(10, None), slice(-2, None), slice(3, 3)):
        assert np.array_equal(pyrundle.read(path, rows=rows), mask[rows]), rows
    with pytest.raises(ValueError, match="step"):
        pyrundle.read(path, rows=slice(0, 4, 2))


@pytest.mark.parametrize("version", [1, 2, 3])
def test_file_objects(tmp_path, version):
    mask = MASK.astype(np.uint8) if version == 1 else MASK
    memory = io.BytesIO()
    pyrundle.write(memory, mask, version=version)
    assert memory.getvalue() == pyrundle.encode(mask, version=version)
    memory.seek(0)
    assert np.array_equal(pyrundle.read(memory), mask)
    memory.seek(0)
    assert pyrundle.info(memory) == pyrundle.info_buffer(memory.getvalue())
    path = tmp_path / "mask.rndl"
    with open(path, "wb") as handle:
        handle.write(b"head")
        pyrundle.write(handle, mask, version=version)
    with open(path, "rb") as handle:
        assert handle.read(4) == b"head"
        assert np.array_equal(pyrundle.read(handle, rows=slice(2, 5)), mask[2:5])
    with open(path, "r", encoding="latin-1") as text:
        with pytest.raises(TypeError, match=r"opened in binary mode \('rb'\); its read\(\) "
                                            "gave str"):
            pyrundle.read(text)
    with pytest.raises(ValueError, match="not a rundle stream"):
        pyrundle.read(io.BytesIO(b"\x89PNG\r\n\x1a\n" + bytes(40)))
