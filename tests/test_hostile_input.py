"""Hostile input through the Python API: every function with wrong
arguments, streams truncated, padded, bit-flipped and header-mangled,
memory-mapped and read-only inputs, and files that change while read.
The answer is always the right mask or a clear exception."""

from __future__ import annotations

import mmap
import os
import threading

import numpy as np
import pytest

import _pyrundle

MASK = np.kron(np.arange(12, dtype=np.uint8).reshape(3, 4), np.ones((5, 7), np.uint8))
STREAM = _pyrundle.encode(MASK)
INCOMPATIBLE = "incompatible function arguments"

# (case, function, positional arguments, keyword arguments)
BAD_CALLS = [
    (name, function, args, kwargs)
    for function, good in [
        (_pyrundle.write, ("f.rndl", MASK)),
        (_pyrundle.encode, (MASK,)),
        (_pyrundle.read, ("f.rndl",)),
        (_pyrundle.decode, (STREAM,)),
        (_pyrundle.info, ("f.rndl",)),
        (_pyrundle.info_buffer, (STREAM,)),
    ]
    for name, args, kwargs in [
        (f"{function.__name__}: missing", good[:-1], {}),
        (f"{function.__name__}: surplus", good + (1,), {}),
        (f"{function.__name__}: None", (None,) * len(good), {}),
        (f"{function.__name__}: int", (7,) * len(good), {}),
        (f"{function.__name__}: float", (1.5,) * len(good), {}),
        (f"{function.__name__}: list", ([1, 2],) * len(good), {}),
        (f"{function.__name__}: unknown keyword", good, {"level": 3}),
    ]
]


@pytest.mark.parametrize(("case", "function", "args", "kwargs"), BAD_CALLS,
                         ids=[c[0] for c in BAD_CALLS])
def test_wrong_arguments_raise_type_error(tmp_path, monkeypatch, case, function, args, kwargs):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        function(*args, **kwargs)
    assert list(tmp_path.iterdir()) == []


KNOWN_MESSAGES = ("Data is not a valid rundle file. Header is missing.", "Data is not aligned.",
                  "File is not a valid rundle file.",
                  "This file was created with a different version of rundle.",
                  "Corrupt stream: ")


def decode_or_refuse(data: bytes):
    """The decoded array, or None after a ValueError with one of our messages."""
    try:
        result = _pyrundle.decode(data)
    except ValueError as error:
        assert str(error).startswith(KNOWN_MESSAGES), str(error)
        return None
    height, width = (int.from_bytes(data[i:i + 4], "little") for i in (12, 16))
    assert result.shape == (height, width) and result.dtype == np.uint8
    return result


def test_every_truncation_is_refused():
    for length in range(len(STREAM)):
        assert decode_or_refuse(STREAM[:length]) is None, length


@pytest.mark.parametrize("padding", [8, 16, 800])
def test_padding_by_whole_words_is_ignored(padding):
    assert np.array_equal(_pyrundle.decode(STREAM + b"\xff" * padding), MASK)


@pytest.mark.parametrize("padding", [1, 7, 9])
def test_padding_by_partial_words_is_refused(padding):
    with pytest.raises(ValueError, match="^Data is not aligned.$"):
        _pyrundle.decode(STREAM + bytes(padding))


def test_every_bit_flip_decodes_or_is_refused():
    # Without a checksum a flipped payload bit may decode to another valid
    # mask; it must never crash or read out of bounds.
    refused = 0
    for bit in range(8 * len(STREAM)):
        flipped = bytearray(STREAM)
        flipped[bit // 8] ^= 1 << (bit % 8)
        refused += decode_or_refuse(bytes(flipped)) is None
    assert refused > 8 * 20 - 40  # the header's bits are nearly all fatal


@pytest.mark.parametrize("offset", range(5, 20))
@pytest.mark.parametrize("value", [0, 1, 63, 64, 127, 255])
def test_header_mangling(offset, value):
    mangled = bytearray(STREAM)
    mangled[offset] = value
    decode_or_refuse(bytes(mangled))


def test_memory_mapped_inputs(tmp_path):
    raw = tmp_path / "mask.raw"
    MASK.tofile(raw)
    mapped_mask = np.memmap(raw, dtype=np.uint8, mode="r", shape=MASK.shape)
    assert _pyrundle.encode(mapped_mask) == STREAM
    stream_file = tmp_path / "mask.rndl"
    stream_file.write_bytes(STREAM)
    with open(stream_file, "rb") as handle, \
            mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        assert np.array_equal(_pyrundle.decode(mapped), MASK)
        assert _pyrundle.info_buffer(mapped)["shape"] == MASK.shape


def test_read_only_inputs():
    frozen = MASK.copy()
    frozen.flags.writeable = False
    assert _pyrundle.encode(frozen) == STREAM
    assert _pyrundle.encode(memoryview(frozen)) == STREAM
    assert np.array_equal(_pyrundle.decode(memoryview(STREAM)), MASK)


@pytest.mark.parametrize(("buffer", "message"), [
    (np.frombuffer(STREAM, np.uint8).reshape(-1, 4)[:, :2], "Data is not aligned."),
    (np.zeros((), np.uint8), "Data is not a valid rundle file. Header is missing."),
    (np.frombuffer(STREAM, np.uint8).reshape(4, -1, 1)[..., 0], None),
])
def test_stream_buffers_of_other_dimensions(buffer, message):
    if message is None:
        assert np.array_equal(_pyrundle.decode(buffer), MASK)
        return
    with pytest.raises(ValueError, match=f"^{message}$"):
        _pyrundle.decode(buffer)


def test_empty_file(tmp_path):
    path = tmp_path / "empty.rndl"
    path.touch()
    for function in (_pyrundle.read, _pyrundle.info):
        with pytest.raises(ValueError) as error:
            function(str(path))
        assert str(error.value) == (f"Error while reading file {path}: "
                                    "Data is not a valid rundle file. Header is missing.")


def test_a_fifo_with_a_writer_is_refused_without_reading(tmp_path):
    path = tmp_path / "pipe"
    os.mkfifo(path)
    writer = os.open(path, os.O_RDWR)  # a writer is present, so an open would not block
    try:
        with pytest.raises(ValueError, match="Not a regular file$"):
            _pyrundle.read(str(path))
    finally:
        os.close(writer)


def test_files_that_shrink_while_read_never_give_zeros(tmp_path):
    # A large stream is read while another thread truncates the file. Each
    # attempt must give the right mask or an error; never a mask with zeros.
    big = np.kron(np.random.default_rng(1).integers(1, 200, (512, 512), dtype=np.uint8),
                  np.ones((8, 8), np.uint8))
    stream = _pyrundle.encode(big)
    path = tmp_path / "changing.rndl"
    outcomes = set()
    for _ in range(10):
        path.write_bytes(stream)
        truncator = threading.Thread(target=os.truncate, args=(path, 36))
        truncator.start()
        try:
            result = _pyrundle.read(str(path))
        except ValueError as error:
            message = str(error)
            assert message.startswith(f"Error while reading file {path}: ") or \
                message.startswith("Corrupt stream: "), message
            outcomes.add("refused")
        else:
            assert np.array_equal(result, big)
            outcomes.add("decoded")
        truncator.join()
    assert outcomes
