"""Labels, areas and boxes read from the runs, and row ranges decoded with
one row of memory: checked against NumPy on the decoded raster for every
real mask and a table of edge cases, and checked to refuse every broken
stream exactly as decode does (same message), since all of them walk the
records with the same reader."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

import _pyrundle
import pyrundle
from pyrundle.refusals import stream_fault
from conftest import LABEL_DTYPES, instance_map
from test_decode import CORRUPT, WIDE_CORRUPT, wide_stream

FUZZ_DIR = Path(__file__).resolve().parents[1] / "fuzz"
RNG = np.random.default_rng(14)


def numpy_areas(mask: np.ndarray) -> dict[int, int]:
    if mask.dtype == np.uint8:  # the quick count, for the many streams of bytes
        counts = np.bincount(mask.ravel(), minlength=256)
        return {int(label): int(counts[label]) for label in np.flatnonzero(counts)}
    values, counts = np.unique(mask, return_counts=True)
    return {int(label): int(count) for label, count in zip(values.tolist(), counts)}


def numpy_boxes(mask: np.ndarray) -> dict[int, tuple[int, int, int, int]]:
    result = {}
    for label in np.unique(mask):
        rows, columns = np.nonzero(mask == label)
        result[int(label)] = (int(columns.min()), int(rows.min()),
                              int(columns.max() - columns.min() + 1),
                              int(rows.max() - rows.min() + 1))
    return result


def check_against_numpy(mask: np.ndarray, **keywords) -> None:
    stream = pyrundle.encode(mask, **keywords)
    mask = mask.view(pyrundle.info_buffer(stream)["dtype"])  # int8 in version 1: its bytes
    assert pyrundle.labels(stream) == sorted(numpy_areas(mask))
    assert pyrundle.areas(stream) == numpy_areas(mask)
    assert pyrundle.boxes(stream) == numpy_boxes(mask)
    height = mask.shape[0]
    for first, stop in {(0, height), (0, 1), (height // 3, height // 2), (height - 1, height),
                        (height // 2, height // 2)}:
        rows = pyrundle.decode(stream, rows=slice(first, stop))
        assert rows.shape == (max(stop - first, 0), mask.shape[1]) and rows.flags.c_contiguous
        assert np.array_equal(rows, mask[first:stop]), (first, stop)
        assert rows.dtype == pyrundle.info_buffer(stream)["dtype"]


def stripes(height: int, width: int) -> np.ndarray:
    return np.tile(np.arange(width, dtype=np.uint8) % 5, (height, 1))


# Masks that take every path: long and short runs, rows narrower than the
# fast path's 32 pixels, labels that vanish and come back, boxes that touch
# every edge.
EDGE_CASES = {
    "one label": np.full((7, 9), 42, np.uint8),
    "all 256 labels": np.arange(256, dtype=np.uint8).reshape(16, 16),
    "all 256 labels, shuffled rows of runs": np.repeat(
        RNG.permutation(256).astype(np.uint8).reshape(8, 32), 3, axis=0),
    "one row": RNG.integers(0, 3, (1, 97), dtype=np.uint8),
    "one column": RNG.integers(0, 3, (97, 1), dtype=np.uint8),
    "one pixel": np.array([[200]], np.uint8),
    "noise, narrow": RNG.integers(0, 4, (40, 20), dtype=np.uint8),
    "noise, wide": RNG.integers(0, 4, (40, 300), dtype=np.uint8),
    "stripes": stripes(30, 70),
    "label leaves and returns": np.kron(np.array([[1, 2], [2, 2], [1, 2]], np.uint8),
                                        np.ones((5, 40), np.uint8)),
    "diagonal band": (np.add.outer(np.arange(64), np.arange(80)) // 16 % 3).astype(np.uint8),
    "blocks": np.kron(RNG.integers(0, 9, (6, 5), dtype=np.uint8), np.ones((11, 13), np.uint8)),
}


@pytest.mark.parametrize("name", list(EDGE_CASES))
def test_edge_cases_match_numpy(name):
    check_against_numpy(EDGE_CASES[name])


@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (5, 0)])
def test_masks_without_pixels(shape):
    stream = pyrundle.encode(np.zeros(shape, np.uint8))
    assert pyrundle.labels(stream) == []
    assert pyrundle.areas(stream) == {} and pyrundle.boxes(stream) == {}
    assert pyrundle.decode(stream, rows=slice(None)).shape == shape


def test_real_masks_match_numpy(real_masks):
    for name, mask in real_masks.items():
        try:
            check_against_numpy(mask)
        except AssertionError as error:
            raise AssertionError(name) from error


@pytest.mark.parametrize(("rows", "expected"), [
    (slice(None), slice(None)), (slice(2, None), slice(2, None)), (slice(-3, -1), slice(-3, -1)),
    (slice(5, 2), slice(5, 2)), (slice(100, 200), slice(100, 200)), (slice(-100, 3), slice(0, 3)),
    (slice(None, None, 1), slice(None)),
])
def test_row_slices_clip_like_numpy(rows, expected):
    mask = EDGE_CASES["blocks"]
    assert np.array_equal(pyrundle.decode(pyrundle.encode(mask), rows=rows), mask[expected])


@pytest.mark.parametrize(("rows", "error"), [
    (slice(0, 4, 2), ValueError), (slice(4, 0, -1), ValueError), (3, TypeError),
    ((0, 3), TypeError),
])
def test_row_arguments_refused(rows, error):
    with pytest.raises(error, match="rows must be a slice"):
        pyrundle.decode(pyrundle.encode(EDGE_CASES["blocks"]), rows=rows)


# (version, slice): bands within one stretch, across several, clipped, empty
BANDS_ON_THREADS = [(version, rows) for version in (2, 3) for rows in (
    slice(None), slice(3, 9), slice(5, 61), slice(-50, None), slice(-1000, 17),
    slice(40, 1000), slice(30, 30), slice(60, 20))]


@pytest.mark.parametrize(("version", "rows"), BANDS_ON_THREADS)
@pytest.mark.parametrize("threads", [1, 2, 3, None])
def test_row_bands_on_threads(version, rows, threads):
    mask = instance_map(np.dtype(np.uint16), shape=(77, 41))
    stream = pyrundle.encode(mask, version=version, key_row_interval=8)
    band = pyrundle.decode(stream, rows=rows, threads=threads)
    assert band.flags.c_contiguous and np.array_equal(band, mask[rows])
    out = np.full(mask[rows].shape, 9, np.uint16)
    assert pyrundle.decode(stream, rows=rows, threads=threads, out=out) is out
    assert np.array_equal(out, mask[rows])


def test_rows_into_out():
    mask = EDGE_CASES["blocks"]
    out = np.zeros((10, mask.shape[1]), np.uint8)
    assert pyrundle.decode(pyrundle.encode(mask), rows=slice(20, 30), out=out) is out
    assert np.array_equal(out, mask[20:30])
    with pytest.raises(ValueError, match=r"out must have the shape \(9, 65\), got \(10, 65\)"):
        pyrundle.decode(pyrundle.encode(mask), rows=slice(20, 29), out=out)


def test_rows_below_the_range_are_not_read():
    # Row 19's record runs past the payload; rows 0 to 18 come out whole.
    data = next(stream for case, stream, _ in CORRUPT if case == "payload ends inside a record")
    assert pyrundle.decode(data, rows=slice(0, 19)).shape == (19, 1)
    with pytest.raises(ValueError, match="the record of row 19"):
        pyrundle.decode(data, rows=slice(0, 20))


def saved_streams() -> list[bytes]:
    """Every stream the fuzzers kept, the named corrupt streams, and every
    bit flip of a small stream: valid, broken and hostile alike."""
    streams = [path.read_bytes()
               for folder in ("corpus/decode", "regressions/version1") for path in
               sorted((FUZZ_DIR / folder).glob("*")) if path.suffix != ".md"]
    streams += [data for _, data, _ in CORRUPT]
    for case in WIDE_CORRUPT:
        fields = case[1]
        row0, row2 = fields if isinstance(fields, tuple) else (((1, 2), (0, 2), (64, 7)), fields)
        streams += [wide_stream(row2, row0, spare) for spare in (0, 2)]
    small = pyrundle.encode(EDGE_CASES["blocks"][:12, :40])
    for bit in range(8 * len(small)):
        flipped = bytearray(small)
        flipped[bit // 8] ^= 1 << (bit % 8)
        streams.append(bytes(flipped))
    return streams


def outcome(function, data):
    try:
        return function(data)
    except ValueError as error:
        return f"ValueError: {error}"


def test_every_saved_stream_is_read_alike_by_all_readers():
    streams = saved_streams()
    assert len(streams) > 500
    refused = 0
    for data in streams:
        decoded = outcome(pyrundle.decode, data)
        if data[4:5] == b"\x01" or isinstance(decoded, str) and "different version" in decoded:
            # The module reads version 1 alone, as the package does those;
            # the package names what the length or first bytes show wrong.
            module = outcome(_pyrundle.decode, data)
            fault = stream_fault(data[:24], len(data), data) if isinstance(module, str) else None
            assert repr(decoded) == repr(module if fault is None else f"ValueError: {fault}"), \
                data.hex()
        if isinstance(decoded, str):
            refused += 1
            # A header decode refuses is refused by the table reader too,
            # unless only its records are broken.
            assert outcome(pyrundle.areas, data) == decoded, data.hex()
            assert outcome(pyrundle.boxes, data) == decoded, data.hex()
            assert outcome(lambda d: pyrundle.decode(d, rows=slice(None)), data) == decoded
            labels = outcome(pyrundle.labels, data)
            assert isinstance(labels, list) or labels == decoded, data.hex()
            continue
        assert pyrundle.areas(data) == numpy_areas(decoded), data.hex()
        assert pyrundle.boxes(data) == numpy_boxes(decoded), data.hex()
        assert set(numpy_areas(decoded)) <= set(pyrundle.labels(data)), data.hex()
        assert np.array_equal(pyrundle.decode(data, rows=slice(None)), decoded), data.hex()
    assert 50 < refused < len(streams)


def test_statistics_read_no_pixel_of_a_bad_argument():
    for function in (pyrundle.labels, pyrundle.areas, pyrundle.boxes):
        with pytest.raises(ValueError, match="^a rundle stream cut short: 4 bytes, fewer than "
                                             "its header's 20$"):
            function(b"rndl")
        with pytest.raises(TypeError, match="data must be a bytes-like object, got float"):
            function(3.5)


@pytest.mark.parametrize(("version", "key_row_interval"),
                         [(None, None), (2, 0), (2, 1), (2, 6), (3, None), (3, 1), (3, 6)])
@pytest.mark.parametrize("dtype", LABEL_DTYPES, ids=str)
def test_every_dtype_matches_numpy(dtype, version, key_row_interval):
    # Labels as Python ints ascending by value: negative ones first, the
    # largest 64-bit ones exact.
    check_against_numpy(instance_map(dtype), version=version, key_row_interval=key_row_interval)


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64])
def test_signed_labels_ascend_by_value(dtype):
    mask = np.array([[5, -1, 0, -128]], dtype)
    stream = pyrundle.encode(mask, version=2)
    assert pyrundle.labels(stream) == [-128, -1, 0, 5]
    assert all(type(label) is int for label in pyrundle.labels(stream))
    assert [s.label for s in pyrundle.summaries(stream)] == [-128, -1, 0, 5]
    assert pyrundle.boxes(stream)[-1] == pyrundle.Box(1, 0, 1, 1)


def test_real_instance_maps_through_every_function(real_instance_maps, tmp_path):
    """Real 16-bit and 32-bit instance maps through encode, decode, write,
    read, info, rows, threads and the statistics, against NumPy."""
    for name, mask in real_instance_maps.items():
        stream = pyrundle.encode(mask)
        header = pyrundle.info_buffer(stream)
        assert (header["version"], header["dtype"], header["shape"]) == (2, str(mask.dtype),
                                                                         mask.shape), name
        assert header["unique_symbols_count"] == len(np.unique(mask)), name
        for threads in (1, 2):
            decoded = pyrundle.decode(stream, threads=threads)
            assert decoded.dtype == mask.dtype and np.array_equal(decoded, mask), name
        path = tmp_path / f"{name}.rndl"
        pyrundle.write(path, mask)
        assert path.read_bytes() == stream and pyrundle.info(path) == header, name
        assert np.array_equal(pyrundle.read(path, threads=2), mask), name
        out = np.empty_like(mask)
        assert pyrundle.read(path, out=out) is out and np.array_equal(out, mask), name
        check_against_numpy(mask)
        keyed = pyrundle.encode(mask, key_row_interval=16)
        height = mask.shape[0]
        for first, stop in [(0, 16), (16, 33), (height - 17, height), (100, 100)]:
            assert np.array_equal(pyrundle.decode(keyed, rows=slice(first, stop)),
                                  mask[first:stop]), (name, first, stop)
        assert np.array_equal(pyrundle.decode(keyed, threads=2), mask), name
        # Version 3: every reader agrees with version 2's on the same map.
        small = pyrundle.encode(mask, version=3, key_row_interval=16)
        assert len(small) < len(stream), name
        assert np.array_equal(pyrundle.decode(small, threads=2), mask), name
        for first, stop in [(0, 16), (16, 33), (height - 17, height), (100, 100)]:
            assert np.array_equal(pyrundle.decode(small, rows=slice(first, stop)),
                                  mask[first:stop]), (name, first, stop)
        check_against_numpy(mask, version=3)
