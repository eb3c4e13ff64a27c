"""Corrupt version-2 streams against every entry point that takes a stream:
each refuses it with a ValueError that names the fault (never a crash, never
a mask other than the encoded one), a decoding on several threads refuses it
with the message of a decoding on one, and a header that asks for a huge
mask is refused before any memory is taken for it."""

from __future__ import annotations

import os
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

import pyrundle
from stream_model import (encode_model_v2, header_bytes, header_bytes_v2, resealed,
                          with_checksum)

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
STREAM = encode_model_v2(MASK, KEY_ROW_INTERVAL)
HEADER = 24
INDEX = len(STREAM) - 4 - 16  # two index entries, then the checksum
PAYLOAD_BITS = 8 * (INDEX - HEADER)


def index_entry(stream: bytes, entry: int) -> int:
    return struct.unpack_from("<Q", stream, INDEX + 8 * entry)[0]


def with_bit_flipped(stream: bytes, bit: int) -> bytes:
    damaged = bytearray(stream)
    damaged[bit // 8] ^= 1 << (bit % 8)
    return bytes(damaged)


def key_row_3_short_of_one_run() -> bytes:
    # Row 3's run count 3 (L bits at its indexed position) becomes 2.
    position = 8 * HEADER + index_entry(STREAM, 0)
    assert (int.from_bytes(STREAM, "little") >> position) & 0b11 == 0b11
    return resealed(with_bit_flipped(STREAM, position), 0, b"")


# (name, stream, what checks it, message). "header": every entry point,
# info_buffer too; "stream": every one that accepts a stream for decoding
# (the checksum and the payload's size); "records": every one that reads
# all records.
CASES = [
    ("label type 0", resealed(STREAM, 20, b"\x00"), "header",
     "Corrupt stream: the label type code 0 is not one of 1 to 9."),
    ("label type 10", resealed(STREAM, 20, b"\x0a"), "header",
     "Corrupt stream: the label type code 10 is not one of 1 to 9."),
    ("label type 255", resealed(STREAM, 20, b"\xff"), "header",
     "Corrupt stream: the label type code 255 is not one of 1 to 9."),
    ("reserved byte", resealed(STREAM, 21, b"\x80"), "header",
     "Corrupt stream: the reserved header byte holds 128, not 0."),
    ("key rows in a mask without rows",
     with_checksum(header_bytes_v2(0, 0, 0, 0, 0, 6, 2, 1)), "header",
     "Corrupt stream: a mask without pixels has no key rows, but the key row interval is 1."),
    ("key rows in a mask without columns",
     with_checksum(header_bytes_v2(0, 0, 0, 0, 9, 0, 2, 3)), "header",
     "Corrupt stream: a mask without pixels has no key rows, but the key row interval is 3."),
    ("more key rows than the index holds", resealed(STREAM, 22, b"\x01"), "header",
     rf"Corrupt stream: a stream of {len(STREAM)} bytes cannot hold the index of 8 key rows"),
    ("a byte short", STREAM[:-1], "header", "Data is not aligned."),
    ("too short for the checksum", STREAM[:20], "header",
     "Data is not a valid rundle file. Header is missing."),
    ("checksum", STREAM[:-4] + bytes(4), "stream",
     r"Corrupt stream: the checksum 0x00000000 stored in the stream does not match 0x[0-9a-f]{8}"),
    ("one payload word less", STREAM[:INDEX - 8] + STREAM[INDEX:], "stream",
     "Corrupt stream: the checksum"),
    ("index past the payload",
     resealed(STREAM, INDEX, struct.pack("<Q", PAYLOAD_BITS + 1)), "records",
     rf"Corrupt stream: the key row index places row 3 at payload bit {PAYLOAD_BITS + 1}, "
     rf"but its record starts at bit {index_entry(STREAM, 0)}\."),
    ("index far past the payload", resealed(STREAM, INDEX + 8, b"\xff" * 8), "records",
     rf"Corrupt stream: the key row index places row 6 at payload bit {2**64 - 1}, "
     rf"but its record starts at bit {index_entry(STREAM, 1)}\."),
    ("index one bit early",
     resealed(STREAM, INDEX + 8, struct.pack("<Q", index_entry(STREAM, 1) - 1)), "records",
     rf"Corrupt stream: the key row index places row 6 at payload bit "
     rf"{index_entry(STREAM, 1) - 1}, but its record starts at bit {index_entry(STREAM, 1)}\."),
    ("index entries swapped",
     resealed(STREAM, INDEX, STREAM[INDEX + 8:INDEX + 16] + STREAM[INDEX:INDEX + 8]), "records",
     "Corrupt stream: the key row index places row 3 at payload bit "),
    ("key row record short of a run", key_row_3_short_of_one_run(), "records",
     "Corrupt stream: the runs of row 3 cover 4 of 6 columns."),
]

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
        "decode_many": (lambda s: pyrundle.decode_many([STREAM, s], threads=2), every),
    }


@pytest.mark.parametrize(("name", "stream", "level", "message"), CASES,
                         ids=[case[0] for case in CASES])
def test_corrupt_streams_are_refused_by_every_entry_point(tmp_path, name, stream, level,
                                                          message):
    check_refusals(tmp_path, stream, level, message)


def check_refusals(tmp_path, stream: bytes, level: str, message: str) -> None:
    """Every entry point that must refuse a fault of `level` refuses it with
    `message`; the others may read it or refuse it, but must not crash."""
    for entry, (function, levels) in entry_points(tmp_path).items():
        if level not in levels:
            outcome(function, stream)
            continue
        with pytest.raises(ValueError) as refusal:
            function(stream)
        assert re.search(message, str(refusal.value)), f"{entry}: {refusal.value}"


def test_the_intact_stream_passes_every_entry_point(tmp_path):
    # The cases above are refused for their fault, not for the base stream.
    assert pyrundle.encode(MASK, version=2, key_row_interval=KEY_ROW_INTERVAL) == STREAM
    for entry, (function, _) in entry_points(tmp_path).items():
        if entry in ("decode_many", "info_buffer", "labels", "summaries", "decode last rows"):
            continue
        assert np.array_equal(function(STREAM), MASK), entry
    assert np.array_equal(pyrundle.decode(STREAM, rows=slice(7, None)), MASK[7:])
    assert pyrundle.labels(STREAM) == [1, 5, 7, 9, 300]
    assert all(np.array_equal(mask, MASK) for mask in pyrundle.decode_many([STREAM, STREAM]))


def test_zero_words_after_the_records_are_ignored(tmp_path):
    # As in version 1, the payload may end in more zero fill than it needs;
    # the index still places every key row right.
    padded = with_checksum(STREAM[:INDEX] + bytes(16) + STREAM[INDEX:-4])
    for entry, (function, _) in entry_points(tmp_path).items():
        if entry not in ("decode_many", "info_buffer", "labels", "summaries", "decode last rows"):
            assert np.array_equal(function(padded), MASK), entry
    assert pyrundle.summaries(padded) == pyrundle.summaries(STREAM)


def test_every_truncation_is_refused(tmp_path):
    points = entry_points(tmp_path)
    for length in range(len(STREAM)):
        for entry in ("decode threads=2", "decode rows=all", "labels", "summaries"):
            with pytest.raises(ValueError):
                points[entry][0](STREAM[:length])


def test_every_flipped_bit_is_refused():
    # A CRC-32C finds every single-bit error; before it, the header checks
    # may find a flipped header bit.
    for bit in range(8 * len(STREAM)):
        damaged = with_bit_flipped(STREAM, bit)
        for decode in (lambda s: pyrundle.decode(s, threads=2),
                       lambda s: pyrundle.decode(s, rows=slice(4, 8)), pyrundle.labels):
            with pytest.raises(ValueError):
                decode(damaged)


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


def test_threads_agree_on_every_resealed_bit_flip():
    # With the checksum made right again, a flipped bit of the payload or
    # index reaches the records: on any number of threads and through every
    # decoding path the stream decodes to the same mask or is refused with
    # the same message (the lowest failing stretch's on several threads).
    refused = 0
    for bit in range(8 * HEADER, 8 * (len(STREAM) - 4)):
        stream = with_checksum(with_bit_flipped(STREAM, bit)[:-4])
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
    assert refused > 0


def test_threads_report_the_lowest_failing_stretch():
    # Faults in stretch 1 (row 3's record) and stretch 2 (row 6's index
    # entry): every thread count reports the one of the lower stretch.
    stream = resealed(key_row_3_short_of_one_run(), INDEX + 8, b"\xff" * 8)
    messages = {threads: outcome(lambda s: pyrundle.decode(s, threads=threads), stream)
                for threads in (1, 2, 3, 8)}
    assert set(messages.values()) == {"Corrupt stream: the runs of row 3 cover 4 of 6 columns."}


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
