"""Decoding: round trips, the worked examples, the acceptance messages,
corrupt streams refused with a message that says what and where, the
result array's properties, and threads decoding at once; streams with key
rows decoded on several threads and from a key row, for rows or whole."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _pyrundle
import _rundle_testing as core
import pyrundle
from conftest import UNDER_SANITIZER, WORKED_EXAMPLES, worked_example_stream
from stream_model import header_bytes, pack_fields


@pytest.mark.parametrize("name", list(WORKED_EXAMPLES))
def test_worked_examples_decode(tmp_path, name):
    rows, stream_hex = WORKED_EXAMPLES[name]
    stream = worked_example_stream(stream_hex)
    expected = np.array(rows, dtype=np.uint8)
    assert np.array_equal(_pyrundle.decode(stream), expected)
    path = tmp_path / "example.rndl"
    path.write_bytes(stream)
    assert np.array_equal(_pyrundle.read(str(path)), expected)
    # Placed so that a read past the stream's last byte would fault.
    assert core.decode_at_page_end(stream) == expected.tobytes()


def round_trip_masks():
    rng = np.random.default_rng(11)
    yield "1x1", np.array([[200]], np.uint8)
    yield "single row", rng.integers(0, 3, (1, 500), dtype=np.uint8)
    yield "single column", rng.integers(0, 3, (500, 1), dtype=np.uint8)
    yield "all rows equal", np.tile(rng.integers(0, 9, 300, dtype=np.uint8), (200, 1))
    yield "constant", np.full((300, 400), 17, np.uint8)
    yield "noise, 256 values", rng.integers(0, 256, (300, 301), dtype=np.uint8)
    yield "noise, 2 values", rng.integers(0, 2, (257, 259), dtype=np.uint8)
    blocks = rng.integers(0, 40, (24, 32), dtype=np.uint8)
    yield "blocks 3072x2048", np.kron(blocks, np.ones((128, 64), np.uint8))
    yield "stripes", (np.arange(4096)[None, :] // 7 % 5).astype(np.uint8).repeat(3, axis=0)


@pytest.mark.parametrize(("name", "mask"), list(round_trip_masks()),
                         ids=[name for name, _ in round_trip_masks()])
def test_round_trips(tmp_path, name, mask):
    stream = _pyrundle.encode(mask)
    assert np.array_equal(_pyrundle.decode(stream), mask)
    path = str(tmp_path / "m.rndl")
    _pyrundle.write(path, mask)
    assert np.array_equal(_pyrundle.read(path), mask)


def test_real_masks_round_trip(real_masks):
    for name, mask in real_masks.items():
        assert np.array_equal(_pyrundle.decode(_pyrundle.encode(mask)), mask), name


def test_result_is_an_independent_owning_array():
    mask = np.arange(12, dtype=np.uint8).reshape(3, 4)
    stream = bytearray(_pyrundle.encode(mask))
    original = bytes(stream)
    first = _pyrundle.decode(stream)
    second = _pyrundle.decode(stream)
    assert first.dtype == np.uint8 and first.shape == (3, 4) and first.strides == (4, 1)
    assert first.flags.c_contiguous and first.flags.writeable and first.flags.owndata
    first[:] = 99
    assert bytes(stream) == original
    assert np.array_equal(second, mask)


@pytest.mark.parametrize(("stream", "message"), [
    (b"", "Data is not a valid rundle file. Header is missing."),
    (header_bytes(0, 1, 1, 1, 1, 1)[:19], "Data is not a valid rundle file. Header is missing."),
    (b"rndl" + bytes(17), "Data is not aligned."),
    (b"rndl" + bytes(25), "Data is not aligned."),
    (b"RNDL" + bytes(24), "File is not a valid rundle file."),
    (b"rndl\x02" + bytes(23), "This file was created with a different version of rundle."),
])
def test_acceptance_messages(tmp_path, stream, message):
    with pytest.raises(ValueError) as error:
        _pyrundle.decode(stream)
    assert str(error.value) == message
    path = tmp_path / "bad.rndl"
    path.write_bytes(stream)
    with pytest.raises(ValueError) as error:
        _pyrundle.read(str(path))
    assert str(error.value) == f"Error while reading file {path}: {message}"


def stream(symbol_bits, count_bits, line_count_bits, table, height, width, fields):
    """A hand-made stream: header, symbol table, then the given fields."""
    return (header_bytes(symbol_bits, count_bits, line_count_bits, len(table), height, width)
            + pack_fields([(value, 8) for value in table] + fields))


def payload_running_out():
    # 1-column rows each of one changed run cost 3 bits; row 19's run count
    # would start at payload bit 64, past the 8-byte payload.
    fields = [(1, 1), (1, 1)] + [(1, 1), (0, 1), (1, 1)] * 18
    return stream(0, 1, 1, [0], 30, 1, fields)[:28]


# (case, stream, message after "Corrupt stream: ")
CORRUPT = [
    ("symbol index beyond the table",
     stream(1, 1, 1, [4], 1, 1, [(1, 1), (1, 1), (1, 1)]),
     "the symbol index 1 in row 0 is not below the symbol count 1."),
    ("row 0 run past the row",
     stream(0, 2, 1, [4], 1, 2, [(1, 1), (3, 2)]),
     "a run in row 0 ends past the mask width 2."),
    ("later run past the row",
     stream(0, 2, 1, [4, 5], 2, 2, [(1, 1), (2, 2), (1, 1), (1, 2), (2, 2)]),
     "a run in row 1 ends past the mask width 2."),
    ("skip past the row",
     stream(0, 2, 1, [4], 2, 2, [(1, 1), (2, 2), (1, 1), (3, 2), (1, 2)]),
     "a run in row 1 ends past the mask width 2."),
    ("run count above the width",
     stream(0, 1, 2, [4], 1, 2, [(3, 2), (1, 1), (1, 1), (0, 1)]),
     "the run count 3 of row 0 exceeds the mask width 2."),
    ("row 0 not covered",
     stream(0, 2, 1, [4], 1, 3, [(1, 1), (2, 2)]),
     "the runs of row 0 cover 2 of 3 columns."),
    ("payload ends inside a record", payload_running_out(),
     "the payload ends inside the record of row 19."),
    ("symbol width above 63", stream(64, 1, 1, [0], 1, 1, [(1, 1)]),
     "symbol_bit_width of 64 bits exceeds the limit of 63 bits."),
    ("count width 255", stream(0, 255, 1, [0], 1, 1, [(1, 1)]),
     "count_bit_width of 255 bits exceeds the limit of 63 bits."),
    ("run-count width above 63", stream(0, 1, 200, [0], 1, 1, [(1, 1)]),
     "line_count_bit_width of 200 bits exceeds the limit of 63 bits."),
    ("runs in a mask without rows", stream(0, 0, 1, [], 0, 5, [(1, 1)]),
     "row 0 holds runs although the mask has no pixels."),
    ("runs in a mask without columns", stream(0, 0, 3, [7], 4, 0, [(5, 3)]),
     "row 0 holds runs although the mask has no pixels."),
    ("run lengths of 0 bits", stream(0, 0, 1, [0], 1, 4, [(1, 1)]),
     "row 0 cannot cover 4 columns with 1-bit run counts and 0-bit run lengths."),
    ("run counts of 0 bits", stream(0, 3, 0, [0], 1, 4, [(4, 3)]),
     "row 0 cannot cover 4 columns with 0-bit run counts and 3-bit run lengths."),
    ("row 0 needs more runs than its count holds",
     stream(0, 1, 1, [0], 1, 4, [(1, 1), (1, 1)]),
     "row 0 needs at least 4 runs but its run count holds at most 1."),
    ("28 bytes claiming a 4 GiB mask",
     header_bytes(0, 16, 1, 1, 65535, 65535) + bytes(8),
     "a payload of 8 bytes cannot describe a 65535 x 65535 mask with 1 symbols."),
    ("symbol table longer than the payload",
     header_bytes(0, 1, 1, 100, 1, 1) + bytes(16),
     "a payload of 16 bytes cannot describe a 1 x 1 mask with 100 symbols."),
    ("header only, pixels claimed", header_bytes(0, 2, 1, 1, 2, 2),
     "a payload of 0 bytes cannot describe a 2 x 2 mask with 1 symbols."),
]


@pytest.mark.parametrize(("case", "data", "message"), CORRUPT, ids=[c[0] for c in CORRUPT])
def test_corrupt_streams_are_refused(tmp_path, case, data, message):
    with pytest.raises(ValueError) as error:
        _pyrundle.decode(data)
    assert str(error.value) == f"Corrupt stream: {message}"
    path = tmp_path / "corrupt.rndl"
    path.write_bytes(data)
    with pytest.raises(ValueError) as error:
        _pyrundle.read(str(path))
    assert str(error.value) == f"Corrupt stream: {message}"  # not wrapped: past the checks
    with pytest.raises(ValueError):
        core.decode_at_page_end(data)
    # The header itself is fine: info reports it.
    assert _pyrundle.info_buffer(data)["shape"] == tuple(
        int.from_bytes(data[i:i + 4], "little") for i in (12, 16))


def test_trailing_fill_and_extra_words_are_ignored():
    mask = np.array([[1, 2], [2, 2]], np.uint8)
    stream = bytearray(_pyrundle.encode(mask))
    stream[-1] = 0xFF  # inside the fill
    stream += b"\xAA" * 16  # two more words
    assert np.array_equal(_pyrundle.decode(bytes(stream)), mask)


def test_zero_length_runs_are_harmless():
    # Not written by the encoder, but within every bound: decodes as given.
    data = stream(0, 2, 2, [3], 1, 2, [(2, 2), (0, 2), (2, 2)])
    assert np.array_equal(_pyrundle.decode(data), [[3, 3]])


def test_genuine_huge_mask_gives_memory_error():
    # 60 rows of 2^32 - 1 zero pixels: a valid 36-byte stream for a 240 GiB mask.
    data = stream(0, 32, 1, [0], 60, 2**32 - 1, [(1, 1), (2**32 - 1, 32)] + [(0, 1)] * 59)
    assert len(data) == 36
    # An address-space limit makes the allocation fail even where memory is
    # overcommitted; AddressSanitizer's shadow memory cannot live under one,
    # and there the sanitizer's allocator refuses the size itself.
    limit = "" if UNDER_SANITIZER else \
        "resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))"
    script = textwrap.dedent(f"""
        import resource
        {limit}
        import _pyrundle
        try:
            _pyrundle.decode(bytes.fromhex("{data.hex()}"))
        except MemoryError:
            print("MemoryError")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.strip() == "MemoryError", result.stderr


def test_threads_decode_at_once():
    rng = np.random.default_rng(3)
    masks = [np.kron(rng.integers(0, 9, (64, 64), dtype=np.uint8), np.ones((16, 16), np.uint8)),
             rng.integers(0, 4, (500, 700), dtype=np.uint8)]
    streams = [_pyrundle.encode(mask) for mask in masks]
    failures = []

    def work(index):
        for _ in range(20):
            if not np.array_equal(_pyrundle.decode(streams[index % 2]), masks[index % 2]):
                failures.append(index)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_file_read_is_the_whole_file(tmp_path):
    mask = np.arange(64, dtype=np.uint8).reshape(8, 8)
    path = tmp_path / "m.rndl"
    path.write_bytes(_pyrundle.encode(mask) + bytes(8))  # a spare word is ignored
    assert np.array_equal(_pyrundle.read(str(path)), mask)


def wide_stream(row2_fields, row0_fields=((1, 2), (0, 2), (64, 7)), spare_words=0):
    """A 3 x 64 stream (table 4, 5, 6; 2-bit symbols, 7-bit counts, 2-bit
    run counts) whose row 1 changes one stretch and whose row 2 is given.
    Spare zero words after the records let the decoder read each run with
    one load; without them it reads field by field."""
    fields = list(row0_fields) + [(1, 2), (10, 7), (1, 2), (5, 7)] + list(row2_fields)
    return stream(2, 7, 2, [4, 5, 6], 3, 64, fields) + bytes(8 * spare_words)


# (case, row 2's fields or (row 0's, row 2's), message after "Corrupt stream: ")
WIDE_CORRUPT = [
    ("symbol index beyond the table", [(1, 2), (0, 7), (3, 2), (4, 7)],
     "the symbol index 3 in row 2 is not below the symbol count 3."),
    ("skip past the row", [(1, 2), (70, 7), (1, 2), (4, 7)],
     "a run in row 2 ends past the mask width 64."),
    ("length past the row", [(1, 2), (60, 7), (1, 2), (10, 7)],
     "a run in row 2 ends past the mask width 64."),
    ("skip past the row before a bad symbol", [(1, 2), (70, 7), (3, 2), (4, 7)],
     "a run in row 2 ends past the mask width 64."),
    ("bad symbol before a length past the row", [(1, 2), (0, 7), (3, 2), (100, 7)],
     "the symbol index 3 in row 2 is not below the symbol count 3."),
    ("second run past the row after a good one",
     [(2, 2), (0, 7), (1, 2), (30, 7), (0, 7), (2, 2), (40, 7)],
     "a run in row 2 ends past the mask width 64."),
    ("row 0 symbol beyond the table", ([(1, 2), (3, 2), (64, 7)], [(0, 2)]),
     "the symbol index 3 in row 0 is not below the symbol count 3."),
    ("row 0 run past the row", ([(2, 2), (0, 2), (60, 7), (1, 2), (10, 7)], [(0, 2)]),
     "a run in row 0 ends past the mask width 64."),
    ("row 0 short", ([(2, 2), (0, 2), (30, 7), (1, 2), (10, 7)], [(0, 2)]),
     "the runs of row 0 cover 40 of 64 columns."),
]


@pytest.mark.parametrize("spare_words", [0, 2])
@pytest.mark.parametrize(("case", "fields", "message"), WIDE_CORRUPT,
                         ids=[c[0] for c in WIDE_CORRUPT])
def test_faults_are_reported_alike_with_and_without_spare_words(case, fields, message,
                                                                spare_words):
    row0, row2 = fields if isinstance(fields, tuple) else (((1, 2), (0, 2), (64, 7)), fields)
    data = wide_stream(row2, row0, spare_words)
    with pytest.raises(ValueError) as error:
        _pyrundle.decode(data)
    assert str(error.value) == f"Corrupt stream: {message}"


@pytest.mark.parametrize("spare_words", [0, 2])
def test_wide_stream_decodes_with_and_without_spare_words(spare_words):
    data = wide_stream([(2, 2), (0, 7), (1, 2), (30, 7), (3, 7), (2, 2), (20, 7)],
                       spare_words=spare_words)
    expected = np.full((3, 64), 4, dtype=np.uint8)
    expected[1:, 10:15] = 5
    expected[2, 0:30] = 5
    expected[2, 33:53] = 6
    assert np.array_equal(_pyrundle.decode(data), expected)


# Key rows: threads and row ranges.

@pytest.fixture(scope="module")
def keyed_mask() -> np.ndarray:
    rng = np.random.default_rng(5)
    blocks = rng.integers(0, 60000, (12, 9), dtype=np.uint16)
    mask = np.kron(blocks, np.ones((25, 23), np.uint16))[:290, :200]
    mask[rng.integers(0, 290, 40), rng.integers(0, 200, 40)] = 7
    return mask


@pytest.mark.parametrize("version", [2, 3])
@pytest.mark.parametrize("key_row_interval", [0, 1, 2, 7, 100, 289, 290, 65535])
def test_threads_and_row_ranges_agree_with_the_mask(keyed_mask, key_row_interval, version):
    stream = pyrundle.encode(keyed_mask, version=version, key_row_interval=key_row_interval)
    assert pyrundle.info_buffer(stream)["key_row_interval"] == key_row_interval
    for threads in (1, 2, 3, 8):
        assert np.array_equal(pyrundle.decode(stream, threads=threads), keyed_mask)
        out = np.empty_like(keyed_mask)
        pyrundle.decode(stream, out=out, threads=threads)
        assert np.array_equal(out, keyed_mask)
    for first, stop in [(0, 1), (1, 3), (6, 9), (7, 8), (13, 290), (288, 290), (150, 150)]:
        for threads in (1, 2, 3):
            band = pyrundle.decode(stream, rows=slice(first, stop), threads=threads)
            assert np.array_equal(band, keyed_mask[first:stop]), (first, stop, threads)


@pytest.mark.parametrize("version", [2, 3])
def test_threads_share_stretches_by_their_bytes(version):
    # Rows 0-15 (two of eight stretches) hold nearly all runs, the rest one
    # label: an even split by stretch count would give one thread all the work.
    mask = np.zeros((64, 300), np.uint16)
    mask[:16] = np.random.default_rng(3).integers(0, 40, (16, 300), dtype=np.uint16)
    stream = pyrundle.encode(mask, version=version, key_row_interval=8)
    assert core.thread_share_bounds(stream, 2) == [0, 8, 64]
    assert core.thread_share_bounds(stream, 4) == [0, 8, 16, 24, 64]
    assert core.thread_share_bounds(stream, 20) == list(range(0, 64, 8)) + [64]
    for threads in (2, 4):
        assert np.array_equal(pyrundle.decode(stream, threads=threads), mask)
        assert np.array_equal(pyrundle.decode(stream, rows=slice(3, 40), threads=threads),
                              mask[3:40])


def test_version_2_threads_share_wide_stretches_by_their_rows():
    # Version 2 decodes its bits far faster than it writes pixels, so stretches
    # of wide rows take about equally long whatever their bits: rows 0-15 hold
    # all runs, yet two threads should take four stretches each, not one
    # thread the two stretches with the runs and the other six.
    mask = np.zeros((64, 4000), np.uint8)
    mask[:16] = np.repeat(np.random.default_rng(3).integers(0, 40, (16, 40), dtype=np.uint8),
                          100, axis=1)
    stream = pyrundle.encode(mask, version=2, key_row_interval=8)
    assert core.thread_share_bounds(stream, 2) == [0, 24, 64]
    assert np.array_equal(pyrundle.decode(stream, threads=2), mask)


@pytest.mark.parametrize("threads", [0, -1, True, 1.5])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_threads_are_checked_for_every_version(threads, dtype):
    stream = pyrundle.encode(np.zeros((4, 4), dtype))
    with pytest.raises((ValueError, TypeError), match="threads|integer"):
        pyrundle.decode(stream, threads=threads)
