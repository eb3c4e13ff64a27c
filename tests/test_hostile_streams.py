"""Hostile streams through every entry point that takes one, for every
version: each is refused with a ValueError that names the fault (never a
crash, never a mask other than the encoded one), a decoding on several
threads refuses it with the message of a decoding on one, and a header
that asks for a huge mask is refused before any memory is taken for it.
The module's functions with wrong arguments, and version-1 streams through
them truncated, padded, bit-flipped and header-mangled, memory-mapped and
read-only, and files that change while read; versions 2 and 3 (one mask,
key rows 3 and 6) through every function of the package. (Hostile files
through the command line: test_cli_hostile_files.py; the package's own
file errors: test_package_files.py.)"""

from __future__ import annotations

import mmap
import os
import re
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

import _pyrundle
import pyrundle
from stream_model import (encode_model_v2, header_bytes, header_bytes_v2, resealed,
                          with_checksum)
from stream_model_v3 import encode_model_v3


# The module's functions: wrong arguments, and version-1 streams.

MASK_V1 = np.kron(np.arange(12, dtype=np.uint8).reshape(3, 4), np.ones((5, 7), np.uint8))
STREAM_V1 = _pyrundle.encode(MASK_V1)
INCOMPATIBLE = "incompatible function arguments"

# (case, function, positional arguments, keyword arguments)
BAD_CALLS = [
    (name, function, args, kwargs)
    for function, good in [
        (_pyrundle.write, ("f.rndl", MASK_V1)),
        (_pyrundle.encode, (MASK_V1,)),
        (_pyrundle.read, ("f.rndl",)),
        (_pyrundle.decode, (STREAM_V1,)),
        (_pyrundle.info, ("f.rndl",)),
        (_pyrundle.info_buffer, (STREAM_V1,)),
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


def test_every_truncation_of_a_version_1_stream_is_refused():
    for length in range(len(STREAM_V1)):
        assert decode_or_refuse(STREAM_V1[:length]) is None, length


@pytest.mark.parametrize("padding", [8, 16, 800])
def test_padding_by_whole_words_is_ignored(padding):
    assert np.array_equal(_pyrundle.decode(STREAM_V1 + b"\xff" * padding), MASK_V1)


@pytest.mark.parametrize("padding", [1, 7, 9])
def test_padding_by_partial_words_is_refused(padding):
    with pytest.raises(ValueError, match="^Data is not aligned.$"):
        _pyrundle.decode(STREAM_V1 + bytes(padding))


def test_every_bit_flip_of_a_version_1_stream_decodes_or_is_refused():
    # Without a checksum a flipped payload bit may decode to another valid
    # mask; it must never crash or read out of bounds.
    refused = 0
    for bit in range(8 * len(STREAM_V1)):
        flipped = bytearray(STREAM_V1)
        flipped[bit // 8] ^= 1 << (bit % 8)
        refused += decode_or_refuse(bytes(flipped)) is None
    assert refused > 8 * 20 - 40  # the header's bits are nearly all fatal


@pytest.mark.parametrize("offset", range(5, 20))
@pytest.mark.parametrize("value", [0, 1, 63, 64, 127, 255])
def test_version_1_header_mangling(offset, value):
    mangled = bytearray(STREAM_V1)
    mangled[offset] = value
    decode_or_refuse(bytes(mangled))


def test_memory_mapped_inputs(tmp_path):
    raw = tmp_path / "mask.raw"
    MASK_V1.tofile(raw)
    mapped_mask = np.memmap(raw, dtype=np.uint8, mode="r", shape=MASK_V1.shape)
    assert _pyrundle.encode(mapped_mask) == STREAM_V1
    stream_file = tmp_path / "mask.rndl"
    stream_file.write_bytes(STREAM_V1)
    with open(stream_file, "rb") as handle, \
            mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        assert np.array_equal(_pyrundle.decode(mapped), MASK_V1)
        assert _pyrundle.info_buffer(mapped)["shape"] == MASK_V1.shape


def test_read_only_inputs():
    frozen = MASK_V1.copy()
    frozen.flags.writeable = False
    assert _pyrundle.encode(frozen) == STREAM_V1
    assert _pyrundle.encode(memoryview(frozen)) == STREAM_V1
    assert np.array_equal(_pyrundle.decode(memoryview(STREAM_V1)), MASK_V1)


@pytest.mark.parametrize(("buffer", "message"), [
    (np.frombuffer(STREAM_V1, np.uint8).reshape(-1, 4)[:, :2], "Data is not aligned."),
    (np.zeros((), np.uint8), "Data is not a valid rundle file. Header is missing."),
    (np.frombuffer(STREAM_V1, np.uint8).reshape(4, -1, 1)[..., 0], None),
])
def test_stream_buffers_of_other_dimensions(buffer, message):
    if message is None:
        assert np.array_equal(_pyrundle.decode(buffer), MASK_V1)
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


@pytest.mark.parametrize("read", [_pyrundle.read, pyrundle.read], ids=["module", "package"])
def test_files_that_shrink_while_read_never_give_zeros(tmp_path, read):
    # A large stream is read while another thread truncates the file. Each
    # attempt must give the right mask or an error; never a mask with zeros.
    big = np.kron(np.random.default_rng(1).integers(1, 200, (512, 512), dtype=np.uint8),
                  np.ones((8, 8), np.uint8))
    stream = _pyrundle.encode(big)
    path = tmp_path / "changing.rndl"
    for _ in range(10):
        path.write_bytes(stream)
        truncator = threading.Thread(target=os.truncate, args=(path, 36))
        truncator.start()
        try:
            result = read(str(path))
        except ValueError as error:
            message = str(error)
            assert message.startswith(f"Error while reading file {path}: ") or \
                message.startswith("Corrupt stream: "), message
        else:
            assert np.array_equal(result, big)
        truncator.join()
    # Which outcome each attempt gives depends on the race; what every run
    # must show is that the file, once shrunk, is refused and not decoded.
    expected = ("^Corrupt stream: a payload of 16 bytes cannot describe a 4096 x 4096 mask"
                if read is _pyrundle.read else
                f"^Error while reading file {path}: a version-1 rundle stream cut short "
                r"\(or with a broken header\): it has 36 bytes, its header asks for at least "
                "5348$")
    with pytest.raises(ValueError, match=expected):
        read(str(path))


# Versions 2 and 3 through every entry point.

# A 9 x 6 mask of uint16 labels with key rows 3 and 6: three stretches, so
# that two threads decode [0, 3) and [3, 9), three threads one stretch each.
# Row 3 (a key row) holds three runs of two pixels.
MASK = np.array([[1, 1, 1, 7, 7, 7],
                 [1, 1, 9, 9, 7, 7],
                 [1, 1, 9, 9, 7, 7],
                 [5, 5, 9, 9, 7, 7],
                 [5, 5, 9, 9, 9, 7],
                 [5, 5, 5, 9, 9, 7],
                 [5, 5, 5, 5, 9, 9],
                 [300, 5, 5, 5, 9, 9],
                 [300, 300, 5, 5, 5, 9]], np.uint16)
KEY_ROW_INTERVAL = 3
STREAM_V2 = encode_model_v2(MASK, KEY_ROW_INTERVAL)
STREAM_V3 = encode_model_v3(MASK, KEY_ROW_INTERVAL)
STREAMS = {2: STREAM_V2, 3: STREAM_V3}
HEADER = 24
INDEX_V2 = len(STREAM_V2) - 4 - 16  # two index entries, then the checksum
INDEX_V3 = len(STREAM_V3) - 4 - 16
PAYLOAD_BITS = 8 * (INDEX_V2 - HEADER)


def index_entry(stream: bytes, entry: int) -> int:
    """Key row `entry + 1`'s payload bit, from the index of two entries
    before the checksum."""
    return struct.unpack_from("<Q", stream, len(stream) - 4 - 16 + 8 * entry)[0]


def with_index_entry(stream: bytes, entry: int, value: int) -> bytes:
    return resealed(stream, len(stream) - 4 - 16 + 8 * entry, struct.pack("<Q", value))


def payload_zeroed(stream: bytes, begin: int, end: int) -> bytes:
    return resealed(stream, HEADER + begin, bytes(end - begin))


def with_bit_flipped(stream: bytes, bit: int) -> bytes:
    damaged = bytearray(stream)
    damaged[bit // 8] ^= 1 << (bit % 8)
    return bytes(damaged)


def key_row_3_short_of_one_run() -> bytes:
    # Row 3's run count 3 (L bits at its indexed position) becomes 2.
    position = 8 * HEADER + index_entry(STREAM_V2, 0)
    assert (int.from_bytes(STREAM_V2, "little") >> position) & 0b11 == 0b11
    return resealed(with_bit_flipped(STREAM_V2, position), 0, b"")


# Payload bytes where version 3's stretches of key rows 3 and 6 start.
STRETCH_1 = index_entry(STREAM_V3, 0) // 8
STRETCH_2 = index_entry(STREAM_V3, 1) // 8


# (name, stream, what checks it, message). "header": every entry point,
# info_buffer too; "stream": every one that accepts a stream for decoding
# (the checksum and the payload's size); "records": every one that reads
# all records.
CASES_V2 = [
    ("label type 0", resealed(STREAM_V2, 20, b"\x00"), "header",
     "Corrupt stream: the label type code 0 is not one of 1 to 9."),
    ("label type 10", resealed(STREAM_V2, 20, b"\x0a"), "header",
     "Corrupt stream: the label type code 10 is not one of 1 to 9."),
    ("label type 255", resealed(STREAM_V2, 20, b"\xff"), "header",
     "Corrupt stream: the label type code 255 is not one of 1 to 9."),
    ("reserved byte", resealed(STREAM_V2, 21, b"\x80"), "header",
     "Corrupt stream: the reserved header byte holds 128, not 0."),
    ("key rows in a mask without rows",
     with_checksum(header_bytes_v2(0, 0, 0, 0, 0, 6, 2, 1)), "header",
     "Corrupt stream: a mask without pixels has no key rows, but the key row interval is 1."),
    ("key rows in a mask without columns",
     with_checksum(header_bytes_v2(0, 0, 0, 0, 9, 0, 2, 3)), "header",
     "Corrupt stream: a mask without pixels has no key rows, but the key row interval is 3."),
    # Faults that the length shows are named by the package; decode_many
    # keeps the native words (second).
    ("more key rows than the index holds", resealed(STREAM_V2, 22, b"\x01"), "header",
     (rf"a version-2 rundle stream cut short \(or with a broken header\): it has "
      rf"{len(STREAM_V2)} bytes, its header asks for at least 108$",
      rf"Corrupt stream: a stream of {len(STREAM_V2)} bytes cannot hold the index of 8 key rows")),
    ("a byte short", STREAM_V2[:-1], "header",
     (rf"a version-2 rundle stream cut short or followed by other bytes: its "
      rf"{len(STREAM_V2) - 1} bytes are not 4 more than a multiple of 8",
      "Data is not aligned.")),
    ("too short for the checksum", STREAM_V2[:20], "header",
     ("a version-2 rundle stream cut short: 20 bytes, fewer than the 28 of its header and "
      "checksum$", "Data is not a valid rundle file. Header is missing.")),
    ("checksum", STREAM_V2[:-4] + bytes(4), "stream",
     r"Corrupt stream: the checksum 0x00000000 stored in the stream does not match 0x[0-9a-f]{8}"),
    ("one payload word less", STREAM_V2[:INDEX_V2 - 8] + STREAM_V2[INDEX_V2:], "stream",
     "Corrupt stream: the checksum"),
    ("index past the payload",
     resealed(STREAM_V2, INDEX_V2, struct.pack("<Q", PAYLOAD_BITS + 1)), "records",
     rf"Corrupt stream: the key row index places row 3 at payload bit {PAYLOAD_BITS + 1}, "
     rf"but its record starts at bit {index_entry(STREAM_V2, 0)}\."),
    ("index far past the payload", resealed(STREAM_V2, INDEX_V2 + 8, b"\xff" * 8), "records",
     rf"Corrupt stream: the key row index places row 6 at payload bit {2**64 - 1}, "
     rf"but its record starts at bit {index_entry(STREAM_V2, 1)}\."),
    ("index one bit early",
     with_index_entry(STREAM_V2, 1, index_entry(STREAM_V2, 1) - 1), "records",
     rf"Corrupt stream: the key row index places row 6 at payload bit "
     rf"{index_entry(STREAM_V2, 1) - 1}, "
     rf"but its record starts at bit {index_entry(STREAM_V2, 1)}\."),
    ("index entries swapped",
     resealed(STREAM_V2, INDEX_V2,
              STREAM_V2[INDEX_V2 + 8:INDEX_V2 + 16] + STREAM_V2[INDEX_V2:INDEX_V2 + 8]),
     "records",
     "Corrupt stream: the key row index places row 3 at payload bit "),
    ("key row record short of a run", key_row_3_short_of_one_run(), "records",
     "Corrupt stream: the runs of row 3 cover 4 of 6 columns."),
]


CASES_V3 = [
    ("reserved byte 5", resealed(STREAM_V3, 5, b"\x01"), "header",
     "reserved header bytes 5 to 7"),
    ("reserved byte 7", resealed(STREAM_V3, 7, b"\x02"), "header",
     "reserved header bytes 5 to 7"),
    ("reserved byte 21", resealed(STREAM_V3, 21, b"\x01"), "header",
     "reserved header byte holds 1"),
    ("no labels for 54 pixels", resealed(STREAM_V3, 8, struct.pack("<I", 0)), "header",
     "cannot have 0 distinct labels"),
    ("more labels than pixels", resealed(STREAM_V3, 8, struct.pack("<I", 55)), "header",
     "cannot have 55 distinct labels"),
    ("more labels than uint8 has values",
     resealed(STREAM_V3, 8, struct.pack("<IIIBBH", 257, 300, 300, 1, 0, 0)), "header",
     "8-bit labels cannot have 257 distinct labels"),
    ("checksum", STREAM_V3[:-1] + bytes([STREAM_V3[-1] ^ 1]), "stream", "the checksum"),
    ("index entry inside a byte",
     with_index_entry(STREAM_V3, 0, index_entry(STREAM_V3, 0) + 3), "stream",
     "is not a whole byte"),
    ("stretch 0 of 3 bytes", with_index_entry(STREAM_V3, 0, 24), "stream",
     "cannot hold its rows"),
    ("index entries descending",
     with_index_entry(STREAM_V3, 1, index_entry(STREAM_V3, 0) - 8), "stream",
     "cannot hold its rows"),
    ("index entry past the payload",
     with_index_entry(STREAM_V3, 1, 8 * (INDEX_V3 - HEADER + 8)), "stream",
     "cannot hold its rows"),
    ("stretch 0 zeroed", payload_zeroed(STREAM_V3, 0, STRETCH_1), "records",
     "Corrupt stream"),
    ("stretch 1 zeroed", payload_zeroed(STREAM_V3, STRETCH_1, STRETCH_2), "records",
     "Corrupt stream"),
    ("last stretch zeroed", payload_zeroed(STREAM_V3, STRETCH_2, INDEX_V3 - HEADER), "records",
     "Corrupt stream"),
    ("a taller mask", resealed(STREAM_V3, 12, struct.pack("<I", 10)), "records", "Corrupt stream"),
]

# (version, name, stream, level, message)
CASES = [(2, *case) for case in CASES_V2] + [(3, *case) for case in CASES_V3]
CASE_IDS = [f"v{version}: {name}" for version, name, *_ in CASES]

ALL_ROWS = slice(0, None)


def entry_points(tmp_path):
    """name -> (function of a stream, the levels of fault it must refuse)."""
    path = tmp_path / "stream.rndl"

    def read(stream: bytes, threads: int):
        path.write_bytes(stream)
        return pyrundle.read(path, threads=threads)

    every = {"header", "stream", "records"}
    return {
        "decode": (lambda s: pyrundle.decode(s), every),
        "decode threads=1": (lambda s: pyrundle.decode(s, threads=1), every),
        "decode threads=2": (lambda s: pyrundle.decode(s, threads=2), every),
        "decode threads=3": (lambda s: pyrundle.decode(s, threads=3), every),
        "decode into out, threads=2":
            (lambda s: pyrundle.decode(s, out=np.empty_like(MASK), threads=2), every),
        "decode rows=all": (lambda s: pyrundle.decode(s, rows=ALL_ROWS), every),
        "decode rows=all, threads=3":
            (lambda s: pyrundle.decode(s, rows=ALL_ROWS, threads=3), every),
        "decode last rows": (lambda s: pyrundle.decode(s, rows=slice(7, None)),
                             {"header", "stream"}),
        "read threads=1": (lambda s: read(s, 1), every),
        "read threads=2": (lambda s: read(s, 2), every),
        "info_buffer": (pyrundle.info_buffer, {"header"}),
        "labels": (pyrundle.labels, {"header", "stream"}),
        "summaries": (pyrundle.summaries, every),
        "decode_many": (lambda s: pyrundle.decode_many([STREAM_V2, s], threads=2), every),
    }


def check_refusals(tmp_path, stream: bytes, level: str, message: str) -> None:
    """Every entry point that must refuse a fault of `level` refuses it with
    `message`; the others may read it or refuse it, but must not crash."""
    for entry, (function, levels) in entry_points(tmp_path).items():
        if level not in levels:
            outcome(function, stream)
            continue
        with pytest.raises(ValueError) as refusal:
            function(stream)
        expected = message if isinstance(message, str) else \
            message[1] if entry == "decode_many" else message[0]
        assert re.search(expected, str(refusal.value)), f"{entry}: {refusal.value}"


def outcome(decode, stream: bytes):
    """The decoded array, or the message of the ValueError refusing it."""
    try:
        return decode(stream)
    except ValueError as error:
        return str(error)


def same(a, b) -> bool:
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return a.dtype == b.dtype and np.array_equal(a, b)


@pytest.mark.parametrize(("version", "name", "stream", "level", "message"), CASES,
                         ids=CASE_IDS)
def test_corrupt_streams_are_refused_by_every_entry_point(tmp_path, version, name, stream, level,
                                                          message):
    check_refusals(tmp_path, stream, level, message)


@pytest.mark.parametrize(("version", "name", "stream"), [case[:3] for case in CASES],
                         ids=CASE_IDS)
def test_threads_refuse_with_the_message_of_one_thread(version, name, stream):
    one = outcome(lambda s: pyrundle.decode(s, threads=1), stream)
    for threads in (2, 3):
        assert outcome(lambda s: pyrundle.decode(s, threads=threads), stream) == one


@pytest.mark.parametrize("version", [2, 3])
def test_the_intact_stream_passes_every_entry_point(tmp_path, version):
    # The cases above are refused for their fault, not for the base stream.
    stream = STREAMS[version]
    assert pyrundle.encode(MASK, version=version, key_row_interval=KEY_ROW_INTERVAL) == stream
    for entry, (function, _) in entry_points(tmp_path).items():
        if entry in ("decode_many", "info_buffer", "labels", "summaries", "decode last rows"):
            continue
        assert np.array_equal(function(stream), MASK), entry
    assert np.array_equal(pyrundle.decode(stream, rows=slice(7, None)), MASK[7:])
    assert pyrundle.labels(stream) == [1, 5, 7, 9, 300]
    assert all(np.array_equal(mask, MASK) for mask in pyrundle.decode_many([stream, stream]))
    assert pyrundle.summaries(stream) == pyrundle.summaries(STREAM_V2)


def test_zero_words_after_the_records_are_ignored(tmp_path):
    # As in version 1, the payload may end in more zero fill than it needs;
    # the index still places every key row right.
    padded = with_checksum(STREAM_V2[:INDEX_V2] + bytes(16) + STREAM_V2[INDEX_V2:-4])
    for entry, (function, _) in entry_points(tmp_path).items():
        if entry not in ("decode_many", "info_buffer", "labels", "summaries", "decode last rows"):
            assert np.array_equal(function(padded), MASK), entry
    assert pyrundle.summaries(padded) == pyrundle.summaries(STREAM_V2)


@pytest.mark.parametrize("version", [2, 3])
def test_every_truncation_is_refused(tmp_path, version):
    points = entry_points(tmp_path)
    stream = STREAMS[version]
    for length in range(len(stream)):
        for entry in ("decode threads=2", "decode rows=all", "labels", "summaries"):
            with pytest.raises(ValueError):
                points[entry][0](stream[:length])


@pytest.mark.parametrize("version", [2, 3])
def test_every_flipped_bit_is_refused(version):
    # A CRC-32C finds every single-bit error; before it, the header checks
    # may find a flipped header bit.
    stream = STREAMS[version]
    for bit in range(8 * len(stream)):
        damaged = with_bit_flipped(stream, bit)
        for decode in (lambda s: pyrundle.decode(s, threads=2),
                       lambda s: pyrundle.decode(s, rows=slice(4, 8)), pyrundle.labels):
            with pytest.raises(ValueError):
                decode(damaged)


@pytest.mark.parametrize("version", [2, 3])
def test_every_resealed_bit_flip_is_read_alike_by_every_reader(version):
    # With the checksum made right again, a flipped bit of the payload or
    # index reaches the records, and a damaged stretch may still decode (to
    # another mask of the same shape): on any number of threads and through
    # every decoding path the stream decodes to the same mask or is refused
    # with the same message (the lowest failing stretch's on several threads).
    intact = STREAMS[version]
    refused = 0
    for bit in range(8 * HEADER, 8 * (len(intact) - 4)):
        stream = with_checksum(with_bit_flipped(intact, bit)[:-4])
        one = outcome(lambda s: pyrundle.decode(s, threads=1), stream)
        refused += isinstance(one, str)
        for other in (lambda s: pyrundle.decode(s, threads=2),
                      lambda s: pyrundle.decode(s, threads=3),
                      lambda s: pyrundle.decode(s, rows=ALL_ROWS)):
            assert same(one, outcome(other, stream)), bit
        summaries = outcome(pyrundle.summaries, stream)
        assert isinstance(summaries, str) == isinstance(one, str), bit
        if isinstance(one, str):
            assert summaries == one, bit
            assert one.startswith("Corrupt stream"), bit
        else:
            assert one.shape == MASK.shape and one.dtype == MASK.dtype, bit
            assert np.array_equal(pyrundle.decode(stream, rows=slice(7, None)), one[7:]), bit
    assert refused > 0


def test_threads_report_the_lowest_failing_stretch():
    # Faults in stretch 1 (row 3's record) and stretch 2 (row 6's index
    # entry): every thread count reports the one of the lower stretch.
    stream = resealed(key_row_3_short_of_one_run(), INDEX_V2 + 8, b"\xff" * 8)
    messages = {threads: outcome(lambda s: pyrundle.decode(s, threads=threads), stream)
                for threads in (1, 2, 3, 8)}
    assert set(messages.values()) == {"Corrupt stream: the runs of row 3 cover 4 of 6 columns."}


# Version-3 streams whose header changes the mask's dtype or width, against
# the readers that make their own arrays (an `out` of the intact mask's dtype and shape is
# refused for not fitting before the stream is read).
RESHAPED = [
    ("labels beyond the label type", resealed(STREAM_V3, 20, b"\x01"),
     "symbol table entry 4 exceeds the largest label of the label type"),
    ("a narrower mask", resealed(STREAM_V3, 16, struct.pack("<I", 4)),
     "run boundary of row 1 is not inside the row"),
]


@pytest.mark.parametrize(("name", "stream", "message"), RESHAPED,
                         ids=[case[0] for case in RESHAPED])
def test_reshaped_streams_are_refused_by_every_reader(name, stream, message):
    readers = [pyrundle.decode, lambda s: pyrundle.decode(s, threads=3),
               lambda s: pyrundle.decode(s, rows=slice(1, 2)), pyrundle.summaries,
               lambda s: pyrundle.decode_many([s])]
    for reader in readers:
        with pytest.raises(ValueError, match=message):
            reader(stream)


# Headers that ask for huge masks.

def huge_mask_stream() -> bytes:
    """A valid stream of 8 bytes of payload for a 65535 x 65535 mask of
    uint64 labels (32 GiB): row 0 one run, every later row unchanged."""
    # 64-bit table entry 0, then run count 1 (L = 1), symbol 0 (S = 0) and
    # length 65535 (C = 16); later rows: a run count 0 each.
    payload_bits = 64 + 1 + 16 + 65534
    value = (1 << 64) | (65535 << 65)
    payload = value.to_bytes((payload_bits + 63) // 64 * 8, "little")
    return with_checksum(header_bytes_v2(0, 16, 1, 1, 65535, 65535, 4, 0) + payload)


def test_a_huge_mask_is_refused_by_max_pixels(tmp_path):
    stream = huge_mask_stream()
    assert pyrundle.info_buffer(stream)["shape"] == (65535, 65535)
    message = "larger than max_pixels"
    with pytest.raises(ValueError, match=message):
        pyrundle.decode(stream, max_pixels=10**6, threads=2)
    path = tmp_path / "huge.rndl"
    path.write_bytes(stream)
    with pytest.raises(ValueError, match=message):
        pyrundle.read(path, max_pixels=10**6)
    # Rows of it are cheap: one row buffer.
    assert np.array_equal(pyrundle.decode(stream, rows=slice(65534, None)),
                          np.zeros((1, 65535), np.uint64))


# Decodes rows and statistics of the stream (hex in argv[1]) of a mask
# without rows but 2^32 - 1 columns, with the address space capped at 1 GiB
# above what the interpreter already holds: a decoder that sized a row
# buffer by the header's width would fail with MemoryError.
WITHOUT_ROWS_PROBE = """
import resource, sys
import pyrundle
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (held + 2**30, held + 2**30))
stream = bytes.fromhex(sys.argv[1])
assert pyrundle.decode(stream, rows=slice(0, None)).shape == (0, 2**32 - 1)
assert pyrundle.decode(stream).shape == (0, 2**32 - 1)
assert pyrundle.summaries(stream) == [] and pyrundle.labels(stream) == []
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime reserves more address space than the cap")
@pytest.mark.parametrize("stream", [
    header_bytes(0, 0, 0, 0, 0, 2**32 - 1),
    with_checksum(header_bytes_v2(0, 0, 0, 0, 0, 2**32 - 1, 4, 0)),
], ids=["version 1, uint8", "version 2, uint64"])
def test_a_mask_without_rows_takes_no_row_of_memory(stream):
    probe = subprocess.run([sys.executable, "-c", WITHOUT_ROWS_PROBE, stream.hex()],
                           capture_output=True, text=True)
    assert probe.returncode == 0, probe.stderr


# A few dozen bytes may truly hold billions of equal rows in version 3, so
# the readers' size limits are what bound the work; these headers announce
# far more than their streams hold and must cost neither memory nor time.
HUGE_HEADERS = {
    "every pixel a label": (2**31 - 1, 2**16, 2**15, 3),
    "a 65535 x 65535 mask of uint64 labels": (2, 65535, 65535, 4),
}


@pytest.mark.parametrize("name", list(HUGE_HEADERS))
def test_huge_headers_cost_nothing_before_max_pixels(name):
    # In a process whose address space is capped at 2 GiB: every reader
    # ends (refusing, or for labels reading the table it was given) without
    # taking memory for what the header announces.
    symbols, height, width, label_type = HUGE_HEADERS[name]
    header = b"rndl" + bytes([3, 0, 0, 0]) + struct.pack("<IIIBBH", symbols, height, width,
                                                         label_type, 0, 0)
    stream = with_checksum(header + bytes(8))
    code = """if True:
        import os, resource, sys
        import pyrundle
        # The sanitizer's shadow memory cannot live under the cap; its
        # allocator refuses huge sizes itself.
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (2**31, 2**31))
        s = sys.stdin.buffer.read()
        calls = {"decode": lambda: pyrundle.decode(s, max_pixels=10**6),
                 "labels": lambda: pyrundle.labels(s),
                 "first row": lambda: pyrundle.decode(s, rows=slice(0, 1))}
        for name, call in calls.items():
            try:
                call()
                print(name, "read")
            except ValueError as error:
                print(name, "refused:", error)
        """
    result = subprocess.run([sys.executable, "-c", code], input=stream, capture_output=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    lines = result.stdout.decode().splitlines()
    assert lines[0].startswith("decode refused: ") and "max_pixels" in lines[0], lines
    assert lines[2].startswith("first row refused: Corrupt stream"), lines


def test_zeros_past_a_stretch_make_no_row_of_billions_of_boundaries():
    # Past its end a stretch reads as zeros, which decode as a boundary on
    # every column: a 36-byte stream of a 1 x (2^31 - 1) mask is refused at
    # once by the readers that build no raster, in a process whose address
    # space is capped at 2 GiB.
    header = b"rndl" + bytes([3, 0, 0, 0]) + struct.pack("<IIIBBH", 1, 1, 2**31 - 1, 1, 0, 0)
    stream = with_checksum(header + bytes(8))
    code = """if True:
        import os, resource, sys
        import pyrundle
        # The sanitizer's shadow memory cannot live under the cap; its
        # allocator refuses huge sizes itself.
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (2**31, 2**31))
        s = sys.stdin.buffer.read()
        for call in (pyrundle.summaries, pyrundle.areas, pyrundle.boxes):
            try:
                call(s)
                print("read")
            except ValueError as error:
                print(error)
        """
    result = subprocess.run([sys.executable, "-c", code], input=stream, capture_output=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().splitlines() == [
        "Corrupt stream: the payload ends inside the record of row 0."] * 3
