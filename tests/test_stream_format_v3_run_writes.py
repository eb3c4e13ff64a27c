"""Where version 3's decoder writes: runs go out with wide stores that may
run past a run's end, so the pixels right after the memory a call writes
(the mask given as `out`, a band of rows, a thread's share of rows) must
come out untouched, and every pixel inside it right, for masks whose rows
end in runs shorter than a store or in long runs, and for every pixel width."""

from __future__ import annotations

import numpy as np
import pytest

import pyrundle

DTYPES = [np.uint8, np.bool_, np.uint16, np.int32, np.uint64]
# Bytes after the written memory that must stay as they were: more than one
# wide store.
TAIL = 64
MARKER = 0xA5


def short_last_runs(height: int, width: int) -> np.ndarray:
    # Every row ends in a one-pixel run of a label that no other pixel of the
    # row holds, after runs of 1 to 3 pixels.
    rng = np.random.default_rng(height * 1000 + width)
    mask = np.repeat(rng.integers(0, 4, (height, width)), rng.integers(1, 4, width), axis=1)
    mask = mask[:, :width]
    mask[:, -1] = 5 + np.arange(height) % 2
    return mask


MASKS = {
    "one pixel": np.array([[1]]),
    "one row of short runs": short_last_runs(1, 45),
    "one column": (np.arange(23)[:, None] // 3) % 2,
    "two columns": np.array([[0, 1], [1, 0], [1, 1], [0, 0]] * 4),
    "rows ending in one-pixel runs": short_last_runs(12, 37),
    "rows narrower than a store": short_last_runs(9, 7),
    "equal rows below changed ones": np.repeat(short_last_runs(4, 29), 3, axis=0),
    # Runs of 255, 256 and 257 pixels, around the length from which one-byte
    # runs are written exactly in one call, the last of each row at its end.
    "long runs ending rows": np.repeat(np.array([[1, 2, 3], [3, 1, 2], [3, 1, 2], [2, 3, 1]]),
                                       [255, 256, 257], axis=1),
}


def as_dtype(mask: np.ndarray, dtype) -> np.ndarray:
    if dtype is np.bool_:
        return (mask % 2).astype(np.bool_)
    if np.dtype(dtype).itemsize == 8:
        return mask.astype(dtype) * 0x0101010101010101
    return mask.astype(dtype) * 97


def out_with_tail(shape: tuple[int, ...], dtype) -> tuple[np.ndarray, np.ndarray]:
    # An array of `shape` at the start of a larger buffer of marker bytes.
    size = int(np.prod(shape)) * np.dtype(dtype).itemsize
    buffer = np.full(size + TAIL, MARKER, np.uint8)
    return buffer[:size].view(dtype).reshape(shape), buffer[size:]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda dtype: np.dtype(dtype).name)
@pytest.mark.parametrize("name", list(MASKS))
@pytest.mark.parametrize(("key_row_interval", "threads"), [(0, 1), (1, 3), (2, 2), (3, 16)])
def test_a_whole_mask_into_out_leaves_the_bytes_after_it(name, dtype, key_row_interval, threads):
    mask = as_dtype(MASKS[name], dtype)
    stream = pyrundle.encode(mask, version=3, key_row_interval=key_row_interval)
    out, tail = out_with_tail(mask.shape, dtype)
    pyrundle.decode(stream, out=out, threads=threads)
    np.testing.assert_array_equal(out, mask)
    assert (tail == MARKER).all()


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda dtype: np.dtype(dtype).name)
@pytest.mark.parametrize("name", list(MASKS))
@pytest.mark.parametrize("key_row_interval", [0, 2])
def test_every_band_of_rows_leaves_the_bytes_after_it(name, dtype, key_row_interval):
    mask = as_dtype(MASKS[name], dtype)
    height = mask.shape[0]
    stream = pyrundle.encode(mask, version=3, key_row_interval=key_row_interval)
    for first in range(height):
        for stop in range(first + 1, height + 1):
            out, tail = out_with_tail((stop - first, mask.shape[1]), dtype)
            pyrundle.decode(stream, rows=slice(first, stop), out=out)
            np.testing.assert_array_equal(out, mask[first:stop], err_msg=f"rows {first}:{stop}")
            assert (tail == MARKER).all(), f"rows {first}:{stop}"
