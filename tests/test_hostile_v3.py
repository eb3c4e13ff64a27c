"""Corrupt version-3 streams against every entry point that takes a stream,
as for version 2 (test_hostile_v2.py, whose mask and entry points these
share): each is refused with a ValueError naming the fault, never a crash
and never a mask other than the encoded one, with the message of a one-thread
decoding on several threads, and a header announcing more than its stream
can hold takes no memory for it."""

from __future__ import annotations

import struct
import subprocess
import sys

import numpy as np
import pytest

import pyrundle
from stream_model import resealed as reseal_stream, with_checksum
from stream_model_v3 import encode_model_v3
from test_hostile_v2 import KEY_ROW_INTERVAL, MASK, check_refusals, entry_points, outcome

STREAM = encode_model_v3(MASK, KEY_ROW_INTERVAL)
HEADER = 24
INDEX = len(STREAM) - 4 - 16  # two index entries, then the checksum


def index_entry(entry: int) -> int:
    return struct.unpack_from("<Q", STREAM, INDEX + 8 * entry)[0]


def resealed(offset: int, replacement: bytes) -> bytes:
    """STREAM with bytes replaced and its checksum made right again."""
    return reseal_stream(STREAM, offset, replacement)


def with_index_entry(entry: int, value: int) -> bytes:
    return resealed(INDEX + 8 * entry, struct.pack("<Q", value))


def payload_zeroed(begin: int, end: int) -> bytes:
    return resealed(HEADER + begin, bytes(end - begin))


STRETCH_1 = index_entry(0) // 8  # payload byte where key row 3's stretch starts
STRETCH_2 = index_entry(1) // 8

CASES = [
    ("reserved byte 5", resealed(5, b"\x01"), "header", "reserved header bytes 5 to 7"),
    ("reserved byte 7", resealed(7, b"\x02"), "header", "reserved header bytes 5 to 7"),
    ("reserved byte 21", resealed(21, b"\x01"), "header", "reserved header byte holds 1"),
    ("no labels for 54 pixels", resealed(8, struct.pack("<I", 0)), "header",
     "cannot have 0 distinct labels"),
    ("more labels than pixels", resealed(8, struct.pack("<I", 55)), "header",
     "cannot have 55 distinct labels"),
    ("more labels than uint8 has values",
     resealed(8, struct.pack("<IIIBBH", 257, 300, 300, 1, 0, 0)), "header",
     "8-bit labels cannot have 257 distinct labels"),
    ("checksum", STREAM[:-1] + bytes([STREAM[-1] ^ 1]), "stream", "the checksum"),
    ("index entry inside a byte", with_index_entry(0, index_entry(0) + 3), "stream",
     "is not a whole byte"),
    ("stretch 0 of 3 bytes", with_index_entry(0, 24), "stream", "cannot hold its rows"),
    ("index entries descending", with_index_entry(1, index_entry(0) - 8), "stream",
     "cannot hold its rows"),
    ("index entry past the payload", with_index_entry(1, 8 * (INDEX - HEADER + 8)), "stream",
     "cannot hold its rows"),
    ("stretch 0 zeroed", payload_zeroed(0, STRETCH_1), "records", "Corrupt stream"),
    ("stretch 1 zeroed", payload_zeroed(STRETCH_1, STRETCH_2), "records", "Corrupt stream"),
    ("last stretch zeroed", payload_zeroed(STRETCH_2, INDEX - HEADER), "records",
     "Corrupt stream"),
    ("a taller mask", resealed(12, struct.pack("<I", 10)), "records", "Corrupt stream"),
]

# Streams whose header changes the mask's dtype or width, against the readers
# that make their own arrays (an `out` of the intact mask's dtype and shape is
# refused for not fitting before the stream is read).
RESHAPED = [
    ("labels beyond the label type", resealed(20, b"\x01"),
     "symbol table entry 4 exceeds the largest label of the label type"),
    ("a narrower mask", resealed(16, struct.pack("<I", 4)), "run boundary of row 1 is not inside the row"),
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


@pytest.mark.parametrize(("name", "stream", "level", "message"), CASES,
                         ids=[case[0] for case in CASES])
def test_corrupt_streams_are_refused_by_every_entry_point(tmp_path, name, stream, level,
                                                          message):
    check_refusals(tmp_path, stream, level, message)


@pytest.mark.parametrize(("name", "stream"), [(case[0], case[1]) for case in CASES],
                         ids=[case[0] for case in CASES])
def test_threads_refuse_with_the_message_of_one_thread(name, stream):
    one = outcome(lambda s: pyrundle.decode(s, threads=1), stream)
    for threads in (2, 3):
        assert outcome(lambda s: pyrundle.decode(s, threads=threads), stream) == one


def test_the_intact_stream_passes_every_entry_point(tmp_path):
    # The cases above are refused for their fault, not for the base stream.
    assert pyrundle.encode(MASK, version=3, key_row_interval=KEY_ROW_INTERVAL) == STREAM
    for entry, (function, _) in entry_points(tmp_path).items():
        if entry in ("decode_many", "info_buffer", "labels", "summaries", "decode last rows"):
            continue
        assert np.array_equal(function(STREAM), MASK), entry
    assert np.array_equal(pyrundle.decode(STREAM, rows=slice(7, None)), MASK[7:])
    assert pyrundle.labels(STREAM) == [1, 5, 7, 9, 300]
    assert pyrundle.summaries(STREAM) == pyrundle.summaries(
        pyrundle.encode(MASK, version=2, key_row_interval=KEY_ROW_INTERVAL))


def test_every_flipped_payload_bit_is_refused_or_decodes_to_a_mask(tmp_path):
    # With the checksum made right, a damaged stretch may still decode (to
    # another mask of the same shape): every reader agrees with the others.
    for bit in range(8 * HEADER, 8 * INDEX):
        damaged = bytearray(STREAM[:-4])
        damaged[bit // 8] ^= 1 << (bit % 8)
        stream = with_checksum(bytes(damaged))
        whole = outcome(pyrundle.decode, stream)
        assert repr(outcome(lambda s: pyrundle.decode(s, threads=3), stream)) == repr(whole)
        if isinstance(whole, str):
            assert whole.startswith("Corrupt stream")
        else:
            assert whole.shape == MASK.shape and whole.dtype == MASK.dtype
            assert np.array_equal(pyrundle.decode(stream, rows=slice(7, None)), whole[7:])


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
