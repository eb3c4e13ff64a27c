"""Version-2 behaviour of the codec beyond the format itself: the pixel scan
at every label width, decoding from key rows and on several threads, the
encoder's choice of key rows, and labels at the ends of their types."""

from __future__ import annotations

import numpy as np
import pytest

import pyrundle
from conftest import LABEL_DTYPES, instance_map
from stream_model import decode_model_v2, encode_model_v2

WIDE_DTYPES = [np.dtype(name) for name in ("uint16", "int16", "uint32", "int32", "uint64",
                                           "int64")]


def labels_differing_in_one_byte(dtype: np.dtype, count: int) -> np.ndarray:
    """Labels that differ from each other in a single byte each, at every
    byte position: a scan that compared only some of a label's bytes would
    merge them."""
    byte_positions = np.arange(count) % dtype.itemsize
    values = (np.arange(count) // dtype.itemsize + 1) % 256
    unsigned = np.dtype(f"u{dtype.itemsize}")
    labels = values.astype(unsigned) << (8 * byte_positions).astype(unsigned)
    return labels.view(dtype)


def shifted_stripes(dtype: np.dtype, height: int, width: int) -> np.ndarray:
    """Stripes of those labels, each row shifted against the row above, with
    some rows repeated: runs end at every column across the rows, and both
    changed and unchanged runs occur."""
    palette = labels_differing_in_one_byte(dtype, 11)
    columns = np.arange(width)
    rows = [palette[(columns // 5 + row // 2) % palette.size] for row in range(height)]
    return np.array(rows, dtype=dtype)


# Widths around the scan's 64-pixel words and the decoder's 32-byte stores;
# heights that keep the mask below and above the size scanned from a copy.
WIDTHS = [1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200]


@pytest.mark.parametrize("dtype", WIDE_DTYPES, ids=str)
@pytest.mark.parametrize("width", WIDTHS)
def test_scan_at_every_width_matches_the_model(dtype, width):
    for height in (3, 4100 // width + 9):
        mask = shifted_stripes(dtype, height, width)
        for key_row_interval in (0, 3):
            stream = pyrundle.encode(mask, version=2, key_row_interval=key_row_interval)
            assert stream == encode_model_v2(mask, key_row_interval)
            decoded = pyrundle.decode(stream)
            assert decoded.dtype == dtype and np.array_equal(decoded, mask)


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


def test_key_rows_cost_little_and_reach_every_row(keyed_mask):
    """A key row's record replaces a later-row record; the stream of a mask
    whose rows all differ from the rows above grows by the index only."""
    rng = np.random.default_rng(8)
    noisy = rng.integers(0, 5, (64, 64), dtype=np.uint16)
    without = pyrundle.encode(noisy, key_row_interval=0)
    with_key_rows = pyrundle.encode(noisy, key_row_interval=8)
    assert len(with_key_rows) - len(without) <= 7 * 8 + 8


@pytest.mark.parametrize(("shape", "dtype", "interval"), [
    ((16, 16), np.uint16, 0),                    # small masks get none
    ((2048, 2048), np.uint8, 64),                # 4 MiB: about 32 stretches
    ((1024, 2048), np.uint16, 32),
    ((63, 70000), np.uint8, 0),                  # too few rows to share
    ((3_000_000, 2), np.uint8, 65535),           # the interval is a 16-bit field
])
def test_encoder_chooses_key_rows_from_the_size(shape, dtype, interval):
    mask = np.zeros(shape, dtype)
    stream = pyrundle.encode(mask, version=2)
    assert pyrundle.info_buffer(stream)["key_row_interval"] == interval
    assert np.array_equal(pyrundle.decode(stream, threads=2), mask)


@pytest.mark.parametrize(("shape", "runs_per_row", "stretches"), [
    ((16, 16), 1, 0),            # small masks get none
    ((63, 70000), 1, 0),         # too few rows to share
    ((2048, 2048), 1, 2),        # few runs: two stretches, for two threads
    ((2048, 2048), 1024, 8),     # 2 million runs: one stretch per 2^18 of them
    ((4096, 4096), 2048, 32),    # at most 32 stretches
])
def test_version_3_chooses_key_rows_from_its_runs(shape, runs_per_row, stretches):
    # Version 3's stretches restart the coder's models: a stretch per 2^18
    # runs of rows that differ from the row above, 2 to 32 of them.
    rows, columns = np.indices(shape)
    mask = ((columns * runs_per_row // shape[1] + rows) % 2).astype(np.uint8)
    stream = pyrundle.encode(mask, version=3)
    interval = pyrundle.info_buffer(stream)["key_row_interval"]
    assert interval == (0 if stretches == 0 else -(-shape[0] // stretches))
    assert np.array_equal(pyrundle.decode(stream, threads=2), mask)


@pytest.mark.parametrize("dtype", WIDE_DTYPES, ids=str)
def test_labels_at_the_ends_of_their_type(dtype):
    info = np.iinfo(dtype)
    mask = np.array([[info.min, info.max, 0], [info.max, info.max, info.min]], dtype)
    stream = pyrundle.encode(mask)
    assert np.array_equal(pyrundle.decode(stream), mask)
    assert pyrundle.labels(stream) == sorted({int(info.min), int(info.max), 0})


def test_many_distinct_labels():
    """Tens of thousands of labels: the table of labels seen grows many
    times while the mask is scanned."""
    rng = np.random.default_rng(3)
    mask = rng.permutation(np.arange(90_000, dtype=np.uint32) * 7919).reshape(300, 300)
    mask[100:200] = mask[99]
    stream = pyrundle.encode(mask)
    assert pyrundle.info_buffer(stream)["unique_symbols_count"] == 90_000 - 100 * 300
    assert np.array_equal(decode_model_v2(stream), mask)
    assert stream == encode_model_v2(mask, pyrundle.info_buffer(stream)["key_row_interval"])


def test_one_byte_masks_in_version_2():
    mask = np.array([[-1, 2], [2, -128]], np.int8)
    assert pyrundle.decode(pyrundle.encode(mask, version=2)).dtype == np.int8
    assert np.array_equal(pyrundle.decode(pyrundle.encode(mask, version=2)), mask)
    # bool masks are one-byte labels 0 and 1, decoded as uint8 in either version.
    flags = np.array([[True, False]])
    assert pyrundle.decode(pyrundle.encode(flags, version=2)).tolist() == [[1, 0]]


@pytest.mark.parametrize(("mask", "keywords", "message"), [
    (np.zeros((2, 2), np.uint16), {"version": 1}, "version-1 streams hold one-byte labels"),
    (np.zeros((2, 2), np.uint8), {"key_row_interval": 4}, "version-1 streams have no key rows"),
    (np.zeros((2, 2), np.uint16), {"key_row_interval": 65536}, "0 to 65535"),
    (np.zeros((2, 2), np.uint16), {"key_row_interval": -1}, "0 to 65535"),
    (np.zeros((2, 2), np.uint16), {"version": 4}, "version must be 1, 2 or 3"),
    (np.zeros((2, 2), np.float32), {}, "integer labels"),
    (np.zeros((2, 2), np.uint16), {"version": 2, "key_row_interval": 1.5}, "integer"),
    (np.zeros((2, 2, 2), np.uint16), {}, "Mask must be 2D"),
])
def test_encode_refuses_what_a_stream_cannot_hold(mask, keywords, message):
    with pytest.raises((ValueError, TypeError), match=message):
        pyrundle.encode(mask, **keywords)


def test_byte_order_and_layout_do_not_change_the_stream():
    mask = shifted_stripes(np.dtype(np.uint16), 40, 70)
    stream = pyrundle.encode(mask)
    assert pyrundle.encode(mask.astype(">u2")) == stream
    assert pyrundle.encode(np.asfortranarray(mask)) == stream
    assert pyrundle.encode(mask.T.copy().T) == stream


def layouts(mask: np.ndarray) -> dict[str, np.ndarray]:
    """The same labels in other memory layouts and the other byte order."""
    swapped = mask.astype(mask.dtype.newbyteorder("S"))
    return {"Fortran order": np.asfortranarray(mask), "every other column": np.repeat(
        mask, 2, axis=1)[:, ::2], "rows reversed": mask[::-1].copy()[::-1],
            "other byte order": swapped, "other byte order, Fortran": np.asfortranarray(swapped),
            "other byte order, every other row": np.repeat(swapped, 2, axis=0)[::2]}


@pytest.mark.parametrize("dtype", LABEL_DTYPES, ids=str)
@pytest.mark.parametrize("version", [None, 2, 3])
def test_any_layout_and_byte_order_make_the_stream_of_the_c_ordered_mask(dtype, version):
    mask = instance_map(dtype)[:23, :31]
    stream = pyrundle.encode(mask, version=version)
    for name, other in layouts(mask).items():
        assert pyrundle.encode(other, version=version) == stream, name
    assert pyrundle.info_buffer(stream)["dtype"] == (
        "uint8" if version is None and dtype.itemsize == 1 else str(dtype))


@pytest.mark.parametrize("name", ["uint8", "uint16", "uint32", "uint64", "int8", "int16",
                                  "int32", "int64", "bool"])
def test_the_native_label_type_codes_are_those_streams_carry(name):
    from pyrundle import _native

    stream = pyrundle.encode(np.zeros((3, 2), name), version=2)
    assert stream[20] == _native.LABEL_TYPES[name]  # the version-2 header's label type byte
    # A mask without pixels: the longest header and the checksum.
    assert len(pyrundle.encode(np.zeros((0, 0), name), version=2)) == _native.HEADER_SIZE_MAX + 4


def test_version_1_never_gets_key_rows():
    """Leaving the interval to the encoder means none in version 1, even for
    a mask large enough to get key rows in version 2."""
    import _pyrundle

    mask = np.zeros((2048, 2048), np.uint8)
    mask[::3, ::5] = 7
    assert pyrundle.encode(mask, version=1, key_row_interval=None) == _pyrundle.encode(mask)
    assert pyrundle.info_buffer(pyrundle.encode(mask, version=2))["key_row_interval"] == 64


def test_wide_labels_in_any_buffer():
    mask = shifted_stripes(np.dtype(np.uint16), 9, 20)
    assert pyrundle.encode(memoryview(mask)) == pyrundle.encode(mask)


@pytest.mark.parametrize("threads", [0, -1, True, 1.5])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_threads_are_checked_for_every_version(threads, dtype):
    stream = pyrundle.encode(np.zeros((4, 4), dtype))
    with pytest.raises((ValueError, TypeError), match="threads|integer"):
        pyrundle.decode(stream, threads=threads)
