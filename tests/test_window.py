"""decode's columns= and labels= against slices of the whole decoded mask,
for every version and label type, with rows=, out= and threads=, and the
refusals rows= has."""

from __future__ import annotations

import numpy as np
import pytest

import pyrundle

LABEL_DTYPES = [np.uint8, np.int8, np.bool_, np.uint16, np.int32, np.int64, np.uint64]
WINDOWS = [(slice(None), slice(None)), (slice(3, 17), slice(5, 9)), (slice(8, 9), slice(-4, None)),
           (slice(20, 40), slice(0, 1)), (slice(5, 5), slice(2, 8)), (slice(2, 30), slice(9, 3)),
           (slice(5, 30), slice(-1, None)), (slice(13, 19), slice(10, 11)),
           (slice(9, 37), slice(0, 22))]


def random_map(rng, shape, dtype):
    coarse = rng.integers(0, 5, size=(shape[0] // 3 + 1, shape[1] // 3 + 1))
    values = np.kron(coarse, np.ones((3, 3), np.int64))[:shape[0], :shape[1]]
    values[rng.random(shape) < 0.05] = 4
    if np.dtype(dtype) == np.bool_:
        return (values % 2).astype(bool)
    return (values * 13 - 20).astype(dtype) if np.dtype(dtype).kind == "i" else values.astype(dtype)


@pytest.mark.parametrize("dtype", LABEL_DTYPES)
def test_windows_and_label_masks_are_slices_of_the_mask(dtype):
    rng = np.random.default_rng(np.dtype(dtype).num)
    mask = random_map(rng, (37, 23), dtype)
    for version in ((1, 2, 3) if np.dtype(dtype).itemsize == 1 else (2, 3)):
        for interval in ((None,) if version == 1 else (0, 4)):
            stream = pyrundle.encode(mask, version=version, key_row_interval=interval)
            whole = pyrundle.decode(stream)
            wanted = [int(v) for v in np.unique(whole)[::2]]
            for rows, columns in WINDOWS:
                expected = whole[rows, columns]
                for threads in (1, 4):
                    window = pyrundle.decode(stream, rows=rows, columns=columns, threads=threads)
                    assert window.dtype == whole.dtype
                    assert np.array_equal(window, expected)
                    picked = pyrundle.decode(stream, rows=rows, columns=columns,
                                             labels=wanted, threads=threads)
                    assert picked.dtype == np.bool_
                    assert np.array_equal(picked, np.isin(expected, wanted))
                out = np.ones(expected.shape, bool)
                assert pyrundle.decode(stream, rows=rows, columns=columns, labels=wanted,
                                       out=out) is out
                assert np.array_equal(out, np.isin(expected, wanted))


def test_one_object_cut_out_by_its_box(real_masks16):
    mask = real_masks16["neuroproof_fibsem_gt_bodies_z125"]
    stream = pyrundle.encode(mask)
    for label, box in list(pyrundle.boxes(stream).items())[:20]:
        rows, columns = slice(box.y, box.y + box.h), slice(box.x, box.x + box.w)
        cut = pyrundle.decode(stream, rows=rows, columns=columns, labels=[label])
        assert np.array_equal(cut, mask[rows, columns] == label)


def test_windows_refuse_what_rows_refuses():
    mask = np.arange(48, dtype=np.uint16).reshape(6, 8) % 5
    stream = pyrundle.encode(mask, key_row_interval=2)
    with pytest.raises(ValueError, match="^columns must be a slice with step 1"):
        pyrundle.decode(stream, columns=slice(0, 4, 2))
    with pytest.raises(TypeError, match="^columns must be a slice"):
        pyrundle.decode(stream, columns=3)
    with pytest.raises(ValueError, match="^rows must be a slice with step 1"):
        pyrundle.decode(stream, rows=slice(0, 4, 2), labels=[1])
    with pytest.raises(TypeError, match="^labels must be an iterable"):
        pyrundle.decode(stream, labels=3)
    with pytest.raises(TypeError, match="dtype"):
        pyrundle.decode(stream, columns=slice(2, 4), out=np.zeros((6, 2), np.uint8))
    with pytest.raises(ValueError, match="shape"):
        pyrundle.decode(stream, labels=[1], out=np.zeros((6, 7), bool))
    with pytest.raises(ValueError, match="max_pixels"):
        pyrundle.decode(stream, columns=slice(0, 1), max_pixels=10)
    shared = np.frombuffer(bytearray(stream), np.uint8)
    with pytest.raises(ValueError, match="share memory"):
        pyrundle.decode(shared, rows=slice(0, 1), columns=slice(0, 4),
                        out=shared[:8].view(np.uint16).reshape(1, 4))
    for version in (2, 3):
        good = pyrundle.encode(mask, version=version)
        for broken in (good[:len(good) - 8], good[:-9] + bytes([good[-9] ^ 0xFF]) + good[-8:]):
            with pytest.raises(ValueError) as decoding:
                pyrundle.decode(broken)
            for keywords in ({"columns": slice(1, 3)}, {"labels": [1]}):
                with pytest.raises(ValueError) as windowed:
                    pyrundle.decode(broken, **keywords)
                assert str(windowed.value) == str(decoding.value)
