"""Header inspection: the four acceptance checks in order, the header
dictionary, the read-error wrapping and the file errors of `info`, and
stream buffers of every layout for `info_buffer`."""

from __future__ import annotations

import os
import stat

import numpy as np
import pytest

import _pyrundle
from conftest import run_unprivileged
from stream_model import header_bytes

MISSING_HEADER = "Data is not a valid rundle file. Header is missing."
NOT_ALIGNED = "Data is not aligned."
BAD_MAGIC = "File is not a valid rundle file."
BAD_VERSION = "This file was created with a different version of rundle."

VALID_HEADER = header_bytes(2, 3, 3, 3, 3, 4)

# (case, stream bytes, message or None when all four checks pass)
ACCEPTANCE_CASES = [
    ("empty", b"", MISSING_HEADER),
    ("19 bytes of a valid header", VALID_HEADER[:19], MISSING_HEADER),
    ("19 bytes, wrong magic too", b"x" * 19, MISSING_HEADER),
    ("21 bytes", VALID_HEADER + b"\0", NOT_ALIGNED),
    ("27 bytes, wrong magic", b"x" * 27, NOT_ALIGNED),
    ("29 bytes", VALID_HEADER + bytes(9), NOT_ALIGNED),
    ("28 bytes, wrong magic", b"x" * 28, BAD_MAGIC),
    ("magic with a capital L", b"rndL" + VALID_HEADER[4:], BAD_MAGIC),
    ("wrong magic and version", b"RNDL\x02" + VALID_HEADER[5:], BAD_MAGIC),
    ("version 0", VALID_HEADER[:4] + b"\x00" + VALID_HEADER[5:], BAD_VERSION),
    ("version 2", VALID_HEADER[:4] + b"\x02" + VALID_HEADER[5:], BAD_VERSION),
    ("exactly 20 bytes", VALID_HEADER, None),
    ("28 bytes", VALID_HEADER + bytes(8), None),
    ("1004 bytes of garbage payload", VALID_HEADER + bytes(range(256)) * 3 + bytes(216), None),
]
EXPECTED_DICT = {"symbol_bit_width": 2, "count_bit_width": 3, "unique_symbols_count": 3,
                 "line_count_bit_width": 3, "shape": (3, 4)}


@pytest.mark.parametrize(("case", "stream", "message"), ACCEPTANCE_CASES,
                         ids=[case[0] for case in ACCEPTANCE_CASES])
def test_acceptance_checks_through_both_functions(tmp_path, case, stream, message):
    path = tmp_path / "stream.rndl"
    path.write_bytes(stream)
    if message is None:
        assert _pyrundle.info_buffer(stream) == EXPECTED_DICT
        assert _pyrundle.info(str(path)) == EXPECTED_DICT
        return
    with pytest.raises(ValueError) as from_buffer:
        _pyrundle.info_buffer(stream)
    assert str(from_buffer.value) == message
    with pytest.raises(ValueError) as from_file:
        _pyrundle.info(str(path))
    assert str(from_file.value) == f"Error while reading file {path}: {message}"


def test_dictionary_keys_order_and_types():
    stream = header_bytes(255, 64, 70, 4_000_000_000, 0, 7)
    result = _pyrundle.info_buffer(stream)
    assert list(result) == ["symbol_bit_width", "count_bit_width", "unique_symbols_count",
                            "line_count_bit_width", "shape"]
    # Fields are reported as they stand, however implausible.
    assert result == {"symbol_bit_width": 255, "count_bit_width": 64,
                      "unique_symbols_count": 4_000_000_000, "line_count_bit_width": 70,
                      "shape": (0, 7)}
    assert type(result["shape"]) is tuple


def test_name_is_reported_exactly_as_passed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "mask.bin").write_bytes(bytes(12))
    with pytest.raises(ValueError) as error:
        _pyrundle.info("./mask.bin")
    assert str(error.value) == f"Error while reading file ./mask.bin: {MISSING_HEADER}"


@pytest.mark.parametrize("convert", [str, os.fsencode, lambda p: bytearray(os.fsencode(p))],
                         ids=["str", "bytes", "bytearray"])
def test_filename_types(tmp_path, convert):
    path = tmp_path / "ünïcode name.rndl"
    path.write_bytes(VALID_HEADER)
    assert _pyrundle.info(convert(str(path))) == EXPECTED_DICT


def fifo(tmp_path):
    path = tmp_path / "pipe"
    os.mkfifo(path)
    return str(path)


# (case, function making the path, the text after the read-error prefix)
FILE_ERRORS = [
    ("missing", lambda tmp: str(tmp / "missing.rndl"), "No such file or directory"),
    ("missing folder", lambda tmp: str(tmp / "no" / "such.rndl"), "No such file or directory"),
    ("directory", lambda tmp: str(tmp), "Is a directory"),
    ("FIFO, which must not block", fifo, "Not a regular file"),
    ("character device", lambda tmp: "/dev/null", "Not a regular file"),
    ("null byte in the name", lambda tmp: str(tmp / "a\0b"), "the file name contains a null byte"),
]


@pytest.mark.parametrize(("case", "make_path", "reason"), FILE_ERRORS,
                         ids=[case[0] for case in FILE_ERRORS])
def test_files_that_cannot_be_read(tmp_path, case, make_path, reason):
    path = make_path(tmp_path)
    for function in (_pyrundle.info, _pyrundle.read):
        with pytest.raises(ValueError) as error:
            function(path)
        shown = path.replace("\0", "\\x00")
        assert str(error.value) == f"Error while reading file {shown}: {reason}"


def test_file_without_read_permission(shared_folder):
    path = shared_folder / "locked.rndl"
    path.write_bytes(VALID_HEADER)
    path.chmod(0)
    result = run_unprivileged(
        "import _pyrundle\n"
        "for function in (_pyrundle.info, _pyrundle.read):\n"
        "    try:\n"
        f"        function({str(path)!r})\n"
        "    except ValueError as error:\n"
        "        print(error)\n")
    assert result.stdout.splitlines() == [
        f"Error while reading file {path}: Permission denied"] * 2, result.stderr


def test_wrong_argument_types():
    for function, argument in [(_pyrundle.info, 3), (_pyrundle.info, None),
                               (_pyrundle.info_buffer, 3), (_pyrundle.info_buffer, "text")]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            function(argument)


# Stream buffers of other layouts: one-byte elements are read in C order,
# wider elements are refused.
def stream_layouts():
    stream = VALID_HEADER + bytes(8)
    array = np.frombuffer(stream, dtype=np.uint8)
    doubled = np.repeat(array, 2)[::2]  # same bytes, stride 2
    reversed_copy = np.frombuffer(stream[::-1], dtype=np.uint8)[::-1]  # negative stride
    return [
        ("bytes", stream),
        ("bytearray", bytearray(stream)),
        ("memoryview", memoryview(stream)),
        ("uint8 array", array),
        ("2-D uint8 array", array.reshape(4, 7)),
        ("int8 array", array.view(np.int8)),
        ("strided view", doubled),
        ("negative stride", reversed_copy),
        ("read-only memoryview of a bytearray", memoryview(bytearray(stream)).toreadonly()),
    ]


@pytest.mark.parametrize(("case", "buffer"), stream_layouts(),
                         ids=[case for case, _ in stream_layouts()])
def test_stream_buffers_of_one_byte_elements(case, buffer):
    assert _pyrundle.info_buffer(buffer) == EXPECTED_DICT


@pytest.mark.parametrize("dtype", [np.uint16, np.int32, np.float64])
def test_stream_buffers_of_wider_elements_are_refused(dtype):
    words = np.zeros(28, dtype=dtype)
    with pytest.raises(ValueError, match=r"Stream buffer must hold single bytes, got elements of "
                                         rf"{np.dtype(dtype).itemsize} bytes"):
        _pyrundle.info_buffer(words)
